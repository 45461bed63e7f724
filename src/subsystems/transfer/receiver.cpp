#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "console/console.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/status.h"
#include "serial/serial_line.h"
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
    under_way,
    complete,  // its end mark came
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
char host_name[platform::HOST_NAME_SIZE] = {}; // the name the file is stored under here
// The stored name as the screen shows it when the host changed more than its encoding; or empty.
char renamed_to[SHOWN_NAME_SIZE] = {};
Text refusal;       // why the file will not be stored, though the transfer runs on; empty: it will
Text write_failure; // why a write failed

// Silence inside a block that means bytes were lost. It starts at the short time-out and is
// then learnt from the sender's own pauses inside the blocks it got through, so a sender that
// streams its blocks loses a few tens of milliseconds per lost byte, not a whole time-out (on a
// line that loses a byte a block, that is most of what the transfer takes), while one that
// pauses (an old PC reading a floppy) is given them. A refusal for silence costs only a
// resend; sixteen refusals in a row, of any kind, go back to the full time-out: a sender that
// pauses longer inside its resends than inside its first blocks is cut short by the learnt
// silence, and its answers then come out of step with every block after.
constexpr int64_t BLOCK_SILENCE_FLOOR_MS = 40; // beyond a busy host's usual scheduling delays
int64_t block_silence_ms = 0;
// Twice the sender's longest pause inside a block that came through; -1 before the first.
int64_t sender_pauses_ms = -1;
constexpr int REFUSALS_BEFORE_FULL_WAIT = 16;
// The last verdict refused a block whose bytes stopped coming: should the rest of it come
// after all, the sender only paused, longer than learnt, and still awaits that verdict.
bool refused_for_silence = false;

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
// is never set aside so, nor a block start that its block follows): half the quickest recent round trip, on a line whose round trip is
// long enough to tell (shorter ones vary by more than that from block to block).
int64_t too_early_ms() {
    constexpr int64_t SHORTEST_TOLD_MS = 20;
    std::array<int64_t, 8> buffer{};
    const auto sorted = sorted_round_trips(buffer);
    return sorted.empty() || sorted.front() < SHORTEST_TOLD_MS ? 0 : sorted.front() / 2;
}

platform::TransferFigures figures(int64_t silent_s = 0) {
    return {.name = host_name, .bytes = accepted_bytes, .resends = resends_asked, .silent_s = silent_s};
}

void show_receive_silence(int64_t seconds) { platform::status_receiving(figures(seconds), false); }

// ---- R1 and R2: the name ----

// A stop mark in the name's place with nothing after it is a Send withdrawn before its name.
Ending withdrawal(uint8_t first) {
    Wait after = Wait::byte;
    if (first == CAN_BYTE && quiet_follows(quiet_period_ms(), after)) return Ending::withdrawn;
    return after != Wait::byte ? ending_for(after) : Ending::under_way;
}

// The name grant, then the name, each byte within the short time-out. The sender waits for
// this grant, so what came before it is no name; a stop mark there is a withdrawal too.
// Ending::complete: the name came whole (`refusal` says so when it was too long).
Ending take_name() {
    if (drop_waiting_bytes() == CAN_BYTE) return Ending::withdrawn;
    serial::serial_put(GO_BYTE); // R1
    const uint8_t first = get_byte(short_wait_ms());
    if (const Wait ended = take_interruption(); ended != Wait::byte)
        return ended == Wait::silent ? Ending::no_name : ending_for(ended);
    platform::status_transfer_starts(); // the span both ends time: from the name to the end mark
    if (const Ending withdrawn = withdrawal(first); withdrawn != Ending::under_way) return withdrawn;
    const bool fits = get_string(local_name, NAME_SIZE, short_wait_ms(), first);
    if (const Wait ended = take_interruption(); ended != Wait::byte)
        return ended == Wait::silent ? Ending::name_incomplete : ending_for(ended);
    if (!fits) refusal.add("the name is longer than 79 characters");
    return Ending::complete;
}

bool all_blanks(const char* text) {
    while (*text == ' ') ++text;
    return *text == '\0';
}

