/*
 * Runs the fast-mode handshake for both ends as two table-driven state machines. On either side
 * on_byte, on_timer and on_escape sort what happened into one event, and apply looks it up under
 * the current state, moves on and returns a Step with what to send, what is decided and when to
 * wake. Which event is raised depends on times noted earlier, so start must run first and the
 * times passed in must come from one clock. The done state leads only to itself with nothing sent
 * or decided, so a decision is reported once and the caller must act on that Step.
 */
#include "transfer/fast_negotiation.h"

namespace transfer::fast {

namespace {

constexpr uint8_t GRANT = 0x21; // the base format's GO_BYTE
constexpr uint8_t STOP = 0x18;  // the stop mark, CAN

// One table cell. The next state is a plain byte because the two machines have different State
// enums; to() and decide() cast it in, and each apply casts it back.
struct Transition {
    uint8_t next;
    Reply send;
    Decision decided;
};

template <typename State>
constexpr Transition to(State next, Reply send = Reply::nothing, Decision decided = Decision::undecided) {
    return {static_cast<uint8_t>(next), send, decided};
}
// Takes the decision before the reply, the reverse of to(), as only the receiver's base grant both
// decides and sends.
template <typename State>
constexpr Transition decide(State done, Decision decided, Reply send = Reply::nothing) {
    return {static_cast<uint8_t>(done), send, decided};
}

int64_t earliest(int64_t a, int64_t b) { return a < b ? a : b; }
int64_t latest(int64_t a, int64_t b) { return a > b ? a : b; }

// Bytes from 0x80 up pass too, so names may hold characters beyond ASCII.
bool may_be_in_a_name(uint8_t byte) { return byte >= 0x20 && byte != 0x7F; } // names hold no control codes

} // namespace

// ---- Sender ----

using SS = SenderNegotiation::State;
using SE = SenderNegotiation::Event;
constexpr Decision S_FAST = Decision::fast, S_BASE = Decision::base, S_GONE = Decision::withdrawn,
                   S_NO = Decision::refused, S_ESC = Decision::abandoned;

// Sender: state x event. A stop mark before any answer is not one (a CAN in the chat that was
// typed before the peer entered Talk); after an answer it needs the quiet period behind it, as a
// '!' does once an acceptance came. Without an acceptance the first '!' is the base grant
// unless an acceptance follows within the quiet period.
constexpr Transition SENDER_TABLE[SenderNegotiation::STATES][SenderNegotiation::EVENTS] = {
    //            accepted                            answered                   refused                    grant                     stop_mark                  other_byte             quiet                      resend_due                            bound                      escape
    /* offered */ {to(SS::confirming, Reply::name_frame), to(SS::offered), to(SS::offered),
                   to(SS::discarding), to(SS::offered), to(SS::offered), to(SS::offered), to(SS::offered),
                   to(SS::offered), decide(SS::done, S_ESC)},
    /* discard */
    {to(SS::confirming, Reply::name_frame), to(SS::discarding), to(SS::discarding), to(SS::discarding),
     to(SS::discarding_stop), to(SS::discarding), decide(SS::done, S_BASE), to(SS::discarding),
     decide(SS::done, S_BASE), decide(SS::done, S_ESC)},
    /* disc+CAN */
    {to(SS::confirming, Reply::name_frame), to(SS::discarding), to(SS::discarding), to(SS::discarding),
     to(SS::discarding_stop), to(SS::discarding), decide(SS::done, S_GONE), to(SS::discarding_stop),
     decide(SS::done, S_GONE), decide(SS::done, S_ESC)},
    /* confirm */
    {to(SS::confirming), decide(SS::done, S_FAST), decide(SS::done, S_NO), to(SS::confirming_grant),
     to(SS::confirming_stop), to(SS::confirming), to(SS::confirming), to(SS::confirming, Reply::name_frame),
     decide(SS::done, S_BASE), decide(SS::done, S_ESC)},
    /* conf+! */
    {to(SS::confirming), decide(SS::done, S_FAST), decide(SS::done, S_NO), to(SS::confirming_grant),
     to(SS::confirming_stop), to(SS::confirming), decide(SS::done, S_BASE), to(SS::confirming_grant),
     decide(SS::done, S_BASE), decide(SS::done, S_ESC)},
    /* conf+CAN */
    {to(SS::confirming), decide(SS::done, S_FAST), decide(SS::done, S_NO), to(SS::confirming_grant),
     to(SS::confirming_stop), to(SS::confirming), decide(SS::done, S_GONE), to(SS::confirming_stop),
     decide(SS::done, S_GONE), decide(SS::done, S_ESC)},
    /* done */
    {to(SS::done), to(SS::done), to(SS::done), to(SS::done), to(SS::done), to(SS::done), to(SS::done),
     to(SS::done), to(SS::done), to(SS::done)},
};

// The empty Step has wake_at 0: in the offered state no timer runs, and the wait lasts until a
// byte or Escape moves it on.
Step SenderNegotiation::start(int64_t quiet_ms, int64_t name_line_ms) {
    // Field by field: the frame scanner points into this object's own buffer.
    state_ = State::offered;
    accepted_at_ = discard_from_ = last_byte_at_ = name_sent_at_ = round_trip_ms_ = 0;
    acceptance_.reset();
    frames_.reset();
    quiet_ms_ = quiet_ms;
    // A resend must not overtake the answer to the frame before it. With a 400 ms name frame and a
    // 100 ms quiet period this gives 900 ms; with a 20 ms frame the sum is 140, so the 250 ms
    // floor holds.
    resend_ms_ = latest(NEGOTIATION_TIMES.name_resend_ms, 2 * name_line_ms + quiet_ms);
    return {};
}

Step SenderNegotiation::apply(Event event, int64_t now) {
    const State before = state_;
    // The enum values are the row and column numbers, so a new state or event must take the same
    // place in the enum and in the table.
    const Transition& t = SENDER_TABLE[static_cast<int>(state_)][static_cast<int>(event)];
    state_ = static_cast<State>(t.next);
    // Only entry from outside the two discarding states starts the bound. Stop marks and other
    // bytes that switch between the two leave it alone, so steady line noise cannot put off the
    // decision.
    if (before != State::discarding && before != State::discarding_stop && state_ == State::discarding)
        discard_from_ = now;
    if (t.send == Reply::name_frame) {
        // Only the first name frame sets the start of the bound; a resend comes with resend_due
        // and leaves accepted_at_ as it was. The frame scanner is emptied so that it looks for
        // answers from here on.
        if (event == Event::accepted) {
            accepted_at_ = now;
            frames_.reset();
        }
        name_sent_at_ = now; // the caller sends it now
    }
    // Measured from the latest name frame, as each resend moves name_sent_at_.
    if (event == Event::answered || event == Event::refused) round_trip_ms_ = now - name_sent_at_;
    // wake_at() reads the new state and the times set above, so it has to come last.
    return {t.send, t.decided, wake_at()};
}

// Gives the next moment at which on_timer would have something to do, or 0 in offered and done.
// Both must use the same conditions, or the caller would be woken for nothing or too late.
int64_t SenderNegotiation::wake_at() const {
    const int64_t bound = accepted_at_ + NEGOTIATION_TIMES.sender_bound_ms;
    switch (state_) {
    case State::discarding:
    case State::discarding_stop:
        return earliest(discard_from_ + NEGOTIATION_TIMES.sender_bound_ms, last_byte_at_ + quiet_ms_);
    case State::confirming: {
        const int64_t resend = name_sent_at_ + resend_ms_;
        // With the acceptance at 0 and a 250 ms resend time, the name frame goes again at 250, 500
        // and 750. The next would fall on 1000, which is no longer below the limit, so the wake
        // time becomes the bound at 2000.
        return resend < accepted_at_ + NEGOTIATION_TIMES.name_resend_until_ms ? earliest(resend, bound)
                                                                              : bound;
    }
    case State::confirming_grant:
    case State::confirming_stop: return earliest(bound, last_byte_at_ + quiet_ms_);
    default: return 0;
    }
}

// Raises one event per byte. A completed acceptance or answer frame comes first; only a byte that
// completes neither is judged by its value.
Step SenderNegotiation::on_byte(uint8_t byte, int64_t now) {
    last_byte_at_ = now;
    const bool answered = state_ == State::confirming || state_ == State::confirming_grant ||
                          state_ == State::confirming_stop;
    // The push stands first in the condition so that the scanner sees each byte in each state;
    // once confirming or done, its result is ignored.
    if (acceptance_.push(byte) && !answered && state_ != State::done) return apply(Event::accepted, now);
    if (answered) {
        frames_.push(byte);
        // Drains the scanner, passing over findings that are not frames and frames that decode as
        // neither an acknowledgement nor an outcome.
        for (FrameScanner::Found found; (found = frames_.next()) != FrameScanner::Found::nothing;) {
            if (found != FrameScanner::Found::frame) continue;
            if (decode_ack(frames_.frame(), ack_)) return apply(Event::answered, now);
            if (decode_outcome(frames_.frame(), outcome_)) return apply(Event::refused, now);
        }
    }
    // Bytes inside a still incomplete answer frame come here too. A 21h among them moves to
    // confirming_grant, but the next ordinary byte moves back to confirming, so a grant counts
    // there only as the last byte before the quiet period.
    return apply(byte == GRANT ? Event::grant : byte == STOP ? Event::stop_mark : Event::other_byte, now);
}

// A call before anything is due changes nothing and returns the wake time again, so an early
// wake-up does no harm.
Step SenderNegotiation::on_timer(int64_t now) {
    const bool quiet = now >= last_byte_at_ + quiet_ms_;
    switch (state_) {
    case State::discarding:
    case State::discarding_stop:
        if (now >= discard_from_ + NEGOTIATION_TIMES.sender_bound_ms) return apply(Event::bound, now);
        if (quiet) return apply(Event::quiet, now);
        break;
    case State::confirming:
    case State::confirming_grant:
    case State::confirming_stop:
        if (now >= accepted_at_ + NEGOTIATION_TIMES.sender_bound_ms) return apply(Event::bound, now);
        // Silence in plain confirming means only that the answer is still to come, so it raises no
        // quiet event there.
        if (state_ != State::confirming && quiet) return apply(Event::quiet, now);
        if (state_ == State::confirming && now >= name_sent_at_ + resend_ms_ &&
            now < accepted_at_ + NEGOTIATION_TIMES.name_resend_until_ms)
            return apply(Event::resend_due, now);
        break;
    default: break;
    }
    return {Reply::nothing, Decision::undecided, wake_at()};
}

// Escape leads to done from every state, and apply uses the time only for entering discarding,
// sending a name frame or timing an answer, so any time would do here.
Step SenderNegotiation::on_escape() { return apply(Event::escape, last_byte_at_); }

// ---- Receiver ----

using RS = ReceiverNegotiation::State;
constexpr Decision R_FAST = Decision::fast, R_BASE = Decision::base, R_NAMED = Decision::base_named,
                   R_GONE = Decision::withdrawn, R_ESC = Decision::abandoned;

// Receiver: state x event. Only an intact name frame switches to fast mode. A base name is
// printable bytes that began after silence and end in a NUL with the quiet period behind it
// (a damaged frame keeps coming after its NULs). The grant goes only after silence.
constexpr Transition RECEIVER_TABLE[ReceiverNegotiation::STATES][ReceiverNegotiation::EVENTS] = {
    //              name_frame                 name_char           name_end            stop_mark                other_byte          quiet                       silence                                  bound                                    escape
    /* accepting */ {decide(RS::done, R_FAST), to(RS::naming), to(RS::accepting), to(RS::accepting_stop),
                     to(RS::accepting), to(RS::accepting), decide(RS::done, R_BASE, Reply::grant),
                     decide(RS::done, R_BASE, Reply::grant), decide(RS::done, R_ESC)},
    /* acc+CAN */
    {decide(RS::done, R_FAST), to(RS::accepting), to(RS::accepting), to(RS::accepting_stop),
     to(RS::accepting), decide(RS::done, R_GONE), decide(RS::done, R_GONE), decide(RS::done, R_GONE),
     decide(RS::done, R_ESC)},
    /* naming */
    {decide(RS::done, R_FAST), to(RS::naming), to(RS::named), to(RS::accepting_stop), to(RS::accepting),
     to(RS::accepting), to(RS::accepting), to(RS::accepting), decide(RS::done, R_ESC)},
    /* named */
    {decide(RS::done, R_FAST), to(RS::accepting), to(RS::accepting), to(RS::accepting_stop),
     to(RS::accepting), decide(RS::done, R_NAMED), decide(RS::done, R_NAMED), decide(RS::done, R_NAMED),
     decide(RS::done, R_ESC)},
    /* done */
    {to(RS::done), to(RS::done), to(RS::done), to(RS::done), to(RS::done), to(RS::done), to(RS::done),
     to(RS::done), to(RS::done)},
};

// The acceptance is encoded before the Step asks for it, and accepted_at_ is set before wake_at()
// reads it. The first wake time is then 500 ms after `now`, the silence limit, unless a byte comes
// first.
Step ReceiverNegotiation::start(const Limits& limits, int64_t quiet_ms, int64_t now) {
    state_ = State::accepting;
    last_byte_at_ = -1;
    frames_.reset();
    name_ = NameInfo{};
    name_size_ = 0;
    name_too_long_ = false;
    quiet_ms_ = quiet_ms;
    accepted_at_ = now;
    encode_acceptance(acceptance_, limits);
    return {Reply::acceptance, Decision::undecided, wake_at()};
}

// The time goes unused: the receiver's deadlines rest on accepted_at_ and last_byte_at_, which
// start and on_byte have already set.
Step ReceiverNegotiation::apply(Event event, int64_t) {
    const Transition& t = RECEIVER_TABLE[static_cast<int>(state_)][static_cast<int>(event)];
    state_ = static_cast<State>(t.next);
    return {t.send, t.decided, wake_at()};
}

int64_t ReceiverNegotiation::wake_at() const {
    switch (state_) {
    case State::accepting: {
        const int64_t silent_from = latest(accepted_at_, last_byte_at_);
        // The bound waits for a quiet period if bytes came. Accepted at 1000, last byte at 2450
        // and 100 ms quiet: silence would end at 2950 and the bound is the later of 2500 and 2550,
        // so the wake time is 2550.
        const int64_t bound = last_byte_at_ < 0 ? accepted_at_ + NEGOTIATION_TIMES.receiver_bound_ms
                                                : latest(accepted_at_ + NEGOTIATION_TIMES.receiver_bound_ms,
                                                         last_byte_at_ + quiet_ms_);
        return earliest(silent_from + NEGOTIATION_TIMES.receiver_silence_ms, bound);
    }
    // These states wait for the quiet period alone. It settles a stop mark or a finished name,
    // while an unfinished name falls back to accepting without a decision.
    case State::accepting_stop:
    case State::naming:
    case State::named: return last_byte_at_ + quiet_ms_;
    default: return 0;
    }
}

Step ReceiverNegotiation::on_byte(uint8_t byte, int64_t now) {
    // Must be worked out before last_byte_at_ is overwritten. The first byte after the acceptance
    // counts as coming after silence.
    const bool after_silence = last_byte_at_ < 0 || now - last_byte_at_ >= quiet_ms_;
    last_byte_at_ = now;
    // Returns before the scanner and the name code, so that late bytes cannot alter name() while
    // the caller uses it.
    if (state_ == State::done) return apply(Event::other_byte, now);
    frames_.push(byte);
    // Frames are looked for in every state before done, so an intact name frame wins even while
    // its bytes are also being read as a base name.
    for (FrameScanner::Found found; (found = frames_.next()) != FrameScanner::Found::nothing;)
        if (found == FrameScanner::Found::frame && decode_name(frames_.frame(), name_))
            return apply(Event::name_frame, now);
    if (byte == STOP) return apply(Event::stop_mark, now);
    // For 41h 42h 00h after silence the states are naming, naming, named, and the quiet period
    // then decides base_named with "AB". Any further byte before that, even a second NUL, drops
    // the name. name_size_ stops at NAME_LIMIT, so the terminator goes no further than that index.
    if (state_ == State::naming && byte == 0) {
        name_.name[name_size_] = '\0';
        return apply(Event::name_end, now);
    }
    // Printable bytes in the middle of other traffic do not start a name; they only put off the
    // silence and quiet deadlines.
    const bool starts = state_ == State::accepting && after_silence;
    if (may_be_in_a_name(byte) && (starts || state_ == State::naming)) {
        if (starts) {
            name_ = NameInfo{};
            name_size_ = 0;
            name_too_long_ = false;
        }
        // Characters beyond the limit are dropped but still keep the state in naming, so a long
        // name ends at its NUL like any other, cut short and flagged.
        if (name_size_ < NAME_LIMIT)
            name_.name[name_size_++] = static_cast<char>(byte);
        else
            name_too_long_ = true;
        return apply(Event::name_char, now);
    }
    return apply(Event::other_byte, now);
}

Step ReceiverNegotiation::on_timer(int64_t now) {
    if (state_ == State::accepting) {
        const int64_t silent_from = latest(accepted_at_, last_byte_at_);
        if (now >= silent_from + NEGOTIATION_TIMES.receiver_silence_ms) return apply(Event::silence, now);
        // Past the bound, the grant still holds off while bytes keep coming, so that it is not
        // sent into the peer's transmission.
        if (now >= accepted_at_ + NEGOTIATION_TIMES.receiver_bound_ms &&
            (last_byte_at_ < 0 || now >= last_byte_at_ + quiet_ms_))
            return apply(Event::bound, now);
    } else if (state_ != State::done && now >= last_byte_at_ + quiet_ms_) {
        return apply(Event::quiet, now);
    }
    return {Reply::nothing, Decision::undecided, wake_at()};
}

// The receiver's apply ignores the time, so 0 serves.
Step ReceiverNegotiation::on_escape() { return apply(Event::escape, 0); }

} // namespace transfer::fast
