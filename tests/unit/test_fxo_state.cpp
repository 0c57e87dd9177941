// The call states of a line on virtual time: each state's timeout fires at its value and not a
// millisecond before, and does what it should; the key and password rules; and the line's own
// turns in the call flow (a preset number after the password, keys given back to the GSM side
// when a VoIP call ends during an entry, a number the module refuses). The line is made as at
// start-up in a board root: its DSP control node served by a thread of the test, the voice
// agent a socket of the test, the module's port /dev/null with the commands read from the log
// and the queue.
#include "agent/callback.h"
#include "channel/fxo.h"
#include "channel/fxo_state.h"
#include "core/coordinator.h"
#include "dsp/audio.h"
#include "gsm/console.h"
#include "gsm/gsm.h"
#include "led/led.h"
#include "platform/clock.h"
#include "platform/device.h"
#include "platform/devproto.h"
#include "platform/loop.h"
#include "support/datalist.h"

#include "../settings_support.h"
#include "board_fixture.h"
#include "dsp_driver_support.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

std::vector<std::string> written;  // lines written to the module, without CR LF
std::vector<std::string> prompts;  // prompt paths asked for

// What the line told the module and the prompts it asked for, read from the log.
void note_commands(const char *message)
{
    std::string m = message;
    // The board root holds no prompt files: each prompt asked for shows as the notice that
    // its file is missing.
    static const std::string load = "load file ", failed = " failed!";
    static const std::string module = "module: ", dropped = " dropped: ";
    size_t drop = m.find(dropped);
    if (m.size() >= 2 && m.compare(m.size() - 2, 2, "\r\n") == 0)
        written.push_back(m.substr(0, m.size() - 2));
    // A command dropped from the queue (of a call that is over) stays in the list of what the
    // line told the module, where it was.
    else if (m.rfind(module, 0) == 0 && drop != std::string::npos)
        written.push_back(m.substr(module.size(), drop - module.size()));
    else if (m.rfind(load, 0) == 0 && m.size() > load.size() + failed.size() &&
             m.compare(m.size() - failed.size(), failed.size(), failed) == 0)
        prompts.push_back(m.substr(load.size(), m.size() - load.size() - failed.size()));
}

// These names do not identify a state fully: the dial state and the user dialing state each have
// two tables under one name. Where that matters the tests compare state_table too.
constexpr const char *IDLE = "FXO IDLE STATE";
constexpr const char *CALLING = "FXO CALLING STATE";
constexpr const char *WAITING = "FXO WAITING ANSWER STATE";
constexpr const char *PSTN_AUTH = "PSTN AUTH STATE";
constexpr const char *DIAL = "FXO DIAL STATE";
constexpr const char *STAR_CMD = "STAR CMD STATE";
constexpr const char *PREPARE = "PREPARE OUTGOING CALL STATE";
constexpr const char *VOIP_AUTH = "VOIP AUTH STATE";
constexpr const char *USER_DIALING = "FXO USER DIALING STATE";

// Everything the line did since the previous look, and where it is now.
struct effects {
    std::vector<std::string> agent;   // datagrams, without their line feed
    std::vector<std::string> module;  // commands, without the polls that run all the time
    std::vector<std::string> dsp;     // tone and detection words
    std::vector<std::string> prompts;
    std::string state;
    // Compares all lists element by element and in order, so an extra, missing or swapped
    // datagram, command or tone word fails the test, as does another state.
    bool operator==(const effects &) const = default;
};

std::string list_text(const std::vector<std::string> &v)
{
    std::string out = "{";
    for (size_t i = 0; i < v.size(); i++)
        out += (i ? ", \"" : "\"") + v[i] + "\"";
    return out + "}";
}

std::ostream &operator<<(std::ostream &os, const effects &e)
{
    return os << "\n  agent " << list_text(e.agent) << "\n  module " << list_text(e.module)
              << "\n  dsp " << list_text(e.dsp) << "\n  prompts " << list_text(e.prompts)
              << "\n  state " << e.state;
}

