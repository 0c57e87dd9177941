// Tones, detection modes, the DSP's GPIO and prompt playback against a stand-in for the DSP
// driver: a thread of the test serves the control and stream nodes over the device protocol,
// records every request and fails the ones a test asks it to. Prompt frames are read straight
// off the stream's connection after each 40 ms tick of the manual clock.
#include "dsp/audio.h"
#include "platform/device.h"
#include "platform/devproto.h"
#include "platform/loop.h"
#include "platform/store.h"

#include "board_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Milliseconds allowed for a device layer answer and for the first message of a new connection.
// The serving thread gives up after four times this, 20 seconds, without traffic.
constexpr int kWaitMs = 5000;

// One ioctl as it arrived. null_arg is taken from the header's result field, where 1 marks a
// request made with a null argument.
struct request {
    std::string device;
    uint32_t number;
    bool null_arg;
    std::vector<uint8_t> arg;
};

// One open of a node: the connections as the device sees them.
struct open_rec {
    std::string device;
    uint64_t id = 0;
    // The serving thread does not poll this side; the test reads prompt frames from it directly.
    int data_fd = -1;
    int ctl_fd = -1;
    // Set when the control side hangs up. The entry and both descriptors stay until stop, so a
    // test can still read what was sent before the close.
    bool closed = false;
};

// An open arrives as two connections with the same id, one for data and one for control.
// take_connection pairs them into opens, and serve then polls the control sides for requests. The
// mutex guards what the test and the thread share while both run: opens, log, failures, refused
// and gpio_state. listeners is filled before the thread starts, and pending is the thread's own
// until stop has joined it.
class fake_dsp {
public:
    ~fake_dsp() { stop(); }

    void start(const std::string &root, const std::vector<std::string> &devices)
    {
        ASSERT_EQ(pipe2(wake, O_CLOEXEC), 0);
        for (const std::string &d : devices) {
            int fd = device_node(root + d, 16);
            ASSERT_GE(fd, 0) << root + d;
            // Keyed by descriptor, so that a new connection can be traced to the device it was
            // made for.
            listeners[fd] = d;
        }
        thread = std::thread([this] { serve(); });
    }

    void stop()
    {
        if (!thread.joinable())
            return;
        char c = 0;
        (void)!write(wake[1], &c, 1);
        thread.join();
        for (auto &[fd, name] : listeners)
            close(fd);
        // Includes the opens already marked closed, because answer leaves their descriptors open.
        for (open_rec &o : opens) {
            if (o.data_fd >= 0)
                close(o.data_fd);
            if (o.ctl_fd >= 0)
                close(o.ctl_fd);
        }
        // Connections whose other half never arrived.
        for (auto &[fd, waiting] : pending)
            close(fd);
        close(wake[0]);
        close(wake[1]);
    }

    std::vector<request> requests()
    {
        // Returns a copy, so the test can look through it while the thread goes on recording.
        std::lock_guard<std::mutex> lock(m);
        return log;
    }
    void forget()
    {
        std::lock_guard<std::mutex> lock(m);
        log.clear();
    }
    // The next request with this number fails with err.
    void fail(uint32_t number, int err)
    {
        std::lock_guard<std::mutex> lock(m);
        // Errors queue up per request number, whichever device the request goes to, and each
        // matching request uses up one. An error of 0 takes a turn but lets its request succeed.
        failures[number].push_back(err);
    }
    void refuse_opens(const std::string &device, int err)
    {
        std::lock_guard<std::mutex> lock(m);
        // Unlike fail, this holds for every later open of the device until it is set to 0.
        refused[device] = err;
    }
    void set_gpio_state(uint16_t word)
    {
        std::lock_guard<std::mutex> lock(m);
        gpio_state = word;
    }
    std::vector<open_rec> opens_of(const std::string &device)
    {
        std::lock_guard<std::mutex> lock(m);
        std::vector<open_rec> out;
        for (const open_rec &o : opens)
            if (o.device == device)
                out.push_back(o);
        return out;
    }

private:
    // The first connection of an open, waiting in pending for the one with the same id.
    struct half {
        std::string device;
        uint32_t role;
        uint64_t id;
    };

    void serve()
    {
        for (int round = 0; round < 1000000; round++) {
            std::vector<pollfd> fds = {{wake[0], POLLIN, 0}};
            {
                std::lock_guard<std::mutex> lock(m);
                for (auto &[fd, name] : listeners)
                    fds.push_back({fd, POLLIN, 0});
                // A closed control side must be left out: poll would report its hang-up at once in
                // each round and the loop would spin.
                for (const open_rec &o : opens)
                    if (!o.closed)
                        fds.push_back({o.ctl_fd, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), kWaitMs * 4) <= 0 || (fds[0].revents & POLLIN))
                return;
            for (size_t i = 1; i < fds.size(); i++) {
                if (!fds[i].revents)
                    continue;
                if (listeners.count(fds[i].fd))
                    take_connection(fds[i].fd);
                else
                    answer(fds[i].fd);
            }
        }
    }

