// Reverse the bytes of little-endian fields read through (or written to) a big-endian stream.
#pragma once

#include <cstdint>

inline uint16_t SwapBytes16(uint16_t value) {
    return __builtin_bswap16(value);
}
inline uint32_t SwapBytes32(uint32_t value) {
    return __builtin_bswap32(value);
}
inline uint64_t SwapBytes64(uint64_t value) {
    return __builtin_bswap64(value);
}
