// The words of a transfer on the status line, at both ends: while it runs, when it ends, and the
// rate they show, measured over the last few seconds so that it follows the line rather than
// the transfer's start. Times are clock_ms() readings.
#pragma once
#include <cstdint>
#include <deque>
#include <string>

#include "platform/status.h"

namespace platform {

class TransferMeter {
public:
    void start(int64_t now_ms);
    void record(int64_t now_ms, int64_t bytes); // bytes so far
    // Bytes per second over the last few seconds; 0 until there is half a second to measure.
    int64_t rate() const;
    int64_t elapsed_ms(int64_t now_ms) const { return now_ms - started_ms_; }

private:
    struct Sample {
        int64_t ms;
        int64_t bytes;
    };
    int64_t started_ms_ = 0;
    std::deque<Sample> samples_;
};

// "NAME ####...... 42% 11440 B/s 0:17 left 0 resends": short, as it shares a row with the line.
// After `silent_s` seconds without an answer: "NAME ####...... 42% no answer for 4 s 0 resends".
std::string sending_text(const std::string& name, int64_t length, int64_t position, int64_t rate, int resends,
                         int64_t silent_s = 0);
// "NAME 123000 bytes received 11440 B/s 0 resends asked" (or "... no answer for 4 s ...")
std::string receiving_text(const std::string& name, int64_t bytes, int64_t rate, int resends,
                           int64_t silent_s = 0);
// "sent NAME, N bytes in T s (R B/s), K resends", or "stored ..." (", replaced an existing file");
// without the rate under a second. Both ends time the same span: from the name to the end mark.
std::string finished_text(const char* verb, const std::string& name, int64_t bytes, int64_t elapsed_ms,
                          int resends, bool replaced = false);
// "Not sent: NAME: REASON" and the other failures, as the screen's outcome line says them.
std::string outcome_text(Outcome outcome, const char* name, const char* reason);
// The name as the status line may show it: printable characters of well-formed UTF-8, each
// other character (a control, a byte that is no UTF-8) as '?'.
std::string status_name(const char* name);

constexpr int64_t OUTCOME_SHOWN_MS = 5000;

} // namespace platform
