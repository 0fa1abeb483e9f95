// The main window's device commands against the simulator: what the device receives, what is
// read back into the records and widgets, the guard that keeps the change slots quiet, the one
// failure report (and the failures that close the connection), the setters that run without a
// device, values that do not fit their field, and the results read in each operating mode.
#include "QUORSRZ4410.h"
#include "shiftregister.h"
#include "support/connectedwindow.h"
#include "support/loopbackaddress.h"
#include "support/simulateddevice.h"
#include "support/windowfixture.h"
#include "support/wirebytes.h"
#include "ui_shiftregister.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using WindowAction = std::function<void(ShiftRegister&)>;

// Drives a ShiftRegister window connected to a simulated device of its own through table-driven
// cases. Each case pairs an action with what the simulator last received, the records and widgets
// afterwards, the log entries appended and any message box opened. The fixture spies on every
// value widget's change signal to record updatingWidgets at each write, and records the guard and
// the connection state whenever a box opens. Cases share one window, so each loop clears its
// observations and counts log entries before acting, and canned simulator replies are cleared
// after each run so that later cases see the device's own answers. Snapshots of records and
// widgets taken around a failing call show that it changed nothing.
Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Widget, and the value of updatingWidgets when it changed.
using Writes = std::vector<std::pair<QString, int>>;

// Each test builds one window and one simulator through Connect; writes, guardWhileBoxOpen and
// connectedWhileBoxOpen accumulate until ClearObservations, so every case loop clears them before
// it acts.
class WindowCommCmdsTest : public WindowTest {
  protected:
    // The library handle is closed only while the window still counts as connected. Tests that
    // close the handle themselves set deviceConnected to 0 first, so it is not closed a second
    // time here.
    ~WindowCommCmdsTest() override {
        if (window && window->deviceConnected)
            QUORSR_CloseDevice(window->liveSession.handle);
        // The window is released before the simulated device it was connected to.
        window.reset();
        device.reset();
    }

    // A window connected to a simulator of its own on `address`.
    void Connect(const std::string& address) {
        // The simulator must have started and opened a library handle before ConnectWindow hands
        // that handle to the window; a failed assertion ends Connect at that point.
        device = std::make_unique<SimulatedDevice>(address);
        ASSERT_TRUE(device->Started());
        ASSERT_EQ(device->Open(), QUORSR_OK);
        window = std::make_unique<ShiftRegister>();
        ConnectWindow(*window, *device);
        // As connecting leaves it: the window's operating mode is the device's.
        window->settings.operatingMode = Sim().GetIdentity().operatingMode;
        // The spies are attached after connecting, so widget writes made while connecting are not
        // recorded.
        SpyOnWidgets();
        // Runs while a scripted box is open. The values recorded here let the failure tests check
        // whether updatingWidgets was still raised and whether the connection was already closed
        // when the report appeared.
        prompts.whileBoxOpen = [this](const ScriptedPrompts::Asked&) {
            guardWhileBoxOpen.push_back(window->updatingWidgets);
            connectedWhileBoxOpen.push_back(window->deviceConnected);
        };
    }

    // Hands the window a new connection to the same simulator.
    void Reconnect() {
        // Opens a fresh handle on the same simulator and hands it to the existing window, so its
        // records and widgets carry over; used after a failure has closed the connection.
        ASSERT_EQ(device->Open(), QUORSR_OK);
        ConnectWindow(*window, *device);
    }

    // The simulator behind the device, used for canned replies, stored values and the record of
    // requests.
    devsim::Simulator& Sim() const { return *device->simulator; }
    Ui_ShiftRegister& Ui() { return *window->ui; }

    // Log entries without their time; a message's own line feeds stay within its entry.
    QStringList Entries() const {
        QStringList entries;
        // A line starting with "( " opens an entry, and everything after its first ')' is kept,
        // which drops the time. Any other line continues the previous entry, and lines before the
        // first entry are dropped. Example: "( t)[INFO]: x" followed by "y" gives the single entry
        // "[INFO]: x\ny".
        for (const QString& line : LogLines()) {
            if (line.startsWith("( "))
                entries << line.mid(line.indexOf(')') + 1);
            else if (!entries.isEmpty())
                entries.last() += '\n' + line;
        }
        return entries;
    }
    // Cases record Entries().size() before acting and pass it here, so only the entries their
    // action appended are compared.
    QStringList EntriesSince(int count) const { return Entries().mid(count); }

    // The bytes of the last request with this code that the simulator received, or nullopt when
    // none arrived since its requests were last cleared; Sent tests only that one arrived.
    std::optional<Bytes> LastParameter(uint16_t code) const { return device->LastParameter(code); }
    bool Sent(uint16_t code) const { return LastParameter(code).has_value(); }

    // Every change of the value widgets, with the guard at that moment.
    void SpyOnWidgets() {
        // The factory returns one slot per widget; the slot records the widget's object name and
        // the guard's value at the moment the signal fires, which shows whether the window raised
        // updatingWidgets around that write.
        auto spy = [this](QObject* widget) {
            return [this, widget] {
                writes.emplace_back(widget->objectName(), window->updatingWidgets);
            };
        };
        // Each connection uses the window as its context object, so the slots are dropped when the
        // window is destroyed. qOverload picks the int or double form of signals declared more
        // than once.
        ShiftRegister* w = window.get();
        for (QSpinBox* box : w->findChildren<QSpinBox*>())
            QObject::connect(box, qOverload<int>(&QSpinBox::valueChanged), w, spy(box));
        for (QDoubleSpinBox* box : w->findChildren<QDoubleSpinBox*>())
            QObject::connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), w, spy(box));
        for (QGroupBox* box : w->findChildren<QGroupBox*>())
            QObject::connect(box, &QGroupBox::toggled, w, spy(box));
        for (QRadioButton* button : w->findChildren<QRadioButton*>())
            QObject::connect(button, &QRadioButton::toggled, w, spy(button));
        for (QComboBox* box : w->findChildren<QComboBox*>())
            QObject::connect(box, qOverload<int>(&QComboBox::currentIndexChanged), w, spy(box));
        for (QLineEdit* edit : w->findChildren<QLineEdit*>())
            QObject::connect(edit, &QLineEdit::textChanged, w, spy(edit));
    }

    // Each expected widget changed, always with its expected guard.
    void ExpectWrites(const Writes& expected) const {
        // For each expected widget, every recorded write of it must carry the expected guard and
        // at least one write must exist. Widgets not listed are not checked at all.
        for (const auto& [name, guard] : expected) {
            bool seen = false;
            for (const auto& [written, guardThen] : writes) {
                if (written != name)
                    continue;
                seen = true;
                EXPECT_EQ(guardThen, guard) << name.toStdString();
            }
            EXPECT_TRUE(seen) << name.toStdString() << " not written";
        }
    }

    // The records and widgets a failed command must leave alone, one "name=value" each.
    QStringList Snapshot() const {
        const ShiftRegister& w = *window;
        const AcqSettings& s = w.settings;
        const DeviceSession& d = w.liveSession;
        const RunResults& r = w.results;
        QStringList state;
        // One name and value per record field; the atomic fields are read through load. This order
        // and the order of findChildren below give each entry the same position in both snapshots,
        // which Changes relies on.
        const std::pair<const char*, uint64_t> values[] = {
            {"operatingMode", s.operatingMode.load()},
            {"countingMode", s.countingMode},
            {"channelEnableMask", s.channelEnableMask},
            {"multiplicityBins", s.multiplicityBins},
            {"gate", s.gate},
            {"preDelay", s.preDelay},
            {"longDelay", s.longDelay},
            {"windowSpan", s.windowSpan},
            {"inputLevel03", s.inputLevel03},
            {"inputLevel47", s.inputLevel47},
            {"coincidenceMask", s.coincidenceMask},
            {"autoDeleteDays", s.autoDeleteDays},
            {"sdAccess", s.sdAccess},
            {"autoRestartTime", s.autoRestartTime},
            {"ntpEnable", s.ntpEnable},
            {"cycleTime", d.cycleTime},
            {"totalTime", d.totalTime},
            {"cycles", d.cycles},
            {"statusWord", d.statusWord},
            {"acquisitionStatus", d.acquisitionStatus.load()},
            {"errorWord1", d.errorWord1.load()},
            {"lvStatus", d.lvStatus},
            {"firmwareRevision", d.devInfo.firmwareRevision},
            {"fwMajor", d.fwMajor},
            {"deviceError", r.deviceError.load()},
            {"triggers", r.triggers},
            {"deviceMeasTime", r.deviceMeasTime},
            {"groupCounts[0]", r.groupCounts[0]},
        };
        // Each field becomes one "name=value" entry, so a difference names the field it is in.
        for (const auto& [name, value] : values)
            state << QString("%1=%2").arg(name).arg(value);
        state << "fwText=" + d.fwText;
        // Spin boxes are taken by their shown text, buttons by check state and by an explicit
        // disable on the widget itself (WA_ForceDisabled, not a disable inherited from a parent),
        // group boxes by check state, line edits by text and combo boxes by current index.
        for (QAbstractSpinBox* box : w.findChildren<QAbstractSpinBox*>())
            state << box->objectName() + "=" + box->text();
        for (QAbstractButton* button : w.findChildren<QAbstractButton*>())
            state << button->objectName() + (button->isChecked() ? " on" : " off") +
                         (button->testAttribute(Qt::WA_ForceDisabled) ? " disabled" : "");
        for (QGroupBox* box : w.findChildren<QGroupBox*>())
            state << box->objectName() + (box->isChecked() ? " on" : " off");
        for (QLineEdit* edit : w.findChildren<QLineEdit*>())
            state << edit->objectName() + "=" + edit->text();
        for (QComboBox* box : w.findChildren<QComboBox*>())
            state << box->objectName() + "=" + QString::number(box->currentIndex());
        return state;
    }

    // The entries of a snapshot that differ in another, as "before -> after".
    static QStringList Changes(const QStringList& before, const QStringList& after) {
        QStringList changes;
        // Compares position by position over the common length; entries present in only one
        // snapshot are not reported.
        for (int i = 0; i < std::min(before.size(), after.size()); ++i)
            if (before[i] != after[i])
                changes << before[i] + " -> " + after[i];
        return changes;
    }

    // One critical box with the report's text; its log line when `logged`.
    void ExpectFailureReport(const QString& boxText, int code, bool logged, int entriesBefore) {
        // A failure must open exactly one critical box with this title; when it does not, the
        // texts of the boxes are printed. The log line carries only the code, not the sentence
        // shown in the box.
        ASSERT_EQ(prompts.boxes.size(), 1u) << Joined(prompts.Texts());
        EXPECT_EQ(prompts.boxes[0].icon, QMessageBox::Critical);
        EXPECT_EQ(prompts.boxes[0].title, "ShiftRegister error");
        EXPECT_EQ(prompts.boxes[0].text, boxText);
        const QStringList added = EntriesSince(entriesBefore);
        // When `logged` is false the operation must append no entry at all.
        if (logged) {
            EXPECT_EQ(added,
                      QStringList{
                          QString("[ERROR]: [comm_cmds] Device returned Error Code %1").arg(code)});
        } else {
            EXPECT_TRUE(added.isEmpty()) << Joined(added);
        }
    }

    // Resets everything the cases observe, including the simulator's record of requests, so
    // LastParameter and Sent see only the next action. Canned replies and the log are left as they
    // are.
    void ClearObservations() {
        prompts.boxes.clear();
        writes.clear();
        guardWhileBoxOpen.clear();
        connectedWhileBoxOpen.clear();
        Sim().ClearRequests();
    }

    // Owns the simulator; its handle is what Reconnect and the firmware test open anew.
    std::unique_ptr<SimulatedDevice> device;
    std::unique_ptr<ShiftRegister> window;
    // Each widget change since the last ClearObservations, as object name and guard value.
    std::vector<std::pair<QString, int>> writes;
    // updatingWidgets at each opening of a box.
    std::vector<int> guardWhileBoxOpen;
    // deviceConnected at each opening of a box.
    std::vector<int> connectedWhileBoxOpen;
};

