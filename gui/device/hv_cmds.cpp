// High-voltage commands and indicators: set voltage, ramp, monitored values and status of the
// device's HV supply, its switch and reset commands, the coloured status indicator, and the HV
// plateau parameters that the device keeps for its own plateau measurements.
#include "device/commandshape.h"
#include "ui_shiftregister.h"

#include <QLabel>
#include <QSpinBox>

namespace {

// Source passed with every failure report from this file; ReportCommandFailure hands it to the log
// as the line's source.
const QString kSourceTag = QStringLiteral("hv_cmds");

// The device has a single HV channel.
constexpr int kHVChannel = 0;

// Parameter ids of QUORSR_GetHVParameter and QUORSR_SetHVParameter. Each value goes through a
// variable of the library's width for it: set voltage and ramp are read as i16 and written as
// u16, the other ids are u32.
enum HVParameter {
    // HV_VSET to HV_STATUS are the supply's live values; the HVP_ ids are the plateau settings,
    // which ReadPlateauValue and WritePlateauValue move as u32.
    HV_VSET = 0,
    HV_VMON = 1,
    HV_RAMP = 2,
    HV_IMON = 3,
    HV_STATUS = 4,
    HVP_VMAX = 5,
    HVP_VMIN = 6,
    HVP_VSTEP = 7,
    HVP_DELAY = 8,
    HVP_MTIME = 9,
    HVP_CHANNELS = 10,
};

// Command type of QUORSR_SendCommand that HV_Reset sends. Unlike the on and off commands, it goes
// with no channel and no payload.
constexpr int kHVResetCommand = 10;

// The monitored voltage and current come in thousandths.
constexpr double kMonitorScale = 1000.0;
// Turns the plateau delay, which the device keeps in milliseconds, into the whole seconds of
// settings.hvPlateau.Wait.
constexpr uint32_t kMillisecondsPerSecond = 1000;

// Look of the status label for an alarm: red fill and border. kOffStyle is grey with no border and
// kOnStyle is green; HVStatusChanged picks one of the three.
const char* const kAlarmStyle =
    "QLabel{background-color: red;border-color: red;border-width: 4px;border-style: "
    "solid;border-radius: 10px;margin:1px;padding:1px;}";
const char* const kOffStyle =
    "QLabel{background-color: grey;border-color: grey;border-width: 0px;border-style: "
    "solid;border-radius: 10px;margin:1px;padding:1px;}";
const char* const kOnStyle =
    "QLabel{background-color: rgb(46,249,113);border-color: rgb(46,249,113);border-width: "
    "4px;border-style: solid;border-radius: 10px;margin:1px;padding:1px;}";

// Status texts that need the operator to reset the supply.
bool IsHVAlarm(const QString& status) {
    // The match is exact and case-sensitive: "OVC" is an alarm, while "ovc" or "OVC " is not.
    static const QStringList alarms{QStringLiteral("OVC"), QStringLiteral("OVV"),
                                    QStringLiteral("OVT"), QStringLiteral("Inhibit"),
                                    QStringLiteral("MaxV")};
    return alarms.contains(status, Qt::CaseSensitive);
}

// One plateau parameter from the device; false after a reported failure.
bool ReadPlateauValue(ShiftRegister& window, int id, const QString& failureSentence,
                      uint32_t& value) {
    // Cleared first, so a failed read leaves 0 and not what the caller passed in.
    value = 0;
    return CommandAccepted(window,
                           window.SendToDevice(QUORSR_GetHVParameter, id, kHVChannel, &value),
                           failureSentence, kSourceTag);
}

// One plateau parameter to the device; false after a reported failure or without a link.
bool WritePlateauValue(ShiftRegister& window, int id, uint32_t value,
                       const QString& failureSentence) {
    return CommandAccepted(window,
                           window.SendToDevice(QUORSR_SetHVParameter, id, kHVChannel, &value),
                           failureSentence, kSourceTag);
}

} // namespace

bool ShiftRegister::GetVSet(uint8_t channel) {
    // VSetChanged returns at once while updatingWidgets is set. The guard covers the setValue
    // below, so the value just read is not sent back to the device.
    RaisedFlag guard(updatingWidgets);
    int16_t volts = 0;
    if (!CommandAccepted(*this, SendToDevice(QUORSR_GetHVParameter, HV_VSET, channel, &volts),
                         QStringLiteral("Error getting VSet V value."), kSourceTag))
        return false;
    // Stored only after the device answered. After a failed read, both liveSession.vSet and the
    // spin box keep their old values.
    liveSession.vSet = volts;
    ui->spinBox_vset->setValue(volts);
    return true;
}

void ShiftRegister::SetVSet(uint8_t channel, uint16_t volts) {
    CommandAccepted(*this, SendToDevice(QUORSR_SetHVParameter, HV_VSET, channel, &volts),
                    QStringLiteral("Error setting vset."), kSourceTag);
}

