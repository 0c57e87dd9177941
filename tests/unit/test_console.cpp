// The serial console: the exact port set-up on a pseudo-terminal, line assembly from reads
// that split and join lines anyhow, and what each report of the module turns into (events for
// the module object and for the console channel, store values, the incoming-call notice and
// the hand-over of message texts). The module object here is a recorder with a real queue.
#include "channel/fxo.h"
#include "core/coordinator.h"
#include "gsm/console.h"
#include "gsm/gsm.h"
#include "platform/clock.h"
#include "platform/loop.h"
#include "support/datalist.h"

#include "../settings_support.h"
#include "board_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> events;  // "ch GSMIdle", "gsm ATCGMM GTM900B\r" and the like
std::vector<int64_t> event_times;
std::vector<std::string> parsed;  // lines as the parser received them
// A copy taken while GSMIncoming is handled, because the next ring clears the channel's number. A
// null number is kept as "(none)".
std::string caller_at_incoming;

fxo_channel *channel;
fxo_channel *line2;  // another line, which may own the module's call attempt
gsm_module *module;

int record(void *object, const char *event, void *arg)
{
    std::string e = object == module ? "gsm " : object == line2 ? "line2 " : "ch ";
    e += event;
    if (arg)
        e += std::string(" ") + static_cast<const char *>(arg);
    events.push_back(e);
    event_times.push_back(clock_now_ms());
    if (object == channel && std::strcmp(event, "GSMIncoming") == 0)
        caller_at_incoming = channel->caller_id ? channel->caller_id : "(none)";
    return 0;
}

const state_entry recorder_state[] = {
    {"GSMIncoming", record},  {"GSMDropCall", record},  {"GSMIdle", record},
    {"GSMInCalling", record}, {"GSMInUsed", record},    {"GSMInCall", record},
    {"GSMOutCall", record},   {"GSMHeartBeat", record}, {"ATCGMM", record},
    {nullptr, nullptr},
};

std::vector<std::string> queued()
{
    std::vector<std::string> out;
    for (datalist_node *n = datalist_first(module->cmd_list); n; n = datalist_next(n))
        out.push_back(static_cast<gsm_cmd *>(datalist_itdata(n))->text);
    return out;
}

class ConsoleTest : public board_fixture {
protected:
    void SetUp() override
    {
        board_fixture::SetUp();
        channel = bare_line(0);
        ata_state_machine_init(channel);
        _ata_load_state(channel, "RECORDER", recorder_state, -1, 1, nullptr);
        line2 = bare_line(2);
        ata_state_machine_init(line2);
        _ata_load_state(line2, "RECORDER", recorder_state, -1, 1, nullptr);
        module = stand_in_module();
        ata_state_machine_init(module);
        _ata_load_state(module, "RECORDER", recorder_state, -1, 1, nullptr);
        module->gsm_state_timer = create_timer(1500, nullptr, gsm_state_checking);
        events.clear();
        event_times.clear();
        parsed.clear();
        caller_at_incoming.clear();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wire), 0);
    }
    void TearDown() override
    {
        close(wire[0]);
        close(wire[1]);
        board_fixture::TearDown();
    }

    void on_log(int level, const char *function, const char *message) override
    {
        board_fixture::on_log(level, function, message);
        if (std::strcmp(function, "parse_tty_info") == 0)
            parsed.push_back(message);
    }

    // What the module sends arrives as one read of the console.
    void receive(const std::string &chunk)
    {
        ASSERT_EQ(write(wire[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        tty_callback(channel, LOOP_READABLE, wire[0]);
    }

    // The -1 values let TearDown run its close calls harmlessly when SetUp fails before the pair
    // exists.
    int wire[2] = {-1, -1};
};

TEST_F(ConsoleTest, PortIsRawAt9600EightBitsNoParityOneStop)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::filesystem::create_symlink(ptsname(master), root + "/dev/ttyS0");

    int fd = tty_init(channel);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(console.tty_fd, fd);
    EXPECT_EQ(tty_init(channel), 0) << "the port is opened once";
    struct termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(tio.c_iflag, 0u);
    EXPECT_EQ(tio.c_oflag, 0u);
    EXPECT_EQ(tio.c_lflag, 0u);
    EXPECT_EQ(tio.c_cflag, static_cast<tcflag_t>(B9600 | CS8 | CREAD | CLOCAL));
    EXPECT_EQ(tio.c_cflag, 0x8BDu);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);

    gsm_write("AT");
    char got[8] = {};
    pollfd p = {master, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_EQ(read(master, got, sizeof got), 4);
    EXPECT_EQ(std::string(got, 4), "AT\r\n");
    close(master);
}

TEST_F(ConsoleTest, MissingPortFailsAndWritesGoNowhere)
{
    EXPECT_EQ(tty_init(channel), -1);
    EXPECT_EQ(console.tty_fd, -1);
    // The reason is logged as well, with the port and the path it was looked for at: a
    // detached daemon has no standard error.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rfind("cannot open the serial port /dev/ttyS0 (", 0), 0u) << records[0];
    EXPECT_NE(records[0].find("/dev/ttyS0): No such file or directory"), std::string::npos)
        << records[0];
    gsm_write("AT");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1], "AT\r\n");
}

