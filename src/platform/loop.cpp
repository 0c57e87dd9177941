#include "platform/loop.h"

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

struct ata_timer {
    timer_callback callback;
    void *ctx;
    int interval_ms;  // takes effect at the next start
    int period_ms;    // interval of the current arming
    int remaining;    // expiries left; -1 means every interval until stopped
    int64_t due_us;   // microseconds of the loop's clock
    uint64_t order;   // arming order: timers due together expire in it
    ata_timer *prev;
    ata_timer *next;
    int armed;
    int running;
    int destroyed;  // destroyed inside its own callback: freed when the callback returns
};

namespace {
constexpr int hangup_pause_ms = 1000;
constexpr int64_t slow_callback_us = 500000;

struct watch {
    sock_callback callback;
    void *ctx;
    uint32_t gen;
    int registered;
    int muted;
    int hangup_logged;
    int64_t unmute_ms;
    dev_t dev;
    ino_t ino;
};

struct loop_state {
    int epfd = -1;
    watch *watches = nullptr;
    int nwatches = 0;
    ata_timer *armed = nullptr;  // sorted by due time, then arming order
    uint64_t next_order = 1;
    uint32_t next_gen = 1;
    int stop = 0;
    int signal_pipe[2] = {-1, -1};
    ata_timer *unmute_timer = nullptr;
    ata_timer tick = {};
};

loop_state L;
volatile sig_atomic_t signal_write_fd = -1;

int64_t real_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void unlink_timer(ata_timer *t)
{
    if (!t->armed)
        return;
    if (t->prev)
        t->prev->next = t->next;
    else
        L.armed = t->next;
    if (t->next)
        t->next->prev = t->prev;
    t->prev = t->next = nullptr;
    t->armed = 0;
}

void link_timer(ata_timer *t, int64_t due)
{
    t->due_us = due;
    t->order = L.next_order++;
    ata_timer *after = nullptr;
    for (ata_timer *p = L.armed; p && p->due_us <= due; p = p->next)
        after = p;
    t->prev = after;
    t->next = after ? after->next : L.armed;
    if (t->next)
        t->next->prev = t;
    if (after)
        after->next = t;
    else
        L.armed = t;
    t->armed = 1;
}

void run_callback_timed(void (*run)(void *), void *arg, const char *what)
{
    int64_t start = real_us();
    run(arg);
    int64_t took = real_us() - start;
    if (took > slow_callback_us)
        DEBUG_LOG(DL_INFO, "%s callback ran for %lld ms", what,
                  static_cast<long long>(took / 1000));
}

void fire_timer(ata_timer *t, int64_t now)
{
    unlink_timer(t);
    if (t->remaining != 1) {
        if (t->remaining > 0)
            t->remaining--;
        int64_t period = (t->period_ms > 0 ? t->period_ms : 1) * int64_t{1000};
        // Keep the cadence from the due time, so periodic work does not drift; after a long
        // stall start afresh instead of firing a burst of missed expiries.
        int64_t next = t->due_us + period;
        if (now - next >= 4 * period)
            next = now + period;
        link_timer(t, next);
    } else {
        t->remaining = 0;
    }
    t->running = 1;
    run_callback_timed(
        [](void *p) {
            ata_timer *self = static_cast<ata_timer *>(p);
            self->callback(self->ctx);
        },
        t, "timer");
    t->running = 0;
    if (t->destroyed) {
        // Its callback may have started it again after destroying it.
        unlink_timer(t);
        std::free(t);
    }
}

// Runs the timers that are due now and were armed before this round began, so that a timer
// re-armed with a zero interval from its own callback waits for the next round.
int run_due_timers()
{
    int64_t now = clock_now_us();
    uint64_t limit = L.next_order;
    int fired = 0;
    for (;;) {
        ata_timer *t = L.armed;
        // A timer that fire_timer freed was unlinked first; the analyzer cannot tell that the
        // armed flag says whether a timer is in the list.
        // NOLINTNEXTLINE(clang-analyzer-unix.Malloc)
        while (t && t->due_us <= now && t->order >= limit)
            t = t->next;
        if (!t || t->due_us > now)
            break;
        fire_timer(t, now);
        fired++;
    }
    return fired;
}

watch *find_watch(int fd)
{
    if (fd < 0 || fd >= L.nwatches || !L.watches[fd].registered)
        return nullptr;
    return &L.watches[fd];
}

uint64_t watch_key(int fd, uint32_t gen)
{
    return static_cast<uint64_t>(static_cast<uint32_t>(fd)) | (static_cast<uint64_t>(gen) << 32);
}

int epoll_add(int fd, const watch *w, int op)
{
    struct epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = watch_key(fd, w->gen);
    return epoll_ctl(L.epfd, op, fd, &ev);
}

void unmute_due(void *)
{
    int64_t now = clock_now_ms();
    int64_t next = 0;
    for (int fd = 0; fd < L.nwatches; fd++) {
        watch *w = &L.watches[fd];
        if (!w->registered || !w->muted)
            continue;
        if (w->unmute_ms > now) {
            if (next == 0 || w->unmute_ms < next)
                next = w->unmute_ms;
            continue;
        }
        struct stat st;
        // The descriptor may have been closed and its number reused; never watch a stranger.
        if (fstat(fd, &st) < 0 || st.st_dev != w->dev || st.st_ino != w->ino) {
            DEBUG_LOG(DL_INFO, "fd %d went away while set aside; no longer watched", fd);
            w->registered = 0;
            continue;
        }
        w->muted = 0;
        if (epoll_add(fd, w, EPOLL_CTL_ADD) < 0 && errno != EEXIST) {
            DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
            w->registered = 0;
        }
    }
    if (next) {
        set_timer_interval(L.unmute_timer, static_cast<int>(next - now));
        start_timer(L.unmute_timer, 1);
    }
}

// What a descriptor is, for a person reading the log: the file or device it was opened on, or
// for a connected unix socket (a simulated device) the path of what it is connected to, shown
// as the board's own path when it lies under the root.
void describe_fd(int fd, char *out, size_t size)
{
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    struct sockaddr_un peer = {};
    socklen_t len = sizeof peer;
    if (std::strncmp(target, "socket:", 7) == 0 &&
        getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &len) == 0 &&
        peer.sun_family == AF_UNIX && len > sizeof peer.sun_family && peer.sun_path[0] != '\0') {
        std::snprintf(target, sizeof target, "%.*s", static_cast<int>(sizeof peer.sun_path),
                      peer.sun_path);
    }
    const char *root = path_root();
    size_t root_len = std::strlen(root);
    const char *shown = target;
    if (root_len > 0 && std::strncmp(target, root, root_len) == 0 && target[root_len] == '/')
        shown = target + root_len;
    std::snprintf(out, size, "%s", *shown ? shown : "unknown");
}

