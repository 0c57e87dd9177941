// Call records against the simulated board: one call for each way a call ends, in both
// directions, each compared with the record it must leave in the file of "CALL_LOG" and
// with the readable end line of the log; the file's bound, its mode, the setting that turns
// it off, and that no record or log line holds a password. The daemon runs its timers four
// times faster.
#include "channel/call_record.h"
#include "platform/paths.h"
#include "platform/store.h"
#include "sim_support.h"

#include "../settings_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr int SCALE = 4;
const char *const records_path = "/tmp/ata.calls";

std::string field(const std::string &record, const std::string &key)
{
    std::string marker = "\"" + key + "\":";
    size_t at = record.find(marker);
    if (at == std::string::npos)
        return "(absent)";
    at += marker.size();
    size_t end = record[at] == '"' ? record.find('"', at + 1) + 1 : record.find_first_of(",}", at);
    return record.substr(at, end - at);
}

// What a test expects of one record; the times are checked for their form and order.
struct expected_record {
    const char *direction, *from, *to, *keyed;
    bool answered;
    const char *ended_by, *reason;
    bool password;
};

class CallRecords : public SimBoard {
protected:
    void TearDown() override
    {
        if (ata_pid > 0) {
            EXPECT_EQ(stop_ata(), 0) << "the daemon stops cleanly";
        }
        SimBoard::TearDown();
    }

    // The module on and registered before the daemon starts; the far end of a dialled call
    // answers when a test says so.
    void start_board()
    {
        ASSERT_NO_FATAL_FAILURE(start({.farend_wait = true,
                                       .daemon = false,
                                       .scale = SCALE,
                                       .until = board_start::wait::settings}));
    }

    // The settings sequence is through before the first call.
    void start_daemon()
    {
        ASSERT_NO_FATAL_FAILURE(Board::start_daemon());
        // The registrations are events for the operator, each once.
        EXPECT_EQ(log_count(": line 1: registered with the VoIP server$", 0), 1);
        ASSERT_TRUE(wait_setting("GSM_STATUS", "LOGIN", 10000));
        EXPECT_NE(expect_log(": module: registered with the network \\(\\+CREG 1\\)$"), "");
    }

