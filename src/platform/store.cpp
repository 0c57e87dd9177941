#include "platform/store.h"

#include "platform/log.h"
#include "platform/paths.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char default_config[] = "/etc/ata.conf";
const char run_system_path[] = "/tmp/ata.run";
// Beside the run-time file because both live in tmpfs and start over at boot together.
const char gen_system_path[] = "/tmp/ata.gen";

// A settings file is a few kilobytes; the cap only keeps a runaway file from eating the
// board's memory.
const size_t file_max = 1u << 20;
const size_t key_max = 255;
const off_t gen_file_size = 64;

struct entry {
    const char *key;    // null: an earlier line of a key that a later line replaced
    const char *value;  // null: the key is unset (run-time file only)
    uint32_t hash;
    uint32_t key_len;
};

// One parsed file. raw keeps the bytes as read so that a writer can tell whether its new
// contents differ; text is a copy cut into NUL-terminated keys and values.
struct doc {
    char *raw;
    size_t raw_len;
    char *text;
    entry *entries;
    uint32_t count;
    uint32_t *slots;  // entry index + 1; 0 is a free slot
    uint32_t mask;
};

struct file_id {
    int present;  // 1 a file, 0 no file, -1 matches nothing
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime, ctime;
};

struct text_buf {
    char *p;
    size_t len, cap;
    int failed;
};

struct store_state {
    int open = 0;
    int warned_closed = 0;
    char conf_path[PATH_MAX] = {};
    char factory_path[PATH_MAX] = {};
    char run_path[PATH_MAX] = {};
    int gen_fd = -1;
    // The change counter, shared by every process of the store through the mapping. Writers
    // need it; without it look-ups fall back to checking the files.
    uint32_t *gen = nullptr;
    int gen_writable = 0;
    uint32_t seen_gen = 0;
    int loaded = 0;
    doc conf = {}, run = {};
    file_id conf_id = {}, run_id = {};
    // The version of each file whose unsound lines were last reported, so that re-reading an
    // unchanged file after some other change does not repeat them.
    file_id conf_logged = {}, run_logged = {};
    char fact[INET_ADDRSTRLEN] = {};
};

store_state st;

