// A line's pace: whether it brings bytes no faster than its speed, as a real serial line or a
// paced cable does, and, on such a line, how long a wait for many bytes may sleep instead of
// waking for every piece the host hands over. A pty or socket that nothing paces brings far
// more than its speed, and is always watched.
// Rule: the host line tells it of every read (judge) and asks it before each wait; it reads
// nothing from the link itself, only how much the host holds.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

class LinePace {
public:
    // A wait that awaits many bytes on a paced line sleeps through all but this many of them.
    static constexpr int WATCHED_TAIL = 64;

    // A read brought `got` bytes, on a line whose UART has `divisor`.
    void judge(size_t got, uint16_t divisor);
    // How long a wait for `awaited` more bytes may sleep without watching `link`; 0: watch it.
    int64_t sleep_for_awaited_us(int link, int awaited, uint16_t divisor) const;

private:
    bool paced_ = false;
    int64_t window_start_us_ = 0;
    int64_t window_bytes_ = 0;
};

} // namespace platform
