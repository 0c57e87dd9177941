// Peers that break, through the real daemon on the simulated board: a GSM module that goes
// silent during a call, garbles, cuts or delays its answers, or closes its port; a voice agent
// whose socket goes away and comes back, or that floods the line; DSP devices whose reads, tone
// requests or stream opens fail. Each scenario ends with the gateway at work again: a call
// goes through, the module answers again, or keys are heard.
#include "platform/paths.h"
#include "platform/store.h"
#include "sim_support.h"

#include "../settings_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

long ms_since(steady::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count());
}

// The user and system time the process has used so far, in milliseconds; -1 when it is gone.
long cpu_ms(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    size_t name_end = text.rfind(')');
    if (name_end == std::string::npos)
        return -1;
    // After the name: state, then fields 4 to 13, then utime and stime.
    std::istringstream rest(text.substr(name_end + 1));
    std::string field;
    long utime = -1, stime = -1;
    for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i == 14)
            utime = std::strtol(field.c_str(), nullptr, 10);
        if (i == 15)
            stime = std::strtol(field.c_str(), nullptr, 10);
    }
    if (utime < 0 || stime < 0)
        return -1;
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

class PeerFaults : public SimBoard {
protected:
    void TearDown() override
    {
        for (int fd : fds)
            close(fd);
        SimBoard::TearDown();
    }

    // The far end of a dialled call answers when a test says so; line 0 registered. With the
    // module on and registered before the daemon starts, start_daemon returns once the
    // module's settings sequence is through and the polls it held back have left the queue,
    // so that a call's commands go out within one pacing gap.
    void start_board(double scale, bool module_on = true, int lines = 1)
    {
        ASSERT_NO_FATAL_FAILURE(
            start({.lines = lines,
                   .module_on = module_on,
                   .farend_wait = true,
                   .daemon = false,
                   .scale = scale,
                   .registered = 1,
                   .until = module_on ? board_start::wait::drained : board_start::wait::up}));
    }

    // A VoIP call to number that the module places and the far end answers: the VoIP call is
    // answered once the module reports the GSM call up.
    void call_up(const std::string &number, int each_within_ms = 5000)
    {
        command("voip-ring 0 " + number);
        EXPECT_NE(expect(tl("agent0 tx rg")), "");
        EXPECT_NE(expect(module_rx("AT\\+CPAS"), each_within_ms), "");
        EXPECT_NE(expect(module_tx("\\+CPAS: 0"), each_within_ms), "");
        EXPECT_NE(expect(module_rx("ATD" + literal(number) + ";"), each_within_ms), "");
        command("answer");
        EXPECT_NE(expect(module_tx("\\+CPAS: 4"), each_within_ms), "");
        EXPECT_NE(expect(agent_rx("hd"), each_within_ms), "");
    }

    // The GSM far end hangs up: the line and the module's call are released. The module's
    // "ATH" waits for whatever the queue holds before it.
    void gsm_hangs_up(int hang_up_within_ms = 5000)
    {
        command("hangup");
        EXPECT_NE(expect(module_tx("NO CARRIER")), "");
        EXPECT_NE(expect(agent_rx("hu")), "");
        expect_state();
        EXPECT_NE(expect(module_rx("ATH"), hang_up_within_ms), "");
    }

    void voip_hangs_up()
    {
        command("voip-hangup 0");
        EXPECT_NE(expect(tl("agent0 tx idle")), "");
        EXPECT_NE(expect(agent_rx("hu")), "");
        EXPECT_NE(expect(module_rx("ATH")), "");
        expect_state();
    }

    // A GSM caller whom the daemon answers and who keys a number for the VoIP side.
    void gsm_call_keyed(const std::string &keys)
    {
        size_t ringing_log = ata_log.size();
        command("ring 5551234");
        EXPECT_NE(expect(module_tx("RING")), "");
        EXPECT_NE(expect(agent_rx("hd"), 5000), "");
        EXPECT_NE(expect(module_rx("ATA"), 5000), "");
        EXPECT_NE(expect_log("state change to FXO DIAL STATE/fxo_dial_state$"), "");
        // The caller keys once the daemon has the caller's number, which a module that cuts
        // its lines may give late.
        size_t keep = log_cursor;
        log_cursor = ringing_log;
        EXPECT_NE(expect_log(": CID=5551234$"), "");
        log_cursor = std::max(keep, log_cursor);
        command("key 0 " + keys);
        EXPECT_NE(expect(agent_rx("RPID 5551234")), "");
        EXPECT_NE(expect(agent_rx(literal(keys))), "");
    }

