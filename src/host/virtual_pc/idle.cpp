#include "virtual_pc/idle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "backends/host_process.h"
#include "virtual_pc/clock.h"
#include "virtual_pc/video.h"

namespace platform {
namespace {

// The wake-up that a signal handler (or a test's own thread) can give: a pipe, counted so that
// only the first waker of a sleep writes to it.
std::atomic<unsigned> events{0};
std::atomic<bool> sleeping{false};
unsigned events_seen = 0;
unsigned main_flow_events = 0;
int wake_pipe[2] = {-1, -1}; // read end, write end

int input_fd = -1;
void (*input_pump)() = nullptr;
// Never destroyed: a line may be closed by an exit action, after static destructors ran.
std::vector<IdleWatch>& watches = *new std::vector<IdleWatch>;

// Made before main and before any thread, so idle_wake never races its creation; without it
// only events that poll sees end a wait.
[[maybe_unused]] const int wake_pipe_made = pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC);

// The watches as a flush or a wait began, copied because serving one may add or remove
// another; each copy is kept from call to call, so that a wait allocates nothing.
std::vector<IdleWatch>& flushed = *new std::vector<IdleWatch>;
std::vector<IdleWatch>& served = *new std::vector<IdleWatch>;
std::vector<pollfd>& fds = *new std::vector<pollfd>;

} // namespace

void idle_flush() {
    video_present();
    flushed = watches;
    for (const IdleWatch& watch : flushed) watch.flush(watch.owner);
}

void idle_wait(int limit_ms, int line_bytes_awaited) {
    const unsigned events_before = main_flow_events;
    idle_flush();
    serve_signals();

    // One poll for everything: the wake pipe, the key source, then each watch's descriptor.
    served = watches;
    const int bytes_awaited = std::max(line_bytes_awaited, 1);
    fds.assign({{wake_pipe[0], POLLIN, 0}, {input_fd, POLLIN, 0}});
    int64_t due = -1;
    for (const IdleWatch& watch : served) {
        pollfd fd{-1, 0, 0};
        int64_t watch_due = -1;
        watch.prepare(watch.owner, bytes_awaited, fd, watch_due);
        fds.push_back(fd);
        if (watch_due >= 0 && (due < 0 || watch_due < due)) due = watch_due;
    }
    int timeout = limit_ms < 0 ? -1 : limit_ms;
    if (due >= 0) {
        const int until_due = static_cast<int>(std::clamp<int64_t>(due - clock_ms(), 0, 60'000));
        timeout = timeout < 0 ? until_due : std::min(timeout, until_due);
    }
    const bool virtual_time = clock_is_virtual();

    // Sleep only if nothing was signalled since the last wait; a waker checks `sleeping` after
    // counting its event, so one of the two always sees the other.
    sleeping.store(true);
    const bool awake = events.load() != events_seen || main_flow_events != events_before || virtual_time;
    poll(fds.data(), fds.size(), awake ? 0 : timeout);
    sleeping.store(false);
    events_seen = events.load();

    const bool woken = fds[0].revents != 0;
    char sink[64];
    while (woken && read(wake_pipe[0], sink, sizeof sink) > 0) {}
    // A wake-up may come from the key source itself (a terminal resized), so its pump runs
    // then too; it reads nothing when nothing is there.
    if (input_pump != nullptr && (woken || fds[1].revents != 0)) input_pump();
    for (size_t i = 0; i < served.size(); ++i) served[i].serve(served[i].owner, fds[i + 2].revents);

    // Virtual time passes only for a wait that nothing ended early, as a halted processor's would.
    if (virtual_time && timeout > 0 && main_flow_events == events_before && !woken) clock_advance(timeout);
    serve_signals();
}

void idle_wake() {
    events.fetch_add(1);
    // Only the first waker writes; the main flow clears `sleeping` itself once awake.
    if (sleeping.exchange(false) && wake_pipe[1] >= 0) {
        const char byte = 1;
        // A full pipe already holds a wake-up; nothing is lost when this write fails.
        [[maybe_unused]] ssize_t written = write(wake_pipe[1], &byte, 1);
    }
}

void idle_note_event() { ++main_flow_events; }

void idle_watch_input(int fd, void (*pump)()) {
    input_fd = fd;
    input_pump = pump;
}

void idle_watch(const IdleWatch& watch) { watches.push_back(watch); }

void idle_unwatch(void* owner) {
    std::erase_if(watches, [owner](const IdleWatch& watch) { return watch.owner == owner; });
}

} // namespace platform
