// Files through DOS's handle services (DOS 3.3 or later), buffered so that a byte read or
// written costs no DOS call. Names are DOS's own (8.3, drive and path allowed), in the
// program's segment. A few files may be open at once; what a writer has buffered is written
// out by file_flush, by file_close and on every way out of the program.
// Failures: the call returns false or nullptr and sets `reason` to static text saying why.
#pragma once
#include <cstdint>

namespace dos {

struct File; // one of a small pool, defined in files.cpp

constexpr uint8_t ATTRIBUTE_READ_ONLY = 0x01;
constexpr uint8_t ATTRIBUTE_HIDDEN = 0x02;
constexpr uint8_t ATTRIBUTE_SYSTEM = 0x04;
constexpr uint8_t ATTRIBUTE_DIRECTORY = 0x10;

File* file_open_read(const char* name, const char*& reason);
// Created, or emptied when it exists (INT 21h 3Ch).
File* file_create(const char* name, const char*& reason);
// Created only when nothing has the name yet (INT 21h 5Bh), as for a temporary file.
File* file_create_new(const char* name, const char*& reason);

int file_read_byte(File* file); // the next byte, or -1 at the end or on an error
// Up to `bytes` bytes into `destination`; fewer only at the end or on an error.
uint16_t file_read(File* file, void* destination, uint16_t bytes);
// Writes are buffered; a failed one is remembered and told by file_writes_ok, file_flush and
// file_close (a disk that is full, a drive that failed).
void file_write_byte(File* file, uint8_t byte);
void file_write(File* file, const void* source, uint16_t bytes);
bool file_writes_ok(File* file, const char*& reason);
bool file_flush(File* file, const char*& reason);

int32_t file_position(File* file);
bool file_set_position(File* file, int32_t offset, const char*& reason);
// The length as DOS has it, plus what a writer still buffers.
int32_t file_length(File* file);

// Closes in every case; false (and why) when a write, here or earlier, failed.
bool file_close(File* file, const char*& reason);
void file_close_all(); // the way out: writers flushed, every file closed

// By name, outside any open file.
bool file_rename(const char* from, const char* to, const char*& reason);
bool file_delete(const char* name, const char*& reason);
// What is at a name: false (and why, "file not found" among them) when nothing is.
bool file_attributes(const char* name, uint8_t& attributes, const char*& reason);
// Whether `name` opens one of DOS's devices (CON, NUL, COM1, CLOCK$ and the like, which DOS
// finds whatever the extension), as asked of the handle it opens (INT 21h 4400h).
bool file_is_device(const char* name);

// A name as DOS can hold it: the part before the last dot, cut to 8 characters, and the one
// after it, cut to 3; letters in upper case, and what DOS forbids in a name (controls, blanks,
// " * + , / : ; < = > ? [ \ ] |, the other dots) as '_'. `short_name` holds SHORT_NAME_SIZE
// bytes. True when that is `name` as it was, but for the case of its letters, which DOS
// ignores.
constexpr uint16_t SHORT_NAME_SIZE = 13;
bool file_short_name(const char* name, char* short_name);
// The short name `name` with "~N" (N from 1 to 9) ending its part before the dot, which is cut
// to stay within 8 characters; into `numbered` (SHORT_NAME_SIZE bytes).
void file_numbered_name(const char* name, int number, char* numbered);

} // namespace dos
