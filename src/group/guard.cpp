#include "group/guard.h"

#include "core/coordinator.h"
#include "group/cli.h"
#include "gsm/gsm.h"
#include "platform/clock.h"
#include "platform/log.h"

#include <arpa/inet.h>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sodium.h>
#include <strings.h>

namespace {

constexpr int64_t drop_report_ms = 60000;
constexpr int mac_hex_size = 2 * crypto_auth_hmacsha256_BYTES + 1;
// What a dropped message's num is logged with: a number, or "?" for anything else, since it
// comes from whoever sent the datagram.
constexpr size_t logged_num_size = 24;

struct sender {
    char num[UIMSG_VALUE_SIZE];
    uint64_t seq;
    int64_t taken_ms;  // when its last message was taken; the oldest gives way to a new one
    int used;
};

struct drop_slot {
    struct in_addr address;
    char num[logged_num_size];
    int count;           // drops not yet reported
    int64_t logged_ms;   // when the last report went out
    const char *reason;  // of the latest drop
    int used;
};

struct guard_state {
    sender senders[GUARD_SENDERS];
    drop_slot drops[GUARD_DROP_SLOTS];
    // Where the drops of further senders are counted while every slot reported within the
    // minute, so that a flood from many forged addresses still logs only once a minute.
    drop_slot others;
    uint64_t last_sent;
    int64_t list_logged_ms;
    int list_logged;
};

guard_state G;

// What the receiver needs of a message's attribute block, read the way the parser reads it.
struct head {
    const char *auth;          // value of the "auth" line
    size_t auth_at, auth_end;  // that line in the datagram, its line feed included
    const char *seq;
    const char *num;
    const char *to;
    int auth_lines, seq_lines;
    int bad;  // a line that the parser would refuse
    uimsg_attr attrs[UIMSG_ATTRS];
};

// Splits data into lines as the reader does (a carriage return before the line feed is not
// part of the line) and parses the attribute lines after the first into h. Only the lines the
// parser reads count: up to the empty line, at most UIMSG_ATTRS of them.
void read_head(const unsigned char *data, size_t length, head *h)
{
    std::memset(h, 0, sizeof *h);
    size_t at = 0;
    for (int line = 0; line <= UIMSG_ATTRS && at < length; line++) {
        size_t start = at;
        size_t end = start;
        while (end < length && data[end] != '\n' && end - start < CONN_BUF_SIZE - 1)
            end++;
        at = end < length && data[end] == '\n' ? end + 1 : end;
        if (line == 0)
            continue;
        char text[CONN_BUF_SIZE];
        size_t n = end - start;
        std::memcpy(text, data + start, n);
        if (n > 0 && text[n - 1] == '\r')
            n--;
        text[n] = '\0';
        if (!text[0])
            return;
        uimsg_attr *attr = &h->attrs[line - 1];
        if (parse_attr(text, attr) < 0) {
            h->bad = 1;
            return;
        }
        if (strcasecmp(attr->name, "auth") == 0) {
            h->auth = attr->value;
            h->auth_at = start;
            h->auth_end = at;
            h->auth_lines++;
        } else if (strcasecmp(attr->name, "seq") == 0) {
            h->seq = attr->value;
            h->seq_lines++;
        }
        if (strcasecmp(attr->name, "to") == 0)
            h->to = attr->value;
        // The same attribute the server takes the member's number from.
        if (uimsg_number_attr(attr->name))
            h->num = attr->value;
    }
}

// A sequence number: decimal digits only, no more than fit.
int read_seq(const char *text, uint64_t *seq)
{
    uint64_t value = 0;
    if (!text || !*text)
        return -1;
    for (; *text; text++) {
        if (*text < '0' || *text > '9')
            return -1;
        uint64_t digit = static_cast<uint64_t>(*text - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return -1;
        value = value * 10 + digit;
    }
    *seq = value;
    return 0;
}

// A sender is known by its num alone, wherever its datagrams come from: a captured message
// replayed from another host is as old as it was, and a gateway whose address changes keeps
// its numbers. The acknowledgement carries no num; the one server of a group is "".
sender *find_sender(const char *num)
{
    for (sender &s : G.senders)
        if (s.used && std::strcmp(s.num, num) == 0)
            return &s;
    return nullptr;
}

void remember_sender(const char *num, uint64_t seq)
{
    sender *s = find_sender(num);
    if (!s) {
        s = &G.senders[0];
        for (sender &candidate : G.senders) {
            if (!candidate.used) {
                s = &candidate;
                break;
            }
            if (candidate.taken_ms < s->taken_ms)
                s = &candidate;
        }
        s->used = 1;
        std::snprintf(s->num, sizeof s->num, "%s", num);
    }
    s->seq = seq;
    s->taken_ms = clock_now_ms();
}

void report(drop_slot *slot, int64_t now)
{
    char address[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &slot->address, address, sizeof address);
    DEBUG_LOG(DL_FAIL, "FAILED");
    if (slot == &G.others)
        DEBUG_LOG(DL_FAIL, "group messages dropped from further senders: %d, the last %s",
                  slot->count, slot->reason);
    else
        DEBUG_LOG(DL_FAIL, "group messages dropped from %s num %s: %d, the last %s", address,
                  slot->num, slot->count, slot->reason);
    slot->count = 0;
    slot->logged_ms = now;
}

// The slot of a sender, a new one, or the shared one when every slot reported within the
// minute. A slot that reported over a minute ago gives way once its count is reported.
drop_slot *drop_slot_of(struct in_addr address, const char *num, int64_t now)
{
    drop_slot *free_slot = nullptr;
    drop_slot *stale = nullptr;
    for (drop_slot &d : G.drops) {
        if (d.used && d.address.s_addr == address.s_addr && std::strcmp(d.num, num) == 0)
            return &d;
        if (!d.used && !free_slot)
            free_slot = &d;
        else if (d.used && now - d.logged_ms >= drop_report_ms && !stale)
            stale = &d;
    }
    drop_slot *slot = free_slot;
    if (!slot && stale) {
        if (stale->count > 0)
            report(stale, now);
        slot = stale;
    }
    if (!slot)
        return &G.others;
    std::memset(slot, 0, sizeof *slot);
    slot->used = 1;
    slot->address = address;
    std::snprintf(slot->num, sizeof slot->num, "%s", num);
    slot->logged_ms = now - drop_report_ms;
    return slot;
}

void count_drop(const struct sockaddr_in *from, const char *num, const char *reason)
{
    char shown[logged_num_size];
    std::snprintf(shown, sizeof shown, "%s",
                  num && *num && std::strlen(num) < logged_num_size && gsm_dial_string_ok(num)
                      ? num
                      : "?");
    int64_t now = clock_now_ms();
    drop_slot *slot = drop_slot_of(from->sin_addr, shown, now);
    slot->count++;
    slot->reason = reason;
    if (now - slot->logged_ms >= drop_report_ms)
        report(slot, now);
}

int parse_cidr(const char *entry, size_t length, struct in_addr *network, int *bits)
{
    char text[32];
    while (length > 0 && (*entry == ' ' || *entry == '\t')) {
        entry++;
        length--;
    }
    while (length > 0 && (entry[length - 1] == ' ' || entry[length - 1] == '\t'))
        length--;
    if (length == 0 || length >= sizeof text)
        return -1;
    std::memcpy(text, entry, length);
    text[length] = '\0';
    *bits = 32;
    char *slash = std::strchr(text, '/');
    if (slash) {
        *slash = '\0';
        const char *p = slash + 1;
        if (!*p || std::strlen(p) > 2)
            return -1;
        int value = 0;
        for (; *p; p++) {
            if (*p < '0' || *p > '9')
                return -1;
            value = value * 10 + (*p - '0');
        }
        if (value > 32)
            return -1;
        *bits = value;
    }
    return inet_pton(AF_INET, text, network) == 1 ? 0 : -1;
}

}  // namespace

void group_mac(const char *key, guard_side sender, const void *text, size_t length, char *hex)
{
    const char *tag = sender == GUARD_SERVER ? "server\n" : "member\n";
    // HMAC-SHA256 and the helpers used here need no sodium_init: they pick no implementation
    // at run time and draw no random bytes.
    crypto_auth_hmacsha256_state state;
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char *>(key),
                                std::strlen(key));
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char *>(tag),
                                  std::strlen(tag));
    crypto_auth_hmacsha256_update(&state, static_cast<const unsigned char *>(text), length);
    crypto_auth_hmacsha256_final(&state, mac);
    sodium_bin2hex(hex, mac_hex_size, mac, sizeof mac);
    sodium_memzero(&state, sizeof state);
}

