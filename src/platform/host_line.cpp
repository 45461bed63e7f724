#include "platform/host_line.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/cpu.h"
#include "platform/host_process.h"
#include "platform/idle.h"
#include "platform/serial_device.h"
#include "platform/tcp_endpoint.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

// Bytes toward the host that may wait for it; beyond this the UART shows its transmitter busy.
constexpr size_t TRANSMIT_CAPACITY = 4096;
constexpr size_t RECEIVE_CHUNK = 4096;
// Received bytes handed to the UART in one pass through the interrupt gate; the main flow waits
// at most this many interrupts for the gate.
constexpr size_t BURST_BYTES = 64;
// A line that went away is tried again this often.
constexpr int RETRY_MS = 500;
// While the driver cannot take a byte, received bytes stay on the host; look again this often.
constexpr int HOLD_MS = 5;
constexpr auto CLOSE_FLUSH_LIMIT = std::chrono::seconds(2);

constexpr std::string_view TCP_PREFIX = "tcp:";
constexpr std::string_view TCP_LISTEN_PREFIX = "tcp-listen:";
constexpr std::string_view LISTEN_DEFAULT_HOST = "127.0.0.1";

enum class LineKind {
    descriptor, // handed over by the caller; nothing to reopen when it ends
    device,     // a serial device or pty, reopened by path
    tcp_connect,
    tcp_listen,
};

} // namespace

class HostLine final : public UartBackend {
public:
    HostLine(Uart8250& uart, std::string name, LineKind kind, UniqueFd wake)
        : uart_(uart), name_(std::move(name)), kind_(kind), wake_(std::move(wake)) {}
    ~HostLine() override { stop_thread(); }

    // The ways a link is made at open time; the thread makes it again after it goes away.
    void use_device(SerialDevice device) { device_.emplace(std::move(device)); }
    void use_socket(UniqueFd fd, bool is_socket) {
        socket_ = std::move(fd);
        link_is_socket_ = is_socket;
    }
    void use_peer(AddressList addresses, UniqueFd fd) {
        peer_addresses_ = std::move(addresses);
        use_socket(std::move(fd), true);
    }
    void use_listener(UniqueFd listener) {
        listener_ = std::move(listener);
        link_is_socket_ = true;
    }

    void start();
    void close();
    void share_processor(); // main flow: it and the line's thread run on its current CPU
    void hand_over_queued(); // main flow, before it sleeps
    int foretelling_fd() const { return foretelling_fd_.load(); }
    const char* link_state() const {
        if (connected_.load()) return "connected";
        return kind_ == LineKind::tcp_listen ? "waiting for peer" : "line gone, retrying";
    }

    bool transmit_ready() override;
    void transmit(uint8_t byte) override;
    void line_settings_changed(uint16_t divisor, uint8_t line_control) override;
    void modem_control_changed(bool dtr, bool rts) override;

private:
    int link_fd() const;
    void nudge();
    void drain_wake();
    void wait_for_wake(int timeout_ms);
    void back_off(); // RETRY_MS, cut short only by a stop
    void stop_thread();

    void run();
    void serve_link(int fd);
    void relink();
    void mark_connected();
    void drop_link();
    bool read_received(int fd);
    void deliver_received();
    bool write_queued(int fd);
    bool write_queued_locked(int fd); // write_mutex_ held
    size_t queued() const {
        const size_t tail = queue_tail_.load(); // first: the head, read after it, is never behind
        return queue_head_.load() - tail;
    }
    void apply_settings(); // device_mutex_ held
    void report_settings_failure(const char* what, int error_number);

    Uart8250& uart_;
    const std::string name_;
    const LineKind kind_;
    UniqueFd wake_; // eventfd: transmit bytes were queued, or the thread is to stop

    // How the link is made again: the path is name_, or the peer's addresses, or the listener.
    AddressList peer_addresses_;
    UniqueFd listener_;

    // The link. Only the thread makes or drops it (after start); the main flow reaches the
    // device under device_mutex_ to change its settings.
    UniqueFd socket_;
    bool link_is_socket_ = false;
    std::mutex device_mutex_;
    std::optional<SerialDevice> device_;
    struct Settings {
        bool format_known = false;
        uint32_t speed = 0;
        uint8_t line_control = 0;
        bool modem_known = false;
        bool dtr = false;
        bool rts = false;
    } settings_; // under device_mutex_: what a reopened device is given again
    bool settings_failure_reported_ = false; // main flow only

