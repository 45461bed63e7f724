// curses as the terminal console's files use it: the wide-character interface, and functions
// instead of curses' macros (clear, erase, move...), which would take over those names in every
// file that includes it. Include it from the console's .cpp files only, never from a header.
#pragma once
#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <curses.h>
