// A seeded operator walking the real window against the simulated device: each step is one thing
// an operator can do in the window's present state (only enabled widgets and actions), a thing
// the operator does a moment later, while the window may be busy in a wait of its own (a
// plateau's settling, a drain before a start), or a fault of the device, its link or the files
// given to the program; after every step the window's promises are checked, read from the window
// and from the device's own record of what reached it. Every question is answered from the
// walker's own random choices. A failing walk prints its seed and its steps; the same seed walks
// the same steps, each step drawing from a stream of its own, except where a measurement the
// device runs in real time ends a moment sooner or later than a step.
//
// QUOR_WALKER_SEEDS (a list "7,19,", or a count N for the seeds 1000 to 1000+N-1) and
// QUOR_WALKER_STEPS (200 by default) walk longer in the soak test, which is skipped without the
// seeds; each test process has a loopback address of its own, so that soaks run side by side, and
// QUOR_WALKER_PRINT shows the steps of the walks that kept their promises too, and
// QUOR_WALKER_GO_ON reports a broken promise and walks on. A soak ends with how often each action
// was taken and how often the window was in a few states, to show what its walks reached.
#include "QUORSRZ4410.h"
#include "devsim.h"
#include "dialogs/hvplateau_tool.h"
#include "pipeline/analysis_thread.h"
#include "pipeline/datareaderthread.h"
#include "results_dialog.h"
#include "shiftregister.h"
#include "support/loopbackaddress.h"
#include "support/walkerinputs.h"
#include "support/walkerprompts.h"
#include "support/windowfixture.h"
#include "ui_connection.h"
#include "ui_shiftregister.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDirIterator>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using walker_inputs::Ptr32Run;

#ifdef QUOR_WALKER_SANITIZED
constexpr int kDefaultSteps = 25;
#else
constexpr int kDefaultSteps = 50;
#endif
// The fixed walks of CI. On the program before the mends of the faults found by hand, seed 3
// takes an empty PTR-32 run file for no run, seed 23 ends COMPLETE after a PTR-32 channel file
// that ends early, seed 25 logs an error for an ordinary measurement and seed 95 waits for a
// device start that a STOP called off; with QUOR_WALKER_PRINT each shows what it walks through.
const std::vector<uint32_t> kFixedSeeds = {3, 23, 25, 95};

// A step's own bound: a command to a silent device waits for the library's timeout, a stop for
// the last block (5 s), a silent device is noticed after 3 s, three error answers after 9 s.
constexpr qint64 kStepBoundMs = ScaledMs(30000);
// How long a state that should not last may last after the last action.
constexpr int kSettleMs = 12000;
// The boxes one step may bring: a fault and what it ends (a measurement, the connection).
constexpr size_t kMaxBoxesPerStep = 3;

constexpr uint16_t kStartCode = 0;
constexpr uint16_t kStopCode = 1;
constexpr uint16_t kAcquisitionStatusCode = 4;
constexpr uint16_t kVSetCode = 18;
constexpr uint16_t kOperatingModeCode = 27;
constexpr uint16_t kOperatingModeWriteCode = 28;
constexpr uint16_t kLoadDefaultsCode = 29;
constexpr uint16_t kCountingModeCode = 5;
constexpr uint16_t kSelectorReadCode = 23;
constexpr uint8_t kUnattended = 1;
constexpr int16_t kBusyStatus = -6;

// The operator's answer a START may meet that says a START was offered while none is taken.
const QString kStillEnding = QStringLiteral("is still ending");

struct WalkFailure {
    std::string what;
};

// What the walk knows of a file analysis it started: the input, how many run files it took, the
// log and the results files there were at its start, and what happened to its input since.
struct FileAnalysisWatch {
    QString input;
    bool ptr32 = false;
    int runFilesTaken = 0;
    int logLinesAtStart = 0;
    bool savesResults = false;
    std::set<QString> resultsAtStart;
    bool cutWhileRead = false;
};

// The ATTENDED measurement the operator started, while nothing went wrong in it: its device log
// lines are checked at its end.
struct OrdinaryMeasurement {
    qint64 devLogAtStart = 0;
    size_t boxesAtStart = 0;
};

// The seed of one step's draws.
uint32_t StepSeed(uint32_t seed, int step) {
    std::seed_seq mix{seed, static_cast<uint32_t>(step)};
    uint32_t value = 0;
    mix.generate(&value, &value + 1);
    return value;
}

class WalkerTest : public WindowTest {
  protected:
    WalkerTest() {
        ConnectionStore::Install(&store);
        OperatorPrompts::Install(&walkerPrompts);
        walkerPrompts.note = [this](const std::string& line) { Note(line); };
        walkerPrompts.requestCount = [this] { return RequestCount(); };
        walkerPrompts.count = [](const std::string& answer) { ++Taken()[answer]; };
    }
    ~WalkerTest() override {
        EndWalk();
        ConnectionStore::Install(nullptr);
    }

    QString Path(const QString& name) const {
        return QString::fromStdString(scratch.path().string()) + "/" + name;
    }

    // ---- The device

    // One key for every signing device of the test program: making one per walk costs time.
    static const devsim::KeyPair& Keys() {
        static const devsim::KeyPair keys = devsim::GenerateKeyPair();
        return keys;
    }

    void StartDevice() {
        devsim::Options options;
        options.address = address;
        options.signing = signing;
        options.timeScale = kWalkDeviceTimeScale;
        if (signing)
            options.privateKeyPem = Keys().privatePem;
        sim = std::make_unique<devsim::Simulator>(options);
        std::string error;
        simUp = false;
        ASSERT_TRUE(sim->Start(&error))
            << "the simulator did not start on " << address << ": " << error;
        // A device that comes back comes up as it went away.
        if (!heldIdentity) {
            heldIdentity = sim->GetIdentity();
            // ATTENDED, where the program measures and analyses, in half the walks.
            heldIdentity->operatingMode = std::vector<uint8_t>{0, 0, 1, 2}[rng() % 4];
        }
        sim->SetIdentity(*heldIdentity);
        sim->SetPace(pace);
        // A device ramps its high voltage up before its own start, and analyses an UNATTENDED
        // measurement before its final counts: a few seconds of its own clock.
        sim->SetSelfStartDelay(std::chrono::milliseconds(rampUpMs));
        sim->SetFinalAnalysisDelay(std::chrono::milliseconds(finalAnalysisMs));
        simUp = true;
        stalled = false;
        dataHeld = false;
        // A new device has a record of its own.
        operatorSpans.clear();
        plateauEndedAt.reset();
        requestsChecked = 0;
    }
    bool SimAcquiring() const {
        return simUp && !sim->WaitForAcquisitionEnd(std::chrono::milliseconds(0));
    }
    std::vector<devsim::Request> Requests() const {
        return simUp ? sim->Requests() : std::vector<devsim::Request>();
    }
    size_t RequestCount() const { return Requests().size(); }

    // ---- The window

    void MakeWindow() {
        w = std::make_unique<ShiftRegister>();
        ui = w->ui.get();
        tool = std::make_unique<HVPlateau_Tool>(nullptr, &w->settings.hvPlateau);
        ConnectHVPlateauTool(*w, *tool);
        ++windowGeneration;
        windowClosed = false;
        wasConnected = false;
        fileAnalysis.reset();
        ordinary.reset();
    }

    // A window the operator closed goes, and the operator opens the program again.
    void ReplaceClosedWindow() {
        if (!windowClosed)
            return;
        tool.reset();
        w.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Note("  (the program is started again)");
        MakeWindow();
    }

    // ---- One walk

    void EndWalk() {
        if (!w)
            return;
        walkDone = true;
        if (sim && stalled)
            sim->SetStalled(false);
        if (sim && dataHeld)
            sim->SetDataHeld(false);
        w->DisconnectDevice();
        w->StopWorkerThreads();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        tool.reset();
        w.reset();
        sim.reset();
    }

