// The shift-register analysis loop on hand-made and synthetic event streams, without threads.
#include "pipeline/acqsettings.h"
#include "pipeline/analysisloop.h"
#include "pipeline/devicesession.h"
#include "pipeline/resultsfiles.h"
#include "pipeline/ringbuffer.h"
#include "pipeline/runresults.h"
#include "support/scratchdirectory.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

namespace {

class RecordingSink : public AnalysisSink {
  public:
    void ErrorDecode(int code) override { errors.push_back(code); }
    void InfoMessage(int, int type, const QString& message) override {
        messages.push_back(message);
        if (type == 1)
            failures.push_back(message);
    }
    void ShowResultsOfRun(int run) override {
        runs.push_back(run);
        if (watch == nullptr)
            return;
        RunSnapshot snapshot = EmptySnapshot();
        snapshot.triggers = watch->triggers;
        snapshot.sumRA = watch->sumRA;
        snapshot.sumA = watch->sumA;
        snapshot.events = watch->eventsCount;
        snapshot.histRA = watch->histRA;
        snapshot.histA = watch->histA;
        snapshot.deltaT = watch->deltaTHistogram;
        snapshot.raTriggers = watch->raTriggers;
        for (size_t bin = 0; bin < watch->rossiAlphaHistogram.size(); ++bin)
            if (watch->rossiAlphaHistogram[bin] != 0)
                snapshot.rossiAlpha.emplace_back(bin, watch->rossiAlphaHistogram[bin]);
        snapshots.push_back(snapshot);
    }
    void UpdateTotalNRuns() override { ++totalRunsUpdates; }

    struct RunSnapshot {
        uint64_t triggers, sumRA, sumA, events;
        std::vector<uint32_t> histRA, histA;
        std::vector<double> deltaT;
        uint64_t raTriggers;
        std::vector<std::pair<size_t, double>> rossiAlpha; // the bins that are not empty
        bool operator==(const RunSnapshot&) const = default;
        friend void PrintTo(const RunSnapshot& run, std::ostream* out) {
            *out << "{events " << run.events << ", triggers " << run.triggers << ", sumRA "
                 << run.sumRA << ", sumA " << run.sumA << ", raTriggers " << run.raTriggers << "}";
        }
    };
    static RunSnapshot EmptySnapshot() {
        return RunSnapshot{0,
                           0,
                           0,
                           0,
                           std::vector<uint32_t>(kMultiplicityBins),
                           std::vector<uint32_t>(kMultiplicityBins),
                           {},
                           0,
                           {}};
    }
    const RunResults* watch = nullptr;
    std::vector<RunSnapshot> snapshots;
    std::vector<int> errors, runs;
    std::vector<QString> messages, failures;
    int totalRunsUpdates = 0;
};

Event Pulse(uint64_t t, uint16_t channel = 1) {
    return Event{t, channel, 0};
}
Event RunMarker(uint64_t t) {
    return Event{t, 0, kEventEndOfRun};
}

// Small windows that are easy to work out by hand: R+A [t+2, t+12), A [t+32, t+42).
struct LoopRig {
    LoopRig() {
        settings.countingMode = static_cast<uint32_t>(CountingMode::MULTIPLICITY);
        settings.preDelay = 2;
        settings.gate = 10;
        settings.longDelay = 20;
        settings.multiplicityBins = 16;
        settings.UpdateGateWindows();
        results.AllocHistograms();
        results.runsPlanned = 1;
        results.runDuration = 0;
        session.devInfo.channels = 8;
        sink.watch = &results;
    }

    // Runs the loop over `events`, fed in batches of `batch` events (0: all at once).
    void Analyse(AnalysisLoop::Variant variant, const std::vector<Event>& events, size_t batch = 0,
                 ResultsFiles* files = nullptr) {
        AnalysisLoop loop(variant, settings, results, session, files, sink, quit);
        if (batch == 0)
            batch = events.size();
        for (size_t first = 0; first < events.size(); first += batch) {
            const auto end = events.begin() +
                             static_cast<std::ptrdiff_t>(std::min(events.size(), first + batch));
            if (!loop.Feed(
                    std::vector<Event>(events.begin() + static_cast<std::ptrdiff_t>(first), end)))
                break;
        }
        loop.FinishData();
        analysed = loop.AnalysedCount();
    }

    // Hands the events to the loop through an events ring of `ringSize` bytes, as the reader
    // thread would, starting `offset` bytes into the ring as after earlier traffic.
    void AnalyseThroughRing(AnalysisLoop::Variant variant, const std::vector<Event>& events,
                            uint32_t ringSize, uint32_t offset = 0) {
        RingBuffer ring;
        ring.Init(ringSize);
        ring.InitSignals();
        RingRegion region1, region2;
        if (offset != 0) {
            ASSERT_EQ(ring.ReserveWrite(offset, region1, region2), 1);
            ring.CommitWrite(region1, region2);
            ring.ReadRegions(region1, region2);
            ring.ConsumeAll(region1, region2);
        }
        const auto count = static_cast<uint32_t>(events.size());
        ASSERT_EQ(ring.ReserveWrite(count * kPackedEventSize, region1, region2), 1);
        ring.PutEventsFromVector(region1.ptr, events, count, region1, region2);
        ring.CommitWrite(region1, region2);
        results.readerFinished = 1;
        AnalysisLoop loop(variant, settings, results, session, nullptr, sink, quit);
        loop.Run(ring);
        analysed = loop.AnalysedCount();
    }

    AcqSettings settings;
    RunResults results;
    DeviceSession session;
    RecordingSink sink;
    std::atomic<bool> quit{false};
    uint64_t analysed = 0;
};

// Equal values, a rate that cannot be computed (NaN) matching another such.
bool SameValues(const std::vector<double>& a, const std::vector<double>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](double x, double y) {
        return x == y || (std::isnan(x) && std::isnan(y));
    });
}

std::vector<uint32_t> Bins(const std::vector<uint32_t>& histogram, size_t n) {
    return std::vector<uint32_t>(histogram.begin(),
                                 histogram.begin() + static_cast<std::ptrdiff_t>(n));
}

// Pulses on the window edges: one at t + start is inside, one at t + end outside.
TEST(AnalysisLoop, WindowEdgesByHand) {
    for (size_t batch : {size_t{0}, size_t{1}, size_t{2}}) {
        SCOPED_TRACE(batch);
        LoopRig setup;
        setup.Analyse(
            AnalysisLoop::Variant::File,
            {Pulse(100), Pulse(102), Pulse(112), Pulse(132), Pulse(142), RunMarker(10000)}, batch);
        const RunResults& r = setup.results;
        ASSERT_EQ(r.runsDone, 1u);
        EXPECT_EQ(setup.analysed, 5u);
        EXPECT_EQ(r.eventsCount, 5u);
        EXPECT_EQ(r.triggers, 5u);
        // Worked out on paper: R+A counts 1, 1, 0, 1, 0 and A counts 1, 1, 0, 0, 0.
        EXPECT_EQ(r.sumRA, 3u);
        EXPECT_EQ(r.sumA, 2u);
        EXPECT_EQ(Bins(r.histRA, 3), (std::vector<uint32_t>{2, 3, 0}));
        EXPECT_EQ(Bins(r.histA, 3), (std::vector<uint32_t>{3, 2, 0}));
        EXPECT_EQ(setup.sink.runs, (std::vector<int>{0}));
    }
}

