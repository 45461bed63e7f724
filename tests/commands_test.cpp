// The command loop and Talk against a virtual PC whose COM1 is a socket pair: argument
// conversion and the program's rejection of unusable arguments, the prompt rows, whole-word
// command matching, Depart, and Talk's pass order, echo and received bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <span>
#include <spawn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "commands/commands.h"
#include "console/console.h"
#include "backends/host_process.h"
#include "virtual_pc/keyboard.h"
#include "virtual_pc/uart.h"
#include "virtual_pc/video.h"
#include "serial/serial_line.h"
#include "test_support.h"

extern char** environ;

namespace {

using platform::Keystroke;
using Bytes = std::vector<uint8_t>;

constexpr Keystroke ESC{0x1B, 0x00};
// The keypad centre: read by key_poll but translated to KEY_NONE, so a Talk pass without a key.
constexpr Keystroke NO_CODE{0x00, 0x4C};

void push_text(const std::string& text) {
    for (char c : text) platform::keyboard_push({static_cast<uint8_t>(c), 0x00});
}

void push_keys(const std::vector<Keystroke>& keys) {
    for (Keystroke key : keys) platform::keyboard_push(key);
}

// The characters of one screen row, trailing blanks cut.
std::string row_text(int row) {
    auto cells = platform::video_memory(platform::COLOUR_TEXT_SEGMENT);
    std::string text;
    for (int column = 0; column < console::SCREEN_COLUMNS; ++column)
        text += static_cast<char>(cells[row * console::SCREEN_COLUMNS + column].character);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class Commands : public ::testing::Test {
protected:
    void TearDown() override { platform::video_attach(nullptr); }

    // What the peer got: exactly `expected.size()` bytes, and nothing more shortly after.
    std::string sent_to_peer(size_t expected) {
        Bytes got = peer.receive(expected);
        const Bytes extra = peer.receive_for(50);
        got.insert(got.end(), extra.begin(), extra.end());
        return as_text(got);
    }

    test_support::Peer peer;
};

// ---- Argument conversion -----------------------------------------------------------------

TEST(ConvertArgument, lenient_decimal_table) {
    struct Case {
        const char* text;
        int64_t value;
        bool had_digits;
    };
    const Case cases[] = {
        {"1", 1, true},
        {"2", 2, true},
        {"+2", 2, true},
        {"9600x", 9600, true},
        {"  \t-5", -5, true},
        {" \t 115200 9", 115200, true},
        {"70000", 70000, true}, // not wrapped to 16 bits; the caller rejects what is out of range
        {"65537", 65537, true},
        {"007", 7, true},
        {"x", 0, false},
        {"", 0, false},
        {"+", 0, false},
        {"-x5", 0, false},
        {"+-5", 0, false},
        {" 5", 5, true},
        {"\n5", 0, false}, // only blanks and tabs are skipped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("argument '") + c.text + "'");
        bool had_digits = !c.had_digits;
        EXPECT_EQ(commands::convert_argument(c.text, &had_digits), c.value);
        EXPECT_EQ(had_digits, c.had_digits);
    }
}

struct ProgramRun {
    int status = -1; // exit status, or -1 when it did not exit by itself
    std::string output; // stdout, unless it was a terminal
    std::string error_output;
};

// Runs the built program with `arguments`, both lines pointing at a path that does not exist,
// so arguments that pass give exit 1 ("cannot open ...") and rejected ones exit 2 first. Its
// stdin is /dev/null, or `input` from a file, or with `terminal` its stdin and stdout are that
// terminal.
ProgramRun run_program(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {},
                       const std::string& terminal = "", const std::string& input = "") {
    const std::string binary = std::string(TWINLINE_BINARY_DIR) + "/twinline";
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The first of two settings of a variable is the one a program sees. LINES and COLUMNS
    // would stand in for a terminal's own size.
    std::vector<std::string> env_text = environment;
    for (const char* fallback : {"TWINLINE_COM1=no-such-line-one", "TWINLINE_COM2=no-such-line-two",
                                 "TWINLINE_CONSOLE=transcript"})
        env_text.emplace_back(fallback);
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "TWINLINE_", 9) != 0 && std::strncmp(*e, "LINES=", 6) != 0 &&
            std::strncmp(*e, "COLUMNS=", 8) != 0)
            env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0) return {};
    if (pipe(err_pipe) != 0) return {};
    std::string input_file = "/dev/null";
    if (!input.empty()) {
        input_file = testing::TempDir() + "program-input-" + std::to_string(getpid());
        std::FILE* file = std::fopen(input_file.c_str(), "wb");
        if (file == nullptr || std::fwrite(input.data(), 1, input.size(), file) != input.size()) return {};
        std::fclose(file);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (terminal.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input_file.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
        posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    ProgramRun run;
    if (spawned != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        ADD_FAILURE() << "cannot run " << binary << ": " << std::strerror(spawned);
        return run;
    }
    // Reading both to their end also waits for the program to end; one that hangs is killed
    // so the suite goes on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pollfd streams[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* texts[2] = {&run.output, &run.error_output};
    char chunk[512];
    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
        if (poll(streams, 2, 100) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (streams[i].revents == 0) continue;
                const ssize_t n = read(streams[i].fd, chunk, sizeof chunk);
                if (n > 0) {
                    texts[i]->append(chunk, static_cast<size_t>(n));
                } else {
                    close(streams[i].fd);
                    streams[i].fd = -1;
                }
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            break;
        }
    }
    for (const pollfd& stream : streams)
        if (stream.fd >= 0) close(stream.fd);
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    if (WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
    if (!input.empty()) std::remove(input_file.c_str());
    return run;
}

TEST(ProgramArguments, unusable_arguments_give_usage_and_status_2_before_the_line_is_opened) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* error_names; // a piece the one message must contain
    };
    const Case cases[] = {
        {{"1", "9600"}, 1, "cannot open no-such-line-one"},
        {{"+2", "9600x"}, 1, "cannot open no-such-line-two"},
        {{"  1", "115200"}, 1, "cannot open no-such-line-one"},
        {{"1", "1"}, 1, "cannot open no-such-line-one"},
        {{"1", "70000"}, 1, "cannot open no-such-line-one"},   // above 16 bits, still a speed
        {{"1", "65536"}, 1, "cannot open no-such-line-one"},   // 0 if it were wrapped
        {{"1", "9600", "extra"}, 1, "cannot open no-such-line-one"},
        {{"3", "9600"}, 2, "'3'"},
        {{"0", "9600"}, 2, "'0'"},
        {{"65537", "9600"}, 2, "'65537'"},                     // 1 if it were wrapped
        {{"-1", "9600"}, 2, "'-1'"},
        {{"x", "9600"}, 2, "'x'"},
        {{"1", "0"}, 2, "'0'"},
        {{"1", "115201"}, 2, "'115201'"},
        {{"1", "-9600"}, 2, "'-9600'"},
        {{"1", "fast"}, 2, "'fast'"},
        {{"1"}, 2, "usage"},
        {{}, 2, "usage"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.arguments) shown += " '" + a + "'";
        SCOPED_TRACE("twinline" + shown);
        const ProgramRun run = run_program(c.arguments);
        EXPECT_EQ(run.status, c.status) << run.error_output;
        EXPECT_NE(run.error_output.find(c.error_names), std::string::npos) << run.error_output;
        if (c.status == 2) {
            EXPECT_NE(run.error_output.find("usage"), std::string::npos) << run.error_output;
        }
        if (c.status == 1) {
            // One message, one line.
            EXPECT_EQ(std::count(run.error_output.begin(), run.error_output.end(), '\n'), 1) << run.error_output;
        }
    }
}

