#include "platform/clock.h"

namespace {
int manual_mode;
int64_t manual_ms;
struct timeval manual_wall;
double scale = 1.0;
int64_t real_origin_us = -1;  // real monotonic time when scaling started
struct timeval wall_origin;   // real wall clock at that moment

int64_t real_mono_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Microseconds of clock time since the origin, with the scale applied.
int64_t scaled_elapsed_us()
{
    return static_cast<int64_t>(static_cast<double>(real_mono_us() - real_origin_us) * scale);
}
}  // namespace

int64_t clock_now_us()
{
    if (manual_mode)
        return manual_ms * 1000;
    if (real_origin_us < 0)
        return real_mono_us();
    return real_origin_us + scaled_elapsed_us();
}

int64_t clock_now_ms()
{
    return clock_now_us() / 1000;
}

void clock_wall(struct timeval *tv)
{
    if (manual_mode) {
        *tv = manual_wall;
        return;
    }
    if (real_origin_us < 0) {
        gettimeofday(tv, nullptr);
        return;
    }
    int64_t us = static_cast<int64_t>(wall_origin.tv_sec) * 1000000 + wall_origin.tv_usec +
                 scaled_elapsed_us();
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
}

time_t clock_time()
{
    struct timeval tv;
    clock_wall(&tv);
    return tv.tv_sec;
}

void clock_set_manual(int manual)
{
    manual_mode = manual;
    manual_ms = 0;
    manual_wall = {};
}

int clock_is_manual()
{
    return manual_mode;
}

void clock_advance(int64_t ms)
{
    if (ms <= 0)
        return;
    manual_ms += ms;
    // Carries by hand: from 10 s 999000 us, 1500 ms gives us = 1499000, so the seconds grow by 1 +
    // 1 and 499000 us stay.
    int64_t us = static_cast<int64_t>(manual_wall.tv_usec) + (ms % 1000) * 1000;
    manual_wall.tv_sec += static_cast<time_t>(ms / 1000 + us / 1000000);
    manual_wall.tv_usec = static_cast<suseconds_t>(us % 1000000);
}

void clock_set_wall(time_t sec, long usec)
{
    manual_wall.tv_sec = sec;
    manual_wall.tv_usec = static_cast<suseconds_t>(usec);
}

void clock_set_scale(double factor)
{
    // Written as a negation so that NaN falls back to 1.0 as well as zero and negatives.
    if (!(factor > 0))
        factor = 1.0;
    scale = factor;
    real_origin_us = real_mono_us();
    gettimeofday(&wall_origin, nullptr);
}

int64_t clock_real_us_until(int64_t deadline_us)
{
    int64_t left = deadline_us - clock_now_us();
    if (left <= 0)
        return 0;
    // With scale 10, 25 us of clock time is 2.5 real us and becomes 3; rounding down would end a
    // wait before the deadline.
    double real = static_cast<double>(left) / scale;
    int64_t us = static_cast<int64_t>(real);
    return static_cast<double>(us) < real ? us + 1 : us;
}
