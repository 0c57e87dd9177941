#!/usr/bin/env python3
"""The settings checker must see every way the code hands a key to the store, and name what
is wrong: each case adds a scratch source beside src/ or edits a scratch copy of
docs/settings.md, and looks for the checker's verdict."""

import io
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import check_settings  # noqa: E402

ROW = "| `%s` | scratch | text | none | nothing |\n"

# (what, code added to the scratch tree, rows added to the reference, keys whose rows are
# removed, text the verdict must hold, or None when the check must pass)
CASES = [
    ("literal key",
     'int a() { return getsyscfg("SCRATCH_LITERAL") != nullptr; }',
     [], [], "SCRATCH_LITERAL: used in the code but missing"),
    ("formatted key, width and conversion normalised",
     'int a(int n) { return get_syscfg("SCRATCH%02u_WIDTH", n) != nullptr; }',
     [], [], "SCRATCH%d_WIDTH: used in the code but missing"),
    ("write of a key built by snprintf",
     'void a(int id) { char key[32]; std::snprintf(key, sizeof key, "SCRATCH_BUILT%d", id);'
     ' setsyscfg(key, "1"); }',
     [], [], "SCRATCH_BUILT%d: used in the code but missing"),
    ("key passed through two wrappers",
     'namespace { int wrap(const char *name) { return getsyscfg(name) != nullptr; } }\n'
     'int outer(int x, const char *k) { return x + wrap(k); }\n'
     'int use() { return outer(1, "SCRATCH_WRAPPED"); }',
     [], [], "SCRATCH_WRAPPED: used in the code but missing"),
    ("key taken from a table the function walks",
     'void speak(const char *key);\n'
     'void pick() { static const struct { const char *name; const char *key; } rows[] = {\n'
     '  {"a", "SCRATCH_ROW_A"}, {"b", "SCRATCH_ROW_B"},\n'
     '}; for (const auto &r : rows) getsyscfg(r.key); }',
     ["SCRATCH_ROW_A"], [], "SCRATCH_ROW_B: used in the code but missing"),
    ("either side of a choice",
     'int a(bool sip) { return getsyscfg(sip ? "SCRATCH_SIP" : "SCRATCH_H323") != nullptr; }',
     ["SCRATCH_SIP"], [], "SCRATCH_H323: used in the code but missing"),
    ("a key the checker cannot tell",
     'const char *name_of(int);\n'
     'int a(int n) { return getsyscfg(name_of(n)) != nullptr; }',
     [], [], "cannot tell the key of getsyscfg(name_of ( n ))"),
    ("a row whose key the code no longer uses",
     "", ["SCRATCH_STALE"], [], "SCRATCH_STALE: documented in"),
    ("a row removed for a key still read",
     "", [], ["TELPORT"], "TELPORT: used in the code but missing"),
    ("a password not marked secret",
     'int a() { return getsyscfg("SCRATCH_PASSWD") != nullptr; }',
     ["SCRATCH_PASSWD"], [], "SCRATCH_PASSWD: docs/settings.md line"),
    ("comments, other functions and member calls are not keys",
     '// getsyscfg("SCRATCH_IN_COMMENT")\n'
     '/* setsyscfg("SCRATCH_IN_BLOCK", "1"); */\n'
     'struct s { int getsyscfg(const char *); };\n'
     'int a(s *p) { return p->getsyscfg("SCRATCH_MEMBER") + my_getsyscfg("SCRATCH_OTHER"); }\n'
     'const char *msg = "getsyscfg(\\"SCRATCH_IN_STRING\\")";',
     [], [], None),
    ("a documented key read by new code",
     'int a() { return getsyscfg("SCRATCH_DOCUMENTED") != nullptr; }',
     ["SCRATCH_DOCUMENTED"], [], None),
]


class SettingsChecker(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="check-settings-")
        self.addCleanup(shutil.rmtree, self.work)

    def verdict(self, code, rows, removed):
        scratch = os.path.join(self.work, "scratch")
        os.makedirs(scratch, exist_ok=True)
        with open(os.path.join(scratch, "scratch.cpp"), "w") as fh:
            fh.write(code + "\n")
        docs = os.path.join(self.work, "docs")
        os.makedirs(docs, exist_ok=True)
        doc = os.path.join(docs, "settings.md")
        with open(os.path.join(TOP, "docs", "settings.md")) as fh:
            lines = [l for l in fh if not any("| `%s` |" % k in l for k in removed)]
        with open(doc, "w") as fh:
            fh.writelines(lines)
            fh.write("\n| Key | Meaning | Values | Absent | What it changes |\n|---|---|---|---|---|\n")
            fh.writelines(ROW % r for r in rows)
        out = io.StringIO()
        cwd = os.getcwd()
        os.chdir(self.work)
        try:
            status = check_settings.check([os.path.join(TOP, "src"), scratch], doc, out)
        finally:
            os.chdir(cwd)
        return status, out.getvalue()

    def test_cases(self):
        for what, code, rows, removed, expected in CASES:
            with self.subTest(what):
                status, text = self.verdict(code, rows, removed)
                if expected is None:
                    self.assertEqual(status, 0, text)
                else:
                    self.assertEqual(status, 1, text)
                    self.assertIn(expected, text)
                    self.assertNotIn("SCRATCH_IN_", text)


if __name__ == "__main__":
    unittest.main()
