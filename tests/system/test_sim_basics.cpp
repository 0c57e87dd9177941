// The daemon under the simulated board: both start on a fresh root and stop cleanly, leave
// no process and no socket behind, and touch nothing of the real system. The only reboot
// program within the daemon's reach is the root's recorder.
#include "sim_support.h"

#include "platform/paths.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <poll.h>
#include <regex>
#include <sys/syscall.h>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Paths of the real board that the daemon or the simulator would use without a root.
const char *const board_paths[] = {
    "/etc/ata.conf", "/etc/ipin",      "/tmp/ata.run",     "/tmp/ata.gen", "/tmp/.ippui0",
    "/tmp/.ippui_cli0", "/tmp/ipin0",  "/tmp/digit_map",   "/usr/au",      "/sbin/reboot",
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

class SimBasics : public SimBoard {};

TEST_F(SimBasics, DaemonRunsUnderTheSimulatorAndBothStopCleanly)
{
    Outside outside;
    ASSERT_FALSE(outside.dir.empty());
    ASSERT_EQ(chdir(outside.dir.c_str()), 0);
    std::vector<seen> before;
    for (const char *p : board_paths)
        before.push_back(look(p));

    ASSERT_NO_FATAL_FAILURE(start_sim());
    ASSERT_NO_FATAL_FAILURE(start_ata());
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

}  // namespace
