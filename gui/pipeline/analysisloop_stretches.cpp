// The analysis loop's stretch passes: a stretch of plain pulses whose windows are all whole is
// counted without a decision per pulse, a chunk at a time in three tight passes (pulses and
// time intervals, windows, Rossi-alpha pairs), with the same counts as the one-by-one decisions.
#include "analysisloop.h"

#include "analysisloop_shared.h"

#include <algorithm>

size_t AnalysisLoop::NextSpecial(size_t from) {
    const Event* events = pending_.data();
    const size_t n = pending_.size();
    size_t k = std::max(special_, from);
    while (k < n && events[k].flags == 0 && GroupOfChannel(events[k].channel) != kNoGroup)
        ++k;
    special_ = k;
    return k;
}

size_t AnalysisLoop::DecidedEnd(size_t i, bool limited, int64_t horizon) {
    // The aggregated Rossi-alpha binning looks up each trigger's channel list.
    if (variant_ == Variant::FileAggregated && binsRossiAlpha_)
        return i;
    const size_t special = NextSpecial(i);
    if (special <= i + 1)
        return i;
    // Up to the last plain pulse before the special event every event is read, and none ends
    // the run or needs a path of its own: the triggers whose windows are whole by its time are
    // decided.
    const uint64_t* times = times_.data();
    const uint64_t* first = times + i;
    const uint64_t* last = times + (special - 1);
    const uint64_t lastPlain = times[special - 1];
    if (limited) {
        if (horizon <= 0)
            return i;
        last = std::lower_bound(first, last, static_cast<uint64_t>(horizon));
    }
    auto wholeUpTo = [&](uint64_t reach, bool closed) {
        const std::optional<uint64_t> latest = LatestWhole(reach, closed, lastPlain);
        if (latest)
            last = std::upper_bound(first, last, *latest);
        return latest.has_value();
    };
    if (!counting_ && !wholeUpTo(aWindow_.end, false))
        return i;
    if (binsRossiAlpha_ && !wholeUpTo(rossiAlphaWindow_, RossiAlphaEndIn()))
        return i;
    return static_cast<size_t>(last - times);
}

size_t AnalysisLoop::CountDecidedRange(size_t begin, size_t end) {
    switch (variant_) {
    case Variant::File:
        return binsRossiAlpha_ ? CountDecided<Variant::File, true>(begin, end)
                               : CountDecided<Variant::File, false>(begin, end);
    case Variant::FileAggregated:
        return CountDecided<Variant::FileAggregated, false>(begin, end);
    case Variant::Online:
        return CountDecided<Variant::Online, false>(begin, end);
    }
    return begin;
}

// The counts of a stretch of decided triggers, kept apart from the shared ones and added to
// them once at its end.
struct AnalysisLoop::StretchCounts {
    struct Group {
        uint64_t counts, triggers, raTriggers, sumRA, sumA, currentRA, currentA;
        bool current;
    };
    std::array<Group, kChannels> groups{};
    uint64_t triggers = 0, raTriggers = 0, sumRA = 0, sumA = 0;
    uint64_t currentRA = 0, currentA = 0;
    std::array<uint64_t, 8> lastTime;
    uint64_t lastAny;
    double peak;       // the time-interval histogram's
    size_t deltaTBins; // the time-interval bins in use per block
    // Each pass owns its cursors through the stretch: the windows pass its window edges, the
    // pairs pass its Rossi-alpha cursors. They come from cursors_ when the stretch starts and go
    // back to it when it ends (AddStretchCounts), with the cursors that only the one-by-one
    // decisions move, set as those would have left them.
    WindowCursors windows;
    PairCursors pairs;
    // Rossi-alpha: the events of the trigger's time stamp before it go to bin 0.
    size_t sameStart = 0;
    uint64_t sameCount = 0;
    // The stretch is counted a chunk at a time, pass after pass, each a tight loop.
    static constexpr size_t kChunk = 256;
    std::array<uint8_t, kChunk> chunkGroups; // the group of each pulse of the chunk
};

template <AnalysisLoop::Variant kVariant, bool kRossiAlpha>
size_t AnalysisLoop::CountDecided(size_t begin, size_t end) {
    // A quit is noticed within this many triggers.
    constexpr size_t kQuitCheck = 65536;
    StretchCounts stretch; // the chunk's groups are written before they are read
    stretch.lastTime = lastTime_;
    stretch.lastAny = lastAnyTime_;
    stretch.peak = results_.deltaTPeak.load(std::memory_order_relaxed);
    stretch.deltaTBins = passDeltaTBins_;
    stretch.windows = cursors_.windows;
    stretch.pairs = cursors_.pairs;
    if constexpr (kRossiAlpha)
        stretch.sameStart = SameRunStart(begin);
    size_t i = begin;
    size_t sinceQuitCheck = kQuitCheck; // asked before the first chunk too
    while (i < end) {
        if (sinceQuitCheck >= kQuitCheck) {
            if (quit_.load())
                break;
            sinceQuitCheck = 0;
        }
        const size_t chunkEnd = std::min(end, i + StretchCounts::kChunk);
        sinceQuitCheck += chunkEnd - i;
        CountStretchPulses<kVariant>(stretch, i, chunkEnd);
        CountStretchWindows<kVariant>(stretch, i, chunkEnd);
        if constexpr (kRossiAlpha)
            CountStretchPairs(stretch, begin, i, chunkEnd);
        i = chunkEnd;
    }
    if (i > begin)
        AddStretchCounts<kVariant, kRossiAlpha>(stretch, begin, i);
    return i;
}

