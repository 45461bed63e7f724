// Writing a replacement file: nothing appears in the directory and the old file stays whole
// until the commit, which gives the new file the usual permissions (or those of the file it
// replaces); one not committed leaves no trace; what may not be replaced is kept, at the start
// and at the commit.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/files.h"

namespace {

namespace fs = std::filesystem;

// A scratch directory with a subdirectory, removed with all its contents at the end of the scope.
// The process number keeps test programs running at once apart, but two of these in one process
// would share a path, so the tests hold one at a time.
class Directory {
public:
    Directory() : path_(fs::temp_directory_path() / ("files_test-" + std::to_string(getpid()))) {
        fs::create_directories(path_ / "sub");
    }
    ~Directory() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Sorted, because a directory is listed in no particular order. Names that begin with a dot are
// listed too, so a hidden temporary file would show up in the comparisons.
std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The mask belongs to the whole process, and umask() returns the old one as it sets the new;
// putting it back keeps one case from changing the modes of the next.
class Umask {
public:
    explicit Umask(mode_t mask) : saved_(umask(mask)) {}
    ~Umask() { umask(saved_); }

private:
    mode_t saved_;
};

// Enough bytes that some reach the disk before the commit (the buffer holds 64 KiB).
const std::string NEW_CONTENTS(200'000, 'n');

// Leaves the file written but neither committed nor closed: the caller does one or the other. The
// 200,000 bytes fill a 64 KiB buffer three times over.
platform::FileHandle write_replacement(const fs::path& target) {
    const char* error = "";
    platform::FileHandle file = platform::file_create_replacing(target.c_str(), error);
    EXPECT_NE(file, nullptr) << error;
    // ASSERT_NE cannot be used in a function that returns a value, so the failure is recorded
    // above and the callers stop on the null handle.
    if (file == nullptr) return nullptr;
    for (char byte : NEW_CONTENTS) platform::file_write_byte(file, static_cast<uint8_t>(byte));
    EXPECT_TRUE(platform::file_writes_ok(file, error)) << error;
    return file;
}

// A new file has the umask's mode; one in an old file's place, the old file's (0604).
TEST(ReplacementFile, committed_it_takes_the_place_of_the_old_file_with_its_mode_or_the_usual_one) {
    // A new file gets 0666 without the mask's bits: 002 leaves 0664 and 077 leaves 0600. The old
    // file's 0604 comes out of neither mask here (022 would give 0644, 077 would give 0600), so it
    // can only have been taken over.
    const struct {
        const char* where;
        mode_t mask;
        mode_t mode;
    } cases[] = {
        {"OLD.TXT", 022, 0604}, {"sub/OLD.TXT", 077, 0604}, {"NEW.TXT", 002, 0664}, {"sub/NEW.TXT", 077, 0600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        Directory directory;
        const fs::path target = directory.path() / c.where;
        const bool replacing = fs::path(c.where).filename() == "OLD.TXT";
        if (replacing) {
            std::ofstream(target) << "the old contents";
            // Set explicitly, because the mode the stream creates the file with depends on the
            // mask in force.
            chmod(target.c_str(), 0604);
        }
        const std::vector<std::string> before = names_in(target.parent_path());
        // Set after the old file is made and kept until the end of the case, so it covers both the
        // writing and the commit.
        Umask mask(c.mask);
        platform::FileHandle file = write_replacement(target);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(names_in(target.parent_path()), before) << "a name appeared before the commit";
        if (replacing) {
            EXPECT_EQ(contents(target), "the old contents");
        }
        const char* error = "";
        // Starts as a value that neither kind of case expects, so a commit that left it alone
        // would be noticed.
        platform::Target found = platform::Target::kept;
        ASSERT_TRUE(platform::file_commit(file, found, error)) << error;
        EXPECT_EQ(found, replacing ? platform::Target::replaceable : platform::Target::none);
        EXPECT_EQ(contents(target), NEW_CONTENTS);
        // The commit may add the target's own name and nothing else; a replaced file leaves the
        // list as it was.
        std::vector<std::string> after = before;
        if (!replacing) after.push_back(target.filename().string());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(names_in(target.parent_path()), after);
        struct stat info {};
        ASSERT_EQ(stat(target.c_str(), &info), 0);
        // 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits.
        EXPECT_EQ(info.st_mode & 07777, c.mode);
    }
}

TEST(ReplacementFile, closed_without_a_commit_it_leaves_the_old_file_and_nothing_else) {
    Directory directory;
    const fs::path target = directory.path() / "OLD.TXT";
    std::ofstream(target) << "the old contents";
    platform::FileHandle file = write_replacement(target);
    ASSERT_NE(file, nullptr);
    // Closing takes the place of the commit here, and the new contents are dropped.
    platform::file_close(file);
    EXPECT_EQ(contents(target), "the old contents");
    EXPECT_EQ(names_in(directory.path()), (std::vector<std::string>{"OLD.TXT", "sub"}));
}

// Looks at a link itself, not at what it points to, and returns the type together with the
// permissions. 0 means that nothing is there.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

// The contents go in before the mode is set, so that a mode without write permission does not stop
// the writing.
void make_file(const fs::path& path, mode_t mode) {
    std::ofstream(path) << "the old contents";
    chmod(path.c_str(), mode);
}

// bind() is what creates the name in the directory, and the name stays after the descriptor is
// closed.
void make_socket(const fs::path& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
    // Copies one byte less than the array holds, which leaves the terminating zero from the
    // initializer in place.
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    close(fd);
}

constexpr const char* READ_ONLY = "the file there is read-only";
constexpr const char* NOT_REGULAR = "the file there is not a regular file";

// What is at OLD.TXT (beside it: a read-only file, R.TXT) when the transfer starts, and what the
// start and the commit make of it. What is kept is still there as it was, and nothing else is.
TEST(ReplacementFile, only_a_regular_file_its_owner_may_write_or_a_symbolic_link_is_replaced) {
    using platform::Target;
    // The owner's write bit decides, whatever the others have: 0200 is replaced, 0474 is kept
    // although the group may write. A link is judged as a link, so the read-only file or the
    // directory behind it does not matter. The FIFO is made with write permission, so it is its
    // type that keeps it.
    const struct {
        const char* what;
        void (*make)(const fs::path& target);
        Target expected;
        const char* reason; // when kept
    } cases[] = {
        {"nothing", [](const fs::path&) {}, Target::none, ""},
        {"a file 0644", [](const fs::path& t) { make_file(t, 0644); }, Target::replaceable, ""},
        {"a file only its owner may write", [](const fs::path& t) { make_file(t, 0200); }, Target::replaceable, ""},
        {"a file 0444", [](const fs::path& t) { make_file(t, 0444); }, Target::kept, READ_ONLY},
        {"a file its group may write, not its owner", [](const fs::path& t) { make_file(t, 0474); }, Target::kept,
         READ_ONLY},
        {"a FIFO", [](const fs::path& t) { mkfifo(t.c_str(), 0666); }, Target::kept, NOT_REGULAR},
        {"a directory", [](const fs::path& t) { fs::create_directory(t); }, Target::kept, NOT_REGULAR},
        {"a socket", make_socket, Target::kept, NOT_REGULAR},
        {"a link to a read-only file", [](const fs::path& t) { fs::create_symlink("R.TXT", t); },
         Target::replaceable, ""},
        {"a link to a directory", [](const fs::path& t) { fs::create_symlink("sub", t); }, Target::replaceable, ""},
        {"a link to nothing", [](const fs::path& t) { fs::create_symlink("NOWHERE", t); }, Target::replaceable, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Directory directory;
        const fs::path target = directory.path() / "OLD.TXT";
        // What one of the links points to; read-only and with known contents, so the checks at the
        // end can tell if a link was followed.
        make_file(directory.path() / "R.TXT", 0444);
        c.make(target);
        // Taken once the target is made, so that the kept cases can be compared with exactly this
        // state.
        const mode_t mode_before = mode_of(target);
        const std::vector<std::string> before = names_in(directory.path());
        const char* error = "";
        EXPECT_EQ(platform::file_target(target.c_str(), error), c.expected);
        EXPECT_STREQ(error, c.reason);

        // The start's look is not trusted: the commit looks again for itself.
        platform::FileHandle file = write_replacement(target);
        // Even where the target will be kept, creating and writing the replacement succeeds; the
        // refusal comes at the commit.
        ASSERT_NE(file, nullptr);
        error = "";
        platform::Target found = Target::none;
        EXPECT_EQ(platform::file_commit(file, found, error), c.expected != Target::kept);
        EXPECT_EQ(found, c.expected);
        EXPECT_STREQ(error, c.reason);
        if (c.expected == Target::kept) {
            EXPECT_EQ(mode_of(target), mode_before);
            EXPECT_EQ(names_in(directory.path()), before) << "a name appeared, or went";
        } else {
            // symlink_status does not follow links, so this holds only if the link itself gave way
            // to a regular file.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
            EXPECT_EQ(contents(target), NEW_CONTENTS);
        }
        EXPECT_EQ(contents(directory.path() / "R.TXT"), "the old contents") << "a link was followed";
        EXPECT_EQ(mode_of(directory.path() / "R.TXT") & 07777, 0444u) << "a link was followed";
    }
}

// The new mode is the old one cut to its lowest nine bits: 04755 becomes 0755. The mask has no
// say: under 022 the 0777 stays 0777, where a masked mode would lose the write bits of group and
// others.
TEST(ReplacementFile, a_replaced_file_keeps_its_permission_bits_but_not_setuid_setgid_or_sticky) {
    const struct {
        mode_t old_mode;
        mode_t new_mode;
    } cases[] = {{0600, 0600}, {0640, 0640}, {0777, 0777}, {04755, 0755}, {02750, 0750}, {01644, 0644}, {07700, 0700}};
    const Umask mask(022); // the usual mode would be 0644
    for (const auto& c : cases) {
        // Printed in decimal: 0600 appears as 384.
        SCOPED_TRACE(std::to_string(c.old_mode));
        Directory directory;
        const fs::path target = directory.path() / "OLD.TXT";
        make_file(target, c.old_mode);
        // A system may drop setgid or sticky when chmod is called; without them on the old file
        // the case would prove nothing.
        ASSERT_EQ(mode_of(target) & 07777, c.old_mode) << "the host would not set the mode";
        platform::FileHandle file = write_replacement(target);
        ASSERT_NE(file, nullptr);
        const char* error = "";
        platform::Target found = platform::Target::none;
        ASSERT_TRUE(platform::file_commit(file, found, error)) << error;
        EXPECT_EQ(contents(target), NEW_CONTENTS);
        EXPECT_EQ(mode_of(target) & 07777, c.new_mode);
    }
}

// The usual mode under 027 is 0666 without those bits, 0640. It differs from the 0600 of the file
// the link names, so a mode copied through the link would be seen.
TEST(ReplacementFile, a_replaced_symbolic_link_becomes_a_plain_file_with_the_usual_mode) {
    const Umask mask(027);
    Directory directory;
    const fs::path target = directory.path() / "OLD.TXT";
    make_file(directory.path() / "sub" / "NAMED.TXT", 0600);
    // A relative link is resolved from the directory it lies in, so this names the file made just
    // above.
    fs::create_symlink("sub/NAMED.TXT", target);
    platform::FileHandle file = write_replacement(target);
    ASSERT_NE(file, nullptr);
    const char* error = "";
    platform::Target found = platform::Target::none;
    ASSERT_TRUE(platform::file_commit(file, found, error)) << error;
    EXPECT_EQ(found, platform::Target::replaceable);
    // Compares type and permissions in one go: a regular file, no longer a link.
    EXPECT_EQ(mode_of(target) & (S_IFMT | 07777), S_IFREG | 0640);
    EXPECT_EQ(contents(target), NEW_CONTENTS);
    EXPECT_EQ(contents(directory.path() / "sub" / "NAMED.TXT"), "the old contents");
    EXPECT_EQ(mode_of(directory.path() / "sub" / "NAMED.TXT") & 07777, 0600u);
}

// The target changes while the file is written: the commit judges what is there at its end.
TEST(ReplacementFile, a_target_that_changed_during_the_writing_is_judged_as_it_is_at_the_commit) {
    using Make = void (*)(const fs::path& target);
    const Make writable = [](const fs::path& t) { make_file(t, 0644); };
    // Each case makes a target, writes the replacement, changes the target and then commits. They
    // go both ways: a target that was replaceable or absent ends up kept, and one that was
    // read-only ends up replaced. For the FIFO the old file is removed first, since mkfifo fails
    // on a name that exists.
    const struct {
        const char* what;
        Make make;   // before the writing
        Make change; // after it
        const char* reason; // "": replaced
    } cases[] = {
        {"made read-only", writable, [](const fs::path& t) { chmod(t.c_str(), 0444); }, READ_ONLY},
        {"made a FIFO", writable, [](const fs::path& t) { fs::remove(t), mkfifo(t.c_str(), 0600); }, NOT_REGULAR},
        {"a read-only file came", [](const fs::path&) {}, [](const fs::path& t) { make_file(t, 0400); }, READ_ONLY},
        {"made writable", [](const fs::path& t) { make_file(t, 0444); }, [](const fs::path& t) { chmod(t.c_str(), 0604); },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Directory directory;
        const fs::path target = directory.path() / "OLD.TXT";
        c.make(target);
        platform::FileHandle file = write_replacement(target);
        ASSERT_NE(file, nullptr);
        c.change(target);
        // Taken after the change, because a refused commit must leave the changed target as it is,
        // not restore the earlier one.
        const mode_t mode_before = mode_of(target);
        const char* error = "";
        platform::Target found = platform::Target::none;
        const bool kept = c.reason[0] != '\0';
        EXPECT_EQ(platform::file_commit(file, found, error), !kept);
        EXPECT_STREQ(error, c.reason);
        if (kept) {
            EXPECT_EQ(found, platform::Target::kept);
            EXPECT_EQ(mode_of(target), mode_before);
            // The same two names as with no transfer at all: the refused replacement is not left
            // under some other name.
            EXPECT_EQ(names_in(directory.path()), (std::vector<std::string>{"OLD.TXT", "sub"}));
        } else {
            EXPECT_EQ(contents(target), NEW_CONTENTS);
            // 0604 is the mode set during the writing, not the 0444 from the start, so the commit
            // reads the mode afresh too.
            EXPECT_EQ(mode_of(target) & 07777, 0604u);
        }
    }
}

} // namespace
