#include "channel/fxo.h"
#include "channel/fxo_state.h"

#include "agent/callback.h"
#include "core/coordinator.h"
#include "dsp/dtmf_detect.h"
#include "group/cli.h"
#include "gsm/gsm.h"
#include "led/led.h"
#include "platform/clock.h"
#include "platform/device.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int read_failures;

// The state is recognised by its name, so this text must match the one the state is loaded under.
// The name is null until a state has been loaded.
int collecting_password(const fxo_channel *channel)
{
    const char *state = channel->machine.state_name;
    return channel->voip_auth || (state && std::strcmp(state, "PSTN AUTH STATE") == 0);
}

fxo_channel *fxo_create(int id)
{
    DEBUG_LOG(DL_INFO, "!!! FXO create: %d!!!!", id);
    fxo_channel *channel = static_cast<fxo_channel *>(std::calloc(1, sizeof(fxo_channel)));
    if (!channel) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return nullptr;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/dev/vpdspctl%d", id);
    int fd = dev_open(path, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        DEBUG_LOG(DL_INFO, "%s:%m", path);
        std::free(channel);
        return nullptr;
    }
    channel->id = id;
    get_fxo_io_params(channel);

    char own_path[64];
    std::snprintf(own_path, sizeof own_path, "/tmp/.ippui%d", id);
    // The control device is watched only once the agent link exists, so a line that fails
    // here leaves no callback holding the record it frees, and no open descriptor.
    if (!callback_create(channel, own_path)) {
        DEBUG_LOG(DL_INFO, "FXO callback create unsuccessfully!");
        dev_close(fd);
        std::free(channel);
        return nullptr;
    }
    register_sock(fd, 1, channel, fxo_callback);

    channel->dsp.ctl_fd = fd;
    vpdsp_gpio_config(fd);
    register_audio(&channel->dsp, id);
    register_channel(id, 1, channel);
    channel->led = create_led(channel->led_gpio, id + 1);
    fxo_hook_down(channel);
    dtmf_encode_detect(fd, 1);
    dtmf_detect_init(channel);
    gsm_init(channel);
    channel->cli = cli_create(channel);

    char name[ATA_SM_NAME];
    std::snprintf(name, sizeof name, "line %d", id + 1);
    ata_state_machine_init(channel, name);
    ata_enter_state(channel, FXO_IDLE, ATA_CLEAR_DIGITS);
    return channel;
}

void fxo_destroy(fxo_channel *channel)
{
    if (!channel)
        return;
    cli_close(channel->cli);
    if (get_channel_by_id(channel->id) == channel)
        unregister_channel(channel->id);
    if (channel->dsp.index >= 0 && channel->dsp.index < AUDIO_PORTS &&
        audio_dev.port[channel->dsp.index] == &channel->dsp)
        audio_dev.port[channel->dsp.index] = nullptr;
    dsp_stop_music(&channel->dsp);
    // While playback is refused the stop leaves the stream and the prompt where they are.
    std::free(channel->dsp.data);
    // Unwatched before they close: a reused descriptor number must not reach this line's
    // callbacks.
    const int fds[] = {channel->dsp.stream_fd, channel->dsp.detect_fd, channel->dsp.ctl_fd};
    for (int fd : fds) {
        if (fd < 0)
            continue;
        unregister_sock(fd);
        dev_close(fd);
    }
    if (channel->link) {
        unregister_sock(channel->link->sock);
        close(channel->link->sock);
        std::free(channel->link);
    }
    if (channel->led) {
        destroy_timer(channel->led->machine.timer);
        std::free(channel->led);
    }
    destroy_timer(channel->machine.timer);
    std::free(channel->caller_id);
    std::free(channel->pdial_number);
    std::free(channel);
}

void get_fxo_io_params(fxo_channel *channel)
{
    const char *value = get_syscfg("O_L%d_LED", channel->id + 1);
    if (value && *value)
        channel->led_gpio = static_cast<uint8_t>(std::strtoul(value, nullptr, 0));
}

void fxo_callback(void *ctx, int events, int fd)
{
    fxo_channel *channel = static_cast<fxo_channel *>(ctx);
    uint8_t msg[128] = {};
    if (dev_read(fd, msg, sizeof msg) < 0) {
        // The old count is compared, so the exit comes when 129 failures precede this one. A good
        // read on any line resets the count.
        if (read_failures++ > 128)
            std::exit(-1);
        return;
    }
    read_failures = 0;
    if (!(events & LOOP_READABLE))
        return;
    // Reports of another kind are ignored; the zeroed buffer makes an empty read fail this test
    // too. Timestamp and key are stored low byte first: 0x34, 0x12 is 0x1234.
    if (msg[0] != 0xEA || (msg[1] & 0x10))
        return;
    if (collecting_password(channel))
        DEBUG_LOG(DL_INFO, "dtmf detected");
    else
        DEBUG_LOG(DL_INFO, "dtmf detected: %d", msg[6] | msg[7] << 8);
    fxo_channel_processKey(channel, msg[6], static_cast<uint16_t>(msg[4] | msg[5] << 8));
}

