// Stream frames of any bytes and lengths through the in-band detector: reads never go past
// what arrived, the products of the filters never overflow (UBSan), and the fast path agrees
// with the plain one in every key and every bit of the state. The first input byte picks a
// starting state that has already heard loud audio, so the filters start from large values.
#include "fuzz_board.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int key_events;
int count_key(void *, const char *, void *)
{
    return ++key_events;
}
const state_entry keys_state[] = {{"DTMFKeyPress", count_key},
                                  {"StarKeyPress", count_key},
                                  {"PoundKeyPress", count_key},
                                  {nullptr, nullptr}};

void warm_up(dtmf_detector *d, uint8_t seed)
{
    for (int n = 0; n < 8 * (seed & 31); n++)
        dtmf_decode_scalar(d, static_cast<int16_t>((n / (1 + (seed >> 5)) & 1) ? 32767 : -32768),
                           0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int fds[2] = {-1, -1};
    static bool quiet = (fuzz_board::quiet_log(DL_SYS), true);
    (void)quiet;
    if (fds[0] < 0 && socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) < 0)
        return 0;
    if (size == 0)
        return 0;
    dtmf_detector start = {};
    warm_up(&start, data[0]);
    data++, size--;

    // The samples as 16-bit words, through both paths.
    size_t count = size / 2;
    int16_t *samples = static_cast<int16_t *>(std::malloc(count * sizeof(int16_t) + 1));
    char *keys = static_cast<char *>(std::malloc(count + 1));
    for (size_t i = 0; i < count; i++)
        samples[i] = static_cast<int16_t>(data[2 * i] | data[2 * i + 1] << 8);
    dtmf_detector plain = start, fast = start;
    dtmf_detect_samples(&fast, samples, static_cast<int>(count), keys, 0);
    for (size_t i = 0; i < count; i++)
        if (dtmf_decode_scalar(&plain, samples[i], 0) != keys[i])
            std::abort();
    if (std::memcmp(&plain, &fast, sizeof plain) != 0)
        std::abort();
    std::free(samples);
    std::free(keys);

    // The same bytes cut into stream records of up to a frame, as a reader would take them.
    fxo_channel channel;
    std::memset(&channel, 0, sizeof channel);
    channel.machine.state_name = "KEYS STATE";
    channel.machine.state_table = keys_state;
    dtmf_state = start;
    for (size_t at = 0; at < size;) {
        size_t n = 1 + data[at] % (DSP_FRAME_SIZE + 8);
        if (n > size - at)
            n = size - at;
        if (write(fds[0], data + at, n) != static_cast<ssize_t>(n))
            break;
        dtmf_stream_callback(&channel, 1, fds[1]);
        at += n;
    }
    return 0;
}
