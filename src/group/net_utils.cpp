/*
 * Opens the group's UDP sockets, parses a server address and sends one message to every suitable
 * interface. Because socket_init binds to all addresses, broadcast gets every IPv4 interface that
 * is up from get_ifi_infos, leaving out loopback and aliases. sock_aton stands apart from both and
 * writes its results only after the numbers and the room have been checked.
 */
#include "group/net_utils.h"

#include "group/ifi.h"
#include "platform/log.h"

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Blanks, then at least one digit; the value is capped just above limit so that a long run
// of digits cannot overflow. Returns -1 when there is no digit.
long read_number(const char **text, long limit)
{
    const char *p = *text;
    while (is_blank(*p))
        p++;
    if (*p < '0' || *p > '9')
        return -1;
    long value = 0;
    // Once the value has passed limit, further digits are skipped but not added: with limit 255,
    // "99999" stops at 999, which the caller refuses as out of range.
    for (; *p >= '0' && *p <= '9'; p++)
        if (value <= limit)
            value = value * 10 + (*p - '0');
    *text = p;
    return value;
}

}  // namespace

int socket_init(uint16_t port)
{
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return -1;
    }
    int on = 1;
    // Must come before bind, which is where the option takes effect.
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        close(sock);
        return -1;
    }
    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        // Logged before close, which could change the errno that %m prints.
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        close(sock);
        return -1;
    }
    return sock;
}

int sock_aton(const char *text, struct sockaddr *address, socklen_t *length)
{
    if (!text || !address || !length)
        return -1;
    const char *p = text;
    if (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    unsigned char octet[4];
    for (int i = 0; i < 4; i++) {
        long value = read_number(&p, 255);
        if (value < 0 || value > 255)
            return -1;
        octet[i] = static_cast<unsigned char>(value);
        if (i < 3) {
            if (*p != '.')
                return -1;
            p++;
        }
    }
    // Stays 0 when the text has no port; cli_create replaces that 0 with the server's default.
    long port = 0;
    if (*p == ':') {
        p++;
        port = read_number(&p, 65535);
        if (port < 0 || port > 65535)
            return -1;
    }
    if (*length < static_cast<socklen_t>(sizeof(sockaddr_in)))
        return -1;
    sockaddr_in result;
    std::memset(&result, 0, sizeof result);
    result.sin_family = AF_INET;
    result.sin_port = htons(static_cast<uint16_t>(port));
    // The octets are stored in text order, which already is network byte order, so no conversion
    // is needed.
    std::memcpy(&result.sin_addr, octet, sizeof octet);
    std::memcpy(address, &result, sizeof result);
    *length = sizeof result;
    return 0;
}

int broadcast(int sock, const void *data, int length, int flags, uint16_t port)
{
    // Without SO_BROADCAST the system refuses a send to a broadcast address.
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return -1;
    }
    ifi_info *list = get_ifi_infos(sock, IFI_BROADCAST);
    if (!list) {
        DEBUG_LOG(DL_FAIL, "FAILED");
        return -1;
    }
    // Stays -1 if no listed interface has a broadcast address.
    int result = -1;
    for (ifi_info *ifi = list; ifi; ifi = ifi->next) {
        if (!ifi->brdaddr)
            continue;
        sockaddr_in to;
        std::memcpy(&to, ifi->brdaddr, sizeof to);
        // The interface's address names no destination port, so the receiver's is put in before
        // the send.
        to.sin_port = htons(port);
        std::memcpy(ifi->brdaddr, &to, sizeof to);
        ssize_t sent = sendto(sock, data, static_cast<size_t>(length), flags, ifi->brdaddr,
                              sizeof to);
        // The first failed send ends the round: interfaces later in the list get nothing, and the
        // caller sees -1 even if earlier sends worked.
        if (sent < 0) {
            DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
            free_ifi_infos(list);
            return -1;
        }
        result = static_cast<int>(sent);
    }
    free_ifi_infos(list);
    return result;
}
