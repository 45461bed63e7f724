// The text memory of page 0 (B800h in colour modes, B000h in mode 7): 80 x 25 cells, row by
// row, each a character byte then an attribute byte. It lies outside the program's segment, so
// it is reached by cell number through a segment register, never through a pointer.
#pragma once
#include <cstdint>

#include "platform/video.h"

namespace dos {

platform::Cell text_cell(uint16_t segment, uint16_t index);
void text_set_cell(uint16_t segment, uint16_t index, platform::Cell cell);
// `count` cells from `first` on become `cell`.
void text_fill(uint16_t segment, uint16_t first, uint16_t count, platform::Cell cell);
// `count` cells from `first` on take `cells` (near memory) in order.
void text_copy_in(uint16_t segment, uint16_t first, const platform::Cell* cells, uint16_t count);
void text_copy_out(platform::Cell* cells, uint16_t segment, uint16_t first, uint16_t count);

} // namespace dos