// The pulses' counts and time intervals.
template <AnalysisLoop::Variant kVariant>
inline void AnalysisLoop::CountStretchPulses(StretchCounts& stretch, size_t begin, size_t end) {
    const Event* events = pending_.data();
    const uint64_t* times = times_.data();
    const Modes modes = modes_;
    double* deltaT = results_.deltaTHistogram.data();
    auto pulses = [&](auto sinceAny) {
        for (size_t k = begin; k < end; ++k) {
            const uint64_t t = times[k];
            const uint8_t g = groupOfChannel_[events[k].channel];
            stretch.chunkGroups[k - begin] = g;
            stretch.groups[g].counts += 1;
            const uint64_t previous = sinceAny ? stretch.lastAny : stretch.lastTime[g];
            stretch.lastTime[g] = t;
            stretch.lastAny = t;
            BinDeltaT(modes, t - previous, g, deltaT, stretch.peak, stretch.deltaTBins);
        }
    };
    if (modes.deltaTSinceAny)
        pulses(std::true_type{});
    else
        pulses(std::false_type{});
}

// The triggers' windows; COUNTING opens none, and counts the triggers alone.
template <AnalysisLoop::Variant kVariant>
inline void AnalysisLoop::CountStretchWindows(StretchCounts& stretch, size_t begin, size_t end) {
    stretch.triggers += end - begin;
    if (counting_) {
        for (size_t k = begin; k < end; ++k)
            stretch.groups[stretch.chunkGroups[k - begin]].triggers += 1;
        return;
    }
    constexpr bool kOnline = kVariant == Variant::Online;
    const Event* events = pending_.data();
    const uint64_t* times = times_.data();
    const uint8_t* keys = keys_.data();
    const uint64_t* keyCounts = keyCounts_.data();
    const GateWindow aWindow = aWindow_, raWindow = raWindow_;
    const bool multiplicity = modes_.multiplicity;
    const uint64_t bins = modes_.multiplicityBins;
    uint32_t* histRA = results_.histRA.data();
    uint32_t* histA = results_.histA.data();
    uint32_t* groupHistRA = results_.groupHistRA.data();
    uint32_t* groupHistA = results_.groupHistA.data();
    // The cursors and sums stay in registers through the loop: the histograms written in it
    // might, to the compiler, hold them.
    WindowCursors cursors = stretch.windows;
    uint64_t sumRA = stretch.sumRA, sumA = stretch.sumA;
    uint64_t a = stretch.currentA, ra = stretch.currentRA;
    for (size_t k = begin; k < end; ++k) {
        const uint64_t t = times[k];
        const uint32_t g = stretch.chunkGroups[k - begin];
        StretchCounts::Group& group = stretch.groups[g];
        const size_t from = kVariant == Variant::FileAggregated ? k + 1 : k;
        cursors.aStart = FirstAtOrAfter(times, std::max(cursors.aStart, from), t + aWindow.start);
        cursors.aEnd = FirstAtOrAfter(times, std::max(cursors.aEnd, from), t + aWindow.end);
        cursors.raStart =
            FirstAtOrAfter(times, std::max(cursors.raStart, from), t + raWindow.start);
        cursors.raEnd = FirstAtOrAfter(times, std::max(cursors.raEnd, from), t + raWindow.end);
        a = cursors.aEnd - cursors.aStart;
        ra = cursors.raEnd - cursors.raStart;
        uint64_t groupA = a, groupRA = ra;
        if constexpr (kVariant != Variant::File) {
            const uint8_t key = TriggerKey(kOnline, events[k].channel, g);
            groupA = CountSameGroup(kOnline, key, keys, keyCounts, cursors.aStart, cursors.aEnd);
            groupRA = CountSameGroup(kOnline, key, keys, keyCounts, cursors.raStart, cursors.raEnd);
            group.currentA = groupA;
            group.currentRA = groupRA;
            group.current = true;
        }
        group.triggers += 1;
        sumRA += ra;
        sumA += a;
        group.sumRA += groupRA;
        group.sumA += groupA;
        if (multiplicity) {
            if (ra < bins) {
                histRA[ra] += 1;
                groupHistRA[g * kMultiplicityBins + groupRA] += 1;
            }
            if (a < bins) {
                histA[a] += 1;
                groupHistA[g * kMultiplicityBins + groupA] += 1;
            }
        }
    }
    stretch.windows = cursors;
    stretch.sumRA = sumRA;
    stretch.sumA = sumA;
    stretch.currentA = a;
    stretch.currentRA = ra;
}

