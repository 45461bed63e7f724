// File transfer over the line: the Send command (sender side) and the receiver that the command
// loop runs after Talk saw an announcement. The buffers are allocated once at start-up and kept.
// Every transfer ends right or says so: a file is stored only when its end mark came, and each
// other ending is one "Not sent:", "Not stored:" or "Abandoned:" line.
#pragma once
#include <cstdint>

namespace transfer {

constexpr int NAME_SIZE = 80;
constexpr uint32_t STAGING_SIZE = 131072;
constexpr uint32_t PACKET_SIZE = 2000;
constexpr int32_t FLUSH_THRESHOLD = 130000;

extern char local_name[NAME_SIZE];
extern char remote_name[NAME_SIZE];
extern uint8_t* staging_buffer; // STAGING_SIZE bytes, zero-filled at start-up
extern uint8_t* packet_buffer;  // PACKET_SIZE bytes
extern int32_t staged_count;

void cmd_send();
void send_file();
// The command loop's step after Talk saw an announcement: takes ANNOUNCE_TAIL within the short
// time-out. False (reported) when it did not come, so noise in Talk cannot hang the program.
bool take_announce_tail();
void receive_file();
void flush_staging();

} // namespace transfer
