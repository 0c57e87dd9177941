// What the module tells of itself and USSD queries on virtual time: the answers of the fact
// queries as the console hands their lines in, the USSD code check, one query at a time, its
// 30 s bound, and the UCS2 text of an answer.
#include "gsm/console.h"
#include "gsm/gsm.h"
#include "gsm/module_info.h"
#include "platform/loop.h"
#include "support/datalist.h"

#include "../settings_support.h"
#include "board_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

class ModuleInfoTest : public board_fixture {
protected:
    void SetUp() override
    {
        board_fixture::SetUp();
        module = stand_in_module();
    }

    // The queued commands, taken out unwritten.
    std::vector<std::string> queued()
    {
        std::vector<std::string> out;
        datalist_node *n = datalist_first(module->cmd_list);
        while (n) {
            gsm_cmd *cmd = static_cast<gsm_cmd *>(datalist_itdata(n));
            n = datalist_next(n);
            out.push_back(cmd->text);
            datalist_remove_data(module->cmd_list, cmd);
            cmd_destory(cmd);
        }
        return out;
    }

    int count_logged(const std::string &part) const
    {
        int n = 0;
        for (const std::string &m : records)
            n += m.find(part) != std::string::npos;
        return n;
    }

    gsm_module *module = nullptr;
};

// Writes the first waiting query, and only that one, as the queue would.
void write_first(gsm_module *module)
{
    datalist_node *n = datalist_first(module->cmd_list);
    ASSERT_NE(n, nullptr);
    gsm_cmd *cmd = static_cast<gsm_cmd *>(datalist_itdata(n));
    datalist_remove_data(module->cmd_list, cmd);
    if (cmd->written)
        cmd->written(cmd->context);
    cmd_destory(cmd);
}

TEST_F(ModuleInfoTest, EachFactIsTakenFromTheLinesAfterItsQuery)
{
    struct row {
        const char *query;
        std::vector<const char *> lines;  // what the module sends after the query's echo
        const char *key;
        const char *value;  // "(absent)" when none
        const char *log;    // a line logged, or null
    };
    const row rows[] = {
        {"AT+CGSN",
         {"\r", "351234567890123\r", "\r", "OK\r"},
         "GSM_IMEI",
         "351234567890123",
         "module: serial number (IMEI) 351234567890123"},
        {"AT+CGSN",
         {"+CGSN: \"351234567890123\"\r", "OK\r"},
         "GSM_IMEI",
         "351234567890123",
         nullptr},
        {"AT+CIMI",
         {"\r", "OK\r"},
         "GSM_IMSI",
         "(absent)",
         "module: no subscriber identity (IMSI) in its answer"},
        {"AT+CIMI",
         {"+CME ERROR: 10\r"},
         "GSM_IMSI",
         "(absent)",
         "module: no subscriber identity (IMSI): +CME ERROR: 10"},
        {"AT+CCID",
         {"+CCID: 8949020000012345678F\r", "OK\r"},
         "GSM_ICCID",
         "8949020000012345678F",
         nullptr},
        {"AT+CCID",
         {"ERROR\r"},
         "GSM_ICCID",
         "(absent)",
         "module: no SIM card identity (ICCID): ERROR"},
        {"AT+COPS?",
         {"+COPS: 0,0,\"Net \"One\"\"\r", "OK\r"},
         "GSM_OPERATOR",
         "Net \"One\"",
         nullptr},
        {"AT+COPS?",
         {"+COPS: 0\r", "OK\r"},
         "GSM_OPERATOR",
         "(absent)",
         "module: no network operator: +COPS: 0"},
        // A value that the store could not keep is no value.
        {"AT+COPS?",
         {"+COPS: 0,0,\"Net\x01\"\r", "OK\r"},
         "GSM_OPERATOR",
         "(absent)",
         "module: no network operator"},
    };
    const char *const order[] = {"AT+CGSN", "AT+CIMI", "AT+CCID", "AT+COPS?"};
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.query) + " then " + r.lines[0]);
        set(r.key, nullptr);
        records.clear();
        gsm_query_facts();
        ASSERT_EQ(datalist_size(module->cmd_list), 4);
        // Each query in turn; the others have nothing to answer.
        for (const char *query : order) {
            write_first(module);
            EXPECT_EQ(gsm_info_line((std::string(query) + "\r").c_str()), 1) << "the echo";
            if (std::strcmp(query, r.query) == 0) {
                // A report of the network in between is not the answer.
                EXPECT_EQ(gsm_info_line("RING\r"), 0);
                for (const char *line : r.lines)
                    EXPECT_EQ(gsm_info_line(line), 1) << line;
            } else {
                EXPECT_EQ(gsm_info_line("ERROR\r"), 1);
            }
        }
        EXPECT_EQ(setting(r.key), r.value);
        if (r.log) {
            EXPECT_EQ(count_logged(r.log), 1);
        }
        EXPECT_EQ(gsm_info_line("351234567890123\r"), 0) << "nothing waits any more";
    }
}

