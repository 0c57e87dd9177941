#include "group/uimsg.h"

#include "platform/log.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace {

enum {
    TEXT_SIZE = 512,  // the buffers of add_type_line and add_content_len
    LINE_SIZE = 512,
    // The reader can give a body no more than the rest of its buffer and one further
    // datagram; a larger length cannot be filled, so it is not worth its allocation.
    BODY_MAX = CONN_BUF_SIZE + 65536,
};

bool word_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// How many leading characters of text are word characters (or blanks, when asked), at most max.
size_t leading_run(const char *text, size_t max, bool blanks)
{
    // The terminating NUL is no word character, so the scan stops there even when max is larger
    // than the text.
    size_t n = 0;
    for (; n < max; n++) {
        unsigned char c = static_cast<unsigned char>(text[n]);
        if (!word_char(c) && !(blanks && c == ' '))
            break;
    }
    return n;
}

// The length snprintf reports, clamped to what the buffer holds.
int written(int n, int size)
{
    if (n < 0)
        return -1;
    // snprintf reports the length it wanted: 600 for a 512-byte buffer becomes 511, the characters
    // really stored.
    return n < size ? n : size - 1;
}

// Leading blanks, then leading digits; saturates rather than overflow on a hostile length.
int decimal_value(const char *text)
{
    while (*text == ' ' || *text == '\t')
        text++;
    int value = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        int digit = *text - '0';
        // Tests before multiplying, since signed overflow is undefined. At 214748364 a further 7
        // still gives INT_MAX exactly, while an 8 exceeds the limit of 214748363 and saturates.
        if (value > (INT_MAX - digit) / 10)
            return INT_MAX;
        value = value * 10 + digit;
    }
    return value;
}

int conn_receive(conn *reader, void *destination, int count)
{
    ssize_t n = recv(reader->fd, destination, static_cast<size_t>(count), MSG_DONTWAIT);
    return n < 0 ? -1 : static_cast<int>(n);
}

}  // namespace

int pack_event(char *out, const char *type, const char *attributes)
{
    if (!out)
        return -1;
    if (!type)
        type = "";
    if (!attributes)
        attributes = "";
    // The type twice, " ", " ui/1.0\n", the attributes and "\n\n".
    size_t length = 2 * std::strlen(type) + 9 + std::strlen(attributes) + 2;
    // The length leaves out the NUL, so 127 is the longest message that passes. A type "abc"
    // without attributes counts 6 + 9 + 0 + 2 = 17.
    if (length >= UIMSG_PACK_SIZE) {
        // A cut message would still look complete to the receiver; send nothing instead.
        out[0] = '\0';
        return -1;
    }
    return std::snprintf(out, UIMSG_PACK_SIZE, "%s %s ui/1.0\n%s\n\n", type, type, attributes);
}

int add_type_line(char *out, const char *first, const char *second)
{
    if (!out)
        return -1;
    return written(std::snprintf(out, TEXT_SIZE, "%s %s ui/1.0\n", first ? first : "",
                                 second ? second : ""),
                   TEXT_SIZE);
}

int add_content_len(char *out, int length)
{
    if (!out)
        return -1;
    return written(std::snprintf(out, TEXT_SIZE, "Content-Length: %d\n", length), TEXT_SIZE);
}

int add_endofmsg(char *out)
{
    if (!out)
        return -1;
    // The third byte is the NUL; the returned 2 leaves it out, so a caller can add up the lengths
    // of the parts.
    std::memcpy(out, "\n\n", 3);
    return 2;
}

// Returns the next byte as 0 to 255, so -1 cannot be mistaken for data. It refills from the socket
// only when the buffer is used up; an empty datagram counts as nothing to read.
int conn_readchar(conn *reader)
{
    if (reader->left <= 0) {
        reader->left = 0;
        std::memset(reader->buf, 0, sizeof reader->buf);
        int n = conn_receive(reader, reader->buf, CONN_BUF_SIZE);
        if (n <= 0)
            return -1;
        reader->pos = reader->buf;
        reader->left = n;
    }
    reader->left--;
    return *reader->pos++;
}

