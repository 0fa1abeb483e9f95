// The analysis loop's decisions one event at a time: what an event is (a pulse, a run end, a
// device error, an invalid channel), whether a trigger's windows are whole, waited for or
// skipped, and the counts of a trigger decided alone: its windows, time interval and Rossi-alpha
// pairs.
#include "analysisloop.h"

#include "analysisloop_shared.h"

#include <algorithm>

// The window edges of successive triggers only move forward within a pass, so each edge keeps
// a cursor instead of searching the pending events afresh for every trigger.
inline size_t AnalysisLoop::Advance(size_t& cursor, size_t from, uint64_t time) const {
    const size_t last = pending_.size() - 1;
    cursor = StepWhile(pending_.data(), std::max(cursor, std::min(from, last)), last,
                       [time](const Event& event) { return event.timestamp < time; });
    return cursor;
}

inline size_t AnalysisLoop::AdvanceAll(size_t& cursor, size_t from, uint64_t time,
                                       bool beyond) const {
    cursor = StepWhile(pending_.data(), std::max(cursor, from), pending_.size(),
                       [time, beyond](const Event& event) {
                           return beyond ? event.timestamp <= time : event.timestamp < time;
                       });
    return cursor;
}

inline bool AnalysisLoop::RunEndsWithin(size_t i, uint64_t time, bool inclusive) {
    const Event* events = pending_.data();
    const size_t n = pending_.size();
    auto within = [&](const Event& event) {
        return inclusive ? event.timestamp <= time : event.timestamp < time;
    };
    size_t& index = cursors_.runEnd;
    index = StepWhile(events, std::max(index, i + 1), n,
                      [&](const Event& event) { return !EndsRun(event) && within(event); });
    return index < n && EndsRun(events[index]) && within(events[index]);
}

AnalysisLoop::Outcome AnalysisLoop::HandleEvent(size_t i) {
    const Event& event = pending_[i];
    if (event.flags & kEventDeviceError) {
        sink_.ErrorDecode(event.channel);
        if (variant_ != Variant::Online)
            return Outcome::Handled; // taken off, not counted
        results_.deviceError = 1;
        results_.lastErrorTime = event.timestamp;
        return EndRun(event);
    }
    if (event.flags & kEndsRun) {
        if (EndsPastPlannedRun(event)) {
            MarkCorrupt(QString("Run end at time %1 is later than the run end at time %2 that "
                                "the file header gives: analysis stopped.")
                            .arg(event.timestamp)
                            .arg(nextRunEnd_));
            return Outcome::EndAnalysis;
        }
        return EndRun(event);
    }
    if (event.flags != 0)
        return Outcome::Handled; // no pulse
    const uint32_t group = GroupOfChannel(event.channel);
    if (group == kNoGroup) {
        const QString why = QString("Event with invalid channel %1 at time %2: analysis stopped.")
                                .arg(event.channel)
                                .arg(event.timestamp);
        // In a file no input of the device recorded the pulse: the file is corrupt there.
        if (variant_ == Variant::Online)
            StopAnalysis(why);
        else
            MarkCorrupt(why);
        return Outcome::EndAnalysis;
    }
    return HandlePulse(i, group);
}

// Windows are decided whole within their run and the data read, or never counted. The A
// window ends last of the multiplicity windows, so it decides for both.
inline AnalysisLoop::Window AnalysisLoop::DecideWindow(size_t i, uint64_t t, uint64_t reach,
                                                       bool closed) {
    // A run whose length is not known beforehand ends where its end-of-run event stands.
    const std::optional<uint64_t> inRun = LatestWhole(reach, closed, kAllRead);
    if (!inRun || t > *inRun || RunEndsWithin(i, t + reach, closed))
        return Window::Skip; // it would take in data of the next run
    // Every event before the last pending one's time is here.
    const std::optional<uint64_t> read = LatestWhole(reach, closed, pending_.back().timestamp);
    if (read && t <= *read)
        return Window::Count;
    return Incomplete();
}