// Poisson pulses with correlated bursts over eight channels, and an end-of-run marker at each
// multiple of the run length.
std::vector<Event> SyntheticStream(uint64_t runLength, int runs, double meanGap, unsigned seed) {
    std::mt19937_64 random(seed);
    std::exponential_distribution<double> gap(1.0 / meanGap);
    std::exponential_distribution<double> dieAway(1.0 / 30.0);
    std::uniform_int_distribution<int> channel(1, 8), burst(0, 4);
    std::vector<Event> pulses;
    double time = 1;
    while (time < static_cast<double>(runLength) * runs) {
        time += gap(random);
        pulses.push_back(
            Pulse(static_cast<uint64_t>(time), static_cast<uint16_t>(channel(random))));
        for (int k = burst(random) == 0 ? 3 : 0; k > 0; --k)
            pulses.push_back(Pulse(static_cast<uint64_t>(time + dieAway(random)),
                                   static_cast<uint16_t>(channel(random))));
    }
    std::stable_sort(pulses.begin(), pulses.end(),
                     [](const Event& a, const Event& b) { return a.timestamp < b.timestamp; });
    std::vector<Event> stream;
    int run = 1;
    for (const Event& pulse : pulses) {
        while (run <= runs && pulse.timestamp >= run * runLength)
            stream.push_back(RunMarker(run++ * runLength));
        if (run > runs)
            break;
        if (pulse.timestamp % runLength != 0) // no pulse on a run boundary itself
            stream.push_back(pulse);
    }
    while (run <= runs)
        stream.push_back(RunMarker(run++ * runLength));
    return stream;
}

// A plain two-pointer count written for the test: every pulse whose A window ends within its
// run is a trigger, its windows counted over all pulses.
std::vector<RecordingSink::RunSnapshot>
ReferenceCount(const std::vector<Event>& stream, const AcqSettings& settings, uint64_t runLength) {
    std::vector<RecordingSink::RunSnapshot> runs;
    std::vector<uint64_t> times;
    for (const Event& event : stream)
        if (event.flags == 0)
            times.push_back(event.timestamp);
    RecordingSink::RunSnapshot current = RecordingSink::EmptySnapshot();
    uint64_t runEnd = runLength;
    size_t raBegin = 0, raEnd = 0, aBegin = 0, aEnd = 0;
    for (const Event& event : stream) {
        if (event.flags != 0) {
            runs.push_back(current);
            current = RecordingSink::EmptySnapshot();
            runEnd += runLength;
            continue;
        }
        const uint64_t t = event.timestamp;
        ++current.events;
        if (t + settings.aWindow.end > runEnd)
            continue;
        auto advance = [&](size_t& index, uint64_t bound) {
            while (index < times.size() && times[index] < bound)
                ++index;
        };
        advance(raBegin, t + settings.raWindow.start);
        advance(raEnd, t + settings.raWindow.end);
        advance(aBegin, t + settings.aWindow.start);
        advance(aEnd, t + settings.aWindow.end);
        const uint64_t ra = raEnd - raBegin, a = aEnd - aBegin;
        ++current.triggers;
        current.sumRA += ra;
        current.sumA += a;
        if (ra < settings.multiplicityBins)
            ++current.histRA[ra];
        if (a < settings.multiplicityBins)
            ++current.histA[a];
    }
    return runs;
}

// Whether the run length is known beforehand or the runs end only at their end-of-run events.
TEST(AnalysisLoop, AgreesWithATwoPointerCountTriggerForTrigger) {
    constexpr uint64_t kRunLength = 200000;
    for (uint64_t runDuration : {kRunLength, uint64_t{0}}) {
        LoopRig rig;
        const std::vector<Event> stream = SyntheticStream(kRunLength, 3, 150, 3);
        rig.results.runsPlanned = 3;
        rig.results.runDuration = runDuration;
        rig.Analyse(AnalysisLoop::Variant::File, stream, 997);
        const auto expected = ReferenceCount(stream, rig.settings, kRunLength);
        ASSERT_EQ(rig.sink.snapshots.size(), 3u);
        for (size_t run = 0; run < 3; ++run) {
            SCOPED_TRACE(testing::Message() << "run duration " << runDuration << ", run " << run);
            const auto& got = rig.sink.snapshots[run];
            EXPECT_GT(got.triggers, 1000u);
            EXPECT_EQ(got.events, expected[run].events);
            EXPECT_EQ(got.triggers, expected[run].triggers);
            EXPECT_EQ(got.sumRA, expected[run].sumRA);
            EXPECT_EQ(got.sumA, expected[run].sumA);
            EXPECT_EQ(got.histRA, expected[run].histRA);
            EXPECT_EQ(got.histA, expected[run].histA);
        }
        EXPECT_EQ(rig.results.singlesHistory.size(), 3u);
    }
}

// However the stream is cut into passes, every run comes out the same, histograms and
// Rossi-alpha triggers included, in every counting mode and whether or not the run length is
// known beforehand.
TEST(AnalysisLoop, ResultsDoNotDependOnHowTheStreamIsCut) {
    constexpr uint64_t kRunLength = 100000;
    const std::vector<Event> stream = SyntheticStream(kRunLength, 2, 80, 9);
    for (CountingMode mode : {CountingMode::MULTIPLICITY, CountingMode::COUNTING}) {
        for (bool runLengthKnown : {true, false}) {
            SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode)
                                            << (runLengthKnown ? ", run length known" : ""));
            // Without and with Rossi-alpha.
            std::vector<std::vector<RecordingSink::RunSnapshot>> outcomes[2];
            std::vector<std::vector<double>> singles[2];
            for (size_t batch : {size_t{0}, size_t{1}, size_t{13}, size_t{4096}}) {
                for (bool rossiAlpha : {false, true}) {
                    LoopRig rig;
                    rig.settings.countingMode = static_cast<uint32_t>(mode);
                    rig.settings.rossiAlphaOn = rossiAlpha;
                    rig.settings.rossiAlphaWindow = 500;
                    rig.settings.rossiAlphaStep = 10;
                    rig.settings.UpdateRossiAlphaBins();
                    rig.results.runsPlanned = 2;
                    rig.results.runDuration = runLengthKnown ? kRunLength : 0;
                    rig.Analyse(AnalysisLoop::Variant::File, stream, batch);
                    ASSERT_EQ(rig.sink.snapshots.size(), 2u) << batch;
                    for (const auto& run : rig.sink.snapshots)
                        EXPECT_EQ(run.raTriggers > 1000u, rossiAlpha) << batch;
                    outcomes[rossiAlpha].push_back(rig.sink.snapshots);
                    singles[rossiAlpha].push_back(rig.results.singlesHistory);
                }
            }
            for (int rossiAlpha = 0; rossiAlpha < 2; ++rossiAlpha) {
                for (size_t k = 1; k < outcomes[rossiAlpha].size(); ++k) {
                    for (size_t run = 0; run < 2; ++run) {
                        const auto& got = outcomes[rossiAlpha][k][run];
                        const auto& whole = outcomes[rossiAlpha][0][run];
                        EXPECT_EQ(got.raTriggers, whole.raTriggers) << k << " run " << run;
                        EXPECT_EQ(got.rossiAlpha, whole.rossiAlpha) << k << " run " << run;
                        EXPECT_EQ(got, whole) << k << " run " << run;
                    }
                    EXPECT_TRUE(SameValues(singles[rossiAlpha][k], singles[rossiAlpha][0])) << k;
                }
            }
            // Rossi-alpha leaves the other results alone.
            EXPECT_TRUE(SameValues(singles[1][0], singles[0][0]));
        }
    }
}

