// The configuration store and ata-cfg: precedence, sharing between processes, atomic saves,
// damaged files, refused input and masking of secrets.
#include "platform/store.h"

#include "../program_output.h"
#include "board_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Exercises the store by direct calls, from forked children that open it themselves, and through
// the ata-cfg program. Tests write files below the fixture's root, reopen the store, change values
// and compare lookups with the files: sets go to /tmp/ata.run, a save folds them into
// /etc/ata.conf, and a reset starts again from the factory file. The tool is looked for beside the
// test binary. readlink adds no terminator, so one byte is kept for it; on failure the path is
// empty and the access checks in the tool tests stop them.
std::string tool_path()
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    exe[n] = '\0';
    return std::filesystem::path(exe).parent_path() / "ata-cfg";
}

// Taken from the steady clock, so a change of the system time cannot shorten or stretch a
// deadline.
int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

using tool_result = program_output;

class StoreTest : public board_fixture {
protected:
    // Files written behind the store's back are only noticed by a fresh open.
    void reopen()
    {
        store_close();
        ASSERT_EQ(store_open(nullptr), 0);
    }

    // The command line is built from the back to the front by inserting at the beginning: first
    // the root option, then the tool, then the emulator if there is one. With with_root false the
    // caller passes its own root or none.
    tool_result run_tool(std::vector<std::string> args, bool with_root = true)
    {
        if (with_root)
            args.insert(args.begin(), {"--root", root});
        args.insert(args.begin(), tool_path());
#ifdef ATA_TEST_EMULATOR
        // The tool is built for the board as well; the emulator runs it.
        std::string emulator = ATA_TEST_EMULATOR;
        std::vector<std::string> words;
        // Cuts the setting at each bar. For "a|b" the first word ends at 1 and the search goes on
        // at 2; no bar is left, so the second word ends at the size, 3, and the next start, 4,
        // ends the loop.
        for (size_t at = 0, bar; at <= emulator.size(); at = bar + 1) {
            bar = emulator.find('|', at);
            if (bar == std::string::npos)
                bar = emulator.size();
            words.push_back(emulator.substr(at, bar - at));
        }
        args.insert(args.begin(), words.begin(), words.end());
#endif
        return run_program(args, 20000);
    }
};

// A run-time value hides a saved one, and a saved one hides a fact found by the store itself. Keys
// starting with @ follow the same order, so an address can be overridden at either level.
TEST_F(StoreTest, LookupFollowsRunTimeThenSettingsThenFacts)
{
    write_file("/etc/ata.conf", "BOTH=saved\nSAVED=saved\nEMPTY=\n@lo_ip=10.9.9.9\n"
                                "UTF8=h\xc3\xa9llo w\xc3\xb6rld\nEQ=a=b=c\nHIDDEN=old\n");
    reopen();
    ASSERT_EQ(setsyscfg("BOTH", "run"), 0);
    ASSERT_EQ(setsyscfg("RUN", "run"), 0);
    ASSERT_EQ(setsyscfg("@eth0_ip", "192.0.2.77"), 0);
    // The key stays in the settings file, so the unset has to hide it from lookups rather than
    // remove it there.
    ASSERT_EQ(store_unset("HIDDEN"), 0);

    struct {
        const char *key;
        const char *want;
    } cases[] = {
        {"BOTH", "run"},
        {"SAVED", "saved"},
        {"RUN", "run"},
        {"EMPTY", ""},
        {"UTF8", "h\xc3\xa9llo w\xc3\xb6rld"},
        {"EQ", "a=b=c"},
        {"HIDDEN", nullptr},
        {"ABSENT", nullptr},
        {"@version", ATA_VERSION},
        {"@lo_ip", "10.9.9.9"},
        {"@eth0_ip", "192.0.2.77"},
        {"@nosuchif0_ip", nullptr},
        {"@", nullptr},
    };
    // An empty value comes back as an empty string and an absent key as null, and the two must not
    // be confused. A value begins after the first equals sign, so EQ yields a=b=c.
    for (const auto &c : cases) {
        const char *got = getsyscfg(c.key);
        if (c.want)
            EXPECT_STREQ(got, c.want) << c.key;
        else
            EXPECT_EQ(got, nullptr) << c.key << " = " << got;
    }

    // With the saved override gone the address comes from the interface itself.
    write_file("/etc/ata.conf", "");
    reopen();
    EXPECT_STREQ(getsyscfg("@lo_ip"), "127.0.0.1");
}

