#include "runresults.h"

#include "channelgroups.h"
#include "numbertext.h"

#include <algorithm>

uint32_t GroupCount(uint32_t channels, uint32_t groupSize) {
    return std::min(ChannelGroups(groupSize).Among(channels), kGroups);
}

uint32_t ChannelCountOfMask(uint32_t channelMask) {
    const uint32_t low = channelMask & ((1u << kGroups) - 1);
    return low == 0 ? 0 : 32 - static_cast<uint32_t>(__builtin_clz(low));
}

RunResults::RunResults()
    : groupCounts(kGroups, 0), liveCounts(kGroups, 0.0), previousCounts(kGroups, 0.0),
      countRates(kGroups, 0.0), deltaTHistogram(kGroups * kDeltaTBinsPerGroup, 0.0),
      rossiAlphaHistogram(kGroups * kRossiAlphaBinsPerGroup, 0.0) {
    // Sized here as well, so that nothing can index them before AllocHistograms runs.
    AllocHistograms();
    CopyLive(published);
    // The spare copy too has its arrays from the start: a worker's first publish then fills
    // them instead of allocating (and first touching) several megabytes while it counts.
    CopyLive(spare);
}

int RunResults::AllocHistograms() {
    histRA.assign(kMultiplicityBins, 0);
    histA.assign(kMultiplicityBins, 0);
    groupHistRA.assign(kGroups * kMultiplicityBins, 0);
    groupHistA.assign(kGroups * kMultiplicityBins, 0);
    return 0;
}

void RunResults::Clear(const AcqSettings& /*settings*/) {
    std::fill(histRA.begin(), histRA.end(), 0);
    std::fill(histA.begin(), histA.end(), 0);
    std::fill(groupHistRA.begin(), groupHistRA.end(), 0);
    std::fill(groupHistA.begin(), groupHistA.end(), 0);
    deltaTHistogram.assign(kGroups * kDeltaTBinsPerGroup, 0.0);
    rossiAlphaHistogram.assign(kGroups * kRossiAlphaBinsPerGroup, 0.0);
    multiplicityUsed.Forget();
    deltaTUsed.Forget();
    rossiAlphaUsed.Forget();
}

void RunResults::ClearUsedBins() {
    for (std::vector<uint32_t>* histogram : {&histRA, &histA, &groupHistRA, &groupHistA})
        multiplicityUsed.Zero(*histogram);
    multiplicityUsed.Forget();
    deltaTUsed.Zero(deltaTHistogram);
    deltaTUsed.Forget();
    rossiAlphaUsed.Zero(rossiAlphaHistogram);
    rossiAlphaUsed.Forget();
}

void RunResults::ResetCounters() {
    eventsCount = 0;
    sumRA = 0;
    sumA = 0;
    currentRA = 0;
    currentA = 0;
    std::fill(groupCounts.begin(), groupCounts.end(), 0);
    groupSumRA.fill(0);
    groupSumA.fill(0);
    groupCurrentRA.fill(0);
    groupCurrentA.fill(0);
    groupRaTriggers.fill(0);
    groupTriggers.fill(0);
    triggers = 0;
    raTriggers = 0;
}

void RunResults::ResetRunResults() {
    singlesRate = doublesRate = triplesRate = 0;
    meanMultRA = meanMultA = 0;
    factorialMomentRA = factorialMomentA = 0;
    runValid.clear();
    for (std::vector<double>* history :
         {&singlesHistory, &doublesHistory, &triplesHistory, &singlesSigmaHistory,
          &doublesSigmaHistory, &triplesSigmaHistory})
        history->clear();
    for (uint32_t g = 0; g < kGroups; ++g) {
        groupRunValid[g].clear();
        for (GroupHistories* histories :
             {&groupSinglesHistory, &groupDoublesHistory, &groupTriplesHistory,
              &groupSinglesSigmaHistory, &groupDoublesSigmaHistory, &groupTriplesSigmaHistory})
            (*histories)[g].clear();
    }
    completedRun.held = false;
}

namespace {

// Makes `kept` equal to `histogram` through the used parts of both: the kept copy's part is
// zeroed where the histogram's does not cover it, the histogram's copied. A histogram never
// filled leaves its copy empty (all zeros).
template <typename T>
void KeepHistogram(const UsedBins& used, const UsedBins& keptUsed, const std::vector<T>& histogram,
                   std::vector<T>& kept) {
    if (kept.empty() && used.Empty())
        return;
    if (!used.Covers(keptUsed))
        keptUsed.Zero(kept);
    used.CopyPart(histogram, kept);
}

template <typename T> void RestoreHistogram(const std::vector<T>& kept, std::vector<T>& histogram) {
    if (kept.empty())
        std::fill(histogram.begin(), histogram.end(), T{});
    else
        histogram = kept;
}

} // namespace

