// The HV plateau measured from the main window and its tool against the simulated device, in
// ATTENDED operation: the points and their voltages, the settling band, the rates and report
// lines, COMPLETE at the last point, ABORT in every phase of a point, a voltage that never
// settles, and a device that stops answering midway. The monitored voltage is a canned reply that
// follows the set voltage, so that each case decides where the voltage stands.
#include "QUORSRZ4410.h"
#include "dialogs/hvplateau_tool.h"
#include "pipeline/analysis_thread.h"
#include "pipeline/datareaderthread.h"
#include "results_dialog.h"
#include "shiftregister.h"
#include "support/connectedwindow.h"
#include "support/loopbackaddress.h"
#include "support/timebounds.h"
#include "support/windowfixture.h"
#include "support/wirebytes.h"
#include "ui_shiftregister.h"

#include <QDirIterator>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace {

constexpr uint16_t kStartCode = 0;
constexpr uint16_t kStopCode = 1;
constexpr uint16_t kAcquisitionStatusCode = 4;
constexpr uint16_t kChannelCountCode = 6;
constexpr uint16_t kVMonCode = 16;
constexpr uint16_t kVSetCode = 18;
constexpr uint16_t kRunsCode = 44;
constexpr uint16_t kRampCode = 50;
// The device's clock in the tests of its own plateau: twice as fast as real time.
constexpr int kDeviceTimeScale = 2;

struct Point {
    int index;
    int volts;
    std::array<double, 8> rates;
    std::array<double, 8> expected; // group counts / measurement time, read when the point came
    int reportLines;                // report lines when the point came
    QString line;                   // the latest of them
};

class PlateauTest : public WindowTest {
  protected:
    PlateauTest() : w(std::make_unique<ShiftRegister>()), ui(w->ui.get()) {
        // The window's pauses of a point (settling reads, the planned wait, the pause once
        // settled) pass at once: the loops count the time paused, and the order of the steps is
        // what is checked. Cases that act while a pause lasts turn real pauses back on.
        prompts.realPauses = false;
        tool = std::make_unique<HVPlateau_Tool>(nullptr, &w->settings.hvPlateau);
        ConnectHVPlateauTool(*w, *tool);
        QObject::connect(w.get(), &ShiftRegister::NewHVPlateauData, [this](int k, double* rates) {
            const QStringList& lines = w->results.channelRateLines;
            Point point{
                k,  ui->spinBox_vset->value(),      {},
                {}, static_cast<int>(lines.size()), lines.isEmpty() ? QString() : lines.last()};
            for (int i = 0; i < 8; ++i) {
                point.rates[i] = rates[i];
                point.expected[i] =
                    static_cast<double>(w->results.groupCounts[i]) / w->settings.hvPlateau.MTime;
            }
            points.push_back(point);
            if (onPoint)
                onPoint(k);
        });
        QObject::connect(w.get(), &ShiftRegister::NewVMonValue, [this](double) {
            ++vmonReadings;
            if (onVMon)
                onVMon(vmonReadings);
        });
    }
    ~PlateauTest() override {
        w->DisconnectDevice();
        w->StopWorkerThreads();
        tool.reset();
        w.reset();
    }

    // A device on `address` in operating `mode`, handed to the window. A fast supply ramps
    // 1000 V/s, so that its own monitored voltage settles within a test. `timeScale` speeds up
    // the device's clock: its ramps, the plateau's delays and its points.
    void Open(const std::string& address, uint8_t mode, bool fastSupply = false,
              double timeScale = 1.0) {
        device = std::make_unique<SimulatedDevice>(address, false, timeScale);
        ASSERT_TRUE(device->Started());
        devsim::Identity identity = device->simulator->GetIdentity();
        identity.operatingMode = mode;
        if (fastSupply)
            identity.hvChannels[0].ranges = {{2000, 1000}};
        device->simulator->SetIdentity(identity);
        ASSERT_EQ(device->Open(), 0);
        ConnectWindow(*w, *device);
        w->settings.operatingMode = mode;
        if (fastSupply)
            w->SetVRamp(0, 1000);
    }

    // An ATTENDED device on `address` whose monitored voltage is `follow`(set voltage).
    void Connect(const std::string& address, std::function<double(int)> follow,
                 uint8_t mode = kAttended) {
        Open(address, mode);
        device->simulator->SetPace(0);
        {
            // A point's voltage equal to the last one shown must still reach the monitor.
            const QSignalBlocker blocker(ui->spinBox_vset);
            ui->spinBox_vset->setValue(0);
        }
        SetMonitor(follow(0));
        followContext = std::make_unique<QObject>();
        QObject::connect(ui->spinBox_vset, QOverload<int>::of(&QSpinBox::valueChanged),
                         followContext.get(),
                         [this, follow](int volts) { SetMonitor(follow(volts)); });
        device->simulator->ClearRequests();
    }
    void SetMonitor(double volts) {
        device->simulator->SetReply(kVMonCode, LE(static_cast<uint32_t>(volts * 1000), 4));
    }

    void SetPlateau(uint32_t vmin, uint32_t vmax, uint32_t vstep, uint32_t wait = 0) {
        HVPlateauSettings& plateau = w->settings.hvPlateau;
        plateau.Vmin = vmin;
        plateau.Vmax = vmax;
        plateau.Vstep = vstep;
        plateau.MTime = 1;
        plateau.Wait = wait;
        plateau.channelMask = 0xff;
        tool->ShowUp(false);
    }

    // The operator's entries in the tool, which the window sends to the device.
    void EnterPlateau(int vstart, int vstop, int vstep, int mtime, int wait) {
        const std::pair<const char*, int> entries[] = {{"spinBox_VStart", vstart},
                                                       {"spinBox_VEnd", vstop},
                                                       {"spinBox_VStep", vstep},
                                                       {"spinBox_Mtime", mtime},
                                                       {"spinBox_Wtime", wait}};
        for (const auto& [name, value] : entries) {
            auto* box = tool->findChild<QSpinBox*>(name);
            box->setValue(value == box->value() ? value + 1 : value);
            box->setValue(value);
            EXPECT_EQ(box->value(), value) << name;
        }
    }
    // What the device holds, read through the library on the window's connection.
    uint32_t DeviceSetVoltage() const {
        uint16_t volts = 0;
        QUORSR_GetHVParameter(w->liveSession.handle, 0, 0, &volts);
        return volts;
    }

