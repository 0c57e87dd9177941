#include "dsp/audio.h"

#include "channel/fxo.h"
#include "platform/device.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/paths.h"
#include "platform/store.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

audio_table audio_dev;

const file_entry file_table[] = {
    {'0', "/usr/au/digit/0"}, {'1', "/usr/au/digit/1"},   {'2', "/usr/au/digit/2"},
    {'3', "/usr/au/digit/3"}, {'4', "/usr/au/digit/4"},   {'5', "/usr/au/digit/5"},
    {'6', "/usr/au/digit/6"}, {'7', "/usr/au/digit/7"},   {'8', "/usr/au/digit/8"},
    {'9', "/usr/au/digit/9"}, {'.', "/usr/au/digit/dot"}, {'\0', nullptr},
};

namespace {

enum {
    DETECT_ENCODER_OFF = 2,
    DETECT_DECODER_OFF = 0,
    DETECT_DECODER_ON = 1,
    DETECT_ENCODER_ON = 3,
    DETECT_OUT_OF_BAND = 4,
};

int request_int(int fd, unsigned long request, int value)
{
    return dev_ioctl(fd, request, &value, sizeof value);
}

int send_tone(dsp_port *port, uint32_t word)
{
    // Bit 31 marks a VoIP tone and must survive the cast to int, so such a word is negative when
    // kept in tone.
    DEBUG_LOG(DL_INFO, "channel %d gen tone: %x", port->index, word);
    if (request_int(port->ctl_fd, VPDSP_TONE, static_cast<int>(word)) < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return -1;
    }
    return 0;
}

void send_detect_mode(int ctl_fd, int mode)
{
    if (request_int(ctl_fd, VPDSP_DTMF_MODE, mode) < 0)
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
}

int encoder_on_mode()
{
    // Gives 3 for in-band DTMF and 3 + 4 = 7 otherwise.
    return inband_dtmf() ? DETECT_ENCODER_ON : DETECT_ENCODER_ON + DETECT_OUT_OF_BAND;
}

void put_u16(uint8_t *p, unsigned v)
{
    // Low byte first whatever the host's byte order: 0x03C0 is stored as C0 03.
    p[0] = static_cast<uint8_t>(v & 0xff);
    p[1] = static_cast<uint8_t>(v >> 8 & 0xff);
}

// The record goes both ways: the caller fills it, and vpdsp_gpio_get_state reads the driver's
// answer from the same bytes.
int gpio_request(int ctl_fd, unsigned long request, uint8_t record[VPDSP_GPIO_RECORD])
{
    if (dev_ioctl(ctl_fd, request, record, VPDSP_GPIO_RECORD) < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return -1;
    }
    return 0;
}

int any_port_playing()
{
    for (dsp_port *port : audio_dev.port)
        if (port && port->playing)
            return 1;
    return 0;
}

void start_tick()
{
    // One interval serves all ports, so a prompt that starts while another plays joins the running
    // tick.
    if (audio_dev.timer_running)
        return;
    audio_dev.timer_running = 1;
    start_itimer(PROMPT_TICK_MS, PROMPT_TICK_MS);
}

int open_stream(dsp_port *port)
{
    char path[32];
    std::snprintf(path, sizeof path, "/dev/vpdsp%d", port->index);
    // Non-blocking: the tick must never wait on a driver; a frame it cannot take is lost.
    return dev_open(path, O_RDWR | O_NONBLOCK);
}

// One frame of up to 80 prompt bytes; what the data does not fill is A-law silence, so the
// end of a prompt fades into quiet rather than a click.
void send_frame(dsp_port *port, const unsigned char *bytes, int count)
{
    uint8_t frame[DSP_FRAME_SIZE] = {};
    // Advanced before use, so between calls the field holds the stamp of the last frame sent. It
    // wraps at 16 bits: 65520 + 40 becomes 24.
    port->timestamp = static_cast<uint16_t>(port->timestamp + PROMPT_TICK_MS);
    frame[0] = 1;
    frame[DSP_FRAME_COUNT_AT] = PROMPT_FRAME_BYTES / 2;
    frame[DSP_FRAME_SEQ_AT] = port->seq++;
    put_u16(frame + DSP_FRAME_TIMESTAMP_AT, port->timestamp);
    for (int i = 0; i < PROMPT_FRAME_BYTES; i++) {
        // The index i ^ 1 swaps each pair: sample 0 lands in byte 7 of the frame and sample 1 in
        // byte 6.
        uint8_t sample = i < count ? bytes[i] : static_cast<uint8_t>(ALAW_SILENCE);
        // The earlier sample is the high byte of its word, which comes second on the wire.
        frame[DSP_FRAME_WORDS_AT + (i ^ 1)] = sample;
    }
    (void)dev_write(port->stream_fd, frame, sizeof frame);
}

// Sends up to four frames; returns when the port has nothing more to send this tick.
void feed_port(dsp_port *port)
{
    for (int n = 0; n < PROMPT_FRAMES_PER_TICK; n++) {
        // The comparison is strict so that the last frame, even a full one, takes the path below.
        // With 200 bytes, frames go out from offsets 0 and 80, then 40 bytes and 40 of silence;
        // with 160 bytes the second frame is the final one and no empty frame follows.
        if (port->offset + PROMPT_FRAME_BYTES < port->data_len) {
            send_frame(port, port->data + port->offset, PROMPT_FRAME_BYTES);
            port->offset += PROMPT_FRAME_BYTES;
            continue;
        }
        send_frame(port, port->data + port->offset, port->data_len - port->offset);
        // For a plain prompt this returns 0 and leaves the buffer alone, so resetting offset
        // rewinds it. For digit text it swaps in the next character's prompt, and -1 means the
        // text has ended or a file could not be loaded.
        if (load_digit(port) < 0) {
            dsp_stop_music(port);
            return;
        }
        port->offset = 0;
        if (!port->repeat) {
            // The stream and the buffer stay until the next stop or start.
            port->playing = 0;
            return;
        }
    }
}

int open_prompt(const char *name)
{
    char path[PATH_MAX];
    if (path_map(name, path, sizeof path) < 0)
        return -1;
    return open(path, O_RDONLY | O_CLOEXEC);
}

}  // namespace