// The results files too come out byte for byte the same however the stream is cut.
TEST(AnalysisLoop, ResultsFilesDoNotDependOnHowTheStreamIsCut) {
    ScratchDirectory scratch;
    constexpr uint64_t kRunLength = 100000;
    const std::vector<Event> stream = SyntheticStream(kRunLength, 3, 90, 21);
    const QStringList names = {"Analysis.txt", "RossiAlpha.txt", "DeltaT.txt"};
    for (CountingMode mode : {CountingMode::MULTIPLICITY, CountingMode::COUNTING}) {
        for (bool runLengthKnown : {true, false}) {
            SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode)
                                            << (runLengthKnown ? ", run length known" : ""));
            std::vector<QList<QByteArray>> contents;
            for (size_t batch : {size_t{0}, size_t{3}, size_t{777}}) {
                const QString directory = QString("cut%1-%2-%3")
                                              .arg(batch)
                                              .arg(static_cast<int>(mode))
                                              .arg(runLengthKnown);
                QDir().mkpath(directory);
                LoopRig rig;
                rig.settings.countingMode = static_cast<uint32_t>(mode);
                rig.settings.rossiAlphaOn = 1;
                rig.settings.rossiAlphaWindow = 400;
                rig.settings.rossiAlphaStep = 10;
                rig.settings.UpdateRossiAlphaBins();
                rig.settings.saveDeltaTResults = 1;
                rig.results.runsPlanned = 0; // open: the run count is rewritten at the end
                rig.results.runDuration = runLengthKnown ? kRunLength : 0;
                ResultsFiles files(&rig.session, &rig.settings, &rig.results, directory);
                for (int kind = 0; kind < 3; ++kind)
                    files.SetOutputFilename(directory + "/" + names[kind], kind);
                rig.Analyse(AnalysisLoop::Variant::File, stream, batch, &files);
                QList<QByteArray> texts;
                for (const QString& name : names) {
                    QFile file(directory + "/" + name);
                    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
                    texts << file.readAll();
                }
                EXPECT_TRUE(texts[0].startsWith("3\r\n"));
                contents.push_back(texts);
            }
            for (size_t k = 1; k < contents.size(); ++k)
                for (int kind = 0; kind < 3; ++kind)
                    EXPECT_TRUE(contents[k][kind] == contents[0][kind])
                        << names[kind].toStdString() << " " << k;
        }
    }
}

TEST(AnalysisLoop, CountingModeCountsPulsesWithoutWindows) {
    LoopRig rig;
    rig.settings.countingMode = static_cast<uint32_t>(CountingMode::COUNTING);
    rig.Analyse(AnalysisLoop::Variant::File,
                {Pulse(10), Pulse(11, 3), Pulse(12, 3), RunMarker(50)});
    EXPECT_EQ(rig.results.eventsCount, 3u);
    EXPECT_EQ(rig.results.groupCounts[2], 2u);
    // Every pulse is a trigger of the run's count line, with no window counted.
    EXPECT_EQ(rig.results.triggers, 3u);
    EXPECT_EQ(rig.results.groupTriggers[2], 2u);
    EXPECT_EQ(rig.results.sumRA, 0u);
}

TEST(AnalysisLoop, DeltaTBinsAndMultiplicityOverflow) {
    LoopRig rig;
    rig.settings.multiplicityBins = 2;
    // Channel 1: gaps of 9,999 and 10,000 ticks; channel 2: three pulses in one R+A window.
    rig.Analyse(AnalysisLoop::Variant::File,
                {Pulse(20000, 1), Pulse(29999, 1), Pulse(39999, 1), Pulse(50000, 2),
                 Pulse(50003, 2), Pulse(50004, 2), Pulse(50005, 2), RunMarker(90000)});
    const RunResults& r = rig.results;
    EXPECT_EQ(r.deltaTHistogram[9999], 1.0);
    // The first pulse of a group is measured from 0; 10,000 ticks and more fall in no bin.
    double total = 0;
    for (uint32_t bin = 0; bin < kDeltaTBinsPerGroup; ++bin)
        total += r.deltaTHistogram[bin];
    EXPECT_EQ(total, 1.0 + 3.0); // 9,999 once, and the three short gaps of channel 2 (1, 1, 3)
    // The trigger at 50000 has 3 pulses in its R+A window: counted in the sum, in no bin.
    EXPECT_EQ(r.triggers, 7u);
    EXPECT_EQ(r.sumRA, 3u + 1u);
    EXPECT_EQ(r.histRA[0], 5u);
    EXPECT_EQ(r.histRA[1], 1u);
}

TEST(AnalysisLoop, RossiAlphaRoundsHalfAwayFromZero) {
    LoopRig rig;
    rig.settings.countingMode = static_cast<uint32_t>(CountingMode::COUNTING);
    rig.settings.rossiAlphaOn = 1;
    rig.settings.rossiAlphaWindow = 100;
    rig.settings.rossiAlphaStep = 10;
    rig.settings.UpdateRossiAlphaBins();
    rig.Analyse(AnalysisLoop::Variant::File, {Pulse(1000), Pulse(1000), Pulse(1004), Pulse(1005),
                                              Pulse(1094), Pulse(1095), RunMarker(5000)});
    const std::vector<double>& h = rig.results.rossiAlphaHistogram;
    // Worked out on paper, bins of 10 ticks rounded half away from zero:
    //   1000 (first):  1000 -> 0, 1004 -> 0, 1005 -> 1, 1094 -> 9, 1095 -> 10 (out)
    //   1000 (second): the earlier pulse of its time -> 0, then 0, 1, 9, out
    //   1004: 1005 -> 0, 1094 -> 9, 1095 -> 9;  1005: 9, 9;  1094: 1095 -> 0
    EXPECT_EQ(h[0], 6.0);
    EXPECT_EQ(h[1], 2.0);
    EXPECT_EQ(h[9], 6.0);
    EXPECT_EQ(h[10], 0.0);
    EXPECT_EQ(std::accumulate(h.begin(), h.begin() + 100, 0.0), 14.0);
    EXPECT_EQ(rig.results.raTriggers, 6u);
}

// The pair bin from the places of trigger and event is the rounded division it replaces,
// floor((2 d + step) / (2 step)), at the bin edges and for times far beyond 2^32 steps.
TEST(RossiAlphaBinning, PlacesGiveTheRoundedBinOfEveryPair) {
    std::mt19937_64 random(25);
    std::vector<uint32_t> steps = {1, 2, 3, 7, 10, 100, 1023, 1024, 1025, 4096, 51199, 51200};
    for (int k = 0; k < 20; ++k)
        steps.push_back(std::uniform_int_distribution<uint32_t>(1, 51200)(random));
    for (uint32_t step : steps) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        const uint32_t bins = 512;
        const RossiAlphaBinning binning(step, bins);
        const uint64_t last = binning.LowEdge(bins); // first distance past the last bin
        auto expected = [step](uint64_t d) { return (2 * d + step) / (2 * uint64_t{step}); };
        std::vector<uint64_t> distances = {0, 1, last - 1};
        for (uint32_t b = 1; b < bins; b += 37)
            for (uint64_t edge : {binning.LowEdge(b) - 1, binning.LowEdge(b)})
                distances.push_back(edge);
        for (int k = 0; k < 200; ++k)
            distances.push_back(std::uniform_int_distribution<uint64_t>(0, last - 1)(random));
        // Times since the base: the first trigger of a pass, and far into a long run.
        for (uint64_t since :
             {uint64_t{0}, uint64_t{1}, uint64_t{step} - 1, uint64_t{step} * 3 + 1,
              uint64_t{1} << 33, (uint64_t{1} << 52) + 12345, random() % (uint64_t{1} << 45)}) {
            const auto trigger = binning.TriggerPlace(since);
            for (uint64_t d : distances) {
                const auto event = binning.EventPlace(since + d);
                ASSERT_EQ(RossiAlphaBinning::BinBetween(trigger, event), expected(d))
                    << "since " << since << ", d " << d;
                ASSERT_EQ(binning.BinOf(d), expected(d)) << "d " << d;
            }
        }
    }
}

