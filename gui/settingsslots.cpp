// Device settings slots and input dialogs, and the read-back of the device's identity and
// configuration after connecting.
#include "shiftregister.h"

#include "QUORSRZ4410.h"
#include "device/commandshape.h"
#include "dialogs/deviceclockdialog.h"
#include "dialogs/enablemaskdialog.h"
#include "operatorprompts.h"
#include "pipeline/fileanalysisinput.h"
#include "ui_shiftregister.h"

#include <QDateTime>
#include <QDoubleSpinBox>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace {
const QString kSettingsTag = QStringLiteral("shiftregister.cpp");
// The device takes a breath between the reads of its configuration.
constexpr int kConfigurationReadPauseMs = 30;
// Command type of QUORSR_SendCommand that reloads the device's default configuration.
constexpr int kLoadDefaultConfiguration = 3;
// The device keeps the storage time of its files in 16 bits.
constexpr int kMaxAutoDeleteDays = UINT16_MAX;
constexpr int kDefaultAutoDeleteDays = 100;
// The device clock as text: month, day, year without century, hour, minute, second.
constexpr int kClockTextLength = 12;

// The bin count is kept in 16 bits, which the Rossi-alpha histogram of a group always holds.
static_assert(UINT16_MAX <= kRossiAlphaBinsPerGroup, "Rossi-alpha bins beyond the histogram");

// The mask with one bit for each of the device's channels; any count from 32 up enables all.
uint32_t ChannelsMask(uint32_t channels) {
    return channels >= 32 ? UINT32_MAX : static_cast<uint32_t>((uint64_t{1} << channels) - 1);
}

QString TwoDigits(int value) {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

// The time as the device clock takes it.
QString ClockText(const QDateTime& time) {
    const QDate date = time.date();
    const QTime clock = time.time();
    return TwoDigits(date.month()) + TwoDigits(date.day()) + TwoDigits(date.year() - 2000) +
           TwoDigits(clock.hour()) + TwoDigits(clock.minute()) + TwoDigits(clock.second());
}

// A folder of the device's storage as the operator typed it: "/name/" or deeper, and no step
// out of the storage area.
bool ValidFolderPath(const QString& path) {
    if (!path.startsWith(QLatin1Char('/')) || !path.endsWith(QLatin1Char('/')))
        return false;
    const QStringList parts = path.split(QLatin1Char('/'));
    return !parts.contains(QStringLiteral(".."));
}

// The Rossi-alpha window cut to what its bins hold, as the box shows it, so that the box, the
// analysis and the report name the same window.
void KeepRossiAlphaWindowInBins(ShiftRegister& w) {
    const QString text = CutRossiAlphaWindowToBins(w.settings);
    if (text.isEmpty())
        return;
    const QSignalBlocker blocker(w.ui->doubleSpinBox_RAwindow);
    w.ui->doubleSpinBox_RAwindow->setValue(
        AcqSettings::TicksToUnit(AcqSettings::kMilliseconds, w.settings.rossiAlphaWindow));
    // The operator asked for a longer window: the cut is told, not only logged.
    w.log.Write(text, LogFile::WARNING, kSettingsTag);
    w.ShowInfoMessage(SENDER_GUI, LogFile::WARNING, text);
}
} // namespace

// ---- Analysis parameters ----

void ShiftRegister::MultBinsChanged(int bins) {
    if (updatingWidgets)
        return;
    SetMultiplicityBins(static_cast<uint16_t>(bins));
}

void ShiftRegister::RAWindowChanged(double window) {
    // Rounded: 0.29 ms is 28,999.99... in floating point, and 29,000 ticks.
    const double ticks = std::round(AcqSettings::UnitToTicks(AcqSettings::kMilliseconds, window));
    settings.rossiAlphaWindow =
        static_cast<uint32_t>(std::clamp(ticks, 0.0, static_cast<double>(UINT32_MAX)));
    KeepRossiAlphaWindowInBins(*this);
}

void ShiftRegister::RAStepChanged(double step) {
    settings.rossiAlphaStep = static_cast<uint32_t>(std::max(qRound(step * 100), 0));
    KeepRossiAlphaWindowInBins(*this);
    FillRossiAlphaKeys();
}

void ShiftRegister::PredelayChanged(double predelay) {
    if (updatingWidgets)
        return;
    SetPreDelay(static_cast<uint32_t>(std::max(qRound(predelay * 100), 0)));
}

void ShiftRegister::GateChanged(double gate) {
    if (updatingWidgets)
        return;
    SetGate(static_cast<uint32_t>(std::max(qRound(gate * 100), 0)));
}

