// The GSM radio module as the daemon meets it on its serial port: a pseudo-terminal whose
// slave stands at ROOT/dev/ttyS0, with a module behind it that echoes, answers AT commands in
// "\r\n" frames at the pace of a 9600-baud line, powers up and down with the GPIO power key,
// registers on a pretend network, places and takes calls, delivers and sends SMS, keeps the
// network's call diversions, and breaks in the ways real modules break when asked to.
#include "gsm_pdu.h"
#include "sim.h"
#include "sim_text.h"

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/paths.h"
#include "platform/store.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// 8N1 is ten bits a byte: 960 bytes a second.
constexpr int64_t byte_us = 1042;
// Bytes leave in the small groups a UART FIFO would hand over, one group per step; a step
// that comes late does not let a bigger burst through.
constexpr int drain_step_ms = 10;
// Sixteen bytes take about 16.7 ms on the line, more than one drain step, so a punctual step stays
// below this limit.
constexpr int burst_max = 16;
constexpr int ring_period_ms = 3000;
// The power key must be held this long before the module switches on or off.
constexpr int key_hold_ms = 1000;
// From power-on until the module listens to its port.
constexpr int boot_ms = 500;
// What the network takes for a message or a supplementary service request.
constexpr int sms_send_ms = 1500;
// Added to the due time of the answers to +CCFC once its arguments are accepted.
constexpr int service_ms = 1000;
constexpr int sms_text_max = 160;
// A message in PDU mode may take several PDUs: its text as the command gives it, in UTF-8.
constexpr int pdu_text_max = 1200;
// Includes the terminating zero: numbers have at most 47 characters.
constexpr int number_max = 48;
// Holds the text together with its "\r\n" frame and a terminating zero; what does not fit is cut.
constexpr int segment_max = 600;
// Counted in pieces, not bytes. A piece that finds the queue full is dropped and reported once.
constexpr int queue_max = 64;

// The values index call_names and the two pas tables that turn a state into a +CPAS number, so a
// new state needs an entry in each. CALL_IDLE has to stay 0, as cmd_module tests the state as a
// truth value.
enum call_state { CALL_IDLE, CALL_INCOMING, CALL_DIALLING, CALL_ACTIVE };
const char *const call_names[] = {"idle", "ringing (incoming)", "dialling", "active"};

// Indexes farend_names, and cmd_farend turns the word into a mode by its position there.
// FAREND_WAIT starts no timer: the call stays dialling until a command or the daemon ends the
// wait.
enum farend_mode { FAREND_ANSWER, FAREND_BUSY, FAREND_NOANSWER, FAREND_WAIT };
const char *const farend_names[] = {"answer", "busy", "noanswer", "wait"};

// Call forwarding reasons of +CCFC 0 to 3; 4 (all) and 5 (all conditional) address groups.
const char *const divert_names[] = {"unconditional", "busy", "no reply", "not reachable"};

// One piece of output: a framed response line, an echo, a prompt or noise. A split piece is
// written up to split_at, then the line goes quiet for split_ms.
struct segment {
    // Not necessarily terminated: len rules, and noise may hold zero bytes.
    char data[segment_max];
    int len;
    int sent;
    int show_from;  // the part that the timeline shows as "tx"; show_len < 0: not shown
    int show_len;
    // 0 when the piece goes out whole, and reset to 0 once the cut has been made.
    int split_at;
    int split_ms;
    // Earliest start of the piece; from the first byte written on, resume_ms counts instead.
    int64_t not_before_ms;
    int64_t resume_ms;
};

// The number outlives switching off (+CCFC mode 0), so mode 1 can switch the divert on again
// without naming it; mode 4 erases it.
struct divert {
    int active;
    char number[number_max];
};

// The whole state of the one simulated module. Three flags decide what it does: powered, ready
// (booted) and silent (hung); talking() combines them with an open port. Fields without an
// initialiser start at zero.
struct gsm_model {
    int master = -1;
    int slave = -1;  // held open so that the master never sees a hang-up between daemon runs
    char link[512];
    char pts[128];  // where the link points

    // A ring of count pieces from head on. The piece at head may be partly written, so nothing may
    // be put before it.
    segment queue[queue_max];
    int head;
    int count;
    // In microseconds of the same clock as clock_now_ms. It runs ahead of now while bytes are
    // still "on the wire".
    int64_t line_next_us;  // when the line can take its next byte
    ata_timer *drain_timer;
    // Collects the echo of one read, so that it becomes a single piece of output instead of one
    // for each character.
    char echo[1024];
    int echo_len;
    // Keeps an overflow to one timeline entry; the next piece that fits clears it.
    int queue_warned;

    char line[600];  // command line being received
    int line_len;
    // Set when the line outgrew the buffer: it is then answered with ERROR as a whole rather than
    // run cut short.
    int line_over;
    // Message text only: the last byte was a CR, so an LF right behind it is part of the same line
    // end.
    int after_cr;
    int text_mode;                    // between the "> " prompt and 0x1A or 0x1B
    char text[SMS_PDU_HEX_MAX + 64];  // a message text, or a PDU in hexadecimal
    int text_len;
    char sms_to[number_max];
    int pdu_length;  // PDU mode: the octets that AT+CMGS announced
    unsigned deliver_ref;
    int line_bad;  // the daemon's port settings do not match the module's 9600 8N1

    int powered;
    // Set when the boot timer ends and cleared by each change of power.
    int ready;
    // Last level seen on the power key line, to tell a new press from a repeated high level.
    int key_level;
    // Starts at 0, which counts as held low: the power key does nothing until the reset line has
    // been driven high.
    int reset_level;
    ata_timer *key_timer;
    ata_timer *boot_timer;

    int network;   // coverage the module can register on: 0 none, 1 home, 5 roaming
    // 0 while off, 2 while searching, 1 or 5 when registered at home or roaming.
    int reg_stat;  // +CREG <stat>
    int reg_delay_ms;
    ata_timer *reg_timer;
    int rssi;
    char model[64];

    int echo_on;
    // 0 for messages as PDUs, 1 for text. It decides both what AT+CMGS takes and how a delivered
    // message looks.
    int cmgf;
    int cnmi[5];
    int clip;
    // From 1 on, changes of reg_stat are reported unasked; 2 also adds the cell's two codes to the
    // answer of AT+CREG?.
    int creg_n;
    char nfi[64];

    int call;
    int call_incoming;
    char call_number[number_max];
    ata_timer *ring_timer;
    ata_timer *farend_timer;
    // What the next dialled call will meet. It stays in force for later calls until "farend"
    // changes it.
    int farend;
    int farend_ms;
    int sms_ref;
    int sms_sent;
    int sms_delivered;
    // Indexed by the +CCFC reason, like divert_names. Kept over power cycles, since diverts live
    // in the network.
    divert cf[4];

    int silent;
    int split_ms;  // 0: lines go out whole
    int late_ms;
    // Set only when the port was closed on purpose; "fault none" looks at it to decide whether to
    // open a new one.
    int closed;

    int64_t due_ms;  // when the answers of the command line being handled may go out

    // What the module tells of itself and its SIM (AT+CGSN, AT+CIMI, AT+CCID, AT+COPS?): a
    // value, or "error" / "empty" (OK without a value).
    char facts[4][64];
    // The network's answer to a USSD query, 1500 ms after it: text, or silent.
    char ussd_text[200];
    int ussd_silent;
    int ussd_ucs2;
    ata_timer *ussd_timer;
};

gsm_model M;

void say(sim_reply *reply, const char *format, ...) __attribute__((format(printf, 2, 3)));
void say(sim_reply *reply, const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    sim_reply_printf(reply, "%s\n", text);
}

// Asks for the setting at each call, so the line ids are not remembered here. An unset or empty
// value gives the fallback; text that is not a number gives 0.
int setting_line(const char *key, int fallback)
{
    const char *value = getsyscfg(key);
    if (!value || !*value)
        return fallback;
    return static_cast<int>(std::strtol(value, nullptr, 10));
}

// Delays below 1 ms are raised to 1, so a time that has already passed still goes through the
// timer. A callback that wants to repeat, such as ring_once, starts its timer again itself.
void start_once(ata_timer *timer, int ms)
{
    set_timer_interval(timer, ms < 1 ? 1 : ms);
    start_timer(timer, 1);
}

void show(const char *what, const char *data, size_t length)
{
    char shown[2048];
    sim_text_escape(data, length, shown, sizeof shown);
    sim_event("module", "%s %s", what, shown);
}

// Gate for all output: out_bytes and out_framed drop what comes while this is false, so most
// callers need no check of their own. Use registered() for what the network sees.
int talking()
{
    return M.powered && M.ready && !M.silent && M.master >= 0;
}

void drain(void *);

// Output leaves from the timer and not from inside the caller, so everything one command queues is
// in place before the first byte goes.
void line_kick()
{
    if (!timer_is_armed(M.drain_timer))
        start_once(M.drain_timer, 0);
}

// A new piece goes last, or, with ahead set (echo), before the answers that wait for their
// time: the module echoes as characters arrive, however late it answers.
segment *queue_add(int64_t not_before_ms, int ahead)
{
    // Dropping the newest piece keeps the order of those already waiting. Callers get null and
    // must not touch the queue then.
    if (M.count == queue_max) {
        if (!M.queue_warned)
            sim_event("module", "output queue full: output dropped");
        M.queue_warned = 1;
        return nullptr;
    }
    M.queue_warned = 0;
    int pos = M.count;
    int64_t now = clock_now_ms();
    // Finds the first piece that has neither started nor come due. With one answer due now and a
    // second due in 500 ms, an echo goes between them; if nothing waits for its time it goes last.
    for (int i = 0; ahead && i < M.count && pos == M.count; i++) {
        const segment *w = &M.queue[(M.head + i) % queue_max];
        if (w->sent == 0 && w->not_before_ms > now)
            pos = i;
    }
    // Shifts from the back towards pos, so that no piece is overwritten before it was moved. For a
    // piece added last the loop does not run.
    for (int i = M.count; i > pos; i--)
        M.queue[(M.head + i) % queue_max] = M.queue[(M.head + i - 1) % queue_max];
    segment *s = &M.queue[(M.head + pos) % queue_max];
    M.count++;
    // The slot may hold an earlier piece; clearing it also resets sent, split_at and resume_ms,
    // which drain relies on.
    std::memset(s, 0, sizeof *s);
    s->show_len = -1;
    s->not_before_ms = not_before_ms;
    return s;
}

