// The voice DSP of the simulated board, and the device nodes that it and the GPIO driver are
// served through. Control devices record every request, answer the DSP's GPIO state, report
// keys and fail on demand; stream devices capture the prompt frames the daemon writes and
// feed A-law audio (DTMF tones, silence, a file) to a reader.
#include "dsp.h"
#include "sim.h"

#include "platform/clock.h"
#include "platform/devproto.h"
#include "platform/loop.h"
#include "platform/paths.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

// A record that waits until the reader's socket has room. send_record allocates the struct and its
// payload as one block, with bytes pointing just past the struct, so one free releases both and
// bytes must not be freed by itself.
struct sim_record {
    sim_record *next;
    uint32_t kind;
    uint32_t req;
    size_t len;
    uint8_t *bytes;
};

namespace {

constexpr int max_nodes = 24;
// An open takes two connections, one for data and one for control, hence twice DEV_SIM_MAX, with 8
// slots to spare. on_accept closes a connection that finds no free slot.
constexpr int max_conns = 2 * DEV_SIM_MAX + 8;
constexpr int max_rules = 8;
// Limits the records that wait per open, and so also the COUNT that readfail accepts.
constexpr int max_queued = 4096;
constexpr int retry_ms = 5;
constexpr int rule_always = -1;
constexpr int err_hang = -1;  // a rule's errno: leave the open or request unanswered

// One injected failure. With on_open set it applies to opens and number is ignored; otherwise it
// applies to requests, to whichever comes if any is set, or else to the one with that number. A
// slot with used at 0 is free.
struct fail_rule {
    int used;
    int on_open;
    int any;
    uint32_t number;
    int err;
    int left;  // rule_always, or how many more to fail
};

// One accepted connection. The loop callback holds a pointer to the slot itself, so slots stay in
// place and are reused. drop_fd resets a slot to zeros, which is how callers can tell from used
// that a handler dropped the connection under them.
struct sim_conn {
    int used;
    int fd;
    int role;  // 0 until its OPEN has come
    sim_open *open;
    sim_node *node;
};

}  // namespace

// A served device: its listening socket, its connections and the opens built from pairs of them.
// The loop, the timer and the connections keep pointers to the node, so it lives on the heap and
// stays there once sim_node_create has succeeded.
struct sim_node {
    char source[16];
    char path[PATH_MAX];
    int listen_fd;
    const sim_node_handlers *handlers;
    void *ctx;
    // Newest first, since handle_open puts a new open at the head. Code that serves just the first
    // suitable open therefore picks the latest one.
    sim_open *opens;
    int opened_count;
    fail_rule rules[max_rules];
    sim_conn conns[max_conns];
    // One timer for the whole node. send_record arms it when a record has to wait, and on_retry
    // arms it again as long as some open still has records queued.
    ata_timer *retry;
};

namespace {

// Filled by sim_node_create and searched by source name; entries are not removed, so the first
// node_count pointers stay valid.
sim_node *nodes[max_nodes];
int node_count;
uint8_t rx_buf[65536];

struct errno_row {
    const char *name;
    int value;
};

const errno_row errno_names[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT},       {"EIO", EIO},       {"ENXIO", ENXIO},
    {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM},       {"EFAULT", EFAULT}, {"EBUSY", EBUSY},
    {"ENODEV", ENODEV}, {"EINVAL", EINVAL},       {"ENOTTY", ENOTTY}, {"EPIPE", EPIPE},
    {"EPROTO", EPROTO}, {"ETIMEDOUT", ETIMEDOUT},
};

// The access mode is a two-bit value and not a set of flags, so it has to be masked with O_ACCMODE
// and compared; testing for O_RDONLY as a bit would not work because it is 0.
void open_flags_text(int flags, char *out, size_t size)
{
    int mode = flags & O_ACCMODE;
    std::snprintf(out, size, "%s%s",
                  mode == O_RDONLY   ? "rdonly"
                  : mode == O_WRONLY ? "wronly"
                                     : "rdwr",
                  (flags & O_NONBLOCK) ? " nonblock" : "");
}

// Creates the directories above path, one level at a time, by cutting the copy at each slash. For
// "/a/b/c" it makes "/a" and then "/a/b"; the last component is left for bind to create. A
// directory that exists already is no error.
int make_parents(const char *path)
{
    char dir[PATH_MAX];
    std::snprintf(dir, sizeof dir, "%s", path);
    // Starting one past the beginning skips the leading slash, which would otherwise leave an
    // empty name to create.
    for (char *p = dir + 1; *p; p++) {
        if (*p != '/')
            continue;
        *p = '\0';
        if (mkdir(dir, 0755) < 0 && errno != EEXIST)
            return -1;
        *p = '/';
    }
    return 0;
}

// Takes the next rule that matches and counts it down. Returns the errno to fail with, or 0.
int take_rule(sim_node *node, int on_open, uint32_t number)
{
    // Slots are tried in array order, and cmd_fail fills the first free one. A rule put into a
    // freed slot is therefore used before older rules further back.
    for (fail_rule &r : node->rules) {
        if (!r.used || r.on_open != on_open || (!on_open && !r.any && r.number != number))
            continue;
        int err = r.err;
        // A rule with a count of 3 fails three times: left goes 3, 2, 1, 0 and the slot is freed
        // at 0. The test for rule_always comes first so that its -1 is not counted down.
        if (r.left != rule_always && --r.left == 0)
            r.used = 0;
        return err;
    }
    return 0;
}

// Leaves the retry timer alone: it belongs to the node, and on_retry finds nothing to send for an
// open with an empty queue.
void free_queue(sim_open *o)
{
    while (o->queue) {
        sim_record *r = o->queue;
        o->queue = r->next;
        std::free(r);
    }
    o->queue_tail = nullptr;
    o->queued = 0;
}

// Ends one connection: frees its slot, takes the descriptor out of the loop and closes it. A
// negative fd means that this half of the open never connected, so close_open can call it for both
// halves without checking.
void drop_fd(sim_node *node, int fd)
{
    if (fd < 0)
        return;
    for (sim_conn &c : node->conns)
        if (c.used && c.fd == fd)
            c = sim_conn{};
    // Must come before close: afterwards the kernel may give the same number to a new connection,
    // and the loop would still tie it to the old callback.
    unregister_sock(fd);
    close(fd);
}

int take_writes(sim_open *o);

// Ends an open and both of its connections, and frees it. The closed handler runs only for an open
// that became ready, and while the open is still in the node's list. After this call the sim_open
// and both connection slots are gone, so callers must not touch them.
void close_open(sim_open *o)
{
    sim_node *node = o->node;
    // What the daemon wrote just before it closed still counts.
    take_writes(o);
    if (o->ready) {
        sim_event(node->source, "rx close %d", o->number);
        if (node->handlers->closed)
            node->handlers->closed(node->ctx, o);
    }
    drop_fd(node, o->data_fd);
    drop_fd(node, o->ctl_fd);
    for (sim_open **p = &node->opens; *p; p = &(*p)->next)
        if (*p == o) {
            *p = o->next;
            break;
        }
    // Records that the daemon has not read yet are discarded with the open.
    free_queue(o);
    delete o;
}

// The two halves live and die together: losing one connection closes the whole open, and with it
// the other connection. Before its OPEN record has come a connection has no open, and just its own
// descriptor is dropped.
void drop_conn(sim_conn *c)
{
    if (c->open) {
        close_open(c->open);
        return;
    }
    drop_fd(c->node, c->fd);
}

// The connection is gone when this returns, so callers have to leave their loop and return -1. The
// event is written first because drop_conn clears the slot that leads to the node.
void protocol_error(sim_conn *c, const char *what)
{
    sim_event(c->node->source, "protocol error: %s; connection closed", what);
    drop_conn(c);
}

// An answer carries the errno in the header field req and the return value in result; a success
// sends 0 as the errno.
int send_answer(int fd, uint32_t kind, uint32_t req, int32_t result, const void *payload,
                uint32_t len)
{
    devproto_header h = {kind, req, result, len};
    return devproto_send(fd, &h, payload);
}

// The open's first half decides for both: each half gets the same answer.
int answer_open(sim_conn *c, sim_open *o)
{
    // For a hang nothing is sent and 0 is returned, so the connection stays up and the daemon's
    // open keeps waiting until one side closes.
    if (o->refused == err_hang)
        return 0;
    if (o->refused)
        return send_answer(c->fd, DEVPROTO_OPENED, static_cast<uint32_t>(o->refused), -1, nullptr,
                           0);
    return send_answer(c->fd, DEVPROTO_OPENED, 0, 0, nullptr, 0);
}

// Handles the first record of a connection, which names an open id and a role. The first half to
// arrive creates the sim_open and settles whether it is refused; the second finds it by id and
// joins it. The open becomes ready, and the opened handler runs, once both halves are there and no
// rule refused it. Returns -1 when the connection was dropped.
int handle_open(sim_conn *c, const devproto_header *h, ssize_t got)
{
    sim_node *node = c->node;
    if (h->kind != DEVPROTO_OPEN || h->len != DEVPROTO_OPEN_ID_SIZE ||
        got != static_cast<ssize_t>(h->len) ||
        (h->req != DEVPROTO_ROLE_DATA && h->req != DEVPROTO_ROLE_CONTROL)) {
        protocol_error(c, "the first record is not an OPEN");
        return -1;
    }
    uint64_t id = devproto_get_u64(rx_buf);
    sim_open *o = nullptr;
    for (sim_open *p = node->opens; p; p = p->next)
        if (p->id == id)
            o = p;
    int role = static_cast<int>(h->req);
    // The role's descriptor is -1 until that half has connected. A second claim to the same role
    // drops just the new connection, since it has not been tied to the open yet.
    if (o && (role == DEVPROTO_ROLE_DATA ? o->data_fd : o->ctl_fd) >= 0) {
        protocol_error(c, "a second connection of one role for one open id");
        return -1;
    }
    char flags[32];
    open_flags_text(h->result, flags, sizeof flags);
    if (!o) {
        o = new sim_open{};
        o->node = node;
        o->id = id;
        o->number = ++node->opened_count;
        o->flags = h->result;
        o->data_fd = o->ctl_fd = -1;
        // Taken when the open is created and not per connection, so that one open uses up one
        // count of a rule although it arrives as two connections.
        o->refused = take_rule(node, 1, 0);
        o->next = node->opens;
        node->opens = o;
        // Refusals are logged here, once, by the first half. A successful open is logged further
        // down, when its second half has joined.
        if (o->refused == err_hang) {
            sim_event(node->source, "rx open %d %s -> no answer", o->number, flags);
        } else if (o->refused) {
            char name[16];
            sim_event(node->source, "rx open %d %s -> -1 %s", o->number, flags,
                      sim_errno_name(o->refused, name, sizeof name));
        }
    }
    // From here on drop_conn closes the whole open, so the connection is tied to it before the
    // answer is sent, which can fail.
    c->open = o;
    c->role = role;
    (role == DEVPROTO_ROLE_DATA ? o->data_fd : o->ctl_fd) = c->fd;
    if (answer_open(c, o) < 0) {
        drop_conn(c);
        return -1;
    }
    if (o->data_fd >= 0 && o->ctl_fd >= 0 && o->refused == 0) {
        o->ready = 1;
        sim_event(node->source, "rx open %d %s", o->number, flags);
        if (node->handlers->opened)
            node->handlers->opened(node->ctx, o);
    }
    return 0;
}

