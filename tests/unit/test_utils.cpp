#include "support/utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A 4096-byte block holds this much: 4084 on the board, 4080 behind a 16-byte header.
constexpr size_t FULL_4K = 4096 - sizeof(memblk);

// size counts the data area alone, so the header is added to get the power of two that was
// allocated.
size_t block_bytes(const memblk *blk)
{
    return blk->size + sizeof(memblk);
}

int chain_length(const memblk *pool)
{
    int n = 0;
    // The limit of 100 makes a chain that loops back on itself give a wrong count instead of an
    // endless test.
    for (; pool && n < 100; pool = pool->next)
        n++;
    return n;
}

unsigned char *data_start(memblk *blk)
{
    return reinterpret_cast<unsigned char *>(blk) + sizeof(memblk);
}

bool all_zero(const void *p, size_t n)
{
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i] != 0)
            return false;
    return true;
}

class MemblkTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Freeing takes the address of the pointer because it also resets it to null. The same
        // pool can then be used again at once, and freeing an empty one is allowed, as the first
        // round of the loops below does.
        memblk_free(&pool);
        EXPECT_EQ(pool, nullptr);
    }
    memblk *pool = nullptr;
};

TEST_F(MemblkTest, RequestsAreRoundedUpToFourBytes)
{
    struct Case {
        size_t request;
        uint32_t taken;
    };
    const Case cases[] = {{1, 4}, {3, 4}, {4, 4}, {5, 8}, {13, 16}, {64, 64}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        memblk_free(&pool);
        unsigned char *first = static_cast<unsigned char *>(memblk_alloc(&pool, c.request));
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first, data_start(pool));
        // For the first request in a fresh block, the drop in avail is the rounded size: 13 bytes
        // take 16. The second request must then begin right behind the rounded size, not behind
        // the requested one.
        EXPECT_EQ(pool->size - pool->avail, c.taken);
        unsigned char *second = static_cast<unsigned char *>(memblk_alloc(&pool, 1));
        EXPECT_EQ(second, first + c.taken);
    }
}

TEST_F(MemblkTest, FullBlockThenSecondBlockServesLaterRequests)
{
    // With 4-byte pointers the header is 12 bytes, hence 4096 - 12 = 4084. Both this and 4080 are
    // multiples of four, so asking for FULL_4K isn't rounded up past the block.
    if (sizeof(void *) == 4) {
        EXPECT_EQ(FULL_4K, 4084u);
    }

    unsigned char *a = static_cast<unsigned char *>(memblk_alloc(&pool, FULL_4K));
    ASSERT_NE(a, nullptr);
    memblk *first_block = pool;
    EXPECT_EQ(chain_length(pool), 1);
    EXPECT_EQ(block_bytes(pool), 4096u);
    EXPECT_EQ(pool->avail, 0u);
    EXPECT_EQ(a, data_start(pool));
    EXPECT_TRUE(all_zero(a, FULL_4K));
    // Dirties the block to its last byte. The zero check on the second block's data would fail if
    // the two overlapped.
    memset(a, 0xa5, FULL_4K);

    unsigned char *b = static_cast<unsigned char *>(memblk_alloc(&pool, 4));
    ASSERT_NE(b, nullptr);
    // With avail at 0 even four bytes need a new block. It becomes the head and the full one moves
    // behind it.
    EXPECT_EQ(chain_length(pool), 2);
    EXPECT_NE(pool, first_block);
    EXPECT_EQ(pool->next, first_block);
    EXPECT_EQ(block_bytes(pool), 4096u);
    EXPECT_EQ(b, data_start(pool));

    unsigned char *c = static_cast<unsigned char *>(memblk_alloc(&pool, 4));
    EXPECT_EQ(chain_length(pool), 2);
    EXPECT_EQ(c, b + 4);
    EXPECT_EQ(pool->avail, FULL_4K - 8);
    EXPECT_TRUE(all_zero(b, 8));

    // An exact fit still fits.
    EXPECT_EQ(memblk_alloc(&pool, FULL_4K - 8), c + 4);
    EXPECT_EQ(pool->avail, 0u);
    EXPECT_EQ(chain_length(pool), 2);
}

TEST_F(MemblkTest, NewBlockIsSmallestPowerOfTwoThatHoldsTheRequest)
{
    struct Case {
        size_t request;
        size_t block;
    };
    // The rounded request plus the header must fit, starting from 4096 and doubling. So 32768
    // needs 65536, since the header no longer fits beside it, and the largest request, 65528,
    // passes 65536 with its header and takes 131072.
    const Case cases[] = {
        {1, 4096},
        {FULL_4K, 4096},
        {FULL_4K + 1, 8192},  // 4088 once rounded on the board
        {8192 - sizeof(memblk), 8192},
        {8192 - sizeof(memblk) + 4, 16384},
        {32768, 65536},
        {MEMBLK_MAX_REQUEST, 131072},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        // Each case needs an empty pool, or a block left from a case before it could serve the
        // request and no new one would be made.
        memblk_free(&pool);
        unsigned char *p = static_cast<unsigned char *>(memblk_alloc(&pool, c.request));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(block_bytes(pool), c.block);
        EXPECT_TRUE(all_zero(p, c.request));
        p[c.request - 1] = 1;
    }
}

