// The negotiation's rows, at each end alone (bytes and timers fed by hand), and the two ends
// joined by a line with a delay that loses or damages what a case says.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "transfer/fast_negotiation.h"

namespace {

using namespace transfer::fast;
using Bytes = std::vector<uint8_t>;

// In milliseconds, like the hand-moved clock of these tests. It is the silence that must follow a
// '!', a stop mark or a base name before an end acts on it.
constexpr int64_t QUIET = 100;
constexpr uint8_t GRANT = '!';
constexpr uint8_t CAN = 0x18;
const Limits HOST_LIMITS{65536, 4096};

Bytes acceptance_bytes(const Limits& limits = HOST_LIMITS) {
    Bytes out(ACCEPTANCE_SIZE);
    encode_acceptance(out.data(), limits);
    return out;
}
// Only the credit is set and the other fields keep their defaults. The buffer starts at the
// largest acknowledgement and shrinks to what the encoder wrote.
Bytes ack_frame(uint32_t credit) {
    Bytes out(ACK_FRAME_MAX);
    AckInfo ack;
    ack.credit = credit;
    out.resize(encode_ack_frame(out.data(), ack));
    return out;
}
Bytes outcome_frame(const char* reason) {
    Bytes out(frame_size(OUTCOME_DATA_MAX));
    out.resize(encode_outcome_frame(out.data(), Outcome::name_refused, 0, reason));
    return out;
}
// The length 2500 and the time 1700000000 are fixed here, and the receiver's test reads the same
// values back out of its machine.
Bytes name_frame(const char* name = "B.TXT") {
    Bytes out(frame_size(NAME_DATA_MAX));
    out.resize(encode_name_frame(out.data(), name, 2500, 1700000000));
    return out;
}
// strlen stops before the NUL, so the one that ends a base name on the line has to be asked for
// with nul set.
Bytes text(const char* s, bool nul = false) {
    Bytes out(s, s + std::strlen(s));
    if (nul) out.push_back(0);
    return out;
}
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One end fed by hand: bytes at the current time, its timers when it asks for them.
template <typename Machine> struct End {
    // Either negotiation machine fits, as long as it has on_byte, on_timer and on_escape, each
    // giving back a Step.
    Machine machine;
    Step last;
    // The clock moves only when a test moves it, so every time checked below is exact.
    int64_t now = 0;
    std::vector<std::pair<int64_t, Reply>> sent;

    void note(const Step& step) {
        // Each step replaces the one before, its wake-up time included. So only the newest step's
        // timer counts, and a byte that arrives can move it or call it off.
        last = step;
        if (step.send != Reply::nothing) sent.push_back({now, step.send});
    }
    End& bytes(const Bytes& bytes) {
        // All the bytes of one call arrive at the same moment; a test that needs time between them
        // calls after() in between.
        for (uint8_t b : bytes) note(machine.on_byte(b, now));
        return *this;
    }
    End& after(int64_t ms) {
        // No timer runs here, even if one falls due on the way. It runs late, at the next call of
        // timer().
        now += ms;
        return *this;
    }
    End& timer() { // the time it asked to be woken at passes without a byte
        // A wake-up time of 0 means that the machine waits for bytes alone, so there is no timer
        // to run.
        if (last.wake_at == 0) return *this;
        // Time never goes back. A timer set for 250 runs at 250 if the clock stands at 100, but at
        // 300 if the clock has already reached 300.
        now = std::max(now, last.wake_at);
        note(machine.on_timer(now));
        return *this;
    }
    // The limit ends the loop for a machine that keeps setting timers without deciding, so the
    // test fails on its checks instead of hanging.
    End& timers_until_decided(int64_t give_up_at = 10000) {
        while (last.decided == Decision::undecided && last.wake_at != 0 && last.wake_at <= give_up_at) timer();
        return *this;
    }
    End& escape() {
        note(machine.on_escape());
        return *this;
    }
    int count(Reply reply) const {
        int n = 0;
        for (const auto& s : sent) n += s.second == reply;
        return n;
    }
};

struct Sender : End<SenderNegotiation> {
    // The first step is noted like any other, so last holds the machine's opening wish for a timer
    // before a byte has come.
    Sender() { note(machine.start(QUIET, 10)); }
};
struct Receiver : End<ReceiverNegotiation> {
    // The 0 is the starting time and must agree with now, which also starts at 0, since the
    // machine's silence is measured from there.
    Receiver() { note(machine.start(HOST_LIMITS, QUIET, 0)); }
};

// ---- Sender ----

TEST(FastNegotiationSender, EachWayOfDeciding) {
    Bytes damaged_into_grant = acceptance_bytes();
    // One byte of the acceptance becomes a '!'. With nothing valid around it, the sender can only
    // take it as a grant once the line is quiet.
    damaged_into_grant[9] = GRANT;
    struct Case {
        const char* what;
        std::function<void(Sender&)> run;
        Decision decided;
        // How often the name frame went out. An acceptance sends it once at once, and each resend
        // adds one, so the count also shows whether a timer was a resend or a decision.
        int name_frames;
    };
    // A '!' is only a candidate until the quiet period has passed. In the third row it comes at 0
    // and the acceptance at 60, before the 100 ms are over, so the fast answer wins. A stop mark
    // ahead of any grant is just chat, as in the second row, but after a grant or an acceptance it
    // withdraws the transfer.
    const Case cases[] = {
        {"a base receiver's grant, then quiet", [](Sender& s) { s.bytes({GRANT}).timer(); }, Decision::base, 0},
        {"chat before the peer entered Talk, then its grant",
         [](Sender& s) { s.bytes(text("hi there ~Z\x18")).after(500).bytes({GRANT}).timer(); }, Decision::base, 0},
        {"a '!' typed in Talk, then the acceptance within the quiet period",
         [](Sender& s) { s.bytes({GRANT}).after(60).bytes(acceptance_bytes()).after(20).bytes(ack_frame(65536)); },
         Decision::fast, 1},
        {"the acceptance, then its acknowledgement",
         [](Sender& s) { s.bytes(acceptance_bytes()).after(30).bytes(ack_frame(8192)); }, Decision::fast, 1},
        {"the acceptance, then an outcome: the name was refused",
         [](Sender& s) { s.bytes(acceptance_bytes()).after(30).bytes(outcome_frame("Permission denied")); },
         Decision::refused, 1},
        {"the acceptance, then a lone '!': the receiver fell back",
         [](Sender& s) { s.bytes(acceptance_bytes()).after(600).bytes({GRANT}).timer(); }, Decision::base, 1},
        {"the acceptance, a '!' inside other bytes, then the acknowledgement",
         [](Sender& s) { s.bytes(acceptance_bytes()).after(30).bytes(text("!x")).timer().bytes(ack_frame(8192)); },
         Decision::fast, 2}, // the timer that came was a resend, not the fall-back
        {"the acceptance damaged into a '!'", [&](Sender& s) { s.bytes(damaged_into_grant).timer(); }, Decision::base, 0},
        {"a grant, then the receiver's stop mark", [](Sender& s) { s.bytes({GRANT, CAN}).timer(); }, Decision::withdrawn, 0},
        {"the acceptance, then the receiver's stop mark",
         [](Sender& s) { s.bytes(acceptance_bytes()).after(30).bytes({CAN}).timer(); }, Decision::withdrawn, 1},
        {"Escape while waiting for the peer", [](Sender& s) { s.escape(); }, Decision::abandoned, 0},
        {"Escape while discarding after a grant", [](Sender& s) { s.bytes({GRANT}).escape(); }, Decision::abandoned, 0},
        {"Escape while confirming", [](Sender& s) { s.bytes(acceptance_bytes()).escape(); }, Decision::abandoned, 1},
    };
    for (const Case& c : cases) {
        // Every row gets a new sender, so neither the clock nor the list of replies carries over.
        Sender s;
        c.run(s);
        EXPECT_EQ(s.last.decided, c.decided) << c.what;
        EXPECT_EQ(s.count(Reply::name_frame), c.name_frames) << c.what;
    }
}

TEST(FastNegotiationSender, ChatAloneDecidesNothingAndAsksForNoTimer) {
    Sender s;
    s.bytes(text("hello! no, not yet ~ZABCDEFGHIJKLMNOPABCDEF."));
    // The '!' in it starts the quiet watch; the rest is just discarded
    EXPECT_EQ(s.last.decided, Decision::undecided);
    EXPECT_EQ(s.count(Reply::name_frame), 0);
    // A second sender hears no '!' at all. It must stay in its first state without a timer,
    // however long the other end takes.
    Sender quiet;
    quiet.bytes(text("hello, no grant here"));
    EXPECT_EQ(quiet.last.wake_at, 0); // it waits for the peer as long as the base format does
    EXPECT_EQ(quiet.machine.state(), SenderNegotiation::State::offered);
}

TEST(FastNegotiationSender, ConfirmingResendsTheNameFrameThenDecidesWithinTheBound) {
    Sender s;
    // The late acceptance shows that the bound counts from the answer and not from the start: the
    // decision is expected at 1000 plus the bound.
    s.after(1000).bytes(acceptance_bytes()); // the peer took a second to enter Talk
    s.timers_until_decided();
    EXPECT_EQ(s.last.decided, Decision::base);
    EXPECT_EQ(s.now, 1000 + NEGOTIATION_TIMES.sender_bound_ms);
    std::vector<int64_t> at;
    for (const auto& [time, reply] : s.sent)
        if (reply == Reply::name_frame) at.push_back(time - 1000);
    EXPECT_EQ(at, (std::vector<int64_t>{0, 250, 500, 750}));
}

TEST(FastNegotiationSender, TakesTheRoundTripAndTheLimitsFromTheAnswer) {
    Sender s;
    // The name frame goes out at 0 and the resend due at 250 runs at 300. The acknowledgement
    // comes at 340, so measuring from the first frame would give 340 instead of 40.
    s.bytes(acceptance_bytes({1000, 512})).after(300).timer().after(40).bytes(ack_frame(900));
    ASSERT_EQ(s.last.decided, Decision::fast);
    EXPECT_EQ(s.machine.limits().credit, 1000u);
    EXPECT_EQ(s.machine.limits().largest_frame, 512);
    // Two credits are kept apart: 1000 came with the acceptance and 900 with the acknowledgement.
    EXPECT_EQ(s.machine.ack().credit, 900u);
    EXPECT_EQ(s.machine.round_trip_ms(), 40); // from the resend (its timer, run late at 300) to the answer
}

// ---- Receiver ----

TEST(FastNegotiationReceiver, EachWayOfDeciding) {
    Bytes damaged = name_frame();
    // One flipped bit is enough for the frame to be refused, after which the receiver must treat
    // it like any other noise on the line.
    damaged[20] ^= 0x40;
    struct Case {
        const char* what;
        std::function<void(Receiver&)> run;
        Decision decided;
        // The clock when the row ends. timer() moves it to the wake-up time, so it shows when the
        // deciding timer was due.
        int64_t at;
        int grants;
    };
    // A whole name frame decides at once, while a base name or a stop mark must first be followed
    // by quiet: a name at 150 decides at 250. Any other bytes start the longer silence again from
    // the last of them, so damage at 20 brings the grant at 20 plus that silence.
    const Case cases[] = {
        {"the name frame", [](Receiver& r) { r.after(20).bytes(name_frame()); }, Decision::fast, 20, 0},
        {"silence: a base sender (its tail damaged into the offer)", [](Receiver& r) { r.timer(); }, Decision::base,
         NEGOTIATION_TIMES.receiver_silence_ms, 1},
        {"a base name after silence", [](Receiver& r) { r.after(150).bytes(text("B.TXT", true)).timer(); },
         Decision::base_named, 150 + QUIET, 0},
        {"a name run into other bytes is no name",
         [](Receiver& r) { r.after(150).bytes(text("B.TXT", true) + Bytes{0x16}).timers_until_decided(); }, Decision::base,
         150 + NEGOTIATION_TIMES.receiver_silence_ms, 1},
        {"a damaged name frame, then silence", [&](Receiver& r) { r.after(20).bytes(damaged).timers_until_decided(); },
         Decision::base, 20 + NEGOTIATION_TIMES.receiver_silence_ms, 1},
        {"the sender's stop mark", [](Receiver& r) { r.after(50).bytes({CAN}).timer(); }, Decision::withdrawn, 50 + QUIET, 0},
        {"Escape", [](Receiver& r) { r.after(50).escape(); }, Decision::abandoned, 50, 0},
    };
    for (const Case& c : cases) {
        Receiver r;
        c.run(r);
        EXPECT_EQ(r.last.decided, c.decided) << c.what;
        EXPECT_EQ(r.now, c.at) << c.what;
        EXPECT_EQ(r.count(Reply::grant), c.grants) << c.what;
    }
    Receiver fast;
    fast.bytes(name_frame("REPORT.TXT"));
    EXPECT_STREQ(fast.machine.name().name, "REPORT.TXT");
    EXPECT_EQ(fast.machine.name().length, 2500u);
    EXPECT_EQ(fast.machine.name().modified, 1700000000);
}

TEST(FastNegotiationReceiver, NeverGrantsWhileBytesKeepComing) {
    Receiver r;
    // Bytes come 50 ms apart, half the quiet period, so the line never counts as quiet. After each
    // one the machine must hold back its grant and still have a timer set for later.
    for (int64_t t = 0; t <= 3000; t += 50) {
        r.now = t;
        r.bytes({0x55});
        ASSERT_EQ(r.count(Reply::grant), 0) << t;
        ASSERT_GT(r.last.wake_at, t);
    }
    r.timers_until_decided();
    EXPECT_EQ(r.last.decided, Decision::base);
    // The last byte comes at 3000, so the grant is due at 3100.
    EXPECT_EQ(r.now, 3000 + QUIET); // past the bound, the first quiet period is enough
}

// ---- Both ends on one line ----

// The sender offered at 0; the receiver sees the offer one delay later. What the sender does
// after deciding base (its base name) and the receiver after deciding fast (its acknowledgement)
// is played too, so each end sees what the other would really send.
struct Line {
    int64_t delay = 10;
    // Gets the number of the name frame, counted from 0, and the frame itself, which it may damage
    // in place. Returning false loses the frame.
    std::function<bool(int, Bytes&)> forward = [](int, Bytes&) { return true; }; // per name frame: deliver?
    Bytes before_acceptance;                                                 // what else the sender hears first
    bool damage_acceptance = false;

