// How a measurement ends when the device does not do what it is told: a device that stops
// answering or never starts, a start or stop it refuses or ignores, a connection closed by a
// failing command while the device measures, and the screen between the reader's end and the
// analysis's end. Each ends with the window idle and telling the truth, without a Stop.
#include "QUORSRZ4410.h"
#include "pipeline/analysis_thread.h"
#include "pipeline/datareaderthread.h"
#include "pipeline/ringbuffer.h"
#include "results_dialog.h"
#include "sdtplot.h"
#include "shiftregister.h"
#include "support/connectedwindow.h"
#include "support/loopbackaddress.h"
#include "support/timebounds.h"
#include "support/windowfixture.h"
#include "ui_shiftregister.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

constexpr uint16_t kStartCode = 0;
constexpr uint16_t kStopCode = 1;
constexpr uint16_t kClockCode = 11;
constexpr int kRawHeaderBytes = 22;
constexpr int kRawRecordBytes = 12;

class LifecycleTest : public WindowTest {
  protected:
    LifecycleTest() : w(std::make_unique<ShiftRegister>()), ui(w->ui.get()) {
        prompts.realPauses = false;
    }
    ~LifecycleTest() override {
        w->DisconnectDevice();
        w->StopWorkerThreads();
        w.reset();
    }

    // A device in ATTENDED operation streaming in real time: `cycles` runs of `tenths`.
    void Connect(const std::string& address, uint32_t cycles, uint32_t tenths) {
        device = std::make_unique<SimulatedDevice>(address);
        ASSERT_TRUE(device->Started());
        device->ComeUpIn(kAttended);
        ASSERT_EQ(device->Open(), 0);
        ConnectWindow(*w, *device);
        w->settings.operatingMode = kAttended;
        w->SetNumberOfCycles(cycles);
        w->SetMeasurementTime(tenths);
        w->settings.onlineAnalysis = true;
        w->settings.saveRawData = 0;
        device->simulator->ClearRequests();
    }

    QString Path(const QString& name) const {
        return QString::fromStdString(scratch.path().string()) + "/" + name;
    }

    // Nothing runs, nothing says so, and a new measurement may be started.
    void ExpectIdle(bool connected) {
        EXPECT_FALSE(w->WorkersRunning());
        EXPECT_FALSE(w->analysisRunning);
        EXPECT_EQ(w->liveSession.acquisitionActive, 0);
        EXPECT_EQ(w->liveSession.deviceAcquiring, 0);
        EXPECT_NE(ui->lineEdit_AcqStatus->text(), "RUNNING");
        EXPECT_NE(ui->lineEdit_AcqStatus->text(), "OFF. FINALYSING ...");
        EXPECT_FALSE(w->endCheckTimer->isActive());
        EXPECT_EQ(w->deviceConnected, connected ? 1 : 0);
        if (!connected) {
            EXPECT_EQ(ui->lineEdit_dev_mode->text(), "NO DEVICE CONNECTED");
        } else {
            EXPECT_TRUE(ui->pushButton_START->isEnabled());
            EXPECT_TRUE(w->statusTimer->isActive());
        }
    }

    bool Ended() {
        return ProcessUntil([&] { return MeasurementOver(*w); }, ScaledMs(60000));
    }

    std::unique_ptr<ShiftRegister> w;
    Ui_ShiftRegister* ui;
    std::unique_ptr<SimulatedDevice> device;
};

