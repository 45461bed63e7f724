// twinline PORT BAUD: the host's entry point. It reads the command line and the settings, sets
// up the host (signals, the line behind the port), and hands over to the program's start-up
// (commands::program_main), taking the console back end when start-up asks for the screen.
// Every failure before the screen is taken over gives one message and exit status 1 (2 for
// unusable arguments).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backends/host_line.h"
#include "backends/host_process.h"
#include "backends/status_line.h"
#include "backends/terminal_display.h"
#include "backends/transcript_display.h"
#include "commands/commands.h"
#include "settings.h"
#include "transfer/protocol.h"

namespace {

constexpr const char* USAGE = "usage: twinline PORT BAUD   (PORT 1 or 2, BAUD 1 to 115200)\n";

constexpr const char* HELP =
    "twinline joins two computers through a serial line: type to each other (Talk)\n"
    "and copy files in checksummed blocks (Send). Run it at both ends, same speed.\n"
    "\n"
    "Commands at the Ready prompt:\n"
    "  Talk               chat; what you type goes to the peer, Escape returns to\n"
    "                     Ready. An end in Talk receives the files its peer sends.\n"
    "  Send FILE to NAME  send FILE; the peer (in Talk) stores it as NAME\n"
    "  Depart             leave\n"
    "\n"
    "Environment:\n"
    "  TWINLINE_COM1, TWINLINE_COM2\n"
    "                     the line behind each port: a serial device or pty path,\n"
    "                     tcp:HOST:PORT, or tcp-listen:[HOST:]PORT\n"
    "                     (default /dev/ttyS0, /dev/ttyS1)\n"
    "  TWINLINE_CONSOLE   terminal or transcript (default: terminal when stdin and\n"
    "                     stdout are terminals, else transcript)\n"
    "  TWINLINE_TIMEOUT   seconds, 0.1 to 86400, a transfer waits on a silent line\n"
    "                     before it recovers or gives up; the waits for a busy peer\n"
    "                     are 12 times it; 0: none (default 5)\n"
    "  TWINLINE_STATUS    off: no status line below the screen (default: shown when\n"
    "                     the terminal has a 26th row)\n"
    "  TWINLINE_PROGRESS  1: in transcript mode, a transfer's progress on stderr\n"
    "                     once a second and its outcome at the end (default: off)\n"
    "\n"
    "Keys while editing a command: letters overwrite, Backspace and Left move back\n"
    "without erasing, Right moves forward, Enter (or Home, End, Up, Down, PgUp,\n"
    "PgDn) ends the line. Escape abandons a transfer at either end; the old file,\n"
    "if any, stays as it was.\n";

[[noreturn]] void usage_error(const char* what) {
    std::fprintf(stderr, "twinline: %s\n%s", what, USAGE);
    std::exit(2);
}

[[noreturn]] void startup_failure(const std::string& message) {
    std::fprintf(stderr, "twinline: %s\n", message.c_str());
    std::exit(1);
}

int64_t argument(const char* text, const char* name, int64_t low, int64_t high) {
    bool had_digits = false;
    const int64_t value = commands::convert_argument(text, &had_digits);
    if (!had_digits || value < low || value > high) {
        const std::string what = std::string(name) + " '" + text + "' is not a number from " +
                                 std::to_string(low) + " to " + std::to_string(high);
        usage_error(what.c_str());
    }
    return value;
}

platform::HostSettings settings;
std::string console_error; // why the console back end could not start

// Start-up's one call into the host: the line is programmed, so what it refused (a speed, DTR
// and RTS) has been said on stderr and ends the start; then the console back end takes the
// screen, and from here the console decides where failures go (a transcript: stderr).
bool take_screen(const char*& reason) {
    reason = "";
    if (platform::failures_reported()) return false;
    platform::set_failures_to_stderr(false);
    if (!settings.terminal) {
        platform::transcript_console_start(settings.progress);
        return true;
    }
    if (platform::terminal_console_start(settings.status_line, console_error)) return true;
    reason = console_error.c_str();
    return false;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--help" || word == "-h") {
            std::fputs(USAGE, stdout);
            std::fputs("\n", stdout);
            std::fputs(HELP, stdout);
            return 0;
        }
        if (word == "--version" || word == "-V") {
            std::printf("twinline %s\n", TWINLINE_VERSION);
            return 0;
        }
        // An option this program lacks: named as one, not taken for a PORT that is no number.
        if (word.starts_with("--")) usage_error(("unknown option '" + std::string(word) + "'").c_str());
    }
    if (argc < 3) usage_error("PORT and BAUD are needed");
    const auto port_index = static_cast<int16_t>(argument(argv[1], "PORT", 1, 2) - 1);
    const auto baud = static_cast<uint32_t>(argument(argv[2], "BAUD", 1, 115200));
    std::string error;
    if (!platform::read_host_settings(settings, error)) startup_failure(error);
    if (settings.timeout_ms) transfer::set_timeout_ms(*settings.timeout_ms);

    platform::install_exit_signals();
    // Until the console is up, a failure the line reports (a speed or DTR and RTS the device
    // refuses as the port is programmed) is a failed start: said on stderr, exit status 1.
    platform::set_failures_to_stderr(true);
    if (!platform::connect_serial_port(port_index, error)) startup_failure(error);
    platform::status_set_line(
        platform::line_status_forms(port_index, platform::host_line_name_for_port(port_index), baud));
    // Returns only when the start failed; Depart ends the program from inside.
    const char* failed = commands::program_main(port_index, baud, take_screen);
    if (*failed != '\0') startup_failure(failed);
    std::exit(1); // said already, by the line
}
