// Scheduled reboot of the box: daily at "REBOOT_TIME" (04:00 unless set) or once a number of
// minutes after start, never while a line is in use; and the immediate reboot that SMS
// commands ask for. Rebooting runs the system's reboot program, which under a simulation root
// is the root's own: without a root it runs only on the real board.
#pragma once
#include <cstddef>

// Reads "AUTO_REBOOT" and "REBOOT_TIME" and arms the schedule; a second call replaces the
// first one's schedule. An interval above 35791 minutes (the most a timer holds) is cut to
// 35791, one below 60 raised to 60.
void ata_auto_reboot_init();
// Timer callbacks of the schedule and of the wait for idle lines.
void ata_rebooting(void *);
void reboot_ata(void *);
// Both start the reboot program and return its process id, or -1. ata_reboot logs first.
int ata_reboot();
int dev_reboot();
// The program dev_reboot runs: "/sbin/reboot" under the root. -1 (and a log line) when there
// is no root and this is not the board, so a test or a developer's run can never reboot the
// machine it runs on.
int reboot_program(char *out, size_t size);
