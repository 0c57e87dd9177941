// The in-band DTMF detector on generated audio: which keys it reports and when, every path
// against the plain one on ten minutes of mixed audio, and frames of a stream reaching a
// line's key input.
#include "channel/fxo.h"
#include "core/coordinator.h"
#include "dsp/audio.h"
#include "dsp/dtmf_detect.h"
#include "platform/loop.h"

#include "board_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr double kRate = 8000.0;
const double kRows[4] = {697, 770, 852, 941};
const double kColumns[4] = {1209, 1336, 1477, 1633};
const char kKeypad[] = "123A456B789C*0#D";

struct tone {
    double hz;
    double amplitude;
};

void append_tones(std::vector<int16_t> *out, std::initializer_list<tone> tones, int samples)
{
    size_t start = out->size();
    for (int n = 0; n < samples; n++) {
        double v = 0;
        for (const tone &t : tones)
            v += t.amplitude * std::sin(2 * M_PI * t.hz * static_cast<double>(start + n) / kRate);
        v = std::fmax(-32768.0, std::fmin(32767.0, std::round(v)));
        out->push_back(static_cast<int16_t>(v));
    }
}

void append_silence(std::vector<int16_t> *out, int samples)
{
    out->insert(out->end(), static_cast<size_t>(samples), 0);
}

struct report {
    int at;
    char key;
};

// The plain reference, one sample at a time, beside the block paths.
constexpr int kReference = -1;
const int kEveryPath[] = {kReference, DTMF_PATH_PORTABLE, DTMF_PATH_AVX2, DTMF_PATH_NEON};

const char *path_name(int path)
{
    return path == kReference ? "reference" : dtmf_path_name(static_cast<dtmf_path>(path));
}

// The reference and the block paths that this build can take on this processor.
std::vector<int> paths_here()
{
    std::vector<int> paths;
    for (int path : kEveryPath)
        if (path == kReference || dtmf_path_available(static_cast<dtmf_path>(path)))
            paths.push_back(path);
    return paths;
}

std::vector<dtmf_path> block_paths_here()
{
    std::vector<dtmf_path> paths;
    for (int path : paths_here())
        if (path != kReference)
            paths.push_back(static_cast<dtmf_path>(path));
    return paths;
}

// Runs count samples of audio through path and d, the keys into keys.
void run_path(int path, dtmf_detector *d, const int16_t *audio, size_t count, char *keys, int trace)
{
    if (path == kReference) {
        for (size_t i = 0; i < count; i++)
            keys[i] = dtmf_decode_scalar(d, audio[i], trace);
    } else {
        dtmf_detect_samples_on(static_cast<dtmf_path>(path), d, audio, static_cast<int>(count),
                               keys, trace);
    }
}

std::vector<report> detect(const std::vector<int16_t> &audio, int path,
                           dtmf_detector *state = nullptr)
{
    dtmf_detector local = {};
    dtmf_detector *d = state ? state : &local;
    std::vector<report> reports;
    std::vector<char> keys(audio.size());
    run_path(path, d, audio.data(), audio.size(), keys.data(), 0);
    for (size_t i = 0; i < keys.size(); i++)
        if (keys[i])
            reports.push_back({static_cast<int>(i), keys[i]});
    return reports;
}

std::string keys_of(const std::vector<report> &reports)
{
    std::string s;
    for (const report &r : reports)
        s += r.key;
    return s;
}

// G.711 A-law of a linear sample, to feed frames as the DSP would.
uint8_t alaw_encode(int sample)
{
    int value = sample >> 3;
    uint8_t mask = 0xd5;
    if (value < 0) {
        mask = 0x55;
        value = -value - 1;
    }
    int segment = 0;
    while (segment < 8 && value > (0x20 << segment) - 1)
        segment++;
    if (segment >= 8)
        return static_cast<uint8_t>(0x7f ^ mask);
    int code = segment << 4 | ((segment < 2 ? value >> 1 : value >> segment) & 0x0f);
    return static_cast<uint8_t>(code ^ mask);
}

TEST(DtmfTables, CoefficientsAreTheBandFrequenciesInQ12)
{
    const double hz[DTMF_BANDS] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
    for (int k = 0; k < DTMF_BANDS; k++)
        EXPECT_EQ(dtmf_band_coef[k],
                  static_cast<int>(std::trunc(-4096 * std::cos(2 * M_PI * hz[k] / kRate))))
            << hz[k] << " Hz";
}

