// The BIOS tick count at 0040:006Ch, 18.2 ticks a second, taken as 55 ms steps. It goes back to
// 0 at midnight (after 1800B0h ticks); a count lower than the last one seen is a day more.
#include "platform/clock.h"

#include "dos/far_memory.h"

namespace {

constexpr uint32_t TICKS_PER_DAY = 0x1800B0;
constexpr int64_t MS_PER_TICK = 55;
uint32_t last_ticks;
uint32_t days;

} // namespace

namespace platform {

int64_t clock_ms() {
    const uint32_t ticks = dos::far_read32(0x0040, 0x006C);
    if (ticks < last_ticks) ++days;
    last_ticks = ticks;
    return (static_cast<int64_t>(days) * TICKS_PER_DAY + ticks) * MS_PER_TICK;
}

} // namespace platform
