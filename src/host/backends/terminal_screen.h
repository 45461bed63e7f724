// The 80 x 25 text memory drawn through curses at the top left of the terminal: each byte as its
// code-page-437 glyph in its attribute's colours, and of each drawing only the rows that changed
// since the last. Before it draws it catches up with the terminal's size; while the terminal is
// too small (terminal_size.h) it keeps what it is given and draws none of it.
// Main flow only, once the terminal is taken (terminal_display.h).
#pragma once

namespace platform {

// Glyphs and colours as this terminal and locale can show them; from now on the text memory is
// drawn here (video_attach).
void terminal_screen_start();
// The terminal's picture is unknown: every row drawn again, as the text memory last had it.
void terminal_screen_redraw();
// The end of every drawing: the cursor where the text memory has it, and the terminal updated.
void terminal_screen_finish();

} // namespace platform
