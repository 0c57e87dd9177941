// Calls from the GSM network towards the VoIP side, through the real daemon on the simulated
// board: what crosses each interface and in which order. The AT commands on the serial line,
// the datagrams to and from the line's voice agent, the tone requests on the DSP and the
// prompt frames on its stream device are all read from the simulator's timeline; the call
// states from the daemon's log. Timers run faster with --time-scale wherever the module's
// real-time RING cadence allows it.
#include "platform/paths.h"
#include "platform/store.h"
#include "sim_support.h"

#include "../settings_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char *caller = "5551234";

const std::string tone_request = "dsp0 rx ioctl 0x40045601 ";
// Tone and key detection requests; the GPIO state polls of the monitor are not the call's.
const std::string call_requests = "dsp0 rx ioctl 0x400456(01|0f)";

// A timer of the daemon as the timeline shows it, from the line that started it to the line
// that it produced: never early, and a little late at most on a loaded machine.
void expect_after(const std::string &from, const std::string &to, double ms)
{
    long measured = line_ms(to) - line_ms(from);
    EXPECT_GE(measured, ms - 50) << to;
    EXPECT_LE(measured, ms + 300) << to;
}

std::string tone(const char *word)
{
    return tl(tone_request + word + " -> 0");
}

class CallsGsm : public SimBoard {
protected:
    // One line, the module on and registered before the daemon starts, the line registered
    // unless told otherwise. The settings sequence fills the module's queue: calls start once
    // it has run empty, so that "ATA" goes out at once, or, when they need nothing of the
    // queue, as soon as the caller's number is presented (whole_queue false).
    void start_board(double scale, bool register_line = true, bool whole_queue = true)
    {
        ASSERT_NO_FATAL_FAILURE(
            start({.daemon = false,
                   .scale = scale,
                   .registered = register_line ? 1 : 0,
                   .until = whole_queue ? board_start::wait::drained : board_start::wait::up}));
    }

    void start_daemon()
    {
        ASSERT_NO_FATAL_FAILURE(Board::start_daemon());
        if (board_opts.until != board_start::wait::drained) {
            ASSERT_NE(expect(module_rx("AT\\+CLIP=1"), 40000), "");
        }
    }

    // Waits for the DSP's reports of the keys just commanded; returns the last one's line.
    std::string expect_keys(const std::string &keys)
    {
        std::string line;
        for (char k : keys)
            line = expect(
                tl("dsp0 tx key " + literal(std::string(1, k)) + " code [0-9]+ ts [0-9]+"));
        return line;
    }

