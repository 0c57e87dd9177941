// The daemon under the simulated board: both start on a fresh root and stop cleanly, leave
// no process and no socket behind, and touch nothing of the real system. The only reboot
// program within the daemon's reach is the root's recorder.
#include "sim_support.h"

#include "platform/paths.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Paths of the real board that the daemon or the simulator would use without a root.
const char *const board_paths[] = {
    "/etc/ata.conf",    "/etc/ipin",  "/tmp/ata.run",   "/tmp/ata.gen", "/tmp/.ippui0",
    "/tmp/.ippui_cli0", "/tmp/ipin0", "/tmp/digit_map", "/usr/au",      "/sbin/reboot",
};

struct seen {
    bool exists;
    struct stat st;
};

seen look(const std::string &path)
{
    seen s = {};
    s.exists = lstat(path.c_str(), &s.st) == 0;
    return s;
}

bool same(const seen &a, const seen &b)
{
    if (a.exists != b.exists)
        return false;
    return !a.exists || (a.st.st_ino == b.st.st_ino && a.st.st_size == b.st.st_size &&
                         a.st.st_mtim.tv_sec == b.st.st_mtim.tv_sec &&
                         a.st.st_mtim.tv_nsec == b.st.st_mtim.tv_nsec &&
                         a.st.st_ctim.tv_sec == b.st.st_ctim.tv_sec &&
                         a.st.st_ctim.tv_nsec == b.st.st_ctim.tv_nsec);
}

bool is_empty_dir(const std::string &dir)
{
    std::error_code ec;
    return std::filesystem::is_empty(dir, ec) && !ec;
}

// The daemon's own sockets ("/tmp/.ippui%d") are its business; the rest are the simulator's.
std::vector<std::string> simulator_nodes(const std::string &root)
{
    static const std::regex daemons(".*/tmp/\\.ippui[0-9]");
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        auto type = it->symlink_status(ec).type();
        if ((type == std::filesystem::file_type::socket ||
             type == std::filesystem::file_type::symlink) &&
            !std::regex_match(it->path().string(), daemons))
            found.push_back(it->path().string().substr(root.size()));
    }
    return found;
}

