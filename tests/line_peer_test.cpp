// The peer behind the program's line, on real TCP lines (listening and connecting) and a pty:
// a second connection made during a transfer is closed at once and the transfer goes on with
// its peer; a transfer whose peer went away has ended at once, and the next peer's bytes are
// not taken as its rest (a listener's next connection, or a connecting line's next listener);
// and Talk without a peer or without its line sends, counts and echoes no key, and says so.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

#include "commands/commands.h"
#include "virtual_pc/clock.h"
#include "backends/host_line.h"
#include "backends/status_line.h"
#include "backends/unique_fd.h"
#include "serial/serial_line.h"
#include "transfer_fixture.h"

namespace transfer_test {
namespace {

using test_support::local_port;
using test_support::loopback;

using platform::UniqueFd;
using transfer::END_BYTE;
using transfer::GO_BYTE;
using Clock = std::chrono::steady_clock;

int64_t ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// "At once": well under the short time-out of 5 s that these tests keep.
constexpr int64_t AT_ONCE_MS = 1000;

// The far end's reads and writes: plain calls on its socket, as they run in its own thread.
void far_write(int fd, const Bytes& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Up to `count` bytes; fewer once nothing has come for `quiet_ms`.
Bytes far_read(int fd, size_t count, int quiet_ms = 3000) {
    Bytes got;
    while (got.size() < count) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, quiet_ms) <= 0) break;
        uint8_t chunk[4096];
        const ssize_t n = read(fd, chunk, std::min(sizeof chunk, count - got.size()));
        if (n <= 0) break;
        got.insert(got.end(), chunk, chunk + n);
    }
    return got;
}

// Whether the other end closed `fd` within `limit_ms`: its end, or a reset (what was sent on
// it went unread).
bool far_closed(int fd, int limit_ms) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, limit_ms) <= 0) return false;
    uint8_t byte = 0;
    const ssize_t n = read(fd, &byte, 1);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}



// COM1 over TCP as the program opens it, the driver at 9600 8N1: listening on a loopback port,
// or connecting to a listener the test holds.
class TcpLine {
public:
    enum class Kind { listening, connecting };

    explicit TcpLine(Kind kind) : kind_(kind) {
        test_support::reset_virtual_pc();
        std::string name;
        if (kind == Kind::listening) {
            port_ = test_support::unused_loopback_port();
            name = "tcp-listen:127.0.0.1:" + std::to_string(port_);
        } else {
            listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_in any_port = loopback(0);
            if (bind(listener_.get(), reinterpret_cast<const sockaddr*>(&any_port), sizeof any_port) != 0 ||
                listen(listener_.get(), 4) != 0)
                ADD_FAILURE() << "cannot listen on 127.0.0.1";
            port_ = local_port(listener_.get());
            name = "tcp:127.0.0.1:" + std::to_string(port_);
        }
        std::string error;
        line_ = platform::open_host_line(name, platform::uart_com1(), error);
        EXPECT_TRUE(line_) << error;
        serial::serial_open(0, 9600, 8, 'N', 1, 1024);
    }
    ~TcpLine() {
        line_.reset();
        test_support::reset_virtual_pc();
    }
    TcpLine(const TcpLine&) = delete;
    TcpLine& operator=(const TcpLine&) = delete;

