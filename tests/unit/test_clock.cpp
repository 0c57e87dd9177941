// The clock: manual mode for tests, the wall clock beside it, and the test-only scale.
#include "platform/clock.h"

#include <gtest/gtest.h>

namespace {

TEST(Clock, ManualModeMovesOnlyWhenAdvanced)
{
    clock_set_manual(1);
    EXPECT_EQ(clock_now_ms(), 0);
    EXPECT_EQ(clock_time(), 0);  // 1970 until a test sets the date
    clock_set_wall(1766400000, 999500);
    clock_advance(1);
    struct timeval tv;
    clock_wall(&tv);
    EXPECT_EQ(tv.tv_sec, 1766400001);
    EXPECT_EQ(tv.tv_usec, 500);
    clock_advance(86400 * 1000);
    EXPECT_EQ(clock_now_ms(), 86400001);
    EXPECT_EQ(clock_time(), 1766400001 + 86400);
    clock_advance(-5);  // time never runs backwards
    EXPECT_EQ(clock_now_ms(), 86400001);
    clock_set_manual(0);
}

TEST(Clock, ScaleShortensRealWaitsForTheSameClockTime)
{
    clock_set_scale(10.0);
    int64_t now = clock_now_us();
    int64_t wait = clock_real_us_until(now + 1000000);
    // The real time between the two reads counts ten times over; under an emulator it can
    // be a few hundred microseconds.
    EXPECT_GE(wait, 95000);
    EXPECT_LE(wait, 100100);
    EXPECT_EQ(clock_real_us_until(now - 5), 0);
    now = clock_now_ms();
    struct timespec ts = {0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);  // real time has to pass for a scaled clock to move
    EXPECT_GE(clock_now_ms() - now, 200);
    clock_set_scale(1.0);
}

}  // namespace
