// What the analysis loop's source files share: the counters and storage that the loop alone
// writes, and the steps that the one-by-one decisions and the stretch passes both take (cursor
// steps, same-group counts, the window rule, time-interval and Rossi-alpha binning), inline in
// both. Included only by the loop's own source files.
#pragma once

#include "analysisloop.h"
#include "runresults.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>

constexpr uint32_t kChannels = 8;
constexpr uint16_t kEndsRun = kEventEndOfData | kEventEndOfRun;

// A copy of each of these two in every file of the loop, free to be inlined there.
namespace {

// Counters that other threads read are written by this thread alone: no atomic add is needed.
template <typename T> void Bump(std::atomic<T>& counter, T amount) {
    counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

// Sizes storage that is grown by a take at a time and emptied from the front by the passes. A
// vector grown past its capacity by a little after its front was dropped would be moved to
// storage of just that size, take after take: its capacity at least doubles instead, so that
// the storage settles and is reused.
template <typename Vector> void GrowTo(Vector& storage, size_t size) {
    if (size > storage.capacity())
        storage.reserve(std::max(size, 2 * storage.capacity()));
    storage.resize(size);
}

} // namespace

// How many of the four items from `items` pass `test`, counted from the first up to the first
// that fails. A cursor steps by that and looks again only when all four passed, so that a
// cursor moving by a few costs one well-predicted branch instead of a mispredicted loop exit.
template <typename Item, typename Test> inline size_t LeadingOfFour(const Item* items, Test test) {
    const unsigned passed = unsigned{test(items[0])} | unsigned{test(items[1])} << 1 |
                            unsigned{test(items[2])} << 2 | unsigned{test(items[3])} << 3;
    return static_cast<size_t>(__builtin_ctz(~passed));
}

// The first index from `index` on, below `limit`, whose item fails `test` (or `limit`).
template <typename Item, typename Test>
inline size_t StepWhile(const Item* items, size_t index, size_t limit, Test test) {
    for (size_t step = 4; step == 4 && index + 4 <= limit; index += step)
        step = LeadingOfFour(items + index, test);
    while (index < limit && test(items[index]))
        ++index;
    return index;
}

// The same over items in order, for a test that holds up to some item and never after it, where
// one that fails it comes before the items readable end (a sentinel does): no bound is checked,
// and the step is how many of four pass.
template <typename Item, typename Test>
inline size_t StepWhileInOrder(const Item* items, size_t index, Test test) {
    for (;;) {
        const size_t step = size_t{test(items[index])} + size_t{test(items[index + 1])} +
                            size_t{test(items[index + 2])} + size_t{test(items[index + 3])};
        index += step;
        if (step < 4)
            return index;
    }
}

// The first index from `index` on whose time is at or after `bound`, among times that never go
// back and end in sentinels: a stretch's window ends by the time of its last pulse, so its
// cursors stop before the special event that ends it without a bound.
inline size_t FirstAtOrAfter(const uint64_t* times, size_t index, uint64_t bound) {
    return StepWhileInOrder(times, index, [bound](uint64_t time) { return time < bound; });
}

// How many of the eight keys from `at` equal `key`, counting only the first `left` of them.
inline uint64_t CountKeyWord(const uint8_t* keys, size_t at, ptrdiff_t left, uint64_t pattern) {
    constexpr uint64_t kOnes = 0x0101010101010101, kLow7 = 0x7F7F7F7F7F7F7F7F;
    uint64_t word;
    std::memcpy(&word, keys + at, sizeof word);
    if constexpr (std::endian::native == std::endian::big)
        word = __builtin_bswap64(word);
    const uint64_t x = word ^ pattern;
    // The high bit of each byte is set where the key differs.
    const uint64_t differs = ((x & kLow7) + kLow7) | x;
    uint64_t equal = (~differs & ~kLow7) >> 7;
    const uint64_t keep = left >= 8   ? ~uint64_t{0}
                          : left <= 0 ? 0
                                      : (uint64_t{1} << (8 * left)) - 1;
    equal &= keep;
    return (equal * kOnes) >> 56;
}

// How many of keys[begin, end) equal `key`, sixteen at a time: a window of up to sixteen
// events costs no branch per event. The keys have room for sixteen past the last event.
inline uint64_t CountKey(const uint8_t* keys, size_t begin, size_t end, uint8_t key) {
    const uint64_t pattern = 0x0101010101010101 * key;
    uint64_t count = 0;
    for (size_t j = begin; j < end; j += 16) {
        const auto left = static_cast<ptrdiff_t>(end - j);
        count +=
            CountKeyWord(keys, j, left, pattern) + CountKeyWord(keys, j + 8, left - 8, pattern);
    }
    return count;
}

// A window of fewer than 256 events reads its count as the difference of two running counts;
// a wider one counts its keys.
inline uint64_t AnalysisLoop::CountSameGroup(bool online, uint8_t key, const uint8_t* keys,
                                             const uint64_t* keyCounts, size_t begin, size_t end) {
    if (end - begin >= 256)
        return CountKey(keys, begin, end, key);
    return ((keyCounts[end] - keyCounts[begin]) >> (8 * KeyByte(online, key))) & 0xFF;
}

inline std::optional<uint64_t> AnalysisLoop::LatestWhole(uint64_t reach, bool closed,
                                                         uint64_t read) const {
    // The latest end of a whole window.
    uint64_t end = read;
    if (closed && read != kAllRead) {
        if (read == 0)
            return std::nullopt;
        end = read - 1;
    }
    if (nextRunEnd_ != 0)
        end = std::min(end, nextRunEnd_);
    if (end < reach)
        return std::nullopt;
    return end - reach;
}

inline void AnalysisLoop::BinDeltaT(const Modes& modes, uint64_t interval, uint32_t group,
                                    double* histogram, double& peak, size_t& binsUsed) {
    // Bins of one tick are the common case: spare the division.
    const uint64_t width = modes.deltaTWidth;
    const uint64_t d = width <= 1 ? interval : interval / width;
    if (d >= kDeltaTBinsPerGroup)
        return;
    binsUsed = std::max(binsUsed, static_cast<size_t>(d) + 1);
    const uint64_t bin = d + (modes.deltaTPerGroup ? uint64_t{group} * kDeltaTBinsPerGroup : 0);
    const double content = histogram[bin] += 1;
    if (content == 1) [[unlikely]]
        NoteDeltaTBin(bin);
    if (content > peak) {
        peak = content;
        results_.deltaTPeak = content;
        results_.deltaTPeakBin = static_cast<double>(variant_ == Variant::FileAggregated ? bin : d);
    }
}

inline void AnalysisLoop::BinPairs(size_t i, size_t first, size_t end, size_t& placed,
                                   uint64_t* counts) {
    // Each event's place is found once, not once per trigger whose window holds it. The
    // window ends never move back, so only the places from `placed` on are new. The bin of a
    // pair is then a subtraction and a shift.
    const uint64_t* times = times_.data();
    uint64_t* places = places_.data();
    for (placed = std::max(placed, first); placed < end; ++placed)
        places[placed] =
            RossiAlphaBinning::Packed(rossiAlpha_.EventPlace(times[placed] - placeBase_));
    const uint64_t from =
        RossiAlphaBinning::Packed(rossiAlpha_.TriggerPlace(times[i] - placeBase_));
    // Four pairs a step: their bins are found independently of one another's counts.
    size_t j = first;
    for (; j + 4 <= end; j += 4) {
        const uint32_t bin0 = RossiAlphaBinning::BinBetween(from, places[j]);
        const uint32_t bin1 = RossiAlphaBinning::BinBetween(from, places[j + 1]);
        const uint32_t bin2 = RossiAlphaBinning::BinBetween(from, places[j + 2]);
        const uint32_t bin3 = RossiAlphaBinning::BinBetween(from, places[j + 3]);
        counts[bin0] += 1;
        counts[bin1] += 1;
        counts[bin2] += 1;
        counts[bin3] += 1;
    }
    for (; j < end; ++j)
        counts[RossiAlphaBinning::BinBetween(from, places[j])] += 1;
}
