// The PDU codec against PDUs published outside this project (the "hellohello" DELIVER and
// SUBMIT examples, the 7-digit national SUBMIT) and PDUs built by hand from TS 23.040 and
// 23.038 for each alphabet, address form and concatenation header; malformed PDUs are
// refused with a log line; the reassembly store on virtual time.
#include "gsm/sms_pdu.h"

#include "platform/loop.h"

#include "board_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct handed {
    std::string sender;
    std::string text;
    int missing;
};
std::vector<handed> messages;

void take(const char *sender, const char *text, int missing)
{
    messages.push_back({sender, text, missing});
}

std::string text_of(const sms_deliver &pdu)
{
    char text[SMS_TEXT_SIZE];
    sms_deliver_text(&pdu, text, sizeof text);
    return text;
}

sms_deliver decoded(const char *hex)
{
    sms_deliver pdu;
    EXPECT_EQ(sms_deliver_decode(hex, -1, &pdu), 0) << hex;
    return pdu;
}

class SmsPduTest : public board_fixture {
protected:
    void SetUp() override
    {
        board_fixture::SetUp();
        messages.clear();
        sms_store_set_hand_on(take);
    }
    void TearDown() override
    {
        sms_store_clear();
        sms_store_set_hand_on(nullptr);
        board_fixture::TearDown();
    }
};

TEST_F(SmsPduTest, PublishedDeliverDecodes)
{
    // A service centre address of 7 octets, a sender of type 0xC8, 10 septets.
    const char *pdu = "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37";
    sms_deliver d;
    ASSERT_EQ(sms_deliver_decode(pdu, 28, &d), 0);
    EXPECT_STREQ(d.sender, "27838890001");
    EXPECT_EQ(d.sender_kind, SMS_ADDRESS_OTHER);
    EXPECT_EQ(d.alphabet, SMS_GSM7);
    EXPECT_EQ(d.parts, 0);
    EXPECT_EQ(text_of(d), "hellohello");
    // The module's line ends in a carriage return.
    ASSERT_EQ(sms_deliver_decode((std::string(pdu) + "\r").c_str(), 28, &d), 0);
    EXPECT_EQ(text_of(d), "hellohello");
}

