// The daemon's figures on the simulated board: memory footprint, idle CPU time and wake-ups
// (each traced to the callback that ran in it), response latency through the simulator, and
// prompt playback against real time. One run of this binary is one board (or, for playback,
// the daemon's playback module on a board of its own); it prints its figures as KEY=VALUE
// lines, which scripts/perf gathers into the performance table. Progress goes to stderr.
#include "dialplan/dial_plan.h"
#include "dsp/audio.h"
#include "platform/device.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/paths.h"
#include "platform/store.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct options {
    std::string mode;      // board | playback
    std::string ata, sim;  // binaries
    int lines = 8;
    double scale = 1;
    int idle_s = 0;       // CPU window
    int wake_s = 0;       // wake-up window
    int profile_s = 0;    // context switches and a sampled profile
    int attribute = 0;    // trace the callbacks of each wake-up (perf uprobes)
    int ring_reps = 0;    // RING -> hd
    int key_reps = 0;     // last key -> number at the agent
    int store_keys = 50;  // keys in the board's settings file
    int calls = 0;        // eight busy lines
    int ports = 8;        // playback
    int play_s = 60;
    int keep = 0;
    int realtime = 0;    // the simulator and the daemon at a real-time priority
    std::string prefix;  // of every KEY printed
};

options opt;

int64_t now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::fprintf(stderr, "bench_board: ");
    std::vfprintf(stderr, format, ap);
    std::fprintf(stderr, "\n");
    va_end(ap);
}

[[noreturn]] void die(const std::string &why);

void result(const std::string &key, const std::string &value)
{
    std::printf("%s%s=%s\n", opt.prefix.c_str(), key.c_str(), value.c_str());
    std::fflush(stdout);
}

std::string fmt(double v, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

void result(const std::string &key, double v, int decimals)
{
    result(key, fmt(v, decimals));
}

// Percentile of sorted values, nearest rank.
double pct(const std::vector<double> &sorted, double p)
{
    if (sorted.empty())
        return NAN;
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    rank = std::clamp<size_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
}

void report_spread(const std::string &key, std::vector<double> v, int decimals)
{
    std::sort(v.begin(), v.end());
    result(key + "_n", std::to_string(v.size()));
    result(key + "_p50", pct(v, 50), decimals);
    result(key + "_p99", pct(v, 99), decimals);
    result(key + "_max", v.empty() ? NAN : v.back(), decimals);
}

// Child processes: started with their output in files, stopped by their id.
std::vector<pid_t> children;

pid_t spawn(const std::vector<std::string> &argv, const std::string &out, const std::string &err)
{
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (opt.realtime) {
            // Above the other work of a shared machine, so that its load stays out of the
            // latency figures; both programs sleep between events, so nothing is starved.
            struct sched_param sp = {};
            sp.sched_priority = 20;
            if (sched_setscheduler(0, SCHED_FIFO, &sp) < 0)
                _exit(126);
        }
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = err == out ? o : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || null < 0)
            _exit(127);
        dup2(null, 0);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    children.push_back(pid);
    return pid;
}

// SIGTERM, then SIGKILL after ms; returns the exit status, or -1 when it had to be killed.
int stop_child(pid_t pid, int ms)
{
    if (pid <= 0)
        return -1;
    kill(pid, SIGTERM);
    int status = 0;
    int64_t end = now_us() + static_cast<int64_t>(ms) * 1000;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0 || now_us() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            status = -1;
            break;
        }
        poll(nullptr, 0, 20);
    }
    children.erase(std::remove(children.begin(), children.end(), pid), children.end());
    return status < 0 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

void stop_all_children()
{
    while (!children.empty())
        stop_child(children.back(), 5000);
}

[[noreturn]] void die(const std::string &why)
{
    say("failed: %s", why.c_str());
    stop_all_children();
    std::exit(1);
}

// Output of a command line, for the tools (nm, perf) this binary reads.
std::string run_capture(const std::string &command, int *status = nullptr)
{
    FILE *p = popen(command.c_str(), "r");
    std::string out;
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The simulated board: ata-sim serving a fresh root, one connection for commands and one
// watching the timeline (with microseconds), and the daemon when started.
struct board {
    std::string dir, root;
    std::string ata_path;  // the daemon's own copy of its binary
    pid_t sim = -1, ata = -1;
    int cmd_fd = -1, watch_fd = -1;
    std::string pending;
    std::vector<std::string> timeline;
    size_t cursor = 0;
};

int connect_control(const board *b, int ms)
{
    std::string path = b->root + "/sim/control";
    int64_t end = now_us() + static_cast<int64_t>(ms) * 1000;
    while (now_us() < end) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0)
            return fd;
        close(fd);
        poll(nullptr, 0, 20);
    }
    return -1;
}

void send_all(int fd, const std::string &text)
{
    size_t at = 0;
    while (at < text.size()) {
        ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            die("write to the simulator");
        at += static_cast<size_t>(n);
    }
}

// One line from fd with buffer buf, waiting until the deadline; false when none came.
bool read_line(int fd, std::string *buf, std::string *line, int64_t deadline_us)
{
    for (;;) {
        size_t nl = buf->find('\n');
        if (nl != std::string::npos) {
            *line = buf->substr(0, nl);
            buf->erase(0, nl + 1);
            return true;
        }
        int64_t left = deadline_us - now_us();
        if (left < 0)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left / 1000) + 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        char chunk[65536];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buf->append(chunk, static_cast<size_t>(n));
    }
}

std::string cmd_pending;

