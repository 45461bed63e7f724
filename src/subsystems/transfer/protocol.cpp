#include "transfer/protocol.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "console/console.h"
#include "platform/clock.h"
#include "platform/idle.h"
#include "platform/process.h"
#include "platform/status.h"
#include "serial/serial_line.h"

namespace transfer {
namespace {

int64_t short_limit_ms = 5000;
Wait interruption = Wait::byte;
void (*show_silence)(int64_t seconds) = nullptr;
constexpr int64_t SILENCE_SHOWN_AFTER_MS = 3000;

// The line as the last look saw it, during a transfer.
struct LineWatch {
    bool on = false;
    bool up = false;   // carrier
    bool peer = false; // the far end
};
LineWatch watch;

// The announcement kept for the next Talk: its tail, or -1.
int kept_tail = -1;

// Until when the line is to stay quiet after an end mark (clock_ms; 0: it may speak).
int64_t quiet_until_ms = 0;

// What the modem status lines say since the last look: the far end gone for good (it was there
// and is not, or went and came again between looks), the line gone (likewise for its carrier),
// the line back, or nothing (Wait::byte).
Wait look_at_line() {
    const uint8_t status = serial::serial_modem_status();
    const bool up = (status & serial::MODEM_DCD) != 0;
    const bool peer = (status & serial::MODEM_DSR) != 0;
    if (watch.peer && (!peer || (status & serial::MODEM_DSR_CHANGED) != 0)) {
        watch.peer = false;
        return Wait::peer_gone;
    }
    watch.peer = peer;
    if (watch.up && (!up || (status & serial::MODEM_DCD_CHANGED) != 0)) {
        watch.up = false; // if it is already back, the next look says so
        return Wait::line_down;
    }
    if (!watch.up && up) {
        watch.up = true;
        return Wait::line_up;
    }
    return Wait::byte;
}

} // namespace

void set_timeout_ms(int64_t milliseconds) { short_limit_ms = std::max<int64_t>(milliseconds, 0); }

int64_t short_wait_ms() { return short_limit_ms; }

int64_t long_wait_ms() { return 12 * short_limit_ms; }

int64_t quiet_period_ms() { return std::max<int64_t>(100, serial::serial_line_time_ms(20)); }

int64_t burst_gap_ms() { return std::max<int64_t>(5, serial::serial_line_time_ms(4)); }

void transfer_begin() {
    console::key_transfer_runs(true);
    platform::hold_exit_signals();
    const uint8_t status = serial::serial_modem_status(); // also clears what changed before
    watch = {true, (status & serial::MODEM_DCD) != 0, (status & serial::MODEM_DSR) != 0};
    interruption = Wait::byte;
}

void transfer_end() {
    console::key_transfer_runs(false);
    watch.on = false;
    show_silence = nullptr;
    platform::release_exit_signals();
}

void show_silence_with(void (*show)(int64_t seconds)) { show_silence = show; }

Wait wait_byte(int64_t limit_ms, int bytes_to_come) {
    const int64_t start = platform::clock_ms();
    int64_t silence_shown = 0; // the last whole second shown
    while (!serial::serial_pending()) {
        if (console::key_escape_waiting()) return Wait::escape;
        if (watch.on) {
            if (platform::exit_requested()) return Wait::signal;
            const Wait line = look_at_line();
            if (line != Wait::byte) return line;
        }
        const int64_t waited = platform::clock_ms() - start;
        if (limit_ms > 0 && waited >= limit_ms) return Wait::silent;
        // A key or a byte ends the wait early, so it sleeps for all that is left of the limit,
        // or up to the next second while the silence is shown.
        int64_t sleep = limit_ms > 0 ? limit_ms - waited : platform::IDLE_NO_LIMIT;
        if (limit_ms > 0 && show_silence != nullptr && waited >= SILENCE_SHOWN_AFTER_MS) {
            // Under the limit, at most 12 x 86400 s: it fits 32 bits, which a 386 divides.
            const auto within = static_cast<int32_t>(waited);
            if (within / 1000 != silence_shown) show_silence(silence_shown = within / 1000);
            sleep = std::min<int64_t>(sleep, 1000 - within % 1000);
        } else if (limit_ms > 0 && show_silence != nullptr) {
            sleep = std::min(sleep, SILENCE_SHOWN_AFTER_MS - waited);
        }
        platform::idle_wait(static_cast<int>(sleep), bytes_to_come);
    }
    return Wait::byte;
}

Wait wait_line_back() {
    if (!watch.on || watch.up) return Wait::line_up;
    const int64_t start = platform::clock_ms();
    while (true) {
        const int64_t waited = platform::clock_ms() - start;
        if (short_wait_ms() > 0 && waited >= short_wait_ms()) return Wait::silent;
        const Wait ended = wait_byte(short_wait_ms() > 0 ? short_wait_ms() - waited : 0);
        // A byte shows the line works again, though its carrier has not been seen back yet.
        if (ended == Wait::byte) return Wait::line_up;
        if (ended != Wait::line_down) return ended;
    }
}

bool quiet_follows(int64_t quiet_ms, Wait& ended) {
    const int64_t start = platform::clock_ms();
    ended = Wait::silent;
    do {
        const int64_t waited = platform::clock_ms() - start;
        if (waited >= quiet_ms) return true;
        ended = wait_byte(quiet_ms - waited);
    } while (ended == Wait::line_up);
    return ended == Wait::silent;
}

uint8_t get_byte(int64_t limit_ms, int bytes_to_come) {
    if (interruption != Wait::byte) return 0;
    if (serial::serial_pending()) return serial::serial_get(); // the clock is read only to wait
    const int64_t start = platform::clock_ms();
    while (!serial::serial_pending()) {
        const int64_t waited = platform::clock_ms() - start;
        const Wait ended = wait_byte(limit_ms > 0 ? std::max<int64_t>(limit_ms - waited, 1) : 0,
                                     bytes_to_come);
        if (ended != Wait::byte && ended != Wait::line_up) {
            interruption = ended;
            return 0;
        }
    }
    return serial::serial_get();
}

Wait take_interruption() { return std::exchange(interruption, Wait::byte); }

int drop_waiting_bytes() {
    int last = -1;
    while (serial::serial_pending()) last = serial::serial_get();
    return last;
}

Wait discard_until_quiet(int& last, int64_t quiet_ms) {
    last = -1;
    Wait ended;
    while ((ended = wait_byte(quiet_ms > 0 ? quiet_ms : quiet_period_ms())) == Wait::byte ||
           ended == Wait::line_up)
        if (ended == Wait::byte) last = serial::serial_get();
    return ended;
}

namespace {

enum class Settled { kept, none, escape };

// Reads what has arrived and, with `until_quiet`, what arrives until the line has been quiet
// for the quiet period (at most `bound_ms` in all); a final announcement among it is kept,
// also one kept from before that nothing followed. Without `until_quiet` it waits only to see
// whether an announcement that ends the bytes is final.
Settled settle_line(bool until_quiet, int64_t bound_ms) {
    int before = kept_tail >= 0 ? ANNOUNCE_BYTE : -1;
    int last = std::exchange(kept_tail, -1);
    const int64_t start = platform::clock_ms();
    while (true) {
        const bool announced = before == ANNOUNCE_BYTE && is_announcement_tail(last);
        if (!serial::serial_pending()) {
            if (!until_quiet && !announced) return Settled::none;
            const int64_t left = bound_ms - (platform::clock_ms() - start);
            const int64_t quiet = quiet_period_ms();
            if (left < quiet) return Settled::none; // never quiet for long enough
            const Wait ended = wait_byte(quiet);
            if (ended == Wait::escape) return Settled::escape;
            if (ended == Wait::silent) {
                if (!announced) return Settled::none;
                kept_tail = last;
                return Settled::kept;
            }
            if (ended != Wait::byte) continue;
        }
        before = last;
        last = serial::serial_get();
    }
}

int64_t settle_bound_ms() {
    return serial::serial_line_time_ms(BLOCK_SIZE + 7) + short_wait_ms() + quiet_period_ms();
}

} // namespace

void clear_line(bool after_outcome) {
    platform::status_clearing_line(after_outcome, settle_bound_ms());
    (void)settle_line(true, settle_bound_ms());
    platform::status_line_clear(after_outcome);
}

bool peer_announcement_waiting(Wait& ended) {
    const Settled settled = settle_line(false, settle_bound_ms());
    ended = settled == Settled::escape ? Wait::escape : Wait::byte;
    return settled == Settled::kept;
}

bool announcement_kept() { return kept_tail >= 0; }

void keep_announcement(uint8_t tail) { kept_tail = tail; }

int take_kept_tail() { return std::exchange(kept_tail, -1); }

void forget_kept_announcement() { kept_tail = -1; }

void keep_line_quiet_for(int64_t ms) { quiet_until_ms = ms > 0 ? platform::clock_ms() + ms : 0; }

void wait_until_line_may_speak() {
    for (int64_t now = platform::clock_ms(); now < quiet_until_ms; now = platform::clock_ms())
        platform::idle_wait(static_cast<int>(quiet_until_ms - now));
    quiet_until_ms = 0;
}

void put_string(const char* text) {
    do {
        serial::serial_put(static_cast<uint8_t>(*text));
    } while (*text++ != '\0');
}

bool get_string(char* buffer, size_t size, int64_t limit_ms, int first) {
    size_t stored = 0;
    bool fits = true;
    buffer[0] = '\0';
    for (int byte = first >= 0 ? first : get_byte(limit_ms); byte != 0; byte = get_byte(limit_ms)) {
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

Text& Text::add(const char* text) {
    while (*text != '\0' && length_ + 1 < SIZE) chars_[length_++] = *text++;
    chars_[length_] = '\0';
    return *this;
}

Text& Text::add(int64_t number) {
    // A 386 has no 64-bit division: the digits come 16 bits at a time, by long division.
    char digits[21];
    int count = 0;
    uint64_t rest = number < 0 ? 0 - static_cast<uint64_t>(number) : static_cast<uint64_t>(number);
    do {
        uint64_t quotient = 0;
        uint32_t remainder = 0;
        for (int shift = 48; shift >= 0; shift -= 16) {
            const uint32_t part = remainder << 16 | static_cast<uint32_t>(rest >> shift & 0xFFFF);
            quotient |= static_cast<uint64_t>(part / 10) << shift;
            remainder = part % 10;
        }
        digits[count++] = static_cast<char>('0' + remainder);
        rest = quotient;
    } while (rest != 0);
    if (number < 0) digits[count++] = '-';
    char text[22];
    for (int i = 0; i < count; ++i) text[i] = digits[count - 1 - i];
    text[count] = '\0';
    return add(text);
}

void shown_name(const char* name, char* shown) {
    constexpr size_t LONGEST = SHOWN_NAME_SIZE - 1;
    size_t length = 0;
    for (const char* p = name; *p != '\0'; ++p, ++length) {
        const auto c = static_cast<unsigned char>(*p);
        if (length < LONGEST) shown[length] = (is_control(c) || c == 0xFF) ? '?' : *p;
    }
    if (length > LONGEST) {
        std::memcpy(shown + LONGEST - 3, "...", 3);
        length = LONGEST;
    }
    shown[length] = '\0';
}

void report_outcome(platform::Outcome outcome, const char* name, const char* reason) {
    Text message;
    switch (outcome) {
    case platform::Outcome::not_sent: message.add("Not sent: "); break;
    case platform::Outcome::not_stored: message.add("Not stored: "); break;
    case platform::Outcome::not_run: message.add("Not run: "); break;
    case platform::Outcome::abandoned_send: message.add("Abandoned: Send "); break;
    case platform::Outcome::abandoned_receive: message.add("Abandoned: "); break;
    case platform::Outcome::sent_in_doubt: message.add("Sent "); break;
    }
    if (name != nullptr) message.add(name);
    if (name != nullptr && reason != nullptr) message.add(": ");
    if (reason != nullptr) message.add(reason);
    // The screen does not wrap: a longer line would pile its end into the last column.
    char row[console::SCREEN_COLUMNS + 1] = {};
    std::memcpy(row, message.c_str(),
                std::min<size_t>(std::strlen(message.c_str()), console::SCREEN_COLUMNS));
    console::screen_print_line(row);
    platform::report_failure(message.c_str());
    platform::status_outcome(outcome, name, reason);
}

} // namespace transfer