// Bytes that go out as they are; the timeline shows data[show_from..] when show_from >= 0.
void out_bytes(const char *data, int length, int show_from, int64_t not_before_ms, int ahead)
{
    if (!talking() || length <= 0)
        return;
    if (length > segment_max)
        length = segment_max;
    segment *s = queue_add(not_before_ms, ahead);
    if (!s)
        return;
    std::memcpy(s->data, data, static_cast<size_t>(length));
    s->len = length;
    // With show_from -1, as for echo, show_len keeps its -1 and the piece leaves no trace in the
    // timeline.
    if (show_from >= 0 && show_from < length) {
        s->show_from = show_from;
        s->show_len = length - show_from;
    }
    line_kick();
}

// Four bytes, of which the timeline shows the last two, "> ". Unlike a framed line it has no line
// end behind it.
void out_prompt(int64_t not_before_ms)
{
    out_bytes("\r\n> ", 4, 2, not_before_ms, 0);
}

// A response line or unsolicited report: "\r\n" text "\r\n" (lead 1), or text "\r\n" for the
// text line that follows a +CMT header (lead 0).
void out_framed(const char *text, int lead, int64_t not_before_ms)
{
    if (!talking())
        return;
    segment *s = queue_add(not_before_ms, 0);
    if (!s)
        return;
    int n = std::snprintf(s->data, sizeof s->data, "%s%s\r\n", lead ? "\r\n" : "", text);
    if (n >= static_cast<int>(sizeof s->data))
        n = sizeof s->data - 1;
    s->len = n;
    s->show_from = lead ? 2 : 0;
    s->show_len = static_cast<int>(std::strlen(text));
    // The cut falls in the middle of the visible text: "OK" has show_from 2 and length 2, so
    // "\r\nO" goes out, the line pauses, and "K\r\n" follows. Texts of one character are not cut.
    // The setting is read here, so pieces queued before it changed keep theirs.
    if (M.split_ms > 0 && s->show_len > 1) {
        s->split_at = s->show_from + s->show_len / 2;
        s->split_ms = M.split_ms;
    }
    line_kick();
}

// For replies to a command. M.due_ms must have been set for the command being handled, which
// command_line and sms_send do; handlers add the network's time to it before they answer.
void answer(const char *text)
{
    out_framed(text, 1, M.due_ms);
}

// The text is cut at 591 characters, which leaves room for the four bytes of the frame and the
// terminator that out_framed adds.
void answerf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void answerf(const char *format, ...)
{
    char text[segment_max - 8];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    answer(text);
}

// For what the module says unasked: due now, whatever delay "fault late" puts on answers. The
// queue is still first in, first out, so it does not overtake an answer that is already waiting.
void report(const char *text)
{
    out_framed(text, 1, clock_now_ms());
}

// Must run before the answer to a line is queued. Otherwise an answer that is due at once would
// stand before the echo of its own command.
void echo_flush()
{
    if (M.echo_len > 0)
        out_bytes(M.echo, M.echo_len, -1, clock_now_ms(), 1);
    M.echo_len = 0;
}

// Only collects; the bytes go out at the next echo_flush, which port_read calls at the end of each
// read at the latest.
void echo_byte(char c)
{
    if (!talking() || !M.echo_on)
        return;
    if (M.echo_len == static_cast<int>(sizeof M.echo))
        echo_flush();
    M.echo[M.echo_len++] = c;
}

// The timeline gets a piece when its last byte is written, not when it is queued, so "tx" entries
// carry the time at which the daemon could have the whole line.
void segment_done(segment *s)
{
    if (s->show_len >= 0)
        show("tx", s->data + s->show_from, static_cast<size_t>(s->show_len));
    M.head = (M.head + 1) % queue_max;
    M.count--;
}

// Timer callback that writes as much of the queue as a 9600-baud line would have carried by now,
// then starts its timer for the next step. It ends without a timer when the queue is empty;
// line_kick starts it again.
void drain(void *)
{
    int64_t now = clock_now_ms();
    int64_t now_us = now * 1000;
    while (M.count > 0) {
        segment *s = &M.queue[M.head];
        int64_t start = s->sent == 0 ? s->not_before_ms : s->resume_ms;
        // Pieces behind a waiting one wait with it, even if they are due earlier: answers keep
        // their order.
        if (now < start) {
            start_once(M.drain_timer, static_cast<int>(start - now));
            return;
        }
        // Time during which the line had nothing to send earns no credit: without this, a line
        // idle for a second would owe some 960 bytes and pour them out at once.
        if (M.line_next_us < start * 1000)
            M.line_next_us = start * 1000;
        if (M.line_next_us > now_us) {
            start_once(M.drain_timer, drain_step_ms);
            return;
        }
        // The +1 is the byte whose time has just come. If the line could take a byte 5000 us ago,
        // 5000 / 1042 + 1 gives 5 bytes.
        int64_t budget = (now_us - M.line_next_us) / byte_us + 1;
        // After a late step, the lost time is written off: line_next_us moves to 15 byte times
        // ago, so the 16 bytes sent now leave the line busy until one byte time from now.
        if (budget > burst_max) {
            budget = burst_max;
            M.line_next_us = now_us - (burst_max - 1) * byte_us;
        }
        // A piece still to be cut is written up to the cut first, otherwise to its end.
        int stop = s->split_at > s->sent ? s->split_at : s->len;
        int n = stop - s->sent;
        if (n > budget)
            n = budget;
        // Nobody reading the port loses what the module sends, as on a UART.
        if (M.master >= 0 && write(M.master, s->data + s->sent, static_cast<size_t>(n)) < 0 &&
            errno != EAGAIN && errno != EIO)
            DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        // The bytes count as sent whatever became of the write; nothing is repeated.
        s->sent += n;
        M.line_next_us += n * byte_us;
        // The pause starts when the last byte before the cut has left the line, rounded up to a
        // full millisecond. Clearing split_at lets the rest go in one piece, and the next pass
        // finds resume_ms and starts the timer for it.
        if (s->sent == s->split_at && s->sent < s->len) {
            s->resume_ms = (M.line_next_us + 999) / 1000 + s->split_ms;
            s->split_at = 0;
            continue;
        }
        if (s->sent == s->len)
            segment_done(s);
    }
}

// Also forgets a piece that is half written, so the daemon may be left with the start of a line,
// as when a module dies in the middle of one.
void queue_clear()
{
    M.head = 0;
    M.count = 0;
    M.echo_len = 0;
    stop_timer(M.drain_timer);
}

void port_read(void *, int events, int fd);

// Makes a new pseudo-terminal and points the link at it; used at start and by "fault none" after a
// closed port. M is changed only at the end, once everything has worked, so a failure leaves
// master at -1.
int port_open()
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return -1;
    }
    // Filled inside the condition below: ptsname may be asked only after grantpt and unlockpt have
    // succeeded.
    const char *name = nullptr;
    int slave = -1;
    if (grantpt(master) < 0 || unlockpt(master) < 0 || !(name = ptsname(master)) ||
        (slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        close(master);
        return -1;
    }
    // A UART comes up at 9600 baud 8N1 with the kernel's cooked defaults; the daemon's set-up
    // has to make it raw, as on the board.
    struct termios tio;
    // Only speed and character format are set; input, output and local modes keep the kernel's
    // defaults.
    if (tcgetattr(slave, &tio) == 0) {
        cfsetispeed(&tio, B9600);
        cfsetospeed(&tio, B9600);
        tio.c_cflag = (tio.c_cflag & ~(CSIZE | PARENB | CSTOPB)) | CS8 | CREAD;
        tcsetattr(slave, TCSANOW, &tio);
    }
    // The link is replaced in one step, so the daemon never finds it missing.
    char temp[sizeof M.link + 8];
    std::snprintf(temp, sizeof temp, "%s.new", M.link);
    // Removes what an interrupted run may have left, as symlink fails on a name that exists.
    unlink(temp);
    if (symlink(name, temp) < 0 || rename(temp, M.link) < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        unlink(temp);
        close(slave);
        close(master);
        return -1;
    }
    if (register_sock(master, LOOP_READABLE, nullptr, port_read) < 0) {
        close(slave);
        close(master);
        return -1;
    }
    std::snprintf(M.pts, sizeof M.pts, "%s", name);
    M.master = master;
    M.slave = slave;
    M.closed = 0;
    M.line_bad = 0;
    return 0;
}

// The simulator removes the link it saw made at start; one remade after a closed port is
// removed here, if it is still ours.
void link_remove()
{
    // Run at exit. The link is compared with the terminal's name kept in M.pts, so a link that
    // something else has put there meanwhile stays. A target of another length is simply a
    // different name.
    char target[sizeof M.pts];
    ssize_t n = readlink(M.link, target, sizeof target - 1);
    if (n <= 0)
        return;
    target[n] = '\0';
    if (!std::strcmp(target, M.pts))
        unlink(M.link);
}

// Does nothing when the port is closed already. The link stays and keeps naming the old terminal
// until port_open replaces it. The master is taken off the event loop before it is closed, so that
// no event comes for a descriptor that is gone.
void port_close()
{
    if (M.master < 0)
        return;
    unregister_sock(M.master);
    close(M.master);
    close(M.slave);
    M.master = M.slave = -1;
    M.closed = 1;
    queue_clear();
}

// A real module at 9600 8N1 hears only noise from a port set to anything else.
int port_settings_ok()
{
    // The settings belong to the terminal, not to a descriptor, so what the daemon set can be read
    // through the slave held open here. If they cannot be read, the bytes are accepted.
    struct termios tio;
    if (tcgetattr(M.slave, &tio) < 0)
        return 1;
    speed_t in = cfgetispeed(&tio);
    // An input speed of B0 means "the same as output", so it is as good as B9600.
    int ok = cfgetospeed(&tio) == B9600 && (in == B9600 || in == B0) &&
             (tio.c_cflag & (CSIZE | PARENB | CSTOPB)) == CS8;
    // line_bad remembers the last verdict, so the fault is logged once when it begins and not with
    // each read.
    if (!ok && !M.line_bad)
        sim_event("module", "fault line: the port is not set to 9600 baud 8N1, bytes lost");
    M.line_bad = !ok;
    return ok;
}

void call_end(const char *why, const char *result);

// The state after power-on, ATZ and AT&F. Only command settings are touched: calls, diverts,
// registration and the %NFI text stay.
void settings_reset()
{
    M.echo_on = 1;
    M.cmgf = 0;
    std::memset(M.cnmi, 0, sizeof M.cnmi);
    M.clip = 0;
    M.creg_n = 0;
}

