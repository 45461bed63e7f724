// The processor's wait: HLT until the next interrupt (the timer's 18.2 a second at the latest,
// or a key, or a received byte). STI takes effect after the next instruction, so an interrupt
// that is already pending is taken inside the HLT and ends it, not before it.
#include "platform/idle.h"

#include "dos/scripted.h"

namespace platform {

void idle_wait(int limit_ms, int /* line_bytes_awaited: the line hands over each byte as it comes */) {
    dos::exit_if_break();
    if (limit_ms == 0) return;
    // The transmitter's byte is gone within a byte time; a halt would wait for the next tick.
    if (dos::transmitter_busy()) return;
    // A script's keys wait in a file, which raises no interrupt.
    uint8_t key;
    if (dos::scripted() && dos::script_peek(key)) return;
    asm volatile("sti\n\thlt" ::: "memory");
}

} // namespace platform
