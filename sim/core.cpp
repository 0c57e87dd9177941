// The simulator's core: the timeline that every model reports to, and the control interface
// (the socket DIR/sim/control, the console and a script file) whose command lines run through
// the built-in commands and every model's table.
#include "sim.h"

#include "console.h"
#include "view.h"

#include "platform/clock.h"
#include "platform/loop.h"
#include "platform/paths.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <regex.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// A growable byte buffer. The helpers keep len + 1 <= cap once data is allocated and leave a NUL
// at data[len], so data can also be read as a C string. Before the first append data is null,
// which callers have to allow for.
struct sim_buf {
    char *data;
    size_t len;
    size_t cap;
};

// What a command says while it runs. sim_reply_printf appends to it, and run_line turns the
// collected text into one answer afterwards, so a command can print piece by piece and still fail
// at the end.
struct sim_reply {
    sim_buf text;
};

namespace {

enum { INPUT_CLIENT, INPUT_CONSOLE, INPUT_SCRIPT };

// One source of command lines. Slots live in a fixed array, so the pointers given to timers and
// loop callbacks stay valid, but a slot can be closed by a failed send; test used again after
// anything that sends.
struct sim_input {
    int used;
    int kind;
    int fd;       // the client's socket; the console's stdin; -1 for a script
    int reading;  // fd is registered with the loop
    int eof;      // no more input will come
    sim_buf in;   // input not yet run
    // Bytes of in before this offset have been run. It never passes in.len, and both return to 0
    // when everything has been consumed.
    size_t in_pos;
    sim_buf out;  // client only: answers and timeline not yet sent
    int watching;
    int paused;  // in a "sleep" or a "wait"
    int sleeping;
    int waiting;
    // Holds a compiled expression only while waiting is 1; whoever clears waiting must regfree it
    // first, and just once.
    regex_t wait_re;
    // A copy of the expression for the timeout message, cut to 255 characters; matching uses
    // wait_re.
    char wait_text[256];
    int wait_ms;
    ata_timer *timer;  // end of the sleep, the wait's deadline, or a resume
};

// Clients, the console and a script share these slots: with both of the latter open, 32 are left
// for clients.
constexpr int max_inputs = 34;
constexpr size_t max_line = 4096;
// 1 MiB of input and, below, 16 MiB of output for each input; a client that goes past either is
// disconnected.
constexpr size_t max_pending_input = 1 << 20;
constexpr size_t max_pending_output = 16 << 20;
constexpr int max_args = 32;
constexpr int flush_interval_ms = 10;

sim_input inputs[max_inputs];
int timeline_fd = -1;
int print_timeline;
int listen_fd = -1;
char control_path[PATH_MAX];
// Identity of the socket file this process created, so that sim_core_stop removes that file and
// not one put there later.
struct stat control_stat;
int64_t start_ms;
int times_in_us;  // the timeline's times carry three decimals (microseconds)
ata_timer *flush_timer;
// Set by run_line around a command's run function and null otherwise. It is how watch, sleep and
// wait learn which input they act on.
sim_input *running_input;  // the input whose command runs now

// Makes room for more bytes plus the terminating NUL by doubling. An empty buffer asked for 600
// bytes needs 601, so the capacity goes 256, 512, 1024. On failure the old data and capacity stay
// as they were.
int buf_reserve(sim_buf *b, size_t more)
{
    if (b->len + more + 1 <= b->cap)
        return 0;
    size_t cap = b->cap ? b->cap : 256;
    while (cap < b->len + more + 1)
        cap *= 2;
    char *grown = static_cast<char *>(std::realloc(b->data, cap));
    if (!grown)
        return -1;
    b->data = grown;
    b->cap = cap;
    return 0;
}

int buf_append(sim_buf *b, const char *data, size_t n)
{
    if (buf_reserve(b, n) < 0)
        return -1;
    std::memcpy(b->data + b->len, data, n);
    b->len += n;
    b->data[b->len] = '\0';
    return 0;
}

void buf_vprintf(sim_buf *b, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
void buf_vprintf(sim_buf *b, const char *format, va_list ap)
{
    // The arguments are walked twice, once to measure and once to write, and a va_list cannot be
    // reused after vsnprintf, so the measuring pass takes a copy.
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (n < 0 || buf_reserve(b, static_cast<size_t>(n)) < 0)
        return;
    std::vsnprintf(b->data + b->len, static_cast<size_t>(n) + 1, format, ap);
    b->len += static_cast<size_t>(n);
}

void buf_free(sim_buf *b)
{
    std::free(b->data);
    *b = sim_buf{};
}

// Models hand in text that is escaped already (backslashes included); whatever control byte
// still slips through is shown escaped so that an event stays one line.
size_t show_text(const char *text, char *out, size_t size)
{
    size_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        // The longest escape is four characters and snprintf adds a NUL, so five bytes must
        // remain. Longer text is cut here, never in the middle of an escape.
        if (n + 5 >= size)
            break;
        if (*p == '\r' || *p == '\n' || *p == '\t') {
            out[n++] = '\\';
            out[n++] = *p == '\r' ? 'r' : *p == '\n' ? 'n' : 't';
        } else if (*p < 0x20 || *p > 0x7e) {
            // Byte 0x1b, for example, becomes the four characters \x1b; bytes above 0x7e, UTF-8
            // included, are shown the same way.
            n += static_cast<size_t>(std::snprintf(out + n, size - n, "\\x%02x", *p));
        } else {
            out[n++] = static_cast<char>(*p);
        }
    }
    out[n] = '\0';
    return n;
}

// Releases everything a slot owns and marks it free. Calling it on a free slot does nothing, so
// callers need not know whether a failed send closed the input already.
void close_input(sim_input *in)
{
    if (!in->used)
        return;
    // Must come before close: a closed descriptor's number can be given to a new file while the
    // loop still watches it.
    if (in->reading)
        unregister_sock(in->fd);
    // Only a client's socket belongs to the slot; the console's descriptor is standard input and a
    // script has none.
    if (in->kind == INPUT_CLIENT)
        close(in->fd);
    if (in->waiting)
        regfree(&in->wait_re);
    destroy_timer(in->timer);
    buf_free(&in->in);
    buf_free(&in->out);
    *in = sim_input{};
}

// Sends as much queued output as the socket takes without blocking. What is left stays at the
// front of the buffer for flush_all to retry; any other failure closes the input, so the caller's
// slot may be free on return.
void flush_input(sim_input *in)
{
    while (in->used && in->out.len > 0) {
        ssize_t n = send(in->fd, in->out.data, in->out.len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            close_input(in);
            return;
        }
        std::memmove(in->out.data, in->out.data + n, in->out.len - static_cast<size_t>(n));
        in->out.len -= static_cast<size_t>(n);
    }
    // One timer serves all clients. It is started by the first one that falls behind and stopped
    // by flush_all when none has output left.
    if (in->out.len > 0 && !timer_is_armed(flush_timer))
        start_timer(flush_timer, -1);
}

void flush_all(void *)
{
    int pending = 0;
    for (sim_input &in : inputs) {
        if (in.used && in.kind == INPUT_CLIENT) {
            flush_input(&in);
            // flush_input may have closed the client, so used is tested again before its output
            // counts as pending.
            pending |= in.used && in.out.len > 0;
        }
    }
    if (!pending)
        stop_timer(flush_timer);
}

// A client that has said all it will and has nothing left to receive is done.
void finish_client(sim_input *in)
{
    // A watcher is kept although its input has ended: a client may shut down its sending side and
    // go on reading the timeline. A paused input is kept because its answer is still to come.
    if (in->used && in->eof && !in->paused && in->in_pos >= in->in.len && !in->watching &&
        in->out.len == 0)
        close_input(in);
}

// The way out for answers and timeline lines. Console and script text goes straight to the
// terminal; client text is queued first and then flushed, which keeps it in order behind anything
// unsent.
void send_text(sim_input *in, const char *text, size_t n)
{
    if (!in->used || n == 0)
        return;
    if (in->kind != INPUT_CLIENT) {
        sim_console_write(text, n);
        return;
    }
    if (in->out.len + n > max_pending_output) {
        std::fprintf(stderr, "ata-sim: a control connection stopped reading; closed\n");
        close_input(in);
        return;
    }
    buf_append(&in->out, text, n);
    flush_input(in);
}

// The answer: the command's lines, then "ok", or "error" with the reason on one line. A person
// at the console or reading a script's output is spared the "ok"s.
void send_answer(sim_input *in, int rc, const char *text)
{
    sim_buf b = {};
    if (rc >= 0) {
        if (*text) {
            buf_append(&b, text, std::strlen(text));
            if (text[std::strlen(text) - 1] != '\n')
                buf_append(&b, "\n", 1);
        }
        // A client thus gets "ok" as the end mark of every successful answer: a reply of "8"
        // without a newline arrives as "8\nok\n".
        if (in->kind == INPUT_CLIENT)
            buf_append(&b, "ok\n", 3);
    } else {
        buf_append(&b, "error", 5);
        const char *p = text;
        while (*p == '\n' || *p == ' ')
            p++;
        if (*p)
            buf_append(&b, " ", 1);
        for (; *p; p++) {
            char c = *p == '\n' ? ' ' : *p;
            // Drops a blank before another newline or the end, so that the reason stays on one
            // line without trailing spaces: "a\n\nb\n" becomes "a b".
            if (c == ' ' && (p[1] == '\0' || p[1] == '\n'))
                continue;
            buf_append(&b, &c, 1);
        }
        buf_append(&b, "\n", 1);
    }
    if (b.data)
        send_text(in, b.data, b.len);
    buf_free(&b);
}

// Hands one finished line, newline included, to the timeline file, the printed view, the watchers
// and the waiting inputs, in that order. Sending reports no event itself, so this does not call
// back into sim_event.
void emit_line(const char *line, size_t n)
{
    if (timeline_fd >= 0)
        sim_write_all(timeline_fd, line, n);
    if (print_timeline)
        sim_view_timeline(line, n);
    for (sim_input &in : inputs) {
        if (in.used && in.watching)
            send_text(&in, line, n);
        if (in.used && in.waiting) {
            char text[max_line * 4];
            // The newline is left out of the copy so that "$" in an expression matches at the end
            // of the event.
            size_t len = n - 1 < sizeof text - 1 ? n - 1 : sizeof text - 1;
            std::memcpy(text, line, len);
            text[len] = '\0';
            if (regexec(&in.wait_re, text, 0, nullptr, 0) != 0)
                continue;
            regfree(&in.wait_re);
            in.waiting = 0;
            // With the timeline printed, the view has been handed this line already, and sending
            // it again could show it twice. A client gets it as the result of its wait, before the
            // "ok".
            if (in.kind == INPUT_CLIENT || !print_timeline)
                send_text(&in, line, n);
            send_answer(&in, 0, "");
            // The input goes on from the loop, not from inside whoever reported this event.
            set_timer_interval(in.timer, 0);
            start_timer(in.timer, 1);
        }
    }
}

void run_input(sim_input *in);

// Ends whatever held the input. If waiting is still set, the deadline passed without a match; if
// sleeping is set, the sleep is over. With neither, emit_line has answered a matched wait already
// and only the resume is left.
void on_input_timer(void *ctx)
{
    sim_input *in = static_cast<sim_input *>(ctx);
    if (in->waiting) {
        regfree(&in->wait_re);
        in->waiting = 0;
        char reason[400];
        std::snprintf(reason, sizeof reason, "nothing matched %s within %d ms", in->wait_text,
                      in->wait_ms);
        send_answer(in, -1, reason);
    } else if (in->sleeping) {
        send_answer(in, 0, "");
    }
    in->sleeping = 0;
    in->paused = 0;
    // paused has to be cleared first, as run_input runs nothing while it is set. Commands queued
    // during the pause run now.
    run_input(in);
}

// Accepts a whole decimal number from 0 to 3600000 (one hour). "10x" fails on the leftover text,
// and a number too big for long comes back from strtol as LONG_MAX, which the upper limit rejects.
int parse_ms(const char *text, int *ms)
{
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v < 0 || v > 3600000)
        return -1;
    *ms = static_cast<int>(v);
    return 0;
}

