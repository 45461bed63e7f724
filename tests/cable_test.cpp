// The virtual null-modem cable, driven as its users drive it: a child process with its links in
// a fresh directory, bytes written at one link and read at the other. The ends are used as the
// cable leaves them (no settings of our own), so its raw mode is under test too.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backends/unique_fd.h"

// Checks the cable program from outside: the bytes it carries, its timing, the faults it injects
// on request, and how it starts and ends. A Cable makes a TempDir, spawns a Child on two link
// paths inside it and waits for the ready line; a test then opens the ends and hands Flows to
// pump, which writes and reads them from one poll loop. Stopping the child drains its output and
// parses the counts from stderr, so a test can compare what it saw with what the cable reported.
// The order is fixed: links are opened only after the ready line, and counts exist only after the
// stop.
extern char** environ;

namespace {

using platform::UniqueFd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const std::string cable_binary = TWINLINE_BINARY_DIR "/twinline-cable";

// The same n and seed give the same bytes on every run, as the standard fixes the output of
// mt19937_64; the cast keeps the low 8 bits of each draw. Tests give the two directions different
// seeds, so a stream that came back to its own sender would not pass as the other one.
Bytes random_bytes(std::size_t n, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    Bytes bytes(n);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(rng());
    return bytes;
}

class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the XXXXXX in place, so it needs a writable string, and the pattern
        // holds the real path afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "cable-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a temporary directory");
        path_ = pattern;
    }
    ~TempDir()
    {
        // The error_code overload does not report a failed removal by throwing, which inside a
        // destructor would end the whole test program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Reads whatever `fd` has until end of file or the deadline.
std::string read_all(int fd, Clock::time_point deadline)
{
    std::string text;
    char buf[4096];
    for (;;) {
        // Worked out afresh each round, so a slow trickle of output cannot push the deadline back.
        // Less than a millisecond left truncates to 0 and ends the loop.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return text;
        // A closed writer also wakes poll, and read then returns 0. The caller gets the same kind
        // of result for end of file, time-out and error: the text so far.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

struct Counts {
    unsigned long long a_to_b = 0, b_to_a = 0, damaged = 0, dropped = 0, inserted = 0;
};

struct Ending {
    int exit_code = -1;  // -1 unless the program exited by itself
    std::string out;
    std::string err;
    // Empty when stderr did not start with the counts line, so tests assert it before they
    // dereference it.
    std::optional<Counts> counts;
};

std::optional<Counts> parse_counts(const std::string& err)
{
    Counts c;
    // Matching starts at the first character of err, so a message printed before the counts makes
    // the parse fail. "twinline-cable: 1000 bytes A to B, 10 bytes B to A, 0 damaged, 0 dropped, 0
    // inserted" converts five numbers and gives a_to_b = 1000 and b_to_a = 10.
    if (std::sscanf(err.c_str(),
                    "twinline-cable: %llu bytes A to B, %llu bytes B to A, %llu damaged, "
                    "%llu dropped, %llu inserted",
                    &c.a_to_b, &c.b_to_a, &c.damaged, &c.dropped, &c.inserted) != 5)
        return std::nullopt;
    return c;
}

// The cable (or an attempt to start one) as a child process with its stdout and stderr piped.
class Child {
public:
    explicit Child(const std::vector<std::string>& args)
    {
        // Close-on-exec keeps these four descriptors out of the spawned program; the copies made
        // on 1 and 2 by dup2 do not inherit the flag.
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot make pipes");
        out_ = UniqueFd(out[0]);
        err_ = UniqueFd(err[0]);
        // The parent's write ends close when the constructor returns. If they stayed open,
        // read_all would see no end of file after the child exits and would wait out its deadline.
        UniqueFd out_w(out[1]), err_w(err[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
        // The array borrows pointers from cable_binary and args, which both outlive the spawn
        // call. The casts only satisfy the signature of posix_spawn.
        std::vector<char*> argv{const_cast<char*>(cable_binary.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // posix_spawn returns the error number instead of setting errno, hence strerror(error)
        // below.
        const int error =
            ::posix_spawn(&pid_, cable_binary.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0)
            throw std::runtime_error("cannot start " + cable_binary + ": " + std::strerror(error));
    }
    // A copy would kill and reap the same process a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        // After end() the pid is -1, and kill with -1 would signal every process this user may
        // signal. The waitpid reaps the child so that no zombie stays behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    int out() const { return out_.get(); }

    // Sends `sig` (0: none, wait for the program to end by itself) and collects what it said.
    Ending end(int sig)
    {
        // Call end() once per child: it resets the pid to -1, which must not reach kill.
        if (sig != 0)
            ::kill(pid_, sig);
        Ending ending;
        // One deadline shared by both reads and the kill below, so a stuck child costs about 20
        // seconds, not 20 per pipe.
        const auto deadline = Clock::now() + 20s;
        // Draining comes before waitpid because a child blocked on a full pipe would not exit.
        ending.out = read_all(out_.get(), deadline);
        ending.err = read_all(err_.get(), deadline);
        int status = 0;
        // Past the deadline the child is killed, so that waitpid returns; exit_code then stays -1,
        // as it does for a child that dies of a signal it did not handle.
        if (Clock::now() >= deadline)
            ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        if (WIFEXITED(status))
            ending.exit_code = WEXITSTATUS(status);
        ending.counts = parse_counts(ending.err);
        return ending;
    }

private:
    pid_t pid_ = -1;
    UniqueFd out_, err_;
};

// Waits for the line the cable prints once its links exist; returns what it said.
std::string wait_ready(int out)
{
    std::string said;
    const auto deadline = Clock::now() + 10s;
    char c;
    while (said.find('\n') == std::string::npos && Clock::now() < deadline) {
        // Short waits of 100 ms let the loop look at its 10 second deadline again.
        pollfd p{out, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        // One byte at a time, so nothing after the newline is taken from the pipe and end() still
        // finds it. A read of 0 means the program ended early; the partial text then fails the
        // caller's comparison.
        if (::read(out, &c, 1) != 1)
            break;
        said.push_back(c);
    }
    return said;
}

// A running cable with links "a" and "b" in a fresh directory.
class Cable {
public:
    explicit Cable(std::vector<std::string> options = {})
    {
        // The link paths go after the options, as the program's two positional arguments.
        options.push_back(path_a);
        options.push_back(path_b);
        child_.emplace(options);
        if (wait_ready(child_->out()) != "ready\n")
            throw std::runtime_error("the cable did not get ready: " + child_->end(SIGKILL).err);
    }

    Ending stop(int sig = SIGTERM) { return child_->end(sig); }
    pid_t pid() const { return child_->pid(); }

    // Member order matters. The paths are built from dir, so it comes first; child_ comes last and
    // is therefore destroyed first, which ends the cable before its directory is removed.
    TempDir dir;
    const std::string path_a = dir / "a";
    const std::string path_b = dir / "b";

private:
    // Optional because the child can start only in the constructor body, once the paths have been
    // added to its options.
    std::optional<Child> child_;
};

UniqueFd open_end(const std::string& path)
{
    // O_NOCTTY keeps the end from becoming the test's own controlling terminal. O_NONBLOCK lets
    // pump serve several flows in one thread, since no write or read can hold it up.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    return fd;
}

// One way through the cable as the test sees it.
struct Flow {
    // The default SIZE_MAX sets no byte goal, so the flow ends by quiet or by its window. Tests
    // with faults need this, as they cannot know the length beforehand.
    Flow(int into_end, int outof_end, Bytes bytes, std::size_t expected = SIZE_MAX)
        : into(into_end), outof(outof_end), sent(std::move(bytes)), expect(expected)
    {
    }

    int into;   // the end we write
    int outof;  // the far end we read
    Bytes sent;
    std::size_t expect;  // stop reading once this much has come
    std::size_t written = 0;
    Bytes received;
    Clock::time_point first{}, last{};
    std::size_t first_chunk = 0;  // bytes of the read that brought the first byte

    bool writing() const { return written < sent.size(); }
    // Bytes per second from the first read to the last.
    double rate() const
    {
        // The first read's bytes are left out because they mark the start of the interval. With 10
        // bytes at 0 s and 9610 in total at 10 s, the rate is 9600 / 10 = 960. At least two reads
        // are needed; with one, both parts are zero and the result is not a number.
        return static_cast<double>(received.size() - first_chunk) /
               std::chrono::duration<double>(last - first).count();
    }
};

// Writes each flow's bytes as fast as its end takes them and reads its far end. A flow is done
// when `expect` bytes came, or `quiet` passed with nothing new after its writer finished, or
// (with a window) when the window has passed since its first byte came.
void pump(std::vector<Flow*> flows, Clock::duration quiet,
          std::optional<Clock::duration> window = std::nullopt)
{
    const auto deadline = Clock::now() + 120s;
    // Starting at the present time lets a flow that never receives anything still finish, once its
    // writer is done and the quiet time has passed.
    std::vector<Clock::time_point> activity(flows.size(), Clock::now());
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        const auto now = Clock::now();
        std::vector<pollfd> fds;
        // Runs parallel to fds: entry k tells which flow, and which side of it, the poll result k
        // belongs to.
        std::vector<std::pair<std::size_t, bool>> roles;  // flow, is the write side
        for (std::size_t i = 0; i < flows.size(); ++i) {
            Flow& f = *flows[i];
            // With a window, quiet plays no part, and a flow that gets no byte at all runs into
            // the 120 second failure.
            const bool done =
                f.received.size() >= f.expect ||
                (window && !f.received.empty() && now - f.first >= *window) ||
                (!window && !f.writing() && now - activity[i] >= quiet);
            if (done)
                continue;
            // The write side is polled only while bytes remain; an idle writable end would
            // otherwise wake poll at once in each round.
            if (f.writing() && !(window && !f.received.empty() && now - f.first >= *window)) {
                fds.push_back({f.into, POLLOUT, 0});
                roles.emplace_back(i, true);
            }
            fds.push_back({f.outof, POLLIN, 0});
            roles.emplace_back(i, false);
        }
        if (fds.empty())
            return;
        if (now > deadline) {
            ADD_FAILURE() << "the cable stopped carrying bytes";
            return;
        }
        ::poll(fds.data(), fds.size(), 10);
        for (std::size_t k = 0; k < fds.size(); ++k) {
            Flow& f = *flows[roles[k].first];
            if (roles[k].second && (fds[k].revents & POLLOUT)) {
                const std::size_t chunk = std::min<std::size_t>(64 * 1024, f.sent.size() - f.written);
                // The write may take only part of the chunk. written moves on by what was taken,
                // and a full buffer (n of -1) leaves it alone, so the same bytes are offered again
                // next round.
                const ssize_t n = ::write(f.into, f.sent.data() + f.written, chunk);
                if (n > 0)
                    f.written += static_cast<std::size_t>(n);
            } else if (!roles[k].second && (fds[k].revents & POLLIN)) {
                const ssize_t n = ::read(f.outof, buf.data(), buf.size());
                if (n <= 0)
                    continue;
                const auto at = Clock::now();
                if (f.received.empty()) {
                    f.first = at;
                    f.first_chunk = static_cast<std::size_t>(n);
                }
                f.last = at;
                // Only received bytes restart the quiet time; writes do not.
                activity[roles[k].first] = at;
                f.received.insert(f.received.end(), buf.begin(), buf.begin() + n);
            }
        }
    }
}

// True when `part` can be made from `whole` by leaving bytes out.
bool is_subsequence(const Bytes& part, const Bytes& whole)
{
    // Taking the earliest match for each byte is enough. For part {1, 3} and whole {1, 2, 3}, j
    // goes 1, 1, 2 and reaches the size of part. An empty part is always a subsequence.
    std::size_t j = 0;
    for (std::size_t i = 0; i < whole.size() && j < part.size(); ++i)
        if (whole[i] == part[j])
            ++j;
    return j == part.size();
}

bool is_raw(int fd)
{
    // Each of these flags would spoil a binary stream: ICANON holds bytes back until a line ends,
    // ECHO returns them to the sender, ISIG turns some into signals and OPOST may rewrite
    // newlines. A failed tcgetattr counts as not raw.
    termios t{};
    return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & (ICANON | ECHO | ISIG)) == 0 &&
           (t.c_oflag & OPOST) == 0;
}

// CPU time the process has used, in clock ticks.
long cpu_ticks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last ')'. What follows starts at field 3; the loop skips 3 to 13, leaving
    // fields 14 and 15, user and system time. The process must still exist: an empty text makes
    // substr throw.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 13; ++i)
        fields >> field;
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

TEST(Cable, carries_bytes_both_ways_unchanged_and_in_order)
{
    Cable cable;
    UniqueFd a = open_end(cable.path_a), b = open_end(cable.path_b);
    constexpr std::size_t n = 4 * 1024 * 1024;
    Flow ab(a.get(), b.get(), random_bytes(n, 1), n), ba(b.get(), a.get(), random_bytes(n, 2), n);
    EXPECT_TRUE(is_raw(a.get()) && is_raw(b.get())) << "the cable left an end cooked";
    pump({&ab, &ba}, 2s);
    for (const Flow* f : {&ab, &ba}) {
        const auto mismatch = std::mismatch(f->received.begin(), f->received.end(), f->sent.begin());
        EXPECT_TRUE(f->received == f->sent)
            << (f == &ab ? "A to B: " : "B to A: ") << f->received.size() << " of " << n
            << " bytes came, the first wrong at " << (mismatch.first - f->received.begin());
    }

    // Both flows have ended by now, so the counts must match exactly, with no byte still under
    // way.
    const Ending end = cable.stop();
    ASSERT_TRUE(end.counts) << end.err;
    EXPECT_EQ(end.counts->a_to_b, n);
    EXPECT_EQ(end.counts->b_to_a, n);
    EXPECT_EQ(end.counts->damaged + end.counts->dropped + end.counts->inserted, 0u);
}

struct PacingCase {
    const char* name;
    unsigned baud;
    unsigned delay_ms;
    std::chrono::seconds run;
};

// GoogleTest finds this by argument-dependent lookup and shows the name in place of the struct's
// raw bytes.
void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.name; }

class CablePacing : public testing::TestWithParam<PacingCase> {};

// Both directions kept full at once: each must run at baud/10 bytes per second by itself.
TEST_P(CablePacing, each_direction_runs_at_a_tenth_of_the_baud_rate)
{
    const PacingCase& c = GetParam();
    Cable cable({"--baud", std::to_string(c.baud), "--delay-ms", std::to_string(c.delay_ms)});
    UniqueFd a = open_end(cable.path_a), b = open_end(cable.path_b);
    // A byte takes ten bit times, so 9600 baud gives 960 bytes per second. A 3 second run then
    // needs 2880 bytes, and the extra 512 KiB keeps the writer busy throughout.
    const double expected = c.baud / 10.0;
    // Enough to keep the line full through the whole run, past every buffer on the way.
    const auto n = static_cast<std::size_t>(expected * static_cast<double>(c.run.count())) + 512 * 1024;
    Flow ab(a.get(), b.get(), random_bytes(n, 3)), ba(b.get(), a.get(), random_bytes(n, 4));
    // The window ends each flow c.run after its first byte, with much of the data still unsent, so
    // the check below compares only the beginning of what was sent.
    pump({&ab, &ba}, 1s, c.run);
    for (const Flow* f : {&ab, &ba}) {
        // One percent of 960 allows 9.6 bytes per second either way.
        EXPECT_NEAR(f->rate(), expected, expected * 0.01) << (f == &ab ? "A to B" : "B to A");
        EXPECT_TRUE(std::equal(f->received.begin(), f->received.end(), f->sent.begin()));
    }
}

// The case with a delay shows that holding bytes for 50 ms does not lower the rate.
INSTANTIATE_TEST_SUITE_P(Rates, CablePacing,
                         testing::Values(PacingCase{"b115200_10s", 115200, 0, 10s},
                                         PacingCase{"b9600", 9600, 0, 3s},
                                         PacingCase{"b115200_with_delay", 115200, 50, 3s}),
                         [](const auto& info) { return std::string(info.param.name); });

// After an idle second the line has no slots saved up: a burst written then still leaves one
// byte every 10 bit times from its first byte on.
TEST(Cable, idle_time_earns_no_credit)
{
    Cable cable({"--baud", "9600"});
    UniqueFd a = open_end(cable.path_a), b = open_end(cable.path_b);
    // One byte goes through first, so the idle second follows real traffic and not just the start
    // of the program.
    Flow wake(a.get(), b.get(), Bytes{0x55}, 1);
    pump({&wake}, 2s);
    ASSERT_EQ(wake.received.size(), 1u);
    std::this_thread::sleep_for(1s);

    constexpr std::size_t n = 1920;
    Flow burst(a.get(), b.get(), random_bytes(n, 10), n);
    pump({&burst}, 2s);
    ASSERT_EQ(burst.received.size(), n);
    // A line that had saved up its idle second could hand over about 960 bytes at once; the first
    // read may bring at most 2.
    EXPECT_LE(burst.first_chunk, 2u);
    // 1920 bytes have 1919 gaps between them, so the burst should last 1919 / 960, about 1.999
    // seconds.
    EXPECT_NEAR(std::chrono::duration<double>(burst.last - burst.first).count(), (n - 1) / 960.0,
                0.02);
}

TEST(Cable, delay_holds_each_byte_for_its_time_each_way)
{
    Cable cable({"--delay-ms", "50"});
    UniqueFd a = open_end(cable.path_a), b = open_end(cable.path_b);
    std::vector<double> latencies_ms;
    for (int trial = 0; trial < 6; ++trial) {
        const int from = trial % 2 == 0 ? a.get() : b.get();
        const int to = trial % 2 == 0 ? b.get() : a.get();
        // Each trial sends its own value, 0x40 to 0x45, so a late byte from an earlier trial is
        // not mistaken for the current one.
        const std::uint8_t byte = static_cast<std::uint8_t>(0x40 + trial);
        // Taken before the write, so the measured time cannot come out shorter than the real
        // delay.
        const auto sent = Clock::now();
        ASSERT_EQ(::write(from, &byte, 1), 1);
        pollfd p{to, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1) << "byte " << trial << " never came";
        const auto came = Clock::now();
        std::uint8_t got = 0;
        ASSERT_EQ(::read(to, &got, 1), 1);
        EXPECT_EQ(got, byte);
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(came - sent).count());
    }
    std::sort(latencies_ms.begin(), latencies_ms.end());
    // No byte may come early, so the smallest value is checked against the full 50 ms. The upper
    // limit applies to the fourth smallest of six, so up to two trials slowed by a busy machine do
    // not fail the test.
    EXPECT_GE(latencies_ms.front(), 50.0);
    EXPECT_LE(latencies_ms[latencies_ms.size() / 2], 55.0);
}

struct FaultCase {
    const char* option;
    // Checks the received stream against the sent one, given the counts the cable reported.
    void (*check)(const Bytes& sent, const Bytes& received, const Counts& counts);
};

void check_damage(const Bytes& sent, const Bytes& received, const Counts& counts)
{
    // Damage changes bytes in place. The lengths must agree before the loop may index both
    // vectors, hence ASSERT.
    ASSERT_EQ(received.size(), sent.size());
    unsigned long long differing = 0, one_bit = 0;
    for (std::size_t i = 0; i < sent.size(); ++i)
        if (sent[i] != received[i]) {
            ++differing;
            // XOR leaves just the bits that differ: 0x41 ^ 0x43 is 0x02, one bit set, which counts
            // as a single-bit error.
            one_bit += std::popcount(static_cast<unsigned>(sent[i] ^ received[i])) == 1;
        }
    EXPECT_EQ(differing, counts.damaged);
    EXPECT_EQ(one_bit, differing);
}

void check_drop(const Bytes& sent, const Bytes& received, const Counts& counts)
{
    ASSERT_EQ(received.size(), sent.size() - counts.dropped);
    EXPECT_TRUE(is_subsequence(received, sent));
}

// The reverse of check_drop: taking the inserted bytes out of the received stream must give back
// the sent one.
void check_insert(const Bytes& sent, const Bytes& received, const Counts& counts)
{
    ASSERT_EQ(received.size(), sent.size() + counts.inserted);
    EXPECT_TRUE(is_subsequence(sent, received));
}

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.option; }

class CableFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(CableFaults, occur_at_their_probability_and_are_exactly_what_was_reported)
{
    const FaultCase& c = GetParam();
    constexpr double p = 0.01;
    constexpr std::size_t n = 1'000'000;
    Cable cable({c.option, "0.01", "--seed", "12345"});
    UniqueFd a = open_end(cable.path_a), b = open_end(cable.path_b);
    // No expected length, because drops and inserts change it; 500 ms of silence after the last
    // write ends the flow.
    Flow ab(a.get(), b.get(), random_bytes(n, 5));
    pump({&ab}, 500ms);
    const Ending end = cable.stop();
    ASSERT_TRUE(end.counts) << end.err;
    const Counts& counts = *end.counts;
    // The cable counts bytes it took in, so this holds for the drop and insert cases too.
    EXPECT_EQ(counts.a_to_b, n);

    const std::string option = c.option;
    const unsigned long long count = option == "--damage" ? counts.damaged
                                     : option == "--drop" ? counts.dropped
                                                          : counts.inserted;
    // The sum equals the chosen counter only when the other two are zero.
    EXPECT_EQ(counts.damaged + counts.dropped + counts.inserted, count) << "only " << option;
    // With n = 1,000,000 and p = 0.01 the mean is 10,000 and sigma is sqrt(9900), about 99.5, so
    // the count may be off by about 497. The fixed seed keeps the draw the same from run to run.
    const double sigma = std::sqrt(n * p * (1 - p));
    EXPECT_NEAR(static_cast<double>(count), n * p, 5 * sigma);
    c.check(ab.sent, ab.received, counts);
}

// Adding 2 skips the leading dashes, which a GoogleTest name may not contain.
INSTANTIATE_TEST_SUITE_P(Kinds, CableFaults,
                         testing::Values(FaultCase{"--damage", check_damage},
                                         FaultCase{"--drop", check_drop},
                                         FaultCase{"--insert", check_insert}),
                         [](const auto& info) { return std::string(info.param.option + 2); });

// Both ways at once, so the faults of one direction must not depend on the other's timing.
TEST(Cable, same_seed_gives_the_same_faults)
{
    // The payloads are the same in each run, so any difference between two results comes from the
    // faults.
    const auto run = [](const char* seed) {
        Cable cable({"--damage", "0.01", "--drop", "0.01", "--insert", "0.01", "--seed", seed});
        UniqueFd a = open_end(cable.path_a), b = open_end(cable.path_b);
        constexpr std::size_t n = 256 * 1024;
        Flow ab(a.get(), b.get(), random_bytes(n, 6)), ba(b.get(), a.get(), random_bytes(n, 7));
        pump({&ab, &ba}, 500ms);
        cable.stop();
        return std::pair(ab.received, ba.received);
    };
    const auto first = run("77");
    // Two empty results would also compare equal, so the first must hold something.
    EXPECT_FALSE(first.first.empty());
    EXPECT_TRUE(run("77") == first);
    EXPECT_FALSE(run("78") == first);
}

// Sends a few bytes each way and checks they arrive.
void expect_connected(int a, int b)
{
    for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
        Flow f(from, to, random_bytes(1000, static_cast<std::uint64_t>(from)), 1000);
        pump({&f}, 2s);
        EXPECT_TRUE(f.received == f.sent) << f.received.size() << " of " << f.sent.size();
    }
}

TEST(Cable, an_end_may_close_reopen_and_hang_up_its_link)
{
    Cable cable;
    UniqueFd b = open_end(cable.path_b);
    {
        UniqueFd a = open_end(cable.path_a);
        expect_connected(a.get(), b.get());
    }
    {
        UniqueFd a = open_end(cable.path_a);
        expect_connected(a.get(), b.get());
    }

    // A program that takes the line as its controlling terminal and hangs it up, as a login
    // would, resets the line; the cable makes it raw again.
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        // After setsid the child leads a session without a terminal, so opening the end without
        // O_NOCTTY makes it the controlling terminal. SIGHUP is then ignored because the hang-up
        // sends it to this very process, which must live on to report its status.
        if (::open(cable.path_a.c_str(), O_RDWR) < 0)
            ::_exit(2);
        ::signal(SIGHUP, SIG_IGN);
        ::_exit(::vhangup() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2);
    // vhangup needs a privilege; without it the child exits with 1 and the hang-up checks are left
    // out.
    if (WEXITSTATUS(status) == 0) {
        UniqueFd a = open_end(cable.path_a);
        // The cable restores raw mode in its own time, so the test looks again every 10 ms for up
        // to 2 seconds.
        const auto deadline = Clock::now() + 2s;
        while (!is_raw(a.get()) && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(is_raw(a.get())) << "the hung-up end was not made raw again";
        expect_connected(a.get(), b.get());
    }

    // With no program at end A, the cable must not spin on it.
    const long before = cpu_ticks(cable.pid());
    std::this_thread::sleep_for(1s);
    // At the usual 100 ticks per second, 5 ticks are 50 ms; a spinning process would use close to
    // 100.
    EXPECT_LE(cpu_ticks(cable.pid()) - before, 5) << "an idle cable used CPU";

    UniqueFd a = open_end(cable.path_a);
    expect_connected(a.get(), b.get());
}

class CableStop : public testing::TestWithParam<int> {};

TEST_P(CableStop, removes_the_links_and_reports_the_counts)
{
    Cable cable;
    {
        UniqueFd a = open_end(cable.path_a), b = open_end(cable.path_b);
        // The directions carry different amounts, 1000 and 10 bytes, so swapped counters would
        // show.
        Flow ab(a.get(), b.get(), random_bytes(1000, 8), 1000);
        Flow ba(b.get(), a.get(), random_bytes(10, 9), 10);
        pump({&ab, &ba}, 2s);
    }
    const Ending end = cable.stop(GetParam());
    EXPECT_EQ(end.exit_code, 0);
    // lstat looks at the link itself, so a link left dangling after the cable has gone is still
    // found.
    struct stat info{};
    EXPECT_NE(::lstat(cable.path_a.c_str(), &info), 0);
    EXPECT_NE(::lstat(cable.path_b.c_str(), &info), 0);
    ASSERT_TRUE(end.counts) << end.err;
    EXPECT_EQ(end.counts->a_to_b, 1000u);
    EXPECT_EQ(end.counts->b_to_a, 10u);
}

INSTANTIATE_TEST_SUITE_P(Signals, CableStop, testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

TEST(Cable, unusable_arguments_exit_2_and_create_nothing)
{
    TempDir dir;
    const std::string a = dir / "a", b = dir / "b";
    // In order: a wrong number of links, the same link twice, values out of range or not numbers,
    // an unknown option, and an option without its value.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {a},
        {a, b, "c"},
        {a, a},
        {"--baud", "0", a, b},
        {"--baud", "fast", a, b},
        {"--baud", "9600x", a, b},
        {"--delay-ms", "-1", a, b},
        {"--damage", "1.5", a, b},
        {"--drop", "-0.1", a, b},
        {"--insert", "nan", a, b},
        {"--seed", "x", a, b},
        {"--colour", a, b},
        {a, b, "--seed"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& arg : args)
            shown += " '" + arg + "'";
        Child child(args);
        // No signal is sent: the program must refuse by itself. If it ran as a cable instead,
        // end() would kill it at the deadline and exit_code would be -1.
        const Ending end = child.end(0);
        EXPECT_EQ(end.exit_code, 2) << shown;
        EXPECT_NE(end.err.find("twinline-cable: "), std::string::npos) << shown;
        EXPECT_EQ(end.out, "") << shown;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(a))) << shown;
    }
}

TEST(Cable, help_and_version_in_long_and_short_form_answer_on_stdout)
{
    const std::string version = std::string("twinline-cable ") + TWINLINE_VERSION + "\n";
    for (const char* option : {"--help", "-h"}) {
        Child child({option});
        const Ending end = child.end(0);
        EXPECT_EQ(end.exit_code, 0) << option;
        EXPECT_EQ(end.err, "") << option;
        for (const char* word : {"usage:", "--baud", "--delay-ms", "--damage", "--drop", "--insert", "--seed"})
            EXPECT_NE(end.out.find(word), std::string::npos) << option << ": " << word;
    }
    for (const char* option : {"--version", "-V"}) {
        Child child({option});
        const Ending end = child.end(0);
        EXPECT_EQ(end.exit_code, 0) << option;
        EXPECT_EQ(end.err, "") << option;
        EXPECT_EQ(end.out, version) << option;
    }
}

TEST(Cable, replaces_a_symbolic_link_but_nothing_else)
{
    TempDir dir;
    const std::string a = dir / "a", b = dir / "b";
    // A file in the way at either end: refused, the file kept, no link left at the other end.
    for (const auto& [taken, other] : {std::pair{a, b}, std::pair{b, a}}) {
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before the cable starts.
        std::ofstream(taken) << "keep me";
        Child child({a, b});
        const Ending end = child.end(0);
        // A path in the way gives 1, unlike the 2 for unusable arguments.
        EXPECT_EQ(end.exit_code, 1) << taken;
        EXPECT_NE(end.err.find(taken), std::string::npos) << end.err;
        std::ifstream kept(taken);
        std::string text;
        std::getline(kept, text);
        EXPECT_EQ(text, "keep me");
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(other))) << other;
        // Clears the way, so the next round starts from an empty directory with the roles of a and
        // b swapped.
        std::filesystem::remove(taken);
    }

    // The target does not exist, so this link dangles; the cable must still put its own link in
    // its place.
    std::filesystem::create_symlink(dir / "gone", a);
    Child child({a, b});
    EXPECT_EQ(wait_ready(child.out()), "ready\n");
    // This check follows the link, so it shows that the path now leads to a terminal device.
    EXPECT_TRUE(std::filesystem::is_character_file(a));
    child.end(SIGTERM);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(a)));
}

}  // namespace
