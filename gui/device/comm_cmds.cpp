// The device commands besides the supplies: acquisition settings, start and stop, status,
// identity, input thresholds, clock, NTP, remote files, SD cards and the results the device
// measured by itself. Each makes one library call; a failed call stores nothing and goes through
// the one command failure report.
#include "shiftregister.h"

#include "QUORSRZ4410.h"
#include "device/commandshape.h"
#include "ui_shiftregister.h"

#include <algorithm>
#include <climits>

namespace {

// Source tag that every failure report and most log lines from these commands carry, so their
// entries can be told apart from other parts of the window.
const QString kTag = QStringLiteral("comm_cmds");

// Parameter ids of QUORSR_GetParameter and QUORSR_SetParameter.
enum ParameterId : int {
    // Read into a single byte. GetAcquisitionStatus merges this byte into bit 0 of the session's
    // acquisition status word.
    kAcquisitionStatusId = 0,
    kOperatingModeId = 1,
    kMeasurementTimeId = 4,
    kCyclesId = 5,
    // Travels as 16-bit microseconds. The gate and pre-delay travel as 32-bit ticks of 10 ns
    // instead.
    kLongDelayId = 6,
    // Travels as 16 bits. GetMultiplicityBins clamps the value read to the histogram size.
    kMultiplicityBinsId = 7,
    kChannelEnableMaskId = 8,
    kGateId = 12,
    kPreDelayId = 13,
    kCountingModeId = 14,
    // Each input level travels as 32-bit millivolts. The getters show it in volts, so 1500 appears
    // as 1.5.
    kInputLevel03Id = 15,
    kInputLevel47Id = 16,
    kCoincidenceMaskId = 20,
    kAutoRestartTimeId = 21,
    kNtpEnableId = 22,
};

// Command types of QUORSR_SendCommand.
enum CommandType : int {
    kStartAcquisition = 0,
    kStopAcquisition = 1,
    // A failure of this command is shown in a box and not written to the log.
    kClearMemory = 2,
    kSDAccessOff = 7,
    kSDAccessOn = 8,
    // Unlike the other commands, this one answers through its pointer argument: a 32-bit word of
    // which GetSDAccessStatus keeps the low byte.
    kSDAccessStatus = 9,
    kSaveConfiguration = 13,
};

// The 64-bit type makes tenths times this constant a 64-bit product. For example, 4,294,967,295
// tenths give about 4.29e16 ticks with no 32-bit wrap.
constexpr uint64_t kTicksPerTenth = 10'000'000; // ticks of 10 ns in a tenth of a second
// Turns a cycle time in ticks into seconds for the time spin box: 10,050,000,000 ticks show as
// 100.5.
constexpr double kTicksPerSecond = 1e8;
// The long delay arrives in microseconds and is kept in ticks. The largest 16-bit value, 65535 µs,
// becomes 6,553,500 ticks.
constexpr uint32_t kTicksPerMicrosecond = 100;
// The library writes at most 210 text bytes and no terminator: the rest of the buffer stays 0.
constexpr size_t kTextBufferSize = 256;
// A files path longer than this many bytes is cut before it is sent.
constexpr int kFilesPathLimit = 210;
// The clock text always has this many characters. Each clock buffer holds one more byte for the
// terminating NUL.
constexpr size_t kClockTextLength = 12;

// True when the call succeeded; otherwise the command failure report.
bool Succeeded(ShiftRegister& window, int result, const char* sentence, int sender = SENDER_GUI) {
    return CommandAccepted(window, result, QString::fromLatin1(sentence), kTag, sender);
}

// The failure report's box alone, for the commands whose failure is not logged. A link found
// gone is no failure of the command: it closes the connection, with its one box; a command the
// closed link kept back has no box either.
void ShowFailureBox(ShiftRegister& window, const char* sentence, int code) {
    // A lost or closed link goes to ReportCommandFailure, which handles those codes itself, so no
    // second box is built here.
    if (ShiftRegister::LinkGone(code) || code == ShiftRegister::kLinkClosed) {
        window.ReportCommandFailure(QString::fromLatin1(sentence), code, SENDER_GUI, kTag);
        return;
    }
    // The sentence, the numeric code and the library's text for it. For code 5 this reads "Device
    // returned Error Code: 5 (…)".
    QString text = QString::fromLatin1(sentence) +
                   QStringLiteral("\n Device returned Error Code: %1 (") +
                   DeviceSession::ErrorText(code) + QStringLiteral(")");
    // Puts the code in place of every "%1" in the assembled text.
    text.replace(QStringLiteral("%1"), QString::number(code));
    window.ShowErrorMessage(SENDER_GUI, text);
}

// A whole measurement: a device value that would overflow the tick count ends at the largest
// one instead of wrapping to a short time.
uint64_t TotalTicks(uint64_t cycles, uint64_t cycleTicks) {
    uint64_t total = 0;
    return __builtin_mul_overflow(cycles, cycleTicks, &total) ? UINT64_MAX : total;
}

// Tenths of a second as seconds, exactly: 1005 is "100.5", 1000 is "100".
QString TenthsAsSeconds(uint32_t tenths) {
    // Whole seconds come from integer division: 1005 gives 100, and 5 gives 0.
    QString text = QString::number(tenths / 10);
    // Only a nonzero tenths digit adds a fraction, so 5 becomes "0.5" and 1000 stays "100".
    if (tenths % 10 != 0)
        text += QLatin1Char('.') + QString::number(tenths % 10);
    return text;
}

// Hexadecimal with no prefix or padding: 255 shows as "ff" and 5 as "5".
QString MaskText(uint32_t mask) {
    return QString::number(mask, 16);
}

// Device ticks in the microsecond unit of AcqSettings, as the gate, pre-delay and long-delay spin
// boxes show them.
double Microseconds(uint32_t ticks) {
    return AcqSettings::TicksToUnit(AcqSettings::kMicroseconds, ticks);
}

// QSpinBox takes an int. Clamping keeps a large device value such as 4,000,000,000 from turning
// negative and shows INT_MAX instead.
int SpinBoxValue(uint32_t value) {
    return static_cast<int>(std::min<uint32_t>(value, INT_MAX));
}

// The counting-mode boxes as `mode` shows them.
void ShowCountingModeBoxes(Ui_ShiftRegister& ui, uint32_t mode) {
    const auto counting = static_cast<CountingMode>(mode);
    ui.groupBox_Coinc->setChecked(counting == CountingMode::COINCIDENCE ||
                                  counting == CountingMode::MULTIPLICITY);
    ui.groupBox_MultDistr->setChecked(counting == CountingMode::MULTIPLICITY);
}

// The device's channels whose counts a result read keeps.
size_t ResultChannels(const DeviceSession& session, const RunResults& results) {
    return std::min<size_t>({session.devInfo.channels, kGroups, results.groupCounts.size()});
}

} // namespace

