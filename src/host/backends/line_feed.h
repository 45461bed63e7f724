// The bytes between a host line's link and its UART, on the main flow: what the host brings is
// read a chunk at a time and handed to the UART one byte per interrupt, as the driver takes
// them; what the UART transmits waits in a ring and is written, without blocking, when the main
// flow goes idle, so a block goes to the host in one write.
// Rule: neither piece opens, closes or judges the link; a read or write that finds it gone says
// so, and the line then drops the link and clears both.
#pragma once
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "virtual_pc/uart.h"

namespace platform {

// Taken from the host in one read. The program waits only with its receive buffer empty, so one
// chunk always fits it; what the host has beyond that waits in the host's own buffer.
constexpr size_t RECEIVE_CHUNK = 512;

class ReceiveChunk {
public:
    // Bytes read and not yet handed to the UART.
    bool holding() const { return next_ < length_; }
    // One read of what the host has (only while nothing is held): the bytes read, 0 when there
    // are none yet, -1 when the link has ended (end of file, EIO from an unplugged device or a
    // pty whose other end closed, any other error).
    ssize_t read_from(int fd);
    // Each byte raises the UART's interrupt, whose handler takes it before the next is handed
    // over; what the driver cannot take now stays held.
    void hand_to(Uart8250& uart);
    void clear() { length_ = next_ = 0; }

private:
    std::array<uint8_t, RECEIVE_CHUNK> bytes_{};
    size_t length_ = 0;
    size_t next_ = 0;
};

class TransmitRing {
public:
    // Bytes toward the host that may wait for it; a full ring shows the transmitter busy.
    static constexpr size_t CAPACITY = 4096;

    bool empty() const { return length_ == 0; }
    bool full() const { return length_ == CAPACITY; }
    void push(uint8_t byte); // a full ring drops it
    // Writes what the host takes now (with send() on a socket, which raises no SIGPIPE). False
    // when the link is gone; an invalid `fd` writes nothing.
    bool write_to(int fd, bool socket);
    void clear() { start_ = length_ = 0; } // what an unplugged cable would have carried

private:
    std::array<uint8_t, CAPACITY> bytes_{};
    size_t start_ = 0; // the oldest
    size_t length_ = 0;
};

} // namespace platform
