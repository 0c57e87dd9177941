// Long use: thousands of call cycles through the simulated board, on its four lines at once,
// in both directions and with every ending (answered, busy, no answer, given up by either side
// in any state, passwords right and wrong), with short messages, module faults and DSP read
// errors among them. Afterwards the daemon must be as it was after a warm-up: every line
// idle, the module's command queue empty, as many descriptors and no more memory; and it
// stops cleanly (in the sanitizer build, without a leak report).
//
// ATA_SOAK_CYCLES sets the number of calls (200 by default, for CI; the README gives the full
// run), ATA_SOAK_SEED the mix of scenarios (the seed used is printed).
#include "platform/paths.h"
#include "platform/store.h"
#include "sim_support.h"

#include "../settings_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

// The daemon's timers run this many times faster; the simulator keeps real time. At this
// speed a GSM call forwarded to a preset number waits 375 ms for its answer, far more than
// the test needs to give it, and the module's 9600-baud line still carries each answer within
// the 62 ms pacing gap; much faster, the answers fall behind the commands.
constexpr double SCALE = 16;
constexpr int LINES = 4;
constexpr int DEFAULT_CYCLES = 200;

// What a step may take beyond the daemon's own timer, in real time, on a slow machine.
constexpr int STEP_MS = 5000;

// Tolerances of the memory figures after the soak, against those after the warm-up. Dirty
// pages are what the daemon wrote; its clean pages, and so also the private total and RSS,
// hold its code too, and a path that first runs after the warm-up brings its pages in.
constexpr long DIRTY_SLACK_KB = 32;
constexpr long PRIVATE_SLACK_KB = 128;
constexpr long RSS_SLACK_KB = 128;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

const std::string IDLE = "FXO IDLE STATE";
const std::string GSM_PASSWORD = "1357";   // asked of GSM callers
const std::string VOIP_PASSWORD = "2468";  // asked of VoIP callers
const std::string ADMIN_PASSWORD = "4321";
const std::string PRESET_VOIP = "200";
const std::string PRESET_GSM = "5557777";
const std::string CALLER = "5551234";

int scaled(int ms)
{
    return static_cast<int>(ms / SCALE);
}

long env_number(const char *name, long fallback)
{
    const char *text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    return *end || value <= 0 ? fallback : value;
}

struct Step {
    enum Kind {
        SEND,         // a simulator command
        SET,          // a setting; an empty value removes it
        SEE,          // a timeline line with exactly this text after its time
        SEE_PREFIX,   // a timeline line whose text begins so
        SEE_WITH,     // a timeline line whose text begins with text and holds value
        LOG,          // a daemon log line holding text
        STATE,        // channel line in state value
        MODULE_FREE,  // no call at the module, every status query answered, its machine idle
        SETTING,      // the store holds value under text
    };
    Kind kind;
    std::string text;
    std::string value;
    int line = 0;
    int deadline_ms = STEP_MS;
};

// One call cycle as a list of steps.
struct Script {
    std::string name;
    std::vector<Step> steps;
    bool needs_module = false;
    // Starts only while the line that holds the module has its call up: a call attempt of its
    // own would hold the module and turn the next line 0 call away.
    bool needs_call_up = false;
    bool call = true;  // a call cycle, or one of the messages and faults among them

    Script &add(Step::Kind kind, std::string text, std::string value = "", int deadline = STEP_MS)
    {
        steps.push_back({kind, std::move(text), std::move(value), 0, deadline});
        return *this;
    }
    Script &send(const std::string &command) { return add(Step::SEND, command); }
    Script &set(const std::string &key, const std::string &value)
    {
        return add(Step::SET, key, value);
    }
    Script &see(const std::string &text, int deadline = STEP_MS)
    {
        return add(Step::SEE, text, "", deadline);
    }
    Script &see_prefix(const std::string &text, int deadline = STEP_MS)
    {
        return add(Step::SEE_PREFIX, text, "", deadline);
    }
    Script &see_with(const std::string &prefix, const std::string &part)
    {
        return add(Step::SEE_WITH, prefix, part);
    }
    Script &log(const std::string &part) { return add(Step::LOG, part); }
    Script &state(int line, const std::string &state, int deadline = STEP_MS)
    {
        add(Step::STATE, "", state, deadline);
        steps.back().line = line;
        return *this;
    }
    Script &module_free() { return add(Step::MODULE_FREE, ""); }
    Script &setting(const std::string &key, const std::string &value)
    {
        return add(Step::SETTING, key, value);
    }
};

using Rng = std::mt19937;

int pick(Rng &rng, int n)
{
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
}

