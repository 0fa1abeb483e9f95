// The shift-register analysis of a time-ordered event stream: every pulse is a trigger whose
// R+A and A windows are counted into multiplicity distributions, with the time-interval and
// Rossi-alpha distributions beside them, run by run.
//
// A plain class fed with events, so that it can be driven from a vector in a test or from the
// events ring by the analysis thread. Every pulse is counted exactly once however the stream is
// cut into passes, and no trigger is counted with a window that reaches past its run or past
// the data.
#pragma once

#include "acqsettings.h"
#include "event.h"
#include "rossialphabinning.h"

#include <QString>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

class DeviceSession;
class ResultsFiles;
class RingBuffer;
class RunResults;

// What the loop reports; the analysis thread turns these into its signals.
class AnalysisSink {
  public:
    virtual ~AnalysisSink() = default;
    virtual void ErrorDecode(int errorcode) = 0;
    virtual void InfoMessage(int sender, int type, const QString& message) = 0;
    virtual void ShowResultsOfRun(int run) = 0;
    virtual void UpdateTotalNRuns() = 0;
};

// Tells the operator, once each, of results files that could not be created or written.
void ReportFileFailures(ResultsFiles& files, AnalysisSink& sink);

class AnalysisLoop {
  public:
    enum class Variant { Online, File, FileAggregated };

    // Events taken from the ring and not yet finished with, at most this many.
    static constexpr size_t kPendingLimit = 2949030;
    // Room a pass over a full store must free, so that the store is never read into by a few
    // events at a time: more events than the rest within the windows of one trigger stop the
    // analysis, which could not count them.
    static constexpr size_t kLeastTake = kPendingLimit / 16;
    static constexpr size_t kWindowEventsLimit = kPendingLimit - kLeastTake;
    // Events taken from the ring at once, unless more are pending.
    static constexpr size_t kTakeEvents = 65536;

    AnalysisLoop(Variant variant, const AcqSettings& settings, RunResults& results,
                 DeviceSession& session, ResultsFiles* files, AnalysisSink& sink,
                 std::atomic<bool>& quitRequested);

    // Takes events from the ring until the data ends, the planned runs are done or quit is
    // asked, then finishes the analysis.
    void Run(RingBuffer& ring);

    // For callers that hold the events themselves: appends them to the pending events and
    // handles what can be handled. False once the analysis has ended.
    bool Feed(const std::vector<Event>& events);
    // The data is complete: handles every pending event, then finishes the analysis.
    void FinishData();

    uint64_t AnalysedCount() const { return analysedCount_; }
    bool Ended() const { return ended_; }

  private:
    enum class Window { Count, Skip, Stop };
    enum class Outcome { Handled, StopPass, RunEnded, EndAnalysis };

