// Group-mode test harness: several gateways, each a board (ata-sim and ata) in a network
// namespace of its own, joined by veth pairs to a bridge in one more namespace of the test.
// Names carry the test's pid; every process is stopped by its id and every namespace removed
// at the end, also when the test fails. UDP sockets made inside the bridge namespace let a
// test talk to the gateways as one more host of their LAN, never from the host's network.
#pragma once
#include "sim_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

// The namespaces and links of one test's LAN 10.77.0.0/24: gateway n is 10.77.0.(n+1) on its
// eth0, the bridge namespace is 10.77.0.254 on br0.
class GroupNet {
public:
    GroupNet() = default;
    GroupNet(const GroupNet &) = delete;
    GroupNet &operator=(const GroupNet &) = delete;
    ~GroupNet() { destroy(); }

    // Makes the bridge namespace and gateways namespaces. False, with the reason in why, when
    // namespaces cannot be made here (not root, no ip, no veth or bridge in the kernel).
    bool create(int gateways, std::string *why);
    // Removes every namespace made; processes inside must have been stopped before.
    void destroy();

    std::string gateway_ns(int n) const;
    std::string bridge_ns() const;
    static std::string gateway_address(int n);
    static constexpr const char *bridge_address = "10.77.0.254";
    static constexpr const char *broadcast_address = "10.77.0.255";

private:
    std::string prefix;
    std::vector<std::string> made;
};

// A UDP socket (close-on-exec, broadcast allowed) that lives in the network namespace ns,
// bound to address:port (port 0: any). It is made by a child process that enters ns and hands
// the socket back, so this process never leaves its own namespace. -1 and why on failure.
int udp_socket_in(const std::string &ns, const std::string &address, int port, std::string *why);
bool udp_send(int fd, const std::string &address, int port, const std::string &data);
struct Datagram {
    std::string data;
    std::string from;  // sender address
    int from_port = 0;
};
// The next datagram on fd within deadline_ms; false when none came.
bool udp_receive(int fd, int deadline_ms, Datagram *out);

// A fixture of gateways on one LAN. The test is skipped, with the reason, where namespaces
// cannot be made. gateway(n) is board n, made on first use, running in gateway_ns(n).
class GroupBoards : public ::testing::Test {
protected:
    static constexpr int max_gateways = 4;

    void SetUp() override;
    void TearDown() override;

    Board &gateway(int n);
    // Writes settings into a board's store (its root must exist: after start_sim).
    void configure(Board &board, const std::vector<std::pair<std::string, std::string>> &settings);
    // A socket of the bridge namespace, closed at the end of the test. Bound to the bridge's
    // address it sends from there; bound to "0.0.0.0" it also hears the LAN's broadcasts.
    int lan_socket(int port = 0, const std::string &address = GroupNet::bridge_address);

    GroupNet net;

private:
    std::vector<std::unique_ptr<Board>> boards;
    std::vector<int> sockets;
};
