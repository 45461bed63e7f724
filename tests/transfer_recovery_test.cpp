// Both sides on a line that loses, damages, adds or delays the byte in question, against a
// scripted far end: what each refuses, resends, waits for and reports, Escape at either end,
// and noise in Talk. Time-outs are short here, so every case ends in well under a few seconds.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "commands/commands.h"
#include "virtual_pc/clock.h"
#include "virtual_pc/keyboard.h"
#include "serial/serial_line.h"
#include "transfer_fixture.h"

namespace transfer_test {
namespace {

using transfer::CAN_BYTE;
using transfer::END_BYTE;
using transfer::GO_BYTE;
using transfer::RESEND_BYTE;

class Recovery : public TransferTest {
protected:
    static constexpr int64_t TIMEOUT_MS = 400;
    Recovery() { transfer::set_timeout_ms(TIMEOUT_MS); }
    ~Recovery() override { transfer::set_timeout_ms(5000); }

    // What the line carried to the far end within `milliseconds`, whatever its size.
    Bytes take_for(int milliseconds) { return peer.receive_for(milliseconds); }
};

// ---- The receiver against a sender whose transmissions the line changes ----

class ReceiverRecovery : public Recovery {
protected:
    // Plays a sender of `file`: each transmission goes through `line`, which may change it, and
    // the receiver's verdicts are collected, one per transmission.
    Bytes play(const Bytes& file, const std::function<Bytes(size_t block, int transmission, Bytes)>& line) {
        Bytes verdicts;
        EXPECT_EQ(receive_byte(), GO_BYTE) << "name grant";
        send(name_message("R.BIN"));
        for (size_t block = 0; block < block_count(file.size()); ++block) {
            for (int transmission = 0; transmission < 4; ++transmission) {
                EXPECT_EQ(receive_byte(), GO_BYTE) << "grant before block " << block;
                send(line(block, transmission, block_message(file, block * 1000, block_length(file.size(), block))));
                verdicts.push_back(receive_byte());
                if (verdicts.back() != RESEND_BYTE) break;
            }
        }
        EXPECT_EQ(receive_byte(), GO_BYTE) << "grant before the end";
        send({END_BYTE});
        EXPECT_TRUE(line_stays_quiet()) << "bytes after the end";
        return verdicts;
    }

