// The reboot schedule on virtual time with a settable wall clock (UTC here): the daily minute
// with its defaults and out-of-range values, intervals in minutes, a clock never set, a busy
// line holding the reboot, and the settings that switch it off. The reboot program is the
// root's recorder, which tells the test through a pipe each time it runs; without a root
// nothing is run at all.
#include "channel/fxo.h"
#include "core/coordinator.h"
#include "maintenance/auto_reload.h"
#include "platform/clock.h"
#include "platform/loop.h"
#include "platform/paths.h"

#include "../settings_support.h"
#include "board_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t minute_ms = 60000;
constexpr int64_t hour_ms = 60 * minute_ms;

std::vector<int64_t> reboot_times;  // virtual ms of each "It is time to reboot!"

time_t utc(int year, int month, int day, int hour, int minute)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return timegm(&t);
}

class AutoRebootTest : public board_fixture {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC0", 1);
        tzset();
        board_fixture::SetUp();
        make_dirs({"/sbin"});
        std::string fifo = at("/reboot.fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        recorder = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(recorder, 0);
        // Held open so that the pipe never reads as ended between two runs of the recorder.
        recorder_hold = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(recorder_hold, 0);
        write_file("/sbin/reboot", "#!/bin/sh\necho \"reboot with $# arguments\" > " + fifo + "\n");
        ASSERT_EQ(chmod(at("/sbin/reboot").c_str(), 0700), 0);

        line = fxo_channel{};
        register_channel(0, 1, &line);
        reboot_times.clear();
    }
    void TearDown() override
    {
        // Replaces the schedule by none, so no timer of this test outlives it.
        set("AUTO_REBOOT", nullptr);
        ata_auto_reboot_init();
        // Children still running (a reboot the test did not wait for) are reaped before
        // their program goes away.
        for (int i = 0; i < 64 && waitpid(-1, nullptr, 0) > 0; i++) {
        }
        close(recorder);
        close(recorder_hold);
        board_fixture::TearDown();
    }

    void on_log(int level, const char *function, const char *message) override
    {
        board_fixture::on_log(level, function, message);
        if (std::strcmp(message, "It is time to reboot!") == 0)
            reboot_times.push_back(clock_now_ms());
    }

    // Lines the recorder wrote, each run reaped; waits at most ms for the first.
    int recorder_runs(int expected, int ms = 5000)
    {
        std::string seen;
        pollfd p = {recorder, POLLIN, 0};
        for (int round = 0; round < 16 && std::count(seen.begin(), seen.end(), '\n') < expected;
             round++) {
            if (poll(&p, 1, ms) != 1)
                break;
            char buf[256];
            ssize_t n = read(recorder, buf, sizeof buf);
            if (n <= 0)
                break;
            seen.append(buf, static_cast<size_t>(n));
        }
        int runs = static_cast<int>(std::count(seen.begin(), seen.end(), '\n'));
        for (int i = 0; i < runs; i++)
            waitpid(-1, nullptr, 0);
        return runs;
    }

    // Arms the schedule with the wall clock at start, then lets time pass.
    void run(const char *reboot_time, time_t start, int64_t for_ms)
    {
        set("AUTO_REBOOT", "1");
        set("REBOOT_TIME", reboot_time);
        clock_set_wall(start, 0);
        t0 = clock_now_ms();
        ata_auto_reboot_init();
        loop_advance(for_ms);
    }

    // Wall-clock hour and minute at a virtual time.
    std::string wall_at(int64_t ms) const
    {
        time_t when = start_wall + static_cast<time_t>((ms - t0) / 1000);
        struct tm t;
        gmtime_r(&when, &t);
        char text[8];
        std::snprintf(text, sizeof text, "%02d:%02d", t.tm_hour, t.tm_min);
        return text;
    }

    int recorder = -1;
    int recorder_hold = -1;
    fxo_channel line;
    int64_t t0 = 0;
    time_t start_wall = utc(2024, 3, 10, 2, 0);
};

TEST_F(AutoRebootTest, DailyRebootAtTheSetMinute)
{
    struct {
        const char *reboot_time;
        const char *at;
    } cases[] = {
        {nullptr, "04:00"}, {"", "04:00"},       {"3:30", "03:30"},
        {"25:70", "04:00"}, {"23:59", "23:59"},  {"2:05", "02:05"},
        {"x:y", "00:00"},   {"260:00", "04:00"},  // 260 in 8 bits is 4
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reboot_time ? c.reboot_time : "(absent)");
        reboot_times.clear();
        run(c.reboot_time, start_wall, 24 * hour_ms);
        ASSERT_EQ(reboot_times.size(), 1u);
        EXPECT_EQ(wall_at(reboot_times[0]), c.at);
        EXPECT_GE(reboot_times[0] - t0, 70000) << "the first look comes after 70 s";
        EXPECT_EQ(recorder_runs(1), 1);
    }
}