void mute_watch(int fd, watch *w)
{
    // Still watched, the descriptor would wake the loop at once again: the spin that muting
    // is there to stop.
    if (epoll_ctl(L.epfd, EPOLL_CTL_DEL, fd, nullptr) < 0)
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m (fd %d not muted)", fd);
    w->muted = 1;
    w->unmute_ms = clock_now_ms() + hangup_pause_ms;
    if (!w->hangup_logged) {
        char what[PATH_MAX];
        describe_fd(fd, what, sizeof what);
        DEBUG_LOG(DL_INFO, "fd %d (%s) hung up with nothing to read; looking at it once a second",
                  fd, what);
        w->hangup_logged = 1;
    }
    if (!timer_is_armed(L.unmute_timer)) {
        set_timer_interval(L.unmute_timer, hangup_pause_ms);
        start_timer(L.unmute_timer, 1);
    }
}

int nothing_left_to_read(int fd)
{
    int pending = 0;
    return ioctl(fd, FIONREAD, &pending) < 0 || pending <= 0;
}

struct sock_call {
    watch w;
    int events;
    int fd;
};

// Waits at most wait_us (-1: until something happens). The wait is kept to the microsecond
// where the kernel allows it, so that a timer runs when it is due rather than at the next
// whole millisecond.
int wait_events(struct epoll_event *evs, int max, int64_t wait_us)
{
#ifdef SYS_epoll_pwait2
    static bool have_pwait2 = true;
    if (have_pwait2) {
        struct timespec ts = {static_cast<time_t>(wait_us / 1000000),
                              static_cast<long>(wait_us % 1000000) * 1000};
        int n = epoll_pwait2(L.epfd, evs, max, wait_us < 0 ? nullptr : &ts, nullptr);
        if (n >= 0 || errno != ENOSYS)
            return n;
        // An older kernel (or an emulator) without it: whole milliseconds, rounded up.
        have_pwait2 = false;
    }
#endif
    int ms = wait_us < 0 ? -1 : static_cast<int>((wait_us + 999) / 1000);
    return epoll_wait(L.epfd, evs, max, ms);
}