    void take_connection(int lfd)
    {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        pollfd p = {fd, POLLIN, 0};
        devproto_header h;
        uint8_t id[DEVPROTO_OPEN_ID_SIZE];
        // Receives only after poll has found something, so a client that connects and stays silent
        // holds the thread for a bounded time. A message of the wrong kind or size drops the
        // connection.
        if (poll(&p, 1, kWaitMs) <= 0 || devproto_recv(fd, &h, id, sizeof id) != sizeof id ||
            h.kind != DEVPROTO_OPEN) {
            close(fd);
            return;
        }
        half mine = {listeners[lfd], h.req, devproto_get_u64(id)};
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->second.id != mine.id)
                continue;
            int other = it->first;
            // The iterator is dead after this, so the descriptor was copied first and each path
            // below returns without continuing the loop.
            pending.erase(it);
            // The role of the newcomer settles both sides, so the two connections may arrive in
            // either order.
            int data = mine.role == DEVPROTO_ROLE_DATA ? fd : other;
            int ctl = data == fd ? other : fd;
            int err;
            {
                std::lock_guard<std::mutex> lock(m);
                // count comes first because indexing alone would insert an entry for the device.
                err = refused.count(mine.device) ? refused[mine.device] : 0;
            }
            // A refusal carries the errno in the request field and -1 as the result; both are 0
            // when the open succeeds.
            devproto_header answer = {DEVPROTO_OPENED, static_cast<uint32_t>(err), err ? -1 : 0, 0};
            if (err) {
                devproto_send(ctl, &answer, nullptr);
                devproto_send(data, &answer, nullptr);
                close(ctl);
                close(data);
                return;
            }
            // take_frames reads until nothing is left, and on a blocking socket that last read
            // would hang the test.
            fcntl(data, F_SETFL, fcntl(data, F_GETFL) | O_NONBLOCK);
            {
                std::lock_guard<std::mutex> lock(m);
                // Recorded before either answer goes out, so a test whose open has returned finds
                // it in opens_of.
                opens.push_back({mine.device, mine.id, data, ctl, false});
            }
            // Control first: the daemon may hang up as soon as it has the data answer.
            devproto_send(ctl, &answer, nullptr);
            devproto_send(data, &answer, nullptr);
            return;
        }
        // No partner yet: this half waits for the connection that brings the same id.
        pending[fd] = mine;
    }

    void answer(int ctl)
    {
        devproto_header h;
        uint8_t arg[DEV_SIM_ARG_MAX];
        ssize_t n = devproto_recv(ctl, &h, arg, sizeof arg);
        // Taken after the receive, so the test is not locked out while a message is being read.
        std::lock_guard<std::mutex> lock(m);
        open_rec *o = nullptr;
        for (open_rec &r : opens)
            if (r.ctl_fd == ctl && !r.closed)
                o = &r;
        if (!o)
            return;
        if (n < 0 || h.kind == 0) {
            // Only marked. The data side stays readable, which lets a test see the last frames and
            // then the hang-up.
            o->closed = true;
            return;
        }
        if (h.kind != DEVPROTO_IOCTL)
            return;
        // Recorded before it is decided whether the request fails, so refused requests appear in
        // the log too.
        log.push_back({o->device, h.req, h.result == 1,
                       std::vector<uint8_t>(arg, arg + static_cast<size_t>(n))});
        devproto_header done = {DEVPROTO_IOCTL_DONE, 0, 0, static_cast<uint32_t>(n)};
        auto f = failures.find(h.req);
        bool fails = f != failures.end() && !f->second.empty() && f->second.front() != 0;
        // A queued 0 is used up here and the request goes on to succeed.
        if (f != failures.end() && !f->second.empty() && !fails)
            f->second.erase(f->second.begin());
        if (fails) {
            // A failure carries the errno in the request field, -1 as the result and no argument
            // bytes.
            done.req = static_cast<uint32_t>(f->second.front());
            done.result = -1;
            done.len = 0;
            f->second.erase(f->second.begin());
        } else if (h.req == VPDSP_GPIO_STATE && n == 8) {
            // The state word goes into bytes 2 and 3, low byte first: 0x1234 puts 0x34 in byte 2
            // and 0x12 in byte 3.
            arg[2] = static_cast<uint8_t>(gpio_state & 0xff);
            arg[3] = static_cast<uint8_t>(gpio_state >> 8);
        }
        devproto_send(ctl, &done, arg);
    }

    std::mutex m;
    std::map<int, std::string> listeners;
    std::map<int, half> pending;
    std::vector<open_rec> opens;
    std::vector<request> log;
    std::map<uint32_t, std::vector<int>> failures;
    std::map<std::string, int> refused;
    uint16_t gpio_state = 0;
    int wake[2] = {-1, -1};
    std::thread thread;
};

