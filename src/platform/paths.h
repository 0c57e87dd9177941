// Every absolute path the system names ("/dev/ttyS0", "/tmp/.ippui0", "/etc/ipin") lives under
// one root: "/" on the board, a simulated board's directory on a developer's machine.
// path_map is the only place that turns a system path into the one to open.
#pragma once
#include <cstddef>

// Root "/" (or null or empty) means no re-rooting. Returns -1 when the root is too long.
int path_set_root(const char *root);
// "" when there is no re-rooting, else the root without a trailing slash.
const char *path_root();
// Writes the real path of system_path into out. "/proc" is the real process table and is never
// re-rooted, nor are relative paths. Returns the length, or -1 (out left empty) when it does
// not fit.
int path_map(const char *system_path, char *out, size_t size);