// Runs a simulator command; the answer's lines, or dies on an error unless may_fail.
std::vector<std::string> command(board *b, const std::string &text, bool may_fail = false)
{
    send_all(b->cmd_fd, text + "\n");
    std::vector<std::string> answer;
    std::string line;
    int64_t deadline = now_us() + 30000000;
    while (read_line(b->cmd_fd, &cmd_pending, &line, deadline)) {
        if (line == "ok")
            return answer;
        if (line.rfind("error", 0) == 0) {
            if (!may_fail)
                die("simulator: " + text + ": " + line);
            answer.push_back(line);
            return answer;
        }
        answer.push_back(line);
    }
    die("no answer from the simulator to " + text);
}

// Reads what the watch connection has until the deadline (or until one line, when one_only).
void pump(board *b, int64_t deadline_us, bool one_only)
{
    std::string line;
    while (read_line(b->watch_fd, &b->pending, &line, deadline_us)) {
        b->timeline.push_back(line);
        if (one_only)
            return;
    }
}

void pump_for(board *b, int ms)
{
    pump(b, now_us() + static_cast<int64_t>(ms) * 1000, false);
}

// Index of the next timeline line after the cursor that matches, within ms; -1 when none.
long expect(board *b, const std::string &pattern, int ms)
{
    std::regex re(pattern);
    int64_t deadline = now_us() + static_cast<int64_t>(ms) * 1000;
    for (;;) {
        while (b->cursor < b->timeline.size()) {
            size_t i = b->cursor++;
            if (std::regex_search(b->timeline[i], re))
                return static_cast<long>(i);
        }
        if (now_us() > deadline)
            return -1;
        pump(b, deadline, true);
    }
}

// The same, looking from the line at index from on.
long expect_from(board *b, size_t from, const std::string &pattern, int ms)
{
    b->cursor = from;
    return expect(b, pattern, ms);
}

long must(board *b, const std::string &pattern, int ms)
{
    long i = expect(b, pattern, ms);
    if (i < 0)
        die("nothing matched " + pattern + " within " + std::to_string(ms) + " ms");
    return i;
}

double line_ms(const std::string &line)
{
    return std::strtod(line.c_str(), nullptr);
}

double at_ms(const board *b, long i)
{
    return line_ms(b->timeline[static_cast<size_t>(i)]);
}

void board_make(board *b, const std::map<std::string, std::string> &settings)
{
    // TMPDIR as usual; the performance run points it at a RAM file system, where the board
    // keeps its /tmp and logs too.
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ata-perf-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        die("mkdtemp");
    b->dir = tmpl;
    b->root = b->dir + "/board";
    std::filesystem::create_directories(b->root + "/etc");
    std::filesystem::create_directories(b->root + "/tmp");
    std::ofstream conf(b->root + "/etc/ata.conf");
    int n = 0;
    for (const auto &kv : settings) {
        conf << kv.first << '=' << kv.second << '\n';
        n++;
    }
    // Settings of other parts of the box, which the daemon never asks for, fill the store
    // to its size: every look-up still goes through all of them.
    for (int i = 0; n < opt.store_keys; i++, n++)
        conf << "WEB_SETTING_" << i << "=value-" << i * 7919 << '\n';
}

void board_start_sim(board *b, int lines)
{
    b->sim = spawn({opt.sim, "--root", b->root, "--lines", std::to_string(lines)},
                   b->dir + "/sim.out", b->dir + "/sim.out");
    b->watch_fd = connect_control(b, 5000);
    b->cmd_fd = connect_control(b, 5000);
    if (b->watch_fd < 0 || b->cmd_fd < 0)
        die("the simulator's control socket");
    send_all(b->watch_fd, "watch\n");
    std::string line;
    if (!read_line(b->watch_fd, &b->pending, &line, now_us() + 5000000) || line != "ok")
        die("watch");
    command(b, "times us");
    must(b, " sim ready$", 5000);
}

// The daemon runs from a copy of its binary of its own, written back to disk: on the board
// no other process maps its pages, so here neither another board's daemon started from the
// same file nor a page still dirty from the link may change what counts as private.
void board_start_ata(board *b)
{
    b->ata_path = b->dir + "/ata";
    std::filesystem::copy_file(opt.ata, b->ata_path);
    int fd = open(b->ata_path.c_str(), O_RDONLY);
    if (fd < 0 || fsync(fd) < 0)
        die("copy of the daemon's binary");
    close(fd);
    std::vector<std::string> argv = {b->ata_path, "--root", b->root, "--foreground"};
    if (opt.scale != 1) {
        argv.push_back("--time-scale");
        argv.push_back(fmt(opt.scale, 3));
    }
    b->ata = spawn(argv, b->dir + "/ata.out", b->dir + "/ata.log");
}

void board_stop(board *b)
{
    int rc = stop_child(b->ata, 10000);
    if (b->ata > 0 && rc != 0)
        say("the daemon stopped with status %d (log: %s/ata.log)", rc, b->dir.c_str());
    if (b->cmd_fd >= 0)
        command(b, "stop", true);
    stop_child(b->sim, 10000);
    if (b->cmd_fd >= 0)
        close(b->cmd_fd);
    if (b->watch_fd >= 0)
        close(b->watch_fd);
    if (!opt.keep)
        std::filesystem::remove_all(b->dir);
    else
        say("kept %s", b->dir.c_str());
}

