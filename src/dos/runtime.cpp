// What compiled C++ calls without being asked, for which no run-time library exists here: the
// memory and string functions (the compiler emits memcpy and memset for copies and clears of
// its own), and the hooks of static objects. String instructions do the work; the direction
// flag is clear wherever C++ runs.
#include <cstddef>
#include <cstdint>

#include "dos/process.h"

extern "C" {

void* memcpy(void* destination, const void* source, size_t bytes) {
    void* to = destination;
    asm volatile("rep movsb" : "+D"(to), "+S"(source), "+c"(bytes) : : "memory");
    return destination;
}

void* memmove(void* destination, const void* source, size_t bytes) {
    if (destination <= source || static_cast<const char*>(source) + bytes <= destination)
        return memcpy(destination, source, bytes);
    // Overlapping with the destination above: from the last byte down.
    void* to = static_cast<char*>(destination) + bytes - 1;
    const void* from = static_cast<const char*>(source) + bytes - 1;
    asm volatile("std\n\trep movsb\n\tcld" : "+D"(to), "+S"(from), "+c"(bytes) : : "memory");
    return destination;
}

void* memset(void* destination, int value, size_t bytes) {
    void* to = destination;
    asm volatile("rep stosb" : "+D"(to), "+c"(bytes) : "a"(value) : "memory");
    return destination;
}

int memcmp(const void* a, const void* b, size_t bytes) {
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    for (size_t i = 0; i < bytes; ++i) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

size_t strlen(const char* text) {
    size_t length = 0;
    while (text[length] != 0) ++length;
    return length;
}

char* strcpy(char* destination, const char* source) {
    char* to = destination;
    while ((*to++ = *source++) != 0) {}
    return destination;
}

int strcmp(const char* a, const char* b) {
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    while (*x != 0 && *x == *y) ++x, ++y;
    return *x == *y ? 0 : (*x < *y ? -1 : 1);
}

// Static objects with destructors register them here. The program ends only through DOS,
// which takes back all of its memory, so none is kept or run.
void* __dso_handle;
int __cxa_atexit(void (*)(void*), void*, void*) { return 0; }

// A pure virtual function called through a half-built object: a bug, ended at once.
void __cxa_pure_virtual() { dos::exit(254); }

} // extern "C"