// Declared ahead because the built-in table names cmd_help, while its body walks groups, which
// contains that table.
int cmd_help(int argc, char **argv, sim_reply *reply);
int cmd_lines(int, char **, sim_reply *reply)
{
    sim_reply_printf(reply, "%d\n", board.lines);
    return 0;
}

// Joins the words with single spaces, so runs of blanks in the typed line shrink to one. The note
// is an ordinary event: it can end another input's wait.
int cmd_note(int argc, char **argv, sim_reply *)
{
    sim_buf b = {};
    for (int i = 1; i < argc; i++) {
        if (i > 1)
            buf_append(&b, " ", 1);
        buf_append(&b, argv[i], std::strlen(argv[i]));
    }
    sim_event("note", "%s", b.data ? b.data : "");
    buf_free(&b);
    return 0;
}

int cmd_times(int argc, char **argv, sim_reply *reply)
{
    if (argc != 2 || (std::strcmp(argv[1], "ms") != 0 && std::strcmp(argv[1], "us") != 0)) {
        sim_reply_printf(reply, "usage: times ms|us");
        return -1;
    }
    times_in_us = argv[1][0] == 'u';
    return 0;
}

int cmd_show(int argc, char **argv, sim_reply *reply)
{
    // No argument means the current view, which is set again unchanged and described; too many
    // arguments give -1 and so the usage text.
    int v = argc == 2 ? sim_view_parse(argv[1]) : argc == 1 ? sim_view_get() : -1;
    if (v < 0) {
        sim_reply_printf(reply, "usage: show [calls|module|all]");
        return -1;
    }
    sim_view_set(v);
    sim_reply_printf(reply, "showing %s; hidden: %s", sim_view_name(v), sim_view_hides(v));
    return 0;
}

