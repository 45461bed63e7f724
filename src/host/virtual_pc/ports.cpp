#include "virtual_pc/ports.h"

#include <utility>

#include "virtual_pc/pic.h"
#include "virtual_pc/uart.h"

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
    static Uart8250* uart_for(uint16_t port) {
        // A UART decodes eight addresses from its base.
        return uart_at(static_cast<uint16_t>(port & ~0x7u));
    }
};

PcBus the_pc_bus;
PortBus* installed = nullptr; // the main flow's alone, as are the devices behind it

} // namespace

PortBus& pc_bus() { return the_pc_bus; }

PortBus* install_port_bus(PortBus* bus) { return std::exchange(installed, bus); }

// The PC's own bus is called directly, not through its interface: every byte on the line
// passes here.
uint8_t inb(uint16_t port) { return installed != nullptr ? installed->read(port) : the_pc_bus.read(port); }

void outb(uint16_t port, uint8_t value) {
    if (installed != nullptr) {
        installed->write(port, value);
    } else {
        the_pc_bus.write(port, value);
    }
}

} // namespace platform
