/*
 * Keeps one bit per IRQ line in each of three bytes: masked, in service and requested. pic_raise
 * records a request and tries it at once; one held back by the mask, a line in service or a clear
 * processor flag stays requested for pic_deliver_pending. Unmasking or ending an interrupt
 * delivers nothing by itself.
 */
#include "virtual_pc/pic.h"

#include <array>

#include "virtual_pc/cpu.h"
#include "virtual_pc/idle.h"

namespace platform {
namespace {

struct Request {
    bool (*still_wanted)(void*) = nullptr;
    void* device = nullptr;
};

uint8_t mask = 0xFF;
uint8_t in_service = 0;
uint8_t requested = 0;
std::array<Request, 8> requests{};

bool deliver(int irq) {
    const uint8_t bit = pic_mask_bit(irq);
    if ((requested & bit) == 0 || (mask & bit) != 0 || (in_service & bit) != 0) return false;
    const Request& request = requests[irq];
    // Cleared before the handler runs, so a request the handler itself raises on this line is
    // kept.
    requested &= static_cast<uint8_t>(~bit);
    if (request.still_wanted != nullptr && !request.still_wanted(request.device)) return false;
    in_service |= bit;
    if (run_interrupt(pic_vector(irq))) {
        idle_note_event();
        return true;
    }
    in_service &= static_cast<uint8_t>(~bit);
    if (!interrupts_enabled()) requested |= bit; // taken when the flag is set again
    return false;
}

} // namespace

uint8_t pic_read(uint16_t port) { return port == PIC_MASK_PORT ? mask : 0; }

void pic_write(uint16_t port, uint8_t value) {
    if (port == PIC_MASK_PORT) {
        mask = value;
    } else if (port == PIC_COMMAND_PORT && value == PIC_EOI) {
        // Non-specific end of interrupt: the highest-priority line in service (lowest number).
        in_service &= static_cast<uint8_t>(in_service - 1);
    }
}

bool pic_irq_unmasked(int irq) { return (mask & pic_mask_bit(irq)) == 0; }

bool pic_raise(int irq, bool (*still_wanted)(void*), void* device) {
    requests[irq] = Request{still_wanted, device};
    requested |= pic_mask_bit(irq);
    return deliver(irq);
}

void pic_deliver_pending() {
    for (int irq = 0; irq < 8 && requested != 0; ++irq) deliver(irq);
}

void pic_reset() {
    mask = 0xFF;
    in_service = 0;
    requested = 0;
    requests.fill(Request{});
}

} // namespace platform