    // The line's next peer, from the far end's side and safe from its thread (sockets only): a
    // connection to the listening line (which takes it when it can), or the connecting line's
    // next connection to the test's listener, accepted (within 3 s).
    UniqueFd next_peer() const {
        if (kind_ == Kind::listening) {
            UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_in address = loopback(port_);
            if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                ADD_FAILURE() << "cannot connect to the listening line";
            return fd;
        }
        pollfd ready{listener_.get(), POLLIN, 0};
        if (poll(&ready, 1, 3000) <= 0) {
            ADD_FAILURE() << "the line did not connect";
            return UniqueFd();
        }
        return UniqueFd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

    // On the main flow: idles until the line's carrier is up (at most 3 s).
    static bool wait_connected() {
        for (const auto deadline = Clock::now() + std::chrono::seconds(3); Clock::now() < deadline;) {
            if ((serial::serial_modem_status() & serial::MODEM_DCD) != 0) return true;
            platform::idle_wait(10);
        }
        return false;
    }

    // The line's state in words, as its peer `peer` (the far end's socket) should make it.
    std::vector<std::string> state() const { return platform::host_line_state(*line_); }
    std::vector<std::string> state_with(int peer) const {
        if (kind_ == Kind::connecting) return {"connected"};
        return {"peer 127.0.0.1:" + std::to_string(local_port(peer)), "connected"};
    }
    // On the main flow: idles until the line's state is `expected` (at most 3 s).
    bool wait_state(const std::vector<std::string>& expected) const {
        for (const auto deadline = Clock::now() + std::chrono::seconds(3); Clock::now() < deadline;) {
            if (state() == expected) return true;
            platform::idle_wait(10);
        }
        return false;
    }

    Kind kind() const { return kind_; }

private:
    Kind kind_;
    uint16_t port_ = 0;
    UniqueFd listener_; // the test's, for a line that connects
    platform::HostLinePtr line_;
};

const char* kind_name(TcpLine::Kind kind) { return kind == TcpLine::Kind::listening ? "listening" : "connecting"; }

class LinePeer : public TransferTest {
protected:
    LinePeer() { transfer::set_timeout_ms(5000); }

