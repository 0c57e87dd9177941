// The module's command queue in real use, at real speed from a fresh start: calls that come
// while the settings sequence and the polls hold the queue, the hang-up of an ended call
// against the next caller, and a long run of calls both ways. What the module received is
// read from the simulator's timeline; how long each command waited in the queue from the
// daemon's own debug lines ("module: ATA waited 12 ms (call)").
#include "platform/paths.h"
#include "platform/store.h"
#include "sim_support.h"

#include "../settings_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

// One write of the module's queue, from the daemon's debug line: when (daemon's wall clock,
// ms of the day), what, how long it had waited and what it was for.
struct queue_write {
    long at_ms;
    std::string text;
    long waited_ms;
    std::string cls;
};

class ModuleQueue : public SimBoard {
protected:
    // A board as it comes out of its box: the module off, the daemon started at real speed,
    // nothing waited for but the module's registration as the daemon sees it.
    void start_fresh(bool register_line)
    {
        board_start how = sim_and_store(1);
        how.registered = register_line ? 1 : 0;
        how.daemon = true;
        ASSERT_NO_FATAL_FAILURE(start(how));
        ASSERT_TRUE(wait_setting("GSM_STATUS", "LOGIN", 30000));
        registered = steady::now();
    }

    void wait_until(steady::time_point when)
    {
        while (steady::now() < when)
            wait_input(static_cast<int>(std::max<long>(
                1, std::chrono::duration_cast<std::chrono::milliseconds>(when - steady::now())
                       .count())));
    }

    // Takes the queue's writes from the daemon's log that came since the last look; to be
    // called before anything forgets the log.
    void take_queue_writes()
    {
        static const std::regex line("^([0-9]+):([0-9]+):([0-9]+)\\.([0-9]+) .* module: (.*) "
                                     "waited ([0-9]+) ms \\((call|poll|set-up)\\)$");
        size_t at = scanned;
        while (at < ata_log.size()) {
            size_t end = ata_log.find('\n', at);
            if (end == std::string::npos)
                break;
            std::string l = ata_log.substr(at, end - at);
            std::smatch m;
            if (std::regex_match(l, m, line)) {
                long ms = ((std::stol(m[1]) * 60 + std::stol(m[2])) * 60 + std::stol(m[3])) * 1000 +
                          std::stol(m[4]);
                // The log shows the time of day: a run over midnight goes on counting.
                while (!writes.empty() && ms + day_ms < writes.back().at_ms)
                    day_ms += 86400000;
                writes.push_back({ms + day_ms, m[5], std::stol(m[6]), m[7]});
            }
            at = end + 1;
        }
        scanned = at;
    }

    void forget()
    {
        take_queue_writes();
        forget_matched(400);
        scanned = ata_log.size();
    }

    // The longest wait of a call command; fails the test for any copy of a poll that was
    // queued while the same query still waited.
    long check_queue()
    {
        take_queue_writes();
        std::map<std::string, long> last_write;
        long longest = 0;
        for (const queue_write &w : writes) {
            if (w.cls == "call")
                longest = std::max(longest, w.waited_ms);
            else
                longest_other = std::max(longest_other, w.waited_ms);
            // The settings have queries of their own; the polls and the call-state query
            // are never queued twice.
            if (w.cls == "poll" || w.text == "AT+CPAS") {
                auto previous = last_write.find(w.text);
                if (previous != last_write.end()) {
                    EXPECT_GE(w.at_ms - w.waited_ms, previous->second)
                        << w.text << " was queued while another copy waited";
                }
                last_write[w.text] = w.at_ms;
            }
        }
        return longest;
    }

    steady::time_point registered;
    std::vector<queue_write> writes;
    long longest_other = 0;  // of the set-up commands and polls, for comparison
    size_t scanned = 0;
    long day_ms = 0;
};

class VoipCallAfterRegistration : public ModuleQueue, public ::testing::WithParamInterface<int> {};