int cmd_stop(int, char **, sim_reply *)
{
    // run_line still answers this command after it returns, and sim_core_stop gives that answer
    // time to reach the client.
    loop_stop();
    return 0;
}

// Only checks the arguments and the kind of input. run_line does the switch after the "ok" has
// been sent, so that the answer comes before the first timeline line.
int cmd_watch(int argc, char **argv, sim_reply *reply)
{
    if (argc > 2 || (argc == 2 && std::strcmp(argv[1], "new") != 0)) {
        sim_reply_printf(reply, "usage: watch [new]");
        return -1;
    }
    if (running_input->kind != INPUT_CLIENT) {
        sim_reply_printf(reply, "only a control connection can watch");
        return -1;
    }
    return 0;
}

// Holds only the input that asked; the loop and the other inputs go on. Returning 1 tells run_line
// not to answer yet: on_input_timer does so when the time is up.
int cmd_sleep(int argc, char **argv, sim_reply *reply)
{
    int ms;
    if (argc != 2 || parse_ms(argv[1], &ms) < 0) {
        sim_reply_printf(reply, "usage: sleep MS (0 to 3600000)");
        return -1;
    }
    sim_input *in = running_input;
    in->paused = 1;
    in->sleeping = 1;
    set_timer_interval(in->timer, ms);
    start_timer(in->timer, 1);
    return 1;
}

