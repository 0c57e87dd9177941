// The UDP helpers and the interface list. Everything that lists interfaces or broadcasts runs
// in a network namespace that the test makes for itself (veth pair with an alias, loopback,
// a point-to-point tun), so no datagram can reach a real network; without the rights to make
// one those tests are skipped.
#include "group/ifi.h"
#include "group/net_utils.h"
#include "platform/log.h"

#include "board_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Checks the address parser, the shared UDP socket, address matching, the interface list and the
// broadcast against real kernel sockets. Log records pass through on_log into this list with their
// level, so a test can require one exact failure record or none at all. The list is global and
// outlives a test, so it has to be cleared before the step being watched. Tests that need
// interfaces move into a fresh network namespace, build the interfaces there by running ip, and
// are moved back in TearDown.
std::vector<std::pair<int, std::string>> leveled;

// The log with each record's level.
class net_fixture : public board_fixture {
protected:
    // The base class still gets the record first, so its own handling goes on as in other
    // fixtures.
    void on_log(int level, const char *function, const char *message) override
    {
        board_fixture::on_log(level, function, message);
        leveled.emplace_back(level, message);
    }
};

// Takes the port in host order. The structure is zeroed first so that its padding bytes are
// defined too.
sockaddr_in ipv4(const char *address, uint16_t port)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// A null pointer gives "-", which describe() relies on for the addresses an interface entry lacks.
// The bytes are copied out because some callers pass a plain byte buffer.
std::string address_text(const sockaddr *address)
{
    if (!address)
        return "-";
    sockaddr_in a;
    std::memcpy(&a, address, sizeof a);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

// Returns 0 on failure, which cannot be mistaken for a bound socket's port.
uint16_t bound_port(int sock)
{
    sockaddr_in a;
    socklen_t length = sizeof a;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&a), &length) < 0)
        return 0;
    return ntohs(a.sin_port);
}

