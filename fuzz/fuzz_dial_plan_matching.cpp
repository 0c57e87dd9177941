// Rewriting any number by any plan into a buffer of any size: the result is -1, 0 or 2, the
// number never outgrows its buffer (a block of exactly that size), it is left alone unless a
// rule fitted with 0, and the whole plan answers as its first rule that answers at all.
#include "fuzz_board.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {
std::unique_ptr<char[]> exact(const char *text, size_t n)
{
    std::unique_ptr<char[]> copy(new char[n + 1]);
    std::memcpy(copy.get(), text, n);
    copy[n] = '\0';
    return copy;
}

// Takes a text of data[0] % 256 bytes (NUL bytes ending it early) from the input.
std::string take(const uint8_t **data, size_t *size)
{
    if (*size == 0)
        return "";
    size_t n = **data;
    (*data)++;
    (*size)--;
    if (n > *size)
        n = *size;
    std::string text(reinterpret_cast<const char *>(*data),
                     strnlen(reinterpret_cast<const char *>(*data), n));
    *data += n;
    *size -= n;
    return text;
}
}  // namespace

// Input: the number's buffer size, the number, the remembered rule, then the plan.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (fuzz_board::quiet_log(DL_DEBUG), true);
    (void)ready;
    if (size < 1)
        return 0;
    size_t number_size = 1 + data[0] % 160;
    data++;
    size--;
    std::string number = take(&data, &size).substr(0, number_size - 1);
    std::string remembered = take(&data, &size);
    std::string plan(reinterpret_cast<const char *>(data),
                     strnlen(reinterpret_cast<const char *>(data), size));

    std::unique_ptr<char[]> buffer(new char[number_size]);
    std::memcpy(buffer.get(), number.c_str(), number.size() + 1);
    auto plan_copy = exact(plan.data(), plan.size());
    auto remembered_copy = exact(remembered.data(), remembered.size());
    int result = dial_plan_matching(buffer.get(), plan_copy.get(), remembered_copy.get(),
                                    number_size);
    if (result != -1 && result != 0 && result != 2)
        __builtin_trap();
    if (std::strlen(buffer.get()) >= number_size)
        __builtin_trap();
    if (result != 0 && number != buffer.get())
        __builtin_trap();
    if (plan != plan_copy.get() || remembered != remembered_copy.get())
        __builtin_trap();

    // Rule by rule: the first rule to answer 0 or more gives the plan's answer and number.
    const std::string &search = remembered.empty() ? plan : remembered;
    int expected = -1;
    std::string expected_number = number;
    for (size_t start = 0; !search.empty();) {
        size_t bar = search.find('|', start);
        std::string rule = search.substr(start, bar == std::string::npos ? std::string::npos
                                                                         : bar - start);
        std::unique_ptr<char[]> one(new char[number_size]);
        std::memcpy(one.get(), number.c_str(), number.size() + 1);
        auto rule_copy = exact(rule.data(), rule.size());
        int r = apply_dial_rule(one.get(), rule_copy.get(), number_size);
        std::string pattern = rule.substr(0, rule.find(':'));
        auto pattern_copy = exact(pattern.data(), pattern.size());
        if (get_matching_prefix(pattern_copy.get(), number.c_str()) > 2 ||
            is_literal_pattern(rule_copy.get()) > 1)
            __builtin_trap();
        if (r >= 0) {
            expected = r;
            expected_number = one.get();
            break;
        }
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    if (result != expected || expected_number != buffer.get())
        __builtin_trap();
    return 0;
}
