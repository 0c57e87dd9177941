// The simulator's console as a person meets it on a terminal (scripts/run -i): the board that
// sim/board-up.sim makes of the shipped settings, the first session of docs/sim.md typed key by
// key, and what the screen shows of it: periodic traffic hidden until "show all", the prompt
// drawn again below every output, history and completion, times in milliseconds. And the
// view as an option of --print, which is what a pipe gets.
#include "sim_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

const std::filesystem::path source_dir =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();

std::string read_text(const std::filesystem::path &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// What a terminal shows of the bytes written to it: the scrolled-off lines and the one the
// cursor is on, for the few controls the console uses (carriage return, line feed, erase to
// the end of the line, cursor forward and back, bell).
struct Screen {
    std::vector<std::string> lines{""};
    size_t column = 0;
    size_t fed = 0;

    void feed(const std::string &bytes)
    {
        for (; fed < bytes.size(); fed++) {
            char c = bytes[fed];
            std::string &line = lines.back();
            if (c == '\x1b') {
                size_t end = fed + 2;
                while (end < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[end])))
                    end++;
                if (end >= bytes.size())
                    return;  // the rest of the sequence is still on its way
                int n = end > fed + 2 ? std::stoi(bytes.substr(fed + 2, end - fed - 2)) : 1;
                if (bytes[end] == 'K' && column < line.size())
                    line.erase(column);
                else if (bytes[end] == 'C')
                    column += static_cast<size_t>(n);
                else if (bytes[end] == 'D')
                    column -= std::min(column, static_cast<size_t>(n));
                fed = end;
            } else if (c == '\r') {
                column = 0;
            } else if (c == '\n') {
                lines.push_back("");
                column = 0;
            } else if (c != '\a') {
                if (line.size() < column)
                    line.resize(column, ' ');
                if (column < line.size())
                    line[column] = c;
                else
                    line += c;
                column++;
            }
        }
    }

    // Lines from index from on that match.
    int count(const std::string &regex, size_t from = 0) const
    {
        std::regex re(regex);
        int n = 0;
        for (size_t i = from; i + 1 < lines.size(); i++)
            n += std::regex_search(lines[i], re);
        return n;
    }
};

class SimConsole : public SimBoard {
protected:
    Screen screen;

    // Waits until a finished screen line from index from on matches; the index past it, or 0
    // (and a failure) at the deadline.
    size_t shows(const std::string &regex, size_t from, int deadline_ms = 10000)
    {
        std::regex re(regex);
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
        for (int round = 0; round < 100000; round++) {
            screen.feed(console);
            for (size_t i = from; i + 1 < screen.lines.size(); i++)
                if (std::regex_search(screen.lines[i], re))
                    return i + 1;
            if (std::chrono::steady_clock::now() >= end)
                break;
            wait_input(50);
        }
        ADD_FAILURE() << "the screen showed no line matching /" << regex << "/ within "
                      << deadline_ms << " ms";
        return 0;
    }

    // The line the cursor is on, once the console has drawn it.
    std::string prompt_line(const std::string &expected, int deadline_ms = 5000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
        for (int round = 0; round < 100000; round++) {
            screen.feed(console);
            if (screen.lines.back() == expected || std::chrono::steady_clock::now() >= end)
                break;
            wait_input(50);
        }
        return screen.lines.back();
    }

