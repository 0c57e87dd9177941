// The GSM radio module: powered up through its GPIO lines, supervised by heartbeats and
// polled for registration, signal and call state, power-cycled when it stops answering, and
// driven through calls for the channels. Every AT command of the system goes through its
// queue, which writes one command at a time and waits each command's own delay, never an
// answer: answers come back as events from the console parser.
#pragma once
#include "core/state_machine.h"

struct ata_timer;
struct datalist;
struct fxo_channel;

struct gsm_cmd {
    char *text;  // without its line end
    int delay;   // ms after this command before the next one is written
};

struct gsm_module {
    ata_state_machine machine;
    fxo_channel *owner;
    ata_timer *info_timer;  // registration and signal poll, 5000 ms
    ata_timer *send_timer;  // command pacing
    datalist *cmd_list;     // gsm_cmd pointers in order of arrival
};

// The one module object; every event and queued command of the system goes to it.
extern gsm_module *gsm;
// Call-state polling ("AT+CPAS" every 1500 ms) while a call is up.
extern ata_timer *gsm_state_timer;
// Stands in for the status line when none is configured; null otherwise.
extern ata_timer *heart_b_timer;
// 1 once the settings sequence has been queued since the last power-up or disconnect.
extern int sms_mode_set;

extern const state_entry gsm_init_state[];
extern const state_entry gsm_idle_state[];
extern const state_entry gsm_pre_incall_state[];
extern const state_entry gsm_incall_state[];

// Opens the console for channel and, on the first call, builds the module and starts its
// power-up. There is one radio module: later calls return the same object and start nothing.
// Null when the object cannot be made.
gsm_module *gsm_init(fxo_channel *channel);
// Stops and releases the module object, its timers and its queue; gsm becomes null.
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