// The one place that announces a change of registration, to the timeline and, if AT+CREG asked for
// it, to the daemon. A stat that is already set does nothing.
void reg_set(int stat)
{
    if (stat == M.reg_stat)
        return;
    M.reg_stat = stat;
    if (stat == 1 || stat == 5)
        sim_event("module", "registered (%s)", stat == 1 ? "home" : "roaming");
    else
        sim_event("module", "not registered (+CREG stat %d)", stat);
    if (M.creg_n >= 1) {
        char text[64];
        std::snprintf(text, sizeof text, "+CREG: %d", stat);
        report(text);
    }
}

// The network's view of the module. It leaves silent out, so a hung module can still be called.
int registered()
{
    return M.powered && M.ready && (M.reg_stat == 1 || M.reg_stat == 5);
}

void reg_search()
{
    // An earlier search must not finish after coverage or power has changed; a new one starts with
    // the full delay.
    stop_timer(M.reg_timer);
    if (!M.powered || !M.ready)
        return;
    if (!M.network) {
        reg_set(2);
        return;
    }
    // A registered module does not search again. The change between home and roaming is therefore
    // made in cmd_register.
    if (registered())
        return;
    reg_set(2);
    start_once(M.reg_timer, M.reg_delay_ms);
}

// Takes the coverage as it is when the delay ends, which may differ from what it was when the
// search began.
void reg_done(void *)
{
    if (M.powered && M.ready && M.network)
        reg_set(M.network);
}

// The status line follows the power; each change is an edge the daemon may take an
// interrupt for.
void status_line(int level, int edge)
{
    // Without a GSM_ST setting there is no status line, and the power changes show only in the
    // timeline.
    int st = setting_line("GSM_ST", -1);
    if (st < 0)
        return;
    sim_gpio_set_input(st, level);
    // The level is set first: a daemon woken by the interrupt reads the line and must find the new
    // level.
    if (edge)
        sim_gpio_interrupt(st);
}

// All ways of switching come here: power key, reset line and the "power" command. Asking for the
// state the module is in does nothing, so neither settings nor a running boot are disturbed.
void power_set(int on, const char *why)
{
    if (on == M.powered)
        return;
    // Set before anything else, so that what follows counts as said by a module that is already
    // off and does not reach the port.
    M.powered = on;
    M.ready = 0;
    sim_event("module", "power %s (%s)", on ? "on" : "off", why);
    if (on) {
        settings_reset();
        // Until boot_done runs the module hears its commands without echo or answer; registration
        // starts only after that.
        start_once(M.boot_timer, boot_ms);
    } else {
        if (M.call != CALL_IDLE)
            call_end("power off", nullptr);
        stop_timer(M.boot_timer);
        stop_timer(M.reg_timer);
        queue_clear();
        // Set directly and not through reg_set: a module losing power does not report that it left
        // the network.
        M.reg_stat = 0;
        // A message half typed and a command half received are lost with the power; the next byte
        // starts a new line.
        M.text_mode = 0;
        M.line_len = 0;
        // A hung module comes back with a power cycle.
        if (M.silent)
            sim_event("module", "fault silence ends with the power cycle");
        M.silent = 0;
    }
    status_line(on, 1);
}

void boot_done(void *)
{
    M.ready = 1;
    sim_event("module", "ready");
    reg_search();
}

// Runs when the key has been down for the whole hold time. The same key press switches on or off,
// depending on the state at this moment.
void key_held(void *)
{
    if (M.reset_level <= 0) {
        sim_event("module", "power key ignored: reset line held low");
        return;
    }
    power_set(!M.powered, "power key");
}

// Watcher of all GPIO lines. Pulling reset low cuts the power at once; the power key works by its
// length. A press of 400 ms stops the timer before it ends and has no effect; one of 1500 ms
// toggles the power once, after 1000 ms, as only a new rising edge starts the timer again.
void gpio_changed(void *, int line, int level)
{
    int on = level != 0;
    if (line == setting_line("GSM_RESET", 6)) {
        if (M.reset_level > 0 && !on)
            power_set(0, "reset line low");
        M.reset_level = on;
    }
    if (line == setting_line("GSM_PW", 5)) {
        if (on && !M.key_level)
            start_once(M.key_timer, key_hold_ms);
        if (!on)
            stop_timer(M.key_timer);
        M.key_level = on;
    }
}

// Ends a call in any state. result is what the daemon is told unasked ("NO CARRIER", "BUSY"); null
// when it learns otherwise, as with the OK to its own ATH, or cannot be told because the power is
// off.
void call_end(const char *why, const char *result)
{
    stop_timer(M.ring_timer);
    stop_timer(M.farend_timer);
    // Logged before the number is cleared below, since the entry names it.
    sim_event("module", "call %s %s ends: %s", M.call_incoming ? "from" : "to", M.call_number, why);
    M.call = CALL_IDLE;
    M.call_number[0] = '\0';
    if (result)
        report(result);
}

// First called directly by cmd_ring, then by its own timer every three seconds. Leaving the
// incoming state ends the series.
void ring_once(void *)
{
    if (M.call != CALL_INCOMING)
        return;
    report("RING");
    if (M.clip) {
        char text[96];
        // 145 is the type of an international number, written with "+"; 129 is for the others.
        std::snprintf(text, sizeof text, "+CLIP: \"%s\",%d", M.call_number,
                      M.call_number[0] == '+' ? 145 : 129);
        report(text);
    }
    start_once(M.ring_timer, ring_period_ms);
}

// An answer is not reported to the daemon, which already has the OK to its ATD; it can see the
// change in AT+CPAS, where 3 becomes 4. Busy and no answer end the call with their result. The
// timer is stopped first, as a command may act before it ends.
void farend_act(int mode)
{
    stop_timer(M.farend_timer);
    if (mode == FAREND_ANSWER) {
        M.call = CALL_ACTIVE;
        sim_event("module", "call to %s answered by the far end", M.call_number);
    } else if (mode == FAREND_BUSY) {
        call_end("the far end is busy", "BUSY");
    } else if (mode == FAREND_NOANSWER) {
        call_end("the far end does not answer", "NO ANSWER");
    }
}

void farend_due(void *)
{
    if (M.call == CALL_DIALLING)
        farend_act(M.farend);
}

// Cuts at 47 characters and terminates in each case. The target must have room for number_max
// bytes.
void copy_number(char *to, const char *from)
{
    size_t n = strnlen(from, number_max - 1);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

// One digit, "*" or "#" is the least; a "+" counts only in front and not alone. "+49*1" passes,
// "+" and "12+3" do not.
int valid_number(const char *number)
{
    const char *p = number[0] == '+' ? number + 1 : number;
    if (!*p || std::strlen(number) >= number_max)
        return 0;
    for (; *p; p++)
        if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '*' && *p != '#')
            return 0;
    return 1;
}

// What ATD takes: a number with the DTMF letters and the V.250 modifiers (pause, tone and
// pulse marks, wait, flash) that a GSM module accepts and mostly ignores.
int valid_dial_string(const char *dial)
{
    const char *p = dial[0] == '+' ? dial + 1 : dial;
    if (!*p || std::strlen(dial) >= number_max)
        return 0;
    for (; *p; p++)
        if (!std::isdigit(static_cast<unsigned char>(*p)) && !std::strchr("*#ABCD,TPW!@", *p))
            return 0;
    return 1;
}

// Where the network sends a call for this module, or null when it reaches the module.
const char *diverted_to()
{
    // Order matters: the unconditional divert wins over the others, even when the module is idle
    // and registered.
    if (M.cf[0].active)
        return M.cf[0].number;
    if (M.cf[1].active && M.call != CALL_IDLE)
        return M.cf[1].number;
    if (M.cf[3].active && !registered())
        return M.cf[3].number;
    return nullptr;
}

// What a command handler tells at_line: DONE_OK lets the line go on and ends it with "OK",
// DONE_ERROR ends it with "ERROR", and DONE_FINAL ends it without a word because the handler has
// sent its own last answer or a prompt.
enum { DONE_OK = 0, DONE_ERROR = -1, DONE_FINAL = 1 };

// Up to eight fields of at most 63 characters, without their quotes. A field left empty is an
// empty string and still counts.
struct at_args {
    char text[8][number_max + 16];
    int count;
};

// Splits "a,\"b\",,c" into its fields; -1 when there are too many or a quote is left open.
int args_split(const char *s, at_args *a)
{
    std::memset(a, 0, sizeof *a);
    if (!*s)
        return 0;
    // A non-empty text has at least one field, and each comma outside quotes opens another:
    // 1,"a,b",,7 gives the four fields 1, a,b, an empty one and 7.
    a->count = 1;
    size_t n = 0;
    int in_quote = 0;
    for (; *s; s++) {
        // The quotes themselves are not kept, so a handler that must tell "23" from 23 has to look
        // at the unsplit text.
        if (*s == '"') {
            in_quote = !in_quote;
        } else if (*s == ',' && !in_quote) {
            if (a->count == 8)
                return -1;
            a->count++;
            n = 0;
        } else if (n + 1 < sizeof a->text[0]) {
            a->text[a->count - 1][n++] = *s;
        } else {
            return -1;
        }
    }
    return in_quote ? -1 : a->count;
}

// The integer in field i; fallback when the field is absent or empty, -1 when it is not one.
int arg_int(const at_args *a, int i, int fallback)
{
    // Values outside 0 to 65535 also give -1. A caller that passes -1 as fallback treats a missing
    // field like a wrong one.
    if (i >= a->count || !a->text[i][0])
        return fallback;
    char *end = nullptr;
    long v = std::strtol(a->text[i], &end, 10);
    return *end || v < 0 || v > 65535 ? -1 : static_cast<int>(v);
}

// Takes everything behind the D, as a dial string runs to the end of the line: "0123;" dials 0123.
int at_dial(const char *rest)
{
    size_t len = std::strlen(rest);
    // Without the semicolon it would be a data call, which this module does not make.
    if (len < 2 || rest[len - 1] != ';')
        return DONE_ERROR;
    char number[number_max];
    // The semicolon is not copied, and its place in the length is what the terminating zero needs.
    if (len - 1 >= sizeof number)
        return DONE_ERROR;
    std::memcpy(number, rest, len - 1);
    number[len - 1] = '\0';
    if (!valid_dial_string(number) || M.call != CALL_IDLE)
        return DONE_ERROR;
    // The command itself is right, so the answer is the one for a failed call; the state stays
    // idle.
    if (!registered()) {
        sim_event("module", "call to %s fails: not registered", number);
        answer("NO CARRIER");
        return DONE_FINAL;
    }
    M.call = CALL_DIALLING;
    M.call_incoming = 0;
    copy_number(M.call_number, number);
    sim_event("module", "call dialling %s (far end: %s after %d ms)", number,
              farend_names[M.farend], M.farend_ms);
    if (M.farend != FAREND_WAIT)
        start_once(M.farend_timer, M.farend_ms);
    // The OK comes as soon as dialling starts, not when the far end answers; what happens to the
    // call is reported later by farend_act.
    answer("OK");
    return DONE_FINAL;
}

