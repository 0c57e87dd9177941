// ata-cfg: reads and changes the configuration store of a board, or of a simulated board
// under --root, through the same store code as the daemon.
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/store.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    "options:\n"
    "  --root DIR     the root of a simulated board (default /)\n"
    "  --config FILE  the settings file, a path on the board (default /etc/ata.conf)\n"
    "  --help, --version\n";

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

struct command_args {
    const char *name;
    const char *key;
    const char *value;
    int save;
    int show_secrets;
};

// Checks the words after the command; 0 when they fit it, else the usage exit status.
int parse_command(int argc, char **argv, int i, command_args *c)
{
    c->name = argv[i++];
    int positional = 0;
    const char *flag = nullptr;
    if (std::strcmp(c->name, "get") == 0) {
        positional = 1;
    } else if (std::strcmp(c->name, "set") == 0) {
        positional = 2;
        flag = "--save";
    } else if (std::strcmp(c->name, "unset") == 0) {
        positional = 1;
        flag = "--save";
    } else if (std::strcmp(c->name, "list") == 0) {
        flag = "--show-secrets";
    } else if (std::strcmp(c->name, "save") != 0 && std::strcmp(c->name, "reset") != 0) {
        return bad_usage("unknown command", c->name);
    }
    const char *words[2] = {nullptr, nullptr};
    int n = 0;
    for (; i < argc; i++) {
        if (n == positional && flag && std::strcmp(argv[i], flag) == 0 && !c->save) {
            c->save = 1;
            continue;
        }
        if (n == positional)
            return bad_usage("unexpected argument", argv[i]);
        words[n++] = argv[i];
    }
    if (n < positional)
        return bad_usage(positional == 2 ? "set needs a KEY and a VALUE" : "missing KEY",
                         nullptr);
    c->key = words[0];
    c->value = words[1];
    if (std::strcmp(c->name, "list") == 0) {
        c->show_secrets = c->save;
        c->save = 0;
    }
    return 0;
}

int run_command(const command_args *c)
{
    if (std::strcmp(c->name, "get") == 0) {
        const char *v = getsyscfg(c->key);
        if (!v)
            return 1;
        std::printf("%s\n", v);
        return 0;
    }
    if (std::strcmp(c->name, "list") == 0) {
        int show = c->show_secrets;
        return store_list(print_entry, &show) < 0 ? failed(c->name) : 0;
    }
    int rc = 0;
    if (std::strcmp(c->name, "set") == 0)
        rc = setsyscfg(c->key, c->value);
    else if (std::strcmp(c->name, "unset") == 0)
        rc = store_unset(c->key);
    else if (std::strcmp(c->name, "reset") == 0)
        rc = syscfg_reset();
    if (rc == 0 && (c->save || std::strcmp(c->name, "save") == 0))
        rc = syscfg_save();
    return rc < 0 ? failed(c->name) : 0;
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
    command_args c = {};
    int rc = parse_command(argc, argv, i, &c);
    if (rc)
        return rc;

    log_init("ata-cfg", 0);
    if (root) {
        char real[PATH_MAX];
        if (!realpath(root, real) || path_set_root(real) < 0) {
            std::fprintf(stderr, "ata-cfg: cannot use root '%s': %s\n", root,
                         std::strerror(errno));
            return 2;
        }
    }
    if (store_open(config) < 0)
        return failed("opening the store");
    rc = run_command(&c);
    store_close();
    return rc;
}
