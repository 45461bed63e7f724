// Fast mode: what two twinline ends put on the line instead of the lock-step blocks once both
// have agreed to it, as pure functions over byte buffers. Nothing here touches the line, a
// file or the heap: the caller passes buffers it allocated at start-up and sends or reads the
// bytes itself. The negotiation is in fast_negotiation.h, the window in fast_window.h.
//
// Numbers are little-endian, as in the base format. CRC-32 is the one of fast_crc32.h.
//
// Offer (sender, 2 bytes): 00h 54h, the announcement with 54h where the base format has 01h.
//   A receiver of the base format takes the second byte without examining it, so to it this
//   is an ordinary announcement; only a twinline receiver answers it differently.
//
// Acceptance (receiver, 25 bytes, in place of the first grant '!'):
//   0  2  magic            7Eh 5Ah ("~Z")
//   2 22  body             11 bytes as 22 letters 'A'..'P', low nibble first:
//                          version (1), credit (4), largest frame's data (2), CRC-32 (4) of
//                          magic, version, credit and largest frame as raw bytes
//  24  1  end             2Eh ('.')
//   Every byte is 7-bit and at least two bits away from 21h, so neither the acceptance nor
//   one damaged byte of it is a grant to a sender that waits for one; it holds no 00h, and its
//   last byte is neither 01h nor 54h nor one bit from them, so it never ends like an
//   announcement (which a waiting sender would take for a crossing Send).
//
// Frame (either way, 19 + n bytes), found by its header and length, never escaped:
//   0  2  sync             16h E5h
//   2  1  kind             'N' name, 'D' data, 'Z' end (sender); 'A' ack, 'O' outcome (receiver)
//   3  8  sequence         a byte offset in the file (64-bit)
//  11  2  length           n, data bytes that follow the header (0 to 4096)
//  13  2  header check     low 16 bits of the CRC-32 of bytes 0 to 12
//  15  n  data
//  15+n 4 CRC-32           of bytes 0 to 14 + n
//   After damage the receiver scans for the next sync whose header check holds; a frame whose
//   header holds but whose CRC does not is reported as damaged, so its range can be asked for
//   again at once. A 4 KiB frame carries 19 bytes of overhead (0.5 %).
//
// Frame data by kind:
//   name     (seq 0)          file length (8), modification time, UTC seconds (8, signed),
//                             the name's bytes without a NUL (1 to 79): 17 to 95 bytes
//   data     (seq: offset)    the file's bytes from that offset (0 to 4096; 0 is a probe that
//                             only asks for an acknowledgement)
//   end      (seq: length)    file length (8), CRC-32 of the whole file (4): 12 bytes
//   ack      (seq: every byte below it has arrived)
//                             credit (4): bytes beyond seq the receiver can take;
//                             highest (4): end of what arrived, relative to seq;
//                             flags (1): bit 0, send the gaps again;
//                             gap count (1, at most 4), then per gap from (4) and to (4),
//                             relative to seq: 10 to 42 bytes
//   outcome  (seq: bytes kept) code (1: 0 stored, 1 name refused, 2 write failed, 3 check
//                             failed), the reason as text without a NUL (0 to 79)
#pragma once
#include <cstddef>
#include <cstdint>

