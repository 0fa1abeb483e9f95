// Measuring from the main window against the simulated device: ATTENDED acquisitions with and
// without online analysis and raw data saving, their ends by the run limit and by the operator,
// UNATTENDED and LIST measurements to their final data, a disconnect in the middle of an
// acquisition, and the polls' rules (the end check, the reader's flow control, a busy supply
// command, a closed device).
#include "QUORSRZ4410.h"
#include "countratetable.h"
#include "pipeline/analysis_thread.h"
#include "pipeline/datareaderthread.h"
#include "pipeline/rawdatafile.h"
#include "results_dialog.h"
#include "shiftregister.h"
#include "support/connectedwindow.h"
#include "support/graphpoints.h"
#include "support/lastrunblock.h"
#include "support/loopbackaddress.h"
#include "support/windowfixture.h"
#include "ui_shiftregister.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <cmath>
#include <memory>

namespace {

constexpr uint16_t kStartCode = 0;
constexpr uint16_t kStopCode = 1;
constexpr uint16_t kFinalCountsCode = 110;

class AcquisitionTest : public WindowTest {
  protected:
    AcquisitionTest() : w(std::make_unique<ShiftRegister>()), ui(w->ui.get()) {
        prompts.realPauses = false;
    }
    ~AcquisitionTest() override {
        w->DisconnectDevice();
        w->StopWorkerThreads();
        w.reset();
    }

    // A device on `address` in the operating mode, with `cycles` runs of `tenths` tenths of a
    // second, streaming as fast as the connection takes it.
    void Connect(const std::string& address, uint8_t mode, uint32_t cycles, uint32_t tenths) {
        device = std::make_unique<SimulatedDevice>(address);
        ASSERT_TRUE(device->Started());
        device->ComeUpIn(mode);
        device->simulator->SetPace(0);
        ASSERT_EQ(device->Open(), 0);
        ConnectWindow(*w, *device);
        w->settings.operatingMode = mode;
        w->SetNumberOfCycles(cycles);
        w->SetMeasurementTime(tenths);
        ASSERT_EQ(w->liveSession.cycles, cycles);
        device->simulator->ClearRequests();
    }

    int RequestsOf(uint16_t code) const { return device->RequestsOf(code); }

    QString Path(const QString& name) const {
        return QString::fromStdString(scratch.path().string()) + "/" + name;
    }

    std::unique_ptr<ShiftRegister> w;
    Ui_ShiftRegister* ui;
    std::unique_ptr<SimulatedDevice> device;
};

// An ATTENDED start makes the threads its options ask for, wires the polls, and ends by the run
// limit with the analysis complete (online) or the reader's counts shown.
TEST_F(AcquisitionTest, AttendedStartsTheThreadsItsOptionsAskForAndEndsByTheRunLimit) {
    struct Case {
        bool online, saveRaw;
        ReaderMode mode;
    };
    const Case cases[] = {
        {true, false, ReaderMode::DECODE_RAW_TO_EVTS_BUFF},
        {true, true, ReaderMode::DECODE_RAW_TO_EVTS_BUFF_AND_FILE},
        {false, false, ReaderMode::DECODE_RAW_TO_FILE},
        {false, true, ReaderMode::DECODE_RAW_TO_FILE},
    };
    int run = 0; // each case's own files
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "online " << c.online << ", raw " << c.saveRaw);
        Connect(FreeLoopbackAddress(), kAttended, 3, 2);
        ++run;
        w->settings.onlineAnalysis = c.online;
        w->settings.saveRawData = c.saveRaw;
        ui->lineEdit_RawFile->setText(Path(QString("raw%1.z44").arg(run)));
        w->settings.manualRawFileName = 1;
        ui->lineEdit_OutFile->setText(Path(QString("online%1/Analysis.txt").arg(run)));

        w->Start_Acq();
        ASSERT_TRUE(w->readerThread);
        EXPECT_EQ(w->readerThread->mode, c.mode);
        EXPECT_EQ(static_cast<bool>(w->analysisThread), c.online);
        EXPECT_EQ(w->analysisStatusTimer->isActive(), c.online);
        EXPECT_TRUE(w->endCheckTimer->isActive());
        EXPECT_TRUE(w->statusTimer->isActive());
        EXPECT_EQ(RequestsOf(kStartCode), 1);

        ASSERT_TRUE(
            ProcessUntil([&] { return MeasurementOver(*w) && !w->analysisStatusTimer->isActive(); },
                         ScaledMs(30000)));
        EXPECT_EQ(RequestsOf(kStopCode), 1); // the run limit's stop request
        EXPECT_GT(w->results.readEvents.load(), 0u);
        EXPECT_EQ(ui->lineEdit_AcqEvts->text(), QString::number(w->results.readEvents.load()));
        if (c.online) {
            EXPECT_EQ(ui->lineEdit_Astatus->text(), "COMPLETE");
            EXPECT_EQ(w->results.runsDone, 3u);
            ASSERT_NE(w->resultsDialog, nullptr);
            EXPECT_TRUE(w->resultsDialog->html.contains("Measurement runs: 3."));
        }
        EXPECT_EQ(QFileInfo::exists(Path(QString("raw%1.z44").arg(run))), c.saveRaw);
        w->DisconnectDevice();
        w->StopWorkerThreads();
    }
    // Nothing failed: the library logged no failure, whatever the device answered to the
    // starts and to the run limit's stops of measurements it had already ended.
    QFile devLog(Path("QUORSR_DevLog.txt"));
    const QString logged = devLog.open(QIODevice::ReadOnly) ? devLog.readAll() : QString();
    EXPECT_FALSE(logged.contains("error", Qt::CaseInsensitive)) << logged.toStdString();
}

