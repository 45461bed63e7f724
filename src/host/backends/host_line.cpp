#include "backends/host_line.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backends/host_process.h"
#include "backends/line_feed.h"
#include "backends/line_link.h"
#include "backends/line_pace.h"
#include "backends/serial_device.h"
#include "backends/tcp_endpoint.h"
#include "backends/unique_fd.h"
#include "virtual_pc/clock.h"
#include "virtual_pc/idle.h"

namespace platform {
namespace {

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

} // namespace

// A UART's back end on the host: in the idle wait it moves bytes between the link and the UART
// (line_feed.h) at the pace the line brings them (line_pace.h), lets the link's way make the
// link again while there is none (line_link.h), and shows the link on the modem status lines.
class HostLine final : public UartBackend {
public:
    HostLine(Uart8250& uart, std::unique_ptr<LineLink> link) : uart_(uart), link_(std::move(link)) {}
    void start();
    ~HostLine() override;
    std::vector<std::string> link_state() const;

    bool transmit_ready() override;
    void transmit(uint8_t byte) override;
    void line_settings_changed(uint16_t divisor, uint8_t line_control) override;
    void modem_control_changed(bool dtr, bool rts) override;

private:
    int link_fd() const { return link_->fd(); }
    bool connected() const { return link_fd() >= 0; }

    // `awaited`: the bytes the wait awaits, which a paced line may let gather (line_pace.h).
    void prepare(int awaited, pollfd& fd, int64_t& due_ms);
    void serve(short revents);
    bool write_queued() { return transmit_.write_to(link_fd(), link_->is_socket); } // false: link gone
    void drop_link();
    void show_link();

    Uart8250& uart_;
    const std::unique_ptr<LineLink> link_;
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
        [](void* self, int awaited, pollfd& fd, int64_t& due) {
            static_cast<HostLine*>(self)->prepare(awaited, fd, due);
        },
        [](void* self, short revents) { static_cast<HostLine*>(self)->serve(revents); },
    });
    // The queue is empty whenever a link is made: while there was none, transmit dropped every byte.
    link_->start([this] { show_link(); });
}

HostLine::~HostLine() {
    idle_unwatch(this);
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
    if (link_->is_socket && connected()) shutdown(link_fd(), SHUT_WR);
}

std::vector<std::string> HostLine::link_state() const {
    const std::string peer = link_->peer_name();
    if (connected() && !peer.empty()) return {"peer " + peer, "connected"};
    if (connected()) return {"connected"};
    return {link_->waits_for_peer ? "waiting for peer" : "line gone, retrying"};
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

void HostLine::prepare(int awaited, pollfd& fd, int64_t& due_ms) {
    const int link = link_fd();
    if (link < 0) {
        link_->prepare(fd, due_ms);
        return;
    }
    // Room again, or held bytes the driver can take now: the wait is over at once.
    if ((sender_waiting_ && !transmit_.full()) || (received_.holding() && uart_.receive_ready())) due_ms = 0;
    short events = 0;
    // While the driver cannot take a byte, bytes stay in the host's buffer.
    if (!received_.holding() && uart_.receive_ready()) {
        const int64_t sleep_us = pace_.sleep_for_awaited_us(link, awaited, uart_.divisor());
        sleeping_on_time_ = sleep_us > 0;
        if (!sleeping_on_time_)
            events |= POLLIN;
        else if (due_ms < 0)
            due_ms = clock_ms() + sleep_us / 1000; // else it is due at once
    }
    if (!transmit_.empty()) events |= POLLOUT;
    if (events != 0) fd = {link, events, 0};
}

void HostLine::serve(short revents) {
    const int link = link_fd();
    if (link < 0) {
        link_->relink(revents);
        return;
    }
    if (received_.holding()) received_.hand_to(uart_);
    // A wait that slept on time ends with what came.
    if (std::exchange(sleeping_on_time_, false) && !received_.holding() && uart_.receive_ready())
        revents |= POLLIN;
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
    link_->drop();
    received_.clear();
    transmit_.clear();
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
    const uint8_t lines = connected() ? MSR_CTS | MSR_DSR | MSR_DCD : link_->is_socket ? MSR_CTS : MSR_DSR;
    uart_.modem_status_arrived(lines);
}

void HostLine::line_settings_changed(uint16_t divisor, uint8_t line_control) {
    link_->take_format(uart_baud(divisor), line_control);
}

void HostLine::modem_control_changed(bool dtr, bool rts) { link_->take_modem_lines(dtr, rts); }

void HostLineCloser::operator()(HostLine* line) const { delete line; }

std::string host_line_name_for_port(int port_index) {
    const PortLine& port = port_line(port_index);
    const char* value = std::getenv(port.variable);
    if (value != nullptr && *value != '\0') return value;
    return port.default_name;
}

namespace {

HostLinePtr started(Uart8250& uart, std::unique_ptr<LineLink> link) {
    HostLinePtr line(new HostLine(uart, std::move(link)));
    line->start();
    return line;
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
        const std::optional<TcpAddress> address = parse_tcp_address(name.substr(name.find(':') + 1),
                                                                    listening ? LISTEN_DEFAULT_HOST : "");
        if (!address) {
            const std::string listen(TCP_LISTEN_PREFIX);
            const std::string forms = listening ? listen + "PORT or " + listen + "HOST:PORT"
                                                : std::string(TCP_CONNECT_PREFIX) + "HOST:PORT";
            return failed("expected " + forms + ", PORT from 1 to 65535");
        }
        std::string reason;
        AddressList addresses = resolve_tcp(*address, listening, reason);
        if (!addresses) return failed(reason);
        if (listening) {
            UniqueFd listener = tcp_listen(addresses.get(), reason);
            if (!listener) return failed(reason);
            return started(uart, tcp_listen_link(std::move(listener)));
        }
        // A peer that is not listening yet (an emulator still starting) is waited for, as a
        // listener waits for its peer. Ctrl+C while a peer neither answers nor refuses ends the
        // wait at once.
        UniqueFd fd = tcp_connect(addresses.get(), exit_signal_fd(), reason);
        if (!fd && !reason.empty()) return failed(reason);
        return started(uart, tcp_connect_link(std::move(addresses), std::move(fd)));
    }

    std::string reason;
    std::optional<SerialDevice> device = SerialDevice::open(text, reason);
    if (!device && reason == SerialDevice::NOT_A_TERMINAL) {
        error = text + " is " + reason;
        return HostLinePtr();
    }
    if (!device) return failed(reason);
    return started(uart, device_link(text, std::move(*device)));
}

HostLinePtr host_line_from_fd(int fd, Uart8250& uart) {
    UniqueFd link(fd);
    if (!link) return nullptr;
    return started(uart, descriptor_link(std::move(link)));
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
        error = std::string(variable) + " is empty: give it a device path, " +
                std::string(TCP_CONNECT_PREFIX) + "HOST:PORT or " + std::string(TCP_LISTEN_PREFIX) +
                "[HOST:]PORT, or unset it for " + host_line_name_for_port(port_index);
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
