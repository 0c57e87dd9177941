/*
 * Builds a private LAN for a test out of network namespaces, by running the ip program step by
 * step, and gives the test UDP sockets that live inside those namespaces. GroupNet notes each
 * namespace as soon as ip has made it, so destroy can also clear away a LAN that was only half
 * built. Sockets come from a short-lived child that enters the namespace and passes the descriptor
 * back over a socket pair. The fixture ties this together: SetUp builds the LAN or skips, gateway
 * makes boards on demand, and TearDown stops processes before it deletes files, sockets and
 * namespaces.
 */
#include "group_support.h"

#include "platform/paths.h"
#include "platform/store.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int ip_deadline_ms = 10000;
constexpr int socket_deadline_ms = 5000;

using steady = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait for ever"; a deadline that has
// passed must not turn into that.
int ms_left(steady::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Looks in fixed places because run_ip uses execv, which does not search PATH. The result points
// to static text, or is null when none of them is executable.
const char *ip_program()
{
    static const char *const places[] = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};
    for (const char *p : places)
        if (access(p, X_OK) == 0)
            return p;
    return nullptr;
}

// Runs ip with args; its output is kept in out. True when it exits with 0 in time; a run that
// takes too long is killed by its id.
bool run_ip(const std::vector<std::string> &args, std::string *out)
{
    const char *ip = ip_program();
    if (!ip) {
        *out = "no ip program";
        return false;
    }
    std::vector<std::string> all = {ip};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers borrow the text held by all, so all must stay unchanged until the exec. They
    // are gathered before the fork, which leaves the child only system calls to make.
    std::vector<char *> argv;
    for (const std::string &a : all)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int p[2];
    // Both ends are close-on-exec, so ip keeps just the copies that dup2 makes on descriptors 1
    // and 2.
    if (pipe2(p, O_CLOEXEC) < 0) {
        *out = std::strerror(errno);
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(p[1], 1);
        // Error output joins the same pipe, so ip's own message ends up in out and from there in
        // the reason create gives.
        dup2(p[1], 2);
        execv(argv[0], argv.data());
        // _exit, not exit: the child must not flush stdio buffers or run exit handlers it
        // inherited from the test.
        _exit(127);
    }
    // With this end still open here, read would not see end of file after ip ends. If fork failed,
    // no writer is left and the loop below stops at once.
    close(p[1]);
    out->clear();
    auto end = steady::now() + std::chrono::milliseconds(ip_deadline_ms);
    for (;;) {
        struct pollfd pf = {p[0], POLLIN, 0};
        int left = ms_left(end);
        if (left == 0 || poll(&pf, 1, left) <= 0)
            break;
        char buf[4096];
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0)
            break;
        out->append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    // A pid of -1 must not get any further: waitpid would take any child, and kill would signal
    // every process this one may signal.
    if (pid < 0)
        return false;
    int status = 0;
    // The end of the output is not yet the end of the process, so its exit is awaited separately,
    // within what is left of the same deadline.
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0 || ms_left(end) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            *out += " (ip did not finish in time)";
            return false;
        }
        // No descriptors are passed, so this poll is just a sleep of 5 ms.
        struct pollfd none = {-1, 0, 0};
        poll(&none, 0, 5);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Namespaces of earlier runs of these tests whose process is gone (a test that was killed
// cannot tidy up): their name carries the pid.
void remove_orphans()
{
    DIR *d = opendir("/run/netns");
    if (!d)
        return;
    // Names are gathered first and deleted after closedir, so the directory does not change while
    // it is being read.
    std::vector<std::string> orphans;
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        unsigned long pid = 0;
        int used = 0;
        // %n is stored only when the dash after the number matched, and it does not count in
        // sscanf's result. "ata-t123-br" gives pid 123 and used 9; "ata-t123" leaves used at 0 and
        // is passed over.
        if (std::sscanf(e->d_name, "ata-t%lu-%n", &pid, &used) != 1 || used == 0 || pid == 0)
            continue;
        struct stat st;
        // Only ENOENT counts as proof that the process is gone. Any other error, or a pid now in
        // use by another process, leaves the namespace alone.
        if (stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 && errno == ENOENT)
            orphans.push_back(e->d_name);
    }
    closedir(d);
    std::string out;
    for (const std::string &name : orphans)
        run_ip({"netns", "del", name}, &out);
}

// The kernel gives the receiver a descriptor of its own for the same socket, so the child may exit
// straight after sending.
bool send_fd(int over, int fd)
{
    char byte = 0;
    struct iovec iov = {&byte, 1};
    // The union gives the byte buffer the alignment that a cmsghdr needs.
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control = {};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the padding at the end, while CMSG_SPACE, which sizes the buffer,
    // includes it.
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return sendmsg(over, &msg, 0) == 1;
}

