#include "led/led.h"

#include "core/coordinator.h"
#include "gsm/gpio.h"
#include "platform/log.h"
#include "platform/store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The blink period is the line's own, set at run time (make_led_blinking).
constexpr state_desc BLINKING = {"LED BLINKING STATE", led_blinking_state, nullptr,
                                 ATA_TIMEOUT_AT_LOAD, nullptr};
constexpr state_desc ON = {"LED ON STATE", led_on_state, nullptr, ATA_NO_TIMEOUT, nullptr};
constexpr state_desc NO_BLINKING = {"LED NO BLINKING STATE", led_no_blinking_state, nullptr,
                                    ATA_NO_TIMEOUT, nullptr};

void enter_blinking(line_led *led)
{
    ata_enter_state_timed(led, BLINKING, ata_ms(led->period), ATA_KEEP_DIGITS);
}

int blink_step(void *object, const char *, void *)
{
    line_led *led = static_cast<line_led *>(object);
    LIGHT(led->gpio_id, led->phase ? 1 : 0);
    enter_blinking(led);
    led->phase = led->phase + 1 > 1 ? 0 : led->phase + 1;
    return 0;
}

// Every LED that blinks shows level 1 now and again at its next step, then alternates: all
// of them in step from here on.
int led_sync(void *object, const char *, void *)
{
    line_led *led = static_cast<line_led *>(object);
    led->phase = 1;
    LIGHT(led->gpio_id, 1);
    enter_blinking(led);
    return 0;
}

int led_hook_up(void *object, const char *, void *)
{
    line_led *led = static_cast<line_led *>(object);
    LIGHT(led->gpio_id, 0);
    ata_enter_state(led, ON, ATA_KEEP_DIGITS);
    return 0;
}

// The line's own channel is registered by now, so the SYNC reaches this LED as well and
// puts it in step with the others.
int led_hook_down(void *object, const char *, void *)
{
    line_led *led = static_cast<line_led *>(object);
    led->phase = 0;
    LIGHT(led->gpio_id, 1);
    enter_blinking(led);
    emit_event_to_all_leds("SYNC", nullptr);
    return 0;
}

int led_level_0(void *object, const char *, void *)
{
    LIGHT(static_cast<line_led *>(object)->gpio_id, 0);
    return 0;
}

int led_level_1(void *object, const char *, void *)
{
    LIGHT(static_cast<line_led *>(object)->gpio_id, 1);
    return 0;
}

}  // namespace

constexpr state_entry led_blinking_state[] = {
    {"OnTimedOut", blink_step},  {"SYNC", led_sync}, {"HookUp", led_hook_up},
    {"HookDown", led_hook_down}, {nullptr, nullptr},
};

constexpr state_entry led_on_state[] = {
    {"HookDown", led_hook_down},
    {nullptr, nullptr},
};

constexpr state_entry led_no_blinking_state[] = {
    {"HookUP", led_level_0},
    {"HookDown", led_level_1},
    {nullptr, nullptr},
};

static_assert(ata_timeouts_taken({BLINKING, ON, NO_BLINKING}));

line_led *create_led(int gpio_id, int line)
{
    line_led *led = static_cast<line_led *>(std::calloc(1, sizeof(line_led)));
    if (!led) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return nullptr;
    }
    led->gpio_id = gpio_id;
    char name[ATA_SM_NAME];
    if (line > 0)
        std::snprintf(name, sizeof name, "led %d", line);
    else
        std::snprintf(name, sizeof name, "led gpio %d", gpio_id);
    ata_state_machine_init(led, name);
    // An LED only shows what its line and the registration do, which the lines' own log
    // tells; its blink steps come every 100 ms to a few seconds.
    led->machine.log_level = DL_TRACE;
    led->period = 100;

    // An absent TELPORT counts as one line here, although start-up then makes four lines:
    // such a box never blinks.
    const char *telport = getsyscfg("TELPORT");
    unsigned long lines = telport && *telport ? std::strtoul(telport, nullptr, 0) : 1;
    const char *mode = getsyscfg("LED_BLINKING");
    if (lines != 1 && mode && (std::strcmp(mode, "1") == 0 || std::strcmp(mode, "2") == 0)) {
        led->blink_mode = mode[0] - '0';
        enter_blinking(led);
    } else {
        led->blink_mode = 0;
        stop_led_blinking(led);
        LIGHT(led->gpio_id, 1);
    }
    emit_event_to_all_leds("SYNC", nullptr);
    return led;
}

void make_led_blinking(line_led *led, int period)
{
    if (!led)
        return;
    led->period = period;
    enter_blinking(led);
}

void stop_led_blinking(line_led *led)
{
    if (!led)
        return;
    ata_enter_state(led, NO_BLINKING, ATA_KEEP_DIGITS);
}