    int RequestsOf(uint16_t code) const { return device->RequestsOf(code); }
    QString Status() const { return tool->findChild<QLineEdit*>("lineEdit_2")->text(); }
    void Abort() { tool->findChild<QPushButton*>("pushButton_ABORT")->click(); }
    bool PlateauOver() const {
        return !tool->findChild<QPushButton*>("pushButton_ABORT")->isEnabled();
    }
    // Enabled by its own state; its frame follows the screen state of the connection.
    static bool SelfEnabled(const QWidget* widget) {
        return !widget->testAttribute(Qt::WA_ForceDisabled);
    }
    bool Idle() const { return !w->WorkersRunning() && !w->plateauStepBusy; }
    // What the window shows and holds, for a failure to tell where a plateau stood.
    std::string WindowState() const {
        const auto thread = [](const QThread* worker) {
            return !worker ? "none" : worker->isRunning() ? "running" : "ended, not yet handled";
        };
        std::ostringstream out;
        out << "tool \"" << Status().toStdString() << "\", acquisition \""
            << ui->lineEdit_AcqStatus->text().toStdString() << "\", analysis \""
            << ui->lineEdit_Astatus->text().toStdString() << "\", START "
            << (ui->pushButton_START->isEnabled() ? "on" : "off") << ", STOP "
            << (ui->pushButton_STOP->isEnabled() ? "on" : "off") << "; plateau mode "
            << int(w->settings.hvPlateauMode) << ", point " << w->results.hvPlateauStep
            << " (started " << w->plateauStepStarted << "), step busy " << int(w->plateauStepBusy)
            << ", run " << w->plateauRun << ", points seen " << points.size() << "; reader "
            << thread(w->readerThread) << ", analysis " << thread(w->analysisThread) << " (running "
            << int(w->analysisRunning) << ", end " << int(w->analysisEnd) << "), end pending "
            << int(w->acquisitionEndPending) << "; acquisition active "
            << int(w->liveSession.acquisitionActive) << ", device acquiring "
            << int(w->liveSession.deviceAcquiring) << ", status "
            << w->liveSession.acquisitionStatus << "; events read " << w->results.readEvents
            << ", analysed " << w->results.analysedEvents << ", runs " << w->results.runsDone
            << "; timers: status " << w->statusTimer->isActive() << ", end check "
            << w->endCheckTimer->isActive() << ", analysis " << w->analysisStatusTimer->isActive()
            << "; boxes " << prompts.Texts().join(" | ").toStdString();
        if (device) {
            out << "; device measuring " << device->simulator->StoredValue(kAcquisitionStatusCode)
                << ", its last requests";
            const std::vector<devsim::Request> requests = device->simulator->Requests();
            for (size_t i = requests.size() > 12 ? requests.size() - 12 : 0; i < requests.size();
                 ++i)
                out << ' ' << requests[i].code;
        }
        return out.str();
    }

    std::unique_ptr<ShiftRegister> w;
    Ui_ShiftRegister* ui;
    std::unique_ptr<HVPlateau_Tool> tool;
    std::unique_ptr<SimulatedDevice> device;
    std::unique_ptr<QObject> followContext;
    std::vector<Point> points;
    int vmonReadings = 0;
    std::function<void(int)> onPoint;
    std::function<void(int)> onVMon;
};

