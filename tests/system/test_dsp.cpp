// The voice DSP against the simulated board. The daemon's start-up requests and keys found in
// the audio of a stream are watched with the real daemon; prompt playback runs in this process,
// on its own event loop and tick, through the simulator's stream device exactly as the daemon
// drives it (no call state plays a prompt yet), and the simulator reports the frames' pacing.
#include "dsp/audio.h"
#include "platform/device.h"
#include "platform/loop.h"
#include "platform/paths.h"
#include "platform/store.h"
#include "sim_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

class Dsp : public SimBoard {
protected:
    void TearDown() override
    {
        for (dsp_port &p : port) {
            dsp_stop_music(&p);
            if (p.ctl_fd >= 0)
                dev_close(p.ctl_fd);
            p.ctl_fd = -1;
        }
        if (loop_ready)
            loop_shutdown();
        SimBoard::TearDown();
    }

    // The board with its settings file as given (no store opened here), then the daemon at
    // real speed.
    void start_board(int lines, const std::string &config = "")
    {
        board_start how = sim_and_store(lines);
        how.store = false;
        ASSERT_NO_FATAL_FAILURE(start(how));
        if (!config.empty())
            std::ofstream(path("/etc/ata.conf")) << config;
        ASSERT_NO_FATAL_FAILURE(start_daemon());
    }

    // This process as the daemon's DSP side: the board's root and store, a loop with the
    // playback tick, and port 0 with its control device.
    void become_player()
    {
        ASSERT_EQ(path_set_root(root.c_str()), 0);
        ASSERT_EQ(store_open(nullptr), 0);
        ASSERT_EQ(loop_init(), 0);
        loop_ready = true;
        audio_dev_init();
        for (int i = 0; i < 2; i++) {
            std::memset(&port[i], 0, sizeof port[i]);
            char name[32];
            std::snprintf(name, sizeof name, "/dev/vpdspctl%d", i);
            port[i].ctl_fd = dev_open(name, O_RDWR | O_NONBLOCK);
            ASSERT_GE(port[i].ctl_fd, 0);
            register_audio(&port[i], i);
        }
    }

    // Runs the loop until the port has stopped or finished, within a bound.
    void play_out(dsp_port *p, int max_ms)
    {
        auto end = steady::now() + std::chrono::milliseconds(max_ms);
        for (int round = 0; round < 10000 && p->playing && steady::now() < end; round++)
            loop_run_once(50);
        EXPECT_EQ(p->playing, 0) << "still playing after " << max_ms << " ms";
    }

    void run_ticks(int ticks)
    {
        auto end = steady::now() + std::chrono::milliseconds(ticks * PROMPT_TICK_MS);
        for (int round = 0; round < 10000 && steady::now() < end; round++)
            loop_run_once(10);
    }

