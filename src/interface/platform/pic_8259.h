// The PC's 8259 interrupt controller as the hardware defines it: its two ports, the end of
// interrupt command, and where its lines land among the vectors. The driver that unmasks a line
// and the model that delivers it read the same values from here.
// Plain constants only: this header builds freestanding, with nothing of a host.
#pragma once
#include <cstdint>

namespace platform {

constexpr uint16_t PIC_COMMAND_PORT = 0x20;
constexpr uint16_t PIC_MASK_PORT = 0x21;  // bit n set: IRQ n masked
constexpr uint8_t PIC_EOI = 0x20;         // non-specific end of interrupt
constexpr uint8_t PIC_VECTOR_BASE = 0x08; // IRQ n is vector 08h + n

constexpr uint8_t pic_mask_bit(int irq) { return static_cast<uint8_t>(1u << irq); }
constexpr uint8_t pic_vector(int irq) { return static_cast<uint8_t>(PIC_VECTOR_BASE + irq); }

} // namespace platform
