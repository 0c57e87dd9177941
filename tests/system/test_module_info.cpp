// What the module knows, published, and balance queries by USSD, through the real daemon on
// the simulated board: the serial number, the SIM's identities and the operator once per
// power-up; answers that do not come; USSD by the control pipe and by message, refused codes
// and passwords, a query that times out, and a call placed while one waits.
#include "platform/paths.h"
#include "platform/store.h"
#include "sim_support.h"

#include "../settings_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

class ModuleInfo : public SimBoard {
protected:
    // One line. With the module on, it is registered before the daemon starts, and
    // start_daemon returns once the settings sequence is through.
    void start_board(double scale, bool module_on = true)
    {
        ASSERT_NO_FATAL_FAILURE(
            start({.module_on = module_on,
                   .daemon = false,
                   .scale = scale,
                   .registered = 0,
                   .until = module_on ? board_start::wait::settings : board_start::wait::up}));
    }
};

TEST_F(ModuleInfo, FactsArePublishedOnceEachPowerUp)
{
    start_board(1.5, false);
    set("GSM_ST", "4");
    start_daemon();
    ASSERT_TRUE(wait_setting("GSM_STATUS", "LOGIN", 20000));
    EXPECT_TRUE(wait_setting("GSM_IMEI", "351234567890123", 40000));
    EXPECT_TRUE(wait_setting("GSM_IMSI", "001010123456789", 5000));
    EXPECT_TRUE(wait_setting("GSM_ICCID", "89001012345678901234", 5000));
    EXPECT_TRUE(wait_setting("GSM_OPERATOR", "SIM NET", 5000));
    EXPECT_NE(expect(tl("module rx AT\\+COPS\\?"), 5000), "");
    EXPECT_EQ(count("module rx AT\\+CGSN$", 0), 1);

    // Another SIM and network after the module's power cycle are seen once it is back.
    command("fact imsi 001019999999999");
    command("fact operator OTHER NET");
    size_t from = timeline.size();
    command("fault silence");
    ASSERT_TRUE(wait_setting("GSM_STATUS", "LOGOUT", 20000));
    ASSERT_NE(expect(tl("module power on \\(power key\\)"), 25000), "");
    EXPECT_TRUE(wait_setting("GSM_STATUS", "LOGIN", 40000));
    EXPECT_TRUE(wait_setting("GSM_OPERATOR", "OTHER NET", 40000));
    EXPECT_TRUE(wait_setting("GSM_IMSI", "001019999999999", 5000));
    cursor = from;
    EXPECT_NE(expect(tl("module rx AT\\+CIMI"), 5000), "");
    EXPECT_EQ(count("module rx AT\\+CIMI$", from), 1);
}

TEST_F(ModuleInfo, AnswersThatDoNotComeLeaveTheirKeysUnset)
{
    start_board(4);
    command("fact iccid error");
    command("fact imsi empty");
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    EXPECT_TRUE(wait_setting("GSM_OPERATOR", "SIM NET", 20000));
    EXPECT_EQ(setting("GSM_IMEI"), "351234567890123");
    EXPECT_EQ(setting("GSM_ICCID"), "(absent)");
    EXPECT_EQ(setting("GSM_IMSI"), "(absent)");
    // In the order of the queries.
    EXPECT_NE(find_log("module: no subscriber identity \\(IMSI\\) in its answer$", 1000), "");
    EXPECT_NE(find_log("module: no SIM card identity \\(ICCID\\): ERROR$", 1000), "");
    // The gateway goes on working.
    command("voip-ring 0 5550000");
    EXPECT_NE(expect(tl("module rx ATD5550000;"), 10000), "");
    command("voip-hangup 0");
    EXPECT_NE(expect(tl("module rx ATH"), 5000), "");
}

TEST_F(ModuleInfo, UssdByPipeAndByMessage)
{
    start_board(4);
    set("ADMIN_PASSWORD", "4711");
    ASSERT_NO_FATAL_FAILURE(start_daemon());

    command("ipin USSD *100#");
    EXPECT_NE(expect(tl("module rx AT\\+CUSD=1,\"\\*100#\",15"), 5000), "");
    EXPECT_TRUE(wait_setting("GSM_USSD", "Balance: 12.34", 10000));
    EXPECT_NE(setting("GSM_USSD_TIME"), "(absent)");

    // Not a USSD string: refused, nothing sent.
    size_t from = timeline.size();
    command("ipin USSD *100#;ATH");
    EXPECT_NE(find_log("USSD refused: not a USSD code", 5000), "");
    command("ipin USSD " + std::string(33, '1'));
    EXPECT_NE(find_log("USSD refused: not a USSD code", 5000), "");

    // By message, with the administrator's password: answered by message; a wrong one
    // sends nothing.
    command("ussd ucs2 Баланс: 5 €");
    command("sms 5551234 USSD 4712 *101#");
    EXPECT_NE(find_log("SMS USSD refused: wrong password$", 10000), "");
    command("sms 5551234 USSD 4711 *101#");
    EXPECT_NE(expect(tl("module rx AT\\+CUSD=1,\"\\*101#\",15"), 10000), "");
    EXPECT_TRUE(wait_setting("GSM_USSD", "Баланс: 5 €", 10000));
    EXPECT_NE(expect(tl("module rx AT\\+CMGS=\"5551234\""), 10000), "");
    EXPECT_EQ(count("module rx AT\\+CUSD=1,\"\\*100#;", from), 0);
    EXPECT_EQ(count("module rx AT\\+CUSD=1,\"\\*101#\"", from), 1);
    EXPECT_EQ(ata_log.find("4711"), std::string::npos) << "the password reached the log";
    EXPECT_EQ(ata_log.find("4712"), std::string::npos) << "a wrong password reached the log";
}

TEST_F(ModuleInfo, AQueryWithoutAnswerTimesOutAndCallsGoOn)
{
    start_board(4);
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    command("ussd silent");
    command("ipin USSD *102#");
    EXPECT_NE(expect(tl("module rx AT\\+CUSD=1,\"\\*102#\",15"), 5000), "");
    // One query at a time.
    command("ipin USSD *103#");
    EXPECT_NE(find_log("USSD \\*103# refused: \\*102# waits for its answer$", 5000), "");
    // A call while the query waits.
    command("voip-ring 0 5550000");
    EXPECT_NE(expect(tl("module rx ATD5550000;"), 10000), "");
    command("voip-hangup 0");
    EXPECT_NE(expect(tl("module rx ATH"), 5000), "");
    // 30 s of the daemon's time, 7.5 s at this speed.
    EXPECT_NE(find_log("USSD \\*102#: no answer within 30 s$", 15000), "");
    // Then the next query goes out.
    command("ussd Balance: 1.00");
    command("ipin USSD *104#");
    EXPECT_NE(expect(tl("module rx AT\\+CUSD=1,\"\\*104#\",15"), 5000), "");
    EXPECT_TRUE(wait_setting("GSM_USSD", "Balance: 1.00", 10000));
    EXPECT_EQ(setting("GSM_USSD_TIME").size(), 20u);
}

}  // namespace
