// Any datagram on a group socket while the group key is set, as the server or as a member
// takes it in: nothing unsealed is ever let in, a message let in once is never let in again,
// a sealed message is parsed from its own datagram alone (what the socket holds behind it is
// left there), and the parsed record is whole. The allow-list's parser takes any text.
//
// Input: one byte of flags, then the datagram.
//   bit 0: received by a member (else by the server)
//   bit 1: sealed first with the group key by the other side, so that the checks after the
//          hash are reached; without it the bytes go as they are
//   bit 2: a second datagram ("state: 0" and the empty line) waits behind it
//   bit 3: the bytes are also read as a "GROUP_MEMBERS" list
#include "fuzz_board.h"
#include "group/guard.h"
#include "group/uimsg.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using fuzz_board::fault;

constexpr const char *member_number = "5551234";
const std::string behind = "state: 0\n\n";

int sending = -1;
conn reader;

bool set_up()
{
    fuzz_board::quiet_log(DL_INFO);
    if (!fuzz_board::target_store("group-key") || setsyscfg("GROUP_KEY", "fuzzing key") < 0 ||
        setsyscfg("GROUP_MEMBERS", "0.0.0.0/32, bad/99") < 0)
        return false;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) < 0)
        return false;
    sending = pair[0];
    reader.fd = pair[1];
    return true;
}

bool pending()
{
    char byte;
    return recv(reader.fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
}

void drain()
{
    char scratch[CONN_BUF_SIZE];
    for (int i = 0; i < 4 && recv(reader.fd, scratch, sizeof scratch, MSG_DONTWAIT) >= 0; i++) {
    }
}

void check_record(const uimsg *msg)
{
    if (!std::memchr(msg->type, 0, sizeof msg->type))
        fault("message type not terminated", msg->type);
    for (const uimsg_attr &a : msg->attrs)
        if (!std::memchr(a.name, 0, sizeof a.name) || !std::memchr(a.value, 0, sizeof a.value))
            fault("attribute not terminated", std::string(a.name, sizeof a.name));
}

// One receive as the socket callback makes it; whether the datagram was let in.
bool take(const std::string &datagram, guard_side receiver, bool with_behind, int *result)
{
    if (send(sending, datagram.data(), datagram.size(), 0) < 0)
        return false;
    if (with_behind && send(sending, behind.data(), behind.size(), 0) < 0) {
        drain();
        return false;
    }
    struct sockaddr_in sentinel = {};
    sentinel.sin_port = 7;
    struct sockaddr_in peer = sentinel;
    int peer_len = -7;
    uimsg msg;
    *result = group_receive(&reader, reader.fd, &peer, &peer_len, &msg, receiver,
                            receiver == GUARD_MEMBER ? member_number : nullptr);
    if (*result < -1 || *result > 1)
        fault("receive result out of range", std::to_string(*result));
    bool let_in = peer_len != -7;
    if (!let_in && (peer.sin_port != sentinel.sin_port || *result != -1))
        fault("a dropped datagram changed the sender or was parsed", datagram);
    if (*result == 1)
        check_record(&msg);
    std::free(*result == 1 ? msg.body : nullptr);
    // A sealed datagram is read alone: what waited behind it is still there.
    if (let_in && with_behind && !pending())
        fault("a sealed datagram was read with what waited behind it", datagram);
    drain();
    return let_in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = set_up();
    if (!ready || size == 0 || size > CONN_BUF_SIZE)
        return 0;
    int flags = data[0];
    guard_side receiver = flags & 1 ? GUARD_MEMBER : GUARD_SERVER;
    std::string bytes(reinterpret_cast<const char *>(data + 1), size - 1);
    if (flags & 8) {
        struct in_addr address = {};
        int listed = group_member_listed(bytes.c_str(), address);
        if (listed != 0 && listed != 1)
            fault("allow-list answer out of range", bytes);
    }

    bool sealed = false;
    if (flags & 2) {
        char out[UIMSG_SEALED_SIZE];
        if (bytes.size() >= sizeof out)
            return 0;
        std::memcpy(out, bytes.data(), bytes.size());
        out[bytes.size()] = '\0';
        int n = group_seal(out, static_cast<int>(bytes.size()), sizeof out,
                           receiver == GUARD_MEMBER ? GUARD_SERVER : GUARD_MEMBER);
        if (n < 0)
            return 0;
        bytes.assign(out, static_cast<size_t>(n));
        sealed = true;
    }
    int result = 0;
    bool let_in = take(bytes, receiver, flags & 4, &result);
    if (let_in && !sealed)
        fault("a datagram without the key got in", bytes);
    if (let_in && take(bytes, receiver, false, &result))
        fault("a replay got in", bytes);
    return 0;
}
