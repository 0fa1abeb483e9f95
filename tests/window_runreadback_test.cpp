// Plot run read-back headless: the runs of a real file analysis read again from the results
// files it wrote, against the histograms the analysis held when it wrote them; then results
// files that are missing, stopped short or not results files at all, which must give their
// "Plot error" box and leave the histograms as they were.
#include "pipeline/analysis_thread.h"
#include "pipeline/datareaderthread.h"
#include "pipeline/pipelinelimits.h"
#include "pipeline/rawdatafile.h"
#include "pipeline/resultsfiles.h"
#include "pipeline/ringbuffer.h"
#include "shiftregister.h"
#include "support/windowfixture.h"
#include "ui_shiftregister.h"

#include <QDir>
#include <QFile>
#include <QPointer>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <random>
#include <vector>

namespace {

// A fixture owns one ShiftRegister window whose three output line edits point into a results
// folder. AnalyseFile records a seeded pulse train to a raw file and runs a DataReaderThread and
// an Analysis_thread on their own settings, results and ring buffer. A direct-connected
// ShowResultsOfRun slot copies each run's histograms before the next run clears them. The window's
// results then get the same aggregation layout and the folder's files are marked as written, so
// the window's LoadRunData reads those files back. The failure tests build results files by hand,
// preset every histogram and count field, and check that LoadRunData returns -1 and changes none
// of them; AdoptFolder must run after files are written and before each load.
constexpr uint64_t kRunLength = 1000000; // 10 ms
// Four runs, so a read of run 2 or 3 can be checked against a file cut after two runs.
constexpr uint32_t kRuns = 4;
// Multiplicity bins the analysis fills; the read-back compares only this many entries of each
// kMultiplicityBins-wide block.
constexpr uint16_t kBins = 64;

// Byte values of the aggregation modes, as RunResults::aggregationMode and
// Aggregation::aggregation hold them.
constexpr uint8_t kAll = static_cast<uint8_t>(AggregationMode::ALL);
constexpr uint8_t kIndividual = static_cast<uint8_t>(AggregationMode::INDIVIDUAL);
constexpr uint8_t kGrouped = static_cast<uint8_t>(AggregationMode::GROUPED);

// How a file is analysed: the aggregation chosen for it, as the aggregation dialog leaves it.
struct Aggregation {
    uint8_t aggregation = kAll;
    // Channels per group; with eight channels a size of 2 gives groups 1 to 4.
    uint8_t groupSize = 1;
    // Nonzero makes AnalyseFile start the analysis in ANALYSE_FILE_COMPLEX mode instead of
    // ANALYSE_FILE, and is copied to RunResults::aggregatedAnalysis.
    uint8_t aggregated = 0;
};

// Multiplicity counting with Rossi-alpha on and both save flags set, so an analysis writes all
// three results files; each Update call comes after the fields it derives from are set.
void Configure(AcqSettings& settings) {
    settings.countingMode = static_cast<uint32_t>(CountingMode::MULTIPLICITY);
    settings.multiplicityBins = kBins;
    settings.preDelay = 450;
    settings.gate = 6400;
    settings.longDelay = 20000;
    settings.UpdateGateWindows();
    settings.rossiAlphaOn = 1;
    settings.rossiAlphaWindow = 3000;
    settings.rossiAlphaStep = 100;
    settings.UpdateRossiAlphaBins();
    settings.saveAnalysisResults = 1;
    settings.saveDeltaTResults = 1;
}

// Used for the workers' results and again for the window's, so writer and reader index the same
// blocks; per-group statistics are on for every mode but ALL.
void Configure(RunResults& results, const Aggregation& setup) {
    results.runsPlanned = kRuns;
    results.runDuration = kRunLength;
    results.inputFileKind = 0;
    // One mask bit per channel for the eight channels; the failure cases clear bits to get "No
    // data" boxes.
    results.channelMask = 0xFF;
    results.groupMask = 0xFFFF;
    results.fileGroupChannel = -1;
    results.aggregationMode = setup.aggregation;
    results.groupSize = setup.groupSize;
    results.aggregatedAnalysis = setup.aggregated;
    results.groupStats = setup.aggregation != kAll;
}

// Poisson pulses over eight channels with short bursts, about 1,300 a run, and a marker at
// each run's end.
std::vector<Event> PulseTrain() {
    // Fixed seed, so every test run analyses the same train and the sums compared stay the same.
    std::mt19937_64 random(29);
    // Mean gap of 900 time units, about 1,111 primary pulses in each 1,000,000-unit run.
    std::exponential_distribution<double> gap(1.0 / 900.0);
    std::exponential_distribution<double> dieAway(1.0 / 800.0);
    std::uniform_int_distribution<int> channel(1, 8), burst(0, 5);
    std::vector<Event> pulses;
    // Primaries stop 5000 units before the last run's end; followers may still land later and are
    // dropped below.
    for (double time = 10; time < static_cast<double>(kRunLength * kRuns) - 5000;) {
        time += gap(random);
        const auto ch = static_cast<uint16_t>(channel(random));
        pulses.push_back({static_cast<uint64_t>(time), ch, 0});
        // One pulse in six gets three followers on its channel, spread by a mean 800-unit
        // die-away; these correlated pulses give the coincidences the read-back requires.
        if (burst(random) == 0)
            for (int k = 0; k < 3; ++k)
                pulses.push_back({static_cast<uint64_t>(time + dieAway(random)), ch, 0});
    }
    // Followers can land after later primaries, and the end-of-run markers below need the pulses
    // in time order.
    std::sort(pulses.begin(), pulses.end(),
              [](const Event& a, const Event& b) { return a.timestamp < b.timestamp; });
    std::vector<Event> events;
    uint32_t run = 1;
    for (const Event& pulse : pulses) {
        // Emits a marker for each run boundary this pulse has passed, e.g. a pulse at 1,000,050
        // with run 1 pushes a marker at 1,000,000 and moves run to 2; a long gap can pass several
        // boundaries.
        for (; run <= kRuns && pulse.timestamp >= run * kRunLength; ++run)
            events.push_back({run * kRunLength, 0, kEventEndOfRun});
        // Pulses at or past the fourth run's end come after the last marker and are cut off.
        if (run > kRuns)
            break;
        events.push_back(pulse);
    }
    // Adds the markers of runs no pulse reached, so the train always holds exactly kRuns markers.
    for (; run <= kRuns; ++run)
        events.push_back({run * kRunLength, 0, kEventEndOfRun});
    return events;
}

// The histograms and sums of one run as the analysis held them when it wrote the run's files.
struct Snapshot {
    // Copies taken inside the ShowResultsOfRun slot; the per-group vectors hold one block per
    // channel or group.
    std::vector<uint32_t> histRA, histA, groupHistRA, groupHistA;
    std::vector<double> deltaT, rossiAlpha;
    uint64_t sumRA = 0, sumA = 0;
    // Per-block RA and A sums, indexed by channel or group number minus one.
    RunResults::GroupCounters groupSumRA{}, groupSumA{};
};

// Fixture: a fresh window per test, set up as if its own analysis had named the three results
// files in a folder under the current directory.
class ReadBackTest : public WindowTest {
  protected:
    ReadBackTest() : w(std::make_unique<ShiftRegister>()) {
        Configure(w->settings);
        w->liveSession.devInfo.channels = 8;
        // A folder name with ".txt" in it: only the file's own name is cut at ".txt".
        dir = QDir::current().absoluteFilePath("results.txt.d");
        // Created once here; FailuresAreReportedAndChangeNothing deletes and recreates it for
        // every case.
        QDir().mkpath(dir);
        w->ui->lineEdit_OutFile->setText(dir + "/Analysis.txt");
        w->ui->lineEdit_OutFile_2->setText(dir + "/RossiAlpha.txt");
        w->ui->lineEdit_OutFile_3->setText(dir + "/DeltaT.txt");
        // The analysis on screen is the one that names these files.
        w->analysisFiles.names = {dir + "/Analysis.txt", dir + "/RossiAlpha.txt",
                                  dir + "/DeltaT.txt"};
        // The counting mode the files were written in; the window reads the Analysis file's layout
        // from this, as the COINCIDENCE case shows.
        w->analysisFiles.countingMode = w->settings.countingMode;
        // Whether DeltaT and Rossi-alpha files exist; NothingToReadGivesZero clears these to get a
        // read that does nothing.
        w->analysisFiles.deltaT = true;
        w->analysisFiles.rossiAlpha = true;
    }

