// Timer and descriptor semantics of the event loop, on the manual clock unless a case needs
// real time.
#include "platform/clock.h"
#include "platform/loop.h"

#include "board_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Checks when timers, the periodic tick, watched descriptors and signals get their callbacks from
// the event loop. Most cases move a manual clock with loop_advance and compare the times that
// record() stored with exact lists, in absolute milliseconds counted from 0 at the start of the
// test. A timer carries its recorder as context, so one shared callback can log the expiry and
// then stop, restart or destroy the very timer that is running. The signal and real-time cases do
// not use the fixture, so each brings the loop up and shuts it down itself.
struct recorder {
    std::vector<int64_t> at;
    ata_timer *timer = nullptr;
    int action = 0;  // what the callback does to its own timer
    int new_interval = 0;
};

enum { KEEP, STOP_SELF, RESTART_SELF, DESTROY_SELF };

// The time is stored before the action runs, so an expiry is on record even when the callback
// destroys its timer.
void record(void *ctx)
{
    recorder *r = static_cast<recorder *>(ctx);
    r->at.push_back(clock_now_ms());
    switch (r->action) {
    case STOP_SELF:
        stop_timer(r->timer);
        break;
    case RESTART_SELF:
        // The interval has to be set before the start, because a new interval counts only from the
        // next arming.
        set_timer_interval(r->timer, r->new_interval);
        start_timer(r->timer, 1);
        break;
    case DESTROY_SELF:
        destroy_timer(r->timer);
        // TearDown destroys the timer of each recorder in the list, so a pointer left here would
        // be destroyed a second time. After this it passes null instead.
        r->timer = nullptr;
        break;
    default:
        break;
    }
}

class LoopTest : public board_fixture {
protected:
    void TearDown() override
    {
        // Timers go first, while their recorders still exist; those are freed later, when the test
        // object and its owned list are destroyed.
        for (recorder *r : made)
            destroy_timer(r->timer);
        board_fixture::TearDown();
    }
    // The recorder lives on the heap, so the address given to the timer as context stays valid
    // while the vectors grow. It is entered in both lists: one for destroying its timer, one for
    // freeing its memory.
    recorder *timer(int interval)
    {
        recorder *r = new recorder;
        r->timer = create_timer(interval, r, record);
        made.push_back(r);
        owned.emplace_back(r);
        return r;
    }
    std::vector<recorder *> made;
    std::vector<std::unique_ptr<recorder>> owned;
};

TEST_F(LoopTest, TimerIsCreatedStopped)
{
    recorder *r = timer(100);
    loop_advance(10000);
    EXPECT_TRUE(r->at.empty());
    EXPECT_FALSE(timer_is_armed(r->timer));
}

TEST_F(LoopTest, CountOneExpiresOnceAtItsInterval)
{
    recorder *r = timer(100);
    start_timer(r->timer, 1);
    // One millisecond short of the interval. The next advance goes on to 1099, which would leave
    // room for nine more expiries if the count were ignored.
    loop_advance(99);
    EXPECT_TRUE(r->at.empty());
    loop_advance(1000);
    EXPECT_EQ(r->at, std::vector<int64_t>({100}));
}

TEST_F(LoopTest, CountMinusOneRepeatsUntilStopped)
{
    recorder *r = timer(250);
    start_timer(r->timer, -1);
    loop_advance(1000);
    // The entry for 1000 shows that an advance also runs what is due at its very last millisecond.
    EXPECT_EQ(r->at, std::vector<int64_t>({250, 500, 750, 1000}));
    stop_timer(r->timer);
    loop_advance(1000);
    EXPECT_EQ(r->at.size(), 4u);
}

TEST_F(LoopTest, StartingAnArmedTimerRearmsFromNow)
{
    recorder *r = timer(100);
    start_timer(r->timer, 1);
    loop_advance(60);
    // The second start at 60 moves the due time from 100 to 160. A single entry proves that the
    // first arming is gone and not merely joined by another.
    start_timer(r->timer, 1);
    loop_advance(500);
    EXPECT_EQ(r->at, std::vector<int64_t>({160}));
}

