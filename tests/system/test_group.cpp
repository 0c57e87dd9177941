// Group mode through the real daemons: gateways on one LAN, each in a network namespace of its
// own with its own simulator. Members find the server by broadcast or by a configured address,
// the server's module is told where to divert calls as the members' lines are taken and freed,
// and a flood of malformed and spoofed datagrams from another host of the LAN neither stops a
// gateway nor makes a member out of bad input. What happens is read from the server's module
// (its timeline), the daemons' logs and the datagrams that reach the LAN.
#include "group_support.h"

#include "group/guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int server = 0;
constexpr int server_port = 45001;
constexpr int member_port = 45000;
const std::string number_a = "5551001";
const std::string number_b = "5551002";

std::string ccfc(int mode, const std::string &number)
{
    return "module rx AT\\+CCFC=0," + std::to_string(mode) + ",\"" + number + "\"$";
}

const std::string any_ccfc = "module rx AT\\+CCFC";

class Group : public GroupBoards {
protected:
    // A gateway of one line with its settings, its module on and registered before its daemon
    // starts, so that the daemon's settings sequence starts at once.
    void start_gateway(int n, std::vector<std::pair<std::string, std::string>> settings)
    {
        // Each board's store is its own: written through configure, not opened here.
        Board &b = gateway(n);
        ASSERT_NO_FATAL_FAILURE(b.start({.store = false,
                                         .daemon = false,
                                         .scale = 4,
                                         .registered = 0,
                                         .until = board_start::wait::up}));
        settings.push_back({"TELPORT", "1"});
        ASSERT_NO_FATAL_FAILURE(configure(b, settings));
    }

    void start_daemon(int n)
    {
        // Group mode broadcasts on every interface: only ever inside the test's namespaces.
        ASSERT_FALSE(gateway(n).netns.empty());
        ASSERT_NO_FATAL_FAILURE(gateway(n).start_daemon());
    }

    // The module's settings sequence ends by erasing every diversion; commands queued later
    // go out at once.
    void wait_settings_done(int n)
    {
        ASSERT_NE(gateway(n).expect("module rx AT\\+CNMI=2,2,,1$", 20000), "");
        ASSERT_NE(gateway(n).expect("module rx AT\\+CCFC=0,4$", 10000), "");
    }

    void start_server(std::vector<std::pair<std::string, std::string>> settings = {})
    {
        settings.push_back({"GROUP_MODE", "SVR"});
        ASSERT_NO_FATAL_FAILURE(start_gateway(server, settings));
        ASSERT_NO_FATAL_FAILURE(start_daemon(server));
        ASSERT_NE(gateway(server).expect_log(": group server created!$"), "");
        ASSERT_NO_FATAL_FAILURE(wait_settings_done(server));
    }

    // The next datagram on fd that satisfies want, within deadline_ms.
    template <typename Want>
    bool receive_matching(int fd, int deadline_ms, Want want, Datagram *got)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
        for (int round = 0; round < 1000; round++) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0 || !udp_receive(fd, static_cast<int>(left), got))
                return false;
            if (want(*got))
                return true;
        }
        return false;
    }

    // A call from the VoIP side takes the line (off hook) once the module reports it free.
    void take_line(int n)
    {
        gateway(n).command("voip-ring 0 5550000");
        ASSERT_NE(gateway(n).expect_log("state change to FXO CALLING STATE$", 10000), "");
        ASSERT_NE(gateway(n).expect("module rx ATD5550000;$", 10000), "");
    }

    // The VoIP caller hangs up: the line is free again.
    void free_line(int n)
    {
        gateway(n).command("voip-hangup 0");
        ASSERT_NE(gateway(n).expect_log("state change to FXO IDLE STATE$", 5000), "");
    }

    std::vector<std::string> server_log_numbers()
    {
        std::vector<std::string> numbers;
        std::regex re(": num=(.*) state=");
        const std::string &log = gateway(server).ata_log;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), re);
             it != std::sregex_iterator(); ++it)
            numbers.push_back((*it)[1]);
        return numbers;
    }
};