    // Bytes toward the host, in a ring with one producer (the main flow's transmit) and one
    // consumer at a time (whoever holds write_mutex_), so queueing a byte takes no lock. The
    // counts only grow; their difference is what waits, and the transmitter shows itself busy
    // when that reaches TRANSMIT_CAPACITY.
    std::array<uint8_t, TRANSMIT_CAPACITY> queue_{};
    std::atomic<size_t> queue_head_{0}; // bytes ever queued
    std::atomic<size_t> queue_tail_{0}; // bytes ever written or discarded
    std::mutex queue_mutex_; // only for a closer waiting on queue_drained_
    std::condition_variable queue_drained_;
    std::atomic<bool> connected_{false}; // changed under queue_mutex_
    std::atomic<bool> sender_waiting_{false};
    std::atomic<bool> stopping_{false};

    // The thread's own.
    std::array<uint8_t, RECEIVE_CHUNK> received_{};
    size_t received_length_ = 0;
    size_t received_next_ = 0;
    bool input_held_ = false; // bytes wait on the host while the driver cannot take them
    // The link while the thread waits to read it, else -1: the main flow's idle wait watches it
    // too, so both wake on the same data (see idle_foretold_by).
    std::atomic<int> foretelling_fd_{-1};
    std::mutex write_mutex_; // writing to the link (thread or main flow) and remaking it

    std::thread thread_;
};

namespace {

// Lines that the main flow's idle wait hands queued output to. Never destroyed: lines may be
// closed from exit handlers, after static destructors have run.
struct LiveLines {
    std::mutex mutex;
    std::vector<HostLine*> lines;
};
LiveLines& live() {
    static auto* live_lines = new LiveLines;
    return *live_lines;
}

void hand_over_all() {
    std::lock_guard lock(live().mutex);
    for (HostLine* line : live().lines) line->hand_over_queued();
}

int collect_foretelling(int* fds, int room) {
    std::lock_guard lock(live().mutex);
    int found = 0;
    for (HostLine* line : live().lines) {
        const int fd = line->foretelling_fd();
        if (fd >= 0 && found < room) fds[found++] = fd;
    }
    return found;
}

void remember_live(HostLine* line) {
    static const bool hooked = (idle_before_sleep(hand_over_all), idle_foretold_by(collect_foretelling), true);
    (void)hooked;
    std::lock_guard lock(live().mutex);
    live().lines.push_back(line);
}

void forget_live(HostLine* line) {
    std::lock_guard lock(live().mutex);
    std::erase(live().lines, line);
}

} // namespace

int HostLine::link_fd() const {
    if (kind_ == LineKind::device) return device_ ? device_->fd() : -1;
    return socket_.get();
}

void HostLine::nudge() {
    const uint64_t one = 1;
    // A failed write leaves the counter non-zero already: the thread wakes either way.
    [[maybe_unused]] ssize_t written = write(wake_.get(), &one, sizeof one);
}

void HostLine::drain_wake() {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t got = read(wake_.get(), &count, sizeof count);
}

void HostLine::wait_for_wake(int timeout_ms) {
    pollfd fd{wake_.get(), POLLIN, 0};
    if (poll(&fd, 1, timeout_ms) > 0) drain_wake();
}

void HostLine::back_off() {
    // The whole pause, even if a transmit nudge from before the drop is still pending.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(RETRY_MS);
    while (!stopping_.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        wait_for_wake(static_cast<int>(left.count()) + 1);
    }
}

void HostLine::start() {
    connected_.store(link_fd() >= 0);
    uart_.attach(this);
    // A UART programmed before the line came gives the line its settings now.
    if (uart_.divisor() != 0 && (uart_.line_control() & LCR_DLAB) == 0) {
        line_settings_changed(uart_.divisor(), uart_.line_control());
        const uint8_t modem = uart_.modem_control();
        modem_control_changed((modem & MCR_DTR) != 0, (modem & MCR_RTS) != 0);
    }
    thread_ = std::thread(&HostLine::run, this);
    remember_live(this);
}

void HostLine::share_processor() {
    // The PC had one processor, and so does this: a received byte reaches the main flow
    // without a wake-up across host CPUs, which on a virtual machine can take milliseconds and
    // would add it to every turn of a lock-step exchange. Where affinity cannot be set, both
    // simply run where the host puts them.
    const int cpu = sched_getcpu();
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return; // this thread only
    pthread_setaffinity_np(thread_.native_handle(), sizeof one, &one);
}

