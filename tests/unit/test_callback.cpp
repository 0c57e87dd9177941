// The voice agent link, the registration status and the control pipes, in a board root: the
// agent is a datagram socket of the test, the pipes are real named pipes, and a line's events
// land in a table that records them.
#include "agent/callback.h"
#include "channel/fxo.h"
#include "core/coordinator.h"
#include "gsm/console.h"
#include "gsm/gpio.h"
#include "gsm/gsm.h"
#include "led/led.h"
#include "platform/loop.h"
#include "platform/paths.h"
#include "support/datalist.h"

#include "../settings_support.h"
#include "board_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Log records and line events in the order they happened.
std::vector<std::string> journal;

// The handler behind every entry of the table below. A null argument is written as "null" and an
// empty one as nothing, so "ch0 UNPLUG(null)" and "ch0 IPPINFO_HU()" tell an event without an
// argument from one with an empty text.
int note_event(void *object, const char *event, void *arg)
{
    fxo_channel *channel = static_cast<fxo_channel *>(object);
    journal.push_back("ch" + std::to_string(channel->id) + " " + event + "(" +
                      (arg ? static_cast<const char *>(arg) : "null") + ")");
    return 0;
}

const state_entry every_event[] = {
    {"IPPINFO_DL_TONE", note_event},
    {"IPPINFO_WT_TONE", note_event},
    {"IPPINFO_BZ_TONE", note_event},
    {"IPPINFO_RG", note_event},
    {"IPPINFO_SS", note_event},
    {"IPPINFO_HD", note_event},
    {"IPPINFO_HU", note_event},
    {"IPPINFO_CI", note_event},
    {"GateWayFW", note_event},
    {"IPPINFO_SCRI", note_event},
    {"IPPINFO_CSTATE", note_event},
    {"IPPINFO_IDLE", note_event},
    {"IPPINFO_RSIP", note_event},
    {"IPPINFO_MUSIC", note_event},
    {"IPPINFO_CNT", note_event},
    {"IPPINFO_DIAL", note_event},
    {"DTMFKeyPress", note_event},
    {"StarKeyPress", note_event},
    {"PoundKeyPress", note_event},
    {"UNPLUG", note_event},
    {"PLUG", note_event},
    {nullptr, nullptr},
};

// The line events of the journal, without the log records.
std::vector<std::string> line_events()
{
    std::vector<std::string> got;
    // Log records such as "channel 0: hu" begin with "ch" too, so the opening parenthesis is what
    // marks an event. A log record with both would be taken for an event.
    for (const std::string &j : journal)
        if (j.compare(0, 2, "ch") == 0 && j.find('(') != std::string::npos)
            got.push_back(j);
    return got;
}

// Counts whole-text matches only, so a record that merely contains the text does not count.
int count(const std::string &text)
{
    int n = 0;
    for (const std::string &j : journal)
        n += j == text;
    return n;
}

class CallbackTest : public board_fixture {
protected:
    void SetUp() override
    {
        board_fixture::SetUp();
        outside = root + "-outside";  // beside the root, sharing its name as a prefix
        make_dirs({"/bin"});
        journal.clear();
    }
    void TearDown() override
    {
        for (pid_t pid : children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : fds)
            close(fd);
        board_fixture::TearDown();
        std::filesystem::remove_all(outside);
    }

    // Log records go into the journal, among the line events.
    void on_log(int, const char *, const char *message) override { journal.push_back(message); }
    static bool logged_prefix(const std::string &prefix)
    {
        for (const std::string &j : journal)
            if (j.compare(0, prefix.size(), prefix) == 0)
                return true;
        return false;
    }

    // A registered line whose table records every event; linked to the agent on request.
    fxo_channel *line(int id, bool linked = true)
    {
        fxo_channel *c = bare_line(id);
        ata_state_machine_init(c);
        _ata_load_state(c, "TEST STATE", every_event, -1, 1, nullptr);
        register_channel(id, 1, c);
        made.push_back(c);
        if (linked) {
            char own[64];
            std::snprintf(own, sizeof own, "/tmp/.ippui%d", id);
            EXPECT_NE(callback_create(c, own), nullptr);
        }
        return c;
    }