// Mode 0 switches off, 1 on, 2 asks, 3 registers a number and switches on, 4 erases.
int at_ccfc(const char *op, const char *args)
{
    if (!std::strcmp(op, "=?")) {
        answer("+CCFC: (0-5)");
        return DONE_OK;
    }
    at_args a;
    if (std::strcmp(op, "=") || args_split(args, &a) < 2)
        return DONE_ERROR;
    int reason = arg_int(&a, 0, -1);
    int mode = arg_int(&a, 1, -1);
    if (reason < 0 || reason > 5 || mode < 0 || mode > 4)
        return DONE_ERROR;
    const char *number = a.count > 2 ? a.text[2] : "";
    if (!registered())
        return DONE_ERROR;
    // From here on the network is asked, so its answers, also a refusal, come a second later. The
    // errors above are the module's own and come without that wait.
    M.due_ms += service_ms;
    // Turns a group into a range of single reasons: 4 gives 0 to 3, 5 gives 1 to 3, and a reason
    // such as 2 gives 2 to 2.
    int first = reason <= 3 ? reason : reason == 4 ? 0 : 1;
    int last = reason <= 3 ? reason : 3;
    // A question goes to one reason; the groups have no single answer.
    if (mode == 2) {
        if (reason > 3)
            return DONE_ERROR;
        divert *d = &M.cf[reason];
        if (d->active)
            answerf("+CCFC: 1,1,\"%s\",%d", d->number, d->number[0] == '+' ? 145 : 129);
        else
            answer("+CCFC: 0,1");
        return DONE_OK;
    }
    // Checked before the loop, so a bad number leaves all diverts of a group as they were.
    if (mode == 3 && !valid_number(number))
        return DONE_ERROR;
    for (int r = first; r <= last; r++) {
        divert *d = &M.cf[r];
        switch (mode) {
        case 0:
            d->active = 0;
            break;
        case 1:
            // Switching on without a number uses the one kept from before, and fails if there is
            // none.
            if (*number)
                copy_number(d->number, number);
            if (!d->number[0])
                return DONE_ERROR;
            d->active = 1;
            break;
        case 3:
            copy_number(d->number, number);
            d->active = 1;
            break;
        case 4:
            d->active = 0;
            d->number[0] = '\0';
            break;
        }
        if (d->active)
            sim_event("module", "divert %s to %s", divert_names[r], d->number);
        else
            sim_event("module", "divert %s off", divert_names[r]);
    }
    return DONE_OK;
}

// Opens the input of a message. It ends with the prompt instead of OK; the final answer comes from
// sms_send after the text was closed with 0x1A or 0x1B.
int at_cmgs(const char *op, const char *args)
{
    if (!std::strcmp(op, "=?"))
        return DONE_OK;
    at_args a;
    if (std::strcmp(op, "=") || args_split(args, &a) < 1)
        return DONE_ERROR;
    if (M.cmgf == 0) {
        // PDU mode: the octets of the PDU after its service centre address.
        // A quoted number is text mode's: a module in PDU mode refuses it.
        int length = arg_int(&a, 0, -1);
        // The unsplit text is tested for digits because args_split has removed the quotes, and
        // "23" in quotes would pass for the length 23.
        if (a.count != 1 || std::strspn(args, "0123456789") != std::strlen(args) || length < 7 ||
            length > 164)
            return DONE_ERROR;
        M.pdu_length = length;
        // In PDU mode the recipient is inside the PDU and becomes known only when that is decoded.
        M.sms_to[0] = '\0';
    } else if (!valid_number(a.text[0])) {
        return DONE_ERROR;
    } else {
        copy_number(M.sms_to, a.text[0]);
    }
    // From the next byte on, port_read hands the input to rx_text_byte, even if that byte came in
    // the same read as the command.
    M.text_mode = 1;
    M.text_len = 0;
    out_prompt(M.due_ms);
    return DONE_FINAL;
}

void ussd_due(void *)
{
    // The module may have been switched off or gone silent in the 1500 ms since the query; then
    // the answer is lost.
    if (!talking())
        return;
    char text[sizeof M.ussd_text * 4 + 32];
    if (M.ussd_ucs2) {
        // UTF-8 to the hex of its UTF-16 code units, as a module shows coding 72.
        char hex[sizeof M.ussd_text * 4 + 1];
        size_t at = 0;
        const unsigned char *p = reinterpret_cast<const unsigned char *>(M.ussd_text);
        // One character takes at most eight hex digits, so nine places must be free for it and the
        // terminator; a text that does not fit ends at a whole character.
        while (*p && at + 9 < sizeof hex) {
            unsigned long cp = *p++;
            // The first byte tells how many continuation bytes follow, and its remaining bits
            // begin the code point: E2 82 AC has two, starts with 2 and becomes 0x20AC, written
            // "20AC".
            int more = cp >= 0xF0 ? 3 : cp >= 0xE0 ? 2 : cp >= 0xC0 ? 1 : 0;
            cp &= more == 3 ? 0x07 : more == 2 ? 0x0F : more == 1 ? 0x1F : 0x7F;
            for (; more > 0 && (*p & 0xC0) == 0x80; more--)
                cp = (cp << 6) | (*p++ & 0x3F);
            // Beyond 16 bits a character becomes two surrogates of ten bits each: 0x1F600 less
            // 0x10000 is 0xF600, which gives D83D and DE00.
            if (cp >= 0x10000) {
                cp -= 0x10000;
                at += static_cast<size_t>(std::snprintf(hex + at, sizeof hex - at, "%04lX%04lX",
                                                        0xD800 + (cp >> 10),
                                                        0xDC00 + (cp & 0x3FF)));
            } else {
                at += static_cast<size_t>(std::snprintf(hex + at, sizeof hex - at, "%04lX", cp));
            }
        }
        hex[at] = '\0';
        std::snprintf(text, sizeof text, "+CUSD: 0,\"%s\",72", hex);
    } else {
        std::snprintf(text, sizeof text, "+CUSD: 0,\"%s\",15", M.ussd_text);
    }
    sim_event("module", "ussd answer");
    report(text);
}

// AT+CUSD=1,"CODE",15: the network answers a while later with +CUSD, unless it is silent.
int at_cusd(const char *op, const char *args)
{
    if (!std::strcmp(op, "=?")) {
        answer("+CUSD: (0,1,2)");
        return DONE_OK;
    }
    at_args a;
    if (std::strcmp(op, "=") || args_split(args, &a) < 2 || arg_int(&a, 0, -1) != 1)
        return DONE_ERROR;
    if (M.network == 0 || !(M.reg_stat == 1 || M.reg_stat == 5))
        return DONE_ERROR;
    sim_event("module", "ussd %s", a.text[1]);
    // The query is accepted with OK either way; a silent network shows only in the +CUSD that does
    // not come.
    if (!M.ussd_silent)
        start_timer(M.ussd_timer, 1);
    return DONE_OK;
}

// Tones need an answered call. Quotes and commas are skipped, so "1","2" is the tones 12. One
// wrong character refuses the whole command before anything is logged; beyond 63 tones the rest is
// left out of the entry.
int at_vts(const char *op, const char *args)
{
    if (!std::strcmp(op, "=?")) {
        answer("+VTS: (0-9,*,#,A,B,C,D)");
        return DONE_OK;
    }
    if (std::strcmp(op, "=") || M.call != CALL_ACTIVE)
        return DONE_ERROR;
    char tones[64];
    size_t n = 0;
    for (const char *p = args; *p; p++) {
        char c = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
        if (c == '"' || c == ',')
            continue;
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '*' && c != '#' &&
            (c < 'A' || c > 'D'))
            return DONE_ERROR;
        if (n + 1 < sizeof tones)
            tones[n++] = c;
    }
    if (n == 0)
        return DONE_ERROR;
    tones[n] = '\0';
    sim_event("module", "call dtmf %s", tones);
    return DONE_OK;
}

// Settings that take one small number and read back as "+NAME: value".
struct at_flag {
    // value points into M, so one piece of code can check, set and read back all settings of this
    // kind. Settings start at 0, and max is the highest number accepted.
    const char *name;
    int *value;
    int max;
    const char *range;
};

