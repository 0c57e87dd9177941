#include "channel/call_record.h"

#include "channel/fxo.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int max_lines = 8;
constexpr int number_size = 64;

struct call_attempt {
    int open;
    call_direction direction;
    char from[number_size];
    char to[number_size];
    char keyed[number_size];
    struct timeval start, answered, end;
    int was_answered;
    int password;
    const char *ended_by;  // constant texts only
    const char *reason;
};

call_attempt attempts[max_lines];

call_attempt *attempt_of(const fxo_channel *channel)
{
    if (!channel || channel->id < 0 || channel->id >= max_lines)
        return nullptr;
    return &attempts[channel->id];
}

// Numbers come from peers: only what a dial string may hold is kept, so that a record and
// a log line never carry a quote, a control byte or anything a reader could take apart.
void keep_number(char *out, const char *in)
{
    size_t n = 0;
    for (const char *p = in ? in : ""; *p && n + 1 < number_size; p++)
        if (std::strchr("0123456789*#+,pPwW", *p))
            out[n++] = *p;
    out[n] = '\0';
}

const char *direction_name(call_direction d)
{
    return d == CALL_GSM_TO_VOIP ? "gsm-voip" : "voip-gsm";
}

void iso_time(const struct timeval &tv, char *out, size_t size)
{
    struct tm tm;
    time_t seconds = tv.tv_sec;
    gmtime_r(&seconds, &tm);
    std::snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long>(tv.tv_usec / 1000));
}

long ms_between(const struct timeval &a, const struct timeval &b)
{
    return (b.tv_sec - a.tv_sec) * 1000L + (b.tv_usec - a.tv_usec) / 1000L;
}

// The record is one write of one line, so that a reader never sees half of it; the file
// moves to ".1" before a record would take it to its bound.
void append_record(const char *text, size_t length)
{
    char name[256];
    std::snprintf(name, sizeof name, "%s", call_log_name());
    if (!name[0])
        return;
    char path[512];
    if (path_map(name, path, sizeof path) < 0) {
        DEBUG_LOG(DL_SYS, "call record not written: %s: path too long", name);
        return;
    }
    struct stat st;
    if (stat(path, &st) == 0 && st.st_size + static_cast<long>(length) >= CALL_LOG_LIMIT) {
        char older[520];
        std::snprintf(older, sizeof older, "%s.1", path);
        if (rename(path, older) < 0)
            DEBUG_LOG(DL_SYS, "call records %s not moved to .1: %m", name);
    }
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        DEBUG_LOG(DL_SYS, "call record not written: %s: %m", name);
        return;
    }
    // A file made before with a wider mode is narrowed: the records hold callers' numbers.
    if (fchmod(fd, 0640) < 0)
        DEBUG_LOG(DL_SYS, "call records %s keep their mode: %m", name);
    ssize_t written = write(fd, text, length);
    if (written != static_cast<ssize_t>(length))
        DEBUG_LOG(DL_SYS, "call record not written whole: %s: %m", name);
    close(fd);
}

void json_text(char *out, size_t size, const char *key, const char *value, int last = 0)
{
    // Numbers hold dial-string characters only (keep_number), so no escaping is needed.
    if (value && *value)
        std::snprintf(out, size, "\"%s\":\"%s\"%s", key, value, last ? "" : ",");
    else
        std::snprintf(out, size, "\"%s\":null%s", key, last ? "" : ",");
}

}  // namespace

void call_record_begin(const fxo_channel *channel, call_direction direction, const char *from)
{
    call_attempt *a = attempt_of(channel);
    if (!a || a->open)
        return;
    *a = call_attempt{};
    a->open = 1;
    a->direction = direction;
    keep_number(a->from, from);
    clock_wall(&a->start);
    DEBUG_LOG(DL_INFO, "line %d: call from %s (%s)", channel->id + 1,
              a->from[0] ? a->from : "an unknown number", direction_name(direction));
}

void call_record_dialled(const fxo_channel *channel, const char *keyed, const char *to)
{
    call_attempt *a = attempt_of(channel);
    if (!a || !a->open)
        return;
    keep_number(a->to, to);
    keep_number(a->keyed, keyed);
    if (a->keyed[0] && std::strcmp(a->keyed, a->to) != 0)
        DEBUG_LOG(DL_INFO, "line %d: call to %s (keyed %s)", channel->id + 1, a->to, a->keyed);
    else
        DEBUG_LOG(DL_INFO, "line %d: call to %s", channel->id + 1, a->to);
}