// The online analysis tells the window what it does: its messages reach the log, and the
// results files it wrote whole are the ones the window reads a chosen run back from.
TEST_F(AcquisitionTest, OnlineAnalysisTellsTheWindowItsRunsAndFiles) {
    Connect(FreeLoopbackAddress(), kAttended, 3, 2);
    w->settings.onlineAnalysis = true;
    w->settings.saveRawData = 0;
    w->settings.saveAnalysisResults = 1;
    w->settings.manualResultsDir = 1;
    const QString results = Path("told/");
    ASSERT_TRUE(QDir().mkpath(results));
    ui->lineEdit_OutFile->setText(results + "Analysis.txt");
    w->Start_Acq();
    ASSERT_TRUE(
        ProcessUntil([&] { return ui->lineEdit_Astatus->text() == "COMPLETE"; }, ScaledMs(30000)));
    EXPECT_EQ(LogEntries()
                  .filter("[analysis_thread] New Run completed, analysis data saved to file.")
                  .size(),
              3);
    EXPECT_TRUE(w->analysisFiles.written.contains(results + "Analysis.txt"));
    prompts.boxes.clear();
    ui->comboBox_Run_plot->setCurrentIndex(0);
    EXPECT_EQ(w->plotRun, 0);
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join("|").toStdString();
}

