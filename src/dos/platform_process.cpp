// The interface's process, memory, text memory and status line on DOS. Ctrl-Break (INT 23h)
// is the one signal: it ends the program at its next wait, or, while a transfer holds it, is
// only seen by exit_requested until the transfer lets go.
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/status.h"
#include "platform/video.h"

#include "dos/arena.h"
#include "dos/process.h"
#include "dos/scripted.h"
#include "dos/text_memory.h"

namespace {

bool failed;
bool to_output;
bool held;

// Ctrl-Break's status, as a host's SIGINT ends with.
constexpr int BREAK_STATUS = 128 + 2;

void report(const char* message) {
    if (!to_output && !dos::scripted()) return;
    dos::print(message);
    dos::print("\r\n");
}

} // namespace

namespace dos {

void exit_if_break() {
    if (!held && break_requested()) platform::exit_program(BREAK_STATUS);
}

} // namespace dos

namespace platform {

void at_exit_restore(void (*restore)()) { dos::at_exit(restore); }

bool exit_requested() { return dos::break_requested(); }

void hold_exit_signals() { held = true; }

void release_exit_signals() {
    held = false;
    dos::exit_if_break();
}

void report_failure(const char* message) {
    failed = true;
    report(message);
}

void report_notice(const char* message) { report(message); }

void set_failures_to_stderr(bool on) { to_output = on; }

bool failures_reported() { return failed; }

void exit_program(int status) { dos::exit(static_cast<uint8_t>(status)); }

uint8_t* memory_block(uint32_t size, bool zeroed) {
    (void)zeroed; // the arena's blocks always are
    if (size > 0xFFFF) return nullptr;
    const char* reason;
    return static_cast<uint8_t*>(dos::arena_take(static_cast<uint16_t>(size), reason));
}

void video_fill(uint16_t segment, uint16_t offset, Cell cell, uint16_t count) {
    dos::text_fill(segment, static_cast<uint16_t>(offset / CELL_BYTES), count, cell);
}

// No status line on a PC: what it would show is on the screen or nowhere.
void status_set_activity(Activity) {}
void status_talk(int64_t, int64_t) {}
void status_transfer_starts() {}
void status_sending(const TransferFigures&, bool) {}
void status_receiving(const TransferFigures&, bool) {}
void status_end_mark() {}
void status_note(Note, const char*) {}
void status_end_note() {}
void status_outcome(Outcome, const char*, const char*) {}
void status_finished(Finished, const TransferFigures&) {}
void status_clearing_line(bool, int64_t) {}
void status_line_clear(bool) {}

} // namespace platform
