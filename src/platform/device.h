// Device access for the whole daemon: open, ioctl, read, write and close of the board's
// character devices. On a simulated board the node is a unix socket served over the protocol
// of platform/devproto.h; callers cannot tell the two apart and never need to.
// Failures return -1 with errno set and are not logged here: the caller logs "SYS ERROR: %m".
#pragma once
#include <cstddef>
#include <sys/types.h>

enum {
    DEV_SIM_MAX = 32,       // simulated devices open at once; one more fails with EMFILE
    DEV_SIM_ARG_MAX = 256,  // argument bytes of a simulated request; more fails with EINVAL
};

// system_path goes through path_map. flags are open(2)'s; O_NONBLOCK makes reads and writes
// of the descriptor non-blocking. Returns a descriptor with FD_CLOEXEC set. A simulated
// device that does not answer within the timeout fails the open with ETIMEDOUT.
int dev_open(const char *system_path, int flags);

// arg_len is the size of what arg points to: the request number does not tell it (the GPIO
// requests encode 4 and take 8 bytes). A simulated device that does not answer within the
// timeout fails with ETIMEDOUT, and every later request of that open fails with EIO, since
// a late answer could no longer be told from the next one.
int dev_ioctl(int fd, unsigned long request, void *arg, size_t arg_len);

// A read of a simulated device returns at most n bytes of one record; the rest is dropped.
ssize_t dev_read(int fd, void *buf, size_t n);
// A write to a simulated device is one record. A blocking one that cannot go out within the
// timeout fails with ETIMEDOUT, so a device that stopped reading cannot hold the daemon.
ssize_t dev_write(int fd, const void *buf, size_t n);

// Every descriptor from dev_open must be closed here (a simulated one holds two sockets).
int dev_close(int fd);

// How long a simulated device may take to answer an open or a request, in real
// milliseconds; 2000 unless set. Sends that cannot go out are bounded by the same time.
void dev_set_timeout(int ms);