    // Walks `steps` steps of `seed`; false (reported with the seed and the steps) on the first
    // broken promise.
    bool Walk(uint32_t seed, int steps, const std::string& deviceAddress) {
        this->seed = seed;
        address = deviceAddress;
        rng.seed(seed);
        walkerPrompts.rng.seed(seed * 2654435761u + 1);
        // The pace of the device's measurements on its own clock, which runs faster: as real
        // time, as fast as possible twice, 0.3 and 1.0.
        pace = std::vector<double>{0.0, 0.0, 0.3, 1.0}[rng() % 4] * kWalkDeviceTimeScale;
        rampUpMs = std::vector<int>{10000, 20000, 40000}[rng() % 3];
        finalAnalysisMs = std::vector<int>{0, 4000}[rng() % 2];
        // Half the walks meet a device that signs its replies, with its public key beside the
        // program; the others a plain one, without a key, where a signed connection fails.
        signing = rng() % 2 == 0;
        QFile::remove(Path("Z4410Public_key.pem"));
        if (signing) {
            QFile key(Path("Z4410Public_key.pem"));
            if (key.open(QIODevice::WriteOnly))
                key.write(QByteArray::fromStdString(Keys().publicPem));
        }
        steps_.clear();
        // Each walk of a soak starts as a program run for the first time: no remembered
        // connection of the walk before.
        store.held.reset();
        heldIdentity.reset();
        lastReport.clear();
        strayReply = false;
        refusalsPending = 0;
        walkDone = false;
        pendingFailure.clear();
        walkerPrompts.boxes.clear();
        walkerPrompts.answers.clear();
        walkerPrompts.opened.clear();
        walkerPrompts.ptrRunFiles = 0;
        pipes.TakeWaitedOn(); // a wait of the walk before, ended by its close
        files.clear();
        failedSupply.reset();
        hvNeverSettles = false;
        // A soak's walks share the scratch directory: each starts without the files of the walks
        // before it, so that a file one of them broke is not blamed on the next.
        QDir(Path("inputs")).removeRecursively();
        QDir(home + "/ShRegData").removeRecursively();
        MakeWindow();
        walkerPrompts.onConnectionDialog = [this](QDialog* dialog) { FillConnection(dialog); };
        StartDevice();
        if (!simUp)
            return false;
        WriteInputs();
        // The operator's setup before the first step: online analysis in half the walks.
        if (rng() % 2 == 0) {
            Note("  (setup) online analysis on");
            ui->actionOnline_Analysis->trigger();
        }

        // Each step, and the end, as one unit that may break a promise.
        const auto oneStep = [&](int step) {
            actionsDone = step;
            // Each step draws from a stream of its own: a step that met the window in another
            // state (a measurement that ended a moment sooner) leaves the draws of the steps
            // after it as they were.
            rng.seed(StepSeed(seed, step));
            walkerPrompts.rng.seed(StepSeed(seed, step) ^ 0x9E3779B9u);
            ReplaceClosedWindow();
            QElapsedTimer clock;
            clock.start();
            const size_t boxesBefore = walkerPrompts.boxes.size();
            channelsBefore = w->liveSession.devInfo.channels;
            connectedBefore = w->deviceConnected;
            connectedThisStep = false;
            clickBoxes.clear();
            if (step > steps) {
                steps_.push_back("end: let time pass");
                // A device that hung, or whose data were held, comes back before the end, so
                // that what it still measures can end.
                if (stalled)
                    sim->SetStalled(false);
                if (dataHeld)
                    sim->SetDataHeld(false);
                stalled = dataHeld = false;
                ProcessFor(4000);
            } else {
                DoOneStep();
                ProcessFor(20);
            }
            CheckPromises(boxesBefore, step > steps);
            if (clock.elapsed() > kStepBoundMs)
                Fail("the step took " + std::to_string(clock.elapsed()) + " ms");
        };
        bool kept = true;
        for (int step = 1; step <= steps + 1; ++step) {
            try {
                oneStep(step);
            } catch (const WalkFailure& failure) {
                kept = false;
                std::ostringstream out;
                out << "walker seed " << seed << " broke a promise at step " << actionsDone << ": "
                    << failure.what;
                if (goOn) {
                    // The soak counts what the walk reaches: the walk goes on.
                    ADD_FAILURE() << out.str();
                    Note("  (broke a promise: " + failure.what + ")");
                    pendingFailure.clear();
                    continue;
                }
                out << "\nsteps:";
                int number = 0;
                for (const std::string& line : steps_)
                    out << "\n  "
                        << (line.rfind("  ", 0) == 0 ? "    " : std::to_string(++number) + ". ")
                        << line;
                out << "\nboxes:";
                for (const auto& box : walkerPrompts.boxes)
                    out << "\n  " << box.text.left(160).toStdString();
                ADD_FAILURE() << out.str();
                EndWalk();
                return false;
            }
        }
        // QUOR_WALKER_PRINT: a walk that kept its promises shows its steps too.
        if (qEnvironmentVariableIsSet("QUOR_WALKER_PRINT")) {
            std::cout << "walker seed " << seed
                      << (kept ? " kept its promises:" : " went on past its broken promises:");
            for (const std::string& line : steps_)
                std::cout << "\n  " << line;
            std::cout << std::endl;
        }
        EndWalk();
        return kept;
    }

    [[noreturn]] void Fail(const std::string& what) { throw WalkFailure{what}; }
    // A promise broken inside the window's own event handling (an action done a moment later, a
    // close): told at the end of the step, since nothing may be thrown through the event loop.
    void FailLater(const std::string& what) {
        if (pendingFailure.empty())
            pendingFailure = what;
    }

    void ProcessFor(int milliseconds) {
        ProcessUntil([] { return false; }, milliseconds);
    }

    void Note(const std::string& step) { steps_.push_back(step); }

    // ---- Actions

    // One thing the operator or the device may do: at most `most` in weight, and `weight` now
    // (0 when the window does not offer it, less where the state makes it less likely).
    struct Choice {
        std::string name;
        int most;
        int weight;
        std::function<void()> act;
    };
    using Choices = std::vector<Choice>;
    // Every choice is listed at every step, in the same order and with the same greatest
    // weight: a draw picks one by its greatest weight and takes it with the chance its weight
    // now gives. So a step whose window differs a little (a measurement that ended a moment
    // sooner) draws the same actions unless the one drawn is itself what differs.
    static void Add(Choices& choices, const std::string& name, int most, int weight,
                    std::function<void()> act) {
        choices.push_back({name, most, std::clamp(weight, 0, most), std::move(act)});
    }
    static void Add(Choices& choices, const std::string& name, int weight, bool offered,
                    std::function<void()> act) {
        Add(choices, name, weight, offered ? weight : 0, std::move(act));
    }

    static bool On(QWidget* widget) { return widget && widget->isEnabled(); }

    // An ATTENDED measurement of the window, with its reader on the device, under way.
    bool AttendedMeasuring() const {
        return w->deviceConnected && w->readerThread && !w->fileReaderActive &&
               w->liveSession.acquisitionActive;
    }
    // The plateau tool's status word: a plateau runs while it says RUNNING or waits for the HV.
    QString ToolStatus() const {
        auto* status = tool->findChild<QLineEdit*>("lineEdit_2");
        return status ? status->text() : QString();
    }
    bool PlateauRunning() const {
        return tool->isVisible() &&
               (ToolStatus() == "RUNNING" || ToolStatus() == "WAITING HV Ramp");
    }

    // Runs an operator's action: what reaches the device meanwhile is the operator's doing.
    void Operate(const std::function<void()>& act) {
        const size_t from = RequestCount();
        const size_t boxesFrom = walkerPrompts.boxes.size();
        act();
        operatorSpans.push_back({from, RequestCount()});
        // The boxes the click brought while it was handled, and what the device had by then.
        clickBoxes.push_back({boxesFrom, walkerPrompts.boxes.size(), from});
    }

    // The operator does `act` `delayMs` from now, whatever the window is busy with then: its
    // own wait loops take events too. Nothing is done once the window or the walk has gone.
    void Later(const std::string& name, int delayMs, std::function<void()> act) {
        const uint64_t generation = windowGeneration;
        const int step = actionsDone;
        QTimer::singleShot(delayMs, &timerContext,
                           [this, name, delayMs, generation, step, act = std::move(act)] {
                               if (walkDone || !w || windowClosed || generation != windowGeneration)
                                   return;
                               // Under an open box the operator clicks nothing else: a moment
                               // later again.
                               if (walkerPrompts.BoxOpen()) {
                                   Later(name, 100, act);
                                   return;
                               }
                               Note("  (" + std::to_string(delayMs) + " ms after step " +
                                    std::to_string(step) + ") " + name);
                               ++Taken()["(later) " + name];
                               Operate(act);
                           });
    }

    void DoOneStep() {
        Choices choices;
        AddWindowActions(choices);
        AddPlateauActions(choices);
        AddFileActions(choices);
        AddFaults(choices);
        CountStates();
        int most = 0;
        for (const Choice& choice : choices)
            most += choice.most;
        // "let time pass" is always offered, so a choice is taken within a few draws.
        for (;;) {
            int pick = static_cast<int>(rng() % static_cast<unsigned>(most));
            const Choice* drawn = nullptr;
            for (const Choice& choice : choices) {
                if (pick < choice.most) {
                    drawn = &choice;
                    break;
                }
                pick -= choice.most;
            }
            if (static_cast<int>(rng() % static_cast<unsigned>(drawn->most)) >= drawn->weight)
                continue;
            Note(drawn->name);
            ++Taken()[drawn->name];
            // What the device gets while time passes, or while a fault of the device or the
            // files plays out, is the window's own doing.
            const std::string& name = drawn->name;
            if (name == "let time pass" || name.rfind("device: ", 0) == 0 ||
                name.rfind("inputs: ", 0) == 0)
                drawn->act();
            else
                Operate(drawn->act);
            return;
        }
    }

    // How often the window was in a few states at the start of a step, for a soak to show.
    void CountStates() {
        if (w->deviceConnected)
            ++Taken()[w->liveSession.accessLevel == ACCESS_ADMIN ? "(state) connected as Admin"
                                                                 : "(state) connected below Admin"];
        if (SimAcquiring())
            ++Taken()["(state) the device acquires"];
        if (AttendedMeasuring())
            ++Taken()["(state) an ATTENDED measurement runs"];
        if (On(ui->pushButton_START))
            ++Taken()["(state) START enabled"];
        if (w->analysisRunning)
            ++Taken()[w->fileReaderActive ? "(state) a file analysis runs"
                                          : "(state) an online analysis runs"];
        if (tool->isVisible())
            ++Taken()["(state) plateau tool open"];
        if (PlateauRunning())
            ++Taken()[w->settings.InOperatingMode(OperatingMode::ATTENDED)
                          ? "(state) an ATTENDED plateau runs"
                          : "(state) the device's own plateau runs"];
        if (w->unattendedStartPending)
            ++Taken()["(state) the window waits for the device's own start"];
    }

