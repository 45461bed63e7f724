// The host process around the virtual PC: what is restored on every way out, the signals that
// end the program, and failures that the screen does not show.
// Each owner of a host setting registers its restore action once; they run in reverse order on
// exit, on SIGINT/SIGTERM/SIGHUP, and after a failed start.
#pragma once
#include <string_view>

namespace platform {

void at_exit_restore(void (*restore)());
void install_exit_signals();
// A signal asked the program to end; the idle wait then exits with 128 + the signal number.
bool exit_requested();
[[noreturn]] void exit_for_signal();

// A failure the screen does not show: written to stderr as one line when the console is a
// transcript, and remembered so the end of input exits with status 1.
void report_failure(std::string_view message);
void set_failures_to_stderr(bool on);
bool failures_reported();

// The key source ended while the program waits for a command line: ends as Depart does.
[[noreturn]] void end_of_input();
} // namespace platform
