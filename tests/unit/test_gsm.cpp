// The module controller on virtual time: the power-up timeline on the GPIO lines, supervision
// by heartbeats, the command queue's pacing, the network poll, the settings sequence and the
// call states. Line levels and written commands are read from the log records the daemon
// makes for them ("id=%d state=%d" before each GPIO write, the framed line before each write
// to the module), stamped with the virtual time at which they were made.
#include "channel/fxo.h"
#include "core/coordinator.h"
#include "gsm/console.h"
#include "gsm/gpio.h"
#include "gsm/gsm.h"
#include "platform/clock.h"
#include "platform/loop.h"

#include "../settings_support.h"
#include "board_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// One log-derived event with the virtual time at which it was logged. Equality covers both time
// and text, so a whole timeline can be checked with a single vector comparison.
struct stamped {
    int64_t ms;
    std::string text;
    bool operator==(const stamped &o) const { return ms == o.ms && text == o.text; }
};

// gtest finds this operator when a comparison fails and prints readable entries instead of raw
// bytes.
std::ostream &operator<<(std::ostream &os, const stamped &s)
{
    return os << "{" << s.ms << " ms, \"" << s.text << "\"}";
}

std::vector<stamped> written;  // commands as written, without CR LF
std::vector<stamped> levels;   // "5=1": line 5 driven to 1
std::vector<std::string> messages;

// The commands written and the line levels driven, read from the log.
void note(const char *message)
{
    std::string m = message;
    messages.push_back(m);
    int id, state;
    if (m.size() >= 2 && m.compare(m.size() - 2, 2, "\r\n") == 0)
        written.push_back({clock_now_ms(), m.substr(0, m.size() - 2)});
    else if (std::sscanf(message, "id=%d state=%d", &id, &state) == 2)
        levels.push_back({clock_now_ms(), std::to_string(id) + "=" + std::to_string(state)});
}

class GsmTest : public board_fixture {
protected:
    void SetUp() override
    {
        board_fixture::SetUp();
        // A port that takes every write and never answers: what is written is read from
        // the log, and nothing comes back unless a test parses it in.
        std::filesystem::create_symlink("/dev/null", at("/dev/ttyS0"));
        written.clear();
        levels.clear();
        messages.clear();
    }
    void TearDown() override
    {
        // The module lets go of the status line's descriptor before it closes.
        gsm_close();
        if (status_pair[0] >= 0) {
            close(status_pair[0]);
            close(status_pair[1]);
        }
        gpio_fd = -1;
        board_fixture::TearDown();
    }

    void on_log(int level, const char *function, const char *message) override
    {
        board_fixture::on_log(level, function, message);
        note(message);
    }

    // The GPIO descriptor becomes one end of a socket pair, so a test can raise status-line
    // interrupts by writing 4-byte records to the other end.
    void with_status_line(const char *id)
    {
        set("GSM_ST", id);
        // SOCK_SEQPACKET keeps record boundaries, so each 4-byte write is read back as one whole
        // record and two interrupts cannot run together.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, status_pair), 0);
        gpio_fd = status_pair[0];
    }
    // Only queues the record on the socket; the tests call loop_advance() afterwards so that the
    // controller can pick it up.
    void interrupt()
    {
        const unsigned char record[4] = {8, 0, 0, 0};
        ASSERT_EQ(write(status_pair[1], record, sizeof record), 4);
    }

    void start() { ASSERT_NE(gsm_init(&channel), nullptr); }

    // Runs the power-up to its end (power key pulse over) with a known model, so that
    // heartbeats ask nothing more.
    void start_idle()
    {
        set("GSM_MODEL", "GTM900B");
        start();
        loop_advance(5000);
        ASSERT_STREQ(gsm->machine.state_name, "GSM IDLE STATE");
        written.clear();
        levels.clear();
    }

    std::vector<std::string> commands_between(int64_t from, int64_t to)
    {
        std::vector<std::string> out;
        for (const stamped &s : written)
            if (s.ms >= from && s.ms < to)
                out.push_back(s.text);
        return out;
    }

