// Short message services as the console hands them texts: the INFO reply queued for the
// sender, RESET and REBOOT with the administrator password, dialling and relaying through
// channel 0's voice agent, and messages sent into the network. Commands are read from the
// module's queue, agent messages from a socket bound where the agent's would be, and the
// reboot from the recorder that stands at the root's /sbin/reboot.
#include "agent/callback.h"
#include "channel/fxo.h"
#include "core/coordinator.h"
#include "gsm/console.h"
#include "gsm/gsm.h"
#include "gsm/sms_pdu.h"
#include "platform/loop.h"
#include "platform/store.h"
#include "support/datalist.h"

#include "../settings_support.h"
#include "board_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using queued_cmd = std::pair<std::string, int>;

class SmsTest : public board_fixture {
protected:
    void SetUp() override
    {
        board_fixture::SetUp();
        make_dirs({"/sbin"});
        write_file("/etc/ata.conf", "ADMIN_PASSWORD=Adm1n pw\nCHANGED=yes\n");
        write_file("/etc/ata.conf.factory", "FACTORY=1\n");
        // Opened again, on the files just written.
        ASSERT_EQ(store_open(nullptr), 0);

        module = stand_in_module();
        ata_state_machine_init(module);

        agent = agent_socket(0);
        line0 = bare_line(0);
        line0->link = static_cast<ipp_link *>(std::calloc(1, sizeof(ipp_link)));
        line0->link->sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        line0->link->owner = line0;
        set_default_path(line0->link, 0);
        register_channel(0, 1, line0);

        console.p_num = strdup("\"+15550001\"");
        records.clear();
    }
    void TearDown() override
    {
        if (recorder >= 0)
            close(recorder);
        board_fixture::TearDown();
    }

    // What the queue holds, taken off it.
    std::vector<queued_cmd> take_queue()
    {
        std::vector<queued_cmd> out;
        while (datalist_node *n = datalist_first(module->cmd_list)) {
            gsm_cmd *cmd = static_cast<gsm_cmd *>(datalist_itdata(n));
            out.push_back({cmd->text, cmd->delay});
            datalist_remove_data(module->cmd_list, cmd);
            cmd_destory(cmd);
        }
        return out;
    }

