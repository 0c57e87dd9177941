// Whatever the DSP sends on line 0's devices, in every call state: records on the control
// device (key reports, or anything else), read by the line's callback, and stream frames read
// by the in-band detector, both through the device layer from device nodes, as on a
// simulated board. Malformed records, refused reads and frames of any length end in a defined
// outcome: keys reach the call states only as key events, the daemon never writes a command
// the module would take for another nor a datagram the agent would read as two messages, and
// the line stays in one of its states.
//
// Input: two bytes of settings and one byte choosing the start state (fuzz_board.h), then
// operations (fuzz_board.h, op_reader): mostly the payloads of records on the control device;
// (253) payloads of stream frames; (252) a first byte choosing the device (bit 0: the stream)
// and what the rest is (bit 1: an error record whose errno is the next byte, else a whole
// packet as it stands, header and all); canned events, changes of settings and time passing.
#include "fuzz_board.h"

namespace {

fuzz_board::board &b = fuzz_board::target_board;

// The line ends the daemon at its 130th failed read in a row; an input holds fewer records
// than that, so that such an exit is never what an input finds.
constexpr int control_records_max = 120;

void other_record(const uint8_t *data, size_t size)
{
    if (size == 0)
        return;
    fuzz_board::node_id node = data[0] & 1 ? fuzz_board::NODE_STREAM : fuzz_board::NODE_CTL;
    if (data[0] & 2)
        b.device_sends(node, DEVPROTO_ERROR, size > 1 ? data[1] : 0, nullptr, 0);
    else
        b.device_sends_raw(node, data + 1, size - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int control_records = 0;
    return fuzz_board::line_input("dsp", false, data, size, [&](const fuzz_board::op &o) {
        bool to_control = o.kind == 2 || (o.kind == 4 && o.size > 0 && !(o.data[0] & 1)) ||
                          o.kind == 1;
        if (to_control && ++control_records > control_records_max)
            return true;
        if (o.kind == 3)
            b.device_sends(fuzz_board::NODE_STREAM, DEVPROTO_DATA, 0, o.data, o.size);
        else if (o.kind == 4)
            other_record(o.data, o.size);
        else if (o.kind == 2)
            b.device_sends(fuzz_board::NODE_CTL, DEVPROTO_DATA, 0, o.data, o.size);
        else
            return false;
        return true;
    });
}
