#include "dialplan/dial_plan.h"

#include "channel/fxo.h"
#include "core/coordinator.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/store.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

char d_plan_b[DIGIT_MAP_SIZE];
int digit_map_loaded;

namespace {

const char star_rule[] = "*xx:star_cmd|";

bool present(const char *value)
{
    return value && *value;
}

// How much of text[0..n) goes into room characters without tearing a rule: all of it when it
// fits, else up to its last "|" within room (nothing when there is none).
size_t whole_rules(const char *text, size_t n, size_t room)
{
    if (n <= room)
        return n;
    while (room > 0 && text[room - 1] != '|')
        room--;
    return room;
}

void copy_text(char *out, size_t size, const char *text, size_t n)
{
    if (n > size - 1)
        n = size - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

struct map_writer {
    char *out;
    size_t len;
    bool cut;
};

// Appends n characters of text, or n "x" when text is null, as far as the map has room;
// anything that does not fit marks the map as cut.
void map_put(map_writer *w, const char *text, size_t n)
{
    if (w->cut)
        return;
    size_t room = DIGIT_MAP_SIZE - 1 - w->len;
    if (n > room) {
        n = room;
        w->cut = true;
    }
    if (text)
        std::memcpy(w->out + w->len, text, n);
    else
        std::memset(w->out + w->len, 'x', n);
    w->len += n;
}

// The count of a range line is read as the board's 32-bit strtoul reads it, whatever the
// width of long here: a magnitude beyond 32 bits saturates, a minus sign negates modulo 2^32.
uint32_t read_count(const char *s)
{
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        s++;
    }
    if (*s < '0' || *s > '9')
        return 0;
    unsigned long long v = std::strtoull(s, nullptr, 0);
    if (v > 0xFFFFFFFFull)
        return 0xFFFFFFFFu;
    uint32_t magnitude = static_cast<uint32_t>(v);
    return negative ? 0u - magnitude : magnitude;
}

void convert_line(map_writer *w, char *line)
{
    char *comma = std::strchr(line, ',');
    if (!comma) {
        map_put(w, line, std::strlen(line));
        return;
    }
    *comma = '\0';
    char *prefix = line;
    while (std::isspace(static_cast<unsigned char>(*prefix)))
        prefix++;
    if (char *space = std::strchr(prefix, ' '))
        *space = '\0';
    if (prefix[0] != '0')
        map_put(w, "0", 1);
    map_put(w, prefix, std::strlen(prefix));
    const char *count_text = comma + 1;
    while (std::isspace(static_cast<unsigned char>(*count_text)))
        count_text++;
    int32_t count = static_cast<int32_t>(read_count(count_text));
    if (count > 0)
        map_put(w, nullptr, static_cast<size_t>(count));
    map_put(w, ":|", 2);
}

// Adds "V:-V|", the rule that strips V from the front of a number. The first rule that does
// not fit ends the plan, which thus keeps its first whole rules.
void add_strip_rule(char *plan, size_t *len, bool *full, const char *value)
{
    if (*full || !present(value))
        return;
    size_t n = std::strlen(value);
    if (*len + 2 * n + 3 > DEFAULT_PLAN_SIZE - 1) {
        *full = true;
        return;
    }
    std::snprintf(plan + *len, DEFAULT_PLAN_SIZE - *len, "%s:-%s|", value, value);
    *len += 2 * n + 3;
}

int compose_line_plan(int line, int direction, char *plan)
{
    return direction ? get_voip_dial_plan(line, plan) : get_pstn_dial_plan(line, plan);
}

int read_decimal(const char *s)
{
    int v = 0;
    for (; *s >= '0' && *s <= '9'; s++)
        if (v < 100000)
            v = v * 10 + (*s - '0');
    return v;
}

// Bytes compare as unsigned, as the board's char is.
bool set_accepts(const char *set, const char *end, unsigned char c)
{
    for (const char *q = set; q < end; q++) {
        // A "-" with nothing on its right is an ordinary member: the set ends at its "]" or
        // at the end of the pattern, never beyond.
        if (*q == '-' && q + 1 < end) {
            unsigned char a = q == set ? 0 : static_cast<unsigned char>(q[-1]);
            unsigned char b = static_cast<unsigned char>(q[1]);
            unsigned char low = a < b ? a : b, high = a < b ? b : a;
            if (c > low && c <= high)
                return true;
        } else if (static_cast<unsigned char>(*q) == c) {
            return true;
        }
    }
    return false;
}

// Walks number and pattern[..end) together until either runs out or the pattern reaches a
// ".". False at the first element that refuses its digit; otherwise *pattern and *number are
// left where the walk stopped.
bool walk_pattern(const char **pattern, const char *end, const char **number)
{
    const char *p = *pattern, *d = *number;
    while (*d && p < end && *p != '.') {
        if (*p == '[') {
            const char *close = static_cast<const char *>(std::memchr(p + 1, ']', end - p - 1));
            if (!close)
                close = end;
            if (!set_accepts(p + 1, close, static_cast<unsigned char>(*d)))
                return false;
            p = close < end ? close + 1 : end;
        } else {
            if (*p != 'x' && *p != 'X' && *p != *d)
                return false;
            p++;
        }
        d++;
    }
    *pattern = p;
    *number = d;
    return true;
}

// What is left of the pattern once the walk stopped: 2 for a "." that ends it (or is followed
// only by "T") and for a final "T", else 0.
int open_end(const char *p, const char *end)
{
    if (p < end && *p == '.' && (p + 1 == end || (p[1] == 'T' && p + 2 == end)))
        return 2;
    if (p < end && *p == 'T' && p + 1 == end)
        return 2;
    return 0;
}

int prefix_fit(const char *pattern, const char *end, const char *number)
{
    bool wild = false;
    for (const char *p = pattern; p < end; p++)
        wild = wild || *p == 'x' || *p == 'X';
    const char *p = pattern, *d = number;
    if (!walk_pattern(&p, end, &d))
        return 0;
    if (p == end && (!*d || !wild))
        return 1;
    return open_end(p, end);
}

bool literal(const char *pattern, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (pattern[i] == 'x' || pattern[i] == 'X' || pattern[i] == '[')
            return false;
    return true;
}

int apply_rule(char *number, size_t number_size, const char *rule, size_t n)
{
    const char *action = rule;
    size_t action_len = n;
    if (const char *colon = static_cast<const char *>(std::memchr(rule, ':', n))) {
        size_t pattern_len = colon - rule;
        bool fits = literal(rule, pattern_len) ? std::strncmp(number, rule, pattern_len) == 0
                                               : prefix_fit(rule, colon, number) != 0;
        if (!fits)
            return -1;
        action = colon + 1;
        action_len = n - pattern_len - 1;
    }
    // An action is read up to 255 characters; whatever follows is ignored.
    char copy[256];
    copy_text(copy, sizeof copy, action, action_len);
    if (digits_normal_process(number, copy, number_size) == 0)
        return 0;
    if (digits_clear_process(number, copy) == 0)
        return 0;
    return star_cmd(copy);
}

// A rule with a wildcard: latch it when the digits reach its fixed beginning, and note when
// the digits complete it.
int try_wildcard_rule(fxo_channel *channel, const char *rule, const char *digits, int result)
{
    char pattern[128];
    copy_text(pattern, sizeof pattern, rule, std::strcspn(rule, ":"));
    if (!pattern[0])
        return result;
    if (matched_prefix(pattern, digits) == 1)
        copy_text(channel->prefix_rule, sizeof channel->prefix_rule, pattern, std::strlen(pattern));
    int m = match_whole_rule(pattern, digits);
    if (m == 1 || m == 2) {
        DEBUG_LOG(DL_INFO, "Matched success!");
        result = m;
        if (std::strcmp(channel->prefix_rule, pattern) == 0) {
            copy_text(channel->complete_rule, sizeof channel->complete_rule, pattern,
                      std::strlen(pattern));
            copy_text(channel->matched_rule, sizeof channel->matched_rule, rule, std::strlen(rule));
        }
    }
    return result;
}

int scan_plan(fxo_channel *channel, const char *plan, const char *digits)
{
    int result = 0;
    char rule[128];
    const char *start = plan;
    for (const char *bar; (bar = std::strchr(start, '|')); start = bar + 1) {
        copy_text(rule, sizeof rule, start, bar - start);
        if (!is_exact_rule(rule)) {
            result = try_wildcard_rule(channel, rule, digits, result);
            continue;
        }
        rule[std::strcspn(rule, ":")] = '\0';
        if (std::strcmp(rule, digits) == 0) {
            channel->exact_matched = 1;
            std::memset(channel->prefix_rule, 0, sizeof channel->prefix_rule);
            return result;
        }
    }
    copy_text(rule, sizeof rule, start, std::strlen(start));
    if (!is_exact_rule(rule) && !channel->exact_matched)
        result = try_wildcard_rule(channel, rule, digits, result);
    return result;
}

}  // namespace

