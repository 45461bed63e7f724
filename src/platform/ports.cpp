/*
 * Routes byte-wide port access to the device that owns the address. inb and outb go to the
 * installed bus, or to the built-in one when none is installed, which tries the interrupt
 * controller first and then the UARTs. A write that no device claims is dropped.
 */
#include "platform/ports.h"

#include <atomic>

#include "platform/pic.h"
#include "platform/uart.h"

namespace platform {
namespace {

class PcBus final : public PortBus {
public:
    uint8_t read(uint16_t port) override {
        if (port == PIC_COMMAND_PORT || port == PIC_MASK_PORT) return pic_read(port);
        if (Uart8250* uart = uart_for(port)) return uart->read(port - uart->base());
        return 0xFF; // nothing on the bus there
    }
    void write(uint16_t port, uint8_t value) override {
        if (port == PIC_COMMAND_PORT || port == PIC_MASK_PORT) {
            pic_write(port, value);
        } else if (Uart8250* uart = uart_for(port)) {
            uart->write(port - uart->base(), value);
        }
    }

private:
    // Port 0x3FD gives base 0x3F8, so the caller passes the UART offset 5. An unknown base gives
    // null.
    static Uart8250* uart_for(uint16_t port) {
        // A UART decodes eight addresses from its base.
        return uart_at(static_cast<uint16_t>(port & ~0x7u));
    }
};

PcBus the_pc_bus;
std::atomic<PortBus*> installed{nullptr};

} // namespace

PortBus& pc_bus() { return the_pc_bus; }

// The bus is not owned and must outlive its installation. Null brings back the built-in bus.
PortBus* install_port_bus(PortBus* bus) {
    return installed.exchange(bus);
}

static PortBus& current_bus() {
    PortBus* bus = installed.load();
    return bus != nullptr ? *bus : the_pc_bus;
}

uint8_t inb(uint16_t port) { return current_bus().read(port); }

void outb(uint16_t port, uint8_t value) { current_bus().write(port, value); }

} // namespace platform