// The name comes from the peer, so it may not choose where the file goes: only the part after
// the last '/', '\' or ':' is kept, in place. Returns why the name is refused, or nullptr.
const char* keep_base_name(char* name) {
    const char* base = name;
    for (const char* p = name; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
    std::memmove(name, base, std::strlen(base) + 1);
    if (all_blanks(name) || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return "the name gives no file name";
    // Nor may it place hidden files, such as a shell's start-up files.
    if (name[0] == '.') return "the name would make a hidden file";
    for (const char* p = name; *p != '\0'; ++p)
        if (is_control(static_cast<unsigned char>(*p))) return "the name holds a control character";
    return nullptr;
}

// R2's file: the name as this host stores it, and the file that takes its place at the end.
// What may not be replaced is kept (and looked at again at the end). A refused name still runs
// the transfer to its end, so the peer is not left hanging.
void create_output() {
    if (refusal.empty()) {
        if (const char* refused = keep_base_name(local_name); refused != nullptr) refusal.add(refused);
    }
    // The screen shows the name as it came; the file, the status line and stderr use the host's
    // form of it, which may hold characters the PC's code page gave. Only a host that changes
    // more than that (DOS's 8.3 names) has the stored name said as well.
    const char* reason = nullptr;
    char stored_as[platform::STORED_AS_SIZE];
    if (!platform::file_name_on_host(local_name, host_name, stored_as, reason) && refusal.empty())
        refusal.add(reason);
    shown_name(stored_as, renamed_to);
    platform::status_receiving(figures(), false);
    if (!refusal.empty()) return;
    if (platform::file_target(host_name, reason) == platform::Target::kept) {
        refusal.add(reason);
        return;
    }
    out_file = platform::file_create_replacing(host_name, reason);
    if (out_file == nullptr) refusal.add("cannot create it: ").add(reason);
}

// ---- R5 and R6: a block ----

void learn_pauses(int64_t pause_ms) {
    sender_pauses_ms = 2 * pause_ms;
    if (short_wait_ms() == 0) return;
    const int64_t floor_ms = std::max<int64_t>(BLOCK_SILENCE_FLOOR_MS, serial::serial_line_time_ms(8));
    block_silence_ms = std::min(short_wait_ms(), floor_ms + sender_pauses_ms);
}

enum class Block { accepted, refused, stopped };

// After a block that cannot be right: the rest of it (or extra bytes) is discarded until the
// line is quiet, so nothing of it is read as the next block. A sender streams a block, so once
// one has come through, a few byte times beyond its own pauses show the rest has come; a bad
// block is refused that much sooner, which on a noisy line is most of what a resend costs.
// Should the rest come later after all, it is a damaged block start: one resend more.
Block refused_when_quiet(Ending& ending, bool rest_of_block = true) {
    const int64_t quiet = rest_of_block && sender_pauses_ms >= 0
                              ? std::min(quiet_period_ms(),
                                         std::max<int64_t>(10, serial::serial_line_time_ms(8)) +
                                             sender_pauses_ms)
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
        refused_for_silence = true;
        return block_silence_ms < quiet_period_ms() ? refused_when_quiet(ending) : Block::refused;
    case Wait::line_down: {
        // What the line was bringing is lost: the block is refused once the line is back, and
        // the sender sends it again.
        const Wait back = wait_line_back();
        if (back == Wait::line_up) return refused_when_quiet(ending, false);
        ending = back == Wait::silent ? Ending::line_down : ending_for(back);
        return Block::stopped;
    }
    default: ending = ending_for(ended); return Block::stopped;
    }
}

// R6's keeping of an accepted block: staged, and what the sender's pauses inside it were.
void keep_block(uint16_t count, int64_t began) {
    std::memcpy(staging_buffer + staged_count, packet_buffer, count);
    staged_count += count;
    accepted_bytes += count;
    // What the block took beyond its line time: the sender's pauses inside it. Judged over the
    // whole block, as a wait that sleeps through many bytes may find only part of them handed on.
    learn_pauses(std::max<int64_t>(0, platform::clock_ms() - began -
                                          serial::serial_line_time_ms(static_cast<uint16_t>(count + 6))));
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
        const uint8_t byte = get_byte(block_silence_ms,
                                      static_cast<int>(count - i) + 4); // the sum's four too
        sum += byte;
        packet_buffer[i] = byte;
    }
    const uint32_t checksum = get_word32(block_silence_ms);
    if (const Wait ended = take_interruption(); ended != Wait::byte) return interrupted_block(ended, ending);
    if (checksum != sum) return refused_when_quiet(ending); // extra bytes, or a count damaged downwards
    keep_block(count, began);
    return Block::accepted;
}

