// The window's high- and low-voltage supply commands against the simulated device: what reaches
// the device and the window, the switch and reset commands, read-back, the failure report, the
// busy flag and widget guard, and the coloured indicators.
#include "QUORSRZ4410.h"
#include "shiftregister.h"
#include "support/connectedwindow.h"
#include "support/loopbackaddress.h"
#include "support/simulateddevice.h"
#include "support/windowfixture.h"
#include "ui_shiftregister.h"

#include <QPushButton>

#include <functional>
#include <memory>
#include <optional>

namespace {

using WindowAction = std::function<void(ShiftRegister&)>;

// The nine supply buttons, grouped HV, 5 V, 12 V; used to force them all on and to snapshot their
// states.
const char* const kSupplyButtons[] = {
    "pushButton_HV_ON",  "pushButton_HV_OFF",  "pushButton_HV_reset",
    "pushButton_5V_ON",  "pushButton_5V_OFF",  "pushButton_5V_RESET",
    "pushButton_12V_ON", "pushButton_12V_OFF", "pushButton_12V_RESET",
};

// Canned replies are built little-endian, unlike the big-endian request parameters the tests
// compare.
std::vector<uint8_t> LittleEndian32(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// Looks a button up by object name; a missing name is reported as a failure of the current test,
// with the name.
QPushButton* Button(ShiftRegister& w, const char* name) {
    auto* button = w.findChild<QPushButton*>(QLatin1String(name));
    EXPECT_NE(button, nullptr) << name;
    return button;
}

// A button's own enabled state: the supply tabs around it stay disabled without a connection.
bool Enabled(ShiftRegister& w, const char* name) {
    // WA_ForceDisabled is set only by the button's own setEnabled(false), while isEnabled would
    // also report false because the parent tabs are disabled.
    return !Button(w, name)->testAttribute(Qt::WA_ForceDisabled);
}

// Forces every supply button on, so a later check can tell which one a command turned off.
void EnableSupplyButtons(ShiftRegister& w) {
    for (const char* name : kSupplyButtons)
        Button(w, name)->setEnabled(true);
}

// Everything a supply operation may store or show, to prove that a failure changed none of it.
QStringList SupplyState(ShiftRegister& w) {
    // Session readings, plateau settings, spin boxes, LV line edits and each button's own state,
    // written as text so that two snapshots compare in one EXPECT_EQ and print readably on
    // failure.
    const DeviceSession& s = w.liveSession;
    const HVPlateauSettings& p = w.settings.hvPlateau;
    QStringList state{
        QString("vSet %1 vMon %2 iMon %3 vRamp %4 hv %5")
            .arg(s.vSet)
            .arg(s.vMon)
            .arg(s.iMon)
            .arg(s.vRamp)
            .arg(s.hvStatusText),
        QString("plateau %1 %2 %3 %4 %5 %6")
            .arg(p.Vmin)
            .arg(p.Vmax)
            .arg(p.Vstep)
            .arg(p.MTime)
            .arg(p.Wait)
            .arg(p.channelMask),
        QString("spin %1 %2").arg(w.ui->spinBox_vset->value()).arg(w.ui->spinBox_ramp->value()),
        QString("lv %1|%2|%3|%4|%5")
            .arg(w.ui->lineEdit_5V_status->text(), w.ui->lineEdit_12V_status->text(),
                 w.ui->lineEdit_5V_Mon->text(), w.ui->lineEdit_12V_Mon->text(),
                 w.ui->lineEdit_acq_error->text()),
    };
    for (const char* name : kSupplyButtons)
        state << QString("%1 %2").arg(name).arg(Enabled(w, name));
    return state;
}

class SupplyCommandsTest : public WindowTest {
  protected:
    void TearDown() override {
        // The window took the device over; close it here so no library slot outlives the test.
        if (window && window->deviceConnected) {
            QUORSR_CloseDevice(window->liveSession.handle);
            // Cleared so the window is not left marked connected to a handle already closed while
            // it is destroyed.
            window->deviceConnected = 0;
        }
        // The window goes before the simulator it talks to.
        window.reset();
        device.reset();
    }

    // A window connected to a simulator of its own; the requests so far are forgotten.
    void Connect(const std::string& address) {
        device = std::make_unique<SimulatedDevice>(address);
        ASSERT_TRUE(device->Started());
        ASSERT_EQ(device->Open(), 0);
        window = std::make_unique<ShiftRegister>();
        ConnectWindow(*window, *device);
        // Requests made while connecting are dropped, so each test sees only its own.
        Sim().ClearRequests();
    }

    devsim::Simulator& Sim() { return *device->simulator; }

    // The simulator's requests with one code, in the order they arrived.
    std::vector<devsim::Request> RequestsWithCode(uint16_t code) {
        std::vector<devsim::Request> found;
        for (const devsim::Request& request : Sim().Requests())
            if (request.code == code)
                found.push_back(request);
        return found;
    }

    // The log without the time of each line.
    QStringList Lines() const {
        QStringList lines;
        // Each line is cut after its first ')', the end of the time prefix; a line without one
        // stays whole, because indexOf gives -1 and mid(0) returns everything.
        for (const QString& line : LogLines())
            lines << line.mid(line.indexOf(')') + 1);
        return lines;
    }

    QString LastLine() const {
        const QStringList lines = Lines();
        // An empty QString when nothing was logged.
        return lines.isEmpty() ? QString() : lines.last();
    }

    std::unique_ptr<SimulatedDevice> device;
    std::unique_ptr<ShiftRegister> window;
};

// Every HV setter, from the widget or call the operator reaches it by, to the device.
TEST_F(SupplyCommandsTest, SettersSendTheValueAtItsWidthAndKeepIt) {
    struct Case {
        const char* name;
        WindowAction act;
        uint16_t code;
        std::vector<uint8_t> parameter; // channel text, then the value, big-endian
        uint16_t readCode;
        uint32_t deviceValue;
        std::function<bool(ShiftRegister&)> kept;
    };
    // Channel setters send the channel text '0' and then the value's bytes big-endian (1500 is 05
    // DC, 1201 is 04 B1); plateau setters send four big-endian bytes with no channel. Each read
    // code is the set code minus one. A 2500 ms plateau delay is sent whole but kept in whole
    // seconds, 2.
    const Case cases[] = {
        {"vset spin box",
         [](ShiftRegister& w) { w.ui->spinBox_vset->setValue(1500); },
         18,
         {'0', 0, 0x05, 0xDC},
         17,
         1500,
         [](ShiftRegister&) { return true; }},
        {"vset from the plateau tool",
         [](ShiftRegister& w) { w.HVPlateauVSet(1201); },
         18,
         {'0', 0, 0x04, 0xB1},
         17,
         1201,
         [](ShiftRegister& w) { return w.ui->spinBox_vset->value() == 1201; }},
        {"ramp spin box",
         [](ShiftRegister& w) { w.ui->spinBox_ramp->setValue(30); },
         51,
         {'0', 0, 0, 30},
         50,
         30,
         [](ShiftRegister&) { return true; }},
        {"ramp call",
         [](ShiftRegister& w) { w.SetVRamp(0, 45); },
         51,
         {'0', 0, 0, 45},
         50,
         45,
         [](ShiftRegister&) { return true; }},
        {"plateau Vmax",
         [](ShiftRegister& w) { w.SetHVPVmax(1800); },
         99,
         {0, 0, 0x07, 0x08},
         98,
         1800,
         [](ShiftRegister& w) { return w.settings.hvPlateau.Vmax == 1800; }},
        {"plateau Vmin",
         [](ShiftRegister& w) { w.SetHVPVmin(600); },
         101,
         {0, 0, 0x02, 0x58},
         100,
         600,
         [](ShiftRegister& w) { return w.settings.hvPlateau.Vmin == 600; }},
        {"plateau Vstep",
         [](ShiftRegister& w) { w.SetHVPVstep(50); },
         103,
         {0, 0, 0, 50},
         102,
         50,
         [](ShiftRegister& w) { return w.settings.hvPlateau.Vstep == 50; }},
        {"plateau delay",
         [](ShiftRegister& w) { w.SetHVPDelay(2500); },
         105,
         {0, 0, 0x09, 0xC4},
         104,
         2500,
         [](ShiftRegister& w) { return w.settings.hvPlateau.Wait == 2; }},
        {"plateau time",
         [](ShiftRegister& w) { w.SetHVPMTime(30); },
         109,
         {0, 0, 0, 30},
         108,
         30,
         [](ShiftRegister& w) { return w.settings.hvPlateau.MTime == 30; }},
        {"plateau channels",
         [](ShiftRegister& w) { w.SetHVPChEnable(static_cast<int>(0x8000000Fu)); },
         107,
         {0x80, 0, 0, 0x0F},
         106,
         0x8000000Fu,
         [](ShiftRegister& w) { return w.settings.hvPlateau.channelMask == 0x8000000Fu; }},
    };
    ASSERT_NO_FATAL_FAILURE(Connect(FreeLoopbackAddress()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim().ClearRequests();
        // Each setter must send exactly one request.
        c.act(*window);
        const auto requests = Sim().Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].code, c.code);
        EXPECT_EQ(requests[0].parameter, c.parameter);
        // The simulator stores what it was sent, read back under the paired code.
        EXPECT_EQ(Sim().StoredValue(c.readCode), c.deviceValue);
        EXPECT_TRUE(c.kept(*window));
        // The busy flag is down again once the setter returns.
        EXPECT_EQ(window->supplyCommandBusy, 0);
    }
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join(" | ").toStdString();
    // Setting a value writes no log line.
    EXPECT_TRUE(LogLines().isEmpty()) << LogLines().join(" | ").toStdString();
}

TEST_F(SupplyCommandsTest, SwitchAndResetCommandsActOnTheDeviceAndDisableTheirButton) {
    using Device = devsim::Simulator;
    // Reads a two-bit field of the LV word the simulator stores under 23 with 'v': shift 0 for 5
    // V, shift 2 for 12 V; 1 is on, 0 off, and 2 is what SetSupplyFault leaves.
    const auto lvField = [](Device& s, int shift) { return (s.StoredValue(23, 'v') >> shift) & 3; };
    struct Case {
        const char* name;
        std::function<void(ShiftRegister&, Device&)> prepare;
        WindowAction act;
        uint16_t code;
        std::vector<uint8_t> parameter;
        const char* logLine;
        const char* button;
        std::function<bool(Device&)> done;
    };
    const auto none = [](ShiftRegister&, Device&) {};
    // Switch parameters start with a state byte, 1 on and 0 off; HV adds the channel text and a
    // NUL; every reset sends code 73 with no parameter.
    const Case cases[] = {
        {"HV on",
         none,
         &ShiftRegister::HV_ON,
         19,
         {1, '0', 0},
         "[INFO]: [hv_cmds] HV switched On.",
         "pushButton_HV_ON",
         [](Device& s) { return (s.StoredValue(53) & 1) == 1; }},
        {"HV off",
         [](ShiftRegister& w, Device&) { w.HV_ON(); },
         &ShiftRegister::HV_OFF,
         19,
         {0, '0', 0},
         "[INFO]: [hv_cmds] HV switched Off.",
         "pushButton_HV_OFF",
         [](Device& s) { return (s.StoredValue(53) & 1) == 0; }},
        {"HV reset",
         [](ShiftRegister&, Device& s) { s.SetSupplyFault(devsim::Supply::HV, true); },
         &ShiftRegister::HV_Reset,
         73,
         {},
         "[INFO]: [hv_cmds] HV Reset ok.",
         "pushButton_HV_reset",
         [](Device& s) { return (s.StoredValue(54) & 2) == 0; }},
        {"5V on",
         none,
         &ShiftRegister::ADC5V_ON,
         70,
         {1},
         "[INFO]: [lv_cmds] LV 5V switched On.",
         "pushButton_5V_ON",
         [&](Device& s) { return lvField(s, 0) == 1; }},
        {"5V off",
         [](ShiftRegister& w, Device&) { w.ADC5V_ON(); },
         &ShiftRegister::ADC5V_OFF,
         70,
         {0},
         "[INFO]: [lv_cmds] ADC 5V LV switched Off.",
         "pushButton_5V_OFF",
         [&](Device& s) { return lvField(s, 0) == 0; }},
        {"5V reset",
         [](ShiftRegister&, Device& s) { s.SetSupplyFault(devsim::Supply::LV5, true); },
         &ShiftRegister::ADC5V_RESET,
         73,
         {},
         "[INFO]: [lv_cmds] ADC 5V LV Reset Ok.",
         "pushButton_5V_RESET",
         [&](Device& s) { return lvField(s, 0) != 2; }},
        {"12V on",
         none,
         &ShiftRegister::ADC12V_ON,
         71,
         {1},
         "[INFO]: [lv_cmds] LV 12V switched On.",
         "pushButton_12V_ON",
         [&](Device& s) { return lvField(s, 2) == 1; }},
        {"12V off",
         [](ShiftRegister& w, Device&) { w.ADC12V_ON(); },
         &ShiftRegister::ADC12V_OFF,
         71,
         {0},
         "[INFO]: [lv_cmds] ADC 12V LV switched Off.",
         "pushButton_12V_OFF",
         [&](Device& s) { return lvField(s, 2) == 0; }},
        {"12V reset",
         [](ShiftRegister&, Device& s) { s.SetSupplyFault(devsim::Supply::LV12, true); },
         &ShiftRegister::ADC12V_RESET,
         73,
         {},
         "[INFO]: [lv_cmds] ADC 12V LV Reset Ok.",
         "pushButton_12V_RESET",
         [&](Device& s) { return lvField(s, 2) != 2; }},
    };
    ASSERT_NO_FATAL_FAILURE(Connect(FreeLoopbackAddress()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the device in the opposite state first: on before an off, a fault before a reset.
        c.prepare(*window, Sim());
        // done must be false before the command, so its being true afterwards shows the command
        // changed the device.
        ASSERT_FALSE(c.done(Sim()));
        // All buttons are forced on, so the loop below can see that only the pressed one was
        // turned off.
        EnableSupplyButtons(*window);
        Sim().ClearRequests();

        c.act(*window);

        const auto requests = Sim().Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].code, c.code);
        EXPECT_EQ(requests[0].parameter, c.parameter);
        EXPECT_TRUE(c.done(Sim()));
        EXPECT_EQ(LastLine(), c.logLine);
        for (const char* name : kSupplyButtons)
            EXPECT_EQ(Enabled(*window, name), QLatin1String(name) != c.button) << name;
        EXPECT_EQ(window->supplyCommandBusy, 0);
    }
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join(" | ").toStdString();
}