// ---- Acquisition status, start and stop ----

void ShiftRegister::GetAcquisitionStatus() {
    // One byte: the parameter is read at that width.
    uint8_t running = 0;
    if (!Succeeded(*this, SendToDevice(QUORSR_GetParameter, kAcquisitionStatusId, &running),
                   "Error getting device acquisition status."))
        return;
    // Clears bit 0 and ORs in the reply. On a lost race, compare_exchange_weak reloads status and
    // the loop retries, so bits another thread set in the meantime are kept.
    uint32_t status = liveSession.acquisitionStatus.load();
    while (!liveSession.acquisitionStatus.compare_exchange_weak(status, (status & ~1u) | running)) {
    }
}

// Reports nothing and hands the raw code to the caller. Any failure reads as not acquiring.
int ShiftRegister::ProbeAcquisitionStatus(bool& acquiring) {
    uint8_t running = 0;
    const int result = SendToDevice(QUORSR_GetParameter, kAcquisitionStatusId, &running);
    acquiring = result == 0 && running != 0;
    return result;
}

// Copies the device's global status into the live session and refreshes the results' device error
// flag.
void ShiftRegister::GetDeviceGlobalStatus() {
    GlobalStatus status{};
    const int result = SendToDevice(QUORSR_GetDeviceGlobalStatus, &status);
    // This check runs before the generic report, so a dropped link closes the connection once
    // instead of raising one box per poll.
    if (LinkGone(result)) {
        // A poll that reported a broken link every second would pile up boxes.
        CloseLostLink(QStringLiteral("The device stopped answering: its status could not be "
                                     "read (Error Code: %1). The connection was closed.")
                          .arg(result));
        return;
    }
    if (!Succeeded(*this, result, "Error getting device acquisition status."))
        return;
    // The session fields change only after a successful read, so a failed poll keeps the previous
    // status.
    liveSession.statusWord = status.statusField;
    liveSession.acquisitionStatus = status.acquisitionStatus;
    liveSession.errorWord1 = status.errorWord;
    liveSession.errorWord2 = status.fifoFullMask;
    liveSession.lvStatus = status.lvStatus;
    liveSession.fail5V = status.fail5V;
    liveSession.fail12V = status.fail12V;
    // The results of a file analysis are the file's: nothing the device reports enters them.
    if (fileAnalysisReport)
        return;
    // Written both ways: it is cleared when the error word and both supply flags are zero. The
    // FIFO-full mask has no part in it, and GetMeasurementData can only set this flag.
    results.deviceError =
        status.errorWord != 0 || status.fail5V != 0 || status.fail12V != 0 ? 1 : 0;
}

// Reports a failure and still returns the code, so the caller can decide whether the run started.
int ShiftRegister::StartDeviceAcquisition() {
    const int result = SendToDevice(QUORSR_SendCommand, kStartAcquisition, nullptr);
    Succeeded(*this, result, "Error starting data acquisition.");
    return result;
}

// Stops the device's acquisition; `report` chooses between the failure box and a log warning.
int ShiftRegister::StopDeviceAcquisition(bool report) {
    const int result = SendToDevice(QUORSR_SendCommand, kStopAcquisition, nullptr);
    // A device with nothing running (it ended by itself) has nothing to stop: no fault.
    if (result == QUORSR_ERR_DEVICE_27)
        return result;
    // A closed link is always reported, even with `report` false. Other failures then only write a
    // warning, and the code is returned either way.
    if (report || result == kLinkClosed)
        Succeeded(*this, result, "Error stopping data acquisition.");
    else if (result != 0)
        log.Write(QStringLiteral("Error stopping data acquisition. ") + FailureCodeText(result),
                  LogFile::WARNING, kTag);
    return result;
}