    // Every message the agent has been sent so far, without its line feed.
    std::vector<std::string> agent_heard()
    {
        std::vector<std::string> out;
        char buf[1024];
        // With MSG_DONTWAIT, recv fails as soon as nothing is queued, which is the usual way out.
        // The limit of 64 ends the loop even if messages keep arriving.
        for (int i = 0; i < 64; i++) {
            ssize_t n = recv(agent, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            std::string m(buf, static_cast<size_t>(n));
            if (!m.empty() && m.back() == '\n')
                m.pop_back();
            out.push_back(m);
        }
        return out;
    }

    // The root's reboot program: it tells the test through a pipe that it ran, and with
    // which arguments.
    void install_recorder()
    {
        std::string fifo = root + "/reboot.fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        recorder = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(recorder, 0);
        std::string program = at("/sbin/reboot");
        write_file("/sbin/reboot", "#!/bin/sh\necho \"ran with $# arguments\" > " + fifo + "\n");
        ASSERT_EQ(chmod(program.c_str(), 0700), 0);
    }
    // What the recorder said, waiting at most ms for it; the child is reaped.
    std::string recorder_output(int ms)
    {
        pollfd p = {recorder, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return "";
        char buf[128] = {};
        ssize_t n = read(recorder, buf, sizeof buf - 1);
        int status;
        waitpid(-1, &status, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

    bool logged_containing(const std::string &part)
    {
        for (const std::string &m : records)
            if (m.find(part) != std::string::npos)
                return true;
        return false;
    }

    gsm_module *module = nullptr;
    fxo_channel *line0 = nullptr;
    int agent = -1;
    // Stays -1 in tests that never call install_recorder, and TearDown closes it only when it was
    // opened.
    int recorder = -1;
};

TEST_F(SmsTest, InfoIsAnsweredToTheSenderWithTheBoxStatus)
{
    set("@version", "ata 0.1.0");
    set("@eth0_ip", "10.1.2.3");
    set("SIP_PHONE_NUMBER", "100");
    set("H323_PHONE_NUM", "200");
    set("STATUS_LINE0", "LOGIN");
    struct {
        const char *text;
        const char *type;
        const char *reply;
    } cases[] = {
        {"info\r", "SIP",
         "ata 0.1.0\n LAN=10.1.2.3\n PC=\n PROTOCAL=SIP\n NUM=100\n STATUS=LOGIN\n "},
        {"INFOS\r", nullptr,
         "ata 0.1.0\n LAN=10.1.2.3\n PC=\n PROTOCAL=H323\n NUM=200\n STATUS=LOGIN\n "},
        {"Info please\r", "sip",
         "ata 0.1.0\n LAN=10.1.2.3\n PC=\n PROTOCAL=H323\n NUM=200\n STATUS=LOGIN\n "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        set("ENDPOINT_TYPE", c.type);
        std::free(console.p_num);
        console.p_num = strdup("\"+15550001\"");
        handle_sms(c.text);
        std::vector<queued_cmd> want = {{"AT+CMGS=\"+15550001\"", 1000},
                                        {std::string(c.reply) + "\x1a", 3000}};
        EXPECT_EQ(take_queue(), want);
        EXPECT_EQ(console.p_num, nullptr);
    }
}

TEST_F(SmsTest, WithoutSenderNothingIsHandled)
{
    std::free(console.p_num);
    console.p_num = nullptr;
    handle_sms("INFO\r");
    EXPECT_TRUE(take_queue().empty());
    EXPECT_TRUE(records.empty());
}

TEST_F(SmsTest, SendQueuesTheCommandThenTheTextAndItsEnd)
{
    EXPECT_EQ(send_sms("100", "hello", 1), 0);
    // With quote 1 send_sms puts the quotes around the number itself. The byte 0x1a, Ctrl-Z, ends
    // the text after AT+CMGS, so it is attached to the body and not queued as an entry of its own.
    std::vector<queued_cmd> want = {{"AT+CMGS=\"100\"", 1000}, {"hello\x1a", 3000}};
    EXPECT_EQ(take_queue(), want);
    EXPECT_EQ(send_sms(nullptr, "x", 1), -1);
    EXPECT_EQ(send_sms("100", nullptr, 1), -1);
    EXPECT_TRUE(take_queue().empty());
}

TEST_F(SmsTest, NumbersAndTextsCannotCarryCommandsIntoTheModule)
{
    struct {
        const char *number;
        int quote;
        bool sent;
    } numbers[] = {
        {"+4930123", 1, true},
        {"\"+4930123\"", 0, true},
        {"100\"\r\nATD555;", 1, false},
        {"100\r", 1, false},
        {"\"100\"\x1a", 0, false},
        {"+4930123", 0, false},  // unquoted where quotes are expected
        {"\"10\"0\"", 0, false},
        {"\"\"", 0, false},
        {"", 1, false},
    };
    for (const auto &c : numbers) {
        SCOPED_TRACE(c.number);
        records.clear();
        EXPECT_EQ(send_sms(c.number, "hi", c.quote), c.sent ? 0 : -1);
        EXPECT_EQ(take_queue().size(), c.sent ? 2u : 0u);
        EXPECT_EQ(logged_containing("dial-string"), !c.sent);
    }

    struct {
        std::string text;
        std::string body;
    } texts[] = {
        {"two\nlines\r\nstay", "two\nlines\r\nstay\x1a"},
        {"stop\x1a"
         "AT+CFUN=0\r",
         "stopAT+CFUN=0\r\x1a"},
        {"a\x1b"
         "b",
         "ab\x1a"},
        {std::string(200, 'x'), std::string(126, 'x') + "\x1a"},
    };
    for (const auto &c : texts) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(send_sms("100", c.text.c_str(), 1), 0);
        std::vector<queued_cmd> q = take_queue();
        ASSERT_EQ(q.size(), 2u);
        EXPECT_EQ(q[1].first, c.body);
        // Whatever the text, the only end of message is the last byte.
        EXPECT_EQ(q[1].first.find('\x1a'), q[1].first.size() - 1);
        EXPECT_EQ(q[1].first.find('\x1b'), std::string::npos);
    }
}

TEST_F(SmsTest, ResetWithThePasswordResetsTheStoreAndRebootsAfter2Seconds)
{
    install_recorder();
    handle_sms("RESET Adm1n pw\r");
    EXPECT_EQ(setting("CHANGED"), "(absent)");
    EXPECT_EQ(setting("FACTORY"), "1");
    EXPECT_TRUE(logged_containing("reseting..."));
    loop_advance(1999);
    EXPECT_EQ(recorder_output(0), "");
    loop_advance(1);
    EXPECT_EQ(recorder_output(5000), "ran with 0 arguments\n");
    EXPECT_NE(console.p_num, nullptr);
}

TEST_F(SmsTest, RebootWithThePasswordRebootsAtOnce)
{
    install_recorder();
    // A colon serves as separator just as the space does in RESET, and no loop_advance is needed
    // before the recorder runs.
    handle_sms("reboot:Adm1n pw\r");
    EXPECT_TRUE(logged_containing("rebooting..."));
    EXPECT_EQ(recorder_output(5000), "ran with 0 arguments\n");
    EXPECT_EQ(setting("CHANGED"), "yes");
}

TEST_F(SmsTest, WrongOrMissingPasswordDoesNothingAndSaysNothing)
{
    install_recorder();
    struct {
        const char *text;
        const char *admin;  // null: keep the stored one
    } cases[] = {
        {"RESET Adm1n p\r", nullptr},
        {"RESET Adm1n pw2\r", nullptr},
        {"RESET adm1n pw\r", nullptr},
        {"RESET\r", nullptr},
        // Without a separator the first character is taken for one.
        {"REBOOTAdm1n pw\r", nullptr},
        {"REBOOT \r", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        if (c.admin)
            set("ADMIN_PASSWORD", c.admin);
        records.clear();
        handle_sms(c.text);
        loop_advance(10000);
        EXPECT_EQ(setting("CHANGED"), "yes");
        EXPECT_FALSE(logged_containing("reseting") || logged_containing("rebooting"));
        EXPECT_FALSE(logged_containing("Adm1n"));
        ASSERT_NE(console.p_num, nullptr);
    }
    EXPECT_EQ(recorder_output(0), "");
    set("ADMIN_PASSWORD", nullptr);
    handle_sms("REBOOT \r");
    EXPECT_EQ(recorder_output(0), "");
}

TEST_F(SmsTest, RebootWithoutSeparatorComparesThePasswordWithoutItsFirstCharacter)
{
    install_recorder();
    // The x only takes the separator's place; the rest is the full password and matches.
    handle_sms("REBOOTxAdm1n pw\r");
    EXPECT_EQ(recorder_output(5000), "ran with 0 arguments\n");
}

TEST_F(SmsTest, DialModeHandsTheSenderAndDigitsToChannelZerosAgent)
{
    set("SMS_MODE", "DIAL");
    struct {
        const char *enable;
        const char *prefix;
        const char *text;
        std::vector<std::string> heard;
        const char *stored;
    } cases[] = {
        {"1", "", "5551234\r", {"PNUM +15550001", "hd", "5551234"}, "(absent)"},
        {"1", "9", "5551234\r", {"PNUM +15550001", "hd", "95551234"}, "(absent)"},
        {"1", nullptr, "55512#", {"PNUM +15550001", "hd", "55512"}, "(absent)"},
        {"2", nullptr, "5551234\r", {"hd", "5551234"}, "+15550001"},
        {"3", nullptr, "5551234\r", {"hd", "5551234"}, "(absent)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.enable) + " " + c.text);
        set("SMS_DIAL_ENABLE", c.enable);
        set("SMS_PREFIX", c.prefix);
        set("L1_FW_NUM_TO_PSTN", nullptr);
        syscfg_save();
        std::free(console.p_num);
        console.p_num = strdup("\"+15550001\"");
        handle_sms(c.text);
        EXPECT_EQ(agent_heard(), c.heard);
        EXPECT_EQ(console.p_num, nullptr);
        EXPECT_EQ(setting("L1_FW_NUM_TO_PSTN"), c.stored);
        if (std::string(c.stored) != "(absent)") {
            EXPECT_NE(read_file("/etc/ata.conf").find("L1_FW_NUM_TO_PSTN=+15550001"),
                      std::string::npos)
                << "saved";
        }
    }
    EXPECT_TRUE(take_queue().empty()) << "nothing goes to the module";
}

TEST_F(SmsTest, DialModeNeedsDiallingEnabledAndChannelZero)
{
    set("SMS_MODE", "DIAL");
    for (const char *enable : {static_cast<const char *>(nullptr), "", "0"}) {
        set("SMS_DIAL_ENABLE", enable);
        handle_sms("5551234\r");
        EXPECT_TRUE(agent_heard().empty());
        EXPECT_NE(console.p_num, nullptr);
    }
    set("SMS_DIAL_ENABLE", "1");
    coordinator_init();
    handle_sms("5551234\r");
    EXPECT_TRUE(agent_heard().empty());
    EXPECT_NE(console.p_num, nullptr);
}

TEST_F(SmsTest, RelayModeSendsTheMessageToTheConfiguredVoipNumber)
{
    set("SMS_MODE", "RELAY");
    handle_sms("hello there\r");
    EXPECT_TRUE(agent_heard().empty()) << "no SMS_FW_NUM";
    ASSERT_NE(console.p_num, nullptr);
    set("SMS_FW_NUM", "200");
    handle_sms("hello there\r");
    EXPECT_EQ(agent_heard(), std::vector<std::string>{"MSG 200\n+15550001\nhello there\r"});
    EXPECT_EQ(console.p_num, nullptr);
}

TEST_F(SmsTest, ModeSettingIsExact)
{
    // Small letters or a trailing space turn the mode off instead of selecting the nearest one.
    struct {
        const char *value;
        int mode;
    } cases[] = {{"RELAY", 2}, {"DIAL", 1}, {"dial", 0}, {"RELAY ", 0}, {"", 0}, {nullptr, 0}};
    for (const auto &c : cases) {
        set("SMS_MODE", c.value);
        EXPECT_EQ(sms_mode(), c.mode) << (c.value ? c.value : "(absent)");
    }
    set("SMS_MODE", nullptr);
    // p_num is still set from SetUp, so it is the missing mode that keeps the digits from being
    // dialled, not a missing sender.
    handle_sms("5551234\r");
    EXPECT_TRUE(agent_heard().empty());
    EXPECT_TRUE(take_queue().empty());
}

// PDU mode: the module's "+CMT: ,LENGTH" and PDU lines as the console hands them over.
class SmsPduModeTest : public SmsTest {
protected:
    void SetUp() override
    {
        SmsTest::SetUp();
        module->sms_pdu = 1;
        std::free(console.p_num);
        console.p_num = nullptr;
    }
    void deliver(const std::string &hex)
    {
        std::string report = "+CMT: ," + std::to_string(hex.size() / 2 - 1) + "\r";
        parse_tty_info(line0, report.c_str());
        parse_tty_info(line0, (hex + "\r").c_str());
    }
};

// Every queued part: "AT+CMGS=LENGTH" with LENGTH the PDU's octets after its empty service
// centre address, then the PDU in hexadecimal and 0x1A. Returns the PDUs.
std::vector<std::string> pdus_of(const std::vector<queued_cmd> &queue)
{
    std::vector<std::string> out;
    EXPECT_EQ(queue.size() % 2, 0u);
    for (size_t i = 0; i + 1 < queue.size(); i += 2) {
        const std::string &body = queue[i + 1].first;
        EXPECT_EQ(queue[i].second, 1000);
        EXPECT_EQ(queue[i + 1].second, 3000);
        EXPECT_EQ(body.back(), '\x1a');
        std::string hex = body.substr(0, body.size() - 1);
        EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hex;
        EXPECT_EQ(queue[i].first, "AT+CMGS=" + std::to_string(hex.size() / 2 - 1));
        out.push_back(hex);
    }
    return out;
}

TEST_F(SmsPduModeTest, AChineseMessageIsRelayedAsUtf8AndItsPduIsNotLogged)
{
    set("SMS_MODE", "RELAY");
    set("SMS_FW_NUM", "300");
    const std::string hex = "00040D91683108108300F0000821010212000000084F60597D4E16754C";
    deliver(hex);
    EXPECT_EQ(agent_heard(),
              std::vector<std::string>{"MSG 300\n+8613800138000\n\u4F60\u597D\u4E16\u754C\r"});
    EXPECT_EQ(console.p_num, nullptr);
    EXPECT_TRUE(logged_containing("(message PDU)"));
    EXPECT_FALSE(logged_containing(hex.substr(30)));
}

TEST_F(SmsPduModeTest, PartsAreRelayedOnceWholeWithTheirLineBreaks)
{
    set("SMS_MODE", "RELAY");
    set("SMS_FW_NUM", "300");
    // "Line one\nline two" in the 7-bit alphabet, then the three parts of a message.
    deliver("00040B916407281553F800002101021200000011CCB4BB0C7ABBCB0A76DA5D06D1EF6F");
    deliver("00440B916407281553F800002101021200000012050003420303E061391D4447CBCB6517");
    EXPECT_EQ(agent_heard(),
              std::vector<std::string>{"MSG 300\n+46708251358\nLine one\nline two\r"});
    deliver("00440B916407281553F800002101021200000011050003420301A061391DF476975920");
    EXPECT_TRUE(agent_heard().empty());
    deliver("00440B916407281553F800002101021200000011050003420302E061391D44BFBF5920");
    EXPECT_EQ(agent_heard(),
              std::vector<std::string>{"MSG 300\n+46708251358\nPart one, part two, part three.\r"});
}

TEST_F(SmsPduModeTest, AnIncompleteMessageIsRelayedAfterFiveMinutesWithItsGapsMarked)
{
    set("SMS_MODE", "RELAY");
    set("SMS_FW_NUM", "300");
    deliver("00440B916407281553F800002101021200000011050003420301A061391DF476975920");
    loop_advance(SMS_HOLD_MS - 1);
    EXPECT_TRUE(agent_heard().empty());
    loop_advance(1);
    EXPECT_EQ(agent_heard(),
              std::vector<std::string>{"MSG 300\n+46708251358\nPart one, " +
                                       std::string(SMS_MISSING_PART) + SMS_MISSING_PART + "\r"});
    EXPECT_TRUE(logged_containing("handed on without 2 of its 3 parts"));
}

TEST_F(SmsPduModeTest, AMalformedPduIsRefusedAndTheNextReportIsReadAsUsual)
{
    set("SMS_MODE", "RELAY");
    set("SMS_FW_NUM", "300");
    deliver("00040D91683108108300F00008210102120000000C4F60");
    EXPECT_TRUE(logged_containing("message PDU refused"));
    EXPECT_TRUE(agent_heard().empty());
    EXPECT_EQ(console.sms_pending, 0);
    // A report whose length does not match its PDU is refused too.
    parse_tty_info(line0, "+CMT: ,27\r");
    parse_tty_info(line0, "00040D91683108108300F0000821010212000000084F60597D4E16754C\r");
    EXPECT_TRUE(agent_heard().empty());
}

TEST_F(SmsPduModeTest, InfoIsAnsweredInAPdu)
{
    set("@version", "ata 0.1.0");
    // "INFO" from +15550001.
    deliver("00040891515500100000210102120000000449A7F109");
    std::vector<std::string> pdus = pdus_of(take_queue());
    ASSERT_EQ(pdus.size(), 1u);
    // SMS-SUBMIT to the international number, in the 7-bit alphabet.
    EXPECT_EQ(pdus[0].substr(0, 22), "0011000891515500100000");
    EXPECT_EQ(console.p_num, nullptr);
    // An alphanumeric sender cannot be answered.
    deliver("000410D049B7F9DD1286DD6B0000210102120000000449A7F109");
    EXPECT_TRUE(take_queue().empty());
    EXPECT_TRUE(logged_containing("not sent"));
}

TEST_F(SmsPduModeTest, DialModeTakesTheDecodedDigits)
{
    set("SMS_MODE", "DIAL");
    set("SMS_DIAL_ENABLE", "1");
    // "5551234" from +15550001.
    deliver("000408915155001000002101021200000007B55A2D269BD100");
    EXPECT_EQ(agent_heard(), (std::vector<std::string>{"PNUM +15550001", "hd", "5551234"}));
}

TEST_F(SmsPduModeTest, TextsAreSentInPartsAndOnlyToNumbersAPduCanAddress)
{
    std::string cyrillic;
    for (int i = 0; i < 100; i++)
        cyrillic += "\u042F";
    EXPECT_EQ(send_sms("+79161234567", cyrillic.c_str(), 1), 0);
    std::vector<std::string> pdus = pdus_of(take_queue());
    ASSERT_EQ(pdus.size(), 2u);
    for (size_t i = 0; i < pdus.size(); i++) {
        // SMS-SUBMIT with a header, UCS2, a concatenation element of part i + 1 of 2.
        EXPECT_EQ(pdus[i].substr(0, 4), "0051");
        EXPECT_EQ(pdus[i].substr(22, 4), "0008");
        EXPECT_EQ(pdus[i].substr(30, 6), "050003");
        EXPECT_EQ(pdus[i].substr(38, 4), "02" + std::string(i ? "02" : "01"));
    }
    EXPECT_EQ(pdus[0].substr(28, 2), "8C") << "6 octets of header and 67 units";
    EXPECT_EQ(pdus[1].substr(28, 2), "48") << "6 octets of header and 33 units";
    // The agent's text goes whole into the PDU: line breaks and the characters that would end
    // a text-mode message are only hexadecimal digits there.
    EXPECT_EQ(send_sms("100", "a\x1a\nb", 1), 0);
    EXPECT_EQ(pdus_of(take_queue()).size(), 1u);
    // A dial modifier has no place in an address.
    EXPECT_EQ(send_sms("555W1", "x", 1), -1);
    EXPECT_TRUE(take_queue().empty());
    EXPECT_TRUE(logged_containing("a PDU cannot address"));
}

}  // namespace
