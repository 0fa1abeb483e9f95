// The analysis loop's frame: events taken from the ring or a caller into the pending store, the
// passes over them, and the store kept beside them. What a pass decides is in the files beside
// this one: per event (analysisloop_events), per stretch of plain pulses (analysisloop_stretches),
// and at run ends, disorder and the end of the analysis (analysisloop_runs).
#include "analysisloop.h"

#include "acqsettings.h"
#include "analysisloop_shared.h"
#include "channelgroups.h"
#include "devicesession.h"
#include "ringbuffer.h"
#include "runresults.h"

#include <algorithm>
#include <chrono>

namespace {

using namespace std::chrono_literals;

// Waits on the ring always end: a reader that has finished, or a quit, is noticed within them.
constexpr auto kOnlineWait = 100ms;
constexpr auto kFileWait = 1000ms;

bool Multiplicity(uint32_t countingMode) {
    return countingMode > static_cast<uint32_t>(CountingMode::COINCIDENCE);
}

} // namespace

AnalysisLoop::AnalysisLoop(Variant variant, const AcqSettings& settings, RunResults& results,
                           DeviceSession& session, ResultsFiles* files, AnalysisSink& sink,
                           std::atomic<bool>& quitRequested)
    : variant_(variant), settings_(settings), results_(results), session_(session), files_(files),
      sink_(sink), quit_(quitRequested), pending_(session.pendingEvents),
      runEndFlags_(variant == Variant::Online ? kEndsRun | kEventDeviceError : kEndsRun),
      counting_(settings.countingMode == static_cast<uint32_t>(CountingMode::COUNTING)),
      binsRossiAlpha_(variant != Variant::Online && settings.rossiAlphaOn != 0),
      aWindow_(settings.aWindow), raWindow_(settings.raWindow),
      rossiAlphaWindow_(settings.rossiAlphaWindow) {
    if (binsRossiAlpha_ && settings_.rossiAlphaStep != 0) {
        // The settings hold the bins to the window (window / step), and the stretch's pairs
        // pass relies on it: the last bin ends within the window.
        const uint32_t binsInWindow = settings_.rossiAlphaWindow / settings_.rossiAlphaStep;
        rossiAlpha_ = RossiAlphaBinning(
            settings_.rossiAlphaStep,
            std::min<uint32_t>({settings_.rossiAlphaBins, kRossiAlphaBinsPerGroup, binsInWindow}));
        channelLists_ = variant_ == Variant::FileAggregated;
        pairsUpTo_ = std::max<size_t>(pairsUpTo_, size_t{16} * rossiAlpha_.Bins());
        rossiAlphaCounts_.assign(size_t{rossiAlpha_.Bins()} * (channelLists_ ? kGroups : 1), 0);
    }
    ListTimes(0); // events a caller left pending count as taken before this analysis
    Start();
}

void AnalysisLoop::Start() {
    results_.deviceError = 0;
    results_.analysisAwaitsData = 0;
    switch (variant_) {
    case Variant::Online:
        results_.runsDone = 0;
        results_.runDuration = session_.cycleTime;
        nextRunEnd_ = session_.cycleTime;
        results_.aggregationMode = settings_.aggregationMode;
        results_.groupSize = static_cast<uint8_t>(settings_.groupSize);
        break;
    case Variant::File:
        results_.runsDone = 0;
        nextRunEnd_ = results_.runDuration;
        break;
    case Variant::FileAggregated:
        nextRunEnd_ = (results_.runsDone + 1) * results_.runDuration;
        break;
    }
}

void AnalysisLoop::Run(RingBuffer& ring) {
    while (!ended_ && !quit_.load()) {
        // Once the reader has finished and all is read, nothing more can come.
        if (!finalPass_)
            ring.WaitForData(variant_ == Variant::Online ? kOnlineWait : kFileWait);
        for (;;) {
            // The runs held from an earlier take come first, a run at a time.
            if (TakeHeldRun()) {
                HandlePending();
                StopWhenStuck();
                PublishIfDue();
                if (ended_ || quit_.load())
                    break;
                continue;
            }
            // The reader sets its finished flag after its last commit: read it first, so that a
            // commit it made is never missed.
            const bool readerFinished = results_.readerFinished.load() != 0;
            const uint16_t signalled = ring.Signalled();
            if (signalled == 0) {
                if (!readerFinished) {
                    // All that was read is taken: whatever the lead, the reader must read on.
                    results_.analysisAwaitsData = 1;
                    break;
                }
                if (pending_.size() == kept_) {
                    quit_ = true;
                    break;
                }
                finalPass_ = true;
            } else {
                TakeFromRing(ring);
            }
            if (pending_.size() > kept_)
                HandlePending();
            StopWhenStuck();
            StopAtDisorder();
            PublishIfDue();
            if (ended_ || quit_.load() || signalled == 0)
                break;
        }
    }
    EndAnalysis();
}

