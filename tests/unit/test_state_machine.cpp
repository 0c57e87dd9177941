// The state engine on virtual time: dispatch by name, timeouts and their events, digits.
#include "core/state_machine.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/loop.h"

#include "board_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs the state engine on virtual time. Handlers append what they were called with to the thing
// behind their void pointer; a test loads a table, emits events by name or advances the loop, then
// compares the records with the expected order and times. The engine also gets only that pointer
// and finds its machine there, so sm has to stay the first member. Init creates a timer that each
// test must destroy. The log tests capture records with their levels instead, and the last part
// checks descriptors, at run time and in static assertions.
struct thing {
    ata_state_machine sm;
    std::vector<std::string> seen;  // "handler:event" in the order they ran
    // Virtual times of the on_a calls only. The other handlers leave it alone, so it can be
    // shorter than seen.
    std::vector<int64_t> at;
};

// The return values 7 and 8 differ so that the result of ata_emit_event tells which of on_a and
// on_b ran.
int on_a(void *o, const char *event, void *)
{
    thing *t = static_cast<thing *>(o);
    t->seen.push_back(std::string("a:") + event);
    t->at.push_back(clock_now_ms());
    return 7;
}

int on_b(void *o, const char *event, void *)
{
    static_cast<thing *>(o)->seen.push_back(std::string("b:") + event);
    return 8;
}

// Records the argument in place of the event name. The argument must be a terminated string, so an
// event routed here cannot be emitted with a null one.
int on_arg(void *o, const char *, void *arg)
{
    static_cast<thing *>(o)->seen.push_back(std::string("arg:") + static_cast<const char *>(arg));
    return 0;
}

// A table ends at the row with a null event. Two rows here differ only in letter case, which makes
// the order of the rows visible through the handler that answers.
const state_entry first_state[] = {
    {"OnTimedOut", on_a}, {"DTMFKeyPress", on_arg},
    {"GSMIdle", on_b},    {"GSMIDLE", on_a},  // never reached: the first matching row wins
    {nullptr, nullptr},
};

const state_entry quiet_state[] = {
    {"Other", on_b},
    {nullptr, nullptr},
};

// A timeout handler that reloads its own state, as call states do to repeat a prompt.
int reload_self(void *o, const char *, void *);
// The table names the handler and the handler loads the table, hence the declaration ahead of
// both.
const state_entry repeating_state[] = {
    {"OnTimedOut", reload_self},
    {nullptr, nullptr},
};
// The call is recorded before the reload, and the result of the load becomes the result of the
// event. 0x40000000 marks the timeout as milliseconds, so the next one is due 100 ms after this
// one.
int reload_self(void *o, const char *event, void *arg)
{
    on_a(o, event, arg);
    return _ata_load_state(o, "REPEATING STATE", repeating_state, 0x40000000 | 100, 0, nullptr);
}

class StateMachineTest : public board_fixture {
protected:
    // The machine is set up inside the base fixture and its timer destroyed before the base goes
    // away, so the timer exists only while the fixture around it does.
    void SetUp() override
    {
        board_fixture::SetUp();
        ata_state_machine_init(&t);
    }
    void TearDown() override
    {
        destroy_timer(t.sm.timer);
        board_fixture::TearDown();
    }
    thing t;
};

// Init makes the timer but installs no table. An event then returns -1, the same answer as for an
// event that the current table does not list.
TEST_F(StateMachineTest, NothingDispatchesBeforeTheFirstState)
{
    EXPECT_EQ(t.sm.state_table, nullptr);
    EXPECT_NE(t.sm.timer, nullptr);
    EXPECT_EQ(ata_emit_event(&t, "GSMIdle", nullptr), -1);
}