    // Whatever the module still had to send has gone out: the answer to a query that the
    // daemon writes after everything else comes last. A late answer to the previous call's
    // status poll would otherwise meet the next call's query, which the daemon cannot tell
    // from it.
    void module_drained()
    {
        command("ipin AT+CNMI?");
        EXPECT_NE(expect(module_tx("\\+CNMI: .*"), 15000), "");
    }

    // With the agent's socket gone, the line is logged out; the GSM caller hangs up and both
    // sides are released. Then the agent comes back and registers the line again.
    void agent_back_after_gsm_hangs_up()
    {
        EXPECT_TRUE(wait_setting("STATUS_LINE0", "LOGOUT", 3000));
        command("hangup");
        EXPECT_NE(expect(module_tx("NO CARRIER")), "");
        EXPECT_NE(expect(module_rx("ATH")), "");
        expect_state();
        command("voip-socket 0 on");
        command("voip-register 0 on");
        EXPECT_TRUE(wait_setting("STATUS_LINE0", "LOGIN", 3000));
    }

    // The daemon ended on its own, within the deadline; stop_ata collects its status.
    bool daemon_ended(int deadline_ms)
    {
        auto end = steady::now() + std::chrono::milliseconds(deadline_ms);
        for (int round = 0; round < 10000 && steady::now() < end; round++) {
            siginfo_t info = {};
            if (waitid(P_PID, static_cast<id_t>(ata_pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
                    0 &&
                info.si_pid == ata_pid)
                return true;
            wait_input(20);
        }
        return false;
    }

    int log_lines_since(size_t from) const
    {
        int n = 0;
        for (size_t i = from; i < ata_log.size(); i++)
            n += ata_log[i] == '\n';
        return n;
    }

    // A datagram socket bound at the system path, connected to line 0's daemon socket, so
    // that a send waits for room in the daemon's queue.
    int datagram_socket(const char *system_path)
    {
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        fds.push_back(fd);
        sockaddr_un me = {}, to = {};
        me.sun_family = to.sun_family = AF_UNIX;
        std::snprintf(me.sun_path, sizeof me.sun_path, "%s", path(system_path).c_str());
        std::snprintf(to.sun_path, sizeof to.sun_path, "%s", path("/tmp/.ippui0").c_str());
        unlink(me.sun_path);
        if (bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) < 0 ||
            connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
            return -1;
        return fd;
    }

    // Sends one datagram, waiting for room in the daemon's queue until end; what the daemon
    // sends back is read, and a long wait keeps the timeline and the daemon's log moving.
    bool send_datagram(int fd, const std::string &data, steady::time_point end)
    {
        for (int round = 0; round < 1000000; round++) {
            ssize_t n = send(fd, data.data(), data.size(), MSG_DONTWAIT);
            if (n == static_cast<ssize_t>(data.size()))
                return true;
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                ADD_FAILURE() << "send: " << (n >= 0 ? "cut" : std::strerror(errno));
                return false;
            }
            if (steady::now() >= end) {
                ADD_FAILURE() << "the daemon took no datagram in time";
                return false;
            }
            char reply[2048];
            while (recv(fd, reply, sizeof reply, MSG_DONTWAIT) > 0) {
            }
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, 10);
            if (round % 20 == 19)
                wait_input(0);
        }
        return false;
    }

    std::vector<int> fds;
};

