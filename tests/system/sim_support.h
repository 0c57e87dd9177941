// System-test harness: a fresh temporary board root, ata-sim serving it, the real ata binary
// running against it, and the simulator's timeline to wait on. Every wait has a deadline;
// both processes are stopped by their ids when the test ends, and on failure the daemon's log
// and the timeline are printed. A test may hold several boards, each optionally running in a
// network namespace of its own.
#pragma once
#include "../program_output.h"
#include "timeline_support.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// What differs between the boards that system tests start; Board::start does the rest the same
// way for every test.
struct board_start {
    int lines = 1;
    std::vector<std::string> sim_args = {};
    // This process opens the board's settings store, as any other process of the box does
    // (the path root pointed at the board), and sets TELPORT to the number of lines when
    // telport is set.
    bool store = true;
    bool telport = true;
    // How long the module takes to register once powered (-1: the simulator's default).
    int register_delay_ms = 0;
    // The module powered and registered before the daemon starts.
    bool module_on = true;
    // The far end of a dialled call answers when the test says so.
    bool farend_wait = false;
    // Without it start leaves the daemon to a later start_daemon(), for a test that changes
    // the board first.
    bool daemon = true;
    // The daemon's --time-scale; 1 runs it at real speed.
    double scale = 1;
    std::vector<std::string> ata_args = {};
    // How many lines, from the first on, register with the VoIP server once the daemon is up
    // (-1: every line); each one's "SVRD" is awaited.
    int registered = -1;
    // What start_daemon waits for after that: nothing more, the module's settings sequence
    // through ("AT+CCFC=0,4"), or that and the queue run empty (settings_through).
    enum class wait { up, settings, drained } until = wait::drained;
    // How long the settings sequence may take to come through (an emulated daemon is slow).
    int settings_deadline_ms = 40000;
};

// The simulator and the store alone (TELPORT set unless told otherwise): the module off, its
// registration as slow as the simulator makes it, no daemon until the test starts one.
inline board_start sim_and_store(int lines = 1, bool telport = true)
{
    return {.lines = lines,
            .telport = telport,
            .register_delay_ms = -1,
            .module_on = false,
            .daemon = false,
            .registered = 0,
            .until = board_start::wait::up};
}

// One simulated gateway: its root, its simulator and its daemon. While any board waits, the
// timelines and logs of every other board of the process keep being read, so that no daemon
// blocks on a full pipe.
class Board {
public:
    Board();
    // label names the board in failure output; netns, when not empty, is the network
    // namespace (/run/netns/NAME) that both processes are started in.
    explicit Board(std::string board_label, std::string network_namespace = "");
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;
    ~Board();

    // The one start-up of a test's board: the simulator, the store, the module, and (unless
    // how.daemon is false) start_daemon. Options that differ per test are in board_start.
    void start(const board_start &how = {});
    // The daemon half of start, with the options start was given: ata, the lines'
    // registrations and the wait for the module that the options ask for.
    void start_daemon();
    board_start board_opts;

    // Starts ata-sim on a new root and waits until it serves. Extra arguments go to ata-sim.
    void start_sim(int lines = 4, const std::vector<std::string> &extra = {});
    // Starts ata --root ROOT --foreground --log-level 5 plus extra arguments; ata_program
    // names the binary.
    void start_ata(const std::vector<std::string> &extra = {});
    // Stops the daemon with SIGTERM and returns its exit status (-1 if it had to be killed).
    int stop_ata();
    void stop_sim();

    // Sends one control command; returns the answer without its final status line. A command
    // that fails makes the test fail unless may_fail is set.
    std::string command(const std::string &line, bool may_fail = false);
    // The audio that line's stream device kept since its last "frames N clear", from offset
    // on, as the simulator shows it.
    std::vector<uint8_t> captured(int line, size_t offset, size_t count);
    // Waits for the next timeline line, after the previous match, that matches the ECMAScript
    // regular expression; returns it, or "" (and the test fails) when the deadline passes.
    std::string expect(const std::string &regex, int deadline_ms = 5000);

