// The device link as the operator meets it when timing is unkind: a device that hangs or goes
// away in the middle of a flow of commands ends that flow with one box and the connection closed,
// and nothing more goes out on it.
#include "QUORSRZ4410.h"
#include "pipeline/datareaderthread.h"
#include "shiftregister.h"
#include "support/connectedwindow.h"
#include "support/loopbackaddress.h"
#include "support/timebounds.h"
#include "support/windowfixture.h"
#include "ui_shiftregister.h"

#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

constexpr uint16_t kStartCode = 0;
constexpr uint16_t kStopCode = 1;
constexpr uint16_t kAcquisitionStatusCode = 4;
constexpr uint16_t kDeviceErrorCode = 41;
constexpr uint16_t kFinalCountsCode = 110;

class LinkTest : public WindowTest {
  public:
    LinkTest() : w(std::make_unique<ShiftRegister>()), ui(w->ui.get()) {
        prompts.realPauses = false;
    }
    ~LinkTest() override {
        w->DisconnectDevice();
        w->StopWorkerThreads();
        w.reset();
    }

    // A device in `mode`, its clock ten times as fast, handed to the window as connecting does.
    void Connect(uint8_t mode) {
        device = std::make_unique<SimulatedDevice>(FreeLoopbackAddress(), false, 10.0);
        ASSERT_TRUE(device->Started());
        device->ComeUpIn(mode);
        ASSERT_EQ(device->Open(), 0);
        ConnectWindow(*w, *device);
        w->settings.operatingMode = mode;
    }

    // An ATTENDED measurement of `cycles` runs of `tenths`, analysed online.
    void SetUpAttended(uint32_t cycles, uint32_t tenths) {
        w->SetNumberOfCycles(cycles);
        w->SetMeasurementTime(tenths);
        w->settings.onlineAnalysis = true;
        w->settings.saveRawData = 0;
        w->results.runsDone = 0;
    }

    // A measurement that runs until stopped, at the device's own pace, with its data coming.
    void StartMeasurementUntilStopped() {
        SetUpAttended(0, 10);
        device->simulator->SetPace(1);
        w->Start_Acq();
        ASSERT_TRUE(ProcessUntil([&] { return w->results.readEvents.load() > 1000; }));
    }

    // A source that sends nothing for long spells, and a device that then sends nothing either.
    void QuietSource(double singlesRate = 0.001) {
        devsim::PulseTrain quiet;
        quiet.singlesRate = singlesRate;
        quiet.burstRate = 0;
        device->simulator->SetPulseTrain(quiet);
        device->simulator->SetQuietSource(true);
    }

    bool Ended() {
        return ProcessUntil([&] { return MeasurementOver(*w); }, ScaledMs(60000));
    }

    // The START just made measures to its end and reads only its own measurement: its `runs`
    // runs and the pulses the device sent for it.
    void ExpectOnlyItsOwnMeasurement(uint32_t runs) {
        ASSERT_TRUE(ProcessUntil([&] { return ui->lineEdit_Astatus->text() == "COMPLETE"; },
                                 ScaledMs(30000)));
        ASSERT_TRUE(Ended());
        EXPECT_EQ(w->results.runsDone.load(), runs);
        const auto sent = device->simulator->SentEvents();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(w->results.readEvents.load(), sent.size() - 1); // the pulses, not the end of data
    }

    // Closed, and the screen says so.
    void ExpectClosed() {
        EXPECT_EQ(w->deviceConnected, 0);
        EXPECT_EQ(ui->lineEdit_dev_mode->text(), "NO DEVICE CONNECTED");
        EXPECT_FALSE(w->statusTimer->isActive());
        EXPECT_FALSE(w->WorkersRunning());
        EXPECT_EQ(w->liveSession.acquisitionActive, 0);
    }

    std::unique_ptr<ShiftRegister> w;
    Ui_ShiftRegister* ui;
    std::unique_ptr<SimulatedDevice> device;
};

