// A board for the fuzz targets that drive a whole line through its real descriptors: a root in
// tmpfs holding the module's serial port (a pseudo-terminal), the line's DSP devices (device
// nodes served by a peer thread), the voice agent's socket and the control pipes. Each input
// gets line 0 made as at start-up from settings the input picks, is taken by a short scripted
// call to the state it picks, and is released whole afterwards, so no input sees another's.
// What the daemon sends to the module and to the agent is checked as it goes.
#pragma once
#include "agent/callback.h"
#include "channel/fxo.h"
#include "core/coordinator.h"
#include "dialplan/dial_plan.h"
#include "dsp/audio.h"
#include "dsp/dtmf_detect.h"
#include "gsm/console.h"
#include "gsm/gsm.h"
#include "led/led.h"
#include "platform/clock.h"
#include "platform/device.h"
#include "platform/devproto.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/paths.h"
#include "platform/store.h"
#include "support/datalist.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fuzz_board {

// A finding of our own checks: the text goes to stderr, then the trap makes it a crash input.
[[noreturn]] inline void fault(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "fuzz check failed: %s: ", what);
    for (unsigned char c : detail)
        std::fprintf(stderr, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
    std::fprintf(stderr, "\n");
    __builtin_trap();
}

// What every target does before its first input, in the pieces it needs.

// The log keeps filtering and formatting at level, so that the records' own code runs, but
// nothing is written: a fuzzer's output is its findings.
inline void quiet_log(int level)
{
    log_set_level(level);
    log_set_sink([](int, const char *, const char *, int, const char *) {});
}

// A run that crashed or was killed leaves its root behind; the process id in the name tells
// which roots no process owns any more.
inline void remove_stale_roots(const std::string &base)
{
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(base, ec)) {
        std::string leaf = entry.path().filename().string();
        if (leaf.compare(0, 9, "ata-fuzz-") != 0)
            continue;
        long pid = std::strtol(leaf.c_str() + 9, nullptr, 10);
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) < 0 && errno == ESRCH)
            std::filesystem::remove_all(entry.path(), ec);
    }
}

inline std::string &target_root_path()
{
    static std::string root;
    return root;
}

// The target's board root, made at the first call (in tmpfs where there is one) with the
// board's folders, every system path mapped into it, and removed with the store closed when
// the fuzzer exits. Empty when it cannot be made.
inline const std::string &target_root(const char *name)
{
    std::string &root = target_root_path();
    if (!root.empty())
        return root;
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    remove_stale_roots(base);
    std::string tmpl = base + "/ata-fuzz-" + std::to_string(getpid()) + "-" + name + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return root;
    std::error_code ec;
    for (const char *dir : {"/etc", "/tmp", "/dev"})
        std::filesystem::create_directories(std::string(buf.data()) + dir, ec);
    if (ec || path_set_root(buf.data()) < 0) {
        std::filesystem::remove_all(buf.data(), ec);
        return root;
    }
    root = buf.data();
    std::atexit([] {
        store_close();
        path_set_root(nullptr);
        std::error_code gone;
        std::filesystem::remove_all(target_root_path(), gone);
    });
    return root;
}

// The root with the settings store open on it.
inline bool target_store(const char *name)
{
    return !target_root(name).empty() && store_open(nullptr) == 0;
}

// Virtual time: timers run only as an input lets time pass.
inline bool manual_loop()
{
    clock_set_manual(1);
    return loop_init() == 0;
}

enum node_id { NODE_CTL, NODE_PROMPT, NODE_STREAM, NODES };
inline const char *const node_paths[NODES] = {"/dev/vpdspctl0", "/dev/vpdsp0", "/dev/vpdsp1"};

// The far side of every descriptor that needs someone on the other end at the same time as
// the daemon: the DSP devices (which must answer opens and requests while the daemon waits),
// the voice agent's socket and the module's end of the serial port (both read at once, as a
// real agent and module would, so the daemon never finds them full).
class peer {
public:
    int agent = -1;   // bound at "/tmp/.ippui_cli0"
    int master = -1;  // the module's end of the serial port

    bool start(const std::string &root)
    {
        if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) < 0)
            return false;
        for (int n = 0; n < NODES; n++) {
            latest_data[n] = -1;
            sockaddr_un addr = address(root + node_paths[n]);
            int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
                listen(fd, 16) < 0)
                return false;
            listeners[n] = fd;
        }
        thread = std::thread([this] { serve(); });
        return true;
    }

    void stop()
    {
        if (!thread.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(m);
            stopping = true;
        }
        poke();
        thread.join();
    }

    // Reads the module's end only while the daemon holds the port: with no one at the other
    // end a pseudo-terminal's master reports a hang-up for ever.
    void module_reading(bool on)
    {
        std::lock_guard<std::mutex> lock(m);
        master_on = on;
        poke();
    }

    // Waits until everything the daemon has written to the agent socket and the device nodes
    // is taken. The serial port needs end_mark as well: a pseudo-terminal delivers late.
    void drain()
    {
        std::unique_lock<std::mutex> lock(m);
        uint64_t want = ++drain_asked;
        poke();
        cv.wait(lock, [&] { return drain_done >= want; });
    }

    // Blocks until the module's end has read a NUL, which the daemon never writes, so that
    // everything written before it has arrived. False after 10 s.
    bool wait_for_mark()
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10),
                           [&] { return module_rx.find('\0') != std::string::npos; });
    }

    // What arrived since the last call.
    std::string take_module()
    {
        std::lock_guard<std::mutex> lock(m);
        std::string got;
        got.swap(module_rx);
        return got;
    }
    std::vector<std::string> take_agent()
    {
        std::lock_guard<std::mutex> lock(m);
        std::vector<std::string> got;
        got.swap(agent_rx);
        return got;
    }

    // The device's end of the data connection of the newest open of a node, -1 when none.
    int data_of(node_id n)
    {
        std::lock_guard<std::mutex> lock(m);
        return latest_data[n];
    }

    static sockaddr_un address(const std::string &path)
    {
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        return addr;
    }