    void prepare_send(const Bytes& file) {
        write_file("S.BIN", file);
        std::strcpy(transfer::local_name, "S.BIN");
        std::strcpy(transfer::remote_name, "R.BIN");
    }
};

// A sender of the format at the far end, step by step: the name after its grant, then each
// block after its grant, its verdict and the next grant read, then the end mark.
void far_send_name(int fd) {
    far_read(fd, 1); // the name's grant
    far_write(fd, name_message("R.BIN"));
    far_read(fd, 1); // the first block's grant
}

// A block refused (a busy machine can make a receiver's wait for the rest of a block end
// early) goes again, as a sender of the format does.
void far_send_block(int fd, const Bytes& file, size_t block) {
    for (int tries = 0; tries < 10; ++tries) {
        far_write(fd, block_message(file, block * 1000, block_length(file.size(), block)));
        const Bytes answer = far_read(fd, 2); // its verdict, and the next grant
        if (answer.empty() || answer[0] != transfer::RESEND_BYTE) return;
    }
}

// A receiver of the format at the far end: the announcement, then the name, each granted.
void far_receive_name(int fd) {
    far_read(fd, 2);
    far_write(fd, {GO_BYTE});
    far_read(fd, 6); // "R.BIN" and its NUL
    far_write(fd, {GO_BYTE});
}

Bytes far_receive_block(int fd, const Bytes& file, size_t block) {
    const Bytes got = far_read(fd, 7 + block_length(file.size(), block));
    far_write(fd, {GO_BYTE, GO_BYTE}); // accepted, and the next granted
    return got;
}

// ---- One peer during a transfer ----

// A second connection to a listening line during a transfer is closed as soon as it is made;
// what it sends (a verdict, a block, an end mark) never reaches the transfer, which goes on
// with its peer to the end, both ways.
TEST_F(LinePeer, a_second_connection_during_a_transfer_is_closed_at_once_and_the_transfer_goes_on) {
    const Bytes file = random_bytes(3000, 301);
    for (const bool sending : {false, true}) {
        SCOPED_TRACE(sending ? "sending" : "receiving");
        TcpLine line(TcpLine::Kind::listening);
        UniqueFd peer = line.next_peer();
        ASSERT_TRUE(TcpLine::wait_connected());
        prepare_send(file);
        std::remove("R.BIN");
        bool closed = false;
        int64_t closed_ms = -1;
        Bytes received;
        // What the intruder sends: what would move the transfer on, were it taken.
        const Bytes intruding = sending ? Bytes{GO_BYTE, GO_BYTE, GO_BYTE, GO_BYTE}
                                        : block_message(random_bytes(1000, 302), 0, 1000) + Bytes{END_BYTE};
        auto intrude = [&] {
            UniqueFd intruder = line.next_peer();
            const auto made = Clock::now();
            far_write(intruder.get(), intruding);
            closed = far_closed(intruder.get(), 1000);
            closed_ms = ms_between(made, Clock::now());
        };
        testing::internal::CaptureStderr();
        run_both(
            [&] {
                const int fd = peer.get();
                if (sending) {
                    far_receive_name(fd);
                    received = far_receive_block(fd, file, 0);
                    intrude();
                    for (size_t block = 1; block < 3; ++block) received = received + far_receive_block(fd, file, block);
                    received = received + far_read(fd, 1);
                } else {
                    far_send_name(fd);
                    far_send_block(fd, file, 0);
                    intrude();
                    far_send_block(fd, file, 1);
                    far_send_block(fd, file, 2);
                    far_write(fd, {END_BYTE});
                }
            },
            [&] {
                if (sending) {
                    transfer::send_file();
                } else {
                    transfer::receive_file();
                }
            });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(closed) << "the second connection was not closed";
        EXPECT_LT(closed_ms, AT_ONCE_MS);
        if (sending) {
            Bytes blocks;
            for (size_t block = 0; block < 3; ++block) blocks = blocks + block_message(file, block * 1000, 1000);
            EXPECT_TRUE(received == blocks + Bytes{END_BYTE}) << "the blocks did not come as sent";
        } else {
            EXPECT_EQ(read_file("R.BIN"), file);
        }
        EXPECT_EQ(line.state(), line.state_with(peer.get())) << "the peer changed";
    }
}

// The peer goes away in the middle of a block, and a new one is there at once: a connection to
// a listening line (taken after the line's retry time), or the next listener a connecting
// line reaches. The transfer has ended as the peer went ("the peer went away"), before the new
// peer is taken; what the new peer sends as the rest of the transfer (the rest of the block,
// the end mark, or a receiver's verdict and grant) is no part of it: nothing is stored, and the
// sender sends it nothing.
TEST_F(LinePeer, after_the_peer_goes_mid_transfer_the_next_peer_does_not_continue_it) {
    const Bytes file = random_bytes(3000, 303);
    for (const TcpLine::Kind kind : {TcpLine::Kind::listening, TcpLine::Kind::connecting}) {
        for (const bool sending : {false, true}) {
            SCOPED_TRACE(std::string(kind_name(kind)) + (sending ? ", sending" : ", receiving"));
            TcpLine line(kind);
            UniqueFd peer = line.next_peer();
            ASSERT_TRUE(TcpLine::wait_connected());
            prepare_send(file);
            std::remove("R.BIN");
            UniqueFd next;
            Bytes next_got;
            Clock::time_point gone{};
            Clock::time_point ended{};
            testing::internal::CaptureStderr();
            run_both(
                [&] {
                    const int fd = peer.get();
                    const Bytes block = block_message(file, 1000, 1000);
                    if (sending) {
                        far_receive_name(fd);
                        far_receive_block(fd, file, 0);
                        far_read(fd, 400); // inside block 1
                    } else {
                        far_send_name(fd);
                        far_send_block(fd, file, 0);
                        far_write(fd, Bytes(block.begin(), block.begin() + 400));
                        sleep_ms(50); // the receiver is inside the block
                    }
                    gone = Clock::now();
                    peer.reset();
                    next = line.next_peer();
                    if (sending) {
                        far_write(next.get(), {GO_BYTE, GO_BYTE}); // block 1 accepted, block 2 granted
                    } else {
                        far_write(next.get(), Bytes(block.begin() + 400, block.end()));
                        far_read(next.get(), 2, 800); // a verdict and grant, were it taken
                        far_write(next.get(), {END_BYTE});
                    }
                    next_got = far_read(next.get(), 4096, 800);
                },
                [&] {
                    if (sending) {
                        transfer::send_file();
                    } else {
                        transfer::receive_file();
                    }
                    ended = Clock::now();
                });
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      sending ? "twinline: Not sent: S.BIN: the peer went away\n"
                              : "twinline: Not stored: R.BIN: the peer went away\n");
            EXPECT_LT(ms_between(gone, ended), AT_ONCE_MS) << "the transfer did not end at once";
            EXPECT_FALSE(fs::exists("R.BIN")) << "a file was stored";
            EXPECT_EQ(next_got, Bytes{}) << "the next peer was answered as the transfer's";
            // The new peer was taken, as the line's next one: only not into the transfer.
            EXPECT_TRUE(line.wait_state(line.state_with(next.get())));
        }
    }
}