// Both spellings end at the GSMIdle row, which gives 8; the GSMIDLE row below it would have given
// 7. The handler receives the name as it was emitted, not as the table spells it.
TEST_F(StateMachineTest, DispatchIgnoresCaseAndTakesTheFirstMatchingRow)
{
    _ata_load_state(&t, "FIRST STATE", first_state, -1, 1, nullptr);
    EXPECT_EQ(ata_emit_event(&t, "gsmidle", nullptr), 8);
    EXPECT_EQ(ata_emit_event(&t, "GSMIdle", nullptr), 8);
    // An array, because the event argument is a plain void pointer and a string literal would not
    // convert to it.
    char key[] = "5";
    EXPECT_EQ(ata_emit_event(&t, "dtmfkeypress", key), 0);
    EXPECT_EQ(t.seen, std::vector<std::string>({"b:gsmidle", "b:GSMIdle", "arg:5"}));
}

TEST_F(StateMachineTest, UnlistedEventChangesNothingTimerIncluded)
{
    // The timeout of 2 is in seconds and starts at virtual time 0. An unlisted event at 500 ms
    // must not restart it: it is due at 500 + 1500 = 2000, where a restart would move it to 2500.
    _ata_load_state(&t, "FIRST STATE", first_state, 2, 0, nullptr);
    std::strcpy(t.sm.digits, "12");
    loop_advance(500);
    EXPECT_EQ(ata_emit_event(&t, "IPPINFO_RG", nullptr), -1);
    EXPECT_STREQ(t.sm.state_name, "FIRST STATE");
    EXPECT_EQ(t.sm.state_table, first_state);
    EXPECT_STREQ(t.sm.digits, "12");
    loop_advance(1500);
    EXPECT_EQ(t.at, std::vector<int64_t>({2000}));
}

// A plain timeout counts seconds. With the bit 0x40000000 set, the remaining bits count
// milliseconds: 0x400001F4 is 0x1F4, or 500 ms, and 0x400005DC is 1500 ms.
TEST_F(StateMachineTest, TimeoutUnits)
{
    struct {
        int timeout;
        int64_t fires_at;
    } cases[] = {
        {15, 15000}, {0x40000064, 100}, {0x400001F4, 500}, {0x400005DC, 1500}, {1, 1000},
    };
    for (const auto &c : cases) {
        t.at.clear();
        // The clock runs on from case to case, so each firing is measured from its own load.
        int64_t start = clock_now_ms();
        _ata_load_state(&t, "FIRST STATE", first_state, c.timeout, 1, nullptr);
        // One millisecond short of the due time nothing may have run. The long advance after it
        // then shows both the exact time and that the timer does not repeat by itself.
        loop_advance(c.fires_at - 1);
        EXPECT_TRUE(t.at.empty()) << c.timeout;
        loop_advance(100000);
        ASSERT_EQ(t.at.size(), 1u) << c.timeout;  // once per load
        EXPECT_EQ(t.at[0] - start, c.fires_at) << c.timeout;
    }
}

// A timeout is dispatched like an emitted event: the name given at the load is matched ignoring
// case and reaches the handler in the spelling of the load. A null name stands for OnTimedOut.
TEST_F(StateMachineTest, TimeoutRaisesTheStatesOwnEventInAnyCase)
{
    _ata_load_state(&t, "FIRST STATE", first_state, 1, 1, "gsmidle");
    loop_advance(1000);
    _ata_load_state(&t, "FIRST STATE", first_state, 1, 1, "ontimedout");
    loop_advance(1000);
    _ata_load_state(&t, "FIRST STATE", first_state, 1, 1, nullptr);
    EXPECT_STREQ(t.sm.timeout_event, "OnTimedOut");
    loop_advance(1000);
    EXPECT_EQ(t.seen, std::vector<std::string>({"b:gsmidle", "a:ontimedout", "a:OnTimedOut"}));
}

