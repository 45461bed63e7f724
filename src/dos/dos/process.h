// The program under DOS: its entry, its way out, and the few things DOS gives it besides
// files. The start-up (start.S, start.cpp) records the interrupt vectors the program will take
// over and the 8259's mask; every way out goes through `exit`, which puts both back, so a
// program that ended cannot leave an interrupt pointing into memory DOS has given to another.
#pragma once
#include <cstdint>

// The program's own entry, which each DOS program defines: `tail` is its command tail (what
// followed the name on the command line, leading blank included, up to 126 characters). Its
// result is the exit status.
int dos_main(const char* tail);

namespace dos {

// Writes out and closes the files, runs what at_exit registered (the last first), puts back
// the interrupt vectors and the 8259 mask, and ends with `status` (INT 21h 4Ch).
[[noreturn]] void exit(uint8_t status);
// Up to eight functions, each run once by exit.
void at_exit(void (*restore)());

// Ctrl-Break or Ctrl-C came since the start (DOS does not end the program for them).
bool break_requested();
void clear_break_request();

// Standard output (a file when redirected): text as it is, no translation.
void write_output(const char* text, uint16_t bytes);
void print(const char* text);
void print_number(int32_t value);

} // namespace dos
