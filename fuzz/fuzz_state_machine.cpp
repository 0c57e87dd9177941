// Events and state loads in any order and with any names: dispatch must always end in a
// defined result, and the timeout event name is always a terminated text of at most 127.
#include "fuzz_board.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {
int calls;
int count_call(void *, const char *, void *)
{
    return ++calls;
}
const state_entry table_a[] = {{"OnTimedOut", count_call},
                               {"DTMFKeyPress", count_call},
                               {nullptr, nullptr}};
const state_entry table_b[] = {{"GSMIdle", count_call}, {nullptr, nullptr}};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = fuzz_board::manual_loop();
    if (!ready)
        return 0;
    struct {
        ata_state_machine sm;
    } object;
    ata_state_machine_init(&object);
    size_t i = 0;
    while (i < size) {
        uint8_t op = data[i++];
        size_t len = i < size ? data[i++] % 220 : 0;
        if (len > size - i)
            len = size - i;
        std::string text(reinterpret_cast<const char *>(data + i), len);
        i += len;
        switch (op % 4) {
        case 0:
            _ata_load_state(&object, "A", (op & 4) ? table_a : table_b, static_cast<int>(op) - 100,
                            op & 8, (op & 16) ? text.c_str() : nullptr);
            break;
        case 1:
            ata_emit_event(&object, text.c_str(), nullptr);
            break;
        case 2:
            loop_advance(op * 10);
            break;
        default:
            std::strncpy(object.sm.digits, text.c_str(), sizeof object.sm.digits - 1);
        }
        if (std::strlen(object.sm.timeout_event) > 127)
            __builtin_trap();
    }
    destroy_timer(object.sm.timer);
    return 0;
}
