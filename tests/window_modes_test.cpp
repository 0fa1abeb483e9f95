// Operating and counting modes from the main window against the simulated device: the mode
// questions, the UNATTENDED start the device makes by itself, the takeover of a measurement the
// device runs, the counting-mode boxes, and the refusal of a mode change while work runs.
#include "QUORSRZ4410.h"
#include "shiftregister.h"
#include "support/connectedwindow.h"
#include "support/loopbackaddress.h"
#include "support/windowfixture.h"
#include "ui_shiftregister.h"

#include <QRadioButton>
#include <QTimer>

#include <chrono>
#include <memory>

namespace {

constexpr uint16_t kSetOperatingModeCode = 28;
constexpr uint16_t kGetOperatingModeCode = 27;
constexpr uint16_t kSetCountingModeCode = 65;
constexpr uint16_t kAcquisitionStatusCode = 4;

const QString kAttendedQuestion =
    "Switch to ATTENDED operating mode?\n The software will collect raw data from the device and "
    "save them locally for offline analysis.\n";
const QString kUnattendedQuestion =
    "Switch to UNATTENDED operating mode?\n The device will start data acquisition automatically "
    "and will save analysis results on the internal memory.\n";
const QString kListQuestion = "Switch to LIST operating mode?\n The device will save timestamp "
                              "lists on the internal memory.\n";

// Enabled by its own state, whatever its page's.
bool OwnEnabled(const QWidget* widget) {
    return !widget->testAttribute(Qt::WA_ForceDisabled);
}

class ModesTest : public WindowTest {
  protected:
    ModesTest() : w(std::make_unique<ShiftRegister>()), ui(w->ui.get()) {
        prompts.realPauses = false;
    }
    ~ModesTest() override {
        w->DisconnectDevice();
        w->StopWorkerThreads();
        w.reset();
    }

    // A device on `address` in the operating mode, the window connected and showing that mode,
    // its status poll running.
    void Connect(const std::string& address, uint8_t mode, bool fast = true) {
        device = std::make_unique<SimulatedDevice>(address);
        ASSERT_TRUE(device->Started());
        device->ComeUpIn(mode);
        if (fast)
            device->simulator->SetPace(0);
        ASSERT_EQ(device->Open(), 0);
        ConnectWindow(*w, *device);
        w->GetOperatingMode(); // checks the mode's radio button
        ASSERT_EQ(w->settings.operatingMode.load(), mode);
        for (QRadioButton* button : Buttons())
            button->setEnabled(true);
        w->statusTimer->start(1000);
        device->simulator->ClearRequests();
    }

    std::vector<QRadioButton*> Buttons() const {
        return {ui->radioButton_att, ui->radioButton_unatt, ui->radioButton_list};
    }
    QRadioButton* Button(uint8_t mode) const { return Buttons().at(mode); }

    std::vector<devsim::Request> RequestsOf(uint16_t code) const {
        std::vector<devsim::Request> found;
        for (const devsim::Request& request : device->simulator->Requests())
            if (request.code == code)
                found.push_back(request);
        return found;
    }

