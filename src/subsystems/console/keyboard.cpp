// Keyboard input by polling: an ordinary key gives its character code, an extended key (character
// code 00h) the key code that scan_code_table pairs with its scan code, or KEY_NONE. Keys that
// come during a transfer are the user's Escape or nothing: what else a person types then was
// not meant for the prompt that follows.
#include "console/console.h"

#include <cstddef>

#include "platform/idle.h"
#include "platform/keyboard.h"
#include "platform/status.h"

namespace console {

namespace {

constexpr uint8_t TABLE_END = 0xFF;
constexpr int FUNCTION_KEYS = 10;

bool input_ended = false;

// Adds one run of ten function keys, whose scan codes and key codes both ascend by one.
constexpr void add_function_run(ScanCodeTable& table, int& at, uint8_t first_scan, KeyCode first_code) {
    for (int key = 0; key < FUNCTION_KEYS; ++key) {
        table[at++] = static_cast<uint8_t>(first_scan + key);
        table[at++] = static_cast<uint8_t>(first_code + key);
    }
}

constexpr ScanCodeTable build_scan_code_table() {
    ScanCodeTable table{};
    int at = 0;
    add_function_run(table, at, 0x3B, KEY_F1);
    add_function_run(table, at, 0x5E, KEY_CTRL_F1);
    // The cursor block, scan codes 47h to 53h in order.
    constexpr KeyCode cursor_block[] = {
        KEY_HOME,      // 47h
        KEY_UP,        // 48h
        KEY_PGUP,      // 49h
        KEY_PAD_MINUS, // 4Ah
        KEY_LEFT,      // 4Bh
        KEY_NONE,      // 4Ch, keypad centre
        KEY_RIGHT,     // 4Dh
        KEY_PAD_PLUS,  // 4Eh
        KEY_END,       // 4Fh
        KEY_DOWN,      // 50h
        KEY_PGDN,      // 51h
        KEY_INS,       // 52h
        KEY_DEL,       // 53h
    };
    uint8_t scan = 0x47;
    for (KeyCode code : cursor_block) {
        table[at++] = scan++;
        table[at++] = code;
    }
    add_function_run(table, at, 0x68, KEY_ALT_F1);
    table[at++] = TABLE_END;
    return table;
}

void note_keys_not_kept() { platform::status_note(platform::Note::keys_not_kept); }

} // namespace

constinit const ScanCodeTable scan_code_table = build_scan_code_table();

KeyCode key_poll() {
    if (!platform::bios_key_available()) return KEY_NONE;
    const platform::Keystroke key = platform::bios_read_key();
    if (key.character != 0x00) return key.character;
    for (std::size_t i = 0; scan_code_table[i] != TABLE_END; i += 2) {
        if (scan_code_table[i] == key.scan) return scan_code_table[i + 1];
    }
    return KEY_NONE; // an unlisted extended key is read and lost
}

bool key_escape_waiting() {
    if (platform::keyboard_source() == platform::KeySource::scripted)
        return platform::keyboard_take_next(KEY_ESC);
    return platform::keyboard_take_through(KEY_ESC);
}

void key_transfer_runs(bool runs) {
    if (platform::keyboard_source() == platform::KeySource::scripted) return;
    if (runs) {
        platform::keyboard_admit_only(KEY_ESC, note_keys_not_kept);
    } else {
        platform::keyboard_admit_all();
    }
}

bool key_pending() { return platform::bios_key_available(); }

KeyCode key_wait() {
    for (;;) {
        const KeyCode key = key_poll();
        if (key != KEY_NONE) return key;
        // A skipped key may have more behind it: poll again at once. Only an empty queue waits.
        if (platform::bios_key_available()) continue;
        // No key will come: the line being edited ends, and its caller sees why.
        if (platform::keyboard_at_end()) {
            input_ended = true;
            return KEY_ENTER;
        }
        platform::idle_wait();
    }
}

bool key_input_ended() { return input_ended; }

void key_state_reset() { input_ended = false; }

} // namespace console
