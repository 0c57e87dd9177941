// The daemon drives the simulator's GSM module: the power-up timeline on the GPIO lines, the
// model report, registration and the settings sequence, supervision and the power cycle of a
// silent module, calls announced by RING, and short messages: INFO answered into the network,
// RESET with the administrator password, dialling and relaying through channel 0's agent, and
// a sender whose number would carry a command. What the daemon does is read from the
// simulator's timeline, its own log and the board's store.
#include "platform/paths.h"
#include "platform/store.h"
#include "sim_support.h"

#include "../settings_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

class GsmDaemon : public SimBoard {
protected:
    // The module off, its registration as slow as the simulator makes it, the daemon left to
    // the test (start_ata) at real speed.
    void start_board() { ASSERT_NO_FATAL_FAILURE(start(sim_and_store())); }

    // A module that is on and registered before the daemon starts; the daemon's timers run
    // four times faster, so the settings sequence is through in a few seconds. Returns once
    // messages can be delivered. The test may set the board up between the two halves.
    void registered_board()
    {
        ASSERT_NO_FATAL_FAILURE(
            start({.daemon = false, .scale = 4, .registered = 0, .until = board_start::wait::up}));
    }

    void start_registered_daemon()
    {
        ASSERT_NO_FATAL_FAILURE(start_daemon());
        ASSERT_NE(expect("module rx AT\\+CNMI=2,2,,1$", 20000), "");
        ASSERT_NE(expect("module rx AT\\+CCFC=0,4$", 10000), "");
    }

    void start_registered()
    {
        ASSERT_NO_FATAL_FAILURE(registered_board());
        ASSERT_NO_FATAL_FAILURE(start_registered_daemon());
    }
};

TEST_F(GsmDaemon, PowerUpTimelineThenModelRegistrationAndSettingsOnce)
{
    start_board();
    start_ata();
    std::string reset = expect("gpio rx write line 6 = 1$");
    std::string key_low = expect("gpio rx write line 5 = 0$");
    long t0 = line_ms(reset);
    EXPECT_LT(line_ms(key_low) - t0, 200) << "reset and power key are set at once";
    EXPECT_NEAR(line_ms(expect("module rx AT\\+CGMM$")) - t0, 1000, 300);
    EXPECT_NEAR(line_ms(expect("gpio rx write line 5 = 1$")) - t0, 3000, 300);
    EXPECT_NE(expect("module power on \\(power key\\)$"), "");
    EXPECT_NEAR(line_ms(expect("gpio rx write line 5 = 0$")) - t0, 5000, 300);

    // Asked again on the heartbeats until it answers; kept without its line end.
    EXPECT_NE(expect("module tx GTM900B$", 5000), "");
    EXPECT_TRUE(wait_setting("GSM_MODEL", "GTM900B", 3000));
    EXPECT_TRUE(wait_setting("GSM_STATUS", "LOGIN", 20000));

    const char *const sequence[] = {
        "AT\\+CSQ",       "AT\\+CMGF=1", "AT\\+CNMI=2,2,,1", "AT\\+CSQ",
        "AT%NFI=0,-12,1", "AT\\+CLIP=1", "AT\\+CCFC=0,4",    "AT\\+CSQ",
    };
    ASSERT_NE(expect("module rx AT\\+CMGF=1$", 20000), "");
    // The sequence opens with the last AT+CSQ before that.
    size_t at = cursor - 1;
    while (at > 0 && !std::regex_search(timeline[at], std::regex("module rx AT\\+CSQ$")))
        at--;
    cursor = at;
    long previous = 0;
    const int gaps[] = {0, 10000, 3000, 2000, 1000, 1000, 1000, 5000};
    for (size_t i = 0; i < std::size(sequence); i++) {
        std::string line = expect(std::string("module rx ") + sequence[i] + "$", 12000);
        if (i > 0) {
            EXPECT_NEAR(line_ms(line) - previous, gaps[i], 300) << sequence[i];
        }
        previous = line_ms(line);
    }
    size_t through = cursor - 1;
    EXPECT_EQ(first_between("module rx AT\\+CMGF", through, module_time(through, 15000)), "")
        << "the sequence is queued once";

    // Before the sequence the network poll alternated, one query every 5 s.
    std::vector<std::pair<std::string, long>> polls;
    std::regex poll_line("module rx (AT\\+CREG\\?|AT\\+CSQ)$");
    for (size_t i = 0; i < at; i++) {
        std::smatch m;
        if (std::regex_search(timeline[i], m, poll_line))
            polls.push_back({m[1], line_ms(timeline[i])});
    }
    ASSERT_GE(polls.size(), 2u);
    for (size_t i = 0; i < polls.size(); i++) {
        EXPECT_EQ(polls[i].first, i % 2 ? "AT+CSQ" : "AT+CREG?") << i;
        if (i > 0) {
            EXPECT_NEAR(polls[i].second - polls[i - 1].second, 5000, 300) << i;
        }
    }
}

