// A serial device or pty taken for the program's own use: opened for exclusive use, put in raw
// mode without flow control, and given its own settings back when released and while the
// program is stopped (a last-resort restore covers a second signal or a crash).
// Rule: release it only after the bytes queued for it have been written; the restore waits for
// the device to send them and never discards output.
// Failures: as host_process.h says, the result shows it and `error` says why.
#pragma once
#include <termios.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backends/unique_fd.h"
#include "platform/uart_8250.h"

namespace platform {

class SerialDevice {
public:
    // The reason open gives for a path that is there but is no terminal, for a caller that
    // words that case its own way.
    static constexpr std::string_view NOT_A_TERMINAL = "not a serial device or terminal";

    // Opens `path` and makes it raw; on failure nullopt and `error` says why (EBUSY's reason
    // when another program already holds it).
    static std::optional<SerialDevice> open(const std::string& path, std::string& error);

    SerialDevice(SerialDevice&&) = default;
    SerialDevice& operator=(SerialDevice&&) = default;
    ~SerialDevice(); // puts the saved settings back (after pending output) and closes

    int fd() const { return fd_.get(); }

    // Speed (bits per second; 0 keeps the current one) and the format of an 8250 line
    // control value (format_flags below). A pty's refusal is no failure, since it has no speed
    // to set.
    bool set_format(uint32_t speed, uint8_t line_control, std::string& error);
    // DTR and RTS (never a failure for a pty, which has no modem lines).
    bool set_modem_lines(bool dtr, bool rts, std::string& error);

private:
    SerialDevice(UniqueFd fd, const termios& saved, bool is_pty)
        : fd_(std::move(fd)), saved_(saved), is_pty_(is_pty) {}
    // A refusal for `reason`: no failure on a pty, which has no wire to set.
    bool refused(std::string_view reason, std::string& error) const;

    UniqueFd fd_;
    termios saved_{};
    bool is_pty_ = false;
};

// The termios character format (CSIZE, CSTOPB, PARENB, PARODD bits) for an 8250 line control
// value: data bits from bits 0-1, two stop bits with bit 2, parity with bit 3, even with bit 4.
constexpr tcflag_t format_flags(uint8_t line_control) {
    constexpr tcflag_t data_bits[] = {CS5, CS6, CS7, CS8};
    tcflag_t flags = data_bits[line_control & LCR_DATA_BITS];
    if (line_control & LCR_TWO_STOP_BITS) flags |= CSTOPB;
    if (line_control & LCR_PARITY) flags |= PARENB;
    if ((line_control & LCR_PARITY) && !(line_control & LCR_EVEN_PARITY)) flags |= PARODD;
    return flags;
}

// A speed that has no B-constant, through the kernel's arbitrary-speed interface. Lives in a
// translation unit of its own: the kernel's termios header clashes with <termios.h>.
bool set_arbitrary_speed(int fd, uint32_t speed, std::string& error);

} // namespace platform
