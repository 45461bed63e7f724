// The BIOS tick count at 0040:006Ch, 18.2 ticks a second, taken as 55 ms steps, with the place
// inside the current tick read from the timer chip's channel 0, so that a wait of 40 ms is not
// ended by the next tick after a moment. The channel is set to count down once per tick (mode
// 2) instead of twice (the BIOS's mode 3, whose count alone cannot tell the two halves apart);
// its rate, and so the BIOS's clock, stays as it was, and mode 3 is put back at exit. The count
// goes back to 0 at midnight (after 1800B0h ticks); a count lower than the last one seen is a day
// more.
#include "platform/clock.h"

#include "dos/far_memory.h"
#include "dos/process.h"
#include "platform/cpu.h"
#include "platform/pic_8259.h"
#include "platform/ports.h"

namespace {

constexpr uint32_t TICKS_PER_DAY = 0x1800B0;
constexpr int64_t MS_PER_TICK = 55;
constexpr uint16_t TIMER_CHANNEL_0 = 0x40;
constexpr uint16_t TIMER_CONTROL = 0x43;
constexpr uint8_t CHANNEL_0_LATCH = 0x00;
constexpr uint8_t CHANNEL_0_MODE_2 = 0x34; // both bytes of the count, rate generator
constexpr uint8_t CHANNEL_0_MODE_3 = 0x36; // both bytes of the count, square wave
constexpr uint8_t PIC_READ_REQUESTS = 0x0A;
constexpr uint8_t TIMER_REQUEST = 0x01;
uint32_t last_ticks;
uint32_t days;
int64_t last_ms;
bool counting;

void set_channel_0(uint8_t mode) {
    platform::outb(TIMER_CONTROL, mode);
    platform::outb(TIMER_CHANNEL_0, 0); // 0 is 65536: the BIOS's 18.2 a second
    platform::outb(TIMER_CHANNEL_0, 0);
}

void put_back_mode_3() { set_channel_0(CHANNEL_0_MODE_3); }

} // namespace

namespace platform {

int64_t clock_ms() {
    if (!counting) {
        counting = true;
        set_channel_0(CHANNEL_0_MODE_2);
        dos::at_exit(put_back_mode_3);
    }
    const bool were_enabled = interrupts_enabled();
    disable_interrupts();
    outb(TIMER_CONTROL, CHANNEL_0_LATCH);
    const uint8_t low = inb(TIMER_CHANNEL_0);
    const uint16_t count = static_cast<uint16_t>(low | inb(TIMER_CHANNEL_0) << 8);
    uint32_t ticks = dos::far_read32(0x0040, 0x006C);
    // The count ran out and started again, but the tick it raised is not counted yet.
    outb(PIC_COMMAND_PORT, PIC_READ_REQUESTS);
    const bool tick_waits = (inb(PIC_COMMAND_PORT) & TIMER_REQUEST) != 0;
    if (were_enabled) enable_interrupts();
    const uint32_t into_tick = count == 0 ? 0 : 65536u - count;
    if (tick_waits && into_tick < 32768u) ++ticks;
    if (ticks < last_ticks) ++days;
    last_ticks = ticks;
    const int64_t ms = (static_cast<int64_t>(days) * TICKS_PER_DAY + ticks) * MS_PER_TICK +
                       static_cast<int64_t>((into_tick * 55u) >> 16);
    // A tick counted just after midnight's wrap, or a count read at the very moment it started
    // again, could seem a step back: the clock only goes forward.
    if (ms > last_ms) last_ms = ms;
    return last_ms;
}

} // namespace platform
