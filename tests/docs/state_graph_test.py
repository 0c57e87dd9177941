#!/usr/bin/env python3
"""tools/state-graph must draw what the handlers do: each case is a small state file, and the
edges drawn from it (or the error) are compared with what its handlers load."""

import importlib.machinery
import importlib.util
import os
import re
import shutil
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
loader = importlib.machinery.SourceFileLoader("state_graph", os.path.join(TOP, "tools", "state-graph"))
spec = importlib.util.spec_from_loader("state_graph", loader)
state_graph = importlib.util.module_from_spec(spec)
loader.exec_module(state_graph)

HEAD = """
namespace {
constexpr const char *IDLE = "IDLE STATE";
constexpr const char *BUSY = "BUSY STATE";
constexpr int MS_500 = ATA_TIMEOUT_MS | 500;
void load(void *o, const char *name, const state_entry *table, int timeout, int clear,
          const char *timeout_event = nullptr)
{
    _ata_load_state(o, name, table, timeout, clear, timeout_event);
}
void go_idle(void *o) { load(o, IDLE, idle_state, -1, 1); }
}
const state_entry idle_state[] = {{"Ring", on_ring}, {"Tone", on_tone}, {nullptr, nullptr}};
const state_entry busy_state[] = {{"Hang", on_hang}, {nullptr, nullptr}};
const state_entry busy2_state[] = {{"Hang", on_hang}, {nullptr, nullptr}};
int on_tone(void *o, const char *, void *) { play(o); return 0; }
int on_hang(void *o, const char *, void *) { go_idle(o); return 0; }
"""

# (what, the handler on_ring, edges expected from idle_state: (target, label text), or the
# error expected)
CASES = [
    ("a later load on the same path wins",
     "int on_ring(void *o, const char *, void *) { go_idle(o); load(o, BUSY, busy_state, 5, 1);"
     " return 0; }",
     [("busy_state", "Ring: on_ring (5 s)")]),
    ("a return ends its path",
     "int on_ring(void *o, const char *, void *a) { if (!a) { go_idle(o); return -1; }\n"
     " load(o, BUSY, busy_state, MS_500, 1, \"Wake\"); return 0; }",
     [("idle_state", "Ring: on_ring"), ("busy_state", "Ring: on_ring (500 ms, Wake)")]),
    ("a table handed to a helper, and either side of a choice",
     "void enter(void *o, const state_entry *t, int n) { load(o, BUSY, n ? t : busy2_state, n, 0); }\n"
     "int on_ring(void *o, const char *, void *) { enter(o, busy_state, 3); return 0; }",
     [("busy_state", "Ring: on_ring (3 s)"), ("busy2_state", "Ring: on_ring (3 s)")]),
    ("an else branch",
     "int on_ring(void *o, const char *, void *a) { if (a) load(o, BUSY, busy_state, 2, 1);\n"
     " else go_idle(o); return 0; }",
     [("idle_state", "Ring: on_ring"), ("busy_state", "Ring: on_ring (2 s)")]),
    ("a load of something that is not a state table",
     "int on_ring(void *o, const char *, void *) { load(o, BUSY, other_table, 2, 1); return 0; }",
     "loads 'other_table', which is not a state table"),
    ("a state whose name cannot be told",
     "int on_ring(void *o, const char *, void *) { load(o, name_of(o), busy_state, 2, 1); return 0; }",
     "cannot tell the name of the state"),
]

EDGE = re.compile(r"^\s*(\w+) -> (\w+) \[label=<(.*)>, color=", re.M)
LINE = re.compile(r'<FONT COLOR="[^"]*">(.*?)</FONT>')


class StateGraph(unittest.TestCase):
    def draw(self, handler):
        work = tempfile.mkdtemp(prefix="state-graph-")
        self.addCleanup(shutil.rmtree, work)
        os.makedirs(os.path.join(work, "channel"))
        with open(os.path.join(work, "channel", "fxo_state.cpp"), "w") as fh:
            fh.write(HEAD + handler + "\n")
        return state_graph.graph(work)

    def test_cases(self):
        for what, handler, expected in CASES:
            with self.subTest(what):
                if isinstance(expected, str):
                    with self.assertRaises(state_graph.Error) as raised:
                        self.draw(handler)
                    self.assertIn(expected, str(raised.exception))
                    continue
                text = self.draw(handler)
                edges = [(target, line) for origin, target, label in EDGE.findall(text)
                         if origin == "idle_state" for line in LINE.findall(label)]
                self.assertEqual(edges, expected, text)
                # A handler that loads nothing keeps the state, and says so in its box.
                self.assertRegex(text, r"idle_state \[label=<.*Tone: on_tone")


if __name__ == "__main__":
    unittest.main()
