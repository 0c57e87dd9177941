#include "channel/fxo_state.h"

#include "agent/callback.h"
#include "channel/call_record.h"
#include "channel/fxo.h"
#include "channel/fxo_utils.h"
#include "core/coordinator.h"
#include "dialplan/dial_plan.h"
#include "dsp/audio.h"
#include "gsm/console.h"
#include "gsm/gsm.h"
#include "platform/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

constexpr const char *DIAL = "FXO DIAL STATE";
constexpr const char *PSTN_AUTH = "PSTN AUTH STATE";
constexpr const char *VOIP_AUTH = "VOIP AUTH STATE";
constexpr const char *USER_DIALING = "FXO USER DIALING STATE";

// How long each wait of a call lasts.
constexpr int FIRST_DIGIT_WAIT = ata_seconds(30);  // a GSM caller's first digit
constexpr int NEXT_DIGIT_WAIT = ata_seconds(5);    // then the number is taken as complete
constexpr int NUMBER_AFTER_PASSWORD_WAIT = ata_seconds(15);
constexpr int NUMBER_AFTER_BUSY_WAIT = ata_seconds(15);
constexpr int ANSWER_WAIT = ata_seconds(60);    // the called party, after a number with '#'
constexpr int NEXT_RING_WAIT = ata_seconds(6);  // the module rings every few seconds
constexpr int PASSWORD_KEY_WAIT = ata_seconds(15);
constexpr int PASSWORD_PROMPT_DELAY = ata_ms(1500);    // after the agent's dial tone
constexpr int WRONG_PASSWORD_PROMPT = ata_seconds(2);  // heard before the call ends
constexpr int MODULE_ANSWER_WAIT = ata_seconds(12);    // the module's answer to AT+CPAS
constexpr int PASSWORD_TONE_DELAY = ata_ms(500);
constexpr int DIAL_TONE_STEP = ata_seconds(2);  // the VoIP caller's dial tone is renewed
constexpr int AUTO_DIAL_WAIT = ata_seconds(5);  // after a VoIP caller's last key

constexpr state_desc CALLING = {"FXO CALLING STATE", fxo_calling_state, nullptr, ATA_NO_TIMEOUT,
                                nullptr};
constexpr state_desc CALLING_UNTIL_ANSWER = {"FXO CALLING STATE", fxo_calling_state, nullptr,
                                             ANSWER_WAIT, nullptr};
constexpr state_desc STAR_CMD = {"STAR CMD STATE", star_cmd_state, nullptr, ATA_NO_TIMEOUT,
                                 nullptr};
constexpr state_desc WAITING_ANSWER = {"FXO WAITING ANSWER STATE", fxo_waiting_answer_state,
                                       nullptr, NEXT_RING_WAIT, nullptr};
constexpr state_desc PSTN_AUTH_KEYS = {PSTN_AUTH, pstn_auth_state, nullptr, PASSWORD_KEY_WAIT,
                                       nullptr};
constexpr state_desc PSTN_AUTH_PROMPT_DUE = {PSTN_AUTH, pstn_auth_state, nullptr,
                                             PASSWORD_PROMPT_DELAY, "PSTNAuth"};
constexpr state_desc PSTN_AUTH_REFUSED = {PSTN_AUTH, pstn_auth_state, nullptr,
                                          WRONG_PASSWORD_PROMPT, "AuthFail"};
constexpr state_desc DIAL_FIRST_DIGIT = {DIAL, fxo_dial_state, "fxo_dial_state", FIRST_DIGIT_WAIT,
                                         nullptr};
constexpr state_desc DIAL_NEXT_DIGIT = {DIAL, fxo_dial_state, "fxo_dial_state", NEXT_DIGIT_WAIT,
                                        nullptr};
constexpr state_desc DIAL_AFTER_PASSWORD = {DIAL, fxo_dial_state, "fxo_dial_state",
                                            NUMBER_AFTER_PASSWORD_WAIT, nullptr};
constexpr state_desc DIAL_AFTER_BUSY = {DIAL, fxo_dial2_state, "fxo_dial2_state",
                                        NUMBER_AFTER_BUSY_WAIT, nullptr};
constexpr state_desc PREPARE_OUTGOING = {"PREPARE OUTGOING CALL STATE", prepare_outgoing_call_state,
                                         nullptr, MODULE_ANSWER_WAIT, nullptr};
constexpr state_desc VOIP_AUTH_TONE_DUE = {VOIP_AUTH, voip_auth_state, nullptr, PASSWORD_TONE_DELAY,
                                           "VoIPAuthToneStart"};
