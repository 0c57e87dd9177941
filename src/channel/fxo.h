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
    line_led *led;              // null when the line has no LED
    dsp_port dsp;
    int id;                     // 0 to 7; setting keys of the line use id + 1
    int login;                  // 1 while the line is registered with the VoIP server
    char prefix_rule[128];
    char complete_rule[128];
    char matched_rule[128];
    char forward_number[128];
    int exact_matched;
    int voip_auth;
    int agent_keys;
    int user_dialing;
    struct cli *cli;            // group member, null when group mode is off
    uint8_t led_gpio;
    int in_use;                 // 0 on hook, 1 off hook, 2 forwarding a GSM call to VoIP
    int preset_dialed;
    uint8_t pre_key;
    int pre_timestamp;
    struct timeval pre_time;
    char *caller_id;
    char *pdial_number;
};