// The module hangs during a call. Nothing supervises the module while it carries a call, so
// the call stays up until the VoIP side ends it; then, idle and silent, the module is power
// cycled: the first press of the power key switches it off, the next one on again. The
// settings sequence, queued at the first network poll that finds the module registered,
// holds the queue for its whole length; each call is placed before it, right after the
// registration report.
TEST_F(PeerFaults, SilentModuleInACallIsPowerCycledOnceTheCallIsOver)
{
    // Timers 1.5 times faster: the 2 s power key pulse still outlasts the module's 1 s hold.
    ASSERT_NO_FATAL_FAILURE(start_board(1.5, false));
    set("GSM_ST", "4");
    command("farend answer 200");
    command("power on");
    ASSERT_NE(expect("module registered \\(home\\)$"), "");
    ASSERT_NO_FATAL_FAILURE(start_daemon());

    auto call_before_settings = [this](const char *number) {
        ASSERT_NE(expect(module_tx("\\+CREG: 0,1"), 15000), "");
        // A call is refused until the daemon has read that report.
        ASSERT_TRUE(wait_setting("GSM_STATUS", "LOGIN", 2000));
        command(std::string("voip-ring 0 ") + number);
        EXPECT_NE(expect(module_rx("ATD" + std::string(number) + ";"), 3000), "");
        EXPECT_NE(expect(module_tx("\\+CPAS: 4"), 3000), "");
        EXPECT_NE(expect(agent_rx("hd"), 3000), "");
    };
    ASSERT_NO_FATAL_FAILURE(call_before_settings("5550001"));

    command("fault silence");
    size_t silent_at = wait_from(cursor, tl("sim command fault silence"));
    ASSERT_NE(silent_at, std::string::npos);
    // Three seconds of the call with a silent module, up to a command the daemon still
    // writes after them.
    size_t later = wait_time(silent_at, line_ms(timeline[silent_at]) + 3000, module_rx("AT\\+.*"),
                             8000);
    ASSERT_NE(later, std::string::npos) << "commands still go out";
    EXPECT_EQ(first_between(agent_rx("hu") + "|gpio rx write line 5 = 1$", silent_at, later), "")
        << "the call and the module are left alone while the call lasts";
    command("voip-hangup 0");
    std::string released = expect(agent_rx("hu"));
    EXPECT_NE(released, "");
    expect_state();

    // 20 s after the call the idle module has given no sign of life: logged out, and 1 s
    // later the power key.
    std::string pressed = expect("gpio rx write line 5 = 1$", 20000);
    ASSERT_NE(pressed, "");
    EXPECT_NEAR(line_ms(pressed) - line_ms(released), 21000 / 1.5, 700);
    EXPECT_EQ(setting("GSM_STATUS"), "LOGOUT");
    EXPECT_NE(expect("module power off \\(power key\\)$", 3000), "");
    EXPECT_NE(expect("module power on \\(power key\\)$", 20000), "");
    EXPECT_NE(expect("module registered \\(home\\)$", 5000), "");

    ASSERT_NO_FATAL_FAILURE(call_before_settings("5550002"));
    gsm_hangs_up(20000);
}

// A module that garbles, cuts or delays what it sends: noise between answers and during a
// call, every line in two parts with a pause between them, every answer later than the next
// command. Calls in both directions still go through with the caller's number, and a message
// is still answered.
TEST_F(PeerFaults, GarbledCutAndLateAnswers)
{
    ASSERT_NO_FATAL_FAILURE(start_board(4));
    set("ENDPOINT_TYPE", "SIP");
    ASSERT_NO_FATAL_FAILURE(start_daemon());

    const struct {
        const char *name;
        const char *before;   // the fault, given while the line is idle
        const char *in_call;  // given while the call is up
    } cases[] = {
        {"noise while idle", "fault garbage 200", nullptr},
        {"noise during a call", nullptr, "fault garbage 100"},
        {"noise longer than a line during a call", nullptr, "fault garbage 400"},
        // A pause short enough for the module to keep up with the queue: a longer one makes
        // its output fall further behind with every command.
        {"lines cut in two", "fault split 80", nullptr},
        // The pacing is 250 ms: each answer comes after the next command could go out.
        {"answers late", "fault late 700", nullptr},
    };
    int call = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before)
            command(c.before);
        call_up("555000" + std::to_string(++call), 8000);
        if (c.in_call)
            command(c.in_call);
        gsm_hangs_up();
        gsm_call_keyed("42#");
        voip_hangs_up();
        if (std::string(c.name) == "answers late") {
            // The message text goes out before the module's prompt for it comes.
            command("sms +15550001 info");
            EXPECT_NE(expect(module_rx("AT\\+CMGS=\"\\+15550001\""), 15000), "");
            std::string text = expect(module_rx("0\\.1\\.0.*"), 5000);
            EXPECT_NE(expect("module sms sent to \\+15550001 ", 5000), "");
            std::string prompt = expect(module_tx("> "), 5000);
            EXPECT_LT(line_ms(text), line_ms(prompt));
        }
        command("fault none");
        module_drained();
    }
}

