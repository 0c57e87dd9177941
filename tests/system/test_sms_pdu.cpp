// Short messages in PDU mode ("SMS_PDU" = "1") between the daemon and the simulator's module:
// the settings put the module in PDU mode, messages in Chinese and in three parts (in any
// order) reach the agent whole as UTF-8, INFO is answered and a message dials as in text mode,
// and an agent's message in Cyrillic goes out as UCS2 parts. Without "SMS_PDU" the module
// stays in text mode.
#include "platform/paths.h"
#include "platform/store.h"
#include "sim_support.h"

#include "../../sim/sim_text.h"
#include "../settings_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

// A text as the timeline shows it.
std::string shown(const std::string &text)
{
    char out[4096];
    return sim_text_escape(text.data(), text.size(), out, sizeof out);
}

class SmsPduDaemon : public SimBoard {
protected:
    // A registered module, then the daemon at four times the speed with "SMS_PDU" as given;
    // returns once the settings sequence has set the message format and delivery.
    void start_registered(const char *pdu, const char *format)
    {
        ASSERT_NO_FATAL_FAILURE(
            start({.daemon = false, .scale = 4, .registered = 0, .until = board_start::wait::up}));
        set("SMS_PDU", pdu);
        ASSERT_NO_FATAL_FAILURE(start_daemon());
        ASSERT_NE(expect(std::string("module rx AT\\+CMGF=") + format + "$", 20000), "");
        ASSERT_NE(expect("module rx AT\\+CNMI=2,2,,1$", 10000), "");
        ASSERT_NE(expect("module rx AT\\+CCFC=0,4$", 10000), "");
    }

    // The tail of the next relayed message the agent gets, after "MSG 200\nSENDER\n".
    std::string relayed_from(const std::string &sender_regex)
    {
        std::string head = "agent0 rx MSG 200\\\\n" + sender_regex + "\\\\n";
        std::string line = expect(head, 15000);
        std::smatch m;
        if (!std::regex_search(line, m, std::regex(head)))
            return "";
        return line.substr(static_cast<size_t>(m.position(0) + m.length(0)));
    }
};

TEST_F(SmsPduDaemon, MessagesInAnyLanguageReachTheServicesAsUtf8)
{
    start_registered("1", "0");
    set("ENDPOINT_TYPE", "SIP");
    set("SIP_PHONE_NUMBER", "100");

    command("sms +15550001 info");
    ASSERT_NE(expect("module rx AT\\+CMGS=[0-9]+$", 15000), "");
    std::string reply = expect("module sms sent to \\+15550001 \\(reference [0-9]+, 7-bit\\): ",
                               15000);
    EXPECT_NE(reply.find("PROTOCAL=SIP\\n NUM=100\\n STATUS="), std::string::npos) << reply;

    // Dialling, with the sender (a number of unknown type) kept for the line's next call.
    set("SMS_MODE", "DIAL");
    set("SMS_DIAL_ENABLE", "2");
    set("SMS_PREFIX", "9");
    command("sms 5550002 5551234");
    EXPECT_NE(expect("agent0 rx hd$", 15000), "");
    EXPECT_NE(expect("agent0 rx 95551234$"), "");
    EXPECT_TRUE(wait_setting("L1_FW_NUM_TO_PSTN", "5550002", 5000));

    set("SMS_MODE", "RELAY");
    set("SMS_FW_NUM", "200");
    const std::string chinese = "\u4F60\u597D\uFF0C\u4E16\u754C";
    command("sms +8613800138000 " + chinese);
    EXPECT_EQ(relayed_from("\\+8613800138000"), shown(chinese + "\r"));
    // Line breaks stay in the text; an alphanumeric sender is relayed by its name.
    command("sms Info-Bank first line\\nsecond line");
    EXPECT_EQ(relayed_from("Info-Bank"), shown("first line\nsecond line\r"));
    // Nothing goes into the network.
    expect_none_until_settled("module rx AT\\+CMGS");
}

TEST_F(SmsPduDaemon, AThreePartMessageIsRelayedOnceWholeInAnyOrder)
{
    start_registered("1", "0");
    set("SMS_MODE", "RELAY");
    set("SMS_FW_NUM", "200");
    std::string text;
    for (int i = 0; i < 33; i++)
        text += "part" + std::to_string(i % 10) + "-text";
    ASSERT_GT(text.size(), 306u) << "three parts of 153 septets";
    for (const char *order : {"3,1,2", "2,3,1"}) {
        SCOPED_TRACE(order);
        EXPECT_EQ(command(std::string("sms-parts ") + order + " +15550004 " + text), "3 parts\n");
        EXPECT_EQ(relayed_from("\\+15550004"), shown(text + "\r"));
        // One relay for the three parts.
        expect_none_until_settled("agent0 rx MSG");
    }
}

TEST_F(SmsPduDaemon, AnAgentMessageInCyrillicGoesOutAsUcs2Parts)
{
    start_registered("1", "0");
    set("SMS_MODE", "RELAY");
    std::string cyrillic;
    for (int i = 0; i < 10; i++)
        cyrillic += "\u041F\u0440\u0438\u0432\u0435\u0442 \u043C\u0438\u0440! ";
    command("voip-send 0 MSG from to +79161234567\\n" + cyrillic);
    std::string sent;
    for (int part = 1; part <= 2; part++) {
        SCOPED_TRACE(part);
        ASSERT_NE(expect("module rx AT\\+CMGS=[0-9]+$", 15000), "");
        std::string head = "module sms sent to \\+79161234567 \\(reference [0-9]+, UCS2, part " +
                           std::to_string(part) + " of 2 of message [0-9]+\\): ";
        std::string line = expect(head, 15000);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, std::regex(head)));
        sent += line.substr(static_cast<size_t>(m.position(0) + m.length(0)));
    }
    // The agent's datagram ends in a line feed, which is not part of the text.
    std::string want = cyrillic;
    while (!want.empty() && want.back() == ' ')
        want.pop_back();
    EXPECT_EQ(sent, shown(want));
}

TEST_F(SmsPduDaemon, WithoutTheSettingTheModuleStaysInTextMode)
{
    start_registered(nullptr, "1");
    command("sms +15550001 info");
    EXPECT_NE(expect("module rx AT\\+CMGS=\"\\+15550001\"$", 15000), "");
    EXPECT_NE(expect("module sms sent to \\+15550001 \\(reference [0-9]+\\): ", 15000), "");
    for (const std::string &line : timeline)
        EXPECT_EQ(line.find("AT+CMGF=0"), std::string::npos) << line;
}

}  // namespace
