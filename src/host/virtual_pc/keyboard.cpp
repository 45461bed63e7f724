/*
 * Holds keystrokes in a bounded queue between the console's key source and the program's reads.
 * keyboard_push adds at the back, past a filter that can admit a single character; the reading and
 * taking calls remove from the front and, through taken, restart a source that waits for room.
 */
#include "virtual_pc/keyboard.h"

#include <deque>
#include <optional>

#include "virtual_pc/idle.h"

namespace platform {
namespace {

std::deque<Keystroke> queue;
bool input_ended = false;
KeySource source = KeySource::typed;
void (*on_room)() = nullptr;

struct Admitting {
    uint8_t character;
    void (*dropped)();
    bool any_dropped;
};
std::optional<Admitting> admitting;

// After a key left the queue: a source waiting for room reads on once half of it is free, so
// it is not woken for every key taken.
void taken() {
    if (on_room == nullptr || keyboard_room() < KEYBOARD_CAPACITY / 2) return;
    void (*resume)() = on_room;
    // Cleared before the call, so resume runs once per request and may register itself again.
    on_room = nullptr;
    resume();
}

} // namespace

void keyboard_set_source(KeySource from) { source = from; }

KeySource keyboard_source() { return source; }

bool bios_key_available() { return !queue.empty(); }

Keystroke bios_read_key() {
    if (queue.empty()) return Keystroke{0, 0};
    Keystroke key = queue.front();
    queue.pop_front();
    taken();
    return key;
}

void keyboard_push(Keystroke key) {
    if (admitting && key.character != admitting->character) {
        // Only the first key refused under an admission calls dropped.
        if (!admitting->any_dropped && admitting->dropped != nullptr) admitting->dropped();
        admitting->any_dropped = true;
        return;
    }
    if (queue.size() >= KEYBOARD_CAPACITY) return;
    queue.push_back(key);
    idle_note_event();
}

std::size_t keyboard_queued() { return queue.size(); }

std::size_t keyboard_room() { return KEYBOARD_CAPACITY - queue.size(); }

void keyboard_when_room(void (*resume)()) { on_room = resume; }

void keyboard_admit_only(uint8_t character, void (*dropped)()) {
    // Repeating the same request keeps any_dropped, so a loop may call this each round without a
    // second notice.
    if (admitting && admitting->character == character && admitting->dropped == dropped) return;
    admitting = Admitting{character, dropped, false};
}

void keyboard_admit_all() { admitting.reset(); }

bool keyboard_take_through(uint8_t character) {
    for (auto key = queue.begin(); key != queue.end(); ++key) {
        if (key->character != character) continue;
        // Everything ahead of the match goes too: with a, b, Escape, c queued, taking through
        // Escape leaves c.
        queue.erase(queue.begin(), key + 1);
        taken();
        return true;
    }
    return false;
}

bool keyboard_take_next(uint8_t character) {
    if (queue.empty() || queue.front().character != character) return false;
    queue.pop_front();
    taken();
    return true;
}

void keyboard_end_of_input() {
    input_ended = true;
    // A descriptor at its end keeps polling as readable, which would end every idle wait at once.
    idle_watch_input(-1, nullptr);
}

bool keyboard_at_end() { return input_ended && queue.empty(); }

void keyboard_reset() {
    queue.clear();
    input_ended = false;
    source = KeySource::typed;
    on_room = nullptr;
    admitting.reset();
}

} // namespace platform