// Digits 1-9 without two equal keys in a row, which the key filter could take for one held key.
std::string digits(Rng &rng, int count)
{
    std::string out;
    while (static_cast<int>(out.size()) < count) {
        char d = static_cast<char>('1' + pick(rng, 9));
        if (out.empty() || out.back() != d)
            out += d;
    }
    return out;
}

std::string gsm_number(Rng &rng)
{
    return "555" + digits(rng, 4);
}

std::string agent(int line, const std::string &text)
{
    return "agent" + std::to_string(line) + " " + text;
}

std::string tone_line(const char *word)
{
    return std::string("dsp0 rx ioctl 0x40045601 ") + word + " -> 0";
}

// The line's call ends from one side once it is up; the line releases both sides.
void end_call(Script &s, Rng &rng, int line = 0)
{
    s.send(pick(rng, 2) ? "hangup" : "voip-hangup " + std::to_string(line));
    s.see(agent(line, "rx hu"));
    s.see("module rx ATH");
    s.state(line, IDLE).module_free();
}

// A GSM caller on line 0 keys a VoIP number after the line answered; the call to it ends in
// one of its ways.
void gsm_keys_number(Script &s, Rng &rng)
{
    std::string number = digits(rng, 3 + pick(rng, 3));
    s.send("key 0 " + number + "# 1 60");
    s.see(agent(0, "rx " + number + "#"));
    s.state(0, "FXO CALLING STATE");
    switch (pick(rng, 5)) {
    case 0:
    case 1:
        s.send("voip-send 0 wt").send("voip-answer 0");
        // The answer reaches the module as a second ATA, which it refuses: the call is up.
        s.see("module rx ATA");
        if (pick(rng, 3) == 0) {
            s.send("voip-send 0 music").see_prefix("stream0 rx open");
            s.see_prefix("stream0 rx frames begin");
        }
        end_call(s, rng);
        break;
    case 2:
        s.send("voip-send 0 bz").see(agent(0, "rx hu")).see("module rx ATH");
        s.state(0, IDLE).module_free();
        break;
    default:
        end_call(s, rng);
        break;
    }
}

void gsm_rings(Script &s)
{
    s.send("ring " + CALLER);
    s.see("module call ringing from " + CALLER);
}

void gsm_in_answered(Script &s, Rng &rng)
{
    gsm_rings(s);
    s.see(agent(0, "rx hd")).see("module rx ATA").state(0, "FXO DIAL STATE");
    if (pick(rng, 5) == 0)
        end_call(s, rng);
    else
        gsm_keys_number(s, rng);
}

// The GSM caller keys digits without "#"; the pause after them dials what came.
void gsm_in_digits_pause(Script &s, Rng &rng)
{
    gsm_rings(s);
    s.see("module rx ATA").state(0, "FXO DIAL STATE");
    std::string number = digits(rng, 3);
    s.send("key 0 " + number + " 1 60");
    s.see(agent(0, "rx " + number), scaled(5000) + STEP_MS);
    s.state(0, "FXO CALLING STATE");
    end_call(s, rng);
}

// Nothing keyed: the line gives up after its 30 s.
void gsm_in_dial_timeout(Script &s, Rng &)
{
    gsm_rings(s);
    s.see("module rx ATA").state(0, "FXO DIAL STATE");
    s.see(agent(0, "rx hu"), scaled(30000) + STEP_MS).see("module rx ATH");
    s.state(0, IDLE).module_free();
}

void gsm_in_preset(Script &s, Rng &rng)
{
    s.set("L1_FW_NUM_TO_VOIP", PRESET_VOIP);
    gsm_rings(s);
    s.see(agent(0, "rx hd")).see(agent(0, "rx " + PRESET_VOIP));
    s.state(0, "FXO WAITING ANSWER STATE");
    switch (pick(rng, 6)) {
    case 0:
    case 1:
        s.send("voip-answer 0").see("module rx ATA").state(0, "FXO CALLING STATE");
        end_call(s, rng);
        break;
    case 2:
        // Busy there: the caller gets the dial state and keys nothing before hanging up.
        s.send("voip-send 0 bz").see(agent(0, "rx hu")).see("module rx ATA");
        s.state(0, "FXO DIAL STATE").send("hangup").see(agent(0, "rx hu")).see("module rx ATH");
        s.state(0, IDLE).module_free();
        break;
    case 3:
        // The caller gives up while it rings there; the module was never asked to answer.
        s.send("hangup").see(agent(0, "rx hu")).state(0, IDLE).module_free();
        break;
    case 4:
        // The VoIP party refuses; the GSM caller rings on until it gives up.
        s.send("voip-hangup 0").see(agent(0, "rx hu")).state(0, IDLE);
        s.send("hangup").see("module tx NO CARRIER").see(agent(0, "rx hu"));
        s.state(0, IDLE).module_free();
        break;
    default:
        // No answer within the wait; then the caller gives up.
        s.see(agent(0, "rx hu"), scaled(6000) + STEP_MS).state(0, IDLE);
        s.send("hangup").see("module tx NO CARRIER").see(agent(0, "rx hu"));
        s.state(0, IDLE).module_free();
        break;
    }
    s.set("L1_FW_NUM_TO_VOIP", "");
}

