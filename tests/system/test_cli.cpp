// The daemon binary's command line and its life under a root: start, log, stop on SIGTERM.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

child spawn(const std::vector<std::string> &args)
{
    int o[2], e[2];
    if (pipe(o) < 0 || pipe(e) < 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(o[1], 1);
        dup2(e[1], 2);
        close(o[0]);
        close(e[0]);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(ATA_BIN));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(ATA_BIN, argv.data());
        _exit(127);
    }
    close(o[1]);
    close(e[1]);
    return {pid, o[0], e[0]};
}

// Reads fd until it closes, the text appears, or the deadline passes.
bool read_until(int fd, std::string &text, const std::string &want, int deadline_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    while (want.empty() || text.find(want) == std::string::npos) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        end - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return want.empty();
        text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

int wait_exit(pid_t pid, int deadline_ms)
{
    for (int waited = 0; waited < deadline_ms; waited += 10) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

struct result {
    int status;
    std::string out, err;
};

result run(const std::vector<std::string> &args)
{
    child c = spawn(args);
    result r;
    read_until(c.out, r.out, "", 5000);
    read_until(c.err, r.err, "", 5000);
    close(c.out);
    close(c.err);
    r.status = wait_exit(c.pid, 5000);
    return r;
}

TEST(Cli, HelpAndVersionExitZero)
{
    result help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: ata", 0), 0u) << help.out;
    for (const char *option : {"--root", "--config", "--log-level", "--foreground", "--version"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;

    result version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("ata ") + ATA_VERSION + "\n");
}

TEST(Cli, BadCommandLinesExitTwoWithAClearMessage)
{
    struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--root"}, "missing value for option '--root'"},
        {{"--log-level", "9"}, "log level must be 1 to 5"},
        {{"--time-scale", "fast"}, "time scale must be a positive number"},
        {{"extra"}, "unexpected argument 'extra'"},
        {{"--root", "/nonexistent/ata-root", "--foreground"}, "cannot use root"},
    };
    for (const auto &c : cases) {
        result r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// Under the simulator the daemon runs until SIGTERM (the simulator's own tests); on a root
// without a GPIO device start-up must end at once with its message and status -1.
TEST(Cli, StartUpEndsWithoutAGpioDevice)
{
    char tmpl[] = "/tmp/ata-cli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    std::filesystem::create_directories(root + "/etc");
    std::filesystem::create_directories(root + "/tmp");

    result r = run({"--root", root, "--foreground"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("starting, root " + root), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" info main (main.cpp:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("gpio init failed!"), std::string::npos) << r.err;
    std::filesystem::remove_all(root);
}

}  // namespace
