#include "platform/device.h"

#include "platform/devproto.h"
#include "platform/paths.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
struct sim_open {
    int used;
    int data_fd;
    int ctl_fd;
    int nonblock;
    int broken;  // a request went unanswered; its answer may still arrive
};

sim_open sims[DEV_SIM_MAX];
// Read afresh for each open and request, but copied into the sockets' send timeouts at open, so a
// later change leaves the sends of devices already open as they were.
int answer_ms = 2000;
uint32_t open_count;

sim_open *sim_find(int fd)
{
    // The used test matters: an empty slot has data_fd 0, which is a valid descriptor number.
    for (sim_open &s : sims)
        if (s.used && s.data_fd == fd)
            return &s;
    return nullptr;
}

// Real time, not the platform clock: in unit tests that clock is manual and would never
// reach a deadline, and a dead device must not hold the daemon in any mode.
int64_t real_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int set_send_timeout(int fd, int64_t ms)
{
    // Zero would mean no bound at all.
    if (ms < 1)
        ms = 1;
    timeval tv = {};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Keeps the errno of the failure being reported, and accepts -1 for a descriptor that was never
// opened.
void close_quietly(int fd)
{
    int saved = errno;
    if (fd >= 0)
        close(fd);
    errno = saved;
}

int fail(int err)
{
    errno = err;
    return -1;
}

// Waits for one record of the given kind. A device that hangs up first fails with EPIPE.
ssize_t await_record(int fd, int64_t deadline, uint32_t kind, devproto_header *h, void *payload,
                     size_t cap)
{
    for (;;) {
        // Worked out again on each pass, so signals that interrupt poll cannot stretch the wait
        // beyond the deadline.
        int64_t left = deadline - real_ms();
        if (left <= 0)
            return fail(ETIMEDOUT);
        pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (r > 0)
            break;
        if (r == 0)
            return fail(ETIMEDOUT);
        if (errno != EINTR)
            return -1;
    }
    ssize_t n = devproto_recv(fd, h, payload, cap);
    if (n < 0)
        return -1;
    // Kind 0 is how devproto_recv marks end of file; tested before the mismatch below, which would
    // report it as EPROTO.
    if (h->kind == 0)
        return fail(EPIPE);
    if (h->kind != kind)
        return fail(EPROTO);
    return n;
}

int connect_role(const sockaddr_un *addr, uint32_t role, int flags, uint64_t id, int64_t deadline)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Bounds connect too: it waits while the device's backlog is full.
    if (set_send_timeout(fd, deadline - real_ms()) < 0 ||
        connect(fd, reinterpret_cast<const sockaddr *>(addr), sizeof *addr) < 0) {
        if (errno == EAGAIN)
            errno = ETIMEDOUT;
        close_quietly(fd);
        return -1;
    }
    uint8_t open_id[DEVPROTO_OPEN_ID_SIZE];
    devproto_put_u64(open_id, id);
    devproto_header h = {DEVPROTO_OPEN, role, flags, DEVPROTO_OPEN_ID_SIZE};
    if (devproto_send(fd, &h, open_id) < 0) {
        if (errno == EAGAIN)
            errno = ETIMEDOUT;
        close_quietly(fd);
        return -1;
    }
    return fd;
}

// In an answer a result of -1 means failure, with the error number in req. A req of 0 becomes EIO,
// so a failure never leaves errno at 0.
int await_opened(int fd, int64_t deadline)
{
    devproto_header h;
    if (await_record(fd, deadline, DEVPROTO_OPENED, &h, nullptr, 0) < 0)
        return -1;
    if (h.len != 0)
        return fail(EPROTO);
    if (h.result == -1)
        return fail(h.req != 0 ? static_cast<int>(h.req) : EIO);
    return h.result == 0 ? 0 : fail(EPROTO);
}

int sim_open_device(const char *path, int flags)
{
    sim_open *slot = nullptr;
    for (sim_open &s : sims)
        if (!s.used) {
            slot = &s;
            break;
        }
    if (slot == nullptr)
        return fail(EMFILE);

    // The length test below uses >= to keep room for the terminating zero that strcpy writes.
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path)
        return fail(ENAMETOOLONG);
    std::strcpy(addr.sun_path, path);

    // The process id keeps ids apart across daemon runs that meet the same simulator.
    uint64_t id = static_cast<uint64_t>(static_cast<uint32_t>(getpid())) << 32 | ++open_count;
    // One deadline covers both connects, both OPEN records and both answers, so the whole open
    // takes about answer_ms at most, not that much per step.
    int64_t deadline = real_ms() + answer_ms;
    // Both OPEN records go out before either answer is awaited, so a device may answer each
    // as it comes or wait until it holds both halves.
    int data = connect_role(&addr, DEVPROTO_ROLE_DATA, flags, id, deadline);
    if (data < 0)
        return -1;
    int ctl = connect_role(&addr, DEVPROTO_ROLE_CONTROL, flags, id, deadline);
    // Once both halves are open, the send timeouts, so far cut to what was left of the deadline,
    // are set to the full answer_ms. Only the data socket becomes non-blocking, since a request
    // waits for its answer in any case. If any step fails both sockets are closed and no slot is
    // taken.
    if (ctl < 0 || await_opened(data, deadline) < 0 || await_opened(ctl, deadline) < 0 ||
        set_send_timeout(data, answer_ms) < 0 || set_send_timeout(ctl, answer_ms) < 0 ||
        ((flags & O_NONBLOCK) && fcntl(data, F_SETFL, fcntl(data, F_GETFL) | O_NONBLOCK) < 0)) {
        close_quietly(ctl);
        close_quietly(data);
        return -1;
    }
    *slot = sim_open{1, data, ctl, (flags & O_NONBLOCK) != 0, 0};
    return data;
}