private:
    struct conn {
        int fd;
        int node;
    };

    void poke()
    {
        char c = 0;
        (void)!write(wake[1], &c, 1);
    }

    // Answers every open and request at once with success; a request's argument goes back as
    // it came, which also serves the GPIO state read.
    bool serve_conn(const conn &c)
    {
        uint8_t payload[DEV_SIM_ARG_MAX > 256 ? DEV_SIM_ARG_MAX : 256];
        for (int round = 0; round < 4096; round++) {
            devproto_header h;
            ssize_t n = recv_record(c.fd, &h, payload, sizeof payload);
            if (n == -2)
                return true;
            if (n < 0 || h.kind == 0)
                return false;
            if (h.kind == DEVPROTO_OPEN) {
                if (h.req == DEVPROTO_ROLE_DATA) {
                    std::lock_guard<std::mutex> lock(m);
                    latest_data[c.node] = c.fd;
                }
                devproto_header answer = {DEVPROTO_OPENED, 0, 0, 0};
                devproto_send(c.fd, &answer, nullptr);
            } else if (h.kind == DEVPROTO_IOCTL) {
                devproto_header answer = {DEVPROTO_IOCTL_DONE, 0, 0, static_cast<uint32_t>(n)};
                devproto_send(c.fd, &answer, payload);
            }
        }
        return true;
    }

    // One record without waiting: its payload length, -2 when none is there, -1 on error.
    static ssize_t recv_record(int fd, devproto_header *h, uint8_t *payload, size_t cap)
    {
        ssize_t n = devproto_recv(fd, h, payload, cap);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return -2;
        return n;
    }

    void read_agent()
    {
        char buf[4096];
        for (int i = 0; i < 4096; i++) {
            ssize_t n = recv(agent, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0)
                return;
            std::lock_guard<std::mutex> lock(m);
            agent_rx.emplace_back(buf, static_cast<size_t>(n));
        }
    }

    void read_master()
    {
        char buf[4096];
        for (int i = 0; i < 4096; i++) {
            ssize_t n = read(master, buf, sizeof buf);
            std::lock_guard<std::mutex> lock(m);
            if (n <= 0) {
                if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    master_on = false;
                return;
            }
            module_rx.append(buf, static_cast<size_t>(n));
            cv.notify_all();
        }
    }

    void serve()
    {
        for (;;) {
            bool reading_master;
            uint64_t asked, answered;
            {
                std::lock_guard<std::mutex> lock(m);
                if (stopping)
                    break;
                reading_master = master_on && master >= 0;
                asked = drain_asked;
                answered = drain_done;
            }
            std::vector<pollfd> fds = {{wake[0], POLLIN, 0},
                                       {agent, POLLIN, 0},
                                       {reading_master ? master : -1, POLLIN, 0}};
            for (int fd : listeners)
                fds.push_back({fd, POLLIN, 0});
            for (const conn &c : conns)
                fds.push_back({c.fd, POLLIN, 0});
            // A drain asked for before this round began has had its wake-up taken already.
            if (poll(fds.data(), fds.size(), asked > answered ? 0 : -1) < 0 && errno != EINTR)
                break;
            char sink[64];
            while (read(wake[0], sink, sizeof sink) > 0) {
            }
            // Only what is ready: a drain asks for everything already sent, and all of that is
            // ready by the time this round polls.
            std::vector<conn> kept;
            for (size_t i = 0; i < conns.size(); i++) {
                if (!fds[3 + NODES + i].revents || serve_conn(conns[i])) {
                    kept.push_back(conns[i]);
                    continue;
                }
                std::lock_guard<std::mutex> lock(m);
                for (int &fd : latest_data)
                    if (fd == conns[i].fd)
                        fd = -1;
                close(conns[i].fd);
            }
            for (int n = 0; n < NODES; n++) {
                for (int i = 0; fds[3 + n].revents && i < 64; i++) {
                    int fd = accept4(listeners[n], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (fd < 0)
                        break;
                    kept.push_back({fd, n});
                    serve_conn(kept.back());
                }
            }
            conns.swap(kept);
            if (fds[1].revents)
                read_agent();
            if (reading_master && fds[2].revents)
                read_master();
            std::lock_guard<std::mutex> lock(m);
            if (asked > drain_done) {
                drain_done = asked;
                cv.notify_all();
            }
        }
        for (const conn &c : conns)
            close(c.fd);
        conns.clear();
    }

    std::thread thread;
    std::mutex m;
    std::condition_variable cv;
    int wake[2] = {-1, -1};
    int listeners[NODES] = {-1, -1, -1};
    std::vector<conn> conns;  // the serving thread's own
    // Under m:
    int latest_data[NODES] = {-1, -1, -1};
    bool master_on = false;
    bool stopping = false;
    uint64_t drain_asked = 0, drain_done = 0;
    std::string module_rx;
    std::vector<std::string> agent_rx;
};

