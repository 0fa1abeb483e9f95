// A recorded pulse train analysed end to end, through the reader and analysis threads in their
// file modes, against the same events fed straight into the analysis loop.
#include "pipeline/acqsettings.h"
#include "pipeline/analysis_thread.h"
#include "pipeline/analysisloop.h"
#include "pipeline/datareaderthread.h"
#include "pipeline/devicesession.h"
#include "pipeline/ptr32files.h"
#include "pipeline/rawdatafile.h"
#include "pipeline/resultsfiles.h"
#include "pipeline/ringbuffer.h"
#include "pipeline/runresults.h"
#include "support/scratchdirectory.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

constexpr uint64_t kRunLength = 5000000; // 50 ms
constexpr uint32_t kRuns = 3;
constexpr uint64_t kPauseThreshold = 2359224;

QCoreApplication& Application() {
    static int argc = 1;
    static char name[] = "pipeline_file_e2e_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    return application;
}

void DefaultSettings(AcqSettings& settings) {
    settings.countingMode = static_cast<uint32_t>(CountingMode::MULTIPLICITY);
    settings.multiplicityBins = 64;
    settings.preDelay = 450;
    settings.gate = 6400;
    settings.longDelay = 40000;
    settings.UpdateGateWindows();
    settings.saveAnalysisResults = 1;
    settings.saveDeltaTResults = 1;
}

// Poisson singles with bursts, 100,000 counts per second over eight channels, with an end-of-run
// marker on each run boundary. With `markerOnLastPulse` each marker instead takes the time of
// its run's last pulse, as markers read back from PTR-32 files do.
std::vector<Event> PulseTrain(bool markerOnLastPulse) {
    std::mt19937_64 random(17);
    std::exponential_distribution<double> gap(85000.0 / 1e8);
    std::exponential_distribution<double> dieAway(1.0 / 5000.0);
    std::uniform_int_distribution<int> channel(1, 8), burst(0, 16);
    std::vector<Event> pulses;
    for (double time = 10; time < static_cast<double>(kRunLength * kRuns) - 20000;) {
        time += gap(random);
        pulses.push_back({static_cast<uint64_t>(time), static_cast<uint16_t>(channel(random)), 0});
        if (burst(random) == 0)
            for (int k = 0; k < 3; ++k)
                pulses.push_back({static_cast<uint64_t>(time + dieAway(random)),
                                  static_cast<uint16_t>(channel(random)), 0});
    }
    std::sort(pulses.begin(), pulses.end(),
              [](const Event& a, const Event& b) { return a.timestamp < b.timestamp; });
    std::vector<Event> events;
    auto marker = [&](uint32_t run) {
        return Event{markerOnLastPulse ? events.back().timestamp : run * kRunLength, 0,
                     kEventEndOfRun};
    };
    uint32_t run = 1;
    for (const Event& pulse : pulses) {
        for (; run <= kRuns && pulse.timestamp >= run * kRunLength; ++run)
            events.push_back(marker(run));
        if (run > kRuns)
            break;
        events.push_back(pulse);
    }
    for (; run <= kRuns; ++run)
        events.push_back(marker(run));
    return events;
}

struct Outcome {
    std::vector<double> singles, doubles, triples;
    std::vector<uint64_t> sumsRA, sumsA;
    QByteArray analysisFile, deltaTFile;
    uint64_t analysed = 0;
};

class SumsSink : public QObject {
  public:
    SumsSink(const RunResults& results, Outcome& outcome) : results_(results), outcome_(outcome) {}
    void Record() {
        outcome_.sumsRA.push_back(results_.sumRA);
        outcome_.sumsA.push_back(results_.sumA);
    }

  private:
    const RunResults& results_;
    Outcome& outcome_;
};

