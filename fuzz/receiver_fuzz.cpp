// The receiving end fed any byte stream. The program sits in Talk; the far end plays the input
// as records: a header byte, then (header & 7Fh) bytes. A record whose header has bit 7 set
// goes out only once the program has transmitted since the previous record (a lock-step peer
// answering); any other goes out at the program's next wait (a peer that does not listen).
// In Talk the program never transmits, so there every record goes out at once. When the
// records run out the line falls silent; a program still in Talk is then left with Escape.
//
// Whatever the stream, the program must come back, and then:
// - it has transmitted nothing but grants and refusals, and at most one stop mark, its last byte;
// - the working directory holds the stored file or nothing: no temporary file is left, and
//   nothing appeared beside the directory; a stored name is not hidden and has no control codes;
// - a file was stored, or there is exactly one "Not stored:" line, never both; a Send withdrawn
//   before its name stores nothing and says nothing on the screen;
// - no file descriptor is left open (as after every input of either target).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "commands/commands.h"
#include "console/console.h"
#include "platform/files.h"
#include "virtual_pc/keyboard.h"
#include "backends/utf8.h"
#include "virtual_pc/uart.h"
#include "transfer/protocol.h"
#include "transfer/transfer.h"
#include "virtual_pc.h"

namespace {

constexpr uint8_t WAIT_FOR_ANSWER = 0x80;
constexpr uint8_t LENGTH_MASK = 0x7F;

const uint8_t* stream = nullptr;
size_t stream_size = 0;
size_t next_record = 0;
size_t answers_seen = 0; // transmitted().size() when the last record went out
bool in_talk = false;

bool records_left() { return next_record < stream_size; }

void play_far_end() {
    platform::Uart8250& uart = platform::uart_com1();
    if (!records_left()) {
        if (in_talk && !platform::bios_key_available()) platform::keyboard_push({console::KEY_ESC, 0x01});
        return;
    }
    if (!uart.receive_ready()) return;
    const uint8_t header = stream[next_record];
    const size_t sent = fuzz::transmitted().size();
    if ((header & WAIT_FOR_ANSWER) != 0 && !in_talk && sent == answers_seen) return;
    const size_t start = next_record + 1;
    const size_t end = std::min(stream_size, start + (header & LENGTH_MASK));
    for (size_t i = start; i < end; ++i) uart.byte_arrived(stream[i]);
    next_record = end;
    answers_seen = sent;
}

int outcome_lines() {
    int lines = 0;
    for (int row = 0; row < console::SCREEN_ROWS; ++row) {
        const std::string text = fuzz::screen_row(row);
        fuzz::check(text.rfind("Abandoned:", 0) != 0, "a transfer nobody abandoned says Abandoned: " + text);
        if (text.rfind("Not stored: ", 0) == 0) ++lines;
    }
    return lines;
}

void check_after_transfer(size_t sent_before, bool withdrawn) {
    const auto& sent = fuzz::transmitted();
    for (size_t i = sent_before; i < sent.size(); ++i)
        fuzz::check(sent[i] == transfer::GO_BYTE || sent[i] == transfer::RESEND_BYTE ||
                        (sent[i] == transfer::CAN_BYTE && i + 1 == sent.size()),
                    "the receiver transmitted byte " + std::to_string(sent[i]));

    fuzz::check(fuzz::names_beside_working().empty(), "a file was made outside the working directory");
    const auto names = fuzz::working_names();
    fuzz::check(names.size() <= 1, "more than one file in the working directory after one transfer");
    const bool stored = names.size() == 1;
    if (stored) {
        char host_name[platform::HOST_NAME_SIZE];
        char stored_as[platform::STORED_AS_SIZE];
        const char* reason = "";
        (void)platform::file_name_on_host(transfer::local_name, host_name, stored_as, reason);
        fuzz::check(names[0] == host_name,
                    "the file left is not the received one: " + names[0]);
        // A hostile sender may not place start-up files or names that act on a terminal.
        fuzz::check(names[0][0] != '.', "a hidden file was stored: " + names[0]);
        fuzz::check(platform::shown_safely(names[0], true) == names[0], "a stored name holds a control character");
    }

    const int lines = outcome_lines();
    fuzz::check(!withdrawn || (!stored && lines == 0), "a withdrawn Send stored or reported something");
    fuzz::check(withdrawn || (stored ? lines == 0 : lines == 1),
                (stored ? "a stored file was also reported: " : "not stored, yet outcome lines: ") +
                    std::to_string(lines));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::power_on();
    stream = data;
    stream_size = size;
    next_record = 0;
    answers_seen = 0;
    fuzz::set_idle_action(play_far_end);

    in_talk = true;
    commands::cmd_talk();
    in_talk = false;
    if (commands::incoming_transfer != 0) {
        // The chat before the announcement is not what is checked.
        console::screen_clear();
        const size_t sent_before = fuzz::transmitted().size();
        const transfer::Announced announced = transfer::take_announce_tail();
        const bool withdrawn = announced == transfer::Announced::withdrawn ||
                               (announced == transfer::Announced::receive && !transfer::receive_file());
        check_after_transfer(sent_before, withdrawn);
    }
    fuzz::power_off();
    return 0;
}