// What the module must be able to take from the daemon whatever reached the daemon from
// outside: the daemon's own commands, numbers that are dial strings, and message texts closed
// by their 0x1A and holding no 0x1A or 0x1B of their own. The bytes are read as a module reads
// them: a command ends at its carriage return; after AT+CMGS everything up to 0x1A is text.
class module_check {
public:
    // Off where the control pipe may pass any AT command: such a command may even put the
    // module into message text, which the daemon's next commands would then become.
    bool strict = true;

    void feed(const std::string &bytes)
    {
        if (!strict)
            return;
        for (char c : bytes)
            step(c);
    }

    // At the end of an input: a message text must not be left open.
    void finish()
    {
        if (in_text)
            fault("message text never closed by 0x1A", line);
        line.clear();
    }

    static bool dial_string(const std::string &s)
    {
        static const char allowed[] = "0123456789*#+ABCDabcd,TPWtpw!@";
        return !s.empty() && s.size() <= 63 && s.find_first_not_of(allowed) == std::string::npos;
    }

    static const char *command_fault(const std::string &c)
    {
        static const char *const fixed[] = {
            "AT+CGMM",     "AT+CREG?",  "AT+CSQ",         "AT+CPAS",        "ATA",
            "ATH",         "AT+CMGF=1", "AT+CNMI=2,2,,1", "AT%NFI=0,-12,1", "AT+CLIP=1",
            "AT+CCFC=0,4", "AT+CGSN",   "AT+CIMI",        "AT+CCID",        "AT+COPS?",
        };
        for (const char *f : fixed)
            if (c == f)
                return nullptr;
        if (c.compare(0, 3, "ATD") == 0)
            return c.size() > 4 && c.back() == ';' && dial_string(c.substr(3, c.size() - 4))
                       ? nullptr
                       : "dial command with more than a dial string";
        if (c.compare(0, 7, "AT+VTS=") == 0)
            return c.size() == 8 && dial_string(c.substr(7)) ? nullptr
                                                             : "tone command with more than a key";
        if (c.compare(0, 11, "AT+CUSD=1,\"") == 0) {
            size_t close = c.find('"', 11);
            std::string code = close == std::string::npos ? "" : c.substr(11, close - 11);
            return close != std::string::npos &&
                           c.compare(close, std::string::npos, "\",15") == 0 && !code.empty() &&
                           code.size() <= 32 &&
                           code.find_first_not_of("0123456789*#") == std::string::npos
                       ? nullptr
                       : "USSD command with more than a USSD code";
        }
        if (c.compare(0, 8, "AT+CMGS=") == 0)
            return c.size() > 10 && c[8] == '"' && c.back() == '"' &&
                           dial_string(c.substr(9, c.size() - 10))
                       ? nullptr
                       : "message command whose number is not a quoted dial string";
        return "a command the daemon never makes";
    }

private:
    void step(char c)
    {
        if (in_text) {
            if (c == 0x1B)
                fault("message aborted by 0x1B in its text", line);
            if (c != 0x1A) {
                // The line feed that follows the command's carriage return is not text.
                if (line.empty() && c == '\n' && !text_started) {
                    text_started = true;
                    return;
                }
                text_started = true;
                line += c;
                if (line.size() > 126)
                    fault("message text longer than the module's command allows", line);
                return;
            }
            in_text = false;
            line.clear();
            return;
        }
        if (c != '\r') {
            if (!(line.empty() && c == '\n'))
                line += c;
            if (line.size() > 200)
                fault("command without its carriage return", line);
            return;
        }
        std::string command;
        command.swap(line);
        if (command.empty())
            return;
        if (const char *why = command_fault(command))
            fault(why, command);
        in_text = strncasecmp(command.c_str(), "AT+CMGS=", 8) == 0;
        text_started = false;
    }

    std::string line;
    bool in_text = false;
    bool text_started = false;
};

// Every datagram to the agent is one message and its line feed; only a relayed message
// carries its destination, its sender and its text on lines of their own.
inline void check_datagram(const std::string &d)
{
    if (d.empty() || d.back() != '\n')
        fault("datagram to the agent without its line feed", d);
    size_t feeds = 0;
    for (char c : d)
        feeds += c == '\n';
    bool relay = d.compare(0, 4, "MSG ") == 0;
    if (relay ? (feeds < 2 || feeds > 3) : feeds != 1)
        fault("datagram to the agent with a line feed inside", d);
    if (d.find('\0') != std::string::npos)
        fault("datagram to the agent holding a NUL", d);
}

