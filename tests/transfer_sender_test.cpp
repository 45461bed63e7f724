// The sending side against a scripted receiver on the far end of the line: the bytes it puts on
// the line, its waits for grants, its resends, the progress line, and the Send command's forms
// and the lines that are refused before it.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/commands.h"
#include "console/console.h"
#include "platform/files.h"
#include "serial/serial_line.h"
#include "backends/status_line.h"
#include "transfer_fixture.h"

namespace transfer_test {
namespace {

using transfer::GO_BYTE;
using transfer::RESEND_BYTE;

// How the scripted receiver answers.
struct ReceiverScript {
    std::string name{};           // the name the sender is expected to send
    size_t size = 0;              // the file's length
    Bytes verdicts{};             // one per block transmission; GO_BYTE past the end
    Bytes junk{};                 // sent before every grant: the sender must drop it and keep waiting
    bool check_waits = false;     // before every grant, check the sender sends nothing
    bool watch_progress = true;   // read the progress line after every verdict
};

struct ReceiverSaw {
    Bytes wire;                        // every byte the sender put on the line
    std::vector<std::string> progress; // the progress row after each verdict
};

class Sender : public TransferTest {
protected:
    void SetUp() override { console::screen_print("Ready"); }

    void grant(const ReceiverScript& script) {
        if (!script.junk.empty()) send(script.junk);
        if (script.check_waits) {
            EXPECT_TRUE(line_stays_quiet(50)) << "the sender did not wait for the grant";
        }
        send({GO_BYTE});
    }

    ReceiverSaw play_receiver(const ReceiverScript& script) {
        ReceiverSaw saw;
        saw.wire = receive(2);
        grant(script);
        saw.wire = saw.wire + receive(script.name.size() + 1);
        size_t position = 0;
        size_t transmission = 0;
        while (position < script.size) {
            grant(script);
            const size_t count = std::min<size_t>(transfer::BLOCK_SIZE, script.size - position);
            saw.wire = saw.wire + receive(7 + count);
            const uint8_t verdict = transmission < script.verdicts.size() ? script.verdicts[transmission] : GO_BYTE;
            ++transmission;
            const unsigned seen = recorder.frames();
            send({verdict});
            if (script.watch_progress) saw.progress.push_back(recorder.settled_after(seen));
            if (verdict != RESEND_BYTE) position += count;
        }
        grant(script);
        saw.wire = saw.wire + receive(1);
        EXPECT_TRUE(line_stays_quiet()) << "bytes after the end mark";
        return saw;
    }

    ReceiverSaw send_with(const std::string& local, const std::string& remote, const ReceiverScript& script) {
        std::strcpy(transfer::local_name, local.c_str());
        std::strcpy(transfer::remote_name, remote.c_str());
        ReceiverSaw saw;
        run_both([&] { saw = play_receiver(script); }, [] { transfer::send_file(); });
        return saw;
    }