// Eight bytes a step: a byte-at-a-time hash costs more than the rest of a look-up. The value
// never leaves the process, so the byte order of the words does not matter.
uint32_t key_hash(const char *key, size_t *len)
{
    size_t n = std::strlen(key);
    *len = n;
    uint64_t h = n * 0x9e3779b97f4a7c15ull;
    for (; n >= 8; n -= 8, key += 8) {
        uint64_t w;
        std::memcpy(&w, key, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 29;
    }
    uint64_t w = 0;
    std::memcpy(&w, key, n);
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
    return static_cast<uint32_t>(h ^ (h >> 32));
}

int key_char_ok(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

int key_ok(const char *key, size_t len)
{
    if (len == 0 || len > key_max)
        return 0;
    size_t i = key[0] == '@' ? 1 : 0;
    if (i == len)
        return 0;
    for (; i < len; i++)
        if (!key_char_ok(static_cast<unsigned char>(key[i])))
            return 0;
    return 1;
}

int byte_is_control(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

int text_has_control(const char *s, size_t len)
{
    for (size_t i = 0; i < len; i++)
        if (byte_is_control(static_cast<unsigned char>(s[i])))
            return 1;
    return 0;
}

int id_equal(const file_id *a, const file_id *b)
{
    if (a->present != b->present)
        return 0;
    if (a->present <= 0)
        return a->present == 0;
    return a->dev == b->dev && a->ino == b->ino && a->size == b->size &&
           a->mtime.tv_sec == b->mtime.tv_sec && a->mtime.tv_nsec == b->mtime.tv_nsec &&
           a->ctime.tv_sec == b->ctime.tv_sec && a->ctime.tv_nsec == b->ctime.tv_nsec;
}

void id_from_stat(file_id *id, const struct stat *sb)
{
    id->present = 1;
    id->dev = sb->st_dev;
    id->ino = sb->st_ino;
    id->size = sb->st_size;
    id->mtime = sb->st_mtim;
    id->ctime = sb->st_ctim;
}

int id_matches_path(const char *path, const file_id *id)
{
    struct stat sb;
    file_id now = {};
    if (stat(path, &sb) == 0)
        id_from_stat(&now, &sb);
    else if (errno != ENOENT)
        now.present = -1;
    return id_equal(&now, id);
}

void doc_free(doc *d)
{
    std::free(d->raw);
    std::free(d->text);
    std::free(d->entries);
    std::free(d->slots);
    *d = doc{};
}

const entry *doc_find(const doc *d, const char *key, size_t len, uint32_t hash)
{
    if (!d->slots)
        return nullptr;
    for (uint32_t i = hash & d->mask;; i = (i + 1) & d->mask) {
        uint32_t s = d->slots[i];
        if (s == 0)
            return nullptr;
        const entry *e = &d->entries[s - 1];
        if (e->hash == hash && e->key_len == len && std::memcmp(e->key, key, len) == 0)
            return e;
    }
}

// The identity of a file that could not be read, so that a reader checking the files does not
// retry it (and log again) until it changes.
void id_of_failed(const char *path, file_id *id)
{
    struct stat sb;
    if (stat(path, &sb) == 0)
        id_from_stat(id, &sb);
    else
        id->present = -1;
}

// Reads a whole file. A missing file is an empty one (0); -1 when it cannot be read, or is
// over the size cap, so that no writer replaces contents it has not seen.
int read_file(const char *path, doc *d, file_id *id)
{
    *id = file_id{};
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m (%s)", path);
        id_of_failed(path, id);
        return -1;
    }
    struct stat sb;
    if (fstat(fd, &sb) < 0 || !S_ISREG(sb.st_mode)) {
        DEBUG_LOG(DL_FAIL, "%s: not a readable file", path);
        close(fd);
        id_of_failed(path, id);
        return -1;
    }
    id_from_stat(id, &sb);
    size_t cap = static_cast<size_t>(sb.st_size) + 1;
    if (cap > file_max + 1)
        cap = file_max + 1;
    char *buf = static_cast<char *>(std::malloc(cap));
    size_t len = 0;
    int rc = 0;
    while (buf) {
        if (len == cap) {
            if (cap > file_max) {
                DEBUG_LOG(DL_FAIL, "%s: longer than %zu bytes, not loaded", path, file_max);
                rc = -1;
                break;
            }
            size_t grown = cap * 2 > file_max + 1 ? file_max + 1 : cap * 2;
            char *p = static_cast<char *>(std::realloc(buf, grown));
            if (!p) {
                DEBUG_LOG(DL_SYS, "SYS ERROR: %m (%s)", path);
                rc = -1;
                break;
            }
            buf = p;
            cap = grown;
        }
        ssize_t n = read(fd, buf + len, cap - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            DEBUG_LOG(DL_SYS, "SYS ERROR: %m (%s)", path);
            rc = -1;
            break;
        }
        if (n == 0)
            break;
        len += static_cast<size_t>(n);
    }
    close(fd);
    if (!buf) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m (%s)", path);
        return -1;
    }
    if (rc < 0) {
        std::free(buf);
        return -1;
    }
    d->raw = buf;
    d->raw_len = len;
    return 0;
}

int doc_add(doc *d, uint32_t *cap, const char *key, size_t key_len, const char *value)
{
    if (d->count == *cap) {
        uint32_t grown = *cap ? *cap * 2 : 32;
        void *p = std::realloc(d->entries, grown * sizeof(entry));
        if (!p)
            return -1;
        d->entries = static_cast<entry *>(p);
        *cap = grown;
    }
    size_t len;
    uint32_t hash = key_hash(key, &len);
    d->entries[d->count++] = entry{key, value, hash, static_cast<uint32_t>(key_len)};
    return 0;
}

// Later lines of a key win; the earlier entry takes the later value so that the key keeps the
// place where it first appeared.
int doc_index(doc *d)
{
    uint32_t size = 16;
    while (size < d->count * 2)
        size *= 2;
    d->slots = static_cast<uint32_t *>(std::calloc(size, sizeof(uint32_t)));
    if (!d->slots)
        return -1;
    d->mask = size - 1;
    for (uint32_t n = 0; n < d->count; n++) {
        entry *e = &d->entries[n];
        uint32_t i = e->hash & d->mask;
        for (; d->slots[i]; i = (i + 1) & d->mask) {
            entry *old = &d->entries[d->slots[i] - 1];
            if (old->hash == e->hash && old->key_len == e->key_len &&
                std::memcmp(old->key, e->key, e->key_len) == 0) {
                old->value = e->value;
                e->key = nullptr;
                break;
            }
        }
        if (e->key)
            d->slots[i] = n + 1;
    }
    return 0;
}

// Why a line is not sound, or null for a sound line. Comments and blank lines come back as
// sound with no key.
const char *line_parse(char *line, size_t len, int allow_unset, const char **key, size_t *key_len,
                       const char **value)
{
    *key = nullptr;
    if (len > STORE_LINE_MAX)
        return "too long";
    if (len == 0 || line[0] == '#')
        return nullptr;
    if (text_has_control(line, len))
        return "control or NUL byte";
    line[len] = '\0';
    if (allow_unset && line[0] == '!') {
        if (!key_ok(line + 1, len - 1))
            return "bad key";
        *key = line + 1;
        *key_len = len - 1;
        *value = nullptr;
        return nullptr;
    }
    char *eq = static_cast<char *>(std::memchr(line, '=', len));
    if (!eq)
        return "no '='";
    size_t klen = static_cast<size_t>(eq - line);
    if (!key_ok(line, klen))
        return klen ? "bad key" : "empty key";
    *eq = '\0';
    *key = line;
    *key_len = klen;
    *value = eq + 1;
    return nullptr;
}

// Lines are reported by number and reason only: a line may hold a password.
int doc_parse(doc *d, const char *path, int allow_unset, int report)
{
    d->text = static_cast<char *>(std::malloc(d->raw_len + 1));
    if (!d->text) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m (%s)", path);
        return -1;
    }
    if (d->raw_len)
        std::memcpy(d->text, d->raw, d->raw_len);
    d->text[d->raw_len] = '\0';
    char *p = d->text;
    char *end = d->text + d->raw_len;
    uint32_t cap = 0;
    for (unsigned line_no = 1; p < end; line_no++) {
        char *nl = static_cast<char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        char *line_end = nl ? nl : end;
        size_t len = static_cast<size_t>(line_end - p);
        if (len > 0 && p[len - 1] == '\r')
            len--;
        const char *key;
        const char *value;
        size_t key_len;
        const char *why = line_parse(p, len, allow_unset, &key, &key_len, &value);
        if (why && report)
            DEBUG_LOG(DL_FAIL, "%s:%u: line skipped: %s", path, line_no, why);
        if (key && doc_add(d, &cap, key, key_len, value) < 0) {
            DEBUG_LOG(DL_SYS, "SYS ERROR: %m (%s)", path);
            return -1;
        }
        p = line_end + 1;
    }
    if (doc_index(d) < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m (%s)", path);
        return -1;
    }
    return 0;
}