inline bool known_state(const char *name)
{
    static const char *const states[] = {
        "FXO IDLE STATE",
        "FXO CALLING STATE",
        "STAR CMD STATE",
        "FXO WAITING ANSWER STATE",
        "PSTN AUTH STATE",
        "FXO DIAL STATE",
        "PREPARE OUTGOING CALL STATE",
        "VOIP AUTH STATE",
        "FXO USER DIALING STATE",
    };
    for (const char *s : states)
        if (name && std::strcmp(name, s) == 0)
            return true;
    return false;
}

// Something the outside sends, as a scripted preamble or an input's "canned event".
enum canned_kind { FROM_MODULE, FROM_AGENT, KEY_PRESS };
struct canned {
    canned_kind kind;
    const char *text;
};

// Real traffic, as the simulator's module, agent and DSP send it.
inline const canned canned_events[] = {
    {FROM_MODULE, "\r\nGTM900B\r\n\r\nOK\r\n"},                            // 0
    {FROM_MODULE, "AT+CREG?\r\n\r\n+CREG: 0,1\r\n\r\nOK\r\n"},             // 1
    {FROM_MODULE, "\r\nRING\r\n"},                                         // 2
    {FROM_MODULE, "\r\n+CLIP: \"5551234\",129\r\n"},                       // 3
    {FROM_MODULE, "AT+CPAS\r\n\r\n+CPAS: 0\r\n\r\nOK\r\n"},                // 4
    {FROM_MODULE, "AT+CPAS\r\n\r\n+CPAS: 4\r\n\r\nOK\r\n"},                // 5
    {FROM_MODULE, "AT+CPAS\r\n\r\n+CPAS: 3\r\n\r\nOK\r\n"},                // 6
    {FROM_MODULE, "\r\nNO CARRIER\r\n"},                                   // 7
    {FROM_MODULE, "\r\nBUSY\r\n"},                                         // 8
    {FROM_MODULE, "AT+CSQ\r\n\r\n+CSQ: 23,99\r\n\r\nOK\r\n"},              // 9
    {FROM_MODULE, "\r\n+CMT: \"5551234\",,\"26/12/22,15:52:27+00\"\r\n"},  // 10
    {FROM_MODULE, "\r\nNO ANSWER\r\n"},                                    // 11
    {FROM_AGENT, "SVRD\n"},                                                // 12
    {FROM_AGENT, "RSIP\n"},                                                // 13
    {FROM_AGENT, "rg\n"},                                                  // 14
    {FROM_AGENT, "CONNECTED\n"},                                           // 15
    {FROM_AGENT, "idle\n"},                                                // 16
    {FROM_AGENT, "dl\n"},                                                  // 17
    {FROM_AGENT, "wt\n"},                                                  // 18
    {FROM_AGENT, "bz\n"},                                                  // 19
    {FROM_AGENT, "PDIAL 5550000\n"},                                       // 20
    {FROM_AGENT, "DTMF 5\n"},                                              // 21
    {FROM_AGENT, "DTMF #\n"},                                              // 22
    {FROM_AGENT, "ss\n"},                                                  // 23
    {FROM_AGENT, "music\n"},                                               // 24
    {FROM_AGENT, "fw5550000\n"},                                           // 25
    {KEY_PRESS, "1"},
    {KEY_PRESS, "0"},
    {KEY_PRESS, "5"},
    {KEY_PRESS, "*"},  // 26-29
    {KEY_PRESS, "#"},
    {KEY_PRESS, "4"},
    {KEY_PRESS, "3"},
    {KEY_PRESS, "2"},  // 30-33
};
constexpr int canned_count = sizeof canned_events / sizeof canned_events[0];

// Start states: the canned events that lead there, -N for N x 100 ms of time.
inline const std::vector<std::vector<int>> preambles = {
    {},                                // just made: module silent, line not registered
    {0, 1, 12, -1},                    // module up and registered, line registered
    {0, 1, 12, 2, 3, -3},              // a GSM call rings in
    {0, 1, 12, 2, 3, -3, 15},          // ... and its VoIP party answers
    {0, 1, 12, 2, 3, -3, 17, 26, 27},  // ... or its caller keys a number
    {0, 1, 12, 14, 4},                 // a VoIP call for the GSM side
    {0, 1, 12, 20, 14, 4, -10, 5},     // ... to the number it gives, answered
    {0, 1, 12, 14, 4, 21, 27},         // ... or its caller keys a number
    {0, 1, 12, 10},                    // a short message's text is next
    {0, 1, 12, -250, -250},            // the module's settings are through
    {0, 1, 12, 2, 3, -3, 15, 7},       // a forwarded GSM call that has ended
};

