// UDP helpers of the group protocol: the bound socket of a member or the server, the parser
// of a configured server address, and a broadcast on every IPv4 interface that has a
// broadcast address.
#pragma once
#include <cstdint>
#include <sys/socket.h>

// A UDP socket bound to 0.0.0.0:port with SO_REUSEADDR, or -1.
int socket_init(uint16_t port);
// "a.b.c.d" or "a.b.c.d:port" into a 16-byte IPv4 address; length in: room, out: 16.
int sock_aton(const char *text, struct sockaddr *address, socklen_t *length);
// The result of the last send, or -1.
int broadcast(int sock, const void *data, int length, int flags, uint16_t port);
