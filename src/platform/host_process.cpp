/*
 * Ends the process through std::exit so that the registered restores run. The signal handler only
 * records the number and wakes the idle wait; the main flow later calls exit_for_signal, and its
 * std::exit reaches run_restores through atexit, as the one in end_of_input does. Reported
 * failures are remembered apart from this and decide the status end_of_input gives.
 */
#include "platform/host_process.h"

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "platform/idle.h"

namespace platform {
namespace {

std::array<void (*)(), 16> restores{};
int restore_count = 0;
bool restores_run = false;
volatile std::sig_atomic_t signal_number = 0;
bool failures_to_stderr = false;
bool any_failure = false;

void run_restores() {
    if (restores_run) return;
    restores_run = true;
    while (restore_count > 0) restores[--restore_count]();
}

extern "C" void on_exit_signal(int number) {
    // _exit skips atexit handlers, so run_restores is not reached on this path; a second SIGINT
    // gives status 130.
    if (signal_number != 0) _exit(128 + number); // asked twice: leave at once
    signal_number = number;
    idle_wake(); // the main flow ends the program from its idle wait, outside the handler
}

} // namespace

void at_exit_restore(void (*restore)()) {
    // The static initialiser registers run_restores on the first call alone, however many actions
    // are added later.
    static const bool registered = (std::atexit(run_restores) == 0);
    (void)registered;
    if (restore_count < static_cast<int>(restores.size())) restores[restore_count++] = restore;
}

void install_exit_signals() {
    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN); // a vanished peer is seen as a write error, not a death
}

bool exit_requested() { return signal_number != 0; }

void exit_for_signal() { std::exit(128 + signal_number); }

void report_failure(std::string_view message) {
    any_failure = true;
    if (failures_to_stderr) {
        // The precision bounds the read, since a string_view need not end in a null byte.
        std::fprintf(stderr, "twinline: %.*s\n", static_cast<int>(message.size()), message.data());
        std::fflush(stderr);
    }
}

void set_failures_to_stderr(bool on) { failures_to_stderr = on; }

bool failures_reported() { return any_failure; }

void end_of_input() { std::exit(any_failure ? 1 : 0); }

} // namespace platform
