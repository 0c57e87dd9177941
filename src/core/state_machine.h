// The table-driven engine behind every object with states (line channels, the GSM module,
// line LEDs). A state is a name, a table of {event, handler} rows ended by a null row, an
// optional timeout and the event that the timeout raises, kept together in a constant
// descriptor. Events are looked up by name, ignoring case, in the current table; events the
// table does not list are ignored. Each machine carries a name ("line 1", "gsm", "led 3")
// that every line of its log begins with.
#pragma once

#include <climits>
#include <initializer_list>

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
    // The level of everything else the machine logs: DL_DEBUG, or DL_TRACE for a machine
    // that only echoes the others (the LEDs follow the lines' hooks and registration).
    int log_level;
    // The current state's table when another table loads the same name: the log writes
    // "NAME/table". Null for a state with one table.
    const char *table_name;
};

// A timeout with this bit set is in milliseconds, otherwise in seconds; 0 or below is none.
constexpr int ATA_TIMEOUT_MS = 0x40000000;
constexpr int ATA_NO_TIMEOUT = -1;
// The descriptor of a state whose timeout is known only when it is loaded (a setting, a
// blink period): the load gives it (ata_enter_state_timed).
constexpr int ATA_TIMEOUT_AT_LOAD = INT_MIN;
constexpr int ata_seconds(int s)
{
    return s;
}
constexpr int ata_ms(int ms)
{
    return ATA_TIMEOUT_MS | ms;
}

enum { ATA_KEEP_DIGITS = 0, ATA_CLEAR_DIGITS = 1 };

// One state as its loads name it: constant data beside its table.
struct state_desc {
    const char *name;  // what the status and the control pipe's STATE report
    const state_entry *table;
    // Only where two tables load one name: this one's table name, which the log adds.
    const char *table_name;
    int timeout;                // ata_seconds, ata_ms, ATA_NO_TIMEOUT or ATA_TIMEOUT_AT_LOAD
    const char *timeout_event;  // null: "OnTimedOut"
};

// The name is copied (at most 23 characters); null names the machine "-".
int ata_state_machine_init(void *object, const char *name = nullptr);
int _ata_load_state(void *object, const char *name, const state_entry *table, int timeout,
                    int clear_digits, const char *timeout_event);
// Loads a state from its descriptor, which must not leave the timeout to the load.
int ata_enter_state(void *object, const state_desc &state, int clear_digits);
// The same with the timeout of this load in place of the descriptor's.
int ata_enter_state_timed(void *object, const state_desc &state, int timeout, int clear_digits);
int ata_emit_event(void *object, const char *event, void *arg);
void ata_state_timeout(void *object);
void reset_state_entry(state_entry *table);
void reload_state(state_entry *destination, const state_entry *source);
void replace_state(state_entry *destination, const state_entry *source);

namespace ata_sm_detail {
constexpr char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
constexpr bool same_ignoring_case(const char *a, const char *b)
{
    for (; *a && *b; a++, b++)
        if (lower(*a) != lower(*b))
            return false;
    return *a == *b;
}
}  // namespace ata_sm_detail

// What the compiler can check of a module's states (their tables must be constexpr): each
// timeout raises an event that its table takes, or the machine would stay in the state for
// good. (tools/state-graph checks the table names of shared state names.)
consteval bool ata_timeouts_taken(std::initializer_list<state_desc> states)
{
    for (const state_desc &s : states) {
        if (s.timeout <= 0 && s.timeout != ATA_TIMEOUT_AT_LOAD)
            continue;
        const char *event = s.timeout_event ? s.timeout_event : "OnTimedOut";
        const state_entry *row = s.table;
        while (row->event && !ata_sm_detail::same_ignoring_case(row->event, event))
            row++;
        if (!row->event)
            return false;
    }
    return true;
}
