// The interrupt flag and the vectors. A vector bound to a C++ handler points at one of the
// entries of interrupts.S, which calls the handler from dos_interrupt_handlers; the vector's
// content before the program first set it is kept, and set_vector(number, nullptr) or the way
// out puts it back. get_vector tells only what this program set: any other content belongs
// to DOS or the BIOS and reads as nullptr.
#include "platform/cpu.h"

#include "dos/machine_state.h"
#include "dos/process.h"
#include "dos/registers.h"
#include "platform/ports.h"

constexpr int ENTRY_SLOTS = 4; // the entries interrupts.S has

extern "C" {
platform::InterruptHandler dos_interrupt_handlers[ENTRY_SLOTS];
extern const uint16_t dos_interrupt_entry_offsets[ENTRY_SLOTS];
}

namespace {

struct Slot {
    bool used;
    uint8_t number;
    uint16_t old_offset, old_segment; // the vector before the program took it
};
Slot slots[ENTRY_SLOTS];
uint8_t mask_at_start;

// Vectors of the program's own assembly handlers that DOS does not put back at exit.
struct OwnVector {
    uint8_t number;
    uint16_t old_offset, old_segment;
};
OwnVector own_vectors[2];
int own_vector_count;

// A UART whose 16550 FIFO the program switched off, to be switched on again on the way out.
uint16_t fifo_base;
constexpr uint16_t UART_FIFO = 2; // written: the FIFO control; read: interrupt identification
constexpr uint8_t IIR_FIFO_ON = 0xC0;
// Its trigger level cannot be read back: the usual 14 bytes, both FIFOs emptied.
constexpr uint8_t FCR_FIFO_ON = 0xC7;

constexpr uint16_t PIC_MASK_PORT = 0x21;

void write_vector(uint8_t number, uint16_t segment, uint16_t offset) {
    dos::Registers r;
    r.ax = 0x2500 | number;
    r.ds = segment;
    r.dx = offset;
    dos::call_interrupt(0x21, r);
}

int slot_of(uint8_t number) {
    for (int i = 0; i < ENTRY_SLOTS; ++i) {
        if (slots[i].used && slots[i].number == number) return i;
    }
    return -1;
}

void put_back(int i) {
    write_vector(slots[i].number, slots[i].old_segment, slots[i].old_offset);
    slots[i].used = false;
    dos_interrupt_handlers[i] = nullptr;
}

} // namespace

namespace platform {

void disable_interrupts() { asm volatile("cli" ::: "memory"); }

void enable_interrupts() { asm volatile("sti" ::: "memory"); }

bool interrupts_enabled() {
    uint16_t flags;
    asm volatile("pushfw\n\tpopw %0" : "=r"(flags));
    return (flags & 0x0200) != 0;
}

InterruptHandler get_vector(uint8_t number) {
    const int i = slot_of(number);
    return i < 0 ? nullptr : dos_interrupt_handlers[i];
}

void set_vector(uint8_t number, InterruptHandler handler) {
    const bool enabled = interrupts_enabled();
    disable_interrupts();
    int i = slot_of(number);
    if (handler == nullptr) {
        if (i >= 0) put_back(i);
    } else {
        if (i < 0) {
            for (i = 0; i < ENTRY_SLOTS && slots[i].used; ++i) {}
            if (i == ENTRY_SLOTS) {
                dos::print("set_vector: every interrupt entry is taken\r\n");
                dos::exit(255);
            }
            dos::Registers r;
            r.ax = 0x3500 | number;
            dos::call_interrupt(0x21, r);
            slots[i] = {true, number, r.bx, r.es};
        }
        dos_interrupt_handlers[i] = handler;
        write_vector(number, dos::program_segment(), dos_interrupt_entry_offsets[i]);
    }
    if (enabled) enable_interrupts();
}

} // namespace platform

namespace dos {

void machine_state_record() { mask_at_start = platform::inb(PIC_MASK_PORT); }

bool vector_found(uint8_t number, uint16_t& segment, uint16_t& offset) {
    for (int i = 0; i < own_vector_count; ++i) {
        if (own_vectors[i].number != number) continue;
        segment = own_vectors[i].old_segment;
        offset = own_vectors[i].old_offset;
        return true;
    }
    return false;
}

void uart_fifo_off(uint16_t base) {
    if ((platform::inb(base + UART_FIFO) & IIR_FIFO_ON) != IIR_FIFO_ON) return;
    platform::outb(base + UART_FIFO, 0);
    fifo_base = base;
}

void take_vector(uint8_t number, void (*handler)()) {
    if (own_vector_count == sizeof own_vectors / sizeof own_vectors[0]) return;
    dos::Registers r;
    r.ax = 0x3500 | number;
    dos::call_interrupt(0x21, r);
    own_vectors[own_vector_count++] = {number, r.bx, r.es};
    write_vector(number, dos::program_segment(), dos::offset_of(reinterpret_cast<const void*>(handler)));
}

void machine_state_restore() {
    platform::disable_interrupts();
    // The mask first, so no line this program unmasked can still reach a vector put back.
    platform::outb(PIC_MASK_PORT, mask_at_start);
    for (int i = 0; i < ENTRY_SLOTS; ++i) {
        if (slots[i].used) put_back(i);
    }
    if (fifo_base != 0) platform::outb(fifo_base + UART_FIFO, FCR_FIFO_ON);
    fifo_base = 0;
    while (own_vector_count > 0) {
        const OwnVector& v = own_vectors[--own_vector_count];
        write_vector(v.number, v.old_segment, v.old_offset);
    }
    platform::enable_interrupts();
}

} // namespace dos