// Runs one request and its answer in lockstep on the control socket. The argument travels out
// whole and comes back whole, because the request number does not show which way the data goes.
int sim_ioctl(sim_open *s, unsigned long request, void *arg, size_t arg_len)
{
    if (s->broken)
        return fail(EIO);
    if (arg == nullptr)
        arg_len = 0;
    else if (arg_len > DEV_SIM_ARG_MAX)
        return fail(EINVAL);

    // For a request the result field serves as a flag: 1 means the argument was a null pointer,
    // which a length of 0 alone would not tell.
    devproto_header h = {DEVPROTO_IOCTL, static_cast<uint32_t>(request), arg == nullptr ? 1 : 0,
                         static_cast<uint32_t>(arg_len)};
    int64_t deadline = real_ms() + answer_ms;
    // A failed send does not mark the open broken: the record never left, so no late answer can
    // follow it.
    if (devproto_send(s->ctl_fd, &h, arg) < 0)
        return fail(errno == EAGAIN ? ETIMEDOUT : errno);

    // The answer lands here first: a failed request leaves the caller's argument alone.
    uint8_t back[DEV_SIM_ARG_MAX];
    devproto_header r;
    if (await_record(s->ctl_fd, deadline, DEVPROTO_IOCTL_DONE, &r, back, sizeof back) < 0) {
        if (errno == ETIMEDOUT)
            s->broken = 1;
        return -1;
    }
    // A failure may carry no payload or one of the argument's size; either way it is not copied to
    // the caller.
    if (r.result == -1) {
        if (r.len != 0 && r.len != arg_len)
            return fail(EPROTO);
        return fail(r.req != 0 ? static_cast<int>(r.req) : EIO);
    }
    // Success must return exactly arg_len bytes. This also keeps the memcpy below within what was
    // received, as arg_len is at most DEV_SIM_ARG_MAX.
    if (r.result < -1 || r.len != arg_len)
        return fail(EPROTO);
    if (arg_len > 0)
        std::memcpy(arg, back, arg_len);
    return r.result;
}
}  // namespace

int dev_open(const char *system_path, int flags)
{
    char path[PATH_MAX];
    if (path_map(system_path, path, sizeof path) < 0)
        return fail(ENAMETOOLONG);
    // When stat fails the code goes on to open, whose errno then reaches the caller.
    struct stat st;
    if (stat(path, &st) == 0 && S_ISSOCK(st.st_mode))
        return sim_open_device(path, flags);
    return open(path, flags | O_CLOEXEC);
}

int dev_ioctl(int fd, unsigned long request, void *arg, size_t arg_len)
{
    sim_open *s = sim_find(fd);
    if (s != nullptr)
        return sim_ioctl(s, request, arg, arg_len);
    return ioctl(fd, request, arg);
}

ssize_t dev_read(int fd, void *buf, size_t n)
{
    if (sim_find(fd) == nullptr)
        return read(fd, buf, n);
    devproto_header h;
    ssize_t got = devproto_recv(fd, &h, buf, n);
    // got is tested first because h is not filled in on every failure. Kind 0 returns 0, the usual
    // end of file.
    if (got < 0 || h.kind == 0 || h.kind == DEVPROTO_DATA)
        return got;
    // The device can make a read fail by sending an error record, with the error number in req.
    if (h.kind == DEVPROTO_ERROR)
        return fail(h.req != 0 ? static_cast<int>(h.req) : EIO);
    return fail(EPROTO);
}

ssize_t dev_write(int fd, const void *buf, size_t n)
{
    sim_open *s = sim_find(fd);
    if (s == nullptr)
        return write(fd, buf, n);
    if (n == 0)
        return 0;
    // Keeps the length within the header's 32-bit len field.
    if (n > static_cast<size_t>(INT32_MAX))
        return fail(EMSGSIZE);
    devproto_header h = {DEVPROTO_DATA, 0, 0, static_cast<uint32_t>(n)};
    // On a blocking open EAGAIN means the send timeout ran out; on a non-blocking one it keeps its
    // usual meaning of try again later.
    if (devproto_send(fd, &h, buf) < 0)
        return fail(errno == EAGAIN && !s->nonblock ? ETIMEDOUT : errno);
    return static_cast<ssize_t>(n);
}

int dev_close(int fd)
{
    sim_open *s = sim_find(fd);
    if (s == nullptr)
        return close(fd);
    // Taken out before the slot is cleared. The slot goes before the descriptors, so a reused
    // number cannot match a stale entry.
    int ctl = s->ctl_fd;
    *s = sim_open{};
    close(ctl);
    return close(fd);
}

void dev_set_timeout(int ms)
{
    answer_ms = ms > 0 ? ms : 1;
}
