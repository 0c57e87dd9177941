#include "dsp/dtmf_detect.h"

#include "channel/fxo.h"
#include "core/coordinator.h"
#include "dsp/audio.h"
#include "platform/device.h"
#include "platform/log.h"
#include "platform/loop.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

// The x86 fast path keeps fifteen vector registers busy: only the 64-bit instruction set has
// them.
#if defined(__x86_64__)
#include <immintrin.h>
#define DTMF_X86 1
#endif
// Debian's armhf baseline has no NEON, so the NEON path is compiled for it alone and chosen at
// run time.
#if defined(__arm__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC target("fpu=neon")
#include <arm_neon.h>
#pragma GCC pop_options
#include <sys/auxv.h>
#define DTMF_NEON 1
#endif

dtmf_detector dtmf_state;

// constexpr, so that each band of the portable path multiplies by a constant.
constexpr int16_t dtmf_band_coef[DTMF_BANDS] = {-3497, -3369, -3212, -3027,
                                                -2384, -2040, -1635, -1164};

namespace {

constexpr const char *stream_path = "/dev/vpdsp1";

enum {
    POLE = 4014,  // Q12 pole factor of every band filter, 0.98
    Q12 = 4096,
    LEVEL_SMOOTH = 128,
    ENERGY_SMOOTH = 64,
    ENERGY_FLOOR = 409,
    PRE_DETECT_AT = 80,  // samples of a steady mask before it is announced
    REPORT_AT = 241,     // samples of a steady mask before its key is reported
    HOLD_OFF = 240,      // samples of other masks ignored after a report
};

struct key_table {
    char key[256];
};

constexpr key_table make_key_table()
{
    key_table t = {};
    const char *keypad = "123A456B789C*0#D";
    for (int mask = 1; mask < 256; mask++)
        t.key[mask] = '?';
    for (int row = 0; row < 4; row++)
        for (int column = 0; column < 4; column++)
            t.key[1 << row | 16 << column] = keypad[row * 4 + column];
    return t;
}

constexpr key_table keys_by_mask = make_key_table();

// Every line's stream feeds the one detector, so while any line collects a password no
// key found in the audio is printed: it may be a password digit.
int password_being_keyed()
{
    for (int id = 0; id < 8; id++) {
        const fxo_channel *line = get_channel_by_id(id);
        if (line && collecting_password(line))
            return 1;
    }
    return 0;
}

void announce(char key)
{
    std::fprintf(stderr, "pre_detect: %c\n", key);
}

// The board's processor may have no vector unit, and on x86-64 the compiler would use one
// unasked: built without, the portable path here costs what it costs there.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define PORTABLE __attribute__((target("general-regs-only")))
#else
#define PORTABLE
#endif

PORTABLE int32_t abs32(int32_t v)
{
    return v < 0 ? -v : v;
}

// The paths below run the filters of a block of samples first, then the decisions on their
// masks.
enum { BLOCK = 256 };

// The index of the first mask from i on that differs from value, or count; four masks a step.
int same_run_words(const uint8_t *masks, int i, int count, uint8_t value)
{
    const uint32_t v = value * 0x01010101u;
    for (; i + 4 <= count; i += 4) {
        uint32_t m;
        std::memcpy(&m, masks + i, sizeof m);
        if (m != v)
            break;
    }
    while (i < count && masks[i] == value)
        i++;
    return i;
}

#ifdef DTMF_X86
// The same, sixteen masks a step.
int same_run_sse2(const uint8_t *masks, int i, int count, uint8_t value)
{
    const __m128i v = _mm_set1_epi8(static_cast<char>(value));
    for (; i + 16 <= count; i += 16) {
        __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i *>(masks + i));
        unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(m, v))) & 0xffff;
        if (differ)
            return i + __builtin_ctz(differ);
    }
    while (i < count && masks[i] == value)
        i++;
    return i;
}
#endif

// Reports come where the reference reports them; a run of samples equal to last_mask is
// handled at once, since within it only count moves.
template <int (*same_run)(const uint8_t *, int, int, uint8_t)>
void decide(dtmf_detector *d, const uint8_t *masks, int count, char *keys, int trace)
{
    int32_t last = d->last_mask, held = d->count, hold = d->hold;
    for (int i = 0; i < count;) {
        int mask = masks[i];
        if (mask != last) {
            if (hold > 0) {
                hold--;
            } else {
                last = mask;
                held = 0;
            }
            i++;
            continue;
        }
        int run = same_run(masks, i + 1, count, static_cast<uint8_t>(last)) - i;
        if (held < REPORT_AT) {
            char key = keys_by_mask.key[mask];
            if (key != '?') {
                if (trace && key && held <= PRE_DETECT_AT && held + run > PRE_DETECT_AT)
                    announce(key);
                if (held + run >= REPORT_AT) {
                    keys[i + REPORT_AT - 1 - held] = key;
                    hold = HOLD_OFF;
                }
            }
            held = held + run < REPORT_AT ? held + run : REPORT_AT;
        }
        i += run;
    }
    d->last_mask = last;
    d->count = held;
    d->hold = hold;
}

