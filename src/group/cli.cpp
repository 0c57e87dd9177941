/*
 * Announces a line's number and use state to a group server and keeps repeating it. cli_create
 * opens one socket per line, then either sends a keep-alive straight to a configured server or
 * broadcasts a discovery. An admitted reply passes from cli_callback to cli_dispatch, which stops
 * the discovery timer, makes the sender the shared server address and sends the first keep-alive.
 * Both senders restart their own timer, and that keeps each cycle going. The server address and
 * the timer pointers are shared by all lines, so cli_close clears those that lead to the member it
 * frees.
 */
#include "group/cli.h"

#include "channel/fxo.h"
#include "core/coordinator.h"
#include "group/guard.h"
#include "group/net_utils.h"
#include "platform/log.h"
#include "platform/loop.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

ata_timer *discovery;
ata_timer *keepalive;
// Points into a member's peer field, not at a copy, and is null until a server is configured or
// has answered; keepAlive sends nothing while it is null.
struct sockaddr_in *svr_addr;
int addr_len;

namespace {

constexpr int discovery_ms = 6000;
constexpr int keepalive_ms = 30000;
// A receive that reports EAGAIN right after the loop said readable is tried this many times
// more before the datagram counts as lost.
constexpr int receive_retries = 5;

// The message of one report, or -1 when the number leaves no room for it: then nothing is
// sent rather than a cut number that the server would divert calls to.
// The keep-alive's attributes end with a line feed of their own, the discovery's do not.
int pack_report(char *out, const char *type, const char *trailer, const cli *member)
{
    char attributes[UIMSG_PACK_SIZE];
    int n = std::snprintf(attributes, sizeof attributes, "num: %s\nstate: %d%s", member->number,
                          member->channel->in_use, trailer);
    // snprintf returns the length the full text needs, so a result equal to the buffer size
    // already means a lost character. Number 123 on a line in use with state 1 gives "num: 123", a
    // line feed and "state: 1".
    int length = n >= 0 && n < static_cast<int>(sizeof attributes)
                     ? pack_event(out, type, attributes)
                     : -1;
    if (length < 0) {
        DEBUG_LOG(DL_FAIL, "FAILED");
        DEBUG_LOG(DL_INFO, "GSM_NUMBER is too long for a %s message: nothing sent", type);
    }
    return length;
}

// Timer callbacks return nothing; the senders' results are for their other callers.
void discovery_due(void *member)
{
    sendDiscovery(member);
}

void keepalive_due(void *member)
{
    keepAlive(member);
}

}  // namespace

cli *cli_create(fxo_channel *channel)
{
    const char *mode = get_syscfg("GROUP_MODE");
    if (!mode || std::strcmp(mode, "CLI") != 0)
        return nullptr;
    cli *member = static_cast<cli *>(std::calloc(1, sizeof(cli)));
    if (!member) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return nullptr;
    }
    const char *number = get_syscfg("GSM_NUMBER");
    if (!number || !*number) {
        std::free(member);
        return nullptr;
    }
    member->number = strdup(number);
    if (!member->number) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        std::free(member);
        return nullptr;
    }
    // Each line binds its own port, counted up from GROUP_CLI_PORT: channel id 2 gets 45002.
    member->reader.fd = socket_init(static_cast<uint16_t>(GROUP_CLI_PORT + channel->id));
    if (member->reader.fd < 0) {
        DEBUG_LOG(DL_INFO, "listen sock failed!: %m");
        std::free(member->number);
        std::free(member);
        return nullptr;
    }
    register_sock(member->reader.fd, LOOP_READABLE, member, cli_callback);
    member->channel = channel;

    // The member keeps its own pair because the shared pointers are overwritten by the next member
    // created, and cli_close must still destroy the right timers.
    member->own_keepalive = create_timer(keepalive_ms, member, keepalive_due);
    member->own_discovery = create_timer(discovery_ms, member, discovery_due);
    keepalive = member->own_keepalive;
    discovery = member->own_discovery;

    const char *server = get_syscfg("GROUP_SVR");
    if (server && *server) {
        struct sockaddr_in address = {};
        socklen_t length = sizeof address;
        if (sock_aton(server, reinterpret_cast<struct sockaddr *>(&address), &length) < 0)
            return member;
        member->peer = address;
        member->peer_len = static_cast<int>(length);
        // A port of zero counts as not configured and becomes 45001, stored in network byte order
        // as sendto expects.
        if (member->peer.sin_port == 0)
            member->peer.sin_port = htons(GROUP_SVR_PORT);
        svr_addr = &member->peer;
        addr_len = member->peer_len;
        keepAlive(member);
        return member;
    }
    sendDiscovery(member);
    return member;
}