// ---- Talk without a peer ----

// Steps run on the main flow from inside its idle waits while the code under test waits (here
// Talk): each is tried at every wait until it returns true, then the next. After 10 s the
// script gives up and presses Escape, so that a step that never comes fails the test instead
// of hanging it.
class MainFlowScript {
public:
    explicit MainFlowScript(std::vector<std::function<bool()>> steps) : steps_(std::move(steps)) {
        platform::idle_watch(platform::IdleWatch{
            this, [](void*) {},
            [](void* self, int, pollfd&, int64_t& due) { static_cast<MainFlowScript*>(self)->step(due); },
            [](void*, short) {}});
    }
    ~MainFlowScript() { platform::idle_unwatch(this); }
    MainFlowScript(const MainFlowScript&) = delete;
    MainFlowScript& operator=(const MainFlowScript&) = delete;
    size_t steps_done() const { return next_; }

private:
    void step(int64_t& due) {
        if (next_ < steps_.size() && Clock::now() - start_ > std::chrono::seconds(10)) {
            ADD_FAILURE() << "step " << next_ << " never came";
            platform::keyboard_push({console::KEY_ESC, 0x01});
            next_ = steps_.size() + 1;
        }
        if (next_ < steps_.size() && steps_[next_]()) ++next_;
        due = platform::clock_ms() + 10; // each wait short, so the next step is tried soon
    }

    std::vector<std::function<bool()>> steps_;
    size_t next_ = 0;
    Clock::time_point start_ = Clock::now();
};

void type(const std::string& keys) {
    for (char key : keys) platform::keyboard_push({static_cast<uint8_t>(key), 0});
}

std::string talk_status() { return platform::status_now().left; }

// What has come on `fd` (non-blocking), added to `got`.
void take_what_came(int fd, std::string& got) {
    uint8_t chunk[256];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) got.append(chunk, chunk + n);
}

const std::string TALK = "Talk \xC2\xB7 Esc returns \xC2\xB7 ";
const std::string NO_PEER = TALK + "no peer \xC2\xB7 keys are not sent";
const std::string LINE_GONE = TALK + "line gone \xC2\xB7 keys are not sent";
std::string counts(int sent, int received) {
    return TALK + std::to_string(sent) + " sent, " + std::to_string(received) + " received";
}

// A listening line without a peer: keys typed in Talk are not sent (nor counted or echoed: the
// screen shows only what the peer can have got) and the status line says so; once a peer is
// there they go to it; once it has gone, not again.
TEST_F(LinePeer, talk_without_a_tcp_peer_sends_no_key_and_says_so) {
    TcpLine line(TcpLine::Kind::listening);
    console::screen_goto(10, 0);
    std::vector<std::string> shown;
    UniqueFd peer;
    std::string got;
    const MainFlowScript script({
        [&] {
            shown.push_back(talk_status());
            type("xy");
            return true;
        },
        [&] {
            if (platform::bios_key_available()) return false;
            shown.push_back(talk_status());
            peer = line.next_peer();
            fcntl(peer.get(), F_SETFL, O_NONBLOCK);
            return true;
        },
        [&] {
            if (talk_status() != counts(0, 0)) return false;
            shown.push_back(talk_status());
            type("hi");
            return true;
        },
        [&] {
            take_what_came(peer.get(), got);
            if (got.size() < 2) return false;
            shown.push_back(talk_status());
            peer.reset();
            return true;
        },
        [&] {
            if (talk_status() != NO_PEER) return false;
            type("z\r");
            return true;
        },
        [&] {
            if (platform::bios_key_available()) return false;
            shown.push_back(talk_status());
            platform::keyboard_push({console::KEY_ESC, 0x01});
            return true;
        },
    });
    commands::cmd_talk();
    EXPECT_EQ(script.steps_done(), 6u);
    EXPECT_EQ(shown, (std::vector<std::string>{NO_PEER, NO_PEER, counts(0, 0), counts(2, 0), NO_PEER}));
    EXPECT_EQ(got, "hi");
    EXPECT_EQ(screen_row(10), "hi") << "a key that was not sent was echoed";
    EXPECT_EQ(screen_row(11), "");
    EXPECT_EQ(console::screen_state().row, 10);
    EXPECT_EQ(console::screen_state().column, 2);
}