// The module powered and registered before the daemon starts (as a module left running
// would be), so that no power-key pulse is needed at any time scale; then the daemon, every
// line registered, and the module's settings sequence through.
void board_bring_up(board *b, int lines)
{
    board_start_sim(b, lines);
    command(b, "register delay 0");
    command(b, "power on");
    must(b, "module registered \\(home\\)$", 10000);
    board_start_ata(b);
    must(b, "agent" + std::to_string(lines - 1) + " rx hu$", 15000);
    command(b, "voip-register all on");
    int scaled = static_cast<int>(60000 / opt.scale) + 5000;
    must(b, "module rx AT\\+CCFC=0,4$", scaled);
    must(b, "module rx AT\\+CSQ$", scaled);
    // The queue is empty now; the pacing gap of that last command passes too.
    pump_for(b, static_cast<int>(2000 / opt.scale) + 200);
    say("board of %d lines up: %s", lines, b->root.c_str());
}

struct cpu_time {
    long long ticks;  // utime + stime, clock ticks
    long long ns;     // run time on the CPU, from the scheduler
};

cpu_time read_cpu(pid_t pid)
{
    cpu_time t = {0, 0};
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos)
        die("no /proc stat for the daemon");
    std::istringstream in(stat.substr(close_paren + 2));
    std::string field;
    // Fields after the name: state is 3; utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14 || i == 15)
            t.ticks += std::atoll(field.c_str());
    }
    std::istringstream sched(read_text("/proc/" + std::to_string(pid) + "/schedstat"));
    sched >> t.ns;
    return t;
}

struct memory {
    long private_kb = 0, rss_kb = 0, pss_kb = 0, anon_kb = 0, hwm_kb = 0;
};

long field_kb(const std::string &text, const std::string &name)
{
    size_t at = text.find("\n" + name + ":");
    if (at == std::string::npos)
        return 0;
    return std::atol(text.c_str() + at + name.size() + 2);
}

memory read_memory(pid_t pid)
{
    memory m;
    std::string rollup = "\n" + read_text("/proc/" + std::to_string(pid) + "/smaps_rollup");
    m.private_kb = field_kb(rollup, "Private_Clean") + field_kb(rollup, "Private_Dirty");
    m.rss_kb = field_kb(rollup, "Rss");
    m.pss_kb = field_kb(rollup, "Pss");
    m.anon_kb = field_kb(rollup, "Anonymous");
    m.hwm_kb = field_kb("\n" + read_text("/proc/" + std::to_string(pid) + "/status"), "VmHWM");
    return m;
}

// Private and resident kB per mapping, largest private first: where the memory is.
std::string memory_by_mapping(pid_t pid)
{
    std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/smaps"));
    std::map<std::string, std::pair<long, long>> use;
    std::string line, name;
    while (std::getline(in, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
            line.find('-') < 17 && line.find(':') > 17) {
            std::istringstream f(line);
            std::string range, perms, offset, dev, inode;
            f >> range >> perms >> offset >> dev >> inode;
            std::getline(f, name);
            name.erase(0, name.find_first_not_of(' '));
            if (name.empty())
                name = "[anonymous]";
            else if (name[0] == '/')
                name = std::filesystem::path(name).filename().string();
            continue;
        }
        if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
            use[name].first += std::atol(line.c_str() + 14);
        else if (line.rfind("Rss:", 0) == 0)
            use[name].second += std::atol(line.c_str() + 4);
    }
    std::vector<std::pair<std::string, std::pair<long, long>>> rows(use.begin(), use.end());
    std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &c) {
        return a.second.first != c.second.first ? a.second.first > c.second.first
                                                : a.second.second > c.second.second;
    });
    std::string out;
    for (const auto &r : rows) {
        if (r.second.second == 0)
            continue;
        if (!out.empty())
            out += "; ";
        out += r.first + " " + std::to_string(r.second.first) + "/" +
               std::to_string(r.second.second);
    }
    return out;
}

void report_memory(const std::string &key, const memory &m)
{
    result(key + "_private_kb", std::to_string(m.private_kb));
    result(key + "_rss_kb", std::to_string(m.rss_kb));
    result(key + "_pss_kb", std::to_string(m.pss_kb));
    result(key + "_anon_kb", std::to_string(m.anon_kb));
}

// The reference for the idle figure: a process that does nothing but wake, five times a
// second (about as often as the idle daemon), from the same kind of wait. What it costs is
// what this machine charges for waking a sleeping process at that rate, work aside.
constexpr int waker_per_s = 5;

pid_t start_waker()
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev;
    const int64_t period = 1000000 / waker_per_s;
    int64_t next = now_us() + period;
    for (;;) {
        int64_t left = next - now_us();
        if (left > 0) {
            struct timespec ts = {static_cast<time_t>(left / 1000000),
                                  static_cast<long>(left % 1000000) * 1000};
            epoll_pwait2(ep, &ev, 1, &ts, nullptr);
            continue;
        }
        next += period;
    }
}

void measure_idle_cpu(board *b)
{
    say("idle: %d s of CPU time", opt.idle_s);
    pid_t waker = start_waker();
    cpu_time a = read_cpu(b->ata);
    cpu_time wa = waker > 0 ? read_cpu(waker) : cpu_time{0, 0};
    int64_t t0 = now_us();
    pump_for(b, opt.idle_s * 1000);
    cpu_time c = read_cpu(b->ata);
    cpu_time wc = waker > 0 ? read_cpu(waker) : cpu_time{0, 0};
    double wall_s = static_cast<double>(now_us() - t0) / 1e6;
    if (waker > 0) {
        kill(waker, SIGKILL);
        waitpid(waker, nullptr, 0);
        double ref_s = static_cast<double>(wc.ns - wa.ns) / 1e9;
        result("idle_ref_per_s", std::to_string(waker_per_s));
        result("idle_ref_cpu_sched_pct", 100 * ref_s / wall_s, 4);
        result("idle_ref_us_per_wake", ref_s * 1e6 / (wall_s * waker_per_s), 1);
    }
    long tick_hz = sysconf(_SC_CLK_TCK);
    double stat_s = static_cast<double>(c.ticks - a.ticks) / static_cast<double>(tick_hz);
    double run_s = static_cast<double>(c.ns - a.ns) / 1e9;
    result("idle_window_s", wall_s, 1);
    result("idle_cpu_stat_ms", stat_s * 1000, 0);
    result("idle_cpu_stat_pct", 100 * stat_s / wall_s, 4);
    result("idle_cpu_sched_ms", run_s * 1000, 2);
    result("idle_cpu_sched_pct", 100 * run_s / wall_s, 4);
}

