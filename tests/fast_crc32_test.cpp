// The CRC-32 against the check values every implementation of it agrees on.
#include <gtest/gtest.h>

#include <cstring>

#include "transfer/fast_crc32.h"

namespace {

using transfer::fast::crc32;

const uint8_t* bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// Listed as single bytes so that sizeof gives 9, without the NUL a string literal would add. The
// cast in bytes() is not allowed in a constant expression, so the static_assert needs a real
// uint8_t array.
constexpr uint8_t CHECK_INPUT[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(crc32(CHECK_INPUT, sizeof CHECK_INPUT) == 0xCBF43926, "the table and the loop work at compile time");

TEST(FastCrc32, MatchesTheKnownCheckValues) {
    struct Case {
        const char* text;
        uint32_t crc;
    };
    const Case cases[] = {
        {"", 0x00000000},
        {"a", 0xE8B7BE43},
        {"abc", 0x352441C2},
        {"123456789", 0xCBF43926},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339},
    };
    for (const Case& c : cases) EXPECT_EQ(crc32(bytes(c.text), std::strlen(c.text)), c.crc) << c.text;
}

TEST(FastCrc32, PiecesGiveTheSameValueAsTheWhole) {
    using namespace transfer::fast;
    uint8_t data[1000];
    // Since 7 is odd, the pattern repeats only after 256 steps, so the 1000 bytes hold every byte
    // value.
    for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    for (size_t split : {size_t{0}, size_t{1}, size_t{500}, size_t{999}, size_t{1000}}) {
        // The running value is no CRC until crc32_final. Splits 0 and 1000 feed one empty piece,
        // which must change nothing.
        const uint32_t running = crc32_update(crc32_update(CRC32_START, data, split), data + split, sizeof data - split);
        EXPECT_EQ(crc32_final(running), crc32(data, sizeof data)) << split;
    }
}

} // namespace
