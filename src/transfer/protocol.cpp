#include "transfer/protocol.h"

#include <algorithm>
#include <utility>

#include "console/console.h"
#include "platform/clock.h"
#include "platform/host_process.h"
#include "platform/idle.h"
#include "platform/status_line.h"
#include "serial/serial_line.h"
#include "transfer/progress.h"

namespace transfer {
namespace {

int64_t short_limit_ms = 5000;
int64_t longest_wait = 0;

} // namespace

void set_timeout_ms(int64_t milliseconds) { short_limit_ms = std::max<int64_t>(milliseconds, 0); }

int64_t short_wait_ms() { return short_limit_ms; }

int64_t long_wait_ms() { return 12 * short_limit_ms; }

namespace {

// What `bytes` take on the line: a byte is 10 bits (8N1) at 115200 / divisor bits per second.
int64_t line_time_ms(int64_t bytes) { return bytes * 10'000 * int64_t{serial::serial_line().divisor} / 115'200; }

} // namespace

int64_t quiet_period_ms() { return std::max<int64_t>(100, line_time_ms(20)); }

bool byte_within(int64_t limit_ms, int bytes_to_come) {
    if (serial::serial_pending()) return true;
    const int64_t start = platform::clock_ms();
    while (!serial::serial_pending()) {
        if (console::key_escape_waiting()) throw Abandoned{};
        const int64_t waited = platform::clock_ms() - start;
        if (limit_ms > 0 && waited >= limit_ms) return false;
        // A key or a byte ends the wait early, so it sleeps for all that is left of the limit.
        platform::idle_wait(limit_ms > 0 ? static_cast<int>(limit_ms - waited) : platform::IDLE_NO_LIMIT,
                            bytes_to_come);
    }
    return true;
}

uint8_t get_byte(int64_t limit_ms, int bytes_to_come) {
    if (!serial::serial_pending()) {
        const int64_t start = platform::clock_ms();
        if (!byte_within(limit_ms, bytes_to_come)) throw LineSilent{};
        // A wait that let many bytes gather lasted as long as the line took to bring those
        // after the first; only what is beyond that was a pause of the sender's.
        const serial::SerialLine& line = serial::serial_line();
        const int64_t gathered = line.write_position - line.read_position;
        longest_wait = std::max(longest_wait, platform::clock_ms() - start - line_time_ms(gathered - 1));
    }
    return serial::serial_get();
}

int64_t take_longest_wait_ms() { return std::exchange(longest_wait, 0); }

void drop_waiting_bytes() {
    while (serial::serial_pending()) (void)serial::serial_get();
}

void discard_until_quiet() {
    while (byte_within(quiet_period_ms())) (void)serial::serial_get();
}

void put_string(const char* text) {
    do {
        serial::serial_put(static_cast<uint8_t>(*text));
    } while (*text++ != '\0');
}

bool get_string(char* buffer, size_t size, int64_t limit_ms) {
    size_t stored = 0;
    bool fits = true;
    buffer[0] = '\0';
    while (true) {
        const uint8_t byte = get_byte(limit_ms);
        if (byte == 0) break;
        if (stored + 1 < size) {
            buffer[stored++] = static_cast<char>(byte);
            buffer[stored] = '\0';
        } else {
            fits = false;
        }
    }
    return fits;
}

void put_word16(uint16_t value) {
    serial::serial_put(static_cast<uint8_t>(value & 0xFF));
    serial::serial_put(static_cast<uint8_t>(value >> 8));
}

void put_word32(uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) serial::serial_put(static_cast<uint8_t>(value >> shift));
}

uint16_t get_word16(int64_t limit_ms) {
    const uint16_t low = get_byte(limit_ms);
    return static_cast<uint16_t>(low | (get_byte(limit_ms) << 8));
}

uint32_t get_word32(int64_t limit_ms) {
    uint32_t value = 0;
    for (int shift = 0; shift < 32; shift += 8)
        value |= static_cast<uint32_t>(get_byte(limit_ms, 4 - shift / 8)) << shift;
    return value;
}

std::string shown_name(const char* name) {
    constexpr size_t LONGEST = 24;
    std::string shown;
    for (const char* p = name; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        shown += (is_control(c) || c == 0xFF) ? '?' : *p;
    }
    if (shown.size() > LONGEST) shown = shown.substr(0, LONGEST - 3) + "...";
    return shown;
}

void report_outcome(const std::string& message) {
    // The screen does not wrap: a longer line would pile its end into the last column.
    console::screen_print_line(message.substr(0, console::SCREEN_COLUMNS).c_str());
    platform::report_failure(message);
    platform::status_note(message, OUTCOME_SHOWN_MS);
}

} // namespace transfer
