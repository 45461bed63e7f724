// The virtual 8250 UART: its registers (divisor latch, interrupt enable, line control, modem
// control, line status, receive buffer) and a tiny back-end interface to the host line.
// The register logic never knows which host line it has; a back end only sees
// "transmit", "settings changed" and, inward, "a byte arrived". All of it runs on the main flow.
#pragma once
#include <cstdint>

namespace platform {

// Register offsets from the base port.
constexpr uint16_t UART_DATA = 0;           // RBR / THR, divisor low with DLAB
constexpr uint16_t UART_INTERRUPT_ENABLE = 1; // IER, divisor high with DLAB
constexpr uint16_t UART_LINE_CONTROL = 3;
constexpr uint16_t UART_MODEM_CONTROL = 4;
constexpr uint16_t UART_LINE_STATUS = 5;
constexpr uint16_t UART_MODEM_STATUS = 6;

constexpr uint8_t LSR_DATA_READY = 0x01;
constexpr uint8_t LSR_OVERRUN = 0x02;
constexpr uint8_t LSR_THR_EMPTY = 0x20;
constexpr uint8_t LSR_TRANSMITTER_IDLE = 0x40;
constexpr uint8_t LCR_DLAB = 0x80;
constexpr uint8_t MCR_DTR = 0x01;
constexpr uint8_t MCR_RTS = 0x02;
constexpr uint8_t MCR_OUT2 = 0x08;
constexpr uint8_t IER_RECEIVED_DATA = 0x01;
// Modem status: the far end's lines as a null-modem cable wires them (its DTR to DSR and DCD,
// its RTS to CTS), and a delta bit for each that changed since the register was last read.
constexpr uint8_t MSR_DELTA_CTS = 0x01;
constexpr uint8_t MSR_DELTA_DSR = 0x02;
constexpr uint8_t MSR_DELTA_DCD = 0x08;
constexpr uint8_t MSR_CTS = 0x10;
constexpr uint8_t MSR_DSR = 0x20;
constexpr uint8_t MSR_DCD = 0x80;

constexpr uint32_t UART_CLOCK = 1843200;

// The host side of a UART, called from register accesses.
class UartBackend {
public:
    virtual ~UartBackend() = default;
    // Room for one more byte toward the host: the Transmitter Holding Register Empty bit.
    virtual bool transmit_ready() = 0;
    virtual void transmit(uint8_t byte) = 0;
    // The divisor latch or the line control value changed (divisor 0 means none loaded yet).
    virtual void line_settings_changed(uint16_t divisor, uint8_t line_control) = 0;
    virtual void modem_control_changed(bool dtr, bool rts) = 0;
};

class Uart8250 {
public:
    constexpr Uart8250(uint16_t base, int irq) : base_(base), irq_(irq) {}

    uint8_t read(uint16_t offset);
    void write(uint16_t offset, uint8_t value);

    // From a back end, on the main flow: a byte arrived on the wire. It is latched in the
    // receive buffer register and raises the UART's interrupt, whose handler runs before this
    // returns when the processor's flag is set. A byte that finds the previous one still unread
    // overruns it, as on the real chip.
    void byte_arrived(uint8_t byte);
    // Whether a byte arriving now is taken by the driver's handler: the receive interrupt
    // enabled, OUT2 on, the line unmasked at the interrupt controller and the latch empty.
    // Back ends leave bytes on the host while it is not.
    bool receive_ready() const;
    // From a back end: the far end's modem status lines now (MSR_CTS, MSR_DSR, MSR_DCD).
    void modem_status_arrived(uint8_t lines);

    void attach(UartBackend* backend); // nullptr detaches
    UartBackend* backend() const { return backend_; }
    uint16_t base() const { return base_; }
    uint16_t divisor() const { return divisor_; }
    uint8_t line_control() const { return line_control_; }
    uint8_t modem_control() const { return modem_control_; }
    void reset(); // power-on registers; keeps the back end

private:
    static bool wants_interrupt(void* self);

    const uint16_t base_;
    const int irq_;
    UartBackend* backend_ = nullptr;
    uint16_t divisor_ = 0;
    uint8_t line_control_ = 0;
    uint8_t interrupt_enable_ = 0;
    uint8_t modem_control_ = 0;
    uint8_t receive_buffer_ = 0;
    bool data_ready_ = false;
    bool overrun_ = false;
    uint8_t modem_status_ = 0;
};

Uart8250& uart_com1(); // 3F8h, IRQ4
Uart8250& uart_com2(); // 2F8h, IRQ3
Uart8250* uart_at(uint16_t base); // the UART whose registers start at `base`, or nullptr

} // namespace platform
