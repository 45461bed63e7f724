// The terminal's keys as PC keystrokes: what ncurses reports (characters, KEY_* codes) becomes
// the (character code, scan code) pairs a PC keyboard delivers; keys a PC lacks give nothing.
// Call teach_terminal_keys once after the terminal is taken, before the first key is read.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "virtual_pc/keyboard.h"

namespace platform {

// One key as ncurses reports it: a character, or a KEY_* code (function_key).
struct TerminalKey {
    bool function_key;
    uint32_t code;
};

// The PC keystrokes for keys read together. ESC followed at once by a function key is that key
// with Alt; ESC followed by a printable character (Alt+key) or by the rest of an escape
// sequence that ncurses did not recognise is dropped, as is every key a PC keyboard lacks.
std::vector<Keystroke> translate_terminal_keys(std::span<const TerminalKey> keys);

// Tells ncurses the xterm-style sequences (modified function keys, cursor and keypad keys) that
// the terminal's description lacks, so they arrive as keys and not as typed characters.
void teach_terminal_keys();

} // namespace platform
