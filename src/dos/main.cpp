// TWINLINE PORT BAUD: the program's DOS entry. It reads the command tail and the settings from
// the environment, and hands over to the program's start-up (commands::program_main). A
// failure before the screen is taken gives one message and exit status 1 (2 for unusable
// arguments), as on a host.
#include "commands/commands.h"
#include "dos/far_memory.h"
#include "dos/machine_state.h"
#include "dos/process.h"
#include "dos/registers.h"
#include "dos/scripted.h"
#include "platform/process.h"
#include "platform/uart_8250.h"
#include "transfer/protocol.h"
#include "transfer/transfer.h"

namespace {

// The blocks start-up takes (each aligned to 4), claimed here so that the link fails when they
// and the stack do not fit the segment.
[[gnu::section(".arena"), gnu::used]] uint8_t
    arena_claim[commands::RECEIVE_BUFFER_SIZE + transfer::STAGING_SIZE + transfer::PACKET_SIZE + 3 * 3];

constexpr const char* USAGE = "usage: twinline PORT BAUD   (PORT 1 or 2, BAUD 1 to 115200)\r\n";

// "twinline: " and the parts of the message, once; unusable arguments add the usage (status 2).
[[noreturn]] void end_with(int status, const char* first, const char* second = "", const char* third = "",
                           const char* fourth = "") {
    dos::print("twinline: ");
    const char* const parts[] = {first, second, third, fourth};
    for (const char* part : parts) dos::print(part);
    dos::print("\r\n");
    if (status == 2) dos::print(USAGE);
    dos::exit(static_cast<uint8_t>(status));
}

[[noreturn]] void fail(const char* first, const char* second = "", const char* third = "") {
    end_with(1, first, second, third);
}

// The next blank-separated word of `text` into `word` (cut to its size); false when none.
bool next_word(const char*& text, char* word, int size) {
    while (*text == ' ' || *text == '\t') ++text;
    if (*text == 0) return false;
    int length = 0;
    for (; *text != 0 && *text != ' ' && *text != '\t'; ++text) {
        if (length < size - 1) word[length++] = *text;
    }
    word[length] = 0;
    return true;
}

int64_t argument(const char* text, const char* name, const char* range, int64_t low, int64_t high) {
    bool had_digits = false;
    const int64_t value = commands::convert_argument(text, &had_digits);
    if (!had_digits || value < low || value > high) end_with(2, name, " '", text, range);
    return value;
}

// The value of `name` in the environment block the prefix points at (word 2Ch), copied into
// `value`; false when it is not set.
bool environment(const char* name, char* value, int size) {
    const uint16_t segment = dos::far_read16(dos::program_segment(), 0x2C);
    uint16_t at = 0;
    while (dos::far_read8(segment, at) != 0) {
        uint16_t i = 0;
        while (name[i] != 0 && dos::far_read8(segment, static_cast<uint16_t>(at + i)) == name[i]) ++i;
        const bool match = name[i] == 0 && dos::far_read8(segment, static_cast<uint16_t>(at + i)) == '=';
        if (match) {
            at = static_cast<uint16_t>(at + i + 1);
            int length = 0;
            for (char c; (c = static_cast<char>(dos::far_read8(segment, at))) != 0; ++at) {
                if (length < size - 1) value[length++] = c;
            }
            value[length] = 0;
            return true;
        }
        while (dos::far_read8(segment, at) != 0) ++at;
        ++at;
    }
    return false;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_word(const char* a, const char* b) {
    for (; *a != 0 && *b != 0; ++a, ++b)
        if (lower(*a) != lower(*b)) return false;
    return *a == *b;
}

// Seconds with up to three decimals (no floating point here), in ms; false when it is not one.
bool seconds_ms(const char* text, int64_t& ms) {
    int64_t whole = 0;
    int digits = 0;
    for (; *text >= '0' && *text <= '9'; ++text, ++digits)
        if (whole < 1'000'000) whole = whole * 10 + (*text - '0');
    int64_t fraction = 0;
    int places = 0;
    if (*text == '.') {
        for (++text; *text >= '0' && *text <= '9'; ++text, ++digits) {
            if (places < 3)
                fraction = fraction * 10 + (*text - '0');
            else if (places == 3 && *text >= '5')
                ++fraction; // rounded to the ms
            ++places;
        }
    }
    if (*text != 0 || digits == 0) return false;
    for (; places < 3; ++places) fraction *= 10;
    ms = whole * 1000 + fraction;
    return true;
}

void read_settings() {
    char value[64];
    if (environment("TWINLINE_TIMEOUT", value, sizeof value)) {
        if (value[0] == 0) fail("TWINLINE_TIMEOUT is empty: give it a number of seconds, or unset it for 5");
        int64_t ms = 0;
        if (!seconds_ms(value, ms) || !(ms == 0 || (ms >= 100 && ms <= 86'400'000)))
            fail("TWINLINE_TIMEOUT must be 0 (no time-outs) or a number of seconds from 0.1 to 86400, not '",
                 value, "'");
        transfer::set_timeout_ms(ms);
    }
    // The fast mode's switch, taken as a host takes it; this end does not offer the mode yet.
    if (environment("TWINLINE_FAST", value, sizeof value)) {
        if (value[0] == 0) fail("TWINLINE_FAST is empty: give it on or off, or unset it for the default");
        if (!same_word(value, "on") && !same_word(value, "off"))
            fail("TWINLINE_FAST must be on or off, not '", value, "'");
    }
}

// Start-up's one call here: the line is programmed and the screen is the console's from now on.
bool take_screen(const char*& reason) {
    reason = "";
    if (platform::failures_reported()) return false;
    platform::set_failures_to_stderr(false);
    return true;
}

} // namespace

int dos_main(const char* tail) {
    char port[16], baud[16];
    const char* rest = tail;
    char word[16];
    for (const char* scan = tail; next_word(scan, word, sizeof word);) {
        if (word[0] == '-' && word[1] == '-') end_with(2, "unknown option '", word, "'");
    }
    if (!next_word(rest, port, sizeof port) || !next_word(rest, baud, sizeof baud))
        end_with(2, "PORT and BAUD are needed");
    const auto port_index = static_cast<int16_t>(
        argument(port, "PORT", "' is not a number from 1 to 2", 1, 2) - 1);
    const auto speed = static_cast<uint32_t>(
        argument(baud, "BAUD", "' is not a number from 1 to 115200", 1, 115200));
    read_settings();
    dos::uart_fifo_off(port_index == 0 ? platform::COM1.base : platform::COM2.base);
    dos::scripted_start();
    platform::set_failures_to_stderr(true);
    const char* failed = commands::program_main(port_index, speed, take_screen);
    if (*failed != 0) fail(failed);
    return 1; // said already
}
