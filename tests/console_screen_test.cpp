// The screen model against the virtual PC's text memory: teletype rules, control codes in
// printed strings, the clears' exact cell ranges and the decimal printer.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "console/console.h"
#include "virtual_pc/video.h"

namespace {

using platform::Cell;
using Screen = std::array<Cell, platform::TEXT_CELLS>;

// The pattern uses 1Eh and 1Fh, so a cell the console has written is recognised by its 07h even
// where the character happens to be the same.
constexpr uint8_t PATTERN_ATTRIBUTE = 0x1E; // differs from the console's 07h
const Cell BLANK{0x20, 0x07};

// Cells run row by row: (3, 70) is 3 * 80 + 70 = 310 and (24, 79) is 1999, the last. Nothing is
// clamped here, so callers must stay on the screen.
int cell_number(int row, int column) { return row * console::SCREEN_COLUMNS + column; }

// Returns a copy of live text memory, so a screen taken earlier keeps its contents while the
// console goes on writing.
Screen current_screen() {
    Screen screen;
    auto memory = platform::video_memory(platform::COLOUR_TEXT_SEGMENT);
    std::copy(memory.begin(), memory.end(), screen.begin());
    return screen;
}

// Every cell distinct enough that a move, a scroll or a stray write shows.
Screen pattern_screen() {
    Screen screen;
    for (int i = 0; i < platform::TEXT_CELLS; ++i) {
        // The letter tells the row, 'A' for row 0 to 'Y' for row 24, so a scroll shows. The
        // attribute alternates from cell to cell, so a shift by one column shows as well.
        screen[i] = Cell{static_cast<uint8_t>('A' + (i / console::SCREEN_COLUMNS) % 26),
                         static_cast<uint8_t>(PATTERN_ATTRIBUTE + i % 2)};
    }
    return screen;
}

// Works out a scroll without the console's help: rows 1 to 24 move to rows 0 to 23, and row 24
// becomes spaces in 07h, not in the attribute of the text that stood there.
Screen scrolled(const Screen& screen) {
    Screen result;
    std::copy(screen.begin() + console::SCREEN_COLUMNS, screen.end(), result.begin());
    std::fill(result.end() - console::SCREEN_COLUMNS, result.end(), BLANK);
    return result;
}

std::string row_text(int row, int first, int count) {
    const Screen screen = current_screen();
    std::string text;
    for (int c = first; c < first + count; ++c) text += static_cast<char>(screen[cell_number(row, c)].character);
    return text;
}

class ConsoleScreen : public ::testing::Test {
protected:
    // The table loops call this again for each case. It resets text memory, so a pattern has to be
    // laid after it, not before.
    void SetUp() override {
        console::screen_state_reset();
        platform::video_reset();
    }

    // Lays the pattern into text memory and returns it.
    Screen fill_pattern() {
        // The returned copy is the starting point for the expected screen: a test applies its few
        // changes to it and compares all 2000 cells, which also catches writes in the wrong place.
        const Screen screen = pattern_screen();
        auto memory = platform::video_memory(platform::COLOUR_TEXT_SEGMENT);
        std::copy(screen.begin(), screen.end(), memory.begin());
        platform::video_touched();
        return screen;
    }