// The module's port closes under the daemon: its descriptor reads as hung up for good. The
// daemon sets it aside and looks at it once a second, so it stays near idle, and the rest of
// the gateway works on: keys, the agent's messages, a VoIP call refused once the module does
// not answer. The daemon opens the port once for its whole run: the port the module offers
// again is not the one it holds, and a new daemon is what reaches the module again.
TEST_F(PeerFaults, ClosedPortNeitherSpinsTheDaemonNorStopsTheRest)
{
    ASSERT_NO_FATAL_FAILURE(start_board(4));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    long before = cpu_ms(ata_pid);
    auto start = steady::now();
    daemon_time(mark("idle"), 2000);
    long idle_used = cpu_ms(ata_pid) - before;
    long idle_window = ms_since(start);

    command("fault close");
    EXPECT_NE(expect_log("hung up with nothing to read; looking at it once a second$"), "");
    size_t log_from = ata_log.size();
    before = cpu_ms(ata_pid);
    start = steady::now();
    daemon_time(mark("port closed"), 3000);
    long used = cpu_ms(ata_pid) - before;
    long window = ms_since(start);
    EXPECT_LT(used, window / 10) << "the daemon used " << used << " ms of CPU in " << window
                                 << " ms with the port closed, " << idle_used << " ms in "
                                 << idle_window << " ms before";
    int logged = log_lines_since(log_from);
    EXPECT_LT(logged, window / 20) << logged << " log lines in " << window << " ms";
    std::printf("CPU with the port closed: %ld ms in %ld ms (before: %ld ms in %ld ms), %d log "
                "lines\n",
                used, window, idle_used, idle_window, logged);

    command("key 0 5");
    EXPECT_NE(expect_log(": key=5 5$"), "");
    command("voip-send 0 ss");
    EXPECT_NE(expect_log(": channel 0: ss$"), "");
    size_t ring_at = timeline.size();
    command("voip-ring 0 5550001");
    std::string rang = expect(tl("agent0 tx rg"));
    // The module's status query goes nowhere: 12 s later the call is refused.
    std::string refused = expect(agent_rx("hu"), 12000 / 4 + 2000);
    EXPECT_GE(line_ms(refused) - line_ms(rang), 12000 / 4 - 50);
    EXPECT_EQ(count(module_rx(".*") + "|" + agent_rx("hd"), ring_at), 0);
    expect_state();

    command("fault none");
    EXPECT_NE(expect(tl("module fault none")), "");
    // The daemon's network polls would have reached an open port more than once by then.
    size_t port_back = cursor - 1;
    EXPECT_EQ(first_between(module_rx(".*"), port_back, daemon_time(port_back, 3000)), "")
        << "the daemon still writes to the port it holds";
    EXPECT_EQ(stop_ata(), 0);
    start_ata({"--time-scale", "4"});
    EXPECT_NE(expect(module_rx("AT\\+CGMM"), 5000), "");
    EXPECT_NE(expect(module_tx("GTM900B")), "");
}

// The voice agent's socket goes away, while the line is idle and during a call, and comes
// back. What the daemon sends meanwhile fails and logs the line out; the GSM side of each
// call is still answered and released. Once the agent is back and registers again, calls in
// both directions go through.
TEST_F(PeerFaults, AgentSocketGoesAwayAndComesBack)
{
    ASSERT_NO_FATAL_FAILURE(start_board(4));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_EQ(setting("STATUS_LINE0"), "LOGIN");

    command("voip-socket 0 off");
    command("ring 5551234");
    EXPECT_NE(expect(module_tx("RING")), "");
    EXPECT_NE(expect_log(": sock [0-9]+: No such file or directory$"), "");
    EXPECT_NE(expect(module_rx("ATA"), 5000), "");
    ASSERT_NO_FATAL_FAILURE(agent_back_after_gsm_hangs_up());
    gsm_call_keyed("42#");
    voip_hangs_up();

    call_up("5550001");
    command("voip-socket 0 off");
    // The GSM party's key is for the agent, which is gone.
    command("key 0 7");
    EXPECT_NE(expect_log(": sock [0-9]+: No such file or directory$"), "");
    ASSERT_NO_FATAL_FAILURE(agent_back_after_gsm_hangs_up());
    call_up("5550002");
    voip_hangs_up();
}

