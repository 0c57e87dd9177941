// The board's files around the daemon: the control pipe /etc/ipin that other processes of the
// box write commands into, the voice prompts under /usr/au (each in the board's language and
// as the ".au" fallback, A-law at 8 kHz), and a stand-in for /sbin/reboot that only records
// that it was called.
#include "platform/loop.h"
#include "platform/paths.h"
#include "sim.h"
#include "sim_text.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int sample_rate = 8000;
// The language the prompts are recorded in; the daemon picks these when "LANG" is "en".
constexpr const char *prompt_language = "en";

struct prompt {
    const char *path;  // as the daemon names it, without extension
    int ms;
};

// Every prompt gets its own tone, and its fallback another, so that a listener (or a test) can
// tell which file was played.
const prompt prompts[] = {
    {"/usr/au/login_fail", 400}, {"/usr/au/passwd", 400},  {"/usr/au/enter", 400},
    {"/usr/au/wrong_pw", 400},   {"/usr/au/music", 1000},  {"/usr/au/digit/0", 200},
    {"/usr/au/digit/1", 200},    {"/usr/au/digit/2", 200}, {"/usr/au/digit/3", 200},
    {"/usr/au/digit/4", 200},    {"/usr/au/digit/5", 200}, {"/usr/au/digit/6", 200},
    {"/usr/au/digit/7", 200},    {"/usr/au/digit/8", 200}, {"/usr/au/digit/9", 200},
    {"/usr/au/digit/dot", 200},
};
constexpr int prompt_count = sizeof prompts / sizeof prompts[0];

int prompt_hz(int index, int fallback)
{
    return 400 + 100 * index + (fallback ? 50 : 0);
}

const char *reboot_program = "/sbin/reboot";
const char *reboot_record = "/sim/reboots";

int inotify_fd = -1;
off_t record_offset;

// G.711 A-law of a 16-bit linear sample.
uint8_t alaw_encode(int16_t sample)
{
    int value = sample >> 3;
    uint8_t mask;
    if (value >= 0) {
        mask = 0xd5;
    } else {
        mask = 0x55;
        value = -value - 1;
    }
    int segment = 0;
    while (segment < 8 && value > (0x20 << segment) - 1)
        segment++;
    if (segment >= 8)
        return static_cast<uint8_t>(0x7f ^ mask);
    int code = segment << 4;
    code |= segment < 2 ? (value >> 1) & 0x0f : (value >> segment) & 0x0f;
    return static_cast<uint8_t>(code ^ mask);
}

// Creates each directory of system_path below the root that does not exist yet.
int make_dirs(const char *system_path)
{
    char path[4096];
    if (path_map(system_path, path, sizeof path) < 0)
        return -1;
    size_t root_len = std::strlen(path_root());
    for (char *p = path + root_len + 1;; p++) {
        if (*p != '/' && *p != '\0')
            continue;
        char keep = *p;
        *p = '\0';
        if (mkdir(path, 0755) < 0 && errno != EEXIST) {
            std::fprintf(stderr, "ata-sim: mkdir %s: %s\n", path, std::strerror(errno));
            return -1;
        }
        *p = keep;
        if (keep == '\0')
            return 0;
    }
}

// Writes a file whole through a temporary name, so that a reader never sees half of it.
int write_file(const char *path, const void *data, size_t length, mode_t mode)
{
    char tmp[4096];
    if (std::snprintf(tmp, sizeof tmp, "%s.tmp", path) >= static_cast<int>(sizeof tmp))
        return -1;
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        std::fprintf(stderr, "ata-sim: %s: %s\n", tmp, std::strerror(errno));
        return -1;
    }
    ssize_t n = write(fd, data, length);
    int failed = n != static_cast<ssize_t>(length) || fchmod(fd, mode) < 0;
    if (close(fd) < 0 || failed || rename(tmp, path) < 0) {
        std::fprintf(stderr, "ata-sim: %s: %s\n", path, std::strerror(errno));
        unlink(tmp);
        return -1;
    }
    return 0;
}

// A tone with short ramps at both ends, so that the start and the end do not click.
int write_prompt(const char *system_path, int hz, int ms)
{
    char path[4096];
    if (path_map(system_path, path, sizeof path) < 0)
        return -1;
    struct stat st;
    // Recordings that a person put in place stay.
    if (stat(path, &st) == 0)
        return 0;
    int count = sample_rate * ms / 1000;
    uint8_t *data = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(count)));
    if (!data)
        return -1;
    const int ramp = sample_rate / 100;
    const double amplitude = 8000.0;
    for (int n = 0; n < count; n++) {
        double gain = 1.0;
        if (n < ramp)
            gain = static_cast<double>(n) / ramp;
        else if (count - 1 - n < ramp)
            gain = static_cast<double>(count - 1 - n) / ramp;
        double v = amplitude * gain * std::sin(2.0 * M_PI * hz * n / sample_rate);
        data[n] = alaw_encode(static_cast<int16_t>(std::lround(v)));
    }
    int result = write_file(path, data, static_cast<size_t>(count), 0644);
    std::free(data);
    return result;
}