// The portable path: the reference's arithmetic in other terms, also the ground of the vector
// paths below.
// - d = w - b (b of the sample before) is also b' - a', so b = a + d, and
//   u' = x' - a' = (u - d) + (x' - x) - q, d' = u' + (u' - d) + (p' - u').
// - p = trunc(4014 u / 4096) = u + floor((bias - 41 u) / 2048), bias 2047 for negative u,
//   since 2048 u is a whole multiple of the divisor; and y = u - p is minus that floor, of the
//   sign opposite to u's (or 0).
// - every coefficient is negative: -q = trunc(|c| d / 4096), biased by 4095 when d < 0.
// - |u| stays below 531000, |d| below 1.7e6 and |c d| below 1.9e9 for any input (the filters'
//   gains are bounded), so 32 bits hold every product; |y| and the energies stay below
//   10700.
// Four bands run through the whole block side by side, then the other four: each band's step
// waits about 12 cycles on its last sample's (two multiplications, each with its shift and
// bias), and four chains give the processor enough independent work to fill that time, where
// all eight would not fit in its registers. What remains is the count of operations, about 25
// for a band and a sample, all of which the output depends on.
struct band_run {
    int32_t u;  // x - a for the coming sample
    int32_t d;  // w - b of the last sample
    int32_t energy;
};

PORTABLE inline band_run band_load(const dtmf_detector *d, int k, int32_t x)
{
    return {x - d->stage_a[k], d->stage_b[k] - d->stage_a[k], d->energy[k]};
}

// x the last sample: the band has run one step further with an x' - x of 0, so x - u is its a.
PORTABLE inline void band_store(const band_run &r, dtmf_detector *d, int k, int32_t x)
{
    d->stage_a[k] = x - r.u;
    d->stage_b[k] = x - r.u + r.d;
    d->energy[k] = r.energy;
}

// One sample through one band, dx the x' - x to the next sample; the band's energy after it.
template <int32_t MINUS_COEF>
PORTABLE inline int32_t band_step(band_run *r, int32_t dx)
{
    int32_t u = r->u;
    int32_t sign = u >> 31;
    int32_t p_minus_u = ((sign & 2047) - 41 * u) >> 11;
    int32_t u_minus_d = u - r->d;
    int32_t d = u + u_minus_d + p_minus_u;
    int32_t minus_q = (MINUS_COEF * d + ((d >> 31) & 4095)) >> 12;
    r->u = dx + u_minus_d + minus_q;
    r->d = d;
    int32_t y = sign - (p_minus_u ^ sign);
    int32_t step = y - r->energy;
    r->energy += (step + ((step >> 31) & 63)) >> 6;
    return r->energy;
}

// Bands K to K + 3 through count samples; their bits are added to masks.
template <int K>
PORTABLE inline void band_quad(dtmf_detector *d, const int32_t *dx, const int32_t *threshold,
                               int count, int32_t first, int32_t last, uint8_t *masks)
{
    band_run r0 = band_load(d, K, first), r1 = band_load(d, K + 1, first);
    band_run r2 = band_load(d, K + 2, first), r3 = band_load(d, K + 3, first);
    for (int i = 0; i < count; i++) {
        int32_t e0 = band_step<-dtmf_band_coef[K]>(&r0, dx[i]);
        int32_t e1 = band_step<-dtmf_band_coef[K + 1]>(&r1, dx[i]);
        int32_t e2 = band_step<-dtmf_band_coef[K + 2]>(&r2, dx[i]);
        int32_t e3 = band_step<-dtmf_band_coef[K + 3]>(&r3, dx[i]);
        int32_t t = threshold[i];
        masks[i] = static_cast<uint8_t>(masks[i] | (e0 > t) << K | (e1 > t) << (K + 1) |
                                        (e2 > t) << (K + 2) | (e3 > t) << (K + 3));
    }
    band_store(r0, d, K, last);
    band_store(r1, d, K + 1, last);
    band_store(r2, d, K + 2, last);
    band_store(r3, d, K + 3, last);
}

// The input level through the block: after each sample the threshold that a band's energy
// must pass, and the x' - x to the next sample (0 after the last, whose x is returned).
PORTABLE inline int32_t block_levels(dtmf_detector *d, const int16_t *samples, int count,
                                     int32_t *dx, int32_t *threshold)
{
    int32_t level = d->level, x = samples[0] / 8;
    for (int i = 0; i < count; i++) {
        level += (abs32(x) - level) / LEVEL_SMOOTH;
        threshold[i] = level > ENERGY_FLOOR ? level : ENERGY_FLOOR;
        int32_t next = i + 1 < count ? samples[i + 1] / 8 : x;
        dx[i] = next - x;
        x = next;
    }
    d->level = level;
    return x;
}

