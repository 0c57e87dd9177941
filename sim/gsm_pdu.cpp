#include "gsm_pdu.h"

#include "platform/clock.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

int hex_octets(const char *hex, unsigned char *out, int max)
{
    static const char digits[] = "0123456789ABCDEFabcdef";
    size_t n = std::strlen(hex);
    if (n % 2 || n / 2 > static_cast<size_t>(max) || std::strspn(hex, digits) != n)
        return -1;
    for (size_t i = 0; i < n; i += 2) {
        unsigned value;
        std::sscanf(hex + i, "%2x", &value);
        out[i / 2] = static_cast<unsigned char>(value);
    }
    return static_cast<int>(n / 2);
}

std::string hex_of(const unsigned char *bytes, int n)
{
    std::string out;
    char two[3];
    for (int i = 0; i < n; i++) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        out += two;
    }
    return out;
}

// The parts of a SUBMIT that a DELIVER carries too: the address, and from the protocol
// identifier on without the validity period.
struct submit_fields {
    int first;
    std::string address;  // length, type and digits
    std::string pid_dcs;
    std::string user_data;  // length and data
};

int submit_split(const unsigned char *b, int n, submit_fields *f, const char **why)
{
    int at = 0;
    if (n < 1 || b[0] + 1 > n) {
        *why = "service centre address past the end";
        return -1;
    }
    at = 1 + b[0];
    if (at + 4 > n) {
        *why = "cut short before the number";
        return -1;
    }
    f->first = b[at];
    if ((f->first & 0x03) != 0x01) {
        *why = "not an SMS-SUBMIT";
        return -1;
    }
    at += 2;  // first octet, message reference
    int digits = b[at];
    int address = 2 + (digits + 1) / 2;
    if (at + address + 2 > n) {
        *why = "number past the end";
        return -1;
    }
    f->address = hex_of(b + at, address);
    at += address;
    f->pid_dcs = hex_of(b + at, 2);
    at += 2;
    static const int validity[] = {0, 7, 1, 7};
    at += validity[(f->first >> 3) & 3];
    if (at + 1 > n) {
        *why = "cut short before the user data";
        return -1;
    }
    f->user_data = hex_of(b + at, n - at);
    return 0;
}

// The service centre's time stamp: now, in UTC.
std::string time_stamp()
{
    time_t now = clock_time();
    struct tm tm;
    gmtime_r(&now, &tm);
    int fields[] = {tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                    tm.tm_min,        tm.tm_sec,     0};
    std::string out;
    for (int v : fields) {
        out += static_cast<char>('0' + v % 10);
        out += static_cast<char>('0' + v / 10 % 10);
    }
    return out;
}

}  // namespace

int sim_pdu_deliver(const char *sender, const char *text, unsigned reference, sim_pdu_parts *out)
{
    out->count = 0;
    static sms_submit probe;
    const char *why = nullptr;
    submit_fields f;
    unsigned char bytes[SMS_PDU_OCTETS_MAX];
    std::string address;
    if (sms_number_ok(sender)) {
        sms_submit_encode(sender, "", 0, &probe);
        int n = hex_octets(probe.hex[0], bytes, sizeof bytes);
        if (submit_split(bytes, n, &f, &why) < 0)
            return -1;
        address = f.address;
    } else {
        // A name is packed as 7-bit text: a probe message with it as its text gives the
        // septets.
        if (sms_submit_encode("0", sender, 0, &probe) != 1)
            return -1;
        int n = hex_octets(probe.hex[0], bytes, sizeof bytes);
        if (submit_split(bytes, n, &f, &why) < 0 || f.pid_dcs != "0000")
            return -1;
        unsigned septets = 0;
        std::sscanf(f.user_data.c_str(), "%2x", &septets);
        if (septets < 1 || septets > 11)
            return -1;
        char head[8];
        std::snprintf(head, sizeof head, "%02XD0", (septets * 7 + 3) / 4);
        address = head + f.user_data.substr(2);
    }
    static sms_submit message;
    int parts = sms_submit_encode("0", text, reference, &message);
    if (parts < 0)
        return -1;
    for (int i = 0; i < parts; i++) {
        int n = hex_octets(message.hex[i], bytes, sizeof bytes);
        if (submit_split(bytes, n, &f, &why) < 0)
            return -1;
        std::string pdu = std::string("00") + (f.first & 0x40 ? "44" : "04") + address + f.pid_dcs +
                          time_stamp() + f.user_data;
        if (pdu.size() > SMS_PDU_HEX_MAX)
            return -1;
        std::snprintf(out->hex[i], sizeof out->hex[i], "%s", pdu.c_str());
        out->length[i] = static_cast<int>(pdu.size() / 2) - 1;
    }
    out->count = parts;
    return parts;
}

int sim_pdu_read_submit(const char *hex, int length, sim_pdu_sent *out, const char **why)
{
    unsigned char bytes[SMS_PDU_OCTETS_MAX];
    int n = hex_octets(hex, bytes, sizeof bytes);
    if (n < 0) {
        *why = "not an even number of hexadecimal digits, or too long";
        return -1;
    }
    if (n < 1 || n - 1 - bytes[0] != length) {
        *why = "its length is not the one AT+CMGS gave";
        return -1;
    }
    submit_fields f;
    if (submit_split(bytes, n, &f, why) < 0)
        return -1;
    // Read as the DELIVER it will become at the far end.
    std::string deliver = std::string("00") + (f.first & 0x40 ? "44" : "04") + f.address +
                          f.pid_dcs + "00000000000000" + f.user_data;
    if (sms_deliver_decode(deliver.c_str(), -1, &out->pdu) < 0) {
        *why = "its user data is malformed";
        return -1;
    }
    sms_deliver_text(&out->pdu, out->text, sizeof out->text);
    return 0;
}
