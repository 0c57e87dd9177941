// The in-band DTMF detector against its plain form and against spandsp's dtmf_rx, on the same
// 16-bit audio in the same run, fed a frame (80 samples) at a time as a stream delivers it.
// Prints ns per sample of each and the ratio of ours to spandsp's, for the path the detector
// takes here and for the portable path; the goal is 1.0 or below for the first, 1.5 for the
// second. spandsp is optional: with its header present the library is loaded at run time.
// Built with ATA_BENCH_PAIRED_ONLY (the cross build, which has no benchmark library for the
// board), only the paired rounds run.
#include "dsp/dtmf_detect.h"

#ifndef ATA_BENCH_PAIRED_ONLY
#include <benchmark/benchmark.h>
#else
namespace benchmark {
template <class T>
void DoNotOptimize(T &&value)
{
    asm volatile("" : : "g"(&value) : "memory");
}
}  // namespace benchmark
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#if __has_include(<spandsp.h>)
#include <dlfcn.h>
#include <spandsp.h>
#define HAVE_SPANDSP 1
#endif

namespace {

constexpr int kRate = 8000;
constexpr int kFrame = 80;
constexpr int kSeconds = 60;

// A minute of keys at several levels, pauses, noise and voice-like harmonics.
const std::vector<int16_t> &audio()
{
    static std::vector<int16_t> samples = [] {
        const double rows[4] = {697, 770, 852, 941}, columns[4] = {1209, 1336, 1477, 1633};
        std::vector<int16_t> s(static_cast<size_t>(kSeconds) * kRate);
        uint32_t rng = 1;
        auto noise = [&rng] {
            rng = rng * 1664525u + 1013904223u;
            return static_cast<double>(static_cast<int32_t>(rng)) / 2147483648.0;
        };
        for (size_t n = 0; n < s.size(); n++) {
            size_t part = n / 2000, t = n % 2000;
            double v = 0;
            switch (part % 4) {
            case 0:
                v = 5000 * std::sin(2 * M_PI * rows[part / 4 % 4] * t / kRate) +
                    4000 * std::sin(2 * M_PI * columns[part / 16 % 4] * t / kRate);
                break;
            case 1:
                v = 50 * noise();
                break;
            case 2:
                for (int h = 1; h <= 10; h++)
                    v += 2500.0 / h * std::sin(2 * M_PI * h * (120 + part % 7 * 15) * t / kRate);
                break;
            default:
                v = 6000 * noise();
                break;
            }
            s[n] = static_cast<int16_t>(std::fmax(-32768, std::fmin(32767, v)));
        }
        return s;
    }();
    return samples;
}

// One pass of the detector over the whole minute through path, a frame at a time; the keys
// it reported.
int detector_pass(dtmf_path path)
{
    const std::vector<int16_t> &s = audio();
    char keys[kFrame];
    int reported = 0;
    dtmf_detector d = {};
    for (size_t at = 0; at + kFrame <= s.size(); at += kFrame) {
        dtmf_detect_samples_on(path, &d, s.data() + at, kFrame, keys, 0);
        for (char k : keys)
            reported += k != 0;
    }
    benchmark::DoNotOptimize(d);
    return reported;
}

#ifndef ATA_BENCH_PAIRED_ONLY
void per_sample(benchmark::State &state)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(audio().size()));
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(audio().size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void run_detector(benchmark::State &state, dtmf_path path)
{
    int reported = 0;
    for (auto _ : state)
        reported += detector_pass(path);
    benchmark::DoNotOptimize(reported);
    per_sample(state);
}

// The path the detector takes on this processor.
void BM_detector(benchmark::State &state)
{
    run_detector(state, dtmf_path_chosen());
}
BENCHMARK(BM_detector)->Unit(benchmark::kMillisecond);

void BM_detector_portable(benchmark::State &state)
{
    run_detector(state, DTMF_PATH_PORTABLE);
}
BENCHMARK(BM_detector_portable)->Unit(benchmark::kMillisecond);

void BM_detector_plain(benchmark::State &state)
{
    const std::vector<int16_t> &s = audio();
    int reported = 0;
    for (auto _ : state) {
        dtmf_detector d = {};
        for (int16_t sample : s)
            reported += dtmf_decode_scalar(&d, sample, 0) != 0;
        benchmark::DoNotOptimize(d);
    }
    benchmark::DoNotOptimize(reported);
    per_sample(state);
}
BENCHMARK(BM_detector_plain)->Unit(benchmark::kMillisecond);
#endif

#ifdef HAVE_SPANDSP
struct spandsp_rx {
    decltype(&dtmf_rx_init) init = nullptr;
    decltype(&dtmf_rx) rx = nullptr;
    decltype(&dtmf_rx_free) free = nullptr;
};

// Loaded by name so that the benchmark needs no link flags of its own.
const spandsp_rx *spandsp()
{
    static spandsp_rx lib;
    static bool tried = false;
    if (!tried) {
        tried = true;
        void *handle = dlopen("libspandsp.so.2", RTLD_NOW | RTLD_LOCAL);
        if (handle) {
            lib.init = reinterpret_cast<decltype(&dtmf_rx_init)>(dlsym(handle, "dtmf_rx_init"));
            lib.rx = reinterpret_cast<decltype(&dtmf_rx)>(dlsym(handle, "dtmf_rx"));
            lib.free = reinterpret_cast<decltype(&dtmf_rx_free)>(dlsym(handle, "dtmf_rx_free"));
        }
    }
    return lib.init && lib.rx && lib.free ? &lib : nullptr;
}

void count_digits(void *user_data, const char *, int len)
{
    *static_cast<int *>(user_data) += len;
}

// The same pass through spandsp's receiver.
int spandsp_pass(const spandsp_rx *lib)
{
    const std::vector<int16_t> &s = audio();
    int reported = 0;
    dtmf_rx_state_t *rx = lib->init(nullptr, count_digits, &reported);
    for (size_t at = 0; at + kFrame <= s.size(); at += kFrame)
        lib->rx(rx, s.data() + at, kFrame);
    lib->free(rx);
    return reported;
}

#ifndef ATA_BENCH_PAIRED_ONLY
void BM_spandsp(benchmark::State &state)
{
    const spandsp_rx *lib = spandsp();
    if (!lib) {
        state.SkipWithError("libspandsp.so.2 cannot be loaded");
        return;
    }
    int reported = 0;
    for (auto _ : state)
        reported += spandsp_pass(lib);
    benchmark::DoNotOptimize(reported);
    per_sample(state);
}
BENCHMARK(BM_spandsp)->Unit(benchmark::kMillisecond);
#endif
#endif

#ifndef ATA_BENCH_PAIRED_ONLY
// Keeps each benchmark's ns per sample for the closing ratio: the median of repetitions when
// there are any, else the best single run.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    // Plain text: the summary lines are read by scripts, and colour codes would lead them.
    ratio_reporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            auto it = run.counters.find("ns_per_sample");
            if (run.error_occurred || it == run.counters.end())
                continue;
            double value = it->second.value * 1e9;
            const std::string &name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median")
                    median[name] = value;
            } else if (!best.count(name) || value < best[name]) {
                best[name] = value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double ns(const std::string &name) const
    {
        auto m = median.find(name);
        if (m != median.end())
            return m->second;
        auto b = best.find(name);
        return b != best.end() ? b->second : -1;
    }
    std::map<std::string, double> median, best;
};
#endif