// A device that hangs at the first command of a flow: one box, the connection closed, the flow
// ended there (no further request reaches the device, nothing claims it connected).
TEST_F(LinkTest, DeviceHungInAFlowEndsItWithOneBoxAndTheConnectionClosed) {
    struct Case {
        const char* name;
        uint8_t mode;
        std::function<void(LinkTest&)> flow;
    };
    const Case cases[] = {
        {"reading the configuration after the login", kAttended,
         [](LinkTest& t) { t.w->DeviceConnectedEth(); }},
        {"Load Default", kAttended, [](LinkTest& t) { t.w->LoadDefaultConfiguration(); }},
        {"the final counts of an UNATTENDED measurement", kUnattended,
         [](LinkTest& t) { t.w->GetAllFinalAnalysisData(); }},
        {"a clock update through NTP", kAttended, [](LinkTest& t) { t.w->NTPUpdate(); }},
        {"Clear Memory", kAttended, [](LinkTest& t) { t.w->Clear_Memory(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.boxes.clear();
        Connect(c.mode);
        device->simulator->ClearRequests();
        device->simulator->SetStalled(true);
        c.flow(*this);
        ProcessUntil([] { return false; }, 300); // a box or command left behind
        ExpectClosed();
        ASSERT_EQ(prompts.Critical().size(), 1) << prompts.Texts().join("|").toStdString();
        EXPECT_TRUE(prompts.Critical()[0].contains("The device stopped answering"))
            << prompts.Critical()[0].toStdString();
        EXPECT_FALSE(prompts.Texts().join("|").contains("Connected to Device Model"));
        EXPECT_EQ(device->simulator->Requests().size(), 1u);
        device->simulator->SetStalled(false);
        device.reset();
    }
}

// A stop that finds the device hung during an ATTENDED measurement: the measurement ends with
// the connection, with one box (not a second one of the reader's silence).
TEST_F(LinkTest, StopOnAHungDeviceEndsTheMeasurementWithOneBox) {
    Connect(kAttended);
    w->SetNumberOfCycles(10);
    w->SetMeasurementTime(10);
    w->settings.onlineAnalysis = true;
    w->settings.saveRawData = 0;
    w->results.runsDone = 0;
    w->Start_Acq();
    ASSERT_TRUE(ProcessUntil([&] { return w->results.readEvents.load() > 0; }, ScaledMs(20000)));
    device->simulator->SetStalled(true);
    w->Stop_Acq();
    ASSERT_TRUE(ProcessUntil([&] { return !w->WorkersRunning(); }, ScaledMs(30000)));
    ProcessUntil([] { return false; }, 500);
    ExpectClosed();
    ASSERT_EQ(prompts.Critical().size(), 1) << prompts.Texts().join("|").toStdString();
    EXPECT_TRUE(prompts.Critical()[0].startsWith("Error stopping data acquisition."))
        << prompts.Critical()[0].toStdString();
    device->simulator->SetStalled(false);
}

// The operator disconnects while the window waits for the device's final counts: the waiting
// ends there, without a command on the closed connection and without a box.
TEST_F(LinkTest, DisconnectDuringTheFinalCountsWaitSendsNothingMore) {
    Connect(kUnattended);
    device->simulator->SetReply(kFinalCountsCode, {}, -30); // "analysis in progress", always
    device->simulator->ClearRequests();
    QTimer::singleShot(0, w.get(), [this] { w->DisconnectDevice(); });
    w->GetAllFinalAnalysisData();
    ExpectClosed();
    EXPECT_TRUE(prompts.Critical().isEmpty()) << prompts.Texts().join("|").toStdString();
    EXPECT_LE(device->RequestsOf(kFinalCountsCode), 1);
}

// A stop the device ignored: the program ends the measurement after its bound, the device's
// stream of it goes on, and a later stop sends its last block to a data connection nobody reads.
// The next START reads only its own measurement: nothing of the old one ends it or enters it.
TEST_F(LinkTest, StartAfterALateLastBlockReadsOnlyItsOwnData) {
    Connect(kAttended);
    ASSERT_NO_FATAL_FAILURE(StartMeasurementUntilStopped());
    device->simulator->InjectFault({devsim::FaultKind::Status, kStopCode, 0, 0});
    w->Stop_Acq();
    ASSERT_TRUE(Ended());
    // The operator's second stop: the device obeys, its old blocks wait on the data connection.
    w->Stop_Acq();
    ASSERT_TRUE(
        device->simulator->WaitForAcquisitionEnd(std::chrono::milliseconds(ScaledMs(10000))));

    prompts.boxes.clear();
    SetUpAttended(3, 2);
    device->simulator->SetPace(0);
    w->Start_Acq();
    ASSERT_NO_FATAL_FAILURE(ExpectOnlyItsOwnMeasurement(3));
    EXPECT_TRUE(prompts.Critical().isEmpty()) << prompts.Texts().join("|").toStdString();
}

// A measurement whose data the network path holds back from some moment on: its last block comes
// after the program has ended it, and only once the next START is under way. Ended by a stop the
// device obeys (the wait for the last block gives up), or by the device itself (the silence is
// asked of it, and it answers that it no longer acquires). Either way the next START waits for
// that last block, so the new measurement reads only its own data and is not ended by the old
// one's last block.
TEST_F(LinkTest, StartWhileTheLastBlockIsHeldBackReadsOnlyItsOwnData) {
    const struct {
        const char* name;
        uint32_t cycles, tenths;
        bool stopped;
        const char* box;
    } cases[] = {
        {"stopped", 0, 10, true, nullptr},
        {"ended by itself", 1, 600, false,
         "The device ended the acquisition without its last data block."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.boxes.clear();
        Connect(kAttended);
        SetUpAttended(c.cycles, c.tenths);
        device->simulator->SetPace(1);
        w->Start_Acq();
        ASSERT_TRUE(ProcessUntil([&] { return w->results.readEvents.load() > 1000; }));
        device->simulator->SetDataHeld(true);
        if (c.stopped)
            w->Stop_Acq();
        ASSERT_TRUE(Ended());
        ASSERT_TRUE(
            device->simulator->WaitForAcquisitionEnd(std::chrono::milliseconds(ScaledMs(30000))));
        if (c.box) {
            ASSERT_EQ(prompts.Critical().size(), 1) << prompts.Texts().join("|").toStdString();
            EXPECT_TRUE(prompts.Critical()[0].startsWith(c.box))
                << prompts.Critical()[0].toStdString();
        } else {
            EXPECT_TRUE(prompts.Critical().isEmpty()) << prompts.Texts().join("|").toStdString();
        }

        prompts.boxes.clear();
        SetUpAttended(3, 2);
        w->settings.saveRawData = 1;
        w->settings.manualRawFileName = 1;
        const QString raw = QDir::home().filePath(QString("held-back-%1.z44").arg(c.stopped));
        ui->lineEdit_RawFile->setText(raw);
        device->simulator->SetPace(0);
        QTimer::singleShot(0, w.get(), [this] { device->simulator->SetDataHeld(false); });
        w->Start_Acq();
        ASSERT_NO_FATAL_FAILURE(ExpectOnlyItsOwnMeasurement(3));
        // The raw file holds the new measurement alone: its pulses, a marker at each of its three
        // run ends and its end of data (records of 12 bytes after a header of 22).
        const auto sent = device->simulator->SentEvents().size();
        EXPECT_EQ(QFileInfo(raw).size(), 22 + 12 * static_cast<qint64>(sent + 3));
        EXPECT_TRUE(prompts.Critical().isEmpty()) << prompts.Texts().join("|").toStdString();
        w->DisconnectDevice();
        device.reset();
    }
}

// The waits for a last block that never came are shown while they last: after the stop's wait
// and during the next START's wait for that block, the status line and START say the same thing
// at every moment (START enabled only beside "OFF"), and the START's wait shows as the stop's.
TEST_F(LinkTest, TheWaitsForALastBlockAreShownWhileTheyLast) {
    Connect(kAttended);
    ASSERT_NO_FATAL_FAILURE(StartMeasurementUntilStopped());
    struct Sample {
        QString status;
        bool startEnabled;
        bool inStart;
    };
    std::vector<Sample> samples;
    bool inStart = false;
    QPushButton* start = ui->pushButton_START;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        samples.push_back(
            {ui->lineEdit_AcqStatus->text(), start->isEnabledTo(start->parentWidget()), inStart});
    });
    watch.start(20);
    device->simulator->SetDataHeld(true);
    w->Stop_Acq();
    ASSERT_TRUE(Ended());
    ASSERT_TRUE(ProcessUntil([&] { return start->isEnabledTo(start->parentWidget()); }));

    // The held block comes while the START waits for it.
    SetUpAttended(2, 2);
    device->simulator->SetPace(0);
    QTimer::singleShot(500, w.get(), [this] { device->simulator->SetDataHeld(false); });
    inStart = true;
    w->Start_Acq();
    inStart = false;
    ASSERT_NO_FATAL_FAILURE(ExpectOnlyItsOwnMeasurement(2));
    ASSERT_TRUE(ProcessUntil([&] { return start->isEnabledTo(start->parentWidget()); }));
    watch.stop();

    int shownInStart = 0;
    for (const Sample& sample : samples) {
        EXPECT_EQ(sample.startEnabled, sample.status == "OFF")
            << sample.status.toStdString() << (sample.inStart ? " (START's wait)" : "");
        if (sample.inStart) {
            ++shownInStart;
            EXPECT_EQ(sample.status, "OFF. FINALYSING ...");
        }
    }
    EXPECT_GT(shownInStart, 0);
    EXPECT_TRUE(prompts.Critical().isEmpty()) << prompts.Texts().join("|").toStdString();
}

// A START after a measurement the program did not follow (begun before this connection): one
// the device still runs is stopped first, and one it ended by itself left its blocks on the data
// connection. Either way the new measurement holds only its own runs.
TEST_F(LinkTest, StartAfterAMeasurementNotFollowedReadsOnlyItsOwnData) {
    const struct {
        const char* name;
        double pace;
        bool stillMeasuring;
    } cases[] = {
        // Slow enough that the earlier measurement outlasts the START however busy the machine.
        {"still measuring", 5000, true},
        {"ended by itself", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stoppedLines = [&] {
            return LogLines().filter("still acquiring an earlier measurement").size();
        };
        const auto stoppedBefore = stoppedLines();
        Connect(kAttended);
        SetUpAttended(2, 2);
        device->simulator->SetPace(c.pace);
        ASSERT_EQ(QUORSR_SendCommand(w->liveSession.handle, 0, nullptr), QUORSR_OK);
        if (!c.stillMeasuring) {
            ASSERT_TRUE(device->simulator->WaitForAcquisitionEnd(
                std::chrono::milliseconds(ScaledMs(10000))));
        }
        device->simulator->SetPace(0);
        w->Start_Acq();
        ASSERT_NO_FATAL_FAILURE(ExpectOnlyItsOwnMeasurement(2));
        EXPECT_EQ(stoppedLines() - stoppedBefore, c.stillMeasuring ? 1 : 0);
        EXPECT_TRUE(prompts.Critical().isEmpty()) << prompts.Texts().join("|").toStdString();
        w->DisconnectDevice();
        device.reset();
    }
}

// A silent data connection is a question to the device, not a verdict: a quiet source measures
// on (asked again at the same bound), a data connection that failed while commands are answered
// stops the device and closes the connection with one box.
TEST_F(LinkTest, SilenceOnTheDataConnectionIsAskedOfTheDevice) {
    Connect(kAttended);
    QuietSource();
    SetUpAttended(0, 10);
    w->Start_Acq();
    const auto asked = [&] { return LogLines().filter("it still acquires").size(); };
    ASSERT_TRUE(ProcessUntil([&] { return asked() >= 2; },
                             ScaledMs(8 * DataReaderThread::kDeviceSilenceMs)));
    EXPECT_EQ(w->liveSession.acquisitionActive, 1);
    EXPECT_EQ(w->deviceConnected, 1);
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join("|").toStdString();

    device->simulator->DropDataConnections();
    ASSERT_TRUE(Ended());
    ProcessUntil([] { return false; }, 300);
    ExpectClosed();
    EXPECT_EQ(device->RequestsOf(kStopCode), 1);
    EXPECT_TRUE(
        device->simulator->WaitForAcquisitionEnd(std::chrono::milliseconds(ScaledMs(5000))));
    ASSERT_EQ(prompts.Critical().size(), 1) << prompts.Texts().join("|").toStdString();
    EXPECT_TRUE(prompts.Critical()[0].startsWith("The data connection to the device failed"));
}

// An error answer to the silence question says nothing of the acquisition: the device is asked
// again at the next silence, and one that keeps answering so is stopped and the measurement ended
// with the code named. Before the START the same answer is only logged: the start goes on.
TEST_F(LinkTest, AStatusErrorAnswerIsAskedAgainAndOnlyARunOfThemEndsTheMeasurement) {
    Connect(kAttended);
    QuietSource();
    device->simulator->SetReply(kAcquisitionStatusCode, {}, -21); // device status -21: code -10
    SetUpAttended(0, 10);
    w->Start_Acq();
    EXPECT_EQ(LogLines().filter("could not be read before the start (Error Code: -10)").size(), 1);
    EXPECT_EQ(device->RequestsOf(kStartCode), 1);
    const auto askedAgain = [&] { return LogLines().filter("it is asked again").size(); };
    ASSERT_TRUE(ProcessUntil([&] { return askedAgain() >= 2; },
                             ScaledMs(8 * DataReaderThread::kDeviceSilenceMs)));
    EXPECT_EQ(w->liveSession.acquisitionActive, 1);
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join("|").toStdString();

    ASSERT_TRUE(Ended());
    EXPECT_EQ(askedAgain(), ShiftRegister::kStatusErrorsToEnd - 1);
    EXPECT_EQ(device->RequestsOf(kStopCode), 1);
    EXPECT_TRUE(
        device->simulator->WaitForAcquisitionEnd(std::chrono::milliseconds(ScaledMs(5000))));
    EXPECT_EQ(w->deviceConnected, 1);
    ASSERT_EQ(prompts.Critical().size(), 1) << prompts.Texts().join("|").toStdString();
    EXPECT_TRUE(prompts.Critical()[0].startsWith("The device did not tell whether it still "
                                                 "acquires"))
        << prompts.Critical()[0].toStdString();
    EXPECT_TRUE(prompts.Critical()[0].contains("(Error Code: -10)"));
}

// "In a row" means with nothing but silence between: data that comes between two error answers
// is the device acquiring, as an answer that it acquires is, and the count starts again. Only the
// third error answer after the last of either ends the measurement.
TEST_F(LinkTest, DataOrAnAcquiringAnswerBetweenStatusErrorAnswersStartsTheirCountAgain) {
    Connect(kAttended);
    QuietSource(0); // no pulse: what data comes, the test sends
    device->simulator->SetReply(kAcquisitionStatusCode, {}, -21);
    SetUpAttended(0, 10);
    w->Start_Acq();
    const auto askedAgain = [&] { return LogLines().filter("it is asked again").size(); };
    const auto acquires = [&] { return LogLines().filter("it still acquires").size(); };
    const int silence = ScaledMs(4 * DataReaderThread::kDeviceSilenceMs);

    ASSERT_TRUE(ProcessUntil([&] { return askedAgain() == 2; }, silence));
    device->simulator->SendTimeWord(); // a block of data without a pulse
    ASSERT_TRUE(ProcessUntil([&] { return askedAgain() == 3; }, silence));
    EXPECT_FALSE(device->simulator->SentWords().empty());
    EXPECT_EQ(w->liveSession.acquisitionActive, 1);

    device->simulator->ClearReply(kAcquisitionStatusCode);
    ASSERT_TRUE(ProcessUntil([&] { return acquires() == 1; }, silence));
    device->simulator->SetReply(kAcquisitionStatusCode, {}, -21);
    ASSERT_TRUE(ProcessUntil([&] { return askedAgain() == 5; }, 2 * silence));
    EXPECT_EQ(w->liveSession.acquisitionActive, 1);
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join("|").toStdString();

    ASSERT_TRUE(Ended());
    EXPECT_EQ(askedAgain(), 5);
    EXPECT_EQ(device->RequestsOf(kStopCode), 1);
    ASSERT_EQ(prompts.Critical().size(), 1) << prompts.Texts().join("|").toStdString();
    EXPECT_TRUE(prompts.Critical()[0].contains("could not be read 3 times in a row (Error Code: "
                                               "-10). The device was stopped"))
        << prompts.Critical()[0].toStdString();
}

// The stop that follows a run of error answers may get no answer either: the box says so and
// that the connection was closed, never that the device was stopped.
TEST_F(LinkTest, AStopUnansweredAfterARunOfStatusErrorAnswersIsNotReportedAsTaken) {
    Connect(kAttended);
    QuietSource(0);
    device->simulator->SetReply(kAcquisitionStatusCode, {}, -21);
    device->simulator->InjectFault({devsim::FaultKind::NoReply, kStopCode});
    SetUpAttended(0, 10);
    w->Start_Acq();
    ASSERT_TRUE(Ended());
    ProcessUntil([] { return false; }, 300); // a box left behind
    ExpectClosed();
    ASSERT_EQ(prompts.Critical().size(), 1) << prompts.Texts().join("|").toStdString();
    const QString box = prompts.Critical()[0];
    EXPECT_TRUE(box.startsWith("The device did not tell whether it still acquires"))
        << box.toStdString();
    EXPECT_TRUE(box.contains("The stop sent to it got no answer (Error Code: -8)"))
        << box.toStdString();
    EXPECT_FALSE(box.contains("was stopped")) << box.toStdString();
}

// What the operator clicked while the device did not answer runs while the lost link is being
// closed, or while the close's box is open: a START of the window, a plateau's start from its
// tool or the tool asked for from the menu. Each ends quietly; the one box is the close's.
TEST_F(LinkTest, ClicksHeldWhileTheDeviceHungShowNoSecondBox) {
    using Click = void (ShiftRegister::*)();
    const Click clicks[] = {&ShiftRegister::Start_Acq, &ShiftRegister::Start_HVPlateau_Meas,
                            &ShiftRegister::on_actionHV_Plateau_Tool_triggered};
    for (const bool duringTheBox : {false, true}) {
        SCOPED_TRACE(duringTheBox ? "taken while the close's box is open"
                                  : "taken while the link is being closed");
        prompts.boxes.clear();
        Connect(kUnattended);
        device->simulator->ClearRequests();
        device->simulator->SetStalled(true);
        if (duringTheBox) {
            prompts.whileBoxOpen = [&](const ScriptedPrompts::Asked&) {
                prompts.whileBoxOpen = nullptr;
                for (Click clicked : clicks)
                    (w.get()->*clicked)();
            };
        } else {
            for (Click clicked : clicks)
                QMetaObject::invokeMethod(w.get(), clicked, Qt::QueuedConnection);
        }
        w->GetDeviceStatus();
        ProcessUntil([] { return false; }, 300);
        ExpectClosed();
        ASSERT_EQ(prompts.boxes.size(), 1u) << prompts.Texts().join("|").toStdString();
        EXPECT_TRUE(prompts.boxes[0].text.startsWith("The device stopped answering"));
        EXPECT_EQ(device->simulator->Requests().size(), 1u);
        device->simulator->SetStalled(false);
        device.reset();
    }
}

// After any close the window says that nothing runs and no device is connected, also when the
// last poll showed a measurement the device ran without this program following it.
TEST_F(LinkTest, AfterAnyCloseTheStatusSaysOffAndNoDevice) {
    const struct {
        const char* name;
        std::function<void(LinkTest&)> close;
    } cases[] = {
        {"the operator's disconnect", [](LinkTest& t) { t.w->DisconnectDevice(); }},
        {"a link found gone by the poll",
         [](LinkTest& t) {
             t.device->simulator->SetStalled(true);
             t.w->GetDeviceStatus();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connect(kAttended);
        device->simulator->SetPace(50);
        ASSERT_EQ(QUORSR_SendCommand(w->liveSession.handle, 0, nullptr), QUORSR_OK);
        w->GetDeviceStatus();
        ASSERT_EQ(ui->lineEdit_AcqStatus->text(), "RUNNING");
        ASSERT_EQ(w->liveSession.acquisitionActive, 0); // shown, not followed
        c.close(*this);
        ExpectClosed();
        EXPECT_EQ(ui->lineEdit_AcqStatus->text(), "OFF");
        EXPECT_TRUE(ui->actionNew_Connection->isEnabled());
        device->simulator->SetStalled(false);
        device.reset();
    }
}

// A disconnect during an ATTENDED measurement whose device does not send its last block: the
// wait for it is bounded, and meanwhile the window repaints and says that it is stopping. A stop
// the reader asked for just before (delivered during that wait) sends no second stop.
TEST_F(LinkTest, DisconnectWaitingForALastBlockShowsThatItStops) {
    Connect(kAttended);
    ASSERT_NO_FATAL_FAILURE(StartMeasurementUntilStopped());
    device->simulator->InjectFault({devsim::FaultKind::Status, kStopCode, 0, 0}); // ignored
    QStringList shownWhileClosing;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (w->closingConnection)
            shownWhileClosing << ui->lineEdit_AcqStatus->text();
    });
    watch.start(50);
    device->simulator->ClearRequests();
    QMetaObject::invokeMethod(w.get(), &ShiftRegister::SWStopAcquisition, Qt::QueuedConnection);
    w->DisconnectDevice();
    watch.stop();
    EXPECT_EQ(device->RequestsOf(kStopCode), 1);
    ASSERT_FALSE(shownWhileClosing.isEmpty());
    EXPECT_EQ(shownWhileClosing.front(), "OFF. FINALYSING ...");
    ASSERT_TRUE(Ended()); // the online analysis finishes what it has
    ExpectClosed();
    EXPECT_EQ(ui->lineEdit_AcqStatus->text(), "OFF");
    EXPECT_TRUE(prompts.Critical().isEmpty()) << prompts.Texts().join("|").toStdString();
}

// A device error word that reaches the reader while a disconnect waits for the last block: the
// reader asks the device nothing on the link being closed (the close's stop is the one request),
// and the close ends as any other, without a box.
TEST_F(LinkTest, AnErrorWordDuringTheDisconnectsWaitSendsNothingMore) {
    Connect(kAttended);
    ASSERT_NO_FATAL_FAILURE(StartMeasurementUntilStopped());
    // The block with the error word waits on the data path until the close waits for its end.
    device->simulator->SetDataHeld(true);
    device->simulator->InjectErrorWord(0x21);
    ASSERT_TRUE(ProcessUntil([&] {
        for (const devsim::SentEvent& event : device->simulator->SentEvents())
            if (event.flags & 1)
                return true;
        return false;
    }));
    device->simulator->ClearRequests();
    QTimer::singleShot(0, w.get(), [this] { device->simulator->SetDataHeld(false); });
    w->DisconnectDevice();
    // The reader read past the error word during the close: pulses of a later block came (the
    // rest of the error word's own block is dropped).
    size_t beforeError = 0;
    for (const devsim::SentEvent& event : device->simulator->SentEvents()) {
        if (event.flags & 1)
            break;
        beforeError += event.flags == 0 ? 1 : 0;
    }
    EXPECT_GT(w->results.readEvents.load(), beforeError);
    EXPECT_EQ(device->RequestsOf(kDeviceErrorCode), 0);
    EXPECT_EQ(device->RequestsOf(kStopCode), 1);
    ASSERT_TRUE(Ended());
    ExpectClosed();
    EXPECT_TRUE(prompts.Critical().isEmpty()) << prompts.Texts().join("|").toStdString();
}

// A disconnect while the device hangs in an ATTENDED measurement: the stop on the way out gets no
// reply, and the log says so rather than quote the code as an answer of the device.
TEST_F(LinkTest, DisconnectWhileTheDeviceHangsLogsThatItStoppedAnswering) {
    Connect(kAttended);
    ASSERT_NO_FATAL_FAILURE(StartMeasurementUntilStopped());
    device->simulator->SetStalled(true);
    w->DisconnectDevice();
    ASSERT_TRUE(Ended());
    ExpectClosed();
    const QStringList entries = LogEntries();
    EXPECT_TRUE(entries.contains("[WARNING]: [comm_cmds] Error stopping data acquisition. The "
                                 "device stopped answering (Error Code: -8)."))
        << entries.join('\n').toStdString();
    EXPECT_TRUE(entries.filter("Device returned Error Code -8").isEmpty());
    device->simulator->SetStalled(false);
}

// A setting the device did not take, because its command found the link gone or was refused:
// the window neither shows it nor logs it as new, and goes on with nothing that relied on it.
TEST_F(LinkTest, ASettingTheDeviceDidNotTakeIsNeitherShownNorLoggedAsTaken) {
    constexpr uint16_t kSetCountingModeCode = 65;
    constexpr uint16_t kSetParameterCode = 22;
    const struct {
        const char* name;
        uint16_t code;
        bool refused; // else the link closes at the command
        std::function<void()> act;
        std::function<void()> expect;
    } cases[] = {
        {"the multiplicity box, checked in COUNTING", kSetCountingModeCode, false,
         [this] {
             w->settings.countingMode = static_cast<uint32_t>(CountingMode::COUNTING);
             {
                 const QSignalBlocker blocker(ui->groupBox_MultDistr);
                 ui->groupBox_MultDistr->setChecked(true);
             }
             w->Enable_Multiplicity_Mode(true);
         },
         [this] { EXPECT_FALSE(ui->groupBox_MultDistr->isChecked()); }},
        {"the coincidence box, unchecked in MULTIPLICITY", kSetCountingModeCode, false,
         [this] {
             w->settings.countingMode = static_cast<uint32_t>(CountingMode::MULTIPLICITY);
             {
                 const QSignalBlocker blocker(ui->groupBox_MultDistr);
                 ui->groupBox_MultDistr->setChecked(true);
             }
             w->Enable_Coincidence_Mode(false);
         },
         [this] {
             EXPECT_TRUE(ui->groupBox_Coinc->isChecked());
             EXPECT_TRUE(ui->groupBox_MultDistr->isChecked());
         }},
        {"the threshold of channels 1-4", kSetParameterCode, false,
         [this] { w->ChangeCh03TTLLevel(1.234); },
         [this] { EXPECT_TRUE(LogEntries().filter("New threshold level").isEmpty()); }},
        // The box shows again what the device holds, not the value it refused.
        {"the threshold of channels 5-8, refused", kSetParameterCode, true,
         [this] {
             w->settings.inputLevel47 = 500;
             ui->doubleSpinBox_TTL_47->setValue(2.111);
         },
         [this] {
             EXPECT_EQ(ui->doubleSpinBox_TTL_47->value(), 0.5);
             EXPECT_EQ(w->settings.inputLevel47, 500u);
             EXPECT_TRUE(LogEntries().filter("New threshold level").isEmpty());
         }},
        {"START in HV PLATEAU counting mode, the switch to COUNTING refused", kSetCountingModeCode,
         true,
         [this] {
             w->settings.countingMode = static_cast<uint32_t>(CountingMode::HV_PLATEAU);
             prompts.buttonAnswers = {QMessageBox::Yes};
             w->Start_Acq();
         },
         [this] {
             EXPECT_EQ(device->RequestsOf(kStartCode), 0);
             EXPECT_EQ(w->liveSession.acquisitionActive, 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.boxes.clear();
        Connect(kUnattended);
        if (c.refused)
            device->simulator->SetReply(c.code, {}, -37);
        else
            device->simulator->InjectFault({devsim::FaultKind::DropMidPacket, c.code, 0, 0});
        c.act();
        ASSERT_EQ(prompts.Critical().size(), 1) << prompts.Texts().join("|").toStdString();
        EXPECT_EQ(prompts.Critical()[0].contains("The device stopped answering"), !c.refused)
            << prompts.Critical()[0].toStdString();
        EXPECT_EQ(w->deviceConnected, c.refused ? 1 : 0);
        c.expect();
        w->DisconnectDevice();
        device.reset();
    }
}

// ---- One gate for every command

// A window operation that sends commands and goes on by what they did, from the state its case
// sets up.
struct Flow {
    const char* name;
    uint8_t mode;
    std::function<void(LinkTest&)> prepare; // before the flow, on a fresh window and device
    std::function<void(LinkTest&)> run;
    bool question = false;     // the operator is asked first and answers Yes
    bool everyCommand = false; // the link closes at each of its commands, however many
};

void ShowPage(LinkTest& t, QWidget* page) {
    t.ui->tabWidget->setCurrentWidget(page);
}

const Flow kFlows[] = {
    {"the status poll on the High Voltage page", kUnattended,
     [](LinkTest& t) { ShowPage(t, t.ui->tab_HV); }, [](LinkTest& t) { t.w->GetDeviceStatus(); }},
    {"the status poll on the Low Voltage page", kUnattended,
     [](LinkTest& t) { ShowPage(t, t.ui->tab_LV); }, [](LinkTest& t) { t.w->GetDeviceStatus(); }},
    {"the status poll of a measurement the device runs", kUnattended,
     [](LinkTest& t) {
         ShowPage(t, t.ui->tab_HV);
         t.w->settings.countingMode = static_cast<uint32_t>(CountingMode::MULTIPLICITY);
         t.device->simulator->SetPace(5000);
         ASSERT_EQ(QUORSR_SendCommand(t.w->liveSession.handle, 0, nullptr), QUORSR_OK);
     },
     [](LinkTest& t) { t.w->GetDeviceStatus(); }},
    {"the fast poll on the Low Voltage page", kAttended,
     [](LinkTest& t) { ShowPage(t, t.ui->tab_LV); },
     [](LinkTest& t) { t.w->GetDeviceStatusFast(); }},
    {"the plateau's configuration reads", kUnattended, [](LinkTest&) {},
     [](LinkTest& t) { t.w->GetHVPlateauSettings(); }},
    {"reading the configuration after the login", kAttended, [](LinkTest&) {},
     [](LinkTest& t) { t.w->DeviceConnectedEth(); }},
    {"Load Default", kAttended, [](LinkTest&) {},
     [](LinkTest& t) { t.w->LoadDefaultConfiguration(); }},
    {"the final counts of an UNATTENDED measurement", kUnattended, [](LinkTest&) {},
     [](LinkTest& t) { t.w->GetAllFinalAnalysisData(); }},
    {"START in HV PLATEAU counting mode, UNATTENDED", kUnattended,
     [](LinkTest& t) { t.w->settings.countingMode = 3; }, [](LinkTest& t) { t.w->Start_Acq(); },
     true},
    {"START in HV PLATEAU counting mode, ATTENDED", kAttended,
     [](LinkTest& t) {
         t.w->settings.countingMode = 3;
         t.SetUpAttended(1, 20);
     },
     [](LinkTest& t) { t.w->Start_Acq(); }, true},
    {"a change of operating mode", kAttended, [](LinkTest&) {},
     [](LinkTest& t) { t.w->ListModeToggled(); }, true},
    {"opening the HV plateau tool", kUnattended, [](LinkTest&) {},
     [](LinkTest& t) { t.w->on_actionHV_Plateau_Tool_triggered(); }},
    {"connecting to a device in UNATTENDED operation", kUnattended, [](LinkTest&) {},
     [](LinkTest& t) { t.w->DeviceConnectedEth(); }, false, true},
};

class LinkFlowTest : public LinkTest, public ::testing::WithParamInterface<size_t> {
  public:
    const Flow& flow() const { return kFlows[GetParam()]; }

    // A new window and device, set up for the flow, with no request recorded yet.
    void Fresh() {
        w->DisconnectDevice();
        w->StopWorkerThreads();
        device.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        w = std::make_unique<ShiftRegister>();
        ui = w->ui.get();
        prompts.boxes.clear();
        Connect(flow().mode);
        flow().prepare(*this);
        device->simulator->ClearRequests();
        if (flow().question)
            prompts.buttonAnswers = {QMessageBox::Yes};
        toolShown = 0;
        QObject::connect(w.get(), &ShiftRegister::ShowHVPlateauTool, [this] { ++toolShown; });
    }

    // What the window logged after the close's entry (its text may go on over further lines):
    // the flow's own lines, had it gone on. The workers' lines come queued, whenever they come.
    QStringList WindowEntriesAfterTheClose() const {
        const QStringList entries = LogEntries();
        for (int i = 0; i < entries.size(); ++i) {
            if (!entries[i].contains("The device stopped answering"))
                continue;
            while (i + 1 < entries.size() && !entries[i + 1].startsWith('['))
                ++i;
            QStringList after;
            for (const QString& entry : entries.mid(i + 1))
                if (!entry.contains("[datareaderthread]") && !entry.contains("[analysis_thread]"))
                    after << entry;
            return after;
        }
        return {"no entry of the close"};
    }

    std::vector<uint16_t> Codes() const {
        std::vector<uint16_t> codes;
        for (const devsim::Request& request : device->simulator->Requests())
            codes.push_back(request.code);
        return codes;
    }

    int toolShown = 0;
};

// However a flow meets a device that closes the connection, at any of its commands, or hangs, at
// its first or its last: the command that found the link gone closes it with one box, and the flow
// ends there: nothing more goes out or is logged, no further box comes, no tool opens, and the
// window is left idle without a device.
TEST_P(LinkFlowTest, ALinkLostAtAnyCommandEndsTheFlowWithOneBox) {
    Fresh();
    flow().run(*this);
    const std::vector<uint16_t> codes = Codes();
    ASSERT_FALSE(codes.empty()) << "the flow sends commands";
    ASSERT_TRUE(prompts.Critical().isEmpty()) << prompts.Texts().join("|").toStdString();

    struct Fault {
        devsim::FaultKind kind;
        size_t at;
    };
    std::vector<Fault> faults;
    // A long flow (the configuration reads) is one loop of reads: its ends and its middle stand
    // for the rest.
    const size_t n = codes.size();
    std::vector<size_t> closesAt;
    if (n <= 8 || flow().everyCommand) {
        for (size_t i = 0; i < n; ++i)
            closesAt.push_back(i);
    } else {
        closesAt = {0, 1, n / 2, n - 2, n - 1};
    }
    for (size_t i : closesAt)
        faults.push_back({devsim::FaultKind::DropMidPacket, i});
    // A hang costs the library's reply time-out: at the first command and at the last.
    faults.push_back({devsim::FaultKind::NoReply, 0});
    faults.push_back({devsim::FaultKind::NoReply, n - 1});
    for (const Fault& fault : faults) {
        SCOPED_TRACE(std::string(fault.kind == devsim::FaultKind::NoReply ? "hangs" : "closes") +
                     " at request " + std::to_string(fault.at) + " (code " +
                     std::to_string(codes[fault.at]) + ")");
        Fresh();
        // The requests of the same code before it are answered as they were.
        for (size_t i = 0; i < fault.at; ++i)
            if (codes[i] == codes[fault.at])
                device->simulator->InjectFault({devsim::FaultKind::Delay, codes[i], 0, 0});
        device->simulator->InjectFault({fault.kind, codes[fault.at], 0, 0});
        const size_t questions = flow().question ? 1 : 0;
        flow().run(*this);
        ProcessUntil([&] { return !w->WorkersRunning(); }, ScaledMs(30000));
        ProcessUntil([] { return false; }, 300); // a box or command left behind
        ExpectClosed();
        EXPECT_EQ(ui->lineEdit_AcqStatus->text(), "OFF");
        const QStringList critical = prompts.Critical();
        ASSERT_EQ(critical.size(), 1) << prompts.Texts().join("|").toStdString();
        EXPECT_TRUE(critical[0].contains("The device stopped answering"))
            << critical[0].toStdString();
        ASSERT_GT(prompts.boxes.size(), questions);
        EXPECT_EQ(prompts.boxes.back().text, critical[0]) << "no box after the one of the fault";
        EXPECT_EQ(device->simulator->Requests().size(), fault.at + 1);
        // Nothing of the flow went on: no tool is in charge, and nothing is logged as read, set
        // or tried once the link was found gone.
        EXPECT_EQ(w->plateauToolActive, 0);
        EXPECT_EQ(toolShown, 0);
        EXPECT_EQ(WindowEntriesAfterTheClose(),
                  QStringList{"[INFO]: [shiftregister] Device disconnected."});
    }
}

INSTANTIATE_TEST_SUITE_P(Flows, LinkFlowTest, ::testing::Range<size_t>(0, std::size(kFlows)));

} // namespace
