// An attended measurement of several runs from the device simulator, read by the reader thread in
// each device mode: the online analysis, the raw data file, and the file's analysis afterwards.
#include "pipeline/analysis_thread.h"
#include "pipeline/rawdatafile.h"
#include "support/eventticks.h"
#include "support/loopbackaddress.h"
#include "support/readerharness.h"
#include "support/scratchdirectory.h"
#include "support/simulateddevice.h"

#include <QPointer>
#include <QTimer>
#include <gtest/gtest.h>

#include <bit>
#include <optional>

namespace {

constexpr uint32_t kRuns = 3;
constexpr uint32_t kTenths = 3;
constexpr uint64_t kCycleTime = uint64_t{kTenths} * 10000000;
// The main window's pause rule: the reader waits while it is more than 0.48 of the events ring
// ahead of the analysis. The ring is smaller than the program's, so that the rule can act, but
// the lead must stay above the 30,000 events a file reader holds before its first push: with
// less, the reader can pause holding the very events the analysis waits for.
constexpr uint32_t kRingEvents = 80000;
constexpr uint64_t kPauseLead = uint64_t{kRingEvents} * 48 / 100;
static_assert(kPauseLead > DataReaderThread::kFilePushThreshold + 1000);

// The sums of one run as the analysis reports it.
struct RunSnapshot {
    int run = 0;
    uint64_t events = 0;
    uint64_t triggers = 0;
    uint64_t sumRA = 0;
    uint64_t sumA = 0;
    std::vector<uint64_t> groupCounts;
    std::vector<uint32_t> histRA;
    std::vector<uint32_t> histA;
    bool operator==(const RunSnapshot&) const = default;
};

struct Analysed {
    std::vector<RunSnapshot> runs;
    std::vector<double> singles, doubles, triples;
    uint64_t analysedEvents = 0;
    uint32_t runsDone = 0;
};

void ExpectSameAnalysis(const Analysed& actual, const Analysed& expected) {
    ASSERT_EQ(actual.runs.size(), expected.runs.size());
    for (size_t k = 0; k < actual.runs.size(); ++k) {
        SCOPED_TRACE("run " + std::to_string(k));
        const RunSnapshot &a = actual.runs[k], &e = expected.runs[k];
        EXPECT_EQ(a.run, e.run);
        EXPECT_EQ(a.events, e.events);
        EXPECT_EQ(a.triggers, e.triggers);
        EXPECT_EQ(a.sumRA, e.sumRA);
        EXPECT_EQ(a.sumA, e.sumA);
        EXPECT_EQ(a.groupCounts, e.groupCounts);
        EXPECT_TRUE(a.histRA == e.histRA);
        EXPECT_TRUE(a.histA == e.histA);
    }
    EXPECT_EQ(actual.singles, expected.singles);
    EXPECT_EQ(actual.doubles, expected.doubles);
    EXPECT_EQ(actual.triples, expected.triples);
    EXPECT_EQ(actual.analysedEvents, expected.analysedEvents);
    EXPECT_EQ(actual.runsDone, expected.runsDone);
}

// The analysis counts every group with the same settings; only the records differ.
void MultiplicitySettings(AcqSettings& settings) {
    settings.countingMode = static_cast<uint32_t>(CountingMode::MULTIPLICITY);
    settings.multiplicityBins = 64;
    settings.UpdateGateWindows();
    settings.saveAnalysisResults = 0;
    settings.saveDeltaTResults = 0;
}

// Plays the main window for one reader and, when there is one, one analysis: the stop request
// stops the device and ends the acquisition, the pause rule answers the reader, the 500 ms end
// check quits the reader once the acquisition and the device are done, and the 1000 ms analysis
// poll quits the analysis once the reader has finished and the analysis has passed its count.
class WindowStandIn {
  public:
    WindowStandIn(ReaderRecords& records, DataReaderThread* reader, Analysis_thread* analysis)
        : records_(records), reader_(reader), analysis_(analysis) {
        QObject::connect(reader, &DataReaderThread::SWAcqSTOP, &window_, [this] {
            ++stops;
            stopResults.push_back(QUORSR_SendCommand(records_.session.handle, 1, nullptr));
            records_.session.acquisitionActive = 0;
            records_.session.acquisitionStatus = 0;
        });
        QObject::connect(reader, &DataReaderThread::CheckAnalysisStatus, &window_, [this] {
            if (!reader_)
                return;
            const uint64_t read = records_.results.readEvents,
                           done = records_.results.analysedEvents;
            const bool behind = analysis_ && read > done && read - done > kPauseLead;
            pauses += behind && reader_->pause == 0 ? 1 : 0;
            reader_->pause = behind ? 1 : 0;
        });
        QObject::connect(reader, &QThread::finished, &window_, [this] {
            records_.results.readerFinished = 1;
            readEventsShown = records_.results.readEvents;
        });
        QObject::connect(reader, &DataReaderThread::InfoMessage, &window_,
                         [this](int, int type, const QString& message) {
                             if (type != 0)
                                 errors << message;
                         });
        if (analysis != nullptr) {
            QObject::connect(analysis, &Analysis_thread::InfoMessage, &window_,
                             [this](int, int type, const QString& message) {
                                 if (type != 0)
                                     errors << message;
                             });
        }
    }

