// The host process around the virtual PC: what is restored on every way out, the signals that
// end or stop the program, and failures that the screen does not show.
// Each owner of a host setting registers its restore action once; they run in reverse order on
// exit, on a signal that ends the program, and after a failed start. Signals are only noted in
// their handlers; the main flow acts on them in its idle wait (serve_signals).
// A failure comes back as platform/process.h says; between the host's own parts (never across
// the interface) the reason may be a `std::string& error` instead, the last parameter, and an
// invalid handle with `error` empty means "not yet" or "nothing" where a comment says so.
#pragma once
#include "platform/process.h"
#include <string>
#include <string_view>

namespace platform {

// While the program is stopped (SIGTSTP): `leave` gives the host its own settings back, and
// `retake` sets the program's up again (and redraws) when it continues, also after a SIGSTOP.
void while_stopped(void (*leave)(), void (*retake)());
// The last resort when the restores above cannot run (a second signal before the main flow
// could act on the first, a crash): `restore` must be async-signal-safe.
void at_emergency_restore(void (*restore)());

// SIGINT, SIGTERM, SIGHUP, SIGQUIT and the other signals that would end the program end it
// with 128 + N from the idle wait; SIGTSTP stops it there; SIGPIPE and SIGXFSZ are ignored, so a
// vanished peer or a file-size limit is seen as a failed write.
void install_exit_signals();
// `handler` for signal `number`, with no other signal blocked while it runs.
void catch_signal(int number, void (*handler)(int), int flags = 0);
[[noreturn]] void exit_for_signal();
// Readable once a signal asked the program to end: a wait outside the idle wait (the start-up
// connect) watches it to end at once.
int exit_signal_fd();
// The main flow's answer to the signals that came: ends the program, or stops it and takes the
// host back on return.
void serve_signals();

// The host's own failures and notices, composed in a string.
inline void report_failure(const std::string& message) { report_failure(message.c_str()); }
inline void report_notice(const std::string& message) { report_notice(message.c_str()); }

void failures_reset();                         // none reported yet; for tests
void write_stderr_line(std::string_view line); // "twinline: LINE", flushed; bytes outside 20h-7Eh as ?

} // namespace platform
