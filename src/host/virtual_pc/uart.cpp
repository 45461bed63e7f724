#include "virtual_pc/uart.h"

#include "virtual_pc/pic.h"

namespace platform {

uint8_t Uart8250::read(uint16_t offset) {
    const bool dlab = (line_control_ & LCR_DLAB) != 0;
    switch (offset) {
    case UART_DATA:
        if (dlab) return static_cast<uint8_t>(divisor_ & 0xFF);
        data_ready_ = false;
        return receive_buffer_;
    case UART_INTERRUPT_ENABLE: return dlab ? static_cast<uint8_t>(divisor_ >> 8) : interrupt_enable_;
    case UART_LINE_CONTROL: return line_control_;
    case UART_MODEM_CONTROL: return modem_control_;
    case UART_LINE_STATUS: {
        uint8_t status = 0;
        if (data_ready_) status |= LSR_DATA_READY;
        if (overrun_) status |= LSR_OVERRUN;
        overrun_ = false; // error bits clear on read
        if (backend_ == nullptr || backend_->transmit_ready()) status |= LSR_THR_EMPTY | LSR_TRANSMITTER_IDLE;
        return status;
    }
    case UART_MODEM_STATUS: {
        const uint8_t status = modem_status_;
        modem_status_ &= MSR_CTS | MSR_DSR | MSR_DCD; // the deltas clear on read
        return status;
    }
    default: return 0; // the interrupt identification register is not modelled
    }
}

void Uart8250::write(uint16_t offset, uint8_t value) {
    const bool dlab = (line_control_ & LCR_DLAB) != 0;
    UartBackend* host = backend_;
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
            interrupt_enable_ = value & 0x0F;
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
        const uint8_t previous = modem_control_;
        modem_control_ = value & 0x1F;
        if (host != nullptr && ((previous ^ value) & (MCR_DTR | MCR_RTS)) != 0)
            host->modem_control_changed((value & MCR_DTR) != 0, (value & MCR_RTS) != 0);
        break;
    }
    default: break; // line status is read-only; +2 and the scratch register are not used
    }
}

bool Uart8250::wants_interrupt(void* self) {
    auto* uart = static_cast<Uart8250*>(self);
    if ((uart->interrupt_enable_ & IER_RECEIVED_DATA) == 0) return false;
    if ((uart->modem_control_ & MCR_OUT2) == 0) return false; // OUT2 gates the IRQ line
    return uart->data_ready_;
}

bool Uart8250::receive_ready() const {
    return (interrupt_enable_ & IER_RECEIVED_DATA) != 0 && (modem_control_ & MCR_OUT2) != 0 &&
           pic_irq_unmasked(irq_) && !data_ready_;
}

void Uart8250::byte_arrived(uint8_t byte) {
    overrun_ = overrun_ || data_ready_; // an unread byte is lost; an unread overrun stays
    receive_buffer_ = byte;
    data_ready_ = true;
    if (wants_interrupt(this)) pic_raise(irq_, wants_interrupt, this);
}

void Uart8250::modem_status_arrived(uint8_t lines) {
    lines &= MSR_CTS | MSR_DSR | MSR_DCD;
    // Each line's delta bit sits four places below it, and stays set until the register is read.
    const uint8_t changed = (modem_status_ ^ lines) & (MSR_CTS | MSR_DSR | MSR_DCD);
    modem_status_ = static_cast<uint8_t>(lines | (modem_status_ & 0x0F) | (changed >> 4));
}

void Uart8250::attach(UartBackend* backend) { backend_ = backend; }

void Uart8250::reset() {
    divisor_ = 0;
    line_control_ = 0;
    interrupt_enable_ = 0;
    modem_control_ = 0;
    receive_buffer_ = 0;
    data_ready_ = false;
    overrun_ = false;
    modem_status_ = 0;
}

namespace {
// Built before any code runs, so a port access needs no check that they exist.
constinit Uart8250 com1(COM1.base, COM1.irq);
constinit Uart8250 com2(COM2.base, COM2.irq);
} // namespace

Uart8250& uart_com1() { return com1; }
Uart8250& uart_com2() { return com2; }

Uart8250* uart_at(uint16_t base) {
    if (base == COM1.base) return &com1;
    if (base == COM2.base) return &com2;
    return nullptr;
}

} // namespace platform
