// Sizes that the program, the benchmarks and the tests share.
#pragma once

#include <cstdint>

// Bytes of the events ring between the reader and the analysis: 4,915,050 packed events.
inline constexpr uint32_t kEventsRingBytes = 58980600;
// The reader pauses while it is more than this many events ahead of the analysis (0.48 of the
// events the ring holds).
inline constexpr uint64_t kReaderPauseLead = 2359224;
