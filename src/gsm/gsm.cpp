/*
 * Drives the radio module through a state machine and a paced queue of AT commands, both kept in
 * the one object that gsm points to. Events from heartbeats, timers and the call functions are
 * looked up in the current state's table, and the handler found there queues commands and enters
 * the next state. queue_cmd appends a command; send_timer runs gsm_send_cmd, which lets
 * next_command choose one, has write_command write it and then plans the next look. Commands of a
 * call carry its number, so that begin_call and end_call can take stale ones out. gsm_init has to
 * come first: until then call requests are refused and nothing is queued.
 */
#include "gsm/gsm.h"

#include "channel/fxo.h"
#include "gsm/console.h"
#include "gsm/gpio.h"
#include "gsm/module_info.h"
#include "platform/clock.h"
#include "platform/device.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/store.h"
#include "support/datalist.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

gsm_module *gsm;

// ATCGMM stands here so that a module that is already running can answer the model query and go to
// idle before the first power-key press falls due.
constexpr state_entry gsm_init_state[] = {
    {"ATCGMM", gsm_get_model},
    {"GSMPWH", gsm_power_h},
    {"GSMPWL", gsm_power_l},
    {nullptr, nullptr},
};

// A heartbeat enters the idle state again and so starts its wait afresh; OnTimedOut gets its turn
// when none came for idle_timeout_s.
constexpr state_entry gsm_idle_state[] = {
    {"OnTimedOut", gsm_module_disconnect},
    {"GSMHeartBeat", gsm_heart_beat},
    {"GSMInCall", gsm_in_call},
    {"GSMDial", gsm_dial_out},
    {"ATCGMM", gsm_get_model},
    {nullptr, nullptr},
};

// An incoming call rings here and has not been answered. There is no GSMDial row, so a dial
// request fails while it rings, and GSMOutCall leads to a handler that sends no ATH.
constexpr state_entry gsm_pre_incall_state[] = {
    {"GSMOutCall", gsm_out_call},
    {"GSMAnswer", gsm_answer},
    {nullptr, nullptr},
};

// The same GSMOutCall event means something else here: the call was dialled or answered, so
// gsm_drop_call has to send ATH.
constexpr state_entry gsm_incall_state[] = {
    {"GSMOutCall", gsm_drop_call},
    {"GSMAnswer", gsm_answer},
    {"GSMInCalling", gsm_in_calling},
    {nullptr, nullptr},
};

