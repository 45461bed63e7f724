// Test support: a freshly powered-on virtual PC, a peer at the far end of the serial line, and a
// loopback port nobody listens on.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// Every module back to its start values: console, keyboard, video, CPU, interrupt controller,
// UARTs (back ends detached), serial driver, command globals, transfer buffers.
void reset_virtual_pc();

// The loopback address at `port` (0: the system's choice when bound).
sockaddr_in loopback(uint16_t port);
// The local port a socket is bound to.
uint16_t local_port(int fd);
// A loopback port nobody listens on (bound once by the system's choice, then let go).
uint16_t unused_loopback_port();

// The far end of COM1: a socket pair (or a pty in raw mode), one side attached as COM1's host
// line, the driver opened on it at 9600 8N1 with a 1024-byte buffer. The test reads and writes
// the other side.
class Peer {
public:
    enum class Kind { socket, pty };
    explicit Peer(Kind kind = Kind::socket);
    void reopen(Kind kind); // a fresh virtual PC with a line of that kind
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void send(const std::vector<uint8_t>& bytes);
    void send(const std::string& bytes) { send(std::vector<uint8_t>(bytes.begin(), bytes.end())); }
    // Exactly `count` bytes (fails the test after a few seconds without them).
    std::vector<uint8_t> receive(size_t count);
    // Whatever arrives until nothing has come for `milliseconds`.
    std::vector<uint8_t> receive_for(int milliseconds);
    // The main flow idles until `count` bytes wait in the driver's receive buffer (fails the
    // test after a few seconds without them).
    void wait_until_buffered(size_t count);
    int fd() const { return fd_; }
    // The far end goes away: a socket's peer closes, a pty's master is closed.
    void hang_up();

private:
    void flush_if_main_flow();

    int fd_ = -1;
    std::thread::id main_flow_ = std::this_thread::get_id(); // the thread that opened the line
};

} // namespace test_support