// A raw data output that cannot be created is reported and nothing starts: no thread, no
// start command, and the poll goes on as before.
TEST_F(AcquisitionTest, AnOutputThatCannotBeCreatedStartsNothing) {
    Connect(FreeLoopbackAddress(), kAttended, 3, 2);
    QFile plain(Path("plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    w->settings.onlineAnalysis = true;
    w->settings.saveRawData = 1;
    w->settings.manualRawFileName = 1;
    ui->lineEdit_RawFile->setText(Path("plain/raw.z44")); // below a regular file
    w->Start_Acq();
    EXPECT_FALSE(w->WorkersRunning());
    EXPECT_FALSE(w->analysisRunning);
    EXPECT_EQ(RequestsOf(kStartCode), 0);
    EXPECT_EQ(w->liveSession.acquisitionActive, 0);
    EXPECT_FALSE(w->endCheckTimer->isActive());
    EXPECT_TRUE(w->statusTimer->isActive());
    EXPECT_EQ(prompts.boxes.size(), 1u) << prompts.Texts().join("|").toStdString();
}

// The events an online analysis took are the ones the raw data file keeps: analysed again from
// the file they give the same runs.
TEST_F(AcquisitionTest, RawFileOfAnOnlineAcquisitionAnalysesToTheSameResults) {
    Connect(FreeLoopbackAddress(), kAttended, 3, 2);
    w->settings.onlineAnalysis = true;
    w->settings.saveRawData = 1;
    w->settings.manualRawFileName = 1;
    ui->lineEdit_RawFile->setText(Path("online.z44"));
    ui->lineEdit_OutFile->setText(Path("online/Analysis.txt"));
    w->Start_Acq();
    ASSERT_TRUE(
        ProcessUntil([&] { return ui->lineEdit_Astatus->text() == "COMPLETE"; }, ScaledMs(30000)));
    const std::vector<double> singles = w->results.singlesHistory;
    const std::vector<double> doubles = w->results.doublesHistory;
    ASSERT_EQ(singles.size(), 3u);
    w->DisconnectDevice();

    ui->lineEdit_InFile->setText(Path("online.z44"));
    w->settings.onlineAnalysis = false;
    prompts.dialogResults.push_back(QDialog::Accepted);
    w->Start_Analysis_File();
    ASSERT_TRUE(
        ProcessUntil([&] { return ui->lineEdit_Astatus->text() == "COMPLETE"; }, ScaledMs(30000)));
    EXPECT_EQ(w->results.singlesHistory, singles);
    EXPECT_EQ(w->results.doublesHistory, doubles);
}

TEST_F(AcquisitionTest, OperatorStopEndsAnAttendedAcquisition) {
    Connect(FreeLoopbackAddress(), kAttended, 1, 600); // one run of a minute
    w->settings.onlineAnalysis = true;
    w->settings.saveRawData = 0;
    w->Start_Acq();
    ASSERT_TRUE(
        ProcessUntil([&] { return w->results.analysedEvents.load() > 1000; }, ScaledMs(20000)));
    w->Stop_Acq();
    EXPECT_EQ(w->liveSession.acquisitionActive, 0);
    ASSERT_TRUE(
        ProcessUntil([&] { return ui->lineEdit_Astatus->text() == "COMPLETE"; }, ScaledMs(30000)));
    EXPECT_FALSE(w->WorkersRunning());
    EXPECT_TRUE(LogEntries().filter("[acquisition.cpp] Acquisition stopped.").size() == 1);
    EXPECT_TRUE(
        device->simulator->WaitForAcquisitionEnd(std::chrono::milliseconds(ScaledMs(2000))));
}

// An online analysis that ended while its acquisition's reader still reads: the Online Analysis
// toggle, enabled again by the analysis' end, changes nothing the reader still uses until it
// has ended too.
TEST_F(AcquisitionTest, OnlineAnalysisToggleWaitsForTheReaderOfAnEndingAcquisition) {
    Connect(FreeLoopbackAddress(), kAttended, 1, 600); // one run of a minute
    w->HandleDeviceOperatingMode(false); // the ATTENDED screen, as the connection shows it
    ASSERT_TRUE(ui->actionOnline_Analysis->isEnabled());
    ui->actionOnline_Analysis->trigger();
    ASSERT_EQ(w->settings.onlineAnalysis.load(), 1);
    w->settings.saveRawData = 0;
    w->Start_Acq();
    ASSERT_TRUE(ProcessUntil([&] { return w->results.readEvents.load() > 1000; }, ScaledMs(20000)));
    ASSERT_NE(w->analysisThread, nullptr);
    w->analysisThread->Quit();
    ASSERT_TRUE(ProcessUntil([&] { return !w->analysisRunning; }, ScaledMs(20000)));
    ASSERT_TRUE(w->WorkersRunning()); // the reader has most of a minute's run to read
    ASSERT_TRUE(ui->actionOnline_Analysis->isEnabled());
    ui->actionOnline_Analysis->trigger();
    EXPECT_EQ(w->settings.onlineAnalysis.load(), 1);
    EXPECT_TRUE(ui->actionOnline_Analysis->isChecked());
    w->Stop_Acq();
    ASSERT_TRUE(ProcessUntil([&] { return !w->WorkersRunning(); }, ScaledMs(30000)));
    // Once everything has ended, the toggle is the operator's again.
    ui->actionOnline_Analysis->trigger();
    EXPECT_EQ(w->settings.onlineAnalysis.load(), 0);
}

// A run the operator stopped early lasts as long as its data, up to the device's end of the
// data: online, and again when its raw data file is analysed. The start makes the report the
// device's, whatever file was analysed before.
TEST_F(AcquisitionTest, RunStoppedEarlyCountsOnlyTheTimeItsDataCover) {
    Connect(FreeLoopbackAddress(), kAttended, 1, 600); // one run of a minute
    // Uncorrelated pulses, and bursts of one pulse and on average burstMean more: every pulse
    // triggers, so the singles rate is the rate of pulses sent.
    devsim::PulseTrain train;
    train.singlesRate = 10000;
    train.burstRate = 1000;
    train.burstMean = 3;
    device->simulator->SetPulseTrain(train);
    const double sentRate = train.singlesRate + train.burstRate * (1 + train.burstMean);
    // The variance of the pulses counted in a second: one per uncorrelated pulse, and the mean
    // square of a burst's pulses, 1 + 3 m + m^2 for a Poisson number of m on average, per burst.
    const double perSecondVariance =
        train.singlesRate +
        train.burstRate * (1 + 3 * train.burstMean + train.burstMean * train.burstMean);
    w->settings.onlineAnalysis = true;
    w->settings.saveRawData = 1;
    w->settings.manualRawFileName = 1;
    ui->lineEdit_RawFile->setText(Path("stopped.z44"));
    ui->lineEdit_OutFile->setText(Path("online/Analysis.txt"));
    w->fileAnalysisReport = 1; // as a file analysis leaves it
    w->Start_Acq();
    EXPECT_EQ(w->fileAnalysisReport, 0);
    ASSERT_TRUE(
        ProcessUntil([&] { return w->results.analysedEvents.load() > 5000; }, ScaledMs(20000)));
    w->Stop_Acq();
    ASSERT_TRUE(
        ProcessUntil([&] { return ui->lineEdit_Astatus->text() == "COMPLETE"; }, ScaledMs(30000)));
    ASSERT_NE(w->resultsDialog, nullptr);
    const uint64_t duration = w->results.runDuration.load();
    EXPECT_GT(duration, w->settings.windowSpan);
    EXPECT_LT(duration, 6000000000u);
    const double seconds = static_cast<double>(duration - w->settings.windowSpan) / 1e8;
    ASSERT_EQ(w->results.singlesHistory.size(), 1u);
    const double singles = w->results.singlesHistory[0];
    // Within five standard deviations of the rate sent over the time analysed.
    EXPECT_NEAR(singles, sentRate, 5 * std::sqrt(perSecondVariance / seconds))
        << "over " << seconds << " s";
    EXPECT_FALSE(w->resultsDialog->html.contains("Measurement time 60 s."));
    EXPECT_FALSE(w->resultsDialog->html.contains("nan"));
    w->DisconnectDevice();

    ui->lineEdit_InFile->setText(Path("stopped.z44"));
    w->settings.onlineAnalysis = false;
    prompts.dialogResults.push_back(QDialog::Accepted);
    w->Start_Analysis_File();
    ASSERT_TRUE(
        ProcessUntil([&] { return ui->lineEdit_Astatus->text() == "COMPLETE"; }, ScaledMs(30000)));
    EXPECT_EQ(w->results.runDuration.load(), duration);
    EXPECT_EQ(w->results.singlesHistory, std::vector<double>{singles});
    EXPECT_FALSE(w->resultsDialog->html.contains("Measurement time 60 s."));
}

// A file analysed beside a connected device keeps to its own record: the device keeps its
// channels, and a supply fault the device reports meanwhile enters neither a raw data file's
// results nor a device results file's.
TEST_F(AcquisitionTest, FileAnalysisBesideAConnectedDeviceKeepsToItsOwnRecord) {
    Connect(FreeLoopbackAddress(), kAttended, 1, 2);
    ASSERT_EQ(w->liveSession.devInfo.channels, 8u);
    device->simulator->SetSupplyFault(devsim::Supply::LV12, true);
    w->settings.onlineAnalysis = true; // the status poll goes on during a file analysis

    AcqSettings fileSettings;
    fileSettings.channelEnableMask = 0x3;
    RawDataFileWriter writer;
    ASSERT_TRUE(writer.Create(Path("two.z44"), fileSettings, 2, 1, 2000000));
    ASSERT_TRUE(writer.OpenForAppend());
    for (uint64_t k = 1; k <= 20000; ++k)
        writer.Write({k * 100, static_cast<uint16_t>(k % 2 + 1), 0});
    ASSERT_TRUE(writer.Close());
    ui->lineEdit_InFile->setText(Path("two.z44"));
    ui->lineEdit_OutFile->setText(Path("Analysis.txt"));
    prompts.dialogResults.push_back(QDialog::Accepted);
    w->Start_Analysis_File();
    ASSERT_TRUE(w->analysisRunning);
    ASSERT_TRUE(ProcessUntil([&] { return !w->WorkersRunning(); }, ScaledMs(30000)));
    w->GetDeviceStatus(); // the poll, between the analysis' end and its report
    ASSERT_TRUE(
        ProcessUntil([&] { return ui->lineEdit_Astatus->text() == "COMPLETE"; }, ScaledMs(30000)));
    EXPECT_EQ(w->liveSession.devInfo.channels, 8u);
    ASSERT_NE(w->resultsDialog, nullptr);
    EXPECT_TRUE(w->resultsDialog->html.contains("Measurement time 0.02 s."))
        << w->resultsDialog->html.toStdString();

    const std::string eol = "\r\n";
    std::string text = "CountingMode=Multiplicity" + eol + "$DATA" + eol;
    text += "1,1,100,0,1,2,3,4,5,6,7,8,90,0,40,10,2,5,3,8,1" + eol + "$END" + eol;
    QFile dataz(Path("meas.dataz"));
    ASSERT_TRUE(dataz.open(QIODevice::WriteOnly));
    dataz.write(QByteArray::fromStdString(text));
    dataz.close();
    prompts.fileAnswers.push_back(Path("meas.dataz"));
    w->Start_Dataz_Analysis();
    ASSERT_TRUE(w->analysisRunning);
    ASSERT_TRUE(ProcessUntil([&] { return !w->WorkersRunning(); }, ScaledMs(30000)));
    w->GetDeviceStatus();
    ASSERT_TRUE(ProcessUntil([&] { return !w->analysisStatusTimer->isActive(); }, ScaledMs(30000)));
    EXPECT_EQ(ui->lineEdit_Astatus->text(), "COMPLETE");
    EXPECT_EQ(w->liveSession.devInfo.channels, 8u);
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join("|").toStdString();
}

// The operator's disconnect in the middle of an ATTENDED acquisition stops it, ends the reader
// before the device is closed, and a new connection measures afresh.
TEST_F(AcquisitionTest, DisconnectDuringAnAttendedAcquisitionStopsItAndEndsTheWorkers) {
    Connect(FreeLoopbackAddress(), kAttended, 1, 600);
    w->settings.onlineAnalysis = true;
    w->settings.saveRawData = 0;
    w->Start_Acq();
    ASSERT_TRUE(ProcessUntil([&] { return w->results.readEvents.load() > 1000; }, ScaledMs(20000)));
    w->on_actionDisconnect_device_triggered();
    EXPECT_FALSE(w->deviceConnected);
    EXPECT_TRUE(!w->readerThread || w->readerThread->isFinished()); // ended before the close
    EXPECT_EQ(RequestsOf(kStopCode), 1);
    EXPECT_TRUE(
        device->simulator->WaitForAcquisitionEnd(std::chrono::milliseconds(ScaledMs(2000))));
    ASSERT_TRUE(
        ProcessUntil([&] { return !w->WorkersRunning() && !w->analysisRunning; }, ScaledMs(20000)));
    EXPECT_FALSE(w->statusTimer->isActive());
    EXPECT_FALSE(w->endCheckTimer->isActive());
    w->GetDeviceStatus(); // nothing is asked of a closed device
    const size_t boxes = prompts.boxes.size();

    // A new connection to the same device measures again from its own start.
    ASSERT_EQ(device->Open(), 0);
    ConnectWindow(*w, *device);
    w->SetNumberOfCycles(2);
    w->SetMeasurementTime(2);
    w->Start_Acq();
    ASSERT_TRUE(
        ProcessUntil([&] { return ui->lineEdit_Astatus->text() == "COMPLETE"; }, ScaledMs(30000)));
    EXPECT_EQ(w->results.runsDone, 2u);
    EXPECT_EQ(prompts.boxes.size(), boxes) << prompts.Texts().join("|").toStdString();
}

// Closing the window in the middle of an ATTENDED acquisition stops the device and ends the
// workers before the window goes.
TEST_F(AcquisitionTest, ClosingTheWindowDuringAnAttendedAcquisitionStopsIt) {
    Connect(FreeLoopbackAddress(), kAttended, 1, 600);
    w->settings.onlineAnalysis = true;
    w->settings.saveRawData = 0;
    w->Start_Acq();
    ASSERT_TRUE(ProcessUntil([&] { return w->results.readEvents.load() > 1000; }, ScaledMs(20000)));
    EXPECT_TRUE(w->close());
    EXPECT_FALSE(w->deviceConnected);
    EXPECT_FALSE(w->WorkersRunning());
    EXPECT_EQ(RequestsOf(kStopCode), 1);
    EXPECT_TRUE(
        device->simulator->WaitForAcquisitionEnd(std::chrono::milliseconds(ScaledMs(2000))));
}

// Every end of an online analysis shows the last run it completed as its results files hold it:
// the run selector, R+A, A, the counts and the time-interval plot, whether the measurement
// completed, was stopped early, lost its device or had its window closed (which opens no
// report).
TEST_F(AcquisitionTest, EveryOnlineEndShowsTheLastCompletedRunAsItsFilesHoldIt) {
    enum class End { Complete, Stopped, DeviceLost, WindowClosed };
    struct Case {
        const char* name;
        End end;
        uint32_t cycles, tenths;
    };
    const Case cases[] = {
        {"complete", End::Complete, 3, 2},
        {"stopped early", End::Stopped, 8, 600},
        {"the device lost", End::DeviceLost, 8, 600},
        {"the window closed", End::WindowClosed, 8, 600},
    };
    int folder = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.boxes.clear();
        Connect(FreeLoopbackAddress(), kAttended, c.cycles, c.tenths);
        w->settings.onlineAnalysis = true;
        w->settings.saveRawData = 0;
        w->settings.saveAnalysisResults = 1;
        w->settings.saveDeltaTResults = 1;
        w->settings.manualResultsDir = 1;
        const QString results = Path(QString("online-ends%1/").arg(++folder));
        ASSERT_TRUE(QDir().mkpath(results));
        ui->lineEdit_OutFile->setText(results + "Analysis.txt");
        ui->lineEdit_OutFile_3->setText(results + "DeltaT.txt");
        w->Start_Acq();
        ASSERT_TRUE(w->analysisThread);
        if (c.end != End::Complete) {
            ASSERT_TRUE(ProcessUntil([&] { return w->results.analysedEvents.load() > 1000; },
                                     ScaledMs(20000)));
        }
        switch (c.end) {
        case End::Complete:
            break;
        case End::Stopped:
            w->Stop_Acq();
            break;
        case End::DeviceLost:
            device->simulator->Stop();
            break;
        case End::WindowClosed:
            EXPECT_TRUE(w->close());
            break;
        }
        // Both workers' ends handled, and no poll left to come.
        ASSERT_TRUE(ProcessUntil(
            [&] {
                return !w->analysisRunning && w->readerThread.isNull() &&
                       w->analysisThread.isNull() && !w->analysisStatusTimer->isActive();
            },
            ScaledMs(30000)));
        EXPECT_EQ(ui->lineEdit_Astatus->text(), "COMPLETE");
        const uint32_t kept = w->results.runsDone;
        ASSERT_GT(kept, 0u);
        const AnalysisRunBlock block = LastAnalysisBlock(results + "Analysis.txt");
        ASSERT_EQ(block.runs, static_cast<int>(kept));
        EXPECT_EQ(ui->comboBox_Run_plot->currentIndex(), static_cast<int>(kept) - 1);
        EXPECT_EQ(ui->lineEdit_ReA->text(), block.sumRA);
        EXPECT_EQ(ui->lineEdit_A->text(), block.sumA);
        // The counts are the last run's: their total is its trigger count.
        const QStringList pieces = ui->lineEdit_counts->text().split(' ', Qt::SkipEmptyParts);
        ASSERT_EQ(pieces.size(), 16);
        uint64_t total = 0;
        for (int i = 1; i < pieces.size(); i += 2)
            total += pieces[i].toULongLong();
        EXPECT_TRUE(w->results.runCountsTexts.last().contains(
            QString("total trigger counts %1.").arg(total)))
            << ui->lineEdit_counts->text().toStdString() << " | "
            << w->results.runCountsTexts.last().toStdString();
        EXPECT_EQ(Values(w->timeIntervalGraph), LastDeltaTBlock(results + "DeltaT.txt"));
        EXPECT_EQ(w->resultsDialog != nullptr, c.end != End::WindowClosed);
        w->DisconnectDevice();
        w->StopWorkerThreads();
    }
}

// A start the device did not take (it hung at the start command, or refused it) measured nothing:
// its online analysis writes no run, and the window shows no complete analysis, no counts and no
// report, with the one box of the failed start.
TEST_F(AcquisitionTest, AStartTheDeviceDidNotTakeWritesNoRunAndShowsNoAnalysis) {
    const struct {
        const char* name;
        devsim::Fault fault;
        bool closes;
    } cases[] = {
        {"no reply", {devsim::FaultKind::Hang, kStartCode}, true},
        {"refused", {devsim::FaultKind::Status, kStartCode, 0, -6}, false},
    };
    int folder = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.boxes.clear();
        Connect(FreeLoopbackAddress(), kAttended, 2, 10);
        w->settings.onlineAnalysis = true;
        w->settings.saveRawData = 0;
        w->settings.saveAnalysisResults = 1;
        w->settings.manualResultsDir = 1;
        const QString results = Path(QString("never-started%1/").arg(++folder));
        ASSERT_TRUE(QDir().mkpath(results));
        ui->lineEdit_OutFile->setText(results + "Analysis.txt");
        device->simulator->InjectFault(c.fault);
        w->Start_Acq();
        ASSERT_TRUE(
            ProcessUntil([&] { return MeasurementOver(*w) && !w->analysisStatusTimer->isActive(); },
                         ScaledMs(30000)));
        ProcessUntil([] { return false; }, 300); // a box or a report left behind
        ASSERT_EQ(prompts.Critical().size(), 1) << prompts.Texts().join("|").toStdString();
        EXPECT_EQ(w->deviceConnected, c.closes ? 0 : 1);
        EXPECT_EQ(w->results.runsDone.load(), 0u);
        EXPECT_NE(ui->lineEdit_Astatus->text(), "COMPLETE");
        EXPECT_NE(ui->progressBar_A->value(), 100);
        EXPECT_TRUE(ui->lineEdit_counts->text().isEmpty())
            << ui->lineEdit_counts->text().toStdString();
        EXPECT_EQ(w->resultsDialog, nullptr);
        const QStringList lines = ResultsFileLines(results + "Analysis.txt");
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines[0], "0");
        EXPECT_EQ(lines.size(), 2) << lines.join("|").toStdString(); // the header, no run
        w->DisconnectDevice();
        device->simulator->SetStalled(false);
        device.reset();
    }
}

