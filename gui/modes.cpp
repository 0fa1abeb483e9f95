// Operating and counting modes. The slots not built yet are wired and do nothing.
#include "shiftregister.h"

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
        ui->lineEdit_warning->setText(QStringLiteral("UNATTENDED mode active. Counting mode: ") +
                                      CountingModeName(settings.countingMode));
        ui->groupBox_RawFile->setEnabled(false);
        ui->actionOnline_Analysis->setEnabled(false);
        ui->actionHV_Plateau_Tool->setEnabled(true);
        ui->comboBox_plotType->setCurrentIndex(PLOT_MULTIPLICITY);
        ui->label_13->setText(QStringLiteral("Collected events in active run"));
        ui->label_31->setEnabled(true);
        OperatorPrompts::Current().Pause(kUnattendedStatusWaitMs);
        GetAcquisitionStatus();
        if (!(liveSession.acquisitionStatus & 1))
            return;
        // The device is measuring by itself: the window follows that measurement from here on.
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
        if (liveSession.acquisitionStatus & 1) {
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

void ShiftRegister::AttendedToggled() {}
void ShiftRegister::UnattendedToggled() {}
void ShiftRegister::ListModeToggled() {}
void ShiftRegister::Enable_Multiplicity_Mode(bool) {}
void ShiftRegister::Enable_RossiAlpha_Mode(bool) {}
void ShiftRegister::Enable_Coincidence_Mode(bool) {}
