// The GPIO driver of the simulated board at /dev/gpio: 32 lines that the daemon reads and
// writes one at a time, each level change kept with its time (the module's power-up timeline
// is read from here), status-line interrupts as 4-byte records to every open that enabled
// the line, and requests that fail on demand through the node's "fail".
#include "dsp.h"
#include "sim.h"

#include "platform/clock.h"
#include "platform/devproto.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// READ, WRITE and IRQ_MASK carry an 8-byte argument of two 32-bit halves, the two IRQ settings a
// 4-byte one (see arg_size). A number outside this set is answered with ENOTTY.
enum : uint32_t {
    REQ_READ = 0,
    REQ_WRITE = 1,
    REQ_IRQ_MASK = 0x80,
    REQ_IRQ_A = 0x81,
    REQ_IRQ_B = 0x83,
};

// The interrupt mask is one 32-bit word, so every line that can interrupt fits in it.
constexpr int line_count = 32;
// Older changes are overwritten, so the "gpio" command shows at most the latest 16 of a line.
constexpr int history_size = 16;
// Slots are not given back; once they are taken sim_gpio_watch returns -1.
constexpr int max_watchers = 8;
constexpr int max_irq_burst = 1000;

// ms counts from epoch_ms, which sim_gpio_init sets, not from the clock's own zero.
struct level_change {
    int64_t ms;
    int level;
};

// All lines start zeroed: level 0 with changes 0 means that nobody has set the line yet.
struct gpio_line {
    int level;
    int input;  // driven by the board (sim_gpio_set_input), not by the daemon
    int writes;
    int reads;
    level_change history[history_size];  // a ring of the latest changes
    // Total ever recorded, not capped at the ring's size: it gives the next slot (changes %
    // history_size), and zero makes the first setting of a line count as a change even when it
    // sets level 0.
    int changes;
};

struct gpio_watcher {
    sim_gpio_watch_fn fn;
    void *ctx;
};

gpio_line gpio_lines[line_count];
gpio_watcher watchers[max_watchers];
sim_node *node;
int64_t epoch_ms;
uint32_t setting_a;
uint32_t setting_b;
// Bit 0 once setting A was made, bit 1 once B was; it tells a setting of 0 from one never made.
int settings_seen;

const sim_request_name gpio_request_names[] = {
    {"read", REQ_READ},   {"write", REQ_WRITE}, {"irq-mask", REQ_IRQ_MASK},
    {"irq-a", REQ_IRQ_A}, {"irq-b", REQ_IRQ_B}, {nullptr, 0},
};

// The slot is taken before the count goes up: with changes at 16 the new entry lands in slot 0,
// over the oldest one.
void record_change(gpio_line *l, int level)
{
    l->history[l->changes % history_size] = level_change{clock_now_ms() - epoch_ms, level};
    l->changes++;
    l->level = level;
}

int arg_size(uint32_t number)
{
    return number == REQ_IRQ_A || number == REQ_IRQ_B ? 4 : 8;
}

