// The main window headless: start-up state, message routing and the command failure report,
// screen states, the acquisition displays, and the worker threads it makes and ends.
#include "pipeline/analysis_thread.h"
#include "pipeline/datareaderthread.h"
#include "pipeline/pipelinelimits.h"
#include "pipeline/ringbuffer.h"
#include "shiftregister.h"
#include "support/loopbackaddress.h"
#include "support/readerharness.h"
#include "support/simulateddevice.h"
#include "support/windowfixture.h"
#include "ui_shiftregister.h"

#include <QAction>
#include <QElapsedTimer>
#include <QTimer>

#include <map>
#include <numeric>

namespace {

// Every expected unit text below is built from this letter, so the labels and the time-unit
// entries must hold exactly the Greek small letter and not a look-alike character.
const QChar kMu(0x03BC);

// The widgets and actions whose enabled state the screen events set.
const char* const kScreenTargets[] = {
    "comboBox_plotType",
    "groupBox_Coinc",
    "groupBox_MultDistr",
    "groupBox_RA",
    "groupBox_Files",
    "tab_ANALYSIS",
    "tab_ACQUI",
    "tab_DEVICE",
    "tab_HV",
    "tab_LV",
    "actionOnline_Analysis",
    "pushButton_Stop_Analysis",
    "groupBox_plot_type",
    "groupBox_plot_options",
    "checkBox_SaveAdata",
    "checkBox_SaveExtraData",
    "groupBox_Acq_Settings",
    "groupBox_RawFile",
    "pushButton_START",
    "pushButton_save_config",
    "groupBox_TTL",
    "groupBox_OPMODE",
    "groupBox_CH",
    "pushButton_Load_Default",
    "pushButton_set_rem_filename",
    "pushButton_CLEAR",
    "pushButton_random_evts",
};

// A widget's own enabled state (not its parent's), or an action's.
bool OwnEnabled(QObject* target) {
    // A widget's isEnabled() also turns false when an ancestor such as its tab is disabled.
    // WA_ForceDisabled is set only by a setEnabled(false) on the widget itself, so testing it
    // reads the widget's own state even inside a disabled tab.
    if (auto* widget = qobject_cast<QWidget*>(target))
        return !widget->testAttribute(Qt::WA_ForceDisabled);
    // A target that is not a widget is taken to be one of the window's actions.
    return qobject_cast<QAction*>(target)->isEnabled();
}

// This mirrors OwnEnabled. The screen test uses it to put every target all on or all off before an
// event, so any change the event makes can be told apart from a kept state.
void SetOwnEnabled(QObject* target, bool enabled) {
    if (auto* widget = qobject_cast<QWidget*>(target))
        widget->setEnabled(enabled);
    else
        qobject_cast<QAction*>(target)->setEnabled(enabled);
}

// MakeWindow hands back an owning pointer, so a test can destroy the window partway through with
// reset(). The thread-ending test depends on this.
class WindowFrameTest : public WindowTest {
  protected:
    std::unique_ptr<ShiftRegister> MakeWindow() { return std::make_unique<ShiftRegister>(); }
};

// Construction alone must create the log file with no lines in it, create the data directory under
// home, load the default settings with the widgets showing them, and start no timer or worker
// thread.
TEST_F(WindowFrameTest, StartsWithTheDefaultsAndNothingRunning) {
    auto w = MakeWindow();
    EXPECT_EQ(w->objectName(), "ShiftRegister");
    EXPECT_TRUE(QFile::exists("ShReg_Log.txt"));
    EXPECT_TRUE(LogLines().isEmpty());
    EXPECT_TRUE(QDir(home + "/ShRegData").exists());
    EXPECT_EQ(w->settings.dataDirectory, home + "/ShRegData");

    const AcqSettings& s = w->settings;
    EXPECT_EQ(s.multiplicityBins, 512);
    EXPECT_EQ(s.rossiAlphaWindow, 30000u);
    EXPECT_EQ(s.rossiAlphaStep, 100u);
    EXPECT_EQ(s.rossiAlphaBins, 300);
    EXPECT_EQ(s.countingMode, 2u);
    EXPECT_EQ(s.gate, 6400u);
    EXPECT_EQ(s.longDelay, 400000u);
    EXPECT_EQ(s.preDelay, 450u);
    // The span is the long delay, plus the pre-delay, plus two gates: 400000 + 450 + 2 * 6400 =
    // 413250.
    EXPECT_EQ(s.windowSpan, 400000u + 450u + 2 * 6400u);
    EXPECT_EQ(s.saveRawData, 1);
    EXPECT_EQ(s.saveAnalysisResults, 1);
    EXPECT_EQ(s.saveDeltaTResults, 0);
    // Every bit is set, so all 32 channels are enabled by default.
    EXPECT_EQ(s.channelEnableMask, 0xFFFFFFFFu);
    EXPECT_EQ(s.groupMask, 65535);
    EXPECT_EQ(s.groupSize, 1u);
    EXPECT_EQ(s.deltaTBin, 1u);

    Ui_ShiftRegister* ui = w->ui.get();
    // The gate, long delay, pre-delay and Rossi-alpha step boxes show the stored value divided by
    // 100 (6400 becomes 64, 450 becomes 4.5). The Rossi-alpha window box shows 30000 as 0.3.
    EXPECT_EQ(ui->spinBox_MultBins->value(), 512);
    EXPECT_DOUBLE_EQ(ui->doubleSpinBox_RAwindow->value(), 0.3);
    EXPECT_DOUBLE_EQ(ui->doubleSpinBox_RAstep->value(), 1.0);
    EXPECT_DOUBLE_EQ(ui->doubleSpinBox_Gate->value(), 64);
    EXPECT_DOUBLE_EQ(ui->doubleSpinBox_Longdelay->value(), 4000);
    EXPECT_DOUBLE_EQ(ui->doubleSpinBox_Predelay->value(), 4.5);
    EXPECT_TRUE(ui->groupBox_Coinc->isChecked());
    EXPECT_TRUE(ui->groupBox_MultDistr->isChecked());
    EXPECT_FALSE(ui->groupBox_RA->isChecked());
    EXPECT_TRUE(ui->checkBox_SaveAdata->isChecked());
    EXPECT_FALSE(ui->checkBox_SaveExtraData->isChecked());
    EXPECT_EQ(ui->lineEdit_Ch_Aggr->text(), "ALL");

    // The unit suffixes use the Greek small letter mu.
    EXPECT_TRUE(ui->label->text().endsWith(QString(" [") + kMu + "s]"));
    EXPECT_TRUE(ui->label_2->text().endsWith(QString(" [") + kMu + "s]"));
    EXPECT_TRUE(ui->label_3->text().endsWith(QString(" [") + kMu + "s]"));
    EXPECT_TRUE(ui->label_6->text().endsWith(QString(" [") + kMu + "s]"));
    EXPECT_TRUE(ui->label_25->text().endsWith(QString(" [") + kMu + "A]"));
    // This excludes the 0x00B5 character, so a label that merely looks alike does not pass the
    // checks above.
    EXPECT_FALSE(ui->label->text().contains(QChar(0x00B5)));

    // The clear button, the test group box and the random-events button start hidden.
    EXPECT_TRUE(ui->pushButton_CLEAR->isHidden());
    EXPECT_TRUE(ui->groupBox_test->isHidden());
    EXPECT_TRUE(ui->pushButton_random_evts->isHidden());
    // With no device connected, the analysis tab is the only tab open for use. The online-analysis
    // action and the three operating-mode radio buttons are off as well.
    for (QWidget* tab : {ui->tab_ACQUI, ui->tab_DEVICE, ui->tab_HV, ui->tab_LV})
        EXPECT_FALSE(tab->isEnabled()) << tab->objectName().toStdString();
    EXPECT_TRUE(ui->tab_ANALYSIS->isEnabled());
    EXPECT_FALSE(ui->actionOnline_Analysis->isEnabled());
    EXPECT_EQ(ui->lineEdit_dev_mode->text(), "NO DEVICE CONNECTED");
    // The no-device state is shown in red text as well as by the words.
    EXPECT_EQ(ui->lineEdit_dev_mode->palette().color(QPalette::Text), QColor(Qt::red));
    for (QWidget* radio : {ui->radioButton_att, ui->radioButton_unatt, ui->radioButton_list})
        EXPECT_FALSE(radio->isEnabled());

    // Default file names: the raw file in a dated folder not made yet.
    const QString raw = ui->lineEdit_RawFile->text();
    EXPECT_TRUE(raw.startsWith(home + "/ShRegData/")) << raw.toStdString();
    EXPECT_TRUE(raw.endsWith("/RawData.z44"));
    // The dated folder's name is checked only by its length of 15 characters. The folder must not
    // exist yet, so the window proposes the path without creating it.
    EXPECT_EQ(QFileInfo(raw).dir().dirName().size(), 15);
    EXPECT_FALSE(QFileInfo(raw).dir().exists());
    EXPECT_EQ(ui->lineEdit_InFile->text(), home + "/ShRegData/RawData.z44");
    EXPECT_EQ(ui->lineEdit_OutFile->text(), home + "/ShRegData/Analysis.txt");
    EXPECT_EQ(ui->lineEdit_OutFile_2->text(), home + "/ShRegData/RossiAlpha.txt");
    // The third output file has no default name, unlike the analysis and Rossi-alpha files.
    EXPECT_TRUE(ui->lineEdit_OutFile_3->text().isEmpty());

    const QStringList units = {"10 ns",
                               "100 ns",
                               QString("1 ") + kMu + "s",
                               QString("10 ") + kMu + "s",
                               QString("100 ") + kMu + "s",
                               "1 ms"};
    // ASSERT is used here so that the item loop below never reads past the end of the combo box.
    ASSERT_EQ(ui->comboBox_T_unit->count(), units.size());
    for (int i = 0; i < units.size(); ++i)
        EXPECT_EQ(ui->comboBox_T_unit->itemText(i), units[i]);
    // The stored unit text belongs to the first entry, the 10 ns unit, in brackets.
    EXPECT_EQ(w->timeUnitText, "[ 10 ns ]");

    EXPECT_FALSE(w->statusTimer->isActive());
    EXPECT_FALSE(w->endCheckTimer->isActive());
    EXPECT_FALSE(w->analysisStatusTimer->isActive());
    EXPECT_FALSE(w->readerThread);
    EXPECT_FALSE(w->analysisThread);
    EXPECT_EQ(w->deviceConnected, 0);
    // The events ring is allocated at its full pipeline size during construction, not when an
    // acquisition starts.
    EXPECT_EQ(w->eventsRing->Size(), kEventsRingBytes);
    EXPECT_NE(w->results.rateTableCounts, nullptr);
    EXPECT_FALSE(w->windowIcon().isNull());
}

// A file placed in the data directory before the window exists must survive construction. The
// window may create the directory when it is missing, but it must not empty an existing one.
TEST_F(WindowFrameTest, KeepsAnExistingDataDirectory) {
    QDir().mkpath(home + "/ShRegData");
    QFile kept(home + "/ShRegData/kept.txt");
    ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
    kept.close();
    auto w = MakeWindow();
    EXPECT_TRUE(QFile::exists(home + "/ShRegData/kept.txt"));
}

// Sender x type: which boxes show (in order) and which line is logged.
TEST_F(WindowFrameTest, RoutesMessagesBySenderAndType) {
    // One row per sender and message type. boxes lists the icons of the message boxes in the order
    // they appear, and an empty logLine means no log line is expected.
    struct Case {
        int sender;
        int type;
        std::vector<QMessageBox::Icon> boxes;
        QString logLine; // empty: none
    };
    using I = QMessageBox::Icon;
    // From this table, sender 1 logs as tcpcommthread, 2 as datareaderthread, 3 as analysis_thread
    // and 4 as shiftregister. Type 0 logs INFO, 1 logs ERROR and 2 logs WARNING. Sender 4 shows an
    // info box for each type, and an error from it adds a critical box. Sender 7 logs nothing.
    const std::vector<Case> cases = {
        {4, 0, {I::Information}, ""},
        {4, 2, {I::Information}, ""},
        {4, 1, {I::Information, I::Critical}, "[ERROR]: [shiftregister] text"},
        {2, 2, {}, "[WARNING]: [datareaderthread] text"},
        {2, 0, {}, "[INFO]: [datareaderthread] text"},
        {3, 1, {I::Critical}, "[ERROR]: [analysis_thread] text"},
        {1, 0, {}, "[INFO]: [tcpcommthread] text"},
        {1, 1, {I::Critical}, "[ERROR]: [tcpcommthread] text"},
        {7, 1, {I::Critical}, ""},
        {7, 0, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sender " << c.sender << " type " << c.type);
        // Each case gets a fresh window, so a box open or suppressed in one case cannot change
        // what the next case sees.
        auto w = MakeWindow();
        prompts.boxes.clear();
        w->ShowInfoMessage(c.sender, c.type, "text");
        ASSERT_EQ(prompts.boxes.size(), c.boxes.size());
        for (size_t i = 0; i < c.boxes.size(); ++i) {
            EXPECT_EQ(prompts.boxes[i].icon, c.boxes[i]);
            EXPECT_EQ(prompts.boxes[i].text, "text");
            // The title depends only on the icon: a critical box is titled as an error, and any
            // other box as info.
            EXPECT_EQ(prompts.boxes[i].title,
                      c.boxes[i] == I::Critical ? "ShiftRegister error" : "ShiftRegister info");
        }
        // The main window's own messages are never logged; a shown error box logs nothing more.
        const QStringList lines = LogEntries();
        // For sender 4 with type 1 the table's log line is not used; the log must stay empty
        // instead.
        const bool windowOwnError = c.sender == 4 && c.type == 1;
        if (c.logLine.isEmpty() || windowOwnError)
            EXPECT_TRUE(lines.isEmpty()) << lines.join('|').toStdString();
        else
            EXPECT_EQ(lines, QStringList{c.logLine});
    }
}

// A communication error with no device open adds "Closing connection." directly after the text,
// with no space. It re-enables the analysis tab and shows the bare text in one critical box.
TEST_F(WindowFrameTest, CommunicationErrorWithoutDeviceLogsEnablesAnalysisAndShowsTheBox) {
    auto w = MakeWindow();
    w->ui->tab_ANALYSIS->setEnabled(false);
    w->ShowErrorMessage(1, "Error getting gate.");
    EXPECT_EQ(LogEntries(),
              QStringList{"[ERROR]: [tcpcommthread] Error getting gate.Closing connection."});
    EXPECT_TRUE(w->ui->tab_ANALYSIS->isEnabled());
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_EQ(prompts.boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(prompts.boxes[0].title, "ShiftRegister error");
    EXPECT_EQ(prompts.boxes[0].text, "Error getting gate.");

    prompts.boxes.clear();
    // Sender 4 still gets a box, but its error adds no entry, so the count stays at the one line
    // from sender 1.
    w->ShowErrorMessage(4, "plain");
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_EQ(LogEntries().size(), 1) << "sender 4 is not logged";
}

// ReportCommandFailure builds the box text from the message, a line feed, a space, then "Device
// returned Error Code: N" and the device's text for that code in parentheses. The log line gives
// only the code, under the tag that was passed in.
TEST_F(WindowFrameTest, CommandFailureReportTexts) {
    struct Case {
        int code;
        QString errorText;
    };
    // -99 is a code with no text of its own, so the box must end in empty parentheses, "-99 ()".
    const std::vector<Case> cases = {
        {-9, DeviceSession::ErrorText(-9)},
        {-27, DeviceSession::ErrorText(-27)},
        {-99, QString()}, // a code without a text
    };
    for (const Case& c : cases) {
        auto w = MakeWindow();
        prompts.boxes.clear();
        w->ReportCommandFailure("Error getting gate.", c.code, 4, "comm_cmds");
        ASSERT_EQ(prompts.boxes.size(), 1u);
        EXPECT_EQ(prompts.boxes[0].text, QString("Error getting gate.\n Device returned Error "
                                                 "Code: %1 (")
                                                 .arg(c.code) +
                                             c.errorText + ")");
        EXPECT_EQ(
            LogEntries(),
            QStringList{QString("[ERROR]: [comm_cmds] Device returned Error Code %1").arg(c.code)});
    }
    // At least one code has a real text, so the two cases above it do not both compare empty
    // strings.
    EXPECT_FALSE(DeviceSession::ErrorText(-9).isEmpty());
}

// A failure reported for sender 1 while a simulated device is open must close the link. The
// connected flag drops, the status line goes back to "NO DEVICE CONNECTED", and the device tab is
// disabled.
TEST_F(WindowFrameTest, CommunicationFailureLogsClosesTheDeviceThenTheOperationsLine) {
    SimulatedDevice device(FreeLoopbackAddress());
    ASSERT_TRUE(device.Started());
    ASSERT_EQ(device.Open(), 0);
    auto w = MakeWindow();
    // The window is given the open handle directly, as a successful connect would have left it.
    w->deviceConnected = 1;
    w->liveSession.handle = device.handle;
    w->ui->tab_DEVICE->setEnabled(true);
    w->ReportCommandFailure("Error getting device time.", -8, 1, "comm_cmds");
    device.handle = -1; // closed by the window

    EXPECT_EQ(w->deviceConnected, 0);
    EXPECT_EQ(w->ui->lineEdit_dev_mode->text(), "NO DEVICE CONNECTED");
    EXPECT_FALSE(w->ui->tab_DEVICE->isEnabled());
    // A link found gone: closed through the one closing path, its text logged once.
    const QString text = "Error getting device time.\n The device stopped answering (Error Code: "
                         "-8). The connection was closed.";
    // The box text holds a line feed, so its log entry takes two lines of the file.
    EXPECT_EQ(LogEntries().join('\n'), QStringList({"[ERROR]: [tcpcommthread] " + text,
                                                    "[INFO]: [shiftregister] Device disconnected."})
                                           .join('\n'));
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_EQ(prompts.boxes[0].text, text);
}

// While a box is open, a message with the same sender and type must not open a second box; it is
// logged instead.
TEST_F(WindowFrameTest, BoxesOfOneSenderAndTypeNeverPileUp) {
    auto w = MakeWindow();
    // A box runs its own event loop: what arrives meanwhile arrives inside the newest box.
    prompts.whileBoxOpen = [&](const ScriptedPrompts::Asked& box) {
        if (box.text == "Error getting device status.") {
            w->ShowErrorMessage(4, "Error getting device status.");
            w->ShowInfoMessage(2, 1, "Error reading data.");
        } else if (box.text == "Error reading data.") {
            w->ShowInfoMessage(2, 1, "Error reading data.");
            w->ShowInfoMessage(2, 1, "Error reading data.");
            w->ShowErrorMessage(4, "Error getting device status.");
            w->ShowErrorMessage(1, "Link lost.");
        }
    };
    // Trace: this call shows the status box, which logs nothing. Inside it, the repeated status
    // error is logged (1), and the reader error opens a box and logs (1). Inside that box, two
    // more reader errors are logged (2, 3), another status error is logged (2), and "Link lost."
    // opens a third box and logs once, as sender 1 always does here. That gives 2, 3 and 1.
    w->ShowErrorMessage(4, "Error getting device status.");
    // The first box, then one box for each other sender and type: never the same one twice.
    EXPECT_EQ(prompts.Texts(),
              (QStringList{"Error getting device status.", "Error reading data.", "Link lost."}));
    const QStringList lines = LogEntries();
    EXPECT_EQ(lines.count("[ERROR]: [shiftregister] Error getting device status."), 2);
    EXPECT_EQ(lines.count("[ERROR]: [datareaderthread] Error reading data."), 3);
    EXPECT_EQ(lines.count("[ERROR]: [tcpcommthread] Link lost.Closing connection."), 1);

    // Once the box is closed the next one shows again.
    prompts.whileBoxOpen = nullptr;
    prompts.boxes.clear();
    w->ShowErrorMessage(4, "Error getting device status.");
    EXPECT_EQ(prompts.boxes.size(), 1u);
}

// One screen event under given conditions. changed lists only the targets the event must set.
// acqStatus null means the status line must keep its text, and the colour is checked only when a
// text is expected.
struct ScreenCase {
    const char* name;
    Action_triggered event;
    uint32_t access;
    bool connected;
    OperatingMode mode;
    bool toolInCharge;
    std::map<std::string, bool> changed; // every other target keeps its state
    const char* acqStatus;               // null: unchanged
    Qt::GlobalColor acqColour;
};

// These are the targets that an analysis start sets with no device connected. The connected
// variant drops the three device tabs, so they keep their state.
const std::map<std::string, bool> kAnalysisStartedAlone = {
    {"comboBox_plotType", true},
    {"groupBox_Coinc", false},
    {"groupBox_MultDistr", false},
    {"groupBox_RA", false},
    {"groupBox_Files", false},
    {"tab_ACQUI", false},
    {"tab_DEVICE", false},
    {"tab_HV", false},
    {"tab_LV", false},
    {"actionOnline_Analysis", false},
    {"pushButton_Stop_Analysis", true},
    {"groupBox_plot_type", true},
    {"groupBox_plot_options", true},
    {"checkBox_SaveAdata", false},
    {"checkBox_SaveExtraData", false},
};

// states is taken by value, so the shared tables stay intact. Erasing a name turns it into a
// target that must keep its prior state.
std::map<std::string, bool> Without(std::map<std::string, bool> states,
                                    std::initializer_list<const char*> names) {
    for (const char* name : names)
        states.erase(name);
    return states;
}

// Each entry in more overrides or adds one expected state on a copy of the base table.
std::map<std::string, bool> With(std::map<std::string, bool> states,
                                 std::map<std::string, bool> more) {
    for (const auto& [name, state] : more)
        states[name] = state;
    return states;
}

// When analysis finishes with no device, only the analysis-side targets come back on; the device
// tabs and the online-analysis action are left alone.
const std::map<std::string, bool> kAnalysisFinishedAlone = {
    {"comboBox_plotType", true},  {"groupBox_Coinc", true},
    {"groupBox_MultDistr", true}, {"groupBox_RA", true},
    {"groupBox_Files", true},     {"pushButton_Stop_Analysis", true},
    {"groupBox_plot_type", true}, {"groupBox_plot_options", true},
    {"checkBox_SaveAdata", true}, {"checkBox_SaveExtraData", true},
};

// Starting a connected acquisition locks the analysis tab and every setting the run depends on.
const std::map<std::string, bool> kAcquisitionStartedConnected = {
    {"tab_ANALYSIS", false},
    {"actionOnline_Analysis", false},
    {"groupBox_Acq_Settings", false},
    {"groupBox_RawFile", false},
    {"pushButton_START", false},
    {"pushButton_save_config", false},
    {"groupBox_TTL", false},
    {"groupBox_OPMODE", false},
    {"groupBox_CH", false},
    {"pushButton_Load_Default", false},
    {"pushButton_set_rem_filename", false},
    {"pushButton_CLEAR", false},
    {"pushButton_random_evts", false},
};

// These targets come back on when an attended acquisition stops. The unattended and list-mode
// variants keep the online-analysis action and the raw-file box off.
const std::map<std::string, bool> kAcquisitionStoppedAttended = {
    {"tab_ANALYSIS", true},
    {"actionOnline_Analysis", true},
    {"checkBox_SaveAdata", true},
    {"checkBox_SaveExtraData", true},
    {"groupBox_Acq_Settings", true},
    {"groupBox_RawFile", true},
    {"pushButton_START", true},
    {"pushButton_save_config", true},
    {"groupBox_TTL", true},
    {"groupBox_OPMODE", true},
    {"pushButton_Load_Default", true},
    {"pushButton_set_rem_filename", true},
    {"pushButton_CLEAR", true},
    {"pushButton_random_evts", true},
};

// Access level 0 runs the cases named for a guest, which expect no change and no status text even
// while connected. Event 9 matches no handled event and must change nothing. In list mode with the
// tool in charge, the start button is left as it was.
const ScreenCase kScreenCases[] = {
    {"analysis started, no device", ANALYSIS_STARTED, 0, false, OperatingMode::ATTENDED, false,
     kAnalysisStartedAlone, nullptr, Qt::black},
    {"analysis started, device connected", ANALYSIS_STARTED, 2, true, OperatingMode::ATTENDED,
     false, Without(kAnalysisStartedAlone, {"tab_DEVICE", "tab_HV", "tab_LV"}), nullptr, Qt::black},
    {"analysis finished, no device", ANALYSIS_FINISHED, 0, false, OperatingMode::ATTENDED, false,
     kAnalysisFinishedAlone, nullptr, Qt::black},
    {"analysis finished, device connected", ANALYSIS_FINISHED, 1, true, OperatingMode::UNATTENDED,
     false,
     With(kAnalysisFinishedAlone, {{"tab_ACQUI", true},
                                   {"tab_DEVICE", true},
                                   {"tab_HV", true},
                                   {"tab_LV", true},
                                   {"actionOnline_Analysis", true}}),
     nullptr, Qt::black},
    {"acquisition started by a guest",
     ACQUISITION_STARTED,
     0,
     true,
     OperatingMode::ATTENDED,
     false,
     {},
     nullptr,
     Qt::black},
    {"acquisition started", ACQUISITION_STARTED, 1, true, OperatingMode::ATTENDED, false,
     kAcquisitionStartedConnected, "RUNNING", Qt::red},
    {"acquisition started without a device", ACQUISITION_STARTED, 2, false, OperatingMode::ATTENDED,
     false,
     With(Without(kAcquisitionStartedConnected,
                  {"groupBox_CH", "pushButton_Load_Default", "pushButton_set_rem_filename",
                   "pushButton_CLEAR", "pushButton_random_evts"}),
          {{"tab_DEVICE", false}, {"tab_HV", false}, {"tab_LV", false}}),
     "RUNNING", Qt::red},
    {"acquisition stopped, attended", ACQUISITION_STOPPED, 2, true, OperatingMode::ATTENDED, false,
     kAcquisitionStoppedAttended, "OFF", Qt::gray},
    {"acquisition stopped, unattended", ACQUISITION_STOPPED, 2, true, OperatingMode::UNATTENDED,
     false,
     With(kAcquisitionStoppedAttended,
          {{"actionOnline_Analysis", false}, {"groupBox_RawFile", false}}),
     "OFF", Qt::gray},
    {"acquisition stopped, list mode, tool in charge", ACQUISITION_STOPPED, 1, true,
     OperatingMode::LIST, true,
     Without(With(kAcquisitionStoppedAttended,
                  {{"actionOnline_Analysis", false}, {"groupBox_RawFile", false}}),
             {"pushButton_START"}),
     "OFF", Qt::gray},
    // The level is that of the last connection attempt: once the connection has closed, the end
    // of its measurement still restores the screen, whoever tried to connect since.
    {"acquisition stopped after the connection closed, a guest's attempt since",
     ACQUISITION_STOPPED, 0, false, OperatingMode::ATTENDED, false, kAcquisitionStoppedAttended,
     "OFF", Qt::gray},
    {"acquisition stopped by a guest",
     ACQUISITION_STOPPED,
     0,
     true,
     OperatingMode::ATTENDED,
     false,
     {},
     nullptr,
     Qt::black},
    {"acquisition stopping",
     ACQUISITION_STOPPING,
     1,
     true,
     OperatingMode::ATTENDED,
     false,
     {},
     "OFF. FINALYSING ...",
     Qt::gray},
    {"unknown event",
     static_cast<Action_triggered>(9),
     2,
     true,
     OperatingMode::ATTENDED,
     false,
     {},
     nullptr,
     Qt::black},
};

// One window serves every case, so each case sets again every input the handler reads.
TEST_F(WindowFrameTest, ScreenEventsSetTheEnabledWidgetsAndStatusTexts) {
    auto w = MakeWindow();
    for (const ScreenCase& c : kScreenCases) {
        // Running each case with all targets on, then all off, shows whether a target the event
        // should leave alone truly keeps either state.
        for (bool before : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << c.name << ", all " << (before ? "on" : "off") << " before");
            w->deviceConnected = c.connected;
            w->liveSession.accessLevel = c.access;
            w->settings.operatingMode = static_cast<uint8_t>(c.mode);
            w->plateauToolActive = c.toolInCharge;
            for (const char* name : kScreenTargets)
                SetOwnEnabled(w->findChild<QObject*>(name), before);
            // A sentinel text, so a case that expects no status change can detect any write to the
            // line.
            w->ui->lineEdit_AcqStatus->setText("before");
            w->HandleGUIOnEvent(c.event);
            for (const char* name : kScreenTargets) {
                QObject* target = w->findChild<QObject*>(name);
                ASSERT_NE(target, nullptr) << name;
                const auto expected = c.changed.find(name);
                // A target named in changed must take that state; any other target must equal the
                // state it was given before the event.
                EXPECT_EQ(OwnEnabled(target),
                          expected == c.changed.end() ? before : expected->second)
                    << name;
            }
            if (c.acqStatus) {
                EXPECT_EQ(w->ui->lineEdit_AcqStatus->text(), c.acqStatus);
                EXPECT_EQ(w->ui->lineEdit_AcqStatus->palette().color(QPalette::Text),
                          QColor(c.acqColour));
            } else {
                EXPECT_EQ(w->ui->lineEdit_AcqStatus->text(), "before");
            }
        }
    }
}

// Starting an analysis stops the status poll only when online analysis is off. Finishing it leaves
// the poll running at its 1000 ms interval in both cases.
TEST_F(WindowFrameTest, FileAnalysisPausesTheStatusPollOnlyWithoutOnlineAnalysis) {
    auto w = MakeWindow();
    w->deviceConnected = 1;
    w->liveSession.accessLevel = 2;
    for (bool online : {false, true}) {
        SCOPED_TRACE(online ? "online analysis on" : "online analysis off");
        w->settings.onlineAnalysis = online;
        w->statusTimer->start(1000);
        w->HandleGUIOnEvent(ANALYSIS_STARTED);
        EXPECT_EQ(w->statusTimer->isActive(), online);
        EXPECT_EQ(w->ui->lineEdit_Astatus->text(), "RUNNING");
        EXPECT_EQ(w->ui->lineEdit_Astatus->palette().color(QPalette::Text), QColor(Qt::red));
        EXPECT_EQ(w->ui->progressBar_A->value(), 0);
        auto* model = qobject_cast<QStandardItemModel*>(w->ui->comboBox_plotType->model());
        ASSERT_NE(model, nullptr);
        EXPECT_TRUE(model->item(0)->isEnabled());
        EXPECT_TRUE(model->item(1)->isEnabled());
        // Of the four plot types, the first two stay selectable and the fourth is disabled. The
        // third is selectable only without online analysis.
        EXPECT_EQ(model->item(2)->isEnabled(), !online);
        EXPECT_FALSE(model->item(3)->isEnabled());
        w->HandleGUIOnEvent(ANALYSIS_FINISHED);
        EXPECT_TRUE(w->statusTimer->isActive());
        EXPECT_EQ(w->statusTimer->interval(), 1000);
        w->statusTimer->stop();
    }
}

// A device-results input switches the plot to multiplicity when analysis starts. When it finishes,
// the runs are read back from the written results file, and the last run is selected.
TEST_F(WindowFrameTest, DeviceResultsFileAnalysisShowsMultiplicityAndEndsOnTheLastRun) {
    auto w = MakeWindow();
    w->results.inputFileKind = static_cast<uint8_t>(InputFileKind::DEVICE_RESULTS_FILE);
    w->results.runsPlanned = 4;
    // The results file the analysis wrote, from which the last run is read back.
    QFile analysis("Analysis.txt");
    ASSERT_TRUE(analysis.open(QIODevice::WriteOnly));
    // The header, then four run blocks. The 5 on each run's first line is the value lineEdit_ReA
    // must show for the selected run.
    analysis.write("4\r\n1\r\n");
    for (int run = 0; run < 4; ++run)
        analysis.write(QString("%1 0 0 5 6\r\n1\r\n3 4\r\n").arg(run).toLatin1());
    analysis.close();
    w->ui->lineEdit_OutFile->setText("Analysis.txt");
    // These fields stand where an analysis would record its output. countingMode is copied so that
    // the read-back uses the same mode as the settings.
    w->analysisFiles.names[0] = "Analysis.txt";
    w->analysisFiles.written = {"Analysis.txt"};
    w->analysisFiles.countingMode = w->settings.countingMode;
    w->HandleGUIOnEvent(ANALYSIS_STARTED);
    EXPECT_EQ(w->plotType, PLOT_MULTIPLICITY);
    EXPECT_EQ(w->ui->comboBox_plotType->currentIndex(), 1);
    w->HandleGUIOnEvent(ANALYSIS_FINISHED);
    EXPECT_EQ(w->ui->comboBox_Run_plot->count(), 4);
    EXPECT_TRUE(w->ui->comboBox_Run_plot->isEnabled());
    // Four runs fill indices 0 to 3; index 3 is the last run.
    EXPECT_EQ(w->ui->comboBox_Run_plot->currentIndex(), 3);
    EXPECT_EQ(w->ui->lineEdit_ReA->text(), "5");
}

// Both PrintAcqError and its log line take the first row that matches, in priority order. When
// deviceError is 0, the line is cleared and nothing is logged.
TEST_F(WindowFrameTest, AcquisitionErrorLineTakesTheFirstMatchingRow) {
    struct Case {
        uint8_t deviceError;
        uint32_t word1, word2, lvStatus;
        uint8_t fail5V, fail12V;
        QString expected;
    };
    // Traces: 0x3 gives HV, because bit 0x1 is checked before 0x2. 0x88 gives ROLLOVER ahead of
    // DISTRIB OUT. 0x100 gives TSTBIT ahead of the 5V status bit. The 5V and 12V rows match either
    // an lvStatus bit or their fail flag. The CH FIFO row prints word2 in lower-case hex.
    const std::vector<Case> cases = {
        {0, 0x3, 0, 0, 0, 0, ""},
        {1, 0x3, 0, 0, 0, 0, "HV ERROR!"},
        {1, 0x2, 0x2A, 0, 0, 0, "CH FIFO FULL ERROR: full mask 0x2a!"},
        {1, 0x4, 0, 0, 0, 0, "FINAL FIFO FULL ERROR!"},
        {1, 0x8 | 0x80, 0, 0, 0, 0, "ROLLOVER ERROR!\n"},
        {1, 0x10, 0, 0, 0, 0, "TRGFIFO ERROR!\n"},
        {1, 0x20, 0, 0, 0, 0, "SCALER OVERFLOW ERROR!\n"},
        {1, 0x40, 0, 0, 0, 0, "DISTRIB OVERFLOW ERROR!\n"},
        {1, 0x100, 0, 0x2, 0, 0, "TSTBIT ERROR!\n"},
        {1, 0x80, 0, 0x2, 0, 0, "LOW VOLTAGE 5V FAIL! LV switched off\n"},
        {1, 0x80, 0, 0, 1, 0, "LOW VOLTAGE 5V FAIL! LV switched off\n"},
        {1, 0x80, 0, 0x8, 0, 0, "LOW VOLTAGE 12V FAIL! LV switched off\n"},
        {1, 0x80, 0, 0, 0, 1, "LOW VOLTAGE 12V FAIL! LV switched off\n"},
        {1, 0x80, 0, 0, 0, 0, "WARNING: DISTRIB OUT\n"},
        {1, 0x200, 0, 0, 0, 0, "kept"}, // no row matches: the line keeps its text
    };
    auto w = MakeWindow();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        w->ui->lineEdit_acq_error->setText("kept");
        w->results.deviceError = c.deviceError;
        w->liveSession.errorWord1 = c.word1;
        w->liveSession.errorWord2 = c.word2;
        w->liveSession.lvStatus = c.lvStatus;
        w->liveSession.fail5V = c.fail5V;
        w->liveSession.fail12V = c.fail12V;
        // The line count is taken first, so a case with deviceError 0 can show that nothing new
        // was logged.
        const int linesBefore = LogLines().size();
        w->PrintAcqError();
        EXPECT_EQ(w->ui->lineEdit_acq_error->text(), c.expected);
        const QStringList lines = LogLines();
        if (c.deviceError == 0) {
            EXPECT_EQ(lines.size(), linesBefore);
        } else {
            // A text with a line feed makes the log line end there.
            const QString logged = lines.join('\n').section(
                "[WARNING]: [shiftregister.cpp] Error found during acquisition: ", -1);
            EXPECT_EQ(logged, QString(c.expected).remove(QRegularExpression("\n$")));
        }
    }
}

// DecodeAnalysisError uses texts of its own: some end in a space, and TSTBIT has an underscore.
// 0x180 gives TSTBIT ahead of DISTRIB OUT. When no bit matches, the line keeps its text, and that
// kept text is what gets logged.
TEST_F(WindowFrameTest, AnalysisErrorLineTakesTheFirstMatchingBit) {
    struct Case {
        int code;
        QString expected;
    };
    const std::vector<Case> cases = {
        {0x1 | 0x2, "HV ERROR detected!"},
        {0x2, "CH FIFO FULL ERROR detected!"},
        {0x4, "FINAL FIFO FULL ERROR detected!"},
        {0x8, "ROLLOVER ERROR detected!\n"},
        {0x10, "TRGFIFO ERROR! "},
        {0x20, "SCALER OVERFLOW ERROR! "},
        {0x40, "DISTRIB OVERFLOW ERROR! "},
        {0x100 | 0x80, "TSTBIT_ERROR! "},
        {0x80, "WARNING: DISTRIB OUT! "},
        {0x200, "kept"},
    };
    auto w = MakeWindow();
    for (const Case& c : cases) {
        w->ui->lineEdit_an_warning->setText("kept");
        w->DecodeAnalysisError(c.code);
        EXPECT_EQ(w->ui->lineEdit_an_warning->text(), c.expected);
        // The log must end with this entry, so each decode adds one warning even when no bit
        // matched.
        EXPECT_TRUE(LogLines().join('\n').endsWith(
            "[WARNING]: [shiftregister.cpp] Error found during analysis: " +
            QString(c.expected).remove(QRegularExpression("\n$"))))
            << c.code;
    }
}

// A guest at access level 0 sees no time and no counts. At level 1, the counts cover only the
// device's four channels, though eight groups hold values.
TEST_F(WindowFrameTest, DisplaysShowNothingToAGuestAndOnlyTheDevicesChannels) {
    auto w = MakeWindow();
    w->liveSession.devInfo.channels = 4;
    for (size_t i = 0; i < 8; ++i)
        w->results.groupCounts[i] = 10 * (i + 1);
    w->results.sumRA = 77;
    w->results.sumA = 33;
    w->results.eventsCount = 1234;
    // At 100000 ticks per millisecond, 6.1e9 ticks is 61 s, shown as 00:01:01.
    w->results.deviceMeasTime = 100000ull * 61000; // 61 s in ticks
    w->settings.operatingMode = static_cast<uint8_t>(OperatingMode::UNATTENDED);
    w->liveSession.acquisitionActive = 1;

    // Both displays are called at level 0 before anything has been written, so an empty field
    // means the guest was shown nothing.
    w->liveSession.accessLevel = 0;
    w->ShowMeasTime();
    w->ShowCountingData();
    EXPECT_TRUE(w->ui->lineEdit_AcqTime->text().isEmpty());
    EXPECT_TRUE(w->ui->lineEdit_counts->text().isEmpty());

    w->liveSession.accessLevel = 1;
    w->ShowMeasTime();
    w->ShowCountingData();
    EXPECT_EQ(w->ui->lineEdit_AcqTime->text(), "00:01:01");
    EXPECT_EQ(w->ui->lineEdit_AcqEvts->text(), "1234");
    EXPECT_EQ(w->ui->lineEdit_counts->text(), "CH1 10 CH2 20 CH3 30 CH4 40 ");
    EXPECT_EQ(w->ui->lineEdit_ReA->text(), "77");
    EXPECT_EQ(w->ui->lineEdit_A->text(), "33");

    // An ended measurement keeps its final time.
    w->results.endOfData = 1;
    w->results.deviceMeasTime = 100000ull * 99000;
    // 99000 ms would read 00:01:39. Once endOfData is set, the earlier 00:01:01 must stay.
    w->ShowMeasTime();
    EXPECT_EQ(w->ui->lineEdit_AcqTime->text(), "00:01:01");
}

// In unattended mode, a rate is the rise in a channel's count divided by the time since rateClock
// started. A count that goes down keeps the old rate but becomes the new baseline.
TEST_F(WindowFrameTest, CountRatesKeepTheirValueWhenACountGoesBack) {
    auto w = MakeWindow();
    w->liveSession.devInfo.channels = 2;
    w->settings.operatingMode = static_cast<uint8_t>(OperatingMode::UNATTENDED);
    w->results.previousCounts = {100, 500, 0, 0, 0, 0, 0, 0};
    w->results.countRates = {7, 9, 0, 0, 0, 0, 0, 0};
    w->results.groupCounts = {300, 200, 999, 0, 0, 0, 0, 0};
    // A clock started before the window's and read after it: the rate's time lies between.
    QElapsedTimer outer;
    outer.start();
    w->rateClock.start();
    QThread::msleep(200);
    const double nsBefore = static_cast<double>(w->rateClock.nsecsElapsed());
    double max = 0;
    w->CalcCountRates(&max);
    const double nsAfter = static_cast<double>(outer.nsecsElapsed());
    // Channel 1 rose by 200 counts in the time measured; channel 2 went back (a new run).
    EXPECT_LE(w->results.countRates[0], 200 * 1e9 / nsBefore);
    EXPECT_GE(w->results.countRates[0], 200 * 1e9 / nsAfter);
    // Channel 2 fell from 500 to 200, so its rate stays 9 and 200 becomes its new previous count.
    EXPECT_EQ(w->results.countRates[1], 9);
    EXPECT_EQ(w->results.countRates[2], 0) << "a channel the device lacks";
    EXPECT_EQ(max, w->results.countRates[0]);
    EXPECT_EQ(w->results.previousCounts[1], 200);
    // Channel 3 lies beyond the device's two channels. Its previous count still takes 999, but its
    // rate stays 0.
    EXPECT_EQ(w->results.previousCounts[2], 999);

    // After a takeover the first rate leaves the maximum alone.
    w->results.skipMaxRateOnce = 1;
    w->results.groupCounts[0] = 100000;
    double max2 = 5;
    w->CalcCountRates(&max2);
    EXPECT_EQ(max2, 5);
    EXPECT_EQ(w->results.skipMaxRateOnce, 0);
}

// Attended counts come from copies the workers publish now and then: a constant rate is read
// over the data time the counts cover, whenever the poll comes, and a poll with no new data
// time divides by nothing.
TEST_F(WindowFrameTest, AttendedCountRatesFollowTheDataTimeOfTheirCounts) {
    auto w = MakeWindow();
    w->liveSession.devInfo.channels = 2;
    w->settings.operatingMode = static_cast<uint8_t>(OperatingMode::ATTENDED);
    // ClearData resets the stored counts and data time, so the first poll measures from zero.
    w->ClearData();
    w->rateClock.start();
    struct Poll {
        double counts;     // channel 1; channel 2 counts half as many
        uint64_t dataTime; // ticks
        int waitMs;        // clock time before the poll
        double rate;       // channel 1, expected
    };
    const Poll polls[] = {
        {1000, 100000000, 0, 1000},   // 1 s of data at once
        {1250, 125000000, 300, 1000}, // a quarter second of data over 300 ms of clock
        {1250, 125000000, 50, 1000},  // nothing new published: the rate stays
        {1750, 175000000, 10, 1000},  // half a second of data over 10 ms of clock
    };
    double max = 0;
    for (const Poll& poll : polls) {
        SCOPED_TRACE(poll.counts);
        QThread::msleep(static_cast<unsigned long>(poll.waitMs));
        w->results.liveCounts = {poll.counts, poll.counts / 2, 0, 0, 0, 0, 0, 0};
        w->results.liveCountsTime = poll.dataTime;
        w->CalcCountRates(&max);
        EXPECT_DOUBLE_EQ(w->results.countRates[0], poll.rate);
        EXPECT_DOUBLE_EQ(w->results.countRates[1], poll.rate / 2);
    }
    // No rate ever exceeded 1000, so the maximum ends there.
    EXPECT_DOUBLE_EQ(max, 1000);
}

// The window ties what its workers tell to its own slots (a name that matches no slot would not
// build): their messages reach its log, lines and fields.
TEST_F(WindowFrameTest, TheWindowTakesWhatItsWorkersTell) {
    auto w = MakeWindow();
    auto* reader = new DataReaderThread(ReaderMode::DECODE_RAW_TO_EVTS_BUFF, &w->liveSession,
                                        &w->settings, &w->results, w->eventsRing.get());
    auto* analysis = new Analysis_thread(AnalysisMode::ANALYSE_ONLINE_DATA, &w->liveSession,
                                         &w->settings, &w->results, w->eventsRing.get());
    ConnectWorker(*w, *reader);
    ConnectWorker(*w, *analysis);
    emit reader->UpdateInFilename("/tmp/in_01.bin");
    emit reader->UpdateOutFilename("/tmp/out_02.bin");
    EXPECT_EQ(w->ui->lineEdit_InFile->text(), "/tmp/in_01.bin");
    EXPECT_EQ(w->ui->lineEdit_RawFile->text(), "/tmp/out_02.bin");
    emit reader->InfoMessage(2, 2, "from the reader");
    emit analysis->InfoMessage(3, 0, "from the analysis");
    w->ui->lineEdit_an_warning->clear();
    emit analysis->ErrorDecode(0x4);
    EXPECT_EQ(w->ui->lineEdit_an_warning->text(), "FINAL FIFO FULL ERROR detected!");
    const QStringList lines = LogEntries();
    EXPECT_TRUE(lines.contains("[WARNING]: [datareaderthread] from the reader"));
    EXPECT_TRUE(lines.contains("[INFO]: [analysis_thread] from the analysis"));
    // The workers never ran, so the test deletes them itself.
    delete reader;
    delete analysis;
}

// Starts a reader of a device that never ends and an online analysis, as an acquisition does.
void StartEndlessWorkers(ShiftRegister& w) {
    w.settings.operatingMode = static_cast<uint8_t>(OperatingMode::ATTENDED);
    w.settings.onlineAnalysis = 1;
    w.settings.groupSize = 1;
    w.settings.channelEnableMask = 0xFF;
    w.liveSession.devInfo.channels = 8;
    w.liveSession.cycleTime = 0;
    w.liveSession.cycles = 0;
    w.liveSession.acquisitionActive = 1;
    w.liveSession.deviceAcquiring = 1;
    w.results.runsPlanned = 0;
    w.eventsRing->Reset();
    w.eventsRing->InitSignals();
    // The pointers stored at 799 and 800 give the window these threads to end. The analysis is
    // started before the reader, so the consumer is already running when events first reach the
    // ring.
    auto* analysis = new Analysis_thread(AnalysisMode::ANALYSE_ONLINE_DATA, &w.liveSession,
                                         &w.settings, &w.results, w.eventsRing.get());
    auto* reader = new ScriptedReader(ReaderMode::DECODE_RAW_TO_EVTS_BUFF, &w.liveSession,
                                      &w.settings, &w.results, w.eventsRing.get());
    ConnectWorker(w, *analysis);
    ConnectWorker(w, *reader);
    std::vector<uint32_t> words;
    // Two blocks of 2000 words, spread over channels 1 to 8 by i % 8.
    for (uint32_t i = 0; i < 2000; ++i)
        words.push_back(PulseWord(500 + i % 300, static_cast<uint16_t>(1 + i % 8)));
    reader->Script({BlockOf(words), BlockOf(words)});
    w.analysisThread = analysis;
    w.readerThread = reader;
    w.analysisRunning = 1;
    analysis->start();
    reader->start();
}

// Destroying the window must leave both threads finished. Afterwards each thread deletes itself,
// which the QPointers see as null.
TEST_F(WindowFrameTest, DestroyingTheWindowEndsBothRunningThreadsFirst) {
    auto w = MakeWindow();
    StartEndlessWorkers(*w);
    QPointer<DataReaderThread> reader = w->readerThread;
    QPointer<Analysis_thread> analysis = w->analysisThread;
    // 4000 read events means both scripted blocks have passed through the reader.
    ASSERT_TRUE(ProcessUntil([&] { return w->results.readEvents >= 4000; }));
    EXPECT_TRUE(reader->isRunning());
    EXPECT_TRUE(analysis->isRunning());
    w.reset();
    EXPECT_TRUE(!reader || reader->isFinished());
    EXPECT_TRUE(!analysis || analysis->isFinished());
    // Each thread object deletes itself once its end has been reported.
    EXPECT_TRUE(ProcessUntil([&] { return !reader && !analysis; }));
}

// Without an analysis, the reader publishes its counts to a copy the window reads while the thread
// still runs.
TEST_F(WindowFrameTest, TheWindowSeesWhatARunningReaderCountsWithoutTearing) {
    auto w = MakeWindow();
    w->settings.operatingMode = static_cast<uint8_t>(OperatingMode::ATTENDED);
    w->settings.onlineAnalysis = 0;
    w->liveSession.devInfo.channels = 8;
    w->liveSession.acquisitionActive = 1;
    w->liveSession.deviceAcquiring = 1;
    // Without an analysis the reader counts and bins the pulses itself.
    auto* reader = new ScriptedReader(ReaderMode::DECODE_RAW_TO_FILE, &w->liveSession, &w->settings,
                                      &w->results, w->eventsRing.get());
    ConnectWorker(*w, *reader);
    reader->saveToFile = 0;
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < 3000; ++i)
        words.push_back(PulseWord(700, static_cast<uint16_t>(1 + i % 3)));
    reader->Script({BlockOf(words)});
    w->readerThread = reader;
    reader->start();
    double counted = 0;
    ASSERT_TRUE(ProcessUntil([&] {
        const ResultsView& view = w->CurrentResultsView();
        counted = std::accumulate(view.liveCounts.begin(), view.liveCounts.end(), 0.0);
        return counted >= 3000;
    }));
    // The sum stops at exactly 3000, so no pulse was counted twice in the published copy.
    EXPECT_EQ(counted, 3000);
    EXPECT_TRUE(reader->isRunning()) << "the counts came from the reader's published copy";
    const ResultsView& view = w->CurrentResultsView();
    EXPECT_EQ(view.liveCounts[0], 1000);
    EXPECT_EQ(view.liveCounts[3], 0);
    // deviceAcquiring is still 1, so the reader keeps running until StopWorkerThreads ends it.
    w->StopWorkerThreads();
    EXPECT_FALSE(w->WorkersRunning());
}