    std::unique_ptr<ShiftRegister> w;
    Ui_ShiftRegister* ui;
    std::unique_ptr<SimulatedDevice> device;
};

// The question of each mode, answered Yes or No; the button of the mode in force asks nothing.
TEST_F(ModesTest, ModeQuestionsAnsweredYesChangeTheDeviceAndNoPutsTheButtonBack) {
    struct Case {
        uint8_t from, to;
        QMessageBox::StandardButton answer;
        QString question; // empty: no question
        QString infoText; // the box after an accepted change
        QString warning;  // the warning line afterwards
    };
    const Case cases[] = {
        {kAttended, kUnattended, QMessageBox::Yes, kUnattendedQuestion,
         "Device working mode set to UNATTENDED.\n", "stale"}, // redrawn once the device starts
        {kAttended, kList, QMessageBox::Yes, kListQuestion,
         "Device working mode set to LIST MODE.\n", "LIST MODE active."},
        {kList, kAttended, QMessageBox::Yes, kAttendedQuestion,
         "Device working mode set to ATTENDED.\n", ""},
        {kAttended, kUnattended, QMessageBox::No, kUnattendedQuestion, "", "stale"},
        {kUnattended, kList, QMessageBox::No, kListQuestion, "", "stale"},
        {kList, kAttended, QMessageBox::No, kAttendedQuestion, "", "stale"},
        {kUnattended, kUnattended, QMessageBox::Yes, "", "", "stale"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.from) << " -> " << int(c.to) << " answer "
                                        << (c.answer == QMessageBox::Yes ? "Yes" : "No"));
        Connect(FreeLoopbackAddress(), c.from);
        prompts.boxes.clear();
        prompts.buttonAnswers = {c.answer};
        ui->lineEdit_warning->setText("stale");
        bool pollStoppedWhileAsking = false;
        prompts.whileBoxOpen = [&](const ScriptedPrompts::Asked&) {
            pollStoppedWhileAsking = !w->statusTimer->isActive();
        };

        Button(c.to)->click();
        prompts.whileBoxOpen = nullptr;

        const bool changed = c.answer == QMessageBox::Yes && c.from != c.to;
        const uint8_t held = changed ? c.to : c.from;
        QStringList expectedBoxes;
        if (!c.question.isEmpty())
            expectedBoxes << c.question;
        if (changed)
            expectedBoxes << c.infoText;
        EXPECT_EQ(prompts.Texts(), expectedBoxes);
        if (!c.question.isEmpty()) {
            EXPECT_EQ(prompts.boxes[0].title, "Warning");
            EXPECT_TRUE(pollStoppedWhileAsking);
        }
        EXPECT_EQ(RequestsOf(kSetOperatingModeCode).size(), changed ? 1u : 0u);
        EXPECT_EQ(device->simulator->StoredValue(kGetOperatingModeCode), held);
        EXPECT_EQ(w->settings.operatingMode.load(), held);
        EXPECT_TRUE(Button(held)->isChecked());
        EXPECT_TRUE(w->statusTimer->isActive());
        EXPECT_EQ(w->updatingWidgets, 0);
        EXPECT_TRUE(ui->lineEdit_warning->text().startsWith(c.warning))
            << ui->lineEdit_warning->text().toStdString();
        EXPECT_EQ(w->unattendedStartPending, changed && c.to == kUnattended ? 1 : 0);
        if (changed && c.to == kUnattended) {
            EXPECT_FALSE(OwnEnabled(ui->pushButton_START));
        }
        w->DisconnectDevice();
    }
}

// A change the device refuses leaves the button of the mode it still holds checked.
TEST_F(ModesTest, RefusedModeChangeShowsTheModeStillHeld) {
    Connect(FreeLoopbackAddress(), kAttended);
    device->simulator->SetReply(kSetOperatingModeCode, {}, -6);
    prompts.buttonAnswers = {QMessageBox::Yes};
    ui->radioButton_list->click();
    ASSERT_EQ(prompts.boxes.size(), 2u);
    EXPECT_TRUE(prompts.boxes[1].text.startsWith("Error setting new operating mode."));
    EXPECT_EQ(w->settings.operatingMode.load(), kAttended);
    EXPECT_TRUE(ui->radioButton_att->isChecked());
    EXPECT_FALSE(ui->radioButton_list->isChecked());
    EXPECT_EQ(w->unattendedStartPending, 0);
    EXPECT_TRUE(w->statusTimer->isActive());
}

