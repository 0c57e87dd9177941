// Any line where the module's message PDU should be: the decoder refuses it or gives a part
// whose fields are in range, whose sender can go between quotes and whose text is UTF-8 with
// no NUL; the store puts such parts together into texts that are UTF-8 and fit their buffer,
// and hands every held message on within its time. The same bytes taken as a text to send
// become PDUs of hexadecimal digits only, each of the octet count it claims.
//
// Input: one byte of mode, then the rest. Mode bit 0 set: the rest is hex-encoded first, so
// that most inputs reach past the hexadecimal check into the PDU's fields; clear: the rest is
// the line as it is. Bits 1 to 3: minutes that pass before the next input (the store's
// timer).
#include "fuzz_board.h"
#include "gsm/sms_pdu.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using fuzz_board::fault;

// Well-formed UTF-8 of at most size - 1 bytes, without NUL.
void check_utf8(const char *text, size_t size, const char *what)
{
    size_t n = strnlen(text, size);
    if (n == size)
        fault(what, "not terminated within its buffer");
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < n;) {
        unsigned c = s[i];
        int follow = c < 0x80             ? 0
                     : (c & 0xE0) == 0xC0 ? 1
                     : (c & 0xF0) == 0xE0 ? 2
                     : (c & 0xF8) == 0xF0 ? 3
                                          : -1;
        if (follow < 0 || i + static_cast<size_t>(follow) >= n + (follow == 0))
            fault(what, "not UTF-8");
        for (int k = 1; k <= follow; k++)
            if ((s[i + k] & 0xC0) != 0x80)
                fault(what, "not UTF-8");
        i += static_cast<size_t>(follow) + 1;
    }
}

void take(const char *sender, const char *text, int missing)
{
    check_utf8(sender, SMS_SENDER_SIZE, "handed-on sender");
    check_utf8(text, SMS_TEXT_SIZE, "handed-on text");
    if (missing < 0 || missing >= SMS_PARTS_MAX)
        fault("missing parts out of range", text);
}

bool set_up()
{
    fuzz_board::quiet_log(DL_INFO);
    if (!fuzz_board::manual_loop())
        return false;
    sms_store_set_hand_on(take);
    return true;
}

void check_part(const sms_deliver &d)
{
    check_utf8(d.sender, sizeof d.sender, "sender");
    for (const char *p = d.sender; *p; p++)
        if (*p == '"' || static_cast<unsigned char>(*p) < 0x20)
            fault("sender cannot go between quotes", d.sender);
    if (d.length < 0 || d.length > SMS_UNITS_MAX || d.alphabet < SMS_GSM7 || d.alphabet > SMS_UCS2)
        fault("part out of range", d.sender);
    if (d.parts &&
        (d.part < 1 || d.part > d.parts || (d.reference_bits != 8 && d.reference_bits != 16)))
        fault("concatenation out of range", d.sender);
    static char text[SMS_TEXT_SIZE];
    sms_deliver_text(&d, text, sizeof text);
    check_utf8(text, sizeof text, "text");
}

void check_encoding(const char *text)
{
    static sms_submit out;
    int parts = sms_submit_encode("+4912345", text, 7, &out);
    if (parts < 1 || parts > SMS_PARTS_MAX || parts != out.count)
        fault("part count out of range", text);
    for (int i = 0; i < parts; i++) {
        size_t n = std::strlen(out.hex[i]);
        if (std::strspn(out.hex[i], "0123456789ABCDEF") != n || n % 2 ||
            static_cast<int>(n / 2) - 1 != out.length[i])
            fault("PDU that the module would misread", out.hex[i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = set_up();
    if (!ready || size < 1 || size > 2 * SMS_PDU_OCTETS_MAX + 16)
        return 0;
    int mode = data[0];
    static char line[4 * SMS_PDU_OCTETS_MAX + 40];
    size_t n = 0;
    for (size_t i = 1; i < size; i++) {
        if (mode & 1) {
            static const char digits[] = "0123456789ABCDEF";
            line[n++] = digits[data[i] >> 4];
            line[n++] = digits[data[i] & 0x0F];
        } else {
            line[n++] = static_cast<char>(data[i]);
        }
    }
    line[n] = '\0';
    sms_deliver d;
    int length = (mode & 1) && n >= 2 ? static_cast<int>(n / 2) - 1 - data[1] : -1;
    if (sms_deliver_decode(line, (mode & 0x10) ? length : -1, &d) == 0) {
        check_part(d);
        sms_store_add(&d);
        if (sms_store_held() > SMS_HELD_MAX)
            fault("store holds too many messages", d.sender);
    }
    loop_advance(((mode >> 1) & 7) * 60000);
    check_encoding(line);
    return 0;
}
