// The simulator's GSM module, met as the daemon meets it: a raw 9600-baud port at
// ROOT/dev/ttyS0, the power key and reset lines on the GPIO device, and the control commands
// that play the network and break the module.
#include "sim_support.h"

#include "platform/device.h"
#include "platform/paths.h"
#include "platform/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;

// The result is cut to whole milliseconds and is negative when b lies before a; read_until relies
// on that to notice a deadline that has passed.
int ms_between(steady::time_point a, steady::time_point b)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

// Makes control bytes visible, so a failed comparison prints a readable line. The tests pass both
// the expected and the received text through it.
std::string shown(const std::string &bytes)
{
    std::string s;
    // The loop variable must be unsigned: a byte such as 0xff would otherwise be negative, pass
    // the test for c < 0x20 and print as more than two hex digits.
    for (unsigned char c : bytes) {
        char piece[8];
        if (c == '\r')
            s += "\\r";
        else if (c == '\n')
            s += "\\n";
        else if (c < 0x20 || c > 0x7e)
            std::snprintf(piece, sizeof piece, "\\x%02x", c), s += piece;
        else
            s += static_cast<char>(c);
    }
    return s;
}

// Gives a test a simulator with an open serial port. Tests write commands to the port and check
// two views of the result: the bytes read back, and the simulator's timeline, searched with expect
// and first_between.
class GsmModel : public SimBoard {
protected:
    // The simulator has to run before open_port, which needs the device under its root. The path
    // root is set in between, so that the GPIO device and the settings are looked up there too.
    void SetUp() override
    {
        start_sim(1);
        ASSERT_EQ(path_set_root(root.c_str()), 0);
        open_port();
    }

    // Runs even when SetUp stopped at a failed assertion, so both descriptors may still be -1. The
    // path root is process-wide and is cleared for the tests that follow.
    void TearDown() override
    {
        if (port >= 0)
            close(port);
        if (gpio >= 0)
            dev_close(gpio);
        store_close();
        path_set_root(nullptr);
        SimBoard::TearDown();
    }

