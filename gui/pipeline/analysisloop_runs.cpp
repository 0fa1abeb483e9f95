// The analysis loop at the ends of runs and of the analysis: events out of time order, input
// that cannot be analysed further and the messages that say so, a run's end with its rates,
// texts and results files, and the analysis' end.
#include "analysisloop.h"

#include "acqsettings.h"
#include "analysisloop_shared.h"
#include "devicesession.h"
#include "resultsfiles.h"
#include "runrates.h"
#include "runresults.h"
#include "runtexts.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Lets the main window keep up with the run-end signals.
constexpr auto kRunEndPause = 5ms;
// A device word moves the time by less than 2^23 ticks, and the run's end is marked at the first
// word that reaches it: a sound run-end marker comes less than this after the planned run end.
constexpr uint64_t kMarkerLateTicks = uint64_t{1} << 23;

} // namespace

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

bool AnalysisLoop::EndsPastPlannedRun(const Event& event) const {
    // Only a file's header plans the run ends; PTR-32 runs end where their files end.
    if (variant_ == Variant::Online || nextRunEnd_ == 0 || Ptr32Input())
        return false;
    return event.timestamp >= nextRunEnd_ + kMarkerLateTicks;
}

size_t AnalysisLoop::FirstTooWide() const {
    // A trigger is told only once more than the limit of events from its first held one are
    // here, and told by those events alone: whether the analysis stops follows from the data,
    // not from how far the takes before happened to fill the store.
    const size_t n = pending_.size();
    if (n <= kWindowEventsLimit || (counting_ && !binsRossiAlpha_))
        return SIZE_MAX;
    // The pass ends at the first event that ends the run: the triggers before it share its end.
    size_t runEnd = kept_;
    while (runEnd < n && !EndsRun(pending_[runEnd]))
        ++runEnd;
    const uint64_t* times = times_.data();
    const size_t lastFirst = n - 1 - kWindowEventsLimit;
    // The handled events of a trigger's time stamp are held with it for its Rossi-alpha pairs.
    size_t sameStart = 0;
    for (size_t v = kept_; v < runEnd; ++v) {
        if (v > 0 && times[v] != times[v - 1])
            sameStart = v;
        const size_t first = binsRossiAlpha_ ? sameStart : v;
        if (first > lastFirst)
            break;
        const Event& event = pending_[v];
        if (event.flags != 0 || GroupOfChannel(event.channel) == kNoGroup)
            continue; // no trigger
        if (!DecidedWithin(v, first + kWindowEventsLimit, runEnd))
            return v;
    }
    return SIZE_MAX;
}

bool AnalysisLoop::DecidedWithin(size_t i, size_t last, size_t runEnd) const {
    // As the pass decides a trigger's windows (DecideWindow), with the events up to `last` held.
    const uint64_t t = times_[i];
    auto decided = [&](uint64_t reach, bool closed) {
        const std::optional<uint64_t> inRun = LatestWhole(reach, closed, kAllRead);
        if (!inRun || t > *inRun)
            return true;
        if (runEnd <= last) {
            const uint64_t toEnd = times_[runEnd] - t;
            if (closed ? toEnd <= reach : toEnd < reach)
                return true;
        }
        const std::optional<uint64_t> read = LatestWhole(reach, closed, times_[last]);
        return read && t <= *read;
    };
    return (counting_ || decided(aWindow_.end, false)) &&
           (!binsRossiAlpha_ || decided(rossiAlphaWindow_, RossiAlphaEndIn()));
}

void AnalysisLoop::StopWhenStuck() {
    // The passes stop before a trigger whose windows hold too many events (FirstTooWide), so
    // the store never stays full; should it, with no room left it could take nothing more.
    if (finalPass_ || ended_ || quit_.load() || pending_.size() < kPendingLimit)
        return;
    StopTooWide();
}

void AnalysisLoop::StopTooWide() {
    const uint64_t time = pending_[std::min(kept_, pending_.size() - 1)].timestamp;
    StopAnalysis(QString("More than %1 events lie within the analysis windows of the pulse at "
                         "time %2, more than the analysis can hold: analysis stopped.")
                     .arg(kWindowEventsLimit)
                     .arg(time));
    ClearPending();
    ended_ = true;
}

void AnalysisLoop::StopAnalysis(const QString& why) {
    sink_.InfoMessage(kAnalysisSender, kErrorMessage, why);
    // What came before stays; the analysis did not cover its input and must not be reported
    // as a complete one.
    results_.stopReason = why;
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
    // after a run's end) closes no run; nor does the end of a measurement's data that came
    // before any pulse or time (a start the device never took): nothing was measured. A PTR-32
    // run file is a run whatever it holds: one without a pulse is a run in which none came.
    if (results_.eventsCount == 0 && event.timestamp <= runStart_ && !Ptr32Input() &&
        (results_.runsDone != 0 || (online && endOfData)))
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
    results_.KeepCompletedRun();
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
    // Only the bins the run filled: the histograms hold zero everywhere else.
    results_.ClearUsedBins();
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