void ShiftRegister::GetVMon(uint8_t channel) {
    // Signed: a negative supply's voltage is below 0, not near 2^32.
    int32_t value = 0;
    // For example, 12345 from the device becomes 12.345, and -1500000 becomes -1500.0.
    if (CommandAccepted(*this, SendToDevice(QUORSR_GetHVParameter, HV_VMON, channel, &value),
                        QStringLiteral("Error getting VMON value."), kSourceTag))
        liveSession.vMon = value / kMonitorScale;
}

void ShiftRegister::GetIMon(uint8_t channel) {
    uint32_t value = 0;
    // Read unsigned, unlike VMon: 2500 becomes 2.5.
    if (CommandAccepted(*this, SendToDevice(QUORSR_GetHVParameter, HV_IMON, channel, &value),
                        QStringLiteral("Error getting IMON value."), kSourceTag))
        liveSession.iMon = value / kMonitorScale;
}

bool ShiftRegister::GetVRamp(uint8_t channel) {
    // The same guard as in GetVSet keeps VRampChanged from sending the value read back to the
    // device.
    RaisedFlag guard(updatingWidgets);
    int16_t ramp = 0;
    if (!CommandAccepted(*this, SendToDevice(QUORSR_GetHVParameter, HV_RAMP, channel, &ramp),
                         QStringLiteral("Error getting Ramp V value."), kSourceTag))
        return false;
    // Read through 16 signed bits but kept unsigned: a ramp of 40000 arrives as -25536 and is
    // turned back into 40000.
    liveSession.vRamp = static_cast<uint16_t>(ramp);
    ui->spinBox_ramp->setValue(liveSession.vRamp);
    return true;
}

void ShiftRegister::SetVRamp(uint8_t channel, uint32_t value) {
    // Without a link, nothing is sent and nothing is reported.
    if (!deviceConnected)
        return;
    const QString failure = QStringLiteral("Error setting Ramp V value.");
    // The ramp travels in 16 bits: a larger value would reach the device as another ramp.
    if (value > UINT16_MAX) {
        // For example, 70000 would keep only its low 16 bits and reach the device as 4464. Instead
        // it is reported as a range error and not sent.
        ReportCommandFailure(failure, QUORSR_ERR_VALUE_RANGE, SENDER_GUI, kSourceTag);
        return;
    }
    uint16_t ramp = static_cast<uint16_t>(value);
    CommandAccepted(*this, SendToDevice(QUORSR_SetHVParameter, HV_RAMP, channel, &ramp), failure,
                    kSourceTag);
}

bool ShiftRegister::GetHVStatus(uint8_t channel) {
    uint32_t status = 0;
    // Only the text made from the status word is kept here; the indicator itself changes in
    // HVStatusChanged.
    if (!CommandAccepted(*this, SendToDevice(QUORSR_GetHVParameter, HV_STATUS, channel, &status),
                         QStringLiteral("Error getting HV Status."), kSourceTag))
        return false;
    liveSession.hvStatusText = DeviceSession::HVStatusText(status);
    return true;
}

void ShiftRegister::HVPlateauVSet(int vset) {
    // No updatingWidgets guard is raised here, unlike in GetVSet, so VSetChanged's check does not
    // hold this value back.
    ui->spinBox_vset->setValue(vset);
}

void ShiftRegister::VSetChanged(int vset) {
    // A change made while device values are being written into the widgets is ignored.
    if (updatingWidgets)
        return;
    RaisedFlag busy(supplyCommandBusy);
    SetVSet(kHVChannel, static_cast<uint16_t>(vset));
}

void ShiftRegister::VRampChanged(int ramp) {
    if (updatingWidgets)
        return;
    RaisedFlag busy(supplyCommandBusy);
    // SetVRamp takes 32 bits so that it can reject a value above 65535 itself and not have it
    // wrapped here.
    SetVRamp(kHVChannel, static_cast<uint32_t>(ramp));
}

void ShiftRegister::HV_ON() {
    // Channel 0 gets 1 to switch on; HV_OFF sends 0 through the same command.
    RunSupplyCommand(
        *this, [this] { return SendToDevice(QUORSR_HVOnOff, kHVChannel, 1); },
        QStringLiteral("HV switched On."), ui->pushButton_HV_ON,
        QStringLiteral("Error switching HV on."), kSourceTag);
}

void ShiftRegister::HV_OFF() {
    RunSupplyCommand(
        *this, [this] { return SendToDevice(QUORSR_HVOnOff, kHVChannel, 0); },
        QStringLiteral("HV switched Off."), ui->pushButton_HV_OFF,
        QStringLiteral("Error switching HV off."), kSourceTag);
}

void ShiftRegister::HV_Reset() {
    RunSupplyCommand(
        *this, [this] { return SendToDevice(QUORSR_SendCommand, kHVResetCommand, nullptr); },
        QStringLiteral("HV Reset ok."), ui->pushButton_HV_reset,
        QStringLiteral("Error resetting HV channel."), kSourceTag);
}

