// Settings in tests: set or remove a key in one call (a refused value fails the test), and
// read a key as text, "(absent)" when it is not there.
#pragma once
#include "platform/store.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// Every password a test has set, so that the system-test harness can check that none reaches
// a log line or a call record. Shorter ones would match digits that mean something else.
inline std::vector<std::string> &passwords_set()
{
    static std::vector<std::string> values;
    return values;
}

inline void set(const char *key, const char *value)
{
    if (value && store_is_secret(key) && std::strlen(value) >= 3)
        passwords_set().push_back(value);
    if (value)
        EXPECT_EQ(setsyscfg(key, value), 0) << key;
    else
        store_unset(key);
}

inline std::string setting(const std::string &key)
{
    const char *value = getsyscfg(key.c_str());
    return value ? value : "(absent)";
}