constexpr state_desc VOIP_AUTH_KEYS = {VOIP_AUTH, voip_auth_state, nullptr, PASSWORD_KEY_WAIT,
                                       nullptr};
// Two tables: the VoIP call not answered yet, or answered at once.
constexpr state_desc USER_DIALING_TONE = {USER_DIALING, voip_user_dialing_state,
                                          "voip_user_dialing_state", DIAL_TONE_STEP, "DIAL_TONE"};
constexpr state_desc USER_DIALING_NEXT_KEY = {USER_DIALING, voip_user_dialing_state,
                                              "voip_user_dialing_state", AUTO_DIAL_WAIT,
                                              "AutoDialOut"};
constexpr state_desc USER_DIALING2_TONE = {USER_DIALING, voip_user_dialing2_state,
                                           "voip_user_dialing2_state", DIAL_TONE_STEP, "DIAL_TONE"};
constexpr state_desc USER_DIALING2_NEXT_KEY = {USER_DIALING, voip_user_dialing2_state,
                                               "voip_user_dialing2_state", AUTO_DIAL_WAIT,
                                               "AutoDialOut"};

fxo_channel *line(void *object)
{
    return static_cast<fxo_channel *>(object);
}

// The buffer is shared by passwords and numbers in both directions. A load with clear_digits set
// to 1 wipes it, so text obtained here must be used before that load.
char *digits_of(fxo_channel *channel)
{
    return channel->machine.digits;
}

void go_idle(fxo_channel *channel)
{
    call_record_end(channel);
    channel->prompt_after_answer = nullptr;
    gsm_line_idle(channel);
    ata_enter_state(channel, FXO_IDLE, ATA_CLEAR_DIGITS);
}

// The module has answered the GSM call: a prompt that waited for it starts now.
void play_waiting_prompt(void *object)
{
    fxo_channel *channel = line(object);
    const char *prompt = channel->prompt_after_answer;
    channel->prompt_after_answer = nullptr;
    if (prompt)
        ivr(&channel->dsp, prompt, 0);
}

// Answers the GSM call; prompt, when given, plays once the answer has reached the module.
void answer_gsm(fxo_channel *channel, const char *prompt = nullptr)
{
    channel->prompt_after_answer = prompt;
    gsm_answer_call(channel, play_waiting_prompt, channel);
}

void go_calling(fxo_channel *channel, const state_desc &calling = CALLING)
{
    ata_enter_state(channel, calling, ATA_CLEAR_DIGITS);
}

// The agent takes short texts: "hd" answers the VoIP leg and "hu" hangs it up. The length goes
// without the terminating zero.
void tell_agent(fxo_channel *channel, const char *text)
{
    unix_write(channel, text, static_cast<int>(std::strlen(text)));
}

void tone(fxo_channel *channel, uint32_t word)
{
    gen_tone(&channel->dsp, word);
}

// The key of a key event; 0 for an event without its text.
char key_of(void *arg)
{
    const char *text = static_cast<const char *>(arg);
    return text ? text[0] : '\0';
}

// A key that arrives when the buffer is full is dropped; the handler goes on as if stored.
void append_key(fxo_channel *channel, char key)
{
    char *digits = digits_of(channel);
    size_t length = std::strlen(digits);
    // One byte stays reserved for the terminator: the last key accepted lands at index ATA_SM_TEXT
    // - 2 and the zero at ATA_SM_TEXT - 1. A zero key, from an event without text, changes
    // nothing.
    if (key && length < ATA_SM_TEXT - 1) {
        digits[length] = key;
        digits[length + 1] = '\0';
    }
}

// A VoIP call that ends while its caller keys a password or a number must not leave the
// DSP listening on the VoIP side, nor the line taking keys only from the agent: the next
// call's keys would never be heard.
void stop_voip_keys(fxo_channel *channel)
{
    // Calls that never took keys from the VoIP side skip the DSP change. The test reads
    // user_dialing, so callers must run this before they zero that field.
    if (!channel->voip_auth && !channel->user_dialing)
        return;
    channel->voip_auth = 0;
    channel->agent_keys = 0;
    dtmf_decode_detect(channel->dsp.ctl_fd, 0);
}