    std::vector<uint8_t> file_bytes(const std::string &system_path) const
    {
        std::ifstream in(path(system_path), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    // The prompt files as the frames carry them: each filled up to whole frames.
    std::vector<uint8_t> prompt_audio(const std::vector<std::string> &files) const
    {
        std::vector<uint8_t> all;
        for (const std::string &file : files) {
            std::vector<uint8_t> one = file_bytes(file);
            EXPECT_FALSE(one.empty()) << file;
            one.resize((one.size() + 79) / 80 * 80, 0xD5);
            all.insert(all.end(), one.begin(), one.end());
        }
        return all;
    }

    // Waits for the end of the frames from timeline[from] on and compares what was played
    // with the prompt files, in order.
    void expect_heard(size_t from, const std::vector<std::string> &files)
    {
        ASSERT_NE(expect_from(from, tl("stream0 rx frames end \\(.*"), 10000), "");
        std::vector<uint8_t> want = prompt_audio(files);
        EXPECT_EQ(captured(0, 0, want.size() + 80), want) << files.front();
        command("frames 0 clear");
    }
};

TEST_F(CallsGsm, IgnoredWhenDisabledAndAnsweredWithAPromptWhenNotRegistered)
{
    ASSERT_NO_FATAL_FAILURE(start_board(4, false));
    set("L1_DISABLE_IN", "1");
    ASSERT_NO_FATAL_FAILURE(start_daemon());

    // Rings are not even a call: nothing reaches the line, the module is left alone.
    size_t first = gsm_ring(caller);
    size_t log_from = log_cursor;
    ASSERT_NE(expect(tl("module tx RING"), 5000), "");
    expect_state("FXO IDLE STATE");
    EXPECT_EQ(count("agent0 rx|module rx AT[AH]|stream0 rx|" + call_requests, first), 0);
    EXPECT_EQ(ata_log.find("state change to FXO", log_from), std::string::npos);
    command("hangup");
    EXPECT_NE(expect(tl("module tx NO CARRIER")), "");
    expect_state("FXO IDLE STATE");

    // The line is not registered: the caller hears that, answered but without the line
    // taken, and is released after 30 s without a key.
    set("L1_DISABLE_IN", nullptr);
    // The prompt starts once the answer has gone out to the module, not before: played to a
    // caller who is not connected yet, it would be lost.
    first = gsm_ring(caller);
    std::string stop = expect(tone("80000000"));
    std::string opened = expect(tl("stream0 rx open [0-9]+ .*"));
    std::string answered = expect_from(first, tl("module rx ATA"));
    ASSERT_NE(answered, "");
    EXPECT_GE(line_ms(opened) + 10, line_ms(answered));
    EXPECT_NE(expect(tl("stream0 rx ioctl 0x40045609 00010050 -> 0")), "");
    EXPECT_NE(expect_log("state change to FXO DIAL STATE/fxo_dial_state$"), "");
    expect_heard(first, {"/usr/au/login_fail.au"});
    std::string released = expect(tl("agent0 rx hu"), 12000);
    expect_after(stop, released, 30000 / 4);
    EXPECT_NE(expect(tl("module rx ATH")), "");
    EXPECT_EQ(count("agent0 rx hd", first), 0) << "the line is never taken";
    // The dial state's release stops the GSM caller's tone, not the VoIP caller's, and
    // leaves the finished prompt's stream open.
    EXPECT_EQ(count(tone_request + "00000000", first), 1);
    expect_state("FXO IDLE STATE");
    EXPECT_EQ(count("stream0 rx close", first), 0);

    // The next prompt closes it before it opens its own; a caller who hangs up during the
    // prompt has it stopped with the call.
    // The serial port and the stream device are read apart, so the timeline orders their
    // lines only by time: the new prompt opens no earlier than the answer, give or take the
    // few milliseconds the answer takes on the serial line.
    first = gsm_ring(caller);
    EXPECT_NE(expect(tl("stream0 rx ioctl 0x40045609 00ff0000 -> 0")), "");
    EXPECT_NE(expect(tl("stream0 rx close [0-9]+")), "");
    std::string reopened = expect(tl("stream0 rx open [0-9]+ .*"));
    std::string answered_again = expect_from(first, tl("module rx ATA"));
    ASSERT_NE(answered_again, "");
    EXPECT_GE(line_ms(reopened) + 10, line_ms(answered_again));
    expect_gsm_release("hangup");
    EXPECT_NE(line_before(timeline.size(), "stream0 rx (open|close)").find("close"),
              std::string::npos);
}

TEST_F(CallsGsm, PresetNumberRingsOnWhileTheRingsLastAndEndsWhenTheyStop)
{
    ASSERT_NO_FATAL_FAILURE(start_board(1.5, true, false));
    set("L1_FW_NUM_TO_VOIP", "200");
    set("ENDPOINT_TYPE", "SIP");
    // The 6 s wait between rings must stay longer than the module's 3 s RING cadence, which
    // runs in real time: 4 s at this speed.
    ASSERT_NO_FATAL_FAILURE(start_daemon());

    size_t first = gsm_ring(caller);
    std::string rung = timeline[first];
    EXPECT_NE(expect(tl("agent0 rx hd")), "");
    EXPECT_NE(expect(tl(std::string("agent0 rx RPID ") + caller)), "");
    EXPECT_NE(expect(tl("agent0 rx 200")), "");
    EXPECT_NE(expect_log("state change to FXO WAITING ANSWER STATE$"), "");
    std::string last = rung;
    for (int i = 0; i < 3; i++) {
        last = expect(tl("module tx RING"), 4000);
        EXPECT_NE(expect_log(
                      "\\{FXO WAITING ANSWER STATE\\}: state change to FXO WAITING ANSWER STATE$"),
                  "")
            << "ring " << i + 2 << " restarts the wait";
    }
    EXPECT_GT(line_ms(last) - line_ms(rung), 6000 / 1.5) << "longer than one wait";
    EXPECT_EQ(count("agent0 rx", first), 3) << "no more than the preset call";
    EXPECT_EQ(count("module rx AT[AH]", first), 0) << "the GSM call keeps ringing";

    // The caller gives up: the rings stop without a word from the module, and the wait
    // ends the call towards the VoIP side. The GSM call was never answered: no ATH.
    command("fault silence");
    std::string released = expect(tl("agent0 rx hu"), 8000);
    expect_after(last, released, (200 + 6000) / 1.5);
    expect_state("FXO IDLE STATE");
    EXPECT_EQ(count("module rx AT[AH]", first), 0);
    EXPECT_EQ(count("agent0 rx", first), 4);
    command("hangup");
    command("fault none");
}

TEST_F(CallsGsm, PresetNumberAnsweredAbandonedOrBusy)
{
    // The caller's number must be in before the call is announced, 200 ms after the RING:
    // at this speed well after the +CLIP that follows it.
    constexpr double scale = 2;
    ASSERT_NO_FATAL_FAILURE(start_board(scale));
    set("L1_FW_NUM_TO_VOIP", "200");
    set("ENDPOINT_TYPE", "SIP");
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const std::string rpid = tl(std::string("agent0 rx RPID ") + caller);

    // The GSM call is answered only when the VoIP party answers; the agent answers at once,
    // within the wait between rings.
    size_t first = gsm_ring(caller);
    EXPECT_NE(expect(tl("agent0 rx hd")), "");
    EXPECT_NE(expect(rpid), "");
    EXPECT_NE(expect(tl("agent0 rx 200")), "");
    command("voip-answer 0");
    EXPECT_NE(expect(tl("agent0 tx CONNECTED")), "");
    EXPECT_EQ(count("module rx ATA", first), 0);
    EXPECT_NE(expect(tl("agent0 rx hd")), "");
    EXPECT_NE(expect(tl("module rx ATA")), "");
    EXPECT_NE(expect_log("state change to FXO CALLING STATE$"), "");
    EXPECT_NE(expect(tl("module tx \\+CPAS: 4")), "");
    expect_gsm_release("hangup");

    // Abandoned while it rings: released towards the VoIP side, nothing for the module.
    first = gsm_ring(caller);
    EXPECT_NE(expect(tl("agent0 rx 200")), "");
    command("hangup");
    EXPECT_NE(expect(tl("agent0 rx hu")), "");
    expect_state("FXO IDLE STATE");
    EXPECT_EQ(first_between(module_rx("AT[AH]"), first, settle(true)), "");

    // Busy: the line is released and taken again, the GSM call answered, and the caller
    // may key a number for 15 s; without a key the call ends.
    first = gsm_ring(caller);
    EXPECT_NE(expect(tl("agent0 rx 200")), "");
    command("voip-send 0 bz");
    std::string busy = expect(tl("agent0 tx bz"));
    EXPECT_NE(expect(tone("80000000")), "");
    EXPECT_NE(expect(tl("agent0 rx hu")), "");
    EXPECT_NE(expect(tl("agent0 rx hd")), "");
    EXPECT_NE(expect(tl("module rx ATA")), "");
    EXPECT_NE(expect_log("state change to FXO DIAL STATE/fxo_dial2_state$"), "");
    std::string released = expect(tl("agent0 rx hu"), 8000);
    expect_after(busy, released, 15000 / scale);
    EXPECT_NE(expect(tl("module rx ATH")), "");
    expect_state("FXO IDLE STATE");

    // Busy, then a keyed number: the caller's number went out once, with the preset one.
    first = gsm_ring(caller);
    EXPECT_NE(expect(tl("agent0 rx 200")), "");
    command("voip-send 0 bz");
    EXPECT_NE(expect(tl("agent0 rx hu")), "");
    expect_gsm_dialling(first);
    command("key 0 301#");
    EXPECT_NE(expect(tl("agent0 rx 301#")), "");
    EXPECT_EQ(count(rpid, first), 1);
    expect_gsm_release("voip-hangup 0");
}

TEST_F(CallsGsm, KeyedNumberEndsByTheDialPlanThePauseOrTheHashKey)
{
    ASSERT_NO_FATAL_FAILURE(start_board(4));
    set("L1_V_DIGIT_MAP", "1xxx:+9|");
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    enum ending { RULE, PAUSE, HASH };
    const struct {
        const char *endpoint;
        const char *keys;
        int gap_ms;  // between the keys
        const char *sent;
        ending by;
    } cases[] = {
        {"SIP", "1234", 100, "91234", RULE},  // rewritten by the rule that completed it
        {"H323", "42", 600, "42", PAUSE},     // the pause counts from the last key
        {"SIP", "77#", 100, "77#", HASH},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keys);
        set("ENDPOINT_TYPE", c.endpoint);
        size_t first = gsm_ring(caller);
        expect_gsm_dialling(first);
        // The VoIP side's dial tone is played to the GSM caller; the first key stops it.
        command("voip-send 0 dl");
        EXPECT_NE(expect(tone("00000001")), "");
        command(std::string("key 0 ") + c.keys + " 1 " + std::to_string(c.gap_ms));
        size_t keys_at = cursor;
        std::string last_key = expect_keys(c.keys);
        EXPECT_NE(expect_from(keys_at, tone("00000000")), "");
        std::string number = expect(tl("agent0 rx " + literal(c.sent)), 5000);
        if (c.by == PAUSE) {
            expect_after(last_key, number, 5000 / 4);
        } else {
            EXPECT_LT(line_ms(number) - line_ms(last_key), 500);
        }
        if (c.by == RULE) {
            EXPECT_NE(expect_log(": dial out: 1234$"), "");
        }
        // The caller's number goes just before the first number, on SIP only.
        if (std::string(c.endpoint) == "SIP") {
            EXPECT_EQ(count("agent0 rx RPID", first), 1);
            EXPECT_NE(
                line_before(cursor - 1, "agent0 rx ").find(std::string("agent0 rx RPID ") + caller),
                std::string::npos);
        } else {
            EXPECT_EQ(count("agent0 rx RPID", first), 0);
        }
        EXPECT_NE(expect_log("state change to FXO CALLING STATE$"), "");
        EXPECT_EQ(count("dsp0 rx ioctl 0x4004560f", first), 0) << "the GSM caller's keys stay on";
        if (c.by == RULE) {
            expect_gsm_release("voip-hangup 0");
        } else if (c.by == PAUSE) {
            expect_gsm_release("hangup");
        } else {
            // The VoIP party rings and never answers: 60 s after the hash key the call ends.
            command("voip-send 0 wt");
            EXPECT_NE(expect(tone("00000002")), "");
            std::string released = expect(tl("agent0 rx hu"), 20000);
            expect_after(number, released, 60000 / 4);
            EXPECT_NE(expect(tl("module rx ATH")), "");
            expect_state("FXO IDLE STATE");
        }
    }
}

TEST_F(CallsGsm, PasswordBeforeTheNumber)
{
    ASSERT_NO_FATAL_FAILURE(start_board(4));
    const std::string password = "4*61";
    set("L1_FW_TO_VOIP_PASSWD", password.c_str());
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    enum outcome { RIGHT, WRONG, NO_KEY };
    const struct {
        const char *keys;
        outcome then;
        const char *preset;
        const char *reply;  // of the preset number's party
    } cases[] = {
        {"4*61#", RIGHT, nullptr, nullptr},
        {"4*6#", WRONG, nullptr, nullptr},
        {"", NO_KEY, nullptr, nullptr},
        // The preset number is called after the password and answers, or is busy.
        {"4*61#", RIGHT, "200", "voip-answer 0"},
        {"4*61#", RIGHT, "200", "voip-send 0 bz"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.keys) + (c.reply ? std::string(", then ") + c.reply : ""));
        set("L1_FW_NUM_TO_VOIP", c.preset);
        size_t first = gsm_ring(caller);
        size_t log_from = ata_log.size();
        EXPECT_NE(expect(tl("agent0 rx hd")), "");
        EXPECT_NE(expect(tl("module rx ATA")), "");
        EXPECT_NE(expect_log("state change to PSTN AUTH STATE$"), "");

        if (c.then == NO_KEY) {
            // The line is released twice over; the GSM call stays up until its caller ends it.
            std::string released = expect(tl("agent0 rx hu"), 8000);
            expect_after(timeline[first], released, (200 + 15000) / 4);
            EXPECT_NE(expect(tl("agent0 rx .*")).find("agent0 rx hu"), std::string::npos);
            expect_state("FXO IDLE STATE");
            EXPECT_EQ(first_between(module_rx("ATH"), first, settle(true)), "");
            command("hangup");
            EXPECT_NE(expect(tl("agent0 rx hu")), "");
            EXPECT_NE(expect(tl("module rx ATH")), "");
            expect_state("FXO IDLE STATE");
            continue;
        }

        // The agent's dial tone: the password prompt follows 1.5 s later.
        command("voip-send 0 dl");
        std::string dial_tone = expect(tl("agent0 tx dl"));
        size_t prompt_at = cursor;
        expect_after(dial_tone, expect(tone("80000000")), 1500 / 4);
        expect_heard(prompt_at, {"/usr/au/passwd.au"});
        size_t keys_at = cursor = timeline.size();
        command(std::string("key 0 ") + c.keys);
        std::string pound = expect_keys(c.keys);
        // Logged once all the keys before it were handled.
        EXPECT_NE(expect_log(": key=#$"), "");
        if (c.then == WRONG) {
            expect_heard(keys_at, {"/usr/au/wrong_pw.au"});
            std::string released = expect(tl("agent0 rx hu"));
            expect_after(pound, released, 2000 / 4);
            EXPECT_NE(expect(tl("module rx ATH")), "");
            expect_state("FXO IDLE STATE");
        } else {
            expect_heard(keys_at, {"/usr/au/enter.au"});
        }
        std::string during = ata_log.substr(log_from);
        EXPECT_FALSE(std::regex_search(during, std::regex("(key=|Key=|dtmf detected: )[0-9*]")))
            << "password keys reached the log";
        if (c.then == WRONG)
            continue;
        if (c.preset) {
            EXPECT_NE(expect_from(keys_at, tl("agent0 rx hd")), "");
            EXPECT_NE(expect(tl(std::string("agent0 rx RPID ") + caller)), "");
            EXPECT_NE(expect(tl("agent0 rx 200")), "");
            EXPECT_NE(expect_log("state change to FXO CALLING STATE$"), "");
            command(c.reply);
            if (std::string(c.reply).find("bz") != std::string::npos) {
                EXPECT_NE(expect(tl("agent0 rx hu")), "");
                EXPECT_NE(expect(tl("agent0 rx hd")), "");
                EXPECT_NE(expect(tl("module rx ATA")), "");
                EXPECT_NE(expect_log("state change to FXO DIAL STATE/fxo_dial2_state$"), "");
            } else {
                EXPECT_NE(expect(tl("agent0 rx hd")), "");
                EXPECT_NE(expect(tl("module rx ATA")), "");
                EXPECT_NE(expect_log("state change to FXO CALLING STATE$"), "");
            }
            expect_gsm_release("hangup");
        } else {
            EXPECT_NE(expect_log("state change to FXO DIAL STATE/fxo_dial_state$"), "");
            command("key 0 55#");
            EXPECT_NE(expect(tl(std::string("agent0 rx RPID ") + caller)), "");
            EXPECT_NE(expect(tl("agent0 rx 55#")), "");
            expect_gsm_release("voip-hangup 0");
        }
    }
    EXPECT_EQ(ata_log.find(password), std::string::npos);
}