TEST(DtmfTables, KeyTableHoldsTheKeypadAndNothingElse)
{
    for (int mask = 0; mask < 256; mask++) {
        int rows = mask & 15, columns = mask >> 4;
        char expected = '?';
        if (mask == 0)
            expected = '\0';
        else if (rows && columns && !(rows & (rows - 1)) && !(columns & (columns - 1)))
            expected = kKeypad[__builtin_ctz(rows) * 4 + __builtin_ctz(columns)];
        EXPECT_EQ(dtmf_key_table[mask], expected) << "mask " << mask;
    }
}

TEST(DtmfTables, AlawExpansion)
{
    const struct {
        uint8_t code;
        int linear;
    } cases[] = {{0xD5, 8}, {0x55, -8}, {0xAA, 32256}, {0x2A, -32256}, {0xC5, 264}, {0x80, 5504}};
    for (const auto &c : cases)
        EXPECT_EQ(alaw2linear(c.code), c.linear) << std::hex << int(c.code);
    // Every code comes back from the encoder unchanged, so the expansion is the one of G.711.
    for (int code = 0; code < 256; code++)
        EXPECT_EQ(alaw_encode(alaw2linear(static_cast<uint8_t>(code))), code) << code;
}

TEST(DtmfTables, KeyCodes)
{
    const struct {
        char key;
        int code;
    } cases[] = {{'0', 0}, {'5', 5}, {'9', 9}, {'*', 10}, {'#', 11}, {'A', 17}, {'D', 20}};
    for (const auto &c : cases)
        EXPECT_EQ(keycode_conver(c.key), c.code) << c.key;
}

// Each path gets the same cases: every one must behave as the plain one does.
class DtmfDetect : public ::testing::TestWithParam<int> {};

TEST_P(DtmfDetect, SteadyPairAfterSilenceIsOneKeyHoweverLong)
{
    std::vector<int16_t> audio;
    append_silence(&audio, 4000);
    append_tones(&audio, {{770, 4000}, {1336, 4000}}, 80000);
    std::vector<report> r = detect(audio, GetParam());
    ASSERT_EQ(keys_of(r), "5");
    // Reported within 60 ms of the onset: hold-off, timing and the filters' rise.
    EXPECT_GE(r[0].at, 4000 + 481);
    EXPECT_LT(r[0].at, 4000 + 481 + 480);
}

TEST_P(DtmfDetect, EveryKeyOfTheKeypad)
{
    std::vector<int16_t> audio;
    for (int row = 0; row < 4; row++)
        for (int column = 0; column < 4; column++) {
            append_silence(&audio, 800);
            append_tones(&audio, {{kRows[row], 5000}, {kColumns[column], 5000}}, 800);
        }
    EXPECT_EQ(keys_of(detect(audio, GetParam())), kKeypad);
}

TEST_P(DtmfDetect, LevelsAndTwist)
{
    const struct {
        double row_amplitude, column_amplitude;
        const char *keys;
    } cases[] = {
        {4000, 4000, "5"}, {2400, 2400, ""},  // below the energy floor
        {8000, 4000, ""},                     // the weaker band stays under the input level
        {4000, 8000, ""},  {8000, 5000, "5"}, {5000, 8000, "5"},
    };
    for (const auto &c : cases) {
        std::vector<int16_t> audio;
        append_silence(&audio, 2000);
        append_tones(&audio, {{770, c.row_amplitude}, {1336, c.column_amplitude}}, 8000);
        EXPECT_EQ(keys_of(detect(audio, GetParam())), c.keys)
            << c.row_amplitude << " + " << c.column_amplitude;
    }
}

TEST_P(DtmfDetect, CombinationsOutsideTheKeypadGiveNothing)
{
    const std::vector<std::vector<tone>> cases = {
        {{697, 5000}, {770, 5000}},                 // two rows
        {{1209, 5000}, {1477, 5000}},               // two columns
        {{697, 5000}, {1209, 5000}, {1336, 5000}},  // three bands
        {{1336, 6000}},                             // one band
        {{400, 8000}},                              // a tone between no bands
    };
    for (const auto &tones : cases) {
        std::vector<int16_t> audio;
        append_silence(&audio, 2000);
        size_t start = audio.size();
        audio.resize(start + 8000);
        for (size_t n = 0; n < 8000; n++) {
            double v = 0;
            for (const tone &t : tones)
                v += t.amplitude * std::sin(2 * M_PI * t.hz * static_cast<double>(n) / kRate);
            audio[start + n] = static_cast<int16_t>(std::lround(v));
        }
        EXPECT_EQ(keys_of(detect(audio, GetParam())), "")
            << tones.size() << " tones, first " << tones[0].hz;
    }
}

