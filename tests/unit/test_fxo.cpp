// Line channels: creation in a board root (control devices as named pipes, the voice agent
// as a socket of the test), key reports from the control device, the repeat filter on a
// virtual wall clock, and taking and releasing the line.
#include "agent/callback.h"
#include "channel/fxo.h"
#include "channel/fxo_state.h"
#include "core/coordinator.h"
#include "dsp/audio.h"
#include "gsm/console.h"
#include "gsm/gsm.h"
#include "led/led.h"
#include "platform/clock.h"
#include "platform/device.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/store.h"

#include "../settings_support.h"
#include "board_fixture.h"
#include "dsp_driver_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> events;
int note_event(void *, const char *event, void *arg)
{
    events.push_back(std::string(event) + ":" + (arg ? static_cast<const char *>(arg) : "-"));
    return 0;
}
// Takes the three key events and does nothing but note them, so a test sees what the key path
// emits without a call state reacting. The null row ends the table.
const state_entry key_table[] = {
    {"DTMFKeyPress", note_event},
    {"StarKeyPress", note_event},
    {"PoundKeyPress", note_event},
    {nullptr, nullptr},
};

// The directory iterator holds a descriptor of its own while it counts, so the number is one too
// high; it serves for comparing two calls, where the extra one cancels out.
int open_fds()
{
    int n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        n++;
    }
    return n;
}

class FxoTest : public board_fixture {
protected:
    void SetUp() override
    {
        board_fixture::SetUp();
        clock_set_wall(1700000000, 0);
        read_failures = 0;
        events.clear();
    }

    void add_device(int id)
    {
        std::string path = at("/dev/vpdspctl" + std::to_string(id));
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    }

    // The voice agent's socket of a line, bound where the daemon sends.
    int add_agent(int id)
    {
        int fd = agent_socket(id);
        agents.push_back(fd);
        return fd;
    }

    // A zeroed line in the key table, as the call states hold it.
    fxo_channel *bare_channel()
    {
        fxo_channel *c = bare_line();
        ata_state_machine_init(c);
        _ata_load_state(c, "TEST STATE", key_table, -1, 1, nullptr);
        return c;
    }

    std::vector<int> agents;
};

TEST_F(FxoTest, TelportDecidesTheLinesAndEachRestsInIdle)
{
    struct {
        const char *telport;
        int lines;
    } cases[] = {{nullptr, 4}, {"0x2", 2}};
    for (int id = 0; id < MAX_CHANNELS; id++) {
        add_device(id);
        add_agent(id);
    }
    set("O_L2_LED", "0x105");
    for (const auto &c : cases) {
        std::vector<fxo_channel *> made;
        SCOPED_TRACE(c.telport ? c.telport : "TELPORT absent");
        set("TELPORT", c.telport);
        ASSERT_EQ(create_channels(), 0);
        for (int id = 0; id < MAX_CHANNELS; id++) {
            fxo_channel *channel = get_channel_by_id(id);
            if (id >= c.lines) {
                EXPECT_EQ(channel, nullptr) << id;
                EXPECT_EQ(datagrams(agents[static_cast<size_t>(id)]), std::vector<std::string>());
                continue;
            }
            ASSERT_NE(channel, nullptr) << id;
            made.push_back(keep(channel));
            EXPECT_EQ(channel->id, id);
            EXPECT_STREQ(channel->machine.state_name, "FXO IDLE STATE");
            EXPECT_EQ(channel->machine.state_table, fxo_idle_state);
            EXPECT_GE(channel->dsp.ctl_fd, 0);
            ASSERT_NE(channel->link, nullptr);
            EXPECT_EQ(channel->link->owner, channel);
            ASSERT_NE(channel->led, nullptr);
            EXPECT_EQ(channel->led->gpio_id, id == 1 ? 5 : 0);
            EXPECT_EQ(channel->led_gpio, id == 1 ? 5 : 0);
            EXPECT_EQ(channel->in_use, 0);
            EXPECT_EQ(datagrams(agents[static_cast<size_t>(id)]),
                      std::vector<std::string>({"hu\n"}));
            EXPECT_TRUE(logged("!!! FXO create: " + std::to_string(id) + "!!!!"));
        }
        for (fxo_channel *channel : made)
            destroy(channel);
        coordinator_init();
    }
}