const std::vector<std::string> TONE_OFF_VOIP = {"tone 80000000"};
const std::vector<std::string> TONE_OFF = {"tone 0"};
// Key detection back on the GSM party's side, keys out of band.
const std::vector<std::string> DETECT_GSM = {"detect 2", "detect 0", "detect 7"};
// Differs from DETECT_GSM in the last word alone, 1 instead of 7, so a comparison tells which side
// the keys were given to.
const std::vector<std::string> DETECT_VOIP = {"detect 2", "detect 0", "detect 1"};

// Takes the first list by value, so the constants stay unchanged. Order counts: DETECT_GSM +
// TONE_OFF_VOIP is not equal to the reverse.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using settings = std::vector<std::pair<const char *, const char *>>;

class CallStateTest : public board_fixture {
protected:
    void SetUp() override
    {
        board_fixture::SetUp();
        // Takes every command and answers none: answers come in through the parser.
        std::filesystem::create_symlink("/dev/null", at("/dev/ttyS0"));
        clock_set_wall(1700000000, 0);
        audio_dev_init();
        dsp.start(root, {"/dev/vpdspctl0"});
        agent = agent_socket(0);
        written.clear();
        prompts.clear();

        set("GSM_MODEL", "GTM900B");
        channel = keep(fxo_create(0));
        ASSERT_NE(channel, nullptr);
        loop_advance(5000);
        ASSERT_STREQ(gsm->machine.state_name, "GSM IDLE STATE");
        // Registered on both sides; the module's settings went out long ago.
        channel->login = 1;
        console.gsm_login = 1;
        gsm->sms_mode_set = 1;
        look();
    }

    void TearDown() override
    {
        dsp.stop();
        board_fixture::TearDown();
    }

    void on_log(int level, const char *function, const char *message) override
    {
        board_fixture::on_log(level, function, message);
        note_commands(message);
    }

    sockaddr_un address_of(const char *path)
    {
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s%s", root.c_str(), path);
        return addr;
    }

    // A message of the voice agent, handled at once.
    void agent_says(const char *text)
    {
        // Goes to the line's own socket; the line's messages come back on .ippui_cli0, where agent
        // is bound. The text is sent without a terminator or line feed.
        sockaddr_un addr = address_of("/tmp/.ippui0");
        ASSERT_EQ(sendto(agent, text, std::strlen(text), 0, reinterpret_cast<sockaddr *>(&addr),
                         sizeof addr),
                  static_cast<ssize_t>(std::strlen(text)));
        // Zero runs what is ready without moving the clock, so a message does not use up part of a
        // timeout being measured.
        loop_advance(0);
    }

    // A line from the module, as the console hands it to the parser.
    void module_says(const std::string &line) { parse_tty_info(channel, (line + "\r").c_str()); }

    // The module reports a ringing call; the line hears of it 200 ms later.
    void ring(const char *caller = nullptr)
    {
        module_says("RING");
        if (caller)
            module_says(std::string("+CLIP: \"") + caller + "\",129");
        // Timeouts measured after ring() count from here: the line's state starts at the end of
        // these 200 ms.
        loop_advance(200);
    }

    // Keys as the DSP reports them, far enough apart never to count as one held key.
    void press(const std::string &keys)
    {
        for (char k : keys) {
            // The star is code 10 and the pound key 11, after the digits 0 to 9, so "1*#" is
            // reported as 1, 10, 11.
            uint8_t code = k == '*' ? 10 : k == '#' ? 11 : static_cast<uint8_t>(k - '0');
            // A step of 100 is above the filter's default 20 ticks. The cast wraps at 65536, and a
            // wrap costs one tick: 65500 to 64 counts as 99, still enough.
            stamp = static_cast<uint16_t>(stamp + 100);
            fxo_channel_processKey(channel, code, stamp);
        }
    }

