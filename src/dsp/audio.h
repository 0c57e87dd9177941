// The per-channel port of the voice DSP and the process-wide table of ports: control device
// "/dev/vpdspctl%d" for tones, key detection and the DSP's GPIO, stream device "/dev/vpdsp%d"
// for prompt frames.
#pragma once
#include <cstdint>

struct dsp_port {
    unsigned char *data;   // loaded prompt bytes, owned by the port
    int data_len;
    int offset;            // next byte of data to send
    char digits[128];      // text spoken by digit playback
    int digit_mode;
    int digit_pos;
    int playing;
    int stream_fd;         // -1 when no prompt plays
    int ctl_fd;
    int tone;              // last tone word the driver accepted
    int index;             // channel id, the %d of both device names
    int repeat;
    uint16_t timestamp;    // of the next stream frame
    uint8_t seq;           // of the next stream frame
    char lang[64];         // language suffix of digit prompts; empty means the LANG setting
};