    std::vector<uint8_t> file_bytes(const std::string &system_path)
    {
        std::ifstream in(path(system_path), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    void write_file(const std::string &system_path, const std::vector<uint8_t> &bytes)
    {
        std::ofstream(path(system_path), std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }

    dsp_port port[2] = {};
    bool loop_ready = false;
};

TEST_F(Dsp, StartUpConfiguresEachLineAndListensToTheStream)
{
    const struct {
        const char *settings;
        const char *encoder_on;
    } cases[] = {
        {"", "00000007"},  // keys out of band by default
        {"ENDPOINT_TYPE=SIP\nINBAND_DTMF=1\n", "00000003"},
        {"ENDPOINT_TYPE=SIP\nINBAND_DTMF=0\n", "00000007"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        ASSERT_NO_FATAL_FAILURE(start_board(2, std::string("TELPORT=2\n") + c.settings));
        for (int line = 0; line < 2; line++) {
            std::string dsp = "dsp" + std::to_string(line);
            expect("^[0-9]+ " + dsp + " rx ioctl 0x40045648 0000 03c0 0000 0000 -> 0$");
            expect("^[0-9]+ " + dsp + " rx ioctl 0x4004560f 00000002 -> 0$");
            expect("^[0-9]+ " + dsp + " rx ioctl 0x4004560f " + c.encoder_on + " -> 0$");
            // Every line listens to the same stream.
            expect("^[0-9]+ stream1 rx open [0-9]+ rdonly");
            expect("^[0-9]+ stream1 rx ioctl 0x40045609 00010050 -> 0$");
        }
        EXPECT_EQ(stop_ata(), 0);
        stop_sim();
    }
}

TEST_F(Dsp, KeysInTheAudioReachTheLinesKeyInput)
{
    // Four lines, all reading the one stream device their detector opens: each key once.
    ASSERT_NO_FATAL_FAILURE(start_board(4));
    for (int line = 0; line < 4; line++)
        expect("^[0-9]+ stream1 rx ioctl 0x40045609 00010050 -> 0$");
    expect_log(": start-up done$");
    command("dtmf 1 5#*0D 100");
    for (const char *key : {"key=5 5", "key=11 #", "key=10 \\*", "key=0 0"})
        expect_log(std::string(": ") + key + "$");
    expect("^[0-9]+ stream1 tx audio end: ");
    size_t first = ata_log.find(": key=5 5\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(ata_log.find(": key=5 5\n", first + 1), std::string::npos) << "one key, one event";
    // 'D' is found too, but its code is no key of the line.
    EXPECT_EQ(ata_log.find("key=20"), std::string::npos);
    EXPECT_NE(ata_log.find("pre_detect: D"), std::string::npos);

    // Too weak to be a key.
    size_t before = ata_log.size();
    command("dtmf 1 5 200 2000");
    expect("^[0-9]+ stream1 tx audio end: ");
    settle();
    EXPECT_EQ(ata_log.find("key=", before), std::string::npos);
}

TEST_F(Dsp, MissingStreamLeavesTheLinesWorking)
{
    ASSERT_NO_FATAL_FAILURE(start_board(1));  // no vpdsp1 on a one-line board
    expect_log("cannot open vpdsp1$");
    expect_log(": start-up done$");
    command("key 0 7");
    expect_log(": key=7 7$");
}

TEST_F(Dsp, PromptGoesOutInFramesOnTheTick)
{
    ASSERT_NO_FATAL_FAILURE(start_sim(2));
    ASSERT_NO_FATAL_FAILURE(become_player());
    std::vector<uint8_t> prompt(800);
    for (size_t i = 0; i < prompt.size(); i++)
        prompt[i] = static_cast<uint8_t>(i * 7);
    write_file("/usr/au/test.au", prompt);

    ivr(&port[0], "/usr/au/test", 0);
    expect("^[0-9]+ stream0 rx ioctl 0x40045609 00010050 -> 0$");
    play_out(&port[0], 2000);
    std::string line = expect("^[0-9]+ stream0 rx frames end \\(pause\\): ");
    EXPECT_NE(line.find("10 frames, 800 audio bytes, bursts 4 4 2,"), std::string::npos) << line;
    EXPECT_NE(line.find(", 0 bad"), std::string::npos) << line;  // sequence +1, timestamp +40
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex("burst gaps ([0-9]+)-([0-9]+) ms")));
    EXPECT_GE(std::stoi(m[1]), 30);
    EXPECT_LE(std::stoi(m[2]), 60);
    EXPECT_EQ(captured(0, 0, 800), prompt);
    std::string list = command("frames 0 list 2");
    EXPECT_NE(list.find("seq 8 ts 360"), std::string::npos) << list;
    EXPECT_NE(list.find("seq 9 ts 400"), std::string::npos) << list;

    dsp_stop_music(&port[0]);
    expect("^[0-9]+ stream0 rx ioctl 0x40045609 00ff0000 -> 0$");
    expect("^[0-9]+ stream0 rx close ");
}

TEST_F(Dsp, RepeatingPromptAndTwoPortsOnOneTick)
{
    ASSERT_NO_FATAL_FAILURE(start_sim(2));
    ASSERT_NO_FATAL_FAILURE(become_player());
    std::vector<uint8_t> prompt(100);
    for (size_t i = 0; i < prompt.size(); i++)
        prompt[i] = static_cast<uint8_t>(0x20 + i);
    write_file("/usr/au/music.au", prompt);

    ivr(&port[0], "/usr/au/music", 1);
    ivr(&port[1], "/usr/au/music", 1);
    run_ticks(5);
    dsp_stop_music(&port[0]);
    std::string line = expect("^[0-9]+ stream0 rx frames end \\(codec off\\): ");
    EXPECT_NE(line.find(", 0 bad"), std::string::npos) << line;
    EXPECT_NE(line.find("bursts 4x"), std::string::npos) << line;
    // Each pass: the 80 first bytes, then the last 20 filled up with A-law silence.
    std::vector<uint8_t> twice(320, ALAW_SILENCE);
    for (size_t at : {size_t{0}, size_t{160}})
        std::copy(prompt.begin(), prompt.end(), twice.begin() + static_cast<long>(at));
    EXPECT_EQ(captured(0, 0, 320), twice);

    // The other port goes on: the tick stops only with the last one.
    EXPECT_EQ(audio_dev.timer_running, 1);
    command("frames 1 clear");
    run_ticks(3);
    EXPECT_NE(command("frames 1").find("running: "), std::string::npos);
    dsp_stop_music(&port[1]);
    EXPECT_EQ(audio_dev.timer_running, 0);
    expect("^[0-9]+ stream1 rx frames end \\(codec off\\): ");
}

TEST_F(Dsp, PromptInTheBoardsLanguageOrTheFallback)
{
    ASSERT_NO_FATAL_FAILURE(start_sim(2));
    ASSERT_NO_FATAL_FAILURE(become_player());
    const struct {
        const char *lang;
        const char *file;
    } cases[] = {{"en", "/usr/au/passwd.en"},
                 {"", "/usr/au/passwd.au"},
                 {"xx", "/usr/au/passwd.au"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lang);
        if (*c.lang)
            setsyscfg("LANG", c.lang);
        else
            store_unset("LANG");
        command("frames 0 clear");
        ivr(&port[0], "/usr/au/passwd", 0);
        std::vector<uint8_t> expected = file_bytes(c.file);
        ASSERT_FALSE(expected.empty());
        play_out(&port[0], 5000);
        EXPECT_EQ(captured(0, 0, expected.size()), expected);
        dsp_stop_music(&port[0]);
    }
}

TEST_F(Dsp, AddressSpokenDigitByDigitStopsByItself)
{
    ASSERT_NO_FATAL_FAILURE(start_sim(2));
    ASSERT_NO_FATAL_FAILURE(become_player());
    const struct {
        const char *text;
        std::vector<const char *> heard;
    } cases[] = {
        {"10.0.0.1", {"1", "0", "dot", "0", "dot", "0", "dot", "1"}},
        {"1a2", {"1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        command("frames 0 clear");
        std::snprintf(port[0].lang, sizeof port[0].lang, "en");
        ASSERT_EQ(dsp_play_digit(&port[0], c.text), 0);
        expect("^[0-9]+ dsp0 rx ioctl 0x40045601 00000000 -> 0$");
        std::vector<uint8_t> expected;
        for (const char *name : c.heard) {
            std::vector<uint8_t> one = file_bytes(std::string("/usr/au/digit/") + name + ".en");
            ASSERT_FALSE(one.empty()) << name;
            one.resize((one.size() + 79) / 80 * 80, ALAW_SILENCE);
            expected.insert(expected.end(), one.begin(), one.end());
        }
        // Ends by itself: the stream is put back and closed without a stop from here.
        auto end = steady::now() + std::chrono::seconds(10);
        for (int round = 0; round < 10000 && port[0].stream_fd >= 0 && steady::now() < end; round++)
            loop_run_once(50);
        ASSERT_EQ(port[0].stream_fd, -1);
        expect("^[0-9]+ stream0 rx ioctl 0x40045609 00ff0000 -> 0$");
        std::string line = expect("^[0-9]+ stream0 rx frames end \\(codec off\\): ");
        EXPECT_NE(line.find(std::to_string(expected.size() / 80) + " frames"), std::string::npos)
            << line;
        EXPECT_NE(line.find(", 0 bad"), std::string::npos) << line;
        EXPECT_EQ(captured(0, 0, expected.size()), expected);
        EXPECT_EQ(audio_dev.timer_running, 0);
    }
}

}  // namespace