PORTABLE void filter_portable(dtmf_detector *d, const int16_t *samples, int count, uint8_t *masks)
{
    int32_t dx[BLOCK], threshold[BLOCK];
    int32_t last = block_levels(d, samples, count, dx, threshold);
    std::memset(masks, 0, static_cast<size_t>(count));
    int32_t first = samples[0] / 8;
    band_quad<0>(d, dx, threshold, count, first, last, masks);
    band_quad<4>(d, dx, threshold, count, first, last, masks);
}

#ifdef DTMF_X86
#define AVX2 __attribute__((target("avx2")))

alignas(16) constexpr int32_t lanes_2047[4] = {2047, 2047, 2047, 2047};

// Four bands in the 32-bit lanes of one 128-bit register: two such chains, rows and columns,
// run side by side. The processors this is built on split 256-bit operations in two, and the
// second half of a shift or a multiplication waits for the first, so wider registers would only
// lengthen the chain. The arithmetic is the portable path's; besides, with
// -w = (x - x') - (u - d), u' = -q - (-w) is negative exactly when -w > -q, so the next bias is
// known one step after -q. |y| and the energies fit 16-bit lanes.
struct band_chain {
    __m128i u;     // x - a for the coming sample
    __m128i d;     // w - b of the last sample
    __m128i bias;  // 2047 where u < 0
    __m128i coef;  // |c|
};

AVX2 inline band_chain chain_load(const dtmf_detector *d, int first, __m128i x)
{
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d->stage_a + first));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d->stage_b + first));
    __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(dtmf_band_coef + first));
    __m128i u = _mm_sub_epi32(x, a);
    __m128i bias = _mm_and_si128(_mm_cmpgt_epi32(_mm_setzero_si128(), u), _mm_set1_epi32(2047));
    return {u, _mm_sub_epi32(b, a), bias, _mm_abs_epi32(_mm_cvtepi16_epi32(c))};
}

// x the last sample; the chain has run one step further with an x' - x of 0, so x - u is its a.
AVX2 inline void chain_store(const band_chain &c, dtmf_detector *d, int first, __m128i x)
{
    __m128i a = _mm_sub_epi32(x, c.u);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d->stage_a + first), a);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d->stage_b + first), _mm_add_epi32(a, c.d));
}

// One sample through four bands, minus_dx the x - x' to the next sample; p - u is returned.
// The steps of CHAIN_SAMPLE below, for the odd sample at the end of a block.
AVX2 inline __m128i chain_step(band_chain *c, __m128i minus_dx)
{
    __m128i u = c->u;
    __m128i u9 = _mm_add_epi32(u, _mm_slli_epi32(u, 3));
    __m128i p_minus_u = _mm_srai_epi32(
        _mm_sub_epi32(_mm_sub_epi32(c->bias, _mm_slli_epi32(u, 5)), u9), 11);
    __m128i u_minus_d = _mm_sub_epi32(u, c->d);
    __m128i d = _mm_add_epi32(_mm_add_epi32(u, u_minus_d), p_minus_u);
    __m128i minus_w = _mm_sub_epi32(minus_dx, u_minus_d);
    __m128i bias_q = _mm_srli_epi32(_mm_srai_epi32(d, 31), 20);
    __m128i minus_q = _mm_srai_epi32(_mm_add_epi32(_mm_mullo_epi32(c->coef, d), bias_q), 12);
    c->u = _mm_sub_epi32(minus_q, minus_w);
    c->bias = _mm_and_si128(_mm_cmpgt_epi32(minus_w, minus_q), _mm_set1_epi32(2047));
    c->d = d;
    return p_minus_u;
}