// Only index, tone and stream_fd are set here. The caller must supply ctl_fd, a zero playing flag
// and a null data pointer, since load_digit frees whatever data holds.
dsp_port *register_audio(dsp_port *port, int id)
{
    if (id < 0 || id >= AUDIO_PORTS) {
        DEBUG_LOG(DL_FAIL, "FAILED");
        return nullptr;
    }
    audio_dev.port[id] = port;
    port->index = id;
    port->tone = 0;
    port->stream_fd = -1;
    return port;
}

void audio_dev_init()
{
    for (dsp_port *&port : audio_dev.port)
        port = nullptr;
    audio_dev.timer_running = 0;
    audio_dev.disabled = 0;
    register_itimer(&audio_dev, dsp_play_audio);
}

int gen_tone(dsp_port *port, uint32_t word)
{
    if (send_tone(port, word) < 0)
        return -1;
    port->tone = static_cast<int>(word);
    return 0;
}

int gen_tone_2(dsp_port *port, uint32_t word)
{
    return send_tone(port, word | 0x80000000u);
}

// The driver's numbering puts '0' after '*': '1' to '9' are 1 to 9, '*' is 10, '0' is 11 and '#'
// is 12. Key '5' is therefore sent as 0x8105.
int gen_dtmf(dsp_port *port, char key)
{
    DEBUG_LOG(DL_INFO, "key: %c", key);
    int number;
    if (key >= '1' && key <= '9')
        number = key - '0';
    else if (key == '*')
        number = 10;
    else if (key == '0')
        number = 11;
    else if (key == '#')
        number = 12;
    else
        return -1;
    // The null request comes first, as the driver expects; only the key's own result counts.
    (void)dev_ioctl(port->ctl_fd, VPDSP_DTMF_GEN, nullptr, 0);
    if (request_int(port->ctl_fd, VPDSP_DTMF_GEN, number + 0x8100) < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return -1;
    }
    return 0;
}

void dtmf_encode_detect(int ctl_fd, int enable)
{
    send_detect_mode(ctl_fd, DETECT_ENCODER_OFF);
    if (enable)
        send_detect_mode(ctl_fd, encoder_on_mode());
}

// Both sides are switched off before one is switched on, so changing sides does not depend on the
// previous mode. The sequence is 2, 0, then 1 for the decoder or 3 or 7 for the encoder.
void dtmf_decode_detect(int ctl_fd, int decoder)
{
    send_detect_mode(ctl_fd, DETECT_ENCODER_OFF);
    send_detect_mode(ctl_fd, DETECT_DECODER_OFF);
    send_detect_mode(ctl_fd, decoder ? DETECT_DECODER_ON : encoder_on_mode());
}

