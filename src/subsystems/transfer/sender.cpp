#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "commands/commands.h"
#include "console/console.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/status.h"
#include "serial/serial_line.h"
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
    int64_t typical_ms = 0;      // of the clean answers, each weighing a quarter
    bool stop_mark_last = false; // a CAN ended the last answer: the receiver may have stopped
};

Sending* showing = nullptr; // the Send whose silence the status line shows

platform::TransferFigures figures(const Sending& s, int64_t silent_s = 0) {
    return {.name = local_name,
            .length = s.length,
            .bytes = s.position,
            .resends = s.resends,
            .silent_s = silent_s};
}

void show_send_silence(int64_t seconds) {
    if (showing != nullptr) platform::status_sending(figures(*showing, seconds), false);
}

void show_progress(const Sending& s) { platform::status_sending(figures(s), true); }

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
    return std::max(
        quiet_period_ms(),
        2 * (s.clean_answers > 0 ? s.slowest_ms : int64_t{serial::serial_line_time_ms(BLOCK_SIZE + 7)}));
}

// The quiet a receiver waits for after the end mark before it takes it for one: twice its
// typical round trip, which is about our typical answer's time, and at least the quiet period;
// before any answer, what a stop mark would be given. One slow answer (a disk) moves it little.
int64_t end_mark_quiet_ms(const Sending& s) {
    return s.clean_answers == 0 ? stop_quiet_ms(s) : std::max(quiet_period_ms(), 2 * s.typical_ms);
}

// A stop mark as the last byte that came: the receiver stopped if nothing follows it.
Stop after_stop_mark(int last, int64_t quiet_ms) {
    if (last != CAN_BYTE) return Stop::none;
    Wait ended = Wait::byte;
    if (quiet_follows(quiet_ms, ended)) return Stop::receiver_stopped;
    return ended == Wait::byte ? Stop::none : stop_for(ended);
}

// ---- S1 and S2: the announcement and the first grant ----

void announce(Sending& s) {
    wait_until_line_may_speak();
    serial::serial_put(ANNOUNCE_BYTE);
    serial::serial_put(ANNOUNCE_TAIL);
    s.announced = true;
}

// A peer's own announcement with nothing after it is a Send that crosses ours: kept for this
// end's next Talk.
Stop crossing_announcement(int before, uint8_t byte) {
    if (before != ANNOUNCE_BYTE || !is_announcement_tail(byte)) return Stop::none;
    Wait after = Wait::byte;
    if (quiet_follows(quiet_period_ms(), after)) {
        keep_announcement(byte);
        return Stop::crossing;
    }
    return after != Wait::byte ? stop_for(after) : Stop::none;
}

// S2: the first grant, for as long as the peer takes to enter Talk; every other byte is dropped.
// An announcement that went into a dead line goes again when it is back.
Stop wait_for_name_grant(Sending& s) {
    int before = -1;
    while (true) {
        const Wait ended = wait_byte(0);
        if (ended == Wait::line_up) announce(s);
        if (ended == Wait::line_up || ended == Wait::line_down) continue;
        if (ended != Wait::byte) return stop_for(ended);
        const uint8_t byte = serial::serial_get();
        if (byte == GO_BYTE) return Stop::none;
        if (const Stop stop = crossing_announcement(before, byte); stop != Stop::none) return stop;
        before = byte;
    }
}

// ---- S3: the name, and the grant after it ----

// A '!' the peer typed just as this Send began may have been taken for the first grant; the real
// one follows at once, and the receiver then sends nothing more until the name, so whatever
// comes before the line is quiet is dropped first.
Stop quiet_before_name() {
    int last = -1;
    const Wait ended = discard_until_quiet(last);
    if (ended != Wait::silent) return stop_for(ended);
    return last == CAN_BYTE ? Stop::receiver_stopped : Stop::none; // it stopped right after its grant
}

