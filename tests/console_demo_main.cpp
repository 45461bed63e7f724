// console_tmux_probe: the console on the terminal back end, for the test that drives it in tmux.
// It edits command lines on the bottom row as the command loop does and prints, after each,
// the key that ended editing and the text: "key 84h 132 [abX]". The line "keys" switches to
// showing the code of every key ("code FAh") until 'q'; the line "quit" ends the program.
#include <cstdio>
#include <cstring>
#include <string>

#include "console/console.h"
#include "backends/host_process.h"
#include "backends/terminal_display.h"

namespace {

constexpr uint16_t FIELD_WIDTH = 78;

std::string hex(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02Xh", value);
    return text;
}

void show_keys() {
    console::screen_print_line("key mode");
    for (;;) {
        const console::KeyCode key = console::key_wait();
        if (console::key_input_ended()) return;
        console::screen_print_line(("code " + hex(key)).c_str());
        if (key == 'q') return;
    }
}

} // namespace

int main() {
    platform::install_exit_signals(); // first, as the program does, so curses keeps its hands off
    std::string error;
    if (!platform::terminal_console_start(false, error)) {
        std::fprintf(stderr, "console_tmux_probe: %s\n", error.c_str());
        return 1;
    }
    console::screen_init();
    console::screen_print_line("console probe");
    console::screen_newline();
    for (const uint8_t glyph : {0x01, 0x03, 0xB3, 0xE1, 0x82, 0x7F}) console::screen_put_char(glyph);
    for (;;) {
        console::screen_print_line("Ready");
        console::screen_newline();
        char line[FIELD_WIDTH + 1] = " ";
        const console::KeyCode key = console::edit_line(line, 24, 0, FIELD_WIDTH);
        if (console::key_input_ended()) return 0; // the terminal went away
        console::screen_newline();
        const std::string report = "key " + hex(key) + " ";
        console::screen_print_line(report.c_str());
        console::screen_print_long(key);
        console::screen_print((" [" + std::string(line) + "]").c_str());
        if (std::strcmp(line, "keys") == 0) show_keys();
        if (std::strcmp(line, "quit") == 0) return 0;
    }
}
