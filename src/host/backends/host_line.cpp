#include "backends/host_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "virtual_pc/clock.h"
#include "backends/host_process.h"
#include "virtual_pc/idle.h"
#include "backends/line_feed.h"
#include "backends/line_pace.h"
#include "backends/serial_device.h"
#include "backends/tcp_endpoint.h"
#include "backends/unique_fd.h"

namespace platform {
namespace {

// A line that went away is tried again this often.
constexpr int64_t RETRY_MS = 500;
// Connections that a listener with a peer closes in one wait, so a flood of them cannot hold
// up the main flow; the rest are closed in the next waits.
constexpr int REFUSED_PER_WAIT = 16;
constexpr int64_t CLOSE_FLUSH_LIMIT_MS = 2000;

constexpr std::string_view LISTEN_DEFAULT_HOST = "127.0.0.1";

// Each port's line: the variable that names it, the line it has when the variable is unset,
// and the UART the driver programs for it.
struct PortLine {
    const char* variable;
    const char* default_name;
    Uart8250& (*uart)();
};
constexpr PortLine PORT_LINES[] = {
    {"TWINLINE_COM1", "/dev/ttyS0", uart_com1},
    {"TWINLINE_COM2", "/dev/ttyS1", uart_com2},
};
const PortLine& port_line(int port_index) { return PORT_LINES[port_index == 0 ? 0 : 1]; }

enum class LineKind {
    descriptor, // handed over by the caller; nothing to reopen when it ends
    device,     // a serial device or pty, reopened by path
    tcp_connect,
    tcp_listen,
};

} // namespace

class HostLine final : public UartBackend {
public:
    HostLine(Uart8250& uart, std::string name, LineKind kind, bool link_is_socket)
        : uart_(uart), name_(std::move(name)), kind_(kind), link_is_socket_(link_is_socket) {}

    // The ways a link is made at open time; the idle wait makes it again after it goes away.
    void use_device(SerialDevice device) { device_.emplace(std::move(device)); }
    void use_socket(UniqueFd fd) { socket_ = std::move(fd); }
    void use_listener(UniqueFd listener) { listener_ = std::move(listener); }
    // `fd` may be invalid: a peer not listening yet is tried again as after a loss.
    void use_peer(AddressList addresses, UniqueFd fd) {
        peer_addresses_ = std::move(addresses);
        if (!fd) retry_at_ = clock_ms() + RETRY_MS;
        socket_ = std::move(fd);
    }

    void start();
    ~HostLine() override;
    std::vector<std::string> link_state() const {
        if (connected() && !peer_name_.empty()) return {"peer " + peer_name_, "connected"};
        if (connected()) return {"connected"};
        const bool tcp = kind_ == LineKind::tcp_listen || kind_ == LineKind::tcp_connect;
        return {tcp ? "waiting for peer" : "line gone, retrying"};
    }

    bool transmit_ready() override;
    void transmit(uint8_t byte) override;
    void line_settings_changed(uint16_t divisor, uint8_t line_control) override;
    void modem_control_changed(bool dtr, bool rts) override;

private:
    int link_fd() const { return device_ ? device_->fd() : socket_.get(); }
    bool connected() const { return link_fd() >= 0; }

    void prepare(pollfd& fd, int64_t& due_ms);
    void serve(short revents);
    bool write_queued() { return transmit_.write_to(link_fd(), link_is_socket_); } // false: link gone
    void drop_link();
    void take_link(UniqueFd fd);
    void show_link();
    void relink(short revents);
    void prepare_listener(pollfd& fd, int64_t& due_ms);
    void serve_listener(short revents);
    void apply_settings();
    void report_settings_failure(const char* what, const std::string& reason);

    Uart8250& uart_;
    const std::string name_;
    const LineKind kind_;
    const bool link_is_socket_; // sent to with send(), and shut down for writing at close

