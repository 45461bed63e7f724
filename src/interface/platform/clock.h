// The PC's timer: a count of milliseconds that only goes forward, for time-outs.
#pragma once
#include <cstdint>

namespace platform {

int64_t clock_ms();

} // namespace platform
