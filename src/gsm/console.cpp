#include "gsm/console.h"

#include "agent/callback.h"
#include "channel/call_record.h"
#include "channel/fxo.h"
#include "channel/fxo_utils.h"
#include "core/coordinator.h"
#include "core/state_machine.h"
#include "gsm/gsm.h"
#include "gsm/module_info.h"
#include "gsm/sms_pdu.h"
#include "maintenance/auto_reload.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/paths.h"
#include "platform/store.h"
#include "support/utils.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

gsm_console console = {-1, {}, 0, 0, nullptr, nullptr, 0, 0};

namespace {

constexpr int fragment_max = console_line_max;
constexpr int line_max = console_line_max;
constexpr int chunk_max = 511;
constexpr int command_max = 127;
constexpr int sms_number_max = 63;
// The console writes 127 characters of a command: 126 of text leave room for the closing
// 0x1A, without which the module would take the following commands for message text.
constexpr int sms_text_max = command_max - 1;
constexpr char end_of_message = 0x1A;
constexpr char abort_message = 0x1B;

// Stores are reset, then the box reboots this long after a RESET by message.
constexpr int reset_reboot_ms = 2000;
// Made at the first accepted RESET and kept until tty_close destroys it.
ata_timer *reset_reboot_timer;

// The word of a maintenance command whose rest is a password, or null.
const char *secret_command(const char *text)
{
    if (begins_nocase(text, "RESET"))
        return "RESET";
    if (begins_nocase(text, "REBOOT"))
        return "REBOOT";
    if (begins_nocase(text, "USSD"))
        return "USSD";
    return nullptr;
}

void to_channel(void *channel, const char *event)
{
    if (channel)
        ata_emit_event(channel, event, nullptr);
}

// The events of the module's call go to the line that owns the call attempt; without one,
// to the console channel.
void to_call_line(void *console_channel, const char *event)
{
    fxo_channel *owner = gsm_call_owner();
    to_channel(owner ? owner : console_channel, event);
}

void heartbeat()
{
    if (gsm)
        ata_emit_event(gsm, "GSMHeartBeat", nullptr);
}

void parse_ring(fxo_channel *channel)
{
    if (channel) {
        std::free(channel->caller_id);
        channel->caller_id = nullptr;
    }
    create_gsm_call_in_timer(channel);
    start_timer(console.gsm_call_in_timer, 1);
    gsm_diversions_reset();
    console.gsm_login = 1;
}

void parse_creg(const char *line)
{
    const char *comma = std::strchr(line, ',');
    if (!comma)
        return;
    int stat = std::atoi(comma + 1);
    // Only a change is news; the poll asks every 10 s.
    static int registered = -1;
    int now = stat == 1 || stat == 5;
    if (now != registered)
        DEBUG_LOG(DL_INFO,
                  now ? "module: registered with the network (+CREG %d)"
                      : "module: not registered with the network (+CREG %d)",
                  stat);
    registered = now;
    console.gsm_login = stat == 1 || stat == 5;
    setsyscfg("GSM_STATUS", console.gsm_login ? "LOGIN" : "LOGOUT");
}

void parse_csq(const char *line)
{
    heartbeat();
    char text[256];
    // Works on a copy because the line is cut at its comma. "+CSQ: 17,99" stores " 17", with the
    // blank after the colon kept.
    std::snprintf(text, sizeof text, "%s", line);
    char *comma = std::strchr(text, ',');
    if (!comma)
        return;
    *comma = '\0';
    char *colon = std::strchr(text, ':');
    if (colon)
        setsyscfg("GSM_SIGNAL", colon + 1);
}

void parse_cpas(fxo_channel *channel, const char *line)
{
    heartbeat();
    const char *colon = std::strchr(line, ':');
    if (!colon)
        return;
    int activity = std::atoi(colon + 1);
    if (activity == 0) {
        to_call_line(channel, "GSMIdle");
    } else if (activity == 4) {
        if (gsm)
            stop_timer(gsm->gsm_state_timer);
        to_call_line(channel, "GSMInCalling");
    } else {
        to_call_line(channel, "GSMInUsed");
    }
}

int pdu_mode()
{
    return gsm && gsm->sms_pdu;
}

// PDU mode: "+CMT: [alpha],LENGTH"; the sender comes with the PDU on the next line.
void parse_cmt_pdu(const char *line)
{
    const char *comma = std::strrchr(line, ',');
    int length = comma ? std::atoi(comma + 1) : 0;
    console.pdu_length = length > 0 && length <= SMS_PDU_OCTETS_MAX ? length : 0;
    console.sms_pending = 1;
}

// A whole message from the store: the services take it as text mode gives it, the sender
// in quotes and the text ending in a carriage return.
void hand_on_pdu_message(const char *sender, const char *text, int)
{
    char quoted[SMS_SENDER_SIZE + 2];
    std::snprintf(quoted, sizeof quoted, "\"%s\"", sender);
    char *copy = strdup(quoted);
    if (!copy) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return;
    }
    std::free(console.p_num);
    console.p_num = copy;
    static char line[SMS_TEXT_SIZE + 1];
    std::snprintf(line, sizeof line, "%s\r", text);
    handle_sms(line);
}