// The settings an input picks with two bytes; line 0's keys, the box's answers to SMS.
inline std::string settings_text(uint8_t a, uint8_t b)
{
    std::string s = "LAN_PORT_DEV=lo\nSMS_FW_NUM=200\nTELPORT=2\nLED_BLINKING=1\n";
    s += a & 1 ? "ENDPOINT_TYPE=SIP\n" : "ENDPOINT_TYPE=H323\n";
    if (a & 2)
        s += "SIP_183=1\n";
    if (a & 4)
        s += "L1_FW_NUM_TO_VOIP=200\n";
    if (a & 8)
        s += "L1_FW_TO_VOIP_PASSWD=4321\n";
    if (a & 16)
        s += "L1_FW_TO_PSTN_PASSWD=1234\n";
    if (a & 32)
        s += "L1_FW_NUM_TO_PSTN=5550000\n";
    if (a & 64)
        s += "INBAND_DTMF=1\nH323_INBAND_DTMF=1\n";
    if (a & 128)
        s += "L1_V_DIGIT_MAP=1xxx:+9|\nL1_P_DIGIT_MAP=5xxxxxx|\nLANG=en\n"
             "H323_CONFIG_MODE=SINGLE_MODE\nH323_PHONE_NUM=777\n";
    static const char *const sms_modes[] = {"", "SMS_MODE=DIAL\n", "SMS_MODE=RELAY\n",
                                            "SMS_MODE=relay\n"};
    s += sms_modes[b & 3];
    static const char *const dial[] = {"", "SMS_DIAL_ENABLE=1\n", "SMS_DIAL_ENABLE=2\n",
                                       "SMS_DIAL_ENABLE=x\n"};
    s += dial[b >> 2 & 3];
    if (b & 16)
        s += "ADMIN_PASSWORD=Secret42\n";
    if (b & 32)
        s += "SMS_PREFIX=00\n";
    if (b & 64)
        s += "L1_DISABLE_IN=1\nL1_DISABLE_OUT=1\n";
    if (b & 128)
        s += "DTMF_MIN_TGAP=50\nUSE_LOADED_DIGIT_MAP=1\n";
    return s;
}

// Settings that the line, the module and the message services read while they run; the
// box's web pages may change any of them at any time. The message prefix and the preset VoIP
// number are left to the start bytes: the daemon sends them to the agent as they are, and a
// setting is the box's own word, not outside input, so they may hold anything.
inline const char *const setting_keys[] = {
    "DTMF_MIN_TGAP",
    "SMS_DIAL_ENABLE",
    "SMS_MODE",
    "SMS_FW_NUM",
    "ADMIN_PASSWORD",
    "L1_FW_NUM_TO_PSTN",
    "L1_V_DIGIT_MAP",
    "L1_P_DIGIT_MAP",
    "L1_FW_TO_PSTN_PASSWD",
    "L1_FW_TO_VOIP_PASSWD",
    "L1_DISABLE_IN",
    "L1_DISABLE_OUT",
    "ENDPOINT_TYPE",
    "SIP_183",
    "INBAND_DTMF",
    "H323_INBAND_DTMF",
    "LANG",
    "LAN_PORT_DEV",
    "TELPORT",
    "LED_BLINKING",
    "USE_LOADED_DIGIT_MAP",
    "H323_CONFIG_MODE",
    "H323_PHONE_NUM",
    "H323_GW_PREFIX",
    "H323_LINE1_NUMBER",
    "H323_GROUP1_NUMBER",
    "H323_L1_IN_G1",
    "GSM_MODEL",
    "STATUS_LINE0",
    "@eth0_ip",
};
constexpr int setting_key_count = sizeof setting_keys / sizeof setting_keys[0];

class board {
public:
    std::string root;
    peer peers;
    fxo_channel *line = nullptr;
    module_check module;
    int stranger = -1;   // a datagram socket of the box that is not the line's agent
    int anonymous = -1;  // one that is bound nowhere
    int ipin_read = -1;  // the daemon's reader of "/etc/ipin"
    int ipin_write = -1;
    int line_pipe_read = -1;  // the daemon's reader of "/tmp/ipin0"
    int line_pipe_write = -1;
    uint16_t dsp_clock = 1000;

    // Once per process. want_pipes adds the control pipes.
    bool set_up(const char *name, bool want_pipes)
    {
        pipes = want_pipes;
        tracing = std::getenv("FUZZ_BOARD_TRACE") != nullptr;
        root = target_root(name);
        if (root.empty())
            return false;
        for (const char *dir : {"/usr/au/digit", "/sbin"})
            std::filesystem::create_directories(root + dir);
        write_prompts();
        quiet_log(DL_DEBUG);
        // A reboot by message forks the reboot program; nobody waits for it here.
        signal(SIGCHLD, SIG_IGN);
        dev_set_timeout(5000);

        peers.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (peers.master < 0 || grantpt(peers.master) < 0 || unlockpt(peers.master) < 0)
            return false;
        std::error_code ec;
        std::filesystem::create_symlink(ptsname(peers.master), root + "/dev/ttyS0", ec);
        if (ec)
            return false;
        peers.agent = bound_socket("/tmp/.ippui_cli0");
        stranger = bound_socket("/tmp/.stranger");
        anonymous = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (peers.agent < 0 || stranger < 0 || anonymous < 0)
            return false;
        if (pipes && mkfifo((root + "/etc/ipin").c_str(), 0600) < 0)
            return false;
        return peers.start(root);
    }

    // The root goes at exit with the rest (target_root).
    void tear_down() { peers.stop(); }