    void type(const std::string &keys)
    {
        ASSERT_EQ(write(console_fd, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    size_t end() { return screen.lines.size() - 1; }
};

TEST_F(SimConsole, FirstSessionAsAPersonSeesIt)
{
    sim_on_terminal = true;
    ASSERT_NO_FATAL_FAILURE(
        start_sim(4, {"--interactive", "--script", (source_dir / "sim/board-up.sim").string()}));
    std::ofstream(path("/etc/ata.conf"))
        << read_text(source_dir / "packaging/ata.conf") << "LAN_PORT_DEV=lo\n";
    // As the tour runs it: the module's settings are through sooner. The LED levels, which
    // the screen holds back, are trace records.
    ASSERT_NO_FATAL_FAILURE(start_ata({"--time-scale", "1.5", "--log-level", "6"}));

    size_t at = shows("^ +[0-9]+ ms sim ready$", 0);
    at = shows("^ +[0-9]+ ms agent3 tx SVRD$", at);
    at = shows("^ +[0-9]+ ms note the module is set up", at, 90000);
    ASSERT_GT(at, 0u);
    EXPECT_EQ(prompt_line("sim> "), "sim> ");

    // Until now the daemon read the DSP's GPIO state twice a second, polled the network and
    // switched the LEDs: the screen showed each once at most, and the daemon's log in between.
    EXPECT_GE(std::count_if(timeline.begin(), timeline.end(),
                            [](const std::string &l) {
                                return l.find(" dsp0 rx ioctl 0x40045652 ") != std::string::npos;
                            }),
              20);
    EXPECT_LE(screen.count("dsp0 rx ioctl 0x40045652 "), 1);
    EXPECT_LT(screen.count("module rx AT\\+CSQ$"),
              std::count_if(timeline.begin(), timeline.end(), [](const std::string &l) {
                  return l.find(" module rx AT+CSQ") != std::string::npos;
              }));
    EXPECT_NE(ata_log.find(": LED gpio 0 level "), std::string::npos);
    EXPECT_EQ(screen.count("ata: LED gpio "), 0);
    EXPECT_GT(screen.count("^ +ata: 4 lines configured$"), 0);

    // A GSM call: the daemon takes line 0, the automatic far end gives its dial tone, the
    // caller keys 100 #, the far end rings and answers, the caller hangs up.
    type("ring 5551234\r");
    at = shows("^ +[0-9]+ ms sim command ring 5551234$", at);
    EXPECT_EQ(prompt_line("sim> "), "sim> ") << "the typed line gives way to the timeline's";
    at = shows("ms agent0 rx hd$", at, 15000);
    at = shows("ms agent0 tx dl$", at);
    type("key 0 100#\r");
    at = shows("ms agent0 rx RPID 5551234$", at);
    at = shows("ms agent0 rx 100#$", at);
    at = shows("ms agent0 tx CONNECTED$", at);
    at = shows("ms module rx ATA$", at, 15000);
    type("hangup\r");
    at = shows("ms module tx NO CARRIER$", at);
    at = shows("ms agent0 rx hu$", at);
    ASSERT_GT(at, 0u);
    EXPECT_NE(expect("^[0-9]+ module rx ATH$", 15000), "");
    at = end();

    // A VoIP call to a GSM number: the daemon asks whether the module is free, dials, and
    // answers the VoIP side once the far end has; the VoIP caller presses 5 and hangs up.
    type("voip-ring 0 5550000\r");
    at = shows("ms agent0 tx rg$", at);
    at = shows("ms module rx AT\\+CPAS$", at, 15000);
    at = shows("ms module rx ATD5550000;$", at, 15000);
    at = shows("ms module call to 5550000 answered by the far end$", at, 10000);
    at = shows("ms agent0 rx hd$", at, 10000);
    type("voip-key 0 5\r");
    at = shows("ms module rx AT\\+VTS=5$", at);
    type("voip-hangup 0\r");
    at = shows("ms agent0 rx hu$", at);
    at = shows("ms module rx ATH$", at, 15000);

    // An SMS asking for INFO is answered by SMS.
    type("sms 5551234 INFO\r");
    at = shows("ms module tx \\+CMT: \"5551234\"", at);
    at = shows("ms module sms sent to 5551234 ", at, 30000);
    ASSERT_GT(at, 0u);

    // The prompt stays below what comes meanwhile, with what was typed so far.
    type("voip-r\t");
    EXPECT_EQ(prompt_line("sim> voip-r"), "sim> voip-r");
    at = shows("^voip-ring  voip-register$", at);
    command("note from elsewhere");
    at = shows("ms note from elsewhere$", at);
    EXPECT_EQ(prompt_line("sim> voip-r"), "sim> voip-r");
    type("i\t");
    EXPECT_EQ(prompt_line("sim> voip-ring "), "sim> voip-ring ");
    type("\x15\x1b[A");
    EXPECT_EQ(prompt_line("sim> sms 5551234 INFO"), "sim> sms 5551234 INFO") << "history";
    type("\x1b[A\x1b[B\x15sho\t");
    EXPECT_EQ(prompt_line("sim> show "), "sim> show ");

    // Every line comes back with show all, the module's polls alone with show module.
    type("module\r");
    at = shows("ms sim command show module$", at);
    EXPECT_NE(expect("^[0-9]+ sim command show module$"), "");
    EXPECT_NE(expect("^[0-9]+ module rx AT\\+C(SQ|REG\\?)$", 15000), "");
    at = shows("ms module rx AT\\+C(SQ|REG\\?)$", at, 5000);
    EXPECT_EQ(screen.count("dsp0 rx ioctl 0x40045652 ", at), 0);
    type("show all\r");
    at = shows("ms sim command show all$", at);
    shows("ms dsp0 rx ioctl 0x40045652 ", at, 5000);
    shows("ata: LED gpio [0-9]+ level ", at, 5000);

    // stop: the terminal is as it was, and the daemon names what hung up. What the run
    // leaves behind is checked while the simulator is there: without it, the devices' hang-ups
    // change what the daemon holds.
    check_daemon();
    skip_daemon_checks("checked before the console stopped the simulator");
    type("stop\r");
    EXPECT_NE(expect("^[0-9]+ sim stop$", 5000), "");
    EXPECT_NE(find_log("fd [0-9]+ \\(/dev/vpdspctl0\\) hung up with nothing to read", 5000), "");
    struct termios after;
    ASSERT_EQ(tcgetattr(console_fd, &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
}

// With --print the view is an option; a pipe gets the timeline's own form, times as numbers.
// A periodic query shows the first time and when its answer changes; a poll's command comes
// with the answer that changed.
TEST_F(SimConsole, PrintedTimelineTakesTheView)
{
    ASSERT_NO_FATAL_FAILURE(start_sim(1, {"--print", "--show", "calls"}));
    std::ofstream(path("/etc/ata.conf")) << "TELPORT=1\n";
    command("register delay 0");
    command("power on");
    ASSERT_NO_FATAL_FAILURE(start_ata({"--time-scale", "4"}));
    for (int query = 0; query < 6; query++)
        ASSERT_NE(expect("^[0-9]+ dsp0 rx ioctl 0x40045652 ", 2000), "");
    command("dsp-gpio 0 0x1234");
    ASSERT_NE(expect("^[0-9]+ dsp0 rx ioctl 0x40045652 .* back (?!00a0 0000 0000 0000$)", 2000),
              "");
    for (int poll = 0; poll < 3; poll++)
        ASSERT_NE(expect("^[0-9]+ module tx \\+CSQ: 23,99$", 30000), "");
    command("signal 10");
    ASSERT_NE(expect("^[0-9]+ module tx \\+CSQ: 10,99$", 15000), "");
    command("note printed");
    ASSERT_NE(expect("^[0-9]+ note printed$"), "");
    stop_ata();
    stop_sim();

    std::string printed = read_text(path("/sim/output"));
    auto count = [&](const std::string &regex) {
        std::regex re("\n[0-9]+ " + regex + "\n");
        return std::distance(std::sregex_iterator(printed.begin(), printed.end(), re),
                             std::sregex_iterator());
    };
    EXPECT_EQ(count("dsp0 rx ioctl 0x40045652 .*"), 2)
        << "the first query and the one whose answer changed:\n"
        << printed;
    EXPECT_EQ(count("module rx AT\\+CSQ"), 2) << printed;
    EXPECT_EQ(count("module tx \\+CSQ: 23,99"), 1) << printed;
    EXPECT_TRUE(
        std::regex_search(printed, std::regex("\n[0-9]+ module rx AT\\+CSQ\n[0-9]+ module tx "
                                              "\\+CSQ: 10,99\n")))
        << printed;
    EXPECT_EQ(count("note printed"), 1);
}

}  // namespace
