// ata-cfg: reads and changes the configuration store of a board, or of a simulated board
// under --root, through the same store code as the daemon; imports and exports settings files
// and shows the daemon's call records.
#include "channel/call_record.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/store.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char usage_text[] =
    "usage: ata-cfg [--root DIR] [--config FILE] COMMAND\n"
    "commands:\n"
    "  get KEY                 print the value (exit status 1 when absent)\n"
    "  set KEY VALUE [--save]  set a run-time value; --save makes it persistent\n"
    "  unset KEY [--save]      remove a value; --save makes that persistent\n"
    "  list [--show-secrets]   print every KEY=value, passwords masked unless asked\n"
    "  save                    make the current values persistent\n"
    "  reset                   return every setting to its factory value\n"
    "  import FILE [--save]    set each KEY=value of a settings file as a run-time value;\n"
    "                          one bad line and nothing is set; --save as for set\n"
    "  export [FILE]           write the current values as a settings file, passwords\n"
    "                          included: to standard output, or to FILE (mode 0600)\n"
    "  calls [-n N] [--json]   the last N call records (20), oldest first, as a table or\n"
    "                          as the records themselves\n"
    "options:\n"
    "  --root DIR     the root of a simulated board (default /)\n"
    "  --config FILE  the settings file, a path on the board (default /etc/ata.conf)\n"
    "  --help, --version\n"
    "FILE of import and export is a path as given, never under --root; - is standard\n"
    "input or output.\n"
    "exit status: 0 done; 1 failed (get found no such key, a bad line in an imported\n"
    "file, a store or file that cannot be read or written: the message says what was\n"
    "done); 2 a bad command line or an unusable --root.\n";

// The longest key the store takes.
const size_t key_max = 255;
// The store will not load a bigger settings file either.
const size_t import_max = 1u << 20;
// Enough to see what is wrong with a file; a file of noise would bury the terminal.
const unsigned bad_lines_shown = 20;

int bad_usage(const char *what, const char *arg)
{
    if (arg)
        std::fprintf(stderr, "ata-cfg: %s: %s\n", what, arg);
    else
        std::fprintf(stderr, "ata-cfg: %s\n", what);
    std::fprintf(stderr, "Try 'ata-cfg --help'.\n");
    return 2;
}

// Takes the value of --name VALUE or --name=VALUE; 1 when argv[*i] was that option.
int take_option(int argc, char **argv, int *i, const char *name, const char **value)
{
    size_t n = std::strlen(name);
    const char *a = argv[*i];
    if (std::strncmp(a, name, n) != 0)
        return 0;
    if (a[n] == '=') {
        *value = a + n + 1;
        return 1;
    }
    if (a[n] != '\0')
        return 0;
    *value = *i + 1 < argc ? argv[++*i] : nullptr;
    return 1;
}

void print_entry(void *ctx, const char *key, const char *value)
{
    int show_secrets = *static_cast<int *>(ctx);
    std::printf("%s=%s\n", key, store_is_secret(key) && !show_secrets ? "********" : value);
}

int failed(const char *command)
{
    std::fprintf(stderr, "ata-cfg: %s failed\n", command);
    return 1;
}

struct command_spec {
    const char *name;
    int min_words, max_words;
    const char *flag;
    int file_words;       // the words name files: one that looks like an option is a mistake
    const char *missing;  // the message when words are missing
};

const command_spec commands[] = {
    {"get", 1, 1, nullptr, 0, "get needs a KEY"},
    {"set", 2, 2, "--save", 0, "set needs a KEY and a VALUE"},
    {"unset", 1, 1, "--save", 0, "unset needs a KEY"},
    {"list", 0, 0, "--show-secrets", 0, nullptr},
    {"save", 0, 0, nullptr, 0, nullptr},
    {"reset", 0, 0, nullptr, 0, nullptr},
    {"import", 1, 1, "--save", 1, "import needs a FILE"},
    {"export", 0, 1, nullptr, 1, nullptr},
};