    std::vector<std::string> records(const std::string &system_path = records_path) const
    {
        std::ifstream in(path(system_path));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    // The line's call ended: its end line is logged and the record written with it.
    std::string ended(size_t before)
    {
        EXPECT_NE(expect_log(": line 1: call from .* ended: ", 20000), "");
        std::vector<std::string> all = records();
        EXPECT_EQ(all.size(), before + 1);
        return all.size() > before ? all.back() : "";
    }

    void check(const std::string &record, const expected_record &e)
    {
        auto text = [](const char *value) {
            return value ? "\"" + std::string(value) + "\"" : std::string("null");
        };
        EXPECT_EQ(field(record, "line"), "1") << record;
        EXPECT_EQ(field(record, "direction"), text(e.direction)) << record;
        EXPECT_EQ(field(record, "from"), text(e.from)) << record;
        EXPECT_EQ(field(record, "to"), text(e.to)) << record;
        EXPECT_EQ(field(record, "keyed"), text(e.keyed)) << record;
        EXPECT_EQ(field(record, "ended_by"), text(e.ended_by)) << record;
        EXPECT_EQ(field(record, "reason"), text(e.reason)) << record;
        EXPECT_EQ(field(record, "password"), e.password ? "true" : "false") << record;
        std::regex iso("^\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z\"$");
        std::string start = field(record, "start"), end = field(record, "end");
        EXPECT_TRUE(std::regex_match(start, iso)) << record;
        EXPECT_TRUE(std::regex_match(end, iso)) << record;
        EXPECT_LE(start, end) << record;
        std::string answered = field(record, "answered");
        if (e.answered) {
            EXPECT_TRUE(std::regex_match(answered, iso)) << record;
            EXPECT_LE(start, answered) << record;
            EXPECT_LE(answered, end) << record;
            EXPECT_GT(std::stod(field(record, "duration_s")), 0.0) << record;
        } else {
            EXPECT_EQ(answered, "null") << record;
            EXPECT_EQ(field(record, "duration_s"), "0.000") << record;
        }
    }
};

struct call_case {
    const char *name;
    std::vector<std::pair<const char *, const char *>> settings;  // set before the call
    std::vector<std::string> steps;  // "!REGEX" waits for a timeline line, "~REGEX" for a log
                                     // line, "=sleep" lets the call last, the rest are sim
                                     // commands
    expected_record record;
};

void run_steps(Board &b, const std::vector<std::string> &steps)
{
    for (const std::string &step : steps) {
        if (step[0] == '!')
            EXPECT_NE(b.expect(step.substr(1), 20000), "") << step;
        else if (step[0] == '~')
            EXPECT_NE(b.expect_log(step.substr(1), 20000), "") << step;
        else if (step == "=sleep")
            b.command("sleep 300");  // the call lasts a moment
        else
            b.command(step);
    }
}

const char *const voip_password = "70*82";
const char *const gsm_password = "4*61";

TEST_F(CallRecords, EachEndingOfEachDirectionLeavesItsRecord)
{
    ASSERT_NO_FATAL_FAILURE(start_board());
    set("L1_FW_NUM_TO_PSTN", "5550100");
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    // What the control pipe's STATE tells beside the line state that scripts read.
    command("ipin STATE");
    EXPECT_NE(expect_log(": ata state=FXO IDLE STATE$"), "");
    EXPECT_NE(expect_log(": line 1: state=FXO IDLE STATE registered=yes in_use=0$"), "");
    EXPECT_NE(expect_log(": module: registered=yes signal=[0-9]+$"), "");

    const std::string dialled = "!^[0-9]+ module rx ATD5550100;$";
    const std::string answered = "~: line 1: call answered$";
    const std::string to_voip = "!^[0-9]+ agent0 rx 5559876$";
    // The gateway ends the GSM caller's call: the next ring finds the module free.
    const std::string hung_up = "!^[0-9]+ module rx ATH$";
    call_case cases[] = {
        {"VoIP call answered, GSM party hangs up",
         {},
         {"voip-ring 0", dialled, "answer", answered, "=sleep", "hangup"},
         {"voip-gsm", nullptr, "5550100", nullptr, true, "gsm", "normal", false}},
        {"VoIP call answered, VoIP caller hangs up",
         {},
         {"voip-ring 0", dialled, "answer", answered, "=sleep", "voip-hangup 0"},
         {"voip-gsm", nullptr, "5550100", nullptr, true, "voip", "normal", false}},
        {"VoIP call to a busy GSM number",
         {},
         {"voip-ring 0", dialled, "reject busy"},
         {"voip-gsm", nullptr, "5550100", nullptr, false, "gsm", "busy", false}},
        {"VoIP call not answered",
         {},
         {"voip-ring 0", dialled, "reject noanswer"},
         {"voip-gsm", nullptr, "5550100", nullptr, false, "gsm", "no-answer", false}},
        {"VoIP caller gives up",
         {},
         {"voip-ring 0", dialled, "voip-hangup 0"},
         {"voip-gsm", nullptr, "5550100", nullptr, false, "voip", "abandoned", false}},
        {"VoIP call with the number given",
         {},
         {"voip-ring 0 5550777", "!^[0-9]+ module rx ATD5550777;$", "voip-hangup 0"},
         {"voip-gsm", nullptr, "5550777", nullptr, false, "voip", "abandoned", false}},
        {"outgoing calls disabled",
         {{"L1_DISABLE_OUT", "1"}},
         {"voip-ring 0"},
         {"voip-gsm", nullptr, nullptr, nullptr, false, "refused", "disabled", false}},
        {"the module keeps silent",
         {},
         {"fault silence", "!module fault silence$", "voip-ring 0"},
         {"voip-gsm", nullptr, nullptr, nullptr, false, "timeout", "module-silent", false}},
        {"the VoIP caller's wrong password",
         {{"L1_FW_TO_PSTN_PASSWD", voip_password}},
         {"fault none", "!module fault none$", "voip-ring 0", "!^[0-9]+ agent0 rx hd$", "=sleep",
          "voip-key 0 70*81#"},
         {"voip-gsm", nullptr, nullptr, nullptr, false, "refused", "wrong-password", true}},
        {"GSM call to the preset number, answered, GSM caller hangs up",
         {{"L1_FW_NUM_TO_VOIP", "5559876"}},
         {"ring 5551234", to_voip, "voip-answer 0", answered, "=sleep", "hangup"},
         {"gsm-voip", "5551234", "5559876", nullptr, true, "gsm", "normal", false}},
        {"GSM call answered, VoIP party hangs up",
         {{"L1_FW_NUM_TO_VOIP", "5559876"}},
         {"ring 5551234", to_voip, "voip-answer 0", answered, "=sleep", "voip-hangup 0", hung_up},
         {"gsm-voip", "5551234", "5559876", nullptr, true, "voip", "normal", false}},
        {"GSM caller gives up",
         {{"L1_FW_NUM_TO_VOIP", "5559876"}},
         {"ring 5551234", to_voip, "hangup"},
         {"gsm-voip", "5551234", "5559876", nullptr, false, "gsm", "abandoned", false}},
        {"GSM caller keys a busy number",
         {},
         {"ring 5551234", "!^[0-9]+ agent0 rx hd$", "=sleep", "key 0 5559876#",
          "!^[0-9]+ agent0 rx 5559876#?$", "=sleep", "voip-send 0 bz", hung_up},
         {"gsm-voip", "5551234", "5559876#", "5559876#", false, "voip", "busy", false}},
        {"GSM caller keys a wrong password",
         {{"L1_FW_TO_VOIP_PASSWD", gsm_password}},
         {"ring 5551234", "!^[0-9]+ agent0 rx hd$", "=sleep", "key 0 4*62#", hung_up},
         {"gsm-voip", "5551234", nullptr, nullptr, false, "refused", "wrong-password", true}},
    };
    for (const call_case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &s : c.settings)
            set(s.first, s.second);
        size_t before = records().size();
        run_steps(*this, c.steps);
        std::string record = ended(before);
        check(record, c.record);
        for (const auto &s : c.settings)
            set(s.first, nullptr);
        expect_state();
    }