TEST(ProgramArguments, status_and_progress_switches_take_their_two_values_or_are_refused_before_the_line_is_opened) {
    const char* usable = "cannot open no-such-line-one"; // got as far as the line
    const struct {
        std::string setting;
        const char* error_names;
    } cases[] = {{"TWINLINE_STATUS=off", usable},   {"TWINLINE_STATUS=on", usable},
                 {"TWINLINE_PROGRESS=1", usable},
                 {"TWINLINE_PROGRESS=0", usable},   {"TWINLINE_STATUS=no", "TWINLINE_STATUS must be on or off, not 'no'"},
                 {"TWINLINE_PROGRESS=yes", "TWINLINE_PROGRESS must be 1 or 0, not 'yes'"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        const ProgramRun run = run_program({"1", "9600"}, {c.setting});
        EXPECT_EQ(run.status, 1) << run.error_output;
        EXPECT_NE(run.error_output.find(c.error_names), std::string::npos) << run.error_output;
    }
}

TEST(ProgramArguments, a_time_out_that_is_not_a_number_of_seconds_is_refused_before_the_line_is_opened) {
    const char* usable = "cannot open no-such-line-one"; // got as far as the line
    const char* refused = "TWINLINE_TIMEOUT must be 0 (no time-outs) or a number of seconds from 0.1 to 86400";
    const struct {
        const char* value;
        const char* error_names;
    } cases[] = {{"5", usable},    {"0", usable},   {"0.25", usable},
                 {"x", refused},   {"-1", refused}, {"5s", refused},  {"1e9", refused}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("TWINLINE_TIMEOUT='") + c.value + "'");
        const ProgramRun run = run_program({"1", "9600"}, {std::string("TWINLINE_TIMEOUT=") + c.value});
        EXPECT_EQ(run.status, 1) << run.error_output;
        EXPECT_NE(run.error_output.find(c.error_names), std::string::npos) << run.error_output;
    }
}

