// The host's network interfaces as a list: names, flags and addresses, read with the Linux
// interface-configuration requests for the interfaces that a socket's bound address covers.
#pragma once
#include <cstdint>
#include <sys/socket.h>

struct ifi_info {
    char name[16];
    unsigned char hwaddr[8];  // not filled
    uint16_t hwaddr_len;      // not filled
    int16_t flags;
    struct sockaddr *addr;     // with the port of the socket that asked
    struct sockaddr *netmask;  // filled on request, else null
    struct sockaddr *brdaddr;
    struct sockaddr *dstaddr;
    ifi_info *next;
};

enum {
    IFI_ALIASES = 1,
    IFI_LOOPBACK = 2,
    IFI_BROADCAST = 4,
    IFI_DSTADDR = 8,
    IFI_NETMASK = 16,
};

// The interfaces matching the socket's bound address, or null; released by free_ifi_infos.
ifi_info *get_ifi_infos(int sock, int bits);
void free_ifi_infos(ifi_info *list);
int sockaddr_match(const struct sockaddr *bound, const struct sockaddr *entry);