int vpdsp_gpio_config(int ctl_fd)
{
    uint8_t record[VPDSP_GPIO_RECORD] = {};
    put_u16(record + 2, 0x03C0);
    return gpio_request(ctl_fd, VPDSP_GPIO_CONFIG, record);
}

// Word 0 selects a group of 16 pins, word 1 masks the pin within it and word 2 carries its level
// at the same bit. Pin 37 set to 1 gives 2, 0x0020 and 0x0020; value is expected to be 0 or 1.
int vpdsp_gpio_ctl(int ctl_fd, int pin, int value)
{
    uint8_t record[VPDSP_GPIO_RECORD] = {};
    unsigned shift = static_cast<unsigned>(pin) & 15;
    put_u16(record, static_cast<unsigned>(pin) >> 4 & 0xffff);
    put_u16(record + 2, 1u << shift);
    put_u16(record + 4, static_cast<unsigned>(value) << shift & 0xffff);
    return gpio_request(ctl_fd, VPDSP_GPIO_CTL, record);
}

int vpdsp_gpio_get_state(int ctl_fd, int pin)
{
    uint8_t record[VPDSP_GPIO_RECORD] = {};
    // Unlike vpdsp_gpio_ctl, this request takes the whole pin number in word 0. The answer comes
    // back in word 1, at most 65535, so it cannot be confused with -1.
    put_u16(record, static_cast<unsigned>(pin) & 0xffff);
    if (gpio_request(ctl_fd, VPDSP_GPIO_STATE, record) < 0)
        return -1;
    return record[2] | record[3] << 8;
}

int load_file(const char *path, unsigned char **out, const char *language)
{
    if (!language || !*language)
        language = getsyscfg("LANG");
    char name[64] = "";
    int fd = -1;
    if (!std::strchr(path, '.') && language && *language) {
        std::snprintf(name, sizeof name, "%s.%s", path, language);
        fd = open_prompt(name);
    }
    // Reached when the path has a dot, no language is set or the language file did not open;
    // "/usr/au/digit/3" then becomes "/usr/au/digit/3.au".
    if (fd < 0) {
        std::snprintf(name, sizeof name, "%s.au", path);
        fd = open_prompt(name);
    }
    if (fd < 0) {
        DEBUG_LOG(DL_INFO, "file: %s failed!", name);
        return -1;
    }
    off_t size = lseek(fd, 0, SEEK_END);
    // Lengths and offsets are kept as int, so a larger file is refused.
    if (size < 0 || size > INT_MAX) {
        DEBUG_LOG(DL_FAIL, "FAILED");
        close(fd);
        return -1;
    }
    // An empty prompt still gets a buffer of its own, so that ownership stays simple.
    unsigned char *buffer = static_cast<unsigned char *>(std::malloc(size > 0 ? size : 1));
    if (!buffer) {
        DEBUG_LOG(DL_FAIL, "FAILED");
        close(fd);
        return -1;
    }
    // Starting at -1 lets a failed rewind share the read error's cleanup below. On a short read,
    // the count actually read becomes the length, not the file size.
    ssize_t got = -1;
    if (lseek(fd, 0, SEEK_SET) == 0)
        got = read(fd, buffer, static_cast<size_t>(size));
    close(fd);
    if (got < 0) {
        DEBUG_LOG(DL_FAIL, "FAILED");
        std::free(buffer);
        return -1;
    }
    *out = buffer;
    return static_cast<int>(got);
}

const char *get_file(char c)
{
    // The loop stops at the row with character 0 before comparing it, so '\0' yields null;
    // load_digit relies on this to detect the end of the text.
    for (const file_entry *row = file_table; row->character; row++)
        if (row->character == c)
            return row->path;
    return nullptr;
}

int load_digit(dsp_port *port)
{
    if (!port->digit_mode)
        return 0;
    std::free(port->data);
    port->data = nullptr;
    port->data_len = 0;
    char c = port->digit_pos < static_cast<int>(sizeof port->digits) ? port->digits[port->digit_pos]
                                                                     : '\0';
    DEBUG_LOG(DL_INFO, "%c", c);
    port->digit_pos++;
    const char *path = get_file(c);
    if (!path)
        return -1;
    port->data_len = load_file(path, &port->data, port->lang);
    if (port->data_len < 0) {
        DEBUG_LOG(DL_INFO, "load file %s failed!", path);
        return -1;
    }
    port->offset = 0;
    return 0;
}

