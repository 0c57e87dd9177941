// The device layer against a rig that serves a simulated node from a thread of the test,
// and against real character devices. Every wait on either side is bounded.
#include "platform/device.h"
#include "platform/devproto.h"

#include "board_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Milliseconds. Used for every poll in the helpers below, and SetUp also hands it to the device
// layer as its own timeout, so a peer that never answers costs one bounded wait and then a failed
// expectation.
constexpr int kWaitMs = 5000;

// Returns 0 or -1, with a timeout and a poll error treated alike. poll reports POLLHUP and POLLERR
// unasked, so a closed peer also counts as readable and the receive that follows finds the hangup.
int wait_readable(int fd, int ms)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0 ? 0 : -1;
}

int rig_accept(int lfd)
{
    if (wait_readable(lfd, kWaitMs) < 0)
        return -1;
    return accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
}

// One record, or -1 when none comes in time. kind 0 means the daemon side hung up.
ssize_t rig_recv(int fd, devproto_header *h, void *payload = nullptr, size_t cap = 0)
{
    if (wait_readable(fd, kWaitMs) < 0)
        return -1;
    // The result is the payload length, so 0 stands both for a record without payload and for a
    // hangup. Callers that care must look at h->kind as well.
    return devproto_recv(fd, h, payload, cap);
}

// The header fields change meaning with the kind. In an answer, req carries the errno and result
// the return value; in the OPEN record that rig_take_conn reads, req is the role and result the
// open flags.
void rig_send(int fd, uint32_t kind, uint32_t req, int32_t result, const void *payload = nullptr,
              uint32_t len = 0)
{
    devproto_header h = {kind, req, result, len};
    // EXPECT records the failure without ending the rig, which still has to serve the rest of the
    // test.
    EXPECT_EQ(devproto_send(fd, &h, payload), 0) << strerror(errno);
}

// Takes one record off the connection. A record that is still queued, or nothing within kWaitMs,
// gives false, so a test must have read everything it expects before asking.
bool rig_sees_hangup(int fd)
{
    devproto_header h;
    return rig_recv(fd, &h) == 0 && h.kind == 0;
}

// Plain data with no destructor: whoever holds it must close fd. An fd of -1 means nothing was
// accepted.
struct rig_conn {
    int fd = -1;
    uint32_t role = 0;
    int32_t flags = 0;
    uint64_t id = 0;
};

// Both connections of one open as the device sees them; closed with the rig.
struct rig_open {
    rig_conn data, ctl;
    rig_open() = default;
    // The destructor closes the descriptors, so a copy would close them twice. This also rules out
    // moves, so a vector of these must be built at its final size and never grow.
    rig_open(const rig_open &) = delete;
    rig_open &operator=(const rig_open &) = delete;
    // A test that closes one of the descriptors itself must set it back to -1, as
    // ReadsTakeOneRecordEach does, or it is closed again here.
    ~rig_open()
    {
        if (data.fd >= 0)
            close(data.fd);
        if (ctl.fd >= 0)
            close(ctl.fd);
    }
};

// On false, c->fd may still be open, because the accept can succeed and the OPEN record then be
// missing or wrong. The caller closes it.
bool rig_take_conn(int lfd, rig_conn *c)
{
    c->fd = rig_accept(lfd);
    if (c->fd < 0)
        return false;
    devproto_header h;
    uint8_t id[DEVPROTO_OPEN_ID_SIZE];
    if (rig_recv(c->fd, &h, id, sizeof id) != DEVPROTO_OPEN_ID_SIZE || h.kind != DEVPROTO_OPEN)
        return false;
    c->role = h.req;
    c->flags = h.result;
    c->id = devproto_get_u64(id);
    return true;
}