TEST(SockAton, Table)
{
    struct Case {
        const char *text;
        int result;
        const char *address;
        uint16_t port;
    } cases[] = {
        {"192.168.1.10:5060", 0, "192.168.1.10", 5060},
        {"192.168.1.10", 0, "192.168.1.10", 0},
        {" 10.0.0.1", 0, "10.0.0.1", 0},
        {"\t10.0.0.1:45001", 0, "10.0.0.1", 45001},
        {"10. 0. 0. 1", 0, "10.0.0.1", 0},
        {"0.0.0.0:0", 0, "0.0.0.0", 0},
        {"255.255.255.255:65535", 0, "255.255.255.255", 65535},
        {"010.001.0.9", 0, "10.1.0.9", 0},  // decimal, not octal
        {"1.2.3.4 :80", 0, "1.2.3.4", 0},   // anything but a colon ends the text
        {"1.2.3.4x", 0, "1.2.3.4", 0},
        {"10.0.0", -1, nullptr, 0},
        {"10.0.0.256", -1, nullptr, 0},
        {"1.2.3.4:70000", -1, nullptr, 0},
        {"1.2.3.4:65536", -1, nullptr, 0},
        {"1.2.3.4:", -1, nullptr, 0},
        {"1.2.3.4:x", -1, nullptr, 0},
        {"1..2.3", -1, nullptr, 0},
        {"1.2.3.", -1, nullptr, 0},
        {"-1.2.3.4", -1, nullptr, 0},
        {"a.b.c.d", -1, nullptr, 0},
        {"1,2,3,4", -1, nullptr, 0},
        {"", -1, nullptr, 0},
        {"99999999999999999999.1.1.1", -1, nullptr, 0},
        {"1.1.1.1:99999999999999999999", -1, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char buffer[32];
        // The fill pattern makes it visible which bytes the parser wrote and whether it went past
        // the end of the address.
        std::memset(buffer, 0xAA, sizeof buffer);
        socklen_t length = sizeof buffer;
        EXPECT_EQ(sock_aton(c.text, reinterpret_cast<sockaddr *>(buffer), &length), c.result);
        if (c.result < 0) {
            // On failure the length must be left as the caller set it; the address columns of such
            // a row are not looked at.
            EXPECT_EQ(length, sizeof buffer);
            continue;
        }
        EXPECT_EQ(length, 16u);
        sockaddr_in got;
        std::memcpy(&got, buffer, sizeof got);
        EXPECT_EQ(got.sin_family, AF_INET);
        EXPECT_EQ(ntohs(got.sin_port), c.port);
        EXPECT_EQ(address_text(reinterpret_cast<sockaddr *>(buffer)), c.address);
        // Bytes 8 to 15 are the padding of the IPv4 socket address; they must be cleared, not left
        // at the fill value.
        for (int i = 8; i < 16; i++)
            EXPECT_EQ(buffer[i], 0) << i;
        // The first byte after the 16 of the address must still hold the pattern.
        EXPECT_EQ(buffer[16], 0xAA);
    }
}

TEST(SockAton, TooLittleRoom)
{
    unsigned char buffer[16];
    std::memset(buffer, 0xAA, sizeof buffer);
    // One byte less than an IPv4 socket address needs. The text itself is valid, so the refusal
    // comes from the room alone, and neither the buffer nor the length may change.
    socklen_t length = 15;
    EXPECT_EQ(sock_aton("1.2.3.4:5", reinterpret_cast<sockaddr *>(buffer), &length), -1);
    EXPECT_EQ(length, 15u);
    EXPECT_EQ(buffer[0], 0xAA);
}

class SocketInit : public net_fixture {};

TEST_F(SocketInit, TwoSocketsShareOnePort)
{
    leveled.clear();
    // Port 0 lets the system pick a free port, so the test does not depend on a fixed number being
    // unused.
    int first = socket_init(0);
    ASSERT_GE(first, 0);
    uint16_t port = bound_port(first);
    ASSERT_NE(port, 0);
    int second = socket_init(port);
    EXPECT_GE(second, 0);
    EXPECT_EQ(bound_port(second), port);

    sockaddr_in bound;
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockname(second, reinterpret_cast<sockaddr *>(&bound), &length), 0);
    EXPECT_EQ(address_text(reinterpret_cast<sockaddr *>(&bound)), "0.0.0.0");
    int type = 0;
    length = sizeof type;
    ASSERT_EQ(getsockopt(second, SOL_SOCKET, SO_TYPE, &type, &length), 0);
    EXPECT_EQ(type, SOCK_DGRAM);
    EXPECT_EQ(fcntl(second, F_GETFL) & O_NONBLOCK, 0);

    // A socket without the option cannot join them, and a port held by such a socket is
    // refused with the system's reason.
    int plain = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in same = ipv4("0.0.0.0", port);
    EXPECT_LT(bind(plain, reinterpret_cast<sockaddr *>(&same), sizeof same), 0);
    sockaddr_in any = ipv4("0.0.0.0", 0);
    // Now the plain socket holds a port of its own, again picked by the system, and socket_init is
    // the one to be turned away.
    ASSERT_EQ(bind(plain, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    // The failed bind above was a direct system call, so nothing has been logged up to here. The
    // single record checked below must therefore come from socket_init.
    EXPECT_TRUE(leveled.empty());
    EXPECT_EQ(socket_init(bound_port(plain)), -1);
    ASSERT_EQ(leveled.size(), 1u);
    EXPECT_EQ(leveled[0].first, DL_SYS);
    // The expected text is built with strerror, so it follows the wording of the system the test
    // runs on.
    EXPECT_EQ(leveled[0].second, std::string("SYS ERROR: ") + std::strerror(EADDRINUSE));

    close(plain);
    close(first);
    close(second);
}

// The rules in the table: a wildcard address matches any IPv4 entry, a specific one matches only
// the same address, and ports do not count. With IPv6 on either side the answer is 0, even for two
// identical addresses.
TEST(SockaddrMatch, Table)
{
    sockaddr_in any = ipv4("0.0.0.0", 45001);
    sockaddr_in one = ipv4("10.1.2.3", 45001);
    sockaddr_in other = ipv4("10.1.2.4", 7);
    sockaddr_in one_other_port = ipv4("10.1.2.3", 9);
    sockaddr_in6 six;
    std::memset(&six, 0, sizeof six);
    six.sin6_family = AF_INET6;
    auto sa = [](const void *p) { return static_cast<const sockaddr *>(p); };
    struct Case {
        const char *what;
        const sockaddr *bound;
        const sockaddr *entry;
        int result;
    } cases[] = {
        {"wildcard", sa(&any), sa(&other), 1},
        {"same address, other port", sa(&one), sa(&one_other_port), 1},
        {"other address", sa(&one), sa(&other), 0},
        {"bound to IPv6", sa(&six), sa(&one), 0},
        {"IPv6 entry", sa(&any), sa(&six), 0},
        {"both IPv6", sa(&six), sa(&six), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sockaddr_match(c.bound, c.entry), c.result) << c.what;
}

class Broadcast : public net_fixture {};

TEST_F(Broadcast, SocketThatRefusesTheOption)
{
    leveled.clear();
    // Descriptor -1 makes the system refuse with EBADF. One record is expected, so the function
    // has to stop at the first failure.
    EXPECT_EQ(broadcast(-1, "x", 1, 0, 45001), -1);
    ASSERT_EQ(leveled.size(), 1u);
    EXPECT_EQ(leveled[0].first, DL_SYS);
    EXPECT_EQ(leveled[0].second, std::string("SYS ERROR: ") + std::strerror(EBADF));
}

// Each test gets a fresh network namespace and goes back to the original one afterwards.
class NetNamespace : public net_fixture {
protected:
    // The open handle is the way back to the starting namespace; -1 means it could not be opened.
    int original = -1;
    // Set only once unshare has succeeded, so that TearDown does not try to go back from a move
    // that never happened.
    bool moved = false;
    std::vector<int> sockets;

    // A skip in here leaves out the test body, but TearDown still runs. So original and moved must
    // be right at each point where this returns.
    void SetUp() override
    {
        net_fixture::SetUp();
        leveled.clear();
        struct stat before, after;
        original = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original < 0 || fstat(original, &before) < 0)
            GTEST_SKIP() << "no network namespace handle: " << std::strerror(errno);
        if (unshare(CLONE_NEWNET) < 0)
            GTEST_SKIP() << "cannot make a network namespace (needs CAP_SYS_ADMIN): "
                         << std::strerror(errno);
        moved = true;
        // The inode number identifies a namespace. Comparing it guards against surroundings where
        // unshare reports success without a new namespace.
        if (stat("/proc/self/ns/net", &after) < 0 || after.st_ino == before.st_ino)
            GTEST_SKIP() << "still in the original network namespace";
    }

    void TearDown() override
    {
        // A socket stays tied to the namespace it was made in, so these are closed before going
        // back.
        for (int s : sockets)
            close(s);
        if (moved) {
            // Checked as a test failure, because tests that follow would otherwise run in the
            // leftover namespace without its original interfaces.
            EXPECT_EQ(setns(original, CLONE_NEWNET), 0) << std::strerror(errno);
        }
        if (original >= 0)
            close(original);
        net_fixture::TearDown();
    }

    // Runs ip with these arguments inside the namespace; the empty text on success.
    static std::string ip(std::vector<const char *> args)
    {
        args.insert(args.begin(), "ip");
        // execvp needs a null pointer at the end of the argument list.
        args.push_back(nullptr);
        pid_t pid = fork();
        if (pid < 0)
            return "fork failed";
        // The child inherits the new namespace, so ip changes the test's interfaces and not the
        // machine's. Its output is discarded; only the exit status matters.
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execvp("ip", const_cast<char *const *>(args.data()));
            // Reached only when ip could not be started. _exit skips the exit handlers and
            // buffered output that the child copied from the test program.
            _exit(127);
        }
        int status = 0;
        // Being killed by a signal counts as failure as well, not only a nonzero exit status.
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::string command;
            for (const char *a : args)
                if (a)
                    command += std::string(a) + " ";
            return "'" + command + "' failed";
        }
        return "";
    }

    // Runs the commands in order and stops at the first failure, returning its text; an empty text
    // means success. Loopback is brought up in each case because it starts out down in a new
    // namespace.
    static std::string make_interfaces(bool veth, bool tun)
    {
        std::vector<std::vector<const char *>> commands = {{"link", "set", "lo", "up"}};
        if (veth) {
            // A veth pair is two linked interfaces. Only gv0 gets addresses; gv1 is there as its
            // other end and must be up too, or gv0 has no carrier.
            commands.push_back({"link", "add", "gv0", "type", "veth", "peer", "name", "gv1"});
            commands.push_back({"addr", "add", "10.77.0.1/24", "brd", "+", "dev", "gv0"});
            // The label gives this second address of gv0 a name of its own, under which it is
            // listed as an alias.
            commands.push_back(
                {"addr", "add", "10.77.1.1/24", "brd", "+", "dev", "gv0", "label", "gv0:1"});
            commands.push_back({"link", "set", "gv0", "up"});
            commands.push_back({"link", "set", "gv1", "up"});
        }
        if (tun) {
            // A tun interface is point-to-point: it has a peer address and no broadcast address.
            commands.push_back({"tuntap", "add", "dev", "gt0", "mode", "tun"});
            commands.push_back({"addr", "add", "10.78.0.1", "peer", "10.78.0.2", "dev", "gt0"});
            commands.push_back({"link", "set", "gt0", "up"});
        }
        for (const auto &c : commands) {
            std::string error = ip(c);
            if (!error.empty())
                return error;
        }
        return "";
    }

    int bound_socket(const char *address, uint16_t port)
    {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        if (s < 0)
            return -1;
        // Entered before the bind, so the socket is closed in TearDown even when the bind fails
        // and the caller gets -1.
        sockets.push_back(s);
        sockaddr_in a = ipv4(address, port);
        return bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? s : -1;
    }

    int group_socket(uint16_t port)
    {
        int s = socket_init(port);
        if (s >= 0)
            sockets.push_back(s);
        return s;
    }
};

