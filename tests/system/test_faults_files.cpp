// Faults around the board's files, through the real daemon and ata-cfg on the simulated board:
// a settings file that is missing, empty or damaged, a settings disk that is read-only or full
// while a save runs, prompt files that are missing, and a digit map of noise. Every case ends
// with the gateway working again: a call goes through, and the settings read and save as they
// should. What the daemon does is read from the timeline and its log; what a person at the
// board sees is ata-cfg's output and exit status.
#include "platform/paths.h"
#include "platform/store.h"
#include "sim_support.h"

#include "../settings_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

constexpr const char *caller = "5551234";
constexpr double scale = 4;

std::string read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Put in place as an editor saves: the daemon never sees half a file.
void replace_file(const std::string &path, const std::string &bytes)
{
    std::string next = path + ".next";
    std::ofstream(next, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(rename(next.c_str(), path.c_str()), 0) << path << ": " << std::strerror(errno);
}

// The same bytes on every run; without NUL bytes when asked, so that a reader that stops at
// the first NUL still has the whole noise to chew on.
std::string noise(size_t size, uint32_t seed, bool with_nul)
{
    std::string bytes;
    bytes.reserve(size);
    while (bytes.size() < size) {
        seed = seed * 1103515245u + 12345u;
        char c = static_cast<char>(seed >> 23);
        if (c || with_nul)
            bytes += c;
    }
    return bytes;
}

// Line 1's plan towards VoIP: four digits from 1 on, dialled with the tag in front.
std::string rule(int tag)
{
    return "1xxx:+" + std::to_string(tag) + "|";
}

std::string rule_line(int tag)
{
    return "L1_V_DIGIT_MAP=" + rule(tag);
}

// Line numbers that a store reader reported as skipped, from its log text, as often as each
// was reported.
std::multiset<int> skipped_lines(const std::string &log)
{
    std::multiset<int> lines;
    static const std::regex skipped("ata\\.conf:([0-9]+): line skipped: ");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), skipped);
         it != std::sregex_iterator(); ++it)
        lines.insert(std::stoi((*it)[1]));
    return lines;
}

class FaultsFiles : public SimBoard {
protected:
    void TearDown() override
    {
        stop_all();
        store_close();
        path_set_root(nullptr);
        if (small_disk) {
            std::string etc = root + "/etc";
            if (umount2(etc.c_str(), MNT_DETACH) < 0)
                ADD_FAILURE() << "cannot unmount " << etc << ": " << std::strerror(errno);
        }
        SimBoard::TearDown();
    }

    // A module that is on and registered before the daemon starts, and line 0 registered
    // unless told otherwise. The settings sequence fills the module's queue; calls start once
    // it has run empty, so that "ATA" goes out at once. The test starts the daemon
    // (start_daemon) once it has set the board up.
    void start_board(int lines, bool register_line = true)
    {
        ASSERT_NO_FATAL_FAILURE(start({.lines = lines,
                                       .telport = false,
                                       .daemon = false,
                                       .scale = scale,
                                       .registered = register_line ? 1 : 0}));
    }

    void register_line_0()
    {
        command("voip-register 0 on");
        ASSERT_NE(expect_log(": channel 0: SVRD$"), "");
    }

    // A GSM caller keys a number, which reaches the VoIP side as sent; the caller hangs up.
    void call_through(const std::string &keys, const std::string &sent)
    {
        SCOPED_TRACE("keys " + keys);
        gsm_ring(caller);
        expect_gsm_dialling(cursor);
        command("key 0 " + keys);
        EXPECT_NE(expect(tl("agent0 rx " + literal(sent))), "");
        EXPECT_NE(expect_log("state change to FXO CALLING STATE$"), "");
        expect_gsm_release("hangup");
    }

    tool_result tool(const std::vector<std::string> &args)
    {
        tool_result r = run_tool(root, args);
        EXPECT_FALSE(std::regex_search(r.err, sanitizer_report)) << r.err;
        return r;
    }

    std::string tool_get(const std::string &key) { return tool({"get", key}).out; }

