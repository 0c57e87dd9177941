// The view of the printed timeline. A periodic query is hidden while it repeats: the DSP's GPIO
// state query (twice a second) while its answer stays the same, and the module's network and
// call-state polls while their answers do. A poll's command is held back until its answer
// shows whether anything changed, so that a change appears with the question that found it.
// The daemon's log gets the same treatment for its copies of the serial lines, its LED levels
// and its heartbeat.
#include "view.h"

#include "console.h"
#include "sim.h"

#include "platform/loop.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct view_row {
    const char *name;
    const char *hides;
};

const view_row views[] = {
    {"calls",
     "the DSP's GPIO query, the module's polls while they repeat, LED levels, the heartbeat"},
    {"module", "the DSP's GPIO query while it repeats, LED levels"},
    {"all", "nothing"},
};

struct poll_row {
    const char *command;
    const char *answer;       // how its answer begins
    int after_other_traffic;  // shown again the first time after other module traffic
};

// The call-state poll also serves as the one-off "is the module free" before a dial: after
// other traffic of the module its first answer is the call's, not a repeat.
const poll_row polls[] = {
    {"AT+CSQ", "+CSQ:", 0},
    {"AT+CREG?", "+CREG:", 0},
    {"AT+CPAS", "+CPAS:", 1},
};
constexpr int npolls = sizeof polls / sizeof polls[0];

constexpr size_t max_text = 4096;

// One stream of lines (the timeline, the daemon's log) as the poll filter follows it.
struct poll_track {
    int echoes;              // the stream repeats each command (the module's echo)
    int open;                // the poll of the exchange under way
    int answered;            // its answer came
    int shown;               // and differed from the last: the rest of the exchange is shown
    char held[2][max_text];  // its command (and the echo the log adds), not shown yet
    int nheld;
    char last[npolls][128];
    int fresh[npolls];
};

enum { LINE_COMMAND, LINE_REPLY, LINE_OTHER_COMMAND, LINE_UNRELATED };

int view = VIEW_ALL;
int units;
poll_track timeline_polls = {0, -1, 0, 0, {}, 0, {}, {}};
poll_track log_polls = {1, -1, 0, 0, {}, 0, {}, {}};
char last_query[8][max_text];  // each DSP's last GPIO query, after its source
char heartbeat_object[64];     // whose heartbeat event the log showed last

int log_fd = -1;
char log_partial[max_text];
size_t log_partial_len;

int poll_index(const char *command)
{
    for (int i = 0; i < npolls; i++)
        if (std::strcmp(polls[i].command, command) == 0)
            return i;
    return -1;
}

