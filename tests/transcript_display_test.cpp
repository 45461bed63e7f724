// The transcript back end: each row that scrolls off the bottom becomes one line on stdout,
// written as it happens, and the bottom row follows at exit; the bytes of stdin are the keys,
// read only while the key queue has room, and their end ends the program. Each case runs in a
// child whose stdin is a pipe and whose stdout is a pipe or a terminal.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "console/console.h"
#include "backends/host_process.h"
#include "virtual_pc/idle.h"
#include "virtual_pc/keyboard.h"
#include "backends/status_line.h"
#include "backends/transcript_display.h"
#include "virtual_pc/video.h"

namespace {

struct Outcome {
    std::string output;
    std::string errors; // stderr
    int status;
};

struct Setting {
    bool stdout_terminal = false; // a pty in raw mode, so the bytes arrive as written
    bool progress = false;        // TWINLINE_PROGRESS
};

// Runs `body` on a transcript console in a child that gets `input` on stdin once it has written
// `shown_first` (lines must reach a reader while the program waits for keys); the child ends as
// the program does when its keys run out.
Outcome run_transcript(void (*body)(), const std::string& shown_first, const std::string& input,
                       Setting setting = {}) {
    int to_child[2], from_child[2], errors[2];
    if (pipe(to_child) != 0 || pipe(errors) != 0) ADD_FAILURE() << "pipe failed";
    if (!setting.stdout_terminal) {
        if (pipe(from_child) != 0) ADD_FAILURE() << "pipe failed";
    } else {
        // The master reads what the child writes to the slave; once the child has ended, the
        // rest is read and then read() fails, as at the end of a pipe.
        from_child[0] = posix_openpt(O_RDWR | O_NOCTTY);
        if (from_child[0] < 0 || grantpt(from_child[0]) != 0 || unlockpt(from_child[0]) != 0)
            ADD_FAILURE() << "cannot make a pty";
        from_child[1] = open(ptsname(from_child[0]), O_RDWR | O_NOCTTY);
        termios raw{};
        if (from_child[1] < 0 || tcgetattr(from_child[1], &raw) != 0) ADD_FAILURE() << "cannot open the pty";
        cfmakeraw(&raw);
        tcsetattr(from_child[1], TCSANOW, &raw);
    }
    std::fflush(nullptr); // the child must not write the parent's buffered output again
    const pid_t child = fork();
    if (child == 0) {
        dup2(to_child[0], STDIN_FILENO);
        dup2(from_child[1], STDOUT_FILENO);
        dup2(errors[1], STDERR_FILENO);
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1], errors[0], errors[1]}) close(fd);
        platform::video_reset();
        platform::keyboard_reset();
        platform::failures_reset(); // what the tests before reported is not this program's
        console::screen_state_reset();
        console::key_state_reset();
        platform::transcript_console_start(setting.progress);
        console::screen_init();
        body();
        // Until the end of input, which the program's command loop meets as a Depart.
        while (!console::key_input_ended()) console::key_wait();
        platform::exit_program(platform::failures_reported() ? 1 : 0);
    }
    close(to_child[0]);
    close(from_child[1]);
    close(errors[1]);
    Outcome outcome{};
    char buffer[4096];
    while (outcome.output.size() < shown_first.size()) {
        pollfd output{from_child[0], POLLIN, 0};
        if (poll(&output, 1, 5000) != 1) break;
        const ssize_t n = read(from_child[0], buffer, sizeof buffer);
        if (n <= 0) break;
        outcome.output.append(buffer, n);
    }
    EXPECT_EQ(outcome.output, shown_first) << "before any key was given";
    if (write(to_child[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        ADD_FAILURE() << "write to the child failed";
    close(to_child[1]);
    for (ssize_t n; (n = read(from_child[0], buffer, sizeof buffer)) > 0;) outcome.output.append(buffer, n);
    close(from_child[0]);
    for (ssize_t n; (n = read(errors[0], buffer, sizeof buffer)) > 0;) outcome.errors.append(buffer, n);
    close(errors[0]);
    waitpid(child, &outcome.status, 0);
    return outcome;
}

void print(const char* text) { console::screen_print(text); }

TEST(TranscriptDisplay, writes_each_row_leaving_the_bottom_and_the_bottom_row_at_exit) {
    const Outcome outcome = run_transcript(
        [] {
            console::screen_print_line("Ready");      // the blank start row leaves: an empty line
            console::screen_print_line("padded   ");  // "Ready" leaves
            console::screen_newline();                // "padded", trailing blanks cut
            for (uint8_t byte : {0x82, 0x07, 0x00, 0x41}) console::screen_put_char(byte);
            console::screen_newline();                // the PC's bytes, untranslated
            const uint8_t first = console::key_wait(); // keys are stdin's bytes
            const uint8_t second = console::key_wait();
            console::screen_put_char(first);
            console::screen_put_char(second);
            print("\x01\x18\x05" "end"); // goto (24, 5): the bottom row at exit is "ab   end"
        },
        std::string("\nReady\npadded\n\x82\x07\0A\n", 19), "ab");
    ASSERT_TRUE(WIFEXITED(outcome.status));
    EXPECT_EQ(WEXITSTATUS(outcome.status), 0);
    EXPECT_EQ(outcome.output, std::string("\nReady\npadded\n\x82\x07\0A\nab   end\n", 28));
}

TEST(TranscriptDisplay, writes_no_line_for_a_blank_bottom_row_and_ends_with_its_input) {
    const Outcome outcome = run_transcript(
        [] {
            console::screen_print_line("one");
            console::screen_newline();
            // The line feed in the input is a key; the program then waits for more and ends.
            if (console::key_wait() != 0x0A) console::screen_print("wrong key");
        },
        "\none\n", "\n");
    ASSERT_TRUE(WIFEXITED(outcome.status));
    EXPECT_EQ(WEXITSTATUS(outcome.status), 0);
    EXPECT_EQ(outcome.output, "\none\n");
}

// A peer's bytes that a terminal would act on (ESC ] 2 ; ... BEL sets the window title, ESC [ 2 J
// clears it, 9Bh is a control introducer on 8-bit terminals, C2h 9Bh the same in UTF-8) reach
// a terminal as the glyphs the screen shows; a file or pipe gets them exactly as they are.
TEST(TranscriptDisplay, bytes_a_terminal_would_act_on_reach_a_terminal_as_glyphs_and_a_pipe_unchanged) {
    const auto peer_rows = [] {
        console::screen_print_line("\x1b]2;title\x07");
        console::screen_newline();
        for (uint8_t byte : {0x1B, 0x5B, 0x32, 0x4A}) console::screen_put_char(byte); // ESC [ 2 J
        console::screen_newline();
        for (uint8_t byte : {0x00, 0x41, 0x82, 0x7F, 0x9B, 0x09, 0xC2, 0x9B, 0x00}) console::screen_put_char(byte);
        console::screen_newline();
    };
    const struct {
        bool stdout_terminal;
        std::string expected;
    } cases[] = {
        {false, std::string("\n\x1b]2;title\x07\n\x1b[2J\n\0A\x82\x7F\x9B\x09\xC2\x9B\0\n", 27)},
        {true, "\n←]2;title•\n←[2J\n Aé⌂¢○┬¢\n"}, // 00h shows blank, so the row's end is cut
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stdout_terminal ? "stdout a terminal" : "stdout a pipe");
        const Outcome outcome = run_transcript(peer_rows, c.expected, "", {.stdout_terminal = c.stdout_terminal});
        ASSERT_TRUE(WIFEXITED(outcome.status));
        EXPECT_EQ(WEXITSTATUS(outcome.status), 0);
        EXPECT_EQ(outcome.output, c.expected);
    }
}

// Keys nobody takes for a while (a transfer runs) leave stdin unread once the queue is full, so
// memory stays bounded whatever stdin holds; taking them reads on, and no key is lost.
TEST(TranscriptDisplay, reads_stdin_only_while_the_key_queue_has_room_and_loses_no_key) {
    constexpr std::size_t SIZE = 30u << 20;
    constexpr int PATTERN = 23; // letters in a cycle, so a lost or repeated key shows
    std::string input(SIZE, ' ');
    for (std::size_t i = 0; i < SIZE; ++i) input[i] = static_cast<char>('a' + i % PATTERN);
    const Outcome outcome = run_transcript(
        [] {
            for (int i = 0; i < 100; ++i) platform::idle_wait(2);
            const std::size_t queued = platform::keyboard_queued();
            std::size_t taken = 0;
            std::size_t out_of_order = 0;
            for (;;) {
                if (platform::bios_key_available()) {
                    if (platform::bios_read_key().character != 'a' + taken % PATTERN) ++out_of_order;
                    ++taken;
                } else if (platform::keyboard_at_end()) {
                    break;
                } else {
                    platform::idle_wait();
                }
            }
            console::screen_print_line(("queued " + std::to_string(queued) + ", taken " + std::to_string(taken) +
                                        ", out of order " + std::to_string(out_of_order))
                                           .c_str());
        },
        "", input);
    ASSERT_TRUE(WIFEXITED(outcome.status));
    EXPECT_EQ(WEXITSTATUS(outcome.status), 0);
    EXPECT_EQ(outcome.output, "\nqueued " + std::to_string(platform::KEYBOARD_CAPACITY) + ", taken " +
                                  std::to_string(SIZE) + ", out of order 0\n");
}

// Failures and progress lines on stderr carry names the peer chose; the user's terminal sees
// printable ASCII only, one '?' for each other character (é is one, a stray byte another).
TEST(TranscriptDisplay, failure_and_progress_lines_on_stderr_show_only_printable_ascii) {
    const Outcome outcome = run_transcript(
        [] {
            platform::report_failure("Not stored: \x1b]2;owned\x07\x9b" "2J\xc3\xa9\t: refused");
            platform::status_set_activity("\x1b[2Jgot.bin 1000 bytes received", true);
        },
        "", "", {.progress = true});
    ASSERT_TRUE(WIFEXITED(outcome.status));
    EXPECT_EQ(WEXITSTATUS(outcome.status), 1); // a failure was reported
    EXPECT_EQ(outcome.errors,
              "twinline: Not stored: ?]2;owned??2J??: refused\n"
              "twinline: ?[2Jgot.bin 1000 bytes received\n");
}

} // namespace