TEST_F(GsmDaemon, RunningModuleAnswersAndGetsNoPowerKeyPulse)
{
    start_board();
    command("power on");
    ASSERT_NE(expect("module ready$"), "");
    start_ata();
    EXPECT_NE(expect("module rx AT\\+CGMM$"), "");
    EXPECT_NE(expect("module tx GTM900B$"), "");
    size_t answered = cursor - 1;
    EXPECT_EQ(first_between("gpio rx write line 5 = 1$", answered, daemon_time(answered, 6000)),
              "");
    EXPECT_EQ(setting("GSM_MODEL"), "GTM900B");
    EXPECT_NE(expect_log("state change to GSM IDLE STATE$"), "");
}

TEST_F(GsmDaemon, SilentModuleIsPowerCycledAndRegisteredAgain)
{
    start_board();
    set("GSM_ST", "4");
    command("register delay 0");
    // Timers 1.5 times faster: the 2 s power key pulse still outlasts the module's 1 s hold.
    start_ata({"--time-scale", "1.5"});
    ASSERT_NE(expect("module power on \\(power key\\)$", 10000), "");
    ASSERT_TRUE(wait_setting("GSM_STATUS", "LOGIN", 20000));
    ASSERT_NE(expect("module rx AT\\+CMGF=1$", 20000), "");
    // Signal reports keep it alive: no power cycle while the module answers.
    size_t set_up = cursor - 1;
    EXPECT_EQ(first_between("gpio rx write line 5 = 1$", set_up, daemon_time(set_up, 15000)), "");

    command("fault silence");
    EXPECT_TRUE(wait_setting("GSM_STATUS", "LOGOUT", 20000));
    std::string pressed = expect("gpio rx write line 5 = 1$", 3000);
    std::string released = expect("gpio rx write line 5 = 0$", 3000);
    EXPECT_NEAR(line_ms(released) - line_ms(pressed), 2000 / 1.5, 300);
    // 20 s after the last sign of life the module is logged out, and 1 s later the key is
    // pressed: 14 s at this speed.
    size_t last = cursor - 1;
    while (last > 0 && !std::regex_search(timeline[last], std::regex("module tx \\+CSQ:")))
        last--;
    EXPECT_NEAR(line_ms(pressed) - line_ms(timeline[last]), 21000 / 1.5, 500);
    EXPECT_NE(count("module power off \\(power key\\)$"), 0);

    // Switched off by that pulse, the module stays quiet until the next one switches it on.
    ASSERT_NE(expect("module power on \\(power key\\)$", 25000), "");
    size_t on_at = cursor;
    EXPECT_TRUE(wait_setting("GSM_STATUS", "LOGIN", 20000));
    ASSERT_NE(expect("module rx AT\\+CMGF=1$", 20000), "");
    module_time(cursor - 1, 10000);
    EXPECT_EQ(count("module rx AT\\+CMGF=1$", on_at), 1);
}

TEST_F(GsmDaemon, RingingCallIsAnnouncedWithTheCallerNumber)
{
    start_registered();
    command("ring 5551234");
    std::string ring = expect("module tx RING$");
    EXPECT_NE(expect_log("CID=5551234$", 15000), "");
    EXPECT_NE(expect_log("state change to GSM PRE IN CALL STATE$", 15000), "");
    command("hangup");
    EXPECT_NE(expect("module tx NO CARRIER$"), "");
    EXPECT_NE(expect_log("state change to GSM IDLE STATE$"), "");
}

