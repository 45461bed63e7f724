// The built program under signals, with a pty as its line: whatever signal ends or stops it,
// the line has its own settings back (at the end, and while stopped), and the exit status is
// 128 + N; Ctrl+C ends the wait of a TCP line for its peer at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backends/unique_fd.h"
#include "test_support.h"

namespace {

using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr auto PATIENCE = std::chrono::seconds(10);

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

bool eventually(const std::function<bool()>& test) {
    for (const auto deadline = Clock::now() + PATIENCE; Clock::now() < deadline;) {
        if (test()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return test();
}

// A pty whose slave has settings of its own that raw mode would change (7 bits, parity, 1200,
// canonical input with echo), and the test's view of it, opened before the program holds it.
struct Line {
    UniqueFd master;
    UniqueFd view;
    std::string path;
    termios own{};

    Line() : master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        char name[128] = {};
        if (!master || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
            ptsname_r(master.get(), name, sizeof name) != 0) {
            ADD_FAILURE() << "cannot make a pty";
            return;
        }
        path = name;
        view.reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        tcgetattr(view.get(), &own);
        cfsetispeed(&own, B1200);
        cfsetospeed(&own, B1200);
        own.c_cflag = (own.c_cflag & ~CSIZE) | CS7 | PARENB;
        own.c_lflag |= ICANON | ECHO | ISIG;
        tcsetattr(view.get(), TCSANOW, &own);
        tcgetattr(view.get(), &own);
    }
    termios now() const {
        termios settings{};
        tcgetattr(view.get(), &settings);
        return settings;
    }
    bool has_own_settings() const { return same_settings(now(), own); }
    // Raw, at the speed the program's driver programs (9600): the program has it set up.
    bool taken() const {
        const termios settings = now();
        return (settings.c_lflag & ICANON) == 0 && cfgetospeed(&settings) == B9600;
    }
};

// The program in transcript mode with its keys from a pipe that stays open, so it waits at its
// prompt; in a process group of its own, so that SIGTSTP may stop it.
class Program {
public:
    explicit Program(const std::string& line_name) {
        const std::string binary = std::string(TWINLINE_BINARY_DIR) + "/twinline";
        std::vector<std::string> env_text = {"TWINLINE_COM1=" + line_name, "TWINLINE_CONSOLE=transcript"};
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "TWINLINE_", 9) != 0) env_text.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv{const_cast<char*>(binary.c_str()), const_cast<char*>("1"),
                                const_cast<char*>("9600"), nullptr};
        int keys[2];
        if (pipe2(keys, O_CLOEXEC) != 0) return;
        keys_.reset(keys[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, keys[0], STDIN_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const int spawned = posix_spawn(&pid_, binary.c_str(), &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        close(keys[0]);
        if (spawned != 0) {
            pid_ = -1;
            ADD_FAILURE() << "cannot run " << binary << ": " << std::strerror(spawned);
        }
    }
    ~Program() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    void signal(int number) const { kill(pid_, number); }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    // The next change of state (WUNTRACED and WCONTINUED): the wait status, or -1.
    int next_change() const {
        int status = 0;
        for (const auto deadline = Clock::now() + PATIENCE; Clock::now() < deadline;) {
            const pid_t got = waitpid(pid_, &status, WNOHANG | WUNTRACED | WCONTINUED);
            if (got == pid_) return status;
            if (got < 0) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }
    // The exit status, or -1 when it did not exit (it was killed by a signal, or still runs).
    int exit_status() {
        int status = 0;
        do status = next_change(); while (status != -1 && (WIFSTOPPED(status) || WIFCONTINUED(status)));
        if (status != -1) pid_ = -1;
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int killed_by() {
        const int status = next_change();
        if (status != -1) pid_ = -1;
        return status != -1 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

private:
    pid_t pid_ = -1;
    UniqueFd keys_;
};

TEST(ProgramSignals, every_signal_that_ends_it_gives_the_line_its_own_settings_back) {
    for (const int number : {SIGQUIT, SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
        SCOPED_TRACE(strsignal(number));
        Line line;
        Program program(line.path);
        ASSERT_TRUE(eventually([&] { return line.taken(); })) << "the line was not taken";
        program.signal(number);
        EXPECT_EQ(program.exit_status(), 128 + number);
        EXPECT_TRUE(line.has_own_settings());
    }
}

TEST(ProgramSignals, a_fault_still_gives_the_line_its_own_settings_back_before_the_default_end) {
    rlimit saved{};
    getrlimit(RLIMIT_CORE, &saved);
    rlimit no_core = saved;
    no_core.rlim_cur = 0; // inherited: no core file from the deliberate fault
    setrlimit(RLIMIT_CORE, &no_core);
    Line line;
    {
        Program program(line.path);
        ASSERT_TRUE(eventually([&] { return line.taken(); })) << "the line was not taken";
        program.signal(SIGABRT);
        EXPECT_EQ(program.killed_by(), SIGABRT);
    }
    setrlimit(RLIMIT_CORE, &saved);
    EXPECT_TRUE(line.has_own_settings());
}

TEST(ProgramSignals, stopped_the_line_has_its_own_settings_and_on_return_the_programs_again) {
    Line line;
    Program program(line.path);
    ASSERT_TRUE(eventually([&] { return line.taken(); })) << "the line was not taken";
    const termios programs = line.now();
    for (int round = 0; round < 2; ++round) { // a second stop works as the first
        SCOPED_TRACE(round);
        program.signal(SIGTSTP);
        const int stopped = program.next_change();
        ASSERT_TRUE(stopped != -1 && WIFSTOPPED(stopped)) << "not stopped by SIGTSTP";
        EXPECT_EQ(WSTOPSIG(stopped), SIGTSTP);
        EXPECT_TRUE(line.has_own_settings()) << "stopped with the line still in raw mode";
        program.signal(SIGCONT);
        const int continued = program.next_change();
        ASSERT_TRUE(continued != -1 && WIFCONTINUED(continued));
        EXPECT_TRUE(eventually([&] { return same_settings(line.now(), programs); }))
            << "the line did not get the program's settings back";
    }
    program.signal(SIGTERM);
    EXPECT_EQ(program.exit_status(), 128 + SIGTERM);
    EXPECT_TRUE(line.has_own_settings());
}

// A listener whose queue is full: the kernel drops further connection requests, so a connect
// neither succeeds nor fails until its own time limit.
struct SilentPeer {
    UniqueFd listener{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    UniqueFd queued{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int port = 0;

    SilentPeer() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener.get(), 0) != 0 ||
            getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            connect(queued.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "cannot make a listener with a full queue: " << std::strerror(errno);
        port = ntohs(address.sin_port);
    }
};

TEST(ProgramSignals, ctrl_c_while_a_tcp_line_waits_for_its_peer_ends_the_program_at_once) {
    SilentPeer silent;
    const struct {
        const char* waiting_in;
        int port;
    } cases[] = {{"the start-up connect to a peer that neither answers nor refuses", silent.port},
                 {"the retries of a peer that refuses", test_support::unused_loopback_port()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waiting_in);
        Program program("tcp:127.0.0.1:" + std::to_string(c.port));
        std::this_thread::sleep_for(std::chrono::milliseconds(700)); // past the first retry
        ASSERT_TRUE(program.running()) << "it did not wait";
        const auto asked = Clock::now();
        program.signal(SIGINT);
        EXPECT_EQ(program.exit_status(), 128 + SIGINT);
        // The connect's own limit is 5 s; a wait that ignored the signal would end only then.
        EXPECT_LT(Clock::now() - asked, std::chrono::seconds(2));
    }
}

} // namespace