// A device that goes away (its process ends) or hangs (both connections open, nothing answered)
// in the middle of a measurement: the measurement ends by itself with one box, the connection is
// closed, the analysis finishes what it has and the raw data file is whole.
TEST_F(LifecycleTest, DeviceThatStopsAnsweringEndsTheMeasurementWithOneBox) {
    struct Case {
        const char* name;
        bool stall;
    };
    const Case cases[] = {{"gone", false}, {"stalled", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.boxes.clear();
        Connect(FreeLoopbackAddress(), 10, 10); // ten runs of a second
        w->settings.saveRawData = 1;
        w->settings.manualRawFileName = 1;
        const QString raw = Path(QString("lost-%1.z44").arg(c.name));
        ui->lineEdit_RawFile->setText(raw);
        ui->lineEdit_OutFile->setText(Path(QString("lost-%1/Analysis.txt").arg(c.name)));
        w->results.runsDone = 0;
        w->Start_Acq();
        ASSERT_TRUE(ProcessUntil([&] { return w->results.runsDone.load() >= 1; }, ScaledMs(20000)));
        if (c.stall)
            device->simulator->SetStalled(true);
        else
            device->simulator->Stop();

        ASSERT_TRUE(Ended());
        ASSERT_TRUE(ProcessUntil([&] { return ui->lineEdit_Astatus->text() == "COMPLETE"; }));
        ExpectIdle(false);
        ASSERT_EQ(prompts.Critical().size(), 1) << prompts.Texts().join("|").toStdString();
        EXPECT_TRUE(prompts.Critical()[0].startsWith("The device stopped answering"))
            << prompts.Critical()[0].toStdString();
        // The run that was completed is in the results; the raw file holds whole records.
        EXPECT_GE(w->results.runsDone.load(), 1u);
        const qint64 size = QFileInfo(raw).size();
        EXPECT_GT(size, kRawHeaderBytes);
        EXPECT_EQ((size - kRawHeaderBytes) % kRawRecordBytes, 0);
        // Nothing keeps polling a device that is gone.
        ProcessUntil([] { return false; }, 1500);
        EXPECT_EQ(prompts.Critical().size(), 1) << prompts.Texts().join("|").toStdString();
        EXPECT_FALSE(w->statusTimer->isActive());
        device->simulator->SetStalled(false);
        device.reset();
    }
}

// A start the device refused, and one it answered without starting: the window does not stay
// "RUNNING", says why, and is ready for a new start with the device still connected.
TEST_F(LifecycleTest, StartTheDeviceDidNotActOnEndsWithoutAStop) {
    struct Case {
        const char* name;
        int16_t status;
        const char* box;
    };
    const Case cases[] = {
        {"refused", -6, "The device did not start the acquisition"},
        {"ignored", 0, "The device did not start the acquisition"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.boxes.clear();
        Connect(FreeLoopbackAddress(), 3, 10);
        device->simulator->InjectFault({devsim::FaultKind::Status, kStartCode, 0, c.status});
        w->Start_Acq();
        ASSERT_TRUE(Ended());
        ASSERT_TRUE(ProcessUntil([&] { return !prompts.Critical().isEmpty(); }));
        ExpectIdle(true);
        EXPECT_EQ(prompts.Critical().size(), 1) << prompts.Texts().join("|").toStdString();
        EXPECT_TRUE(prompts.Critical()[0].startsWith(c.box)) << prompts.Critical()[0].toStdString();
        EXPECT_EQ(device->RequestsOf(kStopCode), 0);

        // The next start measures.
        prompts.boxes.clear();
        device->simulator->SetPace(0);
        w->Start_Acq();
        ASSERT_TRUE(
            ProcessUntil([&] { return w->results.runsDone.load() == 3 && MeasurementOver(*w); },
                         ScaledMs(30000)));
        EXPECT_EQ(w->results.runsDone.load(), 3u);
        EXPECT_TRUE(prompts.Critical().isEmpty()) << prompts.Texts().join("|").toStdString();
        w->DisconnectDevice();
        w->StopWorkerThreads();
        device.reset();
    }
}

// A stop the device answers but does not act on: no last block comes, and the program ends the
// measurement on its side within its bound, without a second Stop.
TEST_F(LifecycleTest, StopWithoutALastBlockEndsOnTheProgramsSide) {
    Connect(FreeLoopbackAddress(), 0, 10); // runs until stopped
    device->simulator->SetPace(1);
    w->Start_Acq();
    ASSERT_TRUE(ProcessUntil([&] { return w->results.readEvents.load() > 1000; }));
    device->simulator->InjectFault({devsim::FaultKind::Status, kStopCode, 0, 0});
    w->Stop_Acq();
    EXPECT_EQ(device->RequestsOf(kStopCode), 1);
    EXPECT_EQ(ui->lineEdit_AcqStatus->text(), "OFF. FINALYSING ...");
    ASSERT_TRUE(Ended());
    EXPECT_TRUE(LogLines().filter("No last data block came from the device").size() == 1);
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join("|").toStdString();
    EXPECT_EQ(device->RequestsOf(kStopCode), 1);
    // The device measures on, and the poll says so, but takes nothing over: a stop that the
    // device now obeys leaves the window idle.
    ProcessUntil([] { return false; }, 1500);
    EXPECT_EQ(w->liveSession.acquisitionActive, 0);
    EXPECT_TRUE(ui->pushButton_START->isEnabled());
    w->Stop_Acq();
    EXPECT_TRUE(
        device->simulator->WaitForAcquisitionEnd(std::chrono::milliseconds(ScaledMs(2000))));
    ASSERT_TRUE(
        ProcessUntil([&] { return ui->lineEdit_AcqStatus->text() == "OFF"; }, ScaledMs(5000)));
    ExpectIdle(true);
}

// The run limit's stop refused (or its reply lost): the device ends by itself after its runs,
// and its last block ends the measurement without a further Stop.
TEST_F(LifecycleTest, RefusedStopOfADeviceThatEndsByItselfStillEnds) {
    Connect(FreeLoopbackAddress(), 2, 2);
    device->simulator->SetPace(0);
    device->simulator->InjectFault({devsim::FaultKind::Status, kStopCode, 0, -6});
    w->Start_Acq();
    ASSERT_TRUE(Ended());
    ASSERT_TRUE(
        ProcessUntil([&] { return ui->lineEdit_Astatus->text() == "COMPLETE"; }, ScaledMs(30000)));
    ExpectIdle(true);
    EXPECT_EQ(w->results.runsDone.load(), 2u);
    EXPECT_TRUE(prompts.Critical().isEmpty()) << prompts.Texts().join("|").toStdString();
}

// A command failure that closes the connection while the device measures stops the device
// first: it does not measure on, and a new connection's measurement reads only its own data.
TEST_F(LifecycleTest, ConnectionClosedByACommandFailureStopsTheDeviceFirst) {
    Connect(FreeLoopbackAddress(), 0, 10);
    device->simulator->SetPace(1);
    w->Start_Acq();
    ASSERT_TRUE(ProcessUntil([&] { return w->results.readEvents.load() > 1000; }));
    device->simulator->InjectFault({devsim::FaultKind::Status, kClockCode, 0, -12});
    w->GetDateTime(); // a refusal closes the connection
    EXPECT_FALSE(w->deviceConnected);
    EXPECT_EQ(device->RequestsOf(kStopCode), 1);
    EXPECT_TRUE(
        device->simulator->WaitForAcquisitionEnd(std::chrono::milliseconds(ScaledMs(2000))));
    ASSERT_TRUE(Ended());
    ExpectIdle(false);

    // Connected again, the settings are taken and the new measurement is of its runs only.
    ASSERT_EQ(device->Open(), 0);
    ConnectWindow(*w, *device);
    prompts.boxes.clear();
    w->SetNumberOfCycles(2);
    w->SetMeasurementTime(2);
    EXPECT_TRUE(prompts.boxes.empty()) << prompts.Texts().join("|").toStdString();
    device->simulator->SetPace(0);
    w->Start_Acq();
    ASSERT_TRUE(
        ProcessUntil([&] { return ui->lineEdit_Astatus->text() == "COMPLETE"; }, ScaledMs(30000)));
    EXPECT_EQ(w->results.runsDone.load(), 2u);
    const auto sent = device->simulator->SentEvents();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(w->results.readEvents.load(), sent.size() - 1); // the pulses, not the end of data
}

// Between the reader's end and the analysis's end nothing the analysis uses can be changed, and
// a START meanwhile says why it is not taken; the screen is freed once the analysis has ended.
TEST_F(LifecycleTest, NothingTheAnalysisUsesIsFreedBeforeItEnds) {
    Connect(FreeLoopbackAddress(), 1, 10);
    // An online analysis with a backlog of pulses that the reader left in the ring.
    std::vector<Event> backlog;
    uint64_t time = 0;
    for (int chunk = 0; chunk < 40; ++chunk) {
        backlog.clear();
        for (int i = 0; i < 100000; ++i)
            backlog.push_back(Event{time += 1000, static_cast<uint16_t>(1 + i % 8), 0});
        RingRegion region1, region2;
        const auto bytes = static_cast<uint32_t>(backlog.size() * kPackedEventSize);
        ASSERT_EQ(w->eventsRing->ReserveWrite(bytes, region1, region2), 1);
        w->eventsRing->PutEventsFromVector(region1.ptr, backlog,
                                           static_cast<uint32_t>(backlog.size()), region1, region2);
        w->eventsRing->CommitWrite(region1, region2);
    }
    auto* analysis = new Analysis_thread(AnalysisMode::ANALYSE_ONLINE_DATA, &w->liveSession,
                                         &w->settings, &w->results, w->eventsRing.get());
    ConnectWorker(*w, *analysis);
    w->analysisThread = analysis;
    w->analysisRunning = 1;
    w->results.readerFinished = 0;
    QObject::connect(analysis, &QThread::finished, w.get(), &ShiftRegister::AnalyzerThreadFinished);
    analysis->start();
    w->HandleGUIOnEvent(ACQUISITION_STARTED);
    ASSERT_FALSE(ui->pushButton_START->isEnabled());

    w->ReaderThreadFinished();
    ASSERT_TRUE(analysis->isRunning()) << "the backlog was analysed too fast for this test";
    EXPECT_FALSE(ui->pushButton_START->isEnabled());
    EXPECT_FALSE(ui->actionOnline_Analysis->isEnabled());
    EXPECT_FALSE(ui->groupBox_Acq_Settings->isEnabled());
    w->Start_Acq();
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_TRUE(prompts.boxes[0].text.contains("still ending"))
        << prompts.boxes[0].text.toStdString();
    EXPECT_EQ(device->RequestsOf(kStartCode), 0);

    analysis->Quit(); // the backlog need not be worked through for what follows
    ASSERT_TRUE(ProcessUntil([&] { return !w->analysisThread; }, ScaledMs(30000)));
    EXPECT_TRUE(ui->pushButton_START->isEnabled());
    EXPECT_TRUE(ui->actionOnline_Analysis->isEnabled());
}

// Workers that have ended are the window's until it has handled their ends: a start before that
// (the connection closed mid-measurement and a new one made at once) is not taken, so that the
// old workers' ends are never taken for the new ones'. Once they are handled, a start measures.
TEST_F(LifecycleTest, AStartBeforeTheLastWorkersEndsAreHandledIsNotTaken) {
    Connect(FreeLoopbackAddress(), 0, 10); // runs until stopped
    device->simulator->SetPace(1);
    w->Start_Acq();
    ASSERT_TRUE(ProcessUntil([&] { return w->results.readEvents.load() > 1000; }));
    // Waits for the reader; the online analysis ends by itself on the reader's end. No event is
    // taken from here on, so neither end is handled.
    w->DisconnectDevice();
    QDeadlineTimer bound(ScaledMs(30000));
    while (w->WorkersRunning() && !bound.hasExpired())
        QThread::msleep(5);
    ASSERT_FALSE(w->WorkersRunning());
    // The test connects behind the window's back; what the ended workers wrote is taken over
    // first, as the window's own connection would find it.
    w->results.TakeOverFromWorkers();

    prompts.boxes.clear();
    Connect(FreeLoopbackAddress(), 1, 10);
    device->simulator->SetPace(0);
    w->Start_Acq();
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_TRUE(prompts.boxes[0].text.contains("still ending"))
        << prompts.boxes[0].text.toStdString();
    EXPECT_EQ(device->RequestsOf(kStartCode), 0);

    ASSERT_TRUE(ProcessUntil([&] { return MeasurementOver(*w) && w->StartMayBeTaken(); }));
    prompts.boxes.clear();
    w->Start_Acq();
    ASSERT_TRUE(ProcessUntil([&] { return w->results.runsDone.load() == 1 && MeasurementOver(*w); },
                             ScaledMs(30000)));
    EXPECT_EQ(device->RequestsOf(kStartCode), 1);
    EXPECT_TRUE(prompts.Critical().isEmpty()) << prompts.Texts().join("|").toStdString();
    ExpectIdle(true);
}

// Watches the window through an end: at every change of START and at every turn of the event
// loop, START is enabled exactly when a START would be taken, and the status reads "OFF" only
// with START enabled. START's own state is watched: its page may be disabled meanwhile (until
// the first analysis of a connection ends), which hides it from isEnabled().
class StartRuleWatch : public QObject {
  public:
    explicit StartRuleWatch(ShiftRegister& window) : w(window) {
        w.ui->pushButton_START->installEventFilter(this);
        connect(&tick, &QTimer::timeout, this, [this] { Check("a turn of the event loop"); });
        tick.start(0);
    }
    ~StartRuleWatch() override { w.ui->pushButton_START->removeEventFilter(this); }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::EnabledChange)
            Check("START changed");
        return false;
    }
    void Check(const char* when) {
        if (!w.deviceConnected)
            return;
        const bool start = !w.ui->pushButton_START->testAttribute(Qt::WA_ForceDisabled);
        const QString status = w.ui->lineEdit_AcqStatus->text();
        if (start != w.StartMayBeTaken())
            broken << QString("%1: START %2, a START %3 taken")
                          .arg(when, start ? "enabled" : "disabled",
                               w.StartMayBeTaken() ? "would be" : "would not be");
        if (status == "OFF" && !start)
            broken << QString("%1: \"OFF\" with START disabled").arg(when);
    }

    ShiftRegister& w;
    QTimer tick;
    QStringList broken;
};

