// The terminal's keys as PC keystrokes: what ncurses reports (characters, KEY_* codes) becomes
// the (character code, scan code) pairs a PC keyboard delivers; keys a PC lacks give nothing.
// The idle wait reads them from stdin into the keyboard. Call teach_terminal_keys once after the
// terminal is taken, before the first key is read; main flow only.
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

// From now on the idle wait reads the terminal's keys into the keyboard, the terminal's size
// caught up with first (terminal_size.h). When the terminal hangs up, the keyboard's input ends.
void read_terminal_keys();
// While held (the terminal is too small to show the screen), keys wait in the terminal unread,
// in order, and are taken once they are let go; Ctrl+C still ends the program meanwhile,
// through the terminal's own signal.
void hold_terminal_keys(bool held);

} // namespace platform