TEST_P(DtmfDetect, KeysInARowAndARepeatAfterAPause)
{
    std::vector<int16_t> audio;
    append_silence(&audio, 2000);
    append_tones(&audio, {{697, 5000}, {1209, 5000}}, 1200);
    append_tones(&audio, {{697, 5000}, {1336, 5000}}, 1200);  // straight on, no gap
    append_silence(&audio, 800);
    append_tones(&audio, {{697, 5000}, {1336, 5000}}, 1200);
    EXPECT_EQ(keys_of(detect(audio, GetParam())), "122");
}

INSTANTIATE_TEST_SUITE_P(Paths, DtmfDetect, ::testing::ValuesIn(paths_here()),
                         [](const ::testing::TestParamInfo<int> &p) { return path_name(p.param); });

// The state after each sample shows where the hold-off begins (hold leaves 240) and that the
// new key's timing starts only after it.
TEST(DtmfDetectTiming, StableSilenceArmsTheHoldOff)
{
    dtmf_detector d = {};
    for (int i = 0; i < 2000; i++)
        ASSERT_EQ(dtmf_decode_scalar(&d, 0, 0), 0);
    ASSERT_EQ(d.hold, 240);
    ASSERT_EQ(d.last_mask, 0);
    ASSERT_EQ(d.count, 241);

    std::vector<int16_t> audio;
    append_tones(&audio, {{852, 6000}, {1477, 6000}}, 2000);
    int first_other = -1, reported = -1;
    for (int i = 0; i < 2000; i++) {
        char key = dtmf_decode_scalar(&d, audio[static_cast<size_t>(i)], 0);
        if (first_other < 0 && d.hold < 240)
            first_other = i;
        if (first_other >= 0 && i < first_other + 240) {
            ASSERT_EQ(d.last_mask, 0) << "sample " << i << " was timed during the hold-off";
        }
        if (key) {
            ASSERT_EQ(reported, -1);
            ASSERT_EQ(key, '9');
            reported = i;
        }
    }
    ASSERT_GE(first_other, 0);
    EXPECT_EQ(reported, first_other + 240 + 241);

    // Without the stable silence the same tone is reported sooner by about the hold-off.
    std::vector<int16_t> fresh;
    append_silence(&fresh, 100);
    append_tones(&fresh, {{852, 6000}, {1477, 6000}}, 2000);
    std::vector<report> early = detect(fresh, kReference);
    ASSERT_EQ(keys_of(early), "9");
    EXPECT_LT(early[0].at - 100, reported - 200);
}

TEST(DtmfDetectTiming, CountStopsAtTheReport)
{
    dtmf_detector d = {};
    for (int i = 0; i < 100000; i++)
        dtmf_decode_scalar(&d, 0, 0);
    EXPECT_EQ(d.count, 241);
    std::vector<int16_t> silence(100000);
    std::vector<char> keys(silence.size());
    for (dtmf_path path : block_paths_here()) {
        dtmf_detector block = {};
        run_path(path, &block, silence.data(), silence.size(), keys.data(), 0);
        EXPECT_EQ(block.count, 241) << path_name(path);
    }
}

TEST(DtmfDetectTiming, AnnouncesAKeyOnceBeforeReportingIt)
{
    std::vector<int16_t> audio;
    append_silence(&audio, 2000);
    append_tones(&audio, {{941, 5000}, {1477, 5000}}, 4000);
    for (int path : paths_here()) {
        dtmf_detector d = {};
        std::vector<char> keys(audio.size());
        ::testing::internal::CaptureStderr();
        run_path(path, &d, audio.data(), audio.size(), keys.data(), 1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "pre_detect: #\n") << path_name(path);
    }
}

// Deterministic noise for the mixed audio.
struct lcg {
    uint32_t state;
    uint32_t next()
    {
        state = state * 1664525u + 1013904223u;
        return state;
    }
    double uniform() { return (next() >> 8) / 16777216.0; }  // [0, 1)
    double signed_unit() { return 2 * uniform() - 1; }
};

