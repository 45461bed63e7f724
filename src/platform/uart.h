// The virtual 8250 UART: its registers (divisor latch, interrupt enable, line control, modem
// control, line status, receive buffer) and a tiny back-end interface to the host line.
// The register logic never knows which host line it has; a back end only sees
// "transmit", "settings changed" and, inward, "a byte arrived".
#pragma once
#include <atomic>
#include <cstdint>

namespace platform {

// Register offsets from the base port.
constexpr uint16_t UART_DATA = 0;           // RBR / THR, divisor low with DLAB
constexpr uint16_t UART_INTERRUPT_ENABLE = 1; // IER, divisor high with DLAB
constexpr uint16_t UART_LINE_CONTROL = 3;
constexpr uint16_t UART_MODEM_CONTROL = 4;
constexpr uint16_t UART_LINE_STATUS = 5;

constexpr uint8_t LSR_DATA_READY = 0x01;
constexpr uint8_t LSR_OVERRUN = 0x02;
constexpr uint8_t LSR_THR_EMPTY = 0x20;
constexpr uint8_t LSR_TRANSMITTER_IDLE = 0x40;
constexpr uint8_t LCR_DLAB = 0x80;
constexpr uint8_t MCR_DTR = 0x01;
constexpr uint8_t MCR_RTS = 0x02;
constexpr uint8_t MCR_OUT2 = 0x08;
constexpr uint8_t IER_RECEIVED_DATA = 0x01;

constexpr uint32_t UART_CLOCK = 1843200;

// The host side of a UART. Called from the main flow (register writes) except where noted.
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
    Uart8250(uint16_t base, int irq) : base_(base), irq_(irq) {}

    uint8_t read(uint16_t offset);
    void write(uint16_t offset, uint8_t value);

    // From the host line's thread: a byte arrived on the wire. It is latched in the receive
    // buffer register and raises the UART's interrupt, whose handler runs before this returns.
    // A byte that finds the previous one still unread overruns it, as on the real chip.
    void byte_arrived(uint8_t byte);
    // Whether a byte arriving now would raise an interrupt (receive interrupt enabled, OUT2 on,
    // the line unmasked at the interrupt controller). Host lines hold bytes back while it is not.
    bool receive_ready() const;

    void attach(UartBackend* backend); // nullptr detaches
    UartBackend* backend() const { return backend_.load(); }
    uint16_t base() const { return base_; }
    uint16_t divisor() const { return divisor_; }
    uint8_t line_control() const { return line_control_; }
    uint8_t modem_control() const { return modem_control_.load(); }
    void reset(); // power-on registers; keeps the back end

private:
    static bool wants_interrupt(void* self);

    const uint16_t base_;
    const int irq_;
    std::atomic<UartBackend*> backend_{nullptr};
    uint16_t divisor_ = 0;
    uint8_t line_control_ = 0;
    std::atomic<uint8_t> interrupt_enable_{0};
    std::atomic<uint8_t> modem_control_{0};
    // The receive latch as one word (the byte, data ready, overrun), so the line thread and a
    // reader never need a lock for it: every byte passes through here.
    static constexpr uint16_t LATCH_READY = 0x100;
    static constexpr uint16_t LATCH_OVERRUN = 0x200;
    std::atomic<uint16_t> receive_latch_{0};
};

Uart8250& uart_com1(); // 3F8h, IRQ4
Uart8250& uart_com2(); // 2F8h, IRQ3
Uart8250* uart_at(uint16_t base); // the UART whose registers start at `base`, or nullptr

} // namespace platform
