#include "agent/callback.h"

#include "channel/fxo.h"
#include "core/coordinator.h"
#include "dialplan/dial_plan.h"
#include "dsp/audio.h"
#include "gsm/console.h"
#include "gsm/gsm.h"
#include "gsm/module_info.h"
#include "led/led.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/paths.h"
#include "platform/store.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// length must equal the length of prefix, since it is both the number of characters compared and
// the offset of the event's argument: "dial5551" matches "dial" with 4 and raises IPPINFO_DIAL
// with "5551".
struct command_row {
    const char *prefix;
    int length;
    const char *event;
};

// The first row whose prefix begins the message wins.
const command_row COMMAND[] = {
    {"dl", 2, "IPPINFO_DL_TONE"},
    {"wt", 2, "IPPINFO_WT_TONE"},
    {"bz", 2, "IPPINFO_BZ_TONE"},
    {"rg", 2, "IPPINFO_RG"},
    {"ss", 2, "IPPINFO_SS"},
    {"hd", 2, "IPPINFO_HD"},
    {"hu", 2, "IPPINFO_HU"},
    {"ci", 2, "IPPINFO_CI"},
    {"fw", 2, "GateWayFW"},
    {"SCRI", 4, "IPPINFO_SCRI"},
    {"callstate", 9, "IPPINFO_CSTATE"},
    {"idle", 4, "IPPINFO_IDLE"},
    {"FAIL", 4, "IPPINFO_RSIP"},
    {"music", 5, "IPPINFO_MUSIC"},
    {"CONNECTED", 9, "IPPINFO_CNT"},
    {"dial", 4, "IPPINFO_DIAL"},
    {nullptr, 0, nullptr},
};

// Key tones go out a second apart. Keys that come faster than that (a caller holding down
// the keypad, or a broken agent) would otherwise grow the module's queue without end and
// hold every later command behind them, the hang-up among them.
constexpr int max_waiting_key_tones = 32;
// Keys dropped since the last one that was queued; only the first of a run is logged.
int dropped_keys = 0;

enum {
    LINE_SIZE = 256,  // a line reaching 255 characters without a line feed is dropped
    DATAGRAM_SIZE = 1024,
    RETRIES = 5,  // repeats after EAGAIN, on top of the first attempt
};

