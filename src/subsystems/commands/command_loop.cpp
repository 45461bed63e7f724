#include "commands/commands.h"

#include <cstring>

#include "console/console.h"
#include "platform/process.h"
#include "platform/status.h"
#include "serial/serial_line.h"
#include "transfer/protocol.h"
#include "transfer/transfer.h"

namespace commands {

int16_t incoming_transfer = 0;
char command_line[COMMAND_LINE_WIDTH + 1] = {};
char command_words[COMMAND_SLOTS][COMMAND_WORD_SIZE] = {};
int command_word_count = 0;
bool command_line_cut = false;

const CommandTable command_table = {
    {{{"Talk"}, {"Depart"}, {"Send"}}},
    {{cmd_talk, cmd_depart, transfer::cmd_send}},
};

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

bool words_match(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (fold(*a) != fold(*b)) return false;
    return *a == *b;
}

int64_t convert_argument(const char* text, bool* had_digits) {
    while (*text == ' ' || *text == '\t') ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = (*text++ == '-');
    int64_t value = 0;
    bool digits = false;
    // Saturate rather than overflow; anything this large is out of range for every caller.
    for (; *text >= '0' && *text <= '9'; ++text, digits = true)
        if (value < 1'000'000'000) value = value * 10 + (*text - '0');
    if (had_digits != nullptr) *had_digits = digits;
    return negative ? -value : value;
}

void read_command() {
    std::strcpy(command_line, " ");
    console::edit_line(command_line, 24, 0, COMMAND_LINE_WIDTH, &command_line_cut);
    int count = 0;
    const char* p = command_line;
    while (true) {
        while (*p == ' ') ++p;
        if (*p == '\0') break;
        const char* start = p;
        while (*p != ' ' && *p != '\0') ++p;
        if (count < COMMAND_SLOTS) {
            const size_t length = static_cast<size_t>(p - start);
            std::memcpy(command_words[count], start, length);
            command_words[count][length] = '\0';
        }
        ++count;
    }
    command_word_count = count < COMMAND_SLOTS ? count : COMMAND_SLOTS;
}

void dispatch_command() {
    if (command_line_cut) {
        const bool send = command_word_count > 0 && words_match(command_words[0], "Send");
        static_assert(COMMAND_LINE_WIDTH == 78, "the reason below names the width");
        transfer::report_outcome(send ? platform::Outcome::not_sent : platform::Outcome::not_run, nullptr,
                                 "the line is longer than the 78 characters the command line holds");
        return;
    }
    if (command_word_count == 0) return; // an empty line runs nothing
    for (int entry = 0; entry < COMMAND_SLOTS; ++entry) {
        const CommandHandler handler = command_table.command_handlers[entry];
        if (handler == nullptr) break;
        if (words_match(command_table.command_names[entry].data(), command_words[0])) {
            platform::status_end_note();
            handler();
            return;
        }
    }
    note_not_a_command(command_words[0]);
}

void command_loop_pass() {
    console::screen_print_line("Ready");
    console::screen_newline();
    show_prompt_status();
    read_command();
    // No key will come again: the line is not run, and the program leaves as Depart does.
    if (console::key_input_ended()) cmd_depart();
    console::screen_newline();
    dispatch_command();
    while (incoming_transfer != 0) {
        console::key_transfer_runs(true); // from Talk's end on the announcement
        const transfer::Announced announced = transfer::take_announce_tail();
        const bool withdrawn = announced == transfer::Announced::withdrawn ||
                               (announced == transfer::Announced::receive && !transfer::receive_file());
        console::key_transfer_runs(false);
        incoming_transfer = 0;
        // A Send withdrawn before its name never happened: the end stays in Talk.
        if (withdrawn) cmd_talk();
    }
}

void command_loop() {
    while (true) command_loop_pass();
}

void cmd_depart() {
    transfer::wait_until_line_may_speak(); // a program started next on this line may speak at once
    serial::serial_shutdown();
    // At a script's end of input its failures decide, as no screen showed them; a Depart typed
    // by someone who saw the screen ends well.
    platform::exit_program(console::key_input_ended() && platform::failures_reported() ? 1 : 0);
}

void commands_reset() {
    incoming_transfer = 0;
    std::memset(command_line, 0, sizeof command_line);
    std::memset(command_words, 0, sizeof command_words);
    command_word_count = 0;
    command_line_cut = false;
}

} // namespace commands
