/*
 * Turns fast mode's acceptance, frames and frame data into bytes and back, in buffers the caller
 * owns. The encoders for name, end, ack and outcome write their data straight behind the room left
 * for the header, and encode_frame then puts header and checksums around it. In the other
 * direction bytes go one at a time into AcceptanceScanner or FrameScanner; a frame that
 * FrameScanner has checked goes to the decode function for its kind, which checks the layout of
 * the data itself. Only the two scanners keep state between calls.
 */
#include "transfer/fast_format.h"

#include <cstring>

#include "transfer/fast_crc32.h"

namespace transfer::fast {

namespace {

// Written byte by byte, so the order holds on any processor and `out` needs no alignment: 1234h
// becomes 34h 12h.
void put16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}
void put32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}
void put64(uint8_t* out, uint64_t value) {
    put32(out, static_cast<uint32_t>(value));
    put32(out + 4, static_cast<uint32_t>(value >> 32));
}
uint16_t get16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | (in[1] << 8)); }
// Each byte is widened before its shift: as a plain int, a top byte of 80h or more would be
// shifted into the sign bit.
uint32_t get32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
           (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}
uint64_t get64(const uint8_t* in) { return get32(in) | (static_cast<uint64_t>(get32(in + 4)) << 32); }

constexpr uint8_t LETTER_BASE = 'A'; // 16 letters, 'A' to 'P', one per nibble
constexpr size_t ACCEPT_RAW = 9;     // magic, version, credit, largest frame
constexpr size_t ACCEPT_BODY = 11;   // the raw bytes after the magic, and the CRC

// Anything smaller is no use to a sender, and likely a damaged acceptance that passed.
constexpr uint32_t SMALLEST_LIMIT = 64;

bool known_kind(uint8_t kind) {
    switch (static_cast<Kind>(kind)) {
    case Kind::name:
    case Kind::data:
    case Kind::end:
    case Kind::ack:
    case Kind::outcome: return true;
    }
    return false;
}

// Names and reasons end up as C strings, where a NUL inside would silently cut the text short.
bool holds_nul(const uint8_t* text, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (text[i] == 0) return true;
    return false;
}

// Covers sync, kind, sequence and length, so those 13 bytes must be in place before it is called.
uint16_t header_check(const uint8_t* header) { return static_cast<uint16_t>(crc32(header, 13)); }

} // namespace

// ---- Acceptance ----

void encode_acceptance(uint8_t* out, const Limits& limits) {
    uint8_t raw[ACCEPT_RAW + 4];
    raw[0] = ACCEPT_MAGIC[0];
    raw[1] = ACCEPT_MAGIC[1];
    raw[2] = VERSION;
    put32(raw + 3, limits.credit);
    put16(raw + 7, limits.largest_frame);
    put32(raw + ACCEPT_RAW, crc32(raw, ACCEPT_RAW));
    out[0] = ACCEPT_MAGIC[0];
    out[1] = ACCEPT_MAGIC[1];
    // Raw bytes 2 to 12 fill out[2] to out[23]. Version 1, for example, becomes "BA": low nibble 1
    // is 'B', high nibble 0 is 'A'.
    for (size_t i = 0; i < ACCEPT_BODY; ++i) {
        out[2 + 2 * i] = static_cast<uint8_t>(LETTER_BASE + (raw[2 + i] & 0x0F));
        out[3 + 2 * i] = static_cast<uint8_t>(LETTER_BASE + (raw[2 + i] >> 4));
    }
    out[ACCEPTANCE_SIZE - 1] = ACCEPT_END;
}

bool decode_acceptance(const uint8_t* in, Limits& limits) {
    if (in[0] != ACCEPT_MAGIC[0] || in[1] != ACCEPT_MAGIC[1] || in[ACCEPTANCE_SIZE - 1] != ACCEPT_END)
        return false;
    uint8_t raw[ACCEPT_RAW + 4];
    raw[0] = in[0];
    raw[1] = in[1];
    for (size_t i = 0; i < ACCEPT_BODY; ++i) {
        const uint8_t low = in[2 + 2 * i] - LETTER_BASE;
        const uint8_t high = in[3 + 2 * i] - LETTER_BASE;
        // The subtraction wraps in 8 bits, so one comparison refuses bytes on both sides of the
        // letters: '@' gives FFh, 'Q' gives 10h.
        if (low > 0x0F || high > 0x0F) return false;
        raw[2 + i] = static_cast<uint8_t>(low | (high << 4));
    }
    if (get32(raw + ACCEPT_RAW) != crc32(raw, ACCEPT_RAW) || raw[2] != VERSION) return false;
    const Limits found{.credit = get32(raw + 3), .largest_frame = get16(raw + 7)};
    if (found.credit < SMALLEST_LIMIT || found.largest_frame < SMALLEST_LIMIT) return false;
    // Assigned only after the last check, so a refused acceptance leaves the caller's limits as
    // they were.
    limits = found;
    return true;
}

