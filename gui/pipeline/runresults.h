// The results of a measurement or file analysis: counters, window sums, histograms, rates and
// their per-run histories, texts, and the flags by which the threads tell the main window where
// they are. Owned by the main window; the reader and analysis threads fill it through a pointer.
//
// No lock guards the record itself. The single counters and flags that the reader, analysis and
// GUI threads share are atomics. The arrays that the window draws while a worker fills them
// reach the window only as copies: the worker publishes them now and then (ResultsView, under a
// short lock), so a display may lag by one publication but never tears. When no worker runs,
// the GUI thread reads the arrays themselves.
#pragma once

#include "runendtable.h"
#include "usedbins.h"

#include <QString>
#include <QStringList>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class AcqSettings;

// Channels or channel groups with their own counters and results.
inline constexpr uint32_t kGroups = 8;
// Bins of each multiplicity histogram: multiplicityBins must not exceed it.
inline constexpr uint32_t kMultiplicityBins = 512;
inline constexpr uint32_t kDeltaTBinsPerGroup = 10000;
inline constexpr uint32_t kRossiAlphaBinsPerGroup = 100000;

// Groups of `groupSize` channels among `channels`, as far as the per-group arrays reach. A group
// size of 0 counts as 1.
uint32_t GroupCount(uint32_t channels, uint32_t groupSize);

// The channels a file's channel mask spans, as far as the per-channel arrays reach: the highest
// enabled channel among the first kGroups, so that a gap in the mask (0x81) loses no channel.
uint32_t ChannelCountOfMask(uint32_t channelMask);

// The arrays of RunResults that the window draws and shows during a measurement or analysis.
struct ResultsView {
    std::vector<uint32_t> histRA;
    std::vector<uint32_t> histA;
    std::vector<uint32_t> groupHistRA;
    std::vector<uint32_t> groupHistA;
    std::vector<double> deltaTHistogram;
    std::vector<double> rossiAlphaHistogram;
    // The Rossi-alpha bins the copy can hold other than zero, when a worker published it.
    UsedBins rossiAlphaUsed{kRossiAlphaBinsPerGroup};
    std::vector<double> liveCounts;
    std::vector<uint64_t> groupCounts;
    // Ticks of data that liveCounts cover: the time stamp of the last pulse counted.
    uint64_t liveCountsTime = 0;
};

class RunResults {
  public:
    using GroupCounters = std::array<uint64_t, kGroups>;
    using GroupValues = std::array<double, kGroups>;
    using GroupHistories = std::array<std::vector<double>, kGroups>;

    RunResults();
    RunResults(const RunResults&) = delete;
    RunResults& operator=(const RunResults&) = delete;

    // Sizes and zeroes the four multiplicity histograms. Returns 0.
    int AllocHistograms();
    // Zeroes the multiplicity histograms and refills the time-interval and Rossi-alpha
    // histograms with zeros at their full lengths.
    void Clear(const AcqSettings& settings);
    // Zeroes the bins of the histograms that are in use (the used parts below): the analysis
    // loop's clear between runs, which costs what the run filled, not the histograms' sizes.
    void ClearUsedBins();
    // Zeroes the counters and sums of the current run; runsDone, histograms and histories stay.
    void ResetCounters();
    // Zeroes S, D, T and the moments, empties every history and forgets the completed run.
    void ResetRunResults();
    // Worker side, at a run's end, before the counters and histograms are cleared for the next:
    // keeps the run as the displays show it once the analysis has ended. Only the used parts
    // of the histograms are copied.
    void KeepCompletedRun();
    // GUI side, once the workers have ended: the counters and histograms of the current run
    // become those of the last completed run again; false, changing nothing, when the analysis
    // kept none.
    bool RestoreCompletedRun();
    // channelRates[k] = groupCounts[k] / duration.
    void ComputeChannelRates(uint64_t duration);
    // Appends one line of the rates of the channels set in `mask` to channelRateLines.
    void AppendChannelRatesHtml(int point, uint32_t mask);

