// The group server: keeps the member gateways that report to it and diverts this gateway's
// GSM calls, by unconditional call forwarding of its module, to the number of a member whose
// line is idle, taking members in turn and dropping those that fall silent.
#pragma once
#include "group/uimsg.h"

#include <netinet/in.h>

struct ata_timer;
struct datalist;

struct svr {
    conn reader;
    datalist *clients;        // client pointers, in list order
    struct sockaddr_in peer;  // sender of the last datagram
    int peer_len;
};

struct client {
    struct svr *owner;
    ata_timer *timer;  // expiry, 65000 ms, periodic
    char *num;
    int state;  // the member line's in_use
    int cf;     // 1 while calls are diverted to this member
};

// The server, null unless this gateway is one. The variable hides the type's plain name:
// write "struct svr" for the type.
extern struct svr *svr;

struct svr *svr_create();
void svr_callback(void *server, int events, int sock);
void svr_dispatch(struct svr *server, uimsg *message);
// recipient: the number of the member whose discovery is answered, or null.
int sendDiscoveryAck(struct svr *server, const char *recipient);
void handle_keep_alive(struct svr *server, uimsg *message);
client *client_create(struct svr *server, const char *number, int state);
client *search_exist_num(datalist *clients, const char *number);
client *get_idle_cli();
int call_forward(const char *number, int mode);
void cli_expiry(void *member);
void reset_cli_cf();
// The server lives for the whole run; this releases it and its members for tests.
void svr_close();