    // What a correct sender puts on the line for `file` when the receiver answers `verdicts`.
    static Bytes expected_wire(const std::string& name, const Bytes& file, const Bytes& verdicts) {
        Bytes wire = Bytes{0x00, 0x01} + name_message(name);
        size_t position = 0;
        size_t transmission = 0;
        while (position < file.size()) {
            const size_t count = std::min<size_t>(transfer::BLOCK_SIZE, file.size() - position);
            wire = wire + block_message(file, position, count);
            const bool refused = transmission < verdicts.size() && verdicts[transmission] == RESEND_BYTE;
            ++transmission;
            if (!refused) position += count;
        }
        return wire + Bytes{transfer::END_BYTE};
    }
};

TEST_F(Sender, worked_example_puts_the_tables_3537_bytes_on_the_line) {
    write_file("A.TXT", Bytes(2500, 0x41));
    ReceiverScript script{.name = "A.TXT", .size = 2500, .verdicts = {GO_BYTE, RESEND_BYTE}};
    const ReceiverSaw saw = send_with("A.TXT", "A.TXT", script);

    const Bytes block_of_1000 = Bytes{0x21, 0xE8, 0x03} + Bytes(1000, 0x41) + Bytes{0xE8, 0xFD, 0x00, 0x00};
    const Bytes block_of_500 = Bytes{0x21, 0xF4, 0x01} + Bytes(500, 0x41) + Bytes{0xF4, 0x7E, 0x00, 0x00};
    const Bytes expected = Bytes{0x00, 0x01} + Bytes{0x41, 0x2E, 0x54, 0x58, 0x54, 0x00} + block_of_1000 +
                           block_of_1000 + block_of_1000 + block_of_500 + Bytes{0x0D};
    EXPECT_EQ(saw.wire.size(), 3537u);
    EXPECT_EQ(saw.wire, expected);
    EXPECT_EQ(saw.progress, (std::vector<std::string>{"1000", "1000", "2000", "2500"}));
    // The last value stays on its line; the cursor stands on a fresh line below it.
    EXPECT_EQ(screen_row(22), "Ready");
    EXPECT_EQ(screen_row(23), "2500");
    EXPECT_EQ(screen_row(24), "");
    EXPECT_EQ(console::screen_state().row, 24);
    EXPECT_EQ(console::screen_state().column, 0);
}

TEST_F(Sender, file_sizes_and_byte_values_go_out_as_blocks) {
    struct Case {
        const char* what;
        Bytes content;
        std::vector<std::string> progress;
        size_t literal_at; // from the first block message's start
        Bytes literal;
    };
    Bytes special;
    for (int i = 0; i < 1003; ++i) special.push_back(Bytes{0x00, 0x01, 0x0D, 0x21, 0x4E}[i % 5]);
    const Case cases[] = {
        {"0 bytes: name, then the end mark", {}, {}, 0, {0x0D}},
        {"1 byte", {0x4E}, {"1"}, 0, {0x21, 0x01, 0x00, 0x4E, 0x4E, 0x00, 0x00, 0x00}},
        {"1000 bytes: one block, count E8 03", random_bytes(1000, 1), {"1000"}, 1, {0xE8, 0x03}},
        {"1001 bytes: a second block of count 01 00", random_bytes(1001, 2), {"1000", "1001"}, 1008, {0x01, 0x00}},
        {"1000 bytes of FFh: checksum 18 E4 03 00", Bytes(1000, 0xFF), {"1000"}, 1003, {0x18, 0xE4, 0x03, 0x00}},
        {"protocol byte values are data", special, {"1000", "1003"}, 3, {0x00, 0x01, 0x0D, 0x21, 0x4E}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file("F.BIN", c.content);
        console::screen_print_line("Ready");
        const ReceiverSaw saw = send_with("F.BIN", "G.BIN", {.name = "G.BIN", .size = c.content.size()});
        EXPECT_EQ(saw.wire, expected_wire("G.BIN", c.content, {}));
        EXPECT_EQ(saw.progress, c.progress);
        const size_t first_block = 2 + std::strlen("G.BIN") + 1;
        ASSERT_GE(saw.wire.size(), first_block + c.literal_at + c.literal.size());
        EXPECT_EQ(Bytes(saw.wire.begin() + static_cast<long>(first_block + c.literal_at),
                        saw.wire.begin() + static_cast<long>(first_block + c.literal_at + c.literal.size())),
                  c.literal);
        // The progress line holds the last value, or stays empty for an empty file.
        EXPECT_EQ(screen_row(22), "Ready");
        EXPECT_EQ(screen_row(23), c.progress.empty() ? "" : c.progress.back());
        EXPECT_EQ(screen_row(24), "");
    }
}

TEST_F(Sender, a_block_refused_again_and_again_goes_out_unchanged_and_the_count_holds) {
    const Bytes file = random_bytes(2500, 3);
    write_file("R.BIN", file);
    const Bytes verdicts{GO_BYTE, RESEND_BYTE, RESEND_BYTE, RESEND_BYTE, GO_BYTE, RESEND_BYTE, GO_BYTE};
    const ReceiverSaw saw = send_with("R.BIN", "R.BIN", {.name = "R.BIN", .size = file.size(), .verdicts = verdicts});
    EXPECT_EQ(saw.wire, expected_wire("R.BIN", file, verdicts));
    EXPECT_EQ(saw.progress, (std::vector<std::string>{"1000", "1000", "1000", "1000", "2000", "2000", "2500"}));
    const std::string outcome = platform::status_now().left;
    EXPECT_EQ(outcome.rfind("sent R.BIN, 2500 bytes in ", 0), 0u) << outcome;
    EXPECT_TRUE(outcome.ends_with(" s, 4 resends")) << outcome; // under a second: no rate
}

TEST_F(Sender, every_block_refused_once_is_read_again_from_its_start) {
    // 200 blocks cross the boundaries of any read-ahead buffer up to 200 kB at many offsets.
    const Bytes file = random_bytes(200'000, 4);
    write_file("BIG.BIN", file);
    Bytes verdicts;
    for (size_t block = 0; block < block_count(file.size()); ++block) verdicts = verdicts + Bytes{RESEND_BYTE, GO_BYTE};
    const ReceiverSaw saw = send_with("BIG.BIN", "BIG.BIN",
                                      {.name = "BIG.BIN", .size = file.size(), .verdicts = verdicts, .watch_progress = false});
    EXPECT_EQ(saw.wire, expected_wire("BIG.BIN", file, verdicts));
}

TEST_F(Sender, bytes_other_than_go_are_dropped_while_it_waits_and_any_verdict_but_resend_accepts) {
    const Bytes file = random_bytes(2100, 5);
    write_file("W.BIN", file);
    // Junk before every grant (name, blocks, end) holds every protocol byte but GO_BYTE.
    const Bytes junk{0x00, 0x01, 0x0D, RESEND_BYTE, 0x41, 0xFF, 0x0A};
    const Bytes verdicts{'x', 0x00, RESEND_BYTE, 0x0D};
    const ReceiverSaw saw = send_with(
        "W.BIN", "W.BIN",
        {.name = "W.BIN", .size = file.size(), .verdicts = verdicts, .junk = junk, .check_waits = true});
    EXPECT_EQ(saw.wire, expected_wire("W.BIN", file, verdicts));
    EXPECT_EQ(saw.progress, (std::vector<std::string>{"1000", "2000", "2000", "2100"}));
    // Accepted as the format has it, but the user is told the copy may differ.
    EXPECT_EQ(screen_row(23), "2100");
    EXPECT_EQ(screen_row(24), "Sent W.BIN: the line damaged 3 verdicts; the copy may differ");
    EXPECT_TRUE(platform::failures_reported());
}

TEST_F(Sender, bytes_waiting_before_the_send_are_discarded_so_a_chat_bang_is_no_grant) {
    write_file("A.TXT", Bytes(10, 0x41));
    peer.send(std::string("hi!"));
    // The three chat bytes are in the receive buffer before the Send begins.
    peer.wait_until_buffered(3);

    const ReceiverSaw saw = send_with("A.TXT", "A.TXT", {.name = "A.TXT", .size = 10, .check_waits = true});
    EXPECT_EQ(saw.wire, expected_wire("A.TXT", Bytes(10, 0x41), {}));
}

TEST_F(Sender, send_command_needs_the_form_send_file_to_name) {
    write_file("A.TXT", random_bytes(1500, 6));
    write_file("a.txt", random_bytes(700, 7));
    std::filesystem::create_directory("SUB");
    ASSERT_EQ(mkfifo("FIFO", 0600), 0);
    struct Case {
        const char* what;
        std::vector<const char*> slots;
        int word_count;
        const char* sent_as; // nullptr: nothing goes to the line
        const char* complaint;
        bool names_kept = false; // refused before the names were taken from the line
    };
    const char* form = "twinline: Send needs the form: Send FILE to NAME\n";
    const Case cases[] = {
        {"TO in capitals", {"Send", "A.TXT", "TO", "B.TXT"}, 4, "B.TXT", ""},
        {"names keep their case", {"Send", "a.txt", "tO", "MiXed.Txt"}, 4, "MiXed.Txt", ""},
        {"no 'to'", {"Send", "A.TXT", "B.TXT"}, 3, nullptr, form, true},
        {"third word is not 'to'", {"Send", "A.TXT", "into", "B.TXT"}, 4, nullptr, form, true},
        {"a fourth slot left from an earlier line", {"Send", "A.TXT", "to", "OLD.TXT"}, 3, nullptr, form, true},
        // A name that held a space: neither end could store it as typed.
        {"five words", {"Send", "A.TXT", "to", "my", "file"}, 5, nullptr,
         "twinline: Not sent: names cannot hold spaces (Send FILE to NAME is four words)\n"},
        {"missing file", {"Send", "NOPE.TXT", "to", "B.TXT"}, 4, nullptr,
         "twinline: Not sent: NOPE.TXT: No such file or directory\n"},
        {"a directory", {"Send", "SUB", "to", "B.TXT"}, 4, nullptr, "twinline: Not sent: SUB: Is a directory\n"},
        // A FIFO would be read as an empty file, a device for ever.
        {"a FIFO", {"Send", "FIFO", "to", "B.TXT"}, 4, nullptr, "twinline: Not sent: FIFO: not a regular file\n"},
        {"a device", {"Send", "/dev/zero", "to", "B.TXT"}, 4, nullptr,
         "twinline: Not sent: /dev/zero: not a regular file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::strcpy(transfer::local_name, "PREVIOUS");
        std::strcpy(transfer::remote_name, "PREVIOUS");
        for (size_t slot = 0; slot < c.slots.size(); ++slot) std::strcpy(commands::command_words[slot], c.slots[slot]);
        commands::command_word_count = c.word_count;
        const auto screen_before = screen_cells();

        testing::internal::CaptureStderr();
        if (c.sent_as != nullptr) {
            const size_t size = read_file(c.slots[1]).size();
            ReceiverSaw saw;
            run_both([&] { saw = play_receiver({.name = c.sent_as, .size = size, .watch_progress = false}); },
                     [] { transfer::cmd_send(); });
            EXPECT_EQ(saw.wire, expected_wire(c.sent_as, read_file(c.slots[1]), {}));
        } else {
            {
                Watchdog watchdog(std::chrono::seconds(30)); // a Send that wrongly starts waits for ever
                transfer::cmd_send();
                platform::idle_wait(0); // back at the prompt: whatever was put goes out
            }
            EXPECT_TRUE(line_stays_quiet(150)) << "a refused Send put bytes on the line";
            // A file it cannot send is said on the screen; a line of the wrong form is ignored.
            // The status line says it in the same words as stderr.
            const std::string complaint(c.complaint);
            const std::string said = complaint.substr(10, complaint.size() - 11);
            if (c.names_kept) {
                EXPECT_EQ(screen_cells(), screen_before) << "a line of the wrong form showed something";
            } else {
                EXPECT_EQ(screen_row(24), said);
            }
            EXPECT_EQ(platform::status_now().left, said);
            if (c.names_kept) {
                EXPECT_STREQ(transfer::local_name, "PREVIOUS") << "a refused form changed the name buffers";
            }
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.complaint);
        std::memset(commands::command_words, 0, sizeof commands::command_words);
    }
}

// What the editor ignored at a full field is no part of the line, so a line it cut is not what
// was typed: it runs nothing, whatever it starts with. A line that just fills the field is whole.
TEST_F(Sender, a_typed_line_the_full_field_cut_runs_nothing_and_says_why) {
    write_file("A.TXT", random_bytes(1200, 9));
    const std::string fills = "Send A.TXT to " + std::string(64, 'n'); // 78 characters
    const std::string too_long = "line is longer than the 78 characters the command line holds";
    const struct {
        const char* what;
        std::string line;
        std::string outcome; // "": it runs
    } cases[] = {
        {"a Send one character too long", fills + "x", "Not sent: the " + too_long},
        {"a Talk with words behind it", "Talk " + std::string(74, 'x'), "Not run: the " + too_long},
        {"a Send that fills the field", fills, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (char key : c.line + "\r") platform::keyboard_push({static_cast<uint8_t>(key), 0});
        commands::read_command();
        testing::internal::CaptureStderr();
        if (c.outcome.empty()) {
            ReceiverSaw saw;
            run_both([&] { saw = play_receiver({.name = fills.substr(14), .size = 1200, .watch_progress = false}); },
                     [] { commands::dispatch_command(); });
            EXPECT_EQ(saw.wire, expected_wire(fills.substr(14), read_file("A.TXT"), {}));
        } else {
            {
                Watchdog watchdog(std::chrono::seconds(30)); // a command that wrongly runs waits for ever
                commands::dispatch_command();
                platform::idle_wait(0);
            }
            EXPECT_TRUE(line_stays_quiet(150)) << "a cut line put bytes on the line";
            EXPECT_EQ(screen_row(24), c.outcome);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.outcome.empty() ? "" : "twinline: " + c.outcome + "\n");
    }
}

TEST_F(Sender, a_file_that_shrinks_during_the_send_is_stopped_where_a_block_would_start) {
    write_file("SHRINKS.BIN", random_bytes(2500, 8));
    std::strcpy(transfer::local_name, "SHRINKS.BIN");
    std::strcpy(transfer::remote_name, "S.BIN");
    testing::internal::CaptureStderr();
    Bytes wire;
    run_both(
        [&] {
            wire = receive(2);
            send({GO_BYTE});
            wire = wire + receive(6);
            // The sender has its length now and waits for the first grant.
            EXPECT_TRUE(line_stays_quiet(100));
            EXPECT_EQ(truncate("SHRINKS.BIN", 500), 0);
            send({GO_BYTE});
            // The first block cannot be read whole: the stop mark goes where it would start.
            wire = wire + receive(1);
            EXPECT_TRUE(line_stays_quiet(300)) << "bytes after the stop mark";
        },
        [] { transfer::send_file(); });
    ASSERT_EQ(wire.size(), 2u + 6 + 1);
    EXPECT_EQ(wire.back(), transfer::CAN_BYTE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "twinline: Not sent: SHRINKS.BIN: it could not be read to its end\n");
    EXPECT_EQ(screen_row(24), "Not sent: SHRINKS.BIN: it could not be read to its end");
}

TEST(SenderFiles, positions_and_lengths_past_four_gigabytes) {
    WorkingDirectory directory;
    constexpr int64_t FAR = (int64_t{1} << 32) + 5; // past what 32 bits can hold
    {
        const int fd = open("SPARSE.BIN", O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        const uint8_t mark[2] = {0x5A, 0xA5};
        ASSERT_EQ(pwrite(fd, mark, 2, FAR), 2);
        close(fd);
    }
    const char* error = "";
    platform::FileHandle file = platform::file_open_read("SPARSE.BIN", error);
    ASSERT_NE(file, nullptr) << error;
    EXPECT_EQ(platform::file_length(file), FAR + 2);
    EXPECT_EQ(platform::file_read_byte(file), 0x00);
    platform::file_set_position(file, FAR);
    EXPECT_EQ(platform::file_position(file), FAR);
    EXPECT_EQ(platform::file_read_byte(file), 0x5A);
    EXPECT_EQ(platform::file_position(file), FAR + 1);
    platform::file_set_position(file, FAR); // a resend's way back, inside the buffer
    EXPECT_EQ(platform::file_read_byte(file), 0x5A);
    EXPECT_EQ(platform::file_read_byte(file), 0xA5);
    EXPECT_EQ(platform::file_read_byte(file), -1);
    platform::file_close(file);
}

// Outcome lines are put together in fixed buffers, as on a PC: counts in decimal past 32 bits
// (with no 64-bit division to lean on), names as the screen may show them, and cut, not
// overrun, when too long.
TEST(OutcomeText, counts_and_names_as_an_outcome_line_says_them) {
    const struct {
        int64_t number;
        const char* text;
    } numbers[] = {
        {0, "0"}, {7, "7"}, {10, "10"}, {65'536, "65536"}, {4'294'967'295, "4294967295"},
        {4'294'967'296, "4294967296"}, {5'000'000'000'123, "5000000000123"},
        {INT64_MAX, "9223372036854775807"}, {-42, "-42"},
    };
    for (const auto& c : numbers) {
        transfer::Text text;
        EXPECT_EQ(std::string(text.add("after ").add(c.number).add(" bytes").c_str()),
                  std::string("after ") + c.text + " bytes");
    }
    const struct {
        const char* name;
        const char* shown;
    } names[] = {
        {"A.TXT", "A.TXT"},
        {"exactly-twenty-four-.txt", "exactly-twenty-four-.txt"},
        {"a-name-of-twenty-five.txt", "a-name-of-twenty-five..."},
        {"bell\x07" "and\xFF", "bell?and?"},
    };
    for (const auto& c : names) {
        char shown[transfer::SHOWN_NAME_SIZE];
        transfer::shown_name(c.name, shown);
        EXPECT_STREQ(shown, c.shown);
    }
    transfer::Text long_text;
    for (int i = 0; i < 300; ++i) long_text.add("x");
    EXPECT_EQ(std::strlen(long_text.c_str()), transfer::Text::SIZE - 1);
}

} // namespace
} // namespace transfer_test
