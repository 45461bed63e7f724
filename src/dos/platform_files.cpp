// The interface's files on DOS's handle services (dos/files.h). A replacement is written under
// a temporary name in the target's directory and renamed over the target at the commit; one
// never committed is deleted when it is closed or the program ends.
#include "platform/files.h"

#include "dos/files.h"
#include "dos/process.h"

namespace platform {

// A slot is free exactly while `file` is null, whatever the other fields hold. The two names are
// filled only by file_create_replacing and mean nothing for a file opened for reading.
class HostFile {
public:
    dos::File* file = nullptr;
    // True from the creation of the temporary file until file_commit takes over or release deletes
    // it.
    bool replacing = false;
    char target[HOST_NAME_SIZE] = {};
    char temporary[HOST_NAME_SIZE] = {};
};

namespace {

constexpr int HANDLES = 3; // as many as dos/files.h keeps open
HostFile handles[HANDLES];
bool drop_registered = false;

// The slot is not reserved: it stays free until the caller stores a non-null `file`, so a failed
// open needs no clean-up.
HostFile* free_handle() {
    for (HostFile& handle : handles) {
        if (handle.file == nullptr) return &handle;
    }
    return nullptr;
}

// Closes the file before deleting it by name; clearing `file` at the end is what frees the slot.
void release(HostFile* handle) {
    const char* reason;
    dos::file_close(handle->file, reason);
    if (handle->replacing) dos::file_delete(handle->temporary, reason);
    handle->file = nullptr;
    handle->replacing = false;
}

// The way out: a replacement never committed leaves nothing behind.
void drop_uncommitted() {
    // dos::exit runs this before file_close_all, so the files are still open here; those opened
    // for reading are left to that call.
    for (HostFile& handle : handles) {
        if (handle.file != nullptr && handle.replacing) release(&handle);
    }
}

size_t length_of(const char* text) {
    size_t length = 0;
    while (text[length] != 0) ++length;
    return length;
}

} // namespace

FileHandle file_open_read(const char* name, const char*& reason) {
    uint8_t attributes = 0;
    if (!dos::file_attributes(name, attributes, reason)) return nullptr;
    if ((attributes & dos::ATTRIBUTE_DIRECTORY) != 0) {
        reason = "not a regular file";
        return nullptr;
    }
    HostFile* handle = free_handle();
    if (handle == nullptr) {
        reason = "too many open files";
        return nullptr;
    }
    handle->file = dos::file_open_read(name, reason);
    return handle->file == nullptr ? nullptr : handle;
}

int file_read_byte(FileHandle file) { return dos::file_read_byte(file->file); }

int64_t file_position(FileHandle file) { return dos::file_position(file->file); }

void file_set_position(FileHandle file, int64_t offset) {
    const char* reason;
    dos::file_set_position(file->file, static_cast<int32_t>(offset), reason);
}

int64_t file_length(FileHandle file) { return dos::file_length(file->file); }

// file_name_on_host copies SHORT_NAME_SIZE bytes whole into both of its caller's buffers.
static_assert(dos::SHORT_NAME_SIZE <= HOST_NAME_SIZE && dos::SHORT_NAME_SIZE <= STORED_AS_SIZE);

bool file_name_on_host(const char* name, char* host_name, char* stored_as, const char*& reason) {
    stored_as[0] = 0;
    char short_name[dos::SHORT_NAME_SIZE];
    const bool as_it_came = dos::file_short_name(name, short_name);
    __builtin_memcpy(host_name, short_name, dos::SHORT_NAME_SIZE);
    // Asked of the shortened name, since that is the one DOS would be given.
    if (dos::file_is_device(host_name)) {
        reason = "the name is a device";
        return false;
    }
    // An existing file under an unchanged name is no obstacle here; file_target decides whether it
    // may be replaced.
    if (as_it_came) return true;
    // A file at the changed name is some other file than the one the sender meant to replace.
    uint8_t attributes;
    const char* missing;
    // Stops at the first name whose attributes cannot be read. The plain short name is tried
    // first, then numbers 1 to 9; when the ninth is taken too, `number` is 10 and the search
    // fails.
    for (int number = 1; dos::file_attributes(host_name, attributes, missing); ++number) {
        if (number > 9) {
            reason = "its DOS name and those up to ~9 are taken";
            return false;
        }
        // Built from `short_name` each time, not from the last `host_name`, so the numbers do not
        // pile up.
        dos::file_numbered_name(short_name, number, host_name);
    }
    __builtin_memcpy(stored_as, host_name, dos::SHORT_NAME_SIZE);
    return true;
}

// Sets `reason` only with Target::kept. Attributes that cannot be read count as no file, and the
// reason for that is dropped.
Target file_target(const char* name, const char*& reason) {
    uint8_t attributes = 0;
    const char* missing;
    if (dos::file_is_device(name)) {
        reason = "the name is a device";
        return Target::kept;
    }
    if (!dos::file_attributes(name, attributes, missing)) return Target::none;
    if ((attributes & (dos::ATTRIBUTE_DIRECTORY | dos::ATTRIBUTE_SYSTEM)) != 0) {
        reason = "the file there is not a regular file";
        return Target::kept;
    }
    if ((attributes & dos::ATTRIBUTE_READ_ONLY) != 0) {
        reason = "the file there is read-only";
        return Target::kept;
    }
    return Target::replaceable;
}

FileHandle file_create_replacing(const char* name, const char*& reason) {
    HostFile* handle = free_handle();
    if (handle == nullptr) {
        reason = "too many open files";
        return nullptr;
    }
    // Registered once for all replacements, because dos::at_exit has eight places and ignores
    // further functions.
    if (!drop_registered) {
        drop_registered = true;
        dos::at_exit(drop_uncommitted);
    }
    const size_t length = length_of(name);
    // The temporary name adds 11 bytes to the directory: TWLN, two digits, .$$$ and the NUL. So it
    // fits even if the directory is the whole of `name`.
    if (length + 13 > HOST_NAME_SIZE) {
        reason = "the name is too long";
        return nullptr;
    }
    // The temporary file lies in the target's directory, so the rename stays on its drive.
    size_t directory = length;
    // For C:\IN\A.TXT this stops at 6, just after the last backslash; for a bare A.TXT it reaches
    // 0, which puts the temporary file in the current directory.
    while (directory > 0 && name[directory - 1] != '\\' && name[directory - 1] != '/' &&
           name[directory - 1] != ':')
        --directory;
    __builtin_memcpy(handle->target, name, length + 1);
    __builtin_memcpy(handle->temporary, name, directory);
    // Any failure moves on to the next number, so after TWLN99.$$$ the caller gets the reason of
    // the last attempt.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char* at = handle->temporary + directory;
        const char stem[] = "TWLN";
        __builtin_memcpy(at, stem, 4);
        at[4] = static_cast<char>('0' + attempt / 10);
        at[5] = static_cast<char>('0' + attempt % 10);
        // Five bytes, to bring the NUL along; attempt 7 gives TWLN07.$$$.
        __builtin_memcpy(at + 6, ".$$$", 5);
        handle->file = dos::file_create_new(handle->temporary, reason);
        if (handle->file != nullptr) {
            handle->replacing = true;
            return handle;
        }
    }
    return nullptr;
}

