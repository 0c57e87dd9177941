// The group member of a line: in member mode each line announces its gateway's GSM number and
// its line state to the group server, found by a broadcast discovery or configured, and keeps
// it informed with keep-alives, periodically and at every change of the line's use.
#pragma once
#include "group/uimsg.h"

#include <netinet/in.h>

struct ata_timer;
struct fxo_channel;

struct cli {
    conn reader;
    fxo_channel *channel;
    char *number;             // "GSM_NUMBER"
    struct sockaddr_in peer;  // the configured server, then the last sender
    int peer_len;
    // This member's own pair of timers; the shared ones below are only the latest pair.
    ata_timer *own_keepalive;
    ata_timer *own_discovery;
};

enum { GROUP_CLI_PORT = 45000, GROUP_SVR_PORT = 45001 };

// Shared by the members of every line.
extern ata_timer *discovery;
extern ata_timer *keepalive;
extern struct sockaddr_in *svr_addr;
extern int addr_len;

// Null when not in member mode, without a GSM number, or on failure.
cli *cli_create(fxo_channel *channel);
int sendDiscovery(void *member);
// -1 for a null member (a line without member), else 0.
int keepAlive(void *member);
void cli_callback(void *member, int events, int sock);
void cli_dispatch(cli *member, uimsg *message);
// Members live for the whole run; this releases one (socket, timers, number) for tests, and
// forgets the shared values that lead to it.
void cli_close(cli *member);

// Loads one datagram from sock into reader, without waiting, and its sender into peer and
// peer_len; the server reads its socket the same way. Bytes received, or -1 (logged).
int cli_receive(conn *reader, struct sockaddr_in *peer, int *peer_len, int sock);
