// The virtual 8250 UART: its registers (divisor latch, interrupt enable, line control, modem
// control, line status, receive buffer) and a tiny back-end interface to the host line.
// The register logic never knows which host line it has; a back end only sees
// "transmit", "settings changed" and, inward, "a byte arrived". All of it runs on the main flow.
#pragma once
#include <cstdint>

#include "platform/uart_8250.h"

namespace platform {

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

Uart8250& uart_com1(); // at COM1's base, on its IRQ
Uart8250& uart_com2();
Uart8250* uart_at(uint16_t base); // the UART whose registers start at `base`, or nullptr

} // namespace platform
