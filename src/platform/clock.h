// The one source of time. Timers run on a monotonic clock read in microseconds (intervals
// are whole milliseconds); key timing and the
// reboot schedule read the wall clock. Unit tests put the clock in manual mode and move it by
// hand (no test sleeps); system tests may scale it so that long timeouts pass quickly.
#pragma once
#include <cstdint>
#include <ctime>
#include <sys/time.h>

int64_t clock_now_ms();
int64_t clock_now_us();
void clock_wall(struct timeval *tv);
time_t clock_time();

// Manual mode: monotonic time starts at 0 and moves only by clock_advance; the wall clock
// starts at the value of clock_set_wall (1970 until set) and moves along with it.
void clock_set_manual(int manual);
int clock_is_manual();
void clock_advance(int64_t ms);
void clock_set_wall(time_t sec, long usec);

// Test-only: time passes factor times faster than real time, for timers and time reads alike.
void clock_set_scale(double factor);
// Real microseconds until the given clock time (microseconds), rounded up; 0 when it has
// passed.
int64_t clock_real_us_until(int64_t deadline_us);