// Every point is measured at its voltage, once, with rates = counts / measurement time and a
// report line each; the tool shows COMPLETE after the last and the report lists every point.
TEST_F(PlateauTest, AttendedPlateauMeasuresEachPointAtItsVoltage) {
    struct Case {
        uint32_t vmin, vmax, vstep;
        std::vector<int> volts;
    };
    const Case cases[] = {
        {1000, 1800, 100, {1000, 1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800}},
        {1200, 1200, 100, {1200}},
        {1000, 1250, 100, {1000, 1100, 1200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.vmin << "/" << c.vmax << "/" << c.vstep);
        points.clear();
        Connect(FreeLoopbackAddress(), [](int volts) { return volts; });
        SetPlateau(c.vmin, c.vmax, c.vstep);
        ui->actionOnline_Analysis->setChecked(false); // the points turn it on, the menu shows it
        ASSERT_EQ(w->settings.onlineAnalysis, 0);
        tool->Start();
        EXPECT_EQ(w->settings.onlineAnalysis, 1);
        EXPECT_TRUE(ui->actionOnline_Analysis->isChecked());
        // A plateau of nine points is measured point by point: slower by as much as the
        // sanitizers slow every step.
        ASSERT_TRUE(ProcessUntil([&] { return Status() == "COMPLETE" && Idle(); }, ScaledMs(60000)))
            << Status().toStdString() << " after " << points.size() << " points";
        // The report comes with the next analysis-status poll, within a second.
        ProcessUntil([&] { return w->resultsDialog != nullptr; }, ScaledMs(10000));
        ProcessUntil([] { return false; }, ScaledMs(700)); // no step follows the last
        ASSERT_EQ(points.size(), c.volts.size());
        for (size_t k = 0; k < points.size(); ++k) {
            EXPECT_EQ(points[k].index, static_cast<int>(k));
            EXPECT_EQ(points[k].volts, c.volts[k]);
            EXPECT_EQ(points[k].rates, points[k].expected);
            EXPECT_GT(points[k].rates[0], 0.0);
        }
        EXPECT_EQ(RequestsOf(kVSetCode), static_cast<int>(c.volts.size()));
        EXPECT_EQ(RequestsOf(kStartCode), static_cast<int>(c.volts.size()));
        EXPECT_EQ(w->results.hvPlateauStep, c.volts.size());
        EXPECT_EQ(w->settings.hvPlateauMode, 0);
        // One report line per point, and the report lists each with its voltage.
        ASSERT_NE(w->resultsDialog, nullptr);
        for (size_t k = 0; k < points.size(); ++k) {
            EXPECT_EQ(points[k].reportLines, static_cast<int>(k) + 1);
            EXPECT_TRUE(points[k].line.startsWith(QString::number(points[k].rates[0])))
                << points[k].line.toStdString();
            EXPECT_TRUE(w->resultsDialog->html.contains(QString::number(c.volts[k]) + " "))
                << c.volts[k];
            EXPECT_TRUE(w->resultsDialog->html.contains(points[k].line));
        }
        w->DisconnectDevice();
        w->StopWorkerThreads();
    }
}

// The end of the last point's analysis is handled once, also when the analysis-status poll comes
// due at that very moment and runs inside the end: the report stays the plateau's, with every
// point.
TEST_F(PlateauTest, ThePollDueAtTheLastPointsEndLeavesThePlateauReport) {
    struct Case {
        uint32_t vmax;
        std::vector<int> volts;
    };
    const Case cases[] = {{1000, {1000}}, {1100, {1000, 1100}}};
    bool lastIn = false;
    bool polled = false;
    size_t planned = 0;
    // The hooks go before what they use, whatever ends the test.
    struct Unhook {
        ScriptedPrompts& prompts;
        std::function<void(int)>& onPoint;
        ~Unhook() {
            prompts.whileProcessingEvents = nullptr;
            onPoint = nullptr;
        }
    } unhook{prompts, onPoint};
    onPoint = [&](int k) { lastIn = static_cast<size_t>(k) + 1 == planned; };
    prompts.whileProcessingEvents = [&] {
        if (lastIn && !polled && !w->analysisRunning) {
            polled = true;
            w->GetAcqAnalysisStatus();
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vmax);
        points.clear();
        lastIn = false;
        polled = false;
        planned = c.volts.size();
        Connect(FreeLoopbackAddress(), [](int volts) { return volts; });
        SetPlateau(1000, c.vmax, 100);
        tool->Start();
        // However the plateau ends (a link lost on the way ends it too), the tool no longer
        // offers ABORT: the wait ends there, and only a plateau that ended complete goes on.
        ASSERT_TRUE(ProcessUntil([&] { return PlateauOver() && Idle(); }, ScaledMs(60000)))
            << WindowState();
        ASSERT_EQ(Status(), "COMPLETE") << WindowState();
        ASSERT_TRUE(
            ProcessUntil([&] { return polled && w->resultsDialog != nullptr; }, ScaledMs(10000)))
            << WindowState() << "; polled " << polled;
        ASSERT_EQ(points.size(), c.volts.size());
        const QString html = w->resultsDialog->html;
        EXPECT_TRUE(html.contains("HV PLATEAU MEASUREMENT RESULTS")) << html.toStdString();
        EXPECT_FALSE(html.contains("SHIFTREGISTER DATA ANALYSIS RESULTS"));
        for (size_t k = 0; k < points.size(); ++k)
            EXPECT_TRUE(html.contains(points[k].line)) << k;
        EXPECT_EQ(w->settings.hvPlateauMode, 0);
        w->DisconnectDevice();
        w->StopWorkerThreads();
    }
}

// The settling wait starts only when the monitored voltage is more than 5 % away: 950 V for
// 1000 V (exactly 5 %) goes straight on, 940 V waits until the voltage comes within the band.
TEST_F(PlateauTest, SettlingWaitsOnlyOutsideTheFivePercentBand) {
    struct Case {
        double monitored;
        bool waits;
    };
    const Case cases[] = {{950, false}, {1050, false}, {940, true}, {1051, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.monitored);
        points.clear();
        vmonReadings = 0;
        Connect(FreeLoopbackAddress(),
                [&c](int volts) { return volts == 1000 ? c.monitored : volts; });
        int readingsBeforeStart = 0;
        // The voltage reaches 1000 V after two readings of the settling wait.
        onVMon = [&](int reading) {
            if (RequestsOf(kStartCode) == 0)
                ++readingsBeforeStart;
            if (reading == 2)
                SetMonitor(1000);
        };
        SetPlateau(1000, 1000, 100);
        tool->Start();
        ASSERT_TRUE(
            ProcessUntil([&] { return Status() == "COMPLETE" && Idle(); }, ScaledMs(30000)));
        ASSERT_EQ(points.size(), 1u);
        // Without a wait, the single reading after settling; with one, those of the wait too.
        // The reading that brought the voltage into the band was taken before it moved.
        EXPECT_EQ(readingsBeforeStart, c.waits ? 4 : 1);
        onVMon = nullptr;
        w->DisconnectDevice();
        w->StopWorkerThreads();
    }
}

// ABORT in any phase of a point: no further voltage is set, no acquisition starts afterwards,
// no point is recorded after it, and the tool shows ABORTED and keeps it.
TEST_F(PlateauTest, AbortInEveryPhaseStopsThePlateau) {
    enum class Phase { Settling, WaitDialog, Acquisition, PauseBetweenPoints };
    struct Case {
        const char* name;
        Phase phase;
        int setsBefore;   // voltages set when the ABORT came
        int startsBefore; // acquisitions started when the ABORT came
        size_t pointsBefore;
    };
    const Case cases[] = {
        {"settling", Phase::Settling, 1, 0, 0},
        {"wait dialog", Phase::WaitDialog, 1, 0, 0},
        {"acquisition", Phase::Acquisition, 1, 1, 0},
        {"pause between points", Phase::PauseBetweenPoints, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        points.clear();
        vmonReadings = 0;
        onVMon = nullptr;
        onPoint = nullptr;
        const bool settles = c.phase != Phase::Settling;
        Connect(FreeLoopbackAddress(), [settles](int volts) { return settles ? volts : 0; });
        // The ABORT comes from a timer that looks for the wait's dialog while it is shown.
        prompts.realPauses = c.phase == Phase::WaitDialog;
        SetPlateau(1000, 1400, 100, c.phase == Phase::WaitDialog ? 30 : 0);
        bool aborted = false;
        const auto abortOnce = [&] {
            if (!aborted) {
                aborted = true;
                Abort();
            }
        };
        QTimer watcher;
        switch (c.phase) {
        case Phase::Settling:
            onVMon = [&](int reading) {
                if (reading == 3)
                    abortOnce();
            };
            break;
        case Phase::WaitDialog:
            QObject::connect(&watcher, &QTimer::timeout, [&] {
                for (QWidget* widget : QApplication::topLevelWidgets())
                    if (qobject_cast<QProgressDialog*>(widget) && widget->isVisible())
                        abortOnce();
            });
            break;
        case Phase::Acquisition:
            QObject::connect(&watcher, &QTimer::timeout, [&] {
                if (w->WorkersRunning())
                    abortOnce();
            });
            break;
        case Phase::PauseBetweenPoints:
            // Inside the 300 ms before the next point.
            onPoint = [&](int) { QTimer::singleShot(50, [&] { abortOnce(); }); };
            break;
        }
        watcher.start(20);
        tool->Start();
        ASSERT_TRUE(ProcessUntil([&] { return aborted && Idle(); }, ScaledMs(30000)));
        ProcessUntil([] { return false; }, ScaledMs(1500)); // time for any step left behind
        watcher.stop();
        EXPECT_EQ(RequestsOf(kVSetCode), c.setsBefore);
        EXPECT_EQ(RequestsOf(kStartCode), c.startsBefore);
        if (c.phase == Phase::Acquisition) {
            EXPECT_GE(RequestsOf(kStopCode), 1);
        }
        EXPECT_EQ(points.size(), c.pointsBefore);
        EXPECT_EQ(w->settings.hvPlateauMode, 0);
        EXPECT_FALSE(w->liveSession.acquisitionActive);
        EXPECT_EQ(Status(), "ABORTED");
        EXPECT_TRUE(tool->findChild<QPushButton*>("pushButton_START")->isEnabled());
        w->DisconnectDevice();
        w->StopWorkerThreads();
    }
}

// A voltage that never reaches its band ends the wait once the device's ramp time for the gap
// and the margin have passed: a message, the plateau stopped, no acquisition.
TEST_F(PlateauTest, VoltageThatNeverSettlesTimesOut) {
    Connect(FreeLoopbackAddress(), [](int) { return 0; });
    device->simulator->SetReply(kRampCode, LE(100, 4)); // 1000 V at 100 V/s: 10 s + 30 s
    SetPlateau(1000, 1200, 100);
    // A wait without a bound would never return: ABORT ends it, and the test fails below.
    onVMon = [&](int reading) {
        if (reading == 300)
            Abort();
    };
    tool->Start();
    ASSERT_TRUE(
        ProcessUntil([&] { return !w->settings.hvPlateauMode && Idle(); }, ScaledMs(30000)));
    ASSERT_FALSE(prompts.boxes.empty()) << "no time-out after " << vmonReadings << " readings";
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_EQ(prompts.boxes[0].title, "Error");
    EXPECT_EQ(prompts.boxes[0].text, "The high voltage did not reach 1000 V within 40 s "
                                     "(monitored 0 V). HV plateau measurement stopped.");
    // 400 ms of pauses per reading: about 100 readings, not endless.
    EXPECT_GE(vmonReadings, 95);
    EXPECT_LE(vmonReadings, 105);
    ProcessUntil([] { return false; }, ScaledMs(700));
    EXPECT_EQ(RequestsOf(kVSetCode), 1);
    EXPECT_EQ(RequestsOf(kStartCode), 0);
    EXPECT_EQ(w->settings.hvPlateauMode, 0);
    EXPECT_EQ(Status(), "ABORTED");
}

// A step of 0 or a stop below the start is refused with a message before anything is set.
TEST_F(PlateauTest, PlateauThatCannotAdvanceIsRefusedAtStart) {
    struct Case {
        uint32_t vmin, vmax, vstep;
    };
    const Case cases[] = {{1000, 1800, 0}, {1800, 1000, 100}};
    Connect(FreeLoopbackAddress(), [](int volts) { return volts; });
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.vmin << "/" << c.vmax << "/" << c.vstep);
        prompts.boxes.clear();
        SetPlateau(c.vmin, c.vmax, c.vstep);
        w->Start_HVPlateau_Meas();
        ASSERT_EQ(prompts.boxes.size(), 1u);
        EXPECT_EQ(prompts.boxes[0].text,
                  "HV plateau not started: the step must be above 0 V and the stop voltage not "
                  "below the start voltage.");
        ProcessUntil([] { return false; }, ScaledMs(500));
        EXPECT_EQ(w->settings.hvPlateauMode, 0);
        EXPECT_EQ(RequestsOf(kVSetCode), 0);
        EXPECT_EQ(RequestsOf(kStartCode), 0);
    }
}