// One line per interface: "name address port brd=... mask=... dst=...".
std::vector<std::string> describe(ifi_info *list)
{
    std::vector<std::string> lines;
    for (ifi_info *i = list; i; i = i->next) {
        // The port shown is the one stored in the entry's address; the tests expect it to be the
        // port the given socket is bound to.
        sockaddr_in a;
        std::memcpy(&a, i->addr, sizeof a);
        lines.push_back(std::string(i->name) + " " + address_text(i->addr) + " " +
                        std::to_string(ntohs(a.sin_port)) + " brd=" + address_text(i->brdaddr) +
                        " mask=" + address_text(i->netmask) + " dst=" + address_text(i->dstaddr) +
                        ((i->flags & IFF_UP) ? "" : " down"));
    }
    return lines;
}

TEST_F(NetNamespace, InterfaceListFollowsTheRequestBits)
{
    std::string error = make_interfaces(true, false);
    if (!error.empty())
        GTEST_SKIP() << "cannot make the test interfaces: " << error;
    using L = std::vector<std::string>;
    // These three lines are for requests without the extra bits: addresses that were not asked for
    // stay null and print as "-".
    const char *lo = "lo 127.0.0.1 45001 brd=- mask=- dst=-";
    const char *gv0 = "gv0 10.77.0.1 45001 brd=- mask=- dst=-";
    const char *alias = "gv0:1 10.77.1.1 45001 brd=- mask=- dst=-";
    struct Case {
        const char *bound;
        int bits;
        L expected;
    } cases[] = {
        {"0.0.0.0", 0, {gv0}},
        {"0.0.0.0", IFI_ALIASES, {gv0, alias}},
        {"0.0.0.0", IFI_LOOPBACK, {lo, gv0}},
        {"0.0.0.0", IFI_LOOPBACK | IFI_ALIASES, {lo, gv0, alias}},
        {"0.0.0.0",
         IFI_LOOPBACK | IFI_ALIASES | IFI_BROADCAST | IFI_NETMASK | IFI_DSTADDR,
         {"lo 127.0.0.1 45001 brd=- mask=255.0.0.0 dst=-",
          "gv0 10.77.0.1 45001 brd=10.77.0.255 mask=255.255.255.0 dst=-",
          "gv0:1 10.77.1.1 45001 brd=10.77.1.255 mask=255.255.255.0 dst=-"}},
        {"10.77.1.1", IFI_LOOPBACK | IFI_ALIASES, {alias}},
        {"10.77.1.1", IFI_LOOPBACK, {}},
        {"127.0.0.1", IFI_LOOPBACK | IFI_ALIASES, {lo}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.bound) + " bits " + std::to_string(c.bits));
        int s = bound_socket(c.bound, 45001);
        ASSERT_GE(s, 0);
        ifi_info *list = get_ifi_infos(s, c.bits);
        EXPECT_EQ(describe(list), c.expected);
        // An empty result is a null pointer, not an empty entry.
        EXPECT_EQ(list == nullptr, c.expected.empty());
        free_ifi_infos(list);
        // Closed at once because the next row binds port 45001 again and these sockets do not
        // share a port. It is also taken off the list, or TearDown would close the same number
        // twice.
        close(s);
        sockets.pop_back();
    }

    // An interface that is down is left out.
    ASSERT_EQ(ip({"link", "set", "gv0", "down"}), "");
    int s = group_socket(45001);
    ASSERT_GE(s, 0);
    ifi_info *list = get_ifi_infos(s, IFI_LOOPBACK | IFI_ALIASES);
    EXPECT_EQ(describe(list), (L{lo}));
    free_ifi_infos(list);
    free_ifi_infos(nullptr);
    // Leaving out an interface or returning an empty list is a normal outcome and logs nothing.
    EXPECT_TRUE(leveled.empty());
}

