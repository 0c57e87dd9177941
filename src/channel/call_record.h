// What happened to each call attempt, for the operator: the call's events as readable log
// lines at the information level, and one record per call, written when it ends, as one
// JSON object a line in the file that the setting "CALL_LOG" names (absent:
// "/tmp/ata.calls"; empty: no file). The file is kept below 64 KiB by moving it to ".1".
#pragma once

struct fxo_channel;

enum call_direction { CALL_GSM_TO_VOIP, CALL_VOIP_TO_GSM };
enum call_side { CALL_SIDE_GSM, CALL_SIDE_VOIP };

constexpr long CALL_LOG_LIMIT = 64L * 1024;

// The file's name as the board sees it: "CALL_LOG", or the default when it is absent; ""
// when records are off. The daemon writes it and ata-cfg reads it.
const char *call_log_name();

// A call attempt begins on the line; from is the caller's number as it came (may be null).
// Nothing happens while an attempt is open already on that line.
void call_record_begin(const fxo_channel *channel, call_direction direction, const char *from);
// The number that went out (after rewriting) and, when the caller keyed one, the keys as
// keyed. Never called with a password's keys.
void call_record_dialled(const fxo_channel *channel, const char *keyed, const char *to);
void call_record_password_asked(const fxo_channel *channel);
// One side has answered; the call counts as answered when that is the called side.
void call_record_answered(const fxo_channel *channel, call_side side);
// Why the call is ending, from whoever knows first: ended_by is "gsm", "voip", "timeout",
// "refused" or "gateway", reason one word ("busy", "no-answer", ...); a null reason is
// decided at the end from who ended the call and whether it was answered. The first note
// stands.
void call_record_note(const fxo_channel *channel, const char *ended_by, const char *reason);
// The module reported the GSM leg's end with this line ("BUSY", "NO CARRIER", "NO ANSWER").
void call_record_gsm_ended(const fxo_channel *channel, const char *line);
// The line is back in idle: an open attempt is logged and written.
void call_record_end(const fxo_channel *channel);
// Drops the open attempts without writing them (tests, shutdown).
void call_record_reset();
