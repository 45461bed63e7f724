#include "platform/idle.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/host_process.h"
#include "platform/video.h"

namespace platform {
namespace {

// A safety net only: every wait is woken by the event it waits for.
constexpr int TIMER_MS = 100;
// How long a foretold event may take to follow its descriptor's readiness; its thread woke
// with us, so it is normally a few microseconds.
constexpr auto FORETOLD_LIMIT = std::chrono::milliseconds(1);
constexpr int MAX_FORETELLING = 4;

std::atomic<unsigned> events{0};
std::atomic<bool> sleeping{false};
unsigned events_seen = 0;
int input_fd = -1;
void (*hooks[4])() = {};
int hook_count = 0;
void (*input_pump)() = nullptr;
ForetellingCollector collect_foretelling = nullptr;
// Cleared when a foretelling descriptor woke us and no event followed (a line that hung up, a
// descriptor number reused): until the next event, only the wake pipe ends a wait.
bool foretelling_trusted = true;

int wake_read_fd = -1;
int wake_write_fd = -1;

void make_wake_pipe() {
    if (wake_read_fd >= 0) return;
    int fds[2];
    if (pipe(fds) != 0) return; // without it the timer still ends every wait
    for (int fd : fds) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    wake_read_fd = fds[0];
    wake_write_fd = fds[1];
}

// Built before main and before any thread, so idle_wake never races its creation.
[[maybe_unused]] const bool wake_pipe_ready = (make_wake_pipe(), true);

// The descriptor's own thread woke with us and is delivering: wait for it without sleeping,
// giving the processor away now and then in case that thread needs ours.
void await_foretold_event() {
    const auto until = std::chrono::steady_clock::now() + FORETOLD_LIMIT;
    for (;;) {
        for (int spin = 0; spin < 64; ++spin) {
            if (events.load() != events_seen) return;
            spin_pause();
        }
        if (std::chrono::steady_clock::now() >= until) {
            foretelling_trusted = false;
            return;
        }
        std::this_thread::yield();
    }
}

void drain_wake_pipe() {
    char sink[64];
    while (read(wake_read_fd, sink, sizeof sink) > 0) {
    }
}

} // namespace

void idle_flush() {
    video_present();
    for (int i = 0; i < hook_count; ++i) hooks[i]();
}

void idle_before_sleep(void (*hook)()) {
    if (hook_count < static_cast<int>(std::size(hooks))) hooks[hook_count++] = hook;
}

void idle_wait(int limit_ms) {
    idle_flush();
    serve_signals();
    if (limit_ms > TIMER_MS) limit_ms = TIMER_MS;
    if (limit_ms < 0) limit_ms = 0;
    // Virtual time: look at everything without sleeping, then let the time pass.
    const bool virtual_time = clock_is_virtual();

    // Sleep only if nothing happened since the caller last looked; the wakers check
    // `sleeping` after counting their event, so one of the two always sees the other.
    sleeping.store(true);
    if (events.load() == events_seen) {
        pollfd fds[2 + MAX_FORETELLING] = {{wake_read_fd, POLLIN, 0}, {input_fd, POLLIN, 0}};
        const nfds_t fixed = input_fd >= 0 ? 2 : 1;
        nfds_t count = fixed;
        if (collect_foretelling != nullptr && foretelling_trusted) {
            int foretelling[MAX_FORETELLING];
            const int found = collect_foretelling(foretelling, MAX_FORETELLING);
            for (int i = 0; i < found; ++i) fds[count++] = {foretelling[i], POLLIN, 0};
        }
        if (poll(fds, count, virtual_time ? 0 : limit_ms) > 0) {
            sleeping.store(false); // awake: a waker need not write to the pipe any more
            const bool woken = fds[0].revents != 0;
            if (woken) drain_wake_pipe();
            // A wake-up may come from the key source itself (a terminal resized), so its pump
            // runs then too; it reads nothing when nothing is there.
            if (input_pump != nullptr && (woken || (fixed == 2 && fds[1].revents != 0))) input_pump();
            bool foretold = false;
            for (nfds_t i = fixed; i < count; ++i) foretold |= fds[i].revents != 0;
            if (foretold && !woken) await_foretold_event();
        }
    }
    sleeping.store(false);
    const unsigned now_seen = events.load();
    if (now_seen != events_seen) foretelling_trusted = true;
    events_seen = now_seen;
    if (virtual_time) clock_advance(limit_ms);
    serve_signals();
}

void idle_wake() {
    events.fetch_add(1);
    // Only the first waker writes; the main flow clears `sleeping` itself once awake.
    if (sleeping.exchange(false) && wake_write_fd >= 0) {
        const char byte = 1;
        // A full pipe already holds a wake-up; nothing is lost when this write fails.
        [[maybe_unused]] ssize_t written = write(wake_write_fd, &byte, 1);
    }
}

void idle_watch_input(int fd, void (*pump)()) {
    input_fd = fd;
    input_pump = pump;
}

ForetellingCollector idle_foretold_by(ForetellingCollector collect) {
    return std::exchange(collect_foretelling, collect);
}

} // namespace platform
