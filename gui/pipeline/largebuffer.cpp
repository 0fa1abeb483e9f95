#include "largebuffer.h"

#include <algorithm>
#include <new>

#ifdef __linux__
#include <sys/mman.h>
#endif

LargeBuffer AllocateLargeBuffer(size_t bytes) {
    constexpr size_t kHugePage = kLargeBufferBytes;
    if (bytes < kHugePage) {
        void* storage = std::malloc(std::max<size_t>(bytes, 1));
        if (storage == nullptr)
            throw std::bad_alloc();
        return LargeBuffer(static_cast<uint8_t*>(storage));
    }
    // Whole huge pages, aligned to them, so that no part of the buffer falls back to small pages.
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* storage = std::aligned_alloc(kHugePage, rounded);
    if (storage == nullptr)
        throw std::bad_alloc();
#ifdef __linux__
    // Only advice: without huge pages the buffer works as well, page by page.
    madvise(storage, rounded, MADV_HUGEPAGE);
#endif
    return LargeBuffer(static_cast<uint8_t*>(storage));
}