// The menu action refuses without a device, outside UNATTENDED operation and during an
// acquisition, in that order; otherwise it hands the measurements to the tool and shows it.
TEST_F(PlateauTest, OpeningTheToolRefusesInOrderThenShowsIt) {
    const QString noDevice = "Connect a device to start th HV plateau measurement.";
    const QString notUnattended = "The HV plateau can be measured only when the device is "
                                  "working in UNATTENDED MODE.";
    const QString acquiring = "Data acquisition is active. Stop acquisition before starting HV "
                              "plateau measurement.";
    w->settings.operatingMode = kAttended;
    w->liveSession.acquisitionActive = 1;
    w->on_actionHV_Plateau_Tool_triggered(); // all three apply: the first is told
    Connect(
        FreeLoopbackAddress(), [](int volts) { return volts; }, kList);
    w->liveSession.acquisitionActive = 1;
    w->on_actionHV_Plateau_Tool_triggered();
    w->settings.operatingMode = kUnattended;
    w->on_actionHV_Plateau_Tool_triggered();
    EXPECT_EQ(prompts.Texts(), (QStringList{noDevice, notUnattended, acquiring}));
    for (const auto& box : prompts.boxes)
        EXPECT_EQ(box.title, "Error");
    EXPECT_EQ(w->plateauToolActive, 0);
    EXPECT_FALSE(tool->isVisible());

    w->liveSession.acquisitionActive = 0;
    prompts.boxes.clear();
    w->on_actionHV_Plateau_Tool_triggered();
    EXPECT_TRUE(prompts.boxes.empty());
    EXPECT_EQ(w->plateauToolActive, 1);
    EXPECT_TRUE(tool->isVisible());
    EXPECT_EQ(w->settings.countingMode, static_cast<uint32_t>(CountingMode::HV_PLATEAU));
    EXPECT_FALSE(SelfEnabled(ui->pushButton_START));
    EXPECT_FALSE(SelfEnabled(ui->pushButton_STOP));
    EXPECT_TRUE(ui->lineEdit_warning->text().startsWith("UNATTENDED mode active. Counting mode: "));

    tool->close();
    EXPECT_EQ(w->plateauToolActive, 0);
    EXPECT_EQ(w->settings.countingMode, 0u);
    EXPECT_TRUE(SelfEnabled(ui->pushButton_START));
    EXPECT_TRUE(SelfEnabled(ui->pushButton_STOP));
}

// The menu action on a device that hangs: its counting mode gets no reply, the connection closes
// with that command's one box, and no tool opens that a START could be pressed in.
TEST_F(PlateauTest, TheToolAskedOfAHungDeviceDoesNotOpen) {
    Open(FreeLoopbackAddress(), kUnattended);
    device->simulator->SetStalled(true);
    w->on_actionHV_Plateau_Tool_triggered();
    ProcessUntil([] { return false; }, 300); // a box or a tool left behind
    EXPECT_EQ(prompts.Texts(),
              QStringList{"Error setting device counting mode.\n The device stopped answering "
                          "(Error Code: -8). The connection was closed."});
    EXPECT_FALSE(tool->isVisible());
    EXPECT_EQ(w->plateauToolActive, 0);
    EXPECT_EQ(ui->lineEdit_dev_mode->text(), "NO DEVICE CONNECTED");
    device->simulator->SetStalled(false);
}

