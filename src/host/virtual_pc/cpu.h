// The processor's interrupt flag and the 256-entry interrupt vector table.
// Everything here runs on the main flow: a device raises its interrupt from the idle wait (the
// processor's halt) or from a port access, never from another thread. A handler runs only with
// the flag set, so never inside a disable/enable pair, and the flag is clear while it runs, so
// handlers never nest. An interrupt raised while the flag is clear waits for enable_interrupts.
#pragma once
#include "platform/cpu.h"
#include <cstdint>

namespace platform {

// Runs the handler of `number` now, if the flag is set; false when it is clear (the caller
// keeps the request) or no handler is installed.
bool run_interrupt(uint8_t number);

// Back to power-on state (flag set, empty vectors); for tests.
void cpu_reset();

} // namespace platform