// The steps of chain_step on the registers of one chain, h r for the rows or c for the columns:
// u, d and bias carried, t1 and t2 scratch, p for p - u, coef |c| in memory.
// The steps are laid out as the two chains interleave, by hand.
// clang-format off
#define REG(name, h) "%[" #name #h "]"
#define OP2(op, a, b) op " " a ", " b "\n\t"
#define OP3(op, a, b, c) op " " a ", " b ", " c "\n\t"
#define CHAIN_0(h) OP3("vpslld", "$5", REG(u, h), REG(t1, h))            // 32 u
#define CHAIN_1(h) OP3("vpslld", "$3", REG(u, h), REG(t2, h))            // 8 u
#define CHAIN_2(h) OP3("vpsubd", REG(t1, h), REG(bias, h), REG(t1, h))   // bias - 32 u
#define CHAIN_3(h) OP3("vpaddd", REG(u, h), REG(t2, h), REG(t2, h))      // 9 u
#define CHAIN_4(h) OP3("vpsubd", REG(t2, h), REG(t1, h), REG(t1, h))     // bias - 41 u
#define CHAIN_5(h) OP3("vpsrad", "$11", REG(t1, h), REG(p, h))           // p - u
#define CHAIN_6(h) OP3("vpsubd", REG(d, h), REG(u, h), REG(t2, h))       // u - d
#define CHAIN_7(h) OP3("vpaddd", REG(t2, h), REG(u, h), REG(t1, h))      // 2 u - d
#define CHAIN_8(h) OP3("vpaddd", REG(p, h), REG(t1, h), REG(d, h))       // d'
#define CHAIN_9(h) OP3("vpsubd", REG(t2, h), "%[dx_lanes]", REG(t2, h))  // -w
#define CHAIN_10(h) OP3("vpsrad", "$31", REG(d, h), REG(t1, h))
#define CHAIN_11(h) OP3("vpsrld", "$20", REG(t1, h), REG(t1, h))         // 4095 where d' < 0
#define CHAIN_12(h) OP3("vpmulld", REG(coef, h), REG(d, h), REG(bias, h))
#define CHAIN_13(h) OP3("vpaddd", REG(t1, h), REG(bias, h), REG(bias, h))
#define CHAIN_14(h) OP3("vpsrad", "$12", REG(bias, h), REG(bias, h))     // -q
#define CHAIN_15(h) OP3("vpsubd", REG(t2, h), REG(bias, h), REG(u, h))   // u'
#define CHAIN_16(h) OP3("vpcmpgtd", REG(bias, h), REG(t2, h), REG(t1, h)) // u' < 0
#define CHAIN_17(h) OP3("vpand", "%[k2047]", REG(t1, h), REG(bias, h))   // bias'

// One sample: the columns four steps behind the rows, so that the two chains do not ask for
// the one shift unit and the one multiplier at the same moment; then the energies, from the
// eight p - u (that is -y) in 16-bit lanes.
#define CHAIN_SAMPLE(minus_dx_in)                                                              \
    OP2("vpbroadcastd", minus_dx_in, "%[dx_lanes]")                                            \
    CHAIN_0(r) CHAIN_1(r) CHAIN_2(r) CHAIN_3(r) CHAIN_4(r) CHAIN_0(c) CHAIN_5(r) CHAIN_1(c)    \
    CHAIN_6(r) CHAIN_2(c) CHAIN_7(r) CHAIN_3(c) CHAIN_8(r) CHAIN_4(c) CHAIN_9(r) CHAIN_5(c)    \
    CHAIN_10(r) CHAIN_6(c) CHAIN_11(r) CHAIN_7(c) CHAIN_12(r) CHAIN_8(c) CHAIN_13(r)           \
    CHAIN_9(c) CHAIN_14(r) CHAIN_10(c) CHAIN_15(r) CHAIN_11(c) CHAIN_16(r) CHAIN_12(c)         \
    CHAIN_17(r) CHAIN_13(c) CHAIN_14(c) CHAIN_15(c) CHAIN_16(c) CHAIN_17(c)                    \
    OP3("vpackssdw", "%[pc]", "%[pr]", "%[t1r]")                                               \
    OP2("vpabsw", "%[t1r]", "%[t1r]")                                                          \
    OP3("vpsubw", "%[energy]", "%[t1r]", "%[t1r]")                                             \
    OP2("vpabsw", "%[t1r]", "%[t2r]")                                                          \
    OP3("vpsrlw", "$6", "%[t2r]", "%[t2r]")                                                    \
    OP3("vpsignw", "%[t1r]", "%[t2r]", "%[t2r]")                                               \
    OP3("vpaddw", "%[t2r]", "%[energy]", "%[energy]")

// clang-format on