    // A VoIP call rings and the module reports itself free.
    void voip_call()
    {
        // "rg" puts the line into its prepare state, where it waits for the module. The +CPAS: 0
        // answer then leads to the VoIP password if one is set, otherwise to a preset number or to
        // dialling.
        agent_says("rg");
        module_says("+CPAS: 0");
    }

    // Ends whatever call is up from both sides.
    void end_call()
    {
        agent_says("idle");
        module_says("NO CARRIER");
        loop_advance(0);
        look();
        channel->login = 1;
        ASSERT_STREQ(channel->machine.state_name, IDLE);
    }

    effects look()
    {
        effects e;
        char buf[512];
        for (int i = 0; i < 256; i++) {
            ssize_t n = recv(agent, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0)
                break;
            std::string d(buf, static_cast<size_t>(n));
            if (!d.empty() && d.back() == '\n')
                d.pop_back();
            e.agent.push_back(d);
        }
        std::vector<std::string> told = module_commands();
        // module_commands() returns the whole history, so the part already reported is skipped by
        // its count. A command that has since moved from queue to port keeps its position and is
        // not reported twice.
        e.module.assign(told.begin() + static_cast<std::ptrdiff_t>(module_seen), told.end());
        module_seen = told.size();
        e.dsp = dsp.take();
        e.prompts = std::exchange(prompts, {});
        e.state = channel->machine.state_name;
        return e;
    }

    // The state is taken from the line as it is now, so a comparison with this shows that nothing
    // was sent, not that the state is unchanged; tests check the name or table beside it where
    // that matters.
    effects nothing() { return {{}, {}, {}, {}, channel->machine.state_name}; }

    // Written and still queued, in order: a command moves from the queue to the port without
    // changing its place in this list.
    static std::vector<std::string> module_commands()
    {
        std::vector<std::string> all = written;
        for (datalist_node *n = datalist_first(gsm->cmd_list); n; n = datalist_next(n))
            all.push_back(static_cast<gsm_cmd *>(datalist_itdata(n))->text);
        // The polls are left out before anything is counted, so their coming and going does not
        // shift the positions that module_seen relies on.
        std::vector<std::string> calls;
        for (const std::string &c : all)
            if (c != "AT+CPAS" && c != "AT+CSQ" && c != "AT+CREG?")
                calls.push_back(c);
        return calls;
    }

    fake_dsp dsp;
    int agent = -1;
    fxo_channel *channel = nullptr;
    size_t module_seen = 0;
    uint16_t stamp = 0;
};

