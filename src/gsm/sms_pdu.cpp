#include "gsm/sms_pdu.h"

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "support/utils.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned replacement = 0xFFFD;
constexpr unsigned char escape = 0x1B;

// The default alphabet of TS 23.038, by septet. 0x1B, the escape to the extension table,
// stands for a blank when nothing follows it.
const uint16_t gsm7_basic[128] = {
    0x0040, 0x00A3, 0x0024, 0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC, 0x00F2, 0x00C7, 0x000A, 0x00D8,
    0x00F8, 0x000D, 0x00C5, 0x00E5, 0x0394, 0x005F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8,
    0x03A3, 0x0398, 0x039E, 0x0020, 0x00C6, 0x00E6, 0x00DF, 0x00C9, 0x0020, 0x0021, 0x0022, 0x0023,
    0x00A4, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B,
    0x003C, 0x003D, 0x003E, 0x003F, 0x00A1, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053,
    0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A, 0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7,
    0x00BF, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B,
    0x006C, 0x006D, 0x006E, 0x006F, 0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0,
};

// The extension table: the septet after an escape, and the character it stands for.
const struct {
    unsigned char septet;
    uint16_t code;
} gsm7_extension[] = {
    {0x0A, 0x000C}, {0x14, 0x005E}, {0x28, 0x007B}, {0x29, 0x007D}, {0x2F, 0x005C},
    {0x3C, 0x005B}, {0x3D, 0x007E}, {0x3E, 0x005D}, {0x40, 0x007C}, {0x65, 0x20AC},
};

// Septets of code: 1 in the default table, 2 through the extension table, 0 when the
// alphabet has no code for it. seq receives them.
int gsm7_encode(unsigned code, unsigned char seq[2])
{
    if (code == 0x20) {
        seq[0] = 0x20;
        return 1;
    }
    for (int i = 0; i < 128; i++) {
        if (i != escape && gsm7_basic[i] == code) {
            seq[0] = static_cast<unsigned char>(i);
            return 1;
        }
    }
    for (const auto &e : gsm7_extension) {
        if (e.code == code) {
            seq[0] = escape;
            seq[1] = e.septet;
            return 2;
        }
    }
    return 0;
}

unsigned gsm7_extended(unsigned char septet)
{
    for (const auto &e : gsm7_extension)
        if (e.septet == septet)
            return e.code;
    // A code the extension table does not have shows as its character of the default table.
    return gsm7_basic[septet & 0x7F];
}

// Appends code as UTF-8 if it fits whole; text stays NUL-terminated.
struct utf8_out {
    char *text;
    size_t size;
    size_t used;
};

void put_code(utf8_out *out, unsigned code)
{
    // A NUL would end the text early for everyone who reads it.
    if (code == 0)
        return;
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        code = replacement;
    utf8_put(code, out->text, out->size, &out->used);
}

void put_text(utf8_out *out, const char *text)
{
    size_t n = std::strlen(text);
    if (out->size == 0 || out->used + n >= out->size)
        return;
    std::memcpy(out->text + out->used, text, n + 1);
    out->used += n;
}

// The code point at s (at most n bytes); used is how many bytes it took. A byte that does not
// begin a well-formed sequence reads as U+FFFD on its own, and valid becomes 0.
unsigned utf8_next(const unsigned char *s, size_t n, size_t *used, int *valid)
{
    unsigned c = s[0];
    int follow = c < 0x80             ? 0
                 : (c & 0xE0) == 0xC0 ? 1
                 : (c & 0xF0) == 0xE0 ? 2
                 : (c & 0xF8) == 0xF0 ? 3
                                      : -1;
    *used = 1;
    *valid = 1;
    if (follow == 0)
        return c;
    unsigned code = follow > 0 ? c & (0x3F >> follow) : 0;
    for (int k = 1; follow > 0 && k <= follow; k++) {
        if (static_cast<size_t>(k) >= n || (s[k] & 0xC0) != 0x80) {
            follow = -1;
            break;
        }
        code = code << 6 | (s[k] & 0x3F);
    }
    static const unsigned least[] = {0, 0x80, 0x800, 0x10000};
    if (follow < 0 || code < least[follow] || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF)) {
        *valid = 0;
        return replacement;
    }
    *used = static_cast<size_t>(follow) + 1;
    return code;
}

