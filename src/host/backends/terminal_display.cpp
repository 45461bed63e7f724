#include "backends/terminal_display.h"

#include <algorithm>
#include <array>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <poll.h>
#include <span>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "virtual_pc/clock.h"
#include "backends/cp437.h"
#include "backends/host_process.h"
#include "virtual_pc/idle.h"
#include "backends/status_line.h"
#include "backends/terminal_curses.h"
#include "backends/terminal_keys.h"
#include "platform/utf8.h"
#include "virtual_pc/video.h"

namespace platform {
namespace {

// PC colour numbers (blue 1, green 2, red 4) in curses' order (red 1, green 2, blue 4).
constexpr short CURSES_COLOURS[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN, COLOR_CYAN,
                                     COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};
constexpr uint8_t NORMAL_ATTRIBUTE = 0x07;
// The status line changes with every block of a transfer; a person reads it at this pace.
constexpr int64_t STATUS_INTERVAL_MS = 200;
// Set by SIGWINCH (and after a stop); the terminal's size is read again before the next drawing.
volatile std::sig_atomic_t resize_pending = 0;

struct Style {
    attr_t attributes = A_NORMAL;
    short pair = 0;
};

void pump_keys();

class TerminalDisplay final : public DisplayBackend {
public:
    void prepare(bool status_line) {
        status_on_ = status_line;
        const bool colours = has_colors() && start_color() == OK && use_default_colors() == OK &&
                             COLOR_PAIRS > 64;
        if (colours)
            for (short pair = 1; pair <= 64; ++pair)
                init_pair(pair, CURSES_COLOURS[(pair - 1) % 8], CURSES_COLOURS[(pair - 1) / 8]);
        for (int attribute = 0; attribute < 256; ++attribute)
            styles_[attribute] = style_for(static_cast<uint8_t>(attribute), colours);
        for (int code = 0; code < 256; ++code) {
            // A glyph this locale cannot show one column wide would break every row after it.
            const wchar_t glyph = static_cast<wchar_t>(CP437_GLYPHS[code]);
            glyphs_[code] = wcwidth(glyph) == 1 ? glyph : L'?';
            normal_cells_[code] = make_cell(static_cast<uint8_t>(code), NORMAL_ATTRIBUTE);
        }
    }

    // While the terminal is too small the cells are kept, not drawn; it gets them all once it
    // is large enough again.
    void present(std::span<const Cell, TEXT_CELLS> cells, int cursor_row, int cursor_column) override {
        take_resize();
        for (int row = 0; row < TEXT_ROWS; ++row) {
            const Cell* source = cells.data() + row * TEXT_COLUMNS;
            Cell* kept = shown_.data() + row * TEXT_COLUMNS;
            if (!redraw_all_ && std::equal(source, source + TEXT_COLUMNS, kept)) continue;
            std::copy_n(source, TEXT_COLUMNS, kept);
            if (!too_small_) draw_row(row);
        }
        redraw_all_ = false;
        cursor_ = {cursor_row, cursor_column};
        if (!too_small_) finish();
    }

    bool too_small() const { return too_small_; }
    bool status_row_shown() const { return status_on_ && LINES > TEXT_ROWS && !too_small_; }

    // The terminal's picture is unknown (after a resize): draw every row again, or, while the
    // terminal is smaller than the screen, only the one line that asks for a larger one.
    void redraw() {
        clearok(curscr, TRUE);
        if (too_small_) {
            ask_for_size();
            return;
        }
        for (int row = 0; row < TEXT_ROWS; ++row) draw_row(row);
        status_shown_.clear(); // the row below may be new, or wider
        status_drawn_at_ = INT64_MIN / 2;
        draw_status();
        finish();
    }

    // When the status line must be looked at again without any event: a change held back by
    // the interval, or the end of a note.
    int64_t status_due() const {
        const int64_t held = status_pending_ ? status_drawn_at_ + STATUS_INTERVAL_MS : -1;
        const int64_t note_end = status_on_ ? status_note_ends_at() : -1;
        if (held < 0 || note_end < 0) return std::max(held, note_end);
        return std::min(held, note_end);
    }

