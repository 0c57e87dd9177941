// Group member and group server on virtual time. The server's decisions are driven through
// its socket callback by member sockets of the test on loopback and read back from the
// module's command queue. Whatever binds the fixed group ports or broadcasts runs in a child
// process inside a network namespace of its own (loopback and a veth pair with a broadcast
// address), so that no datagram of a test can leave it; without the rights to make one those
// tests are skipped.
#include "channel/fxo.h"
#include "channel/fxo_utils.h"
#include "core/coordinator.h"
#include "group/cli.h"
#include "group/guard.h"
#include "group/svr.h"
#include "gsm/console.h"
#include "gsm/gsm.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "support/datalist.h"

#include "../settings_support.h"
#include "board_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

struct record {
    int level;
    std::string text;
};
std::vector<record> leveled;

int count_logged(int level, const std::string &text)
{
    int n = 0;
    for (const record &r : leveled)
        if (r.level == level && r.text == text)
            n++;
    return n;
}

gsm_module *module;

// The commands queued since the last call, as "text delay", and the queue emptied.
std::vector<std::string> take_queued()
{
    std::vector<std::string> out;
    for (datalist_node *n = datalist_first(module->cmd_list); n; n = datalist_next(n)) {
        gsm_cmd *cmd = static_cast<gsm_cmd *>(datalist_itdata(n));
        out.push_back(std::string(cmd->text) + " " + std::to_string(cmd->delay));
        cmd_destory(cmd);
    }
    datalist_free(module->cmd_list);
    module->cmd_list = create_datalist();
    return out;
}

// The server's members in list order: "number state cf".
std::vector<std::string> members()
{
    std::vector<std::string> out;
    for (datalist_node *n = datalist_first(svr->clients); n; n = datalist_next(n)) {
        client *c = static_cast<client *>(datalist_itdata(n));
        out.push_back(std::string(c->num) + " " + std::to_string(c->state) + " " +
                      std::to_string(c->cf));
    }
    return out;
}

struct sockaddr_in address_of(const char *ip, uint16_t port)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

int udp_socket(const char *ip, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = address_of(ip, port);
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) < 0) {
        ADD_FAILURE() << "cannot bind " << ip << ":" << port << ": " << std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

uint16_t port_of(int fd)
{
    struct sockaddr_in a = {};
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &length);
    return ntohs(a.sin_port);
}

void send_to(int fd, const struct sockaddr_in &to, const std::string &text)
{
    ASSERT_EQ(sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                     sizeof to),
              static_cast<ssize_t>(text.size()));
}

bool readable(int fd, int wait_ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, wait_ms) == 1;
}

// Every datagram waiting on fd, the first waited for at most wait_ms (0: only what is there).
std::vector<std::string> received(int fd, int wait_ms = 0, struct sockaddr_in *from = nullptr)
{
    std::vector<std::string> out;
    if (!readable(fd, wait_ms))
        return out;
    char buf[1024];
    // Only the first datagram is waited for; MSG_DONTWAIT makes the pass after the last one fail
    // and end the loop. Sixteen is the limit for one call.
    for (int i = 0; i < 16; i++) {
        socklen_t length = sizeof(struct sockaddr_in);
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr *>(from), from ? &length : nullptr);
        if (n < 0)
            break;
        out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
}

// Lets the loop take a datagram that was sent to fd, one of the daemon's sockets.
void deliver(int fd)
{
    // The datagram travels in real time while the clock of the loop stands still, so its arrival
    // is awaited with poll. Advancing by 0 then runs the socket callback without moving timers on.
    EXPECT_TRUE(readable(fd, 2000)) << "nothing arrived";
    loop_advance(0);
}

std::string discovery_text(const std::string &number, int state)
{
    return "Discovery Discovery ui/1.0\nnum: " + number + "\nstate: " + std::to_string(state) +
           "\n\n";
}

std::string keepalive_text(const std::string &number, int state)
{
    return "KeepAlive KeepAlive ui/1.0\nnum: " + number + "\nstate: " + std::to_string(state) +
           "\n\n\n";
}

const std::string ack_text = "Discovery Discovery ui/1.0\naction:Ack\n\n";