// The expression is the rest of the line, so that it can hold spaces.
int cmd_wait(int argc, char **argv, sim_reply *reply)
{
    int ms;
    if (argc < 3 || parse_ms(argv[1], &ms) < 0) {
        sim_reply_printf(reply, "usage: wait MS REGEX...");
        return -1;
    }
    // The line was split at blanks already, so the words are joined again with one space; an
    // expression that needs several blanks in a row must say so, as in " {2}".
    sim_buf pattern = {};
    for (int i = 2; i < argc; i++) {
        if (i > 2)
            buf_append(&pattern, " ", 1);
        buf_append(&pattern, argv[i], std::strlen(argv[i]));
    }
    if (!pattern.data)
        return -1;
    sim_input *in = running_input;
    // An extended expression; no match positions are kept, since only match or no match matters.
    int rc = regcomp(&in->wait_re, pattern.data, REG_EXTENDED | REG_NOSUB);
    std::snprintf(in->wait_text, sizeof in->wait_text, "%s", pattern.data);
    buf_free(&pattern);
    if (rc != 0) {
        char why[200];
        regerror(rc, &in->wait_re, why, sizeof why);
        sim_reply_printf(reply, "bad regular expression: %s", why);
        return -1;
    }
    // Set only after regcomp succeeded, because close_input, emit_line and on_input_timer all take
    // it to mean that wait_re must be freed.
    in->waiting = 1;
    in->paused = 1;
    in->wait_ms = ms;
    set_timer_interval(in->timer, ms);
    start_timer(in->timer, 1);
    return 1;
}

// As in every command table here, the entry with a null name ends it; the loops over the tables
// rely on that.
const sim_command builtin_commands[] = {
    {"help", "[NAME]", "list the commands, or show one", cmd_help},
    {"lines", "", "the number of lines the board has", cmd_lines},
    {"watch", "[new]", "turn this connection into the timeline (from the start, or from now)",
     cmd_watch},
    {"note", "TEXT", "put a line of text into the timeline", cmd_note},
    {"sleep", "MS", "run this input's next command MS milliseconds later", cmd_sleep},
    {"wait", "MS REGEX...", "hold this input until a timeline line matches, at most MS ms",
     cmd_wait},
    {"times", "ms|us", "the timeline's times from now on: whole milliseconds, or with microseconds",
     cmd_times},
    {"show", "[calls|module|all]",
     "what the printed timeline shows: calls (periodic traffic hidden), module's polls too, all",
     cmd_show},
    {"stop", "", "stop the simulator", cmd_stop},
    {nullptr, nullptr, nullptr, nullptr},
};

