// The keyboard through INT 16h, and what the console asks of the queue during a transfer
// worked on the BIOS's own queue in the data area at 0040h: a ring of (character, scan) words
// between the offsets at 0080h and 0082h, the next key at the offset in 001Ah, the free place
// at the one in 001Ch. The BIOS's keyboard interrupt adds to it; taking keys moves 001Ah,
// with interrupts disabled meanwhile.
#include "platform/keyboard.h"

#include "dos/far_memory.h"
#include "dos/registers.h"
#include "dos/scripted.h"
#include "platform/cpu.h"

namespace {

constexpr uint16_t BIOS_DATA = 0x0040;
constexpr uint16_t QUEUE_HEAD = 0x001A, QUEUE_TAIL = 0x001C, QUEUE_START = 0x0080, QUEUE_END = 0x0082;

// The filter of keyboard_admit_only: keys already queued when it was set are kept (`exempt`
// of them), later ones are dropped at the first look unless their character is `admitted`.
bool filtering;
uint8_t admitted;
void (*on_dropped)();
bool dropped_once;
int exempt;

platform::Keystroke as_keystroke(uint16_t word) {
    return {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)};
}

uint16_t queue_next(uint16_t offset) {
    offset = static_cast<uint16_t>(offset + 2);
    return offset >= dos::far_read16(BIOS_DATA, QUEUE_END) ? dos::far_read16(BIOS_DATA, QUEUE_START) : offset;
}

int queued_count() {
    int count = 0;
    for (uint16_t at = dos::far_read16(BIOS_DATA, QUEUE_HEAD); at != dos::far_read16(BIOS_DATA, QUEUE_TAIL);
         at = queue_next(at))
        ++count;
    return count;
}

bool peek(platform::Keystroke& key) {
    dos::Registers r;
    r.ax = 0x0100;
    dos::call_interrupt(0x16, r);
    key = as_keystroke(r.ax);
    return !r.zero();
}

platform::Keystroke take() {
    dos::Registers r;
    r.ax = 0x0000;
    dos::call_interrupt(0x16, r);
    if (exempt > 0) --exempt;
    return as_keystroke(r.ax);
}

} // namespace

namespace platform {

KeySource keyboard_source() { return dos::scripted() ? KeySource::scripted : KeySource::typed; }

// A script's keys are characters only (scan code 0), as a host's transcript gives them.
bool bios_key_available() {
    uint8_t character;
    if (dos::scripted()) return dos::script_peek(character);
    Keystroke key;
    while (peek(key)) {
        if (!filtering || exempt > 0 || key.character == admitted) return true;
        take();
        if (!dropped_once) {
            dropped_once = true;
            if (on_dropped != nullptr) on_dropped();
        }
    }
    return false;
}

Keystroke bios_read_key() {
    uint8_t character = 0;
    if (!dos::scripted()) return take();
    dos::script_peek(character);
    dos::script_take();
    return {character, 0};
}

void keyboard_admit_only(uint8_t character, void (*dropped)()) {
    if (filtering && admitted == character && on_dropped == dropped) return;
    filtering = true;
    admitted = character;
    on_dropped = dropped;
    dropped_once = false;
    exempt = queued_count();
}

void keyboard_admit_all() { filtering = false; }

bool keyboard_take_through(uint8_t character) {
    const bool enabled = interrupts_enabled();
    disable_interrupts();
    uint16_t at = dos::far_read16(BIOS_DATA, QUEUE_HEAD);
    int taken = 0;
    bool found = false;
    for (; at != dos::far_read16(BIOS_DATA, QUEUE_TAIL) && !found; at = queue_next(at)) {
        ++taken;
        found = static_cast<uint8_t>(dos::far_read16(BIOS_DATA, at)) == character;
    }
    if (found) {
        dos::far_write16(BIOS_DATA, QUEUE_HEAD, at);
        exempt = exempt > taken ? exempt - taken : 0;
    }
    if (enabled) enable_interrupts();
    return found;
}

bool keyboard_take_next(uint8_t character) {
    if (dos::scripted()) {
        uint8_t next;
        if (!dos::script_peek(next) || next != character) return false;
        dos::script_take();
        return true;
    }
    Keystroke key;
    if (!peek(key) || key.character != character) return false;
    take();
    return true;
}

bool keyboard_at_end() { return dos::scripted() && dos::script_at_end(); } // a person never ends

} // namespace platform