// A pty of `columns` x `rows` for the program's stdin and stdout; the test holds its master.
struct PtyOfSize {
    int master = -1;
    std::string path;
    PtyOfSize(unsigned short columns, unsigned short rows) : master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        char name[128] = {};
        const winsize size{rows, columns, 0, 0};
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0 ||
            ioctl(master, TIOCSWINSZ, &size) != 0)
            ADD_FAILURE() << "cannot make a pty";
        path = name;
    }
    ~PtyOfSize() { close(master); }
};

TEST(ProgramArguments, help_version_and_lines_that_cannot_be_right_give_one_message_naming_the_program_once) {
    const std::string plain_file = testing::TempDir() + "plain-file-as-a-line-" + std::to_string(getpid());
    std::FILE* created = std::fopen(plain_file.c_str(), "w");
    ASSERT_NE(created, nullptr);
    std::fclose(created);
    const std::string refusing = "tcp:127.0.0.1:" + std::to_string(test_support::unused_loopback_port());
    const std::string listening = "tcp-listen:" + std::to_string(test_support::unused_loopback_port());
    const PtyOfSize small(60, 20);
    const PtyOfSize full(80, 25);
    const std::string usage = "usage: twinline PORT BAUD";
    const std::string usage_line = usage + "   (PORT 1 or 2, BAUD 1 to 115200)\n";
    const std::string version = std::string("twinline ") + TWINLINE_VERSION + "\n";
    const std::string expected_tcp = ": expected tcp:HOST:PORT, PORT from 1 to 65535\n";
    // Got as far as the line, so every setting before it was taken.
    const std::string reached_the_line = "twinline: TWINLINE_COM1: cannot open no-such-line-one: No such file or directory\n";
    const std::string bad_timeout =
        "twinline: TWINLINE_TIMEOUT must be 0 (no time-outs) or a number of seconds from 0.1 to 86400, not '";
    const struct {
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        std::string terminal; // the program's stdin and stdout, when not /dev/null and a pipe
        int status;
        std::string output_begins;
        std::string error; // the whole of stderr
    } cases[] = {
        {{"--help"}, {}, "", 0, usage, ""},
        {{"-h"}, {}, "", 0, usage, ""},
        {{"1", "--help"}, {}, "", 0, usage, ""},
        {{"--version"}, {}, "", 0, version, ""},
        {{"-V"}, {}, "", 0, version, ""},
        {{"--bogus"}, {}, "", 2, "", "twinline: unknown option '--bogus'\n" + usage_line},
        {{"1", "9600", "--fast"}, {}, "", 2, "", "twinline: unknown option '--fast'\n" + usage_line},
        // Set but empty is refused for every variable, naming it.
        {{"1", "9600"}, {"TWINLINE_CONSOLE="}, "", 1, "",
         "twinline: TWINLINE_CONSOLE is empty: give it terminal or transcript, or unset it for the default\n"},
        {{"1", "9600"}, {"TWINLINE_TIMEOUT="}, "", 1, "",
         "twinline: TWINLINE_TIMEOUT is empty: give it a number of seconds, or unset it for 5\n"},
        {{"1", "9600"}, {"TWINLINE_STATUS="}, "", 1, "",
         "twinline: TWINLINE_STATUS is empty: give it on or off, or unset it for on\n"},
        {{"1", "9600"}, {"TWINLINE_PROGRESS="}, "", 1, "",
         "twinline: TWINLINE_PROGRESS is empty: give it 1 or 0, or unset it for 0\n"},
        // Zero in any spelling turns the time-outs off; else 0.1 to 86400 seconds.
        {{"1", "9600"}, {"TWINLINE_TIMEOUT=0.0"}, "", 1, "", reached_the_line},
        {{"1", "9600"}, {"TWINLINE_TIMEOUT=00"}, "", 1, "", reached_the_line},
        {{"1", "9600"}, {"TWINLINE_TIMEOUT=0e0"}, "", 1, "", reached_the_line},
        {{"1", "9600"}, {"TWINLINE_TIMEOUT=0.1"}, "", 1, "", reached_the_line},
        {{"1", "9600"}, {"TWINLINE_TIMEOUT=86400"}, "", 1, "", reached_the_line},
        {{"1", "9600"}, {"TWINLINE_TIMEOUT=0.0004"}, "", 1, "", bad_timeout + "0.0004'\n"}, // rounds to 0 ms
        {{"1", "9600"}, {"TWINLINE_TIMEOUT=0.09"}, "", 1, "", bad_timeout + "0.09'\n"},
        {{"1", "9600"}, {"TWINLINE_TIMEOUT=86400.5"}, "", 1, "", bad_timeout + "86400.5'\n"},
        // The words of the settings in any case.
        {{"1", "9600"}, {"TWINLINE_STATUS=OFF"}, "", 1, "", reached_the_line},
        {{"1", "9600"}, {"TWINLINE_STATUS=On"}, "", 1, "", reached_the_line},
        {{"1", "9600"}, {"TWINLINE_CONSOLE=Transcript"}, "", 1, "", reached_the_line},
        {{"1", "9600"}, {"TWINLINE_COM1=" + listening, "TWINLINE_CONSOLE=TERMINAL"}, "", 1, "",
         "twinline: the terminal console needs standard input and output to be a terminal\n"},
        {{"1", "9600"}, {"TWINLINE_COM1="}, "", 1, "",
         "twinline: TWINLINE_COM1 is empty: give it a device path, tcp:HOST:PORT or tcp-listen:[HOST:]PORT, or "
         "unset it for /dev/ttyS0\n"},
        {{"2", "9600"}, {"TWINLINE_COM2="}, "", 1, "",
         "twinline: TWINLINE_COM2 is empty: give it a device path, tcp:HOST:PORT or tcp-listen:[HOST:]PORT, or "
         "unset it for /dev/ttyS1\n"},
        {{"1", "9600"}, {"TWINLINE_COM1=tcp-listen:99999"}, "", 1, "",
         "twinline: TWINLINE_COM1: cannot open tcp-listen:99999: expected tcp-listen:PORT or tcp-listen:HOST:PORT, "
         "PORT from 1 to 65535\n"},
        {{"1", "9600"}, {"TWINLINE_COM1=tcp:127.0.0.1:99999"}, "", 1, "",
         "twinline: TWINLINE_COM1: cannot open tcp:127.0.0.1:99999" + expected_tcp},
        {{"1", "9600"}, {"TWINLINE_COM1=tcp:127.0.0.1:0"}, "", 1, "",
         "twinline: TWINLINE_COM1: cannot open tcp:127.0.0.1:0" + expected_tcp},
        {{"1", "9600"}, {"TWINLINE_COM1=tcp:127.0.0.1:telnet"}, "", 1, "",
         "twinline: TWINLINE_COM1: cannot open tcp:127.0.0.1:telnet" + expected_tcp},
        // A name the resolver refuses itself, so no name server is asked.
        {{"1", "9600"}, {"TWINLINE_COM1=tcp:no such host:5000"}, "", 1, "",
         "twinline: TWINLINE_COM1: cannot open tcp:no such host:5000: Name or service not known\n"},
        // Waited for, not refused: the program starts and, its input at an end, leaves as Depart does.
        {{"1", "9600"}, {"TWINLINE_COM1=" + refusing}, "", 0, "", ""},
        {{"1", "9600"}, {"TWINLINE_COM1=" + plain_file}, "", 1, "",
         "twinline: TWINLINE_COM1: " + plain_file + " is not a serial device or terminal\n"},
        // A line whose set-up fails after the open: a pty's master has no modem lines.
        {{"1", "9600"}, {"TWINLINE_COM1=/dev/ptmx"}, "", 1, "",
         "twinline: cannot set DTR and RTS of /dev/ptmx: Inappropriate ioctl for device\n"},
        {{"1", "9600"}, {"TWINLINE_COM1=" + listening, "TWINLINE_CONSOLE=terminal", "TERM=xterm"}, small.path, 1, "",
         "twinline: the terminal must be at least 80x25; this one is 60x20\n"},
        {{"1", "9600"}, {"TWINLINE_COM1=" + listening, "TWINLINE_CONSOLE=terminal", "TERM=dumb"}, full.path, 1, "",
         "twinline: cannot use terminal type 'dumb': it cannot move the cursor (its description has no cup)\n"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& e : c.environment) shown += e + " ";
        shown += "twinline";
        for (const std::string& a : c.arguments) shown += " " + a;
        SCOPED_TRACE(shown);
        const ProgramRun run = run_program(c.arguments, c.environment, c.terminal);
        EXPECT_EQ(run.status, c.status) << run.error_output;
        EXPECT_EQ(run.output.substr(0, c.output_begins.size()), c.output_begins);
        EXPECT_EQ(run.error_output, c.error);
    }
    std::remove(plain_file.c_str());
}

