// The keyboard: keystrokes as the BIOS delivers them, (character code, scan code), with "is a
// key waiting" and "read a key", and what the console may ask of the queue during a transfer.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

struct Keystroke {
    uint8_t character; // 00h for an extended key
    uint8_t scan;
};
constexpr std::size_t KEYBOARD_CAPACITY = 4096;
// Who gives the keys, which decides what becomes of keys that arrive while nothing asks for
// them (a transfer): a person typing as things happen, or a script, every key of which is meant.
enum class KeySource { typed, scripted };
KeySource keyboard_source();
bool bios_key_available(); // INT 16h function 01h
Keystroke bios_read_key(); // INT 16h function 00h; only after bios_key_available said yes
// From now on only keys whose character code is `character` are queued; the others are dropped
// as they are pushed, and the first of them dropped calls `dropped`. Setting the same filter
// again changes nothing. keyboard_admit_all ends it.
void keyboard_admit_only(uint8_t character, void (*dropped)());
void keyboard_admit_all();
// Takes the keys up to and including the first whose character code is `character`; true
// when there was one. With none waiting, the queue stays as it is (type-ahead is kept).
bool keyboard_take_through(uint8_t character);
// Takes the next key when its character code is `character`; true when it was.
bool keyboard_take_next(uint8_t character);
bool keyboard_at_end(); // ended and nothing left in the queue

} // namespace platform
