// The terminal's title, where its description says it has one (a status line reached with tsl
// and fsl, or an xterm's title): a transfer's outcome goes there while no status row shows it.
// An xterm keeps the title it had on a stack; it gets that title back when the terminal is given
// back. Written straight to the terminal, past curses: a title is no part of its picture.
#pragma once
#include <string_view>

namespace platform {

// Once the terminal is taken: which title it has, and an xterm's own title kept.
void terminal_title_take();
// An outcome, as printable ASCII, where no status row shows it (status_outcome_to).
void terminal_title_show_outcome(std::string_view outcome);
// An xterm's own title back. Async-signal-safe: the emergency restore calls it too.
void terminal_title_restore();

} // namespace platform
