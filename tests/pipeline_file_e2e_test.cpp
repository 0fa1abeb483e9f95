// A recorded pulse train analysed end to end, through the reader and analysis threads in their
// file modes, against the same events fed straight into the analysis loop; and the two threads
// ending together however the analysis ends.
#include "pipeline/acqsettings.h"
#include "pipeline/analysis_thread.h"
#include "pipeline/analysisloop.h"
#include "pipeline/datareaderthread.h"
#include "pipeline/devicesession.h"
#include "pipeline/fileanalysisinput.h"
#include "pipeline/pipelinelimits.h"
#include "pipeline/ptr32files.h"
#include "pipeline/rawdatafile.h"
#include "pipeline/resultsfiles.h"
#include "pipeline/ringbuffer.h"
#include "pipeline/runresults.h"
#include "support/eventticks.h"
#include "support/scratchdirectory.h"
#include "support/timebounds.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <gtest/gtest.h>

#include <QStringList>

#include <algorithm>
#include <random>
#include <thread>

namespace {

constexpr uint64_t kRunLength = 5000000; // 50 ms
constexpr uint32_t kRuns = 3;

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

    auto* analysis = new Analysis_thread(AnalysisMode::ANALYSE_FILE, session.get(), &settings,
                                         results.get(), &ring);
    analysis->SetOutputFilename(directory + "/Analysis.txt", 0);
    analysis->SetOutputFilename(directory + "/DeltaT.txt", 2);
    auto* reader = new DataReaderThread(ReaderMode::BIN_FILE_TO_EVTS_BUFF, session.get(), &settings,
                                        results.get(), &ring);
    reader->SetInputFile(input);
    QObject window;
    SumsSink sums(*results, outcome);
    QPointer<DataReaderThread> readerAlive(reader);
    QPointer<Analysis_thread> analysisAlive(analysis);
    QObject::connect(reader, &DataReaderThread::CheckAnalysisStatus, &window, [&] {
        if (readerAlive)
            readerAlive->pause = results->readEvents - results->analysedEvents > kReaderPauseLead;
    });
    analysis->start();
    reader->start();
    QElapsedTimer timer;
    timer.start();
    EventTicks ticks;
    while ((readerAlive || analysisAlive) && timer.elapsed() < 60000) {
        ticks.Next();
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

// The reader and analysis threads of a file analysis end together however the analysis ends:
// an analysis that stops early (an invalid channel, the planned runs done) releases a reader
// waiting for room in the ring, and a quit alone ends a reader that nothing drains. The files
// hold far more events than the ring, in runs of kRunPulses pulses 100 ticks apart.
constexpr uint32_t kRingEvents = 40000;
constexpr uint32_t kStopRuns = 5;
constexpr uint32_t kRunPulses = 60000;
constexpr uint64_t kStopRunLength = uint64_t{kRunPulses} * 100;
// A thread told to end (a quit, or the analysis' end) ends at once once woken; the bound is many
// times that, so that only a thread that is not woken fails it on a busy machine.
constexpr qint64 kEndWithinMs = ScaledMs(5000);
constexpr qint64 kGiveUpMs = 4 * kEndWithinMs;

// The pulses of kStopRuns runs with a marker at each run's end; the pulse at `badPulse` (counted
// from 0) has channel 9 when it is below the pulse count.
std::vector<Event> Train(uint64_t badPulse) {
    std::vector<Event> events;
    uint64_t pulse = 0;
    for (uint32_t run = 1; run <= kStopRuns; ++run) {
        for (uint32_t k = 0; k < kRunPulses; ++k, ++pulse)
            events.push_back(Event{
                pulse * 100 + 50, static_cast<uint16_t>(pulse == badPulse ? 9 : pulse % 8 + 1), 0});
        events.push_back(Event{run * kStopRunLength, 0, kEventEndOfRun});
    }
    return events;
}

void WriteRawDataFile(const QString& name, const std::vector<Event>& events) {
    AcqSettings settings;
    RawDataFileWriter writer;
    ASSERT_TRUE(writer.Create(name, settings, 8, kStopRuns, kStopRunLength))
        << writer.errorText().toStdString();
    ASSERT_TRUE(writer.OpenForAppend());
    for (const Event& event : events)
        writer.Write(event);
    ASSERT_TRUE(writer.Close());
}

// One PTR-32 run file of the whole train: the channel bytes go through as they are.
void WritePtr32File(const QString& name, const std::vector<Event>& events) {
    Ptr32HeaderInfo info;
    info.channelMask = 0xFF;
    QString error;
    ASSERT_TRUE(CreatePtr32OutputFiles(name, info, &error)) << error.toStdString();
    Ptr32Writer writer(info);
    ASSERT_TRUE(writer.Open(name));
    for (const Event& event : events)
        if (event.flags == 0)
            writer.Take(event, 0, 1);
    ASSERT_TRUE(writer.Close());
}

struct Pipeline {
    Pipeline() {
        Application();
        settings.countingMode = static_cast<uint32_t>(CountingMode::MULTIPLICITY);
        settings.multiplicityBins = 64;
        settings.preDelay = 450;
        settings.gate = 6400;
        settings.longDelay = 40000;
        settings.UpdateGateWindows();
        results.AllocHistograms();
        results.channelMask = 0xFF;
        session.devInfo.channels = 8;
        ring.Init(kPackedEventSize * kRingEvents);
        ring.InitSignals();
        clock.start();
    }

    DataReaderThread* MakeReader(const QString& input,
                                 ReaderMode mode = ReaderMode::BIN_FILE_TO_EVTS_BUFF) {
        reader = new DataReaderThread(mode, &session, &settings, &results, &ring);
        reader->SetInputFile(input);
        readerAlive = reader;
        QObject::connect(reader, &DataReaderThread::InfoMessage, &window,
                         [this](int, int, const QString& text) { readerMessages << text; });
        return reader;
    }

    Analysis_thread* MakeAnalysis() {
        analysis =
            new Analysis_thread(AnalysisMode::ANALYSE_FILE, &session, &settings, &results, &ring);
        analysis->SetOutputFilename("Analysis.txt", 0);
        analysisAlive = analysis;
        QObject::connect(analysis, &Analysis_thread::InfoMessage, &window,
                         [this](int, int, const QString& text) { analysisMessages << text; });
        return analysis;
    }

    // Runs the event loop until both threads are gone or `until` ms have passed, noting when
    // each one was gone (deleted once it finished); both are noted alike, so their difference
    // holds.
    bool WaitForThreads(qint64 until) {
        EventTicks ticks;
        for (;;) {
            ticks.Next();
            if (reader != nullptr && !readerAlive && readerEnd < 0)
                readerEnd = clock.elapsed();
            if (analysis != nullptr && !analysisAlive && analysisEnd < 0)
                analysisEnd = clock.elapsed();
            if ((!readerAlive && !analysisAlive) || clock.elapsed() >= until)
                break;
        }
        QCoreApplication::processEvents();
        return !readerAlive && !analysisAlive;
    }

    // After a failure: drains the ring until the threads are gone, so the test still ends.
    void DrainToTheEnd() {
        if (analysisAlive)
            analysis->Quit();
        EventTicks ticks;
        while ((readerAlive || analysisAlive) && clock.elapsed() < kGiveUpMs * 2) {
            RingRegion r1, r2;
            ring.ReadRegions(r1, r2);
            ring.ConsumeAll(r1, r2);
            ticks.Next();
        }
    }

    AcqSettings settings;
    RunResults results;
    DeviceSession session;
    RingBuffer ring;
    QObject window;
    QElapsedTimer clock;
    DataReaderThread* reader = nullptr;
    Analysis_thread* analysis = nullptr;
    QPointer<DataReaderThread> readerAlive;
    QPointer<Analysis_thread> analysisAlive;
    qint64 readerEnd = -1;
    qint64 analysisEnd = -1;
    QStringList readerMessages;
    QStringList analysisMessages;
};

bool AnyContains(const QStringList& texts, const QString& part) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const QString& text) { return text.contains(part); });
}