    void AddWindowActions(Choices& choices) {
        const bool toolOpen = tool->isVisible();
        Add(choices, "connect", 8, ui->actionNew_Connection->isEnabled(), [this] { ActConnect(); });
        Add(choices, "disconnect", 2, ui->actionDisconnect_device->isEnabled(),
            [this] { ui->actionDisconnect_device->trigger(); });
        for (QRadioButton* radio :
             {ui->radioButton_att, ui->radioButton_unatt, ui->radioButton_list}) {
            // With the tool open ATTENDED makes its plateau the program's own.
            const int weight = toolOpen && radio == ui->radioButton_att ? 30 : 4;
            Add(choices, "mode " + radio->objectName().toStdString(), 30,
                On(radio) && !radio->isChecked() ? weight : 0, [radio] { radio->click(); });
        }
        for (QGroupBox* box :
             {ui->groupBox_MultDistr, ui->groupBox_RA, ui->groupBox_Coinc, ui->groupBox_RawFile})
            Add(choices, "toggle " + box->objectName().toStdString(),
                box == ui->groupBox_RawFile ? 4 : 2, On(box) && box->isCheckable(), [box] {
                    box->setChecked(!box->isChecked());
                    emit box->clicked(box->isChecked());
                });
        // Saving the results files, and the time-interval ones beside them.
        for (QCheckBox* box : {ui->checkBox_SaveAdata, ui->checkBox_SaveExtraData})
            Add(choices, "toggle " + box->objectName().toStdString(), 1, On(box),
                [box] { box->click(); });
        Add(choices, "toggle ptr32", 3, On(ui->checkBox_ptr32),
            [this] { ui->checkBox_ptr32->click(); });
        Add(choices, "toggle online analysis", 3, ui->actionOnline_Analysis->isEnabled(),
            [this] { ui->actionOnline_Analysis->trigger(); });
        // The masks, the clock, the supplies and the high voltage, as far as the window lets
        // them be used.
        for (QPushButton* button :
             {ui->pushButton_EnableMask, ui->pushButton_CCenable, ui->pushButton_hw_clock_get,
              ui->pushButton_5V_ON, ui->pushButton_5V_OFF, ui->pushButton_5V_RESET,
              ui->pushButton_12V_ON, ui->pushButton_12V_OFF, ui->pushButton_12V_RESET,
              ui->pushButton_HV_ON, ui->pushButton_HV_OFF, ui->pushButton_HV_reset,
              ui->pushButton_Load_Default, ui->pushButton_save_config})
            Add(choices, "click " + button->objectName().toStdString(), 1, On(button),
                [button] { button->click(); });
        AddSpin(choices, ui->spinBox_vset, {0, 500, 1200, 1900});
        AddSpin(choices, ui->spinBox_ramp, {10, 50});
        AddSpin(choices, ui->spinBox_MultBins, {8, 16, 64, 256, 512});
        AddSpin(choices, ui->spinBox_NRuns, {1, 2, 3}, 2);
        AddDouble(choices, ui->doubleSpinBox_MTime, {0.2, 0.5, 1.0, 2.0}, 2);
        AddDouble(choices, ui->doubleSpinBox_Gate, {1.0, 6.4, 64.0});
        AddDouble(choices, ui->doubleSpinBox_Predelay, {0.5, 4.5, 10.0});
        AddDouble(choices, ui->doubleSpinBox_RAwindow, {10.0, 100.0});
        for (QDoubleSpinBox* box : {ui->doubleSpinBox_TTL_03, ui->doubleSpinBox_TTL_47})
            Add(choices, "set " + box->objectName().toStdString(), 1, On(box),
                [this, box] { ActThreshold(box); });
        Add(choices, "run time mode", 2,
            On(ui->comboBox_RunTime) && ui->comboBox_RunTime->count() > 1, [this] {
                const int index = static_cast<int>(rng() % ui->comboBox_RunTime->count());
                Note("  run time mode index " + std::to_string(index));
                ui->comboBox_RunTime->setCurrentIndex(index);
            });
        // The pages: the supply poll reads the supply on the page shown.
        Add(choices, "change page", 3, true, [this] { ActChangePage(); });
        Add(choices, "START", 20, On(ui->pushButton_START), [this] { ActStart(); });
        // Also while the device ramps up for its own start, which a STOP calls off.
        Add(choices, "STOP", 8,
            !On(ui->pushButton_STOP)    ? 0
            : w->unattendedStartPending ? 8
                                        : 4,
            [this] { ui->pushButton_STOP->click(); });
        Add(choices, "STOP a moment later", 2, On(ui->pushButton_STOP), [this] {
            Later("STOP", Delay(), [this] {
                if (On(ui->pushButton_STOP))
                    ui->pushButton_STOP->click();
            });
        });
        // The operator closes the program, most likely while it measures.
        const int close = !w->deviceConnected                               ? 0
                          : w->MeasurementUnderWay() || w->WorkersRunning() ? 2
                                                                            : 1;
        Add(choices, "close the main window", 2, close, [this] { CloseMainWindow(); });
        Add(choices, "close the main window a moment later", 2, close,
            [this] { Later("close the main window", Delay(), [this] { CloseMainWindow(); }); });
        Add(choices, "let time pass", 6, true, [this] {
            const int ms = 100 + static_cast<int>(rng() % 2500);
            Note("  for " + std::to_string(ms) + " ms");
            ProcessFor(ms);
        });
    }

    void AddFileActions(Choices& choices) {
        Add(choices, "select file to analyse", 3, On(ui->pushButton_SelAInFile),
            [this] { ActSelectInput(); });
        Add(choices, "start file analysis", 3, On(ui->pushButton_Start_Analysis),
            [this] { ActStartFileAnalysis(); });
        Add(choices, "stop file analysis", 2, On(ui->pushButton_Stop_Analysis),
            [this] { ui->pushButton_Stop_Analysis->click(); });
        Add(choices, "inputs: the file analysed is cut short", 30,
            fileAnalysis && !fileAnalysis->cutWhileRead && w->fileReaderActive &&
                fileAnalysis->input.endsWith("big.z44"),
            [this] { ActCutInput(); });
    }

    // A moment: from what one click takes to a few seconds.
    int Delay() {
        const int ms = std::vector<int>{50, 300, 800, 1500, 3000}[rng() % 5];
        Note("  in " + std::to_string(ms) + " ms");
        return ms;
    }

    void AddPlateauActions(Choices& choices) {
        const bool toolOpen = tool->isVisible();
        // Mostly where it opens: a connected device in UNATTENDED operation, measuring nothing.
        const bool opens = w->deviceConnected &&
                           w->settings.InOperatingMode(OperatingMode::UNATTENDED) &&
                           !w->liveSession.acquisitionActive;
        Add(choices, "open plateau tool", 10,
            !ui->actionHV_Plateau_Tool->isEnabled() || toolOpen ? 0
            : opens                                             ? 10
                                                                : 1,
            [this] { ui->actionHV_Plateau_Tool->trigger(); });
        auto* start = tool->findChild<QPushButton*>("pushButton_START");
        auto* abort = tool->findChild<QPushButton*>("pushButton_ABORT");
        Add(choices, "plateau START", 40, toolOpen && On(start), [this, start] {
            // Low voltages too, which the HV reaches in a moment.
            const int first = std::vector<int>{50, 100, 900}[rng() % 3];
            SetToolSpin("spinBox_VStart", first);
            SetToolSpin("spinBox_VEnd", first + 50 * static_cast<int>(rng() % 2));
            SetToolSpin("spinBox_VStep", 50);
            SetToolSpin("spinBox_Mtime", 1 + static_cast<int>(rng() % 2));
            SetToolSpin("spinBox_Wtime", 3);
            plateauEndedAt.reset();
            start->click();
        });
        const bool abortOffered = toolOpen && On(abort);
        Add(choices, "plateau ABORT", 4, abortOffered, [this] { AbortPlateau(); });
        Add(choices, "plateau ABORT a moment later", 3, abortOffered,
            [this] { Later("plateau ABORT", Delay(), [this] { AbortPlateau(); }); });
        // Closed mostly while its plateau runs, the close that ends a plateau.
        const int close = !toolOpen ? 0 : PlateauRunning() ? 8 : 1;
        Add(choices, "close plateau tool", 8, close, [this] { ClosePlateauTool(); });
        Add(choices, "close plateau tool a moment later", 8, close,
            [this] { Later("close plateau tool", Delay(), [this] { ClosePlateauTool(); }); });
    }

    void AbortPlateau() {
        auto* abort = tool->findChild<QPushButton*>("pushButton_ABORT");
        if (!On(abort) || !tool->isVisible())
            return;
        const bool running = PlateauRunning();
        abort->click();
        if (running)
            WatchAfterPlateauEnd();
    }
    void ClosePlateauTool() {
        if (!tool->isVisible())
            return;
        const bool running = PlateauRunning();
        tool->close();
        if (running && !tool->isVisible())
            WatchAfterPlateauEnd();
    }
    // From here until the operator starts a plateau again, the device may get nothing of the
    // plateau but what the end itself sent.
    void WatchAfterPlateauEnd() {
        if (!plateauEndedAt)
            plateauEndedAt = RequestCount();
    }

    // How often each action was taken in this test program, for a soak to show what its walks
    // reached.
    static std::map<std::string, int>& Taken() {
        static std::map<std::string, int> taken;
        return taken;
    }

    void AddSpin(Choices& choices, QSpinBox* box, std::vector<int> values, int weight = 1) {
        Add(choices, "set " + box->objectName().toStdString(), weight, On(box),
            [this, box, values] {
                const int v = values[rng() % values.size()];
                Note("  to " + std::to_string(v));
                box->setValue(v);
            });
    }
    void AddDouble(Choices& choices, QDoubleSpinBox* box, std::vector<double> values,
                   int weight = 1) {
        Add(choices, "set " + box->objectName().toStdString(), weight, On(box),
            [this, box, values] {
                const double v = values[rng() % values.size()];
                Note("  to " + std::to_string(v));
                box->setValue(v);
            });
    }
    void SetToolSpin(const char* name, int value) {
        if (auto* box = tool->findChild<QSpinBox*>(name))
            box->setValue(value);
    }

