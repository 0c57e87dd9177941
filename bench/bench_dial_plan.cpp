// The completion test per key on a full plan: the line's PSTN plan with its H.323 default
// rules, joined with a digit map converted from a file, 8191 characters in all, composed
// from the configuration store at every key as the daemon does. References measured in the
// same run: a plain strcmp scan of the same plan, and the 40 ms tick that the key has to fit
// far inside. The summary line gives the medians and the ratios.
#include "channel/fxo.h"
#include "dialplan/dial_plan.h"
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

const char line_map[] = "110|119|120|13xxxxxxxxx|15xxxxxxxxx|18xxxxxxxxx|9xxxxxxx:-9+0|";
const int tick_ns = 40 * 1000 * 1000;

std::string root;
std::string plan;  // the composed plan, as match_dial_rule builds it
int rule_count;
// Completes the last range rule of the map, so that each key walks the whole plan to latch it.
std::string number, number_rule;

void set(const char *key, const std::string &value)
{
    if (setsyscfg(key, value.c_str()) < 0) {
        std::fprintf(stderr, "cannot set %s\n", key);
        std::exit(1);
    }
}

void make_store()
{
    // tmpfs when there is one, as on the board.
    const char *base = std::getenv("TMPDIR");
    if (!base || !*base)
        base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/ata-bench-dialplan-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    root = tmpl;
    std::filesystem::create_directories(root + "/etc");
    std::filesystem::create_directories(root + "/tmp");
    path_set_root(root.c_str());
    if (store_open(nullptr) < 0) {
        std::fprintf(stderr, "cannot open the store under %s\n", root.c_str());
        std::exit(1);
    }
    set("USE_LOADED_DIGIT_MAP", "1");
    set("L1_P_DIGIT_MAP", line_map);
    // H.323 group numbering reads the most keys: membership of all eight groups.
    set("ENDPOINT_TYPE", "H323");
    set("H323_L1_IN_G2", "1");
    set("H323_L1_IN_G5", "1");
    set("H323_GROUP2_NUMBER", "8001");
    set("H323_GROUP2_GW_PREFIX", "12");
    set("H323_GROUP5_NUMBER", "8005");
    set("H323_GROUP5_GW_PREFIX", "15");
}

// A digit map file whose conversion fills the plan to exactly 8191 characters: range lines
// "NNN, 8" of 14 characters each, and a plain line for the rest.
void make_digit_map()
{
    char line_plan[DIAL_PLAN_SIZE] = {};
    get_pstn_dial_plan(0, line_plan);
    size_t want = DIGIT_MAP_SIZE - 1 - std::strlen(line_plan) - 1;
    std::string file;
    size_t converted = 0;
    for (int prefix = 100; converted + 14 <= want; prefix++) {
        file += std::to_string(prefix) + ", 8\n";
        converted += 14;
        char text[32];
        std::snprintf(text, sizeof text, "0%d12345678", prefix);
        number = text;
        std::snprintf(text, sizeof text, "0%dxxxxxxxx:", prefix);
        number_rule = text;
    }
    if (want > converted)
        file += std::string(want - converted - 1, '7') + "|\n";
    std::ofstream(root + "/tmp/digit_map") << file;
    load_digit_map();
    if (!digit_map_loaded || std::strlen(d_plan_b) != want) {
        std::fprintf(stderr, "digit map of %zu characters, wanted %zu\n", std::strlen(d_plan_b),
                     want);
        std::exit(1);
    }
    plan = std::string(line_plan) + "|" + d_plan_b;
    for (char c : plan)
        rule_count += c == '|';
    std::printf("digit map file %zu bytes, plan %zu characters, %d rules\n", file.size(),
                plan.size(), rule_count);
}

// One iteration is one key: the collection of the number starts again after its last key.
void BM_match_dial_rule_per_key(benchmark::State &state)
{
    fxo_channel channel;
    std::memset(&channel, 0, sizeof channel);
    char digits[32] = {};
    size_t keys = 0;
    int completed = 0;
    for (auto _ : state) {
        if (keys == number.size()) {
            keys = 0;
            std::memset(digits, 0, sizeof digits);
            std::memset(channel.matched_rule, 0, sizeof channel.matched_rule);
            channel.exact_matched = 0;
        }
        digits[keys] = number[keys];
        keys++;
        if (match_dial_rule(&channel, digits, 0) != 0)
            completed += keys == number.size() && channel.matched_rule == number_rule ? 1 : -1000;
    }
    if (completed <= 0 &&
        state.iterations() >= static_cast<benchmark::IterationCount>(number.size()))
        state.SkipWithError("the number did not complete its rule, or completed early");
}
BENCHMARK(BM_match_dial_rule_per_key)->Repetitions(15)->ReportAggregatesOnly(true);

// What the key costs in composing the plan alone: the PSTN plan from the store, joined with
// the map.
void BM_compose_plan(benchmark::State &state)
{
    for (auto _ : state) {
        char joined[DIGIT_MAP_SIZE];
        char line_plan[DIAL_PLAN_SIZE] = {};
        benchmark::DoNotOptimize(use_load_digit_map());
        size_t n = get_pstn_dial_plan(0, line_plan);
        std::memcpy(joined, line_plan, n);
        joined[n] = '|';
        std::strcpy(joined + n + 1, d_plan_b);
        benchmark::DoNotOptimize(joined);
    }
}
BENCHMARK(BM_compose_plan)->Repetitions(15)->ReportAggregatesOnly(true);

// The reference: every rule of the same plan copied out and compared with the digits.
void BM_strcmp_scan(benchmark::State &state)
{
    int equal = 0;
    for (auto _ : state) {
        const char *start = plan.c_str();
        for (const char *bar; (bar = std::strchr(start, '|')); start = bar + 1) {
            char rule[128];
            size_t n = bar - start < 127 ? bar - start : 127;
            std::memcpy(rule, start, n);
            rule[n] = '\0';
            equal += std::strcmp(rule, number.c_str()) == 0;
        }
        benchmark::DoNotOptimize(equal);
    }
}
BENCHMARK(BM_strcmp_scan)->Repetitions(15)->ReportAggregatesOnly(true);

// Keeps the median time per iteration, in ns, of each benchmark for the summary line.
class summary_reporter : public benchmark::ConsoleReporter {
public:
    std::unordered_map<std::string, double> median_ns;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Aggregate &&
                r.aggregate_name == "median")
                median_ns[r.run_name.function_name] = r.GetAdjustedRealTime() * 1e9 /
                                                      benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    // The info lines of every key would be the largest cost on a console; the board keeps
    // them in syslog. They are left out here.
    log_set_level(DL_FAIL);
    make_store();
    make_digit_map();

    benchmark::Initialize(&argc, argv);
    summary_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto key = reporter.median_ns.find("BM_match_dial_rule_per_key");
    auto compose = reporter.median_ns.find("BM_compose_plan");
    auto scan = reporter.median_ns.find("BM_strcmp_scan");
    if (key != reporter.median_ns.end() && compose != reporter.median_ns.end() &&
        scan != reporter.median_ns.end())
        std::printf("summary: match_dial_rule median %.1f us per key on a %zu-character plan of "
                    "%d rules (composition %.1f us of it); strcmp scan %.1f us, ratio %.2f; "
                    "%.4f%% of a 40 ms tick\n",
                    key->second / 1e3, plan.size(), rule_count, compose->second / 1e3,
                    scan->second / 1e3, key->second / scan->second, 100.0 * key->second / tick_ns);
    benchmark::Shutdown();

    store_close();
    std::filesystem::remove_all(root);
    return 0;
}