void RunResults::KeepCompletedRun() {
    CompletedRun& run = completedRun;
    run.held = true;
    run.eventsCount = eventsCount;
    run.sumRA = sumRA;
    run.sumA = sumA;
    // Copied into the arrays of the run before: after the first run nothing is allocated.
    run.groupCounts = groupCounts;
    KeepHistogram(multiplicityUsed, run.multiplicityUsed, histRA, run.histRA);
    KeepHistogram(multiplicityUsed, run.multiplicityUsed, histA, run.histA);
    KeepHistogram(multiplicityUsed, run.multiplicityUsed, groupHistRA, run.groupHistRA);
    KeepHistogram(multiplicityUsed, run.multiplicityUsed, groupHistA, run.groupHistA);
    run.multiplicityUsed = multiplicityUsed;
    KeepHistogram(deltaTUsed, run.deltaTUsed, deltaTHistogram, run.deltaTHistogram);
    run.deltaTUsed = deltaTUsed;
    KeepHistogram(rossiAlphaUsed, run.rossiAlphaUsed, rossiAlphaHistogram, run.rossiAlphaHistogram);
    run.rossiAlphaUsed = rossiAlphaUsed;
}

bool RunResults::RestoreCompletedRun() {
    const CompletedRun& run = completedRun;
    if (!run.held)
        return false;
    eventsCount = run.eventsCount;
    sumRA = run.sumRA;
    sumA = run.sumA;
    currentRA = 0;
    currentA = 0;
    groupCounts = run.groupCounts;
    // Once, when the analysis has ended: the histograms are taken whole.
    RestoreHistogram(run.histRA, histRA);
    RestoreHistogram(run.histA, histA);
    RestoreHistogram(run.groupHistRA, groupHistRA);
    RestoreHistogram(run.groupHistA, groupHistA);
    RestoreHistogram(run.deltaTHistogram, deltaTHistogram);
    RestoreHistogram(run.rossiAlphaHistogram, rossiAlphaHistogram);
    multiplicityUsed = run.multiplicityUsed;
    deltaTUsed = run.deltaTUsed;
    rossiAlphaUsed = run.rossiAlphaUsed;
    return true;
}

void RunResults::ComputeChannelRates(uint64_t duration) {
    const size_t n = std::min<size_t>(kGroups, groupCounts.size());
    for (size_t k = 0; k < n; ++k)
        channelRates[k] = duration != 0
                              ? static_cast<double>(groupCounts[k]) / static_cast<double>(duration)
                              : 0.0;
}

void RunResults::AppendChannelRatesHtml(int /*point*/, uint32_t mask) {
    QString line;
    for (uint32_t k = 0; k < kGroups; ++k) {
        if (mask & (1u << k))
            line +=
                QStringLiteral("%1  &nbsp;&nbsp;&nbsp;&nbsp; ").arg(ShortestText(channelRates[k]));
    }
    channelRateLines.append(line);
}

void RunResults::CopyLive(ResultsView& view) const {
    view.rossiAlphaHistogram = rossiAlphaHistogram;
    view.rossiAlphaUsed = rossiAlphaUsed;
    CopyAllButRossiAlpha(view);
}

void RunResults::CopyAllButRossiAlpha(ResultsView& view) const {
    view.histRA = histRA;
    view.histA = histA;
    view.groupHistRA = groupHistRA;
    view.groupHistA = groupHistA;
    view.deltaTHistogram = deltaTHistogram;
    view.liveCounts = liveCounts;
    view.liveCountsTime = liveCountsTime;
    view.groupCounts = groupCounts;
}

void RunResults::Publish() {
    // Copied outside the lock into the arrays the previous copy left, so that a publish
    // allocates nothing once the arrays have their sizes; only the swaps hold the lock.
    ResultsView fresh;
    {
        std::lock_guard<std::mutex> lock(publishedMutex);
        std::swap(fresh, spare);
    }
    // The worker's histogram holds zero outside its used part, as the copy does outside its own.
    KeepHistogram(rossiAlphaUsed, fresh.rossiAlphaUsed, rossiAlphaHistogram,
                  fresh.rossiAlphaHistogram);
    fresh.rossiAlphaUsed = rossiAlphaUsed;
    CopyAllButRossiAlpha(fresh);
    std::lock_guard<std::mutex> lock(publishedMutex);
    std::swap(published, fresh);
    std::swap(spare, fresh);
}

void RunResults::TakePublished(ResultsView& view) const {
    std::lock_guard<std::mutex> lock(publishedMutex);
    view = published;
}

// A lock handed from the worker to the GUI thread: it orders everything the worker did before.
void RunResults::WorkerDone() const {
    std::lock_guard<std::mutex> lock(publishedMutex);
}

void RunResults::TakeOverFromWorkers() const {
    std::lock_guard<std::mutex> lock(publishedMutex);
}
