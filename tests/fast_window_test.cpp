// The window over offsets: the receiver's picture of what came (lost, damaged, duplicated,
// reordered frames) and the sender's answer to it, alone and joined by a simulated line that
// carries whole frames at the line's speed with a delay. The time is the simulation's own, so
// what the transfers take can be compared with the line's speed without any real timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "transfer/fast_window.h"

namespace {

using namespace transfer::fast;
using What = FrameToSend::What;

// ---- Receiver alone ----

struct Arrival {
    uint64_t offset;
    uint16_t length;
    // Counts as damaged with its header readable: the receiver still learns offset and length, but
    // takes no bytes from the frame.
    bool damaged = false;
};

// Every case runs at time 0 with 1000 bytes of room, so the credit left must be 1000 less what
// came in sequence. In the overlapping case the gap 100-300 shrinks to 150-300 and then closes,
// and the count jumps from 100 to 400 in one step. The frame at 900 would end at 1100, past the
// room: it is not taken and leaves no gap behind.
TEST(FastReceiveWindow, ItsPictureOfWhatCame) {
    struct Case {
        const char* what;
        std::vector<Arrival> arrivals;
        uint64_t received;
        std::vector<Gap> gaps;
        bool ask; // the last acknowledgement asks for the gaps again
    };
    const Case cases[] = {
        {"in order", {{0, 100}, {100, 100}}, 200, {}, false},
        {"one lost", {{0, 100}, {200, 100}}, 100, {{100, 200}}, true},
        {"one damaged, its header whole", {{0, 100}, {100, 100, true}}, 100, {{100, 200}}, true},
        {"the lost one resent", {{0, 100}, {200, 100}, {100, 100}}, 300, {}, false},
        {"a duplicate", {{0, 100}, {0, 100}, {100, 100}}, 200, {}, false},
        {"reordered", {{100, 100}, {0, 100}}, 200, {}, false},
        {"overlapping resends after the frames shrank", {{0, 100}, {300, 100}, {100, 50}, {150, 150}}, 400, {}, false},
        {"two gaps", {{0, 100}, {200, 100}, {400, 100}}, 100, {{100, 200}, {300, 400}}, true},
        {"beyond the credit", {{0, 100}, {900, 200}}, 100, {}, false},
    };
    for (const Case& c : cases) {
        ReceiveWindow r;
        r.start(1000, 300);
        // Overwritten at each arrival, so the checks below see the last acknowledgement and not
        // those before it.
        AckInfo ack;
        for (const Arrival& a : c.arrivals) {
            if (a.damaged)
                r.on_damaged(a.offset, a.length);
            else
                r.on_data(a.offset, a.length, 0);
            EXPECT_TRUE(r.ack_due(0)) << c.what; // every frame is answered
            ack = r.ack(0);
        }
        EXPECT_EQ(r.received(), c.received) << c.what;
        EXPECT_EQ(ack.received, c.received) << c.what;
        EXPECT_EQ(ack.credit, 1000 - c.received) << c.what;
        // Stops here if the counts differ, because the loop below reads as many entries as the
        // case expects.
        ASSERT_EQ(ack.gap_count, c.gaps.size()) << c.what;
        for (size_t i = 0; i < c.gaps.size(); ++i) {
            EXPECT_EQ(ack.gaps[i].from, c.gaps[i].from) << c.what;
            EXPECT_EQ(ack.gaps[i].to, c.gaps[i].to) << c.what;
        }
        EXPECT_EQ(ack.ask, c.ask) << c.what;
    }
}

TEST(FastReceiveWindow, TellsWhereEachFrameGoesAndStoresNothingTwice) {
    ReceiveWindow r;
    r.start(10000, 300);
    EXPECT_TRUE(r.on_data(0, 100, 0).store);
    EXPECT_FALSE(r.on_data(0, 100, 0).store); // all of it is here already
    // Covers 50-150 while 0-100 is here: skip the first 50 bytes of the frame and store the other
    // 50 at offset 100.
    const ReceiveWindow::Take part = r.on_data(50, 100, 0); // half of it is new
    EXPECT_TRUE(part.store);
    EXPECT_EQ(part.offset, 100u);
    EXPECT_EQ(part.skip, 50);
    EXPECT_EQ(part.length, 50);
    EXPECT_FALSE(r.on_data(9950, 100, 0).store); // beyond the room it has
}

// A gap is asked for when it appears, then left alone for the 300 ms given to start(). Asked at
// 10, it falls due again at 10 + 300 = 310; frames that arrive meanwhile are acknowledged without
// asking, so the sender does not resend the same bytes twice.
TEST(FastReceiveWindow, AsksAgainOnlyWhenAGapStaysOpen) {
    ReceiveWindow r;
    r.start(10000, 300);
    r.on_data(0, 100, 0);
    r.on_data(200, 100, 10);
    EXPECT_TRUE(r.ack(10).ask); // the gap is new
    r.on_data(300, 100, 20);
    EXPECT_FALSE(r.ack(20).ask); // it was asked for just now
    // The acknowledgement at 20 settled what was due, so nothing is owed until the timer.
    EXPECT_FALSE(r.ack_due(200));
    EXPECT_EQ(r.wake_at(), 310);
    EXPECT_TRUE(r.ack_due(310));
    EXPECT_TRUE(r.ack(310).ask);
}

// With no data after it, a lost tail leaves no gap to see. The end frame gives the length, 300,
// and so turns the missing 100-300 into a gap.
TEST(FastReceiveWindow, TheEndFrameShowsTheLastFramesLostAndCompletesTheFile) {
    ReceiveWindow r;
    r.start(10000, 300);
    r.on_data(0, 100, 0);
    r.on_end({300, 0});
    const AckInfo ack = r.ack(0);
    EXPECT_TRUE(ack.ask);
    ASSERT_EQ(ack.gap_count, 1);
    EXPECT_EQ(ack.gaps[0].from, 100u);
    EXPECT_EQ(ack.gaps[0].to, 300u);
    EXPECT_FALSE(r.complete());
    r.on_data(200, 100, 5);
    // There is room up to 10000, but the end frame has set the file's length to 300, and that now
    // bounds what is taken.
    EXPECT_FALSE(r.on_data(300, 10, 5).store); // nothing beyond the end
    r.on_data(100, 100, 6);
    EXPECT_TRUE(r.complete());
}

// With 100 bytes in a room of 100 the credit is 0 and the sender has to wait. Raising the limit
// makes an acknowledgement due although no frame came, and it tells the new credit: 1100 - 100 =
// 1000.
TEST(FastReceiveWindow, ARoomThatOpensIsTold) {
    ReceiveWindow r;
    r.start(100, 300);
    r.on_data(0, 100, 0);
    EXPECT_EQ(r.ack(0).credit, 0u);
    EXPECT_FALSE(r.ack_due(1));
    r.set_limit(1100); // written out
    EXPECT_TRUE(r.ack_due(1));
    EXPECT_EQ(r.ack(1).credit, 1000u);
}

// ---- Sender alone ----

TEST(FastSendWindow, ItsResendTimer) {
    struct Case {
        const char* what;
        Limits limits;
        int64_t short_timeout_ms;
        int64_t round_trip_ms;
        int64_t resend_ms;
    };
    // At 115200 baud a 4096-byte frame is 357 ms on the line, and it counts in the round trip.
    const Case cases[] = {
        {"twice the round trip and a frame", {65536, 4096}, 5000, 0, 2 * 357 + 357},
        {"no more than the short time-out", {65536, 4096}, 500, 1000, 500},
        {"time-outs off: still resends", {65536, 4096}, 0, 0, 2 * 357 + 357},
        {"time-outs off, a long round trip", {65536, 4096}, 0, 3000, 2000},
        {"never sooner than 200 ms", {128, 64}, 5000, 0, 200},
    };
    for (const Case& c : cases) {
        SendWindow s;
        s.start(1000000, c.limits, 11520, c.short_timeout_ms, c.round_trip_ms, 0);
        EXPECT_EQ(s.resend_after_ms(), c.resend_ms) << c.what;
    }
}

TEST(FastSendWindow, FramesFitTheReceiverAndTheLine) {
    struct Case {
        Limits limits;
        uint32_t rate;
        uint16_t frame;
    };
    // The smallest of several bounds wins. A quarter of 5 s at 960 bytes a second is 1200 bytes;
    // at 11520 it would be 14400, so there the 4096 limit or half the credit decides (1000 / 2 =
    // 500).
    const Case cases[] = {
        {{65536, 4096}, 11520, 4096}, // a clean fast line: the largest
        {{65536, 8192}, 11520, 4096}, // never more than this end takes
        {{1000, 1000}, 11520, 500},   // a DOS receiver's credit holds two
        {{65536, 4096}, 960, 1200},   // 9600 baud: a quarter of the 5 s time-out on the line
    };
    for (const Case& c : cases) {
        SendWindow s;
        s.start(1000000, c.limits, c.rate, 5000, 0, 0);
        EXPECT_EQ(s.frame_length(), c.frame) << c.limits.credit << " " << c.rate;
    }
}

// ---- Both ends on a simulated line ----

struct Fault {
    enum Kind { none, lose, damage, duplicate, hold_back } kind = none; // hold_back: arrives after the next
};

// As 131 is odd, the first term runs through all 256 values before it repeats; the second shifts
// the pattern in each 4096-byte block, so offset 0 gives 0 and offset 4096 gives 1.
uint8_t file_byte(uint64_t offset) { return static_cast<uint8_t>(offset * 131 + (offset >> 12)); }

// Set the fields, call run() once, then read the results. run() steps from event to event instead
// of ticking: at each instant the sender may put a frame on the line, arrivals are handled,
// acknowledgements delivered, and the clock jumps to the nearest future event.
struct Transfer {
    uint64_t length = 1 << 20;
    Limits limits{65536, 4096};
    uint32_t baud = 115200;
    int64_t delay_us = 10000;
    int64_t short_timeout_ms = 5000;
    // Called once for each frame the sender puts on the line, with its number from 0; resends and
    // end frames count too.
    std::function<Fault(int, const FrameToSend&)> fault = [](int, const FrameToSend&) { return Fault{}; };
    // Given the acknowledgement's number from 0; true drops it.
    std::function<bool(int)> lose_ack = [](int) { return false; };