// A script's line that runs nothing is a mistake the script cannot see on a screen: said on
// stderr, and the exit status is 1. An empty line is no mistake.
TEST(ProgramScripts, a_line_that_runs_nothing_is_reported_on_stderr_and_ends_with_status_1) {
    const std::string line = "TWINLINE_COM1=tcp:127.0.0.1:" + std::to_string(test_support::unused_loopback_port());
    const struct {
        std::string input;
        int status;
        std::string error;
    } cases[] = {
        {"Tlak\r", 1, "twinline: not a command: Tlak\n"},
        {"\r   \r", 0, ""},
        {"Send s.txt to my file\r", 1, "twinline: Not sent: names cannot hold spaces (Send FILE to NAME is four words)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("input '" + c.input + "'");
        const ProgramRun run = run_program({"1", "9600"}, {line}, "", c.input);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.error_output, c.error);
    }
}

// ---- The command loop ----------------------------------------------------------------------

// Draws nothing; the first time the program waits for a key with the queue empty it records
// the screen and then ends the line being edited with Enter.
class SnapshotWhenWaiting : public platform::DisplayBackend {
public:
    void present(std::span<const platform::Cell, platform::TEXT_CELLS>, int, int) override {
        if (taken || platform::bios_key_available()) return;
        taken = true;
        for (int row = 0; row < console::SCREEN_ROWS; ++row) rows.push_back(row_text(row));
        platform::keyboard_push({console::KEY_ENTER, 0x1C});
    }
    bool taken = false;
    std::vector<std::string> rows;
};