// Ten minutes of what a line carries and what it should never carry: keys at many levels,
// twists and frequency errors, noise, voice-like harmonics with a moving pitch, full-scale
// square waves on the band frequencies (the filters' largest states), clipping and silence.
std::vector<int16_t> mixed_audio(int seconds)
{
    lcg rng = {12345};
    std::vector<int16_t> audio;
    audio.reserve(static_cast<size_t>(seconds) * 8000);
    const double bands[8] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
    while (audio.size() < static_cast<size_t>(seconds) * 8000) {
        int length = 400 + static_cast<int>(rng.next() % 6000);
        int kind = static_cast<int>(rng.next() % 7);
        size_t start = audio.size();
        for (int n = 0; n < length; n++)
            audio.push_back(0);
        int16_t *s = audio.data() + start;
        switch (kind) {
        case 0: {  // a key, possibly off frequency, twisted, noisy
            double r = kRows[rng.next() % 4] * (1 + 0.03 * rng.signed_unit());
            double c = kColumns[rng.next() % 4] * (1 + 0.03 * rng.signed_unit());
            double ar = 1500 + 9000 * rng.uniform(), ac = 1500 + 9000 * rng.uniform();
            double noise = 2000 * rng.uniform();
            for (int n = 0; n < length; n++)
                s[n] = static_cast<int16_t>(ar * std::sin(2 * M_PI * r * n / kRate) +
                                            ac * std::sin(2 * M_PI * c * n / kRate) +
                                            noise * rng.signed_unit());
            break;
        }
        case 1: {  // noise of any level up to full scale
            double a = 32767 * rng.uniform();
            for (int n = 0; n < length; n++)
                s[n] = static_cast<int16_t>(a * rng.signed_unit());
            break;
        }
        case 2: {  // voice-like: harmonics of a gliding pitch under a syllable envelope
            double f0 = 90 + 160 * rng.uniform(), glide = 60 * rng.signed_unit();
            double phase = 0;
            for (int n = 0; n < length; n++) {
                double f = f0 + glide * n / length;
                phase += 2 * M_PI * f / kRate;
                double env = std::sin(M_PI * n / length) *
                             (0.6 + 0.4 * std::sin(2 * M_PI * 4 * n / kRate));
                double v = 0;
                for (int h = 1; h <= 12; h++)
                    v += std::sin(h * phase) / h * (h >= 3 && h <= 5 ? 2.5 : 1.0);
                s[n] = static_cast<int16_t>(std::fmax(-32768, std::fmin(32767, 7000 * env * v)));
            }
            break;
        }
        case 3: {  // full-scale square wave on a band frequency
            double f = bands[rng.next() % 8] * (1 + 0.002 * rng.signed_unit());
            for (int n = 0; n < length; n++)
                s[n] = std::sin(2 * M_PI * f * n / kRate) >= 0 ? 32767 : -32768;
            break;
        }
        case 4: {  // a loud key clipped at full scale
            double r = kRows[rng.next() % 4], c = kColumns[rng.next() % 4];
            for (int n = 0; n < length; n++) {
                double v = 30000 * (std::sin(2 * M_PI * r * n / kRate) +
                                    std::sin(2 * M_PI * c * n / kRate));
                s[n] = static_cast<int16_t>(std::fmax(-32768, std::fmin(32767, v)));
            }
            break;
        }
        case 5: {  // a swept tone across the whole band
            double f = 200, step = 3400.0 / length, phase = 0;
            for (int n = 0; n < length; n++, f += step) {
                phase += 2 * M_PI * f / kRate;
                s[n] = static_cast<int16_t>(12000 * std::sin(phase));
            }
            break;
        }
        default:  // silence, sometimes with a faint hiss
            if (rng.next() % 2)
                for (int n = 0; n < length; n++)
                    s[n] = static_cast<int16_t>(30 * rng.signed_unit());
            break;
        }
    }
    audio.resize(static_cast<size_t>(seconds) * 8000);
    return audio;
}

