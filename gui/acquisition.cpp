// Acquisition control and status polling: starting and stopping a measurement on the connected
// device, the three polls that follow it, the end of the worker threads, the reader's flow
// control, and the final data of a measurement the device ran by itself.
#include "shiftregister.h"

#include "QUORSRZ4410.h"
#include "countratetable.h"
#include "device/commandshape.h"
#include "operatorprompts.h"
#include "pipeline/analysis_thread.h"
#include "pipeline/datareaderthread.h"
#include "pipeline/filenames.h"
#include "pipeline/pipelinelimits.h"
#include "ui_shiftregister.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTimer>

#include <cmath>

namespace {

const QString kAcquisitionTag = QStringLiteral("acquisition.cpp");

constexpr int kEndCheckMs = 500;
// "Analysis is in progress" answers to the final counts before they are shown as they are.
constexpr int kFinalCountsTries = 15;
constexpr int kFinalCountsPauseMs = 200;

} // namespace

void ShiftRegister::Start_Acq() {
    CloseResultWindows();
    // Without a device there is nothing to start (a plateau step after a disconnect).
    if (!LinkOpen())
        return;
    if (settings.countingMode == static_cast<uint32_t>(CountingMode::HV_PLATEAU) &&
        !plateauToolActive) {
        const auto answer = OperatorPrompts::Current().Information(
            this, QStringLiteral("HV Plateau Mode"),
            "Current working mode is HV PLATEAU, the measurement can be only managed by the HV "
            "Plateau Tool in the Acquisition menu.\nDo you want to switch to COUNTING mode and "
            "start data acquisition?\n",
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return;
        // A mode the device did not take has been reported (a link lost on the way closed with
        // its box): there is nothing to start.
        if (!SetCountingMode(0))
            return;
        ShowCountingModeLine();
        updatingWidgets = 1;
        ui->spinBox_NRuns->setValue(static_cast<int>(liveSession.cycles));
        ui->doubleSpinBox_MTime->setValue(static_cast<double>(liveSession.cycleTime) / 1e8);
        updatingWidgets = 0;
    }
    // The ring and the arrays belong to the workers of the previous work until their ends have
    // been handled.
    if (!StartMayBeTaken()) {
        const QString text = QStringLiteral("Acquisition not started: the previous measurement "
                                            "or analysis is still ending. Start again once it "
                                            "has ended.");
        log.Write(text, LogFile::WARNING, kAcquisitionTag);
        ShowInfoMessage(SENDER_GUI, LogFile::WARNING, text);
        return;
    }
    if (endCheckTimer->isActive())
        endCheckTimer->stop();
    if (statusTimer->isActive())
        statusTimer->stop();
    ClearData();
    ClearPlot();
    ClearEndDisplays();

    liveSession.acquisitionActive = 1;
    liveSession.deviceAcquiring = 1;
    liveSession.acquisitionStatus = 1;
    results.endOfData = 0;
    results.deviceError = 0;
    // From here the results and the report are the device's measurement, not a file's.
    fileAnalysisReport = 0;

    if (settings.InOperatingMode(OperatingMode::UNATTENDED)) {
        results.groupStats = 0;
        plotGroupOrChannel = 1;
        results.runsPlanned = liveSession.cycles;
        results.aggregationMode = settings.aggregationMode;
        results.groupSize = static_cast<uint8_t>(settings.groupSize);
        UpdatePlotControls();
    } else if (settings.InOperatingMode(OperatingMode::ATTENDED)) {
        // Nothing was started: the device stays idle and the poll goes on as before.
        const auto callOff = [this] {
            liveSession.acquisitionActive = 0;
            liveSession.deviceAcquiring = 0;
            liveSession.acquisitionStatus = 0;
            if (!LinkOpen())
                return;
            ReturnToIdlePoll();
            ShowMeasurementEnd();
        };
        if (!MakeDeviceReadyForStart()) {
            callOff();
            return;
        }
        // Its wait lets the window's events run: a stop that came meanwhile (the ABORT of the
        // plateau whose point this is, its tool closed) calls the start off.
        if (!liveSession.acquisitionActive) {
            log.Write(QStringLiteral("Acquisition not started: a stop came while the device was "
                                     "made ready for it."),
                      LogFile::INFO, kAcquisitionTag);
            callOff();
            return;
        }
        if (!StartAttendedWorkers()) {
            callOff();
            return;
        }
    }

    acquisitionClock.restart();
    stripTime = 0;
    results.maxCountRate = 1.0;
    HandleGUIOnEvent(ACQUISITION_STARTED);
    const int started = StartDeviceAcquisition();
    // The start command may have failed so that the connection was closed.
    if (!LinkOpen())
        return;
    if (started != 0) {
        // Reported by the command; a measurement the device refused is no measurement here.
        EndAcquisitionHere(QStringLiteral("Acquisition not started: the device refused the "
                                          "start (error code %1).")
                               .arg(started));
        return;
    }
    log.Write(QStringLiteral("Acquisition started."), LogFile::INFO, kAcquisitionTag);
    ui->lineEdit_AcqTime_Start->setText(QTime::currentTime().toString(QStringLiteral("hh:mm:ss")));
    ui->lineEdit_AcqTime->clear();
    if (settings.InOperatingMode(OperatingMode::ATTENDED)) {
        disconnect(statusTimer, &QTimer::timeout, nullptr, nullptr);
        connect(statusTimer, &QTimer::timeout, this, &ShiftRegister::GetDeviceStatusFast);
        endCheckTimer->start(kEndCheckMs);
    }
    acqStopAsked = 0;
    statusTimer->start(StatusPollMs());
    rateClock.restart();
}

int ShiftRegister::StatusPollMs() const {
    return settings.hvPlateauMode && !settings.InOperatingMode(OperatingMode::ATTENDED)
               ? kPlateauPollMs
               : kStatusPollMs;
}

void ShiftRegister::EndAcquisitionHere(const QString& why, int level) {
    log.Write(why, level, kAcquisitionTag);
    liveSession.acquisitionActive = 0;
    liveSession.deviceAcquiring = 0;
    liveSession.acquisitionStatus = 0;
    endCheckTimer->stop();
    if (readerThread && !fileReaderActive)
        readerThread->Quit(); // the analysis ends with the reader's end of data
    ReturnToIdlePoll();
    ShowMeasurementEnd();
}

void ShiftRegister::ReturnToIdlePoll() {
    statusTimer->stop();
    disconnect(statusTimer, &QTimer::timeout, nullptr, nullptr);
    connect(statusTimer, &QTimer::timeout, this, &ShiftRegister::GetDeviceStatus);
    if (deviceConnected)
        statusTimer->start(kStatusPollMs);
}

void ShiftRegister::ShowMeasurementEnd() {
    // Until the workers' ends have been handled, the measurement is still ending: what it held
    // stays held, and the status and START say so.
    acquisitionEndPending = StartMayBeTaken() ? 0 : 1;
    if (!acquisitionEndPending)
        HandleGUIOnEvent(ACQUISITION_STOPPED);
    ShowAcquisitionState();
}

void ShiftRegister::DeviceStoppedAnswering(bool dataCame, bool readsFail) {
    // Only the reader of the ATTENDED measurement under way speaks for the device; after a stop
    // the wait for the last block has its own bound (TestGetReply).
    if (!LinkOpen() || !readerThread || fileReaderActive || !liveSession.acquisitionActive)
        return;
    const int silenceSeconds = DataReaderThread::kDeviceSilenceMs / 1000;
    // Silence proves nothing: the device is asked over the command link, and its answer decides.
    bool acquiring = false;
    const int asked = ProbeAcquisitionStatus(acquiring);
    if (LinkGone(asked)) {
        CloseLostLink(QStringLiteral("The device stopped answering: no data came from it for %1 s "
                                     "and its status could not be read (Error Code: %2). The "
                                     "acquisition was ended and the connection closed.")
                          .arg(silenceSeconds)
                          .arg(asked));
        return;
    }
    if (readsFail) {
        // Its data cannot reach the program any more: the device is stopped, not left measuring.
        StopDeviceAcquisition(false);
        CloseLostLink(QStringLiteral("The data connection to the device failed. The device was "
                                     "stopped, the acquisition ended and the connection closed."));
        return;
    }
    if (asked != QUORSR_OK) {
        StatusErrorAtSilence(asked);
        return;
    }
    statusErrorsInARow = 0;
    if (acquiring) {
        log.Write(QStringLiteral("No data came from the device for %1 s; it still acquires, and "
                                 "the acquisition goes on.")
                      .arg(silenceSeconds),
                  LogFile::INFO, kAcquisitionTag);
        readerThread->silenceAnswered = 1;
        return;
    }
    // It answers and measures nothing: the measurement ends here, with the data it gave. Its
    // data connection may still bring that measurement's last block: the next start waits for it.
    if (dataCame)
        dataConnectionStale = 1;
    const QString text =
        !dataCame ? QStringLiteral("The device did not start the acquisition: no data came from it "
                                   "within %1 s of the start. The acquisition was ended.")
                        .arg(silenceSeconds)
                  : QStringLiteral("The device ended the acquisition without its last data "
                                   "block. The acquisition was ended with the data received.");
    EndAcquisitionHere(text, LogFile::ERROR);
    ShowRoutedBox(QMessageBox::Critical, SENDER_READER, LogFile::ERROR, text, true);
}

void ShiftRegister::StatusErrorAtSilence(int code) {
    // An error answer says nothing of the acquisition: the device is asked again at the next
    // silence. One that keeps answering so is stopped, so that it never measures on unfollowed.
    const int silenceSeconds = DataReaderThread::kDeviceSilenceMs / 1000;
    // Data that came since the previous error answer was the device acquiring: only answers
    // with nothing but silence between them are a run.
    const uint64_t blocks = readerThread->blocksWithWords.load();
    if (blocks != blocksAtStatusError)
        statusErrorsInARow = 0;
    blocksAtStatusError = blocks;
    if (++statusErrorsInARow < kStatusErrorsToEnd) {
        log.Write(QStringLiteral("No data came from the device for %1 s and its acquisition status "
                                 "could not be read (Error Code: %2): it is asked again at the "
                                 "next silence.")
                      .arg(silenceSeconds)
                      .arg(code),
                  LogFile::WARNING, kAcquisitionTag);
        readerThread->silenceAnswered = 1;
        return;
    }
    const QString unread =
        QStringLiteral("The device did not tell whether it still acquires: its acquisition status "
                       "could not be read %1 times in a row (Error Code: %2).")
            .arg(statusErrorsInARow)
            .arg(code);
    const int stopped = StopDeviceAcquisition(false);
    if (LinkGone(stopped)) {
        CloseLostLink(unread + QStringLiteral(" The stop sent to it got no answer (Error Code: "
                                              "%1). The acquisition was ended and the "
                                              "connection closed.")
                                   .arg(stopped));
        return;
    }
    if (!LinkOpen())
        return;
    // Its last block may still come on the data connection: the next start waits for it.
    dataConnectionStale = 1;
    // A device with nothing running has nothing to stop.
    const bool refused = stopped != QUORSR_OK && stopped != QUORSR_ERR_DEVICE_27;
    const QString text =
        unread + (refused ? QStringLiteral(" It refused the stop (Error Code: %1) and may still "
                                           "be acquiring. The acquisition was ended with the "
                                           "data received.")
                                .arg(stopped)
                          : QStringLiteral(" The device was stopped and the acquisition ended "
                                           "with the data received."));
    EndAcquisitionHere(text, LogFile::ERROR);
    ShowRoutedBox(QMessageBox::Critical, SENDER_READER, LogFile::ERROR, text, true);
}

bool ShiftRegister::StartAttendedWorkers() {
    statusErrorsInARow = 0;
    const bool grouped =
        settings.aggregationMode == static_cast<uint8_t>(AggregationMode::INDIVIDUAL) ||
        settings.aggregationMode == static_cast<uint8_t>(AggregationMode::GROUPED);
    results.groupStats = grouped ? 1 : 0;
    if (grouped) {
        results.fileGroupChannel = -1;
        plotGroupOrChannel = 1;
    }
    const bool online = settings.onlineAnalysis;
    ReaderMode readerMode = ReaderMode::DECODE_RAW_TO_FILE;
    if (online) {
        results.aggregationMode = settings.aggregationMode;
        results.groupSize = static_cast<uint8_t>(settings.groupSize);
        results.runsPlanned = liveSession.cycles;
        results.channelMask = settings.channelEnableMask;
        results.groupMask = static_cast<uint16_t>(settings.groupMask);
        readerMode = settings.saveRawData ? ReaderMode::DECODE_RAW_TO_EVTS_BUFF_AND_FILE
                                          : ReaderMode::DECODE_RAW_TO_EVTS_BUFF;
        UpdatePlotControls();
        FillRunCombo(static_cast<int>(liveSession.cycles));
    } else {
        ResetPlotControlsOnline();
        results.Clear(settings);
    }

    // The reader is made first, so that an output that cannot be created stops the start
    // before any thread runs or any command is sent.
    auto* reader =
        new DataReaderThread(readerMode, &liveSession, &settings, &results, eventsRing.get());
    readerThread = reader;
    fileReaderActive = 0;
    ConnectWorker(*this, *reader);
    connect(reader, &QThread::finished, this, &ShiftRegister::ReaderThreadFinished);
    reader->saveToFile = settings.saveRawData ? 1 : 0;
    if (settings.saveRawData && !CheckRawDataFileName()) {
        readerThread = nullptr;
        delete reader;
        log.Write(QStringLiteral("Acquisition not started: the raw data output could not be "
                                 "created."),
                  LogFile::ERROR, kAcquisitionTag);
        return false;
    }

    if (online) {
        analysisRunning = 1;
        analysisStopAsked = 0;
        analysisEnd = AnalysisEnd::Due;
        analysisOfPlateauPoint = settings.hvPlateauMode;
        results.readerFinished = 0;
        auto* analysis = new Analysis_thread(AnalysisMode::ANALYSE_ONLINE_DATA, &liveSession,
                                             &settings, &results, eventsRing.get());
        analysisThread = analysis;
        ConnectWorker(*this, *analysis);
        connect(analysis, &QThread::finished, this, &ShiftRegister::AnalyzerThreadFinished);
        // A plateau point writes no results files; any other measurement gets new ones of its
        // own, so that none replaces another's.
        if (!settings.hvPlateauMode && (settings.saveAnalysisResults || settings.saveDeltaTResults))
            StartResultsFiles(*analysis, MeasurementResultsFolder(reader->saveToFile != 0),
                              settings.saveAnalysisResults != 0, settings.saveDeltaTResults != 0,
                              false);
        analysis->start(QThread::InheritPriority);
        disconnect(analysisStatusTimer, &QTimer::timeout, nullptr, nullptr);
        connect(analysisStatusTimer, &QTimer::timeout, this, &ShiftRegister::GetAcqAnalysisStatus);
        analysisStatusTimer->start(kStatusPollMs);
    }
    results.readEvents = 0;
    reader->start(QThread::InheritPriority);
    return true;
}

bool ShiftRegister::MakeDeviceReadyForStart() {
    bool acquiring = false;
    const int asked = ProbeAcquisitionStatus(acquiring);
    if (LinkGone(asked)) {
        ReportCommandFailure(QStringLiteral("Error starting data acquisition."), asked, SENDER_GUI,
                             kAcquisitionTag);
        return false;
    }
    if (!LinkOpen())
        return false;
    if (asked != QUORSR_OK) {
        // The read is this program's own precaution: a device that does not answer it is started
        // as it would have been without it.
        log.Write(QStringLiteral("The device's acquisition status could not be read before the "
                                 "start (Error Code: %1): the start goes on.")
                      .arg(asked),
                  LogFile::WARNING, kAcquisitionTag);
    } else if (acquiring) {
        // A measurement this program no longer follows (its stop was ignored, or it began
        // before this connection): its data must not become the new measurement's.
        log.Write(QStringLiteral("The device was still acquiring an earlier measurement: it was "
                                 "stopped before the start."),
                  LogFile::WARNING, kAcquisitionTag);
        StopDeviceAcquisition(false);
        if (!LinkOpen())
            return false;
        dataConnectionStale = 1;
    }
    DrainDataConnection();
    return LinkOpen();
}

void ShiftRegister::DrainDataConnection() {
    // What is already waiting is always taken (a measurement this program did not follow may
    // have left its blocks; a start or stop notice comes first and carries no words, hence a
    // spell of a few reads). Where a measurement's last block is known to be missing, it is
    // waited for, within the bound of a stop's wait: a network path may deliver it late, and the
    // new measurement's reader would take it for its own end. The window repaints meanwhile.
    const bool lastBlockDue = dataConnectionStale != 0;
    constexpr int kQuietSpellMs = 250;
    // That wait is the previous stop's, continued: the window says so, and takes no other start
    // meanwhile.
    if (lastBlockDue) {
        lastBlockAwaitedAtStart = 1;
        ShowAcquisitionState();
    }
    DataBlock block{};
    block.raw = nullptr; // the words are dropped
    QDeadlineTimer bound(kLastBlockWaitMs);
    QElapsedTimer quiet;
    quiet.start();
    uint64_t dropped = 0;
    while (!bound.hasExpired()) {
        uint32_t bytes = 0;
        block.lastBlock = 0;
        if (SendToDevice(QUORSR_ReadData, &block, &bytes) != QUORSR_OK)
            break; // a failing data connection is the start's silence question to find
        if (bytes == 0 && block.lastBlock == 0) {
            if (!lastBlockDue && quiet.elapsed() >= kQuietSpellMs)
                break;
            if (lastBlockDue)
                QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
            continue;
        }
        dropped += bytes;
        quiet.restart();
        if (block.lastBlock != 0)
            break;
    }
    dataConnectionStale = 0;
    if (lastBlockDue) {
        lastBlockAwaitedAtStart = 0;
        ShowAcquisitionState();
    }
    if (dropped != 0)
        log.Write(QStringLiteral("Data left of an earlier measurement dropped before the start: "
                                 "%1 bytes.")
                      .arg(dropped),
                  LogFile::INFO, kAcquisitionTag);
}

QString ShiftRegister::MeasurementResultsFolder(bool rawSaved) {
    if (settings.manualResultsDir) {
        for (const QLineEdit* field : {ui->lineEdit_OutFile, ui->lineEdit_OutFile_3}) {
            const QString name = field->text();
            if (!name.isEmpty())
                return name.left(name.lastIndexOf(QLatin1Char('/')) + 1);
        }
        return DefaultDataDirectory() + QStringLiteral("/");
    }
    if (rawSaved) {
        const QString raw = ui->lineEdit_RawFile->text();
        return raw.left(raw.lastIndexOf(QLatin1Char('/')) + 1);
    }
    MakeTimestampedDataDir();
    return settings.dataDirectory + QStringLiteral("/");
}

void ShiftRegister::Stop_Acq() {
    // The connection's end stops the measurement itself: a stop asked meanwhile (the reader's
    // own, while the closing path waits for the last block) has nothing left to do.
    if (!LinkOpen())
        return;
    acqStopAsked = 1;
    const int result = StopDeviceAcquisition(false);
    // A device that measures nothing any more (it ended by itself meanwhile) is stopped.
    if (result != 0 && result != QUORSR_ERR_DEVICE_27) {
        ReportCommandFailure(QStringLiteral("Error stopping data acquisition."), result, SENDER_GUI,
                             QStringLiteral("comm_cmds"));
        if (!LinkOpen())
            return;
        log.Write(QStringLiteral("Error stopping acquisition."), LogFile::INFO, kAcquisitionTag);
        return;
    }
    if (result != 0)
        log.Write(QStringLiteral("The device was no longer acquiring."), LogFile::INFO,
                  kAcquisitionTag);
    log.Write(QStringLiteral("Acquisition stopped."), LogFile::INFO, kAcquisitionTag);
    sinceStop.start();
    if (settings.InOperatingMode(OperatingMode::ATTENDED))
        liveSession.acquisitionActive = 0;
    liveSession.acquisitionStatus = 0;
    // A device ramping its high voltage up drops, on a stop, the start it was to make by
    // itself: the window waits for it no longer, and shows the operating mode it is in.
    if (unattendedStartPending) {
        unattendedStartPending = 0;
        HandleDeviceOperatingMode(false);
        if (!LinkOpen())
            return;
    }
    // What is left of the measurement, if anything, is ending.
    ShowAcquisitionState();
}

void ShiftRegister::SWStopAcquisition() {
    // Asked while the acquisition was active, handled later: a stop taken meanwhile (the
    // operator's, a plateau's ABORT) has left it nothing to stop.
    if (!liveSession.acquisitionActive)
        return;
    Stop_Acq();
}

void ShiftRegister::TestGetReply() {
    // A stop whose last block never comes (a device that ignored it, or went silent) ends here.
    if (StopAwaited() && sinceStop.isValid() && sinceStop.elapsed() >= kLastBlockWaitMs) {
        log.Write(QStringLiteral("No last data block came from the device within %1 s of the "
                                 "stop: the acquisition ends here.")
                      .arg(kLastBlockWaitMs / 1000),
                  LogFile::WARNING, kAcquisitionTag);
        liveSession.deviceAcquiring = 0;
        dataConnectionStale = 1; // the block may still come, after the reader has gone
    }
    // The device's last block came: its measurement is over, also when the stop that asked for
    // it failed (a run limit the device reached first, a reply lost on the way).
    if (liveSession.deviceAcquiring == 0 && liveSession.acquisitionActive != 0) {
        log.Write(QStringLiteral("The device has ended the acquisition."), LogFile::INFO,
                  kAcquisitionTag);
        liveSession.acquisitionActive = 0;
        liveSession.acquisitionStatus = 0;
    }
    if (liveSession.deviceAcquiring != 0 || liveSession.acquisitionActive != 0)
        return;
    endCheckTimer->stop();
    if (readerThread)
        readerThread->Quit();
    ReturnToIdlePoll();
}

void ShiftRegister::GetDeviceStatus() {
    // A poll left from a connection that has closed has nothing to ask.
    if (!LinkOpen() || supplyCommandBusy)
        return;
    GetDeviceGlobalStatus();
    if (!LinkOpen())
        return;
    if (liveSession.acquisitionStatus & 1)
        DeviceAcquiringPoll();
    else
        DeviceIdlePoll();
    if (!LinkOpen())
        return;
    PrintAcqError();
    RefreshSupplyPage(true);
    OperatorPrompts::Current().ProcessEvents();
}

void ShiftRegister::DeviceAcquiringPoll() {
    if (unattendedStartPending) {
        HandleDeviceOperatingMode(false);
        unattendedStartPending = 0;
    }
    // A device that measures by itself is followed from here. An ATTENDED measurement is only
    // the program's own, with its reader: one the device carries on without it (a stop it
    // ignored) is shown, never taken over, since nothing would ever end it here.
    if (!settings.InOperatingMode(OperatingMode::ATTENDED))
        liveSession.acquisitionActive = 1;
    ShowAcquisitionState();
    if (liveSession.accessLevel != 0)
        UpdateAcqData();
    if (!LinkOpen())
        return;
    ShowMeasTime();
    ShowCountingData();
    if (settings.hvPlateauMode) {
        GetVMon(0);
        if (!LinkOpen())
            return;
        emit NewVMonValue(liveSession.vMon);
        const double reached = 100.0 / std::sqrt(static_cast<double>(results.eventsCount.load()));
        if (settings.precisionTarget > 0 && settings.precisionTarget > reached && !acqStopAsked)
            Stop_Acq();
    }
}

void ShiftRegister::DeviceIdlePoll() {
    const bool unattended = settings.InOperatingMode(OperatingMode::UNATTENDED);
    const bool list = settings.InOperatingMode(OperatingMode::LIST);
    // An ATTENDED end is seen by TestGetReply, and a plateau point by the end of its analysis,
    // which also adds its report line and starts the next point: this state lasts over several
    // polls, and a point handed on here would count twice or lose its line.
    const bool toFinalise = !unattendedStartPending && !MeasurementEnding() &&
                            liveSession.acquisitionActive && (unattended || list);
    if (!toFinalise) {
        ShowAcquisitionState();
        return;
    }
    statusTimer->stop();
    {
        RaisedFlag finalising(finalisingDeviceMeasurement);
        ShowAcquisitionState();
        GetAllFinalAnalysisData();
        if (!LinkOpen())
            return; // a failed final read closed the connection: no poll is restarted
        uint64_t sum = 0;
        for (uint32_t i = 0; i < kGroups && i < results.groupCounts.size(); ++i)
            sum += results.groupCounts[i];
        results.eventsCount = sum;
        ShowMeasTime();
        liveSession.acquisitionActive = 0;
        // Its measurement is over: nothing of it is left for a later stop to end.
        liveSession.deviceAcquiring = 0;
        if (unattended && analysisRunning) {
            results.unattendedQuitDone = 0;
            QCoreApplication::processEvents();
            // Sleeps until events come, never spins: the analysis poll or the thread's end wakes
            // it.
            while (!results.unattendedQuitDone && analysisRunning)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            ShowResults();
        } else if (unattended) {
            ShowResults();
        } else {
            QCoreApplication::processEvents();
        }
    }
    ShowMeasurementEnd();
    if (settings.hvPlateauMode)
        HandOnPlateauPoint(false);
    if (LinkOpen())
        statusTimer->start(StatusPollMs());
}

void ShiftRegister::HandOnPlateauPoint(bool reportLine) {
    results.ComputeChannelRates(settings.hvPlateau.MTime);
    if (reportLine)
        results.AppendChannelRatesHtml(static_cast<int>(results.hvPlateauStep),
                                       settings.hvPlateau.channelMask);
    emit NewHVPlateauData(static_cast<int>(results.hvPlateauStep), results.channelRates.data());
    results.hvPlateauStep += 1;
}

bool ShiftRegister::AttendedPointOpen() const {
    return plateauStepStarted == static_cast<int64_t>(results.hvPlateauStep);
}

void ShiftRegister::RefreshSupplyPage(bool queryHV) {
    if (ui->tabWidget->currentWidget() == ui->tab_HV) {
        if (queryHV) {
            GetHVStatus(0);
            if (!LinkOpen())
                return;
        }
        ui->lineEdit_HV_status->setText(liveSession.hvStatusText);
        if (queryHV) {
            GetVMon(0);
            if (LinkOpen())
                GetIMon(0);
            if (!LinkOpen())
                return;
        }
        ui->lineEdit_vmon->setText(QString::number(qRound(liveSession.vMon)));
        ui->lineEdit_imon->setText(QString::number(qRound(liveSession.iMon)));
    } else if (ui->tabWidget->currentWidget() == ui->tab_LV &&
               (queryHV || liveSession.devInfo.model == 4410)) {
        GetLVStatus();
        if (LinkOpen())
            GetADC5VMon();
        if (LinkOpen())
            GetADC12VMon();
    }
}

void ShiftRegister::GetDeviceStatusFast() {
    if (!LinkOpen())
        return;
    const bool guest = liveSession.accessLevel == 0;
    ShowAcquisitionState();
    if (liveSession.acquisitionStatus == 1 && results.endOfData == 0) {
        PrintAcqError();
        if (liveSession.acquisitionActive && !guest)
            UpdateAcqData();
        ShowMeasTime();
        ShowCountingData();
        if (settings.hvPlateauMode)
            emit NewVMonValue(liveSession.vMon);
    } else if (MeasurementEnding()) {
        if (liveSession.acquisitionActive && !guest)
            UpdateAcqData();
        ShowMeasTime();
        ShowCountingData();
    }
    if (!LinkOpen())
        return;
    RefreshSupplyPage(false);
    OperatorPrompts::Current().ProcessEvents();
}

void ShiftRegister::GetAllFinalAnalysisData() {
    if (liveSession.accessLevel == 0 || !settings.InOperatingMode(OperatingMode::UNATTENDED))
        return;
    GetMeasurementData();
    if (!LinkOpen())
        return;
    // The pause between tries lets the operator disconnect: the gate sends no try after that.
    for (int attempt = 0; attempt < kFinalCountsTries; ++attempt) {
        if (GetFinalCounts() != QUORSR_ERR_DEVICE_30)
            break;
        OperatorPrompts::Current().Pause(kFinalCountsPauseMs);
    }
    if (!LinkOpen())
        return;
    GetMeasurementData();
    if (!LinkOpen())
        return;
    ShowMeasTime();
    ShowCountingData();
    GetDistributions();
    if (LinkOpen())
        UpdatePlot();
}

void ShiftRegister::UpdateAcqData() {
    GetCounts();
    if (LinkOpen())
        GetMeasurementData();
    if (LinkOpen() && settings.InOperatingMode(OperatingMode::UNATTENDED))
        GetMultDistributions();
    if (LinkOpen())
        UpdatePlot();
}

void ShiftRegister::GetMultDistributions() {
    if (settings.countingMode >= 2 && settings.countingMode != 3)
        GetDistributions();
}

void ShiftRegister::Read_Analysis_Sync() {
    if (!readerThread)
        return;
    const uint64_t read = results.readEvents.load();
    const uint64_t analysed = results.analysedEvents.load();
    const bool ahead = read > analysed && read - analysed > kReaderPauseLead;
    // An analysis waiting for data cannot catch up by itself.
    const bool waiting = results.analysisAwaitsData.load() != 0;
    readerThread->pause = analysisRunning && !analysisStopAsked && ahead && !waiting ? 1 : 0;
}

void ShiftRegister::ReaderThreadFinished() {
    results.readerFinished = 1;
    ui->lineEdit_AcqEvts->setText(QString::number(results.readEvents.load()));
    // Also takes over what an ended worker wrote, the table included.
    CurrentResultsView();
    readerThread = nullptr;
    // The counts shown are the last completed run's, from the table, and none where no run
    // was completed. A measurement with an analysis shows them at the analysis' end instead.
    if (analysisEnd == AnalysisEnd::None) {
        if (results.runsDone.load() == 0)
            ui->lineEdit_counts->clear();
        else
            ui->lineEdit_counts->setText(ChannelCountsText(std::vector<uint64_t>(
                countRateTable->counts.begin(), countRateTable->counts.end())));
        if (!fileReaderActive)
            ShowFinalMeasTime();
    }
    // A file reader's end is not the end of a measurement: the analysis still runs. Nor is a
    // device reader's while its analysis runs: what that analysis uses stays locked until then.
    if (!fileReaderActive)
        ShowMeasurementEnd();
    fileReaderActive = 0;
    ShowAcquisitionState();
    ShowEndedAnalysis(); // when the analysis has ended before the reader
}

void ShiftRegister::AnalyzerThreadFinished() {
    results.TakeOverFromWorkers();
    // Its final count, also when it was stopped and no status poll follows.
    ui->lineEdit_ATotEvts->setText(QString::number(results.analysedEvents.load()));
    analysisRunning = 0;
    analysisThread = nullptr;
    if (acquisitionEndPending)
        ShowMeasurementEnd(); // still pending while the reader's end is to be handled
    HandleGUIOnEvent(ANALYSIS_FINISHED);
    // An analysis of a file holds START while it runs, as a measurement's does.
    ShowAcquisitionState();
    if (settings.hvPlateauMode && AttendedPointOpen()) {
        HandOnPlateauPoint(true);
        // The tool, told of the point, may have been closed meanwhile.
        if (settings.hvPlateauMode)
            ScheduleNextPlateauStep();
    }
    // START is back: the end is shown now, not by a later poll, so that a next start never finds
    // it still due and its report appearing over the new one's. Shown once, whatever poll runs
    // inside it.
    ShowEndedAnalysis();
}

void ShiftRegister::ShowResultsOfRun(int) {}
