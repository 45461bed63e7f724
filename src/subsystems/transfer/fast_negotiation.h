// How two ends agree on fast mode, one state machine per side. The caller owns the line: it
// feeds in what happened (a byte, the time it was told to wake at, Escape) and does what each
// step says (send the acceptance, the name frame or the grant; go on in a decided format).
// The machines never read the clock themselves, so every row of their tables can be tested.
//
// Sender: after its offer (00h 54h) it waits as for any grant. An acceptance makes it confirm
// with its name frame, which it resends until an acknowledgement or an outcome comes. A '!'
// alone (with the quiet period behind it) is the base grant; one that is followed by an
// acceptance was typed in Talk. Whatever happens, it has decided within the bound.
// Receiver: after its acceptance it switches only on an intact name frame. A NUL-terminated
// name that came after silence is the sender's choice of base; silence alone ends in the base
// grant '!'. A stop mark (CAN) with the quiet period behind it is a withdrawn Send, at both
// ends. The bounds do not depend on the time-out setting, so time-outs off cannot hang here.
#pragma once
#include <cstdint>

#include "transfer/fast_format.h"

namespace transfer::fast {

// The negotiation's own times, counted from the acceptance (sent by the receiver, taken by the
// sender), the same whatever the time-out setting is, 0 included.
struct NegotiationTimes {
    int64_t receiver_silence_ms;  // silence that makes the receiver grant base
    int64_t receiver_bound_ms;    // after this it grants base at the first quiet period
    int64_t name_resend_ms;       // the sender resends its name frame this often (at least)...
    int64_t name_resend_until_ms; // ...until then, so that the receiver hears silence before its bound
    int64_t sender_bound_ms;      // the sender's last word: base
};
constexpr NegotiationTimes NEGOTIATION_TIMES = {
    .receiver_silence_ms = 500,
    .receiver_bound_ms = 1500,
    .name_resend_ms = 250,
    .name_resend_until_ms = 1000,
    .sender_bound_ms = 2000,
};

enum class Decision : uint8_t {
    undecided,
    fast,       // go on in fast mode
    base,       // go on in the base format: the sender sends its name, the receiver reads one
    base_named, // receiver: a base name came; it is in name() and the base format goes on from there
    refused,    // sender: the receiver took the name frame but cannot store it (outcome())
    withdrawn,  // the peer's stop mark: the Send is over, nothing more goes to the line
    abandoned,  // Escape here: the caller ends the Send with its own stop mark
};

enum class Reply : uint8_t { nothing, acceptance, name_frame, grant };

struct Step {
    Reply send = Reply::nothing;
    Decision decided = Decision::undecided;
    int64_t wake_at = 0; // when to call on_timer if no byte came first; 0: no limit
};

class SenderNegotiation {
public:
    enum class State : uint8_t {
        offered,
        discarding,
        discarding_stop,
        confirming,
        confirming_grant,
        confirming_stop,
        done
    };
    enum class Event : uint8_t {
        accepted,
        answered,
        refused,
        grant,
        stop_mark,
        other_byte,
        quiet,
        resend_due,
        bound,
        escape
    };
    static constexpr int STATES = 7;
    static constexpr int EVENTS = 10;

    // After the offer has gone out. `quiet_ms`: the quiet period; `name_line_ms`: the name
    // frame's line time (a resend waits for at least twice that).
    Step start(int64_t quiet_ms, int64_t name_line_ms);
    Step on_byte(uint8_t byte, int64_t now);
    Step on_timer(int64_t now);
    Step on_escape();
    // Every name frame the caller sends goes through here, so that its answer is timed.
    void name_frame_sent(int64_t now);

    State state() const { return state_; }
    const Limits& limits() const { return acceptance_.limits(); } // once accepted
    const AckInfo& ack() const { return ack_; }                   // decided fast
    const OutcomeInfo& outcome() const { return outcome_; }       // decided refused
    int64_t round_trip_ms() const { return round_trip_ms_; }      // name frame to its answer

private:
    Step apply(Event event, int64_t now);
    int64_t wake_at() const;

    State state_ = State::offered;
    int64_t quiet_ms_ = 0;
    int64_t resend_ms_ = 0;
    int64_t accepted_at_ = 0;
    int64_t discard_from_ = 0;
    int64_t last_byte_at_ = 0;
    int64_t name_sent_at_ = 0;
    int64_t round_trip_ms_ = 0;
    AcceptanceScanner acceptance_;
    uint8_t frame_buffer_[frame_size(OUTCOME_DATA_MAX) + 8] = {};
    FrameScanner frames_{frame_buffer_, sizeof frame_buffer_, static_cast<uint16_t>(OUTCOME_DATA_MAX)};
    AckInfo ack_;
    OutcomeInfo outcome_;
};

class ReceiverNegotiation {
public:
    enum class State : uint8_t { accepting, accepting_stop, naming, named, done };
    enum class Event : uint8_t {
        name_frame,
        name_char,
        name_end,
        stop_mark,
        other_byte,
        quiet,
        silence,
        bound,
        escape
    };
    static constexpr int STATES = 5;
    static constexpr int EVENTS = 9;

    // Once the offer has been seen: the step says to send the acceptance, built from `limits`
    // with acceptance(); `now` is when it goes out.
    Step start(const Limits& limits, int64_t quiet_ms, int64_t now);
    Step on_byte(uint8_t byte, int64_t now);
    Step on_timer(int64_t now);
    Step on_escape();

    State state() const { return state_; }
    const uint8_t* acceptance() const { return acceptance_; } // ACCEPTANCE_SIZE bytes
    const NameInfo& name() const { return name_; }            // decided fast or base_named
    bool name_too_long() const { return name_too_long_; }     // base_named: only the first 79 kept

private:
    Step apply(Event event, int64_t now);
    int64_t wake_at() const;

    State state_ = State::accepting;
    int64_t quiet_ms_ = 0;
    int64_t accepted_at_ = 0;
    int64_t last_byte_at_ = -1; // -1: nothing since the acceptance
    uint8_t acceptance_[ACCEPTANCE_SIZE] = {};
    uint8_t frame_buffer_[frame_size(NAME_DATA_MAX) + 8] = {};
    FrameScanner frames_{frame_buffer_, sizeof frame_buffer_, static_cast<uint16_t>(NAME_DATA_MAX)};
    NameInfo name_;
    size_t name_size_ = 0;
    bool name_too_long_ = false;
};

} // namespace transfer::fast
