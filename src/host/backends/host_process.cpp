#include "backends/host_process.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "backends/utf8.h"
#include "virtual_pc/idle.h"

namespace platform {
namespace {

struct Actions {
    std::array<void (*)(), 16> list{};
    int count = 0;
    void add(void (*action)()) {
        if (count < static_cast<int>(list.size())) list[count++] = action;
    }
    void run_last_first() const {
        for (int i = count; i > 0; --i) list[i - 1]();
    }
};

Actions restores;
Actions stop_leaves;
Actions stop_retakes;
Actions emergency_restores;
volatile std::sig_atomic_t signal_number = 0;
volatile std::sig_atomic_t stop_asked = 0;
volatile std::sig_atomic_t continued = 0;
bool exit_held = false;
bool failures_to_stderr = false;
bool any_failure = false;

// Signals whose default would end the program without a word; each ends it with 128 + N.
constexpr int EXIT_SIGNALS[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1,
                                SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU, SIGPWR};
// Faults: the host is put back as far as a signal handler can, then the default (a core) follows.
constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

int exit_pipe[2] = {-1, -1}; // read end, write end
// Made before main and before any thread, as the handlers may write to it from the start;
// without it such waits end by their own limit.
[[maybe_unused]] const int exit_pipe_made = pipe2(exit_pipe, O_NONBLOCK | O_CLOEXEC);

void run_restores() {
    while (restores.count > 0) restores.list[--restores.count]();
}

extern "C" void on_exit_signal(int number) {
    if (signal_number != 0) { // asked twice: leave at once, with what a handler may restore
        emergency_restores.run_last_first();
        _exit(128 + number);
    }
    signal_number = number;
    if (exit_pipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t written = write(exit_pipe[1], &byte, 1);
    }
    idle_wake(); // the main flow ends the program from its idle wait, outside the handler
}

extern "C" void on_job_signal(int number) {
    (number == SIGTSTP ? stop_asked : continued) = 1;
    idle_wake();
}

extern "C" void on_fault_signal(int number) {
    emergency_restores.run_last_first();
    std::signal(number, SIG_DFL);
    raise(number); // delivered once this handler returns (or at once, for a re-run fault)
}

// SIGTSTP's own default stops the whole process; the handler is put back once it goes on.
void stop_now() {
    std::signal(SIGTSTP, SIG_DFL);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
    raise(SIGTSTP); // an orphaned process group is not stopped: it simply goes on
    catch_signal(SIGTSTP, on_job_signal);
}

void retake_all() {
    continued = 0;
    for (int i = 0; i < stop_retakes.count; ++i) stop_retakes.list[i]();
}

} // namespace

void catch_signal(int number, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
}

void at_exit_restore(void (*restore)()) {
    [[maybe_unused]] static const bool registered = (std::atexit(run_restores) == 0);
    restores.add(restore);
}

void while_stopped(void (*leave)(), void (*retake)()) {
    stop_leaves.add(leave);
    stop_retakes.add(retake);
}

void at_emergency_restore(void (*restore)()) { emergency_restores.add(restore); }

void install_exit_signals() {
    for (int number : EXIT_SIGNALS) catch_signal(number, on_exit_signal);
    catch_signal(SIGTSTP, on_job_signal);
    catch_signal(SIGCONT, on_job_signal, SA_RESTART);
    for (int number : FAULT_SIGNALS) {
        // A sanitizer or debugger that took a fault signal first keeps it.
        struct sigaction current {};
        if (sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            catch_signal(number, on_fault_signal, SA_RESETHAND | SA_NODEFER);
    }
    std::signal(SIGPIPE, SIG_IGN); // a vanished peer is seen as a write error, not a death
    std::signal(SIGXFSZ, SIG_IGN); // a file-size limit is a failed write (EFBIG), as a full disk
}

bool exit_requested() { return signal_number != 0; }

void exit_for_signal() { std::exit(128 + signal_number); }

int exit_signal_fd() { return exit_pipe[0]; }

void serve_signals() {
    if (signal_number != 0 && !exit_held) exit_for_signal();
    if (stop_asked != 0) {
        stop_asked = 0;
        stop_leaves.run_last_first();
        stop_now();
        retake_all();
    } else if (continued != 0) {
        retake_all(); // stopped by SIGSTOP: the host may have changed meanwhile
    }
    if (signal_number != 0 && !exit_held) exit_for_signal(); // asked to end while stopped
}

void hold_exit_signals() { exit_held = true; }

void release_exit_signals() {
    exit_held = false;
    if (signal_number != 0) exit_for_signal();
}

void report_failure(const char* message) {
    any_failure = true;
    if (failures_to_stderr) write_stderr_line(message);
}

void report_notice(const char* message) {
    if (failures_to_stderr) write_stderr_line(message);
}

void write_stderr_line(std::string_view line) {
    // Peer text (a received name) must not act on the user's terminal.
    const std::string shown = shown_safely(line, false);
    std::fprintf(stderr, "twinline: %s\n", shown.c_str());
    std::fflush(stderr);
}

void set_failures_to_stderr(bool on) { failures_to_stderr = on; }

bool failures_reported() { return any_failure; }

void failures_reset() { any_failure = false; }

// The C library's exit writes out and closes the streams and runs run_restores, registered
// with atexit.
void exit_program(int status) { std::exit(status); }

} // namespace platform
