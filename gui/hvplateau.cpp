// HV plateau measurement: opening the tool, passing its parameters to the device, and running
// the plateau point by point (ATTENDED) or letting the device run it (UNATTENDED).
#include "shiftregister.h"

#include "device/commandshape.h"
#include "dialogs/hvplateau_tool.h"
#include "operatorprompts.h"
#include "ui_shiftregister.h"

#include <QElapsedTimer>
#include <QProgressDialog>
#include <QSignalBlocker>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {
const QString kPlateauTag = QStringLiteral("shiftregister");
constexpr int kPlateauReadPauseMs = 10;
constexpr int kStepPauseMs = 300;
constexpr int kSettlePauseMs = 200;
constexpr int kSettledPauseMs = 500;
constexpr int kWaitPollMs = 200;
// Added to the time the device's ramp needs, before a voltage that does not settle stops the
// plateau.
constexpr qint64 kSettleMarginMs = 30000;

// The box of a plateau asked for without a device, from the menu or from the tool. Asked while
// a lost link is being closed (a click held while the device did not answer) or while the
// close's box is open, it is that box that tells the operator.
void SayNoDevice(ShiftRegister& window) {
    if (window.closingConnection || window.ConnectionLossShown())
        return;
    OperatorPrompts::Current().Critical(
        &window, QStringLiteral("Error"),
        QStringLiteral("Connect a device to start th HV plateau measurement."));
}

} // namespace

void ConnectHVPlateauTool(ShiftRegister& window, HVPlateau_Tool& tool) {
    QObject::connect(&tool, &HVPlateau_Tool::Start_HVPlateau, &window,
                     &ShiftRegister::Start_HVPlateau_Meas);
    QObject::connect(&tool, &HVPlateau_Tool::Stop_HVPlateau, &window,
                     &ShiftRegister::Stop_HVPlateau_Meas);
    QObject::connect(&tool, &HVPlateau_Tool::Disable_HVPlateau, &window,
                     &ShiftRegister::Disable_HVPlateau_Mode);
    QObject::connect(&window, &ShiftRegister::ShowHVPlateauTool, &tool, &HVPlateau_Tool::ShowUp);
    QObject::connect(&window, &ShiftRegister::NewHVPlateauData, &tool, &HVPlateau_Tool::ReplotData);
    QObject::connect(&window, &ShiftRegister::NewVMonValue, &tool, &HVPlateau_Tool::ShowVMonValue);
    QObject::connect(&window, &ShiftRegister::HVPlateauStopped, &tool,
                     &HVPlateau_Tool::MeasurementStopped);
    QObject::connect(&window, &ShiftRegister::CloseHVPlateauTool, &tool, &QWidget::close);
    QObject::connect(&tool, &HVPlateau_Tool::NewVSet, &window, &ShiftRegister::HVPlateauVSet);
    QObject::connect(&tool, &HVPlateau_Tool::NewVStart, &window, &ShiftRegister::HVPVStartChanged);
    QObject::connect(&tool, &HVPlateau_Tool::NewVStop, &window, &ShiftRegister::HVPVStopChanged);
    QObject::connect(&tool, &HVPlateau_Tool::NewVStep, &window, &ShiftRegister::HVPVStepChanged);
    QObject::connect(&tool, &HVPlateau_Tool::NewMTime, &window, &ShiftRegister::HVPMTimeChanged);
    QObject::connect(&tool, &HVPlateau_Tool::NewWait, &window, &ShiftRegister::HVPWaitChanged);
    QObject::connect(&tool, &HVPlateau_Tool::NewMask, &window, &ShiftRegister::HVPChEnableChanged);
}