TEST_F(Group, MembersFindTheServerByBroadcastAndCallsGoToAnIdleLine)
{
    int listener = lan_socket(server_port, "0.0.0.0");
    ASSERT_GE(listener, 0);
    ASSERT_NO_FATAL_FAILURE(start_gateway(1, {{"GROUP_MODE", "CLI"}, {"GSM_NUMBER", number_a}}));
    ASSERT_NO_FATAL_FAILURE(start_gateway(2, {{"GROUP_MODE", "CLI"}, {"GSM_NUMBER", number_b}}));
    ASSERT_NO_FATAL_FAILURE(start_server());
    Board &svr_board = gateway(server);

    ASSERT_NO_FATAL_FAILURE(start_daemon(1));
    Datagram d;
    EXPECT_TRUE(receive_matching(
        listener, 5000, [](const Datagram &g) { return g.from == GroupNet::gateway_address(1); },
        &d))
        << "no discovery broadcast from member A";
    EXPECT_EQ(d.data, "Discovery Discovery ui/1.0\nnum: " + number_a + "\nstate: 0\n\n");
    EXPECT_EQ(d.from_port, member_port);
    // The server acknowledges; A reports to it from then on, and A's idle line gets the calls.
    EXPECT_NE(gateway(1).expect_log("msg line: \"Discovery Discovery ui/1.0\"$"), "");
    EXPECT_NE(svr_board.expect_log(": num=" + number_a + " state=0$"), "");
    ASSERT_NE(svr_board.expect(ccfc(3, number_a), 10000), "");

    // B joins while A is the target: A keeps the calls.
    ASSERT_NO_FATAL_FAILURE(start_daemon(2));
    EXPECT_NE(svr_board.expect_log(": num=" + number_b + " state=0$"), "");
    svr_board.expect_none_until_settled(any_ccfc);

    // A off hook: the diversion moves to B. On hook again, B stays the target.
    ASSERT_NO_FATAL_FAILURE(wait_settings_done(1));
    ASSERT_NO_FATAL_FAILURE(take_line(1));
    EXPECT_NE(svr_board.expect_log(": num=" + number_a + " state=1$"), "");
    EXPECT_NE(svr_board.expect(ccfc(4, number_a), 10000), "");
    EXPECT_NE(svr_board.expect(ccfc(3, number_b), 10000), "");
    ASSERT_NO_FATAL_FAILURE(free_line(1));
    EXPECT_NE(svr_board.expect_log(": num=" + number_a + " state=0$"), "");
    svr_board.expect_none_until_settled(any_ccfc);

    // B off hook: back to A, the idle one.
    ASSERT_NO_FATAL_FAILURE(wait_settings_done(2));
    ASSERT_NO_FATAL_FAILURE(take_line(2));
    EXPECT_NE(svr_board.expect(ccfc(4, number_b), 10000), "");
    EXPECT_NE(svr_board.expect(ccfc(3, number_a), 10000), "");
    ASSERT_NO_FATAL_FAILURE(free_line(2));
    EXPECT_NE(svr_board.expect_log(": num=" + number_b + " state=0$"), "");

    for (int n = 0; n < 3; n++)
        EXPECT_EQ(gateway(n).stop_ata(), 0) << "gateway " << n;
}