void load_digit_map()
{
    std::memset(d_plan_b, 0, sizeof d_plan_b);
    char path[PATH_MAX];
    if (path_map("/tmp/digit_map", path, sizeof path) < 0)
        return;
    // Non-blocking, so that a FIFO at the path cannot hold up start-up.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    char text[4097] = {};
    ssize_t n = read(fd, text, 4096);
    if (n < 0)
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
    close(fd);
    if (n == 0) {
        DEBUG_LOG(DL_INFO, "No digit map loaded!");
        return;
    }
    parse_dial_plan(text, d_plan_b);
    digit_map_loaded = 1;
}

int parse_dial_plan(char *text, char *out)
{
    map_writer w = {out, 0, false};
    for (char *line = text;;) {
        char *newline = std::strchr(line, '\n');
        if (newline)
            *newline = '\0';
        convert_line(&w, line);
        if (!newline || w.cut)
            break;
        line = newline + 1;
    }
    if (w.cut) {
        // A map too long for its buffer keeps its whole rules: the rule torn at the limit, and
        // every line after it, are left out rather than matching numbers nobody wrote.
        while (w.len > 0 && out[w.len - 1] != '|')
            w.len--;
        DEBUG_LOG(DL_FAIL, "digit map longer than %d characters, %zu kept", DIGIT_MAP_SIZE - 1,
                  w.len);
    }
    out[w.len] = '\0';
    return static_cast<int>(w.len);
}

