// bench_screen_output: the cost of drawing continuous screen output on a terminal.
// 1,000,000 characters (lines of 60 to 70 characters, each ended by CR LF) go through
// console::screen_put_char, timed from the first character to the end of the final present,
// first with no display attached (text memory only), then with the terminal back end.
//
//   bench_screen_output           the terminal back end draws into a pseudo-terminal that this
//                                 program makes (80x25, TERM=xterm-256color) and reads empty
//   bench_screen_output --here --result FILE
//                                 the terminal back end draws on this terminal (run by
//                                 bench/screen_output.sh inside an 80x25 tmux pane); the
//                                 figures go to FILE, since the terminal shows the screen
// Goal: the terminal back end costs at most twice the in-memory one.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "console/console.h"
#include "backends/host_process.h"
#include "backends/terminal_display.h"
#include "virtual_pc/video.h"

namespace {

constexpr int CHARACTERS = 1'000'000;
constexpr int RUNS = 7;

// Each run prints other characters, so that every run ends on a screen the terminal does not
// show yet and the final present has a whole screen to draw.
std::vector<uint8_t> make_output(int run) {
    std::vector<uint8_t> text;
    text.reserve(CHARACTERS);
    for (int line = 0; static_cast<int>(text.size()) < CHARACTERS; ++line) {
        const int length = 60 + line % 11;
        for (int column = 0; column < length; ++column)
            text.push_back(static_cast<uint8_t>(0x21 + (line * 7 + column + run * 13) % 94));
        text.push_back(0x0D);
        text.push_back(0x0A);
    }
    text.resize(CHARACTERS);
    return text;
}

double run_once(const std::vector<uint8_t>& text) {
    const auto start = std::chrono::steady_clock::now();
    for (const uint8_t ch : text) console::screen_put_char(ch);
    platform::video_present();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Figures {
    double median_ms;
    double best_ms;
};

Figures measure(const std::vector<std::vector<uint8_t>>& texts) {
    std::vector<double> times;
    for (const auto& text : texts) times.push_back(run_once(text));
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.front()};
}

// What one present of a wholly changed screen costs: the most that continuous output pays per
// frame, at most about 50 frames a second.
double full_frame_us() {
    constexpr int FRAMES = 200;
    const auto cells = platform::video_memory(platform::COLOUR_TEXT_SEGMENT);
    const auto start = std::chrono::steady_clock::now();
    for (int frame = 0; frame < FRAMES; ++frame) {
        for (int i = 0; i < platform::TEXT_CELLS; ++i)
            cells[i].character = static_cast<uint8_t>(0x21 + (i + frame) % 94);
        platform::video_touched();
        platform::video_present();
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
           FRAMES;
}

void report(FILE* out, const char* where, Figures memory, Figures terminal, double frame_us) {
    std::fprintf(out, "screen output of %d characters, median (best) of %d runs, terminal: %s\n",
                 CHARACTERS, RUNS, where);
    std::fprintf(out, "  in memory (no display):   %8.1f ms (%.1f ms)\n", memory.median_ms, memory.best_ms);
    std::fprintf(out, "  terminal back end:        %8.1f ms (%.1f ms)\n", terminal.median_ms, terminal.best_ms);
    std::fprintf(out, "  ratio terminal/in-memory: %8.2f (goal: at most 2)\n",
                 terminal.median_ms / memory.median_ms);
    std::fprintf(out, "  one present of a wholly changed screen: %.0f us\n", frame_us);
    std::fflush(out);
}

// Both measurements in this process; the second one on the terminal that stdin/stdout are.
bool measure_here(FILE* out, const char* where) {
    std::vector<std::vector<uint8_t>> texts;
    for (int run = 0; run < RUNS; ++run) texts.push_back(make_output(run));
    console::screen_init();
    run_once(texts.back()); // warm-up: caches and clock speed as the terminal runs find them
    const Figures memory = measure(texts);
    std::string error;
    if (!platform::terminal_console_start(false, error)) {
        std::fprintf(out, "bench_screen_output: %s\n", error.c_str());
        return false;
    }
    const Figures terminal = measure(texts);
    report(out, where, memory, terminal, full_frame_us());
    return true;
}

// The terminal back end writes into a pty whose far side this process reads as fast as it can,
// as a terminal would; its own parsing and drawing is left out (screen_output.sh has it).
int measure_on_pty() {
    int figures[2];
    if (pipe(figures) != 0) {
        std::perror("bench_screen_output: pipe");
        return 1;
    }
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, &size);
    if (child < 0) {
        std::perror("bench_screen_output: forkpty");
        return 1;
    }
    if (child == 0) {
        close(figures[0]);
        setenv("TERM", "xterm-256color", 1);
        FILE* out = fdopen(figures[1], "w");
        std::exit(measure_here(out, "a pseudo-terminal read by this program") ? 0 : 1);
    }
    close(figures[1]);
    long long drawn = 0;
    char sink[65536];
    for (ssize_t n; (n = read(master, sink, sizeof sink)) > 0;) drawn += n; // EIO once it exits
    std::string text;
    for (ssize_t n; (n = read(figures[0], sink, sizeof sink)) > 0;) text.append(sink, n);
    int status = 0;
    waitpid(child, &status, 0);
    std::fputs(text.c_str(), stdout);
    std::printf("  bytes written to the terminal: %lld\n", drawn);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--here") == 0 && std::strcmp(argv[2], "--result") == 0) {
        FILE* out = std::fopen(argv[3], "w");
        if (out == nullptr) {
            std::fprintf(stderr, "bench_screen_output: cannot open %s: %s\n", argv[3], std::strerror(errno));
            return 1;
        }
        const char* term = std::getenv("TERM");
        const std::string where = std::string("this one (TERM=") + (term ? term : "") + ")";
        return measure_here(out, where.c_str()) ? 0 : 1;
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: bench_screen_output [--here --result FILE]\n");
        return 2;
    }
    return measure_on_pty();
}
