// The daemon binary's command line and its life under a root: start, log, stop on SIGTERM.
// ata-cfg as a person at the board uses it: import and export of settings files, its
// messages and exit statuses.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

// Standard input is /dev/null unless input names a file; standard output goes to the
// file output names instead of the pipe, when it names one.
child spawn(const char *program, const std::vector<std::string> &args,
            const std::string &input = "", const std::string &output = "")
{
    int o[2], e[2];
    if (pipe(o) < 0 || pipe(e) < 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
        dup2(in, 0);
        dup2(o[1], 1);
        if (!output.empty())
            dup2(open(output.c_str(), O_WRONLY), 1);
        dup2(e[1], 2);
        close(o[0]);
        close(e[0]);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program, argv.data());
        _exit(127);
    }
    close(o[1]);
    close(e[1]);
    return {pid, o[0], e[0]};
}

// Reads fd until it closes, the text appears, or the deadline passes.
bool read_until(int fd, std::string &text, const std::string &want, int deadline_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    while (want.empty() || text.find(want) == std::string::npos) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        end - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return want.empty();
        text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

int wait_exit(pid_t pid, int deadline_ms)
{
    for (int waited = 0; waited < deadline_ms; waited += 10) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

struct result {
    int status;
    std::string out, err;
};

result run_program(const char *program, const std::vector<std::string> &args,
                   const std::string &input = "", const std::string &output = "")
{
    child c = spawn(program, args, input, output);
    result r;
    read_until(c.out, r.out, "", 5000);
    read_until(c.err, r.err, "", 5000);
    close(c.out);
    close(c.err);
    r.status = wait_exit(c.pid, 5000);
    return r;
}

result run(const std::vector<std::string> &args)
{
    return run_program(ATA_BIN, args);
}

TEST(Cli, HelpAndVersionExitZero)
{
    result help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: ata", 0), 0u) << help.out;
    for (const char *option : {"--root", "--config", "--log-level", "--foreground", "--version"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;

    result version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("ata ") + ATA_VERSION + "\n");
}

TEST(Cli, BadCommandLinesExitTwoWithAClearMessage)
{
    struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--root"}, "missing value for option '--root'"},
        {{"--log-level", "9"}, "log level must be 1 to 6"},
        {{"--time-scale", "fast"}, "time scale must be a positive number"},
        {{"extra"}, "unexpected argument 'extra'"},
        {{"--root", "/nonexistent/ata-root", "--foreground"}, "cannot use root"},
    };
    for (const auto &c : cases) {
        result r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// Under the simulator the daemon runs until SIGTERM (the simulator's own tests); on a root
// without a GPIO device start-up must end at once with its message and status -1.
TEST(Cli, StartUpEndsWithoutAGpioDevice)
{
    char tmpl[] = "/tmp/ata-cli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    std::filesystem::create_directories(root + "/etc");
    std::filesystem::create_directories(root + "/tmp");

    result r = run({"--root", root, "--foreground"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("starting, root " + root), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" info main (main.cpp:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("gpio init failed!"), std::string::npos) << r.err;
    std::filesystem::remove_all(root);
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A board root of its own for ata-cfg: the store's files, and files to import and export
// beside it.
class CfgTool : public ::testing::Test {
protected:
    std::string root, dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/ata-cfg-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        root = dir + "/board";
        std::filesystem::create_directories(root + "/etc");
        std::filesystem::create_directories(root + "/tmp");
    }

    void TearDown() override { std::filesystem::remove_all(dir); }

    result cfg(std::vector<std::string> args, const std::string &input = "",
               const std::string &output = "")
    {
        args.insert(args.begin(), {"--root", root});
        return run_program(ATA_CFG_BIN, args, input, output);
    }

    std::string file(const std::string &name) const { return dir + "/" + name; }

    // Every file of the store, as bytes: what an import that is refused must leave alone.
    std::string store_files() const
    {
        std::string all;
        for (const char *f : {"/etc/ata.conf", "/tmp/ata.run"})
            all += std::string(f) + ":" + read_text(root + f) + "\n";
        return all;
    }
};

std::map<std::string, std::string> parse_lines(const std::string &text)
{
    std::map<std::string, std::string> kv;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

// What the daemon would read from the file is imported: comments, blank lines and carriage
// returns as the store skips them, the later of two lines of a key. Run-time values first;
// --save makes them persistent.
TEST_F(CfgTool, ImportSetsEveryLineOfAGoodFile)
{
    write_text(root + "/etc/ata.conf", "LANG=en\nKEEP=saved\n");
    write_text(file("good.conf"), "# a backup\n\nLANG=de\r\nL1_FW_TO_VOIP_PASSWD=12=34 \n"
                                  "EMPTY=\nTWICE=first\nTWICE=second\nNEW.key-1=#not a comment");
    std::string saved_before = read_text(root + "/etc/ata.conf");

    result r = cfg({"import", file("good.conf")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "imported 6 settings from " + file("good.conf") + " as run-time values\n");
    EXPECT_EQ(r.err, "");
    struct {
        const char *key;
        const char *value;
    } want[] = {
        {"LANG", "de"},      {"L1_FW_TO_VOIP_PASSWD", "12=34 "}, {"EMPTY", ""},
        {"TWICE", "second"}, {"NEW.key-1", "#not a comment"},    {"KEEP", "saved"},
    };
    for (const auto &w : want) {
        result got = cfg({"get", w.key});
        EXPECT_EQ(got.status, 0) << w.key;
        EXPECT_EQ(got.out, std::string(w.value) + "\n") << w.key;
    }
    EXPECT_EQ(read_text(root + "/etc/ata.conf"), saved_before) << "nothing saved without --save";

    r = cfg({"import", file("good.conf"), "--save"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "imported 6 settings from " + file("good.conf") + ", saved\n");
    std::map<std::string, std::string> persistent = parse_lines(read_text(root + "/etc/ata.conf"));
    for (const auto &w : want)
        EXPECT_EQ(persistent[w.key], w.value) << w.key;

    // The same from standard input.
    write_text(file("more.conf"), "LANG=fr\n");
    r = cfg({"import", "-"}, file("more.conf"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cfg({"get", "LANG"}).out, "fr\n");
}

// One bad line and nothing is set. Each bad line is named by number and reason, never by its
// text, which may hold a password.
TEST_F(CfgTool, ImportRefusesAFileWithBadLinesAndChangesNothing)
{
    write_text(root + "/etc/ata.conf", "LANG=en\n");
    ASSERT_EQ(cfg({"set", "GSM_STATUS", "LOGIN"}).status, 0);
    const std::string before = store_files();

    const std::string long_value(4095 - 5, 'x');
    write_text(file("bad.conf"), "LANG=de\n"
                                 "secret-without-equals\n"
                                 "=hunter2\n"
                                 "PASS WORD=hunter2\n"
                                 "@eth0_ip=10.0.0.1\n"
                                 "!LANG\n"
                                 "TAB=a\tb\n"
                                 "NUL=a" +
                                     std::string(1, '\0') +
                                     "b\n"
                                     "LONG=" +
                                     long_value +
                                     "y\n"
                                     "LONG=" +
                                     long_value + "\n" + std::string(256, 'K') + "=1\n");
    result r = cfg({"import", file("bad.conf"), "--save"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string f = "ata-cfg: " + file("bad.conf") + ":";
    EXPECT_EQ(r.err, f + "2: no '='\n" + f + "3: empty key\n" + f + "4: bad key\n" + f +
                         "5: a fact of the running system, not a setting\n" + f + "6: no '='\n" +
                         f + "7: control or NUL byte\n" + f + "8: control or NUL byte\n" + f +
                         "9: too long\n" + f +
                         "11: bad key\n"
                         "ata-cfg: import refused: 9 bad lines in " +
                         file("bad.conf") + ", nothing set\n");
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
    EXPECT_EQ(store_files(), before);

    // A file of noise: a screenful of its lines, then how many more there are.
    std::string noise;
    for (int i = 0; i < 30; i++)
        noise += "noise\n";
    write_text(file("noise"), noise);
    r = cfg({"import", file("noise")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(":20: no '='\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(":21: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(file("noise") + ": 10 more bad lines\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("import refused: 30 bad lines"), std::string::npos) << r.err;
    EXPECT_EQ(store_files(), before);
}

TEST_F(CfgTool, ImportOfWhatCannotBeReadFails)
{
    const std::string before = store_files();
    write_text(file("huge"), std::string((1u << 20) + 1, '#'));
    struct {
        std::string path;
        std::string message;
    } cases[] = {
        {file("missing.conf"),
         "cannot read " + file("missing.conf") + ": No such file or directory"},
        {dir, "cannot read " + dir + ": Is a directory"},
        {file("huge"), file("huge") + " is over 1048576 bytes, not a settings file"},
    };
    for (const auto &c : cases) {
        result r = cfg({"import", c.path});
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_EQ(r.err, "ata-cfg: import failed: " + c.message + "\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(store_files(), before);
}

// An export is a backup: every value as it is, passwords included, in a file only its owner
// can read; imported again it gives every value back byte for byte.
TEST_F(CfgTool, ExportThenImportGivesEveryValueBack)
{
    write_text(root + "/etc/ata.conf",
               "LANG=en\nADMIN_PASSWORD=hunter2\nSPACES=  both ends  \nGONE=old\n");
    const std::string longest = std::string(4095 - 6, 'v');
    struct {
        const char *key;
        std::string value;
    } run_time[] = {
        {"LANG", "de"},
        {"L1_FW_TO_PSTN_PASSWD", "*#=1"},
        {"UTF8", "h\xc3\xa9llo w\xc3\xb6rld"},
        {"EMPTY", ""},
        {"HASH", "#x"},
        {"LONG1", longest},
    };
    for (const auto &v : run_time)
        ASSERT_EQ(cfg({"set", v.key, v.value}).status, 0) << v.key;
    ASSERT_EQ(cfg({"unset", "GONE"}).status, 0);

    // An old backup readable by all is replaced, not written through.
    write_text(file("backup"), "stale\n");
    ASSERT_EQ(chmod(file("backup").c_str(), 0644), 0);
    mode_t old_mask = umask(0);
    result r = cfg({"export", file("backup")});
    umask(old_mask);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    struct stat sb;
    ASSERT_EQ(stat(file("backup").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
    const std::string exported = read_text(file("backup"));
    EXPECT_EQ(cfg({"export"}).out, exported) << "the same on standard output";
    EXPECT_EQ(cfg({"export", "-"}).out, exported);

    std::map<std::string, std::string> kv = parse_lines(exported);
    std::map<std::string, std::string> want = {
        {"LANG", "de"},
        {"ADMIN_PASSWORD", "hunter2"},
        {"SPACES", "  both ends  "},
    };
    for (const auto &v : run_time)
        want[v.key] = v.value;
    EXPECT_EQ(kv, want) << "no fact, no removed key";
    for (auto it = std::filesystem::directory_iterator(dir); it != decltype(it)(); ++it)
        EXPECT_TRUE(it->path() == file("backup") || it->path() == root) << it->path();

    // Values changed, a setting removed: the backup brings every one back as it was.
    for (const char *key : {"LANG", "UTF8", "SPACES", "LONG1"})
        ASSERT_EQ(cfg({"set", key, "changed"}).status, 0) << key;
    ASSERT_EQ(cfg({"unset", "ADMIN_PASSWORD"}).status, 0);
    r = cfg({"import", file("backup")});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto &[key, value] : want) {
        result got = cfg({"get", key});
        EXPECT_EQ(got.out, value + "\n") << key;
    }
    EXPECT_EQ(cfg({"export"}).out, exported);
}

// Usage errors exit with 2 before anything is touched, failed operations with 1 and a
// message that says what was done. A save that fails after the change says so, and the
// change stays made.
TEST_F(CfgTool, ExitStatusesAndMessages)
{
    struct {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"import"}, 2, "ata-cfg: import needs a FILE\n"},
        {{"import", "a", "b"}, 2, "ata-cfg: unexpected argument: b\n"},
        {{"import", "a", "--save", "b"}, 2, "ata-cfg: unexpected argument: b\n"},
        {{"export", "a", "b"}, 2, "ata-cfg: unexpected argument: b\n"},
        {{"export", "--save"}, 2, "ata-cfg: unknown option: --save\n"},
        {{"import", "--bogus"}, 2, "ata-cfg: unknown option: --bogus\n"},
        {{"export", "/dev/null"},
         1,
         "ata-cfg: export failed: /dev/null exists and is not a regular file\n"},
        {{"export", dir},
         1,
         "ata-cfg: export failed: " + dir + " exists and is not a regular file\n"},
        {{"export", dir + "/none/backup"},
         1,
         "ata-cfg: export failed: cannot create a file beside " + dir +
             "/none/backup: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        result r = cfg(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.status == 2) {
            EXPECT_NE(r.err.find("Try 'ata-cfg --help'."), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(std::filesystem::directory_iterator(dir + "/board/etc"),
              std::filesystem::directory_iterator())
        << "nothing made by a refused command";

    // A settings file that cannot be read is not replaced: the change is made, its save is
    // not.
    std::filesystem::create_directories(root + "/etc/dir.conf");
    result r = cfg({"--config", "/etc/dir.conf", "set", "LANG", "de", "--save"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ata-cfg: save failed: LANG is set as a run-time value only, lost at "
                         "reboot\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("set failed"), std::string::npos) << r.err;
    EXPECT_EQ(cfg({"get", "LANG"}).out, "de\n");
    r = cfg({"--config", "/etc/dir.conf", "unset", "LANG", "--save"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ata-cfg: save failed: LANG is removed as a run-time value only, back "
                         "at reboot\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(cfg({"get", "LANG"}).status, 1);
    write_text(file("one.conf"), "LANG=fr\n");
    r = cfg({"--config", "/etc/dir.conf", "import", file("one.conf"), "--save"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ata-cfg: save failed: the settings of " + file("one.conf") +
                         " are run-time values only, lost at reboot\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(cfg({"get", "LANG"}).out, "fr\n");

    // Standard output that cannot be written is a failure too.
    r = cfg({"export"}, "", "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ata-cfg: writing standard output failed: No space left on device"),
              std::string::npos)
        << r.err;
}

}  // namespace
