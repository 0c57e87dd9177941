// The voice agent link of every line: a pair of unix datagram sockets carrying short text
// lines, which become the line's events, key input and preset numbers; the registration
// status that the agent reports for each line; and the control pipe "/etc/ipin" (with the
// optional per-line pipes "/tmp/ipin%d") through which other processes of the box report
// network and cable changes and pass AT commands.
#pragma once
#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>

struct fxo_channel;

struct ipp_link {
    fxo_channel *owner;
    struct sockaddr_un peer;  // the agent's socket of this line, "/tmp/.ippui_cli%d"
    int peer_len;
    int sock;  // ours, bound at "/tmp/.ippui%d"
};

// own_path is the line's socket, at most 63 characters; null when the socket cannot be made.
ipp_link *callback_create(fxo_channel *channel, const char *own_path);
int ipp_callback_init(ipp_link *link, const char *path);
// A negative sock makes a new datagram socket; the file at path is replaced by the binding.
int unix_datagram_sock_create(int sock, const char *path);
void set_default_path(ipp_link *link, int channel_id);

// The one way to send to the agent: length bytes of text and a line feed, one datagram.
// Returns the bytes sent, or -1 after the line has been marked logged out.
int unix_write(fxo_channel *channel, const char *text, int length);
// Signals every process whose program name is exactly name.
void killall(const char *name, int signal);

void ipp_info_callback(void *link, int events, int sock);
// One message of the agent; text is trimmed and cut up in place.
void process_ipp_info(fxo_channel *channel, char *text);
char *chop(char *text);
// text is a buffer of a number's size (128 bytes): the number after white space is rewritten
// there by the line's GSM dial plan. Returns the number.
char *get_pdial_num(fxo_channel *channel, char *text);
// text is what follows "MSG" and its separator; in SMS relay mode the message goes out.
void handle_MSG_info(char *text);
// The three space-separated fields and line break of an agent's "MSG": number points at the
// destination (its carriage return removed), body at the text after the line feed. -1 when
// the text has not that form.
int msg_info_parse(char *text, char **number, char **body);

void handle_SVRD_info(fxo_channel *channel);
void handle_RSIP_info(fxo_channel *channel);
void set_watchdog_state(const char *value);

int ipin_callback_init();
void ipin_info_callback(void *context, int events, int fd);
void process_ipin_info(char *line);
int create_channel_ipin_callback(fxo_channel *channel);
void channel_ipin_info_callback(void *channel, int events, int fd);