    // Line 0 made as at start-up, with the settings of the two bytes.
    void line_up(uint8_t a, uint8_t b)
    {
        clock_set_manual(1);
        clock_set_wall(1700000000, 0);
        write_file("/etc/ata.conf", settings_text(a, b));
        unlink((root + "/tmp/ata.run").c_str());
        unlink((root + "/tmp/digit_map").c_str());
        if (store_open(nullptr) < 0 || loop_init() < 0)
            fault("board", "store or loop");
        coordinator_init();
        audio_dev_init();
        dtmf_state = dtmf_detector{};
        read_failures = 0;
        digit_map_loaded = 0;
        d_plan_b[0] = '\0';
        dsp_clock = 1000;
        module = module_check{};
        module.strict = !pipes;
        line = fxo_create(0);
        if (!line || console.tty_fd < 0 || peers.data_of(NODE_CTL) < 0)
            fault("board", "line 0 not made");
        peers.module_reading(true);
        if (line->dsp.detect_fd < 0 || peers.data_of(NODE_STREAM) < 0)
            fault("board", "the detector's stream not opened");
        if (pipes)
            open_pipes();
    }

    // Everything the line made is released, and what the peers took is checked to its end.
    void line_down()
    {
        check_line();
        flush_outputs();
        check_queue();
        module.finish();
        peers.module_reading(false);
        fxo_destroy(line);
        line = nullptr;
        gsm_close();
        coordinator_init();
        loop_shutdown();
        store_close();
        // The device ends see their hang-ups before the next input opens them again.
        peers.drain();
    }

    // Lets time pass, every timer running at its own time.
    void advance(int64_t ms)
    {
        loop_advance(ms);
        flush_outputs();
    }

    // Bytes from the module, arriving at the serial port as one piece.
    void module_says(const uint8_t *data, size_t n)
    {
        size_t at = 0;
        for (int round = 0; round < 64 && at < n; round++) {
            size_t piece = n - at < 255 ? n - at : 255;
            ssize_t put = write(peers.master, data + at, piece);
            if (put <= 0)
                break;
            wait_readable(static_cast<int>(put));
            at += static_cast<size_t>(put);
            for (int i = 0; i < 8 && pending_input() > 0; i++)
                loop_advance(0);
        }
        settle();
    }

