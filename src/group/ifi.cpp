#include "group/ifi.h"

#include "platform/log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

enum {
    // Room for 100 entries of 32 bytes or 80 of 40 bytes; a step adds 10 or 8 more.
    CONF_START = 3200,
    CONF_STEP = 320,
};

// Interface addresses are kept as 16-byte IPv4 socket addresses on the heap.
sockaddr *address_copy(const sockaddr *from)
{
    sockaddr_in *to = static_cast<sockaddr_in *>(std::malloc(sizeof *to));
    if (to)
        std::memcpy(to, from, sizeof *to);
    return reinterpret_cast<sockaddr *>(to);
}

// One address request on a copy of the entry, so that the entry itself stays as listed.
sockaddr *address_query(int sock, const ifreq *entry, unsigned long request)
{
    ifreq query;
    std::memcpy(&query, entry, sizeof query);
    if (ioctl(sock, request, &query) < 0)
        return nullptr;
    // The broadcast, destination and netmask replies share a union with ifr_addr, so this one
    // field serves all three requests.
    return address_copy(&query.ifr_addr);
}

// The kernel's configuration, read again into a larger buffer until two reads agree: a
// buffer too small is filled without any error on most systems.
char *read_ifconf(int sock, int *length)
{
    int size = CONF_START;
    int last = 0;
    for (;;) {
        char *buf = static_cast<char *>(std::malloc(static_cast<size_t>(size)));
        if (!buf) {
            DEBUG_LOG(DL_FAIL, "FAILED");
            return nullptr;
        }
        ifconf conf;
        std::memset(&conf, 0, sizeof conf);
        conf.ifc_len = size;
        conf.ifc_buf = buf;
        if (ioctl(sock, SIOCGIFCONF, &conf) < 0) {
            // Before any successful read, EINVAL is taken to mean that the buffer is too small,
            // and a larger one is tried. After a success it counts as a real failure.
            if (errno != EINVAL || last != 0) {
                DEBUG_LOG(DL_FAIL, "FAILED");
                std::free(buf);
                return nullptr;
            }
        } else {
            // With three 32-byte entries the first read gives 96 against last 0, and the second
            // gives 96 again and is accepted. An empty table is accepted at once with length 0.
            if (conf.ifc_len == last) {
                *length = conf.ifc_len;
                return buf;
            }
            last = conf.ifc_len;
        }
        std::free(buf);
        size += CONF_STEP;
    }
}

}  // namespace

int sockaddr_match(const struct sockaddr *bound, const struct sockaddr *entry)
{
    if (!bound || !entry || bound->sa_family != entry->sa_family || bound->sa_family != AF_INET)
        return 0;
    sockaddr_in a, b;
    std::memcpy(&a, bound, sizeof a);
    std::memcpy(&b, entry, sizeof b);
    return a.sin_addr.s_addr == htonl(INADDR_ANY) || a.sin_addr.s_addr == b.sin_addr.s_addr;
}

ifi_info *get_ifi_infos(int sock, int bits)
{
    sockaddr_storage bound_storage;
    socklen_t bound_length = sizeof bound_storage;
    std::memset(&bound_storage, 0, sizeof bound_storage);
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&bound_storage), &bound_length) < 0)
        return nullptr;
    const sockaddr *bound = reinterpret_cast<const sockaddr *>(&bound_storage);
    sockaddr_in bound_in;
    // Kept for its port, which is used only after sockaddr_match has established that the socket
    // is AF_INET.
    std::memcpy(&bound_in, &bound_storage, sizeof bound_in);

    int length = 0;
    char *conf = read_ifconf(sock, &length);
    if (!conf)
        return nullptr;

    ifi_info *head = nullptr;
    // tail is the link to fill next, so nodes keep the kernel's order and the first needs no
    // special case.
    ifi_info **tail = &head;
    // Entries are struct ifreq as the kernel lays them out for this ABI: 32 bytes on the
    // 32-bit board, 40 on a 64-bit host.
    for (size_t at = 0; at + sizeof(ifreq) <= static_cast<size_t>(length); at += sizeof(ifreq)) {
        ifreq entry;
        std::memcpy(&entry, conf + at, sizeof entry);
        entry.ifr_name[IFNAMSIZ - 1] = '\0';
        if (!sockaddr_match(bound, &entry.ifr_addr))
            continue;
        if (std::strchr(entry.ifr_name, ':') && !(bits & IFI_ALIASES))
            continue;
        // The flags reply overwrites the address in the same union, and the entry's address is
        // still needed below.
        ifreq query;
        std::memcpy(&query, &entry, sizeof query);
        if (ioctl(sock, SIOCGIFFLAGS, &query) < 0)
            continue;
        short flags = query.ifr_flags;
        if (!(flags & IFF_UP))
            continue;
        if ((flags & IFF_LOOPBACK) && !(bits & IFI_LOOPBACK))
            continue;

        ifi_info *ifi = static_cast<ifi_info *>(std::calloc(1, sizeof *ifi));
        sockaddr *addr = address_copy(&entry.ifr_addr);
        // Either allocation may have failed, and free accepts null for the other. The nodes linked
        // so far are still returned.
        if (!ifi || !addr) {
            std::free(ifi);
            std::free(addr);
            break;
        }
        *tail = ifi;
        tail = &ifi->next;
        ifi->flags = flags;
        // Copies 15 bytes; calloc has already put the terminator in the sixteenth.
        std::memcpy(ifi->name, entry.ifr_name, sizeof ifi->name - 1);
        sockaddr_in with_port;
        std::memcpy(&with_port, addr, sizeof with_port);
        with_port.sin_port = bound_in.sin_port;
        std::memcpy(addr, &with_port, sizeof with_port);
        ifi->addr = addr;
        // A failed request leaves the field null even though its bit was set, so users of the list
        // must check it, as broadcast does.
        if ((flags & IFF_BROADCAST) && (bits & IFI_BROADCAST))
            ifi->brdaddr = address_query(sock, &entry, SIOCGIFBRDADDR);
        if ((flags & IFF_POINTOPOINT) && (bits & IFI_DSTADDR))
            ifi->dstaddr = address_query(sock, &entry, SIOCGIFDSTADDR);
        if (bits & IFI_NETMASK)
            ifi->netmask = address_query(sock, &entry, SIOCGIFNETMASK);
    }
    std::free(conf);
    return head;
}

void free_ifi_infos(ifi_info *list)
{
    while (list) {
        // Read first, because the node is gone after the last free.
        ifi_info *next = list->next;
        std::free(list->addr);
        std::free(list->netmask);
        std::free(list->brdaddr);
        std::free(list->dstaddr);
        std::free(list);
        list = next;
    }
}
