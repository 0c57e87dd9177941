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
constexpr const char *BUSY = "BUSY STATE";
constexpr int HANG_WAIT = ata_seconds(5);
constexpr state_desc IDLE = {"IDLE STATE", idle_state, nullptr, ATA_NO_TIMEOUT, nullptr};
constexpr state_desc BUSY_5S = {BUSY, busy_state, "busy_state", HANG_WAIT, nullptr};
constexpr state_desc BUSY_WAKE = {BUSY, busy_state, "busy_state", ata_ms(500), "Wake"};
constexpr state_desc BUSY2 = {BUSY, busy2_state, "busy2_state", ata_seconds(3), nullptr};
constexpr state_desc BUSY2_AT_LOAD = {BUSY, busy2_state, "busy2_state", ATA_TIMEOUT_AT_LOAD,
                                      nullptr};
constexpr state_desc MISNAMED = {BUSY, busy_state, "busy2_state", ata_seconds(2), nullptr};
constexpr state_desc NAMELESS = {name_of_busy, busy_state, nullptr, 2, nullptr};
constexpr state_desc ELSEWHERE = {"ELSEWHERE STATE", other_table, nullptr, -1, nullptr};
void go_idle(void *o) { ata_enter_state(o, IDLE, ATA_CLEAR_DIGITS); }
}
constexpr state_entry idle_state[] = {{"Ring", on_ring}, {"Tone", on_tone}, {nullptr, nullptr}};
constexpr state_entry busy_state[] = {{"Hang", on_hang}, {nullptr, nullptr}};
const state_entry busy2_state[] = {{"Hang", on_hang}, {nullptr, nullptr}};
int on_tone(void *o, const char *, void *) { play(o); return 0; }
int on_hang(void *o, const char *, void *) { go_idle(o); return 0; }
"""

# (what, the handler on_ring, edges expected from idle_state: (target, label text), or the
# error expected)
CASES = [
    ("a later load on the same path wins",
     "int on_ring(void *o, const char *, void *) { go_idle(o); ata_enter_state(o, BUSY_5S, 1);"
     " return 0; }",
     [("busy_state", "Ring: on_ring (BUSY_5S 5 s)")]),
    ("a return ends its path",
     "int on_ring(void *o, const char *, void *a) { if (!a) { go_idle(o); return -1; }\n"
     " ata_enter_state(o, BUSY_WAKE, 1); return 0; }",
     [("idle_state", "Ring: on_ring"), ("busy_state", "Ring: on_ring (BUSY_WAKE 500 ms, Wake)")]),
    ("a descriptor handed to a helper, and either side of a choice",
     "void enter(void *o, const state_desc &d, int n) { ata_enter_state(o, n ? d : BUSY2, 0); }\n"
     "int on_ring(void *o, const char *, void *) { enter(o, BUSY_5S, 3); return 0; }",
     [("busy_state", "Ring: on_ring (BUSY_5S 5 s)"), ("busy2_state", "Ring: on_ring (BUSY2 3 s)")]),
    ("an else branch, and a timeout given at the load",
     "int on_ring(void *o, const char *, void *a) {\n"
     " if (a) ata_enter_state_timed(o, BUSY2_AT_LOAD, ata_ms(40), 1);\n"
     " else go_idle(o); return 0; }",
     [("idle_state", "Ring: on_ring"), ("busy2_state", "Ring: on_ring (BUSY2_AT_LOAD 40 ms)")]),
    ("a load of something that is not a descriptor",
     "int on_ring(void *o, const char *, void *) { ata_enter_state(o, busy_state, 1); return 0; }",
     "loads 'busy_state', which is not a state descriptor"),
    ("a descriptor whose table is not a state table of the file",
     "int on_ring(void *o, const char *, void *) { ata_enter_state(o, ELSEWHERE, 1); return 0; }",
     "whose table 'other_table' is not a state table"),
    ("a descriptor that names another table than its own",
     "int on_ring(void *o, const char *, void *) { ata_enter_state(o, MISNAMED, 1); return 0; }",
     "MISNAMED names its table \"busy2_state\", but its table is busy_state"),
    ("a state whose name cannot be told",
     "int on_ring(void *o, const char *, void *) { ata_enter_state(o, NAMELESS, 1); return 0; }",
     "cannot tell the name of the state"),
    ("a load without its timeout",
     "int on_ring(void *o, const char *, void *) { ata_enter_state(o, BUSY2_AT_LOAD, 1); return 0; }",
     "whose timeout is given at the load, without one"),
    ("a load without a descriptor",
     "int on_ring(void *o, const char *, void *) { _ata_load_state(o, BUSY, busy_state, 2, 1,"
     " nullptr); return 0; }",
     "a state loaded without its descriptor"),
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


# A state name loaded with two tables must carry the table in each descriptor, and only there,
# or the log could not tell the two apart (or would name a table for nothing).
STATES = [
    ("each table named", 'constexpr state_desc A = {"S", a_state, "a_state", -1, nullptr};\n'
     'constexpr state_desc B = {"S", b_state, "b_state", -1, nullptr};\n'
     'constexpr state_desc C = {"T", c_state, nullptr, -1, nullptr};', None),
    ("a shared name without its table",
     'constexpr state_desc A = {"S", a_state, "a_state", -1, nullptr};\n'
     'constexpr state_desc B = {"S", b_state, nullptr, -1, nullptr};',
     "B: 'S' is loaded with the tables a_state, b_state, but B does not name its table"),
    ("a table named for nothing",
     'constexpr state_desc A = {"S", a_state, "a_state", -1, nullptr};\n'
     'constexpr state_desc A2 = {"S", a_state, "a_state", 5, nullptr};',
     "A names its table, but only a_state loads 'S'"),
]


class States(unittest.TestCase):
    def test_names(self):
        for what, text, error in STATES:
            with self.subTest(what):
                work = tempfile.mkdtemp(prefix="state-graph-")
                self.addCleanup(shutil.rmtree, work)
                with open(os.path.join(work, "m.cpp"), "w") as fh:
                    fh.write(text + "\n")
                if error is None:
                    listed = state_graph.all_states(work)
                    self.assertEqual([(d, s["table"], s["shared"]) for _, d, s in listed],
                                     [("A", "a_state", True), ("B", "b_state", True),
                                      ("C", "c_state", False)])
                    continue
                with self.assertRaises(state_graph.Error) as raised:
                    state_graph.all_states(work)
                self.assertIn(error, str(raised.exception))


if __name__ == "__main__":
    unittest.main()
