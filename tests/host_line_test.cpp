// Host lines behind COM1, each driven through the real serial driver: bytes both ways on every
// kind of line, the speed and format reaching a pty and its own settings coming back, a peer
// that goes away (no crash, no spin, the next peer taken) or that listens only after a TCP line
// was opened, one peer per listening line with every other connection closed at once, the
// link's state in words, and lines that cannot be opened; the reasons a serial device gives,
// what the TCP ends answer when there is nothing yet, and how they name a peer.
#include <gtest/gtest.h>

#include <atomic>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backends/host_line.h"
#include "virtual_pc/idle.h"
#include "backends/serial_device.h"
#include "backends/tcp_endpoint.h"
#include "virtual_pc/uart.h"
#include "backends/unique_fd.h"
#include "serial/serial_line.h"
#include "test_support.h"

namespace {

using test_support::local_port;
using test_support::loopback;

using platform::UniqueFd;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr auto PATIENCE = std::chrono::seconds(5);

// Bytes that never repeat a stretch, so a lost, doubled or stale byte shows.
Bytes pattern(size_t count, uint32_t seed) {
    Bytes bytes(count);
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

void open_driver(uint32_t baud = 9600) { serial::serial_open(0, static_cast<uint16_t>(baud), 8, 'N', 1, 1024); }

void put_all(const Bytes& bytes) {
    for (uint8_t byte : bytes) serial::serial_put(byte);
    platform::idle_flush(); // as the main flow does before it waits
}

// Up to `count` bytes through serial_get; fewer if they stop coming.
Bytes get_bytes(size_t count) {
    Bytes got;
    const auto deadline = Clock::now() + PATIENCE;
    while (got.size() < count) {
        while (!serial::serial_pending()) {
            if (Clock::now() > deadline) return got;
            platform::idle_wait(100);
        }
        got.push_back(serial::serial_get());
    }
    return got;
}

void write_all(int fd, const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
        if (written > 0) {
            done += static_cast<size_t>(written);
        } else {
            pollfd wait{fd, POLLOUT, 0};
            ASSERT_GT(poll(&wait, 1, 5000), 0) << "peer cannot write";
        }
    }
}

Bytes read_bytes(int fd, size_t count) {
    Bytes got(count);
    size_t done = 0;
    const auto deadline = Clock::now() + PATIENCE;
    while (done < count && Clock::now() < deadline) {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, 100) <= 0) continue;
        const ssize_t n = read(fd, got.data() + done, count - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    got.resize(done);
    return got;
}

// Peer to driver first (which also shows that the line has its peer), then driver to peer.
void expect_bytes_both_ways(int peer, unsigned seed) {
    const Bytes inward = pattern(1000, seed); // fits the driver's 1024-byte buffer
    write_all(peer, inward);
    EXPECT_EQ(get_bytes(inward.size()), inward);
    const Bytes outward = pattern(3000, seed + 1);
    put_all(outward);
    EXPECT_EQ(read_bytes(peer, outward.size()), outward);
}

double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// With the peer gone, sending still returns and the idle wait sleeps instead of spinning on
// the dead link.
void expect_quiet_without_peer() {
    put_all(pattern(5000, 9)); // more than the transmit queue holds
    const double before = process_cpu_seconds();
    // Past the first retry time (500 ms), which a line with nothing to reopen must not keep.
    for (const auto until = Clock::now() + std::chrono::milliseconds(1200); Clock::now() < until;)
        platform::idle_wait(100);
    EXPECT_LT(process_cpu_seconds() - before, 0.15) << "the line spins without its peer";
}



UniqueFd listening_socket(uint16_t port = 0) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = loopback(port);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd.get(), 4) != 0)
        ADD_FAILURE() << "cannot listen on 127.0.0.1";
    return fd;
}

UniqueFd connect_to(uint16_t port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(port);
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        ADD_FAILURE() << "cannot connect to port " << port;
    return fd;
}