bool AcceptanceScanner::push(uint8_t byte) {
    // A sliding window over the last 25 bytes: once full, it drops the oldest for each new one, so
    // an acceptance is found wherever it starts in the stream.
    if (held_ == ACCEPTANCE_SIZE) {
        std::memmove(last_, last_ + 1, ACCEPTANCE_SIZE - 1);
        --held_;
    }
    last_[held_++] = byte;
    return held_ == ACCEPTANCE_SIZE && decode_acceptance(last_, found_);
}

// ---- Frames ----

size_t encode_frame(uint8_t* out, Kind kind, uint64_t seq, const uint8_t* data, uint16_t length) {
    // Comes before the header is written, because `data` may overlap `out` and the header would
    // overwrite it. With length 0, `data` is not looked at.
    if (length > 0 && data != out + HEADER_SIZE) std::memmove(out + HEADER_SIZE, data, length);
    out[0] = SYNC[0];
    out[1] = SYNC[1];
    out[2] = static_cast<uint8_t>(kind);
    put64(out + 3, seq);
    put16(out + 11, length);
    // The order matters from here: the header check needs bytes 0 to 12 finished, and the closing
    // CRC covers the header check as well as the data.
    put16(out + 13, header_check(out));
    put32(out + HEADER_SIZE + length, crc32(out, HEADER_SIZE + length));
    return frame_size(length);
}

// A buffer too small for largest_data lowers the limit instead of letting next() wait for a frame
// that cannot fit: capacity 100 allows 81 data bytes, and 19 or less allows only empty frames.
FrameScanner::FrameScanner(uint8_t* buffer, size_t capacity, uint16_t largest_data)
    : buffer_(buffer), capacity_(capacity),
      largest_(capacity >= frame_size(largest_data) ? largest_data
               : capacity > FRAME_OVERHEAD          ? static_cast<uint16_t>(capacity - FRAME_OVERHEAD)
                                                    : 0) {}