// The Rossi-alpha window is [t, t + rossiAlphaWindow], its end left out by the aggregated loop.
inline AnalysisLoop::Window AnalysisLoop::DecideRossiAlpha(size_t i, uint64_t t, size_t& rE) {
    rE = AdvanceAll(cursors_.rossiAlphaEnd, i, t + rossiAlphaWindow_, RossiAlphaEndIn());
    return DecideWindow(i, t, rossiAlphaWindow_, RossiAlphaEndIn());
}

inline void AnalysisLoop::CountWindows(size_t i, uint32_t group, size_t aS, size_t aE) {
    const Event& trigger = pending_[i];
    const uint64_t t = trigger.timestamp;
    const size_t from = variant_ == Variant::FileAggregated ? i + 1 : i;
    const size_t rS = Advance(cursors_.windows.raStart, from, t + raWindow_.start);
    const size_t rE = Advance(cursors_.windows.raEnd, from, t + raWindow_.end);
    results_.triggers += 1;
    results_.groupTriggers[group] += 1;
    results_.currentA = aE - aS;
    results_.currentRA = rE - rS;

    // The file loop keeps no per-group window counts: its groups take the whole counts.
    uint64_t groupA = aE - aS, groupRA = rE - rS;
    if (variant_ != Variant::File) {
        const bool online = variant_ == Variant::Online;
        const uint8_t key = TriggerKey(online, trigger.channel, group);
        groupA = CountSameGroup(online, key, keys_.data(), keyCounts_.data(), aS, aE);
        groupRA = CountSameGroup(online, key, keys_.data(), keyCounts_.data(), rS, rE);
        results_.groupCurrentA[group] = groupA;
        results_.groupCurrentRA[group] = groupRA;
    }
    passCounts_.sumRA += rE - rS;
    passCounts_.sumA += aE - aS;
    results_.groupSumRA[group] += groupRA;
    results_.groupSumA[group] += groupA;

    if (!modes_.multiplicity)
        return;
    // A multiplicity beyond the histogram counts in the sums but in no bin.
    const uint64_t bins = modes_.multiplicityBins;
    if (rE - rS < bins) {
        results_.histRA[rE - rS] += 1;
        results_.groupHistRA[group * kMultiplicityBins + groupRA] += 1;
    }
    if (aE - aS < bins) {
        results_.histA[aE - aS] += 1;
        results_.groupHistA[group * kMultiplicityBins + groupA] += 1;
    }
}

AnalysisLoop::Outcome AnalysisLoop::HandlePulse(size_t i, uint32_t group) {
    const uint64_t t = pending_[i].timestamp;
    // The windows are decided before anything of the pulse is counted: a pulse that has to
    // wait for more data is handled, whole, in a later pass.
    bool countWindows = false;
    size_t aS = 0, aE = 0;
    if (!counting_) {
        const size_t from = variant_ == Variant::FileAggregated ? i + 1 : i;
        aS = Advance(cursors_.windows.aStart, from, t + aWindow_.start);
        aE = Advance(cursors_.windows.aEnd, from, t + aWindow_.end);
        const Window window = DecideWindow(i, t, aWindow_.end, false);
        if (window == Window::Stop)
            return Outcome::StopPass;
        countWindows = window == Window::Count;
    }
    bool binRossiAlpha = false;
    size_t rE = 0;
    if (binsRossiAlpha_) {
        const Window window = DecideRossiAlpha(i, t, rE);
        if (window == Window::Stop)
            return Outcome::StopPass;
        binRossiAlpha = window == Window::Count;
    }
    passCounts_.events += 1;
    results_.groupCounts[group] += 1;
    if (variant_ == Variant::Online) {
        results_.liveCounts[group] += 1;
        results_.liveCountsTime = t;
    }
    const uint64_t previous = modes_.deltaTSinceAny ? lastAnyTime_ : lastTime_[group];
    double peak = results_.deltaTPeak.load(std::memory_order_relaxed);
    BinDeltaT(modes_, t - previous, group, results_.deltaTHistogram.data(), peak, passDeltaTBins_);
    if (countWindows) {
        CountWindows(i, group, aS, aE);
    } else if (counting_) {
        // COUNTING opens no windows, yet every pulse counts: the runs' trigger counts and
        // singles are the pulses.
        results_.triggers += 1;
        results_.groupTriggers[group] += 1;
    }
    if (binRossiAlpha)
        BinRossiAlpha(i, group, rE);
    lastTime_[group] = t;
    lastAnyTime_ = t;
    ++analysedCount_;
    return Outcome::Handled;
}