// ---- Operating and counting modes ----

bool ShiftRegister::GetOperatingMode() {
    // One byte, as the parameter is read.
    uint8_t mode = 0;
    if (!Succeeded(*this, SendToDevice(QUORSR_GetParameter, kOperatingModeId, &mode),
                   "Error getting device operating mode."))
        return false;
    // Stored before the widgets change, so the setting holds the device's value even when no radio
    // button matches it.
    settings.operatingMode = mode;
    // Kept raised while the radio buttons change and restored when the method returns.
    RaisedFlag update(updatingWidgets);
    // A value that matches no OperatingMode changes no button but stays in settings.
    switch (static_cast<OperatingMode>(mode)) {
    case OperatingMode::ATTENDED:
        ui->radioButton_att->setChecked(true);
        break;
    case OperatingMode::UNATTENDED:
        ui->radioButton_unatt->setChecked(true);
        break;
    case OperatingMode::LIST:
        ui->radioButton_list->setChecked(true);
        break;
    }
    return true;
}

// Changes no widget. The caller gets the library code and settings change only on success.
int ShiftRegister::SetOperatingMode(uint8_t mode) {
    const int result = SendToDevice(QUORSR_SetParameter, kOperatingModeId, &mode);
    if (Succeeded(*this, result, "Error setting new operating mode."))
        settings.operatingMode = mode;
    return result;
}

// Stores the device's counting mode and sets the coincidence and multiplicity boxes from it.
bool ShiftRegister::GetCountingMode() {
    uint8_t mode = 0;
    if (!Succeeded(*this, SendToDevice(QUORSR_GetParameter, kCountingModeId, &mode),
                   "Error getting device counting mode."))
        return false;
    settings.countingMode = mode;
    // Unlike SetCountingMode, the boxes are set here without raising updatingWidgets.
    ShowCountingModeBoxes(*ui, mode);
    return true;
}

bool ShiftRegister::SetCountingMode(uint8_t mode) {
    // Without a device nothing is sent and the mode is taken as given.
    if (!deviceConnected) {
        // Without a device the boxes choose what a file analysis counts: they must not show a
        // mode the analysis would not use.
        settings.countingMode = mode;
        RaisedFlag update(updatingWidgets);
        ShowCountingModeBoxes(*ui, mode);
        return true;
    }
    // On a failed set, the settings and boxes keep the previous mode.
    if (!Succeeded(*this, SendToDevice(QUORSR_SetParameter, kCountingModeId, &mode),
                   "Error setting device counting mode."))
        return false;
    settings.countingMode = mode;
    RaisedFlag update(updatingWidgets);
    ShowCountingModeBoxes(*ui, mode);
    // HV plateau shows its own measurement time; every other mode shows the cycle time in seconds.
    // For example, 10,050,000,000 ticks show as 100.5.
    ui->doubleSpinBox_MTime->setValue(static_cast<CountingMode>(mode) == CountingMode::HV_PLATEAU
                                          ? static_cast<double>(settings.hvPlateau.MTime)
                                          : static_cast<double>(liveSession.cycleTime) /
                                                kTicksPerSecond);
    return true;
}

// Switching plateau counting off always selects COUNTING, whatever mode came before the plateau.
bool ShiftRegister::SetHVPlateauCounting(bool on) {
    return SetCountingMode(
        static_cast<uint8_t>(on ? CountingMode::HV_PLATEAU : CountingMode::COUNTING));
}

QString ShiftRegister::CountingModeName(uint32_t mode) {
    return QString::fromLatin1(CountingModeText(mode));
}

// ---- Channel enable mask ----

bool ShiftRegister::GetChannelEnableMask() {
    // Stored and shown in hexadecimal through MaskText only after a successful read.
    uint32_t mask = 0;
    if (!Succeeded(*this, SendToDevice(QUORSR_GetParameter, kChannelEnableMaskId, &mask),
                   "Error getting channel enable mask."))
        return false;
    settings.channelEnableMask = mask;
    ui->lineEdit_EnableMask->setText(MaskText(mask));
    return true;
}

// On failure neither the setting nor the edit changes.
void ShiftRegister::SetChannelEnableMask(uint32_t mask) {
    if (!Succeeded(*this, SendToDevice(QUORSR_SetParameter, kChannelEnableMaskId, &mask),
                   "Error setting channel enable mask."))
        return;
    settings.channelEnableMask = mask;
    ui->lineEdit_EnableMask->setText(MaskText(mask));
}

// ---- Measurement time and cycles ----

