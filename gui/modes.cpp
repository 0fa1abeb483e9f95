// Operating and counting modes: the mode questions, the change on the device, the window
// redrawn for the mode the device is in, and the counting-mode boxes.
#include "shiftregister.h"

#include "device/commandshape.h"
#include "operatorprompts.h"
#include "ui_shiftregister.h"

#include <QTimer>

namespace {
// How long the device is given before its acquisition status is asked, by operating mode.
constexpr int kUnattendedStatusWaitMs = 50;
constexpr int kListStatusWaitMs = 500;
constexpr int kRateChannels = 8;
} // namespace

void ShiftRegister::HandleDeviceOperatingMode(bool show_message) {
    const DevInfo& info = liveSession.devInfo;
    const QString connected =
        QStringLiteral("Connected to Device Model %1, Serial Number %2.\n FPGA firmware revision ")
            .arg(info.model)
            .arg(info.serialNumber) +
        liveSession.fwText + QStringLiteral(".\n");
    const uint8_t mode = settings.operatingMode.load();

    if (mode == static_cast<uint8_t>(OperatingMode::ATTENDED)) {
        if (show_message)
            ShowInfoMessage(SENDER_GUI, LogFile::INFO,
                            connected + QStringLiteral("Device is working in ATTENDED mode."));
        ui->lineEdit_warning->clear();
        ui->groupBox_RawFile->setEnabled(true);
        ui->actionOnline_Analysis->setEnabled(true);
        ui->actionHV_Plateau_Tool->setEnabled(true);
        ui->comboBox_plotType->setEnabled(true);
        ui->label_13->setText(QStringLiteral("Collected events"));
        ui->label_31->setEnabled(false);
        ui->lineEdit_remote_filename->setEnabled(false);
        return;
    }

    if (mode == static_cast<uint8_t>(OperatingMode::UNATTENDED)) {
        if (show_message)
            ShowInfoMessage(SENDER_GUI, LogFile::INFO,
                            connected + QStringLiteral("Device is working in UNATTENDED mode: data "
                                                       "files will be stored on the device."));
        ShowCountingModeLine();
        ui->groupBox_RawFile->setEnabled(false);
        ui->actionOnline_Analysis->setEnabled(false);
        ui->actionHV_Plateau_Tool->setEnabled(true);
        ui->comboBox_plotType->setCurrentIndex(PLOT_MULTIPLICITY);
        ui->label_13->setText(QStringLiteral("Collected events in active run"));
        ui->label_31->setEnabled(true);
        OperatorPrompts::Current().Pause(kUnattendedStatusWaitMs);
        GetAcquisitionStatus();
        if (!LinkOpen() || !(liveSession.acquisitionStatus & 1))
            return;
        // The device is measuring by itself: the window follows that measurement from here on.
        fileAnalysisReport = 0;
        rateClock.restart();
        results.previousCounts.assign(kRateChannels, 0.0);
        results.countRates.assign(kRateChannels, 0.0);
        results.maxCountRate = 0.0;
        results.groupCounts.assign(kRateChannels, 0);
        results.skipMaxRateOnce = 1;
        stripTime = 0;
        HandleGUIOnEvent(ACQUISITION_STARTED);
        results.endOfData = 0;
        ui->lineEdit_AcqTime_Start->setText(QStringLiteral("unknown"));
        ui->lineEdit_AcqTime->clear();
        liveSession.acquisitionActive = 1;
        disconnect(statusTimer, &QTimer::timeout, nullptr, nullptr);
        connect(statusTimer, &QTimer::timeout, this, &ShiftRegister::GetDeviceStatus);
        return;
    }

    if (mode == static_cast<uint8_t>(OperatingMode::LIST)) {
        if (show_message)
            ShowInfoMessage(SENDER_GUI, LogFile::INFO,
                            connected + QStringLiteral("Device is working in LIST MODE: data files "
                                                       "will be stored on the device."));
        ui->lineEdit_warning->setText(QStringLiteral("LIST MODE active."));
        ui->groupBox_RawFile->setEnabled(false);
        ui->actionOnline_Analysis->setEnabled(false);
        ui->actionHV_Plateau_Tool->setEnabled(false);
        ui->comboBox_plotType->setCurrentIndex(PLOT_COUNT_RATES);
        ui->comboBox_plotType->setEnabled(false);
        ui->label_13->setText(QStringLiteral("Collected events"));
        ui->label_31->setEnabled(true);
        ui->comboBox_Run_plot->setEnabled(false);
        OperatorPrompts::Current().Pause(kListStatusWaitMs);
        GetAcquisitionStatus();
        if (!LinkOpen())
            return;
        if (liveSession.acquisitionStatus & 1) {
            fileAnalysisReport = 0;
            HandleGUIOnEvent(ACQUISITION_STARTED);
            results.endOfData = 0;
            ui->lineEdit_AcqTime_Start->setText(QStringLiteral("unknown"));
            ui->lineEdit_AcqTime->clear();
            liveSession.acquisitionActive = 1;
        }
        ui->pushButton_Ch_Aggr->setEnabled(false);
        disconnect(statusTimer, &QTimer::timeout, nullptr, nullptr);
        connect(statusTimer, &QTimer::timeout, this, &ShiftRegister::GetDeviceStatus);
    }
}

