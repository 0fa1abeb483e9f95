#include "QUORUtility.h"

#include <cstdlib>

void* c_calloc(std::size_t count, std::size_t size) {
    // calloc itself refuses a product that overflows.
    return std::calloc(count, size);
}

void* c_realloc(void* buffer, std::size_t size) {
    return std::realloc(buffer, size);
}

void c_free(void* buffer) {
    std::free(buffer);
}
