// Whatever datagrams reach line 0's socket, in every call state: the agent's own go through
// the daemon's reader and message parser into the line's states; those of any other socket of
// the box change nothing at all. Either way the daemon never writes a command the module would
// take for another nor a datagram the agent would read as two messages, and the line stays in
// one of its states.
//
// Input: two bytes of settings and one byte choosing the start state (fuzz_board.h), then
// operations: mostly the agent's datagrams; also (253) datagrams of a stranger, whose first
// byte tells a named socket from an unnamed one, (252) pieces of module output, canned events,
// changes of settings and time passing (fuzz_board.h, op_reader).
#include "fuzz_board.h"

namespace {

fuzz_board::board &b = fuzz_board::target_board;

void stranger_says(const uint8_t *data, size_t size)
{
    if (size == 0)
        return;
    // Whatever was due at this moment happens first, so that only the datagram is left to
    // change anything.
    b.advance(0);
    std::string before = b.line_snapshot();
    b.datagram_to_line(data + 1, size - 1, 1 + (data[0] & 1));
    b.peers.drain();
    std::vector<std::string> sent = b.peers.take_agent();
    if (!sent.empty())
        fuzz_board::fault("a stranger's datagram made the line send", sent.front());
    std::string after = b.line_snapshot();
    if (after != before)
        fuzz_board::fault("a stranger's datagram changed the line", before + " -> " + after);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_board::line_input("agent", false, data, size, [](const fuzz_board::op &o) {
        if (o.kind == 3)
            stranger_says(o.data, o.size);
        else if (o.kind == 4)
            b.module_says(o.data, o.size);
        else if (o.kind == 2)
            b.agent_says(o.data, o.size);
        else
            return false;
        return true;
    });
}
