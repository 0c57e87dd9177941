// The channel registry and the settings helpers of start-up.
#include "channel/fxo.h"
#include "core/coordinator.h"
#include "platform/store.h"

#include "board_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Poses as a line_led in the event test. The state machine sits first because the struct's address
// is what gets stored in a channel's led pointer, and the handler casts the object it receives
// straight back to this type.
struct seen_by {
    ata_state_machine sm;
    std::vector<std::string> *log;
    std::string name;
};

int note_event(void *o, const char *event, void *)
{
    seen_by *s = static_cast<seen_by *>(o);
    s->log->push_back(s->name + ":" + event);
    return 0;
}

// The entry of null pointers ends the table, which carries no length.
const state_entry listening[] = {{"SYNC", note_event}, {nullptr, nullptr}};

class RegistryTest : public board_fixture {
protected:
    void SetUp() override
    {
        board_fixture::SetUp();
        std::memset(lines, 0, sizeof lines);
        for (int i = 0; i < 4; i++)
            lines[i].id = i;
    }
    fxo_channel lines[4];
};

TEST_F(RegistryTest, RegisterKeepsTheFirstChannelOfASlot)
{
    // Registering the same pointer twice is harmless and returns the id again, while a different
    // pointer for an occupied slot is refused.
    EXPECT_EQ(register_channel(2, 1, &lines[2]), 2);
    EXPECT_EQ(register_channel(2, 1, &lines[2]), 2);
    EXPECT_EQ(register_channel(2, 1, &lines[3]), -1);
    EXPECT_EQ(get_channel_by_id(2), &lines[2]);
    for (int id : {-1, 8, 1000})
        EXPECT_EQ(register_channel(id, 1, &lines[0]), -1) << id;
    // Slots run from 0 to 7. Ids 0 and 7 are valid but empty, -1 and 8 lie outside the range, and
    // a lookup answers null for both kinds.
    for (int id : {-1, 0, 7, 8})
        EXPECT_EQ(get_channel_by_id(id), nullptr) << id;
    EXPECT_EQ(unregister_channel(3), -1);
    EXPECT_EQ(unregister_channel(2), 0);
    EXPECT_EQ(get_channel_by_id(2), nullptr);
    EXPECT_EQ(register_channel(2, 1, &lines[3]), 2);
}

TEST_F(RegistryTest, LoginQueries)
{
    for (int i = 0; i < 4; i++)
        register_channel(i, 1, &lines[i]);
    EXPECT_EQ(has_login_line(), 0);
    EXPECT_EQ(get_login_state_by_line(2), 0);
    lines[2].login = 1;
    EXPECT_EQ(get_login_state_by_line(2), 1);
    EXPECT_EQ(get_login_state_by_line(5), 0);
    EXPECT_EQ(has_login_line(), 1);
    // The whole sequence, registrations and both kinds of query included, leaves exactly one
    // message.
    EXPECT_EQ(records, std::vector<std::string>({"channel2 login"}));
}

TEST_F(RegistryTest, EventsReachChannelsAndLeds)
{
    std::vector<std::string> got;
    seen_by leds[2] = {{{}, &got, "led0"}, {{}, &got, "led2"}};
    for (seen_by &l : leds)
        l.sm.state_table = listening;
    for (int i = 0; i < 4; i++)
        register_channel(i, 1, &lines[i]);
    lines[0].led = reinterpret_cast<line_led *>(&leds[0]);
    lines[2].led = reinterpret_cast<line_led *>(&leds[1]);
    emit_event_to_all_leds("SYNC", nullptr);
    EXPECT_EQ(got, std::vector<std::string>({"led0:SYNC", "led2:SYNC"}));

    got.clear();
    const state_entry count_table[] = {{"HookUp",
                                        [](void *o, const char *, void *) {
                                            fxo_channel *c = static_cast<fxo_channel *>(o);
                                            c->in_use++;
                                            return 0;
                                        }},
                                       {nullptr, nullptr}};
    for (int i = 0; i < 4; i++)
        lines[i].machine.state_table = count_table;
    emit_event_to_all_channels(1, "HookUp", nullptr);
    std::vector<int> in_use;
    for (fxo_channel &c : lines)
        in_use.push_back(c.in_use);
    EXPECT_EQ(in_use, std::vector<int>({1, 0, 1, 1}));
    emit_event_to_all_channels(-1, "HookUp", nullptr);
    EXPECT_EQ(lines[1].in_use, 1);
}

TEST_F(RegistryTest, AllLinesIdle)
{
    EXPECT_EQ(all_lines_idle(), 1);  // nothing registered
    for (int i = 0; i < 4; i++)
        register_channel(i, 1, &lines[i]);
    EXPECT_EQ(all_lines_idle(), 1);
    lines[3].in_use = 2;
    EXPECT_EQ(all_lines_idle(), 0);
    lines[3].in_use = 0;
    EXPECT_EQ(all_lines_idle(), 1);
}

TEST_F(RegistryTest, TelportNeverAsksForMoreThanEightChannels)
{
    struct {
        const char *value;  // null: not set
        int channels;
    } cases[] = {
        {nullptr, 4}, {"", 4},           {"0x2", 2},
        {"1", 1},     {"8", 8},          {"9", 8},
        {"0", 0},     {"4294967296", 8}, {"99999999999999999999999", 8},
        {"-1", 8},
    };
    for (const auto &c : cases) {
        if (c.value)
            setsyscfg("TELPORT", c.value);
        else
            store_unset("TELPORT");
        EXPECT_EQ(telport_channels(), c.channels) << (c.value ? c.value : "(absent)");
    }
}

TEST_F(RegistryTest, GetSyscfgFormatsTheKeyAndCutsItAt254)
{
    setsyscfg("L2_FW_NUM_TO_VOIP", "5551234");
    EXPECT_STREQ(get_syscfg("L%d_FW_NUM_TO_VOIP", 1 + 1), "5551234");
    // The formatted key would be 254 + 5 = 259 characters long. Cut at 254 it loses exactly EXTRA
    // and matches the key stored above.
    std::string key(254, 'K');
    setsyscfg(key.c_str(), "long");
    EXPECT_STREQ(get_syscfg("%sEXTRA", key.c_str()), "long");
    EXPECT_EQ(get_syscfg("L%d_UNSET", 3), nullptr);
}

}  // namespace