void handle_ioctl(sim_conn *c, const devproto_header *h, ssize_t got)
{
    sim_open *o = c->open;
    sim_node *node = c->node;
    // The daemon's writes before this request were sent before it; keep them in that order.
    take_writes(o);
    // r.arg has room for DEV_SIM_ARG_MAX bytes, so a longer request is refused here, before the
    // rules are consulted and without reaching the device's handler.
    if (h->len > DEV_SIM_ARG_MAX) {
        sim_event(node->source, "rx ioctl 0x%08x with %u argument bytes -> -1 EINVAL", h->req,
                  h->len);
        send_answer(c->fd, DEVPROTO_IOCTL_DONE, EINVAL, -1, nullptr, 0);
        return;
    }
    sim_request r = {};
    r.number = h->req;
    r.len = h->len;
    r.null_arg = h->result == 1;
    std::memcpy(r.arg, rx_buf, static_cast<size_t>(got));
    r.inject = take_rule(node, 0, r.number);
    // The request is logged but gets no answer, so the caller in the daemon stays blocked in it.
    // The device's handler is not called and the DSP model keeps its state.
    if (r.inject == err_hang) {
        char arg[3 * DEV_SIM_ARG_MAX];
        sim_hex_words(r.arg, r.len, 4, r.null_arg, arg, sizeof arg);
        sim_event(node->source, "rx ioctl 0x%08x %s -> no answer", r.number, arg);
        return;
    }
    // The handler sees an injected error in r.inject and has to turn it into the result itself, so
    // that it can log the request with its outcome in one event.
    node->handlers->ioctl(node->ctx, o, &r);
    // A failed request goes back with its errno and no payload. A successful one returns the whole
    // argument buffer, which is how a request such as the GPIO state hands data back.
    int failed = r.result == -1;
    if (send_answer(c->fd, DEVPROTO_IOCTL_DONE, failed ? static_cast<uint32_t>(r.err) : 0, r.result,
                    r.arg, failed ? 0 : r.len) < 0)
        drop_conn(c);
}

// Returns -1 when the connection was dropped.
int handle_record(sim_conn *c, const devproto_header *h, ssize_t got)
{
    if (!c->open)
        return handle_open(c, h, got);
    sim_open *o = c->open;
    if (c->role == DEVPROTO_ROLE_CONTROL) {
        if (h->kind != DEVPROTO_IOCTL || !o->ready) {
            protocol_error(c, "a control record that is not a request of an open device");
            return -1;
        }
        handle_ioctl(c, h, got);
        // handle_ioctl drops the connection when its answer cannot be sent. The slot is then
        // zeroed, and used tells on_conn to stop before it reads from a closed descriptor.
        return c->used ? 0 : -1;
    }
    if (h->kind != DEVPROTO_DATA) {
        protocol_error(c, "a data record that is not DATA");
        return -1;
    }
    // Empty records are accepted and ignored; a device without a write handler swallows what is
    // written to it.
    if (got > 0 && c->node->handlers->write)
        c->node->handlers->write(c->node->ctx, o, rx_buf, static_cast<size_t>(got));
    return 0;
}

// Takes the writes waiting on the open's data connection, in order. Returns -1 when that
// connection has ended or broke; its own callback then finds out and closes the open.
int take_writes(sim_open *o)
{
    if (!o->ready || o->data_fd < 0)
        return 0;
    // The bound keeps a daemon that writes without pause from holding the loop here; what is left
    // over is picked up by on_conn.
    for (int i = 0; i < 4096; i++) {
        devproto_header h;
        ssize_t got = devproto_recv(o->data_fd, &h, rx_buf, sizeof rx_buf);
        if (got < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        // The end of the connection shows up as a record of kind 0, so it leaves here as well.
        if (h.kind != DEVPROTO_DATA)
            return -1;
        if (got > 0 && o->node->handlers->write)
            o->node->handlers->write(o->node->ctx, o, rx_buf, static_cast<size_t>(got));
    }
    return 0;
}

// Runs when a connection has something to read. A full socket queue is not an error, kind 0 is the
// peer's orderly close, and other receive failures count as a broken protocol. As soon as the
// connection is dropped the function must return, because the slot no longer belongs to fd.
void on_conn(void *ctx, int, int fd)
{
    sim_conn *c = static_cast<sim_conn *>(ctx);
    // A bounded batch per call: the loop calls again while more is waiting.
    for (int i = 0; i < 64; i++) {
        devproto_header h;
        ssize_t got = devproto_recv(fd, &h, rx_buf, sizeof rx_buf);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (got < 0) {
            protocol_error(c, "a record that is not one of the protocol");
            return;
        }
        if (h.kind == 0) {
            drop_conn(c);
            return;
        }
        if (handle_record(c, &h, got) < 0)
            return;
    }
}

// Takes one connection per call and gives it a slot. The connection has no role or open until
// handle_open has read its first record.
void on_accept(void *ctx, int, int fd)
{
    sim_node *node = static_cast<sim_node *>(ctx);
    int s = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0)
        return;
    sim_conn *c = nullptr;
    for (sim_conn &slot : node->conns)
        if (!slot.used) {
            c = &slot;
            break;
        }
    if (!c) {
        sim_event(node->source, "too many connections; one refused");
        close(s);
        return;
    }
    // Room for a burst of key reports or error records the daemon has not read yet.
    int room = 1 << 20;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    *c = sim_conn{1, s, 0, nullptr, node};
    // When the loop does not take the socket, the slot is released again; otherwise it would stay
    // occupied with no callback to free it.
    if (register_sock(s, LOOP_READABLE, c, on_conn) < 0) {
        *c = sim_conn{};
        close(s);
    }
}

// Sends what waits in the queue; returns 1 while something is left.
int flush_queue(sim_open *o)
{
    while (o->queue) {
        sim_record *r = o->queue;
        devproto_header h = {r->kind, r->req, 0, static_cast<uint32_t>(r->len)};
        if (devproto_send(o->data_fd, &h, r->bytes) < 0) {
            // A full socket keeps this record and those behind it, in order, for the next try.
            // After another error the reader cannot be reached, so the whole queue is thrown away
            // and 0 tells on_retry not to wait for it.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 1;
            free_queue(o);
            return 0;
        }
        o->queue = r->next;
        if (!o->queue)
            o->queue_tail = nullptr;
        o->queued--;
        std::free(r);
    }
    return 0;
}

void on_retry(void *ctx)
{
    sim_node *node = static_cast<sim_node *>(ctx);
    int left = 0;
    // The results are joined with a bitwise or, so that flush_queue runs for each open even after
    // one has reported that it still has records left.
    for (sim_open *o = node->opens; o; o = o->next)
        left |= flush_queue(o);
    if (left)
        start_timer(node->retry, 1);
}

// Sends a record to an open, or queues it when the socket is full. Returns 0 when the record was
// sent or queued, 1 when it was given up for lack of room, and -1 when the open is not ready or
// the send failed. Droppable records are not queued, so late audio is lost and does not pile up.
int send_record(sim_open *o, uint32_t kind, uint32_t req, const void *bytes, size_t len,
                int droppable)
{
    if (!o || !o->ready || o->data_fd < 0)
        return -1;
    // A direct send is allowed only with an empty queue; otherwise this record would overtake
    // those that are waiting.
    if (!o->queue) {
        devproto_header h = {kind, req, 0, static_cast<uint32_t>(len)};
        if (devproto_send(o->data_fd, &h, bytes) == 0)
            return 0;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
    }
    if (droppable || o->queued >= max_queued)
        return 1;
    // The payload is copied into the block because callers pass buffers on their stack, which are
    // gone by the time the retry timer runs.
    sim_record *r = static_cast<sim_record *>(std::malloc(sizeof(sim_record) + len));
    if (!r)
        return 1;
    *r = sim_record{nullptr, kind, req, len, reinterpret_cast<uint8_t *>(r + 1)};
    if (len > 0)
        std::memcpy(r->bytes, bytes, len);
    if (o->queue_tail)
        o->queue_tail->next = r;
    else
        o->queue = r;
    o->queue_tail = r;
    o->queued++;
    if (!timer_is_armed(o->node->retry))
        start_timer(o->node->retry, 1);
    return 0;
}

}  // namespace

