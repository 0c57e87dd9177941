// Reading the simulator's timeline in system tests: expressions for whole timeline lines of
// one source (the module's and each agent's lines above all), literal text inside them, and
// the time a line carries. Searches that go on from a position in the timeline are Board's
// (sim_support.h); these only build what they look for.
#pragma once
#include <string>

// A whole timeline line whose source and text match text: "^TIME text$".
std::string tl(const std::string &text);
// text for a regular expression that matches it literally.
std::string literal(const std::string &text);
// The simulator's time at the start of a timeline line, in milliseconds.
long line_ms(const std::string &line);

// What the daemon sent the module (rx) and what the module sent the daemon (tx).
std::string module_rx(const std::string &regex);
std::string module_tx(const std::string &regex);
// What the daemon sent a line's voice agent (rx) and what the agent sent the daemon (tx).
std::string agent_rx(const std::string &regex, int line = 0);
std::string agent_tx(const std::string &regex, int line = 0);