    // Takes the files now in the results folder as written by the analysis on screen.
    void AdoptFolder() {
        // Inserts the full path of every regular file in the folder, including files written by
        // hand after the analysis.
        for (const QString& file : QDir(dir).entryList(QDir::Files))
            w->analysisFiles.written.insert(dir + "/" + file);
    }

    // Analyses a recorded pulse train through the reader and analysis threads as the window
    // starts them, into the results files the window's line edits name; returns each run's
    // histograms.
    std::vector<Snapshot> AnalyseFile(const Aggregation& setup) {
        {
            AcqSettings fileSettings;
            RawDataFileWriter writer;
            // Raw file in the current directory with default settings, eight channels and kRuns
            // runs of kRunLength; the enclosing block ends the writer before the reader thread
            // opens the file.
            EXPECT_TRUE(writer.Create("train.z44", fileSettings, 8, kRuns, kRunLength));
            EXPECT_TRUE(writer.OpenForAppend());
            for (const Event& event : PulseTrain())
                writer.Write(event);
            EXPECT_TRUE(writer.Close());
        }
        // The workers get their own settings, results, session and ring, so the window's results
        // change only through the read-back.
        AcqSettings settings;
        Configure(settings);
        RunResults results;
        Configure(results, setup);
        DeviceSession session;
        session.devInfo.channels = 8;
        RingBuffer ring;
        // Room for 100,000 packed events.
        ring.Init(kPackedEventSize * 100000);
        ring.InitSignals();

        // Aggregated setups need the complex file analysis; both modes read the same ring.
        auto* analysis = new Analysis_thread(setup.aggregated ? AnalysisMode::ANALYSE_FILE_COMPLEX
                                                              : AnalysisMode::ANALYSE_FILE,
                                             &session, &settings, &results, &ring);
        // Index 0 is the Analysis file, 1 RossiAlpha and 2 DeltaT, the order of
        // analysisFiles.names, although the line edits are numbered _2 for RossiAlpha and _3 for
        // DeltaT.
        analysis->SetOutputFilename(w->ui->lineEdit_OutFile->text(), 0);
        analysis->SetOutputFilename(w->ui->lineEdit_OutFile_3->text(), 2);
        analysis->SetOutputFilename(w->ui->lineEdit_OutFile_2->text(), 1);
        auto* reader = new DataReaderThread(ReaderMode::BIN_FILE_TO_EVTS_BUFF, &session, &settings,
                                            &results, &ring);
        reader->SetInputFile("train.z44");

        // Guards runs, which the analysis thread fills while this thread reads it after the wait.
        std::mutex mutex;
        std::vector<Snapshot> runs;
        // Emitted on the analysis thread after the run's files are written and before its
        // counts and histograms are cleared for the next run.
        QObject::connect(
            analysis, &Analysis_thread::ShowResultsOfRun, analysis,
            [&](int run) {
                std::lock_guard<std::mutex> lock(mutex);
                // Runs must arrive in order from 0, so each snapshot's index is its run number.
                EXPECT_EQ(run, static_cast<int>(runs.size()));
                // Copied while the values are still the run's own; aggregate order matches
                // Snapshot's fields.
                runs.push_back({results.histRA, results.histA, results.groupHistRA,
                                results.groupHistA, results.deltaTHistogram,
                                results.rossiAlphaHistogram, results.sumRA, results.sumA,
                                results.groupSumRA, results.groupSumA});
            },
            Qt::DirectConnection);
        // The wait below ends when both of these turn null, that is, when both thread objects have
        // been destroyed.
        QPointer<DataReaderThread> readerAlive(reader);
        QPointer<Analysis_thread> analysisAlive(analysis);
        // A context object on this thread, so the status slot runs in this thread's event loop and
        // is disconnected when the function returns.
        QObject context;
        QObject::connect(reader, &DataReaderThread::CheckAnalysisStatus, &context, [&] {
            if (readerAlive)
                readerAlive->pause = results.readEvents - results.analysedEvents > kReaderPauseLead;
        });
        analysis->start();
        reader->start();
        // Processes events until both threads are gone, within a scaled 60-second limit.
        EXPECT_TRUE(ProcessUntil([&] { return !readerAlive && !analysisAlive; }, ScaledMs(60000)))
            << "the analysis did not end";
        // Called only after both threads are gone, before the snapshots are checked.
        results.TakeOverFromWorkers();
        std::lock_guard<std::mutex> lock(mutex);
        // One snapshot per planned run, or the analysis stopped early.
        EXPECT_EQ(runs.size(), kRuns);
        // Gives the window's results the layout the files were written in, then marks the files as
        // the window's own.
        Configure(w->results, setup);
        AdoptFolder();
        return runs;
    }

