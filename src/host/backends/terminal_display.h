// The terminal console: the 80 x 25 text memory drawn with ncurses at the top left of a real
// terminal, each byte as its code-page-437 glyph, and the terminal's keys pushed to the keyboard
// as PC keystrokes. Start it once, before the first screen output; it takes the terminal and
// gives it back itself on every way out (exit, a signal, a stop, from which it takes the terminal
// again), so callers never call endwin. What it starts has files of its own: the drawing
// (terminal_screen.h, terminal_status_row.h), the size (terminal_size.h), the title
// (terminal_title.h), the keys (terminal_keys.h).
// Failures: as host_process.h says, the result shows it and `error` says why.
#pragma once
#include <string>

namespace platform {

// Takes over the terminal on stdin/stdout; with `status_line`, the status line (status_line.h)
// is drawn in reverse video on the row below the screen when the terminal has one. On failure
// the terminal is left as it was and `error` says why (not a terminal, unknown terminal type,
// one that cannot move the cursor, smaller than 80x25).
bool terminal_console_start(bool status_line, std::string& error);

} // namespace platform