// The counterpart of send_fd. The caller owns the descriptor returned; -1 means that no message
// with a descriptor came.
int receive_fd(int over)
{
    char byte = 0;
    struct iovec iov = {&byte, 1};
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control = {};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    // Close-on-exec does not travel with a passed descriptor, so it is asked for again here, in
    // the same step that creates the new one.
    if (recvmsg(over, &msg, MSG_CMSG_CLOEXEC) != 1)
        return -1;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

// Takes dotted addresses only, no host names. Just the low 16 bits of port are kept, so it should
// lie in 0 to 65535.
bool ipv4(const std::string &address, int port, struct sockaddr_in *out)
{
    *out = {};
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, address.c_str(), &out->sin_addr) == 1;
}
}  // namespace

// On failure whatever was built so far stays in place and is listed in made; the caller clears it
// with destroy, as SetUp does.
bool GroupNet::create(int gateways, std::string *why)
{
    if (geteuid() != 0) {
        *why = "network namespaces need root rights (ip netns add); this run has uid " +
               std::to_string(geteuid());
        return false;
    }
    if (!ip_program()) {
        *why = "network namespaces need the ip program (iproute2), which is not installed";
        return false;
    }
    remove_orphans();
    // With pid 4321 the bridge namespace is "ata-t4321-br" and gateway 0 is "ata-t4321-0".
    // remove_orphans parses this form, so the two must change together.
    prefix = "ata-t" + std::to_string(getpid()) + "-";
    std::string out;
    const std::string br = bridge_ns();
    // The order matters: the namespace comes before anything inside it, and br0 before its
    // address. "-n" makes ip act inside the namespace named after it.
    const std::vector<std::vector<std::string>> bridge_steps = {
        {"netns", "add", br},
        {"-n", br, "link", "set", "lo", "up"},
        {"-n", br, "link", "add", "br0", "type", "bridge"},
        {"-n", br, "addr", "add", std::string(bridge_address) + "/24", "brd", broadcast_address,
         "dev", "br0"},
        {"-n", br, "link", "set", "br0", "up"},
    };
    for (const auto &step : bridge_steps) {
        if (!run_ip(step, &out)) {
            *why = "cannot make the test's network namespaces (ip";
            for (const std::string &a : step)
                *why += " " + a;
            *why += "): " + out;
            return false;
        }
        // Only "netns add" steps begin with this word, and their third word is the name that
        // destroy needs.
        if (step[0] == "netns")
            made.push_back(step[2]);
    }
    for (int n = 0; n < gateways; n++) {
        std::string ns = gateway_ns(n);
        // Gateway 1, for example, gets port p1 on the bridge, and its eth0 has the address
        // 10.77.0.2.
        std::string port = "p" + std::to_string(n);
        // Made in the bridge namespace with its far end moved straight into the gateway's:
        // neither end ever appears in the host's network.
        const std::vector<std::vector<std::string>> steps = {
            {"netns", "add", ns},
            {"-n", ns, "link", "set", "lo", "up"},
            {"-n", br, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns},
            {"-n", br, "link", "set", port, "master", "br0"},
            {"-n", br, "link", "set", port, "up"},
            {"-n", ns, "addr", "add", gateway_address(n) + "/24", "brd", broadcast_address, "dev",
             "eth0"},
            {"-n", ns, "link", "set", "eth0", "up"},
        };
        for (const auto &step : steps) {
            if (!run_ip(step, &out)) {
                *why = "cannot make the test's network namespaces (ip";
                for (const std::string &a : step)
                    *why += " " + a;
                *why += "): " + out;
                return false;
            }
            if (step[0] == "netns")
                made.push_back(step[2]);
        }
    }
    return true;
}

// Runs from TearDown and again from the destructor; the second call finds made empty and does
// nothing.
void GroupNet::destroy()
{
    std::string out;
    // Gateways first, then the bridge: each veth pair goes with the gateway's end.
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        if (!run_ip({"netns", "del", *it}, &out))
            ADD_FAILURE() << "cannot remove network namespace " << *it << ": " << out;
    // Cleared even if a delete failed, so the same failure is not reported twice.
    made.clear();
}

std::string GroupNet::gateway_ns(int n) const
{
    return prefix + std::to_string(n);
}

std::string GroupNet::bridge_ns() const
{
    return prefix + "br";
}

// The last number is n + 1, which stays clear of the bridge's 254 for n up to 252.
std::string GroupNet::gateway_address(int n)
{
    return "10.77.0." + std::to_string(n + 1);
}

