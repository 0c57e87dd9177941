// The logger: what a record carries, the level filter, and "%m".
#include "platform/log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Drives DEBUG_LOG with a capturing sink installed and compares what reaches it. The fixture
// empties the shared got vector and installs capture before a test body runs; the macro calls then
// append to got, and the bodies check its size before they index it. Sink and level outlive a
// single test, so TearDown sets both again.
struct record {
    int level;
    std::string function, file, message;
    int line;
};
std::vector<record> got;

void capture(int level, const char *function, const char *file, int line, const char *message)
{
    got.push_back({level, function, file, message, line});
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        got.clear();
        log_set_sink(capture);
    }
    void TearDown() override
    {
        log_set_sink(nullptr);
        log_set_level(DL_INFO);
    }
};

TEST_F(LogTest, MacroPassesFunctionFileAndLine)
{
    // The logging call has to stay directly below this line, since the expected number is this
    // line plus one.
    int line = __LINE__ + 1;
    DEBUG_LOG(DL_INFO, "channel %d gen tone: %x", 2, 0x80000000u);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, DL_INFO);
    EXPECT_EQ(got[0].function, "TestBody");
    EXPECT_EQ(got[0].file, "test_log.cpp");
    EXPECT_EQ(got[0].line, line);
    EXPECT_EQ(got[0].message, "channel 2 gen tone: 80000000");
}

TEST_F(LogTest, PercentMIsTheCallersErrnoAndErrnoSurvives)
{
    errno = ENOENT;
    DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, std::string("SYS ERROR: ") + std::strerror(ENOENT));
}

TEST_F(LogTest, LevelFilterDropsHigherLevels)
{
    DEBUG_LOG(DL_DEBUG, "hidden by default");
    EXPECT_TRUE(got.empty());
    EXPECT_FALSE(log_enabled(DL_DEBUG));
    log_set_level(DL_DEBUG);
    DEBUG_LOG(DL_DEBUG, "shown");
    log_set_level(DL_SYS);
    // DL_FAIL lies above the DL_SYS limit and is dropped, so got ends with two records, not three.
    DEBUG_LOG(DL_FAIL, "FAILED");
    DEBUG_LOG(DL_SYS, "SYS ERROR");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].message, "shown");
    EXPECT_EQ(got[1].message, "SYS ERROR");
}

TEST_F(LogTest, LongMessagesAreCutNotOverrun)
{
    std::string text(5000, 'x');
    DEBUG_LOG(DL_INFO, "%s", text.c_str());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, text.substr(0, 1023));
}

}  // namespace
