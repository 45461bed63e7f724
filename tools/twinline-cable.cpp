// twinline-cable: a virtual null-modem cable between two pseudo-terminals.
// Each end is a pty slave reached through a symbolic link; what is written at one end comes
// out at the other, optionally paced at a baud rate, delayed, and damaged, until SIGINT or SIGTERM.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "backends/unique_fd.h"

namespace {

constexpr std::string_view program = "twinline-cable";

constexpr std::string_view usage_line =
    "usage: twinline-cable [--baud N] [--delay-ms D] [--damage P] [--drop P]\n"
    "                      [--insert P] [--seed S] PATH_A PATH_B\n";

constexpr std::string_view help_text =
    "\n"
    "A virtual null-modem cable: makes two pseudo-terminals, links them at PATH_A and\n"
    "PATH_B, and carries every byte written at one end to the other, both ways, until\n"
    "SIGINT or SIGTERM; then it removes the links and prints its counts on stderr.\n"
    "\n"
    "  --baud N      pace each direction at N/10 bytes per second, as an 8N1 line\n"
    "                does (default: unthrottled)\n"
    "  --delay-ms D  deliver every byte D milliseconds after it was written\n"
    "  --damage P    flip one bit of each byte with probability P (0 to 1)\n"
    "  --drop P      lose each byte with probability P\n"
    "  --insert P    follow each byte with a random extra byte with probability P\n"
    "  --seed S      seed the faults so that a run can be repeated (default: random)\n"
    "  -h, --help    show this help\n"
    "  -V, --version show the version\n"
    "\n"
    "It prints \"ready\" on stdout once both links exist. A symbolic link already at\n"
    "a path is replaced; anything else there is refused.\n";

using platform::UniqueFd;
using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

// Bytes a direction holds before it stops reading its source (backpressure).
constexpr std::size_t queue_capacity = 64 * 1024;
// Read only when at least this much room is free, so a full paced line is not refilled a few
// bytes at a time.
constexpr std::size_t min_read = 4096;
// A paced line hands over what is due at most once a millisecond, as a UART FIFO would; the
// timeline stays absolute, so this batches bytes without changing the rate.
constexpr Nanos paced_batch_interval = std::chrono::milliseconds(1);
// A sleep ends late by a wake-up's latency, which on a busy or virtual machine is tens to
// hundreds of microseconds. A byte that someone waits for (the last one queued, or the first
// after a delay) is given its exact time: the wait sleeps until this much before it, then polls.
constexpr Nanos exact_margin = std::chrono::microseconds(300);
constexpr std::uint64_t max_baud = 1'000'000'000;
constexpr std::uint64_t max_delay_ms = 3'600'000;

struct HostError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what, int error = errno) {
    throw HostError(what + ": " + std::strerror(error));
}

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    std::uint64_t baud = 0; // 0: unthrottled
    Nanos delay{0};
    double damage = 0;
    double drop = 0;
    double insert = 0;
    std::optional<std::uint64_t> seed;
    std::string path_a;
    std::string path_b;
};

std::uint64_t parse_whole(std::string_view name, std::string_view text, std::uint64_t low,
                          std::uint64_t high) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < low || value > high)
        throw UsageError(std::string(name) + " needs a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not '" + std::string(text) + "'");
    return value;
}

double parse_probability(std::string_view name, std::string_view text) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || !(value >= 0.0 && value <= 1.0))
        throw UsageError(std::string(name) + " needs a probability from 0 to 1, not '" + std::string(text) +
                         "'");
    return value;
}

// Returns nothing when --help or --version was asked for (the answer is already printed).
std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    std::vector<std::string_view> paths;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (options_done || !arg.starts_with("-") || arg == "-") {
            paths.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "--version" || arg == "-V") {
            std::printf("twinline-cable %s\n", TWINLINE_VERSION);
            return std::nullopt;
        }
        if (arg == "--help" || arg == "-h") {
            std::fwrite(usage_line.data(), 1, usage_line.size(), stdout);
            std::fwrite(help_text.data(), 1, help_text.size(), stdout);
            return std::nullopt;
        }
        std::string_view name = arg;
        std::optional<std::string_view> value;
        if (auto eq = arg.find('='); eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        constexpr std::string_view known[] = {"--baud", "--delay-ms", "--damage",
                                              "--drop", "--insert",   "--seed"};
        if (std::find(std::begin(known), std::end(known), name) == std::end(known))
            throw UsageError("unknown option " + std::string(name));
        if (!value) {
            if (i + 1 >= argc) throw UsageError(std::string(name) + " needs a value");
            value = argv[++i];
        }
        if (name == "--baud")
            options.baud = parse_whole(name, *value, 1, max_baud);
        else if (name == "--delay-ms")
            options.delay = std::chrono::milliseconds(parse_whole(name, *value, 0, max_delay_ms));
        else if (name == "--damage")
            options.damage = parse_probability(name, *value);
        else if (name == "--drop")
            options.drop = parse_probability(name, *value);
        else if (name == "--insert")
            options.insert = parse_probability(name, *value);
        else
            options.seed = parse_whole(name, *value, 0, std::numeric_limits<std::uint64_t>::max());
    }
    if (paths.size() != 2) throw UsageError("needs two link paths, PATH_A and PATH_B");
    if (paths[0] == paths[1]) throw UsageError("the two ends need different paths");
    options.path_a = paths[0];
    options.path_b = paths[1];
    return options;
}