TEST_F(CallStateTest, EveryTimeoutFiresAtItsValueAndNotBefore)
{
    struct row {
        const char *name;
        settings config;
        std::function<void()> reach;
        const char *reached;
        int64_t after_ms;
        effects then;
        bool armed;  // the state's timer runs afterwards
    };
    const settings password = {{"L1_FW_TO_VOIP_PASSWD", "1234"}};
    const settings preset = {{"L1_FW_NUM_TO_VOIP", "200"}};
    const settings both = {password[0], preset[0]};
    const settings voip_password = {{"L1_FW_TO_PSTN_PASSWD", "42"}};
    const row rows[] = {
        {"waiting answer: 6 s after the last ring",
         preset,
         [&] {
             ring();
             loop_advance(5000);
             ring();
         },
         WAITING,
         6000,
         {{"hu"}, {}, TONE_OFF_VOIP, {}, IDLE},
         false},
        {"password: 15 s without a key hangs up the agent twice, the GSM call stays",
         password,
         [&] { ring(); },
         PSTN_AUTH,
         15000,
         {{"hu", "hu"}, {}, TONE_OFF_VOIP, {}, IDLE},
         false},
        {"password: 15 s after a key changes nothing and stops waiting",
         password,
         [&] {
             ring();
             press("1");
         },
         PSTN_AUTH,
         15000,
         {{}, {}, TONE_OFF_VOIP, {}, PSTN_AUTH},
         false},
        {"password: 1500 ms after the agent's dial tone, the prompt",
         password,
         [&] {
             ring();
             agent_says("dl");
         },
         PSTN_AUTH,
         1500,
         {{}, {}, TONE_OFF_VOIP, {"/usr/au/passwd"}, PSTN_AUTH},
         true},
        {"password: 15 s after the prompt",
         password,
         [&] {
             ring();
             agent_says("dl");
             loop_advance(1500);
         },
         PSTN_AUTH,
         15000,
         {{"hu", "hu"}, {}, TONE_OFF_VOIP, {}, IDLE},
         false},
        {"password: 2 s after a wrong one",
         password,
         [&] {
             ring();
             press("123#");
         },
         PSTN_AUTH,
         2000,
         {{"hu"}, {"ATH"}, TONE_OFF_VOIP, {}, IDLE},
         false},
        {"dial: 30 s to start",
         {},
         [&] { ring(); },
         DIAL,
         30000,
         {{"hu"}, {"ATH"}, TONE_OFF, {}, IDLE},
         false},
        {"dial: 30 s to start on a line that is not registered",
         {},
         [&] {
             channel->login = 0;
             ring();
             // The prompt starts once the answer has reached the module, a second into
             // the 30 s.
             loop_advance(1000);
         },
         DIAL,
         29000,
         {{"hu"}, {"ATH"}, TONE_OFF, {}, IDLE},
         false},
        {"dial: 5 s after a key, restarted by the next",
         {},
         [&] {
             ring();
             press("5");
             loop_advance(4900);
             press("6");
         },
         DIAL,
         5000,
         {{"56"}, {}, {}, {}, CALLING},
         false},
        {"dial: 15 s after the password",
         password,
         [&] {
             ring();
             press("1234#");
         },
         DIAL,
         15000,
         {{"hu"}, {"ATH"}, TONE_OFF, {}, IDLE},
         false},
        {"dial: 15 s after a busy preset number",
         preset,
         [&] {
             ring();
             agent_says("bz");
         },
         DIAL,
         15000,
         {{"hu"}, {"ATH"}, TONE_OFF, {}, IDLE},
         false},
        {"calling: 60 s after #",
         {},
         [&] {
             ring();
             press("5#");
         },
         CALLING,
         60000,
         {{"hu"}, {"ATH"}, TONE_OFF_VOIP, {}, IDLE},
         false},
        {"calling: 60 s after the password on a line with a preset number",
         both,
         [&] {
             ring();
             press("1234#");
         },
         CALLING,
         60000,
         {{"hu"}, {"ATH"}, TONE_OFF_VOIP, {}, IDLE},
         false},
        {"prepare: 12 s for the module's answer",
         {},
         [&] { agent_says("rg"); },
         PREPARE,
         12000,
         {{"hu"}, {}, {}, {}, IDLE},
         false},
        {"VoIP password: 500 ms to its tone",
         voip_password,
         [&] { voip_call(); },
         VOIP_AUTH,
         500,
         {{},
          {},
          TONE_OFF_VOIP + std::vector<std::string>{"tone 80808004"} + DETECT_VOIP,
          {},
          VOIP_AUTH},
         true},
        {"VoIP password: 15 s after its tone",
         voip_password,
         [&] {
             voip_call();
             loop_advance(500);
         },
         VOIP_AUTH,
         15000,
         {{"hu"}, {}, TONE_OFF_VOIP + DETECT_GSM, {}, IDLE},
         false},
        {"VoIP password: 15 s after a key",
         voip_password,
         [&] {
             voip_call();
             loop_advance(3500);
             press("4");
         },
         VOIP_AUTH,
         15000,
         {{"hu"}, {}, TONE_OFF_VOIP + DETECT_GSM, {}, IDLE},
         false},
        {"user dialing: 5 s after a key, restarted by the next",
         {},
         [&] {
             voip_call();
             press("5");
             loop_advance(4000);
             press("6");
         },
         USER_DIALING,
         5000,
         {{}, {"ATD56;"}, DETECT_GSM + TONE_OFF_VOIP, {}, CALLING},
         false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        for (const auto &[key, value] : r.config)
            set(key, value);
        r.reach();
        look();
        ASSERT_STREQ(channel->machine.state_name, r.reached);
        const state_entry *table = channel->machine.state_table;
        loop_advance(r.after_ms - 1);
        EXPECT_EQ(look(), nothing());
        EXPECT_EQ(channel->machine.state_table, table);
        loop_advance(1);
        EXPECT_EQ(look(), r.then);
        EXPECT_EQ(timer_is_armed(channel->machine.timer) != 0, r.armed);
        end_call();
        for (const auto &[key, value] : r.config)
            set(key, nullptr);
    }
}

TEST_F(CallStateTest, DialToneTicksEveryTwoSecondsUntilTheFifteenthReleases)
{
    struct {
        const char *endpoint;
        const state_entry *table;
        std::vector<std::string> answer;  // the VoIP call is answered at once
    } cases[] = {
        {nullptr, voip_user_dialing_state, {}},
        {"SIP", voip_user_dialing2_state, {"hd"}},
    };
    // A tick is the tone switched off and on again. The first comes at once when the state begins,
    // before the key detection is set up.
    const std::vector<std::string> tick = {"tone 80000000", "tone 80808005"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.endpoint ? c.endpoint : "endpoint absent");
        set("ENDPOINT_TYPE", c.endpoint);
        voip_call();
        EXPECT_EQ(look(), (effects{c.answer, {}, tick + DETECT_VOIP, {}, USER_DIALING}));
        EXPECT_EQ(channel->machine.state_table, c.table);
        for (int n = 1; n <= 15; n++) {
            SCOPED_TRACE("tick " + std::to_string(n));
            loop_advance(1999);
            EXPECT_EQ(look(), nothing());
            loop_advance(1);
            // Ticks 1 to 14 leave the line where it is. The 15th, 15 * 2 s = 30 s after the start,
            // still sends its tone words and then releases the line in the same step.
            if (n < 15) {
                ASSERT_EQ(look(), (effects{{}, {}, tick, {}, USER_DIALING}));
                EXPECT_EQ(channel->machine.state_table, c.table);
            } else {
                EXPECT_EQ(look(),
                          (effects{{"hu"}, {}, tick + DETECT_GSM + TONE_OFF_VOIP, {}, IDLE}));
            }
        }
        EXPECT_EQ(channel->user_dialing, 0);
        end_call();
    }
    set("ENDPOINT_TYPE", nullptr);
}

