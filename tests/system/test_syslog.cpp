// A detached daemon logs to syslog: run in a private mount namespace whose /dev holds only
// /dev/null and a listener's socket as /dev/log, so that the host's own /dev and syslog are
// never touched. A serial port that cannot be opened must leave its reason there, each
// record at the priority of its level and without a CR or LF inside.
#include "platform/paths.h"
#include "platform/store.h"
#include "sim_support.h"

#include "../settings_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

class Syslog : public SimBoard {
protected:
    void TearDown() override
    {
        // The daemon detached from the process this test started; it is ours to end.
        if (daemon_pid > 0 && kill(daemon_pid, SIGTERM) == 0) {
            for (int i = 0; i < 100 && kill(daemon_pid, 0) == 0; i++)
                usleep(20000);
        }
        if (listener >= 0)
            close(listener);
        if (!dev_dir.empty()) {
            unlink((dev_dir + "/log").c_str());
            unlink((dev_dir + "/null").c_str());
            rmdir(dev_dir.c_str());
        }
        SimBoard::TearDown();
    }

    // Runs ata detached inside its own mount namespace; returns once the first process
    // (the one that detaches) has ended.
    void run_detached(const std::vector<std::string> &args)
    {
        pid_t child = fork();
        ASSERT_GE(child, 0) << std::strerror(errno);
        if (child == 0) {
            // Nothing below may reach the host: mounts made here stay in this namespace.
            if (unshare(CLONE_NEWNS) < 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
                _exit(120);
            std::string null = dev_dir + "/null";
            int fd = open(null.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
            if (fd < 0)
                _exit(121);
            close(fd);
            if (mount("/dev/null", null.c_str(), nullptr, MS_BIND, nullptr) < 0 ||
                mount(dev_dir.c_str(), "/dev", nullptr, MS_BIND, nullptr) < 0)
                _exit(122);
            std::vector<char *> argv;
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (WEXITSTATUS(status) >= 120 && WEXITSTATUS(status) <= 122)
            GTEST_SKIP() << "no private mount namespace here (step " << WEXITSTATUS(status) << ")";
        ASSERT_EQ(WEXITSTATUS(status), 0);
    }

    // The records that came within ms, each "<PRI>...".
    std::vector<std::string> take_records(const std::string &until, int ms)
    {
        std::vector<std::string> got;
        auto end = steady::now() + std::chrono::milliseconds(ms);
        for (int round = 0; round < 10000; round++) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now()).count());
            if (left <= 0)
                break;
            pollfd p = {listener, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                break;
            char buffer[8192];
            ssize_t n = recv(listener, buffer, sizeof buffer, 0);
            if (n <= 0)
                continue;
            got.emplace_back(buffer, static_cast<size_t>(n));
            if (got.back().find(until) != std::string::npos)
                break;
        }
        return got;
    }

    std::string dev_dir;
    int listener = -1;
    pid_t daemon_pid = -1;
};

int priority_of(const std::string &record)
{
    return record.size() > 2 && record[0] == '<' ? std::atoi(record.c_str() + 1) & 7 : -1;
}

TEST_F(Syslog, AMissingSerialPortLeavesItsReasonAtTheErrorPriorityOnOneLineEach)
{
    ASSERT_NO_FATAL_FAILURE(start(sim_and_store(1)));
    ASSERT_EQ(unlink(path("/dev/ttyS0").c_str()), 0) << std::strerror(errno);

    char dir[] = "/tmp/ata-syslog-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dev_dir = dir;
    listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/log", dir);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0)
        << std::strerror(errno);
    chmod(addr.sun_path, 0666);

    ASSERT_NO_FATAL_FAILURE(run_detached({ATA_BIN, "--root", root, "--log-level", "5"}));
    if (IsSkipped())
        return;
    // The model query goes out a second after start, with its CR LF.
    std::vector<std::string> records = take_records("AT+CGMM", 10000);
    ASSERT_FALSE(records.empty()) << "nothing reached the listener";
    // "<PRI>Mon dd hh:mm:ss ata[PID]: ..." gives the daemon's own pid.
    size_t at = records[0].find("ata[");
    ASSERT_NE(at, std::string::npos) << records[0];
    daemon_pid = std::atoi(records[0].c_str() + at + 4);
    ASSERT_GT(daemon_pid, 1);

    std::string all;
    int serial = 0;
    for (const std::string &r : records) {
        all += r + "\n";
        EXPECT_EQ(r.find_first_of("\r\n"), std::string::npos) << r;
        if (r.find("cannot open the serial port /dev/ttyS0 (" + root + "/dev/ttyS0)") !=
            std::string::npos) {
            serial++;
            EXPECT_EQ(priority_of(r), LOG_ERR) << r;
        }
        if (r.find(" starting, root ") != std::string::npos) {
            EXPECT_EQ(priority_of(r), LOG_INFO) << r;
        }
        if (r.find("}: state change to ") != std::string::npos) {
            EXPECT_EQ(priority_of(r), LOG_DEBUG) << r;
        }
    }
    EXPECT_GE(serial, 1) << all;
    EXPECT_NE(all.find(": AT+CGMM\\r\\n\n"), std::string::npos) << all;
    EXPECT_NE(all.find("}: state change to "), std::string::npos) << all;
}

}  // namespace
