#include <algorithm>
#include <cstring>
#include <string>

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

uint8_t* staging_buffer = nullptr;
uint8_t* packet_buffer = nullptr;
int32_t staged_count = 0;

namespace {

platform::FileHandle out_file = nullptr;
int64_t accepted_bytes = 0; // of this transfer, staged or already written
int resends_asked = 0;
TransferMeter meter;
std::string status_shown; // the name as the status line shows it

// Silence inside a block that means bytes were lost. It starts at the short time-out and is
// then learnt from the sender's own pauses inside the blocks it got through, so a sender that
// streams its blocks loses a quiet period per lost byte, not a whole time-out, while one that
// pauses (an old PC reading a floppy) is given its pauses. A refusal for silence costs only a
// resend; sixteen in a row without an accepted block go back to the full time-out.
int64_t block_silence_ms = 0;
int silent_refusals = 0;
constexpr int SILENT_REFUSALS_BEFORE_FULL_WAIT = 16;

enum class Ending { complete, broke_off, sender_stopped };

// The name comes from the peer, so it may not choose where the file goes: only the part after
// the last '/', '\' or ':' is kept, in place. Returns why the name is refused, or "".
std::string keep_base_name(char* name) {
    const char* base = name;
    for (const char* p = name; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
    std::memmove(name, base, std::strlen(base) + 1);
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return "the name gives no file name";
    // Nor may it place hidden files, such as a shell's start-up files.
    if (name[0] == '.') return "the name would make a hidden file";
    for (const char* p = name; *p != '\0'; ++p)
        if (is_control(static_cast<unsigned char>(*p))) return "the name holds a control character";
    return "";
}

void learn_pauses(int64_t longest_pause_ms) {
    silent_refusals = 0;
    if (short_wait_ms() == 0) return;
    block_silence_ms = std::min(short_wait_ms(), quiet_period_ms() + 2 * longest_pause_ms);
}

// R5 and the comparison of R6: true when the block came whole and its sum matches. A refused
// block is refused only once the line is quiet, so nothing of it is read as the next block.
bool receive_block() {
    (void)take_longest_wait_ms();
    try {
        const uint16_t count = get_word16(block_silence_ms);
        // A count above BLOCK_SIZE can only be damage; its bytes are not waited for.
        if (count > BLOCK_SIZE) {
            discard_until_quiet();
            return false;
        }
        uint32_t sum = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t byte = get_byte(block_silence_ms, static_cast<int>(count - i) + 4); // the sum's four too
            sum += byte;
            packet_buffer[i] = byte;
        }
        if (get_word32(block_silence_ms) == sum) {
            std::memcpy(staging_buffer + staged_count, packet_buffer, count);
            staged_count += count;
            accepted_bytes += count;
            learn_pauses(take_longest_wait_ms());
            return true;
        }
        discard_until_quiet(); // extra bytes, or the rest of a count damaged downwards
        return false;
    } catch (const LineSilent&) {
        // Bytes were lost. The line has been silent for the quiet period already, unless the
        // time-out is set shorter than that.
        if (block_silence_ms < quiet_period_ms()) discard_until_quiet();
        if (++silent_refusals >= SILENT_REFUSALS_BEFORE_FULL_WAIT) block_silence_ms = short_wait_ms();
        return false;
    }
}

// R3 to R6, repeated until the transfer ends.
Ending receive_blocks() {
    while (true) {
        // The sender sends nothing before it is granted: whatever waits now is noise.
        drop_waiting_bytes();
        serial::serial_put(GO_BYTE);
        if (!byte_within(long_wait_ms())) return Ending::broke_off;
        const uint8_t start = serial::serial_get();
        if (start != GO_BYTE) {
            // A sender falls silent after its end mark (or its stop mark); bytes behind the
            // byte show it was a damaged block start.
            if (byte_within(quiet_period_ms())) {
                discard_until_quiet();
                serial::serial_put(RESEND_BYTE);
                continue;
            }
            if (start == END_BYTE) return Ending::complete;
            return start == CAN_BYTE ? Ending::sender_stopped : Ending::broke_off;
        }
        if (receive_block()) {
            if (staged_count > FLUSH_THRESHOLD) flush_staging();
            serial::serial_put(GO_BYTE);
            meter.record(platform::clock_ms(), accepted_bytes);
        } else {
            serial::serial_put(RESEND_BYTE);
            ++resends_asked;
        }
        platform::status_set_activity(receiving_text(status_shown, accepted_bytes, meter.rate(), resends_asked),
                                      true);
    }
}

// Whatever ends the transfer, an uncommitted file is dropped: the old one stays as it was.
void drop_output() {
    if (out_file != nullptr) platform::file_close(out_file);
    out_file = nullptr;
    staged_count = 0;
}

} // namespace