    // How the link is made again: the path is name_, or the peer's addresses, or the listener.
    AddressList peer_addresses_;
    const addrinfo* next_address_ = nullptr;
    UniqueFd connecting_; // a connect in progress, until its time runs out
    int64_t connect_until_ = 0;
    UniqueFd listener_;
    // The listener's own watch in the idle wait, beside the link's: it takes the next peer
    // when there is none and closes every other connection at once while there is one.
    struct ListenerWatch { HostLine* line; } listener_watch_{this};
    // While there is no link, when it is made again; while a listener has a peer, when it is
    // looked at again after an accept failed (out of descriptors). -1: not waiting.
    int64_t retry_at_ = -1;
    std::string peer_name_; // a listener's peer, as tcp_peer_name gives it

    // The link: a socket (or the caller's descriptor), or a device.
    UniqueFd socket_;
    std::optional<SerialDevice> device_;
    // What a reopened device is given again, once the UART has set it (unused on a socket).
    struct Format { uint32_t speed; uint8_t line_control; };
    struct Modem { bool dtr; bool rts; };
    std::optional<Format> format_;
    std::optional<Modem> modem_;
    bool settings_failure_reported_ = false;

    TransmitRing transmit_;
    bool sender_waiting_ = false; // the driver found the transmitter busy
    ReceiveChunk received_;
    LinePace pace_;
    bool sleeping_on_time_ = false; // this wait sleeps through an awaited block instead of watching the link
};

void HostLine::start() {
    uart_.attach(this);
    show_link();
    // A UART programmed before the line came gives the line its settings now.
    if (uart_.divisor() != 0 && (uart_.line_control() & LCR_DLAB) == 0) {
        line_settings_changed(uart_.divisor(), uart_.line_control());
        const uint8_t modem = uart_.modem_control();
        modem_control_changed((modem & MCR_DTR) != 0, (modem & MCR_RTS) != 0);
    }
    idle_watch(IdleWatch{
        this,
        [](void* self) { static_cast<HostLine*>(self)->write_queued(); },
        [](void* self, pollfd& fd, int64_t& due) { static_cast<HostLine*>(self)->prepare(fd, due); },
        [](void* self, short revents) { static_cast<HostLine*>(self)->serve(revents); },
    });
    if (kind_ != LineKind::tcp_listen) return;
    idle_watch(IdleWatch{
        &listener_watch_,
        [](void*) {},
        [](void* self, pollfd& fd, int64_t& due) {
            static_cast<ListenerWatch*>(self)->line->prepare_listener(fd, due);
        },
        [](void* self, short revents) { static_cast<ListenerWatch*>(self)->line->serve_listener(revents); },
    });
}

HostLine::~HostLine() {
    idle_unwatch(this);
    idle_unwatch(&listener_watch_);
    if (uart_.backend() == this) {
        uart_.attach(nullptr);
        uart_.modem_status_arrived(0); // no far end behind the UART any more
    }
    // What the UART queued still goes out, for a while; a peer that never reads loses it.
    const int64_t until = clock_ms() + CLOSE_FLUSH_LIMIT_MS;
    while (!transmit_.empty() && connected() && clock_ms() < until) {
        pollfd fd{link_fd(), POLLOUT, 0};
        if (poll(&fd, 1, 100) > 0 && !write_queued()) break;
    }
    // The peer reads everything we sent before it sees the end.
    if (link_is_socket_ && socket_) shutdown(socket_.get(), SHUT_WR);
}

bool HostLine::transmit_ready() {
    if (!connected() || !transmit_.full()) return true;
    sender_waiting_ = true;
    return false;
}

void HostLine::transmit(uint8_t byte) {
    // Unplugged: the byte goes nowhere, as on a cable that is not there.
    if (connected()) transmit_.push(byte);
    // It waits for the main flow to go idle, so a block goes to the host in one write.
}

void HostLine::prepare(pollfd& fd, int64_t& due_ms) {
    const int link = link_fd();
    if (link >= 0) {
        // Room again, or held bytes the driver can take now: the wait is over at once.
        if ((sender_waiting_ && !transmit_.full()) || (received_.holding() && uart_.receive_ready())) due_ms = 0;
        short events = 0;
        // While the driver cannot take a byte, bytes stay in the host's buffer.
        if (!received_.holding() && uart_.receive_ready()) {
            const int64_t sleep_us = pace_.sleep_for_awaited_us(link, idle_line_bytes_awaited(), uart_.divisor());
            sleeping_on_time_ = sleep_us > 0;
            if (!sleeping_on_time_) events |= POLLIN;
            else if (due_ms < 0) due_ms = clock_ms() + sleep_us / 1000; // else it is due at once
        }
        if (!transmit_.empty()) events |= POLLOUT;
        if (events != 0) fd = {link, events, 0};
        return;
    }
    if (kind_ == LineKind::tcp_listen) return; // its listener's watch makes the link
    if (connecting_) {
        fd = {connecting_.get(), POLLOUT, 0};
        due_ms = connect_until_;
    } else if (retry_at_ >= 0) {
        due_ms = retry_at_;
    }
}

void HostLine::serve(short revents) {
    const int link = link_fd();
    if (link < 0) {
        relink(revents);
        return;
    }
    if (received_.holding()) received_.hand_to(uart_);
    // A wait that slept on time ends with what came.
    if (std::exchange(sleeping_on_time_, false) && !received_.holding() && uart_.receive_ready()) revents |= POLLIN;
    bool gone = (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (revents & POLLIN) {
        const ssize_t got = received_.read_from(link); // what a hang-up left is read first
        gone = got < 0;
        if (got > 0) pace_.judge(static_cast<size_t>(got), uart_.divisor());
        received_.hand_to(uart_);
    }
    if (!gone && (revents & POLLOUT)) gone = !write_queued();
    if (gone) drop_link();
    sender_waiting_ = false;
}

void HostLine::drop_link() {
    device_.reset();
    socket_.reset();
    received_.clear();
    transmit_.clear();
    // A caller's descriptor has nothing to reopen: no retry time, or the wait would keep it due.
    retry_at_ = kind_ == LineKind::descriptor ? -1 : clock_ms() + RETRY_MS;
    next_address_ = nullptr;
    peer_name_.clear();
    show_link();
}

void HostLine::take_link(UniqueFd fd) {
    socket_ = std::move(fd); // the queue is empty: unplugged, transmit drops every byte
    retry_at_ = -1;
    // A listener's peer may be anyone who can reach the port, so the status line names it.
    if (kind_ == LineKind::tcp_listen) peer_name_ = tcp_peer_name(socket_.get());
    show_link();
}

// The link as the UART's modem status lines show it. The far end of a socket is the socket's
// own peer, gone for good when it closes, so DSR goes with it; a device or pty that goes away
// may come back with the same far end behind it, so only its carrier drops.
//   link there:                 CTS, DSR, DCD
//   a socket without its peer:  CTS alone (the line is ready, nobody is on it)
//   a device gone:              DSR alone
// A serial cable that wires none of them (three wires) shows none: nothing is known then.
void HostLine::show_link() {
    const uint8_t lines = connected() ? MSR_CTS | MSR_DSR | MSR_DCD : link_is_socket_ ? MSR_CTS : MSR_DSR;
    uart_.modem_status_arrived(lines);
}

// One step of making the link again, on its timer or on the listener's or connect's readiness.
void HostLine::relink(short revents) {
    const int64_t now = clock_ms();
    std::string error; // a failed attempt is tried again on the timer, its reason unshown
    switch (kind_) {
    case LineKind::descriptor:
        return; // nothing to reopen
    case LineKind::device: {
        if (now < retry_at_) return;
        device_ = SerialDevice::open(name_, error);
        if (!device_) {
            retry_at_ = now + RETRY_MS;
            return;
        }
        apply_settings();
        retry_at_ = -1;
        show_link();
        return;
    }
    case LineKind::tcp_connect: {
        if (connecting_) {
            if (revents == 0 && now < connect_until_) return;
            UniqueFd attempt = std::move(connecting_);
            // Else the next address at once; after the last, the next round on the timer.
            if (revents != 0 && tcp_connect_result(attempt.get(), error)) {
                take_link(std::move(attempt));
            } else if (next_address_ == nullptr) {
                retry_at_ = now + RETRY_MS;
            }
            return;
        }
        if (next_address_ == nullptr) { // a new round through the addresses, on the timer
            if (now < retry_at_) return;
            next_address_ = peer_addresses_.get();
        }
        const addrinfo* address = std::exchange(next_address_, next_address_->ai_next);
        bool connected = false;
        UniqueFd fd = tcp_connect_start(address, connected, error);
        if (connected) {
            take_link(std::move(fd));
        } else if (fd) {
            connecting_ = std::move(fd);
            connect_until_ = now + TCP_CONNECT_TIMEOUT_MS;
        } else if (next_address_ == nullptr) {
            retry_at_ = now + RETRY_MS;
        }
        return;
    }
    case LineKind::tcp_listen:
        return; // its listener's watch makes the link
    }
}

// A listener is watched whether or not it has a peer: one peer at a time, and no connection
// waits in the listener's queue while there is one, to be taken once that peer goes. What the
// peer's going does to a transfer, the modem status lines tell it (show_link); the line only
// makes sure nothing else talks to it meanwhile.
void HostLine::prepare_listener(pollfd& fd, int64_t& due_ms) {
    if (retry_at_ >= 0) {
        due_ms = retry_at_;
    } else {
        fd = {listener_.get(), POLLIN, 0};
    }
}

void HostLine::serve_listener(short revents) {
    const int64_t now = clock_ms();
    // The link's watch may have dropped the peer in this same wait: the next one is taken only
    // after the retry time, as any line is made again.
    if (retry_at_ >= 0 && now < retry_at_) return;
    if ((revents & POLLIN) == 0 && retry_at_ < 0) return;
    retry_at_ = -1;
    for (int taken = 0; taken <= REFUSED_PER_WAIT; ++taken) { // the peer, and those refused
        std::string error;
        UniqueFd fd = tcp_accept(listener_.get(), error);
        if (!fd) {
            // Out of descriptors, say: wait before the listener is looked at again.
            if (!error.empty()) retry_at_ = now + RETRY_MS;
            return;
        }
        if (!connected()) take_link(std::move(fd)); // else it is closed here, unread
    }
}

void HostLine::line_settings_changed(uint16_t divisor, uint8_t line_control) {
    format_ = Format{divisor == 0 ? 0 : UART_CLOCK / (16u * divisor), line_control};
    if (!device_) return; // a socket, which has no speed or format; or a device gone for now
    std::string error;
    if (!device_->set_format(format_->speed, line_control, error))
        report_settings_failure("the speed and format of", error);
}

void HostLine::modem_control_changed(bool dtr, bool rts) {
    modem_ = Modem{dtr, rts};
    if (!device_) return;
    std::string error;
    if (!device_->set_modem_lines(dtr, rts, error)) report_settings_failure("DTR and RTS of", error);
}

void HostLine::apply_settings() {
    // Already reported when first refused; a reopened device gets what it accepts.
    std::string ignored;
    if (format_) device_->set_format(format_->speed, format_->line_control, ignored);
    if (modem_) device_->set_modem_lines(modem_->dtr, modem_->rts, ignored);
}

void HostLine::report_settings_failure(const char* what, const std::string& reason) {
    if (std::exchange(settings_failure_reported_, true)) return;
    report_failure(std::string("cannot set ") + what + " " + name_ + ": " + reason);
}

void HostLineCloser::operator()(HostLine* line) const { delete line; }

std::string host_line_name_for_port(int port_index) {
    const PortLine& port = port_line(port_index);
    const char* value = std::getenv(port.variable);
    if (value != nullptr && *value != '\0') return value;
    return port.default_name;
}

namespace {

HostLinePtr started(std::unique_ptr<HostLine> line) {
    line->start();
    return HostLinePtr(line.release());
}

// Never destroyed: the exit actions run from atexit, possibly after static destructors.
HostLinePtr& program_line = *new HostLinePtr;

void close_program_line() { program_line.reset(); }

} // namespace

HostLinePtr open_host_line(std::string_view name, Uart8250& uart, std::string& error) {
    const std::string text(name);
    auto failed = [&](const std::string& reason) {
        error = "cannot open " + text + ": " + reason;
        return HostLinePtr();
    };

    const bool listening = name.starts_with(TCP_LISTEN_PREFIX);
    if (listening || name.starts_with(TCP_CONNECT_PREFIX)) {
        const std::optional<TcpAddress> address =
            parse_tcp_address(name.substr(name.find(':') + 1), listening ? LISTEN_DEFAULT_HOST : "");
        if (!address) {
            const std::string listen(TCP_LISTEN_PREFIX);
            const std::string forms =
                listening ? listen + "PORT or " + listen + "HOST:PORT" : std::string(TCP_CONNECT_PREFIX) + "HOST:PORT";
            return failed("expected " + forms + ", PORT from 1 to 65535");
        }
        std::string reason;
        AddressList addresses = resolve_tcp(*address, listening, reason);
        if (!addresses) return failed(reason);
        if (listening) {
            UniqueFd listener = tcp_listen(addresses.get(), reason);
            if (!listener) return failed(reason);
            auto line = std::make_unique<HostLine>(uart, text, LineKind::tcp_listen, true);
            line->use_listener(std::move(listener));
            return started(std::move(line));
        }
        // A peer that is not listening yet (an emulator still starting) is waited for, as a
        // listener waits for its peer. Ctrl+C while a peer neither answers nor refuses ends the
        // wait at once.
        UniqueFd fd = tcp_connect(addresses.get(), exit_signal_fd(), reason);
        if (!fd && !reason.empty()) return failed(reason);
        auto line = std::make_unique<HostLine>(uart, text, LineKind::tcp_connect, true);
        line->use_peer(std::move(addresses), std::move(fd));
        return started(std::move(line));
    }

    std::string reason;
    std::optional<SerialDevice> device = SerialDevice::open(text, reason);
    if (!device && reason == SerialDevice::NOT_A_TERMINAL) {
        error = text + " is " + reason;
        return HostLinePtr();
    }
    if (!device) return failed(reason);
    auto line = std::make_unique<HostLine>(uart, text, LineKind::device, false);
    line->use_device(std::move(*device));
    return started(std::move(line));
}

HostLinePtr host_line_from_fd(int fd, Uart8250& uart) {
    UniqueFd link(fd);
    if (!link) return nullptr;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    struct stat info {};
    const bool is_socket = fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
    auto line = std::make_unique<HostLine>(uart, "descriptor " + std::to_string(fd),
                                           LineKind::descriptor, is_socket);
    line->use_socket(std::move(link));
    return started(std::move(line));
}

std::vector<std::string> host_line_state(const HostLine& line) { return line.link_state(); }

std::vector<std::string> program_line_state() {
    return program_line ? program_line->link_state() : std::vector<std::string>{};
}

bool connect_serial_port(int port_index, std::string& error) {
    const PortLine& port = port_line(port_index);
    const char* variable = port.variable;
    const char* value = std::getenv(variable);
    // Set but empty is a mistake (a script's unset variable), not a wish for the default.
    if (value != nullptr && *value == '\0') {
        error = std::string(variable) + " is empty: give it a device path, " + std::string(TCP_CONNECT_PREFIX) +
                "HOST:PORT or " + std::string(TCP_LISTEN_PREFIX) + "[HOST:]PORT, or unset it for " +
                host_line_name_for_port(port_index);
        return false;
    }
    HostLinePtr line = open_host_line(host_line_name_for_port(port_index), port.uart(), error);
    if (!line && exit_requested()) exit_for_signal(); // the open was cut short by a signal
    if (!line && value != nullptr) error = std::string(variable) + ": " + error;
    if (!line) return false;
    program_line = std::move(line);
    [[maybe_unused]] static const bool registered = (at_exit_restore(close_program_line), true);
    return true;
}

} // namespace platform
