// The voice agent's side of every line: one datagram socket per line at /tmp/.ippui_cli%d, the
// address the daemon sends to and the only one it takes datagrams from. It records what the
// daemon sends, sends the agent's messages on command, and can play a simple far end that
// answers a dialled number and hangs up later.
//
// No agent process runs here. When a send to the agent fails while a line is logged in, the
// daemon looks through the real /proc for processes whose program name is "mg" to stop them;
// the simulator starts no process of that name, so the search never finds one of ours.
#include "platform/loop.h"
#include "platform/paths.h"
#include "sim.h"
#include "sim_text.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int max_lines = 8;
constexpr int history_size = 64;
constexpr int shown_size = 512;
constexpr int datagram_size = 4096;
constexpr int default_answer_ms = 1000;
constexpr int default_hold_ms = 8000;

// The automatic far end of one line.
enum far_phase {
    FAR_IDLE,       // no call
    FAR_RINGING,    // we rang the line and wait for the daemon's "hd"
    FAR_OFF_HOOK,   // the daemon took the line ("hd") and will send the number
    FAR_ANSWERING,  // the number rings; "CONNECTED" is due
    FAR_TALKING,    // the call is up; "idle" is due after the hold time
};

struct agent_line {
    int id;
    int fd;                                   // -1 while the socket is off
    char source[16];                          // "agent%d"
    char own[sizeof(sockaddr_un::sun_path)];  // the agent's socket, /tmp/.ippui_cli%d
    dev_t own_dev;  // the node bound there, so that only it is ever removed
    ino_t own_ino;
    int rebound;                // bound again after start: the simulator's exit removes it
    struct sockaddr_un daemon;  // the daemon's socket, /tmp/.ippui%d
    socklen_t daemon_len;
    // What the daemon sent, in the shown form, oldest first once the ring is full.
    char history[history_size][shown_size];
    int history_count;
    int history_next;
    int far_on;
    int answer_ms;
    int hold_ms;
    far_phase phase;
    ata_timer *answer_timer;
    ata_timer *hangup_timer;
};

agent_line lines[max_lines];

int line_send(agent_line *line, const char *data, size_t length, sim_reply *reply)
{
    char shown[shown_size];
    sim_text_show_line(data, length, shown, sizeof shown);
    // An agent whose socket is gone sends nothing.
    if (line->fd < 0) {
        sim_event(line->source, "unsent (socket off) %s", shown);
        if (reply)
            sim_reply_printf(reply, "the agent socket of line %d is off", line->id);
        return -1;
    }
    // The agent never waits for the daemon: a full or missing socket is reported, not retried.
    ssize_t sent = sendto(line->fd, data, length, MSG_DONTWAIT,
                          reinterpret_cast<struct sockaddr *>(&line->daemon), line->daemon_len);
    if (sent < 0) {
        const char *reason = std::strerror(errno);
        sim_event(line->source, "unsent (%s) %s", reason, shown);
        if (reply)
            sim_reply_printf(reply, "cannot send to %s: %s", line->daemon.sun_path, reason);
        return -1;
    }
    sim_event(line->source, "tx %s", shown);
    return 0;
}

int line_send_text(agent_line *line, const char *text, sim_reply *reply)
{
    char data[datagram_size];
    int n = std::snprintf(data, sizeof data, "%s\n", text);
    if (n < 0 || n >= static_cast<int>(sizeof data)) {
        if (reply)
            sim_reply_printf(reply, "message too long");
        return -1;
    }
    return line_send(line, data, static_cast<size_t>(n), reply);
}

void far_stop(agent_line *line)
{
    stop_timer(line->answer_timer);
    stop_timer(line->hangup_timer);
    line->phase = FAR_IDLE;
}

void far_talk(agent_line *line)
{
    line->phase = FAR_TALKING;
    if (line->far_on && line->hold_ms > 0) {
        set_timer_interval(line->hangup_timer, line->hold_ms);
        start_timer(line->hangup_timer, 1);
    }
}

