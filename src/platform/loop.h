// The event loop: one thread waits on registered descriptors and timers and runs their
// callbacks, never two at once. Timers are created stopped, expire once (count 1) or every
// interval (count -1), re-arm from now when started again, and take a new interval at their
// next start. One process-wide tick (the prompt playback) keeps an exact cadence.
#pragma once
#include <cstdint>

enum {
    LOOP_READABLE = 1,  // bit 0 of a descriptor callback's events
    LOOP_ERROR = 8,     // bit 3: hang-up or error on the descriptor
};

typedef void (*sock_callback)(void *ctx, int events, int fd);
typedef void (*timer_callback)(void *ctx);
struct ata_timer;

// Watches fd for reading; registering an fd again replaces its callback. A descriptor that
// keeps reporting hang-up with nothing left to read is set aside for a second between reports,
// so a dead peer cannot make the loop spin.
int register_sock(int fd, int events, void *ctx, sock_callback callback);
int unregister_sock(int fd);

ata_timer *create_timer(int interval_ms, void *ctx, timer_callback callback);
int start_timer(ata_timer *timer, int count);
int stop_timer(ata_timer *timer);
int set_timer_interval(ata_timer *timer, int interval_ms);
void destroy_timer(ata_timer *timer);
int timer_is_armed(const ata_timer *timer);

int register_itimer(void *ctx, timer_callback callback);
int start_itimer(int first_ms, int period_ms);
int stop_itimer();

// Loop control. loop_init sets up a fresh loop (tests call it before each case); loop_run
// returns after loop_stop, which a SIGTERM or SIGINT also causes.
int loop_init();
void loop_shutdown();
int loop_run();
void loop_stop();
// SIGTERM and SIGINT stop the loop (the daemon installs this; tests need not).
void loop_catch_signals();
// One round: waits at most max_wait_ms (0 = no wait, -1 = until something happens), runs the
// callbacks of ready descriptors, then the timers that are due. Returns callbacks run, or -1.
int loop_run_once(int max_wait_ms);
// Manual clock only: moves time forward by ms, running every timer at its own due time in
// order and the callbacks of descriptors that are ready, without sleeping.
void loop_advance(int64_t ms);