void file_write_byte(FileHandle file, uint8_t byte) { dos::file_write_byte(file->file, byte); }

void file_flush(FileHandle file) {
    const char* reason;
    dos::file_flush(file->file, reason);
}

bool file_writes_ok(FileHandle file, const char*& reason) { return dos::file_writes_ok(file->file, reason); }

// Frees the slot whether it succeeds or not, so the handle must not be used or closed afterwards.
// `found` is set only once the temporary file has closed without error.
bool file_commit(FileHandle file, Target& found, const char*& reason) {
    file->replacing = false; // from here on the temporary file is dealt with here
    const bool written = dos::file_close(file->file, reason);
    file->file = nullptr;
    const char* ignored;
    if (!written) {
        dos::file_delete(file->temporary, ignored);
        return false;
    }
    // Looked up anew, as the target may have changed since the replacement was begun.
    found = file_target(file->target, reason);
    // The order matters: a kept target is never deleted, and a replaceable one goes before the
    // rename, because DOS does not rename over an existing file.
    if (found == Target::kept || (found == Target::replaceable && !dos::file_delete(file->target, reason)) ||
        !dos::file_rename(file->temporary, file->target, reason)) {
        dos::file_delete(file->temporary, ignored);
        return false;
    }
    return true;
}

void file_close(FileHandle file) { release(file); }

} // namespace platform
