// The ui/1.0 text messages that gateways of a group exchange in UDP datagrams: a type line,
// attribute lines ("name: value"), an empty line and an optional body. Writing a message,
// and a buffered reader over one UDP socket with the parser that reads a message from it.
#pragma once
#include <cstddef>

enum {
    CONN_BUF_SIZE = 512,
    UIMSG_TYPE_SIZE = 32,
    UIMSG_NAME_SIZE = 32,
    UIMSG_VALUE_SIZE = 128,
    UIMSG_ATTRS = 16,
    UIMSG_PACK_SIZE = 128,  // the message buffer of every sender
};

// The reader of one UDP socket; it stands first in the member and server objects, so that
// they are readers themselves.
struct conn {
    int fd;
    unsigned char *pos;  // next unread byte of buf
    int left;            // unread bytes in buf, never below 0
    unsigned char buf[CONN_BUF_SIZE];
};

struct uimsg_attr {
    char name[UIMSG_NAME_SIZE];
    char value[UIMSG_VALUE_SIZE];
};

struct uimsg {
    char type[UIMSG_TYPE_SIZE];
    uimsg_attr attrs[UIMSG_ATTRS];
    int content_length;
    char *body;  // content_length + 2 bytes, NUL-terminated, or null; the receiver frees it
};

// out holds UIMSG_PACK_SIZE bytes. Returns the message length, or -1 for a null out or a
// message that does not fit.
int pack_event(char *out, const char *type, const char *attributes);
int add_type_line(char *out, const char *first, const char *second);
int add_content_len(char *out, int length);
int add_endofmsg(char *out);

int conn_readchar(conn *reader);
char *conn_readline(conn *reader, char *line, int size);
int conn_read(conn *reader, void *destination, int count);
int parse_attr(const char *line, uimsg_attr *attr);
// 1 when an attribute of this name carries a member's number: every name that begins with
// "num", ignoring case (the server and the key check both read it so).
int uimsg_number_attr(const char *name);
// 1 a message was parsed, 0 its first line is empty, -1 nothing could be read or it is bad.
int receive_and_parse_uimsg(conn *reader, uimsg *msg);