void parse_pdu(const char *line)
{
    sms_deliver pdu;
    int length = console.pdu_length ? console.pdu_length : -1;
    console.pdu_length = 0;
    if (sms_deliver_decode(line, length, &pdu) < 0)
        return;
    sms_store_set_hand_on(hand_on_pdu_message);
    sms_store_add(&pdu);
}

void parse_cmt(const char *line)
{
    if (pdu_mode()) {
        parse_cmt_pdu(line);
        return;
    }
    const char *quote = std::strchr(line, '"');
    if (quote) {
        const char *close = std::strchr(quote + 1, '"');
        size_t end = close ? static_cast<size_t>(close + 1 - line) : std::strlen(line);
        const char *from = end > 6 ? line + 6 : line + end;
        char *copy = strndup(from, static_cast<size_t>(line + end - from));
        if (!copy) {
            DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        } else {
            std::free(console.p_num);
            console.p_num = copy;
        }
    }
    console.sms_pending = 1;
}

void parse_clip(fxo_channel *channel, const char *line)
{
    // Guards the search below, which starts at line + 6. Unlike p_num, caller_id is stored without
    // its quotes.
    if (std::strlen(line) <= 6)
        return;
    const char *quote = std::strchr(line + 6, '"');
    if (!quote || !channel)
        return;
    const char *number = quote + 1;
    const char *close = std::strchr(number, '"');
    size_t length = close ? static_cast<size_t>(close - number) : std::strlen(number);
    std::free(channel->caller_id);
    channel->caller_id = strndup(number, length);
    if (!channel->caller_id) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return;
    }
    DEBUG_LOG(DL_INFO, "CID=%s", channel->caller_id);
}

// Hands over each line without its "\n" but with any carriage return, which the message handlers
// strip themselves. Text after the last line end is passed on as a line too.
void split_lines(void *context, const char *text)
{
    char line[line_max + 1];
    int at = 0;
    for (const char *p = text; *p; p++) {
        if (*p == '\n') {
            line[at] = '\0';
            parse_tty_info(context, line);
            at = 0;
            continue;
        }
        // An overlong line starts again from here, so what is parsed is its remainder after each
        // full 255 characters.
        if (at == line_max)
            at = 0;
        line[at++] = *p;
    }
    if (at > 0) {
        line[at] = '\0';
        parse_tty_info(context, line);
    }
}

// Compares the whole of the stored secret whatever the given text, so the time taken tells
// nothing about how much of it matched.
int secret_equal(const char *given, const char *secret)
{
    size_t secret_len = std::strlen(secret);
    size_t given_len = std::strlen(given);
    // The loop covers only the length of the secret, so without this a longer text that begins
    // with the secret would match.
    unsigned diff = secret_len != given_len;
    for (size_t i = 0; i < secret_len; i++)
        diff |= static_cast<unsigned char>(secret[i]) ^
                static_cast<unsigned char>(i < given_len ? given[i] : 0);
    return diff == 0;
}

void reboot_after_reset(void *)
{
    dev_reboot();
}

// The sender of a USSD query by message, as the report gave it (with its quotes).
char ussd_reply_to[64];

void reply_by_sms(const char *text, void *context)
{
    send_sms(static_cast<const char *>(context), text, 0);
}