TEST_F(LoopTest, StopIsHarmlessOnAStoppedTimer)
{
    recorder *r = timer(100);
    // Stopping returns 0 in each state tried here: before the first start, while armed, and again
    // after a stop.
    EXPECT_EQ(stop_timer(r->timer), 0);
    start_timer(r->timer, 1);
    EXPECT_EQ(stop_timer(r->timer), 0);
    EXPECT_EQ(stop_timer(r->timer), 0);
    loop_advance(1000);
    EXPECT_TRUE(r->at.empty());
}

TEST_F(LoopTest, NewIntervalTakesEffectAtTheNextStart)
{
    recorder *r = timer(100);
    start_timer(r->timer, -1);
    loop_advance(50);
    set_timer_interval(r->timer, 300);
    loop_advance(200);  // the running arming keeps its 100 ms period
    EXPECT_EQ(r->at, std::vector<int64_t>({100, 200}));
    // This start happens at 250, so the 300 ms interval gives 550 and 850. The advance ends at
    // 950, before the next one at 1150.
    start_timer(r->timer, -1);
    loop_advance(700);
    EXPECT_EQ(r->at, std::vector<int64_t>({100, 200, 550, 850}));
}

TEST_F(LoopTest, ZeroIntervalThenSetIntervalWorks)
{
    recorder *r = timer(0);
    set_timer_interval(r->timer, 40);
    start_timer(r->timer, 1);
    loop_advance(100);
    EXPECT_EQ(r->at, std::vector<int64_t>({40}));
}

TEST_F(LoopTest, CallbackMayStopRestartOrDestroyItsOwnTimer)
{
    recorder *stopper = timer(100);
    stopper->action = STOP_SELF;
    start_timer(stopper->timer, -1);

    recorder *restarter = timer(100);
    restarter->action = RESTART_SELF;
    restarter->new_interval = 30;
    // The count is 1, so each expiry after the first comes from the restart inside the callback.
    start_timer(restarter->timer, 1);

    recorder *destroyer = timer(100);
    destroyer->action = DESTROY_SELF;
    start_timer(destroyer->timer, -1);

    loop_advance(200);
    EXPECT_EQ(stopper->at, std::vector<int64_t>({100}));
    // After 100 each restart adds 30 ms: 130, 160, 190. The next would be 220, past the end of the
    // advance at 200.
    EXPECT_EQ(restarter->at, std::vector<int64_t>({100, 130, 160, 190}));
    EXPECT_EQ(destroyer->at, std::vector<int64_t>({100}));
}

TEST_F(LoopTest, TimersDueTogetherExpireInArmingOrder)
{
    std::vector<int> order;
    struct tag {
        std::vector<int> *order;
        int n;
    } tags[3] = {{&order, 0}, {&order, 1}, {&order, 2}};
    // The lambda captures nothing, so it converts to a plain callback pointer; that is why each
    // tag carries the pointer to the shared list.
    auto note = [](void *ctx) {
        tag *t = static_cast<tag *>(ctx);
        t->order->push_back(t->n);
    };
    // The tag numbers are given out of sequence, so a run sorted by number could not pass for
    // arming order.
    ata_timer *a = create_timer(100, &tags[2], note);
    ata_timer *b = create_timer(100, &tags[0], note);
    ata_timer *c = create_timer(50, &tags[1], note);
    start_timer(a, 1);
    start_timer(b, 1);
    loop_advance(50);
    start_timer(c, 1);  // due at 100 too, armed last
    loop_advance(100);
    EXPECT_EQ(order, std::vector<int>({2, 0, 1}));
    destroy_timer(a);
    destroy_timer(b);
    destroy_timer(c);
}

TEST_F(LoopTest, TickKeepsItsCadenceAndCanBeReplaced)
{
    // These have no timer of their own, which is fine because action stays KEEP and record() then
    // leaves the pointer alone.
    recorder first, second;
    register_itimer(&first, record);
    ASSERT_EQ(start_itimer(40, 40), 0);
    loop_advance(1000);
    // 1000 / 40 = 25 ticks, the last one exactly at the end of the advance.
    EXPECT_EQ(first.at.size(), 25u);
    EXPECT_EQ(first.at.front(), 40);
    EXPECT_EQ(first.at.back(), 1000);
    // Only the callback changes and the tick is not started again, so the next ones fall at 1040
    // and 1080 on the old cadence.
    register_itimer(&second, record);
    loop_advance(80);
    EXPECT_EQ(first.at.size(), 25u);
    EXPECT_EQ(second.at, std::vector<int64_t>({1040, 1080}));
    stop_itimer();
    loop_advance(1000);
    EXPECT_EQ(second.at.size(), 2u);
}