TEST_F(Group, ConfiguredServerGetsKeepAlivesWithoutDiscovery)
{
    // Two members, with and without the port: either way the keep-alives reach port 45001.
    const std::pair<std::string, std::string> members[] = {
        {"5551003", GroupNet::gateway_address(server)},
        {"5551004", " " + GroupNet::gateway_address(server) + ":45001"},
    };
    int listener = lan_socket(server_port, "0.0.0.0");
    ASSERT_GE(listener, 0);
    for (int i = 0; i < 2; i++)
        ASSERT_NO_FATAL_FAILURE(start_gateway(1 + i, {{"GROUP_MODE", "CLI"},
                                                      {"GSM_NUMBER", members[i].first},
                                                      {"GROUP_SVR", members[i].second}}));
    ASSERT_NO_FATAL_FAILURE(start_server());
    Board &svr_board = gateway(server);
    for (int i = 0; i < 2; i++)
        ASSERT_NO_FATAL_FAILURE(start_daemon(1 + i));

    // The first keep-alive at start, then the periodic one: 30 s, a quarter of that here.
    size_t from = svr_board.log_cursor;
    for (const auto &[number, address] : members) {
        svr_board.log_cursor = from;
        EXPECT_NE(svr_board.expect_log(": num=" + number + " state=0$"), "") << address;
        EXPECT_NE(svr_board.expect_log(": num=" + number + " state=0$", 12000), "") << address;
    }
    // Whichever reported first gets the calls.
    EXPECT_NE(svr_board.expect("module rx AT\\+CCFC=0,3,\"(" + members[0].first + "|" +
                               members[1].first + ")\"$"),
              "");

    // Keep-alives go straight to the server; nothing was broadcast, so the LAN heard nothing
    // on the server's port, and the server saw no discovery.
    Datagram d;
    EXPECT_FALSE(udp_receive(listener, 0, &d)) << "from " << d.from << ": " << d.data;
    EXPECT_EQ(svr_board.ata_log.find("msg line: \"Discovery"), std::string::npos);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(gateway(1 + i).ata_log.find("Discovery Discovery ui/1.0"), std::string::npos);
        EXPECT_NE(gateway(1 + i).ata_log.find("KeepAlive KeepAlive ui/1.0"), std::string::npos);
    }
}

// Datagrams that no gateway of the group sends, each with how many refusals of a member
// ("not a phone number") it makes at the server.
struct Bad {
    std::string what;
    std::string data;
    int refusals;
};

std::vector<Bad> crafted_datagrams()
{
    const std::string ka = "KeepAlive KeepAlive ui/1.0\n";
    const std::string disc = "Discovery Discovery ui/1.0\n";
    std::string many_attrs;
    for (int i = 0; i < 16; i++)
        many_attrs += "x-" + std::to_string(i) + ": y\n";
    return {
        {"empty", "", 0},
        {"empty first line", "\nnum: 5551010\nstate: 0\n\n", 0},
        {"type line only", "KeepAlive\n", 0},
        {"no attributes", ka + "\n", 0},
        {"num only", ka + "num: 5551011\n\n", 0},
        {"state only", ka + "state: 0\n\n", 0},
        {"discovery without fields", disc + "\n", 0},
        {"acknowledgement sent to a gateway", disc + "action:Ack\n\n", 0},
        {"num in the 17th attribute", ka + many_attrs + "num: 5551012\nstate: 0\n\n", 0},
        {"state in the 17th attribute", disc + "num: 5551013\n" + many_attrs + "state: 0\n\n", 0},
        {"invalid attribute line", ka + "num=5551014\nstate: 0\n\n", 0},
        {"over-long type line", std::string(600, 'K') + "\nnum: 5551015\nstate: 0\n\n", 0},
        {"over-long attribute name", ka + "num" + std::string(200, 'm') + ": 5551016\n", 0},
        {"over-long datagram", ka + "state: 0\nnum: " + std::string(3000, '5') + "\n\n", 1},
        {"quote", ka + "num: 5551\"0\nstate: 0\n\n", 1},
        {"quote and command", disc + "num: 5551001\";ATD112;\nstate: 0\n\n", 1},
        {"semicolon", ka + "num: 555;ATH\nstate: 0\n\n", 1},
        {"letters", ka + "num: 555xyz\nstate: 0\n\n", 1},
        {"blank inside", disc + "num: +1 555 0100\nstate: 0\n\n", 1},
        {"carriage return inside", ka + "num: 555\r1\nstate: 0\n\n", 1},
        {"format directives", ka + "num: %s%n%x\nstate: 0\n\n", 1},
        {"empty num", ka + "num: \nstate: 0\n\n", 1},
        {"64 digits", ka + "num: " + std::string(64, '7') + "\nstate: 0\n\n", 1},
        {"control byte",
         ka + "num: 555\x1a"
              "1\nstate: 0\n\n",
         1},
        {"eight-bit bytes", disc + "num: 555\xff\xfe\nstate: 0\n\n", 1},
        // The protocol has no authentication: a claim of A's number from elsewhere is taken,
        // and as A is idle and the target already, it changes nothing.
        {"A's number from another host", ka + "num: " + number_a + "\nstate: 0\n\n", 0},
        {"A's discovery from another host", disc + "num: " + number_a + "\nstate: 0\n\n", 0},
    };
}