// Serves one device as a Unix socket at the mapped path and adds it to the table. The handlers and
// ctx are kept by pointer and must outlive the node. On failure it prints the reason, gives back
// what it had set up and returns null.
sim_node *sim_node_create(const char *system_path, const char *source,
                          const sim_node_handlers *handlers, void *ctx)
{
    if (node_count == max_nodes) {
        std::fprintf(stderr, "ata-sim: too many device nodes\n");
        return nullptr;
    }
    sim_node *node = new sim_node{};
    std::snprintf(node->source, sizeof node->source, "%s", source);
    node->handlers = handlers;
    node->ctx = ctx;
    node->listen_fd = -1;
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The path must fit into sun_path together with its terminating zero, which is a much tighter
    // limit than PATH_MAX (108 bytes on Linux).
    if (path_map(system_path, node->path, sizeof node->path) < 0 ||
        std::strlen(node->path) >= sizeof addr.sun_path) {
        std::fprintf(stderr, "ata-sim: the path of %s is too long for a socket\n", system_path);
        delete node;
        return nullptr;
    }
    std::memcpy(addr.sun_path, node->path, std::strlen(node->path) + 1);
    // A socket file left by an earlier run would make bind fail with EADDRINUSE. A missing file is
    // fine, so the result is ignored.
    unlink(node->path);
    // SOCK_SEQPACKET keeps record boundaries, so one receive yields one whole record, and still
    // reports when the peer has closed.
    node->listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    node->retry = create_timer(retry_ms, node, on_retry);
    if (make_parents(node->path) < 0 || node->listen_fd < 0 || !node->retry ||
        bind(node->listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        listen(node->listen_fd, 2 * DEV_SIM_MAX) < 0 ||
        register_sock(node->listen_fd, LOOP_READABLE, node, on_accept) < 0) {
        std::fprintf(stderr, "ata-sim: cannot serve %s: %s\n", node->path, std::strerror(errno));
        if (node->listen_fd >= 0)
            close(node->listen_fd);
        destroy_timer(node->retry);
        delete node;
        return nullptr;
    }
    nodes[node_count++] = node;
    return node;
}

// Looks for the short name used in events and commands, such as "dsp0", and not for a device path.
// Returns null when no node has it.
sim_node *sim_node_find(const char *source)
{
    for (int i = 0; i < node_count; i++)
        if (std::strcmp(nodes[i]->source, source) == 0)
            return nodes[i];
    return nullptr;
}

const char *sim_node_source(const sim_node *node)
{
    return node->source;
}

sim_open *sim_node_opens(sim_node *node)
{
    return node->opens;
}

// True for an open that could be in a read: both halves connected, not refused, and not opened
// write-only.
int sim_open_readable(const sim_open *open)
{
    return open->ready && (open->flags & O_ACCMODE) != O_WRONLY;
}

int sim_node_send(sim_open *open, const void *bytes, size_t len, int droppable)
{
    // An empty DATA record reads as end of file; never send one.
    if (len == 0)
        return -1;
    return send_record(open, DEVPROTO_DATA, 0, bytes, len, droppable);
}

// Makes a read in the daemon fail with err. The errno travels in the record's req field. The
// record is not droppable and takes its place behind data already queued, so the failure comes
// after the data sent before it.
int sim_node_send_error(sim_open *open, int err)
{
    return send_record(open, DEVPROTO_ERROR, static_cast<uint32_t>(err), nullptr, 0, 0);
}

void sim_request_outcome(const sim_request *request, char *out, size_t size)
{
    if (request->result == -1) {
        char name[16];
        std::snprintf(out, size, "-> -1 %s", sim_errno_name(request->err, name, sizeof name));
    } else {
        std::snprintf(out, size, "-> %d", request->result);
    }
}

// Formats bytes as words separated by spaces, for the timeline. With a word size of 2, the bytes
// 34 12 ff become "1234 ff": the low byte comes first in memory, and a tail too short for a word
// is printed byte by byte. A null argument gives "null" and an empty one "-".
void sim_hex_words(const uint8_t *bytes, size_t len, int word_size, int null_arg, char *out,
                   size_t size)
{
    if (size == 0)
        return;
    out[0] = '\0';
    if (null_arg) {
        std::snprintf(out, size, "null");
        return;
    }
    size_t n = 0;
    size_t i = 0;
    // One step writes at most a space, eight digits and the terminating zero, 10 characters.
    // Stopping when fewer are left cuts the text between words and keeps n below size.
    while (i < len && n + 10 < size) {
        if (i > 0)
            out[n++] = ' ';
        if (i + static_cast<size_t>(word_size) <= len) {
            uint32_t v = word_size == 4 ? devproto_get_u32(bytes + i)
                                        : static_cast<uint32_t>(bytes[i] | bytes[i + 1] << 8);
            n += static_cast<size_t>(
                std::snprintf(out + n, size - n, word_size == 4 ? "%08x" : "%04x", v));
            i += static_cast<size_t>(word_size);
        } else {
            n += static_cast<size_t>(std::snprintf(out + n, size - n, "%02x", bytes[i]));
            i++;
        }
    }
    if (len == 0)
        std::snprintf(out, size, "-");
}

// Accepts a name from the table in either case, or a number from 1 to 4095. Returns -1 for other
// text, which cannot be mistaken for an errno because those are positive.
int sim_errno_parse(const char *text)
{
    for (const errno_row &row : errno_names)
        if (strcasecmp(row.name, text) == 0)
            return row.value;
    long long v;
    if (sim_parse_number(text, 1, 4095, &v) < 0)
        return -1;
    return static_cast<int>(v);
}

// Returns either a constant from the table or buf, which is filled only for an errno without a
// row. The result must therefore not outlive buf.
const char *sim_errno_name(int err, char *buf, size_t size)
{
    for (const errno_row &row : errno_names)
        if (row.value == err)
            return row.name;
    std::snprintf(buf, size, "%d", err);
    return buf;
}

// Parses a whole string as a number between low and high, both included. Base 0 accepts "0x1f" as
// hexadecimal and reads "010" as octal 8. Returns -1 for null, empty text, trailing characters or
// a value out of range, and then leaves *value as it was.
int sim_parse_number(const char *text, long long low, long long high, long long *value)
{
    if (!text || !*text)
        return -1;
    char *end = nullptr;
    // strtoll reports overflow through errno and leaves errno alone on success, so an old value
    // has to be cleared first.
    errno = 0;
    long long v = std::strtoll(text, &end, 0);
    if (errno != 0 || *end != '\0' || v < low || v > high)
        return -1;
    *value = v;
    return 0;
}

// The DSP model proper.
namespace {

enum : uint32_t {
    REQ_TONE = 0x40045601,
    REQ_DTMF = 0x40045603,
    REQ_CODEC = 0x40045609,
    REQ_DETECT = 0x4004560f,
    REQ_GPIO_CTL = 0x40045647,
    REQ_GPIO_CONFIG = 0x40045648,
    REQ_GPIO_STATE = 0x40045652,
};

constexpr uint32_t codec_alaw = 0x10050;
constexpr int report_size = 128;
constexpr uint8_t report_kind = 0xEA;
constexpr uint8_t report_ignored = 0x10;
// The DSP stamps key reports and stream frames with one free-running 16-bit counter of
// sample pairs at 8 kHz: 4 ticks a millisecond, so it wraps every 16.384 s.
constexpr int ticks_per_ms = 4;
// Six header bytes, 80 bytes of audio, and zeros up to 128.
constexpr int frame_size = 128;
// The frame's timestamp advances by this same number: 40 sample pairs are 40 ticks, which at 4
// ticks a millisecond is 10 ms.
constexpr int frame_words = 40;  // 80 samples, 10 ms
constexpr int frame_ms = 10;
constexpr int burst_gap_ms = 10;  // frames closer than this came in one playback tick
constexpr int run_idle_ms = 200;  // a pause this long ends a run of prompt frames
constexpr int feed_max_catch_up = 8;
constexpr size_t max_frame_notes = 20000;
// At 8000 bytes a second, 4 MiB hold about 524 seconds of audio. The same limit applies to the
// audio kept from the daemon and to a file that is fed.
constexpr size_t max_audio_bytes = 4 << 20;
constexpr int max_keys_queued = 4096;
constexpr int default_key_gap_ms = 100;
constexpr int default_tone_ms = 100;
constexpr int default_amplitude = 5000;
constexpr uint8_t alaw_silence = 0xD5;
constexpr double two_pi = 6.283185307179586;

const sim_request_name dsp_request_names[] = {
    {"tone", REQ_TONE},
    {"dtmf", REQ_DTMF},
    {"codec", REQ_CODEC},
    {"detect", REQ_DETECT},
    {"gpio-ctl", REQ_GPIO_CTL},
    {"gpio-config", REQ_GPIO_CONFIG},
    {"gpio-state", REQ_GPIO_STATE},
    {nullptr, 0},
};

struct key_report {
    uint8_t code;
    uint8_t flags;
    uint16_t ts;
    int delay_ms;  // after the report before it
};

// The header of one frame as it arrived, with its arrival time. Header bytes that a short frame
// does not have are stored as 0, so len tells whether they were present.
struct frame_note {
    int64_t ms;
    uint16_t len;
    uint8_t type;
    uint8_t zero;
    uint8_t count;
    uint8_t seq;
    uint16_t ts;
};

// One stretch of prompt frames without a long pause.
struct frame_run {
    int active;
    int64_t first_ms;
    int64_t last_ms;
    int64_t burst_ms;  // arrival of the current burst's first frame
    int frames;
    long audio_bytes;
    int bursts;
    // Counts up while a burst is arriving and goes into sizes when close_burst ends it, so sizes
    // lacks the burst in progress.
    int burst_frames;  // frames in the current burst
    int sizes[32];     // burst sizes, run-length: sizes[i] repeated repeats[i] times
    int repeats[32];
    int nsizes;
    // Set when a burst did not fit into the 32 entries; the summary then ends its list of sizes
    // with dots.
    int sizes_cut;
    // Measured between the first frames of neighbouring bursts. It starts at INT_MAX, so it means
    // something only after the second burst, which run_burst_gaps checks before printing it.
    int gap_min;
    int gap_max;
    int bad;
    // Describes just the first bad frame of the run; later ones are only counted in bad.
    char first_bad[96];
    // The sequence number and timestamp of the previous frame, against which the next one is
    // checked.
    uint8_t seq;
    uint16_t ts;
};

enum { FEED_SILENCE, FEED_TONE, FEED_FILE };

// A stretch of audio to play to the stream's reader. The line's feed list owns it, along with the
// malloc'ed alaw buffer; feed_drop_finished frees it after its last sample and feed_clear frees it
// early.
struct feed_item {
    feed_item *next;
    int kind;
    int nfreq;
    double freq[4];
    double amp[4];
    // Length in samples at 8 kHz, with pos as the next one to play; the item is finished when pos
    // reaches samples.
    long samples;
    long pos;
    uint8_t *alaw;    // FEED_FILE: the file's bytes
    char label[160];  // the timeline's text when it starts; empty for gaps
};

// The state of one phone line's DSP. The nodes and timers hold pointers to it as their ctx, so it
// must stay where it is in the lines array.
struct dsp_line {
    char ctl_source[16];
    char stream_source[16];
    sim_node *ctl;
    sim_node *stream;
    uint32_t tone;
    int tone_set;
    uint32_t detect_modes[8];  // the latest last
    int ndetect;
    uint32_t dtmf_word;
    int dtmf_null;
    uint16_t gpio_config[4];
    uint16_t gpio_ctl[4];
    uint16_t gpio_state;
    long requests;
    // A ring of reports still to be sent: key_count entries starting at key_head, with indexes
    // taken modulo max_keys_queued. As long as reports remain in it between callbacks, key_timer
    // is armed for the one at the head.
    key_report keys[max_keys_queued];
    int key_head;
    int key_count;
    ata_timer *key_timer;
    std::vector<frame_note> frames;
    std::vector<uint8_t> audio;
    long frames_total;
    int runs;
    frame_run run;
    char last_summary[512];
    ata_timer *idle_timer;
    feed_item *feed;
    feed_item *feed_tail;
    ata_timer *feed_timer;
    int64_t feed_start_ms;
    long feed_sent;
    long feed_dropped;
    long feed_unheard;  // frames due while nobody read the stream
    uint16_t feed_ts;
    uint8_t feed_seq;
};

dsp_line lines[8];
int64_t clock_epoch_ms;
int clock_offset;

// Milliseconds since start times 4, plus the offset set by dsp-clock, cut to 16 bits. After 20000
// ms that is 80000, which wraps to 14464.
uint16_t dsp_clock()
{
    return static_cast<uint16_t>((clock_now_ms() - clock_epoch_ms) * ticks_per_ms + clock_offset);
}

// Key codes as the DSP reports them: digits as themselves, then '*', '#', 'A' to 'D'.
int key_code(char c)
{
    static const char keys[] = "0123456789*#ABCD";
    // The test of c is needed because strchr also finds the terminating zero, which would turn
    // '\0' into code 16. Subtracting 32 makes 'a' to 'd' upper case in ASCII.
    const char *p = c ? std::strchr(keys, c >= 'a' && c <= 'd' ? c - 32 : c) : nullptr;
    return p ? static_cast<int>(p - keys) : -1;
}

char key_char(int code)
{
    return code >= 0 && code < 16 ? "0123456789*#ABCD"[code] : '?';
}

// Returns the line's index, or -1 after it has put the reason into the reply, so callers just pass
// the failure on.
int parse_line(const char *text, sim_reply *reply)
{
    long long v;
    if (sim_parse_number(text, 0, board.lines - 1, &v) < 0) {
        sim_reply_printf(reply, "no line '%s' (0 to %d)", text, board.lines - 1);
        return -1;
    }
    return static_cast<int>(v);
}

// Answers a request on a control device. The checks run in a fixed order: injected error, unknown
// request (ENOTTY), null argument (EFAULT, though the DTMF request allows null), wrong length
// (EINVAL). The line's state changes only when they have all passed, so a failed request leaves it
// untouched. Either way the request is counted and logged.
void ctl_ioctl(void *ctx, sim_open *, sim_request *r)
{
    dsp_line *line = static_cast<dsp_line *>(ctx);
    line->requests++;
    char before[3 * DEV_SIM_ARG_MAX];
    // The 8-byte GPIO records consist of four 16-bit words and are shown that way; other arguments
    // are shown as 32-bit words.
    int word_size = r->len == 8 ? 2 : 4;
    // The argument is formatted before it is handled, because a GPIO state request overwrites part
    // of r->arg with its answer.
    sim_hex_words(r->arg, r->len, word_size, r->null_arg, before, sizeof before);
    int is_record = r->number == REQ_GPIO_CTL || r->number == REQ_GPIO_CONFIG ||
                    r->number == REQ_GPIO_STATE;
    int known = is_record || r->number == REQ_TONE || r->number == REQ_DTMF ||
                r->number == REQ_DETECT;
    uint32_t word = r->len == 4 ? devproto_get_u32(r->arg) : 0;
    r->result = 0;
    if (r->inject) {
        r->result = -1;
        r->err = r->inject;
    } else if (!known) {
        r->result = -1;
        r->err = ENOTTY;
    } else if (r->null_arg && r->number != REQ_DTMF) {
        r->result = -1;
        r->err = EFAULT;
    } else if (!r->null_arg && r->len != (is_record ? 8u : 4u)) {
        r->result = -1;
        r->err = EINVAL;
    } else if (r->number == REQ_TONE) {
        line->tone = word;
        line->tone_set = 1;
    } else if (r->number == REQ_DTMF) {
        line->dtmf_null = r->null_arg;
        line->dtmf_word = word;
    } else if (r->number == REQ_DETECT) {
        // Keeps the last eight modes: when the list is full the oldest is shifted out, so the
        // latest is at ndetect - 1.
        if (line->ndetect == 8) {
            std::memmove(line->detect_modes, line->detect_modes + 1, 7 * sizeof(uint32_t));
            line->ndetect--;
        }
        line->detect_modes[line->ndetect++] = word;
    } else {
        uint16_t *dst = r->number == REQ_GPIO_CTL ? line->gpio_ctl : line->gpio_config;
        if (r->number == REQ_GPIO_STATE) {
            // The state goes into the record's second 16-bit word, low byte first: 0x1234 is
            // stored as 34 in arg[2] and 12 in arg[3]. The other three words go back as the daemon
            // sent them.
            r->arg[2] = static_cast<uint8_t>(line->gpio_state);
            r->arg[3] = static_cast<uint8_t>(line->gpio_state >> 8);
        } else {
            for (int i = 0; i < 4; i++)
                dst[i] = static_cast<uint16_t>(r->arg[2 * i] | r->arg[2 * i + 1] << 8);
        }
    }
    char outcome[48];
    sim_request_outcome(r, outcome, sizeof outcome);
    if (r->result == 0 && r->number == REQ_GPIO_STATE) {
        char after[3 * DEV_SIM_ARG_MAX];
        sim_hex_words(r->arg, r->len, 2, 0, after, sizeof after);
        sim_event(line->ctl_source, "rx ioctl 0x%08x %s %s back %s", r->number, before, outcome,
                  after);
    } else {
        sim_event(line->ctl_source, "rx ioctl 0x%08x %s %s", r->number, before, outcome);
    }
}

// A write to a control device changes nothing in the model. It is logged with its first 32 bytes
// at most, and dots mark that more followed.
void ctl_write(void *ctx, sim_open *, const uint8_t *bytes, size_t len)
{
    dsp_line *line = static_cast<dsp_line *>(ctx);
    char hex[100];
    sim_hex_words(bytes, len < 32 ? len : 32, 4, 0, hex, sizeof hex);
    sim_event(line->ctl_source, "rx write %zu bytes %s%s", len, hex, len > 32 ? " ..." : "");
}

const sim_node_handlers ctl_handlers = {ctl_ioctl, ctl_write, nullptr, nullptr, dsp_request_names};

int run_burst_gaps(const frame_run *run, char *out, size_t size)
{
    if (run->bursts < 2)
        return std::snprintf(out, size, "one burst");
    return std::snprintf(out, size, "burst gaps %d-%d ms", run->gap_min, run->gap_max);
}

// Ends the current burst and adds its size to the run-length list. Bursts of 4, 4, 4 and 2 frames
// give sizes 4, 2 with repeats 3, 1. Calling it again without a new frame does nothing.
void close_burst(frame_run *run)
{
    if (run->burst_frames == 0)
        return;
    if (run->nsizes > 0 && run->sizes[run->nsizes - 1] == run->burst_frames)
        run->repeats[run->nsizes - 1]++;
    else if (run->nsizes < 32) {
        run->sizes[run->nsizes] = run->burst_frames;
        run->repeats[run->nsizes++] = 1;
    } else
        run->sizes_cut = 1;
    run->burst_frames = 0;
}

// Writes the text for one run of prompt frames. The caller closes the current burst first, or its
// frames would be missing from the sizes and the rate would come out wrong.
void run_summary(dsp_line *line, char *out, size_t size)
{
    frame_run *run = &line->run;
    size_t n = static_cast<size_t>(std::snprintf(out, size, "%d frames, %ld audio bytes, bursts",
                                                 run->frames, run->audio_bytes));
    for (int i = 0; i < run->nsizes && n < size; i++) {
        // A size repeated three times or more is shortened, as in "4x3"; one or two bursts are
        // written out singly.
        if (run->repeats[i] > 2) {
            n += static_cast<size_t>(
                std::snprintf(out + n, size - n, " %dx%d", run->sizes[i], run->repeats[i]));
            continue;
        }
        for (int k = 0; k < run->repeats[i] && n < size; k++)
            n += static_cast<size_t>(std::snprintf(out + n, size - n, " %d", run->sizes[i]));
    }
    if (run->sizes_cut && n < size)
        n += static_cast<size_t>(std::snprintf(out + n, size - n, " ..."));
    if (n < size) {
        out[n++] = ',';
        if (n < size)
            out[n++] = ' ';
        out[n] = '\0';
        n += static_cast<size_t>(run_burst_gaps(run, out + n, size - n));
    }
    // The rate leaves out the last burst, because the time that it covers is not known yet. Five
    // bursts of 4 frames 40 ms apart span 160 ms between the first and the last, so 16 frames in
    // 160 ms give 100 frames/s. A run of one burst has no span and gets no rate.
    int last = run->nsizes > 0 ? run->sizes[run->nsizes - 1] : 0;
    int64_t span = run->burst_ms - run->first_ms;
    if (n < size && span > 0)
        n += static_cast<size_t>(
            std::snprintf(out + n, size - n, ", %.1f frames/s",
                          (run->frames - last) * 1000.0 / static_cast<double>(span)));
    if (n < size)
        std::snprintf(out + n, size - n, ", %d bad%s%s", run->bad, run->bad ? ": " : "",
                      run->first_bad);
}

// Closes the run, logs its summary and keeps the text for the frames command. The idle timer, a
// codec change, a close and "frames clear" can each end a run, so it does nothing when the run has
// already ended.
void end_run(dsp_line *line, const char *why)
{
    if (!line->run.active)
        return;
    close_burst(&line->run);
    stop_timer(line->idle_timer);
    run_summary(line, line->last_summary, sizeof line->last_summary);
    sim_event(line->stream_source, "rx frames end (%s): %s", why, line->last_summary);
    line->run.active = 0;
}

void on_run_idle(void *ctx)
{
    end_run(static_cast<dsp_line *>(ctx), "pause");
}

// Called before the frame is counted, so the number in the text starts at 0 for the run's first
// frame.
void note_bad(frame_run *run, const char *why)
{
    if (run->bad++ == 0)
        std::snprintf(run->first_bad, sizeof run->first_bad, "frame %d: %s", run->frames, why);
}

// Takes one write to the stream device as one prompt frame. It sorts the frame into a run and a
// burst, checks its header against the frame before, and keeps its header and audio up to fixed
// limits. Bad frames are counted and recorded like good ones; the daemon gets no error for them.
void stream_write(void *ctx, sim_open *, const uint8_t *bytes, size_t len)
{
    dsp_line *line = static_cast<dsp_line *>(ctx);
    int64_t now = clock_now_ms();
    frame_note f = {};
    f.ms = now;
    f.len = static_cast<uint16_t>(len > 0xffff ? 0xffff : len);
    f.type = len > 0 ? bytes[0] : 0;
    f.zero = len > 1 ? bytes[1] : 0;
    f.count = len > 2 ? bytes[2] : 0;
    f.seq = len > 3 ? bytes[3] : 0;
    f.ts = len > 5 ? static_cast<uint16_t>(bytes[4] | bytes[5] << 8) : 0;
    frame_run *run = &line->run;
    if (!run->active) {
        *run = frame_run{};
        run->active = 1;
        // The first frame opens both the run and its first burst, so bursts starts at 1 and a gap
        // exists only from the second burst on.
        run->first_ms = run->burst_ms = now;
        run->gap_min = INT_MAX;
        run->bursts = 1;
        line->runs++;
        sim_event(line->stream_source, "rx frames begin: seq %u ts %u", f.seq, f.ts);
    } else if (now - run->last_ms >= burst_gap_ms) {
        close_burst(run);
        int gap = static_cast<int>(now - run->burst_ms);
        if (gap < run->gap_min)
            run->gap_min = gap;
        if (gap > run->gap_max)
            run->gap_max = gap;
        run->burst_ms = now;
        run->bursts++;
    }
    // Only the first check that fails is reported for a frame. Sequence and timestamp are compared
    // after a cast to their width, so 0 after 255 is correct, and a run's first frame has nothing
    // to be compared with.
    char why[64] = "";
    if (len != frame_size)
        std::snprintf(why, sizeof why, "%zu bytes, not %d", len, frame_size);
    else if (f.type != 1 || f.zero != 0)
        std::snprintf(why, sizeof why, "bytes 0 and 1 are %u %u, not 1 0", f.type, f.zero);
    else if (f.count != frame_words)
        std::snprintf(why, sizeof why, "%u words, not %d", f.count, frame_words);
    else if (run->frames > 0 && f.seq != static_cast<uint8_t>(run->seq + 1))
        std::snprintf(why, sizeof why, "seq %u after %u", f.seq, run->seq);
    else if (run->frames > 0 && f.ts != static_cast<uint16_t>(run->ts + frame_words))
        std::snprintf(why, sizeof why, "timestamp %u after %u", f.ts, run->ts);
    if (why[0])
        note_bad(run, why);
    // Taken over from bad frames too, so that one lost frame counts as one error. With sequence
    // numbers 5, 7, 8 only the 7 is reported.
    run->seq = f.seq;
    run->ts = f.ts;
    run->frames++;
    run->burst_frames++;
    run->last_ms = now;
    line->frames_total++;
    // Past the limit the frame is still counted in frames_total, but its header is no longer kept.
    if (line->frames.size() < max_frame_notes)
        line->frames.push_back(f);
    // Each word carries the earlier sample in its high byte.
    for (size_t k = 0; k < f.count && 7 + 2 * k < len; k++) {
        // Counts the audio of the run even when the buffer is full and the bytes themselves are
        // not stored.
        run->audio_bytes += 2;
        if (line->audio.size() + 2 <= max_audio_bytes) {
            line->audio.push_back(bytes[7 + 2 * k]);
            line->audio.push_back(bytes[6 + 2 * k]);
        }
    }
    // Started again with each frame, so it runs out only when no frame has come for run_idle_ms,
    // and on_run_idle then ends the run.
    start_timer(line->idle_timer, 1);
}

// Counts the opens that fed audio can reach: readable, and with A-law selected by their own codec
// request. Other opens of the stream do not count.
int stream_reader_count(dsp_line *line)
{
    int n = 0;
    for (sim_open *o = sim_node_opens(line->stream); o; o = o->next)
        n += sim_open_readable(o) && o->word == codec_alaw;
    return n;
}

// Answers a request on a stream device, where the codec selection is the only one known. The codec
// belongs to the open and not to the line, so it is kept in open->word.
void stream_ioctl(void *ctx, sim_open *open, sim_request *r)
{
    dsp_line *line = static_cast<dsp_line *>(ctx);
    line->requests++;
    char arg[3 * DEV_SIM_ARG_MAX];
    sim_hex_words(r->arg, r->len, 4, r->null_arg, arg, sizeof arg);
    r->result = 0;
    if (r->inject) {
        r->result = -1;
        r->err = r->inject;
    } else if (r->number != REQ_CODEC) {
        r->result = -1;
        r->err = ENOTTY;
    } else if (r->null_arg) {
        r->result = -1;
        r->err = EFAULT;
    } else if (r->len != 4) {
        r->result = -1;
        r->err = EINVAL;
    }
    char outcome[48];
    sim_request_outcome(r, outcome, sizeof outcome);
    sim_event(line->stream_source, "rx ioctl 0x%08x %s %s", r->number, arg, outcome);
    // Done after the request has been logged, so that the end of a run appears in the timeline
    // below the request that caused it.
    if (r->result == 0) {
        uint32_t codec = devproto_get_u32(r->arg);
        // Only a change away from A-law ends the run. Selecting A-law again, or another codec on
        // an open that did not have A-law, leaves it going.
        if (codec != codec_alaw && open->word == codec_alaw)
            end_run(line, "codec off");
        open->word = codec;
    }
}

// A read-only open cannot have written prompt frames, so its close does not end the run. By now
// close_open has passed on the last writes, and the summary includes them.
void stream_closed(void *ctx, sim_open *open)
{
    dsp_line *line = static_cast<dsp_line *>(ctx);
    if ((open->flags & O_ACCMODE) != O_RDONLY)
        end_run(line, "closed");
}

const sim_node_handlers stream_handlers = {stream_ioctl, stream_write, nullptr, stream_closed,
                                           dsp_request_names};

// Builds the 128-byte key message: kind, flags, the timestamp low byte first in bytes 4 and 5, and
// the key code in byte 6. Unlike stream audio it goes to every readable open of the control
// device. With no such open the report is lost, and the event says so.
void send_report(dsp_line *line, const key_report *k)
{
    uint8_t msg[report_size] = {};
    msg[0] = report_kind;
    msg[1] = k->flags;
    msg[4] = static_cast<uint8_t>(k->ts);
    msg[5] = static_cast<uint8_t>(k->ts >> 8);
    msg[6] = k->code;
    int sent = 0;
    for (sim_open *o = sim_node_opens(line->ctl); o; o = o->next)
        if (sim_open_readable(o) && sim_node_send(o, msg, sizeof msg, 0) == 0)
            sent++;
    char flags[24] = "";
    if (k->flags)
        std::snprintf(flags, sizeof flags, " flags 0x%02x", k->flags);
    if (sent == 0)
        sim_event(line->ctl_source, "key %c code %u ts %u%s not sent: device not open",
                  key_char(k->code), k->code, k->ts, flags);
    else
        sim_event(line->ctl_source, "tx key %c code %u ts %u%s", key_char(k->code), k->code, k->ts,
                  flags);
}

// Sends the report at the head and those after it that have no delay, then arms the timer with the
// delay of the next one and returns. With a gap of 0 the whole queue goes out in one call.
// queue_keys also calls it directly to send the first report at once.
void on_key_timer(void *ctx)
{
    dsp_line *line = static_cast<dsp_line *>(ctx);
    while (line->key_count > 0) {
        key_report *k = &line->keys[line->key_head];
        send_report(line, k);
        line->key_head = (line->key_head + 1) % max_keys_queued;
        line->key_count--;
        if (line->key_count > 0 && line->keys[line->key_head].delay_ms > 0) {
            set_timer_interval(line->key_timer, line->keys[line->key_head].delay_ms);
            start_timer(line->key_timer, 1);
            return;
        }
    }
}

int ctl_open_count(dsp_line *line)
{
    int n = 0;
    for (sim_open *o = sim_node_opens(line->ctl); o; o = o->next)
        n += sim_open_readable(o);
    return n;
}

// Queues reports; the first goes out now when nothing waits, each later one delay_ms after
// the one before it, stamped as the DSP would have stamped it then.
int queue_keys(dsp_line *line, const char *keys, int count, int gap_ms, uint8_t flags,
               sim_reply *reply)
{
    size_t nkeys = std::strlen(keys);
    // The room and the keys are both checked before anything is queued, so a refused command
    // leaves no part of itself behind.
    if (nkeys * static_cast<size_t>(count) >
        static_cast<size_t>(max_keys_queued - line->key_count)) {
        sim_reply_printf(reply, "too many reports at once (at most %d waiting)", max_keys_queued);
        return -1;
    }
    for (const char *p = keys; *p; p++)
        if (key_code(*p) < 0) {
            sim_reply_printf(reply, "'%c' is not a key (0-9 * # A-D)", *p);
            return -1;
        }
    if (ctl_open_count(line) == 0) {
        sim_reply_printf(reply, "%s is not open", line->ctl_source);
        return -1;
    }
    // With reports still waiting, the new ones follow the last of them: the first is stamped one
    // gap after it and gets the full delay. Timestamps are counted on from there, 400 ticks for a
    // gap of 100 ms, and do not depend on when the timer really fires.
    int idle = line->key_count == 0;
    uint16_t ts =
        idle ? dsp_clock()
             : static_cast<uint16_t>(
                   line->keys[(line->key_head + line->key_count - 1) % max_keys_queued].ts +
                   gap_ms * ticks_per_ms);
    int first = 1;
    for (const char *p = keys; *p; p++)
        for (int i = 0; i < count; i++) {
            key_report *k = &line->keys[(line->key_head + line->key_count) % max_keys_queued];
            *k = key_report{static_cast<uint8_t>(key_code(*p)), flags, ts,
                            idle && first ? 0 : gap_ms};
            line->key_count++;
            first = 0;
            ts = static_cast<uint16_t>(ts + gap_ms * ticks_per_ms);
        }
    // With reports already waiting the timer is armed for the head of the ring and will reach the
    // new ones in turn.
    if (idle) {
        on_key_timer(line);
    }
    return 0;
}

// A-law as in ITU-T G.711, from and to the 16-bit scaling of the daemon's expander.
uint8_t linear_to_alaw(int pcm)
{
    int mask = 0xD5;
    if (pcm < 0) {
        mask = 0x55;
        // Maps -1 to 0 and -32768 to 32767, so the lowest 16-bit value still fits the positive
        // range.
        pcm = -pcm - 1;
    }
    if (pcm > 32767)
        pcm = 32767;
    int v = pcm >> 3;  // 13-bit magnitude
    int seg = 0;
    while (seg < 8 && v >= (0x20 << seg))
        seg++;
    int code;
    if (seg >= 8)
        code = 0x7F;
    else if (seg < 2)
        code = seg << 4 | ((v >> 1) & 0x0F);
    else
        code = seg << 4 | ((v >> seg) & 0x0F);
    return static_cast<uint8_t>(code ^ mask);
}

// Frees finished items at the head of the list. The tail is cleared when the list runs empty;
// otherwise feed_append would write to a freed item.
void feed_drop_finished(dsp_line *line)
{
    while (line->feed && line->feed->pos >= line->feed->samples) {
        feed_item *item = line->feed;
        line->feed = item->next;
        if (!line->feed)
            line->feed_tail = nullptr;
        std::free(item->alaw);
        delete item;
    }
}

// Returns the next sample of the feed and moves on to the next item when one is finished. With
// nothing left it returns silence, which fills up the last frame when the audio ends in the middle
// of it.
uint8_t feed_sample(dsp_line *line)
{
    feed_drop_finished(line);
    feed_item *item = line->feed;
    if (!item)
        return alaw_silence;
    // The item's event is written with its first sample, so it appears when the audio starts and
    // not when the command was given. Gaps between DTMF keys have no label and stay out of the
    // timeline.
    if (item->pos == 0 && item->label[0])
        sim_event(line->stream_source, "tx %s", item->label);
    long n = item->pos++;
    if (item->kind == FEED_FILE)
        return item->alaw[n];
    double v = 0;
    for (int j = 0; j < item->nfreq; j++)
        v += item->amp[j] * std::sin(two_pi * item->freq[j] * static_cast<double>(n) / 8000.0);
    // Up to four tones are added, so the sum can exceed 16 bits; it is clipped before it is
    // encoded. An item without frequencies gives 0 and so plays as silence.
    long s = std::lround(v);
    return linear_to_alaw(static_cast<int>(s > 32767 ? 32767 : s < -32768 ? -32768 : s));
}

// Looks past finished items, because an item that ended exactly with the last frame stays at the
// head until feed_drop_finished runs.
int feed_pending(const dsp_line *line)
{
    for (const feed_item *i = line->feed; i; i = i->next)
        if (i->pos < i->samples)
            return 1;
    return 0;
}

// Builds the next 10 ms frame and offers it to a reader. The samples are used up even if the frame
// is dropped or nobody reads, so the audio keeps its pace like a live signal.
void send_feed_frame(dsp_line *line)
{
    uint8_t frame[frame_size] = {};
    frame[0] = 1;
    frame[2] = frame_words;
    frame[3] = line->feed_seq++;
    line->feed_ts = static_cast<uint16_t>(line->feed_ts + frame_words);
    frame[4] = static_cast<uint8_t>(line->feed_ts);
    frame[5] = static_cast<uint8_t>(line->feed_ts >> 8);
    for (int k = 0; k < frame_words; k++) {
        // The earlier sample of each word goes into the high byte: the first sample of a frame is
        // in byte 7 and the second in byte 6. stream_write takes prompt frames apart in the same
        // order.
        frame[7 + 2 * k] = feed_sample(line);
        frame[6 + 2 * k] = feed_sample(line);
    }
    // The driver has one queue per stream device: a frame is read once, by whichever open
    // reads it, however many opens there are (every line's detector opens the same device).
    int readers = 0;
    for (sim_open *o = sim_node_opens(line->stream); o; o = o->next) {
        if (!sim_open_readable(o) || o->word != codec_alaw)
            continue;
        readers++;
        if (sim_node_send(o, frame, sizeof frame, 1) != 0)
            line->feed_dropped++;
        break;
    }
    if (readers == 0)
        line->feed_unheard++;
    line->feed_sent++;
}

void on_feed_timer(void *ctx)
{
    dsp_line *line = static_cast<dsp_line *>(ctx);
    // Frames are counted from the elapsed time and not from timer calls, so a late timer does not
    // slow the stream. The extra 1 makes the first frame due at once: at 0 ms one frame is due, at
    // 35 ms four.
    long due = static_cast<long>((clock_now_ms() - line->feed_start_ms) / frame_ms) + 1;
    // After a stall the stream goes on at its pace instead of catching up all at once.
    if (due - line->feed_sent > feed_max_catch_up)
        line->feed_sent = due - feed_max_catch_up;
    while (line->feed_sent < due && feed_pending(line))
        send_feed_frame(line);
    if (feed_pending(line))
        return;
    stop_timer(line->feed_timer);
    feed_drop_finished(line);
    sim_event(line->stream_source, "tx audio end: %ld frames, %ld dropped, %ld with no reader",
              line->feed_sent, line->feed_dropped, line->feed_unheard);
}

// Drops the audio that is still waiting and stops the timer. feed_sent is left as it is, so that
// cmd_feed_stop can report it afterwards.
void feed_clear(dsp_line *line)
{
    while (line->feed) {
        feed_item *i = line->feed;
        line->feed = i->next;
        std::free(i->alaw);
        delete i;
    }
    line->feed_tail = nullptr;
    stop_timer(line->feed_timer);
}

void feed_append(dsp_line *line, feed_item *item)
{
    if (line->feed_tail)
        line->feed_tail->next = item;
    else
        line->feed = item;
    line->feed_tail = item;
}

// Starts playing the list. When the timer is already running, the new audio simply follows what is
// in the list, without a break in sequence numbers or timestamps.
void feed_start(dsp_line *line)
{
    if (timer_is_armed(line->feed_timer))
        return;
    line->feed_start_ms = clock_now_ms();
    line->feed_sent = line->feed_dropped = line->feed_unheard = 0;
    // Stamped by the same counter as the key reports.
    line->feed_ts = static_cast<uint16_t>(dsp_clock() - frame_words);
    // The timer has to be started before the direct call: audio that fits into one frame ends
    // within that call, which then stops the timer.
    start_timer(line->feed_timer, -1);
    on_feed_timer(line);
}

// Makes an item of nfreq tones, at most 4 because of the arrays in feed_item; with nfreq 0 it is
// silence and the pointers are not read. At 8 samples a millisecond, 100 ms become 800 samples.
feed_item *new_tone(int nfreq, const double *freq, const double *amp, int ms)
{
    feed_item *item = new feed_item{};
    item->kind = nfreq > 0 ? FEED_TONE : FEED_SILENCE;
    item->nfreq = nfreq;
    for (int j = 0; j < nfreq; j++) {
        item->freq[j] = freq[j];
        item->amp[j] = amp[j];
    }
    item->samples = static_cast<long>(ms) * 8;
    return item;
}

// Row and column of each key, ITU-T Q.23.
int dtmf_pair(char key, double *row, double *col)
{
    // The pad is written row by row, four keys each, so index / 4 is the row and index % 4 the
    // column. '5' is at index 5: row 1 and column 1, 770 and 1336 Hz.
    static const char pad[] = "123A456B789C*0#D";
    static const double rows[] = {697, 770, 852, 941};
    static const double cols[] = {1209, 1336, 1477, 1633};
    const char *p = key ? std::strchr(pad, key >= 'a' && key <= 'd' ? key - 32 : key) : nullptr;
    if (!p)
        return -1;
    int i = static_cast<int>(p - pad);
    *row = rows[i / 4];
    *col = cols[i % 4];
    return 0;
}

// "5000" for both tones, or "8000/4000" for the row and the column tone.
int parse_levels(const char *text, double *first, double *second)
{
    // Works on a copy because the text is cut at the slash. The results are written only when both
    // numbers are valid.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", text);
    char *slash = std::strchr(buf, '/');
    if (slash)
        *slash++ = '\0';
    long long a, b;
    if (sim_parse_number(buf, 0, 32767, &a) < 0 ||
        (slash && sim_parse_number(slash, 0, 32767, &b) < 0))
        return -1;
    *first = static_cast<double>(a);
    *second = slash ? static_cast<double>(b) : *first;
    return 0;
}

// Finds the line for a feed command and refuses it when no open could receive the audio, so that a
// test does not play its tones to nobody. The reason is already in the reply when null is
// returned.
dsp_line *stream_line_for(const char *arg, sim_reply *reply)
{
    int n = parse_line(arg, reply);
    if (n < 0)
        return nullptr;
    dsp_line *line = &lines[n];
    if (stream_reader_count(line) == 0) {
        sim_reply_printf(reply, "nobody reads %s with the A-law codec selected",
                         line->stream_source);
        return nullptr;
    }
    return line;
}

int cmd_key(int argc, char **argv, sim_reply *reply)
{
    long long count = 1, gap = default_key_gap_ms;
    if (argc < 3 || argc > 5 ||
        (argc > 3 && sim_parse_number(argv[3], 1, max_keys_queued, &count) < 0) ||
        (argc > 4 && sim_parse_number(argv[4], 0, 60000, &gap) < 0)) {
        sim_reply_printf(reply, "usage: key LINE KEYS [COUNT [GAP_MS]]");
        return -1;
    }
    int n = parse_line(argv[1], reply);
    if (n < 0)
        return -1;
    return queue_keys(&lines[n], argv[2], static_cast<int>(count), static_cast<int>(gap), 0, reply);
}

// Sends one report with report_ignored in its flags byte through the same queue as ordinary keys,
// so it keeps its place among them.
int cmd_key_ignored(int argc, char **argv, sim_reply *reply)
{
    if (argc != 3 || std::strlen(argv[2]) != 1) {
        sim_reply_printf(reply, "usage: key-ignored LINE KEY");
        return -1;
    }
    int n = parse_line(argv[1], reply);
    if (n < 0)
        return -1;
    return queue_keys(&lines[n], argv[2], 1, default_key_gap_ms, report_ignored, reply);
}

// Sends a message made from hexadecimal digits, padded with zeros to 128 bytes. It goes out at
// once and does not wait behind queued key reports.
int cmd_dsp_raw(int argc, char **argv, sim_reply *reply)
{
    if (argc != 3) {
        sim_reply_printf(reply, "usage: dsp-raw LINE HEX");
        return -1;
    }
    int n = parse_line(argv[1], reply);
    if (n < 0)
        return -1;
    uint8_t msg[report_size] = {};
    size_t len = std::strlen(argv[2]);
    if (len == 0 || len % 2 != 0 || len / 2 > sizeof msg) {
        sim_reply_printf(reply, "HEX is 1 to %d bytes, two digits each", report_size);
        return -1;
    }
    for (size_t i = 0; i < len; i++) {
        char c = argv[2][i];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) {
            sim_reply_printf(reply, "'%s' is not hexadecimal", argv[2]);
            return -1;
        }
        // Two digits share one byte: the first is moved up four bits when the second arrives, so
        // "ea" gives 0x0e and then 0xea.
        msg[i / 2] = static_cast<uint8_t>(msg[i / 2] << 4 | digit);
    }
    dsp_line *line = &lines[n];
    int sent = 0;
    for (sim_open *o = sim_node_opens(line->ctl); o; o = o->next)
        if (sim_open_readable(o) && sim_node_send(o, msg, sizeof msg, 0) == 0)
            sent++;
    if (sent == 0) {
        sim_reply_printf(reply, "%s is not open", line->ctl_source);
        return -1;
    }
    sim_event(line->ctl_source, "tx message %s", argv[2]);
    return 0;
}

int cmd_dsp_clock(int argc, char **argv, sim_reply *reply)
{
    long long v;
    if (argc > 2 || (argc == 2 && sim_parse_number(argv[1], 0, 0xffff, &v) < 0)) {
        sim_reply_printf(reply, "usage: dsp-clock [VALUE]  (0 to 65535)");
        return -1;
    }
    if (argc == 2) {
        // The offset is the wanted value minus the raw counter, so the clock shows the value now
        // and runs on from it. With the raw counter at 14464 and 100 wanted, the offset is -14364.
        // It applies to all lines; reports already queued keep their stamps.
        clock_offset = static_cast<int>(v) - static_cast<int>(static_cast<uint16_t>(
                                                 (clock_now_ms() - clock_epoch_ms) * ticks_per_ms));
        sim_event("dsp", "clock set to %lld", v);
    }
    sim_reply_printf(reply, "%u\n", dsp_clock());
    return 0;
}

// Sets just what later GPIO state requests return. The daemon is not told and sees the new word
// when it asks next.
int cmd_dsp_gpio(int argc, char **argv, sim_reply *reply)
{
    long long v;
    if (argc != 3 || sim_parse_number(argv[2], 0, 0xffff, &v) < 0) {
        sim_reply_printf(reply, "usage: dsp-gpio LINE WORD  (0 to 0xffff)");
        return -1;
    }
    int n = parse_line(argv[1], reply);
    if (n < 0)
        return -1;
    lines[n].gpio_state = static_cast<uint16_t>(v);
    sim_event(lines[n].ctl_source, "gpio state 0x%04llx", v);
    return 0;
}

// An open is shown as not accepted as long as it is not ready: a rule refused it or left it
// hanging, or its second connection has not come yet.
void show_opens(sim_node *node, int stream, sim_reply *reply)
{
    for (sim_open *o = sim_node_opens(node); o; o = o->next) {
        char flags[32];
        open_flags_text(o->flags, flags, sizeof flags);
        sim_reply_printf(reply, "  %s open %d %s%s", sim_node_source(node), o->number, flags,
                         o->ready ? "" : " (not accepted)");
        if (stream)
            sim_reply_printf(reply, " codec 0x%x", o->word);
        if (o->queued)
            sim_reply_printf(reply, " %d records waiting", o->queued);
        sim_reply_printf(reply, "\n");
    }
}

int cmd_dsp(int argc, char **argv, sim_reply *reply)
{
    if (argc > 2) {
        sim_reply_printf(reply, "usage: dsp [LINE]");
        return -1;
    }
    int first = 0, last = board.lines - 1;
    if (argc == 2) {
        first = last = parse_line(argv[1], reply);
        if (first < 0)
            return -1;
    }
    sim_reply_printf(reply, "clock %u\n", dsp_clock());
    for (int n = first; n <= last; n++) {
        dsp_line *line = &lines[n];
        sim_reply_printf(reply, "line %d: %ld requests, ", n, line->requests);
        if (line->tone_set)
            sim_reply_printf(reply, "tone 0x%08x", line->tone);
        else
            sim_reply_printf(reply, "no tone yet");
        sim_reply_printf(reply, ", detection modes");
        if (line->ndetect == 0)
            sim_reply_printf(reply, " none");
        for (int i = 0; i < line->ndetect; i++)
            sim_reply_printf(reply, " %u", line->detect_modes[i]);
        sim_reply_printf(reply,
                         ", gpio config %04x %04x %04x %04x, gpio ctl %04x %04x %04x %04x"
                         ", gpio state 0x%04x, keys waiting %d\n",
                         line->gpio_config[0], line->gpio_config[1], line->gpio_config[2],
                         line->gpio_config[3], line->gpio_ctl[0], line->gpio_ctl[1],
                         line->gpio_ctl[2], line->gpio_ctl[3], line->gpio_state, line->key_count);
        show_opens(line->ctl, 0, reply);
        show_opens(line->stream, 1, reply);
    }
    return 0;
}

// A line number means that line's control device.
sim_node *device_for(const char *arg, sim_reply *reply)
{
    long long n;
    char name[16];
    // A plain digit becomes the name "dspN", so streams and the GPIO device have to be given by
    // name.
    if (sim_parse_number(arg, 0, 7, &n) == 0)
        std::snprintf(name, sizeof name, "dsp%lld", n);
    else
        std::snprintf(name, sizeof name, "%s", arg);
    sim_node *node = sim_node_find(name);
    if (!node)
        sim_reply_printf(reply, "no device '%s' (dspN, streamN or gpio)", arg);
    return node;
}

// Queues COUNT read errors for each readable open of the device, so two opens get COUNT each. When
// one cannot be sent or queued the command stops there; the errors sent before it stay in effect.
int cmd_readfail(int argc, char **argv, sim_reply *reply)
{
    long long count = 1;
    int err = EIO;
    if (argc < 2 || argc > 4 ||
        (argc > 2 && sim_parse_number(argv[2], 1, max_queued, &count) < 0) ||
        (argc > 3 && (err = sim_errno_parse(argv[3])) < 0)) {
        sim_reply_printf(reply, "usage: readfail DEVICE|LINE [COUNT [ERRNO]]");
        return -1;
    }
    sim_node *node = device_for(argv[1], reply);
    if (!node)
        return -1;
    int opens = 0;
    for (sim_open *o = sim_node_opens(node); o; o = o->next) {
        if (!sim_open_readable(o))
            continue;
        opens++;
        for (long long i = 0; i < count; i++)
            if (sim_node_send_error(o, err) != 0) {
                sim_reply_printf(reply, "only %lld of %lld errors went out", i, count);
                return -1;
            }
    }
    if (opens == 0) {
        sim_reply_printf(reply, "%s is not open", sim_node_source(node));
        return -1;
    }
    char name[16];
    sim_event(sim_node_source(node), "tx read error %s x%lld",
              sim_errno_name(err, name, sizeof name), count);
    return 0;
}

}  // namespace