int dispatch_ready(int64_t wait_us)
{
    if (L.epfd < 0)
        return 0;
    struct epoll_event evs[32];
    int n = wait_events(evs, 32, wait_us);
    if (n < 0) {
        if (errno != EINTR)
            DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return 0;
    }
    int ran = 0;
    for (int i = 0; i < n; i++) {
        int fd = static_cast<int>(evs[i].data.u64 & 0xffffffffu);
        uint32_t gen = static_cast<uint32_t>(evs[i].data.u64 >> 32);
        watch *w = find_watch(fd);
        // An earlier callback of this round may have replaced or dropped the watch.
        if (!w || w->gen != gen || w->muted)
            continue;
        uint32_t e = evs[i].events;
        // A hung-up descriptor is set aside only once a callback has had it with nothing left
        // to read, so whatever was queued before the hang-up still arrives.
        int exhausted = (e & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) && nothing_left_to_read(fd);
        sock_call call = {*w, 0, fd};
        if (e & (EPOLLIN | EPOLLRDHUP))
            call.events |= LOOP_READABLE;
        if (e & (EPOLLERR | EPOLLHUP))
            call.events |= LOOP_ERROR;
        run_callback_timed(
            [](void *p) {
                sock_call *c = static_cast<sock_call *>(p);
                c->w.callback(c->w.ctx, c->events, c->fd);
            },
            &call, "descriptor");
        ran++;
        w = find_watch(fd);  // the table may have grown during the callback
        if (!w || w->gen != gen || w->muted)
            continue;
        if (exhausted)
            mute_watch(fd, w);
        else if (!(e & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)))
            w->hangup_logged = 0;
    }
    return ran;
}

void drain_signals(void *, int, int fd)
{
    unsigned char sig[16];
    ssize_t n = read(fd, sig, sizeof sig);
    if (n > 0) {
        DEBUG_LOG(DL_INFO, "signal %d: stopping", sig[0]);
        L.stop = 1;
    }
}

void on_signal(int sig)
{
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    if (signal_write_fd >= 0) {
        ssize_t r = write(signal_write_fd, &b, 1);
        (void)r;
    }
    errno = saved;
}
}  // namespace

int register_sock(int fd, int, void *ctx, sock_callback callback)
{
    if (fd < 0 || callback == nullptr || L.epfd < 0) {
        errno = EBADF;
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return -1;
    }
    if (fd >= L.nwatches) {
        int n = L.nwatches ? L.nwatches : 16;
        while (n <= fd)
            n *= 2;
        void *grown = std::realloc(L.watches, sizeof(watch) * static_cast<size_t>(n));
        if (!grown) {
            DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
            return -1;
        }
        L.watches = static_cast<watch *>(grown);
        std::memset(L.watches + L.nwatches, 0, sizeof(watch) * static_cast<size_t>(n - L.nwatches));
        L.nwatches = n;
    }
    watch *w = &L.watches[fd];
    struct stat st;
    if (fstat(fd, &st) < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return -1;
    }
    watch fresh = {};
    fresh.callback = callback;
    fresh.ctx = ctx;
    fresh.gen = L.next_gen++;
    fresh.registered = 1;
    fresh.dev = st.st_dev;
    fresh.ino = st.st_ino;
    int op = (w->registered && !w->muted) ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    int rc = epoll_add(fd, &fresh, op);
    if (rc < 0 && errno == EEXIST)
        rc = epoll_add(fd, &fresh, EPOLL_CTL_MOD);
    else if (rc < 0 && errno == ENOENT)
        rc = epoll_add(fd, &fresh, EPOLL_CTL_ADD);
    if (rc < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return -1;
    }
    *w = fresh;
    return 0;
}

int unregister_sock(int fd)
{
    watch *w = find_watch(fd);
    if (!w)
        return -1;
    if (!w->muted && epoll_ctl(L.epfd, EPOLL_CTL_DEL, fd, nullptr) < 0)
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m (fd %d still watched)", fd);
    w->registered = 0;
    return 0;
}

ata_timer *create_timer(int interval_ms, void *ctx, timer_callback callback)
{
    ata_timer *t = static_cast<ata_timer *>(std::calloc(1, sizeof(ata_timer)));
    if (!t) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return nullptr;
    }
    t->callback = callback;
    t->ctx = ctx;
    t->interval_ms = interval_ms;
    return t;
}

int start_timer(ata_timer *t, int count)
{
    if (!t)
        return -1;
    unlink_timer(t);
    if (count == 0) {
        t->remaining = 0;
        return 0;
    }
    t->period_ms = t->interval_ms;
    t->remaining = count < 0 ? -1 : count;
    link_timer(t, clock_now_us() + (t->period_ms > 0 ? t->period_ms : 0) * int64_t{1000});
    return 0;
}

