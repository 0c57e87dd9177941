// The board's general-purpose I/O lines. LIGHT is the one place through which the line LEDs
// are switched; it touches no device, so its debug record is how a person or a test follows
// the LEDs.
#pragma once
#include <cstdint>

// Requests of the GPIO driver; the read and write records and the mask record are 8 bytes,
// the two interrupt settings one 32-bit word.
enum : unsigned long {
    GPIO_READ = 0,
    GPIO_WRITE = 1,
    GPIO_IRQ_MASK = 0x80,
    GPIO_IRQ_A = 0x81,
    GPIO_IRQ_B = 0x83,
};

// "/dev/gpio", -1 until gpio_init opens it. Readable when an enabled line interrupts; each
// notice is a 4-byte record.
extern int gpio_fd;
// The voice DSP's GPIO state as the monitor last read it: low 8 bits, then the next 8.
extern uint8_t gpio_state[2];

// Opens the device (again, when already open). Returns the descriptor or -1.
int gpio_init();
// The line's value (0 to 255) or -1.
int read_gpio(int id);
// Drives the line to the low 8 bits of value. Returns 0 or -1.
int write_gpio(int id, int value);
// Interrupts of the lines in mask on or off; the two settings are passed to the driver
// unchanged, and only when enabling. Returns gpio_fd, or -1 when the mask is refused.
int gpio_irq(uint32_t mask, int enable, uint32_t setting_a, uint32_t setting_b);

// Polls the DSP's GPIO state every 500 ms through channel 0's control device.
int gpio_monitor_create();
void gpio_monitor(void *timer_ref);
// The control descriptor of channel 0's DSP port, -1 without channel 0.
int get_audio_fd();

// Switches the LED on GPIO line id to level 0 or 1. Returns 0.
int LIGHT(int id, int level);