#ifdef HAVE_SPANDSP
double seconds_of(auto &&pass)
{
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    benchmark::DoNotOptimize(pass());
    clock_gettime(CLOCK_MONOTONIC, &b);
    return static_cast<double>(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) * 1e-9;
}

double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

#if defined(__x86_64__)
// The core's clock in GHz: a chain of dependent additions, one a cycle on every x86-64 core,
// timed. Beside a pass's ns per sample it gives the cycles, and with the count of instructions
// in a loop the instructions a cycle that the core sustains.
double core_ghz()
{
    long steps = 5000000, chain = 0;
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    __asm__ volatile("1:\n\t"
                     "add $1, %0\n\t"
                     "add $1, %0\n\t"
                     "add $1, %0\n\t"
                     "add $1, %0\n\t"
                     "dec %1\n\t"
                     "jnz 1b"
                     : "+r"(chain), "+r"(steps));
    clock_gettime(CLOCK_MONOTONIC, &b);
    double seconds = static_cast<double>(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) * 1e-9;
    return static_cast<double>(chain) / seconds * 1e-9;
}
#endif

// On a shared or virtual machine the speed of the core drifts by tens of percent between
// runs a second apart, which the separate benchmarks above take into their ratio. Here the
// detector's own path, its portable path and spandsp run back to back on the same minute, in
// an order reversed every other round, round after round; the ratio of each pair sees nearly
// the same machine, and their median is the figure.
void paired_rounds(int rounds)
{
    const spandsp_rx *lib = spandsp();
    if (!lib || rounds < 1) {
        std::printf("paired rounds: not measured (libspandsp.so.2 cannot be loaded)\n");
        return;
    }
    struct measured {
        const char *name;
        dtmf_path path;
        std::vector<double> seconds, ratios;
    };
    measured ours[] = {{"detector", dtmf_path_chosen(), {}, {}},
                       {"portable", DTMF_PATH_PORTABLE, {}, {}}};
    // The audio made and every pass run once before the rounds, so that the first round's pair
    // does not carry the making, nor an emulator's first translation of the code.
    benchmark::DoNotOptimize(spandsp_pass(lib));
    for (const measured &m : ours)
        benchmark::DoNotOptimize(detector_pass(m.path));
    std::vector<double> theirs, ghz;
    for (int r = 0; r < rounds; r++) {
#if defined(__x86_64__)
        ghz.push_back(core_ghz());
#endif
        double a[2], b = 0;
        if (r % 2 == 0)
            b = seconds_of([lib] { return spandsp_pass(lib); });
        for (int k = 0; k < 2; k++) {
            const measured &m = ours[r % 2 ? 1 - k : k];
            a[&m - ours] = seconds_of([&m] { return detector_pass(m.path); });
        }
        if (r % 2)
            b = seconds_of([lib] { return spandsp_pass(lib); });
        theirs.push_back(b);
        for (int k = 0; k < 2; k++) {
            ours[k].seconds.push_back(a[k]);
            ours[k].ratios.push_back(a[k] / b);
        }
    }
    double n = static_cast<double>(audio().size()) * 1e-9;
    std::printf("paired rounds: %d, detector %.2f ns per sample, spandsp %.2f (medians; "
                "fastest %.2f and %.2f); the detector takes the %s path\n",
                rounds, median_of(ours[0].seconds) / n, median_of(theirs) / n,
                *std::min_element(ours[0].seconds.begin(), ours[0].seconds.end()) / n,
                *std::min_element(theirs.begin(), theirs.end()) / n, dtmf_path_name(ours[0].path));
    std::printf("paired rounds: portable %.2f ns per sample (median; fastest %.2f)\n",
                median_of(ours[1].seconds) / n,
                *std::min_element(ours[1].seconds.begin(), ours[1].seconds.end()) / n);
    if (!ghz.empty())
        std::printf("paired rounds: the core's clock %.2f GHz (median of the rounds; a chain of "
                    "dependent additions)\n",
                    median_of(ghz));
    for (measured &m : ours) {
        std::vector<double> &v = m.ratios;
        std::sort(v.begin(), v.end());
        std::printf("ratio %s/spandsp, paired: %.3f (median of the rounds' ratios; "
                    "quartiles %.3f to %.3f)\n",
                    m.name, v[v.size() / 2], v[v.size() / 4], v[v.size() * 3 / 4]);
    }
}
#endif

}  // namespace