// -1 when the file could not be read or parsed; the doc is then empty.
int doc_load(doc *d, const char *path, int allow_unset, file_id *id, file_id *logged)
{
    *d = doc{};
    int rc = read_file(path, d, id);
    if (rc == 0) {
        int report = !logged || !id_equal(id, logged);
        rc = doc_parse(d, path, allow_unset, report);
        if (logged)
            *logged = *id;
    }
    if (rc < 0)
        doc_free(d);
    return rc;
}

int store_ready()
{
    if (st.open)
        return 1;
    if (!st.warned_closed)
        DEBUG_LOG(DL_FAIL, "configuration store is not open");
    st.warned_closed = 1;
    return 0;
}

// Readers tolerate unreadable files (they read as empty); the next change retries them.
void store_refresh()
{
    if (st.gen) {
        uint32_t g = __atomic_load_n(st.gen, __ATOMIC_ACQUIRE);
        if (st.loaded && g == st.seen_gen)
            return;
        st.seen_gen = g;
    } else if (st.loaded && id_matches_path(st.conf_path, &st.conf_id) &&
               id_matches_path(st.run_path, &st.run_id)) {
        return;
    }
    doc_free(&st.conf);
    doc_free(&st.run);
    doc_load(&st.conf, st.conf_path, 0, &st.conf_id, &st.conf_logged);
    doc_load(&st.run, st.run_path, 1, &st.run_id, &st.run_logged);
    st.loaded = 1;
}

