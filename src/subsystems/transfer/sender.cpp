#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "commands/commands.h"
#include "console/console.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/status.h"
#include "serial/serial_line.h"
#include "transfer/progress.h"
#include "transfer/protocol.h"
#include "transfer/transfer.h"

namespace transfer {

char local_name[NAME_SIZE] = {};
char remote_name[NAME_SIZE] = {};

namespace {

// Refusals of one block before the Send gives up: the format has no limit, so a peer that
// refuses everything would keep a Send going for ever.
constexpr int REFUSALS_BEFORE_GIVING_UP = 100;

// Why a Send ended before its end mark.
enum class Stop {
    none,
    escape,
    signal,
    crossing,         // the peer is sending to us at the same time
    peer_gone,        // a TCP peer that closed
    line_down,        // the line went away and the transfer could not go on
    receiver_stopped, // its stop mark
    no_answer,
    refused_too_often,
    unreadable, // the file could not be read to its end
};

Stop stop_for(Wait ended) {
    switch (ended) {
    case Wait::escape: return Stop::escape;
    case Wait::signal: return Stop::signal;
    case Wait::peer_gone: return Stop::peer_gone;
    case Wait::line_down: return Stop::line_down;
    default: return Stop::no_answer;
    }
}

// One Send's working values.
struct Sending {
    platform::FileHandle input = nullptr;
    std::string shown; // the name as the status line shows it
    bool announced = false;
    bool named = false; // the name is on the line
    int64_t length = 0;
    int64_t position = 0; // bytes sent and accepted
    int resends = 0;
    int refusals_in_a_row = 0;
    int doubtful = 0; // verdicts that could not be read, or may have been a grant
    // Learnt from the clean answers, from the end of a block to its verdict: the slowest, and
    // how many acceptances in a row came no sooner than the line takes to bring a block (a line
    // paced at its speed), with the quickest of those.
    int clean_answers = 0;
    int64_t slowest_ms = 0;
    int paced_answers = 0;
    int64_t quickest_paced_ms = 0;
    bool stop_mark_last = false; // a CAN ended the last answer: the receiver may have stopped
    TransferMeter meter;
};

Sending* showing = nullptr; // the Send whose silence the status line shows

void show_send_silence(int64_t seconds) {
    if (showing != nullptr)
        platform::status_set_activity(
            sending_text(showing->shown, showing->length, showing->position, 0, showing->resends, seconds), true,
            showing->shown);
}

void show_progress(Sending& s) {
    s.meter.record(platform::clock_ms(), s.position);
    platform::status_set_activity(sending_text(s.shown, s.length, s.position, s.meter.rate(), s.resends), true,
                                  s.shown);
}

// The running count of accepted bytes, over the last one on its line.
void show_count(int64_t position) {
    console::screen_print_long(position);
    console::screen_put_char(0x0D);
}

// How long a stop mark must stand alone before it is taken for the receiver's: longer than the
// receiver takes to answer a block, so that a byte of noise ahead of a verdict is not.
int64_t stop_quiet_ms(const Sending& s) {
    // Before any answer, a block's line time stands for it: on a line paced at its speed the
    // first verdict comes no sooner.
    return std::max(quiet_period_ms(), 2 * (s.clean_answers > 0 ? s.slowest_ms : line_time_ms(BLOCK_SIZE + 7)));
}

// How long a refusal's grant waits for one more byte before the refusal is trusted: an extra
// byte that would make it ambiguous comes with the verdict and the grant, a few byte times
// behind (a line hands bytes on at least once a millisecond). On a noisy line most blocks are
// refused, so this is paid often.
int64_t pair_gap_ms() { return std::max<int64_t>(5, line_time_ms(4)); }

// A stop mark as the last byte that came: the receiver stopped if nothing follows it.
Stop after_stop_mark(int last, int64_t quiet_ms) {
    if (last != CAN_BYTE) return Stop::none;
    Wait ended = Wait::byte;
    if (quiet_follows(quiet_ms, ended)) return Stop::receiver_stopped;
    return ended == Wait::byte ? Stop::none : stop_for(ended);
}

void announce(Sending& s) {
    serial::serial_put(ANNOUNCE_BYTE);
    serial::serial_put(ANNOUNCE_TAIL);
    s.announced = true;
}

// S1 and S2: the announcement, then the first grant, for as long as the peer takes to enter
// Talk; every other byte is dropped. A peer's own announcement with nothing after it is a Send
// that crosses ours. An announcement that went into a dead line goes again when it is back.
Stop announce_and_wait(Sending& s) {
    announce(s);
    int before = -1;
    while (true) {
        const Wait ended = wait_byte(0);
        if (ended == Wait::line_up) announce(s);
        if (ended == Wait::line_up || ended == Wait::line_down) continue;
        if (ended != Wait::byte) return stop_for(ended);
        const uint8_t byte = serial::serial_get();
        if (byte == GO_BYTE) return Stop::none;
        if (before == ANNOUNCE_BYTE && is_announcement_tail(byte)) {
            Wait after = Wait::byte;
            if (quiet_follows(quiet_period_ms(), after)) {
                keep_announcement(byte); // for this end's next Talk
                return Stop::crossing;
            }
            if (after != Wait::byte) return stop_for(after);
        }
        before = byte;
    }
}

// The grant after the name: every byte but GO_BYTE is dropped, each within the short time-out,
// after which the Send goes on as if granted (a lost grant costs one time-out, nothing more).
// A stop mark with nothing after it is the receiver's.
Stop wait_grant() {
    while (true) {
        const Wait ended = wait_byte(short_wait_ms());
        if (ended == Wait::silent) return Stop::none;
        if (ended == Wait::line_up) continue;
        if (ended != Wait::byte) return stop_for(ended);
        const uint8_t byte = serial::serial_get();
        if (byte == GO_BYTE) {
            // The receiver sends nothing after a grant until it has our next message, so what
            // is behind it is noise (a stray '!' would otherwise put the two ends out of step).
            return after_stop_mark(drop_waiting_bytes(), quiet_period_ms());
        }
        if (const Stop stop = after_stop_mark(byte, quiet_period_ms()); stop != Stop::none) return stop;
    }
}

// S3, and the grant that follows it. A '!' the peer typed just as this Send began may have been
// taken for the first grant; the real one follows at once, and the receiver then sends nothing
// more until the name, so whatever comes before the line is quiet is dropped first.
Stop send_name(Sending& s) {
    int last = -1;
    const Wait ended = discard_until_quiet(last);
    if (ended != Wait::silent) return stop_for(ended);
    if (last == CAN_BYTE) return Stop::receiver_stopped; // it stopped right after its grant
    s.meter.start(platform::clock_ms()); // the span both ends time: from the name to the end mark
    put_string(remote_name);
    s.named = true;
    s.length = platform::file_length(s.input);
    return wait_grant();
}

// S6: one block from the file's position, read whole before anything goes out, so a file that
// shrank is stopped where a block would start instead of being padded and taken for complete.
bool send_block(Sending& s, uint16_t count) {
    std::array<uint8_t, BLOCK_SIZE> block{};
    uint32_t checksum = 0;
    for (uint16_t i = 0; i < count; ++i) {
        const int value = platform::file_read_byte(s.input);
        if (value < 0) return false;
        block[i] = static_cast<uint8_t>(value);
        checksum += block[i];
    }
    serial::serial_put(GO_BYTE);
    put_word16(count);
    for (uint16_t i = 0; i < count; ++i) serial::serial_put(block[i]);
    put_word32(checksum);
    return true;
}

// What the receiver answered to a block: its verdict, read as surely as its bytes allow.
struct Answer {
    Stop stop = Stop::none;
    bool refused = false;
    bool doubtful = false;
};

// The verdicts the first bytes of an answer can be read as, if at most one of them is extra:
// a verdict ('!' or 'N') followed by a grant. Bit 0: accepted; bit 1: refused.
int readings(const uint8_t* got, int count) {
    int found = 0;
    const auto pair = [&](uint8_t verdict, uint8_t grant) {
        if (grant != GO_BYTE) return;
        if (verdict == GO_BYTE) found |= 1;
        if (verdict == RESEND_BYTE) found |= 2;
    };
    if (count == 2) pair(got[0], got[1]);
    if (count == 3) {
        pair(got[1], got[2]);
        pair(got[0], got[2]);
        pair(got[0], got[1]);
    }
    return found;
}

// What an answer says, from its first bytes (`count` of them in all, `granted` when a '!'
// came after the first).
Answer judge(const uint8_t* got, int count, bool granted) {
    Answer answer;
    switch (count <= 3 ? readings(got, count) : 0) {
    case 1: return answer;
    case 2: answer.refused = true; return answer;
    case 3: answer.doubtful = true; return answer; // resent only when surely refused
    default: break;
    }
    // Nothing reads as one clean answer: the first byte is the verdict, as every peer of the
    // format takes it. Not readable, or without a grant after it (perhaps it was the grant,
    // and the verdict lost), it leaves the copy in doubt.
    answer.refused = got[0] == RESEND_BYTE;
    answer.doubtful = (got[0] != GO_BYTE && got[0] != RESEND_BYTE) || (!granted && got[0] == GO_BYTE);
    return answer;
}

// S7, and the grant of S5 or S8 behind it. The verdict is awaited for the long time (the
// receiver may be writing its disk); bytes too early to be it are what the last answer left.
// A clean acceptance goes on at once; anything else is judged once the line is quiet.
Answer read_answer(Sending& s, uint16_t block) {
    constexpr int LONGEST_ANSWER = 64; // a peer that keeps talking is judged by what came
    int64_t asked = platform::clock_ms();
    // On a line that brings the block at its speed, a verdict comes no sooner than the block's
    // line time: a byte in the first half of that is left over from the last answer.
    const int64_t line_ms = line_time_ms(block + 7);
    // One byte at most: should the verdict be taken for one, its grant reads as a verdict
    // without a grant, which costs a time-out and leaves the copy in doubt, nothing more.
    int64_t too_early_ms = s.paced_answers >= 4 ? std::min(s.quickest_paced_ms, line_ms) / 2 : 0;
    int64_t verdict_ms = 0;
    // After a stop mark the receiver may have stopped, and then nothing comes.
    int64_t limit = s.stop_mark_last ? stop_quiet_ms(s) : long_wait_ms();
    bool line_was_down = false;
    uint8_t got[3] = {};
    int count = 0;
    bool granted = false;
    while (count < LONGEST_ANSWER && !(count == 2 && got[0] == GO_BYTE && got[1] == GO_BYTE)) {
        const int64_t left = limit > 0 ? std::max<int64_t>(limit - (platform::clock_ms() - asked), 1) : 0;
        const Wait ended = wait_byte(count == 0                          ? left
                                     : count == 1 && got[0] == CAN_BYTE ? stop_quiet_ms(s)
                                     : granted                          ? pair_gap_ms()
                                                                        : short_wait_ms());
        if (ended == Wait::line_down) {
            // A receiver that was inside the block refuses it once the line is back; any answer
            // already under way is lost with the line.
            const Wait back = wait_line_back();
            if (back != Wait::line_up && back != Wait::silent) return {.stop = stop_for(back)};
            if (back == Wait::silent || count > 0) return {.stop = Stop::line_down};
            line_was_down = true;
            asked = platform::clock_ms();
            limit = short_wait_ms();
            continue;
        }
        if (ended == Wait::line_up) continue;
        if (ended == Wait::silent && count == 0)
            return {.stop = line_was_down      ? Stop::line_down
                            : s.stop_mark_last ? Stop::receiver_stopped
                                               : Stop::no_answer};
        if (ended == Wait::silent) break;
        if (ended != Wait::byte) return {.stop = stop_for(ended)};
        const uint8_t byte = serial::serial_get();
        if (count == 0 && byte != CAN_BYTE && platform::clock_ms() - asked < std::exchange(too_early_ms, 0)) continue;
        if (count > 0 && byte == GO_BYTE) granted = true;
        if (count < 3) got[count] = byte;
        // The count is shown as the verdict comes, as a receiver may take its time over the
        // grant; only a verdict that an extra byte came ahead of can still change it.
        if (count++ == 0) {
            verdict_ms = platform::clock_ms() - asked;
            show_count(s.position + (byte == RESEND_BYTE ? 0 : block));
        }
        s.stop_mark_last = byte == CAN_BYTE;
    }
    if (count == 1 && got[0] == CAN_BYTE) return {.stop = line_was_down ? Stop::line_down : Stop::receiver_stopped};
    if (count == 2 && (got[0] == GO_BYTE || got[0] == RESEND_BYTE) && got[1] == GO_BYTE) {
        ++s.clean_answers;
        s.slowest_ms = std::max(s.slowest_ms, verdict_ms);
        // Only an acceptance tells the line's pace: a refusal may wait for the line to go quiet.
        if (got[0] == GO_BYTE) {
            const bool paced = verdict_ms * 4 >= line_ms * 3;
            s.quickest_paced_ms = !paced              ? 0
                                  : s.paced_answers == 0 ? verdict_ms
                                                         : std::min(s.quickest_paced_ms, verdict_ms);
            s.paced_answers = paced ? s.paced_answers + 1 : 0;
        }
        // The receiver sends nothing after its grant until our next message: what is behind
        // it is noise, unless it is the receiver's stop mark.
        if (const int last = drop_waiting_bytes(); last >= 0) s.stop_mark_last = last == CAN_BYTE;
    }
    return judge(got, count, granted);
}

// S4 to S8: every block until the file has been accepted.
Stop send_blocks(Sending& s) {
    show_progress(s);
    console::screen_newline();
    while (s.position < s.length) {
        if (s.refusals_in_a_row >= REFUSALS_BEFORE_GIVING_UP) return Stop::refused_too_often;
        const auto count = static_cast<uint16_t>(std::min<int64_t>(s.length - s.position, BLOCK_SIZE));
        const int64_t block_start = platform::file_position(s.input);
        if (!send_block(s, count)) return Stop::unreadable;
        const Answer answer = read_answer(s, count);
        if (answer.stop != Stop::none) return answer.stop;
        if (answer.refused) {
            platform::file_set_position(s.input, block_start);
            ++s.resends;
            ++s.refusals_in_a_row;
        } else {
            s.position += count;
            s.refusals_in_a_row = 0;
        }
        if (answer.doubtful) ++s.doubtful;
        show_count(s.position);
        show_progress(s);
    }
    // The receiver sends nothing after its last grant but a stop mark.
    return s.stop_mark_last ? Stop::receiver_stopped : Stop::none;
}

std::string stop_reason(const Sending& s, Stop stop) {
    switch (stop) {
    case Stop::signal: return "ended by a signal";
    case Stop::crossing: return "the peer is sending a file; enter Talk to receive it";
    case Stop::peer_gone: return "the peer went away";
    case Stop::line_down: return "the line went down during the transfer";
    case Stop::receiver_stopped: return "the receiver stopped";
    case Stop::no_answer: return "no answer from the peer after " + std::to_string(s.position) + " bytes";
    case Stop::refused_too_often:
        return "the same block was refused " + std::to_string(REFUSALS_BEFORE_GIVING_UP) + " times";
    case Stop::unreadable: return "it could not be read to its end";
    default: return "";
    }
}

// The end of a Send that stopped: the stop mark where its next byte would go, when it had
// announced and the peer can still hear it, then the outcome line.
std::string report_stop(const Sending& s, Stop stop) {
    const bool peer_hears = stop != Stop::peer_gone && stop != Stop::receiver_stopped;
    if (s.announced && peer_hears) {
        if (stop == Stop::line_down) (void)wait_line_back(); // it goes once the line is back
        serial::serial_put(CAN_BYTE);
    }
    const std::string outcome = stop == Stop::escape ? "Abandoned: Send " + shown_name(local_name)
                                                     : "Not sent: " + shown_name(local_name) + ": " + stop_reason(s, stop);
    report_outcome(outcome, shown_name(local_name));
    return outcome;
}

void report_sent(const Sending& s) {
    // The outcome line starts a line of its own below the count, as the newline would.
    if (s.doubtful > 0) {
        report_outcome("Sent " + shown_name(local_name) + ": the line damaged " + std::to_string(s.doubtful) +
                       (s.doubtful == 1 ? " verdict" : " verdicts") + "; the copy may differ",
                       shown_name(local_name));
        return;
    }
    console::screen_newline();
    const std::string outcome =
        finished_text("sent", s.shown, s.length, s.meter.elapsed_ms(platform::clock_ms()), s.resends);
    platform::status_note(outcome, OUTCOME_SHOWN_MS, true, s.shown);
    platform::status_outcome(outcome);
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
    // Words are what the spaces leave: a fifth is a name that held a space, which neither end
    // could store as typed.
    if (commands::command_word_count > 4) {
        report_outcome("Not sent: names cannot hold spaces (Send FILE to NAME is four words)");
        return;
    }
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
    Sending s;
    s.input = platform::file_open_read(local_name, reason);
    if (s.input == nullptr) {
        report_outcome("Not sent: " + shown_name(local_name) + ": " + reason, shown_name(local_name));
        return;
    }
    s.shown = status_name(local_name);
    // A peer's Send already waiting would cross ours. Anything else that waits is chat typed
    // while this end sat at its prompt, which would otherwise be read as the grant (a '!' in it).
    Wait ended = Wait::byte;
    const bool crossing = peer_announcement_waiting(ended);
    Stop stop = crossing ? Stop::crossing : ended == Wait::escape ? Stop::escape : Stop::none;
    transfer_begin();
    showing = &s;
    show_silence_with(show_send_silence);
    if (stop == Stop::none) {
        platform::status_set_activity("waiting for the peer to enter Talk \xC2\xB7 Esc abandons");
        stop = announce_and_wait(s);
    }
    if (stop == Stop::none) stop = send_name(s);
    if (stop == Stop::none) stop = send_blocks(s);
    if (stop == Stop::none) serial::serial_put(END_BYTE); // S9
    showing = nullptr;
    platform::file_close(s.input);
    const std::string outcome = stop == Stop::none ? "" : report_stop(s, stop);
    if (stop == Stop::none) report_sent(s);
    transfer_end();
    // What the receiver still sends (the rest of its answers) is no chat for the next Talk.
    if (stop != Stop::none) clear_line(outcome, shown_name(local_name));
}

} // namespace transfer