int lay_out_prompts()
{
    if (make_dirs("/usr/au/digit") < 0)
        return -1;
    for (int i = 0; i < prompt_count; i++) {
        char name[128];
        std::snprintf(name, sizeof name, "%s.%s", prompts[i].path, prompt_language);
        if (write_prompt(name, prompt_hz(i, 0), prompts[i].ms) < 0)
            return -1;
        std::snprintf(name, sizeof name, "%s.au", prompts[i].path);
        if (write_prompt(name, prompt_hz(i, 1), prompts[i].ms) < 0)
            return -1;
    }
    return 0;
}

int lay_out_ipin()
{
    if (make_dirs("/etc") < 0)
        return -1;
    char path[4096];
    if (path_map("/etc/ipin", path, sizeof path) < 0)
        return -1;
    struct stat st;
    if (lstat(path, &st) == 0 && !S_ISFIFO(st.st_mode))
        unlink(path);
    if (mkfifo(path, 0600) < 0 && errno != EEXIST) {
        std::fprintf(stderr, "ata-sim: mkfifo %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    // The umask may have narrowed it, and an old pipe may have been wider.
    return chmod(path, 0600);
}

// Single-quotes text for the shell.
int shell_quote(const char *text, char *out, size_t size)
{
    size_t n = 0;
    auto put = [&](char c) {
        if (n + 1 >= size)
            return false;
        out[n++] = c;
        return true;
    };
    if (!put('\''))
        return -1;
    for (const char *p = text; *p; p++) {
        if (*p == '\'') {
            for (const char *q = "'\\''"; *q; q++)
                if (!put(*q))
                    return -1;
        } else if (!put(*p)) {
            return -1;
        }
    }
    if (!put('\''))
        return -1;
    out[n] = '\0';
    return 0;
}

int lay_out_reboot()
{
    if (make_dirs("/sbin") < 0 || make_dirs("/sim") < 0)
        return -1;
    char program[4096], record[4096], quoted[8192];
    if (path_map(reboot_program, program, sizeof program) < 0 ||
        path_map(reboot_record, record, sizeof record) < 0 ||
        shell_quote(record, quoted, sizeof quoted) < 0)
        return -1;
    // One printf, one write: calls made at the same moment never mix their lines.
    char script[12288];
    int n = std::snprintf(script, sizeof script,
                          "#!/bin/sh\n"
                          "# The reboot program of a simulated board: it records the call and "
                          "reboots nothing.\n"
                          "line=$(date +%%s.%%N)\n"
                          "[ \"$#\" -gt 0 ] && line=\"$line $*\"\n"
                          "printf '%%s\\n' \"$line\" >> %s\n"
                          "exit 0\n",
                          quoted);
    if (n < 0 || n >= static_cast<int>(sizeof script))
        return -1;
    // The records belong to this run of the simulator.
    if (unlink(record) < 0 && errno != ENOENT)
        return -1;
    record_offset = 0;
    return write_file(program, script, static_cast<size_t>(n), 0755);
}

// Reads the lines the recorder appended since the last look.
void scan_reboots()
{
    char record[4096];
    if (path_map(reboot_record, record, sizeof record) < 0)
        return;
    int fd = open(record, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size < record_offset)
        record_offset = 0;
    char buf[4096];
    for (int round = 0; round < 1024; round++) {
        ssize_t n = pread(fd, buf, sizeof buf, record_offset);
        if (n <= 0)
            break;
        ssize_t start = 0;
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] != '\n')
                continue;
            // "<time> <arguments>"; the time is the recorder's, the timeline has its own.
            const char *line = buf + start;
            size_t length = static_cast<size_t>(i - start);
            const char *space = static_cast<const char *>(std::memchr(line, ' ', length));
            char args[1024];
            if (space)
                sim_text_escape(space + 1, length - static_cast<size_t>(space + 1 - line), args,
                                sizeof args);
            else
                args[0] = '\0';
            sim_event("reboot", "rx called%s%s", args[0] ? " " : "", args);
            start = i + 1;
        }
        if (start == 0) {
            // Nothing the recorder writes is this long; skip it rather than stall on it.
            if (n < static_cast<ssize_t>(sizeof buf))
                break;
            start = n;
        }
        record_offset += start;
    }
    close(fd);
}

