#include "backends/terminal_status_row.h"

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "backends/status_line.h"
#include "backends/terminal_curses.h"
#include "backends/terminal_screen.h"
#include "backends/terminal_size.h"
#include "virtual_pc/clock.h"
#include "virtual_pc/idle.h"
#include "virtual_pc/video.h"

namespace platform {
namespace {

// The status line changes with every block of a transfer; a person reads it at this pace.
constexpr int64_t STATUS_INTERVAL_MS = 200;

struct Row {
    bool on = false;
    bool pending = false; // a change held back by the interval
    std::string shown;
    int64_t drawn_at = INT64_MIN / 2;
};
Row row;

// The character at `at` of a UTF-8 text, moving `at` past it; a broken sequence reads as '?'.
wchar_t decode_utf8(const std::string& text, size_t& at) {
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

// Drawn only when its text changed, and not more often than a person can read it.
void draw() {
    row.pending = false;
    if (!row.on || LINES <= TEXT_ROWS || terminal_too_small()) return;
    const int64_t now = clock_ms();
    const std::string text = status_compose(status_now(), COLS);
    if (text == row.shown) return;
    if (now - row.drawn_at < STATUS_INTERVAL_MS) {
        row.pending = true; // drawn when the interval is over
        return;
    }
    row.shown = text;
    row.drawn_at = now;
    std::vector<cchar_t> line;
    line.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const wchar_t character = decode_utf8(text, i);
        const wchar_t shown = wcwidth(character) == 1 ? character : (character == 0xB7 ? L'-' : L'?');
        line.push_back(curses_cell(shown, A_REVERSE, 0));
    }
    mvadd_wchnstr(TEXT_ROWS, 0, line.data(), static_cast<int>(line.size()));
    terminal_screen_finish();
}

// When the row must be looked at again without any event: a change held back by the
// interval, or the end of a note.
int64_t due() {
    const int64_t held = row.pending ? row.drawn_at + STATUS_INTERVAL_MS : -1;
    const int64_t note_end = row.on ? status_note_ends_at() : -1;
    if (held < 0 || note_end < 0) return std::max(held, note_end);
    return std::min(held, note_end);
}

} // namespace

void terminal_status_row_start(bool on) {
    row.on = on;
    // The status line has no descriptor; the wait only draws it, and ends when it is due.
    if (on)
        idle_watch(IdleWatch{
            &row,
            [](void*) { draw(); },
            [](void*, int, pollfd&, int64_t& due_ms) { due_ms = due(); },
            [](void*, short) {},
        });
}

bool terminal_status_row_shown() { return row.on && LINES > TEXT_ROWS && !terminal_too_small(); }

void terminal_status_row_redraw() {
    row.shown.clear();
    row.drawn_at = INT64_MIN / 2;
    draw();
}

} // namespace platform