void ShiftRegister::LongdelayChanged(double longDelay) {
    if (updatingWidgets)
        return;
    // The device takes whole microseconds.
    SetLongDelay(static_cast<uint32_t>(std::max(longDelay, 0.0)));
}

// ---- Enable masks ----

void ShiftRegister::ChangeChCCEnablemask() {
    EnableMaskDialog dialog(this, QStringLiteral("Coincidence mode Enable Mask."),
                            settings.coincidenceMask);
    if (OperatorPrompts::Current().Exec(&dialog) == QDialog::Accepted)
        SetCoincidenceEnableMask(
            std::min(dialog.Mask(), ChannelsMask(liveSession.devInfo.channels)));
    // A set that found the link gone has closed the connection: no mask is new.
    if (!LinkOpen())
        return;
    log.Write(QStringLiteral("New coincidence mode enablemask: %1").arg(settings.coincidenceMask),
              LogFile::INFO, kSettingsTag);
}

void ShiftRegister::ChangeChEnablemask() {
    if (settings.aggregationMode == static_cast<uint8_t>(AggregationMode::GROUPED)) {
        ShowErrorMessage(SENDER_GUI,
                         QStringLiteral("Channels aggregation mode is GROUPED.\nChange acquisition "
                                        "mode from Acquisition menu to modify single channels "
                                        "enablemask."));
        return;
    }
    EnableMaskDialog dialog(this, QStringLiteral("Enable Mask."), settings.channelEnableMask);
    if (OperatorPrompts::Current().Exec(&dialog) == QDialog::Accepted)
        SetChannelEnableMask(std::min(dialog.Mask(), ChannelsMask(liveSession.devInfo.channels)));
    if (!LinkOpen())
        return;
    log.Write(QStringLiteral("New channels enablemask: %1").arg(settings.channelEnableMask),
              LogFile::INFO, kSettingsTag);
}

// ---- Input thresholds ----

namespace {

uint32_t Millivolts(double volts) {
    return static_cast<uint32_t>(std::max(qRound(volts * 1000), 0));
}

// A threshold the device took is logged as new; one it refused (reported) is not, and its box
// shows again what the device holds.
void ShowThresholdOutcome(ShiftRegister& w, bool taken, QDoubleSpinBox* box, uint32_t held,
                          const QString& line) {
    if (!w.LinkOpen())
        return;
    if (!taken) {
        RaisedFlag update(w.updatingWidgets);
        box->setValue(held / 1000.0);
        return;
    }
    w.log.Write(line.arg(held), LogFile::INFO, kSettingsTag);
}

} // namespace

void ShiftRegister::ChangeCh03TTLLevel(double level) {
    if (updatingWidgets)
        return;
    const bool taken = SetInputLevel03(Millivolts(level));
    ShowThresholdOutcome(*this, taken, ui->doubleSpinBox_TTL_03, settings.inputLevel03,
                         QStringLiteral("New threshold level for ch 0-3: %1 mV"));
}

void ShiftRegister::ChangeCh47TTLLevel(double level) {
    if (updatingWidgets)
        return;
    const bool taken = SetInputLevel47(Millivolts(level));
    ShowThresholdOutcome(*this, taken, ui->doubleSpinBox_TTL_47, settings.inputLevel47,
                         QStringLiteral("New threshold level for ch 4-7: %1 mV"));
}

// ---- Configuration ----

void ShiftRegister::SaveConfiguration() {
    SaveDeviceConfiguration();
}

void ShiftRegister::LoadDefaultConfiguration() {
    statusTimer->stop();
    const int result = SendToDevice(QUORSR_SendCommand, kLoadDefaultConfiguration, nullptr);
    if (result != QUORSR_OK)
        ReportCommandFailure(QStringLiteral("Error loading default configuration."), result,
                             SENDER_GUI, kSettingsTag);
    if (!LinkOpen())
        return;
    // A device ramping its high voltage up drops, on loading its defaults, the start it was to
    // make by itself: the window waits for it no longer.
    if (result == QUORSR_OK)
        unattendedStartPending = 0;
    // Whatever the device answered, the window shows what it now holds.
    GetDeviceConfiguration(true);
    if (!LinkOpen())
        return;
    HandleDeviceOperatingMode(false);
    ShowAcquisitionState();
    if (result == QUORSR_OK) {
        OperatorPrompts::Current().Box(
            QMessageBox::NoIcon, this, QString(),
            QStringLiteral("Default configuration reloaded correctly. "));
        log.Write(QStringLiteral("Device configuration reset to default"), LogFile::INFO,
                  kSettingsTag);
    }
    statusTimer->start(kStatusPollMs);
}