struct command_group {
    const char *title;
    const sim_command *table;
};

// The order counts: find_command takes the first table that has the name, so a built-in command
// wins over a model's command of the same name.
const command_group groups[] = {
    {"simulator", builtin_commands},     {"gsm module", sim_gsm_commands},
    {"dsp", sim_dsp_commands},           {"gpio", sim_gpio_commands},
    {"voice agent", sim_agent_commands}, {"files", sim_files_commands},
};

const sim_command *find_command(const char *name)
{
    for (const command_group &g : groups)
        for (const sim_command *c = g.table; c->name; c++)
            if (std::strcmp(c->name, name) == 0)
                return c;
    return nullptr;
}

void help_row(sim_reply *reply, const sim_command *c)
{
    char usage[128];
    std::snprintf(usage, sizeof usage, "%s %s", c->name, c->args ? c->args : "");
    sim_reply_printf(reply, "  %-30s %s\n", usage, c->help ? c->help : "");
}

int cmd_help(int argc, char **argv, sim_reply *reply)
{
    if (argc > 1) {
        const sim_command *c = find_command(argv[1]);
        if (!c) {
            sim_reply_printf(reply, "no command '%s'", argv[1]);
            return -1;
        }
        help_row(reply, c);
        return 0;
    }
    for (const command_group &g : groups) {
        // A table that holds only its end mark gets no heading.
        if (!g.table->name)
            continue;
        sim_reply_printf(reply, "%s:\n", g.title);
        for (const sim_command *c = g.table; c->name; c++)
            help_row(reply, c);
    }
    return 0;
}

// Words are separated by spaces; models take their own escapes (\n, \xNN) inside words.
int split_words(char *line, char **argv)
{
    int argc = 0;
    char *p = line;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '\0')
            return argc;
        if (argc == max_args)
            return -1;
        argv[argc++] = p;
        while (*p && *p != ' ' && *p != '\t')
            p++;
        if (*p)
            *p++ = '\0';
    }
}

// Sends the timeline file from its start. pread uses an offset of its own, and lines are appended
// with O_APPEND, so reading does not disturb the writing.
void replay_timeline(sim_input *in)
{
    char chunk[65536];
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(timeline_fd, chunk, sizeof chunk, at);
        if (n <= 0)
            break;
        send_text(in, chunk, static_cast<size_t>(n));
        at += n;
    }
}

// Runs one command line to its answer. Blank lines and lines starting with "#" are skipped without
// an event or an answer, so a client must not wait for "ok" after them.
void run_line(sim_input *in, char *line)
{
    while (*line == ' ' || *line == '\t')
        line++;
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t'))
        line[--n] = '\0';
    if (*line == '\0' || *line == '#')
        return;
    // Reported before the command runs, so its effects follow it in the timeline. It also keeps a
    // "wait" from matching its own command line, as the expression is not active yet.
    sim_event("sim", "command %s", line);
    // One place more than split_words can fill, for the null that ends the list.
    char *argv[max_args + 1];
    int argc = split_words(line, argv);
    if (argc < 0) {
        send_answer(in, -1, "too many words");
        return;
    }
    argv[argc] = nullptr;
    const sim_command *c = find_command(argv[0]);
    if (!c) {
        char why[128];
        std::snprintf(why, sizeof why, "unknown command '%.64s' (try help)", argv[0]);
        send_answer(in, -1, why);
        return;
    }
    sim_reply reply = {};
    running_input = in;
    int rc = c->run(argc, argv, &reply);
    running_input = nullptr;
    // sleep and wait return 1 when they hold the input: they answer when they end.
    if (rc != 1 || (c->run != cmd_sleep && c->run != cmd_wait))
        send_answer(in, rc < 0 ? -1 : 0, reply.text.data ? reply.text.data : "");
    buf_free(&reply.text);
    // The answer just sent may have closed the input, hence the test of used. Replay comes before
    // watching is set: the file holds every line up to now, later lines come from emit_line, and
    // none is sent twice.
    if (rc >= 0 && c->run == cmd_watch && in->used) {
        if (argc == 1)
            replay_timeline(in);
        in->watching = 1;
    }
}