TEST_F(StateMachineTest, LoadWithoutTimeoutStopsThePreviousOne)
{
    _ata_load_state(&t, "FIRST STATE", first_state, 5, 1, nullptr);
    loop_advance(1000);
    // This load comes 1 second into a 5 second timeout. Had the old timer survived, it would fire
    // 4 seconds later, well inside the 60 seconds that follow, and on_a would record it.
    _ata_load_state(&t, "FIRST STATE", first_state, -1, 1, nullptr);
    loop_advance(60000);
    EXPECT_TRUE(t.at.empty());
    _ata_load_state(&t, "FIRST STATE", first_state, 5, 1, nullptr);
    _ata_load_state(&t, "QUIET STATE", quiet_state, 0, 1, nullptr);
    loop_advance(60000);
    EXPECT_TRUE(t.seen.empty());
}

// The load happens while the timer's own event is being handled, so the engine must accept a new
// timeout at that point. Each period counts from the firing before it, and 350 ms ends ahead of
// the fourth at 400.
TEST_F(StateMachineTest, HandlerMayReloadItsOwnStateFromTheTimeout)
{
    _ata_load_state(&t, "REPEATING STATE", repeating_state, 0x40000000 | 100, 1, nullptr);
    loop_advance(350);
    EXPECT_EQ(t.at, std::vector<int64_t>({100, 200, 300}));
}

TEST_F(StateMachineTest, LongTimeoutEventNameIsCutTo127)
{
    std::string name(200, 'x');
    // A length of exactly 127 also shows that the shortened name is still terminated.
    _ata_load_state(&t, "FIRST STATE", first_state, -1, 1, name.c_str());
    EXPECT_EQ(std::strlen(t.sm.timeout_event), 127u);
    EXPECT_EQ(std::string(t.sm.timeout_event), name.substr(0, 127));
}

// The argument after the timeout decides: 0 keeps the digits collected so far, 1 clears them.
TEST_F(StateMachineTest, DigitsAreKeptOrCleared)
{
    _ata_load_state(&t, "FIRST STATE", first_state, -1, 1, nullptr);
    std::strcpy(t.sm.digits, "0123");
    _ata_load_state(&t, "QUIET STATE", quiet_state, -1, 0, nullptr);
    EXPECT_STREQ(t.sm.digits, "0123");
    _ata_load_state(&t, "QUIET STATE", quiet_state, -1, 1, nullptr);
    // The whole array is checked, not just its first character, so no old digit may remain behind
    // the terminator.
    for (char c : t.sm.digits)
        ASSERT_EQ(c, 0);
}

// replace_state merges rows into a table by event name, while reload_state puts a new table in
// place of the old one. A, B, C, D and the terminator take five of the six rows.
TEST(StateTables, ResetReloadAndReplace)
{
    state_entry table[6] = {{"A", on_a}, {"B", on_b}, {nullptr, nullptr}, {}, {}, {}};

    // Only the handler of a matching row changes. B keeps its own spelling although the source
    // says b, and C and D are appended, which moves the terminator from index 2 to index 4.
    const state_entry source[] = {{"b", on_a}, {"C", on_b}, {"D", on_b}, {nullptr, nullptr}};
    replace_state(table, source);
    EXPECT_STREQ(table[0].event, "A");
    EXPECT_EQ(table[1].handler, on_a);  // "b" matched "B" ignoring case
    EXPECT_STREQ(table[1].event, "B");
    EXPECT_STREQ(table[2].event, "C");  // new rows go over the terminator, in order
    EXPECT_STREQ(table[3].event, "D");
    EXPECT_EQ(table[4].event, nullptr);

    const state_entry shorter[] = {{"X", on_b}, {nullptr, nullptr}};
    // The rows behind the shorter table must be emptied too; otherwise the old C and D would still
    // stand after the terminator.
    reload_state(table, shorter);
    EXPECT_STREQ(table[0].event, "X");
    for (int i = 1; i < 6; i++)
        EXPECT_EQ(table[i].event, nullptr) << i;

    reset_state_entry(table);
    EXPECT_EQ(table[0].event, nullptr);
    EXPECT_EQ(table[0].handler, nullptr);
}

