#include "backends/serial_device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "backends/host_process.h"

namespace platform {
namespace {

constexpr std::pair<uint32_t, speed_t> STANDARD_SPEEDS[] = {
    {50, B50},     {75, B75},       {110, B110},     {134, B134},     {150, B150},       {200, B200},
    {300, B300},   {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400},     {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};

std::optional<speed_t> standard_speed(uint32_t bits_per_second) {
    for (const auto& [bits, constant] : STANDARD_SPEEDS)
        if (bits == bits_per_second) return constant;
    return std::nullopt;
}

// Unix98 pty slaves: a pty has no wire, so speed, format and modem lines mean nothing there.
constexpr unsigned PTY_SLAVE_FIRST_MAJOR = 136;
constexpr unsigned PTY_SLAVE_LAST_MAJOR = 143;

bool is_pty_slave(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) return false;
    const unsigned device_major = major(info.st_rdev);
    return device_major >= PTY_SLAVE_FIRST_MAJOR && device_major <= PTY_SLAVE_LAST_MAJOR;
}

termios raw_settings(const termios& saved) {
    termios raw = saved;
    cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_cflag &= ~CRTSCTS;
    raw.c_iflag &= ~(IXON | IXOFF | IXANY);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return raw;
}

// Devices in use, so that a stop and the last-resort restore reach them wherever their owner
// keeps them. The mutex guards all but the signal handler's look at `fd` and `saved`.
struct TakenDevice {
    std::atomic<int> fd{-1};
    termios saved{};              // the device's own settings
    termios program{};            // ours while the program is stopped
    bool left = false;            // its own settings are on it for a stop
    uint32_t arbitrary_speed = 0; // a speed without a B-constant, set again after a stop
};
std::array<TakenDevice, 4> taken;
std::mutex taken_mutex;

TakenDevice* taken_by_fd(int fd) {
    for (TakenDevice& device : taken)
        if (device.fd.load() == fd) return &device;
    return nullptr;
}

void leave_devices() {
    std::lock_guard lock(taken_mutex);
    for (TakenDevice& device : taken) {
        const int fd = device.fd.load();
        if (fd < 0 || tcgetattr(fd, &device.program) != 0) continue;
        device.left = tcsetattr(fd, TCSADRAIN, &device.saved) == 0;
    }
}

void retake_devices() {
    std::lock_guard lock(taken_mutex);
    for (TakenDevice& device : taken) {
        const int fd = device.fd.load();
        if (fd < 0 || !device.left) continue;
        device.left = false;
        tcsetattr(fd, TCSANOW, &device.program);
        std::string ignored; // refused before, reported then
        if (device.arbitrary_speed != 0) set_arbitrary_speed(fd, device.arbitrary_speed, ignored);
    }
}

void restore_devices_from_handler() {
    // No wait for output in a handler: what is still queued goes out under the own settings.
    for (TakenDevice& device : taken) {
        const int fd = device.fd.load();
        if (fd >= 0) tcsetattr(fd, TCSANOW, &device.saved);
    }
}

void remember_taken(int fd, const termios& saved) {
    [[maybe_unused]] static const bool hooked = (while_stopped(leave_devices, retake_devices),
                                                 at_emergency_restore(restore_devices_from_handler), true);
    std::lock_guard lock(taken_mutex);
    TakenDevice* free_slot = taken_by_fd(-1);
    if (free_slot == nullptr) return; // more lines than a PC has: restored on close only
    free_slot->saved = saved;
    free_slot->left = false;
    free_slot->arbitrary_speed = 0;
    free_slot->fd.store(fd); // last: a handler then sees whole settings
}

void forget_taken(int fd) {
    std::lock_guard lock(taken_mutex);
    if (TakenDevice* device = taken_by_fd(fd)) device->fd.store(-1);
}

void note_arbitrary_speed(int fd, uint32_t speed) {
    std::lock_guard lock(taken_mutex);
    if (TakenDevice* device = taken_by_fd(fd)) device->arbitrary_speed = speed;
}

} // namespace

std::optional<SerialDevice> SerialDevice::open(const std::string& path, std::string& error) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    termios saved{};
    if (!fd) {
        error = std::strerror(errno);
    } else if (!isatty(fd.get())) {
        error = NOT_A_TERMINAL;
    } else if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // Another program (or another line of ours) has it; root passes TIOCEXCL, not this.
        error = std::strerror(errno == EWOULDBLOCK ? EBUSY : errno);
    } else if (ioctl(fd.get(), TIOCEXCL) != 0) {
        // The steps after the open name themselves: their errors alone would not say which.
        error = std::string("cannot take it for exclusive use: ") + std::strerror(errno);
    } else if (tcgetattr(fd.get(), &saved) != 0) {
        error = std::string("cannot read its settings: ") + std::strerror(errno);
    } else {
        const termios raw = raw_settings(saved);
        if (tcsetattr(fd.get(), TCSANOW, &raw) == 0) {
            const bool pty = is_pty_slave(fd.get());
            remember_taken(fd.get(), saved);
            return SerialDevice(std::move(fd), saved, pty);
        }
        error = std::string("cannot put it in raw mode: ") + std::strerror(errno);
        ioctl(fd.get(), TIOCNXCL);
    }
    return std::nullopt;
}

SerialDevice::~SerialDevice() {
    if (!fd_) return;
    forget_taken(fd_.get());
    // TCSADRAIN lets the device send what it holds first; nothing is flushed. A device that
    // has gone away refuses both calls, which is fine: there is nothing left to restore.
    tcsetattr(fd_.get(), TCSADRAIN, &saved_);
    ioctl(fd_.get(), TIOCNXCL);
}

bool SerialDevice::set_format(uint32_t speed, uint8_t line_control, std::string& error) {
    termios settings{};
    if (tcgetattr(fd_.get(), &settings) != 0) return refused(std::strerror(errno), error);
    settings.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD);
    settings.c_cflag |= format_flags(line_control);
    const std::optional<speed_t> standard = speed == 0 ? std::nullopt : standard_speed(speed);
    if (standard) {
        cfsetispeed(&settings, *standard);
        cfsetospeed(&settings, *standard);
    }
    if (speed != 0) note_arbitrary_speed(fd_.get(), standard ? 0 : speed);
    if (tcsetattr(fd_.get(), TCSANOW, &settings) != 0) return refused(std::strerror(errno), error);
    std::string reason;
    if (speed == 0 || standard || set_arbitrary_speed(fd_.get(), speed, reason)) return true;
    return refused(reason, error);
}

bool SerialDevice::set_modem_lines(bool dtr, bool rts, std::string& error) {
    int raise = 0;
    int lower = 0;
    (dtr ? raise : lower) |= TIOCM_DTR;
    (rts ? raise : lower) |= TIOCM_RTS;
    int result = 0;
    if (raise != 0 && ioctl(fd_.get(), TIOCMBIS, &raise) != 0) result = errno;
    if (lower != 0 && ioctl(fd_.get(), TIOCMBIC, &lower) != 0) result = errno;
    return result == 0 || refused(std::strerror(result), error);
}

bool SerialDevice::refused(std::string_view reason, std::string& error) const {
    if (is_pty_) return true;
    error.assign(reason);
    return false;
}

} // namespace platform