bool same_state(const dtmf_detector &a, const dtmf_detector &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Every block path the processor can take; the one dtmf_detect_samples chooses among them.
class DtmfBitExact : public ::testing::TestWithParam<dtmf_path> {};

TEST_P(DtmfBitExact, EqualsThePlainPathOnTenMinutesOfMixedAudio)
{
    std::vector<int16_t> audio = mixed_audio(600);
    dtmf_detector plain = {}, block = {};
    std::vector<char> keys(audio.size());
    // Pieces of varied length, as frames and reads come, cross every block boundary.
    const int pieces[] = {122, 1, 80, 7, 256, 255, 257, 1000, 3};
    size_t at = 0, reports = 0, piece = 0;
    while (at < audio.size()) {
        size_t n = std::min(static_cast<size_t>(pieces[piece++ % 9]), audio.size() - at);
        run_path(GetParam(), &block, audio.data() + at, n, keys.data() + at, 0);
        for (size_t i = at; i < at + n; i++) {
            char expected = dtmf_decode_scalar(&plain, audio[i], 0);
            ASSERT_EQ(keys[i], expected) << "sample " << i;
            reports += expected != 0;
        }
        ASSERT_TRUE(same_state(plain, block)) << "after sample " << at + n;
        at += n;
    }
    // The audio must actually exercise the detector.
    EXPECT_GT(reports, 100u);
}

// Full-scale samples whose signs follow a band's impulse response backwards drive that band's
// x - a (or w - b) to the largest value any input can give, where an intermediate sum of a
// block path would be the first to leave 32 bits.
TEST_P(DtmfBitExact, EqualsThePlainPathAtTheLargestStates)
{
    const int length = 3000;
    for (int band = 0; band < DTMF_BANDS; band++) {
        // The filter without its truncations: u = x - a, w = x + 0.98 u, q = c (w - b).
        std::vector<double> to_u(length), to_d(length);
        double a = 0, b = 0;
        for (int n = 0; n < length; n++) {
            double x = n == 0 ? 1 : 0;
            double u = x - a, w = x + 4014.0 / 4096 * u;
            double q = dtmf_band_coef[band] / 4096.0 * (w - b);
            to_u[static_cast<size_t>(n)] = u;
            to_d[static_cast<size_t>(n)] = w - b;
            a = b + q;
            b = w + q;
        }
        for (const std::vector<double> *response : {&to_u, &to_d}) {
            std::vector<int16_t> audio(2 * length);
            for (int n = 0; n < 2 * length; n++)
                audio[static_cast<size_t>(n)] =
                    (*response)[static_cast<size_t>(length - 1 - n % length)] >= 0 ? 32767 : -32768;
            dtmf_detector plain = {}, block = {};
            std::vector<char> keys(audio.size());
            int32_t largest = 0;
            for (size_t at = 0; at < audio.size(); at += 80) {
                run_path(GetParam(), &block, audio.data() + at, 80, keys.data() + at, 0);
                for (size_t i = at; i < at + 80; i++) {
                    int32_t u = audio[i] / 8 - plain.stage_a[band];
                    ASSERT_EQ(keys[i], dtmf_decode_scalar(&plain, audio[i], 0)) << "sample " << i;
                    int32_t d = plain.stage_b[band] - plain.stage_a[band];
                    int32_t v = response == &to_u ? u : d;
                    largest = std::max(largest, v < 0 ? -v : v);
                }
                ASSERT_TRUE(same_state(plain, block)) << "band " << band << ", sample " << at + 80;
            }
            EXPECT_GT(largest, 500000) << "band " << band << (response == &to_u ? " u" : " d");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, DtmfBitExact, ::testing::ValuesIn(block_paths_here()),
                         [](const ::testing::TestParamInfo<dtmf_path> &p) {
                             return path_name(p.param);
                         });

// The processor's own path where it has one; on ARM, NEON only where the auxiliary vector names
// it, and the portable path where the check answers no.
TEST(DtmfPaths, TheProcessorsOwnPathIsChosen)
{
#if defined(__x86_64__)
    EXPECT_EQ(dtmf_path_chosen(),
              __builtin_cpu_supports("avx2") ? DTMF_PATH_AVX2 : DTMF_PATH_PORTABLE);
#elif defined(__arm__)
    EXPECT_EQ(dtmf_path_for_arm_hwcap(0), DTMF_PATH_PORTABLE);
    EXPECT_EQ(dtmf_path_for_arm_hwcap(HWCAP_ARM_VFP | HWCAP_ARM_VFPv3 | HWCAP_ARM_TLS),
              DTMF_PATH_PORTABLE);
    EXPECT_EQ(dtmf_path_for_arm_hwcap(HWCAP_ARM_VFP | HWCAP_ARM_NEON), DTMF_PATH_NEON);
    EXPECT_EQ(dtmf_path_chosen(), dtmf_path_for_arm_hwcap(getauxval(AT_HWCAP)));
#ifdef ATA_TEST_EMULATOR
    // The emulator's CPU has NEON, so that the NEON path is among those tested, unless the run
    // names the path its CPU must give (one without NEON: the portable path).
    const char *expected = std::getenv("ATA_TEST_DTMF_PATH");
    EXPECT_STREQ(dtmf_path_name(dtmf_path_chosen()), expected ? expected : "neon");
#endif
#else
    EXPECT_EQ(dtmf_path_chosen(), DTMF_PATH_PORTABLE);
#endif
    EXPECT_TRUE(dtmf_path_available(DTMF_PATH_PORTABLE));
    EXPECT_TRUE(dtmf_path_available(dtmf_path_chosen()));
}

// Asked for a path that this build or processor lacks, the detector runs its portable path
// rather than instructions the processor may not have.
TEST(DtmfPaths, APathNotHereRunsAsThePortableOne)
{
    std::vector<int16_t> audio = mixed_audio(20);
    std::vector<char> expected(audio.size()), keys(audio.size());
    dtmf_detector portable = {};
    run_path(DTMF_PATH_PORTABLE, &portable, audio.data(), audio.size(), expected.data(), 0);
    int missing = 0;
    for (dtmf_path path : {DTMF_PATH_AVX2, DTMF_PATH_NEON}) {
        if (dtmf_path_available(path))
            continue;
        missing++;
        dtmf_detector d = {};
        run_path(path, &d, audio.data(), audio.size(), keys.data(), 0);
        EXPECT_EQ(keys, expected) << dtmf_path_name(path);
        EXPECT_TRUE(same_state(d, portable)) << dtmf_path_name(path);
    }
    EXPECT_GE(missing, 1);
}

// A line whose current state notes every key event it gets.
std::vector<std::string> events;

int note_key(void *, const char *event, void *arg)
{
    events.push_back(std::string(event) + " " + static_cast<const char *>(arg));
    return 0;
}

const state_entry keys_state[] = {
    {"DTMFKeyPress", note_key},
    {"StarKeyPress", note_key},
    {"PoundKeyPress", note_key},
    {nullptr, nullptr},
};

class DtmfStream : public board_fixture {
protected:
    void SetUp() override
    {
        board_fixture::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        std::memset(&channel, 0, sizeof channel);
        channel.machine.state_name = "KEYS STATE";
        channel.machine.state_table = keys_state;
        dtmf_state = {};
        events.clear();
    }
    void TearDown() override
    {
        close(fds[0]);
        close(fds[1]);
        dtmf_state = {};
        board_fixture::TearDown();
    }

    // Audio as the DSP sends it: A-law frames of 40 words, earlier sample in the high byte.
    void send_audio(const std::vector<int16_t> &audio, uint16_t timestamp)
    {
        for (size_t at = 0; at + 80 <= audio.size(); at += 80, timestamp += 40) {
            uint8_t frame[DSP_FRAME_SIZE] = {};
            frame[0] = 1;
            frame[2] = 40;
            frame[4] = static_cast<uint8_t>(timestamp & 0xff);
            frame[5] = static_cast<uint8_t>(timestamp >> 8);
            for (int k = 0; k < 40; k++) {
                frame[6 + 2 * k] = alaw_encode(audio[at + 2 * k + 1]);
                frame[7 + 2 * k] = alaw_encode(audio[at + 2 * k]);
            }
            ASSERT_EQ(write(fds[0], frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
            dtmf_stream_callback(&channel, LOOP_READABLE, fds[1]);
        }
    }

    int fds[2];
    fxo_channel channel;
};

TEST_F(DtmfStream, KeysFromAudioReachTheKeyInput)
{
    std::vector<int16_t> audio;
    const struct {
        double row, column;
    } keys[] = {{770, 1336}, {941, 1477}, {941, 1209}, {941, 1336}, {941, 1633}};
    for (const auto &k : keys) {
        append_silence(&audio, 1600);
        append_tones(&audio, {{k.row, 6000}, {k.column, 6000}}, 1600);
    }
    send_audio(audio, 1000);
    // 'D' has a code above the keys and is dropped by the key input.
    std::vector<std::string> expected = {"DTMFKeyPress 5", "PoundKeyPress #", "StarKeyPress *",
                                         "DTMFKeyPress 0"};
    EXPECT_EQ(events, expected);
}

TEST_F(DtmfStream, ShortOrEmptyFramesFeedOnlyTheWordsRead)
{
    std::vector<int16_t> audio;
    append_tones(&audio, {{770, 6000}, {1336, 6000}}, 14);
    uint8_t frame[6 + 2 * 7] = {1, 0, 40, 0, 0, 0};  // announces 40 words, carries 7
    for (int k = 0; k < 7; k++) {
        frame[6 + 2 * k] = alaw_encode(audio[2 * k + 1]);
        frame[7 + 2 * k] = alaw_encode(audio[2 * k]);
    }
    ASSERT_EQ(write(fds[0], frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
    dtmf_stream_callback(&channel, LOOP_READABLE, fds[1]);
    dtmf_detector expected = {};
    for (int k = 0; k < 7; k++) {
        dtmf_decode_scalar(&expected, static_cast<int16_t>(alaw2linear(frame[7 + 2 * k])), 0);
        dtmf_decode_scalar(&expected, static_cast<int16_t>(alaw2linear(frame[6 + 2 * k])), 0);
    }
    EXPECT_TRUE(same_state(dtmf_state, expected));

    // A frame that announces no words changes nothing, whatever it carries.
    dtmf_detector before = dtmf_state;
    uint8_t empty[DSP_FRAME_SIZE];
    std::memset(empty, 0x2A, sizeof empty);
    empty[2] = 0;
    ASSERT_EQ(write(fds[0], empty, sizeof empty), static_cast<ssize_t>(sizeof empty));
    dtmf_stream_callback(&channel, LOOP_READABLE, fds[1]);
    EXPECT_TRUE(same_state(dtmf_state, before));
    EXPECT_TRUE(events.empty());
}

TEST_F(DtmfStream, UnreadableWakeOrFailedReadFeedsNothing)
{
    uint8_t frame[DSP_FRAME_SIZE] = {1, 0, 40};
    std::memset(frame + 6, 0xAA, 80);
    ASSERT_EQ(write(fds[0], frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
    // The frame is read (and so consumed), but an error wake does not pass it on.
    dtmf_stream_callback(&channel, LOOP_ERROR, fds[1]);
    EXPECT_TRUE(same_state(dtmf_state, dtmf_detector{}));

    ::testing::internal::CaptureStderr();
    records.clear();
    dtmf_stream_callback(&channel, LOOP_READABLE, -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "read dsp error: Bad file descriptor\n");
    EXPECT_EQ(records, std::vector<std::string>{"cannot read /dev/vpdsp1: Bad file descriptor"});
    EXPECT_TRUE(same_state(dtmf_state, dtmf_detector{}));
}

class DtmfAttach : public board_fixture {};

TEST_F(DtmfAttach, MissingStreamLeavesTheLineWithoutDetector)
{
    fxo_channel channel = {};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(dtmf_detect_init(&channel), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "cannot open device /dev/vpdsp1: No such file or directory\n");
    EXPECT_EQ(records,
              (std::vector<std::string>{"cannot open device /dev/vpdsp1: No such file or directory",
                                        "cannot open vpdsp1"}));
    EXPECT_EQ(channel.dsp.detect_fd, -1);
}

}  // namespace

// The detector's trace line names the key it is about to report; while a line collects a
// password that key is a secret, whichever line's stream carried it.
TEST_F(DtmfStream, NoTraceOfAKeyWhileALineCollectsAPassword)
{
    fxo_channel keying = {};
    keying.id = 1;
    ASSERT_EQ(register_channel(1, 1, &keying), 1);
    std::vector<int16_t> audio;
    append_silence(&audio, 1600);
    append_tones(&audio, {{770, 6000}, {1336, 6000}}, 1600);
    const struct {
        int voip_auth;
        const char *state;
        bool traced;
    } cases[] = {
        {0, "FXO DIAL STATE", true},
        {1, "VOIP AUTH STATE", false},
        {0, "PSTN AUTH STATE", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        keying.voip_auth = c.voip_auth;
        keying.machine.state_name = c.state;
        events.clear();
        ::testing::internal::CaptureStderr();
        send_audio(audio, 1000);
        std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed.find("pre_detect: 5\n") != std::string::npos, c.traced) << printed;
        EXPECT_EQ(events, std::vector<std::string>{"DTMFKeyPress 5"})
            << "the key itself still counts";
    }
    unregister_channel(1);
}