    // One datagram to the line's socket, taken by the daemon: from the agent, or from some
    // other socket of the box (1 a named one, 2 an unnamed one).
    void datagram_to_line(const uint8_t *data, size_t n, int stranger_kind)
    {
        sockaddr_un to = peer::address(root + "/tmp/.ippui0");
        int from = stranger_kind == 0 ? peers.agent : stranger_kind == 1 ? stranger : anonymous;
        if (sendto(from, data, n, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
            return;
        for (int i = 0; i < 4; i++)
            loop_advance(0);
    }

    void agent_says(const uint8_t *data, size_t n)
    {
        datagram_to_line(data, n, 0);
        settle();
    }

    // One record from the device to the daemon on the data connection of a node.
    void device_sends(node_id node, uint32_t kind, uint32_t req, const uint8_t *data, size_t n)
    {
        int fd = peers.data_of(node);
        if (fd < 0)
            return;
        devproto_header h = {kind, req, 0, static_cast<uint32_t>(n)};
        if (devproto_send(fd, &h, n ? data : nullptr) < 0)
            return;
        loop_advance(0);
        settle();
    }

    // A packet as it stands, framing and all.
    void device_sends_raw(node_id node, const uint8_t *data, size_t n)
    {
        int fd = peers.data_of(node);
        if (fd < 0 || send(fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
            return;
        loop_advance(0);
        settle();
    }

    // A key report of the DSP: 128 bytes, the key code at byte 6, the DSP's clock at 4 and 5.
    void key_report(uint8_t code)
    {
        uint8_t report[128] = {};
        report[0] = 0xEA;
        dsp_clock = static_cast<uint16_t>(dsp_clock + 400);
        report[4] = static_cast<uint8_t>(dsp_clock);
        report[5] = static_cast<uint8_t>(dsp_clock >> 8);
        report[6] = code;
        device_sends(NODE_CTL, DEVPROTO_DATA, 0, report, sizeof report);
    }

    void pipe_says(bool line_pipe, const uint8_t *data, size_t n)
    {
        int fd = line_pipe ? line_pipe_write : ipin_write;
        if (fd < 0 || write(fd, data, n) < 0)
            return;
        for (int i = 0; i < 64 && bytes_waiting(line_pipe ? line_pipe_read : ipin_read) > 0; i++)
            loop_advance(0);
        settle();
    }

    // A setting changes (an empty value removes it); one holding control bytes is refused.
    void setting_changes(const uint8_t *data, size_t n)
    {
        if (n == 0)
            return;
        const char *key = setting_keys[data[0] % setting_key_count];
        std::string value(reinterpret_cast<const char *>(data + 1), n - 1);
        value = value.substr(0, value.find('\0'));
        if (value.empty())
            store_unset(key);
        else
            setsyscfg(key, value.c_str());
    }

    void play(int event)
    {
        if (event < 0) {
            advance(-event * 100);
            return;
        }
        const canned &e = canned_events[event % canned_count];
        const uint8_t *text = reinterpret_cast<const uint8_t *>(e.text);
        size_t n = std::strlen(e.text);
        if (e.kind == FROM_MODULE)
            module_says(text, n);
        else if (e.kind == FROM_AGENT)
            agent_says(text, n);
        else
            key_report(static_cast<uint8_t>(e.text[0] == '*'   ? 10
                                            : e.text[0] == '#' ? 11
                                                               : e.text[0] - '0'));
    }

    void preamble(uint8_t which)
    {
        for (int event : preambles[which % preambles.size()])
            play(event);
        if (tracing)
            std::fprintf(stderr, "[start state %s, line %s]\n", line->machine.state_name,
                         line->login ? "registered" : "not registered");
    }

    // The peers take what the daemon sends as it comes; waiting for them after every piece
    // would cost more than the piece, so the checks catch up every 16 pieces.
    void settle()
    {
        if (++since_flush >= 16 || tracing)
            flush_outputs();
    }

    // Takes what the peers received and checks it.
    void flush_outputs()
    {
        since_flush = 0;
        peers.drain();
        for (const std::string &d : peers.take_agent()) {
            trace("agent rx", d);
            check_datagram(d);
        }
        std::string bytes = peers.take_module();
        trace("module rx", bytes);
        module.feed(bytes);
    }

    // FUZZ_BOARD_TRACE=1 in the environment shows what the peers receive, for reading what
    // an input does.
    void trace(const char *what, const std::string &bytes) const
    {
        if (!tracing || bytes.empty())
            return;
        std::fprintf(stderr, "[%lld %s ", static_cast<long long>(clock_now_ms()), what);
        for (unsigned char c : bytes)
            std::fprintf(stderr, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
        std::fprintf(stderr, "]\n");
    }

    // The serial port to its last byte: a pseudo-terminal may still hold some on the way.
    void flush_module()
    {
        char mark = '\0';
        if (console.tty_fd < 0 || write(console.tty_fd, &mark, 1) != 1)
            return;
        if (!peers.wait_for_mark()) {
            std::fprintf(stderr, "fuzz board: the serial port's end mark did not arrive\n");
            return;
        }
        std::string got = peers.take_module();
        size_t at = got.find('\0');
        module.feed(got.substr(0, at));
        module.feed(got.substr(at + 1));
    }

    void check_line()
    {
        flush_module();
        if (!known_state(line->machine.state_name))
            fault("line in no known state",
                  line->machine.state_name ? line->machine.state_name : "");
        if (strnlen(line->machine.digits, sizeof line->machine.digits) ==
            sizeof line->machine.digits)
            fault("collected digits not terminated", "");
        if (console.pre_len < 0 || console.pre_len > console_line_max ||
            std::strlen(console.tty_buf) != static_cast<size_t>(console.pre_len))
            fault("serial fragment out of bounds", console.tty_buf);
    }

    // Commands still waiting in the module's queue, read as the module would read them.
    void check_queue()
    {
        if (!gsm)
            return;
        for (datalist_node *n = datalist_first(gsm->cmd_list); n; n = datalist_next(n)) {
            const gsm_cmd *cmd = static_cast<const gsm_cmd *>(datalist_itdata(n));
            char framed[160];
            int len = std::snprintf(framed, sizeof framed, "%.127s\r\n", cmd->text);
            trace("queued", framed);
            module.feed(std::string(framed, static_cast<size_t>(len)));
        }
    }

    // A snapshot of the line for telling whether a datagram changed anything.
    std::string line_snapshot() const
    {
        return std::string(line->machine.state_name ? line->machine.state_name : "") + "|" +
               line->machine.digits + "|" + std::to_string(line->login) + "|" +
               std::to_string(line->in_use) + "|" + line->forward_number + "|" +
               (line->pdial_number ? line->pdial_number : "-") + "|" +
               std::to_string(gsm ? datalist_size(gsm->cmd_list) : -1);
    }

private:
    bool pipes = false;
    bool tracing = false;
    int since_flush = 0;
    bool pipes_opened = false;

    int bound_socket(const char *system_path)
    {
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr = peer::address(root + system_path);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
            return -1;
        return fd;
    }

    void write_file(const char *system_path, const std::string &text)
    {
        std::string path = root + system_path;
        FILE *f = std::fopen(path.c_str(), "w");
        if (!f)
            fault("board", "cannot write " + path);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }

    // Short prompts, so that playback starts, runs and ends within an input.
    void write_prompts()
    {
        std::string tone(200, '\0');
        for (size_t i = 0; i < tone.size(); i++)
            tone[i] = static_cast<char>(i % 16 < 8 ? 0x2A : 0xAA);
        for (const char *p : {"login_fail", "passwd", "enter", "wrong_pw", "music"})
            write_file((std::string("/usr/au/") + p + ".au").c_str(), tone);
        for (const char *d : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "dot"})
            write_file((std::string("/usr/au/digit/") + d + ".au").c_str(), tone);
    }

    // Waits until the port holds n bytes: in raw mode the terminal reports itself readable
    // only once VMIN bytes are there, so the wait needs no polling in steps.
    void wait_readable(int n)
    {
        termios tio;
        if (tcgetattr(console.tty_fd, &tio) < 0)
            return;
        termios waiting = tio;
        waiting.c_cc[VMIN] = static_cast<cc_t>(n > 255 ? 255 : n);
        waiting.c_cc[VTIME] = 0;
        tcsetattr(console.tty_fd, TCSANOW, &waiting);
        pollfd p = {console.tty_fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            std::fprintf(stderr, "fuzz board: %d bytes did not reach the serial port\n", n);
        tcsetattr(console.tty_fd, TCSANOW, &tio);
    }

    int pending_input() const { return bytes_waiting(console.tty_fd); }

    static int bytes_waiting(int fd)
    {
        int n = 0;
        return fd >= 0 && ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
    }

    // The daemon opens the control pipes once and keeps them for its life (it holds a writer
    // of each so that they never read as ended): the first input opens them through the
    // daemon's own start-up, later inputs watch the same readers again in their new loop.
    void open_pipes()
    {
        if (!pipes_opened) {
            if (ipin_callback_init() < 0 || create_channel_ipin_callback(line) < 0)
                fault("board", "control pipes not opened");
            ipin_read = reader_of("/etc/ipin");
            line_pipe_read = reader_of("/tmp/ipin0");
            ipin_write = open((root + "/etc/ipin").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            line_pipe_write = open((root + "/tmp/ipin0").c_str(),
                                   O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (ipin_read < 0 || line_pipe_read < 0 || ipin_write < 0 || line_pipe_write < 0)
                fault("board", "control pipes not found");
            pipes_opened = true;
        }
        register_sock(ipin_read, 1, nullptr, ipin_info_callback);
        register_sock(line_pipe_read, 1, line, channel_ipin_info_callback);
    }

    static std::vector<int> open_fds()
    {
        std::vector<int> fds;
        for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
            fds.push_back(std::atoi(entry.path().filename().c_str()));
        return fds;
    }

    // The daemon's read-only descriptor of the named pipe (all else holds it for writing).
    int reader_of(const char *system_path)
    {
        std::string want = root + system_path;
        for (int fd : open_fds()) {
            char link[64], target[4096];
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            ssize_t n = readlink(link, target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            if (want == target && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY)
                return fd;
        }
        return -1;
    }
};

// The stream of operations that follows the start bytes of an input.
//   0, T        T x 50 ms pass
//   255, E      canned event E
//   254, H, L   a piece of H * 256 + L bytes (at most 2048)
//   253, N      a piece of N bytes of the target's second kind
//   252, N      a piece of N bytes of the target's third kind
//   251, N      a setting changes: N bytes, the first choosing the key (setting_keys)
//   N           a piece of N bytes (1 to 250)
struct op {
    int kind;  // 0 time, 1 canned, 2 piece, 3 second kind, 4 third kind, 5 setting, -1 end
    int value;
    const uint8_t *data;
    size_t size;
};

class op_reader {
public:
    op_reader(const uint8_t *data, size_t size) : p(data), end(data + size) {}

    op next()
    {
        if (p >= end)
            return {-1, 0, nullptr, 0};
        uint8_t b = *p++;
        if (b == 0 || b == 255) {
            int v = p < end ? *p++ : 0;
            return {b == 0 ? 0 : 1, v, nullptr, 0};
        }
        size_t n = b;
        int kind = 2;
        if (b == 254) {
            n = 0;
            for (int i = 0; i < 2 && p < end; i++)
                n = n * 256 + *p++;
            if (n > 2048)
                n = 2048;
        } else if (b >= 251) {
            kind = b == 253 ? 3 : b == 252 ? 4 : 5;
            n = p < end ? *p++ : 0;
        }
        if (n > static_cast<size_t>(end - p))
            n = static_cast<size_t>(end - p);
        op o = {kind, 0, p, n};
        p += n;
        return o;
    }

private:
    const uint8_t *p;
    const uint8_t *end;
};

// The one board of a fuzz target: set up by the first input, torn down at exit.
inline board target_board;

inline bool set_up_target(const char *name, bool want_pipes)
{
    if (!target_board.set_up(name, want_pipes))
        return false;
    std::atexit([] { target_board.tear_down(); });
    return true;
}

// The operations every target reads alike: time passing (three minutes at most per input),
// canned events and changes of settings. False for the target's own kinds.
inline bool common_op(board &b, const op &o, int64_t *time_left)
{
    switch (o.kind) {
    case 0:
        if (*time_left > 0) {
            b.advance(o.value * 50);
            *time_left -= o.value * 50;
        }
        return true;
    case 1:
        b.play(o.value);
        return true;
    case 5:
        b.setting_changes(o.data, o.size);
        return true;
    default:
        return false;
    }
}

// One input of a target that drives line 0: the board is set up at the first input, line 0
// made with the settings of the first two bytes and taken to the start state of the third,
// then up to 1024 operations follow (three minutes of time at most), and the line is released.
// own sees each operation first and returns true for one it took (or skips); the rest are the
// common ones.
template <typename own_ops>
inline int line_input(const char *name, bool want_pipes, const uint8_t *data, size_t size,
                      own_ops own)
{
    static bool ready = set_up_target(name, want_pipes);
    if (!ready || size < 3)
        return 0;
    board &b = target_board;
    b.line_up(data[0], data[1]);
    b.preamble(data[2]);
    op_reader ops(data + 3, size - 3);
    int64_t time_left = 180000;
    for (int count = 0; count < 1024; count++) {
        op o = ops.next();
        if (o.kind < 0)
            break;
        if (!own(o))
            common_op(b, o, &time_left);
    }
    b.line_down();
    return 0;
}

}  // namespace fuzz_board