// The menu action that must refuse (ATTENDED operation, an acquisition under way) on a device
// that hangs: one box, that of the closed link, and not the refusal with the status poll's
// box over it while it is open.
TEST_F(PlateauTest, TheToolRefusedOnAHungDeviceGivesOneBox) {
    const struct {
        const char* name;
        uint8_t mode;
        bool acquiring;
    } cases[] = {{"ATTENDED", kAttended, false}, {"acquisition under way", kUnattended, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.boxes.clear();
        Open(FreeLoopbackAddress(), c.mode);
        w->liveSession.acquisitionActive = c.acquiring;
        w->statusTimer->start(ShiftRegister::kStatusPollMs);
        device->simulator->SetStalled(true);
        // The operator reads the first box for a while: the poll comes due meanwhile.
        prompts.whileBoxOpen = [&](const ScriptedPrompts::Asked&) {
            if (prompts.boxes.size() == 1)
                ProcessUntil([] { return false; }, 1500);
        };
        w->on_actionHV_Plateau_Tool_triggered();
        ProcessUntil([&] { return !w->deviceConnected; }, ScaledMs(15000));
        prompts.whileBoxOpen = nullptr;
        EXPECT_EQ(prompts.Texts(),
                  QStringList{"Error getting device acquisition status.\n The device stopped "
                              "answering (Error Code: -8). The connection was closed."});
        EXPECT_FALSE(w->deviceConnected);
        EXPECT_FALSE(tool->isVisible());
        EXPECT_EQ(w->plateauToolActive, 0);
        device->simulator->SetStalled(false);
    }
}

// Closing the tool while the voltage settles (no question then) aborts the plateau cleanly: no
// acquisition starts and the main window gets its buttons back.
TEST_F(PlateauTest, ClosingTheToolWhileSettlingAbortsThePlateau) {
    Connect(FreeLoopbackAddress(), [](int) { return 0; });
    w->plateauToolActive = 1; // as the menu action leaves it
    ui->pushButton_START->setEnabled(false);
    SetPlateau(1000, 1200, 100);
    bool closed = false;
    onVMon = [&](int reading) {
        if (reading == 3 && !closed) {
            EXPECT_EQ(Status(), "WAITING HV Ramp");
            closed = tool->close();
        }
    };
    tool->Start();
    ASSERT_TRUE(ProcessUntil([&] { return closed && Idle(); }, ScaledMs(30000)));
    ProcessUntil([] { return false; }, ScaledMs(1000));
    EXPECT_TRUE(prompts.boxes.empty());
    EXPECT_FALSE(tool->isVisible());
    EXPECT_EQ(RequestsOf(kVSetCode), 1);
    EXPECT_EQ(RequestsOf(kStartCode), 0);
    EXPECT_EQ(w->settings.hvPlateauMode, 0);
    EXPECT_EQ(w->plateauToolActive, 0);
    EXPECT_TRUE(SelfEnabled(ui->pushButton_START));
}

// Closing the tool, answered with Abort, at any moment of an ATTENDED point (the voltage
// settling, the planned wait, the measurement, the end of its analysis, the pause before the
// next point, the point ending while the question is open) ends the plateau there: from the
// close on, the device gets nothing of the plateau but its stop, and no results file or report
// comes of it; START comes back only with "OFF" and only once a START is taken, and measures.
TEST_F(PlateauTest, ClosingTheToolAtAnyMomentOfAnAttendedPointEndsThePlateau) {
    enum class Moment {
        Settling,
        PlannedWait,
        DeviceMadeReady,
        Measurement,
        AnalysisEnd,
        PauseBetweenPoints,
        PointEndsDuringTheQuestion
    };
    const struct {
        const char* name;
        Moment moment;
    } cases[] = {
        {"settling", Moment::Settling},
        {"planned wait", Moment::PlannedWait},
        {"the device made ready for the point's start", Moment::DeviceMadeReady},
        {"measurement", Moment::Measurement},
        {"end of the analysis", Moment::AnalysisEnd},
        {"pause between points", Moment::PauseBetweenPoints},
        {"the point ends while the question is open", Moment::PointEndsDuringTheQuestion},
    };
    // What a close may leave the device to hear besides the status polls' reads: its stop.
    const std::set<uint16_t> polls = {4, 16, 23, 41, 50, 52, 53, 54};
    // The results files in the scratch home.
    const auto resultsFiles = [&] {
        QStringList found;
        for (QDirIterator it(home, {"*.txt"}, QDir::Files, QDirIterator::Subdirectories);
             it.hasNext();)
            found << it.next();
        return found;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        points.clear();
        prompts.boxes.clear();
        vmonReadings = 0;
        const bool settles = c.moment != Moment::Settling;
        Connect(
            FreeLoopbackAddress(), [settles](int volts) { return settles ? volts : 0; },
            kUnattended);
        // As an operator does: the tool opened on the UNATTENDED device, then ATTENDED chosen.
        w->on_actionHV_Plateau_Tool_triggered();
        ASSERT_EQ(w->plateauToolActive, 1);
        prompts.buttonAnswers = {QMessageBox::Yes};
        ui->radioButton_att->setChecked(true);
        w->AttendedToggled();
        ASSERT_EQ(w->settings.operatingMode.load(), kAttended);
        prompts.realPauses = c.moment == Moment::PlannedWait;
        SetPlateau(1000, 1400, 100, c.moment == Moment::PlannedWait ? 30 : 3);
        prompts.boxes.clear();
        prompts.buttonAnswers.clear();

        size_t requestsAtClose = 0;
        QStringList filesAtClose;
        bool closed = false;
        QStringList broken;
        QTimer watch;
        const auto closeTool = [&] {
            if (closed || requestsAtClose != 0)
                return;
            requestsAtClose = device->simulator->Requests().size();
            filesAtClose = resultsFiles();
            // The reader's stop at the point's end, on its way when the close comes.
            if (c.moment == Moment::Measurement)
                QMetaObject::invokeMethod(w.get(), &ShiftRegister::SWStopAcquisition,
                                          Qt::QueuedConnection);
            prompts.buttonAnswers = {QMessageBox::Ok}; // "Abort the measurement?"
            closed = tool->close();
            prompts.buttonAnswers.clear();
            // From here on, START is offered only with "OFF" and while a START is taken.
            QObject::connect(&watch, &QTimer::timeout, [&] {
                const bool start = SelfEnabled(ui->pushButton_START);
                const QString status = ui->lineEdit_AcqStatus->text();
                if (start && (status != "OFF" || !w->StartMayBeTaken()))
                    broken << "START enabled with " + status;
            });
            watch.start(0);
        };
        QTimer looking;
        switch (c.moment) {
        case Moment::Settling:
            onVMon = [&](int reading) {
                if (reading == 3)
                    closeTool();
            };
            break;
        case Moment::PlannedWait:
            QObject::connect(&looking, &QTimer::timeout, [&] {
                for (QWidget* widget : QApplication::topLevelWidgets())
                    if (qobject_cast<QProgressDialog*>(widget) && widget->isVisible())
                        closeTool();
            });
            break;
        case Moment::DeviceMadeReady:
            // The start waits for an earlier measurement's last block, which never comes.
            onVMon = [&](int) { w->dataConnectionStale = 1; };
            QObject::connect(&looking, &QTimer::timeout, [&] {
                if (w->lastBlockAwaitedAtStart)
                    closeTool();
            });
            break;
        case Moment::Measurement:
            // At the device's own pace: the close comes early in the point's second.
            device->simulator->SetPace(1);
            QObject::connect(&looking, &QTimer::timeout, [&] {
                if (w->WorkersRunning())
                    closeTool();
            });
            break;
        case Moment::AnalysisEnd:
            onPoint = [&](int) { closeTool(); };
            break;
        case Moment::PauseBetweenPoints:
            onPoint = [&](int) { QTimer::singleShot(50, [&] { closeTool(); }); };
            break;
        case Moment::PointEndsDuringTheQuestion:
            QObject::connect(&looking, &QTimer::timeout, [&] {
                if (w->WorkersRunning())
                    closeTool();
            });
            // The operator answers once the point has ended and the next one is due.
            prompts.whileBoxOpen = [&](const ScriptedPrompts::Asked&) {
                ProcessUntil([&] { return !points.empty(); }, ScaledMs(30000));
                ProcessUntil([] { return false; }, 1000);
            };
            break;
        }
        looking.start(20);
        tool->Start();
        ASSERT_TRUE(ProcessUntil([&] { return closed && Idle() && w->StartMayBeTaken(); },
                                 ScaledMs(30000)));
        looking.stop();
        prompts.whileBoxOpen = nullptr;
        onVMon = nullptr;
        onPoint = nullptr;
        ProcessUntil([] { return false; }, ScaledMs(1500)); // anything of the plateau left behind
        EXPECT_TRUE(ProcessUntil(
            [&] { return SelfEnabled(ui->pushButton_START) && Status() == "ABORTED"; }));
        watch.stop();
        EXPECT_TRUE(broken.isEmpty()) << broken.join("\n").toStdString();
        EXPECT_EQ(ui->lineEdit_AcqStatus->text(), "OFF");

        const std::vector<devsim::Request> requests = device->simulator->Requests();
        int stops = 0;
        for (size_t i = requestsAtClose; i < requests.size(); ++i) {
            if (requests[i].code == kStopCode)
                ++stops;
            else
                EXPECT_TRUE(polls.count(requests[i].code)) << "code " << requests[i].code;
        }
        EXPECT_LE(stops, 1);
        EXPECT_FALSE(tool->isVisible());
        EXPECT_EQ(w->plateauToolActive, 0);
        EXPECT_EQ(w->settings.hvPlateauMode, 0);
        EXPECT_EQ(w->resultsDialog, nullptr);
        EXPECT_EQ(resultsFiles(), filesAtClose);
        EXPECT_TRUE(prompts.Critical().isEmpty()) << prompts.Texts().join("|").toStdString();

        // A START now measures, once the device is taken out of the plateau's counting mode.
        prompts.buttonAnswers = {QMessageBox::Yes};
        w->settings.onlineAnalysis = 0;
        w->Start_Acq(); // as its click does
        EXPECT_TRUE(w->readerThread) << prompts.Texts().join("|").toStdString();
        w->DisconnectDevice();
        w->StopWorkerThreads();
        ASSERT_TRUE(ProcessUntil([&] { return MeasurementOver(*w); }));
    }
}

// UNATTENDED: the device runs the points; START only starts the device measurement and each
// measurement end that the status poll sees becomes a point, without a voltage set here.
TEST_F(PlateauTest, UnattendedPointIsCollectedThroughThePoll) {
    Connect(
        FreeLoopbackAddress(), [](int volts) { return volts; }, kUnattended);
    w->SetNumberOfCycles(1);
    w->SetMeasurementTime(5);
    device->simulator->ClearRequests();
    w->plateauToolActive = 1;
    SetPlateau(1000, 1100, 100);
    tool->Start();
    ASSERT_TRUE(ProcessUntil([&] { return !points.empty(); }, ScaledMs(30000)));
    ProcessUntil([] { return false; }, ScaledMs(1000));
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].index, 0);
    EXPECT_EQ(points[0].rates, points[0].expected);
    EXPECT_EQ(w->results.hvPlateauStep, 1u);
    EXPECT_EQ(RequestsOf(kStartCode), 1);
    EXPECT_EQ(RequestsOf(kVSetCode), 0);
    EXPECT_EQ(w->settings.hvPlateauMode, 1); // until the device's next point or ABORT
    EXPECT_EQ(Status(), "RUNNING");
    Abort();
    EXPECT_EQ(w->settings.hvPlateauMode, 0);
    EXPECT_EQ(Status(), "ABORTED");
}

