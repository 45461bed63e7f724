// The CRC-32 that fast mode puts under its acceptance and its frames, and over a whole file:
// the common reflected form (polynomial EDB88320h, start FFFFFFFFh, result inverted), so any
// end computes the same value. The table is built at compile time: nothing runs at start-up.
// To sum data that comes in pieces, keep the running value from crc32_update, starting at
// CRC32_START, and take crc32_final of it at the end.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace transfer::fast {

constexpr uint32_t CRC32_POLYNOMIAL = 0xEDB88320;
constexpr uint32_t CRC32_START = 0xFFFFFFFF;

constexpr std::array<uint32_t, 256> make_crc32_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? CRC32_POLYNOMIAL ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

inline constexpr std::array<uint32_t, 256> CRC32_TABLE = make_crc32_table();

constexpr uint32_t crc32_update(uint32_t running, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) running = CRC32_TABLE[(running ^ data[i]) & 0xFF] ^ (running >> 8);
    return running;
}

constexpr uint32_t crc32_final(uint32_t running) { return running ^ 0xFFFFFFFF; }

constexpr uint32_t crc32(const uint8_t* data, size_t size) {
    return crc32_final(crc32_update(CRC32_START, data, size));
}

} // namespace transfer::fast
