#include "core/state_machine.h"

#include "platform/log.h"
#include "platform/loop.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {
// The machine whose periodic event is being dispatched, if any. Kept outside the object: a
// handler may free its own object, and nothing may touch it once the handler returns.
const void *tracing;

// "/" and the table's name after a state name that two tables load, nothing otherwise.
const char *slash(const char *table_name)
{
    return table_name ? "/" : "";
}

const char *text(const char *table_name)
{
    return table_name ? table_name : "";
}

int load(ata_state_machine *sm, const char *name, const char *table_name, const state_entry *table,
         int timeout, int clear_digits, const char *timeout_event)
{
    stop_timer(sm->timer);
    // A periodic event that only restarts its state is no news; one that leaves it is.
    int level = tracing == sm && sm->state_name && name && std::strcmp(sm->state_name, name) == 0
                    ? DL_TRACE
                    : sm->log_level;
    if (log_enabled(level))
        DEBUG_LOG(level, "%s{%s%s%s}: state change to %s%s%s", sm->name,
                  sm->state_name ? sm->state_name : "-", slash(sm->table_name),
                  text(sm->table_name), name, slash(table_name), text(table_name));
    sm->state_name = name;
    sm->state_table = table;
    sm->table_name = table_name;
    std::snprintf(sm->timeout_event, sizeof sm->timeout_event, "%s",
                  timeout_event ? timeout_event : "OnTimedOut");
    if (timeout > 0) {
        int interval = (timeout & ATA_TIMEOUT_MS) ? (timeout & ~ATA_TIMEOUT_MS) : timeout * 1000;
        set_timer_interval(sm->timer, interval);
        start_timer(sm->timer, 1);
    }
    if (clear_digits)
        std::memset(sm->digits, 0, sizeof sm->digits);
    return 0;
}
}  // namespace

int ata_state_machine_init(void *object, const char *name)
{
    ata_state_machine *sm = static_cast<ata_state_machine *>(object);
    std::memset(sm, 0, sizeof *sm);
    std::snprintf(sm->name, sizeof sm->name, "%s", name && *name ? name : "-");
    sm->log_level = DL_DEBUG;
    sm->timer = create_timer(0, object, ata_state_timeout);
    return 0;
}

int _ata_load_state(void *object, const char *name, const state_entry *table, int timeout,
                    int clear_digits, const char *timeout_event)
{
    return load(static_cast<ata_state_machine *>(object), name, nullptr, table, timeout,
                clear_digits, timeout_event);
}

int ata_enter_state(void *object, const state_desc &state, int clear_digits)
{
    if (state.timeout == ATA_TIMEOUT_AT_LOAD)
        DEBUG_LOG(DL_FAIL, "%s: loaded without its timeout", state.name);
    return ata_enter_state_timed(object, state, state.timeout, clear_digits);
}

int ata_enter_state_timed(void *object, const state_desc &state, int timeout, int clear_digits)
{
    return load(static_cast<ata_state_machine *>(object), state.name, state.table_name, state.table,
                timeout, clear_digits, state.timeout_event);
}

int ata_emit_event(void *object, const char *event, void *arg)
{
    ata_state_machine *sm = static_cast<ata_state_machine *>(object);
    if (sm->state_table == nullptr || event == nullptr)
        return -1;
    int level = sm->trace_event && strcasecmp(sm->trace_event, event) == 0 ? DL_TRACE
                                                                           : sm->log_level;
    for (const state_entry *row = sm->state_table; row->event; row++) {
        if (strcasecmp(row->event, event) != 0)
            continue;
        if (log_enabled(level))
            DEBUG_LOG(level, "%s{%s%s%s}: event %s", sm->name, sm->state_name,
                      slash(sm->table_name), text(sm->table_name), event);
        // A handler may send events to its own machine; each dispatch keeps its own level.
        const void *outer = tracing;
        tracing = level == DL_TRACE ? object : nullptr;
        int result = row->handler(object, event, arg);
        tracing = outer;
        return result;
    }
    if (log_enabled(level))
        DEBUG_LOG(level, "%s{%s%s%s}: event %s ignored", sm->name, sm->state_name,
                  slash(sm->table_name), text(sm->table_name), event);
    return -1;
}

void ata_state_timeout(void *object)
{
    ata_state_machine *sm = static_cast<ata_state_machine *>(object);
    ata_emit_event(object, sm->timeout_event, nullptr);
}

void reset_state_entry(state_entry *table)
{
    for (state_entry *row = table; row->event; row++)
        row->handler = nullptr, row->event = nullptr;
}

void reload_state(state_entry *destination, const state_entry *source)
{
    // Clearing first leaves null rows behind a shorter source, whose own null row is not copied.
    reset_state_entry(destination);
    state_entry *out = destination;
    for (const state_entry *row = source; row->event; row++)
        *out++ = *row;
}

void replace_state(state_entry *destination, const state_entry *source)
{
    for (const state_entry *row = source; row->event; row++) {
        state_entry *d = destination;
        while (d->event && strcasecmp(d->event, row->event) != 0)
            d++;
        // A known event keeps its row and changes only its handler.
        if (d->event) {
            d->handler = row->handler;
        } else {
            // Written over the terminating row; the caller leaves a null row behind it.
            *d = *row;
        }
    }
}