TEST_F(ConsoleTest, WriteFramesAtMost127CharactersAndSkipsEmptyText)
{
    console.tty_fd = wire[0];
    gsm_write("");
    gsm_write(nullptr);
    gsm_write(std::string(200, 'A').c_str());
    console.tty_fd = -1;
    char got[256] = {};
    ASSERT_EQ(read(wire[1], got, sizeof got), 129);
    EXPECT_EQ(std::string(got), std::string(127, 'A') + "\r\n");
}

TEST_F(ConsoleTest, ReadsAreJoinedAndSplitIntoLines)
{
    struct {
        const char *name;
        std::vector<std::string> chunks;
        std::vector<std::string> after_each_but_last;  // lines parsed before the last chunk
        std::vector<std::string> lines;
    } cases[] = {
        {"line split across reads", {"OK\r\nRI", "NG\r\n"}, {}, {"OK\r", "RING\r"}},
        {"empty first line", {"\r\nOK\r\n"}, {}, {"\r", "OK\r"}},
        {"no line feed yet", {"A\r\nB", "\r\n"}, {}, {"A\r", "B\r"}},
        {"three reads", {"+CSQ", ": 1", "7,99\r\n"}, {}, {"+CSQ: 17,99\r"}},
        {"long line keeps its last part",
         {std::string(console_line_max + 45, 'x') + "\r\n"},
         {},
         {std::string(45, 'x') + "\r"}},
        {"NUL bytes are dropped", {std::string("\0NO CAR\0RIER\r\n\0", 16)}, {}, {"NO CARRIER\r"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        parsed.clear();
        for (size_t i = 0; i + 1 < c.chunks.size(); i++)
            receive(c.chunks[i]);
        EXPECT_EQ(parsed, c.after_each_but_last);
        receive(c.chunks.back());
        EXPECT_EQ(parsed, c.lines);
        EXPECT_EQ(console.pre_len, 0);
    }
}

TEST_F(ConsoleTest, OverlongFragmentsAreCutAndTheParserCarriesOn)
{
    // 4 KiB of noise without a line end: the fragment keeps its newest characters, as many as
    // the longest line (a message PDU) has.
    std::string noise;
    for (int i = 0; i < 4096; i++)
        noise += static_cast<char>(0x80 + i % 0x7F);
    for (size_t at = 0; at < noise.size(); at += 511)
        receive(noise.substr(at, 511));
    EXPECT_EQ(console.pre_len, console_line_max);
    EXPECT_TRUE(parsed.empty());
    // The line that ends the noise is the fragment and its end: only its last part is seen.
    receive("\r\n");
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0], "\r");
    events.clear();
    receive("+CPAS: 0\r\nOK\r\n");
    std::vector<std::string> want = {"gsm GSMHeartBeat", "ch GSMIdle"};
    EXPECT_EQ(events, want);
    // A fragment and a read that together pass 511 characters are walked whole: the
    // complete line at the end of the read is not lost. An overlong line keeps what follows
    // its last full group of console_line_max characters.
    parsed.clear();
    events.clear();
    receive(std::string(200, 'a'));
    receive(std::string(console_line_max + 45, 'b') + "\r\nNO CARRIER\r\n");
    std::vector<std::string> lines = {std::string(245, 'b') + "\r", "NO CARRIER\r"};
    EXPECT_EQ(parsed, lines);
    EXPECT_EQ(events, (std::vector<std::string>{"ch GSMDropCall", "gsm GSMOutCall"}));
}

