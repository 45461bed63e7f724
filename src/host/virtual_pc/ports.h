// Port I/O of the virtual PC: byte reads and writes of I/O addresses, as IN and OUT do.
// The default bus holds the two serial UARTs (3F8h, 2F8h) and the interrupt controller
// (20h, 21h); tests may install a bus of their own, which then sees every access.
#pragma once
#include "platform/ports.h"
#include <cstdint>

namespace platform {

class PortBus {
public:
    virtual ~PortBus() = default;
    virtual uint8_t read(uint16_t port) = 0;
    virtual void write(uint16_t port, uint8_t value) = 0;
};

// The PC's own bus: what inb/outb reach unless a test installs another.
PortBus& pc_bus();
// Routes inb/outb to `bus` (nullptr: back to the PC's bus); returns the bus it replaces.
PortBus* install_port_bus(PortBus* bus);

} // namespace platform
