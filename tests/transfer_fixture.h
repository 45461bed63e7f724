// What the transfer tests share: a fresh working directory per test, the bytes of the format's
// messages built from a file's contents, a recorder of the sender's progress line, and a
// watchdog that ends a hung transfer with a message instead of waiting for the test runner.
// The far end runs in its own thread; it touches the virtual PC only through the line's socket.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "console/console.h"
#include "backends/host_process.h"
#include "virtual_pc/idle.h"
#include "virtual_pc/keyboard.h"
#include "virtual_pc/video.h"
#include "test_support.h"
#include "transfer/protocol.h"
#include "transfer/transfer.h"

namespace transfer_test {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

inline int64_t ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

inline Bytes random_bytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(generator());
    return bytes;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes name_message(const std::string& name) {
    Bytes bytes(name.begin(), name.end());
    bytes.push_back(0x00);
    return bytes;
}

// GO_BYTE, count (16-bit LE), the data, the sum of the data (32-bit LE).
inline Bytes block_message(const Bytes& file, size_t offset, size_t count) {
    Bytes message{transfer::GO_BYTE, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)};
    uint32_t sum = 0;
    for (size_t i = offset; i < offset + count; ++i) {
        message.push_back(file[i]);
        sum += file[i];
    }
    for (int shift = 0; shift < 32; shift += 8) message.push_back(static_cast<uint8_t>(sum >> shift));
    return message;
}

inline size_t block_count(size_t size) { return (size + transfer::BLOCK_SIZE - 1) / transfer::BLOCK_SIZE; }

inline size_t block_length(size_t size, size_t block) {
    return std::min<size_t>(transfer::BLOCK_SIZE, size - block * transfer::BLOCK_SIZE);
}

inline void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> directory_names(const fs::path& directory = ".") {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Bytes the receiver has put on disk so far: the size of every file but `target`, which may be
// the old file that the transfer replaces, and of every file without a name that this process
// has open in the directory (the receiver writes into such a file where the file system has
// them). -1 when there is no such file.
inline int64_t staged_on_disk(const std::string& target) {
    int64_t size = -1;
    for (const auto& entry : fs::directory_iterator(".")) {
        if (entry.path().filename() == target) continue;
        size = std::max<int64_t>(size, 0) + static_cast<int64_t>(entry.file_size());
    }
    const std::string here = fs::current_path().string() + "/";
    const std::string unnamed = " (deleted)";
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string shown = fs::read_symlink(entry.path(), error).string();
        if (error || !shown.starts_with(here) || !shown.ends_with(unnamed) ||
            shown.find('/', here.size()) != std::string::npos)
            continue;
        const auto bytes = fs::file_size(entry.path(), error); // follows the link to the file
        if (!error) size = std::max<int64_t>(size, 0) + static_cast<int64_t>(bytes);
    }
    return size;
}

// Row `row` of the text memory as text, trailing blanks cut.
inline std::string screen_row(int row) {
    const auto cells = platform::video_memory(platform::COLOUR_TEXT_SEGMENT);
    std::string text;
    for (int column = 0; column < platform::TEXT_COLUMNS; ++column)
        text += static_cast<char>(cells[row * platform::TEXT_COLUMNS + column].character);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

inline std::vector<platform::Cell> screen_cells() {
    const auto cells = platform::video_memory(platform::COLOUR_TEXT_SEGMENT);
    return {cells.begin(), cells.end()};
}

// Ends the test binary with a message when a transfer has not ended in time: a hang is a fault
// the far end cannot undo, since neither side of the format has a time-out.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit) : thread_([this, limit] {
        std::unique_lock lock(mutex_);
        if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
            std::fprintf(stderr, "transfer test hung for %lld s\n", static_cast<long long>(limit.count()));
            std::abort();
        }
    }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

// Sees every frame the program draws; the far end asks it what the progress row showed once
// the sender has drawn and gone back to waiting (no new frame for a while).
class ProgressRecorder : public platform::DisplayBackend {
public:
    void present(std::span<const platform::Cell, platform::TEXT_CELLS> cells, int, int) override {
        std::string row;
        for (int column = 0; column < platform::TEXT_COLUMNS; ++column)
            row += static_cast<char>(cells[24 * platform::TEXT_COLUMNS + column].character);
        std::lock_guard lock(mutex_);
        bottom_row_ = row.substr(0, row.find_last_not_of(' ') + 1);
        ++frames_;
        last_frame_ = std::chrono::steady_clock::now();
        drawn_.notify_all();
    }
    unsigned frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // The bottom row of the last frame, once a frame newer than `seen` has been drawn and no
    // other followed it for a while.
    std::string settled_after(unsigned seen) {
        using namespace std::chrono_literals;
        std::unique_lock lock(mutex_);
        if (!drawn_.wait_for(lock, 10s, [&] { return frames_ > seen; })) return "<nothing drawn>";
        while (std::chrono::steady_clock::now() - last_frame_ < 60ms) drawn_.wait_for(lock, 20ms);
        return bottom_row_;
    }

private:
    std::mutex mutex_;
    std::condition_variable drawn_;
    std::string bottom_row_;
    unsigned frames_ = 0;
    std::chrono::steady_clock::time_point last_frame_{};
};

