#include "backends/terminal_size.h"

#include <algorithm>
#include <csignal>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "backends/host_process.h"
#include "backends/terminal_curses.h"
#include "backends/terminal_keys.h"
#include "backends/terminal_screen.h"
#include "backends/terminal_status_row.h"
#include "virtual_pc/idle.h"
#include "virtual_pc/video.h"

namespace platform {
namespace {

// Set by SIGWINCH (and after a stop); the terminal's size is read again before the next drawing.
volatile std::sig_atomic_t resize_pending = 0;
bool too_small = false; // the terminal is smaller than 80x25 (checked at start)

extern "C" void on_window_change(int) {
    resize_pending = 1;
    idle_wake();
}

void ask_for_size() {
    const std::string text = "twinline needs a terminal of at least 80x25; this one is " +
                             std::to_string(COLS) + "x" + std::to_string(LINES);
    erase();
    mvaddnstr(0, 0, text.c_str(), COLS); // one line, cut to the width
    move(0, std::min(static_cast<int>(text.size()), COLS - 1));
    refresh();
}

} // namespace

void terminal_size_watch() { catch_signal(SIGWINCH, on_window_change, SA_RESTART); }

void terminal_size_catch_up() {
    if (resize_pending == 0) return;
    resize_pending = 0;
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
        resizeterm(size.ws_row, size.ws_col);
    const bool now_too_small = LINES < TEXT_ROWS || COLS < TEXT_COLUMNS;
    if (now_too_small != too_small) {
        too_small = now_too_small;
        hold_terminal_keys(too_small); // keys typed on a screen the user cannot see are not read
    }
    terminal_redraw();
}

void terminal_size_read_again() {
    resize_pending = 1;
    terminal_size_catch_up();
}

bool terminal_too_small() { return too_small; }

void terminal_redraw() {
    clearok(curscr, TRUE);
    if (too_small) {
        ask_for_size();
        return;
    }
    terminal_screen_redraw();
    terminal_status_row_redraw(); // the row below may be new, or wider
    terminal_screen_finish();
}

} // namespace platform