int starts_with(const char *text, const char *prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

void print(const char *text)
{
    sim_console_write(text, std::strlen(text));
}

void release_held(poll_track *t)
{
    for (int i = 0; i < t->nheld; i++)
        print(t->held[i]);
    t->nheld = 0;
}

void close_exchange(poll_track *t)
{
    t->open = -1;
    t->answered = 0;
    t->shown = 0;
    t->nheld = 0;
}

void other_traffic(poll_track *t)
{
    for (int i = 0; i < npolls; i++)
        t->fresh[i] = 1;
}

// Feeds one line of a stream, already in its printed form (shown), with its role and the text
// that the role is read from. Prints what the view shows now.
void track_poll(poll_track *t, int role, const char *text, const char *shown)
{
    int hide = view == VIEW_CALLS;
    if (role == LINE_COMMAND) {
        int p = poll_index(text);
        // The log shows the daemon's command, then the module's echo of it.
        int echo = t->echoes && t->open == p && !t->answered && t->nheld < 2;
        if (!echo) {
            release_held(t);
            close_exchange(t);
            t->open = p;
        }
        if (hide && !t->shown)
            std::snprintf(t->held[t->nheld++], max_text, "%s", shown);
        else
            print(shown);
        return;
    }
    if (role == LINE_OTHER_COMMAND) {
        release_held(t);
        close_exchange(t);
        other_traffic(t);
        print(shown);
        return;
    }
    if (role == LINE_UNRELATED) {
        print(shown);
        return;
    }
    // A reply of the module.
    int p = t->open;
    if (p >= 0 && starts_with(text, polls[p].answer)) {
        int changed = std::strcmp(t->last[p], text) != 0 ||
                      (polls[p].after_other_traffic && t->fresh[p]);
        std::snprintf(t->last[p], sizeof t->last[p], "%s", text);
        t->fresh[p] = 0;
        t->answered = 1;
        t->shown = changed || !hide;
        if (t->shown) {
            release_held(t);
            print(shown);
        }
        t->nheld = 0;
        return;
    }
    if (p >= 0 && (std::strcmp(text, "OK") == 0 || std::strcmp(text, "ERROR") == 0)) {
        if (t->shown || !hide || text[0] == 'E') {
            release_held(t);
            print(shown);
        }
        close_exchange(t);
        return;
    }
    // Something the module says of its own accord (RING, +CMT, ...), or a reply to a command
    // that is not a poll.
    if (p < 0)
        other_traffic(t);
    print(shown);
}

// "1234 dsp0 rx ..." as printed: with the time's unit on a terminal.
void printed_form(const char *line, size_t n, char *out, size_t size)
{
    const char *space = static_cast<const char *>(std::memchr(line, ' ', n));
    if (!units || !space) {
        std::snprintf(out, size, "%.*s", static_cast<int>(n), line);
        return;
    }
    std::snprintf(out, size, "%*.*s ms%.*s", 7, static_cast<int>(space - line), line,
                  static_cast<int>(n - static_cast<size_t>(space - line)), space);
}

void show_log_line(const char *raw, size_t n)
{
    while (n > 0 && (raw[n - 1] == '\r' || raw[n - 1] == '\n'))
        n--;
    char line[max_text];
    std::snprintf(line, sizeof line, "%.*s", static_cast<int>(n), raw);
    // "12:00:00.123 ata[42] info place (file:line): TEXT": the time and place are the log's
    // own; what the person follows is the text.
    const char *text = line;
    const char *bracket = std::strstr(line, "]");
    const char *colon = bracket ? std::strstr(bracket, "): ") : nullptr;
    if (colon)
        text = colon + 3;
    // Serial lines come with their line ends; any other control byte is shown, not sent to
    // the terminal.
    char copy[max_text];
    size_t k = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    for (; *p && k + 5 < sizeof copy; p++) {
        if (*p == '\r')
            continue;
        if (*p < 0x20 || *p == 0x7f)
            k += static_cast<size_t>(std::snprintf(copy + k, sizeof copy - k, "\\x%02x", *p));
        else
            copy[k++] = static_cast<char>(*p);
    }
    copy[k] = '\0';
    size_t start = 0;
    while (copy[start] == ' ')
        start++;
    if (copy[start] == '\0')
        return;
    const char *body = copy + start;
    char shown[max_text + 32];
    std::snprintf(shown, sizeof shown, "%*sata: %s\n", units ? 11 : 9, "", body);

    // State machines log "OBJECT{STATE}: ..."; the LED machines' lines are their levels.
    const char *brace = std::strchr(body, '{');
    const char *close = brace ? std::strstr(brace, "}: ") : nullptr;
    int led = starts_with(body, "LED gpio ") ||
              (close &&
               (starts_with(brace + 1, "LED ") || std::strstr(close, "state change to LED ")));
    if (led && view != VIEW_ALL)
        return;
    if (close) {
        char object[64], state[128], self[160];
        std::snprintf(object, sizeof object, "%.*s", static_cast<int>(brace - body), body);
        std::snprintf(state, sizeof state, "%.*s", static_cast<int>(close - brace - 1), brace + 1);
        std::snprintf(self, sizeof self, "state change to %s", state);
        const char *after = close + 3;
        // The module's heartbeat, once a second, and the state it stays in after it.
        int beat = std::strcmp(after, "event GSMHeartBeat") == 0;
        int stays = std::strcmp(object, heartbeat_object) == 0 && std::strcmp(after, self) == 0;
        std::snprintf(heartbeat_object, sizeof heartbeat_object, "%s", beat ? object : "");
        if ((beat || stays) && view == VIEW_CALLS)
            return;
    }
    // The daemon logs each line it sends to the module and each it reads, the echo included.
    int role = LINE_UNRELATED;
    if (poll_index(body) >= 0)
        role = LINE_COMMAND;
    else if (body[0] == '+' || std::strcmp(body, "OK") == 0 || std::strcmp(body, "ERROR") == 0)
        role = LINE_REPLY;
    else if (starts_with(body, "AT"))
        role = LINE_OTHER_COMMAND;
    track_poll(&log_polls, role, body, shown);
}

// Shows the complete lines of what the pipe holds now; false once nothing more is there.
int read_log()
{
    char chunk[4096];
    ssize_t n = read(log_fd, chunk, sizeof chunk);
    if (n <= 0)
        return 0;
    for (ssize_t i = 0; i < n; i++) {
        if (chunk[i] == '\n' || log_partial_len + 1 >= sizeof log_partial) {
            show_log_line(log_partial, log_partial_len);
            log_partial_len = 0;
            if (chunk[i] == '\n')
                continue;
        }
        log_partial[log_partial_len++] = chunk[i];
    }
    return 1;
}

void on_log(void *, int, int)
{
    read_log();
}
}  // namespace

