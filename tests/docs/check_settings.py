#!/usr/bin/env python3
"""Checks docs/settings.md against the code: every key the daemon reads or writes in the
configuration store must have a row there, and every row must name a key the code uses.

Keys are found by reading the sources, not by a list kept beside them. A call of a store
function (getsyscfg, get_syscfg, setsyscfg, store_unset) gives its key argument:
  - string literals in it ("TELPORT", or both sides of sip ? "A" : "B"); printf formats are
    normalised, so "L%d_FW_NUM_TO_VOIP" and "H323_L%d_IN_G%d" stand as they are;
  - a parameter of the function around the call: that function then counts as a store
    function too, and its own callers give the key (setting_is("SIP_183", "1"));
  - a local buffer filled by snprintf with a literal format ("STATUS_LINE%d");
  - a field of a local table walked by the function (c.key over {"*00", "@eth0_ip", ...}).
Any other argument fails the check naming the call, so a key cannot slip past unseen.

  check_settings.py [--src DIR] [--doc FILE]   check (exit status 1 on any problem)
  check_settings.py --list [--src DIR]         print every key found, with where it is used
"""

import argparse
import os
import re
import sys

STORE_FUNCTIONS = {"getsyscfg": 0, "get_syscfg": 0, "setsyscfg": 0, "store_unset": 0}
WRITERS = {"setsyscfg", "store_unset"}

TOKEN = re.compile(
    r"""(?P<comment>//[^\n]*|/\*.*?\*/)
      |(?P<pre>^[ \t]*\#[^\n]*(?:\\\n[^\n]*)*)
      |(?P<string>(?:u8|[uUL])?"(?:\\.|[^"\\\n])*")
      |(?P<char>'(?:\\.|[^'\\\n])+')
      |(?P<ident>[A-Za-z_]\w*)
      |(?P<number>\.?\d(?:[\w.']|[eEpP][+-])*)
      |(?P<op>->|::|&&|\|\||<<=|>>=|[-+*/%&|^!=<>]=|\+\+|--|<<|>>|\S)
      |(?P<space>\s+)""",
    re.S | re.X | re.M)

FORMAT = re.compile(r"%[-+ #0]*(?:\d+|\*)?(?:\.(?:\d+|\*))?(?:hh|h|ll|l|z|j|t|L)?([diouxXcs%])")


class Tok:
    __slots__ = ("kind", "text", "line")

    def __init__(self, kind, text, line):
        self.kind, self.text, self.line = kind, text, line


def tokenize(text):
    out = []
    line = 1
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        value = m.group()
        if kind == "string":
            value = bytes(value[value.index('"') + 1:-1], "utf-8").decode("unicode_escape")
            # Adjacent literals are one string, as the compiler sees them.
            if out and out[-1].kind == "string":
                out[-1].text += value
                line += m.group().count("\n")
                continue
        if kind not in ("comment", "pre", "space"):
            out.append(Tok(kind, value, line))
        line += m.group().count("\n")
    return out


def normalise(key):
    def one(m):
        conv = m.group(1)
        if conv == "%":
            return "%%"
        return "%s" if conv == "s" else "%c" if conv == "c" else "%d"
    return FORMAT.sub(one, key)