int stop_timer(ata_timer *t)
{
    if (!t)
        return -1;
    unlink_timer(t);
    t->remaining = 0;
    return 0;
}

int set_timer_interval(ata_timer *t, int interval_ms)
{
    if (!t)
        return -1;
    t->interval_ms = interval_ms;
    return 0;
}

void destroy_timer(ata_timer *t)
{
    if (!t || t == &L.tick)
        return;
    unlink_timer(t);
    if (t->running)
        t->destroyed = 1;
    else
        std::free(t);
}

int timer_is_armed(const ata_timer *t)
{
    return t && t->armed;
}

int register_itimer(void *ctx, timer_callback callback)
{
    L.tick.ctx = ctx;
    L.tick.callback = callback;
    return 0;
}

int start_itimer(int first_ms, int period_ms)
{
    if (!L.tick.callback)
        return -1;
    unlink_timer(&L.tick);
    L.tick.interval_ms = L.tick.period_ms = period_ms;
    L.tick.remaining = -1;
    link_timer(&L.tick, clock_now_us() + first_ms * int64_t{1000});
    return 0;
}

int stop_itimer()
{
    return stop_timer(&L.tick);
}

int loop_init()
{
    if (L.epfd >= 0)
        loop_shutdown();
    L.epfd = epoll_create1(EPOLL_CLOEXEC);
    if (L.epfd < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return -1;
    }
    L.unmute_timer = create_timer(hangup_pause_ms, nullptr, unmute_due);
    if (pipe2(L.signal_pipe, O_NONBLOCK | O_CLOEXEC) < 0 ||
        register_sock(L.signal_pipe[0], 1, nullptr, drain_signals) < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        loop_shutdown();
        return -1;
    }
    signal_write_fd = L.signal_pipe[1];
    return 0;
}

void loop_shutdown()
{
    signal_write_fd = -1;
    for (int i = 0; i < 2; i++)
        if (L.signal_pipe[i] >= 0)
            close(L.signal_pipe[i]);
    if (L.epfd >= 0)
        close(L.epfd);
    while (L.armed)
        unlink_timer(L.armed);
    std::free(L.unmute_timer);
    std::free(L.watches);
    L = loop_state();
}

void loop_catch_signals()
{
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGTERM, &sa, nullptr) < 0 || sigaction(SIGINT, &sa, nullptr) < 0)
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m (a stop signal would end the daemon at once)");
}

namespace {
// Timers that fall due within this of the first share its wake-up, which waits for the last
// of them: the daemon's once-a-second timers (the command pacing, the heartbeat and the LEDs
// of every line) are armed microseconds apart and would otherwise each wake the process.
constexpr int64_t timer_slack_us = 1000;

// When the next wake-up is due: the first timer's due time, moved to the last one due within
// the slack after it. The playback tick keeps its own time, so it is never waited past.
int64_t wake_due_us()
{
    const ata_timer *first = L.armed;
    int64_t due = first->due_us;
    if (first == &L.tick)
        return due;
    for (const ata_timer *t = first->next; t && t->due_us <= first->due_us + timer_slack_us;
         t = t->next) {
        if (t == &L.tick)
            break;
        due = t->due_us;
    }
    return due;
}
}  // namespace

int loop_run_once(int max_wait_ms)
{
    if (L.epfd < 0)
        return -1;
    int64_t wait = max_wait_ms < 0 ? -1 : max_wait_ms * int64_t{1000};
    if (!clock_is_manual() && L.armed) {
        int64_t until = clock_real_us_until(wake_due_us());
        constexpr int64_t day_us = 86400 * int64_t{1000000};
        if (wait < 0 || until < wait)
            wait = until > day_us ? day_us : until;
    } else if (clock_is_manual() && L.armed && L.armed->due_us <= clock_now_us()) {
        wait = 0;
    }
    int ran = dispatch_ready(wait);
    return ran + run_due_timers();
}

int loop_run()
{
    L.stop = 0;
    while (!L.stop)
        if (loop_run_once(-1) < 0)
            return -1;
    return 0;
}

void loop_stop()
{
    L.stop = 1;
}

void loop_advance(int64_t ms)
{
    int64_t target = clock_now_us() + (ms > 0 ? ms : 0) * 1000;
    for (;;) {
        dispatch_ready(0);
        ata_timer *t = L.armed;
        if (!t || t->due_us > target)
            break;
        // The manual clock moves in whole milliseconds, and every due time on it is one.
        clock_advance((t->due_us - clock_now_us() + 999) / 1000);
        run_due_timers();
    }
    clock_advance((target - clock_now_us() + 999) / 1000);
    dispatch_ready(0);
}
