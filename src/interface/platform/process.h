// The process the program runs in: failures the screen does not show, the signals that ask it
// to end, what is put back on the way out, and the way out itself. The program ends itself
// only through exit_program (Depart, also at a script's end of input); the end for a signal
// and for a failed start belongs to the host.
//
// Failures, one convention for every call of this interface that can fail: it returns whether
// it worked (false, or a null handle) and sets its last parameter, `const char*& reason`, to
// why in a few words ("No such file or directory", "the file there is read-only"): static
// text, or text in a buffer of the host's that stays valid until the next call that fails. The
// caller puts the reason into its own message; the interface reports nothing on its own. A call
// that can also mean "not yet" or "nothing" says in its comment how that looks.
#pragma once

namespace platform {

// Run once on every way out: exit_program, a signal that ends the program, a failed start.
void at_exit_restore(void (*restore)());
bool exit_requested();
// While a transfer runs, a signal that would end the program only asks it to: the transfer sees
// exit_requested() in its waits, tells the peer it stops, and lets go; a second signal still
// ends the program at once. Letting go ends the program (128 + N) if a signal came meanwhile.
void hold_exit_signals();
void release_exit_signals();
// A failure the screen does not show: written to stderr as one line when the console is a
// transcript, and remembered so the end of input exits with status 1.
void report_failure(const char* message);
// What the user should hear of, that the screen does not show and that is no failure (a file
// replaced): on stderr as one line wherever a failure would be, the exit status left as it is.
void report_notice(const char* message);
void set_failures_to_stderr(bool on); // failures and notices
bool failures_reported();
// Ends the program with `status`: every file still open is written out and closed, and the
// restores registered with at_exit_restore run (last registered first).
[[noreturn]] void exit_program(int status);

} // namespace platform