// The GSM leg to number; a number the module refuses ends the call rather than leaving the
// VoIP caller waiting for an answer that cannot come.
void dial_gsm(fxo_channel *channel, const char *number)
{
    if (gsm_dial(channel, number) < 0) {
        DEBUG_LOG(DL_FAIL, "FAILED");
        call_record_note(channel, "gateway", "no-number");
        release_call(channel, "GSMDial", nullptr);
        return;
    }
    call_record_dialled(channel, number == digits_of(channel) ? number : nullptr, number);
    go_calling(channel);
}

// Ends only the password phase and, unlike stop_voip_keys, does so without testing the flags. If
// the caller must still key a number, start_pstn_call turns detection on again.
void end_voip_auth(fxo_channel *channel)
{
    dtmf_decode_detect(channel->dsp.ctl_fd, 0);
    channel->voip_auth = 0;
    channel->agent_keys = 0;
}

int user_dialing_key(fxo_channel *channel, void *arg, const state_desc &next_key)
{
    tone(channel, TONE_NONE_VOIP);
    append_key(channel, key_of(arg));
    if (match_dial_rule(channel, digits_of(channel), 0)) {
        DEBUG_LOG(DL_INFO, "GSM dial out: %s", digits_of(channel));
        dtmf_decode_detect(channel->dsp.ctl_fd, 0);
        channel->user_dialing = 0;
        dial_gsm(channel, digits_of(channel));
    } else {
        ata_enter_state(channel, next_key, ATA_KEEP_DIGITS);
    }
    return 0;
}

int user_dialing_tick(fxo_channel *channel, const state_desc &tone_step)
{
    tone(channel, TONE_NONE_VOIP);
    tone(channel, TONE_VOIP_DIAL);
    if (++channel->user_dialing > 15)
        return release_call(channel, "DIAL_TONE", nullptr);
    ata_enter_state(channel, tone_step, ATA_CLEAR_DIGITS);
    return 0;
}

}  // namespace

constexpr state_entry fxo_idle_state[] = {
    {"GSMIncoming", gsm_incoming}, {"IPPINFO_RG", voip_ring}, {"GateWayFW", gateway_forward},
    {"GSMDropCall", release_call}, {nullptr, nullptr},
};

constexpr state_entry fxo_calling_state[] = {
    {"GSMIncoming", gsm_ring_in_call},
    {"DTMFKeyPress", dtmf_key_press_in_calling},
    {"StarKeyPress", dtmf_key_press_in_calling},
    {"PoundKeyPress", dtmf_key_press_in_calling},
    {"OnTimedOut", release_call},
    {"IPPINFO_BZ_TONE", voip_busy},
    {"IPPINFO_IDLE", release_call},
    {"IPPINFO_SS", voip_stop_sound},
    {"IPPINFO_WT_TONE", voip_ringback},
    {"GSMDropCall", release_call},
    {"IPPINFO_CNT", voip_connected},
    {"IPPINFO_MUSIC", voip_music},
    {"GSMInCalling", gsm_call_connected},
    {nullptr, nullptr},
};

constexpr state_entry star_cmd_state[] = {
    {"IPPINFO_BZ_TONE", voip_busy},
    {"IPPINFO_IDLE", release_call},
    {"GSMDropCall", release_call},
    {nullptr, nullptr},
};

constexpr state_entry fxo_waiting_answer_state[] = {
    {"GSMIncoming", gsm_ring_again},
    {"GSMDropCall", release_call},
    {"OnTimedOut", release_call},
    {"IPPINFO_BZ_TONE", voip_busy},
    {"IPPINFO_IDLE", release_call},
    {"IPPINFO_CNT", voip_connected},
    {nullptr, nullptr},
};

constexpr state_entry pstn_auth_state[] = {
    {"OnTimedOut", pstn_auth_timeout},
    {"DTMFKeyPress", dtmf_key_press_in_pstn_auth},
    {"StarKeyPress", dtmf_key_press_in_pstn_auth},
    {"PoundKeyPress", pound_key_press_in_pstn_auth},
    {"IPPINFO_BZ_TONE", voip_busy},
    {"IPPINFO_DL_TONE", pstn_auth_dial_tone},
    {"IPPINFO_IDLE", release_call},
    {"GSMDropCall", release_call},
    {"PSTNAuth", pstn_auth_prompt},
    {"AuthFail", release_call},
    {nullptr, nullptr},
};