// A Rossi-alpha window [t, t + 100] counts only when it ends before its run does and an event
// past it has been read: here only the trigger at 1000; the run ends at 1150 where the data do.
TEST(AnalysisLoop, RossiAlphaWindowsEndWithTheirRun) {
    for (uint64_t runLength : {uint64_t{0}, uint64_t{5000}}) {
        for (size_t batch : {size_t{0}, size_t{1}}) {
            SCOPED_TRACE(testing::Message() << "run length " << runLength << ", batch " << batch);
            LoopRig rig;
            rig.settings.countingMode = static_cast<uint32_t>(CountingMode::COUNTING);
            rig.settings.rossiAlphaOn = 1;
            rig.settings.rossiAlphaWindow = 100;
            rig.settings.rossiAlphaStep = 10;
            rig.settings.UpdateRossiAlphaBins();
            rig.results.runDuration = runLength;
            rig.Analyse(AnalysisLoop::Variant::File,
                        {Pulse(1000), Pulse(1050), Pulse(1120), RunMarker(1150)}, batch);
            ASSERT_EQ(rig.sink.snapshots.size(), 1u);
            const auto& run = rig.sink.snapshots[0];
            EXPECT_EQ(run.events, 3u);
            EXPECT_EQ(run.raTriggers, 1u);
            EXPECT_EQ(run.rossiAlpha, (std::vector<std::pair<size_t, double>>{{5, 1.0}}));
        }
    }
}

// Time stamps that go back are corrupt data: the analysis stops at the event that goes back,
// named in the message, and no window reaches it (the step of one tick would give a bin far out
// of range for the pulse at 1000 if the 5 were taken as a later time).
TEST(AnalysisLoop, TimeGoingBackStopsTheAnalysis) {
    const std::vector<Event> stream = {Pulse(1000), Pulse(5), Pulse(5000), RunMarker(10000)};
    for (int feed : {0, 1, 2, -1}) { // whole, in ones, in twos, through the ring
        SCOPED_TRACE(feed);
        LoopRig rig;
        rig.settings.rossiAlphaOn = 1;
        rig.settings.rossiAlphaWindow = 100;
        rig.settings.rossiAlphaStep = 1;
        rig.settings.UpdateRossiAlphaBins();
        if (feed < 0)
            rig.AnalyseThroughRing(AnalysisLoop::Variant::File, stream, 12 * 64);
        else
            rig.Analyse(AnalysisLoop::Variant::File, stream, static_cast<size_t>(feed));
        ASSERT_EQ(rig.sink.failures.size(), 1u);
        EXPECT_EQ(rig.sink.failures[0].toStdString(),
                  "Event 2 at time 5 is earlier than the event before it at time 1000: analysis "
                  "stopped.");
        EXPECT_TRUE(rig.sink.runs.empty());
        EXPECT_EQ(rig.results.eventsCount, 1u);
        EXPECT_EQ(rig.results.raTriggers, 0u);
        const std::vector<double>& h = rig.results.rossiAlphaHistogram;
        EXPECT_EQ(std::accumulate(h.begin(), h.end(), 0.0), 0.0);
    }
}

// A device's time runs on across run ends, and a run's end comes after its pulses: a time that
// starts again after a run end, or a run end stamped before the pulses it ends, is the same
// disorder. The runs before it are kept, the input is marked corrupt, and the counts do not
// depend on how the stream is cut.
TEST(AnalysisLoop, TimeGoingBackAtARunEndStopsTheAnalysisHoweverTheStreamIsCut) {
    struct Case {
        const char* name;
        std::vector<Event> stream;
        const char* failure;
        std::vector<int> runs;
        uint64_t firstRunTriggers;
    };
    std::vector<Event> restarting;
    for (uint64_t t = 1000; t <= 10000; t += 1000)
        restarting.push_back(Pulse(t));
    restarting.push_back(RunMarker(10001));
    for (uint64_t t = 10; t <= 100; t += 10)
        restarting.push_back(Pulse(t));
    restarting.push_back(RunMarker(200));
    const Case cases[] = {
        {"times start again after a run end",
         restarting,
         "Event 12 at time 10 is earlier than the event before it at time 10001: analysis "
         "stopped.",
         {0},
         9},
        {"a run end before the pulses it ends",
         {Pulse(100), Pulse(110), Pulse(120), RunMarker(105), Pulse(2000), RunMarker(3000)},
         "Event 4 at time 105 is earlier than the event before it at time 120: analysis stopped.",
         {},
         0},
    };
    for (const Case& c : cases) {
        std::vector<RecordingSink::RunSnapshot> firstFeed;
        for (int feed : {0, 1, -1}) { // whole, event by event, through the ring
            SCOPED_TRACE(testing::Message() << c.name << ", feed " << feed);
            LoopRig rig;
            rig.results.runsPlanned = 2;
            rig.settings.rossiAlphaOn = 1;
            rig.settings.rossiAlphaWindow = 20;
            rig.settings.rossiAlphaStep = 1;
            rig.settings.UpdateRossiAlphaBins();
            if (feed < 0)
                rig.AnalyseThroughRing(AnalysisLoop::Variant::File, c.stream, 12 * 64);
            else
                rig.Analyse(AnalysisLoop::Variant::File, c.stream, static_cast<size_t>(feed));
            ASSERT_EQ(rig.sink.failures.size(), 1u);
            EXPECT_EQ(rig.sink.failures[0].toStdString(), c.failure);
            EXPECT_EQ(rig.results.inputCorrupt, 1);
            EXPECT_EQ(rig.sink.runs, c.runs);
            if (!c.runs.empty()) {
                EXPECT_EQ(rig.sink.snapshots[0].triggers, c.firstRunTriggers);
            }
            if (feed == 0)
                firstFeed = rig.sink.snapshots;
            else
                EXPECT_EQ(rig.sink.snapshots, firstFeed);
        }
    }
}

// The header plans each run's end; a run-end event that comes later than a device word could
// take it past that end is data the header does not describe, and the input is corrupt.
TEST(AnalysisLoop, RunEndFarPastTheHeadersRunEndStopsTheAnalysis) {
    constexpr uint64_t kRun = 100000;
    constexpr uint64_t kWordReach = uint64_t{1} << 23;
    for (const bool tooLate : {false, true}) {
        SCOPED_TRACE(tooLate ? "too late" : "within a word's reach");
        const uint64_t end = kRun + kWordReach - (tooLate ? 0 : 1);
        LoopRig rig;
        rig.results.runDuration = kRun;
        rig.Analyse(AnalysisLoop::Variant::File, {Pulse(1000), Pulse(2000), RunMarker(end)});
        EXPECT_EQ(rig.results.inputCorrupt, tooLate ? 1 : 0);
        EXPECT_EQ(rig.sink.runs, tooLate ? std::vector<int>{} : std::vector<int>{0});
        if (tooLate) {
            ASSERT_EQ(rig.sink.failures.size(), 1u);
            EXPECT_EQ(rig.sink.failures[0],
                      QString("Run end at time %1 is later than the run end at time 100000 that "
                              "the file header gives: analysis stopped.")
                          .arg(end));
        }
    }
}