// The log of a named machine: what a field engineer reads to follow one line.
// The log with each record's level.
class StateMachineLog : public board_fixture {
protected:
    // The base fixture still gets each record; this only adds a copy with its level. The function
    // name is left out, so the expected lists hold nothing but level and text.
    void on_log(int level, const char *function, const char *message) override
    {
        board_fixture::on_log(level, function, message);
        leveled.push_back({level, message});
    }
    std::vector<std::pair<int, std::string>> leveled;
};

// The load keeps the name BLINK STATE but installs repeating_state, which has no Step row. That is
// why the test loads another table before it emits Step again.
int blink(void *o, const char *, void *)
{
    return _ata_load_state(o, "BLINK STATE", repeating_state, 0x40000000 | 100, 0, "Step");
}
int leave(void *o, const char *, void *)
{
    return _ata_load_state(o, "QUIET STATE", quiet_state, -1, 0, nullptr);
}
const state_entry blink_state[] = {
    {"Step", blink},
    {"Stop", leave},
    {nullptr, nullptr},
};

TEST_F(StateMachineLog, NamedTransitionsIgnoredEventsAndPeriodicStepsAtTheTraceLevel)
{
    thing t;
    ata_state_machine_init(&t, "line 2");
    // Events matching this name are the periodic ones, again ignoring case: the emitted "step" is
    // logged at the trace level as well.
    t.sm.trace_event = "Step";
    log_set_level(DL_TRACE);
    leveled.clear();

    _ata_load_state(&t, "BLINK STATE", blink_state, -1, 0, nullptr);
    EXPECT_EQ(ata_emit_event(&t, "step", nullptr), 0);    // restarts its state: trace
    EXPECT_EQ(ata_emit_event(&t, "Other", nullptr), -1);  // not listed: logged, ignored
    const state_entry step_leaves[] = {{"Step", leave}, {nullptr, nullptr}};
    // The name stays the same here, yet the change is logged at the debug level, because the load
    // comes from the test and not from the handler of a periodic event.
    _ata_load_state(&t, "BLINK STATE", step_leaves, -1, 0, nullptr);
    EXPECT_EQ(ata_emit_event(&t, "Step", nullptr), 0);   // leaves its state: debug
    EXPECT_EQ(ata_emit_event(&t, "Step", nullptr), -1);  // periodic and ignored: trace

    // The braces hold the state the machine was in before the record's change, or "-" ahead of the
    // first load.
    std::vector<std::pair<int, std::string>> expected = {
        {DL_DEBUG, "line 2{-}: state change to BLINK STATE"},
        {DL_TRACE, "line 2{BLINK STATE}: event step"},
        {DL_TRACE, "line 2{BLINK STATE}: state change to BLINK STATE"},
        {DL_DEBUG, "line 2{BLINK STATE}: event Other ignored"},
        {DL_DEBUG, "line 2{BLINK STATE}: state change to BLINK STATE"},
        {DL_TRACE, "line 2{BLINK STATE}: event Step"},
        {DL_DEBUG, "line 2{BLINK STATE}: state change to QUIET STATE"},
        {DL_TRACE, "line 2{QUIET STATE}: event Step ignored"},
    };
    EXPECT_EQ(leveled, expected);

    // At the debug level the periodic steps leave nothing; an unnamed machine is "-".
    log_set_level(DL_DEBUG);
    leveled.clear();
    thing plain;
    ata_state_machine_init(&plain, nullptr);
    _ata_load_state(&plain, "BLINK STATE", blink_state, -1, 0, nullptr);
    _ata_load_state(&t, "BLINK STATE", blink_state, -1, 0, nullptr);
    // The Step event and the restart it causes are both trace records, so at the debug level only
    // the two loads above remain in the list.
    ata_emit_event(&t, "Step", nullptr);
    EXPECT_EQ(leveled, (std::vector<std::pair<int, std::string>>{
                           {DL_DEBUG, "-{-}: state change to BLINK STATE"},
                           {DL_DEBUG, "line 2{QUIET STATE}: state change to BLINK STATE"},
                       }));

    // These machines are locals of the test, so the timers are destroyed here and not by the
    // fixture.
    destroy_timer(t.sm.timer);
    destroy_timer(plain.sm.timer);
}

