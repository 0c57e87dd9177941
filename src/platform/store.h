// The configuration store: the box's settings, shared with other processes. Settings and
// factory defaults are files of KEY=value lines; values set without saving live in a run-time
// file in tmpfs; "@" keys are run-time facts (interface addresses, the version). Look-ups are
// cheap and never stale: every writer (the daemon, ata-cfg) bumps a shared change counter, so
// a file edited by other means is noticed at the next change made through the store.
#pragma once

// config_path is a system path ("/etc/ata.conf" when null); factory defaults live beside it
// with ".factory" appended. Missing files read as empty. Reopening closes the previous store.
int store_open(const char *config_path);
void store_close();

// Precedence: run-time value, then persistent setting, then the "@" fact. The text stays valid
// until the next getsyscfg call. Null when absent or when the store is not open.
const char *getsyscfg(const char *key);

// A run-time value, seen by every process at once and lost at reboot unless saved. Values
// holding control bytes (newline included) are refused. Setting the current value writes
// nothing.
int setsyscfg(const char *key, const char *value);

// The key reads as absent until set again; saving makes that persistent too.
int store_unset(const char *key);

// Persistent settings := persistent settings with every run-time value and unset applied,
// "@" keys excepted. The run-time values stay as they are (they now agree with the file).
int syscfg_save();

// Persistent settings := factory defaults; every run-time value is dropped.
int syscfg_reset();

// Calls fn for every key that getsyscfg would answer, facts included; returns how many.
// fn must not call back into the store.
typedef void (*store_list_fn)(void *ctx, const char *key, const char *value);
int store_list(store_list_fn fn, void *ctx);

// Keys whose values must never be shown or logged: names holding "PASSWD" or "PASSWORD",
// and the group key "GROUP_KEY".
int store_is_secret(const char *key);

// The longest sound line of a store file, without its newline.
enum { STORE_LINE_MAX = 4095 };