int begins(const char *text, const char *prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The text from position at, or the empty end of the text when it is shorter.
char *from(char *text, size_t at)
{
    size_t length = std::strlen(text);
    return text + (at < length ? at : length);
}

// The line is writable but lives in a buffer that is reused, so a handler may cut it up and must
// copy whatever it keeps.
typedef void (*line_fn)(void *ctx, char *line);

void split_lines(const char *bytes, size_t n, line_fn fn, void *ctx)
{
    char line[LINE_SIZE] = {};
    size_t length = 0;
    for (size_t i = 0; i < n; i++) {
        if (bytes[i] == '\n') {
            line[length] = '\0';
            fn(ctx, line);
            length = 0;
            continue;
        }
        line[length++] = bytes[i];
        if (length == LINE_SIZE - 1) {
            DEBUG_LOG(DL_FAIL, "FAILED");
            length = 0;
        }
    }
    if (length > 0) {
        line[length] = '\0';
        fn(ctx, line);
    }
}

// Makes one read of up to 1024 bytes and carries nothing over to the next call, so a writer has to
// put a line into the pipe whole.
void read_pipe(int fd, line_fn fn, void *ctx)
{
    char bytes[DATAGRAM_SIZE];
    ssize_t n = read(fd, bytes, sizeof bytes);
    if (n <= 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return;
    }
    split_lines(bytes, static_cast<size_t>(n), fn, ctx);
}

void to_channel(void *channel, char *line)
{
    process_ipp_info(static_cast<fxo_channel *>(channel), line);
}

void to_ipin(void *, char *line)
{
    process_ipin_info(line);
}

// Datagrams count only when they come from the agent's own socket of the line: anything
// else on the box could otherwise hang up calls, dial numbers or send messages.
int from_agent(const ipp_link *link, const struct sockaddr_un *sender, socklen_t sender_len)
{
    const size_t path_at = offsetof(struct sockaddr_un, sun_path);
    // An unbound sender has an address that ends before sun_path, so there is no name to compare.
    if (sender_len <= path_at || sender->sun_family != AF_UNIX)
        return 0;
    size_t room = sender_len - path_at;
    if (room > sizeof sender->sun_path)
        room = sizeof sender->sun_path;
    // A name may fill sun_path without a terminator, hence the bounded length. Comparing lengths
    // as well keeps "/tmp/.ippui_cli1" from passing for "/tmp/.ippui_cli10", and length 0 refuses
    // abstract names, which begin with a zero byte.
    size_t length = strnlen(sender->sun_path, room);
    return length > 0 && length == strnlen(link->peer.sun_path, sizeof link->peer.sun_path) &&
           std::memcmp(sender->sun_path, link->peer.sun_path, length) == 0;
}

void set_line_status(int id, const char *status)
{
    char key[32];
    std::snprintf(key, sizeof key, "STATUS_LINE%d", id);
    setsyscfg(key, status);
}

void show_logged_out(line_led *led)
{
    if (led->blink_mode > 0)
        make_led_blinking(led, 100);
    led->period = 100;
    emit_event_to_all_leds("SYNC", nullptr);
}

// The lines the control pipe's commands walk: "TELPORT", or all eight when not configured.
int pipe_lines()
{
    const char *value = getsyscfg("TELPORT");
    if (!value || !*value)
        return MAX_CHANNELS;
    // Base 0 accepts "0x4" as well as "4". Text that is no number gives 0, so no line is walked;
    // "-1" wraps to a huge unsigned value and is held at MAX_CHANNELS.
    unsigned long n = std::strtoul(value, nullptr, 0);
    return n < MAX_CHANNELS ? static_cast<int>(n) : MAX_CHANNELS;
}

void lines_down()
{
    set_watchdog_state("100");
    int n = pipe_lines();
    for (int id = 0; id < n; id++) {
        fxo_channel *channel = get_channel_by_id(id);
        if (!channel)
            continue;
        // The event goes out while login still has its old value, so a handler can tell whether
        // the line was registered.
        ata_emit_event(channel, "UNPLUG", nullptr);
        channel->login = 0;
        if (channel->led)
            show_logged_out(channel->led);
        set_line_status(id, "DOWN");
    }
}

void agent_key(fxo_channel *channel, const char *line)
{
    // "DTMF", one separator, the key.
    if (std::strlen(line) < 6)
        return;
    unsigned char key = static_cast<unsigned char>(line[5]);
    char text[2] = {static_cast<char>(key), '\0'};
    if (!channel->voip_auth && !channel->user_dialing) {
        // Nothing here collects the key: it is for the GSM party. Only a key that a dial
        // string may hold is sent, so no key can end the module's command or add another.
        if (!gsm_dial_string_ok(text)) {
            DEBUG_LOG(DL_INFO, "channel %d: key 0x%02x is not sent to the module", channel->id,
                      key);
            return;
        }
        if (gsm_key_tones_waiting() >= max_waiting_key_tones) {
            if (dropped_keys++ == 0)
                DEBUG_LOG(DL_INFO,
                          "channel %d: %d key tones already wait for the module: "
                          "keys dropped",
                          channel->id, max_waiting_key_tones);
            return;
        }
        if (dropped_keys) {
            DEBUG_LOG(DL_INFO, "channel %d: key tones queued again, %d dropped", channel->id,
                      dropped_keys);
            dropped_keys = 0;
        }
        gsm_key_tone(static_cast<char>(key));
        return;
    }
    // Once the agent sends the password's keys, the DSP's reports of the same tones would
    // count them twice.
    if (channel->voip_auth)
        channel->agent_keys = 1;
    dtmf_decode_detect(channel->dsp.ctl_fd, 0);
    if (key == '*')
        ata_emit_event(channel, "StarKeyPress", text);
    else if (key == '#')
        ata_emit_event(channel, "PoundKeyPress", text);
    else if (key < ':' || key > 0x7F)
        ata_emit_event(channel, "DTMFKeyPress", text);
}

// Replaces the line's preset number. The old one is freed and cleared first, so an early return
// leaves null and not a freed pointer. "PDIAL 5551" puts the number at position 6; a bare "PDIAL"
// supplies an empty text.
void preset_dial(fxo_channel *channel, char *line)
{
    std::free(channel->pdial_number);
    channel->pdial_number = nullptr;
    // The number is rewritten in place, in a buffer of a number's size.
    char text[DIAL_NUMBER_SIZE];
    std::snprintf(text, sizeof text, "%s", from(line, 6));
    char *number = get_pdial_num(channel, text);
    if (!*number)
        return;
    // number points into the local buffer, so the channel needs a heap copy of its own, which the
    // next "PDIAL" frees.
    channel->pdial_number = strdup(number);
    if (!channel->pdial_number)
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
}

}  // namespace

