// Whatever the module sends, in reads of any size: line assembly never overruns its buffers,
// the stored fragment stays within 255 characters, and nothing the network sends can put a
// message command into the queue whose number is not a dial string or whose text carries an
// end of message or abort character before its last byte.
//
// Input: one byte choosing the SMS mode, then chunks of a length byte and that many bytes;
// a length byte of 0 lets 250 ms pass instead.
#include "channel/fxo.h"
#include "core/coordinator.h"
#include "gsm/console.h"
#include "gsm/gsm.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/paths.h"
#include "platform/store.h"
#include "support/datalist.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int ignore(void *, const char *, void *)
{
    return 0;
}

const state_entry every_event[] = {
    {"GSMIncoming", ignore}, {"GSMDropCall", ignore}, {"GSMIdle", ignore},
    {"GSMInCalling", ignore}, {"GSMInUsed", ignore},  {"GSMInCall", ignore},
    {"GSMOutCall", ignore},  {"GSMHeartBeat", ignore}, {"ATCGMM", ignore},
    {nullptr, nullptr},
};

fxo_channel line0;
gsm_module module;
int wire[2] = {-1, -1};
int mode_now = -1;
std::string fuzz_root;

void remove_root()
{
    store_close();
    std::error_code ec;
    std::filesystem::remove_all(fuzz_root, ec);
}

void quiet_log(int, const char *, const char *, int, const char *) {}

bool set_up()
{
    char tmpl[] = "/tmp/ata-fuzz-console-XXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    fuzz_root = tmpl;
    std::atexit(remove_root);
    if (mkdir((fuzz_root + "/etc").c_str(), 0700) < 0 ||
        mkdir((fuzz_root + "/tmp").c_str(), 0700) < 0)
        return false;
    path_set_root(fuzz_root.c_str());
    log_set_sink(quiet_log);
    clock_set_manual(1);
    if (store_open(nullptr) < 0 || loop_init() < 0)
        return false;
    // No administrator password: a RESET or REBOOT text can never start a reboot here.
    store_unset("ADMIN_PASSWORD");
    setsyscfg("SMS_DIAL_ENABLE", "1");
    setsyscfg("SMS_FW_NUM", "200");
    coordinator_init();
    ata_state_machine_init(&line0);
    _ata_load_state(&line0, "FUZZ", every_event, -1, 1, nullptr);
    // Channel 0 has no agent link: its messages fail at once, as for an absent agent.
    register_channel(0, 1, &line0);
    ata_state_machine_init(&module);
    _ata_load_state(&module, "FUZZ", every_event, -1, 1, nullptr);
    module.cmd_list = create_datalist();
    gsm = &module;
    gsm_state_timer = create_timer(1500, nullptr, gsm_state_checking);
    return module.cmd_list && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wire) == 0;
}

void check_queue_and_empty_it()
{
    bool after_cmgs = false;
    while (datalist_node *n = datalist_first(module.cmd_list)) {
        gsm_cmd *cmd = static_cast<gsm_cmd *>(datalist_itdata(n));
        const char *text = cmd->text;
        if (after_cmgs) {
            size_t length = std::strlen(text);
            const char *end = std::strchr(text, 0x1A);
            if (length == 0 || end != text + length - 1 || std::strchr(text, 0x1B))
                __builtin_trap();
        }
        after_cmgs = std::strncmp(text, "AT+CMGS=", 8) == 0;
        if (after_cmgs) {
            std::string number = text + 8;
            if (number.size() < 3 || number.front() != '"' || number.back() != '"' ||
                !gsm_dial_string_ok(number.substr(1, number.size() - 2).c_str()))
                __builtin_trap();
        }
        datalist_remove_data(module.cmd_list, cmd);
        cmd_destory(cmd);
    }
    if (after_cmgs)
        __builtin_trap();  // a message command without its text
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = set_up();
    if (!ready || size == 0)
        return 0;
    static const char *const modes[] = {nullptr, "DIAL", "RELAY"};
    int mode = data[0] % 3;
    if (mode != mode_now) {
        if (modes[mode])
            setsyscfg("SMS_MODE", modes[mode]);
        else
            store_unset("SMS_MODE");
        mode_now = mode;
    }
    size_t i = 1;
    while (i < size) {
        size_t length = data[i++];
        if (length == 0) {
            loop_advance(250);
            continue;
        }
        if (length > size - i)
            length = size - i;
        if (length == 0)
            break;
        if (write(wire[1], data + i, length) != static_cast<ssize_t>(length))
            return 0;
        i += length;
        tty_callback(&line0, LOOP_READABLE, wire[0]);
        if (pre_len < 0 || pre_len > 255 || std::strlen(tty_buf) != static_cast<size_t>(pre_len))
            __builtin_trap();
    }
    loop_advance(250);
    check_queue_and_empty_it();
    std::free(line0.caller_id);
    line0.caller_id = nullptr;
    tty_close();
    return 0;
}