// op is what stood behind the name: "=?" for the supported values, "?" to read, "=" to set with
// args, or empty. Handlers queue their information lines and leave the final OK or ERROR to
// at_line; an unknown name is an error.
int at_extended(const char *name, const char *op, const char *args)
{
    static const at_flag flags[] = {
        {"+CMGF", &M.cmgf, 1, "(0,1)"},
        {"+CLIP", &M.clip, 1, "(0,1)"},
        {"+CREG", &M.creg_n, 2, "(0-2)"},
    };
    for (const at_flag &f : flags) {
        if (std::strcmp(name, f.name))
            continue;
        if (!std::strcmp(op, "=?")) {
            answerf("%s: %s", f.name, f.range);
        } else if (!std::strcmp(op, "?")) {
            // Two of the settings read back in their own form: +CREG adds the registration state,
            // +CLIP whether the network offers the service. They are recognised by the field they
            // point to.
            if (f.value == &M.creg_n && M.creg_n == 2 && registered())
                answerf("+CREG: 2,%d,\"1A2B\",\"00C3\"", M.reg_stat);
            else if (f.value == &M.creg_n)
                answerf("+CREG: %d,%d", M.creg_n, M.reg_stat);
            else if (f.value == &M.clip)
                answerf("+CLIP: %d,1", M.clip);
            else
                answerf("%s: %d", f.name, *f.value);
        } else {
            at_args a;
            // Stays -1, and so refused, when the operator is not "=" or there is not exactly one
            // field.
            int v = -1;
            if (!std::strcmp(op, "=") && args_split(args, &a) == 1)
                v = arg_int(&a, 0, -1);
            if (v < 0 || v > f.max)
                return DONE_ERROR;
            *f.value = v;
        }
        return DONE_OK;
    }
    static const char *const fact_names[] = {"+CGSN", "+CIMI", "+CCID", "+COPS"};
    // The position ties this list to M.facts and to the names in cmd_fact; the three must keep the
    // same order.
    for (int i = 0; i < 4; i++) {
        if (std::strcmp(name, fact_names[i]) != 0)
            continue;
        if (!std::strcmp(op, "=?"))
            return DONE_OK;
        // The operator is asked with "?"; the rest without an operator.
        if (i == 3 ? std::strcmp(op, "?") != 0 : *op != '\0')
            return DONE_ERROR;
        if (!std::strcmp(M.facts[i], "error"))
            return DONE_ERROR;
        // A fact set to "empty" skips the information line, so the daemon gets an OK with nothing
        // before it.
        if (std::strcmp(M.facts[i], "empty") != 0) {
            if (i == 3)
                answerf("+COPS: 0,0,\"%s\"", M.facts[i]);
            else if (i == 2)
                answerf("+CCID: %s", M.facts[i]);
            else
                answer(M.facts[i]);
        }
        return DONE_OK;
    }
    if (!std::strcmp(name, "+CUSD"))
        return at_cusd(op, args);
    if (!std::strcmp(name, "+CGMM") || !std::strcmp(name, "+CGMI") || !std::strcmp(name, "+CGMR")) {
        if (!std::strcmp(op, "=?"))
            return DONE_OK;
        if (*op)
            return DONE_ERROR;
        answer(!std::strcmp(name, "+CGMM")   ? M.model
               : !std::strcmp(name, "+CGMI") ? "SIMULATED"
                                             : "SIM.1.0");
        return DONE_OK;
    }
    if (!std::strcmp(name, "+CSQ")) {
        if (!std::strcmp(op, "=?"))
            answer("+CSQ: (0-31,99),(0-7,99)");
        else if (*op)
            return DONE_ERROR;
        else
            answerf("+CSQ: %d,99", M.rssi);
        return DONE_OK;
    }
    if (!std::strcmp(name, "+CPAS")) {
        if (!std::strcmp(op, "=?")) {
            answer("+CPAS: (0,3,4)");
            return DONE_OK;
        }
        if (*op && std::strcmp(op, "?"))
            return DONE_ERROR;
        // A dialled call reads as ringing until the far end answers, as modules report it.
        static const int pas[] = {0, 3, 3, 4};
        answerf("+CPAS: %d", pas[M.call]);
        return DONE_OK;
    }
    if (!std::strcmp(name, "+CNMI")) {
        if (!std::strcmp(op, "=?")) {
            answer("+CNMI: (0-3),(0-3),(0,2),(0,1),(0,1)");
        } else if (!std::strcmp(op, "?")) {
            answerf("+CNMI: %d,%d,%d,%d,%d", M.cnmi[0], M.cnmi[1], M.cnmi[2], M.cnmi[3], M.cnmi[4]);
        } else {
            at_args a;
            static const int max[] = {3, 3, 2, 1, 1};
            int cnmi[5];
            if (std::strcmp(op, "=") || args_split(args, &a) < 1 || a.count > 5)
                return DONE_ERROR;
            // Fields left out keep their value: after 2,2,,1 the third and fifth are as before.
            // The new values are collected in a copy, so one that is out of range leaves all five
            // settings unchanged.
            for (int i = 0; i < 5; i++) {
                cnmi[i] = arg_int(&a, i, M.cnmi[i]);
                if (cnmi[i] < 0 || cnmi[i] > max[i])
                    return DONE_ERROR;
            }
            std::memcpy(M.cnmi, cnmi, sizeof cnmi);
        }
        return DONE_OK;
    }
    // Stores any text up to 63 characters without looking at it, to be read back here and in
    // "module". Other operators are accepted without effect.
    if (!std::strcmp(name, "%NFI")) {
        if (!std::strcmp(op, "="))
            std::snprintf(M.nfi, sizeof M.nfi, "%.*s", static_cast<int>(sizeof M.nfi - 1), args);
        else if (!std::strcmp(op, "?"))
            answerf("%%NFI: %s", M.nfi);
        return DONE_OK;
    }
    if (!std::strcmp(name, "+CCFC"))
        return at_ccfc(op, args);
    if (!std::strcmp(name, "+CMGS"))
        return at_cmgs(op, args);
    if (!std::strcmp(name, "+VTS"))
        return at_vts(op, args);
    return DONE_ERROR;
}

// One basic command: a letter with an optional number ("&F" comes as 'F' with amp set).
int at_basic(char c, int amp, int value)
{
    // AT&F and AT&F0 are the only forms with "&".
    if (amp)
        return c == 'F' && value == 0 ? (settings_reset(), DONE_OK) : DONE_ERROR;
    // A command without a number comes with value 0, so ATE switches the echo off and ATH hangs
    // up.
    switch (c) {
    case 'E':
        if (value > 1)
            return DONE_ERROR;
        // Takes effect with the next line: the echo of this one was queued before the command ran.
        M.echo_on = value;
        return DONE_OK;
    case 'H':
        if (value != 0)
            return DONE_ERROR;
        // Hanging up without a call is no error, so the daemon may send ATH to be sure.
        if (M.call != CALL_IDLE)
            call_end("ATH", nullptr);
        return DONE_OK;
    case 'Z':
        settings_reset();
        return DONE_OK;
    case 'I':
        answer(M.model);
        return DONE_OK;
    // V must be 1 (answers in words), and Q must not be (answers sent); ATV alone means V0 and is
    // refused.
    case 'V':
    case 'Q':
        // Numeric or quiet result codes are not modelled; the daemon needs the words.
        return (c == 'V') == (value == 1) ? DONE_OK : DONE_ERROR;
    }
    return DONE_ERROR;
}

int at_answer()
{
    if (M.call != CALL_INCOMING)
        return DONE_ERROR;
    // Stopped before the state changes, so that no RING comes in an answered call.
    stop_timer(M.ring_timer);
    M.call = CALL_ACTIVE;
    sim_event("module", "call from %s answered (ATA)", M.call_number);
    answer("OK");
    return DONE_FINAL;
}

// A command line after its "AT": basic commands and ";"-separated extended ones, as V.250
// strings them together. Spaces outside quotes do not count and case matters only inside.
void at_line(const char *body)
{
    // Works on a cleaned copy, so the handlers can compare names exactly: +cusd=1, "Ab c" becomes
    // +CUSD=1,"Ab c".
    char s[sizeof M.line];
    size_t n = 0;
    int in_quote = 0;
    for (const char *p = body; *p && n + 1 < sizeof s; p++) {
        if (*p == '"')
            in_quote = !in_quote;
        if (!in_quote && *p == ' ')
            continue;
        s[n++] = in_quote ? *p : static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    }
    s[n] = '\0';

    int rc = DONE_OK;
    const char *p = s;
    // Runs the commands from left to right until one does not return DONE_OK. Those before it keep
    // their effect, and the line as a whole gets one final answer: E0+CMGF=1;+CLIP=1 makes three
    // settings and one OK.
    while (*p && rc == DONE_OK) {
        if (*p == ';') {
            p++;
        } else if (*p == '+' || *p == '%' || *p == '^') {
            char name[32];
            // Starts behind the sign, which is part of the name but not a letter or digit.
            size_t len = 1;
            while (std::isalnum(static_cast<unsigned char>(p[len])))
                len++;
            if (len >= sizeof name)
                return answer("ERROR");
            std::memcpy(name, p, len);
            name[len] = '\0';
            p += len;
            const char *op = "";
            // "=?" has to be tested before "=", which it begins with.
            if (p[0] == '=' && p[1] == '?')
                op = "=?";
            else if (*p == '=')
                op = "=";
            else if (*p == '?')
                op = "?";
            p += std::strlen(op);
            char args[sizeof M.line];
            size_t k = 0;
            // A semicolon ends the arguments only outside quotes, as a quoted text may contain
            // one. args is as large as the line, so it cannot overflow.
            for (in_quote = 0; *p && (in_quote || *p != ';'); p++) {
                if (*p == '"')
                    in_quote = !in_quote;
                args[k++] = *p;
            }
            args[k] = '\0';
            rc = at_extended(name, op, args);
        } else if (*p == 'D') {
            // The rest of the line, semicolon included, belongs to the dial string, so nothing can
            // follow it.
            rc = at_dial(p + 1);
            break;
        } else if (*p == 'A') {
            rc = p[1] ? DONE_ERROR : at_answer();
            break;
        } else {
            int amp = *p == '&';
            if (amp)
                p++;
            // After a lone "&" at the end, p stays on the terminator and c is zero, which at_basic
            // refuses.
            char c = *p ? *p++ : '\0';
            int value = 0;
            // The bound keeps the value below 10000, however many digits come. Digits left over
            // are read as the next command and refused.
            while (std::isdigit(static_cast<unsigned char>(*p)) && value < 1000)
                value = value * 10 + (*p++ - '0');
            rc = at_basic(c, amp, value);
        }
    }
    if (rc == DONE_OK)
        answer("OK");
    else if (rc == DONE_ERROR)
        answer("ERROR");
}

// Called when a message text has been closed. Gives the final answer that AT+CMGS left open: a
// reference number and OK, or a +CMS ERROR.
void sms_send(int abort)
{
    // The time starts anew here: due_ms still dates from the AT+CMGS line, and typing the text may
    // have taken long.
    M.due_ms = clock_now_ms() + M.late_ms;
    if (abort) {
        sim_event("module", "sms to %s aborted", M.sms_to);
        answer("OK");
        return;
    }
    if (!registered()) {
        sim_event("module", "sms to %s fails: not registered", M.sms_to);
        answer("+CMS ERROR: 331");
        return;
    }
    M.due_ms += sms_send_ms;
    char shown[pdu_text_max * 4];
    if (M.cmgf == 0) {
        // rx_text_byte leaves the last byte of the buffer free for this.
        M.text[M.text_len] = '\0';
        static sim_pdu_sent sent;
        const char *why = "";
        // The announced length goes along with the hex text, as the two have to agree. On a
        // refusal, why says what was wrong; neither the reference nor the count has moved yet.
        if (sim_pdu_read_submit(M.text, M.pdu_length, &sent, &why) < 0) {
            sim_event("module", "sms PDU refused: %s", why);
            answer("+CMS ERROR: 304");
            return;
        }
        // References run from 0 to 255 and start over, as one octet holds them.
        M.sms_ref = (M.sms_ref + 1) % 256;
        M.sms_sent++;
        sim_text_escape(sent.text, std::strlen(sent.text), shown, sizeof shown);
        const sms_deliver &d = sent.pdu;
        static const char *const alphabets[] = {"7-bit", "8-bit", "UCS2"};
        // parts is 0 for a message that fits in one PDU; otherwise the entry also tells which part
        // of which message this is. The sender field holds the recipient of a submitted message.
        if (d.parts)
            sim_event("module",
                      "sms sent to %s (reference %d, %s, part %d of %d of message %u): %s",
                      d.sender, M.sms_ref, alphabets[d.alphabet], d.part, d.parts, d.reference,
                      shown);
        else
            sim_event("module", "sms sent to %s (reference %d, %s): %s", d.sender, M.sms_ref,
                      alphabets[d.alphabet], shown);
        answerf("+CMGS: %d", M.sms_ref);
        answer("OK");
        return;
    }
    M.sms_ref = (M.sms_ref + 1) % 256;
    M.sms_sent++;
    sim_text_escape(M.text, static_cast<size_t>(M.text_len), shown, sizeof shown);
    sim_event("module", "sms sent to %s (reference %d): %s", M.sms_to, M.sms_ref, shown);
    answerf("+CMGS: %d", M.sms_ref);
    answer("OK");
}

