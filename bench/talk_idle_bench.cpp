// Idle cost and Talk latency of the real program: twinline runs in transcript mode with its keys
// on a pipe that stays open and its line on a pty of this bench (or on the virtual cable).
// Measured: processor time used over a quiet interval at the prompt and in Talk (utime + stime
// from /proc), and the time from writing "x\r" at the far end of the line until Talk's screen
// row "x" reaches the transcript.
// With --terminal the program runs in the terminal back end instead, on a pty of 80x26 with its
// status line drawn on the 26th row; only the idle cost is measured then.
// Usage: bench_talk_idle [--seconds S] [--trials N] [--cable] [--terminal]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "backends/unique_fd.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// A pty master of the bench's own, not passed on to the programs it starts.
UniqueFd open_pty_master(const std::string& what) {
    UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY));
    if (master.get() < 0 || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0)
        fail("cannot make " + what);
    fcntl(master.get(), F_SETFD, FD_CLOEXEC);
    return master;
}

// A child process that is ended (SIGTERM, then reaped) when its owner goes.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int in, int out) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> env = extra_env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "TWINLINE_", 9) != 0) env.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
        if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
        const int error = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) fail("cannot run " + argv[0] + ": " + std::strerror(error));
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    // Exit status, or -1 when it did not exit by itself within `seconds`.
    int wait_exit(int seconds) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        int status = 0;
        while (Clock::now() < deadline) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
};

// utime + stime of every thread of `pid`, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t after_name = text.rfind(')');
    if (after_name == std::string::npos) fail("cannot read the program's /proc stat");
    std::istringstream fields(text.substr(after_name + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields 3 onward; utime and stime are fields 14 and 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) utime = std::stol(field);
        if (number == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// Time on a processor of every thread of `pid`, in nanoseconds (finer than the ticks above).
long long cpu_nanoseconds(pid_t pid) {
    long long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream schedstat(task.path() / "schedstat");
        long long on_cpu = 0;
        if (schedstat >> on_cpu) total += on_cpu;
    }
    return total;
}

// Lines of the program's transcript, read as they come.
class Transcript {
public:
    explicit Transcript(int fd) : fd_(fd) {}
    // Waits for the line `wanted`, skipping others; false after `timeout`.
    bool wait_for(const std::string& wanted, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (true) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (line == wanted) return true;
                continue;
            }
            if (!read_more(deadline)) return false;
        }
    }

    // Waits for `wanted` anywhere in what comes (a terminal's output has no lines to split).
    bool wait_for_text(const std::string& wanted, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (true) {
            const size_t at = buffer_.find(wanted);
            if (at != std::string::npos) {
                buffer_.erase(0, at + wanted.size());
                return true;
            }
            if (!read_more(deadline)) return false;
        }
    }

private:
    // What has come by `deadline` onto the buffer; false once it passed or the output ended.
    bool read_more(Clock::time_point deadline) {
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(n));
            return true;
        }
    }

    int fd_;
    std::string buffer_;
};

void write_all(int fd, const std::string& bytes) {
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        fail(std::string("write failed: ") + std::strerror(errno));
}