// Keys typed from the far end's thread, at the moment the script wants: written to a pipe that
// the idle wait watches and pushed into the keyboard by the main flow, as a console back end does.
class TypedKeys {
public:
    TypedKeys() {
        if (pipe(fds_) != 0) throw std::runtime_error("pipe");
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        read_fd = fds_[0];
        platform::idle_watch_input(fds_[0], pump);
    }
    ~TypedKeys() {
        platform::idle_watch_input(-1, nullptr);
        close(fds_[0]);
        close(fds_[1]);
    }
    void type(uint8_t character) { EXPECT_EQ(write(fds_[1], &character, 1), 1); }

private:
    static void pump() {
        uint8_t keys[16];
        ssize_t got;
        while ((got = read(read_fd, keys, sizeof keys)) > 0)
            for (ssize_t i = 0; i < got; ++i) platform::keyboard_push({keys[i], 0});
    }
    static inline int read_fd = -1;
    int fds_[2] = {-1, -1};
};

// Counts the program's idle waits while it lives: each wait prepares every watch once.
class WaitCount {
public:
    WaitCount() {
        platform::idle_watch(platform::IdleWatch{
            this, [](void*) {}, [](void* self, int, pollfd&, int64_t&) { ++static_cast<WaitCount*>(self)->waits; },
            [](void*, short) {}});
    }
    ~WaitCount() { platform::idle_unwatch(this); }
    WaitCount(const WaitCount&) = delete;
    WaitCount& operator=(const WaitCount&) = delete;

    int waits = 0;
};

// A fresh directory as the working directory for the test's life, removed afterwards.
class WorkingDirectory {
public:
    WorkingDirectory() : previous_(fs::current_path()) {
        std::string pattern = (fs::temp_directory_path() / "twinline-transfer-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        fs::current_path(path_);
    }
    ~WorkingDirectory() {
        fs::current_path(previous_);
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path previous_;
    fs::path path_;
};

// A Peer on COM1, a fresh working directory, the recorder attached, failures going to stderr as
// in transcript mode.
class TransferTest : public ::testing::Test {
protected:
    TransferTest() {
        console::screen_init(); // as at start-up: the display's cursor joins the console's
        platform::video_attach(&recorder);
        platform::set_failures_to_stderr(true);
    }
    ~TransferTest() override {
        platform::set_failures_to_stderr(false);
        platform::video_attach(nullptr);
    }

    // Runs `far_end` in its own thread against `near_end` in this one (the program's main flow),
    // which then idles as the program does at its prompt until the far end is done.
    static void run_both(const std::function<void()>& far_end, const std::function<void()>& near_end) {
        Watchdog watchdog(std::chrono::seconds(120));
        std::atomic<bool> far_end_done{false};
        std::thread thread([&] {
            far_end();
            far_end_done.store(true);
            platform::idle_wake();
        });
        near_end();
        while (!far_end_done.load()) platform::idle_wait();
        thread.join();
    }

    // The far end's reads, plain reads on the socket: they run in the far end's thread, so they
    // touch nothing of the virtual PC (the main flow hands its output over when it idles).
    void send(const Bytes& bytes) { peer.send(bytes); }
    Bytes receive(size_t count) { return read_line(count, 5000, true); }
    uint8_t receive_byte() {
        const Bytes got = receive(1);
        return got.empty() ? 0xEE : got[0];
    }
    bool line_stays_quiet(int milliseconds = 100) { return read_line(SIZE_MAX, milliseconds, false).empty(); }

    WorkingDirectory directory;
    test_support::Peer peer;
    ProgressRecorder recorder;

private:
    // Up to `count` bytes; stops after `milliseconds` without one (a failure when `exact`).
    Bytes read_line(size_t count, int milliseconds, bool exact) {
        Bytes got;
        while (got.size() < count) {
            pollfd ready{peer.fd(), POLLIN, 0};
            if (poll(&ready, 1, milliseconds) <= 0) {
                if (exact) ADD_FAILURE() << "the far end got " << got.size() << " of " << count << " bytes";
                break;
            }
            uint8_t chunk[4096];
            const ssize_t n = read(peer.fd(), chunk, std::min(sizeof chunk, count - got.size()));
            if (n <= 0) break;
            got.insert(got.end(), chunk, chunk + n);
        }
        return got;
    }
};

} // namespace transfer_test
