// Whatever other processes of the box write into the control pipes, in pieces of any size:
// "/etc/ipin" (network and cable changes, AT commands for the module, state requests) and line
// 0's own pipe "/tmp/ipin0" (messages for the line, read like the agent's), both through the
// daemon's readers on the event loop, with the line in a call state of the input's choosing.
// Every input ends with the line in one of its states and every datagram to the agent one
// message. AT commands from the pipe go to the module as they are, so what the module receives
// is not checked here.
//
// Input: two bytes of settings and one byte choosing the start state (fuzz_board.h), then
// operations: mostly pieces for "/etc/ipin"; also (253) pieces for "/tmp/ipin0", (252) pieces
// of module output, canned events, changes of settings and time passing (fuzz_board.h,
// op_reader).
#include "fuzz_board.h"

namespace {

fuzz_board::board &b = fuzz_board::target_board;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_board::line_input("ipin", true, data, size, [](const fuzz_board::op &o) {
        if (o.kind == 3)
            b.pipe_says(true, o.data, o.size);
        else if (o.kind == 4)
            b.module_says(o.data, o.size);
        else if (o.kind == 2)
            b.pipe_says(false, o.data, o.size);
        else
            return false;
        return true;
    });
}