void far_answer_due(void *ctx)
{
    agent_line *line = static_cast<agent_line *>(ctx);
    if (line_send_text(line, "CONNECTED", nullptr) < 0) {
        far_stop(line);
        return;
    }
    far_talk(line);
}

void far_hangup_due(void *ctx)
{
    agent_line *line = static_cast<agent_line *>(ctx);
    line_send_text(line, "idle", nullptr);
    far_stop(line);
}

int is_number(const char *text, size_t length)
{
    if (length == 0)
        return 0;
    for (size_t i = 0; i < length; i++)
        if (!std::strchr("0123456789*#+", text[i]) || text[i] == '\0')
            return 0;
    return 1;
}

// The far end behaves as a telephone line towards the daemon: "hd" takes the line and hears
// dial tone ("dl"; the password prompt of a GSM caller waits for it), the number that follows
// rings ("wt") and is answered a while later, "hu" ends everything. When the far end rang the
// line itself, "hd" answers that call.
void far_follow(agent_line *line, const char *data, size_t length)
{
    if (length > 0 && data[length - 1] == '\n')
        length--;
    if (length == 2 && std::memcmp(data, "hu", 2) == 0) {
        far_stop(line);
        return;
    }
    if (!line->far_on)
        return;
    if (length == 2 && std::memcmp(data, "hd", 2) == 0) {
        if (line->phase == FAR_RINGING) {
            far_talk(line);
        } else if (line->phase == FAR_IDLE) {
            line->phase = FAR_OFF_HOOK;
            line_send_text(line, "dl", nullptr);
        }
        return;
    }
    if (line->phase == FAR_OFF_HOOK && is_number(data, length)) {
        line->phase = FAR_ANSWERING;
        line_send_text(line, "wt", nullptr);
        set_timer_interval(line->answer_timer, line->answer_ms);
        start_timer(line->answer_timer, 1);
    }
}

void remember(agent_line *line, const char *shown)
{
    std::snprintf(line->history[line->history_next], shown_size, "%s", shown);
    line->history_next = (line->history_next + 1) % history_size;
    if (line->history_count < history_size)
        line->history_count++;
}

void line_readable(void *ctx, int events, int fd)
{
    agent_line *line = static_cast<agent_line *>(ctx);
    if (!(events & LOOP_READABLE))
        return;
    // A bounded drain: a daemon that floods the socket cannot hold the loop.
    for (int round = 0; round < 64; round++) {
        char data[datagram_size];
        struct sockaddr_un from = {};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(fd, data, sizeof data, MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr *>(&from), &from_len);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                sim_event(line->source, "receive failed (%s)", std::strerror(errno));
            return;
        }
        char shown[shown_size];
        sim_text_show_line(data, static_cast<size_t>(n), shown, sizeof shown);
        size_t path_len = from_len > offsetof(struct sockaddr_un, sun_path)
                              ? from_len - offsetof(struct sockaddr_un, sun_path)
                              : 0;
        size_t from_len_text = strnlen(from.sun_path, path_len);
        int from_daemon = from_len_text == std::strlen(line->daemon.sun_path) &&
                          std::memcmp(from.sun_path, line->daemon.sun_path, from_len_text) == 0;
        if (!from_daemon) {
            // Someone other than the daemon: worth seeing, but not the daemon's call.
            char who[sizeof from.sun_path + 1];
            std::snprintf(who, sizeof who, "%.*s", static_cast<int>(from_len_text), from.sun_path);
            sim_event(line->source, "stray from %s: %s",
                      from_len_text > 0 ? who : "an unbound socket", shown);
            continue;
        }
        sim_event(line->source, "rx %s", shown);
        remember(line, shown);
        far_follow(line, data, static_cast<size_t>(n));
    }
}

