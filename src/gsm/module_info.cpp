/*
 * Asks the module for its serial number, card identities and operator, and handles USSD requests,
 * storing the results as settings. gsm_query_facts queues the queries; when one is written,
 * fact_written marks it as waiting, and gsm_info_line then tries incoming lines against it until
 * OK, an error or the timer ends it. A USSD request runs on its own state, one at a time: gsm_ussd
 * queues it, and gsm_ussd_report or a timer finishes it. Both parts create their timers on first
 * use, and gsm_info_close destroys them.
 */
#include "gsm/module_info.h"

#include "gsm/gsm.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/store.h"
#include "support/utils.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <strings.h>

namespace {

// A module that takes a query but never ends its answer must not leave the next lines taken
// for it.
constexpr int fact_wait_ms = 3000;
constexpr int ussd_wait_ms = 30000;
constexpr size_t ussd_code_max = 32;
constexpr int ussd_delay_ms = 1000;

// Decides how fact_value reads an answer: a run of 6 to 22 digits or hex digits that fills the
// line, or a name between quotes.
enum fact_kind { FACT_DIGITS, FACT_HEX_DIGITS, FACT_QUOTED };

const struct fact {
    const char *command;
    const char *name;    // in the log
    const char *prefix;  // an answer may come with it, as some modules give it
    fact_kind kind;
} facts[] = {
    {"AT+CGSN", "serial number (IMEI)", "+CGSN:", FACT_DIGITS},
    {"AT+CIMI", "subscriber identity (IMSI)", "+CIMI:", FACT_DIGITS},
    // Card numbers may end in the hex digit F that pads them to an even length.
    {"AT+CCID", "SIM card identity (ICCID)", "+CCID:", FACT_HEX_DIGITS},
    {"AT+COPS?", "network operator", "+COPS:", FACT_QUOTED},
};

// Each key by name, so that every key the daemon writes can be found in its sources.
void publish_fact(int index, const char *value)
{
    // The cases follow the order of facts, so a row added or moved there needs the same change
    // here; default takes the operator.
    switch (index) {
    case 0:
        setsyscfg("GSM_IMEI", value);
        break;
    case 1:
        setsyscfg("GSM_IMSI", value);
        break;
    case 2:
        setsyscfg("GSM_ICCID", value);
        break;
    default:
        setsyscfg("GSM_OPERATOR", value);
        break;
    }
}

int waiting_fact = -1;  // index into facts of the query whose answer is due, or -1
// 1 once the answer line has been seen, usable or not, while the closing OK is still due. Lines
// that come in between then go to the other readers.
int fact_answered;
ata_timer *fact_timer;

char ussd_code[ussd_code_max + 1];
int ussd_waiting;
void (*ussd_answered)(const char *, void *);
void *ussd_context;
ata_timer *ussd_timer;

// The line without its carriage return and the blanks around it.
void trimmed(const char *line, char *out, size_t size)
{
    while (*line == ' ')
        line++;
    std::snprintf(out, size, "%s", line);
    size_t n = std::strlen(out);
    while (n > 0 && (out[n - 1] == '\r' || out[n - 1] == ' '))
        out[--n] = '\0';
}

void fact_done()
{
    waiting_fact = -1;
    fact_answered = 0;
    stop_timer(fact_timer);
}

// A query whose answer came without a closing OK ends here silently, since its value is already
// stored.
void fact_timed_out(void *)
{
    if (waiting_fact >= 0 && !fact_answered)
        DEBUG_LOG(DL_FAIL, "module: no %s: no answer", facts[waiting_fact].name);
    fact_done();
}

// context is the index into facts, not an address. The wait starts when the query is written,
// since it may have stood in the queue behind the settings for longer than fact_wait_ms. A query
// still open at that moment is replaced.
void fact_written(void *context)
{
    waiting_fact = static_cast<int>(reinterpret_cast<intptr_t>(context));
    fact_answered = 0;
    if (!fact_timer)
        fact_timer = create_timer(fact_wait_ms, nullptr, fact_timed_out);
    start_timer(fact_timer, 1);
}

// The value of an answer line for the fact, or 0 when the line is not one.
int fact_value(const fact &f, const char *text, char *value, size_t size)
{
    if (begins_nocase(text, f.prefix)) {
        text += std::strlen(f.prefix);
        while (*text == ' ')
            text++;
    } else if (f.kind == FACT_QUOTED) {
        // Digits are recognised without the prefix, but a quoted name is not: other lines may hold
        // quotes too.
        return 0;
    }
    if (f.kind == FACT_QUOTED) {
        // "+COPS: 0,0,"Name"": the name between the first and the last quote.
        const char *open = std::strchr(text, '"');
        // Searching from behind the first quote means that a line with a single quote has no
        // close. The -1 then says that this was the answer but held no usable name, unlike 0 for a
        // line that is something else.
        const char *close = open ? std::strrchr(open + 1, '"') : nullptr;
        if (!close)
            return -1;
        size_t n = static_cast<size_t>(close - open - 1);
        if (n == 0 || n >= size)
            return -1;
        for (size_t i = 0; i < n; i++)
            if (!std::isprint(static_cast<unsigned char>(open[1 + i])))
                return -1;
        std::memcpy(value, open + 1, n);
        value[n] = '\0';
        return 1;
    }
    if (*text == '"')
        text++;
    size_t n = std::strspn(text,
                           f.kind == FACT_HEX_DIGITS ? "0123456789ABCDEFabcdef" : "0123456789");
    const char *rest = text + n;
    if (*rest == '"')
        rest++;
    // The digits must fill the rest of the line. A bare "123456789012345" gives n = 15 and is
    // taken; "12345" is too short and is left to the other readers.
    if (n < 6 || n > 22 || *rest || n >= size)
        return 0;
    std::memcpy(value, text, n);
    value[n] = '\0';
    return 1;
}

// Clears the callback along with the flag, so a request's answer is delivered at most once.
void ussd_done()
{
    ussd_waiting = 0;
    ussd_answered = nullptr;
    ussd_context = nullptr;
    stop_timer(ussd_timer);
}

// The caller's callback is not run on a timeout. An answer that comes later is still stored, but
// nobody is told.
void ussd_timed_out(void *)
{
    if (ussd_waiting)
        DEBUG_LOG(DL_FAIL, "USSD %s: no answer within %d s", ussd_code, ussd_wait_ms / 1000);
    ussd_done();
}

// Reads four hex digits, which the caller has to provide: "00E9" gives 14 * 16 + 9 = 233. unit is
// left alone when one of them is no hex digit.
int hex_unit(const char *p, unsigned long *unit)
{
    unsigned long v = 0;
    for (int i = 0; i < 4; i++) {
        int digit = hex_value(p[i]);
        if (digit < 0)
            return 0;
        v = v * 16 + static_cast<unsigned long>(digit);
    }
    *unit = v;
    return 1;
}

}  // namespace

