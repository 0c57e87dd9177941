/*
 * Keeps a table of line channels indexed by line number: registration fills a slot, unregistration
 * empties it, and the queries and broadcasts walk the slots, skipping empty ones. coordinator_init
 * must run before the first registration, because it empties every slot. create_channels takes its
 * line count from telport_channels and asks for one channel per number, starting at 0.
 */
#include "core/coordinator.h"

#include "channel/fxo.h"
#include "platform/log.h"
#include "platform/store.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

channel_slot channels[MAX_CHANNELS];

void coordinator_init()
{
    for (channel_slot &slot : channels)
        slot.channel = nullptr;
}

int register_channel(int id, int flag, fxo_channel *channel)
{
    if (id < 0 || id >= MAX_CHANNELS)
        return -1;
    // Registering the same channel again is accepted and refreshes its flag; a different channel
    // is refused until unregister_channel frees the slot.
    if (channels[id].channel && channels[id].channel != channel)
        return -1;
    channels[id].flag = flag;
    channels[id].channel = channel;
    return id;
}

int unregister_channel(int id)
{
    if (id < 0 || id >= MAX_CHANNELS || !channels[id].channel)
        return -1;
    channels[id].channel = nullptr;
    return 0;
}

fxo_channel *get_channel_by_id(int id)
{
    if (id < 0 || id >= MAX_CHANNELS)
        return nullptr;
    return channels[id].channel;
}

// Compares the channel's own id, not the slot index; 0 means either logged out or no such line.
int get_login_state_by_line(int line)
{
    for (channel_slot &slot : channels)
        if (slot.channel && slot.channel->id == line)
            return slot.channel->login;
    return 0;
}

int has_login_line()
{
    for (int i = 0; i < MAX_CHANNELS; i++) {
        if (channels[i].channel && channels[i].channel->login) {
            DEBUG_LOG(DL_INFO, "channel%d login", i);
            return 1;
        }
    }
    return 0;
}

void emit_event_to_all_leds(const char *event, void *arg)
{
    for (channel_slot &slot : channels)
        if (slot.channel && slot.channel->led)
            ata_emit_event(slot.channel->led, event, arg);
}

void emit_event_to_all_channels(int except_id, const char *event, void *arg)
{
    for (channel_slot &slot : channels)
        if (slot.channel && slot.channel->id != except_id)
            ata_emit_event(slot.channel, event, arg);
}

// An empty registry counts as idle.
int all_lines_idle()
{
    for (channel_slot &slot : channels)
        if (slot.channel && slot.channel->in_use)
            return 0;
    return 1;
}

int telport_channels()
{
    const char *value = getsyscfg("TELPORT");
    if (!value || !*value)
        return 4;
    // strtoul reports overflow only through errno, so a stale ERANGE must be cleared first. Base 0
    // reads "010" as 8 and "0x4" as 4; text without digits gives 0 lines, and "-1" wraps to a huge
    // value and so gives 8.
    errno = 0;
    unsigned long n = std::strtoul(value, nullptr, 0);
    // The registry and the DSP port table hold eight lines; a larger or overflowing value
    // gets all eight rather than none, since the owner plainly wants every line.
    if (n > MAX_CHANNELS || errno == ERANGE) {
        DEBUG_LOG(DL_INFO, "TELPORT %s is more than %d lines: using %d", value, MAX_CHANNELS,
                  MAX_CHANNELS);
        return MAX_CHANNELS;
    }
    return static_cast<int>(n);
}

int create_channels()
{
    int count = telport_channels();
    DEBUG_LOG(DL_INFO, "%d lines configured", count);
    // A line that cannot be created is skipped; its number then finds no channel.
    for (int id = 0; id < count; id++)
        fxo_create(id);
    return 0;
}

const char *get_syscfg(const char *format, ...)
{
    char key[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(key, 255, format, ap);
    va_end(ap);
    return getsyscfg(key);
}
