// The network's side of PDU mode for the simulated module: messages that arrive become
// SMS-DELIVER PDUs (in parts when one does not hold them), and the SMS-SUBMIT PDUs the daemon
// sends are read back into their number and text. The alphabets and the splitting are the
// daemon's codec; the PDU layouts of the network's side are this file's own.
#pragma once
#include "gsm/sms_pdu.h"

struct sim_pdu_parts {
    int count;
    int length[SMS_PARTS_MAX];  // octets after the service centre address, for +CMT
    char hex[SMS_PARTS_MAX][SMS_PDU_HEX_MAX + 1];
};

// sender is a number ("+" and digits, '*', '#') or a name of up to 11 characters of the
// 7-bit alphabet; text is UTF-8. Returns the number of parts, -1 for a sender that is neither.
int sim_pdu_deliver(const char *sender, const char *text, unsigned reference, sim_pdu_parts *out);

struct sim_pdu_sent {
    sms_deliver pdu;  // the number in sender, the concatenation fields
    char text[SMS_TEXT_SIZE];
};

// Reads an SMS-SUBMIT in hexadecimal with its service centre address; length is the
// octets after that address, as "AT+CMGS=" gave it. Returns 0, or -1 with why set.
int sim_pdu_read_submit(const char *hex, int length, sim_pdu_sent *out, const char **why);
