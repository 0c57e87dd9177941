// The console's line editor: the terminal in non-canonical mode, one line "sim> " that is
// drawn again under every output, the editing keys a shell has (arrows, Home, End, Ctrl-A,
// Ctrl-E, Ctrl-U, Ctrl-K, Ctrl-W), history on Up and Down, and Tab completing command names.
// Ctrl-C still interrupts: the terminal keeps its signal keys.
#include "console.h"

#include "sim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Keys come in as raw bytes through sim_console_keys, which edits one shared line and cursor,
// hands finished lines to the caller's callback and draws the prompt once per batch. Output meant
// to appear while the console is open goes through sim_console_write, which clears the prompt
// line, prints and draws it again. All state sits in one static editor, so an escape sequence
// split between two calls carries on where it stopped. sim_console_open must succeed with 1 before
// keys have any effect, and sim_console_close gives the terminal its old settings back.
constexpr size_t max_line = 4096;
constexpr int max_history = 200;
const char prompt[] = "sim> ";
constexpr size_t prompt_len = sizeof prompt - 1;

// Between keys 0 <= pos <= len < max_line holds and line[len] is the terminating zero; the editing
// functions rely on both.
struct editor {
    int on;
    struct termios saved;
    char line[max_line];
    size_t len;
    size_t pos;
    size_t shown_from;  // the first character the prompt line shows
    char *history[max_history];
    int nhistory;
    int browsing;          // the history entry shown; nhistory for the line being typed
    char draft[max_line];  // the line being typed, kept while browsing
    int escape;            // inside an escape sequence: bytes of it so far
    char sequence[8];
};

editor E;

void puts_out(const char *text)
{
    sim_write_all(1, text, std::strlen(text));
}

// The fallback also covers very narrow terminals: redraw subtracts the prompt and one more column
// from this unsigned value, so a width below 6 would wrap round to a huge one.
size_t columns()
{
    struct winsize ws;
    if (ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > prompt_len + 10)
        return ws.ws_col;
    return 80;
}

// One terminal line: as much of the edited line as fits, scrolled so that the cursor shows.
void redraw()
{
    // One column stays free for the cursor after the last character. At 80 columns room is 74, so
    // prompt and text fill at most 79 and the cursor can stand in the 80th without wrapping.
    size_t room = columns() - prompt_len - 1;
    // Erasing can leave the cursor left of the window. Pulling shown_from back to pos also keeps
    // it at or below len, which the unsigned subtraction below needs.
    if (E.pos < E.shown_from)
        E.shown_from = E.pos;
    if (E.pos - E.shown_from > room)
        E.shown_from = E.pos - room;
    size_t n = E.len - E.shown_from < room ? E.len - E.shown_from : room;
    char out[max_line + 64];
    int k = std::snprintf(out, sizeof out, "\r%s%.*s\x1b[K\r", prompt, static_cast<int>(n),
                          E.line + E.shown_from);
    // The text ends with a carriage return, so the cursor is moved right from column 0 by prompt
    // plus offset: pos 10 with shown_from 0 gives 15.
    size_t column = prompt_len + E.pos - E.shown_from;
    if (k > 0 && column > 0)
        k += std::snprintf(out + k, sizeof out - static_cast<size_t>(k), "\x1b[%zuC", column);
    if (k > 0)
        sim_write_all(1, out, static_cast<size_t>(k));
}

// The text must not lie inside E.line, since it is formatted straight into that buffer; callers
// pass the draft, a history entry or a literal.
void set_line(const char *text)
{
    std::snprintf(E.line, sizeof E.line, "%s", text);
    E.len = E.pos = std::strlen(E.line);
    E.shown_from = 0;
}

void insert(const char *text, size_t n)
{
    // All or nothing: text that would not leave room for the terminating zero is refused with a
    // bell, so the longest line is 4095 characters.
    if (E.len + n >= max_line) {
        puts_out("\a");
        return;
    }
    std::memmove(E.line + E.pos + n, E.line + E.pos, E.len - E.pos);
    std::memcpy(E.line + E.pos, text, n);
    E.len += n;
    E.pos += n;
    E.line[E.len] = '\0';
}

// Needs from <= to <= len. The cursor ends at from, which suits deletion on either side of it.
void erase(size_t from, size_t to)
{
    std::memmove(E.line + from, E.line + to, E.len - to);
    E.len -= to - from;
    E.pos = from;
    E.line[E.len] = '\0';
}

// Keeps its own copy. Only a repeat of the newest entry is skipped; an older duplicate is stored
// again. At 200 entries the oldest is freed and the rest move down one.
void remember(const char *line)
{
    if (*line == '\0' || (E.nhistory > 0 && std::strcmp(E.history[E.nhistory - 1], line) == 0))
        return;
    char *copy = strdup(line);
    if (!copy)
        return;
    if (E.nhistory == max_history) {
        std::free(E.history[0]);
        std::memmove(E.history, E.history + 1, sizeof E.history[0] * (max_history - 1));
        E.nhistory--;
    }
    E.history[E.nhistory++] = copy;
}