// S5 or S8 after the name: every byte but GO_BYTE is dropped, each within the short time-out,
// after which the Send goes on as if granted (a lost grant costs one time-out, nothing more).
// A stop mark with nothing after it is the receiver's.
Stop wait_for_grant() {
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

Stop send_name(Sending& s) {
    if (const Stop stop = quiet_before_name(); stop != Stop::none) return stop;
    platform::status_transfer_starts(); // the span both ends time: from the name to the end mark
    put_string(remote_name);
    s.named = true;
    s.length = platform::file_length(s.input);
    return wait_for_grant();
}

// ---- S6: a block ----

// One block from the file's position, read whole before anything goes out, so a file that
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

// ---- S7: the verdict, with the grant of S5 or S8 behind it ----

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

// The extra-byte judgement: what an answer says, from its first bytes (`count` of them in all,
// `granted` when a '!' came after the first).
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

// An answer as it comes: its first bytes, and what the wait for it has seen.
struct Answering {
    int64_t asked = 0;        // when the wait for the verdict began
    int64_t limit = 0;        // for the verdict
    int64_t too_early_ms = 0; // a byte sooner than this is left over from the last answer
    int64_t verdict_ms = 0;   // when the verdict came, after `asked`
    bool line_was_down = false;
    uint8_t got[3] = {};
    int count = 0;
    bool granted = false; // a '!' after the first byte
};

// The verdict is awaited for the long time (the receiver may be writing its disk); after a stop
// mark the receiver may have stopped, and then nothing comes.
Answering begin_answer(const Sending& s, int64_t line_ms) {
    Answering a;
    a.asked = platform::clock_ms();
    // On a line that brings the block at its speed, a verdict comes no sooner than the block's
    // line time: a byte in the first half of that is left over from the last answer. One byte
    // at most: should the verdict be taken for one, its grant reads as a verdict without a
    // grant, which costs a time-out and leaves the copy in doubt, nothing more.
    a.too_early_ms = s.paced_answers >= 4 ? std::min(s.quickest_paced_ms, line_ms) / 2 : 0;
    a.limit = s.stop_mark_last ? stop_quiet_ms(s) : long_wait_ms();
    return a;
}

// How long the answer's next byte is awaited.
int64_t answer_byte_limit(const Sending& s, const Answering& a) {
    if (a.count == 0)
        return a.limit > 0 ? std::max<int64_t>(a.limit - (platform::clock_ms() - a.asked), 1) : 0;
    if (a.count == 1 && a.got[0] == CAN_BYTE) return stop_quiet_ms(s);
    // How long a refusal's grant waits for one more byte before the refusal is trusted: an extra
    // byte that would make it ambiguous comes with the verdict and the grant. On a noisy line
    // most blocks are refused, so this is paid often.
    return a.granted ? burst_gap_ms() : short_wait_ms();
}

// The line went away during the answer. A receiver that was inside the block refuses it once
// the line is back; any answer already under way is lost with the line. Stop::none: the
// answer is awaited again, for the short time-out.
Stop answer_after_line_down(Answering& a) {
    const Wait back = wait_line_back();
    if (back != Wait::line_up && back != Wait::silent) return stop_for(back);
    if (back == Wait::silent || a.count > 0) return Stop::line_down;
    a.line_was_down = true;
    a.asked = platform::clock_ms();
    a.limit = short_wait_ms();
    return Stop::none;
}

// One byte of the answer, unless it is too early to be its verdict.
void take_answer_byte(Sending& s, Answering& a, uint16_t block) {
    const uint8_t byte = serial::serial_get();
    if (a.count == 0 && byte != CAN_BYTE && platform::clock_ms() - a.asked < std::exchange(a.too_early_ms, 0))
        return;
    if (a.count > 0 && byte == GO_BYTE) a.granted = true;
    if (static_cast<unsigned>(a.count) < sizeof a.got) a.got[a.count] = byte;
    // The count is shown as the verdict comes, as a receiver may take its time over the grant;
    // only a verdict that an extra byte came ahead of can still change it.
    if (a.count++ == 0) {
        a.verdict_ms = platform::clock_ms() - a.asked;
        show_count(s.position + (byte == RESEND_BYTE ? 0 : block));
    }
    s.stop_mark_last = byte == CAN_BYTE;
}

// A clean answer (a verdict and its grant) tells how long the receiver takes, and an acceptance
// the line's pace: a refusal may wait for the line to go quiet.
void learn_from_clean_answer(Sending& s, const Answering& a, int64_t line_ms) {
    s.typical_ms = s.clean_answers++ == 0 ? a.verdict_ms : (3 * s.typical_ms + a.verdict_ms) / 4;
    s.slowest_ms = std::max(s.slowest_ms, a.verdict_ms);
    if (a.got[0] == GO_BYTE) {
        const bool paced = a.verdict_ms * 4 >= line_ms * 3;
        s.quickest_paced_ms = !paced                 ? 0
                              : s.paced_answers == 0 ? a.verdict_ms
                                                     : std::min(s.quickest_paced_ms, a.verdict_ms);
        s.paced_answers = paced ? s.paced_answers + 1 : 0;
    }
    // The receiver sends nothing after its grant until our next message: what is behind it is
    // noise, unless it is the receiver's stop mark.
    if (const int last = drop_waiting_bytes(); last >= 0) s.stop_mark_last = last == CAN_BYTE;
}

// A clean acceptance goes on at once; anything else is judged once the line is quiet.
Answer read_answer(Sending& s, uint16_t block) {
    constexpr int LONGEST_ANSWER = 64; // a peer that keeps talking is judged by what came
    const int64_t line_ms = serial::serial_line_time_ms(static_cast<uint16_t>(block + 7));
    Answering a = begin_answer(s, line_ms);
    while (a.count < LONGEST_ANSWER && !(a.count == 2 && a.got[0] == GO_BYTE && a.got[1] == GO_BYTE)) {
        const Wait ended = wait_byte(answer_byte_limit(s, a));
        if (ended == Wait::line_down) {
            if (const Stop stop = answer_after_line_down(a); stop != Stop::none) return {.stop = stop};
            continue;
        }
        if (ended == Wait::line_up) continue;
        if (ended == Wait::silent && a.count == 0)
            return {.stop = a.line_was_down    ? Stop::line_down
                            : s.stop_mark_last ? Stop::receiver_stopped
                                               : Stop::no_answer};
        if (ended == Wait::silent) break;
        if (ended != Wait::byte) return {.stop = stop_for(ended)};
        take_answer_byte(s, a, block);
    }
    if (a.count == 1 && a.got[0] == CAN_BYTE)
        return {.stop = a.line_was_down ? Stop::line_down : Stop::receiver_stopped};
    if (a.count == 2 && (a.got[0] == GO_BYTE || a.got[0] == RESEND_BYTE) && a.got[1] == GO_BYTE)
        learn_from_clean_answer(s, a, line_ms);
    return judge(a.got, a.count, a.granted);
}

// ---- S4 to S8: the blocks ----

// The verdict taken: a refused block goes again, read again from its start.
void apply_verdict(Sending& s, const Answer& answer, uint16_t count, int64_t block_start) {
    if (answer.refused) {
        platform::file_set_position(s.input, block_start);
        ++s.resends;
        ++s.refusals_in_a_row;
    } else {
        s.position += count;
        s.refusals_in_a_row = 0;
    }
    if (answer.doubtful) ++s.doubtful;
}

// Every block until the file has been accepted.
Stop send_blocks(Sending& s) {
    show_progress(s);
    console::screen_newline();
    while (s.position < s.length) { // S4
        if (s.refusals_in_a_row >= REFUSALS_BEFORE_GIVING_UP) return Stop::refused_too_often;
        const auto count = static_cast<uint16_t>(std::min<int64_t>(s.length - s.position, BLOCK_SIZE));
        const int64_t block_start = platform::file_position(s.input);
        if (!send_block(s, count)) return Stop::unreadable;
        const Answer answer = read_answer(s, count);
        if (answer.stop != Stop::none) return answer.stop;
        apply_verdict(s, answer, count, block_start);
        show_count(s.position);
        show_progress(s);
    }
    // The receiver sends nothing after its last grant but a stop mark.
    return s.stop_mark_last ? Stop::receiver_stopped : Stop::none;
}

// ---- S9, and how the Send ended ----

void send_end_mark() { serial::serial_put(END_BYTE); }

void add_stop_reason(Text& reason, const Sending& s, Stop stop) {
    switch (stop) {
    case Stop::signal: reason.add("ended by a signal"); return;
    case Stop::crossing: reason.add("the peer is sending a file; enter Talk to receive it"); return;
    case Stop::peer_gone: reason.add("the peer went away"); return;
    case Stop::line_down: reason.add("the line went down during the transfer"); return;
    case Stop::receiver_stopped: reason.add("the receiver stopped"); return;
    case Stop::no_answer: reason.add("no answer from the peer after ").add(s.position).add(" bytes"); return;
    case Stop::refused_too_often:
        reason.add("the same block was refused ").add(int64_t{REFUSALS_BEFORE_GIVING_UP}).add(" times");
        return;
    case Stop::unreadable: reason.add("it could not be read to its end"); return;
    default: return;
    }
}

// The end of a Send that stopped: the stop mark where its next byte would go, when it had
// announced and the peer can still hear it, then the outcome line.
void report_stop(const Sending& s, Stop stop) {
    const bool peer_hears = stop != Stop::peer_gone && stop != Stop::receiver_stopped;
    if (s.announced && peer_hears) {
        if (stop == Stop::line_down) (void)wait_line_back(); // it goes once the line is back
        serial::serial_put(CAN_BYTE);
    }
    char shown[SHOWN_NAME_SIZE];
    shown_name(local_name, shown);
    if (stop == Stop::escape) {
        report_outcome(platform::Outcome::abandoned_send, shown, nullptr);
        return;
    }
    Text reason;
    add_stop_reason(reason, s, stop);
    report_outcome(platform::Outcome::not_sent, shown, reason.c_str());
}

void report_sent(const Sending& s) {
    // The outcome line starts a line of its own below the count, as the newline would.
    if (s.doubtful > 0) {
        char shown[SHOWN_NAME_SIZE];
        shown_name(local_name, shown);
        Text reason;
        reason.add("the line damaged ")
            .add(int64_t{s.doubtful})
            .add(s.doubtful == 1 ? " verdict" : " verdicts");
        report_outcome(platform::Outcome::sent_in_doubt, shown, reason.add("; the copy may differ").c_str());
        return;
    }
    console::screen_newline();
    platform::status_end_mark();
    platform::status_finished(platform::Finished::sent, figures(s));
}

// Whole-string copy of a word into a name buffer; false when it does not fit.
bool copy_name(char* target, const char* word) {
    if (std::strlen(word) >= static_cast<size_t>(NAME_SIZE)) return false;
    std::strcpy(target, word);
    return true;
}

// Before the announcement: a peer's Send already waiting would cross ours. Anything else that
// waits is chat typed while this end sat at its prompt, which would otherwise be read as the
// grant (a '!' in it).
Stop clear_before_announcing() {
    Wait ended = Wait::byte;
    if (peer_announcement_waiting(ended)) return Stop::crossing;
    return ended == Wait::escape ? Stop::escape : Stop::none;
}

// S1 to S9, each step once the one before went right.
Stop run_send(Sending& s, Stop stop) {
    if (stop == Stop::none) {
        platform::status_set_activity(platform::Activity::send_waiting);
        announce(s); // S1
        stop = wait_for_name_grant(s);
    }
    if (stop == Stop::none) stop = send_name(s);
    if (stop == Stop::none) stop = send_blocks(s);
    if (stop == Stop::none) send_end_mark();
    return stop;
}

} // namespace