int use_load_digit_map()
{
    const char *use = getsyscfg("USE_LOADED_DIGIT_MAP");
    return use && std::strcmp(use, "1") == 0 && digit_map_loaded ? 1 : 0;
}

int get_digit_map(char *out, const char *line_plan)
{
    int n = std::snprintf(out, DIGIT_MAP_SIZE, "%s%s", d_plan_b, line_plan ? line_plan : "");
    return n < DIGIT_MAP_SIZE ? n : DIGIT_MAP_SIZE - 1;
}

int get_voip_dial_plan(int line, char *plan)
{
    size_t len = sizeof star_rule - 1;
    std::memcpy(plan, star_rule, len);
    const char *v = get_syscfg("L%d_V_DIGIT_MAP", line + 1);
    if (present(v)) {
        // A line map too long for the plan keeps its whole rules.
        size_t room = DIAL_PLAN_SIZE - 1 - len;
        size_t n = whole_rules(v, strnlen(v, room + 1), room);
        std::memcpy(plan + len, v, n);
        len += n;
    }
    plan[len] = '\0';
    return static_cast<int>(len);
}

int get_default_dial_plan(int line, char *plan)
{
    size_t len = std::strlen(plan);
    bool full = false;
    const char *type = getsyscfg("ENDPOINT_TYPE");
    if (type && std::strcmp(type, "H323") == 0) {
        int n = line + 1;
        const char *mode = getsyscfg("H323_CONFIG_MODE");
        bool single = mode && std::strcmp(mode, "SINGLE_MODE") == 0;
        bool per_line = mode && std::strcmp(mode, "LINE_MODE") == 0;
        if (single) {
            add_strip_rule(plan, &len, &full, getsyscfg("H323_PHONE_NUM"));
            add_strip_rule(plan, &len, &full, getsyscfg("H323_GW_PREFIX"));
        } else if (per_line) {
            add_strip_rule(plan, &len, &full, get_syscfg("H323_LINE%d_NUMBER", n));
            add_strip_rule(plan, &len, &full, get_syscfg("H323_LINE%d_GW_PREFIX", n));
        } else {
            for (int g = 1; g <= 8; g++) {
                const char *member = get_syscfg("H323_L%d_IN_G%d", n, g);
                if (!member || std::strcmp(member, "1") != 0)
                    continue;
                add_strip_rule(plan, &len, &full, get_syscfg("H323_GROUP%d_NUMBER", g));
                add_strip_rule(plan, &len, &full, get_syscfg("H323_GROUP%d_GW_PREFIX", g));
            }
        }
    }
    DEBUG_LOG(DL_INFO, "prefix=%s", plan);
    return static_cast<int>(len);
}