void AnalysisLoop::PublishIfDue() {
    // The window draws from a copy that the loop hands over now and then, never from the
    // arrays it is filling.
    constexpr auto kPublishPeriod = std::chrono::milliseconds(250);
    const auto now = std::chrono::steady_clock::now();
    if (now - lastPublish_ < kPublishPeriod)
        return;
    lastPublish_ = now;
    results_.Publish();
}

void AnalysisLoop::TakeFromRing(RingBuffer& ring) {
    RingRegion regions[2];
    ring.ReadRegions(regions[0], regions[1]);
    if (!regions[0].present())
        return;
    results_.analysisAwaitsData = 0;
    // The records are counted over both regions together: in a ring whose size is not a
    // multiple of the record, one record may run from the end of the storage to its start.
    const uint32_t length1 = regions[0].length;
    const uint64_t length = uint64_t{length1} + (regions[1].present() ? regions[1].length : 0);
    size_t n = length / kPackedEventSize;
    // A take is bounded, so that the pending events stay small enough to be counted from the
    // cache; when more are held for their windows, it may add as many again.
    const size_t room = pending_.size() < kPendingLimit ? kPendingLimit - pending_.size() : 0;
    const size_t take = std::min(room, std::max(kTakeEvents, pending_.size()));
    const bool partial = n > take;
    if (partial)
        n = take;
    const size_t firstNew = pending_.size();
    // Unpacked straight into the pending events' storage, which grows without being filled.
    GrowTo(pending_, firstNew + n);
    ring.GetEvents(regions[0].ptr, pending_.data() + firstNew, static_cast<uint32_t>(n), regions[0],
                   regions[1]);
    CheckOrder(firstNew);
    HoldPastFirstRunEnd(firstNew);
    ListChannels(firstNew);
    if (partial) {
        const auto used = static_cast<uint32_t>(n * kPackedEventSize);
        const uint32_t usedOf1 = std::min(used, length1);
        ring.RaiseSignalled(); // the rest is read on the next pass, without waiting
        ring.ConsumePartial(regions[0], regions[1], usedOf1, used - usedOf1);
    } else {
        ring.ConsumeAll(regions[0], regions[1]);
    }
}

bool AnalysisLoop::Feed(const std::vector<Event>& events) {
    if (ended_ || quit_.load())
        return false;
    const size_t firstNew = pending_.size();
    GrowTo(pending_, firstNew + events.size());
    std::copy(events.begin(), events.end(),
              pending_.begin() + static_cast<std::ptrdiff_t>(firstNew));
    CheckOrder(firstNew);
    HoldPastFirstRunEnd(firstNew);
    ListChannels(firstNew);
    do {
        if (pending_.size() > kept_)
            HandlePending();
        StopWhenStuck();
        StopAtDisorder();
    } while (!ended_ && !quit_.load() && TakeHeldRun());
    if (ended_ || quit_.load()) {
        EndAnalysis();
        return false;
    }
    return true;
}

void AnalysisLoop::FinishData() {
    if (!ended_ && !quit_.load()) {
        finalPass_ = true;
        if (pending_.size() > kept_)
            HandlePending();
    }
    EndAnalysis();
}

void AnalysisLoop::ListTimes(size_t first) {
    GrowTo(times_, pending_.size() + kTimeSentinels);
    for (size_t k = first; k < pending_.size(); ++k)
        times_[k] = pending_[k].timestamp;
    std::fill(times_.end() - kTimeSentinels, times_.end(), UINT64_MAX);
}

bool AnalysisLoop::Ptr32Input() const {
    return variant_ != Variant::Online &&
           results_.inputFileKind == static_cast<uint8_t>(InputFileKind::PTR32_RUN_FILES);
}

