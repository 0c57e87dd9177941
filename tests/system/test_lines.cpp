// Line channels against the simulated board: what comes up at start, key reports, the voice
// agent's messages, registration status, the control pipe and the end of the daemon after a
// run of failed reads. The daemon's side is read from its log (level 5) and from the
// configuration store of the board, which this process opens as any other process of the box.
#include "platform/paths.h"
#include "platform/store.h"
#include "sim_support.h"

#include "../settings_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

class Lines : public SimBoard {
protected:
    // Starts the daemon and waits until every pipe and socket of it is open.
    void start_daemon()
    {
        ASSERT_NO_FATAL_FAILURE(Board::start_daemon());
        expect_log(": start-up done$");
    }

    void TearDown() override
    {
        SimBoard::TearDown();
        for (int fd : fds)
            close(fd);
    }

    // The board and its store; the test sets the lines up.
    void start_board(int lines) { ASSERT_NO_FATAL_FAILURE(start(sim_and_store(lines, false))); }

    std::vector<int> fds;
};

TEST_F(Lines, TelportDecidesWhichLinesComeUpAndEachRestsInIdle)
{
    start_board(4);
    struct {
        const char *telport;
        int lines;
    } cases[] = {{nullptr, 4}, {"0x2", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.telport ? c.telport : "TELPORT absent");
        set("TELPORT", c.telport);
        size_t first = timeline.size();
        size_t run_start = log_cursor = ata_log.size();
        start_ata();
        for (int id = 0; id < c.lines; id++) {
            std::string n = std::to_string(id);
            expect("^[0-9]+ dsp" + n + " rx open [0-9]+ rdwr nonblock$");
            expect("^[0-9]+ agent" + n + " rx hu$");
            expect_log(": !!! FXO create: " + n + "!!!!$");
        }
        expect_log(": start-up done$");
        expect_state();
        EXPECT_EQ(log_count("state change to FXO IDLE STATE$", run_start), c.lines);
        for (size_t i = first; i < timeline.size(); i++)
            for (int id = c.lines; id < 4; id++)
                EXPECT_EQ(timeline[i].find("dsp" + std::to_string(id) + " rx open"),
                          std::string::npos)
                    << timeline[i];
        EXPECT_EQ(stop_ata(), 0);
    }
}

TEST_F(Lines, KeyReportsBecomeKeyEvents)
{
    start_board(2);
    start_daemon();
    expect("^[0-9]+ agent1 rx hu$");
    command("key 0 5");
    expect_log(": dtmf detected: 5$");
    expect_log(": key=5 5$");
    command("key 1 *#0");
    expect_log(": key=10 \\*$");
    expect_log(": key=11 #$");
    expect_log(": key=0 0$");

    // A report with bit 4 of its second byte set is no key: the next key is the next event.
    command("key-ignored 0 7");
    command("dsp-raw 0 EB00000000000700");
    command("key 0 3");
    std::string next = expect_log(": (dtmf detected|key=)");
    EXPECT_NE(next.find("dtmf detected: 3"), std::string::npos) << next;
    expect_log(": key=3 3$");
}