// What a part left unfinished for the next one: an escape, or the first half of a surrogate
// pair. Senders should not split these, but some do.
struct text_state {
    int escaped;
    unsigned high;
};

void finish_text(utf8_out *out, text_state *state)
{
    if (state->high)
        put_code(out, replacement);
    *state = {};
}

void decode_units(const sms_deliver *pdu, utf8_out *out, text_state *state)
{
    if (pdu->alphabet == SMS_GSM7) {
        if (state->high)
            finish_text(out, state);
        for (int i = 0; i < pdu->length; i++) {
            unsigned char septet = pdu->data[i] & 0x7F;
            if (state->escaped) {
                state->escaped = 0;
                put_code(out, gsm7_extended(septet));
            } else if (septet == escape) {
                state->escaped = 1;
            } else {
                put_code(out, gsm7_basic[septet]);
            }
        }
        return;
    }
    if (pdu->alphabet == SMS_8BIT) {
        finish_text(out, state);
        // Octets that are UTF-8 already are taken as they are, any others as Latin-1.
        int valid = 1;
        for (size_t i = 0, used; valid && i < static_cast<size_t>(pdu->length); i += used)
            utf8_next(pdu->data + i, static_cast<size_t>(pdu->length) - i, &used, &valid);
        if (valid) {
            for (int i = 0; i < pdu->length; i++) {
                char c[2] = {static_cast<char>(pdu->data[i]), '\0'};
                if (c[0])
                    put_text(out, c);
            }
        } else {
            for (int i = 0; i < pdu->length; i++)
                put_code(out, pdu->data[i]);
        }
        return;
    }
    state->escaped = 0;
    for (int i = 0; i + 1 < pdu->length; i += 2) {
        unsigned unit = static_cast<unsigned>(pdu->data[i]) << 8 | pdu->data[i + 1];
        if (state->high) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                put_code(out, 0x10000 + ((state->high - 0xD800) << 10) + (unit - 0xDC00));
                state->high = 0;
                continue;
            }
            put_code(out, replacement);
            state->high = 0;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF)
            state->high = unit;
        else
            put_code(out, unit);
    }
}

// The PDU as octets, with a cursor that never reads past the end.
struct reader {
    unsigned char bytes[SMS_PDU_OCTETS_MAX];
    int length;
    int at;
};

int take(reader *r, int n, const unsigned char **from)
{
    if (n < 0 || r->at + n > r->length)
        return -1;
    *from = r->bytes + r->at;
    r->at += n;
    return 0;
}

int refuse(const char *why)
{
    DEBUG_LOG(DL_FAIL, "message PDU refused: %s", why);
    return -1;
}

// Septet i of a packed run (TS 23.038 6.1.2.1.1: the first septet in the low bits).
unsigned char septet_at(const unsigned char *packed, int i)
{
    int bit = i * 7;
    unsigned value = packed[bit / 8] >> (bit % 8);
    if (bit % 8 > 1)
        value |= static_cast<unsigned>(packed[bit / 8 + 1]) << (8 - bit % 8);
    return static_cast<unsigned char>(value & 0x7F);
}

void decode_address(const unsigned char *digits, int count, int type, sms_deliver *out)
{
    int ton = (type >> 4) & 7;
    utf8_out text = {out->sender, sizeof out->sender, 0};
    out->sender[0] = '\0';
    if (ton == 5) {
        out->sender_kind = SMS_ADDRESS_ALPHANUMERIC;
        sms_deliver name = {};
        name.alphabet = SMS_GSM7;
        name.length = count * 4 / 7;
        for (int i = 0; i < name.length; i++)
            name.data[i] = septet_at(digits, i);
        text_state state = {};
        decode_units(&name, &text, &state);
        // The sender goes between quotes and on a line of its own further on.
        for (char *p = out->sender; *p; p++)
            if (*p == '"' || static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F)
                *p = '?';
        return;
    }
    out->sender_kind = ton == 1   ? SMS_ADDRESS_INTERNATIONAL
                       : ton == 2 ? SMS_ADDRESS_NATIONAL
                                  : SMS_ADDRESS_OTHER;
    if (ton == 1)
        put_text(&text, "+");
    static const char semi_octets[] = "0123456789*#abc";
    for (int i = 0; i < count; i++) {
        int nibble = i % 2 ? digits[i / 2] >> 4 : digits[i / 2] & 0x0F;
        if (nibble == 0x0F)
            break;
        char c[2] = {semi_octets[nibble], '\0'};
        put_text(&text, c);
    }
}

