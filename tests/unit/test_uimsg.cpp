// The ui/1.0 messages: the writer's exact texts and its 128-byte limit, and the parser fed
// through a real datagram socket pair, one datagram per message as the group sockets get them.
#include "group/uimsg.h"
#include "platform/log.h"

#include "board_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

std::vector<std::pair<int, std::string>> leveled;

class UimsgTest : public board_fixture {
protected:
    int peer = -1;
    conn reader{};
    uimsg msg{};

    void SetUp() override
    {
        board_fixture::SetUp();
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
        peer = pair[0];
        reader.fd = pair[1];
        reader.pos = reader.buf;
        leveled.clear();
    }

    void TearDown() override
    {
        std::free(msg.body);
        close(peer);
        close(reader.fd);
        board_fixture::TearDown();
    }

    // The log with each record's level.
    void on_log(int level, const char *function, const char *message) override
    {
        board_fixture::on_log(level, function, message);
        leveled.emplace_back(level, message);
    }

    void send_datagram(const std::string &bytes)
    {
        ASSERT_EQ(send(peer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }

    // What the socket callback does before it parses: one datagram into the buffer.
    void load()
    {
        // MSG_DONTWAIT turns an empty socket into an error return instead of a wait. The line
        // after next maps that error to left = 0, the same state as a used-up buffer.
        ssize_t n = recv(reader.fd, reader.buf, CONN_BUF_SIZE, MSG_DONTWAIT);
        reader.pos = reader.buf;
        reader.left = n > 0 ? static_cast<int>(n) : 0;
    }

    // Queues every datagram but loads just one; the others wait in the socket for the parser to
    // fetch itself. With an empty list it loads whatever an earlier call left queued, or nothing.
    // Bytes still unread in the buffer from the previous message are lost, because load() starts
    // the buffer afresh.
    int parse(const std::vector<std::string> &datagrams)
    {
        for (const std::string &d : datagrams)
            send_datagram(d);
        load();
        // msg is reused from one parse to the next, so the old body goes first. Setting it to null
        // also keeps the "no body" checks meaningful and stops TearDown from freeing it a second
        // time.
        std::free(msg.body);
        msg.body = nullptr;
        return receive_and_parse_uimsg(&reader, &msg);
    }

    // Peeks, so a waiting datagram stays in place for the next parse.
    bool socket_empty()
    {
        char byte;
        return recv(reader.fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0;
    }

    // Slots with both strings blank count as unused, while a name with an empty value is kept, as
    // "num:" needs. Since msg is reused, a shorter message compares equal only if the parser has
    // blanked the slots the previous one filled.
    std::vector<std::pair<std::string, std::string>> attributes() const
    {
        std::vector<std::pair<std::string, std::string>> got;
        for (const uimsg_attr &a : msg.attrs)
            if (a.name[0] || a.value[0])
                got.emplace_back(a.name, a.value);
        return got;
    }

    bool logged(int level, const std::string &text) const
    {
        for (const auto &r : leveled)
            if (r.first == level && r.second == text)
                return true;
        return false;
    }
};

TEST(UimsgWriter, ProtocolMessagesByteForByte)
{
    struct Case {
        const char *type;
        const char *attributes;
        // The writer adds its two line feeds whatever the attributes end with, so the first case,
        // whose attributes already end in one, finishes with three.
        const char *text;
    } cases[] = {
        {"KeepAlive", "num: 5551234\nstate: 1\n",
         "KeepAlive KeepAlive ui/1.0\nnum: 5551234\nstate: 1\n\n\n"},
        {"Discovery", "num: 5551234\nstate: 0",
         "Discovery Discovery ui/1.0\nnum: 5551234\nstate: 0\n\n"},
        {"Discovery", "action:Ack", "Discovery Discovery ui/1.0\naction:Ack\n\n"},
    };
    for (const Case &c : cases) {
        char out[UIMSG_PACK_SIZE];
        // Without this fill a missing terminator could go unnoticed, because the stack might
        // happen to hold a zero there.
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(pack_event(out, c.type, c.attributes), static_cast<int>(std::strlen(c.text)));
        EXPECT_STREQ(out, c.text);
    }
    EXPECT_EQ(pack_event(nullptr, "KeepAlive", ""), -1);
}

TEST(UimsgWriter, MessageThatDoesNotFitIsRefusedWithinTheBuffer)
{
    // "T T ui/1.0\n" is 11 bytes and the end "\n\n" 2: attributes of 114 make 127 bytes, the
    // most that fits with its terminator.
    struct Case {
        size_t attribute_length;
        int result;
    } cases[] = {{114, 127}, {115, -1}, {400, -1}};
    // With 115 attribute bytes the text is 11 + 115 + 2 = 128 and its terminator would be byte
    // 129. The 64 guard bytes behind the buffer show whether a refused message was still written
    // too far. After a refusal the buffer must nevertheless hold a terminated string.
    for (const Case &c : cases) {
        unsigned char guarded[UIMSG_PACK_SIZE + 64];
        std::memset(guarded, 0xAA, sizeof guarded);
        std::string attributes(c.attribute_length, 'a');
        char *out = reinterpret_cast<char *>(guarded);
        EXPECT_EQ(pack_event(out, "T", attributes.c_str()), c.result) << c.attribute_length;
        if (c.result > 0)
            EXPECT_EQ(std::string(out), "T T ui/1.0\n" + attributes + "\n\n");
        else
            EXPECT_LT(std::strlen(out), static_cast<size_t>(UIMSG_PACK_SIZE));
        for (size_t i = UIMSG_PACK_SIZE; i < sizeof guarded; i++)
            ASSERT_EQ(guarded[i], 0xAA) << "written past the buffer at " << i;
    }
}

TEST(UimsgWriter, PiecesOfAMessage)
{
    char out[600];
    // Each piece starts at the pointer it is given and returns its length without the terminator,
    // which is what lets pieces be joined by advancing. Here 9 + 1 + 9 + 1 + 6 + 1 = 27.
    EXPECT_EQ(add_type_line(out, "Discovery", "Discovery"), 27);
    EXPECT_STREQ(out, "Discovery Discovery ui/1.0\n");
    EXPECT_EQ(add_content_len(out, 42), 19);
    EXPECT_STREQ(out, "Content-Length: 42\n");
    EXPECT_EQ(add_endofmsg(out), 2);
    EXPECT_STREQ(out, "\n\n");

    std::memset(out, 0xAA, sizeof out);
    std::string word(550, 'w');
    // The type line has its own limit of 512 bytes: 511 characters and a terminator at index 511,
    // so index 512 keeps its fill. The return value is the length stored, not the 560 characters
    // the full line would need.
    EXPECT_EQ(add_type_line(out, word.c_str(), "x"), 511);
    EXPECT_EQ(std::strlen(out), 511u);
    EXPECT_EQ(static_cast<unsigned char>(out[512]), 0xAA);
}

TEST_F(UimsgTest, ReadsWhatTheWriterMakes)
{
    char out[UIMSG_PACK_SIZE];
    int n = pack_event(out, "KeepAlive", "num: 5551234\nstate: 1\n");
    ASSERT_GT(n, 0);
    // The length is passed explicitly, so the datagram carries no terminator. The first blank line
    // ends the attributes, and the writer's extra line feed stays in the buffer until the next
    // load() discards it.
    EXPECT_EQ(parse({std::string(out, static_cast<size_t>(n))}), 1);
    EXPECT_STREQ(msg.type, "KeepAlive");
    using A = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(attributes(), (A{{"num", "5551234"}, {"state", "1"}}));
    EXPECT_EQ(msg.content_length, 0);
    EXPECT_EQ(msg.body, nullptr);

    // The acknowledgement has no blank after its colon, so its value loses a letter; the
    // member goes by the type alone.
    n = pack_event(out, "Discovery", "action:Ack");
    // The value is taken from two characters past the separator without checking that the first is
    // a blank: "action:Ack" skips the colon and the "A", leaving "ck".
    EXPECT_EQ(parse({std::string(out, static_cast<size_t>(n))}), 1);
    EXPECT_STREQ(msg.type, "Discovery");
    EXPECT_EQ(attributes(), (A{{"action", "ck"}}));
}

TEST_F(UimsgTest, MessageShapes)
{
    using A = std::vector<std::pair<std::string, std::string>>;
    std::string value200(200, 'v');
    struct Case {
        const char *what;
        std::string text;
        std::string type;
        A attrs;
    } cases[] = {
        {"carriage returns", "Discovery\r\nnum: 1\r\n\r\n", "Discovery", {{"num", "1"}}},
        {"no carriage returns", "Discovery\nnum: 1\n\n", "Discovery", {{"num", "1"}}},
        {"only a final carriage return goes", "T\nnum: a\rb\r\r\n\n", "T", {{"num", "a\rb\r"}}},
        {"type is the leading word", "Disc_o-v3ry/x y ui/1.0\n\n", "Disc_o-v3ry", {}},
        {"type of 40 letters", std::string(40, 'K') + " ui/1.0\n\n", std::string(31, 'K'), {}},
        {"blank after an equals sign", "T\nnum= 5\n\n", "T", {{"num", "5"}}},
        {"blank inside the name", "T\nnum : 5\n\n", "T", {{"num ", "5"}}},
        {"no blank after the colon", "T\nnum:123\n\n", "T", {{"num", "23"}}},
        {"colon at the end", "T\nnum:\n\n", "T", {{"num", ""}}},
        {"value cut at 127",
         "T\nnum: " + value200 + "\n\n",
         "T",
         {{"num", value200.substr(0, 127)}}},
        {"last line without a line feed",
         "KeepAlive KeepAlive ui/1.0\nnum: 5551234",
         "KeepAlive",
         {{"num", "5551234"}}},
        {"no end of the attribute block", "T\na: 1\nb: 2", "T", {{"a", "1"}, {"b", "2"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse({c.text}), 1);
        EXPECT_EQ(msg.type, c.type);
        EXPECT_EQ(attributes(), c.attrs);
        EXPECT_EQ(msg.body, nullptr);
        EXPECT_TRUE(socket_empty());
    }
}

TEST_F(UimsgTest, EmptyFirstLineAndNoData)
{
    EXPECT_EQ(parse({"\nnum: 1\n\n"}), 0);
    EXPECT_EQ(parse({"\r\nnum: 1\n\n"}), 0);
    EXPECT_EQ(parse({}), -1);
    // Used up, the reader keeps reporting the end and never goes below zero.
    EXPECT_EQ(conn_readchar(&reader), -1);
    EXPECT_EQ(conn_readchar(&reader), -1);
    EXPECT_EQ(reader.left, 0);
    EXPECT_TRUE(leveled.empty());
}

TEST_F(UimsgTest, InvalidAttributeLineEndsTheMessage)
{
    EXPECT_EQ(parse({"KeepAlive KeepAlive ui/1.0\nnum=5\nstate: 1\n\n"}), -1);
    EXPECT_TRUE(logged(DL_INFO, "invalid attribute line: num=5"));
    EXPECT_STREQ(msg.type, "KeepAlive");
    EXPECT_EQ(msg.body, nullptr);

    for (const char *line : {"num", "-", "num;5", "  "}) {
        leveled.clear();
        EXPECT_EQ(parse({std::string("T\n") + line + "\n\n"}), -1) << line;
        EXPECT_TRUE(logged(DL_INFO, std::string("invalid attribute line: ") + line)) << line;
    }
}

TEST_F(UimsgTest, SixteenAttributesAndTheSeventeenthStaysUnread)
{
    std::string text = "T T ui/1.0\n";
    for (int i = 0; i < 17; i++)
        text += "a" + std::to_string(i) + ": " + std::to_string(100 + i) + "\n";
    text += "\n";
    EXPECT_EQ(parse({text}), 1);
    EXPECT_STREQ(msg.attrs[0].name, "a0");
    EXPECT_STREQ(msg.attrs[15].name, "a15");
    EXPECT_STREQ(msg.attrs[15].value, "115");
    char line[64];
    // The parser stops once its 16 slots are full, without reading ahead. Reading on from the same
    // reader therefore yields the seventeenth line whole, and the log shows that the parser didn't
    // touch it.
    ASSERT_NE(conn_readline(&reader, line, sizeof line), nullptr);
    EXPECT_STREQ(line, "a16: 116");
    EXPECT_FALSE(logged(DL_INFO, "header line: \"a16: 116\""));
}

TEST_F(UimsgTest, Bodies)
{
    struct Case {
        const char *what;
        std::vector<std::string> datagrams;
        int result;
        int content_length;
        const char *body;
    } cases[] = {
        {"whole", {"T\nContent-Length: 5\n\nhello"}, 1, 5, "hello"},
        {"name in any case", {"T\ncontent-LENGTH: 3\n\nabcdef"}, 1, 3, "abc"},
        {"later length wins", {"T\nContent-Length: 9\nContent-Length: 2\n\nhello"}, 1, 2, "he"},
        {"cut short", {"T\nContent-Length: 5\n\nhel"}, 1, 5, "hel"},
        {"rest in the next datagram",
         {"T\nContent-Length: 10\n\nhello", "world"},
         1,
         10,
         "helloworld"},
        {"all in the next datagram", {"T\nContent-Length: 5\n\n", "hello"}, 1, 5, "hello"},
        {"none at all", {"T\nContent-Length: 5\n\n"}, -1, 5, nullptr},
        {"zero", {"T\nContent-Length: 0\n\nhello"}, 1, 0, nullptr},
        {"not a number", {"T\nContent-Length: x5\n\nhello"}, 1, 0, nullptr},
        {"too long to hold", {"T\nContent-Length: 99999999999\n\nhello"}, -1, 0x7fffffff, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse(c.datagrams), c.result);
        EXPECT_EQ(msg.content_length, c.content_length);
        if (c.body) {
            ASSERT_NE(msg.body, nullptr);
            EXPECT_STREQ(msg.body, c.body);
            EXPECT_EQ(msg.body[c.content_length + 1], '\0');
        } else {
            EXPECT_EQ(msg.body, nullptr);
        }
        EXPECT_TRUE(socket_empty());
    }
}

TEST_F(UimsgTest, LogOfOneMessage)
{
    EXPECT_EQ(parse({"KeepAlive KeepAlive ui/1.0\nContent-Length: 2\n\nok"}), 1);
    std::vector<std::pair<int, std::string>> expected = {
        {DL_INFO, "msg line: \"KeepAlive KeepAlive ui/1.0\""},
        {DL_INFO, "header line: \"Content-Length: 2\""},
        {DL_INFO, "header line: \"\""},
        {DL_INFO, "\nok"},
    };
    EXPECT_EQ(leveled, expected);
}

TEST_F(UimsgTest, UsedUpDatagramIsFollowedByTheNextWithinOneParse)
{
    // A datagram's end is not a line's end: "num: 555" and "1234" join into one value.
    EXPECT_EQ(parse({"KeepAlive KeepAlive ui/1.0\nnum: 555", "1234\nstate: 1\n\n"}), 1);
    EXPECT_STREQ(msg.attrs[0].value, "5551234");
    EXPECT_STREQ(msg.attrs[1].name, "state");
    EXPECT_TRUE(socket_empty());

    // A datagram that ends its message leaves the next one for the next parse.
    EXPECT_EQ(parse({"A\nx: 1\n\n", "B\ny: 2\n\n"}), 1);
    EXPECT_STREQ(msg.type, "A");
    EXPECT_FALSE(socket_empty());
    // Nothing is sent here; load() picks up the datagram the previous call left waiting.
    EXPECT_EQ(parse({}), 1);
    EXPECT_STREQ(msg.type, "B");
}

TEST_F(UimsgTest, ReadlineLimits)
{
    send_datagram("abcdefgh\nxy\r");
    load();
    char line[8];
    // Neither refusal consumes anything, as the next read still begins at "a". A size of 1 has
    // room for the terminator alone.
    EXPECT_EQ(conn_readline(&reader, nullptr, 8), nullptr);
    EXPECT_EQ(conn_readline(&reader, line, 1), nullptr);
    // A size of 4 takes three characters and leaves the rest of the line for the next call, which
    // returns "defgh".
    ASSERT_NE(conn_readline(&reader, line, 4), nullptr);
    EXPECT_STREQ(line, "abc");
    ASSERT_NE(conn_readline(&reader, line, sizeof line), nullptr);
    EXPECT_STREQ(line, "defgh");
    // The carriage return goes even though the data ends without a line feed.
    ASSERT_NE(conn_readline(&reader, line, sizeof line), nullptr);
    EXPECT_STREQ(line, "xy");
    EXPECT_EQ(conn_readline(&reader, line, sizeof line), nullptr);
    EXPECT_EQ(reader.left, 0);
}

TEST_F(UimsgTest, ReadCopiesWhatIsThere)
{
    send_datagram("abcdef");
    send_datagram("ghij");
    load();
    char out[16] = {};
    EXPECT_EQ(conn_read(&reader, out, 2), 2);
    EXPECT_EQ(std::string(out, 2), "ab");
    // The rest of the buffer, then one receive for what is still missing.
    EXPECT_EQ(conn_read(&reader, out, 10), 8);
    EXPECT_EQ(std::string(out, 8), "cdefghij");
    EXPECT_EQ(reader.left, 0);
    EXPECT_EQ(conn_read(&reader, out, 10), -1);
    send_datagram("next");
    EXPECT_EQ(conn_read(&reader, out, 10), 4);
    EXPECT_EQ(std::string(out, 4), "next");
    send_datagram("xyz");
    load();
    // The receive for the missing seven bytes finds nothing, but the three already copied are
    // still reported.
    EXPECT_EQ(conn_read(&reader, out, 10), 3);
    EXPECT_EQ(reader.left, 0);
}

}  // namespace