// ---- Setting commands: the value the device received, the records, widgets and INFO line ----

TEST_F(WindowCommCmdsTest, SettersSendTheirValueAtItsWidthAndKeepIt) {
    // The cases run in order on one window and some build on earlier ones: the cycles case
    // multiplies the 2.3 s just set, and the window span cases use the gate and pre-delay set
    // before them.
    Connect(FreeLoopbackAddress());
    // run calls the setter; code and parameter name the request the simulator must last have
    // received; check reads the records afterwards; info is the only entry that may be logged;
    // writes lists the widgets that must change, each with its guard.
    struct Case {
        const char* name;
        WindowAction run;
        uint16_t code;   // of the request
        Bytes parameter; // as the device received it
        WindowAction check;
        QString info; // the entry logged; empty: none
        Writes writes;
    };
    const std::vector<Case> cases = {
        {"operating mode LIST",
         [](auto& w) { EXPECT_EQ(w.SetOperatingMode(2), 0); },
         28,
         {2},
         [](auto& w) { EXPECT_EQ(w.settings.operatingMode.load(), 2); },
         "",
         {}},
        {"operating mode UNATTENDED",
         [](auto& w) { EXPECT_EQ(w.SetOperatingMode(1), 0); },
         28,
         {1},
         [](auto& w) { EXPECT_EQ(w.settings.operatingMode.load(), 1); },
         "",
         {}},
        // 2.3 s is exactly 230,000,000 ticks, not one fewer.
        {"measurement time 2.3 s",
         [](auto& w) { w.SetMeasurementTime(23); },
         15,
         BE(23, 4),
         [](auto& w) {
             // 23 tenths of a second in ticks of 10 ns: 23 × 10,000,000 = 230,000,000.
             EXPECT_EQ(w.liveSession.cycleTime, 230'000'000u);
             EXPECT_EQ(w.liveSession.totalTime, 230'000'000u);
         },
         "[INFO]: [acquisition] New measurement time 2.3 s",
         {}},
        {"cycles",
         [](auto& w) { w.SetNumberOfCycles(3); },
         22,
         Cat({{'r'}, BE(3, 4)}),
         [](auto& w) {
             // The total is recomputed from the new count: 3 × 230,000,000 = 690,000,000.
             EXPECT_EQ(w.liveSession.cycles, 3u);
             EXPECT_EQ(w.liveSession.totalTime, 690'000'000u);
         },
         "[INFO]: [comm_cmds] New number of acquisition cycles 3",
         {}},
        {"measurement time 100.5 s",
         [](auto& w) { w.SetMeasurementTime(1005); },
         15,
         BE(1005, 4),
         [](auto& w) {
             // 1005 tenths × 10,000,000 = 10,050,000,000, which is beyond 32 bits; three cycles
             // give 30,150,000,000.
             EXPECT_EQ(w.liveSession.cycleTime, 10'050'000'000u);
             EXPECT_EQ(w.liveSession.totalTime, 30'150'000'000u);
         },
         "[INFO]: [acquisition] New measurement time 100.5 s",
         {}},
        // Counting modes travel as the device codes 1, 2, 4, 8.
        {"counting mode COINCIDENCE",
         [](auto& w) { w.SetCountingMode(1); },
         65,
         {2},
         [](auto& w) {
             // Mode index 1 travels as device code 2. The measurement time spin box is rewritten
             // under the guard with the 100.5 s set by the case before.
             EXPECT_EQ(w.settings.countingMode, 1u);
             EXPECT_DOUBLE_EQ(w.ui->doubleSpinBox_MTime->value(), 100.5);
         },
         "",
         {{"doubleSpinBox_MTime", 1}}},
        {"HV plateau counting",
         [](auto& w) {
             // The plateau's own time is set first, so the spin box can be seen to switch to it
             // (42) and, in the next case, back to 100.5 s. Plateau counting sends code 8 and
             // keeps mode 3; turning it off sends code 1 and keeps mode 0.
             w.settings.hvPlateau.MTime = 42;
             w.SetHVPlateauCounting(true);
         },
         65,
         {8},
         [](auto& w) {
             EXPECT_EQ(w.settings.countingMode, 3u);
             EXPECT_DOUBLE_EQ(w.ui->doubleSpinBox_MTime->value(), 42);
         },
         "",
         {{"doubleSpinBox_MTime", 1}}},
        {"HV plateau counting off",
         [](auto& w) { w.SetHVPlateauCounting(false); },
         65,
         {1},
         [](auto& w) {
             EXPECT_EQ(w.settings.countingMode, 0u);
             EXPECT_DOUBLE_EQ(w.ui->doubleSpinBox_MTime->value(), 100.5);
         },
         "",
         {{"doubleSpinBox_MTime", 1}}},
        {"channel enable mask",
         [](auto& w) { w.SetChannelEnableMask(0x0F); },
         22,
         Cat({{'e'}, BE(0x0F, 4)}),
         [](auto& w) {
             // The line edit shows the mask in lowercase hexadecimal and is written with the guard
             // down (0), unlike the spin boxes.
             EXPECT_EQ(w.settings.channelEnableMask, 0x0Fu);
             EXPECT_EQ(w.ui->lineEdit_EnableMask->text(), "f");
         },
         "",
         {{"lineEdit_EnableMask", 0}}},
        // A u16 value; the library widens it to the u32 of its request.
        {"multiplicity bins",
         [](auto& w) { w.SetMultiplicityBins(256); },
         31,
         BE(256, 4),
         [](auto& w) { EXPECT_EQ(w.settings.multiplicityBins, 256); },
         "[INFO]: [comm_cmds] New Number of multiplicity bins 256",
         {}},
        {"gate",
         [](auto& w) { w.SetGate(6500); },
         56,
         BE(6500, 4),
         [](auto& w) {
             // The window span is long delay + pre-delay + 2 × gate: 400,000 + 450 + 13,000 =
             // 413,450 with the delays as they stand here.
             EXPECT_EQ(w.settings.gate, 6500u);
             EXPECT_EQ(w.settings.windowSpan, 400000u + 450u + 2 * 6500u);
         },
         "[INFO]: [comm_cmds] New Gate 6500 x10ns",
         {}},
        {"pre-delay",
         [](auto& w) { w.SetPreDelay(500); },
         58,
         BE(500, 4),
         [](auto& w) {
             // Only the pre-delay term changes: 400,000 + 500 + 13,000 = 413,500.
             EXPECT_EQ(w.settings.preDelay, 500u);
             EXPECT_EQ(w.settings.windowSpan, 400000u + 500u + 2 * 6500u);
         },
         "[INFO]: [comm_cmds] New Pre Delay 500 x10ns",
         {}},
        // Microseconds as a u16, which the library sends as four times the value.
        {"long delay",
         [](auto& w) { w.SetLongDelay(3000); },
         33,
         BE(12000, 2),
         [](auto& w) {
             // 3000 µs is kept as 300,000 ticks of 10 ns, while the device gets 4 × 3000 = 12000
             // in two bytes; the span becomes 300,000 + 500 + 13,000 = 313,500.
             EXPECT_EQ(w.settings.longDelay, 300000u);
             EXPECT_EQ(w.settings.windowSpan, 300000u + 500u + 2 * 6500u);
         },
         "[INFO]: [comm_cmds] New Long Delay 300000 x10ns",
         {}},
        {"input level 1-4",
         [](auto& w) { w.SetInputLevel03(1500); },
         22,
         Cat({{'l'}, BE(1500, 4)}),
         [](auto& w) { EXPECT_EQ(w.settings.inputLevel03, 1500u); },
         "",
         {}},
        {"input level 5-8",
         [](auto& w) { w.SetInputLevel47(2500); },
         22,
         Cat({{'L'}, BE(2500, 4)}),
         [](auto& w) { EXPECT_EQ(w.settings.inputLevel47, 2500u); },
         "",
         {}},
        {"coincidence mask",
         [](auto& w) { w.SetCoincidenceEnableMask(0xA5); },
         66,
         BE(0xA5, 4),
         [](auto& w) {
             // Like the channel mask: lowercase hexadecimal, written with the guard at 0.
             EXPECT_EQ(w.settings.coincidenceMask, 0xA5u);
             EXPECT_EQ(w.ui->lineEdit_CCenable->text(), "a5");
         },
         "",
         {{"lineEdit_CCenable", 0}}},
        // One byte; nothing is kept.
        {"NTP on",
         [](auto& w) { w.SetNTPEnable(1); },
         92,
         {1},
         [](auto& w) { EXPECT_EQ(w.settings.ntpEnable, 0); },
         "",
         {}},
        {"NTP server",
         [](auto& w) { w.SetNTPServerIP("10.0.0.1"); },
         94,
         Text("10.0.0.1"),
         [](auto& w) { EXPECT_EQ(w.ui->lineEdit_NTP_IP->text(), "10.0.0.1"); },
         "",
         {}},
        {"file name prefix",
         [](auto& w) { w.SetRemoteFilenamePrefix("run_"); },
         60,
         Text("run_"),
         [](auto& w) { EXPECT_EQ(w.ui->lineEdit_remote_filename->text(), "run_"); },
         "",
         {}},
        {"files path",
         [](auto& w) { w.SetRemoteFilesPath("/data/z4410"); },
         111,
         Text("/data/z4410"),
         [](auto& w) { EXPECT_EQ(w.ui->lineEdit_files_path->text(), "/data/z4410"); },
         "",
         {}},
        {"clock",
         [](auto& w) { w.SetDeviceClockTime("250102030405"); },
         12,
         Cat({Text("250102030405"), {0}}),
         [](auto&) {},
         "",
         {}},
        {"automatic deletion",
         [](auto& w) { w.SetAutoDeleteDays(30); },
         74,
         BE(30, 2),
         [](auto& w) { EXPECT_EQ(w.settings.autoDeleteDays, 30); },
         "[INFO]: [comm_cmds] New Files storage max time 30 days",
         {}},
        {"automatic restart",
         [](auto& w) { w.SetAutoRestartTime(15); },
         89,
         BE(15, 4),
         [](auto& w) { EXPECT_EQ(w.settings.autoRestartTime, 15u); },
         "[INFO]: [comm_cmds] New Files auto restart time 15 minutes",
         {}},
        {"save configuration",
         [](auto& w) { w.SaveDeviceConfiguration(); },
         63,
         {},
         [](auto&) {},
         "",
         {}},
        {"NTP update", [](auto& w) { w.NTPUpdate(); }, 87, {}, [](auto&) {}, "", {}},
        {"clear memory", [](auto& w) { w.Clear_Memory(); }, 25, {}, [](auto&) {}, "", {}},
    };
    // Each case starts from cleared observations. A setter must leave the guard at 0 and open no
    // box, whether or not it writes widgets.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearObservations();
        const int before = Entries().size();
        c.run(*window);
        // The parameter is compared byte for byte, so the field's width and byte order are checked
        // as well as its value.
        EXPECT_EQ(LastParameter(c.code), std::optional<Bytes>(c.parameter));
        c.check(*window);
        EXPECT_EQ(EntriesSince(before), c.info.isEmpty() ? QStringList() : QStringList{c.info});
        ExpectWrites(c.writes);
        EXPECT_TRUE(prompts.boxes.empty()) << Joined(prompts.Texts());
        EXPECT_EQ(window->updatingWidgets, 0);
    }
    // The device took them.
    EXPECT_EQ(Sim().StoredValue(55), 6500u);
    // Like the gate under 55, each value is stored under the code its getter reads: 32 holds the
    // long delay as 12000 (4 × 3000), 30 holds the bins and 75 holds the days.
    EXPECT_EQ(Sim().StoredValue(32), 12000u);
    EXPECT_EQ(Sim().StoredValue(30), 256u);
    EXPECT_EQ(Sim().StoredValue(75), 30u);
}

// ---- Getters: read-back into records and widgets, and the guard while widgets are written ----

TEST_F(WindowCommCmdsTest, GettersReadBackIntoRecordsAndWidgetsUnderTheirGuard) {
    Connect(FreeLoopbackAddress());
    // code and value form the canned reply; prepare sets records before observations are cleared;
    // writes pairs each widget with the guard at its write; allGuarded also requires every
    // recorded write of the operation to have guard 1.
    struct Case {
        const char* name;
        uint16_t code; // canned reply of the device
        Bytes value;
        WindowAction prepare;
        WindowAction run;
        WindowAction check;
        Writes writes;           // widget and the guard at its write
        bool allGuarded = false; // every write of the operation happens under the guard
    };
    const auto none = [](auto&) {};
    const std::vector<Case> cases = {
        {"operating mode ATTENDED",
         27,
         {0},
         none,
         [](auto& w) { w.GetOperatingMode(); },
         [](auto& w) {
             // Device mode 0 checks the ATTENDED radio under the guard.
             EXPECT_EQ(w.settings.operatingMode.load(), 0);
             EXPECT_TRUE(w.ui->radioButton_att->isChecked());
         },
         {{"radioButton_att", 1}}},
        {"operating mode LIST",
         27,
         {2},
         none,
         [](auto& w) { w.GetOperatingMode(); },
         [](auto& w) {
             // Checking LIST unchecks ATTENDED, so both toggles are recorded, each with guard 1.
             EXPECT_EQ(w.settings.operatingMode.load(), 2);
             EXPECT_TRUE(w.ui->radioButton_list->isChecked());
             EXPECT_FALSE(w.ui->radioButton_att->isChecked());
         },
         {{"radioButton_att", 1}, {"radioButton_list", 1}}},
        {"operating mode unknown",
         27,
         {5},
         none,
         [](auto& w) { w.GetOperatingMode(); },
         [this](auto& w) {
             // An unknown mode is stored as received, but no radio changes and no widget is
             // written at all.
             EXPECT_EQ(w.settings.operatingMode.load(), 5);
             EXPECT_TRUE(w.ui->radioButton_list->isChecked()); // as it was
             EXPECT_TRUE(writes.empty());
         },
         {}},
        // Device code 8 is HV PLATEAU: neither coincidence nor multiplicity.
        {"counting mode HV PLATEAU",
         5,
         {8},
         none,
         [](auto& w) { w.GetCountingMode(); },
         [](auto& w) {
             // Device code 8 becomes mode 3, with both group boxes unchecked; group boxes are
             // written with the guard at 0.
             EXPECT_EQ(w.settings.countingMode, 3u);
             EXPECT_FALSE(w.ui->groupBox_Coinc->isChecked());
             EXPECT_FALSE(w.ui->groupBox_MultDistr->isChecked());
         },
         {{"groupBox_Coinc", 0}, {"groupBox_MultDistr", 0}}},
        {"counting mode COINCIDENCE",
         5,
         {2},
         none,
         [](auto& w) { w.GetCountingMode(); },
         [](auto& w) {
             // Code 2 becomes mode 1: only the coincidence box turns on, so only its toggle is
             // expected.
             EXPECT_EQ(w.settings.countingMode, 1u);
             EXPECT_TRUE(w.ui->groupBox_Coinc->isChecked());
             EXPECT_FALSE(w.ui->groupBox_MultDistr->isChecked());
         },
         {{"groupBox_Coinc", 0}}},
        {"counting mode MULTIPLICITY",
         5,
         {4},
         none,
         [](auto& w) { w.GetCountingMode(); },
         [](auto& w) {
             // Code 4 becomes mode 2. The coincidence box stays checked from the case before, so
             // only the distribution box toggles.
             EXPECT_EQ(w.settings.countingMode, 2u);
             EXPECT_TRUE(w.ui->groupBox_Coinc->isChecked());
             EXPECT_TRUE(w.ui->groupBox_MultDistr->isChecked());
         },
         {{"groupBox_MultDistr", 0}}},
        {"channel enable mask",
         23,
         LE(0xFF, 4),
         none,
         [](auto& w) { w.GetChannelEnableMask(); },
         [](auto& w) {
             // The mask read back is shown in lowercase hexadecimal, written with the guard at 0.
             EXPECT_EQ(w.settings.channelEnableMask, 0xFFu);
             EXPECT_EQ(w.ui->lineEdit_EnableMask->text(), "ff");
         },
         {{"lineEdit_EnableMask", 0}}},
        {"measurement time of cycles",
         14,
         LE(23, 4),
         [](auto& w) { w.liveSession.cycles = 3; },
         [](auto& w) { w.GetMeasurementTime(); },
         [](auto& w) {
             // 23 tenths with the prepared 3 cycles give 230,000,000 and 690,000,000 ticks; the
             // combo box takes index 1, the time shows 2.3 s and the cycle widgets stay enabled.
             EXPECT_EQ(w.liveSession.cycleTime, 230'000'000u);
             EXPECT_EQ(w.liveSession.totalTime, 690'000'000u);
             EXPECT_EQ(w.ui->comboBox_RunTime->currentIndex(), 1);
             EXPECT_DOUBLE_EQ(w.ui->doubleSpinBox_MTime->value(), 2.3);
             EXPECT_FALSE(w.ui->spinBox_NRuns->testAttribute(Qt::WA_ForceDisabled));
             EXPECT_FALSE(w.ui->label_10->testAttribute(Qt::WA_ForceDisabled));
         },
         {{"comboBox_RunTime", 1}, {"doubleSpinBox_MTime", 1}}},
        {"no time with cycles: one run until stopped",
         14,
         LE(0, 4),
         [](auto& w) { w.liveSession.cycles = 5; },
         [](auto& w) { w.GetMeasurementTime(); },
         [](auto& w) {
             // A zero time with cycles set selects index 0, a total of 0, and disables the cycle
             // and time widgets with their labels.
             EXPECT_EQ(w.liveSession.totalTime, 0u);
             EXPECT_EQ(w.ui->comboBox_RunTime->currentIndex(), 0);
             for (QWidget* widget :
                  {static_cast<QWidget*>(w.ui->spinBox_NRuns),
                   static_cast<QWidget*>(w.ui->doubleSpinBox_MTime),
                   static_cast<QWidget*>(w.ui->label_9), static_cast<QWidget*>(w.ui->label_10)})
                 EXPECT_TRUE(widget->testAttribute(Qt::WA_ForceDisabled))
                     << widget->objectName().toStdString();
         },
         {{"comboBox_RunTime", 1}, {"doubleSpinBox_MTime", 1}}},
        {"no time and no cycles",
         14,
         LE(0, 4),
         [](auto& w) { w.liveSession.cycles = 0; },
         [](auto& w) { w.GetMeasurementTime(); },
         [](auto& w) {
             // A zero time without cycles selects index 1 instead and leaves the time widgets
             // enabled.
             EXPECT_EQ(w.ui->comboBox_RunTime->currentIndex(), 1);
             EXPECT_FALSE(w.ui->doubleSpinBox_MTime->testAttribute(Qt::WA_ForceDisabled));
             EXPECT_FALSE(w.ui->label_9->testAttribute(Qt::WA_ForceDisabled));
         },
         {{"comboBox_RunTime", 1}}},
        // A whole measurement beyond the tick count stays the longest one, not a short one.
        {"measurement time beyond the tick count",
         14,
         LE(UINT32_MAX, 4),
         [](auto& w) { w.liveSession.cycles = 100000; },
         [](auto& w) { w.GetMeasurementTime(); },
         [](auto& w) {
             // UINT32_MAX tenths × 10,000,000 still fit 64 bits (about 4.3e16 ticks), but 100,000
             // cycles of that exceed UINT64_MAX, so the total saturates at it.
             EXPECT_EQ(w.liveSession.cycleTime, uint64_t{UINT32_MAX} * 10'000'000u);
             EXPECT_EQ(w.liveSession.totalTime, UINT64_MAX);
         },
         {}},
        {"cycles",
         23,
         LE(7, 4),
         [](auto& w) { w.liveSession.totalTime = 123; },
         [](auto& w) { w.GetNumberOfCycles(); },
         [](auto& w) {
             // Reading the cycles stores and shows them, all under the guard, without touching the
             // total time.
             EXPECT_EQ(w.liveSession.cycles, 7u);
             EXPECT_EQ(w.liveSession.totalTime, 123u); // not recomputed
             EXPECT_EQ(w.ui->spinBox_NRuns->value(), 7);
         },
         {{"spinBox_NRuns", 1}},
         true},
        {"multiplicity bins",
         30,
         LE(128, 2),
         none,
         [](auto& w) { w.GetMultiplicityBins(); },
         [](auto& w) {
             // The bins read back are kept and shown, all writes under the guard.
             EXPECT_EQ(w.settings.multiplicityBins, 128);
             EXPECT_EQ(w.ui->spinBox_MultBins->value(), 128);
         },
         {{"spinBox_MultBins", 1}},
         true},
        {"multiplicity bins beyond the histograms",
         30,
         LE(1000, 2),
         none,
         [](auto& w) { w.GetMultiplicityBins(); },
         [](auto& w) {
             // 1000 bins are more than the histograms hold: the record is clamped to
             // kMultiplicityBins, and the spin box shows 512.
             EXPECT_EQ(w.settings.multiplicityBins, kMultiplicityBins);
             EXPECT_EQ(w.ui->spinBox_MultBins->value(), 512);
         },
         {{"spinBox_MultBins", 1}},
         true},
        {"gate",
         55,
         LE(6500, 4),
         none,
         [](auto& w) { w.GetGate(); },
         [](auto& w) {
             // 6500 ticks × 10 ns show as 65 µs; the span is recomputed as in the setter test.
             EXPECT_EQ(w.settings.gate, 6500u);
             EXPECT_DOUBLE_EQ(w.ui->doubleSpinBox_Gate->value(), 65);
             EXPECT_EQ(w.settings.windowSpan, 400000u + 450u + 2 * 6500u);
         },
         {{"doubleSpinBox_Gate", 1}},
         true},
        {"pre-delay",
         57,
         LE(500, 4),
         none,
         [](auto& w) { w.GetPreDelay(); },
         [](auto& w) {
             // 500 ticks show as 5 µs, and the span takes the new pre-delay term.
             EXPECT_EQ(w.settings.preDelay, 500u);
             EXPECT_DOUBLE_EQ(w.ui->doubleSpinBox_Predelay->value(), 5);
             EXPECT_EQ(w.settings.windowSpan, 400000u + 500u + 2 * 6500u);
         },
         {{"doubleSpinBox_Predelay", 1}},
         true},
        // The device holds four times the microseconds.
        {"long delay",
         32,
         LE(12000, 2),
         none,
         [](auto& w) { w.GetLongDelay(); },
         [](auto& w) {
             // The device's 12000 is divided by four: 3000 µs shown and 3000 × 100 = 300,000 ticks
             // kept.
             EXPECT_EQ(w.settings.longDelay, 300000u);
             EXPECT_DOUBLE_EQ(w.ui->doubleSpinBox_Longdelay->value(), 3000);
             EXPECT_EQ(w.settings.windowSpan, 300000u + 500u + 2 * 6500u);
         },
         {{"doubleSpinBox_Longdelay", 1}},
         true},
        {"input level 1-4",
         23,
         LE(1500, 4),
         none,
         [](auto& w) { w.GetInputLevel03(); },
         [](auto& w) {
             // The stored level 1500 shows as 1.5, the value divided by 1000.
             EXPECT_EQ(w.settings.inputLevel03, 1500u);
             EXPECT_DOUBLE_EQ(w.ui->doubleSpinBox_TTL_03->value(), 1.5);
         },
         {{"doubleSpinBox_TTL_03", 1}}},
        {"input level 5-8",
         23,
         LE(2500, 4),
         none,
         [](auto& w) { w.GetInputLevel47(); },
         [](auto& w) {
             EXPECT_EQ(w.settings.inputLevel47, 2500u);
             EXPECT_DOUBLE_EQ(w.ui->doubleSpinBox_TTL_47->value(), 2.5);
         },
         {{"doubleSpinBox_TTL_47", 1}}},
        {"coincidence mask",
         67,
         LE(0xA5, 4),
         none,
         [](auto& w) { w.GetCoincidenceEnableMask(); },
         [](auto& w) {
             // Read back like the channel mask: lowercase hexadecimal, guard 0.
             EXPECT_EQ(w.settings.coincidenceMask, 0xA5u);
             EXPECT_EQ(w.ui->lineEdit_CCenable->text(), "a5");
         },
         {{"lineEdit_CCenable", 0}}},
        {"NTP on",
         91,
         {1},
         none,
         [](auto& w) { w.GetNTPEnable(); },
         [](auto& w) {
             // An enabled NTP reading checks its group box under the guard.
             EXPECT_EQ(w.settings.ntpEnable, 1);
             EXPECT_TRUE(w.ui->groupBox_NTP->isChecked());
         },
         {{"groupBox_NTP", 1}},
         true},
        {"automatic deletion after 30 days",
         75,
         LE(30, 2),
         none,
         [](auto& w) { w.GetAutoDeleteDays(); },
         [](auto& w) {
             // A nonzero day count checks the group box and shows the days.
             EXPECT_EQ(w.settings.autoDeleteDays, 30);
             EXPECT_TRUE(w.ui->groupBox_auto_delete->isChecked());
             EXPECT_EQ(w.ui->spinBox_file_age->value(), 30);
         },
         {{"groupBox_auto_delete", 1}, {"spinBox_file_age", 1}},
         true},
        {"no automatic deletion",
         75,
         LE(0, 2),
         none,
         [](auto& w) { w.GetAutoDeleteDays(); },
         [](auto& w) {
             // Zero days unchecks the group box, and the spin box shows 0.
             EXPECT_EQ(w.settings.autoDeleteDays, 0);
             EXPECT_FALSE(w.ui->groupBox_auto_delete->isChecked());
             EXPECT_EQ(w.ui->spinBox_file_age->value(), 0);
         },
         {{"groupBox_auto_delete", 1}, {"spinBox_file_age", 1}},
         true},
        {"automatic restart",
         90,
         LE(15, 4),
         none,
         [](auto& w) { w.GetAutoRestartTime(); },
         [](auto& w) {
             EXPECT_EQ(w.settings.autoRestartTime, 15u);
             EXPECT_EQ(w.ui->spinBox_auto_restart->value(), 15);
         },
         {{"spinBox_auto_restart", 1}},
         true},
        {"SD cards out of use",
         88,
         {0},
         none,
         [](auto& w) { w.GetSDAccessStatus(); },
         [](auto& w) {
             // Cards out of use: the eject button and the restart spin box are disabled, the use
             // button enabled. With no writes listed, allGuarded still requires any write made to
             // have guard 1.
             EXPECT_EQ(w.settings.sdAccess, 0);
             EXPECT_TRUE(w.ui->pushButton_eject_sd->testAttribute(Qt::WA_ForceDisabled));
             EXPECT_TRUE(w.ui->spinBox_auto_restart->testAttribute(Qt::WA_ForceDisabled));
             EXPECT_FALSE(w.ui->pushButton_use_sd->testAttribute(Qt::WA_ForceDisabled));
         },
         {},
         true},
        {"SD cards in use",
         88,
         {1},
         none,
         [](auto& w) { w.GetSDAccessStatus(); },
         [](auto& w) {
             // Cards in use reverse all three buttons' states.
             EXPECT_EQ(w.settings.sdAccess, 1);
             EXPECT_FALSE(w.ui->pushButton_eject_sd->testAttribute(Qt::WA_ForceDisabled));
             EXPECT_FALSE(w.ui->spinBox_auto_restart->testAttribute(Qt::WA_ForceDisabled));
             EXPECT_TRUE(w.ui->pushButton_use_sd->testAttribute(Qt::WA_ForceDisabled));
         },
         {},
         true},
        // Only bit 0 is the device's; the other bits stay.
        {"acquisition running",
         4,
         {1},
         [](auto& w) { w.liveSession.acquisitionStatus = 6; },
         [](auto& w) { w.GetAcquisitionStatus(); },
         [](auto& w) { EXPECT_EQ(w.liveSession.acquisitionStatus.load(), 7u); },
         {}},
        {"acquisition stopped",
         4,
         {0},
         [](auto& w) { w.liveSession.acquisitionStatus = 7; },
         [](auto& w) { w.GetAcquisitionStatus(); },
         [](auto& w) { EXPECT_EQ(w.liveSession.acquisitionStatus.load(), 6u); },
         {}},
        {"global status",
         54,
         Cat({LE(0x88000023, 4), {1, 0, 2}}),
         [](auto& w) { w.results.deviceError = 0; },
         [](auto& w) { w.GetDeviceGlobalStatus(); },
         [](auto& w) {
             // The expected fields are what the window reads from the canned four-byte word and
             // the three bytes after it; a set supply failure flag raises deviceError.
             const DeviceSession& d = w.liveSession;
             EXPECT_EQ(d.statusWord, 0u);
             EXPECT_EQ(d.acquisitionStatus.load(), 1u);
             EXPECT_EQ(d.errorWord1.load(), 0x21u);
             EXPECT_EQ(d.errorWord2.load(), 1u);
             EXPECT_EQ(d.lvStatus, 1u);
             EXPECT_EQ(d.fail5V, 1);
             EXPECT_EQ(d.fail12V, 0);
             EXPECT_EQ(w.results.deviceError.load(), 1);
         },
         {}},
        {"global status, only the 12 V supply failed",
         54,
         Cat({LE(0, 4), {0, 1, 0}}),
         [](auto& w) { w.results.deviceError = 0; },
         [](auto& w) { w.GetDeviceGlobalStatus(); },
         [](auto& w) { EXPECT_EQ(w.results.deviceError.load(), 1); },
         {}},
        {"global status with a failed supply beside a file analysis's results",
         54,
         Cat({LE(0, 4), {0, 1, 0}}),
         [](auto& w) {
             // While fileAnalysisReport is set, a failed supply leaves deviceError at 0; the check
             // resets the flag so later cases and tests run without it.
             w.results.deviceError = 0;
             w.fileAnalysisReport = 1;
         },
         [](auto& w) { w.GetDeviceGlobalStatus(); },
         [](auto& w) {
             EXPECT_EQ(w.liveSession.fail12V, 1);
             EXPECT_EQ(w.results.deviceError.load(), 0);
             w.fileAnalysisReport = 0;
         },
         {}},
        {"global status without errors",
         54,
         Cat({LE(0x2000, 4), {0, 0, 0}}),
         [](auto& w) { w.results.deviceError = 1; },
         [](auto& w) { w.GetDeviceGlobalStatus(); },
         [](auto& w) {
             // A status without errors clears the deviceError prepared as 1.
             EXPECT_EQ(w.liveSession.statusWord, 1u);
             EXPECT_EQ(w.results.deviceError.load(), 0);
         },
         {}},
    };
    // The reply is canned before prepare and run. prepare's effects come before ClearObservations,
    // so its writes are not recorded, and the reply is cleared after the run so later tests get
    // the simulator's own answer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim().SetReply(c.code, c.value);
        c.prepare(*window);
        ClearObservations();
        c.run(*window);
        Sim().ClearReply(c.code);
        // Every getter must actually have sent its request, not answered from the records.
        EXPECT_TRUE(Sent(c.code));
        c.check(*window);
        ExpectWrites(c.writes);
        // allGuarded also covers widgets not named in writes.
        if (c.allGuarded) {
            for (const auto& [name, guard] : writes)
                EXPECT_EQ(guard, 1) << name.toStdString();
        }
        EXPECT_TRUE(prompts.boxes.empty()) << Joined(prompts.Texts());
        EXPECT_EQ(window->updatingWidgets, 0);
    }
}