// R6's verdict: an accepted block is written out first, beyond the threshold (the sender waits
// for the verdict meanwhile), and a failed write ends the transfer.
Ending give_verdict(Block block) {
    if (block == Block::accepted) {
        if (staged_count > FLUSH_THRESHOLD) flush_staging();
        const char* reason = nullptr;
        if (out_file != nullptr && !platform::file_writes_ok(out_file, reason)) {
            write_failure.add(reason);
            return Ending::write_failed;
        }
        damaged_in_a_row = 0;
        serial::serial_put(GO_BYTE);
        platform::status_receiving(figures(), true);
        return Ending::under_way;
    }
    if (++damaged_in_a_row >= DAMAGED_BEFORE_GIVING_UP) return Ending::damaged_too_often;
    if (damaged_in_a_row >= REFUSALS_BEFORE_FULL_WAIT) block_silence_ms = short_wait_ms();
    serial::serial_put(RESEND_BYTE);
    ++resends_asked;
    platform::status_receiving(figures(), false);
    return Ending::under_way;
}

// ---- R4: what follows a grant ----

// A block (its start taken), a damaged start (refused, the rest discarded), or the transfer's
// end (`ending`). A sender falls silent after its end mark (or its stop mark) for longer than
// it takes to answer a grant; bytes behind such a byte show it was a damaged block start.
enum class Start { block, damaged, ended };

// The early filter: the first byte after the grant that can be the sender's answer. One byte at
// most is set aside as too early: should a real block start be taken for one, the rest of the
// block that follows is a damaged start, refused and sent again. False: the wait ended first.
// An early block start that the rest of its block follows at once is the sender's (one that
// read ahead); an extra byte is followed by the sender's turnaround, half a round trip at least.
bool block_follows(uint8_t start) {
    if (start != GO_BYTE) return false;
    if (serial::serial_pending()) return true;
    return wait_byte(burst_gap_ms()) == Wait::byte;
}

bool take_answer_to_grant(uint8_t& start, Ending& ending) {
    const int64_t granted_at = platform::clock_ms();
    int64_t early_ms = too_early_ms();
    while (true) {
        const Wait ended = wait_byte(long_wait_ms());
        if (ended == Wait::line_up) continue;
        if (ended != Wait::byte) {
            ending = ending_for(ended);
            return false;
        }
        start = serial::serial_get();
        const int64_t took = platform::clock_ms() - granted_at;
        // An end or stop mark is never set aside: with nothing after it, the sender has
        // ended, and the quiet that follows tells so; an extra one is judged by that quiet too.
        if (start == CAN_BYTE || start == END_BYTE || took >= early_ms || block_follows(start)) {
            note_round_trip(took);
            return true;
        }
        early_ms = 0;
    }
}

// The rest of a block refused for its silence, come after all: discarded without a second
// verdict, which would put the sender's answers out of step with the blocks for good; the
// sender's next block (its resend) is given the full time-out for its pauses.
enum class Rest { none, discarded, stopped };

Rest rest_of_refused_block(uint8_t start, Ending& ending) {
    if (!refused_for_silence || start == GO_BYTE || start == END_BYTE || start == CAN_BYTE) return Rest::none;
    refused_for_silence = false;
    block_silence_ms = short_wait_ms();
    int last = -1;
    const Wait ended = discard_until_quiet(last, quiet_period_ms());
    if (ended == Wait::silent) return Rest::discarded;
    ending = ending_for(ended);
    return Rest::stopped;
}