// What the two files say about a key, facts aside: null when absent or unset.
const char *stored_value(const doc *conf, const doc *run, const char *key, int *unset)
{
    size_t len;
    uint32_t h = key_hash(key, &len);
    *unset = 0;
    const entry *e = doc_find(run, key, len, h);
    if (e) {
        *unset = e->value == nullptr;
        return e->value;
    }
    e = doc_find(conf, key, len, h);
    return e ? e->value : nullptr;
}

const char *interface_ip(const char *name, size_t name_len)
{
    if (name_len == 0 || name_len >= IFNAMSIZ)
        return nullptr;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return nullptr;
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::memcpy(ifr.ifr_name, name, name_len);
    ifr.ifr_addr.sa_family = AF_INET;
    int rc = ioctl(fd, SIOCGIFADDR, &ifr);
    close(fd);
    if (rc < 0)
        return nullptr;
    struct sockaddr_in sin;
    std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
    if (!inet_ntop(AF_INET, &sin.sin_addr, st.fact, sizeof st.fact))
        return nullptr;
    return st.fact;
}

const char *fact_value(const char *key)
{
    if (std::strcmp(key, "@version") == 0)
        return ATA_VERSION;
    size_t len = std::strlen(key);
    if (len > 4 && std::strcmp(key + len - 3, "_ip") == 0)
        return interface_ip(key + 1, len - 4);
    return nullptr;
}

void buf_put(text_buf *b, const char *s, size_t n)
{
    // Nothing to add: an empty buffer has no memory yet to copy into.
    if (b->failed || n == 0)
        return;
    if (b->len + n > b->cap) {
        size_t cap = b->cap ? b->cap : 1024;
        while (cap < b->len + n)
            cap *= 2;
        char *p = static_cast<char *>(std::realloc(b->p, cap));
        if (!p) {
            b->failed = 1;
            return;
        }
        b->p = p;
        b->cap = cap;
    }
    std::memcpy(b->p + b->len, s, n);
    b->len += n;
}

void buf_line(text_buf *b, const char *key, const char *value)
{
    if (value) {
        buf_put(b, key, std::strlen(key));
        buf_put(b, "=", 1);
        buf_put(b, value, std::strlen(value));
    } else {
        buf_put(b, "!", 1);
        buf_put(b, key, std::strlen(key));
    }
    buf_put(b, "\n", 1);
}

int write_all(int fd, const char *p, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int sync_parent_dir(const char *path)
{
    char dir[PATH_MAX];
    const char *slash = std::strrchr(path, '/');
    if (!slash) {
        std::strcpy(dir, ".");
    } else {
        size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
        std::memcpy(dir, path, n);
        dir[n] = '\0';
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = fsync(fd);
    close(fd);
    return rc;
}

// Readers see the old file or the new one, never a mix: the new contents reach the disk under
// a temporary name and then take the place of the old file in one rename.
int file_replace(const char *path, const char *data, size_t len)
{
    char tmp[PATH_MAX];
    if (std::snprintf(tmp, sizeof tmp, "%s.tmp", path) >= static_cast<int>(sizeof tmp)) {
        DEBUG_LOG(DL_FAIL, "%s: path too long", path);
        return -1;
    }
    // A writer killed half-way leaves its temporary file behind; we hold the lock, so any
    // file of that name is such a leftover. O_EXCL keeps us from writing through a link
    // someone planted in a shared directory.
    unlink(tmp);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m (%s)", tmp);
        return -1;
    }
    if (fchmod(fd, 0600) < 0 || write_all(fd, data, len) < 0 || fsync(fd) < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m (%s)", tmp);
        close(fd);
        unlink(tmp);
        return -1;
    }
    if (close(fd) < 0 || rename(tmp, path) < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m (%s)", path);
        unlink(tmp);
        return -1;
    }
    if (sync_parent_dir(path) < 0)
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m (directory of %s)", path);
    return 0;
}

// Writes the new contents unless they equal what the file holds, then tells every reader.
int commit(const char *path, text_buf *b, const doc *old)
{
    if (b->failed) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m (%s)", path);
        return -1;
    }
    if (b->len == old->raw_len && (b->len == 0 || std::memcmp(b->p, old->raw, b->len) == 0))
        return 0;
    if (b->len > file_max) {
        DEBUG_LOG(DL_FAIL, "%s: would grow over %zu bytes, not written", path, file_max);
        return -1;
    }
    if (file_replace(path, b->p, b->len) < 0)
        return -1;
    __atomic_fetch_add(st.gen, 1u, __ATOMIC_RELEASE);
    return 0;
}