// However busy the queue is with the settings and the polls, the call's question whether the
// module is free goes out at once, and the call is placed.
TEST_P(VoipCallAfterRegistration, ItsQueryGoesOutAtOnceAndTheCallConnects)
{
    ASSERT_NO_FATAL_FAILURE(start_fresh(false));
    wait_until(registered + std::chrono::seconds(GetParam()));
    cursor = timeline.size();
    command("voip-ring 0 5550000");
    std::string rg = expect(tl("agent0 tx rg"));
    std::string query = expect(tl("module rx AT\\+CPAS"), 3000);
    ASSERT_NE(query, "");
    EXPECT_LE(line_ms(query) - line_ms(rg), 1500);
    EXPECT_NE(expect(tl("module rx ATD5550000;"), 5000), "");
    // The far end answers 3 s after the dial; the next call-state query sees it.
    EXPECT_NE(expect(tl("module tx \\+CPAS: 4"), 10000), "");
    EXPECT_NE(expect(tl("agent0 rx hd"), 5000), "");
    command("voip-hangup 0");
    EXPECT_NE(expect(tl("module rx ATH"), 3000), "");
    EXPECT_LE(check_queue(), 1500);
}

INSTANTIATE_TEST_SUITE_P(Seconds, VoipCallAfterRegistration, ::testing::Values(1, 5, 10, 20, 30));

// A GSM call that rings while the settings sequence holds the queue is answered at once; on
// a line that is not registered its prompt starts only after the answer. The sequence still
// goes out whole, in order, with at least its own delays.
TEST_F(ModuleQueue, GsmCallDuringTheSettingsIsAnsweredAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(start_fresh(false));
    size_t from = timeline.size();
    // The sequence opens with a query that holds the queue for 10 s.
    ASSERT_NE(expect(tl("module rx AT\\+CSQ"), 10000), "");
    cursor = timeline.size();
    command("ring 5551234");
    std::string ring = expect(tl("module tx RING"));
    std::string answer = expect(tl("module rx ATA"), 3000);
    ASSERT_NE(answer, "");
    // The line hears of the call 200 ms after the ring and answers then.
    EXPECT_LE(line_ms(answer) - line_ms(ring), 200 + 1500);
    std::string frame = expect(tl("stream0 rx frames begin.*"), 5000);
    EXPECT_GE(line_ms(frame), line_ms(answer));
    command("hangup");
    EXPECT_NE(expect(tl("agent0 rx hu"), 5000), "");

    const struct {
        const char *text;
        long delay;  // after the one before, at least
    } sequence[] = {{"AT\\+CMGF=1", 10000},   {"AT\\+CNMI=2,2,,1", 3000}, {"AT\\+CSQ", 2000},
                    {"AT%NFI=0,-12,1", 1000}, {"AT\\+CLIP=1", 1000},      {"AT\\+CCFC=0,4", 1000},
                    {"AT\\+CSQ", 5000}};
    cursor = from;
    long previous = line_ms(expect(tl("module rx AT\\+CSQ")));
    for (const auto &step : sequence) {
        std::string line = expect(tl(std::string("module rx ") + step.text), 40000);
        ASSERT_NE(line, "") << step.text;
        EXPECT_GE(line_ms(line) - previous, step.delay - 50) << step.text;
        previous = line_ms(line);
    }
    EXPECT_LT(line_ms(ring), previous) << "the call came while the sequence went out";
    EXPECT_LE(check_queue(), 1500);
}