// A sender that starts its next Send at once (its keys come from a script) announces it
// inside the quiet that tells an end mark from a damaged block start: an end mark followed by
// an announcement and then the sender's wait for its grant is the end, and the announcement
// waits for the next Talk. A block's bytes would go on coming.
bool next_send_announced() {
    if (serial::serial_get() != ANNOUNCE_BYTE || wait_byte(burst_gap_ms()) != Wait::byte) return false;
    const uint8_t tail = serial::serial_get();
    Wait after = Wait::byte;
    if (!is_announcement_tail(tail) || !quiet_follows(quiet_period_ms(), after)) return false;
    keep_announcement(tail);
    return true;
}

Start read_block_start(Ending& ending) {
    uint8_t start = 0;
    for (Rest rest = Rest::discarded; rest == Rest::discarded;) {
        if (!take_answer_to_grant(start, ending)) return Start::ended;
        rest = rest_of_refused_block(start, ending);
        if (rest == Rest::stopped) return Start::ended;
    }
    refused_for_silence = false;
    if (start == GO_BYTE) return Start::block;
    platform::status_end_mark();
    Wait after = Wait::byte;
    const bool quiet = quiet_follows(reply_quiet_ms(), after);
    // A sender that leaves right after its end or stop mark (its program exits, closing the
    // line) sends nothing more either: the line going is as good as the quiet.
    const bool left = (start == END_BYTE || start == CAN_BYTE) &&
                      (after == Wait::peer_gone || after == Wait::line_down);
    if (quiet || left) {
        ending = start == END_BYTE   ? Ending::complete
                 : start == CAN_BYTE ? Ending::sender_stopped
                                     : Ending::broke_off;
        return Start::ended;
    }
    if (after != Wait::byte) {
        ending = ending_for(after);
        return Start::ended;
    }
    if (start == END_BYTE && next_send_announced()) {
        ending = Ending::complete;
        return Start::ended;
    }
    return refused_when_quiet(ending) == Block::refused ? Start::damaged : Start::ended;
}

// ---- R3 to R6, repeated ----

// The sender sends nothing before it is granted: whatever waits now is noise, unless it ends
// with the sender's stop mark (a sender ended by a signal sends it at once).
Ending stop_mark_before_grant() {
    for (int last = drop_waiting_bytes(); last == CAN_BYTE; last = drop_waiting_bytes()) {
        Wait after = Wait::byte;
        if (quiet_follows(reply_quiet_ms(), after)) return Ending::sender_stopped;
        if (after != Wait::byte) return ending_for(after);
    }
    return Ending::under_way;
}

Ending receive_blocks() {
    while (true) {
        if (const Ending stopped = stop_mark_before_grant(); stopped != Ending::under_way) return stopped;
        serial::serial_put(GO_BYTE); // R3
        Ending ending = Ending::complete;
        Block block = Block::refused;
        switch (read_block_start(ending)) {
        case Start::block: block = receive_block(ending); break;
        case Start::damaged: break;
        case Start::ended: return ending;
        }
        if (block == Block::stopped) return ending;
        if (const Ending ended = give_verdict(block); ended != Ending::under_way) return ended;
    }
}

// ---- R7, and how the transfer ended ----

// Whatever ends the transfer, an uncommitted file is dropped: the old one stays as it was.
void drop_output() {
    if (out_file != nullptr) platform::file_close(out_file);
    out_file = nullptr;
    staged_count = 0;
}

void add_ending_reason(Text& reason, Ending ending) {
    switch (ending) {
    case Ending::sender_stopped: reason.add("the sender stopped"); return;
    case Ending::broke_off:
        reason.add("the transfer broke off after ").add(accepted_bytes).add(" bytes");
        return;
    case Ending::signal: reason.add("ended by a signal"); return;
    case Ending::peer_gone: reason.add("the peer went away"); return;
    case Ending::line_down: reason.add("the line went down during the transfer"); return;
    case Ending::write_failed: reason.add("writing it failed: ").add(write_failure.c_str()); return;
    case Ending::damaged_too_often:
        reason.add(int64_t{DAMAGED_BEFORE_GIVING_UP}).add(" blocks in a row arrived damaged");
        return;
    case Ending::name_incomplete: reason.add("the name did not arrive whole"); return;
    default: return;
    }
}