AVX2 void filter_avx2(dtmf_detector *d, const int16_t *samples, int count, uint8_t *masks)
{
    alignas(32) int16_t xs[BLOCK + 16];
    alignas(32) int16_t magnitude[BLOCK];
    alignas(32) int32_t minus_dx[BLOCK];
    int i = 0;
    for (; i + 16 <= count; i += 16) {
        __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(samples + i));
        __m256i round3 = _mm256_srli_epi16(_mm256_srai_epi16(s, 15), 13);
        __m256i x = _mm256_srai_epi16(_mm256_add_epi16(s, round3), 3);
        _mm256_store_si256(reinterpret_cast<__m256i *>(xs + i), x);
        _mm256_store_si256(reinterpret_cast<__m256i *>(magnitude + i), _mm256_abs_epi16(x));
    }
    for (; i < count; i++) {
        xs[i] = static_cast<int16_t>(samples[i] / 8);
        magnitude[i] = static_cast<int16_t>(abs32(xs[i]));
    }
    xs[count] = xs[count - 1];
    for (i = 0; i + 16 <= count; i += 16) {
        __m256i x = _mm256_load_si256(reinterpret_cast<const __m256i *>(xs + i));
        __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(xs + i + 1));
        __m256i step = _mm256_sub_epi16(x, next);
        _mm256_store_si256(reinterpret_cast<__m256i *>(minus_dx + i),
                           _mm256_cvtepi16_epi32(_mm256_castsi256_si128(step)));
        _mm256_store_si256(reinterpret_cast<__m256i *>(minus_dx + i + 8),
                           _mm256_cvtepi16_epi32(_mm256_extracti128_si256(step, 1)));
    }
    for (; i < count; i++)
        minus_dx[i] = xs[i] - xs[i + 1];

    __m128i x = _mm_set1_epi32(xs[0]);
    band_chain rows = chain_load(d, 0, x), columns = chain_load(d, 4, x);
    __m128i energy_rows = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d->energy));
    __m128i energy_columns = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d->energy + 4));
    __m128i energy = _mm_packs_epi32(energy_rows, energy_columns);
    int32_t level = d->level;
    int16_t threshold[2];
    // Apart from the structures, so that nothing of the state goes through memory in the loop.
    __m128i ur = rows.u, dr = rows.d, biasr = rows.bias, uc = columns.u, dc = columns.d,
            biasc = columns.bias;
    alignas(16) int32_t coef[8];
    _mm_store_si128(reinterpret_cast<__m128i *>(coef), rows.coef);
    _mm_store_si128(reinterpret_cast<__m128i *>(coef + 4), columns.coef);
    for (i = 0; i + 2 <= count; i += 2) {
        for (int k = 0; k < 2; k++) {
            level += (magnitude[i + k] - level) / LEVEL_SMOOTH;
            threshold[k] = static_cast<int16_t>(level > ENERGY_FLOOR ? level : ENERGY_FLOOR);
        }
        __m128i t1r, t2r, pr, t1c, t2c, pc, dx_lanes, over;
        int both;
        // Two samples, so that one mask extraction serves both; every value stays in a
        // register, and the order of the steps is kept as written.
        // One instruction a line, by hand.
        // clang-format off
        __asm__(CHAIN_SAMPLE("%[minus_dx0]")
                OP2("vpbroadcastw", "%[threshold0]", "%[t1c]")
                OP3("vpcmpgtw", "%[t1c]", "%[energy]", "%[over]")
                CHAIN_SAMPLE("%[minus_dx1]")
                OP2("vpbroadcastw", "%[threshold1]", "%[t1c]")
                OP3("vpcmpgtw", "%[t1c]", "%[energy]", "%[t1c]")
                OP3("vpacksswb", "%[t1c]", "%[over]", "%[t1c]")
                OP2("vpmovmskb", "%[t1c]", "%[both]")
                : [ur] "+x"(ur), [dr] "+x"(dr), [biasr] "+x"(biasr), [uc] "+x"(uc), [dc] "+x"(dc),
                  [biasc] "+x"(biasc), [energy] "+x"(energy), [t1r] "=&x"(t1r), [t2r] "=&x"(t2r),
                  [pr] "=&x"(pr), [t1c] "=&x"(t1c), [t2c] "=&x"(t2c), [pc] "=&x"(pc),
                  [dx_lanes] "=&x"(dx_lanes), [over] "=&x"(over), [both] "=r"(both)
                : [minus_dx0] "m"(minus_dx[i]), [minus_dx1] "m"(minus_dx[i + 1]),
                  [threshold0] "m"(threshold[0]), [threshold1] "m"(threshold[1]),
                  [k2047] "m"(*reinterpret_cast<const __m128i *>(lanes_2047)),
                  [coefr] "m"(*reinterpret_cast<const __m128i *>(coef)),
                  [coefc] "m"(*reinterpret_cast<const __m128i *>(coef + 4)));
        // clang-format on
        masks[i] = static_cast<uint8_t>(both);
        masks[i + 1] = static_cast<uint8_t>(both >> 8);
    }
    rows.u = ur;
    rows.d = dr;
    rows.bias = biasr;
    columns.u = uc;
    columns.d = dc;
    columns.bias = biasc;
    if (i < count) {
        level += (magnitude[i] - level) / LEVEL_SMOOTH;
        __m128i step_in = _mm_set1_epi32(minus_dx[i]);
        __m128i p_minus_u_rows = chain_step(&rows, step_in);
        __m128i p_minus_u_columns = chain_step(&columns, step_in);
        __m128i y = _mm_abs_epi16(_mm_packs_epi32(p_minus_u_rows, p_minus_u_columns));
        __m128i step = _mm_sub_epi16(y, energy);
        energy = _mm_add_epi16(energy,
                               _mm_sign_epi16(_mm_srli_epi16(_mm_abs_epi16(step), 6), step));
        int16_t last_threshold = static_cast<int16_t>(level > ENERGY_FLOOR ? level : ENERGY_FLOOR);
        __m128i over = _mm_cmpgt_epi16(energy, _mm_set1_epi16(last_threshold));
        masks[i] = static_cast<uint8_t>(_mm_movemask_epi8(_mm_packs_epi16(over, over)));
    }
    x = _mm_set1_epi32(xs[count - 1]);
    chain_store(rows, d, 0, x);
    chain_store(columns, d, 4, x);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(d->energy), _mm256_cvtepi16_epi32(energy));
    d->level = level;
}

