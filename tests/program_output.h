// Running a program, or collecting what child processes write, with a deadline: for the unit
// and system tests that run ata-cfg and for those that fork workers of their own.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

struct program_output {
    // The exit status; 128 + the signal that ended the program; -1 when it could not be run
    // or was still running at the deadline (and was killed).
    int status = -1;
    std::string out, err;
};

// Collects what the children write on fds, one string a descriptor in outs, until every
// descriptor is at end of file or timeout_ms pass; children still running then are killed.
// Closes fds. Each child's status as in program_output.
std::vector<int> collect_children(const std::vector<pid_t> &pids, std::vector<int> fds,
                                  std::vector<std::string> *outs, int timeout_ms);

// argv[0] (looked up on PATH when it has no '/') with its standard output and standard error
// in pipes of their own; killed when it takes over timeout_ms.
program_output run_program(std::vector<std::string> argv, int timeout_ms);