void ShiftRegister::HVStatusChanged(QString status) {
    // An alarm takes precedence over "OFF". Any status that is neither, such as "ON", shows green.
    const bool alarm = IsHVAlarm(status);
    const bool off = status == QLatin1String("OFF");
    ui->label_hv_status->setStyleSheet(QLatin1String(alarm ? kAlarmStyle
                                                     : off ? kOffStyle
                                                           : kOnStyle));
    // For example, "OVC" shows red, enables reset and OFF, and disables ON; "OFF" enables only ON.
    ui->pushButton_HV_reset->setEnabled(alarm);
    ui->pushButton_HV_ON->setEnabled(off);
    ui->pushButton_HV_OFF->setEnabled(!off);
}

bool ShiftRegister::GetHVPVmax() {
    uint32_t volts = 0;
    if (!ReadPlateauValue(*this, HVP_VMAX, QStringLiteral("Error getting HVP Vmax."), volts))
        return false;
    // The setting changes only after the device answered; a failed read leaves the old Vmax.
    settings.hvPlateau.Vmax = volts;
    return true;
}

bool ShiftRegister::GetHVPVmin() {
    uint32_t volts = 0;
    if (!ReadPlateauValue(*this, HVP_VMIN, QStringLiteral("Error getting HVP Vmin."), volts))
        return false;
    settings.hvPlateau.Vmin = volts;
    return true;
}

bool ShiftRegister::GetHVPVstep() {
    uint32_t volts = 0;
    if (!ReadPlateauValue(*this, HVP_VSTEP, QStringLiteral("Error getting HVP Vstep."), volts))
        return false;
    settings.hvPlateau.Vstep = volts;
    return true;
}

bool ShiftRegister::GetHVPDelay() {
    uint32_t milliseconds = 0;
    if (!ReadPlateauValue(*this, HVP_DELAY, QStringLiteral("Error getting HVP delay."),
                          milliseconds))
        return false;
    // Truncated to whole seconds: 2500 ms gives a Wait of 2.
    settings.hvPlateau.Wait = milliseconds / kMillisecondsPerSecond;
    return true;
}

bool ShiftRegister::GetHVPMTime() {
    uint32_t seconds = 0;
    if (!ReadPlateauValue(*this, HVP_MTIME, QStringLiteral("Error getting HVP MTime."), seconds))
        return false;
    // MTime comes from the device in seconds and is kept as read, unlike the delay.
    settings.hvPlateau.MTime = seconds;
    return true;
}

bool ShiftRegister::GetHVPChEnable() {
    uint32_t mask = 0;
    if (!ReadPlateauValue(*this, HVP_CHANNELS, QStringLiteral("Error getting HVP Ch Enable."),
                          mask))
        return false;
    settings.hvPlateau.channelMask = mask;
    return true;
}

void ShiftRegister::SetHVPVmax(int volts) {
    const uint32_t value = static_cast<uint32_t>(volts);
    // settings.hvPlateau follows the device: it takes the value only once the device accepted it,
    // so a refused write leaves the old value.
    if (WritePlateauValue(*this, HVP_VMAX, value, QStringLiteral("Error setting HVP Vmax.")))
        settings.hvPlateau.Vmax = value;
}

void ShiftRegister::SetHVPVmin(int volts) {
    const uint32_t value = static_cast<uint32_t>(volts);
    if (WritePlateauValue(*this, HVP_VMIN, value, QStringLiteral("Error setting HVP Vmin.")))
        settings.hvPlateau.Vmin = value;
}

void ShiftRegister::SetHVPVstep(int volts) {
    const uint32_t value = static_cast<uint32_t>(volts);
    if (WritePlateauValue(*this, HVP_VSTEP, value, QStringLiteral("Error setting HVP Vstep.")))
        settings.hvPlateau.Vstep = value;
}

void ShiftRegister::SetHVPDelay(int milliseconds) {
    const uint32_t value = static_cast<uint32_t>(milliseconds);
    // The device gets the full milliseconds while Wait keeps whole seconds: 1999 ms gives a Wait
    // of 1.
    if (WritePlateauValue(*this, HVP_DELAY, value, QStringLiteral("Error setting HVP Delay.")))
        settings.hvPlateau.Wait = value / kMillisecondsPerSecond;
}

void ShiftRegister::SetHVPMTime(int seconds) {
    const uint32_t value = static_cast<uint32_t>(seconds);
    if (WritePlateauValue(*this, HVP_MTIME, value, QStringLiteral("Error setting HVP MTime.")))
        settings.hvPlateau.MTime = value;
}

void ShiftRegister::SetHVPChEnable(int mask) {
    // The mask's 32 bits pass through the int unchanged.
    const uint32_t value = static_cast<uint32_t>(mask);
    // For example, -1 arrives as 0xFFFFFFFF, with every channel bit set.
    if (WritePlateauValue(*this, HVP_CHANNELS, value,
                          QStringLiteral("Error setting HVP Ch Enable.")))
        settings.hvPlateau.channelMask = value;
}
