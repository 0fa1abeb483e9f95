// The shift-register analysis of a time-ordered event stream: every pulse is a trigger whose
// R+A and A windows are counted into multiplicity distributions, with the time-interval and
// Rossi-alpha distributions beside them, run by run.
//
// A plain class fed with events, so that it can be driven from a vector in a test or from the
// events ring by the analysis thread. Every pulse is counted exactly once however the stream is
// cut into passes, and no trigger is counted with a window that reaches past its run or past
// the data.
#pragma once

#include "event.h"

#include <QString>
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

class AcqSettings;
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

class AnalysisLoop {
  public:
    enum class Variant { Online, File, FileAggregated };

    // Events taken from the ring and not yet finished with, at most this many.
    static constexpr size_t kPendingLimit = 2949030;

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
    // Time stamps never go back within a run of a sound stream: the events from the first that
    // does are dropped, and the analysis stops once the events before it are handled.
    void CheckOrder(size_t firstNew);
    void StopAtDisorder();
    void HandlePending();
    bool HasHorizon(uint64_t lastTime) const;
    Outcome HandleEvent(size_t i);
    Outcome HandlePulse(size_t i, uint32_t group);
    bool GroupOf(const Event& event, uint32_t& group);
    Window DecideWindows(size_t i, uint64_t t);
    Window DecideRossiAlpha(size_t i, uint64_t t, size_t& rE);
    Window SkipPastRunEnd();
    // A trigger whose window is not yet whole waits for more data, unless none can come or
    // none can be held.
    Window Incomplete() const { return finalPass_ || full_ ? Window::Skip : Window::Stop; }
    bool EndsRun(const Event& event) const;
    // Whether an event after i ends the run at or before `time` (before it, unless inclusive).
    bool RunEndsWithin(size_t i, uint64_t time, bool inclusive);
    void CountWindows(size_t i, uint32_t group, size_t aS, size_t aE);
    uint64_t CountSameGroup(const Event& trigger, uint32_t group, size_t begin, size_t end) const;
    void BinDeltaT(uint64_t t, uint32_t group);
    void BinRossiAlpha(size_t i, uint32_t group, size_t rE);
    Outcome EndRun(const Event& event);
    void WriteRunFiles(uint64_t runEndTime);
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

    struct Cursors {
        size_t aStart, aEnd, raStart, raEnd, rossiAlphaEnd;
        size_t runEnd; // no event ends the run between the current trigger and it
    };

    const Variant variant_;
    const AcqSettings& settings_;
    RunResults& results_;
    DeviceSession& session_;
    ResultsFiles* files_;
    AnalysisSink& sink_;
    std::atomic<bool>& quit_;
    std::vector<Event>& pending_;

    // pending_[0, kept_) were handled in an earlier pass and stay only so that a trigger can
    // see the earlier events of its own time stamp.
    size_t kept_ = 0;
    Cursors cursors_{};
    std::array<uint64_t, 8> lastTime_{};
    uint64_t lastAnyTime_ = 0;
    uint64_t nextRunEnd_ = 0;
    bool finalPass_ = false;
    bool full_ = false;       // the pending events fill their limit: nothing more can be held
    bool pastRunEnd_ = false; // a trigger of this run had windows past the run end
    bool ended_ = false;
    bool finished_ = false;
    uint64_t analysedCount_ = 0;
    uint64_t takenCount_ = 0;    // events taken into the pending events so far
    uint64_t lastTakenTime_ = 0; // time stamp of the latest of them in the current run
    QString disorder_;           // why the analysis stops once the pending events are handled
};