bool ShiftRegister::GetMeasurementTime() {
    uint32_t tenths = 0;
    if (!Succeeded(*this, SendToDevice(QUORSR_GetParameter, kMeasurementTimeId, &tenths),
                   "Error getting acquisition time."))
        return false;
    // tenths is promoted to 64 bits by the constant, so 1005 tenths give 10,050,000,000 ticks
    // without wrapping.
    const uint64_t cycleTicks = tenths * kTicksPerTenth;
    // Uses the cycle count already in the session. Reading the cycles before the time makes this
    // total current.
    liveSession.totalTime = TotalTicks(liveSession.cycles, cycleTicks);
    liveSession.cycleTime = cycleTicks;

    RaisedFlag update(updatingWidgets);
    // No time with cycles set: one run until stopped, which has no cycle widgets.
    const bool infinite = liveSession.totalTime == 0 && liveSession.cycles != 0;
    // Index 0 is the run-until-stopped choice, and index 1 the timed runs.
    ui->comboBox_RunTime->setCurrentIndex(infinite ? 0 : 1);
    for (QWidget* widget :
         {static_cast<QWidget*>(ui->spinBox_NRuns), static_cast<QWidget*>(ui->doubleSpinBox_MTime),
          static_cast<QWidget*>(ui->label_9), static_cast<QWidget*>(ui->label_10)})
        widget->setEnabled(!infinite);
    ui->doubleSpinBox_MTime->setValue(static_cast<double>(liveSession.cycleTime) / kTicksPerSecond);
    return true;
}

// Sets the device's measurement time and recomputes the session's cycle and total times.
void ShiftRegister::SetMeasurementTime(uint32_t tenths) {
    if (!Succeeded(*this, SendToDevice(QUORSR_SetParameter, kMeasurementTimeId, &tenths),
                   "Error setting acquisition time."))
        return;
    // Same widening as in GetMeasurementTime. The widgets are left as they are.
    liveSession.cycleTime = tenths * kTicksPerTenth;
    liveSession.totalTime = TotalTicks(liveSession.cycles, liveSession.cycleTime);
    // For 1005 tenths the log line reads "New measurement time 100.5 s".
    log.Write(QStringLiteral("New measurement time %1 s").arg(TenthsAsSeconds(tenths)),
              LogFile::INFO, QStringLiteral("acquisition"));
}

bool ShiftRegister::GetNumberOfCycles() {
    // Raised before the call, so the failure report runs with the flag up as well.
    RaisedFlag update(updatingWidgets);
    uint32_t cycles = 0;
    if (!Succeeded(*this, SendToDevice(QUORSR_GetParameter, kCyclesId, &cycles),
                   "Error getting number of acquisiiton cycles."))
        return false;
    // The total time is not recomputed here; GetMeasurementTime recomputes it from this count.
    liveSession.cycles = cycles;
    // A count above INT_MAX shows as INT_MAX, while the session keeps the full value.
    ui->spinBox_NRuns->setValue(SpinBoxValue(cycles));
    return true;
}

void ShiftRegister::SetNumberOfCycles(uint32_t cycles) {
    if (!Succeeded(*this, SendToDevice(QUORSR_SetParameter, kCyclesId, &cycles),
                   "Error setting number of acquisition cycles."))
        return;
    log.Write(QStringLiteral("New number of acquisition cycles %1").arg(cycles), LogFile::INFO,
              kTag);
    liveSession.cycles = cycles;
    // Uses the stored cycle time, so 10 cycles of 1e9 ticks give 1e10 ticks.
    liveSession.totalTime = TotalTicks(cycles, liveSession.cycleTime);
}

// ---- Multiplicity bins, gate, pre-delay and long delay ----

bool ShiftRegister::GetMultiplicityBins() {
    RaisedFlag update(updatingWidgets);
    uint16_t bins = 0;
    if (!Succeeded(*this, SendToDevice(QUORSR_GetParameter, kMultiplicityBinsId, &bins),
                   "Error getting number of multiplicity bins."))
        return false;
    // The histograms hold kMultiplicityBins bins: a device value beyond them is not what the
    // analysis, the box and the results files can use.
    bins = static_cast<uint16_t>(std::min<uint32_t>(bins, kMultiplicityBins));
    settings.multiplicityBins = bins;
    ui->spinBox_MultBins->setValue(bins);
    return true;
}

// The four setters below also run without a device: the value is kept for the next connection.
void ShiftRegister::SetMultiplicityBins(uint16_t bins) {
    // Without a device the && short-circuits: no call is made, and the value is logged and stored
    // directly.
    if (deviceConnected &&
        !Succeeded(*this, SendToDevice(QUORSR_SetParameter, kMultiplicityBinsId, &bins),
                   "Error setting number of multiplicity bins."))
        return;
    log.Write(QStringLiteral("New Number of multiplicity bins %1").arg(bins), LogFile::INFO, kTag);
    settings.multiplicityBins = bins;
}

bool ShiftRegister::GetGate() {
    RaisedFlag update(updatingWidgets);
    uint32_t ticks = 0;
    if (!Succeeded(*this, SendToDevice(QUORSR_GetParameter, kGateId, &ticks),
                   "Error getting gate."))
        return false;
    // Stored before UpdateGateWindows so the recomputed windows see the new gate.
    settings.gate = ticks;
    ui->doubleSpinBox_Gate->setValue(Microseconds(ticks));
    settings.UpdateGateWindows();
    return true;
}