// One end of the cable. We keep the slave open ourselves so that the master never sees a
// hangup when the program at this end closes its link.
class Pty {
public:
    explicit Pty(std::string_view end_name) : end_name_(end_name) {
        master_ = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY));
        if (master_.get() < 0) fail("cannot open a pseudo-terminal for end " + end_name_);
        if (::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0)
            fail("cannot unlock the pseudo-terminal for end " + end_name_);
        char name[128];
        if (int error = ::ptsname_r(master_.get(), name, sizeof name); error != 0)
            fail("cannot name the pseudo-terminal for end " + end_name_, error);
        slave_path_ = name;
        int flags = ::fcntl(master_.get(), F_GETFL);
        if (flags < 0 || ::fcntl(master_.get(), F_SETFL, flags | O_NONBLOCK) != 0)
            fail("cannot make " + slave_path_ + " non-blocking");
        open_slave();
    }

    int master() const { return master_.get(); }
    int slave() const { return slave_.get(); }
    const std::string& slave_path() const { return slave_path_; }
    const std::string& end_name() const { return end_name_; }

    // A hangup of the slave (vhangup) makes our descriptor useless and resets the line to cooked
    // mode; a fresh descriptor, made raw again, restores the end.
    void reopen_slave() {
        slave_.reset();
        open_slave();
    }

private:
    void open_slave() {
        slave_ = UniqueFd(::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (slave_.get() < 0) fail("cannot open " + slave_path_);
        termios settings{};
        if (::tcgetattr(slave_.get(), &settings) != 0) fail("cannot read the settings of " + slave_path_);
        ::cfmakeraw(&settings);
        if (::tcsetattr(slave_.get(), TCSANOW, &settings) != 0) fail("cannot make " + slave_path_ + " raw");
    }

    std::string end_name_;
    UniqueFd master_;
    UniqueFd slave_;
    std::string slave_path_;
};

// A symbolic link to an end's slave device, removed again when this goes (unless someone has
// put something else there meanwhile).
class Link {
public:
    Link(std::string path, std::string target) : path_(std::move(path)), target_(std::move(target)) {
        struct stat info {};
        if (::lstat(path_.c_str(), &info) == 0) {
            if (!S_ISLNK(info.st_mode))
                throw HostError("cannot link " + path_ + ": it exists and is not a symbolic link");
            if (::unlink(path_.c_str()) != 0) fail("cannot replace " + path_);
        } else if (errno != ENOENT) {
            fail("cannot link " + path_);
        }
        if (::symlink(target_.c_str(), path_.c_str()) != 0) fail("cannot link " + path_);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() {
        std::string current(target_.size() + 1, '\0');
        ssize_t n = ::readlink(path_.c_str(), current.data(), current.size());
        if (n >= 0 && std::string_view(current.data(), static_cast<std::size_t>(n)) == target_)
            ::unlink(path_.c_str());
    }

private:
    std::string path_;
    std::string target_;
};

// SIGINT, SIGTERM and SIGHUP become readable events, so the loop ends through its normal way
// out and the links are removed. The mask is left blocked at exit: unblocking it would let a
// second pending signal kill the process before the links are gone.
class StopSignals {
public:
    StopSignals() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
        if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) fail("cannot block the stop signals");
        fd_ = UniqueFd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
        if (fd_.get() < 0) fail("cannot watch the stop signals");
    }
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

struct FaultCounts {
    std::uint64_t damaged = 0;
    std::uint64_t dropped = 0;
    std::uint64_t inserted = 0;
};

