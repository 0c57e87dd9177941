// What the group sockets let in, on virtual time: the sealed form of a message with the group
// key, the checks that keep forged, altered and replayed messages out, the allow-list of
// senders, and how often drops are refusals.
#include "group/guard.h"

#include "platform/clock.h"
#include "platform/log.h"

#include "../settings_support.h"

#include "board_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What the guard refusals of the messages it dropped.
std::vector<std::string> refusals;

struct sockaddr_in from(const char *ip)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(45000);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

const std::string keepalive = "KeepAlive KeepAlive ui/1.0\nnum: 5551001\nstate: 0\n\n\n";

class Guard : public board_fixture {
protected:
    void SetUp() override
    {
        board_fixture::SetUp();
        clock_set_wall(1000, 0);
        group_guard_reset();
        refusals.clear();
    }
    void TearDown() override
    {
        group_guard_reset();
        board_fixture::TearDown();
    }

    void on_log(int level, const char *function, const char *message) override
    {
        board_fixture::on_log(level, function, message);
        if (level == DL_FAIL && std::strcmp(message, "FAILED") != 0)
            refusals.push_back(message);
    }

    static std::string seal(const std::string &text, guard_side sender = GUARD_MEMBER)
    {
        char out[UIMSG_SEALED_SIZE];
        std::snprintf(out, sizeof out, "%s", text.c_str());
        int n = group_seal(out, static_cast<int>(text.size()), sizeof out, sender);
        return n < 0 ? std::string("(refused)") : std::string(out, static_cast<size_t>(n));
    }

    static int admit(const std::string &text, const char *ip = "10.77.0.2",
                     guard_side receiver = GUARD_SERVER)
    {
        struct sockaddr_in a = from(ip);
        int sealed = 0;
        return group_admit(reinterpret_cast<const unsigned char *>(text.data()),
                           static_cast<int>(text.size()), &a, receiver, "5551001", &sealed);
    }
};

TEST_F(Guard, MacIsHmacSha256OfTheSendersTagAndTheText)
{
    // The key and text of RFC 4231's test case 2, each side's tag before the text; the
    // figures are Python's hmac module's.
    const std::string data = "what do ya want for nothing?";
    char hex[65];
    group_mac("Jefe", GUARD_MEMBER, data.data(), data.size(), hex);
    EXPECT_STREQ(hex, "e4b81999e7bbb7bab8213a278d00db40c004788c24dd75d9e6adbb05210ce974");
    group_mac("Jefe", GUARD_SERVER, data.data(), data.size(), hex);
    EXPECT_STREQ(hex, "52d109752ff69d300e69776d6254e447f234b112cf052f07bdd1e048d11243a4");
}

TEST_F(Guard, WithoutKeyMessagesGoOutAndComeInAsTheyAre)
{
    EXPECT_EQ(seal(keepalive), keepalive);
    for (const std::string &text : {keepalive, std::string(), std::string("garbage\xff")}) {
        EXPECT_EQ(admit(text), 1);
        EXPECT_EQ(admit(text), 1) << "a repeat is not refused without key";
    }
    EXPECT_TRUE(refusals.empty());
}

TEST_F(Guard, SealedMessageCarriesSeqFromTheWallClockAndAuthOverTheRest)
{
    set("GROUP_KEY", "group secret");
    std::string sealed = seal(keepalive);
    const std::string first = "KeepAlive KeepAlive ui/1.0\n";
    const std::string seq = "seq: 1000000000\n";
    const std::string rest = "num: 5551001\nstate: 0\n\n\n";
    std::string signed_text = first + seq + rest;
    char hex[65];
    group_mac("group secret", GUARD_MEMBER, signed_text.data(), signed_text.size(), hex);
    EXPECT_EQ(sealed, first + seq + "auth: " + hex + "\n" + rest);
    EXPECT_EQ(admit(sealed), 1);

    // Within the same microsecond, and after the wall clock went back, the number still rises.
    EXPECT_NE(seal(keepalive).find("\nseq: 1000000001\n"), std::string::npos);
    clock_set_wall(500, 0);
    EXPECT_NE(seal(keepalive).find("\nseq: 1000000002\n"), std::string::npos);
    // A plain message that leaves no room for the two lines is not sent at all.
    EXPECT_EQ(seal("KeepAlive KeepAlive ui/1.0\nnum: " + std::string(150, '5') + "\n\n"),
              "(refused)");
}

