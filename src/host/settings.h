// The host's TWINLINE_* settings, each read here and nowhere else (the lines behind the ports,
// TWINLINE_COM1 and TWINLINE_COM2, are the host line's: backends/host_line.h). A setting that
// is set but empty is refused, as a script's unset variable, not taken for the default.
// Failures: as host_process.h says, the result shows it and `error` says why.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct HostSettings {
    bool terminal = false; // TWINLINE_CONSOLE: the terminal console, else the transcript
    std::optional<int64_t>
        timeout_ms;          // TWINLINE_TIMEOUT: the transfer's short time-out (0: none); unset: its own
    bool status_line = true; // TWINLINE_STATUS
    bool progress = false;   // TWINLINE_PROGRESS
};

// Reads them in that order; false at the first one that is unusable, `error` the whole message.
bool read_host_settings(HostSettings& settings, std::string& error);

} // namespace platform
