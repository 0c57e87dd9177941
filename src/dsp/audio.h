// The per-channel port of the voice DSP and the process-wide table of ports: control device
// "/dev/vpdspctl%d" for tones, key detection and the DSP's GPIO, stream device "/dev/vpdsp%d"
// for prompt frames. Prompts are A-law files read whole and pushed four 80-sample frames per
// port every 40 ms by the one playback tick of the event loop.
#pragma once
#include <cstdint>

struct dsp_port {
    unsigned char *data;  // loaded prompt bytes, owned by the port
    int data_len;
    int offset;        // next byte of data to send
    char digits[128];  // text spoken by digit playback
    int digit_mode;
    int digit_pos;
    int playing;
    int stream_fd;  // -1 when no prompt plays
    int ctl_fd;
    int detect_fd;  // the in-band detector's stream, -1 when not open
    int tone;       // last tone word the driver accepted
    int index;      // channel id, the %d of both device names
    int repeat;
    uint16_t timestamp;  // of the next stream frame
    uint8_t seq;         // of the next stream frame
    char lang[64];       // language suffix of digit prompts; empty means the LANG setting
};

enum { AUDIO_PORTS = 8 };

struct audio_table {
    dsp_port *port[AUDIO_PORTS];  // by channel id; null where no channel registered
    int timer_running;            // the playback tick has been started
    int disabled;                 // playback is refused
};
extern audio_table audio_dev;

// Requests of the DSP driver; every argument is passed by address. The GPIO requests encode a
// size of 4 but take an 8-byte record of four little-endian 16-bit words.
enum : unsigned long {
    VPDSP_TONE = 0x40045601,
    VPDSP_DTMF_GEN = 0x40045603,
    VPDSP_SET_CODEC = 0x40045609,
    VPDSP_DTMF_MODE = 0x4004560f,
    VPDSP_GPIO_CTL = 0x40045647,
    VPDSP_GPIO_CONFIG = 0x40045648,
    VPDSP_GPIO_STATE = 0x40045652,
};
enum {
    VPDSP_CODEC_ALAW_FRAMES = 0x10050,  // the stream carries A-law frames
    VPDSP_CODEC_END = 0xff0000,
    VPDSP_GPIO_RECORD = 8,
};

// A stream frame, read or written whole: byte 0 type (1 in frames we write), byte 1 zero,
// byte 2 the number of 16-bit sample words, byte 3 sequence number, bytes 4-5 timestamp, then
// the words, little-endian. Each word holds two A-law samples, the earlier one in its high
// byte.
enum {
    DSP_FRAME_SIZE = 128,
    DSP_FRAME_COUNT_AT = 2,
    DSP_FRAME_SEQ_AT = 3,
    DSP_FRAME_TIMESTAMP_AT = 4,
    DSP_FRAME_WORDS_AT = 6,
    DSP_FRAME_WORDS_MAX = (DSP_FRAME_SIZE - DSP_FRAME_WORDS_AT) / 2,
};

// The prompt pacing: 80 samples a frame, four frames a port per 40 ms tick, real time at
// 8000 samples a second. The timestamp advances 40 a frame.
enum {
    PROMPT_FRAME_BYTES = 80,
    PROMPT_FRAMES_PER_TICK = 4,
    PROMPT_TICK_MS = 40,
    ALAW_SILENCE = 0xD5,  // fills a final frame after the last byte of a prompt
};

// Tone words, passed to the driver unchanged. Bit 31 set: a tone for the VoIP caller.
enum : uint32_t {
    TONE_NONE = 0,
    TONE_DIAL = 1,
    TONE_RINGING = 2,
    TONE_NONE_VOIP = 0x80000000,
    TONE_VOIP_AUTH = 0x80808004,
    TONE_VOIP_DIAL = 0x80808005,
};

// Puts port in slot id (0 to 7) with no tone and no stream; returns port, or null for a bad id.
dsp_port *register_audio(dsp_port *port, int id);
// Empties the table and makes dsp_play_audio the event loop's playback tick. Once at start-up.
void audio_dev_init();

// 0, or -1 when the driver refused (tone then keeps its last accepted word).
int gen_tone(dsp_port *port, uint32_t word);
// The same word with bit 31 set; tone is left alone.
int gen_tone_2(dsp_port *port, uint32_t word);
// Plays the key '0'-'9', '*' or '#' towards the line; -1 for any other key or a refusal.
int gen_dtmf(dsp_port *port, char key);

// Encoder-side detection carries the GSM party's audio, decoder-side the VoIP side's.
// Failures are logged; every request is still sent.
void dtmf_encode_detect(int ctl_fd, int enable);
void dtmf_decode_detect(int ctl_fd, int decoder);

int vpdsp_gpio_config(int ctl_fd);
int vpdsp_gpio_ctl(int ctl_fd, int pin, int value);
// The state word the DSP reports for pin, or -1.
int vpdsp_gpio_get_state(int ctl_fd, int pin);

// The digit prompts: {character, path} rows ended by character 0.
struct file_entry {
    char character;
    const char *path;
};
extern const file_entry file_table[];

// Stops the port, loads the prompt at path (language from "LANG") and plays it, again and
// again while repeat is set.
void ivr(dsp_port *port, const char *path, int repeat);
// data (malloc'd) belongs to the port from this call on, also when it returns -1.
int dsp_play_music(dsp_port *port, unsigned char *data, int length, int repeat);
// Speaks '0'-'9' and '.' of text one prompt file each, in the language in lang; ends by
// itself at the end of the text or at the first other character.
int dsp_play_digit(dsp_port *port, const char *text);
// Harmless on a port that plays nothing. Returns 0.
int dsp_stop_music(dsp_port *port);
// The playback tick; ctx is &audio_dev.
void dsp_play_audio(void *ctx);

// Reads path with ".<language>" appended (language, else "LANG"), else with ".au" appended,
// into a new buffer at *out. Returns the number of bytes, or -1.
int load_file(const char *path, unsigned char **out, const char *language);
// The digit prompt of c, or null.
const char *get_file(char c);
// Loads the prompt of the next character of a digit text; 0 when not speaking digits.
int load_digit(dsp_port *port);

// For the host code: playback tick registered afresh, or playback refused from now on.
void audio_re_register_itimer();
void disable_audio_itimer();
