#include "sim_support.h"

#include "platform/paths.h"
#include "platform/store.h"

#include "../settings_support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string_view>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr int start_deadline_ms = 10000;
constexpr int stop_deadline_ms = 10000;
constexpr int command_deadline_ms = 10000;
constexpr int straggler_grace_ms = 1000;
// How long a release in flight may take at the end of a run: the module's last line comes at
// 9600 baud, the daemon may be slowed by a sanitizer.
constexpr int settle_deadline_ms = 2000;

using steady = std::chrono::steady_clock;

// The cast drops fractions, so with 0.7 ms to go this gives 0, which the wait loops take as the
// deadline reached.
int ms_left(steady::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

steady::time_point after_ms(int ms)
{
    return steady::now() + std::chrono::milliseconds(ms);
}

// A descriptor that polls readable once the process has ended; -1 on kernels without it.
int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    // Readable means ended, not collected: waitpid must still reap the process. A kernel that
    // lacks the call also gives -1 here.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Starts program with argv; both output streams go to out_fd, and it reads in_fd (-1:
// nothing). The child dies with the test process, so a crashed test leaves nothing running.
// With a namespace the child enters it before exec, and never runs the program outside it.
pid_t spawn(const std::vector<std::string> &args, int out_fd, const std::string &netns,
            int in_fd = -1)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::string ns_path = "/run/netns/" + netns;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        if (!netns.empty()) {
            int ns = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || setns(ns, CLONE_NEWNET) < 0) {
                dprintf(out_fd, "cannot enter network namespace %s: %s\n", ns_path.c_str(),
                        std::strerror(errno));
                _exit(126);
            }
            close(ns);
        }
        int null = open("/dev/null", O_RDONLY);
        dup2(in_fd >= 0 ? in_fd : null, 0);
        dup2(out_fd, 1);
        dup2(out_fd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Waits until pid ends; idle() keeps other work moving in between and must not block.
// Returns the waitpid status, or -1 at the deadline.
int wait_exit(pid_t pid, int deadline_ms, const std::function<void()> &idle)
{
    int pidfd = open_pidfd(pid);
    auto end = after_ms(deadline_ms);
    int status = -1;
    for (;;) {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        // ECHILD means that someone else has reaped the process, as wait_for_socket may do. Its
        // real status is lost then, and 0 stands in for it.
        if (r == pid || (r < 0 && errno == ECHILD)) {
            status = r == pid ? st : 0;
            break;
        }
        int left = ms_left(end);
        if (left == 0)
            break;
        // Without a pidfd nothing tells of the exit: look again every few milliseconds.
        struct pollfd p = {pidfd, POLLIN, 0};
        // Even with a pidfd the wait is cut to 20 ms so that idle gets its turn: a child blocked
        // on a full pipe could not end until someone reads it.
        poll(&p, pidfd >= 0 ? 1 : 0, std::min(left, pidfd >= 0 ? 20 : 5));
        idle();
    }
    if (pidfd >= 0)
        close(pidfd);
    return status;
}

// Leaves status_out untouched when it returns -1. In that case the process has been killed and
// reaped, so the pid must not be used again in either case.
int stop_process(pid_t pid, int deadline_ms, int *status_out, const std::function<void()> &idle)
{
    kill(pid, SIGTERM);
    int status = wait_exit(pid, deadline_ms, idle);
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    *status_out = status;
    return 0;
}

// Follows the shell's custom for signals: a process killed by SIGKILL, signal 9, gives 137.
int exit_code(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Appends whatever fd has now; false once it is closed at the far end.
bool read_some(int fd, std::string &into)
{
    // fd must be non-blocking, or the read after the last data would hang.
    char buf[65536];
    // At most 64 reads of 64 KiB, 4 MiB in all, so a fast writer cannot hold the caller here. What
    // remains is picked up by the next call.
    for (int round = 0; round < 64; round++) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            continue;
        }
        // "Nothing now" and an interruption keep the stream open; end of file and other errors
        // count as closed.
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
    return true;
}

// Moves complete lines over without their newline and keeps the unfinished rest for later. "ok", a
// newline and "12 si" give the line "ok" and leave "12 si".
void split_lines(std::string &partial, std::vector<std::string> &lines)
{
    size_t start = 0;
    for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(partial.substr(start, nl - start));
    partial.erase(0, start);
}

int connect_unix(const std::string &path)
{
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // Equal length is refused too, because the ending zero needs a place.
    if (path.size() >= sizeof a.sun_path)
        return -1;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) < 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

bool send_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE and end the whole test
        // program.
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Marks the end of an answer to a command. "error 5" fits; "errors" does not, since a blank has to
// follow the word.
bool is_status_line(const std::string &line)
{
    return line == "ok" || line == "error" || line.rfind("error ", 0) == 0;
}

// Waits until the simulator's control socket appears (it is renamed into place once it
// listens) or the simulator ends.
bool wait_for_socket(const std::string &dir, const std::string &name, pid_t pid, int deadline_ms)
{
    // The watch is in place before the first stat below, so a socket that appears between the two
    // still wakes the poll.
    int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0 || inotify_add_watch(in, dir.c_str(), IN_MOVED_TO | IN_CREATE) < 0) {
        if (in >= 0)
            close(in);
        return false;
    }
    int pidfd = open_pidfd(pid);
    auto end = after_ms(deadline_ms);
    bool found = false;
    for (;;) {
        struct stat st;
        if (stat((dir + "/" + name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            found = true;
            break;
        }
        int left = ms_left(end);
        // Anything but 0 means that the process has ended or cannot be waited for. If it has
        // ended, this call reaps it.
        if (left == 0 || waitpid(pid, nullptr, WNOHANG) != 0)
            break;
        struct pollfd p[2] = {{in, POLLIN, 0}, {pidfd, POLLIN, 0}};
        poll(p, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? left : std::min(left, 20));
        char drain[4096];
        // The events themselves do not matter, as stat decides. They are drained so that the next
        // poll does not return at once.
        while (read(in, drain, sizeof drain) > 0) {
        }
    }
    close(in);
    if (pidfd >= 0)
        close(pidfd);
    return found;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<pid_t> children_of_this_process()
{
    std::vector<pid_t> pids;
    // The kernel keeps this list per thread, so it covers the children of the calling thread.
    std::ifstream f("/proc/self/task/" + std::to_string(gettid()) + "/children");
    for (long pid; f >> pid;)
        pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> pids;
    // Any thread may have started a child, so the lists of all threads are joined. A process or
    // thread that has gone meanwhile simply adds nothing.
    std::string tasks = "/proc/" + std::to_string(parent) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (!dir)
        return pids;
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(tasks + "/" + e->d_name + "/children");
        for (long pid; f >> pid;)
            pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(dir);
    return pids;
}

// The last log level the arguments ask for is below the debug level, which the checks of a
// run read from.
bool below_debug_level(const std::vector<std::string> &args)
{
    std::string level = "5";
    for (size_t i = 0; i < args.size(); i++) {
        if ((args[i] == "--log-level" || args[i] == "-l") && i + 1 < args.size())
            level = args[i + 1];
        else if (args[i].rfind("--log-level=", 0) == 0)
            level = args[i].substr(12);
    }
    return level != "5" && level != "6";
}

// Pointers that own nothing: the Board constructor adds one and the destructor takes it out. pump
// goes through the list to serve all boards.
std::vector<Board *> &live_boards()
{
    static std::vector<Board *> boards;
    return boards;
}

std::string process_name(pid_t pid)
{
    std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

// The entries of one list that the other does not hold, one a line.
std::string missing_from(const std::vector<std::string> &from, const std::vector<std::string> &in)
{
    // Entries are compared whole, number and target, so a number reused for another file appears
    // both as opened and as closed.
    std::string text;
    for (const std::string &entry : from)
        if (std::find(in.begin(), in.end(), entry) == in.end())
            text += "\n    " + entry;
    return text.empty() ? " none" : text;
}
}  // namespace

std::vector<std::string> open_descriptors(pid_t pid)
{
    std::vector<std::pair<long, std::string>> found;
    std::string dir_path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(dir_path.c_str());
    if (!dir)
        return {};
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        char target[4096];
        // readlink adds no ending zero, hence the spare byte and the line below; when it fails the
        // target is left empty.
        ssize_t n = readlink((dir_path + "/" + e->d_name).c_str(), target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        found.push_back({std::strtol(e->d_name, nullptr, 10), target});
    }
    closedir(dir);
    // Sorted as numbers, so 9 comes before 10, which sorting the text would turn round.
    std::sort(found.begin(), found.end());
    std::vector<std::string> list;
    for (const auto &[fd, target] : found)
        list.push_back(std::to_string(fd) + " -> " + target);
    return list;
}

void Board::start_sim(int lines, const std::vector<std::string> &extra)
{
    ASSERT_LT(sim_pid, 0) << "the simulator runs already";
    // Descendants that the daemon leaves behind come back to this process, so that the check
    // at the end of the test sees them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (root.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        // Socket paths under the root must stay short.
        std::string base = tmp && *tmp && std::strlen(tmp) < 40 ? tmp : "/tmp";
        std::string pattern = base + "/ata-sim-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr) << std::strerror(errno);
        root = buf.data();
    }
    std::string sim_dir = root + "/sim";
    ASSERT_TRUE(mkdir(sim_dir.c_str(), 0755) == 0 || errno == EEXIST) << std::strerror(errno);
    std::vector<std::string> args = {ATA_SIM_BIN, "--root", root, "--lines", std::to_string(lines)};
    int out = -1;
    if (sim_on_terminal) {
        std::string log_pipe = sim_dir + "/daemon-log";
        ASSERT_EQ(mkfifo(log_pipe.c_str(), 0600), 0) << std::strerror(errno);
        log_copy_fd = open(log_pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(log_copy_fd, 0) << std::strerror(errno);
        // Room for the daemon's log at level 5 while the simulator is busy.
        fcntl(log_copy_fd, F_SETPIPE_SZ, 1 << 20);
        args.insert(args.end(), {"--daemon-log", log_pipe});
        console_fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(console_fd, 0) << std::strerror(errno);
        ASSERT_EQ(grantpt(console_fd), 0);
        ASSERT_EQ(unlockpt(console_fd), 0);
        struct winsize size = {};
        size.ws_row = 40;
        size.ws_col = 120;
        ioctl(console_fd, TIOCSWINSZ, &size);
        out = open(ptsname(console_fd), O_RDWR | O_NOCTTY | O_CLOEXEC);
        fcntl(console_fd, F_SETFL, O_NONBLOCK);
    } else {
        out = open((sim_dir + "/output").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    ASSERT_GE(out, 0) << std::strerror(errno);
    args.insert(args.end(), extra.begin(), extra.end());
    sim_pid = spawn(args, out, netns, sim_on_terminal ? out : -1);
    close(out);
    ASSERT_GT(sim_pid, 0) << std::strerror(errno);

    ASSERT_TRUE(wait_for_socket(sim_dir, "control", sim_pid, start_deadline_ms))
        << "ata-sim did not start serving " << sim_dir << "/control";
    control_fd = connect_unix(sim_dir + "/control");
    watch_fd = connect_unix(sim_dir + "/control");
    ASSERT_GE(control_fd, 0) << std::strerror(errno);
    ASSERT_GE(watch_fd, 0) << std::strerror(errno);
    fcntl(watch_fd, F_SETFL, O_NONBLOCK);
    fcntl(control_fd, F_SETFL, O_NONBLOCK);
    ASSERT_TRUE(send_all(watch_fd, "watch\n"));
    // The first line on the watch connection answers "watch"; the timeline follows.
    partial.clear();
    auto end = after_ms(start_deadline_ms);
    while (partial.find('\n') == std::string::npos && ms_left(end) > 0) {
        struct pollfd p = {watch_fd, POLLIN, 0};
        if (poll(&p, 1, ms_left(end)) <= 0 || !read_some(watch_fd, partial))
            break;
    }
    ASSERT_EQ(partial.substr(0, 3), "ok\n") << "watch was answered with: " << partial;
    partial.erase(0, 3);
    split_lines(partial, timeline);
    ASSERT_NE(expect("^[0-9]+ sim ready$", start_deadline_ms), "");
}

void Board::start_ata(const std::vector<std::string> &extra)
{
    ASSERT_FALSE(root.empty()) << "start_sim makes the root; call it first";
    ASSERT_LT(ata_pid, 0) << "the daemon runs already";
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0) << std::strerror(errno);
    // The daemon logs much at level 5 and blocks when the pipe is full; room for a burst
    // while the test is busy elsewhere.
    fcntl(p[0], F_SETPIPE_SZ, 1 << 20);
    std::vector<std::string> args = {ata_program,    "--root",      root,
                                     "--foreground", "--log-level", "5"};
    args.insert(args.end(), extra.begin(), extra.end());
    time_scale = 1;
    for (size_t i = 0; i + 1 < extra.size(); i++)
        if (extra[i] == "--time-scale")
            time_scale = std::strtod(extra[i + 1].c_str(), nullptr);
    ata_pid = spawn(args, p[1], netns);
    close(p[1]);
    ata_err = p[0];
    fcntl(ata_err, F_SETFL, O_NONBLOCK);
    ASSERT_GT(ata_pid, 0) << std::strerror(errno);
    // Up only once it logs its start: only then does SIGTERM stop it cleanly. A daemon
    // started again in the same test logs after what the first one left.
    size_t from = ata_log.size();
    size_t timeline_from = timeline.size();
    auto end = after_ms(start_deadline_ms);
    while (ata_log.find(" starting, root ", from) == std::string::npos) {
        int left = ms_left(end);
        ASSERT_GT(left, 0) << "ata did not log its start within " << start_deadline_ms << " ms";
        ASSERT_GE(ata_err, 0) << "ata closed its output before it started";
        pump(left);
    }
    run_log_start = from;
    state_scan = from;
    channel_track.clear();
    module_state_seen.clear();
    stream_scan = timeline_from;
    streams.clear();
    startup_fds = -1;
    startup_fd_targets.clear();
    // The descriptors to come back to are those of the end of start-up, which only the debug
    // level logs. A daemon that ends before it is not waited for.
    if (below_debug_level(args))
        return;
    while (ata_log.find(": start-up done\n", from) == std::string::npos && ata_err >= 0 &&
           ms_left(end) > 0)
        pump(ms_left(end));
    if (ata_log.find(": start-up done\n", from) != std::string::npos) {
        // Not while a settings file is being replaced: a line that registers at once has the
        // daemon publish its status right after start-up, under a temporary name that is then
        // renamed, with its directory opened to make the rename last.
        // A descriptor closed while the list is read has no target. Two lists alike in a row
        // and none of those in them is what start-up left open.
        auto half_written = [this](const std::string &fd) {
            size_t arrow = fd.find(" -> ");
            std::string target = arrow == std::string::npos ? "" : fd.substr(arrow + 4);
            struct stat st;
            return target.empty() ||
                   (target.size() > 4 && target.compare(target.size() - 4, 4, ".tmp") == 0) ||
                   (target.rfind(root + "/", 0) == 0 && stat(target.c_str(), &st) == 0 &&
                    S_ISDIR(st.st_mode));
        };
        std::vector<std::string> before;
        for (int round = 0; round < 100; round++) {
            startup_fd_targets = open_descriptors(ata_pid);
            if (startup_fd_targets == before &&
                std::none_of(startup_fd_targets.begin(), startup_fd_targets.end(), half_written))
                break;
            before = startup_fd_targets;
            pump(10);
        }
        startup_fds = static_cast<int>(startup_fd_targets.size());
    }
}

// Holds for the current run only, as stop_ata clears it. An empty reason is replaced because an
// empty skip_checks means that the checks do run.
void Board::skip_daemon_checks(const std::string &reason)
{
    skip_checks = reason.empty() ? "no reason given" : reason;
}

void Board::take_states()
{
    // "... (file:line): line 2{FXO IDLE STATE}: state change to FXO DIAL STATE": the machine
    // is named by the daemon, "line N" for the channel of line N and "gsm" for the module.
    static constexpr std::string_view marker = "}: state change to ";
    static constexpr std::string_view place_end = "): ";
    size_t nl;
    while ((nl = ata_log.find('\n', state_scan)) != std::string::npos) {
        std::string_view line(ata_log.data() + state_scan, nl - state_scan);
        state_scan = nl + 1;
        size_t at = line.find(marker);
        size_t start = at == std::string_view::npos ? at : line.rfind(place_end, at);
        size_t brace = start == std::string_view::npos ? start : line.find('{', start);
        if (brace == std::string_view::npos || brace > at)
            continue;
        std::string_view machine = line.substr(start + place_end.size(),
                                               brace - start - place_end.size());
        std::string state(line.substr(at + marker.size()));
        // "FXO DIAL STATE/fxo_dial2_state": a name that two tables load carries its table.
        state = state.substr(0, state.find('/'));
        int number = 0;
        if (machine == "gsm") {
            module_state_seen = state;
        } else if (machine.rfind("line ", 0) == 0 &&
                   std::sscanf(std::string(machine.substr(5)).c_str(), "%d", &number) == 1 &&
                   number >= 1 && number <= 64) {
            if (channel_track.size() < static_cast<size_t>(number))
                channel_track.resize(number);
            channel_track[number - 1] = state;
        }
    }
}

// Follows the stream events in the timeline and counts the descriptors still held for playback
// that is not running. check_daemon allows for these on top of the baseline. Each timeline line is
// read once, as stream_scan moves along.
int Board::held_stream_descriptors()
{
    for (; stream_scan < timeline.size(); stream_scan++) {
        const std::string &line = timeline[stream_scan];
        size_t source_at = line.find(' ');
        // In "120 stream0 rx open 7 rdwr" the source is "stream0" and the text "rx open 7 rdwr",
        // which notes the open with id 7.
        size_t text_at = source_at == std::string::npos ? source_at : line.find(' ', source_at + 1);
        if (text_at == std::string::npos || line.compare(source_at + 1, 6, "stream") != 0)
            continue;
        std::string source = line.substr(source_at + 1, text_at - source_at - 1);
        std::string_view text(line);
        text.remove_prefix(text_at + 1);
        auto it = std::find_if(streams.begin(), streams.end(),
                               [&](const Stream &st) { return st.source == source; });
        if (it == streams.end())
            it = streams.insert(streams.end(), Stream{source, {}, false});
        // Playback opens read and write; the in-band key detector's read-only open is made
        // at start-up and stays.
        long id = 0;
        char mode[8] = "";
        // sscanf needs text that ends in a zero, which a string_view does not promise, so the text
        // is copied.
        std::string rest(text);
        if (std::sscanf(rest.c_str(), "rx open %ld %7s", &id, mode) == 2 &&
            std::strcmp(mode, "rdwr") == 0 && rest.find("->") == std::string::npos)
            it->opens.push_back(id);
        else if (std::sscanf(rest.c_str(), "rx close %ld", &id) == 1)
            it->opens.erase(std::remove(it->opens.begin(), it->opens.end(), id), it->opens.end());
        else if (text.rfind("rx frames begin", 0) == 0)
            it->playing = true;
        else if (text.rfind("rx frames end", 0) == 0)
            it->playing = false;
    }
    // Each open without a close counts as two descriptors, so two of them on streams that are not
    // playing give 4.
    int held = 0;
    for (const Stream &st : streams)
        if (!st.playing)
            held += 2 * static_cast<int>(st.opens.size());
    return held;
}

std::vector<std::string> Board::channel_states()
{
    take_states();
    return channel_track;
}

std::string Board::module_state()
{
    take_states();
    return module_state_seen;
}

bool Board::wait_channels_idle(int deadline_ms)
{
    auto end = after_ms(deadline_ms);
    for (int round = 0; round < 10000; round++) {
        std::vector<std::string> states = channel_states();
        // An empty list passes as well, so a daemon that has logged no channel counts as idle.
        if (std::all_of(states.begin(), states.end(),
                        [](const std::string &s) { return s == "FXO IDLE STATE"; }))
            return true;
        int left = ms_left(end);
        // With the log closed no new state can arrive, so waiting longer is of no use.
        if (left == 0 || ata_err < 0)
            break;
        pump(left);
    }
    return false;
}

void Board::check_daemon()
{
    if (ata_pid < 0)
        return;
    pump(0);
    std::string who = label.empty() ? "ata" : label + ": ata";
    if (!skip_checks.empty()) {
        std::printf("%s: checks at the end of the run skipped: %s\n", who.c_str(),
                    skip_checks.c_str());
        std::fflush(stdout);
        return;
    }
    siginfo_t info = {};
    if (waitid(P_PID, ata_pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == ata_pid) {
        ADD_FAILURE() << who << " ended before the test stopped it ("
                      << (info.si_code == CLD_EXITED ? "exit status " : "signal ") << info.si_status
                      << ")";
        return;
    }
    if (!wait_channels_idle(settle_deadline_ms)) {
        std::string states;
        std::vector<std::string> now = channel_states();
        for (size_t id = 0; id < now.size(); id++)
            states += "\n    channel " + std::to_string(id) + ": " + now[id];
        ADD_FAILURE() << who << ": not every channel is back in FXO IDLE STATE:" << states;
    }
    auto end = after_ms(settle_deadline_ms);
    std::vector<pid_t> children;
    for (int round = 0; round < 10000; round++) {
        children = children_of(ata_pid);
        if (children.empty() || ms_left(end) == 0)
            break;
        pump(std::min(ms_left(end), 20));
    }
    if (!children.empty()) {
        std::string names;
        for (pid_t pid : children)
            names += " " + std::to_string(pid) + " (" + process_name(pid) + ")";
        ADD_FAILURE() << who << " has child processes left:" << names;
    }
    if (startup_fds < 0)
        return;
    end = after_ms(settle_deadline_ms);
    std::vector<std::string> fds;
    int held = 0;
    for (int round = 0; round < 10000; round++) {
        fds = open_descriptors(ata_pid);
        held = held_stream_descriptors();
        if (static_cast<int>(fds.size()) == startup_fds + held || ms_left(end) == 0)
            break;
        pump(std::min(ms_left(end), 20));
    }
    if (static_cast<int>(fds.size()) != startup_fds + held)
        ADD_FAILURE() << who << " holds " << fds.size() << " descriptors, " << startup_fds
                      << " once its start-up was done"
                      << (held ? " and " + std::to_string(held) + " of finished prompts" : "")
                      << ".\n  Opened since:" << missing_from(fds, startup_fd_targets)
                      << "\n  Closed since:" << missing_from(startup_fd_targets, fds);
}

// Drops old timeline and log text that has been searched already, so a long test does not gather
// it without end. Cursors and scan positions are moved back by the same amounts; an offset that a
// test has kept into ata_log does not follow.
void Board::forget_matched(size_t keep_lines)
{
    // The states must be taken from the log before its text goes.
    take_states();
    if (cursor > keep_lines) {
        // With cursor 50 and keep_lines 10, 40 lines go and cursor becomes 10.
        size_t drop = cursor - keep_lines;
        // Called for its side effect: it brings stream_scan to the end of the timeline, so that
        // position is not below drop when drop is taken off.
        held_stream_descriptors();
        timeline.erase(timeline.begin(), timeline.begin() + static_cast<std::ptrdiff_t>(drop));
        cursor -= drop;
        stream_scan -= drop;
    }
    // The lower of the two positions, so nothing is cut that either find_log or take_states has
    // yet to read.
    size_t cut = std::min(log_cursor, state_scan);
    for (size_t kept = 0; cut > 0 && kept <= keep_lines; kept++) {
        // Goes back to the start of the line before cut; the 2 steps over the newline that ends
        // that line. With three lines of one letter each, 6 becomes 4.
        size_t nl = cut >= 2 ? ata_log.rfind('\n', cut - 2) : std::string::npos;
        cut = nl == std::string::npos ? 0 : nl + 1;
    }
    ata_log.erase(0, cut);
    log_cursor -= cut;
    state_scan -= cut;
    // Becomes 0 when the cut went past the start of this run.
    run_log_start = run_log_start > cut ? run_log_start - cut : 0;
}

namespace {

// Where the password stands in text on its own, or npos. A password of digits inside a longer
// run of them is part of a number (a random "5552468" holds "2468"), not the password.
size_t secret_at(std::string_view text, const std::string &secret)
{
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    bool digits = std::all_of(secret.begin(), secret.end(), digit);
    for (size_t at = text.find(secret); at != std::string_view::npos;
         at = text.find(secret, at + 1)) {
        size_t end = at + secret.size();
        if (!digits ||
            ((at == 0 || !digit(text[at - 1])) && (end >= text.size() || !digit(text[end]))))
            return at;
    }
    return std::string_view::npos;
}

// The text with every mention of name replaced by stand_in. The board's random root
// ("ata-sim-a2468Z") and the daemon's process number ("ata[2468]") may hold a password's
// digits; the daemon names the one when it starts and the other on every line.
std::string without(std::string_view text, const std::string &name, const char *stand_in)
{
    std::string out;
    size_t from = 0;
    for (size_t at; !name.empty() && (at = text.find(name, from)) != std::string_view::npos;
         from = at + name.size())
        out.append(text.substr(from, at - from)).append(stand_in);
    out.append(text.substr(from));
    return out;
}

}  // namespace

int Board::stop_ata()
{
    if (ata_pid < 0)
        return -1;
    check_daemon();
    skip_checks.clear();
    int status = 0;
    pid_t pid = ata_pid;
    int rc = stop_process(ata_pid, stop_deadline_ms, &status, [this] { pump(0); });
    ata_pid = -1;
    // Whatever it wrote last; a child of the daemon may hold the pipe, so not forever.
    auto end = after_ms(1000);
    while (ata_err >= 0 && ms_left(end) > 0)
        pump(ms_left(end));
    if (ata_err >= 0)
        close(ata_err);
    ata_err = -1;
    std::string_view run(ata_log);
    run.remove_prefix(std::min(run_log_start, run.size()));
    if (run.find("Sanitizer") != std::string_view::npos ||
        run.find("runtime error:") != std::string_view::npos)
        ADD_FAILURE() << (label.empty() ? "" : label + ": ")
                      << "ata's log holds a sanitizer report";
    // No password in the log or the call records, whatever the test did.
    std::string records;
    for (const char *file : {"/tmp/ata.calls", "/tmp/ata.calls.1"}) {
        std::ifstream in(path(file));
        records.append(std::istreambuf_iterator<char>(in), {});
    }
    std::string daemon = "[" + std::to_string(pid) + "]";
    std::string run_text = without(without(run, root, "<root>"), daemon, "[pid]");
    records = without(records, root, "<root>");
    for (const std::string &secret : passwords_set()) {
        EXPECT_EQ(secret_at(run_text, secret), std::string_view::npos)
            << label << ": ata's log holds the password " << secret;
        EXPECT_EQ(secret_at(records, secret), std::string_view::npos)
            << label << ": a call record holds the password " << secret;
    }
    if (rc < 0) {
        ADD_FAILURE() << "ata did not stop within " << stop_deadline_ms << " ms of SIGTERM; killed";
        return -1;
    }
    return exit_code(status);
}

void Board::stop_sim()
{
    if (sim_pid < 0)
        return;
    if (control_fd >= 0)
        close(control_fd);
    control_fd = -1;
    int status = 0;
    int rc = stop_process(sim_pid, stop_deadline_ms, &status, [this] { pump(0); });
    sim_pid = -1;
    // The simulator's last lines ("sim stop") are on the way or read already.
    auto end = after_ms(1000);
    while (watch_fd >= 0 && ms_left(end) > 0)
        pump(ms_left(end));
    if (watch_fd >= 0)
        close(watch_fd);
    watch_fd = -1;
    if (rc < 0)
        ADD_FAILURE() << "ata-sim did not stop within " << stop_deadline_ms
                      << " ms of SIGTERM; killed";
    else if (exit_code(status) != 0)
        ADD_FAILURE() << "ata-sim ended with status " << exit_code(status);
}

std::string Board::command(const std::string &line, bool may_fail)
{
    if (control_fd < 0) {
        ADD_FAILURE() << "no simulator to send '" << line << "' to";
        return "";
    }
    if (!send_all(control_fd, line + "\n")) {
        ADD_FAILURE() << "the simulator did not take '" << line << "': " << std::strerror(errno);
        return "";
    }
    std::string got;
    std::vector<std::string> answer;
    auto end = after_ms(command_deadline_ms);
    for (;;) {
        split_lines(got, answer);
        if (!answer.empty() && is_status_line(answer.back()))
            break;
        int left = ms_left(end);
        if (left == 0) {
            ADD_FAILURE() << "no answer to '" << line << "' within " << command_deadline_ms
                          << " ms";
            return "";
        }
        struct pollfd p[3] = {{control_fd, POLLIN, 0}, {watch_fd, POLLIN, 0}, {ata_err, POLLIN, 0}};
        if (poll(p, 3, left) <= 0)
            continue;
        // Keep the timeline and the daemon's log moving while the answer is awaited.
        if ((p[1].revents | p[2].revents) != 0)
            pump(0);
        if (p[0].revents != 0 && !read_some(control_fd, got)) {
            split_lines(got, answer);
            if (!answer.empty() && is_status_line(answer.back()))
                break;
            ADD_FAILURE() << "the simulator hung up on '" << line << "'";
            return "";
        }
    }
    std::string status = answer.back();
    answer.pop_back();
    std::string text;
    for (const std::string &l : answer)
        text += l + "\n";
    if (status != "ok") {
        if (!may_fail)
            ADD_FAILURE() << "'" << line << "' failed: " << status;
        // The caller that allows failure needs to see it: the error line ends the text.
        text += status + "\n";
    }
    return text;
}

std::string Board::expect(const std::string &regex, int deadline_ms)
{
    std::regex re(regex);
    auto end = after_ms(deadline_ms);
    // Remembers how far this call has searched, so lines are not matched again after each pump.
    // cursor itself moves only on a match.
    size_t i = cursor;
    for (;;) {
        for (; i < timeline.size(); i++) {
            if (std::regex_search(timeline[i], re)) {
                // The next expect starts after this line. Lines passed over on the way are behind
                // the cursor too, so events must be expected in the order they come.
                cursor = i + 1;
                return timeline[i];
            }
        }
        int left = ms_left(end);
        if (left == 0 || watch_fd < 0)
            break;
        pump(left);
    }
    ADD_FAILURE() << "no timeline line matched /" << regex << "/ within " << deadline_ms << " ms"
                  << (watch_fd < 0 ? " (the simulator's timeline ended)" : "");
    return "";
}

int Board::count(const std::string &regex, size_t from, size_t to) const
{
    std::regex re(regex);
    int n = 0;
    for (size_t i = from; i < std::min(to, timeline.size()); i++)
        n += std::regex_search(timeline[i], re);
    return n;
}

std::string Board::first_between(const std::string &regex, size_t from, size_t to) const
{
    std::regex re(regex);
    for (size_t i = from; i < std::min(to, timeline.size()); i++)
        if (std::regex_search(timeline[i], re))
            return timeline[i];
    return "";
}

std::string Board::line_before(size_t before, const std::string &regex) const
{
    std::regex re(regex);
    for (size_t i = std::min(before, timeline.size()); i > 0; i--)
        if (std::regex_search(timeline[i - 1], re))
            return timeline[i - 1];
    return "";
}

size_t Board::wait_time(size_t from, long at_ms, const std::string &regex, int deadline_ms)
{
    std::regex re(regex);
    auto end = after_ms(deadline_ms);
    for (size_t i = from;;) {
        for (; i < timeline.size(); i++)
            if (line_ms(timeline[i]) >= at_ms && std::regex_search(timeline[i], re))
                return i;
        int left = ms_left(end);
        if (left == 0 || watch_fd < 0)
            break;
        pump(left);
    }
    ADD_FAILURE() << "no timeline line matched /" << regex << "/"
                  << (at_ms > 0 ? " at " + std::to_string(at_ms) + " ms or later" : "")
                  << " within " << deadline_ms << " ms"
                  << (watch_fd < 0 ? " (the simulator's timeline ended)" : "");
    return std::string::npos;
}

size_t Board::wait_from(size_t from, const std::string &regex, int deadline_ms)
{
    return wait_time(from, 0, regex, deadline_ms);
}

std::string Board::expect_from(size_t from, const std::string &regex, int deadline_ms)
{
    size_t at = wait_from(from, regex, deadline_ms);
    return at == std::string::npos ? "" : timeline[at];
}

size_t Board::daemon_time(size_t from, long ms)
{
    if (from >= timeline.size()) {
        ADD_FAILURE() << "no timeline line at " << from << " to measure from";
        return std::string::npos;
    }
    return wait_time(from, line_ms(timeline[from]) + ms, tl("dsp0 rx ioctl 0x40045652 .*"),
                     static_cast<int>(ms) + 5000);
}

size_t Board::module_time(size_t from, long ms)
{
    if (from >= timeline.size()) {
        ADD_FAILURE() << "no timeline line at " << from << " to measure from";
        return std::string::npos;
    }
    return wait_time(from, line_ms(timeline[from]) + ms, module_rx("AT\\+(CREG\\?|CSQ)"),
                     static_cast<int>(ms + 10000 / time_scale) + 5000);
}

size_t Board::mark(const std::string &text)
{
    size_t from = timeline.size();
    command("note " + text);
    return wait_from(from, tl("note " + literal(text)));
}

size_t Board::sim_mark_after(int ms)
{
    command("sleep " + std::to_string(ms));
    return mark("slept " + std::to_string(ms) + " ms, mark " + std::to_string(++marks));
}

size_t Board::settle(bool module_queue)
{
    if (module_queue) {
        size_t from = timeline.size();
        command("ipin AT");
        wait_from(from, module_rx("AT"), 20000);
    }
    size_t from_log = ata_log.size();
    command("ipin STATE");
    if (log_line_from(from_log, ": ata state=", command_deadline_ms) == std::string::npos)
        ADD_FAILURE() << "the daemon did not answer STATE on its control pipe";
    // The simulator may take the daemon's last output in the same turn of its loop as the
    // first note, after it; the second note comes in a later turn.
    mark("settle " + std::to_string(++marks));
    return mark("settle " + std::to_string(++marks));
}

size_t Board::gsm_ring(const std::string &caller)
{
    cursor = timeline.size();
    log_cursor = ata_log.size();
    command("frames 0 clear");
    command("ring " + caller);
    EXPECT_NE(expect(module_tx("RING")), "");
    return cursor - 1;
}

void Board::expect_gsm_dialling(size_t from)
{
    size_t taken = wait_from(from, agent_rx("hd"));
    if (taken != std::string::npos)
        cursor = std::max(cursor, taken + 1);
    EXPECT_NE(expect(module_rx("ATA")), "");
    EXPECT_NE(expect_log("state change to FXO DIAL STATE/fxo_dial_state$"), "");
    EXPECT_NE(expect(module_tx("\\+CPAS: 4")), "");
}

void Board::expect_gsm_release(const std::string &how)
{
    command(how);
    EXPECT_NE(expect(agent_rx("hu")), "") << how;
    EXPECT_NE(expect(module_rx("ATH")), "") << how;
    expect_state();
}

void Board::expect_none_until_settled(const std::string &regex)
{
    size_t from = cursor;
    EXPECT_EQ(first_between(regex, from, settle(true)), "")
        << "matched /" << regex << "/ before the daemon settled";
}

void Board::expect_state(const std::string &state)
{
    command("ipin STATE");
    EXPECT_NE(expect_log(": ata state=" + literal(state) + "$", 10000), "") << state;
}

std::string Board::expect_log(const std::string &regex, int deadline_ms)
{
    std::string line = find_log(regex, deadline_ms);
    if (line.empty())
        ADD_FAILURE() << "no log line matched /" << regex << "/ within " << deadline_ms << " ms";
    return line;
}

bool Board::settings_through(int deadline_ms)
{
    if (expect(module_rx("AT\\+CCFC=0,4"), deadline_ms).empty())
        return false;
    // It holds the queue for 5 s; the network polls that waited behind it follow one per
    // pacing gap, and a longer gap shows the queue empty.
    const long pacing = std::lround(1000 / time_scale);
    const int poll_wait_ms = static_cast<int>(10000 / time_scale) + 5000;
    std::string previous = expect(module_rx("AT\\+CSQ"), poll_wait_ms);
    if (previous.empty())
        return false;
    for (int round = 0; round < 50; round++) {
        std::string next = expect(module_rx(".*"), poll_wait_ms);
        if (next.empty())
            return false;
        if (line_ms(next) - line_ms(previous) > pacing * 3 / 2)
            return true;
        previous = next;
    }
    ADD_FAILURE() << "the module's queue never ran empty";
    return false;
}

bool Board::wait_setting(const char *key, const std::string &value, int deadline_ms)
{
    auto end = steady::now() + std::chrono::milliseconds(deadline_ms);
    for (int round = 0; round < 100000; round++) {
        if (setting(key) == value)
            return true;
        if (steady::now() >= end)
            break;
        // The store is a file that nothing announces; look again at the next input, or soon.
        pump(std::min(ms_left(end), 50));
    }
    ADD_FAILURE() << key << " is " << setting(key) << ", not " << value << " after " << deadline_ms
                  << " ms";
    return false;
}

// from is an offset into ata_log. Only complete lines count, and log_cursor stays as it is.
int Board::log_count(const std::string &regex, size_t from) const
{
    std::regex re(regex);
    int n = 0;
    size_t at = from, nl;
    while ((nl = ata_log.find('\n', at)) != std::string::npos) {
        n += std::regex_search(ata_log.substr(at, nl - at), re);
        at = nl + 1;
    }
    return n;
}

// Where the first complete log line from offset from on that matches regex ends, or npos at
// the deadline; the log's cursor stays.
size_t Board::log_line_from(size_t from, const std::string &regex, int deadline_ms)
{
    std::regex re(regex);
    auto end = after_ms(deadline_ms);
    for (;;) {
        size_t nl;
        while ((nl = ata_log.find('\n', from)) != std::string::npos) {
            bool hit = std::regex_search(ata_log.substr(from, nl - from), re);
            from = nl + 1;
            if (hit)
                return from;
        }
        int left = ms_left(end);
        if (left == 0 || ata_err < 0)
            return std::string::npos;
        pump(left);
    }
}

std::string Board::find_log(const std::string &regex, int deadline_ms)
{
    std::regex re(regex);
    auto end = after_ms(deadline_ms);
    for (;;) {
        size_t nl;
        while ((nl = ata_log.find('\n', log_cursor)) != std::string::npos) {
            std::string line = ata_log.substr(log_cursor, nl - log_cursor);
            // Moves on for each line looked at, match or not. Unlike expect, a search that fails
            // has used up the lines it saw.
            log_cursor = nl + 1;
            if (std::regex_search(line, re))
                return line;
        }
        int left = ms_left(end);
        if (left == 0 || (ata_err < 0 && watch_fd < 0))
            break;
        pump(left);
    }
    return "";
}

Board::Board() : Board("") {}

Board::Board(std::string board_label, std::string network_namespace)
    : label(std::move(board_label)), netns(std::move(network_namespace))
{
    // The list holds this very address, so a Board has to stay where it was made until its
    // destructor runs.
    live_boards().push_back(this);
}

Board::~Board()
{
    auto &boards = live_boards();
    boards.erase(std::remove(boards.begin(), boards.end(), this), boards.end());
    for (int fd : {control_fd, watch_fd, ata_err, console_fd, log_copy_fd})
        if (fd >= 0)
            close(fd);
}

void Board::take_watch()
{
    // What was read before the close is still split into lines below, and only then is the
    // connection given up.
    bool open = read_some(watch_fd, partial);
    split_lines(partial, timeline);
    if (!open) {
        close(watch_fd);
        watch_fd = -1;
    }
}

void Board::take_log()
{
    size_t from = ata_log.size();
    if (!read_some(ata_err, ata_log)) {
        close(ata_err);
        ata_err = -1;
    }
    // A full pipe drops the rest: the simulator stopped reading, which a test sees on its
    // console.
    for (size_t at = from; log_copy_fd >= 0 && at < ata_log.size();) {
        ssize_t n = write(log_copy_fd, ata_log.data() + at, ata_log.size() - at);
        if (n <= 0)
            break;
        at += static_cast<size_t>(n);
    }
}

// The master side stays open once the simulator has gone, so that the terminal's settings
// can still be read.
void Board::take_console()
{
    if (!read_some(console_fd, console))
        console_ended = true;
}

// Waits for this board's timeline or log, reading whatever any other board has meanwhile.
void Board::pump(int wait_ms)
{
    if (watch_fd < 0 && ata_err < 0)
        return;
    std::vector<struct pollfd> p;
    std::vector<std::pair<Board *, bool>> owner;  // the board, and whether it is its log
    for (Board *b : live_boards()) {
        if (b->watch_fd >= 0) {
            p.push_back({b->watch_fd, POLLIN, 0});
            owner.push_back({b, false});
        }
        if (b->ata_err >= 0) {
            p.push_back({b->ata_err, POLLIN, 0});
            owner.push_back({b, true});
        }
        // A terminal nobody reads would fill and hold the simulator.
        if (b->console_fd >= 0 && !b->console_ended) {
            p.push_back({b->console_fd, POLLIN, 0});
            owner.push_back({b, false});
        }
    }
    if (poll(p.data(), p.size(), wait_ms) <= 0)
        return;
    for (size_t i = 0; i < p.size(); i++) {
        if (p[i].revents == 0)
            continue;
        Board *b = owner[i].first;
        if (owner[i].second) {
            if (b->ata_err == p[i].fd)
                b->take_log();
        } else if (b->watch_fd == p[i].fd) {
            b->take_watch();
        } else if (b->console_fd == p[i].fd) {
            b->take_console();
        }
    }
}

// The daemon goes first: its checks still use the timeline, which ends with the simulator.
void Board::stop_all()
{
    if (ata_pid > 0)
        stop_ata();
    if (sim_pid > 0)
        stop_sim();
}

void Board::dump() const
{
    if (root.empty())
        return;
    std::string name = label.empty() ? "" : label + ": ";
    std::printf("---- %sata log ----\n%s", name.c_str(), ata_log.c_str());
    if (!ata_log.empty() && ata_log.back() != '\n')
        std::printf("\n");
    std::printf("---- %sata-sim output ----\n%s", name.c_str(),
                read_file(root + "/sim/output").c_str());
    if (sim_on_terminal) {
        std::string shown;
        for (char c : console) {
            if (c == '\x1b')
                shown += "^[";
            else if (c != '\r')
                shown += c;
        }
        std::printf("---- %sata-sim terminal ----\n%s\n", name.c_str(), shown.c_str());
    }
    std::printf("---- %stimeline ----\n", name.c_str());
    for (const std::string &line : timeline)
        std::printf("%s\n", line.c_str());
    std::printf("---- %send ----\n", name.c_str());
    std::fflush(stdout);
}

void Board::remove_root()
{
    if (root.empty())
        return;
    std::error_code ec;
    // With ec an error does not throw, so a file that cannot be removed does not break the
    // tear-down.
    std::filesystem::remove_all(root, ec);
    root.clear();
}

void stop_stragglers()
{
    // Nothing may outlive the test: not the daemon, the simulator, nor anything they started.
    for (pid_t pid : children_of_this_process()) {
        // Read before the wait, because a process that has been reaped has no name in /proc any
        // more.
        std::string name = process_name(pid);
        // Gives a process that is just ending a second to do so; only one that outlasts it fails
        // the test.
        if (wait_exit(pid, straggler_grace_ms, [] {}) != -1)
            continue;
        ADD_FAILURE() << "process " << pid << " (" << name << ") was left running; killed";
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

void Board::start(const board_start &how)
{
    board_opts = how;
    ASSERT_NO_FATAL_FAILURE(start_sim(how.lines, how.sim_args));
    if (how.store) {
        ASSERT_EQ(path_set_root(root.c_str()), 0);
        ASSERT_EQ(store_open(nullptr), 0);
        if (how.telport)
            set("TELPORT", std::to_string(how.lines).c_str());
    }
    if (how.register_delay_ms >= 0)
        command("register delay " + std::to_string(how.register_delay_ms));
    if (how.farend_wait)
        command("farend wait");
    if (how.module_on) {
        command("power on");
        ASSERT_NE(expect(tl("module registered \\(home\\)")), "");
    }
    if (how.daemon) {
        ASSERT_NO_FATAL_FAILURE(start_daemon());
    }
}

void Board::start_daemon()
{
    std::vector<std::string> args = board_opts.ata_args;
    if (board_opts.scale != 1)
        args.insert(args.begin(), {"--time-scale", std::to_string(board_opts.scale)});
    ASSERT_NO_FATAL_FAILURE(start_ata(args));
    int registered = board_opts.registered < 0 ? board_opts.lines : board_opts.registered;
    for (int line = 0; line < registered; line++) {
        command("voip-register " + std::to_string(line) + " on");
        ASSERT_NE(expect_log(": channel " + std::to_string(line) + ": SVRD$", 10000), "");
    }
    if (board_opts.until == board_start::wait::settings) {
        ASSERT_NE(expect(module_rx("AT\\+CCFC=0,4"), board_opts.settings_deadline_ms), "");
    } else if (board_opts.until == board_start::wait::drained) {
        ASSERT_TRUE(settings_through(board_opts.settings_deadline_ms));
    }
}

void SimBoard::TearDown()
{
    stop_all();
    stop_stragglers();
    if (HasFailure())
        dump();
    remove_root();
    // The store that start opened, or that the test opened itself.
    store_close();
    path_set_root(nullptr);
}

std::vector<uint8_t> Board::captured(int line, size_t offset, size_t count)
{
    std::vector<uint8_t> out;
    for (size_t at = offset; at < offset + count; at += 4096) {
        size_t n = std::min<size_t>(4096, offset + count - at);
        std::string text = command("frames " + std::to_string(line) + " audio " +
                                   std::to_string(at) + " " + std::to_string(n));
        std::istringstream hex(text.substr(text.find(':') + 1));
        unsigned v;
        while (hex >> std::hex >> v)
            out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// ata-cfg on this board, as a person would run it; killed when it takes over 10 s.
tool_result run_tool(const std::string &root, std::vector<std::string> args)
{
    args.insert(args.begin(), {ATA_CFG_BIN, "--root", root});
    return run_program(args, 10000);
}