TEST(PipelineStop, ReaderEndsSoonAfterAnAnalysisThatStoppedEarly) {
    struct Case {
        const char* name;
        bool ptr32;
        uint64_t badPulse;       // pulse with channel 9 (none when beyond the train)
        uint32_t runsPlanned;    // fewer than the file holds: the analysis ends before the data
        const char* analysisEnd; // in the analysis' messages
    };
    const Case cases[] = {
        {"raw data file, channel 9 early", false, 100, kStopRuns, "invalid channel 9"},
        {"raw data file, more runs than planned", false, UINT64_MAX, 1, "Analysed"},
        {"PTR-32 file, channel byte 8 early", true, 100, 1, "invalid channel 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory scratch;
        const QString input = c.ptr32 ? "PTR.bin" : "train.z44";
        if (c.ptr32)
            WritePtr32File(input, Train(c.badPulse));
        else
            WriteRawDataFile(input, Train(c.badPulse));
        Pipeline pipeline;
        pipeline.results.runsPlanned = c.runsPlanned;
        pipeline.results.runDuration = c.ptr32 ? 0 : kStopRunLength;
        pipeline.results.inputFileKind = c.ptr32 ? 1 : 0;
        pipeline.MakeAnalysis()->start();
        pipeline.MakeReader(input)->start();

        const bool ended = pipeline.WaitForThreads(kGiveUpMs);
        EXPECT_TRUE(ended) << "the threads did not end";
        if (!ended) {
            pipeline.DrainToTheEnd();
            continue;
        }
        EXPECT_GE(pipeline.analysisEnd, 0);
        EXPECT_LT(pipeline.readerEnd - pipeline.analysisEnd, kEndWithinMs);
        EXPECT_EQ(pipeline.results.readerFinished.load(), 1);
        EXPECT_TRUE(AnyContains(pipeline.analysisMessages, c.analysisEnd))
            << pipeline.analysisMessages.join(" | ").toStdString();
        // The reader says what it read and the analysis never saw.
        const uint64_t read = pipeline.results.readEvents;
        const uint64_t analysed = pipeline.results.analysedEvents;
        EXPECT_LT(read, uint64_t{kStopRuns} * kRunPulses) << "the reader stopped early";
        EXPECT_TRUE(AnyContains(pipeline.readerMessages,
                                QString("Analysis ended before the reader: %1 of %2 pulses read "
                                        "were not analysed. Reading stopped before the end")
                                    .arg(read - analysed)
                                    .arg(read)))
            << pipeline.readerMessages.join(" | ").toStdString();
    }
}

// As file_analysis analyses a file, with the file shortened between its header's read and the
// threads' start: the reader compares where the file ended with the size the header's read took
// and tells that it was not read whole; the runs before the cut stay, the run it cut short is
// not kept.
TEST(PipelineFile, AnInputShortenedAfterItsHeaderWasReadKeepsOnlyTheRunsBeforeTheCut) {
    ScratchDirectory scratch;
    WriteRawDataFile("train.z44", Train(UINT64_MAX));
    Pipeline pipeline;
    const InputFileHeader input = ReadInputFileHeader("train.z44", pipeline.settings.windowSpan);
    ASSERT_FALSE(input.refusal.Refused()) << input.refusal.text.toStdString();
    pipeline.session.devInfo.channels = StoreInputFileHeader(input, pipeline.results);
    const qint64 whole = QFile("train.z44").size();
    const qint64 cut = RawDataHeader::kSize + 12 * (2 * (kRunPulses + 1) + 100); // in run 3
    ASSERT_TRUE(QFile::resize("train.z44", cut));
    pipeline.MakeAnalysis()->start();
    pipeline.MakeReader("train.z44")->start();
    const bool ended = pipeline.WaitForThreads(kGiveUpMs);
    if (!ended)
        pipeline.DrainToTheEnd();
    ASSERT_TRUE(ended) << "the threads did not end";
    const QString message = QString("Raw data file train.z44 ends after %1 bytes, before the %2 "
                                    "bytes it had when the analysis began.")
                                .arg(cut)
                                .arg(whole);
    EXPECT_TRUE(pipeline.readerMessages.contains(message))
        << pipeline.readerMessages.join(" | ").toStdString();
    EXPECT_EQ(pipeline.results.inputNotReadWhole, message);
    EXPECT_EQ(pipeline.results.inputCorrupt, 0);
    EXPECT_EQ(pipeline.results.runsDone, 2u);
    EXPECT_TRUE(ReadAll("Analysis.txt").startsWith("2\r\n"));
}

// Nothing takes the events: the reader waits for room in a full ring until Quit wakes it.
TEST(PipelineStop, QuitAloneEndsAReaderWaitingOnAFullRing) {
    ScratchDirectory scratch;
    WriteRawDataFile("train.z44", Train(UINT64_MAX));
    Pipeline pipeline;
    pipeline.results.runsPlanned = kStopRuns;
    pipeline.results.runDuration = kStopRunLength;
    pipeline.MakeReader("train.z44")->start();

    // The first push fills the ring past the room for a second one.
    while (pipeline.ring.FreeBytes() >= DataReaderThread::kFilePushThreshold * kPackedEventSize &&
           pipeline.clock.elapsed() < kGiveUpMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(pipeline.readerAlive);
    EXPECT_EQ(pipeline.results.readerFinished.load(), 0) << "waits for room";

    const qint64 quitAt = pipeline.clock.elapsed();
    pipeline.reader->Quit();
    const bool ended = pipeline.WaitForThreads(quitAt + kGiveUpMs);
    EXPECT_TRUE(ended) << "the reader did not end";
    if (!ended) {
        pipeline.DrainToTheEnd();
        return;
    }
    EXPECT_GE(pipeline.readerEnd, 0);
    EXPECT_LT(pipeline.readerEnd - quitAt, kEndWithinMs);
    EXPECT_EQ(pipeline.results.readerFinished.load(), 1);
    EXPECT_FALSE(AnyContains(pipeline.readerMessages, "Error getting ringbuffer write pointers"))
        << pipeline.readerMessages.join(" | ").toStdString();
}

// A file the device recorded holds its words and no run ends: the reader cuts the runs by the
// header's run time while the analysis counts them. Three runs of 1000 ticks, 29 pulses 100
// ticks apart, analysed again and again, come out whole and alike every time.
QByteArray DeviceWordFile(int32_t runs, int64_t runDuration, const std::vector<uint32_t>& words) {
    RawDataHeader header;
    header.operatingMode = RawDataHeader::kDeviceOperatingMode;
    header.runs = runs;
    header.runDuration = runDuration;
    header.channelMask = 0xFF;
    QByteArray bytes = header.ToBytes(RawFileKind::DeviceWords);
    for (uint32_t word : words)
        for (int i = 0; i < 4; ++i)
            bytes.append(static_cast<char>(word >> (8 * i)));
    return bytes;
}

// A pulse of `channel` `delta` ticks after the word before.
uint32_t PulseWord(uint32_t delta, uint16_t channel) {
    return 0x08000000u | uint32_t(channel - 1) << 23 | delta;
}

struct WordFileOutcome {
    uint32_t runsDone = 0;
    std::vector<double> singles, doubles, triples;
    QByteArray analysisFile;
    bool operator==(const WordFileOutcome&) const = default;
};

TEST(PipelineDeviceWords, EveryAnalysisOfTheSameFileGivesItsRunsAlike) {
    constexpr uint32_t kWordRuns = 3;
    constexpr uint64_t kWordRunLength = 1000;
    constexpr int kAnalyses = 30;
    ScratchDirectory scratch;
    std::vector<uint32_t> words;
    for (uint32_t k = 0; k < 29; ++k)
        words.push_back(PulseWord(100, static_cast<uint16_t>(k % 8 + 1)));
    QFile file("words.z44");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(DeviceWordFile(kWordRuns, kWordRunLength, words));
    file.close();

    std::vector<WordFileOutcome> outcomes;
    for (int analysis = 0; analysis < kAnalyses; ++analysis) {
        Pipeline pipeline;
        pipeline.settings.preDelay = 4;
        pipeline.settings.gate = 16;
        pipeline.settings.longDelay = 200;
        pipeline.settings.UpdateGateWindows();
        pipeline.results.runsPlanned = kWordRuns;
        pipeline.results.runDuration = kWordRunLength;
        pipeline.results.fileOperatingMode = RawDataHeader::kDeviceOperatingMode;
        QFile::remove("Analysis.txt");
        pipeline.MakeAnalysis()->start();
        pipeline.MakeReader("words.z44", ReaderMode::DECODE_BIN_FILE_TO_EVTS_BUFF)->start();
        const bool ended = pipeline.WaitForThreads(kGiveUpMs);
        ASSERT_TRUE(ended) << "the threads did not end";
        WordFileOutcome outcome;
        outcome.runsDone = pipeline.results.runsDone;
        outcome.singles = pipeline.results.singlesHistory;
        outcome.doubles = pipeline.results.doublesHistory;
        outcome.triples = pipeline.results.triplesHistory;
        outcome.analysisFile = ReadAll("Analysis.txt");
        outcomes.push_back(outcome);
    }
    EXPECT_EQ(outcomes[0].runsDone, kWordRuns);
    ASSERT_EQ(outcomes[0].singles.size(), kWordRuns);
    for (double singles : outcomes[0].singles)
        EXPECT_GT(singles, 0.0);
    for (int analysis = 1; analysis < kAnalyses; ++analysis)
        EXPECT_TRUE(outcomes[analysis] == outcomes[0]) << "analysis " << analysis + 1;
}

} // namespace
