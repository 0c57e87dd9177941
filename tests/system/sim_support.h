// System-test harness: a fresh temporary board root, ata-sim serving it, the real ata binary
// running against it, and the simulator's timeline to wait on. Every wait has a deadline;
// both processes are stopped by their ids when the test ends, and on failure the daemon's log
// and the timeline are printed. A test may hold several boards, each optionally running in a
// network namespace of its own.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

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
    // Waits for the next timeline line, after the previous match, that matches the ECMAScript
    // regular expression; returns it, or "" (and the test fails) when the deadline passes.
    std::string expect(const std::string &regex, int deadline_ms = 5000);
    // True when no timeline line after the previous match matches within the time given.
    bool quiet(const std::string &regex, int within_ms);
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
    // back have left the queue (no command for gap_ms), so that a call's commands go out
    // within one pacing gap; false, and the test fails, when that does not come.
    bool settings_through(int gap_ms = 800);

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

private:
    void pump(int wait_ms);
    void take_watch();
    void take_log();
    void take_states();
    int held_stream_descriptors();
    bool wait_channels_idle(int deadline_ms);
    void take_console();
    int control_fd = -1;
    int watch_fd = -1;
    int ata_err = -1;
    int log_copy_fd = -1;  // the simulator's --daemon-log pipe
    bool console_ended = false;
    std::string partial;
    size_t run_log_start = 0;  // where the running daemon's log begins in ata_log
    size_t state_scan = 0;     // ata_log before it is read for state changes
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

class SimBoard : public ::testing::Test, public Board {
protected:
    void TearDown() override;
};

// A board whose settings store this process opens too, as any other process of the box does
// (the path root pointed at the board); both are let go when the test ends.
class SimBoardStore : public SimBoard {
protected:
    // start_sim, then the store of its root.
    void start_sim_and_store(int lines);
    void TearDown() override;
};
