#include "support/utils.h"

#include "platform/log.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// On the board the header is three 4-byte words, so a 4096-byte block holds exactly 4084 bytes
// and a request needs a block larger than its size plus 8. Everything below works from
// sizeof(memblk), which keeps the data area pointer-aligned on a 64-bit host as well.
static_assert(sizeof(void *) != 4 || sizeof(memblk) == 12, "board block header is 12 bytes");

namespace {
constexpr size_t MIN_BLOCK = 4096;

unsigned char *block_data(memblk *blk)
{
    return reinterpret_cast<unsigned char *>(blk) + sizeof(memblk);
}

// Bytes 0x34 0x12 give 0x1234 whatever the processor's byte order.
unsigned unit_at(const unsigned char *p, size_t i)
{
    return p[2 * i] | static_cast<unsigned>(p[2 * i + 1]) << 8;
}

void unit_put(unsigned char *p, size_t i, unsigned unit)
{
    p[2 * i] = static_cast<unsigned char>(unit & 0xff);
    p[2 * i + 1] = static_cast<unsigned char>(unit >> 8);
}
}  // namespace

void *memblk_alloc(memblk **pool, size_t size)
{
    if (!pool)
        return nullptr;
    if (size > MEMBLK_MAX_REQUEST) {
        // The record prints sizes with %d; an absurd request still aborts with a readable one.
        size_t shown = size > INT_MAX - 3 ? INT_MAX : (size + 3) & ~size_t{3};
        DEBUG_LOG(DL_INFO, "requested block size exceeds the maximun limit(%d): %d",
                  static_cast<int>(MEMBLK_MAX_REQUEST), static_cast<int>(shown));
        abort();
    }
    // The limit check above keeps this sum from wrapping and the result within 32 bits. A size of
    // 5 becomes 8; 0 stays 0 and uses up nothing.
    uint32_t need = static_cast<uint32_t>((size + 3) & ~size_t{3});

    for (memblk *blk = *pool; blk; blk = blk->next) {
        if (blk->avail >= need) {
            // size less avail is what has been handed out, hence the offset of the first unused
            // byte.
            unsigned char *p = block_data(blk) + (blk->size - blk->avail);
            blk->avail -= need;
            return p;
        }
    }

    // On the board a request of 4084 bytes still fits 4096, while 4088 doubles the block to 8192.
    size_t block = MIN_BLOCK;
    while (block - sizeof(memblk) < need)
        block <<= 1;
    memblk *blk = static_cast<memblk *>(calloc(1, block));
    if (!blk)
        return nullptr;
    blk->next = *pool;
    blk->size = static_cast<uint32_t>(block - sizeof(memblk));
    blk->avail = blk->size - need;
    *pool = blk;
    return block_data(blk);
}

void memblk_free(memblk **pool)
{
    if (!pool)
        return;
    memblk *blk = *pool;
    while (blk) {
        // Read first, because the link lies inside the block being freed.
        memblk *next = blk->next;
        free(blk);
        blk = next;
    }
    *pool = nullptr;
}

// A single zero byte does not end the string: the bytes 41 00 42 00 00 00 (hex) have length 2.
size_t strlen16bit(const void *s)
{
    const unsigned char *p = static_cast<const unsigned char *>(s);
    size_t n = 0;
    while (unit_at(p, n) != 0)
        n++;
    return n;
}

void *strcpy16bit(void *dst, const void *src)
{
    memcpy(dst, src, (strlen16bit(src) + 1) * 2);
    return dst;
}

int strcmp16bit(const void *a, const void *b)
{
    const unsigned char *pa = static_cast<const unsigned char *>(a);
    const unsigned char *pb = static_cast<const unsigned char *>(b);
    for (size_t i = 0;; i++) {
        unsigned ua = unit_at(pa, i);
        unsigned ub = unit_at(pb, i);
        // A string that is a prefix of the other compares lower, as its zero unit meets a non-zero
        // one.
        if (ua != ub || ua == 0)
            return static_cast<int>(ua) - static_cast<int>(ub);
    }
}

void *strdup16bit(const void *s)
{
    size_t bytes = (strlen16bit(s) + 1) * 2;
    void *copy = malloc(bytes);
    if (copy)
        memcpy(copy, s, bytes);
    return copy;
}

size_t strto16bit(void *dst, const char *src)
{
    unsigned char *p = static_cast<unsigned char *>(dst);
    size_t n = 0;
    // The cast stops sign extension where char is signed: byte 0xE9 becomes unit 0x00E9, not
    // 0xFFE9.
    for (; src[n] != '\0'; n++)
        unit_put(p, n, static_cast<unsigned char>(src[n]));
    unit_put(p, n, 0);
    return n;
}

int qnstrcmp(const char *a, int len_a, const char *b, int len_b)
{
    if (len_a != len_b)
        return len_a - len_b;
    int len = len_a;
    if (len <= 0)
        return -1;
    if (a[0] != b[0] || a[len - 1] != b[len - 1])
        return -1;
    // The first and last byte, already compared, are the whole text here.
    if (len <= 2)
        return 0;
    if (a[len / 2] != b[len / 2])
        return -1;
    return strncmp(a + 1, b + 1, static_cast<size_t>(len - 2));
}

uint32_t r5_hash(const char *text, int max_len)
{
    uint32_t h = 0;
    for (int i = 0; i < max_len && text[i] != '\0'; i++) {
        // The hash is defined on signed characters: bytes over 0x7F count negative, as on
        // every peer that computes it.
        int c = static_cast<signed char>(text[i]);  // NOLINT(bugprone-signed-char-misuse)
        h += static_cast<uint32_t>(c * 16);
        h += static_cast<uint32_t>(c >> 4);
        h *= 11u;
    }
    return h;
}

void utf8_put(unsigned long cp, char *out, size_t size, size_t *at)
{
    char bytes[4];
    size_t n;
    if (cp < 0x80) {
        bytes[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
        bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
        bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
        bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    if (*at + n >= size)
        return;
    std::memcpy(out + *at, bytes, n);
    *at += n;
    out[*at] = '\0';
}

int begins_nocase(const char *text, const char *prefix)
{
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}
