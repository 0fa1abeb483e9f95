// Storage for buffers of many megabytes that are filled as they are used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

struct LargeBufferFree {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
};
using LargeBuffer = std::unique_ptr<uint8_t[], LargeBufferFree>;

// From this size on a buffer is given whole huge pages.
inline constexpr size_t kLargeBufferBytes = size_t{2} << 20;

// `bytes` unfilled bytes, backed by huge pages where the system gives them on request: the
// first touch of each small page can cost tens of microseconds (on virtual machines above all),
// and a buffer of this size has thousands of them. Throws std::bad_alloc when there is no room.
LargeBuffer AllocateLargeBuffer(size_t bytes);