TEST_F(SupplyCommandsTest, GettersReadBackIntoTheSessionAndWidgetsWithoutWritingBack) {
    struct Case {
        const char* name;
        uint16_t code; // canned reply of this code, or 0 for what the simulator holds
        uint32_t value;
        WindowAction act;
        std::function<bool(ShiftRegister&)> read;
    };
    // Readings are divided by a thousand: 2500 is 2.5, 1234 is 1.234, and -2500 sent as its 32-bit
    // two's complement reads -2.5, so the reply is taken as signed. LV monitors divide by a
    // thousand too (120 shows 0.12, 500 shows 0.5). A plateau delay keeps whole seconds, so 999 ms
    // gives 0. The supply-on cases switch each supply on, and the LV status case relies on both
    // being on by then.
    const Case cases[] = {
        {"vset", 17, 1750, [](ShiftRegister& w) { w.GetVSet(0); },
         [](ShiftRegister& w) {
             return w.liveSession.vSet == 1750 && w.ui->spinBox_vset->value() == 1750;
         }},
        {"ramp", 50, 40, [](ShiftRegister& w) { w.GetVRamp(0); },
         [](ShiftRegister& w) {
             return w.liveSession.vRamp == 40 && w.ui->spinBox_ramp->value() == 40;
         }},
        {"monitored voltage", 16, 2500, [](ShiftRegister& w) { w.GetVMon(0); },
         [](ShiftRegister& w) { return w.liveSession.vMon == 2.5; }},
        {"negative monitored voltage", 16, static_cast<uint32_t>(-2500),
         [](ShiftRegister& w) { w.GetVMon(0); },
         [](ShiftRegister& w) { return w.liveSession.vMon == -2.5; }},
        {"monitored current", 52, 1234, [](ShiftRegister& w) { w.GetIMon(0); },
         [](ShiftRegister& w) { return w.liveSession.iMon == 1.234; }},
        {"HV status", 0, 0, [](ShiftRegister& w) { w.GetHVStatus(0); },
         [](ShiftRegister& w) { return w.liveSession.hvStatusText == "OFF"; }},
        {"plateau Vmax", 98, 1900, &ShiftRegister::GetHVPVmax,
         [](ShiftRegister& w) { return w.settings.hvPlateau.Vmax == 1900; }},
        {"plateau Vmin", 100, 500, &ShiftRegister::GetHVPVmin,
         [](ShiftRegister& w) { return w.settings.hvPlateau.Vmin == 500; }},
        {"plateau Vstep", 102, 25, &ShiftRegister::GetHVPVstep,
         [](ShiftRegister& w) { return w.settings.hvPlateau.Vstep == 25; }},
        {"plateau delay", 104, 2500, &ShiftRegister::GetHVPDelay,
         [](ShiftRegister& w) { return w.settings.hvPlateau.Wait == 2; }},
        {"plateau delay under a second", 104, 999, &ShiftRegister::GetHVPDelay,
         [](ShiftRegister& w) { return w.settings.hvPlateau.Wait == 0; }},
        {"plateau time", 108, 60, &ShiftRegister::GetHVPMTime,
         [](ShiftRegister& w) { return w.settings.hvPlateau.MTime == 60; }},
        {"plateau channels", 106, 0xF000000Fu, &ShiftRegister::GetHVPChEnable,
         [](ShiftRegister& w) { return w.settings.hvPlateau.channelMask == 0xF000000Fu; }},
        {"5V monitor, supply on", 0, 0,
         [](ShiftRegister& w) {
             w.ADC5V_ON();
             w.GetADC5VMon();
         },
         [](ShiftRegister& w) { return w.ui->lineEdit_5V_Mon->text() == "5.01"; }},
        {"12V monitor, supply on", 0, 0,
         [](ShiftRegister& w) {
             w.ADC12V_ON();
             w.GetADC12VMon();
         },
         [](ShiftRegister& w) { return w.ui->lineEdit_12V_Mon->text() == "12.02"; }},
        {"12V monitor", 23, 120, &ShiftRegister::GetADC12VMon,
         [](ShiftRegister& w) { return w.ui->lineEdit_12V_Mon->text() == "0.12"; }},
        {"5V monitor", 23, 500, &ShiftRegister::GetADC5VMon,
         [](ShiftRegister& w) { return w.ui->lineEdit_5V_Mon->text() == "0.5"; }},
        {"LV status", 0, 0, &ShiftRegister::GetLVStatus,
         [](ShiftRegister& w) {
             return w.ui->lineEdit_5V_status->text() == "ON" &&
                    w.ui->lineEdit_12V_status->text() == "ON";
         }},
    };
    ASSERT_NO_FATAL_FAILURE(Connect(FreeLoopbackAddress()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.code != 0)
            Sim().SetReply(c.code, LittleEndian32(c.value));
        Sim().ClearRequests();
        c.act(*window);
        if (c.code != 0)
            Sim().ClearReply(c.code);
        EXPECT_TRUE(c.read(*window));
        // A value read into a spin box is not sent back to the device.
        EXPECT_TRUE(RequestsWithCode(18).empty());
        EXPECT_TRUE(RequestsWithCode(51).empty());
        // The guard is lowered again once the read has filled the widgets.
        EXPECT_EQ(window->updatingWidgets, 0);
        EXPECT_EQ(window->supplyCommandBusy, 0);
    }
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join(" | ").toStdString();
}

