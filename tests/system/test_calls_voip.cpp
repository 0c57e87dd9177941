// Calls from the VoIP side out onto the GSM network, against the simulated board: the
// module's status query and the refusals, the VoIP caller's password, the choice of the
// number, the caller keying it after a dial tone, when the VoIP call is answered, and the end
// of the call from either side. What crosses the interfaces (AT commands, the agent's
// datagrams, tone and detection requests on the DSP) is read from the simulator's timeline,
// in its order; the daemon runs its timers four times faster.
#include "platform/paths.h"
#include "platform/store.h"
#include "sim_support.h"

#include "../settings_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

// The daemon's timers run this many times faster than written.
constexpr int SCALE = 4;

constexpr unsigned TONE_OFF = 0x80000000u;
constexpr unsigned TONE_PASSWORD = 0x80808004u;
constexpr unsigned TONE_DIAL = 0x80808005u;

// Detection back on the GSM party's side: keys are carried out of band unless the settings
// say otherwise.
constexpr int DETECT_GSM_SIDE = 7;
constexpr int DETECT_VOIP_SIDE = 1;

std::string dial(const std::string &number)
{
    return module_rx("ATD" + literal(number) + ";");
}

std::string tone(unsigned word)
{
    char text[96];
    std::snprintf(text, sizeof text, "^[0-9]+ dsp0 rx ioctl 0x40045601 %08x -> 0$", word);
    return text;
}

std::string detect(int mode)
{
    char text[96];
    std::snprintf(text, sizeof text, "^[0-9]+ dsp0 rx ioctl 0x4004560f %08x -> 0$", mode);
    return text;
}

// The timeline line of a key the caller pressed: a DSP key report, or the agent's message.
std::string key_line(char key, bool from_agent)
{
    std::string k = literal(std::string(1, key));
    return from_agent ? agent_tx("DTMF " + k) : "^[0-9]+ dsp0 tx key " + k + " code ";
}

std::string keys_command(const std::string &keys, bool from_agent)
{
    return (from_agent ? "voip-key 0 " : "key 0 ") + keys;
}

class CallsVoip : public SimBoard {
protected:
    void TearDown() override
    {
        // A sanitizer's report ends the daemon with another status, or is in its log.
        if (ata_pid > 0) {
            EXPECT_EQ(stop_ata(), 0) << "the daemon stops cleanly";
        }
        EXPECT_EQ(ata_log.find("runtime error"), std::string::npos);
        EXPECT_EQ(ata_log.find("Sanitizer"), std::string::npos);
        SimBoard::TearDown();
    }

    // The far end of a dialled call answers when a test says so; the line registered with
    // the VoIP server. With registered set, the module is on and registered before the
    // daemon starts, and start_daemon returns once the module's settings sequence is through.
    void start_board(bool registered = true)
    {
        start({.module_on = registered,
               .farend_wait = true,
               .daemon = false,
               .scale = SCALE,
               .until = registered ? board_start::wait::drained : board_start::wait::up});
    }

    // Each expression in turn, each after the line that matched the one before; the last
    // line matched, or "" at the first that did not come.
    std::string expect_in_order(const std::vector<std::string> &regexes, int deadline_ms = 5000)
    {
        std::string line;
        for (const std::string &re : regexes)
            if ((line = expect(re, deadline_ms)).empty())
                break;
        return line;
    }

    // The three detection requests that put key detection on the VoIP caller's side or back
    // on the GSM party's side.
    std::string expect_detection(int last)
    {
        return expect_in_order({detect(2), detect(0), detect(last)});
    }

    // A VoIP call rings (with the agent's number when one is given) and the module, asked
    // whether it is free, says it is; returns that answer's line.
    std::string ring_and_query(const std::string &number = "")
    {
        command(number.empty() ? "voip-ring 0" : "voip-ring 0 " + number);
        return expect_in_order({agent_tx("rg"), module_rx("AT\\+CPAS"), module_tx("\\+CPAS: 0")});
    }

    // The VoIP far end hangs up a call that reached the module: the line and the module's
    // call are released.
    void voip_hangs_up()
    {
        command("voip-hangup 0");
        expect_in_order({agent_tx("idle"), tone(TONE_OFF), agent_rx("hu"), module_rx("ATH")});
        expect_state();
    }

    // The call is refused before the module is asked anything: "hu", no query, no command.
    void refused_at_once()
    {
        command("voip-ring 0 5550001");
        expect_in_order({agent_tx("rg"), agent_rx("hu")});
        expect_none_until_settled(module_rx("(AT\\+CPAS|ATD.*|ATH)"));
        expect_state();
    }