TEST_F(FxoTest, ALineThatCannotBeMadeLeavesNothingBehind)
{
    // No control device.
    add_agent(0);
    EXPECT_EQ(fxo_create(0), nullptr);
    EXPECT_TRUE(logged("/dev/vpdspctl0:No such file or directory"));
    EXPECT_EQ(get_channel_by_id(0), nullptr);

    // A control device but no socket for the agent link: a directory holds its place.
    add_device(1);
    make_dirs({"/tmp/.ippui1"});
    records.clear();
    getsyscfg("O_L2_LED");  // the store's files are open before counting
    int before = open_fds();
    EXPECT_EQ(fxo_create(1), nullptr);
    EXPECT_TRUE(logged("FXO callback create unsuccessfully!"));
    EXPECT_EQ(open_fds(), before) << "the control device and the socket are closed again";
    EXPECT_EQ(get_channel_by_id(1), nullptr);
    // The device stays writable by others; nothing of the freed line may be called for it.
    int writer = open(at("/dev/vpdspctl1").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    unsigned char report[8] = {0xEA, 0, 0, 0, 0, 0, 5, 0};
    ASSERT_EQ(write(writer, report, sizeof report), 8);
    EXPECT_EQ(loop_run_once(0), 0);
    close(writer);
}

// What fxo_destroy undoes: every descriptor of the line (its control device, its agent socket,
// the detector's stream), its registry and port-table slots, and every watch of the loop.
TEST_F(FxoTest, ADestroyedLineLeavesNothingBehind)
{
    add_agent(0);
    audio_dev_init();
    getsyscfg("O_L1_LED");  // the store's files are open before counting
    int before = open_fds();
    fake_dsp dsp;
    dsp.start(root, {"/dev/vpdspctl0", "/dev/vpdsp1"});
    fxo_channel *line = fxo_create(0);
    ASSERT_NE(line, nullptr);
    EXPECT_GE(line->dsp.ctl_fd, 0);
    EXPECT_GE(line->dsp.detect_fd, 0);
    EXPECT_EQ(get_channel_by_id(0), line);
    EXPECT_EQ(audio_dev.port[0], &line->dsp);
    // The first line made the module too (without a serial port here).
    gsm_close();
    destroy(line);
    // The driver's own ends go with it.
    dsp.stop();
    EXPECT_EQ(open_fds(), before);
    EXPECT_EQ(get_channel_by_id(0), nullptr);
    EXPECT_EQ(audio_dev.port[0], nullptr);
    EXPECT_EQ(loop_run_once(0), 0) << "nothing of the line is still watched";
}

TEST_F(FxoTest, TheHundredAndThirtiethFailedReadInARowEndsTheDaemon)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    fxo_channel *channel = bare_channel();
    auto run = [&] {
        for (int i = 0; i < 129; i++)
            fxo_callback(channel, LOOP_READABLE, -1);
        std::fprintf(stderr, "alive after 129;");
        unsigned char other[2] = {1, 2};
        if (write(pair[1], other, sizeof other) != 2)
            std::_Exit(3);
        fxo_callback(channel, LOOP_READABLE, pair[0]);  // a good read starts the count again
        for (int i = 0; i < 129; i++)
            fxo_callback(channel, LOOP_READABLE, -1);
        std::fprintf(stderr, "alive again;");
        fxo_callback(channel, LOOP_READABLE, -1);
        std::fprintf(stderr, "still alive;");
        std::_Exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(255), "alive after 129;alive again;$");
    close(pair[0]);
    close(pair[1]);
}