// In a ring whose size is not a multiple of the 12-byte record a record may run from the end of
// the storage to its start; wherever the split falls, every record arrives whole.
TEST(AnalysisLoop, RecordsSplitAtTheEndOfTheRingArriveWhole) {
    constexpr uint32_t kRingSize = 5 * kPackedEventSize + 7;
    const std::vector<Event> stream = {Pulse(100, 1), Pulse(200, 2), Pulse(300, 3), RunMarker(400)};
    // The end of the storage at each byte of the last record and of the first, and the records
    // whole: from the start, and ending exactly at the end of the storage.
    const uint32_t records = static_cast<uint32_t>(stream.size());
    std::vector<uint32_t> offsets = {0, kRingSize - records * kPackedEventSize};
    for (uint32_t cut = 0; cut < kPackedEventSize; ++cut) {
        offsets.push_back(kRingSize - (records - 1) * kPackedEventSize - cut);
        if (cut > 0)
            offsets.push_back(kRingSize - cut);
    }
    for (uint32_t offset : offsets) {
        SCOPED_TRACE(offset);
        LoopRig rig;
        rig.AnalyseThroughRing(AnalysisLoop::Variant::File, stream, kRingSize, offset);
        EXPECT_TRUE(rig.sink.failures.empty());
        EXPECT_EQ(rig.sink.runs, (std::vector<int>{0}));
        EXPECT_EQ(rig.analysed, 3u);
        EXPECT_EQ(std::vector<uint64_t>(rig.results.groupCounts.begin(),
                                        rig.results.groupCounts.begin() + 4),
                  (std::vector<uint64_t>{1, 1, 1, 0}));
    }
}

// More events than the pending store holds, handed over at once (fed, or waiting in the ring):
// the triggers near the end of what fits wait for the events still to come instead of losing
// their windows, and the counts agree with the plain two-pointer count.
TEST(AnalysisLoop, MoreEventsThanThePendingLimitAtOnceAgreeWithThePlainCount) {
    constexpr uint64_t kRunLength = 36000000;
    const std::vector<Event> stream = SyntheticStream(kRunLength, 1, 15, 5);
    ASSERT_GT(stream.size(), AnalysisLoop::kPendingLimit + 500000);
    const auto expected = ReferenceCount(stream, LoopRig().settings, kRunLength);
    ASSERT_EQ(expected.size(), 1u);
    for (bool throughRing : {false, true}) {
        SCOPED_TRACE(throughRing ? "through the ring" : "fed");
        LoopRig rig;
        rig.results.runDuration = kRunLength;
        if (throughRing)
            rig.AnalyseThroughRing(AnalysisLoop::Variant::File, stream,
                                   static_cast<uint32_t>(stream.size() + 1) * kPackedEventSize);
        else
            rig.Analyse(AnalysisLoop::Variant::File, stream, AnalysisLoop::kPendingLimit + 1000);
        EXPECT_TRUE(rig.sink.failures.empty());
        ASSERT_EQ(rig.sink.snapshots.size(), 1u);
        const auto& got = rig.sink.snapshots[0];
        EXPECT_EQ(got.events, expected[0].events);
        EXPECT_EQ(got.triggers, expected[0].triggers);
        EXPECT_EQ(got.sumRA, expected[0].sumRA);
        EXPECT_EQ(got.sumA, expected[0].sumA);
        EXPECT_EQ(got.histRA, expected[0].histRA);
        EXPECT_EQ(got.histA, expected[0].histA);
    }
}

// More pulses of one time stamp than the pending store holds, with data after them: their
// windows cannot be counted, and the analysis says so at once instead of skipping them or
// waiting for ever. Without windows to count (COUNTING, no Rossi-alpha) nothing needs holding.
TEST(AnalysisLoop, MoreEqualTimeStampsThanCanBeHeldStopTheAnalysisWithAMessage) {
    std::vector<Event> stream;
    constexpr uint64_t kPulses = AnalysisLoop::kPendingLimit + 50000;
    stream.reserve(kPulses + 2);
    for (uint64_t k = 0; k < kPulses; ++k)
        stream.push_back(Pulse(1000, static_cast<uint16_t>(k % 8 + 1)));
    stream.push_back(Pulse(5000));
    stream.push_back(RunMarker(10000));
    const uint32_t ringSize = static_cast<uint32_t>(stream.size() + 1) * kPackedEventSize;
    for (bool throughRing : {false, true}) {
        SCOPED_TRACE(throughRing ? "through the ring" : "fed as the reader pushes");
        LoopRig rig;
        if (throughRing)
            rig.AnalyseThroughRing(AnalysisLoop::Variant::File, stream, ringSize);
        else
            rig.Analyse(AnalysisLoop::Variant::File, stream, 30000);
        ASSERT_EQ(rig.sink.failures.size(), 1u);
        EXPECT_EQ(rig.sink.failures[0].toStdString(),
                  "More than 2764716 events lie within the analysis windows of the pulse at time "
                  "1000, more than the analysis can hold: analysis stopped.");
        EXPECT_TRUE(rig.sink.runs.empty());
        EXPECT_EQ(rig.results.triggers, 0u);
    }
    LoopRig rig;
    rig.settings.countingMode = static_cast<uint32_t>(CountingMode::COUNTING);
    rig.AnalyseThroughRing(AnalysisLoop::Variant::File, stream, ringSize);
    EXPECT_TRUE(rig.sink.failures.empty());
    EXPECT_EQ(rig.sink.runs, (std::vector<int>{0}));
    EXPECT_EQ(rig.analysed, kPulses + 1);
}

// A burst whose events all lie within the windows of its first pulse, in the second of two
// runs: whether the analysis can count it follows from the burst alone, however the events
// arrive. The first pulse's windows need the burst and the pulse after it: with up to the limit
// of events in the burst they are counted, with more the analysis stops at that pulse, keeping
// the first run. Just above the limit, the burst still fits in the pending store whole, so a
// store filled in one go could count it while one filled a push at a time could not.
TEST(AnalysisLoop, ABurstWithinOnePulsesWindowsEndsAlikeHoweverItArrives) {
    constexpr uint64_t kRunLength = 100000;
    constexpr uint64_t kBurstStart = kRunLength + 1000;
    constexpr size_t kLimit = AnalysisLoop::kWindowEventsLimit;
    auto streamWith = [](size_t burst) {
        std::vector<Event> stream;
        stream.reserve(burst + 60);
        for (uint64_t t = 1000; t <= 50000; t += 1000)
            stream.push_back(Pulse(t, static_cast<uint16_t>(t / 1000 % 8 + 1)));
        stream.push_back(RunMarker(kRunLength));
        // 40 ticks, within the A window's end 42 ticks past the first pulse.
        for (size_t k = 0; k < burst; ++k)
            stream.push_back(Pulse(kBurstStart + k * 40 / burst, static_cast<uint16_t>(k % 8 + 1)));
        stream.push_back(Pulse(kBurstStart + 5000));
        stream.push_back(RunMarker(2 * kRunLength));
        return stream;
    };
    constexpr size_t kThroughRing = SIZE_MAX, kAllAtOnce = 0, kReaderPush = 30000;
    struct Case {
        size_t burst;
        bool rossiAlpha;
        size_t feed;
        bool stops;
    };
    const Case cases[] = {
        {kLimit, false, kReaderPush, false},       {kLimit, false, kThroughRing, false},
        {kLimit + 1, false, kAllAtOnce, true},     {kLimit + 1, false, kReaderPush, true},
        {kLimit + 30000, false, kAllAtOnce, true}, {kLimit + 30000, false, kThroughRing, true},
        {kLimit + 30000, false, 1000003, true},    {kLimit + 30000, true, kAllAtOnce, true},
        {kLimit + 30000, true, kReaderPush, true},
    };
    const QString stop = QString("More than 2764716 events lie within the analysis windows of the "
                                 "pulse at time %1, more than the analysis can hold: analysis "
                                 "stopped.")
                             .arg(kBurstStart);
    std::optional<RecordingSink::RunSnapshot> counted;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "burst " << c.burst << ", Rossi-alpha " << c.rossiAlpha
                                        << ", fed " << c.feed);
        const std::vector<Event> stream = streamWith(c.burst);
        LoopRig rig;
        rig.results.runsPlanned = 2;
        rig.results.runDuration = kRunLength;
        if (c.rossiAlpha) {
            rig.settings.rossiAlphaOn = 1;
            rig.settings.rossiAlphaWindow = 400;
            rig.settings.rossiAlphaStep = 10;
            rig.settings.UpdateRossiAlphaBins();
        }
        if (c.feed == kThroughRing)
            rig.AnalyseThroughRing(AnalysisLoop::Variant::File, stream,
                                   static_cast<uint32_t>(stream.size() + 1) * kPackedEventSize);
        else
            rig.Analyse(AnalysisLoop::Variant::File, stream, c.feed);
        if (c.stops) {
            ASSERT_EQ(rig.sink.failures.size(), 1u);
            EXPECT_EQ(rig.sink.failures[0].toStdString(), stop.toStdString());
            EXPECT_EQ(rig.results.stopReason.toStdString(), stop.toStdString());
            EXPECT_EQ(rig.sink.runs, std::vector<int>{0});
            EXPECT_EQ(rig.analysed, 50u);
        } else {
            EXPECT_TRUE(rig.sink.failures.empty());
            EXPECT_TRUE(rig.results.stopReason.isEmpty());
            EXPECT_EQ(rig.sink.runs, (std::vector<int>{0, 1}));
            EXPECT_EQ(rig.analysed, 50u + c.burst + 1);
            ASSERT_EQ(rig.sink.snapshots.size(), 2u);
            if (!counted)
                counted = rig.sink.snapshots[1];
            EXPECT_EQ(rig.sink.snapshots[1], *counted);
        }
    }
}