TEST_F(CallsGsm, StarCommandSpeaksTheAddress)
{
    ASSERT_NO_FATAL_FAILURE(start_board(4));
    // No caller's number for the agent on this endpoint: nothing at all goes to it.
    set("ENDPOINT_TYPE", "H323");
    set("@ppp0_ip", "10.0.0.1");
    ASSERT_NO_FATAL_FAILURE(start_daemon());

    // The digits in the language of that command, which this board does not have yet.
    std::vector<std::string> spoken;
    for (const char *name : {"1", "0", "dot", "0", "dot", "0", "dot", "1"}) {
        std::string file = std::string("/usr/au/digit/") + name;
        std::vector<uint8_t> bytes = file_bytes(file + ".en");
        std::ofstream(path(file + ".en_US"), std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        spoken.push_back(file + ".en_US");
    }

    size_t first = gsm_ring(caller);
    expect_gsm_dialling(first);
    size_t keys_at = cursor = timeline.size();
    command("key 0 *01");
    expect_keys("*01");
    EXPECT_NE(expect_log("state change to STAR CMD STATE$"), "");
    expect_heard(keys_at, spoken);
    // Keys change nothing now.
    command("key 0 5");
    EXPECT_NE(expect_log(": key=5 5$"), "");
    expect_state("STAR CMD STATE");
    EXPECT_EQ(count("agent0 rx", keys_at), 0);
    expect_gsm_release("hangup");

    // A star and two digits that are no command are dialled like a number.
    first = gsm_ring(caller);
    expect_gsm_dialling(first);
    command("key 0 *05");
    EXPECT_NE(expect(tl("agent0 rx \\*05")), "");
    EXPECT_NE(expect_log("state change to FXO CALLING STATE$"), "");
    expect_gsm_release("voip-hangup 0");
}

}  // namespace