std::vector<std::string> noise_datagrams()
{
    std::mt19937 random(20240601);
    std::vector<std::string> noise;
    for (int i = 0; i < 200; i++) {
        std::string bytes(random() % 700, '\0');
        for (char &c : bytes)
            c = static_cast<char>(random() & 0xff);
        noise.push_back(bytes);
    }
    return noise;
}

int count_lines(const std::string &text, const std::string &regex)
{
    std::regex re(regex);
    int n = 0;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        n += std::regex_search(text.substr(at, nl - at), re);
    return n;
}

class GroupFlood : public Group {
protected:
    // Returns once the gateway has read everything sent to it before. The probe is an
    // attribute line that its parser logs. A datagram that ends without its empty line reads
    // on into the next one the socket holds (as the reader does by design), and so may take
    // the probe's first line for an attribute and drop it: each try has a name of its own.
    bool caught_up(int n, int port)
    {
        Board &b = gateway(n);
        for (int attempt = 0; attempt < 30; attempt++) {
            std::string name = "probe-" + std::to_string(++probes);
            udp_send(host, GroupNet::gateway_address(n), port,
                     "KeepAlive KeepAlive ui/1.0\n" + name + ": x\n\n");
            if (!b.find_log("header line: \"" + name + ": x\"$", 500).empty())
                return true;
        }
        ADD_FAILURE() << "gateway " << n << " did not read its datagrams";
        return false;
    }

    // Each crafted datagram on its own, then the noise in one burst.
    void flood(int n, int port)
    {
        for (const Bad &b : crafted_datagrams()) {
            EXPECT_TRUE(udp_send(host, GroupNet::gateway_address(n), port, b.data)) << b.what;
            ASSERT_TRUE(caught_up(n, port)) << "after " << b.what;
        }
        for (const std::string &bytes : noise_datagrams())
            udp_send(host, GroupNet::gateway_address(n), port, bytes);
        ASSERT_TRUE(caught_up(n, port)) << "after the noise";
    }

    int host = -1;
    int probes = 0;
};

