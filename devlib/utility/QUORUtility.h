// Our own stand-in for the outside utility library that the device library was written against:
// logging and memory now; sockets and packets join it with the Ethernet transport.
#pragma once

#include <cstddef>

// One log of the library: the file it appends to (in the working directory) and the name of
// the layer that writes it.
struct c_logdesc {
    const char* fileName;
    const char* sourceName;
};

// Appends one line to the log: local time, source name, level, source line and the formatted
// message. Safe to call from several threads. Callers never pass a password or a key.
void c_lprintf(const c_logdesc* log, int level, int sourceLine, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Zeroed allocation; null on failure or when count x size overflows.
void* c_calloc(std::size_t count, std::size_t size);
// Resize; null on failure, the old buffer then stays valid.
void* c_realloc(void* buffer, std::size_t size);
void c_free(void* buffer);
