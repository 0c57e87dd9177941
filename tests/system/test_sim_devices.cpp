// The simulator's DSP and GPIO devices, driven through the daemon's own device layer as the
// daemon drives them: requests with their argument bytes and chosen failures, key reports in
// their layout, GPIO levels and interrupt records, prompt frames captured with their pacing,
// and DTMF audio fed to a reader of a stream device.
#include "sim_support.h"

#include "platform/device.h"
#include "platform/loop.h"
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <string>
#include <vector>

namespace {

constexpr uint32_t req_tone = 0x40045601;
constexpr uint32_t req_codec = 0x40045609;
constexpr uint32_t req_gpio_state = 0x40045652;
constexpr int codec_alaw = 0x10050;
constexpr int codec_end = 0xff0000;
constexpr double pi = 3.141592653589793;

void put_u16(uint8_t *p, unsigned v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

unsigned get_u16(const uint8_t *p)
{
    return static_cast<unsigned>(p[0] | p[1] << 8);
}

uint32_t get_u32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The daemon's expander, as G.711 describes it in the common 16-bit scaling.
int alaw_to_linear(uint8_t a)
{
    a ^= 0x55;
    int mantissa = (a & 0x0F) << 4;
    int segment = (a & 0x70) >> 4;
    int v = segment == 0 ? mantissa + 8 : (mantissa + 0x108) << (segment > 1 ? segment - 1 : 0);
    return (a & 0x80) ? v : -v;
}

// Amplitude of the component at hz in the samples, by the Goertzel recurrence.
double tone_amplitude(const std::vector<int> &samples, double hz)
{
    double k = 2 * std::cos(2 * pi * hz / 8000.0);
    double s1 = 0, s2 = 0;
    for (int x : samples) {
        double s = x + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    double power = s1 * s1 + s2 * s2 - k * s1 * s2;
    return 2 * std::sqrt(power > 0 ? power : 0) / static_cast<double>(samples.size());
}

// A prompt being played as the daemon plays one: 80 bytes a frame, byte i of the prompt
// being i.
struct player {
    int fd;
    int sent;
    uint8_t seq;
    uint16_t ts;
};

void next_frame(player *p, uint8_t *f)
{
    std::memset(f, 0, 128);
    p->ts = static_cast<uint16_t>(p->ts + 40);
    f[0] = 1;
    f[2] = 40;
    f[3] = p->seq++;
    put_u16(f + 4, p->ts);
    for (int k = 0; k < 40; k++) {
        int at = p->sent * 80 + 2 * k;
        f[7 + 2 * k] = static_cast<uint8_t>(at);  // the earlier sample, in the high byte
        f[6 + 2 * k] = static_cast<uint8_t>(at + 1);
    }
    p->sent++;
}

class SimDevices : public SimBoard {
protected:
    void SetUp() override
    {
        start_sim(2);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(path_set_root(root.c_str()), 0);
        dev_set_timeout(2000);
    }

    void TearDown() override
    {
        for (int fd : fds)
            dev_close(fd);
        fds.clear();
        SimBoard::TearDown();
        path_set_root("/");
    }

    int open_dev(const char *path, int flags)
    {
        int fd = dev_open(path, flags);
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }

    void close_dev(int fd)
    {
        for (size_t i = 0; i < fds.size(); i++)
            if (fds[i] == fd)
                fds.erase(fds.begin() + static_cast<long>(i));
        dev_close(fd);
    }

    // One read of a record the device sends within the deadline; -1 with ETIMEDOUT if none.
    ssize_t read_record(int fd, uint8_t *buf, size_t n, int deadline_ms = 3000)
    {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, deadline_ms) <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        return dev_read(fd, buf, n);
    }

    int ioctl_int(int fd, uint32_t request, int value)
    {
        uint8_t arg[4];
        put_u32(arg, static_cast<uint32_t>(value));
        return dev_ioctl(fd, request, arg, sizeof arg);
    }

    std::vector<int> fds;
};

TEST_F(SimDevices, RequestsRoundTripWithTheirArgumentsAndChosenFailures)
{
    int fd = open_dev("/dev/vpdspctl0", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    expect("^[0-9]+ dsp0 rx open 1 rdwr nonblock$");

    EXPECT_EQ(ioctl_int(fd, req_tone, 1), 0);
    expect("^[0-9]+ dsp0 rx ioctl 0x40045601 00000001 -> 0$");

    // The GPIO state request reads a word back into its record.
    command("dsp-gpio 0 0x1234");
    uint8_t rec[8] = {};
    put_u16(rec, 0xA0);
    ASSERT_EQ(dev_ioctl(fd, req_gpio_state, rec, sizeof rec), 0) << std::strerror(errno);
    EXPECT_EQ(get_u16(rec), 0xA0u);
    EXPECT_EQ(get_u16(rec + 2), 0x1234u);
    expect("^[0-9]+ dsp0 rx ioctl 0x40045652 00a0 0000 0000 0000 -> 0 back 00a0 1234 0000 0000$");

    struct failure_case {
        const char *setup;  // a command run first, or null
        uint32_t request;
        int value;
        int want_errno;  // 0: the request succeeds
        const char *timeline;
    } cases[] = {
        {"fail dsp0 tone EBUSY", req_tone, 2, EBUSY, "0x40045601 00000002 -> -1 EBUSY$"},
        {nullptr, req_tone, 2, 0, "0x40045601 00000002 -> 0$"},  // it failed only once
        {"fail dsp0 0x4004560f ENODEV 2", 0x4004560f, 3, ENODEV,
         "0x4004560f 00000003 -> -1 ENODEV$"},
        {nullptr, 0x4004560f, 3, ENODEV, "0x4004560f 00000003 -> -1 ENODEV$"},
        {nullptr, 0x4004560f, 3, 0, "0x4004560f 00000003 -> 0$"},
        {"fail dsp0 any 22", req_tone, 0, EINVAL, "0x40045601 00000000 -> -1 EINVAL$"},
        {nullptr, 0x40045699, 0, ENOTTY, "0x40045699 00000000 -> -1 ENOTTY$"},  // unknown
        {nullptr, req_codec, codec_alaw, ENOTTY,
         "0x40045609 00010050 -> -1 ENOTTY$"},  // a stream's
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.timeline);
        if (c.setup)
            command(c.setup);
        errno = 0;
        int rc = ioctl_int(fd, c.request, c.value);
        EXPECT_EQ(rc, c.want_errno ? -1 : 0);
        EXPECT_EQ(c.want_errno ? errno : 0, c.want_errno);
        expect(std::string("^[0-9]+ dsp0 rx ioctl ") + c.timeline);
    }

    // A failed request leaves the caller's argument as it was.
    command("fail dsp0 gpio-state EIO");
    uint8_t kept[8] = {0xA0, 0, 0x55, 0x55, 0, 0, 0, 0};
    EXPECT_EQ(dev_ioctl(fd, req_gpio_state, kept, sizeof kept), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(get_u16(kept + 2), 0x5555u);

    // Opens fail too, with the errno chosen, and only as often as asked.
    command("fail 1 open ENODEV");
    EXPECT_EQ(dev_open("/dev/vpdspctl1", O_RDWR), -1);
    EXPECT_EQ(errno, ENODEV);
    expect("^[0-9]+ dsp1 rx open 1 rdwr -> -1 ENODEV$");
    int again = open_dev("/dev/vpdspctl1", O_RDWR);
    EXPECT_GE(again, 0) << std::strerror(errno);

    // A request left unanswered times the daemon out, and that open is spoiled after it.
    dev_set_timeout(300);
    command("fail dsp1 tone hang");
    EXPECT_EQ(ioctl_int(again, req_tone, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(ioctl_int(again, req_tone, 1), -1);
    EXPECT_EQ(errno, EIO);
    expect("^[0-9]+ dsp1 rx ioctl 0x40045601 00000001 -> no answer$");

    // Two opens of one device at once: each is answered on its own connections, and closing
    // one leaves the other working.
    int second = open_dev("/dev/vpdspctl0", O_RDWR | O_NONBLOCK);
    ASSERT_GE(second, 0) << std::strerror(errno);
    expect("^[0-9]+ dsp0 rx open 2 rdwr nonblock$");
    EXPECT_EQ(ioctl_int(second, req_tone, 0x80808004), 0);
    expect("^[0-9]+ dsp0 rx ioctl 0x40045601 80808004 -> 0$");
    close_dev(fd);
    expect("^[0-9]+ dsp0 rx close 1$");
    EXPECT_EQ(ioctl_int(second, req_tone, 0), 0);
    expect("^[0-9]+ dsp0 rx ioctl 0x40045601 00000000 -> 0$");
}

TEST_F(SimDevices, KeyReportsReachAReaderInTheirLayout)
{
    int fd = open_dev("/dev/vpdspctl0", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    auto next_report = [&](uint8_t *msg) {
        std::memset(msg, 0xCC, 200);
        ssize_t n = read_record(fd, msg, 200);
        EXPECT_EQ(n, 128) << std::strerror(errno);
        return n;
    };
    uint8_t msg[200];

    command("key 0 5#");
    ASSERT_EQ(next_report(msg), 128);
    EXPECT_EQ(msg[0], 0xEA);
    EXPECT_EQ(msg[1] & 0x10, 0);
    EXPECT_EQ(msg[6], 5);
    EXPECT_EQ(msg[7], 0);
    unsigned first_ts = get_u16(msg + 4);
    auto first_at = std::chrono::steady_clock::now();
    ASSERT_EQ(next_report(msg), 128);
    EXPECT_EQ(msg[6], 11);  // '#'
    // Stamped 100 ms after the first, at 4 ticks a millisecond.
    EXPECT_EQ((get_u16(msg + 4) - first_ts) & 0xffff, 400u);
    expect("^[0-9]+ dsp0 tx key 5 code 5 ts [0-9]+$");
    expect("^[0-9]+ dsp0 tx key # code 11 ts [0-9]+$");

    // A held key: the same report again and again, 2 ms apart.
    command("key 0 7 3 2");
    unsigned prev = 0;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(next_report(msg), 128);
        EXPECT_EQ(msg[6], 7);
        if (i > 0) {
            EXPECT_EQ((get_u16(msg + 4) - prev) & 0xffff, 8u);
        }
        prev = get_u16(msg + 4);
    }
    // The counter runs with time: what passed since the first report shows in the stamps.
    command("key 0 1");
    ASSERT_EQ(next_report(msg), 128);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                          first_at)
                    .count();
    double ticks = static_cast<double>((get_u16(msg + 4) - first_ts) & 0xffff);
    EXPECT_NEAR(ticks / 4, ms, 60) << "ticks " << ticks << " over " << ms << " ms";

    // A report with bit 4 set, for the daemon to ignore.
    command("key-ignored 0 3");
    ASSERT_EQ(next_report(msg), 128);
    EXPECT_EQ(msg[0], 0xEA);
    EXPECT_EQ(msg[1] & 0x10, 0x10);
    EXPECT_EQ(msg[6], 3);

    // The counter is 16 bits and wraps.
    command("dsp-clock 65500");
    command("key 0 9 2 20");
    ASSERT_EQ(next_report(msg), 128);
    unsigned before_wrap = get_u16(msg + 4);
    ASSERT_EQ(next_report(msg), 128);
    EXPECT_EQ(get_u16(msg + 4), (before_wrap + 80) & 0xffff);
    EXPECT_LT(get_u16(msg + 4), before_wrap);

    // Failed reads: each error record fails one read, then reports come through again.
    command("readfail 0 2 EIO");
    command("key 0 0");
    for (int i = 0; i < 2; i++) {
        errno = 0;
        EXPECT_EQ(read_record(fd, msg, 200), -1);
        EXPECT_EQ(errno, EIO);
    }
    ASSERT_EQ(next_report(msg), 128);
    EXPECT_EQ(msg[6], 0);

    // Nobody to report to: the command says so.
    EXPECT_NE(command("key 1 5", true).find("error dsp1 is not open"), std::string::npos);
}

TEST_F(SimDevices, GpioLevelsRecordsAndInterrupts)
{
    int fd = open_dev("/dev/gpio", O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    auto write_line = [&](uint32_t line, int value) {
        uint8_t rec[8] = {};
        put_u32(rec, line);
        rec[4] = static_cast<uint8_t>(value);
        return dev_ioctl(fd, 1, rec, sizeof rec);
    };
    auto read_line = [&](uint32_t line) {
        uint8_t rec[8] = {};
        put_u32(rec, line);
        rec[4] = 0xFF;
        int rc = dev_ioctl(fd, 0, rec, sizeof rec);
        return rc < 0 ? -1 : rec[4];
    };
    auto irq_request = [&](uint32_t request, uint32_t a, uint32_t b, size_t len) {
        uint8_t rec[8] = {};
        put_u32(rec, a);
        put_u32(rec + 4, b);
        return dev_ioctl(fd, request, rec, len);
    };

    ASSERT_EQ(write_line(5, 1), 0) << std::strerror(errno);
    expect("^[0-9]+ gpio rx write line 5 = 1$");
    EXPECT_EQ(read_line(5), 1);
    expect("^[0-9]+ gpio rx read line 5 = 1$");
    ASSERT_EQ(write_line(5, 0), 0);
    expect("^[0-9]+ gpio rx write line 5 = 0$");
    std::smatch m;
    std::string shown = command("gpio 5");
    ASSERT_TRUE(std::regex_search(shown, m,
                                  std::regex("line 5 = 0 output, 2 writes, 1 reads, "
                                             "changes \\(ms\\): 1 at ([0-9]+) 0 at ([0-9]+)")))
        << shown;
    EXPECT_LE(std::stol(m[1]), std::stol(m[2]));

    // Inputs the board drives, as the daemon reads them.
    command("gpio-set 7 1");
    expect("^[0-9]+ gpio input line 7 = 1$");
    EXPECT_EQ(read_line(7), 1);

    // Refused: a line the driver does not have, and a write failed on demand (level kept).
    EXPECT_EQ(read_line(40), -1);
    EXPECT_EQ(errno, EINVAL);
    command("fail gpio write EIO");
    EXPECT_EQ(write_line(5, 1), -1);
    EXPECT_EQ(errno, EIO);
    expect("^[0-9]+ gpio rx write line 5 = 1 -> -1 EIO$");
    EXPECT_EQ(read_line(5), 0);

    // Interrupts: enabled for line 7, each one a 4-byte record with the line's bit.
    ASSERT_EQ(irq_request(0x80, 1u << 7, 1, 8), 0);
    ASSERT_EQ(irq_request(0x81, 1, 0, 4), 0);
    ASSERT_EQ(irq_request(0x83, 10, 0, 4), 0);
    expect("^[0-9]+ gpio rx irq mask 0x00000080 enable 1$");
    expect("^[0-9]+ gpio rx irq setting A 1$");
    expect("^[0-9]+ gpio rx irq setting B 10$");
    command("irq 7 2");
    for (int i = 0; i < 2; i++) {
        uint8_t rec[16];
        std::memset(rec, 0xCC, sizeof rec);
        ASSERT_EQ(read_record(fd, rec, sizeof rec), 4) << std::strerror(errno);
        EXPECT_EQ(get_u32(rec), 1u << 7);
    }
    expect("^[0-9]+ gpio tx irq line 7$");
    EXPECT_NE(command("irq 8", true).find("error"), std::string::npos);
    ASSERT_EQ(irq_request(0x80, 1u << 7, 0, 8), 0);
    EXPECT_NE(command("irq 7", true).find("error"), std::string::npos);
}

TEST_F(SimDevices, PromptFramesAreCapturedWithTheirPacing)
{
    int fd = open_dev("/dev/vpdsp0", O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(ioctl_int(fd, req_codec, codec_alaw), 0);
    expect("^[0-9]+ stream0 rx ioctl 0x40045609 00010050 -> 0$");

    // Ten frames of a known prompt on the daemon's own 40 ms tick: 4, 4, then 2.
    player play = {fd, 0, 0, 0};
    ASSERT_EQ(loop_init(), 0);
    register_itimer(&play, [](void *ctx) {
        player *p = static_cast<player *>(ctx);
        for (int i = 0; i < 4 && p->sent < 10; i++) {
            uint8_t f[128];
            next_frame(p, f);
            dev_write(p->fd, f, sizeof f);
        }
    });
    start_itimer(40, 40);
    for (int round = 0; round < 100 && play.sent < 10; round++)
        loop_run_once(100);
    stop_itimer();
    loop_shutdown();
    ASSERT_EQ(play.sent, 10);

    std::string line = expect("^[0-9]+ stream0 rx frames end \\(pause\\): ");
    EXPECT_NE(line.find("10 frames, 800 audio bytes, bursts 4 4 2, burst gaps"), std::string::npos)
        << line;
    EXPECT_NE(line.find(", 0 bad"), std::string::npos) << line;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m,
                                  std::regex("burst gaps ([0-9]+)-([0-9]+) ms, "
                                             "([0-9.]+) frames/s")))
        << line;
    EXPECT_GE(std::stoi(m[1]), 30);
    EXPECT_LE(std::stoi(m[2]), 60);
    EXPECT_NEAR(std::stod(m[3]), 100, 25);

    // The audio in the order played: the high byte of each word first.
    std::string audio = command("frames 0 audio 0 6");
    EXPECT_NE(audio.find("00 01 02 03 04 05"), std::string::npos) << audio;
    audio = command("frames 0 audio 798 2");
    EXPECT_NE(audio.find("1e 1f"), std::string::npos) << audio;  // bytes 798 and 799

    // A frame out of sequence is counted and named; ending the codec ends the run.
    uint8_t f[128];
    next_frame(&play, f);
    dev_write(fd, f, sizeof f);
    play.seq = static_cast<uint8_t>(play.seq + 3);
    next_frame(&play, f);
    dev_write(fd, f, sizeof f);
    ASSERT_EQ(ioctl_int(fd, req_codec, codec_end), 0);
    line = expect("^[0-9]+ stream0 rx frames end \\(codec off\\): ");
    EXPECT_NE(line.find("2 frames"), std::string::npos) << line;
    EXPECT_NE(line.find("1 bad: frame 1: seq 14 after 10"), std::string::npos) << line;
    EXPECT_NE(command("frames 0").find("12 frames in 2 runs"), std::string::npos);
}

TEST_F(SimDevices, DtmfAudioIsFedToAStreamReader)
{
    // Nobody reads the stream yet: nothing to feed.
    EXPECT_NE(command("dtmf 1 5", true).find("error nobody reads stream1"), std::string::npos);

    int fd = open_dev("/dev/vpdsp1", O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(ioctl_int(fd, req_codec, codec_alaw), 0);

    const double rows[] = {697, 770, 852, 941};
    const double cols[] = {1209, 1336, 1477, 1633};
    struct key_case {
        char key;
        double row;
        double col;
    } keys[] = {{'5', 770, 1336}, {'#', 941, 1477}, {'1', 697, 1209}, {'D', 941, 1633}};
    int next_seq = -1;
    unsigned next_ts = 0;
    for (const key_case &k : keys) {
        SCOPED_TRACE(std::string("key ") + k.key);
        command(std::string("dtmf 1 ") + k.key + " 100 6000");
        std::vector<int> samples;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 10; i++) {
            uint8_t f[200];
            ASSERT_EQ(read_record(fd, f, sizeof f), 128) << std::strerror(errno);
            EXPECT_EQ(f[0], 1);
            EXPECT_EQ(f[2], 40);
            if (next_seq >= 0 && i > 0) {
                EXPECT_EQ(f[3], next_seq);
                EXPECT_EQ(get_u16(f + 4), next_ts);
            }
            next_seq = (f[3] + 1) & 0xff;
            next_ts = (get_u16(f + 4) + 40) & 0xffff;
            for (int w = 0; w < 40; w++) {
                samples.push_back(alaw_to_linear(f[7 + 2 * w]));
                samples.push_back(alaw_to_linear(f[6 + 2 * w]));
            }
        }
        // 100 ms of audio comes at its own pace, not in one burst.
        double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                start)
                          .count();
        EXPECT_GE(took, 60);
        expect(std::string("^[0-9]+ stream1 tx dtmf [") + k.key + "] ");
        expect("^[0-9]+ stream1 tx audio end: 10 frames, 0 dropped, 0 with no reader$");
        EXPECT_NEAR(tone_amplitude(samples, k.row), 6000, 300);
        EXPECT_NEAR(tone_amplitude(samples, k.col), 6000, 300);
        for (double hz : rows)
            if (hz != k.row) {
                EXPECT_LT(tone_amplitude(samples, hz), 450) << hz << " Hz";
            }
        for (double hz : cols)
            if (hz != k.col) {
                EXPECT_LT(tone_amplitude(samples, hz), 450) << hz << " Hz";
            }
    }

    // A file's bytes go out in their order, the earlier of each pair in the word's high byte.
    std::string file = root + "/prompt.alaw";
    {
        std::string bytes;
        for (int i = 0; i < 160; i++)
            bytes.push_back(static_cast<char>(i));
        FILE *f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    command("feed-file 1 " + file);
    for (int i = 0; i < 2; i++) {
        uint8_t f[128];
        ASSERT_EQ(read_record(fd, f, sizeof f), 128);
        for (int w = 0; w < 40; w++) {
            EXPECT_EQ(f[7 + 2 * w], i * 80 + 2 * w);
            EXPECT_EQ(f[6 + 2 * w], i * 80 + 2 * w + 1);
        }
    }
    expect("^[0-9]+ stream1 tx audio end: 2 frames, 0 dropped, 0 with no reader$");

    // Silence carries no tone at all.
    command("feed-silence 1 50");
    std::vector<int> quiet_samples;
    for (int i = 0; i < 5; i++) {
        uint8_t f[128];
        ASSERT_EQ(read_record(fd, f, sizeof f), 128);
        for (int w = 0; w < 40; w++) {
            quiet_samples.push_back(alaw_to_linear(f[7 + 2 * w]));
            quiet_samples.push_back(alaw_to_linear(f[6 + 2 * w]));
        }
    }
    for (double hz : rows)
        EXPECT_LT(tone_amplitude(quiet_samples, hz), 20);
}

}  // namespace