// The share of one core that `pid` used over `seconds`, by utime + stime (the figure judged)
// and by the scheduler's nanosecond count.
double percent_of_a_core(pid_t pid, int seconds, const char* what) {
    const long ticks_before = cpu_ticks(pid);
    const long long ns_before = cpu_nanoseconds(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long ticks = cpu_ticks(pid) - ticks_before;
    const long long ns = cpu_nanoseconds(pid) - ns_before;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double percent = 100.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / elapsed;
    std::printf("%s: %.2f%% of a core over %d s (%ld ticks of utime+stime; scheduler: %.3f ms, %.3f%%)\n",
                what, percent, seconds, ticks, static_cast<double>(ns) / 1e6,
                100.0 * static_cast<double>(ns) / 1e9 / elapsed);
    return percent;
}

// The program's share of a core idle at the prompt, then in Talk, entered with the keys on
// `keys` and seen by `talk_shown`; each after half a second to settle. `how` ends both labels.
std::pair<double, double> idle_at_prompt_and_in_talk(pid_t pid, int seconds, int keys,
                                                     const std::function<bool()>& talk_shown,
                                                     const std::string& how) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double at_prompt = percent_of_a_core(pid, seconds, ("idle at the prompt" + how).c_str());
    write_all(keys, "Talk\r");
    if (!talk_shown()) fail("Talk did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double in_talk = percent_of_a_core(pid, seconds, ("idle in Talk" + how).c_str());
    return {at_prompt, in_talk};
}

struct Options {
    int seconds = 10;
    int trials = 50;
    bool through_cable = false;
    bool terminal = false;
};

// The idle cost in the terminal back end, its status line on the row below the screen.
int run_in_terminal(const Options& options, const std::string& bin, const std::string& line_path) {
    UniqueFd console = open_pty_master("the console's pty");
    const winsize size{26, 80, 0, 0};
    ioctl(console.get(), TIOCSWINSZ, &size);
    UniqueFd terminal(open(ptsname(console.get()), O_RDWR | O_NOCTTY));
    if (terminal.get() < 0) fail("cannot open the console's pty");
    Child program({bin + "/twinline", "1", "115200"},
                  {"TWINLINE_COM1=" + line_path, "TWINLINE_CONSOLE=terminal", "TERM=xterm", "LC_ALL=C.UTF-8"},
                  terminal.get(), terminal.get());
    terminal = UniqueFd();
    Transcript screen(console.get());
    if (!screen.wait_for_text("Depart", std::chrono::seconds(10))) fail("no status line from the program");

    const auto [at_prompt, in_talk] = idle_at_prompt_and_in_talk(
        program.pid(), options.seconds, console.get(),
        [&] { return screen.wait_for_text("Esc returns", std::chrono::seconds(10)); }, ", status line on");

    // Escape alone, then the command: together they would read as Alt+D.
    write_all(console.get(), "\x1b");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    write_all(console.get(), "Depart\r");
    const int status = program.wait_exit(10);
    std::printf("Depart: exit status %d\n", status);
    const bool met = at_prompt < 1.0 && in_talk < 1.0 && status == 0;
    std::printf("%s\n", met ? "goals met (under 1% idle)" : "GOALS NOT MET");
    std::fflush(stdout);
    return met ? 0 : 1;
}

int run(const Options& options) {
    const std::string bin = TWINLINE_BINARY_DIR;
    char dir_template[] = "twinline-bench-XXXXXX";
    std::string temp_base = getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : P_tmpdir;
    std::string dir_path = temp_base + "/" + dir_template;
    if (mkdtemp(dir_path.data()) == nullptr) fail("cannot make a temporary directory");

    // The far end of the line: a pty master of our own, or the other link of the cable.
    UniqueFd far_end;
    std::string line_path;
    std::unique_ptr<Child> cable;
    UniqueFd cable_out_read, cable_out_write;
    if (options.through_cable) {
        int fds[2];
        if (pipe(fds) != 0) fail("pipe");
        cable_out_read = UniqueFd(fds[0]);
        cable_out_write = UniqueFd(fds[1]);
        fcntl(cable_out_read.get(), F_SETFD, FD_CLOEXEC);
        line_path = dir_path + "/link-a";
        cable = std::make_unique<Child>(
            std::vector<std::string>{bin + "/twinline-cable", line_path, dir_path + "/link-b"},
            std::vector<std::string>{}, -1, cable_out_write.get());
        cable_out_write = UniqueFd(); // the cable's own copy is enough
        Transcript said(cable_out_read.get());
        if (!said.wait_for("ready", std::chrono::seconds(10))) fail("the cable never said ready");
        far_end = UniqueFd(open((dir_path + "/link-b").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    } else {
        far_end = open_pty_master("a pty");
        line_path = ptsname(far_end.get());
    }
    if (far_end.get() < 0) fail("cannot open the far end of the line");
    if (!options.through_cable) {
        // The far end in raw mode too, so "x\r" reaches the program as those two bytes.
        termios raw{};
        tcgetattr(far_end.get(), &raw);
        cfmakeraw(&raw);
        tcsetattr(far_end.get(), TCSANOW, &raw);
    }

    if (options.terminal) {
        const int result = run_in_terminal(options, bin, line_path);
        rmdir(dir_path.c_str());
        return result;
    }

    int keys[2], screen[2];
    if (pipe(keys) != 0 || pipe(screen) != 0) fail("pipe");
    UniqueFd keys_read(keys[0]), keys_write(keys[1]), screen_read(screen[0]), screen_write(screen[1]);
    fcntl(keys_write.get(), F_SETFD, FD_CLOEXEC);
    fcntl(screen_read.get(), F_SETFD, FD_CLOEXEC);
    Child program({bin + "/twinline", "1", "115200"},
                  {"TWINLINE_COM1=" + line_path, "TWINLINE_CONSOLE=transcript"}, keys_read.get(),
                  screen_write.get());
    screen_write = UniqueFd();
    keys_read = UniqueFd();
    Transcript transcript(screen_read.get());
    if (!transcript.wait_for("Ready", std::chrono::seconds(10))) fail("no Ready from the program");

    const auto [at_prompt, in_talk] = idle_at_prompt_and_in_talk(
        program.pid(), options.seconds, keys_write.get(),
        [&] { return transcript.wait_for("Talk", std::chrono::seconds(10)); }, "");

    // Each byte arrives while the program sleeps, as a typed byte from the peer does.
    std::vector<double> latencies;
    for (int trial = 0; trial < options.trials; ++trial) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto sent = Clock::now();
        write_all(far_end.get(), "x\r");
        if (!transcript.wait_for("x", std::chrono::seconds(5))) fail("a received byte was not shown");
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("received byte shown in Talk (%s, %d trials): median %.3f ms, max %.3f ms\n",
                options.through_cable ? "through the cable" : "pty of its own", options.trials,
                latencies[latencies.size() / 2], latencies.back());

    write_all(keys_write.get(), "\x1b" "Depart\r");
    const int status = program.wait_exit(10);
    std::printf("Depart: exit status %d\n", status);
    rmdir(dir_path.c_str());
    const bool met = at_prompt < 1.0 && in_talk < 1.0 && latencies.back() < 5.0 && status == 0;
    std::printf("%s\n", met ? "goals met (under 1% idle, within 5 ms)" : "GOALS NOT MET");
    std::fflush(stdout);
    return met ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            options.seconds = std::atoi(argv[++i]);
        } else if (arg == "--trials" && i + 1 < argc) {
            options.trials = std::atoi(argv[++i]);
        } else if (arg == "--cable") {
            options.through_cable = true;
        } else if (arg == "--terminal") {
            options.terminal = true;
        } else {
            std::fprintf(stderr, "usage: bench_talk_idle [--seconds S] [--trials N] [--cable] [--terminal]\n");
            return 2;
        }
    }
    if (options.seconds < 1 || options.trials < 1) {
        std::fprintf(stderr, "bench_talk_idle: --seconds and --trials must be at least 1\n");
        return 2;
    }
    try {
        return run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_talk_idle: %s\n", e.what());
        return 1;
    }
}
