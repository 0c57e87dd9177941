/*
 * Arms a timer from the settings and starts the reboot program when the time has come and the
 * lines are idle. In daily mode the schedule timer compares the local time with rb_h and rb_m
 * every 25 s; in interval mode its first expiry is the moment. If a line is busy then, a second
 * timer looks every 10 s for the lines to fall idle.
 */
#include "maintenance/auto_reload.h"

#include "core/coordinator.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/paths.h"
#include "platform/store.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Longer than a minute, so a box that went down at 4:00:00 and is up again at 4:00:30 first checks
// at 4:01:40 and does not match a second time.
constexpr int first_check_ms = 70000;
// Shorter than half a minute, so every minute of the day is seen at least once.
constexpr int check_ms = 25000;
constexpr int idle_check_ms = 10000;
constexpr long long min_minutes = 60;
// The largest whole number of minutes whose milliseconds fit a signed 32-bit timer interval.
constexpr long long max_minutes = INT_MAX / 60000;

uint8_t reboot_mode;  // 0 daily at rb_h:rb_m, 1 once after the interval
uint8_t rb_h = 4;
uint8_t rb_m = 0;
ata_timer *schedule_timer;
ata_timer *idle_timer;

// atoi's reading of a number, without its undefined overflow.
long long number(const char *text)
{
    return std::strtoll(text, nullptr, 10);
}

int at_reboot_minute()
{
    time_t now = clock_time();
    struct tm local;
    if (!localtime_r(&now, &local))
        return 0;
    // A clock still in 1970 has never been set: its hour means nothing.
    return local.tm_year + 1900 > 1970 && local.tm_hour == rb_h && local.tm_min == rb_m;
}

// The board has the GPIO driver's character device; a developer's machine does not.
int on_real_board()
{
    char path[64];
    struct stat st;
    return path_map("/dev/gpio", path, sizeof path) > 0 && stat(path, &st) == 0 &&
           S_ISCHR(st.st_mode);
}

}  // namespace

void ata_auto_reboot_init()
{
    // Done before the settings are read, so a call with AUTO_REBOOT off also cancels an earlier
    // schedule.
    destroy_timer(schedule_timer);
    destroy_timer(idle_timer);
    schedule_timer = idle_timer = nullptr;

    const char *enabled = getsyscfg("AUTO_REBOOT");
    if (!enabled || !*enabled || std::strcmp(enabled, "0") == 0)
        return;
    reboot_mode = 0;
    rb_h = 4;
    rb_m = 0;
    int interval = first_check_ms;
    const char *when = getsyscfg("REBOOT_TIME");
    if (when && *when) {
        const char *colon = std::strchr(when, ':');
        if (colon) {
            // "3:30" gives 3 and 30, as number stops reading at the colon.
            rb_h = static_cast<uint8_t>(number(when));
            rb_m = static_cast<uint8_t>(number(colon + 1));
        } else {
            reboot_mode = 1;
            long long minutes = number(when);
            if (minutes > max_minutes) {
                DEBUG_LOG(DL_INFO, "REBOOT_TIME %lld minutes: rebooting after %lld", minutes,
                          max_minutes);
                minutes = max_minutes;
            }
            if (minutes < min_minutes)
                minutes = min_minutes;
            // "90" gives 5400000; at the upper limit 35791 * 60000 is 2147460000, which still fits
            // an int.
            interval = static_cast<int>(minutes * 60000);
        }
    }
    if (reboot_mode == 0) {
        // Each part falls back alone: 25:10 becomes 4:10.
        if (rb_h > 23)
            rb_h = 4;
        if (rb_m > 59)
            rb_m = 0;
    }
    schedule_timer = create_timer(interval, nullptr, ata_rebooting);
    idle_timer = create_timer(idle_check_ms, nullptr, reboot_ata);
    start_timer(schedule_timer, -1);
}

void ata_rebooting(void *)
{
    stop_timer(schedule_timer);
    if (reboot_mode == 1 || at_reboot_minute()) {
        if (all_lines_idle()) {
            ata_reboot();
            return;
        }
        start_timer(idle_timer, -1);
    }
    // This also replaces the long first interval: in interval mode a busy line means another look
    // after 25 s, not after the full interval.
    set_timer_interval(schedule_timer, check_ms);
    start_timer(schedule_timer, -1);
}

void reboot_ata(void *)
{
    stop_timer(idle_timer);
    if (all_lines_idle())
        ata_reboot();
    // Reached after a reboot attempt too, so a box that is still up tries again 10 s later.
    start_timer(idle_timer, -1);
}

int ata_reboot()
{
    DEBUG_LOG(DL_INFO, "It is time to reboot!");
    return dev_reboot();
}

int reboot_program(char *out, size_t size)
{
    if (!*path_root() && !on_real_board()) {
        DEBUG_LOG(DL_FAIL, "not the board and no simulation root: /sbin/reboot is not run");
        return -1;
    }
    return path_map("/sbin/reboot", out, size);
}

int dev_reboot()
{
    char program[256];
    if (reboot_program(program, sizeof program) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        execl(program, "reboot", static_cast<char *>(nullptr));
        // Reached only when execl fails; _exit keeps the child from running the parent's exit
        // handlers.
        _exit(0);
    }
    if (pid < 0)
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
    return pid;
}
