// GPIO access against a rig that serves /dev/gpio under a test root from a thread: the bytes
// of every request, the values a read returns, requests the driver refuses, and what the
// daemon logs around them.
#include "channel/fxo.h"
#include "core/coordinator.h"
#include "dsp/audio.h"
#include "gsm/gpio.h"
#include "platform/device.h"
#include "platform/devproto.h"
#include "platform/log.h"
#include "platform/loop.h"

#include "board_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWaitMs = 5000;

struct request {
    uint32_t number;
    std::vector<uint8_t> arg;
};

struct record {
    int level;
    std::string message;
};

std::vector<record> leveled;

// poll also reports a hang-up, which needs no request in events, so a closed peer counts as
// readable and the receive that follows finds the end. A timeout gives 0 and an error -1, both
// false here.
bool readable(int fd, int ms)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// One open of a device as its driver sees it, served until the daemon closes it. GPIO reads
// return the level set for the line, the DSP's state query returns the state word set;
// refused requests fail with EINVAL.
class GpioRig {
public:
    explicit GpioRig(const std::string &path)
    {
        listener = device_node(path, 4);
        if (listener >= 0)
            server = std::thread([this] { serve(); });
    }
    ~GpioRig()
    {
        if (server.joinable())
            server.join();
        for (int fd : {listener, data, ctl})
            if (fd >= 0)
                close(fd);
    }

    std::vector<request> requests()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    void set_level(uint32_t line, uint8_t level)
    {
        std::lock_guard<std::mutex> lock(mutex);
        levels[line] = level;
    }
    void set_dsp_state(uint16_t word)
    {
        std::lock_guard<std::mutex> lock(mutex);
        dsp_state = word;
    }
    // There is no way back: from here on the request fails for the life of the rig. It is still
    // recorded in seen.
    void refuse(uint32_t request_number)
    {
        std::lock_guard<std::mutex> lock(mutex);
        refused.insert(request_number);
    }

private:
    bool accept_conn(int *data_fd, int *ctl_fd)
    {
        if (!readable(listener, kWaitMs))
            return false;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        devproto_header h;
        uint8_t id[DEVPROTO_OPEN_ID_SIZE];
        if (fd < 0 || !readable(fd, kWaitMs) || devproto_recv(fd, &h, id, sizeof id) < 0) {
            if (fd >= 0)
                close(fd);
            return false;
        }
        (h.req == DEVPROTO_ROLE_DATA ? *data_fd : *ctl_fd) = fd;
        return true;
    }

    void serve()
    {
        // The daemon's two connections may come in either order, as each names its role. If both
        // name the same one, the other descriptor stays -1 and nothing is served.
        if (!accept_conn(&data, &ctl) || !accept_conn(&data, &ctl) || data < 0 || ctl < 0)
            return;
        devproto_header opened = {DEVPROTO_OPENED, 0, 0, 0};
        devproto_send(ctl, &opened, nullptr);
        devproto_send(data, &opened, nullptr);
        for (int round = 0; round < 1000 && readable(ctl, kWaitMs); round++) {
            devproto_header h;
            uint8_t arg[DEV_SIM_ARG_MAX];
            ssize_t n = devproto_recv(ctl, &h, arg, sizeof arg);
            if (n < 0 || h.kind != DEVPROTO_IOCTL)
                return;
            // The reply goes out with the request's length and buffer, so bytes that the branches
            // below leave alone come back as they were sent.
            devproto_header done = {DEVPROTO_IOCTL_DONE, 0, 0, h.len};
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Recorded before the reply is sent, so once the daemon's call returns a test can
                // look at requests() without waiting.
                seen.push_back({h.req, std::vector<uint8_t>(arg, arg + n)});
                if (refused.count(h.req)) {
                    // In a refusal the req field carries the errno value in place of a request
                    // number.
                    done.result = -1;
                    done.req = EINVAL;
                } else if (h.req == GPIO_READ && n == 8) {
                    // The line number fills bytes 0 to 3 and the value is byte 4. A line without a
                    // set level reads 0, since the map creates the missing entry.
                    arg[4] = levels[devproto_get_u32(arg)];
                } else if (h.req == VPDSP_GPIO_STATE && n == 8) {
                    // Low byte first: 0x1234 goes out as 0x34 in byte 2 and 0x12 in byte 3.
                    arg[2] = static_cast<uint8_t>(dsp_state);
                    arg[3] = static_cast<uint8_t>(dsp_state >> 8);
                }
            }
            devproto_send(ctl, &done, arg);
        }
    }

    int listener = -1;
    int data = -1;
    int ctl = -1;
    std::thread server;
    std::mutex mutex;
    std::vector<request> seen;
    std::map<uint32_t, uint8_t> levels;
    std::set<uint32_t> refused;
    uint16_t dsp_state = 0;
};