namespace {

// Serves twice: as the delay of commands queued with a negative one, and as the interval at which
// gsm_send_cmd looks at a queue with nothing to write.
constexpr int default_delay_ms = 1000;
// A call command goes out at most this long after the command before it, whatever delay
// that one asked for: a caller cannot wait behind the module's settling times.
constexpr int call_gap_ms = 1000;
// The module's own delays between a message's command and its text, and after the text.
constexpr int message_command_delay_ms = 1000;
constexpr int message_body_delay_ms = 3000;
constexpr int key_tone_delay_ms = 1000;
constexpr int pipe_line_delay_ms = 2000;
constexpr int diversion_delay_ms = 6000;
// Seconds without a heartbeat before the module counts as gone.
constexpr int idle_timeout_s = 20;
constexpr int max_irq_line = 31;

constexpr int FIRST_POWER_KEY_DELAY = ata_seconds(3);
constexpr int POWER_KEY_PULSE = ata_seconds(2);
constexpr int POWER_KEY_AGAIN_DELAY = ata_seconds(1);
constexpr int HEARTBEAT_WAIT = ata_seconds(idle_timeout_s);

constexpr const char *INIT = "GSM INIT STATE";
// The power key: pressed (GSMPWH) when the wait is over, released (GSMPWL) after the pulse.
constexpr state_desc INIT_BEFORE_POWER_KEY = {INIT, gsm_init_state, nullptr, FIRST_POWER_KEY_DELAY,
                                              "GSMPWH"};
constexpr state_desc INIT_POWER_KEY_HELD = {INIT, gsm_init_state, nullptr, POWER_KEY_PULSE,
                                            "GSMPWL"};
constexpr state_desc INIT_AFTER_SILENCE = {INIT, gsm_init_state, nullptr, POWER_KEY_AGAIN_DELAY,
                                           "GSMPWH"};
constexpr state_desc IDLE = {"GSM IDLE STATE", gsm_idle_state, nullptr, HEARTBEAT_WAIT, nullptr};
constexpr state_desc PRE_IN_CALL = {"GSM PRE IN CALL STATE", gsm_pre_incall_state, nullptr,
                                    ATA_NO_TIMEOUT, nullptr};
constexpr state_desc IN_CALL = {"GSM IN CALL STATE", gsm_incall_state, nullptr, ATA_NO_TIMEOUT,
                                nullptr};
static_assert(ata_timeouts_taken({INIT_BEFORE_POWER_KEY, INIT_POWER_KEY_HELD, INIT_AFTER_SILENCE,
                                  IDLE, PRE_IN_CALL, IN_CALL}));

void (*diversions_reset)();

// Text mode (PDU mode with "SMS_PDU" = "1"), direct delivery of new messages as +CMT, caller
// number presentation, no unconditional forwarding; "AT%NFI" is the module's own setting. The
// delays are what the module needs to settle after each; pdu_text is a command's text in PDU
// mode, where it differs.
const struct {
    const char *text;
    // In ms. The delays add up to 24 s, which is the least time the sequence holds back polls and
    // other set-up commands; call commands still slip in between.
    int delay;
    const char *pdu_text = nullptr;
} settings_sequence[] = {
    {"AT+CSQ", 10000},        {"AT+CMGF=1", 3000, "AT+CMGF=0"},
    {"AT+CNMI=2,2,,1", 2000}, {"AT+CSQ", 1000},
    {"AT%NFI=0,-12,1", 1000}, {"AT+CLIP=1", 1000},
    {"AT+CCFC=0,4", 5000},    {"AT+CSQ", 1000},
};

int gpio_setting(const char *key, int fallback)
{
    const char *value = getsyscfg(key);
    return value && *value ? std::atoi(value) : fallback;
}

int reset_line()
{
    return gpio_setting("GSM_RESET", 6);
}
int power_key_line()
{
    return gpio_setting("GSM_PW", 5);
}

gsm_cmd *cmd_at(datalist_node *node)
{
    return static_cast<gsm_cmd *>(datalist_itdata(node));
}

// Finds the first queued command with exactly this text, whatever its class or call. It reads gsm
// without a check, so callers make sure the module exists.
gsm_cmd *waiting(const char *text)
{
    for (datalist_node *n = datalist_first(gsm->cmd_list); n; n = datalist_next(n))
        if (std::strcmp(cmd_at(n)->text, text) == 0)
            return cmd_at(n);
    return nullptr;
}

// Looks at the queue at the given clock time: earlier than planned when a call command has
// come that may go out sooner.
void look_at(gsm_module *module, int64_t when, int64_t now)
{
    int64_t wait = when > now ? when - now : 0;
    stop_timer(module->send_timer);
    set_timer_interval(module->send_timer, static_cast<int>(wait));
    start_timer(module->send_timer, 1);
    // Must agree with the timer: queue_cmd compares against it to decide whether a new call
    // command needs an earlier look.
    module->next_look_ms = now + wait;
}

int has_call_command(gsm_module *module)
{
    for (datalist_node *n = datalist_first(module->cmd_list); n; n = datalist_next(n))
        if (cmd_at(n)->cls == GSM_CMD_CALL)
            return 1;
    return 0;
}

// Puts a copy of text at the end of the queue. call ties the command to a module call, with 0 for
// none; bound reserves the next write for its follower. The result is 0 also when an equal query
// already waits, and -1 means that nothing was added.
int queue_cmd(const char *text, int delay, int cls, unsigned call, int bound = 0,
              void (*written)(void *) = nullptr, void *context = nullptr)
{
    if (!text)
        return -1;
    if (!gsm) {
        DEBUG_LOG(DL_FAIL, "no GSM module: %s not queued", text);
        return -1;
    }
    // A query that already waits answers for both; a second copy would only delay the rest.
    if (cls == GSM_CMD_POLL || std::strcmp(text, "AT+CPAS") == 0) {
        // The match is by text alone, so a signal poll also merges with an AT+CSQ of the settings
        // sequence. With a poll every 5 s and a sequence of 24 s, copies would otherwise pile up.
        // A merged command's written and context are dropped; the fact queries, which need theirs,
        // are set-up commands and do not merge.
        if (gsm_cmd *same = waiting(text)) {
            // Kept for a question outside any call, it must outlive the call it was for.
            if (call == 0)
                same->call = 0;
            DEBUG_LOG(DL_DEBUG, "module: %s waits already", text);
            return 0;
        }
    }
    gsm_cmd *cmd = cmd_create(text, delay);
    if (!cmd)
        return -1;
    cmd->cls = cls;
    cmd->call = call;
    cmd->bound = bound;
    cmd->queued_ms = clock_now_ms();
    cmd->written = written;
    cmd->context = context;
    if (datalist_append(gsm->cmd_list, cmd) < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        cmd_destory(cmd);
        return -1;
    }
    // Brings the planned look forward. Say a command with a 10000 ms delay went out at 0: the next
    // look is at 10000, but call_due_ms is 1000. An ATA queued at 300 moves the look to 1000.
    // While a bound command waits for its follower the plan stays, because a call command may not
    // go between them.
    if (cls == GSM_CMD_CALL && !gsm->bound) {
        int64_t now = clock_now_ms();
        int64_t due = gsm->call_due_ms > now ? gsm->call_due_ms : now;
        if (due < gsm->next_look_ms)
            look_at(gsm, due, now);
    }
    return 0;
}

// Drops the queued commands of calls that keep must not keep, with the reason in the log.
void drop_calls_commands(gsm_module *module, int (*stale)(const gsm_cmd *, unsigned),
                         const char *reason)
{
    datalist_node *n = datalist_first(module->cmd_list);
    while (n) {
        gsm_cmd *cmd = cmd_at(n);
        // Step on before the removal below, which takes the current node out of the list.
        n = datalist_next(n);
        // Commands with call 0 belong to no call and stay whatever happens to calls.
        if (cmd->call == 0 || !stale(cmd, module->call))
            continue;
        DEBUG_LOG(DL_INFO, "module: %s dropped: %s", cmd->text, reason);
        datalist_remove_data(module->cmd_list, cmd);
        cmd_destory(cmd);
    }
}

// begin_call raises the number first, so whatever still carries a call number is stale by then.
// That includes an ATH that has not gone out, which would now hit the new call.
int of_an_earlier_call(const gsm_cmd *cmd, unsigned current)
{
    return cmd->call != current;
}

// ATH is spared because the module still has to be told to hang up, even though the call is over
// for the daemon.
int of_the_ended_call(const gsm_cmd *cmd, unsigned current)
{
    return cmd->call == current && std::strcmp(cmd->text, "ATH") != 0;
}

// The count starts at 0, which stands for no call, so it has to go up before the first command is
// tagged. Raising it before the clean-up is also what makes the older commands differ from it.
void begin_call(gsm_module *module)
{
    module->call++;
    drop_calls_commands(module, of_an_earlier_call, "a new call began");
}

// Leaves the call number as it is: the ATH that gsm_drop_call queues afterwards still carries it,
// and is dropped in turn if a new call begins before it is written.
void end_call(gsm_module *module)
{
    drop_calls_commands(module, of_the_ended_call, "its call ended");
}

// The next command that may go out now: a call command once call_gap_ms has passed since the
// last write, else the first other command once the last one's delay has passed.
gsm_cmd *next_command(gsm_module *module, int64_t now)
{
    // The first command that is not for a call is remembered while the search goes on, so a call
    // command further back can overtake it. With bound set, call commands are passed over and this
    // one is the message text, since gsm_queue_message queues the two back to back.
    gsm_cmd *setup = nullptr;
    for (datalist_node *n = datalist_first(module->cmd_list); n; n = datalist_next(n)) {
        gsm_cmd *cmd = cmd_at(n);
        if (cmd->cls == GSM_CMD_CALL) {
            if (!module->bound && now >= module->call_due_ms)
                return cmd;
        } else if (!setup) {
            setup = cmd;
        }
    }
    return setup && now >= module->setup_due_ms ? setup : nullptr;
}

void write_command(gsm_module *module, gsm_cmd *cmd, int64_t now)
{
    // A message's body follows its bound command, and a PDU is longer than any command.
    if (module->bound)
        gsm_write_body(cmd->text);
    else
        gsm_write(cmd->text);
    // A call command may follow after this shorter gap: a 5000 ms delay gives 1000, a 300 ms delay
    // stays 300.
    int gap = cmd->delay < call_gap_ms ? cmd->delay : call_gap_ms;
    module->call_due_ms = now + gap;
    int64_t after = now + cmd->delay;
    // A call command may push set-up commands back but never brings them forward. If a set-up
    // command has blocked them until 5000, an ATA written at 1000 ends its own delay at 2000 and
    // the 5000 stays; a key tone written at 4500 moves it to 5500.
    if (cmd->cls != GSM_CMD_CALL || after > module->setup_due_ms)
        module->setup_due_ms = after;
    int waited = static_cast<int>(now - cmd->queued_ms);
    // Indexed by gsm_cmd_class, so the order has to follow that enum.
    static const char *const class_names[] = {"set-up", "poll", "call"};
    DEBUG_LOG(DL_DEBUG, "module: %s waited %d ms (%s)", cmd->text, waited, class_names[cmd->cls]);
    module->bound = cmd->bound;
    datalist_remove_data(module->cmd_list, cmd);
    // Taken out before the command is freed. The callback runs last, when the queue and the pacing
    // fields are up to date, so it may queue commands itself.
    void (*written)(void *) = cmd->written;
    void *context = cmd->context;
    cmd_destory(cmd);
    if (written)
        written(context);
}

void enter_idle(gsm_module *module)
{
    ata_enter_state(module, IDLE, ATA_CLEAR_DIGITS);
}

void enter_incall(gsm_module *module)
{
    ata_enter_state(module, IN_CALL, ATA_CLEAR_DIGITS);
}

}  // namespace