// Validates first, then logs, then acts. The order of the checks decides the errno: unknown
// number, null argument, wrong size or line, and last the errno injected by "fail", so an injected
// failure shows only on a request that would have succeeded.
void gpio_ioctl(void *, sim_open *open, sim_request *r)
{
    int known = r->number == REQ_READ || r->number == REQ_WRITE || r->number == REQ_IRQ_MASK ||
                r->number == REQ_IRQ_A || r->number == REQ_IRQ_B;
    int shaped = known && !r->null_arg && r->len == static_cast<uint32_t>(arg_size(r->number));
    uint32_t first = r->len >= 4 ? devproto_get_u32(r->arg) : 0;
    int on_line = r->number == REQ_READ || r->number == REQ_WRITE;
    r->result = 0;
    if (!known) {
        r->result = -1;
        r->err = ENOTTY;
    } else if (r->null_arg) {
        r->result = -1;
        r->err = EFAULT;
    } else if (!shaped || (on_line && first >= static_cast<uint32_t>(line_count))) {
        r->result = -1;
        r->err = EINVAL;
    } else if (r->inject) {
        r->result = -1;
        r->err = r->inject;
    }
    char outcome[48] = "";
    if (r->result == -1) {
        outcome[0] = ' ';
        sim_request_outcome(r, outcome + 1, sizeof outcome - 1);
    }
    // An argument of the wrong shape has no fields to name, so the timeline gets its raw words. It
    // has failed by now, so nothing below needs to run.
    if (!shaped) {
        char arg[3 * DEV_SIM_ARG_MAX];
        sim_hex_words(r->arg, r->len, 4, r->null_arg, arg, sizeof arg);
        sim_event("gpio", "rx ioctl 0x%08x %s%s", r->number, arg, outcome);
        return;
    }
    int failed = r->result == -1;
    if (r->number == REQ_READ) {
        if (failed) {
            sim_event("gpio", "rx read line %u%s", first, outcome);
            return;
        }
        gpio_line *l = &gpio_lines[first];
        l->reads++;
        // The answer is the first byte of the second word; the line number before it goes back
        // unchanged.
        r->arg[4] = static_cast<uint8_t>(l->level);
        sim_event("gpio", "rx read line %u = %d", first, l->level);
    } else if (r->number == REQ_WRITE) {
        uint8_t value = r->arg[4];
        sim_event("gpio", "rx write line %u = %u%s", first, value, outcome);
        if (failed)
            return;
        gpio_line *l = &gpio_lines[first];
        l->writes++;
        // A write by the daemon turns the line into an output again, until the next
        // sim_gpio_set_input.
        l->input = 0;
        int level = value != 0;
        // Repeating a level is neither recorded nor passed to the watchers. The first write passes
        // even when it writes 0, because changes is still 0.
        if (level == l->level && l->changes > 0)
            return;
        record_change(l, level);
        // Watchers run after the change is recorded, so sim_gpio_level already gives them the new
        // level. They may call sim_gpio_set_input, as that does not call watchers in turn.
        for (const gpio_watcher &w : watchers)
            if (w.fn)
                w.fn(w.ctx, static_cast<int>(first), level);
    } else if (r->number == REQ_IRQ_MASK) {
        // The first word selects mask bits and the second sets or clears them, leaving the others
        // alone: mask 0x5 with bits 0x4 and enable 0 becomes 0x1. The mask belongs to the open,
        // not to the node.
        uint32_t enable = devproto_get_u32(r->arg + 4);
        sim_event("gpio", "rx irq mask 0x%08x enable %u%s", first, enable, outcome);
        if (!failed)
            open->word = enable ? open->word | first : open->word & ~first;
    } else {
        char which = r->number == REQ_IRQ_A ? 'A' : 'B';
        sim_event("gpio", "rx irq setting %c %u%s", which, first, outcome);
        if (!failed) {
            (which == 'A' ? setting_a : setting_b) = first;
            settings_seen |= which == 'A' ? 1 : 2;
        }
    }
}

void gpio_write(void *, sim_open *, const uint8_t *, size_t len)
{
    sim_event("gpio", "rx write of %zu bytes, which the driver ignores", len);
}

const sim_node_handlers gpio_handlers = {gpio_ioctl, gpio_write, nullptr, nullptr,
                                         gpio_request_names};

int parse_gpio_line(const char *text, sim_reply *reply)
{
    long long v;
    if (sim_parse_number(text, 0, line_count - 1, &v) < 0) {
        sim_reply_printf(reply, "no GPIO line '%s' (0 to %d)", text, line_count - 1);
        return -1;
    }
    return static_cast<int>(v);
}

// Walks the ring from the oldest kept change: after 20 changes it starts at number 4 and ends at
// 19, reading slots 4 to 15 and then 0 to 3.
void show_line(int n, sim_reply *reply)
{
    const gpio_line *l = &gpio_lines[n];
    sim_reply_printf(reply, "line %d = %d %s, %d writes, %d reads", n, l->level,
                     l->input ? "input" : "output", l->writes, l->reads);
    int first = l->changes > history_size ? l->changes - history_size : 0;
    if (l->changes > 0)
        sim_reply_printf(reply, ", changes (ms):");
    for (int i = first; i < l->changes; i++) {
        const level_change *c = &l->history[i % history_size];
        sim_reply_printf(reply, " %d at %lld", c->level, static_cast<long long>(c->ms));
    }
    sim_reply_printf(reply, "\n");
}