    // The timeline by position (an index into timeline); the line that expect matched last
    // stands at cursor - 1. A search from a position goes on from it whether or not the
    // cursor has passed it, and leaves the cursor where it is.
    // Lines matching regex among timeline[from, to).
    int count(const std::string &regex, size_t from = 0, size_t to = SIZE_MAX) const;
    // The first line matching regex among timeline[from, to), or "": "nothing matching X
    // between A and B" is EXPECT_EQ(first_between(X, a, b), "").
    std::string first_between(const std::string &regex, size_t from, size_t to) const;
    // The last line before timeline[before] that matches regex, or "".
    std::string line_before(size_t before, const std::string &regex) const;
    // Waits for the first line from timeline[from] on that matches regex; its position, or
    // npos (and the test fails) at the deadline.
    size_t wait_from(size_t from, const std::string &regex, int deadline_ms = 5000);
    // The same, as the line itself ("" at the deadline).
    std::string expect_from(size_t from, const std::string &regex, int deadline_ms = 5000);
    // Waits for the first line from timeline[from] on that matches regex and whose time is
    // at_ms or later: the end of a window that the timeline's own times measure.
    size_t wait_time(size_t from, long at_ms, const std::string &regex, int deadline_ms);

    // The daemon's own read of line 0's DSP state, which it makes twice a second (its timers
    // scaled), first seen ms or more after timeline[from] by the timeline's times: the end of
    // a window that a timer of the daemon would have acted in, with the daemon's loop seen
    // running through it. Its position.
    size_t daemon_time(size_t from, long ms);

    // The daemon's first network poll ("AT+CREG?" or "AT+CSQ", one every 5 s with its timers
    // scaled) written ms or more after timeline[from]: the end of a window for the module's
    // commands, which the queue writes in order.
    size_t module_time(size_t from, long ms);

    // Ends of windows for absences, each a later event that the test causes.
    // A note written into the timeline; its position. Everything the simulator saw before
    // the note was asked for stands before it.
    size_t mark(const std::string &text);
    // A mark that the simulator writes ms after now by its own clock (its "sleep" on the
    // command connection): every timer of the simulator that was due before has fired and
    // written its lines above it. Its position.
    size_t sim_mark_after(int ms);
    // The daemon has handled everything that reached it before the call and the simulator
    // has written what the daemon did about it: a request on the control pipe, which the
    // daemon's one loop takes after those inputs, is answered in its log, and a mark
    // follows. Its position. The module's commands wait in the daemon's queue: with
    // module_queue, every call command that it held and every command queued before is
    // written first (a plain "AT" passed on from the control pipe, which waits behind them,
    // has reached the module).
    size_t settle(bool module_queue = false);
    // A GSM call on line 0 from caller: everything before it is history (both cursors go to
    // the end, the stream device's frames are cleared). The position of its first RING.
    size_t gsm_ring(const std::string &caller);
    // The GSM caller's call is up and the line collects the number: the line taken ("hd",
    // from timeline[from] on), the module answered, the call-state poll that follows over.
    void expect_gsm_dialling(size_t from);
    // The call ends from one side (a simulator command); the line releases both.
    void expect_gsm_release(const std::string &how);

    // Nothing matching regex after the cursor, up to settle(true): whatever the daemon did
    // about what it was sent, and the module commands it queued meanwhile, are all in.
    void expect_none_until_settled(const std::string &regex);
    // Channel 0's state through the control pipe: once the daemon answers, everything it
    // was sent before is done.
    void expect_state(const std::string &state = "FXO IDLE STATE");
    // The same as expect for the daemon's log, with a cursor of its own (log_cursor).
    std::string expect_log(const std::string &regex, int deadline_ms = 5000);
    // As expect_log, but "" without a failure when nothing matched in time.
    std::string find_log(const std::string &regex, int deadline_ms);
    // Complete lines of the daemon's log from offset from on that match regex.
    int log_count(const std::string &regex, size_t from) const;
    // Waits, with the timeline and the daemon's log moving, until the setting key holds value
    // in the store this process reads (the test points the path root at the board); false,
    // and the test fails, when the deadline passes.
    bool wait_setting(const char *key, const std::string &value, int deadline_ms);

    // Waits until the module's settings sequence is through and the network polls it held
    // back have left the queue, so that a call's commands go out
    // within one pacing gap; false, and the test fails, when that does not come.
    // The gap is read from the timeline's times: the next poll comes more than one and a
    // half pacing gaps after the last command.
    bool settings_through(int deadline_ms = 40000);

