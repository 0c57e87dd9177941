/*
 * Converts headers to and from a fixed 16-byte form and moves each record as a single packet,
 * header and payload gathered in one system call. The socket keeps record boundaries, so nothing
 * here reassembles partial reads. Byte order comes from shifts in the 32-bit helpers, on which the
 * 64-bit and header functions are built.
 */
#include "platform/devproto.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>

void devproto_put_u32(uint8_t *p, uint32_t v)
{
    // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t devproto_get_u32(const uint8_t *p)
{
    // The casts come before the shifts: a plain uint8_t would be promoted to int, and shifting it
    // by 24 could reach the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void devproto_put_u64(uint8_t *p, uint64_t v)
{
    devproto_put_u32(p, static_cast<uint32_t>(v));
    devproto_put_u32(p + 4, static_cast<uint32_t>(v >> 32));
}

uint64_t devproto_get_u64(const uint8_t *p)
{
    return static_cast<uint64_t>(devproto_get_u32(p)) |
           static_cast<uint64_t>(devproto_get_u32(p + 4)) << 32;
}

void devproto_encode(const devproto_header *h, uint8_t out[DEVPROTO_HEADER_SIZE])
{
    devproto_put_u32(out, h->kind);
    devproto_put_u32(out + 4, h->req);
    // Goes out as its two's complement bits, so -1 travels as four ff bytes and decodes to -1
    // again.
    devproto_put_u32(out + 8, static_cast<uint32_t>(h->result));
    devproto_put_u32(out + 12, h->len);
}

void devproto_decode(const uint8_t in[DEVPROTO_HEADER_SIZE], devproto_header *h)
{
    h->kind = devproto_get_u32(in);
    h->req = devproto_get_u32(in + 4);
    h->result = static_cast<int32_t>(devproto_get_u32(in + 8));
    h->len = devproto_get_u32(in + 12);
}

int devproto_send(int fd, const devproto_header *h, const void *payload)
{
    if (h->len > 0 && payload == nullptr) {
        errno = EINVAL;
        return -1;
    }
    uint8_t head[DEVPROTO_HEADER_SIZE];
    devproto_encode(h, head);
    // The cast only satisfies iovec, which has no const form; sendmsg does not write to the
    // payload.
    iovec iov[2] = {{head, sizeof head}, {const_cast<void *>(payload), h->len}};
    msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = h->len > 0 ? 2 : 1;
    // A packet socket sends all of a record or none of it.
    return sendmsg(fd, &msg, MSG_NOSIGNAL) < 0 ? -1 : 0;
}

ssize_t devproto_recv(int fd, devproto_header *h, void *payload, size_t cap)
{
    // A null payload still receives the header; the body is dropped.
    if (payload == nullptr)
        cap = 0;
    uint8_t head[DEVPROTO_HEADER_SIZE];
    iovec iov[2] = {{head, sizeof head}, {payload, cap}};
    msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = cap > 0 ? 2 : 1;
    // MSG_TRUNC makes the call return the record's full length, not what fitted.
    ssize_t n = recvmsg(fd, &msg, MSG_TRUNC);
    // A peer that closed with records of ours unread reports ECONNRESET once, ahead of the
    // records it sent before; those still count, and after them comes end of file.
    if (n < 0 && errno == ECONNRESET)
        n = recvmsg(fd, &msg, MSG_TRUNC);
    if (n < 0)
        return -1;
    // The cleared header sets end of file apart from a record with an empty payload, which also
    // returns 0 but has a kind.
    if (n == 0) {
        *h = devproto_header{};
        return 0;
    }
    if (static_cast<size_t>(n) < DEVPROTO_HEADER_SIZE) {
        errno = EPROTO;
        return -1;
    }
    devproto_decode(head, h);
    // n is the full length even when the payload was cut. A 300-byte body read with cap 256 gives
    // n = 316 and body = 300, which matches len, and 256 is returned.
    size_t body = static_cast<size_t>(n) - DEVPROTO_HEADER_SIZE;
    if (body != h->len) {
        errno = EPROTO;
        return -1;
    }
    return static_cast<ssize_t>(body < cap ? body : cap);
}