void run_secret_command(const char *word, const char *text)
{
    char copy[256];
    std::snprintf(copy, sizeof copy, "%s", text);
    size_t length = std::strlen(copy);
    if (length > 0)
        copy[--length] = '\0';
    // The command word and one separator of any kind come before the password.
    size_t skip = std::strlen(word) + 1;
    char *password = length > skip ? copy + skip : copy + length;
    int ussd = std::strcmp(word, "USSD") == 0;
    // "USSD PASSWORD CODE": the code follows the password after a blank.
    char code[64] = "";
    if (ussd) {
        char *blank = std::strchr(password, ' ');
        if (blank) {
            *blank = '\0';
            std::snprintf(code, sizeof code, "%s", blank + 1);
        }
    }
    const char *stored = getsyscfg("ADMIN_PASSWORD");
    if (!stored || !*stored) {
        explicit_bzero(copy, sizeof copy);
        if (ussd)
            DEBUG_LOG(DL_FAIL, "SMS USSD refused: no ADMIN_PASSWORD is set");
        else
            DEBUG_LOG(DL_INFO, "SMS command %s refused: no ADMIN_PASSWORD set", word);
        return;
    }
    char secret[256];
    std::snprintf(secret, sizeof secret, "%s", stored);
    int match = secret_equal(password, secret);
    explicit_bzero(secret, sizeof secret);
    explicit_bzero(copy, sizeof copy);
    if (!match) {
        if (ussd)
            DEBUG_LOG(DL_FAIL, "SMS USSD refused: wrong password");
        else
            DEBUG_LOG(DL_INFO, "SMS command %s refused: the password does not match", word);
        return;
    }
    DEBUG_LOG(DL_INFO, "SMS command %s acted on", word);
    if (ussd) {
        std::snprintf(ussd_reply_to, sizeof ussd_reply_to, "%s",
                      console.p_num ? console.p_num : "");
        gsm_ussd(code, reply_by_sms, ussd_reply_to);
        return;
    }
    if (std::strcmp(word, "RESET") == 0) {
        DEBUG_LOG(DL_INFO, "reseting...");
        syscfg_reset();
        // A timer rather than a pause, so the loop keeps serving while the store settles.
        if (!reset_reboot_timer)
            reset_reboot_timer = create_timer(reset_reboot_ms, nullptr, reboot_after_reset);
        start_timer(reset_reboot_timer, 1);
    } else {
        DEBUG_LOG(DL_INFO, "rebooting...");
        dev_reboot();
    }
}

void add_piece(char *reply, size_t size, const char *label, const char *value)
{
    // Appends behind what is already in reply, which must therefore start out as a terminated
    // string. A null value leaves just the label, and a piece that does not fit is cut.
    size_t used = std::strlen(reply);
    if (used + 1 < size)
        std::snprintf(reply + used, size - used, "%s%s\n ", label, value ? value : "");
}

void send_info()
{
    char reply[256] = "";
    add_piece(reply, sizeof reply, "", getsyscfg("@version"));
    add_piece(reply, sizeof reply, "LAN=", getsyscfg("@eth0_ip"));
    add_piece(reply, sizeof reply, "PC=", getsyscfg("@eth1_ip"));
    const char *type = getsyscfg("ENDPOINT_TYPE");
    int sip = type && std::strcmp(type, "SIP") == 0;
    add_piece(reply, sizeof reply, sip ? "PROTOCAL=SIP" : "PROTOCAL=H323", "");
    add_piece(reply, sizeof reply, "NUM=", getsyscfg(sip ? "SIP_PHONE_NUMBER" : "H323_PHONE_NUM"));
    add_piece(reply, sizeof reply, "STATUS=", getsyscfg("STATUS_LINE0"));
    send_sms(console.p_num, reply, 0);
    std::free(console.p_num);
    console.p_num = nullptr;
}

// With quote set, the number is checked as it is; otherwise it must bring its own quotes, and only
// the part between them is checked. "\"5\"" is the shortest form accepted, at 3 characters.
int sms_number_ok(const char *number, int quote)
{
    if (quote)
        return gsm_dial_string_ok(number);
    size_t length = std::strlen(number);
    if (length < 3 || length > sms_number_max || number[0] != '"' || number[length - 1] != '"')
        return 0;
    char inner[sms_number_max + 1];
    std::memcpy(inner, number + 1, length - 2);
    inner[length - 2] = '\0';
    return gsm_dial_string_ok(inner);
}