int main(int argc, char **argv)
{
    int rounds = 201;
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--rounds=", 9) != 0)
            continue;
        rounds = std::atoi(argv[i] + 9);
        // Not one of the benchmark library's own flags.
        for (int k = i; k + 1 < argc; k++)
            argv[k] = argv[k + 1];
        argc--;
        i--;
    }
#ifndef ATA_BENCH_PAIRED_ONLY
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const char *names[] = {"BM_detector", "BM_detector_portable", "BM_detector_plain",
                           "BM_spandsp"};
    for (const char *name : names)
        if (reporter.ns(name) > 0)
            std::printf("%-20s %6.2f ns per sample\n", name, reporter.ns(name));
    double ours = reporter.ns("BM_detector"), theirs = reporter.ns("BM_spandsp");
    if (ours > 0 && theirs > 0)
        std::printf("ratio detector/spandsp: %.2f (goal 1.0 or below)\n", ours / theirs);
    else
        std::printf("ratio detector/spandsp: not measured\n");
#else
    if (argc > 1) {
        std::fprintf(stderr, "usage: %s [--rounds=N]\n", argv[0]);
        return 1;
    }
#endif
#ifdef HAVE_SPANDSP
    paired_rounds(rounds);
#else
    std::printf("paired rounds: not measured (no spandsp header at build time)\n");
#endif
    return 0;
}