void command_line()
{
    const char *s = M.line;
    // Answers are timed from the arrival of the line; "fault late" moves them all by the same
    // amount.
    M.due_ms = clock_now_ms() + M.late_ms;
    if (M.line_over) {
        answer("ERROR");
        return;
    }
    // A line that does not start with "AT" is noise to a module, and gets no answer.
    if (std::toupper(static_cast<unsigned char>(s[0])) == 'A' &&
        std::toupper(static_cast<unsigned char>(s[1])) == 'T')
        at_line(s + 2);
}

// Bytes from the daemon. The timeline gets every command line and message text whatever
// the module's state; only a talking module echoes and acts on them.
void rx_text_byte(char c)
{
    // 0x1A sends the message, 0x1B gives it up. The timeline shows the closing byte with the text,
    // so the two can be told apart there.
    if (c == 0x1a || c == 0x1b) {
        char raw[sizeof M.text + 1];
        std::memcpy(raw, M.text, static_cast<size_t>(M.text_len));
        raw[M.text_len] = c;
        show("rx", raw, static_cast<size_t>(M.text_len) + 1);
        // Left even when the module does not talk: otherwise the next command would be taken for
        // message text.
        M.text_mode = 0;
        echo_flush();
        if (talking())
            sms_send(c == 0x1b);
        return;
    }
    // CR LF is one line end: the CR has been stored as "\n" and prompted for, so the LF is neither
    // stored nor echoed.
    if (c == '\n' && M.after_cr) {
        M.after_cr = 0;
        return;
    }
    M.after_cr = c == '\r';
    // Text beyond the buffer is dropped, though it is still echoed.
    if (M.text_len < static_cast<int>(sizeof M.text) - 1)
        M.text[M.text_len++] = c == '\r' ? '\n' : c;
    // Each line end of a message text gets a fresh prompt.
    if (c == '\r') {
        echo_flush();
        out_prompt(clock_now_ms() + M.late_ms);
    } else {
        echo_byte(c);
    }
}

// The daemon ends its lines with CR LF; an LF that came with the CR is echoed with the line,
// before the answer, as it reaches the module only a byte time after the CR.
void rx_command_byte(char c, int lf_follows)
{
    // The echo comes first, before the command can change the echo setting.
    echo_byte(c);
    if (lf_follows)
        echo_byte('\n');
    // An LF that arrives in a later read than its CR finds the line already handled, and must not
    // become the first character of the next one.
    if (c == '\n' && M.line_len == 0)
        return;
    if (c == 0x08) {
        if (M.line_len > 0)
            M.line_len--;
        return;
    }
    if (c != '\r') {
        if (M.line_len < static_cast<int>(sizeof M.line) - 1)
            M.line[M.line_len++] = c;
        else
            M.line_over = 1;
        return;
    }
    // The length stays below the buffer's size, so there is room for the terminator.
    M.line[M.line_len] = '\0';
    if (M.line_len > 0) {
        show("rx", M.line, static_cast<size_t>(M.line_len));
        // Queues the echo before the answer. An empty line gets neither an entry nor an answer.
        echo_flush();
        if (talking())
            command_line();
    }
    // Cleared also when the module did not listen, so a line sent to a module that is off does not
    // run together with the next.
    M.line_len = 0;
    M.line_over = 0;
}

void port_read(void *, int events, int fd)
{
    if (!(events & LOOP_READABLE))
        return;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    // The settings are checked after the read: bytes sent at a wrong speed are taken from the port
    // and lost, rather than kept until the settings are right.
    if (n <= 0 || !port_settings_ok())
        return;
    for (ssize_t i = 0; i < n; i++) {
        // Asked for each byte, since a command earlier in the same read may have opened a message
        // text.
        if (M.text_mode) {
            rx_text_byte(buf[i]);
            continue;
        }
        // When the CR is the last byte of the read its LF is not known yet; rx_command_byte then
        // handles it by itself.
        int lf_follows = buf[i] == '\r' && i + 1 < n && buf[i + 1] == '\n';
        rx_command_byte(buf[i], lf_follows);
        i += lf_follows;
    }
    echo_flush();
}

// Returns -1 so that a command can refuse and leave in one statement.
int refuse(sim_reply *reply, const char *reason)
{
    sim_reply_printf(reply, "%s", reason);
    return -1;
}

// A silent module is still reachable: the network does not know that it hangs.
int not_reachable(sim_reply *reply)
{
    if (!M.powered)
        return refuse(reply, "the module is off");
    if (!registered())
        return refuse(reply, "the module is not registered");
    return 0;
}

int cmd_ring(int argc, char **argv, sim_reply *reply)
{
    if (argc != 2 || !valid_number(argv[1]))
        return refuse(reply, "usage: ring NUMBER (digits, * and #, with an optional +)");
    // Asked before the state of the module: the network diverts a call also when the module is off
    // or busy, where the checks below would refuse it.
    if (const char *to = diverted_to()) {
        sim_event("module", "call from %s diverted to %s", argv[1], to);
        say(reply, "diverted to %s", to);
        return 0;
    }
    if (M.call != CALL_IDLE)
        return refuse(reply, "the module is in a call: the caller hears busy");
    if (not_reachable(reply) < 0)
        return -1;
    M.call = CALL_INCOMING;
    M.call_incoming = 1;
    copy_number(M.call_number, argv[1]);
    sim_event("module", "call ringing from %s", M.call_number);
    // Rings at once; the call itself starts the timer for the following rings.
    ring_once(nullptr);
    return 0;
}

int cmd_answer(int, char **, sim_reply *reply)
{
    if (M.call != CALL_DIALLING)
        return refuse(reply, "no dialled call is waiting for an answer");
    farend_act(FAREND_ANSWER);
    return 0;
}

int cmd_reject(int argc, char **argv, sim_reply *reply)
{
    if (argc != 2 || (std::strcmp(argv[1], "busy") && std::strcmp(argv[1], "noanswer")))
        return refuse(reply, "usage: reject busy|noanswer");
    if (M.call != CALL_DIALLING)
        return refuse(reply, "no dialled call is waiting for an answer");
    // The word is known to be one of two, so its first letter is enough.
    farend_act(argv[1][0] == 'b' ? FAREND_BUSY : FAREND_NOANSWER);
    return 0;
}

int cmd_hangup(int, char **, sim_reply *reply)
{
    if (M.call == CALL_IDLE)
        return refuse(reply, "there is no call");
    // Fits a ringing, a dialled and an active call alike. The report goes through the output gate,
    // so a silent module ends the call without telling the daemon.
    call_end("the far end hung up", "NO CARRIER");
    return 0;
}

int cmd_farend(int argc, char **argv, sim_reply *reply)
{
    static const char usage[] = "usage: farend answer|busy|noanswer|wait [MS]";
    if (argc < 2 || argc > 3)
        return refuse(reply, usage);
    int mode = -1;
    for (int i = 0; i < 4; i++)
        if (!std::strcmp(argv[1], farend_names[i]))
            mode = i;
    // Stays null when no MS is given, in which case the delay in force is kept.
    char *end = nullptr;
    long ms = argc == 3 ? std::strtol(argv[2], &end, 10) : M.farend_ms;
    if (mode < 0 || (end && *end) || ms < 0 || ms > 600000)
        return refuse(reply, usage);
    M.farend = mode;
    M.farend_ms = static_cast<int>(ms);
    say(reply, "dialled calls: %s after %d ms", farend_names[mode], M.farend_ms);
    return 0;
}

// Each PDU as "+CMT: ,LENGTH" and its line, in the order given (part numbers from 1).
void deliver_pdus(const sim_pdu_parts *parts, const int *order, int count)
{
    // Header and PDU get the same time and are queued one right after the other, so nothing comes
    // between them. The header starts with "\r\n"; the PDU follows on the next line without it.
    int64_t now_ms = clock_now_ms();
    for (int i = 0; i < count; i++) {
        int part = order ? order[i] - 1 : i;
        char header[32];
        std::snprintf(header, sizeof header, "+CMT: ,%d", parts->length[part]);
        out_framed(header, 1, now_ms);
        out_framed(parts->hex[part], 0, now_ms);
    }
}

// The first +CNMI number must allow reports and the second must be 2, which hands messages
// straight to the daemon. The format it asked for has to match too.
int delivery_enabled(int cmgf)
{
    return M.cmgf == cmgf && M.cnmi[0] != 0 && M.cnmi[1] == 2 && talking();
}

// PDU mode: the message in as many parts as it needs, delivered in order (or as order says).
int sms_pdu_deliver(const char *sender, const char *text, const char *order_text, sim_reply *reply)
{
    // Static because of its size; each delivery overwrites the last one. The reference marks the
    // parts that belong together and goes up with each message.
    static sim_pdu_parts parts;
    M.deliver_ref = (M.deliver_ref + 1) % 256;
    if (sim_pdu_deliver(sender, text, M.deliver_ref, &parts) < 0)
        return refuse(reply, "the sender is neither a number nor a name of up to 11 characters");
    int order[SMS_PARTS_MAX];
    int count = parts.count;
    if (order_text) {
        count = 0;
        // ORDER may repeat parts or leave some out: 3,1 of a message in three parts delivers the
        // third and then the first. At most SMS_PARTS_MAX entries are taken.
        for (const char *p = order_text; *p && count < SMS_PARTS_MAX;) {
            char *end = nullptr;
            long part = std::strtol(p, &end, 10);
            if (end == p || part < 1 || part > parts.count)
                return refuse(reply, "the order names a part the message does not have");
            order[count++] = static_cast<int>(part);
            p = *end == ',' ? end + 1 : end;
            if (*end && *end != ',')
                return refuse(reply, "usage: sms-parts ORDER SENDER TEXT... (ORDER as 3,1,2)");
        }
    }
    char shown[pdu_text_max * 4];
    sim_text_escape(text, std::strlen(text), shown, sizeof shown);
    M.sms_delivered++;
    sim_event("module", "sms from %s in %d PDU%s (message %u): %s", sender, count,
              count == 1 ? "" : "s", M.deliver_ref, shown);
    deliver_pdus(&parts, order_text ? order : nullptr, count);
    // Tells how many parts the message has, not how many were delivered, so that a tester can
    // choose the next ORDER.
    say(reply, "%d part%s", parts.count, parts.count == 1 ? "" : "s");
    return 0;
}

