// Fast mode's bytes: the acceptance (what a waiting sender must never mistake, or take for
// something else) and the frames (found by header and length, damage caught, found again
// after bytes were damaged, lost or added).
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "transfer/fast_format.h"
#include "transfer/protocol.h"
#include "transfer/transfer.h"

namespace {

using namespace transfer::fast;
using Bytes = std::vector<uint8_t>;
using Found = FrameScanner::Found;

// The offer is stated in two headers. A change to only one of them stops the build here instead of
// showing up at run time.
static_assert(OFFER_TAIL == transfer::FAST_OFFER);
// One less than NAME_SIZE leaves room for a closing NUL behind the longest name.
static_assert(NAME_LIMIT == transfer::NAME_SIZE - 1);

// Each pair is a credit and a largest frame. The fourth sets every bit of both fields, and the
// last has a different hex digit in each place, so a dropped or swapped digit would show in the
// round trip.
const Limits LIMITS_SEEN[] = {{64, 64}, {1000, 512}, {65536, 4096}, {0xFFFFFFFF, 0xFFFF}, {0x12345678, 0x9ABC}};

Bytes acceptance(const Limits& limits) {
    Bytes out(ACCEPTANCE_SIZE);
    encode_acceptance(out.data(), limits);
    return out;
}

// What a sender waiting for its grant takes as the end of a crossing Send.
bool ends_like_an_announcement(const Bytes& bytes) {
    const size_t n = bytes.size();
    // The size test has to come first: for a vector shorter than two bytes, n - 2 would wrap
    // around to a huge index.
    return n >= 2 && bytes[n - 2] == transfer::ANNOUNCE_BYTE && transfer::is_announcement_tail(bytes[n - 1]);
}

TEST(FastAcceptance, RoundTripsItsLimits) {
    for (const Limits& limits : LIMITS_SEEN) {
        Limits decoded;
        ASSERT_TRUE(decode_acceptance(acceptance(limits).data(), decoded));
        EXPECT_EQ(decoded.credit, limits.credit);
        EXPECT_EQ(decoded.largest_frame, limits.largest_frame);
    }
}

TEST(FastAcceptance, NoByteOfItNorOneBitDamageOfItIsAGrantOrEndsLikeAnAnnouncement) {
    for (const Limits& limits : LIMITS_SEEN) {
        const Bytes clean = acceptance(limits);
        for (uint8_t b : clean) {
            EXPECT_LT(b, 0x80);
            // The XOR leaves a 1 for each bit that differs from the grant byte. With at least two
            // of them, no single flipped bit can turn a byte of the acceptance into a grant.
            EXPECT_GE(std::popcount(static_cast<unsigned>(b ^ transfer::GO_BYTE)), 2) << int(b);
            EXPECT_NE(b, transfer::ANNOUNCE_BYTE);
            EXPECT_NE(b, transfer::CAN_BYTE);
        }
        EXPECT_FALSE(ends_like_an_announcement(clean));
        for (size_t at = 0; at < clean.size(); ++at)
            for (int bit = 0; bit < 8; ++bit) {
                // A fresh copy for each flip keeps the damage to one bit; without it the flips
                // would pile up.
                Bytes damaged = clean;
                damaged[at] ^= static_cast<uint8_t>(1 << bit);
                EXPECT_NE(damaged[at], transfer::GO_BYTE);
                EXPECT_FALSE(ends_like_an_announcement(damaged)) << at << " " << bit;
            }
    }
}

TEST(FastAcceptance, EverySingleByteDamageIsRefused) {
    const Bytes clean = acceptance({65536, 4096});
    for (size_t at = 0; at < clean.size(); ++at)
        for (int value = 0; value < 256; ++value) {
            // Writing the same value back is no damage and would decode, so each position is tried
            // with the 255 other values.
            if (value == clean[at]) continue;
            Bytes damaged = clean;
            damaged[at] = static_cast<uint8_t>(value);
            Limits decoded;
            EXPECT_FALSE(decode_acceptance(damaged.data(), decoded)) << at << " " << value;
        }
}

TEST(FastAcceptance, TheScannerFindsItOnlyWhole) {
    const Bytes real = acceptance({65536, 4096});
    Bytes other_version = real;
    other_version[2] = static_cast<uint8_t>('A' + 2); // version 2, CRC unchanged: refused anyway
    Bytes cut = real;
    cut.pop_back();
    const std::string chat = "hello! ~ZAAAAAAAAAAAAAAAAAAAAAA. ~Z!ok";
    struct Case {
        const char* what;
        Bytes stream;
        bool found;
    };
    std::vector<Case> cases = {
        {"chat, with the magic and letters in it", Bytes(chat.begin(), chat.end()), false},
        {"another version", other_version, false},
        {"cut short", cut, false},
        {"the acceptance alone", real, true},
    };
    // The chat holds false starts of the magic, so the scanner must give those up and still catch
    // the real start that follows.
    Bytes behind_chat(chat.begin(), chat.end());
    behind_chat.insert(behind_chat.end(), real.begin(), real.end());
    cases.push_back({"behind chat", behind_chat, true});
    for (const Case& c : cases) {
        AcceptanceScanner scanner;
        bool found = false;
        // Each push overwrites found, so the answer to the last byte is the one that counts. In
        // the rows that expect a match, the acceptance ends the stream.
        for (uint8_t b : c.stream) found = scanner.push(b);
        EXPECT_EQ(found, c.found) << c.what;
        if (c.found) {
            EXPECT_EQ(scanner.limits().credit, 65536u) << c.what;
        }
    }
}

// ---- Frames ----

struct Scanned {
    Found found;
    Kind kind;
    uint64_t seq;
    Bytes data;
};

std::vector<Scanned> scan(const Bytes& stream, uint16_t largest = MAX_FRAME_DATA) {
    // One buffer serves every call, with 16 bytes to spare beyond the largest frame. Each call
    // builds a new scanner over it, so no scanner state carries over from the stream before.
    static uint8_t buffer[frame_size(MAX_FRAME_DATA) + 16];
    FrameScanner scanner(buffer, sizeof buffer, largest);
    std::vector<Scanned> out;
    for (uint8_t b : stream) {
        scanner.push(b);
        // One byte can release more than one result, for example a damaged frame and then a good
        // one found behind it, so next() is asked until it has nothing left.
        for (Found f; (f = scanner.next()) != Found::nothing;) {
            const Frame& frame = scanner.frame();
            // The data is copied out before the next push, so an entry does not depend on the
            // shared buffer. Where the frame gives no data pointer, the entry holds that many zero
            // bytes and its size still tells the length.
            out.push_back({f, frame.kind, frame.seq,
                           frame.data ? Bytes(frame.data, frame.data + frame.length) : Bytes(frame.length)});
        }
    }
    return out;
}

Bytes data_frame(uint64_t seq, size_t length, uint8_t seed = 1) {
    Bytes out(frame_size(length));
    Bytes data(length);
    // The seed shifts the whole pattern, so frames with different seeds carry different data. Seed
    // 1 gives 1, 14, 27 and so on, modulo 256.
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(seed + i * 13);
    // The buffer starts at the size frame_size predicts and is then set to the size the encoder
    // reports.
    out.resize(encode_frame(out.data(), Kind::data, seq, data.data(), static_cast<uint16_t>(length)));
    return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(FastFrames, EachKindRoundTripsThroughTheScanner) {
    uint8_t out[frame_size(MAX_FRAME_DATA)];
    Bytes stream;
    // The encoders all write to the same buffer, so each frame must be added to the stream before
    // the next one is encoded.
    const auto add = [&](size_t size) { stream.insert(stream.end(), out, out + size); };
    add(encode_name_frame(out, "REPORT.TXT", 123456789012ull, -86400));
    add(encode_end_frame(out, 5000000000ull, 0xCBF43926));
    AckInfo ack;
    // 2^33 does not fit in 32 bits, so a receiver's position cut to 32 bits would come back as 0.
    ack.received = 1ull << 33;
    ack.credit = 65536;
    ack.highest = ack.received + 12288;
    ack.ask = true;
    ack.gap_count = 2;
    ack.gaps[0] = {ack.received, ack.received + 4096};
    // This gap starts and ends at the same offset, so the codec has to carry an empty range as it
    // stands.
    ack.gaps[1] = {ack.received + 8192, ack.received + 8192};
    add(encode_ack_frame(out, ack));
    add(encode_outcome_frame(out, Outcome::write_failed, 4096, "No space left on device"));
    // The last two frames are the extremes of length, the largest data and none. Their positions
    // go backwards, 8192 and then 4096, which shows that the scanner reports frames as they arrive
    // and does not demand rising positions.
    stream = stream + data_frame(8192, MAX_FRAME_DATA) + data_frame(4096, 0);

    const std::vector<Scanned> got = scan(stream);
    ASSERT_EQ(got.size(), 6u);
    for (const Scanned& s : got) EXPECT_EQ(s.found, Found::frame);
    // The Frame only points into the Scanned entry, so got must stay alive and unchanged while the
    // decoders read it.
    const auto frame_of = [&](const Scanned& s) { return Frame{s.kind, s.seq, static_cast<uint16_t>(s.data.size()), s.data.data()}; };

    NameInfo name;
    ASSERT_TRUE(decode_name(frame_of(got[0]), name));
    EXPECT_STREQ(name.name, "REPORT.TXT");
    EXPECT_EQ(name.length, 123456789012ull);
    EXPECT_EQ(name.modified, -86400);
    EndInfo end;
    ASSERT_TRUE(decode_end(frame_of(got[1]), end));
    EXPECT_EQ(end.length, 5000000000ull);
    EXPECT_EQ(end.file_crc, 0xCBF43926u);
    AckInfo back;
    ASSERT_TRUE(decode_ack(frame_of(got[2]), back));
    EXPECT_EQ(back.received, ack.received);
    EXPECT_EQ(back.credit, ack.credit);
    EXPECT_EQ(back.highest, ack.highest);
    EXPECT_TRUE(back.ask);
    ASSERT_EQ(back.gap_count, 2);
    EXPECT_EQ(back.gaps[0].to, ack.gaps[0].to);
    EXPECT_EQ(back.gaps[1].from, ack.gaps[1].from);
    OutcomeInfo outcome;
    ASSERT_TRUE(decode_outcome(frame_of(got[3]), outcome));
    EXPECT_EQ(outcome.code, Outcome::write_failed);
    EXPECT_EQ(outcome.kept, 4096u);
    EXPECT_STREQ(outcome.reason, "No space left on device");
    const Bytes full = data_frame(8192, MAX_FRAME_DATA);
    // The data lies between the header and the last four bytes of the encoded frame, so both are
    // cut away before the comparison.
    EXPECT_EQ(got[4].data, Bytes(full.begin() + HEADER_SIZE, full.end() - 4));
    EXPECT_EQ(got[5].seq, 4096u);
    EXPECT_TRUE(got[5].data.empty());
    // Each decoder refuses the other kinds.
    EXPECT_FALSE(decode_name(frame_of(got[1]), name));
    EXPECT_FALSE(decode_ack(frame_of(got[0]), back));
}

TEST(FastFrames, ValuesTheFormatCannotCarryAreRefused) {
    uint8_t out[frame_size(MAX_FRAME_DATA)];
    // An encoder refuses by returning 0. The name limit is tried on both sides: NAME_LIMIT + 1
    // characters give 0, and exactly NAME_LIMIT give a frame.
    EXPECT_EQ(encode_name_frame(out, "", 0, 0), 0u);
    EXPECT_EQ(encode_name_frame(out, std::string(NAME_LIMIT + 1, 'x').c_str(), 0, 0), 0u);
    EXPECT_NE(encode_name_frame(out, std::string(NAME_LIMIT, 'x').c_str(), 0, 0), 0u);
    AckInfo ack;
    ack.received = 100;
    ack.highest = 100 + (1ull << 32); // beyond 32 bits of the acknowledged point
    EXPECT_EQ(encode_ack_frame(out, ack), 0u);
    // The highest position is brought back into range, so that the gap below is the one thing left
    // to refuse. It starts at 50, while everything up to 100 is already acknowledged.
    ack.highest = 200;
    ack.gap_count = 1;
    ack.gaps[0] = {50, 150}; // below what it acknowledges
    EXPECT_EQ(encode_ack_frame(out, ack), 0u);
    // A name that holds a NUL is no name, even under a good CRC.
    const uint8_t data[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'A', 0, 'B'};
    // encode_frame takes the data as raw bytes and so gets past the name encoder's own checks. The
    // scanner reports one result for it, and the refusal has to come from decode_name.
    const size_t size = encode_frame(out, Kind::name, 0, data, sizeof data);
    const std::vector<Scanned> got = scan(Bytes(out, out + size));
    ASSERT_EQ(got.size(), 1u);
    NameInfo name;
    EXPECT_FALSE(decode_name(Frame{got[0].kind, 0, static_cast<uint16_t>(got[0].data.size()), got[0].data.data()}, name));
}

// Every byte of a frame changed to every other value: never taken for a frame, and the intact
// frame behind it is still found.
TEST(FastFrames, EverySingleByteDamageIsCaughtAndTheNextFrameFound) {
    const Bytes victim = data_frame(4096, 40);
    // The positions join up: 4096 plus 40 bytes is 4136. The other seed gives this frame data
    // unlike the victim's.
    const Bytes next = data_frame(4136, 40, 99);
    for (size_t at = 0; at < victim.size(); ++at)
        for (int value = 0; value < 256; ++value) {
            if (value == victim[at]) continue;
            Bytes damaged = victim;
            damaged[at] = static_cast<uint8_t>(value);
            const std::vector<Scanned> got = scan(damaged + next);
            ASSERT_FALSE(got.empty()) << at << " " << value;
            // The results ahead of the last one may be damage reports but never a good frame. The
            // last one must be the intact frame at 4136.
            for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_NE(got[i].found, Found::frame) << at << " " << value;
            EXPECT_EQ(got.back().found, Found::frame) << at << " " << value;
            EXPECT_EQ(got.back().seq, 4136u) << at << " " << value;
            // Damage after the header leaves the header to say which range to ask for again.
            if (at >= HEADER_SIZE) {
                EXPECT_EQ(got.front().found, Found::damaged) << at;
            }
        }
}

TEST(FastFrames, ALostOrAnExtraByteCostsOnlyItsFrame) {
    const Bytes first = data_frame(0, 100);
    const Bytes second = data_frame(100, 100, 7);
    const Bytes third = data_frame(200, 100, 9);
    for (size_t at = 0; at < first.size(); ++at) {
        Bytes lost = first;
        lost.erase(lost.begin() + static_cast<long>(at));
        Bytes extra = first;
        // The byte goes in ahead of position at, so the loop covers every place up to the one
        // before the last byte, but none behind the frame.
        extra.insert(extra.begin() + static_cast<long>(at), 0x5A);
        for (const bool added : {false, true}) {
            const Bytes& broken = added ? extra : lost;
            std::vector<uint64_t> found;
            for (const Scanned& s : scan(broken + second + third))
                if (s.found == Found::frame) found.push_back(s.seq);
            // A byte added ahead of the sync leaves the frame whole.
            const bool intact = added && at == 0;
            // Any lost byte, and any byte added inside the frame, costs position 0 alone; 100 and
            // 200 must still come through.
            const std::vector<uint64_t> expected = intact ? std::vector<uint64_t>{0, 100, 200} : std::vector<uint64_t>{100, 200};
            EXPECT_EQ(found, expected) << at;
        }
    }
}

TEST(FastFrames, ALengthBeyondTheLargestIsNotWaitedFor) {
    // A receiver that takes 512-byte frames does not wait for 4096 bytes behind a sync.
    const Bytes big = data_frame(0, 600);
    const Bytes small = data_frame(600, 100);
    std::vector<uint64_t> found;
    // The first header announces 600 bytes, above the 512 allowed here. A scanner that waited for
    // them would go past the start of the small frame.
    for (const Scanned& s : scan(big + small, 512))
        if (s.found == Found::frame) found.push_back(s.seq);
    // With braces this is a vector of one element, the position 600. With round brackets it would
    // be 600 zeros.
    EXPECT_EQ(found, std::vector<uint64_t>{600});
}

} // namespace