// The console is opened on each call, the module built only once. The order inside matters: gsm is
// set before timers and commands are made because queue_cmd and several handlers reach the module
// through it, and the send timer exists before the first command is queued.
gsm_module *gsm_init(fxo_channel *channel)
{
    tty_init(channel);
    if (gsm)
        return gsm;
    gsm_module *module = static_cast<gsm_module *>(std::calloc(1, sizeof(gsm_module)));
    // The queue is made first so that a failure leaves no timer or descriptor behind that
    // could still reach the released object.
    datalist *list = module ? create_datalist() : nullptr;
    if (!list) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        std::free(module);
        return nullptr;
    }
    gsm = module;
    module->owner = channel;
    module->cmd_list = list;
    ata_state_machine_init(module, "gsm");
    module->machine.trace_event = "GSMHeartBeat";
    write_gpio(reset_line(), 1);
    int status_line = gpio_setting("GSM_ST", -1);
    if (status_line > max_irq_line) {
        DEBUG_LOG(DL_FAIL, "GSM_ST=%d: no interrupt for that line, heartbeats come from a timer",
                  status_line);
        status_line = -1;
    }
    if (status_line >= 0) {
        gpio_irq(1u << status_line, 1, 1, 10);
        register_sock(gpio_fd, 1, module, gpio_callback);
    } else {
        // Emits the same event once a second in place of the interrupt, so the idle wait is
        // renewed by the timer rather than by a sign from the module.
        gsm->heart_b_timer = create_timer(1000, module, heart_beating);
        start_timer(gsm->heart_b_timer, 1);
    }
    write_gpio(power_key_line(), 0);
    module->info_timer = create_timer(5000, module, get_gsm_info);
    start_timer(module->info_timer, 1);
    module->send_timer = create_timer(default_delay_ms, module, gsm_send_cmd);
    start_timer(module->send_timer, -1);
    // Matches the interval just given to send_timer; the zero left by calloc would look like a
    // time long past and keep call commands from moving the look forward.
    module->next_look_ms = clock_now_ms() + default_delay_ms;
    // Goes out about 1 s after the start, ahead of the power key at 3 s. A module that is already
    // on can therefore report its model in time and is not pressed.
    queue_cmd("AT+CGMM", -1, GSM_CMD_POLL, 0);
    // Created but not started: polling begins when a call is dialled or answered. The context is
    // null because gsm_state_checking works on gsm.
    gsm->gsm_state_timer = create_timer(1500, nullptr, gsm_state_checking);
    ata_enter_state(module, INIT_BEFORE_POWER_KEY, ATA_CLEAR_DIGITS);
    return module;
}