// A device that goes away in the middle of an ATTENDED acquisition: the failed reads do not
// flood the window, and the operator's disconnect ends the workers and closes the device.
TEST_F(AcquisitionTest, DeviceGoneDuringAnAttendedAcquisitionDoesNotFloodTheWindow) {
    Connect(FreeLoopbackAddress(), kAttended, 1, 600);
    w->settings.onlineAnalysis = true;
    w->settings.saveRawData = 0;
    w->Start_Acq();
    ASSERT_TRUE(ProcessUntil([&] { return w->results.readEvents.load() > 1000; }, ScaledMs(20000)));
    device->simulator->Stop();
    ProcessUntil([] { return false; }, 3000); // three seconds of a dead link
    EXPECT_LE(prompts.boxes.size(), 2u) << prompts.Texts().join("|").toStdString();
    w->on_actionDisconnect_device_triggered();
    EXPECT_FALSE(w->deviceConnected);
    EXPECT_TRUE(!w->readerThread || w->readerThread->isFinished());
    ASSERT_TRUE(
        ProcessUntil([&] { return !w->WorkersRunning() && !w->analysisRunning; }, ScaledMs(20000)));
    EXPECT_FALSE(w->statusTimer->isActive());
}

// An ATTENDED measurement that ended by itself leaves Stop disabled: only the program starts one
// there. A stop that finds nothing running (the run limit's, or an operator's in UNATTENDED
// operation, where Stop stays for what the device may start) is no fault and logs no warning.
TEST_F(AcquisitionTest, AStopWithNothingRunningIsNoWarning) {
    Connect(FreeLoopbackAddress(), kAttended, 2, 2);
    // The button's own state: the page it is on may be disabled for other reasons.
    const auto stopEnabled = [&] { return !ui->pushButton_STOP->testAttribute(Qt::WA_Disabled); };
    w->settings.onlineAnalysis = true;
    w->settings.saveRawData = 0;
    w->Start_Acq();
    ASSERT_TRUE(
        ProcessUntil([&] { return ui->lineEdit_Astatus->text() == "COMPLETE"; }, ScaledMs(30000)));
    ASSERT_TRUE(
        ProcessUntil([&] { return !w->WorkersRunning() && !w->endCheckTimer->isActive(); }));
    EXPECT_FALSE(stopEnabled());

    w->settings.operatingMode = kUnattended;
    w->HandleGUIOnEvent(ACQUISITION_STOPPED);
    EXPECT_TRUE(stopEnabled());
    w->Stop_Acq(); // as its click does
    EXPECT_GE(RequestsOf(kStopCode), 2);
    EXPECT_EQ(ui->lineEdit_AcqStatus->text(), "OFF"); // nothing of the window's was ending
    EXPECT_TRUE(LogEntries().filter("WARNING").isEmpty()) << LogEntries().join("\n").toStdString();
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join("|").toStdString();
}

