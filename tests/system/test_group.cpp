// Group mode through the real daemons: gateways on one LAN, each in a network namespace of its
// own with its own simulator. Members find the server by broadcast or by a configured address,
// the server's module is told where to divert calls as the members' lines are taken and freed,
// and a flood of malformed and spoofed datagrams from another host of the LAN neither stops a
// gateway nor makes a member out of bad input. What happens is read from the server's module
// (its timeline), the daemons' logs and the datagrams that reach the LAN.
#include "group_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <regex>
#include <set>
#include <string>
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
        Board &b = gateway(n);
        ASSERT_NO_FATAL_FAILURE(b.start_sim(1));
        settings.push_back({"TELPORT", "1"});
        ASSERT_NO_FATAL_FAILURE(configure(b, settings));
        b.command("register delay 0");
        b.command("power on");
        ASSERT_NE(b.expect("module registered \\(home\\)$"), "");
    }

    void start_daemon(int n)
    {
        // Group mode broadcasts on every interface: only ever inside the test's namespaces.
        ASSERT_FALSE(gateway(n).netns.empty());
        ASSERT_NO_FATAL_FAILURE(gateway(n).start_ata({"--time-scale", "4"}));
    }

    // The module's settings sequence ends by erasing every diversion; commands queued later
    // go out at once.
    void wait_settings_done(int n)
    {
        ASSERT_NE(gateway(n).expect("module rx AT\\+CNMI=2,2,,1$", 20000), "");
        ASSERT_NE(gateway(n).expect("module rx AT\\+CCFC=0,4$", 10000), "");
    }

    void start_server()
    {
        ASSERT_NO_FATAL_FAILURE(start_gateway(server, {{"GROUP_MODE", "SVR"}}));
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

    // A call from the VoIP side takes the line (off hook) once the module reports it idle;
    // the far end of the VoIP call then hangs up, which frees it again.
    void take_line(int n)
    {
        gateway(n).command("voip-ring 0 5550000");
        ASSERT_NE(gateway(n).expect("module rx ATD5550000;$", 10000), "");
    }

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
    EXPECT_TRUE(receive_matching(listener, 5000,
                                 [](const Datagram &g) { return g.from == "10.77.0.2"; }, &d))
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
    EXPECT_TRUE(svr_board.quiet(any_ccfc, 2000));

    // A off hook: the diversion moves to B. On hook again, B stays the target.
    ASSERT_NO_FATAL_FAILURE(wait_settings_done(1));
    ASSERT_NO_FATAL_FAILURE(take_line(1));
    EXPECT_NE(svr_board.expect_log(": num=" + number_a + " state=1$"), "");
    EXPECT_NE(svr_board.expect(ccfc(4, number_a), 10000), "");
    EXPECT_NE(svr_board.expect(ccfc(3, number_b), 10000), "");
    ASSERT_NO_FATAL_FAILURE(free_line(1));
    EXPECT_NE(svr_board.expect_log(": num=" + number_a + " state=0$"), "");
    EXPECT_TRUE(svr_board.quiet(any_ccfc, 2000));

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

}  // namespace