// Every change is a read-modify-write of whole files under one lock shared by all processes,
// so that the daemon and the tool never lose each other's updates.
int store_lock()
{
    if (!store_ready())
        return -1;
    if (!st.gen_writable) {
        DEBUG_LOG(DL_FAIL, "configuration store is read-only here, change refused");
        return -1;
    }
    while (flock(st.gen_fd, LOCK_EX) < 0) {
        if (errno != EINTR) {
            DEBUG_LOG(DL_SYS, "SYS ERROR: %m (lock)");
            return -1;
        }
    }
    return 0;
}

void store_unlock()
{
    // Cannot fail on a descriptor that store_lock locked; the lock would go with it anyway.
    (void)flock(st.gen_fd, LOCK_UN);
}

// The run-time file with key given value (null: unset), or without the key when keep is 0.
void run_with(text_buf *b, const doc *run, const char *key, const char *value, int keep)
{
    int placed = 0;
    for (uint32_t i = 0; i < run->count; i++) {
        const entry *e = &run->entries[i];
        if (!e->key)
            continue;
        if (std::strcmp(e->key, key) == 0) {
            if (keep)
                buf_line(b, key, value);
            placed = 1;
        } else {
            buf_line(b, e->key, e->value);
        }
    }
    if (keep && !placed)
        buf_line(b, key, value);
}

// A change to the run-time file; value null means unset.
int run_change(const char *key, const char *value)
{
    if (store_lock() < 0)
        return -1;
    doc conf = {}, run = {};
    file_id id;
    int rc = -1;
    if (doc_load(&run, st.run_path, 1, &id, &st.run_logged) == 0) {
        // Only the run-time file is written, so a settings file that cannot be read must not
        // stop run-time values (the daemon's status among them): here too it reads as empty.
        int conf_read = doc_load(&conf, st.conf_path, 0, &id, &st.conf_logged) == 0;
        int unset;
        const char *now = stored_value(&conf, &run, key, &unset);
        size_t len;
        uint32_t h = key_hash(key, &len);
        text_buf b = {};
        if (value && now && std::strcmp(now, value) == 0) {
            rc = 0;
        } else {
            // An unset needs a mark only while the settings file may still hold the key.
            int keep = value || !conf_read || doc_find(&conf, key, len, h);
            run_with(&b, &run, key, value, keep);
            rc = commit(st.run_path, &b, &run);
        }
        std::free(b.p);
    }
    doc_free(&conf);
    doc_free(&run);
    store_unlock();
    return rc;
}

int key_checked(const char *key)
{
    if (key && key_ok(key, std::strlen(key)))
        return 1;
    DEBUG_LOG(DL_FAIL, "refused a key that is not a setting name");
    return 0;
}

int contains_nocase(const char *s, const char *word)
{
    size_t n = std::strlen(word);
    for (; *s; s++) {
        size_t i = 0;
        while (i < n && s[i] && (s[i] & ~0x20) == word[i])
            i++;
        if (i == n)
            return 1;
    }
    return 0;
}

}  // namespace