    void ActChangePage() {
        std::vector<int> pages;
        for (int i = 0; i < ui->tabWidget->count(); ++i)
            if (i != ui->tabWidget->currentIndex() && ui->tabWidget->isTabEnabled(i))
                pages.push_back(i);
        if (pages.empty())
            return;
        const int page = pages[rng() % pages.size()];
        Note("  " + ui->tabWidget->widget(page)->objectName().toStdString());
        ui->tabWidget->setCurrentIndex(page);
    }

    // START, and what the operator is promised of it: a click on an enabled START starts (the
    // device receives the START and the window shows a measurement) or the window tells why not,
    // and never because a START was offered while none would be taken.
    void ActStart() {
        const size_t boxesBefore = walkerPrompts.boxes.size();
        const size_t requestsBefore = RequestCount();
        const QString warningBefore = ui->lineEdit_an_warning->text();
        const bool attended = w->settings.InOperatingMode(OperatingMode::ATTENDED);
        const qint64 devLog = QFileInfo(Path("QUORSR_DevLog.txt")).size();
        ui->pushButton_START->click();
        if (windowClosed)
            return;
        bool startSent = false;
        const std::vector<devsim::Request> requests = Requests();
        for (size_t i = requestsBefore; i < requests.size(); ++i)
            startSent = startSent || requests[i].code == kStartCode;
        QStringList told;
        for (size_t i = boxesBefore; i < walkerPrompts.boxes.size(); ++i)
            told << walkerPrompts.boxes[i].text;
        for (const QString& text : told)
            if (text.contains(kStillEnding))
                Fail("a click on an enabled START starts: it was refused with \"" +
                     text.toStdString() + "\"");
        const bool shown =
            ui->lineEdit_AcqStatus->text() == "RUNNING" || w->liveSession.acquisitionActive;
        if (told.isEmpty() && w->LinkOpen() && !(startSent && shown))
            Fail(std::string("a click on an enabled START starts: ") +
                 (startSent ? "the device got the START, but the window shows no measurement "
                              "(status \"" +
                                  ui->lineEdit_AcqStatus->text().toStdString() + "\")"
                            : "the device got no START and the window said nothing"));
        if (!warningBefore.isEmpty() && ui->lineEdit_an_warning->text() == warningBefore)
            Fail("the warning line is cleared by every start: it still reads \"" +
                 warningBefore.toStdString() + "\"");
        if (attended && startSent && told.isEmpty() && Ordinary())
            ordinary = OrdinaryMeasurement{devLog, walkerPrompts.boxes.size()};
    }
    // Nothing the walk did may spoil a measurement: no fault injected or pending, no stray reply
    // on this connection.
    bool Ordinary() const {
        return !stalled && !dataHeld && refusalsPending == 0 && !strayReply && !faultInjected;
    }

    void ActThreshold(QDoubleSpinBox* box) {
        const double v = std::vector<double>{0.1, 1.0, 2.111, 4.0}[rng() % 4];
        Note("  to " + std::to_string(v));
        box->setValue(v);
        if (!w->LinkOpen() || !simUp || stalled || strayReply)
            return;
        // After a refusal the box shows what the device holds, as after a success.
        const uint8_t selector = box == ui->doubleSpinBox_TTL_03 ? 'l' : 'L';
        const int held = static_cast<int>(sim->StoredValue(kSelectorReadCode, selector));
        if (qRound(box->value() * 1000) != held)
            Fail("the window agrees with the device: " + box->objectName().toStdString() +
                 " shows " + std::to_string(box->value()) + " V, the device holds " +
                 std::to_string(held) + " mV");
    }

    void AddFaults(Choices& choices) {
        // A device that is away comes back soon when the window waits for it to connect, so that
        // walks spend their steps with a device more than without.
        const int back = w->deviceConnected ? 3 : 8;
        Add(choices, "device: back", 8, !simUp ? back : 0, [this] { StartDevice(); });
        Add(choices, "device: answers again", 8, simUp && stalled ? back : 0, [this] {
            sim->SetStalled(false);
            stalled = false;
        });
        const bool up = simUp && !stalled;
        // A fault of the link or of the data spoils the measurements of this connection; the
        // supplies' faults are the device's own state, which it reports.
        auto fault = [&](const std::string& name, int most, int weight, std::function<void()> act,
                         bool linkFault = true) {
            Add(choices, "device: " + name, most, up ? weight : 0,
                [this, act = std::move(act), linkFault] {
                    faultInjected = faultInjected || linkFault;
                    act();
                });
        };
        // A device lost in the middle of a run is the loss that matters most: more likely then.
        const int loss = SimAcquiring() ? 3 : 1;
        fault("gone", 3, loss, [this] {
            heldIdentity = sim->GetIdentity();
            sim->Stop();
            simUp = false;
        });
        fault("stalled", 3, loss, [this] {
            sim->SetStalled(true);
            stalled = true;
        });
        fault("refuses the next command", 1, 1, [this] {
            sim->InjectFault({devsim::FaultKind::Status, devsim::kAnyCode, 0, kBusyStatus});
            ++refusalsPending;
        });
        fault("duplicates the next reply", 1, 1, [this] {
            sim->InjectFault({devsim::FaultKind::Duplicate});
            strayReply = true;
        });
        fault("answers the next reply late", 1, 1, [this] {
            sim->InjectFault({devsim::FaultKind::Late});
            strayReply = true;
        });
        fault("ignores the next start", 1, 1, [this] {
            sim->InjectFault({devsim::FaultKind::Status, kStartCode, 0, 0});
        });
        // The data connection: held (its packets wait), dropped, or its last block lost.
        // Most likely while an ATTENDED measurement runs, which they spoil.
        const bool attended = AttendedMeasuring();
        fault("lets its data through", 4, dataHeld ? 4 : 0, [this] {
            sim->SetDataHeld(false);
            dataHeld = false;
        });
        fault("holds its data", 4,
              dataHeld   ? 0
              : attended ? 4
                         : 1,
              [this] {
                  sim->SetDataHeld(true);
                  dataHeld = true;
              });
        fault("drops its data connection", 4, attended ? 4 : 1,
              [this] { sim->DropDataConnections(); });
        fault("loses the last block of its data", 6, attended ? 6 : 1,
              [this] { sim->LoseLastBlock(); });
        fault("answers the status question with errors while its data are silent", 30,
              attended && !dataHeld ? 30 : 0, [this] { ActStatusErrorsAtSilence(); });
        fault("sends an error word in its data", 10, attended ? 10 : 0, [this] {
            const uint16_t value = std::vector<uint16_t>{0x01, 0x02, 0x10, 0x80}[rng() % 4];
            Note("  value " + std::to_string(value));
            sim->InjectErrorWord(value);
        });
        // The supplies and the high voltage.
        fault(
            "its supply mended", 1, failedSupply ? 1 : 0,
            [this] {
                sim->SetSupplyFault(*failedSupply, false);
                failedSupply.reset();
            },
            false);
        fault(
            "a supply fails", 1, failedSupply ? 0 : 1,
            [this] {
                failedSupply = std::vector<devsim::Supply>{devsim::Supply::HV, devsim::Supply::LV5,
                                                           devsim::Supply::LV12}[rng() % 3];
                Note(std::string("  ") + (*failedSupply == devsim::Supply::HV    ? "HV"
                                          : *failedSupply == devsim::Supply::LV5 ? "5 V"
                                                                                 : "12 V"));
                sim->SetSupplyFault(*failedSupply, true);
            },
            false);
        for (const bool never : {false, true})
            fault(
                never ? "its HV never settles" : "its HV settles again", 1,
                hvNeverSettles != never ? 1 : 0,
                [this, never] {
                    hvNeverSettles = never;
                    sim->SetHVNeverSettles(never);
                },
                false);
    }

    // The three-error rule: the device's data fall silent and it answers the status question
    // with an error code, three times in a row; or twice, then its data come again, then three
    // more: data between the answers start their count again. Either way the measurement ends
    // only at the third answer in a row, with one box that says so.
    void ActStatusErrorsAtSilence() {
        const bool dataBetween = rng() % 2 == 0;
        Note(dataBetween ? "  twice, data, then three times" : "  three times");
        const auto asked = [this] {
            int count = 0;
            for (const devsim::Request& request : Requests())
                count += request.code == kAcquisitionStatusCode ? 1 : 0;
            return count;
        };
        const auto endedWithBox = [this](size_t boxesBefore) {
            for (size_t i = boxesBefore; i < walkerPrompts.boxes.size(); ++i)
                if (walkerPrompts.boxes[i].text.contains("times in a row"))
                    return true;
            return false;
        };
        const auto answerErrors = [this](int count) {
            for (int i = 0; i < count; ++i)
                sim->InjectFault(
                    {devsim::FaultKind::Status, kAcquisitionStatusCode, 0, kBusyStatus});
        };
        // Until `count` more questions have been answered, the measurement has ended, or the
        // window has gone on without asking.
        const auto awaitQuestions = [&](int count) {
            const int target = asked() + count;
            ProcessUntil([&] { return asked() >= target || !AttendedMeasuring() || windowClosed; },
                         ScaledMs(20000));
        };
        const size_t boxesBefore = walkerPrompts.boxes.size();
        // A stray reply or a refusal still to come may answer a question in place of these
        // errors: the count is judged only without them.
        const bool judged = !strayReply && refusalsPending == 0;
        sim->SetDataHeld(true);
        dataHeld = true;
        if (dataBetween) {
            answerErrors(2);
            awaitQuestions(2);
            if (windowClosed || !AttendedMeasuring())
                return;
            if (judged && endedWithBox(boxesBefore))
                Fail("three error answers in a row end the measurement: it ended after two");
            // Data come: a block with words reaches the reader.
            const uint64_t blocks = w->readerThread->blocksWithWords.load();
            sim->SetDataHeld(false);
            sim->SendTimeWord();
            ProcessUntil([&] {
                return !AttendedMeasuring() || windowClosed ||
                       w->readerThread->blocksWithWords.load() != blocks;
            });
            sim->SetDataHeld(true);
            if (windowClosed || !AttendedMeasuring())
                return;
            answerErrors(2);
            awaitQuestions(2);
            if (windowClosed || !AttendedMeasuring())
                return;
            if (judged && endedWithBox(boxesBefore))
                Fail("data between the error answers start their count again: the measurement "
                     "ended at the fourth error answer, the second after data");
            answerErrors(1);
        } else {
            answerErrors(3);
        }
        awaitQuestions(dataBetween ? 1 : 3);
        if (windowClosed || !w->LinkOpen())
            return;
        // The stop and the box follow the third answer at once.
        ProcessUntil([&] { return endedWithBox(boxesBefore) && !AttendedMeasuring(); },
                     ScaledMs(10000));
        if (judged && (!endedWithBox(boxesBefore) || AttendedMeasuring()))
            Fail("three error answers in a row end the measurement with one box: " +
                 std::string(AttendedMeasuring() ? "it goes on" : "no box said so"));
    }