// Timers and the descriptor go first, so that no callback can reach the object once it is
// released.
void gsm_close()
{
    gsm_module *module = gsm;
    // gsm_init opened the console before it made the module, so the console goes even when
    // the module never came.
    tty_close();
    if (!module)
        return;
    // Tells which source of heartbeats gsm_init chose: without the timer, the GPIO descriptor was
    // registered and has to be taken back.
    if (gsm->heart_b_timer) {
        destroy_timer(gsm->heart_b_timer);
        gsm->heart_b_timer = nullptr;
    } else if (gpio_fd >= 0) {
        unregister_sock(gpio_fd);
    }
    destroy_timer(gsm->gsm_state_timer);
    gsm->gsm_state_timer = nullptr;
    destroy_timer(module->machine.timer);
    destroy_timer(module->info_timer);
    destroy_timer(module->send_timer);
    // Frees the commands that never went out without calling their written callbacks. The nodes
    // stay until datalist_free, so the loop can still step through them.
    for (datalist_node *n = datalist_first(module->cmd_list); n; n = datalist_next(n))
        cmd_destory(static_cast<gsm_cmd *>(datalist_itdata(n)));
    datalist_free(module->cmd_list);
    std::free(module);
    gsm = nullptr;
    gsm_info_close();
}

int gsm_registered()
{
    return console.gsm_login;
}

