#include <cstring>
#include <string>

#include "commands/commands.h"
#include "console/console.h"
#include "platform/files.h"
#include "platform/host_process.h"
#include "serial/serial_line.h"
#include "transfer/protocol.h"
#include "transfer/transfer.h"

namespace transfer {

char local_name[NAME_SIZE] = {};
char remote_name[NAME_SIZE] = {};

namespace {

void wait_for_grant() {
    while (serial::serial_get() != GO_BYTE) {
    }
}

// Whole-string copy of a word into a name buffer; false when it does not fit.
bool copy_name(char* target, const char* word) {
    if (std::strlen(word) >= static_cast<size_t>(NAME_SIZE)) return false;
    std::strcpy(target, word);
    return true;
}

} // namespace

void cmd_send() {
    using commands::command_words;
    if (commands::command_word_count < 4 || !commands::words_match(command_words[2], "to")) {
        platform::report_failure("Send needs the form: Send NAME to NAME");
        return;
    }
    if (!copy_name(local_name, command_words[1]) || !copy_name(remote_name, command_words[3])) {
        platform::report_failure("Send: a file name may have at most 79 characters");
        return;
    }
    send_file();
}

void send_file() {
    std::string reason;
    platform::FileHandle input = platform::file_open_read(local_name, reason);
    if (input == nullptr) {
        platform::report_failure(std::string("cannot send ") + local_name + ": " + reason);
        return;
    }
    // Chat typed by the peer while this end sat at its prompt would otherwise be read as the
    // grant (a '!' in it) and put the two ends out of step.
    while (serial::serial_pending()) (void)serial::serial_get();

    serial::serial_put(ANNOUNCE_BYTE);
    serial::serial_put(ANNOUNCE_TAIL);
    wait_for_grant();
    put_string(remote_name);

    const int64_t length = platform::file_length(input);
    int64_t position = 0;
    bool read_failed = false;
    console::screen_newline();
    while (position < length) {
        wait_for_grant();
        serial::serial_put(GO_BYTE);
        const auto count = static_cast<uint16_t>(length - position < BLOCK_SIZE ? length - position : BLOCK_SIZE);
        put_word16(count);
        position += count;
        uint32_t checksum = 0;
        const int64_t block_start = platform::file_position(input);
        for (uint16_t i = 0; i < count; ++i) {
            // A file that shrank or failed under us still sends whole blocks, since the format
            // cannot stop a transfer; the user is told at the end.
            const int value = platform::file_read_byte(input);
            if (value < 0) read_failed = true;
            const uint8_t byte = value < 0 ? 0 : static_cast<uint8_t>(value);
            checksum += byte;
            serial::serial_put(byte);
        }
        put_word32(checksum);
        if (serial::serial_get() == RESEND_BYTE) {
            platform::file_set_position(input, block_start);
            position -= count;
        }
        console::screen_print_long(position);
        console::screen_put_char(0x0D);
    }
    wait_for_grant();
    serial::serial_put(END_BYTE);
    console::screen_newline();
    platform::file_close(input);
    if (read_failed)
        platform::report_failure(std::string("sent ") + local_name +
                                 " incomplete: it could not be read to its end");
}

} // namespace transfer