// The user data header: concatenation is taken, other elements are skipped.
int decode_header(const unsigned char *header, int length, sms_deliver *out)
{
    for (int at = 0; at < length;) {
        if (at + 2 > length)
            return refuse("user data header cut short");
        int id = header[at];
        int size = header[at + 1];
        const unsigned char *value = header + at + 2;
        if (at + 2 + size > length)
            return refuse("user data header element past the header's end");
        at += 2 + size;
        if (id != 0x00 && id != 0x08)
            continue;
        int bits = id == 0x00 ? 8 : 16;
        if (size != bits / 8 + 2)
            return refuse("concatenation element of the wrong length");
        int parts = value[size - 2];
        int part = value[size - 1];
        // TS 23.040 9.2.3.24.1: an element with a zero or out-of-range count is ignored.
        if (parts == 0 || part == 0 || part > parts)
            continue;
        out->reference = bits == 8 ? value[0] : static_cast<unsigned>(value[0]) << 8 | value[1];
        out->reference_bits = bits;
        out->parts = parts;
        out->part = part;
    }
    return 0;
}

int alphabet_of(int dcs, int *alphabet)
{
    int group = dcs >> 4;
    if (group <= 7) {
        if (dcs & 0x20)
            return refuse("compressed text");
        int code = (dcs >> 2) & 3;
        // Reserved codings are taken for the default alphabet (TS 23.038 4).
        *alphabet = code == 1 ? SMS_8BIT : code == 2 ? SMS_UCS2 : SMS_GSM7;
    } else if (group == 0xE) {
        *alphabet = SMS_UCS2;
    } else if (group == 0xF) {
        *alphabet = dcs & 0x04 ? SMS_8BIT : SMS_GSM7;
    } else {
        *alphabet = SMS_GSM7;
    }
    return 0;
}

int hex_read(const char *hex, reader *r)
{
    size_t n = std::strlen(hex);
    while (n > 0 && (hex[n - 1] == '\r' || hex[n - 1] == '\n' || hex[n - 1] == ' '))
        n--;
    if (n % 2)
        return refuse("odd number of hexadecimal digits");
    if (n / 2 > sizeof r->bytes)
        return refuse("longer than a PDU can be");
    for (size_t i = 0; i < n; i += 2) {
        int high = hex_value(hex[i]);
        int low = hex_value(hex[i + 1]);
        if (high < 0 || low < 0)
            return refuse("not hexadecimal");
        r->bytes[i / 2] = static_cast<unsigned char>(high << 4 | low);
    }
    r->length = static_cast<int>(n / 2);
    r->at = 0;
    return 0;
}

unsigned next_code(const unsigned char **p)
{
    size_t used;
    int valid;
    // The text ends in a NUL, which is no continuation byte: nothing is read past it.
    unsigned code = utf8_next(*p, SIZE_MAX, &used, &valid);
    *p += used;
    return code;
}

// The text as units of the chosen alphabet: septets, or UCS2 units. starts[i] is 1 where a
// character begins, so that a part never ends inside one.
struct units {
    int count;
    uint16_t unit[SMS_PARTS_MAX * SMS_UNITS_MAX];
    unsigned char starts[SMS_PARTS_MAX * SMS_UNITS_MAX];
};

void add_unit(units *u, unsigned value, int start)
{
    if (u->count < static_cast<int>(sizeof u->unit / sizeof u->unit[0])) {
        u->unit[u->count] = static_cast<uint16_t>(value);
        u->starts[u->count] = static_cast<unsigned char>(start);
        u->count++;
    }
}

int text_units(const char *text, units *u)
{
    int gsm7 = 1;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p && gsm7;) {
        unsigned char seq[2];
        gsm7 = gsm7_encode(next_code(&p), seq) > 0;
    }
    u->count = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p;) {
        unsigned code = next_code(&p);
        if (gsm7) {
            unsigned char seq[2];
            int n = gsm7_encode(code, seq);
            for (int i = 0; i < n; i++)
                add_unit(u, seq[i], i == 0);
        } else if (code >= 0x10000) {
            add_unit(u, 0xD800 + ((code - 0x10000) >> 10), 1);
            add_unit(u, 0xDC00 + ((code - 0x10000) & 0x3FF), 0);
        } else {
            add_unit(u, code, 1);
        }
    }
    return gsm7 ? SMS_GSM7 : SMS_UCS2;
}

