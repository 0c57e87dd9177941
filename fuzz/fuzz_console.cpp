// Whatever the module sends, cut into reads anywhere, reaches the daemon through its serial
// port (a pseudo-terminal) and the event loop, with line 0 in a call state of the input's
// choosing and the message services set as it says: line assembly keeps its fragment within
// the longest line (a message PDU), and nothing the network sends makes the daemon write a
// command the module would take for another, a message number that is not a dial string, a message
// text that ends early, or a datagram that the agent would read as two messages.
//
// Input: two bytes of settings (fuzz_board.h), one byte choosing the start state, then
// operations: mostly pieces of module output, also time passing, canned events from the agent,
// the module or the DSP, datagrams of the agent and changes of settings (fuzz_board.h,
// op_reader).
#include "fuzz_board.h"

namespace {

fuzz_board::board &b = fuzz_board::target_board;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_board::line_input("console", false, data, size, [](const fuzz_board::op &o) {
        if (o.kind == 3) {
            b.agent_says(o.data, o.size);
        } else if (o.kind == 2 || o.kind == 4) {
            if (o.size == 0)
                return true;
            b.module_says(o.data, o.size);
            if (console.pre_len < 0 || console.pre_len > console_line_max ||
                std::strlen(console.tty_buf) != static_cast<size_t>(console.pre_len))
                fuzz_board::fault("serial fragment out of bounds", console.tty_buf);
        } else {
            return false;
        }
        return true;
    });
}