// ---- Texts: local 8-bit out, Latin-1 back, at most 210 bytes of a files path ----

TEST_F(WindowCommCmdsTest, TextsReachTheDeviceAndComeBack) {
    Connect(FreeLoopbackAddress());
    // A 210-character prefix fits whole; the path below is 300 characters of repeated folder
    // names, of which only the first 210 go out.
    const QString prefix(210, 'p');
    QString path = "/mnt/sd/";
    while (path.size() < 300)
        path += "folder/";
    path.truncate(300);
    struct Case {
        const char* name;
        std::function<void(ShiftRegister&, const QString&)> set;
        std::function<QString(ShiftRegister&)> get;
        uint16_t code;
        QString text;
        QString sent;
        // Pointer to the Ui line edit that must show the text; the clock has none.
        QLineEdit* Ui_ShiftRegister::*shown; // null: none
    };
    const std::vector<Case> cases = {
        {"prefix of 210 bytes", &ShiftRegister::SetRemoteFilenamePrefix,
         &ShiftRegister::GetRemoteFilenamePrefix, 60, prefix, prefix,
         &Ui_ShiftRegister::lineEdit_remote_filename},
        {"path of 300 bytes", &ShiftRegister::SetRemoteFilesPath,
         &ShiftRegister::GetRemoteFilesPath, 111, path, path.left(210),
         &Ui_ShiftRegister::lineEdit_files_path},
        {"NTP server", &ShiftRegister::SetNTPServerIP, &ShiftRegister::GetNTPServerIP, 94,
         "192.168.100.200", "192.168.100.200", &Ui_ShiftRegister::lineEdit_NTP_IP},
        {"clock", &ShiftRegister::SetDeviceClockTime, &ShiftRegister::GetDeviceClockTime, 12,
         "250102030405", QString("250102030405") + QChar(0), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearObservations();
        c.set(*window, c.text);
        // For these ASCII texts the wire bytes equal the characters; the path arrives cut to 210
        // and the clock with a trailing NUL.
        EXPECT_EQ(LastParameter(c.code), std::optional<Bytes>(Text(c.sent.toStdString())));
        if (c.shown) {
            // The line edit shows the text as given, even the full 300-character path.
            EXPECT_EQ((window->ui.get()->*c.shown)->text(), c.text);
        }
        // The getter returns what the device holds: at most 210 characters, without the clock's
        // NUL.
        EXPECT_EQ(c.get(*window), c.sent.left(210).remove(QChar(0)));
        EXPECT_TRUE(prompts.boxes.empty()) << Joined(prompts.Texts());
    }
}

// ---- Identity: the firmware revision word into its fields and text ----

TEST_F(WindowCommCmdsTest, FirmwareRevisionBecomesItsFieldsAndText) {
    Connect(FreeLoopbackAddress());
    // The window's own handle is closed first; each case then opens a new handle after changing
    // the identity and hands it to the window.
    QUORSR_CloseDevice(window->liveSession.handle);
    struct Case {
        uint32_t word;
        uint16_t major, minor, date;
        QString text;
    };
    // Bits 28-31 are a year digit (10 to 15 count as 0), 24-27 and 16-23 show in hexadecimal.
    const std::vector<Case> cases = {
        {0x3A0F0102, 1, 2, 0x3A0F, "1.2 build 2019-a-f"},
        {0xA5123456, 52, 86, 0xA512, "52.86 build 2016-5-12"},
        {0x90000000, 0, 0, 0x9000, "0.0 build 2025-0-0"},
    };
    // In 0x3A0F0102 the minor is 2, the major 1 and the date 0x3A0F; year digit 3 shows as 2019,
    // then 0xA as "a" and 0x0F as "f". In 0xA5123456 the year digit 10 counts as 0 (2016), and the
    // bytes 0x34 and 0x56 give 52.86.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        devsim::Identity identity;
        identity.firmwareRevision = c.word;
        identity.channels = 6;
        Sim().SetIdentity(identity);
        ASSERT_EQ(device->Open(), QUORSR_OK);
        window->liveSession.handle = device->handle;
        window->GetDevInfo();
        const DeviceSession& d = window->liveSession;
        EXPECT_EQ(d.devInfo.firmwareRevision, c.word);
        EXPECT_EQ(d.devInfo.channels, 6u);
        EXPECT_EQ(d.fwMajor, c.major);
        EXPECT_EQ(d.fwMinor, c.minor);
        EXPECT_EQ(d.fwDate, c.date);
        EXPECT_EQ(d.fwText, c.text);
        // The handle is closed and marked -1 so that no later case or teardown uses it.
        QUORSR_CloseDevice(device->handle);
        device->handle = -1;
    }
    EXPECT_TRUE(prompts.boxes.empty()) << Joined(prompts.Texts());
    // Cleared so the destructor does not close the window's handle, closed at the start, a second
    // time.
    window->deviceConnected = 0;
}