// Accepts the two connections of one open, in whichever order they come, and answers both.
bool rig_accept_open(int lfd, rig_open *o, int32_t result = 0, uint32_t err = 0)
{
    // Held in plain rig_conns until both have arrived, so the failure path has to close whichever
    // was accepted. Once copied into o, they belong to its destructor.
    rig_conn a, b;
    if (!rig_take_conn(lfd, &a) || !rig_take_conn(lfd, &b)) {
        if (a.fd >= 0)
            close(a.fd);
        if (b.fd >= 0)
            close(b.fd);
        return false;
    }
    if (a.role == DEVPROTO_ROLE_CONTROL)
        std::swap(a, b);
    o->data = a;
    o->ctl = b;
    // Control first: the daemon awaits the data answer first and may hang up as soon as it
    // has it.
    rig_send(o->ctl.fd, DEVPROTO_OPENED, err, result);
    rig_send(o->data.fd, DEVPROTO_OPENED, err, result);
    return true;
}

// Waits before reading because some tests open with O_NONBLOCK, where dev_read would fail with
// EAGAIN if the rig had not sent yet. The -2 keeps "nothing came" apart from the -1 of dev_read
// itself.
ssize_t read_within(int fd, void *buf, size_t n)
{
    if (wait_readable(fd, kWaitMs) < 0)
        return -2;
    return dev_read(fd, buf, n);
}

// Fixture for tests that serve sockets under the board fixture's root. It owns the listeners,
// checks that the device layer logged nothing, and sets the layer's timeout before each test.
class DeviceTest : public board_fixture {
protected:
    void SetUp() override
    {
        board_fixture::SetUp();
        dev_set_timeout(kWaitMs);
    }
    void TearDown() override
    {
        // Callers log device failures themselves; the layer must stay silent.
        EXPECT_EQ(records, std::vector<std::string>());
        // Runs after the test body, whose jthread has been joined by then, so no rig is still
        // polling these descriptors.
        for (int fd : listeners)
            close(fd);
        // The timeout belongs to the device layer, not to a descriptor, so kWaitMs would otherwise
        // carry over into later tests of the same process.
        dev_set_timeout(2000);
        board_fixture::TearDown();
    }

    std::string under_root(const char *system_path) { return at(system_path); }

    // The returned descriptor stays owned by the fixture. A test that closes it early must also
    // take it out of listeners.
    int listen_at(const char *system_path, int backlog = 8)
    {
        int fd = device_node(at(system_path), backlog);
        if (fd >= 0)
            listeners.push_back(fd);
        return fd;
    }

    std::vector<int> listeners;
};

TEST(DevprotoTest, HeaderIsFourLittleEndianWordsWhateverTheHost)
{
    // The expected bytes are written out rather than computed, because a round trip alone would
    // pass if encode and decode shared the same wrong order. For example, 0x40045601 must become
    // 01 56 04 40, and a result of -1 four ff bytes.
    struct {
        devproto_header h;
        uint8_t bytes[DEVPROTO_HEADER_SIZE];
    } cases[] = {
        {{DEVPROTO_IOCTL, 0x40045601, 0, 4},
         {0x03, 0, 0, 0, 0x01, 0x56, 0x04, 0x40, 0, 0, 0, 0, 0x04, 0, 0, 0}},
        {{DEVPROTO_IOCTL_DONE, 19, -1, 8},
         {0x04, 0, 0, 0, 0x13, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0x08, 0, 0, 0}},
        {{DEVPROTO_DATA, 0xA1B2C3D4, 0x7fffffff, 0x00010080},
         {0x05, 0, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1, 0xff, 0xff, 0xff, 0x7f, 0x80, 0, 0x01, 0}},
    };
    for (const auto &c : cases) {
        uint8_t out[DEVPROTO_HEADER_SIZE];
        devproto_encode(&c.h, out);
        EXPECT_EQ(0, std::memcmp(out, c.bytes, sizeof out)) << "kind " << c.h.kind;
        devproto_header back;
        devproto_decode(c.bytes, &back);
        EXPECT_EQ(back.kind, c.h.kind);
        EXPECT_EQ(back.req, c.h.req);
        EXPECT_EQ(back.result, c.h.result);
        EXPECT_EQ(back.len, c.h.len);
    }

    uint8_t id[DEVPROTO_OPEN_ID_SIZE];
    devproto_put_u64(id, 0x0102030405060708ull);
    // Low byte first, as in the header: the 08 at the end of the number leads.
    const uint8_t want[] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(0, std::memcmp(id, want, sizeof want));
    EXPECT_EQ(devproto_get_u64(want), 0x0102030405060708ull);
}

