#include "group/svr.h"

#include "core/coordinator.h"
#include "group/cli.h"
#include "group/guard.h"
#include "group/net_utils.h"
#include "gsm/console.h"
#include "gsm/gsm.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "support/datalist.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

// The variable has the same name as its type and hides it, so the type must be written "struct
// svr" from here on.
struct svr *svr;

namespace {

constexpr int expiry_ms = 65000;
// What the module needs to settle after a forwarding command.
constexpr int forward_register = 3;
constexpr int forward_erase = 4;

void cli_expiry_due(void *member)
{
    cli_expiry(member);
}

// The idle member that calls go to: marked and registered with the module while it is
// registered on the network, registered again at every call while it is not.
void divert_to_idle()
{
    client *target = get_idle_cli();
    if (!target || target->cf)
        return;
    DEBUG_LOG(DL_CHECK, "CHECK POINT");
    if (gsm_registered())
        target->cf = 1;
    call_forward(target->num, forward_register);
}

// The number a member reports: the last attribute whose name begins with "num".
const char *reported_number(const uimsg *message)
{
    const char *number = nullptr;
    for (const uimsg_attr &attr : message->attrs)
        if (uimsg_number_attr(attr.name))
            number = attr.value;
    return number;
}

// Leaves the list alone: the caller takes the member out first or, as svr_close does, releases the
// whole list afterwards. The timer goes before the record, since its callback is given this
// pointer.
void client_destroy(client *member)
{
    destroy_timer(member->timer);
    std::free(member->num);
    std::free(member);
}

}  // namespace

struct svr *svr_create()
{
    const char *mode = get_syscfg("GROUP_MODE");
    if (!mode || std::strcmp(mode, "SVR") != 0)
        return nullptr;
    svr = static_cast<struct svr *>(std::calloc(1, sizeof(struct svr)));
    if (!svr) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return nullptr;
    }
    svr->reader.fd = socket_init(GROUP_SVR_PORT);
    if (svr->reader.fd < 0) {
        DEBUG_LOG(DL_INFO, "listen sock failed!: %m");
        std::free(svr);
        svr = nullptr;
        return nullptr;
    }
    // Not reset with datalist_init: the list keeps its arena, so that releasing the list
    // releases its record too.
    svr->clients = create_datalist();
    if (!svr->clients) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        close(svr->reader.fd);
        std::free(svr);
        svr = nullptr;
        return nullptr;
    }
    register_sock(svr->reader.fd, LOOP_READABLE, svr, svr_callback);
    gsm_on_diversions_reset(reset_cli_cf);
    DEBUG_LOG(DL_INFO, "group server created!");
    return svr;
}

void svr_callback(void *context, int events, int sock)
{
    if (!(events & LOOP_READABLE))
        return;
    struct svr *server = static_cast<struct svr *>(context);
    uimsg message = {};
    if (group_receive(&server->reader, sock, &server->peer, &server->peer_len, &message,
                      GUARD_SERVER, nullptr) != 1)
        return;
    svr_dispatch(server, &message);
    std::free(message.body);
}

void svr_dispatch(struct svr *server, uimsg *message)
{
    if (strncasecmp(message->type, "Discovery", 9) == 0) {
        sendDiscoveryAck(server, reported_number(message));
        handle_keep_alive(server, message);
    } else if (strncasecmp(message->type, "KeepAlive", 9) == 0) {
        handle_keep_alive(server, message);
    }
}

int sendDiscoveryAck(struct svr *server, const char *recipient)
{
    char message[UIMSG_SEALED_SIZE];
    char attributes[UIMSG_PACK_SIZE] = "action:Ack";
    // With the group key, the acknowledgement names the member it is for.
    if (group_keyed() && recipient)
        std::snprintf(attributes, sizeof attributes, "action:Ack\nto: %s", recipient);
    int length = pack_event(message, "Discovery", attributes);
    if (length >= 0)
        length = group_seal(message, length, sizeof message, GUARD_SERVER);
    if (length < 0 || sendto(server->reader.fd, message, static_cast<size_t>(length), 0,
                             reinterpret_cast<const struct sockaddr *>(&server->peer),
                             static_cast<socklen_t>(server->peer_len)) < 0)
        DEBUG_LOG(DL_INFO, "Send discovery error.");
    return 0;
}