// A message as a holder of the group key in force sends it.
std::string sealed(const std::string &text, guard_side sender = GUARD_MEMBER)
{
    char out[UIMSG_SEALED_SIZE];
    std::snprintf(out, sizeof out, "%s", text.c_str());
    int n = group_seal(out, static_cast<int>(text.size()), sizeof out, sender);
    return n < 0 ? std::string() : std::string(out, static_cast<size_t>(n));
}

// The message without its seq and auth lines, when they are sound under key for the sender;
// "(forged)" else.
std::string opened(const std::string &text, const char *key, guard_side sender)
{
    size_t seq = text.find("\nseq: ");
    size_t auth = text.find("\nauth: ");
    if (seq == std::string::npos || auth == std::string::npos)
        return "(forged)";
    size_t auth_end = text.find('\n', auth + 1);
    std::string signed_text = text.substr(0, auth) + text.substr(auth_end);
    char hex[65];
    group_mac(key, sender, signed_text.data(), signed_text.size(), hex);
    if (text.substr(auth + 7, auth_end - auth - 7) != hex)
        return "(forged)";
    size_t seq_end = signed_text.find('\n', seq + 1);
    return signed_text.substr(0, seq) + signed_text.substr(seq_end);
}

// Runs one command to its end; 0 when it succeeded.
int run(std::vector<const char *> argv)
{
    // argv is a copy, so the terminating null that posix_spawnp needs does not end up in the
    // caller's list.
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char *const *>(argv.data()),
                     environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

// The namespace's only broadcast-capable interface: grp0 with 10.77.0.1/24.
constexpr const char *own_broadcast = "10.77.0.255";
// Exit status by which the child tells isolated to skip; the outcome of a body is 0 or 1, so the
// two cannot be confused.
constexpr int cannot_isolate = 77;

int make_own_network()
{
    // Moves the calling process into the new namespace for the rest of its life, so this belongs
    // in a forked child. The loopback interface starts out down there.
    if (unshare(CLONE_NEWNET) != 0)
        return -1;
    // grp1 gets no address, but it has to be up as well: a veth end has no carrier while its peer
    // is down.
    const std::vector<std::vector<const char *>> steps = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "grp0", "type", "veth", "peer", "name", "grp1"},
        {"ip", "addr", "add", "10.77.0.1/24", "broadcast", own_broadcast, "dev", "grp0"},
        {"ip", "link", "set", "grp0", "up"},
        {"ip", "link", "set", "grp1", "up"},
    };
    for (const auto &step : steps)
        if (run(step) < 0)
            return -1;
    return 0;
}

class GroupTest : public board_fixture {
protected:
    void SetUp() override
    {
        board_fixture::SetUp();
        module = stand_in_module();
        console.gsm_login = 1;
        channel = bare_line(0);
        group_guard_reset();
        leveled.clear();
    }
    void TearDown() override
    {
        svr_close();
        for (int fd : sockets)
            close(fd);
        board_fixture::TearDown();
    }

    void on_log(int level, const char *function, const char *message) override
    {
        board_fixture::on_log(level, function, message);
        leveled.push_back({level, message});
    }

    int own_socket(const char *ip, uint16_t port = 0)
    {
        int fd = udp_socket(ip, port);
        if (fd >= 0)
            sockets.push_back(fd);
        return fd;
    }

    // A server on a loopback port of its own, made as svr_create makes it, so that these
    // tests need no fixed port and no namespace.
    void loopback_server()
    {
        svr = static_cast<struct svr *>(std::calloc(1, sizeof(struct svr)));
        ASSERT_NE(svr, nullptr);
        svr->clients = create_datalist();
        svr->reader.fd = udp_socket("127.0.0.1", 0);
        ASSERT_GE(svr->reader.fd, 0);
        register_sock(svr->reader.fd, LOOP_READABLE, svr, svr_callback);
        gsm_on_diversions_reset(reset_cli_cf);
        server_at = address_of("127.0.0.1", port_of(svr->reader.fd));
    }

    void say(int from, const std::string &text)
    {
        // On return the callback has run, so a test can check members and queue at once. Needs
        // loopback_server first, which sets server_at.
        send_to(from, server_at, text);
        deliver(svr->reader.fd);
    }