void flush_staging() {
    if (out_file != nullptr) {
        for (int32_t i = 0; i < staged_count; ++i) platform::file_write_byte(out_file, staging_buffer[i]);
        platform::file_flush(out_file); // on disk now, before the verdict lets the next block come
    }
    staged_count = 0;
}

bool take_announce_tail() {
    try {
        (void)get_byte(short_wait_ms());
        return true;
    } catch (const LineSilent&) {
        report_outcome("Not stored: nothing followed the announcement");
    } catch (const Abandoned&) {
        report_outcome("Abandoned: a transfer before its name came");
    }
    return false;
}

void receive_file() {
    staged_count = 0;
    accepted_bytes = 0;
    block_silence_ms = short_wait_ms();
    silent_refusals = 0;
    resends_asked = 0;
    meter.start(platform::clock_ms());
    std::string shown; // the name as it may be shown, once it has come
    bool replacing = false;
    platform::status_set_activity("receiving a file \xC2\xB7 Esc abandons");
    try {
        drop_waiting_bytes(); // the sender waits for this grant: nothing before it is the name
        serial::serial_put(GO_BYTE);
        const bool fits = get_string(local_name, NAME_SIZE, short_wait_ms());
        shown = shown_name(local_name); // as it came, before the base-name rule
        std::string reason = fits ? keep_base_name(local_name) : "the name is longer than 79 characters";
        status_shown = status_name(local_name);
        platform::status_set_activity(receiving_text(status_shown, 0, 0, 0), true);
        if (reason.empty()) {
            replacing = platform::file_exists(local_name);
            std::string error;
            out_file = platform::file_create_replacing(local_name, error);
            if (out_file == nullptr) reason = "cannot create it: " + error;
        }
        // A refused name still runs the transfer to its end, so the peer is not left hanging.
        const Ending ending = receive_blocks();
        if (ending != Ending::complete) {
            drop_output();
            report_outcome("Not stored: " + shown + ": " +
                           (ending == Ending::sender_stopped
                                ? std::string("the sender stopped")
                                : "the transfer broke off after " + std::to_string(accepted_bytes) + " bytes"));
            return;
        }
        flush_staging();
        if (out_file != nullptr) {
            std::string error;
            if (!platform::file_commit(out_file, error)) reason = "writing it failed: " + error;
            out_file = nullptr;
        }
        if (!reason.empty()) {
            report_outcome("Not stored: " + shown + ": " + reason);
            return;
        }
        platform::status_note(finished_text("stored", status_shown, accepted_bytes,
                                            meter.elapsed_ms(platform::clock_ms()), resends_asked, replacing),
                              OUTCOME_SHOWN_MS, true);
    } catch (const LineSilent&) {
        drop_output();
        const std::string part = shown_name(local_name);
        report_outcome(part.empty() ? "Not stored: no name came after the announcement"
                                    : "Not stored: " + part + ": the name did not arrive whole");
    } catch (const Abandoned&) {
        drop_output();
        drop_waiting_bytes(); // the rest of a block is no chat for the next Talk
        report_outcome("Abandoned: " + (shown.empty() ? shown_name(local_name) : shown));
    }
}

} // namespace transfer
