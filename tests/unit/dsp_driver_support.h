// Unit tests: a stand-in for the DSP driver behind the device nodes of a board root. It accepts
// every open, answers every request with success, and keeps the tone and detection words it
// was asked for as "tone 80000000", "detect 2".
#pragma once
#include "dsp/audio.h"
#include "platform/devproto.h"

#include "board_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// One background thread serves all the nodes, so the test's own thread can block in the device
// layer until its request is answered. The mutex guards asked, which both threads use; listeners
// and connections belong to the serving thread until stop has joined it.
class fake_dsp {
public:
    ~fake_dsp() { stop(); }

    void start(const std::string &root, const std::vector<std::string> &nodes)
    {
        ASSERT_EQ(pipe2(wake, O_CLOEXEC), 0);
        for (const std::string &node : nodes) {
            int fd = device_node(root + node, 8);
            ASSERT_GE(fd, 0) << root + node;
            listeners.push_back(fd);
        }
        thread = std::thread([this] { serve(); });
    }

    void stop()
    {
        if (!thread.joinable())
            return;
        // The byte's value does not matter: a readable wake pipe is what ends serve.
        char c = 0;
        (void)!write(wake[1], &c, 1);
        thread.join();
        for (int fd : listeners)
            close(fd);
        for (int fd : connections)
            close(fd);
        listeners.clear();
        connections.clear();
        close(wake[0]);
        close(wake[1]);
    }

    // What was asked since the last call.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(m);
        return std::exchange(asked, {});
    }

private:
    void serve()
    {
        for (int round = 0; round < 1000000; round++) {
            // Rebuilt each round because connections come and go. The order is fixed: the wake
            // pipe, then the listeners, then the connections, and the index test below relies on
            // it.
            std::vector<pollfd> fds = {{wake[0], POLLIN, 0}};
            for (int fd : listeners)
                fds.push_back({fd, POLLIN, 0});
            for (int fd : connections)
                fds.push_back({fd, POLLIN, 0});
            // A minute without traffic ends the thread as well as a wake-up does.
            if (poll(fds.data(), fds.size(), 60000) <= 0 || fds[0].revents)
                return;
            for (size_t i = 1; i < fds.size(); i++) {
                if (!fds[i].revents)
                    continue;
                // With two nodes, entries 1 and 2 are listeners and those from 3 on are
                // connections.
                if (i <= listeners.size()) {
                    int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd >= 0)
                        connections.push_back(fd);
                } else {
                    answer(fds[i].fd);
                }
            }
        }
    }

    void answer(int fd)
    {
        devproto_header h;
        uint8_t arg[DEV_SIM_ARG_MAX];
        ssize_t n = devproto_recv(fd, &h, arg, sizeof arg);
        // A failed receive or kind 0 is taken as the peer hanging up. Erasing here does not
        // disturb serve's loop, which walks its own copy of the descriptors.
        if (n < 0 || h.kind == 0) {
            close(fd);
            std::erase(connections, fd);
            return;
        }
        if (h.kind == DEVPROTO_OPEN) {
            devproto_header opened = {DEVPROTO_OPENED, 0, 0, 0};
            devproto_send(fd, &opened, nullptr);
            return;
        }
        if (h.kind != DEVPROTO_IOCTL)
            return;
        // Other requests, or these with an argument that is not four bytes long, are answered but
        // not recorded.
        if (n == 4 && (h.req == VPDSP_TONE || h.req == VPDSP_DTMF_MODE)) {
            char text[32];
            uint32_t word = devproto_get_u32(arg);
            if (h.req == VPDSP_TONE)
                std::snprintf(text, sizeof text, "tone %x", word);
            else
                std::snprintf(text, sizeof text, "detect %u", word);
            std::lock_guard<std::mutex> lock(m);
            asked.push_back(text);
        }
        // Sent after the record is made, so a test whose request has returned finds it in take.
        // The argument goes back unchanged at its own length.
        devproto_header done = {DEVPROTO_IOCTL_DONE, 0, 0, static_cast<uint32_t>(n)};
        devproto_send(fd, &done, arg);
    }

    std::mutex m;
    std::vector<std::string> asked;
    std::vector<int> listeners;
    std::vector<int> connections;
    int wake[2] = {-1, -1};
    std::thread thread;
};
