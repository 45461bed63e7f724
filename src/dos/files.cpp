// Files over INT 21h: 3Ch create, 3Dh open, 3Eh close, 3Fh read, 40h write, 41h delete, 42h seek,
// 43h attributes, 4400h device information, 56h rename, 5Bh create new; and DOS's 8.3 names.
// Each open file has a buffer of its own; a reader's holds the bytes from `buffer_start` on, a
// writer's the bytes not yet written from there on.
#include "dos/files.h"

#include "dos/registers.h"

namespace dos {

constexpr int FILES = 3;
constexpr uint16_t BUFFER_SIZE = 1024;

// As long as the DOS calls succeed, DOS's own position in the file is buffer_start + filled for a
// reader and buffer_start for a writer. Reading, writing and seeking all rely on this, so a change
// to one field must keep it true.
struct File {
    bool open;
    bool writer;
    uint16_t handle;
    int32_t buffer_start; // the file offset of buffer[0]
    uint16_t filled;      // reader: bytes in the buffer; writer: bytes waiting to be written
    uint16_t next;        // reader: the next byte to hand out
    const char* failure;  // a writer's first failed write, or nullptr
    uint8_t buffer[BUFFER_SIZE];
};

namespace {

File files[FILES];

// Every code, known or not, gives a string literal, so a File can keep the pointer for as long as
// it likes and nullptr can stand for "no failure".
const char* reason_of(uint16_t code) {
    switch (code) {
    case 0x02: return "file not found";
    case 0x03: return "path not found";
    case 0x04: return "too many open files";
    case 0x05: return "access denied";
    case 0x0F: return "invalid drive";
    case 0x11: return "not the same drive";
    case 0x13: return "the disk is write-protected";
    case 0x15: return "the drive is not ready";
    case 0x50: return "the file exists";
    case 0x53: return "the drive failed";
    default: return "DOS refused the call";
    }
}

// A DOS call that sets the carry flag on failure, AX then holding the error code.
bool dos_call(Registers& r, const char*& reason) {
    call_interrupt(0x21, r);
    if (!r.carry()) return true;
    reason = reason_of(r.ax);
    return false;
}

// `from` is 0 for the start of the file, 1 for the current position and 2 for the end. The offset
// goes in as CX:DX and the new position comes back as DX:AX: 12345h is sent as CX = 1, DX = 2345h.
// `position` is set only on success.
bool seek(uint16_t handle, uint8_t from, int32_t offset, int32_t& position, const char*& reason) {
    Registers r;
    r.ax = static_cast<uint16_t>(0x4200 | from);
    r.bx = handle;
    r.cx = static_cast<uint16_t>(static_cast<uint32_t>(offset) >> 16);
    r.dx = static_cast<uint16_t>(offset);
    if (!dos_call(r, reason)) return false;
    position = static_cast<int32_t>(static_cast<uint32_t>(r.dx) << 16 | r.ax);
    return true;
}

void close_handle(uint16_t handle) {
    Registers close;
    close.ax = 0x3E00;
    close.bx = handle;
    call_interrupt(0x21, close);
}

// The buffer's old bytes are left in place, since `filled` at 0 already marks none of them as
// valid.
File* take_slot(uint16_t handle, bool writer) {
    for (File& file : files) {
        if (!file.open) {
            file.open = true;
            file.writer = writer;
            file.handle = handle;
            file.buffer_start = 0;
            file.filled = 0;
            file.next = 0;
            file.failure = nullptr;
            return &file;
        }
    }
    return nullptr;
}

File* open_with(uint16_t function, uint16_t cx, bool writer, const char* name, const char*& reason) {
    Registers r;
    r.ax = function;
    r.cx = cx;
    r.dx = offset_of(name);
    if (!dos_call(r, reason)) return nullptr;
    File* file = take_slot(r.ax, writer);
    // DOS may grant a handle when all FILES slots are in use; it is closed here, as no File would
    // remain to close it later.
    if (file == nullptr) {
        close_handle(r.ax);
        reason = "too many open files";
    }
    return file;
}

// A writer's buffer to DOS. A short count is a full disk.
void write_out(File* file) {
    // To DOS a write of 0 bytes means "set the file's length to the current position", so an empty
    // buffer must not reach the call.
    if (file->filled == 0) return;
    Registers r;
    r.ax = 0x4000;
    r.bx = file->handle;
    r.cx = file->filled;
    r.dx = offset_of(file->buffer);
    const char* reason = nullptr;
    if (!dos_call(r, reason)) {
        // Only the first failure is kept, because later ones are often just its consequences.
        if (file->failure == nullptr) file->failure = reason;
    } else if (r.ax != file->filled && file->failure == nullptr) {
        file->failure = "the disk is full";
    }
    // The buffer is emptied even when the write failed, so callers that find it full can count on
    // having room afterwards; the loss shows only in `failure`.
    file->buffer_start += file->filled;
    file->filled = 0;
}

// The old buffer is given up before the read, so a failed read leaves it empty with next ==
// filled, and the next call tries again. A short read is not the end, only a count of 0 is: a file
// of 2500 bytes gives 1024, 1024, 452, then 0.
bool refill(File* file) {
    file->buffer_start += file->filled;
    file->filled = 0;
    file->next = 0;
    Registers r;
    r.ax = 0x3F00;
    r.bx = file->handle;
    r.cx = BUFFER_SIZE;
    r.dx = offset_of(file->buffer);
    const char* reason;
    if (!dos_call(r, reason)) return false;
    file->filled = r.ax;
    return file->filled > 0;
}

// What a DOS name may not hold; '.' only as the one before the extension.
bool forbidden_in_name(char c) {
    // Taken as unsigned, since a signed char from 80h up would be negative and pass for a control
    // character.
    const auto code = static_cast<unsigned char>(c);
    if (code <= ' ' || code == 0x7F) return true;
    for (const char* forbidden = "\"*+,./:;<=>?[\\]|"; *forbidden != 0; ++forbidden)
        if (c == *forbidden) return true;
    return false;
}

char upper_case(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

} // namespace

File* file_open_read(const char* name, const char*& reason) {
    return open_with(0x3D00, 0, false, name, reason);
}

File* file_create(const char* name, const char*& reason) { return open_with(0x3C00, 0, true, name, reason); }

File* file_create_new(const char* name, const char*& reason) {
    return open_with(0x5B00, 0, true, name, reason);
}

int file_read_byte(File* file) {
    if (file->next == file->filled && !refill(file)) return -1;
    // The buffer's bytes are unsigned, so FFh comes back as 255 and cannot be mistaken for -1.
    return file->buffer[file->next++];
}

uint16_t file_read(File* file, void* destination, uint16_t bytes) {
    uint8_t* to = static_cast<uint8_t*>(destination);
    uint16_t done = 0;
    while (done < bytes) {
        if (file->next == file->filled && !refill(file)) break;
        uint16_t piece = static_cast<uint16_t>(file->filled - file->next);
        if (piece > bytes - done) piece = static_cast<uint16_t>(bytes - done);
        __builtin_memcpy(to + done, file->buffer + file->next, piece);
        file->next = static_cast<uint16_t>(file->next + piece);
        done = static_cast<uint16_t>(done + piece);
    }
    return done;
}

void file_write_byte(File* file, uint8_t byte) {
    if (file->filled == BUFFER_SIZE) write_out(file);
    file->buffer[file->filled++] = byte;
}

// Fills the buffer piece by piece: with 1000 bytes waiting, a write of 100 puts in 24, sends the
// full 1024 to DOS and buffers the other 76. A buffer that has just become full waits for the next
// write, flush, seek or close.
void file_write(File* file, const void* source, uint16_t bytes) {
    const uint8_t* from = static_cast<const uint8_t*>(source);
    while (bytes > 0) {
        if (file->filled == BUFFER_SIZE) write_out(file);
        uint16_t piece = static_cast<uint16_t>(BUFFER_SIZE - file->filled);
        if (piece > bytes) piece = bytes;
        __builtin_memcpy(file->buffer + file->filled, from, piece);
        file->filled = static_cast<uint16_t>(file->filled + piece);
        from += piece;
        bytes = static_cast<uint16_t>(bytes - piece);
    }
}

bool file_writes_ok(File* file, const char*& reason) {
    if (file->failure == nullptr) return true;
    reason = file->failure;
    return false;
}

// A failure stays with the file until its slot is taken again, so after one failed write each
// later flush and the close return false too. For a reader there is nothing to do.
bool file_flush(File* file, const char*& reason) {
    if (file->writer) write_out(file);
    return file_writes_ok(file, reason);
}

int32_t file_position(File* file) { return file->buffer_start + (file->writer ? file->filled : file->next); }

bool file_set_position(File* file, int32_t offset, const char*& reason) {
    if (file->writer) {
        // The waiting bytes belong at DOS's present position, so they must go out before the seek
        // moves it. A failure here is told by file_writes_ok, not by this call's result.
        write_out(file);
    } else if (offset >= file->buffer_start && offset <= file->buffer_start + file->filled) {
        file->next = static_cast<uint16_t>(offset - file->buffer_start);
        return true;
    }
    int32_t position;
    if (!seek(file->handle, 0, offset, position, reason)) return false;
    file->buffer_start = position;
    file->filled = 0;
    file->next = 0;
    return true;
}

// Seeks to the end to learn the length, then back to where DOS stood, or the next refill or
// write_out would work at the wrong place. Returns -1 when DOS refuses one of the first two seeks.
int32_t file_length(File* file) {
    // DOS's own position is where the buffer ends (a reader) or starts (a writer).
    int32_t here = 0, end = 0;
    const char* reason;
    if (!seek(file->handle, 1, 0, here, reason) || !seek(file->handle, 2, 0, end, reason)) return -1;
    seek(file->handle, 0, here, here, reason);
    // Waiting bytes count only where they reach past the end: 100 bytes waiting at 2048 in a file
    // of 2048 make 2148, but at 0 in a file of 5000 they leave 5000.
    if (file->writer && file->buffer_start + file->filled > end) end = file->buffer_start + file->filled;
    return end;
}

bool file_close(File* file, const char*& reason) {
    if (file->writer) write_out(file);
    Registers r;
    r.ax = 0x3E00;
    r.bx = file->handle;
    const char* close_reason = nullptr;
    const bool closed = dos_call(r, close_reason);
    file->open = false;
    // The slot is free by now whatever happened. A failed write is told in preference to a failed
    // close, as it came first.
    if (file->failure != nullptr) {
        reason = file->failure;
        return false;
    }
    if (!closed) reason = close_reason;
    return closed;
}

void file_close_all() {
    for (File& file : files) {
        const char* reason;
        if (file.open) file_close(&file, reason);
    }
}

bool file_rename(const char* from, const char* to, const char*& reason) {
    Registers r;
    r.ax = 0x5600;
    r.dx = offset_of(from);
    // DOS takes the new name from ES:DI, and Registers starts ES as the program's segment, where
    // the name lies.
    r.di = offset_of(to);
    return dos_call(r, reason);
}

bool file_delete(const char* name, const char*& reason) {
    Registers r;
    r.ax = 0x4100;
    r.dx = offset_of(name);
    return dos_call(r, reason);
}

bool file_attributes(const char* name, uint8_t& attributes, const char*& reason) {
    Registers r;
    r.ax = 0x4300;
    r.dx = offset_of(name);
    if (!dos_call(r, reason)) return false;
    attributes = static_cast<uint8_t>(r.cx);
    return true;
}

// Uses a bare handle, not a slot of the pool, so it works with every File in use. A name that
// cannot be opened reads as no device.
bool file_is_device(const char* name) {
    Registers r;
    r.ax = 0x3D00;
    r.dx = offset_of(name);
    const char* reason;
    if (!dos_call(r, reason)) return false;
    // The handle moves to BX, where 4400h wants it and leaves it for the close; bit 7 of the
    // returned DX marks a device.
    r.bx = r.ax;
    r.ax = 0x4400;
    const bool device = dos_call(r, reason) && (r.dx & 0x80) != 0;
    close_handle(r.bx);
    return device;
}

// "a.b.html" becomes "A_B.HTM" and returns false, for the inner dot and the cut extension;
// "readme.txt" becomes "README.TXT" and returns true. The longest result is 8 + 1 + 3 characters
// and the final 0, which is SHORT_NAME_SIZE.
bool file_short_name(const char* name, char* short_name) {
    int length = 0;
    int dot = -1; // the last one, before the extension
    for (; name[length] != 0; ++length)
        if (name[length] == '.') dot = length;
    if (dot < 0) dot = length;
    bool as_it_was = true;
    int at = 0;
    // An empty name or one like ".txt" gets '_' as its base, giving "_" and "_.TXT". This also
    // ensures that at - 1 below is never negative.
    if (dot == 0) { // no base at all
        short_name[at++] = '_';
        as_it_was = false;
    }
    int room = 8; // of the part being copied
    for (int i = 0; i < length; ++i) {
        if (i == dot) {
            short_name[at++] = '.';
            room = 3;
        } else if (room == 0) {
            as_it_was = false;
        } else {
            --room;
            const bool forbidden = forbidden_in_name(name[i]);
            as_it_was = as_it_was && !forbidden;
            short_name[at++] = forbidden ? '_' : upper_case(name[i]);
        }
    }
    if (short_name[at - 1] == '.') --at; // a dot that ends the name is none: DOS drops it too
    short_name[at] = 0;
    return as_it_was;
}

// "LONGFILE.HTM" with 2 gives "LONGFI~2.HTM", and "AB.C" with 1 gives "AB~1.C". `numbered` must
// not be the same buffer as `name`, since "~N" can overwrite the dot and extension before they are
// copied.
void file_numbered_name(const char* name, int number, char* numbered) {
    int base = 0;
    while (name[base] != 0 && name[base] != '.') ++base;
    int at = 0;
    for (; at < base && at < 6; ++at) numbered[at] = name[at];
    numbered[at++] = '~';
    numbered[at++] = static_cast<char>('0' + number);
    // Copies from the dot on, the final 0 included; with no extension that 0 is all there is to
    // copy.
    do numbered[at++] = name[base];
    while (name[base++] != 0);
}

} // namespace dos