// Runs of equal time stamps, stretches one tick apart and sparse stretches, over eight channels,
// in one run that ends at its end-of-run event.
std::vector<Event> CrowdedStream(unsigned seed) {
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> channel(1, 8), kind(0, 2), length(1, 400), gap(0, 60);
    std::vector<Event> stream;
    uint64_t t = 1000;
    auto add = [&](uint64_t time) {
        stream.push_back(Pulse(time, static_cast<uint16_t>(channel(random))));
    };
    for (int stretch = 0; stretch < 60; ++stretch) {
        const int n = stretch == 30 ? 3000 : length(random);
        const int k = kind(random);
        for (int m = 0; m < n; ++m) {
            if (k == 1)
                t += static_cast<uint64_t>(random() % 2); // dense
            else if (k == 2)
                t += static_cast<uint64_t>(gap(random)); // sparse
            add(t);                                      // k == 0: all equal
        }
        t += static_cast<uint64_t>(gap(random));
    }
    stream.push_back(RunMarker(t + 500));
    return stream;
}

// The Rossi-alpha histogram pair by pair, as plainly as it can be written: every later pulse of
// a counted trigger's window (of its channel, aggregated) in bin (t_j - t) / step rounded half
// up, and the earlier pulses of the trigger's time stamp (and channel) in bin 0.
struct ReferenceRossiAlpha {
    std::vector<double> histogram = std::vector<double>(8 * kRossiAlphaBinsPerGroup);
    uint64_t triggers = 0;
};
ReferenceRossiAlpha ReferenceBinning(const std::vector<Event>& stream, const AcqSettings& settings,
                                     bool aggregated) {
    ReferenceRossiAlpha reference;
    const uint64_t runEnd = stream.back().timestamp;
    const size_t pulses = stream.size() - 1;
    const uint64_t window = settings.rossiAlphaWindow;
    for (size_t i = 0; i < pulses; ++i) {
        const uint64_t t = stream[i].timestamp;
        const uint16_t channel = stream[i].channel;
        if (aggregated ? t + window > runEnd : t + window >= runEnd)
            continue;
        ++reference.triggers;
        const size_t offset = aggregated ? size_t{channel - 1u} * kRossiAlphaBinsPerGroup : 0;
        for (size_t j = i;
             j-- > 0 && stream[j].timestamp == t && (!aggregated || stream[j].channel == channel);)
            reference.histogram[offset] += 1;
        for (size_t j = i + 1; j < pulses; ++j) {
            const uint64_t d = stream[j].timestamp - t;
            if (aggregated ? d >= window : d > window)
                break;
            if (aggregated && stream[j].channel != channel)
                continue;
            const double x = static_cast<double>(d) / settings.rossiAlphaStep;
            const auto bin = static_cast<int64_t>(x + 0.5);
            if (bin < settings.rossiAlphaBins)
                reference.histogram[offset + static_cast<size_t>(bin)] += 1;
        }
    }
    return reference;
}

TEST(AnalysisLoop, RossiAlphaAgreesWithAPlainBinningOnCrowdedStreams) {
    const std::vector<Event> stream = CrowdedStream(17);
    struct Case {
        AnalysisLoop::Variant variant;
        uint32_t window, step;
    };
    const Case cases[] = {{AnalysisLoop::Variant::File, 300, 1},
                          {AnalysisLoop::Variant::File, 300, 7},
                          {AnalysisLoop::Variant::File, 1000, 10},
                          {AnalysisLoop::Variant::FileAggregated, 300, 1},
                          {AnalysisLoop::Variant::FileAggregated, 1000, 3}};
    for (const Case& c : cases) {
        const bool aggregated = c.variant == AnalysisLoop::Variant::FileAggregated;
        for (size_t batch : {size_t{0}, size_t{1}, size_t{997}}) {
            SCOPED_TRACE(testing::Message()
                         << (aggregated ? "aggregated" : "file") << ", window " << c.window
                         << ", step " << c.step << ", batch " << batch);
            LoopRig rig;
            rig.settings.countingMode = static_cast<uint32_t>(CountingMode::COUNTING);
            rig.settings.rossiAlphaOn = 1;
            rig.settings.rossiAlphaWindow = c.window;
            rig.settings.rossiAlphaStep = c.step;
            rig.settings.UpdateRossiAlphaBins();
            rig.Analyse(c.variant, stream, batch);
            const ReferenceRossiAlpha expected = ReferenceBinning(stream, rig.settings, aggregated);
            ASSERT_EQ(rig.sink.snapshots.size(), 1u);
            EXPECT_GT(expected.triggers, 10000u);
            EXPECT_EQ(rig.results.raTriggers, expected.triggers);
            EXPECT_TRUE(rig.results.rossiAlphaHistogram == expected.histogram);
        }
    }
}