// A pty whose far end is gone (its carrier down, the far end's DSR kept as a device's is):
// the same, said as the line being gone; once it is plugged in again keys go out.
TEST_F(LinePeer, talk_over_a_line_that_is_gone_sends_no_key_and_says_so) {
    test_support::reset_virtual_pc();
    const fs::path link = directory.path() / "LINE";
    // The pty behind the link: the line opens it by the link, again after it went.
    auto plug = [&](UniqueFd& master) {
        int master_fd = -1;
        int slave_fd = -1;
        ASSERT_EQ(openpty(&master_fd, &slave_fd, nullptr, nullptr, nullptr), 0);
        char name[128] = {};
        ptsname_r(master_fd, name, sizeof name);
        close(slave_fd);
        fcntl(master_fd, F_SETFL, O_NONBLOCK);
        master.reset(master_fd);
        std::remove((link.string() + ".new").c_str());
        ASSERT_EQ(symlink(name, (link.string() + ".new").c_str()), 0);
        ASSERT_EQ(rename((link.string() + ".new").c_str(), link.c_str()), 0);
    };
    auto unplug = [&](UniqueFd& master) {
        // The link first, so the freed pty number cannot be taken again.
        std::remove((link.string() + ".new").c_str());
        ASSERT_EQ(symlink((link.string() + ".nowhere").c_str(), (link.string() + ".new").c_str()), 0);
        ASSERT_EQ(rename((link.string() + ".new").c_str(), link.c_str()), 0);
        master.reset();
    };
    UniqueFd first;
    UniqueFd second;
    plug(first);
    std::string error;
    platform::HostLinePtr line = platform::open_host_line(link.string(), platform::uart_com1(), error);
    ASSERT_TRUE(line) << error;
    serial::serial_open(0, 9600, 8, 'N', 1, 1024);
    console::screen_goto(10, 0);
    std::vector<std::string> shown;
    std::string got_first;
    std::string got_second;
    const MainFlowScript script({
        [&] {
            shown.push_back(talk_status());
            type("a");
            return true;
        },
        [&] {
            take_what_came(first.get(), got_first);
            if (got_first.empty()) return false;
            unplug(first);
            return true;
        },
        [&] {
            if (talk_status() != LINE_GONE) return false;
            shown.push_back(talk_status());
            type("zz");
            return true;
        },
        [&] {
            if (platform::bios_key_available()) return false;
            shown.push_back(talk_status());
            plug(second);
            return true;
        },
        [&] {
            if (talk_status() != counts(1, 0)) return false;
            type("k");
            return true;
        },
        [&] {
            take_what_came(second.get(), got_second);
            if (got_second.empty()) return false;
            shown.push_back(talk_status());
            platform::keyboard_push({console::KEY_ESC, 0x01});
            return true;
        },
    });
    commands::cmd_talk();
    EXPECT_EQ(script.steps_done(), 6u);
    EXPECT_EQ(shown, (std::vector<std::string>{counts(0, 0), LINE_GONE, LINE_GONE, counts(2, 0)}));
    EXPECT_EQ(got_first, "a");
    EXPECT_EQ(got_second, "k");
    EXPECT_EQ(screen_row(10), "ak") << "a key that was not sent was echoed";
    line.reset();
    test_support::reset_virtual_pc();
}

} // namespace
} // namespace transfer_test
