/*
 * Compiles only when both headers are found and pointers take four bytes.
 */
#include <cstdint>
#include <span>
static_assert(sizeof(void*) == 4);