bool AnalysisLoop::HasHorizon(uint64_t lastTime) const {
    if (finalPass_ || counting_)
        return false;
    // Past the end of the current run every trigger of the run can be decided now. The runs
    // actually done count here, so that open-ended measurements keep their horizon.
    const uint64_t runLength =
        variant_ == Variant::Online ? session_.cycleTime : results_.runDuration.load();
    return !(runLength != 0 && (results_.runsDone + 1) * runLength < lastTime);
}

void AnalysisLoop::HandlePending() {
    HandlePasses();
    FlushRossiAlpha();
}

void AnalysisLoop::DecideModes() {
    const bool allTogether = results_.aggregationMode == static_cast<uint8_t>(AggregationMode::ALL);
    modes_.multiplicity = Multiplicity(settings_.countingMode);
    modes_.multiplicityBins = std::min<uint64_t>(settings_.multiplicityBins, kMultiplicityBins);
    modes_.deltaTWidth = settings_.deltaTBin;
    modes_.deltaTSinceAny = variant_ == Variant::File && allTogether;
    modes_.deltaTPerGroup = variant_ == Variant::FileAggregated || !allTogether;
}

void AnalysisLoop::FlushPassCounts() {
    Bump(results_.eventsCount, passCounts_.events);
    Bump(results_.sumRA, passCounts_.sumRA);
    Bump(results_.sumA, passCounts_.sumA);
    passCounts_ = PassCounts{};
    results_.analysedEvents.store(analysedCount_, std::memory_order_relaxed);
    // The bins the settings let the pass reach, and the time intervals' as far as it went.
    if (modes_.multiplicity && !counting_)
        results_.multiplicityUsed.Reach(modes_.multiplicityBins, usedGroups_);
    if (passDeltaTBins_ != 0) {
        results_.deltaTUsed.Reach(passDeltaTBins_, modes_.deltaTPerGroup ? usedGroups_ : 1);
        passDeltaTBins_ = 0;
    }
    if (binsRossiAlpha_) {
        // Bin 0 takes the events of the trigger's time stamp, with or without further bins.
        results_.rossiAlphaUsed.Reach(std::max<size_t>(rossiAlpha_.Bins(), 1),
                                      variant_ == Variant::FileAggregated ? usedGroups_ : 1);
    }
}

void AnalysisLoop::NoteDeltaTBin(uint64_t bin) {
    results_.deltaTUsed.Touch(static_cast<size_t>(bin));
}

void AnalysisLoop::HandlePasses() {
    for (;;) {
        // Only PTR-32 input has its run ends in the table; an earlier analysis may have left
        // entries there.
        if (Ptr32Input()) {
            if (const auto end = results_.runEnds.EndTime(results_.runsDone))
                nextRunEnd_ = *end;
        }
        const uint64_t lastTime = pending_.back().timestamp;
        uint64_t span = settings_.windowSpan;
        if (binsRossiAlpha_)
            span = std::max<uint64_t>(rossiAlphaWindow_, span);
        // A store filled to its limit is decided as far as it can be, horizon or not.
        const bool full = pending_.size() > kWindowEventsLimit;
        const bool limited = !full && HasHorizon(lastTime);
        // A horizon below the first time stamp handles nothing: the events wait for more data.
        const int64_t horizon = static_cast<int64_t>(lastTime - span);

        DecideModes();
        DecideGroups();
        ListKeys();
        // The pass ends before a trigger whose windows hold more events than the analysis can.
        const size_t tooWide = full ? FirstTooWide() : SIZE_MAX;
        const size_t end = std::min(tooWide, pending_.size());
        size_t i = kept_;
        // Every cursor starts at the first event of the pass, the run of equal time stamps
        // before the first trigger still to be looked for.
        cursors_ = Cursors{.windows = {kept_, kept_, kept_, kept_},
                           .pairs = {.rossiAlphaBin = kept_, .placed = kept_},
                           .rossiAlphaEnd = kept_,
                           .runEnd = kept_,
                           .sameRunStart = 0,
                           .sameRunChecked = SIZE_MAX};
        // The events before special_ were found plain in an earlier pass and have not changed:
        // a pass that handles few of many pending events does not look at them all again.
        special_ = std::min(std::max(special_, kept_), pending_.size());
        placeBase_ = pending_[kept_].timestamp;
        if (binsRossiAlpha_ && places_.size() < pending_.size())
            GrowTo(places_, pending_.size());
        Outcome outcome = Outcome::Handled;
        while (i < end && !quit_.load()) {
            // Whole stretches of pulses are counted without a decision per pulse; the rest, and
            // the events that need a path of their own, one by one.
            const size_t decided = std::min(DecidedEnd(i, limited, horizon), end);
            if (decided > i) {
                i = CountDecidedRange(i, decided);
                continue;
            }
            if (limited && static_cast<int64_t>(pending_[i].timestamp) >= horizon)
                break;
            outcome = HandleEvent(i);
            if (outcome != Outcome::Handled)
                break;
            ++i;
        }
        FlushPassCounts();
        if (outcome == Outcome::EndAnalysis) {
            ClearPending();
            ended_ = true;
            return;
        }
        if (outcome == Outcome::RunEnded) {
            RemoveHandled(i + 1, true);
            if (pending_.size() > kept_ && !quit_.load())
                continue; // the next pass, over what is already pending
            return;
        }
        RemoveHandled(i, false);
        if (i == tooWide && !quit_.load())
            StopTooWide();
        return;
    }
}