// The main flow idles meanwhile: the line connects again from its idle wait.
UniqueFd accept_from(int listener) {
    const auto deadline = Clock::now() + PATIENCE;
    for (pollfd wait{listener, POLLIN, 0}; poll(&wait, 1, 0) <= 0; platform::idle_wait(10)) {
        if (Clock::now() > deadline) {
            ADD_FAILURE() << "the line did not connect";
            return UniqueFd();
        }
    }
    return UniqueFd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

struct Pty {
    UniqueFd master;
    std::string slave_path;
};

Pty make_pty() {
    Pty pty{UniqueFd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)), {}};
    char name[128] = {};
    if (!pty.master || grantpt(pty.master.get()) != 0 || unlockpt(pty.master.get()) != 0 ||
        ptsname_r(pty.master.get(), name, sizeof name) != 0)
        ADD_FAILURE() << "cannot make a pty";
    pty.slave_path = name;
    return pty;
}

class HostLines : public ::testing::Test {
protected:
    void SetUp() override { test_support::reset_virtual_pc(); }
    void TearDown() override { test_support::reset_virtual_pc(); }

    platform::HostLinePtr open_line(const std::string& name) {
        std::string error;
        platform::HostLinePtr line = platform::open_host_line(name, platform::uart_com1(), error);
        EXPECT_TRUE(line) << error;
        return line;
    }
};

// One kind of line with the peer the test holds; `reconnect` gives the line its next peer.
struct Link {
    platform::HostLinePtr line;
    UniqueFd peer;
    UniqueFd listener;                   // the test's own, for a line that connects
    // A pty's slave held open by the test: once the peer (the master) is gone the line tries
    // the path again, and a freed pty number may by then belong to another test's cable.
    UniqueFd held_slave;
    uint16_t port = 0;                   // the line's, for a line that listens
    std::function<UniqueFd(Link&)> reconnect; // empty: the kind has no second peer
};

struct LineKind {
    const char* name;
    Link (*make)(const std::function<platform::HostLinePtr(const std::string&)>& open);
    // The far end of a socket is gone for good when it closes; a device's may come back.
    bool far_end_stays = false;
};

