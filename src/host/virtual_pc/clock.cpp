/*
 * Reads the host's steady clock until virtual time is switched on; from then on both readings come
 * from one stored millisecond count, which moves only through clock_advance.
 */
#include "virtual_pc/clock.h"

#include <chrono>

namespace platform {
namespace {

bool virtual_time = false;
int64_t virtual_now = 0;

int64_t host_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t host_ms() { return host_us() / 1000; }

} // namespace

int64_t clock_ms() { return virtual_time ? virtual_now : host_ms(); }

int64_t clock_us() { return virtual_time ? virtual_now * 1000 : host_us(); }

void clock_use_virtual(bool on) {
    // Only the change from real to virtual takes a reading, so a repeated call keeps the time
    // already advanced.
    if (on && !virtual_time) virtual_now = host_ms();
    virtual_time = on;
}

bool clock_is_virtual() { return virtual_time; }

void clock_advance(int64_t milliseconds) {
    if (virtual_time) virtual_now += milliseconds;
}

} // namespace platform
