/*
 * Keeps what the status line should say and lays it out as one row of a given width. Setters store
 * an activity, a timed note that covers it and several forms of the line's description; status_now
 * picks what holds at that moment and status_compose fits it to the width. The second half turns
 * commands, transfer figures and outcomes into such texts and passes them through the same
 * setters. It shares one transfer meter, so status_transfer_starts comes before the progress
 * calls, and status_end_mark before status_finished. All state is file-level and no lock guards
 * it.
 */
#include "backends/status_line.h"

#include <algorithm>
#include <utility>

#include "backends/host_line.h"
#include "backends/host_process.h"
#include "backends/tcp_endpoint.h"
#include "backends/transfer_texts.h"
#include "platform/uart_8250.h"
#include "virtual_pc/clock.h"

namespace platform {
namespace {

std::string activity;
// The part of the activity that may be shortened; it has to occur in the text word for word, or
// the text is only cut at its end.
std::string activity_name;
std::string note;
std::string note_name;
int64_t note_until = 0;
// Longest first: status_compose takes the first that fits and falls back on the last.
std::vector<std::string> line_forms;
void (*log_line)(std::string_view) = nullptr;
void (*show_outcome)(std::string_view) = nullptr;
constexpr int64_t PROGRESS_LOG_INTERVAL_MS = 1000;
// Half the minimum, because subtracting INT64_MIN itself from a clock time of zero or more would
// overflow.
constexpr int64_t NEVER_LOGGED = INT64_MIN / 2; // the first progress is logged at once
int64_t last_logged_progress = NEVER_LOGGED;

constexpr std::string_view SEPARATOR = " \xC2\xB7 "; // " · "

// Columns a UTF-8 text takes: every byte but a continuation byte starts a character.
int columns(std::string_view text) {
    int count = 0;
    // The separator is four bytes but counts three columns, since 0xB7 is a continuation byte.
    // Each character counts as one column, however wide a terminal draws it.
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

// The first `width` columns of `text`, never splitting a character.
std::string cut(std::string_view text, int width) {
    size_t end = 0;
    for (int seen = 0; end < text.size(); ++end) {
        // Stops at the first byte of the character after the last one kept, so that one keeps its
        // continuation bytes. A negative width would never match and would return the whole text;
        // callers pass zero or more.
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && seen++ == width) break;
    }
    return std::string(text.substr(0, end));
}

// Expiry is judged on reading: nothing clears a note when its time runs out, the activity simply
// shows again.
bool noting() { return !note.empty() && clock_ms() < note_until; }

} // namespace

void status_set_activity(std::string_view text, bool progress, std::string_view name) {
    activity.assign(text);
    activity_name.assign(name);
    if (!progress || log_line == nullptr) return;
    const int64_t now = clock_ms();
    // The text is already stored for display, only the log is thinned: after a line logged at 5000
    // ms, an update at 5400 is shown but not logged, and one at 6000 is logged.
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

// An empty text is enough to end it, whatever time note_until still holds.
void status_end_note() { note.clear(); }

int64_t status_note_ends_at() { return noting() ? note_until : -1; }

void status_set_line(std::vector<std::string> forms) { line_forms = std::move(forms); }

std::vector<std::string> status_right_forms(const std::vector<std::string>& line,
                                            const std::vector<std::string>& state) {
    if (state.empty()) return line;
    std::vector<std::string> forms;
    // The line's forms shorten before the state does: forms A, B with states x, y give A·x, B·x,
    // A·y, B·y. With no line forms the result is empty, whatever the state.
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
    // The 3 is for the dots. A 50-column text with a 20-column name and room for 40 is 10 over, so
    // 7 columns of the name stay and 7 + 3 + 30 gives 40.
    const int kept = std::max(SHORTEST_NAME, name_columns - over - 3);
    if (kept >= name_columns) return text.left;
    return text.left.substr(0, at) + cut(text.left_name, kept) + "..." +
           text.left.substr(at + text.left_name.size());
}

// For a positive width the result fills exactly that many columns, so a redraw leaves nothing of
// the earlier row.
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
        // If no form fits, the loop ends with the last one chosen, and the left text is cut to
        // make way for it.
        if (columns(right) <= room) break;
    }
    const int right_columns = std::min(columns(right), width);
    std::string line = cut(text.left, std::max(0, width - right_columns - (right_columns > 0 ? 1 : 0)));
    // Never negative, as the left text was just cut to what the right one leaves. At width 80, a
    // left text of 50 and forms of 35 and 20 columns, room is 28, the second form is taken and 10
    // spaces go between.
    line.append(static_cast<size_t>(width - columns(line) - right_columns), ' ');
    line += cut(right, right_columns);
    return line;
}

