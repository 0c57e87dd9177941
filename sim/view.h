// The printed timeline as a person reads it: a view that holds back periodic traffic, times
// with their unit on a terminal, and the daemon's log among the timeline's lines. The timeline
// file and the control connections always get every line as it is.
#pragma once
#include <cstddef>

enum {
    VIEW_CALLS,   // what calls do: the periodic queries and polls hidden while they repeat
    VIEW_MODULE,  // the module's polls too; the DSP's GPIO query and the LEDs stay hidden
    VIEW_ALL,     // every line
};

// -1 for a name that is not a view.
int sim_view_parse(const char *name);
const char *sim_view_name(int view);
// What the view leaves out, in a few words.
const char *sim_view_hides(int view);
void sim_view_set(int view);
int sim_view_get();
// Times shown as "1234 ms" rather than "1234", for a person at a terminal.
void sim_view_set_units(int on);

// One timeline line, with its line feed, to be printed through the view.
void sim_view_timeline(const char *line, size_t n);

// Reads the daemon's log from a named pipe and prints its lines through the view, each as
// "ata: TEXT". The pipe is opened for reading and writing, so that a daemon that ends or has
// not started yet is no end of the log. Returns -1 with a message when it cannot be read.
int sim_view_follow_log(const char *path);
// Prints whatever the pipe holds now; the pipe stays open for a reader after this process.
void sim_view_stop();