// ---- Clock and NTP ----

void ShiftRegister::GetDateTime() {
    const QString t = GetDeviceClockTime();
    // A failed read has been reported; a short text has no date to show.
    if (t.size() < kClockTextLength)
        return;
    const QString shown = QStringLiteral("Device Datetime is: ") + t.mid(2, 2) + '-' + t.mid(0, 2) +
                          '-' + QStringLiteral("20") + t.mid(4, 2) + ' ' + t.mid(6, 2) + ':' +
                          t.mid(8, 2) + ':' + t.mid(10, 2);
    OperatorPrompts::Current().Information(this, tr("ShiftRegister info"), shown);
}

void ShiftRegister::SetDateTime() {
    DeviceClockDialog dialog(this);
    if (OperatorPrompts::Current().Exec(&dialog) != QDialog::Accepted)
        return;
    const QString t = ClockText(dialog.DateTime());
    SetDeviceClockTime(t);
    // A failed clock command is a communication failure: it has closed the connection.
    if (!LinkOpen())
        return;
    OperatorPrompts::Current().Information(this, tr("ShiftRegister info"),
                                           QStringLiteral("New Device dateTime: ") + t);
}

void ShiftRegister::Enable_NTP(bool enable) {
    if (updatingWidgets)
        return;
    SetNTPEnable(enable ? 1 : 0);
}

void ShiftRegister::SetNewNTPIP() {
    bool ok = false;
    const QString address =
        OperatorPrompts::Current().GetText(this, tr("NTP setting"), tr("NTP server IP address:\n"),
                                           QLineEdit::Normal, ui->lineEdit_NTP_IP->text(), &ok);
    if (ok && !address.isEmpty())
        SetNTPServerIP(address);
}

// ---- Remote files ----

void ShiftRegister::Enable_AutomaticFileDelete(bool enable) {
    if (updatingWidgets)
        return;
    if (!enable) {
        ui->spinBox_file_age->setValue(0);
        return;
    }
    bool ok = false;
    const int days =
        OperatorPrompts::Current().GetInt(this, tr("Enter files storage time"), tr("Days: "),
                                          kDefaultAutoDeleteDays, 1, kMaxAutoDeleteDays, 1, &ok);
    if (ok)
        ui->spinBox_file_age->setValue(days);
}

void ShiftRegister::FileStorageTimeChanged(int days) {
    if (updatingWidgets)
        return;
    SetAutoDeleteDays(days);
}

void ShiftRegister::AutoRestartTimeChanged(int minutes) {
    if (updatingWidgets)
        return;
    SetAutoRestartTime(minutes);
}

void ShiftRegister::SetFilesPath() {
    bool ok = false;
    const QString path = OperatorPrompts::Current().GetText(
        this, tr("Data files Path"),
        tr("Remote Data files folder:\n (change only the folder name)"), QLineEdit::Normal,
        ui->lineEdit_files_path->text(), &ok);
    if (!ok || path.isEmpty())
        return;
    if (!ValidFolderPath(path)) {
        OperatorPrompts::Current().Critical(this, tr("Error"),
                                            QStringLiteral("No valid folder name provided."));
        return;
    }
    SetRemoteFilesPath(path);
}

void ShiftRegister::on_actionAbout_triggered() {
    OperatorPrompts::Current().Box(QMessageBox::NoIcon, this, QStringLiteral("About"),
                                   QStringLiteral("QUOR_TESK  RC-2.4.0"));
}

// ---- Identity and configuration read-back ----

void ShiftRegister::GetDeviceInfo() {
    updatingWidgets = 1;
    GetDevInfo();
    if (!LinkOpen()) {
        updatingWidgets = 0;
        return;
    }
    const DevInfo& info = liveSession.devInfo;
    ui->lineEdit_hv_pol->setText(info.hvPolarity == 'P' ? QStringLiteral("POSITIVE")
                                                        : QStringLiteral("NEGATIVE"));
    // The channel's limits mean something only when the device reports one range.
    const HVChannelInfo& hv = info.hvInfo[0];
    if (hv.rangeCount == 1) {
        ui->spinBox_ramp->setMaximum(hv.rampMax);
        ui->spinBox_vset->setMaximum(hv.vSetMax);
    }
    const bool statusRead = GetHVStatus(0);
    if (!LinkOpen()) {
        updatingWidgets = 0;
        return;
    }
    if (statusRead)
        HVStatusChanged(liveSession.hvStatusText);
    updatingWidgets = 1;
    ui->spinBox_ramp->setValue(liveSession.vRamp);
    ui->spinBox_vset->setValue(static_cast<int>(liveSession.vSet));
    updatingWidgets = 0;
}

