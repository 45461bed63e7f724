// The receiving side against a scripted sender on the far end of the line: its grants and
// verdicts, what reaches the disk and when, how an existing file is replaced, and what it does
// with names and writes it cannot use.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>

#include "commands/commands.h"
#include "console/console.h"
#include "virtual_pc/keyboard.h"
#include "backends/status_line.h"
#include "transfer_fixture.h"

namespace transfer_test {
namespace {

using transfer::END_BYTE;
using transfer::GO_BYTE;
using transfer::RESEND_BYTE;

// One damaged transmission: a byte of block `block`'s transmission number `transmission`
// (0 = the first) is changed on its way, at `index` inside the data or the checksum field.
struct Damage {
    enum class Field { data, checksum };
    size_t block;
    int transmission;
    Field field;
    size_t index;
    uint8_t flip; // XOR mask, so the byte always differs
};

struct SenderScript {
    std::string name{};
    Bytes file{};
    std::vector<Damage> damages{};
    uint8_t end = END_BYTE;
    // Called after every verdict, on the far end, with the block and whether it was accepted.
    std::function<void(size_t block, bool accepted)> after_verdict{};
};

class Receiver : public TransferTest {
protected:
    Bytes received; // every byte the receiver put on the line

    uint8_t take() {
        const uint8_t byte = receive_byte();
        received.push_back(byte);
        return byte;
    }

    void play_sender(const SenderScript& script) {
        EXPECT_EQ(take(), GO_BYTE) << "name grant";
        send(name_message(script.name));
        for (size_t block = 0; block < block_count(script.file.size()); ++block) {
            for (int transmission = 0;; ++transmission) {
                SCOPED_TRACE("block " + std::to_string(block) + " transmission " + std::to_string(transmission));
                EXPECT_EQ(take(), GO_BYTE) << "grant";
                Bytes message = block_message(script.file, block * transfer::BLOCK_SIZE, block_length(script.file.size(), block));
                bool damaged = false;
                for (const Damage& d : script.damages) {
                    if (d.block != block || d.transmission != transmission) continue;
                    const size_t data_end = message.size() - 4;
                    message[(d.field == Damage::Field::data ? 3 : data_end) + d.index] ^= d.flip;
                    damaged = true;
                }
                send(message);
                const uint8_t verdict = take();
                EXPECT_EQ(verdict, damaged ? RESEND_BYTE : GO_BYTE);
                if (script.after_verdict) script.after_verdict(block, verdict == GO_BYTE);
                if (verdict != RESEND_BYTE || transmission > 5) break;
            }
        }
        EXPECT_EQ(take(), GO_BYTE) << "grant before the end";
        send({script.end});
        EXPECT_TRUE(line_stays_quiet()) << "bytes after the end";
    }

    void receive_with(const SenderScript& script) {
        run_both([&] { play_sender(script); }, [] { transfer::receive_file(); });
    }

