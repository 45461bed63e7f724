// Keyboard of the virtual PC: a queue of keystrokes, each a (character code, scan code) pair
// as the BIOS delivers them, with "is a key waiting" and "read a key". The queue holds at most
// KEYBOARD_CAPACITY keys; one pushed into a full queue is lost, as on a PC, so a source that must
// lose none pushes only while there is room (keyboard_room) and reads on when told.
// Back ends and tests push keystrokes; only the main flow reads them.
#pragma once
#include "platform/keyboard.h"
#include <cstddef>
#include <cstdint>

namespace platform {

void keyboard_set_source(KeySource source); // by the console back end; typed until then
void keyboard_push(Keystroke key);
std::size_t keyboard_queued();
std::size_t keyboard_room();
// `resume` runs once, on the main flow, when half the queue is free again: a source that
// stopped reading at a full queue reads on.
void keyboard_when_room(void (*resume)());

// The key source has no more keys to give (the end of a transcript's input): the idle wait
// stops watching it.
void keyboard_end_of_input();
void keyboard_reset();
} // namespace platform