TEST_F(AutoRebootTest, IntervalInMinutesCountsFromStart)
{
    struct {
        const char *reboot_time;
        int64_t after_ms;
    } cases[] = {
        {"120", 120 * minute_ms},
        {"30", hour_ms},
        {"0", hour_ms},
        {"abc", hour_ms},
        {"-5", hour_ms},
        {"35791", 35791 * minute_ms},
        // The largest interval a timer holds; anything above is cut to it.
        {"40000", 35791 * minute_ms},
        {"99999999999999999999", 35791 * minute_ms},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reboot_time);
        reboot_times.clear();
        run(c.reboot_time, utc(1970, 1, 1, 0, 0), c.after_ms + 1000);
        ASSERT_EQ(reboot_times.size(), 1u);
        EXPECT_EQ(reboot_times[0] - t0, c.after_ms);
        EXPECT_EQ(recorder_runs(1), 1);
    }
}

TEST_F(AutoRebootTest, ClockNeverSetNeverReboots)
{
    run("4:00", utc(1970, 1, 1, 3, 0), 48 * hour_ms);
    EXPECT_TRUE(reboot_times.empty());
}

TEST_F(AutoRebootTest, SwitchedOffNeverReboots)
{
    for (const char *enabled : {static_cast<const char *>(nullptr), "0", ""}) {
        SCOPED_TRACE(enabled ? enabled : "(absent)");
        for (const char *when : {"4:00", "2:01", "60"}) {
            set("AUTO_REBOOT", enabled);
            set("REBOOT_TIME", when);
            clock_set_wall(start_wall, 0);
            ata_auto_reboot_init();
            loop_advance(25 * hour_ms);
        }
    }
    EXPECT_TRUE(reboot_times.empty());
    EXPECT_EQ(recorder_runs(1, 0), 0);
}

TEST_F(AutoRebootTest, BusyLineDelaysTheRebootUntil10SecondsAfterItIsIdle)
{
    line.in_use = 1;
    run("2:30", start_wall, 3 * hour_ms);
    EXPECT_TRUE(reboot_times.empty()) << "not while the line is in use";
    int64_t idle_at = clock_now_ms();
    line.in_use = 0;
    loop_advance(10000);
    ASSERT_FALSE(reboot_times.empty());
    EXPECT_GT(reboot_times[0], idle_at);
    EXPECT_LE(reboot_times[0] - idle_at, 10000);
    EXPECT_EQ(recorder_runs(1), 1);
    reboot_times.clear();
}

TEST_F(AutoRebootTest, IntervalRebootAlsoWaitsForIdle)
{
    line.in_use = 2;
    run("60", start_wall, 5 * hour_ms);
    EXPECT_TRUE(reboot_times.empty());
    line.in_use = 0;
    loop_advance(10000);
    EXPECT_EQ(reboot_times.size(), 1u);
    EXPECT_EQ(recorder_runs(1), 1);
}

TEST_F(AutoRebootTest, RebootRunsTheRootsProgramWithoutArguments)
{
    char program[256];
    ASSERT_GT(reboot_program(program, sizeof program), 0);
    EXPECT_EQ(std::string(program), root + "/sbin/reboot");
    int pid = dev_reboot();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(recorder_runs(1), 1);
    EXPECT_TRUE(records.empty()) << "dev_reboot does not log";
    EXPECT_GT(ata_reboot(), 0);
    EXPECT_EQ(recorder_runs(1), 1);
    EXPECT_EQ(records, std::vector<std::string>{"It is time to reboot!"});
}

TEST_F(AutoRebootTest, WithoutARootOffTheBoardNothingIsRun)
{
    ASSERT_NE(access("/dev/gpio", F_OK), 0) << "this machine looks like the board itself";
    path_set_root(nullptr);
    char program[256];
    EXPECT_EQ(reboot_program(program, sizeof program), -1);
    EXPECT_EQ(dev_reboot(), -1);
    EXPECT_EQ(ata_reboot(), -1);
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "no child was started";
    ASSERT_FALSE(records.empty());
    EXPECT_NE(records.back().find("not run"), std::string::npos);
    path_set_root(root.c_str());
}

}  // namespace