    // No GSM call came of it: neither a dial nor a hang-up up to the point where the daemon
    // has settled, and the line is idle.
    void expect_no_gsm_call()
    {
        expect_none_until_settled(module_rx("(ATD.*|ATH)"));
        expect_state();
    }

    // The VoIP caller hangs up while keying: detection back on the GSM party's side, the tone
    // off, the line released, and no GSM call.
    void hangs_up_while_keying()
    {
        command("voip-hangup 0");
        expect_in_order({agent_tx("idle"), detect(2), detect(0), detect(DETECT_GSM_SIDE),
                         tone(TONE_OFF), agent_rx("hu")});
        expect_no_gsm_call();
    }

    // Every key the caller keys while a password or a number is collected stops the tone:
    // once n such requests came, the line has taken the last n keys.
    void keys_taken(size_t n)
    {
        for (size_t i = 0; i < n; i++)
            expect(tone(TONE_OFF));
    }

    // Log lines written from offset from on that tell a key.
    int key_log_lines(size_t from) const
    {
        return log_count("(key|Key)=|dtmf detected: |DTMF [0-9*#]|key [0-9]+ filtered", from);
    }
};

// Refusals: no registration (before it, and after the network is lost), a module that is
// busy or silent, and outgoing calls disabled. None of them places a GSM call.
TEST_F(CallsVoip, RefusedWithoutNetworkBusyOrSilentModuleOrWhenDisabled)
{
    start_board(false);
    command("register off");
    command("power on");
    ASSERT_NE(expect("module ready$"), "");
    start_daemon();
    ASSERT_NE(expect(module_tx("\\+CREG: 0,2"), 10000), "");
    {
        SCOPED_TRACE("before registration");
        refused_at_once();
    }

    command("register on");
    ASSERT_TRUE(wait_setting("GSM_STATUS", "LOGIN", 10000));
    ASSERT_TRUE(settings_through());

    struct {
        const char *name;
        const char *disable_out;
        std::vector<std::string> before;  // commands that make the module's state
        const char *module_state;         // what the sim reports, once the commands ran
        int answer;                       // the module's +CPAS, or -1 when it keeps silent
        const char *after;                // puts the module back
    } cases[] = {
        {"outgoing calls disabled", "1", {}, nullptr, 0, nullptr},
        // The daemon ignores the ringing call, so that the line is free for the VoIP call.
        {"a call rings on the module", nullptr, {"ring 5551234"}, "module tx RING$", 3, "hangup"},
        {"the module is in a call",
         nullptr,
         {"ring 5551234", "ipin ATA"},
         "module call from 5551234 answered \\(ATA\\)$",
         4,
         "hangup"},
        {"the module is silent",
         nullptr,
         {"fault silence"},
         "module fault silence$",
         -1,
         "fault none"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set("L1_DISABLE_OUT", c.disable_out);
        set("L1_DISABLE_IN", c.before.empty() ? nullptr : "1");
        for (const std::string &line : c.before)
            command(line);
        if (c.module_state) {
            ASSERT_NE(expect(c.module_state), "");
        }

        command("voip-ring 0 5550001");
        std::string rang = expect(agent_tx("rg"));
        expect(module_rx("AT\\+CPAS"));
        if (c.answer >= 0)
            expect(module_tx("\\+CPAS: " + std::to_string(c.answer)));
        std::string refused = expect(agent_rx("hu"));
        if (c.answer < 0) {
            // Nobody answers: the query waits 12 s for the module.
            EXPECT_GE(line_ms(refused) - line_ms(rang), 12000 / SCALE - 50);
            EXPECT_LE(line_ms(refused) - line_ms(rang), 12000 / SCALE + 1500);
        }
        expect_none_until_settled(module_rx("(ATD.*|ATH)") + "|" + agent_rx("hd"));
        expect_state();
        if (c.after) {
            command(c.after);
            // The end of the module's call reaches the idle line too: it releases it again.
            if (std::string(c.after) == "hangup")
                expect_in_order({module_tx("NO CARRIER"), agent_rx("hu")});
            expect_state();
        }
    }
    set("L1_DISABLE_OUT", nullptr);
    set("L1_DISABLE_IN", nullptr);

    command("register off");
    ASSERT_TRUE(wait_setting("GSM_STATUS", "LOGOUT", 10000));
    {
        SCOPED_TRACE("network lost");
        refused_at_once();
    }
}

// The VoIP caller's password: the call is answered for the password tone, the caller's keys
// are detected on the VoIP side, and only the right password and "#" start the GSM leg. No
// key is ever logged. A caller who hangs up while keying leaves detection on the GSM side,
// where the next GSM call's keys are heard.
TEST_F(CallsVoip, PasswordBeforeTheGsmLeg)
{
    const std::string password = "70*82";
    start_board();
    set("L1_FW_TO_PSTN_PASSWD", password.c_str());
    set("L1_FW_NUM_TO_PSTN", "5550100");
    start_daemon();

    enum outcome { DIALLED, REFUSED, TIMED_OUT, HUNG_UP };
    struct {
        const char *name;
        std::string keys;
        bool from_agent;
        outcome result;
    } cases[] = {
        {"right password from the DSP", password + "#", false, DIALLED},
        {"right password from the agent", password + "#", true, DIALLED},
        {"one wrong digit", "70*83#", false, REFUSED},
        {"no key for 15 s", "", false, TIMED_OUT},
        {"the caller hangs up while keying", "70", true, HUNG_UP},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t log_from = ata_log.size();
        std::string free_line = ring_and_query();
        std::string answered = expect(agent_rx("hd"));
        EXPECT_NE(answered, "");
        std::string tone_on = expect_in_order({tone(TONE_OFF), tone(TONE_PASSWORD)});
        long delay = line_ms(tone_on) - line_ms(free_line);
        EXPECT_GE(delay, 500 / SCALE) << "the tone starts 500 ms after the answer";
        EXPECT_LE(delay, 500 / SCALE + 600);
        expect_detection(DETECT_VOIP_SIDE);

        if (!c.keys.empty()) {
            command(keys_command(c.keys, c.from_agent));
            expect(key_line(c.keys.back(), c.from_agent));
        }
        switch (c.result) {
        case DIALLED:
            expect_detection(DETECT_GSM_SIDE);
            expect(dial("5550100"));
            voip_hangs_up();
            break;
        case REFUSED:
            expect_detection(DETECT_GSM_SIDE);
            expect(agent_rx("hu"));
            expect_no_gsm_call();
            break;
        case TIMED_OUT: {
            std::string released = expect_in_order(
                {tone(TONE_OFF), detect(2), detect(0), detect(DETECT_GSM_SIDE), agent_rx("hu")});
            long waited = line_ms(released) - line_ms(tone_on);
            EXPECT_GE(waited, 15000 / SCALE - 50);
            EXPECT_LE(waited, 15000 / SCALE + 1500);
            expect_no_gsm_call();
            break;
        }
        case HUNG_UP:
            keys_taken(c.keys.size());
            hangs_up_while_keying();
            break;
        }
        EXPECT_EQ(key_log_lines(log_from), 0);
    }
    EXPECT_EQ(ata_log.find(password), std::string::npos) << "the password is never logged";

    // A GSM call now: its caller's keys reach the line and are dialled towards VoIP.
    command("ring 5551234");
    expect_in_order({module_tx("RING"), agent_rx("hd"), module_rx("ATA")}, 8000);
    command("key 0 42");
    expect_in_order({agent_rx("RPID 5551234"), agent_rx("42")});
    command("hangup");
    expect_in_order({module_tx("NO CARRIER"), agent_rx("hu"), module_rx("ATH")});
    expect_state();
}

// The number dialled: the agent's "PDIAL" number (rewritten by the line's GSM dial plan)
// once, then the agent's forward message number once, then the line's preset number. A
// number that the module cannot dial ends the call at once.
TEST_F(CallsVoip, TheNumberDialledAndItsOrder)
{
    start_board();
    set("L1_FW_NUM_TO_PSTN", "5550100");
    set("L1_P_DIGIT_MAP", "9xxxxxxx:-9+0|");
    start_daemon();

    struct {
        const char *name;
        std::vector<std::string> agent;  // what the agent sends for the call
        const char *number;              // dialled, or null when the call ends at once
    } cases[] = {
        {"the agent's number", {"voip-ring 0 91234567"}, "01234567"},
        {"then the preset number", {"voip-ring 0"}, "5550100"},
        {"the forward message", {"voip-send 0 fw5550200"}, "5550200"},
        {"then the preset number again", {"voip-ring 0"}, "5550100"},
        {"the agent's number before the forward message",
         {"voip-send 0 PDIAL 5550300", "voip-send 0 fw5550200"},
         "5550300"},
        // The end of that call forgot the forward message's number too.
        {"then the preset number at last", {"voip-ring 0"}, "5550100"},
        {"a number with more than dial-string characters", {"voip-send 0 fw555;H"}, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string &line : c.agent)
            command(line);
        size_t from = cursor;
        expect_in_order({module_rx("AT\\+CPAS"), module_tx("\\+CPAS: 0")});
        if (c.number) {
            expect(dial(c.number));
            EXPECT_EQ(count(agent_rx("(hd|hu)"), from, cursor), 0)
                << "no answer towards VoIP before the GSM call is up";
            voip_hangs_up();
        } else {
            expect(agent_rx("hu"));
            expect_no_gsm_call();
        }
    }
}

// No number known: the VoIP caller hears a dial tone, re-sent every 2 s, and keys the number;
// the line's GSM dial plan, a 5 s pause or "#" ends it. Without a key the call ends after
// 30 s, and "#" without digits ends it at once. A caller who hangs up while keying leaves
// detection on the GSM side.
TEST_F(CallsVoip, TheCallerKeysTheNumber)
{
    start_board();
    start_daemon();

    enum ending { BY_PLAN, BY_PAUSE, BY_POUND, RELEASED, HUNG_UP };
    struct {
        const char *name;
        const char *plan;
        std::string keys;
        bool from_agent;
        ending end;
        const char *number;
    } cases[] = {
        {"the dial plan completes the number", "5xxx|", "5123", false, BY_PLAN, "5123"},
        {"a pause of 5 s", nullptr, "246", false, BY_PAUSE, "246"},
        {"# from the DSP", nullptr, "135#", false, BY_POUND, "135"},
        {"# from the agent", nullptr, "135#", true, BY_POUND, "135"},
        {"# without digits", nullptr, "#", false, RELEASED, nullptr},
        {"the caller hangs up while keying", nullptr, "12", false, HUNG_UP, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set("L1_P_DIGIT_MAP", c.plan);
        ring_and_query();
        expect_in_order({tone(TONE_OFF), tone(TONE_DIAL)});
        expect_detection(DETECT_VOIP_SIDE);
        // The dial tone stops at the first digit.
        command(keys_command(c.keys.substr(0, 1), c.from_agent));
        std::string last_key = expect(key_line(c.keys[0], c.from_agent));
        if (c.keys[0] != '#')
            expect(tone(TONE_OFF));
        if (c.keys.size() > 1) {
            command(keys_command(c.keys.substr(1), c.from_agent));
            last_key = expect(key_line(c.keys.back(), c.from_agent));
        }
        switch (c.end) {
        case BY_PLAN:
        case BY_PAUSE:
        case BY_POUND: {
            // Key detection goes back to the GSM side as the number is complete.
            std::string complete = expect_detection(DETECT_GSM_SIDE);
            long after = line_ms(complete) - line_ms(last_key);
            if (c.end == BY_PAUSE) {
                EXPECT_GE(after, 5000 / SCALE - 50);
                EXPECT_LE(after, 5000 / SCALE + 1500);
            } else {
                EXPECT_LT(after, 5000 / SCALE - 300) << "no wait for the pause";
            }
            expect(dial(c.number));
            voip_hangs_up();
            break;
        }
        case RELEASED:
            expect_in_order(
                {detect(2), detect(0), detect(DETECT_GSM_SIDE), tone(TONE_OFF), agent_rx("hu")});
            expect_no_gsm_call();
            break;
        case HUNG_UP:
            keys_taken(c.keys.size() - 1);
            hangs_up_while_keying();
            break;
        }
    }
    set("L1_P_DIGIT_MAP", nullptr);

    SCOPED_TRACE("no key");
    ring_and_query();
    std::vector<long> tones;
    for (int i = 0; i < 16; i++) {
        std::string line = expect(tone(TONE_DIAL), 3000);
        if (line.empty())
            break;
        tones.push_back(line_ms(line));
    }
    ASSERT_EQ(tones.size(), 16u) << "the dial tone, then once every 2 s up to 30 s";
    for (size_t i = 1; i < tones.size(); i++) {
        EXPECT_GE(tones[i] - tones[i - 1], 2000 / SCALE - 50) << i;
        EXPECT_LE(tones[i] - tones[i - 1], 2000 / SCALE + 400) << i;
    }
    std::string released = expect_in_order(
        {detect(2), detect(0), detect(DETECT_GSM_SIDE), tone(TONE_OFF), agent_rx("hu")});
    EXPECT_LT(line_ms(released) - tones.back(), 250);
    // The dial tone came every 500 ms: a window twice as long shows it stopped.
    daemon_time(cursor - 1, 1000);
    expect_none_until_settled(tone(TONE_DIAL) + "|" + module_rx("(ATD.*|ATH)"));
    expect_state();
}

// When the VoIP call is answered: at once on a SIP endpoint without "SIP_183", even before
// the caller keys the number (the agent's "CONNECTED" then changes nothing); otherwise only
// when the module reports the GSM call up. Either side ends the call.
TEST_F(CallsVoip, AnswerTimingAndTheEndOfTheCall)
{
    start_board();
    start_daemon();

    struct {
        const char *name;
        const char *endpoint;
        const char *sip_183;
        const char *number;  // the agent's; null: the caller keys "135#"
        bool at_once;
        bool gsm_ends;  // the GSM far end hangs up, else the VoIP side
    } cases[] = {
        {"SIP without 183", "SIP", nullptr, "5550001", true, true},
        {"SIP with 183", "SIP", "1", "5550001", false, false},
        {"H323", "H323", nullptr, "5550001", false, true},
        {"SIP without 183, the caller keys", "SIP", nullptr, nullptr, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set("ENDPOINT_TYPE", c.endpoint);
        set("SIP_183", c.sip_183);
        size_t from = cursor;
        ring_and_query(c.number ? c.number : "");
        if (c.at_once)
            expect(agent_rx("hd"));
        std::string number = c.number ? c.number : "135";
        if (!c.number) {
            expect_in_order({tone(TONE_OFF), tone(TONE_DIAL)});
            expect_detection(DETECT_VOIP_SIDE);
            command("voip-answer 0");
            expect(agent_tx("CONNECTED"));
            // Still the dial tone: the answer was given already.
            expect(tone(TONE_DIAL), 2000);
            command("key 0 135#");
        }
        expect(dial(number));
        expect(module_tx("\\+CPAS: 3"));
        command("answer");
        expect(module_tx("\\+CPAS: 4"));
        size_t up = cursor;
        expect(agent_rx("hd"));
        EXPECT_EQ(count(agent_rx("hd"), from, up), c.at_once ? 1 : 0)
            << "the VoIP call answered "
            << (c.at_once ? "once, at once" : "only when the GSM call is up");
        EXPECT_EQ(count(agent_rx("hu"), from, cursor), 0);

        if (c.gsm_ends) {
            command("hangup");
            expect_in_order({module_tx("NO CARRIER"), agent_rx("hu"), module_rx("ATH")});
            expect_state();
        } else {
            voip_hangs_up();
        }
    }
}

// The VoIP caller's keys during the call become key tones for the GSM party, a second
// apart. Keys that come faster wait in the module's queue, 32 of them at most; the rest are
// dropped, with one log line, so that the hang-up behind them waits no longer than that.
TEST_F(CallsVoip, KeysDuringTheCallWaitForTheModule32AtMost)
{
    start_board();
    start_daemon();
    ring_and_query("5550001");
    expect(dial("5550001"));
    expect(module_tx("\\+CPAS: 3"));
    command("answer");
    expect(module_tx("\\+CPAS: 4"));
    expect(agent_rx("hd"));

    size_t flood = cursor;
    size_t flood_log = log_cursor;
    // Ten at a time: the socket holds no more than that until the daemon reads them.
    for (int batch = 0; batch < 4; batch++) {
        command("voip-key 0 " + std::string(10, '1'));
        for (int key = 0; key < 10; key++)
            expect_log(": channel 0: DTMF 1$");
    }
    EXPECT_EQ(log_count(": channel 0: 32 key tones already wait for the module: keys dropped$",
                        flood_log),
              1)
        << "one line for the run of dropped keys";
    command("voip-hangup 0");
    expect_in_order({agent_tx("idle"), tone(TONE_OFF), agent_rx("hu")});
    size_t hung_up = cursor;
    EXPECT_NE(expect(module_rx("ATH"), 33000 / SCALE + 3000), "");
    // Tones that went out while the keys came in made room for as many more, so only the
    // wait behind the hang-up is exact.
    EXPECT_LE(count(module_rx("AT\\+VTS=1"), hung_up, cursor), 32);
    EXPECT_LT(count(module_rx("AT\\+VTS=1"), flood, cursor), 40);
    expect_state();
}

}  // namespace
