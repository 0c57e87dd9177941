// Simulated device nodes: listening packet sockets under the root that speak the device
// protocol of platform/devproto.h, one per device the daemon opens (the DSP's control and
// stream devices, the GPIO driver). A node pairs each open's two connections, answers
// requests through its model's handler, takes the daemon's writes, sends the records the
// daemon reads, and fails opens and requests on demand (the "fail" command).
#pragma once
#include "platform/device.h"

#include <cstddef>
#include <cstdint>

struct sim_node;
struct sim_record;

// One open of a node by the daemon: its data and control connections, paired by open id.
struct sim_open {
    sim_node *node;
    uint64_t id;
    int number;   // 1 for the node's first open, and so on; shown in the timeline
    int flags;    // the daemon's open flags
    int refused;  // errno the open was refused with; -1 when it is left unanswered
    int ready;    // both halves are there and the open was accepted
    int data_fd;  // -1 until that half has come
    int ctl_fd;
    uint32_t word;      // the model's own state of this open (a stream's codec, the GPIO
                        // interrupt mask)
    sim_record *queue;  // records waiting for the daemon to make room
    sim_record *queue_tail;
    int queued;
    sim_open *next;
};

struct sim_request {
    uint32_t number;
    uint8_t arg[DEV_SIM_ARG_MAX];  // the handler rewrites it to answer
    uint32_t len;
    int null_arg;
    int inject;  // errno chosen by "fail": the handler must fail the request with it
    int result;  // the handler's answer: the ioctl's result, or -1 with err
    int err;
};

struct sim_request_name {
    const char *name;
    uint32_t number;
};

struct sim_node_handlers {
    void (*ioctl)(void *ctx, sim_open *open, sim_request *request);
    void (*write)(void *ctx, sim_open *open, const uint8_t *bytes, size_t len);
    void (*opened)(void *ctx, sim_open *open);  // both halves are there and accepted
    void (*closed)(void *ctx, sim_open *open);  // about to be forgotten
    const sim_request_name *names;              // what "fail" takes besides numbers
};

// Binds the node at the system path (under the root) and serves it from the event loop.
// source names it in the timeline and in commands ("dsp0", "stream1", "gpio").
sim_node *sim_node_create(const char *system_path, const char *source,
                          const sim_node_handlers *handlers, void *ctx);
sim_node *sim_node_find(const char *source);
const char *sim_node_source(const sim_node *node);
// Every open of the node, newest first (also halves and refused ones: test ready).
sim_open *sim_node_opens(sim_node *node);
int sim_open_readable(const sim_open *open);  // ready, and opened for reading

// One DATA record to the daemon's descriptor of that open. A record the daemon has no room
// for waits in the open's queue, unless droppable (audio frames: a reader that lags loses
// them as on the board). Returns 0 when sent or queued, 1 when dropped, -1 when the open
// cannot take records.
int sim_node_send(sim_open *open, const void *bytes, size_t len, int droppable);
// An ERROR record: the daemon's read that takes it fails with err.
int sim_node_send_error(sim_open *open, int err);

// "-> 0", "-> -1 EIO": how the timeline shows a request's outcome.
void sim_request_outcome(const sim_request *request, char *out, size_t size);
// The bytes as hexadecimal words of word_size bytes (2 or 4), each little-endian; bytes left
// over are shown one by one. "null" for a null argument.
void sim_hex_words(const uint8_t *bytes, size_t len, int word_size, int null_arg, char *out,
                   size_t size);

// Errno as the commands take it and the timeline shows it: a name ("EIO") or a number.
int sim_errno_parse(const char *text);
const char *sim_errno_name(int err, char *buf, size_t size);
// A whole number of the commands: decimal, or hexadecimal with "0x". -1 when it is not one
// or lies outside [low, high].
int sim_parse_number(const char *text, long long low, long long high, long long *value);