using Datagrams = std::vector<std::pair<std::string, std::string>>;

// Reads datagrams until the marker and at least `want` others have come, each wait bounded;
// returns the others, sorted, as the address each was sent to and its payload.
Datagrams receive_until_marker(int sock, const std::string &marker, size_t want)
{
    Datagrams got;
    bool marker_seen = false;
    for (int i = 0; i < 10; i++) {
        // Once the marker and the wanted number are in, the wait drops to 0 but reading goes on,
        // so a surplus datagram already queued turns up in the result and fails the comparison.
        bool waiting = !marker_seen || got.size() < want;
        pollfd p = {sock, POLLIN, 0};
        if (poll(&p, 1, waiting ? 5000 : 0) <= 0)
            break;
        char data[2048];
        char control[256];
        iovec v = {data, sizeof data};
        msghdr m;
        // recvmsg overwrites the header, including the control length, so it is set up afresh for
        // each datagram.
        std::memset(&m, 0, sizeof m);
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t n = recvmsg(sock, &m, MSG_DONTWAIT);
        if (n < 0)
            break;
        std::string to = "?";
        // The destination address comes as control data, which the socket delivers only with
        // IP_PKTINFO switched on; otherwise it stays "?".
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                char text[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
                to = text;
            }
        std::string payload(data, static_cast<size_t>(n));
        if (payload == marker)
            marker_seen = true;
        else
            got.emplace_back(to, payload);
    }
    // Copies sent through different interfaces have no fixed order of arrival, so they are sorted
    // for comparison.
    std::sort(got.begin(), got.end());
    return got;
}