void gsm_in_password(Script &s, Rng &rng)
{
    s.set("L1_FW_TO_VOIP_PASSWD", GSM_PASSWORD);
    gsm_rings(s);
    s.see(agent(0, "rx hd")).see("module rx ATA").state(0, "PSTN AUTH STATE");
    int how = pick(rng, 5);
    if (how == 4) {
        // Nothing keyed: the line lets go, the GSM call stays until its caller hangs up.
        s.see(agent(0, "rx hu"), scaled(15000) + STEP_MS).state(0, IDLE);
        s.send("hangup").see("module tx NO CARRIER").see(agent(0, "rx hu"));
        s.see("module rx ATH").module_free();
    } else {
        s.send("voip-send 0 dl").see_prefix("stream0 rx open");
        bool right = how != 3;
        s.send("key 0 " + (right ? GSM_PASSWORD : std::string("8642")) + "# 1 60");
        s.see_prefix("stream0 rx open");
        if (right) {
            s.state(0, "FXO DIAL STATE");
            gsm_keys_number(s, rng);
        } else {
            s.see(agent(0, "rx hu"), scaled(2000) + STEP_MS).see("module rx ATH");
            s.state(0, IDLE).module_free();
        }
    }
    s.set("L1_FW_TO_VOIP_PASSWD", "");
}

// The line is not registered: the caller hears so and hangs up.
void gsm_in_unregistered(Script &s, Rng &)
{
    s.send("voip-register 0 off").setting("STATUS_LINE0", "LOGOUT");
    gsm_rings(s);
    // The prompt opens once the answer has gone out.
    s.see("module rx ATA").see_prefix("stream0 rx open").state(0, "FXO DIAL STATE");
    s.send("hangup").see(agent(0, "rx hu")).see("module rx ATH").state(0, IDLE).module_free();
    s.send("voip-register 0 on").setting("STATUS_LINE0", "LOGIN");
}

// The far end of the dialled number answers, is busy, does not answer, or the VoIP caller
// gives up first; every answer and release is the calling line's.
void gsm_leg(Script &s, Rng &rng, const std::string &number, int line = 0)
{
    s.see("module rx ATD" + number + ";");
    switch (pick(rng, 6)) {
    case 0:
    case 1:
    case 2:
        s.send("answer").see(agent(line, "rx hd"));
        end_call(s, rng, line);
        break;
    case 3:
        s.send("reject busy").see(agent(line, "rx hu")).see("module rx ATH");
        s.state(line, IDLE).module_free();
        break;
    case 4:
        s.send("reject noanswer").see(agent(line, "rx hu")).see("module rx ATH");
        s.state(line, IDLE).module_free();
        break;
    default:
        s.send("voip-hangup " + std::to_string(line)).see(agent(line, "rx hu"));
        s.see("module rx ATH").state(line, IDLE).module_free();
        break;
    }
}

void voip_out_number(Script &s, Rng &rng)
{
    std::string number = gsm_number(rng);
    if (pick(rng, 4) == 0) {
        s.send("voip-send 0 fw" + number);
    } else {
        s.send("voip-ring 0 " + number);
    }
    gsm_leg(s, rng, number);
}

void voip_out_preset(Script &s, Rng &rng)
{
    s.set("L1_FW_NUM_TO_PSTN", PRESET_GSM).send("voip-ring 0");
    gsm_leg(s, rng, PRESET_GSM);
    s.set("L1_FW_NUM_TO_PSTN", "");
}

void voip_out_keyed(Script &s, Rng &rng)
{
    s.send("voip-ring 0").see(tone_line("80808005")).state(0, "FXO USER DIALING STATE");
    if (pick(rng, 5) == 0) {
        s.send("voip-hangup 0").see(agent(0, "rx hu")).state(0, IDLE).module_free();
        return;
    }
    std::string number = gsm_number(rng);
    s.send("voip-key 0 " + number + "#");
    gsm_leg(s, rng, number);
}

