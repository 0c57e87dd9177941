// Unit tests: a board of its own for every test. A fresh root directory (with /etc, /tmp and
// /dev) that every system path maps into, the settings store opened on it, the manual clock, a
// fresh event loop and channel registry, and the log taken into records. TearDown releases the
// lines and the module a test made and undoes all of it, so that no test sees another's.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

struct fxo_channel;
struct gsm_module;

// A simulated device node at a real path: a listening socket that the device layer speaks its
// protocol with. -1 when it cannot be made.
int device_node(const std::string &path, int backlog);

class board_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Every log record comes here, in the order made; by default its text goes to records.
    virtual void on_log(int level, const char *function, const char *message);
    bool logged(const std::string &text) const;
    bool logged_prefix(const std::string &prefix) const;
    int times_logged(const std::string &text) const;

    // The real path of a system path.
    std::string at(const std::string &system_path) const { return root + system_path; }
    void make_dirs(std::initializer_list<const char *> system_paths) const;
    void write_file(const std::string &system_path, const std::string &text) const;
    // The whole file; "(missing)" when it cannot be read.
    std::string read_file(const std::string &system_path) const;

    // A datagram socket of the test bound at a system path (null: unnamed), closed after the
    // test; the voice agent's socket of a line is at "/tmp/.ippui_cli%d".
    int datagram_socket(const char *system_path);
    int agent_socket(int line);
    // Every datagram waiting at fd; the daemon's sends are complete when they return.
    static std::vector<std::string> datagrams(int fd);

    // A zeroed line with no descriptors, released after the test like those of fxo_create.
    fxo_channel *bare_line(int id = 0);
    // A line made elsewhere (fxo_create, create_channels) that the test leaves to the board.
    fxo_channel *keep(fxo_channel *line);
    // Releases the line at once.
    void destroy(fxo_channel *line);

    // A zeroed module object with an empty queue in place of the real one (gsm), for tests
    // that read the queue and drive the console themselves; released by gsm_close like it.
    gsm_module *stand_in_module();

    std::string root;
    std::vector<std::string> records;

private:
    std::vector<fxo_channel *> kept_lines;
    std::vector<int> kept_sockets;
};
