// Writing a replacement file: nothing appears in the directory and the old file stays whole
// until the commit, which gives the new file the usual permissions; one not committed leaves
// no trace.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/files.h"

namespace {

namespace fs = std::filesystem;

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

std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Umask {
public:
    explicit Umask(mode_t mask) : saved_(umask(mask)) {}
    ~Umask() { umask(saved_); }

private:
    mode_t saved_;
};

// Enough bytes that some reach the disk before the commit (the buffer holds 64 KiB).
const std::string NEW_CONTENTS(200'000, 'n');

platform::FileHandle write_replacement(const fs::path& target) {
    std::string error;
    platform::FileHandle file = platform::file_create_replacing(target.c_str(), error);
    EXPECT_NE(file, nullptr) << error;
    if (file == nullptr) return nullptr;
    for (char byte : NEW_CONTENTS) platform::file_write_byte(file, static_cast<uint8_t>(byte));
    EXPECT_TRUE(platform::file_writes_ok(file, error)) << error;
    return file;
}

TEST(ReplacementFile, committed_it_takes_the_place_of_the_old_file_with_the_usual_permissions) {
    const struct {
        const char* where;
        mode_t mask;
        mode_t mode;
    } cases[] = {{"OLD.TXT", 022, 0644}, {"sub/OLD.TXT", 077, 0600}, {"NEW.TXT", 002, 0664}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        Directory directory;
        const fs::path target = directory.path() / c.where;
        const bool replacing = fs::path(c.where).filename() == "OLD.TXT";
        if (replacing) std::ofstream(target) << "the old contents";
        const std::vector<std::string> before = names_in(target.parent_path());
        Umask mask(c.mask);
        platform::FileHandle file = write_replacement(target);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(names_in(target.parent_path()), before) << "a name appeared before the commit";
        if (replacing) {
            EXPECT_EQ(contents(target), "the old contents");
        }
        std::string error;
        ASSERT_TRUE(platform::file_commit(file, error)) << error;
        EXPECT_EQ(contents(target), NEW_CONTENTS);
        std::vector<std::string> after = before;
        if (!replacing) after.push_back(target.filename().string());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(names_in(target.parent_path()), after);
        struct stat info {};
        ASSERT_EQ(stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.mode);
    }
}

TEST(ReplacementFile, closed_without_a_commit_it_leaves_the_old_file_and_nothing_else) {
    Directory directory;
    const fs::path target = directory.path() / "OLD.TXT";
    std::ofstream(target) << "the old contents";
    platform::FileHandle file = write_replacement(target);
    ASSERT_NE(file, nullptr);
    platform::file_close(file);
    EXPECT_EQ(contents(target), "the old contents");
    EXPECT_EQ(names_in(directory.path()), (std::vector<std::string>{"OLD.TXT", "sub"}));
}

} // namespace