void status_log_to(void (*log)(std::string_view line)) { log_line = log; }

void status_outcome_to(void (*show)(std::string_view text)) { show_outcome = show; }

std::vector<std::string> line_status_forms(int port_index, const std::string& name, uint32_t baud) {
    const std::string port = port_index == 0 ? COM1.name : COM2.name;
    if (name.starts_with(TCP_CONNECT_PREFIX) || name.starts_with(TCP_LISTEN_PREFIX))
        return {port + " " + name, port};
    // A device runs at what the divisor the program programs gives, which may not be what was
    // asked.
    const uint32_t runs = uart_baud(uart_divisor(baud));
    const std::string speed = runs == baud
                                  ? std::to_string(baud)
                                  : "asked " + std::to_string(baud) + ", runs " + std::to_string(runs);
    std::vector<std::string> forms{port + " " + name + " " + speed + " 8N1"};
    // For /dev/ttyS0 this adds a form with just ttyS0; a name without a slash would only repeat
    // the full form.
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos)
        forms.push_back(port + " " + name.substr(slash + 1) + " " + speed + " 8N1");
    forms.push_back(port + " " + speed + " 8N1");
    forms.push_back(port + " " + speed);
    forms.push_back(port);
    return forms;
}

// ---- The program's values in words ----

namespace {

TransferMeter meter;
// Where a transfer's elapsed time ends, so that what happens between the mark and status_finished
// is not counted.
int64_t end_mark_ms = 0;
std::string last_outcome; // for the clearing of the line after it
std::string last_outcome_name;
constexpr int64_t SHORT_NOTE_MS = 4000;

void show_outcome_text(const std::string& text, const std::string& name, bool log) {
    // Kept apart from the note, which other notes may overwrite, so the clearing of the line can
    // show it again.
    last_outcome = text;
    last_outcome_name = name;
    status_note(text, OUTCOME_SHOWN_MS, log, name);
    if (show_outcome != nullptr) show_outcome(text);
}

} // namespace

void status_set_activity(Activity activity) {
    switch (activity) {
    case Activity::prompt: status_set_activity("Talk \xC2\xB7 Send FILE to NAME \xC2\xB7 Depart"); return;
    // Short enough that the shortest line form with its state ("COM1 · waiting for peer")
    // still fits beside it on 80 columns.
    case Activity::talk_no_peer:
        status_set_activity("Talk \xC2\xB7 Esc returns \xC2\xB7 no peer \xC2\xB7 keys are not sent");
        return;
    case Activity::talk_line_gone:
        status_set_activity("Talk \xC2\xB7 Esc returns \xC2\xB7 line gone \xC2\xB7 keys are not sent");
        return;
    case Activity::send_waiting:
        status_set_activity("waiting for the peer to enter Talk \xC2\xB7 Esc abandons");
        return;
    case Activity::receive_announced: status_set_activity("receiving a file \xC2\xB7 Esc abandons"); return;
    }
}

void status_talk(int64_t sent, int64_t received) {
    status_set_activity("Talk \xC2\xB7 Esc returns \xC2\xB7 " + std::to_string(sent) + " sent, " +
                        std::to_string(received) + " received");
}