// Ties link and line together in both directions: ipp_info_callback goes from link to line,
// unix_write from line to link. On failure channel->link is unchanged and no callback is
// registered, so the caller may free the channel.
ipp_link *callback_create(fxo_channel *channel, const char *own_path)
{
    ipp_link *link = static_cast<ipp_link *>(std::calloc(1, sizeof(ipp_link)));
    if (!link) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return nullptr;
    }
    if (ipp_callback_init(link, own_path) < 0) {
        std::free(link);
        return nullptr;
    }
    // The socket is already registered, and its callback uses owner and peer without a check, so
    // both must be filled in before the loop delivers a datagram.
    link->owner = channel;
    channel->link = link;
    set_default_path(link, channel->id);
    return link;
}

int ipp_callback_init(ipp_link *link, const char *path)
{
    int sock = unix_datagram_sock_create(-1, path);
    if (sock < 0) {
        DEBUG_LOG(DL_FAIL, "FAILED");
        return -1;
    }
    register_sock(sock, 1, link, ipp_info_callback);
    link->sock = sock;
    return sock;
}

int unix_datagram_sock_create(int sock, const char *path)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // A cut path would bind some other file, so a path that does not fit is refused.
    if (path_map(path, addr.sun_path, sizeof addr.sun_path) < 0) {
        errno = ENAMETOOLONG;
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return -1;
    }
    // Remembers a socket created here, so that a failed bind closes it but leaves one passed in by
    // the caller open.
    int made = -1;
    if (sock < 0) {
        made = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (made < 0) {
            DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
            return -1;
        }
        sock = made;
    }
    // bind refuses a name that already exists, so a socket file left by an earlier run has to go
    // first.
    unlink(addr.sun_path);
    // Only the agent, running as the same user, has to reach the socket.
    mode_t saved = umask(077);
    // bind creates the file under the mask set above. The mask belongs to the whole process and is
    // put back at once; umask leaves errno alone, so the log still shows bind's error.
    int rc = bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
    umask(saved);
    if (rc < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        if (made >= 0)
            close(made);
        return -1;
    }
    return sock;
}

void set_default_path(ipp_link *link, int channel_id)
{
    std::memset(&link->peer, 0, sizeof link->peer);
    link->peer.sun_family = AF_UNIX;
    char path[64];
    std::snprintf(path, sizeof path, "/tmp/.ippui_cli%d", channel_id);
    if (path_map(path, link->peer.sun_path, sizeof link->peer.sun_path) < 0)
        DEBUG_LOG(DL_INFO, "%s does not fit a socket address under %s", path, path_root());
    link->peer_len = sizeof link->peer;
}

// Gathers text and line feed into one datagram without copying them together. The result counts
// the line feed, so "hd" with length 2 returns 3; a negative length sends the line feed alone.
int unix_write(fxo_channel *channel, const char *text, int length)
{
    if (length < 0)
        length = 0;
    DEBUG_LOG(DL_INFO, "channel id=%d login=%d text=%.*s", channel->id, channel->login, length,
              text);
    ipp_link *link = channel->link;
    if (!link) {
        DEBUG_LOG(DL_FAIL, "FAILED");
        return -1;
    }
    char line_feed = '\n';
    struct iovec parts[2] = {{const_cast<char *>(text), static_cast<size_t>(length)},
                             {&line_feed, 1}};
    struct msghdr msg = {};
    msg.msg_name = &link->peer;
    msg.msg_namelen = static_cast<socklen_t>(link->peer_len);
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    // MSG_DONTWAIT turns a full queue into EAGAIN, and the up to six attempts follow without a
    // pause, so a slow agent does not hold up the loop. Another error ends the attempts at once.
    for (int attempt = 0; attempt <= RETRIES; attempt++) {
        ssize_t sent = sendmsg(link->sock, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0)
            return static_cast<int>(sent);
        if (errno != EAGAIN)
            break;
    }
    DEBUG_LOG(DL_INFO, "sock %d: %m", link->sock);
    // An agent that cannot be reached while the line is registered is stuck: stopping it
    // lets it be started afresh.
    if (channel->login)
        killall("mg", SIGTERM);
    // This has to follow the test of login because it clears it: further failed sends do not
    // signal the agent again until login is set, as handle_SVRD_info does.
    handle_RSIP_info(channel);
    return -1;
}