void ShiftRegister::SetGate(uint32_t ticks) {
    if (deviceConnected && !Succeeded(*this, SendToDevice(QUORSR_SetParameter, kGateId, &ticks),
                                      "Error setting gate."))
        return;
    // Logged in ticks of 10 ns: 6400 means 64 µs.
    log.Write(QStringLiteral("New Gate %1 x10ns").arg(ticks), LogFile::INFO, kTag);
    settings.gate = ticks;
    settings.UpdateGateWindows();
}

bool ShiftRegister::GetPreDelay() {
    RaisedFlag update(updatingWidgets);
    uint32_t ticks = 0;
    if (!Succeeded(*this, SendToDevice(QUORSR_GetParameter, kPreDelayId, &ticks),
                   "Error getting pre-delay."))
        return false;
    settings.preDelay = ticks;
    ui->doubleSpinBox_Predelay->setValue(Microseconds(ticks));
    settings.UpdateGateWindows();
    return true;
}

void ShiftRegister::SetPreDelay(uint32_t ticks) {
    // Same short-circuit as SetGate. Without a device the value goes straight into settings.
    if (deviceConnected && !Succeeded(*this, SendToDevice(QUORSR_SetParameter, kPreDelayId, &ticks),
                                      "Error setting pre-delay."))
        return;
    log.Write(QStringLiteral("New Pre Delay %1 x10ns").arg(ticks), LogFile::INFO, kTag);
    settings.preDelay = ticks;
    settings.UpdateGateWindows();
}

bool ShiftRegister::GetLongDelay() {
    RaisedFlag update(updatingWidgets);
    // The long delay is read as 16-bit microseconds, unlike the tick values of the gate and
    // pre-delay.
    uint16_t microseconds = 0;
    if (!Succeeded(*this, SendToDevice(QUORSR_GetParameter, kLongDelayId, &microseconds),
                   "Error getting long delay."))
        return false;
    // Microseconds to ticks: 1000 µs become 100,000 ticks. Even 65535 µs fit easily in 32 bits.
    settings.longDelay = microseconds * kTicksPerMicrosecond;
    ui->doubleSpinBox_Longdelay->setValue(Microseconds(settings.longDelay));
    settings.UpdateGateWindows();
    return true;
}

void ShiftRegister::SetLongDelay(uint32_t microseconds) {
    // The device holds the long delay in 16 bits: a larger value would arrive cut short.
    if (microseconds > UINT16_MAX) {
        ReportCommandFailure(QStringLiteral("Error setting long delay."), QUORSR_ERR_VALUE_RANGE,
                             SENDER_GUI, kTag);
        return;
    }
    uint16_t sent = static_cast<uint16_t>(microseconds);
    if (deviceConnected && !Succeeded(*this, SendToDevice(QUORSR_SetParameter, kLongDelayId, &sent),
                                      "Error setting long delay."))
        return;
    // microseconds is at most 65535 here, so the product stays within 32 bits.
    const uint32_t ticks = microseconds * kTicksPerMicrosecond;
    log.Write(QStringLiteral("New Long Delay %1 x10ns").arg(ticks), LogFile::INFO, kTag);
    settings.longDelay = ticks;
    settings.UpdateGateWindows();
}

// ---- Identity and input ----

bool ShiftRegister::GetDevInfo() {
    // Besides the firmware word, the reply gives the channel count that ResultChannels uses.
    DevInfo info{};
    if (!Succeeded(*this, SendToDevice(QUORSR_GetDevInfo, &info),
                   "Error getting number of channels from device."))
        return false;
    liveSession.devInfo = info;
    const uint32_t word = info.firmwareRevision;
    // Bits 8 to 15 are the major number and bits 0 to 7 the minor. Bits 16 to 31 are kept whole in
    // fwDate.
    liveSession.fwMajor = static_cast<uint16_t>((word >> 8) & 0xFF);
    liveSession.fwMinor = static_cast<uint16_t>(word & 0xFF);
    liveSession.fwDate = static_cast<uint16_t>(word >> 16);
    // The year digit is a BCD nibble: 10 to 15 are no digit and count as 0.
    const uint32_t yearDigit = word >> 28;
    // A top nibble of 3 gives 2019, and a top nibble of 15 gives 2016.
    const uint32_t year = 2016 + (yearDigit <= 9 ? yearDigit : 0);
    // The last two parts are printed in hexadecimal. For example, 0x34120502 gives "5.2 build
    // 2019-4-12".
    liveSession.fwText = QStringLiteral("%1.%2 build %3-")
                             .arg(liveSession.fwMajor)
                             .arg(liveSession.fwMinor)
                             .arg(year) +
                         QString::number((word >> 24) & 0xF, 16) + QLatin1Char('-') +
                         QString::number((word >> 16) & 0xFF, 16);
    return true;
}

bool ShiftRegister::SetInputLevel03(uint32_t millivolts) {
    // Changes no widget; the value is stored only when the device accepts it.
    if (!Succeeded(*this, SendToDevice(QUORSR_SetParameter, kInputLevel03Id, &millivolts),
                   "Error setting channels 0-3 Input level."))
        return false;
    settings.inputLevel03 = millivolts;
    return true;
}

