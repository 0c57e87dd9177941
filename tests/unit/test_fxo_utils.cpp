// What the call states hand to the voice agent and read from the settings: the caller's number,
// the preset VoIP number, dialled digits rewritten by the line's plan, the star commands that
// speak an address, and the per-line switches and passwords. Lines are made in a board root
// with the voice agent as a socket of the test and the DSP's nodes served by a thread of the
// test, so that an address is really spoken: its stream opened and its first digit loaded.
#include "agent/callback.h"
#include "channel/fxo.h"
#include "channel/fxo_utils.h"
#include "dialplan/dial_plan.h"
#include "dsp/audio.h"
#include "led/led.h"
#include "platform/device.h"
#include "platform/devproto.h"

#include "../settings_support.h"
#include "board_fixture.h"
#include "dsp_driver_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using settings = std::vector<std::pair<const char *, const char *>>;

// Keys are set in list order and stay set until undo gets the same list, so a table case that
// calls apply must end with undo or its settings reach the next case.
void apply(const settings &config)
{
    for (const auto &[key, value] : config)
        set(key, value);
}

// Sets the listed keys to null, which the tests use for an absent key. It does not bring back a
// value the key had before apply.
void undo(const settings &config)
{
    for (const auto &[key, value] : config)
        set(key, nullptr);
}

class LineSettingsTest : public board_fixture {
protected:
    void SetUp() override
    {
        board_fixture::SetUp();
        make_dirs({"/usr/au/digit"});
        // Each digit prompt holds its own name, so the loaded one tells which it is.
        for (const char *name : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "dot"})
            write_file(std::string("/usr/au/digit/") + name + ".au", name);
        audio_dev_init();
        dsp.start(root, {"/dev/vpdspctl0", "/dev/vpdsp0"});
        // The LEDs blink while their lines are on hook, so taking a line would show.
        set("TELPORT", "2");
        set("LED_BLINKING", "1");
    }

    void TearDown() override
    {
        dsp.stop();
        d_plan_b[0] = '\0';
        digit_map_loaded = 0;
        board_fixture::TearDown();
    }

    // Line id with its agent link and LED; the DSP serves line 0 only. Without an agent
    // nothing listens where the line sends.
    fxo_channel *make_line(int id, bool with_agent = true)
    {
        fxo_channel *c = bare_line(id);
        if (with_agent)
            agents[c] = agent_socket(id);
        char own[32];
        std::snprintf(own, sizeof own, "/tmp/.ippui%d", id);
        EXPECT_NE(callback_create(c, own), nullptr);
        c->dsp.ctl_fd = id == 0 ? dev_open("/dev/vpdspctl0", O_RDWR | O_NONBLOCK) : -1;
        EXPECT_TRUE(id != 0 || c->dsp.ctl_fd >= 0);
        register_audio(&c->dsp, id);
        c->led = create_led(6);
        dsp.take();
        return c;
    }

    // Every datagram waiting at the line's agent, without its line feed.
    std::vector<std::string> received(const fxo_channel *c)
    {
        auto agent = agents.find(c);
        if (agent == agents.end())
            return {};
        std::vector<std::string> got = datagrams(agent->second);
        for (std::string &d : got)
            if (!d.empty() && d.back() == '\n')
                d.pop_back();
        return got;
    }

    // The prompt loaded for the first character being spoken.
    static std::string first_digit_loaded(const fxo_channel *c)
    {
        // Returns the loaded bytes themselves, which are the prompt's name: "1" for the digit 1.
        // The length is passed along because the file content carries no terminating zero.
        const dsp_port &p = c->dsp;
        return p.data ? std::string(reinterpret_cast<const char *>(p.data),
                                    static_cast<size_t>(p.data_len))
                      : "(none)";
    }

    fake_dsp dsp;
    std::map<const fxo_channel *, int> agents;
};