    // Earliest time at or after from at which exactly this command was written, or -1 if there was
    // none. It relies on written being in time order, which holds because capture() appends as the
    // clock moves forward.
    int64_t first_time_of(const std::string &text, int64_t from = 0)
    {
        for (const stamped &s : written)
            if (s.text == text && s.ms >= from)
                return s.ms;
        return -1;
    }

    fxo_channel channel = {};
    // -1 marks that no pair was opened, which TearDown checks before closing.
    int status_pair[2] = {-1, -1};
};

// Times relative to t0.
std::vector<stamped> since(const std::vector<stamped> &v, int64_t t0)
{
    // The clock keeps running from one case to the next, so shifting by t0 lets every case state
    // its expected times from zero.
    std::vector<stamped> out;
    for (const stamped &s : v)
        out.push_back({s.ms - t0, s.text});
    return out;
}

TEST_F(GsmTest, PowerUpFollowsItsTimelineOnTheConfiguredLines)
{
    struct {
        const char *reset;
        const char *power;
        std::string reset_id;
        std::string power_id;
    } cases[] = {
        {nullptr, nullptr, "6", "5"},
        {"12", "13", "12", "13"},
        {"", "", "6", "5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reset_id);
        set("GSM_RESET", c.reset);
        set("GSM_PW", c.power);
        int64_t t0 = clock_now_ms();
        start();
        EXPECT_STREQ(gsm->machine.state_name, "GSM INIT STATE");
        loop_advance(5000);
        std::vector<stamped> want = {{0, c.reset_id + "=1"},
                                     {0, c.power_id + "=0"},
                                     {3000, c.power_id + "=1"},
                                     {5000, c.power_id + "=0"}};
        EXPECT_EQ(since(levels, t0), want);
        EXPECT_EQ(first_time_of("AT+CGMM", t0) - t0, 1000);
        EXPECT_STREQ(gsm->machine.state_name, "GSM IDLE STATE");
        gsm_close();
        levels.clear();
        written.clear();
    }
}

TEST_F(GsmTest, ModelReportEndsPowerUpAtOnceAndIsStoredToItsLineEnd)
{
    struct {
        int64_t report_at;
        const char *report;
        std::vector<stamped> levels;
        const char *state_at_6s;
    } cases[] = {
        // A module that already runs answers the first AT+CGMM: no power key pulse.
        {1500, "GTM900B\r", {{0, "6=1"}, {0, "5=0"}}, "GSM IDLE STATE"},
        // Between the two edges the pulse is cut short and the key stays pressed.
        {4000, "GTM900B\r", {{0, "6=1"}, {0, "5=0"}, {3000, "5=1"}}, "GSM IDLE STATE"},
        // Another model is noted but does not end the power-up.
        {1500,
         "SIM900\r",
         {{0, "6=1"}, {0, "5=0"}, {3000, "5=1"}, {5000, "5=0"}},
         "GSM IDLE STATE"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.report);
        set("GSM_MODEL", nullptr);
        int64_t t0 = clock_now_ms();
        start();
        loop_advance(c.report_at);
        emit_event_to_gsm("ATCGMM", const_cast<char *>(c.report));
        std::string stored = c.report;
        stored.pop_back();
        EXPECT_EQ(setting("GSM_MODEL"), stored);
        loop_advance(6000 - c.report_at);
        EXPECT_EQ(since(levels, t0), c.levels);
        EXPECT_STREQ(gsm->machine.state_name, c.state_at_6s);
        gsm_close();
        levels.clear();
    }
}

TEST_F(GsmTest, WithoutStatusLineTheTimerKeepsTheModuleAliveForever)
{
    set("GSM_ST", nullptr);
    start_idle();
    // Three minutes is nine times the 20 s after which a silent status line would cause a power
    // cycle. No level change and no GSM_STATUS means that supervision did not trip once.
    loop_advance(180000);
    EXPECT_STREQ(gsm->machine.state_name, "GSM IDLE STATE");
    EXPECT_TRUE(levels.empty());
    EXPECT_EQ(setting("GSM_STATUS"), "(absent)");
}

// With idle at 0, the interrupt at 15000 moves the deadline to 35000 and the signal report at
// 30000 moves it to 50000. Without either of them the module would have been declared lost
// earlier.
TEST_F(GsmTest, SilentStatusLinePowerCyclesTheModuleAfter20Seconds)
{
    with_status_line("3");
    start_idle();
    int64_t idle_at = clock_now_ms();
    // An interrupt and a signal report each restart the 20 s.
    loop_advance(15000);
    interrupt();
    loop_advance(15000);
    parse_tty_info(&channel, "+CSQ: 20,99\r");
    // Stopping one millisecond short and then advancing by one pins the deadline exactly, not just
    // to the nearest tick.
    loop_advance(19999);
    EXPECT_STREQ(gsm->machine.state_name, "GSM IDLE STATE");
    EXPECT_EQ(setting("GSM_STATUS"), "(absent)");
    loop_advance(1);
    int64_t lost_at = clock_now_ms();
    EXPECT_EQ(lost_at - idle_at, 50000);
    EXPECT_EQ(setting("GSM_STATUS"), "LOGOUT");
    loop_advance(3000);
    // The power cycle repeats the 2 s key pulse, starting one second after the loss, and is back
    // in idle when the pulse ends.
    std::vector<stamped> want = {{1000, "5=1"}, {3000, "5=0"}};
    EXPECT_EQ(since(levels, lost_at), want);
    EXPECT_STREQ(gsm->machine.state_name, "GSM IDLE STATE");
}

// Sixty seconds without a heartbeat is three times the idle limit, yet during an incoming call it
// must neither power-cycle the module nor change the state. The interrupt that follows must not
// move it back to idle either.
TEST_F(GsmTest, HeartbeatsOutsideIdleAreIgnored)
{
    with_status_line("3");
    start_idle();
    ata_emit_event(gsm, "GSMInCall", nullptr);
    loop_advance(60000);
    interrupt();
    loop_advance(1000);
    EXPECT_STREQ(gsm->machine.state_name, "GSM PRE IN CALL STATE");
    EXPECT_TRUE(levels.empty());
}

// A command's delay is the wait after it, before the next one. AT+A takes the default of 1000, so
// AT+B follows at 3000; AT+B holds the queue for 10000, so AT+C goes out at 13000. Any negative
// delay means the default, and a null text must not disturb the order.
TEST_F(GsmTest, QueueWritesOneCommandPerTickAndHoldsForItsDelay)
{
    set("GSM_MODEL", "GTM900B");
    start();
    gsm_push_cmd("AT+A", -1);
    gsm_push_cmd("AT+B", 10000);
    gsm_push_cmd("AT+C", -5);
    gsm_push_cmd(nullptr, -1);
    loop_advance(14000);
    std::vector<stamped> want = {
        {1000, "AT+CGMM"}, {2000, "AT+A"}, {3000, "AT+B"}, {13000, "AT+C"}};
    // Compares just the first four, because a network poll may also have been written by 14000.
    EXPECT_EQ(std::vector<stamped>(written.begin(), written.begin() + 4), want);
}

TEST_F(GsmTest, CommandRecordsCopyTheirTextAndDefaultTheirDelay)
{
    char text[] = "AT+CSQ";
    gsm_cmd *cmd = cmd_create(text, -1);
    ASSERT_NE(cmd, nullptr);
    // Changing the caller's buffer after creation shows that the record holds its own copy of the
    // text.
    text[0] = 'X';
    EXPECT_STREQ(cmd->text, "AT+CSQ");
    EXPECT_EQ(cmd->delay, 1000);
    cmd_destory(cmd);
    cmd = cmd_create("ATH", 0);
    ASSERT_NE(cmd, nullptr);
    // Zero is a real delay and is kept; the default replaces negative values.
    EXPECT_EQ(cmd->delay, 0);
    cmd_destory(cmd);
    // Without a module there is no queue to take it.
    EXPECT_EQ(gsm_push_cmd("AT", -1), -1);
}

TEST_F(GsmTest, NetworkPollAlternatesRegistrationAndSignalEvery5Seconds)
{
    set("GSM_MODEL", "GTM900B");
    start();
    loop_advance(31000);
    std::vector<stamped> polls;
    for (const stamped &s : written)
        if (s.text != "AT+CGMM")
            polls.push_back(s);
    // Six polls 5 s apart span 25 s, so within 31 s the first one must come no later than 6000.
    ASSERT_EQ(polls.size(), 6u);
    for (size_t i = 0; i < polls.size(); i++) {
        // Even positions ask for registration and odd ones for signal quality, starting with
        // registration.
        EXPECT_EQ(polls[i].text, i % 2 ? "AT+CSQ" : "AT+CREG?") << i;
        if (i > 0) {
            EXPECT_EQ(polls[i].ms - polls[i - 1].ms, 5000) << i;
        }
    }
}

TEST_F(GsmTest, SettingsSequenceIsQueuedOnceAfterLoginWithItsDelays)
{
    start_idle();
    loop_advance(30000);
    EXPECT_EQ(first_time_of("AT+CMGF=1"), -1) << "queued before registration";

    int64_t login_at = clock_now_ms();
    parse_tty_info(&channel, "+CREG: 0,1\r");
    EXPECT_EQ(setting("GSM_STATUS"), "LOGIN");
    loop_advance(60000);
    const struct {
        const char *text;
        int gap;  // ms after the previous one
    } sequence[] = {
        {"AT+CSQ", 0},         {"AT+CMGF=1", 10000},     {"AT+CNMI=2,2,,1", 3000},
        {"AT+CSQ", 2000},      {"AT%NFI=0,-12,1", 1000}, {"AT+CLIP=1", 1000},
        {"AT+CCFC=0,4", 1000}, {"AT+CSQ", 5000},
    };
    int64_t first = first_time_of("AT+CMGF=1", login_at);
    ASSERT_GT(first, 0);
    size_t at = 0;
    while (at < written.size() && written[at].ms < first)
        at++;
    ASSERT_GT(at, 0u);
    at--;  // the AT+CSQ that opens the sequence
    EXPECT_LE(written[at].ms - login_at, 6000) << "starts within 5 s of the poll after login";
    for (size_t i = 0; i < std::size(sequence); i++, at++) {
        ASSERT_LT(at, written.size());
        EXPECT_EQ(written[at].text, sequence[i].text) << i;
        if (i > 0) {
            EXPECT_EQ(written[at].ms - written[at - 1].ms, sequence[i].gap) << i;
        }
    }
    int cmgf = 0;
    for (const stamped &s : written)
        cmgf += s.text == "AT+CMGF=1";
    EXPECT_EQ(cmgf, 1);
}

TEST_F(GsmTest, PduModeChangesOnlyTheMessageFormatOfTheSettings)
{
    struct {
        const char *value;
        const char *format;
        int pdu;
    } cases[] = {{"1", "AT+CMGF=0", 1}, {"01", "AT+CMGF=1", 0}, {"yes", "AT+CMGF=1", 0}};
    start_idle();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        set("SMS_PDU", c.value);
        gsm->sms_mode_set = 0;
        written.clear();
        parse_tty_info(&channel, "+CREG: 0,1\r");
        loop_advance(40000);
        std::vector<std::string> texts;
        for (const stamped &s : written)
            if (s.text != "AT+CREG?")
                texts.push_back(s.text);
        std::vector<std::string> want = {"AT+CSQ",         c.format,    "AT+CNMI=2,2,,1", "AT+CSQ",
                                         "AT%NFI=0,-12,1", "AT+CLIP=1", "AT+CCFC=0,4",    "AT+CSQ"};
        auto format = std::find(texts.begin(), texts.end(), c.format);
        ASSERT_NE(format, texts.end());
        ASSERT_GE(texts.end() - format, static_cast<long>(want.size()) - 1);
        EXPECT_EQ(std::vector<std::string>(format - 1, format - 1 + static_cast<long>(want.size())),
                  want);
        EXPECT_EQ(gsm->sms_pdu, c.pdu);
    }
}

