#include "backends/terminal_display.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "backends/host_process.h"
#include "backends/status_line.h"
#include "backends/terminal_curses.h"
#include "backends/terminal_keys.h"
#include "backends/terminal_screen.h"
#include "backends/terminal_size.h"
#include "backends/terminal_status_row.h"
#include "backends/terminal_title.h"
#include "virtual_pc/video.h"

namespace platform {
namespace {

// For the last-resort restore, which may only make system calls: the terminal's settings as
// the program found them, and what leaves the full-screen mode with the cursor shown.
termios shell_settings{};
std::string leave_screen_sequence;

void restore_terminal() {
    if (isendwin() == FALSE) endwin();
    terminal_title_restore();
}

void restore_terminal_from_handler() {
    [[maybe_unused]] ssize_t written = write(STDOUT_FILENO, leave_screen_sequence.data(),
                                             leave_screen_sequence.size());
    terminal_title_restore();
    tcsetattr(STDIN_FILENO, TCSADRAIN, &shell_settings);
}

// Back from a stop: the program's terminal settings again, and the whole screen drawn at the
// size the terminal has now.
void retake_terminal() {
    reset_prog_mode();
    terminal_size_read_again();
}

void remember_leave_sequence() {
    for (const char* capability : {"sgr0", "cnorm", "rmkx", "rmcup"}) {
        const char* text = tigetstr(capability);
        // Delays ("$<5>") are curses' to interpret; a handler leaves such a capability out.
        if (text != nullptr && text != reinterpret_cast<char*>(-1) && std::strstr(text, "$<") == nullptr)
            leave_screen_sequence += text;
    }
}

// Ctrl+S, Ctrl+Q, Ctrl+\ and Ctrl+Z are keys on a PC (13h, 11h, 1Ch, 1Ah), not flow control
// that freezes the terminal nor signals that would end or stop the program under its peer's
// feet, as a serial terminal sets its line. Ctrl+C still ends the program.
void keys_are_pc_keys() {
    termios settings{};
    if (tcgetattr(STDIN_FILENO, &settings) != 0) return;
    settings.c_iflag &= static_cast<tcflag_t>(~(IXON | IXOFF));
    settings.c_cc[VQUIT] = _POSIX_VDISABLE;
    settings.c_cc[VSUSP] = _POSIX_VDISABLE;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &settings) == 0) def_prog_mode();
}

} // namespace

bool terminal_console_start(bool status_line, std::string& error) {
    if (isatty(STDIN_FILENO) == 0 || isatty(STDOUT_FILENO) == 0) {
        error = "the terminal console needs standard input and output to be a terminal";
        return false;
    }
    std::setlocale(LC_CTYPE, ""); // glyphs and typed characters in the user's encoding
    tcgetattr(STDIN_FILENO, &shell_settings);
    const char* type = std::getenv("TERM");
    SCREEN* screen = newterm(nullptr, stdout, stdin);
    if (screen == nullptr) {
        error = type == nullptr || *type == '\0' ? std::string("cannot use the terminal: TERM is not set")
                                                 : std::string("cannot use terminal type '") + type +
                                                       "': it is not described in the terminal database";
        return false;
    }
    // Refused before anything is drawn, the terminal left as it was.
    const auto refuse = [&](std::string why) {
        error = std::move(why);
        endwin();
        delscreen(screen);
        return false;
    };
    // Without cursor addressing curses would draw the screen as lines that scroll away.
    const char* cursor_address = tigetstr("cup");
    if (cursor_address == nullptr || cursor_address == reinterpret_cast<char*>(-1))
        return refuse(std::string("cannot use terminal type '") + (type == nullptr ? "" : type) +
                      "': it cannot move the cursor (its description has no cup)");
    if (LINES < TEXT_ROWS || COLS < TEXT_COLUMNS)
        return refuse("the terminal must be at least 80x25; this one is " + std::to_string(COLS) + "x" +
                      std::to_string(LINES));
    terminal_title_take();
    at_exit_restore(restore_terminal);
    remember_leave_sequence();
    at_emergency_restore(restore_terminal_from_handler);
    while_stopped(restore_terminal, retake_terminal);
    cbreak();
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    set_escdelay(25); // Escape alone must read as Escape promptly
    keys_are_pc_keys();
    teach_terminal_keys();
    terminal_screen_start();
    terminal_size_watch();
    status_outcome_to(terminal_title_show_outcome);
    read_terminal_keys();
    terminal_status_row_start(status_line);
    return true;
}

} // namespace platform
