// The transcript console, for scripts and pipes: keys are the bytes of stdin, and each row that
// scrolls off the bottom of the screen is written to stdout as one text line.
// Start it once, before the first screen output; nothing else may write to stdout meanwhile.
#pragma once

namespace platform {

void transcript_console_start();

} // namespace platform