// The group's key, or null when none is set (an empty setting is none).
static const char *group_key()
{
    const char *key = get_syscfg("GROUP_KEY");
    return key && *key ? key : nullptr;
}

int group_keyed()
{
    return group_key() != nullptr;
}

int group_seal(char *out, int length, int size, guard_side sender)
{
    const char *key = group_key();
    if (!key)
        return length;
    const char *first_end = length > 0 ? static_cast<const char *>(
                                             std::memchr(out, '\n', static_cast<size_t>(length)))
                                       : nullptr;
    // Strictly above the last one, and from the wall clock, so that a restart starts above
    // whatever the previous run sent.
    struct timeval now;
    clock_wall(&now);
    uint64_t wall = static_cast<uint64_t>(now.tv_sec) * 1000000u +
                    static_cast<uint64_t>(now.tv_usec);
    uint64_t seq = wall > G.last_sent ? wall : G.last_sent + 1;

    char seq_line[32];
    int seq_length = std::snprintf(seq_line, sizeof seq_line, "seq: %" PRIu64 "\n", seq);
    // "auth: " + the hex digits + "\n"
    int auth_length = 6 + mac_hex_size - 1 + 1;
    if (!first_end || length + seq_length + auth_length >= size ||
        length + seq_length >= UIMSG_SEALED_SIZE) {
        DEBUG_LOG(DL_FAIL, "FAILED");
        DEBUG_LOG(DL_INFO, "group message too long to seal: nothing sent");
        if (size > 0)
            out[0] = '\0';
        return -1;
    }
    // Sent: the first line, the seq line, the auth line, then the rest as it was; signed:
    // the same without the auth line.
    size_t head = static_cast<size_t>(first_end - out) + 1;
    size_t rest = static_cast<size_t>(length) - head;
    char text[UIMSG_SEALED_SIZE];
    std::memcpy(text, out, head);
    std::memcpy(text + head, seq_line, static_cast<size_t>(seq_length));
    std::memcpy(text + head + seq_length, out + head, rest);
    char hex[mac_hex_size];
    group_mac(key, sender, text, head + static_cast<size_t>(seq_length) + rest, hex);
    int total = std::snprintf(out, static_cast<size_t>(size), "%.*s%sauth: %s\n%.*s",
                              static_cast<int>(head), text, seq_line, hex, static_cast<int>(rest),
                              text + head + seq_length);
    G.last_sent = seq;
    return total;
}

