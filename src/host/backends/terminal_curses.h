// curses as the terminal console's files use it: the wide-character interface, and functions
// instead of curses' macros (clear, erase, move...), which would take over those names in every
// file that includes it. Include it from the console's .cpp files only, never from a header.
#pragma once
#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <curses.h>

namespace platform {

// One cell of a curses line: `glyph` (one column wide) drawn with `attributes` and colour `pair`.
inline cchar_t curses_cell(wchar_t glyph, attr_t attributes, short pair) {
    const wchar_t text[2] = {glyph, L'\0'};
    cchar_t cell{};
    setcchar(&cell, text, attributes, pair, nullptr);
    return cell;
}

} // namespace platform