int bind_line(agent_line *line)
{
    char system_path[64];
    char *own = line->own;
    std::snprintf(system_path, sizeof system_path, "/tmp/.ippui_cli%d", line->id);
    if (path_map(system_path, own, sizeof line->own) < 0) {
        std::fprintf(stderr, "ata-sim: agent socket path too long under %s\n", board.root);
        return -1;
    }
    std::snprintf(system_path, sizeof system_path, "/tmp/.ippui%d", line->id);
    if (path_map(system_path, line->daemon.sun_path, sizeof line->daemon.sun_path) < 0) {
        std::fprintf(stderr, "ata-sim: daemon socket path too long under %s\n", board.root);
        return -1;
    }
    line->daemon.sun_family = AF_UNIX;
    line->daemon_len = sizeof line->daemon;

    line->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (line->fd < 0) {
        std::fprintf(stderr, "ata-sim: agent socket: %s\n", std::strerror(errno));
        return -1;
    }
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, own, sizeof addr.sun_path);
    unlink(own);
    struct stat st;
    if (bind(line->fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0 ||
        lstat(own, &st) < 0) {
        std::fprintf(stderr, "ata-sim: bind %s: %s\n", own, std::strerror(errno));
        return -1;
    }
    line->own_dev = st.st_dev;
    line->own_ino = st.st_ino;
    if (register_sock(line->fd, LOOP_READABLE, line, line_readable) < 0) {
        std::fprintf(stderr, "ata-sim: cannot watch %s\n", own);
        return -1;
    }
    return 0;
}

// The node at the agent's path, when it is still the one this line bound.
int own_node_there(const agent_line *line)
{
    struct stat st;
    return lstat(line->own, &st) == 0 && st.st_dev == line->own_dev && st.st_ino == line->own_ino;
}

void socket_off(agent_line *line)
{
    far_stop(line);
    unregister_sock(line->fd);
    close(line->fd);
    line->fd = -1;
    if (own_node_there(line))
        unlink(line->own);
}

// The start-up's sockets are removed with the other nodes the simulator made; one bound
// again later is a node of its own.
void remove_rebound()
{
    for (int id = 0; id < board.lines; id++)
        if (lines[id].rebound && lines[id].fd >= 0 && own_node_there(&lines[id]))
            unlink(lines[id].own);
}

// LINE is a line number of this board; "all" stands for every line where allowed.
int parse_lines(const char *arg, int allow_all, int *first, int *last, sim_reply *reply)
{
    if (allow_all && std::strcmp(arg, "all") == 0) {
        *first = 0;
        *last = board.lines - 1;
        return 0;
    }
    char *end = nullptr;
    long id = std::strtol(arg, &end, 10);
    if (end == arg || *end != '\0' || id < 0 || id >= board.lines) {
        sim_reply_printf(reply, "no line %s (lines 0 to %d)", arg, board.lines - 1);
        return -1;
    }
    *first = *last = static_cast<int>(id);
    return 0;
}

agent_line *one_line(int argc, char **argv, int want_args, sim_reply *reply)
{
    if (argc < want_args) {
        sim_reply_printf(reply, "usage: %s LINE ...", argv[0]);
        return nullptr;
    }
    int first, last;
    if (parse_lines(argv[1], 0, &first, &last, reply) < 0)
        return nullptr;
    return &lines[first];
}

int on_off(const char *arg, sim_reply *reply)
{
    if (std::strcmp(arg, "on") == 0)
        return 1;
    if (std::strcmp(arg, "off") == 0)
        return 0;
    sim_reply_printf(reply, "say on or off, not %s", arg);
    return -1;
}

int cmd_send(int argc, char **argv, sim_reply *reply)
{
    agent_line *line = one_line(argc, argv, 3, reply);
    if (!line)
        return -1;
    char data[datagram_size];
    int raw = std::strcmp(argv[0], "voip-send-raw") == 0;
    int n = sim_text_from_args(argc, argv, 2, data, sizeof data - 1);
    if (n < 0) {
        sim_reply_printf(reply, "bad escape or text too long");
        return -1;
    }
    if (!raw)
        data[n++] = '\n';
    return line_send(line, data, static_cast<size_t>(n), reply);
}