    void Start();
    void TakeFromRing(RingBuffer& ring);
    // Time stamps never go back in a sound stream, run ends included: the events from the first
    // that does are dropped, and the analysis stops once the events before it are handled.
    void CheckOrder(size_t firstNew);
    // Moves the new events past the first run end among them to held_.
    void HoldPastFirstRunEnd(size_t firstNew);
    // Adds the held events up to and with the next run end to the pending ones; false when
    // none are held.
    bool TakeHeldRun();
    void StopAtDisorder();
    // Tells why the input cannot be analysed further and marks it corrupt.
    void MarkCorrupt(const QString& why);
    // The file's header plans the run's end, and the event that ends the run comes far later:
    // the header's run time does not fit the data.
    bool EndsPastPlannedRun(const Event& event) const;
    void PublishIfDue();
    void HandlePending();
    void HandlePasses();
    // What the settings ask of every pulse, decided once per pass.
    void DecideModes();
    // Moves the counts of the pass into the shared counters, and the bins it may have filled
    // into the histograms' used parts.
    void FlushPassCounts();
    bool HasHorizon(uint64_t lastTime) const;
    // The end of the triggers from i on that can be counted without deciding them one by one:
    // plain pulses before the next event that needs a path of its own, below the horizon, whose
    // windows (and Rossi-alpha windows) lie wholly within the data read and within their run.
    size_t DecidedEnd(size_t i, bool limited, int64_t horizon);
    // The first event from `from` on that is not a plain pulse of a channel with a group.
    size_t NextSpecial(size_t from);
    // Counts the triggers [begin, end), all decided, as HandlePulse would one by one; returns
    // where it stopped (before `end` only when quit is asked).
    template <Variant kVariant, bool kRossiAlpha> size_t CountDecided(size_t begin, size_t end);
    // The passes over a chunk [begin, end) of the stretch: pulses and time intervals, windows
    // (or, COUNTING, the triggers alone), Rossi-alpha pairs of a stretch from `first`.
    struct StretchCounts;
    template <Variant kVariant>
    void CountStretchPulses(StretchCounts& stretch, size_t begin, size_t end);
    template <Variant kVariant>
    void CountStretchWindows(StretchCounts& stretch, size_t begin, size_t end);
    void CountStretchPairs(StretchCounts& stretch, size_t first, size_t begin, size_t end);
    template <Variant kVariant, bool kRossiAlpha>
    void AddStretchCounts(StretchCounts& stretch, size_t begin, size_t end);
    size_t CountDecidedRange(size_t begin, size_t end);
    // The group of a pulse of `channel`, kNoGroup for a channel that has none.
    uint8_t GroupOfChannel(uint16_t channel) const {
        return channel <= kChannelTable ? groupOfChannel_[channel] : kNoGroup;
    }
    void DecideGroups();
    // The byte of a same-group key in keyCounts_; 8 or more for a key that no trigger has.
    static uint32_t KeyByte(bool online, uint32_t key) { return online ? key - 1 : key; }
    // The same-group key of a pulse of a channel with a group. Online: its channel (the
    // window counts of a channel's own pulses); aggregated: its channel's group.
    static uint8_t TriggerKey(bool online, uint16_t channel, uint32_t group) {
        return static_cast<uint8_t>(online ? channel : group);
    }
    // How many of the listed events [begin, end) have `key`.
    static uint64_t CountSameGroup(bool online, uint8_t key, const uint8_t* keys,
                                   const uint64_t* keyCounts, size_t begin, size_t end);
    // The events' keys for the same-group window counts of the aggregated and online loops.
    void ListKeys();
    // Bins the pairs of the trigger at i with the events [first, end) from their places, and
    // moves `placed` (the first event without its place) past them.
    void BinPairs(size_t i, size_t first, size_t end, size_t& placed, uint64_t* counts);
    Outcome HandleEvent(size_t i);
    Outcome HandlePulse(size_t i, uint32_t group);
    // A time past every time stamp: all the events are read.
    static constexpr uint64_t kAllRead = UINT64_MAX;
    // The latest trigger time whose window, reaching `reach` past it, is whole: it ends by the
    // run's planned end, and every event up to its end is read, given that those before `read`
    // are. A window that takes its end in (`closed`) needs an event after its end, one that
    // leaves it out an event at its end. None when no trigger time is.
    std::optional<uint64_t> LatestWhole(uint64_t reach, bool closed, uint64_t read) const;
    // The trigger's window reaching `reach` past it: count it, skip it (it crosses the run's
    // end and never completes), or stop the pass until more data has come.
    Window DecideWindow(size_t i, uint64_t t, uint64_t reach, bool closed);
    Window DecideRossiAlpha(size_t i, uint64_t t, size_t& rE);
    // Whether the Rossi-alpha window takes in the events at its end.
    bool RossiAlphaEndIn() const { return variant_ != Variant::FileAggregated; }
    // A trigger whose window is not yet whole waits for more data, unless none can come.
    Window Incomplete() const { return finalPass_ ? Window::Skip : Window::Stop; }
    // The first trigger of the pass whose windows, from the first held event of its time
    // stamp, take in more than kWindowEventsLimit events: it cannot be counted, and a pass over
    // so many events would free too few of them. SIZE_MAX when there is none, or none can be
    // told yet.
    size_t FirstTooWide() const;
    // Whether the windows of the trigger at i can be decided with the events up to `last` held;
    // runEnd is the first event after it that ends the run (or the pending events' count).
    bool DecidedWithin(size_t i, size_t last, size_t runEnd) const;
    // A store that cannot take any more events cannot go on.
    void StopWhenStuck();
    void StopTooWide();
    // Tells why the analysis stops before the end of its input, and keeps the reason for the
    // window's end of the analysis.
    void StopAnalysis(const QString& why);
    bool EndsRun(const Event& event) const { return (event.flags & runEndFlags_) != 0; }
    // A file analysis of PTR-32 run files: their run ends are in the table, their pulses may
    // carry channel 0.
    bool Ptr32Input() const;
    // Whether an event after i ends the run at or before `time` (before it, unless inclusive).
    bool RunEndsWithin(size_t i, uint64_t time, bool inclusive);
    void CountWindows(size_t i, uint32_t group, size_t aS, size_t aE);
    void BinRossiAlpha(size_t i, uint32_t group, size_t rE);
    // Where the run of events like pending_[i] (same time stamp, and in the aggregated loop
    // same channel) begins; for triggers met in order it costs no walk back.
    size_t SameRunStart(size_t i);
    // The aggregated loop bins only the events of the trigger's channel: their times are kept
    // apart per channel.
    void ListChannels(size_t firstNew);
    void DropFront(size_t count);
    // Brings times_ up to the pending events from `first` on, with its sentinels after them.
    void ListTimes(size_t first);
    void ClearPending();
    // Moves the pair counts of the pass into the Rossi-alpha histogram.
    void FlushRossiAlpha();
    // Place in the stream of pending_[k].
    uint64_t StreamIndex(size_t k) const { return takenCount_ - pending_.size() + k; }
    Outcome EndRun(const Event& event);
    // The ticks the ending run's data cover, up to the time stamp of the event that ends it and
    // never beyond the run's planned length; a run stopped early takes that as its duration.
    uint64_t CoveredRunTicks(const Event& event);
    enum class RunFiles { None, Saved, Failed };
    // Writes the run to the results files the settings ask for.
    RunFiles WriteRunFiles(uint64_t runEndTime);
    void NextRunEnd();
    void EndAnalysis();
    // Keeps the handled events of the first unhandled event's time stamp unless the run ended.
    void RemoveHandled(size_t handledEnd, bool runEnded);
    // First index from `from` whose time stamp is at or after `time`, among the pending events
    // before the last one (the last one when there is none). The cursor only moves forward.
    size_t Advance(size_t& cursor, size_t from, uint64_t time) const;
    // The same over all pending events (their count when there is none); with `beyond`, the
    // first whose time stamp is after `time`.
    size_t AdvanceAll(size_t& cursor, size_t from, uint64_t time, bool beyond) const;

