#include "program_output.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::vector<int> collect_children(const std::vector<pid_t> &pids, std::vector<int> fds,
                                  std::vector<std::string> *outs, int timeout_ms)
{
    outs->assign(fds.size(), "");
    int64_t deadline = now_ms() + timeout_ms;
    size_t open_fds = fds.size();
    while (open_fds > 0 && now_ms() < deadline) {
        std::vector<pollfd> pf;
        std::vector<size_t> which;
        for (size_t i = 0; i < fds.size(); i++) {
            if (fds[i] >= 0) {
                pf.push_back(pollfd{fds[i], POLLIN, 0});
                which.push_back(i);
            }
        }
        int n = poll(pf.data(), pf.size(), static_cast<int>(deadline - now_ms()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (size_t k = 0; k < pf.size(); k++) {
            if (!pf[k].revents)
                continue;
            size_t i = which[k];
            char buf[4096];
            ssize_t got = read(fds[i], buf, sizeof buf);
            if (got > 0) {
                (*outs)[i].append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i]);
                fds[i] = -1;
                open_fds--;
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    bool hung = open_fds > 0;
    std::vector<int> status;
    for (pid_t pid : pids) {
        if (hung)
            kill(pid, SIGKILL);
        int ws = 0;
        waitpid(pid, &ws, 0);
        if (WIFEXITED(ws))
            status.push_back(WEXITSTATUS(ws));
        else
            status.push_back(hung && WTERMSIG(ws) == SIGKILL ? -1 : 128 + WTERMSIG(ws));
    }
    return status;
}

program_output run_program(std::vector<std::string> argv, int timeout_ms)
{
    program_output r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) < 0) {
        r.err = "pipe failed";
        return r;
    }
    if (pipe2(err, O_CLOEXEC) < 0) {
        close(out[0]);
        close(out[1]);
        r.err = "pipe failed";
        return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char *> words;
        for (std::string &a : argv)
            words.push_back(a.data());
        words.push_back(nullptr);
        execvp(words[0], words.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        r.err = "fork failed";
        return r;
    }
    std::vector<std::string> got;
    r.status = collect_children({pid}, {out[0], err[0]}, &got, timeout_ms)[0];
    r.out = got[0];
    r.err = got[1];
    return r;
}
