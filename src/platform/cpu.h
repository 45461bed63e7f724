// The processor's interrupt flag and the 256-entry interrupt vector table.
// Everything here runs on the main flow: a device raises its interrupt from the idle wait (the
// processor's halt) or from a port access, never from another thread. A handler runs only with
// the flag set, so never inside a disable/enable pair, and the flag is clear while it runs, so
// handlers never nest. An interrupt raised while the flag is clear waits for enable_interrupts.
#pragma once
#include <cstdint>

namespace platform {

using InterruptHandler = void (*)();

void disable_interrupts(); // CLI
void enable_interrupts();  // STI: an interrupt that waited for the flag is taken now
bool interrupts_enabled();

InterruptHandler get_vector(uint8_t number);
void set_vector(uint8_t number, InterruptHandler handler);

// Runs the handler of `number` now, if the flag is set; false when it is clear (the caller
// keeps the request) or no handler is installed.
bool run_interrupt(uint8_t number);

// Back to power-on state (flag set, empty vectors); for tests.
void cpu_reset();

} // namespace platform