    // The edges of the A and R+A windows.
    struct WindowCursors {
        size_t aStart, aEnd, raStart, raEnd;
    };
    // The Rossi-alpha pairs binned one by one.
    struct PairCursors {
        size_t rossiAlphaBin; // first event past the last Rossi-alpha bin
        size_t placed;        // events before it have their Rossi-alpha places in places_
    };
    struct Cursors {
        WindowCursors windows;
        PairCursors pairs;
        size_t rossiAlphaEnd;
        size_t runEnd; // no event ends the run between the current trigger and it
        size_t sameRunStart, sameRunChecked;
    };
    // An event of a listed channel: its time stamp and its place in the stream.
    struct ChannelEntry {
        uint64_t time;
        uint64_t index;
    };
    static constexpr uint16_t kListedChannels = 9; // 0 (PTR-32 input) to 8

    const Variant variant_;
    const AcqSettings& settings_;
    RunResults& results_;
    DeviceSession& session_;
    ResultsFiles* files_;
    AnalysisSink& sink_;
    std::atomic<bool>& quit_;
    PendingEvents& pending_;

    // pending_[0, kept_) were handled in an earlier pass and stay only so that a trigger can
    // see the earlier events of its own time stamp.
    size_t kept_ = 0;
    // What a take holds past its first run end, handed to the passes a run at a time: a run's
    // end then drops what the run held, not the rest of the take behind it as well.
    PendingEvents held_;
    size_t heldNext_ = 0;
    std::chrono::steady_clock::time_point lastPublish_{};
    Cursors cursors_{};
    struct Modes {
        bool multiplicity;
        uint64_t multiplicityBins;
        uint64_t deltaTWidth;
        bool deltaTSinceAny; // the time interval to the previous pulse of any channel
        bool deltaTPerGroup;
    };
    Modes modes_{};
    // Bins a pulse's time interval since the previous one it is taken from, and raises the
    // histogram's peak (`peak` its last value) when its bin passes it, and `binsUsed` (the bins
    // of a group's block in use) past the bin. A bin that leaves zero is named to the run's
    // used part.
    void BinDeltaT(const Modes& modes, uint64_t interval, uint32_t group, double* histogram,
                   double& peak, size_t& binsUsed);
    // Out of line, so that the binning above stays small enough to be inlined in its loops.
    void NoteDeltaTBin(uint64_t bin);
    // Counts of the pass that other threads read, kept here until the pass ends (or its run).
    struct PassCounts {
        uint64_t events, sumRA, sumA;
    };
    PassCounts passCounts_{};
    // Time-interval bins in use per group's block, of the pass (see BinDeltaT).
    size_t passDeltaTBins_ = 0;
    // Groups that pulses can have: the blocks of the per-group histograms in use.
    uint32_t usedGroups_ = 0;
    std::array<uint64_t, 8> lastTime_{};
    uint64_t lastAnyTime_ = 0;
    uint64_t nextRunEnd_ = 0;
    uint64_t runStart_ = 0; // time stamp of the event that ended the previous run
    bool finalPass_ = false;
    bool ended_ = false;
    bool finished_ = false;
    uint64_t analysedCount_ = 0;
    uint64_t takenCount_ = 0;    // events taken into the pending events so far
    uint64_t lastTakenTime_ = 0; // time stamp of the latest of them in the current run
    QString disorder_;           // why the analysis stops once the pending events are handled
    // Fixed for the whole analysis.
    uint16_t runEndFlags_;
    bool counting_; // COUNTING mode: no windows
    bool binsRossiAlpha_;
    GateWindow aWindow_, raWindow_;
    uint64_t rossiAlphaWindow_;
    RossiAlphaBinning rossiAlpha_;
    // Pairs are counted here during a pass (bins per group, group after group): whole numbers
    // add faster than the histogram's doubles.
    std::vector<uint64_t> rossiAlphaCounts_;
    uint32_t countedGroups_ = 0; // groups with counts to move
    // Windows of up to this many events are binned pair by pair: a pair costs far less than a
    // bin counted whole, which pays only when many events share each bin.
    size_t pairsUpTo_ = RossiAlphaBinning::kOneByOne;
    // What is kept beside the pending events, index for index. Unless said otherwise, each is
    // cut at the front by DropFront when handled events go and emptied by ClearPending;
    // besides that:
    // - times_: the time stamps, then kTimeSentinels times after every other, so that a
    //   stretch's window cursor can look four events ahead without a bounds check. Written
    //   as events are taken (CheckOrder, ListTimes).
    // - keys_, keyCounts_ (aggregated and online loops): each event's same-group key, and
    //   before event k, how many of the listed events before it have each key a trigger can
    //   have, modulo 256, a byte per key (KeyByte), so that a window of fewer than 256 events
    //   counts its trigger's key as the difference of two. Listed at the start of a pass by
    //   ListKeys up to keysListed_; listed afresh when DecideGroups finds other groups.
    // - special_: the pending events before it are plain pulses of channels with a group.
    //   Moved on by NextSpecial, back to the start when DecideGroups finds other groups.
    // - places_: the packed Rossi-alpha places of the events binned pair by pair, counted
    //   from placeBase_, the first trigger of the pass; written by BinPairs up to
    //   cursors_.pairs.placed, both set afresh each pass, so neither is cut. Grown, never
    //   shrunk.
    // - channelEvents_ (aggregated Rossi-alpha binning): per channel, its events' times and
    //   places in the stream, appended by ListChannels as events are taken and cut by their
    //   place in the stream.
    std::vector<uint64_t> places_;
    uint64_t placeBase_ = 0;
    static constexpr size_t kTimeSentinels = 4;
    std::vector<uint64_t, UninitializedAllocator<uint64_t>> times_;
    std::vector<uint8_t> keys_;
    static constexpr size_t kKeyRoom = 16; // read, never counted, past the last event
    std::vector<uint64_t, UninitializedAllocator<uint64_t>> keyCounts_;
    size_t keysListed_ = 0;
    size_t special_ = 0;
    bool channelLists_ = false;
    std::array<std::vector<ChannelEntry>, kListedChannels> channelEvents_;
    // The group of each channel, decided at the start of every pass (DecideGroups).
    static constexpr uint8_t kNoGroup = 0xFF;
    static constexpr uint16_t kChannelTable = 8;
    std::array<uint8_t, kChannelTable + 1> groupOfChannel_{};
};
