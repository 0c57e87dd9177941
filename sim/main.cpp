// ata-sim: lays out a board root, starts the models in a fixed order and serves them on the
// event loop until SIGTERM or SIGINT (or "stop"); on the way out it removes the sockets and
// links that it made, so that nothing under the root points at a dead simulator.
#include "sim.h"
#include "view.h"

#include "platform/log.h"
#include "platform/loop.h"
#include "platform/paths.h"
#include "platform/store.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

// Parses the command line, settles the root directory, starts the core and then the models, runs
// the event loop and cleans up after it. Cleanup rests on two directory listings, one just before
// the first model starts and one after the last: whatever is new in the second is remembered in
// file-level arrays and unlinked at the end. The root has to be set before any path is mapped, and
// the core has to be up before the models. Exit status 2 means a bad command line or unusable
// root, 1 a failed start or loop, 0 a normal end.
sim_board board;

namespace {

const char usage_text[] =
    "Usage: %s --root DIR [OPTION]...\n"
    "Plays the board and every peer of the gateway daemon under DIR.\n"
    "\n"
    "  -r, --root DIR       the board's root directory (made if missing)\n"
    "  -n, --lines N        line channels of the board, 1 to 8 (default 4)\n"
    "  -i, --interactive    read commands from standard input and print the timeline\n"
    "  -p, --print          print the timeline on standard output\n"
    "  -s, --script FILE    run the commands of FILE once the board is ready\n"
    "      --show VIEW      what the printed timeline shows: calls (periodic traffic\n"
    "                       hidden while it repeats), module (the module's polls too) or all;\n"
    "                       default calls on a terminal's console, else all\n"
    "      --daemon-log FIFO  print the daemon's log, read from the named pipe FIFO,\n"
    "                       among the timeline\n"
    "  -h, --help           show this help and exit\n"
    "\n"
    "Commands also come over the socket DIR/sim/control; the timeline is DIR/sim/timeline.\n";

const struct option long_options[] = {
    {"root", required_argument, nullptr, 'r'},
    {"lines", required_argument, nullptr, 'n'},
    {"interactive", no_argument, nullptr, 'i'},
    {"print", no_argument, nullptr, 'p'},
    {"script", required_argument, nullptr, 's'},
    {"show", required_argument, nullptr, 'w'},
    {"daemon-log", required_argument, nullptr, 'L'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

struct model {
    const char *name;
    int (*init)();
};

const model models[] = {
    {"gpio", sim_gpio_init},   {"dsp", sim_dsp_init},     {"gsm", sim_gsm_init},
    {"agent", sim_agent_init}, {"files", sim_files_init},
};

// Parents come before children, since mkdir makes one level at a time: /usr has to precede
// /usr/au.
const char *const layout[] = {"/dev", "/tmp", "/etc", "/sim", "/usr", "/usr/au", "/sbin"};
// Where the models put sockets and links.
const char *const node_dirs[] = {"/dev", "/tmp", "/etc", "/sim", "/sbin"};

// Path, device and inode together identify a node, so a file recreated under the same name counts
// as a different one.
struct node {
    char path[PATH_MAX];
    dev_t dev;
    ino_t ino;
};

constexpr int max_nodes = 128;
node before[max_nodes];
int nbefore;
node made[max_nodes];
int nmade;

int usage_error(const char *name, const char *what, const char *arg)
{
    std::fprintf(stderr, "%s: %s '%s'\nTry '%s --help' for more information.\n", name, what,
                 arg ? arg : "", name);
    return 2;
}

int make_dir(const char *path)
{
    struct stat st;
    if (mkdir(path, 0755) == 0 || (errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode)))
        return 0;
    std::fprintf(stderr, "ata-sim: cannot make %s: %s\n", path,
                 std::strerror(errno ? errno : ENOTDIR));
    return -1;
}

int lay_out()
{
    for (const char *dir : layout) {
        char path[PATH_MAX];
        if (path_map(dir, path, sizeof path) < 0 || make_dir(path) < 0)
            return -1;
    }
    return 0;
}

// Sockets and links in the node directories; called before and after the models start, the
// difference is what the simulator made.
int list_nodes(node *out, int max)
{
    int n = 0;
    for (const char *dir : node_dirs) {
        char base[PATH_MAX];
        // A directory that cannot be mapped or opened adds nothing to the list and is not an
        // error.
        if (path_map(dir, base, sizeof base) < 0)
            continue;
        DIR *d = opendir(base);
        if (!d)
            continue;
        while (struct dirent *e = readdir(d)) {
            node x;
            struct stat st;
            // A result as large as the buffer means the path was cut, so the entry is skipped.
            // lstat looks at the link itself, which keeps dangling links in the list; "." and ".."
            // drop out as directories.
            if (std::snprintf(x.path, sizeof x.path, "%s/%s", base, e->d_name) >=
                    static_cast<int>(sizeof x.path) ||
                lstat(x.path, &st) < 0 || !(S_ISSOCK(st.st_mode) || S_ISLNK(st.st_mode)))
                continue;
            x.dev = st.st_dev;
            x.ino = st.st_ino;
            if (n < max)
                out[n++] = x;
        }
        closedir(d);
    }
    return n;
}

void note_made_nodes()
{
    node now[max_nodes];
    int n = list_nodes(now, max_nodes);
    nmade = 0;
    for (int i = 0; i < n; i++) {
        int old = 0;
        // All three fields must match. If a path was listed with inode 10 and a model replaced it
        // with inode 11, it counts as made. The made array cannot overflow, because the new
        // listing holds at most max_nodes entries.
        for (int j = 0; j < nbefore && !old; j++)
            old = before[j].dev == now[i].dev && before[j].ino == now[i].ino &&
                  std::strcmp(before[j].path, now[i].path) == 0;
        if (!old)
            made[nmade++] = now[i];
    }
}

void remove_made_nodes()
{
    for (int i = 0; i < nmade; i++) {
        struct stat st;
        // Only what is still the very node we made: the daemon or a test may have replaced it.
        if (lstat(made[i].path, &st) == 0 && st.st_dev == made[i].dev && st.st_ino == made[i].ino)
            unlink(made[i].path);
    }
}
}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    const char *name = "ata-sim";
    const char *root = nullptr;
    const char *script = nullptr;
    const char *daemon_log = nullptr;
    int lines = 4, interactive = 0, print = 0, view = -1;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":r:n:ips:h", long_options, nullptr)) != -1) {
        switch (c) {
        case 'r':
            root = optarg;
            break;
        case 'n': {
            char *end = nullptr;
            long n = std::strtol(optarg, &end, 10);
            if (*optarg == '\0' || *end != '\0' || n < 1 || n > 8)
                return usage_error(name, "lines must be 1 to 8, not", optarg);
            lines = static_cast<int>(n);
            break;
        }
        case 'i':
            interactive = 1;
            break;
        case 'p':
            print = 1;
            break;
        case 's':
            script = optarg;
            break;
        case 'w':
            view = sim_view_parse(optarg);
            if (view < 0)
                return usage_error(name, "the view is calls, module or all, not", optarg);
            break;
        case 'L':
            daemon_log = optarg;
            break;
        case 'h':
            std::printf(usage_text, name);
            return 0;
        case ':':
            return usage_error(name, "missing value for option", argv[optind - 1]);
        default:
            return usage_error(name, "unknown option", argv[optind - 1]);
        }
    }
    if (optind < argc)
        return usage_error(name, "unexpected argument", argv[optind]);
    if (!root)
        return usage_error(name, "a root is needed:", "--root DIR");
    if ((view >= 0 || daemon_log) && !print && !interactive)
        return usage_error(name, "nothing is printed without --print or --interactive:",
                           view >= 0 ? "--show" : "--daemon-log");

    char real[PATH_MAX];
    if ((mkdir(root, 0755) < 0 && errno != EEXIST) || !realpath(root, real)) {
        std::fprintf(stderr, "%s: cannot use root '%s': %s\n", name, root, std::strerror(errno));
        return 2;
    }
    // The simulator binds devices and sockets under the root: never over the real system's.
    if (std::strcmp(real, "/") == 0) {
        std::fprintf(stderr, "%s: the root must be a directory of its own, not /\n", name);
        return 2;
    }
    if (path_set_root(real) < 0) {
        std::fprintf(stderr, "%s: root path too long: %s\n", name, real);
        return 2;
    }
    board.root = real;
    board.lines = lines;

    log_init(name, 0);
    if (lay_out() < 0 || loop_init() < 0)
        return 1;
    // The models read the board's settings as the daemon does (the SIM PIN among them).
    if (store_open(nullptr) < 0)
        std::fprintf(stderr, "%s: the board's settings cannot be read\n", name);
    loop_catch_signals();
    // Before the control socket, which a failure here would leave behind.
    if (daemon_log && sim_view_follow_log(daemon_log) < 0)
        return 1;
    if (sim_core_init(print || interactive) < 0)
        return 1;
    nbefore = list_nodes(before, max_nodes);
    for (const model &m : models) {
        if (m.init() < 0) {
            std::fprintf(stderr, "%s: the %s model did not start\n", name, m.name);
            note_made_nodes();
            sim_core_stop();
            remove_made_nodes();
            return 1;
        }
    }
    note_made_nodes();
    int rc = sim_core_ready(interactive, script, view) < 0 ? 1 : loop_run() < 0 ? 1 : 0;
    sim_core_stop();
    remove_made_nodes();
    return rc;
}