    // The body runs in a child inside a network namespace of its own; its failures are
    // printed there and fail the test here.
    void isolated(const std::function<void()> &body)
    {
        // Output still buffered at the fork would be copied and printed by both processes.
        std::fflush(stdout);
        std::fflush(stderr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(60);  // a stuck child ends itself
            if (make_own_network() < 0)
                _exit(cannot_isolate);
            // The loop from SetUp was made before the fork, so the child sets up its own before
            // the body registers sockets with it.
            loop_init();
            body();
            // _exit skips the fixture's normal end, so the child cleans up itself. It removes the
            // shared test root too; the parent's own TearDown later finds it gone, which
            // remove_all does not treat as an error.
            TearDown();
            std::fflush(stdout);
            // The child must not return into the test runner, where it would go on with the
            // remaining tests. _exit does not flush stdio either, hence the fflush before it.
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // GTEST_SKIP returns from this helper and not from the test, so a call of isolated has to
        // be the last statement of its test.
        if (WIFEXITED(status) && WEXITSTATUS(status) == cannot_isolate)
            GTEST_SKIP() << "no network namespace could be made (needs CAP_SYS_ADMIN and ip "
                            "with veth): group ports and broadcasts stay out of the host's network";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the isolated part failed (see above), status " << status;
    }

    // A null server makes the member search by discovery; otherwise its keep-alives go to the
    // address given.
    void member_mode(const char *number, const char *server)
    {
        set("GROUP_MODE", "CLI");
        set("GSM_NUMBER", number);
        set("GROUP_SVR", server);
    }

    fxo_channel *channel = nullptr;
    std::vector<int> sockets;
    struct sockaddr_in server_at = {};
};

TEST_F(GroupTest, OnlyTheirOwnModeMakesMemberOrServer)
{
    struct row {
        const char *mode;
        const char *number;
    };
    for (const row &r : {row{nullptr, "5551234"}, row{"SVR", "5551234"}, row{"cli", "5551234"},
                         row{"CLI ", "5551234"}, row{"CLI", nullptr}, row{"CLI", ""}}) {
        set("GROUP_MODE", r.mode);
        set("GSM_NUMBER", r.number);
        EXPECT_EQ(cli_create(channel), nullptr) << (r.mode ? r.mode : "(unset)");
    }
    for (const char *mode : {"CLI", "svr", "SVR ", ""}) {
        set("GROUP_MODE", mode);
        EXPECT_EQ(svr_create(), nullptr) << mode;
    }
    EXPECT_EQ(keepAlive(nullptr), -1);
    reset_cli_cf();
    EXPECT_EQ(get_idle_cli(), nullptr);
    EXPECT_TRUE(take_queued().empty());
}

TEST_F(GroupTest, ServerDivertsToAnIdleMemberAndDropsSilentOnes)
{
    loopback_server();
    int a = own_socket("127.0.0.1");
    int b = own_socket("127.0.0.1");

    say(a, discovery_text("5551001", 0));
    EXPECT_EQ(received(a, 1000), std::vector<std::string>{ack_text});
    EXPECT_EQ(members(), std::vector<std::string>{"5551001 0 1"});
    // In these commands mode 3 registers a call diversion to the number and mode 4 erases it; the
    // leading 0 stands for unconditional diversion. The 6000 is the delay that take_queued
    // appends.
    EXPECT_EQ(take_queued(), std::vector<std::string>{"AT+CCFC=0,3,\"5551001\" 6000"});

    // The current target stays the target while it is idle.
    say(b, keepalive_text("5551002", 0));
    EXPECT_TRUE(received(b).empty()) << "a keep-alive is not acknowledged";
    EXPECT_EQ(members(), (std::vector<std::string>{"5551001 0 1", "5551002 0 0"}));
    EXPECT_TRUE(take_queued().empty());

    say(a, keepalive_text("5551001", 1));
    // The old diversion is erased before the new one is registered, so the order in the queue
    // matters.
    EXPECT_EQ(take_queued(), (std::vector<std::string>{"AT+CCFC=0,4,\"5551001\" 6000",
                                                       "AT+CCFC=0,3,\"5551002\" 6000"}));
    EXPECT_EQ(members(), (std::vector<std::string>{"5551001 1 0", "5551002 0 1"}));

    // A goes on reporting its busy line; B falls silent.
    loop_advance(30000);
    say(a, keepalive_text("5551001", 1));
    loop_advance(30000);
    say(a, keepalive_text("5551001", 1));
    // B last reported before these advances, 30000 + 30000 + 4999 = 64999 ms ago, one short of the
    // 65000 at which a member is dropped. A's reports in between keep A listed.
    loop_advance(4999);
    EXPECT_EQ(members().size(), 2u);
    EXPECT_TRUE(take_queued().empty());
    loop_advance(1);
    // B held the mark, so its diversion is erased with it. A is busy, so no new target is
    // registered.
    EXPECT_EQ(take_queued(), std::vector<std::string>{"AT+CCFC=0,4,\"5551002\" 6000"});
    EXPECT_EQ(members(), std::vector<std::string>{"5551001 1 0"});

    // Once free again, A gets the calls.
    say(a, keepalive_text("5551001", 0));
    EXPECT_EQ(take_queued(), std::vector<std::string>{"AT+CCFC=0,3,\"5551001\" 6000"});
    loop_advance(65000);
    EXPECT_EQ(take_queued(), std::vector<std::string>{"AT+CCFC=0,4,\"5551001\" 6000"});
    EXPECT_TRUE(members().empty());
}

TEST_F(GroupTest, WithAKeyTheServerTakesOnlySealedNewMessages)
{
    set("GROUP_KEY", "group secret");
    loopback_server();
    int a = own_socket("127.0.0.1");
    int stranger = own_socket("127.0.0.1");

    say(stranger, discovery_text("5559999", 0));
    say(stranger, keepalive_text("5559999", 0));
    EXPECT_TRUE(received(stranger).empty()) << "a plain discovery is not acknowledged";
    EXPECT_TRUE(members().empty());
    EXPECT_TRUE(take_queued().empty());

    const std::string discovery = sealed(discovery_text("5551001", 0));
    say(a, discovery);
    std::vector<std::string> acks = received(a, 1000);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(opened(acks[0], "group secret", GUARD_SERVER),
              "Discovery Discovery ui/1.0\naction:Ack\nto: 5551001\n\n");
    EXPECT_EQ(members(), std::vector<std::string>{"5551001 0 1"});
    EXPECT_EQ(take_queued(), std::vector<std::string>{"AT+CCFC=0,3,\"5551001\" 6000"});

    // Replayed, even after A went off hook, it neither answers nor moves the diversion back.
    say(a, sealed(keepalive_text("5551001", 1)));
    EXPECT_EQ(take_queued(), std::vector<std::string>{"AT+CCFC=0,4,\"5551001\" 6000"});
    say(stranger, discovery);
    EXPECT_TRUE(received(stranger).empty());
    EXPECT_EQ(members(), std::vector<std::string>{"5551001 1 0"});
    EXPECT_TRUE(take_queued().empty());

    // A sealed message that ends without its empty line does not read on into a datagram
    // behind it, which the key does not vouch for.
    send_to(a, server_at, sealed("KeepAlive KeepAlive ui/1.0\nnum: 5551003\n"));
    send_to(stranger, server_at, "state: 0\n\n");
    deliver(svr->reader.fd);
    loop_advance(0);
    EXPECT_EQ(members(), std::vector<std::string>{"5551001 1 0"});
    EXPECT_TRUE(take_queued().empty());
    EXPECT_EQ(count_logged(DL_FAIL, "group messages dropped from 127.0.0.1 num 5559999: 1, "
                                    "the last without auth"),
              1);
}

TEST_F(GroupTest, IdleMembersAreChosenInTurn)
{
    loopback_server();
    int a = own_socket("127.0.0.1");
    say(a, keepalive_text("5551001", 0));
    say(a, keepalive_text("5551002", 0));
    say(a, keepalive_text("5551003", 0));
    take_queued();
    EXPECT_EQ(members(), (std::vector<std::string>{"5551001 0 1", "5551002 0 0", "5551003 0 0"}));

    // Each time the target gets busy, the first idle member in the list is moved to its end.
    say(a, keepalive_text("5551001", 1));
    EXPECT_EQ(take_queued(), (std::vector<std::string>{"AT+CCFC=0,4,\"5551001\" 6000",
                                                       "AT+CCFC=0,3,\"5551002\" 6000"}));
    say(a, keepalive_text("5551001", 0));
    say(a, keepalive_text("5551002", 1));
    EXPECT_EQ(take_queued(), (std::vector<std::string>{"AT+CCFC=0,4,\"5551002\" 6000",
                                                       "AT+CCFC=0,3,\"5551001\" 6000"}));
    EXPECT_EQ(members(), (std::vector<std::string>{"5551003 0 0", "5551002 1 0", "5551001 0 1"}));

    // A target forwarding to its preset VoIP number keeps its mark, and another is marked.
    say(a, keepalive_text("5551001", 2));
    EXPECT_EQ(take_queued(), std::vector<std::string>{"AT+CCFC=0,3,\"5551003\" 6000"});
    EXPECT_EQ(members(), (std::vector<std::string>{"5551002 1 0", "5551001 2 1", "5551003 0 1"}));
}

TEST_F(GroupTest, WhileNotRegisteredEveryReportRegistersAgainWithoutMark)
{
    loopback_server();
    console.gsm_login = 0;
    int a = own_socket("127.0.0.1");
    for (int i = 0; i < 3; i++) {
        say(a, keepalive_text("5551001", 0));
        EXPECT_EQ(take_queued(), std::vector<std::string>{"AT+CCFC=0,3,\"5551001\" 6000"});
        EXPECT_EQ(members(), std::vector<std::string>{"5551001 0 0"});
    }
    // The expiry of another member asks again too.
    say(a, keepalive_text("5551002", 1));
    take_queued();
    loop_advance(64000);
    say(a, keepalive_text("5551001", 0));
    take_queued();
    loop_advance(1000);
    EXPECT_EQ(take_queued(), std::vector<std::string>{"AT+CCFC=0,3,\"5551001\" 6000"});
    EXPECT_EQ(members(), std::vector<std::string>{"5551001 0 0"});

    console.gsm_login = 1;
    say(a, keepalive_text("5551001", 0));
    EXPECT_EQ(take_queued(), std::vector<std::string>{"AT+CCFC=0,3,\"5551001\" 6000"});
    say(a, keepalive_text("5551001", 0));
    EXPECT_TRUE(take_queued().empty());
    EXPECT_EQ(members(), std::vector<std::string>{"5551001 0 1"});
}

TEST_F(GroupTest, ServerTakesOnlyMessagesWithAPhoneNumberAndAState)
{
    const std::string sixty(60, '5');
    struct row {
        std::string text;
        std::vector<std::string> members;  // after the message
        std::vector<std::string> queued;
        const char *refused;  // the log line of a refused number, or null
    };
    const std::vector<row> rows = {
        {"KeepAlive KeepAlive ui/1.0\nNum: 5551001\nSTATE: 0\n\n",
         {"5551001 0 1"},
         {"AT+CCFC=0,3,\"5551001\" 6000"},
         nullptr},
        {"keepalive x ui/1.0\nstate: 0\nnum: 5551001\n\n",
         {"5551001 0 1"},
         {"AT+CCFC=0,3,\"5551001\" 6000"},
         nullptr},
        {"KeepAlive KeepAlive ui/1.0\nnum: 5551001\n\n", {}, {}, nullptr},
        {"KeepAlive KeepAlive ui/1.0\nstate: 0\n\n", {}, {}, nullptr},
        {"Hello Hello ui/1.0\nnum: 5551001\nstate: 0\n\n", {}, {}, nullptr},
        {"KeepAlive KeepAlive ui/1.0\nnum: 555\";ATD999\nstate: 0\n\n",
         {},
         {},
         "member ignored: its num is not a phone number"},
        {"KeepAlive KeepAlive ui/1.0\nnum: 5551001;+CCFC=4\nstate: 0\n\n",
         {},
         {},
         "member ignored: its num is not a phone number"},
        {"KeepAlive KeepAlive ui/1.0\nnum: 555 1001\nstate: 0\n\n",
         {},
         {},
         "member ignored: its num is not a phone number"},
        {"KeepAlive KeepAlive ui/1.0\nnum: \nstate: 0\n\n",
         {},
         {},
         "member ignored: its num is not a phone number"},
        {"KeepAlive KeepAlive ui/1.0\nnum: " + std::string(64, '5') + "\nstate: 0\n\n",
         {},
         {},
         "member ignored: its num is not a phone number"},
        // The command holds at most 63 characters: 13 of its own and 50 of the number.
        {"KeepAlive KeepAlive ui/1.0\nnum: " + sixty + "\nstate: 0\n\n",
         {sixty + " 0 1"},
         {"AT+CCFC=0,3,\"" + sixty.substr(0, 50) + " 6000"},
         nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        leveled.clear();
        loopback_server();
        int a = own_socket("127.0.0.1");
        say(a, r.text);
        EXPECT_EQ(members(), r.members);
        EXPECT_EQ(take_queued(), r.queued);
        if (r.refused) {
            EXPECT_EQ(count_logged(DL_FAIL, r.refused), 1);
        }
        svr_close();
    }
}

TEST_F(GroupTest, MarksAreForgottenAtEveryRingAndAfterTheSettingsSequence)
{
    const std::vector<std::pair<const char *, std::function<void()>>> causes = {
        {"reset_cli_cf", [] { reset_cli_cf(); }},
        {"RING", [] { parse_tty_info(nullptr, "RING\r"); }},
        {"settings",
         [] {
             gsm->sms_mode_set = 0;
             gsm_set_sms_mode(gsm);
         }},
    };
    for (const auto &[name, cause] : causes) {
        SCOPED_TRACE(name);
        console.gsm_login = 1;  // the console's end below forgets it
        loopback_server();
        int a = own_socket("127.0.0.1");
        say(a, keepalive_text("5551001", 0));
        say(a, keepalive_text("5551002", 0));
        take_queued();
        cause();
        EXPECT_EQ(members(), (std::vector<std::string>{"5551001 0 0", "5551002 0 0"}));
        for (const std::string &command : take_queued())
            EXPECT_EQ(command.find("CCFC=0,3"), std::string::npos) << command;
        // The next report registers the diversion again, with the same member.
        say(a, keepalive_text("5551002", 0));
        EXPECT_EQ(take_queued(), std::vector<std::string>{"AT+CCFC=0,3,\"5551001\" 6000"});
        svr_close();
        tty_close();
    }
}

TEST_F(GroupTest, MemberDiscoversTheServerThenKeepsItInformed)
{
    isolated([this] {
        int listener = own_socket(own_broadcast, GROUP_SVR_PORT);
        int acker = own_socket("127.0.0.1");
        int other = own_socket("127.0.0.1");
        member_mode("5551234", nullptr);
        channel->cli = cli_create(channel);
        ASSERT_NE(channel->cli, nullptr);
        EXPECT_EQ(port_of(channel->cli->reader.fd), GROUP_CLI_PORT);
        EXPECT_EQ(received(listener, 1000), std::vector<std::string>{discovery_text("5551234", 0)});

        loop_advance(5999);
        EXPECT_TRUE(received(listener).empty());
        loop_advance(1);
        EXPECT_EQ(received(listener, 1000), std::vector<std::string>{discovery_text("5551234", 0)});
        loop_advance(6000);
        EXPECT_EQ(received(listener, 1000).size(), 1u);

        send_to(acker, address_of("127.0.0.1", GROUP_CLI_PORT), ack_text);
        deliver(channel->cli->reader.fd);
        EXPECT_EQ(received(acker, 1000), std::vector<std::string>{keepalive_text("5551234", 0)});
        EXPECT_FALSE(timer_is_armed(discovery));

        loop_advance(29999);
        EXPECT_TRUE(received(acker).empty());
        EXPECT_TRUE(received(listener).empty()) << "discovery goes on after the ack";
        loop_advance(1);
        EXPECT_EQ(received(acker, 1000), std::vector<std::string>{keepalive_text("5551234", 0)});

        // Any datagram names the address that the keep-alives follow.
        send_to(other, address_of("127.0.0.1", GROUP_CLI_PORT), keepalive_text("5559999", 0));
        deliver(channel->cli->reader.fd);
        EXPECT_TRUE(received(other).empty()) << "a keep-alive to a member is not answered";
        loop_advance(30000);
        EXPECT_TRUE(received(acker).empty());
        EXPECT_EQ(received(other, 1000), std::vector<std::string>{keepalive_text("5551234", 0)});
    });
}

TEST_F(GroupTest, ConfiguredServerGetsKeepAlivesWithoutDiscovery)
{
    isolated([this] {
        int listener = own_socket(own_broadcast, GROUP_SVR_PORT);
        int at_default_port = own_socket("127.0.0.1", GROUP_SVR_PORT);
        int server = own_socket("127.0.0.1");
        const std::string configured = "127.0.0.1:" + std::to_string(port_of(server));
        struct row {
            std::string value;
            int expected_at;  // the socket that gets the keep-alives, -1 for none
        };
        for (const row &r : {row{configured, server}, row{" 127.0.0.1", at_default_port},
                             row{"127.0.0.1:0", at_default_port}, row{"127.0.0", -1},
                             row{"127.0.0.1:70000", -1}}) {
            SCOPED_TRACE(r.value);
            member_mode("5551234", r.value.c_str());
            channel->cli = cli_create(channel);
            ASSERT_NE(channel->cli, nullptr);
            if (r.expected_at >= 0) {
                EXPECT_EQ(received(r.expected_at, 1000),
                          std::vector<std::string>{keepalive_text("5551234", 0)});
            }
            loop_advance(30000);
            if (r.expected_at >= 0) {
                EXPECT_EQ(received(r.expected_at, 1000).size(), 1u);
            }
            for (int fd : {listener, at_default_port, server})
                EXPECT_TRUE(received(fd).empty());
            cli_close(channel->cli);
            channel->cli = nullptr;
        }
    });
}

TEST_F(GroupTest, WithAKeyTheMemberSealsItsReportsAndFollowsOnlySealedAcknowledgements)
{
    isolated([this] {
        set("GROUP_KEY", "group secret");
        int server = own_socket("127.0.0.1");
        int other = own_socket("127.0.0.1");
        member_mode("5551234", ("127.0.0.1:" + std::to_string(port_of(server))).c_str());
        channel->cli = cli_create(channel);
        ASSERT_NE(channel->cli, nullptr);
        std::vector<std::string> got = received(server, 1000);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(opened(got[0], "group secret", GUARD_MEMBER), keepalive_text("5551234", 0));

        // A stranger's plain acknowledgement does not turn the keep-alives its way.
        send_to(other, address_of("127.0.0.1", GROUP_CLI_PORT), ack_text);
        deliver(channel->cli->reader.fd);
        EXPECT_TRUE(received(other).empty());
        loop_advance(30000);
        EXPECT_EQ(received(server, 1000).size(), 1u);
        EXPECT_TRUE(received(other).empty());

        // Neither does the server's seal of an acknowledgement for another member, nor a
        // member's seal; the server's seal of one for this member does, as the protocol has it.
        const std::string for_another = "Discovery Discovery ui/1.0\naction:Ack\nto: 5551001\n\n";
        const std::string for_this = "Discovery Discovery ui/1.0\naction:Ack\nto: 5551234\n\n";
        for (const std::string &text :
             {sealed(for_another, GUARD_SERVER), sealed(for_this, GUARD_MEMBER),
              sealed(ack_text, GUARD_SERVER)}) {
            send_to(other, address_of("127.0.0.1", GROUP_CLI_PORT), text);
            deliver(channel->cli->reader.fd);
        }
        loop_advance(30000);
        EXPECT_EQ(received(server, 1000).size(), 1u);
        EXPECT_TRUE(received(other).empty());
        send_to(other, address_of("127.0.0.1", GROUP_CLI_PORT), sealed(for_this, GUARD_SERVER));
        deliver(channel->cli->reader.fd);
        got = received(other, 1000);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(opened(got[0], "group secret", GUARD_MEMBER), keepalive_text("5551234", 0));
    });
}

TEST_F(GroupTest, EveryChangeOfTheLinesUseIsReportedAtOnce)
{
    isolated([this] {
        int server = own_socket("127.0.0.1");
        member_mode("5551234", ("127.0.0.1:" + std::to_string(port_of(server))).c_str());
        set("L1_FW_NUM_TO_VOIP", "2001");
        channel->cli = cli_create(channel);
        ASSERT_NE(channel->cli, nullptr);
        received(server, 1000);

        loop_advance(10000);
        fxo_hook_up(channel, 0);
        EXPECT_EQ(received(server, 1000), std::vector<std::string>{keepalive_text("5551234", 1)});
        fxo_hook_down(channel);
        EXPECT_EQ(received(server, 1000), std::vector<std::string>{keepalive_text("5551234", 0)});
        EXPECT_EQ(fxo_mode_predefined_dial(channel), 1);
        EXPECT_EQ(received(server, 1000), std::vector<std::string>{keepalive_text("5551234", 2)});

        // The period runs from the last report.
        loop_advance(29999);
        EXPECT_TRUE(received(server).empty());
        loop_advance(1);
        EXPECT_EQ(received(server, 1000), std::vector<std::string>{keepalive_text("5551234", 2)});
    });
}

TEST_F(GroupTest, ANumberTooLongForAMessageSendsNothing)
{
    isolated([this] {
        int listener = own_socket(own_broadcast, GROUP_SVR_PORT);
        int server = own_socket("127.0.0.1");
        const std::string number(100, '5');
        const std::string configured = "127.0.0.1:" + std::to_string(port_of(server));
        struct row {
            const char *server;
            int period_ms;
            const char *type;
        };
        for (const row &r :
             {row{configured.c_str(), 30000, "KeepAlive"}, row{nullptr, 6000, "Discovery"}}) {
            SCOPED_TRACE(r.type);
            leveled.clear();
            member_mode(number.c_str(), r.server);
            channel->cli = cli_create(channel);
            ASSERT_NE(channel->cli, nullptr);
            const std::string why = std::string("GSM_NUMBER is too long for a ") + r.type +
                                    " message: nothing sent";
            EXPECT_EQ(count_logged(DL_FAIL, "FAILED"), 1);
            EXPECT_EQ(count_logged(DL_INFO, why), 1);
            loop_advance(r.period_ms);
            EXPECT_EQ(count_logged(DL_INFO, why), 2) << "the timer no longer runs";
            EXPECT_TRUE(received(server).empty());
            EXPECT_TRUE(received(listener).empty());
            cli_close(channel->cli);
            channel->cli = nullptr;
        }
    });
}

TEST_F(GroupTest, MemberAndServerFindEachOtherOnTheirNetwork)
{
    isolated([this] {
        set("GROUP_MODE", "SVR");
        ASSERT_NE(svr_create(), nullptr);
        EXPECT_EQ(count_logged(DL_INFO, "group server created!"), 1);
        member_mode("5551234", nullptr);
        channel->cli = cli_create(channel);
        ASSERT_NE(channel->cli, nullptr);

        // Discovery reaches the server, its ack the member, whose keep-alive the server.
        for (int step = 0; step < 10 && timer_is_armed(discovery); step++)
            if (readable(svr->reader.fd, 100) || readable(channel->cli->reader.fd, 100))
                loop_advance(0);
        EXPECT_FALSE(timer_is_armed(discovery));
        EXPECT_EQ(take_queued(), std::vector<std::string>{"AT+CCFC=0,3,\"5551234\" 6000"});
        EXPECT_EQ(members(), std::vector<std::string>{"5551234 0 1"});

        fxo_hook_up(channel, 0);
        deliver(svr->reader.fd);
        EXPECT_EQ(take_queued(), std::vector<std::string>{"AT+CCFC=0,4,\"5551234\" 6000"});
        EXPECT_EQ(members(), std::vector<std::string>{"5551234 1 0"});
    });
}

}  // namespace