// UNATTENDED chosen while the device is idle: the poll shows the HV ramp-up until the device
// starts by itself, then follows that measurement, started "unknown", to its final report.
TEST_F(ModesTest, UnattendedStartIsPendingUntilTheDeviceStartsByItself) {
    Connect(FreeLoopbackAddress(), kAttended, false);
    w->SetNumberOfCycles(1);
    w->SetMeasurementTime(20); // two seconds at real pace
    device->simulator->SetSelfStartDelay(std::chrono::milliseconds(1500));
    prompts.realPauses = true;
    prompts.buttonAnswers = {QMessageBox::Yes};
    ui->radioButton_unatt->click();
    ASSERT_EQ(w->unattendedStartPending, 1);
    EXPECT_FALSE(OwnEnabled(ui->pushButton_START));

    w->GetDeviceStatus();
    EXPECT_EQ(ui->lineEdit_AcqStatus->text(), "INITIALIZING ... HV RampUp active");
    EXPECT_EQ(w->liveSession.acquisitionActive, 0);

    // The status poll runs on its own from here.
    ASSERT_TRUE(ProcessUntil([&] { return w->unattendedStartPending == 0; }, ScaledMs(10000)));
    EXPECT_EQ(w->liveSession.acquisitionActive, 1);
    EXPECT_EQ(ui->lineEdit_AcqTime_Start->text(), "unknown");
    EXPECT_EQ(ui->lineEdit_AcqStatus->text(), "RUNNING");
    EXPECT_TRUE(ui->lineEdit_warning->text().startsWith("UNATTENDED mode active. Counting mode: "));

    ASSERT_TRUE(ProcessUntil([&] { return w->resultsDialog != nullptr; }, ScaledMs(20000)));
    EXPECT_EQ(w->liveSession.acquisitionActive, 0);
    EXPECT_EQ(ui->lineEdit_AcqStatus->text(), "OFF");
    EXPECT_TRUE(OwnEnabled(ui->pushButton_START));
    EXPECT_TRUE(w->statusTimer->isActive());
}

// Leaving UNATTENDED before the device started by itself: nothing waits for that start.
TEST_F(ModesTest, LeavingAPendingUnattendedStartCallsTheWaitOff) {
    Connect(FreeLoopbackAddress(), kAttended, false);
    device->simulator->SetSelfStartDelay(std::chrono::milliseconds(60000));
    prompts.buttonAnswers = {QMessageBox::Yes, QMessageBox::Ok, QMessageBox::Yes};
    ui->radioButton_unatt->click();
    ASSERT_EQ(w->unattendedStartPending, 1);
    ui->radioButton_att->click();
    EXPECT_EQ(w->settings.operatingMode.load(), kAttended);
    EXPECT_EQ(w->unattendedStartPending, 0);
    EXPECT_TRUE(OwnEnabled(ui->pushButton_START));
    w->GetDeviceStatus();
    EXPECT_EQ(ui->lineEdit_AcqStatus->text(), "OFF");
}

// STOP while the device ramps up for the start UNATTENDED makes it do: the device drops that
// start, and so does the window, which is ready for a START at once and stays so. ATTENDED or
// LIST chosen within a second of the STOP shows "OFF" with START, never START beside the text
// of an end, and a START there measures.
TEST_F(ModesTest, StopDuringTheRampUpLeavesTheWindowReadyForAStart) {
    constexpr std::chrono::milliseconds kRampUp(1500);
    const struct {
        const char* name;
        uint8_t then; // the mode chosen after the STOP
    } cases[] = {{"UNATTENDED kept", kUnattended}, {"ATTENDED", kAttended}, {"LIST", kList}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.boxes.clear();
        Connect(FreeLoopbackAddress(), kAttended);
        device->simulator->SetSelfStartDelay(kRampUp);
        // At every turn of the event loop: START enabled only with "OFF", and with "OFF" always.
        QStringList broken;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            const bool start = OwnEnabled(ui->pushButton_START);
            const QString status = ui->lineEdit_AcqStatus->text();
            if (start != (status == "OFF"))
                broken << QString("START %1 with %2").arg(start ? "enabled" : "disabled", status);
        });
        prompts.buttonAnswers = {QMessageBox::Yes};
        ui->radioButton_unatt->click();
        ASSERT_EQ(w->unattendedStartPending, 1);
        watch.start(0);
        w->Stop_Acq(); // as its click does
        EXPECT_EQ(w->unattendedStartPending, 0);
        EXPECT_EQ(ui->lineEdit_AcqStatus->text(), "OFF");
        EXPECT_TRUE(OwnEnabled(ui->pushButton_START));
        if (c.then != kUnattended) {
            ProcessUntil([] { return false; }, 300);
            prompts.buttonAnswers = {QMessageBox::Yes};
            Button(c.then)->click();
            ASSERT_EQ(w->settings.operatingMode.load(), c.then);
            EXPECT_EQ(ui->lineEdit_AcqStatus->text(), "OFF");
            EXPECT_TRUE(OwnEnabled(ui->pushButton_START));
        }
        // Past the ramp-up: the device started nothing, and the window waits for nothing.
        ProcessUntil([] { return false; }, ScaledMs(2 * kRampUp.count()));
        watch.stop();
        EXPECT_TRUE(broken.isEmpty()) << broken.join("\n").toStdString();
        EXPECT_EQ(device->simulator->StoredValue(kAcquisitionStatusCode), 0u);
        EXPECT_EQ(ui->lineEdit_AcqStatus->text(), "OFF");
        EXPECT_TRUE(OwnEnabled(ui->pushButton_START));
        EXPECT_TRUE(prompts.Critical().isEmpty()) << prompts.Texts().join("|").toStdString();

        // A LIST start needs the SD access, a matter of its own.
        if (c.then != kList) {
            w->SetNumberOfCycles(0);
            w->settings.onlineAnalysis = 0;
            w->settings.saveRawData = 0;
            w->Start_Acq(); // as its click does
            EXPECT_EQ(device->simulator->StoredValue(kAcquisitionStatusCode), 1u);
        }
        w->DisconnectDevice();
        w->StopWorkerThreads();
    }
}