constexpr state_entry fxo_dial_state[] = {
    {"OnTimedOut", dial_timeout},
    {"DTMFKeyPress", dtmf_key_press},
    {"StarKeyPress", star_key_press_in_dial},
    {"PoundKeyPress", pound_key_press_in_dial},
    {"IPPINFO_DL_TONE", voip_dial_tone},
    {"IPPINFO_WT_TONE", voip_ringback},
    {"IPPINFO_BZ_TONE", voip_busy},
    {"IPPINFO_IDLE", release_call},
    {"IPPINFO_SS", voip_stop_sound},
    {"GSMDropCall", release_call},
    {nullptr, nullptr},
};

// The same rows as fxo_dial_state: loaded after a busy preset number with its own timeout,
// left for fxo_dial_state at the first key.
constexpr state_entry fxo_dial2_state[] = {
    {"OnTimedOut", dial_timeout},
    {"DTMFKeyPress", dtmf_key_press},
    {"StarKeyPress", star_key_press_in_dial},
    {"PoundKeyPress", pound_key_press_in_dial},
    {"IPPINFO_DL_TONE", voip_dial_tone},
    {"IPPINFO_WT_TONE", voip_ringback},
    {"IPPINFO_BZ_TONE", voip_busy},
    {"IPPINFO_IDLE", release_call},
    {"IPPINFO_SS", voip_stop_sound},
    {"GSMDropCall", release_call},
    {nullptr, nullptr},
};

constexpr state_entry prepare_outgoing_call_state[] = {
    {"GSMIdle", gsm_idle_for_call},    {"GSMInUsed", gsm_busy_reject},
    {"GSMInCalling", gsm_busy_reject}, {"OnTimedOut", gsm_busy_reject},
    {"IPPINFO_IDLE", release_call},    {nullptr, nullptr},
};

constexpr state_entry voip_auth_state[] = {
    {"DTMFKeyPress", dtmf_key_press_in_voip_auth},
    {"StarKeyPress", dtmf_key_press_in_voip_auth},
    {"PoundKeyPress", pound_key_press_in_voip_auth},
    {"IPPINFO_BZ_TONE", voip_busy},
    {"IPPINFO_IDLE", release_call},
    {"VoIPAuthToneStart", voip_auth_tone_start},
    {"OnTimedOut", voip_auth_timeout},
    {"GSMDropCall", release_call},
    {nullptr, nullptr},
};

// The VoIP call is not answered yet: its party's answer counts.
constexpr state_entry voip_user_dialing_state[] = {
    {"DTMFKeyPress", dtmf_key_press_in_user_dialing},
    {"StarKeyPress", dtmf_key_press_in_user_dialing},
    {"PoundKeyPress", gsm_call_out},
    {"IPPINFO_BZ_TONE", voip_busy},
    {"AutoDialOut", gsm_call_out},
    {"IPPINFO_IDLE", release_call},
    {"IPPINFO_CNT", voip_connected},
    {"GSMInCalling", gsm_call_connected},
    {"DIAL_TONE", dial_tone_tick},
    {nullptr, nullptr},
};

// The VoIP call was answered at once.
constexpr state_entry voip_user_dialing2_state[] = {
    {"DTMFKeyPress", dtmf_key_press_in_user_dialing2},
    {"StarKeyPress", dtmf_key_press_in_user_dialing2},
    {"PoundKeyPress", gsm_call_out},
    {"IPPINFO_BZ_TONE", voip_busy},
    {"AutoDialOut", gsm_call_out},
    {"IPPINFO_IDLE", release_call},
    {"GSMInCalling", gsm_call_connected},
    {"DIAL_TONE", dial_tone_tick2},
    {nullptr, nullptr},
};

static_assert(ata_timeouts_taken({FXO_IDLE, CALLING, CALLING_UNTIL_ANSWER, STAR_CMD, WAITING_ANSWER,
                                  PSTN_AUTH_KEYS, PSTN_AUTH_PROMPT_DUE, PSTN_AUTH_REFUSED,
                                  DIAL_FIRST_DIGIT, DIAL_NEXT_DIGIT, DIAL_AFTER_PASSWORD,
                                  DIAL_AFTER_BUSY, PREPARE_OUTGOING, VOIP_AUTH_TONE_DUE,
                                  VOIP_AUTH_KEYS, USER_DIALING_TONE, USER_DIALING_NEXT_KEY,
                                  USER_DIALING2_TONE, USER_DIALING2_NEXT_KEY}));