void status_transfer_starts() {
    meter.start(clock_ms());
    // Otherwise a transfer finished without a mark of its own would be measured to the one before
    // it.
    end_mark_ms = clock_ms();
}

void status_sending(const TransferFigures& figures, bool counted) {
    // An uncounted call refreshes the text but gives the meter no sample, so the rate comes from
    // earlier ones.
    if (counted) meter.record(clock_ms(), figures.bytes);
    const std::string name = status_name(figures.name);
    status_set_activity(
        sending_text(name, figures.length, figures.bytes, meter.rate(), figures.resends, figures.silent_s),
        true, name);
}

void status_receiving(const TransferFigures& figures, bool counted) {
    if (counted) meter.record(clock_ms(), figures.bytes);
    const std::string name = status_name(figures.name);
    status_set_activity(receiving_text(name, figures.bytes, meter.rate(), figures.resends, figures.silent_s),
                        true, name);
}

void status_end_mark() { end_mark_ms = clock_ms(); }

void status_note(Note note, const char* word) {
    switch (note) {
    // The one case that uses `word`, which must not be null here; the others ignore it.
    case Note::not_a_command: status_note(std::string("not a command: ") + word, SHORT_NOTE_MS); return;
    case Note::send_form: status_note("Send needs the form: Send FILE to NAME", OUTCOME_SHOWN_MS); return;
    case Note::send_name_too_long:
        status_note("Send: a file name may have at most 79 characters", OUTCOME_SHOWN_MS);
        return;
    case Note::keys_not_kept: status_note("keys typed during a transfer are not kept", SHORT_NOTE_MS); return;
    case Note::peer_withdrew_send: status_note("the peer withdrew a Send", OUTCOME_SHOWN_MS, true); return;
    }
}

void status_outcome(Outcome outcome, const char* name, const char* reason) {
    show_outcome_text(outcome_text(outcome, name, reason), name != nullptr ? name : "", false);
}

void status_finished(Finished finished, const TransferFigures& figures) {
    const bool replaced = finished == Finished::stored_replacing;
    const std::string name = status_name(figures.name);
    const std::string text = finished_text(finished == Finished::sent ? "sent" : "stored", name,
                                           figures.bytes, meter.elapsed_ms(end_mark_ms), figures.resends,
                                           replaced);
    // A file replaced is told wherever failures are, progress logged or not; the log then
    // leaves the outcome out, which would say it twice.
    show_outcome_text(text, name, !replaced);
    if (replaced) report_notice(text.c_str());
}

void status_clearing_line(bool after_outcome, int64_t bound_ms) {
    constexpr std::string_view CLEARING = "clearing the line";
    // Shown over the outcome's own note, which then goes on for its usual time.
    if (after_outcome) {
        const std::string text = last_outcome + std::string(SEPARATOR) + std::string(CLEARING);
        // Replaces the note but not last_outcome, from which status_line_clear restores the plain
        // text. The bound takes the note away even if that call never comes.
        status_note(text, bound_ms, false, last_outcome_name);
    } else {
        status_note(CLEARING, bound_ms);
    }
}

void status_line_clear(bool after_outcome) {
    if (after_outcome) {
        // The outcome's full time starts again from here.
        status_note(last_outcome, OUTCOME_SHOWN_MS, false, last_outcome_name);
    } else {
        status_end_note();
    }
}

void status_reset() {
    last_outcome.clear();
    last_outcome_name.clear();
    activity.clear();
    activity_name.clear();
    note.clear();
    note_name.clear();
    note_until = 0;
    line_forms.clear();
    // Both receivers go too, so status_log_to and status_outcome_to must be called again after a
    // reset. The meter and end mark are left to status_transfer_starts.
    log_line = nullptr;
    show_outcome = nullptr;
    last_logged_progress = NEVER_LOGGED;
}

} // namespace platform