void gsm_on_diversions_reset(void (*reset)())
{
    diversions_reset = reset;
}

void gsm_diversions_reset()
{
    if (diversions_reset)
        diversions_reset();
}

int emit_event_to_gsm(const char *event, void *arg)
{
    return gsm ? ata_emit_event(gsm, event, arg) : -1;
}

int gsm_push_cmd(const char *text, int delay)
{
    return queue_cmd(text, delay, GSM_CMD_SETUP, 0);
}

// Taking the module again by the line that already holds it succeeds, so a line can ask whether it
// is free and then dial.
int gsm_take(fxo_channel *line)
{
    if (!gsm)
        return -1;
    fxo_channel *owner = gsm->call_owner;
    if (owner && owner != line) {
        DEBUG_LOG(DL_INFO, "module: channel %d refused: channel %d's call holds the module",
                  line ? line->id : -1, owner->id);
        return -1;
    }
    gsm->call_owner = line;
    return 0;
}

fxo_channel *gsm_call_owner()
{
    return gsm ? gsm->call_owner : nullptr;
}

// Sends nothing to the module. A line that does not own the attempt changes nothing, so any line
// can call this on its way to idle.
void gsm_line_idle(fxo_channel *line)
{
    if (gsm && gsm->call_owner == line)
        gsm->call_owner = nullptr;
}

// The line becomes the owner before the number and the state are checked. When the dial then
// fails, it stays the owner until gsm_line_idle or gsm_hang_up lets go.
int gsm_dial(fxo_channel *line, const char *number)
{
    if (gsm_take(line) < 0)
        return -1;
    return emit_event_to_gsm("GSMDial", const_cast<char *>(number));
}

// Lives on the stack of gsm_answer_call and is passed as the event's argument. gsm_answer copies
// both fields into the queued command and must not keep the pointer.
struct answer_request {
    void (*written)(void *);
    void *context;
};

int gsm_answer_call(fxo_channel *line, void (*written)(void *), void *context)
{
    if (gsm_take(line) < 0)
        return -1;
    answer_request request = {written, context};
    return emit_event_to_gsm("GSMAnswer", &request);
}

int gsm_hang_up(fxo_channel *line)
{
    // Another line's release must not end the call of the line that holds the module.
    if (gsm_take(line) < 0)
        return -1;
    // Given up before the event is sent, and therefore also when the current state has no row for
    // it.
    gsm->call_owner = nullptr;
    return emit_event_to_gsm("GSMOutCall", nullptr);
}

// Queued with call 0, so it outlives the start or end of a call. If a call-state poll waits
// already, queue_cmd merges the two and clears that poll's call number for the same reason.
int gsm_ask_free(fxo_channel *line)
{
    if (gsm_take(line) < 0)
        return -1;
    return queue_cmd("AT+CPAS", -1, GSM_CMD_CALL, 0);
}

