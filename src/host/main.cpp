// twinline PORT BAUD: the program's entry point. Host set-up (arguments, environment, the line
// and the console back end) wraps the start-up sequence; every failure before the screen is
// taken over gives one message and exit status 1 (2 for unusable arguments).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <strings.h>
#include <unistd.h>

#include "commands/commands.h"
#include "console/console.h"
#include "backends/host_line.h"
#include "backends/host_process.h"
#include "backends/status_line.h"
#include "backends/terminal_display.h"
#include "backends/transcript_display.h"
#include "serial/serial_line.h"
#include "transfer/protocol.h"
#include "transfer/transfer.h"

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

// A TWINLINE_ variable's value, nullptr when unset. Set but empty is a mistake (a script's
// unset variable), not a wish for the default: refused, saying what it takes.
const char* setting(const char* variable, const char* takes, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value == '\0')
        startup_failure(std::string(variable) + " is empty: give it " + takes + ", or unset it for " + fallback);
    return value;
}

bool use_terminal() {
    const char* choice = setting("TWINLINE_CONSOLE", "terminal or transcript", "the default");
    if (choice == nullptr) return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    if (strcasecmp(choice, "terminal") == 0) return true;
    if (strcasecmp(choice, "transcript") == 0) return false;
    startup_failure(std::string("TWINLINE_CONSOLE must be terminal or transcript, not '") + choice + "'");
}

// TWINLINE_TIMEOUT: seconds, fractions allowed; zero in any spelling for none. Less than a
// tenth of a second is refused: a busy host's own pauses would pass for a silent line (and
// below half a millisecond it would round to no time-outs at all).
void read_timeout() {
    const char* text = setting("TWINLINE_TIMEOUT", "a number of seconds", "5");
    if (text == nullptr) return;
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (*end != '\0' || !(seconds == 0 || (seconds >= 0.1 && seconds <= 86400)))
        startup_failure(std::string("TWINLINE_TIMEOUT must be 0 (no time-outs) or a number of seconds from 0.1 "
                                    "to 86400, not '") + text + "'");
    transfer::set_timeout_ms(static_cast<int64_t>(seconds * 1000 + 0.5));
}

// A yes/no setting: `on` or `off` (in any case) as the variable's two values, else `fallback`
// when unset.
bool read_switch(const char* variable, const char* on, const char* off, bool fallback) {
    const std::string takes = std::string(on) + " or " + off;
    const char* text = setting(variable, takes.c_str(), fallback ? on : off);
    if (text == nullptr) return fallback;
    if (strcasecmp(text, on) == 0) return true;
    if (strcasecmp(text, off) == 0) return false;
    startup_failure(std::string(variable) + " must be " + takes + ", not '" + text + "'");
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
    const bool terminal = use_terminal();
    read_timeout();
    const bool status_line = read_switch("TWINLINE_STATUS", "on", "off", true);
    const bool progress = read_switch("TWINLINE_PROGRESS", "1", "0", false);

    platform::install_exit_signals();
    // Until the console is up, a failure the line reports (a speed or DTR and RTS the device
    // refuses as the port is programmed) is a failed start: said on stderr, exit status 1.
    platform::set_failures_to_stderr(true);
    std::string error;
    if (!platform::connect_serial_port(port_index, error)) startup_failure(error);
    platform::status_set_line(platform::line_status_forms(port_index, platform::host_line_name_for_port(port_index), baud));
    serial::serial_open(port_index, baud, 8, 'N', 1, 1024);
    if (serial::serial_line().buffer_start == nullptr) startup_failure("out of memory for the receive buffer");
    if (platform::failures_reported()) std::exit(1);
    platform::set_failures_to_stderr(false); // from here the console decides (a transcript: stderr)

    transfer::staging_buffer = new (std::nothrow) uint8_t[transfer::STAGING_SIZE]();
    if (transfer::staging_buffer == nullptr) startup_failure("out of memory for the staging buffer");

    if (terminal) {
        if (!platform::terminal_console_start(status_line, error)) startup_failure(error);
    } else {
        platform::transcript_console_start(progress);
    }
    console::screen_init();

    transfer::packet_buffer = new (std::nothrow) uint8_t[transfer::PACKET_SIZE];
    if (transfer::packet_buffer == nullptr) startup_failure("out of memory for the packet buffer");

    // What a far end sent before this end was there (the rest of a transfer that a restart cut
    // short) is no chat; a peer's Send that waits is kept for the first Talk.
    transfer::clear_line();
    commands::command_loop();
}