namespace {

uint8_t ModeCode(OperatingMode mode) {
    return static_cast<uint8_t>(mode);
}

// The radio button of the mode the device holds, checked without any slot reacting.
void CheckHeldModeButton(ShiftRegister& w) {
    RaisedFlag update(w.updatingWidgets);
    const uint8_t held = w.settings.operatingMode.load();
    if (held == ModeCode(OperatingMode::ATTENDED))
        w.ui->radioButton_att->setChecked(true);
    else if (held == ModeCode(OperatingMode::UNATTENDED))
        w.ui->radioButton_unatt->setChecked(true);
    else if (held == ModeCode(OperatingMode::LIST))
        w.ui->radioButton_list->setChecked(true);
}

// The counting-mode boxes as the device's mode shows them.
void CheckHeldCountingBoxes(ShiftRegister& w) {
    RaisedFlag update(w.updatingWidgets);
    const auto held = static_cast<CountingMode>(w.settings.countingMode);
    w.ui->groupBox_Coinc->setChecked(held == CountingMode::COINCIDENCE ||
                                     held == CountingMode::MULTIPLICITY);
    w.ui->groupBox_MultDistr->setChecked(held == CountingMode::MULTIPLICITY);
}

// The device keeps a counting mode it did not take (refused, or the link found gone); the boxes
// must not claim the new one.
void SendCountingMode(ShiftRegister& w, uint8_t mode) {
    if (!w.SetCountingMode(mode))
        CheckHeldCountingBoxes(w);
}

void OpMode_Change(ShiftRegister& w, uint8_t mode) {
    w.ClearPlot();
    const bool accepted = w.SetOperatingMode(mode) == 0;
    // A change that found the link gone closed it, with its box: the window shows the mode the
    // device was last known in, and nothing more is asked of it.
    if (!w.LinkOpen()) {
        CheckHeldModeButton(w);
        return;
    }
    if (accepted) {
        QString text;
        if (mode == ModeCode(OperatingMode::ATTENDED))
            text = QStringLiteral("Device working mode set to ATTENDED.\n");
        else if (mode == ModeCode(OperatingMode::UNATTENDED))
            text = QStringLiteral("Device working mode set to UNATTENDED.\n");
        else if (mode == ModeCode(OperatingMode::LIST))
            text = QStringLiteral("Device working mode set to LIST MODE.\n");
        w.ShowInfoMessage(SENDER_GUI, LogFile::INFO, text);
    }
    if (accepted && mode == ModeCode(OperatingMode::UNATTENDED)) {
        // The device ramps its high voltage up and starts by itself; the status poll takes over.
        w.unattendedStartPending = 1;
    } else {
        if (!accepted) {
            // The button clicked would otherwise show a mode the device is not in.
            CheckHeldModeButton(w);
        } else {
            // Leaving UNATTENDED before the device started calls its own start off: the window
            // must not wait for it any longer.
            w.unattendedStartPending = 0;
        }
        w.HandleDeviceOperatingMode(false);
    }
    if (!w.LinkOpen())
        return;
    w.ShowAcquisitionState();
    if (!w.statusTimer->isActive())
        w.statusTimer->start(ShiftRegister::kStatusPollMs);
}

// The question before a change of operating mode, and the change itself.
void AskOperatingMode(ShiftRegister& w, OperatingMode mode, const QString& question) {
    if (w.settings.InOperatingMode(mode) || w.updatingWidgets)
        return;
    // The acquisition, the analysis and the points of a running HV plateau read the operating
    // mode while they run.
    if (w.AnythingUnderWay()) {
        CheckHeldModeButton(w);
        OperatorPrompts::Current().Box(
            QMessageBox::Warning, &w, ShiftRegister::tr("Warning"),
            QStringLiteral("The operating mode cannot be changed while an acquisition or an "
                           "analysis is running."));
        return;
    }
    const bool pollWasRunning = w.statusTimer->isActive();
    if (pollWasRunning)
        w.statusTimer->stop();
    const auto answer =
        OperatorPrompts::Current().Information(&w, ShiftRegister::tr("Warning"), question,
                                               QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer == QMessageBox::No) {
        CheckHeldModeButton(w);
        if (pollWasRunning)
            w.statusTimer->start(ShiftRegister::kStatusPollMs);
        return;
    }
    OpMode_Change(w, ModeCode(mode));
}

} // namespace