struct writer {
    unsigned char bytes[SMS_PDU_OCTETS_MAX];
    int length;
};

void put(writer *w, unsigned value)
{
    if (w->length < static_cast<int>(sizeof w->bytes))
        w->bytes[w->length++] = static_cast<unsigned char>(value);
}

void encode_part(const char *number, int alphabet, const units *u, int from, int count,
                 const unsigned char *header, int header_len, char *hex, int *length)
{
    writer w = {};
    put(&w, 0x00);  // the module's own service centre
    // SMS-SUBMIT with a relative validity period, and a header when there is one.
    put(&w, 0x11 | (header_len ? 0x40 : 0));
    put(&w, 0x00);  // the module gives the message reference
    int international = number[0] == '+';
    const char *digits = number + international;
    int n = static_cast<int>(std::strlen(digits));
    put(&w, static_cast<unsigned>(n));
    put(&w, international ? 0x91 : 0x81);
    for (int i = 0; i < n; i += 2) {
        auto nibble = [](char c) -> unsigned { return c == '*' ? 0xA : c == '#' ? 0xB : c - '0'; };
        unsigned low = nibble(digits[i]);
        unsigned high = i + 1 < n ? nibble(digits[i + 1]) : 0xF;
        put(&w, high << 4 | low);
    }
    put(&w, 0x00);  // a plain short message
    put(&w, alphabet == SMS_GSM7 ? 0x00 : 0x08);
    put(&w, 0xAA);  // valid for 4 days
    if (alphabet == SMS_GSM7) {
        // The header takes whole septets, padded with fill bits (TS 23.040 9.2.3.24).
        int header_septets = (header_len * 8 + 6) / 7;
        int septets = header_septets + count;
        put(&w, static_cast<unsigned>(septets));
        unsigned char packed[SMS_UNITS_MAX] = {};
        if (header_len)
            std::memcpy(packed, header, static_cast<size_t>(header_len));
        for (int i = 0; i < count; i++) {
            int bit = (header_septets + i) * 7;
            unsigned value = u->unit[from + i] & 0x7F;
            packed[bit / 8] = static_cast<unsigned char>(packed[bit / 8] | value << (bit % 8));
            if (bit % 8 > 1)
                packed[bit / 8 + 1] = static_cast<unsigned char>(value >> (8 - bit % 8));
        }
        for (int i = 0; i < (septets * 7 + 7) / 8; i++)
            put(&w, packed[i]);
    } else {
        put(&w, static_cast<unsigned>(header_len + 2 * count));
        for (int i = 0; i < header_len; i++)
            put(&w, header[i]);
        for (int i = 0; i < count; i++) {
            put(&w, u->unit[from + i] >> 8);
            put(&w, u->unit[from + i] & 0xFF);
        }
    }
    static const char digits_hex[] = "0123456789ABCDEF";
    char *out = hex;
    for (int i = 0; i < w.length; i++) {
        *out++ = digits_hex[w.bytes[i] >> 4];
        *out++ = digits_hex[w.bytes[i] & 0x0F];
    }
    *out = '\0';
    *length = w.length - 1;
}

// One message waiting for its parts.
struct held_message {
    int used;
    char sender[SMS_SENDER_SIZE];
    unsigned reference;
    int reference_bits;
    int parts;
    int64_t due_ms;
    unsigned char have[SMS_PARTS_MAX];
    sms_deliver part[SMS_PARTS_MAX];
};

struct {
    held_message held[SMS_HELD_MAX];
    sms_hand_on hand_on;
    ata_timer *timer;
    unsigned next_reference;
} store;

void hand_on(const char *sender, const char *text, int missing)
{
    if (store.hand_on)
        store.hand_on(sender, text, missing);
}

void hand_on_held(held_message *m)
{
    static char text[SMS_TEXT_SIZE];
    char sender[SMS_SENDER_SIZE];
    std::memcpy(sender, m->sender, sizeof sender);
    utf8_out out = {text, sizeof text, 0};
    text[0] = '\0';
    text_state state = {};
    int missing = 0;
    for (int i = 0; i < m->parts; i++) {
        if (!m->have[i]) {
            finish_text(&out, &state);
            put_text(&out, SMS_MISSING_PART);
            missing++;
            continue;
        }
        decode_units(&m->part[i], &out, &state);
    }
    finish_text(&out, &state);
    if (missing)
        DEBUG_LOG(DL_INFO, "message from %s handed on without %d of its %d parts", sender, missing,
                  m->parts);
    // Freed first: whoever takes the message may add the next part at once.
    m->used = 0;
    hand_on(sender, text, missing);
}