// The four bytes of a word, lowest first, as the driver receives them: 0x10050 gives 50 00 01 00
// in hexadecimal.
std::vector<uint8_t> le32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// What a frame carries, decoded from its bytes.
struct frame {
    // In the frame, type, count and seq take one byte each and timestamp two, so seq cannot exceed
    // 255 nor timestamp 65535.
    int type, count, seq, timestamp;
    std::vector<uint8_t> samples;  // in the order they are played
    bool tail_zero;                // the bytes after the 40 words
};

class AudioTest : public board_fixture {
protected:
    void SetUp() override
    {
        board_fixture::SetUp();
        make_dirs({"/usr/au/digit"});
        dev_set_timeout(kWaitMs);
        // Must come before the dev_open calls below, which need the thread to answer them.
        dsp.start(root, {"/dev/vpdspctl0", "/dev/vpdsp0", "/dev/vpdspctl1", "/dev/vpdsp1"});
        audio_dev_init();
        for (int i = 0; i < 2; i++) {
            std::memset(&port[i], 0, sizeof port[i]);
            char path[32];
            std::snprintf(path, sizeof path, "/dev/vpdspctl%d", i);
            port[i].ctl_fd = dev_open(path, O_RDWR | O_NONBLOCK);
            ASSERT_GE(port[i].ctl_fd, 0) << std::strerror(errno);
            ASSERT_EQ(register_audio(&port[i], i), &port[i]);
        }
        // Drops what the setup logged, so a test can compare the whole of records.
        records.clear();
    }

    void TearDown() override
    {
        for (dsp_port &p : port) {
            dsp_stop_music(&p);
            if (p.ctl_fd >= 0)
                dev_close(p.ctl_fd);
        }
        dsp.stop();
        dev_set_timeout(2000);
        board_fixture::TearDown();
    }

    void write_prompt(const std::string &system_path, const std::vector<uint8_t> &bytes)
    {
        FILE *f = std::fopen((root + system_path).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }

    // Bytes that count up from first and wrap after 255. In pattern(800) the ten 80-byte frames
    // start at 0, 80, 160, 240, 64, 144, 224, 48, 128 and 208, all different, so a lost or swapped
    // frame shows.
    static std::vector<uint8_t> pattern(size_t n, uint8_t first = 0)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = static_cast<uint8_t>(first + i);
        return v;
    }

    // Requests of one number sent to one device, arguments only.
    std::vector<std::vector<uint8_t>> args_of(const std::string &device, uint32_t number)
    {
        std::vector<std::vector<uint8_t>> out;
        for (const request &r : dsp.requests())
            if (r.device == device && r.number == number)
                out.push_back(r.arg);
        return out;
    }

    // The frames that the newest open of the stream has received so far.
    std::vector<frame> take_frames(const std::string &device = "/dev/vpdsp0")
    {
        std::vector<frame> out;
        std::vector<open_rec> opens = dsp.opens_of(device);
        if (opens.empty())
            return out;
        int fd = opens.back().data_fd;
        for (int i = 0; i < 10000; i++) {
            uint8_t b[DSP_FRAME_SIZE + 16];
            devproto_header h;
            ssize_t n = devproto_recv(fd, &h, b, sizeof b);
            if (n < 0 || h.kind != DEVPROTO_DATA)
                break;
            EXPECT_EQ(n, DSP_FRAME_SIZE);
            frame f = {b[0], b[2], b[3], b[4] | b[5] << 8, {}, true};
            EXPECT_EQ(b[1], 0);
            for (int k = 0; k < 40; k++) {
                // Samples are packed in 16-bit words, the earlier one in the high byte. As words
                // are stored low byte first, byte 7 plays before byte 6, then 9 before 8; 40 words
                // give 80 samples.
                f.samples.push_back(b[7 + 2 * k]);
                f.samples.push_back(b[6 + 2 * k]);
            }
            // Six header bytes and 80 sample bytes end at 86; the rest of the frame has to be
            // zero.
            for (int k = 86; k < DSP_FRAME_SIZE; k++)
                f.tail_zero = f.tail_zero && b[k] == 0;
            out.push_back(f);
        }
        return out;
    }

    // One 40 ms tick; returns the frames it brought.
    std::vector<frame> tick(const std::string &device = "/dev/vpdsp0")
    {
        // The manual clock only moves here, so frames come from this step and not from real time
        // passing.
        loop_advance(PROMPT_TICK_MS);
        return take_frames(device);
    }

    bool stream_closed(const std::string &device = "/dev/vpdsp0")
    {
        std::vector<open_rec> opens = dsp.opens_of(device);
        if (opens.empty())
            return false;
        char c;
        // A result of 0 means the peer has closed. A frame still waiting would be returned first,
        // and lost, so read the frames before asking. An open stream with nothing to read gives
        // -1, which counts as not closed.
        return recv(opens.back().data_fd, &c, 1, MSG_DONTWAIT) == 0;
    }

    fake_dsp dsp;
    dsp_port port[2];
};