TEST_F(GsmTest, DisconnectQueuesTheSettingsAgainAfterTheNextLogin)
{
    with_status_line("3");
    start_idle();
    parse_tty_info(&channel, "+CREG: 0,5\r");
    loop_advance(19000);
    ASSERT_EQ(first_time_of("AT+CMGF=1") >= 0, true);
    // No heartbeat for 20 s: logged out and power-cycled, then registered again.
    loop_advance(30000);
    ASSERT_EQ(setting("GSM_STATUS"), "LOGOUT");
    ASSERT_EQ(console.gsm_login, 0);
    int64_t again = clock_now_ms();
    parse_tty_info(&channel, "+CREG: 0,1\r");
    loop_advance(20000);
    int cmgf_after = 0;
    for (const stamped &s : written)
        cmgf_after += s.text == "AT+CMGF=1" && s.ms >= again;
    EXPECT_EQ(cmgf_after, 1);
}

TEST_F(GsmTest, CallStatesDialAnswerPollAndHangUp)
{
    start_idle();
    char number[] = "+4930123";
    ata_emit_event(gsm, "GSMDial", number);
    std::memset(number, 0, sizeof number);  // the sender may reuse its buffer at once
    EXPECT_STREQ(gsm->machine.state_name, "GSM IN CALL STATE");
    ata_emit_event(gsm, "GSMDial", const_cast<char *>("555"));
    ata_emit_event(gsm, "GSMHeartBeat", nullptr);
    ata_emit_event(gsm, "GSMAnswer", nullptr);
    loop_advance(4600);
    ata_emit_event(gsm, "GSMOutCall", nullptr);
    EXPECT_STREQ(gsm->machine.state_name, "GSM IDLE STATE");
    loop_advance(10000);
    std::vector<std::string> calls;
    for (const stamped &s : written)
        if (s.text.rfind("AT+C", 0) != 0 || s.text == "AT+CPAS")
            calls.push_back(s.text);
    // Polls at 1.5, 3 and 4.5 s; the last had not gone out when the call ended at 4.6 s, so
    // it is dropped with the call; none after it.
    std::vector<std::string> want = {"ATD+4930123;", "ATA", "AT+CPAS", "AT+CPAS", "ATH"};
    EXPECT_EQ(calls, want);
}

