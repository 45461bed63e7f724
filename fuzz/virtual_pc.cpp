#include "virtual_pc.h"
#include "power_on.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <unistd.h>

#include "commands/commands.h"
#include "console/console.h"
#include "virtual_pc/clock.h"
#include "virtual_pc/cpu.h"
#include "virtual_pc/idle.h"
#include "virtual_pc/keyboard.h"
#include "virtual_pc/pic.h"
#include "virtual_pc/uart.h"
#include "virtual_pc/video.h"
#include "serial/serial_line.h"
#include "transfer/protocol.h"
#include "transfer/transfer.h"

namespace fuzz {
namespace {

namespace fs = std::filesystem;

// A line that is always ready to take a byte and keeps every one.
class RecordingLine : public platform::UartBackend {
public:
    bool transmit_ready() override { return true; }
    void transmit(uint8_t byte) override { sent.push_back(byte); }
    void line_settings_changed(uint16_t, uint8_t) override {}
    void modem_control_changed(bool, bool) override {}

    std::vector<uint8_t> sent;
};

RecordingLine line;
void (*idle_action)() = nullptr;
fs::path started_in; // where the fuzzer was started: its corpus and artifact paths are relative to it
fs::path scratch;    // holds only `working`, unless a file escaped
fs::path working;    // the working directory while an input runs
// Taken per input: between inputs libFuzzer itself may open some (its symbolizer's pipes).
int free_at_power_on = -1;

void on_idle() {
    if (idle_action != nullptr) idle_action();
}

int first_free_descriptor() {
    const int probe = dup(STDERR_FILENO);
    close(probe);
    return probe;
}

void remove_scratch() {
    std::error_code ignored;
    fs::current_path(started_in, ignored);
    fs::remove_all(scratch, ignored);
}

std::vector<std::string> sorted_names(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// Once per process, before the first input.
void start_once(int* argc, char*** argv) {
    // A crash is written while the working directory is the scratch one, so libFuzzer is told
    // the directory it was started in, unless the caller named a place.
    static std::string prefix;
    static std::vector<char*> arguments;
    bool named = false;
    for (int i = 0; i < *argc; ++i) named |= std::string_view((*argv)[i]).starts_with("-artifact_prefix=");
    if (!named) {
        prefix = "-artifact_prefix=" + (fs::current_path() / "").string();
        arguments.assign(*argv, *argv + *argc);
        arguments.insert(arguments.begin() + 1, prefix.data());
        arguments.push_back(nullptr);
        *argc += 1;
        *argv = arguments.data();
    }

    platform::clock_use_virtual(true);
    // Served as the main flow goes idle, as a line's queued bytes are.
    static int owner;
    platform::idle_watch(platform::IdleWatch{
        &owner, [](void*) { on_idle(); }, [](void*, int, pollfd&, int64_t&) {}, [](void*, short) {}});
    std::string pattern = (fs::temp_directory_path() / "twinline-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("twinline fuzz: cannot make a scratch directory");
        std::exit(1);
    }
    scratch = pattern;
    working = scratch / "work";
    fs::create_directory(working);
    started_in = fs::current_path();
    std::atexit(remove_scratch);
}

void power_on() {
    power_on_virtual_pc();

    line.sent.clear();
    platform::uart_com1().attach(&line);
    serial::serial_open(0, 9600, 8, 'N', 1, 1024);

    for (const auto& entry : fs::directory_iterator(working)) fs::remove_all(entry.path());
    fs::current_path(working);
    idle_action = nullptr;
    free_at_power_on = first_free_descriptor();
}

void power_off() {
    idle_action = nullptr;
    fs::current_path(started_in);
    // Whatever the input, the program closes what it opened (a dropped file is an open one).
    check(first_free_descriptor() == free_at_power_on, "a file descriptor was left open");
}

void set_idle_action(void (*action)()) { idle_action = action; }

const std::vector<uint8_t>& transmitted() { return line.sent; }

std::vector<std::string> working_names() { return sorted_names(working); }

std::vector<std::string> names_beside_working() {
    std::vector<std::string> names = sorted_names(scratch);
    std::erase(names, working.filename().string());
    return names;
}

std::string screen_row(int row) {
    const auto cells = platform::video_memory(platform::COLOUR_TEXT_SEGMENT);
    std::string text;
    for (int column = 0; column < platform::TEXT_COLUMNS; ++column)
        text += static_cast<char>(cells[row * platform::TEXT_COLUMNS + column].character);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

void check(bool holds, const std::string& what) {
    if (holds) return;
    std::fprintf(stderr, "twinline fuzz: %s\n", what.c_str());
    remove_scratch(); // abort skips the exit handlers; back where libFuzzer writes the input
    std::abort();
}

} // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::start_once(argc, argv);
    return 0;
}