// On a simulated board the process table is still the machine's own: only a program that
// lives under the board's root can be the board's voice agent, and nothing else is signalled.
static bool runs_from_board(const char *proc, const char *pid)
{
    const char *root = path_root();
    if (!*root)
        return true;
    char link[64], exe[PATH_MAX];
    std::snprintf(link, sizeof link, "%s/%s/exe", proc, pid);
    ssize_t n = readlink(link, exe, sizeof exe - 1);
    // A process whose program cannot be determined counts as foreign and is left alone.
    if (n <= 0)
        return false;
    // readlink writes no terminator, which is why one byte was held back from its size.
    exe[n] = '\0';
    // The slash test makes the root end at a directory name: with root "/srv/b1", "/srv/b1/bin/mg"
    // passes and "/srv/b10/bin/mg" does not.
    size_t len = std::strlen(root);
    return std::strncmp(exe, root, len) == 0 && exe[len] == '/';
}

void killall(const char *name, int signal)
{
    char proc[16];
    path_map("/proc", proc, sizeof proc);
    DIR *dir = opendir(proc);
    if (!dir) {
        DEBUG_LOG(DL_INFO, "cannot open /proc");
        return;
    }
    while (struct dirent *entry = readdir(dir)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        char path[127];
        int length = std::snprintf(path, sizeof path, "%s/%s/cmdline", proc, entry->d_name);
        if (length < 0 || length >= static_cast<int>(sizeof path))
            continue;
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char command[129] = {};
        ssize_t n = read(fd, command, 128);
        close(fd);
        if (n <= 0)
            continue;
        command[127] = '\0';
        const char *slash = std::strrchr(command, '/');
        const char *program = slash ? slash + 1 : command;
        if (std::strcmp(program, name) != 0)
            continue;
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (!runs_from_board(proc, entry->d_name)) {
            DEBUG_LOG(DL_INFO, "%s (pid %d) is not the simulated board's: left alone", name,
                      static_cast<int>(pid));
            continue;
        }
        // Gone already is what was wanted.
        if (kill(pid, signal) < 0 && errno != ESRCH)
            DEBUG_LOG(DL_SYS, "SYS ERROR: %m (signal to %s, pid %d)", name, static_cast<int>(pid));
    }
    closedir(dir);
}

void ipp_info_callback(void *ctx, int events, int sock)
{
    if (!(events & LOOP_READABLE))
        return;
    ipp_link *link = static_cast<ipp_link *>(ctx);
    char bytes[DATAGRAM_SIZE + 1];
    struct sockaddr_un sender;
    socklen_t sender_len;
    ssize_t n;
    for (int attempt = 0;; attempt++) {
        sender_len = sizeof sender;
        std::memset(&sender, 0, sizeof sender);
        n = recvfrom(sock, bytes, DATAGRAM_SIZE, MSG_DONTWAIT,
                     reinterpret_cast<struct sockaddr *>(&sender), &sender_len);
        if (n >= 0 || errno != EAGAIN || attempt == RETRIES)
            break;
    }
    if (n < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return;
    }
    fxo_channel *channel = link->owner;
    if (!from_agent(link, &sender, sender_len)) {
        int named = sender_len > offsetof(struct sockaddr_un, sun_path) && sender.sun_path[0];
        DEBUG_LOG(DL_INFO, "line %d: datagram from %.*s dropped: not the line's agent", channel->id,
                  static_cast<int>(sizeof sender.sun_path),
                  named ? sender.sun_path : "an unnamed socket");
        return;
    }
    bytes[n] = '\0';
    if (n >= 3 && std::memcmp(bytes, "MSG", 3) == 0) {
        process_ipp_info(channel, bytes);
        return;
    }
    split_lines(bytes, static_cast<size_t>(n), to_channel, channel);
}