// "fail" lives with the nodes, so it reaches every device.
namespace {

// Tries the device's own request names first and then a number up to 32 bits. For a device without
// a table of names the loop is skipped and only numbers work.
int parse_request(sim_node *node, const char *text, uint32_t *number)
{
    for (const sim_request_name *n = node->handlers->names; n && n->name; n++)
        if (std::strcmp(n->name, text) == 0) {
            *number = n->number;
            return 0;
        }
    long long v;
    if (sim_parse_number(text, 0, 0xffffffffLL, &v) < 0)
        return -1;
    *number = static_cast<uint32_t>(v);
    return 0;
}

void show_rules(sim_node *node, sim_reply *reply)
{
    for (const fail_rule &r : node->rules) {
        if (!r.used)
            continue;
        char name[16], what[24], left[24];
        if (r.on_open)
            std::snprintf(what, sizeof what, "open");
        else if (r.any)
            std::snprintf(what, sizeof what, "any");
        else
            std::snprintf(what, sizeof what, "0x%x", r.number);
        if (r.left == rule_always)
            std::snprintf(left, sizeof left, "always");
        else
            std::snprintf(left, sizeof left, "%d more", r.left);
        sim_reply_printf(reply, "%s %s %s %s\n", node->source, what,
                         r.err == err_hang ? "hang" : sim_errno_name(r.err, name, sizeof name),
                         left);
    }
}

// Without arguments it lists the rules of every device, with "clear" it empties one device's
// table, and otherwise it adds a rule. The rule is built in a local variable and stored only when
// all arguments are valid, so a usage error changes nothing.
int cmd_fail(int argc, char **argv, sim_reply *reply)
{
    if (argc == 1) {
        for (int i = 0; i < node_count; i++)
            show_rules(nodes[i], reply);
        return 0;
    }
    sim_node *node = device_for(argv[1], reply);
    if (!node)
        return -1;
    if (argc == 3 && std::strcmp(argv[2], "clear") == 0) {
        for (fail_rule &r : node->rules)
            r = fail_rule{};
        sim_event(node->source, "fail clear");
        return 0;
    }
    fail_rule rule = {};
    rule.used = 1;
    rule.on_open = argc > 2 && std::strcmp(argv[2], "open") == 0;
    rule.any = argc > 2 && std::strcmp(argv[2], "any") == 0;
    // "hang" is not an errno, so sim_errno_parse gives -1 for it just as for a typing error; the
    // separate hang flag tells the two apart.
    int err = argc > 3 ? sim_errno_parse(argv[3]) : -1;
    int hang = argc > 3 && std::strcmp(argv[3], "hang") == 0;
    long long count = 1;
    int count_ok = argc < 5 || std::strcmp(argv[4], "always") == 0 ||
                   sim_parse_number(argv[4], 1, 1000000, &count) == 0;
    if (argc < 4 || argc > 5 || (err < 0 && !hang) || !count_ok ||
        (!rule.on_open && !rule.any && parse_request(node, argv[2], &rule.number) < 0)) {
        sim_reply_printf(reply, "usage: fail DEVICE REQUEST|open|any ERRNO|hang [COUNT|always]"
                                ", or fail DEVICE clear");
        return -1;
    }
    rule.err = hang ? err_hang : err;
    rule.left = argc == 5 && std::strcmp(argv[4], "always") == 0 ? rule_always
                                                                 : static_cast<int>(count);
    // Looks for a free slot and does not merge equal rules: failing the same request twice takes
    // two slots, whose counts are used up one after the other.
    for (fail_rule &r : node->rules)
        if (!r.used) {
            r = rule;
            char name[16];
            sim_event(node->source, "fail %s %s %s", argv[2],
                      rule.err == err_hang ? "hang" : sim_errno_name(rule.err, name, sizeof name),
                      argc == 5 ? argv[4] : "1");
            return 0;
        }
    sim_reply_printf(reply, "%s has %d failures waiting already", node->source, max_rules);
    return -1;
}

int cmd_frames(int argc, char **argv, sim_reply *reply)
{
    if (argc < 2 || argc > 5) {
        sim_reply_printf(reply, "usage: frames LINE [list [N] | audio [OFFSET [N]] | clear]");
        return -1;
    }
    int n = parse_line(argv[1], reply);
    if (n < 0)
        return -1;
    dsp_line *line = &lines[n];
    const char *what = argc > 2 ? argv[2] : "";
    long long a = 0, b = 0;
    if (std::strcmp(what, "clear") == 0 && argc == 3) {
        // The run is ended first because end_run writes last_summary; cleared in the other order,
        // the old summary would come back.
        end_run(line, "cleared");
        line->frames.clear();
        line->audio.clear();
        line->frames_total = 0;
        line->runs = 0;
        line->last_summary[0] = '\0';
        return 0;
    }
    if (std::strcmp(what, "list") == 0 && argc <= 4) {
        long long want = 20;
        if (argc == 4 && sim_parse_number(argv[3], 1, max_frame_notes, &want) < 0) {
            sim_reply_printf(reply, "N is 1 to %zu", max_frame_notes);
            return -1;
        }
        size_t total = line->frames.size();
        // Shows the last N headers kept. Times are relative to the first one kept and not to the
        // first one shown, so they stay the same whatever N is.
        size_t from = total > static_cast<size_t>(want) ? total - static_cast<size_t>(want) : 0;
        int64_t base = total ? line->frames[0].ms : 0;
        for (size_t i = from; i < total; i++) {
            const frame_note &f = line->frames[i];
            sim_reply_printf(reply, "%zu +%lld ms len %u type %u %u words %u seq %u ts %u\n", i,
                             static_cast<long long>(f.ms - base), f.len, f.type, f.zero, f.count,
                             f.seq, f.ts);
        }
        return 0;
    }
    if (std::strcmp(what, "audio") == 0) {
        b = 64;
        if ((argc > 3 && sim_parse_number(argv[3], 0, LLONG_MAX, &a) < 0) ||
            (argc > 4 && sim_parse_number(argv[4], 1, 4096, &b) < 0)) {
            sim_reply_printf(reply, "usage: frames LINE audio [OFFSET [N]]  (N up to 4096)");
            return -1;
        }
        size_t size = line->audio.size();
        // An offset past the end is cut to the size, which prints a range of 0 bytes and no error.
        size_t from = static_cast<size_t>(a) < size ? static_cast<size_t>(a) : size;
        size_t to = from + static_cast<size_t>(b) < size ? from + static_cast<size_t>(b) : size;
        sim_reply_printf(reply, "%zu bytes from %zu of %zu:", to - from, from, size);
        for (size_t i = from; i < to; i++)
            sim_reply_printf(reply, "%s%02x", (i - from) % 32 == 0 ? "\n" : " ", line->audio[i]);
        sim_reply_printf(reply, "\n");
        return 0;
    }
    if (argc != 2) {
        sim_reply_printf(reply, "usage: frames LINE [list [N] | audio [OFFSET [N]] | clear]");
        return -1;
    }
    sim_reply_printf(reply, "%ld frames in %d runs, %zu audio bytes kept\n", line->frames_total,
                     line->runs, line->audio.size());
    if (line->run.active) {
        char now[512];
        // The summary needs the current burst closed, but the run is still going. Restoring the
        // copy afterwards keeps the frames still to come in the same burst.
        frame_run saved = line->run;
        close_burst(&line->run);
        run_summary(line, now, sizeof now);
        line->run = saved;
        sim_reply_printf(reply, "running: %s\n", now);
    }
    if (line->last_summary[0])
        sim_reply_printf(reply, "last run: %s\n", line->last_summary);
    return 0;
}

int cmd_dtmf(int argc, char **argv, sim_reply *reply)
{
    long long ms = default_tone_ms, gap = default_tone_ms;
    double row_amp = default_amplitude, col_amp = default_amplitude;
    if (argc < 3 || argc > 6 || (argc > 3 && sim_parse_number(argv[3], 1, 60000, &ms) < 0) ||
        (argc > 4 && parse_levels(argv[4], &row_amp, &col_amp) < 0) ||
        (argc > 5 && sim_parse_number(argv[5], 0, 60000, &gap) < 0)) {
        sim_reply_printf(reply, "usage: dtmf LINE KEYS [MS [LEVEL[/LEVEL] [GAP_MS]]]");
        return -1;
    }
    double row = 0, col = 0;
    // All keys are checked before the first tone is queued, so a wrong key in the middle does not
    // leave half a sequence playing.
    for (const char *p = argv[2]; *p; p++)
        if (dtmf_pair(*p, &row, &col) < 0) {
            sim_reply_printf(reply, "'%c' is not a key (0-9 * # A-D)", *p);
            return -1;
        }
    dsp_line *line = stream_line_for(argv[1], reply);
    if (!line)
        return -1;
    for (const char *p = argv[2]; *p; p++) {
        dtmf_pair(*p, &row, &col);
        double freq[2] = {row, col};
        double amp[2] = {row_amp, col_amp};
        feed_item *tone = new_tone(2, freq, amp, static_cast<int>(ms));
        std::snprintf(tone->label, sizeof tone->label,
                      "dtmf %c %.0f+%.0f Hz %lld ms amplitude %.0f/%.0f", *p, row, col, ms, row_amp,
                      col_amp);
        feed_append(line, tone);
        // Gaps go between keys and not after the last one. A second command given while the first
        // still plays therefore follows it directly, unless feed-silence is used in between.
        if (p[1] && gap > 0)
            feed_append(line, new_tone(0, nullptr, nullptr, static_cast<int>(gap)));
    }
    feed_start(line);
    return 0;
}

int cmd_feed_tone(int argc, char **argv, sim_reply *reply)
{
    double freq[4], amp[4], level = default_amplitude, second;
    long long ms;
    int nfreq = 0;
    char spec[64];
    // strtok_r cuts the text apart, so it works on a copy; the label below still needs argv[2]
    // whole.
    std::snprintf(spec, sizeof spec, "%s", argc > 2 ? argv[2] : "");
    int ok = argc >= 4 && argc <= 5 && sim_parse_number(argv[3], 1, 600000, &ms) == 0 &&
             (argc < 5 || parse_levels(argv[4], &level, &second) == 0);
    for (char *save = nullptr, *f = strtok_r(spec, "+", &save); ok && f;
         f = strtok_r(nullptr, "+", &save)) {
        long long hz;
        // Frequencies end at 3999 Hz because a stream of 8000 samples a second can only carry
        // tones below 4000 Hz. A fifth frequency is an error and is not ignored.
        if (nfreq == 4 || sim_parse_number(f, 1, 3999, &hz) < 0)
            ok = 0;
        else {
            freq[nfreq] = static_cast<double>(hz);
            // Each frequency gets the full level, so the sum of several loud tones can clip in
            // feed_sample. The level after a slash is parsed but not used here.
            amp[nfreq++] = level;
        }
    }
    if (!ok || nfreq == 0) {
        sim_reply_printf(reply, "usage: feed-tone LINE HZ[+HZ...] MS [LEVEL]  (up to 4 tones)");
        return -1;
    }
    dsp_line *line = stream_line_for(argv[1], reply);
    if (!line)
        return -1;
    feed_item *item = new_tone(nfreq, freq, amp, static_cast<int>(ms));
    std::snprintf(item->label, sizeof item->label, "tone %s Hz %lld ms amplitude %.0f", argv[2], ms,
                  level);
    feed_append(line, item);
    feed_start(line);
    return 0;
}

int cmd_feed_silence(int argc, char **argv, sim_reply *reply)
{
    long long ms;
    if (argc != 3 || sim_parse_number(argv[2], 1, 600000, &ms) < 0) {
        sim_reply_printf(reply, "usage: feed-silence LINE MS");
        return -1;
    }
    dsp_line *line = stream_line_for(argv[1], reply);
    if (!line)
        return -1;
    // The same kind of item as a gap between keys, but with a label, so its start shows in the
    // timeline.
    feed_item *item = new_tone(0, nullptr, nullptr, static_cast<int>(ms));
    std::snprintf(item->label, sizeof item->label, "silence %lld ms", ms);
    feed_append(line, item);
    feed_start(line);
    return 0;
}

int cmd_feed_file(int argc, char **argv, sim_reply *reply)
{
    if (argc != 3) {
        sim_reply_printf(reply, "usage: feed-file LINE FILE");
        return -1;
    }
    dsp_line *line = stream_line_for(argv[1], reply);
    if (!line)
        return -1;
    FILE *f = std::fopen(argv[2], "rb");
    if (!f) {
        sim_reply_printf(reply, "cannot open %s: %s", argv[2], std::strerror(errno));
        return -1;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    size_t got;
    // Reading stops at max_audio_bytes, so a longer file is cut and its beginning is played.
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0 && bytes.size() < max_audio_bytes)
        bytes.insert(bytes.end(), chunk, chunk + got);
    std::fclose(f);
    if (bytes.empty()) {
        sim_reply_printf(reply, "%s is empty", argv[2]);
        return -1;
    }
    feed_item *item = new_tone(0, nullptr, nullptr, 0);
    item->kind = FEED_FILE;
    // One byte is one A-law sample. The bytes are played as they are, so a file with a header
    // would have that header heard as noise.
    item->samples = static_cast<long>(bytes.size());
    item->alaw = static_cast<uint8_t *>(std::malloc(bytes.size()));
    if (!item->alaw) {
        delete item;
        sim_reply_printf(reply, "out of memory");
        return -1;
    }
    std::memcpy(item->alaw, bytes.data(), bytes.size());
    std::snprintf(item->label, sizeof item->label, "file %s %zu bytes", argv[2], bytes.size());
    feed_append(line, item);
    feed_start(line);
    return 0;
}

int cmd_feed_stop(int argc, char **argv, sim_reply *reply)
{
    if (argc != 2) {
        sim_reply_printf(reply, "usage: feed-stop LINE");
        return -1;
    }
    int n = parse_line(argv[1], reply);
    if (n < 0)
        return -1;
    // With nothing playing the command succeeds silently, without an event. The items are dropped
    // at once, but frames already sent to the reader stay with it.
    if (lines[n].feed) {
        feed_clear(&lines[n]);
        sim_event(lines[n].stream_source, "tx audio stopped: %ld frames", lines[n].feed_sent);
    }
    return 0;
}

}  // namespace

