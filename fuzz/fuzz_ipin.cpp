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
    static bool ready = fuzz_board::set_up_target("ipin", true);
    if (!ready || size < 3)
        return 0;
    b.line_up(data[0], data[1]);
    b.preamble(data[2]);
    fuzz_board::op_reader ops(data + 3, size - 3);
    int64_t time_left = 180000;
    for (int count = 0; count < 1024; count++) {
        fuzz_board::op o = ops.next();
        if (o.kind < 0)
            break;
        if (fuzz_board::common_op(b, o, &time_left))
            continue;
        if (o.kind == 3) {
            b.pipe_says(true, o.data, o.size);
        } else if (o.kind == 4) {
            b.module_says(o.data, o.size);
        } else if (o.kind == 2) {
            b.pipe_says(false, o.data, o.size);
        }
    }
    b.line_down();
    return 0;
}