    // Loads a run and expects it read without a box.
    void Load(int type, int run, int groupOrChannel) {
        AdoptFolder();
        w->plotType = type;
        // Counts boxes before the call, so any box it raises fails and prints its text.
        const size_t boxes = prompts.boxes.size();
        EXPECT_EQ(w->LoadRunData(run, groupOrChannel), 0);
        EXPECT_EQ(prompts.boxes.size(), boxes) << prompts.Texts().join(" | ").toStdString();
    }

    // Reads every run of every channel or group back, in an order that makes each read
    // replace another run's values, and compares with the analysis' own histograms.
    void ExpectRunsReadBack(const std::vector<Snapshot>& runs, const std::vector<int>& numbers) {
        ASSERT_EQ(runs.size(), kRuns);
        const uint16_t rossiAlphaBins = w->settings.rossiAlphaBins;
        ASSERT_GT(rossiAlphaBins, 0);
        for (int number : numbers) {
            // -1 reads the all-channels files into histRA, histA and sumRA/sumA; a channel or
            // group number reads its block, e.g. group 3 is block 2, starting at 2 *
            // kMultiplicityBins.
            const bool own = number != -1;
            const size_t block = own ? static_cast<size_t>(number - 1) : 0;
            // Out of order, so each load replaces another run's values; a read that left the last
            // run's values in place would fail.
            for (int run : {2, 0, 3, 1}) {
                SCOPED_TRACE(testing::Message()
                             << "channel or group " << number << ", run " << run);
                const Snapshot& s = runs[static_cast<size_t>(run)];
                // Copies count elements from index from, e.g. slice(v, 512, 64) is v[512..575].
                auto slice = [](const auto& v, size_t from, size_t count) {
                    return std::vector<typename std::decay_t<decltype(v)>::value_type>(
                        v.begin() + static_cast<ptrdiff_t>(from),
                        v.begin() + static_cast<ptrdiff_t>(from + count));
                };

                Load(PLOT_MULTIPLICITY, run, number);
                const auto& ra = own ? w->results.groupHistRA : w->results.histRA;
                const auto& a = own ? w->results.groupHistA : w->results.histA;
                const auto& wantRA = own ? s.groupHistRA : s.histRA;
                const auto& wantA = own ? s.groupHistA : s.histA;
                const size_t m = block * kMultiplicityBins;
                EXPECT_EQ(slice(ra, m, kBins), slice(wantRA, m, kBins));
                EXPECT_EQ(slice(a, m, kBins), slice(wantA, m, kBins));
                // Sums bins 1 to kBins-1 of the expected RA block, skipping bin 0.
                EXPECT_GT(std::accumulate(wantRA.begin() + static_cast<ptrdiff_t>(m + 1),
                                          wantRA.begin() + static_cast<ptrdiff_t>(m + kBins), 0u),
                          0u)
                    << "a run without coincidences proves little";
                // The count fields must show the run's sums for the block read.
                EXPECT_EQ(w->ui->lineEdit_ReA->text(),
                          QString::number(own ? s.groupSumRA[block] : s.sumRA));
                EXPECT_EQ(w->ui->lineEdit_A->text(),
                          QString::number(own ? s.groupSumA[block] : s.sumA));
                EXPECT_TRUE(w->ui->lineEdit_counts->text().isEmpty());

                Load(PLOT_ROSSI_ALPHA, run, number);
                // Rossi-alpha blocks are kRossiAlphaBinsPerGroup apart, but only the first
                // rossiAlphaBins of each come from the settings.
                const size_t r = block * kRossiAlphaBinsPerGroup;
                EXPECT_EQ(slice(w->results.rossiAlphaHistogram, r, rossiAlphaBins),
                          slice(s.rossiAlpha, r, rossiAlphaBins));
                EXPECT_GT(std::accumulate(s.rossiAlpha.begin() + static_cast<ptrdiff_t>(r),
                                          s.rossiAlpha.begin() +
                                              static_cast<ptrdiff_t>(r + rossiAlphaBins),
                                          0.0),
                          0.0);

                Load(PLOT_TIME_INTERVAL, run, number);
                // DeltaT blocks are compared over their full kDeltaTBinsPerGroup width.
                const size_t d = block * kDeltaTBinsPerGroup;
                EXPECT_EQ(slice(w->results.deltaTHistogram, d, kDeltaTBinsPerGroup),
                          slice(s.deltaT, d, kDeltaTBinsPerGroup));
            }
        }
    }

