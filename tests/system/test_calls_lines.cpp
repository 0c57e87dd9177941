// Calls on every line of a four-line board, which share the one GSM module: a VoIP call on
// any line is placed, answered and released, and only its own line's agent hears of it; one
// call attempt holds the module at a time, so a second line's call is refused at once and
// placed when it comes again after the first; a call from the GSM network still arrives on
// the first line. The daemon runs its timers four times faster.
#include "sim_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int SCALE = 4;
constexpr int LINES = 4;

std::string number_of(int line)
{
    return "555000" + std::to_string(line);
}

class CallsLines : public SimBoard {
protected:
    // Four lines, each registered with the VoIP server; the module on and registered, its
    // settings through. The far end of a dialled call answers when a test says so.
    void start_board()
    {
        ASSERT_NO_FATAL_FAILURE(
            start({.lines = LINES, .telport = false, .farend_wait = true, .scale = SCALE}));
    }

    // Waits until the line's state machine is in state; false when it is not within 5 s.
    bool line_in(int line, const std::string &state)
    {
        for (int round = 0; round < 100; round++) {
            std::vector<std::string> states = channel_states();
            if (line < static_cast<int>(states.size()) && states[line] == state)
                return true;
            wait_input(50);
        }
        return false;
    }

    // What the daemon sent to agents of other lines than line (and than also, a line whose
    // own calls come between), in the timeline lines from from to the cursor.
    std::vector<std::string> sent_to_other_lines(int line, size_t from, int also = -1) const
    {
        std::vector<std::string> out;
        for (size_t i = from; i < cursor && i < timeline.size(); i++) {
            const std::string &text = timeline[i];
            size_t at = text.find(" agent");
            if (at == std::string::npos || text.compare(at + 7, 4, " rx ") != 0)
                continue;
            int to = text[at + 6] - '0';
            if (to != line && to != also)
                out.push_back(text);
        }
        return out;
    }

    // A VoIP call on line to its own number: asked, dialled and, once the far end answers,
    // answered towards VoIP on that line alone. With rung given, the call rang already, and
    // line also was refused meanwhile.
    void call_up(int line, bool rung = false, int also = -1)
    {
        size_t from = cursor;
        if (!rung) {
            command("voip-ring " + std::to_string(line) + " " + number_of(line));
            expect(agent_tx("rg", line));
        }
        expect(module_rx("AT\\+CPAS"));
        expect(module_tx("\\+CPAS: 0"));
        expect(module_rx("ATD" + number_of(line) + ";"));
        expect(module_tx("\\+CPAS: 3"));
        command("answer");
        expect(module_tx("\\+CPAS: 4"));
        EXPECT_NE(expect(agent_rx("hd", line)), "") << "the far end is heard on line " << line;
        EXPECT_TRUE(line_in(line, "FXO CALLING STATE"));
        EXPECT_EQ(sent_to_other_lines(line, from, also), std::vector<std::string>{});
    }

    // A VoIP call on line while another line's call attempt holds the module: refused with
    // "hu" at once, not after the 12 s wait for the module; its caller then hangs up. The
    // timeline's cursor is left where it was.
    void refused_at_once(int line, int holder)
    {
        size_t from = cursor;
        std::string n = std::to_string(line);
        command("voip-ring " + n + " " + number_of(line));
        std::string rang = expect(agent_tx("rg", line));
        std::string refused = expect(agent_rx("hu", line));
        EXPECT_LT(line_ms(refused) - line_ms(rang), 500);
        EXPECT_NE(find_log(": channel " + n + ": VoIP call refused \\(module-busy\\): channel " +
                               std::to_string(holder) + "'s call holds the module$",
                           2000),
                  "");
        command("voip-hangup " + n);
        expect(agent_tx("idle", line));
        EXPECT_TRUE(line_in(line, "FXO IDLE STATE"));
        EXPECT_EQ(sent_to_other_lines(line, from), std::vector<std::string>{});
        cursor = from;
    }

    // Either side ends the call; the line releases both.
    void call_down(int line, bool gsm_ends)
    {
        size_t from = cursor;
        if (gsm_ends) {
            command("hangup");
            expect(module_tx("NO CARRIER"));
        } else {
            command("voip-hangup " + std::to_string(line));
            expect(agent_tx("idle", line));
        }
        expect(agent_rx("hu", line));
        expect(module_rx("ATH"));
        EXPECT_TRUE(line_in(line, "FXO IDLE STATE"));
        EXPECT_EQ(sent_to_other_lines(line, from), std::vector<std::string>{});
    }
};

TEST_F(CallsLines, EveryLineCallsOutInTurn)
{
    ASSERT_NO_FATAL_FAILURE(start_board());
    for (int line = 0; line < LINES; line++) {
        SCOPED_TRACE("line " + std::to_string(line));
        call_up(line);
        call_down(line, line % 2 == 0);
    }
}

// Two lines call at once: the first to ring asks the module and is placed; the second is
// refused at once, while the first's question is out and again while its call is up, and
// nothing of it reaches the module or the first line's call. Tried again after the first call
// ended, the second is placed.
TEST_F(CallsLines, TwoLinesAtOnceTheSecondIsRefusedAtOnceAndPlacedLater)
{
    ASSERT_NO_FATAL_FAILURE(start_board());
    size_t log_from = ata_log.size();
    command("voip-ring 1 " + number_of(1));
    expect(agent_tx("rg", 1));
    {
        SCOPED_TRACE("while line 1 asks whether the module is free");
        refused_at_once(2, 1);
    }
    call_up(1, true, 2);
    {
        SCOPED_TRACE("while line 1's call is up");
        refused_at_once(2, 1);
        expect_none_until_settled(module_rx("(AT\\+CPAS|ATD.*|ATH)") + "|" + agent_rx(".*", 1));
        cursor = timeline.size();
    }
    EXPECT_EQ(log_count("VoIP call refused", log_from), 2);
    call_down(1, false);

    SCOPED_TRACE("line 2 again, after line 1's call");
    call_up(2);
    call_down(2, true);
}

TEST_F(CallsLines, AGsmCallStillArrivesOnTheFirstLine)
{
    ASSERT_NO_FATAL_FAILURE(start_board());
    // A call out on another line before: its end leaves the module to the first line again.
    call_up(3);
    call_down(3, false);

    size_t from = cursor;
    command("ring 5551234");
    expect(module_tx("RING"));
    expect(agent_rx("hd", 0), 8000);
    expect(module_rx("ATA"));
    command("key 0 42");
    expect(agent_rx("RPID 5551234", 0));
    expect(agent_rx("42", 0));
    command("hangup");
    expect(module_tx("NO CARRIER"));
    expect(agent_rx("hu", 0));
    expect(module_rx("ATH"));
    EXPECT_TRUE(line_in(0, "FXO IDLE STATE"));
    EXPECT_EQ(sent_to_other_lines(0, from), std::vector<std::string>{});
}

}  // namespace