int cmd_sms_parts(int argc, char **argv, sim_reply *reply)
{
    char text[pdu_text_max + 1];
    int len = argc >= 4 ? sim_text_from_args(argc, argv, 3, text, pdu_text_max) : -1;
    if (argc < 4 || std::strlen(argv[2]) >= number_max)
        return refuse(reply, "usage: sms-parts ORDER SENDER TEXT... (ORDER as 3,1,2)");
    if (len < 0)
        return refuse(reply, "the text is too long or has a bad escape");
    if (not_reachable(reply) < 0)
        return -1;
    // Checked before the parts are made, so a refused command does not use up a reference.
    if (!delivery_enabled(0))
        return refuse(reply, "delivery of PDUs needs AT+CMGF=0 and AT+CNMI=2,2,,1");
    text[len] = '\0';
    return sms_pdu_deliver(argv[2], text, argv[1], reply);
}

int cmd_sms_pdu(int argc, char **argv, sim_reply *reply)
{
    // Only the characters and the size are checked, so that PDUs with a broken content can be
    // delivered too.
    if (argc != 2 || std::strlen(argv[1]) > SMS_PDU_HEX_MAX + 8 ||
        std::strspn(argv[1], "0123456789ABCDEFabcdef") != std::strlen(argv[1]))
        return refuse(reply, "usage: sms-pdu HEX (a PDU with its service centre address)");
    if (not_reachable(reply) < 0)
        return -1;
    if (!delivery_enabled(0))
        return refuse(reply, "delivery of PDUs needs AT+CMGF=0 and AT+CNMI=2,2,,1");
    // The length a module reports: the octets after the service centre address, as far as
    // the PDU tells.
    unsigned sca = 0;
    // The first octet gives the length of the service centre address. 50 digits starting with 07
    // are 25 octets; less the length octet and the 7 of the address, 17 are reported. An empty
    // text leaves sca at 0.
    std::sscanf(argv[1], "%2x", &sca);
    int length = static_cast<int>(std::strlen(argv[1]) / 2) - 1 - static_cast<int>(sca);
    char header[32];
    // An address longer than the PDU would give a negative length; it is reported as 0.
    std::snprintf(header, sizeof header, "+CMT: ,%d", length < 0 ? 0 : length);
    M.sms_delivered++;
    sim_event("module", "sms PDU delivered: %s", argv[1]);
    int64_t now_ms = clock_now_ms();
    out_framed(header, 1, now_ms);
    out_framed(argv[1], 0, now_ms);
    return 0;
}

int cmd_sms(int argc, char **argv, sim_reply *reply)
{
    char text[pdu_text_max + 1];
    // A PDU message can be split into parts and may be longer; in text mode one message of 160
    // characters is the limit.
    int max = M.cmgf == 0 ? pdu_text_max : sms_text_max;
    int len = argc >= 3 ? sim_text_from_args(argc, argv, 2, text, max) : -1;
    if (argc < 3 || std::strchr(argv[1], '"') || std::strlen(argv[1]) >= number_max)
        return refuse(reply, "usage: sms SENDER TEXT...");
    if (len < 0)
        return refuse(reply, M.cmgf == 0
                                 ? "the text is too long or has a bad escape"
                                 : "the text is longer than 160 characters or has a bad escape");
    if (not_reachable(reply) < 0)
        return -1;
    text[len] = '\0';
    // With AT+CMGF=0 the message takes the PDU way and does not return here; below is text mode,
    // or a message that is held.
    if (delivery_enabled(0))
        return sms_pdu_deliver(argv[1], text, nullptr, reply);
    char shown[sms_text_max * 8];
    sim_text_escape(text, static_cast<size_t>(len), shown, sizeof shown);
    // Text mode and direct delivery (+CNMI mt 2) are what the daemon asks for; anything else
    // keeps the message in the module, which this model does not let anyone read.
    if (!delivery_enabled(1)) {
        sim_event("module", "sms from %s held, delivery not enabled: %s", argv[1], shown);
        say(reply, "held: delivery needs AT+CMGF=1 (or 0) and AT+CNMI=2,2,,1 and a talking module");
        return 0;
    }
    time_t now = clock_time();
    struct tm tm;
    localtime_r(&now, &tm);
    // The time stamp gives the zone in quarters of an hour: 3600 seconds east are "+04", five
    // hours west are "-20". The sign is printed by itself, so the number must be positive.
    long quarters = tm.tm_gmtoff / 900;
    char header[160];
    std::snprintf(header, sizeof header, "+CMT: \"%s\",,\"%02d/%02d/%02d,%02d:%02d:%02d%c%02ld\"",
                  argv[1], tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                  tm.tm_sec, quarters < 0 ? '-' : '+', quarters < 0 ? -quarters : quarters);
    M.sms_delivered++;
    sim_event("module", "sms from %s: %s", argv[1], shown);
    int64_t now_ms = clock_now_ms();
    out_framed(header, 1, now_ms);
    out_framed(text, 0, now_ms);
    return 0;
}

int cmd_signal(int argc, char **argv, sim_reply *reply)
{
    char *end = nullptr;
    long v = argc == 2 ? std::strtol(argv[1], &end, 10) : -1;
    if (argc != 2 || *end || !((v >= 0 && v <= 31) || v == 99))
        return refuse(reply, "usage: signal N (0 to 31, or 99 for unknown)");
    // Not reported to the daemon, which sees it with its next AT+CSQ.
    M.rssi = static_cast<int>(v);
    sim_event("module", "signal %d", M.rssi);
    return 0;
}

int cmd_register(int argc, char **argv, sim_reply *reply)
{
    static const char usage[] = "usage: register on|roaming|off | register delay MS";
    if (argc == 3 && !std::strcmp(argv[1], "delay")) {
        char *end = nullptr;
        long ms = std::strtol(argv[2], &end, 10);
        if (*end || ms < 0 || ms > 600000)
            return refuse(reply, usage);
        // Used by the next search; one that is running keeps its delay.
        M.reg_delay_ms = static_cast<int>(ms);
        return 0;
    }
    if (argc != 2)
        return refuse(reply, usage);
    if (!std::strcmp(argv[1], "on") || !std::strcmp(argv[1], "roaming")) {
        int network = argv[1][0] == 'o' ? 1 : 5;
        // A registered module changes between home and roaming at once, because reg_search leaves
        // a registered one alone. Otherwise the search below registers it after the delay.
        if (registered() && M.reg_stat != network)
            reg_set(network);
        M.network = network;
        sim_event("module", "network %s", argv[1][0] == 'o' ? "home" : "roaming");
        reg_search();
        return 0;
    }
    if (!std::strcmp(argv[1], "off")) {
        M.network = 0;
        sim_event("module", "network lost");
        // The call ends before the registration does, so the daemon gets NO CARRIER ahead of a
        // +CREG report.
        if (M.call != CALL_IDLE)
            call_end("network lost", "NO CARRIER");
        reg_search();
        return 0;
    }
    return refuse(reply, usage);
}

const char *power_state()
{
    return !M.powered ? "off" : !M.ready ? "starting" : "on";
}

int cmd_power(int argc, char **argv, sim_reply *reply)
{
    // Switches at once, without the hold time and whatever the reset line says. The second letter
    // tells "on" from "off".
    if (argc == 2 && (!std::strcmp(argv[1], "on") || !std::strcmp(argv[1], "off")))
        power_set(argv[1][1] == 'n', "command");
    else if (argc != 1)
        return refuse(reply, "usage: power [on|off]");
    say(reply, "power %s, power key %s, reset line %s", power_state(),
        M.key_level ? "pressed" : "released", M.reset_level > 0 ? "high" : "low");
    return 0;
}

int cmd_model(int argc, char **argv, sim_reply *reply)
{
    if (argc < 2)
        return refuse(reply, "usage: model TEXT");
    char text[sizeof M.model];
    int len = sim_text_from_args(argc, argv, 1, text, sizeof text - 1);
    // A line end inside the text would break the framing of the answer. The length is checked
    // first, as it is -1 for a text that does not fit.
    if (len < 0 || std::memchr(text, '\r', static_cast<size_t>(len)) ||
        std::memchr(text, '\n', static_cast<size_t>(len)))
        return refuse(reply, "the model text is too long or holds a line end");
    text[len] = '\0';
    std::memcpy(M.model, text, static_cast<size_t>(len) + 1);
    return 0;
}

int cmd_fact(int argc, char **argv, sim_reply *reply)
{
    static const char *const names[] = {"imei", "imsi", "iccid", "operator"};
    if (argc < 3)
        return refuse(reply, "usage: fact imei|imsi|iccid|operator VALUE|error|empty");
    for (int i = 0; i < 4; i++) {
        if (std::strcmp(argv[1], names[i]) != 0)
            continue;
        char text[sizeof M.facts[0]];
        int len = sim_text_from_args(argc, argv, 2, text, sizeof text - 1);
        // Quotes are refused as well, because +COPS puts the value in quotes. An empty text has to
        // be asked for with the word "empty".
        if (len <= 0 || std::memchr(text, '\r', static_cast<size_t>(len)) ||
            std::memchr(text, '\n', static_cast<size_t>(len)) ||
            std::memchr(text, '"', static_cast<size_t>(len)))
            return refuse(reply, "the value is too long or holds a line end or a quote");
        text[len] = '\0';
        std::memcpy(M.facts[i], text, static_cast<size_t>(len) + 1);
        return 0;
    }
    return refuse(reply, "usage: fact imei|imsi|iccid|operator VALUE|error|empty");
}

