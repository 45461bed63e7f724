// The processor's interrupt flag and its interrupt vector table. A handler runs with the flag
// clear and never nests; an interrupt raised while the flag is clear waits for enable_interrupts.
#pragma once
#include <cstdint>

namespace platform {

using InterruptHandler = void (*)();
void disable_interrupts(); // CLI
void enable_interrupts();  // STI: an interrupt that waited for the flag is taken now
bool interrupts_enabled();
InterruptHandler get_vector(uint8_t number);
void set_vector(uint8_t number, InterruptHandler handler);

} // namespace platform
