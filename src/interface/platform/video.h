// Text video: page 0 of mode 3, 80 x 25 cells of (character, attribute), through four BIOS
// services and stores into the text memory. The text memory is reached only through
// video_fill, as far stores at a segment and offset would reach it; nothing holds a pointer
// into it.
#pragma once
#include <cstdint>

namespace platform {

constexpr int TEXT_COLUMNS = 80;
constexpr int TEXT_ROWS = 25;
constexpr int TEXT_CELLS = TEXT_COLUMNS * TEXT_ROWS;
constexpr uint16_t COLOUR_TEXT_SEGMENT = 0xB800;
constexpr uint16_t MONOCHROME_TEXT_SEGMENT = 0xB000;
constexpr uint16_t CELL_BYTES = 2; // character, then attribute
struct Cell {
    uint8_t character = 0x20;
    uint8_t attribute = 0x07;
    bool operator==(const Cell&) const = default;
};
struct VideoMode {
    uint8_t mode;        // AL of INT 10h function 0Fh
    uint8_t active_page; // BH
};
// INT 10h services, page 0 of mode 3; other pages do not exist here.
VideoMode bios_get_video_mode();                                                               // function 0Fh
void bios_set_cursor(uint8_t page, uint8_t row, uint8_t column);                               // function 02h
void bios_write_char_attr(uint8_t page, uint8_t character, uint8_t attribute, uint16_t count); // 09h
void bios_scroll_up(uint8_t lines, uint8_t attribute, uint8_t top, uint8_t left, uint8_t bottom,
                    uint8_t right); // function 06h
// Stores `cell` into `count` consecutive cells of the text memory at `segment` (B800h, or
// B000h in mode 7), the first at byte `offset` (CELL_BYTES a cell, row by row). The caller
// keeps the run inside the screen's TEXT_CELLS cells.
void video_fill(uint16_t segment, uint16_t offset, Cell cell, uint16_t count);

} // namespace platform