// Two tables under one name, as a line's dial state has them, and a state with one table.
constexpr state_entry keys_state[] = {{"OnTimedOut", on_a}, {"Key", on_b}, {nullptr, nullptr}};
constexpr state_entry keys2_state[] = {{"Again", on_a}, {"Key", on_b}, {nullptr, nullptr}};
constexpr state_entry calm_state[] = {{"Other", on_b}, {nullptr, nullptr}};
// The third field names the table and is set where two descriptors share a state name. A null
// event, the last field, means OnTimedOut.
constexpr state_desc KEYS = {"KEYS STATE", keys_state, "keys_state", ata_seconds(5), nullptr};
constexpr state_desc KEYS2 = {"KEYS STATE", keys2_state, "keys2_state", ata_ms(250), "Again"};
constexpr state_desc CALM = {"CALM STATE", calm_state, nullptr, ATA_NO_TIMEOUT, nullptr};
// The time is left open and has to come from ata_enter_state_timed, while the event it raises is
// already fixed.
constexpr state_desc CALM_FOR_A_WHILE = {"CALM STATE", calm_state, nullptr, ATA_TIMEOUT_AT_LOAD,
                                         "Other"};

// The table name appears only in the log, after a slash. state_name keeps the bare KEYS STATE for
// both tables, so code comparing it sees one state.
TEST_F(StateMachineLog, ATableSharingItsNameWithAnotherIsNamedBesideIt)
{
    thing t;
    ata_state_machine_init(&t, "line 1");
    log_set_level(DL_DEBUG);
    leveled.clear();

    ata_enter_state(&t, KEYS2, ATA_CLEAR_DIGITS);
    EXPECT_EQ(ata_emit_event(&t, "Key", nullptr), 8);
    EXPECT_EQ(ata_emit_event(&t, "Other", nullptr), -1);
    ata_enter_state(&t, KEYS, ATA_KEEP_DIGITS);
    EXPECT_STREQ(t.sm.state_name, "KEYS STATE");  // what the status and STATE report
    ata_enter_state(&t, CALM, ATA_KEEP_DIGITS);
    ata_emit_event(&t, "Key", nullptr);

    EXPECT_EQ(leveled, (std::vector<std::pair<int, std::string>>{
                           {DL_DEBUG, "line 1{-}: state change to KEYS STATE/keys2_state"},
                           {DL_DEBUG, "line 1{KEYS STATE/keys2_state}: event Key"},
                           {DL_DEBUG, "line 1{KEYS STATE/keys2_state}: event Other ignored"},
                           {DL_DEBUG, "line 1{KEYS STATE/keys2_state}: state change to "
                                      "KEYS STATE/keys_state"},
                           {DL_DEBUG, "line 1{KEYS STATE/keys_state}: state change to CALM STATE"},
                           {DL_DEBUG, "line 1{CALM STATE}: event Key ignored"},
                       }));

    destroy_timer(t.sm.timer);
}

