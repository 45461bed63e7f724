// The one wait of the program. Every wait loop calls idle_wait instead of spinning: it draws
// the screen, then sleeps until something may have changed (a key, a received byte, a line
// becoming writable, a signal, or a short timer), so an idle program uses no processor time.
#pragma once

namespace platform {

// Sleeps at most `limit_ms` (the safety timer, when nothing sooner is due). In virtual time
// (platform/clock.h) it does not sleep: the clock moves on by `limit_ms` instead.
void idle_wait(int limit_ms = 100);
// What the main flow does before it sleeps, also callable on its own: draws the screen and runs
// the hooks below (host lines hand their queued output to the host, as one batch).
void idle_flush();
void idle_before_sleep(void (*hook)());
// From any thread, or a signal handler: an event happened; a sleeping idle_wait returns.
void idle_wake();
// The console's key source: when `fd` is readable, idle_wait calls `pump` to fill the keyboard.
void idle_watch_input(int fd, void (*pump)());
// Descriptors whose readiness foretells an idle_wake from another thread: a host line's link,
// which its own thread reads. The sleeping main flow wakes on the same data as that thread, in
// parallel with it, instead of being woken by it afterwards; it then waits (briefly, without
// sleeping) for the event itself. `collect` fills up to `room` descriptors and returns how many;
// the one it replaces is returned.
using ForetellingCollector = int (*)(int* fds, int room);
ForetellingCollector idle_foretold_by(ForetellingCollector collect);
} // namespace platform