TEST_F(Commands, after_a_command_that_prints_nothing_the_bottom_rows_read_ready_line_empty_ready_edit) {
    push_text("xyz\r");
    commands::command_loop_pass();

    SnapshotWhenWaiting display;
    platform::video_attach(&display);
    push_text("ab"); // the second line, still being edited when the snapshot is taken
    commands::command_loop_pass();

    ASSERT_TRUE(display.taken);
    const std::vector<std::string> bottom(display.rows.begin() + 20, display.rows.end());
    EXPECT_EQ(bottom, (std::vector<std::string>{"Ready", "xyz", "", "Ready", "ab"}));
    for (int row = 0; row < 20; ++row) EXPECT_EQ(display.rows[row], "") << "row " << row;
    // The pass ended with the edited line scrolled up and the cursor on an empty bottom row.
    EXPECT_EQ(row_text(23), "ab");
    EXPECT_EQ(row_text(24), "");
    EXPECT_EQ(console::screen_state().row, 24);
    EXPECT_EQ(console::screen_state().column, 0);
}

TEST_F(Commands, first_word_runs_talk_only_when_it_is_the_whole_word_in_any_case) {
    struct Case {
        const char* line;
        bool runs_talk;
    };
    const Case cases[] = {
        {"talk", true}, {"TALK", true}, {"Talk", true}, {"tAlK", true}, {"   Talk   ", true},
        {"Tal", false}, {"Talks", false}, {"xyz", false}, {"T alk", false}, {"Talk_", false},
        {"ta1k", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("line '") + c.line + "'");
        platform::keyboard_reset();
        push_text(std::string(c.line) + "\r");
        push_text("q"); // Talk sends it to the peer; the prompt would leave it queued
        push_keys({ESC});
        commands::command_loop_pass();

        EXPECT_EQ(sent_to_peer(c.runs_talk ? 1 : 0), c.runs_talk ? "q" : "");
        EXPECT_EQ(platform::bios_key_available(), !c.runs_talk);
        EXPECT_EQ(commands::incoming_transfer, 0);
    }
}