    // The receiver's bytes for a transfer of `blocks` blocks, none refused.
    static Bytes grants_for(size_t blocks) { return Bytes(2 + 2 * blocks, GO_BYTE); }
};

TEST_F(Receiver, worked_example_answers_with_the_tables_10_bytes) {
    for (char key : std::string("Talk\r")) platform::keyboard_push({static_cast<uint8_t>(key), 0});
    std::vector<int32_t> kept;
    std::vector<int64_t> on_disk;
    auto far_end = [&] {
        send({0x00, 0x01});
        EXPECT_EQ(take(), GO_BYTE);
        send({0x41, 0x2E, 0x54, 0x58, 0x54, 0x00});
        const Bytes block_of_1000 = Bytes{0x21, 0xE8, 0x03} + Bytes(1000, 0x41) + Bytes{0xE8, 0xFD, 0x00, 0x00};
        Bytes damaged = block_of_1000;
        damaged[3 + 417] = 0x43;
        const Bytes block_of_500 = Bytes{0x21, 0xF4, 0x01} + Bytes(500, 0x41) + Bytes{0xF4, 0x7E, 0x00, 0x00};
        for (const Bytes& message : {block_of_1000, damaged, block_of_1000, block_of_500}) {
            take(); // grant
            send(message);
            take(); // verdict
            kept.push_back(transfer::staged_count);
            on_disk.push_back(staged_on_disk("A.TXT"));
            EXPECT_FALSE(fs::exists("A.TXT")) << "the file appeared before the end mark";
        }
        take(); // grant
        send({0x0D});
        EXPECT_TRUE(line_stays_quiet());
    };
    run_both(far_end, [] { commands::command_loop_pass(); });

    EXPECT_EQ(received, (Bytes{0x21, 0x21, 0x21, 0x21, 0x4E, 0x21, 0x21, 0x21, 0x21, 0x21}));
    // Each accepted block is written before its verdict, so a failed write can still be told;
    // the file takes its name only at the end mark.
    EXPECT_EQ(kept, (std::vector<int32_t>{0, 0, 0, 0}));
    EXPECT_EQ(on_disk, (std::vector<int64_t>{1000, 1000, 2000, 2500}));
    EXPECT_EQ(read_file("A.TXT"), Bytes(2500, 0x41));
    EXPECT_EQ(directory_names(), std::vector<std::string>{"A.TXT"});
    EXPECT_EQ(transfer::staged_count, 0);
    EXPECT_EQ(commands::incoming_transfer, 0);
}

// Keys typed while a file comes in (nothing shows them then) were not typed for the prompt that
// follows, where "Depart" would end the program: they are dropped as they come.
TEST_F(Receiver, keys_typed_during_a_receive_are_not_kept_for_the_prompt) {
    const Bytes file = random_bytes(1500, 21);
    for (char key : std::string("Talk\r")) platform::keyboard_push({static_cast<uint8_t>(key), 0});
    TypedKeys keys;
    run_both(
        [&] {
            send({0x00, 0x01});
            EXPECT_EQ(take(), GO_BYTE); // the receive is under way
            for (char key : std::string("thanks, got it\rDepart\r")) keys.type(static_cast<uint8_t>(key));
            std::this_thread::sleep_for(std::chrono::milliseconds(100)); // taken while it waits for the name
            send(name_message("R.BIN"));
            for (size_t block = 0; block < 2; ++block) {
                EXPECT_EQ(take(), GO_BYTE);
                send(block_message(file, block * 1000, block_length(file.size(), block)));
                EXPECT_EQ(take(), GO_BYTE);
            }
            EXPECT_EQ(take(), GO_BYTE);
            send({END_BYTE});
        },
        [] { commands::command_loop_pass(); });
    EXPECT_EQ(read_file("R.BIN"), file);
    EXPECT_FALSE(platform::bios_key_available()) << "keys typed during the receive wait for the prompt";
}

TEST_F(Receiver, stores_files_of_every_size_and_byte_value_and_shows_nothing) {
    Bytes special;
    for (int i = 0; i < 2003; ++i) special.push_back(Bytes{0x00, 0x01, 0x0D, 0x21, 0x4E}[i % 5]);
    const struct {
        const char* what;
        Bytes file;
    } cases[] = {
        {"0 bytes: the end mark right after the name", {}},
        {"1 byte", {0x21}},
        {"1000 bytes", random_bytes(1000, 11)},
        {"1001 bytes", random_bytes(1001, 12)},
        {"protocol byte values inside blocks", special},
        {"1000 bytes of FFh", Bytes(1000, 0xFF)},
    };
    console::screen_print("Ready");
    const auto screen_before = screen_cells();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        received.clear();
        receive_with({.name = "OUT.BIN", .file = c.file});
        EXPECT_EQ(received, grants_for(block_count(c.file.size())));
        ASSERT_TRUE(fs::exists("OUT.BIN"));
        EXPECT_EQ(read_file("OUT.BIN"), c.file);
        EXPECT_EQ(directory_names(), std::vector<std::string>{"OUT.BIN"});
        EXPECT_EQ(screen_cells(), screen_before) << "the receiver showed something";
        fs::remove("OUT.BIN");
    }
}

TEST_F(Receiver, every_accepted_block_is_on_disk_before_its_verdict_and_a_refused_one_never) {
    const Bytes file = random_bytes(5500, 9);
    std::vector<int64_t> on_disk;
    receive_with({.name = "BIG.BIN",
                  .file = file,
                  .damages = {{2, 0, Damage::Field::data, 10, 0x01}, {5, 0, Damage::Field::checksum, 0, 0x80}},
                  .after_verdict = [&](size_t, bool) { on_disk.push_back(staged_on_disk("BIG.BIN")); }});
    // Blocks 2 and 5 are refused once: the bytes on disk stand still for each refusal.
    EXPECT_EQ(on_disk, (std::vector<int64_t>{1000, 2000, 2000, 3000, 4000, 5000, 5000, 5500}));
    EXPECT_EQ(read_file("BIG.BIN"), file);
}

// The replacement is said on the status line and, as in a transcript, on stderr; the old
// file's permissions stay.
TEST_F(Receiver, replaces_an_existing_file_only_at_the_end_and_says_so) {
    const Bytes old_contents = random_bytes(5000, 21);
    const Bytes new_contents = random_bytes(2500, 22);
    write_file("B.TXT", old_contents);
    fs::permissions("B.TXT", fs::perms::owner_read | fs::perms::owner_write);
    std::vector<bool> old_kept;
    testing::internal::CaptureStderr();
    receive_with({.name = "B.TXT", .file = new_contents, .after_verdict = [&](size_t, bool) {
                      old_kept.push_back(read_file("B.TXT") == old_contents);
                  }});
    const std::string captured = testing::internal::GetCapturedStderr();
    EXPECT_EQ(old_kept, std::vector<bool>(3, true));
    EXPECT_EQ(read_file("B.TXT"), new_contents);
    EXPECT_EQ(fs::status("B.TXT").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(directory_names(), std::vector<std::string>{"B.TXT"}) << "a temporary file was left";
    const std::string outcome = platform::status_now().left;
    EXPECT_EQ(outcome.rfind("stored B.TXT, 2500 bytes in ", 0), 0u) << outcome;
    EXPECT_TRUE(outcome.ends_with(", 0 resends, replaced an existing file")) << outcome;
    EXPECT_EQ(captured, "twinline: " + outcome + "\n");
}

TEST_F(Receiver, only_the_end_mark_stores_the_file_and_any_other_last_byte_is_reported) {
    const Bytes file = random_bytes(1500, 31);
    const Bytes old_contents = random_bytes(300, 32);
    const struct {
        uint8_t last;
        const char* outcome; // nullptr: stored
    } cases[] = {
        {END_BYTE, nullptr},
        {transfer::CAN_BYTE, "Not stored: E.BIN: the sender stopped"},
        {uint8_t{0x00}, "Not stored: E.BIN: the transfer broke off after 1500 bytes"},
        {RESEND_BYTE, "Not stored: E.BIN: the transfer broke off after 1500 bytes"},
        {uint8_t{0xFF}, "Not stored: E.BIN: the transfer broke off after 1500 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.last));
        received.clear();
        write_file("E.BIN", old_contents);
        testing::internal::CaptureStderr();
        receive_with({.name = "E.BIN", .file = file, .end = c.last});
        const std::string captured = testing::internal::GetCapturedStderr();
        EXPECT_EQ(received, grants_for(2));
        EXPECT_EQ(directory_names(), std::vector<std::string>{"E.BIN"}) << "a temporary file was left";
        if (c.outcome == nullptr) {
            EXPECT_EQ(read_file("E.BIN"), file);
            EXPECT_TRUE(captured.starts_with("twinline: stored E.BIN, 1500 bytes in ")) << captured;
            EXPECT_TRUE(captured.ends_with(", replaced an existing file\n")) << captured;
        } else {
            EXPECT_EQ(read_file("E.BIN"), old_contents) << "a transfer that did not end replaced the file";
            EXPECT_EQ(screen_row(24), c.outcome);
            EXPECT_EQ(captured, std::string("twinline: ") + c.outcome + "\n");
        }
    }
}

// The far end writes each message at once, so a long block reaches the host faster than the
// receiver reads it: what its 1024-byte buffer cannot hold yet waits on the host, not lost.
TEST_F(Receiver, a_count_above_block_size_is_a_damaged_block_read_whole_and_refused) {
    const Bytes file = random_bytes(1200, 41);
    for (size_t count : {size_t{1001}, size_t{1016}, size_t{2000}, size_t{65535}}) {
        SCOPED_TRACE(count);
        received.clear();
        auto far_end = [&] {
            take();
            send(name_message("C.BIN"));
            take();
            // Sum and checksum agree: only the count says it is damaged.
            send(block_message(random_bytes(count, 42), 0, count));
            EXPECT_EQ(take(), RESEND_BYTE);
            for (size_t block = 0; block < 2; ++block) {
                EXPECT_EQ(take(), GO_BYTE);
                send(block_message(file, block * 1000, block_length(file.size(), block)));
                EXPECT_EQ(take(), GO_BYTE) << "out of step after the long block";
            }
            take();
            send({END_BYTE});
        };
        run_both(far_end, [] { transfer::receive_file(); });
        EXPECT_EQ(read_file("C.BIN"), file);
        fs::remove("C.BIN");
    }
}

TEST_F(Receiver, damaged_data_or_checksum_bytes_are_refused_and_the_resend_stored) {
    const Bytes file = random_bytes(6500, 51);
    using F = Damage::Field;
    const std::vector<Damage> damages = {
        {0, 0, F::data, 0, 0x01},       // first data byte, lowest bit
        {1, 0, F::data, 999, 0x80},     // last data byte, highest bit
        {2, 0, F::checksum, 0, 0x01},   // each checksum byte
        {3, 0, F::checksum, 1, 0x10},
        {3, 1, F::checksum, 2, 0x02},   // the resend damaged too
        {3, 2, F::checksum, 3, 0x80},   // and the one after it
        {4, 0, F::data, 500, 0xFF},     // every bit of one byte
        {6, 0, F::data, 499, 0x08},     // the last, short block
    };
    size_t refusals = 0;
    receive_with({.name = "D.BIN", .file = file, .damages = damages, .after_verdict = [&](size_t, bool accepted) {
                      refusals += accepted ? 0 : 1;
                  }});
    EXPECT_EQ(refusals, damages.size());
    EXPECT_EQ(read_file("D.BIN"), file);
    const std::string outcome = platform::status_now().left;
    EXPECT_EQ(outcome.rfind("stored D.BIN, 6500 bytes in ", 0), 0u) << outcome;
    EXPECT_TRUE(outcome.ends_with(" s, 8 resends")) << outcome; // under a second: no rate
}

// What the screen's bottom row and stderr must show for a receive that stored nothing.
void expect_not_stored(const std::string& shown_prefix, const std::string& captured_stderr) {
    const std::string row = screen_row(24);
    EXPECT_EQ(row.rfind("Not stored: " + shown_prefix, 0), 0u) << row;
    EXPECT_EQ(captured_stderr.rfind("twinline: Not stored: " + shown_prefix, 0), 0u) << captured_stderr;
    EXPECT_EQ(std::count(captured_stderr.begin(), captured_stderr.end(), '\n'), 1) << captured_stderr;
    EXPECT_TRUE(platform::failures_reported());
}

TEST_F(Receiver, keeps_only_the_last_part_of_a_name_and_refuses_names_it_cannot_use) {
    const std::string escape = "twinline-escape-" + std::to_string(getpid()) + ".TXT";
    const std::string long_name(80, 'L');
    const struct {
        std::string sent;
        const char* stored; // nullptr: refused
        std::string shown;  // how a refused name starts in its "Not stored:" line
    } cases[] = {
        {"dir/sub/B.TXT", "B.TXT", ""},
        {"C:\\DOS\\B.TXT", "B.TXT", ""},
        {"A:B.TXT", "B.TXT", ""},
        {"../" + escape, escape.c_str(), ""},
        {"/twinline-nowhere/B.TXT", "B.TXT", ""},
        {"", nullptr, ": "},
        {".", nullptr, ".: "},
        {"..", nullptr, "..: "},
        {"dir/", nullptr, "dir/: "},
        {"dir/..", nullptr, "dir/..: "},
        {"C:", nullptr, "C:: "},
        {"BAD\x01NAME", nullptr, "BAD?NAME: "},
        {"TAB\tNAME", nullptr, "TAB?NAME: "},
        {"DEL\x7F", nullptr, "DEL?: "},
        // Longer than 79 characters; shown cut, so the reason still fits on the line.
        {long_name, nullptr, std::string(21, 'L') + "...: the name is longer than 79 characters"},
        {std::string(90, ' '), nullptr, std::string(21, ' ') + "...: the name is longer"},
        // Hidden files, such as a shell's start-up files, may not be placed by a peer.
        {".profile", nullptr, ".profile: the name would make a hidden file"},
        {"../../.bashrc", nullptr, "../../.bashrc: the name would make a hidden file"},
        {"home\\.ssh", nullptr, "home\\.ssh: "},
    };
    const Bytes file = random_bytes(1500, 61);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        received.clear();
        console::screen_print_line("Ready");
        testing::internal::CaptureStderr();
        std::vector<int64_t> on_disk;
        receive_with({.name = c.sent, .file = file, .after_verdict = [&](size_t, bool) {
                          on_disk.push_back(staged_on_disk(""));
                      }});
        const std::string captured = testing::internal::GetCapturedStderr();
        // Refused or not, the transfer runs to its end, so the sender is never left waiting.
        EXPECT_EQ(received, grants_for(2));
        if (c.stored != nullptr) {
            EXPECT_EQ(directory_names(), std::vector<std::string>{c.stored});
            EXPECT_EQ(read_file(c.stored), file);
            EXPECT_EQ(captured, "");
            EXPECT_EQ(screen_row(24), "Ready");
            fs::remove(c.stored);
        } else {
            EXPECT_EQ(on_disk, (std::vector<int64_t>{-1, -1})) << "a refused name created a file";
            EXPECT_TRUE(directory_names().empty());
            expect_not_stored(c.shown, captured);
        }
    }
    EXPECT_FALSE(fs::exists(directory.path().parent_path() / escape)) << "a name left the directory";
}

TEST_F(Receiver, a_pc_name_is_stored_in_the_hosts_form_and_blank_or_control_names_are_refused) {
    const struct {
        std::string sent;
        const char* stored;  // nullptr: refused
        const char* refusal; // its stderr line
    } cases[] = {
        // Code page 437, as a PC sends it: 82h is e acute, 9Bh a cent sign.
        {"caf\x82" ".txt", "caf\xC3\xA9" ".txt", nullptr},
        {"\x9B\x9B" ".BIN", "\xC2\xA2\xC2\xA2" ".BIN", nullptr},
        {"na\xC3\xAF" "ve.txt", "na\xC3\xAF" "ve.txt", nullptr}, // already UTF-8: kept as it came
        {"   ", nullptr, "twinline: Not stored:    : the name gives no file name\n"},
        {"dir/  ", nullptr, "twinline: Not stored: dir/  : the name gives no file name\n"},
        // A C1 control in UTF-8 (CSI) would act on a terminal that lists the name.
        {"x\xC2\x9B" "2J", nullptr, "twinline: Not stored: x?2J: the name holds a control character\n"},
    };
    const Bytes file = random_bytes(1200, 62);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        testing::internal::CaptureStderr();
        receive_with({.name = c.sent, .file = file});
        const std::string captured = testing::internal::GetCapturedStderr();
        if (c.stored != nullptr) {
            EXPECT_EQ(directory_names(), std::vector<std::string>{c.stored});
            EXPECT_EQ(read_file(c.stored), file);
            EXPECT_EQ(platform::status_now().left.rfind(std::string("stored ") + c.stored + ", ", 0), 0u)
                << platform::status_now().left;
            EXPECT_EQ(captured, "");
            fs::remove(c.stored);
        } else {
            EXPECT_TRUE(directory_names().empty());
            EXPECT_EQ(captured, c.refusal);
        }
    }
}

TEST_F(Receiver, a_file_it_cannot_create_or_rename_is_reported_and_the_transfer_still_ends) {
    const Bytes file = random_bytes(2500, 71);
    {
        SCOPED_TRACE("the working directory is gone");
        fs::create_directory("GONE");
        fs::current_path("GONE");
        fs::remove(directory.path() / "GONE");
        testing::internal::CaptureStderr();
        receive_with({.name = "B.TXT", .file = file});
        expect_not_stored("B.TXT: ", testing::internal::GetCapturedStderr());
        fs::current_path(directory.path());
        EXPECT_EQ(received, grants_for(3));
    }
    {
        SCOPED_TRACE("the target is a directory");
        received.clear();
        fs::create_directory("B.TXT");
        testing::internal::CaptureStderr();
        receive_with({.name = "B.TXT", .file = file});
        expect_not_stored("B.TXT: ", testing::internal::GetCapturedStderr());
        EXPECT_EQ(received, grants_for(3));
        EXPECT_TRUE(fs::is_directory("B.TXT"));
        EXPECT_EQ(directory_names(), std::vector<std::string>{"B.TXT"}) << "a temporary file was left";
    }
}

// What may not be replaced stays as it was, looked at when the name comes and again at the end
// mark; the transfer still runs to its end, as for any refused name.
TEST_F(Receiver, keeps_a_read_only_or_irregular_file_there_at_the_start_or_at_the_end) {
    const Bytes file = random_bytes(2500, 75);
    const Bytes old_contents = random_bytes(300, 76);
    const auto make_file = [&](fs::perms perms) {
        write_file("B.TXT", old_contents);
        fs::permissions("B.TXT", perms);
    };
    const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const auto make_fifo = [] {
        fs::remove("B.TXT");
        ASSERT_EQ(mkfifo("B.TXT", 0644), 0);
    };
    const struct {
        const char* what;
        std::function<void()> before; // when the transfer starts
        std::function<void()> during; // after the first block's verdict
        const char* reason;
        bool fifo;
        bool kept_at_start; // then no file is even made for the bytes
    } cases[] = {
        {"a read-only file", [&] { make_file(read_only); }, [] {}, "the file there is read-only", false, true},
        {"a FIFO", make_fifo, [] {}, "the file there is not a regular file", true, true},
        {"a file made read-only", [&] { make_file(fs::perms::owner_read | fs::perms::owner_write); },
         [] { fs::permissions("B.TXT", fs::perms::owner_write, fs::perm_options::remove); },
         "the file there is read-only", false, false},
        {"a file made a FIFO", [&] { make_file(fs::perms::owner_read | fs::perms::owner_write); }, make_fifo,
         "the file there is not a regular file", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        received.clear();
        c.before();
        testing::internal::CaptureStderr();
        std::vector<int64_t> on_disk;
        receive_with({.name = "B.TXT", .file = file, .after_verdict = [&](size_t block, bool) {
                          on_disk.push_back(staged_on_disk("B.TXT"));
                          if (block == 0) c.during();
                      }});
        const std::string captured = testing::internal::GetCapturedStderr();
        EXPECT_EQ(received, grants_for(3));
        EXPECT_EQ(on_disk, c.kept_at_start ? std::vector<int64_t>(3, -1) : (std::vector<int64_t>{1000, 2000, 2500}));
        const std::string outcome = std::string("Not stored: B.TXT: ") + c.reason;
        EXPECT_EQ(screen_row(24), outcome);
        EXPECT_EQ(captured, "twinline: " + outcome + "\n");
        EXPECT_EQ(fs::symlink_status("B.TXT").type(), c.fifo ? fs::file_type::fifo : fs::file_type::regular);
        if (!c.fifo) {
            EXPECT_EQ(read_file("B.TXT"), old_contents);
        }
        EXPECT_EQ(directory_names(), std::vector<std::string>{"B.TXT"}) << "a temporary file was left";
        fs::remove("B.TXT");
    }
}

// Regular files may not grow past `limit` bytes: a write past it fails (EFBIG), as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        lowered.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_handler_);
    }

private:
    rlimit saved_{};
    void (*previous_handler_)(int) = nullptr;
};