void voip_out_password(Script &s, Rng &rng)
{
    s.set("L1_FW_TO_PSTN_PASSWD", VOIP_PASSWORD);
    bool right = pick(rng, 3) != 0;
    // A number from the agent is kept until a GSM leg starts: only a call that gets one may
    // bring it.
    std::string number = gsm_number(rng);
    s.send(right ? "voip-ring 0 " + number : std::string("voip-ring 0"));
    s.see(agent(0, "rx hd")).see(tone_line("80808004")).state(0, "VOIP AUTH STATE");
    if (right) {
        s.send("voip-key 0 " + VOIP_PASSWORD + "#");
        gsm_leg(s, rng, number);
    } else if (pick(rng, 2)) {
        s.send("voip-key 0 8642#").see(agent(0, "rx hu")).state(0, IDLE).module_free();
    } else {
        s.send("voip-hangup 0").see(agent(0, "rx hu")).state(0, IDLE).module_free();
    }
    s.set("L1_FW_TO_PSTN_PASSWD", "");
}

// The caller hangs up before the module said whether it is free.
void voip_out_gives_up_early(Script &s, Rng &)
{
    s.send("voip-ring 0").send("voip-hangup 0").see(agent(0, "rx hu"));
    s.state(0, IDLE).module_free();
}

// A number the module cannot dial ends the call at once.
void voip_out_refused(Script &s, Rng &)
{
    s.send("voip-ring 0 555x1").see(agent(0, "rx hu")).state(0, IDLE).module_free();
}

void sms_in(Script &s, Rng &rng)
{
    s.call = false;
    switch (pick(rng, 8)) {
    case 0:
    case 1:
    case 2:
        s.send("sms " + CALLER + " INFO");
        s.see("module rx AT+CMGS=\"" + CALLER + "\"").see_with("module rx ", "STATUS=");
        // The module takes 1.5 s of real time to send it and answers nothing meanwhile: far
        // longer than a scaled wait of the next call for the module's status.
        s.see_prefix("module tx +CMGS: ");
        break;
    case 3:
    case 4:
        s.send("sms " + CALLER + " hello from the soak").log("SMS=hello from the soak");
        break;
    case 5:
    case 6:
        s.send("sms " + CALLER + " REBOOT 1111").log("SMS=REBOOT");
        break;
    default:
        // The reboot program of the board is a recorder: the daemon goes on.
        s.send("sms " + CALLER + " REBOOT " + ADMIN_PASSWORD).see_prefix("reboot rx called");
        break;
    }
}

// A module fault during a call from the VoIP side.
void module_fault(Script &s, Rng &rng)
{
    switch (pick(rng, 4)) {
    case 0:
        s.send("fault garbage 48");
        voip_out_number(s, rng);
        s.send("fault none");
        break;
    case 1:
        s.send("fault split 20");
        voip_out_number(s, rng);
        s.send("fault none");
        break;
    case 2:
        s.send("fault late 150");
        voip_out_number(s, rng);
        s.send("fault none");
        break;
    default:
        // No answer to the status query: the call is refused when its wait runs out.
        s.send("fault silence").send("voip-ring 0");
        s.see(agent(0, "rx hu"), scaled(12000) + STEP_MS).state(0, IDLE).module_free();
        s.send("fault none");
        break;
    }
}

// A VoIP call on lines 1 to 3 is placed as on line 0, to the number the agent gives, the
// line's preset number or a forward message's; it takes its turn with the module like line 0's
// calls, since the module serves one call attempt at a time. A call that rings while another
// line's call is up is refused at once, and its release leaves that call alone.
void other_line_call(Script &s, Rng &rng, int line)
{
    std::string n = std::to_string(line);
    switch (pick(rng, 10)) {
    case 0:
    case 1:
    case 2: {
        s.needs_module = true;
        std::string number = gsm_number(rng);
        s.send("voip-ring " + n + " " + number);
        gsm_leg(s, rng, number, line);
        break;
    }
    case 3:
    case 4: {
        s.needs_module = true;
        std::string preset = "L" + std::to_string(line + 1) + "_FW_NUM_TO_PSTN";
        s.set(preset, PRESET_GSM).send("voip-ring " + n);
        gsm_leg(s, rng, PRESET_GSM, line);
        s.set(preset, "");
        break;
    }
    case 5: {
        s.needs_module = true;
        std::string number = gsm_number(rng);
        s.send("voip-send " + n + " fw" + number);
        gsm_leg(s, rng, number, line);
        break;
    }
    case 6:
    case 7:
        s.needs_call_up = true;
        if (pick(rng, 2))
            s.send("fail dsp" + n + " tone EIO 1");
        s.send("voip-ring " + n).send("voip-hangup " + n);
        s.see(agent(line, "rx hu")).state(line, IDLE);
        break;
    case 8:
        // Failed reads of the DSP, then a good one: the line carries on.
        s.call = false;
        s.send("readfail " + n + " 3").send("key " + n + " *").log("key=10 *");
        break;
    default:
        s.call = false;
        s.send("voip-register " + n + " off").setting("STATUS_LINE" + n, "LOGOUT");
        s.send("voip-register " + n + " on").setting("STATUS_LINE" + n, "LOGIN");
        break;
    }
}

