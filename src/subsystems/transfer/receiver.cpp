#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>

#include "console/console.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/status.h"
#include "platform/utf8.h"
#include "serial/serial_line.h"
#include "transfer/progress.h"
#include "transfer/protocol.h"
#include "transfer/transfer.h"

namespace transfer {

uint8_t* staging_buffer = nullptr;
uint8_t* packet_buffer = nullptr;
int32_t staged_count = 0;

namespace {

// Damaged blocks in a row before the receiver gives up: the format has no limit, so a line
// that damages everything would keep a transfer going for ever.
constexpr int DAMAGED_BEFORE_GIVING_UP = 100;

// How a transfer ended, at the receiving end.
enum class Ending {
    complete, // its end mark came
    withdrawn, // the sender's stop mark in the name's place: there was no transfer
    sender_stopped,
    broke_off,
    escape,
    signal,
    peer_gone,
    line_down,
    write_failed,
    damaged_too_often,
    no_name,
    name_incomplete,
};

Ending ending_for(Wait ended) {
    switch (ended) {
    case Wait::escape: return Ending::escape;
    case Wait::signal: return Ending::signal;
    case Wait::peer_gone: return Ending::peer_gone;
    case Wait::line_down: return Ending::line_down;
    default: return Ending::broke_off;
    }
}

platform::FileHandle out_file = nullptr;
int64_t accepted_bytes = 0; // of this transfer, staged or already written
int resends_asked = 0;
int damaged_in_a_row = 0;
TransferMeter meter;
std::string status_shown; // the name as the status line shows it
std::string write_error;
int64_t end_mark_at = 0; // when the last byte after a grant came that was no block start

// Silence inside a block that means bytes were lost. It starts at the short time-out and is
// then learnt from the sender's own pauses inside the blocks it got through, so a sender that
// streams its blocks loses a few tens of milliseconds per lost byte, not a whole time-out (on a
// line that loses a byte a block, that is most of what the transfer takes), while one that
// pauses (an old PC reading a floppy) is given them. A refusal for silence costs only a
// resend; sixteen in a row without an accepted block go back to the full time-out.
constexpr int64_t BLOCK_SILENCE_FLOOR_MS = 40; // beyond a busy host's usual scheduling delays
int64_t block_silence_ms = 0;
int silent_refusals = 0;
// Twice the sender's longest pause inside a block that came through; -1 before the first.
int64_t sender_pauses_ms = -1;
constexpr int SILENT_REFUSALS_BEFORE_FULL_WAIT = 16;

// The sender's last answers to a grant of a block, in ms from the grant to the answer's first
// byte (a name may come quicker than blocks, which a sender reads from its disk first). On a
// line whose round trip is longer than the quiet period, an extra byte behind a block comes
// well before the sender can answer the grant that followed: a byte that soon is noise, and a
// byte that may be the sender's last (an end or stop mark) is taken as such only after twice
// their median of quiet, or it is read as the end before the next block can arrive.
std::array<int64_t, 8> round_trips{};
size_t round_trips_seen = 0;

void note_round_trip(int64_t ms) { round_trips[round_trips_seen++ % round_trips.size()] = ms; }

// The last round trips, sorted; empty before the first.
std::span<const int64_t> sorted_round_trips(std::array<int64_t, 8>& sorted) {
    const size_t count = std::min(round_trips_seen, round_trips.size());
    sorted = round_trips;
    std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(count));
    return {sorted.data(), count};
}

int64_t reply_quiet_ms() {
    std::array<int64_t, 8> buffer{};
    const auto sorted = sorted_round_trips(buffer);
    return sorted.empty() ? quiet_period_ms() : std::max(quiet_period_ms(), 2 * sorted[sorted.size() / 2]);
}

// Sooner than this after a grant, a byte is noise, not the sender's answer (an end or stop mark
// is never set aside so): half the quickest recent round trip, on a line whose round trip is
// long enough to tell (shorter ones vary by more than that from block to block).
int64_t too_early_ms() {
    constexpr int64_t SHORTEST_TOLD_MS = 20;
    std::array<int64_t, 8> buffer{};
    const auto sorted = sorted_round_trips(buffer);
    return sorted.empty() || sorted.front() < SHORTEST_TOLD_MS ? 0 : sorted.front() / 2;
}

void show_receive_silence(int64_t seconds) {
    platform::status_set_activity(receiving_text(status_shown, accepted_bytes, 0, resends_asked, seconds), true,
                                  status_shown);
}

// The name comes from the peer, so it may not choose where the file goes: only the part after
// the last '/', '\' or ':' is kept, in place. Returns why the name is refused, or "".
std::string keep_base_name(char* name) {
    const char* base = name;
    for (const char* p = name; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
    std::memmove(name, base, std::strlen(base) + 1);
    if (std::strspn(name, " ") == std::strlen(name) || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return "the name gives no file name";
    // Nor may it place hidden files, such as a shell's start-up files.
    if (name[0] == '.') return "the name would make a hidden file";
    for (const char* p = name; *p != '\0'; ++p)
        if (is_control(static_cast<unsigned char>(*p))) return "the name holds a control character";
    return "";
}

// R1 and R2: the name grant, then the name, each byte within the short time-out. The sender
// waits for this grant, so what came before it is no name; a stop mark there, or in the name's
// place with nothing after it, is a Send withdrawn before its name. `reason`: why the name
// cannot be used, when it came too long.
Ending take_name(std::string& reason) {
    if (drop_waiting_bytes() == CAN_BYTE) return Ending::withdrawn;
    serial::serial_put(GO_BYTE);
    const uint8_t first = get_byte(short_wait_ms());
    if (const Wait ended = take_interruption(); ended != Wait::byte)
        return ended == Wait::silent ? Ending::no_name : ending_for(ended);
    meter.start(platform::clock_ms()); // the span both ends time: from the name to the end mark
    Wait after = Wait::byte;
    if (first == CAN_BYTE && quiet_follows(quiet_period_ms(), after)) return Ending::withdrawn;
    if (after != Wait::byte) return ending_for(after);
    const bool fits = get_string(local_name, NAME_SIZE, short_wait_ms(), first);
    if (const Wait ended = take_interruption(); ended != Wait::byte)
        return ended == Wait::silent ? Ending::name_incomplete : ending_for(ended);
    if (!fits) reason = "the name is longer than 79 characters";
    return Ending::complete;
}

void learn_pauses(int64_t pause_ms) {
    silent_refusals = 0;
    sender_pauses_ms = 2 * pause_ms;
    if (short_wait_ms() == 0) return;
    block_silence_ms =
        std::min(short_wait_ms(), std::max<int64_t>(BLOCK_SILENCE_FLOOR_MS, line_time_ms(8)) + sender_pauses_ms);
}

enum class Block { accepted, refused, stopped };

// After a block that cannot be right: the rest of it (or extra bytes) is discarded until the
// line is quiet, so nothing of it is read as the next block. A sender streams a block, so once
// one has come through, a few byte times beyond its own pauses show the rest has come; a bad
// block is refused that much sooner, which on a noisy line is most of what a resend costs.
// Should the rest come later after all, it is a damaged block start: one resend more.
Block refused_when_quiet(Ending& ending, bool rest_of_block = true) {
    const int64_t quiet = rest_of_block && sender_pauses_ms >= 0
                              ? std::min(quiet_period_ms(), std::max<int64_t>(10, line_time_ms(8)) + sender_pauses_ms)
                              : quiet_period_ms();
    int last = -1;
    const Wait ended = discard_until_quiet(last, quiet);
    if (ended == Wait::silent) return Block::refused;
    ending = ending_for(ended);
    return Block::stopped;
}

// A block whose bytes stopped coming: refused, unless the transfer ends here.
Block interrupted_block(Wait ended, Ending& ending) {
    switch (ended) {
    case Wait::silent:
        // Bytes were lost. The line has been silent for the quiet period already, unless the
        // time-out is set shorter than that.
        if (++silent_refusals >= SILENT_REFUSALS_BEFORE_FULL_WAIT) block_silence_ms = short_wait_ms();
        return block_silence_ms < quiet_period_ms() ? refused_when_quiet(ending) : Block::refused;
    case Wait::line_down: {
        // What the line was bringing is lost: the block is refused once the line is back, and
        // the sender sends it again.
        const Wait back = wait_line_back();
        if (back == Wait::line_up) return refused_when_quiet(ending, false);
        ending = back == Wait::silent ? Ending::line_down : ending_for(back);
        return Block::stopped;
    }
    default:
        ending = ending_for(ended);
        return Block::stopped;
    }
}

// R5 and the comparison of R6: accepted when the block came whole and its sum matches.
Block receive_block(Ending& ending) {
    const int64_t began = platform::clock_ms();
    const uint16_t count = get_word16(block_silence_ms);
    if (const Wait ended = take_interruption(); ended != Wait::byte) return interrupted_block(ended, ending);
    // A count above BLOCK_SIZE can only be damage; its bytes are not waited for.
    if (count > BLOCK_SIZE) return refused_when_quiet(ending);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t byte = get_byte(block_silence_ms, static_cast<int>(count - i) + 4); // the sum's four too
        sum += byte;
        packet_buffer[i] = byte;
    }
    const uint32_t checksum = get_word32(block_silence_ms);
    if (const Wait ended = take_interruption(); ended != Wait::byte) return interrupted_block(ended, ending);
    if (checksum != sum) return refused_when_quiet(ending); // extra bytes, or a count damaged downwards
    std::memcpy(staging_buffer + staged_count, packet_buffer, count);
    staged_count += count;
    accepted_bytes += count;
    // What the block took beyond its line time: the sender's pauses inside it. Judged over the
    // whole block, as a wait that sleeps through many bytes may find only part of them handed on.
    learn_pauses(std::max<int64_t>(0, platform::clock_ms() - began - line_time_ms(count + 6)));
    return Block::accepted;
}

// R4: what comes after a grant: a block (its start taken), a damaged start (refused, the rest
// discarded), or the transfer's end (`ending`). A sender falls silent after its end mark (or
// its stop mark) for longer than it takes to answer a grant; bytes behind such a byte show it
// was a damaged block start.
enum class Start { block, damaged, ended };

Start read_block_start(Ending& ending) {
    const int64_t granted_at = platform::clock_ms();
    // One byte at most is set aside so: should a real block start be taken for one, the rest of
    // the block that follows is a damaged start, refused and sent again.
    int64_t early_ms = too_early_ms();
    uint8_t start = 0;
    while (true) {
        const Wait ended = wait_byte(long_wait_ms());
        if (ended == Wait::line_up) continue;
        if (ended != Wait::byte) {
            ending = ending_for(ended);
            return Start::ended;
        }
        start = serial::serial_get();
        const int64_t took = platform::clock_ms() - granted_at;
        // An end or stop mark is never set aside: with nothing after it, the sender has
        // ended, and the quiet that follows tells so; an extra one is judged by that quiet too.
        if (start == CAN_BYTE || start == END_BYTE || took >= early_ms) {
            note_round_trip(took);
            break;
        }
        early_ms = 0;
    }
    if (start == GO_BYTE) return Start::block;
    end_mark_at = platform::clock_ms();
    Wait after = Wait::byte;
    if (quiet_follows(reply_quiet_ms(), after)) {
        ending = start == END_BYTE ? Ending::complete : start == CAN_BYTE ? Ending::sender_stopped : Ending::broke_off;
        return Start::ended;
    }
    if (after != Wait::byte) {
        ending = ending_for(after);
        return Start::ended;
    }
    return refused_when_quiet(ending) == Block::refused ? Start::damaged : Start::ended;
}

// R3 to R6, repeated until the transfer ends.
Ending receive_blocks() {
    while (true) {
        // The sender sends nothing before it is granted: whatever waits now is noise, unless it
        // ends with the sender's stop mark (a sender ended by a signal sends it at once).
        for (int last = drop_waiting_bytes(); last == CAN_BYTE; last = drop_waiting_bytes()) {
            Wait after = Wait::byte;
            if (quiet_follows(reply_quiet_ms(), after)) return Ending::sender_stopped;
            if (after != Wait::byte) return ending_for(after);
        }
        serial::serial_put(GO_BYTE);
        Ending ending = Ending::complete;
        Block block = Block::refused;
        switch (read_block_start(ending)) {
        case Start::block: block = receive_block(ending); break;
        case Start::damaged: break;
        case Start::ended: return ending;
        }
        if (block == Block::stopped) return ending;
        if (block == Block::accepted) {
            if (staged_count > FLUSH_THRESHOLD) flush_staging();
            if (out_file != nullptr && !platform::file_writes_ok(out_file, write_error)) return Ending::write_failed;
            damaged_in_a_row = 0;
            serial::serial_put(GO_BYTE);
            meter.record(platform::clock_ms(), accepted_bytes);
        } else {
            if (++damaged_in_a_row >= DAMAGED_BEFORE_GIVING_UP) return Ending::damaged_too_often;
            serial::serial_put(RESEND_BYTE);
            ++resends_asked;
        }
        platform::status_set_activity(receiving_text(status_shown, accepted_bytes, meter.rate(), resends_asked),
                                      true, status_shown);
    }
}

// Whatever ends the transfer, an uncommitted file is dropped: the old one stays as it was.
void drop_output() {
    if (out_file != nullptr) platform::file_close(out_file);
    out_file = nullptr;
    staged_count = 0;
}

std::string ending_reason(Ending ending) {
    switch (ending) {
    case Ending::sender_stopped: return "the sender stopped";
    case Ending::broke_off: return "the transfer broke off after " + std::to_string(accepted_bytes) + " bytes";
    case Ending::signal: return "ended by a signal";
    case Ending::peer_gone: return "the peer went away";
    case Ending::line_down: return "the line went down during the transfer";
    case Ending::write_failed: return "writing it failed: " + write_error;
    case Ending::damaged_too_often:
        return std::to_string(DAMAGED_BEFORE_GIVING_UP) + " blocks in a row arrived damaged";
    case Ending::name_incomplete: return "the name did not arrive whole";
    default: return "";
    }
}

// The end of a transfer that stopped before its end mark: the receiver's stop mark in place of
// its next grant or verdict when it is the one that stops, then the outcome line.
std::string report_stopped(Ending ending, const std::string& shown) {
    // Not after a sender that stopped or went, nor after one that may not be there at all (the
    // name or a block start never came, which noise in Talk also gives).
    const bool sender_hears = ending != Ending::sender_stopped && ending != Ending::peer_gone &&
                              ending != Ending::broke_off && ending != Ending::no_name;
    if (sender_hears) {
        if (ending == Ending::line_down) (void)wait_line_back(); // it goes once the line is back
        serial::serial_put(CAN_BYTE);
    }
    drop_output();
    std::string outcome;
    if (ending == Ending::escape) {
        outcome = "Abandoned: " + shown;
    } else if (ending == Ending::no_name) {
        outcome = "Not stored: no name came after the announcement";
    } else {
        outcome = "Not stored: " + shown + ": " + ending_reason(ending);
    }
    report_outcome(outcome, shown);
    return outcome;
}

// R7 after the end mark: what is staged goes to the file, which then takes its target's place,
// unless the name was refused, a write failed, or what is there now may not be replaced.
void store(const std::string& shown, std::string reason) {
    flush_staging();
    platform::Target found = platform::Target::none;
    if (out_file != nullptr) {
        std::string error;
        if (!platform::file_commit(out_file, found, error))
            reason = found == platform::Target::kept ? error : "writing it failed: " + error;
        out_file = nullptr;
    }
    if (!reason.empty()) {
        report_outcome("Not stored: " + shown + ": " + reason, shown);
        return;
    }
    const bool replaced = found == platform::Target::replaceable;
    const std::string outcome = finished_text("stored", status_shown, accepted_bytes,
                                              meter.elapsed_ms(end_mark_at), resends_asked, replaced);
    // A file replaced is told wherever failures are, progress logged or not; the log then
    // leaves the outcome out, which would say it twice.
    platform::status_note(outcome, OUTCOME_SHOWN_MS, !replaced, status_shown);
    platform::status_outcome(outcome);
    if (replaced) platform::report_notice(outcome);
}

} // namespace

void flush_staging() {
    if (out_file != nullptr) {
        for (int32_t i = 0; i < staged_count; ++i) platform::file_write_byte(out_file, staging_buffer[i]);
        platform::file_flush(out_file); // on disk now, before the verdict lets the next block come
    }
    staged_count = 0;
}

void note_withdrawn_send() { platform::status_note("the peer withdrew a Send", OUTCOME_SHOWN_MS, true); }

Announced take_announce_tail() {
    int tail = take_kept_tail();
    if (tail < 0) {
        const Wait ended = wait_byte(short_wait_ms());
        if (ended != Wait::byte) {
            report_outcome(ended == Wait::escape ? "Abandoned: a transfer before its name came"
                                                 : "Not stored: nothing followed the announcement");
            return Announced::nothing;
        }
        tail = serial::serial_get();
    }
    // What follows the tail before the receiver's grant is noise, dropped before the grant;
    // but a stop mark right behind it is the sender's, withdrawing its Send.
    if (serial::serial_pending() && serial::serial_get() == CAN_BYTE) {
        note_withdrawn_send();
        return Announced::withdrawn;
    }
    return Announced::receive;
}

bool receive_file() {
    staged_count = 0;
    accepted_bytes = 0;
    block_silence_ms = short_wait_ms();
    silent_refusals = 0;
    sender_pauses_ms = -1;
    resends_asked = 0;
    damaged_in_a_row = 0;
    round_trips_seen = 0;
    write_error.clear();
    status_shown.clear();
    transfer_begin();
    show_silence_with(show_receive_silence);
    platform::status_set_activity("receiving a file \xC2\xB7 Esc abandons");

    std::string reason;
    Ending ending = take_name(reason);
    const std::string shown = shown_name(local_name); // as it came, before the base-name rule
    if (ending == Ending::complete) {
        if (reason.empty()) reason = keep_base_name(local_name);
        // The screen shows the name as it came; the file, the status line and stderr use the
        // host's form of it, which may hold characters the PC's code page gave.
        const std::string stored = platform::file_name_on_host(local_name);
        if (reason.empty() && platform::shown_safely(stored, true) != stored) reason = "the name holds a control character";
        status_shown = status_name(stored.c_str());
        platform::status_set_activity(receiving_text(status_shown, 0, 0, 0), true, status_shown);
        // What may not be replaced is kept (and looked at again at the end).
        if (reason.empty() && platform::file_target(stored.c_str(), reason) != platform::Target::kept) {
            std::string error;
            out_file = platform::file_create_replacing(stored.c_str(), error);
            if (out_file == nullptr) reason = "cannot create it: " + error;
        }
        // A refused name still runs the transfer to its end, so the peer is not left hanging.
        ending = receive_blocks();
    }
    if (ending == Ending::withdrawn) {
        drop_output();
        note_withdrawn_send();
        transfer_end();
        return false;
    }
    if (ending == Ending::complete) {
        store(shown, reason);
        transfer_end();
        return true;
    }
    const std::string outcome = report_stopped(ending, shown.empty() && ending == Ending::escape
                                                           ? std::string("a transfer before its name came")
                                                           : shown);
    transfer_end();
    // The rest of a block, or what the sender still sends, is no chat for the next Talk.
    clear_line(outcome, shown);
    return true;
}

} // namespace transfer