void AnalysisLoop::DecideGroups() {
    const bool ptr32 = Ptr32Input();
    const auto before = groupOfChannel_;
    groupOfChannel_[0] = ptr32 ? 0 : kNoGroup;
    // The file loop keeps every channel apart whatever the group size.
    const bool grouped = variant_ == Variant::Online || results_.aggregatedAnalysis;
    const ChannelGroups groups(grouped ? results_.groupSize : 1);
    for (uint16_t channel = 1; channel <= kChannelTable; ++channel) {
        const uint32_t group = groups.Of(channel);
        groupOfChannel_[channel] = group < kChannels ? static_cast<uint8_t>(group) : kNoGroup;
    }
    for (const uint8_t group : groupOfChannel_)
        if (group != kNoGroup)
            usedGroups_ = std::max<uint32_t>(usedGroups_, uint32_t{group} + 1);
    if (groupOfChannel_ != before) {
        // What earlier passes found of the pending events no longer holds.
        special_ = 0;
        keysListed_ = 0;
    }
}

void AnalysisLoop::ListKeys() {
    if (variant_ == Variant::File || counting_)
        return;
    // Online: a pulse's channel; aggregated: its channel's group. Neither matches a trigger
    // when the event is no pulse or its channel has no group.
    const bool online = variant_ == Variant::Online;
    const size_t n = pending_.size();
    if (keys_.size() < n + kKeyRoom)
        GrowTo(keys_, n + kKeyRoom);
    if (keyCounts_.size() < n + 1)
        GrowTo(keyCounts_, n + 1);
    const Event* events = pending_.data();
    uint8_t* keys = keys_.data();
    uint64_t* keyCounts = keyCounts_.data();
    // Only the events taken since the last pass are listed: the counts go on from the last
    // listed one, and a window reads only the difference of two of them.
    size_t k = kept_;
    uint64_t counts = 0;
    if (keysListed_ > kept_ && keysListed_ <= n) {
        k = keysListed_;
        counts = keyCounts[k];
    }
    for (; k < n; ++k) {
        const Event& event = events[k];
        uint32_t key = kNoGroup;
        if (event.flags == 0 && event.channel != 0) {
            const uint8_t group = GroupOfChannel(event.channel);
            if (group != kNoGroup)
                key = TriggerKey(online, event.channel, group);
        }
        keys[k] = static_cast<uint8_t>(key);
        keyCounts[k] = counts;
        const uint32_t byte = KeyByte(online, key);
        counts += byte < 8 ? uint64_t{1} << (8 * byte) : 0;
    }
    keyCounts[n] = counts;
    keysListed_ = n;
}

void AnalysisLoop::RemoveHandled(size_t handledEnd, bool runEnded) {
    // Keep the handled events that share the first unhandled event's time stamp (or, with
    // nothing left, the last one's), for the Rossi-alpha count of equal times within the run.
    size_t keep = handledEnd;
    if (handledEnd > 0 && !runEnded && binsRossiAlpha_) {
        const uint64_t time = handledEnd < pending_.size() ? pending_[handledEnd].timestamp
                                                           : pending_[handledEnd - 1].timestamp;
        while (keep > 0 && pending_[keep - 1].timestamp == time)
            --keep;
    }
    DropFront(keep);
    kept_ = handledEnd - keep;
}