// The line's agent floods the daemon: thousands of datagrams in a burst, valid messages that
// change nothing on an idle line, malformed ones (empty, binary, over-long, broken lines), and
// spoofed ones from another socket that would ring, dial or register. The daemon keeps up:
// the control pipe and keys are answered at once after the burst, and every message that the
// agent sends after it is taken, in order, down to the number of the next call.
TEST_F(PeerFaults, AgentFloodLeavesTheLineResponsive)
{
    ASSERT_NO_FATAL_FAILURE(start_board(4));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    command("voip-socket 0 off");
    int agent = datagram_socket("/tmp/.ippui_cli0");
    int stranger = datagram_socket("/tmp/stranger");
    ASSERT_GE(agent, 0);
    ASSERT_GE(stranger, 0);

    std::string binary;
    for (int i = 0; i < 256; i++)
        binary += static_cast<char>(i);
    const std::vector<std::string> from_agent = {
        "dl\n",
        "wt\n",
        "bz\n",
        "ss\n",
        "hu\n",
        "hd\n",
        "idle\n",
        "CONNECTED\n",
        "SCRI\n",
        "callstate 3\n",
        "FAIL\n",
        "music\n",
        "dial\n",
        "SVRD\n",
        "RSIP\n",
        "PDIAL 5551111\n",
        "PDIAL   \n",
        "dl\nwt\nss\n",
        "MSG a b 5550000\r\nhello\n",
        "DTMF\n",
        "DTMF \x01\n",
        "",
        "\n\n\n",
        " \t \r\n",
        std::string(300, 'x') + "\nss\n",
        std::string(3000, 'A'),
        binary,
        "PDIAL",
        "callstate",
    };
    const std::vector<std::string> spoofed = {"rg\n", "fw5559999\n", "PDIAL 5559999\n", "SVRD\n"};
    constexpr int total = 6000;
    // Nothing before the burst is looked for again: each wait meanwhile stays short.
    cursor = timeline.size();
    size_t flood_at = cursor;
    size_t log_from = ata_log.size();
    auto end = steady::now() + std::chrono::seconds(30);
    auto start = steady::now();
    int from_stranger = 0;
    for (int i = 0; i < total; i++) {
        bool spoof = i % 10 == 9;
        const std::string &data = spoof ? spoofed[static_cast<size_t>(i / 10) % spoofed.size()]
                                        : from_agent[static_cast<size_t>(i) % from_agent.size()];
        ASSERT_TRUE(send_datagram(spoof ? stranger : agent, data, end)) << "datagram " << i;
        from_stranger += spoof;
        // The daemon's log is read as it comes, or it would wait on a full pipe.
        if (i % 100 == 0)
            wait_input(0);
    }
    long burst_ms = ms_since(start);

    // Right after the burst, with the daemon's queue still full. What the daemon logged of
    // the burst is behind: only what comes now is searched.
    wait_input(0);
    log_cursor = ata_log.size();
    start = steady::now();
    command("ipin STATE");
    EXPECT_NE(expect_log(": ata state=FXO IDLE STATE$", 10000), "");
    command("key 0 5");
    EXPECT_NE(expect_log(": key=5 5$", 10000), "");
    long answer_ms = ms_since(start);
    EXPECT_LT(answer_ms, 2000);

    for (int i = 1; i <= 100; i++)
        ASSERT_TRUE(send_datagram(agent, "ci " + std::to_string(i) + "\n", end));
    ASSERT_TRUE(send_datagram(agent, "SVRD\n", end));
    ASSERT_TRUE(send_datagram(agent, "PDIAL 5550123\n", end));
    for (int i = 1; i <= 100; i++)
        ASSERT_NE(expect_log(": channel 0: ci " + std::to_string(i) + "$", 10000), "") << i;
    EXPECT_NE(expect_log(": channel 0: SVRD$"), "");
    EXPECT_NE(expect_log(": channel 0: PDIAL 5550123$"), "");
    long taken_ms = ms_since(start);
    EXPECT_TRUE(wait_setting("STATUS_LINE0", "LOGIN", 3000));
    std::printf("%d datagrams sent in %ld ms; control pipe and key answered %ld ms after, the "
                "messages after the burst taken within %ld ms\n",
                total, burst_ms, answer_ms, taken_ms);

    std::regex dropped(": line 0: datagram from " + literal(path("/tmp/stranger")) +
                       " dropped: not the line's agent");
    std::string run = ata_log.substr(log_from);
    int drops = static_cast<int>(std::distance(
        std::sregex_iterator(run.begin(), run.end(), dropped), std::sregex_iterator()));
    EXPECT_EQ(drops, from_stranger);
    EXPECT_EQ(count(module_rx("(AT\\+CPAS|ATD.*)"), flood_at), 0) << "no call was started";

    for (const char *name : {"/tmp/.ippui_cli0", "/tmp/stranger"})
        unlink(path(name).c_str());
    command("voip-socket 0 on");
    command("voip-ring 0");
    EXPECT_NE(expect(module_rx("AT\\+CPAS"), 5000), "");
    EXPECT_NE(expect(module_rx("ATD5550123;"), 5000), "");
    command("answer");
    EXPECT_NE(expect(agent_rx("hd"), 5000), "");
    voip_hangs_up();
}

