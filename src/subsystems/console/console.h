// The console: an 80 x 25 teletype screen whose output enters on the bottom row and scrolls up,
// keyboard input by polling with function and cursor keys translated to one-byte key codes,
// and a single-line editor. All screen output goes through these operations; the cursor is the
// console's own (ScreenState), never read back from the display.
#pragma once
#include <array>
#include <cstdint>

namespace console {

constexpr int SCREEN_COLUMNS = 80;
constexpr int SCREEN_ROWS = 25;

struct ScreenState {
    int16_t row = 24;
    int16_t column = 0;
    uint16_t page = 0;
    uint16_t attribute = 0x07;
    uint16_t video_segment = 0xB800;
};
ScreenState& screen_state();
void screen_state_reset(); // the start values again; for tests

// Control codes inside screen_print strings.
constexpr uint8_t SCR_GOTO = 0x01; // followed by a row byte and a column byte
constexpr uint8_t SCR_CLEAR_EOS = 0x02;
constexpr uint8_t SCR_NEWLINE = 0x03;
constexpr uint8_t SCR_CLEAR_EOL = 0x04;
constexpr uint8_t SCR_CLEAR = 0xFF;

using KeyCode = uint8_t;
constexpr KeyCode KEY_NONE = 0x00;
constexpr KeyCode KEY_BACKSPACE = 0x08;
constexpr KeyCode KEY_LEFT = 0x08;
constexpr KeyCode KEY_LINEFEED = 0x0A;
constexpr KeyCode KEY_DOWN = 0x0A;
constexpr KeyCode KEY_ENTER = 0x0D;
constexpr KeyCode KEY_ESC = 0x1B;
constexpr KeyCode KEY_PAD_MINUS = 0x2A;
constexpr KeyCode KEY_PAD_PLUS = 0x2B;
constexpr KeyCode KEY_HOME = 0x84;
constexpr KeyCode KEY_UP = 0x85;
constexpr KeyCode KEY_PGUP = 0x86;
constexpr KeyCode KEY_RIGHT = 0x87;
constexpr KeyCode KEY_INS = 0x88;
constexpr KeyCode KEY_DEL = 0x89;
constexpr KeyCode KEY_END = 0x90;
constexpr KeyCode KEY_PGDN = 0x91;
constexpr KeyCode KEY_F1 = 0xF1, KEY_F2 = 0xF2, KEY_F3 = 0xF3, KEY_F4 = 0xF4, KEY_F5 = 0xF5, KEY_F6 = 0xF6,
                  KEY_F7 = 0xF7, KEY_F8 = 0xF8, KEY_F9 = 0xF9, KEY_F10 = 0xFA;
constexpr KeyCode KEY_CTRL_F1 = 0xD1, KEY_CTRL_F2 = 0xD2, KEY_CTRL_F3 = 0xD3, KEY_CTRL_F4 = 0xD4,
                  KEY_CTRL_F5 = 0xD5, KEY_CTRL_F6 = 0xD6, KEY_CTRL_F7 = 0xD7, KEY_CTRL_F8 = 0xD8,
                  KEY_CTRL_F9 = 0xD9, KEY_CTRL_F10 = 0xDA;
constexpr KeyCode KEY_ALT_F1 = 0xE1, KEY_ALT_F2 = 0xE2, KEY_ALT_F3 = 0xE3, KEY_ALT_F4 = 0xE4,
                  KEY_ALT_F5 = 0xE5, KEY_ALT_F6 = 0xE6, KEY_ALT_F7 = 0xE7, KEY_ALT_F8 = 0xE8,
                  KEY_ALT_F9 = 0xE9, KEY_ALT_F10 = 0xEA;

// (scan code, key code) pairs in four runs: F1-F10, Ctrl+F1-F10, the cursor block 47h-53h,
// Alt+F1-F10; then the terminator FFh in the scan-code place.
constexpr int SCAN_CODE_PAIRS = 43;
using ScanCodeTable = std::array<uint8_t, SCAN_CODE_PAIRS * 2 + 1>;
extern const ScanCodeTable scan_code_table;

void screen_init();
void screen_put_char(uint8_t ch);
void screen_print(const char* text); // NUL-terminated; control codes act
void screen_newline();
void screen_print_line(const char* text);
void screen_goto(int16_t row, int16_t column); // clamped to the screen
void screen_clear();
void screen_clear_eos();
void screen_clear_eol();
void screen_print_long(int64_t value); // 64-bit so byte counts past 2 GiB print right

KeyCode key_poll(); // KEY_NONE at once when no key waits
bool key_pending(); // a key waits for key_poll (it may still translate to KEY_NONE)
// Never KEY_NONE. When the key source has ended (a script's input ran out), KEY_ENTER at once,
// as if pressed, and key_input_ended() says so from then on.
KeyCode key_wait();
bool key_input_ended();
void key_state_reset(); // input not ended; for tests
// For the transfer's waits: whether the user abandons it, the Escape then taken. Typed keys:
// an Escape among the waiting keys, taken with those before it. A script's: only an Escape
// that is the next key, so one meant for a later Talk stays where it is. Other keys wait on
// for the next prompt.
bool key_escape_waiting();
// A transfer runs (from its first byte, or from Talk's end on an announcement, to its outcome)
// or has ended. Typed keys other than Escape that come meanwhile were not typed for the prompt
// that follows: they are dropped as they come, with one note on the status line. A script's
// keys are all kept, in order.
void key_transfer_runs(bool runs);
// Edits the first `width` bytes of `buffer` (which holds width + 1) in place at (row, column);
// returns the key that ended editing. `full_field_ignored`, when given, says whether a typed
// character was ignored because the field was full: the line is not all that was typed.
KeyCode edit_line(char* buffer, int16_t row, int16_t column, uint16_t width,
                  bool* full_field_ignored = nullptr);

} // namespace console