// UNATTENDED with the device's own plateau: the tool's entries go to the device, START starts
// it once, and each measurement end the poll sees is the next point, at the device's voltage,
// with the rates of the device's channel counts. No report line, no report; COMPLETE after the
// last point, and closing the tool then stops nothing.
TEST_F(PlateauTest, UnattendedPlateauIsRunByTheDeviceAndCollectedPointByPoint) {
    Open(FreeLoopbackAddress(), kUnattended, true, kDeviceTimeScale);
    // The device's counts of each point, as the device holds them once the point has ended. They
    // stay only until it begins the next point, after its pause: a thread of the test's own takes
    // them from the device itself meanwhile, however long the window's reads of the point take.
    std::vector<std::array<uint64_t, 8>> deviceCounts;
    struct Recorder {
        std::atomic<bool> over{false};
        std::thread thread;
        // Also when an assertion ends the test.
        void Stop() {
            over = true;
            if (thread.joinable())
                thread.join();
        }
        ~Recorder() { Stop(); }
    } recorder;
    recorder.thread = std::thread([&] {
        const devsim::Simulator& simulator = *device->simulator;
        while (!recorder.over) {
            // A point's end publishes its number and its counts at once.
            const uint32_t point = simulator.StoredValue(kRunsCode);
            if (point == deviceCounts.size() + 1) {
                std::array<uint64_t, 8> counts{};
                for (uint8_t i = 0; i < 8; ++i)
                    counts[i] = simulator.StoredValue(kChannelCountCode, i + 1);
                if (simulator.StoredValue(kRunsCode) == point)
                    deviceCounts.push_back(counts);
            }
            QThread::msleep(1);
        }
    });
    w->on_actionHV_Plateau_Tool_triggered();
    ASSERT_TRUE(tool->isVisible());
    // Measurements of 2 s and pauses of 3 s of the device's time, 1 s and 1.5 s of real time:
    // the plateau's poll, four times a second, sees each of them.
    EnterPlateau(900, 1100, 100, 2, 3);
    device->simulator->ClearRequests();
    tool->findChild<QPushButton*>("pushButton_START")->click();
    ASSERT_TRUE(ProcessUntil([&] { return Status() == "COMPLETE"; }, ScaledMs(60000)))
        << Status().toStdString() << " after " << points.size() << " points";
    ProcessUntil([] { return false; }, ScaledMs(1500));
    recorder.Stop();
    ASSERT_EQ(points.size(), 3u);
    ASSERT_EQ(deviceCounts.size(), 3u) << "the device's counts of every point";
    for (size_t k = 0; k < points.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(points[k].index, static_cast<int>(k));
        for (size_t i = 0; i < 8; ++i)
            EXPECT_EQ(points[k].rates[i], deviceCounts[k][i] / 2.0) << i;
        EXPECT_EQ(points[k].reportLines, 0);
    }
    // The device went through the voltages: its detector counts more at each higher one.
    EXPECT_EQ(DeviceSetVoltage(), 1100);
    EXPECT_LT(points[0].rates[0], points[1].rates[0]);
    EXPECT_LT(points[1].rates[0], points[2].rates[0]);
    EXPECT_EQ(RequestsOf(kStartCode), 1);
    EXPECT_EQ(RequestsOf(kVSetCode), 0);
    EXPECT_EQ(w->resultsDialog, nullptr);
    EXPECT_EQ(w->settings.hvPlateauMode, 1); // until the tool is closed
    EXPECT_TRUE(prompts.boxes.empty());
    // With its points done the plateau no longer holds the operating mode.
    prompts.buttonAnswers.push_back(QMessageBox::Yes);
    ui->radioButton_att->setChecked(true);
    w->AttendedToggled();
    EXPECT_EQ(w->settings.operatingMode.load(), kAttended);
    EXPECT_FALSE(prompts.Texts().join('\n').contains("cannot be changed"));
    prompts.boxes.clear();

    tool->close();
    EXPECT_EQ(RequestsOf(kStopCode), 0);
    EXPECT_TRUE(prompts.boxes.empty());
    EXPECT_EQ(w->settings.hvPlateauMode, 0);
}