int cmd_ring(int argc, char **argv, sim_reply *reply)
{
    agent_line *line = one_line(argc, argv, 2, reply);
    if (!line)
        return -1;
    if (argc > 2) {
        char text[256];
        std::snprintf(text, sizeof text, "PDIAL %s", argv[2]);
        if (line_send_text(line, text, reply) < 0)
            return -1;
    }
    if (line_send_text(line, "rg", reply) < 0)
        return -1;
    far_stop(line);
    line->phase = FAR_RINGING;
    return 0;
}

int cmd_answer(int argc, char **argv, sim_reply *reply)
{
    agent_line *line = one_line(argc, argv, 2, reply);
    if (!line || line_send_text(line, "CONNECTED", reply) < 0)
        return -1;
    stop_timer(line->answer_timer);
    far_talk(line);
    return 0;
}

int cmd_hangup(int argc, char **argv, sim_reply *reply)
{
    agent_line *line = one_line(argc, argv, 2, reply);
    if (!line)
        return -1;
    far_stop(line);
    return line_send_text(line, "idle", reply);
}

int cmd_key(int argc, char **argv, sim_reply *reply)
{
    agent_line *line = one_line(argc, argv, 3, reply);
    if (!line)
        return -1;
    for (int i = 2; i < argc; i++) {
        for (const char *k = argv[i]; *k; k++) {
            char text[8];
            std::snprintf(text, sizeof text, "DTMF %c", *k);
            if (line_send_text(line, text, reply) < 0)
                return -1;
        }
    }
    return 0;
}

int cmd_register(int argc, char **argv, sim_reply *reply)
{
    if (argc != 3) {
        sim_reply_printf(reply, "usage: %s LINE|all on|off", argv[0]);
        return -1;
    }
    int first, last;
    int on = on_off(argv[2], reply);
    if (on < 0 || parse_lines(argv[1], 1, &first, &last, reply) < 0)
        return -1;
    int result = 0;
    for (int id = first; id <= last; id++)
        if (line_send_text(&lines[id], on ? "SVRD" : "RSIP", reply) < 0)
            result = -1;
    return result;
}

int parse_ms(const char *arg, int *ms, sim_reply *reply)
{
    char *end = nullptr;
    long value = std::strtol(arg, &end, 10);
    if (end == arg || *end != '\0' || value < 0 || value > 3600000) {
        sim_reply_printf(reply, "bad time %s (milliseconds, 0 to 3600000)", arg);
        return -1;
    }
    *ms = static_cast<int>(value);
    return 0;
}

int cmd_auto(int argc, char **argv, sim_reply *reply)
{
    if (argc < 3 || argc > 5) {
        sim_reply_printf(reply, "usage: %s LINE|all on|off [ANSWER_MS [HOLD_MS]]", argv[0]);
        return -1;
    }
    int first, last;
    int on = on_off(argv[2], reply);
    if (on < 0 || parse_lines(argv[1], 1, &first, &last, reply) < 0)
        return -1;
    int answer_ms = default_answer_ms;
    int hold_ms = default_hold_ms;
    if ((argc > 3 && parse_ms(argv[3], &answer_ms, reply) < 0) ||
        (argc > 4 && parse_ms(argv[4], &hold_ms, reply) < 0))
        return -1;
    for (int id = first; id <= last; id++) {
        agent_line *line = &lines[id];
        far_stop(line);
        line->far_on = on;
        line->answer_ms = answer_ms;
        line->hold_ms = hold_ms;
        if (on)
            sim_event(line->source, "auto on, answer after %d ms, hang up after %d ms", answer_ms,
                      hold_ms);
        else
            sim_event(line->source, "auto off");
    }
    return 0;
}