// Loading the device's defaults while it ramps up drops that start too: the window waits for it
// no longer and is ready for a START.
TEST_F(ModesTest, LoadDefaultsDuringTheRampUpLeavesTheWindowReadyForAStart) {
    constexpr std::chrono::milliseconds kRampUp(1500);
    Connect(FreeLoopbackAddress(), kAttended);
    device->simulator->SetSelfStartDelay(kRampUp);
    prompts.buttonAnswers = {QMessageBox::Yes};
    ui->radioButton_unatt->click();
    ASSERT_EQ(w->unattendedStartPending, 1);
    w->LoadDefaultConfiguration(); // as its click does
    EXPECT_EQ(w->unattendedStartPending, 0);
    // Past the ramp-up: the device started nothing, and the window waits for nothing.
    ProcessUntil([] { return false; }, ScaledMs(2 * kRampUp.count()));
    EXPECT_EQ(device->simulator->StoredValue(kAcquisitionStatusCode), 0u);
    EXPECT_EQ(ui->lineEdit_AcqStatus->text(), "OFF");
    EXPECT_TRUE(OwnEnabled(ui->pushButton_START));
    EXPECT_TRUE(prompts.Critical().isEmpty()) << prompts.Texts().join("|").toStdString();
}

// A measurement the device runs in UNATTENDED operation becomes the window's, its rates and
// counts started afresh.
TEST_F(ModesTest, RunningUnattendedMeasurementIsTakenOver) {
    Connect(FreeLoopbackAddress(), kUnattended, false);
    w->SetNumberOfCycles(1);
    w->SetMeasurementTime(600);
    ASSERT_EQ(w->StartDeviceAcquisition(), 0);
    w->results.groupCounts.assign(8, 7);
    w->results.countRates.assign(8, 3.0);
    w->results.maxCountRate = 9.0;
    w->results.endOfData = 1;
    w->fileAnalysisReport = 1; // as a file analysis leaves it
    w->statusTimer->stop();

    w->HandleDeviceOperatingMode(false);
    EXPECT_EQ(w->liveSession.acquisitionActive, 1);
    EXPECT_EQ(w->fileAnalysisReport, 0); // its report is the device's
    EXPECT_EQ(w->results.groupCounts, std::vector<uint64_t>(8, 0));
    EXPECT_EQ(w->results.countRates, std::vector<double>(8, 0.0));
    EXPECT_EQ(w->results.maxCountRate, 0.0);
    EXPECT_EQ(w->results.skipMaxRateOnce, 1);
    EXPECT_EQ(w->results.endOfData, 0);
    EXPECT_EQ(ui->lineEdit_AcqTime_Start->text(), "unknown");
    EXPECT_FALSE(w->statusTimer->isActive()); // its callers start it
    w->statusTimer->start(50);
    ASSERT_TRUE(ProcessUntil([&] { return ui->lineEdit_AcqStatus->text() == "RUNNING"; }));
    w->Stop_Acq();
}