#undef CHAIN_SAMPLE
#undef CHAIN_17
#undef CHAIN_16
#undef CHAIN_15
#undef CHAIN_14
#undef CHAIN_13
#undef CHAIN_12
#undef CHAIN_11
#undef CHAIN_10
#undef CHAIN_9
#undef CHAIN_8
#undef CHAIN_7
#undef CHAIN_6
#undef CHAIN_5
#undef CHAIN_4
#undef CHAIN_3
#undef CHAIN_2
#undef CHAIN_1
#undef CHAIN_0
#undef OP3
#undef OP2
#undef REG

#endif

#ifdef DTMF_NEON
// The NEON path: the portable path's steps, four bands in the 32-bit lanes of one register, rows
// and columns side by side; the energies of all eight in 16-bit lanes.
#pragma GCC push_options
#pragma GCC target("fpu=neon")

struct neon_chain {
    int32x4_t u;     // x - a for the coming sample
    int32x4_t d;     // w - b of the last sample
    int32x4_t bias;  // 2047 where u < 0
    int32x4_t coef;  // |c|
};

// bias in the lanes where v < 0, else 0.
inline int32x4_t bias_below_zero(int32x4_t v, int32_t bias)
{
    return vandq_s32(vshrq_n_s32(v, 31), vdupq_n_s32(bias));
}

inline neon_chain neon_load(const dtmf_detector *d, int first, int32x4_t x)
{
    int32x4_t a = vld1q_s32(d->stage_a + first), b = vld1q_s32(d->stage_b + first);
    int32x4_t u = vsubq_s32(x, a);
    return {u, vsubq_s32(b, a), bias_below_zero(u, 2047),
            vabsq_s32(vmovl_s16(vld1_s16(dtmf_band_coef + first)))};
}

// x the last sample, as in band_store.
inline void neon_store(const neon_chain &c, dtmf_detector *d, int first, int32x4_t x)
{
    int32x4_t a = vsubq_s32(x, c.u);
    vst1q_s32(d->stage_a + first, a);
    vst1q_s32(d->stage_b + first, vaddq_s32(a, c.d));
}

// One sample through four bands, minus_dx the x - x' to the next sample; p - u is returned.
inline int32x4_t neon_step(neon_chain *c, int32x4_t minus_dx)
{
    int32x4_t u = c->u;
    int32x4_t p_minus_u = vshrq_n_s32(vmlsq_s32(c->bias, u, vdupq_n_s32(41)), 11);
    int32x4_t u_minus_d = vsubq_s32(u, c->d);
    int32x4_t d = vaddq_s32(vaddq_s32(u, u_minus_d), p_minus_u);
    int32x4_t minus_w = vsubq_s32(minus_dx, u_minus_d);
    int32x4_t minus_q = vshrq_n_s32(vmlaq_s32(bias_below_zero(d, 4095), c->coef, d), 12);
    c->u = vsubq_s32(minus_q, minus_w);
    c->bias = vandq_s32(vreinterpretq_s32_u32(vcgtq_s32(minus_w, minus_q)), vdupq_n_s32(2047));
    c->d = d;
    return p_minus_u;
}