// The hang-up of a call that ended must never reach the module once the next call rings: it
// would hang up that caller.
TEST_F(ModuleQueue, TheHangUpOfAnEndedCallNeverReachesTheNextCaller)
{
    ASSERT_NO_FATAL_FAILURE(start_fresh(false));
    wait_until(registered + std::chrono::seconds(3));
    cursor = timeline.size();
    command("ring 5551234");
    ASSERT_NE(expect(tl("module rx ATA"), 5000), "");
    command("hangup");
    ASSERT_NE(expect(tl("module tx NO CARRIER"), 5000), "");
    command("voip-register all on");
    ASSERT_NE(expect_log(": channel 0: SVRD$", 10000), "");
    size_t second = timeline.size();
    command("ring 5551234");
    ASSERT_NE(expect(tl("module tx RING")), "");
    std::string answered = expect(tl("module rx ATA"), 5000);
    ASSERT_NE(answered, "");
    EXPECT_NE(expect(tl("module call from 5551234 answered \\(ATA\\)"), 3000), "");
    // The caller stays on the line for a while: no hang-up reaches the module meanwhile.
    command("note caller still there");
    wait_until(steady::now() + std::chrono::seconds(5));
    command("note caller hangs up");
    ASSERT_NE(expect(tl("sim command note caller hangs up"), 3000), "");
    std::regex hang_up("module rx ATH$"), error("module tx ERROR$");
    for (size_t i = second; i < timeline.size(); i++) {
        EXPECT_FALSE(std::regex_search(timeline[i], hang_up)) << timeline[i];
        EXPECT_FALSE(std::regex_search(timeline[i], error)) << timeline[i];
    }
    command("hangup");
    EXPECT_NE(expect(tl("agent0 rx hu"), 5000), "");
    EXPECT_NE(expect(tl("module rx ATH"), 3000), "");
}

// Calls both ways every few seconds for a long run (ATA_QUEUE_RUN_S, 120 s unless told; the
// performance run takes 600):
// never two copies of a poll waiting, and no call command waiting longer than 1.5 s.
TEST_F(ModuleQueue, LongRunOfCallsBothWays)
{
    const char *told = std::getenv("ATA_QUEUE_RUN_S");
    const int run_s = told && *told ? std::atoi(told) : 120;
    ASSERT_NO_FATAL_FAILURE(start(sim_and_store(1)));
    set("L1_FW_NUM_TO_VOIP", "200");
    start_ata();
    command("voip-register all on");
    command("voip-auto all on 1000 3000");
    command("farend answer 1500");
    ASSERT_TRUE(wait_setting("GSM_STATUS", "LOGIN", 30000));
    const auto end = steady::now() + std::chrono::seconds(run_s);
    int calls = 0, gsm_calls = 0;
    for (int round = 0; steady::now() < end && round < 10000; round++) {
        cursor = timeline.size();
        if (round % 2 == 0) {
            command("ring 5551234");
            ASSERT_NE(expect(tl("agent0 rx 200"), 5000), "") << "round " << round;
            ASSERT_NE(expect(tl("module rx ATA"), 5000), "") << "round " << round;
            // The agent's far end hangs up after its hold.
            ASSERT_NE(expect(tl("agent0 rx hu"), 10000), "") << "round " << round;
            ASSERT_NE(expect(tl("module rx ATH"), 3000), "") << "round " << round;
            gsm_calls++;
        } else {
            command("voip-ring 0 5550000");
            ASSERT_NE(expect(tl("module rx ATD5550000;"), 5000), "") << "round " << round;
            ASSERT_NE(expect(tl("agent0 rx hd"), 10000), "") << "round " << round;
            ASSERT_NE(expect(tl("module rx ATH"), 10000), "") << "round " << round;
        }
        calls++;
        wait_until(steady::now() + std::chrono::milliseconds(500 + 500 * (round % 4)));
        forget();
    }
    long longest = check_queue();
    std::cout << "module queue over " << run_s << " s, " << calls << " calls (" << gsm_calls
              << " from GSM): longest wait of a call command " << longest
              << " ms, of a set-up command or poll " << longest_other << " ms\n";
    EXPECT_LE(longest, 1500);
    EXPECT_GT(calls, run_s / 20);
}

}  // namespace