// DSP devices that fail. A tone request that fails leaves a GSM call going; a stream device
// that cannot be opened leaves a prompt unplayed, and the password dialogue goes on without
// it. Failed reads of the control devices count together, whichever device fails: 129 of
// them in the middle of a call leave the daemon and the call running; 65 on each of two
// devices, with no good read between them, end it with exit status 255, and a new daemon
// takes the board over.
TEST_F(PeerFaults, FailingDspRequestsStreamsAndReads)
{
    ASSERT_NO_FATAL_FAILURE(start_board(4, true, 2));
    ASSERT_NO_FATAL_FAILURE(start_daemon());

    command("fail dsp0 tone EIO always");
    size_t failing_at = cursor;
    command("ring 5551234");
    EXPECT_NE(expect(module_tx("RING")), "");
    EXPECT_NE(expect(agent_rx("hd"), 5000), "");
    EXPECT_NE(expect(module_rx("ATA"), 5000), "");
    EXPECT_NE(expect_log("state change to FXO DIAL STATE/fxo_dial_state$"), "");
    command("voip-send 0 dl");
    EXPECT_NE(expect(tl("dsp0 rx ioctl 0x40045601 00000001 -> -1 EIO")), "");
    command("key 0 42#");
    EXPECT_NE(expect(agent_rx("RPID 5551234")), "");
    EXPECT_NE(expect(agent_rx("42#")), "");
    gsm_hangs_up();
    EXPECT_EQ(count(tl("dsp0 rx ioctl 0x40045601 [0-9a-f]+ -> 0"), failing_at), 0);
    command("fail dsp0 clear");

    set("L1_FW_TO_VOIP_PASSWD", "4*61");
    command("fail stream0 open ENOENT always");
    failing_at = cursor;
    command("ring 5551234");
    EXPECT_NE(expect(agent_rx("hd"), 5000), "");
    EXPECT_NE(expect(module_rx("ATA"), 5000), "");
    EXPECT_NE(expect_log("state change to PSTN AUTH STATE$"), "");
    command("voip-send 0 dl");
    // The password prompt, then the one that asks for the number.
    EXPECT_NE(expect(tl("stream0 rx open [0-9]+ .* -> -1 ENOENT"), 3000), "");
    command("key 0 4*61#");
    EXPECT_NE(expect(tl("stream0 rx open [0-9]+ .* -> -1 ENOENT"), 3000), "");
    EXPECT_NE(expect_log("state change to FXO DIAL STATE/fxo_dial_state$"), "");
    command("key 0 55#");
    EXPECT_NE(expect(agent_rx("RPID 5551234")), "");
    EXPECT_NE(expect(agent_rx("55#")), "");
    voip_hangs_up();
    EXPECT_EQ(count(tl("stream0 rx frames.*"), failing_at), 0);
    command("fail stream0 clear");
    set("L1_FW_TO_VOIP_PASSWD", nullptr);

    call_up("5550001");
    command("readfail 1 65");
    command("readfail 0 64");
    command("key 0 5");
    EXPECT_NE(expect(agent_rx("5")), "") << "the call's keys still reach the agent";
    command("key 1 3");
    EXPECT_NE(expect_log(": key=3 3$"), "");
    voip_hangs_up();

    // No good read can come between them: the devices send nothing else unasked.
    command("readfail 1 65");
    command("readfail 0 65");
    ASSERT_TRUE(daemon_ended(5000)) << "the daemon still runs after 130 failed reads";
    skip_daemon_checks("the daemon ended itself after 130 failed reads");
    EXPECT_EQ(stop_ata(), 255);

    start_ata({"--time-scale", "4"});
    EXPECT_NE(expect_log(": start-up done$", 10000), "");
    command("key 0 7");
    EXPECT_NE(expect_log(": key=7 7$"), "");
}

}  // namespace
