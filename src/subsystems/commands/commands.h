// The program's single flow of control: start-up, the command loop with its fixed command
// table, Depart, and Talk. Handlers take no arguments; they read what they need from the
// command globals below, which only the main flow touches.
#pragma once
#include <array>
#include <cstdint>

namespace commands {

constexpr int COMMAND_LINE_WIDTH = 78;
constexpr int COMMAND_SLOTS = 20;
constexpr int COMMAND_NAME_SIZE = 20;
// A slot holds the longest word a command line can carry, so a word is never cut.
constexpr int COMMAND_WORD_SIZE = COMMAND_LINE_WIDTH + 1;

using CommandHandler = void (*)();

struct CommandTable {
    std::array<std::array<char, COMMAND_NAME_SIZE>, COMMAND_SLOTS> command_names;
    std::array<CommandHandler, COMMAND_SLOTS> command_handlers;
};
extern const CommandTable command_table;

// Command globals: all zero when the program starts.
extern int16_t incoming_transfer;
extern char command_line[COMMAND_LINE_WIDTH + 1];
extern char command_words[COMMAND_SLOTS][COMMAND_WORD_SIZE];
extern int command_word_count; // words on the last line read (words past the 20th are ignored)
// The editor ignored a character typed on the last line read, its field full: the line is not
// what was typed, so it runs nothing.
extern bool command_line_cut;

// Lenient decimal: blanks and tabs skipped, one sign, digits up to the first non-digit.
// `had_digits` tells whether any digit was there; the value is not wrapped.
int64_t convert_argument(const char* text, bool* had_digits = nullptr);

// Equal after folding the letters A-Z to a-z; no prefix matching.
bool words_match(const char* a, const char* b);

// The line's settings and the receive buffer start-up opens it with.
constexpr int LINE_DATA_BITS = 8;
constexpr char LINE_PARITY = 'N';
constexpr int LINE_STOP_BITS = 1;
constexpr uint16_t RECEIVE_BUFFER_SIZE = 1024;

// What the host does at the one point of start-up where it has a part: the line is open and
// its memory is there, the screen not yet used. False, with why (empty when the host has said
// it already), when the program cannot go on.
using TakeScreen = bool (*)(const char*& reason);
// The program's start-up, in its fixed order (open the line, allocate the staging buffer,
// take the screen, initialise it, allocate the packet buffer), then the command loop, which
// only Depart ends. Returns only when the start failed, with why (empty: already said).
[[nodiscard]] const char* program_main(int16_t port_index, uint32_t baud, TakeScreen take_screen);

void read_command();
void dispatch_command();
void command_loop_pass(); // one pass of the loop: prompt, read, dispatch, receive
[[noreturn]] void command_loop();
[[noreturn]] void cmd_depart();
void cmd_talk();

// The status line's words (status.cpp).
void show_prompt_status();
// A line whose first word is no command: on the status line for a few seconds, and a failure
// for the host (stderr in transcript mode, exit status 1).
void note_not_a_command(const char* word);
// What Talk's line can do, as the serial line's modem status shows it: carry keys (its carrier
// is there), or not, because a TCP line has no peer (the far end's DSR is down too) or because
// the line itself is gone (a device or pty unplugged).
enum class TalkLine { up, no_peer, gone };
// In Talk: the keys sent and bytes received, or, while the line cannot carry keys, that they
// are not sent and why.
void show_talk_status(int64_t sent, int64_t received, TalkLine line = TalkLine::up);

void commands_reset(); // zero the globals again; for tests

} // namespace commands
