#include "platform/uart.h"

#include "platform/pic.h"

namespace platform {

uint8_t Uart8250::read(uint16_t offset) {
    const bool dlab = (line_control_ & LCR_DLAB) != 0;
    switch (offset) {
    case UART_DATA: {
        if (dlab) return static_cast<uint8_t>(divisor_ & 0xFF);
        return static_cast<uint8_t>(receive_latch_.fetch_and(~LATCH_READY) & 0xFF);
    }
    case UART_INTERRUPT_ENABLE:
        return dlab ? static_cast<uint8_t>(divisor_ >> 8) : interrupt_enable_.load();
    case UART_LINE_CONTROL:
        return line_control_;
    case UART_MODEM_CONTROL:
        return modem_control_.load();
    case UART_LINE_STATUS: {
        uint8_t status = 0;
        // Error bits clear on read; the common case (no overrun) costs no write.
        uint16_t latch = receive_latch_.load();
        if (latch & LATCH_OVERRUN) latch = receive_latch_.fetch_and(~LATCH_OVERRUN);
        if (latch & LATCH_READY) status |= LSR_DATA_READY;
        if (latch & LATCH_OVERRUN) status |= LSR_OVERRUN;
        UartBackend* host = backend_.load();
        if (host == nullptr || host->transmit_ready()) status |= LSR_THR_EMPTY | LSR_TRANSMITTER_IDLE;
        return status;
    }
    default:
        return 0; // the interrupt identification register is not modelled
    }
}

void Uart8250::write(uint16_t offset, uint8_t value) {
    const bool dlab = (line_control_ & LCR_DLAB) != 0;
    UartBackend* host = backend_.load();
    switch (offset) {
    case UART_DATA:
        if (dlab) {
            divisor_ = static_cast<uint16_t>((divisor_ & 0xFF00) | value);
        } else if (host != nullptr) {
            host->transmit(value);
        }
        break;
    case UART_INTERRUPT_ENABLE:
        if (dlab) {
            divisor_ = static_cast<uint16_t>((divisor_ & 0x00FF) | (value << 8));
        } else {
            interrupt_enable_.store(value & 0x0F);
        }
        break;
    case UART_LINE_CONTROL: {
        const bool leaving_latch = dlab && (value & LCR_DLAB) == 0;
        const bool format_changed = (value & ~LCR_DLAB) != (line_control_ & ~LCR_DLAB);
        line_control_ = value;
        // The host line follows once the latch is closed again, so it sees the whole setting.
        if ((value & LCR_DLAB) == 0 && (leaving_latch || format_changed) && host != nullptr)
            host->line_settings_changed(divisor_, value);
        break;
    }
    case UART_MODEM_CONTROL: {
        const uint8_t previous = modem_control_.exchange(value & 0x1F);
        if (host != nullptr && ((previous ^ value) & (MCR_DTR | MCR_RTS)) != 0)
            host->modem_control_changed((value & MCR_DTR) != 0, (value & MCR_RTS) != 0);
        break;
    }
    default:
        break; // line status is read-only; +2 and the scratch register are not used
    }
}

bool Uart8250::wants_interrupt(void* self) {
    auto* uart = static_cast<Uart8250*>(self);
    if ((uart->interrupt_enable_.load() & IER_RECEIVED_DATA) == 0) return false;
    if ((uart->modem_control_.load() & MCR_OUT2) == 0) return false; // OUT2 gates the IRQ line
    return (uart->receive_latch_.load() & LATCH_READY) != 0;
}

bool Uart8250::receive_ready() const {
    return (interrupt_enable_.load() & IER_RECEIVED_DATA) != 0 &&
           (modem_control_.load() & MCR_OUT2) != 0 && pic_irq_unmasked(irq_);
}

void Uart8250::byte_arrived(uint8_t byte) {
    uint16_t previous = receive_latch_.load();
    if ((previous & (LATCH_READY | LATCH_OVERRUN)) == 0) {
        // Readers only clear bits, so an empty latch stays empty until this store: the common
        // case needs no read-modify-write.
        receive_latch_.store(static_cast<uint16_t>(byte | LATCH_READY), std::memory_order_release);
    } else {
        // A byte that finds the last one unread overruns it; an unread overrun stays.
        uint16_t latched = 0;
        do {
            latched = static_cast<uint16_t>(byte | LATCH_READY |
                                            ((previous & (LATCH_READY | LATCH_OVERRUN)) ? LATCH_OVERRUN : 0));
        } while (!receive_latch_.compare_exchange_weak(previous, latched));
    }
    if (wants_interrupt(this)) pic_raise(irq_, wants_interrupt, this);
}

void Uart8250::attach(UartBackend* backend) {
    backend_.store(backend);
}

void Uart8250::reset() {
    divisor_ = 0;
    line_control_ = 0;
    interrupt_enable_.store(0);
    modem_control_.store(0);
    receive_latch_.store(0);
}

Uart8250& uart_com1() {
    static Uart8250 uart(0x3F8, 4);
    return uart;
}

Uart8250& uart_com2() {
    static Uart8250 uart(0x2F8, 3);
    return uart;
}

Uart8250* uart_at(uint16_t base) {
    if (base == 0x3F8) return &uart_com1();
    if (base == 0x2F8) return &uart_com2();
    return nullptr;
}

} // namespace platform