void ShiftRegister::GetDeviceConfiguration(bool get_mode) {
    const auto info = [this](const QString& text) { log.Write(text, LogFile::INFO, kSettingsTag); };
    const auto number = [](uint64_t value) { return QString::number(value); };
    bool gateRead = false;
    bool longDelayRead = false;
    // One read each, with its log line: a read that was not taken writes none, so that the log
    // tells only values the device gave.
    const std::vector<std::function<void()>> reads = {
        [&] {
            if (get_mode && GetOperatingMode())
                info(QStringLiteral("Device operating mode: ") +
                     number(settings.operatingMode.load()));
        },
        [&] {
            if (GetCountingMode())
                info(QStringLiteral("Counting mode: ") + number(settings.countingMode));
        },
        [&] {
            if (GetChannelEnableMask())
                info(QStringLiteral("Channels enablemask: ") + number(settings.channelEnableMask));
        },
        [&] {
            if (GetCoincidenceEnableMask())
                info(QStringLiteral("Coincidence mode enablemask: ") +
                     number(settings.coincidenceMask));
        },
        [&] {
            if (GetNumberOfCycles())
                info(QStringLiteral("Acquisition cycles: ") + number(liveSession.cycles));
        },
        [&] {
            if (!GetMeasurementTime())
                return;
            info(QStringLiteral("Measurement Time: %1 x10ns").arg(number(liveSession.totalTime)));
            info(QStringLiteral("Single Run Time: %1 x10ns").arg(number(liveSession.cycleTime)));
        },
        [&] {
            if (GetMultiplicityBins())
                info(QStringLiteral("Number of multiplicity bins: ") +
                     number(settings.multiplicityBins));
        },
        [&] { gateRead = GetGate(); },
        [&] { longDelayRead = GetLongDelay(); },
        [&] {
            if (GetPreDelay() && gateRead && longDelayRead)
                info(QStringLiteral("Gate: %1 x10ns, Long Delay %2 x10ns, PreDelay %3 x10ns")
                         .arg(number(settings.gate), number(settings.longDelay),
                              number(settings.preDelay)));
        },
        [&] {
            const QString prefix = GetRemoteFilenamePrefix();
            ui->lineEdit_remote_filename->setText(prefix);
            if (!prefix.isNull())
                info(QStringLiteral("Remote base filename is: ") + prefix);
        },
        [&] {
            const QString filesPath = GetRemoteFilesPath();
            ui->lineEdit_files_path->setText(filesPath);
            if (!filesPath.isNull())
                info(QStringLiteral("Files path is: ") + filesPath);
        },
        [&] {
            if (GetVRamp(0))
                info(QStringLiteral("HV Ramp %1 V/s ").arg(number(liveSession.vRamp)));
        },
        [&] {
            if (GetVSet(0))
                info(QStringLiteral("VSet %1 V")
                         .arg(number(static_cast<uint64_t>(liveSession.vSet))));
        },
        [&] {
            if (GetInputLevel03())
                info(QStringLiteral("Channels 0-3 input level: ") + number(settings.inputLevel03));
        },
        [&] {
            if (GetInputLevel47())
                info(QStringLiteral("Channels 4-7 input level: ") + number(settings.inputLevel47));
        },
        [&] {
            if (GetAutoDeleteDays())
                info(QStringLiteral("Files storage time: %1 days")
                         .arg(number(settings.autoDeleteDays)));
        },
        [&] {
            if (GetAutoRestartTime())
                info(QStringLiteral("Auto restart time: %1 minutes")
                         .arg(number(settings.autoRestartTime)));
        },
        [&] {
            if (GetSDAccessStatus())
                info(QStringLiteral("SD access status: ") + number(settings.sdAccess));
        },
        [&] {
            if (GetNTPEnable())
                info(QStringLiteral("NTP status: ") + number(settings.ntpEnable));
        },
        [&] {
            const QString ntpServer = GetNTPServerIP();
            ui->lineEdit_NTP_IP->setText(ntpServer);
            if (!ntpServer.isNull())
                info(QStringLiteral("NTP server IP is: ") + ntpServer);
        },
        [&] { GetHVPlateauSettings(); },
    };
    ReadInTurn(reads, kConfigurationReadPauseMs);
}

void ShiftRegister::ReadInTurn(const std::vector<std::function<void()>>& reads, int pauseMs) {
    for (const auto& read : reads) {
        if (!LinkOpen())
            return;
        read();
        if (&read != &reads.back())
            OperatorPrompts::Current().Pause(pauseMs);
    }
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