// The index travels as the callback's context, so that fact_written knows which query went out.
void gsm_query_facts()
{
    for (size_t i = 0; i < std::size(facts); i++)
        gsm_queue_query(facts[i].command, fact_written, reinterpret_cast<void *>(i));
}

// Returns 1 when the line belonged to the waiting query and is used up, 0 when other readers
// should have it. With no query waiting it claims nothing, not even OK.
int gsm_info_line(const char *line)
{
    if (waiting_fact < 0)
        return 0;
    const fact &f = facts[waiting_fact];
    char text[256];
    trimmed(line, text, sizeof text);
    // The module's echo of the query, and the blank lines around its answer.
    if (!*text || strcasecmp(text, f.command) == 0)
        return 1;
    if (std::strcmp(text, "OK") == 0) {
        if (!fact_answered)
            DEBUG_LOG(DL_FAIL, "module: no %s in its answer", f.name);
        fact_done();
        return 1;
    }
    if (begins_nocase(text, "ERROR") || begins_nocase(text, "+CME ERROR")) {
        DEBUG_LOG(DL_FAIL, "module: no %s: %s", f.name, text);
        fact_done();
        return 1;
    }
    char value[128];
    int got = fact_answered ? 0 : fact_value(f, text, value, sizeof value);
    if (got < 0) {
        DEBUG_LOG(DL_FAIL, "module: no %s: %s", f.name, text);
        // Counts as answered although nothing was stored, so the OK that follows does not log a
        // second failure.
        fact_answered = 1;
        return 1;
    }
    // A notice that arrives between the query and its answer ends up here and is passed on while
    // the query keeps waiting.
    if (got == 0)
        return 0;
    publish_fact(waiting_fact, value);
    DEBUG_LOG(DL_INFO, "module: %s %s", f.name, value);
    fact_answered = 1;
    return 1;
}

int gsm_ussd_code_ok(const char *code)
{
    size_t n = code ? std::strlen(code) : 0;
    return n > 0 && n <= ussd_code_max && std::strspn(code, "0123456789*#") == n;
}

