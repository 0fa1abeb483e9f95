// The HV plateau tool window: parameters shown and sent, the run's states, the plot, and the
// questions it asks the operator.
#include "dialogs/hex32bitspinbox.h"
#include "dialogs/hvplateau_tool.h"
#include "support/windowfixture.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSpinBox>
#include <qcustomplot.h>

#include <array>

namespace {

// Each test gets one tool bound to the fixture's settings. Every outgoing signal is written as
// text into emitted, so a test compares what the tool sent with a plain string list.
class HVPlateauToolTest : public WindowTest {
  protected:
    HVPlateauToolTest() {
        prompts.realPauses = false;
        // For one signal name, builds a slot that appends the name and then each argument after a
        // space. For example, NewVStart with 500 becomes "NewVStart 500", and a signal without
        // arguments gives the name alone.
        auto record = [this](const char* name) {
            return [this, name](auto... value) {
                QString entry = QString::fromLatin1(name);
                ((entry += QStringLiteral(" %1").arg(value)), ...);
                emitted << entry;
            };
        };
        // Connected before any test body runs, so even signals sent while the form is filled by
        // ShowUp would be recorded.
        QObject::connect(&tool, &HVPlateau_Tool::Start_HVPlateau, record("Start_HVPlateau"));
        QObject::connect(&tool, &HVPlateau_Tool::Stop_HVPlateau, record("Stop_HVPlateau"));
        QObject::connect(&tool, &HVPlateau_Tool::NewVSet, record("NewVSet"));
        QObject::connect(&tool, &HVPlateau_Tool::Disable_HVPlateau, record("Disable_HVPlateau"));
        QObject::connect(&tool, &HVPlateau_Tool::NewVStart, record("NewVStart"));
        QObject::connect(&tool, &HVPlateau_Tool::NewVStop, record("NewVStop"));
        QObject::connect(&tool, &HVPlateau_Tool::NewVStep, record("NewVStep"));
        QObject::connect(&tool, &HVPlateau_Tool::NewMTime, record("NewMTime"));
        QObject::connect(&tool, &HVPlateau_Tool::NewWait, record("NewWait"));
        QObject::connect(&tool, &HVPlateau_Tool::NewMask, record("NewMask"));
    }

    // A missing widget records a failure naming it, but the test goes on with the null result.
    template <typename T> T* Child(const char* name) {
        auto* child = tool.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(child, nullptr) << name;
        return child;
    }
    // The status line: empty before any start, then RUNNING, WAITING HV Ramp, COMPLETE or ABORTED.
    QString Status() { return Child<QLineEdit>("lineEdit_2")->text(); }
    QCustomPlot* Plot() { return Child<QCustomPlot>("widget"); }
    // One flag per channel graph, 0 to 7, showing which channels the plot currently draws.
    std::array<bool, 8> VisibleGraphs() {
        std::array<bool, 8> visible{};
        for (int i = 0; i < 8; ++i)
            visible[i] = Plot()->graph(i)->visible();
        return visible;
    }
    // Whether the operator may edit and start (true) or only abort (false).
    void ExpectEditable(bool editable) {
        EXPECT_EQ(Child<QGroupBox>("groupBox")->isEnabled(), editable);
        EXPECT_EQ(Child<QGroupBox>("groupBox_2")->isEnabled(), editable);
        EXPECT_EQ(Child<QPushButton>("pushButton_START")->isEnabled(), editable);
        EXPECT_EQ(Child<QPushButton>("pushButton_ABORT")->isEnabled(), !editable);
    }
    // emitted is cleared after the start, so callers see only what the tool sends afterwards.
    void StartScan() {
        tool.ShowUp(false);
        Child<QPushButton>("pushButton_START")->click();
        emitted.clear();
    }
    // Channels 1 to 7 keep fixed rates, while channel 8 rises by 10 per point: point 8 gives 80 +
    // 80 = 160, the highest rate of a full scan.
    void AddPoint(int index) {
        double rates[8] = {10, 20, 30, 40, 50, 60, 70, 80 + 10.0 * index};
        tool.ReplotData(index, rates);
    }