int gsm_answer_waiting()
{
    return gsm && waiting("ATA") != nullptr;
}

// The key is checked as a string of one character, so a zero byte counts as empty and is refused.
// Each tone holds the next call command back for 1000 ms, so four keys take at least 3 s from
// first to last. Tones carry the call's number and are dropped when it ends.
int gsm_key_tone(char key)
{
    char text[2] = {key, '\0'};
    if (!gsm_dial_string_ok(text))
        return -1;
    char command[16];
    std::snprintf(command, sizeof command, "AT+VTS=%c", key);
    return queue_cmd(command, key_tone_delay_ms, GSM_CMD_CALL, gsm ? gsm->call : 0);
}

int gsm_key_tones_waiting()
{
    return gsm_queued("AT+VTS=");
}

int gsm_divert(const char *number, int mode)
{
    if (!gsm_dial_string_ok(number)) {
        DEBUG_LOG(DL_FAIL, "not forwarded: the number holds more than dial-string characters");
        return -1;
    }
    char command[96];
    std::snprintf(command, sizeof command, "AT+CCFC=0,%d,\"%s\"", mode, number);
    // A diversion command is at most 63 characters long, as it always was.
    command[63] = '\0';
    return queue_cmd(command, diversion_delay_ms, GSM_CMD_SETUP, 0);
}

int gsm_pass_line(const char *line)
{
    return queue_cmd(line, pipe_line_delay_ms, GSM_CMD_SETUP, 0);
}

int gsm_queue_query(const char *command, void (*written)(void *), void *context)
{
    return queue_cmd(command, -1, GSM_CMD_SETUP, 0, 0, written, context);
}

int gsm_queue_message(const char *command, const char *body)
{
    // The 1 marks the command as bound: once it is written, neither call commands nor an early
    // look can come before the body, which follows after 1000 ms.
    if (queue_cmd(command, message_command_delay_ms, GSM_CMD_SETUP, 0, 1) < 0)
        return -1;
    if (queue_cmd(body, message_body_delay_ms, GSM_CMD_SETUP, 0) == 0)
        return 0;
    // A command without its text would take whatever comes next for the text.
    datalist_node *last = nullptr;
    // Nothing else was queued since the command above, so it is the last one in the list.
    for (datalist_node *n = datalist_first(gsm->cmd_list); n; n = datalist_next(n))
        last = n;
    if (last) {
        gsm_cmd *cmd = cmd_at(last);
        datalist_remove_data(gsm->cmd_list, cmd);
        cmd_destory(cmd);
    }
    return -1;
}

int gsm_queued(const char *prefix)
{
    if (!gsm)
        return 0;
    size_t len = std::strlen(prefix);
    int n = 0;
    for (datalist_node *node = datalist_first(gsm->cmd_list); node; node = datalist_next(node))
        n += std::strncmp(static_cast<gsm_cmd *>(datalist_itdata(node))->text, prefix, len) == 0;
    return n;
}

// Returns a command that the caller owns, with its own copy of text and its other fields zero. A
// delay of 0 is kept; a negative one becomes default_delay_ms. If either allocation fails, nothing
// is left behind.
gsm_cmd *cmd_create(const char *text, int delay)
{
    gsm_cmd *cmd = static_cast<gsm_cmd *>(std::calloc(1, sizeof(gsm_cmd)));
    char *copy = cmd ? strdup(text) : nullptr;
    if (!copy) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        std::free(cmd);
        return nullptr;
    }
    cmd->text = copy;
    cmd->delay = delay < 0 ? default_delay_ms : delay;
    return cmd;
}

void cmd_destory(gsm_cmd *cmd)
{
    if (!cmd)
        return;
    std::free(cmd->text);
    std::free(cmd);
}

int gsm_dial_string_ok(const char *number)
{
    static const char allowed[] = "0123456789*#+ABCDabcd,TPWtpw!@";
    if (!number || !*number)
        return 0;
    size_t length = std::strlen(number);
    // strspn gives the length of the leading run of allowed characters, which equals the whole
    // length only if no other character occurs.
    return length <= 63 && std::strspn(number, allowed) == length;
}