int get_pstn_dial_plan(int line, char *plan)
{
    size_t len = 0;
    const char *p = get_syscfg("L%d_P_DIGIT_MAP", line + 1);
    if (present(p)) {
        // A line map too long for the plan keeps its whole rules.
        len = whole_rules(p, strnlen(p, DIAL_PLAN_SIZE), DIAL_PLAN_SIZE - 1);
        copy_text(plan, DIAL_PLAN_SIZE, p, len);
    }
    char fallback[DEFAULT_PLAN_SIZE] = {};
    get_default_dial_plan(line, fallback);
    if (fallback[0]) {
        size_t sep = len > 0 && plan[len - 1] != '|' ? 1 : 0;
        size_t room = DIAL_PLAN_SIZE - 1 - len;
        // The default rules that do not fit are left out; the separator goes in only with a
        // whole rule behind it.
        size_t n = room > sep ? whole_rules(fallback, std::strlen(fallback), room - sep) : 0;
        if (n > 0) {
            if (sep)
                plan[len++] = '|';
            copy_text(plan + len, DIAL_PLAN_SIZE - len, fallback, n);
        }
    }
    DEBUG_LOG(DL_INFO, "dial_plan=%s", plan);
    return static_cast<int>(std::strlen(plan));
}

int match_dial_rule(fxo_channel *channel, const char *digits, int direction)
{
    if (!channel || !digits)
        return 0;
    char plan[DIGIT_MAP_SIZE];
    if (use_load_digit_map()) {
        char part[DIAL_PLAN_SIZE] = {};
        size_t len = compose_line_plan(channel->id, direction, part);
        std::memcpy(plan, part, len);
        plan[len++] = '|';
        // The map is joined up to its last whole rule that fits: the plan's final rule is
        // examined as a wildcard rule, and a torn one would end the number at the wrong length.
        size_t room = DIGIT_MAP_SIZE - 1 - len;
        size_t n = whole_rules(d_plan_b, strnlen(d_plan_b, room + 1), room);
        std::memcpy(plan + len, d_plan_b, n);
        plan[len + n] = '\0';
    } else {
        std::memset(plan, 0, DIAL_PLAN_SIZE);
        compose_line_plan(channel->id, direction, plan);
    }
    int result = plan[0] ? scan_plan(channel, plan, digits) : 0;
    if (std::strcmp(channel->complete_rule, channel->prefix_rule) != 0)
        return 0;
    std::memset(channel->prefix_rule, 0, sizeof channel->prefix_rule);
    std::memset(channel->complete_rule, 0, sizeof channel->complete_rule);
    return result;
}

int is_exact_rule(const char *rule)
{
    // A rule is judged by its first 255 characters; the completion test hands in at most 127.
    for (size_t i = 0; i < 255 && rule[i] && rule[i] != ':'; i++)
        if (rule[i] == 'x' || rule[i] == 'X')
            return 0;
    return 1;
}

