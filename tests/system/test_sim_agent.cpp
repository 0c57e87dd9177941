// The simulator's voice agent and board files, driven as the daemon would drive them: datagrams
// on the agent sockets, a reader on the control pipe, the prompt files and the reboot program.
#include "sim_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <regex>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

int ms_since(clock_type::time_point start)
{
    // Truncates to whole milliseconds, so an elapsed 189.9 ms counts as 189.
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count());
}

sockaddr_un unix_address(const std::string &path)
{
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // A path has to fit sun_path with its terminator. snprintf cuts a longer one short instead of
    // overrunning the field.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

// A datagram socket bound where the daemon binds its own, or unbound when path is empty.
int datagram_socket(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || path.empty())
        return fd;
    sockaddr_un a = unix_address(path);
    // bind fails when the name already exists, even if it is only the leftover of a closed socket.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void send_to(int fd, const std::string &path, const std::string &data)
{
    sockaddr_un a = unix_address(path);
    // A fatal assertion leaves only this helper, so a calling test carries on after a failed send
    // and fails again where the effect is missing.
    ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a),
              static_cast<ssize_t>(data.size()));
}

// An empty data is ambiguous by itself: arrived tells an empty datagram from a timeout. An empty
// from means that the sender had no address.
struct datagram {
    bool arrived = false;
    std::string data;
    std::string from;
};

// The next datagram on fd within the deadline.
datagram receive(int fd, int deadline_ms)
{
    datagram d;
    pollfd p = {fd, POLLIN, 0};
    // A deadline of 0 only looks at what is already queued, which is how the tests check that
    // nothing more came.
    if (poll(&p, 1, deadline_ms) != 1)
        return d;
    char buf[4096];
    sockaddr_un from = {};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                         &from_len);
    if (n < 0)
        return d;
    d.arrived = true;
    d.data.assign(buf, static_cast<size_t>(n));
    // An unbound sender gives an address without a path, so the length does not reach past the
    // start of sun_path and from stays empty.
    if (from_len > offsetof(sockaddr_un, sun_path))
        d.from = from.sun_path;
    return d;
}

// Sockets put in fds belong to the fixture, which closes them in TearDown. A test must not close
// one of these itself, or the number could be closed twice.
class SimAgent : public SimBoard {
protected:
    std::string daemon_path(int line) { return path("/tmp/.ippui" + std::to_string(line)); }
    std::string agent_path(int line) { return path("/tmp/.ippui_cli" + std::to_string(line)); }

    void TearDown() override
    {
        for (int fd : fds)
            close(fd);
        SimBoard::TearDown();
    }

    // A socket where the daemon would bind line's own.
    int daemon_socket(int line)
    {
        int fd = datagram_socket(daemon_path(line));
        // A fatal assertion cannot be used in a function that returns a value, so each test checks
        // the descriptor again with ASSERT_GE.
        EXPECT_GE(fd, 0) << daemon_path(line);
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }

    std::vector<int> fds;
};

TEST_F(SimAgent, WhatTheDaemonSendsIsRecordedOneEventPerDatagram)
{
    start_sim(2);
    int line0 = daemon_socket(0);
    int line1 = daemon_socket(1);
    ASSERT_GE(line0, 0);
    ASSERT_GE(line1, 0);

    send_to(line0, agent_path(0), "hu\n");
    // Only the final line feed is taken as the end of the message. The CR and the line feeds
    // inside show up as \r and \n in the one event, and a datagram without a final line feed is
    // marked as such.
    send_to(line0, agent_path(0), "MSG a b 5551234\r\nhello\nworld\n");
    send_to(line0, agent_path(0), "dl\nwt");
    send_to(line1, agent_path(1), "RPID 5551234\n");
    EXPECT_NE(expect("^\\d+ agent0 rx hu$"), "");
    EXPECT_NE(expect(R"(^\d+ agent0 rx MSG a b 5551234\\r\\nhello\\nworld$)"), "");
    EXPECT_NE(expect(R"(^\d+ agent0 rx dl\\nwt \(no line feed\)$)"), "");
    EXPECT_NE(expect("^\\d+ agent1 rx RPID 5551234$"), "");

    // The daemon takes datagrams only from the agent's address, so the agent model tells
    // apart what comes from elsewhere.
    int stranger = datagram_socket("");
    ASSERT_GE(stranger, 0);
    fds.push_back(stranger);
    send_to(stranger, agent_path(0), "hd\n");
    EXPECT_NE(expect("^\\d+ agent0 stray from an unbound socket: hd$"), "");

    EXPECT_EQ(command("voip-sent 0"), "hu\n"
                                      "MSG a b 5551234\\r\\nhello\\nworld\n"
                                      "dl\\nwt (no line feed)\n");
    EXPECT_EQ(command("voip-sent 1"), "RPID 5551234\n");
}