void browse(int step)
{
    int to = E.browsing + step;
    if (to < 0 || to > E.nhistory) {
        puts_out("\a");
        return;
    }
    // Only the line being typed is saved. Changes made to a displayed history entry are lost on
    // the next step, because the stored copy is not touched.
    if (E.browsing == E.nhistory)
        std::snprintf(E.draft, sizeof E.draft, "%s", E.line);
    E.browsing = to;
    set_line(to == E.nhistory ? E.draft : E.history[to]);
}

// Tab: the word under the cursor is a command's name when it is the first word, or the word
// after "help". A single match is completed with a space after it; several are completed as far
// as they agree, and listed when that adds nothing.
void complete()
{
    size_t start = E.pos;
    while (start > 0 && E.line[start - 1] != ' ')
        start--;
    size_t first = 0;
    while (first < E.len && E.line[first] == ' ')
        first++;
    int is_name = start == first;
    if (!is_name) {
        size_t end = first;
        while (end < E.len && E.line[end] != ' ')
            end++;
        size_t second = end;
        while (second < E.len && E.line[second] == ' ')
            second++;
        is_name = end - first == 4 && std::strncmp(E.line + first, "help", 4) == 0 &&
                  start == second;
    }
    if (!is_name) {
        puts_out("\a");
        return;
    }
    // Only the part of the word before the cursor is compared; with nothing typed, every command
    // name matches.
    size_t typed = E.pos - start;
    const char *match = nullptr;
    size_t common = 0;
    int matches = 0;
    for (int i = 0; const char *name = sim_command_name(i); i++) {
        if (std::strncmp(name, E.line + start, typed) != 0)
            continue;
        if (!match) {
            match = name;
            common = std::strlen(name);
        } else {
            // Shrinks common to the prefix all matches so far share. If "voip-se" matches
            // voip-send, voip-send-raw and voip-sent, common goes 9, 9, 8, so "n" is inserted and
            // the next Tab lists the three.
            size_t k = typed;
            while (k < common && name[k] == match[k])
                k++;
            common = k;
        }
        matches++;
    }
    if (matches == 0) {
        puts_out("\a");
        return;
    }
    if (common > typed) {
        insert(match + typed, common - typed);
        if (matches == 1)
            insert(" ", 1);
        return;
    }
    if (matches == 1) {
        insert(" ", 1);
        return;
    }
    char list[max_line];
    size_t k = 0;
    for (int i = 0; const char *name = sim_command_name(i); i++) {
        if (std::strncmp(name, E.line + start, typed) != 0)
            continue;
        int w = std::snprintf(list + k, sizeof list - k, "%s%s", k ? "  " : "", name);
        // A name that does not fit ends the list; k has not advanced, so its cut-off text is left
        // out.
        if (w < 0 || static_cast<size_t>(w) >= sizeof list - k)
            break;
        k += static_cast<size_t>(w);
    }
    if (k + 1 < sizeof list)
        list[k++] = '\n';
    sim_console_write(list, k);
}

void submit(sim_console_line_fn done, void *ctx)
{
    // The copy is needed because E.line is emptied before the callback runs. Output printed by the
    // command then redraws an empty prompt, and the callback may even close the console.
    char line[max_line];
    std::snprintf(line, sizeof line, "%s", E.line);
    // The line typed gives way to what it does: the timeline shows it as "sim command ...".
    puts_out("\r\x1b[K");
    remember(line);
    // Must follow remember, which can change nhistory.
    E.browsing = E.nhistory;
    set_line("");
    done(ctx, line, std::strlen(line));
}

// escape is 1 after ESC itself, so byte number n lands in sequence[n - 1]. For ESC [ 3 ~ the
// buffer becomes "[3~", and the comparison sees "3~", the Delete key.
void key_in_sequence(char c)
{
    E.sequence[E.escape - 1] = c;
    E.escape++;
    // ESC [ or ESC O, then digits up to a final byte.
    if (E.escape == 2 && c != '[' && c != 'O') {
        E.escape = 0;
        return;
    }
    // The size limit ends an overlong run of digits while there is still a place for the
    // terminating zero.
    if (E.escape == 2 || (c >= '0' && c <= '9' && E.escape < static_cast<int>(sizeof E.sequence))) {
        return;
    }
    E.sequence[E.escape - 1] = '\0';
    E.escape = 0;
    // Skipping the introducer lets ESC [ A and ESC O A mean the same key.
    const char *s = E.sequence + 1;
    if (std::strcmp(s, "A") == 0)
        browse(-1);
    else if (std::strcmp(s, "B") == 0)
        browse(1);
    else if (std::strcmp(s, "C") == 0 && E.pos < E.len)
        E.pos++;
    else if (std::strcmp(s, "D") == 0 && E.pos > 0)
        E.pos--;
    else if (std::strcmp(s, "H") == 0 || std::strcmp(s, "1~") == 0 || std::strcmp(s, "7~") == 0)
        E.pos = 0;
    else if (std::strcmp(s, "F") == 0 || std::strcmp(s, "4~") == 0 || std::strcmp(s, "8~") == 0)
        E.pos = E.len;
    else if (std::strcmp(s, "3~") == 0 && E.pos < E.len)
        erase(E.pos, E.pos + 1);
}

