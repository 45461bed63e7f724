// Keyboard input: the scan-code table's layout, the translation of PC keystrokes into key codes,
// key_wait skipping keys that translate to nothing, and what becomes of keys that come during a
// transfer, typed or from a script.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "console/console.h"
#include "backends/host_process.h"
#include "virtual_pc/keyboard.h"
#include "backends/status_line.h"

namespace {

using platform::Keystroke;

// The translation turns to the scan code when the character is zero, so this builds the keys that
// depend on the table.
constexpr Keystroke extended(uint8_t scan) { return Keystroke{0x00, scan}; }

// The key queue, the status line and the transfer state outlive a test, since they belong to the
// process and not to this object.
class ConsoleKeys : public ::testing::Test {
protected:
    void SetUp() override {
        platform::keyboard_reset();
        platform::status_reset();
        console::key_state_reset();
    }
    // Reset again at the end, because a test may stop with the key source ended, a note showing or
    // a transfer still running, and tests of other fixtures share that state.
    void TearDown() override {
        platform::keyboard_reset();
        platform::status_reset();
        console::key_state_reset();
    }
};

// Keys are pushed one at a time, and whether a transfer runs at that moment decides what becomes
// of each. The order of push_text and key_transfer_runs calls is therefore part of every test.
void push_text(const std::string& text) {
    for (char c : text) platform::keyboard_push({static_cast<uint8_t>(c), 0x00});
}

// The character codes of every key left in the queue, taken.
std::string keys_left() {
    // Reads below the console's translation and empties the queue. A key without a character would
    // show up as a zero byte, so a wrongly kept F1 cannot hide.
    std::string left;
    while (platform::bios_key_available()) left += static_cast<char>(platform::bios_read_key().character);
    return left;
}

constexpr const char* NOT_KEPT = "keys typed during a transfer are not kept";

TEST(ScanCodeTable, holds_four_runs_and_a_terminator) {
    const auto& table = console::scan_code_table;
    // 10 + 10 + 13 + 10 pairs make 86 bytes, and the terminator makes 87. This is an ASSERT
    // because the checks below index up to byte 86 and must not run on a shorter table.
    ASSERT_EQ(table.size(), 87u);
    EXPECT_EQ(table[86], 0xFF);

    struct Run {
        const char* name;
        int first_pair;
        uint8_t first_scan;
        uint8_t first_code;
    };
    // Pairs 20 to 32 are missing here because the cursor block fills them. The Alt run ends with
    // pair 42, bytes 84 and 85, right before the terminator.
    const Run function_runs[] = {
        {"F1-F10", 0, 0x3B, 0xF1},
        {"Ctrl+F1-F10", 10, 0x5E, 0xD1},
        {"Alt+F1-F10", 33, 0x68, 0xE1},
    };
    for (const Run& run : function_runs) {
        SCOPED_TRACE(run.name);
        for (int key = 0; key < 10; ++key) {
            // Pair n has its scan code at byte 2n and its key code at 2n + 1. Ctrl+F3 is pair 12:
            // byte 24 holds 60h and byte 25 holds D3h.
            EXPECT_EQ(table[2 * (run.first_pair + key)], run.first_scan + key);
            EXPECT_EQ(table[2 * (run.first_pair + key) + 1], run.first_code + key);
        }
    }

    // The cursor block, pairs 20 to 32, scan codes 47h to 53h.
    const uint8_t cursor_codes[] = {0x84, 0x85, 0x86, 0x2A, 0x08, 0x00, 0x87,
                                    0x2B, 0x90, 0x0A, 0x91, 0x88, 0x89};
    // The index is the scan code less 47h. Left, 4Bh, is index 4 and gives 08h; Down, 50h, is
    // index 9 and gives 0Ah; keypad centre, 4Ch, is listed but gives 00h, no key.
    for (int key = 0; key < 13; ++key) {
        SCOPED_TRACE(testing::Message() << "cursor block key " << key);
        EXPECT_EQ(table[2 * (20 + key)], 0x47 + key);
        EXPECT_EQ(table[2 * (20 + key) + 1], cursor_codes[key]);
    }
}

// The poll returns at once on an empty queue. A key that translates to nothing gives the same
// result, so KEY_NONE does not prove that the queue was empty.
TEST_F(ConsoleKeys, poll_with_no_key_returns_none) {
    EXPECT_EQ(console::key_poll(), console::KEY_NONE);
}

TEST_F(ConsoleKeys, poll_translates_keystrokes_and_removes_them) {
    struct Case {
        const char* name;
        Keystroke key;
        console::KeyCode expected;
    };
    // The character wins over the scan code: {'-', 4Ah} stays '-', while 4Ah without a character
    // becomes 2Ah. Scan code FFh equals the table's terminator and has to count as not found, not
    // as one more entry.
    const Case cases[] = {
        {"letter", {'a', 0x1E}, 'a'},
        {"letter without scan code", {'Q', 0x00}, 'Q'},
        {"Enter", {0x0D, 0x1C}, console::KEY_ENTER},
        {"Escape", {0x1B, 0x01}, console::KEY_ESC},
        {"Backspace", {0x08, 0x0E}, console::KEY_BACKSPACE},
        {"Left arrow reads as Backspace", extended(0x4B), 0x08},
        {"Down arrow reads as line feed", extended(0x50), 0x0A},
        {"upper-half character", {0xE9, 0x00}, 0xE9},
        {"character with a listed scan code stays a character", {'-', 0x4A}, '-'},
        {"F1", extended(0x3B), 0xF1},
        {"F10", extended(0x44), 0xFA},
        {"Ctrl+F1", extended(0x5E), 0xD1},
        {"Ctrl+F10", extended(0x67), 0xDA},
        {"Alt+F1", extended(0x68), 0xE1},
        {"Alt+F10", extended(0x71), 0xEA},
        {"Home", extended(0x47), console::KEY_HOME},
        {"keypad minus", extended(0x4A), 0x2A},
        {"Right arrow", extended(0x4D), console::KEY_RIGHT},
        {"Delete", extended(0x53), console::KEY_DEL},
        {"keypad centre", extended(0x4C), console::KEY_NONE},
        {"Shift+F1", extended(0x54), console::KEY_NONE},
        {"Shift+F10", extended(0x5D), console::KEY_NONE},
        {"Alt+A", extended(0x1E), console::KEY_NONE},
        {"scan code FFh", extended(0xFF), console::KEY_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::keyboard_push(c.key);
        EXPECT_EQ(console::key_poll(), c.expected);
        EXPECT_FALSE(platform::bios_key_available()); // taken, even when it meant nothing
    }
}

TEST_F(ConsoleKeys, wait_skips_keys_that_translate_to_nothing) {
    struct Case {
        const char* name;
        std::vector<Keystroke> keys;
        console::KeyCode expected;
    };
    // Where a poll would return KEY_NONE for each of these, the wait goes on to the next key. In
    // the last case it passes over 54h, 4Ch, 1Eh and 5Dh before it returns Enter.
    const Case cases[] = {
        {"Shift+F1 then a letter", {extended(0x54), {'x', 0x2D}}, 'x'},
        {"keypad centre then F3", {extended(0x4C), extended(0x3D)}, 0xF3},
        {"several unlisted keys then Enter",
         {extended(0x54), extended(0x4C), extended(0x1E), extended(0x5D), {0x0D, 0x1C}},
         console::KEY_ENTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::keyboard_reset();
        for (Keystroke key : c.keys) platform::keyboard_push(key);
        platform::keyboard_push({'z', 0x2C}); // must still wait behind the expected key
        EXPECT_EQ(console::key_wait(), c.expected);
        EXPECT_EQ(console::key_poll(), 'z');
    }
}

TEST_F(ConsoleKeys, wait_gives_enter_and_says_input_ended_once_the_key_source_has_ended) {
    push_text("a");
    platform::keyboard_push(extended(0x54)); // skipped, then nothing is left
    platform::keyboard_end_of_input();
    EXPECT_EQ(console::key_wait(), 'a'); // what was queued before the end still comes
    // Still false although the source has ended, because this wait was given a real key. The flag
    // turns true once a wait finds nothing left, as the next one does after skipping Shift+F1.
    EXPECT_FALSE(console::key_input_ended());
    for (int wait = 0; wait < 2; ++wait) { // and every wait after the end
        // The Enter made up here looks like a typed one, so a caller that loops on key_wait must
        // ask key_input_ended or it would go on forever.
        EXPECT_EQ(console::key_wait(), console::KEY_ENTER);
        EXPECT_TRUE(console::key_input_ended());
    }
}

TEST_F(ConsoleKeys, typed_keys_during_a_transfer_are_dropped_as_they_come_but_escape_with_one_note) {
    push_text("a"); // typed before the transfer began: the prompt's
    console::key_transfer_runs(true);
    EXPECT_EQ(platform::status_now().left, "") << "a note before any key was dropped";
    push_text("thanks\r");
    platform::keyboard_push(extended(0x3B)); // F1
    platform::keyboard_push({0x1B, 0x01});
    push_text("Talk\r");
    EXPECT_EQ(platform::status_now().left, NOT_KEPT);
    // The first note is taken down by hand, so a second one from the keys that follow could not be
    // mistaken for it.
    platform::status_end_note();
    push_text("more");
    EXPECT_EQ(platform::status_now().left, "") << "a second note in the same transfer";
    console::key_transfer_runs(true); // the receive's own start, behind the command loop's
    push_text("x");
    EXPECT_EQ(platform::status_now().left, "") << "a second note in the same transfer";
    EXPECT_EQ(keys_left(), "a\x1b");

    // One call with false ends the transfer although true was passed twice, so the calls are not
    // counted. It also makes the note available again for the next transfer.
    console::key_transfer_runs(false);
    push_text("Ready");
    EXPECT_EQ(keys_left(), "Ready") << "keys after the transfer are the prompt's";
    console::key_transfer_runs(true);
    push_text("y");
    EXPECT_EQ(platform::status_now().left, NOT_KEPT) << "the next transfer notes it again";
    console::key_transfer_runs(false);
}

TEST_F(ConsoleKeys, escape_abandons_when_typed_anywhere_but_from_a_script_only_as_the_next_key) {
    // In the first case c and d are dropped as they come, leaving a, b and Escape; the check finds
    // the Escape and takes the keys before it too. A script's Escape behind "Talk" is not the next
    // key, so the queue stays whole. Literals are split after \x1b where a hex digit follows,
    // since "\x1bd" would be read as one escape.
    const struct {
        const char* what;
        platform::KeySource source;
        std::string before, during; // keys pushed before the transfer and while it runs
        bool escape;
        std::string left;
        bool noted; // keys were dropped
    } cases[] = {
        {"typed, behind keys from before", platform::KeySource::typed, "ab", "c\x1b" "d", true, "", true},
        {"typed, none", platform::KeySource::typed, "abc", "", false, "abc", false},
        // A script's keys are all kept, in order.
        {"a script's, meant for a later Talk", platform::KeySource::scripted, "Talk\r", "hi\x1b" "Depart\r", false,
         "Talk\rhi\x1b" "Depart\r", false},
        {"a script's, as the next key", platform::KeySource::scripted, "", "\x1bTalk\r", true, "Talk\r", false},
        {"a script's, none", platform::KeySource::scripted, "", "", false, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::keyboard_reset();
        platform::status_reset();
        // Set before any key is pushed, because typed and scripted keys are treated differently as
        // they arrive during the transfer.
        platform::keyboard_set_source(c.source);
        push_text(c.before);
        console::key_transfer_runs(true);
        push_text(c.during);
        // This call takes keys out of the queue when it finds an Escape, so it has to come before
        // keys_left. When it finds none it leaves the queue as it was.
        EXPECT_EQ(console::key_escape_waiting(), c.escape);
        EXPECT_EQ(keys_left(), c.left);
        EXPECT_EQ(platform::status_now().left == NOT_KEPT, c.noted);
        console::key_transfer_runs(false);
    }
}

TEST_F(ConsoleKeys, the_queue_holds_a_few_thousand_keys_and_loses_those_pushed_beyond) {
    // Ten more than fit. The count has to stop at the capacity and the room at 0, an unsigned
    // value that would turn huge if the queue counted past its end.
    for (std::size_t i = 0; i < platform::KEYBOARD_CAPACITY + 10; ++i) platform::keyboard_push({'k', 0});
    EXPECT_EQ(platform::keyboard_queued(), platform::KEYBOARD_CAPACITY);
    EXPECT_EQ(platform::keyboard_room(), 0u);
}

} // namespace
