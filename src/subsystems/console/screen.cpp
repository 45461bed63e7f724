// The screen model: a teletype over the 80 x 25 text screen. The console keeps its own cursor
// and places the display's cursor after every change, so it never reads the display back.
#include "console/console.h"

#include <algorithm>
#include <cstddef>

#include "platform/video.h"

namespace console {

namespace {

constexpr int16_t LAST_ROW = SCREEN_ROWS - 1;
constexpr int16_t LAST_COLUMN = SCREEN_COLUMNS - 1;
constexpr int SCREEN_CELLS = SCREEN_COLUMNS * SCREEN_ROWS;
constexpr uint8_t MODE_NUMBER_MASK = 0x7F; // bit 7 may be set by the adapter
constexpr uint8_t MONOCHROME_TEXT_MODE = 7;

ScreenState state;

void place_cursor() {
    platform::bios_set_cursor(static_cast<uint8_t>(state.page), static_cast<uint8_t>(state.row),
                              static_cast<uint8_t>(state.column));
}

// Blanks `count` cells of the active page from cell number `first`, kept inside the page so
// that a cursor moved off the screen through screen_state() still writes nothing outside it.
void blank_cells(int first, int count) {
    const int begin = std::clamp(first, 0, SCREEN_CELLS);
    const int end = std::clamp(first + count, begin, SCREEN_CELLS);
    const platform::Cell blank{0x20, static_cast<uint8_t>(state.attribute)};
    platform::video_fill(state.video_segment, static_cast<uint16_t>(begin * platform::CELL_BYTES), blank,
                         static_cast<uint16_t>(end - begin));
}

int cursor_cell() { return state.row * SCREEN_COLUMNS + state.column; }

} // namespace

ScreenState& screen_state() { return state; }

void screen_state_reset() { state = ScreenState{}; }

void screen_init() {
    const uint8_t mode = platform::bios_get_video_mode().mode & MODE_NUMBER_MASK;
    state.video_segment = mode == MONOCHROME_TEXT_MODE ? platform::MONOCHROME_TEXT_SEGMENT
                                                       : platform::COLOUR_TEXT_SEGMENT;
    state.page = platform::bios_get_video_mode().active_page;
    place_cursor();
}

void screen_put_char(uint8_t ch) {
    switch (ch) {
    case 0x08: // backspace: moves back, erases nothing, stops at (0, 0)
        if (state.column != 0) {
            --state.column;
        } else if (state.row != 0) {
            --state.row;
            state.column = LAST_COLUMN;
        }
        break;
    case 0x0A: // line feed: on the bottom row the screen scrolls instead
        if (state.row < LAST_ROW) {
            ++state.row;
        } else {
            platform::bios_scroll_up(1, static_cast<uint8_t>(state.attribute), 0, 0, LAST_ROW, LAST_COLUMN);
        }
        break;
    case 0x0D: // carriage return, never with a line feed
        state.column = 0;
        break;
    default: // every other code is a glyph; no wrap, column 79 is overwritten
        platform::bios_write_char_attr(static_cast<uint8_t>(state.page), ch,
                                       static_cast<uint8_t>(state.attribute), 1);
        if (state.column < LAST_COLUMN) ++state.column;
        break;
    }
    place_cursor();
}

void screen_print(const char* text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    for (std::size_t i = 0; bytes[i] != 0x00; ++i) {
        switch (bytes[i]) {
        case SCR_GOTO: {
            // Both argument bytes are numbers, 00h included; printing resumes after them.
            const uint8_t row = bytes[++i];
            const uint8_t column = bytes[++i];
            screen_goto(row, column);
            break;
        }
        case SCR_CLEAR_EOS: screen_clear_eos(); break;
        case SCR_NEWLINE: screen_newline(); break;
        case SCR_CLEAR_EOL: screen_clear_eol(); break;
        case SCR_CLEAR: screen_clear(); break;
        default: screen_put_char(bytes[i]); break;
        }
    }
}

void screen_newline() {
    screen_put_char(0x0D);
    screen_put_char(0x0A);
}

void screen_print_line(const char* text) {
    screen_newline();
    screen_print(text);
}

void screen_goto(int16_t row, int16_t column) {
    state.row = std::clamp<int16_t>(row, 0, LAST_ROW);
    state.column = std::clamp<int16_t>(column, 0, LAST_COLUMN);
    place_cursor();
}

void screen_clear() { blank_cells(0, SCREEN_CELLS); }

void screen_clear_eos() { blank_cells(cursor_cell(), SCREEN_CELLS - cursor_cell()); }

void screen_clear_eol() { blank_cells(cursor_cell(), SCREEN_COLUMNS - state.column); }

void screen_print_long(int64_t value) {
    // The magnitude is unsigned, so the most negative value needs no special case.
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    // Divided by 10 as four 16-bit digits of base 65536, most significant first, so that no
    // step divides more than 32 bits: a 16-bit processor has no 64-bit division.
    uint16_t pieces[4];
    for (int i = 0; i < 4; ++i) pieces[i] = static_cast<uint16_t>(magnitude >> (48 - 16 * i));
    char text[32];
    char* start = text + sizeof text;
    *--start = '\0';
    bool more = true;
    while (more) {
        uint32_t remainder = 0;
        more = false;
        for (uint16_t& piece : pieces) {
            const uint32_t part = remainder << 16 | piece;
            piece = static_cast<uint16_t>(part / 10);
            remainder = part % 10;
            more = more || piece != 0;
        }
        *--start = static_cast<char>('0' + remainder);
    }
    if (value < 0) *--start = '-';
    screen_print(start);
}

} // namespace console