// START is offered exactly when a START is taken, and "OFF" comes with it, through the ends that
// close with a box and through an operator's stop whose workers have both ended before the
// window handles their ends. A START at the moment START comes back measures.
TEST_F(LifecycleTest, StartIsOfferedExactlyWhenAStartIsTaken) {
    const struct {
        const char* name;
        std::function<void()> end;
    } cases[] = {
        {"the device refused the start",
         [this] {
             device->simulator->InjectFault({devsim::FaultKind::Status, kStartCode, 0, -6});
             w->Start_Acq();
         }},
        {"the operator's stop, both workers ended before their ends are handled",
         [this] {
             device->simulator->SetPace(1);
             w->Start_Acq();
             ASSERT_TRUE(ProcessUntil([&] { return w->results.readEvents.load() > 1000; }));
             w->endCheckTimer->stop(); // the test says when the end is seen
             w->Stop_Acq();
             ASSERT_TRUE(ProcessUntil([&] { return w->liveSession.deviceAcquiring == 0; }));
             w->TestGetReply();
             // No event is taken until both have ended: their ends come to the window together.
             for (QThread* worker : {static_cast<QThread*>(w->readerThread.data()),
                                     static_cast<QThread*>(w->analysisThread.data())})
                 ASSERT_TRUE(worker && worker->wait(QDeadlineTimer(ScaledMs(30000))));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.boxes.clear();
        Connect(FreeLoopbackAddress(), 0, 10); // runs until stopped
        StartRuleWatch watch(*w);
        c.end();
        ASSERT_TRUE(
            ProcessUntil([&] { return ui->pushButton_START->isEnabled(); }, ScaledMs(30000)));
        EXPECT_TRUE(watch.broken.isEmpty()) << watch.broken.join("\n").toStdString();
        watch.tick.stop();

        prompts.boxes.clear();
        ui->pushButton_START->click();
        EXPECT_TRUE(w->readerThread) << prompts.Texts().join("|").toStdString();
        EXPECT_EQ(LogLines().filter("still ending").size(), 0);
        w->DisconnectDevice();
        ASSERT_TRUE(Ended());
        device.reset();
    }
}

} // namespace

namespace {

// A device that goes away while the window only polls it (no measurement of the window's under
// way): the first failed poll closes the connection with one box, and nothing polls it again.
TEST_F(LifecycleTest, DeviceLostBetweenMeasurementsClosesTheConnectionWithOneBox) {
    const struct {
        const char* name;
        uint8_t mode;
    } cases[] = {{"LIST", kList}, {"ATTENDED", kAttended}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.boxes.clear();
        Connect(FreeLoopbackAddress(), 1, 10);
        w->settings.operatingMode = c.mode;
        w->statusTimer->start(ShiftRegister::kStatusPollMs);
        device->simulator->Stop();
        ASSERT_TRUE(ProcessUntil([&] { return !w->deviceConnected; }, ScaledMs(10000)));
        ProcessUntil([] { return false; }, 2500);
        ExpectIdle(false);
        ASSERT_EQ(prompts.Critical().size(), 1) << prompts.Texts().join("|").toStdString();
        EXPECT_TRUE(prompts.Critical()[0].startsWith("The device stopped answering"))
            << prompts.Critical()[0].toStdString();
        EXPECT_FALSE(w->statusTimer->isActive());
        device.reset();
    }
}

// The run blocks of an Analysis file as its layout has them: after the run count and the
// counting time, each block is a line of five numbers, followed, where multiplicities are
// counted, by the number of their bins and a line of two numbers per bin. -1: not that layout.
int AnalysisBlocks(const QStringList& lines) {
    const auto fields = [&](int i) { return lines[i].isEmpty() ? 0 : lines[i].split(' ').size(); };
    const int end = lines.size() - 1; // after the last line end
    if (end < 2 || !lines[end].isEmpty() || fields(0) != 1 || fields(1) != 1)
        return -1;
    int blocks = 0;
    for (int i = 2; i < end;) {
        if (fields(i) != 5)
            return -1;
        ++blocks;
        ++i;
        if (i < end && fields(i) == 1) {
            const int bins = lines[i].toInt();
            for (int k = 0; k < bins; ++k)
                if (++i >= end || fields(i) != 2)
                    return -1;
            ++i;
        }
    }
    return blocks;
}

// The run blocks of a DeltaT file: after the run count and the bins of a block, that many lines
// per block. -1: not that layout.
int DeltaTBlocks(const QStringList& lines) {
    const int end = lines.size() - 1;
    if (end < 2 || !lines[end].isEmpty())
        return -1;
    const int bins = lines[1].toInt();
    if (bins <= 0 || (end - 2) % bins != 0)
        return -1;
    return (end - 2) / bins;
}

// Closing the window (its question answered) in the middle of a measurement with online
// analysis, with a report and a rates window open, at the usual rate and at a high one: the
// analysis finishes what was measured as after a Stop, so that every results file holds the run
// with line 1 counting its blocks, the raw file holds whole records, and no window is left to
// keep the program running.
TEST_F(LifecycleTest, ClosingTheWindowMidMeasurementKeepsWhatWasMeasured) {
    const struct {
        const char* name;
        double singlesRate;
        uint64_t analysedBeforeClose;
    } cases[] = {{"usual rate", devsim::PulseTrain{}.singlesRate, 1000},
                 {"200000 pulses per second", 200000.0, 100000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (device) { // a fresh window: the last one was closed
            w->DisconnectDevice();
            w->StopWorkerThreads();
            w.reset();
            w = std::make_unique<ShiftRegister>();
            ui = w->ui.get();
            device.reset();
        }
        prompts.boxes.clear();
        Connect(FreeLoopbackAddress(), 1, 600); // one run of a minute
        devsim::PulseTrain train;
        train.singlesRate = c.singlesRate;
        device->simulator->SetPulseTrain(train);
        w->show();
        w->settings.saveRawData = 1;
        w->settings.manualRawFileName = 1;
        w->settings.saveDeltaTResults = 1; // the time intervals' results file too
        const QString folder = Path(QString("closed-%1").arg(static_cast<int>(c.singlesRate)));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString raw = folder + "/raw.z44";
        ui->lineEdit_RawFile->setText(raw);
        prompts.buttonAnswers = {QMessageBox::Yes, QMessageBox::Yes}; // disconnect anyway

        w->Start_Acq();
        ASSERT_TRUE(
            ProcessUntil([&] { return w->results.analysedEvents.load() > c.analysedBeforeClose; },
                         ScaledMs(20000)));
        // The report and rates windows of the earlier measurement, left open (a start closes
        // them).
        w->resultsDialog = new Results_dialog(nullptr, "an earlier report");
        w->resultsDialog->show();
        w->sdtPlot = new SDTPlot({1.0}, {2.0}, {3.0}, {4.0});
        w->sdtPlot->show();
        EXPECT_TRUE(w->close());
        ASSERT_TRUE(ProcessUntil([&] { return !w->WorkersRunning() && !w->analysisRunning; }));
        EXPECT_EQ(w->deviceConnected, 0);
        EXPECT_EQ(device->RequestsOf(kStopCode), 1);

        // The run measured until the close is in every results file the measurement writes,
        // and line 1 of each counts the blocks it holds.
        EXPECT_EQ(w->results.runsDone.load(), 1u);
        const QDir dir(folder);
        EXPECT_EQ(dir.entryList({"RossiAlpha*.txt"}, QDir::Files), QStringList())
            << "not a result of an online analysis";
        const struct {
            const char* pattern;
            int (*blocks)(const QStringList&);
        } kinds[] = {{"Analysis*.txt", AnalysisBlocks}, {"DeltaT*.txt", DeltaTBlocks}};
        for (const auto& kind : kinds) {
            const QStringList found = dir.entryList({kind.pattern}, QDir::Files);
            ASSERT_FALSE(found.isEmpty()) << kind.pattern;
            for (const QString& name : found) {
                SCOPED_TRACE(name.toStdString());
                QFile file(dir.filePath(name));
                ASSERT_TRUE(file.open(QIODevice::ReadOnly));
                const QStringList lines = QString::fromLatin1(file.readAll()).split("\r\n");
                const int blocks = kind.blocks(lines);
                ASSERT_GE(blocks, 0) << "not a results file's layout";
                EXPECT_EQ(blocks, 1);
                EXPECT_EQ(lines[0], QString::number(blocks));
            }
        }
        // The raw file holds whole records.
        const qint64 size = QFileInfo(raw).size();
        EXPECT_GT(size, kRawHeaderBytes);
        EXPECT_EQ((size - kRawHeaderBytes) % kRawRecordBytes, 0);

        for (QWidget* window : QApplication::topLevelWidgets())
            EXPECT_FALSE(window->isVisible() && window->testAttribute(Qt::WA_QuitOnClose))
                << window->metaObject()->className();
    }
}

} // namespace