TEST_F(Receiver, a_failed_write_stops_the_transfer_with_the_stop_mark_in_place_of_its_verdict) {
    const Bytes old_contents = random_bytes(1000, 81);
    write_file("B.TXT", old_contents);
    const Bytes file = random_bytes(140'000, 82);
    testing::internal::CaptureStderr();
    Bytes answers; // the receiver's bytes after the name
    {
        FileSizeLimit limit(100'000);
        run_both(
            [&] {
                EXPECT_EQ(receive_byte(), GO_BYTE);
                send(name_message("B.TXT"));
                for (size_t block = 0; block < block_count(file.size()); ++block) {
                    answers.push_back(receive_byte()); // grant
                    send(block_message(file, block * 1000, 1000));
                    answers.push_back(receive_byte()); // verdict
                    if (answers.back() != GO_BYTE) break;
                }
                EXPECT_TRUE(line_stays_quiet(300)) << "bytes after the stop mark";
            },
            [] { transfer::receive_file(); });
    }
    // The file can hold 100 blocks: the 101st cannot be written, and the sender is told at once.
    EXPECT_EQ(answers, Bytes(201, GO_BYTE) + Bytes{transfer::CAN_BYTE});
    expect_not_stored("B.TXT: writing it failed: ", testing::internal::GetCapturedStderr());
    EXPECT_EQ(read_file("B.TXT"), old_contents);
    EXPECT_EQ(directory_names(), std::vector<std::string>{"B.TXT"}) << "a temporary file was left";
}

} // namespace
} // namespace transfer_test
