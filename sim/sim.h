// ata-sim: the simulated board and every peer of the daemon (GSM module, voice DSP, GPIO
// driver, voice agent, control pipe, prompt files, reboot program), served under one root
// directory. One thread on the platform's event loop; each model is one file with its own
// commands, and everything observed goes to one timeline.
#pragma once
#include <cstddef>

// The timeline: one line per observed event, "<ms> <source> <text>", ms counted from the
// simulator's start. Sources name the peer: "module", "gpio", "dsp0".."dsp7" (control
// devices), "stream0".."stream7" (stream devices), "agent0".."agent7", "ipin", "reboot",
// "sim". By convention text starts with "rx" for what the daemon sent to the peer and "tx"
// for what the peer sent to the daemon, e.g. "module rx AT+CPAS", "module tx +CPAS: 0",
// "agent0 rx hu", "dsp0 rx ioctl 0x40045601 00000001 -> 0". Byte strings should be shown with
// sim_text_escape (sim_text.h); any control byte left in the text is shown escaped, so an
// event is always one line.
void sim_event(const char *source, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A control command answers with text (any number of lines) and 0, or -1 with the reason (the
// text, put on one line). The command line is split at spaces only; a command takes escapes
// inside its words itself (sim_text.h).
struct sim_reply;
void sim_reply_printf(sim_reply *reply, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
typedef int (*sim_command_fn)(int argc, char **argv, sim_reply *reply);
struct sim_command {
    const char *name;    // first word of the command line
    const char *args;    // "LINE NUMBER", for help
    const char *help;    // one line
    sim_command_fn run;  // argv[0] is the name
};

// Writes all of data, through interruptions; stops at the first error.
void sim_write_all(int fd, const char *data, size_t n);

// The name of every command, built-in and of each model, by index; null past the last.
const char *sim_command_name(int i);

struct sim_board {
    const char *root;  // the board's root directory, absolute
    int lines;         // 1 to 8
};
extern sim_board board;

// Each model lays out its part of the root and starts serving; its commands end with a null
// row. An init failure stops the simulator with a message.
int sim_gsm_init();
extern const sim_command sim_gsm_commands[];
int sim_dsp_init();
extern const sim_command sim_dsp_commands[];
int sim_gpio_init();
extern const sim_command sim_gpio_commands[];
int sim_agent_init();
extern const sim_command sim_agent_commands[];
int sim_files_init();
extern const sim_command sim_files_commands[];

// GPIO lines as the driver model sees them. Outputs are what the daemon wrote; the GSM model
// follows the reset and power key lines and drives the status line.
typedef void (*sim_gpio_watch_fn)(void *ctx, int line, int level);
int sim_gpio_watch(sim_gpio_watch_fn fn, void *ctx);
int sim_gpio_level(int line);
void sim_gpio_set_input(int line, int level);
// One status-line interrupt: a 4-byte record to the daemon, if it enabled that line.
int sim_gpio_interrupt(int line);

// The core, for main.cpp: the timeline file and the control socket exist before the models
// start; sim_core_ready reports "sim ready" and starts the console and the script. view is
// the printed timeline's (view.h), -1 for the default: calls on a terminal's console, else all.
int sim_core_init(int print_timeline);
int sim_core_ready(int interactive, const char *script, int view);
void sim_core_stop();
