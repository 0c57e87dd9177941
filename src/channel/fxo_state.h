// The call states of a line, in both directions: a call from the GSM network forwarded to a
// VoIP number (preset, or keyed by the caller, after an optional password), and a call from
// the VoIP side placed on the GSM network (to a known number, or keyed after a dial tone).
// Both start in "FXO IDLE STATE", meet in "FXO CALLING STATE" and end through release_call.
#pragma once
#include "core/state_machine.h"

struct fxo_channel;

extern const state_entry fxo_idle_state[];
extern const state_entry fxo_calling_state[];
extern const state_entry star_cmd_state[];
extern const state_entry fxo_waiting_answer_state[];
extern const state_entry pstn_auth_state[];
extern const state_entry fxo_dial_state[];
extern const state_entry fxo_dial2_state[];
extern const state_entry prepare_outgoing_call_state[];
extern const state_entry voip_auth_state[];
extern const state_entry voip_user_dialing_state[];
extern const state_entry voip_user_dialing2_state[];

// Where every line starts and every call ends.
inline constexpr state_desc FXO_IDLE = {"FXO IDLE STATE", fxo_idle_state, nullptr, ATA_NO_TIMEOUT,
                                        nullptr};

// Handlers: the channel, the event as emitted and its argument (a key's one-character text,
// the rest of an agent message, or null).
int release_call(void *channel, const char *event, void *arg);
int voip_busy(void *channel, const char *event, void *arg);
int voip_connected(void *channel, const char *event, void *arg);
int gsm_call_connected(void *channel, const char *event, void *arg);
int voip_stop_sound(void *channel, const char *event, void *arg);
int voip_ringback(void *channel, const char *event, void *arg);
int voip_music(void *channel, const char *event, void *arg);
int dtmf_key_press_in_calling(void *channel, const char *event, void *arg);

int gsm_incoming(void *channel, const char *event, void *arg);
// "GSMIncoming" in the connected-call state: a new call only while the line is free.
int gsm_ring_in_call(void *channel, const char *event, void *arg);
int gsm_ring_again(void *channel, const char *event, void *arg);
int pstn_auth_timeout(void *channel, const char *event, void *arg);
int dtmf_key_press_in_pstn_auth(void *channel, const char *event, void *arg);
int pound_key_press_in_pstn_auth(void *channel, const char *event, void *arg);
int pstn_auth_dial_tone(void *channel, const char *event, void *arg);
int pstn_auth_prompt(void *channel, const char *event, void *arg);
int dial_timeout(void *channel, const char *event, void *arg);
int dtmf_key_press(void *channel, const char *event, void *arg);
int star_key_press_in_dial(void *channel, const char *event, void *arg);
int pound_key_press_in_dial(void *channel, const char *event, void *arg);
int voip_dial_tone(void *channel, const char *event, void *arg);

int voip_ring(void *channel, const char *event, void *arg);
int gateway_forward(void *channel, const char *event, void *arg);
int gsm_idle_for_call(void *channel, const char *event, void *arg);
int gsm_busy_reject(void *channel, const char *event, void *arg);
int voip_auth_tone_start(void *channel, const char *event, void *arg);
int dtmf_key_press_in_voip_auth(void *channel, const char *event, void *arg);
int pound_key_press_in_voip_auth(void *channel, const char *event, void *arg);
int voip_auth_timeout(void *channel, const char *event, void *arg);
int dial_tone_tick(void *channel, const char *event, void *arg);
int dial_tone_tick2(void *channel, const char *event, void *arg);
int dtmf_key_press_in_user_dialing(void *channel, const char *event, void *arg);
int dtmf_key_press_in_user_dialing2(void *channel, const char *event, void *arg);
int gsm_call_out(void *channel, const char *event, void *arg);

// Takes the line, answers the GSM call and lets the GSM caller key a VoIP number.
void pstn_user_dial(fxo_channel *channel);
// Starts the GSM leg of a VoIP call: to the first number known, else after a dial tone.
void start_pstn_call(fxo_channel *channel);