const LineKind LINE_KINDS[] = {
    {"socket pair",
     [](const auto&) {
         int fds[2];
         EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
         Link link;
         link.line = platform::host_line_from_fd(fds[0], platform::uart_com1());
         link.peer = UniqueFd(fds[1]);
         return link;
     }},
    {"pty",
     [](const auto& open) {
         Pty pty = make_pty();
         Link link;
         // Before the line takes the device for its exclusive use.
         link.held_slave = UniqueFd(::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
         link.line = open(pty.slave_path);
         link.peer = std::move(pty.master);
         return link;
     },
     true},
    {"tcp-listen",
     [](const auto& open) {
         Link link;
         link.port = test_support::unused_loopback_port();
         link.line = open("tcp-listen:" + std::to_string(link.port));
         link.reconnect = [](Link& self) { return connect_to(self.port); };
         link.peer = link.reconnect(link);
         return link;
     }},
    {"tcp",
     [](const auto& open) {
         Link link;
         link.listener = listening_socket();
         link.line = open("tcp:127.0.0.1:" + std::to_string(local_port(link.listener.get())));
         link.reconnect = [](Link& self) { return accept_from(self.listener.get()); };
         link.peer = link.reconnect(link);
         return link;
     }},
    {"tcp, its peer listening only later",
     [](const auto& open) {
         Link link;
         const uint16_t port = test_support::unused_loopback_port();
         link.line = open("tcp:127.0.0.1:" + std::to_string(port));
         // Refused a few times meanwhile; the line goes on trying.
         for (const auto until = Clock::now() + std::chrono::milliseconds(700); Clock::now() < until;)
             platform::idle_wait(50);
         link.listener = listening_socket(port);
         const auto listening = Clock::now();
         link.reconnect = [](Link& self) { return accept_from(self.listener.get()); };
         link.peer = link.reconnect(link);
         EXPECT_LT(Clock::now() - listening, std::chrono::milliseconds(1500)) << "not tried every 500 ms";
         return link;
     }},
};

TEST_F(HostLines, every_kind_carries_bytes_both_ways_and_outlives_its_peer) {
    for (const LineKind& kind : LINE_KINDS) {
        SCOPED_TRACE(kind.name);
        test_support::reset_virtual_pc();
        Link link = kind.make([this](const std::string& name) { return open_line(name); });
        ASSERT_TRUE(link.line);
        open_driver();
        expect_bytes_both_ways(link.peer.get(), 1);
        // The link as the modem status lines show it: carrier and the far end's DTR, each
        // change also flagged until the register is read.
        constexpr uint8_t UP = serial::MODEM_DCD | serial::MODEM_DSR;
        EXPECT_EQ(serial::serial_modem_status() & UP, UP);
        EXPECT_EQ(serial::serial_modem_status() & (serial::MODEM_DCD_CHANGED | serial::MODEM_DSR_CHANGED), 0);

        link.peer.reset();
        expect_quiet_without_peer();
        // A line that connects out may have its next peer already; the change is flagged still.
        const uint8_t gone = serial::serial_modem_status();
        if (!link.listener) {
            EXPECT_EQ(gone & UP, kind.far_end_stays ? serial::MODEM_DSR : 0) << "with its peer gone";
        }
        EXPECT_NE(gone & serial::MODEM_DCD_CHANGED, 0);
        EXPECT_EQ((gone & serial::MODEM_DSR_CHANGED) != 0, !kind.far_end_stays);
        if (link.reconnect) {
            link.peer = link.reconnect(link);
            expect_bytes_both_ways(link.peer.get(), 2);
            EXPECT_EQ(serial::serial_modem_status() & UP, UP) << "with its next peer";
        }
        link.line.reset();
    }
}

// A far end that writes far faster than the driver reads: every byte arrives, in order, on a
// socket pair and on a pty, while the driver's buffer is never more than 1024 bytes.
TEST_F(HostLines, a_flood_at_full_host_speed_waits_on_the_host_and_loses_nothing) {
    constexpr size_t COUNT = 1 << 20;
    for (const LineKind& kind : {LINE_KINDS[0], LINE_KINDS[1]}) {
        SCOPED_TRACE(kind.name);
        test_support::reset_virtual_pc();
        Link link = kind.make([this](const std::string& name) { return open_line(name); });
        ASSERT_TRUE(link.line);
        open_driver();
        const Bytes flood = pattern(COUNT, 8);
        // Non-blocking, so a far end left with bytes it cannot write gives up instead of hanging.
        fcntl(link.peer.get(), F_SETFL, fcntl(link.peer.get(), F_GETFL) | O_NONBLOCK);
        std::thread far_end([&] { write_all(link.peer.get(), flood); });
        const Bytes got = get_bytes(COUNT);
        far_end.join();
        ASSERT_EQ(got.size(), COUNT);
        EXPECT_TRUE(got == flood) << "bytes lost or out of order";
        link.line.reset();
    }
}

TEST_F(HostLines, bytes_that_come_before_the_driver_opens_wait_for_it) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd peer(fds[1]);
    platform::HostLinePtr line = platform::host_line_from_fd(fds[0], platform::uart_com1());
    const Bytes early = pattern(300, 3);
    write_all(peer.get(), early);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the line has seen them
    open_driver();
    EXPECT_EQ(get_bytes(early.size()), early);
}

TEST_F(HostLines, a_block_larger_than_every_buffer_arrives_whole_and_in_order) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int small = 4096; // so the transmit queue fills and waits for room many times
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    UniqueFd peer(fds[1]);
    platform::HostLinePtr line = platform::host_line_from_fd(fds[0], platform::uart_com1());
    open_driver();
    const Bytes block = pattern(64 * 1024, 4);
    Bytes got;
    std::atomic<bool> read_all{false};
    std::thread reader([&] {
        got = read_bytes(peer.get(), block.size());
        read_all = true;
        platform::idle_wake();
    });
    put_all(block);
    // What the socket could not take yet is written as the main flow idles.
    while (!read_all) platform::idle_wait(10);
    reader.join();
    EXPECT_EQ(got, block);
}