    // Results
    bool stored = false;
    // Stays 0 unless the outcome gets back to the sender, which is how run() tells a finished
    // transfer from a stuck one.
    int64_t elapsed_us = 0;
    uint64_t resent = 0;
    uint64_t beyond_credit = 0;        // bytes of new data sent beyond the credit in force
    std::vector<uint16_t> new_frames;  // lengths of first transmissions, in order

    void run() {
        // In nanoseconds: a byte at 115200 baud is 86.8 microseconds.
        const int64_t byte_ns = 10000000000 / baud;
        const int64_t delay_ns = delay_us * 1000;
        // Ten bits on the line for a byte: 11520 bytes a second at 115200 baud.
        const uint32_t rate = baud / 10;
        const auto ms = [](int64_t ns) { return ns / 1000000; };
        struct InFlight {
            int64_t at;
            FrameToSend frame;
            bool damaged;
        };
        std::vector<InFlight> to_receiver; // in order of arrival
        // Needs no sorting: each acknowledgement leaves after the one before it and the delay is
        // the same, so the times only rise.
        std::vector<std::pair<int64_t, AckInfo>> to_sender;
        SendWindow s;
        ReceiveWindow r;
        s.start(length, limits, rate, short_timeout_ms, 2 * delay_us / 1000, 0);
        r.start(limits.credit, 300);
        // Zeroes make a range that was never stored show up in the final comparison, since
        // file_byte gives 0 for just one offset in 256 of a block.
        std::vector<uint8_t> image(length, 0);
        uint64_t credit_end = limits.credit;
        // When each direction of the line is free again, and when the sender learns the outcome;
        // -1 until the file is complete.
        int64_t tx_free = 0, ack_free = 0, outcome_at = -1;
        int sent = 0, acks = 0;
        const auto send_ack = [&](int64_t t) {
            const AckInfo ack = r.ack(ms(t));
            // Waits for the previous acknowledgement to leave, then takes line time for 10 bytes
            // and 8 more per gap. This comes before the loss check, so a lost one uses up the line
            // as well.
            ack_free = std::max(ack_free, t) + static_cast<int64_t>(frame_size(10 + 8 * ack.gap_count)) * byte_ns;
            if (!lose_ack(acks++)) to_sender.push_back({ack_free + delay_ns, ack});
        };
        const auto arrive = [&](InFlight in) {
            // Searches from the back and stops at an equal time, so frames due at the same instant
            // keep the order they were sent in.
            auto at = to_receiver.end();
            while (at != to_receiver.begin() && (at - 1)->at > in.at) --at;
            to_receiver.insert(at, in);
        };
        int64_t t = 0;
        // The bound ends a run whose events go on without completing; elapsed_us is then still 0
        // and the transfer counts as not stored.
        for (int steps = 0; steps < 10000000; ++steps) {
            if (outcome_at >= 0 && t >= outcome_at) {
                elapsed_us = t / 1000;
                break;
            }
            bool idle = false;
            // The sender is asked for a frame only once the last one has left the line, so it
            // decides with the newest acknowledgement it has.
            if (tx_free <= t) {
                const FrameToSend f = s.next(ms(t));
                idle = f.what == What::nothing;
                if (!idle) {
                    const size_t data = f.what == What::end ? 12 : f.length;
                    tx_free = t + static_cast<int64_t>(frame_size(data)) * byte_ns;
                    if (f.what == What::data && !f.resent) {
                        new_frames.push_back(f.length);
                        // Measured against the credit that has reached the sender, not what the
                        // receiver has granted since.
                        if (f.offset + f.length > credit_end) beyond_credit += f.offset + f.length - credit_end;
                    }
                    if (f.resent && f.what == What::data) resent += f.length;
                    const Fault injected = fault(sent++, f);
                    int64_t at = tx_free + delay_ns;
                    // Two frame times late: with frames of equal length sent back to back, the
                    // next one arrives a frame time earlier than this one, and the one after that
                    // ties with it and is queued behind it.
                    if (injected.kind == Fault::hold_back) at += 2 * static_cast<int64_t>(frame_size(f.length)) * byte_ns;
                    if (injected.kind != Fault::lose) arrive({at, f, injected.kind == Fault::damage});
                    if (injected.kind == Fault::duplicate) arrive({at + 1, f, false});
                }
            }
            while (!to_receiver.empty() && to_receiver.front().at <= t) {
                const InFlight in = to_receiver.front();
                to_receiver.erase(to_receiver.begin());
                if (in.damaged) {
                    r.on_damaged(in.frame.offset, in.frame.what == What::end ? 12 : in.frame.length);
                } else if (in.frame.what == What::end) {
                    r.on_end({length, 0});
                } else {
                    const ReceiveWindow::Take take = r.on_data(in.frame.offset, in.frame.length, ms(t));
                    for (uint16_t i = 0; take.store && i < take.length; ++i) image[take.offset + i] = file_byte(take.offset + i);
                }
                // A receiver that writes what it has as it comes keeps its credit's room ahead.
                r.set_limit(r.received() + limits.credit);
                // Set at the first completion only. The sender knows after the delay and 30 bytes
                // of line time, and the transfer's time runs until then.
                if (r.complete() && outcome_at < 0) outcome_at = t + delay_ns + 30 * byte_ns;
                if (r.ack_due(ms(t))) send_ack(t);
            }
            // Repeats the request for a gap when no frame arrives to trigger an acknowledgement; a
            // wake time of 0 means no timer is set.
            if (r.wake_at() != 0 && ms(t) >= r.wake_at() && r.ack_due(ms(t))) send_ack(t);
            while (!to_sender.empty() && to_sender.front().first <= t) {
                idle = false; // it may have something to send now
                const AckInfo ack = to_sender.front().second;
                to_sender.erase(to_sender.begin());
                credit_end = ack.received + ack.credit;
                s.on_ack(ack, ms(t));
            }
            // On to the next thing that can happen.
            int64_t next = INT64_MAX;
            // Drops times that are not in the future, so the clock moves forward at each step.
            const auto consider = [&](int64_t at) {
                if (at > t && at < next) next = at;
            };
            // An idle sender is left out: it gets its next chance through an acknowledgement, its
            // own timer or another event. Otherwise it is asked again when the line is free, or a
            // nanosecond later if it is free already.
            if (!idle) consider(tx_free > t ? tx_free : t + 1);
            if (!to_receiver.empty()) consider(to_receiver.front().at);
            if (!to_sender.empty()) consider(to_sender.front().first);
            // The windows count in milliseconds, the simulation in nanoseconds. A wake time
            // already past is moved to t + 1, as consider() would otherwise drop it.
            if (s.wake_at() != 0) consider(std::max(s.wake_at() * 1000000, t + 1));
            if (r.wake_at() != 0) consider(std::max(r.wake_at() * 1000000, t + 1));
            if (outcome_at >= 0) consider(outcome_at);
            if (next == INT64_MAX) break; // nothing more can happen: the transfer is stuck
            t = next;
        }
        resent_total = s.resent_bytes();
        stored = elapsed_us > 0 && r.complete();
        for (uint64_t i = 0; stored && i < length; ++i) stored = image[i] == file_byte(i);
    }
    // The sender's own count of what it resent, beside the simulation's count in resent.
    uint64_t resent_total = 0;

