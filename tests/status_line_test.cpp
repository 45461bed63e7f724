// The status line's words and layout: how the line's forms give way to the activity, notes that
// end, what a transcript logs, the rate over the last few seconds and a transfer's texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.h"
#include "virtual_pc/clock.h"
#include "backends/status_line.h"
#include "test_support.h"
#include "backends/transfer_texts.h"

namespace {

using platform::StatusText;

class StatusLine : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::reset_virtual_pc();
        platform::clock_use_virtual(true);
        logged().clear();
    }
    void TearDown() override {
        platform::status_reset();
        platform::clock_use_virtual(false);
    }
    static std::vector<std::string>& logged() {
        static std::vector<std::string> lines;
        return lines;
    }
    static void log(std::string_view line) { logged().emplace_back(line); }
};

TEST_F(StatusLine, the_fullest_form_of_the_line_that_leaves_the_activity_whole_is_drawn) {
    const std::vector<std::string> forms{"COM1 /dev/ttyUSB0 9600 8N1", "COM1 ttyUSB0 9600 8N1", "COM1"};
    const struct {
        std::string left;
        int width;
        std::string expected;
    } cases[] = {
        {"Talk", 40, "Talk          COM1 /dev/ttyUSB0 9600 8N1"},
        {"a longer activity", 40, "a longer activity  COM1 ttyUSB0 9600 8N1"},
        {"an activity that needs it all", 40, "an activity that needs it all       COM1"},
        // Nothing fits: the shortest form stays, the activity is cut, one blank between.
        {"an activity far too long for forty columns", 40, "an activity far too long for forty  COM1"},
        // The middle dot is one column, not the two bytes it takes.
        {"Talk \xC2\xB7 Esc", 33, "Talk \xC2\xB7 Esc  COM1 ttyUSB0 9600 8N1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left);
        EXPECT_EQ(platform::status_compose(StatusText{c.left, forms}, c.width), c.expected);
    }
    EXPECT_EQ(platform::status_compose(StatusText{"only", {}}, 8), "only    ");
    // A long name gives way, so what is said of it stays whole ("replaced an exi" was cut).
    const std::string outcome = "stored a-rather-long-photo-name.jpg, 3 bytes in 0.1 s, 0 resends, replaced an existing file";
    const std::string narrow = platform::status_compose(StatusText{outcome, forms, "a-rather-long-photo-name.jpg"}, 80);
    EXPECT_EQ(narrow, "stored a-rather-..., 3 bytes in 0.1 s, 0 resends, replaced an existing file COM1");
    EXPECT_EQ(platform::status_compose(StatusText{outcome, forms, "a-rather-long-photo-name.jpg"}, 100).find("..."),
              std::string::npos) << "shortened with room to spare";
}

// A listener's peer is named by its address, which goes before the line's full name; where
// neither fits beside the activity, "COM1 · connected" still does.
TEST_F(StatusLine, a_listening_lines_peer_is_named_where_it_fits) {
    const std::vector<std::string> line{"COM1 tcp-listen:5555", "COM1"};
    const std::vector<std::string> state{"peer 127.0.0.1:40512", "connected"};
    const std::vector<std::string> right = platform::status_right_forms(line, state);
    EXPECT_EQ(right, (std::vector<std::string>{"COM1 tcp-listen:5555 \xC2\xB7 peer 127.0.0.1:40512",
                                               "COM1 \xC2\xB7 peer 127.0.0.1:40512",
                                               "COM1 tcp-listen:5555 \xC2\xB7 connected", "COM1 \xC2\xB7 connected"}));
    EXPECT_EQ(platform::status_right_forms(line, {}), line) << "no line open: no state";
    EXPECT_EQ(platform::status_right_forms(line, {"waiting for peer"}),
              (std::vector<std::string>{"COM1 tcp-listen:5555 \xC2\xB7 waiting for peer", "COM1 \xC2\xB7 waiting for peer"}));

    const auto drawn = [&](const std::string& left) {
        const std::string composed = platform::status_compose(StatusText{left, right}, 80);
        return composed.substr(composed.rfind("  ") + 2);
    };
    EXPECT_EQ(drawn("Talk \xC2\xB7 Send FILE to NAME \xC2\xB7 Depart"), right[0]);
    EXPECT_EQ(drawn("Talk \xC2\xB7 Esc returns \xC2\xB7 120 sent, 4031 received"), right[1]);
    EXPECT_EQ(drawn("photo.jpg ####...... 40% 11378 B/s 0:17 left 0 resends"), right[3]);
}

// Talk's words while its line cannot carry keys fit beside the shortest form of the line with
// its state on 80 columns, whole.
TEST_F(StatusLine, talk_without_a_peer_or_a_line_says_keys_are_not_sent_and_fits) {
    const std::vector<std::string> line{"COM1 tcp-listen:5555", "COM1"};
    const struct {
        commands::TalkLine talk;
        std::string state;
        std::string left;
    } cases[] = {
        {commands::TalkLine::no_peer, "waiting for peer", "Talk \xC2\xB7 Esc returns \xC2\xB7 no peer \xC2\xB7 keys are not sent"},
        {commands::TalkLine::gone, "line gone, retrying", "Talk \xC2\xB7 Esc returns \xC2\xB7 line gone \xC2\xB7 keys are not sent"},
        {commands::TalkLine::up, "connected", "Talk \xC2\xB7 Esc returns \xC2\xB7 3 sent, 5 received"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left);
        commands::show_talk_status(3, 5, c.talk);
        const std::string left = platform::status_now().left;
        EXPECT_EQ(left, c.left);
        const std::string composed =
            platform::status_compose(StatusText{left, platform::status_right_forms(line, {c.state})}, 80);
        EXPECT_TRUE(composed.starts_with(left + "  ")) << composed;
        EXPECT_TRUE(composed.ends_with(" \xC2\xB7 " + c.state)) << composed;
    }
}

TEST_F(StatusLine, a_note_shows_over_the_activity_until_its_time_is_up_or_the_user_moves_on) {
    platform::status_set_line({"COM1 9600 8N1"});
    commands::show_prompt_status();
    const std::string prompt = "Talk \xC2\xB7 Send FILE to NAME \xC2\xB7 Depart";
    EXPECT_EQ(platform::status_now().left, prompt);
    EXPECT_EQ(platform::status_now().right, std::vector<std::string>{"COM1 9600 8N1"}) << "no line open: no state";

    // A line that ran nothing: named for a few seconds, the prompt set again meanwhile.
    std::strcpy(commands::command_words[0], "Tlak");
    commands::command_word_count = 1;
    commands::dispatch_command();
    commands::show_prompt_status();
    EXPECT_EQ(platform::status_now().left, "not a command: Tlak");
    platform::clock_advance(3900);
    EXPECT_EQ(platform::status_now().left, "not a command: Tlak");
    platform::clock_advance(100);
    EXPECT_EQ(platform::status_now().left, prompt);

    platform::status_note("sent X, 1 bytes in 0.1 s (10 B/s), 0 resends", 5000);
    platform::status_end_note();
    EXPECT_EQ(platform::status_now().left, prompt);
}

TEST_F(StatusLine, a_transcript_logs_progress_once_a_second_and_only_the_notes_meant_for_it) {
    platform::status_set_activity("before the log", true);
    platform::status_log_to(log);
    platform::status_set_activity("f 0", true);
    platform::status_set_activity("f 1", true);
    platform::clock_advance(999);
    platform::status_set_activity("f 2", true);
    platform::status_set_activity("Talk", false);
    platform::clock_advance(1);
    platform::status_set_activity("f 3", true);
    platform::status_note("Not stored: already on stderr", 5000);
    platform::status_note("stored f, 3 bytes", 5000, true);
    EXPECT_EQ(logged(), (std::vector<std::string>{"f 0", "f 3", "stored f, 3 bytes"}));
}

TEST(TransferMeter, the_rate_is_that_of_the_last_few_seconds) {
    platform::TransferMeter meter;
    meter.start(10'000);
    meter.record(10'400, 4000);
    EXPECT_EQ(meter.rate(), 0) << "under half a second is too little to tell";
    // 10 kB/s for six seconds, then 2 kB/s: after three seconds of the slower pace the rate is
    // the slower one alone.
    int64_t bytes = 4000;
    for (int64_t ms = 10'500; ms <= 16'000; ms += 100) meter.record(ms, bytes += 1000);
    EXPECT_EQ(meter.rate(), 10'000);
    for (int64_t ms = 16'100; ms <= 19'000; ms += 100) meter.record(ms, bytes += 200);
    EXPECT_EQ(meter.rate(), 2000);
    EXPECT_EQ(meter.elapsed_ms(19'000), 9000);
}

TEST(TransferTexts, say_what_a_transfer_is_doing_and_how_it_ended) {
    using platform::finished_text;
    using platform::receiving_text;
    using platform::sending_text;
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {sending_text("a.bin", 300'000, 126'000, 11'400, 0), "a.bin ####...... 42% 11400 B/s 0:16 left 0 resends"},
        {sending_text("a.bin", 300'000, 0, 0, 1), "a.bin .......... 0% -- B/s -:-- left 1 resend"},
        {sending_text("a.bin", 300'000, 300'000, 11'400, 2), "a.bin ########## 100% 11400 B/s 0:00 left 2 resends"},
        {sending_text("empty", 0, 0, 0, 0), "empty ########## 100% -- B/s -:-- left 0 resends"},
        {sending_text("long", 2'000'000, 0, 1000, 0), "long .......... 0% 1000 B/s 33:20 left 0 resends"},
        {receiving_text("got.bin", 42'000, 11'300, 3), "got.bin 42000 bytes received 11300 B/s 3 resends asked"},
        // A silence past a few seconds stands where a rate measured before it would freeze.
        {sending_text("a.bin", 300'000, 126'000, 11'400, 0, 4), "a.bin ####...... 42% no answer for 4 s 0 resends"},
        {receiving_text("got.bin", 42'000, 11'300, 3, 12), "got.bin 42000 bytes received no answer for 12 s 3 resends asked"},
        {finished_text("sent", "a.bin", 307'200, 26'951, 0), "sent a.bin, 307200 bytes in 27.0 s (11398 B/s), 0 resends"},
        // Under a second there is no rate to speak of (a 3-byte file showed 1000 B/s at one end).
        {finished_text("stored", "b", 5, 0, 1, true), "stored b, 5 bytes in 0.0 s, 1 resend, replaced an existing file"},
        {finished_text("sent", "c", 3, 999, 0), "sent c, 3 bytes in 1.0 s, 0 resends"},
        {finished_text("sent", "c", 3000, 1000, 0), "sent c, 3000 bytes in 1.0 s (3000 B/s), 0 resends"},
        {platform::status_name("ok\x07\xE9.txt"), "ok??.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(LineStatusForms, name_the_line_and_the_speed_it_really_runs_at) {
    using Forms = std::vector<std::string>;
    EXPECT_EQ(platform::line_status_forms(0, "/dev/ttyUSB0", 9600),
              (Forms{"COM1 /dev/ttyUSB0 9600 8N1", "COM1 ttyUSB0 9600 8N1", "COM1 9600 8N1", "COM1 9600", "COM1"}));
    // The divisor cannot give every speed: what the line runs at is said beside what was asked.
    EXPECT_EQ(platform::line_status_forms(1, "ttyS1", 100'000).front(), "COM2 ttyS1 asked 100000, runs 115200 8N1");
    EXPECT_EQ(platform::line_status_forms(0, "p", 76'800).front(), "COM1 p asked 76800, runs 115200 8N1");
    EXPECT_EQ(platform::line_status_forms(0, "p", 56'000).front(), "COM1 p asked 56000, runs 57600 8N1");
    EXPECT_EQ(platform::line_status_forms(0, "p", 57'600).front(), "COM1 p 57600 8N1");
    EXPECT_EQ(platform::line_status_forms(0, "tcp:127.0.0.1:5555", 9600), (Forms{"COM1 tcp:127.0.0.1:5555", "COM1"}));
    EXPECT_EQ(platform::line_status_forms(0, "tcp-listen:5555", 9600), (Forms{"COM1 tcp-listen:5555", "COM1"}));
}

} // namespace
