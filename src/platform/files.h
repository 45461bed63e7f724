// Files of the virtual PC: raw bytes, buffered so that no single byte costs a system call.
// A file made with file_create_replacing is written beside its target as a file with no name
// (or, where the file system has none, under a temporary name) and takes the target's place
// only at file_commit; one that is never committed (the program ended or was killed, the
// transfer failed) leaves nothing behind, and the old file stays as it was.
// Failures: as host_process.h says, the result shows it and `error` says why.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

class HostFile; // defined in files.cpp
using FileHandle = HostFile*;

// Accepted bytes a receiver may hold in memory beyond this before it writes them out. None on
// the host: every accepted block reaches the file before its verdict, so a failed write (a
// full disk) is told to the sender at once instead of after the whole file.
constexpr int32_t STAGING_FLUSH_THRESHOLD = 0;

// Reading a regular file: nullptr and `error` (the reason) when it cannot be opened or is not
// one (a FIFO or a device has no length to send).
FileHandle file_open_read(const char* name, std::string& error);
int file_read_byte(FileHandle file); // the next byte, or -1 at the end or on an error
int64_t file_position(FileHandle file);
void file_set_position(FileHandle file, int64_t offset);
int64_t file_length(FileHandle file);

bool file_exists(const char* name); // anything at `name` that a commit would replace

// Writing a replacement for `name` (created or emptied when committed).
FileHandle file_create_replacing(const char* name, std::string& error);
void file_write_byte(FileHandle file, uint8_t byte);
void file_flush(FileHandle file); // write out what is buffered now
// True while every write so far went through; false once one failed, and `error` says why.
bool file_writes_ok(FileHandle file, std::string& error);
// Syncs and renames over the target; false (with the reason) when anything failed, in which
// case nothing replaced the target.
bool file_commit(FileHandle file, std::string& error);

void file_close(FileHandle file); // a reader; or a writer not committed: its data is dropped

} // namespace platform