// The device measures by itself; the poll that finds it stopped fetches the final data, shows
// the device's report and goes on polling.
TEST_F(AcquisitionTest, UnattendedMeasurementEndsWithItsFinalDataAndReport) {
    Connect(FreeLoopbackAddress(), kUnattended, 2, 2);
    // The device is still analysing its measurement when the final counts are first asked for,
    // however late the poll that finds it stopped comes.
    device->simulator->InjectFault(
        {devsim::FaultKind::Status, kFinalCountsCode, 0, static_cast<int16_t>(-30)});
    w->Start_Acq();
    EXPECT_FALSE(w->readerThread);
    EXPECT_FALSE(w->analysisThread);
    EXPECT_EQ(RequestsOf(kStartCode), 1);
    ASSERT_TRUE(ProcessUntil([&] { return w->resultsDialog != nullptr; }, ScaledMs(30000)));
    EXPECT_GE(RequestsOf(kFinalCountsCode), 2); // refused while analysing, then answered
    EXPECT_TRUE(w->resultsDialog->html.contains("Unattended mode active."));
    EXPECT_EQ(w->results.deviceMeasTime, 40000000u); // two runs of 0.2 s, in ticks
    EXPECT_EQ(w->liveSession.acquisitionActive, 0);
    EXPECT_GT(w->results.eventsCount.load(), 0u);
    EXPECT_TRUE(w->statusTimer->isActive());
    EXPECT_EQ(ui->lineEdit_AcqStatus->text(), "OFF");
    // The final counts are the channels' counts: shown under the channel labels, and their sum
    // is the measurement's count.
    uint64_t sum = 0;
    QString shown;
    for (uint32_t i = 0; i < w->liveSession.devInfo.channels && i < 8; ++i) {
        sum += w->results.groupCounts[i];
        shown += QString("CH%1 %2 ").arg(i + 1).arg(w->results.groupCounts[i]);
    }
    EXPECT_EQ(w->results.eventsCount.load(), sum);
    EXPECT_EQ(ui->lineEdit_counts->text(), shown);
    const uint64_t triggers = w->results.triggers;
    EXPECT_EQ(sum, triggers) << "every trigger is one channel's";
}