TEST_F(LineSettingsTest, CallerNumberGoesOutOnceAndNeverToH323)
{
    // Longer than what is sent: of these 200 digits, 127 follow "RPID ".
    const std::string long_number(200, '9');
    struct {
        const char *endpoint;
        const char *caller;
        std::vector<std::string> sent;
        bool kept;  // the number stays for later
    } cases[] = {
        {"SIP", "5551234", {"RPID 5551234"}, false},
        {nullptr, "5551234", {"RPID 5551234"}, false},
        {"H323", "5551234", {}, true},
        {"SIP", nullptr, {}, false},
        {"SIP", long_number.c_str(), {"RPID " + long_number.substr(0, 127)}, false},
    };
    fxo_channel *channel = make_line(0);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.endpoint ? c.endpoint : "absent") + " " +
                     (c.caller ? c.caller : "no caller"));
        set("ENDPOINT_TYPE", c.endpoint);
        // A heap copy, since whatever is left over is released with free, here or in TearDown.
        channel->caller_id = c.caller ? strdup(c.caller) : nullptr;
        send_call_party_id(channel);
        EXPECT_EQ(received(channel), c.sent);
        EXPECT_EQ(channel->caller_id != nullptr, c.kept);
        // Silent in every case, for two different reasons: a number that was sent is gone from the
        // channel, while one kept back for H323 is still refused.
        send_call_party_id(channel);
        EXPECT_EQ(received(channel), std::vector<std::string>()) << "sent a second time";
        std::free(channel->caller_id);
        channel->caller_id = nullptr;
    }

    // Before the first number of a call, and not before the next one.
    set("ENDPOINT_TYPE", "SIP");
    channel->caller_id = strdup("5551234");
    char first[DIAL_NUMBER_SIZE] = "123";
    char second[DIAL_NUMBER_SIZE] = "456";
    fxo_dial_out(channel, first);
    fxo_dial_out(channel, second);
    EXPECT_EQ(received(channel), (std::vector<std::string>{"RPID 5551234", "123", "456"}));
}

TEST_F(LineSettingsTest, PresetVoipNumberIsTheLinesOwnAndTakesTheLineWithoutItsLed)
{
    struct {
        const char *own;    // "L2_FW_NUM_TO_VOIP"
        const char *other;  // "L1_FW_NUM_TO_VOIP"
        int result;
        std::vector<std::string> sent;
    } cases[] = {
        {nullptr, nullptr, 0, {}},
        {"", nullptr, 0, {}},
        {nullptr, "300", 0, {}},
        {"200", "300", 1, {"hd", "RPID 5551234", "200"}},
    };
    fxo_channel *channel = make_line(1);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.own ? c.own : "absent") + " / " +
                     (c.other ? c.other : "absent"));
        set("L2_FW_NUM_TO_VOIP", c.own);
        set("L1_FW_NUM_TO_VOIP", c.other);
        channel->caller_id = strdup("5551234");
        channel->in_use = 0;
        channel->preset_dialed = 0;
        EXPECT_EQ(fxo_mode_predefined_dial(channel), c.result);
        EXPECT_EQ(received(channel), c.sent);
        EXPECT_EQ(channel->in_use, c.result ? 2 : 0);
        EXPECT_EQ(channel->preset_dialed, c.result);
        EXPECT_EQ(channel->caller_id == nullptr, c.result == 1);
        EXPECT_STREQ(channel->led->machine.state_name, "LED BLINKING STATE");
        std::free(channel->caller_id);
        channel->caller_id = nullptr;
    }
}

TEST_F(LineSettingsTest, DialOutRewritesTheDigitsAndSendsThem)
{
    write_file("/tmp/digit_map", "8001:-8001|");
    load_digit_map();
    enum { SENT = 1 };
    struct {
        const char *name;
        const char *digits;
        settings config;
        const char *remembered;  // the rule that completed the collection
        int result;              // SENT: the bytes sent, above 0
        std::vector<std::string> sent;
    } cases[] = {
        {"nothing dialled", "", {}, "", -1, {}},
        {"a plain number", "5551234", {}, "", SENT, {"5551234"}},
        {"rewritten by the line's plan",
         "91234567",
         {{"L1_V_DIGIT_MAP", "9xxxxxxx:-9+0|"}},
         "",
         SENT,
         {"01234567"}},
        {"the remembered rule alone",
         "1234",
         {{"L1_V_DIGIT_MAP", "12:+7|"}},
         "12xx:-12",
         SENT,
         {"34"}},
        {"the plan when nothing is remembered",
         "1234",
         {{"L1_V_DIGIT_MAP", "12:+7|"}},
         "",
         SENT,
         {"71234"}},
        {"the loaded map before the line's plan",
         "80011234",
         {{"USE_LOADED_DIGIT_MAP", "1"}},
         "",
         SENT,
         {"1234"}},
        {"the loaded map only when asked", "80011234", {}, "", SENT, {"80011234"}},
        {"a star command", "*01", {}, "", 0, {}},
        {"a star-command rule without a command", "*12", {}, "", SENT, {"*12"}},
    };
    fxo_channel *channel = make_line(0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        apply(c.config);
        char digits[DIAL_NUMBER_SIZE];
        std::snprintf(digits, sizeof digits, "%s", c.digits);
        std::snprintf(channel->matched_rule, sizeof channel->matched_rule, "%s", c.remembered);
        channel->exact_matched = 1;
        int result = fxo_dial_out(channel, digits);
        if (c.result == SENT) {
            EXPECT_GT(result, 0);
        } else {
            EXPECT_EQ(result, c.result);
        }
        EXPECT_EQ(received(channel), c.sent);
        if (c.result != -1) {
            EXPECT_STREQ(channel->matched_rule, "");
            EXPECT_EQ(channel->exact_matched, 0);
        }
        dsp_stop_music(&channel->dsp);
        undo(c.config);
    }

    fxo_channel *unheard = make_line(2, false);
    char digits[DIAL_NUMBER_SIZE] = "5551234";
    EXPECT_EQ(fxo_dial_out(unheard, digits), -1) << "a send that fails";
}

