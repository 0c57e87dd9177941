// The GSM radio module: powered up through its GPIO lines, supervised by heartbeats and
// polled for registration, signal and call state, power-cycled when it stops answering, and
// driven through calls for the channels. Every AT command of the system goes through its
// queue, which writes one command at a time and waits each command's own delay, never an
// answer: answers come back as events from the console parser. Commands that serve a call go
// ahead of set-up commands and polls, and no command of an ended call reaches the next one.
// One call attempt holds the module at a time: the line that made it owns it and hears its
// events. Only this folder knows the commands' texts: the rest of the daemon asks for what it needs
// through the functions below.
#pragma once
#include "core/state_machine.h"

#include <cstdint>

struct ata_timer;
struct datalist;
struct fxo_channel;

// What a command is for, which decides when it may be written.
enum gsm_cmd_class {
    GSM_CMD_SETUP,  // settings, messages, diversions, lines from the control pipe
    GSM_CMD_POLL,   // registration and signal queries
    GSM_CMD_CALL,   // dial, answer, hang up, key tones, call-state queries
};

struct gsm_cmd {
    char *text;  // without its line end
    int delay;   // ms after this command before the next one is written
    int cls;     // gsm_cmd_class
    // The module call it serves (see gsm_module::call), 0 when none: a command of a call
    // that is over must not act on the next one.
    unsigned call;
    // Nothing but the next set-up command may follow it (a message's text after its
    // "AT+CMGS": the module would take anything else for the text).
    int bound;
    int64_t queued_ms;
    // Told once the command has been written; never when it is dropped.
    void (*written)(void *context);
    void *context;
};

struct gsm_module {
    ata_state_machine machine;
    fxo_channel *owner;
    ata_timer *info_timer;  // registration and signal poll, 5000 ms
    ata_timer *send_timer;  // command pacing
    datalist *cmd_list;     // gsm_cmd pointers in order of arrival
    // Pacing: when the next call command and the next other command may be written, and
    // when send_timer looks at the queue next (clock ms).
    int64_t call_due_ms;
    int64_t setup_due_ms;
    int64_t next_look_ms;
    int bound;  // the last command written waits for its follower
    // Counts the calls on the module: a new one begins with each incoming-call notice and
    // each dial.
    unsigned call;
    // The line that owns the module's call attempt: it asked whether the module is free,
    // dialled, answered, or heard a call ring in. The module's call events go to it; no other
    // line may start a call or hang this one up. Null when no line owns one.
    fxo_channel *call_owner;
    // Call-state polling ("AT+CPAS" every 1500 ms) while a call is up.
    ata_timer *gsm_state_timer;
    // Stands in for the status line when none is configured; null otherwise.
    ata_timer *heart_b_timer;
    // 1 once the settings sequence has been queued since the last power-up or disconnect.
    int sms_mode_set;
    // 1 when that sequence put the module in PDU mode ("SMS_PDU" = "1"), 0 for text mode.
    int sms_pdu;
    int info_toggle;  // alternates the two network queries
};

// The one module object; every event and queued command of the system goes to it.
extern gsm_module *gsm;

extern const state_entry gsm_init_state[];
extern const state_entry gsm_idle_state[];
extern const state_entry gsm_pre_incall_state[];
extern const state_entry gsm_incall_state[];

// Opens the console for channel and, on the first call, builds the module and starts its
// power-up. There is one radio module: later calls return the same object and start nothing.
// Null when the object cannot be made.
gsm_module *gsm_init(fxo_channel *channel);
// Undoes gsm_init: closes the console and releases the module object, its timers and its
// queue; gsm becomes null. The module lives as long as the daemon; this serves the tests and
// a clean exit.
void gsm_close();

// -1 when there is no module or its current state has no row for the event.
int emit_event_to_gsm(const char *event, void *arg);
// Queues a copy of text; a negative delay means 1000 ms. Returns 0, or -1 when nothing was
// queued.
int gsm_push_cmd(const char *text, int delay);
gsm_cmd *cmd_create(const char *text, int delay);
void cmd_destory(gsm_cmd *cmd);
// How many commands that begin with prefix wait in the queue; 0 without a module.
int gsm_queued(const char *prefix);

// What the channels, the agent link and the group ask of the module. Each returns 0 when the
// request was taken, -1 when it was refused (and logged).
// 1 while the module is registered on the GSM network.
int gsm_registered();
// Whom to tell when the module's diversions are gone (erased by the settings, or a call
// rang through): the group server's marks of them no longer hold.
void gsm_on_diversions_reset(void (*reset)());
void gsm_diversions_reset();
// The call requests of a line. Each makes the line the owner of the module's call attempt,
// and is refused (-1, logged) while another line owns it.
// Places a call to number (a dial string).
int gsm_dial(fxo_channel *line, const char *number);
// Answers the ringing call; written(context), when given, is called once the answer has gone
// out to the module, and never when the call ends first.
int gsm_answer_call(fxo_channel *line, void (*written)(void *context), void *context);
// Ends the module's call; the line no longer owns it. A line that does not own the call
// leaves it alone.
int gsm_hang_up(fxo_channel *line);
// Asks whether the module is free for a new call: the answer comes back as GSMIdle,
// GSMInUsed or GSMInCalling on the line.
int gsm_ask_free(fxo_channel *line);
// Makes line the owner of the module's call attempt: 0, or -1 (logged) while another line
// owns it.
int gsm_take(fxo_channel *line);
// The line that owns the module's call attempt, null when none.
fxo_channel *gsm_call_owner();
// The line is back in idle: a call attempt it owned is over.
void gsm_line_idle(fxo_channel *line);
// 1 while an answer of the module's call waits to go out.
int gsm_answer_waiting();
// Sends one key of the call as a tone; only keys a dial string may hold.
int gsm_key_tone(char key);
int gsm_key_tones_waiting();
// Sets (mode 3) or erases (mode 4) the unconditional diversion to number.
int gsm_divert(const char *number, int mode);
// Passes a command line from the control pipe to the module as it is.
int gsm_pass_line(const char *line);
// Queues a set-up query; written(context) is told when it has gone out, so that the lines
// that follow can be taken as its answer.
int gsm_queue_query(const char *command, void (*written)(void *), void *context);
// Queues a message: command ("AT+CMGS=...") and then its body, with nothing between them.
int gsm_queue_message(const char *command, const char *body);

// 1 when number may go into a dial or message command: 1 to 63 characters, each a digit, '*',
// '#', '+', one of the DTMF letters A to D or a dial modifier (',', 'T', 'P', 'W', '!', '@').
// Anything else could end the command early or add one.
int gsm_dial_string_ok(const char *number);

void gsm_send_cmd(void *module);
void get_gsm_info(void *module);
void heart_beating(void *module);
void gsm_state_checking(void *);
void gpio_callback(void *module, int events, int fd);
void gsm_set_sms_mode(gsm_module *module);

int gsm_get_model(void *module, const char *event, void *arg);
int gsm_power_h(void *module, const char *event, void *arg);
int gsm_power_l(void *module, const char *event, void *arg);
int gsm_module_disconnect(void *module, const char *event, void *arg);
int gsm_heart_beat(void *module, const char *event, void *arg);
int gsm_in_call(void *module, const char *event, void *arg);
int gsm_dial_out(void *module, const char *event, void *arg);
int gsm_out_call(void *module, const char *event, void *arg);
int gsm_answer(void *module, const char *event, void *arg);
int gsm_drop_call(void *module, const char *event, void *arg);
int gsm_in_calling(void *module, const char *event, void *arg);