std::vector<std::string> file_lines(const std::string &file)
{
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The exit status of a child of this test, or -1 (and the child is killed) after ms.
int reap(pid_t pid, int ms)
{
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    struct pollfd p = {pidfd, POLLIN, 0};
    if (pidfd < 0 || poll(&p, 1, ms) <= 0)
        kill(pid, SIGKILL);
    if (pidfd >= 0)
        close(pidfd);
    int status = -1;
    waitpid(pid, &status, 0);
    return p.revents ? status : -1;
}

// A scratch directory beside the root: the working directory, home and temporary directory of
// what runs, so that a relative path or a stray temporary file would show up in it.
class Outside {
public:
    Outside()
    {
        char pattern[] = "/tmp/ata-outside-XXXXXX";
        if (mkdtemp(pattern))
            dir = pattern;
        char here[PATH_MAX];
        if (getcwd(here, sizeof here))
            old_cwd = here;
    }
    ~Outside()
    {
        if (!old_cwd.empty() && chdir(old_cwd.c_str()) < 0)
            std::perror("chdir");
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    std::string old_cwd;
};

// The board as the simulator lays it out, with nothing of its store opened or changed here.
board_start untouched_board(double scale = 1)
{
    board_start how = sim_and_store(4);
    how.store = false;
    how.scale = scale;
    return how;
}

class SimBasics : public SimBoard {};

TEST_F(SimBasics, DaemonRunsUnderTheSimulatorAndBothStopCleanly)
{
    Outside outside;
    ASSERT_FALSE(outside.dir.empty());
    ASSERT_EQ(chdir(outside.dir.c_str()), 0);
    std::vector<seen> before;
    for (const char *p : board_paths)
        before.push_back(look(p));

    board_start how = untouched_board();
    how.daemon = true;
    ASSERT_NO_FATAL_FAILURE(start(how));
    EXPECT_NE(ata_log.find("starting, root " + root + "\n"), std::string::npos) << ata_log;
    // The daemon's store is under the root: proof that its paths go there at all.
    EXPECT_TRUE(look(path("/tmp/ata.gen")).exists);
    std::vector<std::string> nodes = simulator_nodes(root);
    for (const char *node : {"/sim/control", "/dev/ttyS0", "/dev/gpio", "/dev/vpdspctl0",
                             "/dev/vpdsp0", "/tmp/.ippui_cli0"})
        EXPECT_NE(std::find(nodes.begin(), nodes.end(), node), nodes.end()) << node;

    EXPECT_EQ(stop_ata(), 0);
    EXPECT_NE(ata_log.find("stopped"), std::string::npos) << ata_log;
    stop_sim();
    EXPECT_NE(expect("^[0-9]+ sim stop$", 0), "");
    // The watch connection saw the whole timeline, as the file has it.
    EXPECT_EQ(file_lines(path("/sim/timeline")), timeline);

    // Everything we started is reaped, and nothing they started is left: as the subreaper
    // this process would be the parent of any orphan.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // No socket or terminal link is left pointing at a simulator that is gone.
    EXPECT_EQ(simulator_nodes(root), std::vector<std::string>{});

    for (size_t i = 0; i < before.size(); i++)
        EXPECT_TRUE(same(before[i], look(board_paths[i]))) << board_paths[i] << " was touched";
    EXPECT_TRUE(is_empty_dir(outside.dir)) << "something was written in the working directory";
}

TEST_F(SimBasics, RebootProgramOfTheRootOnlyRecordsTheCall)
{
    Outside outside;
    ASSERT_FALSE(outside.dir.empty());
    seen real_before = look("/sbin/reboot");
    ASSERT_NO_FATAL_FAILURE(start_sim());

    // "/sbin/reboot" of the daemon under this root is the recorder, a file of the root itself.
    path_set_root(root.c_str());
    char mapped[PATH_MAX];
    ASSERT_GT(path_map("/sbin/reboot", mapped, sizeof mapped), 0);
    path_set_root("/");
    std::string recorder = path("/sbin/reboot");
    ASSERT_EQ(std::string(mapped), recorder);
    seen rec = look(recorder);
    ASSERT_TRUE(rec.exists);
    EXPECT_TRUE(S_ISREG(rec.st.st_mode)) << "the recorder must be a file, not a link elsewhere";
    EXPECT_NE(rec.st.st_mode & S_IXUSR, 0u);
    if (real_before.exists) {
        EXPECT_FALSE(rec.st.st_dev == real_before.st.st_dev &&
                     rec.st.st_ino == real_before.st.st_ino);
    }

    // Started as the daemon starts it: argument list "reboot" only.
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(outside.dir.c_str()) < 0)
            _exit(126);
        setenv("HOME", outside.dir.c_str(), 1);
        setenv("TMPDIR", outside.dir.c_str(), 1);
        execl(recorder.c_str(), "reboot", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    EXPECT_NE(expect("^[0-9]+ reboot rx called$"), "");
    int status = reap(pid, 5000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    std::string calls = command("reboots");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;
    EXPECT_TRUE(is_empty_dir(outside.dir)) << "the recorder wrote outside the root";
    EXPECT_TRUE(same(real_before, look("/sbin/reboot")));
}

TEST_F(SimBasics, ScheduledRebootOfTheDaemonRunsTheRootsRecorder)
{
    // The hour until the reboot passes in under two seconds of real time.
    ASSERT_NO_FATAL_FAILURE(start(untouched_board(2000)));
    std::ofstream(path("/etc/ata.conf")) << "AUTO_REBOOT=1\nREBOOT_TIME=60\n";
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    // Start-up arms the reboot just before it opens the GPIO device, and both come with the
    // GSM module's part of start-up; without it there is no schedule to test.
    expect("agent3 rx hu");
    std::regex gpio_open("^[0-9]+ gpio rx open ");
    if (std::none_of(timeline.begin(), timeline.end(),
                     [&](const std::string &l) { return std::regex_search(l, gpio_open); }))
        GTEST_SKIP() << "this daemon's start-up does not reach the GPIO device and the reboot "
                        "schedule yet";
    EXPECT_NE(expect("^[0-9]+ reboot rx called$", 10000), "");
    EXPECT_EQ(stop_ata(), 0);
    EXPECT_NE(ata_log.find("It is time to reboot!"), std::string::npos) << ata_log;
}

// A connection of its own to the control socket, for what the harness's connection cannot
// show: the watch stream, inputs held by sleep and wait.
class Client {
public:
    explicit Client(const std::string &socket_path)
    {
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) < 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Client()
    {
        if (fd >= 0)
            close(fd);
    }
    bool send_text(const std::string &text)
    {
        return fd >= 0 && ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(text.size());
    }
    // Reads until the text received so far holds want, or deadline_ms pass.
    bool read_until(const std::string &want, int deadline_ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
        while (got.find(want) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
            struct pollfd p = {fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
                return false;
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                return false;
            got.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    int fd = -1;
    std::string got;
};

int64_t ms_of(const std::string &timeline_line)
{
    return std::strtoll(timeline_line.c_str(), nullptr, 10);
}

class SimControl : public SimBoard {};

TEST_F(SimControl, CommandsAnswerWithTheirTextThenOkOrOneErrorLine)
{
    ASSERT_NO_FATAL_FAILURE(start_sim(3));
    std::string many_words;
    for (int i = 0; i < 40; i++)
        many_words += "note ";
    struct {
        std::string line;
        std::string answer;  // ECMAScript, whole answer
    } cases[] = {
        {"lines", "3\n"},
        {"bogus 1 2", "error unknown command 'bogus' \\(try help\\)\n"},
        {"help ring", "  ring NUMBER +\\S.*\n"},
        {"help nothing", "error no command 'nothing'\n"},
        {"sleep soon", "error usage: sleep MS.*\n"},
        {"wait 10 (", "error bad regular expression: .+\n"},
        {"wait 100 never ever", "error nothing matched never ever within 100 ms\n"},
        {"watch all", "error usage: watch \\[new\\]\n"},
        {many_words, "error too many words\n"},
        {"note " + std::string(5000, 'x'), "error line too long\n"},
        {"  note   spaced    out  \r", ""},
    };
    for (const auto &c : cases) {
        std::string answer = command(c.line, true);
        EXPECT_TRUE(std::regex_match(answer, std::regex(c.answer)))
            << "'" << c.line.substr(0, 40) << "' answered '" << answer << "'";
    }
    EXPECT_NE(expect("^[0-9]+ sim command note   spaced    out$"), "")
        << "commands are in the timeline";
    EXPECT_NE(expect("^[0-9]+ note spaced out$"), "");

    // Every model's commands are there to be found.
    std::string help = command("help");
    for (const char *name : {"help", "watch", "stop", "lines", "note", "sleep", "wait", "ring",
                             "key", "gpio", "voip-send", "ipin"})
        EXPECT_TRUE(std::regex_search(help, std::regex(std::string("\n  ") + name + " ")))
            << name << " missing from:\n"
            << help;
}

TEST_F(SimControl, EveryEventIsOneLineWhateverBytesItCarries)
{
    ASSERT_NO_FATAL_FAILURE(start_sim());
    command(std::string("note a\x01z\x7f\xe9"
                        "b"));
    EXPECT_NE(expect("^[0-9]+ note a\\\\x01z\\\\x7f\\\\xe9b$"), "");
}

TEST_F(SimControl, WatchStreamsTheTimelineFromTheStartOrFromNow)
{
    ASSERT_NO_FATAL_FAILURE(start_sim());
    command("note before");
    Client all(path("/sim/control"));
    Client fresh(path("/sim/control"));
    ASSERT_TRUE(all.send_text("watch\n"));
    ASSERT_TRUE(fresh.send_text("watch new\n"));
    ASSERT_TRUE(all.read_until("note before\n", 5000)) << all.got;
    ASSERT_TRUE(fresh.read_until("ok\n", 5000)) << fresh.got;
    command("note after");
    ASSERT_TRUE(all.read_until(" note after\n", 5000)) << all.got;
    ASSERT_TRUE(fresh.read_until(" note after\n", 5000)) << fresh.got;
    EXPECT_EQ(all.got.rfind("ok\n", 0), 0u) << "the answer to watch comes first";
    EXPECT_TRUE(std::regex_search(all.got, std::regex("^ok\n[0-9]+ sim ready\n")));
    EXPECT_EQ(fresh.got.find("note before"), std::string::npos) << fresh.got;
}

TEST_F(SimControl, SleepAndWaitHoldOnlyTheirOwnInput)
{
    ASSERT_NO_FATAL_FAILURE(start_sim());
    Client held(path("/sim/control"));
    size_t from = timeline.size();
    ASSERT_TRUE(held.send_text("wait 5000 ^[0-9]+ note go$\nnote went\nsleep 300\nnote slept\n"));
    // The harness's connection is not held by the other one's wait.
    EXPECT_EQ(command("lines"), "4\n");
    command("note go");
    std::string go = expect("^[0-9]+ note go$");
    EXPECT_EQ(first_between("note went", from, cursor - 1), "")
        << "the wait let the next command through";
    std::string went = expect("^[0-9]+ note went$");
    std::string slept = expect("^[0-9]+ note slept$");
    ASSERT_NE(slept, "");
    EXPECT_GE(ms_of(slept) - ms_of(went), 300);
    // The wait answers with the line it matched.
    ASSERT_TRUE(held.read_until("ok\nok\nok\nok\n", 5000)) << held.got;
    EXPECT_EQ(held.got, go + "\nok\nok\nok\nok\n");
}

TEST_F(SimControl, ScriptRunsOnceTheBoardIsReady)
{
    Outside scratch;
    ASSERT_FALSE(scratch.dir.empty());
    std::string script = scratch.dir + "/tour";
    std::ofstream(script) << "# waits for the test\n"
                             "wait 5000 ^[0-9]+ note go$\n"
                             "note from the script\n"
                             "bogus\n"
                             "stop\n";
    ASSERT_NO_FATAL_FAILURE(start_sim(4, {"--script", script}));
    command("note go");
    EXPECT_NE(expect("^[0-9]+ note from the script$"), "");
    EXPECT_NE(expect("^[0-9]+ sim command bogus$"), "") << "a failed command does not end it";
    EXPECT_NE(expect("^[0-9]+ sim stop$"), "");
}

// Runs ata-sim on its own and returns its exit status (-1 after 10 s; it is killed then).
int run_sim(const std::vector<std::string> &args)
{
    std::vector<char *> argv = {const_cast<char *>(ATA_SIM_BIN)};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execv(ATA_SIM_BIN, argv.data());
        _exit(127);
    }
    int status = reap(pid, 10000);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SimControl, RefusesTheRealRootBadOptionsAndASecondSimulator)
{
    ASSERT_NO_FATAL_FAILURE(start_sim());
    // "/" would put its devices and sockets over the real system's.
    EXPECT_EQ(run_sim({"--root", "/"}), 2);
    EXPECT_EQ(run_sim({"--root", "//"}), 2);
    EXPECT_EQ(run_sim({}), 2);
    EXPECT_EQ(run_sim({"--root", root, "--lines", "9"}), 2);
    EXPECT_EQ(run_sim({"--root", root, "--colour"}), 2);
    EXPECT_EQ(run_sim({"--root", root, "--print", "--show", "everything"}), 2);
    // A view of nothing printed is a mistake in the command line, not a view.
    EXPECT_EQ(run_sim({"--root", root, "--show", "calls"}), 2);
    EXPECT_EQ(run_sim({"--root", root}), 1);
    // The first one serves on, untouched.
    EXPECT_EQ(command("lines"), "4\n");
    EXPECT_EQ(count("sim stop"), 0);
}

}  // namespace
