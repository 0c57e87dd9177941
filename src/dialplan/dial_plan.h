// Dial plans: the digit map loaded once from "/tmp/digit_map", the VoIP, PSTN and default
// H.323 plans of each line composed from the settings at every use, the key-by-key test that
// tells when collected digits make a complete number, and the rewriting of a finished number
// by the first rule that fits it. Nothing here allocates: every text lives in a fixed buffer.
#pragma once
#include <cstddef>

struct fxo_channel;

enum {
    DIGIT_MAP_SIZE = 8192,    // d_plan_b, and every plan joined with it
    DIAL_PLAN_SIZE = 256,     // a line's VoIP or PSTN plan
    DEFAULT_PLAN_SIZE = 128,  // a line's default H.323 plan
    DIAL_NUMBER_SIZE = 128,   // the channel's digit buffer, the smallest a number comes in
};

// The converted digit map, empty until loaded; written only during start-up.
extern char d_plan_b[DIGIT_MAP_SIZE];
// 1 once "/tmp/digit_map" was opened and read (possibly empty); never reset.
extern int digit_map_loaded;

void load_digit_map();
// Converts file text (newlines and commas become NUL) into out, DIGIT_MAP_SIZE bytes;
// returns the characters written.
int parse_dial_plan(char *text, char *out);
// 1 when "USE_LOADED_DIGIT_MAP" is "1" and a map was loaded.
int use_load_digit_map();
// out (DIGIT_MAP_SIZE bytes) := d_plan_b directly followed by line_plan, cut to 8191
// characters; returns the length in out.
int get_digit_map(char *out, const char *line_plan);

// line is the channel id (0 to 7). The plan getters return the plan's length.
int get_voip_dial_plan(int line, char *plan);     // plan: DIAL_PLAN_SIZE
int get_pstn_dial_plan(int line, char *plan);     // plan: DIAL_PLAN_SIZE, cleared
int get_default_dial_plan(int line, char *plan);  // plan: DEFAULT_PLAN_SIZE, cleared

// After each collected key: 0 keep collecting, 1 or 2 the number is complete. direction is
// non-zero for the VoIP plan, 0 for the PSTN plan. Keeps its state in the channel's
// prefix_rule, complete_rule, matched_rule and exact_matched.
int match_dial_rule(fxo_channel *channel, const char *digits, int direction);
int matched_prefix(const char *pattern, const char *digits);
int is_exact_rule(const char *rule);
int match_whole_rule(const char *pattern, const char *digits);

// Rewrites number in place by the first rule of remembered (when not empty) or of plan that
// fits it: 0 a rule fitted, 2 a star command, -1 nothing fitted. number_size is the size of
// the number's buffer; a rewritten number is cut to fit it.
int dial_plan_matching(char *number, const char *plan, const char *remembered,
                       size_t number_size = DIAL_NUMBER_SIZE);
int apply_dial_rule(char *number, const char *rule, size_t number_size = DIAL_NUMBER_SIZE);
int is_literal_pattern(const char *rule);
int get_matching_prefix(const char *pattern, const char *number);
int digits_normal_process(char *number, const char *action, size_t number_size = DIAL_NUMBER_SIZE);
int digits_clear_process(char *number, const char *action);
int star_cmd(const char *action);