// The request counts as waiting only after its command was queued, so a failed push leaves room
// for the next try. The 30 s start now and therefore include the time the command spends in the
// queue.
int gsm_ussd(const char *code, void (*answered)(const char *, void *), void *context)
{
    if (!gsm_ussd_code_ok(code)) {
        DEBUG_LOG(DL_FAIL, "USSD refused: not a USSD code (digits, '*' and '#', at most %zu)",
                  ussd_code_max);
        return -1;
    }
    if (ussd_waiting) {
        DEBUG_LOG(DL_FAIL, "USSD %s refused: %s waits for its answer", code, ussd_code);
        return -1;
    }
    char command[64];
    std::snprintf(command, sizeof command, "AT+CUSD=1,\"%s\",15", code);
    if (gsm_push_cmd(command, ussd_delay_ms) < 0)
        return -1;
    std::snprintf(ussd_code, sizeof ussd_code, "%s", code);
    ussd_waiting = 1;
    ussd_answered = answered;
    ussd_context = context;
    if (!ussd_timer)
        ussd_timer = create_timer(ussd_wait_ms, nullptr, ussd_timed_out);
    start_timer(ussd_timer, 1);
    DEBUG_LOG(DL_INFO, "USSD %s sent", code);
    return 0;
}

// Expects a line that begins with "+CUSD:", since the prefix is skipped unchecked. A report nobody
// asked for is stored in the same way.
void gsm_ussd_report(const char *line)
{
    const char *p = line + std::strlen("+CUSD:");
    int status = std::atoi(p);
    const char *open = std::strchr(p, '"');
    const char *close = open ? std::strrchr(open + 1, '"') : nullptr;
    char text[512] = "";
    if (close) {
        // Steps over the comma after the closing quote. For +CUSD: 0,"0041",72 this reads 72 and
        // the text becomes "A"; without a coding atoi gives 0 and the text is taken as it stands.
        int dcs = std::atoi(close + 1 + (close[1] == ',' ? 1 : 0));
        char raw[512];
        size_t n = static_cast<size_t>(close - open - 1);
        if (n >= sizeof raw)
            n = sizeof raw - 1;
        std::memcpy(raw, open + 1, n);
        raw[n] = '\0';
        // Coding 72 is UCS2, which the module shows as hex.
        if (dcs == 72)
            ucs2_hex_to_utf8(raw, text, sizeof text);
        else
            std::snprintf(text, sizeof text, "%s", raw);
    }
    if (!*text) {
        DEBUG_LOG(DL_FAIL, "USSD %s: ended without an answer (status %d)",
                  ussd_waiting ? ussd_code : "report", status);
        ussd_done();
        return;
    }
    DEBUG_LOG(DL_INFO, "USSD answer: %s", text);
    // The store keeps no control characters: line breaks of the answer become blanks there.
    char stored[512];
    // Work on a copy, because the callback below gets the answer with its line breaks.
    std::snprintf(stored, sizeof stored, "%s", text);
    for (char *c = stored; *c; c++)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F)
            *c = ' ';
    setsyscfg("GSM_USSD", stored);
    time_t now = clock_time();
    struct tm utc;
    char when[32];
    gmtime_r(&now, &utc);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    setsyscfg("GSM_USSD_TIME", when);
    // ussd_done clears both, so they are saved first. Ending the request before the call lets the
    // callback send another code at once. text is a local buffer and ends with this function.
    void (*answered)(const char *, void *) = ussd_answered;
    void *context = ussd_context;
    ussd_done();
    if (answered)
        answered(text, context);
}

// A request that still waits is forgotten without its callback. The null pointers make the next
// use create new timers.
void gsm_info_close()
{
    fact_done();
    ussd_done();
    destroy_timer(fact_timer);
    fact_timer = nullptr;
    destroy_timer(ussd_timer);
    ussd_timer = nullptr;
}

// Turns groups of four hex digits into UTF-8 and puts U+FFFD where a group is unreadable or half
// of a surrogate pair is missing. With a size of 0 nothing is written; otherwise out is a valid
// string even for empty input.
size_t ucs2_hex_to_utf8(const char *hex, char *out, size_t size)
{
    size_t at = 0;
    if (size == 0)
        return 0;
    out[0] = '\0';
    size_t len = std::strlen(hex);
    // The first half of a surrogate pair that waits for its second, or 0.
    unsigned long high = 0;
    for (size_t i = 0; i + 4 <= len; i += 4) {
        unsigned long unit;
        if (!hex_unit(hex + i, &unit)) {
            utf8_put(0xFFFD, out, size, &at);
            high = 0;
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (high)
                utf8_put(0xFFFD, out, size, &at);
            high = unit;
            continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A second half
            // without a first becomes U+FFFD.
            utf8_put(high ? 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00) : 0xFFFD, out, size,
                     &at);
            high = 0;
            continue;
        }
        if (high)
            utf8_put(0xFFFD, out, size, &at);
        high = 0;
        utf8_put(unit, out, size, &at);
    }
    // Input that ends in the middle of a pair or of a group gets one U+FFFD, so the cut shows in
    // the text.
    if (high || len % 4)
        utf8_put(0xFFFD, out, size, &at);
    return at;
}