void filter_neon(dtmf_detector *d, const int16_t *samples, int count, uint8_t *masks)
{
    int32_t dx[BLOCK], threshold[BLOCK];
    int32_t x = block_levels(d, samples, count, dx, threshold);
    int32x4_t first = vdupq_n_s32(samples[0] / 8);
    neon_chain rows = neon_load(d, 0, first), columns = neon_load(d, 4, first);
    int16x8_t energy = vcombine_s16(vmovn_s32(vld1q_s32(d->energy)),
                                    vmovn_s32(vld1q_s32(d->energy + 4)));
    static const uint16_t bit_of_band[8] = {1, 2, 4, 8, 16, 32, 64, 128};
    const uint16x8_t bits = vld1q_u16(bit_of_band);
    for (int i = 0; i < count; i++) {
        int32x4_t step_in = vdupq_n_s32(-dx[i]);
        int32x4_t p_minus_u_rows = neon_step(&rows, step_in);
        int32x4_t p_minus_u_columns = neon_step(&columns, step_in);
        int16x8_t y = vabsq_s16(
            vcombine_s16(vmovn_s32(p_minus_u_rows), vmovn_s32(p_minus_u_columns)));
        int16x8_t step = vsubq_s16(y, energy);
        // trunc(step / 64): 63 added below zero, then the shift.
        uint16x8_t below = vshrq_n_u16(vreinterpretq_u16_s16(vshrq_n_s16(step, 15)), 10);
        step = vaddq_s16(step, vreinterpretq_s16_u16(below));
        energy = vsraq_n_s16(energy, step, 6);
        uint16x8_t over = vandq_u16(
            vcgtq_s16(energy, vdupq_n_s16(static_cast<int16_t>(threshold[i]))), bits);
        uint16x4_t sum = vpadd_u16(vget_low_u16(over), vget_high_u16(over));
        sum = vpadd_u16(sum, sum);
        sum = vpadd_u16(sum, sum);
        vst1_lane_u8(masks + i, vreinterpret_u8_u16(sum), 0);
    }
    int32x4_t last = vdupq_n_s32(x);
    neon_store(rows, d, 0, last);
    neon_store(columns, d, 4, last);
    vst1q_s32(d->energy, vmovl_s16(vget_low_s16(energy)));
    vst1q_s32(d->energy + 4, vmovl_s16(vget_high_s16(energy)));
}

#pragma GCC pop_options
#endif
}  // namespace

const char *const dtmf_key_table = keys_by_mask.key;

char dtmf_decode_scalar(dtmf_detector *d, int16_t sample, int trace)
{
    int32_t x = sample / 8;
    d->level += (abs32(x) - d->level) / LEVEL_SMOOTH;
    int mask = 0;
    for (int k = 0; k < DTMF_BANDS; k++) {
        // The filters' gains keep |u| below 531000 and |c (w - b)| below 1.9e9, so the products
        // fit in 32 bits.
        int32_t u = x - d->stage_a[k];
        int32_t p = POLE * u / Q12;
        int32_t w = x + p;
        int32_t q = dtmf_band_coef[k] * (w - d->stage_b[k]) / Q12;
        d->stage_a[k] = d->stage_b[k] + q;
        d->stage_b[k] = w + q;
        int32_t y = u - p;
        d->energy[k] += (abs32(y) - d->energy[k]) / ENERGY_SMOOTH;
        if (d->energy[k] > ENERGY_FLOOR && d->energy[k] > d->level)
            mask |= 1 << k;
    }
    char key = keys_by_mask.key[mask];
    if (mask == d->last_mask) {
        // The no-band state is timed like a key but never announced or reported.
        if (trace && d->count == PRE_DETECT_AT && key != '?' && key)
            announce(key);
        // Stopping at the report keeps a mask that stays for days from overflowing count.
        if (d->count < REPORT_AT) {
            d->count++;
            if (d->count == REPORT_AT && key != '?') {
                d->hold = HOLD_OFF;
                return key;
            }
        }
        return 0;
    }
    if (d->hold > 0) {
        d->hold--;
        return 0;
    }
    d->last_mask = mask;
    d->count = 0;
    return 0;
}

const char *dtmf_path_name(dtmf_path path)
{
    switch (path) {
    case DTMF_PATH_AVX2:
        return "avx2";
    case DTMF_PATH_NEON:
        return "neon";
    default:
        return "portable";
    }
}

dtmf_path dtmf_path_for_arm_hwcap(unsigned long hwcap)
{
#ifdef DTMF_NEON
    if (hwcap & HWCAP_ARM_NEON)
        return DTMF_PATH_NEON;
#endif
    (void)hwcap;
    return DTMF_PATH_PORTABLE;
}

dtmf_path dtmf_path_chosen()
{
    static const dtmf_path chosen = [] {
#ifdef DTMF_X86
        // Asked for perhaps before the constructors have run (a test's list of paths).
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2"))
            return DTMF_PATH_AVX2;
#endif
#ifdef DTMF_NEON
        return dtmf_path_for_arm_hwcap(getauxval(AT_HWCAP));
#endif
        return DTMF_PATH_PORTABLE;
    }();
    return chosen;
}

int dtmf_path_available(dtmf_path path)
{
    return path == DTMF_PATH_PORTABLE || path == dtmf_path_chosen();
}

