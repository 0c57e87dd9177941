// Any datagrams on a group socket: the parser always gives a defined result, keeps its
// reader inside its buffer and every text field terminated, hands over a body only with a
// message and of the announced size, and reads back what the writer makes of a parsed
// message.
//
// Input: one byte saying where the rest is split into two datagrams (0, or a value not
// inside the rest, sends it as one), then the datagram bytes.
#include "fuzz_board.h"
#include "group/uimsg.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A sending end and the reader of the receiving end.
struct wire {
    int peer;
    conn reader;
};

wire net;   // the fuzzer's datagrams
wire echo;  // what the writer makes of them

bool open_wire(wire *l)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) < 0)
        return false;
    // Room for the largest input in the socket at once.
    int room = 1 << 20;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    l->peer = pair[0];
    l->reader.fd = pair[1];
    return true;
}

bool set_up()
{
    fuzz_board::quiet_log(DL_INFO);
    return open_wire(&net) && open_wire(&echo);
}

bool pending(const wire *l)
{
    char byte;
    return recv(l->reader.fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
}

void drain(const wire *l)
{
    char scratch[64];
    for (int i = 0; i < 4 && recv(l->reader.fd, scratch, sizeof scratch, MSG_DONTWAIT) >= 0; i++) {
    }
}

// As the socket callbacks do: one datagram into the buffer, then one parse.
int load_and_parse(wire *l, uimsg *msg)
{
    conn *reader = &l->reader;
    ssize_t n = recv(reader->fd, reader->buf, CONN_BUF_SIZE, MSG_DONTWAIT);
    reader->pos = reader->buf;
    reader->left = n > 0 ? static_cast<int>(n) : 0;
    return receive_and_parse_uimsg(reader, msg);
}

bool word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

void check(int result, const uimsg *msg)
{
    const conn &reader = net.reader;
    if (result < -1 || result > 1)
        __builtin_trap();
    if (reader.left < 0 || reader.left > CONN_BUF_SIZE || reader.pos < reader.buf ||
        reader.pos + reader.left > reader.buf + CONN_BUF_SIZE)
        __builtin_trap();
    const char *type_end = static_cast<const char *>(std::memchr(msg->type, 0, UIMSG_TYPE_SIZE));
    if (!type_end)
        __builtin_trap();
    for (const char *c = msg->type; c < type_end; c++)
        if (!word_char(*c))
            __builtin_trap();
    for (const uimsg_attr &a : msg->attrs)
        if (!std::memchr(a.name, 0, sizeof a.name) || !std::memchr(a.value, 0, sizeof a.value))
            __builtin_trap();
    if (msg->content_length < 0)
        __builtin_trap();
    if (msg->body) {
        if (result != 1 || msg->content_length == 0 || msg->body[msg->content_length] ||
            msg->body[msg->content_length + 1])
            __builtin_trap();
    }
}

// The writer's text of a parsed type and first value reads back as the same.
void check_round_trip(const uimsg *parsed)
{
    const char *value = parsed->attrs[0].value;
    size_t length = std::strlen(value);
    // The reader drops a carriage return at the end of a line, so such a value cannot come back.
    if (!parsed->attrs[0].name[0] || (length > 0 && value[length - 1] == '\r'))
        return;
    char attributes[UIMSG_VALUE_SIZE + 32];
    std::memcpy(attributes, "num: ", 5);
    std::memcpy(attributes + 5, value, length);
    std::memcpy(attributes + 5 + length, "\nstate: 1\n", 11);
    char out[UIMSG_PACK_SIZE];
    int n = pack_event(out, parsed->type, attributes);
    if (n < 0)
        return;
    if (n >= UIMSG_PACK_SIZE || std::strlen(out) != static_cast<size_t>(n))
        __builtin_trap();
    if (send(echo.peer, out, static_cast<size_t>(n), 0) != n)
        return;
    uimsg again;
    int result = load_and_parse(&echo, &again);
    drain(&echo);
    if (result != 1 || std::strcmp(again.type, parsed->type) != 0 ||
        std::strcmp(again.attrs[0].name, "num") != 0 ||
        std::strcmp(again.attrs[0].value, value) != 0 ||
        std::strcmp(again.attrs[1].name, "state") != 0 || again.body)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = set_up();
    if (!ready || size == 0)
        return 0;
    size_t split = data[0];
    const uint8_t *bytes = data + 1;
    size_t length = size - 1;
    if (split == 0 || split >= length) {
        if (send(net.peer, bytes, length, 0) < 0)
            return 0;
    } else if (send(net.peer, bytes, split, 0) < 0 ||
               send(net.peer, bytes + split, length - split, 0) < 0) {
        drain(&net);
        return 0;
    }

    // Whatever the first parse left on the socket comes with the next readable event.
    for (int event = 0; event < 2; event++) {
        uimsg msg;
        int result = load_and_parse(&net, &msg);
        check(result, &msg);
        std::free(msg.body);
        msg.body = nullptr;
        if (result == 1)
            check_round_trip(&msg);
        if (!pending(&net))
            break;
    }
    drain(&net);
    return 0;
}