TEST_F(SmsPduTest, AlphabetsAddressesAndConcatenationDecode)
{
    struct {
        const char *name;
        const char *hex;
        const char *sender;
        int kind;
        int alphabet;
        const char *text;
        int parts, part, bits;
        unsigned reference;
    } cases[] = {
        {"international sender, 7-bit",
         "00040B916407281553F80000210102120000000AE8329BFD4697D9EC37", "+46708251358",
         SMS_ADDRESS_INTERNATIONAL, SMS_GSM7, "hellohello", 0, 0, 0, 0},
        {"national sender", "000407A1103254F600002101021200000002C834", "0123456",
         SMS_ADDRESS_NATIONAL, SMS_GSM7, "Hi", 0, 0, 0, 0},
        {"alphanumeric sender", "000410D049B7F9DD1286DD6B00002101021200000002C834", "Info-Bank",
         SMS_ADDRESS_ALPHANUMERIC, SMS_GSM7, "Hi", 0, 0, 0, 0},
        {"extension table",
         "00040B916407281553F800002101021200000016B54D19B4E18537BE0D4ABC496D7A1BE086B27901",
         "+46708251358", SMS_ADDRESS_INTERNATIONAL, SMS_GSM7, "5\u20AC [a]{b}~|^\\", 0, 0, 0, 0},
        {"Greek and Latin letters of the default table",
         "00040B916407281553F80000210102120000000B10C90404080C407BBE1F", "+46708251358",
         SMS_ADDRESS_INTERNATIONAL, SMS_GSM7, "\u0394\u03A6\u0393 @\u00A3\u00A5 \u00E4\u00F6\u00FC",
         0, 0, 0, 0},
        {"8-bit, Latin-1", "00040B916407281553F800042101021200000004636166E9", "+46708251358",
         SMS_ADDRESS_INTERNATIONAL, SMS_8BIT, "caf\u00E9", 0, 0, 0, 0},
        {"8-bit, UTF-8 already", "00040B916407281553F800042101021200000005636166C3A9",
         "+46708251358", SMS_ADDRESS_INTERNATIONAL, SMS_8BIT, "caf\u00E9", 0, 0, 0, 0},
        {"UCS2 Chinese", "00040D91683108108300F0000821010212000000084F60597D4E16754C",
         "+8613800138000", SMS_ADDRESS_INTERNATIONAL, SMS_UCS2, "\u4F60\u597D\u4E16\u754C", 0, 0, 0,
         0},
        {"UCS2 surrogate pair", "00040D91683108108300F0000821010212000000060061D83DDE00",
         "+8613800138000", SMS_ADDRESS_INTERNATIONAL, SMS_UCS2, "a\U0001F600", 0, 0, 0, 0},
        {"concatenated, 8-bit reference, 7-bit text with fill bits",
         "00440B916407281553F80000210102120000000C050003CC0201CC69F99C0E", "+46708251358",
         SMS_ADDRESS_INTERNATIONAL, SMS_GSM7, "first", 2, 1, 8, 0xCC},
        {"concatenated, 16-bit reference, UCS2",
         "00440D91683108108300F00008210102120000000B060804123403024F60597D", "+8613800138000",
         SMS_ADDRESS_INTERNATIONAL, SMS_UCS2, "\u4F60\u597D", 3, 2, 16, 0x1234},
        {"concatenation element with part 0 is ignored",
         "00440B916407281553F80000210102120000000C050003CC0200CC69F99C0E", "+46708251358",
         SMS_ADDRESS_INTERNATIONAL, SMS_GSM7, "first", 0, 0, 0, 0},
        {"other header elements are skipped (port addressing)",
         "00440B916407281553F8000421010212000000"
         "09060504158A00004869",
         "+46708251358", SMS_ADDRESS_INTERNATIONAL, SMS_8BIT, "Hi", 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sms_deliver d = decoded(c.hex);
        EXPECT_STREQ(d.sender, c.sender);
        EXPECT_EQ(d.sender_kind, c.kind);
        EXPECT_EQ(d.alphabet, c.alphabet);
        EXPECT_EQ(text_of(d), c.text);
        EXPECT_EQ(d.parts, c.parts);
        EXPECT_EQ(d.part, c.part);
        EXPECT_EQ(d.reference_bits, c.bits);
        EXPECT_EQ(d.reference, c.reference);
    }
}

TEST_F(SmsPduTest, MalformedPdusAreRefusedWithALogLine)
{
    const char *good = "00040B916407281553F80000210102120000000AE8329BFD4697D9EC37";
    struct {
        const char *name;
        std::string hex;
        int length;
        const char *why;
    } cases[] = {
        {"empty", "", -1, "empty"},
        {"odd number of digits", std::string(good).substr(1), -1, "odd number"},
        {"not hexadecimal", "00040B91640728155XF8", -1, "not hexadecimal"},
        {"longer than any PDU", std::string(400, '0'), -1, "longer than"},
        {"service centre address past the end", "0F91", -1, "service centre"},
        {"reported length differs", good, 27, "length is not"},
        {"an SMS-SUBMIT", "0011000B916407281553F80000AA0AE8329BFD4697D9EC37", -1,
         "not an SMS-DELIVER"},
        {"sender's address past the end", "00040B91640728", -1, "sender's address"},
        {"sender's address over 20 digits", "00041591640728155308", -1, "sender's address"},
        {"cut in the time stamp", "00040B916407281553F8000021010212", -1, "time stamp"},
        {"user data past the end", std::string(good).substr(0, std::string(good).size() - 2), -1,
         "user data past"},
        {"7-bit user data length over 160", "00040B916407281553F8000021010212000000A1E8", -1,
         "user data past"},
        {"header element past the header", "00440B916407281553F8000421010212000000050400030102", -1,
         "past the header's end"},
        {"header past the user data", "00440B916407281553F80004210102120000000209FF", -1,
         "header past"},
        {"concatenation element of the wrong length",
         "00440B916407281553F800042101021200000006050002CC0248", -1, "wrong length"},
        {"odd UCS2 text", "00040B916407281553F800082101021200000003004F60", -1,
         "odd number of octets"},
        {"compressed text", "00040B916407281553F800202101021200000001AA", -1, "compressed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        records.clear();
        sms_deliver d;
        EXPECT_EQ(sms_deliver_decode(c.hex.c_str(), c.length, &d), -1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_NE(records[0].find(c.why), std::string::npos) << records[0];
    }
}

TEST_F(SmsPduTest, PublishedSubmitsAndHandBuiltOnesEncode)
{
    struct {
        const char *name;
        const char *number;
        std::string text;
        std::vector<std::string> hex;
        std::vector<int> lengths;
    } cases[] = {
        {"published: international, 7-bit",
         "+46708251358",
         "hellohello",
         {"0011000B916407281553F80000AA0AE8329BFD4697D9EC37"},
         {23}},
        {"published: national number of 7 digits",
         "1234567",
         "hello",
         {"0011000781214365F70000AA05E8329BFD06"},
         {17}},
        {"UCS2 for text the 7-bit alphabet lacks",
         "+8613800138000",
         "\u4F60\u597D\u4E16\u754C",
         {"0011000D91683108108300F00008AA084F60597D4E16754C"},
         {23}},
        {"service numbers keep * and #", "*100#", "Hi", {"00110005811A00FB0000AA02C834"}, {13}},
        {"7-bit parts of 153 septets; an extension character is not cut",
         "+46708251358",
         std::string(152, 'a') + "\u20AC" + std::string(10, 'b'),
         {"0051000B916407281553F80000AA9F0500032A0201C2E170381C0E87C3E170381C0E87C3E170381C0E87C3"
          "E170381C0E87C3E170381C0E87C3E170381C0E87C3E170381C0E87C3E170381C0E87C3E170381C0E87C3"
          "E170381C0E87C3E170381C0E87C3E170381C0E87C3E170381C0E87C3E170381C0E87C3E170381C0E87C3"
          "E170381C0E87C3E170381C0E87C3E170381C0E87C3E170381C0E8701",
          "0051000B916407281553F80000AA130500032A02023665B1582C168BC562B118"},
         {154, 31}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sms_submit out;
        unsigned reference = c.hex.size() > 1 ? 0x2A : 0;
        ASSERT_EQ(sms_submit_encode(c.number, c.text.c_str(), reference, &out),
                  static_cast<int>(c.hex.size()));
        for (int i = 0; i < out.count; i++) {
            EXPECT_EQ(std::string(out.hex[i]), c.hex[i]) << "part " << i + 1;
            EXPECT_EQ(out.length[i], c.lengths[i]) << "part " << i + 1;
        }
    }
}

TEST_F(SmsPduTest, Ucs2PartsHold67UnitsAndNeverCutASurrogatePair)
{
    std::string text;
    for (int i = 0; i < 66; i++)
        text += "\u042F";
    text += "\U0001F600";
    for (int i = 0; i < 10; i++)
        text += "\u0434";
    sms_submit out;
    ASSERT_EQ(sms_submit_encode("+79161234567", text.c_str(), 7, &out), 2);
    std::string first = "0051000B919761214365F70008AA8A050003070201";
    for (int i = 0; i < 66; i++)
        first += "042F";
    EXPECT_EQ(std::string(out.hex[0]), first);
    std::string second = "0051000B919761214365F70008AA1E050003070202D83DDE00";
    for (int i = 0; i < 10; i++)
        second += "0434";
    EXPECT_EQ(std::string(out.hex[1]), second);
    // 70 units still fit one PDU, 71 do not; 160 septets fit, 161 do not.
    std::string seventy;
    for (int i = 0; i < 70; i++)
        seventy += "\u042F";
    EXPECT_EQ(sms_submit_encode("100", seventy.c_str(), 0, &out), 1);
    EXPECT_EQ(sms_submit_encode("100", (seventy + "\u042F").c_str(), 0, &out), 2);
    EXPECT_EQ(sms_submit_encode("100", std::string(160, 'x').c_str(), 0, &out), 1);
    EXPECT_EQ(sms_submit_encode("100", std::string(161, 'x').c_str(), 0, &out), 2);
    // Beyond SMS_PARTS_MAX parts the text is cut, and the log says so.
    records.clear();
    EXPECT_EQ(sms_submit_encode("100", std::string(153 * 9, 'x').c_str(), 0, &out), SMS_PARTS_MAX);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("cut"), std::string::npos);
}

TEST_F(SmsPduTest, OnlyNumbersAPduCanAddressAreTaken)
{
    for (const char *good : {"100", "+46708251358", "*100#", "12345678901234567890"})
        EXPECT_EQ(sms_number_ok(good), 1) << good;
    for (const char *bad :
         {"", "+", "12,34", "555W1", "\"100\"", "abc", "123456789012345678901", "1+2"}) {
        EXPECT_EQ(sms_number_ok(bad), 0) << bad;
        sms_submit out;
        EXPECT_EQ(sms_submit_encode(bad, "x", 0, &out), -1) << bad;
    }
}

TEST_F(SmsPduTest, EveryEncodedPartIsHexadecimalOnly)
{
    // The module ends a PDU at 0x1A and gives up at 0x1B: neither can come from a text.
    sms_submit out;
    std::string text = "a\x1a\x1b\r\n\"end\"";
    ASSERT_EQ(sms_submit_encode("100", text.c_str(), 0, &out), 1);
    EXPECT_EQ(std::string(out.hex[0]).find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST_F(SmsPduTest, PartsAreReassembledInAnyOrder)
{
    const char *parts[] = {
        "00440B916407281553F800002101021200000011050003420301A061391DF476975920",
        "00440B916407281553F800002101021200000011050003420302E061391D44BFBF5920",
        "00440B916407281553F800002101021200000012050003420303E061391D4447CBCB6517",
    };
    const int orders[][3] = {{0, 1, 2}, {2, 0, 1}, {1, 2, 0}};
    for (const auto &order : orders) {
        SCOPED_TRACE(order[0]);
        messages.clear();
        for (int i : order) {
            EXPECT_TRUE(messages.empty());
            sms_deliver d = decoded(parts[i]);
            sms_store_add(&d);
        }
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].sender, "+46708251358");
        EXPECT_EQ(messages[0].text, "Part one, part two, part three.");
        EXPECT_EQ(messages[0].missing, 0);
        EXPECT_EQ(sms_store_held(), 0);
    }
    // A part that comes twice is dropped; the message is still handed on once.
    messages.clear();
    sms_deliver first = decoded(parts[0]);
    sms_store_add(&first);
    sms_store_add(&first);
    for (int i : {1, 2}) {
        sms_deliver d = decoded(parts[i]);
        sms_store_add(&d);
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Part one, part two, part three.");
}

TEST_F(SmsPduTest, ASurrogatePairSplitBetweenPartsIsJoined)
{
    for (const char *hex : {"00440D91683108108300F00008210102120000000B060804BEEF0202DE000079",
                            "00440D91683108108300F00008210102120000000B060804BEEF02010078D83D"}) {
        sms_deliver d = decoded(hex);
        sms_store_add(&d);
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "x\U0001F600y");
}

TEST_F(SmsPduTest, MessagesAreKeptApartBySenderReferenceAndItsSize)
{
    sms_deliver a = decoded(
        "00440B916407281553F800002101021200000011050003420301A061391DF476975920");
    sms_deliver other_sender = a;
    std::snprintf(other_sender.sender, sizeof other_sender.sender, "+15550001");
    sms_deliver other_bits = a;
    other_bits.reference_bits = 16;
    sms_deliver other_reference = a;
    other_reference.reference = 0x43;
    for (const sms_deliver *d : {&a, &other_sender, &other_bits, &other_reference})
        sms_store_add(d);
    EXPECT_EQ(sms_store_held(), 4);
    EXPECT_TRUE(messages.empty());
}

TEST_F(SmsPduTest, AnIncompleteMessageIsHandedOnAfterFiveMinutes)
{
    sms_deliver second = decoded(
        "00440B916407281553F800002101021200000011050003420302E061391D44BFBF5920");
    sms_store_add(&second);
    loop_advance(SMS_HOLD_MS - 1);
    EXPECT_TRUE(messages.empty());
    loop_advance(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, std::string(SMS_MISSING_PART) + "part two, " + SMS_MISSING_PART);
    EXPECT_EQ(messages[0].missing, 2);
    EXPECT_EQ(sms_store_held(), 0);
    // The part that comes after that starts a message of its own.
    sms_deliver third = decoded(
        "00440B916407281553F800002101021200000012050003420303E061391D4447CBCB6517");
    sms_store_add(&third);
    EXPECT_EQ(sms_store_held(), 1);
}

TEST_F(SmsPduTest, EachMessageHasItsOwnFiveMinutes)
{
    sms_deliver a = decoded(
        "00440B916407281553F800002101021200000011050003420301A061391DF476975920");
    sms_deliver b = a;
    b.reference = 0x99;
    sms_store_add(&a);
    loop_advance(120000);
    sms_store_add(&b);
    loop_advance(SMS_HOLD_MS - 120000);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(sms_store_held(), 1);
    loop_advance(119999);
    EXPECT_EQ(messages.size(), 1u);
    loop_advance(1);
    EXPECT_EQ(messages.size(), 2u);
}

TEST_F(SmsPduTest, TheStoreHoldsABoundedNumberOfMessages)
{
    sms_deliver d = decoded(
        "00440B916407281553F800002101021200000011050003420301A061391DF476975920");
    for (int i = 0; i < SMS_HELD_MAX; i++) {
        d.reference = static_cast<unsigned>(i);
        sms_store_add(&d);
        loop_advance(10);
    }
    EXPECT_TRUE(messages.empty());
    d.reference = 100;
    sms_store_add(&d);
    // The oldest goes on as it is, marked incomplete; the new one takes its place.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].missing, 2);
    EXPECT_EQ(sms_store_held(), SMS_HELD_MAX);
}

TEST_F(SmsPduTest, PartsOfAnOverlongMessageGoOnOneByOne)
{
    sms_deliver d = decoded(
        "00440B916407281553F800002101021200000011050003420301A061391DF476975920");
    d.parts = SMS_PARTS_MAX + 1;
    sms_store_add(&d);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Part one, ");
    EXPECT_EQ(sms_store_held(), 0);
    // A message that stands alone goes on at once.
    sms_deliver alone = decoded("00040D91683108108300F0000821010212000000084F60597D4E16754C");
    sms_store_add(&alone);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].text, "\u4F60\u597D\u4E16\u754C");
}

}  // namespace
