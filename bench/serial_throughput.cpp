// One-way throughput of the serial path: serial_put in one process, serial_get in another, each
// with its own driver and host line, (a) over a socket pair and (b) over an unthrottled
// twinline-cable. The driver drops a byte that finds its receive buffer full, so each run says
// how many bytes were lost; the paced runs let the receiver acknowledge a window that fits the
// buffer: 1000 bytes in the program's 1024-byte buffer, where every window costs a round trip,
// and 60000 bytes in the largest buffer the driver takes, where the path's own rate shows. The
// sending half is also timed alone, to show which half sets the pace.
//
// usage: bench_serial_throughput [BYTES [RUNS [CABLE]]]   (defaults: 8 MiB, 3, the built cable)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "backends/host_line.h"
#include "virtual_pc/idle.h"
#include "virtual_pc/uart.h"
#include "serial/serial_line.h"

namespace {

using Clock = std::chrono::steady_clock;

// How the receiver takes the stream: its buffer, and the bytes per acknowledgement (0: none).
struct Mode {
    const char* name;
    uint16_t buffer;
    size_t window;
};
constexpr Mode MODES[] = {
    {"unpaced", 1024, 0},
    {"ack per 1000 bytes", 1024, 1000},
    {"ack per 60000 bytes", 65535, 60000},
};
constexpr uint8_t ACK = 0x06;
constexpr auto SILENCE_LIMIT = std::chrono::seconds(1); // a receiver gives up after this
constexpr uint16_t BAUD = 9600; // a socket or pty ignores it; it is what the program uses

uint8_t byte_at(size_t index) { return static_cast<uint8_t>((index * 2654435761u) >> 24); }

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Outcome {
    uint64_t received = 0;
    uint64_t wrong = 0;      // bytes in the wrong place (only counted when none was lost)
    int64_t last_byte_ns = 0;
    bool stalled = false;    // paced sender: an acknowledgement never came
};

// serial_get with a limit: false when no byte comes for SILENCE_LIMIT.
bool get_byte(uint8_t& byte) {
    const auto deadline = Clock::now() + SILENCE_LIMIT;
    while (!serial::serial_pending()) {
        if (Clock::now() > deadline) return false;
        platform::idle_wait(100);
    }
    byte = serial::serial_get();
    return true;
}

Outcome receive(size_t total, size_t window) {
    Outcome outcome;
    std::vector<uint8_t> got;
    got.reserve(total);
    uint8_t byte = 0;
    while (got.size() < total && get_byte(byte)) {
        got.push_back(byte);
        outcome.last_byte_ns = now_ns();
        if (window != 0 && (got.size() % window == 0 || got.size() == total)) serial::serial_put(ACK);
    }
    outcome.received = got.size();
    if (got.size() == total)
        for (size_t i = 0; i < total; ++i) outcome.wrong += got[i] != byte_at(i);
    return outcome;
}

// Returns the time the first byte went out.
int64_t send(size_t total, size_t window, bool& stalled) {
    const int64_t start = now_ns();
    for (size_t sent = 0; sent < total;) {
        const size_t block = window != 0 ? std::min(window, total - sent) : total;
        for (size_t end = sent + block; sent < end; ++sent) serial::serial_put(byte_at(sent));
        uint8_t ack = 0;
        if (window != 0 && !get_byte(ack)) {
            stalled = true;
            break;
        }
    }
    // Bytes still queued go out now. Left for the close, they would reach the line after the
    // receiver has given up, and the cable would keep them for the next run's receiver.
    platform::idle_flush();
    return start;
}

// The far end of a run, named as a line ("fd:N" for an inherited descriptor, else a host line
// name). It runs as a fresh process image (this program again, with --receive): a forked copy
// would share the parent's wake-up pipe of the idle wait, and the two ends would steal each
// other's wake-ups.
platform::HostLinePtr open_end(const std::string& line_name) {
    platform::HostLinePtr line;
    if (line_name.starts_with("fd:")) {
        line = platform::host_line_from_fd(std::atoi(line_name.c_str() + 3), platform::uart_com1());
    } else {
        std::string error;
        line = platform::open_host_line(line_name, platform::uart_com1(), error);
        if (!line) std::fprintf(stderr, "%s\n", error.c_str());
    }
    return line;
}

// argv: --receive LINE TOTAL MODE READY_FD RESULT_FD
int receiver_main(char** argv) {
    platform::HostLinePtr line = open_end(argv[2]);
    if (!line) return 2;
    const size_t total = std::strtoull(argv[3], nullptr, 10);
    const Mode& mode = MODES[std::atoi(argv[4])];
    const int ready_fd = std::atoi(argv[5]);
    const int result_fd = std::atoi(argv[6]);
    serial::serial_open(0, BAUD, 8, 'N', 1, mode.buffer);
    const char go = 1;
    if (write(ready_fd, &go, 1) != 1) return 3;
    const Outcome got = receive(total, mode.window);
    if (write(result_fd, &got, sizeof got) != sizeof got) return 4;
    serial::serial_shutdown();
    return 0;
}

// A way between the two ends: before each run `prepare` gives the names of the sender's line
// and the receiver's.
struct Path {
    const char* name;
    std::function<std::pair<std::string, std::string>()> prepare;
    std::function<void()> after_start; // in the sender, once the receiver runs
};

bool run_once(const Path& path, size_t total, size_t mode_index, Outcome& outcome, double& seconds) {
    const Mode& mode = MODES[mode_index];
    int ready[2], result[2];
    if (pipe(ready) != 0 || pipe(result) != 0) return false;
    const auto [sender_line, receiver_line] = path.prepare();
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        close(ready[0]);
        close(result[0]);
        const std::string total_text = std::to_string(total), ready_text = std::to_string(ready[1]),
                          result_text = std::to_string(result[1]);
        execl("/proc/self/exe", "bench_serial_throughput", "--receive", receiver_line.c_str(),
              total_text.c_str(), std::to_string(mode_index).c_str(), ready_text.c_str(),
              result_text.c_str(), nullptr);
        _exit(127);
    }
    close(ready[1]);
    close(result[1]);
    path.after_start();
    char go = 0;
    bool ok = read(ready[0], &go, 1) == 1;
    platform::HostLinePtr line = ok ? open_end(sender_line) : nullptr;
    ok = ok && line;
    bool stalled = false;
    int64_t start = 0;
    if (ok) {
        serial::serial_open(0, BAUD, 8, 'N', 1, mode.buffer);
        start = send(total, mode.window, stalled);
    }
    ok = ok && read(result[0], &outcome, sizeof outcome) == sizeof outcome;
    outcome.stalled = stalled;
    int status = 0;
    waitpid(child, &status, 0);
    if (line) serial::serial_shutdown();
    line.reset();
    serial::serial_reset();
    platform::uart_com1().reset();
    close(ready[0]);
    close(result[0]);
    seconds = static_cast<double>(outcome.last_byte_ns - start) / 1e9;
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void run_series(const Path& path, size_t total, int runs) {
    for (size_t mode_index = 0; mode_index < std::size(MODES); ++mode_index) {
        for (int run = 1; run <= runs; ++run) {
            Outcome outcome;
            double seconds = 0;
            const char* mode = MODES[mode_index].name;
            if (!run_once(path, total, mode_index, outcome, seconds)) {
                std::printf("%-15s %-20s run %d: failed to run\n", path.name, mode, run);
                continue;
            }
            const double rate = seconds > 0 ? static_cast<double>(outcome.received) / seconds / 1e6 : 0;
            std::printf("%-15s %-20s run %d: %7.2f MB/s  received %llu of %zu, lost %llu%s%s\n",
                        path.name, mode, run, rate, static_cast<unsigned long long>(outcome.received),
                        total, static_cast<unsigned long long>(total - outcome.received),
                        outcome.wrong ? ", WRONG BYTES" : "", outcome.stalled ? ", sender stalled" : "");
            std::fflush(stdout);
        }
    }
}

double send_half_alone(size_t total) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
    platform::HostLinePtr line = platform::host_line_from_fd(ends[0], platform::uart_com1());
    serial::serial_open(0, BAUD, 8, 'N', 1, 1024);
    std::thread reader([&] {
        std::vector<uint8_t> sink(1 << 16);
        for (size_t got = 0; got < total;) {
            const ssize_t n = read(ends[1], sink.data(), sink.size());
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    });
    const auto start = Clock::now();
    for (size_t i = 0; i < total; ++i) serial::serial_put(byte_at(i));
    platform::idle_flush(); // the tail waits in the line's queue until the main flow would idle
    reader.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    serial::serial_shutdown();
    line.reset();
    serial::serial_reset();
    platform::uart_com1().reset();
    close(ends[1]);
    return static_cast<double>(total) / seconds / 1e6;
}

// twinline-cable with its two links in a fresh directory; stopped when this goes.
class Cable {
public:
    explicit Cable(const std::string& binary) {
        std::string pattern = (std::filesystem::temp_directory_path() / "twinline-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return;
        directory_ = pattern;
        link_a_ = directory_ + "/a";
        link_b_ = directory_ + "/b";
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
            close(out[0]);
            execl(binary.c_str(), binary.c_str(), link_a_.c_str(), link_b_.c_str(), nullptr);
            _exit(127);
        }
        close(out[1]);
        std::string said;
        pollfd wait{out[0], POLLIN, 0};
        char text[64];
        while (said.find("ready") == std::string::npos && poll(&wait, 1, 5000) > 0) {
            const ssize_t n = read(out[0], text, sizeof text);
            if (n <= 0) break;
            said.append(text, static_cast<size_t>(n));
        }
        close(out[0]);
        ready_ = said.find("ready") != std::string::npos;
    }
    ~Cable() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!directory_.empty()) std::filesystem::remove_all(directory_);
    }
    bool ready() const { return ready_; }
    const std::string& link(bool b) const { return b ? link_b_ : link_a_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string directory_, link_a_, link_b_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::string(argv[1]) == "--receive") return receiver_main(argv);
    const size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 8u << 20;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string cable_binary = argc > 3 ? argv[3] : TWINLINE_CABLE_PATH;
    std::printf("one way, serial_put -> serial_get, %zu bytes per run (MB = 10^6 bytes)\n", total);

    int ends[2] = {-1, -1};
    run_series(Path{"socket pair",
                    [&] {
                        // The receiver's end is inherited across exec; the sender's is not.
                        socketpair(AF_UNIX, SOCK_STREAM, 0, ends);
                        fcntl(ends[0], F_SETFD, FD_CLOEXEC);
                        return std::pair("fd:" + std::to_string(ends[0]), "fd:" + std::to_string(ends[1]));
                    },
                    [&] { close(ends[1]); }},
               total, runs);

    // Where the limit lies: the sending half alone, into a reader that only counts.
    for (int run = 1; run <= runs; ++run) {
        const double rate = send_half_alone(total);
        std::printf("%-15s %-20s run %d: %7.2f MB/s  (serial_put into a plain reader)\n", "socket pair",
                    "send half alone", run, rate);
        std::fflush(stdout);
    }

    Cable cable(cable_binary);
    if (!cable.ready()) {
        std::printf("twinline-cable: not run (%s did not say ready)\n", cable_binary.c_str());
        return 1;
    }
    run_series(Path{"twinline-cable", [&] { return std::pair(cable.link(false), cable.link(true)); }, [] {}},
               total, runs);
    return 0;
}