    // Opens the port and sets it up as the daemon does: raw, 9600 baud 8N1, no modem lines.
    void open_port(speed_t speed = B9600)
    {
        if (port >= 0)
            close(port);
        // Bytes left over from the earlier connection must not satisfy a read on the new one.
        got.clear();
        // Non-blocking, because read_until calls read even after a poll that timed out and expects
        // EAGAIN then. O_NOCTTY keeps the port from becoming the test's controlling terminal.
        port = open(path("/dev/ttyS0").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(port, 0) << std::strerror(errno);
        set_speed(speed);
        tcflush(port, TCIFLUSH);
    }

    // Also called on its own to change the speed of a port that is already open.
    void set_speed(speed_t speed)
    {
        struct termios tio;
        ASSERT_EQ(tcgetattr(port, &tio), 0);
        // With the input, output and local flags at zero the terminal layer neither translates CR
        // and LF, nor waits for whole lines, nor echoes. The echo the tests compare therefore
        // comes from the module.
        tio.c_iflag = 0;
        tio.c_oflag = 0;
        tio.c_lflag = 0;
        // Eight data bits, with parity and the second stop bit left off. This assignment replaces
        // the whole field, which on Linux also holds the speed bits, so the speed has to be set
        // after it.
        tio.c_cflag = CS8 | CREAD | CLOCAL;
        cfsetispeed(&tio, speed);
        cfsetospeed(&tio, speed);
        ASSERT_EQ(tcsetattr(port, TCSANOW, &tio), 0);
    }

    // The write must take the whole string at once; a short or failed write fails the test. It
    // does not wait for an answer.
    void send(const std::string &bytes)
    {
        ASSERT_EQ(write(port, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Everything the module sent up to and including the first `end`; what follows stays for
    // the next read.
    std::string read_until(const std::string &end, int deadline_ms = 3000)
    {
        auto stop = steady::now() + std::chrono::milliseconds(deadline_ms);
        size_t at = std::string::npos;
        // The buffer is searched before polling, so an answer that is already there returns at
        // once. Searching the whole buffer again finds an `end` that was split over two reads.
        for (int round = 0; round < 10000 && (at = got.find(end)) == std::string::npos; round++) {
            int left = ms_between(steady::now(), stop);
            struct pollfd p = {port, POLLIN, 0};
            // A poll that times out returns 0 and falls through to a read that gives EAGAIN; the
            // next round then finds no time left and stops.
            if (left <= 0 || poll(&p, 1, left) < 0)
                break;
            char buf[1024];
            ssize_t n = read(port, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // End of file or a real error, such as a port that was hung up, ends the wait
                // early; EAGAIN and EINTR just go round again.
                break;
            }
        }
        // The failure is not fatal: the test goes on with what had arrived. The buffer is emptied,
        // so the next exchange does not start with these bytes.
        if (at == std::string::npos) {
            ADD_FAILURE() << "no \"" << shown(end) << "\" from the module within " << deadline_ms
                          << " ms; it sent \"" << shown(got) << "\"";
            std::string all;
            all.swap(got);
            return all;
        }
        // With "\r\nOK\r\nRING" buffered and "OK\r\n" wanted, `at` is 2 and the cut falls after 6
        // bytes, leaving "RING" for the next call.
        std::string all = got.substr(0, at + end.size());
        got.erase(0, at + end.size());
        return all;
    }

    // The returned text includes the module's echo. A command that should be refused needs its own
    // `end`, or the call waits out the deadline for an OK and reports a failure.
    std::string exchange(const std::string &line, const std::string &end = "OK\r\n")
    {
        send(line);
        return read_until(end);
    }

    // True when the module sent nothing from timeline[from] on, up to a mark the simulator
    // writes ms later by its own clock, and nothing waits on the port.
    bool port_quiet(size_t from, int ms)
    {
        size_t end = sim_mark_after(ms);
        struct pollfd p = {port, POLLIN, 0};
        // Three places are checked: the timeline for lines the module sent, `got` for bytes read
        // but not yet claimed, and the port for unread bytes. An echo counts as noise too.
        return first_between("module tx", from, end).empty() && got.empty() && poll(&p, 1, 0) == 0;
    }

    // Powered and registered at once, without the power key's timeline.
    void power_up()
    {
        // The delay is set before the power comes on, so that it applies to this start. Waiting
        // for the registration line lets tests rely on a status of "0,1" and on calls getting
        // through.
        command("register delay 0");
        command("power on");
        ASSERT_NE(expect("module registered \\(home\\)$"), "");
    }

    void gpio_write(int line, int level)
    {
        // Opened at the first use and kept until TearDown, so a series of writes shares one
        // descriptor.
        if (gpio < 0)
            gpio = dev_open("/dev/gpio", O_RDWR);
        ASSERT_GE(gpio, 0) << std::strerror(errno);
        uint8_t record[8] = {static_cast<uint8_t>(line),
                             static_cast<uint8_t>(line >> 8),
                             static_cast<uint8_t>(line >> 16),
                             static_cast<uint8_t>(line >> 24),
                             static_cast<uint8_t>(level),
                             0,
                             0,
                             0};
        ASSERT_EQ(dev_ioctl(gpio, 1, record, sizeof record), 0) << std::strerror(errno);
    }

    void setting(const char *key, const char *value)
    {
        ASSERT_EQ(store_open(nullptr), 0);
        ASSERT_EQ(setsyscfg(key, value), 0);
    }

    int port = -1;
    int gpio = -1;
    // Bytes read from the port that no read_until call has handed out yet.
    std::string got;
};

TEST_F(GsmModel, AnswersWithEchoAndFraming)
{
    power_up();
    struct exchange_case {
        const char *sent;
        const char *answer;
    };
    // The order matters, because the module keeps its state between rows. The AT+CNMI? row reads
    // back the setting made just before it, with the omitted fields as 0. After ATE0 the echo is
    // gone, even for the ATE1 that brings it back.
    const exchange_case cases[] = {
        {"AT\r\n", "AT\r\n\r\nOK\r\n"},
        {"AT\r", "AT\r\r\nOK\r\n"},
        {"at+cgmm\r\n", "at+cgmm\r\n\r\nGTM900B\r\n\r\nOK\r\n"},
        {"AT+CPAS\r\n", "AT+CPAS\r\n\r\n+CPAS: 0\r\n\r\nOK\r\n"},
        {"AT+CREG?\r\n", "AT+CREG?\r\n\r\n+CREG: 0,1\r\n\r\nOK\r\n"},
        {"AT+CSQ\r\n", "AT+CSQ\r\n\r\n+CSQ: 23,99\r\n\r\nOK\r\n"},
        {"AT+CMGF=1\r\n", "AT+CMGF=1\r\n\r\nOK\r\n"},
        {"AT+CNMI=2,2,,1\r\n", "AT+CNMI=2,2,,1\r\n\r\nOK\r\n"},
        {"AT+CNMI?\r\n", "AT+CNMI?\r\n\r\n+CNMI: 2,2,0,1,0\r\n\r\nOK\r\n"},
        {"AT%NFI=0,-12,1\r\n", "AT%NFI=0,-12,1\r\n\r\nOK\r\n"},
        {"AT+CLIP=1\r\n", "AT+CLIP=1\r\n\r\nOK\r\n"},
        {"AT+CCFC=0,4\r\n", "AT+CCFC=0,4\r\n\r\nOK\r\n"},
        {"AT+CMGF=1;+CLIP=0\r\n", "AT+CMGF=1;+CLIP=0\r\n\r\nOK\r\n"},
        {"AT+NOPE\r\n", "AT+NOPE\r\n\r\nERROR\r\n"},
        {"AT+CMGF=7\r\n", "AT+CMGF=7\r\n\r\nERROR\r\n"},
        {"ATD5551234\r\n", "ATD5551234\r\n\r\nERROR\r\n"},
        // A line without "AT" is echoed and otherwise ignored.
        {"hello\r\nAT\r\n", "hello\r\nAT\r\n\r\nOK\r\n"},
        {"ATE0\r\n", "ATE0\r\n\r\nOK\r\n"},
        {"AT+CPAS\r\n", "\r\n+CPAS: 0\r\n\r\nOK\r\n"},
        {"ATE1\r\n", "\r\nOK\r\n"},
        {"AT\r\n", "AT\r\n\r\nOK\r\n"},
    };
    for (const exchange_case &c : cases) {
        // The awaited ending follows from the expected answer, so a refused command does not wait
        // for an OK.
        std::string end = std::string(c.answer).find("ERROR") != std::string::npos ? "ERROR\r\n"
                                                                                   : "OK\r\n";
        EXPECT_EQ(shown(exchange(c.sent, end)), shown(c.answer)) << "sent " << shown(c.sent);
    }
    command("signal 9");
    EXPECT_EQ(shown(exchange("AT+CSQ\r\n")), shown("AT+CSQ\r\n\r\n+CSQ: 9,99\r\n\r\nOK\r\n"));
    EXPECT_NE(expect("module rx AT\\+CSQ$"), "");
    EXPECT_NE(expect("module tx \\+CSQ: 9,99$"), "");
    EXPECT_NE(expect("module tx OK$"), "");

    // With AT+CREG=1 registration changes are reported as they happen.
    exchange("AT+CREG=1\r\n");
    command("register off");
    // The unasked report carries just the status, while the answer to AT+CREG? below puts the
    // reporting mode in front of it: "1,5".
    EXPECT_EQ(shown(read_until("+CREG: 2\r\n")), shown("\r\n+CREG: 2\r\n"));
    command("register roaming");
    EXPECT_EQ(shown(read_until("+CREG: 5\r\n")), shown("\r\n+CREG: 5\r\n"));
    EXPECT_EQ(shown(exchange("AT+CREG?\r\n")), shown("AT+CREG?\r\n\r\n+CREG: 1,5\r\n\r\nOK\r\n"));
}

TEST_F(GsmModel, SendsNoFasterThanTheLine)
{
    power_up();
    command("fault garbage 600");
    size_t total = 0;
    size_t first_read = 0;
    double overshoot = 0;  // most bytes ahead of what 9600 baud carries since the first read
    steady::time_point first;
    auto stop = steady::now() + std::chrono::seconds(3);
    for (int round = 0; round < 2000 && total < 600 && steady::now() < stop; round++) {
        struct pollfd p = {port, POLLIN, 0};
        char buf[1024];
        ssize_t n = poll(&p, 1, 100) > 0 ? read(port, buf, sizeof buf) : 0;
        if (n <= 0)
            continue;
        // The clock starts when the first bytes are already here, so their count is kept apart and
        // left out of the rate check.
        if (total == 0) {
            first = steady::now();
            first_read = static_cast<size_t>(n);
        }
        total += static_cast<size_t>(n);
        // A byte takes ten bits on the line with its start and stop bit: 9600 / 10 is 960 bytes a
        // second, or 0.96 per millisecond.
        double carried = 0.96 * ms_between(first, steady::now());
        overshoot = std::max(overshoot, static_cast<double>(total - first_read) - carried);
    }
    ASSERT_EQ(total, 600u);
    // 960 bytes a second at 9600 baud 8N1, in small groups, never in one burst.
    int took = ms_between(first, steady::now());
    // 600 bytes take 625 ms. The limit is 65 ms lower, since the bytes of the first read, up to
    // about 62 of them, came before the clock started.
    EXPECT_GE(took, 560) << "600 bytes in " << took << " ms";
    EXPECT_LT(took, 2000);
    EXPECT_LE(overshoot, 40) << "bytes came faster than the line carries them";
    // The pattern matches a literal backslash and x: the timeline shows unprintable bytes in
    // escaped form.
    EXPECT_NE(expect("module tx \\\\x"), "");
}

TEST_F(GsmModel, PowerKeyPulseSwitchesTheModule)
{
    send("AT\r\n");
    // The simulator logs what reaches the port even when the module is off, which proves the
    // command arrived before the silence is measured.
    EXPECT_NE(expect("module rx AT$"), "");
    EXPECT_TRUE(port_quiet(cursor, 300)) << "a module without power answered";

    gpio_write(6, 1);
    // Too short a press does nothing, not even after the time a press must last.
    size_t from = timeline.size();
    gpio_write(5, 1);
    gpio_write(5, 0);
    EXPECT_EQ(first_between("module power", from, sim_mark_after(1500)), "");

    // The key is held until the timeline shows the switch and is released after that, so the test
    // need not know the exact length of a press.
    gpio_write(5, 1);
    EXPECT_NE(expect("module power on \\(power key\\)$", 3000), "");
    gpio_write(5, 0);
    EXPECT_NE(expect("module ready$"), "");
    EXPECT_EQ(shown(exchange("AT\r\n")), shown("AT\r\n\r\nOK\r\n"));
    EXPECT_NE(expect("module registered \\(home\\)$", 5000), "");

    // The same long press on a running module switches it off.
    gpio_write(5, 1);
    EXPECT_NE(expect("module power off \\(power key\\)$", 3000), "");
    gpio_write(5, 0);
    send("AT\r\n");
    EXPECT_NE(expect("module rx AT$"), "");
    EXPECT_TRUE(port_quiet(cursor, 300)) << "a switched-off module answered";
}

TEST_F(GsmModel, LinesComeFromTheSettings)
{
    // The simulator is already running when these are written, so the test also shows that it
    // takes up changed line numbers.
    setting("GSM_PW", "9");
    setting("GSM_RESET", "7");
    setting("GSM_ST", "4");
    // Held longer than a press must last.
    size_t from = timeline.size();
    gpio_write(5, 1);
    EXPECT_EQ(first_between("module power", from, sim_mark_after(1500)), "")
        << "the default power key line still works";
    gpio_write(5, 0);

    // With the reset line low the key is not heard.
    gpio_write(9, 1);
    EXPECT_NE(expect("module power key ignored: reset line held low$", 3000), "");
    gpio_write(9, 0);

    gpio_write(7, 1);
    gpio_write(9, 1);
    EXPECT_NE(expect("module power on \\(power key\\)$", 3000), "");
    EXPECT_NE(expect("gpio input line 4 = 1$"), "");
    gpio_write(9, 0);
    gpio_write(7, 0);
    EXPECT_NE(expect("module power off \\(reset line low\\)$"), "");
    EXPECT_NE(expect("gpio input line 4 = 0$"), "");
}

TEST_F(GsmModel, IncomingCallRingsWithTheCallerNumber)
{
    power_up();
    // Without AT+CLIP=1 the module keeps the number to itself.
    command("ring 5550000");
    EXPECT_EQ(shown(read_until("RING\r\n")), shown("\r\nRING\r\n"));
    EXPECT_EQ(shown(exchange("ATH\r\n")), shown("ATH\r\n\r\nOK\r\n"));
    EXPECT_NE(expect("module call from 5550000 ends: ATH$"), "");

    exchange("AT+CLIP=1\r\n");
    const struct {
        const char *number;
        int type;
    } callers[] = {{"5551234", 129}, {"+4930123456", 145}};
    // A number with a leading plus is reported as type 145, one without as 129.
    for (const auto &c : callers) {
        command(std::string("ring ") + c.number);
        std::string clip = "+CLIP: \"" + std::string(c.number) + "\"," + std::to_string(c.type);
        EXPECT_EQ(shown(read_until(clip + "\r\n")), shown("\r\nRING\r\n\r\n" + clip + "\r\n"));
        // AT+CPAS gives 3 while a call rings, 4 once it is answered and 0 when there is none.
        EXPECT_EQ(shown(exchange("AT+CPAS\r\n")), shown("AT+CPAS\r\n\r\n+CPAS: 3\r\n\r\nOK\r\n"));
        EXPECT_EQ(shown(exchange("ATH\r\n")), shown("ATH\r\n\r\nOK\r\n"));
        EXPECT_NE(expect("module call from .* ends: ATH$"), "");
    }

    command("ring 5551234");
    std::string first = expect("module tx RING$");
    std::string again = expect("module tx RING$", 5000);
    EXPECT_NEAR(line_ms(again) - line_ms(first), 3000, 300);
    // Both rings were awaited on the timeline, so their bytes still wait on the port. They are
    // read off here, or they would stand in front of the answer to ATA.
    read_until("RING\r\n\r\n+CLIP: \"5551234\",129\r\n");
    read_until("RING\r\n\r\n+CLIP: \"5551234\",129\r\n");

    EXPECT_EQ(shown(exchange("ATA\r\n")), shown("ATA\r\n\r\nOK\r\n"));
    EXPECT_EQ(shown(exchange("AT+CPAS\r\n")), shown("AT+CPAS\r\n\r\n+CPAS: 4\r\n\r\nOK\r\n"));
    EXPECT_EQ(shown(exchange("AT+VTS=5\r\n")), shown("AT+VTS=5\r\n\r\nOK\r\n"));
    EXPECT_NE(expect("module call dtmf 5$"), "");
    // Longer than the 3 s between rings, by the simulator's clock.
    EXPECT_EQ(first_between("module tx RING$", cursor, sim_mark_after(3500)), "")
        << "an answered call still rings";
    command("hangup");
    EXPECT_EQ(shown(read_until("NO CARRIER\r\n")), shown("\r\nNO CARRIER\r\n"));
    EXPECT_EQ(shown(exchange("AT+CPAS\r\n")), shown("AT+CPAS\r\n\r\n+CPAS: 0\r\n\r\nOK\r\n"));
    // With no call left there is nothing to answer, so ATA is refused.
    EXPECT_EQ(shown(exchange("ATA\r\n", "ERROR\r\n")), shown("ATA\r\n\r\nERROR\r\n"));
}

TEST_F(GsmModel, DialledCallEndsAsTheFarEndDecides)
{
    power_up();
    // Keeps a dialled call pending until the test gives the outcome, which leaves time to see
    // status 3.
    command("farend wait");
    const struct {
        const char *far_end;
        const char *result;  // null: the call is answered and the daemon hangs up
    } cases[] = {
        {"answer", nullptr},
        {"reject busy", "BUSY"},
        {"reject noanswer", "NO ANSWER"},
        {"hangup", "NO CARRIER"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.far_end);
        // The OK confirms the dialling alone; the outcome comes later as a line of its own.
        EXPECT_EQ(shown(exchange("ATD5551234;\r\n")), shown("ATD5551234;\r\n\r\nOK\r\n"));
        EXPECT_EQ(shown(exchange("AT+CPAS\r\n")), shown("AT+CPAS\r\n\r\n+CPAS: 3\r\n\r\nOK\r\n"));
        command(c.far_end);
        if (c.result) {
            std::string end = std::string(c.result) + "\r\n";
            EXPECT_EQ(shown(read_until(end)), shown("\r\n" + end));
        } else {
            EXPECT_EQ(shown(exchange("AT+CPAS\r\n")),
                      shown("AT+CPAS\r\n\r\n+CPAS: 4\r\n\r\nOK\r\n"));
            EXPECT_EQ(shown(exchange("ATH\r\n")), shown("ATH\r\n\r\nOK\r\n"));
        }
        // The module must be idle again before the next row dials.
        EXPECT_EQ(shown(exchange("AT+CPAS\r\n")), shown("AT+CPAS\r\n\r\n+CPAS: 0\r\n\r\nOK\r\n"));
    }

    // Plus, comma, P and W are accepted within a number and kept as written; the X further down
    // makes the module refuse the line.
    EXPECT_EQ(shown(exchange("ATD+49,555P12W3;\r\n")), shown("ATD+49,555P12W3;\r\n\r\nOK\r\n"));
    EXPECT_NE(expect("module call dialling \\+49,555P12W3 "), "");
    exchange("ATH\r\n");
    EXPECT_EQ(shown(exchange("ATD555X;\r\n", "ERROR\r\n")), shown("ATD555X;\r\n\r\nERROR\r\n"));

    command("farend busy 200");
    auto start = steady::now();
    exchange("ATD5551234;\r\n");
    EXPECT_EQ(shown(read_until("BUSY\r\n")), shown("\r\nBUSY\r\n"));
    // The far end is told to wait 200 ms; the limit leaves 50 ms for timing differences.
    EXPECT_GE(ms_between(start, steady::now()), 150);

    // Without a network the result comes in place of the OK, not after it.
    command("register off");
    EXPECT_EQ(shown(exchange("ATD5551234;\r\n", "NO CARRIER\r\n")),
              shown("ATD5551234;\r\n\r\nNO CARRIER\r\n"));
}

TEST_F(GsmModel, SmsArrivesInTextModeAndGoesOutAfterThePrompt)
{
    power_up();
    EXPECT_NE(command("sms 5551234 too early").find("held"), std::string::npos);
    EXPECT_TRUE(port_quiet(cursor, 300))
        << "a message came before text-mode delivery was asked for";

    exchange("AT+CMGF=1\r\n");
    exchange("AT+CNMI=2,2,,1\r\n");
    command("sms +4915550 hello world");
    std::string report = read_until("hello world\r\n");
    // The time stamp is "yy/MM/dd,hh:mm:ss" and the zone in quarter hours.
    std::regex cmt("\r\n\\+CMT: \"\\+4915550\",,\"[0-9]{2}/[0-9]{2}/[0-9]{2},"
                   "[0-9]{2}:[0-9]{2}:[0-9]{2}[-+][0-9]{2}\"\r\nhello world\r\n");
    // regex_match has to cover the whole report, so the test would also fail if the message held
    // earlier were delivered in front of this one.
    EXPECT_TRUE(std::regex_match(report, cmt)) << shown(report);

    EXPECT_EQ(shown(exchange("AT+CMGS=\"100\"\r\n", "> ")), shown("AT+CMGS=\"100\"\r\n\r\n> "));
    EXPECT_NE(expect("module tx > $"), "");
    // The byte 0x1a ends the text and sends it; it is missing from the echo. Escape, 0x1b, drops
    // the message below, and the module still answers OK.
    EXPECT_EQ(shown(exchange("ping\x1a\r\n")), shown("ping\r\n\r\n+CMGS: 1\r\n\r\nOK\r\n"));
    EXPECT_NE(expect("module rx ping\\\\x1a$"), "");
    EXPECT_NE(expect("module sms sent to 100 \\(reference 1\\): ping$"), "");

    exchange("AT+CMGS=\"100\"\r\n", "> ");
    EXPECT_EQ(shown(exchange("never mind\x1b")), shown("never mind\r\nOK\r\n"));
    EXPECT_NE(expect("module sms to 100 aborted$"), "");

    exchange("AT+CMGF=0\r\n");
    // In PDU mode AT+CMGS takes a length, so a quoted number is refused.
    EXPECT_EQ(shown(exchange("AT+CMGS=\"100\"\r\n", "ERROR\r\n")),
              shown("AT+CMGS=\"100\"\r\n\r\nERROR\r\n"));
}

TEST_F(GsmModel, SmsInPduModeArrivesAsDeliverPdusAndGoesOutAsSubmitPdus)
{
    power_up();
    // No AT+CMGF is sent in this test: the module starts in PDU mode.
    exchange("AT+CNMI=2,2,,1\r\n");
    // A PDU as given, with the octets after its service centre address.
    const std::string published =
        "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37";
    command("sms-pdu " + published);
    // The PDU has 36 octets. The first, 07, says that seven more belong to the service centre
    // address; without these 8 octets 28 remain.
    EXPECT_EQ(shown(read_until(published + "\r\n")),
              shown("\r\n+CMT: ,28\r\n" + published + "\r\n"));
    // Text the 7-bit alphabet lacks goes in UCS2, after the sender and the time stamp.
    EXPECT_EQ(command("sms +8613800138000 \u4F60\u597D"), "1 part\n");
    // Two characters of two octets each give the length 04 and the text 4F60597D. The leading 00
    // is an empty service centre address and is not counted in the 24.
    std::string report = read_until("4F60597D\r\n");
    EXPECT_TRUE(std::regex_match(report, std::regex("\r\n\\+CMT: ,24\r\n00040D91683108108300F00008"
                                                    "[0-9]{14}044F60597D\r\n")))
        << shown(report);
    // The parts of a long message, in the order asked for.
    EXPECT_EQ(command("sms-parts 2,1 100 " + std::string(200, 'a')), "2 parts\n");
    std::string parts;
    for (int line = 0; line < 6; line++)  // each part: its blank line, +CMT and the PDU
        parts += read_until("\r\n");
    // Part 2 (47 septets), then part 1 (153), of one reference.
    std::regex two_parts("\r\n\\+CMT: ,63\r\n0044[0-9A-F]{26}36050003([0-9A-F]{2})0202[0-9A-F]+\r\n"
                         "\r\n\\+CMT: ,155\r\n0044[0-9A-F]{26}A0050003(?:\\1)0201[0-9A-F]+\r\n");
    // The 6-octet part header takes the room of 7 septets. Part 2 has 47 + 7 = 54 (hex 36) septets
    // in 48 octets, and with the 15 octets before them 63. Part 1 has 160 (A0) in 140 octets,
    // giving 155. The back reference demands the same message reference in both.
    EXPECT_TRUE(std::regex_match(parts, two_parts)) << shown(parts);

    // The published SUBMIT: "hellohello" to +46708251358.
    const std::string submit = "0011000B916407281553F80000AA0AE8329BFD4697D9EC37";
    // The 24 octets of the PDU less the leading 00, the empty service centre address, make 23.
    EXPECT_EQ(shown(exchange("AT+CMGS=23\r\n", "> ")), shown("AT+CMGS=23\r\n\r\n> "));
    EXPECT_EQ(shown(exchange(submit + "\x1a\r\n")),
              shown(submit + "\r\n\r\n+CMGS: 1\r\n\r\nOK\r\n"));
    EXPECT_NE(expect("module sms sent to \\+46708251358 \\(reference 1, 7-bit\\): hellohello$"),
              "");
    // A length that is not the PDU's, and a PDU cut short, are refused.
    exchange("AT+CMGS=22\r\n", "> ");
    EXPECT_EQ(shown(exchange(submit + "\x1a\r\n", "ERROR: 304\r\n")),
              shown(submit + "\r\n\r\n+CMS ERROR: 304\r\n"));
    EXPECT_NE(expect("module sms PDU refused: its length is not the one AT\\+CMGS gave$"), "");
    exchange("AT+CMGS=23\r\n", "> ");
    // Forty hex digits are 20 octets, fewer than the announced length calls for.
    exchange(submit.substr(0, 40) + "\x1a\r\n", "ERROR: 304\r\n");
    EXPECT_NE(expect("module sms PDU refused: "), "");
}

TEST_F(GsmModel, CallForwardingIsKeptAndDivertsCalls)
{
    power_up();
    EXPECT_EQ(shown(exchange("AT+CCFC=0,3,\"5551001\"\r\n")),
              shown("AT+CCFC=0,3,\"5551001\"\r\n\r\nOK\r\n"));
    EXPECT_NE(expect("module divert unconditional to 5551001$"), "");
    EXPECT_EQ(shown(exchange("AT+CCFC=0,2\r\n")),
              shown("AT+CCFC=0,2\r\n\r\n+CCFC: 1,1,\"5551001\",129\r\n\r\nOK\r\n"));
    // A diverted call does not reach the module. The exact "\r\nRING\r\n" read at the end of the
    // test shows that this one left no bytes on the port.
    EXPECT_EQ(command("ring 777"), "diverted to 5551001\n");
    EXPECT_NE(expect("module call from 777 diverted to 5551001$"), "");

    exchange("AT+CCFC=0,4\r\n");
    EXPECT_NE(expect("module divert unconditional off$"), "");
    EXPECT_EQ(shown(exchange("AT+CCFC=0,2\r\n")),
              shown("AT+CCFC=0,2\r\n\r\n+CCFC: 0,1\r\n\r\nOK\r\n"));
    EXPECT_NE(command("module").find("divert unconditional: off"), std::string::npos);
    command("ring 777");
    EXPECT_EQ(shown(read_until("RING\r\n")), shown("\r\nRING\r\n"));
}

TEST_F(GsmModel, SilenceAndLateAnswers)
{
    power_up();
    command("fault silence");
    // Sent without exchange, because read_until would report the missing answer as a failure.
    send("AT\r\n");
    EXPECT_NE(expect("module rx AT$"), "");
    EXPECT_TRUE(port_quiet(cursor, 500)) << "a silent module answered";
    command("fault none");
    EXPECT_EQ(shown(exchange("AT\r\n")), shown("AT\r\n\r\nOK\r\n"));

    // The answer to the first command comes after the second command was written.
    command("fault late 800");
    auto start = steady::now();
    send("AT+CPAS\r\n");
    send("AT+CSQ\r\n");
    // The fault delays the answers but not the echo, so both echoes come first and the answers
    // follow in the order of the commands.
    EXPECT_EQ(shown(read_until("AT+CSQ\r\n")), shown("AT+CPAS\r\nAT+CSQ\r\n"));
    EXPECT_EQ(shown(read_until("+CSQ: 23,99\r\n\r\nOK\r\n")),
              shown("\r\n+CPAS: 0\r\n\r\nOK\r\n\r\n+CSQ: 23,99\r\n\r\nOK\r\n"));
    EXPECT_GE(ms_between(start, steady::now()), 750);
}

TEST_F(GsmModel, SplitLinesPauseInTheMiddle)
{
    power_up();
    command("fault split 400");
    send("AT+CGMM\r\n");
    // The seven characters of GTM900B arrive as GTM and, after the pause, 900B. The timeline still
    // records the line in one piece.
    EXPECT_EQ(shown(read_until("\r\nGTM")), shown("AT+CGMM\r\n\r\nGTM"));
    auto half = steady::now();
    EXPECT_EQ(shown(read_until("900B\r\n", 2000)), shown("900B\r\n"));
    EXPECT_GE(ms_between(half, steady::now()), 350);
    read_until("OK\r\n", 2000);
    EXPECT_NE(expect("module tx GTM900B$"), "");
}

TEST_F(GsmModel, ClosedPortHangsUpAndReopens)
{
    power_up();
    command("fault close");
    struct pollfd p = {port, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    // poll reports POLLHUP although just POLLIN was asked for. The read after it may return 0 or
    // an error; both count as a closed port.
    EXPECT_TRUE(p.revents & POLLHUP);
    char c;
    EXPECT_LE(read(port, &c, 1), 0);

    // The fault is lifted before the port is opened again. The module kept its power, so it
    // answers without another power_up.
    command("fault none");
    open_port();
    EXPECT_EQ(shown(exchange("AT\r\n")), shown("AT\r\n\r\nOK\r\n"));
}

TEST_F(GsmModel, PortAtTheWrongSpeedLosesEverything)
{
    power_up();
    set_speed(B115200);
    send("AT\r\n");
    EXPECT_NE(expect("module fault line: the port is not set to 9600 baud 8N1"), "");
    EXPECT_TRUE(port_quiet(cursor, 300));
    set_speed(B9600);
    // The exact answer shows that the line sent at the wrong speed was dropped, not kept and
    // answered late.
    EXPECT_EQ(shown(exchange("AT\r\n")), shown("AT\r\n\r\nOK\r\n"));
}

}  // namespace