// What ended the call, by the event that releases it; the module's own report of a
// dropped GSM leg is noted before this.
void note_release(fxo_channel *channel, const char *event)
{
    static const struct {
        const char *event, *ended_by, *reason;
    } causes[] = {
        {"IPPINFO_IDLE", "voip", nullptr},      {"GSMDropCall", "gsm", nullptr},
        {"OnTimedOut", "timeout", "no-answer"}, {"AuthFail", "refused", "wrong-password"},
        {"DIAL_TONE", "timeout", "no-number"},  {"AutoDialOut", "timeout", "no-number"},
        {"PoundKeyPress", "voip", "no-number"},
    };
    for (const auto &c : causes)
        if (event && std::strcmp(event, c.event) == 0)
            call_record_note(channel, c.ended_by, c.reason);
}

int release_call(void *object, const char *event, void *)
{
    fxo_channel *channel = line(object);
    note_release(channel, event);
    std::memset(channel->forward_number, 0, sizeof channel->forward_number);
    stop_voip_keys(channel);
    channel->user_dialing = 0;
    tone(channel, TONE_NONE_VOIP);
    dsp_stop_music(&channel->dsp);
    fxo_hook_down(channel);
    gsm_hang_up(channel);
    go_idle(channel);
    return 0;
}

int voip_busy(void *object, const char *, void *)
{
    fxo_channel *channel = line(object);
    tone(channel, TONE_NONE_VOIP);
    if (channel->preset_dialed) {
        // The preset VoIP number is busy: the GSM caller may key another one.
        tell_agent(channel, "hu");
        pstn_user_dial(channel);
        ata_enter_state(channel, DIAL_AFTER_BUSY, ATA_CLEAR_DIGITS);
    } else {
        call_record_note(channel, "voip", "busy");
        stop_voip_keys(channel);
        channel->user_dialing = 0;
        fxo_hook_down(channel);
        gsm_hang_up(channel);
        go_idle(channel);
    }
    return 0;
}

int voip_connected(void *object, const char *, void *)
{
    fxo_channel *channel = line(object);
    call_record_answered(channel, CALL_SIDE_VOIP);
    fxo_hook_up(channel, 1);
    answer_gsm(channel);
    go_calling(channel);
    return 0;
}

int gsm_call_connected(void *object, const char *, void *)
{
    fxo_channel *channel = line(object);
    call_record_answered(channel, CALL_SIDE_GSM);
    tell_agent(channel, "hd");
    go_calling(channel);
    return 0;
}

// Silences the line without loading a state, so the same events stay valid.
int voip_stop_sound(void *object, const char *, void *)
{
    fxo_channel *channel = line(object);
    tone(channel, TONE_NONE);
    dsp_stop_music(&channel->dsp);
    return 0;
}

int voip_ringback(void *object, const char *, void *)
{
    tone(line(object), TONE_RINGING);
    return 0;
}

int voip_music(void *object, const char *, void *)
{
    ivr(&line(object)->dsp, "/usr/au/music", 1);
    return 0;
}

// Passes a key pressed during a call on to the agent. With in-band DTMF the tones already travel
// in the audio, and sending the key as well would make it count twice.
int dtmf_key_press_in_calling(void *object, const char *, void *arg)
{
    if (inband_dtmf() == 1)
        return 0;
    char key = key_of(arg);
    if (!key)
        return -1;
    DEBUG_LOG(DL_INFO, "Key=%c", key);
    // One byte with its length; no terminator is sent.
    unix_write(line(object), &key, 1);
    return 0;
}

int gsm_ring_in_call(void *object, const char *event, void *arg)
{
    fxo_channel *channel = line(object);
    // A GSM call forwarded to the preset number rings on until its answer reaches the
    // module; taking such a ring for a new call would send the number again mid-call and
    // drop the answered call when the rings stop.
    if (channel->in_use) {
        DEBUG_LOG(DL_INFO, "channel %d: ring of the call in progress", channel->id);
        return 0;
    }
    return gsm_incoming(channel, event, arg);
}

int gsm_incoming(void *object, const char *, void *)
{
    fxo_channel *channel = line(object);
    const char *password = pstn_auth_passwd();
    call_record_begin(channel, CALL_GSM_TO_VOIP, channel->caller_id);
    if (!channel->login) {
        call_record_note(channel, "gateway", "not-registered");
        tone(channel, TONE_NONE_VOIP);
        answer_gsm(channel, "/usr/au/login_fail");
        ata_enter_state(channel, DIAL_FIRST_DIGIT, ATA_CLEAR_DIGITS);
        return -1;
    }
    std::memset(channel->prefix_rule, 0, sizeof channel->prefix_rule);
    std::memset(channel->complete_rule, 0, sizeof channel->complete_rule);
    std::memset(channel->matched_rule, 0, sizeof channel->matched_rule);
    channel->exact_matched = 0;
    if (password) {
        call_record_password_asked(channel);
        fxo_hook_up(channel, 1);
        answer_gsm(channel);
        ata_enter_state(channel, PSTN_AUTH_KEYS, ATA_CLEAR_DIGITS);
    } else if (fxo_mode_predefined_dial(channel) == 0) {
        pstn_user_dial(channel);
    } else {
        // The GSM call keeps ringing until the VoIP party answers.
        ata_enter_state(channel, WAITING_ANSWER, ATA_CLEAR_DIGITS);
    }
    return 0;
}