    // The row below the screen, where the terminal has one: drawn only when its text changed,
    // and not more often than a person can read it.
    void draw_status() {
        status_pending_ = false;
        if (!status_on_ || LINES <= TEXT_ROWS || too_small_) return;
        const int64_t now = clock_ms();
        const std::string text = status_compose(status_now(), COLS);
        if (text == status_shown_) return;
        if (now - status_drawn_at_ < STATUS_INTERVAL_MS) {
            status_pending_ = true; // drawn when the interval is over
            return;
        }
        status_shown_ = text;
        status_drawn_at_ = now;
        std::vector<cchar_t> line;
        line.reserve(text.size());
        for (size_t i = 0; i < text.size();) {
            const wchar_t character = decode_utf8(text, i);
            const wchar_t shown = wcwidth(character) == 1 ? character : (character == 0xB7 ? L'-' : L'?');
            line.push_back(cell_of(shown, A_REVERSE, 0));
        }
        mvadd_wchnstr(TEXT_ROWS, 0, line.data(), static_cast<int>(line.size()));
        finish();
    }

    void take_resize() {
        if (resize_pending == 0) return;
        resize_pending = 0;
        winsize size{};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
            resizeterm(size.ws_row, size.ws_col);
        const bool too_small = LINES < TEXT_ROWS || COLS < TEXT_COLUMNS;
        if (too_small != too_small_) {
            too_small_ = too_small;
            // Keys typed on a screen the user cannot see are not read: they wait in the
            // terminal, in order, and are taken once it is large enough (Ctrl+C still ends the
            // program meanwhile, through the terminal's own signal).
            if (!keys_ended_) idle_watch_input(too_small ? -1 : STDIN_FILENO, pump_keys);
        }
        redraw();
    }

    // The key source is gone for good: it is never watched again.
    void keys_ended() { keys_ended_ = true; }

private:
    // The character at `at` of a UTF-8 text, moving `at` past it; a broken sequence reads as '?'.
    static wchar_t decode_utf8(const std::string& text, size_t& at) {
        const auto lead = static_cast<unsigned char>(text[at++]);
        if (lead < 0x80) return lead;
        const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
        if (extra < 0) return L'?';
        uint32_t value = lead & (0x3F >> extra);
        for (int i = 0; i < extra; ++i) {
            if (at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) return L'?';
            value = (value << 6) | (static_cast<unsigned char>(text[at++]) & 0x3F);
        }
        return static_cast<wchar_t>(value);
    }

    static Style style_for(uint8_t attribute, bool colours) {
        Style style;
        const int foreground = attribute & 0x07;
        const int background = (attribute >> 4) & 0x07;
        if (attribute & 0x08) style.attributes |= A_BOLD;
        if (attribute & 0x80) style.attributes |= A_BLINK;
        if (foreground == 7 && background == 0) return style; // the terminal's own colours
        if (colours) {
            style.pair = static_cast<short>(1 + background * 8 + foreground);
        } else if (background != 0) {
            style.attributes |= A_REVERSE;
        }
        return style;
    }

    static cchar_t cell_of(wchar_t glyph, attr_t attributes, short pair) {
        const wchar_t text[2] = {glyph, L'\0'};
        cchar_t cell{};
        setcchar(&cell, text, attributes, pair, nullptr);
        return cell;
    }

    cchar_t make_cell(uint8_t character, uint8_t attribute) const {
        const Style& style = styles_[attribute];
        return cell_of(glyphs_[character], style.attributes, style.pair);
    }

    void ask_for_size() {
        const std::string text = "twinline needs a terminal of at least 80x25; this one is " +
                                 std::to_string(COLS) + "x" + std::to_string(LINES);
        erase();
        mvaddnstr(0, 0, text.c_str(), COLS); // one line, cut to the width
        move(0, std::min(static_cast<int>(text.size()), COLS - 1));
        refresh();
    }

    void draw_row(int row) {
        const Cell* source = shown_.data() + row * TEXT_COLUMNS;
        std::array<cchar_t, TEXT_COLUMNS> line{};
        for (int column = 0; column < TEXT_COLUMNS; ++column) {
            const Cell cell = source[column];
            line[column] = cell.attribute == NORMAL_ATTRIBUTE ? normal_cells_[cell.character]
                                                              : make_cell(cell.character, cell.attribute);
        }
        mvadd_wchnstr(row, 0, line.data(), TEXT_COLUMNS);
    }

    void finish() {
        move(std::min(cursor_.row, LINES - 1), std::min(cursor_.column, COLS - 1));
        refresh();
    }

