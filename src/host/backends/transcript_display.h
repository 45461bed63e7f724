// The transcript console, for scripts and pipes: keys are the bytes of stdin, and each row that
// scrolls off the bottom of the screen is written to stdout as one text line.
// Start it once, before the first screen output; nothing else may write to stdout meanwhile.
#pragma once

namespace platform {

// With `progress`, a transfer's progress (once a second) and its outcome go to stderr.
void transcript_console_start(bool progress = false);

} // namespace platform