TEST_F(Guard, ForgedAlteredAndReplayedMessagesAreDropped)
{
    set("GROUP_KEY", "group secret");
    const std::string good = seal(keepalive);
    size_t auth = good.find("auth: ");
    size_t auth_end = good.find('\n', auth) + 1;
    std::string upper = good;
    for (size_t i = auth + 6; i < auth_end - 1; i++)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    std::string other_key;
    set("GROUP_KEY", "another secret");
    other_key = seal(keepalive);
    set("GROUP_KEY", "group secret");
    std::string number_changed = good;
    number_changed.replace(number_changed.find("5551001"), 7, "5559999");
    std::string two_auth = good;
    two_auth.insert(auth_end, good.substr(auth, auth_end - auth));
    std::string no_seq = good;
    no_seq.erase(no_seq.find("seq: "),
                 good.find('\n', good.find("seq: ")) + 1 - good.find("seq: "));

    struct row {
        const char *what;
        std::string text;
    };
    const row rows[] = {
        {"plain", keepalive},
        {"empty", ""},
        {"auth line removed", good.substr(0, auth) + good.substr(auth_end)},
        {"another key", other_key},
        {"number changed", number_changed},
        {"a byte added at the end", good + "x"},
        {"auth in upper case", upper},
        {"auth cut short", good.substr(0, auth_end - 2) + "\n" + good.substr(auth_end)},
        {"two auth lines", two_auth},
        {"no seq", no_seq},
        {"auth after the empty line", keepalive + good.substr(auth, auth_end - auth)},
        {"sealed by the server's side", seal(keepalive, GUARD_SERVER)},
    };
    for (const row &r : rows)
        EXPECT_EQ(admit(r.text), 0) << r.what;
    EXPECT_EQ(admit(good, "10.77.0.2", GUARD_MEMBER), 0) << "a member's message at a member";
    EXPECT_EQ(admit(good), 1);
    EXPECT_EQ(admit(good), 0) << "replayed";
    // Replayed from another address, it is just as old.
    EXPECT_EQ(admit(good, "10.77.0.3"), 0);
    // An older message of a sender is refused once a newer one was taken.
    std::string older = seal(keepalive);
    clock_set_wall(2000, 0);
    std::string newer = seal(keepalive);
    EXPECT_EQ(admit(newer), 1);
    EXPECT_EQ(admit(older), 0);
    // Another sender has numbers of its own.
    std::string b = seal("KeepAlive KeepAlive ui/1.0\nnum: 5551002\nstate: 0\n\n\n");
    EXPECT_EQ(admit(b), 1);
}

TEST_F(Guard, DropsAreLoggedOnceAMinutePerSenderWithTheirCount)
{
    set("GROUP_KEY", "group secret");
    for (int i = 0; i < 100; i++)
        admit(keepalive);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0],
              "group messages dropped from 10.77.0.2 num 5551001: 1, the last without auth");
    clock_advance(59999);
    admit(keepalive);
    EXPECT_EQ(refusals.size(), 1u);
    clock_advance(1);
    admit("KeepAlive KeepAlive ui/1.0\nnum: 5551001\nauth: 00\nseq: 1\n\n");
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_EQ(refusals[1],
              "group messages dropped from 10.77.0.2 num 5551001: 101, the last with a wrong auth");

    // A flood from many forged senders within one minute: one line for each slot and one
    // for all the rest, never one per datagram. The key never shows.
    refusals.clear();
    for (int i = 0; i < 200; i++)
        admit("KeepAlive KeepAlive ui/1.0\nnum: " + std::to_string(7000 + i) + "\n\n",
              ("10.77.1." + std::to_string(i)).c_str());
    EXPECT_FALSE(refusals.empty());
    EXPECT_LE(refusals.size(), static_cast<size_t>(GUARD_DROP_SLOTS));
    for (const std::string &line : refusals)
        EXPECT_EQ(line.find("group secret"), std::string::npos) << line;
    size_t first_minute = refusals.size();
    for (int i = 0; i < 200; i++)
        admit("KeepAlive KeepAlive ui/1.0\nnum: 1\n\n", ("10.77.2." + std::to_string(i)).c_str());
    EXPECT_EQ(refusals.size(), first_minute) << "further senders within the minute";
    // A number that is no phone number is not put in the log.
    clock_advance(60000);
    refusals.clear();
    admit("KeepAlive KeepAlive ui/1.0\nnum: %n\x1b[2J\n\n", "10.77.3.1");
    ASSERT_FALSE(refusals.empty());
    EXPECT_NE(refusals.back().find("from 10.77.3.1 num ?:"), std::string::npos) << refusals.back();
}

TEST_F(Guard, AllowListTakesAddressesAndPrefixes)
{
    struct row {
        const char *list;
        const char *address;
        int listed;
    };
    const row rows[] = {
        {"10.77.0.2", "10.77.0.2", 1},
        {"10.77.0.2", "10.77.0.3", 0},
        {"10.77.0.9, 10.77.0.2 ,10.77.0.4", "10.77.0.2", 1},
        {"10.77.0.0/30", "10.77.0.3", 1},
        {"10.77.0.0/30", "10.77.0.4", 0},
        {"10.77.0.128/25", "10.77.0.254", 1},
        {"0.0.0.0/0", "192.0.2.1", 1},
        {"10.77.0.2/32", "10.77.0.2", 1},
        {"10.77.0.2/33", "10.77.0.2", 0},
        {"10.77.0.2/", "10.77.0.2", 0},
        {"10.77.0", "10.77.0.0", 0},
        {"host.example", "10.77.0.2", 0},
        {"bad, 10.77.0.2", "10.77.0.2", 1},
        {",,", "10.77.0.2", 0},
    };
    for (const row &r : rows) {
        struct in_addr a = {};
        inet_pton(AF_INET, r.address, &a);
        EXPECT_EQ(group_member_listed(r.list, a), r.listed) << r.list << " " << r.address;
    }

    // Only the server's socket looks at the list, and it drops before the key is asked.
    set("GROUP_MEMBERS", "10.77.0.2");
    EXPECT_EQ(admit(keepalive, "10.77.0.2", GUARD_SERVER), 1);
    EXPECT_EQ(admit(keepalive, "10.77.0.254", GUARD_SERVER), 0);
    EXPECT_EQ(admit(keepalive, "10.77.0.254", GUARD_MEMBER), 1);
    ASSERT_FALSE(refusals.empty());
    EXPECT_NE(refusals.back().find("outside GROUP_MEMBERS"), std::string::npos) << refusals.back();
}

}  // namespace