class GpioTest : public board_fixture {
protected:
    void SetUp() override
    {
        board_fixture::SetUp();
        dev_set_timeout(kWaitMs);
        leveled.clear();
    }
    void TearDown() override
    {
        if (gpio_fd >= 0)
            dev_close(gpio_fd);
        gpio_fd = -1;
        rig.reset();
        dev_set_timeout(2000);
        board_fixture::TearDown();
    }

    void on_log(int level, const char *function, const char *message) override
    {
        board_fixture::on_log(level, function, message);
        leveled.push_back({level, message});
    }

    GpioRig *open_device()
    {
        // The rig must be listening before gpio_init opens the device. The check is an EXPECT
        // because ASSERT needs a function that returns void.
        rig = std::make_unique<GpioRig>(root + "/dev/gpio");
        EXPECT_GE(gpio_init(), 0) << std::strerror(errno);
        return rig.get();
    }

    int sys_errors()
    {
        int n = 0;
        for (const record &r : leveled)
            n += r.level == DL_SYS && r.message.rfind("SYS ERROR: ", 0) == 0;
        return n;
    }

    std::unique_ptr<GpioRig> rig;
};

// Lets a byte list stand inside a test macro: the preprocessor would split a bare braced list at
// its commas, but not one inside this call's parentheses.
const std::vector<uint8_t> bytes(std::initializer_list<uint8_t> list)
{
    return list;
}

TEST_F(GpioTest, MissingDeviceFailsInitWithTheSystemError)
{
    EXPECT_EQ(gpio_init(), -1);
    ASSERT_EQ(sys_errors(), 1);
    EXPECT_NE(leveled[0].message.find(std::strerror(ENOENT)), std::string::npos);
}

TEST_F(GpioTest, WriteSendsTheLineAndLow8BitsAndLogsBeforeTheRequest)
{
    GpioRig *r = open_device();
    struct {
        int id;
        int value;
        std::vector<uint8_t> record;
    } cases[] = {
        {5, 1, {5, 0, 0, 0, 1, 0, 0, 0}},
        {6, 0, {6, 0, 0, 0, 0, 0, 0, 0}},
        {0x01020304, 0x1FF, {4, 3, 2, 1, 0xFF, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        leveled.clear();
        EXPECT_EQ(write_gpio(c.id, c.value), 0);
        std::vector<request> seen = r->requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().number, static_cast<uint32_t>(GPIO_WRITE));
        EXPECT_EQ(seen.back().arg, c.record);
        ASSERT_EQ(leveled.size(), 1u);
        EXPECT_EQ(leveled[0].message,
                  "id=" + std::to_string(c.id) + " state=" + std::to_string(c.value));
    }

    r->refuse(GPIO_WRITE);
    leveled.clear();
    EXPECT_EQ(write_gpio(5, 1), -1);
    ASSERT_EQ(leveled.size(), 2u);
    EXPECT_EQ(leveled[0].message, "id=5 state=1");
    EXPECT_EQ(sys_errors(), 1);
}

TEST_F(GpioTest, ReadReturnsTheDriversValueAndFailsOnceLogged)
{
    GpioRig *r = open_device();
    r->set_level(7, 1);
    r->set_level(9, 200);
    EXPECT_EQ(read_gpio(7), 1);
    EXPECT_EQ(read_gpio(9), 200);
    std::vector<request> seen = r->requests();
    ASSERT_EQ(seen.size(), 2u);
    // The value byte goes out as 0xFF, so a driver that fills nothing is not read as 0.
    EXPECT_EQ(seen[0].number, static_cast<uint32_t>(GPIO_READ));
    EXPECT_EQ(seen[0].arg, bytes({7, 0, 0, 0, 0xFF, 0, 0, 0}));
    EXPECT_EQ(sys_errors(), 0);

    r->refuse(GPIO_READ);
    EXPECT_EQ(read_gpio(7), -1);
    EXPECT_EQ(sys_errors(), 1);
}

TEST_F(GpioTest, InterruptSetupSendsSettingsOnlyWhenEnabling)
{
    GpioRig *r = open_device();
    EXPECT_EQ(gpio_irq(1u << 3, 1, 1, 10), gpio_fd);
    std::vector<request> seen = r->requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].number, static_cast<uint32_t>(GPIO_IRQ_MASK));
    EXPECT_EQ(seen[0].arg, bytes({8, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(seen[1].number, static_cast<uint32_t>(GPIO_IRQ_A));
    EXPECT_EQ(seen[1].arg, bytes({1, 0, 0, 0}));
    EXPECT_EQ(seen[2].number, static_cast<uint32_t>(GPIO_IRQ_B));
    EXPECT_EQ(seen[2].arg, bytes({10, 0, 0, 0}));

    // With the enable argument 0 the settings 1 and 10 are not sent, and only the mask request is
    // added. Bit 31 lands as 0x80 in the fourth byte.
    EXPECT_EQ(gpio_irq(0x80000000u, 0, 1, 10), gpio_fd);
    seen = r->requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3].number, static_cast<uint32_t>(GPIO_IRQ_MASK));
    EXPECT_EQ(seen[3].arg, bytes({0, 0, 0, 0x80, 0, 0, 0, 0}));

    r->refuse(GPIO_IRQ_MASK);
    // A refused mask ends the setup: the count grows from 4 to 5, without the two settings
    // requests that enabling would add.
    EXPECT_EQ(gpio_irq(1u << 3, 1, 1, 10), -1);
    EXPECT_EQ(r->requests().size(), 5u);
    EXPECT_EQ(sys_errors(), 1);
}

