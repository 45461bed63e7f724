// Calls into BIOS and DOS services: INT n with the registers it takes and gives as one block.
// Every service the DOS layer uses goes through `call_interrupt`; the segment registers in the
// block start as the program's own segment, where all of its data lies.
#pragma once
#include <cstddef>
#include <cstdint>

namespace dos {

constexpr uint16_t CARRY_FLAG = 0x0001;
constexpr uint16_t ZERO_FLAG = 0x0040;

// The segment the program runs in (CS = DS = ES = SS).
inline uint16_t program_segment() {
    uint16_t segment;
    asm("mov %%cs, %0" : "=r"(segment));
    return segment;
}

struct Registers {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0;
    uint16_t ds = program_segment(), es = program_segment();
    uint16_t flags = 0; // as the service left them

    uint8_t al() const { return static_cast<uint8_t>(ax); }
    uint8_t ah() const { return static_cast<uint8_t>(ax >> 8); }
    bool carry() const { return (flags & CARRY_FLAG) != 0; }
    bool zero() const { return (flags & ZERO_FLAG) != 0; }
};
// interrupts.S reads and writes the block by these offsets.
static_assert(offsetof(Registers, ax) == 0 && offsetof(Registers, si) == 8 && offsetof(Registers, ds) == 12 &&
              offsetof(Registers, es) == 14 && offsetof(Registers, flags) == 16);

// A near pointer of the program as the 16-bit offset DOS takes in DX, SI or DI.
inline uint16_t offset_of(const void* pointer) {
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(pointer));
}

} // namespace dos

extern "C" void dos_call_interrupt(uint32_t number, dos::Registers* registers);

namespace dos {

inline void call_interrupt(uint8_t number, Registers& registers) { dos_call_interrupt(number, &registers); }

} // namespace dos