// The Rossi-alpha pairs of the triggers [begin, end) of the stretch from `first`.
inline void AnalysisLoop::CountStretchPairs(StretchCounts& stretch, size_t first, size_t begin,
                                            size_t end) {
    const uint64_t* times = times_.data();
    uint64_t* raCounts = rossiAlphaCounts_.data();
    const uint32_t raBins = rossiAlpha_.Bins();
    const uint64_t beyondEdge = raBins != 0 ? rossiAlpha_.LowEdge(raBins) : 0;
    for (size_t k = begin; k < end; ++k) {
        const uint64_t t = times[k];
        stretch.groups[stretch.chunkGroups[k - begin]].raTriggers += 1;
        if (k != first && t != times[k - 1])
            stretch.sameStart = k;
        stretch.sameCount += k - stretch.sameStart;
        if (raBins == 0)
            continue;
        // Later events of the window from here on fall past the last bin. The last bin ends
        // within the window (the constructor holds the bins to window / step), and the window
        // of every trigger of the stretch ends before its last plain pulse (DecidedEnd): the
        // cursor stops at that pulse at the latest, before the special event after it.
        const size_t next = k + 1;
        size_t& binEnd = stretch.pairs.rossiAlphaBin;
        binEnd = FirstAtOrAfter(times, std::max(binEnd, next), t + beyondEdge);
        if (binEnd - next > pairsUpTo_) {
            rossiAlpha_.Add([times](size_t j) { return times[j]; }, next, binEnd, t, raCounts);
        } else {
            BinPairs(k, next, binEnd, stretch.pairs.placed, raCounts);
        }
    }
    stretch.raTriggers += end - begin;
}

// Adds the counts of the triggers [begin, end) to the shared ones, and leaves the cursors
// where the one-by-one decisions would have.
template <AnalysisLoop::Variant kVariant, bool kRossiAlpha>
void AnalysisLoop::AddStretchCounts(StretchCounts& stretch, size_t begin, size_t end) {
    const uint64_t* times = times_.data();
    const size_t last = end - 1;
    const uint64_t counted = end - begin;
    passCounts_.events += counted;
    passCounts_.sumRA += stretch.sumRA;
    passCounts_.sumA += stretch.sumA;
    results_.triggers += stretch.triggers;
    if (!counting_) {
        results_.currentA = stretch.currentA;
        results_.currentRA = stretch.currentRA;
    }
    for (uint32_t g = 0; g < kChannels; ++g) {
        const StretchCounts::Group& group = stretch.groups[g];
        if (group.counts == 0)
            continue;
        results_.groupCounts[g] += group.counts;
        results_.groupTriggers[g] += group.triggers;
        results_.groupSumRA[g] += group.sumRA;
        results_.groupSumA[g] += group.sumA;
        if (group.current) {
            results_.groupCurrentA[g] = group.currentA;
            results_.groupCurrentRA[g] = group.currentRA;
        }
        if constexpr (kVariant == Variant::Online)
            results_.liveCounts[g] += static_cast<double>(group.counts);
        if constexpr (kRossiAlpha)
            results_.groupRaTriggers[g] += group.raTriggers;
    }
    if constexpr (kVariant == Variant::Online)
        results_.liveCountsTime = times[last];
    Cursors& cursors = cursors_;
    cursors.windows = stretch.windows;
    if constexpr (kRossiAlpha) {
        cursors.pairs = stretch.pairs;
        results_.raTriggers += stretch.raTriggers;
        if (stretch.sameCount != 0)
            results_.rossiAlphaHistogram[0] += static_cast<double>(stretch.sameCount);
        if (rossiAlpha_.Bins() != 0)
            countedGroups_ |= 1u;
        cursors.sameRunStart = stretch.sameStart;
        cursors.sameRunChecked = last;
        // The window's end is needed only once the stretch is over.
        cursors.rossiAlphaEnd = FirstAtOrAfter(times, std::max(cursors.rossiAlphaEnd, last),
                                               times[last] + rossiAlphaWindow_ + 1);
    }
    cursors.runEnd = std::max(cursors.runEnd, last + 1);
    if (!counting_)
        cursors.runEnd = std::max(cursors.runEnd, cursors.windows.aEnd);
    if constexpr (kRossiAlpha)
        cursors.runEnd = std::max(cursors.runEnd, cursors.rossiAlphaEnd);
    lastTime_ = stretch.lastTime;
    lastAnyTime_ = stretch.lastAny;
    passDeltaTBins_ = stretch.deltaTBins;
    analysedCount_ += counted;
}