    // The threads in the main window's order, the device's start command after both.
    bool Acquire(int timeoutMs) {
        if (analysis_)
            analysis_->start();
        reader_->start();
        EXPECT_EQ(QUORSR_SendCommand(records_.session.handle, 0, nullptr), QUORSR_OK);
        QTimer endCheck;
        QObject::connect(&endCheck, &QTimer::timeout, &window_, [&] {
            if (records_.session.acquisitionActive == 0 && records_.session.deviceAcquiring == 0) {
                endCheck.stop();
                if (reader_)
                    reader_->Quit();
            }
        });
        endCheck.start(500);
        QTimer analysisPoll;
        QObject::connect(&analysisPoll, &QTimer::timeout, &window_, [&] {
            if (analysis_ && records_.results.readerFinished != 0 &&
                records_.results.analysedEvents > readEventsShown)
                analysis_->Quit();
        });
        analysisPoll.start(1000);
        return Wait(timeoutMs);
    }

    // A file analysis: the reader first; both end by themselves at the end of the file's data.
    bool AnalyseFile(int timeoutMs) {
        reader_->start();
        analysis_->start();
        return Wait(timeoutMs);
    }

    int stops = 0;
    std::vector<int> stopResults;
    int pauses = 0;
    QStringList errors;

  private:
    bool Wait(int timeoutMs) {
        const bool ended = WaitForEnd(timeoutMs);
        if (!ended) {
            ADD_FAILURE() << "threads still running: reader " << bool(reader_) << ", analysis "
                          << bool(analysis_) << ", read " << records_.results.readEvents
                          << ", analysed " << records_.results.analysedEvents << ", paused "
                          << (reader_ && reader_->pause != 0);
            // Threads still running would outlive the records they borrow.
            if (reader_)
                reader_->Quit();
            if (analysis_)
                analysis_->Quit();
            WaitForEnd(10000);
        }
        return ended;
    }
    bool WaitForEnd(int timeoutMs) {
        QElapsedTimer timer;
        timer.start();
        EventTicks ticks;
        while ((reader_ || analysis_) && timer.elapsed() < timeoutMs) {
            ticks.Next();
        }
        return !reader_ && !analysis_;
    }