void AnalysisLoop::BinRossiAlpha(size_t i, uint32_t group, size_t rE) {
    const Event& trigger = pending_[i];
    const uint64_t t = trigger.timestamp;
    results_.raTriggers += 1;
    results_.groupRaTriggers[group] += 1;
    const bool aggregated = variant_ == Variant::FileAggregated;
    const size_t offset = aggregated ? size_t{group} * kRossiAlphaBinsPerGroup : 0;
    double* histogram = results_.rossiAlphaHistogram.data() + offset;
    // Earlier events of the same time stamp (and channel, aggregated) fall into bin 0.
    histogram[0] += static_cast<double>(i - SameRunStart(i));
    if (rossiAlpha_.Bins() == 0)
        return;
    uint64_t* counts =
        rossiAlphaCounts_.data() + (aggregated ? size_t{group} * rossiAlpha_.Bins() : 0);
    countedGroups_ |= 1u << (aggregated ? group : 0);
    // Later events of the window from here on fall past the last bin.
    const uint64_t beyond = t + rossiAlpha_.LowEdge(rossiAlpha_.Bins());
    if (!aggregated) {
        const Event* events = pending_.data();
        size_t& end = cursors_.pairs.rossiAlphaBin;
        end = StepWhile(events, std::max(end, i + 1), rE,
                        [beyond](const Event& event) { return event.timestamp < beyond; });
        const size_t first = i + 1;
        if (end - first > pairsUpTo_) {
            rossiAlpha_.Add([events](size_t j) { return events[j].timestamp; }, first, end, t,
                            counts);
            return;
        }
        BinPairs(i, first, end, cursors_.pairs.placed, counts);
        return;
    }
    // Only the events of the trigger's channel, among the pending events before rE.
    const std::vector<ChannelEntry>& events = channelEvents_[trigger.channel];
    auto before = [&events](uint64_t index) {
        return static_cast<size_t>(std::partition_point(events.begin(), events.end(),
                                                        [index](const ChannelEntry& entry) {
                                                            return entry.index < index;
                                                        }) -
                                   events.begin());
    };
    const size_t first = before(StreamIndex(i)) + 1;
    const size_t windowEnd = before(StreamIndex(rE));
    const size_t end = static_cast<size_t>(
        std::partition_point(events.begin() + static_cast<std::ptrdiff_t>(first),
                             events.begin() +
                                 static_cast<std::ptrdiff_t>(std::max(first, windowEnd)),
                             [beyond](const ChannelEntry& entry) { return entry.time < beyond; }) -
        events.begin());
    rossiAlpha_.Add([&events](size_t j) { return events[j].time; }, first, end, t, counts);
}

size_t AnalysisLoop::SameRunStart(size_t i) {
    const bool aggregated = variant_ == Variant::FileAggregated;
    auto same = [&](size_t a, size_t b) {
        return pending_[a].timestamp == pending_[b].timestamp &&
               (!aggregated || pending_[a].channel == pending_[b].channel);
    };
    size_t& start = cursors_.sameRunStart;
    size_t& checked = cursors_.sameRunChecked;
    if (checked == SIZE_MAX || checked > i) {
        for (start = i; start > 0 && same(start - 1, i);)
            --start;
    } else {
        for (size_t k = checked + 1; k <= i; ++k)
            if (!same(k - 1, k))
                start = k;
    }
    checked = i;
    return start;
}