void AnalysisLoop::DropFront(size_t count) {
    const uint64_t firstKept = StreamIndex(count);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
    times_.erase(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(count));
    special_ = special_ > count ? special_ - count : 0;
    if (keysListed_ > count) {
        keys_.erase(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(count));
        keyCounts_.erase(keyCounts_.begin(),
                         keyCounts_.begin() + static_cast<std::ptrdiff_t>(count));
        keysListed_ -= count;
    } else {
        keysListed_ = 0;
    }
    if (!channelLists_)
        return;
    for (std::vector<ChannelEntry>& events : channelEvents_) {
        const auto kept = std::partition_point(
            events.begin(), events.end(),
            [firstKept](const ChannelEntry& entry) { return entry.index < firstKept; });
        events.erase(events.begin(), kept);
    }
}

void AnalysisLoop::HoldPastFirstRunEnd(size_t firstNew) {
    // A take cut short by disorder ends the data: its passes see it whole, as before.
    if (!disorder_.isEmpty())
        return;
    const auto isRunEnd = [this](const Event& event) { return EndsRun(event); };
    const auto from = pending_.begin() + static_cast<std::ptrdiff_t>(firstNew);
    const auto runEnd = std::find_if(from, pending_.end(), isRunEnd);
    if (runEnd == pending_.end() || runEnd + 1 == pending_.end())
        return;
    held_.assign(runEnd + 1, pending_.end());
    heldNext_ = 0;
    // Taken again, a run at a time, when the passes reach them.
    takenCount_ -= held_.size();
    pending_.resize(static_cast<size_t>(runEnd + 1 - pending_.begin()));
    ListTimes(pending_.size());
}

bool AnalysisLoop::TakeHeldRun() {
    if (heldNext_ == held_.size())
        return false;
    const auto isRunEnd = [this](const Event& event) { return EndsRun(event); };
    const auto from = held_.begin() + static_cast<std::ptrdiff_t>(heldNext_);
    auto end = std::find_if(from, held_.end(), isRunEnd);
    if (end != held_.end())
        ++end;
    const size_t firstNew = pending_.size();
    const auto count = static_cast<size_t>(end - from);
    GrowTo(pending_, firstNew + count);
    std::copy(from, end, pending_.begin() + static_cast<std::ptrdiff_t>(firstNew));
    heldNext_ += count;
    takenCount_ += count;
    if (heldNext_ == held_.size()) {
        held_.clear();
        heldNext_ = 0;
    }
    ListTimes(firstNew);
    ListChannels(firstNew);
    return true;
}

void AnalysisLoop::ClearPending() {
    held_.clear();
    heldNext_ = 0;
    pending_.clear();
    ListTimes(0);
    kept_ = 0;
    special_ = 0;
    keysListed_ = 0;
    for (std::vector<ChannelEntry>& events : channelEvents_)
        events.clear();
}

void AnalysisLoop::ListChannels(size_t firstNew) {
    if (!channelLists_)
        return;
    for (size_t k = firstNew; k < pending_.size(); ++k)
        if (pending_[k].channel < kListedChannels)
            channelEvents_[pending_[k].channel].push_back({pending_[k].timestamp, StreamIndex(k)});
}

void AnalysisLoop::FlushRossiAlpha() {
    const uint32_t bins = rossiAlpha_.Bins();
    for (uint32_t group = 0; countedGroups_ != 0; ++group, countedGroups_ >>= 1) {
        if ((countedGroups_ & 1) == 0)
            continue;
        uint64_t* counts = rossiAlphaCounts_.data() + size_t{group} * bins;
        double* histogram =
            results_.rossiAlphaHistogram.data() + size_t{group} * kRossiAlphaBinsPerGroup;
        for (uint32_t bin = 0; bin < bins; ++bin) {
            if (counts[bin] != 0) {
                histogram[bin] += static_cast<double>(counts[bin]);
                counts[bin] = 0;
            }
        }
    }
}
