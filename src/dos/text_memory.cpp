/*
 * Lets callers count in cells while far memory is addressed in bytes, two to a cell: index 81 is
 * offset 162. Single cells and fills pass through a 16-bit word, block copies move the cells as
 * they lie. Ranges are the caller's concern; an index of 32768 wraps to offset 0.
 */
#include "dos/text_memory.h"

#include "dos/far_memory.h"

namespace dos {
namespace {

// Character 41h with attribute 07h gives 0741h, stored low byte first.
uint16_t cell_word(platform::Cell cell) {
    return static_cast<uint16_t>(cell.attribute << 8 | cell.character);
}

} // namespace

static_assert(sizeof(platform::Cell) == 2, "a cell is laid out as the text memory holds it");

platform::Cell text_cell(uint16_t segment, uint16_t index) {
    const uint16_t word = far_read16(segment, static_cast<uint16_t>(index * 2));
    return {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)};
}

void text_set_cell(uint16_t segment, uint16_t index, platform::Cell cell) {
    far_write16(segment, static_cast<uint16_t>(index * 2), cell_word(cell));
}

void text_fill(uint16_t segment, uint16_t first, uint16_t count, platform::Cell cell) {
    far_fill16(segment, static_cast<uint16_t>(first * 2), cell_word(cell), count);
}

void text_copy_in(uint16_t segment, uint16_t first, const platform::Cell* cells, uint16_t count) {
    far_copy_in(segment, static_cast<uint16_t>(first * 2), cells, static_cast<uint16_t>(count * 2));
}

void text_copy_out(platform::Cell* cells, uint16_t segment, uint16_t first, uint16_t count) {
    far_copy_out(cells, segment, static_cast<uint16_t>(first * 2), static_cast<uint16_t>(count * 2));
}

} // namespace dos
