// The path root: one mapping from the board's paths to the files to open.
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks how path_map turns a board path into the path to open under the root that path_set_root
// installed. The root is shared by the whole process, so each case installs its own first and both
// tests put the null root back at the end.
TEST(Paths, MapsUnderTheRootExceptProcAndRelativePaths)
{
    struct {
        const char *root;
        const char *path;
        const char *mapped;
    } cases[] = {
        {"/", "/dev/ttyS0", "/dev/ttyS0"},
        {nullptr, "/tmp/.ippui0", "/tmp/.ippui0"},
        {"/tmp/board", "/dev/ttyS0", "/tmp/board/dev/ttyS0"},
        {"/tmp/board///", "/etc/ipin", "/tmp/board/etc/ipin"},
        {"/tmp/board", "/proc/123/cmdline", "/proc/123/cmdline"},
        {"/tmp/board", "/proc", "/proc"},
        {"/tmp/board", "/process", "/tmp/board/process"},
        {"/tmp/board", "relative/file", "relative/file"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(path_set_root(c.root), 0);
        char out[256];
        ASSERT_GT(path_map(c.path, out, sizeof out), 0);
        EXPECT_STREQ(out, c.mapped) << c.path;
    }
    path_set_root(nullptr);
    EXPECT_STREQ(path_root(), "");
}

TEST(Paths, TooLongIsRefusedNotCut)
{
    path_set_root("/tmp/board");
    // The mapped name, /tmp/board plus /dev/vpdspctl0, has 24 characters and cannot fit 16 bytes
    // with its terminator, so the result is -1 and an empty string.
    char out[16];
    EXPECT_EQ(path_map("/dev/vpdspctl0", out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    std::string huge(5000, 'r');
    EXPECT_EQ(path_set_root(("/" + huge).c_str()), -1);
    path_set_root(nullptr);
}

}  // namespace