    // Start 1000 V, end 1800 V, step 100 V, measuring time 30, wait 5, and the mask 0xFF enabling
    // all eight channels.
    HVPlateauSettings settings{1000, 1800, 100, 30, 5, 0xFF};
    // Declared after settings, so the settings exist when the tool takes their address and are
    // destroyed after it.
    HVPlateau_Tool tool{nullptr, &settings};
    QStringList emitted;
};

TEST_F(HVPlateauToolTest, ShowUpFillsTheFormWithoutSendingAnythingBack) {
    // On screen the wait is raised to the spin box's minimum of 3, yet settings.Wait stays 0 and
    // no NewWait is sent: filling the form writes nothing back.
    settings.Wait = 0; // below the spin box's minimum
    settings.channelMask = 0x05;
    tool.ShowUp(false);

    EXPECT_TRUE(tool.isVisible());
    EXPECT_EQ(tool.windowTitle(), "HV Plateau Tool");
    const std::pair<const char*, int> shown[] = {{"spinBox_VStart", 1000},
                                                 {"spinBox_VEnd", 1800},
                                                 {"spinBox_VStep", 100},
                                                 {"spinBox_Mtime", 30},
                                                 {"spinBox_Wtime", 3}};
    for (const auto& [name, value] : shown)
        EXPECT_EQ(Child<QSpinBox>(name)->value(), value) << name;
    EXPECT_TRUE(emitted.isEmpty()) << emitted.join(", ").toStdString();
    EXPECT_EQ(settings.Wait, 0u);

    // The mask appears as bare hex, 0x05 as "5", and only graphs 0 and 2 (bits 0 and 2) are
    // visible.
    EXPECT_EQ(Child<QLineEdit>("lineEdit_CH_enable")->text(), "5");
    EXPECT_EQ(VisibleGraphs(),
              (std::array<bool, 8>{true, false, true, false, false, false, false, false}));
}

TEST_F(HVPlateauToolTest, EditedParametersAreSentOnceTheEditIsFinished) {
    tool.ShowUp(false);
    const std::pair<const char*, const char*> edits[] = {{"spinBox_VStart", "NewVStart 500"},
                                                         {"spinBox_VEnd", "NewVStop 500"},
                                                         {"spinBox_VStep", "NewVStep 500"},
                                                         {"spinBox_Mtime", "NewMTime 500"},
                                                         {"spinBox_Wtime", "NewWait 100"}};
    for (const auto& [name, sent] : edits) {
        emitted.clear();
        auto* spinBox = Child<QSpinBox>(name);
        // Without keyboard tracking, a value signal goes out when the edit ends rather than on
        // every keystroke, and setValue sends it exactly once.
        EXPECT_FALSE(spinBox->keyboardTracking()) << name;
        spinBox->setValue(500); // the wait stops at its maximum of 100
        EXPECT_EQ(emitted, QStringList{sent}) << name;
    }
}

// 1000 to 1800 V in steps of 100: points 0 to 8, the last one completes the scan.
TEST_F(HVPlateauToolTest, ScanRunsUntilThePlannedLastPoint) {
    tool.ShowUp(false);
    Child<QPushButton>("pushButton_START")->click();
    EXPECT_EQ(emitted, QStringList{"Start_HVPlateau"});
    EXPECT_EQ(Status(), "RUNNING");
    ExpectEditable(false);

    // Points 0 to 7 (1000 to 1700 V) leave the scan running and the form locked.
    for (int k = 0; k < 8; ++k) {
        AddPoint(k);
        EXPECT_EQ(Status(), "RUNNING") << k;
        ExpectEditable(false);
    }
    // Point 8 is at 1000 + 8 × 100 = 1800 V, the end value, so it completes the scan.
    AddPoint(8);
    EXPECT_EQ(Status(), "COMPLETE");
    ExpectEditable(true);

    // Graph 7 is channel 8. Its nine keys run from 1000 to 1800, and its last value is 160.
    QCPGraph* channel8 = Plot()->graph(7);
    ASSERT_EQ(channel8->dataCount(), 9);
    EXPECT_DOUBLE_EQ(channel8->dataMainKey(0), 1000);
    EXPECT_DOUBLE_EQ(channel8->dataMainKey(8), 1800);
    EXPECT_DOUBLE_EQ(channel8->dataMainValue(8), 160);
    // The y axis reaches the highest rate plus 2000. The x axis starts one step below the start
    // voltage (900) and reaches 2000.
    EXPECT_EQ(Plot()->yAxis->range(), QCPRange(0, 160 + 2000));
    EXPECT_EQ(Plot()->xAxis->range(), QCPRange(900, 2000));
    // Completing the scan sends nothing beyond the original start request.
    EXPECT_EQ(emitted, QStringList{"Start_HVPlateau"});

    // Showing the window again clears every graph's data but keeps the last status word.
    tool.ShowUp(false); // shown again: an empty plot, the status kept
    EXPECT_EQ(channel8->dataCount(), 0);
    EXPECT_EQ(Status(), "COMPLETE");
}

TEST_F(HVPlateauToolTest, ScanFromZeroLeavesOneStepBelowZero) {
    settings.Vmin = 0;
    StartScan();
    AddPoint(0);
    // The lower edge is not held at zero: 0 − 100 gives −100.
    EXPECT_EQ(Plot()->xAxis->range().lower, -100);
}

TEST_F(HVPlateauToolTest, StartRefusesAScanThatCannotAdvance) {
    // A zero step, an end below the start (900 < 1000), and both at zero: each must be refused
    // before any request is sent.
    const std::pair<uint32_t, uint32_t> endAndStep[] = {{1800, 0}, {900, 100}, {0, 0}};
    for (const auto& [end, step] : endAndStep) {
        settings.Vmax = end;
        settings.Vstep = step;
        prompts.boxes.clear();
        tool.ShowUp(false);
        Child<QPushButton>("pushButton_START")->click();

        // Exactly one warning box per refused start, and the status stays empty because nothing
        // ran.
        ASSERT_EQ(prompts.boxes.size(), 1u) << end << " " << step;
        EXPECT_EQ(prompts.boxes[0].title, "HV plateau");
        EXPECT_EQ(prompts.boxes[0].text,
                  "The step must be above 0 and the end value not below the start value.");
        EXPECT_TRUE(emitted.isEmpty());
        EXPECT_EQ(Status(), "");
        ExpectEditable(true);
    }
}

TEST_F(HVPlateauToolTest, MonitoredVoltageOutsideFivePercentMeansWaiting) {
    StartScan();
    struct Case {
        int pointsDone;
        double vMon;
        const char* vMonText;
        const char* status;
    };
    // Point 0 is at 1000 V, point 1 at 1100 V; exactly 5 % away still counts as settled.
    const Case cases[] = {
        {0, 950.0, "950", "RUNNING"},           {0, 1050.0, "1050", "RUNNING"},
        {0, 949.6, "950", "WAITING HV Ramp"},   {0, 1050.5, "1051", "WAITING HV Ramp"},
        {0, 0.0, "0", "WAITING HV Ramp"},       {1, 1045.0, "1045", "RUNNING"},
        {1, 1044.9, "1045", "WAITING HV Ramp"}, {1, 1155.0, "1155", "RUNNING"},
    };
    // Points are added only up to the case's count, so the set voltage each reading is compared
    // with is 1000 + 100 × points.
    int pointsDone = 0;
    for (const Case& c : cases) {
        while (pointsDone < c.pointsDone)
            AddPoint(pointsDone++);
        tool.ShowVMonValue(c.vMon);
        // The display rounds to whole volts (949.6 shows as 950, 1050.5 as 1051), while the status
        // is judged on the unrounded reading.
        EXPECT_EQ(Child<QLineEdit>("lineEdit_vmon")->text(), c.vMonText) << c.vMon;
        EXPECT_EQ(Status(), c.status) << c.pointsDone << " " << c.vMon;
    }
}

TEST_F(HVPlateauToolTest, DoubleClickOffersTheVoltageUnderTheMouse) {
    tool.ShowUp(false);
    QCustomPlot* plot = Plot();
    // Without a first replot the axis rect has no geometry and pixelToCoord gives no useful
    // answer.
    plot->replot(); // lays the plot out
    QCPAxis* axis = plot->xAxis;
    // The middle pixel of the axis rect is chosen, then the range is shifted so that this pixel
    // maps exactly to 1234.6 V.
    const int pixel = axis->axisRect()->left() + axis->axisRect()->width() / 2;
    axis->setRange(0, 2000);
    const double shift = 1234.6 - axis->pixelToCoord(pixel);
    axis->setRange(shift, 2000 + shift);
    ASSERT_NEAR(axis->pixelToCoord(pixel), 1234.6, 1e-6);

    // Answers are queued for the next message box. With none queued, the box closes on its default
    // button, so only Ok sends the rounded 1235.
    const std::pair<QMessageBox::StandardButton, QStringList> answers[] = {
        {QMessageBox::Ok, {"NewVSet 1235"}},
        {QMessageBox::No, {}},
        {QMessageBox::NoButton, {}}, // not answered: the default button, No
    };
    for (const auto& [answer, sent] : answers) {
        emitted.clear();
        prompts.boxes.clear();
        if (answer != QMessageBox::NoButton)
            prompts.buttonAnswers.push_back(answer);
        QMouseEvent click(QEvent::MouseButtonDblClick, QPointF(pixel + 0.4, 50), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(plot, &click);

        ASSERT_EQ(prompts.boxes.size(), 1u);
        EXPECT_EQ(prompts.boxes[0].icon, QMessageBox::Information);
        EXPECT_EQ(prompts.boxes[0].title, "HV value selected");
        EXPECT_EQ(prompts.boxes[0].text, "Set High Voltage to 1235?");
        EXPECT_EQ(emitted, sent) << answer;
    }
}

TEST_F(HVPlateauToolTest, AbortHandsTheSettingsBack) {
    StartScan();
    AddPoint(0);
    Child<QPushButton>("pushButton_ABORT")->click();
    // The abort sends a single Stop_HVPlateau and unlocks the form at once.
    EXPECT_EQ(Status(), "ABORTED");
    ExpectEditable(true);
    EXPECT_EQ(emitted, QStringList{"Stop_HVPlateau"});

    // Readings and points that arrive after the ABORT leave the word as it is.
    tool.ShowVMonValue(1100);
    // 500 V would otherwise mean waiting for the ramp, and a new point would otherwise advance the
    // scan: after an abort neither changes the status.
    tool.ShowVMonValue(500);
    AddPoint(1);
    EXPECT_EQ(Status(), "ABORTED");
    ExpectEditable(true);
}

// A plateau the main window ended by itself shows ABORTED without a further stop request.
TEST_F(HVPlateauToolTest, PlateauEndedByTheMainWindowShowsAborted) {
    StartScan();
    // Unlike the ABORT button, this path emits no stop request, because the stop came from the
    // other side.
    tool.MeasurementStopped();
    EXPECT_EQ(Status(), "ABORTED");
    ExpectEditable(true);
    EXPECT_TRUE(emitted.isEmpty());
}

// Each case builds its own window, so the fixture's tool and its recorders take no part, and sent
// collects only what close() triggers.
TEST_F(HVPlateauToolTest, ClosingAsksOnlyWhileRunning) {
    enum class Before { Shown, Running, WaitingForRamp, Complete };
    struct Case {
        Before before;
        QMessageBox::StandardButton answer; // NoButton: no question expected
        bool stillOpen;
        QStringList sent;
        const char* status;
    };
    const Case cases[] = {
        {Before::Shown, QMessageBox::NoButton, false, {"Disable_HVPlateau"}, ""},
        // No question while the voltage settles, but the plateau is aborted, not left running.
        {Before::WaitingForRamp,
         QMessageBox::NoButton,
         false,
         {"Stop_HVPlateau", "Disable_HVPlateau"},
         "ABORTED"},
        {Before::Complete, QMessageBox::NoButton, false, {"Disable_HVPlateau"}, "COMPLETE"},
        {Before::Running, QMessageBox::No, true, {}, "RUNNING"},
        {Before::Running,
         QMessageBox::Ok,
         false,
         {"Stop_HVPlateau", "Disable_HVPlateau"},
         "ABORTED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        HVPlateau_Tool window(nullptr, &settings);
        window.ShowUp(false);
        double rates[8] = {};
        // 500 V is far outside 5 % of the 1000 V first point, so that case is left waiting for the
        // ramp. Nine zero-rate points complete the scan.
        switch (c.before) {
        case Before::Shown:
            break;
        case Before::Running:
            window.Start();
            break;
        case Before::WaitingForRamp:
            window.Start();
            window.ShowVMonValue(500);
            break;
        case Before::Complete:
            window.Start();
            for (int k = 0; k <= 8; ++k)
                window.ReplotData(k, rates);
            break;
        }
        QStringList sent;
        QObject::connect(&window, &HVPlateau_Tool::Stop_HVPlateau,
                         [&] { sent << "Stop_HVPlateau"; });
        QObject::connect(&window, &HVPlateau_Tool::Disable_HVPlateau,
                         [&] { sent << "Disable_HVPlateau"; });
        prompts.boxes.clear();
        if (c.answer != QMessageBox::NoButton)
            prompts.buttonAnswers.push_back(c.answer);

        // Closing goes through the close event. Only a running scan asks: No keeps the window open
        // and sends nothing, while Ok, like a scan waiting for the ramp, sends Stop and then
        // Disable.
        window.close();

        if (c.answer == QMessageBox::NoButton) {
            EXPECT_TRUE(prompts.boxes.empty());
        } else {
            ASSERT_EQ(prompts.boxes.size(), 1u);
            EXPECT_EQ(prompts.boxes[0].title, "HV plateau");
            EXPECT_EQ(prompts.boxes[0].text,
                      "HV Plateau measurement running, Abort the measurement?");
        }
        // isVisible stays true only when the operator refused to abort.
        EXPECT_EQ(window.isVisible(), c.stillOpen);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(window.findChild<QLineEdit*>("lineEdit_2")->text(), c.status);
    }
}

TEST_F(HVPlateauToolTest, MaskDialogSendsTheMaskAndShowsWhatWasStored) {
    settings.channelMask = 0x05;
    tool.ShowUp(false);
    // The main window stores the mask once the device took it, a moment later; the window's
    // pause lets that happen before it shows the stored mask.
    QObject::connect(
        &tool, &HVPlateau_Tool::NewMask, &tool, [this](uint mask) { settings.channelMask = mask; },
        Qt::QueuedConnection);

    for (const bool accepted : {false, true}) {
        emitted.clear();
        // Runs while the dialog is open: it checks the dialog's contents and edits the mask to
        // 0xA0. dialogResults then decides whether the dialog is accepted.
        prompts.whileDialogOpen = [](QDialog* dialog) {
            EXPECT_EQ(dialog->windowTitle(), "Enable Mask.");
            auto* maskBox = dialog->findChild<Hex32bitSpinBox*>();
            ASSERT_NE(maskBox, nullptr);
            auto* form = dialog->findChild<QFormLayout*>();
            ASSERT_NE(form, nullptr);
            auto* label = qobject_cast<QLabel*>(form->labelForField(maskBox));
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(label->text(), "Enable mask: ");
            EXPECT_EQ(maskBox->text(), "0x5");
            // A maximum of 255 limits the mask to the eight channel bits.
            EXPECT_EQ(maskBox->maximum(), 255);
            maskBox->setValue(0xA0);
            EXPECT_EQ(maskBox->text(), "0xA0");
        };
        prompts.dialogResults.push_back(accepted ? QDialog::Accepted : QDialog::Rejected);
        Child<QPushButton>("pushButton_CH_enable")->click();

        // A rejected dialog sends nothing and leaves the line and the graphs as they were, even
        // though the box was edited.
        if (!accepted) {
            EXPECT_TRUE(emitted.isEmpty());
            EXPECT_EQ(Child<QLineEdit>("lineEdit_CH_enable")->text(), "5");
            EXPECT_EQ(VisibleGraphs()[0], true);
        } else {
            // 0xA0 is sent as 160 and shown as "a0". Its bits 5 and 7 leave only graphs 5 and 7
            // visible.
            EXPECT_EQ(emitted, QStringList{"NewMask 160"});
            EXPECT_EQ(Child<QLineEdit>("lineEdit_CH_enable")->text(), "a0");
            EXPECT_EQ(VisibleGraphs(),
                      (std::array<bool, 8>{false, false, false, false, false, true, false, true}));
        }
    }
}

} // namespace