TEST_F(CallStateTest, AKeyPast127CharactersIsDroppedAndTheStateGoesOn)
{
    struct {
        const char *name;
        settings config;
        std::function<void()> reach;
        std::vector<std::string> key_tones;
        int64_t wait_ms;
    } cases[] = {
        {"dial", {}, [&] { ring(); }, TONE_OFF, 5000},
        {"GSM caller's password",
         {{"L1_FW_TO_VOIP_PASSWD", "1234"}},
         [&] { ring(); },
         TONE_OFF_VOIP,
         15000},
        {"VoIP caller's password",
         {{"L1_FW_TO_PSTN_PASSWD", "42"}},
         [&] {
             voip_call();
             loop_advance(500);
         },
         TONE_OFF_VOIP,
         15000},
        {"user dialing", {}, [&] { voip_call(); }, TONE_OFF_VOIP, 5000},
    };
    const std::string full(127, '1');
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &[key, value] : c.config)
            set(key, value);
        c.reach();
        press(full);
        ASSERT_EQ(channel->machine.digits, full);
        loop_advance(1000);
        look();
        const char *state = channel->machine.state_name;
        press("2");
        EXPECT_EQ(channel->machine.digits, full);
        EXPECT_EQ(look(), (effects{{}, {}, c.key_tones, {}, state}));
        // The dropped key restarted the wait as a stored one does.
        loop_advance(c.wait_ms - 1);
        EXPECT_EQ(look(), nothing());
        EXPECT_STREQ(channel->machine.state_name, state);
        end_call();
        for (const auto &[key, value] : c.config)
            set(key, nullptr);
    }
}