void call_record_password_asked(const fxo_channel *channel)
{
    call_attempt *a = attempt_of(channel);
    if (a && a->open)
        a->password = 1;
}

void call_record_answered(const fxo_channel *channel, call_side side)
{
    call_attempt *a = attempt_of(channel);
    if (!a || !a->open || a->was_answered)
        return;
    call_side called = a->direction == CALL_GSM_TO_VOIP ? CALL_SIDE_VOIP : CALL_SIDE_GSM;
    if (side != called)
        return;
    a->was_answered = 1;
    clock_wall(&a->answered);
    DEBUG_LOG(DL_INFO, "line %d: call answered", channel->id + 1);
}

void call_record_note(const fxo_channel *channel, const char *ended_by, const char *reason)
{
    call_attempt *a = attempt_of(channel);
    if (!a || !a->open || a->ended_by)
        return;
    a->ended_by = ended_by;
    a->reason = reason;
}

void call_record_gsm_ended(const fxo_channel *channel, const char *line)
{
    call_attempt *a = attempt_of(channel);
    if (!a || !a->open || !line)
        return;
    const char *reason;
    if (std::strncmp(line, "BUSY", 4) == 0)
        reason = "busy";
    else if (std::strncmp(line, "NO ANSWER", 9) == 0)
        reason = "no-answer";
    else if (a->was_answered)
        reason = "normal";
    // The GSM caller hung up before the VoIP side answered.
    else if (a->direction == CALL_GSM_TO_VOIP)
        reason = "abandoned";
    else
        reason = "no-carrier";
    call_record_note(channel, "gsm", reason);
}

void call_record_end(const fxo_channel *channel)
{
    call_attempt *a = attempt_of(channel);
    if (!a || !a->open)
        return;
    a->open = 0;
    clock_wall(&a->end);
    if (!a->ended_by)
        a->ended_by = "gateway";
    if (!a->reason) {
        // A side that hangs up an answered call ends it normally; before the answer, the
        // caller's side abandons it and the called side did not answer.
        const char *caller = a->direction == CALL_GSM_TO_VOIP ? "gsm" : "voip";
        if (a->was_answered)
            a->reason = "normal";
        else if (std::strcmp(a->ended_by, caller) == 0 || std::strcmp(a->ended_by, "gateway") == 0)
            a->reason = "abandoned";
        else
            a->reason = a->direction == CALL_GSM_TO_VOIP ? "no-answer" : "no-carrier";
    }
    long duration_ms = a->was_answered ? ms_between(a->answered, a->end) : 0;
    if (duration_ms < 0)
        duration_ms = 0;
    char start[64], when[64] = "", answered[88], end[64];
    iso_time(a->start, start, sizeof start);
    iso_time(a->end, end, sizeof end);
    if (a->was_answered)
        iso_time(a->answered, when, sizeof when);
    json_text(answered, sizeof answered, "answered", when);
    char from[number_size + 16], to[number_size + 16], keyed[number_size + 16];
    json_text(from, sizeof from, "from", a->from);
    json_text(to, sizeof to, "to", a->to);
    json_text(keyed, sizeof keyed, "keyed", a->keyed);
    char record[768];
    int length = std::snprintf(
        record, sizeof record,
        "{\"line\":%d,\"direction\":\"%s\",%s%s%s\"start\":\"%s\",%s"
        "\"end\":\"%s\",\"duration_s\":%ld.%03ld,\"ended_by\":\"%s\",\"reason\":\"%s\","
        "\"password\":%s}\n",
        channel->id + 1, direction_name(a->direction), from, to, keyed, start, answered, end,
        duration_ms / 1000, duration_ms % 1000, a->ended_by, a->reason,
        a->password ? "true" : "false");
    if (length > 0 && length < static_cast<int>(sizeof record))
        append_record(record, static_cast<size_t>(length));
    // After the record: whoever reads the line finds the record written.
    DEBUG_LOG(DL_INFO, "line %d: call from %s to %s ended: %s (by %s), %ld.%01ld s answered",
              channel->id + 1, a->from[0] ? a->from : "-", a->to[0] ? a->to : "-", a->reason,
              a->ended_by, duration_ms / 1000, (duration_ms % 1000) / 100);
}

void call_record_reset()
{
    for (call_attempt &a : attempts)
        a = call_attempt{};
}

const char *call_log_name()
{
    const char *setting = getsyscfg("CALL_LOG");
    return setting ? setting : "/tmp/ata.calls";
}