TEST_F(SimAgent, CommandsSendTheAgentMessagesFromTheAgentAddress)
{
    start_sim(2);
    int sockets[2] = {daemon_socket(0), daemon_socket(1)};
    ASSERT_GE(sockets[0], 0);
    ASSERT_GE(sockets[1], 0);

    struct row {
        const char *command;
        int line;
        std::vector<std::string> datagrams;
    };
    // A number given to voip-ring goes ahead of the ring as PDIAL, and voip-key sends one datagram
    // per key. voip-send decodes escapes and adds a line feed, so \x20\x20hu\x20\r arrives as two
    // spaces, "hu", a space, CR and LF. voip-send-raw decodes too but adds nothing.
    const row rows[] = {
        {"voip-ring 0", 0, {"rg\n"}},
        {"voip-ring 1 5551234", 1, {"PDIAL 5551234\n", "rg\n"}},
        {"voip-answer 0", 0, {"CONNECTED\n"}},
        {"voip-hangup 1", 1, {"idle\n"}},
        {"voip-key 0 5#", 0, {"DTMF 5\n", "DTMF #\n"}},
        {"voip-register 1 on", 1, {"SVRD\n"}},
        {"voip-register 1 off", 1, {"RSIP\n"}},
        {"voip-send 0 fw5551234", 0, {"fw5551234\n"}},
        {"voip-send 0 MSG a b 5551234\\r\\nhello", 0, {"MSG a b 5551234\r\nhello\n"}},
        {"voip-send 0 \\x20\\x20hu\\x20\\r", 0, {"  hu \r\n"}},
        {"voip-send-raw 1 dl\\nwt", 1, {"dl\nwt"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.command);
        command(r.command);
        for (const std::string &want : r.datagrams) {
            // Datagrams queue in order on the line's socket, so this checks the sequence as well
            // as the content. A missing one ends the test before later rows are compared with the
            // wrong datagram.
            datagram d = receive(sockets[r.line], 2000);
            ASSERT_TRUE(d.arrived);
            EXPECT_EQ(d.data, want);
            EXPECT_EQ(d.from, agent_path(r.line));
        }
    }
    EXPECT_NE(expect("^\\d+ agent1 tx PDIAL 5551234$"), "");
    EXPECT_NE(expect("^\\d+ agent1 tx rg$"), "");
    EXPECT_NE(expect(R"(^\d+ agent1 tx dl\\nwt \(no line feed\)$)"), "");

    // A surplus datagram from the table above would still be queued ahead of SVRD and fail the
    // comparison below.
    command("voip-register all on");
    for (int line = 0; line < 2; line++) {
        datagram d = receive(sockets[line], 2000);
        EXPECT_EQ(d.data, "SVRD\n") << "line " << line;
    }
    for (int line = 0; line < 2; line++)
        EXPECT_FALSE(receive(sockets[line], 0).arrived) << "line " << line;
}

TEST_F(SimAgent, AMissingDaemonSocketIsReportedAndServiceGoesOn)
{
    start_sim(1);
    // No socket is bound at the daemon's path yet, so the send itself fails and the command's
    // answer carries the system's error text.
    std::string why = command("voip-ring 0", true);
    EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
    EXPECT_NE(expect(R"(^\d+ agent0 unsent \(No such file or directory\) rg$)"), "");

    // Binding the socket now is enough: the same simulator reaches it with the next command,
    // without a restart.
    int fd = daemon_socket(0);
    ASSERT_GE(fd, 0);
    command("voip-ring 0");
    EXPECT_EQ(receive(fd, 2000).data, "rg\n");
}

TEST_F(SimAgent, AutomaticFarEndAnswersADialledNumberAndHangsUp)
{
    start_sim(1);
    int fd = daemon_socket(0);
    ASSERT_GE(fd, 0);
    std::string agent = agent_path(0);

    // Off until asked for: a dialled number goes unanswered, up to the end of that call and
    // past the far end's delays.
    size_t from = timeline.size();
    send_to(fd, agent, "hd\n");
    send_to(fd, agent, "5551234\n");
    send_to(fd, agent, "hu\n");
    // The quiet period may start only once the last of the three datagrams has been handled. They
    // come from one socket, so seeing "hu" means the other two were taken before it.
    ASSERT_NE(wait_from(from, "agent0 rx hu$"), std::string::npos);
    EXPECT_EQ(first_between("agent0 tx", from, sim_mark_after(1500)), "");
    EXPECT_FALSE(receive(fd, 0).arrived);

    // The first number is the delay from dialling to CONNECTED, the second from CONNECTED to idle,
    // both in milliseconds.
    command("voip-auto 0 on 200 300");
    send_to(fd, agent, "hd\n");
    EXPECT_EQ(receive(fd, 2000).data, "dl\n");
    // RPID draws no reply: the next datagram received is the "wt" for the number 100.
    send_to(fd, agent, "RPID 5551234\n");
    auto dialled = clock_type::now();
    send_to(fd, agent, "100\n");
    EXPECT_EQ(receive(fd, 2000).data, "wt\n");
    EXPECT_EQ(receive(fd, 3000).data, "CONNECTED\n");
    EXPECT_GE(ms_since(dialled), 190);
    // This clock starts when CONNECTED is received, slightly after the simulator sent it, so the
    // measured time can fall a little short of 300 ms. The limit of 290 allows for that.
    auto answered = clock_type::now();
    EXPECT_EQ(receive(fd, 3000).data, "idle\n");
    EXPECT_GE(ms_since(answered), 290);
    EXPECT_NE(expect("^\\d+ agent0 tx CONNECTED$"), "");
    EXPECT_NE(expect("^\\d+ agent0 tx idle$"), "");

    // The daemon's "hu" ends the call before the far end answers.
    send_to(fd, agent, "hd\n");
    send_to(fd, agent, "100\n");
    send_to(fd, agent, "hu\n");
    // Hanging up does not take back replies already sent, so "dl" and "wt" still arrive. Only the
    // pending CONNECTED, and the idle that would follow it, are dropped.
    EXPECT_EQ(receive(fd, 2000).data, "dl\n");
    EXPECT_EQ(receive(fd, 2000).data, "wt\n");
    EXPECT_NE(expect("^\\d+ agent0 rx hu$"), "");
    // Twice the far end's delay to answer, by the simulator's clock.
    EXPECT_EQ(first_between("agent0 tx CONNECTED", cursor, sim_mark_after(600)), "");
    EXPECT_FALSE(receive(fd, 0).arrived);

    // A call from the VoIP side: the daemon's "hd" answers it, and the far end hangs up later.
    command("voip-ring 0");
    EXPECT_EQ(receive(fd, 2000).data, "rg\n");
    send_to(fd, agent, "hd\n");
    // With a ring pending, "hd" gets no "dl" as it did above: the very next datagram is the far
    // end's idle.
    EXPECT_EQ(receive(fd, 3000).data, "idle\n");
}

class SimFiles : public SimBoard {};

TEST_F(SimFiles, ControlPipeDeliversLinesToAReaderAndNeverWaitsForOne)
{
    start_sim(1);
    std::string ipin = path("/etc/ipin");
    struct stat st;
    // lstat does not follow links, so a symbolic link to a pipe elsewhere would fail the FIFO
    // check.
    ASSERT_EQ(lstat(ipin.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // With no reader the command has to fail at once, and its text is dropped rather than kept.
    // The reader opened below therefore gets NETDOWN once, not twice.
    command("ipin NETDOWN", true);
    EXPECT_NE(expect(R"(^\d+ ipin unsent \(nobody is reading it\) NETDOWN$)"), "");

    // The daemon's way: read-only and non-blocking.
    int reader = open(ipin.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    command("ipin NETDOWN");
    // ipin ends its text with a line feed, while ipin-raw sends just what the escapes decode to,
    // so STATE arrives without one.
    command("ipin-raw at+csq\\nSTATE");
    EXPECT_NE(expect("^\\d+ ipin tx NETDOWN$"), "");
    std::string got;
    const std::string want = "NETDOWN\nat+csq\nSTATE";
    auto start = clock_type::now();
    // A read of 0 bytes means only that no writer has the pipe open at that moment, so the loop
    // goes on. poll can then return at once each time, and the limit of 100 rounds keeps that from
    // spinning until the deadline.
    for (int round = 0; round < 100 && got.size() < want.size() && ms_since(start) < 3000;
         round++) {
        pollfd p = {reader, POLLIN, 0};
        if (poll(&p, 1, 3000 - ms_since(start)) != 1)
            break;
        char buf[256];
        ssize_t n = read(reader, buf, sizeof buf);
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
    }
    close(reader);
    EXPECT_EQ(got, want);
}

// G.711 A-law to linear, written from the standard rather than shared with the simulator.
int alaw_decode(uint8_t a)
{
    // A-law is sent with every other bit inverted, and this undoes it. For example 0xD5 becomes
    // 0x80: positive, segment 0, mantissa 0, which decodes to 8.
    a ^= 0x55;
    int mantissa = a & 0x0f;
    int segment = (a >> 4) & 0x07;
    // The 8 is half a step, placing the value mid-interval, and 0x100 is the implied leading bit
    // of segments 1 to 7. The largest code, 0xAA, becomes 0xFF: (240 + 264) << 6 = 32256.
    int value = segment == 0 ? (mantissa << 4) + 8 : ((mantissa << 4) + 0x108) << (segment - 1);
    return (a & 0x80) ? value : -value;
}

// Share of the signal's energy at hz: 1 for a pure tone of that frequency.
double tone_share(const std::vector<int> &x, int hz)
{
    double w = 2.0 * M_PI * hz / 8000.0;
    double re = 0, im = 0, energy = 0;
    for (size_t n = 0; n < x.size(); n++) {
        re += x[n] * std::cos(w * static_cast<double>(n));
        im += x[n] * std::sin(w * static_cast<double>(n));
        energy += static_cast<double>(x[n]) * x[n];
    }
    // Silence or an empty vector would otherwise divide zero by zero.
    if (energy == 0)
        return 0;
    // The factor 2 scales a pure tone to 1. With amplitude 1000 over 800 samples, re² + im² is
    // 400000² = 1.6e11 and energy is 4e8, giving 3.2e11 / (800 * 4e8) = 1.
    return 2.0 * (re * re + im * im) / (static_cast<double>(x.size()) * energy);
}

TEST_F(SimFiles, PromptsComeInTheLanguageAndAsFallbackAsALawTones)
{
    start_sim(1);
    std::set<std::string> want;
    // Sixteen names with two endings each make 32 files.
    for (std::string name : {"login_fail", "passwd", "enter", "wrong_pw", "music", "digit/0",
                             "digit/1", "digit/2", "digit/3", "digit/4", "digit/5", "digit/6",
                             "digit/7", "digit/8", "digit/9", "digit/dot"}) {
        want.insert("/usr/au/" + name + ".en");
        want.insert("/usr/au/" + name + ".au");
    }

    std::istringstream listing(command("prompts"));
    std::regex row(R"(^(\S+) (\d+) bytes (\d+) Hz$)");
    std::set<std::string> seen;
    std::set<int> tones;
    std::string line;
    while (std::getline(listing, line)) {
        SCOPED_TRACE(line);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, row));
        std::string name = m[1];
        int hz = std::stoi(m[3]);
        seen.insert(name);
        tones.insert(hz);

        std::ifstream file(path(name), std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
        ASSERT_EQ(bytes.size(), std::stoul(m[2]));
        // Ten frames of 80 samples at least, so that playback can be watched.
        EXPECT_GE(bytes.size(), 800u);
        std::vector<int> samples;
        for (char b : bytes)
            samples.push_back(alaw_decode(static_cast<uint8_t>(b)));
        EXPECT_GT(tone_share(samples, hz), 0.9);
        // Each tone stands apart from the next file's, 50 Hz up.
        EXPECT_LT(tone_share(samples, hz + 50), 0.05);
    }
    EXPECT_EQ(seen, want);
    // tones is a set, so two files sharing a frequency would make it smaller than the 32 names.
    EXPECT_EQ(tones.size(), want.size()) << "every file should have a tone of its own";
}

TEST_F(SimFiles, RebootRecorderRecordsTheCallAndRunsNothingElse)
{
    start_sim(1);
    std::string program = path("/sbin/reboot");
    ASSERT_EQ(access(program.c_str(), X_OK), 0);

    // Every program a reboot could go through is a trap that leaves a mark.
    std::string traps = path("/traps");
    ASSERT_EQ(mkdir(traps.c_str(), 0755), 0);
    std::string mark = traps + "/ran";
    for (const char *name : {"reboot", "shutdown", "halt", "poweroff", "systemctl", "init",
                             "telinit", "kill", "busybox"}) {
        std::ofstream trap(traps + "/" + name);
        trap << "#!/bin/sh\necho " << name << " >> '" << mark << "'\n";
        // Closing writes the buffered script out and leaves no writer, since Linux refuses to
        // execute a file that is open for writing.
        trap.close();
        chmod((traps + "/" + name).c_str(), 0755);
    }
    // date is the one real program put in the trap directory, so a recorder that looks it up
    // through PATH still finds it.
    for (const char *date : {"/usr/bin/date", "/bin/date"}) {
        if (access(date, X_OK) == 0) {
            ASSERT_EQ(symlink(date, (traps + "/date").c_str()), 0);
            break;
        }
    }

    // The arguments are taken by value because execve wants pointers to writable strings, which
    // a.data() gives.
    auto run = [&](std::vector<std::string> args) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            // PATH is the child's whole environment and names only the trap directory, so a
            // program looked up by name is found there or not at all. The recorder itself is
            // started by its full path.
            std::string env_path = "PATH=" + traps;
            char *envp[] = {env_path.data(), nullptr};
            std::vector<char *> argv = {const_cast<char *>("reboot")};
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execve(program.c_str(), argv.data(), envp);
            // _exit keeps a child whose execve failed from running the test program's own cleanup,
            // and 127 makes the status check fail.
            _exit(127);
        }
        // While the parent held this write end, read would never report the end of the output.
        close(out[1]);
        ASSERT_GT(pid, 0);
        // The recorder ends by itself; its output closing tells when, within a deadline.
        std::string output;
        bool closed = false;
        auto start = clock_type::now();
        for (int round = 0; round < 100 && ms_since(start) < 5000; round++) {
            pollfd p = {out[0], POLLIN, 0};
            if (poll(&p, 1, 5000 - ms_since(start)) != 1)
                break;
            char buf[256];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) {
                closed = true;
                break;
            }
            output.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        if (!closed) {
            // Without the kill, the waitpid below could block forever on a recorder that hangs.
            kill(pid, SIGKILL);
            ADD_FAILURE() << "the recorder did not end";
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        EXPECT_EQ(output, "");
    };

    run({"now", "-f"});
    EXPECT_NE(expect("^\\d+ reboot rx called now -f$"), "");
    run({});
    EXPECT_NE(expect("^\\d+ reboot rx called$"), "");

    // One line per call, oldest first: a time, then the arguments if there were any. A third line
    // would mean that a call was recorded twice.
    std::istringstream listing(command("reboots"));
    std::string first, second, extra;
    std::getline(listing, first);
    std::getline(listing, second);
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d+(\.\d+)? now -f)"))) << first;
    EXPECT_TRUE(std::regex_match(second, std::regex(R"(\d+(\.\d+)?)"))) << second;
    EXPECT_FALSE(std::getline(listing, extra)) << extra;
    // The mark file is created only by a trap, so its absence shows that none ran.
    EXPECT_NE(access(mark.c_str(), F_OK), 0) << "a trap ran";
}

}  // namespace