TEST_F(CallStateTest, GsmCallersPasswordIsComparedWholeWithItsStars)
{
    // The last two cases show where the password is cut: of these 40 digits the line compares 31,
    // so keying the first 31 is right and keying all 40 is wrong.
    const std::string forty = "1234567890123456789012345678901234567890";
    struct {
        std::string password;
        std::string keys;
        bool right;
    } cases[] = {
        {"1234", "1234#", true},
        {"1234", "123#", false},
        {"1234", "12345#", false},
        {"1*2", "1*2#", true},
        {"12", "1*2#", false},
        {"7*", "7*#", true},
        {forty, forty.substr(0, 31) + "#", true},
        {forty, forty + "#", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.password + " keyed " + c.keys);
        set("L1_FW_TO_VOIP_PASSWD", c.password.c_str());
        ring();
        EXPECT_EQ(look(), (effects{{"hd"}, {"ATA"}, {}, {}, PSTN_AUTH}));
        records.clear();
        press(c.keys);
        std::string keyed = c.keys.substr(0, c.keys.size() - 1);
        if (c.right) {
            EXPECT_EQ(look().prompts, std::vector<std::string>{"/usr/au/enter"});
            EXPECT_STREQ(channel->machine.state_name, DIAL);
            EXPECT_EQ(channel->machine.state_table, fxo_dial_state);
            // The entry starts empty for the number to dial; digits of the password left here
            // would be sent as part of it.
            EXPECT_STREQ(channel->machine.digits, "");
        } else {
            EXPECT_EQ(look().prompts, std::vector<std::string>{"/usr/au/wrong_pw"});
            EXPECT_STREQ(channel->machine.state_name, PSTN_AUTH);
            EXPECT_STREQ(channel->machine.timeout_event, "AuthFail");
            EXPECT_EQ(channel->machine.digits, keyed.substr(0, 127));
        }
        for (const std::string &r : records) {
            EXPECT_EQ(r.find(keyed), std::string::npos) << r;
            // The search for the whole entry would miss digits logged one at a time, so a "key="
            // record is allowed for the pound key alone.
            EXPECT_TRUE(r.rfind("key=", 0) != 0 || r == "key=#") << r;
        }
        end_call();
    }
    set("L1_FW_TO_VOIP_PASSWD", nullptr);
}

TEST_F(CallStateTest, HowTheDialStateEnds)
{
    struct {
        const char *keys;
        effects then;
        bool armed;
    } cases[] = {
        // "#" first is a number of its own for the agent, and the answer is awaited 60 s.
        {"#", {{"#"}, {}, TONE_OFF, {}, CALLING}, true},
        {"*12", {{"*12"}, {}, std::vector<std::string>(3, "tone 0"), {}, CALLING}, false},
        // A star command speaks the address instead of dialling.
        {"*01", {{}, {}, std::vector<std::string>(4, "tone 0"), {}, STAR_CMD}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keys);
        ring();
        EXPECT_EQ(look(), (effects{{"hd"}, {"ATA"}, {}, {}, DIAL}));
        // A star and two digits end the entry without a pound key, so "*12" goes out on its third
        // key; "*01" is a command, with one tone word more and nothing for the agent.
        press(c.keys);
        EXPECT_EQ(look(), c.then);
        EXPECT_EQ(timer_is_armed(channel->machine.timer) != 0, c.armed);
        end_call();
    }
}