int udp_socket_in(const std::string &ns, const std::string &address, int port, std::string *why)
{
    struct sockaddr_in a;
    if (!ipv4(address, port, &a)) {
        *why = "not an IPv4 address: " + address;
        return -1;
    }
    std::string ns_path = "/run/netns/" + ns;
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sp) < 0) {
        *why = std::strerror(errno);
        return -1;
    }
    // A socket stays in the namespace where it was created, whoever holds it later. That is why a
    // child can enter ns, make the socket and hand it over.
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int nsfd = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
        // The exit codes tell the steps apart in why: 1 for entering the namespace, 2 for making
        // or binding the socket, 3 for sending it.
        if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) < 0)
            _exit(1);
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        if (s < 0 || setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0 ||
            bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) < 0)
            _exit(2);
        _exit(send_fd(sp[1], s) ? 0 : 3);
    }
    close(sp[1]);
    int fd = -1;
    if (pid > 0) {
        struct pollfd p = {sp[0], POLLIN, 0};
        if (poll(&p, 1, socket_deadline_ms) > 0)
            fd = receive_fd(sp[0]);
        // A child that has already ended is not changed by the signal, so its own exit code still
        // reaches why; one killed here shows as -1.
        if (fd < 0)
            kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        if (fd < 0)
            *why = "the child making a socket in " + ns + " ended with status " +
                   std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    } else {
        *why = std::strerror(errno);
    }
    close(sp[0]);
    if (fd >= 0)
        fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// A datagram goes out whole or not at all. Empty data is sent as an empty datagram and counts as
// success.
bool udp_send(int fd, const std::string &address, int port, const std::string &data)
{
    struct sockaddr_in a;
    if (!ipv4(address, port, &a))
        return false;
    ssize_t n = sendto(fd, data.data(), data.size(), 0, reinterpret_cast<struct sockaddr *>(&a),
                       sizeof a);
    return n == static_cast<ssize_t>(data.size());
}

// Reads before it waits, so a datagram already queued is returned even with a deadline of 0.
bool udp_receive(int fd, int deadline_ms, Datagram *out)
{
    auto end = steady::now() + std::chrono::milliseconds(deadline_ms);
    for (int round = 0; round < 1000; round++) {
        // Larger than any UDP payload over IPv4, so no datagram is cut short.
        char buf[65536];
        struct sockaddr_in from = {};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr *>(&from), &len);
        // 0 is an empty datagram, not the end of anything.
        if (n >= 0) {
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            out->data.assign(buf, static_cast<size_t>(n));
            out->from = text;
            out->from_port = ntohs(from.sin_port);
            return true;
        }
        int left = ms_left(end);
        if ((errno != EAGAIN && errno != EINTR) || left == 0)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, left);
    }
    return false;
}

void GroupBoards::SetUp()
{
    std::string why;
    if (!net.create(max_gateways, &why)) {
        // A LAN that was half built goes before the skip. TearDown still runs after a skip and
        // then finds nothing to do.
        net.destroy();
        GTEST_SKIP() << "group-mode tests skipped: " << why;
    }
}

void GroupBoards::TearDown()
{
    for (auto &b : boards)
        b->stop_all();
    // After the boards have stopped, so only what they left behind is found.
    stop_stragglers();
    // Asked only now because stopping can itself add failures, and those need the dump too.
    if (HasFailure())
        for (auto &b : boards)
            b->dump();
    // After the dump, which still reads the simulator's output from under the root.
    for (auto &b : boards)
        b->remove_root();
    boards.clear();
    for (int fd : sockets)
        close(fd);
    sockets.clear();
    // Last, when the processes and sockets that used the namespaces are gone.
    net.destroy();
}

// A number out of range fails the test but still yields gateway 0, as a reference has to be
// returned. The vector holds pointers, so references from earlier calls stay valid when it grows.
Board &GroupBoards::gateway(int n)
{
    if (n < 0 || n >= max_gateways) {
        ADD_FAILURE() << "no gateway " << n << "; the LAN has " << max_gateways;
        n = 0;
    }
    if (boards.size() <= static_cast<size_t>(n))
        boards.resize(static_cast<size_t>(n) + 1);
    if (!boards[n])
        boards[n] = std::make_unique<Board>("gateway " + std::to_string(n) + " (" +
                                                GroupNet::gateway_address(n) + ")",
                                            net.gateway_ns(n));
    return *boards[n];
}

void GroupBoards::configure(Board &board,
                            const std::vector<std::pair<std::string, std::string>> &settings)
{
    ASSERT_FALSE(board.root.empty()) << "start_sim makes the root; call it first";
    ASSERT_EQ(path_set_root(board.root.c_str()), 0);
    ASSERT_EQ(store_open(nullptr), 0);
    // EXPECT rather than ASSERT, so one refused key does not keep the store from being closed and
    // the root from being reset.
    for (const auto &[key, value] : settings)
        EXPECT_EQ(setsyscfg(key.c_str(), value.c_str()), 0) << key;
    store_close();
    path_set_root(nullptr);
}

int GroupBoards::lan_socket(int port, const std::string &address)
{
    std::string why;
    int fd = udp_socket_in(net.bridge_ns(), address, port, &why);
    if (fd < 0) {
        ADD_FAILURE() << "no socket in " << net.bridge_ns() << ": " << why;
        return -1;
    }
    // The fixture owns the descriptor from here on; a test must not close it itself.
    sockets.push_back(fd);
    return fd;
}
