#include "analysisloop.h"

#include "acqsettings.h"
#include "channelgroups.h"
#include "devicesession.h"
#include "resultsfiles.h"
#include "ringbuffer.h"
#include "runrates.h"
#include "runresults.h"
#include "runtexts.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Waits on the ring always end: a reader that has finished, or a quit, is noticed within them.
constexpr auto kOnlineWait = 100ms;
constexpr auto kFileWait = 1000ms;
// Lets the main window keep up with the run-end signals.
constexpr auto kRunEndPause = 5ms;

constexpr uint32_t kChannels = 8;
// A device word moves the time by less than 2^23 ticks, and the run's end is marked at the first
// word that reaches it: a sound run-end marker comes less than this after the planned run end.
constexpr uint64_t kMarkerLateTicks = uint64_t{1} << 23;
constexpr uint16_t kEndsRun = kEventEndOfData | kEventEndOfRun;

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

bool Multiplicity(uint32_t countingMode) {
    return countingMode > static_cast<uint32_t>(CountingMode::COINCIDENCE);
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

template <typename TimeAt>
void RossiAlphaBinning::Add(TimeAt time, size_t first, size_t end, uint64_t t,
                            uint64_t* counts) const {
    // A few events are binned one by one; from a handful on, the bins are counted whole.
    if (end - first <= kOneByOne) {
        for (size_t j = first; j < end; ++j)
            counts[BinOf(time(j) - t)] += 1;
        return;
    }
    for (size_t j = first; j < end;) {
        const uint32_t bin = BinOf(time(j) - t);
        const uint64_t next = t + lowEdges_[bin + 1];
        // Gallop to the first event of a later bin, then search between the last two steps.
        size_t below = j, above = j + 1;
        for (size_t stride = 1; above < end && time(above) < next; stride *= 2) {
            below = above;
            above = below + stride;
        }
        above = std::min(above, end);
        while (above - below > 1) {
            const size_t middle = below + (above - below) / 2;
            (time(middle) < next ? below : above) = middle;
        }
        counts[bin] += above - j;
        j = above;
    }
}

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
    ListChannels(firstNew);
    if (pending_.size() > kept_)
        HandlePending();
    StopWhenStuck();
    StopAtDisorder();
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

void AnalysisLoop::CheckOrder(size_t firstNew) {
    if (!disorder_.isEmpty()) {
        pending_.resize(firstNew);
        return;
    }
    uint64_t previous = lastTakenTime_;
    GrowTo(times_, pending_.size() + kTimeSentinels);
    uint64_t* times = times_.data();
    for (size_t k = firstNew; k < pending_.size(); ++k) {
        const uint64_t time = pending_[k].timestamp;
        times[k] = time;
        // A device's time runs on from the start of the measurement, across run ends too, and a
        // run's end comes after its last pulse: the run-end checks and the horizon rely on it.
        if (time < previous) {
            disorder_ = QString("Event %1 at time %2 is earlier than the event before it at "
                                "time %3: analysis stopped.")
                            .arg(takenCount_ + (k - firstNew) + 1)
                            .arg(time)
                            .arg(previous);
            takenCount_ += k - firstNew;
            pending_.resize(k);
            ListTimes(k);
            finalPass_ = true; // the data end here
            return;
        }
        previous = time;
    }
    takenCount_ += pending_.size() - firstNew;
    lastTakenTime_ = previous;
    ListTimes(pending_.size());
}

void AnalysisLoop::ListTimes(size_t first) {
    GrowTo(times_, pending_.size() + kTimeSentinels);
    for (size_t k = first; k < pending_.size(); ++k)
        times_[k] = pending_[k].timestamp;
    std::fill(times_.end() - kTimeSentinels, times_.end(), UINT64_MAX);
}

void AnalysisLoop::StopAtDisorder() {
    if (disorder_.isEmpty() || ended_)
        return;
    MarkCorrupt(disorder_);
    ClearPending();
    ended_ = true;
}

void AnalysisLoop::MarkCorrupt(const QString& why) {
    sink_.InfoMessage(kAnalysisSender, kErrorMessage, why);
    // Ends as other corrupt input does: the runs completed before it stay, nothing is reported
    // as a complete analysis.
    if (variant_ != Variant::Online)
        results_.inputCorrupt = 1;
}

bool AnalysisLoop::Ptr32Input() const {
    return variant_ != Variant::Online &&
           results_.inputFileKind == static_cast<uint8_t>(InputFileKind::PTR32_RUN_FILES);
}

bool AnalysisLoop::EndsPastPlannedRun(const Event& event) const {
    // Only a file's header plans the run ends; PTR-32 runs end where their files end.
    if (variant_ == Variant::Online || nextRunEnd_ == 0 || Ptr32Input())
        return false;
    return event.timestamp >= nextRunEnd_ + kMarkerLateTicks;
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
}

void AnalysisLoop::StopWhenStuck() {
    // After a pass over a full store (or one held by handled events of one time stamp) what is
    // left cannot be decided without more data, and more cannot be held.
    if (finalPass_ || ended_ || quit_.load() || pending_.size() <= kWindowEventsLimit)
        return;
    const uint64_t time = pending_[std::min(kept_, pending_.size() - 1)].timestamp;
    sink_.InfoMessage(kAnalysisSender, kErrorMessage,
                      QString("More than %1 events lie within the analysis windows of the pulse "
                              "at time %2, more than the analysis can hold: analysis stopped.")
                          .arg(kWindowEventsLimit)
                          .arg(time));
    ClearPending();
    ended_ = true;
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
        while (i < pending_.size() && !quit_.load()) {
            // Whole stretches of pulses are counted without a decision per pulse; the rest, and
            // the events that need a path of their own, one by one.
            const size_t decided = DecidedEnd(i, limited, horizon);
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

namespace {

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

} // namespace

// A window of fewer than 256 events reads its count as the difference of two running counts;
// a wider one counts its keys.
inline uint64_t AnalysisLoop::CountSameGroup(bool online, uint8_t key, const uint8_t* keys,
                                             const uint64_t* keyCounts, size_t begin, size_t end) {
    if (end - begin >= 256)
        return CountKey(keys, begin, end, key);
    return ((keyCounts[end] - keyCounts[begin]) >> (8 * KeyByte(online, key))) & 0xFF;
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
    double peak; // the time-interval histogram's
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
            BinDeltaT(modes, t - previous, g, deltaT, stretch.peak);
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
    analysedCount_ += counted;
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

void AnalysisLoop::ClearPending() {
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
        sink_.InfoMessage(kAnalysisSender, kErrorMessage,
                          QString("Event with invalid channel %1 at time %2: analysis stopped.")
                              .arg(event.channel)
                              .arg(event.timestamp));
        return Outcome::EndAnalysis;
    }
    return HandlePulse(i, group);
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

inline void AnalysisLoop::BinDeltaT(const Modes& modes, uint64_t interval, uint32_t group,
                                    double* histogram, double& peak) {
    // Bins of one tick are the common case: spare the division.
    const uint64_t width = modes.deltaTWidth;
    const uint64_t d = width <= 1 ? interval : interval / width;
    if (d >= kDeltaTBinsPerGroup)
        return;
    const uint64_t bin = d + (modes.deltaTPerGroup ? uint64_t{group} * kDeltaTBinsPerGroup : 0);
    const double content = histogram[bin] += 1;
    if (content > peak) {
        peak = content;
        results_.deltaTPeak = content;
        results_.deltaTPeakBin = static_cast<double>(variant_ == Variant::FileAggregated ? bin : d);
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
    BinDeltaT(modes_, t - previous, group, results_.deltaTHistogram.data(), peak);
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

uint64_t AnalysisLoop::CoveredRunTicks(const Event& event) {
    const uint64_t planned = results_.runDuration;
    const uint64_t start = planned != 0 ? uint64_t{results_.runsDone} * planned : runStart_;
    const uint64_t covered = event.timestamp - std::min(start, event.timestamp);
    if (planned != 0 && covered >= planned)
        return planned;
    // Later runs of a measurement stopped early keep the planned length as the one all runs
    // share; the first run's is the only one there is.
    if (planned == 0 || results_.runsDone == 0)
        results_.runDuration = covered;
    return covered;
}

AnalysisLoop::Outcome AnalysisLoop::EndRun(const Event& event) {
    const bool online = variant_ == Variant::Online;
    const bool endOfData = event.flags & kEventEndOfData;
    FlushPassCounts();
    results_.currentRA = 0;
    results_.currentA = 0;
    FlushRossiAlpha();
    // An end that follows the previous one with nothing between (the end of the data right
    // after a run's end) closes no run.
    if (results_.eventsCount == 0 && event.timestamp <= runStart_ && results_.runsDone != 0)
        return online && (endOfData || results_.deviceError) ? Outcome::EndAnalysis
                                                             : Outcome::RunEnded;
    uint64_t runTicks = 0;
    // PTR-32 runs have lengths of their own: the time since the previous run's end.
    if (Ptr32Input()) {
        const uint32_t run = results_.runsDone;
        const uint64_t start = run == 0 ? 0 : results_.runEnds.EndTime(run - 1).value_or(0);
        results_.runDuration = event.timestamp - std::min(start, event.timestamp);
        runTicks = results_.runDuration;
    } else {
        runTicks = CoveredRunTicks(event);
    }
    runStart_ = event.timestamp;
    const RunFiles saved = WriteRunFiles(event.timestamp);
    if (files_ != nullptr)
        ReportFileFailures(*files_, sink_);
    const uint64_t countingTime = CountingTime(runTicks, settings_.windowSpan);
    ComputeRunRates(results_, settings_, countingTime);
    if (results_.groupStats)
        ComputeGroupRates(results_, settings_, session_, countingTime);
    WriteRunResultsText(results_, settings_, session_, static_cast<int>(results_.runsDone.load()),
                        runTicks);
    // From here the run is in the files, the texts and the histories: runsDone counts it, so
    // that the results files' run count, the report and the plots name the same runs.
    if (online && results_.deviceError) {
        Bump(results_.runsDone, 1u);
        return Outcome::EndAnalysis;
    }

    // "saved" only for a run that reached every file it was meant for.
    switch (saved) {
    case RunFiles::Saved:
        sink_.InfoMessage(kAnalysisSender, kInfoMessage,
                          "New Run completed, analysis data saved to file.");
        break;
    case RunFiles::Failed:
        sink_.InfoMessage(kAnalysisSender, kInfoMessage,
                          "New Run completed, analysis data not saved to file.");
        break;
    case RunFiles::None:
        sink_.InfoMessage(kAnalysisSender, kInfoMessage, "New Run completed.");
        break;
    }
    std::this_thread::sleep_for(kRunEndPause);
    if (results_.rateTableCounts != nullptr) {
        const uint32_t entries = variant_ == Variant::File
                                     ? kChannels
                                     : std::min<uint32_t>(session_.devInfo.channels, kChannels);
        std::copy_n(results_.groupCounts.begin(), entries, results_.rateTableCounts);
    }
    sink_.ShowResultsOfRun(static_cast<int>(results_.runsDone.load()));
    Bump(results_.runsDone, 1u);
    NextRunEnd();
    if (results_.runsPlanned != 0 && results_.runsDone >= results_.runsPlanned)
        return Outcome::EndAnalysis;
    results_.ResetCounters();
    results_.Clear(settings_);
    if (online && endOfData)
        return Outcome::EndAnalysis;
    return Outcome::RunEnded;
}

AnalysisLoop::RunFiles AnalysisLoop::WriteRunFiles(uint64_t runEndTime) {
    if (files_ == nullptr)
        return RunFiles::None;
    bool written = true;
    if (variant_ == Variant::Online) {
        if (settings_.hvPlateauMode ||
            (!settings_.saveAnalysisResults && !settings_.saveDeltaTResults))
            return RunFiles::None;
        if (settings_.saveAnalysisResults)
            written = files_->WriteAnalysisRunResults(runEndTime);
        if (settings_.saveDeltaTResults)
            written = files_->WriteDeltaTRunResults(results_) && written;
        return written ? RunFiles::Saved : RunFiles::Failed;
    }
    if (!settings_.saveAnalysisResults)
        return RunFiles::None;
    written = files_->WriteAnalysisRunResults(runEndTime);
    if (settings_.saveDeltaTResults)
        written = files_->WriteDeltaTRunResults(results_) && written;
    if (settings_.rossiAlphaOn)
        written = files_->WriteRossiAlphaRunResults(results_, settings_.rossiAlphaBins) && written;
    return written ? RunFiles::Saved : RunFiles::Failed;
}

void ReportFileFailures(ResultsFiles& files, AnalysisSink& sink) {
    const QStringList failed = files.TakeUnreportedFailures();
    if (!failed.isEmpty())
        sink.InfoMessage(kAnalysisSender, kErrorMessage, ResultsFiles::FailureReport(failed));
}

void AnalysisLoop::NextRunEnd() {
    const uint64_t next = (results_.runsDone + 1) * results_.runDuration;
    if (variant_ != Variant::Online && nextRunEnd_ == 0 && results_.runsPlanned > 1)
        results_.runDuration = 0;
    else
        nextRunEnd_ = next;
}

void AnalysisLoop::EndAnalysis() {
    if (finished_)
        return;
    finished_ = true;
    ended_ = true;
    results_.analysisAwaitsData = 0;
    ClearPending();
    results_.analysedEvents = analysedCount_;
    sink_.InfoMessage(
        kAnalysisSender, kInfoMessage,
        QString("Analysed %1 total events.  Quit Analysis thread").arg(analysedCount_));
    // The results files' run count is that of the blocks they hold, whatever was planned.
    if (results_.runsPlanned != results_.runsDone) {
        if (files_ != nullptr)
            files_->UpdateRunCountInResultFiles();
        sink_.UpdateTotalNRuns();
    }
}