// The commands this module offers, each with its arguments and help text; the row of null pointers
// marks the end.
const sim_command sim_dsp_commands[] = {
    {"key", "LINE KEYS [COUNT [GAP_MS]]",
     "DSP key reports on vpdspctlLINE: each key COUNT times (a held key), GAP_MS apart (100)",
     cmd_key},
    {"key-ignored", "LINE KEY", "a key report with bit 4 of byte 1 set, which the daemon ignores",
     cmd_key_ignored},
    {"dsp-raw", "LINE HEX", "a 128-byte message on vpdspctlLINE starting with the bytes given",
     cmd_dsp_raw},
    {"dsp-clock", "[VALUE]", "show or set the DSP's 16-bit timestamp counter (4 ticks a ms)",
     cmd_dsp_clock},
    {"dsp-gpio", "LINE WORD", "the word the DSP's GPIO state request answers on that line",
     cmd_dsp_gpio},
    {"dsp", "[LINE]", "the DSP's state: tone, detection modes, GPIO records, opens", cmd_dsp},
    {"readfail", "DEVICE|LINE [COUNT [ERRNO]]",
     "make the daemon's next COUNT reads of a device fail (EIO); a LINE means dspLINE",
     cmd_readfail},
    {"fail", "[DEVICE REQUEST|open|any ERRNO|hang [COUNT|always]]",
     "fail requests (number or name) or opens of dspN, streamN or gpio; 'fail DEVICE clear'",
     cmd_fail},
    {"frames", "LINE [list [N]|audio [OFFSET [N]]|clear]",
     "prompt frames the daemon wrote to vpdspLINE: pacing, frame list, audio bytes", cmd_frames},
    {"dtmf", "LINE KEYS [MS [LEVEL[/LEVEL] [GAP_MS]]]",
     "DTMF tones to readers of vpdspLINE (100 ms each, amplitude 5000 per tone, 100 ms apart)",
     cmd_dtmf},
    {"feed-tone", "LINE HZ[+HZ...] MS [LEVEL]", "a tone of up to four frequencies to vpdspLINE",
     cmd_feed_tone},
    {"feed-silence", "LINE MS", "A-law silence to readers of vpdspLINE", cmd_feed_silence},
    {"feed-file", "LINE FILE", "a file of A-law bytes to readers of vpdspLINE", cmd_feed_file},
    {"feed-stop", "LINE", "drop the audio still waiting for vpdspLINE", cmd_feed_stop},
    {nullptr, nullptr, nullptr, nullptr},
};

