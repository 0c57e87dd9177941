// What the module knows beyond registration and signal: its serial number, the SIM's
// subscriber and card identities and the network operator, asked once per power-up after
// the settings and published as status; and balance queries by USSD, one at a time, whose
// answer is published and handed to whoever asked.
#pragma once

#include <cstddef>

// Queues the four queries; each answer is taken as the lines after its command's echo.
void gsm_query_facts();
// One line from the module while a query waits for its answer: 1 when the line was that
// answer (or its end), which the console then handles no further.
int gsm_info_line(const char *line);

// 1 when code may go to the network as a USSD string: 1 to 32 of the digits, '*' and '#'.
int gsm_ussd_code_ok(const char *code);
// Sends a USSD query; answered(text, context), when given, gets the answer's text (UTF-8).
// Refused (-1, logged) for a code that is not a USSD string and while another query waits.
int gsm_ussd(const char *code, void (*answered)(const char *text, void *context), void *context);
// A "+CUSD" report: published as "GSM_USSD" with its time, and handed on.
void gsm_ussd_report(const char *line);
// Forgets a waiting query and any fact query (the module is closed).
void gsm_info_close();

// Hex text of UTF-16 big-endian code units (how a module shows UCS2 text) to UTF-8, with
// surrogate pairs joined; a broken pair or a stray hex digit becomes U+FFFD. The output is
// cut at a character's end to fit size. Returns the length written.
size_t ucs2_hex_to_utf8(const char *hex, char *out, size_t size);
