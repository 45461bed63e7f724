// The single-line editor: edits a fixed-width field of the caller's buffer in place, in overwrite
// mode, and returns the key that ended editing. The cursor column is always column + pos.
#include "console/console.h"

#include <cstring>

namespace console {

namespace {

bool ends_editing(KeyCode key) {
    switch (key) {
    case KEY_ENTER:
    case KEY_LINEFEED: // also KEY_DOWN
    case KEY_HOME:
    case KEY_UP:
    case KEY_PGUP:
    case KEY_END:
    case KEY_PGDN: return true;
    default: return false;
    }
}

bool is_typable(KeyCode key) { return key >= 0x20 && key <= 0x7E; }

} // namespace

KeyCode edit_line(char* buffer, int16_t row, int16_t column, uint16_t width, bool* full_field_ignored) {
    const int field = width;
    bool ignored = false;

    // Show what the buffer holds; the cells right of it are left as they are.
    screen_goto(row, column);
    screen_print(buffer);
    screen_goto(row, column);

    // Pad the field with spaces so that every position can be typed over or stepped past.
    int end = static_cast<int>(std::strlen(buffer));
    while (end < field) buffer[end++] = ' ';
    buffer[end] = '\0';

    int pos = 0;
    KeyCode key;
    for (;;) {
        key = key_wait();
        if (ends_editing(key)) break;
        if (key == KEY_BACKSPACE) { // also KEY_LEFT: moves only, erases nothing
            if (pos > 0) --pos;
        } else if (key == KEY_RIGHT) { // never past the field's last character position
            if (pos < field - 1) ++pos;
        } else if (is_typable(key) && pos < field) { // overwrite; there is no insert mode
            screen_put_char(key);
            buffer[pos++] = static_cast<char>(key);
        } else if (is_typable(key)) {
            ignored = true;
        }
        screen_goto(row, static_cast<int16_t>(column + pos));
    }

    // Cut the trailing spaces; those before and between words stay.
    int last = field - 1;
    while (last >= 0 && buffer[last] == ' ') --last;
    buffer[last + 1] = '\0';
    if (full_field_ignored != nullptr) *full_field_ignored = ignored;
    return key;
}

} // namespace console