TEST_F(GroupFlood, MalformedAndSpoofedDatagramsMakeNoMember)
{
    ASSERT_NO_FATAL_FAILURE(start_gateway(1, {{"GROUP_MODE", "CLI"}, {"GSM_NUMBER", number_a}}));
    ASSERT_NO_FATAL_FAILURE(start_server());
    Board &svr_board = gateway(server);
    Board &member = gateway(1);
    ASSERT_NO_FATAL_FAILURE(start_daemon(1));
    ASSERT_NE(svr_board.expect(ccfc(3, number_a), 10000), "");
    // A host of the LAN that is no gateway.
    host = lan_socket();
    ASSERT_GE(host, 0);
    const std::string server_address = GroupNet::gateway_address(server);
    const std::string member_address = GroupNet::gateway_address(1);

    ASSERT_NO_FATAL_FAILURE(flood(server, server_port));
    // The host claims to be A, now off hook: A's diversion is erased, and since no member
    // came of the flood, no other is registered.
    EXPECT_TRUE(udp_send(host, server_address, server_port,
                         "KeepAlive KeepAlive ui/1.0\nnum: " + number_a + "\nstate: 1\n\n\n"));
    EXPECT_NE(svr_board.expect(ccfc(4, number_a), 10000), "");
    svr_board.expect_none_until_settled(any_ccfc);
    // A's own next keep-alive, still idle, registers it again.
    EXPECT_NE(svr_board.expect(ccfc(3, number_a), 15000), "");

    int refusals = 0;
    for (const Bad &b : crafted_datagrams())
        refusals += b.refusals;
    const std::string &log = svr_board.ata_log;
    EXPECT_EQ(count_lines(log, ": member ignored: its num is not a phone number$"), refusals);
    for (const std::string &number : server_log_numbers())
        EXPECT_EQ(number, number_a) << "a member came of bad input";
    // Only the settings' erasure and A's own diversion ever reached the module.
    std::regex allowed("AT\\+CCFC=0,4$|AT\\+CCFC=0,[34],\"" + number_a + "\"$");
    for (const std::string &line : svr_board.timeline) {
        if (std::regex_search(line, std::regex(any_ccfc))) {
            EXPECT_TRUE(std::regex_search(line, allowed)) << line;
        }
    }
    EXPECT_EQ(count_lines(log, "not forwarded"), 0);

    // The member takes in the same flood, then still answers an acknowledgement: with a
    // keep-alive to whoever sent it, as the protocol has it.
    ASSERT_NO_FATAL_FAILURE(flood(1, member_port));
    Datagram d;
    while (udp_receive(host, 0, &d)) {
    }
    const std::string answer = "KeepAlive KeepAlive ui/1.0\nnum: " + number_a + "\nstate: 0\n\n\n";
    EXPECT_TRUE(
        udp_send(host, member_address, member_port, "Discovery Discovery ui/1.0\naction:Ack\n\n"));
    EXPECT_TRUE(receive_matching(
        host, 5000, [&](const Datagram &g) { return g.from == member_address && g.data == answer; },
        &d))
        << "the member did not answer after the flood";
    EXPECT_EQ(d.from_port, member_port);

    EXPECT_EQ(svr_board.stop_ata(), 0);
    EXPECT_EQ(member.stop_ata(), 0);
}

// With a group key on the server and its members, a host of the LAN that does not hold it
// tries what the protocol would let it: forged keep-alives and discoveries, messages sealed
// with a wrong key, replays of what the members sent, a forged acknowledgement to a member,
// and a flood. Only the members' own numbers ever reach the server's module, the diversion
// still moves between them as their lines are taken, and a call on a member's line goes
// through during the flood; the latency from the caller's last key to the number at the agent
// is measured with and without the flood.
const std::string group_key = "a group key of the test";

class GroupKey : public GroupFlood {
protected:
    // A message as a holder of key would send it (the daemon's own form).
    static std::string seal(const std::string &key, const std::string &text, uint64_t seq,
                            guard_side sender = GUARD_MEMBER)
    {
        size_t head = text.find('\n') + 1;
        std::string seq_line = "seq: " + std::to_string(seq) + "\n";
        std::string signed_text = text.substr(0, head) + seq_line + text.substr(head);
        char hex[65];
        group_mac(key.c_str(), sender, signed_text.data(), signed_text.size(), hex);
        return text.substr(0, head) + seq_line + "auth: " + hex + "\n" + text.substr(head);
    }

    static uint64_t wall_us()
    {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    }