// Wake-ups: every return of the loop's wait (epoll_pwait2, or epoll_wait where the kernel
// lacks it). With attribution, an uprobe on each
// timer and descriptor callback of the daemon names what ran in each wake-up.
struct probe_cause {
    const char *function;
    const char *cause;
};

const probe_cause probe_causes[] = {
    {"gpio_monitor", "GPIO monitor (500 ms)"},
    {"heart_beating", "heartbeat substitute (1000 ms)"},
    {"gsm_send_cmd", "AT command pacing (1000 ms)"},
    {"get_gsm_info", "network poll (5000 ms)"},
    {"gsm_state_checking", "call-state poll (1500 ms)"},
    {"emit_gsm_call_in_event", "incoming-call notice (200 ms)"},
    {"dsp_play_audio", "playback tick (40 ms)"},
    {"ata_rebooting", "reboot schedule"},
    {"reboot_ata", "reboot idle wait (10 s)"},
    {"unmute_due", "hung-up descriptor look (1000 ms)"},
    {"keepalive_due", "group keep-alive (30 s)"},
    {"discovery_due", "group discovery (6 s)"},
    {"cli_expiry_due", "group member expiry (65 s)"},
    {"blink_step", "LED blinking"},
    {"ata_state_timeout", "state timeout"},
    {"tty_callback", "module bytes on the serial port"},
    {"fxo_callback", "DSP key report"},
    {"ipp_info_callback", "voice agent datagram"},
    {"ipin_info_callback", "control pipe"},
    {"channel_ipin_info_callback", "line control pipe"},
    {"dtmf_stream_callback", "DSP stream audio"},
    {"gpio_callback", "GPIO status interrupt"},
    {"svr_callback", "group server datagram"},
    {"cli_callback", "group member datagram"},
    {"drain_signals", "signal"},
};

const char *cause_of(const std::string &function)
{
    for (const probe_cause &p : probe_causes)
        if (function == p.function)
            return p.cause;
    return nullptr;
}

// Addresses of the callbacks in the binary, from its symbol table.
std::map<std::string, std::string> callback_addresses(const std::string &binary)
{
    std::map<std::string, std::string> found;
    std::istringstream in(run_capture("nm -C '" + binary + "' 2>/dev/null"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 20 || (line[17] != 't' && line[17] != 'T'))
            continue;
        std::string name = line.substr(19);
        name = name.substr(0, name.find('('));
        size_t colons = name.rfind("::");
        if (colons != std::string::npos)
            name = name.substr(colons + 2);
        if (cause_of(name) && !found.count(name))
            found[name] = "0x" + line.substr(0, 16);
    }
    return found;
}

bool perf_works()
{
    int status = -1;
    run_capture("perf stat -e syscalls:sys_exit_epoll_wait -- true >/dev/null 2>&1", &status);
    return status == 0;
}

void measure_wakeups(board *b)
{
    if (!perf_works()) {
        say("perf with tracepoints is not available: wake-ups not counted");
        result("wake_method", "none");
        return;
    }
    std::string data = b->dir + "/perf.data";
    std::string events = "-e syscalls:sys_exit_epoll_wait -e syscalls:sys_exit_epoll_pwait2";
    std::vector<std::string> probes;
    if (opt.attribute) {
        run_capture("perf probe -q -d 'ataperf:*' >/dev/null 2>&1");
        for (const auto &kv : callback_addresses(b->ata_path)) {
            int status = -1;
            run_capture("perf probe -q -x '" + b->ata_path + "' -a 'ataperf:" + kv.first + "=" +
                            kv.second + "' >/dev/null 2>&1",
                        &status);
            if (status == 0)
                probes.push_back(kv.first);
        }
        if (!probes.empty())
            events += " -e 'ataperf:*'";
        say("wake-ups: %zu callbacks probed", probes.size());
    }
    say("wake-ups: %d s traced", opt.wake_s);
    int status = -1;
    run_capture("perf record -q -o '" + data + "' " + events + " -p " + std::to_string(b->ata) +
                    " -- sleep " + std::to_string(opt.wake_s) + " >/dev/null 2>&1",
                &status);
    pump_for(b, 10);
    std::string script = run_capture("perf script -i '" + data + "' -F time,event 2>/dev/null");
    if (!probes.empty())
        run_capture("perf probe -q -d 'ataperf:*' >/dev/null 2>&1");
    if (status != 0 || script.empty()) {
        result("wake_method", "none");
        return;
    }
    // Each return of the wait opens a wake-up; the callbacks after it ran in it.
    std::map<std::string, long> by_cause;
    long wakeups = -1, unexplained = 0;
    std::vector<std::string> ran;
    auto close_wakeup = [&]() {
        if (wakeups < 0 || !opt.attribute)
            return;
        std::string label;
        bool blinked = std::find(ran.begin(), ran.end(), "blink_step") != ran.end();
        for (const std::string &f : ran) {
            const char *c = cause_of(f);
            // A state timeout is named by the handler it led to, when that is probed.
            if (f == "ata_state_timeout" && blinked)
                continue;
            if (label.find(c) != std::string::npos)
                continue;
            if (!label.empty())
                label += " + ";
            label += c;
        }
        if (label.empty()) {
            label = "nothing ran";
            unexplained++;
        }
        by_cause[label]++;
        ran.clear();
    };
    std::istringstream in(script);
    std::string line;
    double first = -1, last = -1;
    while (std::getline(in, line)) {
        double t = std::strtod(line.c_str(), nullptr);
        if (line.find("sys_exit_epoll_wait") != std::string::npos ||
            line.find("sys_exit_epoll_pwait2") != std::string::npos) {
            close_wakeup();
            wakeups++;
            if (first < 0)
                first = t;
            last = t;
        } else {
            size_t at = line.find("ataperf:");
            if (at != std::string::npos) {
                std::string f = line.substr(at + 8);
                f = f.substr(0, f.find(':'));
                ran.push_back(f);
            }
        }
    }
    close_wakeup();
    double span = last - first;
    result("wake_method", opt.attribute ? "perf-uprobes" : "perf");
    result("wake_window_s", span, 1);
    result("wake_count", std::to_string(wakeups));
    result("wake_per_s", span > 0 ? static_cast<double>(wakeups) / span : NAN, 2);
    if (opt.attribute) {
        result("wake_unexplained", std::to_string(unexplained));
        std::string table;
        for (const auto &kv : by_cause) {
            if (!table.empty())
                table += "; ";
            table += kv.first + ": " + fmt(static_cast<double>(kv.second) / span, 2) + "/s";
        }
        result("wake_causes", table);
    }
}

