// The terminal's size, which the user may change at any time: SIGWINCH only notes it, and the
// size is read again before the next drawing or reading of keys, the whole picture then drawn
// again at it. While the terminal is smaller than 80x25 nothing of the screen is drawn: one line
// asks for a larger terminal, and the keys wait in it unread. Main flow only, once the terminal
// is taken; a terminal too small at start is refused there (terminal_display.h).
#pragma once

namespace platform {

void terminal_size_watch(); // SIGWINCH noted from now on
// A size noted since the last call is read, and the picture drawn again at it (terminal_redraw).
void terminal_size_catch_up();
// The size may have changed unseen (the program was stopped): read now, the picture drawn again.
void terminal_size_read_again();
bool terminal_too_small(); // smaller than 80x25 as last read
// The terminal's picture is unknown: the screen and its status row drawn whole again, or, while
// the terminal is too small, only the line that asks for a larger one.
void terminal_redraw();

} // namespace platform