TEST_F(CallStateTest, PresetNumberAfterThePasswordWaitsForItsPartyInCalling)
{
    set("L1_FW_TO_VOIP_PASSWD", "1234");
    set("L1_FW_NUM_TO_VOIP", "200");
    struct {
        const char *name;
        const char *agent;  // null: the agent says nothing for 60 s
        effects then;
        const state_entry *table;
    } cases[] = {
        {"answered", "CONNECTED", {{"hd"}, {"ATA"}, {}, {}, CALLING}, fxo_calling_state},
        {"busy", "bz", {{"hu", "hd"}, {"ATA"}, TONE_OFF_VOIP, {}, DIAL}, fxo_dial2_state},
        {"no answer", nullptr, {{"hu"}, {"ATH"}, TONE_OFF_VOIP, {}, IDLE}, fxo_idle_state},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ring("5551234");
        EXPECT_EQ(look(), (effects{{"hd"}, {"ATA"}, {}, {}, PSTN_AUTH}));
        press("1234#");
        // A tone request for each key, "#" included.
        EXPECT_EQ(look(), (effects{{"hd", "RPID 5551234", "200"},
                                   {},
                                   std::vector<std::string>(5, "tone 80000000"),
                                   {"/usr/au/enter"},
                                   CALLING}));
        EXPECT_EQ(channel->in_use, 2);
        EXPECT_EQ(channel->preset_dialed, 1);
        if (c.agent)
            agent_says(c.agent);
        else
            loop_advance(60000);
        EXPECT_EQ(look(), c.then);
        EXPECT_EQ(channel->machine.state_table, c.table);
        if (c.agent) {
            // Connected, the call no longer times out; the busy party's caller may dial anew.
            loop_advance(c.table == fxo_calling_state ? 120000 : 14999);
            EXPECT_EQ(look(), nothing());
        }
        end_call();
    }
}

TEST_F(CallStateTest, AVoipCallEndingDuringAnEntryGivesTheKeysBackToTheGsmSide)
{
    struct {
        const char *name;
        settings config;
        const char *ending;
        std::vector<std::string> dsp;
    } cases[] = {
        {"hang-up during the password",
         {{"L1_FW_TO_PSTN_PASSWD", "42"}},
         "idle",
         DETECT_GSM + TONE_OFF_VOIP},
        {"busy during the password",
         {{"L1_FW_TO_PSTN_PASSWD", "42"}},
         "bz",
         TONE_OFF_VOIP + DETECT_GSM},
        {"hang-up during the password, keys in band",
         {{"L1_FW_TO_PSTN_PASSWD", "42"}, {"ENDPOINT_TYPE", "SIP"}, {"INBAND_DTMF", "1"}},
         "idle",
         std::vector<std::string>{"detect 2", "detect 0", "detect 3"} + TONE_OFF_VOIP},
        {"hang-up while dialling", {}, "idle", DETECT_GSM + TONE_OFF_VOIP},
        {"busy while dialling", {}, "bz", TONE_OFF_VOIP + DETECT_GSM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &[key, value] : c.config)
            set(key, value);
        voip_call();
        loop_advance(500);
        // The VoIP caller's key comes as the agent's message.
        agent_says("DTMF 4");
        ASSERT_STREQ(channel->machine.digits, "4");
        look();
        agent_says(c.ending);
        EXPECT_EQ(look(), (effects{{"hu"}, {}, c.dsp, {}, IDLE}));
        EXPECT_EQ(channel->voip_auth, 0);
        EXPECT_EQ(channel->agent_keys, 0);
        EXPECT_EQ(channel->user_dialing, 0);
        // The next call's keys are heard from the DSP again.
        ring();
        press("5");
        EXPECT_STREQ(channel->machine.digits, "5");
        end_call();
        for (const auto &[key, value] : c.config)
            set(key, nullptr);
    }
}

TEST_F(CallStateTest, ANumberTheModuleRefusesEndsTheCallAtOnce)
{
    struct {
        const char *name;
        settings config;
        std::function<void()> dial;
        std::vector<std::string> dsp;
    } cases[] = {
        {"forwarded number that is no dial string",
         {},
         [&] {
             agent_says("fw555-1234");
             module_says("+CPAS: 0");
         },
         TONE_OFF_VOIP},
        {"preset number that is no dial string",
         {{"L1_FW_NUM_TO_PSTN", "555/1234"}},
         [&] { voip_call(); },
         TONE_OFF_VOIP},
        {"keyed number while the module rings",
         {},
         [&] {
             voip_call();
             ata_emit_event(gsm, "GSMInCall", nullptr);
             press("5");
             look();
             press("#");
         },
         DETECT_GSM + TONE_OFF_VOIP + TONE_OFF_VOIP},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &[key, value] : c.config)
            set(key, value);
        look();
        c.dial();
        EXPECT_EQ(look(), (effects{{"hu"}, {}, c.dsp, {}, IDLE}));
        EXPECT_STREQ(gsm->machine.state_name, "GSM IDLE STATE");
        end_call();
        for (const auto &[key, value] : c.config)
            set(key, nullptr);
    }
}