    // Sends as the agent would and lets the daemon's loop take it.
    void send_to_line(int from, int id, const std::string &bytes)
    {
        sockaddr_un to = {};
        to.sun_family = AF_UNIX;
        char system_path[64];
        std::snprintf(system_path, sizeof system_path, "/tmp/.ippui%d", id);
        path_map(system_path, to.sun_path, sizeof to.sun_path);
        // A failed assertion here leaves only this helper, not the test that called it; the test
        // goes on and fails on what it expected to see.
        ASSERT_EQ(sendto(from, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to),
                         sizeof to),
                  static_cast<ssize_t>(bytes.size()));
        loop_run_once(0);
    }

    // Hands a line straight to the parser, past the socket, so neither the check of the sender nor
    // the splitting into lines takes part. The parser takes a writable, terminated string, hence
    // the copy.
    void process(fxo_channel *c, const std::string &text)
    {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        process_ipp_info(c, buf.data());
    }

    // A copy of sleep under the given program name, running until it is stopped.
    pid_t start_named(const char *name, bool on_board = true)
    {
        std::string dir = on_board ? root + "/bin" : outside;
        std::filesystem::create_directories(dir);
        std::string path = dir + "/" + name;
        // A real copy rather than a link, so that the running program's own path lies in the
        // chosen directory; a link would lead back to /bin/sleep.
        std::filesystem::copy_file("/bin/sleep", path,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        // Both ends close on exec. A successful exec therefore shows up as end of file, while a
        // failed one sends its errno through the pipe first.
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) < 0)
            return -1;
        pid_t pid = fork();
        if (pid == 0) {
            execl(path.c_str(), path.c_str(), "60", static_cast<char *>(nullptr));
            int err = errno;
            ssize_t w = write(ready[1], &err, sizeof err);
            (void)w;
            // _exit skips the exit handlers and buffered output the child inherited from the test
            // program, which would otherwise run or print twice.
            _exit(127);
        }
        // As long as the parent kept its own write end, the pipe would never report end of file
        // and the poll below would wait out its 5 seconds.
        close(ready[1]);
        if (pid > 0)
            children.push_back(pid);
        // The pipe closes at the exec: from then on the process table shows the new name.
        pollfd p = {ready[0], POLLIN, 0};
        int err = 0;
        // poll also returns 1 when the other end is closed, so the read decides: 0 bytes means the
        // exec worked, sizeof err bytes mean it failed and err holds the reason.
        bool execed = poll(&p, 1, 5000) == 1 && read(ready[0], &err, sizeof err) == 0;
        close(ready[0]);
        EXPECT_TRUE(execed) << name << ": " << std::strerror(err);
        return pid;
    }

    // Stops the process by its id and tells which signal ended it.
    int stop_and_reap(pid_t pid)
    {
        // A process that has already ended waits as a zombie, and this signal changes nothing
        // about it. So the status shows the first cause of death: SIGTERM if the daemon stopped
        // the process, SIGKILL if the daemon left it alone.
        kill(pid, SIGKILL);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        // Takes the id off the list so that TearDown does not signal or wait for it again.
        std::erase(children, pid);
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }

    // The GSM module with a port that swallows every write; its queue is read directly.
    void start_module()
    {
        std::filesystem::create_symlink("/dev/null", at("/dev/ttyS0"));
        static fxo_channel console;
        ASSERT_NE(gsm_init(&console), nullptr);
        queue_seen = static_cast<size_t>(datalist_size(gsm->cmd_list));
    }

    // Commands queued since the last look, as "text/delay".
    std::vector<std::string> newly_queued()
    {
        std::vector<std::string> got;
        int n = datalist_size(gsm->cmd_list);
        // The queue is read in place and nothing is taken from it. The position is an index, so
        // after commands have been sent and the queue is shorter, one extra call is needed to
        // bring it back to the end before new commands can be seen.
        for (int i = static_cast<int>(queue_seen); i < n; i++) {
            void *data = nullptr;
            datalist_getdata(gsm->cmd_list, i, &data);
            gsm_cmd *cmd = static_cast<gsm_cmd *>(data);
            got.push_back(std::string(cmd->text) + "/" + std::to_string(cmd->delay));
        }
        queue_seen = static_cast<size_t>(n);
        return got;
    }

    std::string outside;
    // Index in the module's queue of the first command not yet reported.
    size_t queue_seen = 0;
    // Every line made, including those a test has since unregistered; TearDown frees them.
    std::vector<fxo_channel *> made;
    std::vector<int> fds;
    // Processes started and not yet reaped.
    std::vector<pid_t> children;
};