    std::string path(const std::string &system_path) const { return root + system_path; }

    // What a run of the daemon must leave behind, checked by stop_ata before its SIGTERM (so
    // at the end of every test): the daemon still running, every channel in "FXO IDLE STATE"
    // (from its state-change log lines), no child process, as many open descriptors as once
    // its start-up was done. A prompt that ended by itself keeps its stream device open until
    // its port is stopped again, by design: those two connections (data and control) per
    // open, seen on the timeline, are allowed for. A release still in flight gets a moment.
    // After the stop, the daemon's log must hold no sanitizer report.
    void check_daemon();
    // The daemon's next stop goes without check_daemon: for a test that ends the daemon on
    // purpose or leaves it busy by design. The reason is printed.
    void skip_daemon_checks(const std::string &reason);
    // Each channel's latest state by line (line 1 first), and the GSM module's, from the
    // state changes that the daemon logs under each machine's name.
    std::vector<std::string> channel_states();
    std::string module_state();
    // Waits at most max_ms for the timeline or any daemon's log to move, and takes what came.
    void wait_input(int max_ms) { pump(max_ms); }
    // Drops what was matched already of the timeline and the log, keeping the last lines for
    // a dump, so that a long run does not keep all of its history. Indices into timeline
    // and ata_log taken before it are void.
    void forget_matched(size_t keep_lines = 200);

    // The end of a test: both processes stopped, then (on failure) dump, then remove_root.
    void stop_all();
    // Prints the daemon's log, the simulator's output and the timeline.
    void dump() const;
    void remove_root();

    // Set before start_sim: the simulator runs on a pseudo-terminal of 120 columns, as at a
    // person's console, and prints the daemon's log, which the harness copies to it through
    // a named pipe (--daemon-log). What it writes to the terminal collects in console.
    bool sim_on_terminal = false;
    int console_fd = -1;  // the terminal's master side
    std::string console;

    std::string label;
    std::string netns;
    std::string root;
    std::string ata_program = ATA_BIN;
    pid_t sim_pid = -1;
    pid_t ata_pid = -1;
    std::vector<std::string> timeline;  // every line seen so far
    size_t cursor = 0;                  // lines before it are matched already
    std::string ata_log;                // the daemon's standard error so far
    size_t log_cursor = 0;              // ata_log before it is matched already
    int startup_fds = -1;               // the daemon's open descriptors once it was up
    double time_scale = 1;              // the running daemon's --time-scale

private:
    void pump(int wait_ms);
    void take_watch();
    void take_log();
    void take_states();
    int held_stream_descriptors();
    bool wait_channels_idle(int deadline_ms);
    void take_console();
    size_t log_line_from(size_t from, const std::string &regex, int deadline_ms);
    int marks = 0;
    int control_fd = -1;
    int watch_fd = -1;
    int ata_err = -1;
    int log_copy_fd = -1;  // the simulator's --daemon-log pipe
    bool console_ended = false;
    std::string partial;
    size_t run_log_start = 0;                // where the running daemon's log begins in ata_log
    size_t state_scan = 0;                   // ata_log before it is read for state changes
    std::vector<std::string> channel_track;  // each line's latest state, line 1 first
    std::string module_state_seen;
    std::vector<std::string> startup_fd_targets;
    size_t stream_scan = 0;  // timeline before it is read for the prompt streams' opens
    struct Stream {
        std::string source;
        std::vector<long> opens;  // the daemon's playback opens not closed yet
        bool playing = false;
    };
    std::vector<Stream> streams;
    std::string skip_checks;
};

// The process's open descriptors, each as "N -> target"; empty when it is gone.
std::vector<std::string> open_descriptors(pid_t pid);

// Every process still running below this one fails the test and is killed by its id, after a
// short grace for those on their way out.
void stop_stragglers();

// A board of a test; the settings store that start opened is let go when the test ends.
// What ata-cfg printed and its exit status (-1 when it could not run or hung).
using tool_result = program_output;

// ata-cfg on this board, as a person would run it; killed when it takes over 10 s.
tool_result run_tool(const std::string &root, std::vector<std::string> args);

class SimBoard : public ::testing::Test, public Board {
protected:
    void TearDown() override;
};