// The counting-mode boxes send the mode they make (as the device codes 1, 2, 4, 8) and name it
// on the warning line.
TEST_F(ModesTest, CountingModeBoxesSendTheirMode) {
    struct Case {
        const char* name;
        bool coincChecked;
        bool multiplicitySlot; // else the coincidence slot
        bool enable;
        uint8_t deviceCode;
        uint32_t mode;
        bool multChecked; // the multiplicity box afterwards (checked before): the mode held
    };
    const Case cases[] = {
        {"multiplicity on", true, true, true, 4, 2, true},
        {"multiplicity off, coincidence on", true, true, false, 2, 1, false},
        {"multiplicity off, coincidence off", false, true, false, 1, 0, false},
        {"coincidence on", true, false, true, 2, 1, false},
        {"coincidence off clears multiplicity", false, false, false, 1, 0, false},
    };
    Connect(FreeLoopbackAddress(), kAttended);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device->simulator->ClearRequests();
        ui->groupBox_Coinc->setChecked(c.coincChecked);
        ui->groupBox_MultDistr->setChecked(true);
        if (c.multiplicitySlot)
            w->Enable_Multiplicity_Mode(c.enable);
        else
            w->Enable_Coincidence_Mode(c.enable);
        const auto sent = RequestsOf(kSetCountingModeCode);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].parameter, std::vector<uint8_t>{c.deviceCode});
        EXPECT_EQ(w->settings.countingMode, c.mode);
        EXPECT_EQ(ui->groupBox_MultDistr->isChecked(), c.multChecked);
        EXPECT_EQ(ui->groupBox_Coinc->isChecked(), c.mode != 0);
        EXPECT_EQ(ui->lineEdit_warning->text(),
                  "Counting mode: " + ShiftRegister::CountingModeName(c.mode));
        EXPECT_EQ(w->updatingWidgets, 0);
    }

    // In UNATTENDED operation the line says so.
    w->settings.operatingMode = kUnattended;
    w->Enable_Multiplicity_Mode(true);
    EXPECT_EQ(ui->lineEdit_warning->text(),
              "UNATTENDED mode active. Counting mode: " + ShiftRegister::CountingModeName(2));

    // While the widgets are being written, nothing reacts.
    device->simulator->ClearRequests();
    w->updatingWidgets = 1;
    ui->lineEdit_warning->setText("stale");
    w->Enable_Multiplicity_Mode(false);
    w->Enable_Coincidence_Mode(false);
    w->Enable_RossiAlpha_Mode(true);
    EXPECT_TRUE(device->simulator->Requests().empty());
    EXPECT_EQ(ui->lineEdit_warning->text(), "stale");
    EXPECT_EQ(w->settings.rossiAlphaOn, 0u);
    w->updatingWidgets = 0;

    // Rossi-alpha is the file analysis's own: nothing goes to the device.
    w->Enable_RossiAlpha_Mode(true);
    EXPECT_EQ(w->settings.rossiAlphaOn, 1u);
    w->Enable_RossiAlpha_Mode(false);
    EXPECT_EQ(w->settings.rossiAlphaOn, 0u);
    EXPECT_TRUE(device->simulator->Requests().empty());
}