// Decides the faults of one direction from the position of each byte in its stream, so the
// same seed gives the same faults at the same positions however the bytes were chunked.
// The gap to the next fault of each kind is drawn from a geometric distribution, which is the
// same as a coin toss per byte but costs nothing on the bytes between faults.
class Faults {
public:
    Faults(const Options& options, std::uint64_t seed, std::uint32_t direction)
        : damage_(options.damage), drop_(options.drop), insert_(options.insert) {
        std::seed_seq seq{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                          direction};
        rng_.seed(seq);
        next_damage_ = next_event(0, damage_);
        next_drop_ = next_event(0, drop_);
        next_insert_ = next_event(0, insert_);
    }

    // Appends `in`, with its faults, to `out`.
    void pass(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
        const std::uint64_t end = position_ + in.size();
        std::size_t copied = 0;
        for (;;) {
            const std::uint64_t event = std::min({next_damage_, next_drop_, next_insert_});
            if (event >= end) break;
            const std::size_t at = static_cast<std::size_t>(event - position_);
            out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(copied),
                       in.begin() + static_cast<std::ptrdiff_t>(at));
            copied = at + 1;
            const bool damage = next_damage_ == event;
            if (damage) next_damage_ = next_event(event + 1, damage_);
            // A lost byte cannot also arrive damaged.
            if (next_drop_ == event) {
                ++counts_.dropped;
                next_drop_ = next_event(event + 1, drop_);
            } else {
                std::uint8_t byte = in[at];
                if (damage) {
                    byte ^= static_cast<std::uint8_t>(1u << (rng_() & 7u));
                    ++counts_.damaged;
                }
                out.push_back(byte);
            }
            if (next_insert_ == event) {
                out.push_back(static_cast<std::uint8_t>(rng_() & 0xffu));
                ++counts_.inserted;
                next_insert_ = next_event(event + 1, insert_);
            }
        }
        out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(copied), in.end());
        position_ = end;
    }

    const FaultCounts& counts() const { return counts_; }

private:
    static constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

    // Position of the first byte at or after `from` that has a fault of probability `p`.
    std::uint64_t next_event(std::uint64_t from, double p) {
        if (p <= 0.0) return never;
        if (p >= 1.0) return from;
        const double u = static_cast<double>(rng_() >> 11) * 0x1p-53; // [0, 1)
        const double gap = std::floor(std::log1p(-u) / std::log1p(-p));
        if (!(gap < 0x1p62) || static_cast<std::uint64_t>(gap) >= never - from) return never;
        return from + static_cast<std::uint64_t>(gap);
    }

    double damage_, drop_, insert_;
    std::mt19937_64 rng_;
    std::uint64_t position_ = 0;
    std::uint64_t next_damage_ = never, next_drop_ = never, next_insert_ = never;
    FaultCounts counts_;
};

// One way through the cable: reads its source master, queues the bytes with the time each may
// leave, and writes what is due to the destination master.
class Direction {
public:
    Direction(const Pty& from, const Pty& to, const Options& options, std::uint64_t seed, std::uint32_t index)
        : from_(from), to_(to), baud_(options.baud), delay_(options.delay), faults_(options, seed, index) {
        queue_.reserve(queue_capacity + min_read);
        scratch_.resize(queue_capacity);
    }

    bool wants_input() const { return queued() + min_read <= queue_capacity; }
    bool blocked() const { return blocked_; }
    std::uint64_t carried() const { return carried_; }
    const FaultCounts& faults() const { return faults_.counts(); }

    // The destination has room again. The line was held up meanwhile, so that time earns no
    // credit on the pacing timeline.
    void unblock() {
        blocked_ = false;
        restart_ = true;
    }