int cmd_gpio(int argc, char **argv, sim_reply *reply)
{
    if (argc > 2) {
        sim_reply_printf(reply, "usage: gpio [LINE]");
        return -1;
    }
    if (argc == 2) {
        int n = parse_gpio_line(argv[1], reply);
        if (n < 0)
            return -1;
        show_line(n, reply);
        return 0;
    }
    for (int n = 0; n < line_count; n++) {
        const gpio_line *l = &gpio_lines[n];
        // Lines that nobody touched are left out of the full list; asking for one by number shows
        // it anyway.
        if (l->writes || l->reads || l->changes || l->input)
            show_line(n, reply);
    }
    for (sim_open *o = sim_node_opens(node); o; o = o->next)
        if (o->ready)
            sim_reply_printf(reply, "open %d: interrupt mask 0x%08x\n", o->number, o->word);
    if (settings_seen)
        sim_reply_printf(reply, "interrupt settings A %u B %u\n", setting_a, setting_b);
    return 0;
}

int cmd_gpio_set(int argc, char **argv, sim_reply *reply)
{
    long long level;
    if (argc != 3 || sim_parse_number(argv[2], 0, 1, &level) < 0) {
        sim_reply_printf(reply, "usage: gpio-set LINE 0|1");
        return -1;
    }
    int n = parse_gpio_line(argv[1], reply);
    if (n < 0)
        return -1;
    sim_gpio_set_input(n, static_cast<int>(level));
    return 0;
}

int cmd_irq(int argc, char **argv, sim_reply *reply)
{
    long long count = 1;
    if (argc < 2 || argc > 3 ||
        (argc == 3 && sim_parse_number(argv[2], 1, max_irq_burst, &count) < 0)) {
        sim_reply_printf(reply, "usage: irq LINE [COUNT]");
        return -1;
    }
    int n = parse_gpio_line(argv[1], reply);
    if (n < 0)
        return -1;
    // COUNT raises that many separate records, and the first one that reaches no open ends the
    // burst with an error.
    for (long long i = 0; i < count; i++)
        if (sim_gpio_interrupt(n) <= 0) {
            sim_reply_printf(reply, "no open of the GPIO device has line %d's interrupt enabled",
                             n);
            return -1;
        }
    return 0;
}

}  // namespace

const sim_command sim_gpio_commands[] = {
    {"gpio", "[LINE]", "GPIO line levels with their latest changes, interrupt masks", cmd_gpio},
    {"gpio-set", "LINE 0|1", "drive an input line the daemon reads (the module's status line)",
     cmd_gpio_set},
    {"irq", "LINE [COUNT]", "raise the line's interrupt: a 4-byte record to each open enabling it",
     cmd_irq},
    {nullptr, nullptr, nullptr, nullptr},
};

int sim_gpio_init()
{
    // Taken before the node exists, so no request can be timed against an unset start.
    epoch_ms = clock_now_ms();
    node = sim_node_create("/dev/gpio", "gpio", &gpio_handlers, nullptr);
    return node ? 0 : -1;
}

// A null fn marks a free slot, so fn must not be null. There is no way to unregister; ctx has to
// stay valid for the whole run.
int sim_gpio_watch(sim_gpio_watch_fn fn, void *ctx)
{
    for (gpio_watcher &w : watchers)
        if (!w.fn) {
            w = gpio_watcher{fn, ctx};
            return 0;
        }
    return -1;
}

int sim_gpio_level(int line)
{
    return line >= 0 && line < line_count ? gpio_lines[line].level : -1;
}

// Drives the level only: it raises no interrupt and calls no watcher. A caller that wants the edge
// noticed calls sim_gpio_interrupt afterwards.
void sim_gpio_set_input(int line, int level)
{
    if (line < 0 || line >= line_count)
        return;
    gpio_line *l = &gpio_lines[line];
    l->input = 1;
    level = level != 0;
    if (level == l->level && l->changes > 0)
        return;
    record_change(l, level);
    sim_event("gpio", "input line %d = %d", line, level);
}

// The record is the mask of the lines that raised it, bit n for line n, little-endian.
int sim_gpio_interrupt(int line)
{
    if (line < 0 || line >= line_count || !node)
        return -1;
    uint32_t bit = 1u << line;
    uint8_t record[4];
    devproto_put_u32(record, bit);
    int sent = 0;
    // Not droppable: a record for which the daemon has no room waits in the open's queue, and it
    // counts as sent here.
    for (sim_open *o = sim_node_opens(node); o; o = o->next)
        if (sim_open_readable(o) && (o->word & bit) &&
            sim_node_send(o, record, sizeof record, 0) == 0)
            sent++;
    if (sent)
        sim_event("gpio", "tx irq line %d", line);
    else
        sim_event("gpio", "irq line %d not sent: no open enabled it", line);
    return sent;
}
