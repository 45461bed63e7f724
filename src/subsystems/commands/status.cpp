// What the status line says outside a transfer: the prompt's commands, a line that ran nothing,
// and Talk's counts.
#include <cstring>

#include "commands/commands.h"
#include "platform/process.h"
#include "platform/status.h"

namespace commands {

void show_prompt_status() { platform::status_set_activity(platform::Activity::prompt); }

void note_not_a_command(const char* word) {
    constexpr const char* NOT_A_COMMAND = "not a command: ";
    char note[sizeof("not a command: ") + COMMAND_LINE_WIDTH] = {};
    std::strcpy(note, NOT_A_COMMAND);
    std::strcpy(note + std::strlen(NOT_A_COMMAND), word);
    platform::report_failure(note);
    platform::status_note(platform::Note::not_a_command, word);
}

void show_talk_status(int64_t sent, int64_t received, TalkLine line) {
    switch (line) {
    case TalkLine::no_peer: platform::status_set_activity(platform::Activity::talk_no_peer); return;
    case TalkLine::gone: platform::status_set_activity(platform::Activity::talk_line_gone); return;
    case TalkLine::up: platform::status_talk(sent, received); return;
    }
}

} // namespace commands
