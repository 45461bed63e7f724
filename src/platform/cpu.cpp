#include "platform/cpu.h"

#include <array>
#include <condition_variable>
#include <mutex>

#include "platform/idle.h"

namespace platform {
namespace {

// The flag and "a handler is running" form one gate: a handler runs only with the flag set and
// nobody else inside, and the main flow cannot clear the flag while a handler runs.
std::mutex gate;
std::condition_variable gate_changed;
bool flag_set = true;
bool handler_running = false;
std::array<InterruptHandler, 256> vectors{};

} // namespace

void disable_interrupts() {
    std::unique_lock lock(gate);
    gate_changed.wait(lock, [] { return !handler_running; });
    flag_set = false;
}

void enable_interrupts() {
    {
        std::lock_guard lock(gate);
        flag_set = true;
    }
    gate_changed.notify_all();
}

bool interrupts_enabled() {
    std::lock_guard lock(gate);
    return flag_set;
}

InterruptHandler get_vector(uint8_t number) {
    std::lock_guard lock(gate);
    return vectors[number];
}

void set_vector(uint8_t number, InterruptHandler handler) {
    std::lock_guard lock(gate);
    vectors[number] = handler;
}

bool run_interrupt(uint8_t number, bool (*still_wanted)(void*), void* device) {
    InterruptHandler handler;
    {
        std::unique_lock lock(gate);
        gate_changed.wait(lock, [] { return flag_set && !handler_running; });
        handler = vectors[number];
        if (handler == nullptr || (still_wanted != nullptr && !still_wanted(device))) return false;
        handler_running = true;
    }
    // The processor clears the flag on entry; the handler never sets it, so it runs alone.
    handler();
    {
        std::lock_guard lock(gate);
        handler_running = false;
    }
    gate_changed.notify_all();
    idle_wake(); // whatever the handler did may be what the main flow waits for
    return true;
}

void cpu_reset() {
    std::lock_guard lock(gate);
    flag_set = true;
    handler_running = false;
    vectors.fill(nullptr);
}

} // namespace platform