void pstn_user_dial(fxo_channel *channel)
{
    fxo_hook_up(channel, 1);
    answer_gsm(channel);
    ata_enter_state(channel, DIAL_FIRST_DIGIT, ATA_CLEAR_DIGITS);
}

int gsm_ring_again(void *object, const char *, void *)
{
    ata_enter_state(object, WAITING_ANSWER, ATA_CLEAR_DIGITS);
    return 0;
}

int pstn_auth_dial_tone(void *object, const char *, void *)
{
    ata_enter_state(object, PSTN_AUTH_PROMPT_DUE, ATA_KEEP_DIGITS);
    return 0;
}

int pstn_auth_prompt(void *object, const char *, void *)
{
    fxo_channel *channel = line(object);
    tone(channel, TONE_NONE_VOIP);
    if (gsm_answer_waiting())
        channel->prompt_after_answer = "/usr/au/passwd";
    else
        ivr(&channel->dsp, "/usr/au/passwd", 0);
    ata_enter_state(channel, PSTN_AUTH_KEYS, ATA_KEEP_DIGITS);
    return 0;
}

int dtmf_key_press_in_pstn_auth(void *object, const char *, void *arg)
{
    fxo_channel *channel = line(object);
    const char *password = pstn_auth_passwd();
    tone(channel, TONE_NONE_VOIP);
    dsp_stop_music(&channel->dsp);
    if (!password)
        return -1;
    append_key(channel, key_of(arg));
    ata_enter_state(channel, PSTN_AUTH_KEYS, ATA_KEEP_DIGITS);
    return 0;
}

int pound_key_press_in_pstn_auth(void *object, const char *, void *)
{
    fxo_channel *channel = line(object);
    const char *password = pstn_auth_passwd();
    tone(channel, TONE_NONE_VOIP);
    dsp_stop_music(&channel->dsp);
    if (!password)
        return -1;
    DEBUG_LOG(DL_INFO, "key=%c", '#');
    if (password_matches(digits_of(channel), password)) {
        ivr(&channel->dsp, "/usr/au/enter", 0);
        if (fxo_mode_predefined_dial(channel) == 1) {
            // The preset number went out: wait for its party as after a dialled number, so
            // that the answer connects the call and no answer ends it.
            go_calling(channel, CALLING_UNTIL_ANSWER);
        } else {
            ata_enter_state(channel, DIAL_AFTER_PASSWORD, ATA_CLEAR_DIGITS);
        }
    } else {
        ivr(&channel->dsp, "/usr/au/wrong_pw", 0);
        ata_enter_state(channel, PSTN_AUTH_REFUSED, ATA_KEEP_DIGITS);
    }
    return 0;
}

int pstn_auth_timeout(void *object, const char *, void *)
{
    fxo_channel *channel = line(object);
    tone(channel, TONE_NONE_VOIP);
    dsp_stop_music(&channel->dsp);
    if (digits_of(channel)[0] == '\0') {
        call_record_note(channel, "timeout", "wrong-password");
        // The GSM call stays up: it ends when its caller hangs up, in idle.
        tell_agent(channel, "hu");
        fxo_hook_down(channel);
        go_idle(channel);
    }
    return 0;
}

int dtmf_key_press(void *object, const char *, void *arg)
{
    fxo_channel *channel = line(object);
    char key = key_of(arg);
    DEBUG_LOG(DL_INFO, "key=%c", key);
    tone(channel, TONE_NONE);
    dsp_stop_music(&channel->dsp);
    append_key(channel, key);
    if (match_dial_rule(channel, digits_of(channel), 1)) {
        DEBUG_LOG(DL_INFO, "dial out: %s", digits_of(channel));
        if (fxo_dial_out(channel, digits_of(channel)) > 0)
            go_calling(channel);
        else
            ata_enter_state(channel, STAR_CMD, ATA_CLEAR_DIGITS);
    } else {
        ata_enter_state(channel, DIAL_NEXT_DIGIT, ATA_KEEP_DIGITS);
    }
    return 0;
}

