// What the call states hand to the voice agent and read from the settings: the caller's number,
// the line's preset VoIP number, dialled digits rewritten by the line's VoIP dial plan, the star
// commands that speak the box's address, and the per-line switches and passwords. Settings are
// read each time they are needed, so a change takes effect with the next call.
#pragma once

struct fxo_channel;

// Sends "RPID <number>" before the first number of a GSM call, once, on SIP endpoints.
void send_call_party_id(fxo_channel *channel);
// 1 when the line's preset VoIP number was sent (the line is then in use as 2), else 0.
int fxo_mode_predefined_dial(fxo_channel *channel);
// Rewrites digits (a 128-byte buffer) in place and sends them to the agent. -1 for empty
// digits or a failed send, 0 when a star command took them, else the bytes sent.
int fxo_dial_out(fxo_channel *channel, char *digits);
// "*00", "*01", "*02" speak an address and return 2; anything else returns 0.
int handle_star_cmd(fxo_channel *channel, const char *digits);
// Speaks the address of key digit by digit in language (null: the "LANG" setting).
void get_ip_addr(fxo_channel *channel, const char *key, const char *language);

// 1 when a SIP call from VoIP is answered at once rather than when the GSM call is up.
int have_183();
int disable_out();
int disable_in();
// The password a VoIP caller keys before a GSM call, and the one a GSM caller keys before a
// VoIP call: at most 31 characters in a buffer of the function's own, null when not set.
const char *voip_auth_passwd();
const char *pstn_auth_passwd();
// 1 when keyed equals password. Takes the same time whatever the texts hold, so the time of
// an answer tells nothing about how much of a guess was right.
int password_matches(const char *keyed, const char *password);
