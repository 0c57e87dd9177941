// Line LEDs on virtual time: which settings blink, the levels a SYNC starts, hook changes in
// each state. Levels are read back from the LED records of the debug log, as a person on the
// board would follow them.
#include "channel/fxo.h"
#include "core/coordinator.h"
#include "led/led.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/loop.h"

#include "../settings_support.h"
#include "board_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One level applied to one GPIO pin, stamped with virtual time. Comparing all three fields lets a
// test check a whole vector of these at once, so order, timing and repeated levels all count.
struct light {
    int64_t ms;
    int gpio;
    int level;
    bool operator==(const light &o) const
    {
        return ms == o.ms && gpio == o.gpio && level == o.level;
    }
};

// gtest finds this by argument-dependent lookup and uses it to print readable records when a
// comparison fails.
std::ostream &operator<<(std::ostream &os, const light &l)
{
    return os << "{" << l.ms << "ms gpio " << l.gpio << " level " << l.level << "}";
}

// Filled through on_log while a test runs. It is a global that outlives each fixture object, so
// SetUp and the tests clear it to mark where an observation starts.
std::vector<light> lights;

// Takes every log message and keeps those where both numbers parse; the time is the virtual clock
// at the moment of logging.
void note_light(const char *message)
{
    int gpio, level;
    if (std::sscanf(message, "LED gpio %d level %d", &gpio, &level) == 2)
        lights.push_back({clock_now_ms(), gpio, level});
}

class LedTest : public board_fixture {
protected:
    void SetUp() override
    {
        board_fixture::SetUp();
        lights.clear();
        log_set_level(DL_TRACE);  // the LED levels are trace records
    }

    void on_log(int level, const char *function, const char *message) override
    {
        board_fixture::on_log(level, function, message);
        note_light(message);
    }

    // An LED as channel creation makes it: created first, reachable through its line after.
    line_led *add_led(int id, int gpio)
    {
        lines[id] = bare_line(id);
        register_channel(id, 1, lines[id]);
        // The assignment happens after create_led returns, so a SYNC sent during creation cannot
        // reach the new LED through its line.
        lines[id]->led = create_led(gpio);
        return lines[id]->led;
    }

    // The levels applied from now on, with their times counted from now.
    std::vector<light> levels_over(int64_t ms)
    {
        // Drops whatever was recorded before the call. A test that needs the levels of an event it
        // has just sent must copy lights first.
        lights.clear();
        int64_t start = clock_now_ms();
        loop_advance(ms);
        std::vector<light> seen = lights;
        for (light &l : seen)
            l.ms -= start;
        // A step due exactly at the end is included: 200 ms at a period of 100 gives two records,
        // at 100 and 200.
        return seen;
    }

    fxo_channel *lines[MAX_CHANNELS] = {};
};

TEST_F(LedTest, SettingsChooseTheBlinkMode)
{
    // Mode 0 is steady. The TELPORT text is read as a number, so "0x2" counts as 2, while
    // LED_BLINKING has to match exactly: "01" and " 1" both give mode 0.
    struct {
        const char *telport;   // null: absent
        const char *blinking;  // null: absent
        int mode;
    } cases[] = {
        {nullptr, "1", 0}, {nullptr, "2", 0}, {"1", "1", 0},  {"1", "2", 0},
        {"2", "1", 1},     {"0x2", "2", 2},   {"8", "2", 2},  {"2", "01", 0},
        {"2", "3", 0},     {"2", nullptr, 0}, {"2", " 1", 0}, {"", "1", 0},
    };
    for (const auto &c : cases) {
        std::string what = std::string("TELPORT ") + (c.telport ? c.telport : "(absent)") +
                           ", LED_BLINKING " + (c.blinking ? c.blinking : "(absent)");
        set("TELPORT", c.telport);
        set("LED_BLINKING", c.blinking);
        // Leaves only the level that creation itself applies for the check in the steady case.
        lights.clear();
        line_led *led = create_led(7);
        ASSERT_NE(led, nullptr);
        EXPECT_EQ(led->blink_mode, c.mode) << what;
        EXPECT_EQ(led->period, 100) << what;
        if (c.mode == 0) {
            EXPECT_STREQ(led->machine.state_name, "LED NO BLINKING STATE") << what;
            EXPECT_EQ(lights, std::vector<light>({{clock_now_ms(), 7, 1}})) << what;
            EXPECT_EQ(levels_over(5000), std::vector<light>()) << what << ": never blinks";
        } else {
            EXPECT_STREQ(led->machine.state_name, "LED BLINKING STATE") << what;
            std::vector<light> seen = levels_over(200);
            EXPECT_EQ(seen.size(), 2u) << what;
        }
        // This LED was never attached to a line, so the test releases it. The timer goes first,
        // because its pointer is read from the LED and a timer left running could fire on freed
        // memory in the next case.
        destroy_timer(led->machine.timer);
        std::free(led);
    }
}