void FrameScanner::push(uint8_t byte) {
    if (end_ == capacity_) {
        // Only bytes already judged go: the buffer holds a whole frame from its start.
        std::memmove(buffer_, buffer_ + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
        if (end_ == capacity_) { // cannot happen with the capacity asked for; keep going anyway
            std::memmove(buffer_, buffer_ + 1, end_ - 1);
            --end_;
        }
    }
    buffer_[end_++] = byte;
}

// Bytes before start_ are judged and done with. Returning nothing leaves an incomplete frame where
// it is, to be looked at again after more pushes.
FrameScanner::Found FrameScanner::next() {
    while (end_ > start_) {
        const uint8_t* at = buffer_ + start_;
        const size_t held = end_ - start_;
        if (at[0] != SYNC[0]) {
            ++start_;
            continue;
        }
        if (held < 2) return Found::nothing;
        // Only one byte is skipped, since the second may itself start a sync, as in 16h 16h E5h.
        if (at[1] != SYNC[1]) {
            ++start_;
            continue;
        }
        if (held < HEADER_SIZE) return Found::nothing;
        const uint16_t length = get16(at + 11);
        // Checked before the length is used: a chance sync in file data could otherwise hold the
        // scanner up waiting for thousands of bytes that belong to other frames.
        if (get16(at + 13) != header_check(at) || !known_kind(at[2]) || length > largest_) {
            ++start_;
            continue;
        }
        if (held < frame_size(length)) return Found::nothing;
        // Filled in before the CRC is compared, so that a damaged frame still reports its kind,
        // offset and length. Its null data makes the decode functions refuse it.
        frame_ = {.kind = static_cast<Kind>(at[2]), .seq = get64(at + 3), .length = length, .data = nullptr};
        if (get32(at + HEADER_SIZE + length) == crc32(at, HEADER_SIZE + length)) {
            frame_.data = at + HEADER_SIZE;
            start_ += frame_size(length);
            return Found::frame;
        }
        // Damaged, or bytes were lost inside it and the next frame's start is in what it took:
        // the search goes on from the byte after this sync.
        ++start_;
        return Found::damaged;
    }
    return Found::nothing;
}

// ---- Frame data ----

size_t encode_name_frame(uint8_t* out, const char* name, uint64_t length, int64_t modified) {
    const size_t size = std::strlen(name);
    if (size == 0 || size > NAME_LIMIT) return 0;
    uint8_t* data = out + HEADER_SIZE;
    put64(data, length);
    put64(data + 8, static_cast<uint64_t>(modified));
    std::memcpy(data + 16, name, size);
    // The data already sits in its final place, so encode_frame moves nothing. The name "abc"
    // gives 19 data bytes and a frame of 38.
    return encode_frame(out, Kind::name, 0, data, static_cast<uint16_t>(16 + size));
}

bool decode_name(const Frame& frame, NameInfo& info) {
    // More than 16 bytes means at least one character of name; the upper bound keeps the copy and
    // its NUL within info.name.
    if (frame.kind != Kind::name || frame.data == nullptr || frame.length <= 16 ||
        frame.length > NAME_DATA_MAX)
        return false;
    const size_t size = frame.length - 16u;
    if (holds_nul(frame.data + 16, size)) return false;
    info.length = get64(frame.data);
    info.modified = static_cast<int64_t>(get64(frame.data + 8));
    std::memcpy(info.name, frame.data + 16, size);
    info.name[size] = '\0';
    return true;
}

size_t encode_end_frame(uint8_t* out, uint64_t length, uint32_t file_crc) {
    uint8_t* data = out + HEADER_SIZE;
    put64(data, length);
    put32(data + 8, file_crc);
    return encode_frame(out, Kind::end, length, data, 12);
}

bool decode_end(const Frame& frame, EndInfo& info) {
    if (frame.kind != Kind::end || frame.data == nullptr || frame.length != 12) return false;
    info.length = get64(frame.data);
    info.file_crc = get32(frame.data + 8);
    // The length travels twice, as sequence and in the data, and both must agree. `info` is
    // already filled by then, so it counts only when the result is true.
    return info.length == frame.seq;
}

size_t encode_ack_frame(uint8_t* out, const AckInfo& ack) {
    // highest is compared with received first, so that the unsigned difference cannot wrap.
    if (ack.gap_count > MAX_GAPS || ack.highest < ack.received || ack.highest - ack.received > 0xFFFFFFFFu)
        return 0;
    uint8_t* data = out + HEADER_SIZE;
    put32(data, ack.credit);
    put32(data + 4, static_cast<uint32_t>(ack.highest - ack.received));
    data[8] = ack.ask ? 1 : 0;
    data[9] = ack.gap_count;
    for (size_t i = 0; i < ack.gap_count; ++i) {
        const Gap& gap = ack.gaps[i];
        // Gaps must lie between received and highest, whose distance is known to fit 32 bits, so
        // the casts below lose nothing. With received 1000, a gap from 1500 to 2000 is sent as 500
        // and 1000.
        if (gap.from < ack.received || gap.to < gap.from || gap.to > ack.highest) return 0;
        put32(data + 10 + 8 * i, static_cast<uint32_t>(gap.from - ack.received));
        put32(data + 14 + 8 * i, static_cast<uint32_t>(gap.to - ack.received));
    }
    return encode_frame(out, Kind::ack, ack.received, data, static_cast<uint16_t>(10 + 8 * ack.gap_count));
}

bool decode_ack(const Frame& frame, AckInfo& ack) {
    if (frame.kind != Kind::ack || frame.data == nullptr || frame.length < 10) return false;
    const uint8_t count = frame.data[9];
    // The count is bounded before it indexes found.gaps, and the length must match it exactly: two
    // gaps need 26 bytes.
    if (count > MAX_GAPS || frame.length != 10 + 8 * count) return false;
    AckInfo found;
    found.received = frame.seq;
    found.credit = get32(frame.data);
    found.highest = frame.seq + get32(frame.data + 4);
    found.ask = (frame.data[8] & 1) != 0;
    found.gap_count = count;
    for (size_t i = 0; i < count; ++i) {
        found.gaps[i].from = frame.seq + get32(frame.data + 10 + 8 * i);
        found.gaps[i].to = frame.seq + get32(frame.data + 14 + 8 * i);
        if (found.gaps[i].to < found.gaps[i].from || found.gaps[i].to > found.highest) return false;
    }
    // Built in a local copy, so a bad gap late in the list leaves the caller's `ack` untouched.
    ack = found;
    return true;
}

size_t encode_outcome_frame(uint8_t* out, Outcome code, uint64_t kept, const char* reason) {
    size_t size = std::strlen(reason);
    if (size > REASON_LIMIT) size = REASON_LIMIT; // a reason is for the user: cut, not refused
    uint8_t* data = out + HEADER_SIZE;
    data[0] = static_cast<uint8_t>(code);
    std::memcpy(data + 1, reason, size);
    return encode_frame(out, Kind::outcome, kept, data, static_cast<uint16_t>(1 + size));
}

bool decode_outcome(const Frame& frame, OutcomeInfo& info) {
    // check_failed is the highest outcome code, so the cast below yields a listed value. A length
    // of 1 is a code with an empty reason.
    if (frame.kind != Kind::outcome || frame.data == nullptr || frame.length < 1 ||
        frame.length > OUTCOME_DATA_MAX || frame.data[0] > static_cast<uint8_t>(Outcome::check_failed))
        return false;
    const size_t size = frame.length - 1u;
    if (holds_nul(frame.data + 1, size)) return false;
    info.code = static_cast<Outcome>(frame.data[0]);
    info.kept = frame.seq;
    std::memcpy(info.reason, frame.data + 1, size);
    info.reason[size] = '\0';
    return true;
}

} // namespace transfer::fast