    // File bytes a second, as a share of the line's raw 11520 at 115200 baud.
    double share_of_line() const { return static_cast<double>(length) * 1e6 / elapsed_us / (baud / 10.0); }
};

// The bare megabyte takes 1048576 / 11520 = 91.0 s. A share of 0.99 leaves about 0.9 s for
// framing, the end frame, the delay and the outcome's way back; 0.988 at 40 ms leaves about 1.1 s.
TEST(FastWindowOnALine, KeepsTheLineFullAtEachDelay) {
    struct Case {
        int64_t delay_ms;
        double share;
    };
    for (const Case c : {Case{0, 0.99}, Case{10, 0.99}, Case{40, 0.988}}) {
        Transfer run;
        run.delay_us = c.delay_ms * 1000;
        run.run();
        EXPECT_TRUE(run.stored) << c.delay_ms;
        EXPECT_GE(run.share_of_line(), c.share) << c.delay_ms;
        // Nothing is lost here, so a resend would mean that the timer ran out before the
        // acknowledgement could come.
        EXPECT_EQ(run.resent, 0u) << c.delay_ms;
    }
}

TEST(FastWindowOnALine, ResendsOnlyWhatWasLostOrDamaged) {
    const auto nth = [](int victim, Fault::Kind kind) {
        return [=](int n, const FrameToSend&) { return n == victim ? Fault{kind} : Fault{}; };
    };
    // Hits the first transmission that ends at 1 << 18, the length set for the runs below; the two
    // must agree. The resend passes, or the transfer could not end.
    const auto last_data = [](Fault::Kind kind) {
        return [=](int, const FrameToSend& f) {
            return f.what == What::data && !f.resent && f.offset + f.length == (1u << 18) ? Fault{kind} : Fault{};
        };
    };
    struct Case {
        const char* what;
        std::function<Fault(int, const FrameToSend&)> fault;
        std::function<bool(int)> lose_ack;
        uint64_t resent_at_most;
    };
    const auto none = [](int) { return false; };
    // The file makes 64 frames of 4096, numbered 0 to 63, if none shrinks. A lost acknowledgement
    // costs nothing because the next one carries the running total. A held-back frame leaves a gap
    // for a while and may be sent again, hence one frame allowed.
    const Case cases[] = {
        {"a frame lost", nth(5, Fault::lose), none, 4096},
        {"a frame damaged", nth(5, Fault::damage), none, 4096},
        {"a frame duplicated", nth(5, Fault::duplicate), none, 0},
        {"a frame held back behind the next", nth(5, Fault::hold_back), none, 4096},
        {"the last data frame lost", last_data(Fault::lose), none, 4096},
        {"the end frame lost", [](int, const FrameToSend& f) { return f.what == What::end && !f.resent ? Fault{Fault::lose} : Fault{}; },
         none, 0},
        {"an acknowledgement lost", [](int, const FrameToSend&) { return Fault{}; }, [](int n) { return n == 7; }, 0},
        {"the last acknowledgements lost", last_data(Fault::none), [](int n) { return n >= 64 && n < 67; }, 8192},
    };
    for (const Case& c : cases) {
        // With time-outs off (0) the resend timer must still recover the transfer.
        for (const int64_t short_timeout_ms : {int64_t{5000}, int64_t{0}}) {
            Transfer run;
            run.length = 1 << 18;
            run.fault = c.fault;
            run.lose_ack = c.lose_ack;
            run.short_timeout_ms = short_timeout_ms;
            run.run();
            EXPECT_TRUE(run.stored) << c.what << " " << short_timeout_ms;
            EXPECT_LE(run.resent_total, c.resent_at_most) << c.what << " " << short_timeout_ms;
        }
    }
}

TEST(FastWindowOnALine, FramesShrinkAfterDamageAndGrowAgain) {
    Transfer run;
    run.length = 1 << 20;
    run.fault = [](int n, const FrameToSend&) { return n >= 20 && n < 26 ? Fault{Fault::damage} : Fault{}; };
    run.run();
    EXPECT_TRUE(run.stored);
    // At most a quarter of the full 4096, among first transmissions.
    EXPECT_LE(*std::min_element(run.new_frames.begin(), run.new_frames.end()), 1024);
    // The last frame may be just the remainder of the file, so the one before it shows whether the
    // full length is back.
    EXPECT_EQ(run.new_frames[run.new_frames.size() - 2], 4096);
}

TEST(FastWindowOnALine, ADosReceiversSmallCreditIsNeverOverrun) {
    Transfer run;
    run.length = 100000;
    run.limits = {1000, 1000};
    // Loses frames 3, 20, 37 and so on, resends included, so gaps keep opening while the credit
    // holds just two frames of 500.
    run.fault = [](int n, const FrameToSend&) { return n % 17 == 3 ? Fault{Fault::lose} : Fault{}; };
    run.run();
    EXPECT_TRUE(run.stored);
    EXPECT_EQ(run.beyond_credit, 0u);
}

// No bytes to compare: stored rests on the end frame completing the file and on the outcome
// getting back.
TEST(FastWindowOnALine, AnEmptyFileIsJustItsEnd) {
    Transfer run;
    run.length = 0;
    run.run();
    EXPECT_TRUE(run.stored);
    EXPECT_TRUE(run.new_frames.empty());
}

} // namespace
