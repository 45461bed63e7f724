// The transfer protocol's bytes and value encoding, and the waits on the line that both sides
// share. A lock-step exchange paced by the receiver: after the two announcement bytes the
// sender sends nothing until granted with GO_BYTE. Numbers go little-endian, names end with a
// NUL. The format is fixed to the byte: any peer that speaks it interoperates, so nothing here
// may change what goes on a clean line. The waits only add what the format leaves open: a
// limit on silence, Escape, and knowing when the line has gone quiet.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace transfer {

constexpr uint8_t ANNOUNCE_BYTE = 0x00; // first byte of a transfer
constexpr uint8_t ANNOUNCE_TAIL = 0x01; // second byte, taken unexamined
constexpr uint8_t GO_BYTE = 0x21;       // '!': grant, block start, or accepted
constexpr uint8_t RESEND_BYTE = 0x4E;   // 'N': the last block was refused
constexpr uint8_t END_BYTE = 0x0D;      // no more blocks
// Sent by a sender that stops early, where a block would start. A receiver that knows only the
// bytes above ends its transfer there, as on any byte that is not a block start.
constexpr uint8_t CAN_BYTE = 0x18;
constexpr uint16_t BLOCK_SIZE = 1000;

// The short time-out (TWINLINE_TIMEOUT, 5 s unless set; 0: no time-outs at all). The long
// waits, where the far end may be busy with its disk, are 12 times it.
void set_timeout_ms(int64_t milliseconds);
int64_t short_wait_ms();
int64_t long_wait_ms();
// Silence that shows the far end has sent all it will before it hears from us:
// max(100 ms, 20 byte times at the programmed speed).
int64_t quiet_period_ms();

struct Abandoned {};  // thrown by a wait when the user pressed Escape
struct LineSilent {}; // thrown by a read when no byte came within its limit

// Waits until a received byte is there (true), or `limit_ms` passed without one (false; 0 waits
// for ever). The keyboard is looked at only while nothing is there, so a byte costs nothing.
// `bytes_to_come`: how many bytes the caller reads before it acts (the rest of a block), so
// that the wait can let them gather instead of waking for every piece the line hands over.
bool byte_within(int64_t limit_ms, int bytes_to_come = 1);
// The next byte, waiting at most `limit_ms` (0: for ever); LineSilent when none came.
uint8_t get_byte(int64_t limit_ms, int bytes_to_come = 1);
// The longest any get_byte waited since the last call of this.
int64_t take_longest_wait_ms();
void drop_waiting_bytes();  // what has arrived already
void discard_until_quiet(); // everything until the line has been silent for the quiet period

void put_string(const char* text);
// Reads up to and including the first NUL, each byte within `limit_ms`. Stores at most
// size - 1 characters and the NUL (the buffer is terminated after every byte); returns false
// when the name was longer (the rest was read and dropped).
bool get_string(char* buffer, size_t size, int64_t limit_ms);
void put_word16(uint16_t value);
void put_word32(uint32_t value);
uint16_t get_word16(int64_t limit_ms);
uint32_t get_word32(int64_t limit_ms); // the last four bytes of a block: awaited together

// Control codes, and DEL: what a name may not hold and a screen line must not show as they are.
constexpr bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A name as an outcome line shows it: control codes (and FFh, which clears) as '?', so they
// cannot act on the screen, and a long one cut to 24 characters ending in "...", so the reason
// after it still fits on the screen's line.
std::string shown_name(const char* name);

// An outcome the user must see: one screen line, cut to the screen's width, and a failure for
// the host (stderr in transcript mode, exit status 1).
void report_outcome(const std::string& message);

} // namespace transfer