TEST_F(FxoTest, KeyReportsInTheDeviceLayout)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    fxo_channel *channel = bare_channel();
    struct {
        std::vector<unsigned char> bytes;
        int events;
        const char *event;  // null: none
        const char *log;    // null: none
    } cases[] = {
        {{0xEA, 0x00, 0, 0, 0x34, 0x12, 5, 1},
         LOOP_READABLE,
         "DTMFKeyPress:5",
         "dtmf detected: 261"},
        {{0xEA, 0xEF, 9, 9, 0, 0, 10, 0}, LOOP_READABLE, "StarKeyPress:*", "dtmf detected: 10"},
        {{0xEA, 0x00, 0, 0, 0, 0, 11}, LOOP_READABLE, "PoundKeyPress:#", "dtmf detected: 11"},
        {{0xEA, 0x00, 0, 0, 0, 0, 0}, LOOP_READABLE, "DTMFKeyPress:0", "dtmf detected: 0"},
        {{0xEA, 0x00, 0, 0, 0, 0, 12}, LOOP_READABLE, nullptr, "dtmf detected: 12"},
        {{0xEA, 0x10, 0, 0, 0, 0, 5}, LOOP_READABLE, nullptr, nullptr},
        {{0xEA, 0xFF, 0, 0, 0, 0, 5}, LOOP_READABLE, nullptr, nullptr},
        {{0xEB, 0x00, 0, 0, 0, 0, 5}, LOOP_READABLE, nullptr, nullptr},
        {{0xEA}, LOOP_READABLE, "DTMFKeyPress:0", "dtmf detected: 0"},
        {{0xEA, 0x00, 0, 0, 0, 0, 5}, LOOP_ERROR, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        std::string what = "report";
        for (unsigned char b : c.bytes)
            what += " " + std::to_string(b);
        events.clear();
        records.clear();
        read_failures = 7;
        ASSERT_EQ(write(pair[1], c.bytes.data(), c.bytes.size()),
                  static_cast<ssize_t>(c.bytes.size()));
        fxo_callback(channel, c.events, pair[0]);
        EXPECT_EQ(read_failures, 0) << what;
        EXPECT_EQ(events,
                  c.event ? std::vector<std::string>({c.event}) : std::vector<std::string>())
            << what;
        EXPECT_EQ(logged_prefix("dtmf detected"), c.log != nullptr) << what;
        if (c.log) {
            EXPECT_TRUE(logged(c.log)) << what;
        }
    }

    // The timestamp is bytes 4 and 5, low byte first.
    channel->in_use = 1;
    unsigned char report[8] = {0xEA, 0, 0, 0, 0x34, 0x12, 7, 0};
    ASSERT_EQ(write(pair[1], report, sizeof report), 8);
    fxo_callback(channel, LOOP_READABLE, pair[0]);
    EXPECT_EQ(channel->pre_timestamp, 0x1234);
    EXPECT_EQ(channel->pre_key, 7);
    close(pair[0]);
    close(pair[1]);
}