TEST_F(Commands, a_line_runs_only_its_first_word) {
    push_text("Talk Depart\r");
    push_keys({ESC});
    commands::command_loop_pass(); // Depart would end the test process here

    EXPECT_FALSE(platform::bios_key_available()) << "Talk did not take the Escape";
    EXPECT_EQ(commands::command_word_count, 2);
    EXPECT_STREQ(commands::command_words[1], "Depart");

    push_text("x\r"); // and the loop keeps going
    commands::command_loop_pass();
    EXPECT_EQ(row_text(22), "Ready");
    EXPECT_EQ(row_text(23), "x");
}

TEST_F(Commands, a_line_without_words_runs_nothing_even_after_a_command) {
    push_text("Talk\r");
    push_keys({ESC});
    commands::command_loop_pass();
    ASSERT_FALSE(platform::bios_key_available());

    for (const char* line : {"", "     "}) {
        SCOPED_TRACE(std::string("line '") + line + "'");
        platform::keyboard_reset();
        push_text(std::string(line) + "\rq");
        push_keys({ESC});
        commands::command_loop_pass();
        EXPECT_EQ(commands::command_word_count, 0);
        EXPECT_TRUE(platform::bios_key_available()) << "Talk ran again";
        EXPECT_EQ(sent_to_peer(0), "");
    }
}