void ShiftRegister::ShowCountingModeLine() {
    const QString name = CountingModeName(settings.countingMode);
    ui->lineEdit_warning->setText(settings.InOperatingMode(OperatingMode::UNATTENDED)
                                      ? QStringLiteral("UNATTENDED mode active. Counting mode: ") +
                                            name
                                      : QStringLiteral("Counting mode: ") + name);
}

void ShiftRegister::AttendedToggled() {
    AskOperatingMode(
        *this, OperatingMode::ATTENDED,
        QStringLiteral("Switch to ATTENDED operating mode?\n The software will collect "
                       "raw data from the device and save them locally for offline "
                       "analysis.\n"));
}

void ShiftRegister::UnattendedToggled() {
    AskOperatingMode(*this, OperatingMode::UNATTENDED,
                     QStringLiteral("Switch to UNATTENDED operating mode?\n The device will start "
                                    "data acquisition automatically and will save analysis results "
                                    "on the internal memory.\n"));
}

void ShiftRegister::ListModeToggled() {
    AskOperatingMode(*this, OperatingMode::LIST,
                     QStringLiteral("Switch to LIST operating mode?\n The device will save "
                                    "timestamp lists on the internal memory.\n"));
}

void ShiftRegister::Enable_Multiplicity_Mode(bool enable) {
    if (updatingWidgets)
        return;
    CountingMode mode = CountingMode::COUNTING;
    if (enable)
        mode = CountingMode::MULTIPLICITY;
    else if (ui->groupBox_Coinc->isChecked())
        mode = CountingMode::COINCIDENCE;
    SendCountingMode(*this, static_cast<uint8_t>(mode));
    ShowCountingModeLine();
}

void ShiftRegister::Enable_RossiAlpha_Mode(bool enable) {
    if (updatingWidgets)
        return;
    // Computed by the file analysis alone: nothing goes to the device.
    settings.rossiAlphaOn = enable ? 1 : 0;
}

void ShiftRegister::Enable_Coincidence_Mode(bool enable) {
    if (updatingWidgets)
        return;
    {
        RaisedFlag update(updatingWidgets);
        if (enable) {
            SendCountingMode(*this, static_cast<uint8_t>(CountingMode::COINCIDENCE));
        } else {
            const bool taken = SetCountingMode(static_cast<uint8_t>(CountingMode::COUNTING));
            // The command lowers the guard when it ends; it stays up until the box is cleared.
            updatingWidgets = 1;
            if (ui->groupBox_MultDistr->isChecked())
                ui->groupBox_MultDistr->setChecked(false);
            if (!taken)
                CheckHeldCountingBoxes(*this);
        }
    }
    ShowCountingModeLine();
}
