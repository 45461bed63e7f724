/*
 * Keeps the texts of the status line and lays them out to a given width. A note hides the activity
 * until its time runs out; no timer is involved, as each status_now call compares the clock. The
 * right side is a list of alternative forms, tried in order by status_compose, so wider ones
 * belong first.
 */
#include "platform/status_line.h"

#include <algorithm>
#include <utility>

#include "platform/clock.h"
#include "platform/host_line.h"

namespace platform {
namespace {

std::string activity;
std::string note;
int64_t note_until = 0;
std::vector<std::string> line_forms;
void (*log_line)(std::string_view) = nullptr;
constexpr int64_t PROGRESS_LOG_INTERVAL_MS = 1000;
// Half the minimum keeps now - last_logged_progress from overflowing, which INT64_MIN itself would
// do for any clock value from zero up.
constexpr int64_t NEVER_LOGGED = INT64_MIN / 2; // the first progress is logged at once
int64_t last_logged_progress = NEVER_LOGGED;

constexpr std::string_view SEPARATOR = " \xC2\xB7 "; // " · "

// Columns a UTF-8 text takes: every byte but a continuation byte starts a character.
int columns(std::string_view text) {
    int count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

// The first `width` columns of `text`, never splitting a character.
std::string cut(std::string_view text, int width) {
    // For "a·b" and width 2 the loop passes both bytes of the dot and stops at b, giving three
    // bytes.
    size_t end = 0;
    for (int seen = 0; end < text.size(); ++end) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && seen++ == width) break;
    }
    return std::string(text.substr(0, end));
}

bool noting() { return !note.empty() && clock_ms() < note_until; }

} // namespace

void status_set_activity(std::string_view text, bool progress) {
    activity.assign(text);
    if (!progress || log_line == nullptr) return;
    const int64_t now = clock_ms();
    if (now - last_logged_progress < PROGRESS_LOG_INTERVAL_MS) return;
    last_logged_progress = now;
    log_line(text);
}

void status_note(std::string_view text, int64_t duration_ms, bool log) {
    note.assign(text);
    note_until = clock_ms() + duration_ms;
    if (log && log_line != nullptr) log_line(text);
}

void status_end_note() { note.clear(); }

int64_t status_note_ends_at() { return noting() ? note_until : -1; }

void status_set_line(std::vector<std::string> forms) { line_forms = std::move(forms); }

std::vector<std::string> status_right_forms(const std::vector<std::string>& line,
                                            const std::vector<std::string>& state) {
    if (state.empty()) return line;
    std::vector<std::string> forms;
    // The state is the outer loop, so every line form is tried with the first state before a later
    // state is used: L1 S1, L2 S1, L1 S2, L2 S2.
    for (const std::string& link : state)
        for (const std::string& form : line) forms.push_back(form + std::string(SEPARATOR) + link);
    return forms;
}

StatusText status_now() {
    return StatusText{noting() ? note : activity, status_right_forms(line_forms, program_line_state())};
}

std::string status_compose(const StatusText& text, int width) {
    if (width <= 0) return "";
    const int room = width - columns(text.left) - 2; // the left text whole, and a gap
    std::string_view right;
    for (const std::string& form : text.right) {
        // Assigned before the test, so when no form fits the last one stays and the left text is
        // cut instead.
        right = form;
        if (columns(right) <= room) break;
    }
    const int right_columns = std::min(columns(right), width);
    // With width 20, a left text of 15 columns and a right one of 8, the left is cut to 11; the
    // padding below then adds one space, making 20.
    std::string line = cut(text.left, std::max(0, width - right_columns - (right_columns > 0 ? 1 : 0)));
    line.append(static_cast<size_t>(width - columns(line) - right_columns), ' ');
    line += cut(right, right_columns);
    return line;
}

void status_log_to(void (*log)(std::string_view line)) { log_line = log; }

void status_reset() {
    activity.clear();
    note.clear();
    note_until = 0;
    line_forms.clear();
    log_line = nullptr;
    last_logged_progress = NEVER_LOGGED;
}

} // namespace platform