TEST_F(LineSettingsTest, StarCommandsSpeakAnAddressInTheirLanguage)
{
    const std::string long_address = "1234567890.1234567890.1234567890.1234567890";
    struct {
        const char *command;
        settings config;
        std::string spoken;
        const char *language;
    } cases[] = {
        {"*00", {{"@ppp0_ip", "10.64.0.7"}}, "10.64.0.7", "zh_CN"},
        {"*01",
         {{"@ppp0_ip", "10.64.0.7"}, {"LAN_PORT_DEV", "br0"}, {"@br0_ip", "192.168.1.1"}},
         "10.64.0.7",
         "en_US"},
        {"*01", {{"LAN_PORT_DEV", "br0"}, {"@br0_ip", "192.168.1.1"}}, "192.168.1.1", "en_US"},
        {"*00",
         {{"@ppp0_ip", ""}, {"LAN_PORT_DEV", "br0"}, {"@br0_ip", "192.168.1.1"}},
         "192.168.1.1",
         "zh_CN"},
        {"*00", {{"LAN_PORT_DEV", "br0"}}, "0", "zh_CN"},
        {"*00", {{"@eth0_ip", "192.168.7.7"}}, "0", "zh_CN"},
        {"*00", {}, "0", "zh_CN"},
        {"*00", {{"@ppp0_ip", long_address.c_str()}}, long_address.substr(0, 31), "zh_CN"},
        {"*02", {{"@eth1_ip", "172.16.0.9"}, {"@ppp0_ip", "10.64.0.7"}}, "172.16.0.9", "zh_CN"},
        {"*02", {}, "0", "zh_CN"},
    };
    fxo_channel *channel = make_line(0);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.command) + " speaks " + c.spoken);
        apply(c.config);
        char digits[DIAL_NUMBER_SIZE];
        std::snprintf(digits, sizeof digits, "%s", c.command);
        EXPECT_EQ(fxo_dial_out(channel, digits), 0);
        EXPECT_EQ(received(channel), std::vector<std::string>());
        EXPECT_EQ(dsp.take(), std::vector<std::string>{"tone 0"});
        EXPECT_EQ(channel->dsp.playing, 1);
        EXPECT_EQ(channel->dsp.digit_mode, 1);
        EXPECT_EQ(channel->dsp.digits, c.spoken);
        EXPECT_STREQ(channel->dsp.lang, c.language);
        EXPECT_EQ(first_digit_loaded(channel), c.spoken.substr(0, 1));
        dsp_stop_music(&channel->dsp);
        undo(c.config);
    }

    // Only the whole text is a command.
    for (const char *other : {"*03", "*0", "*001", "00", ""})
        EXPECT_EQ(handle_star_cmd(channel, other), 0) << other;
    EXPECT_EQ(channel->dsp.playing, 0);

    // Without a language of its own the address takes the box's.
    set("@eth1_ip", "172.16.0.9");
    struct {
        const char *lang;
        const char *port_lang;
    } languages[] = {{"de_DE", "de_DE"}, {nullptr, ""}};
    for (const auto &l : languages) {
        set("LANG", l.lang);
        std::snprintf(channel->dsp.lang, sizeof channel->dsp.lang, "%s", "stale");
        get_ip_addr(channel, "@eth1_ip", nullptr);
        EXPECT_STREQ(channel->dsp.lang, l.port_lang);
        EXPECT_STREQ(channel->dsp.digits, "172.16.0.9");
        dsp_stop_music(&channel->dsp);
    }
}

