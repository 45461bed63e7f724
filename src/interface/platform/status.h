// What the program is doing, for a host that shows it beside the screen; a PC without such a
// line does nothing with it.
#pragma once
#include <cstdint>
#include <string_view>

namespace platform {

// What the program is doing until it says otherwise. `progress`: a transfer under way, which
// a transcript may log.
// `name`: a part of `text` (a file name) that may be shortened when the row is too narrow for
// all of it, so that what is said about the name stays whole.
void status_set_activity(std::string_view text, bool progress = false, std::string_view name = {});
// Shown over the activity for `duration_ms`. `log`: a transcript logs it too (an outcome that
// no other line reports).
void status_note(std::string_view text, int64_t duration_ms, bool log = false, std::string_view name = {});
void status_end_note(); // the user moved on: the activity again
// A transfer's outcome, also shown over the activity as a note: a console back end that has no
// status row to show it may put it elsewhere (a terminal's title). nullptr: nowhere.
void status_outcome(std::string_view text);

} // namespace platform
