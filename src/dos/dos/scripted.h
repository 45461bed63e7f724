// Scripted use: standard input is not the console (a file or a pipe), so keys come from it and
// the screen's rows are also written to standard output as they scroll off, the bottom row at
// the end. Decided once at start-up.
#pragma once
#include <cstdint>

namespace dos {

void scripted_start(); // looks at standard input (INT 21h 4400h)
bool scripted();

// The script's next key, with the text file's conventions taken out: an LF right after a CR
// and a ^Z at the very end are dropped.
bool script_peek(uint8_t& character);
void script_take();
bool script_at_end(); // nothing more will come

// The rows `first` to the bottom of the text memory at `segment`, one line each.
void script_write_rows(uint16_t segment, int first);

void exit_if_break();    // Ctrl-Break came and no transfer holds it: the program ends
bool transmitter_busy(); // a UART is still sending a byte

} // namespace dos
