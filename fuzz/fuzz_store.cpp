// Settings files of any content through the store's own loader: every look-up answers what a
// plain reading of the files says (KEY=value lines, the run-time file's "!KEY" unsets, later
// lines winning, unsound lines skipped), changes are taken or refused as the rules say, a save
// writes only sound lines and changes nothing on a second save, and what was there survives
// the save, a reopening, and the loss of the run-time file; a reset leaves the factory file's
// settings alone.
//
// Input: a byte of flags (bit 0 a run-time file, bit 1 a factory file, bit 2 a reset at the
// end), then the settings file, the run-time file and the factory file, each as a two-byte
// length (high byte first) and its bytes, then changes: a byte (bit 0 unset, else set), a
// length byte and the key, a length byte and the value.
#include "fuzz_board.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void fault(const char *what, const std::string &key)
{
    std::fprintf(stderr, "fuzz check failed: %s: key %s\n", what, key.c_str());
    __builtin_trap();
}

bool set_up()
{
    fuzz_board::quiet_log(DL_INFO);
    return !fuzz_board::target_root("store").empty();
}

// The file rules, read plainly: a key is 1 to 255 of A-Z a-z 0-9 _ . - after an optional '@'.
bool key_sound(const std::string &key)
{
    if (key.empty() || key.size() > 255)
        return false;
    size_t i = key[0] == '@' ? 1 : 0;
    if (i == key.size())
        return false;
    for (; i < key.size(); i++) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        if (!std::isalnum(c) && c != '_' && c != '.' && c != '-')
            return false;
    }
    return true;
}

bool has_control(const std::string &s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

struct value {
    bool unset;
    std::string text;
};
using model = std::map<std::string, value>;

// What a file says, key by key; the number of lines that are neither sound settings nor
// comments or blank lines.
int read_model(const std::string &text, bool allow_unset, model *out)
{
    int unsound = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > STORE_LINE_MAX) {
            unsound++;
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        if (has_control(line)) {
            unsound++;
            continue;
        }
        if (allow_unset && line[0] == '!') {
            if (key_sound(line.substr(1)))
                (*out)[line.substr(1)] = {true, ""};
            else
                unsound++;
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos || !key_sound(line.substr(0, eq))) {
            unsound++;
            continue;
        }
        (*out)[line.substr(0, eq)] = {false, line.substr(eq + 1)};
    }
    return unsound;
}

std::string path_of(const char *system_path)
{
    return fuzz_board::target_root("store") + system_path;
}