int store_open(const char *config_path)
{
    store_close();
    if (!config_path)
        config_path = default_config;
    char gen_path[PATH_MAX];
    if (path_map(config_path, st.conf_path, sizeof st.conf_path) < 0 ||
        std::snprintf(st.factory_path, sizeof st.factory_path, "%s.factory", st.conf_path) >=
            static_cast<int>(sizeof st.factory_path) ||
        path_map(run_system_path, st.run_path, sizeof st.run_path) < 0 ||
        path_map(gen_system_path, gen_path, sizeof gen_path) < 0) {
        DEBUG_LOG(DL_FAIL, "configuration path too long: %s", config_path);
        return -1;
    }
    st.conf_logged.present = -1;
    st.run_logged.present = -1;

    int writable = 1;
    int fd = open(gen_path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        writable = 0;
        fd = open(gen_path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    }
    struct stat sb = {};
    if (fd >= 0 && (fstat(fd, &sb) < 0 || !S_ISREG(sb.st_mode))) {
        close(fd);
        fd = -1;
    }
    if (fd >= 0 && writable && sb.st_size < gen_file_size) {
        if (ftruncate(fd, gen_file_size) == 0)
            sb.st_size = gen_file_size;
        else
            writable = 0;
    }
    if (fd >= 0 && sb.st_size >= gen_file_size) {
        int prot = PROT_READ | (writable ? PROT_WRITE : 0);
        void *map = mmap(nullptr, static_cast<size_t>(gen_file_size), prot, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED)
            st.gen = static_cast<uint32_t *>(map);
    }
    st.gen_fd = fd;
    st.gen_writable = writable && st.gen;
    if (!st.gen)
        DEBUG_LOG(DL_INFO, "no change counter at %s: look-ups check the files, changes refused",
                  gen_path);
    st.open = 1;
    st.warned_closed = 0;
    return 0;
}

void store_close()
{
    if (st.gen)
        munmap(st.gen, static_cast<size_t>(gen_file_size));
    if (st.gen_fd >= 0)
        close(st.gen_fd);
    doc_free(&st.conf);
    doc_free(&st.run);
    st.open = 0;
    st.gen = nullptr;
    st.gen_fd = -1;
    st.gen_writable = 0;
    st.loaded = 0;
}

const char *getsyscfg(const char *key)
{
    if (!key || !store_ready())
        return nullptr;
    store_refresh();
    int unset;
    const char *v = stored_value(&st.conf, &st.run, key, &unset);
    if (v)
        return v;
    if (key[0] == '@')
        return fact_value(key);
    return nullptr;
}

int setsyscfg(const char *key, const char *value)
{
    if (!store_ready() || !key_checked(key))
        return -1;
    if (!value) {
        DEBUG_LOG(DL_FAIL, "%s: no value given", key);
        return -1;
    }
    size_t len = std::strlen(value);
    if (text_has_control(value, len)) {
        DEBUG_LOG(DL_FAIL, "%s: refused a value holding control bytes", key);
        return -1;
    }
    if (std::strlen(key) + 1 + len > STORE_LINE_MAX) {
        DEBUG_LOG(DL_FAIL, "%s: refused a value of %zu bytes", key, len);
        return -1;
    }
    // The daemon republishes its status far more often than it changes: when the store is
    // unchanged since our last look and already holds the value, there is nothing to do.
    if (st.gen && st.loaded && __atomic_load_n(st.gen, __ATOMIC_ACQUIRE) == st.seen_gen) {
        int unset;
        const char *now = stored_value(&st.conf, &st.run, key, &unset);
        if (now && std::strcmp(now, value) == 0)
            return 0;
    }
    return run_change(key, value);
}

int store_unset(const char *key)
{
    if (!store_ready() || !key_checked(key))
        return -1;
    return run_change(key, nullptr);
}

int syscfg_save()
{
    if (store_lock() < 0)
        return -1;
    doc conf = {}, run = {};
    file_id id;
    int rc = -1;
    if (doc_load(&run, st.run_path, 1, &id, &st.run_logged) == 0 &&
        doc_load(&conf, st.conf_path, 0, &id, &st.conf_logged) == 0) {
        text_buf b = {};
        for (uint32_t i = 0; i < conf.count; i++) {
            const entry *e = &conf.entries[i];
            if (!e->key)
                continue;
            const entry *r = doc_find(&run, e->key, e->key_len, e->hash);
            if (r && e->key[0] != '@') {
                if (r->value)
                    buf_line(&b, e->key, r->value);
            } else {
                buf_line(&b, e->key, e->value);
            }
        }
        // Facts overridden at run time are the simulator's business and stay out of the
        // settings file.
        for (uint32_t i = 0; i < run.count; i++) {
            const entry *r = &run.entries[i];
            if (r->key && r->value && r->key[0] != '@' &&
                !doc_find(&conf, r->key, r->key_len, r->hash))
                buf_line(&b, r->key, r->value);
        }
        rc = commit(st.conf_path, &b, &conf);
        std::free(b.p);
    }
    doc_free(&conf);
    doc_free(&run);
    store_unlock();
    return rc;
}

int syscfg_reset()
{
    if (store_lock() < 0)
        return -1;
    doc factory = {}, conf = {}, run = {};
    file_id id;
    int rc = -1;
    // An unreadable factory file must not wipe the settings.
    if (doc_load(&factory, st.factory_path, 0, &id, nullptr) == 0) {
        if (!id.present)
            DEBUG_LOG(DL_INFO, "no factory defaults at %s: settings emptied", st.factory_path);
        text_buf b = {};
        for (uint32_t i = 0; i < factory.count; i++) {
            const entry *e = &factory.entries[i];
            if (e->key)
                buf_line(&b, e->key, e->value);
        }
        // The old contents only serve to skip an identical write; a damaged file is replaced.
        read_file(st.conf_path, &conf, &id);
        rc = commit(st.conf_path, &b, &conf);
        std::free(b.p);
        text_buf empty = {};
        read_file(st.run_path, &run, &id);
        if (rc == 0)
            rc = commit(st.run_path, &empty, &run);
    }
    doc_free(&factory);
    doc_free(&conf);
    doc_free(&run);
    store_unlock();
    return rc;
}

int store_list(store_list_fn fn, void *ctx)
{
    if (!store_ready())
        return -1;
    store_refresh();
    int n = 0;
    for (uint32_t i = 0; i < st.conf.count; i++) {
        const entry *e = &st.conf.entries[i];
        if (!e->key)
            continue;
        const entry *r = doc_find(&st.run, e->key, e->key_len, e->hash);
        const char *v = r ? r->value : e->value;
        if (v) {
            fn(ctx, e->key, v);
            n++;
        }
    }
    for (uint32_t i = 0; i < st.run.count; i++) {
        const entry *r = &st.run.entries[i];
        if (r->key && r->value && !doc_find(&st.conf, r->key, r->key_len, r->hash)) {
            fn(ctx, r->key, r->value);
            n++;
        }
    }
    int unset;
    if (!stored_value(&st.conf, &st.run, "@version", &unset)) {
        fn(ctx, "@version", ATA_VERSION);
        n++;
    }
    struct ifaddrs *ifs;
    if (getifaddrs(&ifs) < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return n;
    }
    for (struct ifaddrs *a = ifs; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
            continue;
        int seen = 0;
        for (struct ifaddrs *b = ifs; b != a && !seen; b = b->ifa_next)
            seen = b->ifa_addr && b->ifa_addr->sa_family == AF_INET &&
                   std::strcmp(b->ifa_name, a->ifa_name) == 0;
        char key[IFNAMSIZ + 8];
        std::snprintf(key, sizeof key, "@%s_ip", a->ifa_name);
        if (seen || stored_value(&st.conf, &st.run, key, &unset))
            continue;
        const char *ip = interface_ip(a->ifa_name, std::strlen(a->ifa_name));
        if (ip) {
            fn(ctx, key, ip);
            n++;
        }
    }
    freeifaddrs(ifs);
    return n;
}

int store_is_secret(const char *key)
{
    // The group key is as secret as a password: whoever reads it can speak for the group.
    return key && (contains_nocase(key, "PASSWD") || contains_nocase(key, "PASSWORD") ||
                   strcasecmp(key, "GROUP_KEY") == 0);
}