TEST_F(NetNamespace, BroadcastSendsOneDatagramPerBroadcastAddress)
{
    std::string error = make_interfaces(true, false);
    if (!error.empty())
        GTEST_SKIP() << "cannot make the test interfaces: " << error;
    int receiver = bound_socket("0.0.0.0", 45001);
    ASSERT_GE(receiver, 0);
    int on = 1;
    ASSERT_EQ(setsockopt(receiver, IPPROTO_IP, IP_PKTINFO, &on, sizeof on), 0);
    int sender = group_socket(45000);
    ASSERT_GE(sender, 0);

    leveled.clear();
    // Too large for one datagram: the send fails and nothing goes out.
    std::string huge(70000, 'h');
    // 70000 bytes do not fit the 16-bit length field of a UDP datagram, so the system refuses with
    // EMSGSIZE.
    EXPECT_EQ(broadcast(sender, huge.data(), static_cast<int>(huge.size()), 0, 45001), -1);
    ASSERT_EQ(leveled.size(), 1u);
    EXPECT_EQ(leveled[0].first, DL_SYS);
    EXPECT_EQ(leveled[0].second, std::string("SYS ERROR: ") + std::strerror(EMSGSIZE));
    leveled.clear();

    const std::string message = "Discovery Discovery ui/1.0\nnum: 5551234\nstate: 0\n\n";
    // The result is the size of the message, not a sum over the copies: it is the same below with
    // two interfaces.
    EXPECT_EQ(broadcast(sender, message.data(), static_cast<int>(message.size()), 0, 45001),
              static_cast<int>(message.size()));
    EXPECT_TRUE(leveled.empty());

    // The marker takes the same path behind the broadcast, so whatever the broadcast sent
    // has come by the time the marker has.
    const std::string marker = "marker";
    sockaddr_in brd = ipv4("10.77.0.255", 45001);
    ASSERT_EQ(sendto(sender, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr *>(&brd),
                     sizeof brd),
              static_cast<ssize_t>(marker.size()));
    EXPECT_EQ(receive_until_marker(receiver, marker, 1), (Datagrams{{"10.77.0.255", message}}));

    // A second interface with a broadcast address gets its own copy.
    for (std::vector<const char *> c :
         {std::vector<const char *>{"link", "add", "gw0", "type", "veth", "peer", "name", "gw1"},
          {"addr", "add", "10.79.0.1/24", "brd", "+", "dev", "gw0"},
          {"link", "set", "gw0", "up"},
          {"link", "set", "gw1", "up"}})
        ASSERT_EQ(ip(c), "");
    EXPECT_EQ(broadcast(sender, message.data(), static_cast<int>(message.size()), 0, 45001),
              static_cast<int>(message.size()));
    ASSERT_EQ(sendto(sender, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr *>(&brd),
                     sizeof brd),
              static_cast<ssize_t>(marker.size()));
    // The marker goes to the first interface only and says nothing about the copy on the second.
    // Asking for two datagrams makes the receiver wait for both.
    EXPECT_EQ(receive_until_marker(receiver, marker, 2),
              (Datagrams{{"10.77.0.255", message}, {"10.79.0.255", message}}));
    EXPECT_TRUE(leveled.empty());
}

