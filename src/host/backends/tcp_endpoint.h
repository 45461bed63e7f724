// The TCP ends of a host line: "HOST:PORT" names, connecting (IPv4 or IPv6) and listening for
// one peer at a time, and the name of the peer a socket has. Every connected socket is
// non-blocking and sends without Nagle's delay.
// Failures: as host_process.h says, the result shows it and `error` says why; where a call can
// also mean "not yet", its comment says how that looks.
#pragma once
#include <netdb.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backends/unique_fd.h"

namespace platform {

// How a host line's name asks for a TCP end: "tcp:HOST:PORT" connects, "tcp-listen:[HOST:]PORT"
// listens; what follows the prefix is parse_tcp_address's.
constexpr std::string_view TCP_CONNECT_PREFIX = "tcp:";
constexpr std::string_view TCP_LISTEN_PREFIX = "tcp-listen:";

// A peer that neither answers nor refuses is given up on after this; the caller may retry.
constexpr int TCP_CONNECT_TIMEOUT_MS = 5000;

struct TcpAddress {
    std::string host;
    std::string port;
};

// "HOST:PORT", "[V6-HOST]:PORT", or, when `default_host` is not empty, a bare "PORT".
std::optional<TcpAddress> parse_tcp_address(std::string_view text, std::string_view default_host);

struct AddressListFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListFree>;

// Stream addresses for `address`; `passive` for a listener. On failure null and `error` set.
AddressList resolve_tcp(const TcpAddress& address, bool passive, std::string& error);

// Connects to the first address that answers. No peer answering (none listening yet, none
// reachable) is no failure: an invalid UniqueFd with `error` empty, worth trying again. A
// readable `cancel_fd` abandons the attempt: an invalid UniqueFd and `error` says so.
UniqueFd tcp_connect(const addrinfo* addresses, int cancel_fd, std::string& error);

// The same without waiting, for one address: a connected socket (`connected` true), one still
// connecting (false: wait for it to be writable, then ask tcp_connect_result), or an invalid
// UniqueFd and `error` set.
UniqueFd tcp_connect_start(const addrinfo* address, bool& connected, std::string& error);
bool tcp_connect_result(int fd, std::string& error); // true once connected

// Bound and listening (address reuse on), so a port in use is known at once.
UniqueFd tcp_listen(const addrinfo* addresses, std::string& error);

// The next waiting peer of `listener`. None waiting (or one that gave up before it was taken)
// is no failure: an invalid UniqueFd with `error` empty.
UniqueFd tcp_accept(int listener, std::string& error);

// The far end of the connected socket `fd` as numbers: "127.0.0.1:40512", "[::1]:40512" (an
// IPv4 peer of an IPv6 listener as IPv4). "" when the socket has none.
std::string tcp_peer_name(int fd);

} // namespace platform
