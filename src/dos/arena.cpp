#include "dos/arena.h"

// From the linker script: the end of .bss and the lowest address the stack may reach.
extern "C" char __bss_end[], __stack_limit[];

namespace dos {
namespace {

uintptr_t next; // 0 until the first block

} // namespace

void* arena_take(uint16_t bytes, const char*& reason) {
    if (next == 0) next = reinterpret_cast<uintptr_t>(__bss_end);
    const uintptr_t start = (next + 3) & ~uintptr_t{3};
    if (start + bytes > reinterpret_cast<uintptr_t>(__stack_limit)) {
        reason = "not enough memory in the program's segment";
        return nullptr;
    }
    next = start + bytes;
    void* block = reinterpret_cast<void*>(start);
    __builtin_memset(block, 0, bytes);
    return block;
}

uint16_t arena_left() {
    const uintptr_t from = next == 0 ? reinterpret_cast<uintptr_t>(__bss_end) : next;
    const uintptr_t start = (from + 3) & ~uintptr_t{3};
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(__stack_limit) - start);
}

} // namespace dos