// ABORT midway through the device's own plateau stops the device: no further point is
// collected and the device moves to no further voltage.
TEST_F(PlateauTest, UnattendedPlateauAbortedMidwayStopsTheDevice) {
    Open(FreeLoopbackAddress(), kUnattended, true, kDeviceTimeScale);
    onPoint = [&](int k) {
        if (k == 0)
            Abort();
    };
    w->on_actionHV_Plateau_Tool_triggered();
    EnterPlateau(900, 1300, 100, 2, 3);
    device->simulator->ClearRequests();
    tool->Start();
    ASSERT_TRUE(ProcessUntil([&] { return !points.empty(); }, ScaledMs(60000)));
    const uint16_t abortedAt = DeviceSetVoltage();
    // Longer than a point and its gap.
    ProcessUntil([] { return false; }, ScaledMs(6000 / kDeviceTimeScale));
    EXPECT_EQ(points.size(), 1u);
    EXPECT_EQ(RequestsOf(kStopCode), 1);
    EXPECT_EQ(DeviceSetVoltage(), abortedAt);
    EXPECT_EQ(w->liveSession.acquisitionStatus, 0u);
    EXPECT_EQ(Status(), "ABORTED");
    EXPECT_EQ(w->settings.hvPlateauMode, 0);
    EXPECT_TRUE(prompts.boxes.empty());
}

// The wait the tool shows is the one the device waits: a stored wait of 0 shows as the box's
// minimum of 3 s and is sent at START. With points of a second, every point is collected, none
// as 0, and the plateau reaches COMPLETE; ABORT afterwards shows no report.
TEST_F(PlateauTest, UnattendedPlateauWaitsWhatTheToolShowsAndMissesNoPoint) {
    constexpr uint16_t kDelayReadCode = 104;
    Open(FreeLoopbackAddress(), kUnattended, true);
    w->on_actionHV_Plateau_Tool_triggered();
    EnterPlateau(950, 1050, 50, 1, 3);
    w->SetHVPDelay(0); // what the device held, below what the tool can show
    ASSERT_EQ(w->settings.hvPlateau.Wait, 0u);
    device->simulator->ClearRequests();
    tool->Start();
    EXPECT_EQ(device->simulator->StoredValue(kDelayReadCode), 3000u);
    ASSERT_TRUE(
        ProcessUntil([&] { return w->liveSession.acquisitionActive == 1; }, ScaledMs(10000)));
    EXPECT_EQ(w->statusTimer->interval(), ShiftRegister::kPlateauPollMs);
    ASSERT_TRUE(ProcessUntil([&] { return Status() == "COMPLETE"; }, ScaledMs(60000)))
        << Status().toStdString() << " after " << points.size() << " points";
    ASSERT_EQ(points.size(), 3u);
    for (size_t k = 0; k < points.size(); ++k) {
        EXPECT_EQ(points[k].index, static_cast<int>(k));
        EXPECT_GT(points[k].rates[0], 0.0) << k;
    }
    EXPECT_EQ(RequestsOf(kStartCode), 1);
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join("|").toStdString();
}

// ABORT of the device's own plateau during a point shows no empty report of the point it
// discarded.
TEST_F(PlateauTest, UnattendedPlateauAbortedDuringAPointShowsNoReport) {
    Open(FreeLoopbackAddress(), kUnattended, true, kDeviceTimeScale);
    w->on_actionHV_Plateau_Tool_triggered();
    EnterPlateau(900, 1300, 100, 3, 3);
    tool->Start();
    ASSERT_TRUE(
        ProcessUntil([&] { return w->liveSession.acquisitionStatus == 1u; }, ScaledMs(30000)));
    Abort();
    EXPECT_TRUE(ProcessUntil([&] { return w->liveSession.acquisitionActive == 0; }));
    ProcessUntil([] { return false; }, ScaledMs(2500)); // time for a report left behind
    EXPECT_EQ(w->resultsDialog, nullptr);
    EXPECT_NE(ui->lineEdit_AcqStatus->text(), "RUNNING");
    EXPECT_TRUE(points.empty());
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join("|").toStdString();
}

// A disconnect ends a running plateau, stops the device's own plateau and closes the tool; a
// START that still reaches the window without a device starts nothing, and the window is free.
TEST_F(PlateauTest, DisconnectEndsThePlateauAndClosesTheTool) {
    Open(FreeLoopbackAddress(), kUnattended, true, kDeviceTimeScale);
    w->on_actionHV_Plateau_Tool_triggered();
    EnterPlateau(900, 1300, 100, 3, 3);
    tool->Start();
    ASSERT_TRUE(
        ProcessUntil([&] { return w->liveSession.acquisitionStatus == 1u; }, ScaledMs(30000)));
    device->simulator->ClearRequests();
    w->on_actionDisconnect_device_triggered();
    EXPECT_EQ(RequestsOf(kStopCode), 1);
    EXPECT_TRUE(
        device->simulator->WaitForAcquisitionEnd(std::chrono::milliseconds(ScaledMs(2000))));
    EXPECT_FALSE(tool->isVisible());
    EXPECT_EQ(w->plateauToolActive, 0);
    EXPECT_EQ(w->settings.hvPlateauMode, 0);
    EXPECT_NE(Status(), "RUNNING");
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join("|").toStdString();

    // A start from the tool the disconnection closed (one asked for meanwhile) starts nothing
    // and asks nothing.
    w->Start_HVPlateau_Meas();
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join("|").toStdString();
    EXPECT_EQ(w->liveSession.acquisitionActive, 0);
    EXPECT_EQ(w->settings.hvPlateauMode, 0);
    ProcessUntil([] { return false; }, ScaledMs(600));
    EXPECT_TRUE(ProcessUntil([&] { return !w->WorkersRunning(); }));
    EXPECT_TRUE(ui->tab_ANALYSIS->isEnabled());
    EXPECT_TRUE(ui->pushButton_Start_Analysis->isEnabled());
    EXPECT_NE(ui->lineEdit_AcqStatus->text(), "RUNNING");
}