void ShiftRegister::on_actionHV_Plateau_Tool_triggered() {
    OperatorPrompts& prompts = OperatorPrompts::Current();
    if (!LinkOpen()) {
        SayNoDevice(*this);
        return;
    }
    // A refusal is told only of a device that answers: one that has stopped answering is told
    // as such, with the one box of its closed link, not refused for what it was last seen
    // doing (while that refusal is open, the status poll would find the link gone and tell it
    // again).
    if (!settings.InOperatingMode(OperatingMode::UNATTENDED) || liveSession.acquisitionActive) {
        bool acquiring = false;
        const int asked = ProbeAcquisitionStatus(acquiring);
        if (LinkGone(asked))
            ReportCommandFailure(QStringLiteral("Error getting device acquisition status."), asked,
                                 SENDER_GUI, kPlateauTag);
        if (!LinkOpen())
            return;
    }
    if (!settings.InOperatingMode(OperatingMode::UNATTENDED)) {
        prompts.Critical(this, QStringLiteral("Error"),
                         QStringLiteral("The HV plateau can be measured only when the device is "
                                        "working in UNATTENDED MODE."));
        return;
    }
    if (liveSession.acquisitionActive) {
        prompts.Critical(this, QStringLiteral("Error"),
                         QStringLiteral("Data acquisition is active. Stop acquisition before "
                                        "starting HV plateau measurement."));
        return;
    }
    // The tool is in charge only of a device that took its counting mode: a refusal has been
    // reported, and a link found gone has been closed with its one box.
    if (!SetHVPlateauCounting(true))
        return;
    ShowCountingModeLine();
    ui->pushButton_STOP->setEnabled(false);
    plateauToolActive = 1;
    ShowAcquisitionState();
    emit ShowHVPlateauTool(false);
}

void ShiftRegister::Start_HVPlateau_Meas() {
    const HVPlateauSettings& plateau = settings.hvPlateau;
    if (!LinkOpen()) {
        // A tool the connection's end has closed (its wait, sent first, found the link gone)
        // has nothing to start, and the close has told the operator.
        if (plateauToolActive)
            SayNoDevice(*this);
        emit HVPlateauStopped();
        return;
    }
    // A step of 0 never advances and a stop below the start wraps the point count.
    if (PlateauPoints(plateau) == 0) {
        OperatorPrompts::Current().Critical(
            this, QStringLiteral("Error"),
            QStringLiteral("HV plateau not started: the step must be above 0 V and the stop "
                           "voltage not below the start voltage."));
        emit HVPlateauStopped();
        return;
    }
    ++plateauRun;
    plateauStepStarted = -1;
    statusTimer->stop();
    results.hvPlateauStep = 0;
    results.channelRateLines.clear();
    settings.hvPlateauMode = 1;

    const auto showOneCycle = [this](double cycleSeconds) {
        RaisedFlag guard(updatingWidgets);
        ui->comboBox_RunTime->setCurrentIndex(1);
        ui->spinBox_NRuns->setEnabled(true);
        ui->doubleSpinBox_MTime->setEnabled(true);
        ui->label_9->setEnabled(true);
        ui->label_10->setEnabled(true);
        ui->doubleSpinBox_MTime->setValue(cycleSeconds);
        ui->spinBox_NRuns->setValue(1);
    };

    if (!settings.InOperatingMode(OperatingMode::ATTENDED)) {
        showOneCycle(static_cast<double>(plateau.MTime));
    } else {
        const bool oneCycleSet = static_cast<double>(liveSession.cycleTime) / 1e8 ==
                                     static_cast<double>(plateau.MTime) &&
                                 liveSession.cycles == 1;
        // A command that found the link gone has closed the connection and ended the plateau:
        // the rest would only fail again.
        if (!oneCycleSet) {
            SetNumberOfCycles(1);
            if (!LinkOpen())
                return;
            OperatorPrompts::Current().Pause(100);
            SetMeasurementTime(plateau.MTime * 10);
            if (!LinkOpen())
                return;
            showOneCycle(static_cast<double>(liveSession.cycleTime) / 1e8);
        }
        GetHVStatus(0);
        if (!LinkOpen())
            return;
        if (liveSession.hvStatusText == QStringLiteral("OFF"))
            HV_ON();
        if (!LinkOpen())
            return;
        settings.onlineAnalysis = 1;
        {
            // The menu shows the analysis the points use, without the toggle's own clearing.
            const QSignalBlocker blocker(ui->actionOnline_Analysis);
            ui->actionOnline_Analysis->setChecked(true);
        }
        {
            RaisedFlag guard(updatingWidgets);
            ui->groupBox_RawFile->setChecked(false);
        }
        settings.saveRawData = 0;
    }
    ScheduleNextPlateauStep();
}