TEST_F(CallbackTest, EveryPrefixRaisesItsEventWithTheRestOfTheLine)
{
    fxo_channel *c = line(0, false);
    c->login = 1;
    struct {
        const char *text;
        const char *event;  // null: nothing is raised
    } cases[] = {
        {"dl", "ch0 IPPINFO_DL_TONE()"},
        {"wt", "ch0 IPPINFO_WT_TONE()"},
        {"bz", "ch0 IPPINFO_BZ_TONE()"},
        {"rg", "ch0 IPPINFO_RG()"},
        {"ss", "ch0 IPPINFO_SS()"},
        {"hd", "ch0 IPPINFO_HD()"},
        {"hu", "ch0 IPPINFO_HU()"},
        {"ci 5551234", "ch0 IPPINFO_CI( 5551234)"},
        {"fw13812345678", "ch0 GateWayFW(13812345678)"},
        {"SCRI", "ch0 IPPINFO_SCRI()"},
        {"callstate 5", "ch0 IPPINFO_CSTATE( 5)"},
        {"idle", "ch0 IPPINFO_IDLE()"},
        {"FAIL", "ch0 IPPINFO_RSIP()"},
        {"FAILED", "ch0 IPPINFO_RSIP(ED)"},
        {"music", "ch0 IPPINFO_MUSIC()"},
        {"CONNECTED", "ch0 IPPINFO_CNT()"},
        {"dial", "ch0 IPPINFO_DIAL()"},
        {"dialing", "ch0 IPPINFO_DIAL(ing)"},
        {"  hu \r", "ch0 IPPINFO_HU()"},
        {"DL", nullptr},
        {"Hu", nullptr},
        {"connected", nullptr},
        {"IDLE", nullptr},
        {"fail", nullptr},
        {"d", nullptr},
        {"", nullptr},
        {"hello", nullptr},
    };
    for (const auto &k : cases) {
        journal.clear();
        process(c, k.text);
        EXPECT_EQ(line_events(),
                  k.event ? std::vector<std::string>({k.event}) : std::vector<std::string>())
            << "\"" << k.text << "\"";
    }
    EXPECT_EQ(c->login, 1) << "FAILED is an event, not a registration report";
    EXPECT_EQ(setting("STATUS_LINE0"), "(absent)");

    journal.clear();
    process(c, "  fw 555 \r\n");
    EXPECT_EQ(journal.front(), "channel 0: fw 555");
}

TEST_F(CallbackTest, ChopTrimsBothEnds)
{
    struct {
        const char *text, *trimmed;
    } cases[] = {
        {"  hu \r", "hu"}, {"hu", "hu"},     {"", ""},
        {" \t\r\n ", ""},  {"a  b", "a  b"}, {"\n\vx\f", "x"},
    };
    for (const auto &k : cases) {
        std::string buf = k.text;
        EXPECT_STREQ(chop(buf.data()), k.trimmed) << "\"" << k.text << "\"";
    }
}

TEST_F(CallbackTest, DatagramsOfTheLinesAgent)
{
    fxo_channel *c = line(0);
    // The socket has to be bound to exactly this name, because the line accepts datagrams by the
    // address of their sender.
    int agent = datagram_socket("/tmp/.ippui_cli0");

    // One datagram may carry several lines, and each raises its own event in order.
    send_to_line(agent, 0, "dl\nwt\n");
    EXPECT_EQ(line_events(),
              std::vector<std::string>({"ch0 IPPINFO_DL_TONE()", "ch0 IPPINFO_WT_TONE()"}));

    // An over-long line is dropped at its 255th character; what follows is a line of its own.
    journal.clear();
    // 300 characters less the 255 dropped leave 45, which are handled and logged as a line but
    // match no prefix. The "hu" after them still works, so the overflow does not swallow later
    // commands.
    send_to_line(agent, 0, std::string(300, 'x') + "\nhu\n");
    EXPECT_EQ(count("FAILED"), 1);
    EXPECT_EQ(count("channel 0: " + std::string(45, 'x')), 1);
    EXPECT_EQ(line_events(), std::vector<std::string>({"ch0 IPPINFO_HU()"}));

    journal.clear();
    // The end of the datagram also ends a line: "rg" has no line break and is still handled.
    send_to_line(agent, 0, "\nrg");
    EXPECT_EQ(count("channel 0: "), 1) << "an empty line is still a line";
    EXPECT_EQ(line_events(), std::vector<std::string>({"ch0 IPPINFO_RG()"}));

    // A message to relay is one message, line breaks and all.
    journal.clear();
    // The "hu" inside the body must not raise an event. The last line break is trimmed from the
    // logged text, the inner ones are kept.
    send_to_line(agent, 0, "MSG a b 5551234\r\nline one\nhu\n");
    EXPECT_EQ(count("channel 0: MSG a b 5551234\r\nline one\nhu"), 1);
    EXPECT_EQ(line_events(), std::vector<std::string>());
    (void)c;
}

