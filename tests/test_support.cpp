/*
 * Connects a test to the virtual PC's COM1 through a pair of host descriptors. reopen() resets the
 * PC, makes the pair, hands one side to COM1 as its host line and keeps the other in fd_, which
 * the send and receive methods use directly. The host line sits in peer_line, shared by the whole
 * file, so one Peer is attached at a time and any reset_virtual_pc() detaches it.
 */
#include "test_support.h"
#include "power_on.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <chrono>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "commands/commands.h"
#include "console/console.h"
#include "backends/host_line.h"
#include "virtual_pc/idle.h"
#include "virtual_pc/keyboard.h"
#include "virtual_pc/pic.h"
#include "backends/status_line.h"
#include "virtual_pc/uart.h"
#include "backends/unique_fd.h"
#include "virtual_pc/video.h"
#include "serial/serial_line.h"
#include "transfer/transfer.h"

namespace test_support {
namespace {

platform::HostLinePtr peer_line;

} // namespace

void reset_virtual_pc() {
    // Released before power-on, so that no host line is still held while the modules return to
    // their start values.
    peer_line.reset();
    power_on_virtual_pc();
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

uint16_t local_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

uint16_t unused_loopback_port() {
    platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(0);
    bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // The number is read while the socket is still open; fd closes it on return, and listen() was
    // never called on it.
    return local_port(fd.get());
}

Peer::Peer(Kind kind) { reopen(kind); }

void Peer::reopen(Kind kind) {
    reset_virtual_pc();
    // fd_ is -1 on the first open and after hang_up(), so no descriptor is closed twice.
    if (fd_ >= 0) close(fd_);
    int fds[2];
    if (kind == Kind::socket) {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    } else {
        if (openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        termios raw{};
        tcgetattr(fds[1], &raw);
        // Raw mode turns off echo, line editing and CR/LF translation, which would otherwise alter
        // binary data.
        cfmakeraw(&raw);
        tcsetattr(fds[1], TCSANOW, &raw);
    }
    fd_ = fds[0];
    peer_line = platform::host_line_from_fd(fds[1], platform::uart_com1());
    serial::serial_open(0, 9600, 8, 'N', 1, 1024);
}

Peer::~Peer() {
    reset_virtual_pc();
    if (fd_ >= 0) close(fd_);
}

void Peer::hang_up() {
    close(fd_);
    fd_ = -1;
}

void Peer::flush_if_main_flow() {
    // Waiting for an answer on the main flow's own thread is the main flow going idle, which
    // hands the line its queued output; a far end on a thread of its own must not touch it.
    if (std::this_thread::get_id() == main_flow_) platform::idle_flush();
}

void Peer::send(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // write() may take only part: if 1000 of 3000 bytes go, the next call starts at offset
        // 1000.
        const ssize_t wrote = write(fd_, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0) throw std::runtime_error("peer write failed");
        done += static_cast<size_t>(wrote);
    }
}

std::vector<uint8_t> Peer::receive(size_t count) {
    flush_if_main_flow();
    std::vector<uint8_t> got;
    while (got.size() < count) {
        pollfd p{fd_, POLLIN, 0};
        // The 5 s limit applies to each wait and starts again after every chunk.
        if (poll(&p, 1, 5000) <= 0) {
            ADD_FAILURE() << "peer got " << got.size() << " of " << count << " bytes";
            break;
        }
        uint8_t chunk[4096];
        // Capped at what is still missing, so later bytes stay for the next call: with 4096 of
        // 5000 in hand, it asks for 904.
        const ssize_t n = read(fd_, chunk, std::min(sizeof chunk, count - got.size()));
        if (n <= 0) break;
        got.insert(got.end(), chunk, chunk + n);
    }
    return got;
}

void Peer::wait_until_buffered(size_t count) {
    const serial::SerialLine& line = serial::serial_line();
    auto buffered = [&] { return static_cast<size_t>(line.write_position - line.read_position); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (buffered() < count && std::chrono::steady_clock::now() < deadline) platform::idle_wait(10);
    // Exact match: surplus bytes fail the test as well as missing ones.
    EXPECT_EQ(buffered(), count) << "the peer's bytes did not reach the receive buffer";
}

std::vector<uint8_t> Peer::receive_for(int milliseconds) {
    flush_if_main_flow();
    std::vector<uint8_t> got;
    pollfd p{fd_, POLLIN, 0};
    // Each arrival restarts the quiet period: with 300 ms, bytes at 200 and 400 ms end the wait at
    // about 700.
    while (poll(&p, 1, milliseconds) > 0) {
        uint8_t chunk[4096];
        const ssize_t n = read(fd_, chunk, sizeof chunk);
        // A hang-up also wakes poll(); read() then gives 0 or an error, which ends the loop.
        if (n <= 0) break;
        got.insert(got.end(), chunk, chunk + n);
    }
    return got;
}

} // namespace test_support
