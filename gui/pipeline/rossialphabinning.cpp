#include "rossialphabinning.h"

RossiAlphaBinning::RossiAlphaBinning(uint32_t step, uint32_t bins) : step_(step), bins_(bins) {
    // floor(x / D) = (x * magic) >> (63 + l) for every x below 2^63, with l = ceil(log2 D) and
    // magic = ceil(2^(63 + l) / D), which fits 64 bits; x = 2d + step stays far below that.
    const uint64_t divisor = 2 * step_;
    unsigned log = 0;
    while ((uint64_t{1} << log) < divisor)
        ++log;
    shift_ = log - 1;
    const unsigned __int128 power = static_cast<unsigned __int128>(1) << (63 + log);
    magic_ = static_cast<uint64_t>((power + divisor - 1) / divisor);
    lowEdges_.resize(size_t{bins} + 1);
    for (uint32_t b = 1; b <= bins; ++b)
        lowEdges_[b] = ((2 * uint64_t{b} - 1) * step_ + 1) / 2;
}
