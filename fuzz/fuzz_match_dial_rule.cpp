// The completion test over any plan, key by key: the plan is the loaded digit map (joined to
// the line plans of the store), the digits are any bytes. Every result is 0, 1 or 2, the four
// matching fields stay terminated texts, a complete number leaves no latch, and the pattern
// tests never read past a pattern that sits in a block of exactly its size.
#include "fuzz_board.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {
bool set_up()
{
    if (!fuzz_board::target_store("dialplan"))
        return false;
    fuzz_board::quiet_log(DL_DEBUG);
    const char *values[][2] = {
        {"USE_LOADED_DIGIT_MAP", "1"},
        {"L1_V_DIGIT_MAP", "0xxx|9x.|"},
        {"L1_P_DIGIT_MAP", "110|13xxxxxxxxx|0xxxxxxxxxx"},
        {"L2_P_DIGIT_MAP", "[1-3]5xx|9xxT"},
        {"ENDPOINT_TYPE", "H323"},
        {"H323_L1_IN_G2", "1"},
        {"H323_GROUP2_NUMBER", "8001"},
        {"H323_GROUP2_GW_PREFIX", "12"},
    };
    for (auto &kv : values)
        if (setsyscfg(kv[0], kv[1]) < 0)
            return false;
    digit_map_loaded = 1;
    return true;
}

std::unique_ptr<char[]> exact(const char *text, size_t n)
{
    std::unique_ptr<char[]> copy(new char[n + 1]);
    std::memcpy(copy.get(), text, n);
    copy[n] = '\0';
    return copy;
}

bool terminated(const char *field)
{
    return std::memchr(field, '\0', 128) != nullptr;
}
}  // namespace

// Input: flags (direction, line, whether to keep the fields of a previous collection), the
// digit count, the digits, then the plan.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = set_up();
    if (!ready)
        __builtin_trap();
    static fxo_channel channel;
    if (size < 2)
        return 0;
    int flags = data[0];
    size_t count = data[1] % 128;
    data += 2;
    size -= 2;
    if (count > size)
        count = size;
    char digits[128] = {};
    for (size_t i = 0; i < count; i++)
        digits[i] = data[i] ? static_cast<char>(data[i]) : '0';
    data += count;
    size -= count;
    size_t plan_len = strnlen(reinterpret_cast<const char *>(data), size);
    if (plan_len > DIGIT_MAP_SIZE - 1)
        plan_len = DIGIT_MAP_SIZE - 1;
    std::memcpy(d_plan_b, data, plan_len);
    d_plan_b[plan_len] = '\0';

    if (!(flags & 0x10))
        std::memset(&channel, 0, sizeof channel);
    channel.id = (flags >> 1) & 7;
    int direction = flags & 1;
    char keyed[128] = {};
    for (size_t i = 0; i < count; i++) {
        keyed[i] = digits[i];
        int result = match_dial_rule(&channel, keyed, direction);
        if (result < 0 || result > 2)
            __builtin_trap();
        if (!terminated(channel.prefix_rule) || !terminated(channel.complete_rule) ||
            !terminated(channel.matched_rule))
            __builtin_trap();
        if (result && (channel.prefix_rule[0] || channel.complete_rule[0]))
            __builtin_trap();
        if (channel.exact_matched != 0 && channel.exact_matched != 1)
            __builtin_trap();
    }

    auto number = exact(digits, count);
    for (const char *start = d_plan_b;;) {
        const char *bar = std::strchr(start, '|');
        size_t n = bar ? static_cast<size_t>(bar - start) : std::strlen(start);
        size_t pattern_len = strcspn(start, ":|");
        auto rule = exact(start, n);
        auto pattern = exact(start, pattern_len < n ? pattern_len : n);
        if (is_exact_rule(rule.get()) > 1 || matched_prefix(pattern.get(), number.get()) > 1)
            __builtin_trap();
        int whole = match_whole_rule(pattern.get(), number.get());
        if (whole < 0 || whole > 2)
            __builtin_trap();
        if (!bar)
            break;
        start = bar + 1;
    }
    return 0;
}
