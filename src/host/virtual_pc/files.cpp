#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "backends/cp437.h"
#include "backends/host_process.h"
#include "backends/utf8.h"

namespace platform {

class HostFile {
public:
    int fd = -1;
    std::vector<uint8_t> buffer{};
    size_t next = 0;         // reading: next byte in buffer
    int64_t buffer_at = 0;   // file offset of buffer[0]
    int error = 0;           // first errno of a failed write
    std::string target{};    // writing: the final name
    std::string temporary{}; // writing: the named temporary file, or empty for an unnamed one
};

namespace {

constexpr size_t BUFFER_SIZE = 64 * 1024;

// The reason of the last call that failed: valid until the next one.
std::string last_reason;

template <typename Result>
Result failed(Result result, std::string reason, const char*& out) {
    last_reason = std::move(reason);
    out = last_reason.c_str();
    return result;
}

// Writers not committed yet, so that every way out removes their temporary files.
std::vector<HostFile*> pending;

void remove_pending_on_exit() {
    for (HostFile* file : pending)
        if (!file->temporary.empty()) unlink(file->temporary.c_str());
}

std::string directory_of(const std::string& name) {
    return name.substr(0, name.rfind('/') + 1); // no slash: npos + 1 is 0, so ""
}

// The fallback: a named temporary file, removed on every way out the program sees.
int create_named(const std::string& directory, std::string& temporary) {
    std::string pattern = directory + ".twinline-XXXXXX";
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    // mkostemp makes it private; the received file gets the usual permissions.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    temporary = pattern;
    return fd;
}

// Gives the unnamed file a temporary name beside the target: 0 or an errno.
int name_unnamed(HostFile* file) {
    const std::string directory = directory_of(file->target);
    const std::string proc_path = "/proc/self/fd/" + std::to_string(file->fd);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::string name = directory + ".twinline-" + std::to_string(getpid()) + "-" +
                           std::to_string(attempt);
        // Without the capability that AT_EMPTY_PATH needs, the descriptor's /proc link does it.
        int linked = linkat(file->fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
        if (linked != 0 && errno != EEXIST)
            linked = linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
        if (linked != 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        file->temporary = std::move(name);
        return 0;
    }
    return EEXIST;
}

// What a received file may do to what is at its target (lstat, so a link is judged as itself).
Target target_of(const struct stat& info, std::string& error) {
    if (S_ISLNK(info.st_mode)) return Target::replaceable;
    if (!S_ISREG(info.st_mode)) {
        error = "the file there is not a regular file";
        return Target::kept;
    }
    if ((info.st_mode & S_IWUSR) == 0) {
        error = "the file there is read-only";
        return Target::kept;
    }
    return Target::replaceable;
}

// Puts the named temporary file in the target's place once it has looked at what is there, with
// nothing but the mode's change between the look and the rename: 0 or an errno, or `found` kept.
int rename_over_target(HostFile* file, Target& found, std::string& error) {
    const char* from = file->temporary.c_str();
    const char* to = file->target.c_str();
    struct stat info {};
    if (lstat(to, &info) != 0) {
        if (errno != ENOENT) return errno;
        found = Target::none;
        // Nothing there: a rename that replaces nothing, so what came meanwhile is looked at too.
        if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
        if (errno == EEXIST) return rename_over_target(file, found, error);
        if (errno != EINVAL && errno != ENOSYS) return errno;
        return rename(from, to) == 0 ? 0 : errno; // a file system without it
    }
    found = target_of(info, error);
    if (found == Target::kept) return 0;
    // A file replaced keeps who may read and write it; setuid, setgid and sticky are not passed
    // to bytes that came from a peer. A link's new file keeps the umask's mode it was made with.
    if (S_ISREG(info.st_mode) && fchmod(file->fd, info.st_mode & 0777) != 0) return errno;
    return rename(from, to) == 0 ? 0 : errno;
}

bool fill(HostFile* file) {
    file->buffer_at += static_cast<int64_t>(file->buffer.size());
    file->buffer.resize(BUFFER_SIZE);
    ssize_t got;
    do {
        got = read(file->fd, file->buffer.data(), BUFFER_SIZE);
    } while (got < 0 && errno == EINTR);
    file->buffer.resize(got > 0 ? static_cast<size_t>(got) : 0);
    file->next = 0;
    return got > 0;
}

} // namespace

FileHandle file_open_read(const char* name, const char*& reason) {
    // Without O_NONBLOCK a FIFO would wait here for a writer.
    const int fd = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return failed<FileHandle>(nullptr, std::strerror(errno), reason);
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        const char* why = S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        return failed<FileHandle>(nullptr, why, reason);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return new HostFile{.fd = fd};
}

int file_read_byte(FileHandle file) {
    if (file->next == file->buffer.size() && !fill(file)) return -1;
    return file->buffer[file->next++];
}

int64_t file_position(FileHandle file) { return file->buffer_at + static_cast<int64_t>(file->next); }

void file_set_position(FileHandle file, int64_t offset) {
    // A resend goes back at most one block, which is nearly always still buffered.
    if (offset >= file->buffer_at && offset <= file->buffer_at + static_cast<int64_t>(file->buffer.size())) {
        file->next = static_cast<size_t>(offset - file->buffer_at);
        return;
    }
    lseek(file->fd, offset, SEEK_SET);
    file->buffer.clear();
    file->buffer_at = offset;
    file->next = 0;
}

int64_t file_length(FileHandle file) {
    struct stat info {};
    return fstat(file->fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

bool file_name_on_host(const char* name, char* host_name, char* stored_as, const char*& reason) {
    stored_as[0] = '\0'; // only the encoding may change here
    std::string stored;
    if (is_valid_utf8(name)) {
        stored = name;
    } else {
        for (const char* p = name; *p != '\0'; ++p) append_cp437_utf8(stored, static_cast<uint8_t>(*p));
    }
    // Only a name longer than the 79 characters a peer may send could be cut.
    const size_t length = std::min(stored.size(), HOST_NAME_SIZE - 1);
    std::memcpy(host_name, stored.data(), length);
    host_name[length] = '\0';
    if (shown_safely(host_name, true) != host_name)
        return failed(false, "the name holds a control character", reason);
    return true;
}

Target file_target(const char* name, const char*& reason) {
    struct stat info {};
    std::string error;
    // A name that cannot be looked at is left for the creation, or the commit, to report.
    const Target found = lstat(name, &info) == 0 ? target_of(info, error) : Target::none;
    return found == Target::kept ? failed(found, error, reason) : found;
}

FileHandle file_create_replacing(const char* name, const char*& reason) {
    [[maybe_unused]] static const bool registered = (at_exit_restore(remove_pending_on_exit), true);
    const std::string directory = directory_of(name);
    std::string temporary;
    // A file with no name in the target's directory leaves nothing if the program is killed;
    // the kernel applies the umask to it. Where the file system or kernel has none: a named one.
    int fd = open(directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
        fd = create_named(directory, temporary);
    if (fd < 0) return failed<FileHandle>(nullptr, std::strerror(errno), reason);
    auto* file = new HostFile{.fd = fd, .target = name, .temporary = std::move(temporary)};
    file->buffer.reserve(BUFFER_SIZE);
    pending.push_back(file);
    return file;
}

void file_flush(FileHandle file) {
    size_t done = 0;
    while (done < file->buffer.size() && file->error == 0) {
        const ssize_t wrote = write(file->fd, file->buffer.data() + done, file->buffer.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0)
            file->error = wrote < 0 ? errno : ENOSPC;
        else
            done += static_cast<size_t>(wrote);
    }
    file->buffer.clear();
}

void file_write_byte(FileHandle file, uint8_t byte) {
    file->buffer.push_back(byte);
    if (file->buffer.size() >= BUFFER_SIZE) file_flush(file);
}

bool file_writes_ok(FileHandle file, const char*& reason) {
    if (file->error == 0) return true;
    return failed(false, std::strerror(file->error), reason);
}

bool file_commit(FileHandle file, Target& found, const char*& reason) {
    std::string error;
    found = Target::none;
    file_flush(file);
    if (file->error == 0 && fsync(file->fd) != 0) file->error = errno;
    // Named only now, and renamed over the target at once: until then the old file is whole.
    if (file->error == 0 && file->temporary.empty()) file->error = name_unnamed(file);
    if (file->error == 0) file->error = rename_over_target(file, found, error);
    const bool committed = found != Target::kept && file->error == 0;
    if (committed) file->temporary.clear(); // it is the target now
    if (!committed) (void)failed(false, found == Target::kept ? error : std::strerror(file->error), reason);
    // Closed only after the rename, which is then nearer the look at the target; the data is
    // synced, so the close has nothing left to fail on.
    file_close(file);
    return committed;
}

void file_close(FileHandle file) {
    if (file->fd >= 0) close(file->fd);
    if (!file->temporary.empty()) unlink(file->temporary.c_str());
    std::erase(pending, file); // a reader was never there
    delete file;
}

} // namespace platform