    ReaderRecords& records_;
    QPointer<DataReaderThread> reader_;
    QPointer<Analysis_thread> analysis_;
    uint64_t readEventsShown = 0;
    QObject window_;
};

// Takes each run's sums when the analysis reports the run, on the analysis thread itself, before
// they are cleared for the next run.
void SnapshotRuns(Analysis_thread* analysis, RunResults& results, Analysed& analysed,
                  QObject& context) {
    QObject::connect(
        analysis, &Analysis_thread::ShowResultsOfRun, &context,
        [&results, &analysed](int run) {
            analysed.runs.push_back(RunSnapshot{run, results.eventsCount, results.triggers,
                                                results.sumRA, results.sumA, results.groupCounts,
                                                results.histRA, results.histA});
        },
        Qt::DirectConnection);
}

void TakeHistories(const RunResults& results, Analysed& analysed) {
    analysed.singles = results.singlesHistory;
    analysed.doubles = results.doublesHistory;
    analysed.triples = results.triplesHistory;
    analysed.analysedEvents = results.analysedEvents;
    analysed.runsDone = results.runsDone;
}

std::vector<Event> ReadRawFile(const QString& name, RawDataHeader& header) {
    RawDataFileReader reader(name);
    std::vector<Event> events;
    EXPECT_TRUE(reader.Open()) << reader.errorText().toStdString();
    while (reader.Read(events, 100000) == RawReadStatus::More) {
    }
    header = reader.header();
    return events;
}

// The written file analysed as the main window starts a file analysis: the records set from the
// file's header, the reader in its file mode, the analysis of a file of all channels together.
Analysed AnalyseFile(const QString& name, const AcqSettings& settings) {
    Analysed analysed;
    RawDataHeader header;
    {
        RawDataFileReader reader(name);
        EXPECT_TRUE(reader.Open()) << reader.errorText().toStdString();
        header = reader.header();
    }
    ReaderRecords records(kRingEvents);
    records.settings = settings;
    RunResults& results = records.results;
    results.inputFileKind = static_cast<uint8_t>(InputFileKind::RAW_DATA_FILE);
    results.runDuration = static_cast<uint64_t>(header.runDuration);
    results.runsPlanned = static_cast<uint32_t>(header.runs);
    results.aggregationMode = header.aggregationMode;
    results.fileGroupChannel = -1;
    results.groupSize = header.groupSize == 0 ? 1 : header.groupSize;
    results.channelMask = header.channelMask;
    results.fileOperatingMode = header.operatingMode;
    results.groupMask = header.groupMask;
    results.aggregatedAnalysis = 0;
    results.groupStats = 0;
    records.session.devInfo.channels =
        static_cast<uint32_t>(std::popcount(header.channelMask & 0xFFu));
    records.session.acquisitionStatus = 1;
    results.readerFinished = 0;

    auto* analysis = new Analysis_thread(AnalysisMode::ANALYSE_FILE, &records.session,
                                         &records.settings, &results, &records.ring);
    analysis->SetInputFile(name);
    auto* reader = new DataReaderThread(ReaderMode::BIN_FILE_TO_EVTS_BUFF, &records.session,
                                        &records.settings, &results, &records.ring);
    reader->SetInputFile(name);
    QObject context;
    SnapshotRuns(analysis, results, analysed, context);
    WindowStandIn window(records, reader, analysis);
    EXPECT_TRUE(window.AnalyseFile(60000));
    EXPECT_EQ(window.errors, QStringList{});
    TakeHistories(results, analysed);
    return analysed;
}

TEST(PipelineDeviceAttended, EveryPulseIsWrittenAndAnalysedOnceAndTheFileAnalysesAlike) {
    struct Case {
        ReaderMode mode;
        bool online;
        bool toFile;
    };
    const Case cases[] = {{ReaderMode::DECODE_RAW_TO_EVTS_BUFF, true, false},
                          {ReaderMode::DECODE_RAW_TO_FILE, false, true},
                          {ReaderMode::DECODE_RAW_TO_EVTS_BUFF_AND_FILE, true, true}};
    SimulatedDevice device(FreeLoopbackAddress());
    ASSERT_TRUE(device.Started());
    ASSERT_EQ(device.Open(), QUORSR_OK);
    // About 50,000 counts per second, a fifth of them in correlated bursts; the same seed
    // every time, so that each acquisition sends the same pulses.
    devsim::PulseTrain train;
    train.singlesRate = 40000;
    train.burstRate = 2500;
    train.burstMean = 3;
    device.simulator->SetPulseTrain(train);
    device.simulator->SetPace(0);
    uint8_t attended = 0;
    uint32_t tenths = kTenths, cycles = kRuns;
    ASSERT_EQ(QUORSR_SetParameter(device.handle, 1, &attended), QUORSR_OK);
    ASSERT_EQ(QUORSR_SetParameter(device.handle, 4, &tenths), QUORSR_OK);
    ASSERT_EQ(QUORSR_SetParameter(device.handle, 5, &cycles), QUORSR_OK);

    std::optional<std::vector<devsim::SentEvent>> firstSent;
    std::optional<Analysed> firstAnalysed; // every analysis of the same pulses must agree
    for (const Case& c : cases) {
        SCOPED_TRACE(ReaderModeName(c.mode));
        ScratchDirectory scratch;
        const QString rawName = QString::fromStdString((scratch.path() / "raw.z44").string());
        ReaderRecords records(kRingEvents);
        AcqSettings& settings = records.settings;
        MultiplicitySettings(settings);
        settings.onlineAnalysis = c.online ? 1 : 0;
        settings.saveRawData = c.toFile ? 1 : 0;
        DeviceSession& session = records.session;
        session.handle = device.handle;
        session.cycleTime = kCycleTime;
        session.cycles = kRuns;
        session.acquisitionActive = 1;
        session.deviceAcquiring = 1;
        session.acquisitionStatus = 1;
        RunResults& results = records.results;
        results.endOfData = 0;
        results.deviceError = 0;

        Analysed online;
        QObject context;
        Analysis_thread* analysis = nullptr;
        if (c.online) {
            results.aggregationMode = settings.aggregationMode;
            results.readerFinished = 0;
            results.groupSize = static_cast<uint8_t>(settings.groupSize);
            results.runsPlanned = session.cycles;
            results.channelMask = settings.channelEnableMask;
            results.groupMask = settings.groupMask;
            analysis = new Analysis_thread(AnalysisMode::ANALYSE_ONLINE_DATA, &session, &settings,
                                           &results, &records.ring);
            SnapshotRuns(analysis, results, online, context);
        } else {
            results.Clear(settings);
        }
        auto* reader = new DataReaderThread(c.mode, &session, &settings, &results, &records.ring);
        reader->saveToFile = settings.saveRawData;
        if (c.toFile)
            reader->InitOutputFiles(rawName);
        results.readEvents = 0;
        WindowStandIn window(records, reader, analysis);
        ASSERT_TRUE(window.Acquire(60000));
        EXPECT_EQ(window.errors, QStringList{});
        // One stop, accepted or found with nothing left to stop: the device ends by itself after
        // its last run, which the run limit's stop may come after.
        ASSERT_EQ(window.stopResults.size(), 1u);
        EXPECT_TRUE(window.stopResults[0] == QUORSR_OK ||
                    window.stopResults[0] == QUORSR_ERR_DEVICE_27)
            << window.stopResults[0];

        const std::vector<devsim::SentEvent> sent = device.simulator->SentEvents();
        std::vector<Event> sentPulses;
        for (const devsim::SentEvent& event : sent)
            if (event.flags == 0)
                sentPulses.push_back(Event{event.time, event.channel, 0});
        ASSERT_GT(sentPulses.size(), 40000u);
        ASSERT_EQ(sent.back().flags, kEventEndOfData);
        if (firstSent)
            ASSERT_TRUE(sent == *firstSent) << "the simulator sent other pulses this time";
        else
            firstSent = sent;
        EXPECT_EQ(results.readEvents, sentPulses.size());
        EXPECT_EQ(results.readerFinished, 1);

        if (c.online) {
            TakeHistories(results, online);
            EXPECT_EQ(online.analysedEvents, sentPulses.size());
            EXPECT_EQ(online.runsDone, kRuns);
            uint64_t perRun = 0;
            std::vector<int> runs;
            for (const RunSnapshot& run : online.runs) {
                perRun += run.events;
                runs.push_back(run.run);
            }
            EXPECT_EQ(perRun, sentPulses.size());
            EXPECT_EQ(runs, (std::vector<int>{0, 1, 2}));
            EXPECT_EQ(online.doubles.size(), kRuns);
            if (firstAnalysed)
                ExpectSameAnalysis(online, *firstAnalysed);
            else
                firstAnalysed = online;
        } else {
            EXPECT_EQ(results.runsDone, kRuns);
        }

        if (c.toFile) {
            RawDataHeader header;
            const std::vector<Event> written = ReadRawFile(rawName, header);
            EXPECT_EQ(header.runs, int32_t{kRuns});
            EXPECT_EQ(header.runDuration, int64_t(kCycleTime));
            EXPECT_EQ(header.channelMask, settings.channelEnableMask);
            std::vector<Event> writtenPulses;
            int markers = 0;
            for (const Event& event : written) {
                if (event.flags == 0)
                    writtenPulses.push_back(event);
                markers += event.flags == kEventEndOfRun ? 1 : 0;
            }
            EXPECT_TRUE(writtenPulses == sentPulses);
            EXPECT_EQ(writtenPulses.size(), sentPulses.size());
            EXPECT_EQ(markers, int{kRuns});
            ASSERT_GE(written.size(), 2u);
            EXPECT_EQ(written[written.size() - 2], (Event{kRuns * kCycleTime, 0, kEventEndOfData}));
            EXPECT_EQ(written.back(), (Event{kRuns * kCycleTime, 0, kEventEndOfRun}));

            const Analysed fromFile = AnalyseFile(rawName, settings);
            EXPECT_EQ(fromFile.analysedEvents, sentPulses.size());
            if (firstAnalysed)
                ExpectSameAnalysis(fromFile, *firstAnalysed);
            else
                firstAnalysed = fromFile;
        }
    }
}

} // namespace