// Writes at most one command per run and then plans the next look itself; without that last step
// the queue would stand still.
void gsm_send_cmd(void *context)
{
    gsm_module *module = static_cast<gsm_module *>(context);
    int64_t now = clock_now_ms();
    gsm_cmd *cmd = next_command(module, now);
    if (cmd)
        write_command(module, cmd, now);
    // As before the classes: the next look when the last command's delay is over, and once a
    // second while there is nothing to write.
    int64_t next = cmd || module->setup_due_ms > now ? module->setup_due_ms
                                                     : now + default_delay_ms;
    if (!module->bound && has_call_command(module)) {
        int64_t due = module->call_due_ms > now ? module->call_due_ms : now;
        if (due < next)
            next = due;
    }
    look_at(module, next, now);
}

// Runs on info_timer. Trying the settings at each run means they go out on the first one after the
// module has registered. The toggle starts at 0, so the first query is AT+CREG?, the next AT+CSQ,
// and so on in turn.
void get_gsm_info(void *context)
{
    gsm_module *module = static_cast<gsm_module *>(context);
    gsm->info_toggle = (gsm->info_toggle + 1) % 2;
    gsm_set_sms_mode(module);
    queue_cmd(gsm->info_toggle == 1 ? "AT+CREG?" : "AT+CSQ", -1, GSM_CMD_POLL, 0);
    start_timer(module->info_timer, 1);
}

// Does its work once per power-up: the flag is set here and cleared by gsm_power_h and
// gsm_module_disconnect. The fact queries come after the settings in the queue. The diversion
// marks are reset because the sequence contains AT+CCFC=0,4, which erases the diversion.
void gsm_set_sms_mode(gsm_module *)
{
    if (gsm->sms_mode_set != 0 || console.gsm_login != 1)
        return;
    gsm->sms_mode_set = 1;
    const char *pdu = getsyscfg("SMS_PDU");
    gsm->sms_pdu = pdu && std::strcmp(pdu, "1") == 0;
    for (const auto &cmd : settings_sequence)
        gsm_push_cmd(cmd.pdu_text && gsm->sms_pdu ? cmd.pdu_text : cmd.text, cmd.delay);
    gsm_query_facts();
    gsm_diversions_reset();
}

void heart_beating(void *module)
{
    ata_emit_event(module, "GSMHeartBeat", nullptr);
    start_timer(gsm->heart_b_timer, 1);
}

// The poll carries the call's number, so one that still waits is dropped with the call. As a call
// command it is not held up by settling times of set-up commands.
void gsm_state_checking(void *)
{
    stop_timer(gsm->gsm_state_timer);
    queue_cmd("AT+CPAS", -1, GSM_CMD_CALL, gsm ? gsm->call : 0);
    start_timer(gsm->gsm_state_timer, -1);
}

// What the notice contains does not matter; that some bytes came is the heartbeat.
void gpio_callback(void *module, int events, int fd)
{
    unsigned char notice[4];
    ssize_t n = dev_read(fd, notice, sizeof notice);
    if (n < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return;
    }
    // A device that went away reads as end of file: that is no sign of life.
    if (n > 0 && (events & LOOP_READABLE))
        ata_emit_event(module, "GSMHeartBeat", nullptr);
}

int gsm_get_model(void *module, const char *, void *arg)
{
    const char *line = static_cast<const char *>(arg);
    if (!line)
        return -1;
    // The store keeps no control bytes, so the report is kept up to its line end.
    char model[256];
    std::snprintf(model, sizeof model, "%s", line);
    for (char *p = model; *p; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) {
            *p = '\0';
            break;
        }
    setsyscfg("GSM_MODEL", model);
    // A report with another beginning is stored but causes no change of state, so during start-up
    // the power-key steps run on.
    if (std::strncmp(line, "GTM900", 6) == 0)
        enter_idle(static_cast<gsm_module *>(module));
    return 0;
}

// Pressing the key starts the module anew, so its settings and its registration count as lost. The
// state entered here waits 2 s and then emits GSMPWL, which releases the key.
int gsm_power_h(void *module, const char *, void *)
{
    int line = power_key_line();
    DEBUG_LOG(DL_INFO, "power h");
    DEBUG_LOG(DL_INFO, "GSM_PW=%d", line);
    write_gpio(line, 1);
    gsm->sms_mode_set = 0;
    console.gsm_login = 0;
    ata_enter_state(module, INIT_POWER_KEY_HELD, ATA_CLEAR_DIGITS);
    return 0;
}