struct reader {
    int calls = 0;
    int last_events = 0;
    std::string got;
    int eof = 0;
};

// Takes a single byte per call on purpose: data left in the pipe must make the loop call again. A
// call without LOOP_READABLE is counted but reads nothing.
void read_one_byte(void *ctx, int events, int fd)
{
    reader *r = static_cast<reader *>(ctx);
    r->calls++;
    r->last_events = events;
    if (!(events & LOOP_READABLE))
        return;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n == 1)
        r->got += c;
    else if (n == 0)
        r->eof++;
}

TEST_F(LoopTest, ReadableDescriptorRunsItsCallback)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    reader r;
    ASSERT_EQ(register_sock(p[0], 1, &r, read_one_byte), 0);
    loop_advance(0);
    EXPECT_EQ(r.calls, 0);
    ASSERT_EQ(write(p[1], "ab", 2), 2);
    // Two bytes at one byte per call need two rounds, so the descriptor has to be reported again
    // while data remains.
    loop_advance(0);
    loop_advance(0);
    EXPECT_EQ(r.got, "ab");
    EXPECT_EQ(r.last_events & LOOP_READABLE, LOOP_READABLE);

    reader other;
    // Registering the same descriptor again hands it to the new context; the old reader must not
    // see the "c".
    ASSERT_EQ(register_sock(p[0], 1, &other, read_one_byte), 0);
    ASSERT_EQ(write(p[1], "c", 1), 1);
    loop_advance(0);
    EXPECT_EQ(other.got, "c");
    EXPECT_EQ(r.got, "ab");
    close(p[0]);
    close(p[1]);
}

TEST_F(LoopTest, HungUpDescriptorIsDrainedThenSetAsideInsteadOfSpinning)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    reader r;
    ASSERT_EQ(register_sock(p[0], 1, &r, read_one_byte), 0);
    ASSERT_EQ(write(p[1], "xyz", 3), 3);
    close(p[1]);
    for (int i = 0; i < 10; i++)
        loop_advance(0);
    EXPECT_EQ(r.got, "xyz");  // nothing queued is lost to the hang-up
    EXPECT_TRUE(r.last_events & LOOP_ERROR);
    int after_drain = r.calls;
    for (int i = 0; i < 100; i++)
        loop_advance(0);
    EXPECT_EQ(r.calls, after_drain);
    loop_advance(10000);  // looked at again once a second, no more
    // Ten seconds at one look per second is about ten calls; one either way is allowed because the
    // phase of the first look is not fixed.
    EXPECT_GE(r.calls, after_drain + 9);
    EXPECT_LE(r.calls, after_drain + 11);
    close(p[0]);
}

TEST_F(LoopTest, DescriptorClosedWhileSetAsideIsNotWatchedUnderItsReusedNumber)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    reader r;
    ASSERT_EQ(register_sock(p[0], 1, &r, read_one_byte), 0);
    close(p[1]);
    loop_advance(0);
    int calls = r.calls;
    // The loop is not told of this close. The system hands out the lowest free descriptor number,
    // so the next pipe tends to get this one.
    close(p[0]);
    int q[2];
    ASSERT_EQ(pipe2(q, O_NONBLOCK), 0);  // very likely takes p[0]'s number
    ASSERT_EQ(write(q[1], "z", 1), 1);
    // Long enough for about three of the once-a-second looks; going by the number alone, one of
    // them would find the "z" and call the old reader.
    loop_advance(3000);
    EXPECT_EQ(r.calls, calls);
    close(q[0]);
    close(q[1]);
}

TEST(LoopSignal, TermStopsTheRunningLoop)
{
    ASSERT_EQ(loop_init(), 0);
    // Without a handler in place the SIGTERM raised below would end the whole test program.
    loop_catch_signals();
    ata_timer *t = create_timer(10, nullptr, [](void *) { raise(SIGTERM); });
    start_timer(t, 1);
    EXPECT_EQ(loop_run(), 0);
    destroy_timer(t);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    loop_shutdown();
}