// Creates the timers and both device nodes for each line, for eight lines at most. Returns -1 at
// the first failure; sim_node_create has then already printed the reason if a node was the cause.
int sim_dsp_init()
{
    // The DSP clock counts from here, so it is close to 0 when the simulator starts.
    clock_epoch_ms = clock_now_ms();
    for (int n = 0; n < board.lines && n < 8; n++) {
        dsp_line *line = &lines[n];
        // The names in commands and events differ from the device names: "dspN" is the control
        // device /dev/vpdspctlN, while /dev/vpdspN is called "streamN".
        std::snprintf(line->ctl_source, sizeof line->ctl_source, "dsp%d", n);
        std::snprintf(line->stream_source, sizeof line->stream_source, "stream%d", n);
        char ctl_path[32], stream_path[32];
        std::snprintf(ctl_path, sizeof ctl_path, "/dev/vpdspctl%d", n);
        std::snprintf(stream_path, sizeof stream_path, "/dev/vpdsp%d", n);
        // The handlers of a node use these timers as soon as a client connects, so they are
        // created before the nodes. The interval given here for the key timer is a starting value;
        // on_key_timer sets it anew before each start.
        line->key_timer = create_timer(default_key_gap_ms, line, on_key_timer);
        line->idle_timer = create_timer(run_idle_ms, line, on_run_idle);
        line->feed_timer = create_timer(frame_ms, line, on_feed_timer);
        if (!line->key_timer || !line->idle_timer || !line->feed_timer)
            return -1;
        line->ctl = sim_node_create(ctl_path, line->ctl_source, &ctl_handlers, line);
        line->stream = sim_node_create(stream_path, line->stream_source, &stream_handlers, line);
        if (!line->ctl || !line->stream)
            return -1;
    }
    return 0;
}