    std::string conf_path() const { return path("/etc/ata.conf"); }

    // A tiny filesystem of its own at ROOT/etc, made before the simulator lays out the board,
    // in a mount namespace of this test process so that nothing outside ever sees it. Returns
    // why it could not be made, or "" when it is there.
    std::string make_small_etc()
    {
        const char *tmp = std::getenv("TMPDIR");
        // Socket paths under the root must stay short.
        std::string pattern = std::string(tmp && *tmp && std::strlen(tmp) < 40 ? tmp : "/tmp") +
                              "/ata-sim-XXXXXX";
        if (!mkdtemp(pattern.data()))
            return std::string("mkdtemp: ") + std::strerror(errno);
        root = pattern;
        std::string etc = root + "/etc";
        if (mkdir(etc.c_str(), 0755) < 0)
            return "mkdir " + etc + ": " + std::strerror(errno);
        if (unshare(CLONE_NEWNS) < 0)
            return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        // Mounts made from here on must not reach the mount namespace we came from.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
            return std::string("making / private: ") + std::strerror(errno);
        if (mount("tmpfs", etc.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") < 0)
            return "mounting a tmpfs at " + etc + ": " + std::strerror(errno);
        small_disk = true;
        return "";
    }

    void remount_etc(bool read_only)
    {
        unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
        ASSERT_EQ(mount(nullptr, path("/etc").c_str(), nullptr, flags, nullptr), 0)
            << std::strerror(errno);
    }

    // Fills the small disk to its last byte.
    void fill_etc()
    {
        int fd = open(path("/etc/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string block(4096, 'f');
        int error = 0;
        for (int i = 0; i < 64 && !error; i++)  // four times the disk's size
            if (write(fd, block.data(), block.size()) < 0)
                error = errno;
        close(fd);
        ASSERT_EQ(error, ENOSPC);
    }

    // Moves every language of a prompt out of /usr/au, or back.
    void hide_prompt(const std::string &prompt, bool hidden)
    {
        namespace fs = std::filesystem;
        fs::path shown = path("/usr/au/" + prompt);
        fs::path away = path("/sim/hidden/" + prompt);
        fs::path from = hidden ? shown.parent_path() : away.parent_path();
        fs::path to = hidden ? away.parent_path() : shown.parent_path();
        fs::create_directories(to);
        std::vector<fs::path> files;
        for (const auto &entry : fs::directory_iterator(from))
            if (entry.path().stem() == shown.filename())
                files.push_back(entry.path());
        ASSERT_FALSE(files.empty()) << prompt;
        for (const fs::path &f : files)
            fs::rename(f, to / f.filename());
    }

    // The end of a test: the daemon stops on SIGTERM, with nothing found wrong on the way.
    void stop_cleanly()
    {
        EXPECT_EQ(stop_ata(), 0);
        EXPECT_FALSE(std::regex_search(ata_log, sanitizer_report));
    }

    const std::regex sanitizer_report{"Sanitizer|runtime error"};
    bool small_disk = false;
};

TEST_F(FaultsFiles, DamagedSettingsFileLosesOnlyItsUnsoundLines)
{
    ASSERT_NO_FATAL_FAILURE(start_board(4));
    // The defaults carry the board: four lines, no dial plan of the line.
    ASSERT_FALSE(std::filesystem::exists(conf_path()));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    EXPECT_NE(ata_log.find(": start-up done"), std::string::npos);

    const std::string nul_lines = std::string("ADMIN_PASSWORD=hunter2\0\0\n", 25) +
                                  std::string("LANG=e\0n\n", 9) + rule_line(6) + "\n" +
                                  std::string("\0\0\0\0", 4);
    const struct {
        const char *name;
        std::optional<std::string> text;  // none: no file at all
        int tag;                          // of the line's dial rule; 0 when it has none
        std::set<int> skipped;            // lines reported; {-1}: some, not known which
        bool save;                        // saved by ata-cfg afterwards
    } cases[] = {
        {"missing", std::nullopt, 0, {}, false},
        {"empty", "", 0, {}, false},
        {"binary noise", noise(4096, 1, true) + "\n" + rule_line(7) + "\n", 7, {-1}, true},
        {"NUL bytes", nul_lines, 6, {1, 2, 4}, false},
        {"truncated lines", "L1_FW_NUM_TO\n" + rule_line(5) + "\nL1_DISABLE_IN=", 5, {1}, false},
        {"a huge line",
         "HUGE=" + std::string(64 << 10, 'x') + "\n" + rule_line(4) + "\n",
         4,
         {1},
         false},
    };
    int row = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t log_from = ata_log.size();
        if (c.text)
            ASSERT_NO_FATAL_FAILURE(replace_file(conf_path(), *c.text));
        else
            std::filesystem::remove(conf_path());
        // Any change through the store makes every reader look at the files again.
        tool_result r = tool({"set", "FAULT_ROW", std::to_string(++row)});
        EXPECT_EQ(r.status, 0) << r.err;
        std::multiset<int> told = skipped_lines(r.err);
        if (c.skipped == std::set<int>{-1})
            EXPECT_FALSE(told.empty()) << r.err;
        else
            EXPECT_EQ(std::set<int>(told.begin(), told.end()), c.skipped) << r.err;
        EXPECT_EQ(std::set<int>(told.begin(), told.end()).size(), told.size()) << r.err;

        r = tool({"get", "L1_V_DIGIT_MAP"});
        EXPECT_EQ(r.status, c.tag ? 0 : 1);
        EXPECT_EQ(r.out, c.tag ? rule(c.tag) + "\n" : "");
        EXPECT_EQ(skipped_lines(r.err), told) << "each run of the tool says it again";

        if (c.tag)
            call_through("1234", std::to_string(c.tag) + "1234");
        else
            call_through("1234#", "1234#");
        EXPECT_EQ(skipped_lines(ata_log.substr(log_from)), told) << "the daemon says it once";

        if (c.save) {
            r = tool({"set", "LANG", "en", "--save"});
            EXPECT_EQ(r.status, 0) << r.err;
            std::string saved = read_bytes(conf_path());
            EXPECT_NE(saved.find(rule_line(c.tag) + "\n"), std::string::npos) << saved;
            EXPECT_NE(saved.find("\nLANG=en\n"), std::string::npos) << saved;
            EXPECT_NE(saved.find("\nFAULT_ROW=" + std::to_string(row) + "\n"), std::string::npos);
            auto control = [](char ch) { return ch != '\n' && (ch < 0x20 || ch == 0x7f); };
            EXPECT_EQ(std::count_if(saved.begin(), saved.end(), control), 0) << "noise was kept";
            struct stat sb;
            ASSERT_EQ(stat(conf_path().c_str(), &sb), 0);
            EXPECT_EQ(sb.st_mode & 0777, 0600u);
            r = tool({"get", "LANG"});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "en\n");
            EXPECT_EQ(r.err, "") << "a saved file is clean";
            call_through("1234", std::to_string(c.tag) + "1234");
        }
    }
    for (const std::string &text : {ata_log, read_bytes(path("/tmp/ata.run"))})
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << "a skipped line is never shown";

    // A file over the store's size cap is not read at all: the board runs on its defaults and
    // no save may replace what nobody has read. Run-time values, the daemon's status among
    // them, do not live in that file and go on.
    const std::string oversized = rule_line(3) + "\nBIG=" + std::string(2 << 20, 'y') + "\n";
    ASSERT_NO_FATAL_FAILURE(replace_file(conf_path(), oversized));
    size_t log_from = ata_log.size();
    const std::string not_loaded = "ata.conf: longer than 1048576 bytes, not loaded";
    tool_result r = tool({"set", "FAULT_ROW", "oversized"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(not_loaded), std::string::npos) << r.err;
    r = tool({"get", "L1_V_DIGIT_MAP"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(not_loaded), std::string::npos) << r.err;
    // Once the daemon answers on the control pipe, it has handled the agent's report before.
    command("voip-register 0 off");
    EXPECT_NE(expect_log(": channel 0: RSIP$"), "");
    expect_state("FXO IDLE STATE");
    EXPECT_EQ(tool_get("STATUS_LINE0"), "LOGOUT\n");
    register_line_0();
    expect_state("FXO IDLE STATE");
    EXPECT_EQ(tool_get("STATUS_LINE0"), "LOGIN\n");
    r = tool({"save"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(not_loaded), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ata-cfg: save failed"), std::string::npos) << r.err;
    EXPECT_TRUE(read_bytes(conf_path()) == oversized) << "the file was changed";
    call_through("1234#", "1234#");
    EXPECT_NE(ata_log.find(not_loaded, log_from), std::string::npos);

    // The way out at the board: back to the factory settings.
    ASSERT_NO_FATAL_FAILURE(replace_file(conf_path() + ".factory", rule_line(2) + "\n"));
    r = tool({"reset"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bytes(conf_path()), rule_line(2) + "\n");
    call_through("1234", "21234");
    stop_cleanly();
}

TEST_F(FaultsFiles, SaveOnReadOnlyOrFullDiskKeepsTheOldSettings)
{
    std::string why = make_small_etc();
    if (!why.empty())
        GTEST_SKIP() << "no small filesystem for the settings could be made: " << why;
    ASSERT_NO_FATAL_FAILURE(start_board(1));
    set("TELPORT", "1");
    set("L1_V_DIGIT_MAP", rule(9).c_str());
    // A dial request by SMS keeps its sender in the settings: the daemon's own save.
    set("SMS_MODE", "DIAL");
    set("SMS_DIAL_ENABLE", "2");
    ASSERT_EQ(syscfg_save(), 0);
    ASSERT_NO_FATAL_FAILURE(start_daemon());

    enum fault { READ_ONLY, FULL };
    const struct {
        const char *name;
        fault what;
        const char *lang;
        const char *sender;
        const char *error;
    } cases[] = {
        {"read-only", READ_ONLY, "de", "+15550001", "Read-only file system"},
        {"full", FULL, "fr", "+15550002", "No space left on device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = read_bytes(conf_path());
        struct stat old_sb;
        ASSERT_EQ(stat(conf_path().c_str(), &old_sb), 0);
        if (c.what == READ_ONLY)
            ASSERT_NO_FATAL_FAILURE(remount_etc(true));
        else
            ASSERT_NO_FATAL_FAILURE(fill_etc());

        // The value holds for now; the save fails and says why.
        tool_result r = tool({"set", "LANG", c.lang, "--save"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(std::string("SYS ERROR: ") + c.error), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("ata-cfg: save failed: LANG is set as a run-time value only"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(tool_get("LANG"), std::string(c.lang) + "\n");

        // The daemon's save fails the same way; the request it came with goes on. The sender
        // is kept before the request reaches the agent.
        cursor = timeline.size();
        command(std::string("sms ") + c.sender + " 5550100");
        EXPECT_NE(expect(tl("agent0 rx hd"), 15000), "");
        EXPECT_NE(expect(tl("agent0 rx 5550100")), "");
        EXPECT_NE(expect_log(std::string("SYS ERROR: ") + c.error +
                             " \\(.*/etc/ata\\.conf\\.tmp\\)$"),
                  "");
        EXPECT_EQ(tool_get("L1_FW_NUM_TO_PSTN"), std::string(c.sender) + "\n");

        EXPECT_TRUE(read_bytes(conf_path()) == before) << "the settings file changed";
        struct stat sb;
        ASSERT_EQ(stat(conf_path().c_str(), &sb), 0);
        EXPECT_EQ(sb.st_ino, old_sb.st_ino);
        EXPECT_FALSE(std::filesystem::exists(conf_path() + ".tmp")) << "a temporary file was left";
        call_through("1234", "91234");

        // Writable again: the next save keeps everything set meanwhile.
        if (c.what == READ_ONLY)
            ASSERT_NO_FATAL_FAILURE(remount_etc(false));
        else
            std::filesystem::remove(path("/etc/filler"));
        r = tool({"save"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string saved = read_bytes(conf_path());
        for (const std::string &line :
             {std::string("LANG=") + c.lang, std::string("L1_FW_NUM_TO_PSTN=") + c.sender,
              rule_line(9), std::string("TELPORT=1")})
            EXPECT_NE(saved.find(line + "\n"), std::string::npos) << line << " in\n" << saved;
        ASSERT_EQ(stat(conf_path().c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 0777, 0600u);
        call_through("1234", "91234");
    }
    stop_cleanly();
}

TEST_F(FaultsFiles, MissingPromptIsLoggedAndTheCallGoesOn)
{
    ASSERT_NO_FATAL_FAILURE(start_board(1, false));
    set("TELPORT", "1");
    set("@ppp0_ip", "10.0.0.1");  // the address that *01 speaks
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const std::string password = "4*61";
    enum step { NOT_REGISTERED, ASKED_PASSWORD, RIGHT_PASSWORD, WRONG_PASSWORD, MUSIC, ADDRESS };
    const struct {
        const char *prompt;  // under /usr/au, every language of it gone
        step when;
        std::vector<std::string> heard;  // of the address's digits
    } cases[] = {
        {"login_fail", NOT_REGISTERED, {}},
        {"passwd", ASKED_PASSWORD, {}},
        {"enter", RIGHT_PASSWORD, {}},
        {"wrong_pw", WRONG_PASSWORD, {}},
        {"music", MUSIC, {}},
        {"digit/0", ADDRESS, {"1"}},  // the address ends at its first missing digit
        {"digit/1", ADDRESS, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prompt);
        ASSERT_NO_FATAL_FAILURE(hide_prompt(c.prompt, true));
        bool asks = c.when == ASKED_PASSWORD || c.when == RIGHT_PASSWORD ||
                    c.when == WRONG_PASSWORD;
        set("L1_FW_TO_VOIP_PASSWD", asks ? password.c_str() : nullptr);
        const std::string name = std::string("/usr/au/") + c.prompt;
        const std::string not_found = "file: " + literal(name) + "\\.au failed!$";
        const std::string not_loaded = "load file " + literal(name) + " failed!$";
        size_t first = gsm_ring(caller);
        size_t played_from = first;
        switch (c.when) {
        case NOT_REGISTERED:
            // The line waits in the dial state for the answer to go out, then the prompt.
            EXPECT_NE(expect_log("state change to FXO DIAL STATE/fxo_dial_state$"), "");
            EXPECT_NE(expect(tl("module rx ATA")), "");
            EXPECT_NE(expect_log(not_found), "");
            EXPECT_NE(expect_log(not_loaded), "");
            mark("caught up");
            EXPECT_EQ(count("stream0 rx open", first), 0);
            expect_gsm_release("hangup");
            ASSERT_NO_FATAL_FAILURE(register_line_0());
            break;
        case ASKED_PASSWORD:
        case RIGHT_PASSWORD:
        case WRONG_PASSWORD:
            EXPECT_NE(expect(tl("module rx ATA")), "");
            EXPECT_NE(expect_log("state change to PSTN AUTH STATE$"), "");
            played_from = timeline.size();
            command("voip-send 0 dl");
            if (c.when == ASKED_PASSWORD) {
                EXPECT_NE(expect_log(not_found), "");
                EXPECT_NE(expect_log(not_loaded), "");
                EXPECT_NE(expect_log("state change to PSTN AUTH STATE$"), "");
                mark("caught up");
                EXPECT_EQ(count("stream0 rx open", played_from), 0);
            } else {
                EXPECT_NE(expect(tl("stream0 rx open [0-9]+ .*")), "") << "the password prompt";
            }
            played_from = timeline.size();
            command("key 0 " + (c.when == WRONG_PASSWORD ? password.substr(0, 3) : password) + "#");
            if (c.when == WRONG_PASSWORD) {
                EXPECT_NE(expect_log(not_loaded), "");
                EXPECT_NE(expect(tl("agent0 rx hu")), "");
                EXPECT_NE(expect(tl("module rx ATH")), "");
                expect_state("FXO IDLE STATE");
                break;
            }
            if (c.when == RIGHT_PASSWORD) {
                EXPECT_NE(expect_log(not_loaded), "");
            }
            EXPECT_NE(expect_log("state change to FXO DIAL STATE/fxo_dial_state$"), "");
            command("key 0 55#");
            EXPECT_NE(expect(tl("agent0 rx 55#")), "");
            expect_gsm_release("voip-hangup 0");
            break;
        case MUSIC:
            expect_gsm_dialling(cursor);
            command("key 0 55#");
            EXPECT_NE(expect(tl("agent0 rx 55#")), "");
            EXPECT_NE(expect_log("state change to FXO CALLING STATE$"), "");
            played_from = timeline.size();
            command("voip-send 0 music");
            EXPECT_NE(expect_log(not_loaded), "");
            expect_state("FXO CALLING STATE");
            expect_gsm_release("voip-hangup 0");
            break;
        case ADDRESS: {
            expect_gsm_dialling(cursor);
            size_t keyed_at = ata_log.size();
            command("key 0 *01");
            EXPECT_NE(expect_log("state change to STAR CMD STATE$"), "");
            // A first digit that is missing is known before the state changes.
            log_cursor = keyed_at;
            EXPECT_NE(expect_log(not_loaded), "");
            if (c.heard.empty()) {
                EXPECT_NE(expect_log("load digit failed!$"), "");
            }
            // The stream is put back and closed by itself.
            EXPECT_NE(expect(tl("stream0 rx ioctl 0x40045609 00ff0000 -> 0")), "");
            EXPECT_NE(expect(tl("stream0 rx close .*")), "");
            std::vector<uint8_t> want;
            for (const std::string &digit : c.heard) {
                std::string bytes = read_bytes(path("/usr/au/digit/" + digit + ".au"));
                ASSERT_FALSE(bytes.empty()) << digit;
                want.insert(want.end(), bytes.begin(), bytes.end());
                want.resize((want.size() + 79) / 80 * 80, 0xD5);
            }
            EXPECT_EQ(captured(0, 0, want.size() + 80), want);
            expect_state("STAR CMD STATE");
            expect_gsm_release("hangup");
            break;
        }
        }
        // The prompt asked for last was the missing one: nothing played in its place.
        if (c.when != ASKED_PASSWORD && c.when != ADDRESS) {
            mark("caught up");
            EXPECT_EQ(count("stream0 rx open", played_from), 0);
        }
        ASSERT_NO_FATAL_FAILURE(hide_prompt(c.prompt, false));
    }
    stop_cleanly();
}

TEST_F(FaultsFiles, DigitMapOfNoiseLeavesTheDialPlansWorking)
{
    ASSERT_NO_FATAL_FAILURE(start_board(1));
    set("TELPORT", "1");
    set("L1_V_DIGIT_MAP", rule(9).c_str());
    const std::string map = path("/tmp/digit_map");

    // A pipe that nobody writes to must not hold up start-up.
    ASSERT_EQ(mkfifo(map.c_str(), 0600), 0) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(start_ata());
    EXPECT_NE(expect_log("No digit map loaded!$"), "");
    EXPECT_NE(expect_log(": start-up done$"), "");
    EXPECT_EQ(stop_ata(), 0);

    std::filesystem::remove(map);
    ASSERT_NO_FATAL_FAILURE(replace_file(map, noise(64 << 10, 2, false)));
    size_t run_from = ata_log.size();
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    EXPECT_NE(ata_log.find(": start-up done\n", run_from), std::string::npos);
    const struct {
        const char *use_map;
        const char *keys;
        const char *sent;
    } cases[] = {
        {nullptr, "1234", "91234"},
        {nullptr, "77#", "77#"},
        // The line's rule completes the number and rewrites it alone.
        {"1", "1234", "91234"},
        // The whole plan, noise first, is searched: no rule of this noise changes the number.
        {"1", "77#", "77#"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.use_map ? "map joined" : "map not joined");
        set("USE_LOADED_DIGIT_MAP", c.use_map);
        call_through(c.keys, c.sent);
    }
    stop_cleanly();
}

}  // namespace
