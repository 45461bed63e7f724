#include "settings.h"

#include <cstdlib>
#include <strings.h>
#include <unistd.h>

namespace platform {
namespace {

// A TWINLINE_ variable's value, nullptr when unset. Set but empty is a mistake (a script's
// unset variable), not a wish for the default: refused, saying what it takes.
bool setting(const char* variable, const char* takes, const char* fallback, const char*& value,
             std::string& error) {
    value = std::getenv(variable);
    if (value == nullptr || *value != '\0') return true;
    error = std::string(variable) + " is empty: give it " + takes + ", or unset it for " + fallback;
    return false;
}

bool read_console(bool& terminal, std::string& error) {
    const char* choice = nullptr;
    if (!setting("TWINLINE_CONSOLE", "terminal or transcript", "the default", choice, error)) return false;
    if (choice == nullptr) {
        terminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
        return true;
    }
    terminal = strcasecmp(choice, "terminal") == 0;
    if (terminal || strcasecmp(choice, "transcript") == 0) return true;
    error = std::string("TWINLINE_CONSOLE must be terminal or transcript, not '") + choice + "'";
    return false;
}

// TWINLINE_TIMEOUT: seconds, fractions allowed; zero in any spelling for none. Less than a
// tenth of a second is refused: a busy host's own pauses would pass for a silent line (and
// below half a millisecond it would round to no time-outs at all).
bool read_timeout(std::optional<int64_t>& timeout_ms, std::string& error) {
    const char* text = nullptr;
    if (!setting("TWINLINE_TIMEOUT", "a number of seconds", "5", text, error)) return false;
    if (text == nullptr) return true;
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (*end != '\0' || !(seconds == 0 || (seconds >= 0.1 && seconds <= 86400))) {
        error = std::string("TWINLINE_TIMEOUT must be 0 (no time-outs) or a number of seconds from 0.1 "
                            "to 86400, not '") +
                text + "'";
        return false;
    }
    timeout_ms = static_cast<int64_t>(seconds * 1000 + 0.5);
    return true;
}

// A yes/no setting: `on` or `off` (in any case) as the variable's two values, else `fallback`
// when unset.
bool read_switch(const char* variable, const char* on, const char* off, bool& value, std::string& error) {
    const std::string takes = std::string(on) + " or " + off;
    const char* text = nullptr;
    if (!setting(variable, takes.c_str(), value ? on : off, text, error)) return false;
    if (text == nullptr) return true;
    if (strcasecmp(text, on) == 0 || strcasecmp(text, off) == 0) {
        value = strcasecmp(text, on) == 0;
        return true;
    }
    error = std::string(variable) + " must be " + takes + ", not '" + text + "'";
    return false;
}

} // namespace

bool read_host_settings(HostSettings& settings, std::string& error) {
    settings = HostSettings{};
    return read_console(settings.terminal, error) && read_timeout(settings.timeout_ms, error) &&
           read_switch("TWINLINE_STATUS", "on", "off", settings.status_line, error) &&
           read_switch("TWINLINE_PROGRESS", "1", "0", settings.progress, error);
}

} // namespace platform
