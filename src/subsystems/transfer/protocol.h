// The transfer protocol's bytes and value encoding, and the waits on the line that both sides
// share. A lock-step exchange paced by the receiver: after the two announcement bytes the
// sender sends nothing until granted with GO_BYTE. Numbers go little-endian, names end with a
// NUL. The format is fixed to the byte: any peer that speaks it interoperates, so nothing here
// may change what goes on a clean line. The waits only add what the format leaves open: a
// limit on silence, Escape, a signal, the line or the far end going away, the stop mark, and
// knowing when the line has gone quiet.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/status.h"

namespace transfer {

constexpr uint8_t ANNOUNCE_BYTE = 0x00; // first byte of a transfer
constexpr uint8_t ANNOUNCE_TAIL = 0x01; // second byte, taken unexamined
// The second byte a twinline sender may send instead, to offer its fast mode. A receiver takes
// the second byte without looking at it, so either is an announcement's tail.
constexpr uint8_t FAST_OFFER = 0x54;
constexpr uint8_t GO_BYTE = 0x21;     // '!': grant, block start, or accepted
constexpr uint8_t RESEND_BYTE = 0x4E; // 'N': the last block was refused
constexpr uint8_t END_BYTE = 0x0D;    // no more blocks
// The stop mark, sent only by an end that is already stopping: by a sender where its next byte
// would go (a name or a block; a receiver that knows only the bytes above ends its transfer
// there, or takes it as a name's first character), and by a receiver in place of its next
// verdict or grant (a sender that knows only the bytes above takes it as a verdict and waits,
// as it would have anyway).
constexpr uint8_t CAN_BYTE = 0x18;
constexpr uint16_t BLOCK_SIZE = 1000;

constexpr bool is_announcement_tail(int byte) { return byte == ANNOUNCE_TAIL || byte == FAST_OFFER; }

// The short time-out (TWINLINE_TIMEOUT, 5 s unless set; 0: no time-outs at all). The long
// waits, where the far end may be busy with its disk, are 12 times it.
void set_timeout_ms(int64_t milliseconds);
int64_t short_wait_ms();
int64_t long_wait_ms();
// Silence that shows the far end has sent all it will before it hears from us:
// max(100 ms, 20 byte times at the programmed speed).
int64_t quiet_period_ms();
// Bytes an end sends together come closer than this: a few byte times (a line hands bytes on
// at least once a millisecond).
int64_t burst_gap_ms();

// ---- Waiting on the line ----

// Why a wait ended.
enum class Wait : uint8_t {
    byte,      // a received byte is there
    silent,    // the limit passed without one
    escape,    // the user pressed Escape
    signal,    // a signal asked the program to end (only during a transfer)
    line_down, // the line itself went away: its carrier dropped (only during a transfer)
    line_up,   // it is back (only during a transfer)
    peer_gone, // the far end went away for good, as a TCP peer that closed (only during a transfer)
};

// A transfer runs from transfer_begin to transfer_end. Meanwhile a signal that would end the
// program only ends the waits, so that the peer can be told, and the line's modem status
// lines are watched. transfer_end ends the program (128 + N) if a signal came.
void transfer_begin();
void transfer_end();

// Waits until a received byte is there or something else ends the wait; `limit_ms` 0 waits
// without a limit. The keyboard and the line's state are looked at only while nothing has
// arrived, so a byte costs nothing. `bytes_to_come`: how many bytes the caller reads before it
// acts (the rest of a block), so that the wait can let them gather instead of waking for every
// piece the line hands over.
Wait wait_byte(int64_t limit_ms, int bytes_to_come = 1);
// Waits, after line_down, until the line is back: line_up, or what ended the wait first
// (silent after the short time-out; without time-outs only the line or the user ends it).
Wait wait_line_back();
// Whether nothing arrives within `quiet_ms`. When something other than a byte ends the wait
// first (Escape, a signal, the line), false, with it in `interruption`.
bool quiet_follows(int64_t quiet_ms, Wait& interruption);
// While a wait with a limit has lasted 3 s or more, `show` is called once a second with the
// seconds waited, so the status line can say so. nullptr: nothing shown.
void show_silence_with(void (*show)(int64_t seconds));

// The next byte, waiting at most `limit_ms` (0: for ever). When the wait ends without one, 0,
// and every later get_byte returns 0 at once too, until take_interruption() says why and
// clears it: a block's bytes can be read in a row and judged once.
uint8_t get_byte(int64_t limit_ms, int bytes_to_come = 1);
Wait take_interruption(); // Wait::byte when every read since the last call got its byte

// What has arrived already, dropped; returns the last byte dropped, or -1 when there was none.
int drop_waiting_bytes();
// Everything until the line has been silent for `quiet_ms` (the quiet period unless given).
// Returns how it ended (silent, or what ended it first); `last` is the last byte discarded, or -1.
Wait discard_until_quiet(int& last, int64_t quiet_ms = 0);

// ---- What stays on the line between transfers ----

// After a transfer that failed or was abandoned, and at start-up: discards what arrives until
// the line has been quiet for the quiet period (for at most one block's line time plus the
// short time-out), except a final announcement (ANNOUNCE_BYTE and its tail with nothing after
// it), which is kept for the next Talk. The status line says "clearing the line" meanwhile,
// beside the outcome just reported when `after_outcome`.
void clear_line(bool after_outcome = false);
// Before a Send: whether a peer's Send waits, as an announcement kept from before or one that
// ends the bytes that have arrived, with nothing after it for the quiet period; it is kept.
// The bytes before it are dropped. Escape there ends the wait with Wait::escape in `ended`.
bool peer_announcement_waiting(Wait& ended);
bool announcement_kept(); // Talk ends on it at once, as on the NUL of one that arrives
void keep_announcement(uint8_t tail);
int take_kept_tail(); // the kept announcement's tail, now taken; -1 when none is kept

// After a Send's end mark the receiver waits for quiet before it takes it for one, so what this
// end does next must not follow it at once (a script's next keys come at once): the next byte
// it puts on the line (a key in Talk, the next announcement), or its leaving, first waits until
// the line has been quiet for `ms` since now (0: it need not).
void keep_line_quiet_for(int64_t ms);
void wait_until_line_may_speak();
void forget_kept_announcement(); // for tests

// ---- Values ----

void put_string(const char* text);
// Reads up to and including the first NUL (its first byte already read when `first` is not -1),
// each byte within `limit_ms`. Stores at most size - 1 characters and the NUL (the buffer is
// terminated after every byte); returns false when the name was longer (the rest was read and
// dropped). A wait that ended without a byte shows in take_interruption().
bool get_string(char* buffer, size_t size, int64_t limit_ms, int first = -1);
void put_word16(uint16_t value);
void put_word32(uint32_t value);
uint16_t get_word16(int64_t limit_ms);
uint32_t get_word32(int64_t limit_ms); // the last four bytes of a block: awaited together

// Control codes, and DEL: what a name may not hold and a screen line must not show as they are.
constexpr bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A line of text in a fixed buffer, as a message is put together: what does not fit is cut.
class Text {
public:
    static constexpr size_t SIZE = 256;
    Text& add(const char* text);
    Text& add(int64_t number); // in decimal
    const char* c_str() const { return chars_; }
    bool empty() const { return length_ == 0; }
    void clear() { *this = Text{}; }

private:
    char chars_[SIZE] = {};
    size_t length_ = 0;
};

// A name as an outcome line shows it, in `shown` (SHOWN_NAME_SIZE bytes): control codes (and
// FFh, which clears) as '?', so they cannot act on the screen, and a long one cut to 24
// characters ending in "...", so the reason after it still fits on the screen's line.
constexpr size_t SHOWN_NAME_SIZE = 25;
void shown_name(const char* name, char* shown);

// An outcome the user must see: "Not sent: NAME: REASON" and the like (no name: "Not sent:
// REASON"; no reason: "Abandoned: Send NAME"), one screen line, cut to the screen's width, a
// failure for the host (stderr in transcript mode, exit status 1), and the status line's.
void report_outcome(platform::Outcome outcome, const char* name, const char* reason);

} // namespace transfer