namespace transfer::fast {

// The announcement's tail that offers fast mode. Sending it in place of 01h departs from the
// base format on purpose: a base receiver takes that byte without examining it.
constexpr uint8_t OFFER_TAIL = 0x54;
constexpr uint8_t VERSION = 1;

constexpr uint8_t ACCEPT_MAGIC[2] = {0x7E, 0x5A};
constexpr uint8_t ACCEPT_END = 0x2E;
constexpr size_t ACCEPTANCE_SIZE = 25;

constexpr uint8_t SYNC[2] = {0x16, 0xE5};
constexpr size_t HEADER_SIZE = 15;
constexpr size_t FRAME_OVERHEAD = HEADER_SIZE + 4;
constexpr uint16_t MAX_FRAME_DATA = 4096; // the largest frame this end sends or takes
constexpr size_t NAME_LIMIT = 79;         // characters of a name, as the base format allows
constexpr size_t REASON_LIMIT = 79;
constexpr size_t MAX_GAPS = 4;

enum class Kind : uint8_t { name = 'N', data = 'D', end = 'Z', ack = 'A', outcome = 'O' };

constexpr size_t frame_size(size_t data_length) { return FRAME_OVERHEAD + data_length; }
constexpr size_t NAME_DATA_MAX = 16 + NAME_LIMIT;
constexpr size_t ACK_DATA_MAX = 10 + 8 * MAX_GAPS;
constexpr size_t OUTCOME_DATA_MAX = 1 + REASON_LIMIT;
constexpr size_t ACK_FRAME_MAX = frame_size(ACK_DATA_MAX);

// What a receiver can take, from its acceptance.
struct Limits {
    uint32_t credit = 0;        // bytes beyond the acknowledged point
    uint16_t largest_frame = 0; // data bytes in one frame
};

// ---- Acceptance ----

// `out` holds ACCEPTANCE_SIZE bytes.
void encode_acceptance(uint8_t* out, const Limits& limits);
// False for anything but an intact acceptance of this version with usable limits.
bool decode_acceptance(const uint8_t* in, Limits& limits);

// Finds an acceptance among whatever a waiting sender receives (chat, a grant, noise).
class AcceptanceScanner {
public:
    bool push(uint8_t byte); // true when the bytes so far end in an acceptance
    const Limits& limits() const { return found_; }
    void reset() { held_ = 0; }

private:
    uint8_t last_[ACCEPTANCE_SIZE] = {};
    size_t held_ = 0;
    Limits found_;
};

// ---- Frames ----

struct Frame {
    Kind kind = Kind::data;
    uint64_t seq = 0;
    uint16_t length = 0;
    const uint8_t* data = nullptr; // inside the scanner's buffer; nullptr for a damaged frame
};

// Writes one frame to `out` (frame_size(length) bytes) and returns its size. `data` may
// already sit at out + HEADER_SIZE (a sender reads the file straight into place).
size_t encode_frame(uint8_t* out, Kind kind, uint64_t seq, const uint8_t* data, uint16_t length);

// Picks frames out of the bytes that arrive, in a buffer of the caller's. After every push,
// next() until it finds nothing; a frame's data stays valid until the next push.
class FrameScanner {
public:
    enum class Found : uint8_t { nothing, frame, damaged };
    // `capacity` at least frame_size(largest_data); longer frames are not looked for.
    FrameScanner(uint8_t* buffer, size_t capacity, uint16_t largest_data);
    void push(uint8_t byte);
    Found next();
    // The frame found; for a damaged one its header (kind, seq, length), which held.
    const Frame& frame() const { return frame_; }
    void reset() { start_ = end_ = 0; }

private:
    uint8_t* buffer_;
    size_t capacity_;
    uint16_t largest_;
    size_t start_ = 0;
    size_t end_ = 0;
    Frame frame_;
};

// ---- Frame data ----

struct NameInfo {
    char name[NAME_LIMIT + 1] = {};
    uint64_t length = 0;
    int64_t modified = 0; // UTC seconds
};
struct EndInfo {
    uint64_t length = 0;
    uint32_t file_crc = 0;
};
struct Gap {
    uint64_t from = 0; // absolute offsets: [from, to)
    uint64_t to = 0;
};
struct AckInfo {
    uint64_t received = 0; // every byte below it has arrived
    uint32_t credit = 0;
    uint64_t highest = 0; // end of what arrived (absolute)
    bool ask = false;     // send the gaps again
    uint8_t gap_count = 0;
    Gap gaps[MAX_GAPS];
};
enum class Outcome : uint8_t { stored = 0, name_refused = 1, write_failed = 2, check_failed = 3 };
struct OutcomeInfo {
    Outcome code = Outcome::stored;
    uint64_t kept = 0;
    char reason[REASON_LIMIT + 1] = {};
};

// Each writes the whole frame to `out` and returns its size, 0 when the value does not fit
// the format (an empty or too long name, a gap beyond 32 bits of the acknowledged point).
size_t encode_name_frame(uint8_t* out, const char* name, uint64_t length, int64_t modified);
size_t encode_end_frame(uint8_t* out, uint64_t length, uint32_t file_crc);
size_t encode_ack_frame(uint8_t* out, const AckInfo& ack);
size_t encode_outcome_frame(uint8_t* out, Outcome code, uint64_t kept, const char* reason);

// Each false when the frame is not of its kind or its data is not well formed.
bool decode_name(const Frame& frame, NameInfo& info);
bool decode_end(const Frame& frame, EndInfo& info);
bool decode_ack(const Frame& frame, AckInfo& ack);
bool decode_outcome(const Frame& frame, OutcomeInfo& info);

} // namespace transfer::fast
