// File transfer over the line: the Send command (sender side) and the receiver that the command
// loop runs after Talk saw an announcement. The buffers are allocated once at start-up and kept.
// Every transfer ends right or says so: a file is stored only when its end mark came, and each
// other ending is one "Not sent:", "Not stored:" or "Abandoned:" line.
#pragma once
#include <cstdint>

#include "platform/files.h"

namespace transfer {

constexpr int NAME_SIZE = 80;
constexpr uint32_t STAGING_SIZE = platform::STAGING_SIZE; // the PC's: smaller under DOS
constexpr uint32_t PACKET_SIZE = 2000;
// More than this many staged bytes are written out before the verdict of the block that brought
// them: what the PC's files can take in one go.
constexpr int32_t FLUSH_THRESHOLD = platform::STAGING_FLUSH_THRESHOLD;

extern char local_name[NAME_SIZE];
extern char remote_name[NAME_SIZE];
extern uint8_t* staging_buffer; // STAGING_SIZE bytes, zero-filled at start-up
extern uint8_t* packet_buffer;  // PACKET_SIZE bytes
extern int32_t staged_count;

void cmd_send();
void send_file();

// The command loop's step after Talk saw an announcement: takes its tail (kept, or within the
// short time-out, so noise in Talk cannot hang the program; reported when it did not come).
// A stop mark already behind it is a Send withdrawn before its name: nothing to receive.
enum class Announced { receive, withdrawn, nothing };
Announced take_announce_tail();
// False when the sender withdrew its Send before its name (its stop mark in the name's place
// and nothing after it): nothing was stored and the end goes back to Talk.
bool receive_file();
void flush_staging();
// The status line's word for a Send withdrawn before its name (the end stays in Talk).
void note_withdrawn_send();

} // namespace transfer
