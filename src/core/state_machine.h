// The table-driven engine behind every object with states (line channels, the GSM module,
// line LEDs). A state is a name, a table of {event, handler} rows ended by a null row, an
// optional timeout and the event that the timeout raises. Events are looked up by name,
// ignoring case, in the current table; events the table does not list are ignored. Each
// machine carries a name ("line 1", "gsm", "led 3") that every line of its log begins with.
#pragma once

struct ata_timer;

typedef int (*state_handler)(void *object, const char *event, void *arg);

struct state_entry {
    const char *event;
    state_handler handler;
};

enum { ATA_SM_TEXT = 128, ATA_SM_NAME = 24 };

// The header at the start of every object with states: a pointer to the object is a pointer
// to its header.
struct ata_state_machine {
    ata_timer *timer;
    const char *state_name;
    const state_entry *state_table;
    char timeout_event[ATA_SM_TEXT];
    char digits[ATA_SM_TEXT];
    char name[ATA_SM_NAME];
    // The machine's periodic event (a blink step, a heartbeat): it and the reloads of the
    // same state that it makes are logged at the trace level, so that the debug level reads
    // as the story of calls and the module. Null when the machine has none.
    const char *trace_event;
};

// A timeout with this bit set is in milliseconds, otherwise in seconds.
constexpr int ATA_TIMEOUT_MS = 0x40000000;

// The name is copied (at most 23 characters); null names the machine "-".
int ata_state_machine_init(void *object, const char *name = nullptr);
int _ata_load_state(void *object, const char *name, const state_entry *table, int timeout,
                    int clear_digits, const char *timeout_event);
int ata_emit_event(void *object, const char *event, void *arg);
void ata_state_timeout(void *object);
void reset_state_entry(state_entry *table);
void reload_state(state_entry *destination, const state_entry *source);
void replace_state(state_entry *destination, const state_entry *source);
