#include "virtual_pc/video.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace platform {
namespace {

std::array<Cell, TEXT_CELLS> cells{};
CursorPosition cursor{0, 0};
DisplayBackend* display = nullptr;
bool changed = false;

// Continuous output is drawn at most this often; the idle wait draws the rest.
constexpr auto PRESENT_INTERVAL = std::chrono::milliseconds(20);
// Looking at the clock costs more than a cell write, so only every so many changes.
constexpr unsigned CHANGES_PER_CLOCK_LOOK = 64;
unsigned changes_since_look = 0;
std::chrono::steady_clock::time_point last_present{};

void present_now() {
    display->present(cells, cursor.row, cursor.column);
    changed = false;
    last_present = std::chrono::steady_clock::now();
}

void note_change() {
    changed = true;
    if (display == nullptr || ++changes_since_look < CHANGES_PER_CLOCK_LOOK) return;
    changes_since_look = 0;
    if (std::chrono::steady_clock::now() - last_present >= PRESENT_INTERVAL) present_now();
}

} // namespace

VideoMode bios_get_video_mode() {
    return VideoMode{0x03, 0}; // 80 x 25 colour text, page 0
}

void bios_set_cursor(uint8_t page, uint8_t row, uint8_t column) {
    if (page != 0) return;
    cursor = {std::min<int>(row, TEXT_ROWS - 1), std::min<int>(column, TEXT_COLUMNS - 1)};
    note_change();
}

void bios_write_char_attr(uint8_t page, uint8_t character, uint8_t attribute, uint16_t count) {
    if (page != 0) return;
    // Like the BIOS: from the cursor onward, the cursor itself stays.
    const int start = cursor.row * TEXT_COLUMNS + cursor.column;
    std::fill_n(cells.begin() + start, std::min<int>(TEXT_CELLS - start, count), Cell{character, attribute});
    note_change();
}

void bios_scroll_up(uint8_t lines, uint8_t attribute, uint8_t top, uint8_t left, uint8_t bottom,
                    uint8_t right) {
    bottom = std::min<uint8_t>(bottom, TEXT_ROWS - 1);
    right = std::min<uint8_t>(right, TEXT_COLUMNS - 1);
    if (top > bottom || left > right) return;
    const int height = bottom - top + 1;
    if (lines == 0 || lines > height) lines = static_cast<uint8_t>(height); // 0 blanks the window
    if (display != nullptr && top == 0 && left == 0 && bottom == TEXT_ROWS - 1 && right == TEXT_COLUMNS - 1) {
        // Rows leave the bottom one by one as the screen moves up.
        for (int row = TEXT_ROWS - lines; row < TEXT_ROWS; ++row)
            display->whole_screen_scrolling(
                std::span<const Cell, TEXT_COLUMNS>(cells.data() + row * TEXT_COLUMNS, TEXT_COLUMNS));
    }
    for (int row = top; row <= bottom; ++row) {
        Cell* target = cells.data() + row * TEXT_COLUMNS + left;
        const int source_row = row + lines;
        if (source_row <= bottom) {
            std::copy_n(cells.data() + source_row * TEXT_COLUMNS + left, right - left + 1, target);
        } else {
            std::fill_n(target, right - left + 1, Cell{0x20, attribute});
        }
    }
    note_change();
}

void video_fill(uint16_t segment, uint16_t offset, Cell cell, uint16_t count) {
    (void)segment; // colour and monochrome segments reach the same cells here
    // Past the last cell there is no memory of the page to store into: the run stops there.
    const int first = std::min<int>(offset / CELL_BYTES, TEXT_CELLS);
    std::fill_n(cells.begin() + first, std::min<int>(TEXT_CELLS - first, count), cell);
    note_change();
}

std::span<Cell, TEXT_CELLS> video_memory(uint16_t segment) {
    (void)segment; // colour and monochrome segments reach the same cells here
    return cells;
}

void video_touched() { note_change(); }

CursorPosition video_cursor() { return cursor; }

void video_attach(DisplayBackend* backend) {
    display = backend;
    changed = true;
}

void video_present() {
    if (display != nullptr && changed) present_now();
}

void video_reset() {
    cells.fill(Cell{});
    cursor = {0, 0};
    changed = true;
}

} // namespace platform
