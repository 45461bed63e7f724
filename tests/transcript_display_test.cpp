// The transcript back end: each row that scrolls off the bottom becomes one line on stdout,
// written as it happens, and the bottom row follows at exit; the bytes of stdin are the keys,
// and their end ends the program. Each case runs in a child whose stdin and stdout are pipes.
#include <gtest/gtest.h>

#include <cstdio>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "console/console.h"
#include "platform/keyboard.h"
#include "platform/transcript_display.h"
#include "platform/video.h"

namespace {

struct Outcome {
    std::string output;
    int status;
};

// Runs `body` on a transcript console in a child that gets `input` on stdin once it has written
// `shown_first` (lines must reach a reader while the program waits for keys); the child ends as
// the program does when its keys run out.
Outcome run_transcript(void (*body)(), const std::string& shown_first, const std::string& input) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) ADD_FAILURE() << "pipe failed";
    std::fflush(nullptr); // the child must not write the parent's buffered output again
    const pid_t child = fork();
    if (child == 0) {
        dup2(to_child[0], STDIN_FILENO);
        dup2(from_child[1], STDOUT_FILENO);
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
        platform::video_reset();
        platform::keyboard_reset();
        console::screen_state_reset();
        platform::transcript_console_start();
        console::screen_init();
        body();
        for (;;) console::key_wait(); // until the end of input ends the program
    }
    close(to_child[0]);
    close(from_child[1]);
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

} // namespace