TEST(LoopRealTime, WaitsForTheNextTimerWithoutSpinning)
{
    ASSERT_EQ(loop_init(), 0);
    int fired = 0;
    ata_timer *t = create_timer(30, &fired, [](void *c) { ++*static_cast<int *>(c); });
    start_timer(t, 1);
    int64_t start = clock_now_ms();
    int rounds = 0;
    // The limits on rounds and time turn a loop that never fires the timer into a failed check
    // instead of a hang.
    while (!fired && rounds < 50 && clock_now_ms() - start < 2000) {
        loop_run_once(-1);
        rounds++;
    }
    EXPECT_EQ(fired, 1);
    EXPECT_GE(clock_now_ms() - start, 30);
    EXPECT_LE(rounds, 3);
    destroy_timer(t);
    loop_shutdown();
}

}  // namespace

// Timers keep the microsecond of their arming: one started part-way through a millisecond
// must not run up to a millisecond early, as a clock of whole milliseconds would let it.
TEST(LoopRealTime, TimerNeverRunsBeforeItsFullInterval)
{
    ASSERT_EQ(loop_init(), 0);
    struct shot {
        int64_t fired_us = -1;
    } s;
    ata_timer *t = create_timer(3, &s,
                                [](void *c) { static_cast<shot *>(c)->fired_us = clock_now_us(); });
    for (int i = 0; i < 20; i++) {
        // Arm at a different point of the millisecond each time.
        struct timespec pause = {0, (i * 137 % 1000) * 1000};
        // The pause is i * 137 % 1000 microseconds: 0, 137, 274 and so on, wrapping to 96 at i =
        // 8.
        nanosleep(&pause, nullptr);
        s.fired_us = -1;
        // Read before the start, so the measured span can only be longer than the real one and a
        // slow machine cannot fail the check.
        int64_t armed = clock_now_us();
        start_timer(t, 1);
        for (int rounds = 0; s.fired_us < 0 && rounds < 100; rounds++)
            loop_run_once(-1);
        ASSERT_GE(s.fired_us, 0);
        EXPECT_GE(s.fired_us - armed, 3000) << "round " << i;
    }
    destroy_timer(t);
    loop_shutdown();
}

// Timers due within a millisecond of each other share one wake-up (the later due time), so
// that timers armed a few microseconds apart do not each wake the process; none runs early.
TEST(LoopRealTime, TimersDueWithinAMillisecondShareOneWakeUp)
{
    ASSERT_EQ(loop_init(), 0);
    struct shot {
        int64_t fired_us = -1;
    } first, second, far;
    auto record = [](void *c) { static_cast<shot *>(c)->fired_us = clock_now_us(); };
    ata_timer *a = create_timer(5, &first, record), *b = create_timer(5, &second, record),
              *c = create_timer(60, &far, record);
    int64_t armed_a = clock_now_us();
    start_timer(a, 1);
    // A few hundred microseconds apart, as timers armed in one round of callbacks are.
    while (clock_now_us() - armed_a < 300) {
    }
    int64_t armed_b = clock_now_us();
    start_timer(b, 1);
    start_timer(c, 1);
    // Beyond this the due times might be a millisecond or more apart and need not share a wake-up.
    // The timers are destroyed here because the skip returns from the test.
    if (armed_b - armed_a > 900) {
        destroy_timer(a);
        destroy_timer(b);
        destroy_timer(c);
        loop_shutdown();
        GTEST_SKIP() << "the machine was too busy to arm the two timers within 900 us";
    }
    int rounds = 0, ran = 0;
    // ran keeps the result of the last round, the one in which the second timer fired. Had the
    // first run in an earlier round, it would be 1, not 2.
    while (second.fired_us < 0 && rounds++ < 100)
        ran = loop_run_once(-1);
    ASSERT_GE(first.fired_us, 0);
    ASSERT_GE(second.fired_us, 0);
    EXPECT_EQ(ran, 2) << "both ran in the round that woke for them";
    EXPECT_LT(far.fired_us, 0) << "a timer due well after them waits for its own time";
    EXPECT_GE(first.fired_us - armed_a, 5000);
    EXPECT_GE(second.fired_us - armed_b, 5000);
    destroy_timer(a);
    destroy_timer(b);
    destroy_timer(c);
    loop_shutdown();
}