void HostLine::close() {
    if (uart_.backend() == this) uart_.attach(nullptr);
    forget_live(this);
    nudge();
    {
        std::unique_lock lock(queue_mutex_);
        queue_drained_.wait_for(lock, CLOSE_FLUSH_LIMIT,
                                [this] { return queued() == 0 || !connected_.load(); });
    }
    stop_thread();
    // The peer reads everything we sent before it sees the end.
    if (link_is_socket_ && socket_) shutdown(socket_.get(), SHUT_WR);
}

void HostLine::stop_thread() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    nudge();
    thread_.join();
}

bool HostLine::transmit_ready() {
    if (!connected_.load() || queued() < TRANSMIT_CAPACITY) return true;
    // Ask for a wake-up, then look again: either the thread sees the request or we see room.
    sender_waiting_.store(true);
    nudge(); // full: out it goes now
    return !connected_.load() || queued() < TRANSMIT_CAPACITY;
}

void HostLine::transmit(uint8_t byte) {
    // Unplugged: the byte goes nowhere, as on a cable that is not there.
    if (!connected_.load()) return;
    const size_t head = queue_head_.load(std::memory_order_relaxed);
    if (head - queue_tail_.load() >= TRANSMIT_CAPACITY) return;
    queue_[head % TRANSMIT_CAPACITY] = byte;
    queue_head_.store(head + 1, std::memory_order_release);
    // The byte waits for the main flow to go idle (or the queue to fill), so a block goes to
    // the host in one write rather than a thread wake-up for every few bytes.
}

void HostLine::hand_over_queued() {
    if (queued() == 0) return;
    // The main flow writes the batch itself: handing it to the thread would cost a wake-up on
    // every message of the lock-step exchange. Whatever the host does not take at once, or a
    // link that is being remade, is left to the thread.
    std::unique_lock write_lock(write_mutex_, std::try_to_lock);
    const int fd = write_lock.owns_lock() ? link_fd() : -1;
    if (fd < 0) {
        nudge();
        return;
    }
    if (!write_queued_locked(fd) || queued() > 0) nudge();
}

void HostLine::line_settings_changed(uint16_t divisor, uint8_t line_control) {
    if (kind_ != LineKind::device) return; // sockets have no speed or format
    int error_number = 0;
    {
        std::lock_guard lock(device_mutex_);
        settings_.format_known = true;
        settings_.speed = divisor == 0 ? 0 : UART_CLOCK / (16u * divisor);
        settings_.line_control = line_control;
        if (device_) error_number = device_->set_format(settings_.speed, line_control);
    }
    if (error_number != 0) report_settings_failure("the speed and format of", error_number);
}

void HostLine::modem_control_changed(bool dtr, bool rts) {
    if (kind_ != LineKind::device) return;
    int error_number = 0;
    {
        std::lock_guard lock(device_mutex_);
        settings_.modem_known = true;
        settings_.dtr = dtr;
        settings_.rts = rts;
        if (device_) error_number = device_->set_modem_lines(dtr, rts);
    }
    if (error_number != 0) report_settings_failure("DTR and RTS of", error_number);
}

void HostLine::apply_settings() {
    // Already reported when first refused; a reopened device gets what it accepts.
    if (settings_.format_known) device_->set_format(settings_.speed, settings_.line_control);
    if (settings_.modem_known) device_->set_modem_lines(settings_.dtr, settings_.rts);
}

void HostLine::report_settings_failure(const char* what, int error_number) {
    if (settings_failure_reported_) return;
    settings_failure_reported_ = true;
    report_failure(std::string("cannot set ") + what + " " + name_ + ": " +
                   std::strerror(error_number));
}

void HostLine::run() {
    while (!stopping_.load()) {
        const int fd = link_fd();
        if (fd >= 0) {
            serve_link(fd);
        } else {
            relink();
        }
    }
}

// One wait on the link and what it brought.
void HostLine::serve_link(int fd) {
    if (uart_.receive_ready()) {
        input_held_ = false;
        deliver_received();
    }
    const bool holding = input_held_ || received_next_ < received_length_;
    short events = holding ? 0 : POLLIN;
    if (queued() > 0) events |= POLLOUT;
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {fd, events, 0}};
    foretelling_fd_.store(holding ? -1 : fd);
    if (poll(fds, 2, holding ? HOLD_MS : -1) < 0) return; // EINTR: look again
    if (fds[0].revents != 0) drain_wake();
    if (stopping_.load()) return;

    const short got = fds[1].revents;
    bool gone = false;
    if (got & POLLIN) {
        if (!uart_.receive_ready()) {
            input_held_ = true;
        } else if (read_received(fd)) {
            deliver_received();
        } else {
            gone = true;
        }
    } else if (got & (POLLHUP | POLLERR | POLLNVAL)) {
        gone = true;
    }
    if (!gone && (got & POLLOUT)) gone = !write_queued(fd);
    if (gone) drop_link();
}

