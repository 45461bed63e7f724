// The line editor on the command line's field (row 24, column 0, width 78) and on a small field
// elsewhere: overwrite typing, cursor-only Backspace and Right, the ending keys, the padding
// with spaces during editing and the cut of trailing spaces afterwards, and a full field's
// ignored characters made known.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "virtual_pc/keyboard.h"
#include "virtual_pc/video.h"

namespace {

using platform::Keystroke;
using Keys = std::vector<Keystroke>;

// A zero character byte marks a key that has no character, so the scan code alone identifies it:
// extended(0x4B) is {00h, 4Bh}, the Left arrow.
constexpr Keystroke extended(uint8_t scan) { return Keystroke{0x00, scan}; }
constexpr Keystroke ENTER{0x0D, 0x1C};
constexpr Keystroke BACKSPACE{0x08, 0x0E};
constexpr Keystroke LEFT = extended(0x4B);
constexpr Keystroke RIGHT = extended(0x4D);

// Scan code 0 is enough for text, because the translation goes by the character whenever it is not
// zero. The cast keeps a byte above 7Fh from being a negative char: typed("ab") gives {61h, 0} and
// {62h, 0}.
Keys typed(const std::string& text) {
    Keys keys;
    for (char ch : text) keys.push_back(Keystroke{static_cast<uint8_t>(ch), 0x00});
    return keys;
}

// times must not be negative: the cast to an unsigned size would turn it into a huge count.
Keys repeat(Keystroke key, int times) { return Keys(static_cast<std::size_t>(times), key); }

// The left operand is taken by value, so the keys are appended to a copy and chains read from left
// to right: typed("abc") + repeat(BACKSPACE, 2) + ENTER is six keystrokes.
Keys operator+(Keys a, const Keys& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// A chain has to start with a Keys value, since two single keystrokes have no operator of their
// own. That is why cases open with Keys{RIGHT} or Keys{ENTER}.
Keys operator+(Keys a, Keystroke b) {
    a.push_back(b);
    return a;
}

// The widest field takes 78 characters and a terminator, indices 0 to 78, which leaves indices 79
// to 81 as guard bytes.
constexpr int BUFFER_SIZE = 82;
constexpr char GUARD = '#'; // bytes past the field's terminator; never touched

// Reads text memory itself, so it shows what was really drawn, whatever the buffer holds.
// Attributes are left out. Row 24, column 0, count 4 reads cells 1920 to 1923.
std::string screen_text(int row, int first, int count) {
    auto memory = platform::video_memory(platform::COLOUR_TEXT_SEGMENT);
    std::string text;
    for (int c = first; c < first + count; ++c) {
        text += static_cast<char>(memory[row * console::SCREEN_COLUMNS + c].character);
    }
    return text;
}

// Screen state, text memory and the key queue are shared by the whole process; the buffer is the
// one thing each test owns. A case therefore has to start from a reset of all of them.
class EditLine : public ::testing::Test {
protected:
    std::array<char, BUFFER_SIZE> buffer{};

    // GoogleTest runs this once per test, so the table loops call it again at the head of each
    // case to keep one case's cursor, cells and keys out of the next.
    void SetUp() override {
        console::screen_state_reset();
        platform::video_reset();
        platform::keyboard_reset();
        start_with(" ");
    }

    // The guard goes in first and the content over it, terminator included, so every byte behind
    // the content is '#' and a write too far can be seen. Content may be at most 81 characters
    // long.
    void start_with(const std::string& content) {
        buffer.fill(GUARD);
        std::memcpy(buffer.data(), content.c_str(), content.size() + 1);
    }

    // Queues all keys before the call, so the list must finish with a key that ends editing. The
    // queue has to be empty afterwards: a key left over means that an earlier one ended the edit.
    console::KeyCode edit(const Keys& keys, int16_t row = 24, int16_t column = 0, uint16_t width = 78) {
        for (Keystroke key : keys) platform::keyboard_push(key);
        const console::KeyCode ending = console::edit_line(buffer.data(), row, column, width);
        EXPECT_FALSE(platform::bios_key_available()) << "editing ended before the last key";
        return ending;
    }

    // The console keeps its own cursor beside the display's. Both are compared, since either could
    // be right while the other had been left behind.
    void expect_cursor(int row, int column) {
        EXPECT_EQ(console::screen_state().row, row);
        EXPECT_EQ(console::screen_state().column, column);
        EXPECT_EQ(platform::video_cursor().row, row);
        EXPECT_EQ(platform::video_cursor().column, column);
    }
};

TEST_F(EditLine, command_field_cases) {
    // result is the buffer after trailing spaces are cut; shown is the row on screen, where the
    // cut changes nothing. For old content "ab" with three spaces the two differ: the buffer holds
    // "ab", the row still holds the spaces.
    struct Case {
        const char* name;
        std::string content; // the buffer before the call
        Keys keys;
        std::string result;
        std::string shown; // row 24 from column 0 afterwards
        int cursor_column;
    };
    // Typing and moving share one position. In the Left arrow case "abc" leads to column 3, two
    // Lefts to column 1, X replaces the b and the cursor ends in column 2. Right goes no further
    // than the last position, 77, while a character typed there moves the cursor on to 78, one
    // past the field.
    const Case cases[] = {
        {"Enter on an untouched field gives the empty string", " ", Keys{ENTER}, "", " ", 0},
        {"three letters", " ", typed("abc") + ENTER, "abc", "abc ", 3},
        {"Right, then a letter", " ", Keys{RIGHT} + typed("q") + ENTER, " q", " q ", 2},
        {"Backspace moves without erasing", " ", typed("abc") + repeat(BACKSPACE, 2) + ENTER,
         "abc", "abc ", 1},
        {"typing after Backspace overwrites", " ", typed("abc") + BACKSPACE + typed("d") + ENTER,
         "abd", "abd ", 3},
        {"Left arrow acts as Backspace", " ", typed("abc") + LEFT + LEFT + typed("X") + ENTER,
         "aXc", "aXc ", 2},
        {"Backspace at the start stays there", " ", repeat(BACKSPACE, 3) + typed("a") + ENTER,
         "a", "a ", 1},
        {"spaces before and between words stay", " ", typed("  go  to   ") + ENTER, "  go  to",
         "  go  to    ", 11},
        {"old content is shown and kept", "Send", Keys{ENTER}, "Send", "Send ", 0},
        {"old content is typed over", "Send", typed("B") + ENTER, "Bend", "Bend ", 1},
        {"old content extended past its end", "Send", repeat(RIGHT, 4) + typed("s") + ENTER,
         "Sends", "Sends ", 5},
        {"old trailing spaces are cut", "ab   ", Keys{ENTER}, "ab", "ab   ", 0},
        {"Right stops at column 77", " ", repeat(RIGHT, 100) + ENTER, "", " ", 77},
        {"Right then a letter in the last position", " ", repeat(RIGHT, 100) + typed("z") + ENTER,
         std::string(77, ' ') + "z", " ", 78},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        start_with(c.content);
        EXPECT_EQ(edit(c.keys), console::KEY_ENTER);
        EXPECT_EQ(std::string(buffer.data()), c.result);
        // The length of shown sets how many cells are compared, so the cases with 100 Rights look
        // at column 0 alone and leave the far end to the buffer check.
        EXPECT_EQ(screen_text(24, 0, static_cast<int>(c.shown.size())), c.shown);
        expect_cursor(24, c.cursor_column);
    }
}

TEST_F(EditLine, seven_keys_end_editing_and_are_returned) {
    struct Case {
        const char* name;
        Keystroke key;
        console::KeyCode expected;
    };
    // Enter and line feed share scan code 1Ch here and differ by their character. Down is
    // translated to 0Ah, the code of a line feed, so a caller cannot tell those two apart.
    const Case cases[] = {
        {"Enter", ENTER, console::KEY_ENTER},
        {"line feed", {0x0A, 0x1C}, console::KEY_LINEFEED},
        {"Down", extended(0x50), console::KEY_DOWN},
        {"Home", extended(0x47), console::KEY_HOME},
        {"Up", extended(0x48), console::KEY_UP},
        {"Page Up", extended(0x49), console::KEY_PGUP},
        {"End", extended(0x4F), console::KEY_END},
        {"Page Down", extended(0x51), console::KEY_PGDN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Keys behind the ending key stay in the queue for the caller.
        for (Keystroke key : typed("hi  ") + c.key + typed("x")) platform::keyboard_push(key);
        // Called directly and not through edit(), which demands an empty queue, while here the 'x'
        // has to be left over. The two spaces typed after "hi" are cut whichever key ends the
        // edit.
        EXPECT_EQ(console::edit_line(buffer.data(), 24, 0, 78), c.expected);
        EXPECT_EQ(std::string(buffer.data()), "hi");
        EXPECT_EQ(console::key_poll(), 'x');
    }
}

TEST_F(EditLine, other_keys_change_nothing) {
    struct Case {
        const char* name;
        Keystroke key;
    };
    // Function keys and upper-half characters share codes: Alt+F9 and the character E9h both
    // arrive as E9h. An editor that took upper-half characters as text would also let function
    // keys type. Keypad centre and Shift+F1 translate to nothing.
    const Case cases[] = {
        {"Escape", {0x1B, 0x01}},
        {"Tab", {0x09, 0x0F}},
        {"Insert", extended(0x52)},
        {"Delete", extended(0x53)},
        {"F1", extended(0x3B)},
        {"F10", extended(0x44)},
        {"Ctrl+F5", extended(0x62)},
        {"Alt+F2", extended(0x69)},
        {"keypad centre", extended(0x4C)},
        {"Shift+F1", extended(0x54)},
        {"DEL character 7Fh", {0x7F, 0x0E}},
        {"upper-half character", {0xE9, 0x00}},
        {"control character", {0x01, 0x1E}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The key under test sits between "ab" and "c", so if it stored something or moved the
        // cursor, the c would miss column 2. If it ended the edit, edit() would find keys left.
        EXPECT_EQ(edit(typed("ab") + c.key + typed("c") + ENTER), console::KEY_ENTER);
        EXPECT_EQ(std::string(buffer.data()), "abc");
        EXPECT_EQ(screen_text(24, 0, 4), "abc ");
        expect_cursor(24, 3);
    }
}

TEST_F(EditLine, field_is_padded_to_its_width_while_editing) {
    // The cut after editing writes one terminator after the last character, so the padding
    // done before the first key is still there behind it.
    EXPECT_EQ(edit(Keys{ENTER}), console::KEY_ENTER);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(std::string(buffer.data() + 1, 77), std::string(77, ' '));
    // Index 78 is the terminator behind the padded field, index 79 the first byte outside it. The
    // cut moved the end of the string to index 0 without touching either.
    EXPECT_EQ(buffer[78], '\0');
    EXPECT_EQ(buffer[79], GUARD);
}

TEST_F(EditLine, a_full_field_ignores_further_characters_and_Right) {
    std::string text;
    // The running alphabet makes neighbours differ, so a character shifted or overwritten by one
    // place shows. The last, at index 77, is 'Z'.
    for (int i = 0; i < 78; ++i) text += static_cast<char>('A' + i % 26);
    // After 78 characters the position is one past the field. The '?' behind Right shows that
    // Right did not bring back a position that accepts text.
    EXPECT_EQ(edit(typed(text) + typed("!") + RIGHT + typed("?") + ENTER), console::KEY_ENTER);
    EXPECT_EQ(std::string(buffer.data()), text);
    EXPECT_EQ(buffer[79], GUARD);
    EXPECT_EQ(screen_text(24, 0, 79), text + " "); // nothing drawn in column 78
    expect_cursor(24, 78);
}

// The caller learns whether the line is all that was typed: a character the full field ignored
// means it is not.
TEST_F(EditLine, says_whether_a_full_field_ignored_a_typed_character) {
    const std::string full(78, 'f');
    // The flag records that a character was lost, not what the line looks like at the end: after
    // 79 characters, three Backspaces and an x it is still true. In the field of width 5, "abcdef"
    // loses its f. Right and F1 carry no text, so they leave it false.
    const struct {
        const char* what;
        Keys keys;
        uint16_t width;
        bool ignored;
    } cases[] = {
        {"a short line", typed("Send a to b") + ENTER, 78, false},
        {"exactly the field", typed(full) + ENTER, 78, false},
        {"one character more", typed(full + "g") + ENTER, 78, true},
        {"a space more", typed(full + " ") + ENTER, 78, true},
        {"Right at the full field, typing nothing", typed(full) + RIGHT + ENTER, 78, false},
        {"one more, then moved back and typed over", typed(full + "g") + repeat(BACKSPACE, 3) + typed("x") + ENTER,
         78, true},
        {"a small field", typed("abcdef") + ENTER, 5, true},
        {"a key that types nothing", typed(full) + extended(0x3B) + Keystroke{0x1B, 0x01} + ENTER, 78, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Starts as the opposite of the expected answer, so edit_line has to write the flag for
        // false as well as for true; a flag left alone fails the check.
        bool ignored = !c.ignored;
        for (Keystroke key : c.keys) platform::keyboard_push(key);
        EXPECT_EQ(console::edit_line(buffer.data(), 24, 0, c.width, &ignored), console::KEY_ENTER);
        EXPECT_EQ(ignored, c.ignored);
    }
}

TEST_F(EditLine, field_elsewhere_uses_its_own_row_and_columns) {
    // A marker in the cell right behind the field, which covers columns 10 to 14. A character
    // drawn too far would replace it.
    platform::video_memory(platform::COLOUR_TEXT_SEGMENT)[5 * 80 + 15] = platform::Cell{'|', 0x07};
    start_with("");
    // Width 5: Right stops at position 4; a sixth character is neither stored nor drawn.
    EXPECT_EQ(edit(typed("abcdefg") + repeat(BACKSPACE, 5) + repeat(RIGHT, 9) + typed("Z") + ENTER,
                   5, 10, 5),
              console::KEY_ENTER);
    // "abcde" fills the field, f and g are ignored, five Backspaces lead to position 0 and nine
    // Rights to position 4. There Z replaces the e, and the cursor ends at position 5, which is
    // column 15.
    EXPECT_EQ(std::string(buffer.data()), "abcdZ");
    EXPECT_EQ(buffer[6], GUARD);
    EXPECT_EQ(screen_text(5, 9, 8), " abcdZ| ");
    expect_cursor(5, 15);
}

TEST_F(EditLine, content_longer_than_the_field_is_cut_to_it) {
    // Eight characters against a width of 5: the buffer is cut, but "fgh" stays on screen in
    // columns 5 to 7, right of the field. A caller with neighbouring text must keep its content
    // within the width.
    start_with("abcdefgh");
    EXPECT_EQ(edit(Keys{ENTER}, 2, 0, 5), console::KEY_ENTER);
    EXPECT_EQ(std::string(buffer.data()), "abcde");
    EXPECT_EQ(screen_text(2, 0, 9), "abcdefgh "); // shown as it was, not redrawn
    expect_cursor(2, 0);
}

} // namespace
