// The serial line driver: programs the UART and the interrupt controller, takes every received
// byte in its interrupt handler into a linear receive buffer, hands bytes to the main flow one
// at a time and sends bytes by polling the transmitter.
// Rule: bytes go out only through serial_put; the receive buffer is filled only by the
// interrupt handler and emptied only by serial_get.
#pragma once
#include <cstdint>

#include "platform/uart_8250.h"

namespace serial {

using platform::UART_CLOCK;

// The Modem Status Register's bits, as serial_modem_status gives them: the far end's lines as
// a null-modem cable wires them, and whether each changed since the last look.
constexpr uint8_t MODEM_DSR_CHANGED = platform::MSR_DELTA_DSR;
constexpr uint8_t MODEM_DCD_CHANGED = platform::MSR_DELTA_DCD;
constexpr uint8_t MODEM_CTS = platform::MSR_CTS; // the far end's RTS: the line is ready to carry
constexpr uint8_t MODEM_DSR = platform::MSR_DSR; // the far end is there (its DTR)
constexpr uint8_t MODEM_DCD = platform::MSR_DCD; // carrier: the line itself is there

struct SerialLine {
    uint16_t base_port = 0;
    uint16_t divisor = 0; // as programmed: the line's speed is 115200 / divisor
    uint8_t* buffer_start = nullptr;
    uint8_t* buffer_end = nullptr;
    uint8_t* read_position = nullptr;  // advanced by serial_get
    uint8_t* write_position = nullptr; // advanced by the handler, reset by serial_get
};

// The line's one instance: the interrupt handler reaches it without arguments.
SerialLine& serial_line();

// The divisor for `baud` (never 0).
constexpr uint16_t serial_divisor(uint32_t baud) { return platform::uart_divisor(baud); }

// The Line Control Register value for a format: data bits 5-8, parity 'N', 'O' or anything
// else for even, stop bits 1 or anything else for two.
constexpr uint8_t line_control_value(int data_bits, char parity, int stop_bits) {
    uint8_t value = static_cast<uint8_t>((data_bits - 5) & platform::LCR_DATA_BITS);
    if (stop_bits != 1) value |= platform::LCR_TWO_STOP_BITS;
    if (parity != 'N') value |= platform::LCR_PARITY;
    if (parity != 'N' && parity != 'O') value |= platform::LCR_EVEN_PARITY;
    return value;
}

void serial_open(int16_t port_index, uint32_t baud, int data_bits, char parity, int stop_bits,
                 uint16_t buffer_size);
void uart_program(int16_t port_index, uint16_t divisor, int data_bits, char parity, int stop_bits);
void serial_shutdown();
void serial_put(uint8_t byte);
uint8_t serial_get();
bool serial_pending();
// What `bytes` take on the line at the programmed speed (10 bits each, 8N1), in whole ms.
int32_t serial_line_time_ms(uint16_t bytes);
// The Modem Status Register (base + 6); reading it clears its change bits. Not part of the
// receive or send paths: the transfer looks at it to learn that the line or the far end went.
uint8_t serial_modem_status();
void serial_receive_interrupt();

// Closed state again (no buffer, base_port 0); for tests that open the line more than once. The
// old buffer stays the memory's (platform/memory.h), never given back by the driver.
void serial_reset();

} // namespace serial