// Where the idle CPU time goes: the scheduler's count of context switches, and a sampled
// profile split by object (kernel, the daemon, libc).
void measure_profile(board *b)
{
    if (!perf_works())
        return;
    say("profile: %d s", opt.profile_s);
    std::string pid = std::to_string(b->ata);
    std::string data = b->dir + "/profile.data";
    std::string stat = run_capture("perf stat -x, -e task-clock,context-switches -p " + pid +
                                   " -o /dev/stdout -- sleep " + std::to_string(opt.profile_s) +
                                   " 2>/dev/null");
    std::istringstream in(stat);
    std::string line;
    double task_ms = NAN, switches = NAN;
    while (std::getline(in, line)) {
        if (line.find("task-clock") != std::string::npos)
            task_ms = std::strtod(line.c_str(), nullptr);
        else if (line.find("context-switches") != std::string::npos)
            switches = std::strtod(line.c_str(), nullptr);
    }
    result("profile_window_s", std::to_string(opt.profile_s));
    result("profile_task_ms", task_ms, 2);
    result("profile_switches_per_s", switches / opt.profile_s, 2);
    result("profile_us_per_switch", task_ms * 1000 / switches, 1);
    run_capture("perf record -q -F 20000 -o '" + data + "' -p " + pid + " -- sleep " +
                std::to_string(opt.profile_s) + " >/dev/null 2>&1");
    std::istringstream rep(
        run_capture("perf report -i '" + data + "' --no-children --sort dso --stdio 2>/dev/null"));
    std::string split;
    while (std::getline(rep, line)) {
        if (line.empty() || line[0] == '#' || line.find('%') == std::string::npos)
            continue;
        std::istringstream f(line);
        std::string share, dso;
        f >> share >> dso;
        if (!split.empty())
            split += ", ";
        split += dso;
        split += ' ';
        split += share;
    }
    result("profile_by_object", split);
    pump_for(b, 10);
}

// RING on the serial line to "hd" at the agent, beyond the 200 ms notice: a GSM call to a
// line with a preset VoIP number, ended by its caller at once.
// The reference for the latency figures: a process on the same CPU and at the same priority
// as the simulator and the daemon that does nothing but sleep 5 ms at a time and note how
// late it woke. Its tail is what this machine does to any process that waits for an event
// (the virtual CPU taken away for a while, the host's own work), the daemon's work aside.
struct jitter_probe {
    static constexpr int bucket_us = 10, buckets = 10000;  // up to 100 ms
    pid_t pid = -1;
    uint32_t *histogram = nullptr;
};

jitter_probe start_jitter_probe()
{
    jitter_probe p;
    void *mem = mmap(nullptr, sizeof(uint32_t) * jitter_probe::buckets, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return p;
    p.histogram = static_cast<uint32_t *>(mem);
    p.pid = fork();
    if (p.pid != 0)
        return p;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (opt.realtime) {
        struct sched_param sp = {};
        sp.sched_priority = 20;
        sched_setscheduler(0, SCHED_FIFO, &sp);
    }
    struct timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (;;) {
        due.tv_nsec += 5000000;
        if (due.tv_nsec >= 1000000000) {
            due.tv_nsec -= 1000000000;
            due.tv_sec++;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t late_us = (now.tv_sec - due.tv_sec) * int64_t{1000000} +
                          (now.tv_nsec - due.tv_nsec) / 1000;
        int64_t bucket = std::clamp<int64_t>(late_us / jitter_probe::bucket_us, 0,
                                             jitter_probe::buckets - 1);
        __atomic_fetch_add(&p.histogram[bucket], 1, __ATOMIC_RELAXED);
        // After a long stall, start again from now rather than counting every missed slot.
        if (late_us > 5000)
            due = now;
    }
}

void stop_jitter_probe(jitter_probe *p, const std::string &key)
{
    if (p->pid <= 0)
        return;
    kill(p->pid, SIGKILL);
    waitpid(p->pid, nullptr, 0);
    uint64_t total = 0;
    for (int i = 0; i < jitter_probe::buckets; i++)
        total += p->histogram[i];
    // Each bucket's upper edge, so the figures never understate.
    auto at = [&](double q) {
        uint64_t rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(total)));
        uint64_t seen = 0;
        for (int i = 0; i < jitter_probe::buckets; i++) {
            seen += p->histogram[i];
            if (seen >= rank && seen > 0)
                return (i + 1) * jitter_probe::bucket_us / 1000.0;
        }
        return static_cast<double>(NAN);
    };
    result(key + "_n", std::to_string(total));
    result(key + "_p50", at(0.50), 2);
    result(key + "_p99", at(0.99), 2);
    result(key + "_max", at(1.0), 2);
    munmap(p->histogram, sizeof(uint32_t) * jitter_probe::buckets);
    p->pid = -1;
}

