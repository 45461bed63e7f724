#include "backends/status_line.h"

#include <algorithm>
#include <utility>

#include "virtual_pc/clock.h"
#include "backends/host_line.h"

namespace platform {
namespace {

std::string activity;
std::string activity_name;
std::string note;
std::string note_name;
int64_t note_until = 0;
std::vector<std::string> line_forms;
void (*log_line)(std::string_view) = nullptr;
void (*show_outcome)(std::string_view) = nullptr;
constexpr int64_t PROGRESS_LOG_INTERVAL_MS = 1000;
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
    size_t end = 0;
    for (int seen = 0; end < text.size(); ++end) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && seen++ == width) break;
    }
    return std::string(text.substr(0, end));
}

bool noting() { return !note.empty() && clock_ms() < note_until; }

} // namespace

void status_set_activity(std::string_view text, bool progress, std::string_view name) {
    activity.assign(text);
    activity_name.assign(name);
    if (!progress || log_line == nullptr) return;
    const int64_t now = clock_ms();
    if (now - last_logged_progress < PROGRESS_LOG_INTERVAL_MS) return;
    last_logged_progress = now;
    log_line(text);
}

void status_note(std::string_view text, int64_t duration_ms, bool log, std::string_view name) {
    note.assign(text);
    note_name.assign(name);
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
    for (const std::string& link : state)
        for (const std::string& form : line) forms.push_back(form + std::string(SEPARATOR) + link);
    return forms;
}

StatusText status_now() {
    StatusText text{noting() ? note : activity, status_right_forms(line_forms, program_line_state())};
    text.left_name = noting() ? note_name : activity_name;
    return text;
}

// The left text shortened at its name (to no fewer than a few characters and "...") so that
// it fits in `room` columns, where it can.
std::string shortened_at_name(const StatusText& text, int room) {
    constexpr int SHORTEST_NAME = 4;
    const size_t at = text.left_name.empty() ? std::string::npos : text.left.find(text.left_name);
    const int over = columns(text.left) - room;
    if (at == std::string::npos || over <= 0) return text.left;
    const int name_columns = columns(text.left_name);
    const int kept = std::max(SHORTEST_NAME, name_columns - over - 3);
    if (kept >= name_columns) return text.left;
    return text.left.substr(0, at) + cut(text.left_name, kept) + "..." + text.left.substr(at + text.left_name.size());
}

std::string status_compose(const StatusText& whole, int width) {
    if (width <= 0) return "";
    // With even the shortest form of the line beside it, the left text is shortened at its name
    // rather than losing its end.
    const int shortest_right = whole.right.empty() ? 0 : columns(whole.right.back()) + 1;
    StatusText text = whole;
    text.left = shortened_at_name(whole, width - shortest_right);
    const int room = width - columns(text.left) - 2; // the left text whole, and a gap
    std::string_view right;
    for (const std::string& form : text.right) {
        right = form;
        if (columns(right) <= room) break;
    }
    const int right_columns = std::min(columns(right), width);
    std::string line = cut(text.left, std::max(0, width - right_columns - (right_columns > 0 ? 1 : 0)));
    line.append(static_cast<size_t>(width - columns(line) - right_columns), ' ');
    line += cut(right, right_columns);
    return line;
}

void status_log_to(void (*log)(std::string_view line)) { log_line = log; }

void status_outcome(std::string_view text) {
    if (show_outcome != nullptr) show_outcome(text);
}

void status_outcome_to(void (*show)(std::string_view text)) { show_outcome = show; }

void status_reset() {
    activity.clear();
    activity_name.clear();
    note.clear();
    note_name.clear();
    note_until = 0;
    line_forms.clear();
    log_line = nullptr;
    show_outcome = nullptr;
    last_logged_progress = NEVER_LOGGED;
}

} // namespace platform
