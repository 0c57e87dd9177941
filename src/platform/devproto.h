// The framed protocol spoken over a simulated device node: a SOCK_SEQPACKET unix socket that
// stands in for a character device. The daemon's device layer and whatever serves the node
// (the simulator, a test rig) both build and parse records with these functions only.
// Every field is little-endian on the wire whatever the host; docs/device-protocol.md has
// the whole exchange.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

enum {
    DEVPROTO_OPEN = 1,
    DEVPROTO_OPENED = 2,
    DEVPROTO_IOCTL = 3,
    DEVPROTO_IOCTL_DONE = 4,
    DEVPROTO_DATA = 5,
    DEVPROTO_ERROR = 6,
};

enum {
    DEVPROTO_ROLE_DATA = 1,
    DEVPROTO_ROLE_CONTROL = 2,
};

enum {
    DEVPROTO_HEADER_SIZE = 16,
    DEVPROTO_OPEN_ID_SIZE = 8,
};

struct devproto_header {
    uint32_t kind;
    uint32_t req;
    int32_t result;
    uint32_t len;  // payload bytes after the header
};

void devproto_put_u32(uint8_t *p, uint32_t v);
uint32_t devproto_get_u32(const uint8_t *p);
void devproto_put_u64(uint8_t *p, uint64_t v);
uint64_t devproto_get_u64(const uint8_t *p);

void devproto_encode(const devproto_header *h, uint8_t out[DEVPROTO_HEADER_SIZE]);
void devproto_decode(const uint8_t in[DEVPROTO_HEADER_SIZE], devproto_header *h);

// Sends one record: the header with h->len payload bytes. Never raises SIGPIPE; a peer that
// has gone fails with EPIPE. Returns 0 or -1 with errno.
int devproto_send(int fd, const devproto_header *h, const void *payload);

// Takes one record off fd (honouring fd's blocking mode) and copies at most cap payload bytes,
// the rest of the record being dropped. h->len stays the length the record declares, so a
// caller sees when it was cut. Returns the bytes copied, 0 with h->kind 0 when the peer has
// closed (also when it left records unread), or -1 with errno (EPROTO for a record shorter than a
// header or whose declared length is not what arrived).
ssize_t devproto_recv(int fd, devproto_header *h, void *payload, size_t cap);