    void take(Clock::time_point now) {
        const std::size_t room = queue_capacity - std::min(queue_capacity, queued());
        const ssize_t n = ::read(from_.master(), scratch_.data(), room);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return;
            fail("cannot read end " + from_.end_name() + " (" + from_.slave_path() + ")");
        }
        if (n == 0) return;
        carried_ += static_cast<std::uint64_t>(n);
        const std::size_t before = queue_.size();
        faults_.pass(std::span(scratch_.data(), static_cast<std::size_t>(n)), queue_);
        if (queue_.size() == before) return;
        in_seq_ += queue_.size() - before;
        const Clock::time_point ready = now + delay_;
        if (!chunks_.empty() && chunks_.back().ready == ready)
            chunks_.back().end = in_seq_;
        else
            chunks_.push_back({in_seq_, ready});
    }

    // Writes, in one write, every queued byte whose time has come.
    void deliver(Clock::time_point now) {
        if (blocked_ || chunks_.empty()) return;
        std::uint64_t due = 0;
        std::uint64_t seq = out_seq_;
        for (const Chunk& chunk : chunks_) {
            if (chunk.ready > now) break;
            const std::uint64_t avail = chunk.end - seq;
            std::uint64_t take = avail;
            if (baud_ != 0) {
                // An idle (or held-up) line starts a fresh timeline at its next byte.
                if (restart_ || chunk.ready > slot(sent_)) {
                    start_ = restart_ ? now : chunk.ready;
                    sent_ = 0;
                    restart_ = false;
                }
                if (slot(sent_) > now) break;
                take = std::min(avail, slots_until(now) - sent_);
                sent_ += take;
            }
            due += take;
            seq += take;
            if (take < avail) break;
        }
        if (due == 0) return;
        ssize_t n = ::write(to_.master(), queue_.data() + head_, static_cast<std::size_t>(due));
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR)
                fail("cannot write end " + to_.end_name() + " (" + to_.slave_path() + ")");
            n = 0;
        }
        consume(static_cast<std::uint64_t>(n));
        last_write_ = now;
        if (static_cast<std::uint64_t>(n) < due) blocked_ = true;
    }

    // When deliver has something to do next, unless bytes arrive or the destination drains;
    // `exact` when that is a byte's own time rather than the next batch.
    struct Due {
        Clock::time_point at;
        bool exact;
    };
    std::optional<Due> next_due() const {
        if (blocked_ || chunks_.empty()) return std::nullopt;
        const Clock::time_point ready = chunks_.front().ready;
        if (baud_ == 0 || restart_) return Due{ready, true};
        const Clock::time_point next_slot = slot(sent_);
        if (ready > next_slot) return Due{ready, true};
        // Batches never delay the last byte queued: a peer that waits for the end of a message
        // gets it at its own slot, as on a real line.
        const Clock::time_point last_slot = slot(sent_ + (chunks_.back().end - out_seq_) - 1);
        const Clock::time_point batch = last_write_ + paced_batch_interval;
        if (chunks_.back().ready <= last_slot && last_slot < batch)
            return Due{std::max(next_slot, last_slot), true};
        return Due{std::max(next_slot, batch), next_slot >= last_slot};
    }

