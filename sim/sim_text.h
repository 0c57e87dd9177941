// Byte strings as the simulator shows and takes them: the timeline shows bytes that are not
// printable as \r, \n, \t or \xNN (and a backslash as \\), and a command's text takes the
// same escapes, so that a line typed at the console can carry line feeds and control bytes.
#pragma once
#include <cstddef>
#include <cstdio>

// Writes the shown form of data into out (always terminated); text that does not fit is cut
// and ends in "...". Returns out.
inline char *sim_text_escape(const char *data, size_t length, char *out, size_t size)
{
    if (size == 0)
        return out;
    size_t limit = size - 1;
    size_t n = 0;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        char piece[5];
        if (c == '\r' || c == '\n' || c == '\t' || c == '\\') {
            piece[0] = '\\';
            piece[1] = c == '\r' ? 'r' : c == '\n' ? 'n' : c == '\t' ? 't' : '\\';
            piece[2] = '\0';
        } else if (c < 0x20 || c > 0x7e) {
            std::snprintf(piece, sizeof piece, "\\x%02x", c);
        } else {
            piece[0] = static_cast<char>(c);
            piece[1] = '\0';
        }
        size_t len = 0;
        while (piece[len])
            len++;
        // Every piece but the last keeps room for the "..." that says the text goes on.
        size_t need = len + (i + 1 < length ? 3 : 0);
        if (n + need > limit) {
            for (int k = 0; k < 3 && n < limit; k++)
                out[n++] = '.';
            break;
        }
        for (size_t k = 0; k < len; k++)
            out[n++] = piece[k];
    }
    out[n] = '\0';
    return out;
}

// The shown form of one message of a line protocol: the line feed that ends it is framing and
// is not shown; a message without it says so.
inline char *sim_text_show_line(const char *data, size_t length, char *out, size_t size)
{
    int framed = length > 0 && data[length - 1] == '\n';
    sim_text_escape(data, framed ? length - 1 : length, out, size);
    if (!framed) {
        size_t n = 0;
        while (out[n])
            n++;
        std::snprintf(out + n, size - n, " (no line feed)");
    }
    return out;
}

// Decodes the escapes of text into out (not terminated). Returns the number of bytes, or -1
// for a malformed escape or a result longer than size.
inline int sim_text_unescape(const char *text, char *out, size_t size)
{
    size_t n = 0;
    for (const char *p = text; *p; p++) {
        char c = *p;
        if (c == '\\') {
            p++;
            switch (*p) {
            case 'r':
                c = '\r';
                break;
            case 'n':
                c = '\n';
                break;
            case 't':
                c = '\t';
                break;
            case '\\':
                c = '\\';
                break;
            case 'x': {
                int value = 0;
                for (int k = 0; k < 2; k++) {
                    char h = p[1];
                    int digit = h >= '0' && h <= '9'   ? h - '0'
                                : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                       : -1;
                    if (digit < 0)
                        return -1;
                    value = value * 16 + digit;
                    p++;
                }
                c = static_cast<char>(value);
                break;
            }
            default:
                return -1;
            }
        }
        if (n >= size)
            return -1;
        out[n++] = c;
    }
    return static_cast<int>(n);
}

// Joins argv[first..argc-1] with single spaces and decodes the escapes, as a command's text.
inline int sim_text_from_args(int argc, char **argv, int first, char *out, size_t size)
{
    char joined[4096];
    size_t n = 0;
    for (int i = first; i < argc; i++) {
        for (const char *p = argv[i]; *p; p++) {
            if (n + 2 > sizeof joined)
                return -1;
            joined[n++] = *p;
        }
        if (i + 1 < argc) {
            if (n + 2 > sizeof joined)
                return -1;
            joined[n++] = ' ';
        }
    }
    joined[n] = '\0';
    return sim_text_unescape(joined, out, size);
}
