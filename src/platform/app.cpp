#include "platform/app.h"

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/paths.h"
#include "platform/store.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

namespace {
const char usage_text[] =
    "Usage: %s [OPTION]...\n"
    "Call-control daemon of the VoIP-GSM gateway.\n"
    "\n"
    "  -r, --root DIR       find every device, socket and file of the board under DIR\n"
    "                       (a simulated board); default /\n"
    "  -c, --config FILE    settings file, a path of the board; default /etc/ata.conf\n"
    "  -l, --log-level N    log records up to level N: 1 system errors, 2 failed steps,\n"
    "                       3 trace points, 4 information (default), 5 debug (state changes),\n"
    "                       6 trace (LED levels, heartbeats, blink steps)\n"
    "  -f, --foreground     stay in the foreground and log to standard error; otherwise\n"
    "                       detach and log to syslog\n"
    "      --time-scale X   for tests only: every timer and clock runs X times faster\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n";

const struct option long_options[] = {
    {"root", required_argument, nullptr, 'r'},       {"config", required_argument, nullptr, 'c'},
    {"log-level", required_argument, nullptr, 'l'},  {"foreground", no_argument, nullptr, 'f'},
    {"time-scale", required_argument, nullptr, 'T'}, {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},          {nullptr, 0, nullptr, 0},
};

int bad_usage(FILE *err, const char *name, const char *what, const char *arg)
{
    std::fprintf(err, "%s: %s '%s'\nTry '%s --help' for more information.\n", name, what, arg,
                 name);
    return APP_USAGE;
}

int detach()
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid > 0)
        _exit(0);
    // Cannot fail: the child of a fork leads no process group.
    (void)setsid();
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        for (int fd = 0; fd <= 2; fd++) {
            if (dup2(null, fd) < 0)
                DEBUG_LOG(DL_SYS, "SYS ERROR: %m (standard stream %d stays on the terminal)", fd);
        }
        if (null > 2)
            close(null);
    }
    return 0;
}
}  // namespace

int app_parse_args(int argc, char **argv, const char *name, app_options *o, FILE *out, FILE *err)
{
    *o = app_options{nullptr, nullptr, DL_INFO, 0, 1.0};
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, ":r:c:l:fhV", long_options, nullptr)) != -1) {
        char *end = nullptr;
        switch (c) {
        case 'r':
            o->root = optarg;
            break;
        case 'c':
            o->config = optarg;
            break;
        case 'l': {
            long level = std::strtol(optarg, &end, 10);
            if (*optarg == '\0' || *end != '\0' || level < DL_SYS || level > DL_TRACE)
                return bad_usage(err, name, "log level must be 1 to 6, not", optarg);
            o->log_level = static_cast<int>(level);
            break;
        }
        case 'f':
            o->foreground = 1;
            break;
        case 'T': {
            double scale = std::strtod(optarg, &end);
            if (*optarg == '\0' || *end != '\0' || !(scale > 0) || scale > 1e6)
                return bad_usage(err, name, "time scale must be a positive number, not", optarg);
            o->time_scale = scale;
            break;
        }
        case 'h':
            std::fprintf(out, usage_text, name);
            return APP_EXIT;
        case 'V':
            std::fprintf(out, "%s %s\n", name, ATA_VERSION);
            return APP_EXIT;
        case ':':
            return bad_usage(err, name, "missing value for option", argv[optind - 1]);
        default:
            return bad_usage(err, name, "unknown option", argv[optind - 1]);
        }
    }
    if (optind < argc)
        return bad_usage(err, name, "unexpected argument", argv[optind]);
    return APP_OK;
}

int app_init(int argc, char **argv, void *, const char *name)
{
    app_options o;
    int rc = app_parse_args(argc, argv, name, &o, stdout, stderr);
    if (rc == APP_EXIT)
        std::exit(0);
    if (rc == APP_USAGE)
        std::exit(2);

    if (o.root) {
        char real[PATH_MAX];
        // realpath makes the root absolute, so a relative DIR does not depend on the working
        // directory later on.
        if (!realpath(o.root, real) || path_set_root(real) < 0) {
            std::fprintf(stderr, "%s: cannot use root '%s': %s\n", name, o.root,
                         std::strerror(errno));
            std::exit(2);
        }
    }
    if (o.time_scale != 1.0)
        clock_set_scale(o.time_scale);
    log_init(name, !o.foreground);
    log_set_level(o.log_level);
    // The store and the loop are opened after the fork, in the process that stays. A failed fork
    // is only logged, and the daemon runs on without detaching.
    if (!o.foreground && detach() < 0)
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
    if (store_open(o.config) < 0)
        DEBUG_LOG(DL_FAIL, "FAILED");
    // Without a loop nothing can run, so this failure is returned, whereas a settings file that
    // cannot be opened is only logged.
    if (loop_init() < 0)
        return -1;
    loop_catch_signals();
    DEBUG_LOG(DL_INFO, "%s %s starting, root %s", name, ATA_VERSION,
              *path_root() ? path_root() : "/");
    return 0;
}

int app_run()
{
    int rc = loop_run();
    DEBUG_LOG(DL_INFO, "stopped");
    return rc;
}