TEST_F(ConsoleTest, AModuleThatNeverPausesAtALineEndLosesNoLine)
{
    // Every read ends inside the next line, as when the module talks without a break: the
    // lines wait, but once they would pass the fragment's limit they are walked, in order.
    std::string talk;
    std::vector<std::string> want;
    for (int i = 0; i < 40; i++) {
        std::string line = "+CSQ: " + std::to_string(i) + ",99";
        talk += line + "\r\n";
        want.push_back(line + "\r");
    }
    talk += "OK";
    for (size_t at = 0; at < talk.size(); at += 37)
        receive(talk.substr(at, 37));
    EXPECT_FALSE(parsed.empty());
    EXPECT_LE(console.pre_len, console_line_max);
    receive("\r\n");
    want.push_back("OK\r");
    EXPECT_EQ(parsed, want);
}

TEST_F(ConsoleTest, ReportsBecomeEventsAndStatus)
{
    struct {
        const char *line;
        std::vector<std::string> events;
        const char *key;
        const char *value;
        int login;  // console.gsm_login after the line, from 0 before; -1: either
    } cases[] = {
        {"+CSQ: 17,99\r", {"gsm GSMHeartBeat"}, "GSM_SIGNAL", " 17", -1},
        {"+CSQ: 17\r", {"gsm GSMHeartBeat"}, "GSM_SIGNAL", "(absent)", -1},
        {"+CREG: 0,5\r", {}, "GSM_STATUS", "LOGIN", 1},
        {"+CREG: 0,1\r", {}, "GSM_STATUS", "LOGIN", 1},
        {"+CREG: 0,2\r", {}, "GSM_STATUS", "LOGOUT", 0},
        {"+CREG: 1\r", {}, "GSM_STATUS", "(absent)", 0},
        {"+CPAS: 0\r", {"gsm GSMHeartBeat", "ch GSMIdle"}, nullptr, nullptr, -1},
        {"+CPAS: 3\r", {"gsm GSMHeartBeat", "ch GSMInUsed"}, nullptr, nullptr, -1},
        {"+CPAS: 4\r", {"gsm GSMHeartBeat", "ch GSMInCalling"}, nullptr, nullptr, -1},
        {"+CPAS\r", {"gsm GSMHeartBeat"}, nullptr, nullptr, -1},
        {"NO CARRIER\r", {"ch GSMDropCall", "gsm GSMOutCall"}, nullptr, nullptr, 1},
        {"NO ANSWER\r", {"ch GSMDropCall", "gsm GSMOutCall"}, nullptr, nullptr, 1},
        {"busy\r", {"ch GSMDropCall", "gsm GSMOutCall"}, nullptr, nullptr, 1},
        {"GTM900B\r", {"gsm ATCGMM GTM900B\r"}, nullptr, nullptr, -1},
        {"OK\r", {}, nullptr, nullptr, 0},
        {"ERROR\r", {}, nullptr, nullptr, 0},
        {"\r", {}, nullptr, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        events.clear();
        console.gsm_login = 0;
        set("GSM_SIGNAL", nullptr);
        set("GSM_STATUS", nullptr);
        parse_tty_info(channel, c.line);
        EXPECT_EQ(events, c.events);
        if (c.key) {
            EXPECT_EQ(setting(c.key), c.value);
        }
        if (c.login >= 0) {
            EXPECT_EQ(console.gsm_login, c.login);
        }
    }
}

TEST_F(ConsoleTest, ActiveCallReportStopsTheCallStatePolling)
{
    start_timer(module->gsm_state_timer, -1);
    parse_tty_info(channel, "+CPAS: 3\r");
    EXPECT_TRUE(timer_is_armed(module->gsm_state_timer));
    parse_tty_info(channel, "+CPAS: 4\r");
    EXPECT_FALSE(timer_is_armed(module->gsm_state_timer));
}

TEST_F(ConsoleTest, RingsAnnounceOneCallAfterTheLastWithTheCallerNumber)
{
    channel->caller_id = strdup("old");
    int64_t t0 = clock_now_ms();
    parse_tty_info(channel, "RING\r");
    EXPECT_EQ(channel->caller_id, nullptr);
    EXPECT_EQ(console.gsm_login, 1);
    loop_advance(100);
    parse_tty_info(channel, "ring\r");
    parse_tty_info(channel, "+CLIP: \"5551234\",129,,,,0\r");
    EXPECT_STREQ(channel->caller_id, "5551234");
    loop_advance(199);
    EXPECT_TRUE(events.empty());
    loop_advance(1);
    std::vector<std::string> want = {"gsm GSMInCall", "ch GSMIncoming"};
    EXPECT_EQ(events, want);
    EXPECT_EQ(event_times[0] - t0, 300);
    EXPECT_EQ(caller_at_incoming, "5551234");
    loop_advance(1000);
    EXPECT_EQ(events.size(), 2u);
    // Every further ring clears the number and brings a further pair.
    parse_tty_info(channel, "RING\r");
    EXPECT_EQ(channel->caller_id, nullptr);
    loop_advance(200);
    EXPECT_EQ(events.size(), 4u);
    EXPECT_EQ(caller_at_incoming, "(none)");
}

// The line that owns the module's call attempt hears the call's reports; the console channel
// hears them when no line owns one, and hears a ring only once no other line holds the module->
TEST_F(ConsoleTest, CallEventsGoToTheLineThatOwnsTheCallAttempt)
{
    ASSERT_EQ(gsm_take(line2), 0);
    EXPECT_EQ(gsm_take(channel), -1) << "one call attempt at a time";
    struct {
        const char *line;
        std::vector<std::string> events;
    } owned[] = {
        {"+CPAS: 0\r", {"gsm GSMHeartBeat", "line2 GSMIdle"}},
        {"+CPAS: 3\r", {"gsm GSMHeartBeat", "line2 GSMInUsed"}},
        {"+CPAS: 4\r", {"gsm GSMHeartBeat", "line2 GSMInCalling"}},
        {"NO CARRIER\r", {"line2 GSMDropCall", "gsm GSMOutCall"}},
        {"BUSY\r", {"line2 GSMDropCall", "gsm GSMOutCall"}},
    };
    for (const auto &c : owned) {
        SCOPED_TRACE(c.line);
        events.clear();
        parse_tty_info(channel, c.line);
        EXPECT_EQ(events, c.events);
    }

    // A call rings in meanwhile: the module hears of it, the console channel does not yet.
    events.clear();
    parse_tty_info(channel, "RING\r");
    parse_tty_info(channel, "+CLIP: \"5551234\",129\r");
    loop_advance(200);
    EXPECT_EQ(events, std::vector<std::string>{"gsm GSMInCall"});
    EXPECT_EQ(gsm_call_owner(), line2);
    EXPECT_STREQ(channel->caller_id, "5551234") << "the caller is the console channel's";

    // Another line going idle leaves the attempt alone; the owner's idle ends it.
    gsm_line_idle(channel);
    EXPECT_EQ(gsm_call_owner(), line2);
    gsm_line_idle(line2);
    EXPECT_EQ(gsm_call_owner(), nullptr);
    events.clear();
    parse_tty_info(channel, "+CPAS: 0\r");
    EXPECT_EQ(events, (std::vector<std::string>{"gsm GSMHeartBeat", "ch GSMIdle"}));

    // The next ring is taken: the call is the console channel's until it is idle again.
    events.clear();
    parse_tty_info(channel, "RING\r");
    loop_advance(200);
    EXPECT_EQ(events, (std::vector<std::string>{"gsm GSMInCall", "ch GSMIncoming"}));
    EXPECT_EQ(gsm_call_owner(), channel);
    EXPECT_EQ(gsm_take(line2), -1);
    events.clear();
    parse_tty_info(channel, "NO CARRIER\r");
    EXPECT_EQ(events, (std::vector<std::string>{"ch GSMDropCall", "gsm GSMOutCall"}));
}

TEST_F(ConsoleTest, CallerNumberReportsWithoutQuotesChangeNothing)
{
    for (const char *line : {"+CLIP\r", "+CLIP: 5551234\r", "+CLIP:\r"}) {
        SCOPED_TRACE(line);
        parse_tty_info(channel, line);
        EXPECT_EQ(channel->caller_id, nullptr);
    }
    parse_tty_info(channel, "+CLIP: \"+4930");
    EXPECT_STREQ(channel->caller_id, "+4930");
}

TEST_F(ConsoleTest, RingIsIgnoredEntirelyWhenIncomingCallsAreDisabled)
{
    set("L1_DISABLE_IN", "1");
    channel->caller_id = strdup("kept");
    parse_tty_info(channel, "+CMT: \"+15550001\",,\"24/01/01,10:00:00+00\"\r");
    parse_tty_info(channel, "RING\r");
    loop_advance(1000);
    EXPECT_TRUE(events.empty());
    EXPECT_STREQ(channel->caller_id, "kept");
    EXPECT_EQ(console.gsm_login, 0);
    EXPECT_EQ(console.gsm_call_in_timer, nullptr);
    EXPECT_EQ(console.sms_pending, 1) << "the ring is not taken for the message text";
}

TEST_F(ConsoleTest, MessageReportHandsTheNextLineToTheMessageService)
{
    parse_tty_info(channel, "+CMT: \"+15550001\",,\"24/01/01,10:00:00+00\"\r");
    EXPECT_EQ(console.sms_pending, 1);
    ASSERT_NE(console.p_num, nullptr);
    EXPECT_STREQ(console.p_num, "\"+15550001\"");
    EXPECT_TRUE(queued().empty()) << "the report itself is no message";
    parse_tty_info(channel, "INFO\r");
    EXPECT_EQ(console.sms_pending, 0);
    std::vector<std::string> q = queued();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0], "AT+CMGS=\"+15550001\"");
    EXPECT_EQ(console.p_num, nullptr);

    // A text that looks like a report is acted on and handed on as well.
    parse_tty_info(channel, "+CMT: \"+15550002\"\r");
    events.clear();
    parse_tty_info(channel, "+CSQ: 9,99\r");
    EXPECT_EQ(events, std::vector<std::string>{"gsm GSMHeartBeat"});
    EXPECT_EQ(console.sms_pending, 0);
    bool handed = false;
    for (const std::string &m : records)
        handed |= m == "SMS=+CSQ: 9,99\r";
    EXPECT_TRUE(handed);
}