struct Scenario {
    const char *name;
    int weight;
    void (*build)(Script &, Rng &);
};

const Scenario line0_scenarios[] = {
    {"GSM call, number keyed", 10, gsm_in_answered},
    {"GSM call, number ended by a pause", 2, gsm_in_digits_pause},
    {"GSM call, nothing keyed", 1, gsm_in_dial_timeout},
    {"GSM call to the preset number", 8, gsm_in_preset},
    {"GSM call with password", 6, gsm_in_password},
    {"GSM call, line not registered", 2, gsm_in_unregistered},
    {"VoIP call to a given number", 10, voip_out_number},
    {"VoIP call to the preset number", 3, voip_out_preset},
    {"VoIP call, number keyed", 6, voip_out_keyed},
    {"VoIP call with password", 6, voip_out_password},
    {"VoIP call given up at once", 3, voip_out_gives_up_early},
    {"VoIP call to an undiallable number", 1, voip_out_refused},
    {"short message", 5, sms_in},
    {"module fault", 5, module_fault},
};

Script line0_script(Rng &rng)
{
    int total = 0;
    for (const Scenario &sc : line0_scenarios)
        total += sc.weight;
    int at = pick(rng, total);
    for (const Scenario &sc : line0_scenarios) {
        if (at < sc.weight) {
            Script s;
            s.name = sc.name;
            s.needs_module = true;
            sc.build(s, rng);
            return s;
        }
        at -= sc.weight;
    }
    return {};
}

// One line's run of cycles: the script in progress and where its steps look.
struct Runner {
    int line = 0;
    Script script;
    size_t next = 0;
    size_t scan = 0;      // timeline lines before it are history for this cycle
    size_t log_scan = 0;  // so is the log before it
    steady::time_point step_since;
    bool busy = false;
    bool holds_module = false;
    Script pending;  // the next cycle, made but not started
    bool has_pending = false;
    int cycles = 0;
};

struct Figures {
    int fds = -1;
    long clean_kb = -1;  // Private_Clean
    long dirty_kb = -1;  // Private_Dirty
    long rss_kb = -1;
    long private_kb() const { return clean_kb + dirty_kb; }
};

class Soak : public SimBoard {
protected:
    // The module on and registered before the daemon starts; calls start once the module's
    // settings are through and its queue is empty again, and every line is registered.
    void start_board()
    {
        ASSERT_NO_FATAL_FAILURE(start({.lines = LINES,
                                       .telport = false,
                                       .farend_wait = true,
                                       .daemon = false,
                                       .scale = SCALE,
                                       .registered = 0}));
        // The daemon runs from a copy of its own: pages of a binary that other tests' daemons
        // map too would count as shared one moment and as private the next.
        ata_program = root + "/ata";
        std::error_code error;
        ASSERT_TRUE(std::filesystem::copy_file(ATA_BIN, ata_program, error)) << error.message();
        int copy = open(ata_program.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(copy, 0);
        fsync(copy);
        close(copy);
        set("ADMIN_PASSWORD", ADMIN_PASSWORD.c_str());
        ASSERT_NO_FATAL_FAILURE(start_daemon());
        command("voip-register all on");
        for (int line = 0; line < LINES; line++)
            ASSERT_TRUE(wait_for(
                [&] { return setting("STATUS_LINE" + std::to_string(line)) == "LOGIN"; }, STEP_MS))
                << "line " << line << " registered";
    }

    // Waits with the timeline moving until done() holds; false at the deadline.
    bool wait_for(const std::function<bool()> &done, int deadline_ms)
    {
        auto end = steady::now() + std::chrono::milliseconds(deadline_ms);
        for (int round = 0; round < 1000000; round++) {
            if (done())
                return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now());
            if (left.count() <= 0)
                return false;
            wait_input(static_cast<int>(std::min<long long>(left.count(), 50)));
        }
        return false;
    }