void measure_ring(board *b)
{
    say("RING -> hd: %d calls", opt.ring_reps);
    double notice_ms = 200 / opt.scale;
    std::vector<double> beyond, beyond_line;
    for (int i = 0; i < opt.ring_reps; i++) {
        command(b, "ring 5551234");
        long ring = must(b, " module tx RING$", 5000);
        long hd = must(b, " agent0 rx hd$", 5000);
        double due = at_ms(b, hd) - notice_ms;
        beyond.push_back(due - at_ms(b, ring));
        // The RING line is read only with a chunk that ends a line, often the end of the
        // +CLIP line after it: the last line the module completed before the notice began.
        // The simulator writes its timeline line after the bytes, and the daemon may have
        // read them and started the notice by then: a line up to 2 ms late still counts.
        double anchor = at_ms(b, ring);
        for (long k = ring; k < hd; k++)
            if (b->timeline[static_cast<size_t>(k)].find(" module tx ") != std::string::npos &&
                at_ms(b, k) <= due + 2)
                anchor = at_ms(b, k);
        beyond_line.push_back(due - anchor);
        must(b, " agent0 rx 200$", 5000);
        command(b, "hangup");
        must(b, " module call from 5551234 ends", 5000);
        must(b, " agent0 rx hu$", 5000);
    }
    report_spread("ring_hd_beyond_ms", beyond, 3);
    report_spread("ring_hd_beyond_line_ms", beyond_line, 3);
}

// A digit map that fills the line's VoIP plan to 8191 characters, and a number that
// completes its last rule: the key walks the whole plan.
std::string make_digit_map(const board *b, std::string *number)
{
    path_set_root(b->root.c_str());
    if (store_open(nullptr) < 0)
        die("the board's store");
    char line_plan[DIAL_PLAN_SIZE] = {};
    get_voip_dial_plan(0, line_plan);
    size_t want = DIGIT_MAP_SIZE - 1 - std::strlen(line_plan) - 1;
    std::string file;
    size_t converted = 0;
    for (int prefix = 100; converted + 14 <= want; prefix++) {
        file += std::to_string(prefix) + ", 8\n";
        converted += 14;
        char text[32];
        std::snprintf(text, sizeof text, "0%d12345678", prefix);
        *number = text;
    }
    if (want > converted)
        file += std::string(want - converted - 1, '7') + "|\n";
    std::ofstream(b->root + "/tmp/digit_map") << file;
    load_digit_map();
    size_t plan = std::strlen(line_plan) + 1 + std::strlen(d_plan_b);
    store_close();
    if (plan != DIGIT_MAP_SIZE - 1)
        die("the plan has " + std::to_string(plan) + " characters");
    return std::to_string(plan);
}

// The GSM caller keys a number; from the DSP's report of its last key to the number at the
// agent. Each number is one GSM call, answered by the daemon and ended by the VoIP side.
void measure_keys(board *b, const std::string &number)
{
    say("last key -> number: %d calls, number %s", opt.key_reps, number.c_str());
    std::vector<double> latency;
    for (int i = 0; i < opt.key_reps; i++) {
        command(b, "ring 5551234");
        must(b, " agent0 rx hd$", 5000);
        command(b, "key 0 " + number + " 1 10");
        long got = must(b, " agent0 rx " + number + "$", 5000);
        long key = got;
        while (key > 0 &&
               b->timeline[static_cast<size_t>(key)].find(" dsp0 tx key ") == std::string::npos)
            key--;
        latency.push_back(at_ms(b, got) - at_ms(b, key));
        command(b, "voip-hangup 0");
        must(b, " agent0 rx hu$", 5000);
        must(b, " module call from 5551234 ends", 10000);
    }
    report_spread("key_number_ms", latency, 3);
}

// Frame arrival at the simulator, from its frame list: the pace in frames a second, and the
// lateness of each tick's burst against the best-kept cadence of the run (ms resolution).
void frames_figures(board *b, int line, double *rate, std::vector<double> *lateness)
{
    std::vector<std::string> list = command(b, "frames " + std::to_string(line) + " list 20000");
    std::vector<double> burst;  // arrival of each tick's first frame
    double previous = -1000;
    for (const std::string &l : list) {
        size_t plus = l.find(" +");
        if (plus == std::string::npos)
            continue;
        double ms = std::strtod(l.c_str() + plus + 2, nullptr);
        if (ms - previous >= 10)
            burst.push_back(ms);
        previous = ms;
    }
    size_t frames = 0;
    for (const std::string &l : list)
        frames += l.find(" +") != std::string::npos;
    *rate = NAN;
    if (burst.size() >= 2) {
        // Frames of every burst but the last, over the time from the first burst to the last.
        size_t last_burst = 0;
        for (size_t i = list.size(); i-- > 0;) {
            size_t plus = list[i].find(" +");
            if (plus != std::string::npos &&
                std::strtod(list[i].c_str() + plus + 2, nullptr) >= burst.back())
                last_burst++;
        }
        *rate = static_cast<double>(frames - last_burst) * 1000.0 / (burst.back() - burst.front());
    }
    double best = 1e18;
    for (size_t k = 0; k < burst.size(); k++)
        best = std::min(best, burst[k] - 40.0 * static_cast<double>(k));
    for (size_t k = 0; k < burst.size(); k++)
        lateness->push_back(burst[k] - 40.0 * static_cast<double>(k) - best);
}

