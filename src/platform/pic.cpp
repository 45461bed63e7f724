/*
 * Decides whether a device's interrupt may be delivered, from one mask bit and one in-service bit
 * per line. pic_raise gives run_interrupt a check that also claims the line when it agrees; the
 * line then refuses further requests until an end-of-interrupt write frees it.
 */
#include "platform/pic.h"

#include <atomic>

#include "platform/cpu.h"

namespace platform {
namespace {

std::atomic<uint8_t> mask{0xFF};
std::atomic<uint8_t> in_service{0};

struct Request {
    int irq;
    bool (*still_wanted)(void*);
    void* device;
};

bool request_still_wanted(void* raw) {
    auto* request = static_cast<Request*>(raw);
    if (!pic_irq_unmasked(request->irq)) return false;
    if (in_service.load() & (1u << request->irq)) return false;
    // The device is asked after the mask and in-service tests; a null predicate means the request
    // always stands.
    if (request->still_wanted != nullptr && !request->still_wanted(request->device)) return false;
    // Only ever changed inside the interrupt gate, which orders it: no read-modify-write needed.
    in_service.store(static_cast<uint8_t>(in_service.load(std::memory_order_relaxed) | (1u << request->irq)),
                     std::memory_order_relaxed);
    return true;
}

} // namespace

uint8_t pic_read(uint16_t port) {
    return port == PIC_MASK_PORT ? mask.load() : 0;
}

void pic_write(uint16_t port, uint8_t value) {
    if (port == PIC_MASK_PORT) {
        mask.store(value);
    } else if (port == PIC_COMMAND_PORT && value == PIC_EOI) {
        // Non-specific end of interrupt: the highest-priority line in service (lowest number).
        uint8_t current = in_service.load();
        if (current != 0) in_service.store(current & static_cast<uint8_t>(current - 1));
    }
}

bool pic_irq_unmasked(int irq) {
    return (mask.load() & (1u << irq)) == 0;
}

bool pic_raise(int irq, bool (*still_wanted)(void*), void* device) {
    Request request{irq, still_wanted, device};
    return run_interrupt(static_cast<uint8_t>(PIC_VECTOR_BASE + irq), request_still_wanted, &request);
}

void pic_reset() {
    mask.store(0xFF);
    in_service.store(0);
}

} // namespace platform
