#include "transfer/fast_window.h"

namespace transfer::fast {

namespace {

constexpr int64_t LONGEST_ROUND_TRIP_MS = 60000; // keeps rate x round trip within 32 bits

template <typename T>
T smaller(T a, T b) {
    return a < b ? a : b;
}
template <typename T>
T larger(T a, T b) {
    return a > b ? a : b;
}

bool overlaps(const Gap& a, uint64_t from, uint64_t to) { return a.from < to && from < a.to; }

} // namespace

// ---- Sender ----

int64_t SendWindow::line_ms(uint32_t bytes) const {
    const uint32_t capped = smaller<uint32_t>(bytes, 1000000);
    return static_cast<int64_t>(capped * 1000u / rate_); // 32-bit: a DOS build has no 64-bit divide
}

void SendWindow::start(uint64_t file_length, const Limits& limits, uint32_t line_rate,
                       int64_t short_timeout_ms, int64_t round_trip_ms, int64_t now) {
    *this = SendWindow{};
    length_ = file_length;
    limit_ = limits.credit;
    rate_ = line_rate > 0 ? smaller<uint32_t>(line_rate, 65535) : 1;
    resend_cap_ms_ = short_timeout_ms > 0 ? short_timeout_ms : RESEND_WITHOUT_TIMEOUTS_MS;
    // Frames fit the receiver twice over (so that one is in flight while the next goes) and
    // take at most a quarter of the resend timer's cap on the line, so that a clean frame is
    // never resent for its own length.
    const uint32_t by_time = static_cast<uint32_t>(smaller<int64_t>(resend_cap_ms_, 60000)) * rate_ / 4000u;
    uint32_t largest = smaller<uint32_t>(smaller<uint32_t>(limits.largest_frame, MAX_FRAME_DATA),
                                         limits.credit / 2);
    largest = smaller(largest, larger<uint32_t>(by_time, 64));
    largest_ = static_cast<uint16_t>(larger<uint32_t>(largest, 64));
    smallest_ = smaller(SMALLEST_FRAME, largest_);
    frame_ = largest_;
    srtt_ = smaller<int64_t>(larger<int64_t>(round_trip_ms, 0) + line_ms(frame_size(frame_)),
                             LONGEST_ROUND_TRIP_MS);
    timer_from_ = now;
    last_ack_.credit = limits.credit;
}

uint32_t SendWindow::window() const {
    return rate_ * static_cast<uint32_t>(srtt_) / 1000u + frame_ + static_cast<uint32_t>(ACK_FRAME_MAX);
}

int64_t SendWindow::resend_after_ms() const {
    const int64_t after = larger<int64_t>(2 * srtt_ + line_ms(frame_size(frame_)), SHORTEST_RESEND_MS);
    return smaller(after, resend_cap_ms_);
}

int64_t SendWindow::wake_at() const {
    const bool outstanding = sent_end_ > acked_ || (end_sent_ && acked_ == length_) || limit_ <= sent_end_;
    return outstanding ? timer_from_ + resend_after_ms() : 0;
}

void SendWindow::shrink() {
    frame_ = larger<uint16_t>(frame_ / 2, smallest_);
    clean_ = 0;
}

bool SendWindow::add_pending(uint64_t from, uint64_t to, int64_t now, bool asked) {
    from = larger(from, acked_);
    to = smaller(to, sent_end_);
    // Asked for again before our resend can have arrived: what is on its way is not resent.
    if (asked)
        for (bool moved = true; moved && from < to;) {
            moved = false;
            for (const Resent& r : recent_)
                if (r.range.from <= from && from < r.range.to && now - r.at < resend_after_ms()) {
                    from = r.range.to;
                    moved = true;
                }
        }
    if (from >= to) return false;
    for (int i = 0; i < pending_count_; ++i)
        if (overlaps(pending_[i], from, to)) { // already to go: widen it
            const bool wider = from < pending_[i].from || to > pending_[i].to;
            pending_[i].from = smaller(pending_[i].from, from);
            pending_[i].to = larger(pending_[i].to, to);
            return wider;
        }
    if (pending_count_ == MAX_PENDING) { // keep the earliest: the rest is asked for again
        pending_[MAX_PENDING - 1].to = larger(pending_[MAX_PENDING - 1].to, to);
        return true;
    }
    int at = pending_count_++;
    while (at > 0 && pending_[at - 1].from > from) {
        pending_[at] = pending_[at - 1];
        --at;
    }
    pending_[at] = {from, to};
    return true;
}

FrameToSend SendWindow::take_pending(int64_t now) {
    Gap& first = pending_[0];
    const auto length = static_cast<uint16_t>(smaller<uint64_t>(first.to - first.from, frame_));
    const FrameToSend out{
        .what = FrameToSend::What::data, .offset = first.from, .length = length, .resent = true};
    recent_[recent_next_] = {{first.from, first.from + length}, now};
    recent_next_ = (recent_next_ + 1) % MAX_PENDING;
    first.from += length;
    if (first.from >= first.to) {
        for (int i = 1; i < pending_count_; ++i) pending_[i - 1] = pending_[i];
        --pending_count_;
    }
    if (out.offset < timed_end_) timing_ = false; // its acknowledgement may be the resend's
    if (out.offset == acked_) timer_from_ = now;
    resent_bytes_ += length;
    return out;
}

void SendWindow::on_timeout(int64_t now) {
    shrink();
    timing_ = false;
    timer_from_ = now;
    // What the last acknowledgement did not show as arrived: its gaps and all beyond it.
    for (int i = 0; i < last_ack_.gap_count; ++i)
        add_pending(last_ack_.gaps[i].from, last_ack_.gaps[i].to, now, false);
    add_pending(larger(last_ack_.highest, acked_), sent_end_, now, false);
}

FrameToSend SendWindow::next(int64_t now) {
    const int64_t due = wake_at();
    if (due != 0 && now >= due) {
        on_timeout(now);
        if (pending_count_ == 0) {
            if (end_sent_ && acked_ == length_)
                return {.what = FrameToSend::What::end, .offset = length_, .resent = true};
            if (sent_end_ == acked_ && limit_ <= sent_end_)
                return {.what = FrameToSend::What::probe, .offset = acked_};
        }
    }
    if (pending_count_ > 0) return take_pending(now);
    if (sent_end_ < length_) {
        const auto length = static_cast<uint16_t>(smaller<uint64_t>(length_ - sent_end_, frame_));
        const uint64_t allowed = smaller<uint64_t>(acked_ + window(), limit_);
        if (sent_end_ + length > allowed) return {};
        if (sent_end_ == acked_) timer_from_ = now;
        if (!timing_) {
            timing_ = true;
            timed_end_ = sent_end_ + length;
            timed_at_ = now;
        }
        const FrameToSend out{.what = FrameToSend::What::data, .offset = sent_end_, .length = length};
        sent_end_ += length;
        return out;
    }
    // Behind the last data at once: the receiver keeps it until the bytes before it are in.
    if (!end_sent_) {
        end_sent_ = true;
        if (sent_end_ == acked_) timer_from_ = now;
        return {.what = FrameToSend::What::end, .offset = length_};
    }
    return {};
}

void SendWindow::on_ack(const AckInfo& ack, int64_t now) {
    if (ack.received > sent_end_ || ack.received < acked_) return; // not for what we sent
    if (ack.received > acked_) {
        acked_ = ack.received;
        timer_from_ = now;
        if (timing_ && acked_ >= timed_end_) {
            // In 32 bits: a DOS build has no 64-bit divide.
            const auto sample = static_cast<int32_t>(smaller(now - timed_at_, LONGEST_ROUND_TRIP_MS));
            const auto smoothed = static_cast<int32_t>(srtt_);
            srtt_ = smoothed + (sample - smoothed) / 8;
            timing_ = false;
        }
        while (pending_count_ > 0 && pending_[0].to <= acked_) {
            for (int i = 1; i < pending_count_; ++i) pending_[i - 1] = pending_[i];
            --pending_count_;
        }
        if (pending_count_ > 0) pending_[0].from = larger(pending_[0].from, acked_);
        if (!ack.ask && ++clean_ >= CLEAN_FRAMES_TO_GROW) {
            frame_ = static_cast<uint16_t>(smaller<uint32_t>(2u * frame_, largest_));
            clean_ = 0;
        }
    }
    limit_ = ack.received + ack.credit;
    last_ack_ = ack;
    if (!ack.ask) return;
    bool news = false; // damage not heard of before: frames shrink once for it
    for (int i = 0; i < ack.gap_count; ++i)
        news = add_pending(ack.gaps[i].from, ack.gaps[i].to, now, true) || news;
    if (news) shrink();
}

// ---- Receiver ----

void ReceiveWindow::start(uint64_t limit, int64_t reask_ms) {
    *this = ReceiveWindow{};
    limit_ = limit;
    reask_ms_ = reask_ms;
}

void ReceiveWindow::set_limit(uint64_t limit) {
    if (limit > limit_) due_ = true; // the sender may be waiting for the room
    limit_ = limit;
}

ReceiveWindow::Take ReceiveWindow::on_data(uint64_t offset, uint16_t length, int64_t now) {
    (void)now;
    due_ = true; // every frame is answered, a duplicate too: its first acknowledgement may be lost
    const uint64_t end = offset + length;
    if (length == 0 || end <= received_ || end > limit_ || (end_known_ && end > end_.length)) return {};
    const uint64_t from = larger(offset, received_);
    if (from > highest()) ask_now_ = true; // frames between were lost
    // Into the ranges, joining those it touches.
    int first = 0;
    while (first < range_count_ && ranges_[first].to < from) ++first;
    int last = first;
    while (last < range_count_ && ranges_[last].from <= end) ++last;
    const Take take{.store = true,
                    .offset = from,
                    .skip = static_cast<uint16_t>(from - offset),
                    .length = static_cast<uint16_t>(end - from)};
    if (first == last) {
        if (from == received_) {
            received_ = end;
            return take;
        }
        if (range_count_ == MAX_RANGES) return {}; // no room to note it: it stays a gap
        for (int i = range_count_; i > first; --i) ranges_[i] = ranges_[i - 1];
        ranges_[first] = {from, end};
        ++range_count_;
    } else {
        ranges_[first].from = smaller(ranges_[first].from, from);
        ranges_[first].to = larger(ranges_[last - 1].to, end);
        const int joined = last - first - 1;
        for (int i = last; i < range_count_; ++i) ranges_[i - joined] = ranges_[i];
        range_count_ -= joined;
    }
    if (ranges_[0].from <= received_) {
        received_ = ranges_[0].to;
        for (int i = 1; i < range_count_; ++i) ranges_[i - 1] = ranges_[i];
        --range_count_;
    }
    return take;
}

void ReceiveWindow::on_damaged(uint64_t offset, uint16_t length) {
    due_ = true;
    if (offset + length > received_ && offset + length <= limit_) {
        ask_now_ = true;
        sent_end_ = larger(sent_end_, offset + length);
    }
}

void ReceiveWindow::on_end(const EndInfo& end) {
    due_ = true;
    if (end.length < highest()) return; // it does not fit what came: not the end of this file
    end_known_ = true;
    end_ = end;
    sent_end_ = larger(sent_end_, end.length);
    if (highest() < end.length) ask_now_ = true; // the last frames were lost
}

bool ReceiveWindow::ack_due(int64_t now) const {
    return due_ || ask_now_ || (has_gaps() && now >= asked_at_ + reask_ms_);
}

int64_t ReceiveWindow::wake_at() const { return has_gaps() ? asked_at_ + reask_ms_ : 0; }

AckInfo ReceiveWindow::ack(int64_t now) {
    AckInfo ack;
    ack.received = received_;
    ack.credit = static_cast<uint32_t>(
        smaller<uint64_t>(limit_ > received_ ? limit_ - received_ : 0, 0xFFFFFFFFu));
    uint64_t before = received_;
    int i = 0;
    for (; i < range_count_ && ack.gap_count < MAX_GAPS; ++i) {
        ack.gaps[ack.gap_count++] = {before, ranges_[i].from};
        before = ranges_[i].to;
    }
    ack.highest = before;
    // Beyond what came, what is known to have been sent: it was damaged or lost.
    if (i == range_count_ && before < sent_end_ && ack.gap_count < MAX_GAPS) {
        ack.gaps[ack.gap_count++] = {before, sent_end_};
        ack.highest = sent_end_;
    }
    ack.ask = ack.gap_count > 0 && (ask_now_ || now >= asked_at_ + reask_ms_);
    if (ack.ask) asked_at_ = now;
    ask_now_ = false;
    due_ = false;
    return ack;
}

} // namespace transfer::fast
