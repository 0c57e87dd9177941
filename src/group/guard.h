// What the group sockets let in. With a group key ("GROUP_KEY") every message sent carries a
// sequence number and an HMAC-SHA256 over its text, and every message received must carry a
// valid pair, newer than the last one taken from the same sender; with an allow-list
// ("GROUP_MEMBERS") the server takes datagrams only from the listed addresses. Without
// either, every datagram is read as the protocol has it.
#pragma once
#include "group/uimsg.h"

#include <cstdint>
#include <netinet/in.h>

enum {
    // A sealed message: the plain one (at most UIMSG_PACK_SIZE) and its "seq" and "auth" lines.
    UIMSG_SEALED_SIZE = 256,
    GUARD_SENDERS = 32,  // senders whose last sequence number is remembered
    GUARD_DROP_SLOTS = 16,
};

// The side that sealed a message. The HMAC covers it too, so that what a member sent cannot
// be passed to another member as the server's, nor the server's to the server.
enum guard_side { GUARD_MEMBER = 0, GUARD_SERVER = 1 };

// Adds the "seq" and "auth" lines to the message of length bytes in out (size bytes) when a
// group key is set. The new length, the same length without a key, or -1 when it does not fit
// (out is then emptied, so that nothing unsealed goes out by mistake).
int group_seal(char *out, int length, int size, guard_side sender);

// Receives one datagram from sock into reader and, when it is let in, parses it into message
// and stores its sender in peer and peer_len. A datagram that is kept out changes nothing.
// receiver: the server takes only members' messages and looks at "GROUP_MEMBERS"; a member
// takes only the server's, and with the key only those that name its own number (self) in
// their "to" line. The parser's result (1 a message), or -1 when nothing was received or it
// was kept out.
int group_receive(conn *reader, int sock, struct sockaddr_in *peer, int *peer_len, uimsg *message,
                  guard_side receiver, const char *self);

// The checks of group_receive on one datagram already received: 1 when it may be read
// (always without key or list), 0 when it is dropped (counted, and logged at most once a
// minute per sender). *sealed tells whether the key was checked, so that the parse keeps to
// this datagram alone.
int group_admit(const unsigned char *data, int length, const struct sockaddr_in *from,
                guard_side receiver, const char *self, int *sealed);

// Whether a group key is set: the server then names the member that an acknowledgement is
// for in a "to" line.
int group_keyed();

// The HMAC-SHA256, under key, of the sender's tag ("member\n" or "server\n") and the text,
// as 64 lower-case hex digits and a NUL (65 bytes).
void group_mac(const char *key, guard_side sender, const void *text, size_t length, char *hex);
// Whether address is one of the comma-separated addresses or address/prefix entries of list.
int group_member_listed(const char *list, struct in_addr address);
// Forgets every sender's sequence number and every count of drops, and the last sequence
// number sent (for tests).
void group_guard_reset();