// One failure report per operation: the box, the log line, the flags while the box is open and
// after it, and nothing else changed.
TEST_F(SupplyCommandsTest, FailuresAreReportedWithTheFlagsHeldThroughTheBoxAndNothingChanged) {
    struct Case {
        WindowAction act;
        int16_t deviceStatus; // injected into the next reply; 0: none
        QString sentence;
        int code;
        QString codeText;
        const char* tag;
        bool busy;    // supplyCommandBusy while the box is open
        bool guarded; // updatingWidgets while the box is open
        bool sent = true;
    };
    // The report carries the code the table lists, which for some statuses differs from the one
    // injected: -37 shows as -32, -21 as -10 with no text, -6 as -26. busy is held through the box
    // for switches, resets and change slots; the guard is held only for the vset and ramp reads,
    // which write spin boxes.
    const Case cases[] = {
        {[](ShiftRegister& w) { w.GetVSet(0); }, -37, "Error getting VSet V value.", -32,
         "Invalid command argument", "hv_cmds", false, true},
        {[](ShiftRegister& w) { w.SetVSet(0, 1500); }, -12, "Error setting vset.", -12,
         "Invalid parameter", "hv_cmds", false, false},
        {[](ShiftRegister& w) { w.GetVMon(0); }, -24, "Error getting VMON value.", -24,
         "Error: not allowed for this device operating mode", "hv_cmds", false, false},
        {[](ShiftRegister& w) { w.GetIMon(0); }, -21, "Error getting IMON value.", -10, "",
         "hv_cmds", false, false},
        {[](ShiftRegister& w) { w.GetVRamp(0); }, -6, "Error getting Ramp V value.", -26,
         "Error handling command: acquisition is on", "hv_cmds", false, true},
        {[](ShiftRegister& w) { w.SetVRamp(0, 20); }, -37, "Error setting Ramp V value.", -32,
         "Invalid command argument", "hv_cmds", false, false},
        // A ramp that does not fit its 16 bits is refused before anything is sent.
        {[](ShiftRegister& w) { w.SetVRamp(0, 65536 + 20); }, 0, "Error setting Ramp V value.", -13,
         "Invalid value", "hv_cmds", false, false, false},
        {[](ShiftRegister& w) { w.GetHVStatus(0); }, -12, "Error getting HV Status.", -12,
         "Invalid parameter", "hv_cmds", false, false},
        {[](ShiftRegister& w) { w.VSetChanged(1500); }, -37, "Error setting vset.", -32,
         "Invalid command argument", "hv_cmds", true, false},
        // The device's own refusal: its ramp goes up to 50.
        {[](ShiftRegister& w) { w.VRampChanged(60); }, 0, "Error setting Ramp V value.", -32,
         "Invalid command argument", "hv_cmds", true, false},
        {&ShiftRegister::HV_ON, -24, "Error switching HV on.", -24,
         "Error: not allowed for this device operating mode", "hv_cmds", true, false},
        {&ShiftRegister::HV_OFF, -12, "Error switching HV off.", -12, "Invalid parameter",
         "hv_cmds", true, false},
        {&ShiftRegister::HV_Reset, -37, "Error resetting HV channel.", -32,
         "Invalid command argument", "hv_cmds", true, false},
        {&ShiftRegister::GetHVPVmax, -12, "Error getting HVP Vmax.", -12, "Invalid parameter",
         "hv_cmds", false, false},
        {&ShiftRegister::GetHVPVmin, -12, "Error getting HVP Vmin.", -12, "Invalid parameter",
         "hv_cmds", false, false},
        {&ShiftRegister::GetHVPVstep, -12, "Error getting HVP Vstep.", -12, "Invalid parameter",
         "hv_cmds", false, false},
        {&ShiftRegister::GetHVPDelay, -12, "Error getting HVP delay.", -12, "Invalid parameter",
         "hv_cmds", false, false},
        {&ShiftRegister::GetHVPMTime, -12, "Error getting HVP MTime.", -12, "Invalid parameter",
         "hv_cmds", false, false},
        {&ShiftRegister::GetHVPChEnable, -12, "Error getting HVP Ch Enable.", -12,
         "Invalid parameter", "hv_cmds", false, false},
        {[](ShiftRegister& w) { w.SetHVPVmax(1800); }, -37, "Error setting HVP Vmax.", -32,
         "Invalid command argument", "hv_cmds", false, false},
        {[](ShiftRegister& w) { w.SetHVPVmin(600); }, -37, "Error setting HVP Vmin.", -32,
         "Invalid command argument", "hv_cmds", false, false},
        {[](ShiftRegister& w) { w.SetHVPVstep(50); }, -37, "Error setting HVP Vstep.", -32,
         "Invalid command argument", "hv_cmds", false, false},
        {[](ShiftRegister& w) { w.SetHVPDelay(2500); }, -37, "Error setting HVP Delay.", -32,
         "Invalid command argument", "hv_cmds", false, false},
        {[](ShiftRegister& w) { w.SetHVPMTime(30); }, -37, "Error setting HVP MTime.", -32,
         "Invalid command argument", "hv_cmds", false, false},
        {[](ShiftRegister& w) { w.SetHVPChEnable(3); }, -37, "Error setting HVP Ch Enable.", -32,
         "Invalid command argument", "hv_cmds", false, false},
        {&ShiftRegister::ADC5V_ON, -24, "Error switching LV 5V on.", -24,
         "Error: not allowed for this device operating mode", "lv_cmds", true, false},
        {&ShiftRegister::ADC5V_OFF, -12, "Error switching 5V Power Supply off.", -12,
         "Invalid parameter", "lv_cmds", true, false},
        {&ShiftRegister::ADC5V_RESET, -37, "Error resetting 5V Power Supply on.", -32,
         "Invalid command argument", "lv_cmds", true, false},
        {&ShiftRegister::ADC12V_ON, -21, "Error switching LV 12V on.", -10, "", "lv_cmds", true,
         false},
        {&ShiftRegister::ADC12V_OFF, -6, "Error switching 12V Power Supply off.", -26,
         "Error handling command: acquisition is on", "lv_cmds", true, false},
        {&ShiftRegister::ADC12V_RESET, -37, "Error resetting 12V Power Supply on.", -32,
         "Invalid command argument", "lv_cmds", true, false},
        {&ShiftRegister::GetLVStatus, -12, "Error getting LV status.", -12, "Invalid parameter",
         "lv_cmds", false, false},
        {&ShiftRegister::GetADC5VMon, -12, "Error getting ADC 5V MON value.", -12,
         "Invalid parameter", "lv_cmds", false, false},
        {&ShiftRegister::GetADC12VMon, -24, "Error getting ADC 12V MON value.", -24,
         "Error: not allowed for this device operating mode", "lv_cmds", false, false},
    };
    ASSERT_NO_FATAL_FAILURE(Connect(FreeLoopbackAddress()));
    // The flags as they were when the box opened; empty if no box opened.
    std::optional<std::pair<int, int>> flagsWhileOpen;
    prompts.whileBoxOpen = [&](const ScriptedPrompts::Asked&) {
        flagsWhileOpen = {window->supplyCommandBusy, window->updatingWidgets};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sentence.toStdString());
        EnableSupplyButtons(*window);
        // The snapshot is taken after the buttons are forced on, so it covers them as well.
        const QStringList before = SupplyState(*window);
        prompts.boxes.clear();
        flagsWhileOpen.reset();
        Sim().ClearRequests();
        if (c.deviceStatus != 0)
            Sim().InjectFault({devsim::FaultKind::Status, devsim::kAnyCode, 0, c.deviceStatus});

        c.act(*window);

        // The oversized ramp fails before anything is sent, so it expects no request.
        EXPECT_EQ(Sim().Requests().size(), c.sent ? 1u : 0u);
        ASSERT_EQ(prompts.boxes.size(), 1u);
        EXPECT_EQ(prompts.boxes[0].icon, QMessageBox::Critical);
        EXPECT_EQ(prompts.boxes[0].title, "ShiftRegister error");
        EXPECT_EQ(prompts.boxes[0].text, QString("%1\n Device returned Error Code: %2 (%3)")
                                             .arg(c.sentence)
                                             .arg(c.code)
                                             .arg(c.codeText));
        // The log line carries the same code as the box, tagged hv_cmds or lv_cmds.
        EXPECT_EQ(LastLine(),
                  QString("[ERROR]: [%1] Device returned Error Code %2").arg(c.tag).arg(c.code));
        ASSERT_TRUE(flagsWhileOpen.has_value());
        EXPECT_EQ(flagsWhileOpen->first, c.busy ? 1 : 0);
        EXPECT_EQ(flagsWhileOpen->second, c.guarded ? 1 : 0);
        // Both flags are down once the box has closed.
        EXPECT_EQ(window->supplyCommandBusy, 0);
        EXPECT_EQ(window->updatingWidgets, 0);
        // Nothing stored or shown changed, buttons included.
        EXPECT_EQ(SupplyState(*window), before);
        // A supply failure keeps the connection, unlike the failed clock read.
        EXPECT_EQ(window->deviceConnected, 1);
    }
}

