// Settings look-ups: an unchanged store of 200 keys (or --keys=N) against a std::unordered_map
// find of the same keys measured in the same run (the summary line gives the ratio), and what
// a look-up costs right after a change and without the shared change counter.
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/store.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// Keys in the store; --keys=N on the command line sets another size.
int key_count = 200;

std::vector<std::string> keys, values;
std::string counted_root, plain_root;

void make_root(std::string *root, bool with_tmp)
{
    // tmpfs when there is one, as on the board, so that the writes of the change benchmark
    // cost what they cost there.
    const char *base = std::getenv("TMPDIR");
    if (!base || !*base)
        base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/ata-bench-store-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    *root = tmpl;
    std::filesystem::create_directories(*root + "/etc");
    if (with_tmp)
        std::filesystem::create_directories(*root + "/tmp");
    std::ofstream conf(*root + "/etc/ata.conf");
    for (int i = 0; i < key_count; i++)
        conf << keys[i] << '=' << values[i] << '\n';
}

void use_root(const std::string &root)
{
    store_close();
    path_set_root(root.c_str());
    if (store_open(nullptr) < 0 || !getsyscfg(keys[0].c_str())) {
        std::fprintf(stderr, "cannot open the store under %s\n", root.c_str());
        std::exit(1);
    }
}

void BM_store_lookup(benchmark::State &state)
{
    use_root(counted_root);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(getsyscfg(keys[i].c_str()));
        i = i + 1 == keys.size() ? 0 : i + 1;
    }
}
BENCHMARK(BM_store_lookup);

void BM_unordered_map_find(benchmark::State &state)
{
    std::unordered_map<std::string, std::string> map;
    for (int k = 0; k < key_count; k++)
        map.emplace(keys[k], values[k]);
    size_t i = 0;
    for (auto _ : state) {
        auto it = map.find(keys[i]);
        benchmark::DoNotOptimize(it->second.data());
        i = i + 1 == keys.size() ? 0 : i + 1;
    }
}
BENCHMARK(BM_unordered_map_find);

// The first look-up after a write re-reads and re-parses the files.
void BM_store_lookup_after_change(benchmark::State &state)
{
    use_root(counted_root);
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        setsyscfg("GSM_SIGNAL", (n++ & 1) ? "20" : "21");
        state.ResumeTiming();
        benchmark::DoNotOptimize(getsyscfg(keys[0].c_str()));
    }
    store_unset("GSM_SIGNAL");
}
BENCHMARK(BM_store_lookup_after_change)->Iterations(20000);

// A process that cannot map the change counter checks the files on every look-up.
void BM_store_lookup_without_counter(benchmark::State &state)
{
    use_root(plain_root);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(getsyscfg(keys[i].c_str()));
        i = i + 1 == keys.size() ? 0 : i + 1;
    }
}
BENCHMARK(BM_store_lookup_without_counter);

// Keeps each benchmark's time per iteration in ns for the summary line; with repetitions,
// their mean.
class summary_reporter : public benchmark::ConsoleReporter {
public:
    // Plain text: the summary lines are read by scripts, and colour codes would lead them.
    summary_reporter() : ConsoleReporter(OO_Tabular) {}

    std::unordered_map<std::string, double> ns;
    std::unordered_map<std::string, bool> from_mean;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            bool mean = r.run_type == Run::RT_Aggregate && r.aggregate_name == "mean";
            const std::string &name = r.run_name.function_name;
            if (r.error_occurred || (!mean && (r.run_type != Run::RT_Iteration || from_mean[name])))
                continue;
            ns[name] = r.GetAdjustedRealTime() * 1e9 /
                       benchmark::GetTimeUnitMultiplier(r.time_unit);
            from_mean[name] = mean;
        }
    }
};

}  // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--keys=", 7) != 0)
            continue;
        key_count = std::atoi(argv[i] + 7);
        if (key_count < 1 || key_count > 100000) {
            std::fprintf(stderr, "--keys takes 1 to 100000\n");
            return 2;
        }
        // Not one of the benchmark library's own flags.
        for (int k = i; k + 1 < argc; k++)
            argv[k] = argv[k + 1];
        argc--;
        i--;
    }
    const char *names[] = {"FW_NUM_TO_PSTN", "FW_NUM_TO_VOIP", "V_DIGIT_MAP", "P_DIGIT_MAP", "LED",
                           "DISABLE_OUT",    "DISABLE_IN",     "SETTING"};
    for (int i = 0; i < key_count; i++) {
        char text[64];
        std::snprintf(text, sizeof text, "L%d_%s_%d", i % 8 + 1, names[i / 8 % 8], i);
        keys.push_back(text);
        std::snprintf(text, sizeof text, "value-%d", i * 7919);
        values.push_back(text);
    }
    // The store says once per open that it has no change counter; the benchmark opens often.
    log_set_level(DL_FAIL);
    make_root(&counted_root, true);
    make_root(&plain_root, false);

    benchmark::Initialize(&argc, argv);
    summary_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto store = reporter.ns.find("BM_store_lookup");
    auto map = reporter.ns.find("BM_unordered_map_find");
    if (store != reporter.ns.end() && map != reporter.ns.end())
        std::printf("summary: %d keys: store look-up %.1f ns, unordered_map find %.1f ns, "
                    "ratio %.2f\n",
                    key_count, store->second, map->second, store->second / map->second);
    benchmark::Shutdown();

    store_close();
    std::filesystem::remove_all(counted_root);
    std::filesystem::remove_all(plain_root);
    return 0;
}
