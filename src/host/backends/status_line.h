// The host's own line beside the 80x25 screen, as a terminal program's status bar: what the
// program is doing (its activity, or for a few seconds a note over it) and, at its right, the
// line in use with the link's state as the host knows it. The program hands over text; the
// console back ends draw it (the terminal on a row below the screen, the transcript as progress
// lines on stderr), never touching the text memory. Main flow only.
#pragma once
#include "platform/status.h"
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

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
void status_outcome_to(void (*show)(std::string_view text));

void status_reset(); // nothing shown; for tests

} // namespace platform