TEST_F(GsmDaemon, ShortMessagesAreAnsweredDialledAndRelayed)
{
    registered_board();
    set("ENDPOINT_TYPE", "SIP");
    set("SIP_PHONE_NUMBER", "100");
    start_registered_daemon();

    command("sms +15550001 info");
    ASSERT_NE(expect("module rx AT\\+CMGS=\"\\+15550001\"$", 15000), "");
    std::string sent = expect("module sms sent to \\+15550001 \\(reference [0-9]+\\): (.*)$",
                              15000);
    EXPECT_NE(sent.find("PROTOCAL=SIP\\n NUM=100\\n STATUS="), std::string::npos) << sent;

    // A sender whose number would end the command and start another gets no answer.
    command("sms 555;ATH INFOS");
    EXPECT_NE(expect("module sms from 555;ATH: INFOS$"), "");
    EXPECT_NE(expect_log("message not sent: the number holds more than dial-string", 15000), "");
    expect_none_until_settled("module rx AT\\+CMGS");

    set("SMS_MODE", "DIAL");
    set("SMS_DIAL_ENABLE", "1");
    command("sms +15550002 5551234");
    EXPECT_NE(expect("agent0 rx PNUM \\+15550002$", 15000), "");
    EXPECT_NE(expect("agent0 rx hd$"), "");
    EXPECT_NE(expect("agent0 rx 5551234$"), "");

    set("SMS_MODE", "RELAY");
    set("SMS_FW_NUM", "200");
    command("sms +15550003 hello there");
    EXPECT_NE(expect("agent0 rx MSG 200\\\\n\\+15550003\\\\nhello there\\\\r$", 15000), "");
    // Nothing goes into the network.
    expect_none_until_settled("module rx AT\\+CMGS");
}

TEST_F(GsmDaemon, ResetByMessageNeedsThePasswordAndThenReboots)
{
    registered_board();
    set("ADMIN_PASSWORD", "Adm1n");
    set("CHANGED", "yes");
    ASSERT_EQ(syscfg_save(), 0);
    start_registered_daemon();

    size_t wrong_at = timeline.size();
    command("sms +15550001 RESET wrong");
    EXPECT_NE(expect("module tx RESET wrong$", 15000), "");
    settle();
    EXPECT_EQ(setting("CHANGED"), "yes");

    command("sms +15550001 RESET Adm1n");
    EXPECT_TRUE(wait_setting("CHANGED", "(absent)", 15000)) << "the store is reset";
    std::string reboot = expect("reboot rx called$", 15000);
    EXPECT_NE(reboot, "");
    EXPECT_EQ(count("reboot rx called", wrong_at), 1) << "the wrong password rebooted nothing";
    EXPECT_NE(expect_log("reseting\\.\\.\\.$"), "");
    EXPECT_EQ(ata_log.find("Adm1n"), std::string::npos) << "the password is never logged";
    EXPECT_EQ(ata_log.find("wrong"), std::string::npos) << "nor a wrong one";
}

TEST_F(GsmDaemon, MonitorAsksChannelZerosDspForItsGpioStateTwiceASecond)
{
    start_board();
    command("dsp-gpio 0 0x1234");
    start_ata();
    std::string query = "dsp0 rx ioctl 0x40045652 00a0 .* back 00a0 1234";
    long first = line_ms(expect(query));
    long previous = first;
    for (int i = 0; i < 4; i++) {
        long next = line_ms(expect(query, 2000));
        EXPECT_NEAR(next - previous, 500, 100);
        previous = next;
    }
}

TEST_F(GsmDaemon, StartupEndsWhenTheGpioDeviceIsMissing)
{
    start_board();
    ASSERT_EQ(unlink(path("/dev/gpio").c_str()), 0);
    start_ata();
    EXPECT_NE(expect_log("gpio init failed!$"), "");
    skip_daemon_checks("the daemon ends at start-up, as it must without the GPIO device");
    EXPECT_EQ(stop_ata(), 255);
    EXPECT_EQ(count("module rx"), 0) << "no channel and no module came up";
}

}  // namespace
