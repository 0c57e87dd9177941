// One telephone line of the gateway: it joins a port of the voice agent with the GSM module
// and a port of the voice DSP, and carries the line's call state machine and key input.
#pragma once
#include "core/state_machine.h"
#include "dsp/audio.h"

#include <cstdint>
#include <sys/time.h>

struct ipp_link;
struct line_led;
struct cli;

struct fxo_channel {
    ata_state_machine machine;  // digits holds what the current state collects
    ipp_link *link;
    line_led *led;  // null when the line has no LED
    dsp_port dsp;
    int id;     // 0 to 7; setting keys of the line use id + 1
    int login;  // 1 while the line is registered with the VoIP server
    char prefix_rule[128];
    char complete_rule[128];
    char matched_rule[128];
    char forward_number[128];
    int exact_matched;
    int voip_auth;
    int agent_keys;
    int user_dialing;
    struct cli *cli;  // group member, null when group mode is off
    uint8_t led_gpio;
    int in_use;  // 0 on hook, 1 off hook, 2 forwarding a GSM call to VoIP
    int preset_dialed;
    uint8_t pre_key;
    int pre_timestamp;
    struct timeval pre_time;
    char *caller_id;
    char *pdial_number;
    // A prompt for the GSM caller that waits for the module's answer to go out: played to
    // a caller who is not connected yet, it would be lost. Null when none waits.
    const char *prompt_after_answer;
};

// Consecutive failed reads of any line's control device; the 130th in a row ends the daemon.
extern int read_failures;

// Creates line id (0 to 7) with everything it needs; null when it cannot be created.
fxo_channel *fxo_create(int id);
// Releases everything fxo_create took: descriptors, timers, the agent link, the LED, the group
// member, the registry and port-table slots, the strings. The daemon's lines live as long as
// the process; this serves the tests and a clean exit. Also takes a line that tests made by
// hand, whose missing parts are null pointers and descriptors of -1. Null does nothing.
void fxo_destroy(fxo_channel *channel);
void get_fxo_io_params(fxo_channel *channel);
// Event-loop callback of the line's control device: key reports become key events.
void fxo_callback(void *channel, int events, int fd);
// Take the line (telling the voice agent "hd" when notify is set) or release it ("hu").
void fxo_hook_up(fxo_channel *channel, int notify);
void fxo_hook_down(fxo_channel *channel);

// Key codes 0 to 9 are the digits, 10 is '*', 11 is '#'. A repeat of a held key is dropped
// while the line is in use; the rest become "DTMFKeyPress", "StarKeyPress", "PoundKeyPress".
void fxo_channel_processKey(fxo_channel *channel, uint8_t key, uint16_t timestamp);
// 0 when the key may pass, -1 for a repeat to drop.
int timestamp_cmp(fxo_channel *channel, uint8_t key, uint16_t timestamp);
// 1 when the two times are less than 10 whole seconds apart.
int t_cmp(const struct timeval *now, const struct timeval *previous);
// 1 while the line collects a password: its keys never reach the log, not even as a
// filtered repeat.
int collecting_password(const fxo_channel *channel);
// 1 when keys travel inside the audio rather than as messages.
int inband_dtmf();