void process_ipp_info(fxo_channel *channel, char *text)
{
    char *line = chop(text);
    // With voip_auth set the key may belong to a password, so the log tells that one came but not
    // which.
    if (channel->voip_auth && begins(line, "DTMF"))
        DEBUG_LOG(DL_INFO, "channel %d: DTMF", channel->id);
    else
        DEBUG_LOG(DL_INFO, "channel %d: %s", channel->id, line);

    // Rows of the table need nothing beyond their event. The prefixes tested afterwards change the
    // line directly or need parsing, and a line matching neither is just logged.
    for (const command_row *row = COMMAND; row->prefix; row++) {
        if (std::strncmp(line, row->prefix, static_cast<size_t>(row->length)) == 0) {
            ata_emit_event(channel, row->event, line + row->length);
            return;
        }
    }
    if (begins(line, "SVRD"))
        handle_SVRD_info(channel);
    else if (begins(line, "RSIP"))
        handle_RSIP_info(channel);
    else if (begins(line, "DTMF"))
        agent_key(channel, line);
    else if (begins(line, "PDIAL"))
        preset_dial(channel, line);
    else if (begins(line, "MSG"))
        handle_MSG_info(from(line, 4));
}

// Returns a pointer into text, past the leading white space; white space alone comes back as an
// empty string. The casts are needed because isspace is undefined for negative char values.
char *chop(char *text)
{
    while (std::isspace(static_cast<unsigned char>(*text)))
        text++;
    char *end = text + std::strlen(text);
    while (end > text && std::isspace(static_cast<unsigned char>(end[-1])))
        *--end = '\0';
    return text;
}

// The room given to the plan shrinks by the white space skipped: three leading spaces in a
// 128-byte buffer leave 125 for the rewritten number.
char *get_pdial_num(fxo_channel *channel, char *text)
{
    channel->complete_rule[0] = '\0';
    channel->prefix_rule[0] = '\0';
    channel->matched_rule[0] = '\0';
    channel->exact_matched = 0;
    char *number = text;
    while (std::isspace(static_cast<unsigned char>(*number)))
        number++;
    char plan[DIAL_PLAN_SIZE] = {};
    get_pstn_dial_plan(channel->id, plan);
    // matched_rule is empty here: the line's plan alone rewrites the number.
    dial_plan_matching(number, plan, channel->matched_rule,
                       DIAL_NUMBER_SIZE - static_cast<size_t>(number - text));
    // Clearing the match again keeps this lookup from influencing a number dialled later.
    channel->matched_rule[0] = '\0';
    channel->exact_matched = 0;
    return number;
}

void handle_MSG_info(char *text)
{
    if (sms_mode() != 2)
        return;
    char *number;
    char *body;
    if (msg_info_parse(text, &number, &body) == 0)
        send_sms(number, body, 1);
}

// From "a b 5551", a line feed and "Hello", number becomes "5551" and body "Hello", both pointing
// into text. A refused text is left unchanged. process_ipp_info trims the message first, so one
// with an empty body has lost its line feed and is refused.
int msg_info_parse(char *text, char **number, char **body)
{
    char *first = std::strchr(text, ' ');
    char *second = first ? std::strchr(first + 1, ' ') : nullptr;
    char *line_feed = std::strchr(text, '\n');
    // A line feed before the second space means that space belongs to the body and the first line
    // has too few fields.
    if (!second || !line_feed || line_feed < second)
        return -1;
    *line_feed = '\0';
    if (line_feed > second + 1 && line_feed[-1] == '\r')
        line_feed[-1] = '\0';
    *number = second + 1;
    *body = line_feed + 1;
    return 0;
}

void handle_SVRD_info(fxo_channel *channel)
{
    if (!channel->login)
        DEBUG_LOG(DL_INFO, "line %d: registered with the VoIP server", channel->id + 1);
    channel->login = 1;
    set_watchdog_state("1000");
    set_line_status(channel->id, "LOGIN");
    line_led *led = channel->led;
    if (!led)
        return;
    if (led->blink_mode == 2) {
        emit_event_to_all_leds("SYNC", nullptr);
        stop_led_blinking(led);
    } else {
        led->period = 1000;
        emit_event_to_all_leds("SYNC", nullptr);
    }
}