TEST_F(HostLines, pty_takes_the_programmed_speed_and_format_and_gets_its_own_back) {
    struct Case {
        uint32_t baud;
        speed_t expected;
    };
    for (const Case& c : {Case{2400, B2400}, Case{9600, B9600}}) {
        SCOPED_TRACE(c.baud);
        test_support::reset_virtual_pc();
        Pty pty = make_pty();
        // The test's own view of the device, taken before the line holds it exclusively.
        UniqueFd view(open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(view);
        termios own{};
        ASSERT_EQ(tcgetattr(view.get(), &own), 0);
        cfsetispeed(&own, B1200);
        cfsetospeed(&own, B1200);
        own.c_cflag = (own.c_cflag & ~CSIZE) | CS7 | PARENB;
        ASSERT_EQ(tcsetattr(view.get(), TCSANOW, &own), 0);
        ASSERT_EQ(tcgetattr(view.get(), &own), 0);

        platform::HostLinePtr line = open_line(pty.slave_path);
        ASSERT_TRUE(line);
        open_driver(c.baud);
        termios now{};
        ASSERT_EQ(tcgetattr(view.get(), &now), 0);
        EXPECT_EQ(cfgetospeed(&now), c.expected);
        EXPECT_EQ(cfgetispeed(&now), c.expected);
        EXPECT_EQ(now.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(now.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(now.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(now.c_oflag & OPOST, 0u);
        EXPECT_EQ(now.c_iflag & (IXON | IXOFF | ICRNL), 0u);

        line.reset();
        termios back{};
        ASSERT_EQ(tcgetattr(view.get(), &back), 0);
        EXPECT_EQ(cfgetospeed(&back), B1200);
        EXPECT_EQ(back.c_cflag, own.c_cflag);
        EXPECT_EQ(back.c_lflag, own.c_lflag);
        EXPECT_EQ(back.c_iflag, own.c_iflag);
        EXPECT_EQ(back.c_oflag, own.c_oflag);
    }
}

// A pty keeps 8 bits without parity whatever it is told, so the table is checked as such.
TEST(SerialDevice, line_control_values_give_the_termios_format) {
    struct Case {
        uint8_t line_control;
        tcflag_t expected;
    };
    const Case cases[] = {
        {0x03, CS8},                            // 8N1
        {0x07, CS8 | CSTOPB},                   // 8N2
        {0x1A, CS7 | PARENB},                   // 7E1
        {0x0A, CS7 | PARENB | PARODD},          // 7O1
        {0x0E, CS7 | CSTOPB | PARENB | PARODD}, // 7O2
        {0x1B, CS8 | PARENB},                   // 8 'n' 1: even
        {0x00, CS5},
        {0x19, CS6 | PARENB},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::format_flags(c.line_control), c.expected) << "line control " << int(c.line_control);
}

TEST(SerialDevice, a_path_that_cannot_be_taken_gives_the_reason) {
    Pty pty = make_pty();
    std::string error;
    const std::optional<platform::SerialDevice> holder = platform::SerialDevice::open(pty.slave_path, error);
    ASSERT_TRUE(holder) << error;
    struct Case {
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {"/nonexistent/ttyUSB9", "No such file or directory"},
        {"/dev/null", "not a serial device or terminal"}, // a device, but no terminal
        {pty.slave_path, "Device or resource busy"},
    };
    for (const Case& c : cases) {
        std::string reason;
        EXPECT_FALSE(platform::SerialDevice::open(c.path, reason)) << c.path;
        EXPECT_EQ(reason, c.reason) << c.path;
    }
}

// The test's end of a connection the line closed: read gives its end (or a reset, as bytes it
// sent went unread) once the main flow has idled for it.
bool closed_by_the_line(int fd, std::chrono::milliseconds within) {
    for (const auto deadline = Clock::now() + within; Clock::now() < deadline; platform::idle_wait(10)) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 0) <= 0) continue;
        uint8_t byte = 0;
        const ssize_t got = read(fd, &byte, 1);
        return got == 0 || (got < 0 && errno == ECONNRESET);
    }
    return false;
}

std::vector<std::string> state_of(const platform::HostLinePtr& line) { return platform::host_line_state(*line); }

// The status line's words for a listener's peer, as the peer's own socket knows its address.
std::vector<std::string> named_peer(int peer) {
    return {"peer 127.0.0.1:" + std::to_string(local_port(peer)), "connected"};
}

// One peer per listening line: while it has one, every further connection is closed as soon as
// it is made, and what it sent never reaches the driver; none waits in the listener's queue to
// be taken when the peer goes. The status words name each peer by its address.
TEST_F(HostLines, a_listening_line_has_one_peer_and_closes_every_other_connection_at_once) {
    const uint16_t port = test_support::unused_loopback_port();
    platform::HostLinePtr line = open_line("tcp-listen:" + std::to_string(port));
    ASSERT_TRUE(line);
    open_driver();
    EXPECT_EQ(state_of(line), std::vector<std::string>{"waiting for peer"});
    UniqueFd peer = connect_to(port);
    expect_bytes_both_ways(peer.get(), 11);
    EXPECT_EQ(state_of(line), named_peer(peer.get()));

    std::vector<UniqueFd> others;
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        others.push_back(connect_to(port));
        write_all(others.back().get(), pattern(100, 20 + n));
        const auto made = Clock::now();
        EXPECT_TRUE(closed_by_the_line(others.back().get(), std::chrono::milliseconds(1000)));
        EXPECT_LT(Clock::now() - made, std::chrono::milliseconds(500)) << "not closed at once";
    }
    EXPECT_FALSE(serial::serial_pending()) << "a refused connection's bytes reached the driver";
    EXPECT_EQ(state_of(line), named_peer(peer.get()));
    expect_bytes_both_ways(peer.get(), 12);

    // Past the retry time nobody was left waiting to be taken as the next peer.
    peer.reset();
    for (const auto until = Clock::now() + std::chrono::milliseconds(1200); Clock::now() < until;)
        platform::idle_wait(50);
    EXPECT_EQ(state_of(line), std::vector<std::string>{"waiting for peer"});
    EXPECT_EQ(serial::serial_modem_status() & (serial::MODEM_DCD | serial::MODEM_DSR), 0);

    // The next peer is taken, and named.
    UniqueFd next = connect_to(port);
    expect_bytes_both_ways(next.get(), 13);
    EXPECT_EQ(state_of(line), named_peer(next.get()));
    EXPECT_NE(local_port(next.get()), local_port(others.front().get()));
}