    void ActConnect() {
        connectedThisStep = true;
        static const char* const passwords[] = {"plonk", "user-pass", "admin-pass"};
        attemptLevel = static_cast<int>(rng() % 10);
        attemptLevel = attemptLevel < 7   ? ACCESS_ADMIN
                       : attemptLevel < 8 ? ACCESS_USER
                                          : ACCESS_GUEST;
        const int pw = static_cast<int>(rng() % 10);
        walkerPrompts.passwordSet = true;
        if (pw < 8)
            walkerPrompts.password = passwords[attemptLevel];
        else if (pw < 9)
            walkerPrompts.password = QStringLiteral("wrong");
        else
            walkerPrompts.password = QString(); // cancelled
        // Mostly the connection the device offers, sometimes the other.
        attemptSigned = static_cast<int>(rng() % 100) < (signing ? 85 : 10);
        attemptReconnect = rng() % 5 == 0;
        Note("  level " + std::to_string(attemptLevel) + (attemptSigned ? " signed" : " plain") +
             (attemptReconnect ? " reconnect" : " password ") +
             (attemptReconnect                  ? std::string()
              : walkerPrompts.password.isNull() ? std::string("cancelled")
                                                : walkerPrompts.password.toStdString()));
        ui->actionNew_Connection->trigger();
        walkerPrompts.passwordSet = false;
        // A new connection has no stray reply on it, and no fault of the last.
        strayReply = false;
        faultInjected = false;
    }
    void FillConnection(QDialog* dialog) {
        auto* connection = qobject_cast<Connection*>(dialog);
        Ui_Connection* cui = connection->ui.get();
        QRadioButton* radios[] = {cui->radioButton_guest, cui->radioButton_user,
                                  cui->radioButton_admin};
        radios[attemptLevel]->click();
        cui->comboBox_CMode->setCurrentIndex(attemptSigned ? 1 : 0);
        cui->lineEdit_IP->setText(QString::fromStdString(address));
        // The remembered connection, when there is one (the last accepted password).
        if (attemptReconnect && cui->pushButton_reconnect->isEnabled())
            cui->pushButton_reconnect->click();
        else
            cui->pushButton_connect->click();
    }

    // The operator closes the program's main window: the close ends cleanly, with nothing left
    // hanging, the device's ATTENDED measurement stopped and the threads ended.
    void CloseMainWindow() {
        if (windowClosed)
            return;
        // A close while the window is already closing is that close: Qt takes it as done.
        if (closingWindow) {
            Note("  the window is closing already");
            return;
        }
        const bool deviceMeasurement = AttendedMeasuring() && simUp && !stalled && !dataHeld &&
                                       refusalsPending == 0 && !strayReply;
        QElapsedTimer clock;
        clock.start();
        closingWindow = true;
        const bool closed = w->close();
        closingWindow = false;
        if (!closed) {
            Note("  the window stays open");
            return;
        }
        windowClosed = true;
        if (clock.elapsed() > kStepBoundMs)
            FailLater("the close of the main window ends cleanly: it took " +
                      std::to_string(clock.elapsed()) + " ms");
        if (w->WorkersRunning())
            FailLater("the close of the main window ends cleanly: a worker thread still runs");
        if (deviceMeasurement && SimAcquiring())
            FailLater("the close of the main window ends cleanly: the device still measures the "
                      "ATTENDED measurement it was closed in");
    }

    // ---- Input files

    struct Input {
        QString name; // under inputs/
        int weight;
        int ptrRunFiles = 0; // a PTR-32 set of this many run files
        bool dataInLaterFiles = false;
    };
    static const std::vector<Input>& Inputs() {
        static const std::vector<Input> inputs = {
            {"good.z44", 2},
            {"truncated.z44", 1},
            {"badheader.z44", 1},
            {"backwards.z44", 1},
            {"same.z44", 1},
            {"four.z44", 1},
            {"nochannel.z44", 2},
            {"channel12.z44", 1},
            {"pipe.z44", 1},
            {"big.z44", 4},
            {"ptr_whole/PTR_00.bin", 2, 3},
            {"ptr_emptymiddle/PTR_00.bin", 2, 3},
            {"ptr_emptyfirst/PTR_00.bin", 1, 3, true},
            {"ptr_badchannel/PTR_00.bin", 1, 3},
            {"ptr_shortchannel/PTR_00.bin", 1, 3},
            {"ptr_pipe/PTR_00.bin", 1, 3},
        };
        return inputs;
    }

    void WriteInputs() {
        using walker_inputs::EventsFile;
        QDir().mkpath(Path("inputs"));
        auto write = [this](const QString& name, const QByteArray& bytes) {
            QFile file(Path("inputs/" + name));
            if (file.open(QIODevice::WriteOnly))
                file.write(bytes);
        };
        write("good.z44", EventsFile(2, 0, 2, 0));
        QByteArray truncated = EventsFile(2, 0, 2, 0);
        truncated.chop(5);
        write("truncated.z44", truncated);
        write("badheader.z44", EventsFile(1, 0, -3, 7));
        write("backwards.z44", EventsFile(2, 1, 2, 0));
        write("same.z44", EventsFile(2, 2, 2, 0));
        write("four.z44", EventsFile(2, 0, 2, 0, 0x0F));   // a file of four channels
        write("nochannel.z44", EventsFile(2, 0, 2, 0, 0)); // a header that enables no channel
        write("channel12.z44", EventsFile(2, 3, 2, 0));
        // Named pipes where the program expects files.
        const QString pipe = Path("inputs/pipe.z44");
        mkfifo(pipe.toLocal8Bit().constData(), 0600);
        pipes.Watch(pipe);
        const Ptr32Run whole;
        Ptr32Run empty;
        empty.pulses = 0;
        Ptr32Run badChannel;
        badChannel.badChannelAt = 1001;
        Ptr32Run shortChannel;
        shortChannel.channelBytes = 1000;
        Ptr32Run channelPipe;
        channelPipe.channelPipe = true;
        const std::vector<std::pair<QString, std::vector<Ptr32Run>>> sets = {
            {"ptr_whole", {whole, whole, whole}},
            {"ptr_emptymiddle", {whole, empty, whole}},
            {"ptr_emptyfirst", {empty, whole, whole}},
            {"ptr_badchannel", {whole, badChannel, whole}},
            {"ptr_shortchannel", {whole, shortChannel, whole}},
            {"ptr_pipe", {whole, channelPipe, whole}},
        };
        for (const auto& [folder, runs] : sets)
            walker_inputs::WritePtr32Set(Path("inputs/" + folder), runs);
        pipes.Watch(Path("inputs/ptr_pipe/PTR_000001.chn"));
    }

    void ActSelectInput() {
        int total = 0;
        for (const Input& input : Inputs())
            total += input.weight;
        int pick = static_cast<int>(rng() % static_cast<unsigned>(total));
        const Input* chosen = &Inputs().front();
        for (const Input& input : Inputs()) {
            if (pick < input.weight) {
                chosen = &input;
                break;
            }
            pick -= input.weight;
        }
        Note("  " + chosen->name.toStdString());
        // A file large enough to be still read when the operator looks again: made afresh, since
        // a cut spoils it.
        if (chosen->name == "big.z44") {
            QFile file(Path("inputs/big.z44"));
            if (file.open(QIODevice::WriteOnly))
                file.write(walker_inputs::EventsFile(4, 0, 4, 0, 0xFF, kBigFilePulses));
        }
        walkerPrompts.fileAnswers.clear();
        walkerPrompts.fileAnswers.push_back(Path("inputs/" + chosen->name));
        ui->pushButton_SelAInFile->click();
        walkerPrompts.fileAnswers.clear();
    }
    const Input* SelectedInput() const {
        const QString text = ui->lineEdit_InFile->text();
        for (const Input& input : Inputs())
            if (text == Path("inputs/" + input.name))
                return &input;
        return nullptr;
    }