TEST_F(GsmTest, IncomingCallWaitsForAnswerOrEndsWithoutCommand)
{
    start_idle();
    ata_emit_event(gsm, "GSMInCall", nullptr);
    EXPECT_STREQ(gsm->machine.state_name, "GSM PRE IN CALL STATE");
    // While a call is ringing there is no transition for dialling, so the event is refused with
    // -1.
    EXPECT_EQ(ata_emit_event(gsm, "GSMDial", const_cast<char *>("123")), -1);
    ata_emit_event(gsm, "GSMOutCall", nullptr);
    EXPECT_STREQ(gsm->machine.state_name, "GSM IDLE STATE");
    ata_emit_event(gsm, "GSMInCall", nullptr);
    ata_emit_event(gsm, "GSMAnswer", nullptr);
    EXPECT_STREQ(gsm->machine.state_name, "GSM IN CALL STATE");
    // The module reports the call connected: the polling has done its work.
    loop_advance(1600);
    parse_tty_info(&channel, "+CPAS: 4\r");
    ata_emit_event(gsm, "GSMInCalling", nullptr);
    // Another 6 s would have room for four more polls, at 3, 4.5, 6 and 7.5 s after the answer, so
    // a single AT+CPAS shows that polling stopped.
    loop_advance(6000);
    std::vector<std::string> want = {"ATA", "AT+CPAS"};
    std::vector<std::string> calls;
    for (const stamped &s : written)
        if (s.text == "ATA" || s.text == "AT+CPAS" || s.text.rfind("ATD", 0) == 0)
            calls.push_back(s.text);
    EXPECT_EQ(calls, want);
    EXPECT_STREQ(gsm->machine.state_name, "GSM IN CALL STATE");
}