QByteArray ReadAll(const QString& name) {
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void Finish(Outcome& outcome, const RunResults& results, const QString& directory) {
    outcome.singles = results.singlesHistory;
    outcome.doubles = results.doublesHistory;
    outcome.triples = results.triplesHistory;
    outcome.analysed = results.analysedEvents;
    outcome.analysisFile = ReadAll(directory + "/Analysis.txt");
    outcome.deltaTFile = ReadAll(directory + "/DeltaT.txt");
}

// The events fed straight into the file loop, with the input described as the threads see it.
Outcome AnalyseDirectly(const std::vector<Event>& events, const QString& directory,
                        uint8_t inputFileKind) {
    QDir().mkpath(directory);
    AcqSettings settings;
    DefaultSettings(settings);
    RunResults results;
    results.AllocHistograms();
    results.runsPlanned = kRuns;
    results.runDuration = inputFileKind == 1 ? 0 : kRunLength;
    results.inputFileKind = inputFileKind;
    DeviceSession session;
    session.devInfo.channels = 8;
    ResultsFiles files(&session, &settings, &results, directory);
    files.SetOutputFilename(directory + "/Analysis.txt", 0);
    files.SetOutputFilename(directory + "/DeltaT.txt", 2);
    Outcome outcome;
    struct Sink : AnalysisSink {
        explicit Sink(SumsSink& sums) : sums_(sums) {}
        void ErrorDecode(int) override {}
        void InfoMessage(int, int, const QString&) override {}
        void ShowResultsOfRun(int) override { sums_.Record(); }
        void UpdateTotalNRuns() override {}
        SumsSink& sums_;
    };
    SumsSink sums(results, outcome);
    Sink sink(sums);
    std::atomic<bool> quit{false};
    // The PTR-32 reader tells the analysis each run's end as it reads it.
    for (const Event& event : events)
        if (inputFileKind == 1 && event.flags == kEventEndOfRun)
            results.runEnds.Append(event.timestamp);
    AnalysisLoop loop(AnalysisLoop::Variant::File, settings, results, session, &files, sink, quit);
    loop.Feed(events);
    loop.FinishData();
    Finish(outcome, results, directory);
    return outcome;
}

// The recorded file through the reader and analysis threads, as the program analyses it.
Outcome AnalyseWithThreads(const QString& input, const QString& directory, uint8_t inputFileKind) {
    Application();
    QDir().mkpath(directory);
    AcqSettings settings;
    DefaultSettings(settings);
    auto results = std::make_unique<RunResults>();
    results->AllocHistograms();
    results->runsPlanned = kRuns;
    results->runDuration = inputFileKind == 1 ? 0 : kRunLength;
    results->inputFileKind = inputFileKind;
    results->channelMask = 0xFF;
    auto session = std::make_unique<DeviceSession>();
    session->devInfo.channels = 8;
    RingBuffer ring;
    ring.Init(kPackedEventSize * 100000);
    ring.InitSignals();
    Outcome outcome;

    auto* analysis = new Analysis_thread(nullptr, AnalysisMode::ANALYSE_FILE, session.get(),
                                         &settings, results.get(), &ring);
    analysis->SetOutputFilename(directory + "/Analysis.txt", 0);
    analysis->SetOutputFilename(directory + "/DeltaT.txt", 2);
    auto* reader = new DataReaderThread(nullptr, ReaderMode::BIN_FILE_TO_EVTS_BUFF, session.get(),
                                        &settings, results.get(), &ring);
    reader->SetInputFile(input);
    QObject window;
    SumsSink sums(*results, outcome);
    QPointer<DataReaderThread> readerAlive(reader);
    QPointer<Analysis_thread> analysisAlive(analysis);
    QObject::connect(reader, &DataReaderThread::CheckAnalysisStatus, &window, [&] {
        if (readerAlive)
            readerAlive->pause = results->readEvents - results->analysedEvents > kPauseThreshold;
    });
    analysis->start();
    reader->start();
    QElapsedTimer timer;
    timer.start();
    while ((readerAlive || analysisAlive) && timer.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_FALSE(readerAlive || analysisAlive) << "the threads did not end";
    Finish(outcome, *results, directory);
    return outcome;
}

void ExpectSame(const Outcome& threads, const Outcome& direct) {
    EXPECT_GT(direct.analysed, 10000u);
    EXPECT_EQ(threads.analysed, direct.analysed);
    // The per-run sums are compared through the results files' counts lines: a queued signal
    // reaches this thread after the analysis has moved on to the next run.
    EXPECT_EQ(threads.singles, direct.singles);
    EXPECT_EQ(threads.doubles, direct.doubles);
    EXPECT_EQ(threads.triples, direct.triples);
    EXPECT_EQ(direct.sumsRA.size(), kRuns);
    EXPECT_TRUE(threads.analysisFile == direct.analysisFile);
    EXPECT_TRUE(threads.deltaTFile == direct.deltaTFile);
}

TEST(PipelineFile, RawDataFileGivesTheSameResultsAsItsEvents) {
    ScratchDirectory scratch;
    const std::vector<Event> events = PulseTrain(false);
    AcqSettings settings;
    RawDataFileWriter writer;
    ASSERT_TRUE(writer.Create("train.z44", settings, 8, kRuns, kRunLength))
        << writer.errorText().toStdString();
    ASSERT_TRUE(writer.OpenForAppend());
    for (const Event& event : events)
        writer.Write(event);
    ASSERT_TRUE(writer.Close());
    ExpectSame(AnalyseWithThreads("train.z44", "threads", 0), AnalyseDirectly(events, "direct", 0));
}

TEST(PipelineFile, Ptr32RunFilesGiveTheSameResultsAsTheirEvents) {
    ScratchDirectory scratch;
    QDir().mkpath("ptr");
    // Run files keep the pulses and their run boundaries; a marker's own time is not kept, so
    // each run ends at its last pulse.
    const std::vector<Event> events = PulseTrain(true);
    Ptr32HeaderInfo info;
    info.cycleTime = kRunLength;
    info.channelMask = 0xFF;
    QString error;
    ASSERT_TRUE(CreatePtr32OutputFiles("ptr/PTR_00.bin", info, &error)) << error.toStdString();
    {
        Ptr32Writer writer(info);
        ASSERT_TRUE(writer.Open("ptr/PTR_00.bin"));
        uint32_t runsDone = 0;
        for (const Event& event : events) {
            if (event.flags == kEventEndOfRun)
                ++runsDone; // as the device loop counts a run before its marker is written
            writer.Take(event, runsDone, kRuns);
        }
        ASSERT_TRUE(writer.Close());
        ASSERT_FALSE(writer.hasErrors());
    }
    ExpectSame(AnalyseWithThreads("ptr/PTR_00.bin", "threads", 1),
               AnalyseDirectly(events, "direct", 1));
}

} // namespace