int sendDiscovery(void *context)
{
    cli *member = static_cast<cli *>(context);
    char message[UIMSG_SEALED_SIZE];
    // The buffer has the sealed size because group_seal inserts its seq and auth lines in place;
    // it returns the length unchanged when no key is set, or -1 when the result does not fit.
    int length = pack_report(message, "Discovery", "", member);
    if (length >= 0)
        length = group_seal(message, length, sizeof message, GUARD_MEMBER);
    if (length >= 0) {
        DEBUG_LOG(DL_INFO, "\n%s", message);
        if (broadcast(member->reader.fd, message, length, 0, GROUP_SVR_PORT) < 0)
            DEBUG_LOG(DL_INFO, "Send discovery error.");
    }
    // Restarted even when packing, sealing or sending failed, so one failure does not end the
    // search for a server.
    start_timer(discovery, -1);
    return 0;
}

int keepAlive(void *context)
{
    cli *member = static_cast<cli *>(context);
    if (!member)
        return -1;
    char message[UIMSG_SEALED_SIZE];
    int length = pack_report(message, "KeepAlive", "\n", member);
    // Sealing uses up a sequence number, so it is done only when there is a server to send to.
    if (length >= 0 && svr_addr)
        length = group_seal(message, length, sizeof message, GUARD_MEMBER);
    if (length >= 0 && svr_addr) {
        DEBUG_LOG(DL_INFO, "\n%s", message);
        if (sendto(member->reader.fd, message, static_cast<size_t>(length), 0,
                   reinterpret_cast<const struct sockaddr *>(svr_addr),
                   static_cast<socklen_t>(addr_len)) < 0)
            DEBUG_LOG(DL_INFO, "Send start call: %m");
    }
    start_timer(keepalive, -1);
    return 0;
}

int cli_receive(conn *reader, struct sockaddr_in *peer, int *peer_len, int sock)
{
    std::memset(reader->buf, 0, sizeof reader->buf);
    socklen_t length = sizeof *peer;
    ssize_t n = -1;
    // One first try plus five retries, so at most six receives. Any error other than EAGAIN ends
    // the loop at once, and an empty datagram counts as received with length 0.
    for (int attempt = 0; attempt <= receive_retries; attempt++) {
        // recvfrom overwrites the length with the size of the sender's address, so it is set again
        // before each try.
        length = sizeof *peer;
        n = recvfrom(sock, reader->buf, sizeof reader->buf, MSG_DONTWAIT,
                     reinterpret_cast<struct sockaddr *>(peer), &length);
        if (n >= 0 || errno != EAGAIN)
            break;
    }
    if (n < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return -1;
    }
    reader->fd = sock;
    reader->pos = reader->buf;
    reader->left = static_cast<int>(n);
    *peer_len = static_cast<int>(length);
    return static_cast<int>(n);
}

void cli_callback(void *context, int events, int sock)
{
    if (!(events & LOOP_READABLE))
        return;
    cli *member = static_cast<cli *>(context);
    uimsg message = {};
    // Only a result of 1 means a parsed message. By then group_receive has stored the sender in
    // member->peer, which cli_dispatch relies on.
    if (group_receive(&member->reader, sock, &member->peer, &member->peer_len, &message,
                      GUARD_MEMBER, member->number) != 1)
        return;
    cli_dispatch(member, &message);
    // The body belongs to this function and is freed after the dispatch, so cli_dispatch must not
    // keep a pointer into it.
    std::free(message.body);
}

void cli_dispatch(cli *member, uimsg *message)
{
    // The server's acknowledgement is known by its type alone.
    if (strncasecmp(message->type, "Discovery", 9) != 0)
        return;
    stop_timer(discovery);
    // Set before the call to keepAlive, which would otherwise find no server and leave the first
    // report to the next timer run.
    svr_addr = &member->peer;
    addr_len = member->peer_len;
    keepAlive(member);
}

void cli_close(cli *member)
{
    if (!member)
        return;
    // Only pointers that lead to this member are cleared; those of another line stay in use. The
    // comparisons must come before the member is freed.
    if (svr_addr == &member->peer) {
        svr_addr = nullptr;
        addr_len = 0;
    }
    if (keepalive == member->own_keepalive)
        keepalive = nullptr;
    if (discovery == member->own_discovery)
        discovery = nullptr;
    // Timers and socket registration hold the member as their context, so they go before its
    // memory does, and the socket is unregistered while its descriptor is still open.
    destroy_timer(member->own_keepalive);
    destroy_timer(member->own_discovery);
    unregister_sock(member->reader.fd);
    close(member->reader.fd);
    std::free(member->number);
    std::free(member);
}
