// The channel registry: finds a line channel by number, tells whether lines are in use or
// logged in, and sends an event to every LED or channel. It never owns a channel.
#pragma once

struct fxo_channel;

enum { MAX_CHANNELS = 8 };

struct channel_slot {
    int flag;
    fxo_channel *channel;
};

extern channel_slot channels[MAX_CHANNELS];

void coordinator_init();
int register_channel(int id, int flag, fxo_channel *channel);
int unregister_channel(int id);
fxo_channel *get_channel_by_id(int id);
int get_login_state_by_line(int line);
int has_login_line();
void emit_event_to_all_leds(const char *event, void *arg);
void emit_event_to_all_channels(int except_id, const char *event, void *arg);
int all_lines_idle();

// How many channels "TELPORT" asks for (4 when not configured), never more than the registry
// holds.
int telport_channels();
int create_channels();

// A settings look-up whose key is formatted printf-style (at most 254 characters of key).
const char *get_syscfg(const char *format, ...) __attribute__((format(printf, 1, 2)));
