// What the status line says outside a transfer: the line in use, the prompt's commands, a line
// that ran nothing, and Talk's counts.
#include <string>

#include "commands/commands.h"
#include "platform/process.h"
#include "platform/status.h"
#include "platform/uart_8250.h"
#include "serial/serial_line.h"

namespace commands {
namespace {

constexpr int64_t NOT_A_COMMAND_SHOWN_MS = 4000;
constexpr uint32_t FASTEST_BAUD = serial::UART_CLOCK / 16;

} // namespace

std::vector<std::string> line_status_forms(int port_index, const std::string& name, uint32_t baud) {
    const std::string port = port_index == 0 ? platform::COM1.name : platform::COM2.name;
    // A socket has no speed; a device runs at what the divisor gives, which may not be what
    // was asked.
    if (name.starts_with("tcp:") || name.starts_with("tcp-listen:")) return {port + " " + name, port};
    const uint32_t runs = FASTEST_BAUD / serial::serial_divisor(baud);
    const std::string speed =
        runs == baud ? std::to_string(baud) : "asked " + std::to_string(baud) + ", runs " + std::to_string(runs);
    std::vector<std::string> forms{port + " " + name + " " + speed + " 8N1"};
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) forms.push_back(port + " " + name.substr(slash + 1) + " " + speed + " 8N1");
    forms.push_back(port + " " + speed + " 8N1");
    forms.push_back(port + " " + speed);
    forms.push_back(port);
    return forms;
}

void show_prompt_status() {
    platform::status_set_activity("Talk \xC2\xB7 Send FILE to NAME \xC2\xB7 Depart");
}

void note_not_a_command(const char* word) {
    const std::string note = std::string("not a command: ") + word;
    platform::report_failure(note);
    platform::status_note(note, NOT_A_COMMAND_SHOWN_MS);
}

void show_talk_status(int64_t sent, int64_t received, TalkLine line) {
    const std::string talk = "Talk \xC2\xB7 Esc returns \xC2\xB7 ";
    // Short enough that the shortest line form with its state ("COM1 · waiting for peer")
    // still fits beside it on 80 columns.
    switch (line) {
    case TalkLine::no_peer: platform::status_set_activity(talk + "no peer \xC2\xB7 keys are not sent"); return;
    case TalkLine::gone: platform::status_set_activity(talk + "line gone \xC2\xB7 keys are not sent"); return;
    case TalkLine::up: break;
    }
    platform::status_set_activity(talk + std::to_string(sent) + " sent, " + std::to_string(received) + " received");
}

} // namespace commands