private:
    struct Chunk {
        std::uint64_t end;       // stream position just past the chunk's last byte
        Clock::time_point ready; // arrival plus delay, the earliest any of its bytes may leave
    };

    std::size_t queued() const { return queue_.size() - head_; }

    // Byte k of the current timeline leaves at start + k * 10 / baud seconds.
    Clock::time_point slot(std::uint64_t k) const {
        const __int128 ns = static_cast<__int128>(k) * 10'000'000'000 / baud_;
        return start_ + Nanos(static_cast<std::int64_t>(ns));
    }

    // How many slots of the current timeline have come by `now` (now >= start_).
    std::uint64_t slots_until(Clock::time_point now) const {
        const __int128 elapsed = (now - start_).count();
        return static_cast<std::uint64_t>(((elapsed + 1) * baud_ - 1) / 10'000'000'000 + 1);
    }

    void consume(std::uint64_t n) {
        out_seq_ += n;
        head_ += static_cast<std::size_t>(n);
        while (!chunks_.empty() && chunks_.front().end <= out_seq_) chunks_.pop_front();
        if (head_ == queue_.size()) {
            queue_.clear();
            head_ = 0;
        } else if (head_ >= queue_capacity / 2) {
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }

    const Pty& from_;
    const Pty& to_;
    std::uint64_t baud_;
    Nanos delay_;
    Faults faults_;

    std::vector<std::uint8_t> scratch_;
    std::vector<std::uint8_t> queue_; // bytes [head_, size) are waiting
    std::size_t head_ = 0;
    std::deque<Chunk> chunks_;
    std::uint64_t in_seq_ = 0;  // stream position past the last queued byte
    std::uint64_t out_seq_ = 0; // stream position of the next byte to leave

    Clock::time_point start_{}; // pacing timeline
    std::uint64_t sent_ = 0;    // bytes sent on it
    bool restart_ = false;
    bool blocked_ = false;
    Clock::time_point last_write_{};
    std::uint64_t carried_ = 0; // bytes read from the source
};

bool hung_up(const pollfd& fd) { return (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0; }

int run(const Options& options) {
    StopSignals stop;
#ifdef PR_SET_TIMERSLACK
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); // timed waits end when asked, not up to 50 us later
#endif
    const std::uint64_t seed = options.seed
                                   ? *options.seed
                                   : (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
    Pty a("A");
    Pty b("B");
    std::optional<Link> link_a(std::in_place, options.path_a, a.slave_path());
    std::optional<Link> link_b(std::in_place, options.path_b, b.slave_path());
    std::fputs("ready\n", stdout);
    std::fflush(stdout);

    Direction a_to_b(a, b, options, seed, 0);
    Direction b_to_a(b, a, options, seed, 1);
    bool a_was_hung = false;
    bool b_was_hung = false;
    for (;;) {
        Clock::time_point now = Clock::now();
        a_to_b.deliver(now);
        b_to_a.deliver(now);

        // Our own slaves are watched with no events: they report only a hangup.
        pollfd fds[5] = {{stop.fd(), POLLIN, 0},
                         {a.master(), 0, 0},
                         {b.master(), 0, 0},
                         {a.slave(), 0, 0},
                         {b.slave(), 0, 0}};
        fds[1].events = static_cast<short>((a_to_b.wants_input() ? POLLIN : 0) |
                                           (b_to_a.blocked() ? POLLOUT : 0));
        fds[2].events = static_cast<short>((b_to_a.wants_input() ? POLLIN : 0) |
                                           (a_to_b.blocked() ? POLLOUT : 0));
        std::optional<Direction::Due> wake = a_to_b.next_due();
        if (auto other = b_to_a.next_due(); other && (!wake || other->at < wake->at)) wake = other;
        timespec timeout{};
        if (wake) {
            const Clock::time_point until = wake->exact ? wake->at - exact_margin : wake->at;
            const auto wait = std::max(Nanos(0), std::chrono::duration_cast<Nanos>(until - now));
            timeout.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(wait.count() % 1'000'000'000);
        }
        if (::ppoll(fds, 5, wake ? &timeout : nullptr, nullptr) < 0) {
            if (errno == EINTR) continue;
            fail("cannot wait on the lines");
        }
        if (fds[0].revents != 0) break;

        now = Clock::now();
        // A hung-up end is revived once; still hung up on the next round, it is gone for good,
        // and the cable ends rather than spin on it.
        for (auto [master, slave, pty, was_hung] :
             {std::tuple{&fds[1], &fds[3], &a, &a_was_hung}, std::tuple{&fds[2], &fds[4], &b, &b_was_hung}}) {
            const bool hung = hung_up(*master) || hung_up(*slave);
            if (hung && *was_hung)
                throw HostError("end " + pty->end_name() + " (" + pty->slave_path() +
                                ") hung up and stays hung up");
            if (hung) pty->reopen_slave();
            *was_hung = hung;
        }
        if (fds[1].revents & POLLOUT) b_to_a.unblock();
        if (fds[2].revents & POLLOUT) a_to_b.unblock();
        if (fds[1].revents & POLLIN) a_to_b.take(now);
        if (fds[2].revents & POLLIN) b_to_a.take(now);
    }

    link_a.reset();
    link_b.reset();
    const FaultCounts& f1 = a_to_b.faults();
    const FaultCounts& f2 = b_to_a.faults();
    std::fprintf(stderr,
                 "%.*s: %llu bytes A to B, %llu bytes B to A, %llu damaged, %llu dropped, "
                 "%llu inserted\n",
                 static_cast<int>(program.size()), program.data(),
                 static_cast<unsigned long long>(a_to_b.carried()),
                 static_cast<unsigned long long>(b_to_a.carried()),
                 static_cast<unsigned long long>(f1.damaged + f2.damaged),
                 static_cast<unsigned long long>(f1.dropped + f2.dropped),
                 static_cast<unsigned long long>(f1.inserted + f2.inserted));
    if ((options.damage > 0 || options.drop > 0 || options.insert > 0) && !options.seed)
        std::fprintf(stderr, "%.*s: faults came from --seed %llu\n", static_cast<int>(program.size()),
                     program.data(), static_cast<unsigned long long>(seed));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // A reader of our stdout that went away must not end the cable before its links are gone.
    ::signal(SIGPIPE, SIG_IGN);
    std::optional<Options> options;
    try {
        options = parse_options(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%.*s: %s\n%.*s(try --help)\n", static_cast<int>(program.size()), program.data(),
                     e.what(), static_cast<int>(usage_line.size()), usage_line.data());
        return 2;
    }
    if (!options) return 0;
    try {
        return run(*options);
    } catch (const HostError& e) {
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), e.what());
        return 1;
    }
}