    std::unique_ptr<ShiftRegister> w;
    QString dir;
};

TEST_F(ReadBackTest, AllChannelsTogetherReadBackAsAnalysed) {
    const std::vector<Snapshot> runs = AnalyseFile({kAll, 1, 0});
    // The writer's own line ends, which the reader must take apart.
    QFile analysisFile(dir + "/Analysis.txt");
    ASSERT_TRUE(analysisFile.open(QIODevice::ReadOnly));
    // The reader must accept CR LF line ends, not only bare LF.
    EXPECT_TRUE(analysisFile.readLine().endsWith("\r\n"));
    ExpectRunsReadBack(runs, {-1});
}

TEST_F(ReadBackTest, IndividualChannelsReadBackAsAnalysed) {
    // Each of the eight channels has its own files and its own block.
    ExpectRunsReadBack(AnalyseFile({kIndividual, 1, 1}), {1, 2, 3, 4, 5, 6, 7, 8});
}

TEST_F(ReadBackTest, ChannelGroupsReadBackAsAnalysed) {
    // Group size 2 on eight channels: four groups, each with its own files.
    ExpectRunsReadBack(AnalyseFile({kGrouped, 2, 1}), {1, 2, 3, 4});
}

// A run of an analysis that was stopped after two of its four planned runs: line 1 still
// promises four.
TEST_F(ReadBackTest, FileOfAStoppedAnalysisHoldsOnlyItsWrittenRuns) {
    const std::vector<Snapshot> runs = AnalyseFile({kAll, 1, 0});
    // Cuts each of the three files written by the analysis, keeping its first line, which still
    // says four runs.
    for (const char* kind : {"Analysis", "RossiAlpha", "DeltaT"}) {
        QFile file(dir + "/" + kind + ".txt");
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().split('\n');
        file.close();
        // Header lines: runs and one more, plus a bin-width line in RossiAlpha files, as
        // AnalysisText and ValuesText lay them out.
        const int header = QString(kind) == "RossiAlpha" ? 3 : 2;
        // split('\n') leaves an empty piece after the final line end, hence the -1; e.g. 2 header
        // lines and 4 runs of B lines give 4B+3 pieces and a block of B.
        const int block = (lines.size() - 1 - header) / static_cast<int>(kRuns);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Two whole runs and the start of the third, as a stop in the middle of a write leaves.
        for (int i = 0; i < header + 2 * block + block / 2; ++i)
            file.write(lines[i] + '\n');
        file.close();
    }
    // Preset values, so a failing load that wrote anything would show.
    w->results.histRA.assign(kMultiplicityBins, 7);
    const std::vector<uint32_t> before = w->results.histRA;
    const std::vector<double> deltaTBefore = w->results.deltaTHistogram;
    struct Case {
        int type;
        const char* typed;
    };
    for (const Case& c : {Case{PLOT_MULTIPLICITY, "Analysis"}, Case{PLOT_ROSSI_ALPHA, "RossiAlpha"},
                          Case{PLOT_TIME_INTERVAL, "DeltaT"}}) {
        SCOPED_TRACE(c.typed);
        w->plotType = c.type;
        for (int run : {2, 3}) {
            prompts.boxes.clear();
            EXPECT_EQ(w->LoadRunData(run, -1), -1);
            ASSERT_EQ(prompts.boxes.size(), 1u);
            EXPECT_EQ(prompts.boxes[0].icon, QMessageBox::Critical);
            EXPECT_EQ(prompts.boxes[0].title, "Plot error");
            EXPECT_EQ(prompts.boxes[0].text,
                      "File " + dir + "/" + c.typed + ".txt contains only 2 runs!");
        }
        EXPECT_EQ(w->results.histRA, before);
        EXPECT_EQ(w->results.deltaTHistogram, deltaTBefore);
    }
    // The runs that were written whole still load.
    Load(PLOT_MULTIPLICITY, 1, -1);
    // Run 1 was written whole and must match the analysis's second snapshot.
    EXPECT_EQ(std::vector<uint32_t>(w->results.histRA.begin(), w->results.histRA.begin() + kBins),
              std::vector<uint32_t>(runs[1].histRA.begin(), runs[1].histRA.begin() + kBins));
    Load(PLOT_TIME_INTERVAL, 1, -1);
    EXPECT_TRUE(std::equal(runs[1].deltaT.begin(), runs[1].deltaT.begin() + kDeltaTBinsPerGroup,
                           w->results.deltaTHistogram.begin()));
}

// Hand-made results files, CR LF as the writers end their lines.
QByteArray Lines(const QStringList& lines) {
    QByteArray text;
    for (const QString& line : lines)
        text += line.toLatin1() + "\r\n";
    return text;
}

// An Analysis file of multiplicity runs: run r's bins hold "r*1000+k r*100+k".
QByteArray AnalysisText(int runsLine, int runs, int bins) {
    QStringList lines{QString::number(runsLine), "0.01"};
    for (int r = 0; r < runs; ++r) {
        lines << QString("%1 0 0 %2 %3").arg(100 + r).arg(5000 + r).arg(600 + r)
              << QString::number(bins);
        for (int k = 0; k < bins; ++k)
            lines << QString("%1 %2").arg(r * 1000 + k).arg(r * 100 + k);
    }
    return Lines(lines);
}

// A RossiAlpha (with its bin width line) or DeltaT file: run r's bin k holds r*1e6+k.
QByteArray ValuesText(bool rossiAlpha, int runs, int bins) {
    // Runs, bins, and for Rossi-alpha a bin width of 1; e.g. run 1, bin 3 holds 1000003.
    QStringList lines{QString::number(runs), QString::number(bins)};
    if (rossiAlpha)
        lines << "1";
    for (int r = 0; r < runs; ++r)
        for (int k = 0; k < bins; ++k)
            lines << QString::number(r * 1000000 + k);
    return Lines(lines);
}

void WriteFile(const QString& name, const QByteArray& content) {
    QFile file(name);
    // On failure the assertion returns from this function, and the case goes on without the file.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// What the record and the window look like before a read-back that must change nothing.
struct Before {
    // Copies of all six histograms and the three count field texts.
    std::vector<uint32_t> histRA, histA, groupHistRA, groupHistA;
    std::vector<double> deltaT, rossiAlpha;
    QString reA, a, counts;
};

// A different value in each histogram and a marker text in each count field, over the vectors'
// current sizes, so a change to any of them shows; returns the copies.
Before Fill(ShiftRegister& w) {
    RunResults& r = w.results;
    std::fill(r.histRA.begin(), r.histRA.end(), 7);
    std::fill(r.histA.begin(), r.histA.end(), 8);
    std::fill(r.groupHistRA.begin(), r.groupHistRA.end(), 9);
    std::fill(r.groupHistA.begin(), r.groupHistA.end(), 10);
    std::fill(r.deltaTHistogram.begin(), r.deltaTHistogram.end(), 11.0);
    std::fill(r.rossiAlphaHistogram.begin(), r.rossiAlphaHistogram.end(), 12.0);
    w.ui->lineEdit_ReA->setText("ra before");
    w.ui->lineEdit_A->setText("a before");
    w.ui->lineEdit_counts->setText("counts before");
    return {r.histRA,
            r.histA,
            r.groupHistRA,
            r.groupHistA,
            r.deltaTHistogram,
            r.rossiAlphaHistogram,
            w.ui->lineEdit_ReA->text(),
            w.ui->lineEdit_A->text(),
            w.ui->lineEdit_counts->text()};
}

// Compares every histogram and count field with the copies Fill returned.
void ExpectUnchanged(const ShiftRegister& w, const Before& before) {
    const RunResults& r = w.results;
    EXPECT_TRUE(r.histRA == before.histRA && r.histA == before.histA);
    EXPECT_TRUE(r.groupHistRA == before.groupHistRA && r.groupHistA == before.groupHistA);
    EXPECT_TRUE(r.deltaTHistogram == before.deltaT);
    EXPECT_TRUE(r.rossiAlphaHistogram == before.rossiAlpha);
    EXPECT_EQ(w.ui->lineEdit_ReA->text(), before.reA);
    EXPECT_EQ(w.ui->lineEdit_A->text(), before.a);
    EXPECT_EQ(w.ui->lineEdit_counts->text(), before.counts);
}

// Every failure gives one "Plot error" box (or none where the channel is not the device's) and
// -1, and leaves the histograms and the count fields as they were.
TEST_F(ReadBackTest, FailuresAreReportedAndChangeNothing) {
    // One failing read: where to read, which file to put in the folder, and the box expected.
    struct Case {
        const char* name;
        int type;
        Aggregation setup;
        int groupOrChannel;
        int run;
        const char* file; // written into the results folder; none when empty
        QByteArray content;
        QString box; // "%d" stands for the results folder; no box when empty
        // Runs after the defaults are reset, so it can override masks, channel counts or the
        // device state.
        std::function<void(ShiftRegister&)> also = nullptr;
    };
    const QByteArray good = AnalysisText(4, 4, 3);
    // Each byte is nonzero, and newline bytes become 'x', so the content has no line end at all.
    QByteArray garbage(20000, '\0');
    for (int i = 0; i < garbage.size(); ++i) {
        const char byte = static_cast<char>(i * 7919 % 251 + 1);
        garbage[i] = byte == '\n' ? 'x' : byte;
    }
    // The one text that every parse failure must give.
    const QString bad = "Error loading run data";
    // Sets a mask bit for every channel, so channels past eight are refused for another reason
    // than the mask.
    auto allChannels = [](ShiftRegister& w) { w.results.channelMask = 0xFFFFFFFF; };
    // Masks count from bit 0 for channel or group 1: 0xFB clears channel 3's bit and 0x1 keeps
    // only group 1. Run numbers are zero-based, so run 4 of a four-run file is past its end.
    // Replaced text breaks a single field of an otherwise good file, e.g. run 1's bin count 3
    // becomes 4.
    const Case cases[] = {
        {"channel mask bit clear",
         PLOT_MULTIPLICITY,
         {kIndividual, 1, 1},
         3,
         0,
         "Analysis_ch03.txt",
         good,
         "No data for channel 3 found!",
         [](ShiftRegister& w) { w.results.channelMask = 0xFB; }},
        {"group mask bit clear",
         PLOT_MULTIPLICITY,
         {kGrouped, 2, 1},
         2,
         0,
         "Analysis_G02.txt",
         good,
         "No data for group 2 found!",
         [](ShiftRegister& w) { w.results.groupMask = 0x1; }},
        {"channel 0 has no mask bit",
         PLOT_MULTIPLICITY,
         {kIndividual, 1, 1},
         0,
         0,
         "",
         "",
         "No data for channel 0 found!"},
        {"channel file missing",
         PLOT_MULTIPLICITY,
         {kIndividual, 1, 1},
         3,
         0,
         "",
         "",
         "File %d/Analysis_ch03.txt does not exist!"},
        {"two-digit channel file missing",
         PLOT_MULTIPLICITY,
         {kIndividual, 1, 0},
         12,
         0,
         "",
         "",
         "File %d/Analysis_ch12.txt does not exist!",
         allChannels},
        {"group file missing",
         PLOT_ROSSI_ALPHA,
         {kGrouped, 2, 1},
         2,
         0,
         "",
         "",
         "File %d/RossiAlpha_G02.txt does not exist!"},
        {"all-channels DeltaT file missing",
         PLOT_TIME_INTERVAL,
         {kAll, 1, 0},
         -1,
         0,
         "",
         "",
         "File %d/DeltaT.txt does not exist!"},
        {"channel 12 has no histogram block",
         PLOT_MULTIPLICITY,
         {kIndividual, 1, 1},
         12,
         0,
         "Analysis_ch12.txt",
         good,
         "No data for channel 12 found!",
         allChannels},
        {"run beyond the count of line 1",
         PLOT_MULTIPLICITY,
         {kAll, 1, 0},
         -1,
         4,
         "Analysis.txt",
         good,
         "File %d/Analysis.txt contains only 4 runs!"},
        {"run beyond, per-channel file names the typed name",
         PLOT_TIME_INTERVAL,
         {kIndividual, 1, 1},
         2,
         3,
         "DeltaT_ch02.txt",
         ValuesText(false, 3, 5),
         "File %d/DeltaT.txt contains only 3 runs!"},
        {"empty file of an analysis stopped before its first run",
         PLOT_MULTIPLICITY,
         {kAll, 1, 0},
         -1,
         0,
         "Analysis.txt",
         "",
         "The analysis completed no run: there is no run to plot."},
        {"line 1 promises more runs than written",
         PLOT_ROSSI_ALPHA,
         {kAll, 1, 0},
         -1,
         2,
         "RossiAlpha.txt",
         ValuesText(true, 2, 5).replace("2\r\n5", "9\r\n5"),
         "File %d/RossiAlpha.txt contains only 2 runs!"},
        {"bin line of one piece",
         PLOT_MULTIPLICITY,
         {kAll, 1, 0},
         -1,
         1,
         "Analysis.txt",
         AnalysisText(2, 2, 3).replace("1001 101", "17"),
         bad},
        {"bin line with a word",
         PLOT_MULTIPLICITY,
         {kAll, 1, 0},
         -1,
         0,
         "Analysis.txt",
         AnalysisText(2, 2, 3).replace("1 1\r\n", "1 x\r\n"),
         bad},
        {"bin line with an empty A count",
         PLOT_MULTIPLICITY,
         {kAll, 1, 0},
         -1,
         0,
         "Analysis.txt",
         AnalysisText(2, 2, 3).replace("1 1\r\n", "1 \r\n"),
         bad},
        {"count above 32 bits",
         PLOT_MULTIPLICITY,
         {kAll, 1, 0},
         -1,
         0,
         "Analysis.txt",
         AnalysisText(2, 2, 3).replace("1 1\r\n", "4294967296 1\r\n"),
         bad},
        {"run count not a number",
         PLOT_MULTIPLICITY,
         {kAll, 1, 0},
         -1,
         0,
         "Analysis.txt",
         "four\r\n" + AnalysisText(2, 2, 3).mid(3),
         bad},
        {"bin count not a number",
         PLOT_MULTIPLICITY,
         {kAll, 1, 0},
         -1,
         0,
         "Analysis.txt",
         AnalysisText(2, 2, 3).replace("\r\n3\r\n", "\r\nthree\r\n"),
         bad},
        {"later run with another bin count",
         PLOT_MULTIPLICITY,
         {kAll, 1, 0},
         -1,
         1,
         "Analysis.txt",
         AnalysisText(2, 2, 3).replace("601\r\n3", "601\r\n4"),
         bad},
        {"short counts line",
         PLOT_MULTIPLICITY,
         {kAll, 1, 0},
         -1,
         1,
         "Analysis.txt",
         AnalysisText(2, 2, 3).replace("101 0 0 5001 601", "101 0 0"),
         bad},
        {"counts line with a word",
         PLOT_MULTIPLICITY,
         {kAll, 1, 0},
         -1,
         0,
         "Analysis.txt",
         AnalysisText(2, 2, 3).replace("5000 600", "5000 six"),
         bad},
        {"DeltaT value not a number",
         PLOT_TIME_INTERVAL,
         {kAll, 1, 0},
         -1,
         1,
         "DeltaT.txt",
         ValuesText(false, 2, 5).replace("1000003", "1e6+3"),
         bad},
        {"RossiAlpha bin width not a number",
         PLOT_ROSSI_ALPHA,
         {kAll, 1, 0},
         -1,
         0,
         "RossiAlpha.txt",
         ValuesText(true, 2, 5).replace("\r\n1\r\n", "\r\nwide\r\n"),
         bad},
        {"binary garbage without line ends",
         PLOT_MULTIPLICITY,
         {kAll, 1, 0},
         -1,
         0,
         "Analysis.txt",
         "3\r\n" + garbage,
         bad},
        {"binary garbage from the start",
         PLOT_TIME_INTERVAL,
         {kAll, 1, 0},
         -1,
         0,
         "DeltaT.txt",
         garbage,
         bad},
        {"channel beyond a connected device's: no box",
         PLOT_MULTIPLICITY,
         {kIndividual, 1, 1},
         5,
         0,
         "Analysis_ch05.txt",
         good,
         "",
         [](ShiftRegister& w) {
             // A connected device with four channels makes channel 5 refused without a box.
             w.deviceConnected = 1;
             w.liveSession.devInfo.channels = 4;
         }},
    };
    // Each case starts from an empty folder, its own results layout and an unconnected
    // eight-channel device.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(dir).removeRecursively();
        QDir().mkpath(dir);
        Configure(w->results, c.setup);
        w->deviceConnected = 0;
        w->liveSession.devInfo.channels = 8;
        if (c.also)
            c.also(*w);
        // A non-empty name writes the case's content into the folder.
        if (*c.file)
            WriteFile(dir + "/" + c.file, c.content);
        AdoptFolder();
        w->plotType = c.type;
        // Preset after every setup step, so only LoadRunData can change the values compared.
        const Before before = Fill(*w);
        prompts.boxes.clear();
        EXPECT_EQ(w->LoadRunData(c.run, c.groupOrChannel), -1);
        if (c.box.isEmpty()) {
            EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join(" | ").toStdString();
        } else {
            ASSERT_EQ(prompts.boxes.size(), 1u);
            EXPECT_EQ(prompts.boxes[0].icon, QMessageBox::Critical);
            EXPECT_EQ(prompts.boxes[0].title, "Plot error");
            // "%d" is replaced by the folder path, e.g. "File <folder>/DeltaT.txt does not
            // exist!".
            EXPECT_EQ(prompts.boxes[0].text, QString(c.box).replace("%d", dir));
        }
        ExpectUnchanged(*w, before);
    }
}

// Calls that read nothing: 0, no box, nothing changed, even with no files at all.
TEST_F(ReadBackTest, NothingToReadGivesZero) {
    // A window state under which a load must read nothing.
    struct Case {
        const char* name;
        int type;
        std::function<void(ShiftRegister&)> set;
    };
    const Case cases[] = {
        {"analysis running", PLOT_MULTIPLICITY, [](ShiftRegister& w) { w.analysisRunning = 1; }},
        {"widgets being updated", PLOT_MULTIPLICITY,
         [](ShiftRegister& w) { w.updatingWidgets = 1; }},
        {"DeltaT results not saved", PLOT_TIME_INTERVAL,
         [](ShiftRegister& w) {
             w.settings.saveDeltaTResults = 0;
             w.analysisFiles.deltaT = false;
         }},
        {"Rossi-alpha off", PLOT_ROSSI_ALPHA,
         [](ShiftRegister& w) {
             w.settings.rossiAlphaOn = 0;
             w.analysisFiles.rossiAlpha = false;
         }},
        {"count rates", PLOT_COUNT_RATES, [](ShiftRegister&) {}},
    };
    // Settings and results are reset each time, because the cases change them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Configure(w->settings);
        Configure(w->results, {kAll, 1, 0});
        w->analysisRunning = 0;
        w->updatingWidgets = 0;
        c.set(*w);
        w->plotType = c.type;
        const Before before = Fill(*w);
        prompts.boxes.clear();
        // Returns 0, not -1, although no file was read.
        EXPECT_EQ(w->LoadRunData(0, -1), 0);
        EXPECT_TRUE(prompts.boxes.empty());
        ExpectUnchanged(*w, before);
    }
}

