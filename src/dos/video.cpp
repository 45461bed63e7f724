// The four INT 10h services of the console. Some BIOSes change BP or registers they do not
// return in these calls; call_interrupt keeps every register but the block's.
#include "platform/video.h"

#include "dos/registers.h"
#include "dos/scripted.h"

namespace platform {

VideoMode bios_get_video_mode() {
    dos::Registers r;
    r.ax = 0x0F00;
    dos::call_interrupt(0x10, r);
    return {r.al(), static_cast<uint8_t>(r.bx >> 8)};
}

void bios_set_cursor(uint8_t page, uint8_t row, uint8_t column) {
    dos::Registers r;
    r.ax = 0x0200;
    r.bx = static_cast<uint16_t>(page << 8);
    r.dx = static_cast<uint16_t>(row << 8 | column);
    dos::call_interrupt(0x10, r);
}

void bios_write_char_attr(uint8_t page, uint8_t character, uint8_t attribute, uint16_t count) {
    dos::Registers r;
    r.ax = static_cast<uint16_t>(0x0900 | character);
    r.bx = static_cast<uint16_t>(page << 8 | attribute);
    r.cx = count;
    dos::call_interrupt(0x10, r);
}

void bios_scroll_up(uint8_t lines, uint8_t attribute, uint8_t top, uint8_t left, uint8_t bottom,
                    uint8_t right) {
    // A script's transcript: the rows that leave the bottom as the whole screen moves up.
    if (dos::scripted() && top == 0 && left == 0 && bottom == TEXT_ROWS - 1 && right == TEXT_COLUMNS - 1) {
        const int rows = lines == 0 || lines > TEXT_ROWS ? TEXT_ROWS : lines;
        dos::script_write_rows(bios_get_video_mode().mode == 7 ? MONOCHROME_TEXT_SEGMENT
                                                               : COLOUR_TEXT_SEGMENT,
                               TEXT_ROWS - rows);
    }
    dos::Registers r;
    r.ax = static_cast<uint16_t>(0x0600 | lines);
    r.bx = static_cast<uint16_t>(attribute << 8);
    r.cx = static_cast<uint16_t>(top << 8 | left);
    r.dx = static_cast<uint16_t>(bottom << 8 | right);
    dos::call_interrupt(0x10, r);
}

} // namespace platform
