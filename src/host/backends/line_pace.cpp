#include "backends/line_pace.h"

#include <sys/ioctl.h>

#include <algorithm>

#include "backends/line_feed.h"
#include "platform/uart_8250.h"
#include "virtual_pc/clock.h"

namespace platform {
namespace {

// Nor does a wait sleep for less than this: the watch is as cheap then.
constexpr int64_t SHORTEST_SLEEP_US = 2000;
constexpr int64_t PACE_WINDOW_US = 100'000;

} // namespace

// Judged from what the line brought over a tenth of a second or so: a paced line brings at most
// its speed. A window with too few bytes to tell, or one that spans a silence (the first read, a
// line idle between transfers), leaves the judgement as it was.
void LinePace::judge(size_t got, uint16_t divisor) {
    const int64_t now_us = clock_us();
    window_bytes_ += static_cast<int64_t>(got);
    const int64_t elapsed_us = now_us - window_start_us_;
    if (elapsed_us < PACE_WINDOW_US) return;
    if (elapsed_us <= 2 * PACE_WINDOW_US && window_bytes_ >= WATCHED_TAIL && divisor != 0)
        paced_ = window_bytes_ * uart_byte_time_us(divisor) * 2 <= elapsed_us * 3;
    window_start_us_ = now_us;
    window_bytes_ = 0;
}

// Only when the program awaits more bytes than the host holds: on a paced line all but the last
// few would wake the wait once a batch, so it sleeps through those; the last ones are watched
// for, so the wait still ends when the last byte comes.
int64_t LinePace::sleep_for_awaited_us(int link, int awaited, uint16_t divisor) const {
    if (!paced_ || awaited <= WATCHED_TAIL || divisor == 0) return 0;
    int held = 0;
    if (ioctl(link, FIONREAD, &held) != 0 || held >= std::min<int>(awaited, RECEIVE_CHUNK)) return 0;
    const int64_t sleep_us = uart_byte_time_us(divisor) * (awaited - WATCHED_TAIL - held);
    return sleep_us >= SHORTEST_SLEEP_US ? sleep_us : 0;
}

} // namespace platform