TEST_F(SupplyCommandsTest, ChangeSlotsKeepTheirGuards) {
    ASSERT_NO_FATAL_FAILURE(Connect(FreeLoopbackAddress()));
    ShiftRegister& w = *window;

    // A value the window itself writes into the spin boxes goes nowhere.
    w.updatingWidgets = 1;
    w.ui->spinBox_vset->setValue(1500);
    w.ui->spinBox_ramp->setValue(20);
    w.VSetChanged(1400);
    EXPECT_EQ(w.supplyCommandBusy, 0);
    w.updatingWidgets = 0;
    EXPECT_TRUE(Sim().Requests().empty());

    // The plateau tool asking for the voltage already shown sends nothing; another one is sent.
    w.HVPlateauVSet(1500);
    EXPECT_TRUE(Sim().Requests().empty());
    w.HVPlateauVSet(1600);
    ASSERT_EQ(RequestsWithCode(18).size(), 1u);
    EXPECT_EQ(Sim().StoredValue(17), 1600u);

    // The 12 V indicator never touches the acquisition's error line.
    w.ui->lineEdit_acq_error->setText("previous");
    w.ui->lineEdit_12V_status->setText("OFF FAIL");
    EXPECT_EQ(w.ui->lineEdit_acq_error->text(), "previous");
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join(" | ").toStdString();
}

