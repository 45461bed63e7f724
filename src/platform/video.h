// Text video of the virtual PC: page 0 of mode 3, 80 x 25 cells of (character, attribute),
// reached through four BIOS-like services and by direct access to the cells.
// The text memory is the truth; a display back end only draws from it, in batches: when the
// program idles (video_present) and at most about every 20 ms during continuous output.
#pragma once
#include <cstdint>
#include <span>

namespace platform {

constexpr int TEXT_COLUMNS = 80;
constexpr int TEXT_ROWS = 25;
constexpr int TEXT_CELLS = TEXT_COLUMNS * TEXT_ROWS;
constexpr uint16_t COLOUR_TEXT_SEGMENT = 0xB800;
constexpr uint16_t MONOCHROME_TEXT_SEGMENT = 0xB000;

struct Cell {
    uint8_t character = 0x20;
    uint8_t attribute = 0x07;
    bool operator==(const Cell&) const = default;
};

struct VideoMode {
    uint8_t mode;        // AL of INT 10h function 0Fh
    uint8_t active_page; // BH
};

// What draws the text memory somewhere a person can see it.
class DisplayBackend {
public:
    virtual ~DisplayBackend() = default;
    // The screen is about to scroll up as a whole; `bottom_row` is the row leaving the bottom.
    virtual void whole_screen_scrolling(std::span<const Cell, TEXT_COLUMNS> bottom_row) { (void)bottom_row; }
    // Draw the cells and the cursor. Called only when something changed.
    virtual void present(std::span<const Cell, TEXT_CELLS> cells, int cursor_row, int cursor_column) = 0;
};

// INT 10h services, page 0 of mode 3; other pages do not exist here.
VideoMode bios_get_video_mode();                                      // function 0Fh
void bios_set_cursor(uint8_t page, uint8_t row, uint8_t column);        // function 02h
void bios_write_char_attr(uint8_t page, uint8_t character, uint8_t attribute, uint16_t count); // 09h
void bios_scroll_up(uint8_t lines, uint8_t attribute, uint8_t top, uint8_t left,
                    uint8_t bottom, uint8_t right);                     // function 06h

// The text memory at `segment` (B800h; B000h reaches the same cells), row by row.
// Writers must call video_touched() afterwards so the back end redraws.
std::span<Cell, TEXT_CELLS> video_memory(uint16_t segment);
void video_touched();

struct CursorPosition { int row; int column; };
CursorPosition video_cursor();

void video_attach(DisplayBackend* backend); // nullptr: in memory only
void video_present();                       // draw now if anything changed
void video_reset();                         // blank cells, cursor (0, 0); keeps the back end

} // namespace platform
