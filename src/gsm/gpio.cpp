#include "gsm/gpio.h"

#include "channel/fxo.h"
#include "core/coordinator.h"
#include "dsp/audio.h"
#include "platform/device.h"
#include "platform/log.h"
#include "platform/loop.h"

#include <fcntl.h>

int gpio_fd = -1;
uint8_t gpio_state[2] = {0xFF, 0xFF};

namespace {

// Channel 0's DSP control device, through which the monitor reads the DSP's GPIO state.
int monitor_fd = -1;
ata_timer *gpio_m;

void put_u32(uint8_t *p, uint32_t v)
{
    // Lowest byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

int gpio_init()
{
    if (gpio_fd >= 0)
        dev_close(gpio_fd);
    gpio_fd = dev_open("/dev/gpio", O_RDWR);
    if (gpio_fd < 0) {
        // The logger keeps errno, so the second record says the same reason with the path.
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        DEBUG_LOG(DL_SYS, "cannot open the GPIO device /dev/gpio: %m");
    }
    return gpio_fd;
}

int read_gpio(int id)
{
    uint8_t record[8] = {};
    put_u32(record, static_cast<uint32_t>(id));
    record[4] = 0xFF;
    if (dev_ioctl(gpio_fd, GPIO_READ, record, sizeof record) < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return -1;
    }
    // The byte is unsigned, so a line value of 255 stays apart from the -1 of a failed read.
    return record[4];
}

int write_gpio(int id, int value)
{
    DEBUG_LOG(DL_INFO, "id=%d state=%d", id, value);
    uint8_t record[8] = {};
    put_u32(record, static_cast<uint32_t>(id));
    record[4] = static_cast<uint8_t>(value);
    if (dev_ioctl(gpio_fd, GPIO_WRITE, record, sizeof record) < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return -1;
    }
    return 0;
}

int gpio_irq(uint32_t mask, int enable, uint32_t setting_a, uint32_t setting_b)
{
    uint8_t record[8];
    put_u32(record, mask);
    put_u32(record + 4, static_cast<uint32_t>(enable));
    if (dev_ioctl(gpio_fd, GPIO_IRQ_MASK, record, sizeof record) < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return -1;
    }
    if (enable) {
        uint8_t word[4];
        put_u32(word, setting_a);
        dev_ioctl(gpio_fd, GPIO_IRQ_A, word, sizeof word);
        put_u32(word, setting_b);
        dev_ioctl(gpio_fd, GPIO_IRQ_B, word, sizeof word);
    }
    return gpio_fd;
}

int gpio_monitor_create()
{
    monitor_fd = get_audio_fd();
    // A later call takes the descriptor afresh but keeps the one timer. The callback gets the
    // address of gpio_m, since the pointer itself is still null while create_timer runs.
    if (!gpio_m)
        gpio_m = create_timer(500, &gpio_m, gpio_monitor);
    start_timer(gpio_m, 1);
    return 0;
}

void gpio_monitor(void *timer_ref)
{
    ata_timer *timer = *static_cast<ata_timer **>(timer_ref);
    stop_timer(timer);
    // A failed query gives -1, which leaves 0xFF in both bytes; without channel 0 there is
    // no device to ask, and nothing to log twice a second.
    int state = monitor_fd >= 0 ? vpdsp_gpio_get_state(monitor_fd, 0xA0) : -1;
    // State 0x1234 is stored as 0x34, then 0x12.
    gpio_state[0] = static_cast<uint8_t>(state);
    gpio_state[1] = static_cast<uint8_t>(state >> 8);
    start_timer(timer, 1);
}

int get_audio_fd()
{
    fxo_channel *channel = get_channel_by_id(0);
    return channel ? channel->dsp.ctl_fd : -1;
}

int LIGHT(int id, int level)
{
    DEBUG_LOG(DL_TRACE, "LED gpio %d level %d", id, level);
    return 0;
}
