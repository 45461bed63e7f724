/*
 * Turns a transfer's counters into the texts shown for it. TransferMeter must be started before it
 * records; it keeps a short queue of time and byte samples and takes the rate from the oldest and
 * newest. The caller passes that rate to the text functions, which keep no state of their own and
 * treat a rate of 0 as not yet known.
 */
#include "backends/transfer_texts.h"

#include <algorithm>

#include "backends/utf8.h"

namespace platform {
namespace {

constexpr int64_t RATE_WINDOW_MS = 3000;
constexpr int64_t SHORTEST_MEASURE_MS = 500;
constexpr int BAR_WIDTH = 10;

std::string resends_text(int resends, const char* tail = "") {
    return std::to_string(resends) + (resends == 1 ? " resend" : " resends") + tail;
}

std::string rate_text(int64_t rate) { return rate > 0 ? std::to_string(rate) + " B/s" : "-- B/s"; }

std::string silence_text(int64_t seconds) { return "no answer for " + std::to_string(seconds) + " s"; }

} // namespace

void TransferMeter::start(int64_t now_ms) {
    started_ms_ = now_ms;
    samples_.clear();
    samples_.push_back({now_ms, 0});
}

void TransferMeter::record(int64_t now_ms, int64_t bytes) {
    samples_.push_back({now_ms, bytes});
    // Keep one sample at or before the window's start, so the window is always full.
    while (samples_.size() > 2 && samples_[1].ms <= now_ms - RATE_WINDOW_MS) samples_.pop_front();
}

int64_t TransferMeter::rate() const {
    if (samples_.size() < 2) return 0;
    const Sample& first = samples_.front();
    const Sample& last = samples_.back();
    const int64_t span = last.ms - first.ms;
    // Also keeps a span of 0 from reaching the division. Past it, 34320 bytes over 3000 ms give
    // 11440 B/s, and a byte count that went back gives 0.
    if (span < SHORTEST_MEASURE_MS) return 0;
    return std::max<int64_t>(0, (last.bytes - first.bytes) * 1000 / span);
}

// The position must lie between 0 and the length: the count of filled marks is unsigned, and one
// above BAR_WIDTH would wrap the count of dots. Position 4200 of 10000 gives 42% and four marks;
// an empty file counts as complete.
std::string sending_text(const std::string& name, int64_t length, int64_t position, int64_t rate, int resends,
                         int64_t silent_s) {
    const int64_t percent = length > 0 ? position * 100 / length : 100;
    const auto filled = static_cast<size_t>(length > 0 ? position * BAR_WIDTH / length : BAR_WIDTH);
    std::string text = name + " " + std::string(filled, '#') + std::string(BAR_WIDTH - filled, '.') + " " +
                       std::to_string(percent) + "% ";
    // A rate and a time left measured before the silence would only be frozen there.
    if (silent_s > 0) return text + silence_text(silent_s) + " " + resends_text(resends);
    text += rate_text(rate) + " ";
    if (rate > 0) {
        // Rounded up, so 0:00 appears only when nothing is left: 100 bytes at 30 B/s show 0:04,
        // and 65 seconds show 1:05.
        const int64_t seconds = (length - position + rate - 1) / rate;
        const int64_t rest = seconds % 60;
        text += std::to_string(seconds / 60) + (rest < 10 ? ":0" : ":") + std::to_string(rest) + " left";
    } else {
        text += "-:-- left";
    }
    return text + " " + resends_text(resends);
}

std::string receiving_text(const std::string& name, int64_t bytes, int64_t rate, int resends,
                           int64_t silent_s) {
    return name + " " + std::to_string(bytes) + " bytes received " +
           (silent_s > 0 ? silence_text(silent_s) : rate_text(rate)) + " " + resends_text(resends, " asked");
}

std::string finished_text(const char* verb, const std::string& name, int64_t bytes, int64_t elapsed_ms,
                          int resends, bool replaced) {
    // Rounded to the nearest tenth: 1250 ms become 13 tenths, shown as 1.3; a negative time counts
    // as 0.
    const int64_t tenths = (std::max<int64_t>(elapsed_ms, 0) + 50) / 100;
    // Under a second, a rate says more about the turnarounds than about the line.
    const std::string rate = elapsed_ms >= 1000 ? " (" + std::to_string(bytes * 1000 / elapsed_ms) + " B/s)"
                                                : std::string();
    return std::string(verb) + " " + name + ", " + std::to_string(bytes) + " bytes in " +
           std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s" + rate + ", " +
           resends_text(resends) + (replaced ? ", replaced an existing file" : "");
}

std::string outcome_text(Outcome outcome, const char* name, const char* reason) {
    std::string text;
    switch (outcome) {
    case Outcome::not_sent: text = "Not sent: "; break;
    case Outcome::not_stored: text = "Not stored: "; break;
    case Outcome::not_run: text = "Not run: "; break;
    case Outcome::abandoned_send: text = "Abandoned: Send "; break;
    case Outcome::abandoned_receive: text = "Abandoned: "; break;
    case Outcome::sent_in_doubt: text = "Sent "; break;
    }
    // Name and reason may each be null; the colon stands only between two that are present.
    if (name != nullptr) text += name;
    if (name != nullptr && reason != nullptr) text += ": ";
    if (reason != nullptr) text += reason;
    return text;
}

std::string status_name(const char* name) { return shown_safely(name, true); }

} // namespace platform