TEST_F(AcquisitionTest, ListMeasurementEndsWithoutFinalReads) {
    Connect(FreeLoopbackAddress(), kList, 2, 2);
    w->Start_Acq();
    ASSERT_TRUE(
        ProcessUntil([&] { return w->liveSession.acquisitionActive == 0; }, ScaledMs(30000)));
    EXPECT_EQ(RequestsOf(kFinalCountsCode), 0);
    EXPECT_EQ(w->resultsDialog, nullptr);
    EXPECT_TRUE(w->statusTimer->isActive());
}

// "Analysis is in progress" is asked again fifteen times, 200 ms apart, then the data are shown
// as they are.
TEST_F(AcquisitionTest, FinalCountsAreAskedFifteenTimesWhileTheDeviceAnalyses) {
    Connect(FreeLoopbackAddress(), kUnattended, 1, 2);
    device->simulator->SetReply(kFinalCountsCode, {}, -30);
    w->liveSession.acquisitionActive = 1;
    w->GetAllFinalAnalysisData();
    EXPECT_EQ(RequestsOf(kFinalCountsCode), 15);
    EXPECT_TRUE(w->deviceConnected);
}

TEST_F(AcquisitionTest, EndCheckActsOnlyWhenTheDeviceAndTheProgramAreBothDone) {
    Connect(FreeLoopbackAddress(), kAttended, 1, 2);
    struct Case {
        uint8_t deviceAcquiring, acquisitionActive;
        bool acts;
    };
    // The device's last block (deviceAcquiring 0) ends it, also when no stop of the program's
    // was accepted.
    const Case cases[] = {{1, 1, false}, {1, 0, false}, {0, 1, true}, {0, 0, true}};
    for (const Case& c : cases) {
        w->liveSession.deviceAcquiring = c.deviceAcquiring;
        w->liveSession.acquisitionActive = c.acquisitionActive;
        w->statusTimer->stop();
        w->endCheckTimer->start(500);
        w->TestGetReply();
        EXPECT_EQ(w->endCheckTimer->isActive(), !c.acts);
        EXPECT_EQ(w->statusTimer->isActive(), c.acts);
    }
}