void cmd_send() {
    using commands::command_words;
    // Words are what the spaces leave: a fifth is a name that held a space, which neither end
    // could store as typed.
    if (commands::command_word_count > 4) {
        report_outcome(platform::Outcome::not_sent, nullptr,
                       "names cannot hold spaces (Send FILE to NAME is four words)");
        return;
    }
    if (commands::command_word_count < 4 || !commands::words_match(command_words[2], "to")) {
        platform::report_failure("Send needs the form: Send FILE to NAME");
        platform::status_note(platform::Note::send_form);
        return;
    }
    if (!copy_name(local_name, command_words[1]) || !copy_name(remote_name, command_words[3])) {
        platform::report_failure("Send: a file name may have at most 79 characters");
        platform::status_note(platform::Note::send_name_too_long);
        return;
    }
    send_file();
}

void send_file() {
    const char* reason = nullptr;
    Sending s;
    s.input = platform::file_open_read(local_name, reason);
    if (s.input == nullptr) {
        char shown[SHOWN_NAME_SIZE];
        shown_name(local_name, shown);
        report_outcome(platform::Outcome::not_sent, shown, reason);
        return;
    }
    const Stop before = clear_before_announcing();
    transfer_begin();
    showing = &s;
    show_silence_with(show_send_silence);
    const Stop stop = run_send(s, before);
    showing = nullptr;
    platform::file_close(s.input);
    if (stop == Stop::none) {
        keep_line_quiet_for(end_mark_quiet_ms(s));
        report_sent(s);
    } else {
        report_stop(s, stop);
    }
    transfer_end();
    // What the receiver still sends (the rest of its answers) is no chat for the next Talk.
    if (stop != Stop::none) clear_line(true);
}

} // namespace transfer