// The line owns the module's call attempt from its first request until it is idle again,
// however the attempt ends: by a timeout, a refusal or a release.
TEST_F(CallStateTest, TheLineLetsTheModuleGoWhenItIsIdleAgain)
{
    struct {
        const char *name;
        settings config;
        std::function<void()> start;
        std::function<void()> end;
    } cases[] = {
        {"no answer to the question for 12 s",
         {},
         [&] { agent_says("rg"); },
         [&] { loop_advance(12000); }},
        {"the module is busy", {}, [&] { agent_says("rg"); }, [&] { module_says("+CPAS: 3"); }},
        {"the VoIP caller keys nothing", {}, [&] { voip_call(); }, [&] { loop_advance(30000); }},
        {"a VoIP call ended by its caller",
         {{"L1_FW_NUM_TO_PSTN", "5550001"}},
         [&] { voip_call(); },
         [&] { agent_says("idle"); }},
        {"the GSM caller keys nothing", {}, [&] { ring(); }, [&] { loop_advance(30000); }},
        // The GSM call stays up until its caller hangs up, but the line is free again.
        {"the GSM caller's password never comes",
         {{"L1_FW_TO_VOIP_PASSWD", "1234"}},
         [&] { ring(); },
         [&] { loop_advance(15000); }},
        {"a GSM call ended by its caller", {}, [&] { ring(); }, [&] { module_says("NO CARRIER"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &[key, value] : c.config)
            set(key, value);
        c.start();
        EXPECT_STRNE(channel->machine.state_name, IDLE);
        EXPECT_EQ(gsm_call_owner(), channel);
        c.end();
        EXPECT_STREQ(channel->machine.state_name, IDLE);
        EXPECT_EQ(gsm_call_owner(), nullptr);
        end_call();
        for (const auto &[key, value] : c.config)
            set(key, nullptr);
    }
}

}  // namespace

// A forwarded GSM call rings on until the module has the answer: those rings belong to the
// call that the VoIP party answered, while a ring on a free line in that state is a new call.
TEST_F(CallStateTest, RingsOfTheAnsweredCallDoNotForwardItAgain)
{
    set("L1_FW_NUM_TO_VOIP", "200");
    ring("5551234");
    // No ATA yet: the GSM call is left ringing until the VoIP party answers, which is why more
    // rings can arrive after CONNECTED.
    EXPECT_EQ(look(), (effects{{"hd", "RPID 5551234", "200"}, {}, {}, {}, WAITING}));
    agent_says("CONNECTED");
    EXPECT_EQ(look(), (effects{{"hd"}, {"ATA"}, {}, {}, CALLING}));
    ring("5551234");
    EXPECT_EQ(look(), nothing());
    // 60 s is the wait for an unanswered call; a ring that had started the forwarding again would
    // have ended in a hang-up by now.
    loop_advance(60000);
    EXPECT_EQ(look(), nothing()) << "the answered call stays up";
    end_call();

    // Not registered, the caller's keys go out with the line left free.
    channel->login = 0;
    ring("5551234");
    look();
    press("1#");
    EXPECT_EQ(look().state, CALLING);
    // in_use tells the two cases apart: the answered call above holds the line, so its ring is
    // ignored, while here it is 0 and the ring starts a new call.
    EXPECT_EQ(channel->in_use, 0);
    ring("5551234");
    EXPECT_EQ(look().state, DIAL) << "a ring on a free line is a call";
    end_call();
}