int matched_prefix(const char *pattern, const char *digits)
{
    const char *p = pattern;
    bool fixed = true;  // with no digits, the start of the pattern counts as reached
    for (const char *d = digits; *d && *p; d++) {
        if (*p == 'x' || *p == 'X') {
            fixed = false;
            p++;
            continue;
        }
        if (*p == '[') {
            const char *dash = std::strchr(p + 1, '-');
            const char *close = dash ? std::strchr(dash + 1, ']') : nullptr;
            if (!close)
                return 0;
            int n = read_decimal(p + 1), m = read_decimal(dash + 1);
            int value = static_cast<unsigned char>(*d) - '0';
            if (value < (n < m ? n : m) || value > (n < m ? m : n))
                return 0;
            p = close + 1;
        } else {
            if (*p != *d)
                return 0;
            p++;
        }
        fixed = true;
    }
    return fixed && (*p == 'x' || *p == 'X' || *p == '\0') ? 1 : 0;
}

int match_whole_rule(const char *pattern, const char *digits)
{
    const char *p = pattern, *end = pattern + std::strlen(pattern), *d = digits;
    if (!walk_pattern(&p, end, &d))
        return 0;
    if (p == end && !*d)
        return 1;
    return open_end(p, end);
}

int dial_plan_matching(char *number, const char *plan, const char *remembered, size_t number_size)
{
    const char *search = present(remembered) ? remembered : plan;
    if (!present(search))
        return -1;
    DEBUG_LOG(DL_INFO, "dial plan: %s input: %s", search, number);
    for (const char *start = search;;) {
        const char *bar = std::strchr(start, '|');
        size_t n = bar ? static_cast<size_t>(bar - start) : std::strlen(start);
        int result = apply_rule(number, number_size, start, n);
        if (result >= 0)
            return result;
        if (!bar)
            return -1;
        start = bar + 1;
    }
}

int apply_dial_rule(char *number, const char *rule, size_t number_size)
{
    return apply_rule(number, number_size, rule, std::strlen(rule));
}

int is_literal_pattern(const char *rule)
{
    return literal(rule, std::strcspn(rule, ":")) ? 1 : 0;
}

int get_matching_prefix(const char *pattern, const char *number)
{
    return prefix_fit(pattern, pattern + std::strlen(pattern), number);
}

int digits_normal_process(char *number, const char *action, size_t number_size)
{
    char copy[256];
    copy_text(copy, sizeof copy, action, std::strlen(action));
    const char *demand = copy[0] != '-' && copy[0] != '+' ? copy : nullptr;
    const char *strip = nullptr, *insert = nullptr;
    char *dash = std::strchr(copy, '-');
    if (dash) {
        *dash = '\0';
        strip = dash + 1;
    }
    // After a leading "-" the "+" belongs to the strip text; after anything else a "+" behind
    // the "-" is part of what the number must begin with.
    if (char *plus = std::strchr(dash == copy ? dash + 1 : copy, '+')) {
        *plus = '\0';
        insert = plus + 1;
    }
    if ((demand && std::strncmp(number, demand, std::strlen(demand)) != 0) ||
        (strip && std::strncmp(number, strip, std::strlen(strip)) != 0)) {
        DEBUG_LOG(DL_CHECK, "CHECK POINT");
        return -1;
    }
    const char *rest = !demand && strip ? number + std::strlen(strip) : number;
    if (!present(insert) && rest == number)
        return 0;
    // A rewritten number that does not fit is cut at its end: its beginning is what routes
    // the call. The new number holds at most 255 characters, the caller's buffer
    // number_size - 1.
    char fresh[256];
    std::snprintf(fresh, sizeof fresh, "%s%s", insert ? insert : "", rest);
    copy_text(number, number_size, fresh, std::strlen(fresh));
    return 0;
}

int digits_clear_process(char *number, const char *action)
{
    if (action[0] != 'x' && action[0] != 'X')
        return -1;
    number[0] = '\0';
    return 0;
}

int star_cmd(const char *action)
{
    if (strncasecmp(action, "star_cmd", 8) != 0)
        return -1;
    DEBUG_LOG(DL_INFO, "star cmd");
    return 2;
}