// Eight busy lines, as the call states allow them with one GSM module: line 0 in a call from
// VoIP to GSM with the agent's music prompt playing, and a VoIP call ringing on each of lines
// 1 to 7, refused at once since line 0's call holds the module.
void measure_calls(board *b)
{
    say("eight busy lines");
    command(b, "voip-ring 0 5550000");
    must(b, " module rx ATD5550000;$", 10000);
    must(b, " agent0 rx hd$", 15000);
    command(b, "frames 0 clear");
    command(b, "voip-send 0 music");
    must(b, " stream0 rx frames begin", 3000);
    size_t rang = b->timeline.size();
    for (int line = 1; line < opt.lines; line++)
        command(b, "voip-ring " + std::to_string(line));
    memory peak;
    int64_t end = now_us() + static_cast<int64_t>(10000 / opt.scale) * 1000;
    int samples = 0;
    while (now_us() < end) {
        pump_for(b, 250);
        memory m = read_memory(b->ata);
        samples++;
        if (m.private_kb >= peak.private_kb) {
            long hwm = peak.hwm_kb;
            peak = m;
            peak.hwm_kb = hwm;
        }
        peak.hwm_kb = std::max(peak.hwm_kb, m.hwm_kb);
    }
    for (int line = 1; line < opt.lines; line++)
        if (expect_from(b, rang, " agent" + std::to_string(line) + " rx hu$", 2000) < 0)
            die("line " + std::to_string(line) +
                " was not refused while line 0's call held "
                "the module");
    report_memory("calls", peak);
    result("calls_hwm_kb", std::to_string(peak.hwm_kb));
    result("calls_samples", std::to_string(samples));
    result("calls_mappings", memory_by_mapping(b->ata));
    double rate;
    std::vector<double> late;
    frames_figures(b, 0, &rate, &late);
    result("calls_port0_fps", rate, 3);
    command(b, "voip-hangup 0");
    must(b, " agent0 rx hu$", 5000);
}

void run_board()
{
    board b;
    std::map<std::string, std::string> settings = {
        {"TELPORT", std::to_string(opt.lines)},
        {"ENDPOINT_TYPE", "SIP"},
        {"LED_BLINKING", "1"},
    };
    if (opt.ring_reps > 0)
        settings["L1_FW_NUM_TO_VOIP"] = "200";
    if (opt.key_reps > 0)
        settings["USE_LOADED_DIGIT_MAP"] = "1";
    board_make(&b, settings);
    std::string number;
    if (opt.key_reps > 0)
        result("key_plan_chars", make_digit_map(&b, &number));
    board_bring_up(&b, opt.lines);
    result("store_keys", std::to_string(opt.store_keys));
    if (opt.idle_s > 0) {
        measure_idle_cpu(&b);
        report_memory("idle", read_memory(b.ata));
        result("idle_mappings", memory_by_mapping(b.ata));
    }
    // Memory first: the uprobes of the wake-up count copy the pages they patch.
    if (opt.calls) {
        measure_calls(&b);
        // The released calls' commands leave the module's queue.
        pump_for(&b, static_cast<int>(5000 / opt.scale));
    }
    if (opt.wake_s > 0)
        measure_wakeups(&b);
    if (opt.profile_s > 0)
        measure_profile(&b);
    if (opt.ring_reps > 0) {
        jitter_probe probe = start_jitter_probe();
        measure_ring(&b);
        stop_jitter_probe(&probe, "ring_ref_late_ms");
    }
    if (opt.key_reps > 0) {
        jitter_probe probe = start_jitter_probe();
        measure_keys(&b, number);
        stop_jitter_probe(&probe, "keys_ref_late_ms");
    }
    board_stop(&b);
}

// Playback: the daemon's own prompt module and event loop in this process, eight ports
// playing the music prompt on a board of their own. Each tick is timed where it starts.
std::vector<int64_t> tick_start_us;
std::vector<int64_t> tick_cost_ns;

void timed_tick(void *ctx)
{
    struct timespec a, c;
    clock_gettime(CLOCK_MONOTONIC, &a);
    dsp_play_audio(ctx);
    clock_gettime(CLOCK_MONOTONIC, &c);
    tick_start_us.push_back(static_cast<int64_t>(a.tv_sec) * 1000000 + a.tv_nsec / 1000);
    tick_cost_ns.push_back((static_cast<int64_t>(c.tv_sec) - a.tv_sec) * 1000000000 +
                           (c.tv_nsec - a.tv_nsec));
}

