// Diagnostics of the daemon and its tools. One record per call, filtered by level, written to
// standard error in the foreground and to syslog otherwise. Tests may take the records instead.
#pragma once

enum {
    DL_SYS = 1,    // a system call failed: "SYS ERROR: %m"
    DL_FAIL = 2,   // a step failed: "FAILED"
    DL_CHECK = 3,  // a trace point: "CHECK POINT"
    DL_INFO = 4,   // information
    DL_DEBUG = 5,  // state changes, events and the module's queue; off unless asked for
    DL_TRACE = 6,  // LED levels and periodic transitions (blink steps, heartbeats)
};

// format may hold "%m", the text of errno as it was when the call was made.
void __debug_log(int level, const char *function, const char *file, int line, const char *format,
                 ...) __attribute__((format(printf, 5, 6)));

#define DEBUG_LOG(level, format, ...)                                                              \
    __debug_log((level), __func__, __FILE_NAME__, __LINE__, format __VA_OPT__(, ) __VA_ARGS__)

void log_init(const char *ident, int to_syslog);
// Records above max_level are dropped; the default is DL_INFO.
void log_set_level(int max_level);
int log_enabled(int level);

// A sink receives every record that passes the level filter, in place of stderr and syslog.
// Null restores normal output.
typedef void (*log_sink)(int level, const char *function, const char *file, int line,
                         const char *message);
void log_set_sink(log_sink sink);