// The end of a transfer that stopped before its end mark: the receiver's stop mark in place of
// its next grant or verdict when it is the one that stops, then the outcome line.
void report_stopped(Ending ending, const char* shown) {
    // Not after a sender that stopped or went, nor after one that may not be there at all (the
    // name or a block start never came, which noise in Talk also gives).
    const bool sender_hears = ending != Ending::sender_stopped && ending != Ending::peer_gone &&
                              ending != Ending::broke_off && ending != Ending::no_name;
    if (sender_hears) {
        if (ending == Ending::line_down) (void)wait_line_back(); // it goes once the line is back
        serial::serial_put(CAN_BYTE);
    }
    drop_output();
    if (ending == Ending::escape) {
        if (shown[0] == '\0') {
            report_outcome(platform::Outcome::abandoned_receive, nullptr, "a transfer before its name came");
        } else {
            report_outcome(platform::Outcome::abandoned_receive, shown, nullptr);
        }
    } else if (ending == Ending::no_name) {
        report_outcome(platform::Outcome::not_stored, nullptr, "no name came after the announcement");
    } else {
        Text reason;
        add_ending_reason(reason, ending);
        report_outcome(platform::Outcome::not_stored, shown, reason.c_str());
    }
}

// R7 after the end mark: what is staged goes to the file, which then takes its target's place,
// unless the name was refused, a write failed, or what is there now may not be replaced.
void store(const char* shown) {
    flush_staging();
    platform::Target found = platform::Target::none;
    if (out_file != nullptr) {
        const char* reason = nullptr;
        if (!platform::file_commit(out_file, found, reason)) {
            if (found != platform::Target::kept) refusal.add("writing it failed: ");
            refusal.add(reason);
        }
        out_file = nullptr;
    }
    if (!refusal.empty()) {
        report_outcome(platform::Outcome::not_stored, shown, refusal.c_str());
        return;
    }
    if (renamed_to[0] != '\0') { // two shown names: a line of 59 characters at most
        console::screen_print_line("Stored ");
        console::screen_print(shown);
        console::screen_print(" as ");
        console::screen_print(renamed_to);
    }
    platform::status_finished(found == platform::Target::replaceable ? platform::Finished::stored_replacing
                                                                     : platform::Finished::stored,
                              figures());
}

void begin_receiving() {
    staged_count = 0;
    accepted_bytes = 0;
    block_silence_ms = short_wait_ms();
    refused_for_silence = false;
    sender_pauses_ms = -1;
    resends_asked = 0;
    damaged_in_a_row = 0;
    round_trips_seen = 0;
    host_name[0] = '\0';
    renamed_to[0] = '\0';
    refusal.clear();
    write_failure.clear();
    transfer_begin();
    show_silence_with(show_receive_silence);
    platform::status_set_activity(platform::Activity::receive_announced);
}

} // namespace

void flush_staging() {
    if (out_file != nullptr) {
        for (int32_t i = 0; i < staged_count; ++i) platform::file_write_byte(out_file, staging_buffer[i]);
        platform::file_flush(out_file); // on disk now, before the verdict lets the next block come
    }
    staged_count = 0;
}

void note_withdrawn_send() { platform::status_note(platform::Note::peer_withdrew_send); }

Announced take_announce_tail() {
    int tail = take_kept_tail();
    if (tail < 0) {
        const Wait ended = wait_byte(short_wait_ms());
        if (ended != Wait::byte) {
            if (ended == Wait::escape) {
                report_outcome(platform::Outcome::abandoned_receive, nullptr,
                               "a transfer before its name came");
            } else {
                report_outcome(platform::Outcome::not_stored, nullptr, "nothing followed the announcement");
            }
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
    begin_receiving();
    Ending ending = take_name();
    char shown[SHOWN_NAME_SIZE]; // the name as it came, before the base-name rule
    shown_name(local_name, shown);
    if (ending == Ending::complete) {
        create_output();
        ending = receive_blocks();
    }
    if (ending == Ending::withdrawn) {
        drop_output();
        note_withdrawn_send();
        transfer_end();
        return false;
    }
    if (ending == Ending::complete) {
        store(shown);
        transfer_end();
        return true;
    }
    report_stopped(ending, shown);
    transfer_end();
    // The rest of a block, or what the sender still sends, is no chat for the next Talk.
    clear_line(true);
    return true;
}

} // namespace transfer