TEST_F(AudioTest, ToneWordsReachTheDriverUnchanged)
{
    // Covers plain numbers and words with bit 31 set, which must pass through without being
    // changed or taken for errors.
    for (uint32_t word : {0u, 1u, 2u, 0x80000000u, 0x80808004u, 0x80808005u}) {
        dsp.forget();
        ASSERT_EQ(gen_tone(&port[0], word), 0);
        EXPECT_EQ(args_of("/dev/vpdspctl0", VPDSP_TONE),
                  std::vector<std::vector<uint8_t>>{le32(word)});
        // The cast lets words with bit 31 set compare as unsigned values.
        EXPECT_EQ(static_cast<uint32_t>(port[0].tone), word);
    }
    EXPECT_TRUE(logged("channel 0 gen tone: 80808005"));

    // The bit-31 form leaves the port's tone alone.
    dsp.forget();
    // gen_tone_2 sets bit 31 itself, so 1 goes out as 0x80000001, while the port still holds
    // 0x80808005 from the last round of the loop.
    ASSERT_EQ(gen_tone_2(&port[0], 1), 0);
    EXPECT_EQ(args_of("/dev/vpdspctl0", VPDSP_TONE),
              std::vector<std::vector<uint8_t>>{le32(0x80000001)});
    EXPECT_EQ(static_cast<uint32_t>(port[0].tone), 0x80808005u);
}

TEST_F(AudioTest, RefusedToneKeepsTheLastAccepted)
{
    ASSERT_EQ(gen_tone(&port[0], 1), 0);
    dsp.fail(VPDSP_TONE, EIO);
    EXPECT_EQ(gen_tone(&port[0], 2), -1);
    // The tone is stored only once the driver has accepted it, so the 1 from the first call
    // remains.
    EXPECT_EQ(port[0].tone, 1);
    EXPECT_TRUE(logged("SYS ERROR: Input/output error"));
    // Queued again because the first error was used up by the call above.
    dsp.fail(VPDSP_TONE, EIO);
    EXPECT_EQ(gen_tone_2(&port[0], 2), -1);
}

TEST_F(AudioTest, DtmfGeneration)
{
    // The digits 1 and 9 give 0x8100 plus the digit, while '0', '*' and '#' have codes of their
    // own above 9. Any key that is not accepted must fail before a request is made.
    const struct {
        char key;
        int word;  // -1: nothing sent
    } cases[] = {{'0', 0x810B}, {'1', 0x8101}, {'9', 0x8109}, {'*', 0x810A},
                 {'#', 0x810C}, {'A', -1},     {'x', -1}};
    for (const auto &c : cases) {
        dsp.forget();
        EXPECT_EQ(gen_dtmf(&port[0], c.key), c.word < 0 ? -1 : 0) << c.key;
        std::vector<request> sent = dsp.requests();
        if (c.word < 0) {
            EXPECT_TRUE(sent.empty()) << c.key;
            continue;
        }
        // Each accepted key takes two requests: one with a null argument, then the one with the
        // key's word.
        ASSERT_EQ(sent.size(), 2u) << c.key;
        EXPECT_EQ(sent[0].number, VPDSP_DTMF_GEN);
        EXPECT_TRUE(sent[0].null_arg);
        EXPECT_EQ(sent[1].number, VPDSP_DTMF_GEN);
        EXPECT_EQ(sent[1].arg, le32(static_cast<uint32_t>(c.word))) << c.key;
    }
    // Only the key's own request decides the result.
    dsp.fail(VPDSP_DTMF_GEN, EIO);
    // The queued error hits the null request, which comes first, and the call still succeeds.
    EXPECT_EQ(gen_dtmf(&port[0], '5'), 0);
    dsp.forget();
    dsp.fail(VPDSP_DTMF_GEN, 0);  // 0: the null request goes through
    dsp.fail(VPDSP_DTMF_GEN, EBUSY);
    EXPECT_EQ(gen_dtmf(&port[0], '5'), -1);
}

