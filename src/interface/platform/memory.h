// Memory for the program's own buffers: each block is asked for once, at start-up, and kept to
// the end of the run; nothing is given back. A block may be larger than a 16-bit segment's
// worth of small allocations (the staging buffer is 131072 bytes) and is used as one array.
#pragma once
#include <cstdint>

namespace platform {

// `size` bytes, filled with zeros when `zeroed` (else as they come). nullptr when there is no
// such block: the caller names what it wanted the memory for (process.h's convention does not
// apply, there is only one reason).
uint8_t* memory_block(uint32_t size, bool zeroed);

} // namespace platform