int sim_view_parse(const char *name)
{
    for (int i = 0; i < static_cast<int>(sizeof views / sizeof views[0]); i++)
        if (std::strcmp(views[i].name, name) == 0)
            return i;
    return -1;
}

const char *sim_view_name(int v)
{
    return views[v].name;
}

const char *sim_view_hides(int v)
{
    return views[v].hides;
}

void sim_view_set(int v)
{
    view = v;
}

int sim_view_get()
{
    return view;
}

void sim_view_set_units(int on)
{
    units = on;
}

void sim_view_timeline(const char *line, size_t n)
{
    char shown[max_text * 4 + 16];
    printed_form(line, n, shown, sizeof shown);
    char text[max_text * 4];
    std::snprintf(text, sizeof text, "%.*s", static_cast<int>(n > 0 ? n - 1 : 0), line);
    // "<ms> <source> <what>"
    char *source = std::strchr(text, ' ');
    char *what = source ? std::strchr(source + 1, ' ') : nullptr;
    if (!what) {
        print(shown);
        return;
    }
    *what++ = '\0';
    source++;
    if (std::strncmp(source, "dsp", 3) == 0 && starts_with(what, "rx ioctl 0x40045652 ")) {
        int line_id = source[3] - '0';
        if (line_id >= 0 && line_id < 8 && source[4] == '\0') {
            int repeat = std::strcmp(last_query[line_id], what) == 0;
            std::snprintf(last_query[line_id], max_text, "%s", what);
            if (repeat && view != VIEW_ALL)
                return;
        }
        print(shown);
        return;
    }
    int role = LINE_UNRELATED;
    if (std::strcmp(source, "module") == 0 && starts_with(what, "rx "))
        role = poll_index(what + 3) >= 0 ? LINE_COMMAND : LINE_OTHER_COMMAND;
    else if (std::strcmp(source, "module") == 0 && starts_with(what, "tx "))
        role = LINE_REPLY;
    track_poll(&timeline_polls, role, role == LINE_UNRELATED ? what : what + 3, shown);
}

int sim_view_follow_log(const char *path)
{
    struct stat st;
    if (stat(path, &st) < 0) {
        std::fprintf(stderr, "ata-sim: the daemon's log %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    // A file would read as ended at once, and stay so.
    if (!S_ISFIFO(st.st_mode)) {
        std::fprintf(stderr, "ata-sim: the daemon's log %s is not a named pipe\n", path);
        return -1;
    }
    log_fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (log_fd < 0 || register_sock(log_fd, LOOP_READABLE, nullptr, on_log) < 0) {
        std::fprintf(stderr, "ata-sim: cannot read the daemon's log %s: %s\n", path,
                     std::strerror(errno));
        return -1;
    }
    return 0;
}

void sim_view_stop()
{
    if (log_fd < 0)
        return;
    for (int round = 0; round < 256 && read_log(); round++) {
    }
    if (log_partial_len > 0)
        show_log_line(log_partial, log_partial_len);
    log_partial_len = 0;
    unregister_sock(log_fd);
    close(log_fd);
    log_fd = -1;
}