int star_key_press_in_dial(void *object, const char *, void *)
{
    fxo_channel *channel = line(object);
    tone(channel, TONE_NONE);
    dsp_stop_music(&channel->dsp);
    append_key(channel, '*');
    ata_enter_state(channel, DIAL_NEXT_DIGIT, ATA_KEEP_DIGITS);
    return 0;
}

int pound_key_press_in_dial(void *object, const char *, void *)
{
    fxo_channel *channel = line(object);
    tone(channel, TONE_NONE);
    dsp_stop_music(&channel->dsp);
    append_key(channel, '#');
    fxo_dial_out(channel, digits_of(channel));
    go_calling(channel, CALLING_UNTIL_ANSWER);
    return 0;
}

int dial_timeout(void *object, const char *, void *)
{
    fxo_channel *channel = line(object);
    if (digits_of(channel)[0] == '\0') {
        call_record_note(channel, "timeout", "no-number");
        tone(channel, TONE_NONE);
        fxo_hook_down(channel);
        gsm_hang_up(channel);
        go_idle(channel);
    } else {
        fxo_dial_out(channel, digits_of(channel));
        go_calling(channel);
    }
    return 0;
}

int voip_dial_tone(void *object, const char *, void *)
{
    tone(line(object), TONE_DIAL);
    return 0;
}

int voip_ring(void *object, const char *, void *arg)
{
    fxo_channel *channel = line(object);
    call_record_begin(channel, CALL_VOIP_TO_GSM, static_cast<const char *>(arg));
    if (!gsm_registered()) {
        call_record_note(channel, "gateway", "not-registered");
        tell_agent(channel, "hu");
        gsm_hang_up(channel);
        go_idle(channel);
        return 0;
    }
    // One call attempt at a time: while another line's holds the module, its answers would
    // never reach this line.
    fxo_channel *holder = gsm_call_owner();
    if (holder && holder != channel) {
        DEBUG_LOG(DL_INFO,
                  "channel %d: VoIP call refused (module-busy): channel %d's call holds "
                  "the module",
                  channel->id, holder->id);
        tell_agent(channel, "hu");
        go_idle(channel);
        return 0;
    }
    gsm_ask_free(channel);
    ata_enter_state(channel, PREPARE_OUTGOING, ATA_CLEAR_DIGITS);
    return 0;
}

// Stores the number now, since it is needed only after the status check and any password, in
// start_pstn_call. Clearing first makes a null argument mean no forward number, and a number too
// long for the field is cut to fit.
int gateway_forward(void *object, const char *event, void *arg)
{
    fxo_channel *channel = line(object);
    const char *number = static_cast<const char *>(arg);
    std::memset(channel->forward_number, 0, sizeof channel->forward_number);
    if (number)
        std::snprintf(channel->forward_number, sizeof channel->forward_number, "%s", number);
    return voip_ring(channel, event, nullptr);
}

int gsm_idle_for_call(void *object, const char *, void *)
{
    fxo_channel *channel = line(object);
    const char *password = voip_auth_passwd();
    if (disable_out()) {
        call_record_note(channel, "refused", "disabled");
        tell_agent(channel, "hu");
        go_idle(channel);
        return -1;
    }
    if (!password) {
        start_pstn_call(channel);
        return 0;
    }
    call_record_password_asked(channel);
    channel->voip_auth = 1;
    channel->agent_keys = 0;
    // Answered so that the caller hears the password tone.
    tell_agent(channel, "hd");
    ata_enter_state(channel, VOIP_AUTH_TONE_DUE, ATA_CLEAR_DIGITS);
    return 0;
}

int gsm_busy_reject(void *object, const char *event, void *)
{
    fxo_channel *channel = line(object);
    if (event && strcasecmp(event, "OnTimedOut") == 0)
        call_record_note(channel, "timeout", "module-silent");
    else
        call_record_note(channel, "gateway", "module-busy");
    tell_agent(channel, "hu");
    go_idle(channel);
    return 0;
}

int voip_auth_tone_start(void *object, const char *, void *)
{
    fxo_channel *channel = line(object);
    tone(channel, TONE_NONE_VOIP);
    tone(channel, TONE_VOIP_AUTH);
    dtmf_decode_detect(channel->dsp.ctl_fd, 1);
    ata_enter_state(channel, VOIP_AUTH_KEYS, ATA_CLEAR_DIGITS);
    return 0;
}