TEST_F(AudioTest, DetectionModesFollowTheSettings)
{
    // Decoding sends 2, then 0, then a final mode: 1 when the argument is 1, otherwise 3 if the
    // in-band setting of the endpoint's own type is "1", and 7 if not. So SIP ignores
    // H323_INBAND_DTMF, and with no endpoint type even INBAND_DTMF "1" gives 7. Encoding sends 2,
    // and only with argument 1 adds 3 or 7 by the same settings.
    const struct {
        const char *endpoint, *inband, *h323_inband;
        bool decode;
        int arg;
        std::vector<int> modes;
    } cases[] = {
        {"SIP", "1", nullptr, true, 1, {2, 0, 1}},  {"SIP", "1", nullptr, true, 0, {2, 0, 3}},
        {"SIP", "0", nullptr, true, 0, {2, 0, 7}},  {"SIP", "0", "1", true, 0, {2, 0, 7}},
        {"H323", nullptr, "1", true, 0, {2, 0, 3}}, {nullptr, "1", nullptr, true, 0, {2, 0, 7}},
        {"SIP", "1", nullptr, false, 1, {2, 3}},    {"SIP", "0", nullptr, false, 1, {2, 7}},
        {"SIP", "1", nullptr, false, 0, {2}},
    };
    for (const auto &c : cases) {
        // Cleared for each row, so that a null in the table means a missing setting and not the
        // value left by the row before.
        for (const char *key : {"ENDPOINT_TYPE", "INBAND_DTMF", "H323_INBAND_DTMF"})
            store_unset(key);
        if (c.endpoint)
            setsyscfg("ENDPOINT_TYPE", c.endpoint);
        if (c.inband)
            setsyscfg("INBAND_DTMF", c.inband);
        if (c.h323_inband)
            setsyscfg("H323_INBAND_DTMF", c.h323_inband);
        dsp.forget();
        if (c.decode)
            dtmf_decode_detect(port[0].ctl_fd, c.arg);
        else
            dtmf_encode_detect(port[0].ctl_fd, c.arg);
        std::vector<std::vector<uint8_t>> expected;
        for (int mode : c.modes)
            expected.push_back(le32(static_cast<uint32_t>(mode)));
        EXPECT_EQ(args_of("/dev/vpdspctl0", VPDSP_DTMF_MODE), expected)
            << (c.endpoint ? c.endpoint : "-") << " " << (c.inband ? c.inband : "-") << " "
            << (c.decode ? "decode " : "encode ") << c.arg;
    }
    // A refused mode is logged and the rest still go out.
    dsp.forget();
    records.clear();
    dsp.fail(VPDSP_DTMF_MODE, EINVAL);
    dtmf_decode_detect(port[0].ctl_fd, 1);
    EXPECT_EQ(args_of("/dev/vpdspctl0", VPDSP_DTMF_MODE).size(), 3u);
    EXPECT_EQ(records, std::vector<std::string>{"SYS ERROR: Invalid argument"});
}

TEST_F(AudioTest, GpioRecords)
{
    ASSERT_EQ(vpdsp_gpio_config(port[0].ctl_fd), 0);
    // The high digit of a pin number picks the bank and the low digit the bit. Pin 0x25 is bank 2,
    // bit 5: the record holds 2, the mask 0x20 and the value 0x20. Pin 0x13 is bank 1, bit 3, with
    // mask 0x08 and value 0.
    ASSERT_EQ(vpdsp_gpio_ctl(port[0].ctl_fd, 0x25, 1), 0);
    ASSERT_EQ(vpdsp_gpio_ctl(port[0].ctl_fd, 0x13, 0), 0);
    ASSERT_EQ(vpdsp_gpio_ctl(port[0].ctl_fd, 0x0f, 3), 0);  // the value's high bit falls off
    dsp.set_gpio_state(0x1234);
    // The argument travels in the first byte of the record, and the result is read from the word
    // that the driver fills in after it.
    EXPECT_EQ(vpdsp_gpio_get_state(port[0].ctl_fd, 0xA0), 0x1234);
    using rec = std::vector<uint8_t>;
    EXPECT_EQ(args_of("/dev/vpdspctl0", VPDSP_GPIO_CONFIG),
              std::vector<rec>{rec({0, 0, 0xC0, 0x03, 0, 0, 0, 0})});
    // In the third record bit 15 gives the mask 0x8000. The value 3 shifted by 15 is 0x18000, and
    // 16 bits keep only 0x8000 of it.
    EXPECT_EQ(args_of("/dev/vpdspctl0", VPDSP_GPIO_CTL),
              std::vector<rec>({rec({2, 0, 0x20, 0, 0x20, 0, 0, 0}),
                                rec({1, 0, 0x08, 0, 0, 0, 0, 0}),
                                rec({0, 0, 0, 0x80, 0, 0x80, 0, 0})}));
    EXPECT_EQ(args_of("/dev/vpdspctl0", VPDSP_GPIO_STATE),
              std::vector<rec>{rec({0xA0, 0, 0, 0, 0, 0, 0, 0})});

    for (uint32_t number : {VPDSP_GPIO_CONFIG, VPDSP_GPIO_CTL, VPDSP_GPIO_STATE})
        dsp.fail(number, EIO);
    EXPECT_EQ(vpdsp_gpio_config(port[0].ctl_fd), -1);
    EXPECT_EQ(vpdsp_gpio_ctl(port[0].ctl_fd, 1, 1), -1);
    // -1 cannot be mistaken for a state, as the word itself has only 16 bits.
    EXPECT_EQ(vpdsp_gpio_get_state(port[0].ctl_fd, 0xA0), -1);
}

