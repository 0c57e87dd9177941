// The serial console of the GSM module and what arrives on it: bytes become lines, lines
// become events for the module object and for a line (the one that owns the module's call,
// else the console channel, the first channel made, on which calls from the network arrive),
// status in the store and short messages. Also the short message services: maintenance
// commands by SMS, dialling and relaying by SMS, and sending messages into the network.
#pragma once

struct ata_timer;

// The longest line the module writes: a message PDU in hexadecimal, 352 digits.
constexpr int console_line_max = 383;

// The console's state, for the life of the process.
struct gsm_console {
    int tty_fd;                          // the serial port, -1 until tty_init opens it
    char tty_buf[console_line_max + 1];  // an unfinished line from earlier reads
    int pre_len;                         // its length
    int gsm_login;                       // 1 while the module is registered on the GSM network
    ata_timer *gsm_call_in_timer;  // the 200 ms notice of a ringing call, made at the first RING
    char *p_num;                   // sender of the last message report, with its quotes; or null
    int sms_pending;               // 1 after a +CMT report: the next line is the message text
    int pdu_length;                // PDU mode: the octets that report announced, 0 if none
};

extern gsm_console console;

// Opens "/dev/ttyS0" raw at 9600 8N1 and watches it with context as the console channel.
// Returns the descriptor, 0 when the port is already open, -1 when it cannot be opened.
int tty_init(void *context);
// Closes the port and forgets the console's state (pending fragment, sender, notice timer).
void tty_close();
void tty_callback(void *context, int events, int fd);
// One received line, its carriage return included; context is the console channel.
void parse_tty_info(void *context, const char *line);
// Writes at most 127 characters of text and CR LF to the module; empty text writes nothing.
void gsm_write(const char *text);
// The same for a message's body, which may be a whole PDU.
void gsm_write_body(const char *body);
void create_gsm_call_in_timer(void *context);
void emit_gsm_call_in_event(void *context);

// Queues a message: "AT+CMGS" with the number (quoted here when quote is set; otherwise it
// must carry its quotes already), then the text and its closing 0x1A. The number must be a
// dial string; the text loses any 0x1A or 0x1B of its own and is cut to 126 characters, so
// the closing 0x1A always reaches the module. In PDU mode the text is UTF-8 and goes whole
// (up to SMS_PARTS_MAX parts), each part as "AT+CMGS=LENGTH" and its PDU in hexadecimal; the
// number must then be one a PDU can address (sms_number_ok). Returns 0, or -1 when nothing
// was queued.
int send_sms(const char *number, const char *text, int quote);
// "SMS_MODE": 2 for "RELAY", 1 for "DIAL", else 0.
int sms_mode();
// "SMS_DIAL_ENABLE" as a number, 0 when not configured.
int is_sms_dial();
// One received message text with its carriage return; the sender is p_num.
void handle_sms(const char *text);
void handle_sms_dial(const char *text);
void handle_sms_relay(const char *text);