    void ActStartFileAnalysis() {
        const Input* input = SelectedInput();
        walkerPrompts.ptrRunFiles = input ? input->ptrRunFiles : 0;
        walkerPrompts.ptrRunsTaken = 1;
        const size_t boxesBefore = walkerPrompts.boxes.size();
        const QString warningBefore = ui->lineEdit_an_warning->text();
        FileAnalysisWatch watch;
        watch.input = ui->lineEdit_InFile->text();
        watch.ptr32 = input && input->ptrRunFiles > 0;
        watch.logLinesAtStart = static_cast<int>(LogLines().size());
        watch.savesResults = w->settings.saveAnalysisResults != 0;
        watch.resultsAtStart = ResultsFiles();
        ui->pushButton_Start_Analysis->click();
        watch.runFilesTaken = walkerPrompts.ptrRunsTaken;
        walkerPrompts.ptrRunFiles = 0;
        if (windowClosed)
            return;
        if (!warningBefore.isEmpty() && ui->lineEdit_an_warning->text() == warningBefore)
            Fail("the warning line is cleared by every start: it still reads \"" +
                 warningBefore.toStdString() + "\"");
        for (size_t i = boxesBefore; i < walkerPrompts.boxes.size(); ++i)
            if (input && input->dataInLaterFiles &&
                walkerPrompts.boxes[i].text.contains("contains no data"))
                Fail("a PTR-32 set is refused only when none of its files holds data: \"" +
                     walkerPrompts.boxes[i].text.toStdString() + "\"");
        if (w->analysisRunning && w->fileReaderActive) {
            fileAnalysis = watch;
            // Another program cuts a large file as it is read.
            if (watch.input.endsWith("big.z44"))
                Later("inputs: the file analysed is cut short",
                      std::vector<int>{0, 10, 30}[rng() % 3], [this] {
                          if (fileAnalysis && !fileAnalysis->cutWhileRead)
                              ActCutInput();
                      });
        }
    }

    // An outside program cuts the file under analysis to half its records while it is read.
    void ActCutInput() {
        QFile file(fileAnalysis->input);
        const qint64 records = (file.size() - RawDataHeader::kSize) / 12;
        const bool unread = w->results.readEvents.load() < static_cast<uint64_t>(records / 2);
        if (file.resize(RawDataHeader::kSize + records / 2 * 12) && unread)
            fileAnalysis->cutWhileRead = true;
        Note(std::string("  ") + (unread ? "before" : "after") + " the reader got there");
    }