TEST_F(MemblkTest, OlderBlockWithRoomServesWhatTheNewestCannot)
{
    unsigned char *old_start = static_cast<unsigned char *>(memblk_alloc(&pool, 1000));
    memblk *old_block = pool;
    // With a 16-byte header the first block has 4080 - 1000 = 3080 bytes left, too few for 6000,
    // and the new one keeps 8176 - 6000 = 2176. The request for 100 fits there, leaving 2076, so
    // the one for 2500 has to go back to the older block.
    ASSERT_NE(memblk_alloc(&pool, 6000), nullptr);
    memblk *new_block = pool;
    ASSERT_NE(new_block, old_block);
    ASSERT_EQ(block_bytes(new_block), 8192u);

    // The newest block is asked first, then the chain in order.
    EXPECT_EQ(memblk_alloc(&pool, 100), data_start(new_block) + 6000);
    EXPECT_EQ(memblk_alloc(&pool, 2500), old_start + 1000);
    EXPECT_EQ(chain_length(pool), 2);
}

TEST_F(MemblkTest, NullReferencePointerGivesNull)
{
    EXPECT_EQ(memblk_alloc(nullptr, 4), nullptr);
    memblk_free(nullptr);
}

TEST(MemblkDeathTest, OversizedRequestLogsAndAborts)
{
    memblk *pool = nullptr;
    // The statement runs in a child process, so the abort doesn't end the test program and the
    // parent's pool is still null afterwards. The pattern has to repeat the logged spelling
    // exactly, and its brackets are escaped because it is a regular expression.
    EXPECT_DEATH(memblk_alloc(&pool, 65532),
                 "requested block size exceeds the maximun limit\\(65528\\): 65532");
    // The record shows the size after rounding.
    EXPECT_DEATH(memblk_alloc(&pool, 65529),
                 "requested block size exceeds the maximun limit\\(65528\\): 65532");
    EXPECT_EQ(pool, nullptr);
}

// Lays a 16-bit string out at an odd offset of buf, so that every helper meets an
// unaligned string.
const unsigned char *put16(std::vector<unsigned char> &buf, const std::vector<unsigned> &units)
{
    // The extra leading byte makes the string start at an odd address. The returned pointer leads
    // into buf, so it is valid only until buf is refilled or destroyed.
    buf.assign(1 + units.size() * 2, 0xee);
    size_t i = 1;
    for (unsigned u : units) {
        buf[i++] = static_cast<unsigned char>(u & 0xff);
        buf[i++] = static_cast<unsigned char>(u >> 8);
    }
    return buf.data() + 1;
}

TEST(String16Test, LengthCountsUnitsBeforeZero)
{
    const unsigned char ab[] = {0x41, 0x00, 0x42, 0x00, 0x00, 0x00};
    EXPECT_EQ(strlen16bit(ab), 2u);
    EXPECT_EQ(strcmp16bit(ab, ab), 0);

    std::vector<unsigned char> buf;
    // A zero byte alone is not a zero unit.
    EXPECT_EQ(strlen16bit(put16(buf, {0x4100, 0x0041, 0x0100, 0})), 3u);
    EXPECT_EQ(strlen16bit(put16(buf, {0})), 0u);
}

TEST(String16Test, CompareUnitsAsUnsigned)
{
    struct Case {
        std::vector<unsigned> a, b;
        int expected;
    };
    // The result is the difference of the first units that differ, with the ending zero taking
    // part: "AB" against "A" gives 0x42 - 0. The case 0x8000 would turn negative if units were
    // signed, and 0x0141 against 0x0041 would look equal if just the low bytes were compared.
    const Case cases[] = {
        {{0x41, 0x42, 0}, {0x41, 0x42, 0}, 0},
        {{0x41, 0}, {0x42, 0}, -1},
        {{0x41, 0x42, 0}, {0x41, 0}, 0x42},
        {{0x41, 0}, {0x41, 0x42, 0}, -0x42},
        {{0x8000, 0}, {0x41, 0}, 0x8000 - 0x41},
        {{0x0141, 0}, {0x0041, 0}, 0x100},
        {{0xffff, 0x1, 0}, {0xffff, 0x2, 0}, -1},
        {{0x41, 0x42, 0x43, 0}, {0x41, 0x42, 0x44, 0}, -1},
        {{0}, {0}, 0},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> ba, bb;
        const unsigned char *a = put16(ba, c.a);
        const unsigned char *b = put16(bb, c.b);
        EXPECT_EQ(strcmp16bit(a, b), c.expected) << "case " << (&c - cases);
    }
}

