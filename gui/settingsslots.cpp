// Device settings slots and input dialogs, and the read-back of the device's identity and
// configuration after connecting. The slots not built yet are wired and do nothing.
#include "shiftregister.h"

#include "operatorprompts.h"
#include "ui_shiftregister.h"

namespace {
const QString kSettingsTag = QStringLiteral("shiftregister.cpp");
// The device takes a breath between the reads of its configuration.
constexpr int kConfigurationReadPauseMs = 30;
} // namespace

void ShiftRegister::MultBinsChanged(int) {}
void ShiftRegister::RAWindowChanged(double) {}
void ShiftRegister::RAStepChanged(double) {}
void ShiftRegister::PredelayChanged(double) {}
void ShiftRegister::GateChanged(double) {}
void ShiftRegister::LongdelayChanged(double) {}
void ShiftRegister::ChangeChCCEnablemask() {}
void ShiftRegister::ChangeChEnablemask() {}
void ShiftRegister::ChangeCh03TTLLevel(double) {}
void ShiftRegister::ChangeCh47TTLLevel(double) {}
void ShiftRegister::SaveConfiguration() {}
void ShiftRegister::LoadDefaultConfiguration() {}
void ShiftRegister::GetDateTime() {}
void ShiftRegister::SetDateTime() {}
void ShiftRegister::Enable_NTP(bool) {}
void ShiftRegister::SetNewNTPIP() {}
void ShiftRegister::Enable_AutomaticFileDelete(bool) {}
void ShiftRegister::FileStorageTimeChanged(int) {}
void ShiftRegister::AutoRestartTimeChanged(int) {}
void ShiftRegister::SetFilesPath() {}
void ShiftRegister::on_actionAbout_triggered() {}

void ShiftRegister::GetDeviceInfo() {
    updatingWidgets = 1;
    GetDevInfo();
    const DevInfo& info = liveSession.devInfo;
    ui->lineEdit_hv_pol->setText(info.hvPolarity == 'P' ? QStringLiteral("POSITIVE")
                                                        : QStringLiteral("NEGATIVE"));
    // The channel's limits mean something only when the device reports one range.
    const HVChannelInfo& hv = info.hvInfo[0];
    if (hv.rangeCount == 1) {
        ui->spinBox_ramp->setMaximum(hv.rampMax);
        ui->spinBox_vset->setMaximum(hv.vSetMax);
    }
    GetHVStatus(0);
    HVStatusChanged(liveSession.hvStatusText);
    updatingWidgets = 1;
    ui->spinBox_ramp->setValue(liveSession.vRamp);
    ui->spinBox_vset->setValue(static_cast<int>(liveSession.vSet));
    updatingWidgets = 0;
}

void ShiftRegister::GetDeviceConfiguration(bool get_mode) {
    const auto info = [this](const QString& text) { log.Write(text, LogFile::INFO, kSettingsTag); };
    const auto pause = [] { OperatorPrompts::Current().Pause(kConfigurationReadPauseMs); };
    const auto number = [](uint64_t value) { return QString::number(value); };

    if (get_mode) {
        GetOperatingMode();
        info(QStringLiteral("Device operating mode: ") + number(settings.operatingMode.load()));
        pause();
    }
    GetCountingMode();
    info(QStringLiteral("Counting mode: ") + number(settings.countingMode));
    pause();
    GetChannelEnableMask();
    info(QStringLiteral("Channels enablemask: ") + number(settings.channelEnableMask));
    pause();
    GetCoincidenceEnableMask();
    info(QStringLiteral("Coincidence mode enablemask: ") + number(settings.coincidenceMask));
    pause();
    GetNumberOfCycles();
    info(QStringLiteral("Acquisition cycles: ") + number(liveSession.cycles));
    pause();
    GetMeasurementTime();
    info(QStringLiteral("Measurement Time: %1 x10ns").arg(number(liveSession.totalTime)));
    info(QStringLiteral("Single Run Time: %1 x10ns").arg(number(liveSession.cycleTime)));
    pause();
    GetMultiplicityBins();
    info(QStringLiteral("Number of multiplicity bins: ") + number(settings.multiplicityBins));
    pause();
    GetGate();
    pause();
    GetLongDelay();
    pause();
    GetPreDelay();
    info(QStringLiteral("Gate: %1 x10ns, Long Delay %2 x10ns, PreDelay %3 x10ns")
             .arg(number(settings.gate), number(settings.longDelay), number(settings.preDelay)));
    pause();
    const QString prefix = GetRemoteFilenamePrefix();
    ui->lineEdit_remote_filename->setText(prefix);
    info(QStringLiteral("Remote base filename is: ") + prefix);
    const QString filesPath = GetRemoteFilesPath();
    ui->lineEdit_files_path->setText(filesPath);
    info(QStringLiteral("Files path is: ") + filesPath);
    GetVRamp(0);
    info(QStringLiteral("HV Ramp %1 V/s ").arg(number(liveSession.vRamp)));
    pause();
    GetVSet(0);
    info(QStringLiteral("VSet %1 V").arg(number(static_cast<uint64_t>(liveSession.vSet))));
    pause();
    GetInputLevel03();
    info(QStringLiteral("Channels 0-3 input level: ") + number(settings.inputLevel03));
    pause();
    GetInputLevel47();
    info(QStringLiteral("Channels 4-7 input level: ") + number(settings.inputLevel47));
    pause();
    GetAutoDeleteDays();
    info(QStringLiteral("Files storage time: %1 days").arg(number(settings.autoDeleteDays)));
    pause();
    GetAutoRestartTime();
    info(QStringLiteral("Auto restart time: %1 minutes").arg(number(settings.autoRestartTime)));
    pause();
    GetSDAccessStatus();
    info(QStringLiteral("SD access status: ") + number(settings.sdAccess));
    pause();
    GetNTPEnable();
    info(QStringLiteral("NTP status: ") + number(settings.ntpEnable));
    const QString ntpServer = GetNTPServerIP();
    ui->lineEdit_NTP_IP->setText(ntpServer);
    info(QStringLiteral("NTP server IP is: ") + ntpServer);
    GetHVPlateauSettings();
}

void ShiftRegister::HandleAccessType() {
    switch (liveSession.accessLevel) {
    case 0: // Guest
    case 1: // User
        for (QWidget* page : {ui->tab_ANALYSIS, ui->tab_ACQUI, ui->tab_HV, ui->tab_LV,
                              ui->tab_DEVICE, static_cast<QWidget*>(ui->groupBox_OPMODE)})
            page->setEnabled(false);
        ui->actionHV_Plateau_Tool->setEnabled(false);
        break;
    case 2: // Admin
        if (!(liveSession.acquisitionStatus & 1)) {
            ui->tab_ANALYSIS->setEnabled(true);
            ui->actionHV_Plateau_Tool->setEnabled(true);
            ui->groupBox_OPMODE->setEnabled(true);
        }
        ui->pushButton_Start_Analysis->setEnabled(false);
        for (QWidget* page : {ui->tab_ACQUI, ui->tab_HV, ui->tab_LV, ui->tab_DEVICE})
            page->setEnabled(true);
        break;
    default:
        break;
    }
}

void ShiftRegister::HandleDeviceModel() {
    ui->groupBox_OPMODE->setEnabled(true);
    ui->pushButton_Ch_Aggr->hide();
    ui->groupBox_CH->hide();
}