TEST_F(CallbackTest, DatagramsFromAnyoneButTheLinesAgentAreDropped)
{
    line(0);
    line(1);
    int other_line = datagram_socket("/tmp/.ippui_cli1");
    int stranger = datagram_socket("/tmp/stranger");
    int unnamed = datagram_socket(nullptr);

    send_to_line(other_line, 0, "hu\n");
    send_to_line(stranger, 0, "SVRD\n");
    send_to_line(unnamed, 0, "rg\n");
    EXPECT_EQ(line_events(), std::vector<std::string>());
    EXPECT_EQ(setting("STATUS_LINE0"), "(absent)");
    EXPECT_EQ(count("line 0: datagram from " + root +
                    "/tmp/.ippui_cli1 dropped: not the line's agent"),
              1);
    EXPECT_EQ(
        count("line 0: datagram from " + root + "/tmp/stranger dropped: not the line's agent"), 1);
    EXPECT_EQ(count("line 0: datagram from an unnamed socket dropped: not the line's agent"), 1);
    EXPECT_FALSE(logged_prefix("channel 0:"));

    send_to_line(other_line, 1, "hu\n");
    EXPECT_EQ(line_events(), std::vector<std::string>({"ch1 IPPINFO_HU()"}));
}

TEST_F(CallbackTest, KeysFromTheAgent)
{
    start_module();
    struct {
        int voip_auth, user_dialing;
        const char *text;
        const char *event;   // null: none
        const char *queued;  // null: nothing for the module
        int agent_keys;
    } cases[] = {
        {0, 0, "DTMF 5", nullptr, "AT+VTS=5/1000", 0},
        {0, 0, "DTMF #", nullptr, "AT+VTS=#/1000", 0},
        {0, 0, "DTMF ;", nullptr, nullptr, 0},  // would end the command
        {0, 0, "DTMF", nullptr, nullptr, 0},
        {0, 1, "DTMF 5", "ch0 DTMFKeyPress(5)", nullptr, 0},
        {0, 1, "DTMF 0", "ch0 DTMFKeyPress(0)", nullptr, 0},
        {0, 2, "DTMF *", "ch0 StarKeyPress(*)", nullptr, 0},
        {0, 1, "DTMF #", "ch0 PoundKeyPress(#)", nullptr, 0},
        {0, 1, "DTMF A", nullptr, nullptr, 0},
        {0, 1, "DTMF :", nullptr, nullptr, 0},
        {0, 1, "DTMF !", "ch0 DTMFKeyPress(!)", nullptr, 0},
        {0, 1, "DTMF", nullptr, nullptr, 0},
        {1, 0, "DTMF 7", "ch0 DTMFKeyPress(7)", nullptr, 1},
        {1, 0, "DTMF z", nullptr, nullptr, 1},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.text) + (k.voip_auth      ? " password"
                                            : k.user_dialing ? " number"
                                                             : ""));
        fxo_channel *c = line(0, false);
        c->voip_auth = k.voip_auth;
        c->user_dialing = k.user_dialing;
        journal.clear();
        process(c, k.text);
        EXPECT_EQ(line_events(),
                  k.event ? std::vector<std::string>({k.event}) : std::vector<std::string>());
        EXPECT_EQ(newly_queued(),
                  k.queued ? std::vector<std::string>({k.queued}) : std::vector<std::string>());
        EXPECT_EQ(c->agent_keys, k.agent_keys);
        EXPECT_EQ(journal.front(),
                  k.voip_auth ? "channel 0: DTMF" : std::string("channel 0: ") + k.text)
            << "a password key is never logged";
        if (k.voip_auth) {
            for (const std::string &j : journal)
                EXPECT_TRUE(j.compare(0, 4, "ch0 ") == 0 || j.find('7') == std::string::npos) << j;
        }
        unregister_channel(0);
    }
}