    // The results files of every analysis and measurement so far, by name.
    std::set<QString> ResultsFiles() const {
        std::set<QString> names;
        QDirIterator it(QString::fromStdString(scratch.path().string()), {"Analysis*.txt"},
                        QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            names.insert(it.next());
        return names;
    }

    // ---- Promises

    // The measurement or analysis under way that may keep workers and RUNNING.
    bool UnderWay() const {
        const bool measuring = w->deviceConnected && SimAcquiring() &&
                               (w->liveSession.acquisitionActive || w->liveSession.deviceAcquiring);
        const bool analysing = w->fileReaderActive && w->analysisRunning;
        return measuring || analysing;
    }

    // "Nothing sticks" as one condition; empty when it holds.
    std::string Stuck() const {
        const bool underWay = UnderWay();
        if (w->WorkersRunning() && !underWay)
            return "a worker thread runs with no measurement or analysis under way";
        if (ui->lineEdit_AcqStatus->text() == "RUNNING" && !SimAcquiring())
            return "the status reads RUNNING while the device does not acquire";
        if (w->deviceConnected && w->liveSession.accessLevel == ACCESS_ADMIN &&
            !w->plateauToolActive && !w->unattendedStartPending && !underWay &&
            !w->WorkersRunning() && !w->analysisRunning && !ui->pushButton_START->isEnabled())
            return "START is disabled with nothing under way";
        return {};
    }

    // "START is offered exactly when it is taken" as one condition, for an Admin or User
    // connection whose page is not held by a file analysis or the plateau tool; empty when it
    // holds. START is enabled only together with "OFF", and only while a START would be taken.
    std::string StartRuleBroken() const {
        if (windowClosed || !w->deviceConnected || w->liveSession.accessLevel == ACCESS_GUEST ||
            w->plateauToolActive || w->unattendedStartPending || !On(ui->tab_ACQUI))
            return {};
        const bool start = On(ui->pushButton_START);
        if (start && !w->StartMayBeTaken())
            return "START is enabled while a START would not be taken";
        const QString status = ui->lineEdit_AcqStatus->text();
        if (status == "OFF" && !start)
            return "the status reads OFF while START is disabled";
        // A new connection shows no status until the device's is read; a device found measuring
        // on its own in ATTENDED operation is shown RUNNING, and a START stops it first.
        const bool foundMeasuring = status == "RUNNING" && !w->liveSession.acquisitionActive;
        if (start && status != "OFF" && !status.isEmpty() && !foundMeasuring)
            return "START is enabled while the status reads \"" + status.toStdString() + "\"";
        return {};
    }

    // What was found inside the window's event handling, and any wait on a named pipe.
    void CheckWaits() {
        if (!pendingFailure.empty())
            Fail(pendingFailure);
        if (const QStringList waited = pipes.TakeWaitedOn(); !waited.isEmpty())
            Fail("nothing hangs: the program waited for a writer on the named pipe " +
                 waited.first().toStdString() + ", which is no file");
    }

    void CheckPromises(size_t boxesBefore, bool atEnd) {
        CheckWaits();
        if (windowClosed) {
            CheckAfterPlateauEnd();
            return; // the program is started again at the next step
        }
        // START is offered exactly when it is taken, at every moment looked at.
        std::string startRule = StartRuleBroken();
        // Nothing hangs, and a state that should not last ends within its bound.
        std::string stuck;
        const bool settled = ProcessUntil(
            [&] {
                if (windowClosed)
                    return true;
                if (startRule.empty())
                    startRule = StartRuleBroken();
                stuck = Stuck();
                return stuck.empty();
            },
            ScaledMs(kSettleMs));
        if (startRule.empty())
            startRule = StartRuleBroken();
        // The step's boxes, those that came while it settled too.
        for (size_t i = boxesBefore; i < walkerPrompts.boxes.size(); ++i)
            steps_.push_back("  box: " +
                             walkerPrompts.boxes[i].text.left(100).simplified().toStdString());
        CheckWaits();
        CheckAfterPlateauEnd();
        if (windowClosed)
            return;
        if (!settled)
            Fail("nothing sticks: " + stuck);
        CatchUp();
        CheckWaits();
        if (!startRule.empty())
            Fail("START is offered exactly when it is taken: " + startRule);
        CheckOwnStartAwaited();
        CheckDevice();
        CheckFiles();
        CheckTexts();
        CheckOrdinaryMeasurement();
        CheckBoxes(boxesBefore);
        if (atEnd && w->WorkersRunning() && !UnderWay())
            Fail("nothing sticks: workers run at the end");
    }

    // Before the next step the window catches up with what has already happened: the device's
    // measurement that has ended is shown ended, and the analysis of a small file has ended. So
    // the next step meets the same window however fast the machine is.
    void CatchUp() {
        const auto caughtUp = [this] {
            if (windowClosed)
                return true;
            const bool bigInput = fileAnalysis && fileAnalysis->input.endsWith("big.z44");
            if (w->fileReaderActive && w->analysisRunning && !bigInput)
                return false;
            // A device away, or still measuring, or an ATTENDED end that waits for held data,
            // ends when it ends.
            if (!simUp || stalled || SimAcquiring() || (dataHeld && AttendedMeasuring()))
                return true;
            return !w->liveSession.acquisitionActive && !w->liveSession.deviceAcquiring &&
                   (!w->readerThread || w->fileReaderActive) &&
                   (w->analysisRunning == 0 || w->fileReaderActive) &&
                   ui->lineEdit_AcqStatus->text() != "RUNNING";
        };
        ProcessUntil(caughtUp, ScaledMs(4000));
    }

    // The operator's click of this step that brought box `index`, the innermost one where a
    // click came while another's box was read; -1 for a box no click brought.
    int ClickOfBox(size_t index) const {
        int found = -1;
        size_t width = SIZE_MAX;
        for (size_t c = 0; c < clickBoxes.size(); ++c) {
            const ClickBoxes& click = clickBoxes[c];
            if (index >= click.boxesFrom && index < click.boxesTo &&
                click.boxesTo - click.boxesFrom < width) {
                found = static_cast<int>(c);
                width = click.boxesTo - click.boxesFrom;
            }
        }
        return found;
    }

    // One box for one fault: a step meets at most a few faults (a refused command, a lost link,
    // a file that cannot be written), whatever its boxes say. And a click the window refuses from
    // what it believes of the device, without a word to it, is not answered twice: while the
    // operator reads that refusal no box comes to say that the device stopped answering.
    void CheckBoxes(size_t boxesBefore) {
        for (const ClickBoxes& click : clickBoxes) {
            for (const WalkerPrompts::Opened& box : walkerPrompts.opened) {
                if (box.index < boxesBefore || box.under.empty())
                    continue;
                const size_t outer = box.under.front();
                const WalkerPrompts::Opened& refusal = walkerPrompts.opened[outer];
                const QMessageBox::Icon icon = walkerPrompts.boxes[outer].icon;
                const bool refused =
                    outer >= click.boxesFrom && outer < click.boxesTo &&
                    refusal.requests == click.requestsFrom &&
                    (icon == QMessageBox::Critical || icon == QMessageBox::Warning);
                if (refused && walkerPrompts.boxes[box.index].text.contains("stopped answering"))
                    Fail("one box for one click: while the operator read \"" +
                         walkerPrompts.boxes[outer].text.left(100).toStdString() +
                         "\", the window's answer to a click that asked the device nothing, the "
                         "box \"" +
                         walkerPrompts.boxes[box.index].text.left(100).toStdString() + "\" came");
            }
        }
        const size_t stepBoxes = walkerPrompts.boxes.size() - boxesBefore;
        if (stepBoxes > kMaxBoxesPerStep + static_cast<size_t>(std::max(refusalsPending, 0)))
            Fail("one box for one fault: " + std::to_string(stepBoxes) + " boxes in one step");
        // Two clicks of one step (one done a moment later, once the box of the other was
        // answered) may each bring the same question: the same box twice is a fault only when
        // one click, or none, brought both.
        std::set<std::pair<int, QString>> seen;
        for (size_t i = boxesBefore; i < walkerPrompts.boxes.size(); ++i) {
            const QString& text = walkerPrompts.boxes[i].text;
            const bool again = !seen.insert({ClickOfBox(i), text}).second;
            if (again && refusalsPending > 1) {
                --refusalsPending; // two refused commands, two boxes
                continue;
            }
            if (again)
                Fail("one box for one fault: the box \"" + text.left(120).toStdString() +
                     "\" came twice in one step");
        }
        clickBoxes.clear();
        if (walkerPrompts.boxes.size() > boxesBefore)
            refusalsPending = 0;
    }

    // After ABORT or the tool's close, nothing of the plateau reaches the device: no start and
    // no point's voltage but what the operator sends.
    void CheckAfterPlateauEnd() {
        if (!plateauEndedAt || !simUp)
            return;
        const std::vector<devsim::Request> requests = Requests();
        for (size_t i = std::max(*plateauEndedAt, requestsChecked); i < requests.size(); ++i) {
            const uint16_t code = requests[i].code;
            if (code != kStartCode && code != kVSetCode)
                continue;
            const bool operators =
                std::any_of(operatorSpans.begin(), operatorSpans.end(),
                            [i](const auto& span) { return i >= span.first && i < span.second; });
            if (!operators)
                Fail("no command reaches the device after ABORT or the plateau tool's close but "
                     "those the close sends: the device got " +
                     std::string(code == kStartCode ? "a START" : "a set voltage") +
                     " that no operator gave");
        }
        requestsChecked = requests.size();
    }

    // A window waiting for the device's own start ("INITIALIZING ... HV RampUp active") has a
    // device that will start: nothing called that start off since UNATTENDED was chosen.
    void CheckOwnStartAwaited() {
        if (!w->deviceConnected || !w->unattendedStartPending || !simUp || stalled)
            return;
        if (sim->SelfStartPending() || SimAcquiring())
            return;
        const std::vector<devsim::Request> requests = Requests();
        std::optional<std::string> calledOff;
        for (const devsim::Request& request : requests) {
            const bool unattended = request.code == kOperatingModeWriteCode &&
                                    !request.parameter.empty() &&
                                    request.parameter[0] == kUnattended;
            if (unattended)
                calledOff.reset();
            else if (request.code == kStartCode || request.code == kStopCode ||
                     request.code == kOperatingModeWriteCode || request.code == kLoadDefaultsCode)
                calledOff = request.code == kStopCode           ? "a stop"
                            : request.code == kStartCode        ? "a start"
                            : request.code == kLoadDefaultsCode ? "load defaults"
                                                                : "another operating mode";
        }
        if (calledOff)
            Fail("a window waiting for the device's own start has a device that will start: the "
                 "window shows \"" +
                 ui->lineEdit_AcqStatus->text().toStdString() + "\", and " + *calledOff +
                 " called that start off");
    }

    // No "error" line in the device log of an ordinary ATTENDED measurement, checked at its end.
    void CheckOrdinaryMeasurement() {
        if (!ordinary)
            return;
        if (!Ordinary() || walkerPrompts.boxes.size() != ordinary->boxesAtStart ||
            !w->deviceConnected) {
            ordinary.reset(); // something went wrong in it: no ordinary measurement
            return;
        }
        if (w->MeasurementUnderWay() || w->WorkersRunning() || !w->StartMayBeTaken())
            return;
        QFile log(Path("QUORSR_DevLog.txt"));
        if (log.open(QIODevice::ReadOnly) && log.seek(ordinary->devLogAtStart)) {
            for (const QByteArray& line : log.readAll().split('\n'))
                if (line.toLower().contains("error"))
                    Fail("no error line in the device log of an ordinary measurement: \"" +
                         line.trimmed().toStdString() + "\"");
        }
        ordinary.reset();
    }

    // The window agrees with the device.
    void CheckDevice() {
        // The device record is the connected device's: only a connection changes it (a file
        // analysis keeps its own).
        if (!connectedThisStep && w->deviceConnected == connectedBefore &&
            w->liveSession.devInfo.channels != channelsBefore)
            Fail("the window agrees with the device: devInfo.channels changed from " +
                 std::to_string(channelsBefore) + " to " +
                 std::to_string(w->liveSession.devInfo.channels) + " without a connection");
        channelsBefore = w->liveSession.devInfo.channels;
        if (w->deviceConnected && !wasConnected)
            strayReply = false;
        wasConnected = w->deviceConnected;
        if (!w->deviceConnected) {
            if (ui->lineEdit_dev_mode->text() != "NO DEVICE CONNECTED")
                Fail("the window agrees with the device: no connection, but the window shows \"" +
                     ui->lineEdit_dev_mode->text().toStdString() + "\"");
            return;
        }
        if (ui->lineEdit_dev_mode->text() != "DEVICE CONNECTED")
            Fail("the window agrees with the device: connected, but the window shows \"" +
                 ui->lineEdit_dev_mode->text().toStdString() + "\"");
        if (!simUp || stalled || w->WorkersRunning())
            return;
        const devsim::Identity identity = sim->GetIdentity();
        if (w->liveSession.devInfo.channels != identity.channels)
            Fail("the window agrees with the device: devInfo.channels " +
                 std::to_string(w->liveSession.devInfo.channels) + ", the device has " +
                 std::to_string(identity.channels));
        if (strayReply && !strictReplies)
            return;
        const uint32_t mode = sim->StoredValue(kOperatingModeCode);
        if (w->settings.operatingMode.load() != mode)
            Fail("the window agrees with the device: operating mode " +
                 std::to_string(w->settings.operatingMode.load()) + " shown, the device holds " +
                 std::to_string(mode));
        QRadioButton* radios[] = {ui->radioButton_att, ui->radioButton_unatt, ui->radioButton_list};
        if (mode < 3 && !radios[mode]->isChecked())
            Fail("the window agrees with the device: the operating mode's radio button is not "
                 "checked");
        // The device codes the counting modes 1, 2, 4 and 8, the window 0 to 3.
        const uint32_t counting = sim->StoredValue(kCountingModeCode);
        if (w->settings.countingMode > 3 || (1u << w->settings.countingMode) != counting)
            Fail("the window agrees with the device: counting mode " +
                 std::to_string(w->settings.countingMode) + " in the window, the device holds " +
                 std::to_string(counting));
    }

    // The files: raw files whole, results files never replaced, no nan.
    void CheckFiles() {
        if (w->WorkersRunning() || w->analysisRunning)
            return;
        const bool agreed = StepBoxesAgreed(); // the operator agreed to replace a file
        QDirIterator it(QString::fromStdString(scratch.path().string()), QDir::Files,
                        QDirIterator::Subdirectories);
        static const QRegularExpression nanOrInf(QStringLiteral("\\b(nan|inf)\\b"),
                                                 QRegularExpression::CaseInsensitiveOption);
        while (it.hasNext()) {
            const QString name = it.next();
            const QFileInfo info(name);
            if (name.contains("/inputs/") && info.suffix() == "z44")
                continue;
            if (info.suffix() == "z44") {
                const qint64 size = info.size();
                if (size > 0 &&
                    (size < RawDataHeader::kSize || (size - RawDataHeader::kSize) % 12 != 0))
                    Fail("files stay whole: raw file " + name.toStdString() + " is not whole (" +
                         std::to_string(size) + " bytes)");
                continue;
            }
            const QString base = info.fileName();
            if (!(base.startsWith("Analysis") || base.startsWith("RossiAlpha") ||
                  base.startsWith("DeltaT")) ||
                !base.endsWith(".txt"))
                continue;
            QFile file(name);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QByteArray bytes = file.readAll();
            const QString text = QString::fromLatin1(bytes);
            if (text.contains(nanOrInf))
                Fail("no number made up: results file " + name.toStdString() + " holds nan or inf");
            if (const std::string broken = RunCountBroken(base, bytes); !broken.empty())
                Fail("files stay whole: results file " + name.toStdString() + " " + broken);
            // Line 1 is the run count, rewritten as runs come; the rest only grows.
            const QByteArray body = bytes.mid(bytes.indexOf('\n') + 1);
            auto known = files.find(name);
            if (known != files.end() && !agreed && !body.startsWith(known->second))
                Fail("files stay whole: results file " + name.toStdString() +
                     " was replaced by a later measurement or analysis");
            files[name] = body;
        }
    }
    // Whether line 1 of a results file (its run count) disagrees with the run blocks it holds, or
    // the blocks are not whole; empty when they agree. An empty file is one no run reached yet.
    static std::string RunCountBroken(const QString& base, const QByteArray& bytes) {
        if (bytes.isEmpty())
            return {};
        if (!bytes.endsWith("\r\n"))
            return "does not end with a whole line";
        QList<QByteArray> lines = bytes.split('\n');
        lines.removeLast();
        std::vector<std::vector<QByteArray>> fields;
        for (const QByteArray& line : lines) {
            fields.emplace_back();
            for (const QByteArray& field : line.simplified().split(' '))
                fields.back().push_back(field);
        }
        auto number = [&](size_t i) { return fields[i].size() == 1 ? fields[i][0].toLong() : -1; };
        const long stated = number(0);
        long blocks = -1;
        if (base.startsWith("Analysis")) {
            // The run count, the counting time, then per run one line of five sums, with the
            // multiplicity bins and their pairs when the counting mode gives them.
            if (fields.size() < 2)
                return "has no counting time line";
            blocks = 0;
            for (size_t i = 2; i < fields.size();) {
                if (fields[i].size() != 5)
                    return "has a line of " + std::to_string(fields[i].size()) +
                           " values at line " + std::to_string(i + 1) +
                           " where a run's sums belong";
                ++blocks;
                ++i;
                if (i < fields.size() && fields[i].size() == 1) {
                    const long bins = number(i);
                    for (long k = 0; k < bins; ++k)
                        if (i + 1 + k >= fields.size() || fields[i + 1 + k].size() != 2)
                            return "holds a multiplicity block cut short at line " +
                                   std::to_string(i + 1);
                    i += 1 + static_cast<size_t>(bins);
                }
            }
        } else {
            // The run count, the bins per run (and the bin width of the Rossi-alpha files), then
            // each run's bins one a line.
            const size_t head = base.startsWith("RossiAlpha") ? 3 : 2;
            const long bins = fields.size() >= head ? number(1) : -1;
            if (bins <= 0)
                return "has no bin count";
            const size_t rest = fields.size() - head;
            if (rest % static_cast<size_t>(bins) != 0)
                return "holds " + std::to_string(rest) + " bin lines, not whole runs of " +
                       std::to_string(bins);
            blocks = static_cast<long>(rest / static_cast<size_t>(bins));
        }
        if (stated != blocks)
            return "states " + std::to_string(stated) + " runs on line 1 and holds " +
                   std::to_string(blocks);
        return {};
    }

    bool StepBoxesAgreed() const {
        // The last box of the walk asked to replace a file and was answered Yes.
        if (walkerPrompts.boxes.empty())
            return false;
        const size_t last = walkerPrompts.boxes.size() - 1;
        const QString& text = walkerPrompts.boxes[last].text;
        return last < walkerPrompts.answers.size() &&
               (text.contains("exist", Qt::CaseInsensitive) ||
                text.contains("overwrit", Qt::CaseInsensitive) ||
                text.contains("replace", Qt::CaseInsensitive)) &&
               (walkerPrompts.answers[last] == QMessageBox::Yes ||
                walkerPrompts.answers[last] == QMessageBox::Ok);
    }

    // No display or report makes a number up.
    void CheckTexts() {
        static const QRegularExpression nanOrInf(QStringLiteral("\\b(nan|inf)\\b"),
                                                 QRegularExpression::CaseInsensitiveOption);
        for (QLineEdit* edit : w->findChildren<QLineEdit*>())
            if (edit->text().contains(nanOrInf))
                Fail("no number made up: " + edit->objectName().toStdString() + " shows \"" +
                     edit->text().toStdString() + "\"");
        if (w->resultsDialog && w->resultsDialog->html.contains(nanOrInf))
            Fail("no number made up: the report holds nan or inf");
        // A report is checked when it appears: a later measurement starts its own count.
        if (w->resultsDialog && w->resultsDialog->html != lastReport) {
            lastReport = w->resultsDialog->html;
            static const QRegularExpression runsLine(QStringLiteral("Measurement runs: (\\d+)"));
            const auto match = runsLine.match(w->resultsDialog->html);
            // The UNATTENDED report is the device's: the device analysed its runs, the window
            // counts none of them.
            const bool devicesReport = lastReport.contains("Unattended mode active");
            if (match.hasMatch() && match.captured(1).toUInt() > w->results.runsDone.load() &&
                !devicesReport)
                Fail("no number made up: the report lists " + match.captured(1).toStdString() +
                     " runs, " + std::to_string(w->results.runsDone.load()) + " were analysed:\n" +
                     lastReport.left(600).toStdString());
        }
        CheckFileAnalysisEnd();
    }

    // What a file analysis that ends COMPLETE with a report is promised: it read its input
    // whole, as it was when it began, with no reader error; each PTR-32 run file is one run; its
    // results files are written. Its start closed the reports before it: one shown now is its.
    void CheckFileAnalysisEnd() {
        if (!fileAnalysis || w->analysisRunning || w->readerThread || w->analysisThread)
            return;
        const FileAnalysisWatch watch = *fileAnalysis;
        fileAnalysis.reset();
        if (ui->lineEdit_Astatus->text() != "COMPLETE" || !w->resultsDialog)
            return;
        static const QRegularExpression runsLine(QStringLiteral("Measurement runs: (\\d+)"));
        const auto match = runsLine.match(w->resultsDialog->html);
        // A report of one run names no number of runs.
        const int runsShown = match.hasMatch() ? match.captured(1).toInt() : 1;
        const QStringList entries = LogEntries();
        for (int i = watch.logLinesAtStart; i < entries.size(); ++i)
            if (entries[i].contains("[ERROR]") && entries[i].contains("[datareaderthread]"))
                Fail("a file analysis whose reader reported an error never ends COMPLETE with a "
                     "report: the reader said \"" +
                     entries[i].toStdString() + "\"");
        if (watch.cutWhileRead)
            Fail("a file analysis reads its input whole or says what it did not read: " +
                 watch.input.toStdString() +
                 " was cut short while read, and the analysis ended "
                 "COMPLETE with a report");
        if (watch.ptr32 && runsShown != watch.runFilesTaken)
            Fail("each PTR-32 run file is one run: " + std::to_string(watch.runFilesTaken) +
                 " run files taken, the report shows " + std::to_string(runsShown) + " runs");
        if (watch.savesResults && ResultsFiles() == watch.resultsAtStart)
            Fail("a file analysis that ends COMPLETE writes its results files: none was written "
                 "for " +
                 watch.input.toStdString());
    }

    static constexpr int kBigFilePulses = 250000;

    MemoryConnectionStore store;
    WalkerPrompts walkerPrompts;
    walker_inputs::PipeWatch pipes;
    QObject timerContext; // the operator's actions of a moment later die with the test
    std::unique_ptr<ShiftRegister> w;
    Ui_ShiftRegister* ui = nullptr;
    std::unique_ptr<HVPlateau_Tool> tool;
    uint64_t windowGeneration = 0;
    bool windowClosed = false;
    bool closingWindow = false;
    bool walkDone = false;
    std::string pendingFailure;
    std::unique_ptr<devsim::Simulator> sim;
    std::string address;
    bool simUp = false;
    bool stalled = false;
    bool dataHeld = false;
    std::optional<devsim::Supply> failedSupply;
    bool hvNeverSettles = false;
    // A fault of the device was injected on this connection.
    bool faultInjected = false;
    double pace = 0;
    int rampUpMs = 0;
    int finalAnalysisMs = 0;
    std::optional<devsim::Identity> heldIdentity;
    QString lastReport;
    // Refused commands injected and not yet shown: each may bring a box of its own, the same
    // text as another's.
    int refusalsPending = 0;
    // QUOR_WALKER_GO_ON: a broken promise is reported and the walk goes on, so that a soak
    // counts what whole walks reach.
    const bool goOn = qEnvironmentVariableIsSet("QUOR_WALKER_GO_ON");
    // QUOR_WALKER_STRICT_REPLIES: the modes are compared after a stray reply too.
    const bool strictReplies = qEnvironmentVariableIsSet("QUOR_WALKER_STRICT_REPLIES");
    // A stray reply was sent since the window connected: a command the device carried out may
    // have been refused by the library as answered by another reply.
    bool strayReply = false;
    bool wasConnected = false;
    uint32_t channelsBefore = 0;
    bool connectedThisStep = false;
    uint8_t connectedBefore = 0;
    // The device's record: the requests of each operator's action ([first, end) indexes), where
    // a plateau ended by the operator began to be watched, and how far it was checked.
    std::vector<std::pair<size_t, size_t>> operatorSpans;
    // The boxes of each click of the step ([boxesFrom, boxesTo)) and the device's requests when
    // it began.
    struct ClickBoxes {
        size_t boxesFrom;
        size_t boxesTo;
        size_t requestsFrom;
    };
    std::vector<ClickBoxes> clickBoxes;
    std::optional<size_t> plateauEndedAt;
    size_t requestsChecked = 0;
    std::optional<FileAnalysisWatch> fileAnalysis;
    std::optional<OrdinaryMeasurement> ordinary;
    uint32_t seed = 0;
    int actionsDone = 0;
    int attemptLevel = ACCESS_ADMIN;
    bool attemptSigned = false;
    bool attemptReconnect = false;
    bool signing = false;
    std::mt19937 rng{1};
    std::vector<std::string> steps_;
    std::map<QString, QByteArray> files;
};

int StepsFromEnvironment(int fallback) {
    bool ok = false;
    const int steps = qEnvironmentVariableIntValue("QUOR_WALKER_STEPS", &ok);
    return ok && steps > 0 ? steps : fallback;
}

class FixedWalk : public WalkerTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(FixedWalk, KeepsEveryPromise) {
    const size_t index = GetParam();
    Walk(kFixedSeeds[index], kDefaultSteps, FreeLoopbackAddress());
}

INSTANTIATE_TEST_SUITE_P(Seeds, FixedWalk, ::testing::Range<size_t>(0, kFixedSeeds.size()));

// The soak: QUOR_WALKER_SEEDS gives the seeds ("3,17,40,") or their number (from 1000 on).
TEST_F(WalkerTest, Soak) {
    const QString given = qEnvironmentVariable("QUOR_WALKER_SEEDS");
    if (given.isEmpty())
        GTEST_SKIP() << "QUOR_WALKER_SEEDS is not set";
    std::vector<uint32_t> seeds;
    if (given.contains(',')) {
        for (const QString& part : given.split(',', Qt::SkipEmptyParts))
            seeds.push_back(part.trimmed().toUInt());
    } else {
        for (uint32_t s = 1000; s < 1000 + given.toUInt(); ++s)
            seeds.push_back(s);
    }
    const int steps = StepsFromEnvironment(200);
    const std::string address = FreeLoopbackAddress();
    int failed = 0;
    for (uint32_t s : seeds) {
        if (!Walk(s, steps, address))
            ++failed;
    }
    EXPECT_EQ(failed, 0);
    std::ostringstream taken;
    for (const auto& [name, count] : Taken())
        taken << "\n  " << count << "  " << name;
    std::cout << "actions taken:" << taken.str() << std::endl;
}

} // namespace