TEST_F(GsmTest, DialNumberMustBeADialString)
{
    struct {
        const char *number;
        bool dialled;
    } cases[] = {
        {"5551234", true},
        {"+49*31#,1", true},
        {"123;ATH", false},
        {"123\r\nATH", false},
        {"12\"3", false},
        {"123 456", false},
        {"", false},
        {"0123456789012345678901234567890123456789012345678901234567890123", false},
    };
    start_idle();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.number);
        messages.clear();
        ata_emit_event(gsm, "GSMDial", const_cast<char *>(c.number));
        EXPECT_STREQ(gsm->machine.state_name, c.dialled ? "GSM IN CALL STATE" : "GSM IDLE STATE");
        if (!c.dialled) {
            ASSERT_FALSE(messages.empty());
            EXPECT_NE(messages.back().find("dial-string"), std::string::npos);
        }
        // The dial goes out before the call ends: a dial still queued at the end is dropped.
        loop_advance(1000);
        ata_emit_event(gsm, "GSMOutCall", nullptr);
    }
    loop_advance(20000);
    std::vector<std::string> dials;
    for (const stamped &s : written)
        if (s.text.rfind("ATD", 0) == 0)
            dials.push_back(s.text);
    std::vector<std::string> want = {"ATD5551234;", "ATD+49*31#,1;"};
    EXPECT_EQ(dials, want);
    EXPECT_EQ(ata_emit_event(gsm, "GSMDial", nullptr), -1);
}