// Runs the queued lines until the input is empty, paused, closed or holds only part of a line. It
// is called again when more input comes, when a pause ends and at the end of input.
void run_input(sim_input *in)
{
    while (in->used && !in->paused) {
        char *start = in->in.data ? in->in.data + in->in_pos : nullptr;
        size_t left = in->in.len - in->in_pos;
        if (left == 0)
            break;
        char *nl = static_cast<char *>(std::memchr(start, '\n', left));
        // Without a newline the rest may still grow, so it waits; once the input has ended it is
        // run as the last line.
        if (!nl && !in->eof)
            break;
        size_t n = nl ? static_cast<size_t>(nl - start) : left;
        // Moved on before the line runs, so that a command which pauses the input is not run again
        // on resuming.
        in->in_pos += nl ? n + 1 : n;
        // Lets lines that end in "\r\n" work like those ending in "\n".
        if (n > 0 && start[n - 1] == '\r')
            n--;
        if (n >= max_line) {
            send_answer(in, -1, "line too long");
            continue;
        }
        // A copy, because trimming and splitting write into the line and closing the input during
        // a command frees the queue.
        char line[max_line];
        std::memcpy(line, start, n);
        line[n] = '\0';
        run_line(in, line);
    }
    if (!in->used)
        return;
    if (in->in_pos == in->in.len)
        in->in.len = in->in_pos = 0;
    // The end of input means something different for each kind: the console's end stops the
    // simulator, a script's just frees its slot, and a client stays while it watches or has output
    // to receive.
    if (in->eof && !in->paused && in->in_pos >= in->in.len) {
        if (in->kind == INPUT_CONSOLE) {
            sim_event("sim", "console closed");
            loop_stop();
            close_input(in);
        } else if (in->kind == INPUT_SCRIPT) {
            close_input(in);
        } else {
            finish_client(in);
        }
    }
}

// Queues a line from the editor with its newline restored, which run_input needs to find the end.
// Lines typed during a sleep or a wait stay queued until it is over.
void console_line(void *ctx, const char *line, size_t n)
{
    sim_input *in = static_cast<sim_input *>(ctx);
    if (in->in.len + n + 1 > max_pending_input)
        return;
    buf_append(&in->in, line, n);
    buf_append(&in->in, "\n", 1);
    run_input(in);
}

// Reached by Ctrl-D in the editor or when standard input ends. It stops watching the descriptor
// first, since one at its end would keep reporting as readable.
void console_end(void *ctx)
{
    sim_input *in = static_cast<sim_input *>(ctx);
    if (in->reading)
        unregister_sock(in->fd);
    in->reading = 0;
    in->eof = 1;
    run_input(in);
}

// The console on a terminal: keys go through the line editor, which hands in whole lines.
void on_console_keys(void *ctx, int, int fd)
{
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0)
        console_end(ctx);
    else
        sim_console_keys(chunk, static_cast<size_t>(n), console_line, console_end, ctx);
}

// Takes the first free slot and gives it a timer. On null the caller still owns fd and has to
// close it, as on_connect does.
sim_input *new_input(int kind, int fd)
{
    for (sim_input &in : inputs) {
        if (in.used)
            continue;
        in = sim_input{};
        in.timer = create_timer(0, &in, on_input_timer);
        if (!in.timer)
            return nullptr;
        in.used = 1;
        in.kind = kind;
        in.fd = fd;
        return &in;
    }
    return nullptr;
}

// Reads for clients and for a console in plain mode. Each call takes one chunk of up to 4096
// bytes; a line split over chunks waits in the queue for its newline.
void on_readable(void *ctx, int, int fd)
{
    sim_input *in = static_cast<sim_input *>(ctx);
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        unregister_sock(fd);
        in->reading = 0;
        in->eof = 1;
    } else if (in->in.len + static_cast<size_t>(n) > max_pending_input) {
        std::fprintf(stderr, "ata-sim: too much input waiting on a control connection; closed\n");
        close_input(in);
        return;
    } else {
        // Moves input not yet run to the front before appending, so that the buffer does not grow
        // by what has been run.
        if (in->in_pos > 0) {
            std::memmove(in->in.data, in->in.data + in->in_pos, in->in.len - in->in_pos);
            in->in.len -= in->in_pos;
            in->in_pos = 0;
        }
        buf_append(&in->in, chunk, static_cast<size_t>(n));
    }
    run_input(in);
    if (in->used && in->eof && in->kind == INPUT_CLIENT)
        finish_client(in);
}

void on_connect(void *, int, int fd)
{
    // Non-blocking, so that a slow client cannot hold up the loop, and closed on exec, so that
    // child programs do not inherit it.
    int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0)
        return;
    sim_input *in = new_input(INPUT_CLIENT, c);
    if (!in) {
        const char full[] = "error too many control connections\n";
        send(c, full, sizeof full - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        close(c);
        return;
    }
    if (register_sock(c, LOOP_READABLE, in, on_readable) < 0) {
        close_input(in);
        return;
    }
    in->reading = 1;
}