    // Over a quiet spell the module hears only the network polls, one per poll period: a
    // queue holding anything else would send it at the pacing gap. The polls that waited
    // behind the calls' commands (one of each query at most) go out first, at the pacing gap;
    // the cadence counts from the next period on.
    bool queue_drained()
    {
        const long poll_ms = scaled(5000);
        const int window_ms = static_cast<int>(poll_ms * 4 + 500);
        size_t from = timeline.size();
        wait_for([] { return false; }, static_cast<int>(poll_ms));
        size_t cadence_from = timeline.size();
        wait_for([] { return false; }, window_ms);
        long previous = -1;
        int polls = 0;
        for (size_t i = from; i < timeline.size(); i++) {
            const std::string &line = timeline[i];
            size_t at = line.find(" module rx ");
            if (at == std::string::npos)
                continue;
            std::string what = line.substr(at + 11);
            long ms = std::strtol(line.c_str(), nullptr, 10);
            if (what != "AT+CREG?" && what != "AT+CSQ") {
                ADD_FAILURE() << "the module still gets commands: " << line;
                return false;
            }
            // The poll keeps its cadence from its due time, so one that ran late on a loaded
            // machine is followed by a shorter gap; only a gap under half the period is a
            // second poll.
            if (i < cadence_from)
                continue;
            if (previous >= 0 && ms - previous < poll_ms / 2) {
                ADD_FAILURE() << "network polls closer than their period: " << line;
                return false;
            }
            previous = ms;
            polls++;
        }
        EXPECT_GE(polls, 2) << "the network polls go on";
        return polls >= 2;
    }

    Figures figures()
    {
        Figures f;
        f.fds = static_cast<int>(open_descriptors(ata_pid).size());
        std::ifstream in("/proc/" + std::to_string(ata_pid) + "/smaps_rollup");
        for (std::string line; std::getline(in, line);) {
            char key[64];
            long value;
            if (std::sscanf(line.c_str(), "%63s %ld kB", key, &value) != 2)
                continue;
            if (std::strcmp(key, "Rss:") == 0)
                f.rss_kb = value;
            else if (std::strcmp(key, "Private_Clean:") == 0)
                f.clean_kb = value;
            else if (std::strcmp(key, "Private_Dirty:") == 0)
                f.dirty_kb = value;
        }
        return f;
    }

    // No call at the module, and every status query sent has its answer read by the daemon:
    // answers are not matched to the commands, so one still on its way would tell the next
    // call about the last. The module's own output is paced, so only the daemon's log of
    // what it read says that an answer has arrived.
    bool module_call_idle()
    {
        static constexpr std::string_view answer = "): +CPAS: ";
        for (size_t at; (at = ata_log.find(answer, module_log_scan)) != std::string::npos;) {
            module_log_scan = at + answer.size();
            queries_open--;
        }
        for (; module_scan < timeline.size(); module_scan++) {
            std::string_view text = text_of(timeline[module_scan]);
            if (text.rfind("module ", 0) != 0)
                continue;
            text.remove_prefix(7);
            if (text.rfind("call ringing from ", 0) == 0 || text.rfind("call dialling ", 0) == 0)
                module_in_call = true;
            else if (text.rfind("call ", 0) == 0 && text.find(" ends: ") != std::string_view::npos)
                module_in_call = false;
            else if (text == "rx AT+CPAS" && !module_silent)
                queries_open++;
            else if (text == "fault none")
                module_silent = false;
            else if (text == "fault silence")
                module_silent = true, queries_open = 0;
        }
        // A silent module drops what it would have said; an answer read before the timeline
        // showed its query is no query left open.
        queries_open = std::max(0, queries_open);
        return !module_in_call && (module_silent || queries_open == 0);
    }

    // The text of a timeline line after its time.
    static std::string_view text_of(const std::string &line)
    {
        size_t space = line.find(' ');
        std::string_view text(line);
        text.remove_prefix(space == std::string::npos ? line.size() : space + 1);
        return text;
    }

    bool step_done(Runner &r, const Step &step)
    {
        switch (step.kind) {
        case Step::SEND:
            command(step.text);
            return true;
        case Step::SET:
            set(step.text.c_str(), step.value.empty() ? nullptr : step.value.c_str());
            return true;
        case Step::SEE:
        case Step::SEE_PREFIX:
        case Step::SEE_WITH:
            for (; r.scan < timeline.size(); r.scan++) {
                std::string_view text = text_of(timeline[r.scan]);
                bool match = step.kind == Step::SEE ? text == step.text
                                                    : text.substr(0, step.text.size()) == step.text;
                if (match && step.kind == Step::SEE_WITH)
                    match = text.find(step.value) != std::string_view::npos;
                if (match) {
                    r.scan++;
                    return true;
                }
            }
            return false;
        case Step::LOG: {
            size_t at = ata_log.find(step.text, r.log_scan);
            if (at == std::string::npos)
                return false;
            r.log_scan = at + step.text.size();
            return true;
        }
        case Step::STATE: {
            std::vector<std::string> states = channel_states();
            return step.line < static_cast<int>(states.size()) && states[step.line] == step.value;
        }
        case Step::MODULE_FREE:
            return module_call_idle() && module_state() == "GSM IDLE STATE";
        case Step::SETTING:
            return setting(step.text) == step.value;
        }
        return false;
    }