// The second channel joins after 500 ms, in the middle of the power-up. It must get the same
// module, leave the first channel as owner and not restart the timeline: four level changes and
// one model query are what a single power-up makes.
TEST_F(GsmTest, FurtherChannelsShareTheOneModule)
{
    set("GSM_MODEL", "GTM900B");
    start();
    gsm_module *first = gsm;
    fxo_channel other = {};
    other.id = 1;
    loop_advance(500);
    EXPECT_EQ(gsm_init(&other), first);
    EXPECT_EQ(first->owner, &channel);
    loop_advance(6000);
    int cgmm = 0;
    for (const stamped &s : written)
        cgmm += s.text == "AT+CGMM";
    EXPECT_EQ(cgmm, 1) << "one power-up, one model query";
    EXPECT_EQ(levels.size(), 4u);
}

}  // namespace

namespace {

TEST_F(GsmTest, CallCommandsGoAheadOfTheSettingsAndPolls)
{
    start_idle();
    parse_tty_info(&channel, "+CREG: 0,1\r");
    // The settings sequence opens with a command that holds the queue for 10 s.
    loop_advance(5000);
    int64_t first = first_time_of("AT+CSQ");
    ASSERT_GE(first, 0);
    loop_advance(first + 500 - clock_now_ms());
    ata_emit_event(gsm, "GSMInCall", nullptr);
    ata_emit_event(gsm, "GSMAnswer", nullptr);
    int64_t asked = clock_now_ms();
    loop_advance(40000);
    EXPECT_EQ(first_time_of("ATA"), first + 1000) << "a second after the command before it";
    EXPECT_LE(first_time_of("ATA") - asked, 1000);
    // The call-state polls that follow take the same lane, a second apart at most.
    int64_t poll = first_time_of("AT+CPAS");
    ASSERT_GT(poll, 0);
    EXPECT_LT(poll, first + 10000);
    // The sequence itself keeps its order, and at least its own delays: the call's
    // commands go between its commands, each with the second the module needs after it.
    const struct {
        const char *text;
        int delay;  // after the previous one, at least
    } sequence[] = {{"AT+CMGF=1", 10000},     {"AT+CNMI=2,2,,1", 3000}, {"AT+CSQ", 2000},
                    {"AT%NFI=0,-12,1", 1000}, {"AT+CLIP=1", 1000},      {"AT+CCFC=0,4", 1000},
                    {"AT+CSQ", 5000}};
    int64_t previous = first;
    for (const auto &step : sequence) {
        int64_t at = first_time_of(step.text, previous + 1);
        ASSERT_GT(at, 0) << step.text;
        EXPECT_GE(at - previous, step.delay) << step.text;
        for (const stamped &w : written)
            if (w.ms > previous && w.ms < at) {
                EXPECT_TRUE(w.text == "ATA" || w.text == "AT+CPAS" || w.text == "AT+CREG?")
                    << w.text;
            }
        previous = at;
    }
}

TEST_F(GsmTest, CommandsOfAnEndedCallAreDroppedWithTheirReason)
{
    struct row {
        const char *name;
        std::function<void()> call;
        std::vector<std::string> dropped;  // the log lines
        std::vector<std::string> written;  // in this order, with anything between
        const char *never;                 // a command that must not be written
    };
    const row rows[] = {
        {"the answer of a call that ended before it went out",
         [] {
             ata_emit_event(gsm, "GSMInCall", nullptr);
             ata_emit_event(gsm, "GSMAnswer", nullptr);
             ata_emit_event(gsm, "GSMOutCall", nullptr);
         },
         {"module: ATA dropped: its call ended"},
         {"ATH"},
         "ATA"},
        {"the hang-up of the last call when the next one rings",
         [] {
             ata_emit_event(gsm, "GSMInCall", nullptr);
             ata_emit_event(gsm, "GSMAnswer", nullptr);
             loop_advance(1000);
             ata_emit_event(gsm, "GSMOutCall", nullptr);
             ata_emit_event(gsm, "GSMInCall", nullptr);
         },
         {"module: ATH dropped: a new call began"},
         {"ATA"},
         "ATH"},
        {"key tones and the dial of a call the caller left",
         [this] {
             gsm_dial(&channel, "5551234");
             gsm_key_tone('1');
             gsm_key_tone('2');
             gsm_hang_up(&channel);
         },
         {"module: ATD5551234; dropped: its call ended", "module: AT+VTS=1 dropped: its call ended",
          "module: AT+VTS=2 dropped: its call ended"},
         {"ATH"},
         "AT+VTS=1"},
        {"a question whether the module is free outlives the call that ends",
         [this] {
             gsm_dial(&channel, "5551234");
             loop_advance(1000);
             gsm_ask_free(&channel);
             gsm_hang_up(&channel);
         },
         {},
         {"ATD5551234;", "AT+CPAS", "ATH"},
         nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        start_idle();
        messages.clear();
        r.call();
        loop_advance(5000);
        std::vector<std::string> dropped;
        for (const std::string &m : messages)
            if (m.find(" dropped: ") != std::string::npos)
                dropped.push_back(m);
        EXPECT_EQ(dropped, r.dropped);
        size_t at = 0;
        for (const stamped &s : written) {
            if (at < r.written.size() && s.text == r.written[at])
                at++;
            if (r.never) {
                EXPECT_NE(s.text, r.never);
            }
        }
        EXPECT_EQ(at, r.written.size()) << "written in order";
        EXPECT_EQ(gsm_queued(""), 0);
        gsm_close();
    }
}

// The line that dialled owns the module's call: another line can neither ask, dial, answer
// nor hang it up, until the owner hangs up or is idle again.
TEST_F(GsmTest, OneLineOwnsTheCallAttemptAtATime)
{
    start_idle();
    fxo_channel other = {};
    other.id = 1;
    ASSERT_EQ(gsm_dial(&channel, "5551234"), 0);
    EXPECT_EQ(gsm_call_owner(), &channel);
    messages.clear();
    EXPECT_EQ(gsm_ask_free(&other), -1);
    EXPECT_EQ(gsm_dial(&other, "5550000"), -1);
    EXPECT_EQ(gsm_answer_call(&other, nullptr, nullptr), -1);
    EXPECT_EQ(gsm_hang_up(&other), -1);
    gsm_line_idle(&other);
    EXPECT_EQ(gsm_call_owner(), &channel);
    EXPECT_STREQ(gsm->machine.state_name, "GSM IN CALL STATE");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "module: channel 1 refused: channel 0's call holds the module");
    loop_advance(1400);
    EXPECT_EQ(gsm_queued(""), 0) << "nothing of the other line's requests was queued";

    ASSERT_EQ(gsm_hang_up(&channel), 0);
    EXPECT_EQ(gsm_call_owner(), nullptr);
    ASSERT_EQ(gsm_ask_free(&other), 0);
    EXPECT_EQ(gsm_call_owner(), &other);
    gsm_line_idle(&other);
    EXPECT_EQ(gsm_call_owner(), nullptr);
    loop_advance(3000);
    std::vector<std::string> calls;
    for (const stamped &s : written)
        if (s.text.rfind("AT+C", 0) != 0 || s.text == "AT+CPAS")
            calls.push_back(s.text);
    EXPECT_EQ(calls, (std::vector<std::string>{"ATD5551234;", "ATH", "AT+CPAS"}));
}

TEST_F(GsmTest, QueriesThatWaitAreNotQueuedAgain)
{
    start_idle();
    parse_tty_info(&channel, "+CREG: 0,1\r");
    // The settings sequence holds the queue for half a minute while the network poll asks
    // every 5 s and a call is placed and polled every 1.5 s.
    gsm_ask_free(&channel);
    gsm_ask_free(&channel);
    EXPECT_EQ(gsm_queued("AT+CPAS"), 1);
    int most[3] = {};
    const char *queries[] = {"AT+CREG?", "AT+CSQ", "AT+CPAS"};
    gsm_dial(&channel, "5551234");
    for (int step = 0; step < 400; step++) {
        loop_advance(100);
        for (int i = 0; i < 3; i++)
            most[i] = std::max(most[i], gsm_queued(queries[i]));
    }
    EXPECT_EQ(most[0], 1);
    // One network poll and the sequence's own signal queries, which are settings of theirs.
    EXPECT_LE(most[1], 4);
    EXPECT_EQ(most[2], 1);
    int cmgf = 0;
    for (const stamped &s : written)
        cmgf += s.text == "AT+CMGF=1";
    EXPECT_EQ(cmgf, 1);
}

TEST_F(GsmTest, NothingComesBetweenAMessageAndItsText)
{
    start_idle();
    ASSERT_EQ(gsm_queue_message("AT+CMGS=\"5551234\"", "hello\x1a"), 0);
    loop_advance(1000);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].text, "AT+CMGS=\"5551234\"");
    // A call command that comes now still waits for the text.
    ata_emit_event(gsm, "GSMInCall", nullptr);
    ata_emit_event(gsm, "GSMAnswer", nullptr);
    loop_advance(5000);
    ASSERT_GE(written.size(), 3u);
    EXPECT_EQ(written[1].text, "hello\x1a");
    EXPECT_EQ(written[1].ms - written[0].ms, 1000);
    EXPECT_EQ(written[2].text, "ATA");
    EXPECT_EQ(written[2].ms - written[1].ms, 1000) << "not the text's 3 s";
}

TEST_F(GsmTest, AnAnswerTellsWhenItHasGoneOut)
{
    start_idle();
    struct seen {
        int64_t at = -1;
    } told;
    auto note = [](void *context) { static_cast<seen *>(context)->at = clock_now_ms(); };
    ata_emit_event(gsm, "GSMInCall", nullptr);
    gsm_answer_call(&channel, note, &told);
    EXPECT_EQ(gsm_answer_waiting(), 1);
    loop_advance(2000);
    EXPECT_EQ(gsm_answer_waiting(), 0);
    EXPECT_EQ(told.at, first_time_of("ATA"));
    // Never for an answer that was dropped with its call.
    gsm_hang_up(&channel);
    loop_advance(2000);
    told.at = -1;
    ata_emit_event(gsm, "GSMInCall", nullptr);
    gsm_answer_call(&channel, note, &told);
    gsm_hang_up(&channel);
    loop_advance(5000);
    EXPECT_EQ(told.at, -1);
}

}  // namespace
