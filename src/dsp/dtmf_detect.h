// The in-band DTMF detector: eight integer band-pass filters on the DTMF frequencies, their
// energies against the input level, a row/column key table and a duration test with a
// hold-off, run over the A-law audio of a DSP stream. Keys found go to the key input of the
// channel that registered the stream, exactly like keys that the DSP reports.
#pragma once
#include <cstdint>

struct fxo_channel;

enum { DTMF_BANDS = 8 };

// All integer, all zero at start. One record serves the whole process.
struct dtmf_detector {
    int32_t stage_b[DTMF_BANDS];  // second state word of each band filter
    int32_t stage_a[DTMF_BANDS];  // first state word
    int32_t energy[DTMF_BANDS];   // smoothed magnitude of each filter's output
    int32_t count;                // samples that the band mask has stayed at last_mask
    int32_t last_mask;
    int32_t level;  // smoothed magnitude of the input
    int32_t hold;   // samples of another mask still ignored after a report
};

// Every channel's stream feeds this one, and nothing resets it.
extern dtmf_detector dtmf_state;

// Q12 coefficients of the bands, trunc(-4096 cos(2 pi f / 8000)), and the key of each band
// mask (bits 0-3 the rows 697-941 Hz, bits 4-7 the columns 1209-1633 Hz): '\0' for no band,
// '?' for anything but one row and one column.
extern const int16_t dtmf_band_coef[DTMF_BANDS];
extern const char *const dtmf_key_table;  // 256 entries

// Opens the stream "/dev/vpdsp1" (the same for every channel) and feeds its frames to the
// detector, keys going to channel. 0, or -1 when the stream cannot be had.
int dtmf_detect_init(fxo_channel *channel);
// The stream opened read-only with the A-law frame codec selected; -1 on failure.
int open_dsp(const char *path);
void dtmf_stream_callback(void *channel, int events, int fd);

// G.711 A-law to linear in the 16-bit scaling, +-32256 at most.
int alaw2linear(uint8_t alaw);
// One sample through dtmf_state: the key reported at this sample, or 0.
char dtmf_decode(int16_t sample);
// '*' 10, '#' 11, anything else c - '0' as 8 bits ('A'-'D' become 17-20).
uint8_t keycode_conver(char c);

// The ways through the filters, each in agreement with dtmf_decode_scalar in every key and
// every bit of the state.
enum dtmf_path {
    DTMF_PATH_PORTABLE,  // plain integer code, for any processor
    DTMF_PATH_AVX2,      // x86-64 with AVX2
    DTMF_PATH_NEON,      // 32-bit ARM with NEON
};

// "portable", "avx2" or "neon".
const char *dtmf_path_name(dtmf_path path);
// The path dtmf_detect_samples takes: the processor's own where this build has it, else the
// portable one.
dtmf_path dtmf_path_chosen();
// 1 when this build on this processor can take path.
int dtmf_path_available(dtmf_path path);
// On 32-bit ARM, the path for the hardware capabilities of the auxiliary vector (AT_HWCAP):
// NEON when they name it, else the portable one.
dtmf_path dtmf_path_for_arm_hwcap(unsigned long hwcap);

// count samples in a row through d; keys[i] gets the key reported at sample i, or 0. With
// trace set, a key held long enough to be likely is announced on standard error.
void dtmf_detect_samples(dtmf_detector *d, const int16_t *samples, int count, char *keys,
                         int trace);
// The same through the given path; one that dtmf_path_available does not allow runs as the
// portable one.
void dtmf_detect_samples_on(dtmf_path path, dtmf_detector *d, const int16_t *samples, int count,
                            char *keys, int trace);
// The detector in its plainest form, one sample at a time: the meaning of the other paths, which
// must agree with it in every key and every bit of the state.
char dtmf_decode_scalar(dtmf_detector *d, int16_t sample, int trace);
