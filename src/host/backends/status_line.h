// The host's own line beside the 80x25 screen, as a terminal program's status bar: what the
// program is doing (its activity, or for a few seconds a note over it) and, at its right, the
// line in use with the link's state as the host knows it. The program hands over values
// (platform/status.h), which become the texts below; the console back ends draw them (the
// terminal on a row below the screen, the transcript as progress lines on stderr), never
// touching the text memory. Main flow only.
#pragma once
#include "platform/status.h"
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The texts the values are said in, set directly. `progress`: a transfer under way, which a
// transcript may log. `name`: a part of `text` (a file name) that may be shortened when the
// row is too narrow for all of it, so that what is said about the name stays whole.
void status_set_activity(std::string_view text, bool progress = false, std::string_view name = {});
// Shown over the activity for `duration_ms`. `log`: a transcript logs it too (an outcome that
// no other line reports).
void status_note(std::string_view text, int64_t duration_ms, bool log = false, std::string_view name = {});

// The line in use, as the status line names it, fullest first: the port, the host line behind
// it (a device also by its last part) and the speed the divisor really gives, shorter and
// shorter down to the port alone. A socket has no speed.
std::vector<std::string> line_status_forms(int port_index, const std::string& name, uint32_t baud);

int64_t status_note_ends_at(); // the clock_ms() at which the note shown now ends, or -1
// The line in use, as forms of the same text from the fullest to the shortest: the status
// line takes the fullest that leaves room for the activity.
void status_set_line(std::vector<std::string> forms);
struct StatusText {
    std::string left;               // the note while it lasts, else the activity
    std::vector<std::string> right; // forms of the line with the link's state, fullest first
    std::string left_name{};        // the part of `left` that may be shortened
};
StatusText status_now(); // at platform::clock_ms()
// The right forms of `line` (the line's forms) with `state` (the link's state as
// program_line_state gives it, fullest first): every line form with the fullest state, then
// with the next, so a peer's address goes before the line's full name; the last form is the
// shortest of both. No state: the line's forms alone.
std::vector<std::string> status_right_forms(const std::vector<std::string>& line,
                                            const std::vector<std::string>& state);
// The line as drawn at `width` columns, exactly that long: the left text, blanks, and the
// first right form (the fullest) that leaves the left text whole (else the last, the
// shortest, the left text cut).
std::string status_compose(const StatusText& text, int width);
// A transcript's log: from now on, progress activities (at most one a second) and the notes
// to log go to `log` as they are set. nullptr: none.
void status_log_to(void (*log)(std::string_view line));
// Where a transfer's outcome also goes when there is no status row to show it (a terminal's
// title). nullptr: nowhere.
void status_outcome_to(void (*show)(std::string_view text));

void status_reset(); // nothing shown; for tests

} // namespace platform
