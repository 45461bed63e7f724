// Keyboard of the virtual PC: a queue of keystrokes, each a (character code, scan code) pair
// as the BIOS delivers them, with "is a key waiting" and "read a key".
// Back ends and tests push keystrokes; only the main flow reads them.
#pragma once
#include <cstdint>

namespace platform {

struct Keystroke {
    uint8_t character; // 00h for an extended key
    uint8_t scan;
};

bool bios_key_available();  // INT 16h function 01h
Keystroke bios_read_key();  // INT 16h function 00h; only after bios_key_available said yes

void keyboard_push(Keystroke key);
// Takes the keys up to and including the first whose character code is `character`; true
// when there was one. With none waiting, the queue stays as it is (type-ahead is kept).
bool keyboard_take_through(uint8_t character);
// The key source has no more keys to give (the end of a transcript's input): the idle wait
// stops watching it.
void keyboard_end_of_input();
bool keyboard_at_end(); // ended and nothing left in the queue
void keyboard_reset();
} // namespace platform