int group_member_listed(const char *list, struct in_addr address)
{
    int bad = 0;
    int listed = 0;
    for (const char *p = list; !listed;) {
        const char *comma = std::strchr(p, ',');
        size_t length = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
        struct in_addr network;
        int bits = 0;
        if (parse_cidr(p, length, &network, &bits) == 0) {
            uint32_t mask = bits == 0 ? 0 : htonl(~0u << (32 - bits));
            listed = (address.s_addr & mask) == (network.s_addr & mask);
        } else if (length > 0) {
            bad = 1;
        }
        if (!comma)
            break;
        p = comma + 1;
    }
    // A bad entry matches no one; said once a minute, since every datagram looks again.
    int64_t now = clock_now_ms();
    if (bad && (!G.list_logged || now - G.list_logged_ms >= drop_report_ms)) {
        DEBUG_LOG(DL_FAIL, "FAILED");
        DEBUG_LOG(DL_FAIL, "GROUP_MEMBERS has an entry that is no address or address/prefix");
        G.list_logged = 1;
        G.list_logged_ms = now;
    }
    return listed;
}

int group_admit(const unsigned char *data, int length, const struct sockaddr_in *from,
                guard_side receiver, const char *self, int *sealed)
{
    *sealed = 0;
    if (receiver == GUARD_SERVER) {
        const char *members = get_syscfg("GROUP_MEMBERS");
        if (members && *members && !group_member_listed(members, from->sin_addr)) {
            count_drop(from, nullptr, "from outside GROUP_MEMBERS");
            return 0;
        }
    }
    const char *key = group_key();
    if (!key)
        return 1;
    *sealed = 1;
    head h;
    read_head(data, static_cast<size_t>(length), &h);
    const char *num = h.num ? h.num : "";
    const char *reason = nullptr;
    uint64_t seq = 0;
    if (h.bad)
        reason = "not a message";
    else if (h.auth_lines == 0)
        reason = "without auth";
    else if (h.auth_lines > 1 || h.seq_lines != 1 || read_seq(h.seq, &seq) < 0)
        reason = "without one sound seq and auth";
    if (!reason) {
        // The signed text is the datagram without its auth line.
        char signed_text[CONN_BUF_SIZE];
        size_t before = h.auth_at;
        size_t after = static_cast<size_t>(length) - h.auth_end;
        std::memcpy(signed_text, data, before);
        std::memcpy(signed_text + before, data + h.auth_end, after);
        char expected[mac_hex_size];
        group_mac(key, receiver == GUARD_SERVER ? GUARD_MEMBER : GUARD_SERVER, signed_text,
                  before + after, expected);
        if (std::strlen(h.auth) != mac_hex_size - 1 ||
            sodium_memcmp(expected, h.auth, mac_hex_size - 1) != 0)
            reason = "with a wrong auth";
        sodium_memzero(expected, sizeof expected);
    }
    // What the server sends a member is an acknowledgement for one member: passed on to
    // another, it would turn that one's keep-alives to whoever passed it on.
    if (!reason && receiver == GUARD_MEMBER && (!h.to || !self || std::strcmp(h.to, self) != 0))
        reason = "for another member";
    if (!reason) {
        const sender *s = find_sender(num);
        if (s && seq <= s->seq)
            reason = "with an old seq (a replay)";
    }
    if (reason) {
        count_drop(from, num, reason);
        return 0;
    }
    remember_sender(num, seq);
    return 1;
}

int group_receive(conn *reader, int sock, struct sockaddr_in *peer, int *peer_len, uimsg *message,
                  guard_side receiver, const char *self)
{
    struct sockaddr_in sender_address = {};
    int sender_length = 0;
    int n = cli_receive(reader, &sender_address, &sender_length, sock);
    if (n < 0)
        return -1;
    int sealed = 0;
    if (!group_admit(reader->buf, n, &sender_address, receiver, self, &sealed))
        return -1;
    *peer = sender_address;
    *peer_len = sender_length;
    if (n == 0)
        return -1;
    if (!sealed)
        return receive_and_parse_uimsg(reader, message);
    // The key vouches for this datagram only: the parse must not read on into the next one
    // the socket holds, as it otherwise does when a message ends without its empty line.
    int fd = reader->fd;
    reader->fd = -1;
    int result = receive_and_parse_uimsg(reader, message);
    reader->fd = fd;
    return result;
}

void group_guard_reset()
{
    std::memset(&G, 0, sizeof G);
}
