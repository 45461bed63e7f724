// Files of the virtual PC: raw bytes, buffered so that no single byte costs a system call.
// A file made with file_create_replacing is written beside its target as a file with no name
// (or, where the file system has none, under a temporary name) and takes the target's place
// only at file_commit; one that is never committed (the program ended or was killed, the
// transfer failed) leaves nothing behind, and the old file stays as it was. What is at the
// target is looked at, never followed, when the transfer starts (file_target) and once more
// just before the rename: only a regular file its owner may write, or a symbolic link (the link
// itself), is ever replaced.
// Failures: as process.h says, the result shows it and `reason` says why.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

class HostFile; // defined in files.cpp
using FileHandle = HostFile*;

// The receiver's staging buffer, and the accepted bytes it may hold beyond the threshold
// before it writes them out. None on the host: every accepted block reaches the file before
// its verdict, so a failed write (a full disk) is told to the sender at once instead of after
// the whole file.
#ifdef TWINLINE_DOS_BUILD
// DOS: code, data, stack and every buffer share one 64 KiB segment; the wire is the same.
constexpr uint32_t STAGING_SIZE = 8192;
// Written out beyond this, so one more block (1000 bytes and its header) always fits.
constexpr int32_t STAGING_FLUSH_THRESHOLD = 7120;
#else
constexpr uint32_t STAGING_SIZE = 131072;
constexpr int32_t STAGING_FLUSH_THRESHOLD = 0;
#endif

// Reading a regular file: nullptr and the reason when it cannot be opened or is not one (a FIFO
// or a device has no length to send).
FileHandle file_open_read(const char* name, const char*& reason);
int file_read_byte(FileHandle file); // the next byte, or -1 at the end or on an error
int64_t file_position(FileHandle file);
void file_set_position(FileHandle file, int64_t offset);
int64_t file_length(FileHandle file);

// The name a received `name` (at most 79 characters) is stored under on this host, written into
// `host_name` (HOST_NAME_SIZE bytes). A host whose names are UTF-8 keeps it as it came when it
// is UTF-8, else reads it as code page 437, as a PC sends it, and writes it in UTF-8 (82h is
// "é"), so that every tool shows it as the PC did. DOS makes it an 8.3 name; one that had to be
// changed for that ends in ~1 to ~9 when another file already has the changed name, which is not
// the file the sender meant to replace.
// `stored_as` (STORED_AS_SIZE bytes): empty when `host_name` is `name` in this host's encoding
// (and letter case, where names have none); otherwise the name stored, in the screen's
// characters and free of control codes, so the receiver can say under what name it is.
// False, with the reason, when no file may have that name here (a control character; on DOS a
// device, or every number taken); `host_name` holds it all the same.
constexpr size_t HOST_NAME_SIZE = 3 * 79 + 1;
constexpr size_t STORED_AS_SIZE = 79 + 1;
bool file_name_on_host(const char* name, char* host_name, char* stored_as, const char*& reason);

// What a commit would find at a name: nothing; something it replaces (a regular file with its
// owner's write bit, or a symbolic link); or something it keeps, the reason saying why ("the
// file there is read-only", "the file there is not a regular file", on DOS "the name is a
// device").
enum class Target { none, replaceable, kept };
Target file_target(const char* name, const char*& reason);

// Writing a replacement for `name` (created or emptied when committed).
FileHandle file_create_replacing(const char* name, const char*& reason);
void file_write_byte(FileHandle file, uint8_t byte);
void file_flush(FileHandle file); // write out what is buffered now
// True while every write so far went through; false once one failed, with the reason.
bool file_writes_ok(FileHandle file, const char*& reason);
// Syncs and renames over the target, which is looked at once more first: `found` is what was
// there. A regular file replaced passes on its permission bits (not setuid, setgid or sticky);
// any other new file has the umask's. False (with the reason) when anything failed or the
// target is kept (`found` is `kept` then), in which case nothing replaced the target.
bool file_commit(FileHandle file, Target& found, const char*& reason);

void file_close(FileHandle file); // a reader; or a writer not committed: its data is dropped

} // namespace platform