void ShiftRegister::ScheduleNextPlateauStep() {
    // Bound to this plateau: an ABORT, a close of the tool or a new plateau meanwhile cancels it.
    const uint32_t run = plateauRun;
    QTimer::singleShot(kStepPauseMs, Qt::CoarseTimer, this, [this, run] {
        if (plateauRun == run)
            Next_HVPlateauStep();
    });
}

void ShiftRegister::Stop_HVPlateau_Meas() {
    // Every loop and timer of the plateau sees the run changed and sets or starts nothing more.
    ++plateauRun;
    const bool stop = PlateauMeasurementToStop();
    if (stop)
        Stop_Acq();
    settings.hvPlateauMode = 0;
    // The device's own plateau discards the point under way: there is nothing to collect or
    // report, so its end is taken here rather than by the status poll.
    if (stop && LinkOpen() && !settings.InOperatingMode(OperatingMode::ATTENDED) &&
        liveSession.acquisitionStatus == 0) {
        liveSession.acquisitionActive = 0;
        liveSession.deviceAcquiring = 0;
        ShowMeasurementEnd();
        statusTimer->start(kStatusPollMs);
    }
}

bool ShiftRegister::PlateauPointsLeft() const {
    return settings.hvPlateauMode && results.hvPlateauStep < PlateauPoints(settings.hvPlateau);
}

void ShiftRegister::Disable_HVPlateau_Mode() {
    // A tool closed while its plateau runs ends the plateau, whatever phase it was in.
    if (settings.hvPlateauMode)
        Stop_HVPlateau_Meas();
    // Closed with the connection, the device keeps its mode: the next connection reads it. A
    // device that kept its plateau mode is shown as it is.
    if (settings.InOperatingMode(OperatingMode::UNATTENDED) && LinkOpen() &&
        SetHVPlateauCounting(false)) {
        RaisedFlag guard(updatingWidgets);
        ShowCountingModeLine();
        ui->doubleSpinBox_MTime->setValue(static_cast<double>(liveSession.cycleTime) / 1e8);
        ui->spinBox_NRuns->setValue(static_cast<int>(liveSession.cycles));
        ui->groupBox_MultDistr->setChecked(false);
        ui->groupBox_Coinc->setChecked(false);
    }
    ui->pushButton_STOP->setEnabled(true);
    settings.hvPlateauMode = 0;
    plateauToolActive = 0;
    // START comes back by the rule of every end: a point's measurement may still be ending.
    ShowAcquisitionState();
}

void ShiftRegister::HVPVStartChanged(int vstart) {
    if (deviceConnected)
        SetHVPVmin(vstart);
}
void ShiftRegister::HVPVStopChanged(int vstop) {
    if (deviceConnected)
        SetHVPVmax(vstop);
}
void ShiftRegister::HVPVStepChanged(int vstep) {
    if (deviceConnected)
        SetHVPVstep(vstep);
}
void ShiftRegister::HVPMTimeChanged(int mtime) {
    if (deviceConnected)
        SetHVPMTime(mtime);
}
void ShiftRegister::HVPWaitChanged(int wait) {
    if (deviceConnected)
        SetHVPDelay(wait * 1000);
}
void ShiftRegister::HVPChEnableChanged(unsigned int mask) {
    if (deviceConnected)
        SetHVPChEnable(static_cast<int>(mask));
}