// The running analysis must publish its time-interval histogram before it stops. Any count in the
// first group's bins is enough.
TEST_F(WindowFrameTest, TheWindowSeesWhatARunningAnalysisFills) {
    auto w = MakeWindow();
    StartEndlessWorkers(*w);
    // The time-interval histogram of all channels, as the running analysis publishes it.
    ASSERT_TRUE(ProcessUntil([&] {
        const ResultsView& view = w->CurrentResultsView();
        return std::accumulate(view.deltaTHistogram.begin(),
                               view.deltaTHistogram.begin() + kDeltaTBinsPerGroup, 0.0) > 0;
    }));
    EXPECT_TRUE(w->WorkersRunning());
    w->StopWorkerThreads();
}

// Quit is called before start, as when the window closes right after an acquisition begins. Both
// threads must still end and delete themselves.
TEST_F(WindowFrameTest, AQuitBeforeTheThreadsRunStillEndsThem) {
    auto w = MakeWindow();
    w->liveSession.devInfo.channels = 8;
    w->liveSession.deviceAcquiring = 1;
    w->eventsRing->InitSignals();
    auto* analysis = new Analysis_thread(AnalysisMode::ANALYSE_ONLINE_DATA, &w->liveSession,
                                         &w->settings, &w->results, w->eventsRing.get());
    auto* reader = new ScriptedReader(ReaderMode::DECODE_RAW_TO_EVTS_BUFF, &w->liveSession,
                                      &w->settings, &w->results, w->eventsRing.get());
    ConnectWorker(*w, *analysis);
    ConnectWorker(*w, *reader);
    QPointer<DataReaderThread> readerAlive(reader);
    QPointer<Analysis_thread> analysisAlive(analysis);
    // Closing the window at once after an acquisition start: the quit comes first.
    reader->Quit();
    analysis->Quit();
    analysis->start();
    reader->start();
    EXPECT_TRUE(ProcessUntil([&] { return !readerAlive && !analysisAlive; }));
}