    // The sealed keep-alive with the given state that member n logged last, as it went out.
    std::string captured_keepalive(int n, const std::string &number, int state)
    {
        std::regex re("KeepAlive KeepAlive ui/1\\.0\nseq: [0-9]+\nauth: [0-9a-f]{64}\nnum: " +
                      number + "\nstate: " + std::to_string(state) + "\n");
        const std::string &log = gateway(n).ata_log;
        std::string last;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), re);
             it != std::sregex_iterator(); ++it)
            last = it->str();
        EXPECT_FALSE(last.empty())
            << "member " << n << " logged no keep-alive with state " << state;
        return last + "\n\n";
    }

    // What a host without the key can make up.
    std::vector<std::string> forgeries()
    {
        const std::string ka = "KeepAlive KeepAlive ui/1.0\n";
        const std::string disc = "Discovery Discovery ui/1.0\n";
        uint64_t seq = wall_us() + 3600000000u;  // far ahead of every member
        return {
            ka + "num: 5556666\nstate: 0\n\n\n",
            disc + "num: 5556667\nstate: 0\n\n",
            ka + "num: " + number_a + "\nstate: 1\n\n\n",
            ka + "num: " + number_b + "\nstate: 1\n\n\n",
            seal("not the group key", ka + "num: 5556668\nstate: 0\n\n\n", seq),
            seal("not the group key", ka + "num: " + number_a + "\nstate: 1\n\n\n", seq + 1),
            seal("", disc + "num: 5556669\nstate: 0\n\n", seq + 2),
            ka + "seq: " + std::to_string(seq + 3) + "\nauth: " + std::string(64, '0') +
                "\nnum: 5556670\nstate: 0\n\n\n",
        };
    }

    // The GSM caller keys 301# on member n's line: from the DSP's report of the last key to
    // the number at the agent, in ms of the timeline (which must give microseconds: "times
    // us"); the call is then ended by the VoIP side. -1 when the call did not go through.
    double keyed_call(int n)
    {
        Board &b = gateway(n);
        b.command("ring 5551234");
        if (b.expect(" agent0 rx hd$", 10000).empty() ||
            b.expect_log("state change to FXO DIAL STATE/fxo_dial_state$", 10000).empty())
            return -1;
        b.command("key 0 301#");
        std::string key = b.expect(" dsp0 tx key # code", 5000);
        std::string number = b.expect(" agent0 rx 301#$", 5000);
        b.command("voip-hangup 0");
        b.expect(" agent0 rx hu$", 5000);
        b.expect(" module call from 5551234 ends", 10000);
        b.expect_log("state change to FXO IDLE STATE$", 5000);
        if (key.empty() || number.empty())
            return -1;
        return std::strtod(number.c_str(), nullptr) - std::strtod(key.c_str(), nullptr);
    }

    static double median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        return v.empty() ? -1 : v[v.size() / 2];
    }

    // The member whose number the server registered last.
    int current_target()
    {
        std::regex re("AT\\+CCFC=0,3,\"([0-9]+)\"$");
        std::string number;
        std::smatch m;
        for (const std::string &line : gateway(server).timeline)
            if (std::regex_search(line, m, re))
                number = m[1];
        return number == number_a ? 1 : number == number_b ? 2 : -1;
    }

    // Member busy (1 or 2), the diversion target, goes off hook: its diversion is erased and
    // the other's registered; then it is free again and says so.
    void diversion_moves(int busy, int idle)
    {
        const std::string numbers[] = {"", number_a, number_b};
        Board &svr_board = gateway(server);
        ASSERT_NO_FATAL_FAILURE(take_line(busy));
        EXPECT_NE(svr_board.expect(ccfc(4, numbers[busy]), 10000), "");
        EXPECT_NE(svr_board.expect(ccfc(3, numbers[idle]), 10000), "");
        ASSERT_NO_FATAL_FAILURE(free_line(busy));
        EXPECT_NE(svr_board.expect_log(": num=" + numbers[busy] + " state=0$"), "");
    }

    void hostile_host_cannot_take_the_diversion(bool allow_list);
};