bool ShiftRegister::GetInputLevel03() {
    uint32_t millivolts = 0;
    if (!Succeeded(*this, SendToDevice(QUORSR_GetParameter, kInputLevel03Id, &millivolts),
                   "Error getting channels 0-3 input level."))
        return false;
    settings.inputLevel03 = millivolts;
    RaisedFlag update(updatingWidgets);
    // Millivolts shown in volts: 1500 appears as 1.5.
    ui->doubleSpinBox_TTL_03->setValue(millivolts / 1000.0);
    return true;
}

bool ShiftRegister::SetInputLevel47(uint32_t millivolts) {
    // Same as SetInputLevel03 for channels 4 to 7.
    if (!Succeeded(*this, SendToDevice(QUORSR_SetParameter, kInputLevel47Id, &millivolts),
                   "Error setting channels 4-7 Input level."))
        return false;
    settings.inputLevel47 = millivolts;
    return true;
}

bool ShiftRegister::GetInputLevel47() {
    uint32_t millivolts = 0;
    if (!Succeeded(*this, SendToDevice(QUORSR_GetParameter, kInputLevel47Id, &millivolts),
                   "Error getting channels 4-7 input level."))
        return false;
    settings.inputLevel47 = millivolts;
    RaisedFlag update(updatingWidgets);
    // Millivolts shown in volts, as for channels 0 to 3.
    ui->doubleSpinBox_TTL_47->setValue(millivolts / 1000.0);
    return true;
}

void ShiftRegister::SetCoincidenceEnableMask(uint32_t mask) {
    // On success both the setting and the hexadecimal edit show the new mask.
    if (!Succeeded(*this, SendToDevice(QUORSR_SetParameter, kCoincidenceMaskId, &mask),
                   "Error setting coincidence mode enable mask."))
        return;
    settings.coincidenceMask = mask;
    ui->lineEdit_CCenable->setText(MaskText(mask));
}

bool ShiftRegister::GetCoincidenceEnableMask() {
    uint32_t mask = 0;
    if (!Succeeded(*this, SendToDevice(QUORSR_GetParameter, kCoincidenceMaskId, &mask),
                   "Error getting coincidence mode enable mask."))
        return false;
    settings.coincidenceMask = mask;
    ui->lineEdit_CCenable->setText(MaskText(mask));
    return true;
}

// ---- Clock and NTP ----

QString ShiftRegister::GetDeviceClockTime() {
    // Zero-filled with one spare byte, so the 12-character reply always ends with a NUL. Failures
    // go out as communication reports.
    char text[kClockTextLength + 1] = {};
    if (!Succeeded(*this, SendToDevice(QUORSR_GetDevClockTime, text),
                   "Error getting device internal clock time.", SENDER_COMMUNICATION))
        return QString();
    return QString::fromLatin1(text);
}

void ShiftRegister::SetDeviceClockTime(const QString& text) {
    // The library sends 12 characters and a NUL whatever the text's length.
    char clock[kClockTextLength + 1] = {};
    // The text is converted with the local 8-bit codec before it is copied into the fixed buffer.
    const QByteArray bytes = text.toLocal8Bit();
    // At most 12 bytes are copied: a longer text is cut and a shorter one leaves NUL bytes after
    // it.
    std::copy_n(bytes.constData(), std::min<size_t>(bytes.size(), kClockTextLength), clock);
    Succeeded(*this, SendToDevice(QUORSR_SetDevClockTime, clock),
              "Error setting device internal clock time.", SENDER_COMMUNICATION);
}

bool ShiftRegister::GetNTPEnable() {
    RaisedFlag update(updatingWidgets);
    uint8_t on = 0;
    if (!Succeeded(*this, SendToDevice(QUORSR_GetParameter, kNtpEnableId, &on),
                   "Error getting NTP status."))
        return false;
    settings.ntpEnable = on;
    // Any nonzero byte checks the NTP box.
    ui->groupBox_NTP->setChecked(on != 0);
    return true;
}

void ShiftRegister::SetNTPEnable(uint8_t on) {
    // settings.ntpEnable is not changed here; only GetNTPEnable stores it.
    Succeeded(*this, SendToDevice(QUORSR_SetParameter, kNtpEnableId, &on), "Error managing NTP.");
}

void ShiftRegister::SetNTPServerIP(const QString& address) {
    QByteArray bytes = address.toLocal8Bit();
    // data() of a QByteArray is NUL-terminated. The edit changes only when the device takes the
    // address.
    if (Succeeded(*this, SendToDevice(QUORSR_SetNTPIP, bytes.data()), "Error setting NTP IP."))
        ui->lineEdit_NTP_IP->setText(address);
}

QString ShiftRegister::GetNTPServerIP() {
    // Zero-filled: the library writes at most 210 bytes, so the text always ends inside the
    // buffer.
    char text[kTextBufferSize] = {};
    if (!Succeeded(*this, SendToDevice(QUORSR_GetNTPIP, text), "Error getting NTP IP."))
        return QString();
    return QString::fromLatin1(text);
}

void ShiftRegister::NTPUpdate() {
    // Only a box on failure, with no log line.
    const int result = SendToDevice(QUORSR_UpdateNTP);
    if (result != QUORSR_OK)
        ShowFailureBox(*this, "Error updating clock via NTP.", result);
}

// ---- Configuration, remote files and SD cards ----