    // Worker side, by the thread that fills the arrays (the analysis, or the reader when no
    // analysis runs): copies the drawn arrays into the published view. The Rossi-alpha
    // histogram, megabytes of which a run fills a few bins, is copied through its used part.
    void Publish();
    // Worker side, by every worker as its last act on the shared records.
    void WorkerDone() const;
    // GUI side, while a worker runs: the latest published copy.
    void TakePublished(ResultsView& view) const;
    // GUI side, while no worker runs: a copy of the arrays themselves.
    void CopyLive(ResultsView& view) const;
    // GUI side, once the workers have ended: orders everything they wrote before their final
    // Publish before what the GUI thread does next (the thread library's own ordering is not
    // visible to the race checker).
    void TakeOverFromWorkers() const;

    // Counters of the current run.
    std::atomic<uint64_t> eventsCount{0};
    std::vector<uint64_t> groupCounts;
    uint64_t currentRA = 0;
    uint64_t currentA = 0;
    std::atomic<uint64_t> sumRA{0};
    std::atomic<uint64_t> sumA{0};
    GroupCounters groupSumRA{};
    GroupCounters groupSumA{};
    GroupCounters groupCurrentRA{};
    GroupCounters groupCurrentA{};
    std::vector<uint32_t> histRA;      // kMultiplicityBins
    std::vector<uint32_t> histA;       // kMultiplicityBins
    std::vector<uint32_t> groupHistRA; // group x kMultiplicityBins + k
    std::vector<uint32_t> groupHistA;  // group x kMultiplicityBins + k
    std::atomic<uint32_t> runsDone{0};
    uint32_t runsPlanned = 1; // 0: as many as the data holds

    // The input and the analysis.
    uint8_t aggregationMode = 0;
    int8_t fileGroupChannel = -1; // 1-based channel or group a file holds alone; -1: all
    uint8_t groupSize = 1;
    uint8_t fileOperatingMode = 0;
    uint32_t channelMask = 0xFFFFFFFF;
    uint16_t groupMask = 0xFFFF;
    uint64_t inputDataSize = 0;
    uint8_t inputFileKind = 0;
    uint8_t ptrDirectoryScan = 1;
    uint8_t aggregatedAnalysis = 0;
    uint64_t eventsInFile = 0;
    uint8_t groupStats = 0;
    std::atomic<uint8_t> readerFinished{0};
    // The analysis has taken all the ring held and waits for more: the reader must not pause.
    std::atomic<uint8_t> analysisAwaitsData{0};
    std::atomic<uint8_t> endOfData{0};
    // The reader stopped at corrupt data in the input file.
    std::atomic<uint8_t> inputCorrupt{0};
    // What of the input files the reader could not read (a run file it could not open or read,
    // an input that ended before the size it had when the analysis began), as it told it; empty
    // when it read them whole. Written by the reader thread, read once it has finished.
    QString inputNotReadWhole;
    // Why the analysis stopped itself before the end of its input; empty when it did not.
    // Written by the analysis thread, read once it has finished.
    QString stopReason;
    // Appended by the PTR-32 reader while the analysis looks the ends up: it has its own lock.
    RunEndTable runEnds;
    std::atomic<uint8_t> deviceError{0};
    uint64_t raTriggers = 0;
    uint64_t triggers = 0;
    GroupCounters groupRaTriggers{};
    GroupCounters groupTriggers{};
    std::atomic<uint64_t> analysedEvents{0};
    std::atomic<uint64_t> readEvents{0};
    std::atomic<uint64_t> runDuration{1}; // ticks
    uint64_t lastErrorTime = 1;
    uint64_t deviceMeasTime = 0;
    uint32_t hvPlateauStep = 0;

    // Results of the latest run.
    double meanMultRA = 0;
    double meanMultA = 0;
    double meanMultASigma = 0;
    double meanMultRASigma = 0;
    double factorialMomentRA = 0;
    double factorialMomentA = 0;
    double singlesRate = 0;
    double doublesRate = 0;
    double triplesRate = 0;
    double plateauSingles = 0;
    double plateauDoubles = 0;
    double plateauTriples = 0;
    GroupValues channelRates{};
    std::vector<uint8_t> runValid;
    std::array<std::vector<uint8_t>, kGroups> groupRunValid;
    std::vector<double> singlesHistory;
    std::vector<double> doublesHistory;
    std::vector<double> triplesHistory;
    double singlesSigma = 0;
    double doublesSigma = 0;
    double triplesSigma = 0;
    std::vector<double> singlesSigmaHistory;
    std::vector<double> doublesSigmaHistory;
    std::vector<double> triplesSigmaHistory;

