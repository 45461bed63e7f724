/*
 * Passes keystrokes from a key source to their reader, first in, first out, with no lock of its
 * own. Ending the input leaves queued keys readable, so keyboard_at_end turns true only once the
 * last is taken.
 */
#include "platform/keyboard.h"

#include <deque>

#include "platform/idle.h"

namespace platform {
namespace {

std::deque<Keystroke> queue;
bool input_ended = false;

} // namespace

bool bios_key_available() { return !queue.empty(); }

Keystroke bios_read_key() {
    if (queue.empty()) return Keystroke{0, 0};
    Keystroke key = queue.front();
    queue.pop_front();
    return key;
}

void keyboard_push(Keystroke key) {
    queue.push_back(key);
    idle_note_event();
}

bool keyboard_take_through(uint8_t character) {
    for (auto key = queue.begin(); key != queue.end(); ++key) {
        if (key->character != character) continue;
        // erase stops before its second iterator, hence the + 1: taking B from A B C leaves C.
        queue.erase(queue.begin(), key + 1);
        return true;
    }
    return false;
}

void keyboard_end_of_input() {
    input_ended = true;
    idle_watch_input(-1, nullptr);
}

bool keyboard_at_end() { return input_ended && queue.empty(); }

void keyboard_reset() {
    queue.clear();
    input_ended = false;
}

} // namespace platform