// ATTENDED against the device's own monitored voltage: each point settles on what the supply
// reports; a supply that never comes within 5 % ends the plateau at the time-out instead.
TEST_F(PlateauTest, AttendedPlateauFollowsTheDevicesMonitoredVoltage) {
    for (const bool settles : {true, false}) {
        SCOPED_TRACE(settles ? "settles" : "never settles");
        points.clear();
        prompts.boxes.clear();
        prompts.realPauses = settles;
        Open(FreeLoopbackAddress(), kAttended, true);
        device->simulator->SetPace(0);
        device->simulator->SetHVNeverSettles(!settles);
        if (!settles) {
            // The supply has gone as far as it goes before the plateau starts.
            w->SetVSet(0, 900);
            w->HV_ON();
            ASSERT_TRUE(ProcessUntil([&] {
                w->GetVMon(0);
                return std::llround(w->liveSession.vMon) == 810;
            }));
        }
        SetPlateau(900, 1100, 100);
        tool->Start();
        ASSERT_TRUE(ProcessUntil(
            [&] { return (Status() == "COMPLETE" || Status() == "ABORTED") && Idle(); },
            ScaledMs(60000)));
        if (settles) {
            ASSERT_EQ(points.size(), 3u);
            for (size_t k = 0; k < points.size(); ++k)
                EXPECT_EQ(points[k].volts, static_cast<int>(900 + 100 * k));
            const double shown = tool->findChild<QLineEdit*>("lineEdit_vmon")->text().toDouble();
            EXPECT_NEAR(shown, 1100, 55);
            EXPECT_TRUE(prompts.boxes.empty());
        } else {
            EXPECT_TRUE(points.empty());
            ASSERT_EQ(prompts.boxes.size(), 1u);
            EXPECT_TRUE(prompts.boxes[0].text.startsWith(
                "The high voltage did not reach 900 V within 30 s (monitored 810 V)"))
                << prompts.boxes[0].text.toStdString();
        }
        w->DisconnectDevice();
        w->StopWorkerThreads();
    }
}

// A device that hangs during an ATTENDED plateau: the first command that finds the link gone
// (no reply, then nothing sent) ends the plateau and closes the connection with one box, in
// place of a box for every read of the voltage until the settling time-out. It hangs at START
// (the cycles command is the first to fail), while the voltage settles, or at a point's start.
TEST_F(PlateauTest, DeviceLostDuringThePlateauEndsItWithOneBox) {
    enum class Phase { Wait, Start, Settling, PointStart };
    struct Case {
        const char* name;
        Phase phase;
    };
    const Case cases[] = {
        {"at START, sending the wait the tool shows", Phase::Wait},
        {"at START", Phase::Start},
        {"while settling", Phase::Settling},
        {"at the point's start", Phase::PointStart},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.boxes.clear();
        points.clear();
        vmonReadings = 0;
        const bool settles = c.phase == Phase::PointStart;
        Connect(FreeLoopbackAddress(), [settles](int volts) { return settles ? volts : 0; });
        w->liveSession.cycles = 0; // START sets one cycle first
        // The wait the tool shows, which its START then has no need to send; a stored wait of 0
        // shows as the box's minimum, which START sends first.
        SetPlateau(1000, 1200, 100, c.phase == Phase::Wait ? 0 : 3);
        size_t requestsBeforeStall = 0;
        const auto stall = [&] {
            requestsBeforeStall = device->simulator->Requests().size();
            device->simulator->SetStalled(true);
        };
        if (c.phase == Phase::Start || c.phase == Phase::Wait)
            stall();
        // Settling: after two readings; a point's start: after its one reading once settled.
        onVMon = [&](int reading) {
            if (reading == (c.phase == Phase::Settling ? 2 : 1))
                stall();
        };
        tool->Start();
        ASSERT_TRUE(ProcessUntil([&] { return !w->deviceConnected && Idle(); }, ScaledMs(30000)))
            << prompts.boxes.size() << " boxes: " << prompts.Texts().join("|").toStdString();
        ProcessUntil([] { return false; }, ScaledMs(700)); // any step or box left behind
        // One command waited for its reply, and none followed it: the plateau did not read on
        // until the settling time-out.
        EXPECT_EQ(device->simulator->Requests().size() - requestsBeforeStall, 1u);
        ASSERT_EQ(prompts.boxes.size(), 1u) << prompts.Texts().join("|").toStdString();
        EXPECT_EQ(prompts.boxes[0].icon, QMessageBox::Critical);
        // Before the plateau has begun, the box tells of the connection alone.
        EXPECT_TRUE(prompts.boxes[0].text.contains(
            c.phase == Phase::Wait ? "The device stopped answering (Error Code: -8). The "
                                     "connection was closed."
                                   : "The device stopped answering (Error Code: -8). The HV "
                                     "plateau measurement was stopped and the connection closed."))
            << prompts.boxes[0].text.toStdString();
        EXPECT_EQ(w->settings.hvPlateauMode, 0);
        EXPECT_EQ(Status(), "ABORTED");
        EXPECT_FALSE(w->WorkersRunning());
        EXPECT_FALSE(w->liveSession.acquisitionActive);
        EXPECT_FALSE(w->statusTimer->isActive());
        EXPECT_FALSE(ui->actionDisconnect_device->isEnabled());
        EXPECT_TRUE(points.empty());
        // The status read before a start finds the link gone: no start goes out.
        EXPECT_EQ(RequestsOf(kStartCode), 0);
        onVMon = nullptr;
        device->simulator->SetStalled(false);
    }
}

// An ATTENDED point whose end the slow status poll sees while the acquisition still counts as
// active is recorded once, not on every poll, and not again when its analysis ends.
TEST_F(PlateauTest, AttendedPointIsRecordedOnceWhateverSeesItsEnd) {
    Connect(FreeLoopbackAddress(), [](int volts) { return volts; });
    SetPlateau(1000, 1200, 100);
    w->settings.hvPlateauMode = 1;
    w->plateauStepStarted = 0;
    w->results.hvPlateauStep = 0;
    w->liveSession.acquisitionActive = 1;
    for (int poll = 0; poll < 3; ++poll)
        w->GetDeviceStatus();
    w->AnalyzerThreadFinished();
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].index, 0);
    EXPECT_EQ(w->results.hvPlateauStep, 1u);
    w->settings.hvPlateauMode = 0;
    w->liveSession.acquisitionActive = 0;
}

// The planned wait shows its dialog; Cancel only shortens the wait: the point is measured.
TEST_F(PlateauTest, CancellingTheWaitStartsThePointAtOnce) {
    prompts.realPauses = true; // the operator's Cancel comes while the dialog is shown
    Connect(FreeLoopbackAddress(), [](int volts) { return volts; });
    SetPlateau(1500, 1500, 100, 60);
    QString label;
    int maximum = -1;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QProgressDialog*>(widget);
            if (dialog && dialog->isVisible() && maximum < 0) {
                label = dialog->labelText();
                maximum = dialog->maximum();
                dialog->findChild<QPushButton*>()->click(); // the operator's Cancel
            }
        }
    });
    watcher.start(20);
    tool->Start();
    // Well before the 60 s of the wait.
    ASSERT_TRUE(ProcessUntil([&] { return Status() == "COMPLETE" && Idle(); }, ScaledMs(30000)));
    EXPECT_EQ(label, "Waiting the planned 60 seconds before starting the measurement...");
    EXPECT_EQ(maximum, 60);
    EXPECT_EQ(points.size(), 1u);
    EXPECT_EQ(RequestsOf(kStartCode), 1);
}

} // namespace