void ShiftRegister::SaveDeviceConfiguration() {
    // Asks the device to save its configuration and reports any failure.
    Succeeded(*this, SendToDevice(QUORSR_SendCommand, kSaveConfiguration, nullptr),
              "Error saving configuration.");
}

QString ShiftRegister::GetRemoteFilenamePrefix() {
    // An empty QString stands for a failed read.
    char text[kTextBufferSize] = {};
    if (!Succeeded(*this, SendToDevice(QUORSR_GetFilenamePrefix, text),
                   "Error getting base filename."))
        return QString();
    return QString::fromLatin1(text);
}

void ShiftRegister::SetRemoteFilenamePrefix(const QString& prefix) {
    // Same pattern as SetNTPServerIP: the edit changes only on success.
    QByteArray bytes = prefix.toLocal8Bit();
    if (Succeeded(*this, SendToDevice(QUORSR_SetFilenamePrefix, bytes.data()),
                  "Error setting base filename."))
        ui->lineEdit_remote_filename->setText(prefix);
}

QString ShiftRegister::GetRemoteFilesPath() {
    char text[kTextBufferSize] = {};
    if (!Succeeded(*this, SendToDevice(QUORSR_GetFilesPath, text),
                   "Error getting files save path."))
        return QString();
    return QString::fromLatin1(text);
}

void ShiftRegister::SetRemoteFilesPath(const QString& path) {
    // Cut to 210 bytes before sending. The edit is given the path as passed in.
    QByteArray bytes = path.toLocal8Bit().left(kFilesPathLimit);
    if (Succeeded(*this, SendToDevice(QUORSR_SetFilesPath, bytes.data()),
                  "Error setting files save path."))
        ui->lineEdit_files_path->setText(path);
}

void ShiftRegister::SetAutoDeleteDays(int days) {
    // Without a device nothing is sent or stored, unlike the gate and delay setters.
    if (!deviceConnected)
        return;
    // The device keeps the days in 16 bits: 65537 would arrive as 1.
    if (days < 0 || days > UINT16_MAX) {
        ShowInfoMessage(SENDER_GUI, LogFile::WARNING,
                        QStringLiteral("The number of days must be between 0 and 65535."));
        return;
    }
    // This call takes the days by value, not through a pointer.
    if (!Succeeded(*this, SendToDevice(SetAutomaticFileDeleteD, static_cast<uint16_t>(days)),
                   "Error setting number of days for automatic file delete."))
        return;
    log.Write(QStringLiteral("New Files storage max time %1 days").arg(days), LogFile::INFO, kTag);
    settings.autoDeleteDays = static_cast<uint16_t>(days);
}

bool ShiftRegister::GetAutoDeleteDays() {
    RaisedFlag update(updatingWidgets);
    uint16_t days = 0;
    if (!Succeeded(*this, SendToDevice(GetAutomaticFileDeleteD, &days),
                   "Error getting files storage time."))
        return false;
    settings.autoDeleteDays = days;
    // Zero days leaves the auto-delete group unchecked.
    ui->groupBox_auto_delete->setChecked(days != 0);
    ui->spinBox_file_age->setValue(days);
    return true;
}

void ShiftRegister::DisableSDAccess() {
    // On success only the buttons and the auto-restart box change; settings.sdAccess keeps its
    // value until GetSDAccessStatus.
    if (!Succeeded(*this, SendToDevice(QUORSR_SendCommand, kSDAccessOff, nullptr),
                   "Error disabling access to SD cards."))
        return;
    ui->pushButton_eject_sd->setEnabled(false);
    ui->pushButton_use_sd->setEnabled(true);
    ui->spinBox_auto_restart->setEnabled(false);
}

void ShiftRegister::EnableSDAccess() {
    int result = SendToDevice(QUORSR_SendCommand, kSDAccessOn, nullptr);
    // The cards are in use even when the device could not make its second copy of the files.
    if (result == QUORSR_ERR_DEVICE_36)
        result = QUORSR_OK;
    if (!Succeeded(*this, result, "Error enabling access to SD cards."))
        return;
    ui->pushButton_eject_sd->setEnabled(true);
    ui->pushButton_use_sd->setEnabled(false);
    ui->spinBox_auto_restart->setEnabled(true);
}

bool ShiftRegister::GetSDAccessStatus() {
    RaisedFlag update(updatingWidgets);
    uint32_t word = 0;
    if (!Succeeded(*this, SendToDevice(QUORSR_SendCommand, kSDAccessStatus, &word),
                   "Error getting SD access status."))
        return false;
    // Only the low byte of the status word is kept. Any nonzero value counts as cards in use.
    settings.sdAccess = static_cast<uint8_t>(word & 0xFF);
    const bool inUse = settings.sdAccess != 0;
    ui->pushButton_eject_sd->setEnabled(inUse);
    ui->spinBox_auto_restart->setEnabled(inUse);
    ui->pushButton_use_sd->setEnabled(!inUse);
    return true;
}