void fxo_hook_up(fxo_channel *channel, int notify)
{
    if (notify)
        unix_write(channel, "hd", 2);
    channel->in_use = 1;
    if (channel->led)
        ata_emit_event(channel->led, "HookUp", nullptr);
    channel->preset_dialed = 0;
    keepAlive(channel->cli);
}

void fxo_hook_down(fxo_channel *channel)
{
    unix_write(channel, "hu", 2);
    channel->in_use = 0;
    std::free(channel->caller_id);
    channel->caller_id = nullptr;
    if (channel->led)
        ata_emit_event(channel->led, "HookDown", nullptr);
    channel->preset_dialed = 0;
    keepAlive(channel->cli);
}

void fxo_channel_processKey(fxo_channel *channel, uint8_t key, uint16_t timestamp)
{
    // The bound protects the twelve-entry key table. agent_keys is set by agent_key once password
    // keys come from the agent, and the DSP's reports are then ignored.
    if (key > 11 || channel->agent_keys)
        return;
    if (channel->in_use && timestamp_cmp(channel, key, timestamp) < 0)
        return;
    static const char key_chars[] = "0123456789*#";
    char text[2] = {key_chars[key], '\0'};
    const char *event = key == 10 ? "StarKeyPress" : key == 11 ? "PoundKeyPress" : "DTMFKeyPress";
    // Read before the event, because handling the key may end the password state and the key would
    // then be logged.
    int secret = collecting_password(channel);
    ata_emit_event(channel, event, text);
    if (!secret)
        DEBUG_LOG(DL_INFO, "key=%d %c", key, text[0]);
}

// Drops a key equal to the previous one when it follows within the minimum gap, 20 ticks by
// default: 1000 then 1015 is dropped, 1000 then 1020 passes. The wall clock test comes first
// because the 16-bit timestamp wraps and cannot tell an old press from a recent one.
int timestamp_cmp(fxo_channel *channel, uint8_t key, uint16_t timestamp)
{
    struct timeval now;
    clock_wall(&now);
    int result = 0;
    if (key == channel->pre_key && t_cmp(&now, &channel->pre_time) == 1) {
        const char *gap = getsyscfg("DTMF_MIN_TGAP");
        int min_gap = 20;
        if (gap && *gap) {
            // Read without overflow: past 16384 (65536 ticks) every repeat is dropped anyway,
            // and below 0 none is, so the value is held within those bounds.
            long units = std::strtol(gap, nullptr, 10);
            // The setting counts in units of four ticks, so 30 gives a gap of 120.
            min_gap = 4 * static_cast<int>(units < 0 ? 0 : units > 16384 ? 16384 : units);
        }
        int inv = timestamp - channel->pre_timestamp;
        // The wrap adds 65535, one short of the counter's span: 65530 then 4 is 9 ticks.
        if (inv < 0)
            inv += 65535;
        DEBUG_LOG(DL_INFO, "pre_timestamp=%d timestamp=%d inv=%d min_gap=%d",
                  channel->pre_timestamp, timestamp, inv, min_gap);
        if (inv < min_gap) {
            if (collecting_password(channel))
                DEBUG_LOG(DL_INFO, "key filtered! %d/%d", inv, min_gap);
            else
                DEBUG_LOG(DL_INFO, "key %d filtered! %d/%d", key, inv, min_gap);
            DEBUG_LOG(DL_CHECK, "CHECK POINT");
            result = -1;
        }
    }
    // A held key keeps moving the stored timestamp, so it stays filtered while it repeats.
    channel->pre_key = key;
    channel->pre_timestamp = timestamp;
    channel->pre_time = now;
    return result;
}

int t_cmp(const struct timeval *now, const struct timeval *previous)
{
    // Whole seconds are compared: 100 and 109 give 1, 100 and 110 give 0. A clock set back gives a
    // negative difference and also counts as close.
    return static_cast<long long>(now->tv_sec) - previous->tv_sec <= 9 ? 1 : 0;
}

int inband_dtmf()
{
    const char *type = getsyscfg("ENDPOINT_TYPE");
    int sip = type && std::strcmp(type, "SIP") == 0;
    // A missing endpoint type counts as not SIP and selects the H323 setting.
    const char *inband = getsyscfg(sip ? "INBAND_DTMF" : "H323_INBAND_DTMF");
    return inband && std::strcmp(inband, "1") == 0;
}