void run_playback()
{
    board b;
    board_make(&b, {{"TELPORT", std::to_string(opt.ports)}});
    board_start_sim(&b, opt.ports);
    path_set_root(b.root.c_str());
    log_set_level(DL_FAIL);
    if (store_open(nullptr) < 0 || loop_init() < 0)
        die("store or loop");
    audio_dev_init();
    register_itimer(&audio_dev, timed_tick);
    static dsp_port port[AUDIO_PORTS];
    for (int i = 0; i < opt.ports; i++) {
        std::memset(&port[i], 0, sizeof port[i]);
        char name[32];
        std::snprintf(name, sizeof name, "/dev/vpdspctl%d", i);
        port[i].ctl_fd = dev_open(name, O_RDWR | O_NONBLOCK);
        if (port[i].ctl_fd < 0)
            die(name);
        register_audio(&port[i], i);
    }
    tick_start_us.reserve(static_cast<size_t>(opt.play_s) * 30);
    tick_cost_ns.reserve(static_cast<size_t>(opt.play_s) * 30);
    say("playback: %d ports for %d s", opt.ports, opt.play_s);
    for (int i = 0; i < opt.ports; i++)
        ivr(&port[i], "/usr/au/music", 1);
    int64_t end = now_us() + static_cast<int64_t>(opt.play_s) * 1000000;
    while (now_us() < end)
        loop_run_once(100);
    for (int i = 0; i < opt.ports; i++)
        dsp_stop_music(&port[i]);
    loop_run_once(0);

    std::vector<double> late_us, cost_us;
    int64_t best = INT64_MAX;
    for (size_t k = 0; k < tick_start_us.size(); k++)
        best = std::min(best, tick_start_us[k] - 40000 * static_cast<int64_t>(k));
    for (size_t k = 0; k < tick_start_us.size(); k++) {
        late_us.push_back(
            static_cast<double>(tick_start_us[k] - 40000 * static_cast<int64_t>(k) - best) /
            1000.0);
        cost_us.push_back(static_cast<double>(tick_cost_ns[k]) / 1000.0);
    }
    result("play_ports", std::to_string(opt.ports));
    result("play_seconds", std::to_string(opt.play_s));
    result("play_ticks", std::to_string(tick_start_us.size()));
    if (tick_start_us.size() > 1)
        result("play_tick_period_us",
               static_cast<double>(tick_start_us.back() - tick_start_us.front()) /
                   static_cast<double>(tick_start_us.size() - 1),
               3);
    report_spread("play_tick_late_ms", late_us, 3);
    report_spread("play_tick_cost_us", cost_us, 1);
    double sum = 0;
    for (double c : cost_us)
        sum += c;
    result("play_tick_cost_mean_us",
           cost_us.empty() ? NAN : sum / static_cast<double>(cost_us.size()), 1);

    double worst_dev = 0, min_rate = 1e9, max_rate = 0;
    long bad = 0;
    std::vector<double> arrival_late;
    for (int i = 0; i < opt.ports; i++) {
        double rate;
        frames_figures(&b, i, &rate, &arrival_late);
        min_rate = std::min(min_rate, rate);
        max_rate = std::max(max_rate, rate);
        worst_dev = std::max(worst_dev, std::fabs(rate - 100.0));
        for (const std::string &s : command(&b, "frames " + std::to_string(i))) {
            size_t at = s.find(" bad");
            size_t comma = s.rfind(", ", at);
            if (at != std::string::npos && comma != std::string::npos)
                bad += std::atol(s.c_str() + comma + 2);
        }
    }
    result("play_bad_frames", std::to_string(bad));
    result("play_fps_min", min_rate, 3);
    result("play_fps_max", max_rate, 3);
    result("play_fps_worst_dev_pct", worst_dev, 4);
    report_spread("play_arrival_late_ms", arrival_late, 0);
    for (int i = 0; i < opt.ports; i++)
        dev_close(port[i].ctl_fd);
    loop_shutdown();
    store_close();
    board_stop(&b);
}

void usage()
{
    std::fprintf(stderr,
                 "usage: bench_board board|playback --ata PATH --sim PATH [--lines N]\n"
                 "  [--scale X] [--idle S] [--wakeups S] [--attribute] [--profile S]\n"
                 "  [--ring N] [--keys N]\n"
                 "  [--store-keys N] [--calls] [--ports N] [--play S] [--prefix P] [--keep]\n"
                 "  [--realtime]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        usage();
    opt.mode = argv[1];
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "--ata")
            opt.ata = value();
        else if (a == "--sim")
            opt.sim = value();
        else if (a == "--lines")
            opt.lines = std::atoi(value().c_str());
        else if (a == "--scale")
            opt.scale = std::atof(value().c_str());
        else if (a == "--idle")
            opt.idle_s = std::atoi(value().c_str());
        else if (a == "--wakeups")
            opt.wake_s = std::atoi(value().c_str());
        else if (a == "--attribute")
            opt.attribute = 1;
        else if (a == "--profile")
            opt.profile_s = std::atoi(value().c_str());
        else if (a == "--ring")
            opt.ring_reps = std::atoi(value().c_str());
        else if (a == "--keys")
            opt.key_reps = std::atoi(value().c_str());
        else if (a == "--store-keys")
            opt.store_keys = std::atoi(value().c_str());
        else if (a == "--calls")
            opt.calls = 1;
        else if (a == "--ports")
            opt.ports = std::atoi(value().c_str());
        else if (a == "--play")
            opt.play_s = std::atoi(value().c_str());
        else if (a == "--prefix")
            opt.prefix = value();
        else if (a == "--keep")
            opt.keep = 1;
        else if (a == "--realtime")
            opt.realtime = 1;
        else
            usage();
    }
    if (opt.sim.empty() || (opt.mode == "board" && opt.ata.empty()) || opt.lines < 1 ||
        opt.lines > 8 || opt.ports < 1 || opt.ports > 8 || !(opt.scale > 0))
        usage();
    signal(SIGPIPE, SIG_IGN);
    if (opt.realtime && opt.mode == "playback") {
        struct sched_param sp = {};
        sp.sched_priority = 20;
        if (sched_setscheduler(0, SCHED_FIFO, &sp) < 0)
            die("no real-time priority");
    }
    if (opt.mode == "board")
        run_board();
    else if (opt.mode == "playback")
        run_playback();
    else
        usage();
    stop_all_children();
    return 0;
}
