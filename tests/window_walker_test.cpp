// A seeded operator walking the real window against the simulated device: each step is one thing
// an operator can do in the window's present state (only enabled widgets and actions), or a fault
// of the device, and after every step the window's promises are checked. Every question is
// answered from the walker's own random choices. A failing walk prints its seed and its steps;
// the same seed walks the same steps.
//
// QUOR_WALKER_SEEDS (a list "7,19,", or a count N for the seeds 1000 to 1000+N-1) and
// QUOR_WALKER_STEPS (200 by default) walk longer in the soak test, which is skipped without the
// seeds; each test process has a loopback address of its own, so that soaks run side by side, and
// QUOR_WALKER_PRINT shows the steps of the walks that kept their promises too. A soak ends with how
// often each action was taken and how often the window was in a few states, to show what its
// walks reached.
#include "QUORSRZ4410.h"
#include "device/connectionstore.h"
#include "devsim.h"
#include "dialogs/connection.h"
#include "dialogs/hvplateau_tool.h"
#include "pipeline/rawdatafile.h"
#include "results_dialog.h"
#include "shiftregister.h"
#include "support/loopbackaddress.h"
#include "support/windowfixture.h"
#include "ui_connection.h"
#include "ui_shiftregister.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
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

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

#ifdef QUOR_WALKER_SANITIZED
constexpr int kDefaultSteps = 25;
#else
constexpr int kDefaultSteps = 50;
#endif
// The fixed walks of CI: exploration only. Seeds 1000, 1001 and 1015 once walked into faults that
// are mended (each mend has a scripted test of its own); the window has changed since, so the
// same seeds now walk other steps, and what they reach is whatever the walk prints with
// QUOR_WALKER_PRINT.
const std::vector<uint32_t> kFixedSeeds = {1, 1000, 1001, 1015};

// A step's own bound: a command to a silent device waits for the library's timeout, a stop for
// the last block (5 s), a silent device is noticed after 3 s.
constexpr qint64 kStepBoundMs = ScaledMs(30000);
// How long a state that should not last may last after the last action.
constexpr int kSettleMs = 12000;
// The boxes one step may bring: a fault and what it ends (a measurement, the connection).
constexpr size_t kMaxBoxesPerStep = 3;

constexpr uint16_t kStartCode = 0;
constexpr uint16_t kOperatingModeCode = 27;
constexpr uint16_t kCountingModeCode = 5;

// The connection remembered, in memory.
class MemoryConnectionStore : public ConnectionStore {
  public:
    std::optional<RememberedConnection> held;
    std::optional<RememberedConnection> Load() override { return held; }
    bool Save(const RememberedConnection& connection, QString*) override {
        held = connection;
        return true;
    }
};

// Answers every question from its own random choices among what the question offers.
class WalkerPrompts : public ScriptedPrompts {
  public:
    std::mt19937 rng{1};
    std::function<void(QDialog*)> onConnectionDialog;
    QString password; // the answer to the next password question, when set
    bool passwordSet = false;

    bool Chance(int percent) { return static_cast<int>(rng() % 100) < percent; }

