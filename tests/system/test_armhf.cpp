// The daemon that goes on the board: the 32-bit ARM build of ata, run under qemu-user against
// the simulated board, carries one call each way. This proves the binary that ships, where
// the other system tests prove this machine's build. scripts/test builds this test after the
// armhf build and names that build's ata in ATA_BIN_UNDER_TEST; the harness starts it through
// a launcher that runs it under the emulator, so the daemon's process is the emulator's.
#include "platform/paths.h"
#include "platform/store.h"
#include "sim_support.h"

#include "../settings_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Under 2: the daemon's 6 s wait between rings must outlast the module's real-time 3 s RING
// cadence. The emulated daemon is slower; every wait below leaves it room.
constexpr double SCALE = 1.5;
constexpr const char *caller = "5551234";

// The ELF header's machine field, little-endian at offset 18: 40 is 32-bit ARM.
int elf_machine(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    unsigned char h[20] = {};
    if (!in.read(reinterpret_cast<char *>(h), sizeof h) || h[0] != 0x7f || h[1] != 'E' ||
        h[2] != 'L' || h[3] != 'F')
        return -1;
    return h[18] | h[19] << 8;
}

class ArmhfDaemon : public SimBoard {};

TEST_F(ArmhfDaemon, OneCallEachWay)
{
    const char *daemon = std::getenv("ATA_BIN_UNDER_TEST");
    ASSERT_TRUE(daemon && *daemon)
        << "ATA_BIN_UNDER_TEST names no daemon; scripts/test sets it to build/armhf/ata";
    ASSERT_EQ(access(daemon, X_OK), 0) << daemon << " is not an executable";
    ASSERT_EQ(elf_machine(daemon), 40) << daemon << " is not a 32-bit ARM program";

    // The module on and registered before the daemon starts; the calls begin once the
    // module's settings sequence and the network polls it held back have left the queue, so
    // that a call's commands go out at once.
    ASSERT_NO_FATAL_FAILURE(start(
        {.farend_wait = true, .daemon = false, .scale = SCALE, .settings_deadline_ms = 60000}));
    set("ENDPOINT_TYPE", "SIP");
    set("SIP_183", "1");
    set("L1_FW_NUM_TO_VOIP", "200");
    ASSERT_NO_FATAL_FAILURE(start_daemon());

    // The process the harness stops by its id is the emulator running the board's binary.
    char exe[4096] = {};
    std::string link = "/proc/" + std::to_string(ata_pid) + "/exe";
    ASSERT_GT(readlink(link.c_str(), exe, sizeof exe - 1), 0);
    EXPECT_NE(std::string(exe).find("qemu-arm"), std::string::npos) << exe;

    {
        SCOPED_TRACE("GSM to VoIP: the preset number answers, the GSM caller hangs up");
        command(std::string("ring ") + caller);
        EXPECT_NE(expect(tl("module tx RING"), 5000), "");
        EXPECT_NE(expect(tl("agent0 rx hd"), 10000), "");
        EXPECT_NE(expect(tl(std::string("agent0 rx RPID ") + caller), 5000), "");
        EXPECT_NE(expect(tl("agent0 rx 200"), 5000), "");
        command("voip-answer 0");
        EXPECT_NE(expect(tl("agent0 tx CONNECTED")), "");
        EXPECT_NE(expect(tl("module rx ATA"), 10000), "");
        EXPECT_NE(expect(tl("module tx \\+CPAS: 4"), 10000), "");
        command("hangup");
        EXPECT_NE(expect(tl("agent0 rx hu"), 10000), "");
        EXPECT_NE(expect(tl("module rx ATH"), 10000), "");
        expect_state();
    }
    {
        SCOPED_TRACE("VoIP to GSM: the agent's number, answered when the GSM call is up");
        command("voip-ring 0 5550000");
        EXPECT_NE(expect(tl("agent0 tx rg")), "");
        EXPECT_NE(expect(tl("module rx AT\\+CPAS"), 10000), "");
        EXPECT_NE(expect(tl("module tx \\+CPAS: 0"), 5000), "");
        EXPECT_NE(expect(tl("module rx ATD5550000;"), 10000), "");
        command("answer");
        EXPECT_NE(expect(tl("module tx \\+CPAS: 4"), 10000), "");
        EXPECT_NE(expect(tl("agent0 rx hd"), 10000), "");
        command("voip-hangup 0");
        EXPECT_NE(expect(tl("agent0 rx hu"), 10000), "");
        EXPECT_NE(expect(tl("module rx ATH"), 10000), "");
        expect_state();
    }
    EXPECT_EQ(stop_ata(), 0) << "the daemon stops cleanly on SIGTERM";
}

}  // namespace
