// The 8259 interrupt controller: mask register at 21h, end of interrupt at 20h.
// IRQ n is delivered as vector 08h + n; an IRQ stays in service, and is not delivered again,
// until the handler writes the end-of-interrupt command. A request that finds the processor's
// flag clear is kept and delivered when the flag is set again.
#pragma once
#include <cstdint>

#include "platform/pic_8259.h"

namespace platform {

uint8_t pic_read(uint16_t port);
void pic_write(uint16_t port, uint8_t value);
bool pic_irq_unmasked(int irq);

// A device asks for `irq`; `still_wanted(device)` tells, when the request is delivered, whether
// the device still asks. Returns whether the handler ran now.
bool pic_raise(int irq, bool (*still_wanted)(void*), void* device);
// Delivers the requests that waited for the processor's flag (called by enable_interrupts).
void pic_deliver_pending();

void pic_reset(); // power-on state: every line masked, nothing requested or in service
} // namespace platform
