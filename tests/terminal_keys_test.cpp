// The terminal back end's two tables: the code-page-437 glyphs that bytes are drawn as (and
// typed characters are read back through), and the translation of the keys ncurses reports
// into PC keystrokes. Drawing and reading a real terminal are checked by terminal_tmux_test.sh.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backends/cp437.h"
#include "backends/terminal_keys.h"

// Both macros must stand before curses.h is included, since the header reads them as it is
// processed. The first asks for the wide-character interface; the second keeps ncurses from
// defining its functions as macropes with short common names, which would rewrite the same words
// in C++ code. The KEY_ constants used below stay available.
#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <curses.h>

namespace {

using platform::Keystroke;
using platform::TerminalKey;

TEST(Cp437Glyphs, show_the_pc_glyphs_for_control_codes_and_the_upper_half) {
    const std::pair<uint8_t, char32_t> cases[] = {
        {0x00, U' '}, {0x01, U'☺'}, {0x03, U'♥'}, {0x07, U'•'}, {0x0A, U'◙'}, {0x0D, U'♪'},
        {0x1B, U'←'}, {0x1F, U'▼'}, {0x20, U' '}, {0x41, U'A'}, {0x7E, U'~'}, {0x7F, U'⌂'},
        {0x80, U'Ç'}, {0x9E, U'₧'}, {0xB3, U'│'}, {0xC9, U'╔'}, {0xDB, U'█'}, {0xE1, U'ß'},
        {0xE6, U'µ'}, {0xFA, U'·'}, {0xFE, U'■'}, {0xFF, U'\u00A0'},
    };
    for (const auto& [byte, glyph] : cases)
        EXPECT_EQ(platform::CP437_GLYPHS[byte], glyph) << "byte " << int(byte);
}

// The loop starts at 0x01 because 0x00 is drawn as the same blank as 0x20, and a blank has to read
// back as 0x20. A byte that comes back as another one points to a glyph entered twice.
TEST(Cp437Glyphs, read_back_every_byte_and_nothing_else) {
    // A repeated glyph in the table would read back as the wrong byte.
    for (int byte = 0x01; byte <= 0xFF; ++byte)
        EXPECT_EQ(platform::cp437_from_unicode(platform::CP437_GLYPHS[byte]), byte) << "byte " << byte;
    EXPECT_EQ(platform::cp437_from_unicode(U' '), 0x20);
    EXPECT_EQ(platform::cp437_from_unicode(U'€'), std::nullopt);
    // U+0085 has a value that fits in a byte, so a lookup that passed unknown codes through
    // unchanged would return 0x85 here.
    EXPECT_EQ(platform::cp437_from_unicode(U'\u0085'), std::nullopt);
}

// The flag tells a typed character from an ncurses KEY_ code, so the number alone does not say
// which key it is.
TerminalKey ch(uint32_t code) { return TerminalKey{false, code}; }
TerminalKey fn(int code) { return TerminalKey{true, static_cast<uint32_t>(code)}; }
Keystroke character(uint8_t code) { return Keystroke{code, 0}; }
// A zero character marks a key that has a scan code but no character, so Alt+F1 is {0, 0x68}.
Keystroke extended(uint8_t scan) { return Keystroke{0, scan}; }

// Turning both sides into text lets one EXPECT_EQ compare length, order and values, and makes a
// failure readable: Alt+F1 becomes "(0,104)", and no strokes at all become an empty string.
std::string describe(const std::vector<Keystroke>& strokes) {
    std::string text;
    for (const Keystroke& s : strokes) text += "(" + std::to_string(s.character) + "," + std::to_string(s.scan) + ")";
    return text;
}

struct KeyCase {
    const char* name;
    // One batch, passed in a single call; where it ends matters for Escape.
    std::vector<TerminalKey> keys;
    // Empty when the keys must be dropped without producing a stroke.
    std::vector<Keystroke> strokes;
};

TEST(TerminalKeys, become_the_keystrokes_of_a_pc_keyboard) {
    // The function keys come in groups of twelve per modifier, while the PC scan codes run in
    // groups of ten. KEY_F(22) is 22 - 12 = 10, so Shift+F10, and its scan code is 0x54 + 9 =
    // 0x5D. F11 has to yield nothing, because counting on from F1 would give 0x3B + 10 = 0x45.
    const KeyCase cases[] = {
        {"letter", {ch('a')}, {character('a')}},
        {"Enter as CR", {ch('\r')}, {character(0x0D)}},
        {"Ctrl+J as Enter", {ch('\n')}, {character(0x0D)}},
        {"keypad Enter", {fn(KEY_ENTER)}, {character(0x0D)}},
        {"Backspace as DEL", {ch(0x7F)}, {character(0x08)}},
        {"Backspace as BS", {ch(0x08)}, {character(0x08)}},
        {"Backspace key", {fn(KEY_BACKSPACE)}, {character(0x08)}},
        {"Tab", {ch('\t')}, {character(0x09)}},
        {"Escape alone", {ch(0x1B)}, {character(0x1B)}},
        {"Ctrl+A", {ch(0x01)}, {character(0x01)}},
        {"e acute typed", {ch(U'é')}, {character(0x82)}},
        {"box corner typed", {ch(U'╔')}, {character(0xC9)}},
        {"character without a glyph", {ch(U'€')}, {}},
        {"Ctrl+Space", {ch(0)}, {}},
        {"F1", {fn(KEY_F(1))}, {extended(0x3B)}},
        {"F10", {fn(KEY_F(10))}, {extended(0x44)}},
        {"F11 (not on the table)", {fn(KEY_F(11))}, {}},
        {"Shift+F1", {fn(KEY_F(13))}, {extended(0x54)}},
        {"Shift+F10", {fn(KEY_F(22))}, {extended(0x5D)}},
        {"Ctrl+F1", {fn(KEY_F(25))}, {extended(0x5E)}},
        {"Ctrl+F10", {fn(KEY_F(34))}, {extended(0x67)}},
        {"Ctrl+Shift+F1", {fn(KEY_F(37))}, {}},
        {"Alt+F1", {fn(KEY_F(49))}, {extended(0x68)}},
        {"Alt+F10", {fn(KEY_F(58))}, {extended(0x71)}},
        {"Home", {fn(KEY_HOME)}, {extended(0x47)}},
        {"keypad Home", {fn(KEY_A1)}, {extended(0x47)}},
        {"Up", {fn(KEY_UP)}, {extended(0x48)}},
        {"Page Up", {fn(KEY_PPAGE)}, {extended(0x49)}},
        {"Left", {fn(KEY_LEFT)}, {extended(0x4B)}},
        {"keypad centre", {fn(KEY_B2)}, {extended(0x4C)}},
        {"Right", {fn(KEY_RIGHT)}, {extended(0x4D)}},
        {"End", {fn(KEY_END)}, {extended(0x4F)}},
        {"keypad End", {fn(KEY_C1)}, {extended(0x4F)}},
        {"Down", {fn(KEY_DOWN)}, {extended(0x50)}},
        {"Page Down", {fn(KEY_NPAGE)}, {extended(0x51)}},
        {"keypad Page Down", {fn(KEY_C3)}, {extended(0x51)}},
        {"Insert", {fn(KEY_IC)}, {extended(0x52)}},
        {"Delete", {fn(KEY_DC)}, {extended(0x53)}},
        {"Shift+Tab", {fn(KEY_BTAB)}, {}},
        {"a resize is no key", {fn(KEY_RESIZE)}, {}},
    };
    for (const KeyCase& c : cases)
        EXPECT_EQ(describe(platform::translate_terminal_keys(c.keys)), describe(c.strokes)) << c.name;
}

TEST(TerminalKeys, read_escape_followed_by_another_key_as_alt_or_as_a_sequence) {
    // The letter after a dropped combination shows where dropping stops: ESC x takes just the x,
    // ESC O takes one more character, and ESC [ runs through 1;5 up to the closing A, so b
    // survives. A sequence the batch cuts short yields nothing, not an Escape with stray text,
    // whereas an ESC that ends the batch is the Escape key itself.
    const KeyCase cases[] = {
        {"ESC F1 is Alt+F1", {ch(0x1B), fn(KEY_F(1))}, {extended(0x68)}},
        {"ESC F10 is Alt+F10", {ch(0x1B), fn(KEY_F(10))}, {extended(0x71)}},
        {"ESC Left is Alt+Left, absent", {ch(0x1B), fn(KEY_LEFT), ch('b')}, {character('b')}},
        {"ESC x is Alt+x, absent", {ch(0x1B), ch('x'), ch('y')}, {character('y')}},
        {"unknown CSI sequence dropped", {ch(0x1B), ch('['), ch('1'), ch(';'), ch('5'), ch('A'), ch('b')},
         {character('b')}},
        {"unknown SS3 sequence dropped", {ch(0x1B), ch('O'), ch('x'), ch('b')}, {character('b')}},
        {"sequence cut short", {ch(0x1B), ch('['), ch('2')}, {}},
        {"ESC ESC is Escape twice", {ch(0x1B), ch(0x1B)}, {character(0x1B), character(0x1B)}},
        {"ESC then Enter", {ch(0x1B), ch('\r')}, {character(0x1B), character(0x0D)}},
        {"ESC then Tab", {ch(0x1B), ch('\t')}, {character(0x1B), character(0x09)}},
        {"ESC last of a batch", {ch('a'), ch(0x1B)}, {character('a'), character(0x1B)}},
    };
    for (const KeyCase& c : cases)
        EXPECT_EQ(describe(platform::translate_terminal_keys(c.keys)), describe(c.strokes)) << c.name;
}

} // namespace
