/*
 * Keeps a copy of the cells last presented and turns its rows into curses cells.
 * terminal_screen_start fills the style and glyph tables before it attaches the backend, since
 * drawing a row reads them. Each present compares the new cells with the copy row by row, stores
 * and draws the rows that differ, then lets terminal_screen_finish place the cursor and refresh. A
 * redraw works from that copy, so it needs no new picture from the caller.
 */
#include "backends/terminal_screen.h"

#include <algorithm>
#include <array>
#include <cwchar>
#include <span>

#include "backends/cp437.h"
#include "backends/terminal_curses.h"
#include "backends/terminal_size.h"
#include "virtual_pc/video.h"

namespace platform {
namespace {

// PC colour numbers (blue 1, green 2, red 4) in curses' order (red 1, green 2, blue 4).
constexpr short CURSES_COLOURS[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                     COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};
constexpr uint8_t NORMAL_ATTRIBUTE = 0x07;

struct Style {
    attr_t attributes = A_NORMAL;
    short pair = 0;
};

std::array<Cell, TEXT_CELLS> shown{};
// The copy starts as zeroes, so rows of zero cells in the first picture would compare equal and be
// skipped; this makes the first present take all rows.
bool redraw_all = true;
CursorPosition cursor{0, 0};
std::array<Style, 256> styles{};
std::array<wchar_t, 256> glyphs{};
std::array<cchar_t, 256> normal_cells{};

Style style_for(uint8_t attribute, bool colours) {
    Style style;
    const int foreground = attribute & 0x07;
    const int background = (attribute >> 4) & 0x07;
    if (attribute & 0x08) style.attributes |= A_BOLD;
    if (attribute & 0x80) style.attributes |= A_BLINK;
    if (foreground == 7 && background == 0) return style; // the terminal's own colours
    if (colours) {
        // Background times 8 plus foreground, plus 1 because pair 0 keeps the terminal's own
        // colours: attribute 1Eh has background 1 and foreground 6, so pair 15, with bold from bit
        // 3.
        style.pair = static_cast<short>(1 + background * 8 + foreground);
    } else if (background != 0) {
        style.attributes |= A_REVERSE;
    }
    return style;
}

cchar_t make_cell(uint8_t character, uint8_t attribute) {
    const Style& style = styles[attribute];
    return curses_cell(glyphs[character], style.attributes, style.pair);
}

void prepare() {
    // start_color sets COLOR_PAIRS, so the count is tested last; 64 combinations beside pair 0
    // need 65 pairs.
    const bool colours = has_colors() && start_color() == OK && use_default_colors() == OK &&
                         COLOR_PAIRS > 64;
    if (colours)
        for (short pair = 1; pair <= 64; ++pair)
            init_pair(pair, CURSES_COLOURS[(pair - 1) % 8], CURSES_COLOURS[(pair - 1) / 8]);
    // Styles come first, as make_cell reads them for the normal cells below.
    for (int attribute = 0; attribute < 256; ++attribute)
        styles[attribute] = style_for(static_cast<uint8_t>(attribute), colours);
    for (int code = 0; code < 256; ++code) {
        // A glyph this locale cannot show one column wide would break every row after it.
        const wchar_t glyph = static_cast<wchar_t>(CP437_GLYPHS[code]);
        glyphs[code] = wcwidth(glyph) == 1 ? glyph : L'?';
        normal_cells[code] = make_cell(static_cast<uint8_t>(code), NORMAL_ATTRIBUTE);
    }
}

void draw_row(int row) {
    const Cell* source = shown.data() + row * TEXT_COLUMNS;
    std::array<cchar_t, TEXT_COLUMNS> line{};
    for (int column = 0; column < TEXT_COLUMNS; ++column) {
        const Cell cell = source[column];
        line[column] = cell.attribute == NORMAL_ATTRIBUTE ? normal_cells[cell.character]
                                                          : make_cell(cell.character, cell.attribute);
    }
    mvadd_wchnstr(row, 0, line.data(), TEXT_COLUMNS);
}

class TerminalScreen final : public DisplayBackend {
public:
    // While the terminal is too small the cells are kept, not drawn; it gets them all once it
    // is large enough again.
    void present(std::span<const Cell, TEXT_CELLS> cells, int cursor_row, int cursor_column) override {
        // Comes first because it may redraw from the old copy and change whether the terminal is
        // too small, which the loop tests.
        terminal_size_catch_up();
        for (int row = 0; row < TEXT_ROWS; ++row) {
            const Cell* source = cells.data() + row * TEXT_COLUMNS;
            Cell* kept = shown.data() + row * TEXT_COLUMNS;
            if (!redraw_all && std::equal(source, source + TEXT_COLUMNS, kept)) continue;
            std::copy_n(source, TEXT_COLUMNS, kept);
            if (!terminal_too_small()) draw_row(row);
        }
        redraw_all = false;
        cursor = {cursor_row, cursor_column};
        if (!terminal_too_small()) terminal_screen_finish();
    }
};

TerminalScreen screen;

} // namespace

void terminal_screen_start() {
    prepare();
    video_attach(&screen);
}

void terminal_screen_redraw() {
    for (int row = 0; row < TEXT_ROWS; ++row) draw_row(row);
}

void terminal_screen_finish() {
    // curses refuses a move outside its window, so a position past the edge is held to the last
    // row or column.
    move(std::min(cursor.row, LINES - 1), std::min(cursor.column, COLS - 1));
    refresh();
}

} // namespace platform