void reboot_watch_readable(void *, int events, int fd)
{
    if (!(events & LOOP_READABLE))
        return;
    alignas(struct inotify_event) char buf[4096];
    int seen = 0;
    for (int round = 0; round < 64; round++) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            const struct inotify_event *ev = reinterpret_cast<const struct inotify_event *>(buf +
                                                                                            at);
            if ((ev->mask & IN_Q_OVERFLOW) ||
                (ev->len > 0 && std::strcmp(ev->name, "reboots") == 0))
                seen = 1;
            at += static_cast<ssize_t>(sizeof(struct inotify_event)) + ev->len;
        }
    }
    if (seen)
        scan_reboots();
}

int watch_reboots()
{
    char dir[4096];
    if (path_map("/sim", dir, sizeof dir) < 0)
        return -1;
    inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The recorder's append ends with a close. The timeline beside it is held open and only
    // ever modified, so watching closes keeps its writes from waking us.
    if (inotify_fd < 0 || inotify_add_watch(inotify_fd, dir, IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
        std::fprintf(stderr, "ata-sim: cannot watch %s: %s\n", dir, std::strerror(errno));
        return -1;
    }
    return register_sock(inotify_fd, LOOP_READABLE, nullptr, reboot_watch_readable);
}

int cmd_ipin(int argc, char **argv, sim_reply *reply)
{
    char data[4096];
    int raw = std::strcmp(argv[0], "ipin-raw") == 0;
    int n = sim_text_from_args(argc, argv, 1, data, sizeof data - 1);
    if (n < 0) {
        sim_reply_printf(reply, "bad escape or text too long");
        return -1;
    }
    if (!raw)
        data[n++] = '\n';
    char shown[1024];
    sim_text_show_line(data, static_cast<size_t>(n), shown, sizeof shown);
    char path[4096];
    if (path_map("/etc/ipin", path, sizeof path) < 0)
        return -1;
    // Never block the simulator on a pipe that nobody reads: without a reader the open fails
    // (ENXIO), and a full pipe refuses the write (EAGAIN).
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const char *reason = errno == ENXIO ? "nobody is reading it" : std::strerror(errno);
        sim_event("ipin", "unsent (%s) %s", reason, shown);
        sim_reply_printf(reply, "cannot write /etc/ipin: %s", reason);
        return -1;
    }
    ssize_t written = write(fd, data, static_cast<size_t>(n));
    int saved = errno;
    close(fd);
    if (written != n) {
        const char *reason = written < 0 ? std::strerror(saved) : "the pipe is full";
        sim_event("ipin", "unsent (%s) %s", reason, shown);
        sim_reply_printf(reply, "cannot write /etc/ipin: %s (%zd of %d bytes written)", reason,
                         written < 0 ? 0 : written, n);
        return -1;
    }
    sim_event("ipin", "tx %s", shown);
    return 0;
}

int cmd_prompts(int, char **, sim_reply *reply)
{
    for (int i = 0; i < prompt_count; i++) {
        for (int fallback = 0; fallback < 2; fallback++) {
            char name[128], path[4096];
            std::snprintf(name, sizeof name, "%s.%s", prompts[i].path,
                          fallback ? "au" : prompt_language);
            struct stat st;
            if (path_map(name, path, sizeof path) < 0 || stat(path, &st) < 0)
                sim_reply_printf(reply, "%s missing\n", name);
            else
                sim_reply_printf(reply, "%s %lld bytes %d Hz\n", name,
                                 static_cast<long long>(st.st_size), prompt_hz(i, fallback));
        }
    }
    return 0;
}

int cmd_reboots(int, char **, sim_reply *reply)
{
    char record[4096];
    if (path_map(reboot_record, record, sizeof record) < 0)
        return -1;
    FILE *f = std::fopen(record, "re");
    if (!f)
        return 0;
    char line[1024];
    for (int count = 0; count < 10000 && std::fgets(line, sizeof line, f); count++) {
        line[std::strcspn(line, "\n")] = '\0';
        char shown[2048];
        sim_reply_printf(reply, "%s\n",
                         sim_text_escape(line, std::strlen(line), shown, sizeof shown));
    }
    std::fclose(f);
    return 0;
}

}  // namespace

const sim_command sim_files_commands[] = {
    {"ipin", "TEXT...",
     "write TEXT and a line feed into /etc/ipin; fails at once when the daemon is not reading "
     "(escapes \\n \\r \\t \\\\ \\xNN)",
     cmd_ipin},
    {"ipin-raw", "TEXT...", "write exactly TEXT into /etc/ipin, no line feed added", cmd_ipin},
    {"prompts", "", "the prompt files under /usr/au with their sizes and tones", cmd_prompts},
    {"reboots", "", "the calls of /sbin/reboot recorded in this run: time and arguments",
     cmd_reboots},
    {nullptr, nullptr, nullptr, nullptr},
};

int sim_files_init()
{
    if (lay_out_ipin() < 0 || lay_out_prompts() < 0 || lay_out_reboot() < 0 || watch_reboots() < 0)
        return -1;
    return 0;
}