// Each part as "AT+CMGS=LENGTH" and its PDU: hexadecimal digits only, so nothing in the text
// can end the PDU early or abort it.
int send_pdus(const char *number, const char *text, int quote)
{
    char bare[sms_number_max + 1];
    std::snprintf(bare, sizeof bare, "%s", quote ? number : number + 1);
    if (!quote)
        bare[std::strlen(bare) - 1] = '\0';
    static sms_submit pdus;
    if (sms_submit_encode(bare, text, sms_next_reference(), &pdus) < 0) {
        DEBUG_LOG(DL_FAIL, "message not sent: a PDU cannot address %s", bare);
        return -1;
    }
    for (int i = 0; i < pdus.count; i++) {
        char cmd[32];
        std::snprintf(cmd, sizeof cmd, "AT+CMGS=%d", pdus.length[i]);
        char body[SMS_PDU_HEX_MAX + 2];
        std::snprintf(body, sizeof body, "%s%c", pdus.hex[i], end_of_message);
        if (gsm_queue_message(cmd, body) < 0)
            return -1;
    }
    return 0;
}

}  // namespace

int tty_init(void *context)
{
    if (console.tty_fd >= 0)
        return 0;
    char path[256];
    if (path_map("/dev/ttyS0", path, sizeof path) < 0) {
        errno = ENAMETOOLONG;
        std::perror("open /dev/ttyS0");
        errno = ENAMETOOLONG;
        DEBUG_LOG(DL_SYS, "cannot open the serial port /dev/ttyS0: %m");
        return -1;
    }
    int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int saved = errno;
        std::perror("open /dev/ttyS0");
        // Standard error is closed in a detached daemon: the reason must reach syslog too.
        errno = saved;
        DEBUG_LOG(DL_SYS, "cannot open the serial port /dev/ttyS0 (%s): %m", path);
        return -1;
    }
    struct termios tio;
    if (tcgetattr(fd, &tio) == 0) {
        tio.c_iflag = 0;
        tio.c_oflag = 0;
        tio.c_lflag = 0;
        tio.c_cflag = B9600 | CS8 | CREAD | CLOCAL;
        if (tcsetattr(fd, TCSANOW, &tio) < 0)
            DEBUG_LOG(DL_SYS, "SYS ERROR: %m (serial port settings)");
    }
    // Bytes left from before only cost a line that the parser drops.
    (void)tcflush(fd, TCIFLUSH);
    std::memset(console.tty_buf, 0, sizeof console.tty_buf);
    console.pre_len = 0;
    console.tty_fd = fd;
    register_sock(fd, 1, context, tty_callback);
    return fd;
}

void tty_close()
{
    if (console.tty_fd >= 0) {
        unregister_sock(console.tty_fd);
        close(console.tty_fd);
        console.tty_fd = -1;
    }
    std::memset(console.tty_buf, 0, sizeof console.tty_buf);
    console.pre_len = 0;
    console.gsm_login = 0;
    std::free(console.p_num);
    console.p_num = nullptr;
    console.sms_pending = 0;
    console.pdu_length = 0;
    sms_store_clear();
    destroy_timer(console.gsm_call_in_timer);
    console.gsm_call_in_timer = nullptr;
    destroy_timer(reset_reboot_timer);
    reset_reboot_timer = nullptr;
}

void tty_callback(void *context, int events, int fd)
{
    if (events & LOOP_READABLE) {
        char chunk[chunk_max + 1] = {};
        ssize_t n = read(fd, chunk, chunk_max);
        if (n < 0) {
            DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
            return;
        }
        if (n == 0)
            return;
        // A NUL is line noise: dropped, so that the text after it in the same read is kept.
        size_t length = 0;
        for (ssize_t i = 0; i < n; i++)
            if (chunk[i])
                chunk[length++] = chunk[i];
        chunk[length] = '\0';
        if (length == 0 || chunk[length - 1] != '\n') {
            char joined[fragment_max + chunk_max + 1];
            size_t total = static_cast<size_t>(console.pre_len) + length;
            std::memcpy(joined, console.tty_buf, static_cast<size_t>(console.pre_len));
            std::memcpy(joined + console.pre_len, chunk, length);
            joined[total] = '\0';
            size_t from = 0;
            if (total > fragment_max) {
                // A module that never pauses at a line end would otherwise lose every
                // complete line to the limit: those are walked now, the rest waits.
                char *last = std::strrchr(joined, '\n');
                if (last) {
                    char rest = last[1];
                    last[1] = '\0';
                    console.pre_len = 0;
                    console.tty_buf[0] = '\0';
                    split_lines(context, joined);
                    last[1] = rest;
                    from = static_cast<size_t>(last + 1 - joined);
                }
            }
            // Past the limit the oldest characters go: after line noise without a line end,
            // what counts is the start of the report that follows it (a lost "NO CARRIER"
            // would leave the call up).
            if (total - from > fragment_max)
                from = total - fragment_max;
            std::memcpy(console.tty_buf, joined + from, total - from);
            console.pre_len = static_cast<int>(total - from);
            console.tty_buf[console.pre_len] = '\0';
            return;
        }
        // The stored fragment and the whole read: a complete line at the end of a long read
        // must not be cut away (a lost "NO CARRIER" leaves the call up).
        char text[fragment_max + chunk_max + 1];
        size_t kept = static_cast<size_t>(console.pre_len);
        std::memcpy(text, console.tty_buf, kept);
        std::memcpy(text + kept, chunk, length);
        text[kept + length] = '\0';
        console.pre_len = 0;
        std::memset(console.tty_buf, 0, sizeof console.tty_buf);
        split_lines(context, text);
    }
    if (events & LOOP_ERROR)
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
}