    std::array<Cell, TEXT_CELLS> shown_{};
    bool redraw_all_ = true;
    bool too_small_ = false; // the terminal is smaller than 80x25 (checked at start)
    bool keys_ended_ = false;
    bool status_on_ = false;
    bool status_pending_ = false;
    std::string status_shown_;
    int64_t status_drawn_at_ = INT64_MIN / 2;
    CursorPosition cursor_{0, 0};
    std::array<Style, 256> styles_{};
    std::array<wchar_t, 256> glyphs_{};
    std::array<cchar_t, 256> normal_cells_{};
};

TerminalDisplay display;
// For the last-resort restore, which may only make system calls: the terminal's settings as
// the program found them, and what leaves the full-screen mode with the cursor shown.
termios shell_settings{};
std::string leave_screen_sequence;

// The terminal's title, where its description says it has one (a status line reached with
// tsl and fsl, or an xterm's title): a transfer's outcome goes there while no status row shows
// it. An xterm keeps the title it had on a stack, and gets it back at exit.
std::string title_start;
std::string title_end;
constexpr const char* TITLE_SAVE = "\033[22;0t";
constexpr const char* TITLE_RESTORE = "\033[23;0t";
bool title_saved = false; // an xterm's own title, put back at exit

bool usable(const char* capability) { return capability != nullptr && capability != reinterpret_cast<char*>(-1); }

// Straight to the terminal, past curses (a title is not part of its picture); a signal
// handler may call it too.
void write_out(std::string_view text) { [[maybe_unused]] ssize_t written = write(STDOUT_FILENO, text.data(), text.size()); }

void find_title() {
    const char* to_status = tigetstr("tsl");
    const char* from_status = tigetstr("fsl");
    if (usable(to_status)) {
        title_start = to_status;
        title_end = usable(from_status) ? from_status : "\a";
    } else if (tigetflag("XT") > 0) {
        title_start = "\033]2;";
        title_end = "\a";
        title_saved = true;
    }
}

void show_outcome_in_title(std::string_view outcome) {
    if (title_start.empty() || display.status_row_shown()) return;
    write_out(title_start + shown_safely(outcome, false) + title_end);
}

void restore_title() {
    if (title_saved) write_out(TITLE_RESTORE);
}

extern "C" void on_window_change(int) {
    resize_pending = 1;
    idle_wake();
}

void restore_terminal() {
    if (isendwin() == FALSE) endwin();
    restore_title();
}

void restore_terminal_from_handler() {
    [[maybe_unused]] ssize_t written =
        write(STDOUT_FILENO, leave_screen_sequence.data(), leave_screen_sequence.size());
    restore_title();
    tcsetattr(STDIN_FILENO, TCSADRAIN, &shell_settings);
}

// Back from a stop: the program's terminal settings again, and the whole screen drawn at the
// size the terminal has now.
void retake_terminal() {
    reset_prog_mode();
    resize_pending = 1;
    display.take_resize();
}

void remember_leave_sequence() {
    for (const char* capability : {"sgr0", "cnorm", "rmkx", "rmcup"}) {
        const char* text = tigetstr(capability);
        // Delays ("$<5>") are curses' to interpret; a handler leaves such a capability out.
        if (text != nullptr && text != reinterpret_cast<char*>(-1) && std::strstr(text, "$<") == nullptr)
            leave_screen_sequence += text;
    }
}

void pump_keys() {
    display.take_resize();
    if (display.too_small()) return; // called on a wake-up too; the keys wait
    std::vector<TerminalKey> keys;
    wint_t code = 0;
    for (int status; (status = wget_wch(stdscr, &code)) != ERR;) {
        if (status == KEY_CODE_YES && code == KEY_RESIZE) {
            display.redraw();
            continue;
        }
        keys.push_back(TerminalKey{status == KEY_CODE_YES, static_cast<uint32_t>(code)});
    }
    // Readable but nothing to read: the terminal is gone, so no key will ever come.
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (keys.empty() && poll(&input, 1, 0) == 1 && (input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        display.keys_ended();
        keyboard_end_of_input();
    }
    for (const Keystroke& stroke : translate_terminal_keys(keys)) keyboard_push(stroke);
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
        error = type == nullptr || *type == '\0'
                    ? std::string("cannot use the terminal: TERM is not set")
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
    find_title();
    if (title_saved) write_out(TITLE_SAVE);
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
    display.prepare(status_line);

    catch_signal(SIGWINCH, on_window_change, SA_RESTART);

    video_attach(&display);
    status_outcome_to(show_outcome_in_title);
    idle_watch_input(STDIN_FILENO, pump_keys);
    // The status line has no descriptor; the wait only draws it, and ends when it is due.
    if (status_line)
        idle_watch(IdleWatch{
            &display,
            [](void*) { display.draw_status(); },
            [](void*, int, pollfd&, int64_t& due) { due = display.status_due(); },
            [](void*, short) {},
        });
    return true;
}

} // namespace platform