// Without a device no command goes out: the setters keep nothing, the switches change no
// button, and nothing asks the operator; what was held back is only logged.
TEST_F(SupplyCommandsTest, WithoutADeviceNothingIsSentAndNothingIsShown) {
    // A window that was never connected.
    ShiftRegister w;
    const QStringList before = SupplyState(w);
    w.SetVSet(0, 1500);
    w.SetVRamp(0, 20);
    // 70000 does not fit 16 bits; without a device even this is only logged, with no box.
    w.SetVRamp(0, 70000);
    w.SetHVPVmax(1800);
    w.SetHVPVmin(600);
    w.SetHVPVstep(50);
    w.SetHVPDelay(2500);
    w.SetHVPMTime(30);
    w.SetHVPChEnable(3);
    w.VSetChanged(1500);
    w.VRampChanged(20);
    w.ADC5V_ON();
    w.HV_OFF();
    w.GetLVStatus();
    EXPECT_EQ(SupplyState(w), before);
    EXPECT_EQ(w.supplyCommandBusy, 0);
    // The 5 V on button stays as it was, enabled.
    EXPECT_TRUE(Enabled(w, "pushButton_5V_ON"));
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join(" | ").toStdString();
    // Every log line is the notice that the command was held back.
    for (const QString& line : LogLines())
        EXPECT_TRUE(line.endsWith("Not sent: the connection is closed.")) << line.toStdString();
}

