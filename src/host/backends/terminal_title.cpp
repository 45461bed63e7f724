/*
 * Chooses once, in terminal_title_take, the sequences that go before and after a title, and writes
 * each outcome between them. An empty title_start means the terminal has no title to set.
 * title_saved ties the restore to an earlier save, so nothing is popped that was not pushed.
 */
#include "backends/terminal_title.h"

#include <string>
#include <unistd.h>

#include "backends/terminal_curses.h"
#include "backends/terminal_status_row.h"
#include "backends/utf8.h"

namespace platform {
namespace {

std::string title_start;
std::string title_end;
constexpr const char* TITLE_SAVE = "\033[22;0t";
constexpr const char* TITLE_RESTORE = "\033[23;0t";
bool title_saved = false; // an xterm's own title, put back at exit

// tigetstr gives null for a capability the terminal lacks and -1 for a name that is no string
// capability; neither may be read as text.
bool usable(const char* capability) {
    return capability != nullptr && capability != reinterpret_cast<char*>(-1);
}

// A signal handler may write too.
void write_out(std::string_view text) {
    [[maybe_unused]] ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
}

} // namespace

void terminal_title_take() {
    const char* to_status = tigetstr("tsl");
    const char* from_status = tigetstr("fsl");
    if (usable(to_status)) {
        title_start = to_status;
        title_end = usable(from_status) ? from_status : "\a";
    } else if (tigetflag("XT") > 0) {
        title_start = "\033]2;";
        title_end = "\a";
        title_saved = true;
    }
    if (title_saved) write_out(TITLE_SAVE);
}

void terminal_title_show_outcome(std::string_view outcome) {
    if (title_start.empty() || terminal_status_row_shown()) return;
    write_out(title_start + shown_safely(outcome, false) + title_end);
}

void terminal_title_restore() {
    if (title_saved) write_out(TITLE_RESTORE);
}

} // namespace platform