void store_timer_arm()
{
    int64_t first = 0;
    for (const held_message &m : store.held)
        if (m.used && (first == 0 || m.due_ms < first))
            first = m.due_ms;
    if (!store.timer)
        return;
    stop_timer(store.timer);
    if (first == 0)
        return;
    int64_t wait = first - clock_now_ms();
    set_timer_interval(store.timer, wait < 1 ? 1 : static_cast<int>(wait));
    start_timer(store.timer, 1);
}

void store_expire(void *)
{
    int64_t now = clock_now_ms();
    for (held_message &m : store.held)
        if (m.used && m.due_ms <= now)
            hand_on_held(&m);
    store_timer_arm();
}

}  // namespace

int sms_deliver_decode(const char *hex, int length, sms_deliver *out)
{
    *out = {};
    reader r;
    if (!hex || hex_read(hex, &r) < 0)
        return -1;
    const unsigned char *p;
    if (take(&r, 1, &p) < 0)
        return refuse("empty");
    int sca = p[0];
    if (sca > 11 || take(&r, sca, &p) < 0)
        return refuse("service centre address past the end");
    if (length >= 0 && r.length - r.at != length)
        return refuse("its length is not the one reported");
    if (take(&r, 1, &p) < 0)
        return refuse("cut short before its first octet");
    int first = p[0];
    if ((first & 0x03) != 0x00)
        return refuse("not an SMS-DELIVER");
    int has_header = first & 0x40;
    if (take(&r, 2, &p) < 0)
        return refuse("cut short in the sender's address");
    int digits = p[0];
    int type = p[1];
    if (digits > 20 || take(&r, (digits + 1) / 2, &p) < 0)
        return refuse("sender's address past the end");
    decode_address(p, digits, type, out);
    if (take(&r, 2, &p) < 0)
        return refuse("cut short before its coding");
    int dcs = p[1];
    if (alphabet_of(dcs, &out->alphabet) < 0)
        return -1;
    if (take(&r, 7, &p) < 0)
        return refuse("cut short in its time stamp");
    if (take(&r, 1, &p) < 0)
        return refuse("cut short before its user data length");
    int udl = p[0];
    int octets = out->alphabet == SMS_GSM7 ? (udl * 7 + 7) / 8 : udl;
    if (udl > (out->alphabet == SMS_GSM7 ? 160 : 140) || take(&r, octets, &p) < 0)
        return refuse("user data past the end");
    const unsigned char *ud = p;
    int header_octets = 0;
    if (has_header) {
        if (octets < 1 || ud[0] + 1 > octets)
            return refuse("user data header past the user data");
        header_octets = ud[0] + 1;
        if (decode_header(ud + 1, ud[0], out) < 0)
            return -1;
    }
    if (out->alphabet == SMS_GSM7) {
        int skip = (header_octets * 8 + 6) / 7;
        if (skip > udl)
            return refuse("user data header past the user data");
        for (int i = skip; i < udl; i++)
            out->data[out->length++] = septet_at(ud, i);
    } else {
        if (out->alphabet == SMS_UCS2 && (udl - header_octets) % 2)
            return refuse("odd number of octets of UCS2 text");
        out->length = udl - header_octets;
        std::memcpy(out->data, ud + header_octets, static_cast<size_t>(out->length));
    }
    return 0;
}

int sms_deliver_text(const sms_deliver *pdu, char *out, size_t size)
{
    if (size == 0)
        return 0;
    out[0] = '\0';
    utf8_out text = {out, size, 0};
    text_state state = {};
    decode_units(pdu, &text, &state);
    finish_text(&text, &state);
    return static_cast<int>(text.used);
}

int sms_number_ok(const char *number)
{
    if (!number)
        return 0;
    const char *digits = number[0] == '+' ? number + 1 : number;
    size_t n = std::strlen(digits);
    if (n < 1 || n > 20)
        return 0;
    return std::strspn(digits, "0123456789*#") == n;
}