// With no device, close() ends the running threads and accepts the close.
TEST_F(WindowFrameTest, ClosingWithoutADeviceEndsRunningThreadsAndCloses) {
    auto w = MakeWindow();
    w->show();
    StartEndlessWorkers(*w);
    QPointer<DataReaderThread> reader = w->readerThread;
    ASSERT_TRUE(ProcessUntil([&] { return w->results.readEvents >= 2000; }));
    EXPECT_TRUE(w->close());
    EXPECT_TRUE(!reader || reader->isFinished());
    EXPECT_FALSE(w->WorkersRunning());
}

// With high voltage reported ON in attended mode, a No answer refuses the close and keeps the
// device connected.
TEST_F(WindowFrameTest, ClosingWithTheHighVoltageOnAndAnsweringNoKeepsTheDevice) {
    SimulatedDevice device(FreeLoopbackAddress());
    ASSERT_TRUE(device.Started());
    ASSERT_EQ(device.Open(), 0);
    auto w = MakeWindow();
    w->show();
    w->deviceConnected = 1;
    w->liveSession.handle = device.handle;
    w->settings.operatingMode = static_cast<uint8_t>(OperatingMode::ATTENDED);
    w->liveSession.hvStatusText = "ON";
    w->liveSession.lvStatus = 0x1;

    // Answers are used in order, one per question the window asks.
    prompts.buttonAnswers = {QMessageBox::No};
    EXPECT_FALSE(w->close());
    EXPECT_EQ(w->deviceConnected, 1);
    EXPECT_EQ(prompts.Texts(), QStringList{"High Voltage is ON, disconnect device anyway?"});
    EXPECT_EQ(prompts.boxes[0].title, "Warning");

    prompts.boxes.clear();
    // Yes on high voltage leads to the low-voltage question, because lvStatus 0x1 is set. No there
    // still refuses the close.
    prompts.buttonAnswers = {QMessageBox::Yes, QMessageBox::No};
    EXPECT_FALSE(w->close());
    EXPECT_EQ(prompts.Texts(), (QStringList{"High Voltage is ON, disconnect device anyway?",
                                            "Low Voltage is ON, disconnect device anyway?"}));

    // In UNATTENDED operation nothing is asked.
    prompts.boxes.clear();
    w->settings.operatingMode = static_cast<uint8_t>(OperatingMode::UNATTENDED);
    // In unattended mode the close goes through without questions. It disconnects the device and
    // logs the disconnect.
    EXPECT_TRUE(w->close());
    device.handle = -1;
    EXPECT_TRUE(prompts.boxes.empty());
    EXPECT_EQ(w->deviceConnected, 0);
    EXPECT_TRUE(LogEntries().contains("[INFO]: [shiftregister] Device disconnected."));
}

} // namespace
