/*
 * Keeps the interrupt flag and the vector table; run_interrupt consults both before it calls a
 * handler, and enabling interrupts also delivers the requests that waited.
 */
#include "virtual_pc/cpu.h"

#include <array>

#include "virtual_pc/pic.h"

namespace platform {
namespace {

bool interrupt_flag = true;
std::array<InterruptHandler, 256> vectors{};

} // namespace

void disable_interrupts() { interrupt_flag = false; }

void enable_interrupts() {
    // Set before the delivery, since run_interrupt refuses every request while the flag is clear.
    interrupt_flag = true;
    pic_deliver_pending();
}

bool interrupts_enabled() { return interrupt_flag; }

InterruptHandler get_vector(uint8_t number) { return vectors[number]; }

void set_vector(uint8_t number, InterruptHandler handler) { vectors[number] = handler; }

bool run_interrupt(uint8_t number) {
    const InterruptHandler handler = vectors[number];
    if (!interrupt_flag || handler == nullptr) return false;
    // The processor clears the flag on entry and the return restores it.
    interrupt_flag = false;
    handler();
    // Sets the flag directly, so requests kept while the handler ran are not delivered from here.
    interrupt_flag = true;
    return true;
}

void cpu_reset() {
    interrupt_flag = true;
    vectors.fill(nullptr);
}

} // namespace platform