// 800 bytes at 80 a frame make ten frames. Each tick sends up to four, 320 samples or 40 ms of
// sound at 8 kHz, so the ticks bring 4, 4 and 2.
TEST_F(AudioTest, PromptOfTenFramesGoesOutOverThreeTicks)
{
    write_prompt("/usr/au/passwd.au", pattern(800));
    ivr(&port[0], "/usr/au/passwd", 0);
    EXPECT_EQ(args_of("/dev/vpdsp0", VPDSP_SET_CODEC),
              std::vector<std::vector<uint8_t>>{le32(0x10050)});
    std::vector<frame> all;
    std::vector<size_t> per_tick;
    // Two ticks more than needed, to show that nothing follows the last frame.
    for (int t = 0; t < 5; t++) {
        std::vector<frame> got = tick();
        per_tick.push_back(got.size());
        all.insert(all.end(), got.begin(), got.end());
    }
    EXPECT_EQ(per_tick, std::vector<size_t>({4, 4, 2, 0, 0}));
    ASSERT_EQ(all.size(), 10u);
    std::vector<uint8_t> played;
    for (size_t i = 0; i < all.size(); i++) {
        EXPECT_EQ(all[i].type, 1);
        EXPECT_EQ(all[i].count, 40);
        EXPECT_EQ(all[i].seq, static_cast<int>(i));
        // The timestamp counts words, not samples: it grows by 40 a frame and is already 40 on the
        // first.
        EXPECT_EQ(all[i].timestamp, static_cast<int>(40 * (i + 1)));
        EXPECT_TRUE(all[i].tail_zero);
        played.insert(played.end(), all[i].samples.begin(), all[i].samples.end());
    }
    EXPECT_EQ(played, pattern(800));
    // Finished on its own: the stream stays open until the next stop, the tick keeps running.
    EXPECT_EQ(port[0].playing, 0);
    EXPECT_GE(port[0].stream_fd, 0);
    EXPECT_EQ(audio_dev.timer_running, 1);

    dsp.forget();
    // The explicit stop sends the closing codec word, closes the stream and lets go of the prompt
    // data. As no other port plays, the shared tick ends with it.
    EXPECT_EQ(dsp_stop_music(&port[0]), 0);
    EXPECT_EQ(args_of("/dev/vpdsp0", VPDSP_SET_CODEC),
              std::vector<std::vector<uint8_t>>{le32(0xff0000)});
    EXPECT_TRUE(stream_closed());
    EXPECT_EQ(port[0].stream_fd, -1);
    EXPECT_EQ(port[0].data, nullptr);
    EXPECT_EQ(audio_dev.timer_running, 0);
}

// A pass of 100 bytes takes two frames: bytes 1 to 80, then 81 to 100 followed by 60 bytes of
// silence. The next pass starts in a fresh frame, so the four frames of a tick are two whole
// passes, even frames alike and odd frames alike.
TEST_F(AudioTest, RepeatingShortPromptEndsEachPassWithSilence)
{
    write_prompt("/usr/au/music.au", pattern(100, 1));
    ivr(&port[0], "/usr/au/music", 1);
    std::vector<uint8_t> first = pattern(80, 1), last = pattern(20, 81);
    last.resize(80, ALAW_SILENCE);
    for (int t = 0; t < 3; t++) {
        std::vector<frame> got = tick();
        ASSERT_EQ(got.size(), 4u) << "tick " << t;
        for (int f = 0; f < 4; f++)
            EXPECT_EQ(got[static_cast<size_t>(f)].samples, f % 2 ? last : first)
                << "tick " << t << " frame " << f;
    }
    EXPECT_EQ(port[0].playing, 1);
}

TEST_F(AudioTest, PromptInTheLanguageOrTheFallback)
{
    // Each file holds one byte value, so the first sample heard tells which file was chosen.
    // "enter" exists in both forms and the language's file wins; "passwd" has only the .au form
    // and falls back to it.
    write_prompt("/usr/au/passwd.au", std::vector<uint8_t>(80, 0x11));
    write_prompt("/usr/au/enter.en", std::vector<uint8_t>(80, 0x22));
    write_prompt("/usr/au/enter.au", std::vector<uint8_t>(80, 0x33));
    setsyscfg("LANG", "en");
    const struct {
        const char *path;
        uint8_t sample;  // 0: nothing plays
    } cases[] = {{"/usr/au/enter", 0x22}, {"/usr/au/passwd", 0x11}, {"/usr/au/wrong_pw", 0}};
    for (const auto &c : cases) {
        records.clear();
        ivr(&port[0], c.path, 0);
        std::vector<frame> got = tick();
        if (!c.sample) {
            EXPECT_TRUE(got.empty());
            // The prompt before this one had ended but left its stream open, so -1 shows that a
            // prompt that fails to load still stops the earlier one.
            EXPECT_EQ(port[0].stream_fd, -1);
            EXPECT_TRUE(logged("file: /usr/au/wrong_pw.au failed!"));
            EXPECT_TRUE(logged("load file /usr/au/wrong_pw failed!"));
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.path;
        EXPECT_EQ(got[0].samples[0], c.sample) << c.path;
    }
    store_unset("LANG");
    // Without a language the .au file plays, although enter.en is still there.
    ivr(&port[0], "/usr/au/enter", 0);
    std::vector<frame> got = tick();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].samples[0], 0x33);
}