    std::string describe(const Runner &r, const Step &step) const
    {
        static const char *const kinds[] = {
            "send",
            "set",
            "see",
            "see a line beginning",
            "see a line beginning",
            "log",
            "state",
            "module free",
            "setting",
        };
        std::ostringstream out;
        out << "line " << r.line << ", cycle " << r.cycles + 1 << " (" << r.script.name
            << "), step " << r.next + 1 << " of " << r.script.steps.size() << ": "
            << kinds[step.kind] << " '" << step.text << "'";
        if (!step.value.empty())
            out << " '" << step.value << "'";
        out << " within " << step.deadline_ms << " ms";
        return out.str();
    }

    // Moves one runner on as far as it can go now; false when a step ran out of time.
    bool advance(Runner &r)
    {
        for (int guard = 0; r.busy && guard < 1000; guard++) {
            if (r.next == r.script.steps.size()) {
                r.busy = false;
                r.cycles++;
                cycles_done++;
                calls_done += r.script.call;
                if (r.holds_module)
                    module_holder = -1;
                r.holds_module = false;
                return true;
            }
            const Step &step = r.script.steps[r.next];
            if (!step_done(r, step)) {
                auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() -
                                                                                    r.step_since);
                if (waited.count() > step.deadline_ms) {
                    ADD_FAILURE() << describe(r, step);
                    return false;
                }
                return true;
            }
            r.next++;
            r.step_since = steady::now();
        }
        return true;
    }

    void begin(Runner &r, Script script)
    {
        r.script = std::move(script);
        r.next = 0;
        r.scan = timeline.size();
        r.log_scan = ata_log.size();
        r.step_since = steady::now();
        r.busy = true;
    }

    // Starts a new cycle on every free runner; one that tells the module about its call waits
    // for its turn with the module, in the order the runners asked.
    void schedule(std::vector<Runner> &runners, Rng &rng, int budget)
    {
        for (Runner &r : runners) {
            if (r.busy || calls_started >= budget)
                continue;
            if (!r.has_pending) {
                r.pending = {};
                if (r.line == 0) {
                    r.pending = line0_script(rng);
                } else {
                    r.pending.name = "VoIP call on line " + std::to_string(r.line);
                    other_line_call(r.pending, rng, r.line);
                }
                r.has_pending = true;
            }
            if (r.pending.needs_call_up) {
                std::vector<std::string> states = channel_states();
                if (module_holder < 0 || module_holder >= static_cast<int>(states.size()) ||
                    states[module_holder] != "FXO CALLING STATE")
                    continue;
            }
            if (r.pending.needs_module) {
                if (std::count(module_queue.begin(), module_queue.end(), r.line) == 0)
                    module_queue.push_back(r.line);
                if (module_holder >= 0 || module_queue.front() != r.line)
                    continue;
                module_queue.pop_front();
                module_holder = r.line;
                r.holds_module = true;
            }
            r.has_pending = false;
            calls_started += r.pending.call;
            begin(r, std::move(r.pending));
        }
    }

    // Runs cycles until budget calls have started and every cycle has ended; false on a
    // failure.
    bool run_cycles(std::vector<Runner> &runners, Rng &rng, int budget)
    {
        // Every step has its own deadline; this one only bounds the whole.
        auto end = steady::now() + std::chrono::seconds(60 + 2 * (budget - calls_started));
        for (long round = 0; round < 100000000; round++) {
            if (steady::now() > end) {
                ADD_FAILURE() << "the cycles did not end in time";
                return false;
            }
            schedule(runners, rng, budget);
            bool any = false;
            for (Runner &r : runners) {
                if (!advance(r))
                    return false;
                any = any || r.busy;
            }
            if (!any && calls_started >= budget) {
                // What was made for the next round goes back: its turn comes then.
                module_queue.clear();
                for (Runner &r : runners)
                    r.has_pending = false;
                return true;
            }
            if (ata_pid < 0 || sim_pid < 0)
                return false;
            wait_input(20);
        }
        return false;
    }

    // Every line idle, no call at the module, nothing left of the cycles in the history.
    bool settle()
    {
        bool idle = wait_for(
            [&] {
                std::vector<std::string> states = channel_states();
                return states.size() == LINES && module_call_idle() &&
                       module_state() == "GSM IDLE STATE" &&
                       std::all_of(states.begin(), states.end(),
                                   [](const std::string &s) { return s == IDLE; });
            },
            STEP_MS);
        EXPECT_TRUE(idle) << "every line idle and the module free";
        cursor = timeline.size();
        log_cursor = ata_log.size();
        module_call_idle();
        busy_refusals += log_count(": VoIP call refused \\(module-busy\\): ", refusal_scan);
        forget_matched(2000);
        module_scan = timeline.size();
        module_log_scan = ata_log.size();
        refusal_scan = ata_log.size();
        return idle;
    }

    size_t module_scan = 0;
    size_t module_log_scan = 0;
    bool module_in_call = false;
    bool module_silent = false;
    int queries_open = 0;
    int module_holder = -1;
    int busy_refusals = 0;  // VoIP calls refused at once while another line's call was up
    size_t refusal_scan = 0;
    std::deque<int> module_queue;
    int calls_started = 0;
    int cycles_done = 0;
    int calls_done = 0;
};

