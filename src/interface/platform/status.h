// What the program is doing, for a host that shows it beside the screen. The program hands over
// plain values (what it does, a transfer's figures, a note's kind, an outcome's parts); the host
// makes the words, the rate and the layout. A PC without such a line does nothing with them.
// Names are the caller's buffers, read during the call only.
#pragma once
#include <cstdint>

namespace platform {

// What the program is doing until it says otherwise.
enum class Activity : uint8_t {
    prompt,           // at the "Ready" prompt: the commands
    talk_no_peer,     // Talk, with no far end to carry the keys
    talk_line_gone,   // Talk, its line gone
    send_waiting,     // a Send announced, waiting for the peer to enter Talk
    receive_announced // an announcement came: the name is awaited
};
void status_set_activity(Activity activity);
void status_talk(int64_t sent, int64_t received); // Talk with its line up, and its counts

// A transfer under way, from the arrival or sending of its name.
struct TransferFigures {
    const char* name = ""; // the file's name on this host (a receiver's: as it is stored)
    int64_t length = 0;    // the file's length, at the sending end
    int64_t bytes = 0;     // sent and accepted, or received and accepted
    int resends = 0;       // blocks sent again, or asked for again
    int64_t silent_s = 0;  // seconds without an answer; 0 while answers come
};
// The name went or came: the span that both ends time starts now (the rate, the outcome's time).
void status_transfer_starts();
// `counted`: `bytes` is a count that an answer just settled, which the rate learns from.
void status_sending(const TransferFigures& figures, bool counted);
void status_receiving(const TransferFigures& figures, bool counted);
void status_end_mark(); // the end mark went or came now: the span ends here

// Shown over the activity for a few seconds.
enum class Note : uint8_t {
    not_a_command,      // `word`: the first word of a line that ran nothing
    send_form,          // a Send line not of the form Send FILE to NAME
    send_name_too_long, // a Send name longer than a name buffer holds
    keys_not_kept,      // keys typed during a transfer
    peer_withdrew_send, // an announcement that the sender withdrew before its name
};
void status_note(Note note, const char* word = nullptr);
void status_end_note(); // the user moved on: the activity again

// How a transfer or a command ended. The failures carry a name (nullptr: none) and a reason in
// words; the finished transfers their figures, timed over the span above.
enum class Outcome : uint8_t {
    not_sent,          // "Not sent: NAME: REASON"
    not_stored,        // "Not stored: NAME: REASON"
    not_run,           // "Not run: REASON"
    abandoned_send,    // "Abandoned: Send NAME"
    abandoned_receive, // "Abandoned: NAME" (no name: REASON says what was abandoned)
    sent_in_doubt,     // "Sent NAME: REASON"
};
void status_outcome(Outcome outcome, const char* name, const char* reason);
enum class Finished : uint8_t { sent, stored, stored_replacing };
void status_finished(Finished finished, const TransferFigures& figures);

// After an outcome (`after_outcome`) or at start-up, what stays on the line is being discarded,
// for at most `bound_ms`; then it is clear.
void status_clearing_line(bool after_outcome, int64_t bound_ms);
void status_line_clear(bool after_outcome);

} // namespace platform