// Every digit prompt is a few frames of one byte value, so the played bytes spell the text.
class DigitTest : public AudioTest {
protected:
    void SetUp() override
    {
        AudioTest::SetUp();
        const char *names = "0123456789";
        // 130 bytes fill one frame and 50 bytes of a second, which leaves 30 bytes of silence at
        // the end of each character.
        for (int i = 0; i < 10; i++)
            write_prompt(std::string("/usr/au/digit/") + names[i] + ".au",
                         std::vector<uint8_t>(130, names[i]));
        write_prompt("/usr/au/digit/dot.au", std::vector<uint8_t>(130, '.'));
    }

    // Ticks until the port stops by itself (bounded); the text that was heard.
    std::string speak(const char *text)
    {
        std::string heard;
        if (dsp_play_digit(&port[0], text) < 0)
            return "failed";
        // Starts true so that the first byte counts as a character. A run of equal bytes adds one
        // character, and silence has to come before the next one, which is how "77" is heard as
        // two.
        bool gap = true;
        // Digit playback closes its stream when the text ends, and that ends the loop; the 200
        // ticks are only a bound. Frames sent in the closing tick are still read by that same tick
        // call.
        for (int t = 0; t < 200 && port[0].stream_fd >= 0; t++)
            for (const frame &f : tick())
                for (uint8_t s : f.samples) {
                    if (s == ALAW_SILENCE)
                        gap = true;
                    else if (gap)
                        heard += static_cast<char>(s), gap = false;
                }
        return heard;
    }
};

TEST_F(DigitTest, AddressSpokenDigitByDigitThenStops)
{
    // Each prompt ends in the silence that fills its last frame, which parts the characters.
    EXPECT_EQ(speak("10.0.0.1"), "10.0.0.1");
    EXPECT_EQ(port[0].stream_fd, -1);
    EXPECT_EQ(port[0].playing, 0);
    EXPECT_TRUE(stream_closed());
    EXPECT_EQ(audio_dev.timer_running, 0);
    std::vector<std::vector<uint8_t>> tones = args_of("/dev/vpdspctl0", VPDSP_TONE);
    // One tone request with word 0 for the whole text, not one for each digit.
    EXPECT_EQ(tones, std::vector<std::vector<uint8_t>>{le32(0)});
}

TEST_F(DigitTest, LetterEndsTheText)
{
    // get_file has no prompt for a letter, so playback ends there and the 2 after it is not
    // reached.
    EXPECT_EQ(speak("1a2"), "1");
    EXPECT_EQ(port[0].stream_fd, -1);
}

TEST_F(DigitTest, MissingDigitFileEndsTheText)
{
    std::filesystem::remove(at("/usr/au/digit/dot.au"));
    // A file missing in the middle ends the text after what was already spoken. When the first
    // character's file is missing, as in the next call, nothing can start and the call itself
    // fails.
    EXPECT_EQ(speak("1.2"), "1");
    EXPECT_EQ(speak(".2"), "failed");
    EXPECT_TRUE(logged("load digit failed!"));
    EXPECT_EQ(port[0].stream_fd, -1);
}

TEST_F(DigitTest, DigitsInThePortsLanguage)
{
    write_prompt("/usr/au/digit/7.de", std::vector<uint8_t>(130, 'S'));
    // The language comes from the port here, not from the LANG setting. The 'S' bytes of 7.de
    // differ from those of 7.au, so the sound tells the two files apart.
    std::snprintf(port[0].lang, sizeof port[0].lang, "de");
    EXPECT_EQ(speak("77"), "SS");
}

TEST_F(AudioTest, TickStopsOnlyWhenNoPortPlays)
{
    write_prompt("/usr/au/music.au", pattern(400));
    ivr(&port[0], "/usr/au/music", 1);
    ivr(&port[1], "/usr/au/music", 1);
    EXPECT_EQ(tick("/dev/vpdsp0").size(), 4u);
    // Both ports share one timer, so the tick above already sent this port's frames; another tick
    // here would bring four more.
    EXPECT_EQ(take_frames("/dev/vpdsp1").size(), 4u);
    dsp_stop_music(&port[0]);
    // Port 1 still plays, so stopping port 0 must leave the shared tick running.
    EXPECT_EQ(audio_dev.timer_running, 1);
    EXPECT_EQ(tick("/dev/vpdsp1").size(), 4u);
    EXPECT_TRUE(take_frames("/dev/vpdsp0").empty());
    dsp_stop_music(&port[1]);
    EXPECT_EQ(audio_dev.timer_running, 0);
    EXPECT_TRUE(tick("/dev/vpdsp1").empty());

    // The next start runs the tick again.
    ivr(&port[1], "/usr/au/music", 0);
    EXPECT_EQ(audio_dev.timer_running, 1);
    EXPECT_EQ(tick("/dev/vpdsp1").size(), 4u);
}

