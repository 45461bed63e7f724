// Port I/O: byte reads and writes of I/O addresses, as IN and OUT do. The serial driver
// reaches its UART (3F8h or 2F8h) and the interrupt controller (20h, 21h) only through these.
#pragma once
#include <cstdint>

namespace platform {

uint8_t inb(uint16_t port);
void outb(uint16_t port, uint8_t value);

} // namespace platform
