/*
 * Builds the regular expressions that system tests match against whole timeline lines: a source's
 * helper puts its prefix before the caller's expression, and tl anchors the result at both ends.
 */
#include "timeline_support.h"

#include <cstdlib>
#include <regex>

std::string tl(const std::string &text)
{
    return "^[0-9]+ " + text + "$";
}

std::string literal(const std::string &text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    // The match goes back in behind a backslash, so "a.b" becomes "a\.b".
    return std::regex_replace(text, special, R"(\$&)");
}

long line_ms(const std::string &line)
{
    return std::strtol(line.c_str(), nullptr, 10);
}

std::string module_rx(const std::string &regex)
{
    return tl("module rx " + regex);
}

std::string module_tx(const std::string &regex)
{
    return tl("module tx " + regex);
}

std::string agent_rx(const std::string &regex, int line)
{
    return tl("agent" + std::to_string(line) + " rx " + regex);
}

std::string agent_tx(const std::string &regex, int line)
{
    return tl("agent" + std::to_string(line) + " tx " + regex);
}