// While a supply command runs, and once the device is closed, the status poll sends nothing.
TEST_F(AcquisitionTest, StatusPollStaysOutOfABusySupplyCommandAndAClosedDevice) {
    Connect(FreeLoopbackAddress(), kUnattended, 1, 2);
    w->supplyCommandBusy = 1;
    w->GetDeviceStatus();
    EXPECT_TRUE(device->simulator->Requests().empty());
    w->supplyCommandBusy = 0;
    w->GetDeviceStatus();
    EXPECT_FALSE(device->simulator->Requests().empty());
    w->unattendedStartPending = 1; // a start of its own that the device was to make
    w->DisconnectDevice();
    EXPECT_EQ(w->unattendedStartPending, 0); // the next connection does not wait for it
    device->simulator->ClearRequests();
    w->GetDeviceStatus();
    w->GetDeviceStatusFast();
    EXPECT_TRUE(device->simulator->Requests().empty());
}

} // namespace

namespace {

QStringList DatedFolders(const QString& home) {
    return QDir(home + "/ShRegData").entryList({"????????_??????"}, QDir::Dirs);
}

} // namespace

// Measurements in a row with automatic raw names: each leaves its own dated folder with its
// raw data file and its own results files, and the results fields name them; the displays end
// on the completed run's figures.
TEST_F(AcquisitionTest, EachOnlineMeasurementKeepsItsResultsBesideItsRawData) {
    Connect(FreeLoopbackAddress(), kAttended, 3, 2);
    w->settings.onlineAnalysis = true;
    w->settings.saveRawData = 1;
    w->settings.manualRawFileName = 0;
    w->settings.manualResultsDir = 0;
    w->settings.saveAnalysisResults = 1;
    ui->lineEdit_OutFile->setText(home + "/ShRegData/Analysis.txt");
    for (int measurement = 1; measurement <= 3; ++measurement) {
        SCOPED_TRACE(measurement);
        w->Start_Acq();
        ASSERT_TRUE(w->analysisThread);
        ASSERT_TRUE(ProcessUntil([&] { return ui->lineEdit_Astatus->text() == "COMPLETE"; },
                                 ScaledMs(30000)));
        const QString folder = QFileInfo(ui->lineEdit_RawFile->text()).path();
        EXPECT_EQ(ui->lineEdit_OutFile->text(), folder + "/Analysis.txt");
        EXPECT_EQ(ui->progressBar_A->value(), 100);
        // The counts line is the last completed run's: its total is that run's trigger count.
        const QStringList pieces = ui->lineEdit_counts->text().split(' ', Qt::SkipEmptyParts);
        ASSERT_EQ(pieces.size(), 16);
        uint64_t total = 0;
        for (int i = 1; i < pieces.size(); i += 2)
            total += pieces[i].toULongLong();
        ASSERT_EQ(w->results.runCountsTexts.size(), 3);
        EXPECT_TRUE(w->results.runCountsTexts.last().contains(
            QString("total trigger counts %1.").arg(total)))
            << ui->lineEdit_counts->text().toStdString() << " | "
            << w->results.runCountsTexts.last().toStdString();
        // Three runs of 0.2 s.
        EXPECT_EQ(ui->lineEdit_AcqTime->text(), "00:00:01");
    }
    const QStringList folders = DatedFolders(home);
    ASSERT_EQ(folders.size(), 3) << folders.join(",").toStdString();
    for (const QString& folder : folders) {
        SCOPED_TRACE(folder.toStdString());
        const QString path = home + "/ShRegData/" + folder;
        EXPECT_GT(QFileInfo(path + "/RawData.z44").size(), 22);
        QFile results(path + "/Analysis.txt");
        ASSERT_TRUE(results.open(QIODevice::ReadOnly));
        EXPECT_TRUE(results.readLine().startsWith("3"));
    }
    EXPECT_FALSE(QFileInfo::exists(home + "/ShRegData/Analysis.txt"));
}