void restore_at_exit()
{
    sim_console_close();
}
}  // namespace

// Returns 1 when the editor is running, 0 when input or output is not a terminal, and -1 when the
// terminal settings cannot be read or changed.
int sim_console_open()
{
    if (!isatty(0) || !isatty(1))
        return 0;
    if (tcgetattr(0, &E.saved) < 0) {
        std::fprintf(stderr, "ata-sim: cannot read the terminal's settings: %s\n",
                     std::strerror(errno));
        return -1;
    }
    struct termios raw = E.saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
    // With IXON off, Ctrl-S and Ctrl-Q arrive as bytes instead of stopping and resuming output.
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(0, TCSANOW, &raw) < 0) {
        std::fprintf(stderr, "ata-sim: cannot set up the terminal: %s\n", std::strerror(errno));
        return -1;
    }
    // The console can be opened again after a close, but one exit handler is enough.
    static int registered;
    if (!registered && atexit(restore_at_exit) == 0)
        registered = 1;
    E.on = 1;
    E.browsing = E.nhistory;
    set_line("");
    redraw();
    return 1;
}

void sim_console_close()
{
    // Makes a second call harmless, such as the exit handler running after an explicit close.
    if (!E.on)
        return;
    E.on = 0;
    puts_out("\r\x1b[K");
    tcsetattr(0, TCSANOW, &E.saved);
    for (int i = 0; i < E.nhistory; i++)
        std::free(E.history[i]);
    E.nhistory = 0;
}

void sim_console_keys(const char *data, size_t n, sim_console_line_fn done, sim_console_end_fn end,
                      void *ctx)
{
    // E.on is tested for each byte because a submitted command may close the console; the rest of
    // the batch is then dropped.
    for (size_t i = 0; i < n && E.on; i++) {
        char c = data[i];
        if (E.escape) {
            key_in_sequence(c);
            continue;
        }
        switch (c) {
        case '\r':
        case '\n':
            submit(done, ctx);
            break;
        case '\t':
            complete();
            break;
        case 0x1b:
            E.escape = 1;
            break;
        case 0x01:
            E.pos = 0;
            break;  // Ctrl-A
        case 0x05:
            E.pos = E.len;
            break;  // Ctrl-E
        case 0x02:
            if (E.pos > 0)
                E.pos--;
            break;  // Ctrl-B
        case 0x06:
            if (E.pos < E.len)
                E.pos++;
            break;  // Ctrl-F
        case 0x10:
            browse(-1);
            break;  // Ctrl-P
        case 0x0e:
            browse(1);
            break;  // Ctrl-N
        case 0x0b:
            erase(E.pos, E.len);
            break;  // Ctrl-K
        case 0x15:
            erase(0, E.pos);
            break;  // Ctrl-U
        case 0x0c:
            puts_out("\x1b[H\x1b[2J");
            break;  // Ctrl-L
        case 0x08:
        case 0x7f:
            if (E.pos > 0)
                erase(E.pos - 1, E.pos);
            break;
        case 0x17: {  // Ctrl-W
            // Blanks before the cursor go first, then the word: "help voip-key " with the cursor
            // at 14 steps back to 13, then to 5, leaving "help ".
            size_t from = E.pos;
            while (from > 0 && E.line[from - 1] == ' ')
                from--;
            while (from > 0 && E.line[from - 1] != ' ')
                from--;
            erase(from, E.pos);
            break;
        }
        case 0x04:  // Ctrl-D
            // On an empty line this ends the session, and remaining bytes are ignored; otherwise
            // it deletes the character under the cursor.
            if (E.len == 0) {
                end(ctx);
                return;
            }
            if (E.pos < E.len)
                erase(E.pos, E.pos + 1);
            break;
        default:
            // The cast lets bytes from 0x80 up through where char is signed; control bytes without
            // a case are ignored.
            if (static_cast<unsigned char>(c) >= 0x20)
                insert(&c, 1);
            break;
        }
    }
    if (E.on)
        redraw();
}

void sim_console_write(const char *text, size_t n)
{
    // Also protects the look at text[n - 1] below.
    if (n == 0)
        return;
    if (!E.on) {
        sim_write_all(1, text, n);
        return;
    }
    puts_out("\r\x1b[K");
    sim_write_all(1, text, n);
    // The prompt needs a line of its own, since redraw starts by returning to column 0 and would
    // overwrite an unfinished line.
    if (text[n - 1] != '\n')
        puts_out("\n");
    redraw();
}
