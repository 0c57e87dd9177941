// The board's general-purpose I/O lines. LIGHT is the one place through which the line LEDs
// are switched; it touches no device, so its debug record is how a person or a test follows
// the LEDs.
#pragma once

// Switches the LED on GPIO line id to level 0 or 1. Returns 0.
int LIGHT(int id, int level);
