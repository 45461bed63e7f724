#include "backends/transcript_display.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "backends/cp437.h"
#include "backends/host_process.h"
#include "backends/status_line.h"
#include "virtual_pc/idle.h"
#include "virtual_pc/keyboard.h"
#include "virtual_pc/video.h"

namespace platform {
namespace {

constexpr uint8_t BLANK = 0x20;

bool write_failed = false;
// Stdout is a terminal: a byte the peer sent must not reach it as a control (a title, a
// cleared screen), so each byte outside 20h-7Eh is written as the glyph the PC shows for it.
bool glyphs_for_controls = false;

// The row as one line, trailing blanks cut: its bytes as they are for a file or a pipe, as
// glyphs where they would act on a terminal. Flushed so a reader sees it at once.
void write_row(std::span<const Cell, TEXT_COLUMNS> row) {
    std::string line;
    for (const Cell& cell : row) {
        const uint8_t byte = cell.character;
        if (glyphs_for_controls && (byte < 0x20 || byte > 0x7E))
            append_cp437_utf8(line, byte);
        else
            line.push_back(static_cast<char>(byte));
    }
    line.erase(line.find_last_not_of(static_cast<char>(BLANK)) + 1); // all blank: npos + 1 is 0
    line.push_back('\n');
    if ((std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) &&
        !write_failed) {
        write_failed = true; // once: a closed pipe would otherwise report every line
        report_failure(std::string("cannot write standard output: ") + std::strerror(errno));
    }
}

class TranscriptDisplay final : public DisplayBackend {
public:
    void whole_screen_scrolling(std::span<const Cell, TEXT_COLUMNS> bottom_row) override {
        write_row(bottom_row);
    }
    // The transcript shows only what scrolls; the screen itself is never drawn.
    void present(std::span<const Cell, TEXT_CELLS>, int, int) override {}
};

TranscriptDisplay display;

void write_bottom_row() {
    const std::span<const Cell, TEXT_COLUMNS> bottom = video_memory(COLOUR_TEXT_SEGMENT).last<TEXT_COLUMNS>();
    if (std::any_of(bottom.begin(), bottom.end(), [](const Cell& cell) { return cell.character != BLANK; }))
        write_row(bottom);
}

void pump_bytes();

void read_on() { idle_watch_input(STDIN_FILENO, pump_bytes); }

// Reads what stdin has without ever blocking: stdin stays a blocking descriptor, as the
// process that shares it expects, so the read happens only when poll says it will not wait.
// It reads no more than the keyboard has room for: the rest waits in the pipe or file, so a
// script's input of any size takes no more memory than the queue.
void pump_bytes() {
    unsigned char bytes[4096];
    const std::size_t room = std::min(keyboard_room(), sizeof bytes);
    if (room == 0) return;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, 0) != 1) return;
    const ssize_t count = read(STDIN_FILENO, bytes, room);
    if (count > 0) {
        for (ssize_t i = 0; i < count; ++i) keyboard_push(Keystroke{bytes[i], 0});
        if (keyboard_room() == 0) {
            idle_watch_input(-1, pump_bytes); // readable stdin would end every wait at once
            keyboard_when_room(read_on);
        }
    } else if (count == 0) {
        keyboard_end_of_input();
    } else if (errno != EINTR && errno != EAGAIN) {
        report_failure(std::string("cannot read standard input: ") + std::strerror(errno));
        keyboard_end_of_input();
    }
}

} // namespace

void transcript_console_start(bool progress) {
    set_failures_to_stderr(true);
    glyphs_for_controls = isatty(STDOUT_FILENO) != 0;
    // A transfer's progress and outcome as a script logs them, beside the failures on stderr.
    if (progress) status_log_to(write_stderr_line);
    at_exit_restore(write_bottom_row);
    video_attach(&display);
    keyboard_set_source(KeySource::scripted);
    read_on();
}

} // namespace platform
