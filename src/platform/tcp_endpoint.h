// The TCP ends of a host line: "HOST:PORT" names, connecting (IPv4 or IPv6) and listening for
// one peer at a time. Every connected socket is non-blocking and sends without Nagle's delay.
// Rule: failures come back as an errno (or a resolver message) for the caller to report once.
#pragma once
#include <netdb.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform {

struct TcpAddress {
    std::string host;
    std::string port;
};

// "HOST:PORT", "[V6-HOST]:PORT", or, when `default_host` is not empty, a bare "PORT".
std::optional<TcpAddress> parse_tcp_address(std::string_view text, std::string_view default_host);

struct AddressListFree { void operator()(addrinfo* list) const { freeaddrinfo(list); } };
using AddressList = std::unique_ptr<addrinfo, AddressListFree>;

// Stream addresses for `address`; `passive` for a listener. On failure null and `error` set.
AddressList resolve_tcp(const TcpAddress& address, bool passive, std::string& error);

// Connects to the first address that answers. A readable `cancel_fd` abandons the attempt
// (ECANCELED). On failure an invalid UniqueFd and `error_number` set.
UniqueFd tcp_connect(const addrinfo* addresses, int cancel_fd, int& error_number);

// The same without waiting, for one address: a connected socket (error_number 0), one still
// connecting (EINPROGRESS: wait for it to be writable, then ask tcp_connect_result), or an
// invalid UniqueFd and the errno.
UniqueFd tcp_connect_start(const addrinfo* address, int& error_number);
int tcp_connect_result(int fd); // 0 once connected, else the errno of the attempt

// Bound and listening (address reuse on), so a port in use is known at once.
UniqueFd tcp_listen(const addrinfo* addresses, int& error_number);

// The next waiting peer of `listener`, or an invalid UniqueFd (EAGAIN when none waits).
UniqueFd tcp_accept(int listener, int& error_number);

} // namespace platform