TEST_F(ConsoleTest, MessageReportSenderForms)
{
    struct {
        const char *line;
        const char *sender;  // null: unchanged from "\"before\""
    } cases[] = {
        {"+CMT: \"+4930\",,\"24/01/01\"\r", "\"+4930\""},
        {"+CMT: \"+4930\r", "\"+4930\r"},
        {"+CMT:\"1\"\r", "1\""},
        {"+CMT\"\"\r", ""},
        {"+CMT: 123\r", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::free(console.p_num);
        console.p_num = strdup("\"before\"");
        parse_tty_info(channel, c.line);
        EXPECT_EQ(console.sms_pending, 1);
        ASSERT_NE(console.p_num, nullptr);
        EXPECT_STREQ(console.p_num, c.sender ? c.sender : "\"before\"");
        console.sms_pending = 0;
    }
}

TEST_F(ConsoleTest, PasswordOfAMessageCommandNeverReachesTheLog)
{
    set("ADMIN_PASSWORD", "s3cret-pw");
    for (const char *text : {"RESET s3cret-pw\r", "reboot wrong-pw\r"}) {
        SCOPED_TRACE(text);
        records.clear();
        parse_tty_info(channel, "+CMT: \"+15550001\"\r");
        parse_tty_info(channel, text);
        for (const std::string &m : records) {
            EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
            EXPECT_EQ(m.find("wrong-pw"), std::string::npos) << m;
        }
    }
}

}  // namespace