TEST(String16Test, CopyAndDuplicateTakeTheEndingUnit)
{
    std::vector<unsigned char> src_buf;
    const unsigned char *src = put16(src_buf, {0x1234, 0xff00, 0x41, 0});

    unsigned char dst[12];
    memset(dst, 0xcc, sizeof dst);
    // Three units and the ending one are 8 bytes, filling dst[3] to dst[10]. The fill on either
    // side must survive.
    EXPECT_EQ(strcpy16bit(dst + 3, src), dst + 3);
    EXPECT_EQ(memcmp(dst + 3, src, 8), 0);
    EXPECT_EQ(dst[2], 0xcc);
    EXPECT_EQ(dst[11], 0xcc);

    void *dup = strdup16bit(src);
    ASSERT_NE(dup, nullptr);
    EXPECT_NE(dup, static_cast<const void *>(src));
    EXPECT_EQ(memcmp(dup, src, 8), 0);
    EXPECT_EQ(strcmp16bit(dup, src), 0);
    // The copy belongs to the caller and is released with free().
    free(dup);
}

TEST(String16Test, WidenBytesLowByteFirst)
{
    struct Case {
        const char *text;
        std::vector<unsigned char> bytes;
    };
    const Case cases[] = {
        {"int", {0x69, 0x00, 0x6e, 0x00, 0x74, 0x00, 0x00, 0x00}},
        {"", {0x00, 0x00}},
        {"\xe9\x7f", {0xe9, 0x00, 0x7f, 0x00, 0x00, 0x00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char buf[16];
        memset(buf, 0xcc, sizeof buf);
        // Returns the number of units without the ending one. Byte 0xe9 must become 0x00e9;
        // extending its sign would give 0xffe9.
        EXPECT_EQ(strto16bit(buf + 1, c.text), strlen(c.text));
        EXPECT_EQ(std::vector<unsigned char>(buf + 1, buf + 1 + c.bytes.size()), c.bytes);
        EXPECT_EQ(buf[1 + c.bytes.size()], 0xcc);
        EXPECT_EQ(strlen16bit(buf + 1), strlen(c.text));
    }
}

TEST(QnstrcmpTest, Cases)
{
    enum Want { EXACT, POSITIVE, NEGATIVE };
    struct Case {
        const char *a;
        int len_a;
        const char *b;
        int len_b;
        Want want;
        int expected;
    };
    const Case cases[] = {
        {"abc", 3, "abd", 3, EXACT, -1},
        {"abd", 3, "abc", 3, EXACT, -1},  // last byte differs: -1 whichever is greater
        {"abc", 3, "ab", 2, EXACT, 1},
        {"a", 1, "abcd", 4, EXACT, -3},
        {"", 0, "", 0, EXACT, -1},
        {"a", 1, "a", 1, EXACT, 0},
        {"ab", 2, "ab", 2, EXACT, 0},
        {"zb", 2, "ab", 2, EXACT, -1},
        {"abzde", 5, "abcde", 5, EXACT, -1},  // middle byte
        {"abcdef", 6, "abcdef", 6, EXACT, 0},
        {"abcdef", 6, "abXdef", 6, POSITIVE, 0},
        {"abXdef", 6, "abcdef", 6, NEGATIVE, 0},
        {"abcX", 3, "abcY", 3, EXACT, 0},      // only the counted bytes take part
        {"a\0mxz", 5, "a\0myz", 5, EXACT, 0},  // the inner comparison stops at NUL
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        int r = qnstrcmp(c.a, c.len_a, c.b, c.len_b);
        switch (c.want) {
        case EXACT:
            EXPECT_EQ(r, c.expected);
            break;
        case POSITIVE:
            EXPECT_GT(r, 0);
            break;
        case NEGATIVE:
            EXPECT_LT(r, 0);
            break;
        }
    }
}

TEST(R5HashTest, Values)
{
    struct Case {
        const char *text;
        int max_len;
        uint32_t hash;
    };
    // The values follow h = (h + (c << 4) + (c >> 4)) * 11 from h = 0, modulo 2^32. For "a", 97,
    // that is (1552 + 6) * 11 = 17138; adding "b" gives (17138 + 1568 + 6) * 11 = 205832. Byte
    // 0xff counts as -1: (-16 - 1) * 11 = -187, stored as 4294967109. Hashing stops at the zero
    // byte or at max_len, and a limit of zero or less gives 0.
    const Case cases[] = {
        {"a", 1, 17138},
        {"a", 100, 17138},
        {"a", 0, 0},
        {"a", -1, 0},
        {"", 10, 0},
        {"ab", 2, 205832},
        {"ab", 1, 17138},
        {"a\0b", 3, 17138},
        {"\xff", 1, 4294967109u},  // bytes are signed
        {"\x80\x7f", 2, 4294740949u},
        {"GSMIncoming", 100, 978966435u},  // wraps past 32 bits
        {"FXO IDLE STATE", 14, 936815992u},
    };
    for (const Case &c : cases)
        EXPECT_EQ(r5_hash(c.text, c.max_len), c.hash) << "case " << (&c - cases);
}

}  // namespace