// A refused counting mode: the boxes and the line show the mode the device still holds. Without
// a device the boxes choose the mode a file analysis counts, and the guard is down afterwards.
TEST_F(ModesTest, RefusedOrUnsentCountingModeShowsTheModeHeld) {
    Connect(FreeLoopbackAddress(), kAttended);
    w->SetCountingMode(2);
    device->simulator->SetReply(kSetCountingModeCode, {}, -6);
    ui->groupBox_Coinc->setChecked(false);
    ui->groupBox_MultDistr->setChecked(false);
    w->Enable_Coincidence_Mode(false);
    EXPECT_EQ(w->settings.countingMode, 2u);
    EXPECT_TRUE(ui->groupBox_Coinc->isChecked());
    EXPECT_TRUE(ui->groupBox_MultDistr->isChecked());
    EXPECT_EQ(ui->lineEdit_warning->text(), "Counting mode: " + ShiftRegister::CountingModeName(2));
    EXPECT_EQ(w->updatingWidgets, 0);

    w->DisconnectDevice();
    prompts.boxes.clear();
    w->Enable_Coincidence_Mode(true);
    EXPECT_EQ(w->settings.countingMode, 1u);
    EXPECT_TRUE(ui->groupBox_Coinc->isChecked());
    EXPECT_FALSE(ui->groupBox_MultDistr->isChecked());
    EXPECT_EQ(ui->lineEdit_warning->text(), "Counting mode: " + ShiftRegister::CountingModeName(1));
    EXPECT_EQ(w->updatingWidgets, 0);
    EXPECT_TRUE(prompts.boxes.empty());
}

// While an acquisition or an analysis runs the operating mode stays: no question, nothing sent,
// the button put back, one box telling why.
TEST_F(ModesTest, ModeChangeIsRefusedWhileWorkRuns) {
    struct Case {
        const char* name;
        uint8_t acquisitionActive, analysisRunning, hvPlateauMode;
    };
    // A plateau between its points (settling, waiting) has neither, yet its points read the mode.
    const Case cases[] = {{"acquisition", 1, 0, 0}, {"analysis", 0, 1, 0}, {"HV plateau", 0, 0, 1}};
    Connect(FreeLoopbackAddress(), kAttended);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.boxes.clear();
        device->simulator->ClearRequests();
        w->liveSession.acquisitionActive = c.acquisitionActive;
        w->analysisRunning = c.analysisRunning;
        w->settings.hvPlateauMode = c.hvPlateauMode;
        w->settings.hvPlateau.Vmin = 1000;
        w->settings.hvPlateau.Vmax = 1200;
        w->settings.hvPlateau.Vstep = 100;
        w->results.hvPlateauStep = 1; // the second of three points
        ui->radioButton_unatt->click();
        EXPECT_EQ(prompts.Texts(), QStringList{"The operating mode cannot be changed while an "
                                               "acquisition or an analysis is running."});
        EXPECT_TRUE(RequestsOf(kSetOperatingModeCode).empty());
        EXPECT_EQ(w->settings.operatingMode.load(), kAttended);
        EXPECT_TRUE(ui->radioButton_att->isChecked());
        EXPECT_EQ(w->updatingWidgets, 0);
        EXPECT_TRUE(w->statusTimer->isActive());
    }
    w->liveSession.acquisitionActive = 0;
    w->analysisRunning = 0;
    w->settings.hvPlateauMode = 0;

    // The worker threads of an ATTENDED acquisition.
    w->settings.onlineAnalysis = true;
    w->settings.saveRawData = 0;
    w->SetNumberOfCycles(1);
    w->SetMeasurementTime(600);
    w->Start_Acq();
    ASSERT_TRUE(w->WorkersRunning());
    w->liveSession.acquisitionActive = 0; // the threads alone
    prompts.boxes.clear();
    device->simulator->ClearRequests();
    ui->radioButton_list->setChecked(true);
    w->ListModeToggled();
    EXPECT_EQ(prompts.boxes.size(), 1u);
    EXPECT_TRUE(RequestsOf(kSetOperatingModeCode).empty());
    EXPECT_TRUE(ui->radioButton_att->isChecked());
    w->liveSession.acquisitionActive = 1;
    w->Stop_Acq();
    ASSERT_TRUE(
        ProcessUntil([&] { return !w->WorkersRunning() && !w->analysisRunning; }, ScaledMs(30000)));
}

} // namespace