int cmd_socket(int argc, char **argv, sim_reply *reply)
{
    if (argc != 3) {
        sim_reply_printf(reply, "usage: %s LINE on|off", argv[0]);
        return -1;
    }
    agent_line *line = one_line(argc, argv, 3, reply);
    int on = on_off(argv[2], reply);
    if (!line || on < 0)
        return -1;
    if (!on) {
        if (line->fd >= 0) {
            socket_off(line);
            sim_event(line->source, "socket off: %s removed", line->own);
        }
        return 0;
    }
    if (line->fd >= 0)
        return 0;
    if (bind_line(line) < 0) {
        int err = errno;
        if (line->fd >= 0) {
            close(line->fd);
            line->fd = -1;
        }
        sim_reply_printf(reply, "cannot bind %s: %s", line->own, std::strerror(err));
        return -1;
    }
    static int exit_hook;
    if (!exit_hook)
        exit_hook = atexit(remove_rebound) == 0;
    line->rebound = 1;
    sim_event(line->source, "socket on: %s bound", line->own);
    return 0;
}

int cmd_sent(int argc, char **argv, sim_reply *reply)
{
    agent_line *line = one_line(argc, argv, 2, reply);
    if (!line)
        return -1;
    int oldest = line->history_count < history_size ? 0 : line->history_next;
    for (int i = 0; i < line->history_count; i++)
        sim_reply_printf(reply, "%s\n", line->history[(oldest + i) % history_size]);
    return 0;
}

}  // namespace

const sim_command sim_agent_commands[] = {
    {"voip-send", "LINE TEXT...",
     "send TEXT and a line feed as the line's voice agent (escapes \\n \\r \\t \\\\ \\xNN)",
     cmd_send},
    {"voip-send-raw", "LINE TEXT...",
     "send exactly TEXT as one datagram, no line feed added (same escapes)", cmd_send},
    {"voip-ring", "LINE [NUMBER]",
     "a VoIP call rings on the line: \"rg\", after \"PDIAL NUMBER\" when a number is given",
     cmd_ring},
    {"voip-answer", "LINE", "the VoIP far end answers: \"CONNECTED\"", cmd_answer},
    {"voip-hangup", "LINE", "the VoIP far end hangs up: \"idle\"", cmd_hangup},
    {"voip-key", "LINE KEYS", "the VoIP caller presses keys: \"DTMF K\", one datagram per key",
     cmd_key},
    {"voip-register", "LINE|all on|off",
     "the line's registration with the VoIP server: \"SVRD\" (on) or \"RSIP\" (off)", cmd_register},
    {"voip-auto", "LINE|all on|off [ANSWER_MS [HOLD_MS]]",
     "automatic far end: \"dl\" when the daemon sends \"hd\", \"wt\" when it sends a number "
     "and \"CONNECTED\" ANSWER_MS (1000) later; \"idle\" HOLD_MS (8000, 0 never) after the "
     "call is up",
     cmd_auto},
    {"voip-sent", "LINE", "what the daemon sent on the line, oldest first (last 64)", cmd_sent},
    {"voip-socket", "LINE on|off",
     "the line's agent socket: off closes it and removes its node, as an agent that died; on "
     "binds it again",
     cmd_socket},
    {nullptr, nullptr, nullptr, nullptr},
};

int sim_agent_init()
{
    if (board.lines < 1 || board.lines > max_lines)
        return -1;
    char tmp[4096];
    if (path_map("/tmp", tmp, sizeof tmp) < 0)
        return -1;
    // Another model may have made the directory already.
    if (mkdir(tmp, 0755) < 0 && errno != EEXIST) {
        std::fprintf(stderr, "ata-sim: mkdir %s: %s\n", tmp, std::strerror(errno));
        return -1;
    }
    for (int id = 0; id < board.lines; id++) {
        agent_line *line = &lines[id];
        *line = {};
        line->id = id;
        line->fd = -1;
        line->answer_ms = default_answer_ms;
        line->hold_ms = default_hold_ms;
        std::snprintf(line->source, sizeof line->source, "agent%d", id);
        line->answer_timer = create_timer(default_answer_ms, line, far_answer_due);
        line->hangup_timer = create_timer(default_hold_ms, line, far_hangup_due);
        if (!line->answer_timer || !line->hangup_timer)
            return -1;
        if (bind_line(line) < 0)
            return -1;
    }
    return 0;
}