void write_file(const char *system_path, const std::string &text)
{
    FILE *f = std::fopen(path_of(system_path).c_str(), "wb");
    if (!f)
        return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

std::string read_whole(const char *system_path)
{
    std::string text;
    FILE *f = std::fopen(path_of(system_path).c_str(), "rb");
    if (!f)
        return text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    return text;
}

// Every key the model gives a value reads as that value; every key it leaves out or unsets
// reads as absent. Keys of facts ("@...") without a stored value may read as the fact.
void check_lookups(const model &want, const char *when)
{
    for (const auto &[key, v] : want) {
        const char *got = getsyscfg(key.c_str());
        if (v.unset) {
            if (got && key[0] != '@')
                fault(when, key + " unset, reads " + got);
        } else if (!got || v.text != got) {
            fault(when, key + " = " + v.text + ", reads " + (got ? got : "(absent)"));
        }
    }
    struct listing {
        const model *want;
        const char *when;
    } l = {&want, when};
    store_list(
        [](void *ctx, const char *key, const char *text) {
            listing *ls = static_cast<listing *>(ctx);
            auto it = ls->want->find(key);
            if (key[0] == '@' && (it == ls->want->end() || it->second.unset))
                return;
            if (it == ls->want->end() || it->second.unset || it->second.text != text)
                fault(ls->when, std::string(key) + " listed with a value not in the files");
        },
        &l);
}

// The settings and run-time files as one: the run-time file's values and unsets win.
model merged(const model &conf, const model &run)
{
    model m = conf;
    for (const auto &[key, v] : run)
        m[key] = v;
    return m;
}

struct reader {
    const uint8_t *p;
    const uint8_t *end;

    std::string part(int length_bytes)
    {
        size_t n = 0;
        for (int i = 0; i < length_bytes && p < end; i++)
            n = n * 256 + *p++;
        if (n > static_cast<size_t>(end - p))
            n = static_cast<size_t>(end - p);
        std::string s(reinterpret_cast<const char *>(p), n);
        p += n;
        return s;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = set_up();
    if (!ready || size == 0)
        return 0;
    uint8_t flags = data[0];
    reader in = {data + 1, data + size};
    std::string conf_text = in.part(2);
    std::string run_text = in.part(2);
    std::string factory_text = in.part(2);

    for (const char *f : {"/etc/ata.conf", "/etc/ata.conf.factory", "/tmp/ata.run"})
        unlink(path_of(f).c_str());
    write_file("/etc/ata.conf", conf_text);
    if (flags & 1)
        write_file("/tmp/ata.run", run_text);
    if (flags & 2)
        write_file("/etc/ata.conf.factory", factory_text);

    model conf, run;
    read_model(conf_text, false, &conf);
    if (flags & 1)
        read_model(run_text, true, &run);
    // A settings file never unsets: its "!KEY" lines are unsound.
    if (store_open(nullptr) < 0)
        fault("store did not open", "");
    model want = merged(conf, run);
    check_lookups(want, "after loading");

    for (int n = 0; n < 16 && in.p < in.end; n++) {
        bool unset = *in.p++ & 1;
        // The store sees key and value up to their first NUL, as any C text.
        std::string key = in.part(1);
        key = key.substr(0, key.find('\0'));
        if (unset) {
            bool sound = key_sound(key);
            if ((store_unset(key.c_str()) == 0) != sound)
                fault(sound ? "unset of a sound key refused" : "unset of a bad key taken", key);
            if (sound)
                want[key] = {true, ""};
            continue;
        }
        std::string text = in.part(1);
        text = text.substr(0, text.find('\0'));
        bool taken = key_sound(key) && !has_control(text) &&
                     key.size() + 1 + text.size() <= STORE_LINE_MAX;
        if ((setsyscfg(key.c_str(), text.c_str()) == 0) != taken)
            fault(taken ? "sound value refused" : "unsound value taken", key);
        if (taken)
            want[key] = {false, text};
    }
    check_lookups(want, "after changes");

    if (syscfg_save() < 0)
        fault("save failed", "");
    check_lookups(want, "after saving");
    std::string saved = read_whole("/etc/ata.conf");
    model saved_model;
    if (read_model(saved, false, &saved_model) != 0)
        fault("save wrote an unsound line", "");
    struct stat before = {}, after = {};
    stat(path_of("/etc/ata.conf").c_str(), &before);
    if (syscfg_save() < 0)
        fault("second save failed", "");
    stat(path_of("/etc/ata.conf").c_str(), &after);
    if (before.st_ino != after.st_ino || read_whole("/etc/ata.conf") != saved)
        fault("a second save with nothing changed rewrote the file", "");

    store_close();
    if (store_open(nullptr) < 0)
        fault("store did not reopen", "");
    check_lookups(want, "after reopening");

    // Without the run-time file the saved settings alone hold every value; facts set at run
    // time stay out of the settings file.
    store_close();
    unlink(path_of("/tmp/ata.run").c_str());
    if (store_open(nullptr) < 0)
        fault("store did not reopen", "");
    model persistent;
    for (const auto &[key, v] : want) {
        if (key[0] != '@') {
            persistent[key] = v;
            continue;
        }
        auto it = conf.find(key);
        persistent[key] = it != conf.end() ? it->second : value{true, ""};
    }
    check_lookups(persistent, "after losing the run-time file");

    if (flags & 4) {
        model factory;
        if (flags & 2)
            read_model(factory_text, false, &factory);
        if (syscfg_reset() < 0)
            fault("reset failed", "");
        for (const auto &[key, v] : persistent)
            if (!factory.count(key))
                factory[key] = {true, ""};
        check_lookups(factory, "after a reset");
    }
    store_close();
    return 0;
}