// An LED's machine echoes its line: all it logs is trace, ignored events included.
TEST_F(StateMachineLog, AnEchoingMachineLogsAtTheTraceLevel)
{
    thing t;
    ata_state_machine_init(&t, "led 1");
    // Set after init and before the first load, so that even the first state change goes out at
    // the trace level.
    t.sm.log_level = DL_TRACE;
    log_set_level(DL_TRACE);
    leveled.clear();
    ata_enter_state(&t, CALM, ATA_KEEP_DIGITS);
    ata_emit_event(&t, "Other", nullptr);
    ata_emit_event(&t, "SYNC", nullptr);
    EXPECT_EQ(leveled, (std::vector<std::pair<int, std::string>>{
                           {DL_TRACE, "led 1{-}: state change to CALM STATE"},
                           {DL_TRACE, "led 1{CALM STATE}: event Other"},
                           {DL_TRACE, "led 1{CALM STATE}: event SYNC ignored"},
                       }));
    destroy_timer(t.sm.timer);
}

// KEYS2 is entered at 0 and times out at 250 ms; KEYS is entered there and times out 5 seconds
// later, at 5250. The third timeout runs on_b, which records no time, so at has two entries where
// seen has three.
TEST_F(StateMachineTest, DescriptorsCarryTimeoutEventAndDigitsRuleOfTheirLoad)
{
    std::strcpy(t.sm.digits, "12");
    ata_enter_state(&t, KEYS2, ATA_KEEP_DIGITS);
    EXPECT_STREQ(t.sm.timeout_event, "Again");
    EXPECT_STREQ(t.sm.digits, "12");
    loop_advance(250);
    ata_enter_state(&t, KEYS, ATA_CLEAR_DIGITS);
    EXPECT_STREQ(t.sm.timeout_event, "OnTimedOut");
    EXPECT_STREQ(t.sm.digits, "");
    loop_advance(5000);
    // A timeout known only at the load: the load's, with the descriptor's event.
    ata_enter_state_timed(&t, CALM_FOR_A_WHILE, ata_ms(40), ATA_KEEP_DIGITS);
    loop_advance(40);
    EXPECT_EQ(t.seen, std::vector<std::string>({"a:Again", "a:OnTimedOut", "b:Other"}));
    EXPECT_EQ(t.at, std::vector<int64_t>({250, 5250}));

    // The same descriptor loaded without the timeout it needs: the fault is in the log, and
    // no timer runs with a made-up value.
    records.clear();
    ata_enter_state(&t, CALM_FOR_A_WHILE, ATA_KEEP_DIGITS);
    // Ten minutes pass without a fourth entry in seen.
    loop_advance(600000);
    EXPECT_EQ(t.seen.size(), 3u);
    EXPECT_NE(std::find(records.begin(), records.end(), "CALM STATE: loaded without its timeout"),
              records.end());
}

// What the compiler refuses in a module's descriptors: a timeout that no row takes, so that
// the machine would stay in the state for good.
constexpr state_desc KEYS_UNTAKEN_TIMEOUT = {"KEYS STATE", keys2_state, "keys2_state",
                                             ata_seconds(5), nullptr};
// The time is unknown until the load but the event is not: null means OnTimedOut, which calm_state
// lacks, so this can be refused early.
constexpr state_desc CALM_UNTAKEN_AT_LOAD = {"CALM STATE", calm_state, nullptr, ATA_TIMEOUT_AT_LOAD,
                                             nullptr};
// The row is spelled Again. The check has to ignore case as dispatch does, or it would refuse a
// timeout that the machine takes.
constexpr state_desc KEYS2_IN_OTHER_CASE = {"KEYS STATE", keys2_state, "keys2_state", ata_ms(250),
                                            "AGAIN"};

TEST(StateDescriptors, TimeoutsAreCheckedAtCompileTime)
{
    // CALM passes without an OnTimedOut row because it has no timeout. In the next assertion one
    // bad descriptor fails the list although KEYS beside it is sound.
    static_assert(ata_timeouts_taken({KEYS, KEYS2, CALM, CALM_FOR_A_WHILE, KEYS2_IN_OTHER_CASE}));
    static_assert(!ata_timeouts_taken({KEYS, KEYS_UNTAKEN_TIMEOUT}));
    static_assert(!ata_timeouts_taken({CALM_UNTAKEN_AT_LOAD}));
}

}  // namespace