bool HostLine::read_received(int fd) {
    const ssize_t got = read(fd, received_.data(), received_.size());
    if (got > 0) {
        received_length_ = static_cast<size_t>(got);
        received_next_ = 0;
        return true;
    }
    // End of file, or EIO from an unplugged device or a pty whose other end closed.
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

void HostLine::deliver_received() {
    size_t handed = 0;
    // One interrupt per byte, each handled before the next arrives, a short run of them to a
    // pass through the interrupt gate.
    while (received_next_ < received_length_ && uart_.receive_ready()) {
        const size_t run_end = std::min(received_length_, received_next_ + BURST_BYTES);
        InterruptBurst burst;
        while (received_next_ < run_end && uart_.receive_ready()) {
            uart_.byte_arrived(received_[received_next_++]);
            ++handed;
        }
    }
    if (received_next_ == received_length_) received_next_ = received_length_ = 0;
    if (handed != 0) idle_wake();
}

bool HostLine::write_queued(int fd) {
    std::lock_guard write_lock(write_mutex_);
    return write_queued_locked(fd);
}

bool HostLine::write_queued_locked(int fd) {
    // A few batches in a row while the host takes them whole, then back to the wait.
    for (int batch = 0; batch < 4; ++batch) {
        const size_t tail = queue_tail_.load(std::memory_order_relaxed);
        const size_t waiting = queue_head_.load(std::memory_order_acquire) - tail;
        if (waiting == 0) return true;
        const size_t start = tail % TRANSMIT_CAPACITY;
        const size_t length = std::min(waiting, TRANSMIT_CAPACITY - start); // up to the ring's end
        const uint8_t* bytes = queue_.data() + start;
        const ssize_t written = link_is_socket_ ? send(fd, bytes, length, MSG_NOSIGNAL) : write(fd, bytes, length);
        if (written < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        queue_tail_.store(tail + static_cast<size_t>(written), std::memory_order_release);
        if (queued() == 0) {
            std::lock_guard lock(queue_mutex_); // so a closer between its test and its wait hears this
            queue_drained_.notify_all();
        }
        if (sender_waiting_.exchange(false)) idle_wake();
        if (static_cast<size_t>(written) < length) return true;
    }
    return true;
}

void HostLine::mark_connected() {
    std::lock_guard write_lock(write_mutex_);
    std::lock_guard lock(queue_mutex_);
    queue_tail_.store(queue_head_.load()); // a byte queued as the link went belongs to the old one
    connected_.store(true);
}

void HostLine::drop_link() {
    foretelling_fd_.store(-1);
    std::lock_guard write_lock(write_mutex_); // the main flow may be writing to the link
    if (kind_ == LineKind::device) {
        std::lock_guard lock(device_mutex_);
        device_.reset();
    } else {
        socket_.reset();
    }
    received_length_ = received_next_ = 0;
    input_held_ = false;
    {
        std::lock_guard lock(queue_mutex_);
        connected_.store(false);
        queue_tail_.store(queue_head_.load()); // what an unplugged cable would have carried
        queue_drained_.notify_all();
    }
    if (sender_waiting_.exchange(false)) idle_wake();
}

void HostLine::relink() {
    int error_number = 0;
    switch (kind_) {
    case LineKind::descriptor:
        wait_for_wake(-1); // nothing to reopen: wait to be stopped
        return;
    case LineKind::device: {
        back_off();
        if (stopping_.load()) return;
        std::optional<SerialDevice> device = SerialDevice::open(name_, error_number);
        if (!device) return;
        {
            std::lock_guard write_lock(write_mutex_);
            std::lock_guard lock(device_mutex_);
            device_ = std::move(device);
            apply_settings();
        }
        mark_connected();
        return;
    }
    case LineKind::tcp_connect: {
        back_off();
        if (stopping_.load()) return;
        UniqueFd fd = tcp_connect(peer_addresses_.get(), wake_.get(), error_number);
        if (!fd) return;
        {
            std::lock_guard write_lock(write_mutex_);
            socket_ = std::move(fd);
        }
        mark_connected();
        return;
    }
    case LineKind::tcp_listen: {
        pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) return;
        if (fds[0].revents != 0) drain_wake();
        if (stopping_.load() || (fds[1].revents & POLLIN) == 0) return;
        UniqueFd fd = tcp_accept(listener_.get(), error_number);
        if (fd) {
            {
                std::lock_guard write_lock(write_mutex_);
                socket_ = std::move(fd);
            }
            mark_connected();
        } else if (error_number != EAGAIN && error_number != EWOULDBLOCK &&
                   error_number != ECONNABORTED && error_number != EINTR) {
            back_off(); // out of descriptors, say: no spinning on it
        }
        return;
    }
    }
}

void share_processor(HostLine& line) { line.share_processor(); }

void HostLineCloser::operator()(HostLine* line) const {
    line->close();
    delete line;
}

std::string host_line_name_for_port(int port_index) {
    const char* variable = port_index == 0 ? "TWINLINE_COM1" : "TWINLINE_COM2";
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
    return port_index == 0 ? "/dev/ttyS0" : "/dev/ttyS1";
}

namespace {

HostLinePtr started(std::unique_ptr<HostLine> line) {
    line->start();
    return HostLinePtr(line.release());
}

UniqueFd make_wake_fd() {
    return UniqueFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
}

} // namespace

HostLinePtr open_host_line(std::string_view name, Uart8250& uart, std::string& error) {
    const std::string text(name);
    auto failed = [&](const std::string& reason) {
        error = "cannot open " + text + ": " + reason;
        return HostLinePtr();
    };
    UniqueFd wake = make_wake_fd();
    if (!wake) return failed(std::strerror(errno));
    int error_number = 0;

    const bool listening = name.starts_with(TCP_LISTEN_PREFIX);
    if (listening || name.starts_with(TCP_PREFIX)) {
        const std::string_view rest = name.substr(listening ? TCP_LISTEN_PREFIX.size() : TCP_PREFIX.size());
        const std::optional<TcpAddress> address =
            parse_tcp_address(rest, listening ? LISTEN_DEFAULT_HOST : std::string_view());
        if (!address)
            return failed(listening ? "expected tcp-listen:PORT or tcp-listen:HOST:PORT"
                                    : "expected tcp:HOST:PORT");
        std::string reason;
        AddressList addresses = resolve_tcp(*address, listening, reason);
        if (!addresses) return failed(reason);
        if (listening) {
            UniqueFd listener = tcp_listen(addresses.get(), error_number);
            if (!listener) return failed(std::strerror(error_number));
            auto line = std::make_unique<HostLine>(uart, text, LineKind::tcp_listen, std::move(wake));
            line->use_listener(std::move(listener));
            return started(std::move(line));
        }
        // Ctrl+C while a peer neither answers nor refuses ends the wait at once.
        UniqueFd fd = tcp_connect(addresses.get(), exit_signal_fd(), error_number);
        if (!fd) return failed(std::strerror(error_number));
        auto line = std::make_unique<HostLine>(uart, text, LineKind::tcp_connect, std::move(wake));
        line->use_peer(std::move(addresses), std::move(fd));
        return started(std::move(line));
    }

    std::optional<SerialDevice> device = SerialDevice::open(text, error_number);
    if (!device) return failed(std::strerror(error_number));
    auto line = std::make_unique<HostLine>(uart, text, LineKind::device, std::move(wake));
    line->use_device(std::move(*device));
    return started(std::move(line));
}

HostLinePtr host_line_from_fd(int fd, Uart8250& uart) {
    UniqueFd link(fd);
    UniqueFd wake = make_wake_fd();
    if (!link || !wake) return nullptr;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    struct stat info {};
    const bool is_socket = fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
    auto line = std::make_unique<HostLine>(uart, "descriptor " + std::to_string(fd),
                                           LineKind::descriptor, std::move(wake));
    line->use_socket(std::move(link), is_socket);
    return started(std::move(line));
}

namespace {

// Never destroyed: the exit actions run from atexit, possibly after static destructors.
HostLinePtr& program_line() {
    static auto* line = new HostLinePtr;
    return *line;
}

void close_program_line() { program_line().reset(); }

} // namespace

const char* program_line_state() { return program_line() ? program_line()->link_state() : ""; }

bool connect_serial_port(int port_index, std::string& error) {
    Uart8250& uart = port_index == 0 ? uart_com1() : uart_com2();
    HostLinePtr line = open_host_line(host_line_name_for_port(port_index), uart, error);
    if (!line && exit_requested()) exit_for_signal(); // the open was cut short by a signal
    if (!line) return false;
    share_processor(*line);
    program_line() = std::move(line);
    static const bool registered = (at_exit_restore(close_program_line), true);
    (void)registered;
    return true;
}

} // namespace platform
