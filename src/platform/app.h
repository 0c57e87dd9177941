// The daemon's host: command line, logging, settings store and event loop set-up, then the loop
// itself. The daemon defines no options of its own; these are the platform's.
#pragma once
#include <cstdio>

struct app_options {
    const char *root;    // null: the real board
    const char *config;  // null: the default settings file
    int log_level;
    int foreground;
    double time_scale;
};

enum { APP_OK = 0, APP_EXIT = 1, APP_USAGE = 2 };

// Parses the command line. APP_EXIT: help or version was printed to out; APP_USAGE: a message
// went to err and the caller should exit with status 2.
int app_parse_args(int argc, char **argv, const char *name, app_options *options, FILE *out,
                   FILE *err);
int app_init(int argc, char **argv, void *reserved, const char *name);
int app_run();
