// Digit map file text of any shape: the converted map is always a terminated text that fits
// its buffer, a map cut to fit keeps whole rules only, and a file without range lines comes
// out as its lines run together.
#include "dialplan/dial_plan.h"
#include "platform/log.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {
bool cut_logged;
void note(int level, const char *, const char *, int, const char *)
{
    if (level == DL_FAIL)
        cut_logged = true;
}

// A whole-rule cut of text to at most limit characters.
std::string whole_rules(const std::string &text, size_t limit)
{
    if (text.size() <= limit)
        return text;
    size_t n = limit;
    while (n > 0 && text[n - 1] != '|')
        n--;
    return text.substr(0, n);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        log_set_level(DL_DEBUG);
        log_set_sink(note);
        return true;
    }();
    (void)ready;
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    std::string original(text.data());
    static char out[DIGIT_MAP_SIZE];
    std::memset(out, 'Z', sizeof out);
    cut_logged = false;
    int n = parse_dial_plan(text.data(), out);
    if (n < 0 || n >= DIGIT_MAP_SIZE || std::strlen(out) != static_cast<size_t>(n))
        __builtin_trap();
    if (std::strchr(out, '\n'))
        __builtin_trap();
    if (cut_logged && n > 0 && out[n - 1] != '|')
        __builtin_trap();
    if (original.find(',') == std::string::npos) {
        std::string joined;
        for (char c : original)
            if (c != '\n')
                joined += c;
        if (whole_rules(joined, DIGIT_MAP_SIZE - 1) != out)
            __builtin_trap();
    }
    return 0;
}
