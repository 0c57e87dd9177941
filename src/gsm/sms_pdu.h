// Short messages in PDU mode (3GPP TS 23.040 and 23.038): received SMS-DELIVER PDUs become a
// sender and the parts of a text, the parts of a concatenated message are held until the
// message is whole (or too old), and texts to send become SMS-SUBMIT PDUs, split into parts.
// Texts are UTF-8 on this side; the module sees only hexadecimal digits. Knows nothing of the
// module's queue or the services that use the messages.
#pragma once
#include <cstddef>

enum sms_alphabet {
    SMS_GSM7,  // the GSM 7-bit default alphabet and its extension table
    SMS_8BIT,
    SMS_UCS2,
};

enum sms_address_kind {
    SMS_ADDRESS_INTERNATIONAL,  // "+" and digits
    SMS_ADDRESS_NATIONAL,
    SMS_ADDRESS_ALPHANUMERIC,  // a name, in the 7-bit alphabet
    SMS_ADDRESS_OTHER,         // digits of any other type of number
};

enum {
    // The longest PDU with its service centre address: 12 + 164 octets.
    SMS_PDU_OCTETS_MAX = 176,
    SMS_PDU_HEX_MAX = 2 * SMS_PDU_OCTETS_MAX,
    SMS_SENDER_SIZE = 48,
    // Septets of 7-bit text, or octets of 8-bit and UCS2 text, in one PDU.
    SMS_UNITS_MAX = 160,
    // A concatenated message of more parts is taken part by part, as separate messages.
    SMS_PARTS_MAX = 8,
    // Messages held for their missing parts at once.
    SMS_HELD_MAX = 4,
    // The UTF-8 text of a whole message: each unit of a part makes at most two bytes (three
    // for a character of the extension table, which takes two septets).
    SMS_TEXT_SIZE = SMS_PARTS_MAX * (2 * SMS_UNITS_MAX + 8) + 1,
};

// A message held this long for its missing parts is handed on with what arrived.
constexpr int SMS_HOLD_MS = 5 * 60 * 1000;
// Where a missing part belongs in the text of an incomplete message.
constexpr const char *SMS_MISSING_PART = "[\xE2\x80\xA6]";

// One received SMS-DELIVER PDU.
struct sms_deliver {
    char sender[SMS_SENDER_SIZE];       // UTF-8; quotes and control characters become '?'
    int sender_kind;                    // sms_address_kind
    int alphabet;                       // sms_alphabet
    int length;                         // units in data
    unsigned char data[SMS_UNITS_MAX];  // the text: septets one a byte, or octets
    // Concatenation: parts is 0 for a message that stands alone; otherwise part (from 1) of
    // parts, with the reference of 8 or 16 bits that the sender gave the message.
    unsigned reference;
    int reference_bits;
    int parts;
    int part;
};

// Decodes the hexadecimal PDU of a "+CMT" report (service centre address first). length is
// the report's count of octets after the service centre address, -1 when not known. A
// trailing carriage return or blank is ignored. Returns 0, or -1 with a log line saying what
// is wrong.
int sms_deliver_decode(const char *hex, int length, sms_deliver *out);
// The UTF-8 text of a part, at most size - 1 bytes and a NUL. Returns its length.
int sms_deliver_text(const sms_deliver *pdu, char *out, size_t size);

// The PDUs of one message to send: hexadecimal, with an empty service centre address (the
// module's own), and for each the octet count that "AT+CMGS=" takes.
struct sms_submit {
    int count;
    int length[SMS_PARTS_MAX];
    char hex[SMS_PARTS_MAX][SMS_PDU_HEX_MAX + 1];
};

// 1 when number can be the address of a PDU: an optional "+" and 1 to 20 digits, '*' or '#'.
int sms_number_ok(const char *number);
// Encodes text (UTF-8; a byte that is not UTF-8 counts as U+FFFD) for number: in the 7-bit
// alphabet when it holds every character, else in UCS2; split into parts of 153 septets or
// 67 UCS2 units with the given reference when one PDU does not hold it (160 septets or 70
// units), never inside a character. A text of more than SMS_PARTS_MAX parts is cut, with a
// log line. Returns the number of parts, or -1 for a number that sms_number_ok refuses.
int sms_submit_encode(const char *number, const char *text, unsigned reference, sms_submit *out);
// The reference for the next concatenated message sent: 8 bits, counting up.
unsigned sms_next_reference();

// Whom the store hands a message to: the sender, its UTF-8 text (missing parts shown as
// SMS_MISSING_PART) and the number of parts that did not arrive.
typedef void (*sms_hand_on)(const char *sender, const char *text, int missing);
void sms_store_set_hand_on(sms_hand_on hand_on);
// Takes one decoded PDU: a message that stands alone is handed on at once, a part is held
// until its message is whole. A part that comes twice is dropped. When SMS_HELD_MAX messages
// wait already, the oldest is handed on as it is to make room. Each message is handed on
// SMS_HOLD_MS after its first part at the latest (on the event loop's timer).
void sms_store_add(const sms_deliver *pdu);
// Messages waiting for parts.
int sms_store_held();
// Forgets every held message and stops the store's timer.
void sms_store_clear();