TEST_F(Commands, words_go_into_slots_whole_and_past_the_twentieth_are_ignored) {
    const std::string long_word(78, 'w');
    std::string many_words;
    for (char c = 'a'; c <= 'y'; ++c) many_words += std::string(1, c) + " "; // 25 words
    struct Case {
        std::string line;
        int count;
        std::vector<std::string> first_slots;
    };
    const std::vector<Case> cases = {
        {"Send a.txt to b.txt", 4, {"Send", "a.txt", "to", "b.txt"}},
        {"  Send   a  to   b  ", 4, {"Send", "a", "to", "b"}},
        {long_word, 1, {long_word}},
        {"Send " + std::string(60, 'n') + " to b", 4, {"Send", std::string(60, 'n'), "to", "b"}},
        {many_words, 20, {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("line '" + c.line + "'");
        platform::keyboard_reset();
        push_text(c.line + "\r");
        commands::read_command();
        EXPECT_EQ(commands::command_word_count, c.count);
        for (size_t slot = 0; slot < c.first_slots.size(); ++slot)
            EXPECT_EQ(std::string(commands::command_words[slot]), c.first_slots[slot]) << "slot " << slot;
    }
    EXPECT_STREQ(commands::command_words[19], "t"); // the twentieth of the 25 words
}

using CommandsDeathTest = Commands;

TEST_F(CommandsDeathTest, depart_with_blanks_around_it_ends_with_status_0) {
    for (const char* line : {"   Depart", "depart   ", "  DEPART  "}) {
        SCOPED_TRACE(std::string("line '") + line + "'");
        EXPECT_EXIT(
            {
                push_text(std::string(line) + "\r");
                commands::command_loop_pass();
                std::fprintf(stderr, "Depart returned\n");
                std::_Exit(3);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// At the end of a script's input the line being edited is not run: the loop leaves as Depart
// does, with status 1 when a failure was reported that no screen showed.
TEST_F(CommandsDeathTest, the_end_of_input_departs_without_running_the_unfinished_line) {
    const struct {
        const char* unfinished;
        bool failed_before;
        int status;
    } cases[] = {
        {"", false, 0},
        {"xyz", false, 0}, // run, it would be a failure ("not a command")
        {"", true, 1},
        {"Depart", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("unfinished line '") + c.unfinished + "'" + (c.failed_before ? " after a failure" : ""));
        EXPECT_EXIT(
            {
                platform::failures_reset();
                if (c.failed_before) platform::report_failure("an earlier failure");
                push_text(c.unfinished);
                platform::keyboard_end_of_input();
                commands::command_loop_pass();
                std::fprintf(stderr, "the loop went on\n");
                std::_Exit(3);
            },
            ::testing::ExitedWithCode(c.status), "");
    }
}

// ---- Talk ----------------------------------------------------------------------------------

struct TalkCase {
    const char* name;
    std::string arrived;              // from the peer, all in the receive buffer before Talk
    std::vector<Keystroke> keys;      // queued before Talk
    std::string sent;                 // what the peer must get
    std::vector<std::string> rows;    // screen rows 10 onward afterwards (all others blank)
    int cursor_row, cursor_column;
    int16_t incoming_transfer;
    std::string left_in_buffer;       // received bytes Talk did not take
    size_t keys_left;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const TalkCase& c, std::ostream* out) { *out << c.name; }

std::vector<Keystroke> text_keys(const std::string& text, std::vector<Keystroke> then = {}) {
    std::vector<Keystroke> keys;
    for (char c : text) keys.push_back({static_cast<uint8_t>(c), 0x00});
    keys.insert(keys.end(), then.begin(), then.end());
    return keys;
}

const TalkCase talk_cases[] = {
    {"escape_first_sends_nothing_and_clears_the_flag", "", {ESC}, "", {}, 10, 0, 0, "", 0},
    {"typed_a_is_sent_and_echoed", "", text_keys("a", {ESC}), "a", {"a"}, 10, 1, 0, "", 0},
    {"enter_sends_only_0D_and_starts_a_new_row_locally", "", text_keys("ab\r", {ESC}), "ab\r",
     {"ab"}, 11, 0, 0, "", 0},
    {"control_and_translated_keys_are_sent_unchanged", "",
     {{'a', 0}, {0x08, 0x0E}, {0x00, 0x3B}, ESC}, "a\x08\xF1", {"\xF1"}, 10, 1, 0, "", 0},
    {"a_key_without_code_sends_nothing", "", {NO_CODE, ESC}, "", {}, 10, 0, 0, "", 0},
    {"a_received_0D_adds_the_line_feed", "xy\r", {NO_CODE, NO_CODE, NO_CODE, ESC}, "", {"xy"}, 11, 0,
     0, "", 0},
    {"a_received_0A_alone_keeps_the_column", "ab\ncd", {NO_CODE, NO_CODE, NO_CODE, NO_CODE, NO_CODE, ESC},
     "", {"ab", "  cd"}, 11, 4, 0, "", 0},
    {"a_received_escape_is_drawn_and_talk_goes_on", "\x1bz", {NO_CODE, NO_CODE, ESC}, "", {"\x1bz"},
     10, 2, 0, "", 0},
    {"a_received_nul_ends_talk_and_leaves_the_next_byte", std::string("a\0\x01", 3),
     {NO_CODE, NO_CODE, ESC}, "", {"a"}, 10, 1, 1, "\x01", 1},
    {"bytes_that_arrived_before_are_shown_in_order_one_per_pass_key_first", "abc",
     text_keys("12", {ESC}), "12", {"1a2b"}, 10, 4, 0, "c", 0},
    {"key_and_received_byte_in_one_pass_echo_comes_first", "b", text_keys("a", {ESC}), "a", {"ab"},
     10, 2, 0, "", 0},
};

class Talk : public Commands, public ::testing::WithParamInterface<TalkCase> {};

TEST_P(Talk, shows_sends_and_ends_as_the_case_says) {
    const TalkCase& c = GetParam();
    peer.send(c.arrived);
    // Talk's pass order shows only once they are all in the receive buffer.
    peer.wait_until_buffered(c.arrived.size());
    push_keys(c.keys);
    console::screen_goto(10, 0);
    commands::incoming_transfer = c.incoming_transfer == 0 ? 1 : 0; // Talk must set it either way

    commands::cmd_talk();

    EXPECT_EQ(commands::incoming_transfer, c.incoming_transfer);
    EXPECT_EQ(sent_to_peer(c.sent.size()), c.sent);
    for (int row = 0; row < console::SCREEN_ROWS; ++row) {
        const size_t index = static_cast<size_t>(row - 10);
        const std::string expected = row >= 10 && index < c.rows.size() ? c.rows[index] : "";
        EXPECT_EQ(row_text(row), expected) << "row " << row;
    }
    EXPECT_EQ(console::screen_state().row, c.cursor_row);
    EXPECT_EQ(console::screen_state().column, c.cursor_column);

    std::string left;
    while (serial::serial_pending()) left += static_cast<char>(serial::serial_get());
    EXPECT_EQ(left, c.left_in_buffer);
    size_t keys_left = 0;
    while (platform::bios_key_available()) {
        platform::bios_read_key();
        ++keys_left;
    }
    EXPECT_EQ(keys_left, c.keys_left);
}

INSTANTIATE_TEST_SUITE_P(Commands, Talk, ::testing::ValuesIn(talk_cases),
                         [](const ::testing::TestParamInfo<TalkCase>& info) { return info.param.name; });

// Keys go out unless the modem lines show nobody can get them: a cable that wires the handshake
// but not the carrier (CTS and DSR, as an emulator's null modem shows) carries them.
TEST_F(Commands, talk_sends_keys_unless_the_modem_lines_show_nobody_there) {
    const struct {
        uint8_t lines;
        bool sent;
    } cases[] = {
        {platform::MSR_CTS | platform::MSR_DSR | platform::MSR_DCD, true},
        {platform::MSR_CTS | platform::MSR_DSR, true},
        {0, true},                  // three wires: the lines tell nothing
        {platform::MSR_CTS, false}, // ready, with no peer behind it
        {platform::MSR_DSR, false}, // the device's far end is gone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.lines));
        platform::uart_com1().modem_status_arrived(c.lines);
        push_text("k");
        push_keys({ESC});
        commands::cmd_talk();
        EXPECT_EQ(sent_to_peer(c.sent ? 1 : 0), c.sent ? "k" : "");
    }
}

TEST_F(Commands, enter_in_talk_starts_a_new_row_on_the_bottom_row_by_scrolling) {
    push_text("hi\r");
    push_keys({ESC});
    console::screen_goto(24, 0);
    commands::cmd_talk();
    EXPECT_EQ(sent_to_peer(3), "hi\r");
    EXPECT_EQ(row_text(23), "hi");
    EXPECT_EQ(row_text(24), "");
    EXPECT_EQ(console::screen_state().row, 24);
    EXPECT_EQ(console::screen_state().column, 0);
}

} // namespace