// The values index the style and colour arrays, Alarm first, so their order matters.
enum class Light { Alarm, Off, On };

TEST_F(SupplyCommandsTest, HVIndicatorFollowsTheStatusWord) {
    // The HV label's style sheets, in the order of Light.
    const QString styles[] = {
        "QLabel{background-color: red;border-color: red;border-width: 4px;border-style: "
        "solid;border-radius: 10px;margin:1px;padding:1px;}",
        "QLabel{background-color: grey;border-color: grey;border-width: 0px;border-style: "
        "solid;border-radius: 10px;margin:1px;padding:1px;}",
        "QLabel{background-color: rgb(46,249,113);border-color: rgb(46,249,113);border-width: "
        "4px;border-style: solid;border-radius: 10px;margin:1px;padding:1px;}",
    };
    struct Case {
        std::optional<uint32_t> word; // read from the device; none: the text is shown as it is
        const char* text;
        Light light;
    };
    // Word cases are read through GetHVStatus; the text-only cases show the indicator matches
    // texts exactly, so OVV alarms while lower-case ovc and Off count as on.
    const Case cases[] = {
        {0x0, "OFF", Light::Off},         {0x1, "ON", Light::On},
        {0x3, "RampUp", Light::On},       {0x5, "RampDown", Light::On},
        {0x9, "OVC", Light::Alarm},       {0x209, "OVC", Light::Alarm},
        {0x201, "OVT", Light::Alarm},     {0x101, "T Warning", Light::On},
        {0x400, "Inhibit", Light::Alarm}, {0x41, "MaxV", Light::Alarm},
        {0x801, "SettingUp", Light::On},  {std::nullopt, "OVV", Light::Alarm},
        {std::nullopt, "ovc", Light::On}, {std::nullopt, "Off", Light::On},
    };
    ASSERT_NO_FATAL_FAILURE(Connect(FreeLoopbackAddress()));
    ShiftRegister& w = *window;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QString text = c.text;
        if (c.word) {
            Sim().SetReply(53, LittleEndian32(*c.word));
            w.GetHVStatus(0);
            // The status text the read produced is what gets shown.
            text = w.liveSession.hvStatusText;
            EXPECT_EQ(text, c.text);
        }
        // Cleared first so that setting the same text as before still counts as a change.
        w.ui->lineEdit_HV_status->clear();
        w.ui->lineEdit_HV_status->setText(text);
        EXPECT_EQ(w.ui->label_hv_status->styleSheet(), styles[static_cast<int>(c.light)]);
        // Reset is enabled only on an alarm, on only while off, and off in every other state.
        EXPECT_EQ(Enabled(w, "pushButton_HV_reset"), c.light == Light::Alarm);
        EXPECT_EQ(Enabled(w, "pushButton_HV_ON"), c.light == Light::Off);
        EXPECT_EQ(Enabled(w, "pushButton_HV_OFF"), c.light != Light::Off);
    }
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join(" | ").toStdString();
}