    QMessageBox::StandardButton Box(QMessageBox::Icon icon, QWidget*, const QString& title,
                                    const QString& text, QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton defaultButton) override {
        boxes.push_back({icon, title, text});
        std::vector<QMessageBox::StandardButton> offered;
        for (unsigned bit = QMessageBox::FirstButton; bit <= QMessageBox::LastButton; bit <<= 1)
            if (buttons & bit)
                offered.push_back(static_cast<QMessageBox::StandardButton>(bit));
        QMessageBox::StandardButton answer;
        if (offered.empty())
            answer = defaultButton == QMessageBox::NoButton ? QMessageBox::Ok : defaultButton;
        else
            answer = offered[rng() % offered.size()];
        answers.push_back(answer);
        return answer;
    }
    QString GetText(QWidget*, const QString&, const QString&, QLineEdit::EchoMode, const QString&,
                    bool* ok) override {
        if (passwordSet) {
            passwordSet = false;
            *ok = !password.isNull();
            return password;
        }
        const int pick = static_cast<int>(rng() % 3);
        *ok = pick != 0;
        return pick == 1 ? QStringLiteral("walker") : QStringLiteral("");
    }
    int GetInt(QWidget*, const QString&, const QString&, int value, int min, int max, int,
               bool* ok) override {
        *ok = Chance(70);
        if (Chance(50))
            return value;
        return min + static_cast<int>(rng() % static_cast<unsigned>(std::max(1, max - min + 1)));
    }
    QString GetOpenFileName(QWidget*, const QString&, const QString&, const QString&) override {
        if (fileAnswers.empty())
            return QString();
        QString answer = fileAnswers.front();
        fileAnswers.clear();
        return answer;
    }
    QString GetSaveFileName(QWidget*, const QString&, const QString&, const QString&,
                            QString*) override {
        return QString();
    }
    QString GetExistingDirectory(QWidget*, const QString&, const QString&) override {
        return QString();
    }
    int Exec(QDialog* dialog) override {
        if (auto* connection = qobject_cast<Connection*>(dialog); connection && onConnectionDialog)
            onConnectionDialog(dialog);
        const int result = Chance(75) ? QDialog::Accepted : QDialog::Rejected;
        if (!qobject_cast<Connection*>(dialog))
            dialog->done(result);
        else
            dialog->done(QDialog::Rejected);
        return qobject_cast<Connection*>(dialog) ? QDialog::Rejected : result;
    }
    void Pause(int) override { QCoreApplication::processEvents(); }

    std::vector<QMessageBox::StandardButton> answers;
};

// A small events file: `runs` runs of pulses on channels 1..4 with run markers; `order` shapes
// the time stamps (0 rising, 1 one going backwards, 2 two the same).
QByteArray EventsFile(int runs, int order, int32_t headerRuns, uint8_t aggregation,
                      uint32_t channelMask = 0xFF) {
    RawDataHeader header;
    header.runs = headerRuns;
    header.runDuration = 1000000;
    header.aggregationMode = aggregation;
    header.channelMask = channelMask;
    QByteArray bytes = header.ToBytes(RawFileKind::Events);
    auto put = [&bytes](uint64_t t, uint16_t channel, uint16_t flags) {
        // Big-endian, as the program writes its records.
        for (int i = 7; i >= 0; --i)
            bytes.append(static_cast<char>(t >> (8 * i)));
        bytes.append(static_cast<char>(channel >> 8));
        bytes.append(static_cast<char>(channel & 0xFF));
        bytes.append(static_cast<char>(flags >> 8));
        bytes.append(static_cast<char>(flags & 0xFF));
    };
    uint64_t t = 0;
    for (int run = 0; run < runs; ++run) {
        for (int i = 0; i < 2000; ++i) {
            t += 300 + (i % 7) * 40;
            uint64_t stamp = t;
            if (order == 1 && i == 1000)
                stamp = t - 5000;
            if (order == 2 && i == 1000)
                stamp = t - 300;
            put(stamp, static_cast<uint16_t>(1 + i % 4), 0);
        }
        t = (run + 1) * 1000000ull;
        put(t, 0, kEventEndOfRun);
    }
    return bytes;
}

struct WalkFailure {
    std::string what;
};

class WalkerTest : public WindowTest {
  protected:
    WalkerTest() {
        ConnectionStore::Install(&store);
        OperatorPrompts::Install(&walkerPrompts);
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
        simUp = true;
        stalled = false;
    }
    bool SimAcquiring() const {
        return simUp && !sim->WaitForAcquisitionEnd(std::chrono::milliseconds(0));
    }

    // ---- One walk

