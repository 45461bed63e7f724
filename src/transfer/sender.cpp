#include <array>
#include <cstring>
#include <string>

#include "commands/commands.h"
#include "console/console.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/host_process.h"
#include "platform/status_line.h"
#include "serial/serial_line.h"
#include "transfer/progress.h"
#include "transfer/protocol.h"
#include "transfer/transfer.h"

namespace transfer {

char local_name[NAME_SIZE] = {};
char remote_name[NAME_SIZE] = {};

namespace {

// S2, S5 and S8: every byte but GO_BYTE is dropped. False when `limit_ms` passed without one.
// The receiver sends nothing after a grant until it has our next message, so bytes already
// behind the grant are noise (a stray '!' would otherwise put the two ends out of step).
bool wait_for_grant(int64_t limit_ms) {
    while (byte_within(limit_ms)) {
        if (serial::serial_get() == GO_BYTE) {
            drop_waiting_bytes();
            return true;
        }
    }
    return false;
}

// Whole-string copy of a word into a name buffer; false when it does not fit.
bool copy_name(char* target, const char* word) {
    if (std::strlen(word) >= static_cast<size_t>(NAME_SIZE)) return false;
    std::strcpy(target, word);
    return true;
}

// Why a transfer under way stopped before its end.
struct Stopped {
    std::string reason;
};

} // namespace

void cmd_send() {
    using commands::command_words;
    if (commands::command_word_count < 4 || !commands::words_match(command_words[2], "to")) {
        platform::report_failure("Send needs the form: Send NAME to NAME");
        platform::status_note("Send needs the form: Send FILE to NAME", OUTCOME_SHOWN_MS);
        return;
    }
    if (!copy_name(local_name, command_words[1]) || !copy_name(remote_name, command_words[3])) {
        platform::report_failure("Send: a file name may have at most 79 characters");
        platform::status_note("Send: a file name may have at most 79 characters", OUTCOME_SHOWN_MS);
        return;
    }
    send_file();
}

void send_file() {
    std::string reason;
    platform::FileHandle input = platform::file_open_read(local_name, reason);
    if (input == nullptr) {
        report_outcome("Not sent: " + shown_name(local_name) + ": " + reason);
        return;
    }
    // Chat typed by the peer while this end sat at its prompt would otherwise be read as the
    // grant (a '!' in it) and put the two ends out of step.
    drop_waiting_bytes();

    serial::serial_put(ANNOUNCE_BYTE);
    serial::serial_put(ANNOUNCE_TAIL);
    bool name_sent = false;
    const std::string shown = status_name(local_name);
    try {
        platform::status_set_activity("waiting for the peer to enter Talk \xC2\xB7 Esc abandons");
        (void)wait_for_grant(0); // the peer enters Talk when its user likes
        // A '!' the peer typed just as this Send began may have been taken for the grant; the
        // real one then follows at once, and the receiver sends nothing more until the name.
        discard_until_quiet();
        put_string(remote_name);
        name_sent = true;

        const int64_t length = platform::file_length(input);
        int64_t position = 0;
        int doubtful_verdicts = 0; // not readable, or perhaps a grant taken for one
        bool verdict_came = false;
        int resends = 0;
        TransferMeter meter;
        meter.start(platform::clock_ms());
        platform::status_set_activity(sending_text(shown, length, 0, 0, 0), true);
        std::array<uint8_t, BLOCK_SIZE> block{};
        console::screen_newline();
        while (position < length) {
            // A lost grant: go on as if granted. But when a verdict came before it, the byte
            // taken for that verdict may have been this grant, and the verdict itself lost.
            if (!wait_for_grant(short_wait_ms()) && verdict_came) ++doubtful_verdicts;
            const auto count = static_cast<uint16_t>(length - position < BLOCK_SIZE ? length - position : BLOCK_SIZE);
            const int64_t block_start = platform::file_position(input);
            // Read before anything goes out, so a file that shrank is stopped where a block
            // would start instead of being padded and taken for complete.
            uint32_t checksum = 0;
            for (uint16_t i = 0; i < count; ++i) {
                const int value = platform::file_read_byte(input);
                if (value < 0) throw Stopped{"it could not be read to its end"};
                block[i] = static_cast<uint8_t>(value);
                checksum += block[i];
            }
            serial::serial_put(GO_BYTE);
            put_word16(count);
            position += count;
            for (uint16_t i = 0; i < count; ++i) serial::serial_put(block[i]);
            put_word32(checksum);
            if (!byte_within(long_wait_ms()))
                throw Stopped{"no answer from the peer after " + std::to_string(position - count) + " bytes"};
            const uint8_t verdict = serial::serial_get();
            verdict_came = true;
            if (verdict == RESEND_BYTE) {
                platform::file_set_position(input, block_start);
                position -= count;
                ++resends;
            } else if (verdict != GO_BYTE) {
                ++doubtful_verdicts; // taken as accepted, as every peer of the format does
            }
            console::screen_print_long(position);
            console::screen_put_char(0x0D);
            meter.record(platform::clock_ms(), position);
            platform::status_set_activity(sending_text(shown, length, position, meter.rate(), resends), true);
        }
        if (!wait_for_grant(short_wait_ms()) && verdict_came) ++doubtful_verdicts;
        serial::serial_put(END_BYTE);
        // The outcome line starts a line of its own below the count, as the newline would.
        if (doubtful_verdicts > 0)
            report_outcome("Sent " + shown_name(local_name) + ": the line damaged " +
                           std::to_string(doubtful_verdicts) +
                           (doubtful_verdicts == 1 ? " verdict" : " verdicts") + "; the copy may differ");
        else {
            console::screen_newline();
            platform::status_note(
                finished_text("sent", shown, length, meter.elapsed_ms(platform::clock_ms()), resends),
                OUTCOME_SHOWN_MS, true);
        }
    } catch (const Stopped& stopped) {
        serial::serial_put(CAN_BYTE);
        report_outcome("Not sent: " + shown_name(local_name) + ": " + stopped.reason);
    } catch (const Abandoned&) {
        if (name_sent) serial::serial_put(CAN_BYTE);
        report_outcome("Abandoned: Send " + shown_name(local_name));
    }
    platform::file_close(input);
}

} // namespace transfer