// A reader-only measurement stopped before its first run was completed has no run to show: its
// counts are left empty, not shown as zeros.
TEST_F(AcquisitionTest, ReaderOnlyMeasurementStoppedBeforeItsFirstRunShowsNoCounts) {
    Connect(FreeLoopbackAddress(), kAttended, 1, 600);
    w->settings.onlineAnalysis = false;
    w->settings.saveRawData = 0;
    w->Start_Acq();
    ASSERT_TRUE(ProcessUntil([&] { return w->results.readEvents.load() > 1000; }, ScaledMs(20000)));
    w->Stop_Acq();
    ASSERT_TRUE(ProcessUntil([&] { return MeasurementOver(*w); }, ScaledMs(30000)));
    EXPECT_EQ(ui->lineEdit_counts->text(), "");
    EXPECT_EQ(ui->lineEdit_AcqStatus->text(), "OFF");
}

// A reader-only measurement ends showing its last completed run, the one its raw data file
// holds last.
TEST_F(AcquisitionTest, ReaderOnlyMeasurementEndsOnItsLastCompletedRun) {
    Connect(FreeLoopbackAddress(), kAttended, 3, 2);
    w->settings.onlineAnalysis = false;
    w->settings.saveRawData = 1;
    w->settings.manualRawFileName = 1;
    ui->lineEdit_RawFile->setText(Path("reader.z44"));
    w->Start_Acq();
    ASSERT_TRUE(ProcessUntil([&] { return MeasurementOver(*w); }, ScaledMs(30000)));
    const QString shown = ui->lineEdit_counts->text();
    w->DisconnectDevice();

    ui->lineEdit_InFile->setText(Path("reader.z44"));
    prompts.dialogResults.push_back(QDialog::Accepted);
    w->Start_Analysis_File();
    ASSERT_TRUE(
        ProcessUntil([&] { return ui->lineEdit_Astatus->text() == "COMPLETE"; }, ScaledMs(30000)));
    ASSERT_EQ(w->results.runsDone, 3u);
    EXPECT_EQ(shown, ChannelCountsText(std::vector<uint64_t>(w->countRateTable->counts.begin(),
                                                             w->countRateTable->counts.end())));
}