TEST_F(GpioTest, MonitorReadsTheDspStateOfChannelZeroEvery500Ms)
{
    GpioRig dsp(root + "/dev/vpdspctl0");
    fxo_channel *zero = bare_line(0);
    zero->dsp.ctl_fd = dev_open("/dev/vpdspctl0", O_RDWR);
    ASSERT_GE(zero->dsp.ctl_fd, 0);
    register_channel(0, 1, zero);
    dsp.set_dsp_state(0x1234);
    EXPECT_EQ(gpio_monitor_create(), 0);
    loop_advance(499);
    EXPECT_TRUE(dsp.requests().empty());
    loop_advance(1);
    EXPECT_EQ(gpio_state[0], 0x34);
    EXPECT_EQ(gpio_state[1], 0x12);
    dsp.set_dsp_state(0xBEEF);
    loop_advance(4500);
    EXPECT_EQ(gpio_state[0], 0xEF);
    EXPECT_EQ(gpio_state[1], 0xBE);
    std::vector<request> seen = dsp.requests();
    ASSERT_EQ(seen.size(), 10u);
    EXPECT_EQ(seen[0].number, static_cast<uint32_t>(VPDSP_GPIO_STATE));
    EXPECT_EQ(seen[0].arg, bytes({0xA0, 0, 0, 0, 0, 0, 0, 0}));

    // A query the DSP refuses leaves 0xFF in both bytes; the monitor goes on.
    dsp.refuse(VPDSP_GPIO_STATE);
    loop_advance(500);
    EXPECT_EQ(gpio_state[0], 0xFF);
    EXPECT_EQ(gpio_state[1], 0xFF);
    loop_advance(500);
    EXPECT_EQ(dsp.requests().size(), 12u);

    // The rig serves until the line lets go of the device.
    destroy(zero);
}

TEST(GpioAudioFd, IsChannelZerosControlDevice)
{
    coordinator_init();
    EXPECT_EQ(get_audio_fd(), -1);
    fxo_channel one = {};
    one.id = 1;
    one.dsp.ctl_fd = 11;
    register_channel(1, 1, &one);
    // Another channel is no substitute: without channel 0 there is no audio descriptor.
    EXPECT_EQ(get_audio_fd(), -1);
    fxo_channel zero = {};
    zero.dsp.ctl_fd = 42;
    register_channel(0, 1, &zero);
    EXPECT_EQ(get_audio_fd(), 42);
    coordinator_init();
}

}  // namespace
