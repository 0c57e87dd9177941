// Any configured server address: the parser writes exactly one IPv4 socket address or
// nothing, never past the room it is given, and what it accepts, written out again as
// "a.b.c.d:port", parses to the same address.
#include "group/net_utils.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char text[128];
    if (size >= sizeof text)
        size = sizeof text - 1;
    std::memcpy(text, data, size);
    text[size] = '\0';

    unsigned char buffer[24];
    std::memset(buffer, 0xAA, sizeof buffer);
    socklen_t length = 16;
    int result = sock_aton(text, reinterpret_cast<sockaddr *>(buffer), &length);
    if (result != 0) {
        if (result != -1 || length != 16)
            __builtin_trap();
        for (unsigned char b : buffer)
            if (b != 0xAA)
                __builtin_trap();
        return 0;
    }
    if (length != 16 || buffer[16] != 0xAA)
        __builtin_trap();
    sockaddr_in got;
    std::memcpy(&got, buffer, sizeof got);
    if (got.sin_family != AF_INET)
        __builtin_trap();
    for (int i = 8; i < 16; i++)
        if (buffer[i])
            __builtin_trap();

    const unsigned char *octet = reinterpret_cast<const unsigned char *>(&got.sin_addr);
    char again[32];
    std::snprintf(again, sizeof again, "%u.%u.%u.%u:%u", octet[0], octet[1], octet[2], octet[3],
                  ntohs(got.sin_port));
    unsigned char second[16];
    socklen_t second_length = sizeof second;
    if (sock_aton(again, reinterpret_cast<sockaddr *>(second), &second_length) != 0 ||
        std::memcmp(second, buffer, sizeof second) != 0)
        __builtin_trap();

    // Too little room is refused before anything is written.
    unsigned char small[16];
    std::memset(small, 0xAA, sizeof small);
    socklen_t small_length = 15;
    if (sock_aton(text, reinterpret_cast<sockaddr *>(small), &small_length) != -1 ||
        small_length != 15 || small[0] != 0xAA)
        __builtin_trap();
    return 0;
}
