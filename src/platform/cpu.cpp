#include "platform/cpu.h"

#include <array>
#include <atomic>
#include <thread>

namespace platform {
namespace {

// The flag and "a handler is running" form one gate: a handler runs only with the flag set and
// nobody else inside, and the main flow cannot clear the flag while a handler runs. Both sides
// hold it for a few hundred nanoseconds at most, so waiting for it spins rather than sleeps: a
// sleep and a wake-up per received byte would cost far more than the byte.
constexpr unsigned MAIN_MASKED = 1;
constexpr unsigned IN_HANDLER = 2;
std::atomic<unsigned> gate{0};
std::array<std::atomic<InterruptHandler>, 256> vectors{};
thread_local bool in_burst = false; // this thread holds the gate for a run of interrupts

void back_off(unsigned& spins) {
    if (++spins < 256) {
        spin_pause();
    } else {
        std::this_thread::yield(); // the holder may have been preempted
    }
}

void enter(unsigned who) {
    unsigned spins = 0;
    unsigned expected = 0;
    while (!gate.compare_exchange_weak(expected, who, std::memory_order_acquire)) {
        expected = 0;
        back_off(spins);
    }
}

// The holder owns the whole gate (enter waits for it to be 0), so leaving is a plain store.
void leave() { gate.store(0, std::memory_order_release); }

} // namespace

void disable_interrupts() { enter(MAIN_MASKED); }

void enable_interrupts() { leave(); }

bool interrupts_enabled() { return (gate.load() & MAIN_MASKED) == 0; }

InterruptHandler get_vector(uint8_t number) { return vectors[number].load(); }

void set_vector(uint8_t number, InterruptHandler handler) { vectors[number].store(handler); }

bool run_interrupt(uint8_t number, bool (*still_wanted)(void*), void* device) {
    if (!in_burst) enter(IN_HANDLER);
    const InterruptHandler handler = vectors[number].load();
    const bool runs = handler != nullptr && (still_wanted == nullptr || still_wanted(device));
    // The processor clears the flag on entry; the handler never sets it, so it runs alone.
    if (runs) handler();
    if (!in_burst) leave();
    // The device wakes the main flow's idle wait once it has delivered what it had: a wake-up
    // per byte would only make the main flow take turns with the handler.
    return runs;
}

InterruptBurst::InterruptBurst() {
    enter(IN_HANDLER);
    in_burst = true;
}

InterruptBurst::~InterruptBurst() {
    in_burst = false;
    leave();
}

void cpu_reset() {
    gate.store(0);
    for (auto& vector : vectors) vector.store(nullptr);
}

} // namespace platform