int sms_submit_encode(const char *number, const char *text, unsigned reference, sms_submit *out)
{
    out->count = 0;
    if (!sms_number_ok(number) || !text)
        return -1;
    static units u;
    int alphabet = text_units(text, &u);
    int single = alphabet == SMS_GSM7 ? 160 : 70;
    int per_part = alphabet == SMS_GSM7 ? 153 : 67;
    if (u.count <= single) {
        encode_part(number, alphabet, &u, 0, u.count, nullptr, 0, out->hex[0], &out->length[0]);
        out->count = 1;
        return 1;
    }
    // Where each part begins: as many units as fit, without cutting a character in two.
    int starts[SMS_PARTS_MAX + 1];
    int parts = 0;
    int at = 0;
    while (at < u.count && parts < SMS_PARTS_MAX) {
        starts[parts++] = at;
        int end = at + per_part < u.count ? at + per_part : u.count;
        while (end < u.count && end > at + 1 && !u.starts[end])
            end--;
        at = end;
    }
    starts[parts] = at;
    if (at < u.count)
        DEBUG_LOG(DL_INFO, "message cut to %d parts", SMS_PARTS_MAX);
    for (int i = 0; i < parts; i++) {
        const unsigned char header[] = {0x05,
                                        0x00,
                                        0x03,
                                        static_cast<unsigned char>(reference),
                                        static_cast<unsigned char>(parts),
                                        static_cast<unsigned char>(i + 1)};
        encode_part(number, alphabet, &u, starts[i], starts[i + 1] - starts[i], header,
                    sizeof header, out->hex[i], &out->length[i]);
    }
    out->count = parts;
    return parts;
}

unsigned sms_next_reference()
{
    store.next_reference = (store.next_reference + 1) & 0xFF;
    return store.next_reference;
}

void sms_store_set_hand_on(sms_hand_on hand_on)
{
    store.hand_on = hand_on;
}

void sms_store_add(const sms_deliver *pdu)
{
    if (pdu->parts == 0 || pdu->parts > SMS_PARTS_MAX) {
        static char text[SMS_TEXT_SIZE];
        sms_deliver_text(pdu, text, sizeof text);
        if (pdu->parts)
            DEBUG_LOG(DL_INFO, "message from %s of %d parts: part %d handed on alone", pdu->sender,
                      pdu->parts, pdu->part);
        hand_on(pdu->sender, text, 0);
        return;
    }
    held_message *m = nullptr;
    for (held_message &h : store.held)
        if (h.used && h.reference == pdu->reference && h.reference_bits == pdu->reference_bits &&
            h.parts == pdu->parts && std::strcmp(h.sender, pdu->sender) == 0)
            m = &h;
    if (m && m->have[pdu->part - 1]) {
        DEBUG_LOG(DL_INFO, "message from %s: part %d of %d came again, dropped", pdu->sender,
                  pdu->part, pdu->parts);
        return;
    }
    if (!m) {
        held_message *oldest = nullptr;
        for (held_message &h : store.held) {
            if (!h.used) {
                m = &h;
                break;
            }
            if (!oldest || h.due_ms < oldest->due_ms)
                oldest = &h;
        }
        if (!m) {
            DEBUG_LOG(DL_INFO, "%d messages wait for parts: the oldest is handed on as it is",
                      SMS_HELD_MAX);
            hand_on_held(oldest);
            m = oldest;
        }
        std::memset(m, 0, sizeof *m);
        m->used = 1;
        std::memcpy(m->sender, pdu->sender, sizeof m->sender);
        m->reference = pdu->reference;
        m->reference_bits = pdu->reference_bits;
        m->parts = pdu->parts;
        m->due_ms = clock_now_ms() + SMS_HOLD_MS;
        if (!store.timer)
            store.timer = create_timer(SMS_HOLD_MS, nullptr, store_expire);
    }
    m->have[pdu->part - 1] = 1;
    m->part[pdu->part - 1] = *pdu;
    int whole = 1;
    for (int i = 0; i < m->parts; i++)
        whole &= m->have[i];
    if (whole)
        hand_on_held(m);
    store_timer_arm();
}

int sms_store_held()
{
    int n = 0;
    for (const held_message &m : store.held)
        n += m.used;
    return n;
}

void sms_store_clear()
{
    for (held_message &m : store.held)
        m.used = 0;
    destroy_timer(store.timer);
    store.timer = nullptr;
}
