// The LED of each line: a small state machine that either follows the hook or blinks while
// the line is on hook, at a rate that shows whether the line is registered. A SYNC sent to
// every LED at once keeps the blinking of all lines in step.
#pragma once
#include "core/state_machine.h"

struct line_led {
    ata_state_machine machine;
    int gpio_id;
    int phase;       // level of the next blink step
    int period;      // milliseconds between blink steps
    int blink_mode;  // 0 no blinking; 1 or 2 from "LED_BLINKING"
};

extern const state_entry led_blinking_state[];
extern const state_entry led_on_state[];
extern const state_entry led_no_blinking_state[];

// line is the line's number from 1, for the machine's name; 0 names it after its GPIO line.
line_led *create_led(int gpio_id, int line = 0);
// Both do nothing for a null LED.
void make_led_blinking(line_led *led, int period);
void stop_led_blinking(line_led *led);