// A line that connects out has one peer, the address it names; its words say only "connected".
TEST_F(HostLines, a_connecting_line_says_connected_and_waits_for_peer) {
    UniqueFd listener = listening_socket();
    platform::HostLinePtr line = open_line("tcp:127.0.0.1:" + std::to_string(local_port(listener.get())));
    ASSERT_TRUE(line);
    open_driver();
    UniqueFd peer = accept_from(listener.get());
    expect_bytes_both_ways(peer.get(), 14);
    EXPECT_EQ(state_of(line), std::vector<std::string>{"connected"});
    listener.reset(); // nobody to connect to again
    peer.reset();
    for (const auto until = Clock::now() + std::chrono::milliseconds(300); Clock::now() < until;)
        platform::idle_wait(50);
    EXPECT_EQ(state_of(line), std::vector<std::string>{"waiting for peer"});
}

TEST(TcpEndpoint, a_peer_is_named_by_its_numbers_an_ipv4_peer_of_an_ipv6_listener_as_ipv4) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const UniqueFd one(pair[0]), other(pair[1]);
    EXPECT_EQ(platform::tcp_peer_name(one.get()), "") << "a socket pair has no address";
    EXPECT_EQ(platform::tcp_peer_name(-1), "");

    const UniqueFd listener = listening_socket();
    const UniqueFd client = connect_to(local_port(listener.get()));
    const UniqueFd server(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_EQ(platform::tcp_peer_name(server.get()), "127.0.0.1:" + std::to_string(local_port(client.get())));
    EXPECT_EQ(platform::tcp_peer_name(client.get()), "127.0.0.1:" + std::to_string(local_port(listener.get())));

    // IPv6, where the system has it: "[::1]:PORT", and a dual-stack listener's IPv4 peer.
    UniqueFd v6(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    const int off = 0;
    if (!v6 || setsockopt(v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
        bind(v6.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 || listen(v6.get(), 4) != 0)
        GTEST_SKIP() << "no IPv6 here";
    sockaddr_in6 bound{};
    socklen_t length = sizeof bound;
    getsockname(v6.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    const uint16_t v6_port = ntohs(bound.sin6_port);
    const UniqueFd v4_client = connect_to(v6_port);
    const UniqueFd v4_served(accept4(v6.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_EQ(platform::tcp_peer_name(v4_served.get()), "127.0.0.1:" + std::to_string(local_port(v4_client.get())));
    UniqueFd v6_client(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 loop6{};
    loop6.sin6_family = AF_INET6;
    loop6.sin6_addr = in6addr_loopback;
    loop6.sin6_port = htons(v6_port);
    if (connect(v6_client.get(), reinterpret_cast<const sockaddr*>(&loop6), sizeof loop6) != 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    const UniqueFd v6_served(accept4(v6.get(), nullptr, nullptr, SOCK_CLOEXEC));
    sockaddr_in6 own{};
    length = sizeof own;
    getsockname(v6_client.get(), reinterpret_cast<sockaddr*>(&own), &length);
    EXPECT_EQ(platform::tcp_peer_name(v6_served.get()), "[::1]:" + std::to_string(ntohs(own.sin6_port)));
}

// A listener with nobody waiting and a port nobody listens on are the line's "not yet", which
// it waits through; they must not come back as failures.
TEST(TcpEndpoint, nobody_to_accept_and_nobody_listening_are_no_failures) {
    const UniqueFd listener = listening_socket();
    fcntl(listener.get(), F_SETFL, fcntl(listener.get(), F_GETFL) | O_NONBLOCK);
    std::string error = "untouched";
    EXPECT_FALSE(platform::tcp_accept(listener.get(), error));
    EXPECT_EQ(error, "");

    const platform::TcpAddress nobody{"127.0.0.1", std::to_string(test_support::unused_loopback_port())};
    platform::AddressList addresses = platform::resolve_tcp(nobody, false, error);
    ASSERT_TRUE(addresses) << error;
    error = "untouched";
    EXPECT_FALSE(platform::tcp_connect(addresses.get(), -1, error));
    EXPECT_EQ(error, "");
}

// Closing waits for the queue to reach the device, and the restore discards nothing: a peer
// that reads late still gets every byte.
TEST_F(HostLines, the_last_bytes_sent_before_closing_reach_a_pty_peer) {
    Pty pty = make_pty();
    UniqueFd view(open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(view);
    platform::HostLinePtr line = open_line(pty.slave_path);
    ASSERT_TRUE(line);
    open_driver();
    // Fill the pty first, so that what the driver sends next waits in the line's queue.
    Bytes sent;
    const Bytes filler = pattern(1024, 6);
    for (ssize_t n; (n = write(view.get(), filler.data(), filler.size())) > 0;)
        sent.insert(sent.end(), filler.begin(), filler.begin() + n);
    const Bytes tail = pattern(2000, 5);
    sent.insert(sent.end(), tail.begin(), tail.end());

    Bytes got;
    std::thread late_reader([&] {
        // Room for the queue only after a while, and the tail read only after the line closed.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        got = read_bytes(pty.master.get(), sent.size() - tail.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const Bytes rest = read_bytes(pty.master.get(), tail.size());
        got.insert(got.end(), rest.begin(), rest.end());
    });
    put_all(tail);
    line.reset();
    late_reader.join();
    EXPECT_EQ(got, sent);
}

TEST_F(HostLines, a_line_that_cannot_be_opened_names_itself_and_the_reason) {
    UniqueFd taken_port = listening_socket();
    Pty pty = make_pty();
    platform::HostLinePtr holder = open_line(pty.slave_path);
    ASSERT_TRUE(holder);
    struct Case {
        std::string name;
        std::string reason;
    };
    const Case cases[] = {
        {"/nonexistent/ttyUSB9", "No such file or directory"},
        {pty.slave_path, "Device or resource busy"},
        // Refused by the resolver itself, so no name server is asked.
        {"tcp:no such host:5000", "Name or service not known"},
        {"tcp-listen:127.0.0.1:" + std::to_string(local_port(taken_port.get())), "Address already in use"},
        {"tcp:5000", "expected tcp:HOST:PORT, PORT from 1 to 65535"},
        // The resolver would wrap 99999 to 34463 and take a service name.
        {"tcp:127.0.0.1:0", "expected tcp:HOST:PORT, PORT from 1 to 65535"},
        {"tcp:127.0.0.1:http", "expected tcp:HOST:PORT, PORT from 1 to 65535"},
        {"tcp-listen:99999", "expected tcp-listen:PORT or tcp-listen:HOST:PORT, PORT from 1 to 65535"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(platform::open_host_line(c.name, platform::uart_com2(), error)) << c.name;
        EXPECT_EQ(error, "cannot open " + c.name + ": " + c.reason);
    }
}

} // namespace