TEST_F(NetNamespace, NoInterfaceWithABroadcastAddress)
{
    std::string error = make_interfaces(false, true);
    if (!error.empty())
        GTEST_SKIP() << "cannot make a point-to-point interface: " << error;
    int s = group_socket(45000);
    ASSERT_GE(s, 0);
    ifi_info *list = get_ifi_infos(s, IFI_BROADCAST | IFI_DSTADDR);
    // The broadcast address was asked for but the interface has none, so it stays "-", while the
    // peer address is filled in. Loopback is absent because its bit was not set.
    EXPECT_EQ(describe(list),
              (std::vector<std::string>{"gt0 10.78.0.1 45000 brd=- mask=- dst=10.78.0.2"}));
    free_ifi_infos(list);

    leveled.clear();
    // An interface is listed here but none has a broadcast address, so nothing can be sent: the
    // result is -1 without a log record.
    EXPECT_EQ(broadcast(s, "x", 1, 0, 45001), -1);
    EXPECT_TRUE(leveled.empty());
}

TEST_F(NetNamespace, NoQualifyingInterface)
{
    std::string error = make_interfaces(false, false);
    if (!error.empty())
        GTEST_SKIP() << "cannot set up loopback: " << error;
    int s = group_socket(45000);
    ASSERT_GE(s, 0);
    // Only loopback is up, and IFI_LOOPBACK was not asked for.
    EXPECT_EQ(get_ifi_infos(s, IFI_BROADCAST | IFI_ALIASES), nullptr);

    leveled.clear();
    EXPECT_EQ(broadcast(s, "x", 1, 0, 45001), -1);
    // Unlike the point-to-point case, an entirely empty interface list is logged as a failure,
    // besides the same -1.
    EXPECT_EQ(leveled, (std::vector<std::pair<int, std::string>>{{DL_FAIL, "FAILED"}}));
}

}  // namespace