void dtmf_detect_samples_on(dtmf_path path, dtmf_detector *d, const int16_t *samples, int count,
                            char *keys, int trace)
{
    if (count <= 0)
        return;
    if (!dtmf_path_available(path))
        path = DTMF_PATH_PORTABLE;
    std::memset(keys, 0, static_cast<size_t>(count));
    uint8_t masks[BLOCK];
    for (int done = 0; done < count; done += BLOCK) {
        int n = count - done < BLOCK ? count - done : BLOCK;
        switch (path) {
#ifdef DTMF_X86
        case DTMF_PATH_AVX2:
            filter_avx2(d, samples + done, n, masks);
            decide<same_run_sse2>(d, masks, n, keys + done, trace);
            continue;
#endif
#ifdef DTMF_NEON
        case DTMF_PATH_NEON:
            filter_neon(d, samples + done, n, masks);
            break;
#endif
        default:
            filter_portable(d, samples + done, n, masks);
            break;
        }
        decide<same_run_words>(d, masks, n, keys + done, trace);
    }
}

void dtmf_detect_samples(dtmf_detector *d, const int16_t *samples, int count, char *keys, int trace)
{
    dtmf_detect_samples_on(dtmf_path_chosen(), d, samples, count, keys, trace);
}

char dtmf_decode(int16_t sample)
{
    return dtmf_decode_scalar(&dtmf_state, sample, 1);
}

int alaw2linear(uint8_t alaw)
{
    int a = alaw ^ 0x55;
    int value = (a & 0x0f) << 4;
    int segment = (a & 0x70) >> 4;
    if (segment == 0)
        value += 8;
    else if (segment == 1)
        value += 0x108;
    else
        value = (value + 0x108) << (segment - 1);
    return (a & 0x80) ? value : -value;
}

uint8_t keycode_conver(char c)
{
    if (c == '*')
        return 10;
    if (c == '#')
        return 11;
    return static_cast<uint8_t>(c - '0');
}

int open_dsp(const char *path)
{
    // Non-blocking as well: the loop reads only when a frame is there, and a spurious wake
    // must not hold it.
    int fd = dev_open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        int saved = errno;
        std::fprintf(stderr, "cannot open device %s: %s\n", path, std::strerror(errno));
        errno = saved;
        DEBUG_LOG(DL_SYS, "cannot open device %s: %m", path);
        return -1;
    }
    int codec = VPDSP_CODEC_ALAW_FRAMES;
    if (dev_ioctl(fd, VPDSP_SET_CODEC, &codec, sizeof codec) < 0) {
        int saved = errno;
        std::fprintf(stderr, "cannot set codec: %s\n", std::strerror(errno));
        errno = saved;
        DEBUG_LOG(DL_SYS, "cannot set the codec of %s: %m", path);
        dev_close(fd);
        return -1;
    }
    return fd;
}

int dtmf_detect_init(fxo_channel *channel)
{
    int fd = open_dsp(stream_path);
    channel->dsp.detect_fd = fd;
    if (fd < 0) {
        DEBUG_LOG(DL_INFO, "cannot open vpdsp1");
        return -1;
    }
    register_sock(fd, LOOP_READABLE, channel, dtmf_stream_callback);
    return 0;
}

void dtmf_stream_callback(void *ctx, int events, int fd)
{
    uint8_t frame[DSP_FRAME_SIZE] = {};
    ssize_t got = dev_read(fd, frame, sizeof frame);
    if (got < 0) {
        int saved = errno;
        std::fprintf(stderr, "read dsp error: %s\n", std::strerror(errno));
        errno = saved;
        DEBUG_LOG(DL_SYS, "cannot read %s: %m", stream_path);
        return;
    }
    if (!(events & LOOP_READABLE))
        return;
    int words = frame[DSP_FRAME_COUNT_AT];
    int whole = got > DSP_FRAME_WORDS_AT ? static_cast<int>(got - DSP_FRAME_WORDS_AT) / 2 : 0;
    if (words > whole)
        words = whole;
    int16_t samples[2 * DSP_FRAME_WORDS_MAX] = {};
    const uint8_t *word = frame + DSP_FRAME_WORDS_AT;
    int16_t *sample = samples;
    for (int k = 0; k < words; k++, word += 2, sample += 2) {
        sample[0] = static_cast<int16_t>(alaw2linear(word[1]));
        sample[1] = static_cast<int16_t>(alaw2linear(word[0]));
    }
    char keys[2 * DSP_FRAME_WORDS_MAX];
    dtmf_detect_samples(&dtmf_state, samples, 2 * words, keys, !password_being_keyed());
    uint16_t timestamp = static_cast<uint16_t>(frame[DSP_FRAME_TIMESTAMP_AT] |
                                               frame[DSP_FRAME_TIMESTAMP_AT + 1] << 8);
    fxo_channel *channel = static_cast<fxo_channel *>(ctx);
    for (int i = 0; i < 2 * words; i++)
        if (keys[i])
            fxo_channel_processKey(channel, keycode_conver(keys[i]), timestamp);
}