    // The far end's opening: the name R.BIN when granted, then the first 1000 bytes of `file`
    // as a block, accepted and the next one granted.
    void send_name_and_first_block(const Bytes& file) {
        EXPECT_EQ(receive_byte(), GO_BYTE);
        send(name_message("R.BIN"));
        EXPECT_EQ(receive_byte(), GO_BYTE);
        send(block_message(file, 0, 1000));
        EXPECT_EQ(receive(2), (Bytes{GO_BYTE, GO_BYTE}));
    }
};

TEST_F(ReceiverRecovery, a_block_cut_short_padded_or_damaged_is_refused_once_and_its_resend_stored) {
    const Bytes file = random_bytes(2500, 101);
    using Change = std::function<void(Bytes&)>;
    const struct {
        const char* what;
        size_t block;
        Change change;
    } cases[] = {
        {"count cut short", 1, [](Bytes& m) { m.resize(2); }},
        {"data cut short", 1, [](Bytes& m) { m.resize(3 + 500); }},
        {"checksum cut short", 1, [](Bytes& m) { m.pop_back(); }},
        {"one data byte lost", 1, [](Bytes& m) { m.erase(m.begin() + 3 + 700); }},
        {"an extra byte inside the data", 1, [](Bytes& m) { m.insert(m.begin() + 3 + 400, 0x5A); }},
        {"an extra byte inside the checksum", 1, [](Bytes& m) { m.insert(m.end() - 2, 0x00); }},
        {"a damaged block start", 1, [](Bytes& m) { m[0] ^= 0x01; }},
        {"a lost block start", 1, [](Bytes& m) { m.erase(m.begin()); }},
        {"count damaged downwards (1000 to 488)", 1, [](Bytes& m) { m[2] ^= 0x02; }},
        {"count damaged upwards (500 to 508): its bytes are not waited for", 2, [](Bytes& m) { m[1] ^= 0x08; }},
        {"count damaged above 1000", 2, [](Bytes& m) { m[2] ^= 0x80; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes verdicts;
        run_both(
            [&] {
                verdicts = play(file, [&](size_t block, int transmission, Bytes message) {
                    if (block == c.block && transmission == 0) c.change(message);
                    return message;
                });
            },
            [] { transfer::receive_file(); });
        // One refusal, of the changed block, and every other verdict an acceptance.
        Bytes expected;
        for (size_t block = 0; block < block_count(file.size()); ++block) {
            if (block == c.block) expected.push_back(RESEND_BYTE);
            expected.push_back(GO_BYTE);
        }
        EXPECT_EQ(verdicts, expected);
        EXPECT_EQ(read_file("R.BIN"), file);
        fs::remove("R.BIN");
    }
}

TEST_F(ReceiverRecovery, a_sender_that_pauses_inside_its_blocks_is_given_its_pauses) {
    // An old PC reading a floppy pauses inside blocks; a pause shorter than the time-out is no loss.
    transfer::set_timeout_ms(1000);
    serial::uart_program(0, serial::serial_divisor(115200), 8, 'N', 1);
    const Bytes file = random_bytes(5000, 102);
    Bytes verdicts;
    run_both(
        [&] {
            verdicts = play(file, [&](size_t, int, Bytes message) {
                send(Bytes(message.begin(), message.begin() + 500));
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                return Bytes(message.begin() + 500, message.end());
            });
        },
        [] { transfer::receive_file(); });
    EXPECT_EQ(verdicts, Bytes(5, GO_BYTE));
    EXPECT_EQ(read_file("R.BIN"), file);
}

TEST_F(ReceiverRecovery, a_paced_sender_is_read_in_few_waits_and_a_byte_it_lost_is_still_refused) {
    // A line that brings a block at its speed lets the receiver sleep through most of it instead
    // of waking for every piece; a byte lost on such a line must still cost only a resend.
    serial::uart_program(0, serial::serial_divisor(115200), 8, 'N', 1);
    const Bytes file = random_bytes(6000, 104);
    WaitCount counted;
    // As a line at 115200 baud brings them: about 12 bytes a millisecond.
    const auto send_paced = [&](const Bytes& message) {
        for (size_t done = 0; done < message.size(); done += 12) {
            const size_t end = std::min(message.size(), done + 12);
            send(Bytes(message.begin() + static_cast<std::ptrdiff_t>(done), message.begin() + static_cast<std::ptrdiff_t>(end)));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    Bytes verdicts;
    run_both(
        [&] {
            verdicts = play(file, [&](size_t block, int transmission, Bytes message) {
                if (block == 4 && transmission == 0) message.erase(message.begin() + 3 + 600);
                send_paced(Bytes(message.begin(), message.end() - 1));
                return Bytes(message.end() - 1, message.end());
            });
        },
        [] { transfer::receive_file(); });
    EXPECT_EQ(verdicts, (Bytes{GO_BYTE, GO_BYTE, GO_BYTE, GO_BYTE, RESEND_BYTE, GO_BYTE, GO_BYTE}));
    EXPECT_EQ(read_file("R.BIN"), file);
    // Waking for each piece would take some 85 waits a block, seven transmissions in all.
    EXPECT_LT(counted.waits, 7 * 85 / 2) << "waits while receiving";
}

TEST_F(ReceiverRecovery, at_a_block_start_it_waits_the_long_time_then_reports_the_break) {
    transfer::set_timeout_ms(100); // the long wait is 1.2 s
    const Bytes file = random_bytes(1000, 103);
    const struct {
        const char* what;
        int pause_ms;       // before the end mark
        const char* outcome; // nullptr: stored
    } cases[] = {
        {"a sender slower than the short time-out is waited for", 700, nullptr},
        {"a sender silent past the long time-out", 2500,
         "Not stored: R.BIN: the transfer broke off after 1000 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        run_both(
            [&] {
                send_name_and_first_block(file);
                std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
                send({END_BYTE});
            },
            [] { transfer::receive_file(); });
        const std::string captured = testing::internal::GetCapturedStderr();
        if (c.outcome == nullptr) {
            EXPECT_EQ(read_file("R.BIN"), file);
            EXPECT_EQ(captured, "");
        } else {
            EXPECT_EQ(screen_row(24), c.outcome);
            EXPECT_TRUE(directory_names().empty());
        }
        fs::remove("R.BIN");
    }
}

TEST_F(ReceiverRecovery, escape_abandons_a_receive_within_a_second_tells_the_sender_and_keeps_the_old_file) {
    const Bytes old_contents = random_bytes(700, 104);
    const Bytes file = random_bytes(3000, 105);
    write_file("R.BIN", old_contents);
    TypedKeys keys;
    Clock::time_point typed{};
    Clock::time_point returned{};
    testing::internal::CaptureStderr();
    run_both(
        [&] {
            send_name_and_first_block(file);
            // Half a block, then the line stalls inside it; the user gives up.
            const Bytes second = block_message(file, 1000, 1000);
            send(Bytes(second.begin(), second.begin() + 400));
            typed = Clock::now();
            keys.type(0x1B);
            EXPECT_EQ(receive_byte(), CAN_BYTE) << "the receiver's stop mark, in place of its verdict";
            EXPECT_TRUE(line_stays_quiet(300)) << "more than the stop mark";
        },
        [&] {
            transfer::set_timeout_ms(0); // no time-out: only the key ends this wait
            transfer::receive_file();
            returned = Clock::now();
        });
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returned - typed).count(), 1000);
    EXPECT_EQ(screen_row(24), "Abandoned: R.BIN");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "twinline: Abandoned: R.BIN\n");
    EXPECT_EQ(read_file("R.BIN"), old_contents);
    EXPECT_EQ(directory_names(), std::vector<std::string>{"R.BIN"}) << "a temporary file was left";
}

TEST_F(ReceiverRecovery, noise_in_talk_returns_to_ready_with_a_line_that_says_so) {
    const struct {
        const char* what;
        Bytes noise;
        Bytes after_grant; // sent once the receiving end has granted a name
        const char* outcome;
        Bytes answer; // what the receiving end sent
    } cases[] = {
        {"a lone NUL", {0x00}, {}, "Not stored: nothing followed the announcement", {}},
        {"a NUL and one more byte", {0x00, 0x41}, {}, "Not stored: no name came after the announcement", {GO_BYTE}},
        // Part of a name shows a sender there, which the stop mark ends at once.
        {"a NUL, a byte and a name that never ends", {0x00, 0x01}, {'A', 'B'},
         "Not stored: AB: the name did not arrive whole", {GO_BYTE, CAN_BYTE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (char key : std::string("Talk\r")) platform::keyboard_push({static_cast<uint8_t>(key), 0});
        Bytes answer;
        testing::internal::CaptureStderr();
        run_both(
            [&] {
                send(c.noise);
                // A byte after the NUL is taken as the announcement's tail: a name grant follows.
                answer = c.noise.size() > 1 ? receive(1) : Bytes{};
                send(c.after_grant);
                answer = answer + take_for(TIMEOUT_MS + 300);
            },
            [] { commands::command_loop_pass(); });
        (void)testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(screen_row(24), c.outcome);
        EXPECT_EQ(commands::incoming_transfer, 0);
        EXPECT_TRUE(directory_names().empty());
    }
}

// ---- The sender against a receiver whose answers the line loses, adds or delays ----

class SenderRecovery : public Recovery {
protected:
    // A receiver of the format that checks every message, with `before_grant(n)` run before
    // the n-th grant (0: the name grant) and `before_verdict(n)` before the n-th verdict;
    // either returns false to leave that byte out, as a line that lost it.
    struct Script {
        Bytes file;
        std::function<bool(int)> before_grant = [](int) { return true; };
        std::function<bool(int)> before_verdict = [](int) { return true; };
    };

    Bytes play(const Script& script) {
        Bytes wire = receive(2);
        int grants = 0;
        auto grant = [&] {
            if (script.before_grant(grants++)) send({GO_BYTE});
        };
        grant();
        wire = wire + receive(6);
        for (size_t block = 0; block < block_count(script.file.size()); ++block) {
            grant();
            wire = wire + receive(7 + block_length(script.file.size(), block));
            if (script.before_verdict(static_cast<int>(block))) send({GO_BYTE});
        }
        grant();
        wire = wire + receive(1);
        EXPECT_TRUE(line_stays_quiet()) << "bytes after the end";
        return wire;
    }

    Bytes send_file_with(const Script& script) {
        write_file("S.BIN", script.file);
        std::strcpy(transfer::local_name, "S.BIN");
        std::strcpy(transfer::remote_name, "R.BIN");
        Bytes wire;
        run_both([&] { wire = play(script); }, [] { transfer::send_file(); });
        return wire;
    }

    static Bytes clean_wire(const Bytes& file) {
        Bytes wire = Bytes{0x00, 0x01} + name_message("R.BIN");
        for (size_t block = 0; block < block_count(file.size()); ++block)
            wire = wire + block_message(file, block * 1000, block_length(file.size(), block));
        return wire + Bytes{END_BYTE};
    }
};

TEST_F(SenderRecovery, lost_late_and_stray_answers_cost_time_not_the_transfer) {
    const Bytes file = random_bytes(3500, 111);
    const struct {
        const char* what;
        int64_t timeout_ms;
        Script script;
        int64_t at_least_ms; // the whole exchange
        bool doubt = false;  // a grant missing after a verdict: that verdict may have been lost
    } cases[] = {
        {"a lost first grant costs one time-out", 400,
         {.file = file, .before_grant = [](int n) { return n != 1; }}, 400},
        {"a lost grant costs one time-out", 400,
         {.file = file, .before_grant = [](int n) { return n != 2; }}, 400, true},
        {"a lost grant before the end mark costs one time-out", 400,
         {.file = file, .before_grant = [](int n) { return n != 5; }}, 400, true},
        {"a 3 s verdict is waited for", 1000,
         {.file = file, .before_verdict = [](int n) {
              if (n == 1) std::this_thread::sleep_for(std::chrono::seconds(3));
              return true;
          }},
         3000},
        {"a peer that enters Talk late is waited for", 100,
         {.file = file, .before_grant = [](int n) {
              if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2000));
              return true;
          }},
         2000},
        {"a '!' typed in Talk just as the Send began is no name grant", 400,
         {.file = file, .before_grant = [this](int n) {
              if (n == 0) {
                  send({GO_BYTE}); // the stray one; the real one follows
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
              return true;
          }},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        transfer::set_timeout_ms(c.timeout_ms);
        const auto start = Clock::now();
        testing::internal::CaptureStderr();
        const Bytes wire = send_file_with(c.script);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  c.doubt ? "twinline: Sent S.BIN: the line damaged 1 verdict; the copy may differ\n" : "");
        EXPECT_GE(ms_since(start), c.at_least_ms);
        EXPECT_EQ(wire, clean_wire(file));
        EXPECT_EQ(screen_row(23), "3500");
    }
}

TEST_F(SenderRecovery, a_late_verdict_is_slept_through_not_polled_for) {
    // A wait ends when a byte or a key comes, so waking on a timer while the peer is silent
    // only costs processor time: on a slow line every block would wake the sender many times.
    WaitCount counted;
    const Bytes file = random_bytes(1500, 113);
    const Bytes wire = send_file_with({.file = file, .before_verdict = [](int n) {
                                           if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                                           return true;
                                       }});
    EXPECT_EQ(wire, clean_wire(file));
    // Woken every tenth of a second it would take at least 15.
    EXPECT_LT(counted.waits, 12) << "waits while sending";
}

TEST_F(SenderRecovery, a_sender_that_stops_sends_the_stop_mark_where_a_block_would_start) {
    const Bytes file = random_bytes(2500, 112);
    write_file("S.BIN", file);
    std::strcpy(transfer::local_name, "S.BIN");
    std::strcpy(transfer::remote_name, "R.BIN");
    const struct {
        const char* what;
        bool escape;         // the user gives up; otherwise no verdict ever comes
        const char* outcome;
    } cases[] = {
        {"Escape while it waits for a verdict", true, "Abandoned: Send S.BIN"},
        {"no verdict within the long time-out", false, "Not sent: S.BIN: no answer from the peer after 1000 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        transfer::set_timeout_ms(100); // the long wait is 1.2 s
        TypedKeys keys;
        Bytes after_block;
        int64_t waited_ms = 0;
        testing::internal::CaptureStderr();
        run_both(
            [&] {
                EXPECT_EQ(receive(2), (Bytes{0x00, 0x01}));
                send({GO_BYTE});
                receive(6);
                send({GO_BYTE});
                receive(1007);
                send({GO_BYTE, GO_BYTE});
                receive(1007); // the second block; its verdict never comes
                const auto start = Clock::now();
                if (c.escape) keys.type(0x1B);
                after_block = receive(1);
                waited_ms = ms_since(start);
                EXPECT_TRUE(line_stays_quiet(300)) << "bytes after the stop mark";
            },
            [] { transfer::send_file(); });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("twinline: ") + c.outcome + "\n");
        EXPECT_EQ(after_block, Bytes{CAN_BYTE});
        EXPECT_EQ(screen_row(24), c.outcome);
        if (c.escape) {
            EXPECT_LT(waited_ms, 1000);
        } else {
            EXPECT_GE(waited_ms, 1000);
        }
    }
}

TEST_F(SenderRecovery, escape_before_the_peer_grants_withdraws_the_announcement_with_the_stop_mark) {
    write_file("S.BIN", random_bytes(10, 113));
    std::strcpy(transfer::local_name, "S.BIN");
    std::strcpy(transfer::remote_name, "R.BIN");
    transfer::set_timeout_ms(0); // the first grant has no time-out at all
    TypedKeys keys;
    Bytes wire;
    testing::internal::CaptureStderr();
    run_both(
        [&] {
            wire = receive(2);
            EXPECT_TRUE(line_stays_quiet(200));
            keys.type(0x1B);
            wire = wire + take_for(300);
        },
        [] { transfer::send_file(); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "twinline: Abandoned: Send S.BIN\n");
    EXPECT_EQ(wire, (Bytes{0x00, 0x01, CAN_BYTE})) << "the stop mark goes where the name would";
    EXPECT_EQ(screen_row(24), "Abandoned: Send S.BIN");
}

// A script's keys are all meant, in order: an Escape behind other keys is for later (a Talk
// after the Send), so only one that is the next key abandons the Send, and the rest wait.
TEST_F(SenderRecovery, a_scripts_escape_abandons_a_send_only_as_its_next_key) {
    const Bytes file = random_bytes(1500, 114);
    write_file("S.BIN", file);
    const struct {
        const char* what;
        std::string keys; // queued when the Send begins
        bool abandoned;
        std::string left;
    } cases[] = {
        {"an Escape for a later Talk", "Talk\rhi\x1b", false, "Talk\rhi\x1b"},
        {"an Escape as the next key", "\x1bTalk\r", true, "Talk\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::strcpy(transfer::local_name, "S.BIN");
        std::strcpy(transfer::remote_name, "R.BIN");
        platform::keyboard_reset();
        platform::keyboard_set_source(platform::KeySource::scripted);
        for (char key : c.keys) platform::keyboard_push({static_cast<uint8_t>(key), 0});
        Bytes wire;
        testing::internal::CaptureStderr();
        run_both(
            [&] {
                wire = receive(2);
                if (c.abandoned) {
                    wire = wire + take_for(300);
                    return;
                }
                send({GO_BYTE});
                wire = wire + receive(6);
                for (size_t block = 0; block < 2; ++block) {
                    send({GO_BYTE});
                    wire = wire + receive(7 + block_length(file.size(), block));
                    send({GO_BYTE});
                }
                send({GO_BYTE});
                wire = wire + receive(1);
            },
            [] { transfer::send_file(); });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.abandoned ? "twinline: Abandoned: Send S.BIN\n" : "");
        const Bytes sent = Bytes{0x00, 0x01} + name_message("R.BIN") + block_message(file, 0, 1000) +
                           block_message(file, 1000, 500) + Bytes{END_BYTE};
        EXPECT_EQ(wire, c.abandoned ? (Bytes{0x00, 0x01, CAN_BYTE}) : sent);
        std::string left;
        while (platform::bios_key_available()) left += static_cast<char>(platform::bios_read_key().character);
        EXPECT_EQ(left, c.left);
    }
}

TEST(Keyboard, escape_among_the_waiting_keys_takes_it_and_those_before_it_and_keeps_the_rest) {
    test_support::reset_virtual_pc();
    for (uint8_t key : Bytes{'a', 'b', 0x1B, 'c'}) platform::keyboard_push({key, 0});
    EXPECT_TRUE(console::key_escape_waiting());
    EXPECT_EQ(console::key_poll(), 'c');
    EXPECT_FALSE(console::key_escape_waiting());
    platform::keyboard_push({'d', 0});
    EXPECT_FALSE(console::key_escape_waiting());
    EXPECT_EQ(console::key_poll(), 'd') << "type-ahead without Escape is kept for the prompt";
}

} // namespace
} // namespace transfer_test
