// The processor's interrupt flag and the 256-entry interrupt vector table.
// Devices raise interrupts from their own threads through run_interrupt, which waits while the
// main flow has interrupts disabled or another interrupt runs, so a handler never runs inside a
// disable/enable pair and handlers never nest.
#pragma once
#include <cstdint>

namespace platform {

using InterruptHandler = void (*)();

void disable_interrupts(); // CLI: waits for a running handler to finish
void enable_interrupts();  // STI
bool interrupts_enabled();

// The processor's hint inside a busy wait (PAUSE on x86), so the wait spins gently.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

InterruptHandler get_vector(uint8_t number);
void set_vector(uint8_t number, InterruptHandler handler);

// Runs the handler of `number` as an interrupt once the flag is set and no other interrupt
// runs. `still_wanted` is checked again with the gate held, so a device whose interrupt was
// masked while waiting does not fire. Returns whether a handler ran.
bool run_interrupt(uint8_t number, bool (*still_wanted)(void*), void* device);
// While one lives, the interrupts its thread raises share one pass through the gate: a device
// that has a run of bytes to hand over pays for the gate once, not once per byte. Each byte
// still has its own interrupt, the main flow still never runs inside one, and it gets the gate
// between bursts (the caller keeps them short).
class InterruptBurst {
public:
    InterruptBurst();
    ~InterruptBurst();
    InterruptBurst(const InterruptBurst&) = delete;
    InterruptBurst& operator=(const InterruptBurst&) = delete;
};

// Back to power-on state (flag set, empty vectors); for tests.
void cpu_reset();

} // namespace platform