void print_figures(const char *when, const Figures &f)
{
    std::printf("soak: %s: %d descriptors, private %ld kB (clean %ld, dirty %ld), rss %ld kB\n",
                when, f.fds, f.private_kb(), f.clean_kb, f.dirty_kb, f.rss_kb);
    std::fflush(stdout);
}

TEST_F(Soak, ManyCallsLeaveTheDaemonAsItWas)
{
    const int cycles = static_cast<int>(env_number("ATA_SOAK_CYCLES", DEFAULT_CYCLES));
    const long clock_seed = static_cast<long>(steady::now().time_since_epoch().count() %
                                              1000000007);
    const unsigned seed = static_cast<unsigned>(env_number("ATA_SOAK_SEED", clock_seed));
    std::printf("soak: %d calls, seed %u (ATA_SOAK_SEED), time scale %g\n", cycles, seed, SCALE);
    Rng rng(seed);
    ASSERT_NO_FATAL_FAILURE(start_board());

    std::vector<Runner> runners(LINES);
    for (int line = 0; line < LINES; line++)
        runners[line].line = line;

    // The first cycles bring every kind of record and buffer to its working size.
    const int warmup = std::min(std::clamp(cycles / 10, 40, 500), cycles / 2);
    auto started = steady::now();
    ASSERT_TRUE(run_cycles(runners, rng, warmup));
    ASSERT_TRUE(settle());
    Figures before = figures();
    print_figures("after the warm-up", before);

    const int checkpoint = 1000;
    auto soak_started = steady::now();
    for (int budget = warmup; budget < cycles;) {
        budget = std::min(cycles, budget + checkpoint);
        ASSERT_TRUE(run_cycles(runners, rng, budget));
        ASSERT_TRUE(settle());
        if (budget < cycles) {
            std::string when = std::to_string(budget) + " calls";
            print_figures(when.c_str(), figures());
        }
    }
    double seconds = std::chrono::duration<double>(steady::now() - soak_started).count();

    // A last call that ends through the common release stops any prompt still holding its
    // stream, as a finished prompt does until its port is stopped again.
    Script last;
    last.name = "the last call";
    last.send("voip-ring 0 5550000").see("module rx ATD5550000;").send("answer");
    last.see(agent(0, "rx hd")).send("hangup").see(agent(0, "rx hu")).see("module rx ATH");
    last.state(0, IDLE).module_free();
    begin(runners[0], std::move(last));
    for (int round = 0; round < 100000 && runners[0].busy; round++) {
        ASSERT_TRUE(advance(runners[0]));
        wait_input(20);
    }
    ASSERT_TRUE(settle());
    EXPECT_TRUE(queue_drained());
    Figures after = figures();
    print_figures("after the soak", after);

    std::printf("soak: %d cycles, %d of them calls; by line %d %d %d %d; %d refused at once as "
                "another line's call held the module; %.0f s in all, %.0f s after a warm-up of "
                "%d calls\n",
                cycles_done, calls_done, runners[0].cycles, runners[1].cycles, runners[2].cycles,
                runners[3].cycles, busy_refusals,
                std::chrono::duration<double>(steady::now() - started).count(), seconds, warmup);
    std::fflush(stdout);
    EXPECT_GE(calls_done, cycles);
    EXPECT_EQ(after.fds, before.fds) << "descriptors after the soak";
    if (SANITIZED) {
        // The sanitizer holds freed memory back for a while: its figures say nothing of leaks,
        // which its leak report at the stop shows instead.
        std::printf("soak: memory figures not compared in a sanitizer build\n");
    } else {
        EXPECT_LE(after.dirty_kb - before.dirty_kb, DIRTY_SLACK_KB) << "private dirty memory";
        EXPECT_LE(after.private_kb() - before.private_kb(), PRIVATE_SLACK_KB) << "private memory";
        EXPECT_LE(after.rss_kb - before.rss_kb, RSS_SLACK_KB) << "resident memory";
    }
    EXPECT_EQ(stop_ata(), 0) << "a clean stop";
}

}  // namespace
