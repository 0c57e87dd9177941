#include "platform/log.h"

#include "platform/clock.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

namespace {
int max_level = DL_INFO;
int use_syslog;
// Only the pointer is kept, so a name given to log_init must stay valid as long as logging goes
// on.
const char *log_ident = "ata";
log_sink sink;

const char *level_name(int level)
{
    switch (level) {
    case DL_SYS:
        return "error";
    case DL_FAIL:
        return "fail";
    case DL_CHECK:
        return "check";
    case DL_INFO:
        return "info";
    case DL_DEBUG:
        return "debug";
    default:
        return "trace";
    }
}

int syslog_priority(int level)
{
    switch (level) {
    case DL_SYS:
        return LOG_ERR;
    case DL_FAIL:
        return LOG_WARNING;
    case DL_INFO:
        return LOG_INFO;
    // Trace points are developers' marks, not news for the operator.
    default:
        return LOG_DEBUG;
    }
}
// A syslog record is one line: the CR LF of an AT line or a stray control byte from a peer
// would split it or hide what follows, so they are written as escapes.
void escape_controls(const char *in, char *out, size_t size)
{
    size_t n = 0;
    for (const char *p = in; *p && n + 5 < size; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\r' || c == '\n' || c == '\t') {
            out[n++] = '\\';
            out[n++] = c == '\r' ? 'r' : c == '\n' ? 'n' : 't';
        } else if (c < 0x20 || c == 0x7F) {
            n += static_cast<size_t>(std::snprintf(out + n, size - n, "\\x%02x", c));
        } else {
            out[n++] = static_cast<char>(c);
        }
    }
    out[n] = '\0';
}
}  // namespace

void log_init(const char *ident, int to_syslog)
{
    log_ident = ident ? ident : "ata";
    use_syslog = to_syslog;
    if (use_syslog)
        openlog(log_ident, LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

void log_set_level(int level)
{
    max_level = level;
}

int log_enabled(int level)
{
    return level <= max_level;
}

void log_set_sink(log_sink s)
{
    sink = s;
}

void __debug_log(int level, const char *function, const char *file, int line, const char *format,
                 ...)
{
    int saved = errno;
    if (level > max_level)
        return;
    char message[1024];
    va_list ap;
    va_start(ap, format);
    errno = saved;  // "%m" stands for the caller's errno
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);

    if (sink) {
        sink(level, function, file, line, message);
    } else if (use_syslog) {
        char escaped[sizeof message * 4];
        escape_controls(message, escaped, sizeof escaped);
        syslog(syslog_priority(level), "%s (%s:%d): %s", function, file, line, escaped);
    } else {
        struct timeval tv;
        clock_wall(&tv);
        struct tm tm;
        localtime_r(&tv.tv_sec, &tm);
        fprintf(stderr, "%02d:%02d:%02d.%03ld %s[%d] %s %s (%s:%d): %s\n", tm.tm_hour, tm.tm_min,
                tm.tm_sec, static_cast<long>(tv.tv_usec / 1000), log_ident,
                static_cast<int>(getpid()), level_name(level), function, file, line, message);
    }
    errno = saved;
}
