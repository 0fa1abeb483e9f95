// Analysing recorded files from the main window, headless: the program's own raw data files,
// files the device recorded and PTR-32 run sequences are analysed to the same results as the
// file_analysis tool gives, followed to COMPLETE with a report, or stopped; files the analysis
// cannot take are refused before anything starts; the reader's flow control; and a device
// results file analysis that leaves the window's settings alone.
#include "pipeline/analysis_thread.h"
#include "pipeline/analysisloop.h"
#include "pipeline/datareaderthread.h"
#include "pipeline/pipelinelimits.h"
#include "pipeline/ptr32files.h"
#include "pipeline/rawdatafile.h"
#include "results_dialog.h"
#include "sdtplot.h"
#include "shiftregister.h"
#include "support/graphpoints.h"
#include "support/lastrunblock.h"
#include "support/windowfixture.h"
#include "ui_shiftregister.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTimer>

#include <functional>
#include <memory>
#include <sys/stat.h>

namespace {

constexpr uint64_t kRunLength = 2000000; // ticks: 20 ms runs

// A pulse train of `runs` runs with `pulsesPerRun` pulses each on the channels of `channels`
// in turn, with a run marker at each run's end; some pulses come in close bursts, so that the
// multiplicity histograms are not trivial.
std::vector<Event> Train(uint32_t runs, uint32_t pulsesPerRun,
                         const std::vector<uint16_t>& channels) {
    std::vector<Event> events;
    uint64_t k = 0;
    for (uint32_t run = 0; run < runs; ++run) {
        const uint64_t start = run * kRunLength;
        const uint64_t spacing = kRunLength / (pulsesPerRun + 1);
        for (uint32_t i = 0; i < pulsesPerRun; ++i, ++k) {
            const uint64_t t = start + (i + 1) * spacing - (k % 7 == 0 ? spacing / 2 : 0);
            events.push_back({t, channels[k % channels.size()], 0});
        }
        events.push_back({start + kRunLength, 0, kEventEndOfRun});
    }
    return events;
}

QString WriteRawFile(const QString& name, const std::vector<Event>& events, uint32_t runs,
                     uint32_t channelMask = 0xFFFFFFFF, uint64_t runLength = kRunLength) {
    QDir().mkpath(QFileInfo(name).path());
    AcqSettings settings;
    settings.channelEnableMask = channelMask;
    RawDataFileWriter writer;
    EXPECT_TRUE(writer.Create(name, settings, 8, runs, runLength))
        << writer.errorText().toStdString();
    EXPECT_TRUE(writer.OpenForAppend());
    for (const Event& event : events)
        writer.Write(event);
    EXPECT_TRUE(writer.Close());
    return QFileInfo(name).absoluteFilePath();
}

QString WriteBytes(const QString& name, const QByteArray& bytes) {
    QFile file(name);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return QFileInfo(name).absoluteFilePath();
}

// Words as the device records them: a pulse of `channel` `delta` ticks after the word before.
uint32_t PulseWord(uint32_t delta, uint16_t channel) {
    return 0x08000000u | uint32_t(channel - 1) << 23 | delta;
}

// Pulses `spacing` ticks apart, or 40 and 700 ticks apart in turn with no spacing given.
QByteArray DeviceWordFile(int32_t runs, int64_t runDuration, uint32_t pulses,
                          uint32_t spacing = 0) {
    RawDataHeader header;
    header.operatingMode = RawDataHeader::kDeviceOperatingMode;
    header.runs = runs;
    header.runDuration = runDuration;
    header.channelMask = 0xFF;
    QByteArray bytes = header.ToBytes(RawFileKind::DeviceWords);
    for (uint32_t k = 0; k < pulses; ++k) {
        const uint32_t delta = spacing != 0 ? spacing : k % 5 == 0 ? 40 : 700;
        const uint32_t word = PulseWord(delta, static_cast<uint16_t>(k % 8 + 1));
        for (int i = 0; i < 4; ++i)
            bytes.append(static_cast<char>(word >> (8 * i)));
    }
    return bytes;
}

// A PTR-32 sequence of one pair per run, as an acquisition writes it.
QStringList WritePtr32Runs(const QString& folder, const std::vector<Event>& events, uint32_t runs) {
    QDir().mkpath(folder);
    Ptr32HeaderInfo info;
    info.cycleTime = kRunLength;
    info.channelMask = 0xFF;
    const QString first = folder + "/PTR_00.bin";
    QString error;
    EXPECT_TRUE(CreatePtr32OutputFiles(first, info, &error)) << error.toStdString();
    Ptr32Writer writer(info);
    EXPECT_TRUE(writer.Open(first));
    uint32_t runsDone = 0;
    for (const Event& event : events) {
        if (event.flags == kEventEndOfRun)
            ++runsDone;
        writer.Take(event, runsDone, runs);
    }
    EXPECT_TRUE(writer.Close());
    return Ptr32DirectoryRunFiles(first);
}

QByteArray ReadAll(const QString& name) {
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class FileAnalysisTest : public WindowTest {
  protected:
    FileAnalysisTest() : w(std::make_unique<ShiftRegister>()), ui(w->ui.get()) {}
    ~FileAnalysisTest() override {
        w->StopWorkerThreads();
        w.reset();
    }

    bool Logged(const QString& entry) const {
        for (const QString& line : LogEntries())
            if (line.endsWith("[INFO]: " + entry))
                return true;
        return false;
    }

    QString Path(const QString& name) const {
        return QString::fromStdString(scratch.path().string()) + "/" + name;
    }

    // Picks the input file as the operator does; the results go beside it.
    void Select(const QString& name) {
        prompts.fileAnswers.push_back(name);
        w->Select_NewFileToAnalyse();
    }

    bool Finished(int milliseconds = ScaledMs(60000)) {
        return ProcessUntil(
            [&] {
                return !w->analysisRunning && !w->WorkersRunning() &&
                       !w->analysisStatusTimer->isActive();
            },
            milliseconds);
    }

    // Analyses the selected file and waits for its report.
    void AnalyseToTheEnd() {
        w->Start_Analysis_File();
        ASSERT_TRUE(w->analysisRunning) << prompts.Texts().join("|").toStdString();
        ASSERT_TRUE(Finished());
        EXPECT_EQ(ui->lineEdit_Astatus->text(), "COMPLETE");
        EXPECT_EQ(ui->progressBar_A->maximum(), 100);
        EXPECT_EQ(ui->progressBar_A->value(), 100);
        ASSERT_NE(w->resultsDialog, nullptr);
    }

    // A results file of the window's and file_analysis's name for the same results.
    struct ResultsFile {
        QString window, tool;
    };

    // Runs file_analysis on `input` with the window's default settings and `extra`, and
    // compares each results file it writes with the window's. What the tool says on its
    // standard error goes to `errors` when asked for.
    void ExpectSameAsTheTool(const QString& input, const std::vector<ResultsFile>& files,
                             const QStringList& extra = {}, int exitCode = 0,
                             QByteArray* errors = nullptr) {
        const QString folder = Path("tool");
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        QProcess tool;
        tool.start(QUOR_FILE_ANALYSIS,
                   QStringList{input, "--pre-delay", "450", "--gate", "6400", "--long-delay",
                               "400000", "--bins", "512", "--results", folder} +
                       extra);
        ASSERT_TRUE(tool.waitForFinished(ScaledMs(60000)));
        const QByteArray standardError = tool.readAllStandardError();
        if (errors != nullptr)
            *errors = standardError;
        ASSERT_EQ(tool.exitCode(), exitCode) << standardError.toStdString();
        for (const ResultsFile& file : files) {
            SCOPED_TRACE(file.tool.toStdString());
            const QByteArray expected = ReadAll(folder + "/" + file.tool);
            ASSERT_FALSE(expected.isEmpty());
            EXPECT_EQ(ReadAll(file.window), expected);
        }
    }

    void ExpectSameAsTheTool(const QString& input, const QString& windowResults,
                             const QStringList& extra = {},
                             const QString& resultsName = "Analysis.txt", int exitCode = 0) {
        ExpectSameAsTheTool(input, {{windowResults, resultsName}}, extra, exitCode);
    }

    std::unique_ptr<ShiftRegister> w;
    Ui_ShiftRegister* ui;
};

TEST_F(FileAnalysisTest, OwnRawFileIsAnalysedToTheToolsResultsWithAReport) {
    const QString input =
        WriteRawFile(Path("data/run.z44"), Train(3, 4000, {1, 2, 3, 4, 5, 6, 7, 8}), 3);
    Select(input);
    EXPECT_EQ(ui->lineEdit_OutFile->text(), Path("data/Analysis.txt"));
    EXPECT_EQ(ui->lineEdit_OutFile_2->text(), Path("data/RossiAlpha.txt"));
    prompts.dialogResults.push_back(QDialog::Accepted); // all channels together
    AnalyseToTheEnd();

    EXPECT_EQ(w->results.runsDone, 3u);
    EXPECT_EQ(w->results.analysedEvents, 12000u);
    EXPECT_EQ(ui->lineEdit_ATotEvts->text(), "12000");
    EXPECT_EQ(ui->comboBox_Run_plot->count(), 3);
    // The run in memory is the last: the selector names the run the plot and fields show.
    EXPECT_EQ(ui->comboBox_Run_plot->currentIndex(), 2);
    EXPECT_EQ(w->plotRun, 2);
    EXPECT_TRUE(w->resultsDialog->html.contains("Measurement runs: 3."));
    EXPECT_TRUE(w->resultsDialog->html.contains("Raw data file: " + input));
    ASSERT_NE(w->sdtPlot, nullptr);
    EXPECT_EQ(w->sdtPlot->singlesGraph->data()->size(), 3);
    EXPECT_TRUE(Logged("[analysis] Starting new file analysis..."));
    ExpectSameAsTheTool(input, Path("data/Analysis.txt"));
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join("|").toStdString();
}

// The device records 4-byte words: the file holds three times the events that its size over
// 12 suggests, and every one of them is analysed. A header with runs cuts the words into runs
// of its run time, the same runs as the tool's.
TEST_F(FileAnalysisTest, DeviceWordFileIsAnalysedToItsLastWord) {
    constexpr uint32_t kPulses = 30000;
    const QString input = WriteBytes(Path("words.z44"), DeviceWordFile(0, 100000000, kPulses));
    Select(input);
    prompts.dialogResults.push_back(QDialog::Accepted);
    w->Start_Analysis_File();
    EXPECT_EQ(ui->progressBar_A->maximum(), 0); // busy: no progress can be told
    ASSERT_TRUE(Finished());
    EXPECT_EQ(ui->lineEdit_Astatus->text(), "COMPLETE");
    EXPECT_EQ(w->results.analysedEvents, kPulses);
    EXPECT_EQ(w->results.runsPlanned, 1u);
    ExpectSameAsTheTool(input, Path("Analysis.txt"));

    // With runs in its header the reader cuts the runs by their time: three runs of 1000 ticks,
    // 29 pulses 100 ticks apart, and windows short enough for such runs.
    QDir().mkpath(Path("runs"));
    const QString runs = WriteBytes(Path("runs/words.z44"), DeviceWordFile(3, 1000, 29, 100));
    w->SetPreDelay(4);
    w->SetGate(16);
    w->SetLongDelay(2);
    Select(runs);
    prompts.dialogResults.push_back(QDialog::Accepted);
    AnalyseToTheEnd();
    EXPECT_EQ(w->results.runsDone, 3u);
    EXPECT_TRUE(ReadAll(Path("runs/Analysis.txt")).startsWith("3\r\n"));
    ExpectSameAsTheTool(runs, Path("runs/Analysis.txt"),
                        {"--pre-delay", "4", "--gate", "16", "--long-delay", "200"});
}

// The run files are taken in the reader's order, by name, whatever order the folder lists.
TEST_F(FileAnalysisTest, Ptr32SequenceIsAnalysedRunByRunInNameOrder) {
    const std::vector<Event> train = Train(4, 3000, {1, 2, 3, 4, 5, 6, 7, 8});
    const QStringList runFiles = WritePtr32Runs(Path("ptr"), train, 4);
    ASSERT_EQ(runFiles.size(), 4);
    Select(runFiles[0]);
    prompts.intAnswers.push_back(4);
    prompts.dialogResults.push_back(QDialog::Accepted);
    AnalyseToTheEnd();

    EXPECT_EQ(w->results.runsDone, 4u);
    EXPECT_EQ(w->results.analysedEvents, 12000u);
    qint64 dataBytes = 0;
    for (const QString& name : runFiles)
        dataBytes += QFileInfo(name).size() - kPtr32HeaderSize;
    EXPECT_EQ(w->results.inputDataSize, static_cast<uint64_t>(dataBytes));
    QString lines;
    for (int i = 0; i < 4; ++i)
        lines += QString("Raw data file %1: ").arg(i) + runFiles[i] + "<br>";
    EXPECT_TRUE(w->resultsDialog->html.contains(lines)) << w->resultsDialog->html.toStdString();
    ExpectSameAsTheTool(runFiles[0], Path("ptr/Analysis.txt"));
}

// Every PTR-32 run file is a run: one holding its header alone is a run in which no pulse came,
// empty in the results files and the tool's lines, and the runs after it are the same runs as in
// the whole recording, in the window and the tool alike. Only a set none of whose files taken
// holds a pulse is refused.
TEST_F(FileAnalysisTest, APtr32RunFileWithoutPulsesIsAnEmptyRun) {
    // Each run's block of an Analysis results file: its counts line, its bin count and its bins.
    const auto runBlocks = [](const QString& name) {
        const QStringList lines = ResultsFileLines(name);
        std::vector<QStringList> blocks;
        const int runs = lines.value(0).toInt();
        const int size = 2 + lines.value(3).toInt();
        for (int run = 0; run < runs; ++run)
            blocks.push_back(lines.mid(2 + run * size, size));
        return blocks;
    };
    // The tool's line for each run.
    const auto toolRuns = [](const QString& input) {
        QProcess tool;
        tool.start(QUOR_FILE_ANALYSIS, {input, "--results", QFileInfo(input).path()});
        EXPECT_TRUE(tool.waitForFinished(ScaledMs(60000)));
        EXPECT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
        return QString::fromLatin1(tool.readAllStandardOutput())
            .split('\n')
            .filter(QRegularExpression("^run "));
    };
    const std::vector<Event> train = Train(3, 2000, {1, 2, 3, 4, 5, 6, 7, 8});
    const QStringList whole = WritePtr32Runs(Path("whole"), train, 3);
    const QStringList wholeTool = toolRuns(whole[0]);
    Select(whole[0]);
    prompts.intAnswers.push_back(3);
    prompts.dialogResults.push_back(QDialog::Accepted);
    AnalyseToTheEnd();
    const std::vector<QStringList> wholeRuns = runBlocks(Path("whole/Analysis.txt"));
    ASSERT_EQ(wholeRuns.size(), 3u);
    ASSERT_EQ(wholeTool.size(), 3);

    for (const int empty : {1, 0, 2}) {
        SCOPED_TRACE(testing::Message() << "run " << empty + 1 << " empty");
        const QString folder = Path(QString("empty%1").arg(empty + 1));
        const QStringList runFiles = WritePtr32Runs(folder, train, 3);
        ASSERT_TRUE(QFile::resize(runFiles[empty], kPtr32HeaderSize));
        ASSERT_TRUE(QFile::resize(Ptr32ChannelName(runFiles[empty]), 0));
        Select(runFiles[0]);
        prompts.intAnswers.push_back(3);
        prompts.dialogResults.push_back(QDialog::Accepted);
        AnalyseToTheEnd();
        EXPECT_EQ(w->results.runsDone, 3u);
        EXPECT_TRUE(w->resultsDialog->html.contains("Measurement runs: 3."));
        // The rates plot places each run where it began: an empty run takes no time.
        ASSERT_NE(w->sdtPlot, nullptr);
        const std::vector<double> starts = Keys(w->sdtPlot->singlesGraph);
        ASSERT_EQ(starts.size(), 3u);
        EXPECT_EQ(starts[0], 0.0);
        EXPECT_EQ(starts[1] == starts[0], empty == 0);
        EXPECT_EQ(starts[2] == starts[1], empty == 1);
        EXPECT_LE(starts[1], starts[2]);
        const std::vector<QStringList> runs = runBlocks(folder + "/Analysis.txt");
        const QStringList tool = toolRuns(runFiles[0]);
        ASSERT_EQ(runs.size(), 3u);
        ASSERT_EQ(tool.size(), 3);
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(run + 1);
            if (run == empty) {
                EXPECT_EQ(runs[run][0], "0 0 0 0 0");
                EXPECT_EQ(runs[run].mid(2).filter("0 0").size(), runs[run].size() - 2);
                EXPECT_EQ(tool[run], QString("run %1: pulses 0  triggers 0  S 0 +- 0  D 0 +- 0  "
                                             "T 0 +- 0 cps")
                                         .arg(run + 1));
            } else {
                EXPECT_EQ(runs[run], wholeRuns[run]);
                EXPECT_EQ(tool[run], wholeTool[run]);
            }
        }
        ExpectSameAsTheTool(runFiles[0], folder + "/Analysis.txt");
        EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join("|").toStdString();
    }

    // The first file alone holds no pulse; no file of the set holds one.
    Select(Path("empty1/PTR_00.bin"));
    prompts.intAnswers.push_back(1);
    w->Start_Analysis_File();
    EXPECT_FALSE(w->analysisRunning);
    EXPECT_EQ(prompts.Texts(), QStringList{"Selected file contains no data!"});
    const QStringList none = WritePtr32Runs(Path("none"), Train(3, 0, {1}), 3);
    for (const QString& name : none)
        ASSERT_TRUE(QFile::resize(name, kPtr32HeaderSize));
    prompts.boxes.clear();
    Select(none[0]);
    prompts.intAnswers.push_back(3);
    w->Start_Analysis_File();
    EXPECT_FALSE(w->analysisRunning);
    EXPECT_EQ(prompts.Texts(), QStringList{"Selected file contains no data!"});
    QByteArray errors;
    ExpectSameAsTheTool(none[0], std::vector<ResultsFile>{}, {}, 1, &errors);
    EXPECT_EQ(errors, (none[0] + ": Selected file contains no data!\n").toUtf8());
}

// A file that becomes shorter once its header was read is not read whole, wherever the cut: the
// analysis says so, naming the file and both sizes, keeps the runs completed before the cut and
// ends as stopped, without a report. The channel question comes between the header's read and
// the reader's start.
TEST_F(FileAnalysisTest, AFileShortenedOnceItsHeaderWasReadIsNotReadWhole) {
    const std::vector<Event> train = Train(3, 1000, {1, 2, 3, 4, 5, 6, 7, 8});
    const qint64 whole = RawDataHeader::kSize + 12 * static_cast<qint64>(train.size());
    const qint64 inRun3 = RawDataHeader::kSize + 12 * (2 * 1001 + 500);
    for (const qint64 cut : {inRun3, inRun3 + 5}) {
        SCOPED_TRACE(cut);
        prompts.boxes.clear();
        const QString input = WriteRawFile(Path(QString("cut%1/run.z44").arg(cut)), train, 3);
        Select(input);
        prompts.dialogResults.push_back(QDialog::Accepted);
        prompts.whileDialogOpen = [&](QDialog*) { ASSERT_TRUE(QFile::resize(input, cut)); };
        w->Start_Analysis_File();
        prompts.whileDialogOpen = nullptr;
        ASSERT_TRUE(w->analysisRunning);
        ASSERT_TRUE(Finished());
        const QString message = QString("Raw data file %1 ends after %2 bytes, before the %3 "
                                        "bytes it had when the analysis began.")
                                    .arg(input)
                                    .arg(cut)
                                    .arg(whole);
        EXPECT_EQ(prompts.Texts(), QStringList{message});
        EXPECT_EQ(ui->lineEdit_Astatus->text(), "STOPPED");
        EXPECT_EQ(ui->lineEdit_an_warning->text(), message);
        EXPECT_EQ(w->resultsDialog, nullptr);
        EXPECT_EQ(w->results.runsDone, 2u);
        EXPECT_EQ(LastAnalysisBlock(ui->lineEdit_OutFile->text()).runs, 2);
    }
}

// With mask 0x81 channel 8 is one of the file's channels: it keeps its runs, texts and report.
TEST_F(FileAnalysisTest, ChannelsOfAMaskWithAGapAreAllAnalysed) {
    const QString input = WriteRawFile(Path("gap.z44"), Train(2, 2000, {1, 8}), 2, 0x81);
    Select(input);
    prompts.dialogResults.push_back(QDialog::Accepted);
    prompts.whileDialogOpen = [](QDialog* dialog) {
        dialog->findChild<QRadioButton*>("radioButton_individual")->click();
        dialog->findChild<QPushButton*>("pushButton_ok")->click();
    };
    AnalyseToTheEnd();
    EXPECT_EQ(w->fileSession.devInfo.channels, 8u);
    EXPECT_EQ(w->liveSession.devInfo.channels, 0u); // no device: nothing of the file's
    EXPECT_EQ(w->results.aggregationMode, 1);
    EXPECT_EQ(w->results.aggregatedAnalysis, 1);
    EXPECT_EQ(w->results.groupSinglesHistory[7].size(), 2u);
    EXPECT_TRUE(w->results.runCountsTexts.join("").contains("channel 8 trigger counts"));
    EXPECT_TRUE(w->resultsDialog->html.contains("Channel 8 Singles"));
    ExpectSameAsTheTool(input, Path("Analysis_ch08.txt"), {"--aggregation", "INDIVIDUAL"},
                        "Analysis_ch08.txt");
}

// A stop ends the threads without a report; the fields, the run selector and the plot then show
// the last run the files hold, not the run the stop cut short.
TEST_F(FileAnalysisTest, StopEndsTheThreadsWithoutAReport) {
    const QString input = WriteRawFile(Path("long.z44"), Train(20, 200000, {1, 2, 3, 4}), 20);
    Select(input);
    prompts.dialogResults.push_back(QDialog::Accepted);
    w->Start_Analysis_File();
    ASSERT_TRUE(w->analysisRunning);
    // The stop comes once a run is complete, however long the first run takes.
    ASSERT_TRUE(ProcessUntil([&] { return w->results.runsDone > 0; }, ScaledMs(60000)));
    w->Stop_Analysis_File();
    EXPECT_EQ(ui->lineEdit_Astatus->text(), "STOPPED");
    ASSERT_TRUE(Finished(ScaledMs(20000)));
    EXPECT_LT(w->results.analysedEvents, 4000000u);
    EXPECT_EQ(w->resultsDialog, nullptr);
    EXPECT_EQ(ui->lineEdit_Astatus->text(), "STOPPED");
    EXPECT_TRUE(Logged("[analysis] Analysis stopped."));

    const uint32_t kept = w->results.runsDone;
    ASSERT_GT(kept, 0u);
    const int last = static_cast<int>(kept) - 1;
    EXPECT_EQ(ui->comboBox_Run_plot->currentIndex(), last);
    EXPECT_EQ(w->plotRun, last);
    // The last run block of the file: its sums line, then its multiplicity bins.
    const QList<QByteArray> lines = ReadAll(Path("Analysis.txt")).split('\n');
    ASSERT_EQ(lines[0].trimmed().toUInt(), kept);
    int sums = -1;
    for (int i = 2; i < lines.size(); ++i)
        if (lines[i].trimmed().split(' ').size() == 5)
            sums = i;
    ASSERT_GT(sums, 0);
    const QList<QByteArray> pieces = lines[sums].trimmed().split(' ');
    EXPECT_EQ(ui->lineEdit_ReA->text(), QString::fromLatin1(pieces[3]));
    EXPECT_EQ(ui->lineEdit_A->text(), QString::fromLatin1(pieces[4]));
    const int bins = lines[sums + 1].trimmed().toInt();
    ASSERT_GT(bins, 0);
    for (int k = 0; k < bins; ++k) {
        const QList<QByteArray> pair = lines[sums + 2 + k].trimmed().split(' ');
        ASSERT_EQ(w->results.histRA[static_cast<size_t>(k)], pair[0].toUInt()) << k;
        ASSERT_EQ(w->results.histA[static_cast<size_t>(k)], pair[1].toUInt()) << k;
    }
    EXPECT_TRUE(ui->lineEdit_counts->text().startsWith("CH1 "));
    EXPECT_TRUE(ui->lineEdit_an_warning->text().contains(
        QString("%1 completed runs kept, run %2 shown").arg(kept).arg(last)))
        << ui->lineEdit_an_warning->text().toStdString();
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join("|").toStdString();
    w->Stop_Analysis_File(); // nothing runs: nothing happens
}

// Every end of a file analysis shows the last run it completed as its results files hold it:
// the run selector, R+A, A, the counts and the time-interval plot; all cleared when it completed
// none. Where it saved nothing, memory shows the same run.
TEST_F(FileAnalysisTest, EveryEndShowsTheLastCompletedRunAsItsFilesHoldIt) {
    const std::vector<uint16_t> all = {1, 2, 3, 4, 5, 6, 7, 8};
    constexpr uint32_t kPulses = 1000;
    std::vector<Event> setBack = Train(5, kPulses, all);
    const size_t back = 2 * (kPulses + 1) + 500; // a record in run 3
    setBack[back].timestamp = setBack[back - 1].timestamp - 5000;
    // Run 3 ends past the run end its header gives.
    std::vector<Event> lateEnd = Train(3, kPulses, all);
    lateEnd.back().timestamp = 3 * kRunLength + (uint64_t{1} << 23) + 1000;
    std::vector<Event> noRun = Train(2, kPulses, all);
    noRun[kPulses / 2] = {noRun[kPulses / 2].timestamp, 1, 0x0101}; // no event can be this
    struct Case {
        const char* name;
        std::vector<Event> events;
        uint32_t pulsesPerRun, headerRuns, runsKept;
        QString status;
        bool stop;
    };
    const Case cases[] = {
        {"a recording stopped early: 8 runs planned, 5 held", Train(5, kPulses, all), kPulses, 8, 5,
         "COMPLETE", false},
        {"a time set back in run 3", setBack, kPulses, 5, 2, "CORRUPT DATA", false},
        {"a run end the header contradicts in run 3", lateEnd, kPulses, 5, 2, "CORRUPT DATA",
         false},
        {"corrupt data in run 1", noRun, kPulses, 2, 0, "CORRUPT DATA", false},
        {"stopped", Train(20, 200000, {1, 2, 3, 4}), 200000, 20, 0, "STOPPED", true},
    };
    int folder = 0;
    for (const Case& c : cases) {
        AnalysisRunBlock saved;
        std::vector<double> savedDeltaT;
        for (const bool save : {true, false}) {
            // A stopped analysis keeps another number of runs each time: only the saved one.
            if (c.stop && !save)
                continue;
            SCOPED_TRACE(testing::Message() << c.name << (save ? ", saved" : ", nothing saved"));
            prompts.boxes.clear();
            const QString input =
                WriteRawFile(Path(QString("ends%1/run.z44").arg(++folder)), c.events, c.headerRuns);
            w->EnableResultsSave(save);
            w->EnableDTResultsSave(save);
            Select(input);
            prompts.dialogResults.push_back(QDialog::Accepted);
            w->Start_Analysis_File();
            ASSERT_TRUE(w->analysisRunning);
            if (c.stop) {
                ProcessUntil([&] { return w->results.runsDone > 0; });
                w->Stop_Analysis_File();
            }
            ASSERT_TRUE(Finished());
            EXPECT_EQ(ui->lineEdit_Astatus->text(), c.status);
            const uint32_t kept = w->results.runsDone;
            if (!c.stop) {
                EXPECT_EQ(kept, c.runsKept);
            } else {
                // The stop's note, longer than its line, shows its beginning.
                EXPECT_TRUE(ui->lineEdit_an_warning->text().startsWith("Analysis stopped"));
                EXPECT_EQ(ui->lineEdit_an_warning->cursorPosition(), 0);
            }
            if (save) {
                saved = LastAnalysisBlock(ui->lineEdit_OutFile->text());
                savedDeltaT = LastDeltaTBlock(ui->lineEdit_OutFile_3->text());
                ASSERT_EQ(saved.runs, static_cast<int>(kept));
                ASSERT_EQ(savedDeltaT.size(), kept > 0 ? 10000u : 0u);
            }
            EXPECT_EQ(ui->comboBox_Run_plot->count(), static_cast<int>(kept));
            const std::vector<double> timeIntervals = Values(w->timeIntervalGraph);
            if (kept == 0) {
                EXPECT_EQ(ui->lineEdit_ReA->text(), "");
                EXPECT_EQ(ui->lineEdit_A->text(), "");
                EXPECT_EQ(ui->lineEdit_counts->text(), "");
                EXPECT_EQ(std::count(w->results.histRA.begin(), w->results.histRA.end(), 0u),
                          static_cast<long>(w->results.histRA.size()));
                EXPECT_EQ(std::count(timeIntervals.begin(), timeIntervals.end(), 0.0),
                          static_cast<long>(timeIntervals.size()));
            } else {
                EXPECT_EQ(ui->comboBox_Run_plot->currentIndex(), static_cast<int>(kept) - 1);
                EXPECT_EQ(w->plotRun, static_cast<int>(kept) - 1);
                EXPECT_EQ(ui->lineEdit_ReA->text(), saved.sumRA);
                EXPECT_EQ(ui->lineEdit_A->text(), saved.sumA);
                const std::vector<uint32_t> ra(w->results.histRA.begin(),
                                               w->results.histRA.begin() + saved.binsRA.size());
                const std::vector<uint32_t> a(w->results.histA.begin(),
                                              w->results.histA.begin() + saved.binsA.size());
                EXPECT_EQ(ra, saved.binsRA);
                EXPECT_EQ(a, saved.binsA);
                // The counts are the run's own: every pulse on its channel, once.
                const QStringList pieces =
                    ui->lineEdit_counts->text().split(' ', Qt::SkipEmptyParts);
                ASSERT_EQ(pieces.size(), 16);
                uint64_t total = 0;
                for (int i = 1; i < pieces.size(); i += 2)
                    total += pieces[i].toULongLong();
                EXPECT_EQ(total, c.pulsesPerRun);
                EXPECT_EQ(timeIntervals, savedDeltaT);
            }
            for (const auto& box : prompts.boxes)
                EXPECT_NE(box.title, "Plot error") << box.text.toStdString();
        }
    }
}

// A connection would put the device's gate and pre-delay into the settings the running analysis
// and its report use: while it runs, "Connect device" is off and opens no dialog.
TEST_F(FileAnalysisTest, NoConnectingWhileAnAnalysisRuns) {
    const QString input = WriteRawFile(Path("long.z44"), Train(20, 200000, {1, 2, 3, 4}), 20);
    Select(input);
    prompts.dialogResults.push_back(QDialog::Accepted);
    w->Start_Analysis_File();
    ASSERT_TRUE(w->analysisRunning);
    EXPECT_FALSE(ui->actionNew_Connection->isEnabled());
    int dialogs = 0;
    prompts.whileDialogOpen = [&](QDialog*) { ++dialogs; };
    w->on_actionNew_Connection_triggered();
    EXPECT_EQ(dialogs, 0);
    w->Stop_Analysis_File();
    ASSERT_TRUE(Finished(ScaledMs(20000)));
    EXPECT_TRUE(ui->actionNew_Connection->isEnabled());
    w->on_actionNew_Connection_triggered();
    EXPECT_EQ(dialogs, 1);
}

TEST_F(FileAnalysisTest, FilesThatCannotBeAnalysedAreRefusedBeforeTheStart) {
    auto header = [](uint8_t aggregation, uint8_t channelOrGroup, uint8_t groupSize) {
        RawDataHeader h;
        h.runs = 1;
        h.aggregationMode = aggregation;
        h.channelOrGroup = channelOrGroup;
        h.groupSize = groupSize;
        h.channelMask = 0xFF;
        return h.ToBytes(RawFileKind::Events) + QByteArray(24, '\0');
    };
    struct Case {
        const char* what;
        QString name;
        QByteArray bytes;
        QString message; // a part of the box's text
    };
    auto layout = [](uint8_t operatingMode, int32_t runs) {
        RawDataHeader h;
        h.operatingMode = operatingMode;
        h.runs = runs;
        h.channelMask = 0xFF;
        return h.ToBytes(RawDataHeader::KindOf(operatingMode)) + QByteArray(24, '\0');
    };
    const Case cases[] = {
        {"a run count beyond the runs the data hold", "runs.z44", layout(0, INT32_MAX),
         "Invalid number of runs 2147483647 in the raw data file header: its data hold at most "
         "2 runs."},
        {"a run count beyond the device words", "words.z44", layout(2, 7),
         "Invalid number of runs 7"},
        {"a negative run count", "negative.z44", layout(0, -3), "Invalid number of runs -3"},
        {"an operating mode the format does not define", "mode.z44", layout(255, 1),
         "Invalid operating mode 255 in the raw data file header."},
        {"a device results file", "x.dataz", "abc",
         "Input file is a .dataz file. Select a .z44 or .bin binary file."},
        {"a header alone", "empty.z44", header(0, 0, 1).left(RawDataHeader::kSize),
         "Selected file contains no data!"},
        {"shorter than a header", "short.z44", "ab", "Selected file contains no data!"},
        {"an unknown aggregation", "agg.z44", header(7, 1, 1), "Unknown aggregation mode 7"},
        {"a channel byte above 127", "ch200.z44", header(1, 200, 1), "200"},
        {"a channel beyond the analysis' eight", "ch9.z44", header(1, 9, 1), "channel 9"},
        {"a group beyond the analysis' eight", "g12.z44", header(2, 12, 2), "group 12"},
        {"a group size of no layout", "gs3.z44", header(0, 0, 3), "Invalid group size 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prompts.boxes.clear();
        w->FillRunCombo(3); // the runs of an earlier analysis
        ui->lineEdit_InFile->setText(WriteBytes(Path(c.name), c.bytes));
        w->Start_Analysis_File();
        EXPECT_FALSE(w->analysisRunning);
        EXPECT_FALSE(w->WorkersRunning());
        // A file read and refused leaves no run to choose.
        if (!c.name.endsWith(".dataz")) {
            EXPECT_EQ(ui->comboBox_Run_plot->count(), 0);
        }
        ASSERT_EQ(prompts.boxes.size(), 1u);
        EXPECT_TRUE(prompts.boxes[0].text.contains(c.message))
            << prompts.boxes[0].text.toStdString();
    }
}

// The window and file_analysis decide alike, for the program's own files and PTR-32 run files:
// a header alone, a header planning more runs than its data hold, a PTR-32 header naming no
// aggregation of ours, and a grouped analysis that has no group to analyse are refused by both
// with the same words and no results; a PTR-32 file recorded in groups, and the tool's own
// sample file, are analysed by both per group to the same files; a file cut inside a record and
// a Rossi-alpha window longer than its bins hold are analysed by both, cut, said by both, to the
// same results. Content no recording holds ends both as corrupt data, and a run file that cannot
// be read as an analysis that did not cover its input, each keeping the same runs, neither with
// a report; a FIFO is never waited on, and individual channels of a header enabling none are
// refused.
TEST_F(FileAnalysisTest, TheWindowAndTheToolRefuseAndCutAlike) {
    RawDataHeader header;
    header.runs = 1;
    header.channelMask = 0xFF;
    std::vector<Event> markers;
    for (uint64_t run = 1; run <= 4; ++run)
        markers.push_back({run * kRunLength, 0, kEventEndOfRun});
    const std::vector<uint16_t> all = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<Event> train = Train(2, 1000, all);
    const auto grouped = [](QDialog* dialog) {
        dialog->findChild<QRadioButton*>("radioButton_grouped")->click(); // groups of 2
        dialog->findChild<QPushButton*>("pushButton_ok")->click();
    };
    // A one-run PTR-32 file whose header records `aggregation` and `groupSize`.
    const auto ptr32 = [&](const QString& folder, uint8_t aggregation, uint8_t groupSize) {
        const QString name =
            WritePtr32Runs(Path(folder), Train(1, 2000, {1, 2, 3, 4, 5, 6, 7, 8}), 1)[0];
        QFile file(name);
        EXPECT_TRUE(file.open(QIODevice::ReadWrite));
        file.seek(3676);
        const char fields[] = {static_cast<char>(aggregation), static_cast<char>(groupSize)};
        file.write(fields, sizeof fields);
        return QFileInfo(name).absoluteFilePath();
    };
    const QStringList perGroup = {"Analysis_G01.txt", "Analysis_G02.txt", "Analysis_G03.txt",
                                  "Analysis_G04.txt"};
    // A PTR-32 set of three runs whose run 2 is changed by `change`, given its ".bin" and ".chn"
    // names; the window is to take all three runs.
    const auto ptr32Set = [&](const QString& folder,
                              const std::function<void(const QString&, const QString&)>& change) {
        const QStringList runFiles = WritePtr32Runs(Path(folder), Train(3, 1000, all), 3);
        change(runFiles[1], Ptr32ChannelName(runFiles[1]));
        return runFiles[0];
    };
    const auto threeRuns = [&] { prompts.intAnswers.push_back(3); };
    const auto setByte = [](const QString& name, qint64 at, char byte) {
        QFile file(name);
        EXPECT_TRUE(file.open(QIODevice::ReadWrite));
        file.seek(at);
        file.write(&byte, 1);
    };
    const auto fifo = [](const QString& name) {
        QFile::remove(name);
        EXPECT_EQ(::mkfifo(QFile::encodeName(name).constData(), 0600), 0);
    };
    std::vector<Event> channel12 = Train(3, 1000, all);
    channel12[1001 + 500].channel = 12; // a pulse of run 2
    struct Case {
        const char* name;
        std::function<QString()> input;
        std::function<void()> windowChoice;
        QStringList toolOptions;
        QString message;
        bool refused;
        QStringList resultsFiles; // compared when analysed
        // How an analysis ends, and the runs it keeps (-1: not checked); the tool fails unless
        // the analysis is complete.
        QString end = "COMPLETE";
        int runsKept = -1;
    };
    const Case cases[] = {
        {"a header alone",
         [&] { return WriteBytes(Path("alike/header.z44"), header.ToBytes(RawFileKind::Events)); },
         nullptr,
         {},
         "Selected file contains no data!",
         true,
         {}},
        {"5 runs planned, 4 run ends held",
         [&] { return WriteRawFile(Path("alike/markers.z44"), markers, 5); },
         nullptr,
         {},
         "Invalid number of runs 5 in the raw data file header: its data hold at most 4 runs.",
         true,
         {}},
        // The program's own files carry the group mask the window had; this header's is 0.
        {"grouped with a group mask of 0",
         [&] { return WriteRawFile(Path("alike/nogroup.z44"), train, 2); },
         [&] { prompts.whileDialogOpen = grouped; },
         {"--aggregation", "GROUPED", "--group-size", "2"},
         "The group mask 0x0 in the raw data file header enables none of the groups of 2 "
         "channels to analyse: a grouped analysis of the file has nothing to analyse.",
         true,
         {}},
        // The whole records before the cut are the analysis, complete.
        {"cut 5 bytes into a record",
         [&] {
             QByteArray bytes = ReadAll(WriteRawFile(Path("alike/cut/run.z44"), train, 2));
             bytes.append(bytes.right(12).left(5));
             return WriteBytes(Path("alike/cut/run.z44"), bytes);
         },
         nullptr,
         {},
         "ends inside a record; its last 5 bytes are ignored.",
         false,
         {"Analysis.txt"}},
        {"PTR-32 run file cut 3 bytes into a record",
         [&] {
             const QString name = ptr32("alike/ptr-cut", 0, 1);
             QFile file(name);
             EXPECT_TRUE(file.open(QIODevice::Append));
             file.write("\x01\x02\x03", 3);
             return name;
         },
         nullptr,
         {},
         "PTR_00.bin ends inside a record; its last 3 bytes are ignored.",
         false,
         {"Analysis.txt"}},
        {"PTR-32 with aggregation 7 and group size 3",
         [&] { return ptr32("alike/ptr-invalid", 7, 3); },
         nullptr,
         {},
         "PTR_00.bin: invalid channel aggregation 7 or group size 3 in the PTR-32 file header.",
         true,
         {}},
        {"PTR-32 header alone",
         [&] {
             QDir().mkpath(Path("alike/ptr-empty"));
             QString error;
             EXPECT_TRUE(CreatePtr32OutputFiles(Path("alike/ptr-empty/PTR.bin"), {}, &error))
                 << error.toStdString();
             return Path("alike/ptr-empty/PTR.bin");
         },
         nullptr,
         {},
         "Selected file contains no data!",
         true,
         {}},
        {"PTR-32 recorded in groups of 16 of 8 channels",
         [&] { return ptr32("alike/ptr-16", 2, 16); },
         nullptr,
         {"--aggregation", "GROUPED", "--group-size", "2"}, // the header's grouping prevails
         "No group of 16 channels fits in the 8 channels of the file: a grouped analysis of the "
         "file has nothing to analyse.",
         true,
         {}},
        {"PTR-32 recorded in groups of 2",
         [&] { return ptr32("alike/ptr-grouped", 2, 2); },
         nullptr,
         {},
         "",
         false,
         perGroup},
        {"the tool's own sample file in groups of 2",
         [&] {
             QDir().mkpath(Path("alike/sample"));
             EXPECT_EQ(QProcess::execute(QUOR_FILE_ANALYSIS,
                                         {"--make-raw", Path("alike/sample/sample.z44"), "20000"}),
                       0);
             return Path("alike/sample/sample.z44");
         },
         [&] { prompts.whileDialogOpen = grouped; },
         {"--aggregation", "GROUPED", "--group-size", "2"},
         "",
         false,
         perGroup},
        // Content no recording holds ends the analysis as corrupt data, alike in both formats:
        // the runs before it stay, the run it cuts short is not kept.
        {"PTR-32 channel byte 40 in run 2",
         [&] {
             return ptr32Set("alike/ptr-byte40",
                             [&](const QString&, const QString& chn) { setByte(chn, 500, 40); });
         },
         threeRuns,
         {},
         "Invalid channel byte 40 in record 501 of PTR-32 run file ",
         false,
         {"Analysis.txt"},
         "CORRUPT DATA",
         1},
        {"PTR-32 channel byte 9, a channel the analysis does not hold, in run 2",
         [&] {
             return ptr32Set("alike/ptr-byte9",
                             [&](const QString&, const QString& chn) { setByte(chn, 500, 9); });
         },
         threeRuns,
         {},
         "Event with invalid channel 10 at time ",
         false,
         {"Analysis.txt"},
         "CORRUPT DATA",
         1},
        {"channel 12 in run 2 of a raw data file",
         [&] { return WriteRawFile(Path("alike/ch12/run.z44"), channel12, 3); },
         nullptr,
         {},
         "Event with invalid channel 12 at time ",
         false,
         {"Analysis.txt"},
         "CORRUPT DATA",
         1},
        {"PTR-32 run 2's channel file ending before its pulse file",
         [&] {
             return ptr32Set("alike/ptr-short-chn",
                             [&](const QString&, const QString& chn) { QFile::resize(chn, 500); });
         },
         threeRuns,
         {},
         "PTR_000001.chn ends before its pulse file: record 501 of PTR-32 run file ",
         false,
         {"Analysis.txt"},
         "CORRUPT DATA",
         1},
        // A run file that cannot be read is an empty run, told: the analysis did not cover its
        // input and ends as stopped, with every run in the files.
        {"PTR-32 run 2 that cannot be read",
         [&] {
             return ptr32Set("alike/ptr-unreadable",
                             [&](const QString& bin, const QString&) { QFile::resize(bin, 100); });
         },
         threeRuns,
         {},
         "PTR_000001.bin is shorter than its header; its run is empty.",
         false,
         {"Analysis.txt"},
         "STOPPED",
         3},
        // Never waited on: read only as far as asking what it is.
        {"a FIFO as PTR-32 run 2's channel file",
         [&] {
             return ptr32Set("alike/ptr-fifo",
                             [&](const QString&, const QString& chn) { fifo(chn); });
         },
         threeRuns,
         {},
         "PTR_000001.chn: not a regular file; its run is empty.",
         false,
         {"Analysis.txt"},
         "STOPPED",
         3},
        {"a FIFO as the input",
         [&] {
             fifo(Path("alike/fifo.z44"));
             return Path("alike/fifo.z44");
         },
         nullptr,
         {},
         "fifo.z44: not a regular file: only regular files are analysed.",
         true,
         {}},
        {"individual channels of a header that enables none",
         [&] { return WriteRawFile(Path("alike/nochannel.z44"), train, 2, 0); },
         [&] {
             prompts.whileDialogOpen = [](QDialog* dialog) {
                 dialog->findChild<QRadioButton*>("radioButton_individual")->click();
                 dialog->findChild<QPushButton*>("pushButton_ok")->click();
             };
         },
         {"--aggregation", "INDIVIDUAL"},
         "nochannel.z44: The channel mask 0x0 in the file header enables none of the channels to "
         "analyse: an analysis of individual channels has nothing to analyse.",
         true,
         {}},
        // Last: the window keeps the Rossi-alpha analysis on.
        {"Rossi-alpha 100000 ticks at a step of 1",
         [&] { return WriteRawFile(Path("alike/rossi.z44"), train, 2); },
         [&] {
             w->settings.rossiAlphaOn = 1;
             w->RAStepChanged(0.01);
             w->RAWindowChanged(1.0);
         },
         {"--rossi-alpha", "100000,1"},
         "Rossi-alpha window cut to 0.65 ms: at most 65535 bins of "
         "one step.",
         false,
         {"Analysis.txt", "RossiAlpha.txt"}},
    };
    QDir().mkpath(Path("alike"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.boxes.clear();
        const QString input = c.input();
        const QString folder = QFileInfo(input).path();
        Select(input);
        prompts.dialogResults.push_back(QDialog::Accepted);
        if (c.windowChoice)
            c.windowChoice();
        if (c.refused) {
            w->Start_Analysis_File();
            EXPECT_FALSE(w->analysisRunning);
            EXPECT_FALSE(w->WorkersRunning());
            EXPECT_FALSE(QFileInfo::exists(folder + "/Analysis.txt"));
        } else if (c.end == "COMPLETE") {
            AnalyseToTheEnd();
        } else {
            w->Start_Analysis_File();
            ASSERT_TRUE(w->analysisRunning);
            ASSERT_TRUE(Finished());
            EXPECT_EQ(ui->lineEdit_Astatus->text(), c.end);
            EXPECT_EQ(w->resultsDialog, nullptr);
            EXPECT_EQ(static_cast<int>(w->results.runsDone), c.runsKept);
            if (c.end == "STOPPED") {
                EXPECT_TRUE(ui->lineEdit_an_warning->text().contains(c.message))
                    << ui->lineEdit_an_warning->text().toStdString();
            }
        }
        prompts.whileDialogOpen = nullptr;
        prompts.dialogResults.clear();
        const QString boxes = prompts.Texts().join("|");
        EXPECT_TRUE(boxes.contains(c.message)) << boxes.toStdString();
        QByteArray errors;
        std::vector<ResultsFile> files;
        for (const QString& name : c.resultsFiles)
            files.push_back({folder + "/" + name, name});
        ExpectSameAsTheTool(input, files, c.toolOptions, c.refused || c.end != "COMPLETE" ? 1 : 0,
                            &errors);
        EXPECT_TRUE(errors.contains(c.message.toUtf8())) << errors.toStdString();
        if (c.refused) {
            EXPECT_TRUE(QDir(Path("tool")).isEmpty());
        }
    }
    EXPECT_EQ(w->settings.rossiAlphaBins, 65000);
}

TEST_F(FileAnalysisTest, Ptr32RunCountAndAggregationQuestionsCanEndTheStart) {
    const QStringList runFiles = WritePtr32Runs(Path("ptr"), Train(3, 100, {1, 2}), 3);
    ui->lineEdit_InFile->setText(runFiles[0]);
    prompts.intAnswers.push_back(4); // more than the three run files
    w->Start_Analysis_File();
    EXPECT_FALSE(w->analysisRunning);
    EXPECT_EQ(prompts.Texts(),
              QStringList{"Number of files is inconsistent with the number of runs to analyse!"});

    // A cancelled question counts as its start value, one run; a cancelled aggregation
    // question starts nothing and says nothing.
    prompts.boxes.clear();
    w->Start_Analysis_File();
    EXPECT_FALSE(w->analysisRunning);
    EXPECT_FALSE(w->WorkersRunning());
    EXPECT_EQ(w->results.runsPlanned, 1u);
    EXPECT_TRUE(prompts.boxes.empty());
}

// Where the results files go: beside the input file, or in the folder the operator chose.
TEST_F(FileAnalysisTest, ResultsFileNamesFollowTheInputOrTheChosenFolder) {
    ui->lineEdit_InFile->setText("run.z44");
    w->SetResultFileNames();
    EXPECT_EQ(ui->lineEdit_OutFile->text(), "Analysis.txt");
    EXPECT_EQ(ui->lineEdit_OutFile_2->text(), "RossiAlpha.txt");

    w->EnableDTResultsSave(true);
    prompts.fileAnswers.push_back("/data/in/run.z44");
    w->Select_NewFileToAnalyse();
    EXPECT_EQ(ui->lineEdit_OutFile_3->text(), "/data/in/DeltaT.txt");

    prompts.fileAnswers.push_back("/results");
    w->Automatic_results_dir_toggled(false);
    EXPECT_EQ(w->settings.manualResultsDir, 1);
    EXPECT_TRUE(ui->pushButton_set_results_dir->isEnabled());
    EXPECT_EQ(ui->lineEdit_OutFile->text(), "/results/Analysis.txt");
    EXPECT_EQ(ui->lineEdit_OutFile_2->text(), "/results/RossiAlpha.txt");
    prompts.fileAnswers.push_back("/data/other/second.z44");
    w->Select_NewFileToAnalyse(); // a chosen folder stays
    EXPECT_EQ(ui->lineEdit_OutFile->text(), "/results/Analysis.txt");

    w->EnableResultsSave(false);
    EXPECT_EQ(ui->lineEdit_OutFile->text(), "");
    EXPECT_EQ(ui->lineEdit_OutFile_2->text(), "");
    w->Automatic_results_dir_toggled(true);
    EXPECT_EQ(ui->lineEdit_OutFile->text(), "/data/other/Analysis.txt");
    EXPECT_FALSE(ui->pushButton_set_results_dir->isEnabled());
    EXPECT_TRUE(Logged("[analysis] Analysis data save disabled"));
}

TEST_F(FileAnalysisTest, ReaderPausesOnlyWhenFarAheadOfARunningAnalysis) {
    struct Case {
        uint64_t read, analysed;
        uint8_t running, stopAsked;
        uint8_t paused;
    };
    const Case cases[] = {
        {kReaderPauseLead + 100, 100, 1, 0, 0},
        {kReaderPauseLead + 101, 100, 1, 0, 1},
        {100, 500, 1, 0, 0},
        {kReaderPauseLead * 3, 0, 1, 1, 0},
        {kReaderPauseLead * 3, 0, 0, 0, 0},
    };
    auto* reader = new DataReaderThread(ReaderMode::BIN_FILE_TO_EVTS_BUFF, &w->liveSession,
                                        &w->settings, &w->results, w->eventsRing.get());
    ConnectWorker(*w, *reader);
    w->readerThread = reader;
    for (const Case& c : cases) {
        w->results.readEvents = c.read;
        w->results.analysedEvents = c.analysed;
        w->analysisRunning = c.running;
        w->analysisStopAsked = c.stopAsked;
        reader->pause = 1 - c.paused;
        w->Read_Analysis_Sync();
        EXPECT_EQ(reader->pause, c.paused) << c.read << " " << c.analysed;
    }
    // An analysis that has taken all there is and waits for more is never kept waiting.
    w->results.readEvents = kReaderPauseLead * 3;
    w->results.analysedEvents = 0;
    w->analysisRunning = 1;
    w->analysisStopAsked = 0;
    w->results.analysisAwaitsData = 1;
    reader->pause = 1;
    w->Read_Analysis_Sync();
    EXPECT_EQ(reader->pause, 0);
    w->results.analysisAwaitsData = 0;
    w->analysisRunning = 0;
    w->readerThread = nullptr;
    delete reader;
}

// More pulses of one time stamp than the analysis can hold, then a pulse past their windows:
// the reader is not held back for an analysis that waits for its data, and the analysis ends
// at once with a message that names the problem, in the window as in file_analysis. The
// analysis looks at each waiting pulse a bounded number of times, all channels together or
// each alone, or it would not end in time under the sanitizers.
TEST_F(FileAnalysisTest, MoreEqualTimeStampsThanCanBeHeldEndWithAMessage) {
    std::vector<Event> events;
    events.reserve(AnalysisLoop::kPendingLimit + 20002);
    for (uint32_t k = 0; k < AnalysisLoop::kPendingLimit + 20000; ++k)
        events.push_back({1000, static_cast<uint16_t>(k % 8 + 1), 0});
    events.push_back({kRunLength - 100000, 1, 0});
    events.push_back({kRunLength, 0, kEventEndOfRun});
    const QString input = WriteRawFile(Path("equal.z44"), events, 1);
    const QString message = "More than 2764716 events lie within the analysis windows of the "
                            "pulse at time 1000, more than the analysis can hold: analysis "
                            "stopped.";
    for (const bool eachAlone : {false, true}) {
        SCOPED_TRACE(eachAlone ? "each channel alone" : "all channels together");
        prompts.boxes.clear();
        Select(input);
        prompts.dialogResults.push_back(QDialog::Accepted);
        if (eachAlone) {
            prompts.whileDialogOpen = [](QDialog* dialog) {
                dialog->findChild<QRadioButton*>("radioButton_individual")->click();
                dialog->findChild<QPushButton*>("pushButton_ok")->click();
            };
        }
        w->Start_Analysis_File();
        ASSERT_TRUE(w->analysisRunning);
        ASSERT_TRUE(Finished(ScaledMs(180000))); // millions of events
        EXPECT_TRUE(prompts.Texts().contains(message)) << prompts.Texts().join("|").toStdString();
        EXPECT_EQ(w->results.triggers, 0u);
        EXPECT_EQ(w->results.aggregatedAnalysis, eachAlone ? 1 : 0);
    }
    QDir().mkpath(Path("tool"));
    QProcess tool;
    tool.start(QUOR_FILE_ANALYSIS, {input, "--results", Path("tool")});
    ASSERT_TRUE(tool.waitForFinished(ScaledMs(60000)));
    EXPECT_EQ(tool.exitCode(), 1);
    EXPECT_TRUE(tool.readAllStandardError().contains(("analysis: " + message).toUtf8()));
}

// A burst in run 2 whose events, all within the windows of its first pulse, are more than the
// analysis can count, though few enough to fit in its store: the analysis stops there, every
// time, as a stop does: the first run stays in the files and the displays, the status and the
// warning line say that it stopped and why, and no report of a complete analysis opens. The tool
// fails on the same file. An ordinary file after it still ends COMPLETE with its report.
TEST_F(FileAnalysisTest, AnAnalysisThatStopsItselfIsNoCompleteAnalysis) {
    const size_t burst = AnalysisLoop::kWindowEventsLimit + 1000;
    std::vector<Event> events = Train(1, 1000, {1, 2, 3, 4, 5, 6, 7, 8});
    events.reserve(events.size() + burst + 2);
    const uint64_t burstStart = kRunLength + 1000;
    for (size_t k = 0; k < burst; ++k)
        events.push_back({burstStart + k * 97 / burst, static_cast<uint16_t>(k % 8 + 1), 0});
    events.push_back({burstStart + 1000000, 1, 0});
    events.push_back({2 * kRunLength, 0, kEventEndOfRun});
    const QString input = WriteRawFile(Path("burst/burst.z44"), events, 2);
    const QString message = QString("More than 2764716 events lie within the analysis windows of "
                                    "the pulse at time %1, more than the analysis can hold: "
                                    "analysis stopped.")
                                .arg(burstStart);
    Select(input);
    prompts.dialogResults.push_back(QDialog::Accepted);
    w->Start_Analysis_File();
    ASSERT_TRUE(w->analysisRunning);
    ASSERT_TRUE(Finished(ScaledMs(180000))); // millions of events
    EXPECT_TRUE(prompts.Texts().contains(message)) << prompts.Texts().join("|").toStdString();
    EXPECT_EQ(ui->lineEdit_Astatus->text(), "STOPPED");
    EXPECT_EQ(ui->lineEdit_an_warning->text(), message);
    EXPECT_NE(ui->progressBar_A->value(), 100);
    EXPECT_EQ(w->resultsDialog, nullptr);
    EXPECT_EQ(w->results.runsDone, 1u);
    EXPECT_EQ(LastAnalysisBlock(ui->lineEdit_OutFile->text()).runs, 1);
    EXPECT_EQ(ui->comboBox_Run_plot->count(), 1);
    EXPECT_EQ(ui->lineEdit_ATotEvts->text(), "1000");

    QProcess tool;
    tool.start(QUOR_FILE_ANALYSIS, {input, "--pre-delay", "450", "--gate", "6400", "--long-delay",
                                    "400000", "--results", Path("burst")});
    ASSERT_TRUE(tool.waitForFinished(ScaledMs(60000)));
    EXPECT_EQ(tool.exitCode(), 1);
    EXPECT_TRUE(tool.readAllStandardError().contains(("analysis: " + message).toUtf8()));

    Select(WriteRawFile(Path("ordinary/run.z44"), Train(2, 1000, {1, 2}), 2));
    prompts.dialogResults.push_back(QDialog::Accepted);
    AnalyseToTheEnd();
    EXPECT_EQ(ui->lineEdit_an_warning->text(), "");
}

// An online analysis that stops itself ends as a file analysis does; one that ran to its end
// is reported.
TEST_F(FileAnalysisTest, AnOnlineAnalysisThatStopsItselfEndsAsAFileAnalysisDoes) {
    const QString reason = "Event with invalid channel 9 at time 5: analysis stopped.";
    for (const bool online : {true, false}) {
        for (const bool stoppedItself : {true, false}) {
            SCOPED_TRACE(testing::Message() << (online ? "online" : "file")
                                            << (stoppedItself ? ", stopped itself" : ""));
            w->ClearData();
            delete w->resultsDialog;
            w->resultsDialog = nullptr;
            ui->lineEdit_an_warning->clear();
            w->results.runsDone = 1; // a measurement that completed no run shows no end at all
            w->fileAnalysisReport = online ? 0 : 1;
            w->results.stopReason = stoppedItself ? reason : QString();
            w->analysisEnd = ShiftRegister::AnalysisEnd::Due;
            w->ShowEndedAnalysis();
            EXPECT_EQ(ui->lineEdit_Astatus->text(), stoppedItself ? "STOPPED" : "COMPLETE");
            EXPECT_EQ(ui->lineEdit_an_warning->text(), stoppedItself ? reason : "");
            EXPECT_EQ(w->resultsDialog == nullptr, stoppedItself);
        }
    }
}

// file_analysis tells what stopped the analysis and fails, as the window does.
TEST_F(FileAnalysisTest, ToolReportsAnAnalysisStoppedOnBadData) {
    std::vector<Event> events;
    for (uint64_t k = 1; k <= 1000; ++k)
        events.push_back({k * 1000, static_cast<uint16_t>(k % 8 + 1), 0});
    events.push_back({5, 1, 0}); // time goes back
    events.push_back({kRunLength, 0, kEventEndOfRun});
    const QString input = WriteRawFile(Path("back.z44"), events, 1);
    QProcess tool;
    tool.start(QUOR_FILE_ANALYSIS, {input, "--results", Path(".")});
    ASSERT_TRUE(tool.waitForFinished(ScaledMs(60000)));
    EXPECT_EQ(tool.exitCode(), 1);
    EXPECT_TRUE(tool.readAllStandardError().contains(
        "analysis: Event 1001 at time 5 is earlier than the event before it at time 1000000: "
        "analysis stopped."));
}

// Every option value is a number in the range the window's boxes take, or one of the named
// choices: anything else is refused with the usage text, which gives the units, and nothing is
// analysed. The ends of the ranges are taken.
TEST_F(FileAnalysisTest, ToolRefusesOptionValuesItCannotTake) {
    const QString input = WriteRawFile(Path("options/run.z44"), Train(1, 1000, {1, 2}), 1);
    const QString results = Path("options");
    const QStringList refused[] = {
        {"--gate", "abc"},
        {"--gate", "4"},
        {"--gate", "4000000000"},
        {"--gate", "+6400"},
        {"--gate", " 6400"},
        {"--pre-delay", "4.5"},
        {"--pre-delay", "4294967746"}, // 2^32 + 450
        {"--long-delay", "-1"},
        {"--bins", "0"},
        {"--bins", "513"},
        {"--counting-mode", "foo"},
        {"--aggregation", "grouped"},
        {"--group-size", "3"},
        {"--rossi-alpha", "100000"},
        {"--rossi-alpha", "100000,0"},
        {"--rossi-alpha", "100000,100,7"},
        {"--results", ""},
        {"--gate"},
        {input}, // a second input
        {"--frobnicate", "1"},
    };
    for (const QStringList& options : refused) {
        SCOPED_TRACE(options.join(' ').toStdString());
        QProcess tool;
        tool.start(QUOR_FILE_ANALYSIS, QStringList{input, "--results", results} + options);
        ASSERT_TRUE(tool.waitForFinished(ScaledMs(60000)));
        EXPECT_EQ(tool.exitCode(), 2);
        const QByteArray errors = tool.readAllStandardError();
        EXPECT_TRUE(errors.startsWith("usage: file_analysis")) << errors.toStdString();
        EXPECT_TRUE(errors.contains("Times are in ticks of 10 ns")) << errors.toStdString();
        EXPECT_TRUE(tool.readAllStandardOutput().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(results + "/Analysis.txt"));
    }
    for (const QStringList& makeRaw :
         {QStringList{"--make-raw", Path("options/made.z44"), "abc"},
          QStringList{"--make-raw", Path("options/made.z44"), "0"},
          QStringList{"--make-raw", Path("options/made.z44"), "100", "fast"},
          QStringList{"--make-raw", Path("options/made.z44"), "100", "-5"}}) {
        SCOPED_TRACE(makeRaw.join(' ').toStdString());
        EXPECT_EQ(QProcess::execute(QUOR_FILE_ANALYSIS, makeRaw), 2);
        EXPECT_FALSE(QFileInfo::exists(Path("options/made.z44")));
    }
    QProcess tool;
    tool.start(QUOR_FILE_ANALYSIS,
               {input, "--results", results, "--pre-delay", "10000", "--gate", "130000",
                "--long-delay", "500000", "--bins", "1", "--rossi-alpha", "1000000,100000",
                "--counting-mode", "COINCIDENCE", "--aggregation", "INDIVIDUAL", "--group-size",
                "16"});
    ASSERT_TRUE(tool.waitForFinished(ScaledMs(60000)));
    EXPECT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
}

// Device error values among a file's events are logged by the window and said by the tool in the
// same words; they end neither analysis, and both write the same results.
TEST_F(FileAnalysisTest, DeviceErrorValuesAreToldByTheToolAsTheWindowLogsThem) {
    std::vector<Event> events = Train(2, 1000, {1, 2, 3, 4});
    events.insert(events.begin() + 500, {events[499].timestamp, 0x1, kEventDeviceError});
    events.insert(events.begin() + 1500, {events[1499].timestamp, 0x22, kEventDeviceError});
    const QString input = WriteRawFile(Path("errors/run.z44"), events, 2);
    Select(input);
    prompts.dialogResults.push_back(QDialog::Accepted);
    AnalyseToTheEnd();
    const QStringList said = {"Error found during analysis: HV ERROR detected!",
                              "Error found during analysis: CH FIFO FULL ERROR detected!"};
    QStringList logged;
    for (const QString& line : LogEntries())
        if (line.contains("Error found during analysis"))
            logged << line.mid(line.indexOf("Error found"));
    EXPECT_EQ(logged, said);
    QByteArray errors;
    ExpectSameAsTheTool(input, {{Path("errors/Analysis.txt"), "Analysis.txt"}}, {}, 0, &errors);
    EXPECT_EQ(QString::fromLatin1(errors).split('\n', Qt::SkipEmptyParts), said);
}

// Every start clears the end an earlier analysis showed, its status and its warning line alike,
// also a start that is then refused: no reason is left beside a status it no longer explains.
TEST_F(FileAnalysisTest, EveryStartClearsTheEarlierEndAndItsWarning) {
    RawDataHeader header;
    header.runs = 1;
    header.channelMask = 0xFF;
    const QString headerAlone = WriteBytes(Path("alone.z44"), header.ToBytes(RawFileKind::Events));
    const QString notDataz = WriteBytes(Path("notes.dataz"), "just some notes\r\n");
    const std::function<void()> starts[] = {
        [&] {
            ui->lineEdit_InFile->setText(headerAlone);
            w->Start_Analysis_File();
        },
        [&] {
            prompts.fileAnswers.push_back(notDataz);
            w->Start_Dataz_Analysis();
        },
    };
    for (const auto& start : starts) {
        prompts.boxes.clear();
        ui->lineEdit_Astatus->setText("STOPPED");
        ui->lineEdit_an_warning->setText("Event with invalid channel 12 at time 5: analysis "
                                         "stopped.");
        start();
        EXPECT_FALSE(w->analysisRunning);
        EXPECT_EQ(prompts.boxes.size(), 1u);
        EXPECT_EQ(ui->lineEdit_Astatus->text(), "");
        EXPECT_EQ(ui->lineEdit_an_warning->text(), "");
    }
}

// The poll before the analysis knows its event count must not divide by it.
TEST_F(FileAnalysisTest, ProgressWithoutAnEventCountShowsWorkGoingOn) {
    w->analysisRunning = 1;
    w->results.fileOperatingMode = 0;
    w->results.eventsInFile = 0;
    w->results.analysedEvents = 1234;
    w->GetAnalysisStatus();
    EXPECT_EQ(ui->progressBar_A->maximum(), 0);
    EXPECT_EQ(ui->lineEdit_ATotEvts->text(), "1234");
    w->results.eventsInFile = 2468;
    ui->progressBar_A->setMaximum(100);
    w->GetAnalysisStatus();
    EXPECT_EQ(ui->progressBar_A->value(), 50);
    w->analysisRunning = 0;
}

// A device results file: its own settings shape its results and report; the window's settings
// stay as the widgets show them, and its results go beside it when no folder is named.
TEST_F(FileAnalysisTest, DatazAnalysisLeavesTheWindowSettingsAlone) {
    const std::string eol = "\r\n";
    std::string text = "[Settings]" + eol + "PD_us=3" + eol + "GW_us=20" + eol + "LD_us=5" + eol +
                       "CountingMode=Multiplicity" + eol + "$DATA" + eol +
                       "Run,Time,Total,Status,C1,C2,C3,C4,C5,C6,C7,C8" + eol;
    for (int run = 1; run <= 2; ++run)
        text += std::to_string(run) + ",1,100,0,1,2,3,4,5,6,7,8,90,0,40,10,2,5,3,8,1" + eol;
    text += "$END" + eol;
    QDir().mkpath(Path("device"));
    const QString input = WriteBytes(Path("device/meas.dataz"), QByteArray::fromStdString(text));

    // An earlier analysis of single channels, and the operator's own settings.
    w->results.aggregationMode = 1;
    w->results.groupStats = 1;
    w->settings.countingMode = static_cast<uint32_t>(CountingMode::COUNTING);
    w->settings.gate = 6400;
    w->settings.operatingMode = static_cast<uint8_t>(OperatingMode::ATTENDED);
    ui->lineEdit_OutFile->clear();
    prompts.fileAnswers.push_back(input);
    w->settings.manualResultsDir = 1;
    w->Start_Dataz_Analysis();
    ASSERT_TRUE(Finished());
    EXPECT_EQ(ui->lineEdit_Astatus->text(), "COMPLETE");

    EXPECT_EQ(w->settings.countingMode, static_cast<uint32_t>(CountingMode::COUNTING));
    EXPECT_EQ(w->settings.gate, 6400u);
    EXPECT_EQ(w->settings.operatingMode.load(), static_cast<uint8_t>(OperatingMode::ATTENDED));
    EXPECT_EQ(w->ResultsSettings().gate, 2000u);
    EXPECT_EQ(w->ResultsSettings().countingMode, static_cast<uint32_t>(CountingMode::MULTIPLICITY));
    EXPECT_EQ(ui->lineEdit_OutFile->text(), Path("device/Analysis.txt"));
    EXPECT_TRUE(ReadAll(Path("device/Analysis.txt")).startsWith("2\r\n"));
    EXPECT_FALSE(QFileInfo::exists(Path("device/Analysis_ch01.txt")));
    EXPECT_FALSE(QFileInfo::exists(Path("Analysis.txt")));
    ASSERT_NE(w->resultsDialog, nullptr);
    EXPECT_TRUE(w->resultsDialog->html.contains("Data file: " + input));
    EXPECT_TRUE(w->resultsDialog->html.contains("Gate = 20 ")); // the file's, not the window's 64
    // The last run is read back from the results file, in the file's counting mode.
    EXPECT_EQ(ui->comboBox_Run_plot->currentIndex(), 1);
    EXPECT_EQ(ui->lineEdit_ReA->text(), "40");
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join("|").toStdString();
}

// A device results file is read only when it is a regular file: a FIFO is refused at once.
TEST_F(FileAnalysisTest, DatazInputThatIsNoRegularFileIsRefusedWithoutWaiting) {
    ASSERT_EQ(::mkfifo(QFile::encodeName(Path("fifo.dataz")).constData(), 0600), 0);
    prompts.fileAnswers.push_back(Path("fifo.dataz"));
    w->Start_Dataz_Analysis();
    EXPECT_FALSE(w->analysisRunning);
    EXPECT_EQ(prompts.Texts(),
              QStringList{"Errors reading dataz file. Device was not in Multiplicity mode, or "
                          "file format is wrong."});
}

TEST_F(FileAnalysisTest, MissingDatazFileIsReported) {
    prompts.fileAnswers.push_back(Path("none.dataz"));
    w->Start_Dataz_Analysis();
    EXPECT_FALSE(w->analysisRunning);
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_EQ(prompts.boxes[0].title, "File error");
    EXPECT_EQ(prompts.boxes[0].text, "File not found.");
}

} // namespace

// Without a device the counting-mode boxes choose what the analysis counts, and show what it
// will count; in COUNTING every pulse is a trigger of its run's count line.
TEST_F(FileAnalysisTest, CountingModeBoxesChooseTheFileAnalysisCounting) {
    const QString input =
        WriteRawFile(Path("data/run.z44"), Train(3, 4000, {1, 2, 3, 4, 5, 6, 7, 8}), 3);
    Select(input);

    // A click on a box: its check changes, then the window hears of it.
    auto click = [](QGroupBox* box, bool checked) {
        box->setChecked(checked);
        emit box->clicked(checked);
    };
    click(ui->groupBox_Coinc, false);
    EXPECT_EQ(w->settings.countingMode, static_cast<uint32_t>(CountingMode::COUNTING));
    EXPECT_FALSE(ui->groupBox_MultDistr->isChecked());
    prompts.dialogResults.push_back(QDialog::Accepted);
    AnalyseToTheEnd();
    const QString html = w->resultsDialog->html;
    EXPECT_FALSE(html.contains("Coincidence counting")) << html.toStdString();
    const QStringList lines = QString::fromLatin1(ReadAll(Path("data/Analysis.txt"))).split("\r\n");
    ASSERT_GE(lines.size(), 5);
    EXPECT_EQ(lines.mid(2, 3), QStringList({"4000 0 0 0 0", "4000 0 0 0 0", "4000 0 0 0 0"}));

    // Multiplicity asks for coincidences too: both boxes show it, and the analysis does it.
    click(ui->groupBox_MultDistr, true);
    EXPECT_EQ(w->settings.countingMode, static_cast<uint32_t>(CountingMode::MULTIPLICITY));
    EXPECT_TRUE(ui->groupBox_Coinc->isChecked());
    prompts.dialogResults.push_back(QDialog::Accepted);
    AnalyseToTheEnd();
    EXPECT_TRUE(
        w->resultsDialog->html.contains("Coincidence counting and Multiplicity analysis results"));
    // Beside the first analysis's results, which it keeps.
    EXPECT_EQ(ui->lineEdit_OutFile->text(), Path("data/Analysis_2.txt"));
    ExpectSameAsTheTool(input, ui->lineEdit_OutFile->text());
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join("|").toStdString();
}

// A run's counting time is the time its data cover, whatever its header planned; an end of the
// data right after a run's end closes no run; line 1 of the results file counts the runs it
// holds; and nothing that is no number reaches the report or the results file.
TEST_F(FileAnalysisTest, RunsLastAsLongAsTheirDataAndEmptyEndsCloseNoRun) {
    // One run of 10 s planned, 20,000 pulses in its first 0.02 s: 1 Mcps.
    std::vector<Event> short_;
    for (uint64_t k = 1; k <= 20000; ++k)
        short_.push_back({k * 100, static_cast<uint16_t>(k % 8 + 1), 0});
    const QString stopped =
        WriteRawFile(Path("stopped/run.z44"), short_, 1, 0xFFFFFFFF, 1000000000);
    Select(stopped);
    prompts.dialogResults.push_back(QDialog::Accepted);
    AnalyseToTheEnd();
    QString html = w->resultsDialog->html;
    EXPECT_TRUE(html.contains("Measurement time 0.02 s.")) << html.toStdString();
    EXPECT_TRUE(html.contains("Events rate 1 Mcps.")) << html.toStdString();
    EXPECT_EQ(w->results.runDuration.load(), 2000000u);
    const double countingSeconds = (2000000.0 - w->settings.windowSpan) / 1e8;
    const double singles = w->results.triggers / countingSeconds;
    EXPECT_NEAR(w->results.singlesRate, singles, singles * 1e-9);
    EXPECT_GT(w->results.triplesRate, -1000.0);
    QStringList lines = QString::fromLatin1(ReadAll(Path("stopped/Analysis.txt"))).split("\r\n");
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[1], QString::number(countingSeconds));
    ExpectSameAsTheTool(stopped, Path("stopped/Analysis.txt"));

    // Three whole runs, the data ending with the third one's end record.
    for (const int32_t planned : {0, 10}) {
        SCOPED_TRACE(planned);
        const QString folder = QString("planned%1").arg(planned);
        const QString input = WriteRawFile(Path(folder + "/run.z44"),
                                           Train(3, 4000, {1, 2, 3, 4, 5, 6, 7, 8}), planned);
        Select(input);
        prompts.dialogResults.push_back(QDialog::Accepted);
        AnalyseToTheEnd();
        EXPECT_EQ(w->results.runsDone, 3u);
        EXPECT_EQ(w->results.singlesHistory.size(), 3u);
        html = w->resultsDialog->html;
        EXPECT_FALSE(html.contains("Processed 0 events")) << html.toStdString();
        EXPECT_FALSE(html.contains("nan")) << html.toStdString();
        EXPECT_FALSE(html.contains("inf")) << html.toStdString();
        const QByteArray results = ReadAll(Path(folder + "/Analysis.txt"));
        EXPECT_TRUE(results.startsWith("3\r\n")) << results.left(40).toStdString();
        EXPECT_FALSE(results.contains("nan"));
        EXPECT_FALSE(results.contains("inf"));
    }
}

// Records no event can be: the reading stops there, naming the record, and the analysis ends
// as stopped by corrupt data, with no report; a device results file that holds no run row is
// refused as one.
TEST_F(FileAnalysisTest, CorruptDataEndTheAnalysisWithoutAReport) {
    std::vector<Event> events = Train(1, 1000, {1, 2});
    events.push_back({3000000, 1, 0x0101}); // a device error flag among bits no event has
    events.push_back({3000100, 1, 0});
    Select(WriteRawFile(Path("corrupt.z44"), events, 2));
    prompts.dialogResults.push_back(QDialog::Accepted);
    w->Start_Analysis_File();
    ASSERT_TRUE(Finished());
    EXPECT_EQ(ui->lineEdit_Astatus->text(), "CORRUPT DATA");
    EXPECT_EQ(w->resultsDialog, nullptr);
    EXPECT_EQ(w->results.runsDone, 1u);
    const QString boxes = prompts.Texts().join("|");
    EXPECT_TRUE(boxes.contains("record 1002")) << boxes.toStdString();
    EXPECT_TRUE(ReadAll(Path("Analysis.txt")).startsWith("1\r\n"));

    // A refused file clears what the screen shows of the analysis before.
    prompts.boxes.clear();
    const QString notDataz = WriteBytes(Path("notes.dataz"), "just some notes\r\n");
    prompts.fileAnswers.push_back(notDataz);
    w->Start_Dataz_Analysis();
    EXPECT_FALSE(w->analysisRunning);
    EXPECT_EQ(w->resultsDialog, nullptr);
    EXPECT_EQ(ui->lineEdit_Astatus->text(), "");
    EXPECT_EQ(ui->comboBox_Run_plot->count(), 0);
    EXPECT_EQ(prompts.Texts(),
              QStringList{"Errors reading dataz file. Device was not in Multiplicity mode, or "
                          "file format is wrong."});
}

// Time stamps that go back end the analysis as corrupt data, as the tool ends it: the runs
// before them stay in the results files, and no report is made.
TEST_F(FileAnalysisTest, TimeGoingBackEndsAsCorruptDataKeepingTheRunsBefore) {
    struct Case {
        const char* name;
        std::vector<Event> events;
        uint32_t headerRuns, runsKept;
    };
    std::vector<Event> setBack = Train(5, 1000, {1, 2, 3, 4, 5, 6, 7, 8});
    setBack[2 * 1001 + 500].timestamp = 1000; // a record in run 3
    std::vector<Event> joined = Train(3, 1000, {1, 2, 3, 4, 5, 6, 7, 8});
    joined.insert(joined.end(), joined.begin(), joined.end()); // two recordings in one file
    const Case cases[] = {
        {"a time set back in run 3", setBack, 5, 2},
        {"two recordings joined", joined, 6, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.boxes.clear();
        const QString folder = Path(QString::fromLatin1(c.name).replace(' ', '_'));
        const QString input = WriteRawFile(folder + "/back.z44", c.events, c.headerRuns);
        Select(input);
        prompts.dialogResults.push_back(QDialog::Accepted);
        w->Start_Analysis_File();
        ASSERT_TRUE(Finished());
        EXPECT_EQ(ui->lineEdit_Astatus->text(), "CORRUPT DATA");
        EXPECT_EQ(w->resultsDialog, nullptr);
        EXPECT_EQ(w->results.runsDone, c.runsKept);
        const QString boxes = prompts.Texts().join("|");
        EXPECT_TRUE(boxes.contains("is earlier than the event before it")) << boxes.toStdString();
        const QByteArray results = ReadAll(folder + "/Analysis.txt");
        EXPECT_TRUE(results.startsWith(QByteArray::number(c.runsKept) + "\r\n"))
            << results.left(40).toStdString();
        ExpectSameAsTheTool(input, folder + "/Analysis.txt", {}, "Analysis.txt", 1);
    }
}

// A header run time the data contradict: one too short to hold a trigger's windows is refused
// before the start, naming it; one shorter than the runs its markers end stops the analysis as
// corrupt data, naming both times. The tool ends each as the window does, with the same results
// files.
TEST_F(FileAnalysisTest, HeaderRunTimeTheDataContradictIsNotAnalysed) {
    constexpr uint64_t kMarkedRun = 500000000; // 5 s between markers
    std::vector<Event> events;
    for (uint64_t run = 0; run < 3; ++run) {
        for (uint64_t k = 1; k <= 200; ++k)
            events.push_back({run * kMarkedRun + k * 2000000, static_cast<uint16_t>(k % 8 + 1), 0});
        events.push_back({(run + 1) * kMarkedRun, 0, kEventEndOfRun});
    }
    struct Case {
        const char* name;
        int64_t headerRunTime;
        bool refused;
        QString message;
    };
    const Case cases[] = {
        {"one tick", 1, true,
         "Invalid run time 1 ticks in the raw data file header: a run must be longer than the "
         "413250 ticks of one trigger's windows."},
        {"a negative run time", -5, true, "Invalid run time -5 ticks"},
        {"2 s against markers every 5 s", 200000000, false,
         "Run end at time 500000000 is later than the run end at time 200000000 that the file "
         "header gives: analysis stopped."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.boxes.clear();
        const QString input = WriteRawFile(Path("runtime.z44"), events, 3, 0xFFFFFFFF,
                                           static_cast<uint64_t>(c.headerRunTime));
        if (c.headerRunTime < 0) { // the writer takes no negative run time: patch the header
            QFile file(input);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            RawDataHeader header;
            ASSERT_TRUE(RawDataHeader::FromBytes(file.read(RawDataHeader::kSize),
                                                 RawFileKind::Events, header));
            header.runDuration = c.headerRunTime;
            file.seek(0);
            file.write(header.ToBytes(RawFileKind::Events));
        }
        Select(input);
        if (!c.refused)
            prompts.dialogResults.push_back(QDialog::Accepted);
        w->Start_Analysis_File();
        if (c.refused) {
            EXPECT_FALSE(w->analysisRunning);
            EXPECT_FALSE(w->WorkersRunning());
        } else {
            ASSERT_TRUE(Finished());
            EXPECT_EQ(ui->lineEdit_Astatus->text(), "CORRUPT DATA");
            EXPECT_EQ(w->resultsDialog, nullptr);
            EXPECT_EQ(w->results.runsDone, 0u);
        }
        const QString boxes = prompts.Texts().join("|");
        EXPECT_TRUE(boxes.contains(c.message)) << boxes.toStdString();
        // A refused file leaves no results files; an analysis stopped leaves them as the tool's.
        std::vector<ResultsFile> files;
        if (!c.refused)
            files.push_back({Path("Analysis.txt"), "Analysis.txt"});
        QByteArray errors;
        ExpectSameAsTheTool(input, files, {}, 1, &errors);
        EXPECT_TRUE(errors.contains(c.message.toUtf8())) << errors.toStdString();
        if (c.refused) {
            EXPECT_FALSE(QFileInfo::exists(Path("Analysis.txt")));
            EXPECT_TRUE(QDir(Path("tool")).isEmpty());
        }
    }
}

// An analysis that completes no run still leaves results files a reader can take: each says on
// line 1 that it holds 0 runs, after the header of its kind, as the tool's files do; choosing a
// run to plot then says that no run was completed.
TEST_F(FileAnalysisTest, AnAnalysisOfNoRunLeavesFilesThatSayZeroRuns) {
    // The first record is no event: the analysis stops before any run ends.
    std::vector<Event> events = {{100, 1, 0x0101}};
    const std::vector<Event> train = Train(1, 1000, {1, 2});
    events.insert(events.end(), train.begin(), train.end());
    const QString input = WriteRawFile(Path("norun/run.z44"), events, 1);
    Select(input);
    w->EnableDTResultsSave(true);
    w->settings.rossiAlphaOn = 1;
    prompts.dialogResults.push_back(QDialog::Accepted);
    w->Start_Analysis_File();
    ASSERT_TRUE(Finished());
    ASSERT_EQ(w->results.runsDone, 0u);
    const struct {
        const char* name;
        int lines;
    } files[] = {{"Analysis.txt", 2}, {"RossiAlpha.txt", 3}, {"DeltaT.txt", 2}};
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        const QByteArray bytes = ReadAll(Path(QString("norun/") + file.name));
        EXPECT_TRUE(bytes.startsWith("0\r\n")) << bytes.toStdString();
        EXPECT_EQ(bytes.count("\r\n"), file.lines) << bytes.toStdString();
    }
    EXPECT_TRUE(ReadAll(Path("norun/DeltaT.txt")).endsWith("\r\n10000\r\n"));
    std::vector<ResultsFile> both;
    for (const auto& file : files)
        both.push_back({Path(QString("norun/") + file.name), file.name});
    ExpectSameAsTheTool(
        input, both,
        {"--deltat", "--rossi-alpha",
         QString("%1,%2").arg(w->settings.rossiAlphaWindow).arg(w->settings.rossiAlphaStep)},
        1);

    prompts.boxes.clear();
    ui->comboBox_plotType->setCurrentIndex(PLOT_MULTIPLICITY); // as the operator chooses it
    EXPECT_EQ(prompts.Texts(),
              QStringList{"The analysis completed no run: there is no run to plot."});
}

// Results already in the results folder are never replaced: each analysis names a set of its
// own, shows those names, and its runs read back from them.
TEST_F(FileAnalysisTest, AnalysingAgainKeepsEarlierResultsAndWritesNewOnes) {
    const QString input =
        WriteRawFile(Path("data/run.z44"), Train(3, 4000, {1, 2, 3, 4, 5, 6, 7, 8}), 3);
    const QByteArray earlier = "earlier results, not to be lost\r\n";
    QFile kept(Path("data/Analysis.txt"));
    ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
    kept.write(earlier);
    kept.close();
    Select(input);
    // Another set holds only a per-channel file: it counts as taken too.
    QFile channelFile(Path("data/DeltaT_2_ch03.txt"));
    ASSERT_TRUE(channelFile.open(QIODevice::WriteOnly));
    channelFile.close();

    for (const QString expected : {"data/Analysis_3.txt", "data/Analysis_4.txt"}) {
        SCOPED_TRACE(expected.toStdString());
        prompts.dialogResults.push_back(QDialog::Accepted);
        AnalyseToTheEnd();
        EXPECT_EQ(ui->lineEdit_OutFile->text(), Path(expected));
        EXPECT_EQ(ui->lineEdit_OutFile_2->text(),
                  Path(expected).replace("Analysis_", "RossiAlpha_"));
        EXPECT_TRUE(ReadAll(Path(expected)).startsWith("3\r\n"));
        EXPECT_EQ(ReadAll(Path("data/Analysis.txt")), earlier);
        EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join("|").toStdString();
        // The runs read back from the files this analysis wrote.
        w->plotType = PLOT_MULTIPLICITY;
        EXPECT_EQ(w->LoadRunData(1, -1), 0);
        EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join("|").toStdString();
        EXPECT_FALSE(ui->lineEdit_ReA->text().isEmpty());
        // The next analysis of the same file names its input again: results go beside it.
        ui->lineEdit_OutFile->setText(Path("elsewhere/Analysis.txt"));
    }
}

// A folder whose every numbered results set is taken: the start is refused, naming the folder,
// and no earlier results file is touched.
TEST_F(FileAnalysisTest, AFolderWithNoFreeResultsNameRefusesTheStart) {
    const QString input = WriteRawFile(Path("full/run.z44"), Train(1, 1000, {1, 2}), 1);
    const QByteArray earlier = "earlier results\r\n";
    for (int set = 1; set <= 9999; ++set) {
        QFile file(Path(set == 1 ? QString("full/Analysis.txt")
                                 : QString("full/Analysis_%1.txt").arg(set)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        if (set == 9999)
            file.write(earlier);
    }
    Select(input);
    prompts.dialogResults.push_back(QDialog::Accepted);
    w->Start_Analysis_File();
    EXPECT_FALSE(w->analysisRunning);
    EXPECT_FALSE(w->WorkersRunning());
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_TRUE(prompts.boxes[0].text.contains(Path("full/")))
        << prompts.boxes[0].text.toStdString();
    EXPECT_EQ(ReadAll(Path("full/Analysis_9999.txt")), earlier);

    // One set freed in the middle is the one taken.
    QFile::remove(Path("full/Analysis_4711.txt"));
    prompts.boxes.clear();
    prompts.dialogResults.push_back(QDialog::Accepted);
    AnalyseToTheEnd();
    EXPECT_EQ(ui->lineEdit_OutFile->text(), Path("full/Analysis_4711.txt"));
    EXPECT_TRUE(ReadAll(Path("full/Analysis_4711.txt")).startsWith("1\r\n"));
    EXPECT_EQ(ReadAll(Path("full/Analysis_9999.txt")), earlier);
}

// A results folder that cannot be written: the analysis runs to its report, the operator is
// told once which file could not be written, and the log never says "saved".
TEST_F(FileAnalysisTest, ResultsThatCannotBeWrittenAreReportedOnce) {
    const QString input =
        WriteRawFile(Path("data/run.z44"), Train(3, 4000, {1, 2, 3, 4, 5, 6, 7, 8}), 3);
    QFile plain(Path("plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    Select(input);
    w->settings.manualResultsDir = 1;
    ui->lineEdit_OutFile->setText(Path("plain/Analysis.txt")); // below a regular file
    prompts.dialogResults.push_back(QDialog::Accepted);
    AnalyseToTheEnd();
    EXPECT_EQ(ui->lineEdit_OutFile->text(), Path("plain/Analysis.txt"));
    EXPECT_FALSE(QFileInfo::exists(Path("plain/Analysis.txt")));
    ASSERT_EQ(prompts.boxes.size(), 1u) << prompts.Texts().join("|").toStdString();
    EXPECT_EQ(prompts.boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(prompts.boxes[0].text,
              "Results file " + Path("plain/Analysis.txt") + " could not be written.");
    EXPECT_TRUE(LogEntries().filter("data saved to file").isEmpty())
        << LogEntries().join("\n").toStdString();
    EXPECT_EQ(LogEntries().filter("New Run completed, analysis data not saved to file.").size(), 3);
    // The numbers are still shown.
    EXPECT_TRUE(w->resultsDialog->html.contains("Measurement runs: 3."));
    EXPECT_EQ(w->results.runsDone, 3u);
}

// Choosing a run reads only what the analysis on screen wrote: not the files of an earlier
// analysis that carry the same names, also when the settings changed since.
TEST_F(FileAnalysisTest, RunsReadBackOnlyFromTheFilesOfTheAnalysisOnScreen) {
    const QString input =
        WriteRawFile(Path("data/run.z44"), Train(3, 4000, {1, 2, 3, 4, 5, 6, 7, 8}), 3);
    Select(input);
    prompts.dialogResults.push_back(QDialog::Accepted);
    AnalyseToTheEnd(); // writes data/Analysis.txt, data/RossiAlpha.txt
    ASSERT_TRUE(QFileInfo::exists(Path("data/Analysis.txt")));

    // Counting mode changed after the analysis: its files still read in its own layout.
    w->settings.countingMode = static_cast<uint32_t>(CountingMode::COINCIDENCE);
    w->plotType = PLOT_MULTIPLICITY;
    EXPECT_EQ(w->LoadRunData(2, -1), 0);
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join("|").toStdString();
    w->settings.countingMode = static_cast<uint32_t>(CountingMode::MULTIPLICITY);

    // An analysis with result saving off; the earlier analysis's files stay beside the input.
    w->EnableResultsSave(false);
    Select(input);
    prompts.dialogResults.push_back(QDialog::Accepted);
    AnalyseToTheEnd();
    const QString shown = ui->lineEdit_ReA->text();
    const std::vector<uint32_t> histRA = w->results.histRA;
    struct Case {
        const char* name;
        int type;
        std::function<void()> set;
    };
    const Case cases[] = {
        {"multiplicity, saving off", PLOT_MULTIPLICITY, [] {}},
        {"DeltaT saving switched on since", PLOT_TIME_INTERVAL,
         [&] {
             w->EnableDTResultsSave(true);
             QFile stale(ui->lineEdit_OutFile_3->text());
             ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
             stale.write("3\r\n10000\r\n");
         }},
        {"Rossi-alpha switched on since", PLOT_ROSSI_ALPHA, [&] { w->settings.rossiAlphaOn = 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        prompts.boxes.clear();
        w->plotType = c.type;
        EXPECT_EQ(w->LoadRunData(0, -1), -1);
        ASSERT_EQ(prompts.boxes.size(), 1u);
        EXPECT_EQ(prompts.boxes[0].text, "No results files exist for this analysis.");
        EXPECT_EQ(ui->lineEdit_ReA->text(), shown);
        EXPECT_EQ(w->results.histRA, histRA);
    }
}

// One report window and one rates window at a time: a second report with no start between
// replaces the first's windows, which are deleted.
TEST_F(FileAnalysisTest, ASecondReportReplacesTheFirstsWindows) {
    const QString input =
        WriteRawFile(Path("data/run.z44"), Train(3, 4000, {1, 2, 3, 4, 5, 6, 7, 8}), 3);
    Select(input);
    prompts.dialogResults.push_back(QDialog::Accepted);
    AnalyseToTheEnd();
    QPointer<QDialog> firstReport = w->resultsDialog;
    QPointer<QDialog> firstRates = w->sdtPlot;
    ASSERT_TRUE(firstReport && firstRates);
    w->ShowResults(); // as an UNATTENDED device that restarts by itself reports again
    ASSERT_NE(w->resultsDialog, nullptr);
    ASSERT_NE(w->sdtPlot, nullptr);
    EXPECT_TRUE(firstReport.isNull());
    EXPECT_TRUE(firstRates.isNull());
    int shown = 0;
    for (QWidget* top : QApplication::topLevelWidgets())
        shown += (qobject_cast<Results_dialog*>(top) || qobject_cast<SDTPlot*>(top)) ? 1 : 0;
    EXPECT_EQ(shown, 2);
}

// The status poll that shows an analysis' end may still be due when its threads have ended and
// START is back. The end is shown with the threads' end: a next start asked before the poll
// comes finds no earlier report left to appear over the new file.
TEST_F(FileAnalysisTest, AnEndedAnalysisIsReportedBeforeTheNextStartCanBeAsked) {
    const QString first = WriteRawFile(Path("data/same.z44"), Train(3, 4000, {1, 2, 3, 4}), 3);
    const QString second = WriteRawFile(Path("data/next.z44"), Train(2, 3000, {5, 6}), 2);
    Select(first);
    prompts.dialogResults.push_back(QDialog::Accepted);
    w->Start_Analysis_File();
    ASSERT_TRUE(w->analysisRunning);
    w->analysisStatusTimer->setInterval(24 * 3600 * 1000); // the poll does not come by itself
    ASSERT_TRUE(
        ProcessUntil([&] { return !w->analysisRunning && !w->WorkersRunning(); }, ScaledMs(60000)));
    EXPECT_EQ(ui->lineEdit_Astatus->text(), "COMPLETE");
    const QString firstReport = w->resultsDialog ? w->resultsDialog->html : QString();
    EXPECT_TRUE(firstReport.contains("Raw data file: " + first));
    EXPECT_TRUE(firstReport.contains("Measurement runs: 3."));

    // The next start; a poll still due comes while its channel question is open.
    Select(second);
    prompts.dialogResults.push_back(QDialog::Accepted);
    prompts.whileDialogOpen = [&](QDialog*) {
        w->analysisStatusTimer->setInterval(0);
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    };
    w->Start_Analysis_File();
    prompts.whileDialogOpen = nullptr;
    ASSERT_TRUE(w->analysisRunning);
    EXPECT_EQ(w->resultsDialog, nullptr) << w->resultsDialog->html.toStdString();
    ASSERT_TRUE(Finished());
    ASSERT_NE(w->resultsDialog, nullptr);
    EXPECT_TRUE(w->resultsDialog->html.contains("Raw data file: " + second));
    EXPECT_TRUE(w->resultsDialog->html.contains("Measurement runs: 2."));
    EXPECT_EQ(w->results.runsDone, 2u);
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join("|").toStdString();
}
