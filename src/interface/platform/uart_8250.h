// The PC's serial ports as the hardware defines them: the 8250 UART's registers and bits, its
// clock, and where COM1 and COM2 sit (base port, interrupt line). The driver that programs a
// UART and the model that is one read the same values from here.
// Plain constants only: this header builds freestanding, with nothing of a host.
#pragma once
#include <cstdint>

namespace platform {

// Register offsets from the base port; +2 (interrupt identification) is not used.
constexpr uint16_t UART_DATA = 0;             // RBR / THR, divisor low byte with DLAB
constexpr uint16_t UART_INTERRUPT_ENABLE = 1; // IER, divisor high byte with DLAB
constexpr uint16_t UART_LINE_CONTROL = 3;
constexpr uint16_t UART_MODEM_CONTROL = 4;
constexpr uint16_t UART_LINE_STATUS = 5;
constexpr uint16_t UART_MODEM_STATUS = 6;

constexpr uint8_t IER_RECEIVED_DATA = 0x01;

// Line control: data bits minus 5 in bits 0-1, then these.
constexpr uint8_t LCR_DATA_BITS = 0x03;
constexpr uint8_t LCR_TWO_STOP_BITS = 0x04; // one and a half with 5 data bits
constexpr uint8_t LCR_PARITY = 0x08;
constexpr uint8_t LCR_EVEN_PARITY = 0x10;
constexpr uint8_t LCR_DLAB = 0x80; // divisor latch access

constexpr uint8_t MCR_DTR = 0x01;
constexpr uint8_t MCR_RTS = 0x02;
constexpr uint8_t MCR_OUT2 = 0x08; // gates the UART's interrupt line on a PC

constexpr uint8_t LSR_DATA_READY = 0x01;
constexpr uint8_t LSR_OVERRUN = 0x02;
constexpr uint8_t LSR_THR_EMPTY = 0x20;
constexpr uint8_t LSR_TRANSMITTER_IDLE = 0x40;

// Modem status: the far end's lines as a null-modem cable wires them (its DTR to DSR and DCD,
// its RTS to CTS), and a delta bit for each, four places below it, that is set when the line
// changed since the register was last read.
constexpr uint8_t MSR_DELTA_CTS = 0x01;
constexpr uint8_t MSR_DELTA_DSR = 0x02;
constexpr uint8_t MSR_DELTA_DCD = 0x08;
constexpr uint8_t MSR_CTS = 0x10; // the far end's RTS: the line is ready to carry
constexpr uint8_t MSR_DSR = 0x20; // the far end is there (its DTR)
constexpr uint8_t MSR_DCD = 0x80; // carrier: the line itself is there

// The line runs at UART_CLOCK / (16 * divisor) bits per second: divisor 1 is 115200.
constexpr uint32_t UART_CLOCK = 1843200;

// The divisor for `baud` (never 0 for 1 to 115200): UART_CLOCK / (16 * baud), cut to 16 bits.
constexpr uint16_t uart_divisor(uint32_t baud) { return static_cast<uint16_t>(UART_CLOCK / (16u * baud)); }

// The speed `divisor` gives, in bits per second (0 for no divisor).
constexpr uint32_t uart_baud(uint16_t divisor) { return divisor == 0 ? 0 : UART_CLOCK / (16u * divisor); }

// The time of one byte, 10 bits (8N1), at `divisor`, in microseconds (truncated); 0 while no
// divisor is programmed.
constexpr int64_t uart_byte_time_us(uint16_t divisor) {
    return int64_t{divisor} * 16 * 10'000'000 / UART_CLOCK;
}

// A PC serial port: its name, its UART's base port and the interrupt controller's line it
// raises (IRQ n is vector 08h + n).
struct ComPort {
    const char* name;
    uint16_t base;
    uint8_t irq;
};
constexpr ComPort COM1{"COM1", 0x3F8, 4};
constexpr ComPort COM2{"COM2", 0x2F8, 3};

} // namespace platform