// Runs that load from hand-made files, and where their values go.
TEST_F(ReadBackTest, ValuesGoOnlyWhereTheirHistogramHasRoom) {
    // Copies count entries from index first.
    auto block = [](const auto& histogram, size_t first, size_t count) {
        return std::vector<typename std::decay_t<decltype(histogram)>::value_type>(
            histogram.begin() + static_cast<ptrdiff_t>(first),
            histogram.begin() + static_cast<ptrdiff_t>(first + count));
    };
    // base, base+1, ..., base+count-1: the values ValuesText writes for one run.
    auto ramp = [](double base, size_t count) {
        std::vector<double> values(count);
        for (size_t k = 0; k < count; ++k)
            values[k] = base + static_cast<double>(k);
        return values;
    };

    {
        // Channel 2's block is indices 512 to 1023; run 1's bins 0 to 511 fill it, bins 512 to 599
        // are dropped, and blocks 1 and 3 to 8 keep their preset values.
        SCOPED_TRACE("600 multiplicity bins into channel 2's 512: channel 3's block untouched");
        Configure(w->results, {kIndividual, 1, 1});
        WriteFile(dir + "/Analysis_ch02.txt", AnalysisText(2, 2, 600));
        const Before before = Fill(*w);
        Load(PLOT_MULTIPLICITY, 1, 2);
        for (size_t k : {size_t{0}, size_t{511}}) {
            EXPECT_EQ(w->results.groupHistRA[512 + k], 1000 + k);
            EXPECT_EQ(w->results.groupHistA[512 + k], 100 + k);
        }
        EXPECT_EQ(block(w->results.groupHistRA, 1024, 3072), block(before.groupHistRA, 1024, 3072));
        EXPECT_EQ(block(w->results.groupHistRA, 0, 512), block(before.groupHistRA, 0, 512));
        EXPECT_EQ(w->results.histRA, before.histRA);
        // The counts line of run 1 is "101 0 0 5001 601".
        EXPECT_EQ(w->ui->lineEdit_ReA->text(), "5001");
        EXPECT_EQ(w->ui->lineEdit_A->text(), "601");
    }
    {
        // Group 1's DeltaT block is indices 0 to 9,999; three bins are dropped and the following
        // 70,000 entries keep their preset values.
        SCOPED_TRACE("10,003 DeltaT bins into group 1's 10,000");
        Configure(w->results, {kGrouped, 4, 1});
        WriteFile(dir + "/DeltaT_G01.txt", ValuesText(false, 2, 10003));
        const Before before = Fill(*w);
        Load(PLOT_TIME_INTERVAL, 1, 1);
        EXPECT_EQ(block(w->results.deltaTHistogram, 0, 10000), ramp(1e6, 10000));
        EXPECT_EQ(block(w->results.deltaTHistogram, 10000, 70000),
                  block(before.deltaT, 10000, 70000));
    }
    {
        // Channel 8's block starts at 700,000 (7 * 100,000); run 0 fills it with 0 to 99,999 and
        // the two extra bins are dropped.
        SCOPED_TRACE("100,002 Rossi-alpha bins into channel 8's block, the histogram's last");
        Configure(w->results, {kIndividual, 1, 1});
        WriteFile(dir + "/RossiAlpha_ch08.txt", ValuesText(true, 1, 100002));
        const Before before = Fill(*w);
        Load(PLOT_ROSSI_ALPHA, 0, 8);
        EXPECT_EQ(block(w->results.rossiAlphaHistogram, 700000, 100000), ramp(0, 100000));
        EXPECT_EQ(block(w->results.rossiAlphaHistogram, 0, 700000),
                  block(before.rossiAlpha, 0, 700000));
    }
    {
        // Four bins land at histRA[0..3]; index 4 keeps Fill's 7, and the per-group histograms are
        // left alone.
        SCOPED_TRACE("all channels with per-channel statistics online: the overall histograms");
        Configure(w->results, {kAll, 1, 0});
        w->results.groupStats = 1;
        w->settings.onlineAnalysis = 1;
        WriteFile(dir + "/Analysis.txt", AnalysisText(2, 2, 4));
        const Before before = Fill(*w);
        Load(PLOT_MULTIPLICITY, 0, -1);
        EXPECT_EQ(block(w->results.histRA, 0, 5), (std::vector<uint32_t>{0, 1, 2, 3, 7}));
        EXPECT_EQ(w->results.groupHistRA, before.groupHistRA);
        // Restored so later sections read without online analysis.
        w->settings.onlineAnalysis = 0;
    }
    {
        // A file of channel 3 alone: run 1 lands at index 20,000, (3 - 1) * 10,000, not in block
        // 0.
        SCOPED_TRACE("a single-channel file's DeltaT run goes to the block the plot draws");
        Configure(w->results, {kIndividual, 1, 0});
        w->results.fileGroupChannel = 3;
        WriteFile(dir + "/DeltaT_ch03.txt", ValuesText(false, 2, 10000));
        const Before before = Fill(*w);
        Load(PLOT_TIME_INTERVAL, 1, 3);
        EXPECT_EQ(block(w->results.deltaTHistogram, 20000, 10000), ramp(1e6, 10000));
        EXPECT_EQ(block(w->results.deltaTHistogram, 0, 20000), block(before.deltaT, 0, 20000));
    }
    {
        // Run 2 is the third counts line, "3 0 0 12 22", so the fields show 12 and 22 and no
        // histogram changes.
        SCOPED_TRACE("counting without multiplicities: one counts line per run");
        Configure(w->results, {kAll, 1, 0});
        w->settings.countingMode = static_cast<uint32_t>(CountingMode::COINCIDENCE);
        w->analysisFiles.countingMode = w->settings.countingMode; // the layout it wrote
        WriteFile(dir + "/Analysis.txt",
                  Lines({"3", "0.01", "1 0 0 10 20", "2 0 0 11 21", "3 0 0 12 22"}));
        const Before before = Fill(*w);
        Load(PLOT_MULTIPLICITY, 2, -1);
        EXPECT_EQ(w->ui->lineEdit_ReA->text(), "12");
        EXPECT_EQ(w->ui->lineEdit_A->text(), "22");
        EXPECT_TRUE(w->ui->lineEdit_counts->text().isEmpty());
        EXPECT_EQ(w->results.histRA, before.histRA);
        // Puts multiplicity counting back in the settings.
        Configure(w->settings);
    }
}

} // namespace
