// Fast mode's flow over byte offsets: what the sender sends or resends next, and what the
// receiver acknowledges and asks for again. Pure state: the caller gives the time and what
// arrived, sends what it is told and keeps the data (the sender reads it from its file, the
// receiver stores it where told). Sizes are bounded, nothing is allocated.
//
// The sender keeps rate x round trip + one frame + one acknowledgement in flight, within the
// receiver's credit; it resends what the receiver asks for, and on its timer what may be lost.
// Frames start at the largest size, halve after damage and double after a clean run.
#pragma once
#include <cstdint>

#include "transfer/fast_format.h"

namespace transfer::fast {

struct FrameToSend {
    enum class What : uint8_t { nothing, data, end, probe }; // probe: empty, for an acknowledgement
    What what = What::nothing;
    uint64_t offset = 0; // data: the file's bytes [offset, offset + length)
    uint16_t length = 0;
    bool resent = false;
};

class SendWindow {
public:
    static constexpr int64_t SHORTEST_RESEND_MS = 200;
    static constexpr int64_t RESEND_WITHOUT_TIMEOUTS_MS = 2000; // time-outs off: still resend
    static constexpr uint16_t SMALLEST_FRAME = 256;
    static constexpr int CLEAN_FRAMES_TO_GROW = 8;

    // `line_rate`: bytes a second at the programmed speed; `short_timeout_ms` 0: time-outs off;
    // `round_trip_ms`: the name frame's, from the negotiation.
    void start(uint64_t file_length, const Limits& limits, uint32_t line_rate, int64_t short_timeout_ms,
               int64_t round_trip_ms, int64_t now);
    // What goes to the line now; the caller sends it at once. nothing: wait for an
    // acknowledgement or until wake_at().
    FrameToSend next(int64_t now);
    void on_ack(const AckInfo& ack, int64_t now);

    int64_t wake_at() const; // the resend timer; 0 when nothing is outstanding
    uint64_t acknowledged() const { return acked_; }
    uint64_t credit_end() const { return limit_; } // new data goes only below it
    bool all_acknowledged() const { return acked_ == length_; }
    bool end_sent() const { return end_sent_; }
    uint16_t frame_length() const { return frame_; }
    uint32_t window() const;         // bytes the sender may have in flight, before the credit
    int64_t resend_after_ms() const; // the resend timer's length
    int64_t round_trip_ms() const { return srtt_; }
    uint64_t resent_bytes() const { return resent_bytes_; }

private:
    static constexpr int MAX_PENDING = 8;
    struct Resent {
        Gap range;
        int64_t at = 0;
    };
    bool add_pending(uint64_t from, uint64_t to, int64_t now, bool asked); // true: something new to resend
    void shrink();
    FrameToSend take_pending(int64_t now);
    void on_timeout(int64_t now);
    int64_t line_ms(uint32_t bytes) const;

    uint64_t length_ = 0;
    uint64_t acked_ = 0;
    uint64_t sent_end_ = 0; // everything below has gone out at least once
    uint64_t limit_ = 0;    // the credit's end
    uint32_t rate_ = 1;
    int64_t resend_cap_ms_ = RESEND_WITHOUT_TIMEOUTS_MS;
    uint16_t largest_ = SMALLEST_FRAME;
    uint16_t smallest_ = SMALLEST_FRAME;
    uint16_t frame_ = SMALLEST_FRAME;
    int clean_ = 0;
    int64_t srtt_ = 0;
    bool timing_ = false; // one frame at a time is timed, never a resent one
    uint64_t timed_end_ = 0;
    int64_t timed_at_ = 0;
    int64_t timer_from_ = 0;
    bool end_sent_ = false;
    Gap pending_[MAX_PENDING];
    int pending_count_ = 0;
    Resent recent_[MAX_PENDING];
    int recent_next_ = 0;
    AckInfo last_ack_;
    uint64_t resent_bytes_ = 0;
};

class ReceiveWindow {
public:
    static constexpr int MAX_RANGES = 8; // pieces held beyond the contiguous part

    // Where a data frame's bytes go: frame data [skip, skip + length) to the file's `offset`.
    struct Take {
        bool store = false;
        uint64_t offset = 0;
        uint16_t skip = 0;
        uint16_t length = 0;
    };

    // `limit`: offsets below it have room; `reask_ms`: how long a gap that was asked for may
    // stay open before it is asked for again.
    void start(uint64_t limit, int64_t reask_ms);
    Take on_data(uint64_t offset, uint16_t length, int64_t now);
    void on_damaged(uint64_t offset, uint16_t length); // its header held, its CRC did not
    void on_end(const EndInfo& end);
    void set_limit(uint64_t limit); // after a flush made room
    void reask_after(int64_t ms) { reask_ms_ = ms; }

    bool ack_due(int64_t now) const;
    AckInfo ack(int64_t now);                       // the acknowledgement to send now
    int64_t wake_at() const;                        // a gap to ask for again; 0: nothing to wait for
    uint64_t received() const { return received_; } // every byte below it is here
    bool complete() const { return end_known_ && received_ == end_.length; }
    const EndInfo& end() const { return end_; }

private:
    uint64_t highest() const { return range_count_ > 0 ? ranges_[range_count_ - 1].to : received_; }
    bool has_gaps() const { return range_count_ > 0 || sent_end_ > received_; }

    uint64_t received_ = 0;
    uint64_t limit_ = 0;
    int64_t reask_ms_ = 0;
    Gap ranges_[MAX_RANGES]; // what arrived beyond received_, in order, apart
    int range_count_ = 0;
    bool due_ = false;
    bool ask_now_ = false;
    int64_t asked_at_ = 0;
    uint64_t sent_end_ = 0; // known to have been sent, from a damaged frame's header or the end frame
    bool end_known_ = false;
    EndInfo end_;
};

} // namespace transfer::fast
