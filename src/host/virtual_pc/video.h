// Text video of the virtual PC: page 0 of mode 3, 80 x 25 cells of (character, attribute),
// reached through four BIOS-like services and video_fill; the host and the tests also reach the
// cells directly (video_memory).
// The text memory is the truth; a display back end only draws from it, in batches: when the
// program idles (video_present) and at most about every 20 ms during continuous output.
#pragma once
#include "platform/video.h"
#include <cstdint>
#include <span>

namespace platform {

// What draws the text memory somewhere a person can see it.
class DisplayBackend {
public:
    virtual ~DisplayBackend() = default;
    // The screen is about to scroll up as a whole; `bottom_row` is the row leaving the bottom.
    virtual void whole_screen_scrolling(std::span<const Cell, TEXT_COLUMNS> bottom_row) { (void)bottom_row; }
    // Draw the cells and the cursor. Called only when something changed.
    virtual void present(std::span<const Cell, TEXT_CELLS> cells, int cursor_row, int cursor_column) = 0;
};

// The text memory at `segment` (B800h; B000h reaches the same cells), row by row.
// Writers must call video_touched() afterwards so the back end redraws.
std::span<Cell, TEXT_CELLS> video_memory(uint16_t segment);
void video_touched();

struct CursorPosition {
    int row;
    int column;
};
CursorPosition video_cursor();

void video_attach(DisplayBackend* backend); // nullptr: in memory only
void video_present();                       // draw now if anything changed
void video_reset();                         // blank cells, cursor (0, 0); keeps the back end

} // namespace platform
