// Small support helpers: an arena of zero-filled blocks that serves many small requests and is
// released only as a whole, functions on strings of 16-bit units (read and written byte by
// byte, low byte first, so they need no alignment), a quick comparison of counted texts and
// the R5 string hash.
#pragma once
#include <cstddef>
#include <cstdint>

// One block of an arena. The data area follows the header directly; `size` is the block's
// size less the header and `avail` the bytes of it not yet handed out. An arena is referred
// to by a pointer to its newest block; a null pointer is an empty arena.
struct memblk {
    memblk *next;
    uint32_t size;
    uint32_t avail;
};

// The largest single request; anything above it aborts the process.
constexpr size_t MEMBLK_MAX_REQUEST = 65528;

// Hands out size bytes, rounded up to a multiple of 4, of zero-filled memory from the arena
// that *pool refers to, adding a block when none has room. Null when pool is null or memory is
// exhausted. Requests are 4-byte aligned: pointer alignment on the board, not on a 64-bit host.
void *memblk_alloc(memblk **pool, size_t size);
// Releases every block of the arena and empties the reference.
void memblk_free(memblk **pool);

// A 16-bit string is a run of units ended by a zero unit.
size_t strlen16bit(const void *s);
void *strcpy16bit(void *dst, const void *src);
// Unit of a minus unit of b at the first difference or end of either string.
int strcmp16bit(const void *a, const void *b);
// (length + 1) * 2 bytes from malloc, released with free; null when memory is exhausted.
void *strdup16bit(const void *s);
// Widens each byte of src into one unit and ends the result with a zero unit; dst needs
// (strlen(src) + 1) * 2 bytes. Returns the number of characters converted.
size_t strto16bit(void *dst, const char *src);

// Quick test of counted texts for equality: a length difference, or -1 on a mismatch of the
// first, last or middle byte whichever text is greater, then strncmp of the inner bytes. Empty
// texts never compare equal.
int qnstrcmp(const char *a, int len_a, const char *b, int len_b);
// 1 when text begins with prefix, ignoring case.
int begins_nocase(const char *text, const char *prefix);
// R5 hash of at most max_len characters of text, stopping at its NUL.
uint32_t r5_hash(const char *text, int max_len);
// Appends code point code as UTF-8 to out (size bytes) at *at, moving *at on, when it fits
// whole with the NUL after it; otherwise out is left as it is.
void utf8_put(unsigned long code, char *out, size_t size, size_t *at);
// The value of one hexadecimal digit (either case), or -1.
int hex_value(char c);