void GroupKey::hostile_host_cannot_take_the_diversion(bool allow_list)
{
    const std::vector<std::pair<std::string, std::string>> key = {{"GROUP_KEY", group_key}};
    std::vector<std::pair<std::string, std::string>> server_settings = key;
    if (allow_list)
        server_settings.push_back({"GROUP_MEMBERS", GroupNet::gateway_address(1) + ", " +
                                                        GroupNet::gateway_address(2) + "/32"});
    int listener = lan_socket(server_port, "0.0.0.0");
    host = lan_socket();
    ASSERT_GE(listener, 0);
    ASSERT_GE(host, 0);
    const std::string numbers[] = {"", number_a, number_b};
    for (int n = 1; n <= 2; n++) {
        auto settings = key;
        settings.push_back({"GROUP_MODE", "CLI"});
        settings.push_back({"GSM_NUMBER", numbers[n]});
        ASSERT_NO_FATAL_FAILURE(start_gateway(n, settings));
    }
    ASSERT_NO_FATAL_FAILURE(start_server(server_settings));
    Board &svr_board = gateway(server);
    const std::string server_address = GroupNet::gateway_address(server);

    // A's discovery, sealed, heard on the LAN and kept for a replay.
    ASSERT_NO_FATAL_FAILURE(start_daemon(1));
    Datagram d;
    ASSERT_TRUE(receive_matching(
        listener, 5000, [](const Datagram &g) { return g.from == GroupNet::gateway_address(1); },
        &d));
    const std::string a_discovery = d.data;
    EXPECT_TRUE(std::regex_search(
        a_discovery,
        std::regex("^Discovery Discovery ui/1\\.0\nseq: [0-9]+\nauth: [0-9a-f]{64}\nnum: " +
                   number_a + "\nstate: 0\n\n$")))
        << a_discovery;
    ASSERT_NE(svr_board.expect(ccfc(3, number_a), 10000), "");
    ASSERT_NO_FATAL_FAILURE(start_daemon(2));
    EXPECT_NE(svr_board.expect_log(": num=" + number_b + " state=0$"), "");
    for (int n = 1; n <= 2; n++) {
        ASSERT_NO_FATAL_FAILURE(wait_settings_done(n));
        gateway(n).command("voip-register 0 on");
        ASSERT_NE(gateway(n).expect_log(": channel 0: SVRD$"), "");
    }

    // Forgeries and A's replayed discovery, to the server; a forged acknowledgement to each
    // member, which would turn its keep-alives to this host.
    for (const std::string &text : forgeries())
        EXPECT_TRUE(udp_send(host, server_address, server_port, text));
    EXPECT_TRUE(udp_send(host, server_address, server_port, a_discovery));
    for (int n = 1; n <= 2; n++) {
        EXPECT_TRUE(udp_send(host, GroupNet::gateway_address(n), member_port,
                             "Discovery Discovery ui/1.0\naction:Ack\n\n"));
        EXPECT_TRUE(
            udp_send(host, GroupNet::gateway_address(n), member_port,
                     seal("not the group key",
                          "Discovery Discovery ui/1.0\naction:Ack\nto: " + numbers[n] + "\n\n",
                          wall_us() + 3600000000u, GUARD_SERVER)));
    }
    svr_board.expect_none_until_settled(any_ccfc);
    EXPECT_NE(svr_board.expect_log(
                  allow_list
                      ? "group messages dropped from 10\\.77\\.0\\.254 .*outside GROUP_MEMBERS$"
                      : "group messages dropped from 10\\.77\\.0\\.254 num "),
              "");

    // The diversion moves between the members as before: A off hook, then B.
    ASSERT_NO_FATAL_FAILURE(diversion_moves(1, 2));
    const std::string a_busy = captured_keepalive(1, number_a, 1);
    ASSERT_NO_FATAL_FAILURE(diversion_moves(2, 1));
    const std::string b_busy = captured_keepalive(2, number_b, 1);
    // A is the target and idle: A's own "off hook", replayed, would take the calls from it.
    EXPECT_TRUE(udp_send(host, server_address, server_port, a_busy));
    EXPECT_TRUE(udp_send(host, server_address, server_port, b_busy));
    svr_board.expect_none_until_settled(any_ccfc);

    // The latency without flood, then the flood (at least 10 000 datagrams, to the server and
    // both members) with calls on A's line inside it.
    gateway(1).command("times us");
    std::vector<double> calm;
    for (int i = 0; i < 3; i++)
        calm.push_back(keyed_call(1));
    std::vector<std::string> flood_texts = forgeries();
    flood_texts.push_back(a_discovery);
    flood_texts.push_back(a_busy);
    flood_texts.push_back(b_busy);
    flood_texts.push_back("Discovery Discovery ui/1.0\naction:Ack\n\n");
    for (const std::string &noise : noise_datagrams())
        flood_texts.push_back(noise);
    const std::string targets[] = {server_address, GroupNet::gateway_address(1),
                                   GroupNet::gateway_address(2)};
    const int ports[] = {server_port, member_port, member_port};
    std::atomic<bool> calls_done{false};
    std::atomic<int> sent{0};
    std::atomic<bool> still_flooding{true};
    std::atomic<bool> under_way{false};  // the first 500 went out, or the flood is over
    auto tell_under_way = [&] {
        under_way = true;
        under_way.notify_all();
    };
    std::thread flooder([&] {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int i = 0; i < 200000 && (i < 10000 || !calls_done); i++) {
            if (std::chrono::steady_clock::now() > end)
                break;
            udp_send(host, targets[i % 3], ports[i % 3],
                     flood_texts[static_cast<size_t>(i) % flood_texts.size()]);
            sent = i + 1;
            if (i == 499)
                tell_under_way();
            // Bursts of 50, about 10 000 datagrams a second.
            if (i % 50 == 49)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        still_flooding = false;
        tell_under_way();
    });
    under_way.wait(false);
    std::vector<double> flooded;
    bool inside = true;
    for (int i = 0; i < 3; i++) {
        flooded.push_back(keyed_call(1));
        inside = inside && still_flooding;
    }
    calls_done = true;
    flooder.join();
    EXPECT_GE(sent, 10000);
    EXPECT_TRUE(inside) << "the flood ended before the calls: it did not cover them";
    for (double ms : calm)
        EXPECT_GE(ms, 0) << "a call without flood did not go through";
    for (double ms : flooded)
        EXPECT_GE(ms, 0) << "a call during the flood did not go through";
    double calm_ms = median(calm);
    double flood_ms = median(flooded);
    std::printf("summary: last key to number at the agent, median of 3 calls: %.3f ms calm, "
                "%.3f ms during a flood of %d datagrams; ratio %.2f\n",
                calm_ms, flood_ms, sent.load(), calm_ms > 0 ? flood_ms / calm_ms : 0.0);
    RecordProperty("key_to_agent_calm_ms", std::to_string(calm_ms));
    RecordProperty("key_to_agent_flood_ms", std::to_string(flood_ms));
    // The flood costs each datagram a look-up and a hash; it must not hold up the keys.
    EXPECT_LE(flood_ms, calm_ms + 50.0);

    // Once both members have been heard again after the flood, the diversion still moves:
    // the target off hook gives the calls to the other, and back.
    for (const std::string &number : {number_a, number_b})
        EXPECT_NE(svr_board.expect_log(": num=" + number + " state=0$", 15000), "") << number;
    int target = current_target();
    ASSERT_GT(target, 0);
    // Only what comes from now on counts, not what the calls during the flood moved.
    svr_board.cursor = svr_board.timeline.size();
    ASSERT_NO_FATAL_FAILURE(diversion_moves(target, 3 - target));
    ASSERT_NO_FATAL_FAILURE(diversion_moves(3 - target, target));

    // Nothing but the members' own numbers ever reached the module, no member came of the
    // host's messages, and the host never got an answer.
    std::regex allowed("AT\\+CCFC=0,4$|AT\\+CCFC=0,[34],\"(" + number_a + "|" + number_b + ")\"$");
    for (const std::string &line : svr_board.timeline) {
        if (std::regex_search(line, std::regex(any_ccfc))) {
            EXPECT_TRUE(std::regex_search(line, allowed)) << line;
        }
    }
    for (const std::string &number : server_log_numbers())
        EXPECT_TRUE(number == number_a || number == number_b)
            << "a member came of forgery: " << number;
    while (udp_receive(host, 0, &d))
        ADD_FAILURE() << "the host was answered by " << d.from << ": " << d.data;
    // Drops are reported at most once a minute for each sender, never one line each.
    EXPECT_LE(count_lines(svr_board.ata_log, "group messages dropped from 10\\.77\\.0\\.254 "), 20);
    EXPECT_EQ(svr_board.ata_log.find(group_key), std::string::npos) << "the key was logged";

    for (int n = 0; n < 3; n++)
        EXPECT_EQ(gateway(n).stop_ata(), 0) << "gateway " << n;
}

TEST_F(GroupKey, HostileHostCannotTakeTheDiversion)
{
    hostile_host_cannot_take_the_diversion(false);
}

TEST_F(GroupKey, HostileHostOutsideTheAllowListCannotTakeTheDiversion)
{
    hostile_host_cannot_take_the_diversion(true);
}

}  // namespace