TEST_F(ModuleInfoTest, AQueryThatIsNeverAnsweredStopsWaiting)
{
    gsm_query_facts();
    write_first(module);
    EXPECT_EQ(gsm_info_line("AT+CGSN\r"), 1);
    loop_advance(2999);
    EXPECT_EQ(gsm_info_line("\r"), 1);
    loop_advance(1);
    EXPECT_EQ(times_logged("module: no serial number (IMEI): no answer"), 1);
    EXPECT_EQ(gsm_info_line("351234567890123\r"), 0);
    EXPECT_EQ(setting("GSM_IMEI"), "(absent)");
}

TEST_F(ModuleInfoTest, UssdCodesQueriesAndTheirBound)
{
    struct {
        const char *code;
        bool ok;
    } codes[] = {
        {"*100#", true},
        {"#123*4#", true},
        {"1", true},
        {"*100#;ATH", false},
        {"*100\"#", false},
        {"", false},
        {"*10 0#", false},
        {"12345678901234567890123456789012", true},
        {"123456789012345678901234567890123", false},
    };
    for (const auto &c : codes) {
        EXPECT_EQ(gsm_ussd_code_ok(c.code), c.ok) << c.code;
    }
    EXPECT_EQ(gsm_ussd("*100#;ATH", nullptr, nullptr), -1);
    EXPECT_TRUE(queued().empty());

    std::string answer;
    auto told = [](const char *text, void *context) {
        *static_cast<std::string *>(context) = text;
    };
    ASSERT_EQ(gsm_ussd("*100#", told, &answer), 0);
    EXPECT_EQ(queued(), std::vector<std::string>{"AT+CUSD=1,\"*100#\",15"});
    EXPECT_EQ(gsm_ussd("*101#", nullptr, nullptr), -1) << "one at a time";
    EXPECT_EQ(times_logged("USSD *101# refused: *100# waits for its answer"), 1);
    gsm_ussd_report("+CUSD: 0,\"Balance: 1,50 EUR\",15\r");
    EXPECT_EQ(answer, "Balance: 1,50 EUR");
    EXPECT_EQ(setting("GSM_USSD"), "Balance: 1,50 EUR");

    // No answer within 30 s: the query ends, the next may go.
    ASSERT_EQ(gsm_ussd("*102#", told, &answer), 0);
    queued();
    loop_advance(29999);
    EXPECT_EQ(count_logged("no answer within 30 s"), 0);
    loop_advance(1);
    EXPECT_EQ(times_logged("USSD *102#: no answer within 30 s"), 1);
    EXPECT_EQ(gsm_ussd("*103#", nullptr, nullptr), 0);
    // An answer in UCS2, line break and all; the store keeps it on one line.
    answer.clear();
    gsm_ussd_report("+CUSD: 0,\"04110430043B0430043D0441000A0035\",72\r");
    EXPECT_EQ(setting("GSM_USSD"), "Баланс 5");
    gsm_ussd_report("+CUSD: 2\r");
    EXPECT_EQ(count_logged("ended without an answer"), 1);
}

TEST_F(ModuleInfoTest, Ucs2HexBecomesUtf8)
{
    struct {
        const char *hex;
        std::string utf8;
    } cases[] = {
        {"00480069", "Hi"},
        {"4F60597D", "你好"},
        {"D83DDE00", "\xF0\x9F\x98\x80"},  // a surrogate pair
        {"D83D0041", "\xEF\xBF\xBD"
                     "A"},            // a high surrogate alone
        {"DE00", "\xEF\xBF\xBD"},     // a low surrogate alone
        {"00G1", "\xEF\xBF\xBD"},     // not hex
        {"004100", "A\xEF\xBF\xBD"},  // a stray digit at the end
        {"", ""},
    };
    for (const auto &c : cases) {
        char out[64];
        size_t n = ucs2_hex_to_utf8(c.hex, out, sizeof out);
        EXPECT_EQ(std::string(out, n), c.utf8) << c.hex;
    }
    // Cut at a character's end, never inside one.
    char small[5];
    size_t n = ucs2_hex_to_utf8("4F60597D", small, sizeof small);
    EXPECT_EQ(std::string(small, n), "你");
}

}  // namespace
