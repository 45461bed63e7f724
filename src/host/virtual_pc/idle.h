// The one wait of the program, the processor's halt. Every wait loop calls idle_wait instead of
// spinning: it draws the screen, then sleeps in one poll until something may have changed (a
// key, a host line readable or writable, a line's retry time, a signal), and serves what came
// on the main flow: keys go to the keyboard, received bytes to their UART, whose interrupts
// run here. An idle program uses no processor time.
#pragma once
#include "platform/idle.h"
#include <poll.h>

#include <cstdint>

namespace platform {

// What the main flow does before it sleeps, also callable on its own: draws the screen and has
// every watch write out what it queued, so a block goes to the host in one write.
void idle_flush();
// Async-signal-safe, and safe from another thread: a sleeping idle_wait returns.
void idle_wake();
// From the main flow: a key was queued or an interrupt taken. When it happens while a wait
// draws the screen and runs its hooks, that wait does not sleep.
void idle_note_event();
// The console's key source: when `fd` is readable, idle_wait calls `pump` to fill the keyboard.
void idle_watch_input(int fd, void (*pump)());

// A host descriptor that the idle wait serves, such as a host line's link.
struct IdleWatch {
    void* owner;
    void (*flush)(void* owner); // from idle_flush
    // Before the wait: the descriptor and events to wait for (`fd.fd` left at -1: none), and
    // the clock time at which `serve` is due anyway (left at -1: none). `line_bytes_awaited`
    // is idle_wait's (at least 1), for a line that may let that many gather before it wakes.
    void (*prepare)(void* owner, int line_bytes_awaited, pollfd& fd, int64_t& due_ms);
    // After the wait: what the descriptor reported (0 when only its time came or nothing did).
    void (*serve)(void* owner, short revents);
};
void idle_watch(const IdleWatch& watch);
void idle_unwatch(void* owner);

} // namespace platform