void parse_tty_info(void *context, const char *line)
{
    fxo_channel *channel = static_cast<fxo_channel *>(context);
    const char *word = console.sms_pending ? secret_command(line) : nullptr;
    // A PDU may hold a password too; its text is logged once decoded, without it.
    if (console.sms_pending && pdu_mode())
        word = "(message PDU)";
    DEBUG_LOG(DL_INFO, "%s", word ? word : line);
    if (!console.sms_pending && gsm_info_line(line))
        return;

    if (begins_nocase(line, "RING")) {
        if (disable_in())
            return;
        parse_ring(channel);
    } else if (begins_nocase(line, "GTM900")) {
        emit_event_to_gsm("ATCGMM", const_cast<char *>(line));
    } else if (begins_nocase(line, "NO CARRIER") || begins_nocase(line, "NO ANSWER") ||
               begins_nocase(line, "BUSY")) {
        // The record is of the line that owns the call, as the event is.
        call_record_gsm_ended(gsm_call_owner() ? gsm_call_owner() : channel, line);
        to_call_line(channel, "GSMDropCall");
        emit_event_to_gsm("GSMOutCall", nullptr);
        console.gsm_login = 1;
    } else if (begins_nocase(line, "+CREG")) {
        parse_creg(line);
    } else if (begins_nocase(line, "+CSQ")) {
        parse_csq(line);
    } else if (begins_nocase(line, "+CPAS")) {
        parse_cpas(channel, line);
    } else if (begins_nocase(line, "+CMT")) {
        parse_cmt(line);
        return;
    } else if (begins_nocase(line, "+CLIP")) {
        parse_clip(channel, line);
    } else if (begins_nocase(line, "+CUSD")) {
        gsm_ussd_report(line);
    }

    if (console.sms_pending) {
        console.sms_pending = 0;
        if (pdu_mode())
            parse_pdu(line);
        else
            handle_sms(line);
    }
}

void gsm_write(const char *text)
{
    if (!text || !*text)
        return;
    char line[command_max + 3];
    int length = std::snprintf(line, sizeof line, "%.127s\r\n", text);
    DEBUG_LOG(DL_INFO, "%s", line);
    // Not examined: a module that is gone or absent shows in the supervision, not here.
    ssize_t written = write(console.tty_fd, line, static_cast<size_t>(length));
    (void)written;
}

void gsm_write_body(const char *body)
{
    if (!body || !*body)
        return;
    char line[SMS_PDU_HEX_MAX + 4];
    int length = std::snprintf(line, sizeof line, "%.*s\r\n", SMS_PDU_HEX_MAX + 1, body);
    DEBUG_LOG(DL_INFO, "%s", line);
    ssize_t written = write(console.tty_fd, line, static_cast<size_t>(length));
    (void)written;
}

void create_gsm_call_in_timer(void *context)
{
    if (!console.gsm_call_in_timer)
        console.gsm_call_in_timer = create_timer(200, context, emit_gsm_call_in_event);
}

void emit_gsm_call_in_event(void *context)
{
    emit_event_to_gsm("GSMInCall", nullptr);
    // A call from the network is the console channel's. While another line's call attempt
    // holds the module this ring is not taken; the next one is, once the module is free.
    if (gsm && context && gsm_take(static_cast<fxo_channel *>(context)) < 0)
        return;
    to_channel(context, "GSMIncoming");
}