// v points to text handed out by the store. The set of B must take its copy before anything that v
// refers to changes, and B must keep that copy when A is replaced afterwards.
TEST_F(StoreTest, ValueCanBePassedStraightBackToTheStore)
{
    ASSERT_EQ(setsyscfg("A", "first"), 0);
    const char *v = getsyscfg("A");
    ASSERT_STREQ(v, "first");
    ASSERT_EQ(setsyscfg("B", v), 0);
    ASSERT_EQ(setsyscfg("A", "second"), 0);
    EXPECT_STREQ(getsyscfg("B"), "first");
    EXPECT_STREQ(getsyscfg("A"), "second");
}

TEST_F(StoreTest, ChangesCrossBetweenProcessesAtOnce)
{
    ASSERT_EQ(access(tool_path().c_str(), X_OK), 0) << "build ata-cfg beside the test";
    EXPECT_EQ(getsyscfg("GSM_SIGNAL"), nullptr);

    // The tool is a separate process, and the lookup after it runs without a reopen. The open
    // store therefore has to notice the change by itself, for a new value, a changed one and a
    // removed one.
    tool_result r = run_tool({"set", "GSM_SIGNAL", "17"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_STREQ(getsyscfg("GSM_SIGNAL"), "17");
    r = run_tool({"set", "GSM_SIGNAL", "18"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_STREQ(getsyscfg("GSM_SIGNAL"), "18");
    r = run_tool({"unset", "GSM_SIGNAL"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(getsyscfg("GSM_SIGNAL"), nullptr);

    ASSERT_EQ(setsyscfg("STATUS_LINE1", "REGISTERED"), 0);
    r = run_tool({"get", "STATUS_LINE1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "REGISTERED\n");
    // A missing key gives status 1 and no output, which a script can tell from an empty value.
    r = run_tool({"get", "NOT_THERE"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

// Reads key and value lines as the tests see them. A later duplicate replaces an earlier one, and
// a line without an equals sign is kept whole under a marker value, so a torn line shows up in
// comparisons and counts.
std::map<std::string, std::string> parse_lines(const std::string &text)
{
    std::map<std::string, std::string> kv;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        kv[line.substr(0, eq)] = eq == std::string::npos ? "<no '='>" : line.substr(eq + 1);
    }
    return kv;
}

TEST_F(StoreTest, ConcurrentWritersLoseNoUpdate)
{
    const int writers = 3, keys = 30;
    int done[2];
    // The children inherit the write end, as the close-on-exec flag acts only at an exec. Once the
    // parent has closed its own copy, the read end reports end of file when the last child is
    // gone.
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; w++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child drops the store state that fork copied and opens its own, so the writers
            // meet only through the files.
            store_close();
            if (store_open(nullptr) < 0)
                _exit(3);
            for (int i = 0; i < keys; i++) {
                char key[32];
                std::snprintf(key, sizeof key, "W%d_%02d", w, i);
                // Saves happen at i = 4, 9 and so on up to 29. The number of keys has to stay a
                // multiple of 5, or the last sets would come after the last save and be absent
                // from the settings file.
                if (setsyscfg(key, "x") < 0 || (i % 5 == 4 && syscfg_save() < 0))
                    _exit(4);
            }
            // _exit ends the child at once, without running the exit handlers and stream flushes
            // inherited from the test process.
            _exit(0);
        }
        pids.push_back(pid);
    }
    close(done[1]);
    std::vector<std::string> outs;
    std::vector<int> status = collect_children(pids, {done[0]}, &outs, 60000);
    for (int s : status)
        ASSERT_EQ(s, 0);

    // Every writer saved after its last set, so the settings file must hold every key too.
    std::map<std::string, std::string> saved = parse_lines(read_file("/etc/ata.conf"));
    for (int w = 0; w < writers; w++) {
        for (int i = 0; i < keys; i++) {
            char key[32];
            std::snprintf(key, sizeof key, "W%d_%02d", w, i);
            // Both views are checked: the lookup finds a lost run-time update, the count finds one
            // lost in a save.
            EXPECT_STREQ(getsyscfg(key), "x") << key;
            EXPECT_EQ(saved.count(key), 1u) << key;
        }
    }
}

const int big_keys = 16;

std::string big_key(int k)
{
    char key[16];
    std::snprintf(key, sizeof key, "BIG%02d", k);
    return key;
}

// Round 27 gives "27:" followed by 3000 times b, since 27 % 26 is 1. Round 1 uses the same letter,
// so the number in front is needed to tell them apart. Sixteen such values make a file of about 48
// kB, which leaves room for a kill in the middle of a write.
std::string big_value(int round)
{
    return std::to_string(round) + ":" + std::string(3000, static_cast<char>('a' + round % 26));
}

// The round a value was written in, or -1 when it is not a whole value of any round.
int round_of(const std::string &v)
{
    // atoi stops at the colon. Building the value again and comparing it in full finds one that
    // was cut short or mixed from two rounds; an empty string reads as round 0 but does not equal
    // it, so it gives -1.
    int round = std::atoi(v.c_str());
    return v == big_value(round) ? round : -1;
}

// The body of the child that gets killed. Each round sets all the keys and then saves, so any
// settings file it leaves should hold a single round. The exit codes 3, 4 and 5 tell a failed
// open, set and save or report apart.
[[noreturn]] void keep_saving(int progress_fd, int first_round)
{
    store_close();
    if (store_open(nullptr) < 0)
        _exit(3);
    for (int r = first_round; r < first_round + 400; r++) {
        for (int k = 0; k < big_keys; k++)
            if (setsyscfg(big_key(k).c_str(), big_value(r).c_str()) < 0)
                _exit(4);
        // The byte is sent only after the save has returned, so the parent counts finished saves.
        if (syscfg_save() < 0 || write(progress_fd, "s", 1) != 1)
            _exit(5);
    }
    _exit(0);
}

TEST_F(StoreTest, InterruptedSaveLeavesOldOrNewFile)
{
    int saved_round = -1;
    for (int trial = 0; trial < 24; trial++) {
        int progress[2];
        ASSERT_EQ(pipe2(progress, O_CLOEXEC), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // Trial n uses the rounds from n * 1000 to n * 1000 + 399. Numbers therefore grow from
        // trial to trial, which lets the test below see a file that fell back to an older state.
        if (pid == 0)
            keep_saving(progress[1], trial * 1000);
        // With this copy closed, the death of the child ends the pipe, and the read below returns
        // 0 instead of waiting for the deadline.
        close(progress[1]);

        // Let a few saves complete, then strike at a moment that varies from trial to trial.
        int saves = 0;
        int64_t deadline = now_ms() + 20000;
        // Waits for one, two or three saves depending on the trial, so there is a complete
        // settings file before the kill.
        while (saves < 1 + trial % 3 && now_ms() < deadline) {
            pollfd pf{progress[0], POLLIN, 0};
            char c;
            if (poll(&pf, 1, static_cast<int>(deadline - now_ms())) <= 0 ||
                read(progress[0], &c, 1) != 1)
                break;
            saves++;
        }
        // The delay runs from 0 to below 5 ms in uneven steps: trial 1 waits 419 microseconds,
        // trial 11 waits 4609, and trial 12 wraps around to 28.
        auto strike = std::chrono::steady_clock::now() +
                      std::chrono::microseconds(trial * 419 % 5000);
        // Spins instead of sleeping, because a sleep may overrun by more than the differences
        // between the trials.
        while (std::chrono::steady_clock::now() < strike) {
        }
        kill(pid, SIGKILL);
        int ws;
        // The files are read only after the child has been reaped, when it can no longer write.
        waitpid(pid, &ws, 0);
        close(progress[0]);
        ASSERT_EQ(saves, 1 + trial % 3) << "the saving child stopped early";

        std::string text = read_file("/etc/ata.conf");
        ASSERT_FALSE(text.empty());
        ASSERT_EQ(text.back(), '\n') << "trial " << trial;
        std::map<std::string, std::string> kv = parse_lines(text);
        // The count finds missing keys, and extra ones too, such as a fragment of a line taken for
        // a key.
        ASSERT_EQ(kv.size(), static_cast<size_t>(big_keys)) << "trial " << trial;
        int round = round_of(kv[big_key(0)]);
        // A kill may cost the save in progress but not an earlier one, so the round must not go
        // below that of the trial before.
        ASSERT_GE(round, saved_round) << "trial " << trial;
        for (int k = 0; k < big_keys; k++)
            ASSERT_EQ(round_of(kv[big_key(k)]), round) << "trial " << trial << " " << big_key(k);
        saved_round = round;

        // The run-time file is rewritten once per value; each of them must be whole too.
        text = read_file("/tmp/ata.run");
        ASSERT_EQ(text.back(), '\n') << "trial " << trial;
        kv = parse_lines(text);
        ASSERT_EQ(kv.size(), static_cast<size_t>(big_keys));
        // The child may die between two sets, so the keys here can belong to different rounds.
        // Each value is only required to be whole.
        for (int k = 0; k < big_keys; k++)
            ASSERT_GE(round_of(kv[big_key(k)]), 0) << "trial " << trial << " " << big_key(k);
    }
    std::string last = parse_lines(read_file("/tmp/ata.run"))[big_key(0)];
    // The store in this process stayed open through all the kills and must now agree with the file
    // that the last child left.
    EXPECT_STREQ(getsyscfg(big_key(0).c_str()), last.c_str());
    // The message is evaluated only when the check fails, and then there is at least one record to
    // show.
    EXPECT_TRUE(records.empty()) << records.front();
}

// Collects the numbers that follow the file name and a colon in the log: "ata.conf:12" yields 12.
// Being a set, it does not show whether a line was reported twice.
std::set<int> reported_lines(const std::vector<std::string> &records, const std::string &file_name)
{
    std::set<int> lines;
    std::string tag = file_name + ":";
    for (const std::string &r : records) {
        size_t at = r.find(tag);
        if (at != std::string::npos)
            lines.insert(std::atoi(r.c_str() + at + tag.size()));
    }
    return lines;
}

TEST_F(StoreTest, UnsoundLinesAreSkippedAndReported)
{
    // "EDGE=" has 5 characters, so the whole line is exactly STORE_LINE_MAX long, the greatest
    // length that must still be accepted.
    std::string edge = "EDGE=" + std::string(STORE_LINE_MAX - 5, 'y');
    // The line with the zero byte is given its length, 8, because a plain literal would end at
    // that byte and lose the rest. The trailing numbers are the ones the store has to report.
    std::string conf = "GOOD=1\n"                      // 1
                       "# a comment\n"                 // 2
                       "\n"                            // 3
                       "no equals sign\n"              // 4
                       "=novalue\n"                    // 5
                       "BAD KEY=x\n"                   // 6
                       "CTRL=a\x01z\n"                 // 7
                       + std::string("NUL=a\0z\n", 8)  // 8
                       + "LONG=" + std::string(5000, 'x') +
                       "\n"                            // 9
                       "ADMIN_PASSWORD=hunter2\x7f\n"  // 10
                       "WIN=crlf\r\n"                  // 11
                       + edge +
                       "\n"                     // 12
                       "DUP=first\n"            // 13
                       "DUP=second\n"           // 14
                       "\xff\xfe=binary key\n"  // 15
                       "!GOOD\n"                // 16
                       "LAST=no newline";       // 17
    write_file("/etc/ata.conf", conf);
    std::string blob = "RUN_A=1\n";
    // A fixed seed makes the same 4000 bytes on each run, so a failure can be repeated. The
    // unsigned arithmetic simply wraps around.
    uint32_t seed = 12345;
    for (int i = 0; i < 4000; i++) {
        seed = seed * 1103515245u + 12345u;
        blob += static_cast<char>(seed >> 24);
    }
    // The newline ends whatever line the random bytes left open, so RUN_B starts a line of its
    // own. A sound line on either side shows that damage costs only the damaged lines.
    write_file("/tmp/ata.run", blob + "\nRUN_B=2\n");
    reopen();

    EXPECT_STREQ(getsyscfg("GOOD"), "1");
    EXPECT_STREQ(getsyscfg("WIN"), "crlf");
    EXPECT_STREQ(getsyscfg("EDGE"), edge.c_str() + 5);
    EXPECT_STREQ(getsyscfg("DUP"), "second");
    EXPECT_STREQ(getsyscfg("LAST"), "no newline");
    EXPECT_STREQ(getsyscfg("RUN_A"), "1");
    EXPECT_STREQ(getsyscfg("RUN_B"), "2");
    // BAD is looked up as well, to show that the key with a space was not cut at the space and
    // stored.
    for (const char *gone : {"CTRL", "NUL", "LONG", "ADMIN_PASSWORD", "BAD KEY", "BAD"})
        EXPECT_EQ(getsyscfg(gone), nullptr) << gone;
    // Comments, blank lines, a CRLF ending, duplicates and a missing final newline are accepted in
    // silence, so 2, 3, 11, 13, 14 and 17 are not in the set. Neither is 12, the line of the
    // greatest length.
    EXPECT_EQ(reported_lines(records, "ata.conf"), (std::set<int>{4, 5, 6, 7, 8, 9, 10, 15, 16}));
    EXPECT_FALSE(reported_lines(records, "ata.run").empty());
    // The refused password line is reported by its number; its content must not reach the log.
    for (const std::string &r : records)
        EXPECT_EQ(r.find("hunter2"), std::string::npos) << r;

    // Re-reading after an unrelated change must not report the same lines again.
    records.clear();
    ASSERT_EQ(setsyscfg("OTHER", "1"), 0);
    EXPECT_STREQ(getsyscfg("OTHER"), "1");
    EXPECT_TRUE(reported_lines(records, "ata.conf").empty());

    // A save writes only what was sound, so the next load is clean.
    ASSERT_EQ(syscfg_save(), 0);
    records.clear();
    reopen();
    EXPECT_STREQ(getsyscfg("DUP"), "second");
    EXPECT_TRUE(reported_lines(records, "ata.conf").empty());
}

TEST_F(StoreTest, RefusedKeysAndValuesLeaveStoreUnchanged)
{
    // The value alone fills the limit, so with its key and the equals sign the line is too long.
    std::string too_long(STORE_LINE_MAX, 'v');
    struct {
        const char *key;
        const char *value;
    } cases[] = {
        {"ADMIN_PASSWORD", "sec\nret"},
        {"ADMIN_PASSWORD", "sec\rret"},
        {"ADMIN_PASSWORD", "sec\tret"},
        {"ADMIN_PASSWORD", "sec\x7fret"},
        {"ADMIN_PASSWORD", too_long.c_str()},
        {"ADMIN_PASSWORD", nullptr},
        {"", "x"},
        {"BAD KEY", "x"},
        {"K=V", "x"},
        {"!NEG", "x"},
        {"A\nB", "x"},
        {nullptr, "x"},
    };
    // Each refusal must give -1 and exactly one record. The refused password values with control
    // characters all start with "sec", so finding that text in a record would mean that the value
    // had been logged.
    for (const auto &c : cases) {
        records.clear();
        EXPECT_EQ(setsyscfg(c.key, c.value), -1) << (c.key ? c.key : "(null)");
        EXPECT_EQ(records.size(), 1u) << (c.key ? c.key : "(null)");
        for (const std::string &r : records)
            EXPECT_EQ(r.find("sec"), std::string::npos) << r;
    }
    EXPECT_EQ(getsyscfg("ADMIN_PASSWORD"), nullptr);
    // A refused set must not even create the run-time file.
    EXPECT_FALSE(std::filesystem::exists(at("/tmp/ata.run")));
}

TEST_F(StoreTest, SaveUnsetAndReset)
{
    write_file("/etc/ata.conf.factory", "A=1\nB=2\nLANG=en\n");
    write_file("/etc/ata.conf", "A=9\nC=3\nOLD=x\n");
    reopen();
    ASSERT_EQ(setsyscfg("A", "10"), 0);
    ASSERT_EQ(setsyscfg("NEW", "n"), 0);
    ASSERT_EQ(setsyscfg("@lo_ip", "10.0.0.1"), 0);
    ASSERT_EQ(store_unset("OLD"), 0);
    // Until the save, the settings file still has the old value; the sets above went only to the
    // run-time file.
    EXPECT_EQ(parse_lines(read_file("/etc/ata.conf")).at("A"), "9");

    ASSERT_EQ(syscfg_save(), 0);
    // The unset key is gone, and the overridden address is left out because facts are not saved. B
    // is missing as well: the factory file is not consulted by a save, only by a reset.
    std::map<std::string, std::string> want{{"A", "10"}, {"C", "3"}, {"NEW", "n"}};
    EXPECT_EQ(parse_lines(read_file("/etc/ata.conf")), want);
    EXPECT_STREQ(getsyscfg("A"), "10");
    EXPECT_EQ(getsyscfg("OLD"), nullptr);

    ASSERT_EQ(setsyscfg("B", "7"), 0);
    ASSERT_EQ(syscfg_reset(), 0);
    want = {{"A", "1"}, {"B", "2"}, {"LANG", "en"}};
    EXPECT_EQ(parse_lines(read_file("/etc/ata.conf")), want);
    EXPECT_EQ(read_file("/tmp/ata.run"), "");
    EXPECT_STREQ(getsyscfg("A"), "1");
    EXPECT_STREQ(getsyscfg("B"), "2");
    EXPECT_EQ(getsyscfg("C"), nullptr);
    EXPECT_EQ(getsyscfg("NEW"), nullptr);
    EXPECT_STREQ(getsyscfg("@lo_ip"), "127.0.0.1");

    // Unsetting a key that only the run-time file had leaves no mark behind.
    ASSERT_EQ(setsyscfg("TEMP", "t"), 0);
    ASSERT_EQ(store_unset("TEMP"), 0);
    EXPECT_EQ(read_file("/tmp/ata.run"), "");
}

// The store puts a new file in place of the old one when it writes, so an unchanged inode number
// means that nothing was written. A missing file gives 0.
ino_t inode_of(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? sb.st_ino : 0;
}

TEST_F(StoreTest, UnchangedValuesAreNotWritten)
{
    write_file("/etc/ata.conf", "GSM_MODEL=GTM900\n");
    reopen();
    // The value equals the saved one, so no run-time file appears at all.
    ASSERT_EQ(setsyscfg("GSM_MODEL", "GTM900"), 0);
    EXPECT_FALSE(std::filesystem::exists(at("/tmp/ata.run")));

    ASSERT_EQ(setsyscfg("GSM_SIGNAL", "20"), 0);
    ino_t run = inode_of(at("/tmp/ata.run"));
    ASSERT_EQ(setsyscfg("GSM_SIGNAL", "20"), 0);
    EXPECT_EQ(inode_of(at("/tmp/ata.run")), run);
    // The same, when the value was last changed by another process.
    store_close();
    ASSERT_EQ(store_open(nullptr), 0);
    ASSERT_EQ(setsyscfg("GSM_SIGNAL", "20"), 0);
    EXPECT_EQ(inode_of(at("/tmp/ata.run")), run);
    ASSERT_EQ(setsyscfg("GSM_SIGNAL", "21"), 0);
    EXPECT_NE(inode_of(at("/tmp/ata.run")), run);

    ASSERT_EQ(syscfg_save(), 0);
    ino_t conf = inode_of(at("/etc/ata.conf"));
    // The second save has nothing new to write and must leave the file in place.
    ASSERT_EQ(syscfg_save(), 0);
    EXPECT_EQ(inode_of(at("/etc/ata.conf")), conf);
}

TEST_F(StoreTest, FilesAreOwnerOnly)
{
    // With an empty mask, files get exactly the mode their creator asks for, so the 0600 below has
    // to come from the store. The old mask is put back before the checks.
    mode_t old_mask = umask(0);
    write_file("/etc/ata.conf", "ADMIN_PASSWORD=old\n");
    // The settings file starts out readable by others, so the save has to tighten it and not carry
    // the old mode over.
    chmod(at("/etc/ata.conf").c_str(), 0644);
    reopen();
    ASSERT_EQ(setsyscfg("ADMIN_PASSWORD", "new"), 0);
    ASSERT_EQ(syscfg_save(), 0);
    umask(old_mask);
    for (const char *f : {"/etc/ata.conf", "/tmp/ata.run", "/tmp/ata.gen"}) {
        struct stat sb;
        ASSERT_EQ(stat(at(f).c_str(), &sb), 0) << f;
        EXPECT_EQ(sb.st_mode & 0777, 0600u) << f;
    }
}

TEST_F(StoreTest, WithoutChangeCounterLookupsCheckTheFiles)
{
    store_close();
    // Removes the change counter together with the directory of the run-time file. Lookups then
    // have to look at the settings file itself, and changes have nowhere to go.
    std::filesystem::remove_all(at("/tmp"));
    write_file("/etc/ata.conf", "LANG=en\n");
    ASSERT_EQ(store_open(nullptr), 0);
    EXPECT_STREQ(getsyscfg("LANG"), "en");

    // As an editor saves: a new file put in place of the old one.
    write_file("/etc/ata.conf.new", "LANG=de\n");
    ASSERT_EQ(rename(at("/etc/ata.conf.new").c_str(), at("/etc/ata.conf").c_str()), 0);
    EXPECT_STREQ(getsyscfg("LANG"), "de");
    EXPECT_EQ(setsyscfg("LANG", "fr"), -1);
    // A reset that cannot complete must fail as a whole: the settings keep their value.
    EXPECT_EQ(syscfg_reset(), -1);
    EXPECT_STREQ(getsyscfg("LANG"), "de");

    store_close();
    // On a closed store a lookup gives null and a set gives -1.
    EXPECT_EQ(getsyscfg("LANG"), nullptr);
    EXPECT_EQ(setsyscfg("LANG", "fr"), -1);
}

// Masking goes by the key in any letter case and hides the length of the value too: the mask is
// eight stars for "4711" as for "hunter2". Facts such as the version are listed along with the
// settings.
TEST_F(StoreTest, ToolListMasksSecretsUnlessAsked)
{
    ASSERT_EQ(access(tool_path().c_str(), X_OK), 0) << "build ata-cfg beside the test";
    write_file("/etc/ata.conf", "ADMIN_PASSWORD=hunter2\nL1_FW_TO_PSTN_PASSWD=4711\n"
                                "wifi_Passwd=lower\nGSM_PW=5\nLANG=en\n");
    tool_result r = run_tool({"list"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> kv = parse_lines(r.out);
    EXPECT_EQ(kv["ADMIN_PASSWORD"], "********");
    EXPECT_EQ(kv["L1_FW_TO_PSTN_PASSWD"], "********");
    EXPECT_EQ(kv["wifi_Passwd"], "********");
    EXPECT_EQ(kv["GSM_PW"], "5");
    EXPECT_EQ(kv["LANG"], "en");
    EXPECT_EQ(kv["@version"], ATA_VERSION);
    EXPECT_EQ(kv["@lo_ip"], "127.0.0.1");
    // The error output is searched as well, since a value could also slip out in a message.
    for (const char *secret : {"hunter2", "4711", "lower"}) {
        EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
    }

    r = run_tool({"list", "--show-secrets"});
    ASSERT_EQ(r.status, 0) << r.err;
    kv = parse_lines(r.out);
    EXPECT_EQ(kv["ADMIN_PASSWORD"], "hunter2");
    EXPECT_EQ(kv["L1_FW_TO_PSTN_PASSWD"], "4711");
}

TEST_F(StoreTest, ToolSavesResetsAndTakesConfig)
{
    ASSERT_EQ(access(tool_path().c_str(), X_OK), 0) << "build ata-cfg beside the test";
    tool_result r = run_tool({"set", "LANG", "de", "--save"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parse_lines(read_file("/etc/ata.conf"))["LANG"], "de");

    // The path given to --config is taken below the root, like the default one, so the file
    // appears in the fixture's own tree.
    r = run_tool({"--config", "/etc/other.conf", "set", "LANG", "fr", "--save"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parse_lines(read_file("/etc/other.conf"))["LANG"], "fr");

    write_file("/etc/ata.conf.factory", "LANG=en\n");
    r = run_tool({"reset"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The reset was done by the tool, and this process sees the factory value without a reopen.
    EXPECT_STREQ(getsyscfg("LANG"), "en");
}

TEST_F(StoreTest, ToolRefusesBadUsage)
{
    ASSERT_EQ(access(tool_path().c_str(), X_OK), 0) << "build ata-cfg beside the test";
    // A wrong call gives status 2, a message on the error output and nothing on the standard
    // output. Options belong to their commands: --save is valid after set but refused after list.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"frobnicate"},
        {"get"},
        {"get", "A", "B"},
        {"set", "A"},
        {"set", "A", "1", "--force"},
        {"list", "--save"},
        {"save", "now"},
        {"--bogus", "list"},
        {"--config"},
    };
    for (const auto &args : bad) {
        tool_result r = run_tool(args);
        std::string shown;
        for (const std::string &a : args)
            shown += a + " ";
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_NE(r.err, "") << shown;
        EXPECT_EQ(r.out, "") << shown;
    }
    // A root that does not exist counts as wrong usage. It is passed by hand here, so run_tool
    // must not add its own.
    tool_result r = run_tool({"--root", root + "/missing", "list"}, false);
    EXPECT_EQ(r.status, 2);
    r = run_tool({"--help"}, false);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage:"), std::string::npos);
    r = run_tool({"--version"}, false);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(ATA_VERSION), std::string::npos);
    // The call is well formed and only the value is refused, so the status is 1 and not 2.
    r = run_tool({"set", "A", "x\ny"});
    EXPECT_EQ(r.status, 1);
}

TEST(StoreSecret, PasswordKeysAreSecret)
{
    // PASSWD and PASSWORD make a key secret in either letter case, while PASS and PW do not.
    // GROUP_KEY is secret, but the bare KEY and the plural GROUP_KEYS are not.
    struct {
        const char *key;
        int secret;
    } cases[] = {
        {"L1_FW_TO_PSTN_PASSWD", 1},
        {"L1_FW_TO_VOIP_PASSWD", 1},
        {"ADMIN_PASSWORD", 1},
        {"admin_password", 1},
        {"PASSWD", 1},
        {"GSM_PW", 0},
        {"PASS", 0},
        {"SMS_PREFIX", 0},
        {"", 0},
        {"GROUP_KEY", 1},
        {"GROUP_KEYS", 0},
        {"KEY", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(store_is_secret(c.key), c.secret) << c.key;
}

}  // namespace