    void EndWalk() {
        if (!w)
            return;
        if (sim && stalled)
            sim->SetStalled(false);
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
        pace = std::vector<double>{0.0, 0.0, 0.3, 1.0}[rng() % 4];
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
        heldIdentity.reset();
        lastReport.clear();
        strayReply = false;
        refusalsPending = 0;
        wasConnected = false;
        walkerPrompts.boxes.clear();
        walkerPrompts.answers.clear();
        files.clear();
        // A soak's walks share the scratch directory: each starts without the files of the walks
        // before it, so that a file one of them broke is not blamed on the next.
        QDir(Path("inputs")).removeRecursively();
        QDir(home + "/ShRegData").removeRecursively();
        w = std::make_unique<ShiftRegister>();
        ui = w->ui.get();
        tool = std::make_unique<HVPlateau_Tool>(nullptr, &w->settings.hvPlateau);
        ConnectHVPlateauTool(*w, *tool);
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

        try {
            for (int step = 0; step < steps; ++step) {
                actionsDone = step + 1;
                QElapsedTimer clock;
                clock.start();
                const size_t boxesBefore = walkerPrompts.boxes.size();
                channelsBefore = w->liveSession.devInfo.channels;
                connectedBefore = w->deviceConnected;
                connectedThisStep = false;
                DoOneStep();
                ProcessFor(20);
                CheckPromises(boxesBefore, false);
                if (clock.elapsed() > kStepBoundMs)
                    Fail("the step took " + std::to_string(clock.elapsed()) + " ms");
            }
            actionsDone = steps + 1;
            steps_.push_back("end: let time pass");
            const size_t boxesBefore = walkerPrompts.boxes.size();
            if (stalled) {
                // A device that hung comes back before the end, so that what it still measures
                // can end.
                sim->SetStalled(false);
                stalled = false;
            }
            ProcessFor(4000);
            CheckPromises(boxesBefore, true);
        } catch (const WalkFailure& failure) {
            std::ostringstream out;
            out << "walker seed " << seed << " broke a promise at step " << actionsDone << ": "
                << failure.what << "\nsteps:";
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
        // QUOR_WALKER_PRINT: a walk that kept its promises shows its steps too.
        if (qEnvironmentVariableIsSet("QUOR_WALKER_PRINT")) {
            std::cout << "walker seed " << seed << " kept its promises:";
            for (const std::string& line : steps_)
                std::cout << "\n  " << line;
            std::cout << std::endl;
        }
        EndWalk();
        return true;
    }

    [[noreturn]] void Fail(const std::string& what) { throw WalkFailure{what}; }

    void ProcessFor(int milliseconds) {
        ProcessUntil([] { return false; }, milliseconds);
    }

    void Note(const std::string& step) { steps_.push_back(step); }

    // ---- Actions

    struct Choice {
        std::string name;
        int weight;
        std::function<void()> act;
    };

    static bool On(QWidget* widget) { return widget && widget->isEnabled(); }

    void DoOneStep() {
        std::vector<Choice> choices;
        auto add = [&](const std::string& name, int weight, std::function<void()> act) {
            choices.push_back({name, weight, std::move(act)});
        };

        if (ui->actionNew_Connection->isEnabled())
            add("connect", 8, [this] { ActConnect(); });
        if (ui->actionDisconnect_device->isEnabled())
            add("disconnect", 2, [this] { ui->actionDisconnect_device->trigger(); });
        for (QRadioButton* radio :
             {ui->radioButton_att, ui->radioButton_unatt, ui->radioButton_list})
            if (On(radio) && !radio->isChecked())
                add("mode " + radio->objectName().toStdString(), 4, [radio] { radio->click(); });
        for (QGroupBox* box :
             {ui->groupBox_MultDistr, ui->groupBox_RA, ui->groupBox_Coinc, ui->groupBox_RawFile})
            if (On(box) && box->isCheckable())
                add("toggle " + box->objectName().toStdString(),
                    box == ui->groupBox_RawFile ? 4 : 2, [box] {
                        box->setChecked(!box->isChecked());
                        emit box->clicked(box->isChecked());
                    });
        // Saving the results files, and the time-interval ones beside them.
        for (QCheckBox* box : {ui->checkBox_SaveAdata, ui->checkBox_SaveExtraData})
            if (On(box))
                add("toggle " + box->objectName().toStdString(), 1, [box] { box->click(); });
        if (On(ui->checkBox_ptr32))
            add("toggle ptr32", 3, [this] { ui->checkBox_ptr32->click(); });
        if (ui->actionOnline_Analysis->isEnabled())
            add("toggle online analysis", 3, [this] { ui->actionOnline_Analysis->trigger(); });
        for (QPushButton* button : {ui->pushButton_EnableMask, ui->pushButton_CCenable})
            if (On(button))
                add("click " + button->objectName().toStdString(), 1,
                    [button] { button->click(); });
        if (On(ui->pushButton_hw_clock_get))
            add("get device clock", 1, [this] { ui->pushButton_hw_clock_get->click(); });
        // The supplies and the high voltage, as far as the window lets them be switched.
        for (QPushButton* button :
             {ui->pushButton_5V_ON, ui->pushButton_5V_OFF, ui->pushButton_5V_RESET,
              ui->pushButton_12V_ON, ui->pushButton_12V_OFF, ui->pushButton_12V_RESET,
              ui->pushButton_HV_ON, ui->pushButton_HV_OFF, ui->pushButton_HV_reset,
              ui->pushButton_Load_Default, ui->pushButton_save_config})
            if (On(button))
                add("click " + button->objectName().toStdString(), 1,
                    [button] { button->click(); });
        AddSpin(choices, ui->spinBox_vset, {0, 500, 1200, 1900});
        AddSpin(choices, ui->spinBox_ramp, {10, 50});
        AddSpin(choices, ui->spinBox_MultBins, {8, 16, 64, 256, 512});
        AddSpin(choices, ui->spinBox_NRuns, {1, 2, 3}, 2);
        AddDouble(choices, ui->doubleSpinBox_MTime, {0.2, 0.5, 1.0, 2.0}, 2);
        AddDouble(choices, ui->doubleSpinBox_Gate, {1.0, 6.4, 64.0});
        AddDouble(choices, ui->doubleSpinBox_Predelay, {0.5, 4.5, 10.0});
        AddDouble(choices, ui->doubleSpinBox_RAwindow, {10.0, 100.0});
        if (On(ui->comboBox_RunTime) && ui->comboBox_RunTime->count() > 1)
            add("run time mode", 2, [this] {
                const int index = static_cast<int>(rng() % ui->comboBox_RunTime->count());
                Note("  run time mode index " + std::to_string(index));
                ui->comboBox_RunTime->setCurrentIndex(index);
            });
        if (On(ui->pushButton_START))
            add("START", 20, [this] { ui->pushButton_START->click(); });
        if (On(ui->pushButton_STOP))
            add("STOP", 4, [this] { ui->pushButton_STOP->click(); });
        if (On(ui->pushButton_SelAInFile))
            add("select file to analyse", 2, [this] { ActSelectInput(); });
        if (On(ui->pushButton_Start_Analysis))
            add("start file analysis", 3, [this] { ui->pushButton_Start_Analysis->click(); });
        if (On(ui->pushButton_Stop_Analysis))
            add("stop file analysis", 2, [this] { ui->pushButton_Stop_Analysis->click(); });
        if (ui->actionHV_Plateau_Tool->isEnabled() && !tool->isVisible())
            add("open plateau tool",
                w->deviceConnected && w->settings.InOperatingMode(OperatingMode::UNATTENDED) ? 4
                                                                                             : 1,
                [this] { ui->actionHV_Plateau_Tool->trigger(); });
        if (tool->isVisible()) {
            auto* start = tool->findChild<QPushButton*>("pushButton_START");
            auto* abort = tool->findChild<QPushButton*>("pushButton_ABORT");
            if (On(start))
                add("plateau START", 8, [this, start] {
                    SetToolSpin("spinBox_VStart", 900 + 25 * static_cast<int>(rng() % 3));
                    SetToolSpin("spinBox_VEnd", 950 + 25 * static_cast<int>(rng() % 3));
                    SetToolSpin("spinBox_VStep", 25);
                    SetToolSpin("spinBox_Mtime", 1);
                    start->click();
                });
            if (On(abort))
                add("plateau ABORT", 4, [abort] { abort->click(); });
            add("close plateau tool", 4, [this] { tool->close(); });
        }
        add("let time pass", 6, [this] {
            const int ms = 100 + static_cast<int>(rng() % 2500);
            Note("  for " + std::to_string(ms) + " ms");
            ProcessFor(ms);
        });
        AddFaults(choices);

        if (w->deviceConnected)
            ++Taken()[w->liveSession.accessLevel == ACCESS_ADMIN ? "(state) connected as Admin"
                                                                 : "(state) connected below Admin"];
        if (SimAcquiring())
            ++Taken()["(state) the device acquires"];
        if (On(ui->pushButton_START))
            ++Taken()["(state) START enabled"];
        if (w->analysisRunning)
            ++Taken()[w->fileReaderActive ? "(state) a file analysis runs"
                                          : "(state) an online analysis runs"];
        if (tool->isVisible())
            ++Taken()["(state) plateau tool open"];
        int total = 0;
        for (const Choice& choice : choices)
            total += choice.weight;
        int pick = static_cast<int>(rng() % static_cast<unsigned>(total));
        for (const Choice& choice : choices) {
            if (pick < choice.weight) {
                Note(choice.name);
                ++Taken()[choice.name];
                choice.act();
                return;
            }
            pick -= choice.weight;
        }
    }

    // How often each action was taken in this test program, for a soak to show what its walks
    // reached.
    static std::map<std::string, int>& Taken() {
        static std::map<std::string, int> taken;
        return taken;
    }

    void AddSpin(std::vector<Choice>& choices, QSpinBox* box, std::vector<int> values,
                 int weight = 1) {
        if (!On(box))
            return;
        choices.push_back({"set " + box->objectName().toStdString(), weight, [this, box, values] {
                               const int v = values[rng() % values.size()];
                               Note("  to " + std::to_string(v));
                               box->setValue(v);
                           }});
    }
    void AddDouble(std::vector<Choice>& choices, QDoubleSpinBox* box, std::vector<double> values,
                   int weight = 1) {
        if (!On(box))
            return;
        choices.push_back({"set " + box->objectName().toStdString(), weight, [this, box, values] {
                               const double v = values[rng() % values.size()];
                               Note("  to " + std::to_string(v));
                               box->setValue(v);
                           }});
    }
    void SetToolSpin(const char* name, int value) {
        if (auto* box = tool->findChild<QSpinBox*>(name))
            box->setValue(value);
    }

    void AddFaults(std::vector<Choice>& choices) {
        // A device that is away comes back soon when the window waits for it to connect, so that
        // walks spend their steps with a device more than without.
        const int back = w->deviceConnected ? 3 : 8;
        if (!simUp) {
            choices.push_back({"device: back", back, [this] { StartDevice(); }});
            return;
        }
        if (stalled) {
            choices.push_back({"device: answers again", back, [this] {
                                   sim->SetStalled(false);
                                   stalled = false;
                               }});
            return;
        }
        // A device lost in the middle of a run is the loss that matters most: more likely then.
        const int loss = SimAcquiring() ? 3 : 1;
        choices.push_back({"device: gone", loss, [this] {
                               heldIdentity = sim->GetIdentity();
                               sim->Stop();
                               simUp = false;
                           }});
        choices.push_back({"device: stalled", loss, [this] {
                               sim->SetStalled(true);
                               stalled = true;
                           }});
        choices.push_back(
            {"device: refuses the next command", 1, [this] {
                 sim->InjectFault({devsim::FaultKind::Status, devsim::kAnyCode, 0, -6});
                 ++refusalsPending;
             }});
        choices.push_back({"device: duplicates the next reply", 1, [this] {
                               sim->InjectFault({devsim::FaultKind::Duplicate});
                               strayReply = true;
                           }});
        choices.push_back({"device: answers the next reply late", 1, [this] {
                               sim->InjectFault({devsim::FaultKind::Late});
                               strayReply = true;
                           }});
        choices.push_back({"device: ignores the next start", 1, [this] {
                               sim->InjectFault({devsim::FaultKind::Status, kStartCode, 0, 0});
                           }});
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

    void WriteInputs() {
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
        write("four.z44", EventsFile(2, 0, 2, 0, 0x0F)); // a file of four channels
    }
    void ActSelectInput() {
        static const char* const names[] = {"good.z44",      "good.z44",      "truncated.z44",
                                            "badheader.z44", "backwards.z44", "same.z44",
                                            "four.z44"};
        const QString name = names[rng() % 7];
        Note("  " + name.toStdString());
        walkerPrompts.fileAnswers.clear();
        walkerPrompts.fileAnswers.push_back(Path("inputs/" + name));
        ui->pushButton_SelAInFile->click();
        walkerPrompts.fileAnswers.clear();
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
    // holds. "OFF" shows only with START enabled, and START only while a START would be taken.
    std::string StartRuleBroken() const {
        if (!w->deviceConnected || w->liveSession.accessLevel == ACCESS_GUEST ||
            w->plateauToolActive || w->unattendedStartPending || !On(ui->tab_ACQUI))
            return {};
        const bool start = On(ui->pushButton_START);
        if (start && !w->StartMayBeTaken())
            return "START is enabled while a START would not be taken";
        const QString status = ui->lineEdit_AcqStatus->text();
        if (status == "OFF" && !start)
            return "the status reads OFF while START is disabled";
        if (status.contains("FINALYSING") && start)
            return "the status reads " + status.toStdString() + " while START is enabled";
        return {};
    }

    void CheckPromises(size_t boxesBefore, bool atEnd) {
        // START is offered exactly when it is taken, at every moment looked at.
        std::string startRule = StartRuleBroken();
        // Nothing hangs, and a state that should not last ends within its bound.
        std::string stuck;
        const bool settled = ProcessUntil(
            [&] {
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
        if (!settled)
            Fail("nothing sticks: " + stuck);
        if (!startRule.empty())
            Fail("START is offered exactly when it is taken: " + startRule);
        CheckDevice();
        CheckFiles();
        CheckTexts();
        // One box for one fault: a step meets at most a few faults (a refused command, a lost
        // link, a file that cannot be written), whatever its boxes say.
        const size_t stepBoxes = walkerPrompts.boxes.size() - boxesBefore;
        if (stepBoxes > kMaxBoxesPerStep + static_cast<size_t>(std::max(refusalsPending, 0)))
            Fail("one box for one fault: " + std::to_string(stepBoxes) + " boxes in one step");
        QStringList texts;
        for (size_t i = boxesBefore; i < walkerPrompts.boxes.size(); ++i) {
            const QString& text = walkerPrompts.boxes[i].text;
            if (texts.contains(text) && refusalsPending > 1) {
                --refusalsPending; // two refused commands, two boxes
                continue;
            }
            if (texts.contains(text))
                Fail("one box for one fault: the box \"" + text.left(120).toStdString() +
                     "\" came twice in one step");
            texts << text;
        }
        if (walkerPrompts.boxes.size() > boxesBefore)
            refusalsPending = 0;
        if (atEnd && w->WorkersRunning() && !UnderWay())
            Fail("nothing sticks: workers run at the end");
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
    }

    MemoryConnectionStore store;
    WalkerPrompts walkerPrompts;
    std::unique_ptr<ShiftRegister> w;
    Ui_ShiftRegister* ui = nullptr;
    std::unique_ptr<HVPlateau_Tool> tool;
    std::unique_ptr<devsim::Simulator> sim;
    std::string address;
    bool simUp = false;
    bool stalled = false;
    double pace = 0;
    std::optional<devsim::Identity> heldIdentity;
    QString lastReport;
    // Refused commands injected and not yet shown: each may bring a box of its own, the same
    // text as another's.
    int refusalsPending = 0;
    // QUOR_WALKER_STRICT_REPLIES: the modes are compared after a stray reply too.
    const bool strictReplies = qEnvironmentVariableIsSet("QUOR_WALKER_STRICT_REPLIES");
    // A stray reply was sent since the window connected: a command the device carried out may
    // have been refused by the library as answered by another reply.
    bool strayReply = false;
    bool wasConnected = false;
    uint32_t channelsBefore = 0;
    bool connectedThisStep = false;
    uint8_t connectedBefore = 0;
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