void ShiftRegister::Next_HVPlateauStep() {
    // An ABORT during the pause between two points: nothing more is set or started.
    if (!settings.hvPlateauMode)
        return;
    const auto k = static_cast<int64_t>(results.hvPlateauStep);
    // A second timer for a point already begun (one left from an aborted plateau).
    if (plateauStepStarted >= k)
        return;
    // The loops of an aborted plateau are still on their way out, or the previous point's reader
    // or analysis is still ending (a start now would be refused and the plateau would stall), or
    // the operator is being asked (closing the tool asks whether to abort): a point begun inside
    // the question would set its voltage, wait and start before an ABORT answered there could
    // reach it. Come back once they are done.
    if (plateauStepBusy || !StartMayBeTaken() || OperatorPrompts::Current().Asking()) {
        ScheduleNextPlateauStep();
        return;
    }
    RunHVPlateauStep(settings.hvPlateau, results.hvPlateauStep);
}

void ShiftRegister::cancel_wait() {
    plateauWaitCancelled = 1;
}

void ShiftRegister::RunHVPlateauStep(const HVPlateauSettings& plateauSettings, uint32_t k) {
    // A copy: the loops below let the tool's signals run.
    const HVPlateauSettings plateau = plateauSettings;
    if (k >= PlateauPoints(plateau)) {
        if (!settings.InOperatingMode(OperatingMode::ATTENDED)) {
            settings.hvPlateauMode = 0;
            SetHVPlateauCounting(false);
        }
        return;
    }
    plateauStepStarted = k;
    if (!settings.InOperatingMode(OperatingMode::ATTENDED)) {
        HandleGUIOnEvent(ACQUISITION_STARTED);
        Start_Acq();
        return;
    }

    OperatorPrompts& prompts = OperatorPrompts::Current();
    const uint32_t run = plateauRun;
    // False once the plateau was aborted (or another started) or the device is gone. Checked
    // after each read too: a read that found the link gone has closed the connection.
    const auto running = [this, run] {
        return settings.hvPlateauMode && plateauRun == run && LinkOpen();
    };
    RaisedFlag busy(plateauStepBusy);

    const int32_t volts = static_cast<int32_t>(plateau.Vmin + k * plateau.Vstep);
    {
        RaisedFlag guard(updatingWidgets);
        SetVSet(0, static_cast<uint16_t>(volts));
        if (running())
            ui->spinBox_vset->setValue(volts);
    }
    prompts.ProcessEvents();
    if (!running())
        return;

    const auto showVMon = [this] {
        ui->lineEdit_vmon->setText(QString::number(std::llround(liveSession.vMon)));
    };
    // The monitored voltage and the HV status; false once the plateau has ended.
    const auto readMonitor = [this, &running] {
        GetVMon(0);
        if (!running())
            return false;
        GetHVStatus(0);
        return running();
    };
    const double band = 0.05 * volts;
    if (!readMonitor())
        return;
    if (std::abs(volts - liveSession.vMon) > band) {
        // The wait is bounded by what the device's ramp needs for the gap, plus a margin.
        GetVRamp(0);
        if (!running())
            return;
        const double gap = std::abs(volts - liveSession.vMon);
        const qint64 rampMs = liveSession.vRamp > 0
                                  ? static_cast<qint64>(std::ceil(gap / liveSession.vRamp * 1000))
                                  : 0;
        const qint64 limitMs = rampMs + kSettleMarginMs;
        QElapsedTimer clock;
        clock.start();
        qint64 paused = 0;
        showVMon();
        while (true) {
            prompts.Pause(kSettlePauseMs);
            paused += kSettlePauseMs;
            if (!running())
                return;
            if (!readMonitor())
                return;
            showVMon();
            emit NewVMonValue(liveSession.vMon);
            prompts.ProcessEvents();
            prompts.Pause(kSettlePauseMs);
            paused += kSettlePauseMs;
            if (!running())
                return;
            if (std::abs(volts - liveSession.vMon) < band)
                break;
            if (std::max(clock.elapsed(), paused) >= limitMs) {
                settings.hvPlateauMode = 0;
                ++plateauRun;
                const QString text =
                    QStringLiteral("The high voltage did not reach %1 V within %2 s (monitored "
                                   "%3 V). HV plateau measurement stopped.")
                        .arg(volts)
                        .arg(limitMs / 1000)
                        .arg(std::llround(liveSession.vMon));
                log.Write(text, LogFile::ERROR, kPlateauTag);
                emit HVPlateauStopped();
                prompts.Critical(this, QStringLiteral("Error"), text);
                return;
            }
        }
    }
    GetVMon(0);
    if (!running())
        return;
    showVMon();
    emit NewVMonValue(liveSession.vMon);
    prompts.Pause(kSettledPauseMs);
    if (!running())
        return;

    if (plateau.Wait > 0) {
        // Not modal, so that the tool's ABORT stays within reach during the wait.
        auto dialog = std::make_unique<QProgressDialog>(
            QStringLiteral("Waiting the planned %1 seconds before starting the measurement...")
                .arg(plateau.Wait),
            QStringLiteral("Cancel"), 0,
            static_cast<int>(std::min<uint32_t>(plateau.Wait, INT32_MAX)));
        dialog->setMinimumDuration(0);
        connect(dialog.get(), &QProgressDialog::canceled, this, &ShiftRegister::cancel_wait);
        dialog->show();
        prompts.ProcessEvents();
        QElapsedTimer clock;
        clock.start();
        qint64 paused = 0;
        plateauWaitCancelled = 0;
        while (std::max(clock.elapsed(), paused) / 1000 < static_cast<qint64>(plateau.Wait)) {
            dialog->setValue(static_cast<int>(std::max(clock.elapsed(), paused) / 1000));
            prompts.ProcessEvents();
            // Escape and the dialog's own cancel() end it without the canceled signal.
            if (plateauWaitCancelled || dialog->wasCanceled() || !running())
                break;
            prompts.Pause(kWaitPollMs);
            paused += kWaitPollMs;
        }
        dialog.reset();
        if (!running())
            return;
    }
    HandleGUIOnEvent(ACQUISITION_STARTED);
    Start_Acq();
}