TEST_F(AudioTest, NewPromptStopsTheOneThatPlays)
{
    write_prompt("/usr/au/music.au", pattern(400));
    write_prompt("/usr/au/passwd.au", std::vector<uint8_t>(160, 0x44));
    ivr(&port[0], "/usr/au/music", 1);
    // Besides starting the music, this reads its frames off the stream, so that the recv below
    // meets the hang-up and not a waiting frame.
    tick();
    dsp.forget();
    ivr(&port[0], "/usr/au/passwd", 0);
    std::vector<open_rec> opens = dsp.opens_of("/dev/vpdsp0");
    ASSERT_EQ(opens.size(), 2u);
    char c;
    EXPECT_EQ(recv(opens[0].data_fd, &c, 1, MSG_DONTWAIT), 0) << "first stream still open";
    // The closing word of the old stream comes before the opening word of the new one: the old
    // prompt is fully stopped before the next one starts.
    EXPECT_EQ(args_of("/dev/vpdsp0", VPDSP_SET_CODEC),
              std::vector<std::vector<uint8_t>>({le32(0xff0000), le32(0x10050)}));
    std::vector<frame> got = tick();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].samples[0], 0x44);
}

TEST_F(AudioTest, PlaybackThatCannotStart)
{
    // A port that never played touches no descriptor when stopped.
    EXPECT_EQ(dsp_stop_music(&port[1]), 0);
    EXPECT_TRUE(dsp.requests().empty());

    dsp.refuse_opens("/dev/vpdsp0", ENODEV);
    unsigned char *data = static_cast<unsigned char *>(std::malloc(100));
    EXPECT_EQ(dsp_play_music(&port[0], data, 100, 0), -1);
    EXPECT_TRUE(logged("SYS ERROR: No such device"));
    EXPECT_EQ(port[0].stream_fd, -1);
    EXPECT_EQ(dsp_play_digit(&port[0], "1"), -1);
    // Refusals last until lifted, so this is needed before the opens below can succeed.
    dsp.refuse_opens("/dev/vpdsp0", 0);

    // A stream that refuses the codec gives no digit playback and is closed again.
    dsp.fail(VPDSP_SET_CODEC, EINVAL);
    EXPECT_EQ(dsp_play_digit(&port[0], "1"), -1);
    EXPECT_EQ(port[0].stream_fd, -1);
    EXPECT_TRUE(stream_closed());

    // Refused playback: nothing starts and stopping changes nothing.
    write_prompt("/usr/au/music.au", pattern(400));
    ivr(&port[0], "/usr/au/music", 1);
    // Switched off while port 0 repeats its prompt. From here on both ways of starting fail on
    // port 1, and stopping port 0 returns 0 but leaves it marked as playing.
    disable_audio_itimer();
    data = static_cast<unsigned char *>(std::malloc(100));
    EXPECT_EQ(dsp_play_music(&port[1], data, 100, 0), -1);
    EXPECT_EQ(dsp_play_digit(&port[1], "1"), -1);
    EXPECT_EQ(dsp_stop_music(&port[0]), 0);
    EXPECT_EQ(port[0].playing, 1);
    audio_re_register_itimer();
    // Switching audio back on does not start the tick by itself, even with a port still marked as
    // playing. The stop that follows takes effect again and closes the stream.
    EXPECT_EQ(audio_dev.timer_running, 0);
    EXPECT_EQ(dsp_stop_music(&port[0]), 0);
    EXPECT_EQ(port[0].stream_fd, -1);
}

TEST(AudioTable, RegisterAndDigitFiles)
{
    audio_dev_init();
    dsp_port p;
    // Filled with a non-zero pattern, so the values checked below must have been written by
    // register_audio and were not there by chance.
    std::memset(&p, 0x5a, sizeof p);
    EXPECT_EQ(register_audio(&p, 7), &p);
    EXPECT_EQ(audio_dev.port[7], &p);
    EXPECT_EQ(p.index, 7);
    EXPECT_EQ(p.tone, 0);
    EXPECT_EQ(p.stream_fd, -1);
    // The table takes indexes 0 to 7; 8 and -1 lie just outside and give null.
    EXPECT_EQ(register_audio(&p, 8), nullptr);
    EXPECT_EQ(register_audio(&p, -1), nullptr);
    audio_dev_init();
    EXPECT_EQ(audio_dev.port[7], nullptr);

    // The names come without an extension, because the loader adds the language or .au. Characters
    // with no prompt, the terminator included, give null, and that ends a spoken text.
    EXPECT_STREQ(get_file('0'), "/usr/au/digit/0");
    EXPECT_STREQ(get_file('9'), "/usr/au/digit/9");
    EXPECT_STREQ(get_file('.'), "/usr/au/digit/dot");
    EXPECT_EQ(get_file('a'), nullptr);
    EXPECT_EQ(get_file('\0'), nullptr);
}

}  // namespace