TEST(DevprotoTest, ReceiveRejectsRecordsThatDoNotMatchTheirHeader)
{
    int sv[2];
    // SOCK_SEQPACKET keeps record boundaries, so the two sends below stay two separate records and
    // can both be queued before the first receive.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    // The header announces 2 payload bytes but 3 follow it. The second record, 5 bytes long, does
    // not even hold a whole header.
    uint8_t longer[DEVPROTO_HEADER_SIZE + 3] = {};
    devproto_header says2 = {DEVPROTO_DATA, 0, 0, 2};
    devproto_encode(&says2, longer);
    const uint8_t short_one[5] = {5, 0, 0, 0, 0};
    ASSERT_EQ(send(sv[0], longer, sizeof longer, 0), static_cast<ssize_t>(sizeof longer));
    ASSERT_EQ(send(sv[0], short_one, sizeof short_one, 0), 5);

    devproto_header h;
    uint8_t buf[8];
    // The second round also shows that the first bad record was consumed whole; leftover bytes
    // would be read in its place. The 8-byte buffer has room for the 3 payload bytes, so a lack of
    // space cannot be the cause.
    for (int i = 0; i < 2; i++) {
        // Cleared each time, or the EPROTO of the first round could satisfy the check of the
        // second.
        errno = 0;
        EXPECT_EQ(devproto_recv(sv[1], &h, buf, sizeof buf), -1);
        EXPECT_EQ(errno, EPROTO);
    }
    close(sv[0]);
    close(sv[1]);
}