void handle_RSIP_info(fxo_channel *channel)
{
    if (channel->login)
        DEBUG_LOG(DL_INFO, "line %d: no longer registered with the VoIP server", channel->id + 1);
    channel->login = 0;
    set_watchdog_state("100");
    set_line_status(channel->id, "LOGOUT");
    if (channel->led)
        show_logged_out(channel->led);
}

// WD_TIMER is one setting shared by the lines, so the latest caller decides its value.
void set_watchdog_state(const char *value)
{
    setsyscfg("WD_TIMER", value);
}

int ipin_callback_init()
{
    char path[256];
    if (path_map("/etc/ipin", path, sizeof path) < 0) {
        errno = ENAMETOOLONG;
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return -1;
    }
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return -1;
    }
    // Held for the life of the process so that the pipe never reads as ended while no one
    // else has it open for writing.
    if (open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC) < 0)
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m (own writer of the control pipe)");
    register_sock(fd, 1, nullptr, ipin_info_callback);
    return 0;
}

void ipin_info_callback(void *, int events, int fd)
{
    if (events & LOOP_READABLE)
        read_pipe(fd, to_ipin, nullptr);
}

void process_ipin_info(char *line)
{
    DEBUG_LOG(DL_INFO, "%s", line);
    if (begins(line, "NETDOWN") || begins(line, "UNPLUG")) {
        lines_down();
    } else if (begins(line, "PLUG")) {
        set_watchdog_state("100");
        int n = pipe_lines();
        for (int id = 0; id < n; id++)
            if (fxo_channel *channel = get_channel_by_id(id))
                ata_emit_event(channel, "PLUG", nullptr);
    } else if (strncasecmp(line, "USSD ", 5) == 0) {
        gsm_ussd(line + 5, nullptr, nullptr);
    } else if (strncasecmp(line, "AT", 2) == 0) {
        // Passing AT commands to the module is the pipe's job: the line goes as it is.
        gsm_pass_line(line);
    } else if (std::strcmp(line, "STATE") == 0) {
        if (fxo_channel *channel = get_channel_by_id(0))
            DEBUG_LOG(DL_INFO, "ata state=%s",
                      channel->machine.state_name ? channel->machine.state_name : "");
        if (gsm)
            DEBUG_LOG(DL_INFO, "gsm state=%s",
                      gsm->machine.state_name ? gsm->machine.state_name : "");
        // The two lines above are what scripts read; these tell an operator the rest.
        for (int id = 0; id < MAX_CHANNELS; id++)
            if (fxo_channel *channel = get_channel_by_id(id))
                DEBUG_LOG(DL_INFO, "line %d: state=%s registered=%s in_use=%d", id + 1,
                          channel->machine.state_name ? channel->machine.state_name : "-",
                          channel->login ? "yes" : "no", channel->in_use);
        if (gsm) {
            // Stored as the module wrote it, after "+CSQ:" with its space.
            const char *signal = getsyscfg("GSM_SIGNAL");
            while (signal && *signal == ' ')
                signal++;
            DEBUG_LOG(DL_INFO, "module: registered=%s signal=%s", gsm_registered() ? "yes" : "no",
                      signal && *signal ? signal : "unknown");
        }
    }
}

int create_channel_ipin_callback(fxo_channel *channel)
{
    char name[64];
    char path[256];
    std::snprintf(name, sizeof name, "/tmp/ipin%d", channel->id);
    if (path_map(name, path, sizeof path) < 0) {
        errno = ENAMETOOLONG;
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return -1;
    }
    // The pipe of an earlier run is used as it is.
    if (mkfifo(path, 0644) < 0 && errno != EEXIST)
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return -1;
    }
    if (open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC) < 0)
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
    register_sock(fd, 1, channel, channel_ipin_info_callback);
    return 0;
}

// Takes the same path as the agent's lines, but the input arrives split, so an "MSG" has no line
// feed left and msg_info_parse refuses it.
void channel_ipin_info_callback(void *channel, int events, int fd)
{
    if (events & LOOP_READABLE)
        read_pipe(fd, to_channel, channel);
}
