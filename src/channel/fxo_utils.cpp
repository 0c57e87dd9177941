#include "channel/fxo_utils.h"

#include "agent/callback.h"
#include "channel/call_record.h"
#include "channel/fxo.h"
#include "core/coordinator.h"
#include "dialplan/dial_plan.h"
#include "dsp/audio.h"
#include "group/cli.h"
#include "platform/log.h"
#include "platform/store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// NUMBER_SIZE and PASSWORD_SIZE include the terminating zero; ADDRESS_CHARS does not.
enum { NUMBER_SIZE = 128, PASSWORD_SIZE = 32, ADDRESS_CHARS = 31 };

bool configured(const char *value)
{
    return value && *value;
}

// A missing setting equals nothing, so a negated test is true when the setting is absent.
bool setting_is(const char *key, const char *wanted)
{
    const char *value = getsyscfg(key);
    return value && std::strcmp(value, wanted) == 0;
}

// Unset or non-numeric text gives 0, which the switches below treat as off.
int setting_int(const char *key)
{
    const char *value = getsyscfg(key);
    return value ? std::atoi(value) : 0;
}

// The array reference keeps the size known, so sizeof yields 32 rather than the size of a pointer.
// A 40-character password is cut to 31.
const char *password_from(const char *key, char (&buffer)[PASSWORD_SIZE])
{
    const char *value = getsyscfg(key);
    if (!configured(value))
        return nullptr;
    std::snprintf(buffer, sizeof buffer, "%s", value);
    return buffer;
}

}  // namespace

void send_call_party_id(fxo_channel *channel)
{
    if (setting_is("ENDPOINT_TYPE", "H323") || !channel->caller_id)
        return;
    // Fits exactly: 5 for "RPID ", at most 127 characters and the zero make 133, so the length
    // returned is never more than what was stored.
    char text[5 + NUMBER_SIZE];
    int length = std::snprintf(text, sizeof text, "RPID %.127s", channel->caller_id);
    // Freed and nulled so that a second number in the same call does not send the identity again.
    std::free(channel->caller_id);
    channel->caller_id = nullptr;
    unix_write(channel, text, length);
}

int fxo_mode_predefined_dial(fxo_channel *channel)
{
    if (!configured(get_syscfg("L%d_FW_NUM_TO_VOIP", channel->id + 1)))
        return 0;
    channel->in_use = 2;
    unix_write(channel, "hd", 2);
    send_call_party_id(channel);
    // Read again: the store's text is only good until the next look-up.
    char number[NUMBER_SIZE] = {};
    const char *value = get_syscfg("L%d_FW_NUM_TO_VOIP", channel->id + 1);
    if (value)
        std::snprintf(number, sizeof number, "%s", value);
    unix_write(channel, number, static_cast<int>(std::strlen(number)));
    call_record_dialled(channel, nullptr, number);
    channel->preset_dialed = 1;
    keepAlive(channel->cli);
    return 1;
}

int fxo_dial_out(fxo_channel *channel, char *digits)
{
    if (!digits || !*digits)
        return -1;
    send_call_party_id(channel);
    char keyed[DIAL_NUMBER_SIZE];
    std::snprintf(keyed, sizeof keyed, "%s", digits);

    static char plan[DIGIT_MAP_SIZE];
    std::memset(plan, 0, sizeof plan);
    if (use_load_digit_map() == 1) {
        char part[DIAL_PLAN_SIZE];
        get_voip_dial_plan(channel->id, part);
        get_digit_map(plan, part);
    } else {
        get_voip_dial_plan(channel->id, plan);
    }
    int result = dial_plan_matching(digits, plan, channel->matched_rule, DIAL_NUMBER_SIZE);
    if (result > 1)
        result = handle_star_cmd(channel, digits);
    std::memset(channel->matched_rule, 0, sizeof channel->matched_rule);
    channel->exact_matched = 0;
    DEBUG_LOG(DL_INFO, "res=%d fxo dial out%s", result, digits);
    if (result > 1)
        return 0;
    call_record_dialled(channel, keyed, digits);
    return unix_write(channel, digits, static_cast<int>(std::strlen(digits)));
}

// The whole text must match, so "*00#" is not a command. The 2 it returns is what fxo_dial_out
// tests for as above 1.
int handle_star_cmd(fxo_channel *channel, const char *digits)
{
    static const struct {
        const char *command;
        const char *key;
        const char *language;
    } commands[] = {
        {"*00", "@eth0_ip", "zh_CN"},
        {"*01", "@eth0_ip", "en_US"},
        {"*02", "@eth1_ip", "zh_CN"},
    };
    for (const auto &c : commands) {
        if (std::strcmp(digits, c.command) == 0) {
            get_ip_addr(channel, c.key, c.language);
            return 2;
        }
    }
    return 0;
}

void get_ip_addr(fxo_channel *channel, const char *key, const char *language)
{
    // With no address found, "0" is spoken, so the caller still hears something.
    char text[ADDRESS_CHARS + 1] = "0";
    const char *address;
    if (std::strcmp(key, "@eth0_ip") == 0) {
        // The outside address is the dial-up link's when there is one, else the LAN port's.
        address = getsyscfg("@ppp0_ip");
        if (!configured(address)) {
            char device[64] = {};
            const char *name = getsyscfg("LAN_PORT_DEV");
            if (configured(name)) {
                // The name is copied because the next look-up may overwrite it; "eth0" then leads
                // to the key "@eth0_ip".
                std::snprintf(device, sizeof device, "%s", name);
                address = get_syscfg("@%s_ip", device);
            }
        }
    } else {
        address = getsyscfg(key);
    }
    if (configured(address))
        std::snprintf(text, sizeof text, "%s", address);

    if (!language)
        language = getsyscfg("LANG");
    // Must be set before playing starts, as the DSP channel carries the language.
    std::snprintf(channel->dsp.lang, sizeof channel->dsp.lang, "%s", language ? language : "");
    dsp_play_digit(&channel->dsp, text);
}

// With SIP and "SIP_183" unset this gives 1; any other endpoint type gives 0.
int have_183()
{
    return setting_is("ENDPOINT_TYPE", "SIP") && !setting_is("SIP_183", "1");
}

int disable_out()
{
    return setting_int("L1_DISABLE_OUT");
}

int disable_in()
{
    return setting_int("L1_DISABLE_IN");
}

// Each password function has its own static buffer, so both results can be held together, but a
// repeated call overwrites its earlier text.
const char *voip_auth_passwd()
{
    static char buffer[PASSWORD_SIZE];
    return password_from("L1_FW_TO_PSTN_PASSWD", buffer);
}

const char *pstn_auth_passwd()
{
    static char buffer[PASSWORD_SIZE];
    return password_from("L1_FW_TO_VOIP_PASSWD", buffer);
}

int password_matches(const char *keyed, const char *password)
{
    // Every byte of both buffers' span is looked at, past the ends as zeros: no early exit.
    size_t keyed_len = std::strlen(keyed), password_len = std::strlen(password);
    // "12" against "123" already differs here; "12" against "13" differs in the loop, where '2' ^
    // '3' leaves 1. No later step can clear a bit once it is set.
    unsigned diff = keyed_len != password_len;
    for (size_t i = 0; i < ATA_SM_TEXT; i++) {
        unsigned a = i < keyed_len ? static_cast<unsigned char>(keyed[i]) : 0;
        unsigned b = i < password_len ? static_cast<unsigned char>(password[i]) : 0;
        diff |= a ^ b;
    }
    return diff == 0;
}