// Keys that come faster than the module's queue sends them are dropped beyond 32 waiting
// tones, with one log line for the run and one when keys are queued again.
TEST_F(CallbackTest, KeyTonesWaitingForTheModuleAreBounded)
{
    start_module();
    fxo_channel *c = line(0, false);
    journal.clear();
    for (int i = 0; i < 40; i++)
        process(c, "DTMF 5");
    // 40 keys against a limit of 32: the last 8 are dropped and share a single log line.
    EXPECT_EQ(newly_queued(), std::vector<std::string>(32, "AT+VTS=5/1000"));
    EXPECT_EQ(count("channel 0: 32 key tones already wait for the module: keys dropped"), 1);

    // One tone goes out: there is room for the next key.
    while (gsm_queued("AT+VTS=") == 32)
        gsm_send_cmd(gsm);
    newly_queued();  // look on from the queue's new end
    journal.clear();
    process(c, "DTMF 7");
    EXPECT_EQ(newly_queued(), std::vector<std::string>({"AT+VTS=7/1000"}));
    // The 8 are the keys lost in the run that has just ended, 40 less 32.
    EXPECT_EQ(count("channel 0: key tones queued again, 8 dropped"), 1);
    // One tone went out and the 7 took its place, so 32 are waiting again and this key finds the
    // queue full. The journal was emptied after the first run, so the one record counted here
    // belongs to the second.
    process(c, "DTMF 8");
    EXPECT_EQ(count("channel 0: 32 key tones already wait for the module: keys dropped"), 1)
        << "a full queue again drops the key and starts a new run";
}

TEST_F(CallbackTest, PresetDialNumbers)
{
    fxo_channel *c = line(0, false);
    // The match state is filled in beforehand so that the test can see a preset number clear what
    // was left from earlier dialling.
    std::strcpy(c->prefix_rule, "1x");
    std::strcpy(c->complete_rule, "12");
    std::strcpy(c->matched_rule, "12:-1");
    c->exact_matched = 1;

    process(c, "PDIAL   5551234  ");
    ASSERT_NE(c->pdial_number, nullptr);
    EXPECT_STREQ(c->pdial_number, "5551234");
    EXPECT_STREQ(c->prefix_rule, "");
    EXPECT_STREQ(c->complete_rule, "");
    EXPECT_STREQ(c->matched_rule, "");
    EXPECT_EQ(c->exact_matched, 0);

    // The line's GSM plan rewrites it.
    set("L1_P_DIGIT_MAP", "9xxxxxxx:-9+0");
    // The key for line id 0 is numbered L1. The rule takes a 9 followed by seven digits, removes
    // the 9 and puts a 0 in front: 91234567 becomes 01234567.
    process(c, "PDIAL 91234567");
    ASSERT_NE(c->pdial_number, nullptr);
    EXPECT_STREQ(c->pdial_number, "01234567");

    for (const char *none : {"PDIAL      ", "PDIAL", "PDIAL \t"}) {
        std::free(c->pdial_number);
        // Each round starts with a number in place, so the null afterwards shows that an empty
        // PDIAL removes the old number rather than leaving it.
        c->pdial_number = strdup("5551234");
        process(c, none);
        EXPECT_EQ(c->pdial_number, nullptr) << "\"" << none << "\"";
    }
}

TEST_F(CallbackTest, MessagesAreRelayedOnlyInRelayMode)
{
    start_module();
    fxo_channel *c = line(0, false);
    struct {
        const char *mode;  // SMS_MODE, null: absent
        bool relayed;
    } cases[] = {{"RELAY", true}, {"DIAL", false}, {"relay", false}, {nullptr, false}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.mode ? k.mode : "SMS_MODE absent");
        set("SMS_MODE", k.mode);
        process(c, "MSG from to 5551234\r\nline one\nline two");
        EXPECT_EQ(newly_queued(), k.relayed
                                      ? std::vector<std::string>({"AT+CMGS=\"5551234\"/1000",
                                                                  "line one\nline two\x1a/3000"})
                                      : std::vector<std::string>());
    }
    set("SMS_MODE", "RELAY");
    process(c, "MSG from to 5551234 line one");
    EXPECT_EQ(newly_queued(), std::vector<std::string>()) << "no line break: no message";
}