TEST_F(Lines, MessagesOfTheLinesAgent)
{
    start_board(2);
    start_daemon();
    expect("^[0-9]+ agent1 rx hu$");

    command("voip-send-raw 0 dl\\nwt\\n");
    expect_log(": channel 0: dl$");
    expect_log(": channel 0: wt$");

    size_t step = log_cursor;
    command("voip-send 1 " + std::string(300, 'x') + "\\nhu");
    expect_log(": channel 1: " + std::string(45, 'x') + "$");
    expect_log(": channel 1: hu$");
    EXPECT_EQ(log_count(" FAILED$", step), 1);

    // Nobody but the line's agent speaks for the line.
    int stranger = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    fds.push_back(stranger);
    sockaddr_un me = {}, to = {};
    me.sun_family = to.sun_family = AF_UNIX;
    std::snprintf(me.sun_path, sizeof me.sun_path, "%s", path("/tmp/stranger").c_str());
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", path("/tmp/.ippui0").c_str());
    ASSERT_EQ(bind(stranger, reinterpret_cast<sockaddr *>(&me), sizeof me), 0);
    ASSERT_EQ(sendto(stranger, "SVRD\n", 5, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 5);
    expect_log(": line 0: datagram from " + path("/tmp/stranger") +
               " dropped: not the line's agent$");
    command("voip-send 0 ss");
    std::string next = expect_log(": channel 0: ");
    EXPECT_NE(next.find("channel 0: ss"), std::string::npos) << next;
    EXPECT_EQ(setting("STATUS_LINE0"), "(absent)");

    // A message to relay is one message, line breaks included, and goes into the GSM
    // network only in relay mode.
    command("voip-send-raw 0 MSG a b 5550000\\r\\nline one\\nhu\\n");
    expect_log(": channel 0: MSG a b 5550000\r$");
    command("voip-send 0 idle");
    next = expect_log(": channel 0: ");
    EXPECT_NE(next.find("channel 0: idle"), std::string::npos) << "no \"hu\" of its own: " << next;
    set("SMS_MODE", "RELAY");
    command("voip-send-raw 0 MSG a b 5551234\\r\\nhello\\nworld\\n");
    EXPECT_NE(expect("^[0-9]+ module rx AT\\+CMGS=", 10000).find("AT+CMGS=\"5551234\""),
              std::string::npos);
    expect("^[0-9]+ module rx hello\\\\nworld\\\\x1a$", 10000);

    // A key from the agent while the line collects nothing is for the GSM party.
    command("voip-send 0 DTMF 5");
    expect("^[0-9]+ module rx AT\\+VTS=5$", 10000);
}

TEST_F(Lines, RegistrationStatusAndTheLeds)
{
    start_board(2);
    set("TELPORT", "2");
    set("LED_BLINKING", "2");
    set("O_L1_LED", "21");
    set("O_L2_LED", "22");
    start_ata({"--log-level", "6"});  // the LED levels are trace records
    expect_log(": start-up done$");
    expect("^[0-9]+ agent1 rx hu$");
    expect_log(": LED gpio 22 level 0$");  // not registered: blinking

    // Each check of the store waits for a log line that the daemon writes after the store.
    command("voip-register 1 on");
    expect_log(": channel 1: SVRD$");
    expect_log("state change to LED NO BLINKING STATE$");
    EXPECT_EQ(setting("STATUS_LINE1"), "LOGIN");
    EXPECT_EQ(setting("WD_TIMER"), "1000");
    EXPECT_EQ(setting("STATUS_LINE0"), "(absent)");
    // Line 0 still blinks at 100 ms; line 1 shows its hook state and no more steps.
    size_t registered = log_cursor;
    for (int i = 0; i < 3; i++)
        expect_log(": LED gpio 21 level [01]$", 1000);
    EXPECT_EQ(log_count("LED gpio 22", registered), 0);

    command("voip-register 1 off");
    expect_log(": channel 1: RSIP$");
    expect_log(": LED gpio 22 level 0$", 1000);
    EXPECT_EQ(setting("STATUS_LINE1"), "LOGOUT");
    EXPECT_EQ(setting("WD_TIMER"), "100");
}

TEST_F(Lines, AMissingAgentSocketLogsTheLineOut)
{
    start_board(2);
    ASSERT_EQ(unlink(path("/tmp/.ippui_cli1").c_str()), 0);
    start_ata();
    expect("^[0-9]+ agent0 rx hu$");
    expect_log(": channel id=1 login=0 text=hu$");
    expect_log(": sock [0-9]+: No such file or directory$");
    expect_log(": start-up done$");
    expect_state();
    EXPECT_EQ(setting("STATUS_LINE1"), "LOGOUT");
    EXPECT_EQ(setting("STATUS_LINE0"), "(absent)");
    EXPECT_EQ(setting("WD_TIMER"), "100");
}

TEST_F(Lines, ControlPipeCommands)
{
    start_board(4);
    start_daemon();
    expect("^[0-9]+ agent3 rx hu$");
    for (int id = 0; id < 4; id++)
        command("voip-register " + std::to_string(id) + " on");
    expect_log(": channel 3: SVRD$");
    expect_state();
    EXPECT_EQ(setting("WD_TIMER"), "1000");

    command("ipin NETDOWN");
    expect_log(": NETDOWN$");
    expect_state();
    for (int id = 0; id < 8; id++)
        EXPECT_EQ(setting("STATUS_LINE" + std::to_string(id)), id < 4 ? "DOWN" : "(absent)") << id;
    EXPECT_EQ(setting("WD_TIMER"), "100");

    // Two commands in one write run one after the other; an AT line stays as written.
    set("WD_TIMER", "1000");
    command("ipin-raw PLUG\\nSTATE\\nat+cmgf=1\\n");
    expect_log(": PLUG$");
    expect_log(": STATE$");
    expect_log(": ata state=FXO IDLE STATE$");
    expect_log(": gsm state=GSM [A-Z ]+ STATE$");
    expect_log(": at\\+cmgf=1$");
    EXPECT_EQ(setting("WD_TIMER"), "100");
    expect("^[0-9]+ module rx at\\+cmgf=1$", 10000);
}

TEST_F(Lines, TheHundredAndThirtiethFailedReadEndsTheDaemon)
{
    start_board(1);
    start_daemon();
    expect("^[0-9]+ agent0 rx hu$");
    command("readfail 0 129");
    command("key 0 1");
    expect_log(": key=1 1$");  // a good read: the count starts again
    command("readfail 0 130");
    // It ends on its own; waitid leaves it for stop_ata to collect.
    bool ended = false;
    auto end = steady::now() + std::chrono::seconds(5);
    for (int round = 0; round < 1000 && !ended && steady::now() < end; round++) {
        siginfo_t info = {};
        ended = waitid(P_PID, static_cast<id_t>(ata_pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
                    0 &&
                info.si_pid == ata_pid;
        if (!ended)
            wait_input(20);
    }
    ASSERT_TRUE(ended) << "the daemon still runs after 130 failed reads";
    skip_daemon_checks("the daemon ended by itself, as it must after 130 failed reads");
    EXPECT_EQ(stop_ata(), 255);
}

}  // namespace
