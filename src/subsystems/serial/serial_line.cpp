#include "serial/serial_line.h"

#include "platform/cpu.h"
#include "platform/idle.h"
#include "platform/memory.h"
#include "platform/ports.h"
#include "platform/process.h"

namespace serial {
namespace {

SerialLine line;

constexpr uint16_t COM1_BASE = 0x3F8;
constexpr uint16_t COM2_BASE = 0x2F8;
constexpr uint16_t PIC_COMMAND = 0x20;
constexpr uint16_t PIC_MASK = 0x21;
constexpr uint8_t END_OF_INTERRUPT = 0x20;

// What follows from the port address: a port whose high byte is 03h takes IRQ4.
struct Wiring {
    uint8_t mask_bit;
    uint8_t vector;
};
constexpr Wiring wiring_of(uint16_t base) {
    return (base >> 8) == 0x03 ? Wiring{0x10, 0x0C} : Wiring{0x08, 0x0B};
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
    using platform::inb;
    using platform::outb;
    line.base_port = (port_index & 0xFF) == 0 ? COM1_BASE : COM2_BASE;
    line.divisor = divisor;
    const uint16_t base = line.base_port;
    const Wiring wiring = wiring_of(base);

    platform::disable_interrupts();
    (void)inb(base + 0);
    outb(base + 3, 0x80);
    outb(base + 0, static_cast<uint8_t>(divisor & 0xFF));
    outb(base + 1, static_cast<uint8_t>(divisor >> 8));
    outb(base + 3, line_control_value(data_bits, parity, stop_bits));
    outb(base + 4, 0x0B); // DTR, RTS, OUT2
    (void)inb(base + 5);
    outb(base + 1, 0x01); // received data available
    outb(PIC_MASK, static_cast<uint8_t>(inb(PIC_MASK) & ~wiring.mask_bit));
    // Kept, so shutdown can give the vector back to whoever had it.
    previous_vector = platform::get_vector(wiring.vector);
    vector_taken = true;
    platform::set_vector(wiring.vector, serial_receive_interrupt);
    outb(PIC_COMMAND, END_OF_INTERRUPT);
    platform::enable_interrupts();
}

void serial_shutdown() {
    using platform::inb;
    using platform::outb;
    const uint16_t base = line.base_port;
    const Wiring wiring = wiring_of(base);

    platform::disable_interrupts();
    outb(base + 1, 0x00);
    outb(base + 4, 0x03); // DTR and RTS stay, OUT2 off
    outb(PIC_MASK, static_cast<uint8_t>(inb(PIC_MASK) | wiring.mask_bit));
    if (vector_taken) {
        platform::set_vector(wiring.vector, previous_vector);
        vector_taken = false;
    }
    platform::enable_interrupts();
}

void serial_put(uint8_t byte) {
    while ((platform::inb(line.base_port + 5) & 0x20) == 0) platform::idle_wait();
    platform::outb(line.base_port + 0, byte);
}

uint8_t serial_get() {
    while (line.read_position == line.write_position) platform::idle_wait();
    platform::disable_interrupts();
    const uint8_t byte = *line.read_position;
    ++line.read_position;
    if (line.read_position == line.write_position) line.read_position = line.write_position = line.buffer_start;
    platform::enable_interrupts();
    return byte;
}

bool serial_pending() {
    return line.read_position != line.write_position;
}

uint8_t serial_modem_status() { return platform::inb(line.base_port + 6); }

void serial_receive_interrupt() {
    const uint8_t byte = platform::inb(line.base_port + 0);
    if (line.write_position != line.buffer_end) *line.write_position++ = byte;
    platform::outb(PIC_COMMAND, END_OF_INTERRUPT);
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
