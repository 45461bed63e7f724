#include "serial/serial_line.h"

#include "platform/cpu.h"
#include "platform/idle.h"
#include "platform/memory.h"
#include "platform/pic_8259.h"
#include "platform/ports.h"
#include "platform/process.h"
#include "platform/uart_8250.h"

namespace serial {
namespace {

SerialLine line;

// What follows from the port address: a port whose high byte is COM1's (03h) takes COM1's
// IRQ4, any other COM2's IRQ3.
struct Wiring {
    uint8_t mask_bit;
    uint8_t vector;
};
constexpr Wiring wiring_of(uint16_t base) {
    const uint8_t irq = (base >> 8) == (platform::COM1.base >> 8) ? platform::COM1.irq : platform::COM2.irq;
    return Wiring{platform::pic_mask_bit(irq), platform::pic_vector(irq)};
}

platform::InterruptHandler previous_vector = nullptr;
bool vector_taken = false;

void shutdown_on_exit() {
    if (vector_taken) serial_shutdown(); // not again after Depart's own shutdown
}

} // namespace

SerialLine& serial_line() { return line; }

int32_t serial_line_time_ms(uint16_t bytes) {
    // bytes * 10 bits at 115200 / divisor baud is bytes * divisor * 25 / 288 ms: worked in 32
    // bits, as a 386 divides.
    const uint32_t units = uint32_t{bytes} * line.divisor;
    return static_cast<int32_t>(units / 288 * 25 + units % 288 * 25 / 288);
}

void serial_open(int16_t port_index, uint32_t baud, int data_bits, char parity, int stop_bits,
                 uint16_t buffer_size) {
    line.buffer_start = platform::memory_block(buffer_size, false);
    // Without a buffer there is nowhere to store: positions at the end drop every byte.
    line.buffer_end = line.buffer_start == nullptr ? nullptr : line.buffer_start + buffer_size;
    line.write_position = line.buffer_start == nullptr ? line.buffer_end : line.buffer_start;
    line.read_position = line.write_position;
    uart_program(port_index, serial_divisor(baud), data_bits, parity, stop_bits);
    static const bool registered = (platform::at_exit_restore(shutdown_on_exit), true);
    (void)registered;
}

void uart_program(int16_t port_index, uint16_t divisor, int data_bits, char parity, int stop_bits) {
    using namespace platform; // the ports, and the 8250's and the 8259's registers and bits
    line.base_port = (port_index & 0xFF) == 0 ? COM1.base : COM2.base;
    line.divisor = divisor;
    const uint16_t base = line.base_port;
    const Wiring wiring = wiring_of(base);

    platform::disable_interrupts();
    (void)inb(base + UART_DATA);
    outb(base + UART_LINE_CONTROL, LCR_DLAB);
    outb(base + UART_DATA, static_cast<uint8_t>(divisor & 0xFF));
    outb(base + UART_INTERRUPT_ENABLE, static_cast<uint8_t>(divisor >> 8));
    outb(base + UART_LINE_CONTROL, line_control_value(data_bits, parity, stop_bits));
    outb(base + UART_MODEM_CONTROL, MCR_DTR | MCR_RTS | MCR_OUT2);
    (void)inb(base + UART_LINE_STATUS);
    outb(base + UART_INTERRUPT_ENABLE, IER_RECEIVED_DATA);
    outb(PIC_MASK_PORT, static_cast<uint8_t>(inb(PIC_MASK_PORT) & ~wiring.mask_bit));
    // Kept, so shutdown can give the vector back to whoever had it.
    previous_vector = platform::get_vector(wiring.vector);
    vector_taken = true;
    platform::set_vector(wiring.vector, serial_receive_interrupt);
    outb(PIC_COMMAND_PORT, PIC_EOI);
    platform::enable_interrupts();
}

void serial_shutdown() {
    using namespace platform; // as in uart_program
    const uint16_t base = line.base_port;
    const Wiring wiring = wiring_of(base);

    platform::disable_interrupts();
    outb(base + UART_INTERRUPT_ENABLE, 0x00);
    outb(base + UART_MODEM_CONTROL, MCR_DTR | MCR_RTS); // OUT2 off
    outb(PIC_MASK_PORT, static_cast<uint8_t>(inb(PIC_MASK_PORT) | wiring.mask_bit));
    if (vector_taken) {
        platform::set_vector(wiring.vector, previous_vector);
        vector_taken = false;
    }
    platform::enable_interrupts();
}

void serial_put(uint8_t byte) {
    while ((platform::inb(line.base_port + platform::UART_LINE_STATUS) & platform::LSR_THR_EMPTY) == 0)
        platform::idle_wait();
    platform::outb(line.base_port + platform::UART_DATA, byte);
}

uint8_t serial_get() {
    while (line.read_position == line.write_position) platform::idle_wait();
    platform::disable_interrupts();
    const uint8_t byte = *line.read_position;
    ++line.read_position;
    if (line.read_position == line.write_position)
        line.read_position = line.write_position = line.buffer_start;
    platform::enable_interrupts();
    return byte;
}

bool serial_pending() { return line.read_position != line.write_position; }

uint8_t serial_modem_status() { return platform::inb(line.base_port + platform::UART_MODEM_STATUS); }

void serial_receive_interrupt() {
    // Every byte the UART holds, and none it does not: an interrupt taken late finds more than
    // one, and one raised for a byte an earlier interrupt already took finds none (reading the
    // data register then would store its old byte a second time).
    while ((platform::inb(line.base_port + platform::UART_LINE_STATUS) & platform::LSR_DATA_READY) != 0) {
        const uint8_t byte = platform::inb(line.base_port + platform::UART_DATA);
        if (line.write_position != line.buffer_end) *line.write_position++ = byte;
    }
    platform::outb(platform::PIC_COMMAND_PORT, platform::PIC_EOI);
}

void serial_reset() {
    line.base_port = 0;
    line.divisor = 0;
    line.buffer_start = line.buffer_end = line.read_position = nullptr;
    line.write_position = nullptr;
    previous_vector = nullptr;
    vector_taken = false;
}

} // namespace serial
