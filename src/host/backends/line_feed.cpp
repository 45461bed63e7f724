/*
 * Received bytes pass through a linear chunk, outgoing ones through a ring. In both directions a
 * descriptor that is merely not ready counts as no progress, and any other error as a lost link,
 * which the caller must act on.
 */
#include "backends/line_feed.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {
namespace {

bool would_block(int error_number) {
    return error_number == EAGAIN || error_number == EWOULDBLOCK || error_number == EINTR;
}

} // namespace

ssize_t ReceiveChunk::read_from(int fd) {
    const ssize_t got = read(fd, bytes_.data(), bytes_.size());
    if (got > 0) {
        length_ = static_cast<size_t>(got);
        next_ = 0;
        return got;
    }
    // At end of file read returns 0, which becomes -1 here; errno means something only after a
    // negative result.
    return got < 0 && would_block(errno) ? 0 : -1;
}

void ReceiveChunk::hand_to(Uart8250& uart) {
    while (holding() && uart.receive_ready()) uart.byte_arrived(bytes_[next_++]);
    if (!holding()) clear();
}

void TransmitRing::push(uint8_t byte) {
    if (full()) return;
    bytes_[(start_ + length_) % CAPACITY] = byte;
    ++length_;
}

bool TransmitRing::write_to(int fd, bool socket) {
    while (length_ > 0 && fd >= 0) {
        // With start_ 4000 and length_ 200, the first pass offers 96 bytes and the next the other
        // 104, from index 0.
        const size_t length = std::min(length_, CAPACITY - start_); // to the ring's end
        const uint8_t* bytes = bytes_.data() + start_;
        const ssize_t written = socket ? send(fd, bytes, length, MSG_NOSIGNAL) : write(fd, bytes, length);
        if (written < 0) return would_block(errno);
        start_ = (start_ + static_cast<size_t>(written)) % CAPACITY;
        length_ -= static_cast<size_t>(written);
        if (length_ == 0) start_ = 0;                           // so the next block goes out in one write
        if (static_cast<size_t>(written) < length) return true; // the host is full for now
    }
    return true;
}

} // namespace platform