// Reads what cannot be watched by the loop (a regular file) in one go.
int slurp(sim_input *in, int fd)
{
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        if (in->in.len + static_cast<size_t>(n) > max_pending_input) {
            // Gives the callers, who report errno, a fitting reason for a file that is too long.
            errno = EFBIG;
            return -1;
        }
        buf_append(&in->in, chunk, static_cast<size_t>(n));
    }
    // Set with all the text in the queue, so that run_input also runs a last line that lacks its
    // newline.
    in->eof = 1;
    return 0;
}

int unix_address(const char *path, struct sockaddr_un *a)
{
    size_t n = std::strlen(path);
    *a = sockaddr_un{};
    a->sun_family = AF_UNIX;
    // The NUL must fit as well, so a path exactly as long as sun_path is refused.
    if (n >= sizeof a->sun_path)
        return -1;
    std::memcpy(a->sun_path, path, n + 1);
    return 0;
}

// Tells a live server from a leftover socket file: connecting succeeds only while some process
// listens, and a file left by a process that ended refuses.
int other_simulator_serves(const char *path)
{
    struct sockaddr_un a;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    unix_address(path, &a);
    int rc = connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    close(fd);
    return rc == 0;
}

int open_control_socket()
{
    char fresh[PATH_MAX];
    struct sockaddr_un a;
    if (path_map("/sim/control", control_path, sizeof control_path) < 0 ||
        path_map("/sim/control.new", fresh, sizeof fresh) < 0 || unix_address(fresh, &a) < 0) {
        std::fprintf(stderr, "ata-sim: the root's path is too long for a control socket\n");
        return -1;
    }
    if (other_simulator_serves(control_path)) {
        std::fprintf(stderr, "ata-sim: another simulator serves %s already\n", board.root);
        return -1;
    }
    listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // bind fails if the name exists, so a file left by an earlier start that did not finish is
    // removed first.
    unlink(fresh);
    // Bound and listening under another name first, so that whoever sees "control" appear
    // can connect at once.
    if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) < 0 ||
        chmod(fresh, 0600) < 0 || listen(listen_fd, 16) < 0 || rename(fresh, control_path) < 0 ||
        stat(control_path, &control_stat) < 0 ||
        register_sock(listen_fd, LOOP_READABLE, nullptr, on_connect) < 0) {
        std::fprintf(stderr, "ata-sim: cannot serve %s: %s\n", control_path, std::strerror(errno));
        return -1;
    }
    return 0;
}

// find_command returns the first entry with a name, so an entry that is not found under its own
// name can never be run by it.
void warn_duplicate_commands()
{
    for (const command_group &g : groups)
        for (const sim_command *c = g.table; c->name; c++)
            if (find_command(c->name) != c)
                std::fprintf(stderr, "ata-sim: command '%s' of %s is hidden by another\n", c->name,
                             g.title);
}
}  // namespace

void sim_write_all(int fd, const char *data, size_t n)
{
    // write may take only part of the data, so it goes on from there. Any error but an interrupted
    // call drops the rest without a report.
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        data += w;
        n -= static_cast<size_t>(w);
    }
}

// Counts through the tables in the order of help, so callers can list the names with i from 0
// until null. A name that two tables have comes up twice.
const char *sim_command_name(int i)
{
    for (const command_group &g : groups)
        for (const sim_command *c = g.table; c->name; c++)
            if (i-- == 0)
                return c->name;
    return nullptr;
}

void sim_reply_printf(sim_reply *reply, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    buf_vprintf(&reply->text, format, ap);
    va_end(ap);
}

// The entry point for timeline lines: "TIME SOURCE TEXT", with the time counted from
// sim_core_init. Text beyond 4095 bytes is cut before escaping.
void sim_event(const char *source, const char *format, ...)
{
    char text[max_line];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    char line[max_line * 4];
    int head;
    if (times_in_us) {
        // Read from the same monotonic clock as clock_now_ms, so that both kinds of time agree.
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        long long us = static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 -
                       static_cast<long long>(start_ms) * 1000;
        // 1234567 microseconds print as "1234.567", still in milliseconds.
        head = std::snprintf(line, sizeof line, "%lld.%03lld %s ", us / 1000, us % 1000, source);
    } else {
        head = std::snprintf(line, sizeof line, "%lld %s ",
                             static_cast<long long>(clock_now_ms() - start_ms), source);
    }
    if (head < 0)
        return;
    size_t n = static_cast<size_t>(head);
    // The size given leaves one byte of line free for the newline added next.
    n += show_text(text, line + n, sizeof line - n - 1);
    line[n++] = '\n';
    emit_line(line, n);
}

