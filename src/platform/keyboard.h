// Keyboard of the virtual PC: a queue of keystrokes, each a (character code, scan code) pair
// as the BIOS delivers them, with "is a key waiting" and "read a key". The queue holds at most
// KEYBOARD_CAPACITY keys; one pushed into a full queue is lost, as on a PC, so a source that must
// lose none pushes only while there is room (keyboard_room) and reads on when told.
// Back ends and tests push keystrokes; only the main flow reads them.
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
void keyboard_set_source(KeySource source); // by the console back end; typed until then
KeySource keyboard_source();

bool bios_key_available();  // INT 16h function 01h
Keystroke bios_read_key();  // INT 16h function 00h; only after bios_key_available said yes

void keyboard_push(Keystroke key);
std::size_t keyboard_queued();
std::size_t keyboard_room();
// `resume` runs once, on the main flow, when half the queue is free again: a source that
// stopped reading at a full queue reads on.
void keyboard_when_room(void (*resume)());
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
// The key source has no more keys to give (the end of a transcript's input): the idle wait
// stops watching it.
void keyboard_end_of_input();
bool keyboard_at_end(); // ended and nothing left in the queue
void keyboard_reset();
} // namespace platform