// The aggregated and online loops count in each trigger's windows the pulses of its own group
// (aggregated) or channel (online) beside all events: per group, the same sums and histograms
// as a plain count, however the stream is cut. Device errors in an aggregated stream take
// their places in the windows without being counted as pulses of any group. Crowded windows,
// of fewer and more than 256 events, count alike.
TEST(AnalysisLoop, OwnGroupWindowCountsAgreeWithAPlainCount) {
    struct Case {
        uint64_t runLength;
        double meanGap;
        uint32_t gate, bins;
        uint64_t leastTriggers;
    };
    for (const Case& shape : {Case{200000, 3, 10, 16, 50000}, Case{4000, 0.2, 32, 512, 20000}}) {
        const uint64_t kRunLength = shape.runLength;
        std::vector<Event> pulses = SyntheticStream(kRunLength, 1, shape.meanGap, 21);
        // The windows of the plain count, from the settings the loop runs with.
        LoopRig rig;
        rig.settings.gate = shape.gate;
        rig.settings.multiplicityBins = shape.bins;
        rig.settings.UpdateGateWindows();
        const uint32_t bins = rig.settings.multiplicityBins;
        for (AnalysisLoop::Variant variant :
             {AnalysisLoop::Variant::FileAggregated, AnalysisLoop::Variant::Online}) {
            const bool online = variant == AnalysisLoop::Variant::Online;
            std::vector<Event> stream = pulses;
            if (!online) // an error now and then, on a pulse's time stamp
                for (size_t k = 500; k + 1 < stream.size(); k += 997)
                    stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(k),
                                  Event{stream[k].timestamp, 5, kEventDeviceError});
            for (uint32_t groupSize : {1u, 2u}) {
                // The plain count: every pulse whose A window ends by the run's end is a trigger.
                std::vector<uint64_t> triggers(kGroups), sumRA(kGroups), sumA(kGroups);
                std::vector<uint32_t> histRA(kGroups * kMultiplicityBins),
                    histA(kGroups * kMultiplicityBins);
                for (size_t i = 0; i + 1 < stream.size(); ++i) {
                    const Event& trigger = stream[i];
                    if (trigger.flags != 0 ||
                        trigger.timestamp + rig.settings.aWindow.end > kRunLength)
                        continue;
                    const uint32_t group = (trigger.channel - 1u) / groupSize;
                    auto count = [&](const GateWindow& window, uint64_t& sum,
                                     std::vector<uint32_t>& hist) {
                        uint64_t all = 0, own = 0;
                        for (size_t j = i + 1; j + 1 < stream.size() &&
                                               stream[j].timestamp < trigger.timestamp + window.end;
                             ++j) {
                            if (stream[j].timestamp < trigger.timestamp + window.start)
                                continue;
                            ++all;
                            if (stream[j].flags == 0 &&
                                (online ? stream[j].channel == trigger.channel
                                        : (stream[j].channel - 1u) / groupSize == group))
                                ++own;
                        }
                        sum += own;
                        if (all < bins)
                            ++hist[group * kMultiplicityBins + own];
                    };
                    ++triggers[group];
                    count(rig.settings.raWindow, sumRA[group], histRA);
                    count(rig.settings.aWindow, sumA[group], histA);
                }
                // Whole, cut after every event, and cut now and then with much held between.
                for (size_t batch : {size_t{0}, size_t{1}, size_t{997}}) {
                    SCOPED_TRACE(testing::Message()
                                 << (online ? "online" : "aggregated") << ", group size "
                                 << groupSize << ", batch " << batch);
                    LoopRig run;
                    run.settings.gate = shape.gate;
                    run.settings.multiplicityBins = shape.bins;
                    run.settings.UpdateGateWindows();
                    run.results.runDuration = kRunLength;
                    if (online) {
                        run.settings.groupSize = groupSize;
                        run.settings.aggregationMode =
                            static_cast<uint8_t>(AggregationMode::GROUPED);
                        run.session.cycleTime = kRunLength;
                    } else {
                        run.results.aggregatedAnalysis = 1;
                        run.results.aggregationMode =
                            static_cast<uint8_t>(AggregationMode::GROUPED);
                        run.results.groupSize = static_cast<uint8_t>(groupSize);
                    }
                    run.Analyse(variant, stream, batch);
                    ASSERT_EQ(run.sink.runs.size(), 1u);
                    EXPECT_GT(std::accumulate(triggers.begin(), triggers.end(), uint64_t{0}),
                              shape.leastTriggers);
                    for (uint32_t group = 0; group < kGroups; ++group) {
                        EXPECT_EQ(run.results.groupTriggers[group], triggers[group]) << group;
                        EXPECT_EQ(run.results.groupSumRA[group], sumRA[group]) << group;
                        EXPECT_EQ(run.results.groupSumA[group], sumA[group]) << group;
                    }
                    EXPECT_TRUE(run.results.groupHistRA == histRA);
                    EXPECT_TRUE(run.results.groupHistA == histA);
                }
            }
        }
    }
}

TEST(AnalysisLoop, OnlineErrorWordEndsTheAnalysis) {
    LoopRig rig;
    rig.session.cycleTime = 0;
    rig.results.runsPlanned = 0;
    rig.Analyse(AnalysisLoop::Variant::Online,
                {Pulse(100), Pulse(200), Event{300, 0x123, kEventDeviceError}, Pulse(400)});
    EXPECT_EQ(rig.sink.errors, (std::vector<int>{0x123}));
    EXPECT_EQ(rig.results.deviceError, 1);
    EXPECT_EQ(rig.results.lastErrorTime, 300u);
    EXPECT_TRUE(rig.sink.runs.empty()); // the run ends without the usual run-end report
    EXPECT_EQ(rig.results.singlesHistory.size(), 1u);
    EXPECT_EQ(rig.results.runsDone, 1u); // the run is in the histories and the files
    EXPECT_EQ(rig.analysed, 2u);
    EXPECT_EQ(rig.sink.totalRunsUpdates, 1);
}

// Open-ended online runs keep their horizon past the first cycle: no trigger is counted with
// an A window that reaches past its run.
TEST(AnalysisLoop, OnlineOpenEndedRunsCountOnlyCompleteWindows) {
    constexpr uint64_t kRunLength = 100000;
    const std::vector<Event> stream = SyntheticStream(kRunLength, 3, 120, 5);
    LoopRig rig;
    rig.session.cycleTime = kRunLength;
    rig.session.cycles = 0;
    rig.results.runsPlanned = 0;
    rig.Analyse(AnalysisLoop::Variant::Online, stream, 501);
    const auto expected = ReferenceCount(stream, rig.settings, kRunLength);
    ASSERT_EQ(rig.sink.snapshots.size(), 3u);
    for (size_t run = 0; run < 3; ++run) {
        EXPECT_EQ(rig.sink.snapshots[run].triggers, expected[run].triggers) << run;
        EXPECT_EQ(rig.sink.snapshots[run].sumA, expected[run].sumA) << run;
    }
}

// An open-ended acquisition ends with the device's end of data: the run it closes is a run like
// the others, in the run count, the histories, the texts and the results files' line 1.
TEST(AnalysisLoop, OnlineEndOfDataCountsTheRunItCloses) {
    ScratchDirectory scratch;
    LoopRig rig;
    rig.settings.saveAnalysisResults = 1;
    rig.session.cycleTime = 1000;
    rig.session.cycles = 0;
    rig.results.runsPlanned = 0;
    rig.results.runDuration = 1000;
    ResultsFiles files(&rig.session, &rig.settings, &rig.results, ".");
    files.SetOutputFilename("Analysis.txt", ResultsFiles::kAnalysis);
    rig.Analyse(AnalysisLoop::Variant::Online,
                {Pulse(100), RunMarker(1000), Pulse(1100), RunMarker(2000), Pulse(2100),
                 Event{2500, 0, kEventEndOfData}},
                0, &files);
    EXPECT_EQ(rig.results.singlesHistory.size(), 3u);
    EXPECT_EQ(rig.results.runsDone, 3u);
    EXPECT_EQ(rig.results.runCountsTexts.size(), 3);
    QFile analysis("Analysis.txt");
    ASSERT_TRUE(analysis.open(QIODevice::ReadOnly));
    EXPECT_TRUE(analysis.readAll().startsWith("3\r\n"));
}

// A pulse of a channel the analysis does not hold stops it; in a file that is corrupt data, as
// any record no recording can hold, while a device's data stop as the analysis stops itself.
TEST(AnalysisLoop, InvalidChannelStopsTheAnalysis) {
    for (const auto variant : {AnalysisLoop::Variant::File, AnalysisLoop::Variant::FileAggregated,
                               AnalysisLoop::Variant::Online}) {
        SCOPED_TRACE(static_cast<int>(variant));
        const bool online = variant == AnalysisLoop::Variant::Online;
        LoopRig rig;
        rig.Analyse(variant, {Pulse(10), Pulse(20, 9), Pulse(30), RunMarker(100)});
        ASSERT_EQ(rig.sink.failures.size(), 1u);
        EXPECT_TRUE(rig.sink.failures[0].contains("invalid channel 9"));
        EXPECT_TRUE(rig.sink.runs.empty());
        EXPECT_EQ(rig.results.inputCorrupt, online ? 0 : 1);
        EXPECT_EQ(rig.results.stopReason.isEmpty(), !online);
    }
}