TEST_F(SupplyCommandsTest, LVIndicatorsFollowTheStatusWordFailureFirst) {
    struct Case {
        uint32_t word;
        uint8_t fail5V;
        uint8_t fail12V;
        uint8_t operatingMode;
        const char* text5V;
        const char* text12V;
        Light light5V; // Alarm: failed
        Light light12V;
        const char* acqError;
    };
    // A session fail flag wins over the word: word 1 with fail5V shows OFF FAIL. The acquisition
    // error line gets Low Voltage Fail! only for a 5 V failure in operating mode 0; mode 1 and any
    // 12 V failure leave previous.
    const Case cases[] = {
        {0x0, 0, 0, 0, "OFF", "OFF", Light::Off, Light::Off, ""},
        {0x1, 0, 0, 0, "ON", "OFF", Light::On, Light::Off, ""},
        {0x2, 0, 0, 0, "ON FAIL", "OFF", Light::Alarm, Light::Off, "Low Voltage Fail!"},
        {0x2, 0, 0, 1, "ON FAIL", "OFF", Light::Alarm, Light::Off, "previous"},
        {0x3, 0, 0, 0, "OFF FAIL", "OFF", Light::Alarm, Light::Off, "Low Voltage Fail!"},
        {0x1, 1, 0, 0, "OFF FAIL", "OFF", Light::Alarm, Light::Off, "Low Voltage Fail!"},
        {0x5, 0, 0, 0, "ON", "ON", Light::On, Light::On, ""},
        {0x9, 0, 0, 0, "ON", "ON FAIL", Light::On, Light::Alarm, ""},
        {0xC, 0, 0, 1, "OFF", "OFF FAIL", Light::Off, Light::Alarm, ""},
        {0x4, 0, 1, 2, "OFF", "OFF FAIL", Light::Off, Light::Alarm, ""},
    };
    // Text colours in the order of Light.
    const QColor colours[] = {Qt::red, Qt::gray, Qt::green};
    struct Supply {
        QLineEdit* status;
        const char* on;
        const char* off;
        const char* reset;
    };
    ASSERT_NO_FATAL_FAILURE(Connect(FreeLoopbackAddress()));
    ShiftRegister& w = *window;
    const Supply supplies[] = {
        {w.ui->lineEdit_5V_status, "pushButton_5V_ON", "pushButton_5V_OFF", "pushButton_5V_RESET"},
        {w.ui->lineEdit_12V_status, "pushButton_12V_ON", "pushButton_12V_OFF",
         "pushButton_12V_RESET"},
    };
    // Checks the text colour in all three palette groups, that Base keeps its default, and which
    // of the supply's three buttons is enabled.
    const auto expectShown = [&](const Supply& supply, Light light) {
        const QPalette palette = supply.status->palette();
        for (QPalette::ColorGroup group :
             {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            EXPECT_EQ(palette.color(group, QPalette::Text), colours[static_cast<int>(light)]);
            // Only the text colour differs from a default palette.
            EXPECT_EQ(palette.color(group, QPalette::Base),
                      QPalette().color(group, QPalette::Base));
        }
        EXPECT_EQ(Enabled(w, supply.on), light == Light::Off);
        EXPECT_EQ(Enabled(w, supply.off), light == Light::On);
        EXPECT_EQ(Enabled(w, supply.reset), light == Light::Alarm);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString("word %1 mode %2").arg(c.word).arg(c.operatingMode).toStdString());
        // Both status lines are cleared so a repeated text still counts as a change.
        for (const Supply& supply : supplies)
            supply.status->clear();
        w.settings.operatingMode = c.operatingMode;
        w.liveSession.fail5V = c.fail5V;
        w.liveSession.fail12V = c.fail12V;
        // A known value shows which cases write the acquisition error line.
        w.ui->lineEdit_acq_error->setText("previous");
        Sim().SetReply(23, LittleEndian32(c.word));

        // Reads the canned word and writes both status lines, their colours and buttons.
        w.GetLVStatus();

        EXPECT_EQ(w.ui->lineEdit_5V_status->text(), c.text5V);
        EXPECT_EQ(w.ui->lineEdit_12V_status->text(), c.text12V);
        expectShown(supplies[0], c.light5V);
        expectShown(supplies[1], c.light12V);
        EXPECT_EQ(w.ui->lineEdit_acq_error->text(), c.acqError);
    }

    // ON in lower case is neither a failure nor on.
    w.ui->lineEdit_5V_status->setText("on");
    expectShown(supplies[0], Light::Off);
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join(" | ").toStdString();
}

} // namespace