void handle_keep_alive(struct svr *server, uimsg *message)
{
    const char *number = reported_number(message);
    const char *state = nullptr;
    for (const uimsg_attr &attr : message->attrs)
        if (strncasecmp(attr.name, "state", 5) == 0)
            state = attr.value;
    if (!number || !state)
        return;
    // The number goes into a module command: anything but a dial string could end the
    // command early or add one, so such a member is not taken at all.
    if (!gsm_dial_string_ok(number)) {
        DEBUG_LOG(DL_FAIL, "member ignored: its num is not a phone number");
        return;
    }
    DEBUG_LOG(DL_INFO, "num=%s state=%s", number, state);

    client *member = search_exist_num(server->clients, number);
    if (!member) {
        member = client_create(server, number, std::atoi(state));
        if (member && datalist_append(server->clients, member) < 0) {
            DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
            client_destroy(member);
        }
    } else {
        member->state = std::atoi(state);
        start_timer(member->timer, -1);
        if (member->state == 1 && member->cf) {
            DEBUG_LOG(DL_CHECK, "CHECK POINT");
            member->cf = 0;
            call_forward(member->num, forward_erase);
        }
    }
    divert_to_idle();
}

client *client_create(struct svr *server, const char *number, int state)
{
    client *member = static_cast<client *>(std::calloc(1, sizeof(client)));
    // A null copy covers both failures, of the record and of the number; free accepts a null
    // member.
    char *copy = member ? strdup(number) : nullptr;
    if (!copy) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        std::free(member);
        return nullptr;
    }
    member->owner = server;
    member->num = copy;
    member->state = state;
    member->timer = create_timer(expiry_ms, member, cli_expiry_due);
    start_timer(member->timer, -1);
    return member;
}

client *search_exist_num(datalist *clients, const char *number)
{
    for (datalist_node *n = datalist_first(clients); n; n = datalist_next(n)) {
        client *member = static_cast<client *>(datalist_itdata(n));
        // The whole text must be equal, so the same phone written as "+4930123" and "030123"
        // counts as two members.
        if (std::strcmp(member->num, number) == 0)
            return member;
    }
    return nullptr;
}

client *get_idle_cli()
{
    if (!svr)
        return nullptr;
    // A member that is idle and already marked comes first, which keeps the forwarding from moving
    // at every report.
    for (datalist_node *n = datalist_first(svr->clients); n; n = datalist_next(n)) {
        client *member = static_cast<client *>(datalist_itdata(n));
        if (member->state == 0 && member->cf)
            return member;
    }
    // Otherwise the first idle member is taken, in rotation: from A, B, C, all idle, A is chosen
    // and the list becomes B, C, A. When A turns busy, B is next and the list becomes C, A, B.
    for (datalist_node *n = datalist_first(svr->clients); n; n = datalist_next(n)) {
        client *member = static_cast<client *>(datalist_itdata(n));
        if (member->state != 0)
            continue;
        // Moved to the end, so that the next choice starts with the members after it.
        if (datalist_size(svr->clients) > 1) {
            datalist_remove_data(svr->clients, member);
            datalist_append(svr->clients, member);
        }
        // Returning at once matters: the node n may have been removed just above, so the loop must
        // not go on from it.
        return member;
    }
    return nullptr;
}

void cli_expiry(void *context)
{
    client *member = static_cast<client *>(context);
    DEBUG_LOG(DL_CHECK, "CHECK POINT");
    // The order counts here: the erase command needs the number before the record is freed, and
    // the member must leave the list before divert_to_idle looks for a successor, or it could be
    // chosen again.
    if (member->cf)
        call_forward(member->num, forward_erase);
    datalist_remove_data(member->owner->clients, member);
    client_destroy(member);
    divert_to_idle();
}

int call_forward(const char *number, int mode)
{
    DEBUG_LOG(DL_CHECK, "CHECK POINT");
    return gsm_divert(number, mode) < 0 ? -1 : 0;
}

void reset_cli_cf()
{
    if (!svr)
        return;
    // Only the marks are cleared and no erase command is sent. The next divert_to_idle finds no
    // marked member and registers a forwarding again.
    for (datalist_node *n = datalist_first(svr->clients); n; n = datalist_next(n))
        static_cast<client *>(datalist_itdata(n))->cf = 0;
}

void svr_close()
{
    if (!svr)
        return;
    // Frees the members while the list nodes still exist, because the walk needs them; the list
    // itself is released afterwards.
    for (datalist_node *n = datalist_first(svr->clients); n; n = datalist_next(n))
        client_destroy(static_cast<client *>(datalist_itdata(n)));
    datalist_free(svr->clients);
    unregister_sock(svr->reader.fd);
    close(svr->reader.fd);
    std::free(svr);
    svr = nullptr;
}