void ivr(dsp_port *port, const char *path, int repeat)
{
    // Stopping before the load means that a missing file leaves the port silent instead of playing
    // its old prompt.
    dsp_stop_music(port);
    unsigned char *buffer = nullptr;
    int length = load_file(path, &buffer, nullptr);
    if (length < 0) {
        DEBUG_LOG(DL_INFO, "load file %s failed!", path);
        return;
    }
    dsp_play_music(port, buffer, length, repeat);
}

int dsp_play_music(dsp_port *port, unsigned char *data, int length, int repeat)
{
    if (audio_dev.disabled) {
        std::free(data);
        return -1;
    }
    // Must come before the new stream is stored: it closes the old descriptor and frees the old
    // buffer, which would otherwise be lost.
    dsp_stop_music(port);
    int fd = open_stream(port);
    if (fd < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        std::free(data);
        return -1;
    }
    port->stream_fd = fd;
    (void)request_int(fd, VPDSP_SET_CODEC, VPDSP_CODEC_ALAW_FRAMES);
    port->data = data;
    port->data_len = length;
    port->offset = 0;
    port->playing = 1;
    port->digit_mode = 0;
    port->repeat = repeat;
    start_tick();
    return 0;
}

int dsp_play_digit(dsp_port *port, const char *text)
{
    if (audio_dev.disabled)
        return -1;
    dsp_stop_music(port);
    gen_tone(port, TONE_NONE);
    int fd = open_stream(port);
    if (fd < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        return -1;
    }
    port->stream_fd = fd;
    if (request_int(fd, VPDSP_SET_CODEC, VPDSP_CODEC_ALAW_FRAMES) < 0) {
        DEBUG_LOG(DL_SYS, "SYS ERROR: %m");
        dev_close(fd);
        port->stream_fd = -1;
        return -1;
    }
    port->playing = 1;
    // Keeps feed_port going from one character to the next; playback ends when load_digit returns
    // -1, not through this flag.
    port->repeat = 1;
    port->digit_mode = 1;
    port->digit_pos = 0;
    start_tick();
    // The text is copied, so the caller's string need not outlive the call; anything past 127
    // characters is cut. Empty text makes load_digit fail at once, and the call returns -1.
    std::snprintf(port->digits, sizeof port->digits, "%s", text);
    if (load_digit(port) < 0) {
        DEBUG_LOG(DL_INFO, "load digit failed!");
        dsp_stop_music(port);
        return -1;
    }
    return 0;
}

int dsp_stop_music(dsp_port *port)
{
    // An open stream, not playing, decides whether there is work: a prompt that ran out has
    // playing at 0 but still holds its stream and buffer.
    if (audio_dev.disabled || port->stream_fd < 0)
        return 0;
    DEBUG_LOG(DL_INFO, "!!!!!!!!!!!stop music fd=%d!!!!!!!!!!!!!!!", port->stream_fd);
    // Cleared before any_port_playing is asked, so this port does not count itself and the last
    // one to stop also stops the timer.
    port->playing = 0;
    port->digit_mode = 0;
    if (!any_port_playing()) {
        audio_dev.timer_running = 0;
        stop_itimer();
    }
    (void)request_int(port->stream_fd, VPDSP_SET_CODEC, VPDSP_CODEC_END);
    dev_close(port->stream_fd);
    port->stream_fd = -1;
    std::free(port->data);
    port->data = nullptr;
    return 0;
}

void dsp_play_audio(void *ctx)
{
    audio_table *table = static_cast<audio_table *>(ctx);
    for (dsp_port *port : table->port)
        if (port && port->playing)
            feed_port(port);
}

void audio_re_register_itimer()
{
    // With the flag cleared, the next start_tick starts the interval again instead of assuming
    // that it is running.
    audio_dev.timer_running = 0;
    audio_dev.disabled = 0;
    register_itimer(&audio_dev, dsp_play_audio);
}

void disable_audio_itimer()
{
    // Only the flag changes here. Both play calls then return -1, and dsp_stop_music returns
    // before touching the stream, buffer or timer.
    audio_dev.disabled = 1;
}