int send_sms(const char *number, const char *text, int quote)
{
    if (!number || !text)
        return -1;
    if (!sms_number_ok(number, quote)) {
        DEBUG_LOG(DL_FAIL, "message not sent: the number holds more than dial-string characters");
        return -1;
    }
    if (pdu_mode())
        return send_pdus(number, text, quote);
    char cmd[command_max + 1];
    std::snprintf(cmd, sizeof cmd, quote ? "AT+CMGS=\"%s\"" : "AT+CMGS=%s", number);
    char body[sms_text_max + 2];
    int length = 0;
    int removed = 0;
    for (const char *p = text; *p; p++) {
        if (*p == end_of_message || *p == abort_message)
            removed = 1;
        else if (length < sms_text_max)
            body[length++] = *p;
    }
    body[length++] = end_of_message;
    body[length] = '\0';
    if (removed)
        DEBUG_LOG(DL_INFO, "message text: end-of-message and abort characters left out");
    return gsm_queue_message(cmd, body);
}

int sms_mode()
{
    const char *mode = getsyscfg("SMS_MODE");
    if (!mode)
        return 0;
    if (std::strcmp(mode, "RELAY") == 0)
        return 2;
    return std::strcmp(mode, "DIAL") == 0 ? 1 : 0;
}

int is_sms_dial()
{
    const char *value = getsyscfg("SMS_DIAL_ENABLE");
    return value && *value ? std::atoi(value) : 0;
}

void handle_sms(const char *text)
{
    if (!console.p_num)
        return;
    const char *word = secret_command(text);
    DEBUG_LOG(DL_INFO, "SMS=%s", word ? word : text);
    if (begins_nocase(text, "INFO")) {
        send_info();
    } else if (word) {
        run_secret_command(word, text);
    } else {
        int mode = sms_mode();
        if (mode == 1)
            handle_sms_dial(text);
        else if (mode == 2)
            handle_sms_relay(text);
    }
}

void handle_sms_dial(const char *text)
{
    int dial = is_sms_dial();
    if (dial == 0 || !console.p_num)
        return;
    char digits[command_max + 1];
    std::snprintf(digits, sizeof digits, "%s", text);
    size_t length = std::strlen(digits);
    if (length > 0 && !std::isdigit(static_cast<unsigned char>(digits[length - 1])))
        digits[--length] = '\0';
    fxo_channel *channel = get_channel_by_id(0);
    if (!channel)
        return;
    // The text reaches the agent as a message of its own: any other text than a number would
    // be read there as one of the daemon's messages ("hu", "MSG ...").
    if (!gsm_dial_string_ok(digits)) {
        DEBUG_LOG(DL_FAIL, "message not dialled: its text is not a number");
        std::free(console.p_num);
        console.p_num = nullptr;
        return;
    }
    char sender[256];
    std::snprintf(sender, sizeof sender, "%s", console.p_num);
    size_t sender_len = std::strlen(sender);
    if (sender_len > 0)
        sender[--sender_len] = '\0';
    const char *from = sender_len > 0 ? sender + 1 : sender;
    char msg[512];
    if (dial == 1) {
        int n = std::snprintf(msg, sizeof msg, "PNUM %s", from);
        unix_write(channel, msg, n);
    } else if (dial == 2) {
        setsyscfg("L1_FW_NUM_TO_PSTN", from);
        syscfg_save();
    }
    unix_write(channel, "hd", 2);
    const char *prefix = getsyscfg("SMS_PREFIX");
    char number[command_max + 1];
    std::snprintf(number, sizeof number, "%s%s", prefix && *prefix ? prefix : "", digits);
    unix_write(channel, number, static_cast<int>(std::strlen(number)));
    std::free(console.p_num);
    console.p_num = nullptr;
}

void handle_sms_relay(const char *text)
{
    if (!console.p_num)
        return;
    const char *start = console.p_num[0] ? console.p_num + 1 : console.p_num;
    const char *close = std::strchr(start, '"');
    int sender_len = static_cast<int>(close ? close - start : std::strlen(start));
    const char *fw = getsyscfg("SMS_FW_NUM");
    if (!fw)
        return;
    char to[256];
    std::snprintf(to, sizeof to, "%s", fw);
    fxo_channel *channel = get_channel_by_id(0);
    if (!channel)
        return;
    // Text mode relays at most 255 characters; a message put together from PDUs goes whole.
    static char msg[SMS_TEXT_SIZE + 512];
    size_t size = pdu_mode() ? sizeof msg : 256;
    if (std::snprintf(msg, size, "MSG %s\n%.*s\n%s", to, sender_len, start, text) < 0)
        return;
    unix_write(channel, msg, static_cast<int>(std::strlen(msg)));
    std::free(console.p_num);
    console.p_num = nullptr;
}