    // The module loses the network: a VoIP call is refused at once.
    command("register off");
    ASSERT_TRUE(wait_setting("GSM_STATUS", "LOGOUT", 10000));
    EXPECT_NE(expect_log(": module: not registered with the network \\(\\+CREG [0-9]+\\)$"), "");
    EXPECT_EQ(log_count(": module: registered with the network", 0), 1);
    size_t before = records().size();
    command("voip-ring 0");
    check(ended(before),
          {"voip-gsm", nullptr, nullptr, nullptr, false, "gateway", "not-registered", false});

    struct stat st;
    ASSERT_EQ(stat(path(records_path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // No password and no run of its keys in a record or a line of the log.
    std::string all;
    for (const std::string &r : records())
        all += r + "\n";
    for (const char *secret : {voip_password, gsm_password, "70*81", "4*62"}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
        EXPECT_EQ(ata_log.find(secret), std::string::npos) << secret;
    }
}

TEST_F(CallRecords, TheFileMovesAsideAtItsBoundAndAnEmptySettingWritesNothing)
{
    ASSERT_NO_FATAL_FAILURE(start_board());
    set("CALL_LOG", "/tmp/calls.json");
    // Nearly full: the next record moves the file to ".1" and starts a new one.
    {
        std::ofstream fill(path("/tmp/calls.json"));
        fill << std::string(CALL_LOG_LIMIT - 100, 'x') << "\n";
    }
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    command("voip-ring 0 5550777");
    ASSERT_NE(expect("^[0-9]+ module rx ATD5550777;$", 10000), "");
    command("voip-hangup 0");
    ASSERT_NE(expect_log(": line 1: call from .* ended: abandoned \\(by voip\\)", 10000), "");
    std::vector<std::string> now = records("/tmp/calls.json");
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(field(now[0], "to"), "\"5550777\"");
    std::vector<std::string> older = records("/tmp/calls.json.1");
    ASSERT_EQ(older.size(), 1u);
    // ata-cfg shows the last records of both parts, oldest first.
    tool_result newest = run_tool(root, {"calls", "-n", "1", "--json"});
    EXPECT_EQ(newest.status, 0) << newest.err;
    EXPECT_EQ(newest.out, now[0] + "\n");
    tool_result listed = run_tool(root, {"calls"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::string table = listed.out;
    std::istringstream rows(table);
    std::string header, row, last;
    std::getline(rows, header);
    EXPECT_EQ(header.rfind("START", 0), 0u) << table;
    while (std::getline(rows, row))
        last = row;
    EXPECT_TRUE(
        std::regex_search(last, std::regex(" 1 +voip-gsm +- +5550777 +0\\.000 +voip +abandoned$")))
        << table;
    EXPECT_EQ(older[0].size(), static_cast<size_t>(CALL_LOG_LIMIT - 100));
    struct stat st;
    ASSERT_EQ(stat(path("/tmp/calls.json").c_str(), &st), 0);
    EXPECT_LT(st.st_size, CALL_LOG_LIMIT);
    expect_state();

    // Off: the call is logged, no file is written, the default's neither.
    set("CALL_LOG", "");
    command("voip-ring 0 5550778");
    ASSERT_NE(expect("^[0-9]+ module rx ATD5550778;$", 10000), "");
    command("voip-hangup 0");
    ASSERT_NE(expect_log(": line 1: call from .* to 5550778 ended: ", 10000), "");
    expect_state();
    EXPECT_EQ(records("/tmp/calls.json").size(), 1u);
    EXPECT_EQ(stat(path(records_path).c_str(), &st), -1);
}

}  // namespace