TEST_F(DeviceTest, OpenSendsRolesFlagsAndOneIdPerOpen)
{
    int lfd = listen_at("/dev/vpdspctl0");
    ASSERT_GE(lfd, 0);
    // Declared before the thread that fills them. If an ASSERT leaves the test early, the jthread
    // is destroyed and joined first, and only then are these closed.
    rig_open first, second;
    bool hangup_on_all = false;
    // The rig needs its own thread because dev_open does not return until the device side has
    // answered its connections.
    std::jthread rig([&] {
        if (!rig_accept_open(lfd, &first) || !rig_accept_open(lfd, &second))
            return;
        // Each check waits for its connection to end, so the rig stays here until both dev_close
        // calls have run. Until then it sends nothing, which is what the EAGAIN check on a relies
        // on.
        hangup_on_all = rig_sees_hangup(first.data.fd) && rig_sees_hangup(first.ctl.fd) &&
                        rig_sees_hangup(second.data.fd) && rig_sees_hangup(second.ctl.fd);
    });

    int a = dev_open("/dev/vpdspctl0", O_RDWR | O_NONBLOCK);
    ASSERT_GE(a, 0) << strerror(errno);
    int b = dev_open("/dev/vpdspctl0", O_RDONLY);
    ASSERT_GE(b, 0) << strerror(errno);

    EXPECT_TRUE(fcntl(a, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(b, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(a, F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(fcntl(b, F_GETFL) & O_NONBLOCK);
    char c;
    errno = 0;
    EXPECT_EQ(dev_read(a, &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);

    EXPECT_EQ(dev_close(a), 0);
    EXPECT_EQ(dev_close(b), 0);
    // The rig writes first, second and hangup_on_all without a lock; the join is what makes them
    // ready to read here.
    rig.join();

    EXPECT_EQ(first.data.role, static_cast<uint32_t>(DEVPROTO_ROLE_DATA));
    EXPECT_EQ(first.ctl.role, static_cast<uint32_t>(DEVPROTO_ROLE_CONTROL));
    EXPECT_EQ(first.data.flags, O_RDWR | O_NONBLOCK);
    EXPECT_EQ(first.ctl.flags, O_RDWR | O_NONBLOCK);
    EXPECT_EQ(second.data.flags, O_RDONLY);
    EXPECT_EQ(second.ctl.flags, O_RDONLY);
    EXPECT_EQ(first.data.id, first.ctl.id);
    EXPECT_EQ(second.data.id, second.ctl.id);
    // The id is what ties a data connection to its control connection, so two opens of the same
    // device must not share one.
    EXPECT_NE(first.data.id, second.data.id);
    EXPECT_TRUE(hangup_on_all) << "dev_close must close both connections";
}

TEST_F(DeviceTest, RefusedOpenFailsWithTheDevicesErrnoAndLeavesNothingOpen)
{
    int lfd = listen_at("/dev/vpdspctl1");
    ASSERT_GE(lfd, 0);
    rig_open o;
    bool closed = false;
    std::jthread rig([&] {
        // Both answers refuse, with -1 as the result and EBUSY in the errno field. The hangups
        // then show that dev_open closed its two sockets before or after reporting the failure,
        // without any dev_close.
        if (rig_accept_open(lfd, &o, -1, EBUSY))
            closed = rig_sees_hangup(o.data.fd) && rig_sees_hangup(o.ctl.fd);
    });

    errno = 0;
    EXPECT_EQ(dev_open("/dev/vpdspctl1", O_RDWR), -1);
    EXPECT_EQ(errno, EBUSY);
    rig.join();
    EXPECT_TRUE(closed);
}

TEST_F(DeviceTest, IoctlCarriesTheArgumentBothWays)
{
    // One ioctl: what the caller passes, what the rig answers, and what the caller must get back.
    // The rows share one open and run in order, so a row also shows that the one before it left
    // the connection in step.
    struct row {
        const char *what;
        unsigned long request;
        std::vector<uint8_t> arg;  // empty: a null argument
        uint32_t answer_kind;
        int32_t answer_result;
        uint32_t answer_errno;
        std::vector<uint8_t> answer_payload;
        int want_result;
        int want_errno;
        std::vector<uint8_t> want_arg;
    };
    // In the rows that must fail, an answer payload differs from the argument wherever there is
    // one, for example {9, 9, 9, 9} against {2, 0, 0, 0}. A layer that copied it back despite the
    // failure would change arg and be caught by want_arg.
    const std::vector<row> rows = {
        {"tone word 1",
         0x40045601,
         {1, 0, 0, 0},
         DEVPROTO_IOCTL_DONE,
         0,
         0,
         {1, 0, 0, 0},
         0,
         0,
         {1, 0, 0, 0}},
        {"gpio state filled in",
         0x40045652,
         {0xA0, 0, 0, 0, 0, 0, 0, 0},
         DEVPROTO_IOCTL_DONE,
         0,
         0,
         {0xA0, 0, 0x34, 0x12, 0, 0, 0, 0},
         0,
         0,
         {0xA0, 0, 0x34, 0x12, 0, 0, 0, 0}},
        {"null argument", 0x40045603, {}, DEVPROTO_IOCTL_DONE, 0, 0, {}, 0, 0, {}},
        {"positive result",
         0x40045609,
         {0x50, 0, 1, 0},
         DEVPROTO_IOCTL_DONE,
         3,
         0,
         {0x50, 0, 1, 0},
         3,
         0,
         {0x50, 0, 1, 0}},
        {"device fails it",
         0x40045601,
         {2, 0, 0, 0},
         DEVPROTO_IOCTL_DONE,
         -1,
         ENODEV,
         {9, 9, 9, 9},
         -1,
         ENODEV,
         {2, 0, 0, 0}},
        {"fails without payload",
         0x40045647,
         {2, 0, 0x20, 0, 0x20, 0, 0, 0},
         DEVPROTO_IOCTL_DONE,
         -1,
         EINVAL,
         {},
         -1,
         EINVAL,
         {2, 0, 0x20, 0, 0x20, 0, 0, 0}},
        {"answer of another kind",
         0x40045601,
         {1, 0, 0, 0},
         DEVPROTO_DATA,
         0,
         0,
         {7, 0, 0, 0},
         -1,
         EPROTO,
         {1, 0, 0, 0}},
        {"answer too short",
         0x40045601,
         {1, 0, 0, 0},
         DEVPROTO_IOCTL_DONE,
         0,
         0,
         {7, 0},
         -1,
         EPROTO,
         {1, 0, 0, 0}},
        {"still in step after the bad answers",
         0x4004560f,
         {3, 0, 0, 0},
         DEVPROTO_IOCTL_DONE,
         0,
         0,
         {3, 0, 0, 0},
         0,
         0,
         {3, 0, 0, 0}},
    };
    int lfd = listen_at("/dev/vpdspctl2");
    ASSERT_GE(lfd, 0);
    rig_open o;
    // Sized before the thread starts, so the rig only fills existing elements by index. The test
    // reads them after the join.
    std::vector<devproto_header> seen(rows.size());
    std::vector<std::vector<uint8_t>> seen_arg(rows.size());
    std::jthread rig([&] {
        if (!rig_accept_open(lfd, &o))
            return;
        for (size_t i = 0; i < rows.size(); i++) {
            uint8_t buf[64];
            ssize_t n = rig_recv(o.ctl.fd, &seen[i], buf, sizeof buf);
            if (n < 0)
                return;
            seen_arg[i].assign(buf, buf + n);
            const row &r = rows[i];
            rig_send(o.ctl.fd, r.answer_kind, r.answer_errno, r.answer_result,
                     r.answer_payload.data(), static_cast<uint32_t>(r.answer_payload.size()));
        }
        rig_sees_hangup(o.ctl.fd);
    });

    int fd = dev_open("/dev/vpdspctl2", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0) << strerror(errno);
    for (const row &r : rows) {
        std::vector<uint8_t> arg = r.arg;
        errno = 0;
        // An empty vector stands for a null pointer, passed explicitly because data() of an empty
        // vector need not be null.
        int got = dev_ioctl(fd, r.request, arg.empty() ? nullptr : arg.data(), arg.size());
        EXPECT_EQ(got, r.want_result) << r.what;
        // errno says something only after a failure, so rows that succeed do not check it.
        if (r.want_result == -1) {
            EXPECT_EQ(errno, r.want_errno) << r.what;
        }
        EXPECT_EQ(arg, r.want_arg) << r.what;
    }
    dev_close(fd);
    rig.join();

    for (size_t i = 0; i < rows.size(); i++) {
        const row &r = rows[i];
        EXPECT_EQ(seen[i].kind, static_cast<uint32_t>(DEVPROTO_IOCTL)) << r.what;
        EXPECT_EQ(seen[i].req, static_cast<uint32_t>(r.request)) << r.what;
        // A request uses the result field to mark a null argument: 1 for null, 0 when bytes
        // follow.
        EXPECT_EQ(seen[i].result, r.arg.empty() ? 1 : 0) << r.what;
        EXPECT_EQ(seen[i].len, r.arg.size()) << r.what;
        EXPECT_EQ(seen_arg[i], r.arg) << r.what;
    }
}

TEST_F(DeviceTest, ReadsTakeOneRecordEach)
{
    int lfd = listen_at("/dev/gpio");
    ASSERT_GE(lfd, 0);
    rig_open o;
    // Counts up from 0 to 127 with 0xEA in front, so a shifted read, or one that begins with the
    // tail of the ten-digit record, cannot compare equal.
    uint8_t report[128];
    for (int i = 0; i < 128; i++)
        report[i] = static_cast<uint8_t>(i);
    report[0] = 0xEA;
    std::jthread rig([&] {
        if (!rig_accept_open(lfd, &o))
            return;
        rig_send(o.data.fd, DEVPROTO_DATA, 0, 0, "0123456789", 10);
        rig_send(o.data.fd, DEVPROTO_DATA, 0, 0, report, sizeof report);
        // An ERROR record carries its errno in req and must surface as a failed read with EIO. The
        // IOCTL_DONE after it has no place on the data connection and must give EPROTO, with the
        // next record still readable.
        rig_send(o.data.fd, DEVPROTO_ERROR, EIO, -1);
        rig_send(o.data.fd, DEVPROTO_IOCTL_DONE, 0, 0);
        rig_send(o.data.fd, DEVPROTO_DATA, 0, 0, "\x01\x00\x00\x00", 4);
        // Hanging up with the daemon's write unread must not cost it the records above.
        if (wait_readable(o.data.fd, kWaitMs) < 0)
            return;
        close(o.data.fd);
        o.data.fd = -1;
        rig_sees_hangup(o.ctl.fd);
    });

    int fd = dev_open("/dev/gpio", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0) << strerror(errno);
    // Written before any read, since the rig waits for these bytes to arrive before it closes the
    // data connection without reading them.
    EXPECT_EQ(dev_write(fd, "ack", 3), 3);
    char small[4];
    // The record has 10 bytes and the buffer 4, so the read returns 4 and the other 6 are dropped.
    EXPECT_EQ(read_within(fd, small, sizeof small), 4);
    EXPECT_EQ(0, std::memcmp(small, "0123", 4));

    // A whole key report in one read, and nothing of the cut record's tail before it.
    uint8_t got[200] = {};
    EXPECT_EQ(read_within(fd, got, sizeof got), 128);
    EXPECT_EQ(0, std::memcmp(got, report, sizeof report));

    errno = 0;
    EXPECT_EQ(read_within(fd, got, sizeof got), -1);
    EXPECT_EQ(errno, EIO);
    errno = 0;
    EXPECT_EQ(read_within(fd, got, sizeof got), -1);
    EXPECT_EQ(errno, EPROTO);

    uint8_t irq[4] = {};
    EXPECT_EQ(read_within(fd, irq, sizeof irq), 4);
    EXPECT_EQ(irq[0], 1);
    // The records are used up and the rig has closed, so reads report end of file, and go on doing
    // so when repeated.
    EXPECT_EQ(read_within(fd, got, sizeof got), 0);
    EXPECT_EQ(read_within(fd, got, sizeof got), 0);
    dev_close(fd);
}

TEST_F(DeviceTest, WritesArriveAsOneDataRecordEach)
{
    int lfd = listen_at("/dev/vpdsp0");
    ASSERT_GE(lfd, 0);
    rig_open o;
    std::vector<std::vector<uint8_t>> seen;
    std::vector<uint32_t> kinds;
    std::jthread rig([&] {
        if (!rig_accept_open(lfd, &o))
            return;
        for (int i = 0; i < 3; i++) {
            devproto_header h;
            uint8_t buf[256];
            ssize_t n = rig_recv(o.data.fd, &h, buf, sizeof buf);
            // A hangup or timeout ends the rig early; the size check after the join then reports
            // the missing records.
            if (n <= 0)
                return;
            kinds.push_back(h.kind);
            seen.emplace_back(buf, buf + n);
        }
        rig_sees_hangup(o.data.fd);
    });

    int fd = dev_open("/dev/vpdsp0", O_WRONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    uint8_t frame[128];
    std::memset(frame, 0xD5, sizeof frame);
    EXPECT_EQ(dev_write(fd, "AT", 2), 2);
    EXPECT_EQ(dev_write(fd, frame, sizeof frame), 128);
    // The leading zero byte shows that the length argument decides what is sent, not a terminator.
    EXPECT_EQ(dev_write(fd, "\x00\x01\x02", 3), 3);
    dev_close(fd);
    rig.join();

    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(kinds, std::vector<uint32_t>(3, DEVPROTO_DATA));
    EXPECT_EQ(seen[0], (std::vector<uint8_t>{'A', 'T'}));
    EXPECT_EQ(seen[1], std::vector<uint8_t>(frame, frame + sizeof frame));
    EXPECT_EQ(seen[2], (std::vector<uint8_t>{0, 1, 2}));
}

TEST_F(DeviceTest, AbsentDevicesFailLikeAbsentNodes)
{
    // A node that was never served, and the host's own /dev/null, which the root hides.
    for (const char *path : {"/dev/vpdspctl7", "/dev/null"}) {
        errno = 0;
        EXPECT_EQ(dev_open(path, O_RDWR), -1) << path;
        EXPECT_EQ(errno, ENOENT) << path;
    }
    // A socket left behind by a simulator that has gone.
    int lfd = listen_at("/dev/vpdspctl6");
    ASSERT_GE(lfd, 0);
    // Closing the listener leaves its socket file in place, so the open finds a node but nobody
    // behind it: ECONNREFUSED instead of ENOENT.
    close(lfd);
    // Keeps TearDown from closing the same number again, which might belong to another descriptor
    // by then.
    listeners.clear();
    errno = 0;
    EXPECT_EQ(dev_open("/dev/vpdspctl6", O_RDWR), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(DeviceTest, SilentDeviceCannotHoldTheCaller)
{
    // Far below kWaitMs, so the upper bounds below tell the layer's own timeout from the rig's
    // waits.
    const int timeout = 200;
    dev_set_timeout(timeout);
    using clk = std::chrono::steady_clock;
    auto ms_since = [](clk::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t).count();
    };

    // Listening but never accepting: the connections queue and no OPENED ever comes.
    ASSERT_GE(listen_at("/dev/vpdspctl3"), 0);
    auto t0 = clk::now();
    errno = 0;
    EXPECT_EQ(dev_open("/dev/vpdspctl3", O_RDWR), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // Ten milliseconds of slack for rounding, as ms_since cuts to whole milliseconds. A call that
    // gave up at once would still fail this.
    EXPECT_GE(ms_since(t0), timeout - 10);
    EXPECT_LT(ms_since(t0), kWaitMs);

    int lfd = listen_at("/dev/vpdspctl4");
    ASSERT_GE(lfd, 0);
    // Two pipes put the sides in order without sleeping: gave_up tells the rig that the ioctl has
    // timed out, answered tells the test that the late answer has been sent.
    int gave_up[2], answered[2];
    ASSERT_EQ(pipe2(gave_up, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(answered, O_CLOEXEC), 0);
    rig_open o;
    int requests = 0;
    std::jthread rig([&] {
        if (!rig_accept_open(lfd, &o))
            return;
        devproto_header h;
        uint8_t buf[8];
        if (rig_recv(o.ctl.fd, &h, buf, sizeof buf) != 4 || h.kind != DEVPROTO_IOCTL)
            return;
        requests++;
        // The answer comes after the caller has given up on it.
        char c;
        if (wait_readable(gave_up[0], kWaitMs) < 0 || read(gave_up[0], &c, 1) != 1)
            return;
        rig_send(o.ctl.fd, DEVPROTO_IOCTL_DONE, 0, 0, buf, 4);
        EXPECT_EQ(write(answered[1], "x", 1), 1);
        // Counts whatever else the caller sends until it hangs up. The test expects nothing more,
        // so requests stays 1.
        while (rig_recv(o.ctl.fd, &h, buf, sizeof buf) > 0 && h.kind == DEVPROTO_IOCTL)
            requests++;
    });
    int fd = dev_open("/dev/vpdspctl4", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0) << strerror(errno);
    int tone = 1;
    t0 = clk::now();
    errno = 0;
    EXPECT_EQ(dev_ioctl(fd, 0x40045601, &tone, sizeof tone), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(ms_since(t0), timeout - 10);
    EXPECT_LT(ms_since(t0), kWaitMs);

    // The late answer now waits on the control connection; it must not pass for the answer
    // to the next request.
    char c;
    EXPECT_EQ(write(gave_up[1], "x", 1), 1);
    EXPECT_EQ(wait_readable(answered[0], kWaitMs), 0);
    EXPECT_EQ(read(answered[0], &c, 1), 1);
    errno = 0;
    // Fails with EIO instead of sending. Had the request gone out, the queued answer, which has
    // the right kind and length, would have been taken for its own.
    EXPECT_EQ(dev_ioctl(fd, 0x40045601, &tone, sizeof tone), -1);
    EXPECT_EQ(errno, EIO);
    dev_close(fd);
    rig.join();
    EXPECT_EQ(requests, 1);
    for (int p : {gave_up[0], gave_up[1], answered[0], answered[1]})
        close(p);
}

TEST_F(DeviceTest, OpensBeyondTheTableFailWithoutConnecting)
{
    int lfd = listen_at("/dev/vpdspctl5", DEV_SIM_MAX);
    ASSERT_GE(lfd, 0);
    // One more than the table holds, because the last open reuses a freed slot and needs the rig
    // as well.
    std::vector<rig_open> opens(DEV_SIM_MAX + 1);
    int answered = 0;
    std::jthread rig([&] {
        for (rig_open &o : opens) {
            if (!rig_accept_open(lfd, &o))
                return;
            answered++;
        }
        for (rig_open &o : opens)
            rig_sees_hangup(o.data.fd);
    });

    std::vector<int> fds;
    for (int i = 0; i < DEV_SIM_MAX; i++) {
        int fd = dev_open("/dev/vpdspctl5", O_RDWR);
        ASSERT_GE(fd, 0) << i << ": " << strerror(errno);
        fds.push_back(fd);
    }
    errno = 0;
    EXPECT_EQ(dev_open("/dev/vpdspctl5", O_RDWR), -1);
    EXPECT_EQ(errno, EMFILE);
    // Every open that succeeded has had both connections accepted, so one still pending here could
    // only come from the refused open. The timeout of 0 makes this a look, not a wait.
    pollfd p = {lfd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the refused open reached the device";

    // A slot freed by a close serves the next open.
    ASSERT_EQ(dev_close(fds.back()), 0);
    fds.back() = dev_open("/dev/vpdspctl5", O_RDWR);
    EXPECT_GE(fds.back(), 0) << strerror(errno);
    for (int fd : fds)
        dev_close(fd);
    rig.join();
    EXPECT_EQ(answered, DEV_SIM_MAX + 1);
}

TEST_F(DeviceTest, RealCharacterDevicesKeepPlainSemantics)
{
    // The links make the host's devices visible under the fixture's root. No rig runs here:
    // dev_open has to recognise a real device and leave its calls to the kernel.
    ASSERT_EQ(symlink("/dev/zero", under_root("/dev/zero").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", under_root("/dev/null").c_str()), 0);

    int zero = dev_open("/dev/zero", O_RDONLY);
    ASSERT_GE(zero, 0) << strerror(errno);
    EXPECT_TRUE(fcntl(zero, F_GETFD) & FD_CLOEXEC);
    uint8_t buf[300];
    // A pattern other than zero, so the zeros checked below must have come from the read.
    std::memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(dev_read(zero, buf, sizeof buf), static_cast<ssize_t>(sizeof buf));
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[sizeof buf - 1], 0);
    // Requests every descriptor knows, with an int and with a null argument.
    int one = 1;
    EXPECT_EQ(dev_ioctl(zero, FIONBIO, &one, sizeof one), 0);
    EXPECT_TRUE(fcntl(zero, F_GETFL) & O_NONBLOCK);
    // dev_open set close-on-exec, so seeing it gone proves that the request with a null argument
    // reached the descriptor.
    EXPECT_EQ(dev_ioctl(zero, FIONCLEX, nullptr, 0), 0);
    EXPECT_FALSE(fcntl(zero, F_GETFD) & FD_CLOEXEC);
    int tone = 1;
    errno = 0;
    EXPECT_EQ(dev_ioctl(zero, 0x40045601, &tone, sizeof tone), -1);
    // qemu-user, which runs the cross build's tests, answers requests it does not know itself.
    EXPECT_TRUE(errno == ENOTTY || errno == ENOSYS) << strerror(errno);
    EXPECT_EQ(dev_close(zero), 0);

    int null = dev_open("/dev/null", O_RDWR | O_NONBLOCK);
    ASSERT_GE(null, 0) << strerror(errno);
    EXPECT_TRUE(fcntl(null, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(dev_write(null, "ATZ\r", 4), 4);
    EXPECT_EQ(dev_read(null, buf, sizeof buf), 0);
    EXPECT_EQ(dev_close(null), 0);
    errno = 0;
    // No other thread runs in this test, so the number cannot have been reused between the two
    // closes and EBADF is certain.
    EXPECT_EQ(dev_close(null), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