// Every PTR-32 run file is a run, so a run end right after the one before closes a run in which
// no pulse came; in a raw data file such an end (the end of the data after the last run's end)
// closes none.
TEST(AnalysisLoop, AnEmptyPtr32RunIsARun) {
    const std::vector<Event> events = {Pulse(10),  Pulse(60),  RunMarker(60), RunMarker(60),
                                       Pulse(110), Pulse(190), RunMarker(190)};
    for (const bool ptr32 : {true, false}) {
        SCOPED_TRACE(ptr32 ? "PTR-32 run files" : "raw data file");
        LoopRig rig;
        rig.results.inputFileKind = static_cast<uint8_t>(ptr32 ? InputFileKind::PTR32_RUN_FILES
                                                               : InputFileKind::RAW_DATA_FILE);
        rig.results.runsPlanned = ptr32 ? 3 : 0;
        for (const uint64_t end : {60, 60, 190})
            rig.results.runEnds.Append(end);
        rig.Analyse(AnalysisLoop::Variant::File, events);
        EXPECT_TRUE(rig.sink.failures.empty());
        const std::vector<int> runs = ptr32 ? std::vector<int>{0, 1, 2} : std::vector<int>{0, 1};
        ASSERT_EQ(rig.sink.runs, runs);
        EXPECT_EQ(rig.sink.snapshots[0].events, 2u);
        EXPECT_EQ(rig.sink.snapshots[1].events, ptr32 ? 0u : 2u);
        if (ptr32) {
            EXPECT_EQ(rig.sink.snapshots[1].triggers, 0u);
            EXPECT_EQ(rig.sink.snapshots[2].events, 2u);
            // No counting time: its rates are none, never a division by zero, and stay out
            // of the averages.
            EXPECT_EQ(rig.results.singlesHistory[1], 0.0);
            EXPECT_EQ(rig.results.runValid[1], 0);
        }
    }
}

// The histograms of RunResults, whole, as a run's end or the end of the analysis leaves them.
struct RunHistograms {
    std::vector<uint32_t> histRA, histA, groupHistRA, groupHistA;
    std::vector<double> deltaT, rossiAlpha;
    uint64_t events;
    bool operator==(const RunHistograms&) const = default;
    friend void PrintTo(const RunHistograms& run, std::ostream* out) {
        *out << "{events " << run.events << "}";
    }
    static RunHistograms Of(const RunResults& r) {
        return {r.histRA,
                r.histA,
                r.groupHistRA,
                r.groupHistA,
                r.deltaTHistogram,
                r.rossiAlphaHistogram,
                r.eventsCount.load()};
    }
};

class RunHistogramsSink : public RecordingSink {
  public:
    explicit RunHistogramsSink(const RunResults& results) : results_(results) {}
    void ShowResultsOfRun(int run) override {
        RecordingSink::ShowResultsOfRun(run);
        runs.push_back(RunHistograms::Of(results_));
    }
    std::vector<RunHistograms> runs;

  private:
    const RunResults& results_;
};

// A run's end clears only the bins in use, and keeps only those: a run that fills fewer bins
// than the one before it must show none of the earlier run's, in every histogram and variant,
// and the kept run must come back whole once a later run is left unfinished. The earlier run
// fills its time-interval bins close together, or spread over more bins than are named one by
// one.
TEST(AnalysisLoop, ALaterRunWithFewerBinsInUseShowsNothingOfAnEarlierOne) {
    constexpr uint64_t kRun = 1000000;
    using Variant = AnalysisLoop::Variant;
    const struct {
        const char* name;
        Variant variant;
        uint8_t aggregation;
        bool rossiAlpha;
    } cases[] = {
        {"file, all channels", Variant::File, 0, true},
        {"file, channels apart", Variant::File, 1, true},
        {"aggregated, Rossi-alpha", Variant::FileAggregated, 1, true},
        {"aggregated", Variant::FileAggregated, 2, false},
        {"online", Variant::Online, 1, true},
    };
    // Run 1 fills many bins: bursts over all channels, short gaps and crowded windows. Run 2
    // fills few, run 3 is left unfinished.
    std::vector<Event> crowded;
    for (uint64_t k = 0; k < 300; ++k)
        for (uint16_t channel = 1; channel <= 8; ++channel)
            crowded.push_back(Pulse(1000 + k * 300 + channel * 3u, channel));
    // Gaps of 1 to 1,300 ticks: as many time-interval bins.
    std::vector<Event> spread;
    for (uint64_t gap = 1, t = 1000; gap <= 1300; t += gap, ++gap)
        spread.push_back(Pulse(t, static_cast<uint16_t>(1 + gap % 8)));
    const struct {
        const char* name;
        const std::vector<Event>& events;
    } firstRuns[] = {{"crowded", crowded}, {"spread", spread}};
    const std::vector<Event> rest = {
        RunMarker(kRun),     Pulse(kRun + 50000, 1),     Pulse(kRun + 50005, 1),
        RunMarker(2 * kRun), Pulse(2 * kRun + 50000, 2), Pulse(2 * kRun + 50010, 3)};
    for (const auto& [firstName, firstEvents] : firstRuns)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(firstName) + ", " + c.name);
            auto analyse = [&](bool withRunOne, std::vector<RunHistograms>& runs,
                               RunHistograms& restored) {
                LoopRig rig;
                rig.settings.aggregationMode = c.aggregation;
                rig.settings.groupSize = c.aggregation == 2 ? 2 : 1;
                rig.settings.rossiAlphaOn = c.rossiAlpha ? 1 : 0;
                rig.settings.rossiAlphaWindow = 200;
                rig.settings.rossiAlphaStep = 10;
                rig.settings.UpdateRossiAlphaBins();
                rig.results.aggregationMode = c.aggregation;
                rig.results.groupSize = static_cast<uint8_t>(rig.settings.groupSize);
                rig.results.aggregatedAnalysis = c.variant == Variant::FileAggregated ? 1 : 0;
                rig.results.runsPlanned = 0;
                rig.results.runDuration = kRun;
                rig.session.cycleTime = kRun;
                rig.session.cycles = 0;
                RunHistogramsSink sink(rig.results);
                std::vector<Event> events = withRunOne ? firstEvents : std::vector<Event>{};
                events.insert(events.end(), rest.begin(), rest.end());
                AnalysisLoop loop(c.variant, rig.settings, rig.results, rig.session, nullptr, sink,
                                  rig.quit);
                loop.Feed(events);
                loop.FinishData();
                runs = sink.runs;
                ASSERT_TRUE(rig.results.RestoreCompletedRun());
                restored = RunHistograms::Of(rig.results);
            };
            std::vector<RunHistograms> runs, runsAlone;
            RunHistograms restored, restoredAlone;
            analyse(true, runs, restored);
            analyse(false, runsAlone, restoredAlone);
            ASSERT_EQ(runs.size(), 2u);
            ASSERT_EQ(runsAlone.size(), 2u);
            // Run 1 filled bins that run 2 does not: the comparison below can see stale ones.
            const RunHistograms& first = runs[0];
            EXPECT_NE(first.deltaT, runs[1].deltaT);
            EXPECT_NE(first.histRA, runs[1].histRA);
            EXPECT_NE(first.groupHistA, runs[1].groupHistA);
            if (c.rossiAlpha && c.variant != Variant::Online) {
                EXPECT_NE(first.rossiAlpha, runs[1].rossiAlpha);
            }
            EXPECT_EQ(runs[1], runsAlone[1]);
            EXPECT_EQ(restored, runs[1]);
            EXPECT_EQ(restoredAlone, runs[1]);
        }
}

} // namespace
