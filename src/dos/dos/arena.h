// Blocks for what the program sets up once (buffers of the serial line, the transfer, the
// screen): taken from the program's segment between the end of its data and the bottom of its
// stack, zero-filled, and never given back. There is no other heap.
#pragma once
#include <cstdint>

namespace dos {

// `bytes` zero-filled bytes, aligned to 4; nullptr (and `reason`) when the segment has no room.
void* arena_take(uint16_t bytes, const char*& reason);
uint16_t arena_left(); // bytes that can still be taken

} // namespace dos