    Decision sender_decided = Decision::undecided, receiver_decided = Decision::undecided;
    // -1 stands for not decided yet. run() tests these times to keep the first decision and to
    // stop feeding an end that has made one.
    int64_t sender_at = -1, receiver_at = -1;
    Bytes base_sender_got; // when the sender is a base sender: the bytes it dropped before a grant

    void run(bool base_sender = false) {
        SenderNegotiation s;
        ReceiverNegotiation r;
        // Each entry is an arrival time and a byte. Only the front is looked at, so the times must
        // never fall, and a constant delay makes sure of that.
        std::deque<std::pair<int64_t, uint8_t>> to_receiver, to_sender;
        Step ss = s.start(QUIET, 1), rs;
        int name_frames = 0;
        bool receiver_started = false;
        const auto send = [&](std::deque<std::pair<int64_t, uint8_t>>& q, int64_t t, const Bytes& bytes) {
            for (uint8_t b : bytes) q.push_back({t + delay, b});
        };
        // Half a delay puts these bytes ahead of the acceptance, which arrives after two delays.
        // At 40 ms a '!' comes at 20 and the acceptance at 80, still inside the 100 ms quiet
        // period.
        for (uint8_t b : before_acceptance) to_sender.push_back({delay / 2, b});
        // Each pass is one millisecond: the receiver's start if it is due, then arriving bytes,
        // then timers.
        for (int64_t t = 0; t < 6000; ++t) {
            if (!receiver_started && t >= delay) {
                receiver_started = true;
                rs = r.start(HOST_LIMITS, QUIET, t);
                Bytes acceptance = acceptance_bytes();
                if (damage_acceptance) acceptance[5] ^= 0x02;
                send(to_sender, t, acceptance);
            }
            const auto act_sender = [&](const Step& step) {
                ss = step;
                if (step.send == Reply::name_frame) {
                    Bytes frame = name_frame();
                    // The count goes up even for a lost frame, so a case can name the first or
                    // second frame by its number.
                    if (forward(name_frames++, frame)) send(to_receiver, t, frame);
                }
                if (step.decided != Decision::undecided && sender_at < 0) {
                    sender_decided = step.decided;
                    sender_at = t;
                    // A base sender's next act is its name with a NUL. The receiver may still be
                    // listening at that point and must understand it.
                    if (step.decided == Decision::base) send(to_receiver, t, text("B.TXT", true));
                }
            };
            const auto act_receiver = [&](const Step& step) {
                rs = step;
                if (step.send == Reply::grant) send(to_sender, t, {GRANT});
                if (step.decided != Decision::undecided && receiver_at < 0) {
                    receiver_decided = step.decided;
                    receiver_at = t;
                    // The acknowledgement is what lets the sender decide fast too; without it the
                    // sender would go on resending its name frame.
                    if (step.decided == Decision::fast) send(to_sender, t, ack_frame(65536));
                }
            };
            while (!to_sender.empty() && to_sender.front().first <= t) {
                const uint8_t b = to_sender.front().second;
                to_sender.pop_front();
                // An old sender is played by hand instead of by the machine: it drops every byte
                // until a '!' and then sends its name.
                if (base_sender) {
                    if (sender_at < 0 && b == GRANT) {
                        sender_decided = Decision::base;
                        sender_at = t;
                        send(to_receiver, t, text("B.TXT", true));
                    } else if (sender_at < 0) {
                        base_sender_got.push_back(b);
                    }
                } else if (sender_at < 0) {
                    act_sender(s.on_byte(b, t));
                }
            }
            while (!to_receiver.empty() && to_receiver.front().first <= t) {
                const uint8_t b = to_receiver.front().second;
                to_receiver.pop_front();
                // Bytes that arrive before the receiver has started or after it has decided are
                // taken off the queue and dropped.
                if (receiver_started && receiver_at < 0) act_receiver(r.on_byte(b, t));
            }
            // Timers come after the bytes of the same millisecond, so a byte that arrives just as
            // a timer is due is seen first and can still change it.
            if (!base_sender && sender_at < 0 && ss.wake_at != 0 && t >= ss.wake_at) act_sender(s.on_timer(t));
            if (receiver_started && receiver_at < 0 && rs.wake_at != 0 && t >= rs.wake_at) act_receiver(r.on_timer(t));
        }
    }
};

TEST(FastNegotiationBothEnds, AgreeWhateverTheLineDoes) {
    struct Case {
        const char* what;
        int64_t delay;
        std::function<bool(int, Bytes&)> forward;
        Bytes before;
        // Compared with the sender's decision alone. The receiver has a field of its own because a
        // base transfer can end for it as base_named.
        Decision both;
        Decision receiver; // base_named: the sender's base name came while the receiver still listened
        bool acceptance_damaged = false;
    };
    const auto all = [](int, Bytes&) { return true; };
    // In the third row the acceptance reaches the sender at 80 and the first name frame is lost. A
    // resend 250 ms later leaves at 330 and arrives at 370, which must still beat the receiver's
    // grant for both ends to decide fast.
    const Case cases[] = {
        {"a clean line", 10, all, {}, Decision::fast, Decision::fast},
        {"a clean line, 40 ms each way", 40, all, {}, Decision::fast, Decision::fast},
        {"the first name frame lost, against the receiver's bound", 40, [](int n, Bytes&) { return n > 0; }, {},
         Decision::fast, Decision::fast},
        {"the first two name frames damaged", 10,
         [](int n, Bytes& f) {
             if (n < 2) f[17] ^= 0x01;
             return true;
         },
         {}, Decision::fast, Decision::fast},
        {"every name frame lost: the receiver's grant after silence", 10, [](int, Bytes&) { return false; }, {},
         Decision::base, Decision::base},
        {"a '!' typed in Talk and the acceptance damaged: the sender's base name", 10, all, {GRANT}, Decision::base,
         Decision::base_named, true},
        {"a '!' typed in Talk just as the Send starts", 10, all, {GRANT}, Decision::fast, Decision::fast},
        {"a '!' typed in Talk, 40 ms each way", 40, all, {GRANT}, Decision::fast, Decision::fast},
    };
    for (const Case& c : cases) {
        Line line;
        line.delay = c.delay;
        line.forward = c.forward;
        line.before_acceptance = c.before;
        line.damage_acceptance = c.acceptance_damaged;
        line.run();
        EXPECT_EQ(line.sender_decided, c.both) << c.what;
        EXPECT_EQ(line.receiver_decided, c.receiver) << c.what;
        // Within the bound, whatever the time-out setting (the machines are not given one).
        EXPECT_LE(line.sender_at, line.delay + NEGOTIATION_TIMES.sender_bound_ms + 2 * line.delay) << c.what;
    }
}

TEST(FastNegotiationBothEnds, ABaseSenderWhoseTailWasDamagedIntoTheOfferGetsOnlyItsGrant) {
    Line line;
    line.run(/*base_sender=*/true);
    EXPECT_EQ(line.sender_decided, Decision::base);
    EXPECT_EQ(line.receiver_decided, Decision::base);
    // No '!' may occur inside the acceptance, or the old sender would take it as its grant and the
    // bytes collected here would stop short.
    EXPECT_EQ(line.base_sender_got, acceptance_bytes()); // dropped whole; the grant came after it
    // The receiver starts one delay after the offer, waits out its silence, and the grant needs
    // one more delay to get back.
    EXPECT_EQ(line.sender_at, 2 * line.delay + NEGOTIATION_TIMES.receiver_silence_ms);
}

} // namespace
