// Settings in tests: set or remove a key in one call (a refused value fails the test), and
// read a key as text, "(absent)" when it is not there.
#pragma once
#include "platform/store.h"

#include <gtest/gtest.h>
#include <string>

inline void set(const char *key, const char *value)
{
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