int cmd_ussd(int argc, char **argv, sim_reply *reply)
{
    static const char usage[] = "usage: ussd silent | ussd [ucs2] TEXT...";
    if (argc == 2 && !std::strcmp(argv[1], "silent")) {
        M.ussd_silent = 1;
        return 0;
    }
    // "ucs2" is the keyword only when a text follows; alone it is the text itself.
    int from = argc > 2 && !std::strcmp(argv[1], "ucs2") ? 2 : 1;
    if (argc <= from)
        return refuse(reply, usage);
    char text[sizeof M.ussd_text];
    int len = sim_text_from_args(argc, argv, from, text, sizeof text - 1);
    // A quote would end the quoted text of +CUSD too early. Line ends pass with ucs2, where they
    // travel as hex digits.
    if (len <= 0 || std::memchr(text, '"', static_cast<size_t>(len)) ||
        (from == 1 && (std::memchr(text, '\r', static_cast<size_t>(len)) ||
                       std::memchr(text, '\n', static_cast<size_t>(len)))))
        return refuse(reply, "the text is too long or holds a quote (or a line end, outside ucs2)");
    text[len] = '\0';
    std::memcpy(M.ussd_text, text, static_cast<size_t>(len) + 1);
    M.ussd_silent = 0;
    M.ussd_ucs2 = from == 2;
    return 0;
}

int cmd_fault(int argc, char **argv, sim_reply *reply)
{
    static const char usage[] = "usage: fault silence|garbage [N]|split [MS]|close|late MS|none";
    const char *what = argc >= 2 ? argv[1] : "";
    char *end = nullptr;
    // -1 stands for "no number given", which garbage and split replace with their defaults.
    long value = argc == 3 ? std::strtol(argv[2], &end, 10) : -1;
    if (argc > 3 || (end && *end))
        return refuse(reply, usage);
    // Output that waits is thrown away, so the silence begins at once and not after the queue has
    // run empty.
    if (!std::strcmp(what, "silence") && argc == 2) {
        M.silent = 1;
        queue_clear();
    } else if (!std::strcmp(what, "garbage")) {
        if (value < 0)
            value = 16;
        if (value < 1 || value > segment_max)
            return refuse(reply, usage);
        if (!talking())
            return refuse(reply, "the module is not talking (off, silent or port closed)");
        char noise[segment_max];
        // The seed is fixed, so the same commands give the same noise in each run; it goes on from
        // one "garbage" to the next.
        static unsigned seed = 12345;
        for (long i = 0; i < value; i++) {
            seed = seed * 1103515245u + 12345u;
            noise[i] = static_cast<char>(seed >> 16);
        }
        // Queued like an answer, so noise appears between whole lines and not inside one; the
        // timeline shows all of it.
        out_bytes(noise, static_cast<int>(value), 0, clock_now_ms(), 0);
    } else if (!std::strcmp(what, "split")) {
        if (value < 0)
            value = 300;
        if (value < 1 || value > 60000)
            return refuse(reply, usage);
        M.split_ms = static_cast<int>(value);
    } else if (!std::strcmp(what, "close") && argc == 2) {
        port_close();
    } else if (!std::strcmp(what, "late") && argc == 3) {
        if (value < 0 || value > 600000)
            return refuse(reply, usage);
        M.late_ms = static_cast<int>(value);
    } else if (!std::strcmp(what, "none") && argc == 2) {
        // Ends the lasting faults. The port is opened anew only if it was closed, so a daemon that
        // has it open is not disturbed.
        M.silent = 0;
        M.split_ms = 0;
        M.late_ms = 0;
        if (M.closed && port_open() < 0)
            return refuse(reply, "cannot open a new pseudo-terminal");
    } else {
        return refuse(reply, usage);
    }
    if (argc == 3)
        sim_event("module", "fault %s %ld", what, value);
    else
        sim_event("module", "fault %s", what);
    return 0;
}

int cmd_module(int, char **, sim_reply *reply)
{
    static const int pas[] = {0, 3, 3, 4};
    say(reply, "power: %s (key %s, reset %s)", power_state(), M.key_level ? "pressed" : "released",
        M.reset_level > 0 ? "high" : "low");
    say(reply, "port: %s%s", M.closed ? "closed" : M.link,
        M.line_bad ? " (not 9600 8N1: bytes lost)" : "");
    say(reply, "model: %s", M.model);
    say(reply, "network: %s, +CREG stat %d, registration delay %d ms, signal %d",
        M.network == 1   ? "home"
        : M.network == 5 ? "roaming"
                         : "none",
        M.reg_stat, M.reg_delay_ms, M.rssi);
    say(reply, "settings: echo %d, +CMGF %d, +CNMI %d,%d,%d,%d,%d, +CLIP %d, +CREG %d, %%NFI %s",
        M.echo_on, M.cmgf, M.cnmi[0], M.cnmi[1], M.cnmi[2], M.cnmi[3], M.cnmi[4], M.clip, M.creg_n,
        M.nfi[0] ? M.nfi : "-");
    say(reply, "call: %s%s%s (+CPAS %d)", call_names[M.call], M.call ? " " : "", M.call_number,
        pas[M.call]);
    say(reply, "far end of dialled calls: %s after %d ms", farend_names[M.farend], M.farend_ms);
    for (int r = 0; r < 4; r++)
        say(reply, "divert %s: %s", divert_names[r], M.cf[r].active ? M.cf[r].number : "off");
    say(reply, "sms: %d delivered, %d sent%s", M.sms_delivered, M.sms_sent,
        M.text_mode ? ", taking a message text" : "");
    say(reply, "faults: silence %s, split %d ms, late %d ms, port %s", M.silent ? "on" : "off",
        M.split_ms, M.late_ms, M.closed ? "closed" : "open");
    return 0;
}

}  // namespace

const sim_command sim_gsm_commands[] = {
    {"ring", "NUMBER", "a call from NUMBER rings: RING every 3 s, +CLIP after each once AT+CLIP=1",
     cmd_ring},
    {"answer", "", "the far end answers the dialled call", cmd_answer},
    {"reject", "busy|noanswer", "the far end rejects the dialled call: BUSY or NO ANSWER",
     cmd_reject},
    {"hangup", "", "the far end ends the call, whatever its state: NO CARRIER", cmd_hangup},
    {"farend", "answer|busy|noanswer|wait [MS]",
     "what the far end of each dialled call does, MS after ATD (default answer after 3000)",
     cmd_farend},
    {"sms", "SENDER TEXT...",
     "a message from SENDER arrives: +CMT once AT+CMGF=1 and AT+CNMI=2,2,,1 (escapes allowed); "
     "after AT+CMGF=0 as PDUs, 7-bit or UCS2, in parts when long",
     cmd_sms},
    {"sms-parts", "ORDER SENDER TEXT...",
     "PDU mode: the parts of a long message from SENDER arrive in ORDER (3,1,2; parts may be left "
     "out)",
     cmd_sms_parts},
    {"sms-pdu", "HEX", "PDU mode: a +CMT with this PDU (service centre address first), as it is",
     cmd_sms_pdu},
    {"signal", "N", "signal strength for +CSQ: 0 to 31, 99 unknown", cmd_signal},
    {"register", "on|roaming|off | delay MS",
     "network coverage (registers after the delay, default 2000) or the delay itself",
     cmd_register},
    {"power", "[on|off]", "show the power state, or switch it without the power key", cmd_power},
    {"model", "TEXT", "the model report of AT+CGMM and ATI (default GTM900B)", cmd_model},
    {"fact", "imei|imsi|iccid|operator VALUE|error|empty",
     "what AT+CGSN, AT+CIMI, AT+CCID and AT+COPS? answer: a value, ERROR, or OK alone", cmd_fact},
    {"ussd", "silent | [ucs2] TEXT...",
     "the network's answer to a USSD query (AT+CUSD), +CUSD 1500 ms later; ucs2 sends it "
     "as coding 72 (escapes allowed); silent: no answer",
     cmd_ussd},
    {"fault", "silence|garbage [N]|split [MS]|close|late MS|none",
     "break the module: no output, N noise bytes, lines cut with a pause, port closed, "
     "answers MS late; none clears all and reopens the port",
     cmd_fault},
    {"module", "", "the module's whole state", cmd_module},
    {nullptr, nullptr, nullptr, nullptr},
};

int sim_gsm_init()
{
    // The line ids of the power key, reset and status lines are the board's settings, shared
    // with the daemon through the store under the root.
    if (store_open(nullptr) < 0)
        std::fprintf(stderr, "ata-sim: no settings store: the module uses its default lines\n");
    if (path_map("/dev/ttyS0", M.link, sizeof M.link) < 0) {
        std::fprintf(stderr, "ata-sim: the root is too long for /dev/ttyS0\n");
        return -1;
    }
    // Created before the port opens and the GPIO watch starts, as both lead to code that uses
    // them. The intervals given here count only for the USSD timer; the others get theirs from
    // start_once at each start.
    M.drain_timer = create_timer(drain_step_ms, nullptr, drain);
    M.key_timer = create_timer(key_hold_ms, nullptr, key_held);
    M.boot_timer = create_timer(boot_ms, nullptr, boot_done);
    M.reg_timer = create_timer(2000, nullptr, reg_done);
    M.ring_timer = create_timer(ring_period_ms, nullptr, ring_once);
    M.farend_timer = create_timer(3000, nullptr, farend_due);
    M.ussd_timer = create_timer(1500, nullptr, ussd_due);
    if (!M.drain_timer || !M.key_timer || !M.boot_timer || !M.reg_timer || !M.ring_timer ||
        !M.farend_timer || !M.ussd_timer) {
        std::fprintf(stderr, "ata-sim: cannot create the module's timers\n");
        return -1;
    }
    std::snprintf(M.model, sizeof M.model, "%s", "GTM900B");
    std::snprintf(M.facts[0], sizeof M.facts[0], "%s", "351234567890123");
    std::snprintf(M.facts[1], sizeof M.facts[1], "%s", "001010123456789");
    std::snprintf(M.facts[2], sizeof M.facts[2], "%s", "89001012345678901234");
    std::snprintf(M.facts[3], sizeof M.facts[3], "%s", "SIM NET");
    std::snprintf(M.ussd_text, sizeof M.ussd_text, "%s", "Balance: 12.34");
    M.network = 1;
    M.reg_delay_ms = 2000;
    M.rssi = 23;
    M.farend = FAREND_ANSWER;
    M.farend_ms = 3000;
    // Power-on does this again; here it gives "module" sensible settings to show while the power
    // is still off.
    settings_reset();
    if (port_open() < 0) {
        std::fprintf(stderr, "ata-sim: cannot serve %s: %s\n", M.link, std::strerror(errno));
        return -1;
    }
    // From here on the daemon's writes to the key and reset lines reach the module, which starts
    // switched off.
    if (sim_gpio_watch(gpio_changed, nullptr) < 0) {
        std::fprintf(stderr, "ata-sim: cannot follow the module's GPIO lines\n");
        return -1;
    }
    // Drives the status line low without an interrupt, as nothing has changed yet. Needs
    // sim_gpio_init to have run, since the change is timed from the start it sets.
    status_line(0, 0);
    atexit(link_remove);
    return 0;
}
