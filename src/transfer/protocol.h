// The transfer protocol's bytes and value encoding. A lock-step exchange paced by the receiver:
// after the two announcement bytes the sender sends nothing until granted with GO_BYTE. Numbers
// go little-endian, names end with a NUL. The format is fixed to the byte: any peer that speaks
// it interoperates, so nothing here may change what goes on the line.
#pragma once
#include <cstddef>
#include <cstdint>

namespace transfer {

constexpr uint8_t ANNOUNCE_BYTE = 0x00; // first byte of a transfer
constexpr uint8_t ANNOUNCE_TAIL = 0x01; // second byte, taken unexamined
constexpr uint8_t GO_BYTE = 0x21;       // '!': grant, block start, or accepted
constexpr uint8_t RESEND_BYTE = 0x4E;   // 'N': the last block was refused
constexpr uint8_t END_BYTE = 0x0D;      // no more blocks
constexpr uint16_t BLOCK_SIZE = 1000;

void put_string(const char* text);
// Reads up to and including the first NUL. Stores at most size - 1 characters and the NUL;
// returns false when the name was longer (the rest was read and dropped).
bool get_string(char* buffer, size_t size);
void put_word16(uint16_t value);
void put_word32(uint32_t value);
uint16_t get_word16();
uint32_t get_word32();

} // namespace transfer