TEST_F(LineSettingsTest, AnswerAtOnceOnlyForSipWithout183)
{
    struct {
        const char *endpoint;
        const char *sip_183;
        int result;
    } cases[] = {
        {"SIP", nullptr, 1},  {"SIP", "0", 1},       {"SIP", "", 1},      {"SIP", "1", 0},
        {"H323", nullptr, 0}, {nullptr, nullptr, 0}, {"sip", nullptr, 0}, {"SIP", "11", 1},
    };
    for (const auto &c : cases) {
        set("ENDPOINT_TYPE", c.endpoint);
        set("SIP_183", c.sip_183);
        EXPECT_EQ(have_183(), c.result)
            << (c.endpoint ? c.endpoint : "absent") << " / " << (c.sip_183 ? c.sip_183 : "absent");
    }
}

TEST_F(LineSettingsTest, DisableSwitchesAreNumbers)
{
    // The number is handed back as it stands, 2 as 2 and not as 1, so callers should test for
    // nonzero. Leading blanks are skipped, and text without a number counts as 0.
    struct {
        const char *value;
        int result;
    } cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"1", 1}, {"2", 2}, {"yes", 0}, {" 3", 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "absent");
        set("L1_DISABLE_OUT", c.value);
        set("L1_DISABLE_IN", nullptr);
        // One switch is set while the other is absent, and then the reverse, so a reader that
        // looked at the wrong key would fail here.
        EXPECT_EQ(disable_out(), c.result);
        EXPECT_EQ(disable_in(), 0);
        set("L1_DISABLE_OUT", nullptr);
        set("L1_DISABLE_IN", c.value);
        EXPECT_EQ(disable_in(), c.result);
        EXPECT_EQ(disable_out(), 0);
    }
    // The first line's switches hold for every line; no other line has its own.
    set("L1_DISABLE_IN", nullptr);
    set("L2_DISABLE_IN", "1");
    EXPECT_EQ(disable_in(), 0);
}

TEST_F(LineSettingsTest, PasswordsAreReadCutAndKeptApart)
{
    const std::string forty = "1234567890123456789012345678901234567890";
    const std::string first_31 = forty.substr(0, 31);
    // The names cross over: voip_auth_passwd reads the password for going to the PSTN, and
    // pstn_auth_passwd the one for going to VoIP.
    struct {
        const char *key;
        const char *(*reader)();
    } readers[] = {
        {"L1_FW_TO_PSTN_PASSWD", voip_auth_passwd},
        {"L1_FW_TO_VOIP_PASSWD", pstn_auth_passwd},
    };
    // An empty setting counts as no password and gives null, not an empty string. Longer values
    // are cut to 31 characters.
    struct {
        const char *value;
        const char *password;  // null: none
    } cases[] = {
        {nullptr, nullptr},
        {"", nullptr},
        {"1234", "1234"},
        {"*0#", "*0#"},
        {forty.c_str(), first_31.c_str()},
    };
    for (const auto &r : readers) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(r.key) + " = " + (c.value ? c.value : "absent"));
            set(r.key, c.value);
            const char *got = r.reader();
            if (c.password) {
                ASSERT_NE(got, nullptr);
                EXPECT_STREQ(got, c.password);
            } else {
                EXPECT_EQ(got, nullptr);
            }
        }
        set(r.key, nullptr);
    }

    set("L1_FW_TO_PSTN_PASSWD", "1111");
    set("L1_FW_TO_VOIP_PASSWD", "2222");
    // Both pointers are held across a later read to show who owns the text. Each reader has its
    // own buffer, so the two passwords can be used side by side, but calling the same reader again
    // changes the text behind a pointer obtained earlier.
    const char *voip = voip_auth_passwd();
    const char *pstn = pstn_auth_passwd();
    ASSERT_NE(voip, nullptr);
    ASSERT_NE(pstn, nullptr);
    EXPECT_NE(voip, pstn);
    set("L1_FW_TO_PSTN_PASSWD", "3333");
    EXPECT_EQ(voip_auth_passwd(), voip) << "one buffer, written again";
    EXPECT_STREQ(voip, "3333");
    EXPECT_STREQ(pstn, "2222");
}

TEST_F(LineSettingsTest, PasswordMatchesOnlyTheWholeText)
{
    struct {
        const char *keyed;
        const char *password;
        int result;
    } cases[] = {
        {"1234", "1234", 1}, {"123", "1234", 0},  {"12345", "1234", 0},
        {"1243", "1234", 0}, {"", "1234", 0},     {"1*2", "1*2", 1},
        {"12", "1*2", 0},    {"0234", "1234", 0}, {"1235", "1234", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(password_matches(c.keyed, c.password), c.result)
            << c.keyed << " against " << c.password;
    const std::string longest(127, '5');
    EXPECT_EQ(password_matches(longest.c_str(), longest.substr(0, 31).c_str()), 0);
}

}  // namespace