void ShiftRegister::GetHVPlateauSettings() {
    const HVPlateauSettings& plateau = settings.hvPlateau;
    const auto info = [this](const QString& text, uint32_t value) {
        log.Write(text.arg(value), LogFile::INFO, kPlateauTag);
    };
    // Each line tells a value the device gave: a read that was not taken writes none.
    ReadInTurn({
                   [&] {
                       if (GetHVPVmax())
                           info(QStringLiteral("HV Plateau Vmax: %1 V"), plateau.Vmax);
                   },
                   [&] {
                       if (GetHVPVmin())
                           info(QStringLiteral("HV Plateau Vmin: %1 V"), plateau.Vmin);
                   },
                   [&] {
                       if (GetHVPVstep())
                           info(QStringLiteral("HV Plateau Vstep: %1 V"), plateau.Vstep);
                   },
                   [&] {
                       if (!GetHVPDelay())
                           return;
                       // A device without a delay gets the shortest one, a millisecond.
                       if (plateau.Wait == 0) {
                           SetHVPDelay(1);
                           if (!LinkOpen())
                               return;
                       }
                       info(QStringLiteral("HV Plateau Delay: %1 s"), plateau.Wait);
                   },
                   [&] {
                       if (GetHVPMTime())
                           info(QStringLiteral("HV Plateau Cycle Time: %1 s"), plateau.MTime);
                   },
                   [&] {
                       if (GetHVPChEnable())
                           info(QStringLiteral("HV Plateau Ch Enable mask: %1"),
                                plateau.channelMask);
                   },
               },
               kPlateauReadPauseMs);
}