// ---- The failure report ----

// Every operation that reports with the window as sender, on a handle the library no longer
// knows: its sentence, its log line (or none), the guard while the box is open, nothing kept.
TEST_F(WindowCommCmdsTest, EachOperationReportsItsFailureAndKeepsNothing) {
    Connect(FreeLoopbackAddress());
    // Records are set to values a failed operation could overwrite, so that the snapshot
    // comparison shows any change.
    AcqSettings& s = window->settings;
    s.coincidenceMask = 0x11;
    s.inputLevel03 = 111;
    s.inputLevel47 = 222;
    s.autoDeleteDays = 9;
    s.ntpEnable = 1;
    window->liveSession.cycles = 2;
    window->liveSession.cycleTime = 5;
    window->liveSession.totalTime = 10;
    window->liveSession.acquisitionStatus = 6;
    window->results.deviceError = 1;
    window->results.triggers = 33;
    window->results.groupCounts[0] = 77;
    window->liveSession.fwText = "kept";
    // With the handle closed, every following call fails with -5 while the window still counts as
    // connected.
    QUORSR_CloseDevice(window->liveSession.handle);

    struct Case {
        const char* sentence;
        WindowAction run;
        // A guard of 1 means the box opened while updatingWidgets was still raised around the
        // device call.
        int guardWhileBoxOpen; // 1: the operation guards its device call too
        bool logged = true;
    };
    const std::vector<Case> cases = {
        {"Error getting device acquisition status.", [](auto& w) { w.GetAcquisitionStatus(); }, 0},
        {"Error getting device acquisition status.", [](auto& w) { w.GetDeviceGlobalStatus(); }, 0},
        {"Error starting data acquisition.",
         [](auto& w) { EXPECT_EQ(w.StartDeviceAcquisition(), -5); }, 0},
        {"Error stopping data acquisition.",
         [](auto& w) { EXPECT_EQ(w.StopDeviceAcquisition(), -5); }, 0},
        {"Error getting device operating mode.", [](auto& w) { w.GetOperatingMode(); }, 0},
        {"Error setting new operating mode.", [](auto& w) { EXPECT_EQ(w.SetOperatingMode(0), -5); },
         0},
        {"Error getting device counting mode.", [](auto& w) { w.GetCountingMode(); }, 0},
        {"Error setting device counting mode.", [](auto& w) { w.SetCountingMode(1); }, 0},
        {"Error getting channel enable mask.", [](auto& w) { w.GetChannelEnableMask(); }, 0},
        {"Error setting channel enable mask.", [](auto& w) { w.SetChannelEnableMask(3); }, 0},
        {"Error getting acquisition time.", [](auto& w) { w.GetMeasurementTime(); }, 0},
        {"Error setting acquisition time.", [](auto& w) { w.SetMeasurementTime(23); }, 0},
        {"Error getting number of acquisiiton cycles.", [](auto& w) { w.GetNumberOfCycles(); }, 1},
        {"Error setting number of acquisition cycles.", [](auto& w) { w.SetNumberOfCycles(9); }, 0},
        {"Error getting number of multiplicity bins.", [](auto& w) { w.GetMultiplicityBins(); }, 1},
        {"Error setting number of multiplicity bins.", [](auto& w) { w.SetMultiplicityBins(64); },
         0},
        {"Error getting gate.", [](auto& w) { w.GetGate(); }, 1},
        {"Error setting gate.", [](auto& w) { w.SetGate(7000); }, 0},
        {"Error getting pre-delay.", [](auto& w) { w.GetPreDelay(); }, 1},
        {"Error setting pre-delay.", [](auto& w) { w.SetPreDelay(600); }, 0},
        {"Error getting long delay.", [](auto& w) { w.GetLongDelay(); }, 1},
        {"Error setting long delay.", [](auto& w) { w.SetLongDelay(3000); }, 0},
        {"Error getting number of channels from device.", [](auto& w) { w.GetDevInfo(); }, 0},
        {"Error setting channels 0-3 Input level.", [](auto& w) { w.SetInputLevel03(500); }, 0},
        {"Error getting channels 0-3 input level.", [](auto& w) { w.GetInputLevel03(); }, 0},
        {"Error setting channels 4-7 Input level.", [](auto& w) { w.SetInputLevel47(500); }, 0},
        {"Error getting channels 4-7 input level.", [](auto& w) { w.GetInputLevel47(); }, 0},
        {"Error setting coincidence mode enable mask.",
         [](auto& w) { w.SetCoincidenceEnableMask(3); }, 0},
        {"Error getting coincidence mode enable mask.",
         [](auto& w) { w.GetCoincidenceEnableMask(); }, 0},
        {"Error getting NTP status.", [](auto& w) { w.GetNTPEnable(); }, 1},
        {"Error managing NTP.", [](auto& w) { w.SetNTPEnable(0); }, 0},
        {"Error setting NTP IP.", [](auto& w) { w.SetNTPServerIP("10.0.0.2"); }, 0},
        {"Error getting NTP IP.", [](auto& w) { EXPECT_EQ(w.GetNTPServerIP(), ""); }, 0},
        {"Error updating clock via NTP.", [](auto& w) { w.NTPUpdate(); }, 0, false},
        {"Error saving configuration.", [](auto& w) { w.SaveDeviceConfiguration(); }, 0},
        {"Error getting base filename.",
         [](auto& w) { EXPECT_EQ(w.GetRemoteFilenamePrefix(), ""); }, 0},
        {"Error setting base filename.", [](auto& w) { w.SetRemoteFilenamePrefix("x"); }, 0},
        {"Error getting files save path.", [](auto& w) { EXPECT_EQ(w.GetRemoteFilesPath(), ""); },
         0},
        {"Error setting files save path.", [](auto& w) { w.SetRemoteFilesPath("/x"); }, 0},
        {"Error setting number of days for automatic file delete.",
         [](auto& w) { w.SetAutoDeleteDays(30); }, 0},
        {"Error getting files storage time.", [](auto& w) { w.GetAutoDeleteDays(); }, 1},
        {"Error disabling access to SD cards.", [](auto& w) { w.DisableSDAccess(); }, 0},
        {"Error enabling access to SD cards.", [](auto& w) { w.EnableSDAccess(); }, 0},
        {"Error getting SD access status.", [](auto& w) { w.GetSDAccessStatus(); }, 1},
        {"Error setting auto restart timeout.", [](auto& w) { w.SetAutoRestartTime(15); }, 0},
        {"Error getting auto restart time.", [](auto& w) { w.GetAutoRestartTime(); }, 1},
        {"Error clearing device memory.", [](auto& w) { w.Clear_Memory(); }, 0, false},
        {"Error getting counts.", [](auto& w) { EXPECT_EQ(w.GetFinalCounts(), -5); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sentence);
        const QStringList before = Snapshot();
        ClearObservations();
        const int entries = Entries().size();
        // The operation runs once; its report, guard, connection flag and snapshot are then
        // checked.
        c.run(*window);
        ExpectFailureReport(QString(c.sentence) +
                                "\n Device returned Error Code: -5 (Invalid device handle)",
                            -5, c.logged, entries);
        // Exactly one box per operation, with the guard it had at that moment.
        EXPECT_EQ(guardWhileBoxOpen, std::vector<int>{c.guardWhileBoxOpen});
        EXPECT_EQ(window->updatingWidgets, 0);
        // A -5 failure neither closes the connection nor leaves the guard raised.
        EXPECT_EQ(window->deviceConnected, 1);
        const QStringList changes = Changes(before, Snapshot());
        EXPECT_TRUE(changes.isEmpty()) << Joined(changes);
    }
    // Cleared so the destructor does not close the handle that was already closed above.
    window->deviceConnected = 0;
}

// Device refusals come back as the library's codes, with their texts (or none).
TEST_F(WindowCommCmdsTest, DeviceRefusalsAreReportedWithTheLibraryCode) {
    Connect(FreeLoopbackAddress());
    // Non-default times, so a failed cycles write that recomputed them would show.
    window->liveSession.cycles = 2;
    window->liveSession.cycleTime = 5;
    window->liveSession.totalTime = 10;
    struct Case {
        // The device's own refusal code; the library reports -37 as -32, -6 as -26, -21 as -10
        // with an empty text, and -12 and -24 as they are.
        uint16_t code; // request code the device refuses
        int16_t status;
        WindowAction run;
        QString boxText;
        int result;
    };
    const std::vector<Case> cases = {
        {56, -37, [](auto& w) { w.SetGate(7000); },
         "Error setting gate.\n Device returned Error Code: -32 (Invalid command argument)", -32},
        {55, -12, [](auto& w) { w.GetGate(); },
         "Error getting gate.\n Device returned Error Code: -12 (Invalid parameter)", -12},
        {28, -6, [](auto& w) { EXPECT_EQ(w.SetOperatingMode(0), -26); },
         "Error setting new operating mode.\n Device returned Error Code: -26 (Error handling "
         "command: acquisition is on)",
         -26},
        {22, -24, [](auto& w) { w.SetNumberOfCycles(9); },
         "Error setting number of acquisition cycles.\n Device returned Error Code: -24 (Error: "
         "not allowed for this device operating mode)",
         -24},
        // A code without a text.
        {67, -21, [](auto& w) { w.GetCoincidenceEnableMask(); },
         "Error getting coincidence mode enable mask.\n Device returned Error Code: -10 ()", -10},
        {25, -37, [](auto& w) { w.Clear_Memory(); },
         "Error clearing device memory.\n Device returned Error Code: -32 (Invalid command "
         "argument)",
         -32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.boxText.toStdString());
        const QStringList before = Snapshot();
        // A canned reply with no bytes and a nonzero status makes the simulator refuse just this
        // request code.
        Sim().SetReply(c.code, {}, c.status);
        ClearObservations();
        const int entries = Entries().size();
        c.run(*window);
        Sim().ClearReply(c.code);
        // Clear_Memory (request 25) shows its box without logging; every other refusal is logged
        // with the library's code.
        ExpectFailureReport(c.boxText, c.result, c.code != 25, entries);
        EXPECT_EQ(window->updatingWidgets, 0);
        const QStringList changes = Changes(before, Snapshot());
        EXPECT_TRUE(changes.isEmpty()) << Joined(changes);
    }
    // A failed cycles write leaves the cycles and the total time.
    EXPECT_EQ(window->liveSession.cycles, 2u);
    EXPECT_EQ(window->liveSession.totalTime, 10u);
}

// Clock and device-result failures close the connection before the box: the log holds the
// closing, the disconnect and then the operation's own line.
TEST_F(WindowCommCmdsTest, ClockAndResultFailuresCloseTheConnection) {
    Connect(FreeLoopbackAddress());
    // Result records are prefilled so that failed reads can be seen to keep them.
    window->results.deviceMeasTime = 5;
    window->results.triggers = 6;
    window->results.histA.assign(kMultiplicityBins, 7);
    window->liveSession.devInfo.channels = 8;
    window->results.groupCounts.assign(kGroups, 8);
    struct Case {
        const char* name;
        uint16_t code;  // refused by the device
        int16_t status; // 0: not canned, the device's own refusal
        WindowAction run;
        QString sentence;
        int result;
    };
    const std::vector<Case> cases = {
        {"get clock", 11, -37, [](auto& w) { EXPECT_EQ(w.GetDeviceClockTime(), ""); },
         "Error getting device internal clock time.", -32},
        // A short text still goes out as 12 characters and a NUL; the device wants digits.
        {"set clock", 12, 0,
         [this](auto& w) {
             // "1234" goes out padded with NULs to 12 characters and a final NUL: 4 + 9 = 13
             // bytes, which the device refuses on its own.
             w.SetDeviceClockTime("1234");
             EXPECT_EQ(LastParameter(12), std::optional<Bytes>(Cat({Text("1234"), Bytes(9, 0)})));
         },
         "Error setting device internal clock time.", -32},
        {"measurement data", 3, -24, [](auto& w) { w.GetMeasurementData(); },
         "Error getting measurement data.", -24},
        {"distributions", 13, -24, [](auto& w) { w.GetDistributions(); },
         "Error getting distributions.", -24},
        {"counts", 68, -24, [](auto& w) { w.GetCounts(); }, "Error getting counts.", -24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each failure closes the connection, so every case after the first starts with a
        // Reconnect.
        if (!window->deviceConnected)
            Reconnect();
        // UNATTENDED mode, in which the result reads are sent at all.
        window->settings.operatingMode = 1;
        if (c.status != 0)
            Sim().SetReply(c.code, {}, c.status);
        ClearObservations();
        const int entries = Entries().size();
        c.run(*window);
        Sim().ClearReply(c.code);
        // -24 and -32 are the only results here, each with its library text.
        const QString boxText =
            c.sentence + QString("\n Device returned Error Code: %1 (%2)")
                             .arg(c.result)
                             .arg(c.result == -24 ? "Error: not allowed for this device "
                                                    "operating mode"
                                                  : "Invalid command argument");
        ASSERT_EQ(prompts.Texts(), QStringList{boxText});
        // The connection is already closed when the box opens.
        EXPECT_EQ(connectedWhileBoxOpen, std::vector<int>{0});
        EXPECT_EQ(window->deviceConnected, 0);
        // The close line is the box text directly followed by "Closing connection.", then the
        // disconnect, then the operation's own error line with the code.
        EXPECT_EQ(
            EntriesSince(entries),
            (QStringList{
                "[ERROR]: [tcpcommthread] " + boxText + "Closing connection.",
                "[INFO]: [shiftregister] Device disconnected.",
                QString("[ERROR]: [comm_cmds] Device returned Error Code %1").arg(c.result)}));
    }
    // None of the failed reads changed the results held before.
    EXPECT_EQ(window->results.deviceMeasTime, 5u);
    EXPECT_EQ(window->results.triggers, 6u);
    EXPECT_EQ(window->results.histA[0], 7u);
    EXPECT_EQ(window->results.groupCounts[0], 8u);
}

// ---- Without a device ----

// The four delay and bin setters and the counting mode keep their value for the next connection
// (and a file analysis); the others wait for a device. Nothing reaches the (still open) device
// either way.
TEST_F(WindowCommCmdsTest, WithoutADeviceOnlyTheDelaysAndBinsAreKept) {
    Connect(FreeLoopbackAddress());
    // Only the window's flag is cleared; the handle stays open, so any request sent all the same
    // would appear in Requests.
    window->deviceConnected = 0;
    struct Case {
        const char* name;
        WindowAction run;
        WindowAction check;
        QString info;
    };
    const std::vector<Case> cases = {
        {"bins", [](auto& w) { w.SetMultiplicityBins(256); },
         [](auto& w) { EXPECT_EQ(w.settings.multiplicityBins, 256); },
         "[INFO]: [comm_cmds] New Number of multiplicity bins 256"},
        {"gate", [](auto& w) { w.SetGate(7000); },
         [](auto& w) {
             // 400,000 + 450 + 2 × 7000 = 414,450.
             EXPECT_EQ(w.settings.gate, 7000u);
             EXPECT_EQ(w.settings.windowSpan, 400000u + 450u + 2 * 7000u);
         },
         "[INFO]: [comm_cmds] New Gate 7000 x10ns"},
        {"pre-delay", [](auto& w) { w.SetPreDelay(600); },
         [](auto& w) { EXPECT_EQ(w.settings.windowSpan, 400000u + 600u + 2 * 7000u); },
         "[INFO]: [comm_cmds] New Pre Delay 600 x10ns"},
        {"long delay", [](auto& w) { w.SetLongDelay(3000); },
         [](auto& w) {
             EXPECT_EQ(w.settings.longDelay, 300000u);
             EXPECT_EQ(w.settings.windowSpan, 300000u + 600u + 2 * 7000u);
         },
         "[INFO]: [comm_cmds] New Long Delay 300000 x10ns"},
        // The counting mode is what a file analysis counts: kept, and shown by the boxes.
        {"counting mode", [](auto& w) { w.SetCountingMode(1); },
         [](auto& w) {
             // Mode 1 checks the coincidence box only; the time spin box shows 100 here.
             EXPECT_EQ(w.settings.countingMode, 1u);
             EXPECT_TRUE(w.ui->groupBox_Coinc->isChecked());
             EXPECT_FALSE(w.ui->groupBox_MultDistr->isChecked());
             EXPECT_DOUBLE_EQ(w.ui->doubleSpinBox_MTime->value(), 100);
         },
         ""},
        {"automatic deletion", [](auto& w) { w.SetAutoDeleteDays(30); },
         [](auto& w) { EXPECT_EQ(w.settings.autoDeleteDays, 0); }, ""},
        {"automatic deletion out of range", [](auto& w) { w.SetAutoDeleteDays(70000); },
         [](auto& w) { EXPECT_EQ(w.settings.autoDeleteDays, 0); }, ""},
        {"automatic restart", [](auto& w) { w.SetAutoRestartTime(15); },
         [](auto& w) { EXPECT_EQ(w.settings.autoRestartTime, 10u); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearObservations();
        const int entries = Entries().size();
        c.run(*window);
        c.check(*window);
        EXPECT_EQ(EntriesSince(entries), c.info.isEmpty() ? QStringList() : QStringList{c.info});
        // No setter sent anything, even those that keep their value.
        EXPECT_TRUE(Sim().Requests().empty());
        EXPECT_TRUE(prompts.boxes.empty()) << Joined(prompts.Texts());
    }
    // Closed here because the cleared flag keeps the destructor from closing it.
    QUORSR_CloseDevice(window->liveSession.handle);
}

// ---- Values that do not fit the field they travel in ----

// They are refused before anything is sent: 65,537 days never becomes 1 day.
TEST_F(WindowCommCmdsTest, ValuesThatDoNotFitTheirFieldAreNeverSent) {
    Connect(FreeLoopbackAddress());
    // Records with non-default values, so a refused value reaching them would show.
    window->settings.autoDeleteDays = 9;
    window->settings.longDelay = 400000;
    const QString daysText = "The number of days must be between 0 and 65535.";
    const QString invalid = "\n Device returned Error Code: -13 (Invalid value)";
    struct Case {
        const char* name;
        WindowAction run;
        uint16_t code;
        QMessageBox::Icon icon;
        QString boxText;
        QStringList entries;
    };
    const QString rangeLine = "[ERROR]: [comm_cmds] Device returned Error Code -13";
    const std::vector<Case> cases = {
        {"65537 days",
         [](auto& w) { w.SetAutoDeleteDays(65537); },
         74,
         QMessageBox::Information,
         daysText,
         {}},
        {"65536 days",
         [](auto& w) { w.SetAutoDeleteDays(65536); },
         74,
         QMessageBox::Information,
         daysText,
         {}},
        {"-1 days",
         [](auto& w) { w.SetAutoDeleteDays(-1); },
         74,
         QMessageBox::Information,
         daysText,
         {}},
        {"long delay over 16 bits",
         [](auto& w) { w.SetLongDelay(65537); },
         33,
         QMessageBox::Critical,
         "Error setting long delay." + invalid,
         {rangeLine}},
        // Fits the 16 bits, but not four times over on the wire: the library refuses it.
        {"long delay over the wire's range",
         [](auto& w) { w.SetLongDelay(20000); },
         33,
         QMessageBox::Critical,
         "Error setting long delay." + invalid,
         {rangeLine}},
        {"negative restart time",
         [](auto& w) { w.SetAutoRestartTime(-1); },
         89,
         QMessageBox::Critical,
         "Error setting auto restart timeout." + invalid,
         {rangeLine}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearObservations();
        const int entries = Entries().size();
        c.run(*window);
        // Each value is refused before a request is sent.
        EXPECT_FALSE(Sent(c.code));
        // Days outside 0-65535 get an information box with no log line; the long delay and restart
        // time get the critical -13 report and its log line.
        ASSERT_EQ(prompts.boxes.size(), 1u);
        EXPECT_EQ(prompts.boxes[0].icon, c.icon);
        EXPECT_EQ(prompts.boxes[0].text, c.boxText);
        EXPECT_EQ(EntriesSince(entries), c.entries);
        // No refused value reaches a record; the restart time stays at 10.
        EXPECT_EQ(window->settings.autoDeleteDays, 9);
        EXPECT_EQ(window->settings.longDelay, 400000u);
        EXPECT_EQ(window->settings.autoRestartTime, 10u);
    }
    // The ends of the range go out as they are.
    for (int days : {0, 65535}) {
        // Requests are cleared so each end of the range shows its own request: two big-endian
        // bytes of 0 and of 65535.
        Sim().ClearRequests();
        window->SetAutoDeleteDays(days);
        EXPECT_EQ(LastParameter(74), std::optional<Bytes>(BE(days, 2))) << days;
    }
}

// ---- SD cards ----

TEST_F(WindowCommCmdsTest, SDAccessSwitchesItsButtons) {
    Connect(FreeLoopbackAddress());
    Ui_ShiftRegister& ui = Ui();
    // Three values, all true with the cards in use (eject enabled, restart time enabled, use
    // button disabled) and all false with them out of use.
    auto inUse = [&] {
        return std::vector<bool>{!ui.pushButton_eject_sd->testAttribute(Qt::WA_ForceDisabled),
                                 !ui.spinBox_auto_restart->testAttribute(Qt::WA_ForceDisabled),
                                 ui.pushButton_use_sd->testAttribute(Qt::WA_ForceDisabled)};
    };
    const std::vector<bool> on{true, true, true};
    const std::vector<bool> off{false, false, false};
    struct Step {
        const char* name;
        // The canned status is cleared after each step, so only the step that sets it is affected.
        int16_t cannedStatus; // of the enable request (77); 0: the device's own answer
        WindowAction run;
        std::vector<bool> buttons;
        QString box; // empty: none
        uint32_t deviceAccess;
    };
    const std::vector<Step> steps = {
        // The simulator starts with its cards in use.
        {"enable again", 0, [](auto& w) { w.EnableSDAccess(); }, on,
         "Error enabling access to SD cards.\n Device returned Error Code: -33 (SD access "
         "already enabled)",
         1},
        {"disable", 0, [](auto& w) { w.DisableSDAccess(); }, off, "", 0},
        {"enable", 0, [](auto& w) { w.EnableSDAccess(); }, on, "", 1},
        {"disable again", 0, [](auto& w) { w.DisableSDAccess(); }, off, "", 0},
        // Files not copied twice: the cards are in use all the same.
        {"enable without the double copy", -36, [](auto& w) { w.EnableSDAccess(); }, on, "", 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // A canned -36 makes the simulator answer without acting: the buttons show the cards in
        // use and no box opens, but the access stored by the previous disable stays 0.
        if (step.cannedStatus != 0)
            Sim().SetReply(77, {}, step.cannedStatus);
        ClearObservations();
        step.run(*window);
        Sim().ClearReply(77);
        EXPECT_EQ(inUse(), step.buttons);
        EXPECT_EQ(prompts.Texts(), step.box.isEmpty() ? QStringList() : QStringList{step.box});
        // StoredValue(88) is what the SD access status request reads from the simulator.
        EXPECT_EQ(Sim().StoredValue(88), step.deviceAccess);
    }
}

// ---- Results the device measured, by operating mode ----

TEST_F(WindowCommCmdsTest, DeviceResultsAreReadOnlyInTheirOperatingModes) {
    Connect(FreeLoopbackAddress());
    // Canned measurement data; the checks expect 1000 as deviceMeasTime, 20 as triggers, 30 as
    // sumRA and, from the trailing byte, deviceError 1.
    Sim().SetReply(3, Cat({LE(1000, 8), LE(20, 8), LE(30, 8), LE(40, 8), {0x2}}));
    // The final counts are eight values 100-107; the counts reply is 500 followed by 10-17.
    Bytes finals, counts = LE(500, 8);
    for (uint64_t i = 0; i < 8; ++i) {
        finals = Cat({finals, LE(100 + i, 8)});
        counts = Cat({counts, LE(10 + i, 8)});
    }
    Sim().SetReply(110, finals);
    Sim().SetReply(68, counts);
    // A two-byte count of 3, then six four-byte values for the two distributions.
    Sim().SetReply(13, Cat({LE(3, 2), LE(1, 4), LE(2, 4), LE(3, 4), LE(4, 4), LE(5, 4), LE(6, 4)}));
    // Eight channels, so every final count and count is kept.
    window->liveSession.devInfo.channels = 8;
    struct Case {
        uint8_t mode;
        bool measurementData; // read and kept
        int finalCounts;      // GetFinalCounts' result
        bool counts;
    };
    const std::vector<Case> cases = {
        {0, false, -24, false}, // ATTENDED: the device streams instead
        {1, true, 0, true},     // UNATTENDED
        {2, false, -24, true},  // LIST
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.mode});
        // The mode goes through the simulator, so device and window agree on it.
        ASSERT_EQ(window->SetOperatingMode(c.mode), 0);
        RunResults& r = window->results;
        // Zeroed so that only this mode's reads show.
        r.deviceMeasTime = 0;
        r.triggers = 0;
        r.eventsCount = 0;
        r.deviceError = 0;
        r.groupCounts.assign(kGroups, 0);
        ClearObservations();

        // Only UNATTENDED reads and keeps measurement data.
        window->GetMeasurementData();
        EXPECT_EQ(Sent(3), c.measurementData);
        EXPECT_EQ(r.deviceMeasTime, c.measurementData ? 1000u : 0u);
        EXPECT_EQ(r.sumRA.load(), c.measurementData ? 30u : 0u);
        EXPECT_EQ(r.deviceError.load(), c.measurementData ? 1 : 0);

        // Outside UNATTENDED, GetFinalCounts returns -24 without sending a request or opening a
        // box.
        r.sumRA = 0;
        EXPECT_EQ(window->GetFinalCounts(), c.finalCounts);
        EXPECT_EQ(Sent(110), c.finalCounts == 0);
        // The final counts are the channels' counts.
        EXPECT_EQ(r.groupCounts[7], c.finalCounts == 0 ? 107u : 0u);

        // Counts are read in UNATTENDED and LIST. They set triggers to 500, replacing the 20 from
        // the measurement data, and group 7 to 17.
        window->GetCounts();
        EXPECT_EQ(Sent(68), c.counts);
        EXPECT_EQ(r.triggers, c.counts ? 500u : c.measurementData ? 20u : 0u);
        EXPECT_EQ(r.eventsCount.load(), c.counts ? 500u : 0u);
        EXPECT_EQ(r.groupCounts[7], c.counts ? 17u : c.finalCounts == 0 ? 107u : 0u);
        EXPECT_TRUE(prompts.boxes.empty()) << Joined(prompts.Texts());
    }
    // Back in UNATTENDED operation: the distributions fill as many bins as the device sent.
    ASSERT_EQ(window->SetOperatingMode(1), 0);
    // Every bin is prefilled with 9, so the bins the reply does not reach can be seen to keep it.
    window->results.histA.assign(kMultiplicityBins, 9);
    window->results.histRA.assign(kMultiplicityBins, 9);
    window->GetDistributions();
    // The three values of each distribution fill bins 0-2; bin 3 keeps its 9.
    EXPECT_EQ(
        std::vector<uint32_t>(window->results.histA.begin(), window->results.histA.begin() + 4),
        (std::vector<uint32_t>{1, 2, 3, 9}));
    EXPECT_EQ(
        std::vector<uint32_t>(window->results.histRA.begin(), window->results.histRA.begin() + 4),
        (std::vector<uint32_t>{4, 5, 6, 9}));
    // A device error is kept until something else clears it.
    Sim().SetReply(3, Cat({LE(1000, 8), LE(20, 8), LE(30, 8), LE(40, 8), {0x0}}));
    // The trailing byte 0 leaves the earlier deviceError at 1.
    window->results.deviceError = 1;
    window->GetMeasurementData();
    EXPECT_EQ(window->results.deviceError.load(), 1);
}

// Final counts and counts keep as many channels as the device has, at most the eight held.
TEST_F(WindowCommCmdsTest, CountsKeepTheDevicesChannels) {
    Connect(FreeLoopbackAddress());
    Bytes finals, counts = LE(500, 8);
    for (uint64_t i = 0; i < 8; ++i) {
        finals = Cat({finals, LE(100 + i, 8)});
        counts = Cat({counts, LE(10 + i, 8)});
    }
    Sim().SetReply(110, finals);
    Sim().SetReply(68, counts);
    struct Case {
        uint32_t channels;
        size_t kept;
    };
    // Four channels keep 4 groups, twelve keep the 8 groups held, and zero keep none.
    for (const Case& c : std::vector<Case>{{4, 4}, {12, 8}, {0, 0}}) {
        SCOPED_TRACE(c.channels);
        window->liveSession.devInfo.channels = c.channels;
        for (bool finalCounts : {true, false}) {
            // 99 marks the groups that a read leaves unwritten.
            window->results.groupCounts.assign(kGroups, 99);
            if (finalCounts)
                EXPECT_EQ(window->GetFinalCounts(), 0);
            else
                window->GetCounts();
            // Final counts give group k the value 100 + k; counts give 10 + k, as their first
            // value 500 goes to triggers.
            for (size_t k = 0; k < kGroups; ++k)
                EXPECT_EQ(window->results.groupCounts[k],
                          k < c.kept ? (finalCounts ? 100 : 10) + k : 99u)
                    << k << (finalCounts ? " final counts" : " counts");
        }
    }
    // Still analysing: the caller asks again, without a report.
    Sim().SetReply(110, {}, -30);
    // -30 from the device returns -27 with neither a box nor a log entry.
    const int entries = Entries().size();
    EXPECT_EQ(window->GetFinalCounts(), -27);
    EXPECT_TRUE(prompts.boxes.empty()) << Joined(prompts.Texts());
    EXPECT_TRUE(EntriesSince(entries).isEmpty());
    // Another refusal is reported and returned; the connection stays.
    Sim().SetReply(110, {}, -37);
    // -37 is returned as -32 and reported, while the connection stays open.
    EXPECT_EQ(window->GetFinalCounts(), -32);
    EXPECT_EQ(prompts.Texts(),
              QStringList{"Error getting counts.\n Device returned Error Code: -32 (Invalid "
                          "command argument)"});
    EXPECT_EQ(window->deviceConnected, 1);
}

// ---- Start, stop and the acquisition status the device reports ----

TEST_F(WindowCommCmdsTest, StartAndStopReachTheDevice) {
    Connect(FreeLoopbackAddress());
    // The status is zeroed so the read-back shows the device's own answer.
    window->liveSession.acquisitionStatus = 0;
    EXPECT_EQ(window->StartDeviceAcquisition(), 0);
    window->GetAcquisitionStatus();
    EXPECT_EQ(window->liveSession.acquisitionStatus.load(), 1u);
    window->liveSession.acquisitionStatus = 0;
    // The global status read carries the same running bit.
    window->GetDeviceGlobalStatus();
    EXPECT_EQ(window->liveSession.acquisitionStatus.load(), 1u);

    EXPECT_EQ(window->StopDeviceAcquisition(), 0);
    // The simulator ends an acquisition some time after the stop; the status is read only once it
    // has, within the scaled 5000 ms.
    ASSERT_TRUE(Sim().WaitForAcquisitionEnd(std::chrono::milliseconds(ScaledMs(5000))));
    window->GetAcquisitionStatus();
    EXPECT_EQ(window->liveSession.acquisitionStatus.load(), 0u);
    EXPECT_TRUE(prompts.boxes.empty()) << Joined(prompts.Texts());
    // Mode 3 is named "HV PLATEAU", and 4, past the last mode, "UNKNOWN".
    EXPECT_EQ(ShiftRegister::CountingModeName(3), "HV PLATEAU");
    EXPECT_EQ(ShiftRegister::CountingModeName(4), "UNKNOWN");
}

} // namespace
