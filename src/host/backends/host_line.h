// Host lines behind the virtual UARTs: a serial device or pty (termios), a TCP connection, or a
// TCP listener, chosen by name as TWINLINE_COM1 / TWINLINE_COM2 give it.
// A received byte's way from the descriptor to the driver, hop by hop: docs/architecture.md.
// A TCP line has one peer at a time. A listening line takes the first connection when it has
// no peer and, while it has one, closes every further connection as soon as it is made; a
// peer's going shows in the UART's modem status lines (DSR and DCD drop), which is how a
// transfer learns it. A new peer is taken only after the retry time.
// Transmitted bytes are queued and written, without blocking, when the main flow goes idle; a
// full queue shows the transmitter busy until the host takes some. A line that goes away is
// made again from the idle wait on a timer; its queued bytes are discarded meanwhile, as an
// unplugged cable would.
// The pieces: line_link.h makes the link (one kind for each way), line_feed.h moves the bytes
// between it and the UART, line_pace.h judges the line's pace; this file joins them to a UART.
// Failures: as host_process.h says, the result shows it and `error` says why.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "virtual_pc/uart.h"

namespace platform {

class HostLine; // defined in host_line.cpp

// Closing a line writes out what the UART still has queued (bounded wait), puts a device's own
// settings back and closes the descriptor.
struct HostLineCloser {
    void operator()(HostLine* line) const;
};
using HostLinePtr = std::unique_ptr<HostLine, HostLineCloser>;

// The line name for port index 0 (first port) or 1: TWINLINE_COM1/2, else /dev/ttyS0 / ttyS1.
std::string host_line_name_for_port(int port_index);

// Opens the line called `name` ("/dev/ttyUSB0", "tcp:HOST:PORT", "tcp-listen:[HOST:]PORT") and
// attaches it to `uart`. On failure: nullptr, and `error` reads "cannot open NAME: reason", or
// "NAME is not a serial device or terminal".
// A TCP peer that cannot be reached yet is no failure (a host name that does not resolve is):
// the line waits for it, trying again every 500 ms.
HostLinePtr open_host_line(std::string_view name, Uart8250& uart, std::string& error);

// A line over a descriptor the caller already has (a socket pair in tests); takes ownership.
HostLinePtr host_line_from_fd(int fd, Uart8250& uart);

// The program's own port: opens the line for `port_index` on the UART that the driver will
// program for it, keeps it until exit (closing it on every way out). False, with `error`
// set, when the line cannot be opened.
bool connect_serial_port(int port_index, std::string& error);
// A line's link as the host knows it, as forms of the same text from the fullest to the
// shortest: a listening line's peer named by its address ("peer 127.0.0.1:40512", then
// "connected"), "connected", "waiting for peer" (a TCP line that has none), or "line gone,
// retrying".
std::vector<std::string> host_line_state(const HostLine& line);
// The same of the program's line; none when no line is open.
std::vector<std::string> program_line_state();

} // namespace platform
