// What the start-up finds of the machine and every way out puts back: the interrupt vectors
// the program takes over (remembered as set_vector first takes each) and the 8259's mask.
#pragma once
#include <cstdint>

namespace dos {

void machine_state_record();  // at start-up, before the program's own code runs
void machine_state_restore(); // on the way out, with interrupts disabled meanwhile
// A 16550 holds received bytes in its FIFO until a trigger level or a pause of four byte times,
// which a driver that takes each byte as it comes does not expect: the UART at `base` has its
// FIFO switched off, and switched on again on the way out if it was on.
void uart_fifo_off(uint16_t base);
// Points vector `number` at an assembly handler of the program; the way out puts back what
// was there.
void take_vector(uint8_t number, void (*handler)());
// What vector `number` held when take_vector took it; false when it did not.
bool vector_found(uint8_t number, uint16_t& segment, uint16_t& offset);

} // namespace dos