    // Per-group results.
    GroupValues groupMeanMultRA{};
    GroupValues groupMeanMultA{};
    GroupValues groupMeanMultASigma{};
    GroupValues groupMeanMultRASigma{};
    GroupValues groupFactorialMomentRA{};
    GroupValues groupFactorialMomentA{};
    GroupValues groupSingles{};
    GroupValues groupDoubles{};
    GroupValues groupTriples{};
    GroupHistories groupSinglesHistory;
    GroupHistories groupDoublesHistory;
    GroupHistories groupTriplesHistory;
    GroupValues groupSinglesSigma{};
    GroupValues groupDoublesSigma{};
    GroupValues groupTriplesSigma{};
    GroupHistories groupSinglesSigmaHistory;
    GroupHistories groupDoublesSigmaHistory;
    GroupHistories groupTriplesSigmaHistory;

    // Flags, live count rates, texts and large histograms.
    std::atomic<uint8_t> unattendedQuitDone{0};
    std::atomic<uint8_t> skipMaxRateOnce{0};
    std::vector<double> liveCounts;
    // The time stamp of the last pulse in liveCounts, written with them by the worker.
    uint64_t liveCountsTime = 0;
    std::vector<double> previousCounts;
    uint64_t previousCountsTime = 0; // the data time previousCounts were taken at
    std::vector<double> countRates;
    double maxCountRate = 1.0;
    QStringList runCountsTexts;
    QStringList runRatesTexts;
    QStringList runRossiAlphaTexts;
    QStringList channelRateLines;
    QString reportHtml;
    QString inputFileName;
    std::vector<double> deltaTHistogram; // kDeltaTBinsPerGroup per group
    std::atomic<double> deltaTPeak{100.0};
    std::atomic<double> deltaTPeakBin{0.0};  // within its group's bins
    std::vector<double> rossiAlphaHistogram; // kRossiAlphaBinsPerGroup per group
    uint64_t* rateTableCounts = nullptr;     // kGroups counts, owned by the main window

    // The parts of the histograms in use since they were last cleared, raised by the analysis
    // loop as it fills them; the four multiplicity histograms share one (the overall ones are
    // a single block). A run's end and a worker's publication rely on them. Clear forgets them;
    // the GUI thread's writers (a run read back) need not keep them, since every worker starts
    // on arrays zeroed whole.
    UsedBins multiplicityUsed{kMultiplicityBins};
    UsedBins deltaTUsed{kDeltaTBinsPerGroup};
    UsedBins rossiAlphaUsed{kRossiAlphaBinsPerGroup};

  private:
    // The last run an analysis completed, as it stood at its end: what a later run left
    // unfinished (a stop, corrupt data, the end of a recording stopped early) is not shown.
    struct CompletedRun {
        bool held = false;
        uint64_t eventsCount = 0;
        uint64_t sumRA = 0;
        uint64_t sumA = 0;
        std::vector<uint64_t> groupCounts;
        // Empty for a histogram that held nothing in any kept run: it is all zeros.
        std::vector<uint32_t> histRA, histA, groupHistRA, groupHistA;
        std::vector<double> deltaTHistogram, rossiAlphaHistogram;
        UsedBins multiplicityUsed{kMultiplicityBins};
        UsedBins deltaTUsed{kDeltaTBinsPerGroup};
        UsedBins rossiAlphaUsed{kRossiAlphaBinsPerGroup};
    } completedRun;

    // CopyLive's arrays other than the Rossi-alpha histogram.
    void CopyAllButRossiAlpha(ResultsView& view) const;

    mutable std::mutex publishedMutex;
    ResultsView published;
    ResultsView spare; // the arrays of the copy before the published one, for the next publish
};
