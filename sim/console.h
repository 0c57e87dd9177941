// The console on a terminal: a line editor whose prompt stays below the output, with history
// and completion of command names. When standard input or output is not a terminal there is
// no editor: lines are read as they come and output is written as it is.
#pragma once
#include <cstddef>

// Takes the terminal when both standard input and output are one: 1 with the editor on, 0
// without (plain mode), -1 when the terminal cannot be set up.
int sim_console_open();
// Gives the terminal back as it was; the prompt line is left empty.
void sim_console_close();
// Bytes typed at the terminal. Each line ended with Enter goes to done; end is called for
// Ctrl-D on an empty line.
typedef void (*sim_console_line_fn)(void *ctx, const char *line, size_t n);
typedef void (*sim_console_end_fn)(void *ctx);
void sim_console_keys(const char *data, size_t n, sim_console_line_fn done, sim_console_end_fn end,
                      void *ctx);
// Writes whole lines to standard output: with the editor on, above the prompt line, which is
// drawn again below them.
void sim_console_write(const char *text, size_t n);