def matching(toks, i):
    """Index of the bracket that closes the one at i."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    stack = []
    for j in range(i, len(toks)):
        t = toks[j].text
        if toks[j].kind != "op":
            continue
        if t in pairs:
            stack.append(pairs[t])
        elif stack and t == stack[-1]:
            stack.pop()
            if not stack:
                return j
    return len(toks) - 1


def split_args(toks, open_i, close_i):
    """The top-level comma-separated pieces between two brackets, as token lists."""
    args, cur, depth = [], [], 0
    for t in toks[open_i + 1:close_i]:
        if t.kind == "op" and t.text in "([{":
            depth += 1
        elif t.kind == "op" and t.text in ")]}":
            depth -= 1
        if depth == 0 and t.kind == "op" and t.text == ",":
            args.append(cur)
            cur = []
        else:
            cur.append(t)
    if cur:
        args.append(cur)
    return args


class Function:
    def __init__(self, name, params, body_open, body_close):
        self.name, self.params = name, params
        self.body_open, self.body_close = body_open, body_close


def param_name(decl):
    """The name a parameter declaration introduces (the last identifier before any default)."""
    names = []
    for t in decl:
        if t.kind == "op" and t.text in ("=", "["):
            break
        if t.kind == "ident":
            names.append(t.text)
    return names[-1] if len(names) > 1 else None


def functions_of(toks):
    """Every function definition: a brace block after ')' at namespace level."""
    found = []
    stack = []  # for each open brace: True when it opens a function body
    i = 0
    while i < len(toks):
        t = toks[i]
        if t.kind == "op" and t.text == "{":
            in_function = any(stack)
            j = i - 1
            while j >= 0 and toks[j].kind == "ident" and toks[j].text in (
                    "const", "noexcept", "override", "final"):
                j -= 1
            if not in_function and j >= 0 and toks[j].text == ")":
                depth, k = 0, j
                while k >= 0:
                    if toks[k].text == ")":
                        depth += 1
                    elif toks[k].text == "(":
                        depth -= 1
                        if depth == 0:
                            break
                    k -= 1
                if k > 0 and toks[k - 1].kind == "ident":
                    params = [param_name(a) for a in split_args(toks, k, j)]
                    found.append(Function(toks[k - 1].text, params, i, matching(toks, i)))
                    stack.append(True)
                    i += 1
                    continue
            stack.append(False)
        elif t.kind == "op" and t.text == "}" and stack:
            stack.pop()
        i += 1
    return found


def enclosing(functions, i):
    for f in functions:
        if f.body_open < i < f.body_close:
            return f
    return None


def texts(toks):
    return [t.text for t in toks]


def snprintf_format(toks, f, name):
    """The literal format that snprintf writes into the buffer name inside f, if any."""
    for i in range(f.body_open, f.body_close):
        t = toks[i]
        if t.kind == "ident" and t.text in ("snprintf", "sprintf") and toks[i + 1].text == "(":
            args = split_args(toks, i + 1, matching(toks, i + 1))
            fmt_at = 1 if t.text == "sprintf" else 2
            if args and texts(args[0]) == [name] and len(args) > fmt_at:
                fmt = args[fmt_at]
                if len(fmt) == 1 and fmt[0].kind == "string":
                    return [fmt[0].text]
    return None


def local_literal(toks, f, name):
    """A local variable initialised with a literal: const char *key = "X"."""
    for i in range(f.body_open, f.body_close - 2):
        if toks[i].text == name and toks[i + 1].text == "=" and toks[i + 2].kind == "string" \
                and toks[i + 3].text in (";", ","):
            return [toks[i + 2].text]
    return None


def table_column(toks, f, field):
    """The literals of one field in a local table of structures: for c.key over
    static const struct { const char *command; const char *key; } commands[] = {{..}, ..}."""
    for i in range(f.body_open, f.body_close):
        if toks[i].text != "struct" or toks[i + 1].text != "{":
            continue
        close = matching(toks, i + 1)
        members = [param_name(d) for d in split_on(toks[i + 2:close], ";")]
        if field not in members:
            continue
        column = members.index(field)
        j = close + 1
        while j < f.body_close and toks[j].text != "=":
            j += 1
        if j + 1 >= f.body_close or toks[j + 1].text != "{":
            return None
        keys = []
        for row in split_args(toks, j + 1, matching(toks, j + 1)):
            if not row or row[0].text != "{":
                return None
            cells = split_args(row, 0, len(row) - 1)
            if column >= len(cells) or len(cells[column]) != 1 or cells[column][0].kind != "string":
                return None
            keys.append(cells[column][0].text)
        return keys
    return None


def split_on(toks, sep):
    parts, cur = [], []
    for t in toks:
        if t.text == sep:
            parts.append(cur)
            cur = []
        else:
            cur.append(t)
    if cur:
        parts.append(cur)
    return parts


class Extraction:
    def __init__(self):
        self.keys = {}       # normalised key -> set of "path:line (read|write)"
        self.problems = []   # text of every call whose key cannot be told


def source_files(src):
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if name.endswith((".cpp", ".h", ".cc", ".hpp")):
                yield os.path.join(root, name)


_parsed = {}


def parse(text):
    if text not in _parsed:
        toks = tokenize(text)
        _parsed[text] = (toks, functions_of(toks))
    return _parsed[text]


def extract(roots):
    """Keys of every source under the given directories, named relative to their parents."""
    parsed = []
    for src in roots:
        for path in source_files(src):
            with open(path, encoding="utf-8", errors="replace") as fh:
                toks, functions = parse(fh.read())
            parsed.append((os.path.relpath(path, os.path.dirname(os.path.abspath(src))), toks,
                           functions))

    readers = dict(STORE_FUNCTIONS)
    result = Extraction()
    # A wrapper found on one pass makes its callers worth reading on the next.
    while True:
        before = dict(readers)
        result = Extraction()
        for path, toks, functions in parsed:
            scan(path, toks, functions, readers, result)
        if readers == before:
            return result


def scan(path, toks, functions, readers, result):
    for i, t in enumerate(toks[:-1]):
        if t.kind != "ident" or t.text not in readers or toks[i + 1].text != "(":
            continue
        if i > 0 and toks[i - 1].text in (".", "->"):
            continue
        f = enclosing(functions, i)
        if f is None or f.name in STORE_FUNCTIONS:
            # A declaration, or the store's own functions handing a key on.
            continue
        args = split_args(toks, i + 1, matching(toks, i + 1))
        index = readers[t.text]
        where = "%s:%d" % (path, t.line)
        if index >= len(args):
            result.problems.append("%s: %s() without its key" % (where, t.text))
            continue
        arg = args[index]
        use = "write" if t.text in WRITERS else "read"
        keys = resolve(toks, f, arg, readers)
        if keys == "param":
            continue
        if keys is None:
            result.problems.append("%s: cannot tell the key of %s(%s): pass a literal key or "
                                   "format" % (where, t.text, " ".join(texts(arg))))
            continue
        for key in keys:
            result.keys.setdefault(normalise(key), set()).add("%s (%s)" % (where, use))


def resolve(toks, f, arg, readers):
    literals = [t.text for t in arg if t.kind == "string"]
    if literals:
        return literals
    words = texts(arg)
    if len(arg) == 1 and arg[0].kind == "ident":
        name = arg[0].text
        if name in f.params:
            index = f.params.index(name)
            if readers.get(f.name) not in (None, index):
                return None
            readers[f.name] = index
            return "param"
        return snprintf_format(toks, f, name) or local_literal(toks, f, name)
    if len(arg) == 3 and words[1] in (".", "->") and arg[2].kind == "ident":
        return table_column(toks, f, arg[2].text)
    return None


# A key in the reference: a backquoted word in the first cell of a table row.
DOC_KEY = re.compile(r"`(@?[A-Za-z0-9_%]+)`")


# What the store hides from listings and the log, by name (store_is_secret).
SECRET = re.compile(r"PASSWD|PASSWORD|^GROUP_KEY$", re.I)


def documented_keys(doc):
    """key -> (line number, whether the row marks it secret)"""
    keys = {}
    with open(doc, encoding="utf-8") as fh:
        for number, line in enumerate(fh, 1):
            if not line.startswith("|"):
                continue
            cells = line.strip().strip("|").split("|")
            if not cells or set(cells[0].strip()) <= set("-: "):
                continue
            for key in DOC_KEY.findall(cells[0]):
                keys.setdefault(key, (number, "(secret)" in cells[0]))
    return keys


def check(roots, doc, out):
    found = extract(roots)
    documented = documented_keys(doc)
    doc = os.path.relpath(doc)
    failures = list(found.problems)
    for key in sorted(found.keys):
        if key not in documented:
            sites = ", ".join(sorted(found.keys[key]))
            failures.append("%s: used in the code but missing from %s (%s)" % (key, doc, sites))
    for key in sorted(documented):
        number, marked = documented[key]
        if key not in found.keys:
            failures.append("%s: documented in %s line %d but never used in the code" %
                            (key, doc, number))
        if marked != bool(SECRET.search(key)):
            failures.append("%s: %s line %d %s" % (
                key, doc, number, "marks it secret, but the store shows its value" if marked
                else "must mark it (secret): the store hides its value"))
    for text in failures:
        print("check-settings: " + text, file=out)
    if not failures:
        print("check-settings: %d keys in the code, all documented in %s" %
              (len(found.keys), doc), file=out)
    return 1 if failures else 0


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    top = os.path.dirname(os.path.dirname(here))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--src", default=os.path.join(top, "src"))
    parser.add_argument("--doc", default=os.path.join(top, "docs", "settings.md"))
    parser.add_argument("--list", action="store_true", help="print every key found and exit")
    opts = parser.parse_args(argv)
    if opts.list:
        found = extract([opts.src])
        for key in sorted(found.keys):
            print("%-28s %s" % (key, ", ".join(sorted(found.keys[key]))))
        for text in found.problems:
            print("?? " + text)
        return 1 if found.problems else 0
    return check([opts.src], opts.doc, sys.stdout)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