int dtmf_key_press_in_voip_auth(void *object, const char *, void *arg)
{
    fxo_channel *channel = line(object);
    const char *password = voip_auth_passwd();
    tone(channel, TONE_NONE_VOIP);
    if (!password) {
        end_voip_auth(channel);
        start_pstn_call(channel);
        return -1;
    }
    append_key(channel, key_of(arg));
    ata_enter_state(channel, VOIP_AUTH_KEYS, ATA_KEEP_DIGITS);
    return 0;
}

int pound_key_press_in_voip_auth(void *object, const char *, void *)
{
    fxo_channel *channel = line(object);
    const char *password = voip_auth_passwd();
    tone(channel, TONE_NONE_VOIP);
    end_voip_auth(channel);
    if (!password) {
        start_pstn_call(channel);
        return -1;
    }
    if (password_matches(digits_of(channel), password)) {
        start_pstn_call(channel);
    } else {
        call_record_note(channel, "refused", "wrong-password");
        tell_agent(channel, "hu");
        go_idle(channel);
    }
    return 0;
}

int voip_auth_timeout(void *object, const char *, void *)
{
    fxo_channel *channel = line(object);
    call_record_note(channel, "timeout", "wrong-password");
    tone(channel, TONE_NONE_VOIP);
    channel->voip_auth = 0;
    channel->agent_keys = 0;
    dtmf_decode_detect(channel->dsp.ctl_fd, 0);
    tell_agent(channel, "hu");
    go_idle(channel);
    return 0;
}

void start_pstn_call(fxo_channel *channel)
{
    int answer_now = have_183();
    fxo_hook_up(channel, answer_now);
    if (channel->pdial_number) {
        // Used once: the next call without a new number falls back to the line's own.
        char number[DIAL_NUMBER_SIZE];
        std::snprintf(number, sizeof number, "%s", channel->pdial_number);
        std::free(channel->pdial_number);
        channel->pdial_number = nullptr;
        dial_gsm(channel, number);
        return;
    }
    if (channel->forward_number[0]) {
        char number[DIAL_NUMBER_SIZE];
        std::snprintf(number, sizeof number, "%s", channel->forward_number);
        std::memset(channel->forward_number, 0, sizeof channel->forward_number);
        dial_gsm(channel, number);
        return;
    }
    const char *preset = get_syscfg("L%d_FW_NUM_TO_PSTN", channel->id + 1);
    if (preset && *preset) {
        char number[DIAL_NUMBER_SIZE];
        std::snprintf(number, sizeof number, "%s", preset);
        dial_gsm(channel, number);
        return;
    }
    tone(channel, TONE_NONE_VOIP);
    tone(channel, TONE_VOIP_DIAL);
    channel->user_dialing = 1;
    dtmf_decode_detect(channel->dsp.ctl_fd, 1);
    ata_enter_state(channel, answer_now ? USER_DIALING2_TONE : USER_DIALING_TONE, ATA_CLEAR_DIGITS);
}

int dial_tone_tick(void *object, const char *, void *)
{
    return user_dialing_tick(line(object), USER_DIALING_TONE);
}

int dial_tone_tick2(void *object, const char *, void *)
{
    return user_dialing_tick(line(object), USER_DIALING2_TONE);
}

int dtmf_key_press_in_user_dialing(void *object, const char *, void *arg)
{
    return user_dialing_key(line(object), arg, USER_DIALING_NEXT_KEY);
}

int dtmf_key_press_in_user_dialing2(void *object, const char *, void *arg)
{
    return user_dialing_key(line(object), arg, USER_DIALING2_NEXT_KEY);
}

// Serves both pound and the "AutoDialOut" pause. Pound is not stored, so keys 5, 5 and pound dial
// "55"; with nothing keyed there is no number to call and the line is released.
int gsm_call_out(void *object, const char *event, void *)
{
    fxo_channel *channel = line(object);
    if (digits_of(channel)[0] == '\0')
        return release_call(channel, event, nullptr);
    dtmf_decode_detect(channel->dsp.ctl_fd, 0);
    tone(channel, TONE_NONE_VOIP);
    // Cleared before dialling, so if the module refuses the number, release_call finds no key
    // detection left to stop.
    channel->user_dialing = 0;
    DEBUG_LOG(DL_INFO, "GSM dial out: %s", digits_of(channel));
    dial_gsm(channel, digits_of(channel));
    return 0;
}