// Returns the line without its "\n" or "\r\n", or null when not even one byte could be read. A
// line cut short by the end of the data is still returned, and one longer than size - 1 continues
// in the next call.
char *conn_readline(conn *reader, char *line, int size)
{
    if (!line || size < 2)
        return nullptr;
    int c = conn_readchar(reader);
    if (c < 0)
        return nullptr;
    int n = 0;
    while (c >= 0 && c != '\n') {
        line[n++] = static_cast<char>(c);
        if (n == size - 1)
            break;
        c = conn_readchar(reader);
    }
    if (n > 0 && line[n - 1] == '\r')
        n--;
    line[n] = '\0';
    return line;
}

int conn_read(conn *reader, void *destination, int count)
{
    if (count <= 0)
        return 0;
    unsigned char *to = static_cast<unsigned char *>(destination);
    if (reader->left >= count) {
        std::memcpy(to, reader->pos, static_cast<size_t>(count));
        reader->pos += count;
        reader->left -= count;
        return count;
    }
    // Part of the body came with the headers: with 100 bytes left and 300 wanted, 100 are copied
    // and one receive may add up to 200. A failed receive still returns the 100.
    if (reader->left > 0) {
        int copied = reader->left;
        std::memcpy(to, reader->pos, static_cast<size_t>(copied));
        reader->pos += copied;
        reader->left = 0;
        int more = conn_receive(reader, to + copied, count - copied);
        return copied + (more > 0 ? more : 0);
    }
    return conn_receive(reader, to, count);
}

int uimsg_number_attr(const char *name)
{
    return strncasecmp(name, "num", 3) == 0;
}

int parse_attr(const char *line, uimsg_attr *attr)
{
    attr->name[0] = '\0';
    attr->value[0] = '\0';
    size_t n = leading_run(line, UIMSG_NAME_SIZE - 1, true);
    std::memcpy(attr->name, line, n);
    attr->name[n] = '\0';
    char c0 = line[n];
    char c1 = c0 ? line[n + 1] : '\0';
    if (c0 != ':' && c1 != ' ')
        return -1;
    // The value starts two characters after the name, whatever those two are.
    const char *value = c1 ? line + n + 2 : "";
    std::snprintf(attr->value, sizeof attr->value, "%s", value);
    return 0;
}

int receive_and_parse_uimsg(conn *reader, uimsg *msg)
{
    if (!reader || !msg)
        return -1;
    // Also makes body null, so the caller can free it after any result once both pointers were
    // valid.
    std::memset(msg, 0, sizeof *msg);
    char line[LINE_SIZE];
    if (!conn_readline(reader, line, sizeof line))
        return -1;
    if (!line[0])
        return 0;
    DEBUG_LOG(DL_INFO, "msg line: \"%s\"", line);
    size_t n = leading_run(line, UIMSG_TYPE_SIZE - 1, false);
    std::memcpy(msg->type, line, n);
    msg->type[n] = '\0';

    for (int i = 0; i < UIMSG_ATTRS; i++) {
        if (!conn_readline(reader, line, sizeof line))
            break;
        DEBUG_LOG(DL_INFO, "header line: \"%s\"", line);
        if (!line[0])
            break;
        uimsg_attr *attr = &msg->attrs[i];
        if (parse_attr(line, attr) < 0) {
            DEBUG_LOG(DL_INFO, "invalid attribute line: %s", line);
            return -1;
        }
        // Names match in any case, and a repeated Content-Length replaces the earlier value.
        if (strcasecmp(attr->name, "Content-Length") == 0)
            msg->content_length = decimal_value(attr->value);
    }

    if (msg->content_length > 0) {
        if (msg->content_length > BODY_MAX)
            return -1;
        // The zeroed extra bytes keep the body terminated even when it is filled completely, or
        // when fewer bytes arrive than announced.
        size_t size = static_cast<size_t>(msg->content_length) + 2;
        msg->body = static_cast<char *>(std::calloc(size, 1));
        if (!msg->body)
            return -1;
        if (conn_read(reader, msg->body, msg->content_length) < 0) {
            std::free(msg->body);
            msg->body = nullptr;
            return -1;
        }
        DEBUG_LOG(DL_INFO, "\n%s", msg->body);
    }
    return 1;
}
