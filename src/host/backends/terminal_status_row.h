// The status line (status_line.h) in reverse video on the terminal's row below the screen, where
// the terminal has one and the user did not turn it off: drawn only when its text changed and
// not more often than a person can read it; a change held back meanwhile is drawn from the idle
// wait when its time comes, as is the end of a note. Main flow only, once the terminal is taken.
#pragma once

namespace platform {

// `on`: the status line is shown from now on, whenever the terminal has a row for it.
void terminal_status_row_start(bool on);
// The row shows the status line now (elsewhere, such as a title, need not).
bool terminal_status_row_shown();
// The row may be new, or wider (after a resize): drawn again at once.
void terminal_status_row_redraw();

} // namespace platform