TEST_F(LedTest, SyncStartsOneOneZeroOne)
{
    set("TELPORT", "2");
    set("LED_BLINKING", "1");
    add_led(0, 3);
    loop_advance(50);  // somewhere inside a step
    lights.clear();
    emit_event_to_all_leds("SYNC", nullptr);
    // Copied before levels_over clears the list, since the first level is applied at once by the
    // SYNC, not by the timer.
    std::vector<light> seen = lights;
    // These records hold absolute time; the virtual clock started at 0, so taking off 50 counts
    // them from the SYNC.
    for (light &l : seen)
        l.ms -= 50;
    std::vector<light> after = levels_over(300);
    seen.insert(seen.end(), after.begin(), after.end());
    EXPECT_EQ(seen, std::vector<light>({{0, 3, 1}, {100, 3, 1}, {200, 3, 0}, {300, 3, 1}}));
}

TEST_F(LedTest, SyncKeepsAllLedsInStep)
{
    set("TELPORT", "4");
    set("LED_BLINKING", "2");
    add_led(0, 1);
    loop_advance(30);
    add_led(1, 2);  // its creation's SYNC reached only the first LED
    loop_advance(170);
    lines[1]->led->period = 1000;  // takes effect at the next entry, which the SYNC is
    lines[0]->led->period = 1000;
    // Sent at 200 ms, it restarts both LEDs together. Its immediate level is cleared by
    // levels_over, which leaves the later steps 1, 0, 1 at 1000, 2000 and 3000 ms.
    emit_event_to_all_leds("SYNC", nullptr);
    std::vector<light> seen = levels_over(3000);
    std::vector<int> first, second;
    for (const light &l : seen) {
        // A remainder would mean that an LED kept the phase of its own creation or its old period.
        EXPECT_EQ(l.ms % 1000, 0) << l;
        (l.gpio == 1 ? first : second).push_back(l.level);
    }
    EXPECT_EQ(first, std::vector<int>({1, 0, 1}));
    EXPECT_EQ(second, first);
}

TEST_F(LedTest, HookChangesWhileBlinking)
{
    set("TELPORT", "2");
    set("LED_BLINKING", "1");
    line_led *led = add_led(0, 4);
    lights.clear();

    ata_emit_event(led, "HookUp", nullptr);
    EXPECT_STREQ(led->machine.state_name, "LED ON STATE");
    EXPECT_EQ(lights, std::vector<light>({{0, 4, 0}}));
    lights.clear();
    ata_emit_event(led, "HookUp", nullptr);
    ata_emit_event(led, "SYNC", nullptr);
    EXPECT_EQ(levels_over(1000), std::vector<light>()) << "on state: ignored, and no timer";
    EXPECT_STREQ(led->machine.state_name, "LED ON STATE");

    // Hook down lights the LED, then its own SYNC starts the steps in phase.
    int64_t now = clock_now_ms();
    lights.clear();
    ata_emit_event(led, "HookDown", nullptr);
    EXPECT_STREQ(led->machine.state_name, "LED BLINKING STATE");
    EXPECT_EQ(led->phase, 1);
    // Two records at the same instant: one from lighting the LED, one from the first step of the
    // SYNC. The pattern 1, 1, 0 then goes on at 100 and 200 ms.
    EXPECT_EQ(lights, std::vector<light>({{now, 4, 1}, {now, 4, 1}}));
    EXPECT_EQ(levels_over(200), std::vector<light>({{100, 4, 1}, {200, 4, 0}}));
}

TEST_F(LedTest, WithoutBlinkingTheLedFollowsTheHook)
{
    set("TELPORT", "2");
    set("LED_BLINKING", "0");
    line_led *led = add_led(0, 9);
    lights.clear();
    // Five events give three levels: HookUp 0, HookDown 1, and "hookup" 0 again, as event names
    // match without regard to case. SYNC and OnTimedOut apply nothing in this state.
    const char *events[] = {"HookUp", "SYNC", "HookDown", "hookup", "OnTimedOut"};
    for (const char *event : events)
        ata_emit_event(led, event, nullptr);
    EXPECT_EQ(lights, std::vector<light>({{0, 9, 0}, {0, 9, 1}, {0, 9, 0}}));
    EXPECT_STREQ(led->machine.state_name, "LED NO BLINKING STATE");
}

TEST_F(LedTest, MakeAndStopBlinking)
{
    set("TELPORT", "2");
    set("LED_BLINKING", "1");
    // Both calls have to accept a null LED and return.
    make_led_blinking(nullptr, 100);
    stop_led_blinking(nullptr);
    line_led *led = add_led(0, 2);

    // The LED already blinks at 100 ms, so the call must restart the running step: the first level
    // comes at 1000, not at 100.
    make_led_blinking(led, 1000);
    EXPECT_EQ(led->period, 1000);
    std::vector<light> seen = levels_over(2000);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].ms, 1000);
    EXPECT_EQ(seen[1].ms, 2000);

    stop_led_blinking(led);
    EXPECT_STREQ(led->machine.state_name, "LED NO BLINKING STATE");
    EXPECT_EQ(levels_over(5000), std::vector<light>()) << "stopping changes no level";
}

}  // namespace