struct command_args {
    const char *name;
    const char *words[2];
    int flag;
};

int is_command(const command_args *c, const char *name)
{
    return std::strcmp(c->name, name) == 0;
}

// Checks the words after the command; 0 when they fit it, else the usage exit status. The
// flag comes after the words the command needs.
int parse_command(int argc, char **argv, int i, command_args *c)
{
    c->name = argv[i++];
    const command_spec *spec = nullptr;
    for (const command_spec &s : commands)
        if (std::strcmp(s.name, c->name) == 0)
            spec = &s;
    if (!spec)
        return bad_usage("unknown command", c->name);
    int n = 0;
    for (; i < argc; i++) {
        if (n >= spec->min_words && spec->flag && !c->flag &&
            std::strcmp(argv[i], spec->flag) == 0) {
            c->flag = 1;
            continue;
        }
        if (spec->file_words && argv[i][0] == '-' && argv[i][1] != '\0')
            return bad_usage("unknown option", argv[i]);
        if (n == spec->max_words || c->flag)
            return bad_usage("unexpected argument", argv[i]);
        c->words[n++] = argv[i];
    }
    if (n < spec->min_words)
        return bad_usage(spec->missing, nullptr);
    return 0;
}

// A whole file, or standard input for "-"; null after telling why. The size cap keeps a
// wrong path (a device, a huge log) from being read to its end.
char *read_settings_file(const char *file, size_t *len)
{
    int from_stdin = std::strcmp(file, "-") == 0;
    int fd = from_stdin ? 0 : open(file, O_RDONLY | O_CLOEXEC);
    struct stat sb;
    int err = 0;
    if (fd < 0 || fstat(fd, &sb) < 0)
        err = errno;
    else if (S_ISDIR(sb.st_mode))
        err = EISDIR;
    char *buf = err ? nullptr : static_cast<char *>(std::malloc(import_max + 1));
    if (!err && !buf)
        err = ENOMEM;
    size_t got = 0;
    while (!err && got <= import_max) {
        ssize_t n = read(fd, buf + got, import_max + 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (fd >= 0 && !from_stdin)
        close(fd);
    if (err)
        std::fprintf(stderr, "ata-cfg: import failed: cannot read %s: %s\n", file,
                     std::strerror(err));
    else if (got > import_max)
        std::fprintf(stderr, "ata-cfg: import failed: %s is over %zu bytes, not a settings file\n",
                     file, import_max);
    if (err || got > import_max) {
        std::free(buf);
        return nullptr;
    }
    *len = got;
    return buf;
}

int key_char_ok(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

// Why a line of a settings file cannot be imported, or null; *key_len is 0 for the lines
// without a setting (blank lines, comments). The rules are the store's, so that whatever the
// daemon would read from the file, and only that, is imported; facts are refused since they
// belong to the running system.
const char *line_check(const char *line, size_t len, size_t *key_len)
{
    *key_len = 0;
    if (len > STORE_LINE_MAX)
        return "too long";
    if (len == 0 || line[0] == '#')
        return nullptr;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7f)
            return "control or NUL byte";
    }
    const char *eq = static_cast<const char *>(std::memchr(line, '=', len));
    if (!eq)
        return "no '='";
    size_t klen = static_cast<size_t>(eq - line);
    if (klen == 0)
        return "empty key";
    if (line[0] == '@')
        return "a fact of the running system, not a setting";
    if (klen > key_max)
        return "bad key";
    for (size_t i = 0; i < klen; i++)
        if (!key_char_ok(static_cast<unsigned char>(line[i])))
            return "bad key";
    *key_len = klen;
    return nullptr;
}

struct import_run {
    const char *file;
    unsigned long bad, settings, applied;
};

typedef int (*line_fn)(import_run *run, unsigned long line_no, char *line, size_t len);

// Calls fn for each line of text as the store cuts its files (a line feed ends a line, a
// carriage return before it is dropped); stops at the first fn that returns nonzero. fn may
// write over its line up to and including the byte after it.
int for_each_line(char *text, size_t len, line_fn fn, import_run *run)
{
    char *p = text;
    char *end = text + len;
    for (unsigned long line_no = 1; p < end; line_no++) {
        char *nl = static_cast<char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        char *line_end = nl ? nl : end;
        size_t n = static_cast<size_t>(line_end - p);
        if (n > 0 && p[n - 1] == '\r')
            n--;
        if (fn(run, line_no, p, n))
            return -1;
        p = line_end + 1;
    }
    return 0;
}

// Lines are named by number and reason only, since a line may hold a password.
int import_check_line(import_run *run, unsigned long line_no, char *line, size_t len)
{
    size_t key_len;
    const char *why = line_check(line, len, &key_len);
    if (why && ++run->bad <= bad_lines_shown)
        std::fprintf(stderr, "ata-cfg: %s:%lu: %s\n", run->file, line_no, why);
    run->settings += key_len > 0;
    return 0;
}

int import_apply_line(import_run *run, unsigned long line_no, char *line, size_t len)
{
    size_t key_len;
    line_check(line, len, &key_len);
    if (key_len == 0)
        return 0;
    line[key_len] = '\0';
    line[len] = '\0';
    if (setsyscfg(line, line + key_len + 1) < 0) {
        std::fprintf(stderr,
                     "ata-cfg: import failed at %s:%lu (%s): %lu of %lu settings set before "
                     "it, the rest not; nothing saved\n",
                     run->file, line_no, line, run->applied, run->settings);
        return -1;
    }
    run->applied++;
    return 0;
}

// Every line is checked before any is applied: a file with a mistake in it changes nothing,
// rather than leaving the box half-way between its old settings and the file's.
int run_import(const char *file, int save)
{
    size_t len = 0;
    char *text = read_settings_file(file, &len);
    if (!text)
        return 1;
    import_run run = {file, 0, 0, 0};
    for_each_line(text, len, import_check_line, &run);
    int rc = 0;
    if (run.bad) {
        if (run.bad > bad_lines_shown)
            std::fprintf(stderr, "ata-cfg: %s: %lu more bad lines\n", file,
                         run.bad - bad_lines_shown);
        std::fprintf(stderr, "ata-cfg: import refused: %lu bad line%s in %s, nothing set\n",
                     run.bad, run.bad == 1 ? "" : "s", file);
        rc = 1;
    } else if (for_each_line(text, len, import_apply_line, &run) < 0) {
        rc = 1;
    } else if (save && syscfg_save() < 0) {
        std::fprintf(stderr,
                     "ata-cfg: save failed: the settings of %s are run-time values only, lost "
                     "at reboot\n",
                     file);
        rc = 1;
    } else {
        std::printf("imported %lu setting%s from %s%s\n", run.settings,
                    run.settings == 1 ? "" : "s", file, save ? ", saved" : " as run-time values");
    }
    std::free(text);
    return rc;
}

void export_entry(void *ctx, const char *key, const char *value)
{
    // Facts are the running system's: the box a backup goes back to has its own.
    if (key[0] != '@')
        std::fprintf(static_cast<FILE *>(ctx), "%s=%s\n", key, value);
}

// The export takes the place of FILE in one rename, so that a failed export leaves the old
// one whole; the new file is 0600 from the start, passwords being in it.
int export_to_file(const char *file)
{
    struct stat sb;
    if (lstat(file, &sb) == 0 && !S_ISREG(sb.st_mode)) {
        std::fprintf(stderr, "ata-cfg: export failed: %s exists and is not a regular file\n", file);
        return 1;
    }
    char tmp[PATH_MAX];
    if (std::snprintf(tmp, sizeof tmp, "%s.XXXXXX", file) >= static_cast<int>(sizeof tmp)) {
        std::fprintf(stderr, "ata-cfg: export failed: %s: %s\n", file, std::strerror(ENAMETOOLONG));
        return 1;
    }
    int fd = mkstemp(tmp);
    FILE *out = fd >= 0 && fchmod(fd, 0600) == 0 ? fdopen(fd, "w") : nullptr;
    if (!out) {
        std::fprintf(stderr, "ata-cfg: export failed: cannot create a file beside %s: %s\n", file,
                     std::strerror(errno));
        if (fd >= 0) {
            close(fd);
            unlink(tmp);
        }
        return 1;
    }
    int rc = store_list(export_entry, out);
    int err = 0;
    errno = 0;
    if (rc >= 0 && (std::fflush(out) != 0 || std::ferror(out) || fsync(fd) < 0))
        err = errno ? errno : EIO;
    if (std::fclose(out) != 0 && !err)
        err = errno;
    if (rc >= 0 && !err && rename(tmp, file) < 0)
        err = errno;
    if (rc < 0 || err) {
        unlink(tmp);
        if (err)
            std::fprintf(stderr, "ata-cfg: export failed: %s: %s\n", file, std::strerror(err));
        else
            std::fprintf(stderr, "ata-cfg: export failed: the store cannot be read\n");
        return 1;
    }
    return 0;
}

// One field of a call record as text: a string without its quotes, null as "-".
void record_field(const char *record, const char *key, char *out, size_t size)
{
    char marker[48];
    std::snprintf(marker, sizeof marker, "\"%s\":", key);
    const char *at = std::strstr(record, marker);
    std::snprintf(out, size, "-");
    if (!at)
        return;
    at += std::strlen(marker);
    int quoted = *at == '"';
    at += quoted;
    size_t n = std::strcspn(at, quoted ? "\"" : ",}");
    if (std::strncmp(at, "null", 4) == 0 && !quoted)
        return;
    std::snprintf(out, size, "%.*s", static_cast<int>(n), at);
}

// The records of the file and of its older part (".1"), last ones kept; the whole of both
// is at most twice the bound.
int run_calls(long count, int json)
{
    char name[256];
    std::snprintf(name, sizeof name, "%s", call_log_name());
    if (!name[0]) {
        std::fprintf(stderr, "ata-cfg: calls: CALL_LOG is empty: no call records are kept\n");
        return 1;
    }
    char path[PATH_MAX];
    if (path_map(name, path, sizeof path - 2) < 0) {
        std::fprintf(stderr, "ata-cfg: calls: %s: path too long\n", name);
        return 1;
    }
    static char text[2 * CALL_LOG_LIMIT + 2];
    size_t length = 0;
    int found = 0;
    for (int part = 0; part < 2; part++) {
        char file[PATH_MAX + 2];
        std::snprintf(file, sizeof file, part == 0 ? "%s.1" : "%s", path);
        int fd = open(file, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        found = 1;
        ssize_t n;
        while (length < sizeof text - 1 &&
               (n = read(fd, text + length, sizeof text - 1 - length)) > 0)
            length += static_cast<size_t>(n);
        close(fd);
        if (length > 0 && text[length - 1] != '\n' && length < sizeof text - 1)
            text[length++] = '\n';
    }
    text[length] = '\0';
    if (!found) {
        std::fprintf(stderr, "ata-cfg: calls: no call records in %s\n", name);
        return 1;
    }
    long lines = 0;
    for (size_t i = 0; i < length; i++)
        lines += text[i] == '\n';
    long skip = lines > count ? lines - count : 0;
    if (!json)
        std::printf("%-23s %-4s %-8s %-16s %-16s %-9s %-8s %s\n", "START", "LINE", "WAY", "FROM",
                    "TO", "SECONDS", "BY", "REASON");
    char *line = text;
    for (long i = 0; i < lines; i++) {
        char *end = std::strchr(line, '\n');
        if (!end)
            break;
        *end = '\0';
        if (i >= skip) {
            if (json) {
                std::printf("%s\n", line);
            } else {
                char f[8][64];
                const char *keys[] = {"start", "line",       "direction", "from",
                                      "to",    "duration_s", "ended_by",  "reason"};
                for (int k = 0; k < 8; k++)
                    record_field(line, keys[k], f[k], sizeof f[k]);
                std::printf("%-23s %-4s %-8s %-16s %-16s %-9s %-8s %s\n", f[0], f[1], f[2], f[3],
                            f[4], f[5], f[6], f[7]);
            }
        }
        line = end + 1;
    }
    return 0;
}

int run_command(const command_args *c)
{
    if (is_command(c, "get")) {
        const char *v = getsyscfg(c->words[0]);
        if (!v)
            return 1;
        std::printf("%s\n", v);
        return 0;
    }
    if (is_command(c, "list")) {
        int show = c->flag;
        return store_list(print_entry, &show) < 0 ? failed(c->name) : 0;
    }
    if (is_command(c, "import"))
        return run_import(c->words[0], c->flag);
    if (is_command(c, "export")) {
        if (c->words[0] && std::strcmp(c->words[0], "-") != 0)
            return export_to_file(c->words[0]);
        return store_list(export_entry, stdout) < 0 ? failed(c->name) : 0;
    }
    if (is_command(c, "save"))
        return syscfg_save() < 0 ? failed(c->name) : 0;
    if (is_command(c, "reset"))
        return syscfg_reset() < 0 ? failed(c->name) : 0;
    const char *key = c->words[0];
    int set = is_command(c, "set");
    if ((set ? setsyscfg(key, c->words[1]) : store_unset(key)) < 0)
        return failed(c->name);
    // The change is made already and stays made: say so, so that nobody sets it again
    // believing nothing happened.
    if (c->flag && syscfg_save() < 0) {
        std::fprintf(stderr,
                     "ata-cfg: save failed: %s is %s as a run-time value only, %s at reboot\n", key,
                     set ? "set" : "removed", set ? "lost" : "back");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *root = nullptr;
    const char *config = nullptr;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i++) {
        const char *value;
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(usage_text, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("ata-cfg %s\n", ATA_VERSION);
            return 0;
        }
        if (take_option(argc, argv, &i, "--root", &value)) {
            if (!value || !*value)
                return bad_usage("--root needs a directory", nullptr);
            root = value;
        } else if (take_option(argc, argv, &i, "--config", &value)) {
            if (!value || !*value)
                return bad_usage("--config needs a file", nullptr);
            config = value;
        } else {
            return bad_usage("unknown option", argv[i]);
        }
    }
    if (i == argc)
        return bad_usage("missing command", nullptr);
    long calls = -1;
    int calls_json = 0;
    if (std::strcmp(argv[i], "calls") == 0) {
        calls = 20;
        for (int k = i + 1; k < argc; k++) {
            if (std::strcmp(argv[k], "--json") == 0) {
                calls_json = 1;
            } else if (std::strcmp(argv[k], "-n") == 0 && k + 1 < argc) {
                char *end;
                calls = std::strtol(argv[++k], &end, 10);
                if (*argv[k] == '\0' || *end != '\0' || calls < 1 || calls > 100000)
                    return bad_usage("calls -n needs a count from 1 to 100000, not", argv[k]);
            } else {
                return bad_usage("unexpected argument", argv[k]);
            }
        }
    }
    command_args c = {};
    int rc = calls > 0 ? 0 : parse_command(argc, argv, i, &c);
    if (rc)
        return rc;

    log_init("ata-cfg", 0);
    if (root) {
        char real[PATH_MAX];
        if (!realpath(root, real) || path_set_root(real) < 0) {
            std::fprintf(stderr, "ata-cfg: cannot use root '%s': %s\n", root, std::strerror(errno));
            return 2;
        }
    }
    if (store_open(config) < 0)
        return failed("opening the store");
    rc = calls > 0 ? run_calls(calls, calls_json) : run_command(&c);
    store_close();
    // A full disk or a closed pipe behind standard output is a failed get, list or export.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "ata-cfg: writing standard output failed: %s\n",
                     std::strerror(errno ? errno : EIO));
        rc = 1;
    }
    return rc;
}
