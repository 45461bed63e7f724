// Memory outside the program's segment (the BIOS data area at 0040h, the text memory at B800h,
// the interrupt vector table at 0000h), reached through FS, which compiled code never uses, or
// through ES for string instructions, which are put back at once since compiled code takes ES
// to be DS.
#pragma once
#include <cstdint>

namespace dos {

inline uint8_t far_read8(uint16_t segment, uint16_t offset) {
    uint8_t value;
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%2), %0"
                 : "=q"(value)
                 : "r"(segment), "r"(uint32_t{offset})
                 : "memory");
    return value;
}

inline uint16_t far_read16(uint16_t segment, uint16_t offset) {
    uint16_t value;
    asm volatile("movw %w1, %%fs\n\tmovw %%fs:(%2), %0"
                 : "=r"(value)
                 : "r"(segment), "r"(uint32_t{offset})
                 : "memory");
    return value;
}

// One instruction, so an interrupt that changes the value is seen either before or after.
inline uint32_t far_read32(uint16_t segment, uint16_t offset) {
    uint32_t value;
    asm volatile("movw %w1, %%fs\n\tmovl %%fs:(%2), %0"
                 : "=r"(value)
                 : "r"(segment), "r"(uint32_t{offset})
                 : "memory");
    return value;
}

inline void far_write8(uint16_t segment, uint16_t offset, uint8_t value) {
    asm volatile("movw %w0, %%fs\n\tmovb %1, %%fs:(%2)"
                 :
                 : "r"(segment), "q"(value), "r"(uint32_t{offset})
                 : "memory");
}

inline void far_write16(uint16_t segment, uint16_t offset, uint16_t value) {
    asm volatile("movw %w0, %%fs\n\tmovw %1, %%fs:(%2)"
                 :
                 : "r"(segment), "r"(value), "r"(uint32_t{offset})
                 : "memory");
}

// `count` words of `value` from segment:offset on.
inline void far_fill16(uint16_t segment, uint16_t offset, uint16_t value, uint16_t count) {
    uint32_t destination = offset, words = count;
    asm volatile("pushw %%es\n\tmovw %w3, %%es\n\trep stosw\n\tpopw %%es"
                 : "+D"(destination), "+c"(words)
                 : "a"(value), "r"(segment)
                 : "memory");
}

// `bytes` bytes from the program's `source` to segment:offset.
inline void far_copy_in(uint16_t segment, uint16_t offset, const void* source, uint16_t bytes) {
    uint32_t destination = offset, from = reinterpret_cast<uintptr_t>(source), count = bytes;
    asm volatile("pushw %%es\n\tmovw %w3, %%es\n\trep movsb\n\tpopw %%es"
                 : "+D"(destination), "+S"(from), "+c"(count)
                 : "r"(segment)
                 : "memory");
}

// `bytes` bytes from segment:offset to the program's `destination`.
inline void far_copy_out(void* destination, uint16_t segment, uint16_t offset, uint16_t bytes) {
    uint32_t to = reinterpret_cast<uintptr_t>(destination), from = offset, count = bytes;
    asm volatile("pushw %%ds\n\tmovw %w3, %%ds\n\trep movsb\n\tpopw %%ds"
                 : "+D"(to), "+S"(from), "+c"(count)
                 : "r"(segment)
                 : "memory");
}

} // namespace dos