// Idle gives the module 20 s to show a sign of life. If none comes, gsm_module_disconnect waits 1
// s and the key is pressed for 2 s again, a round of about 23 s.
int gsm_power_l(void *module, const char *, void *)
{
    write_gpio(power_key_line(), 0);
    enter_idle(static_cast<gsm_module *>(module));
    return 0;
}

int gsm_module_disconnect(void *module, const char *, void *)
{
    DEBUG_LOG(DL_INFO, "module: no sign of life for %d s, power-cycled", idle_timeout_s);
    setsyscfg("GSM_STATUS", "LOGOUT");
    console.gsm_login = 0;
    gsm->sms_mode_set = 0;
    ata_enter_state(module, INIT_AFTER_SILENCE, ATA_CLEAR_DIGITS);
    return 0;
}

// Asks for the model until one is stored. Heartbeats may come faster than the query goes out, but
// queue_cmd keeps a single copy waiting.
int gsm_heart_beat(void *module, const char *, void *)
{
    const char *model = getsyscfg("GSM_MODEL");
    if (!model || !*model)
        queue_cmd("AT+CGMM", -1, GSM_CMD_POLL, 0);
    enter_idle(static_cast<gsm_module *>(module));
    return 0;
}

// Writes nothing to the module; taking a new call number here means that the later ATA is tagged
// with this call and leftovers of the last one are gone.
int gsm_in_call(void *module, const char *, void *)
{
    begin_call(static_cast<gsm_module *>(module));
    ata_enter_state(module, PRE_IN_CALL, ATA_CLEAR_DIGITS);
    return 0;
}

// The number is checked before begin_call, so a bad one leaves the idle state and the queue
// untouched. begin_call then has to come before the ATD is queued, or the command would carry the
// old number and be dropped.
int gsm_dial_out(void *module, const char *, void *arg)
{
    const char *number = static_cast<const char *>(arg);
    if (!gsm_dial_string_ok(number)) {
        DEBUG_LOG(DL_FAIL, "not dialled: the number holds more than dial-string characters");
        return -1;
    }
    gsm_module *m = static_cast<gsm_module *>(module);
    begin_call(m);
    start_timer(gsm->gsm_state_timer, -1);
    char cmd[128];
    // The longest number has 63 characters, which makes a command of 67 and fits. The semicolon
    // asks for a voice call.
    std::snprintf(cmd, sizeof cmd, "ATD%s;", number);
    queue_cmd(cmd, -1, GSM_CMD_CALL, m->call);
    enter_incall(m);
    return 0;
}

// For a call that rang but was not answered: its waiting commands go, and no ATH is sent.
int gsm_out_call(void *module, const char *, void *)
{
    end_call(static_cast<gsm_module *>(module));
    stop_timer(gsm->gsm_state_timer);
    enter_idle(static_cast<gsm_module *>(module));
    return 0;
}

// The call number was set when the call began to ring, so an ATA that still waits when the call
// ends is dropped and written is not called.
int gsm_answer(void *module, const char *, void *arg)
{
    gsm_module *m = static_cast<gsm_module *>(module);
    const answer_request *request = static_cast<const answer_request *>(arg);
    start_timer(gsm->gsm_state_timer, -1);
    queue_cmd("ATA", -1, GSM_CMD_CALL, m->call, 0, request ? request->written : nullptr,
              request ? request->context : nullptr);
    enter_incall(m);
    return 0;
}

// end_call comes first, so an ATD or ATA that has not gone out is taken back; ATH is queued in
// either case.
int gsm_drop_call(void *module, const char *, void *)
{
    gsm_module *m = static_cast<gsm_module *>(module);
    end_call(m);
    stop_timer(gsm->gsm_state_timer);
    queue_cmd("ATH", -1, GSM_CMD_CALL, m->call);
    enter_idle(m);
    return 0;
}

int gsm_in_calling(void *module, const char *, void *)
{
    enter_incall(static_cast<gsm_module *>(module));
    return 0;
}