int sim_core_init(int print)
{
    // Comes first because the time of every event is counted from it.
    start_ms = clock_now_ms();
    print_timeline = print;
    sim_view_set_units(print && isatty(1));
    char path[PATH_MAX];
    if (path_map("/sim/timeline", path, sizeof path) < 0)
        return -1;
    // Emptied at each start, so that a replay holds this run only; opened for reading too, because
    // replay_timeline reads through the same descriptor.
    timeline_fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (timeline_fd < 0) {
        std::fprintf(stderr, "ata-sim: cannot write %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    flush_timer = create_timer(flush_interval_ms, nullptr, flush_all);
    if (!flush_timer)
        return -1;
    return open_control_socket();
}

int sim_core_ready(int interactive, const char *script, int view)
{
    warn_duplicate_commands();
    sim_input *s = nullptr;
    if (script) {
        int fd = open(script, O_RDONLY | O_CLOEXEC);
        s = fd >= 0 ? new_input(INPUT_SCRIPT, -1) : nullptr;
        int rc = s ? slurp(s, fd) : -1;
        // close may change errno, so the reason for the failure is kept for the message.
        int saved = errno;
        if (fd >= 0)
            close(fd);
        if (rc < 0) {
            std::fprintf(stderr, "ata-sim: cannot read the script %s: %s\n", script,
                         std::strerror(saved));
            return -1;
        }
    }
    if (view >= 0)
        sim_view_set(view);
    // The script has been read by now but not run, so an unreadable script fails the start before
    // "ready" appears and the script's commands follow it.
    sim_event("sim", "ready");
    if (interactive) {
        sim_input *in = new_input(INPUT_CONSOLE, 0);
        if (!in)
            return -1;
        struct stat st;
        int editing = sim_console_open();
        if (editing < 0)
            return -1;
        // A view asked for by the caller wins; otherwise only a console with the editor gets the
        // calls view.
        if (view < 0 && editing)
            sim_view_set(VIEW_CALLS);
        if (editing) {
            if (register_sock(0, LOOP_READABLE, in, on_console_keys) < 0)
                return -1;
            // Tells close_input that the descriptor has to be taken out of the loop.
            in->reading = 1;
        } else if (fstat(0, &st) == 0 &&
                   (isatty(0) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
            if (register_sock(0, LOOP_READABLE, in, on_readable) < 0)
                return -1;
            // A terminal, pipe or socket can be watched as input comes; anything else, such as a
            // regular file, is read whole in the branch below.
            in->reading = 1;
        } else if (slurp(in, 0) < 0) {
            std::fprintf(stderr, "ata-sim: cannot read the console: %s\n", std::strerror(errno));
            return -1;
        }
        // Text read whole brings no readable event later, so its commands have to be started here.
        run_input(in);
    }
    if (s)
        run_input(s);
    return 0;
}

void sim_core_stop()
{
    // Reported while the timeline file, the view and the watchers can all still receive it.
    sim_event("sim", "stop");
    sim_view_stop();
    sim_console_close();
    // What the clients were sent last (the answer to "stop" among it) gets a moment to leave.
    int64_t deadline = clock_now_ms() + 1000;
    // The deadline is shared, so all clients together delay the exit by about a second at most,
    // not a second each.
    for (sim_input &in : inputs) {
        while (in.used && in.kind == INPUT_CLIENT && in.out.len > 0) {
            int left = static_cast<int>(deadline - clock_now_ms());
            struct pollfd p = {in.fd, POLLOUT, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0)
                break;
            flush_input(&in);
        }
        close_input(&in);
    }
    if (listen_fd >= 0) {
        unregister_sock(listen_fd);
        close(listen_fd);
        listen_fd = -1;
        struct stat st;
        // Inode and device must both match the file made at start; if another simulator has put
        // its own socket there, it stays.
        if (stat(control_path, &st) == 0 && st.st_ino == control_stat.st_ino &&
            st.st_dev == control_stat.st_dev)
            unlink(control_path);
    }
    // Only after the inputs are closed, since flush_input uses this timer.
    destroy_timer(flush_timer);
    flush_timer = nullptr;
    if (timeline_fd >= 0)
        close(timeline_fd);
    timeline_fd = -1;
}
