/*
 * Gives each unit test an environment of its own and takes it down afterwards. SetUp makes a
 * temporary root, maps system paths into it and only then opens the store on it; log records reach
 * the running test through a file-level pointer. Lines and sockets are kept in lists that TearDown
 * empties while the loop, the store and the mapped root still exist. The file helpers take system
 * paths and place them under the root.
 */
#include "board_fixture.h"

#include "channel/fxo.h"
#include "core/coordinator.h"
#include "gsm/gsm.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/paths.h"
#include "platform/store.h"
#include "support/datalist.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The log's sink is a plain function, so it finds the running test here.
board_fixture *running;

}  // namespace

int device_node(const std::string &path, int backlog)
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // A path that exactly fills sun_path is refused too, since snprintf would cut its last
    // character to fit the terminator.
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // SEQPACKET keeps message boundaries, so a header and its argument arrive as one unit.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || listen(fd, backlog) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void board_fixture::SetUp()
{
    char tmpl[] = "/tmp/ata-unit-XXXXXX";
    // mkdtemp writes the final name into tmpl, which is why it is a writable array and root is set
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    make_dirs({"/etc", "/tmp", "/dev"});
    ASSERT_EQ(path_set_root(root.c_str()), 0);
    ASSERT_EQ(store_open(nullptr), 0);
    clock_set_manual(1);
    ASSERT_EQ(loop_init(), 0);
    coordinator_init();
    records.clear();
    running = this;
    log_set_sink([](int level, const char *function, const char *, int, const char *message) {
        if (running)
            running->on_log(level, function, message);
    });
}

void board_fixture::TearDown()
{
    for (fxo_channel *line : kept_lines)
        fxo_destroy(line);
    kept_lines.clear();
    gsm_close();
    for (int fd : kept_sockets)
        close(fd);
    kept_sockets.clear();
    log_set_sink(nullptr);
    log_set_level(DL_INFO);
    running = nullptr;
    coordinator_init();
    loop_shutdown();
    clock_set_manual(0);
    store_close();
    path_set_root(nullptr);
    // With an error_code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

void board_fixture::on_log(int, const char *, const char *message)
{
    records.push_back(message);
}

bool board_fixture::logged(const std::string &text) const
{
    return times_logged(text) > 0;
}

bool board_fixture::logged_prefix(const std::string &prefix) const
{
    return std::any_of(records.begin(), records.end(), [&](const std::string &r) {
        // A record shorter than the prefix compares unequal.
        return r.compare(0, prefix.size(), prefix) == 0;
    });
}

int board_fixture::times_logged(const std::string &text) const
{
    return static_cast<int>(std::count(records.begin(), records.end(), text));
}

void board_fixture::make_dirs(std::initializer_list<const char *> system_paths) const
{
    for (const char *p : system_paths)
        std::filesystem::create_directories(at(p));
}

void board_fixture::write_file(const std::string &system_path, const std::string &text) const
{
    std::ofstream out(at(system_path), std::ios::binary | std::ios::trunc);
    out << text;
    EXPECT_TRUE(out.good()) << at(system_path);
}

std::string board_fixture::read_file(const std::string &system_path) const
{
    std::ifstream in(at(system_path), std::ios::binary);
    if (!in)
        return "(missing)";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int board_fixture::datagram_socket(const char *system_path)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return fd;
    // Kept before the bind, so TearDown closes the socket even when binding fails.
    kept_sockets.push_back(fd);
    if (system_path) {
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        EXPECT_GE(path_map(system_path, addr.sun_path, sizeof addr.sun_path), 0) << system_path;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << addr.sun_path;
    }
    return fd;
}

int board_fixture::agent_socket(int line)
{
    return datagram_socket(("/tmp/.ippui_cli" + std::to_string(line)).c_str());
}

std::vector<std::string> board_fixture::datagrams(int fd)
{
    std::vector<std::string> got;
    char buf[2048];
    // One call takes at most 64 datagrams. An empty datagram gives n == 0 and is kept as an empty
    // string; only a negative result ends the loop.
    for (int i = 0; i < 64; i++) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0)
            break;
        got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
}

fxo_channel *board_fixture::bare_line(int id)
{
    fxo_channel *line = static_cast<fxo_channel *>(std::calloc(1, sizeof(fxo_channel)));
    line->id = id;
    // Zero is a valid descriptor, so the zeroed fields must be set to -1 to mean none.
    line->dsp.ctl_fd = -1;
    line->dsp.stream_fd = -1;
    line->dsp.detect_fd = -1;
    return keep(line);
}

fxo_channel *board_fixture::keep(fxo_channel *line)
{
    // Null passes through unkept, so a create call's result can be handed in directly.
    if (line)
        kept_lines.push_back(line);
    return line;
}

void board_fixture::destroy(fxo_channel *line)
{
    // Forgotten first, or TearDown would destroy the line a second time.
    std::erase(kept_lines, line);
    fxo_destroy(line);
}

gsm_module *board_fixture::stand_in_module()
{
    gsm_module *module = static_cast<gsm_module *>(std::calloc(1, sizeof(gsm_module)));
    module->cmd_list = create_datalist();
    gsm = module;
    return module;
}
