// The PC's timer: a count of milliseconds that only goes forward, for time-outs.
// Tests and fuzzing may switch it to virtual time, where it moves only when told: a wait on
// an idle line then takes no real time at all.
#pragma once
#include "platform/clock.h"
#include <cstdint>

namespace platform {

int64_t clock_us(); // the same clock in microseconds, for measuring a line's pace

void clock_use_virtual(bool on); // starts virtual time at the current reading
bool clock_is_virtual();
void clock_advance(int64_t milliseconds); // virtual time only

} // namespace platform
