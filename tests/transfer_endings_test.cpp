// How transfers end and what they leave on the line, against a scripted far end: the stop mark
// from whichever end stops, and the other end ending at once; a Send withdrawn before its name,
// and Sends that cross; the line cleared after a failure and at start-up, with a peer's waiting
// announcement kept for Talk; the far end going away, and the line going away and coming back;
// the refusal limits; and one extra byte near a verdict or behind a block, on a socket and on a
// pty, never losing or doubling a block without the Send saying the copy may differ.
#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "commands/commands.h"
#include "backends/host_line.h"
#include "backends/status_line.h"
#include "backends/unique_fd.h"
#include "serial/serial_line.h"
#include "transfer_fixture.h"

namespace transfer_test {
namespace {

using transfer::CAN_BYTE;
using transfer::END_BYTE;
using transfer::GO_BYTE;
using transfer::RESEND_BYTE;
using test_support::Peer;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// "At once": well under the short time-out of 5 s that these tests keep.
constexpr int64_t AT_ONCE_MS = 1000;

// The far end's own reads and writes on its descriptor (the fixture's peer, or a line the test
// made itself): plain calls, as they run in the far end's thread.
void far_write(int fd, const Bytes& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Up to `count` bytes; fewer once nothing has come for `quiet_ms`. A pty's master whose slave
// nobody has opened yet reads as hung up: that is waited out too.
Bytes far_read(int fd, size_t count, int quiet_ms = 3000) {
    Bytes got;
    auto deadline = Clock::now() + std::chrono::milliseconds(quiet_ms);
    while (got.size() < count && Clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (poll(&ready, 1, static_cast<int>(std::max<int64_t>(left, 0))) <= 0) break;
        uint8_t chunk[4096];
        const ssize_t n = read(fd, chunk, std::min(sizeof chunk, count - got.size()));
        if (n < 0 && errno == EIO) {
            sleep_ms(5);
            continue;
        }
        if (n <= 0) break;
        got.insert(got.end(), chunk, chunk + n);
        deadline = Clock::now() + std::chrono::milliseconds(quiet_ms);
    }
    return got;
}

int far_byte(int fd, int quiet_ms = 3000) {
    const Bytes got = far_read(fd, 1, quiet_ms);
    return got.empty() ? -1 : got[0];
}

// Bytes of the far end's answer, each piece sent after its delay.
struct Piece {
    int delay_ms;
    Bytes bytes;
};
using Pieces = std::vector<Piece>;

void far_send(int fd, const Pieces& pieces) {
    for (const Piece& piece : pieces) {
        if (piece.delay_ms > 0) sleep_ms(piece.delay_ms);
        far_write(fd, piece.bytes);
    }
}

// A receiver of the format at the far end, as plain as the format allows: it takes what comes,
// answers each block with its verdict and a grant (which `answer` may change), and keeps the
// blocks it accepted in the order they came, as such a receiver would store them.
struct FarReceiver {
    std::function<uint8_t(int n, bool sum_matches)> verdict = [](int, bool ok) { return ok ? GO_BYTE : RESEND_BYTE; };
    std::function<Pieces(int n, uint8_t verdict)> answer = [](int, uint8_t v) { return Pieces{{0, {v, GO_BYTE}}}; };
    Bytes kept{};
    Bytes wire{};      // everything the sender sent
    int answers = 0;   // blocks answered
    int last = -1;     // the byte that ended it: END_BYTE, CAN_BYTE, or -1 for silence

    void play(const std::function<int()>& fd) {
        wire = far_read(fd(), 2);
        far_write(fd(), {GO_BYTE});
        for (int byte = far_byte(fd()); byte > 0; byte = far_byte(fd())) wire.push_back(static_cast<uint8_t>(byte));
        wire.push_back(0);
        far_write(fd(), {GO_BYTE});
        while (true) {
            last = far_byte(fd());
            if (last < 0) return;
            wire.push_back(static_cast<uint8_t>(last));
            if (last == END_BYTE || last == CAN_BYTE) return;
            if (last != GO_BYTE) continue;
            const Bytes head = far_read(fd(), 2);
            const size_t count = head.size() == 2 ? size_t{head[0]} | size_t{head[1]} << 8 : 0;
            const Bytes data = far_read(fd(), std::min<size_t>(count, 1000));
            const Bytes sum = far_read(fd(), 4);
            wire = wire + head + data + sum;
            uint32_t total = 0;
            for (uint8_t b : data) total += b;
            const bool ok = count <= 1000 && data.size() == count && sum.size() == 4 &&
                            (sum[0] | sum[1] << 8 | sum[2] << 16 | static_cast<uint32_t>(sum[3]) << 24) == total;
            const uint8_t v = verdict(answers, ok);
            if (v == GO_BYTE) kept = kept + data;
            const Pieces pieces = answer(answers++, v);
            far_send(fd(), pieces);
        }
    }
};

// A sender of the format at the far end: after each grant (all other bytes dropped) and its
// turnaround, the next block, its verdict taken as exactly one byte, as such a sender does.
// `fd` gives the far end's descriptor, which a replugged line changes.
struct FarSender {
    Bytes file;
    std::string name = "R.BIN";
    bool announce = true; // false: its announcement went earlier
    int turnaround_ms = 0;
    int quick_from = -1; // from this grant on, answered at once (a sender reading ahead)
    std::function<Pieces(int n, Bytes block)> block = [](int, Bytes b) { return Pieces{{0, std::move(b)}}; };
    Bytes verdicts{};
    Bytes end{END_BYTE}; // what goes where the end mark does

    void play(const std::function<int()>& fd) {
        if (announce) far_write(fd(), {0x00, 0x01});
        if (!wait_grant(fd())) return;
        far_write(fd(), name_message(name));
        size_t position = 0;
        for (int n = 0; wait_grant(fd()); ++n) {
            if (turnaround_ms > 0 && (quick_from < 0 || n < quick_from)) sleep_ms(turnaround_ms);
            if (position == file.size()) {
                far_write(fd(), end);
                return;
            }
            const size_t count = std::min<size_t>(1000, file.size() - position);
            far_send(fd(), block(n, block_message(file, position, count)));
            const int v = far_byte(fd());
            if (v < 0) return;
            verdicts.push_back(static_cast<uint8_t>(v));
            if (v != RESEND_BYTE) position += count;
        }
    }
    static bool wait_grant(int fd) {
        for (int byte = far_byte(fd); byte >= 0; byte = far_byte(fd))
            if (byte == GO_BYTE) return true;
        return false;
    }
};

class Endings : public TransferTest {
protected:
    Endings() { transfer::set_timeout_ms(5000); }
    ~Endings() override { transfer::set_timeout_ms(5000); }

    void prepare_send(const Bytes& file) {
        write_file("S.BIN", file);
        std::strcpy(transfer::local_name, "S.BIN");
        std::strcpy(transfer::remote_name, "R.BIN");
    }

    // The near end's command loop, given `keys` to type (Escape at the end leaves Talk).
    static void type_keys(const std::string& keys) {
        for (char key : keys) platform::keyboard_push({static_cast<uint8_t>(key), 0});
    }

    static bool screen_shows(const std::string& text) {
        for (int row = 0; row < console::SCREEN_ROWS; ++row)
            if (screen_row(row).find(text) != std::string::npos) return true;
        return false;
    }
};

// ---- The stop mark: whichever end stops, the other ends at once ----

TEST_F(Endings, a_receiver_that_stops_ends_the_sender_at_once) {
    const Bytes file = random_bytes(3000, 201);
    prepare_send(file);
    const struct {
        const char* what;
        int64_t timeout_ms;
        int answer_with_stop_mark; // the answer (-1: the grant after the name) that is the stop mark
        bool after_grant = false;  // sent behind that answer's verdict and grant instead
    } cases[] = {
        {"in place of a verdict", 5000, 1},
        {"in place of the grant after the name", 5000, -1},
        {"behind a verdict and its grant, as it waited for the next block", 5000, 0, true},
        {"in place of a verdict, with no time-outs at all", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        transfer::set_timeout_ms(c.timeout_ms);
        Clock::time_point stopped{};
        Bytes after_stop;
        testing::internal::CaptureStderr();
        run_both(
            [&] {
                const int fd = peer.fd();
                EXPECT_EQ(far_read(fd, 2), (Bytes{0x00, 0x01}));
                far_write(fd, {GO_BYTE});
                far_read(fd, 6);
                stopped = Clock::now();
                if (c.answer_with_stop_mark == -1) {
                    far_write(fd, {CAN_BYTE});
                } else {
                    far_write(fd, {GO_BYTE});
                    for (int n = 0; n <= c.answer_with_stop_mark; ++n) {
                        far_read(fd, 1007);
                        stopped = Clock::now();
                        if (n < c.answer_with_stop_mark) far_write(fd, {GO_BYTE, GO_BYTE});
                    }
                    far_write(fd, c.after_grant ? Bytes{GO_BYTE, GO_BYTE, CAN_BYTE} : Bytes{CAN_BYTE});
                }
                after_stop = far_read(fd, SIZE_MAX, 500);
            },
            [] { transfer::send_file(); });
        const int64_t took = ms_since(stopped) - 500; // less the far end's own last look
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "twinline: Not sent: S.BIN: the receiver stopped\n");
        EXPECT_LT(took, AT_ONCE_MS);
        // Behind a grant, the block it granted was already on its way; nothing else follows.
        EXPECT_EQ(after_stop.size(), c.after_grant ? 1007u : 0u);
    }
}

TEST_F(Endings, a_sender_that_stops_ends_the_receiver_at_once) {
    const Bytes file = random_bytes(2000, 202);
    Clock::time_point stopped{};
    Bytes answers;
    testing::internal::CaptureStderr();
    run_both(
        [&] {
            const int fd = peer.fd();
            answers = far_read(fd, 1);
            far_write(fd, name_message("R.BIN"));
            answers = answers + far_read(fd, 1);
            // Ended by a signal while it waited for the verdict: its stop mark right behind the block.
            stopped = Clock::now();
            far_write(fd, block_message(file, 0, 1000) + Bytes{CAN_BYTE});
            answers = answers + far_read(fd, SIZE_MAX, 500);
        },
        [] { transfer::receive_file(); });
    EXPECT_LT(ms_since(stopped) - 500, AT_ONCE_MS);
    EXPECT_EQ(answers, (Bytes{GO_BYTE, GO_BYTE, GO_BYTE})) << "the block's verdict, and no grant after the stop mark";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "twinline: Not stored: R.BIN: the sender stopped\n");
    EXPECT_TRUE(directory_names().empty());
}

// ---- A Send withdrawn before its name ----

TEST_F(Endings, a_send_withdrawn_before_its_name_starts_no_receive_and_talk_goes_on) {
    const struct {
        const char* what;
        Bytes before_talk;      // waiting when the near end types Talk
        Bytes after_name_grant; // sent once the near end has granted the name (nothing: no grant expected)
    } cases[] = {
        {"the announcement and its stop mark waiting when Talk begins", {0x00, 0x01, CAN_BYTE}, {}},
        {"the stop mark in the name's place", {0x00, 0x01}, {CAN_BYTE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TypedKeys keys;
        Bytes answers;
        run_both(
            [&] {
                far_write(peer.fd(), c.before_talk);
                if (!c.after_name_grant.empty()) {
                    answers = far_read(peer.fd(), 1);
                    far_write(peer.fd(), c.after_name_grant);
                }
                sleep_ms(300);
                far_write(peer.fd(), {'x'}); // chat: shown only if the end is still in Talk
                answers = answers + far_read(peer.fd(), SIZE_MAX, 300);
                keys.type(0x1B);
            },
            [&] {
                type_keys("Talk\r");
                commands::command_loop_pass();
            });
        EXPECT_EQ(answers, c.after_name_grant.empty() ? Bytes{} : Bytes{GO_BYTE}) << "only the name grant";
        EXPECT_EQ(screen_row(24), "x") << "Talk went on";
        EXPECT_FALSE(screen_shows("Not stored"));
        EXPECT_EQ(platform::status_now().left, "the peer withdrew a Send");
        EXPECT_TRUE(directory_names().empty());
        platform::status_end_note();
    }
}

TEST_F(Endings, a_damaged_first_name_character_is_no_withdrawal) {
    Bytes answers;
    testing::internal::CaptureStderr();
    run_both(
        [&] {
            far_write(peer.fd(), {0x00, 0x01});
            answers = far_read(peer.fd(), 1);
            far_write(peer.fd(), Bytes{CAN_BYTE} + name_message("BC.TXT"));
            answers = answers + far_read(peer.fd(), 1);
            far_write(peer.fd(), {END_BYTE});
            answers = answers + far_read(peer.fd(), SIZE_MAX, 300);
        },
        [] {
            type_keys("Talk\r");
            commands::command_loop_pass();
        });
    EXPECT_EQ(answers, (Bytes{GO_BYTE, GO_BYTE})) << "the transfer ran to its end";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "twinline: Not stored: ?BC.TXT: the name holds a control character\n");
}

// ---- Sends that cross ----

TEST_F(Endings, a_send_that_finds_the_peer_sending_stops_at_once_and_talk_then_receives) {
    prepare_send(random_bytes(1500, 203));
    const Bytes theirs = random_bytes(1200, 204);
    Bytes ours_on_the_line;
    // The peer's Send, waiting for our Talk: its announcement came while this end sat at its prompt.
    far_write(peer.fd(), {0x00, 0x01});
    peer.wait_until_buffered(2);
    testing::internal::CaptureStderr();
    run_both([&] { ours_on_the_line = far_read(peer.fd(), SIZE_MAX, 500); },
        [] {
            const auto start = Clock::now();
            transfer::send_file();
            EXPECT_LT(ms_since(start), AT_ONCE_MS);
        });
    EXPECT_EQ(ours_on_the_line, Bytes{}) << "a Send that crosses puts nothing on the line";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "twinline: Not sent: S.BIN: the peer is sending a file; enter Talk to receive it\n");

    FarSender sender{.file = theirs, .name = "P.BIN", .announce = false};
    run_both([&] { sender.play([&] { return peer.fd(); }); },
             [] {
                 type_keys("Talk\r");
                 commands::command_loop_pass();
             });
    EXPECT_EQ(read_file("P.BIN"), theirs);
}

TEST_F(Endings, two_sends_that_cross_exactly_both_stop_at_once_and_nothing_is_received_later) {
    prepare_send(random_bytes(1500, 205));
    Bytes ours;
    testing::internal::CaptureStderr();
    run_both(
        [&] {
            // The far end typed its Send at the same moment: each sees the other's announcement.
            ours = far_read(peer.fd(), 2);
            far_write(peer.fd(), {0x00, 0x01});
            ours = ours + far_read(peer.fd(), 1);
            far_write(peer.fd(), {CAN_BYTE}); // it withdraws its own too
            ours = ours + far_read(peer.fd(), SIZE_MAX, 300);
        },
        [] {
            const auto start = Clock::now();
            transfer::send_file();
            EXPECT_LT(ms_since(start), AT_ONCE_MS);
        });
    EXPECT_EQ(ours, (Bytes{0x00, 0x01, CAN_BYTE}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "twinline: Not sent: S.BIN: the peer is sending a file; enter Talk to receive it\n");
    // The far end's announcement had its stop mark behind it: Talk starts no receive.
    TypedKeys keys;
    Bytes answers;
    run_both(
        [&] {
            sleep_ms(200);
            far_write(peer.fd(), {'x'});
            answers = far_read(peer.fd(), SIZE_MAX, 300);
            keys.type(0x1B);
        },
        [] {
            type_keys("Talk\r");
            commands::command_loop_pass();
        });
    EXPECT_EQ(answers, Bytes{});
    EXPECT_EQ(screen_row(24), "x");
}

// ---- What a failed transfer leaves, and what waits at start-up ----

TEST_F(Endings, what_arrives_before_the_first_prompt_is_cleared_but_a_waiting_announcement_is_received) {
    const Bytes stale = random_bytes(1500, 206);
    const struct {
        const char* what;
        Bytes tail; // after the stale bytes
        bool received;
    } cases[] = {
        {"the rest of a transfer that a restart cut short", {}, false},
        {"a peer's Send that waits behind it", {0x00, 0x01}, true},
        {"a peer's Send withdrawn behind it", {0x00, 0x01, CAN_BYTE}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::reset_virtual_pc();
        peer.reopen(Peer::Kind::socket);
        TypedKeys keys;
        Bytes answers;
        run_both(
            [&] {
                for (size_t at = 0; at < stale.size(); at += 300) {
                    far_write(peer.fd(), Bytes(stale.begin() + at, stale.begin() + std::min(stale.size(), at + 300)));
                    sleep_ms(40);
                }
                far_write(peer.fd(), c.tail);
                if (c.received) {
                    answers = far_read(peer.fd(), 1);
                    far_write(peer.fd(), name_message("W.BIN"));
                    answers = answers + far_read(peer.fd(), 1);
                    far_write(peer.fd(), {END_BYTE});
                } else {
                    answers = far_read(peer.fd(), SIZE_MAX, 700);
                    keys.type(0x1B);
                }
            },
            [] {
                transfer::clear_line(""); // as at start-up, before the first prompt
                type_keys("Talk\r");
                commands::command_loop_pass();
            });
        EXPECT_EQ(answers, c.received ? (Bytes{GO_BYTE, GO_BYTE}) : Bytes{});
        EXPECT_EQ(fs::exists("W.BIN"), c.received);
        for (int row = 0; row < 22; ++row) EXPECT_EQ(screen_row(row), "") << "row " << row << " shows stale bytes";
        EXPECT_EQ(screen_row(22), "Ready");
        EXPECT_EQ(screen_row(23), "Talk");
        EXPECT_EQ(screen_row(24), "") << "stale bytes shown in Talk";
        fs::remove("W.BIN");
    }
}

TEST_F(Endings, the_rest_of_an_abandoned_receive_does_not_reach_the_next_talk) {
    const Bytes file = random_bytes(2000, 207);
    TypedKeys keys;
    Bytes answers;
    run_both(
        [&] {
            const int fd = peer.fd();
            answers = far_read(fd, 1);
            far_write(fd, name_message("R.BIN"));
            answers = answers + far_read(fd, 1);
            const Bytes block = block_message(file, 0, 1000);
            far_write(fd, Bytes(block.begin(), block.begin() + 300));
            keys.type(0x1B); // the receiving user gives up mid-block
            answers = answers + far_read(fd, 1);
            far_write(fd, Bytes(block.begin() + 300, block.end())); // the sender, unaware, goes on
        },
        [] { transfer::receive_file(); });
    EXPECT_EQ(answers, (Bytes{GO_BYTE, GO_BYTE, CAN_BYTE}));
    EXPECT_EQ(screen_row(24), "Abandoned: R.BIN");
    run_both([&] { sleep_ms(300); keys.type(0x1B); },
             [] {
                 type_keys("Talk\r");
                 commands::command_loop_pass();
             });
    EXPECT_EQ(screen_row(23), "Talk") << "the rest of the block was shown in Talk";
    EXPECT_EQ(screen_row(24), "");
}

// ---- The far end or the line going away ----

TEST_F(Endings, a_far_end_that_goes_away_ends_a_transfer_at_once) {
    const Bytes file = random_bytes(3000, 208);
    const struct {
        const char* what;
        Peer::Kind kind;
        bool sending;
        const char* outcome;
    } cases[] = {
        {"a socket's peer, while sending", Peer::Kind::socket, true, "Not sent: S.BIN: the peer went away"},
        {"a socket's peer, while receiving", Peer::Kind::socket, false, "Not stored: R.BIN: the peer went away"},
        // A pty may come back with the same far end; one over the test's descriptor cannot.
        {"a pty's far end, while sending", Peer::Kind::pty, true,
         "Not sent: S.BIN: the line went down during the transfer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer.reopen(c.kind);
        transfer::set_timeout_ms(c.kind == Peer::Kind::pty ? 300 : 5000);
        prepare_send(file);
        Clock::time_point gone{};
        testing::internal::CaptureStderr();
        run_both(
            [&] {
                const int fd = peer.fd();
                if (c.sending) {
                    far_read(fd, 2);
                    far_write(fd, {GO_BYTE});
                    far_read(fd, 6);
                    far_write(fd, {GO_BYTE});
                    far_read(fd, 1007);
                } else {
                    far_read(fd, 1);
                    far_write(fd, name_message("R.BIN"));
                    far_read(fd, 1);
                    const Bytes block = block_message(file, 0, 1000);
                    far_write(fd, Bytes(block.begin(), block.begin() + 400));
                }
                gone = Clock::now();
                peer.hang_up();
            },
            [&] {
                if (c.sending) {
                    transfer::send_file();
                } else {
                    transfer::receive_file();
                }
            });
        EXPECT_LT(ms_since(gone), AT_ONCE_MS);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("twinline: ") + c.outcome + "\n");
    }
}

TEST_F(Endings, a_sender_that_goes_away_right_after_its_end_mark_has_sent_the_whole_file) {
    // A far end that exits once it has sent the end mark (a DOS program in an emulator closes
    // the connection as it leaves): the file is whole, and stored.
    const Bytes file = random_bytes(1500, 217);
    testing::internal::CaptureStderr();
    run_both(
        [&] {
            const int fd = peer.fd();
            far_read(fd, 1);
            far_write(fd, name_message("R.BIN"));
            for (size_t at = 0; at < file.size(); at += 1000) {
                far_read(fd, 1);
                far_write(fd, block_message(file, at, std::min<size_t>(1000, file.size() - at)));
                far_read(fd, 1);
            }
            far_read(fd, 1);
            far_write(fd, {END_BYTE});
            peer.hang_up();
        },
        [] { transfer::receive_file(); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file("R.BIN"), file);
}

TEST_F(Endings, a_send_announced_right_after_the_end_mark_ends_this_receive_and_starts_the_next) {
    // A far end whose keys come from a script announces its next Send with its end mark: the
    // file is stored, and Talk takes the announcement. A block whose start was damaged into an
    // end mark looks the same at first, but its bytes go on coming: refused and sent again.
    const Bytes first = random_bytes(1500, 221), second = random_bytes(700, 222);
    const Bytes damaged_start = [] {
        Bytes block = block_message(random_bytes(256, 223), 0, 256);
        block[0] = END_BYTE; // 0D 00 01 and 256 more bytes
        return block;
    }();
    FarSender sender{.file = first, .announce = false, .end = {END_BYTE, 0x00, 0x01}};
    sender.block = [&](int n, Bytes block) {
        if (n == 1) return Pieces{{0, damaged_start}};
        return Pieces{{0, std::move(block)}};
    };
    testing::internal::CaptureStderr();
    run_both([&] { sender.play([&] { return peer.fd(); }); }, [] { transfer::receive_file(); });
    EXPECT_EQ(read_file("R.BIN"), first);
    EXPECT_EQ(sender.verdicts, (Bytes{GO_BYTE, RESEND_BYTE, GO_BYTE}));
    FarSender next{.file = second, .name = "N.BIN", .announce = false};
    run_both([&] { next.play([&] { return peer.fd(); }); },
             [] {
                 type_keys("Talk\r");
                 commands::command_loop_pass();
             });
    EXPECT_EQ(read_file("N.BIN"), second);
    const std::string captured = testing::internal::GetCapturedStderr();
    EXPECT_EQ(captured.find("Not stored"), std::string::npos) << captured;
}

TEST_F(Endings, after_its_end_mark_a_sender_keeps_the_line_quiet_before_its_next_byte) {
    // The receiver takes an end mark for one only after quiet: a script's next keys (Talk, or
    // the next Send's announcement) must not come sooner. The prompt itself comes at once.
    prepare_send(random_bytes(1500, 224));
    Clock::time_point end_mark_came{}, next_byte_came{};
    run_both(
        [&] {
            const int fd = peer.fd();
            far_read(fd, 2);
            far_write(fd, {GO_BYTE});
            far_read(fd, 6);
            far_write(fd, {GO_BYTE});
            far_read(fd, 1007);
            far_write(fd, {GO_BYTE, GO_BYTE});
            far_read(fd, 507);
            far_write(fd, {GO_BYTE, GO_BYTE});
            EXPECT_EQ(far_read(fd, 1), Bytes{END_BYTE});
            end_mark_came = Clock::now();
            EXPECT_EQ(far_read(fd, 1), Bytes{'k'});
            next_byte_came = Clock::now();
        },
        [] {
            transfer::send_file();
            const auto returned = Clock::now();
            type_keys("k\x1b");
            commands::cmd_talk();
            EXPECT_LT(ms_since(returned), 1000);
        });
    const auto quiet_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(next_byte_came - end_mark_came).count();
    EXPECT_GE(quiet_ms, transfer::quiet_period_ms() - 10);
}

TEST_F(Endings, a_sender_that_pauses_inside_its_resends_gets_them_through) {
    // A sender that streams its blocks but pauses inside every block after a refusal (a PC
    // reading its file again from a slow disk): the silence the receiver learnt from the first
    // blocks is too short for those, and refusing them all would end the transfer.
    const Bytes file = random_bytes(6000, 218);
    FarSender sender{.file = file, .announce = false, .block = [](int n, Bytes block) {
                         if (n == 2) {
                             block[100] ^= 0x01;
                             return Pieces{{0, std::move(block)}};
                         }
                         if (n < 2) return Pieces{{0, std::move(block)}};
                         const Bytes rest(block.begin() + 500, block.end());
                         block.resize(500);
                         return Pieces{{0, std::move(block)}, {250, rest}};
                     }};
    testing::internal::CaptureStderr();
    run_both([&] { sender.play([&] { return peer.fd(); }); }, [] { transfer::receive_file(); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file("R.BIN"), file);
}

// A pty line reached through a link, as the cable gives it: the far end can unplug it (the pty
// goes, the link points nowhere) and plug in a new one, which the line opens by the link.
class ReplugLine {
public:
    explicit ReplugLine(const fs::path& directory) : link_(directory / "LINE") {
        test_support::reset_virtual_pc();
        plug();
        std::string error;
        line_ = platform::open_host_line(link_.string(), platform::uart_com1(), error);
        EXPECT_TRUE(line_) << error;
        serial::serial_open(0, 9600, 8, 'N', 1, 1024);
    }
    ~ReplugLine() {
        line_.reset();
        test_support::reset_virtual_pc();
    }
    int fd() const { return master_.get(); }
    void unplug() {
        point_link_at(link_.string() + ".nowhere"); // first, so the freed pty cannot be taken
        master_.reset();
    }
    void plug() {
        int master = -1;
        int slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        char name[128] = {};
        ptsname_r(master, name, sizeof name);
        close(slave);
        master_.reset(master);
        point_link_at(name);
    }

private:
    void point_link_at(const std::string& target) {
        const std::string fresh = link_.string() + ".new";
        std::remove(fresh.c_str());
        ASSERT_EQ(symlink(target.c_str(), fresh.c_str()), 0);
        ASSERT_EQ(rename(fresh.c_str(), link_.c_str()), 0);
    }

    fs::path link_;
    platform::UniqueFd master_;
    platform::HostLinePtr line_;
};

TEST_F(Endings, a_line_that_goes_away_and_comes_back_goes_on_where_nothing_was_lost) {
    const Bytes file = random_bytes(3000, 209);
    ReplugLine line(directory.path());
    transfer::set_timeout_ms(2000);
    // The receiver was inside a block: it refuses it once the line is back, and gets it again.
    FarSender sender{.file = file, .announce = false, .block = [&](int n, Bytes block) {
                         if (n != 1) return Pieces{{0, std::move(block)}};
                         far_write(line.fd(), Bytes(block.begin(), block.begin() + 400));
                         sleep_ms(5); // the line goes in the middle of the block
                         line.unplug();
                         sleep_ms(200);
                         line.plug();
                         return Pieces{};
                     }};
    testing::internal::CaptureStderr();
    run_both([&] { sender.play([&] { return line.fd(); }); }, [] { transfer::receive_file(); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file("R.BIN"), file);
    EXPECT_EQ(sender.verdicts, (Bytes{GO_BYTE, RESEND_BYTE, GO_BYTE, GO_BYTE}));
}

TEST_F(Endings, a_send_over_a_line_that_goes_away_goes_on_where_nothing_was_lost_and_else_says_so) {
    const Bytes file = random_bytes(2500, 210);
    const struct {
        const char* what;
        bool unplugged_at_start; // the announcement goes into a dead line
        Bytes answer_after;      // the answer to block 0 once the line is back (empty: normal)
        const char* outcome;     // nullptr: sent, and the far end has the file
    } cases[] = {
        {"the announcement into a dead line goes again when the line comes", true, {}, nullptr},
        {"a receiver that was inside the block refuses it once the line is back", false, {RESEND_BYTE, GO_BYTE}, nullptr},
        {"a receiver that was not stops", false, {CAN_BYTE}, "Not sent: S.BIN: the line went down during the transfer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReplugLine line(directory.path());
        transfer::set_timeout_ms(2000);
        prepare_send(file);
        if (c.unplugged_at_start) line.unplug();
        FarReceiver receiver;
        receiver.verdict = [&](int n, bool ok) {
            if (n == 0 && !c.answer_after.empty()) return c.answer_after[0];
            return ok ? GO_BYTE : RESEND_BYTE;
        };
        receiver.answer = [&](int n, uint8_t v) {
            if (n != 0 || c.answer_after.empty()) return Pieces{{0, {v, GO_BYTE}}};
            line.unplug();
            sleep_ms(200);
            line.plug();
            return Pieces{{0, c.answer_after}};
        };
        testing::internal::CaptureStderr();
        const auto start = Clock::now();
        run_both(
            [&] {
                if (c.unplugged_at_start) {
                    sleep_ms(300);
                    line.plug();
                }
                receiver.play([&] { return line.fd(); });
            },
            [] { transfer::send_file(); });
        EXPECT_LT(ms_since(start), 6000) << "waited for the long time-out";
        const std::string captured = testing::internal::GetCapturedStderr();
        if (c.outcome == nullptr) {
            EXPECT_EQ(captured, "");
            EXPECT_EQ(receiver.kept, file);
            EXPECT_EQ(receiver.last, END_BYTE);
        } else {
            EXPECT_EQ(captured, std::string("twinline: ") + c.outcome + "\n");
        }
    }
}

// ---- Limits on refusals ----

TEST_F(Endings, a_block_refused_a_hundred_times_ends_the_send) {
    prepare_send(random_bytes(1500, 211));
    FarReceiver receiver{.verdict = [](int, bool) { return RESEND_BYTE; }};
    testing::internal::CaptureStderr();
    run_both([&] { receiver.play([&] { return peer.fd(); }); }, [] { transfer::send_file(); });
    EXPECT_EQ(receiver.answers, 100);
    EXPECT_EQ(receiver.last, CAN_BYTE) << "the stop mark where the 101st would start";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "twinline: Not sent: S.BIN: the same block was refused 100 times\n");
}

TEST_F(Endings, a_hundred_damaged_blocks_in_a_row_end_the_receive) {
    const Bytes file = random_bytes(1500, 212);
    FarSender sender{.file = file, .announce = false, .block = [](int, Bytes block) {
                         block[5] ^= 0x01;
                         return Pieces{{0, std::move(block)}};
                     }};
    testing::internal::CaptureStderr();
    run_both([&] { sender.play([&] { return peer.fd(); }); }, [] { transfer::receive_file(); });
    EXPECT_EQ(sender.verdicts, Bytes(99, RESEND_BYTE) + Bytes{CAN_BYTE}) << "the stop mark in place of the 100th";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "twinline: Not stored: R.BIN: 100 blocks in a row arrived damaged\n");
    EXPECT_TRUE(directory_names().empty());
}

// ---- A silence the status line shows ----

std::vector<std::string>* logged = nullptr;

TEST_F(Endings, a_wait_past_three_seconds_shows_the_silence_instead_of_a_frozen_rate) {
    transfer::set_timeout_ms(1000); // the verdict waits up to 12 s
    prepare_send(random_bytes(1500, 213));
    std::vector<std::string> lines;
    logged = &lines;
    platform::status_log_to([](std::string_view line) { logged->emplace_back(line); });
    FarReceiver receiver{.answer = [](int n, uint8_t v) { return Pieces{{n == 0 ? 4200 : 0, {v, GO_BYTE}}}; }};
    run_both([&] { receiver.play([&] { return peer.fd(); }); }, [] { transfer::send_file(); });
    platform::status_log_to(nullptr);
    EXPECT_EQ(receiver.kept, read_file("S.BIN"));
    const auto shown = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(shown("no answer for 3 s")) << testing::PrintToString(lines);
    EXPECT_FALSE(shown("no answer for 2 s")) << "shown before 3 s";
}

// ---- One extra byte near a verdict, or behind a block ----

// Where the far end puts one byte of its own.
enum class Extra { behind_the_grant_before, ahead_of_the_verdict, between_verdict_and_grant, behind_the_grant };

const char* extra_name(Extra at) {
    switch (at) {
    case Extra::behind_the_grant_before: return "2 ms behind the grant before it";
    case Extra::ahead_of_the_verdict: return "ahead of the verdict";
    case Extra::between_verdict_and_grant: return "between the verdict and its grant";
    case Extra::behind_the_grant: return "right behind the grant";
    }
    return "";
}

constexpr uint8_t EXTRA_BYTES[] = {GO_BYTE, RESEND_BYTE, CAN_BYTE, END_BYTE, 'q'};

TEST_F(Endings, one_extra_byte_near_a_verdict_never_loses_or_doubles_a_block_unsaid) {
    const Bytes file = random_bytes(6000, 214);
    constexpr int REFUSED = 3; // the answer that refuses its block, once
    for (const Peer::Kind kind : {Peer::Kind::socket, Peer::Kind::pty}) {
        for (const int with : {REFUSED, REFUSED - 2}) { // beside a refusal, and beside an acceptance
            for (const Extra at : {Extra::behind_the_grant_before, Extra::ahead_of_the_verdict,
                                   Extra::between_verdict_and_grant, Extra::behind_the_grant}) {
                for (const uint8_t extra : EXTRA_BYTES) {
                    SCOPED_TRACE(std::string(kind == Peer::Kind::socket ? "socket, " : "pty, ") + extra_name(at) +
                                 (with == REFUSED ? " of a refusal" : " of an acceptance") + ", byte " +
                                 std::to_string(extra));
                    peer.reopen(kind);
                    prepare_send(file);
                    FarReceiver receiver;
                    receiver.verdict = [](int n, bool ok) { return ok && n != REFUSED ? GO_BYTE : RESEND_BYTE; };
                    receiver.answer = [&](int n, uint8_t v) {
                        // Behind the grant before the answer `with`, or with that answer.
                        if (n != (at == Extra::behind_the_grant_before ? with - 1 : with)) return Pieces{{0, {v, GO_BYTE}}};
                        switch (at) {
                        case Extra::behind_the_grant_before: return Pieces{{0, {v, GO_BYTE}}, {2, {extra}}};
                        case Extra::ahead_of_the_verdict: return Pieces{{0, {extra, v, GO_BYTE}}};
                        case Extra::between_verdict_and_grant: return Pieces{{0, {v, extra, GO_BYTE}}};
                        case Extra::behind_the_grant: return Pieces{{0, {v, GO_BYTE, extra}}};
                        }
                        return Pieces{};
                    };
                    testing::internal::CaptureStderr();
                    run_both([&] { receiver.play([&] { return peer.fd(); }); }, [] { transfer::send_file(); });
                    const std::string said = testing::internal::GetCapturedStderr();
                    const bool warned = said.find("the copy may differ") != std::string::npos ||
                                        said.find("Not sent:") != std::string::npos;
                    if (!warned) {
                        EXPECT_EQ(said, "");
                        EXPECT_EQ(receiver.kept, file) << "a block lost or doubled, and nothing said";
                    }
                    EXPECT_NE(receiver.last, -1) << "the sender neither ended nor stopped";
                }
            }
        }
    }
}

TEST_F(Endings, one_extra_byte_behind_a_block_never_costs_the_file_even_on_a_long_round_trip) {
    const Bytes file = random_bytes(5000, 215);
    for (const Peer::Kind kind : {Peer::Kind::socket, Peer::Kind::pty}) {
        // A sender that takes longer to answer a grant than the quiet period: an extra end
        // mark behind a block would otherwise be the end before the next block can come.
        for (const int turnaround_ms : {0, 150}) {
            for (const uint8_t extra : EXTRA_BYTES) {
                SCOPED_TRACE(std::string(kind == Peer::Kind::socket ? "socket, " : "pty, ") + "turnaround " +
                             std::to_string(turnaround_ms) + " ms, byte " + std::to_string(extra));
                peer.reopen(kind);
                FarSender sender{.file = file, .announce = false, .turnaround_ms = turnaround_ms,
                                 .block = [&](int n, Bytes block) {
                                     if (n != 2) return Pieces{{0, std::move(block)}};
                                     return Pieces{{0, std::move(block)}, {2, {extra}}};
                                 }};
                testing::internal::CaptureStderr();
                run_both([&] { sender.play([&] { return peer.fd(); }); }, [] { transfer::receive_file(); });
                EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
                EXPECT_EQ(read_file("R.BIN"), file);
                fs::remove("R.BIN");
            }
        }
    }
}

TEST_F(Endings, a_sender_that_answers_sooner_than_it_used_to_is_not_taken_for_noise) {
    // A slow round trip first (a far end whose line or program adds time), then answers as soon
    // as it is granted (it read ahead): each block start is the sender's, however soon it comes.
    const Bytes file = random_bytes(9000, 216);
    FarSender sender{.file = file, .announce = false, .turnaround_ms = 60, .quick_from = 4};
    testing::internal::CaptureStderr();
    run_both([&] { sender.play([&] { return peer.fd(); }); }, [] { transfer::receive_file(); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file("R.BIN"), file);
    EXPECT_EQ(sender.verdicts, Bytes(9, GO_BYTE)) << "a good block was refused";
}

} // namespace
} // namespace transfer_test