void ShiftRegister::SetAutoRestartTime(int minutes) {
    // Without a device nothing is sent or stored.
    if (!deviceConnected)
        return;
    // A negative time would reach the device as some four billion minutes.
    if (minutes < 0) {
        ReportCommandFailure(QStringLiteral("Error setting auto restart timeout."),
                             QUORSR_ERR_VALUE_RANGE, SENDER_GUI, kTag);
        return;
    }
    // Cast only after the sign check, so the value is between 0 and INT_MAX.
    uint32_t sent = static_cast<uint32_t>(minutes);
    if (!Succeeded(*this, SendToDevice(QUORSR_SetParameter, kAutoRestartTimeId, &sent),
                   "Error setting auto restart timeout."))
        return;
    log.Write(QStringLiteral("New Files auto restart time %1 minutes").arg(minutes), LogFile::INFO,
              kTag);
    settings.autoRestartTime = sent;
}

bool ShiftRegister::GetAutoRestartTime() {
    RaisedFlag update(updatingWidgets);
    uint32_t minutes = 0;
    if (!Succeeded(*this, SendToDevice(QUORSR_GetParameter, kAutoRestartTimeId, &minutes),
                   "Error getting auto restart time."))
        return false;
    settings.autoRestartTime = minutes;
    // Clamped for the spin box, while settings keep the full value.
    ui->spinBox_auto_restart->setValue(SpinBoxValue(minutes));
    return true;
}

void ShiftRegister::Clear_Memory() {
    // Like NTPUpdate: failures show a box and are not logged.
    const int result = SendToDevice(QUORSR_SendCommand, kClearMemory, nullptr);
    if (result != QUORSR_OK)
        ShowFailureBox(*this, "Error clearing device memory.", result);
}

// ---- Results the device measured (UNATTENDED and LIST operation) ----

void ShiftRegister::GetMeasurementData() {
    // In any other operating mode nothing is read and the results are left as they are.
    if (settings.operatingMode.load() != static_cast<uint8_t>(OperatingMode::UNATTENDED))
        return;
    // Read into locals: the library keeps the values a short reply did carry.
    uint64_t measTime = 0, triggers = 0, sumRA = 0, sumA = 0;
    uint8_t flags = 0;
    // The results change only after a successful read.
    if (!Succeeded(
            *this,
            SendToDevice(QUORSR_GetMeasurementData, &measTime, &triggers, &sumRA, &sumA, &flags),
            "Error getting measurement data.", SENDER_COMMUNICATION))
        return;
    results.deviceMeasTime = measTime;
    results.triggers = triggers;
    results.sumRA = sumRA;
    results.sumA = sumA;
    // Bit 0x2 only raises the device error flag; it is never cleared here.
    if (flags & 0x2)
        results.deviceError = 1;
}

// Copies the device's multiplicity histograms into the results, up to the bin count the device
// reports.
void ShiftRegister::GetDistributions() {
    // Full-size buffers, so the library can fill every bin whatever count it reports.
    std::vector<uint32_t> histA(kMultiplicityBins, 0);
    std::vector<uint32_t> histRA(kMultiplicityBins, 0);
    uint16_t bins = 0;
    if (!Succeeded(*this, SendToDevice(QUORSR_GetDistributions, &bins, histA.data(), histRA.data()),
                   "Error getting distributions.", SENDER_COMMUNICATION))
        return;
    // A reported count of 0 copies nothing, and a count beyond the result arrays is cut to their
    // size. Bins past `filled` keep their earlier values.
    const size_t filled = std::min<size_t>({bins, results.histA.size(), results.histRA.size()});
    std::copy_n(histA.begin(), filled, results.histA.begin());
    std::copy_n(histRA.begin(), filled, results.histRA.begin());
}

int ShiftRegister::GetFinalCounts() {
    // Outside UNATTENDED, returns ERR_DEVICE_24 without calling the device or reporting anything.
    if (settings.operatingMode.load() != static_cast<uint8_t>(OperatingMode::UNATTENDED))
        return QUORSR_ERR_DEVICE_24;
    uint64_t counts[kGroups] = {};
    const int result = SendToDevice(QUORSR_GetFinalCounts, counts);
    // The device is still analysing: the caller asks again.
    if (result == QUORSR_ERR_DEVICE_30)
        return result;
    // Any other failure is reported and its code returned. The counts are left as they were.
    if (!Succeeded(*this, result, "Error getting counts."))
        return result;
    // The final counts are the input channels' counts, channel 1 first.
    std::copy_n(counts, ResultChannels(liveSession, results), results.groupCounts.begin());
    return QUORSR_OK;
}

void ShiftRegister::GetCounts() {
    // Runs in UNATTENDED and LIST and skips only ATTENDED, unlike GetFinalCounts and
    // GetMeasurementData.
    if (settings.operatingMode.load() == static_cast<uint8_t>(OperatingMode::ATTENDED))
        return;
    uint64_t total = 0;
    uint64_t counts[kGroups] = {};
    if (!Succeeded(*this, SendToDevice(QUORSR_GetCounts, &total, counts), "Error getting counts.",
                   SENDER_COMMUNICATION))
        return;
    // The device's total is stored as both the trigger count and the event count.
    results.triggers = total;
    results.eventsCount = total;
    // Each channel's count is copied into groupCounts up to the limit ResultChannels sets.
    std::copy_n(counts, ResultChannels(liveSession, results), results.groupCounts.begin());
}
