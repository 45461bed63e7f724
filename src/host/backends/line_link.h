// The ways a host line's link is made, and made again after it goes away: a serial device or
// pty reopened by its path, a TCP connection tried again through its peer's addresses, a TCP
// listener that has one peer at a time, and a caller's descriptor that nothing reopens.
// Rule: the host line reads and writes the link and decides when it is gone; a way only makes
// it, closes it when told (drop), and calls `linked` each time it has made it again. All of it
// runs on the main flow.
// Failures: an attempt to make the link again that fails is tried again after LINK_RETRY_MS,
// its reason unshown; a device's first refusal of what the UART programs is reported once.
#pragma once
#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "backends/serial_device.h"
#include "backends/tcp_endpoint.h"
#include "backends/unique_fd.h"

namespace platform {

// A link that went away, or an attempt to make it that failed, is tried again after this.
constexpr int64_t LINK_RETRY_MS = 500;

class LineLink {
public:
    virtual ~LineLink() = default;

    // Written to with send() and shut down for writing at close; its far end is the socket's
    // own peer, gone for good when it closes (a device's may come back).
    const bool is_socket;
    // A TCP line, which without a link waits for its peer (any other for its line to come back).
    const bool waits_for_peer;

    // Once, as the line starts: `linked` is to be called each time the link is made again.
    virtual void start(std::function<void()> linked) { linked_ = std::move(linked); }
    virtual int fd() const = 0; // the link; -1 while there is none
    // The line found the link gone: it is closed, and made again after LINK_RETRY_MS where it can be.
    virtual void drop() = 0;
    // While there is no link, as the line's idle watch has them (idle.h): what making it again
    // waits for, and a step of it.
    virtual void prepare(pollfd& /*fd*/, int64_t& /*due_ms*/) {}
    virtual void relink(short /*revents*/) {}
    // What the UART programs (speed in bits per second, 0 for none yet), for a link with a wire
    // to set: a device takes it now and again each time it is reopened. Others have no wire.
    virtual void take_format(uint32_t /*speed*/, uint8_t /*line_control*/) {}
    virtual void take_modem_lines(bool /*dtr*/, bool /*rts*/) {}
    // A listening line's peer by its address, as tcp_peer_name gives it; "" for any other.
    virtual std::string peer_name() const { return ""; }

protected:
    LineLink(bool socket, bool tcp) : is_socket(socket), waits_for_peer(tcp) {}
    void linked() const { linked_(); }

private:
    std::function<void()> linked_;
};

// A serial device or pty already opened at `path`, reopened there after it went away. What
// the UART programs it is given again on each reopen; the first refusal is reported.
std::unique_ptr<LineLink> device_link(std::string path, SerialDevice device);
// A connection to the peer at `addresses`, the first of which answered with `fd`; invalid when
// none did, to be tried again after LINK_RETRY_MS as after a loss. Each round tries every
// address in turn.
std::unique_ptr<LineLink> tcp_connect_link(AddressList addresses, UniqueFd fd);
// A listener's one peer: the first connection while it has none; while it has one, every
// further connection is closed as soon as it is made, so none waits to be taken once it goes.
std::unique_ptr<LineLink> tcp_listen_link(UniqueFd listener);
// The caller's descriptor, made non-blocking; nothing reopens it once it ends.
std::unique_ptr<LineLink> descriptor_link(UniqueFd fd);

} // namespace platform
