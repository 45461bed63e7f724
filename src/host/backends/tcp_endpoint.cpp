/*
 * Turns host and port text into non-blocking TCP sockets, for connecting or for listening, and
 * names a socket's peer. Text goes through parse_tcp_address and resolve_tcp to an address list,
 * which tcp_connect or tcp_listen walks until one entry works. tcp_connect is built on
 * tcp_connect_start and tcp_connect_result, with a bounded wait between them; a caller that must
 * not block uses those two itself. No state is kept between calls: the sockets belong to the
 * UniqueFd handed back.
 */
#include "backends/tcp_endpoint.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace platform {
namespace {

void set_no_delay(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Non-blocking from birth, so connect returns at once with EINPROGRESS instead of holding the
// caller; close-on-exec keeps the socket out of programs the process starts.
UniqueFd stream_socket(const addrinfo* entry) {
    return UniqueFd(
        socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, entry->ai_protocol));
}

// 0 once a connect in progress has finished, else ECANCELED, ETIMEDOUT or the poll's errno.
// poll passes over a `cancel_fd` of -1.
int wait_writable(int fd, int cancel_fd) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {cancel_fd, POLLIN, 0}};
    int ready;
    do {
        ready = poll(fds, 2, TCP_CONNECT_TIMEOUT_MS);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    // Cancelling wins when both descriptors are ready. A 0 says only that the attempt is over: a
    // refused connect wakes poll too, so the caller still has to ask tcp_connect_result.
    return fds[1].revents != 0 ? ECANCELED : 0;
}

} // namespace

std::optional<TcpAddress> parse_tcp_address(std::string_view text, std::string_view default_host) {
    // The last colon splits, so an IPv6 host keeps its own: "[::1]:23" gives host "::1" and port
    // "23". A bare "2323" takes the default host, while ":23" has an empty host and is refused
    // below.
    const size_t colon = text.rfind(':');
    const bool bare = colon == std::string_view::npos;
    if (bare && default_host.empty()) return std::nullopt;
    std::string_view host = bare ? default_host : text.substr(0, colon);
    if (!bare && host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    TcpAddress address{std::string(host), std::string(text.substr(bare ? 0 : colon + 1))};
    if (address.host.empty() || address.port.empty()) return std::nullopt;
    // The resolver would take 99999 as 34463, and a service name is no port a user means here.
    const char* const end = address.port.data() + address.port.size();
    unsigned port = 0;
    const auto [stop, problem] = std::from_chars(address.port.data(), end, port);
    // from_chars stops at the first character that is no digit, so "23x" fails on `stop` and "+23"
    // on `problem`.
    if (problem != std::errc() || stop != end || port < 1 || port > 65535) return std::nullopt;
    return address;
}

AddressList resolve_tcp(const TcpAddress& address, bool passive, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    const int result = getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &list);
    if (result != 0) {
        // For EAI_SYSTEM the reason is in errno; the other codes have their own texts.
        error = result == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(result);
        return nullptr;
    }
    return AddressList(list);
}

// The timeout applies to each address in turn, so three silent ones take about 15 seconds. Their
// reasons go to `ignored`, which leaves `error` empty for the caller to read as "try again".
UniqueFd tcp_connect(const addrinfo* addresses, int cancel_fd, std::string& error) {
    error.clear();
    std::string ignored; // an address that fails gives way to the next
    for (const addrinfo* entry = addresses; entry != nullptr; entry = entry->ai_next) {
        bool connected = false;
        UniqueFd fd = tcp_connect_start(entry, connected, ignored);
        if (connected) return fd;
        if (!fd) continue;
        const int waited = wait_writable(fd.get(), cancel_fd);
        // Cancelling ends the whole walk, not just this address, and is the one outcome that sets
        // `error`.
        if (waited == ECANCELED) {
            error = std::strerror(waited);
            break;
        }
        if (waited == 0 && tcp_connect_result(fd.get(), ignored)) return fd;
    }
    return UniqueFd();
}

UniqueFd tcp_connect_start(const addrinfo* address, bool& connected, std::string& error) {
    connected = false;
    UniqueFd fd = stream_socket(address);
    if (fd && connect(fd.get(), address->ai_addr, address->ai_addrlen) == 0) {
        connected = true;
        set_no_delay(fd.get());
    } else if (!fd || errno != EINPROGRESS) {
        // errno is read before reset, whose close could change it.
        error = std::strerror(errno);
        fd.reset();
    }
    return fd;
}

bool tcp_connect_result(int fd, std::string& error) {
    int result = 0;
    socklen_t length = sizeof result;
    // SO_ERROR holds how the background connect ended, 0 for success; if the query itself fails,
    // its errno stands in.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length) != 0) result = errno;
    if (result != 0) {
        error = std::strerror(result);
        return false;
    }
    set_no_delay(fd);
    return true;
}

UniqueFd tcp_listen(const addrinfo* addresses, std::string& error) {
    int last_error = EADDRNOTAVAIL; // an empty list
    for (const addrinfo* entry = addresses; entry != nullptr; entry = entry->ai_next) {
        UniqueFd fd = stream_socket(entry);
        const int on = 1;
        // The chain stops at the first call that fails, so errno below is that call's, read before
        // `fd` closes at the end of the pass.
        if (fd && setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            bind(fd.get(), entry->ai_addr, entry->ai_addrlen) == 0 && listen(fd.get(), 1) == 0)
            return fd;
        last_error = errno;
    }
    error = std::strerror(last_error);
    return UniqueFd();
}

UniqueFd tcp_accept(int listener, std::string& error) {
    error.clear();
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the flags
    // are given again.
    UniqueFd fd(accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    // A peer that gave up before it was taken leaves nothing to accept, as none waiting does.
    if (fd) {
        set_no_delay(fd.get());
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        error = std::strerror(errno);
    }
    return fd;
}

std::string tcp_peer_name(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    char host[NI_MAXHOST] = {};
    char port[NI_MAXSERV] = {};
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        (address.ss_family != AF_INET && address.ss_family != AF_INET6) ||
        getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "";
    std::string_view shown = host;
    constexpr std::string_view V4_MAPPED = "::ffff:";
    if (address.ss_family == AF_INET6 && shown.starts_with(V4_MAPPED) &&
        shown.find('.') != std::string_view::npos)
        shown.remove_prefix(V4_MAPPED.size());
    const bool v6 = shown.find(':') != std::string_view::npos;
    return (v6 ? "[" + std::string(shown) + "]" : std::string(shown)) + ":" + port;
}

} // namespace platform