TEST_F(CallbackTest, MessagesToRelayHaveThreeFieldsAndALineBreak)
{
    // The number is what stands between the second blank and the first line break, and the body is
    // all that follows; both may be empty. With fewer than two blanks before that line break, or
    // no line break, the text is no message.
    struct {
        const char *text;
        const char *number, *body;  // null: not a message
    } cases[] = {
        {"a b 5551234\r\nline one\nline two", "5551234", "line one\nline two"},
        {"a b 5551234\nbody", "5551234", "body"},
        {"a b \nbody", "", "body"},
        {"a b 555\r\n", "555", ""},
        {"a b5551234\nbody", nullptr, nullptr},
        {"a b 5551234", nullptr, nullptr},
        {"ab\n c d", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto &k : cases) {
        std::string buf = k.text;
        char *number = nullptr, *body = nullptr;
        // The parser gets a writable copy, and number and body are compared while that copy is
        // still alive.
        int rc = msg_info_parse(buf.data(), &number, &body);
        if (!k.number) {
            EXPECT_EQ(rc, -1) << "\"" << k.text << "\"";
            continue;
        }
        ASSERT_EQ(rc, 0) << "\"" << k.text << "\"";
        EXPECT_STREQ(number, k.number);
        EXPECT_STREQ(body, k.body);
    }
}

TEST_F(CallbackTest, UnixWriteSendsOneDatagramPerMessage)
{
    fxo_channel *c = line(3);
    int agent = datagram_socket("/tmp/.ippui_cli3");
    c->login = 1;
    EXPECT_EQ(unix_write(c, "hd", 2), 3);
    EXPECT_EQ(unix_write(c, "5551234xyz", 7), 8);
    EXPECT_EQ(unix_write(c, "", 0), 1);
    EXPECT_EQ(datagrams(agent), std::vector<std::string>({"hd\n", "5551234\n", "\n"}));
    EXPECT_EQ(count("channel id=3 login=1 text=5551234"), 1);
}

TEST_F(CallbackTest, AFullAgentQueueLogsTheLineOut)
{
    fxo_channel *c = line(0);
    int agent = datagram_socket("/tmp/.ippui_cli0");
    int sent = 0, rc = 0;
    // Nobody reads the agent's socket, so its queue fills until a send fails instead of waiting.
    // The bound only keeps the test from running forever if that never happens; rc keeps the
    // result of the last attempt.
    for (int i = 0; i < 10000 && (rc = unix_write(c, "hu", 2)) > 0; i++)
        sent++;
    EXPECT_EQ(rc, -1);
    EXPECT_GT(sent, 0);
    EXPECT_EQ(c->login, 0);
    EXPECT_EQ(setting("STATUS_LINE0"), "LOGOUT");
    EXPECT_TRUE(logged_prefix("sock " + std::to_string(c->link->sock) + ": Resource temporarily"));
    (void)agent;
}

// One case for everything that signals: cases of this file may run in parallel, and a
// "mg" of another case would be stopped here.
TEST_F(CallbackTest, AnUnreachableAgentIsStoppedOnlyWhileTheLineIsLoggedIn)
{
    fxo_channel *c = line(1);  // no agent socket at /tmp/.ippui_cli1

    pid_t mg = start_named("mg");
    c->login = 0;
    EXPECT_EQ(unix_write(c, "hu", 2), -1);
    EXPECT_EQ(stop_and_reap(mg), SIGKILL) << "not logged in: mg is left alone";
    EXPECT_EQ(setting("STATUS_LINE1"), "LOGOUT");

    // Three processes that differ in one respect each: the right name on the board, a longer name
    // on the board, and the right name beside the board root. Only the first may be signalled.
    mg = start_named("mg");
    pid_t other = start_named("mgd");
    pid_t stranger = start_named("mg", false);  // a program of the machine, not of the board
    c->login = 1;
    set("STATUS_LINE1", "LOGIN");
    journal.clear();
    EXPECT_EQ(unix_write(c, "hu", 2), -1);
    // The second record, because unix_write logs the text it is about to send before the error.
    EXPECT_EQ(journal[1], "sock " + std::to_string(c->link->sock) + ": No such file or directory");
    EXPECT_EQ(stop_and_reap(mg), SIGTERM);
    EXPECT_EQ(stop_and_reap(other), SIGKILL) << "only the exact program name";
    EXPECT_EQ(stop_and_reap(stranger), SIGKILL) << "only programs of the simulated board";
    EXPECT_EQ(c->login, 0);
    EXPECT_EQ(setting("STATUS_LINE1"), "LOGOUT");
    EXPECT_EQ(setting("WD_TIMER"), "100");
}

TEST_F(CallbackTest, RegistrationReportsAndTheLed)
{
    set("TELPORT", "2");
    for (const char *mode : {"0", "1", "2"}) {
        SCOPED_TRACE(std::string("LED_BLINKING ") + mode);
        set("LED_BLINKING", mode);
        fxo_channel *c = line(1, false);
        c->led = create_led(3);
        line_led *led = c->led;

        process(c, "SVRD");
        EXPECT_EQ(c->login, 1);
        EXPECT_EQ(setting("STATUS_LINE1"), "LOGIN");
        EXPECT_EQ(setting("WD_TIMER"), "1000");
        if (*mode == '2') {
            EXPECT_STREQ(led->machine.state_name, "LED NO BLINKING STATE");
            EXPECT_FALSE(timer_is_armed(led->machine.timer));
        } else {
            EXPECT_EQ(led->period, 1000);
            EXPECT_STREQ(led->machine.state_name,
                         *mode == '1' ? "LED BLINKING STATE" : "LED NO BLINKING STATE");
        }

        process(c, "RSIP");
        EXPECT_EQ(c->login, 0);
        EXPECT_EQ(setting("STATUS_LINE1"), "LOGOUT");
        EXPECT_EQ(setting("WD_TIMER"), "100");
        EXPECT_EQ(led->period, 100);
        if (*mode == '0') {
            EXPECT_STREQ(led->machine.state_name, "LED NO BLINKING STATE");
        } else {
            EXPECT_STREQ(led->machine.state_name, "LED BLINKING STATE");
            EXPECT_TRUE(timer_is_armed(led->machine.timer));
        }
        std::erase(made, c);
        destroy(c);
    }

    // A line without an LED still reports.
    fxo_channel *c = line(2, false);
    process(c, "SVRD");
    EXPECT_EQ(setting("STATUS_LINE2"), "LOGIN");
    process(c, "RSIP something");
    EXPECT_EQ(setting("STATUS_LINE2"), "LOGOUT");
}

// Adds the control pipe of the daemon and a writing end held by the test.
class PipeTest : public CallbackTest {
protected:
    void SetUp() override
    {
        CallbackTest::SetUp();
        std::string path = root + "/etc/ipin";
        // The pipe has to exist first, since ipin_callback_init opens it and does not create it.
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        ASSERT_EQ(ipin_callback_init(), 0);
        // Opening a pipe for writing without blocking fails while nobody has it open for reading,
        // so this must come after the daemon's side is set up.
        writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        fds.push_back(writer);
    }
    // Everything goes in with one write and is handled within one turn of the loop, so the effects
    // can be checked as soon as this returns.
    void write_pipe(const std::string &bytes)
    {
        ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        loop_run_once(0);
    }
    int writer = -1;
};

TEST_F(PipeTest, NetdownWalksEveryIdWithoutTelport)
{
    set("TELPORT", "2");
    set("LED_BLINKING", "1");
    for (int id = 0; id < 4; id++) {
        fxo_channel *c = line(id, false);
        c->login = 1;
        c->led = create_led(id);
        set(("STATUS_LINE" + std::to_string(id)).c_str(), "LOGIN");
    }
    set("TELPORT", nullptr);
    // Set away from 100 so that the change made by NETDOWN can be seen.
    for (fxo_channel *c : made)
        c->led->period = 1000;
    write_pipe("NETDOWN\n");
    EXPECT_EQ(line_events(), std::vector<std::string>({"ch0 UNPLUG(null)", "ch1 UNPLUG(null)",
                                                       "ch2 UNPLUG(null)", "ch3 UNPLUG(null)"}));
    // Ids without a registered line get no status at all, which shows that the walk does not write
    // settings for lines that do not exist.
    for (int id = 0; id < 8; id++) {
        std::string key = "STATUS_LINE" + std::to_string(id);
        EXPECT_EQ(setting(key.c_str()), id < 4 ? "DOWN" : "(absent)") << key;
    }
    for (fxo_channel *c : made) {
        EXPECT_EQ(c->login, 0);
        EXPECT_EQ(c->led->period, 100);
        EXPECT_STREQ(c->led->machine.state_name, "LED BLINKING STATE");
    }
    EXPECT_EQ(setting("WD_TIMER"), "100");

    // With TELPORT set only its lines are walked.
    set("TELPORT", "0x2");
    for (int id = 0; id < 4; id++)
        set(("STATUS_LINE" + std::to_string(id)).c_str(), "LOGIN");
    journal.clear();
    write_pipe("UNPLUG");
    EXPECT_EQ(line_events(), std::vector<std::string>({"ch0 UNPLUG(null)", "ch1 UNPLUG(null)"}));
    EXPECT_EQ(setting("STATUS_LINE1"), "DOWN");
    EXPECT_EQ(setting("STATUS_LINE2"), "LOGIN");
}

TEST_F(PipeTest, CommandsOfOneWriteRunInOrder)
{
    line(0, false);
    line(1, false);
    start_module();
    set("TELPORT", "2");
    set("WD_TIMER", "1000");
    journal.clear();
    write_pipe("PLUG\nSTATE\nSTATE \nPLUGGED IN\nat+cmgf=1\n" + std::string(300, 'A') + "\nSTATE");
    std::vector<std::string> want = {
        "PLUG",
        "ch0 PLUG(null)",
        "ch1 PLUG(null)",
        "STATE",
        "ata state=TEST STATE",
        "gsm state=GSM INIT STATE",
        "line 1: state=TEST STATE registered=no in_use=0",
        "line 2: state=TEST STATE registered=no in_use=0",
        "module: registered=no signal=unknown",
        "STATE ",
        "PLUGGED IN",
        "ch0 PLUG(null)",
        "ch1 PLUG(null)",
        "at+cmgf=1",
        "FAILED",
        std::string(45, 'A'),
        "STATE",
        "ata state=TEST STATE",
        "gsm state=GSM INIT STATE",
        "line 1: state=TEST STATE registered=no in_use=0",
        "line 2: state=TEST STATE registered=no in_use=0",
        "module: registered=no signal=unknown",
    };
    EXPECT_EQ(journal, want);
    EXPECT_EQ(setting("WD_TIMER"), "100");
    EXPECT_EQ(newly_queued(), std::vector<std::string>({"at+cmgf=1/2000"}));
}

// Line 0's "ata state=" line is what scripts read; each line's own line follows for the
// operator.
TEST_F(PipeTest, StateWithoutLineZeroLogsNoLineState)
{
    line(1, false);
    write_pipe("STATE\n");
    EXPECT_EQ(journal, std::vector<std::string>(
                           {"STATE", "line 2: state=TEST STATE registered=no in_use=0"}));
}

TEST_F(PipeTest, StateGivesEachLinesRegistrationAndUseAndTheModulesSignal)
{
    line(0, false);
    fxo_channel *busy = line(2, false);
    busy->login = 1;
    busy->in_use = 2;
    start_module();
    set("GSM_SIGNAL", "17");
    console.gsm_login = 1;
    journal.clear();
    write_pipe("STATE\n");
    EXPECT_EQ(journal, std::vector<std::string>({
                           "STATE",
                           "ata state=TEST STATE",
                           "gsm state=GSM INIT STATE",
                           "line 1: state=TEST STATE registered=no in_use=0",
                           "line 3: state=TEST STATE registered=yes in_use=2",
                           "module: registered=yes signal=17",
                       }));
    console.gsm_login = 0;
}

TEST_F(CallbackTest, WithoutTheControlPipeTheSetUpFails)
{
    // This fixture makes no /etc/ipin, unlike PipeTest, so the open fails and the reason is
    // logged.
    EXPECT_EQ(ipin_callback_init(), -1);
    EXPECT_EQ(journal, std::vector<std::string>({"SYS ERROR: No such file or directory"}));
}

TEST_F(CallbackTest, ALinesOwnPipeActsAsItsAgent)
{
    fxo_channel *c = line(2, false);
    ASSERT_EQ(create_channel_ipin_callback(c), 0);
    std::string path = root + "/tmp/ipin2";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // The mask can only be read by replacing it, so it is put back at once. The expected mode
    // follows from it: 0644 stays 0644 under 022 and becomes 0600 under 077.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
    ASSERT_EQ(create_channel_ipin_callback(c), 0) << "an existing pipe is used";

    int w = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(w, 0);
    fds.push_back(w);
    // The same MSG text that a datagram would keep whole is split at its line breaks here, so
    // "body" is handled as a command of its own and raises nothing. The closing SVRD has no line
    // break and still registers the line.
    std::string bytes = "hu\nMSG a b 1\nbody\nSVRD";
    ASSERT_EQ(write(w, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    loop_run_once(0);
    EXPECT_EQ(line_events(), std::vector<std::string>({"ch2 IPPINFO_HU()"}));
    EXPECT_EQ(count("channel 2: MSG a b 1"), 1) << "lines of a pipe are never one message";
    EXPECT_EQ(count("channel 2: body"), 1);
    EXPECT_EQ(setting("STATUS_LINE2"), "LOGIN");
}

}  // namespace