TEST_F(FxoTest, RepeatFilter)
{
    struct report {
        int key;
        int timestamp;
        int later_s;  // wall-clock seconds since the previous report
        bool passes;
    };
    struct {
        const char *name;
        const char *min_gap;  // DTMF_MIN_TGAP, null: absent
        std::vector<report> reports;
    } cases[] = {
        {"same key 10 ticks apart", nullptr, {{5, 1000, 0, true}, {5, 1010, 0, false}}},
        {"same key 20 ticks apart", nullptr, {{5, 1000, 0, true}, {5, 1020, 0, true}}},
        {"wrap from 65530 to 4 is 9 ticks", nullptr, {{5, 65530, 0, true}, {5, 4, 0, false}}},
        {"wrap counts 65535, not 65536", nullptr, {{5, 65530, 0, true}, {5, 14, 0, false}}},
        {"wrap to 15 is 20 ticks", nullptr, {{5, 65530, 0, true}, {5, 15, 0, true}}},
        {"a held key stays filtered",
         nullptr,
         {{5, 1000, 0, true}, {5, 1015, 0, false}, {5, 1030, 0, false}, {5, 1045, 0, false}}},
        {"a different key passes", nullptr, {{5, 1000, 0, true}, {6, 1001, 0, true}}},
        {"12 seconds later passes", nullptr, {{5, 1000, 0, true}, {5, 1001, 12, true}}},
        {"10 seconds later passes", nullptr, {{5, 1000, 0, true}, {5, 1001, 10, true}}},
        {"9 seconds later is a repeat", nullptr, {{5, 1000, 0, true}, {5, 1001, 9, false}}},
        {"gap 0 drops nothing", "0", {{5, 1000, 0, true}, {5, 1000, 0, true}}},
        {"gap 10 is 40 ticks", "10", {{5, 1000, 0, true}, {5, 1039, 0, false}, {5, 1079, 0, true}}},
        {"star and pound too",
         nullptr,
         {{10, 100, 0, true}, {10, 101, 0, false}, {11, 102, 0, true}, {11, 103, 0, false}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set("DTMF_MIN_TGAP", c.min_gap);
        fxo_channel *channel = bare_channel();
        channel->in_use = 1;
        for (size_t i = 0; i < c.reports.size(); i++) {
            const report &r = c.reports[i];
            clock_advance(static_cast<int64_t>(r.later_s) * 1000);
            events.clear();
            fxo_channel_processKey(channel, static_cast<uint8_t>(r.key),
                                   static_cast<uint16_t>(r.timestamp));
            EXPECT_EQ(events.size(), r.passes ? 1u : 0u) << "report " << i;
        }
    }
}

TEST_F(FxoTest, OnHookEveryReportPassesAndTheFilterIsUntouched)
{
    fxo_channel *channel = bare_channel();
    // One tick apart, the second and third would be repeats on a line in use. On hook the filter
    // is not consulted, and its fields keep the zeros that bare_channel gave them.
    for (int ts : {1000, 1001, 1002})
        fxo_channel_processKey(channel, 5, static_cast<uint16_t>(ts));
    EXPECT_EQ(events, std::vector<std::string>(3, "DTMFKeyPress:5"));
    EXPECT_EQ(channel->pre_key, 0);
    EXPECT_EQ(channel->pre_timestamp, 0);
    EXPECT_EQ(channel->pre_time.tv_sec, 0);
}

TEST_F(FxoTest, KeysThatNeverPass)
{
    fxo_channel *channel = bare_channel();
    channel->in_use = 1;
    fxo_channel_processKey(channel, 12, 500);
    fxo_channel_processKey(channel, 255, 600);
    EXPECT_EQ(events, std::vector<std::string>());
    EXPECT_EQ(channel->pre_timestamp, 0) << "a code that is no key changes nothing";

    channel->agent_keys = 1;
    // With agent_keys set, key 3 from the device is dropped whether the line is in use or not,
    // since the keys are then expected from the agent.
    for (int in_use : {0, 1}) {
        channel->in_use = in_use;
        fxo_channel_processKey(channel, 3, 700);
    }
    EXPECT_EQ(events, std::vector<std::string>());
}

TEST_F(FxoTest, PasswordKeysAreNeverLogged)
{
    fxo_channel *channel = bare_channel();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    unsigned char report[8] = {0xEA, 0, 0, 0, 0x20, 0, 7, 0};
    // Stamps 0x20 and 0x21 are one tick apart, so the second report is filtered and both log
    // messages appear, the accepted key's and the filtered one's "1/20", gap over limit.
    auto key_twice = [&] {
        channel->in_use = 1;
        for (int i = 0; i < 2; i++) {
            report[4] = static_cast<unsigned char>(0x20 + i);
            ASSERT_EQ(write(pair[1], report, sizeof report), 8);
            fxo_callback(channel, LOOP_READABLE, pair[0]);
        }
    };

    key_twice();
    EXPECT_TRUE(logged("key=7 7"));
    EXPECT_TRUE(logged("key 7 filtered! 1/20"));
    EXPECT_TRUE(logged("dtmf detected: 7"));

    // Either mark is enough to hide the keys: voip_auth set in an ordinary state, or the state
    // name PSTN AUTH STATE with voip_auth at 0.
    struct {
        const char *state;
        int voip_auth;
    } secret[] = {{"TEST STATE", 1}, {"PSTN AUTH STATE", 0}};
    for (const auto &s : secret) {
        SCOPED_TRACE(s.state);
        _ata_load_state(channel, s.state, key_table, -1, 1, nullptr);
        channel->voip_auth = s.voip_auth;
        // Twenty seconds is past the ten-second limit, so the first key of the new round is not
        // taken for a repeat of the same key before.
        clock_advance(20000);
        records.clear();
        events.clear();
        key_twice();
        EXPECT_EQ(events, std::vector<std::string>({"DTMFKeyPress:7"}));
        for (const std::string &r : records)
            EXPECT_EQ(r.find('7'), std::string::npos) << r;
        EXPECT_TRUE(logged("key filtered! 1/20"));
    }
    close(pair[0]);
    close(pair[1]);
}

TEST_F(FxoTest, InbandDtmfFollowsTheEndpointType)
{
    struct {
        const char *type, *inband, *h323;
        int result;
    } cases[] = {
        {"SIP", "1", nullptr, 1},  {"SIP", "0", "1", 0},      {"SIP", nullptr, "1", 0},
        {"H323", "1", nullptr, 0}, {"H323", nullptr, "1", 1}, {nullptr, nullptr, "1", 1},
        {"sip", "1", "0", 0},      {"sip", nullptr, "1", 1},  {nullptr, "1", "01", 0},
    };
    for (const auto &c : cases) {
        set("ENDPOINT_TYPE", c.type);
        set("INBAND_DTMF", c.inband);
        set("H323_INBAND_DTMF", c.h323);
        EXPECT_EQ(inband_dtmf(), c.result)
            << (c.type ? c.type : "-") << " " << (c.inband ? c.inband : "-") << " "
            << (c.h323 ? c.h323 : "-");
    }
}

TEST_F(FxoTest, TakingAndReleasingTheLine)
{
    set("TELPORT", "1");
    set("LED_BLINKING", "1");
    log_set_level(DL_TRACE);  // the LED levels are trace records
    fxo_channel *channel = bare_channel();
    int agent = add_agent(0);
    ASSERT_NE(callback_create(channel, "/tmp/.ippui0"), nullptr);
    channel->led = create_led(6);
    channel->preset_dialed = 1;

    records.clear();
    fxo_hook_up(channel, 0);
    EXPECT_EQ(datagrams(agent), std::vector<std::string>());
    EXPECT_EQ(channel->in_use, 1);
    EXPECT_EQ(channel->preset_dialed, 0);
    EXPECT_TRUE(logged("LED gpio 6 level 0"));

    fxo_hook_up(channel, 1);
    EXPECT_EQ(datagrams(agent), std::vector<std::string>({"hd\n"}));

    channel->caller_id = strdup("5551234");
    channel->preset_dialed = 1;
    records.clear();
    fxo_hook_down(channel);
    EXPECT_EQ(datagrams(agent), std::vector<std::string>({"hu\n"}));
    EXPECT_EQ(channel->in_use, 0);
    EXPECT_EQ(channel->caller_id, nullptr);
    EXPECT_EQ(channel->preset_dialed, 0);
    EXPECT_TRUE(logged("LED gpio 6 level 1"));

    // Without an LED the line still tells the agent.
    destroy(channel);
    channel = bare_channel();
    ASSERT_NE(callback_create(channel, "/tmp/.ippui0"), nullptr);
    channel->caller_id = strdup("5551234");
    fxo_hook_down(channel);
    EXPECT_EQ(datagrams(agent), std::vector<std::string>({"hu\n"}));
    EXPECT_EQ(channel->caller_id, nullptr);
    log_set_level(DL_INFO);
}

}  // namespace