    // The console's cursor and the display's cursor agree and stand at (row, column).
    static void expect_cursor(int row, int column) {
        EXPECT_EQ(console::screen_state().row, row);
        EXPECT_EQ(console::screen_state().column, column);
        EXPECT_EQ(platform::video_cursor().row, row);
        EXPECT_EQ(platform::video_cursor().column, column);
    }
};

TEST_F(ConsoleScreen, screen_init_places_cursor_at_start_of_bottom_row) {
    // The cursor starts on the bottom row, so the line break that comes before each printed line
    // scrolls older text upwards.
    console::screen_init();
    EXPECT_EQ(console::screen_state().video_segment, platform::COLOUR_TEXT_SEGMENT); // mode 3
    EXPECT_EQ(console::screen_state().page, 0);
    expect_cursor(24, 0);
}

TEST_F(ConsoleScreen, put_char_follows_teletype_table) {
    // none means that no cell changes and at most the cursor moves; write changes the one cell
    // where the cursor stood; scroll moves the whole screen up a row.
    enum class Effect { none, write, scroll };
    struct Case {
        const char* name;
        int row, column;
        uint8_t ch;
        int expected_row, expected_column;
        Effect effect;
    };
    // Backspace, line feed and carriage return are the codes that move here; bell, tab, escape and
    // NUL are drawn like letters. Line feed keeps its column, (10, 33) to (11, 33), and backspace
    // erases nothing, even when it goes from (5, 0) back to (4, 79).
    const Case cases[] = {
        {"backspace at (0,0) stops", 0, 0, 0x08, 0, 0, Effect::none},
        {"backspace at column 0 goes to end of row above", 5, 0, 0x08, 4, 79, Effect::none},
        {"backspace inside a row", 5, 7, 0x08, 5, 6, Effect::none},
        {"line feed on row 10", 10, 33, 0x0A, 11, 33, Effect::none},
        {"line feed on row 23 does not scroll", 23, 5, 0x0A, 24, 5, Effect::none},
        {"line feed on row 24 scrolls", 24, 33, 0x0A, 24, 33, Effect::scroll},
        {"carriage return on row 24 never scrolls", 24, 40, 0x0D, 24, 0, Effect::none},
        {"carriage return at the top", 0, 79, 0x0D, 0, 0, Effect::none},
        {"letter advances", 7, 10, 'q', 7, 11, Effect::write},
        {"letter in column 79 overwrites, no wrap", 3, 79, 'q', 3, 79, Effect::write},
        {"bell is a glyph", 2, 2, 0x07, 2, 3, Effect::write},
        {"tab is a glyph", 2, 2, 0x09, 2, 3, Effect::write},
        {"escape is a glyph", 2, 2, 0x1B, 2, 3, Effect::write},
        {"NUL is a glyph", 2, 2, 0x00, 2, 3, Effect::write},
        {"upper half is a glyph", 24, 0, 0xDB, 24, 1, Effect::write},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Screen expected = fill_pattern();
        console::screen_goto(static_cast<int16_t>(c.row), static_cast<int16_t>(c.column));
        console::screen_put_char(c.ch);
        // The glyph belongs in the starting cell, not where the cursor ends, and its attribute
        // becomes 07h whatever the cell had before.
        if (c.effect == Effect::write) expected[cell_number(c.row, c.column)] = Cell{c.ch, 0x07};
        if (c.effect == Effect::scroll) expected = scrolled(expected);
        EXPECT_EQ(current_screen(), expected);
        expect_cursor(c.expected_row, c.expected_column);
    }
}

TEST_F(ConsoleScreen, eighty_five_characters_stop_in_column_79_without_line_feed) {
    Screen expected = fill_pattern();
    console::screen_goto(24, 0);
    std::string text;
    for (int i = 0; i < 85; ++i) text += static_cast<char>('a' + i % 26);
    for (char ch : text) console::screen_put_char(static_cast<uint8_t>(ch));
    // Characters 0 to 78 take a cell each. Characters 79 to 84 all land in column 79, where each
    // replaces the one before, so the last one, 'g', is what remains.
    for (int c = 0; c < 79; ++c) expected[cell_number(24, c)] = Cell{static_cast<uint8_t>(text[c]), 0x07};
    expected[cell_number(24, 79)] = Cell{static_cast<uint8_t>(text[84]), 0x07};
    EXPECT_EQ(current_screen(), expected);
    expect_cursor(24, 79);
}

TEST_F(ConsoleScreen, print_line_starts_a_line_before_the_text) {
    console::screen_init();
    // The pattern is laid after screen_init, so whatever the start does to text memory cannot
    // disturb it.
    const Screen before = fill_pattern();
    console::screen_print_line("Ready");
    // The scroll comes first and the text goes on the emptied row. No line break follows, so the
    // cursor stays in column 5 and further output would continue the line.
    Screen expected = scrolled(before);
    for (int c = 0; c < 5; ++c) expected[cell_number(24, c)] = Cell{static_cast<uint8_t>("Ready"[c]), 0x07};
    EXPECT_EQ(current_screen(), expected);
    expect_cursor(24, 5);

    console::screen_newline();
    EXPECT_EQ(current_screen(), scrolled(expected));
    EXPECT_EQ(row_text(23, 0, 5), "Ready");
    expect_cursor(24, 0);
}

TEST_F(ConsoleScreen, print_acts_on_control_codes_and_prints_other_bytes) {
    struct Case {
        const char* name;
        std::vector<char> text; // without the final NUL
        int start_row, start_column;
        std::vector<std::pair<int, char>> cells; // cell number, character written
        int expected_row, expected_column;
    };
    // Code 01h takes the next two bytes as row and column, so a zero there does not end the
    // string. C8h and FEh are 200 and 254 and clamp to (24, 79); read as signed they would be
    // negative and clamp to (0, 0). In the CR, LF and BS case, b goes to (4, 0), LF leads to (5,
    // 1), BS to (5, 0), and c is drawn there.
    const Case cases[] = {
        {"goto with a zero column goes on after it", {0x01, 0x18, 0x00, 'Z'}, 3, 3,
         {{cell_number(24, 0), 'Z'}}, 24, 1},
        {"goto row 0 column 0", {0x01, 0x00, 0x00, 'Y'}, 12, 40, {{0, 'Y'}}, 0, 1},
        {"goto takes bytes above 7Fh as unsigned and clamps them", {0x01, '\xC8', '\xFE'}, 3, 3, {}, 24, 79},
        {"goto row 30 column 100 is clamped", {0x01, 30, 100, 'W'}, 3, 3,
         {{cell_number(24, 79), 'W'}}, 24, 79},
        {"newline is CR then LF", {'a', 'b', 0x03, 'c'}, 10, 5,
         {{cell_number(10, 5), 'a'}, {cell_number(10, 6), 'b'}, {cell_number(11, 0), 'c'}}, 11, 1},
        {"CR, LF and BS in a string act as teletype codes", {'a', 0x0D, 'b', 0x0A, 0x08, 'c'}, 4, 9,
         {{cell_number(4, 9), 'a'}, {cell_number(4, 0), 'b'}, {cell_number(5, 0), 'c'}}, 5, 1},
        {"other low codes are glyphs", {0x05, 0x07, 0x1B}, 6, 0,
         {{cell_number(6, 0), 0x05}, {cell_number(6, 1), 0x07}, {cell_number(6, 2), 0x1B}}, 6, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Screen expected = fill_pattern();
        console::screen_goto(static_cast<int16_t>(c.start_row), static_cast<int16_t>(c.start_column));
        // The texts are vectors because some contain zero bytes that a C string would end at. The
        // terminator is added to a copy here.
        std::vector<char> text = c.text;
        text.push_back('\0');
        console::screen_print(text.data());
        for (auto [cell, ch] : c.cells) expected[cell] = Cell{static_cast<uint8_t>(ch), 0x07};
        EXPECT_EQ(current_screen(), expected);
        expect_cursor(c.expected_row, c.expected_column);
    }
}

TEST_F(ConsoleScreen, clears_blank_exact_cell_ranges_and_keep_the_cursor) {
    struct Case {
        const char* name;
        uint8_t code;
        int row, column;
        int first, count;
    };
    // To the end of the row is 80 less the column: 10 cells from (3, 70). To the end of the screen
    // is 2000 less the cell number: 2000 - 310 = 1690. The cell under the cursor is included, so
    // even (24, 79) blanks one.
    const Case cases[] = {
        {"clear blanks all 2000 cells", console::SCR_CLEAR, 7, 9, 0, 2000},
        {"clear to end of row from (3,70)", console::SCR_CLEAR_EOL, 3, 70, cell_number(3, 70), 10},
        {"clear to end of row from column 0", console::SCR_CLEAR_EOL, 12, 0, cell_number(12, 0), 80},
        {"clear to end of row from the last cell", console::SCR_CLEAR_EOL, 24, 79, 1999, 1},
        {"clear to end of screen from (24,0)", console::SCR_CLEAR_EOS, 24, 0, cell_number(24, 0), 80},
        {"clear to end of screen from (3,70)", console::SCR_CLEAR_EOS, 3, 70, cell_number(3, 70), 1690},
        {"clear to end of screen from (0,0)", console::SCR_CLEAR_EOS, 0, 0, 0, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Screen expected = fill_pattern();
        console::screen_goto(static_cast<int16_t>(c.row), static_cast<int16_t>(c.column));
        // The code goes through screen_print as a string of one byte, so the handling of control
        // codes is tested together with the clear itself.
        const char text[] = {static_cast<char>(c.code), '\0'};
        console::screen_print(text);
        std::fill(expected.begin() + c.first, expected.begin() + c.first + c.count, BLANK);
        EXPECT_EQ(current_screen(), expected);
        expect_cursor(c.row, c.column);
    }
}

TEST_F(ConsoleScreen, clears_stay_inside_the_screen_when_the_cursor_is_off_it) {
    Screen expected = fill_pattern();
    // Position (30, 90) would be cell 2490, past the 2000 there are, and the rest of its row would
    // be 80 - 90, a negative count. Both clears have to write nothing.
    console::screen_state().row = 30; // only reachable by writing the state directly
    console::screen_state().column = 90;
    console::screen_clear_eos();
    console::screen_clear_eol();
    EXPECT_EQ(current_screen(), expected);
}

TEST_F(ConsoleScreen, goto_clamps_to_the_screen) {
    struct Case {
        int16_t row, column;
        int expected_row, expected_column;
    };
    // Row and column are clamped separately: (5, 200) keeps its row and (300, 3) its column. The
    // 16-bit extremes go to 0 and 79 and must not wrap on the way.
    const Case cases[] = {
        {0, 0, 0, 0},      {24, 79, 24, 79},   {12, 40, 12, 40}, {25, 80, 24, 79},
        {-1, -1, 0, 0},    {-32768, 32767, 0, 79}, {5, 200, 5, 79}, {300, 3, 24, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "goto (" << c.row << ", " << c.column << ")");
        console::screen_goto(c.row, c.column);
        expect_cursor(c.expected_row, c.expected_column);
    }
}

TEST_F(ConsoleScreen, print_long_prints_sign_and_digits_only) {
    struct Case {
        int64_t value;
        std::string text;
    };
    // INT64_MIN is the hard case: its magnitude, 2 to the 63rd, does not fit in a signed 64-bit
    // value, so negating it there would overflow. 65535 and 65536 stand on either side of the
    // first 16-bit boundary.
    const Case cases[] = {
        {0, "0"},
        {7, "7"},
        {1000, "1000"},
        {-5, "-5"},
        {2147483647, "2147483647"},
        {-2147483648LL, "-2147483648"},
        {4294967296LL, "4294967296"},
        // Each 16-bit piece of the magnitude carrying into the next.
        {65535, "65535"},
        {65536, "65536"},
        {281474976710656LL, "281474976710656"}, // 2 to the 48th
        {-1000000000000000001LL, "-1000000000000000001"},
        {INT64_MAX, "9223372036854775807"},
        {INT64_MIN, "-9223372036854775808"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SetUp();
        Screen expected = fill_pattern();
        console::screen_goto(10, 20);
        console::screen_print_long(c.value);
        // The longest text, INT64_MIN with its sign, is 20 characters and fills columns 20 to 39,
        // so no case reaches the right edge, where characters would overprint.
        for (std::size_t i = 0; i < c.text.size(); ++i) {
            expected[cell_number(10, 20 + static_cast<int>(i))] = Cell{static_cast<uint8_t>(c.text[i]), 0x07};
        }
        EXPECT_EQ(current_screen(), expected); // no fill, nothing cleared after the digits
        expect_cursor(10, 20 + static_cast<int>(c.text.size()));
    }
}

TEST_F(ConsoleScreen, running_count_overprints_on_one_row) {
    console::screen_goto(24, 0);
    console::screen_print_long(1000);
    console::screen_put_char(0x0D);
    console::screen_print_long(2000);
    console::screen_put_char(0x0D);
    // Carriage return goes back to column 0 without a scroll, so the second number covers the
    // first. Nothing is cleared, so this suits counts that do not get shorter: 5 printed over 1000
    // would read "5000".
    EXPECT_EQ(row_text(24, 0, 5), "2000 ");
    expect_cursor(24, 0);
}

} // namespace
