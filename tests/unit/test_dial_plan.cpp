// Dial plans: the digit map file and its conversion, the plans composed from the settings,
// the key-by-key completion test with its latch, and the rewriting of finished numbers.
#include "dialplan/dial_plan.h"

#include "channel/fxo.h"
#include "platform/log.h"
#include "platform/store.h"

#include "board_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// One log line with its level, kept in the order logged so that tests can check sequence as well
// as content.
struct record {
    int level;
    std::string message;
};
// At file scope because count_logged, a free function, reads it. on_log appends to it; SetUp
// empties it, and tests clear it again before the call they examine.
std::vector<record> leveled;

// Compares whole messages, so a line that merely contains the text does not count.
int count_logged(const std::string &message)
{
    int n = 0;
    for (const record &r : leveled)
        n += r.message == message;
    return n;
}

// A copy in a heap block of exactly its size, so that AddressSanitizer sees any read past the
// terminating NUL.
std::unique_ptr<char[]> exact(const std::string &text)
{
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

std::string convert(const std::string &text)
{
    std::vector<char> in(text.begin(), text.end());
    in.push_back('\0');
    // Overwritten by each call. That does no harm because the result is returned as a std::string,
    // a copy.
    static char out[DIGIT_MAP_SIZE];
    int n = parse_dial_plan(in.data(), out);
    // The returned count has to agree with the terminator, since callers may rely on either.
    EXPECT_EQ(n, static_cast<int>(std::strlen(out))) << text;
    return out;
}

// count rules of the form "<prefix>xx..x:|" (14 characters each, distinct prefixes).
std::string filler_rules(int count)
{
    std::string text;
    for (int i = 0; i < count; i++) {
        char rule[32];
        // The remainder keeps the prefix at four digits, so the length stays 4 + 8 + 2 = 14 and
        // the totals worked out in the tests hold. Number 17 gives "0017xxxxxxxx:|".
        std::snprintf(rule, sizeof rule, "%04dxxxxxxxx:|", i % 10000);
        text += rule;
    }
    return text;
}

using settings = std::vector<std::pair<const char *, std::string>>;

// Each test starts with an empty store, no loaded map, a zeroed channel and an empty log. The
// helpers build a plan for one line, counted from 0, and check the returned length against the
// text on the way.
class DialPlanTest : public board_fixture {
protected:
    void SetUp() override
    {
        board_fixture::SetUp();
        fresh_store();
        // The map and its flag are globals of the dial plan code. Left over from an earlier test,
        // they could join that test's rules to the plans of this one.
        std::memset(d_plan_b, 0, sizeof d_plan_b);
        digit_map_loaded = 0;
        std::memset(&channel, 0, sizeof channel);
        leveled.clear();
    }
    void TearDown() override
    {
        std::memset(d_plan_b, 0, sizeof d_plan_b);
        digit_map_loaded = 0;
        board_fixture::TearDown();
    }

    void on_log(int level, const char *function, const char *message) override
    {
        // The base fixture still gets the line, since its own record of the log is separate from
        // leveled.
        board_fixture::on_log(level, function, message);
        leveled.push_back({level, message});
    }

    // Replaces the settings by wiping the directories and opening a new store. This also deletes
    // /tmp/digit_map, so a test that needs both must load the map first; the loaded copy in
    // d_plan_b survives.
    void fresh_store(const settings &values = {})
    {
        store_close();
        std::filesystem::remove_all(at("/etc"));
        std::filesystem::remove_all(at("/tmp"));
        make_dirs({"/etc", "/tmp"});
        ASSERT_EQ(store_open(nullptr), 0);
        // An ASSERT here leaves only this helper. The test goes on with the settings stored so far
        // and is marked as failed.
        for (const auto &[key, value] : values)
            ASSERT_EQ(setsyscfg(key, value.c_str()), 0) << key;
    }
    void write_map(const std::string &text) { write_file("/tmp/digit_map", text); }
    void load_map(const std::string &text)
    {
        write_map(text);
        load_digit_map();
        ASSERT_EQ(digit_map_loaded, 1);
    }
    std::string pstn_plan(int line = 0)
    {
        char plan[DIAL_PLAN_SIZE] = {};
        int n = get_pstn_dial_plan(line, plan);
        EXPECT_EQ(n, static_cast<int>(std::strlen(plan)));
        return plan;
    }
    std::string voip_plan(int line = 0)
    {
        // Unlike the buffers of the other two plan helpers, this one starts uninitialised, so the
        // terminator that strlen finds has to come from get_voip_dial_plan.
        char plan[DIAL_PLAN_SIZE];
        int n = get_voip_dial_plan(line, plan);
        EXPECT_EQ(n, static_cast<int>(std::strlen(plan)));
        return plan;
    }
    std::string default_plan(int line = 0)
    {
        char plan[DEFAULT_PLAN_SIZE] = {};
        int n = get_default_dial_plan(line, plan);
        EXPECT_EQ(n, static_cast<int>(std::strlen(plan)));
        return plan;
    }
    // Carries the latch from one match_dial_rule call to the next. Zeroing it is how these tests
    // begin a new collection.
    fxo_channel channel;
};

TEST(DigitMapText, ConvertsRangeLinesAndCopiesPlainLines)
{
    // A line with a comma is a range: the prefix, given a leading "0" unless it has one, then as
    // many "x" as the number says, then ":|". "755, 8" thus becomes "0755", eight "x" and ":|".
    // The number may be decimal, octal (010 is 8) or hex. A value past 32 bits gives no "x", while
    // -4294967295 wraps to 1 and gives one. Lines without a comma are copied and only lose their
    // newline, so a plain line must bring its own "|" or it runs into the next.
    struct row {
        const char *text, *map;
    } rows[] = {
        {"755, 8", "0755xxxxxxxx:|"},
        {"0755,8", "0755xxxxxxxx:|"},
        {" 21 city, 0x8", "021xxxxxxxx:|"},
        {", 3", "0xxx:|"},
        {"5, 0", "05:|"},
        {"5, -2", "05:|"},
        {"5, 010", "05xxxxxxxx:|"},
        {"5,\t0X3 rest", "05xxx:|"},
        {"5, 0x", "05:|"},
        {"5, - 3", "05:|"},
        // Read as on the 32-bit board whatever the width of long: too large saturates.
        {"5, 4294967297", "05:|"},
        {"5, -4294967295", "05x:|"},
        // Leading white space goes; only a space ends the prefix.
        {"\t 9\t,2", "09\txx:|"},
        {"1, 2, 3", "01xx:|"},
        {"10, 8\n20, 8", "010xxxxxxxx:|020xxxxxxxx:|"},
        {"10, 8\n20, 8\n", "010xxxxxxxx:|020xxxxxxxx:|"},
        {"110|\n755, 8", "110|0755xxxxxxxx:|"},
        {"110\n755, 8", "1100755xxxxxxxx:|"},
        {"110|\r\n13xx|", "110|\r13xx|"},
        {"\n\n", ""},
        {"", ""},
    };
    for (const row &r : rows)
        EXPECT_EQ(convert(r.text), r.map) << '"' << r.text << '"';
}

TEST_F(DialPlanTest, MapLongerThanItsBufferKeepsItsWholeRules)
{
    // 2 + 8176 + 2 = 8180 characters, which leaves 11 of the 8191 the map can hold. "12|34|56|78|"
    // needs 12, so its last rule goes; a plain "110" still fits.
    std::string first = "01" + std::string(8176, 'x') + ":|";  // 8180 characters
    struct row {
        std::string text, map;
        bool cut;
    } rows[] = {
        {"1, 9000\n2, 3", "", true},
        // The plain "110" would run into the rule that no longer fits: it goes with it.
        {"1, 8176\n110\n755, 8", first, true},
        {"1, 8176\n110\n", first + "110", false},
        {"1, 8176\n12|34|56|78|", first + "12|34|56|", true},
        {"1, 0x7fffffff", "", true},
    };
    for (const row &r : rows) {
        leveled.clear();
        EXPECT_EQ(convert(r.text), r.map) << r.text.substr(0, 16);
        // A cut is reported by exactly one log line, however much was lost, and a map that fits
        // logs nothing.
        EXPECT_EQ(leveled.size(), r.cut ? 1u : 0u) << r.text.substr(0, 16);
    }
}

TEST_F(DialPlanTest, LoadingTheMapFile)
{
    load_map("755, 8\n110|\n");
    EXPECT_STREQ(d_plan_b, "0755xxxxxxxx:|110|");
    // Both conditions are needed: a loaded map, and the setting at exactly "1". Here the map is
    // loaded but the store has no such setting.
    EXPECT_EQ(use_load_digit_map(), 0) << "not asked for";
    for (const char *value : {"0", "yes", "1 ", ""}) {
        // The new store wipes the map file but not the map in memory, so the setting alone decides
        // these results.
        fresh_store({{"USE_LOADED_DIGIT_MAP", value}});
        EXPECT_EQ(use_load_digit_map(), 0) << value;
    }
    fresh_store({{"USE_LOADED_DIGIT_MAP", "1"}});
    EXPECT_EQ(use_load_digit_map(), 1);

    // A missing file clears the map silently; the map counts as loaded from before.
    std::filesystem::remove(at("/tmp/digit_map"));
    leveled.clear();
    load_digit_map();
    EXPECT_STREQ(d_plan_b, "");
    EXPECT_EQ(digit_map_loaded, 1);
    EXPECT_TRUE(leveled.empty());
}

TEST_F(DialPlanTest, EmptyMissingAndUnreadableMapFiles)
{
    fresh_store({{"USE_LOADED_DIGIT_MAP", "1"}});
    load_digit_map();
    // With no file the flag keeps its earlier value, which is 0 after SetUp. LoadingTheMapFile
    // shows the other case, where it stays 1.
    EXPECT_EQ(digit_map_loaded, 0);
    EXPECT_TRUE(leveled.empty()) << "a missing file is not worth a line";

    write_map("");
    load_digit_map();
    // An empty file is told apart from a missing one: it logs this line, and the map does not
    // count as loaded.
    EXPECT_EQ(count_logged("No digit map loaded!"), 1);
    EXPECT_EQ(digit_map_loaded, 0);
    EXPECT_EQ(use_load_digit_map(), 0);

    // Opens but cannot be read: loaded, and empty.
    std::filesystem::remove(at("/tmp/digit_map"));
    // A directory in place of the file can be opened for reading, but the read itself fails.
    std::filesystem::create_directory(at("/tmp/digit_map"));
    load_digit_map();
    EXPECT_EQ(digit_map_loaded, 1);
    EXPECT_STREQ(d_plan_b, "");
    EXPECT_EQ(use_load_digit_map(), 1);
}

TEST_F(DialPlanTest, OnlyTheFirst4096BytesOfTheFileCount)
{
    // The range line "5, 8" is cut after its "5" and converts as the plain line it became.
    load_map(std::string(4094, '1') + "\n5, 8\n77, 3\n");
    // The 4094 digits and the newline fill 4095 bytes, so the "5" is byte 4096 and the last one
    // read. Its comma is gone, so it is copied as plain text right after the digits.
    EXPECT_EQ(std::string(d_plan_b), std::string(4094, '1') + "5");
}

TEST_F(DialPlanTest, GetDigitMapPutsTheMapFirstAndCutsAt8191)
{
    std::strcpy(d_plan_b, "0755xxxxxxxx:|");
    char out[DIGIT_MAP_SIZE];
    // 14 characters of map and 15 of plan make 29.
    EXPECT_EQ(get_digit_map(out, "*xx:star_cmd|9x"), 29);
    EXPECT_STREQ(out, "0755xxxxxxxx:|*xx:star_cmd|9x");

    // 585 × 14 + 1 = 8191, a full buffer, so nothing of the plan passed in can be added after it.
    std::string full = filler_rules(585) + "1";  // 8191 characters
    std::strcpy(d_plan_b, full.c_str());
    EXPECT_EQ(get_digit_map(out, "*xx:star_cmd|"), 8191);
    EXPECT_EQ(std::string(out), full);
}

TEST_F(DialPlanTest, VoipPlanBeginsWithTheStarRule)
{
    fresh_store({{"L1_V_DIGIT_MAP", "0xxx|9xx"}, {"L3_V_DIGIT_MAP", ""}});
    EXPECT_EQ(voip_plan(0), "*xx:star_cmd|0xxx|9xx");
    EXPECT_EQ(voip_plan(1), "*xx:star_cmd|");
    EXPECT_EQ(voip_plan(2), "*xx:star_cmd|");

    // 30 rules of 9 characters: the plan keeps the 26 that fit in 255.
    std::string rules;
    for (int i = 0; i < 30; i++)
        rules += std::to_string(1000 + i) + "xxxx|";
    // The star rule takes 13 characters and 26 rules another 234, together 247. A 27th would make
    // 256, one over the limit.
    fresh_store({{"L1_V_DIGIT_MAP", rules}});
    EXPECT_EQ(voip_plan(0), "*xx:star_cmd|" + rules.substr(0, 26 * 9));
    fresh_store({{"L1_V_DIGIT_MAP", std::string(300, '1')}});
    // A single rule of 300 characters cannot fit, and it is left out whole instead of being cut
    // into a shorter rule that would match other numbers.
    EXPECT_EQ(voip_plan(0), "*xx:star_cmd|");
}

TEST_F(DialPlanTest, PstnPlanJoinsTheLineMapAndTheDefaultPlan)
{
    // The settings that make the default plan non-empty. A row without them gets no default part.
    const settings h323 = {{"ENDPOINT_TYPE", "H323"},
                           {"H323_CONFIG_MODE", "SINGLE_MODE"},
                           {"H323_PHONE_NUM", "8001"},
                           {"H323_GW_PREFIX", "99"}};
    const std::string dflt = "8001:-8001|99:-99|";
    // Lengths chosen around the 255 limit: 17 × 14 = 238, and 238 + 12 + 1 = 251. The default
    // rules take 11 and 7 characters. After 238 the first fits (249) and the second does not
    // (256); after 251 neither does.
    std::string p238 = filler_rules(17), p251 = p238 + std::string(12, '7') + "|";
    std::string p255(255, '1');
    struct row {
        const char *name;
        bool p_set;
        std::string p_map;
        bool with_default;
        std::string plan;
    } rows[] = {
        {"separator added", true, "9xxxxxxx", true, "9xxxxxxx|" + dflt},
        {"no doubled separator", true, "9xxxxxxx|", true, "9xxxxxxx|" + dflt},
        {"default alone", false, "", true, dflt},
        {"empty map counts as absent", true, "", true, dflt},
        {"map alone", true, "9xxxxxxx", false, "9xxxxxxx"},
        {"neither", false, "", false, ""},
        {"long map keeps its whole rules", true, filler_rules(20), false, filler_rules(18)},
        {"full map keeps its last rule whole", true, p255, true, p255},
        {"no room for a default rule", true, p251, true, p251},
        {"room for the first default rule", true, p238, true, p238 + "8001:-8001|"},
    };
    for (const row &r : rows) {
        settings values = r.with_default ? h323 : settings{};
        // Sets the map even when it is empty, so that an empty setting and an absent one are two
        // separate rows.
        if (r.p_set)
            values.push_back({"L1_P_DIGIT_MAP", r.p_map});
        fresh_store(values);
        leveled.clear();
        EXPECT_EQ(pstn_plan(0), r.plan) << r.name;
        // The log line holds the finished plan, after joining and cutting.
        EXPECT_EQ(count_logged("dial_plan=" + r.plan), 1) << r.name;
    }

    fresh_store({{"L2_P_DIGIT_MAP", "9xxxxxxx"}});
    EXPECT_EQ(pstn_plan(0), "") << "line 1 reads L1_P_DIGIT_MAP";
    EXPECT_EQ(pstn_plan(1), "9xxxxxxx");
}

TEST_F(DialPlanTest, DefaultPlanBySourceOfTheH323Numbers)
{
    const settings everything = {
        {"H323_PHONE_NUM", "8001"},     {"H323_GW_PREFIX", "99"},
        {"H323_LINE1_NUMBER", "101"},   {"H323_LINE1_GW_PREFIX", "71"},
        {"H323_LINE2_NUMBER", "202"},   {"H323_LINE2_GW_PREFIX", "72"},
        {"H323_L1_IN_G5", "1"},         {"H323_L1_IN_G2", "1"},
        {"H323_L1_IN_G3", "yes"},       {"H323_L2_IN_G3", "1"},
        {"H323_GROUP2_NUMBER", "222"},  {"H323_GROUP2_GW_PREFIX", "2"},
        {"H323_GROUP3_NUMBER", "333"},  {"H323_GROUP5_NUMBER", "555"},
        {"H323_GROUP5_GW_PREFIX", "5"},
    };
    // SINGLE_MODE uses the shared numbers for either line and LINE_MODE those of the line. Another
    // mode, a missing one or one in lower case falls back to the groups, taken in order of their
    // number. An endpoint type other than exactly "H323" gives an empty plan.
    struct row {
        const char *type, *mode;  // null: not set
        int line;
        const char *plan;
    } rows[] = {
        {"SIP", "SINGLE_MODE", 0, ""},
        {nullptr, "SINGLE_MODE", 0, ""},
        {"h323", "SINGLE_MODE", 0, ""},
        {"H323", "SINGLE_MODE", 0, "8001:-8001|99:-99|"},
        {"H323", "SINGLE_MODE", 1, "8001:-8001|99:-99|"},
        {"H323", "LINE_MODE", 1, "202:-202|72:-72|"},
        {"H323", nullptr, 0, "222:-222|2:-2|555:-555|5:-5|"},
        {"H323", "GROUP_MODE", 0, "222:-222|2:-2|555:-555|5:-5|"},
        {"H323", "line_mode", 1, "333:-333|"},
    };
    for (const row &r : rows) {
        settings values = everything;
        if (r.type)
            values.push_back({"ENDPOINT_TYPE", r.type});
        if (r.mode)
            values.push_back({"H323_CONFIG_MODE", r.mode});
        fresh_store(values);
        leveled.clear();
        EXPECT_EQ(default_plan(r.line), r.plan)
            << (r.type ? r.type : "-") << ' ' << (r.mode ? r.mode : "-") << ' ' << r.line;
        // Logged once even when the plan is empty, as in the first three rows.
        EXPECT_EQ(count_logged(std::string("prefix=") + r.plan), 1);
    }
}

TEST_F(DialPlanTest, DefaultPlanKeepsItsFirstWholeRules)
{
    // 2 × 31 + 3 = 65 characters per rule: one fits in 127, the second does not, and the
    // short third is left out too so that the plan stays a beginning of what was asked for.
    std::string a(31, '1'), b(31, '2');
    fresh_store({{"ENDPOINT_TYPE", "H323"},
                 {"H323_CONFIG_MODE", "SINGLE_MODE"},
                 {"H323_PHONE_NUM", a},
                 {"H323_GW_PREFIX", b}});
    EXPECT_EQ(default_plan(), a + ":-" + a + "|");
    fresh_store({{"ENDPOINT_TYPE", "H323"},
                 {"H323_CONFIG_MODE", "SINGLE_MODE"},
                 {"H323_PHONE_NUM", std::string(70, '3')},
                 {"H323_GW_PREFIX", "9"}});
    // The first rule would need 2 × 70 + 3 = 143 characters. The rule for "9" would fit but is not
    // reached, since the plan ends at the first rule that does not.
    EXPECT_EQ(default_plan(), "");
    // Exactly 127 characters still fits: 2 × 62 + 3.
    std::string c(62, '4');
    fresh_store(
        {{"ENDPOINT_TYPE", "H323"}, {"H323_CONFIG_MODE", "SINGLE_MODE"}, {"H323_PHONE_NUM", c}});
    EXPECT_EQ(default_plan(), c + ":-" + c + "|");
}

// One collection: the digits after each key and what match_dial_rule must answer and leave.
struct step {
    // All digits collected so far, not just the new key; a step may skip several keys at once.
    const char *digits;
    // 0 goes on collecting and 1 means a rule of fixed length is complete. 2 comes from the rules
    // that end in "." or "T".
    int result;
    // The channel's prefix_rule, complete_rule and matched_rule after the call. The first is the
    // latch: the rule whose fixed beginning has been dialled.
    const char *prefix, *complete, *matched;
    int exact;
};

struct collection {
    const char *name;
    const char *plan;  // the line's map for the direction
    // 0 puts the plan in L1_P_DIGIT_MAP, 1 in L1_V_DIGIT_MAP, and the same value goes to
    // match_dial_rule.
    int direction;
    std::vector<step> steps;
};

TEST_F(DialPlanTest, CompletionTestWithItsLatch)
{
    const char *pl = "110|13xxxxxxxxx|0xxxxxxxxxx|";
    // Once the digits reach the end of a rule's fixed beginning, that rule is latched and only its
    // completion counts. With "12xxxx|xxx|", "12" latches the first rule, "123" completes "xxx"
    // but still answers 0, and "123456" answers 1. Completion moves the rule from prefix_rule to
    // matched_rule. An exact rule never answers 1: it sets exact_matched, drops the latch and
    // keeps a last rule without "|" from being examined.
    const collection cases[] = {
        {"exact rule equal to the digits",
         pl,
         0,
         {{"1", 0, "", "", "", 0}, {"11", 0, "", "", "", 0}, {"110", 0, "", "", "", 1}}},
        {"latched mobile number",
         pl,
         0,
         {{"1", 0, "", "", "", 0},
          {"13", 0, "13xxxxxxxxx", "", "", 0},
          {"1381234567", 0, "13xxxxxxxxx", "", "", 0},
          {"13812345678", 1, "", "", "13xxxxxxxxx", 0}}},
        {"a completed rule other than the latched one is ignored",
         "12xxxx|xxx|",
         0,
         {{"1", 0, "", "", "", 0},
          {"12", 0, "12xxxx", "", "", 0},
          {"123", 0, "12xxxx", "", "", 0},
          {"12345", 0, "12xxxx", "", "", 0},
          {"123456", 1, "", "", "12xxxx", 0}}},
        {"no fixed beginning, no latch",
         "xxxx|",
         0,
         {{"123", 0, "", "", "", 0}, {"1234", 1, "", "", "", 0}}},
        {"star command",
         nullptr,
         1,
         {{"*", 0, "*xx", "", "", 0},
          {"*1", 0, "*xx", "", "", 0},
          {"*12", 1, "", "", "*xx:star_cmd", 0}}},
        {"later rules take the latch",
         "13xxxx|138xx|",
         0,
         {{"13", 0, "13xxxx", "", "", 0},
          {"138", 0, "138xx", "", "", 0},
          {"1381", 0, "138xx", "", "", 0},
          {"13812", 1, "", "", "138xx", 0}}},
        {"open end",
         "9x.",
         0,
         {{"9", 0, "9x.", "", "", 0}, {"91", 2, "", "", "9x.", 0}, {"9123", 2, "", "", "9x.", 0}}},
        {"terminated length",
         "9xxT|",
         0,
         {{"9", 0, "9xxT", "", "", 0},
          {"91", 0, "9xxT", "", "", 0},
          {"912", 2, "", "", "9xxT", 0},
          {"9123", 0, "", "", "9xxT", 0}}},
        {"set",
         "[1-3]5xx|",
         0,
         {{"2", 0, "", "", "", 0},
          {"25", 0, "[1-3]5xx", "", "", 0},
          {"2512", 1, "", "", "[1-3]5xx", 0}}},
        {"reversed set",
         "[3-1]5xx|",
         0,
         {{"25", 0, "[3-1]5xx", "", "", 0}, {"2512", 1, "", "", "[3-1]5xx", 0}}},
        {"set outside its range", "[1-3]5xx|", 0, {{"45", 0, "", "", "", 0}}},
        {"one-digit set", "[5-5]xx|", 0, {{"5", 0, "[5-5]xx", "", "", 0}}},
        {"one-digit set refuses 4", "[5-5]xx|", 0, {{"4", 0, "", "", "", 0}}},
        {"one-digit set refuses 6", "[5-5]xx|", 0, {{"6", 0, "", "", "", 0}}},
        {"final exact rule is never compared", "12xx|110", 0, {{"110", 0, "", "", "", 0}}},
        {"terminated exact rule is", "12xx|110|", 0, {{"110", 0, "", "", "", 1}}},
        {"final wildcard rule is examined", "110|9xx", 0, {{"912", 1, "", "", "", 0}}},
        {"exact match stops the final rule",
         "110|9xx",
         0,
         {{"110", 0, "", "", "", 1}, {"9", 0, "", "", "", 1}, {"912", 0, "", "", "", 1}}},
        {"an exact match drops the latch",
         "1xx|11|",
         0,
         {{"1", 0, "1xx", "", "", 0}, {"11", 0, "", "", "", 1}}},
        {"empty plan", nullptr, 0, {{"1", 0, "", "", "", 0}, {"1234", 0, "", "", "", 0}}},
    };
    for (const collection &c : cases) {
        fresh_store(c.plan ? settings{{c.direction ? "L1_V_DIGIT_MAP" : "L1_P_DIGIT_MAP", c.plan}}
                           : settings{});
        // Cleared per collection and not per step, because each step depends on the latch and the
        // exact mark left by the one before.
        std::memset(&channel, 0, sizeof channel);
        for (const step &s : c.steps) {
            SCOPED_TRACE(std::string(c.name) + ", digits " + s.digits);
            EXPECT_EQ(match_dial_rule(&channel, s.digits, c.direction), s.result);
            EXPECT_STREQ(channel.prefix_rule, s.prefix);
            EXPECT_STREQ(channel.complete_rule, s.complete);
            EXPECT_STREQ(channel.matched_rule, s.matched);
            EXPECT_EQ(channel.exact_matched, s.exact);
        }
    }
}

TEST_F(DialPlanTest, CompletionLogsEveryRuleThatCompletes)
{
    fresh_store({{"L1_P_DIGIT_MAP", "12xxxx|xxx|"}});
    match_dial_rule(&channel, "12", 0);
    EXPECT_EQ(count_logged("Matched success!"), 0);
    EXPECT_EQ(match_dial_rule(&channel, "123", 0), 0);
    // The line is logged for "xxx" although the latch on "12xxxx" makes the call answer 0. The log
    // therefore does not mean that a number was accepted.
    EXPECT_EQ(count_logged("Matched success!"), 1);
}

TEST_F(DialPlanTest, LatchLeftByAnAbandonedCollectionCarriesOver)
{
    // "13" latches the long rule, which "555" can never complete. Starting a new number does not
    // reset this, so whoever begins a collection has to clear the channel.
    fresh_store({{"L1_P_DIGIT_MAP", "13xxxxxxxxx|xxx|"}});
    EXPECT_EQ(match_dial_rule(&channel, "13", 0), 0);
    // A new collection on the same line without clearing: "xxx" completes but the old latch
    // still holds.
    EXPECT_EQ(match_dial_rule(&channel, "555", 0), 0);
    EXPECT_STREQ(channel.prefix_rule, "13xxxxxxxxx");
}

TEST_F(DialPlanTest, LoadedMapFollowsTheLinePlanInTheCompletionTest)
{
    // Loaded before the store is replaced, since fresh_store deletes the file. The map stays in
    // memory for the rest of the test.
    load_map("755, 8\n");
    fresh_store({{"USE_LOADED_DIGIT_MAP", "1"}, {"L1_P_DIGIT_MAP", "0755xxxxxxxx:-0755|110"}});
    // Both rules complete; the map's, coming last, is the one remembered.
    EXPECT_EQ(match_dial_rule(&channel, "0755", 0), 0);
    EXPECT_STREQ(channel.prefix_rule, "0755xxxxxxxx");
    EXPECT_EQ(match_dial_rule(&channel, "075512345678", 0), 1);
    // The empty action after ":" identifies the map's rule; the line plan's rule with the same
    // pattern would end in ":-0755".
    EXPECT_STREQ(channel.matched_rule, "0755xxxxxxxx:");
    // The join terminates the line plan's last rule, so its exact "110" is compared now.
    std::memset(&channel, 0, sizeof channel);
    EXPECT_EQ(match_dial_rule(&channel, "110", 0), 0);
    EXPECT_EQ(channel.exact_matched, 1);

    // The map is still in memory but switched off. The line plan's own rule is remembered now, and
    // its final "110", with no "|" behind it, is not compared.
    fresh_store({{"USE_LOADED_DIGIT_MAP", "0"}, {"L1_P_DIGIT_MAP", "0755xxxxxxxx:-0755|110"}});
    std::memset(&channel, 0, sizeof channel);
    match_dial_rule(&channel, "0755", 0);
    EXPECT_EQ(match_dial_rule(&channel, "075512345678", 0), 1);
    EXPECT_STREQ(channel.matched_rule, "0755xxxxxxxx:-0755");
    EXPECT_EQ(match_dial_rule(&channel, "110", 0), 0);
    EXPECT_EQ(channel.exact_matched, 0);
}

TEST_F(DialPlanTest, JoinedMapThatDoesNotFitLosesItsLastWholeRule)
{
    // 8191 characters ending in "9876xxxxxxxx:|". With the line plan "9|" and the join's "|"
    // in front, a cut at the limit would leave the torn rule "9876xxxxxxx" to complete
    // eleven-digit numbers.
    std::string map = "|" + filler_rules(584) + "9876xxxxxxxx:|";
    // 1 + 584 × 14 + 14 = 8191, so whatever the line plan puts in front pushes the end of the map
    // past the limit.
    ASSERT_EQ(map.size(), 8191u);
    std::strcpy(d_plan_b, map.c_str());
    digit_map_loaded = 1;
    fresh_store({{"USE_LOADED_DIGIT_MAP", "1"}, {"L1_P_DIGIT_MAP", "9|"}});
    EXPECT_EQ(match_dial_rule(&channel, "98761234567", 0), 0);
    // The rules before it are all there.
    EXPECT_EQ(match_dial_rule(&channel, "0583", 0), 0);
    // The filler prefixes run from 0000 to 0583, so this is the last rule before the one that was
    // dropped.
    EXPECT_EQ(match_dial_rule(&channel, "058312345678", 0), 1);
    EXPECT_STREQ(channel.matched_rule, "0583xxxxxxxx:");
}

TEST(DialRule, LatchTest)
{
    // matched_prefix decides when a latch is taken. The digits must end exactly where the first
    // "x" stands: "13xxx" accepts "13" but neither "1" nor "135". If the pattern ends without an
    // "x", longer digits pass too, so "13" accepts "139". A set counts as one digit of the fixed
    // beginning; one without a range or a closing bracket is refused.
    struct row {
        const char *pattern, *digits;
        int result;
    } rows[] = {
        {"13xxxxxxxxx", "13", 1},
        {"13xxxxxxxxx", "1", 0},
        {"13xxx", "135", 0},
        {"13", "13", 1},
        {"13", "139", 1},
        {"x12", "", 1},
        {"", "", 1},
        {"12", "", 0},
        {"[1-3]5xx", "2", 0},
        {"[1-3]5xx", "25", 1},
        {"[3-1]5xx", "25", 1},
        {"[1-3]5xx", "45", 0},
        {"[5-5]xx", "5", 1},
        {"[5-5]xx", "4", 0},
        {"[5-5]xx", "6", 0},
        {"[0-9]x", "*", 0},
        {"[0-12]x", "9", 1},
        {"[1-3", "2", 0},
        {"[13]x", "1", 0},
        {"[", "1", 0},
        {"1[2-", "12", 0},
        {"X1x", "51", 1},
        {"1x", "1", 1},
        {"1.x", "1.", 1},
    };
    for (const row &r : rows) {
        // Both strings sit in blocks of their exact size, so a scan that runs past an unclosed set
        // is caught and not just answered wrongly.
        auto pattern = exact(r.pattern);
        auto digits = exact(r.digits);
        EXPECT_EQ(matched_prefix(pattern.get(), digits.get()), r.result)
            << r.pattern << " / " << r.digits;
    }
}

TEST(DialRule, CompletionAndRewritingPatternTests)
{
    // The two tests agree on patterns with an "x" and part ways without one: "12" does not
    // complete on "123", but it does select the rule that rewrites "123". A result of 2 marks a
    // match through "." or "T". "9x." still needs a digit for its "x", so "9" gives 0 and "91"
    // gives 2.
    struct row {
        const char *pattern, *digits;
        int whole, prefix;  // match_whole_rule, get_matching_prefix
    } rows[] = {
        {"9x.", "9", 0, 0},
        {"9x.", "91", 2, 2},
        {"9x.", "912345", 2, 2},
        {"9x.T", "91234", 2, 2},
        {"9.1", "91", 0, 0},
        {"9xxT", "91", 0, 0},
        {"9xxT", "912", 2, 2},
        {"9xxT", "9123", 0, 0},
        {"12T", "123", 0, 0},
        {"xxxx", "1234", 1, 1},
        {"xxxx", "12345", 0, 0},
        {"xxxx", "123", 0, 0},
        {"0755xxxxxxxx", "075512345678", 1, 1},
        {"0755xxxxxxxx", "07551234567", 0, 0},
        {"0755xxxxxxxx", "0755123456789", 0, 0},
        // Without "x" a pattern only has to begin the number when rewriting.
        {"[1-3]", "25", 0, 1},
        {"12", "123", 0, 1},
        {"12", "1", 0, 0},
        {"[1-3]x", "253", 0, 0},
        {"[1-3]", "2", 1, 1},
        {"[3-1]", "1", 1, 1},
        {"[3-1]", "3", 1, 1},
        {"[3-1]", "4", 0, 0},
        {"[5-5]", "5", 1, 1},
        {"[5-5]", "6", 0, 0},
        {"[1-35]", "5", 1, 1},
        {"[*#]x", "#5", 1, 1},
        {"[]1", "1", 0, 0},
        {"[-5]", "#", 1, 1},
        {"[-5]", "6", 0, 0},
        // Sets that never end, or end in "-", stop at the end of the pattern.
        {"[12", "2", 1, 1},
        {"[12", "3", 0, 0},
        {"[1-", "-", 1, 1},
        {"[1-", "5", 0, 0},
        {"[", "1", 0, 0},
        {"1[", "1", 0, 0},
        {"9x[", "91", 0, 0},
    };
    for (const row &r : rows) {
        auto pattern = exact(r.pattern);
        auto digits = exact(r.digits);
        EXPECT_EQ(match_whole_rule(pattern.get(), digits.get()), r.whole)
            << r.pattern << " / " << r.digits;
        EXPECT_EQ(get_matching_prefix(pattern.get(), digits.get()), r.prefix)
            << r.pattern << " / " << r.digits;
    }
}

TEST(DialRule, ExactAndLiteralPatterns)
{
    // Only the part before ":" is judged, so the "x" in "110:x" does not matter. A set keeps a
    // rule exact, as its length is still fixed, but the rule is then not literal.
    struct row {
        std::string rule;
        int exact, literal;
    } rows[] = {
        {"110", 1, 1},
        {"110:x", 1, 1},
        {"1x0", 0, 0},
        {"1X0:-1", 0, 0},
        {"12:-x", 1, 1},
        {"", 1, 1},
        {"[1-3]", 1, 0},
        {"9.T", 1, 1},
        {std::string(254, '1') + "x", 0, 0},
        // Judged by the first 255 characters.
        {std::string(255, '1') + "x", 1, 0},
    };
    for (const row &r : rows) {
        // In the last row the "x" is character 256, beyond what is judged, so the rule still
        // passes as exact.
        EXPECT_EQ(is_exact_rule(r.rule.c_str()), r.exact) << r.rule.substr(0, 16);
        EXPECT_EQ(is_literal_pattern(r.rule.c_str()), r.literal) << r.rule.substr(0, 16);
    }
}

TEST_F(DialPlanTest, OneRuleRewritesTheNumber)
{
    // A rule is a pattern, ":" and an action, where "-" strips leading digits and "+" puts digits
    // in front. "9xxxxxxx:-9+0" turns 91234567 into 1234567 and then 01234567. A result of -1
    // leaves the number alone, and 2 reports a star command, also without changing it. Text
    // without a ":" behaves as an action alone, which is why "xxxx" clears "55" although it is not
    // four digits long.
    struct row {
        const char *rule, *number;
        int result;
        const char *after;
    } rows[] = {
        {"8001:-8001", "80011234", 0, "1234"},
        {"8001:-8001", "9001234", -1, "9001234"},
        {"0755xxxxxxxx:", "075512345678", 0, "075512345678"},
        {"0755xxxxxxxx:", "07551234567", -1, "07551234567"},
        {"0755xxxxxxxx:", "0755123456789", -1, "0755123456789"},
        {"9xxxxxxx:-9+0", "91234567", 0, "01234567"},
        {"13xxxxxxxxx:+86", "13812345678", 0, "8613812345678"},
        {"[1-3]:+9", "25", 0, "925"},
        {"[1-3]:+9", "45", -1, "45"},
        {"*xx:star_cmd", "*12", 2, "*12"},
        {"*xx:STAR_CMD and more", "*12", 2, "*12"},
        {"*xx:star_cm", "*12", -1, "*12"},
        {"13xxxxxxxxx:x", "13812345678", 0, ""},
        {"13xxxxxxxxx:X", "1381234567", -1, "1381234567"},
        {"xxxx", "55", 0, ""},
        {"", "1234", 0, "1234"},
        {":", "1234", 0, "1234"},
        {":+0", "", 0, "0"},
        {"9x.:-9", "9123", 0, "123"},
        {"9xxT:-9", "912", 0, "12"},
        {"9xxT:-9", "9123", -1, "9123"},
    };
    for (const row &r : rows) {
        // The number is rewritten in place and may grow, so it needs the full buffer and not one
        // of its own length.
        char number[DIAL_NUMBER_SIZE];
        std::strcpy(number, r.number);
        EXPECT_EQ(apply_dial_rule(number, r.rule), r.result) << r.rule << " / " << r.number;
        EXPECT_STREQ(number, r.after) << r.rule << " / " << r.number;
    }
}

TEST_F(DialPlanTest, ActionForms)
{
    // Digits without a sign are a demand: the number must begin with them but keeps them, so
    // "12+9" makes 91234 of 1234, while "-12+9" makes 934. Strip and insert give the same result
    // in either order. If the strip or demand text is not found, the number stays whole and
    // nothing is inserted.
    struct row {
        const char *action, *number;
        int result;
        const char *after;
    } rows[] = {
        {"-12", "1234", 0, "34"},
        {"-12", "5678", -1, "5678"},
        {"+0", "1234", 0, "01234"},
        {"-12+9", "1234", 0, "934"},
        {"-12+9", "5678", -1, "5678"},
        {"+9-12", "1234", 0, "934"},
        {"+9-12", "5678", -1, "5678"},
        {"12", "1234", 0, "1234"},
        {"12", "5678", -1, "5678"},
        {"12+9", "1234", 0, "91234"},
        {"12+9", "5678", -1, "5678"},
        {"12-1", "1234", 0, "1234"},
        {"12-1", "1334", -1, "1334"},
        // After a demand the "+" belongs to the strip text: "1-1+5" asks for "1+5".
        {"1-1+5", "1+52", 0, "1+52"},
        {"1-1+5", "152", -1, "152"},
        {"", "1234", 0, "1234"},
        {"+", "1234", 0, "1234"},
        {"-", "1234", 0, "1234"},
        {"-+", "1234", 0, "1234"},
        {"x", "1234", -1, "1234"},
    };
    for (const row &r : rows) {
        leveled.clear();
        char number[DIAL_NUMBER_SIZE];
        std::strcpy(number, r.number);
        EXPECT_EQ(digits_normal_process(number, r.action), r.result)
            << r.action << " / " << r.number;
        EXPECT_STREQ(number, r.after) << r.action << " / " << r.number;
        // Each refusal logs this line once and a success does not log it, so the log shows which
        // action failed.
        EXPECT_EQ(count_logged("CHECK POINT"), r.result < 0 ? 1 : 0) << r.action;
    }
    char number[] = "1234";
    // The clear action goes by its first character, "x" or "X", and refuses others without
    // touching the number.
    EXPECT_EQ(digits_clear_process(number, "-12"), -1);
    EXPECT_STREQ(number, "1234");
    EXPECT_EQ(digits_clear_process(number, "Xyz"), 0);
    EXPECT_STREQ(number, "");
    // Case does not matter, but the full word has to stand at the very beginning.
    EXPECT_EQ(star_cmd("Star_Cmd"), 2);
    EXPECT_EQ(star_cmd("star"), -1);
    EXPECT_EQ(star_cmd(" star_cmd"), -1);
}

TEST_F(DialPlanTest, StarAndClearActionsAreLoggedAfterTheFailedDemand)
{
    char number[DIAL_NUMBER_SIZE] = "*12";
    EXPECT_EQ(apply_dial_rule(number, "*xx:star_cmd"), 2);
    // apply_dial_rule tries the action as strip and insert first. That attempt fails and logs its
    // line before the star command is recognised, so a "CHECK POINT" here is no sign of trouble.
    ASSERT_EQ(leveled.size(), 2u);
    EXPECT_EQ(leveled[0].level, DL_CHECK);
    EXPECT_EQ(leveled[0].message, "CHECK POINT");
    EXPECT_EQ(leveled[1].level, DL_INFO);
    EXPECT_EQ(leveled[1].message, "star cmd");

    leveled.clear();
    std::strcpy(number, "1234");
    EXPECT_EQ(apply_dial_rule(number, "xxxx:x"), 0);
    // Clearing the number adds no line of its own, so only the one from the failed first attempt
    // remains.
    ASSERT_EQ(leveled.size(), 1u);
    EXPECT_EQ(leveled[0].message, "CHECK POINT");
}

TEST_F(DialPlanTest, WholePlanRewriting)
{
    // A remembered rule that is not empty is used instead of the plan: with "8xx:+9" remembered,
    // "123" fails although the plan has "1xx:+0". Null and "" both mean that the plan is searched.
    // An empty rule accepts any number unchanged, so a final "|" turns "no match" from -1 into 0,
    // and "||" ends the search before the rules behind it.
    struct row {
        const char *plan, *remembered, *number;
        int result;
        const char *after;
    } rows[] = {
        {"*12:-*|9xxxxxxx:-9+0|", "*xx:star_cmd", "*12", 2, "*12"},
        {"12xx:-12", "", "3456", -1, "3456"},
        {"12xx:-12|", "", "3456", 0, "3456"},
        {"12xx:-12", "", "1234", 0, "34"},
        {"12xx:-12|", "", "1234", 0, "34"},
        {"9xxxxxxx:-9+0|8001:-8001|", "", "80011234", 0, "1234"},
        {"9xxxxxxx:-9+0|8001:-8001|", "", "91234567", 0, "01234567"},
        {"9xxxxxxx:-9+0||8001:-8001", "", "80011234", 0, "80011234"},
        {"", "", "1234", -1, "1234"},
        {"1xx:+0", "8xx:+9", "123", -1, "123"},
        {"0755xxxxxxxx:|*xx:star_cmd|", nullptr, "*01", 2, "*01"},
    };
    for (const row &r : rows) {
        char number[DIAL_NUMBER_SIZE];
        std::strcpy(number, r.number);
        // An exact copy, so a search that steps over the end of an unterminated last rule shows
        // up.
        auto plan = exact(r.plan);
        EXPECT_EQ(dial_plan_matching(number, plan.get(), r.remembered), r.result)
            << r.plan << " / " << (r.remembered ? r.remembered : "(null)") << " / " << r.number;
        EXPECT_STREQ(number, r.after) << r.plan << " / " << r.number;
    }
}

TEST_F(DialPlanTest, WholePlanRewritingLogsWhatItSearches)
{
    char number[DIAL_NUMBER_SIZE] = "1234";
    EXPECT_EQ(dial_plan_matching(number, "", ""), -1);
    // With no plan and no remembered rule the call returns before it logs anything.
    EXPECT_TRUE(leveled.empty());
    EXPECT_EQ(dial_plan_matching(number, "12xx:-12|", "12xx:+7"), 0);
    // The remembered "+7" was applied; the plan's own "-12" would have left "34".
    EXPECT_STREQ(number, "71234");
    EXPECT_EQ(count_logged("dial plan: 12xx:+7 input: 1234"), 1);
}

TEST_F(DialPlanTest, RewrittenNumberIsCutToItsBuffer)
{
    // The beginning of a number routes the call, so a number that grows too long loses its end.
    std::string digits(127, '5');
    char number[DIAL_NUMBER_SIZE];
    std::strcpy(number, digits.c_str());
    EXPECT_EQ(apply_dial_rule(number, "5x.:+86"), 0);
    // 2 + 125 = 127 characters, as many as the buffer took before the rewrite. The inserted "86"
    // stays whole and the last two digits go.
    EXPECT_EQ(std::string(number), "86" + digits.substr(0, 125));

    // Seven characters and the terminator. "0086" and "123" fill it exactly; with "1234567" the
    // result would be 11 long and keeps its first 7.
    char small[8] = "123";
    EXPECT_EQ(dial_plan_matching(small, "1xx:+0086|", "", sizeof small), 0);
    EXPECT_STREQ(small, "0086123");
    std::strcpy(small, "1234567");
    EXPECT_EQ(dial_plan_matching(small, "1x.:+0086|", "", sizeof small), 0);
    EXPECT_STREQ(small, "0086123");

    // A number left as it is keeps its length, even past what a rewrite could hold.
    std::string long_number(300, '7');
    std::vector<char> big(long_number.begin(), long_number.end());
    big.push_back('\0');
    // The action "7" only demands a beginning and rewrites nothing, so the limits on a rewritten
    // number do not apply.
    EXPECT_EQ(apply_dial_rule(big.data(), "7x.:7"), 0);
    EXPECT_EQ(std::string(big.data()), long_number);
    // A rewrite holds at most 255 characters.
    EXPECT_EQ(apply_dial_rule(big.data(), "7x.:-7", 512), 0);
    // Stripping one digit leaves 299, of which the first 255 are kept.
    EXPECT_EQ(std::string(big.data()), std::string(255, '7'));
}

TEST_F(DialPlanTest, OnlyTheFirst255CharactersOfAnActionCount)
{
    // "-9" stands past the 255th character of the action and is ignored: the number need not
    // begin with 9.
    std::string rule = ":+" + std::string(254, '5') + "-9";
    char number[512] = "123";
    EXPECT_EQ(apply_dial_rule(number, rule.c_str(), sizeof number), 0);
    // The "+" and 254 fives are the 255 characters that count. The inserted digits then leave room
    // for one digit of "123" within the 255 a rewrite can hold.
    EXPECT_EQ(std::string(number), std::string(254, '5') + "1");
}

}  // namespace
