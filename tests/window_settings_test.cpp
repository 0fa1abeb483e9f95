// The device settings slots and their dialogs against the simulator: the value each change
// sends (and nothing while the window writes its own widgets), the Rossi-alpha window in ticks
// and bins, the enable mask, clock, NTP, files folder and automatic deletion dialogs accepted and
// cancelled, the reload of the default configuration and the About box.
#include "QUORSRZ4410.h"
#include "shiftregister.h"
#include "support/connectedwindow.h"
#include "support/loopbackaddress.h"
#include "support/simulateddevice.h"
#include "support/windowfixture.h"
#include "support/wirebytes.h"
#include "ui_shiftregister.h"

#include <QAction>
#include <QDateTimeEdit>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QSpinBox>
#include <QTimer>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using WindowAction = std::function<void(ShiftRegister&)>;

// Turns a QString into the raw bytes the device receives, through std::string, so the text goes
// out as UTF-8 with no terminator of its own; the clock case adds its NUL in the expected bytes.
Bytes Text(const QString& text) {
    const std::string bytes = text.toStdString();
    return Bytes(bytes.begin(), bytes.end());
}

// Request codes of the commands the slots send.
enum Code : uint16_t {
    // The codes here are the ones each request is recorded under; the read-back checks further
    // down use other codes the simulator stores values under (55 for the gate, 57 for the
    // pre-delay, 32 for the long delay, 30 for the bins).
    kSetParameter = 22, // selector byte first: 'e' channel mask, 'l'/'L' input levels
    kGetClock = 11,
    kSetClock = 12,
    kSetMultiplicityBins = 31,
    kSetLongDelay = 33,
    kSetGate = 56,
    kSetPreDelay = 58,
    kSaveConfiguration = 63,
    kSetCoincidenceMask = 66,
    kSetAutoDeleteDays = 74,
    kSetAutoRestart = 89,
    kSetNtpEnable = 92,
    kSetNtpServer = 94,
    kSetFilesPath = 111,
    kLoadDefaults = 29,
};

// Remembers the ranges the integer dialogs offered.
class RangeRecordingPrompts : public ScriptedPrompts {
  public:
    // A snapshot of one integer prompt; the step and parent are left out because no test checks
    // them.
    struct IntAsked {
        QString title, label;
        int value, minimum, maximum;
    };
    // One entry per GetInt call, in call order, cancelled ones included, so its size counts how
    // many times the operator was asked.
    std::vector<IntAsked> intAsked;

    // Records the request first and then defers to ScriptedPrompts, which supplies the queued
    // answer and sets ok, so a question is recorded whether or not an answer was queued.
    int GetInt(QWidget* parent, const QString& title, const QString& label, int value, int minimum,
               int maximum, int step, bool* ok) override {
        intAsked.push_back({title, label, value, minimum, maximum});
        return ScriptedPrompts::GetInt(parent, title, label, value, minimum, maximum, step, ok);
    }
};

class WindowSettingsTest : public WindowTest {
  protected:
    // Closes the library handle while the window still holds it, then destroys the window before
    // the simulator, so nothing the window owns outlives the device it talks to.
    ~WindowSettingsTest() override {
        if (window && window->deviceConnected)
            QUORSR_CloseDevice(window->liveSession.handle);
        window.reset();
        device.reset();
    }

    // A window connected to a simulator of its own on `address`.
    void Connect(const std::string& address) {
        // Pauses are skipped so that slots which wait on the operator or the device return at once
        // under test.
        prompts.realPauses = false;
        device = std::make_unique<SimulatedDevice>(address);
        ASSERT_TRUE(device->Started());
        ASSERT_EQ(device->Open(), QUORSR_OK);
        window = std::make_unique<ShiftRegister>();
        ConnectWindow(*window, *device);
        // Copies the simulator's operating mode into the window's settings, so the window acts as
        // it would for this device's mode.
        window->settings.operatingMode = Sim().GetIdentity().operatingMode;
    }

    devsim::Simulator& Sim() const { return *device->simulator; }
    Ui_ShiftRegister& Ui() { return *window->ui; }

    // Log entries added after a count taken earlier; a count at or past the end gives an empty
    // list.
    QStringList EntriesSince(int count) const { return LogEntries().mid(count); }

    // The parameter of the most recent request with this code since the last clearing, or none if
    // no such request arrived.
    std::optional<Bytes> LastParameter(uint16_t code) const { return device->LastParameter(code); }

    // Clears both the recorded message boxes and the simulator's request list, so each case sees
    // only what it caused.
    void ClearObservations() {
        prompts.boxes.clear();
        Sim().ClearRequests();
    }

    std::unique_ptr<SimulatedDevice> device;
    std::unique_ptr<ShiftRegister> window;
};

// ---- Change slots: the value sent, and nothing while the window writes its widgets ----

TEST_F(WindowSettingsTest, ChangeSlotsSendTheirValueAndStayQuietUnderTheGuard) {
    Connect(FreeLoopbackAddress());
    struct Case {
        const char* name;
        WindowAction change; // as the operator does it
        WindowAction again;  // another change, made while the guard is raised
        uint16_t code;
        Bytes parameter;
        QString info; // this window's own log entry; empty: none
    };
    // Each case pairs the operator's change with a second change made under the guard. The
    // expected bytes are big-endian, with microseconds in hundredths (64.3 us is 6430, 5.55 us is
    // 555) and thresholds in millivolts behind the selector byte ('l' with 1.234 V is 1234).
    const std::vector<Case> cases = {
        {"gate 64.3 us", [](auto& w) { w.ui->doubleSpinBox_Gate->setValue(64.3); },
         [](auto& w) { w.ui->doubleSpinBox_Gate->setValue(70); }, kSetGate, BE(6430, 4), ""},
        {"pre-delay 5.55 us", [](auto& w) { w.ui->doubleSpinBox_Predelay->setValue(5.55); },
         [](auto& w) { w.ui->doubleSpinBox_Predelay->setValue(6); }, kSetPreDelay, BE(555, 4), ""},
        // Whole microseconds, truncated; the library sends four times the value.
        {"long delay 4000.9 us", [](auto& w) { w.LongdelayChanged(4000.9); },
         [](auto& w) { w.ui->doubleSpinBox_Longdelay->setValue(3000); }, kSetLongDelay,
         BE(16000, 2), ""},
        {"multiplicity bins", [](auto& w) { w.ui->spinBox_MultBins->setValue(256); },
         [](auto& w) { w.ui->spinBox_MultBins->setValue(128); }, kSetMultiplicityBins, BE(256, 4),
         ""},
        {"threshold 1-4", [](auto& w) { w.ui->doubleSpinBox_TTL_03->setValue(1.234); },
         [](auto& w) { w.ui->doubleSpinBox_TTL_03->setValue(3); }, kSetParameter,
         Cat({{'l'}, BE(1234, 4)}),
         "[INFO]: [shiftregister.cpp] New threshold level for ch 0-3: 1234 mV"},
        {"threshold 5-8", [](auto& w) { w.ui->doubleSpinBox_TTL_47->setValue(0.5); },
         [](auto& w) { w.ui->doubleSpinBox_TTL_47->setValue(3); }, kSetParameter,
         Cat({{'L'}, BE(500, 4)}),
         "[INFO]: [shiftregister.cpp] New threshold level for ch 4-7: 500 mV"},
        {"files storage time", [](auto& w) { w.ui->spinBox_file_age->setValue(30); },
         [](auto& w) { w.ui->spinBox_file_age->setValue(40); }, kSetAutoDeleteDays, BE(30, 2), ""},
        {"auto restart", [](auto& w) { w.ui->spinBox_auto_restart->setValue(15); },
         [](auto& w) { w.ui->spinBox_auto_restart->setValue(20); }, kSetAutoRestart, BE(15, 4), ""},
        {"NTP on",
         [](auto& w) { w.Enable_NTP(true); },
         [](auto& w) { w.Enable_NTP(false); },
         kSetNtpEnable,
         {1},
         ""},
        {"NTP off",
         [](auto& w) { w.Enable_NTP(false); },
         [](auto& w) { w.Enable_NTP(true); },
         kSetNtpEnable,
         {0},
         ""},
        {"automatic deletion off",
         [](auto& w) {
             // The storage time is set first so that switching automatic deletion off has a
             // nonzero value to clear; the slot then zeroes the spin box, and it is that change
             // which sends 0 days.
             w.ui->spinBox_file_age->setValue(30);
             w.Enable_AutomaticFileDelete(false);
             EXPECT_EQ(w.ui->spinBox_file_age->value(), 0);
         },
         [](auto& w) { w.Enable_AutomaticFileDelete(true); }, kSetAutoDeleteDays, BE(0, 2), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearObservations();
        // The log count is taken before the change, so only this case's entries are compared.
        const int before = LogEntries().size();
        c.change(*window);
        // The last request with this code must carry exactly the expected bytes; a case that sent
        // nothing compares none against a value and fails.
        EXPECT_EQ(LastParameter(c.code), std::optional<Bytes>(c.parameter));
        const QStringList added = EntriesSince(before);
        if (!c.info.isEmpty()) {
            // Only lines tagged with this window's source file are compared, so entries written by
            // the library or the support code do not matter.
            EXPECT_EQ(added.filter("[shiftregister.cpp]"), QStringList{c.info});
        }
        // A successful change shows no message box.
        EXPECT_TRUE(prompts.boxes.empty()) << Joined(prompts.Texts());

        ClearObservations();
        const int guarded = LogEntries().size();
        // Raising updatingWidgets marks the change as one the window makes itself, so no change
        // slot may send or log while it is set; it is lowered right after so the next case runs
        // unguarded.
        window->updatingWidgets = 1;
        c.again(*window);
        window->updatingWidgets = 0;
        EXPECT_TRUE(Sim().Requests().empty());
        EXPECT_EQ(EntriesSince(guarded), QStringList());
        EXPECT_TRUE(prompts.boxes.empty()) << Joined(prompts.Texts());
    }
    // The device holds what was sent.
    EXPECT_EQ(Sim().StoredValue(55), 6430u);
    EXPECT_EQ(Sim().StoredValue(57), 555u);
    EXPECT_EQ(Sim().StoredValue(32), 16000u);
    EXPECT_EQ(Sim().StoredValue(30), 256u);
    EXPECT_EQ(Sim().StoredValue(23, 'l'), 1234u);
    EXPECT_EQ(Sim().StoredValue(23, 'L'), 500u);
    EXPECT_EQ(Sim().StoredValue(90), 15u);
    EXPECT_EQ(Sim().StoredValue(75), 0u);
    // The window's own records keep the gate in hundredths (6430) and the long delay as the
    // truncated 4000 us times 100, 400000, not the 16000 the library sent.
    EXPECT_EQ(window->settings.gate, 6430u);
    EXPECT_EQ(window->settings.longDelay, 400000u);

    ClearObservations();
    // Saving the configuration sends its command with an empty parameter and shows nothing.
    window->SaveConfiguration();
    EXPECT_EQ(LastParameter(kSaveConfiguration), std::optional<Bytes>(Bytes{}));
    EXPECT_TRUE(prompts.boxes.empty()) << Joined(prompts.Texts());
}

// ---- Rossi-alpha window and step: ticks and bins, kept by the window alone ----

TEST_F(WindowSettingsTest, RossiAlphaWindowAndStepRoundToTicksAndBoundTheBins) {
    Connect(FreeLoopbackAddress());
    struct Case {
        double windowMs, stepUs;
        uint32_t windowTicks, stepTicks;
        uint16_t bins;
    };
    // Window ticks are milliseconds times 100000 and step ticks microseconds times 100; bins are
    // window over step rounded down, so 2.01 ms over 0.29 us is 201000 / 29 = 6931.03, giving 6931
    // bins.
    const Case cases[] = {
        // 0.29 x 100000 is 28,999.99... in floating point.
        {0.29, 1.0, 29000, 100, 290},
        {0.57, 1.0, 57000, 100, 570},
        {2.01, 0.29, 201000, 29, 6931},
        {0.4, 1.0, 40000, 100, 400},
        {0.4, 0.01, 40000, 1, 40000},
        {10.0, 1.0, 1000000, 100, 10000},
        // A million bins do not fit in 16 bits: the window is cut to the bins held, in the
        // hundredths of a millisecond its box shows, whichever of the two was changed last.
        {10.0, 0.01, 65000, 1, 65000},
    };
    // Requests are cleared only once, because the check after the loop expects none for the whole
    // test: these settings stay in the window.
    ClearObservations();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.windowMs) + " ms / " + std::to_string(c.stepUs) + " us");
        // The step is set before the window, so the window change recomputes the bins against this
        // case's step; in the last case it makes the window the value that gets cut.
        Ui().doubleSpinBox_RAstep->setValue(c.stepUs);
        Ui().doubleSpinBox_RAwindow->setValue(c.windowMs);
        const AcqSettings& s = window->settings;
        EXPECT_EQ(s.rossiAlphaWindow, c.windowTicks);
        EXPECT_EQ(s.rossiAlphaStep, c.stepTicks);
        EXPECT_EQ(s.rossiAlphaBins, c.bins);
        // The box is written back from the rounded ticks, so 0.29 stays 0.29 and not a value one
        // tick short of it.
        EXPECT_DOUBLE_EQ(Ui().doubleSpinBox_RAwindow->value(), c.windowTicks / 1e5);
        // The plot's keys follow the step, in microseconds.
        ASSERT_GT(window->rossiAlphaKeys.size(), 2);
        // Key 2 lies two steps from key 0: with 29 step ticks it is 2 x 29 / 100 = 0.58 us.
        EXPECT_DOUBLE_EQ(window->rossiAlphaKeys[2], 2 * c.stepTicks / 100.0);
        // A cut is told to the operator, who asked for the longer window.
        const QStringList texts = prompts.Texts();
        // Only the cut case ends at 65000 ticks, so that value tells when the warning must appear.
        if (c.windowTicks == 65000) {
            ASSERT_FALSE(texts.isEmpty());
            EXPECT_EQ(texts.last(),
                      "Rossi-alpha window cut to 0.65 ms: at most 65535 bins of one step.");
        } else {
            EXPECT_TRUE(texts.isEmpty()) << Joined(texts);
        }
        // Boxes are cleared per case so the next case's empty check sees only its own messages.
        prompts.boxes.clear();
    }
    // Even under the guard the window keeps the new values; the device never hears of them.
    window->updatingWidgets = 1;
    // 0.58 ms makes 58000 ticks even though the change was made under the guard.
    Ui().doubleSpinBox_RAwindow->setValue(0.58);
    window->updatingWidgets = 0;
    EXPECT_EQ(window->settings.rossiAlphaWindow, 58000u);
    EXPECT_TRUE(Sim().Requests().empty());
}

// ---- Enable mask dialogs ----

TEST_F(WindowSettingsTest, MaskDialogsSendTheEntryBoundedByTheDevicesChannels) {
    Connect(FreeLoopbackAddress());
    struct Case {
        const char* name;
        bool coincidence;
        uint32_t channels;
        int entry;
        uint32_t sent;
    };
    // The sent mask is the entry capped at the all-ones mask of the channel count, not masked bit
    // by bit: 0x12345 with 16 channels goes out as 0xFFFF, not 0x2345. From 32 channels up the
    // whole 32-bit entry passes, so -1 and -2 typed into the box arrive as 0xFFFFFFFF and
    // 0xFFFFFFFE.
    const Case cases[] = {
        {"8 channels, 0xFFFF", false, 8, 0xFFFF, 0xFF},
        {"8 channels, 0x0F", false, 8, 0x0F, 0x0F},
        {"8 channels, coincidence 0x1FF", true, 8, 0x1FF, 0xFF},
        {"no channels", false, 0, 0xFF, 0},
        {"16 channels", true, 16, 0x12345, 0xFFFF},
        {"32 channels, 0xFFFFFFFF", false, 32, -1, 0xFFFFFFFF},
        {"40 channels", true, 40, 0x12345678, 0x12345678},
        {"63 channels", false, 63, -2, 0xFFFFFFFE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The channel count is written straight into the session, so one simulator covers every
        // width.
        window->liveSession.devInfo.channels = c.channels;
        // Both masks start at 0xF0, so the value the dialog shows and the value kept after a
        // refusal are known.
        window->settings.channelEnableMask = 0xF0;
        window->settings.coincidenceMask = 0xF0;
        ClearObservations();
        QString title;
        QString shown;
        // Runs while the modal dialog is open: it reads the title and the shown text, then types
        // the case's entry into the dialog's spin box.
        prompts.whileDialogOpen = [&](QDialog* dialog) {
            title = dialog->windowTitle();
            auto* box = dialog->findChild<QSpinBox*>();
            ASSERT_NE(box, nullptr);
            shown = box->text();
            box->setValue(c.entry);
        };
        // One acceptance is queued for each case's dialog.
        prompts.dialogResults = {QDialog::Accepted};
        const int before = LogEntries().size();
        if (c.coincidence)
            window->ChangeChCCEnablemask();
        else
            window->ChangeChEnablemask();
        EXPECT_EQ(title, c.coincidence ? "Coincidence mode Enable Mask." : "Enable Mask.");
        // The current mask is shown in hex with a 0x prefix.
        EXPECT_EQ(shown, "0xF0");
        const uint16_t code = c.coincidence ? kSetCoincidenceMask : kSetParameter;
        // The channel mask travels under the shared parameter code behind the 'e' selector; the
        // coincidence mask has a code of its own and no selector.
        const Bytes sent = c.coincidence ? BE(c.sent, 4) : Cat({{'e'}, BE(c.sent, 4)});
        EXPECT_EQ(LastParameter(code), std::optional<Bytes>(sent));
        // The simulated device takes 8 channels; it refuses the wider masks, which are kept
        // out of the records.
        const uint32_t kept = c.sent <= 0xFF ? c.sent : 0xF0;
        EXPECT_EQ(c.coincidence ? window->settings.coincidenceMask
                                : window->settings.channelEnableMask,
                  kept);
        const QString line =
            c.coincidence ? "New coincidence mode enablemask: %1" : "New channels enablemask: %1";
        // The log gives the kept mask in decimal, so a refused wide mask is logged as 240, the
        // unchanged 0xF0.
        EXPECT_EQ(EntriesSince(before).filter("[shiftregister.cpp]"),
                  QStringList{"[INFO]: [shiftregister.cpp] " + line.arg(kept)});
    }
    // The last channel mask the device accepted was the no-channels case, so it holds 0; the last
    // coincidence mask it accepted was 0xFF.
    EXPECT_EQ(Sim().StoredValue(23, 'e'), 0u);
    EXPECT_EQ(Sim().StoredValue(67), 0xFFu);
}

TEST_F(WindowSettingsTest, MaskDialogCancelledOrRefusedSendsNothing) {
    Connect(FreeLoopbackAddress());
    window->liveSession.devInfo.channels = 8;
    window->settings.channelEnableMask = 0x3C;
    window->settings.coincidenceMask = 0x0F;
    // No dialog result is queued here, so both dialogs end cancelled and the typed 1 must be
    // dropped.
    prompts.whileDialogOpen = [](QDialog* dialog) { dialog->findChild<QSpinBox*>()->setValue(1); };

    ClearObservations();
    int before = LogEntries().size();
    window->ChangeChEnablemask();
    window->ChangeChCCEnablemask();
    EXPECT_TRUE(Sim().Requests().empty());
    EXPECT_TRUE(prompts.boxes.empty()) << Joined(prompts.Texts());
    // Even when cancelled, each slot logs the mask it keeps, in decimal: 0x3C is 60 and 0x0F is
    // 15.
    EXPECT_EQ(EntriesSince(before),
              (QStringList{"[INFO]: [shiftregister.cpp] New channels enablemask: 60",
                           "[INFO]: [shiftregister.cpp] New coincidence mode enablemask: 15"}));
    EXPECT_EQ(window->settings.channelEnableMask, 0x3Cu);

    // Grouped channels: the error box and nothing else, no dialog either.
    window->settings.aggregationMode = static_cast<uint8_t>(AggregationMode::GROUPED);
    bool opened = false;
    prompts.whileDialogOpen = [&](QDialog*) { opened = true; };
    prompts.dialogResults = {QDialog::Accepted};
    ClearObservations();
    before = LogEntries().size();
    window->ChangeChEnablemask();
    EXPECT_FALSE(opened);
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_EQ(prompts.boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(prompts.boxes[0].text,
              "Channels aggregation mode is GROUPED.\nChange acquisition mode from Acquisition "
              "menu to modify single channels enablemask.");
    EXPECT_TRUE(Sim().Requests().empty());
    EXPECT_EQ(EntriesSince(before), QStringList());
    // The coincidence mask knows no grouping.
    window->ChangeChCCEnablemask();
    EXPECT_TRUE(opened);
}

// ---- Device clock ----

TEST_F(WindowSettingsTest, DeviceClockIsShownDayFirstAndNothingAfterAFailedRead) {
    Connect(FreeLoopbackAddress());
    // The reply is read as month, day, two-digit year, hour, minute and second, and shown day
    // first: 03, 12, 24 becomes 12-03-2024.
    Sim().SetReply(kGetClock, Text("031224153005"));
    window->GetDateTime();
    ASSERT_EQ(prompts.boxes.size(), 1u) << Joined(prompts.Texts());
    EXPECT_EQ(prompts.boxes[0].icon, QMessageBox::Information);
    EXPECT_EQ(prompts.boxes[0].title, "ShiftRegister info");
    EXPECT_EQ(prompts.boxes[0].text, "Device Datetime is: 12-03-2024 15:30:05");

    // A refused read: its failure report, no half-empty date.
    Sim().SetReply(kGetClock, {}, -37);
    ClearObservations();
    window->GetDateTime();
    ASSERT_EQ(prompts.boxes.size(), 1u) << Joined(prompts.Texts());
    EXPECT_EQ(prompts.boxes[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(prompts.boxes[0].text.startsWith("Error getting device internal clock time."));
    // A failed clock read also leaves the window marked disconnected.
    EXPECT_EQ(window->deviceConnected, 0);
}

TEST_F(WindowSettingsTest, DeviceClockIsSetFromTheDialogOnlyWhenAcceptedAndTaken) {
    Connect(FreeLoopbackAddress());
    // The chosen date lies 30 days ahead, inside the dialog's range, and the expected text is
    // built from it as month, day, two-digit year, then 153005.
    const QDateTime chosen(QDate::currentDate().addDays(30), QTime(15, 30, 5));
    const QString text = chosen.toString("MMddyy") + "153005";
    QString title;
    QString format;
    QDate minimum, maximum;
    prompts.whileDialogOpen = [&](QDialog* dialog) {
        title = dialog->windowTitle();
        auto* edit = dialog->findChild<QDateTimeEdit*>();
        ASSERT_NE(edit, nullptr);
        format = edit->displayFormat();
        minimum = edit->minimumDate();
        maximum = edit->maximumDate();
        edit->setDateTime(chosen);
    };

    // Cancelled: nothing sent, nothing shown.
    ClearObservations();
    // No dialog result is queued yet, so this first call ends cancelled.
    window->SetDateTime();
    EXPECT_EQ(title, "Device datetime.");
    EXPECT_EQ(format, "yyyy.MM.dd hh:mm:ss");
    EXPECT_EQ(minimum, QDate::currentDate().addDays(-365));
    EXPECT_EQ(maximum, QDate::currentDate().addDays(365));
    EXPECT_TRUE(Sim().Requests().empty());
    EXPECT_TRUE(prompts.boxes.empty()) << Joined(prompts.Texts());

    // Accepted: month, day, year, hour, minute, second, two digits each.
    prompts.dialogResults = {QDialog::Accepted};
    window->SetDateTime();
    // The command carries the twelve characters followed by a NUL byte.
    EXPECT_EQ(LastParameter(kSetClock), std::optional<Bytes>(Cat({Text(text), {0}})));
    EXPECT_EQ(prompts.Texts(), QStringList{"New Device dateTime: " + text});
    EXPECT_EQ(prompts.boxes[0].title, "ShiftRegister info");
    ClearObservations();
    // Reading the clock back shows the simulator now holds the chosen time, printed day first.
    window->GetDateTime();
    EXPECT_EQ(prompts.Texts(),
              QStringList{"Device Datetime is: " + chosen.toString("dd-MM-yyyy hh:mm:ss")});

    // Refused by the device: its failure report, no new time.
    Sim().SetReply(kSetClock, {}, -37);
    prompts.dialogResults = {QDialog::Accepted};
    ClearObservations();
    window->SetDateTime();
    ASSERT_EQ(prompts.boxes.size(), 1u) << Joined(prompts.Texts());
    EXPECT_EQ(prompts.boxes[0].icon, QMessageBox::Critical);
    // Refused by the device, the set shows only its failure box.
    EXPECT_TRUE(prompts.boxes[0].text.startsWith("Error setting device internal clock time."));
}

// ---- Text and number dialogs: NTP server, files folder, automatic deletion ----

TEST_F(WindowSettingsTest, TextDialogsSendOnlyAcceptedValidEntries) {
    Connect(FreeLoopbackAddress());
    // The folder box starts with a value, so the final check shows the accepted folder replaced
    // it.
    Ui().lineEdit_files_path->setText("/data/");
    struct Case {
        const char* name;
        WindowAction run;
        std::optional<QString> answer; // none: cancelled
        uint16_t code;
        std::optional<QString> sent; // none: nothing sent
        QString errorBox;            // empty: no box
    };
    const auto ntp = [](auto& w) { w.SetNewNTPIP(); };
    const auto folder = [](auto& w) { w.SetFilesPath(); };
    // A folder is refused unless it starts and ends with a slash, and one stepping out with .. is
    // refused too. An empty answer acts like a cancel: nothing is sent and no box is shown.
    const std::vector<Case> cases = {
        {"NTP server", ntp, QString("10.1.2.3"), kSetNtpServer, QString("10.1.2.3"), ""},
        {"NTP cancelled", ntp, std::nullopt, kSetNtpServer, std::nullopt, ""},
        {"NTP empty", ntp, QString(""), kSetNtpServer, std::nullopt, ""},
        {"folder", folder, QString("/runs/"), kSetFilesPath, QString("/runs/"), ""},
        {"folder without a leading slash", folder, QString("data/"), kSetFilesPath, std::nullopt,
         "No valid folder name provided."},
        {"folder without a trailing slash", folder, QString("/data"), kSetFilesPath, std::nullopt,
         "No valid folder name provided."},
        {"folder stepping out", folder, QString("/data/../../etc/"), kSetFilesPath, std::nullopt,
         "No valid folder name provided."},
        {"folder cancelled", folder, std::nullopt, kSetFilesPath, std::nullopt, ""},
        {"folder empty", folder, QString(""), kSetFilesPath, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearObservations();
        // Leftover answers are cleared; a cancelled case queues none, so the prompt has nothing to
        // give.
        prompts.textAnswers.clear();
        if (c.answer)
            prompts.textAnswers.push_back(*c.answer);
        c.run(*window);
        if (c.sent) {
            EXPECT_EQ(LastParameter(c.code), std::optional<Bytes>(Text(*c.sent)));
        } else {
            EXPECT_TRUE(Sim().Requests().empty());
        }
        if (c.errorBox.isEmpty()) {
            EXPECT_TRUE(prompts.boxes.empty()) << Joined(prompts.Texts());
        } else {
            ASSERT_EQ(prompts.boxes.size(), 1u);
            EXPECT_EQ(prompts.boxes[0].icon, QMessageBox::Critical);
            EXPECT_EQ(prompts.boxes[0].title, "Error");
            EXPECT_EQ(prompts.boxes[0].text, c.errorBox);
        }
    }
    // Each line edit ends with the last accepted value of its kind.
    EXPECT_EQ(Ui().lineEdit_NTP_IP->text(), "10.1.2.3");
    EXPECT_EQ(Ui().lineEdit_files_path->text(), "/runs/");
    EXPECT_EQ(Sim().StoredValue(112), 6u);
}

TEST_F(WindowSettingsTest, AutomaticDeletionAsksForDaysTheDeviceCanHold) {
    Connect(FreeLoopbackAddress());
    // A local prompts object records the asked ranges; it replaces the fixture's prompts and must
    // be swapped back before it goes out of scope.
    RangeRecordingPrompts recording;
    recording.realPauses = false;
    OperatorPrompts::Install(&recording);

    // Accepted: the days go to the widget, whose change sends them.
    recording.intAnswers = {30};
    window->Enable_AutomaticFileDelete(true);
    ASSERT_EQ(recording.intAsked.size(), 1u);
    const RangeRecordingPrompts::IntAsked& asked = recording.intAsked[0];
    EXPECT_EQ(asked.title, "Enter files storage time");
    EXPECT_EQ(asked.label, "Days: ");
    // The dialog opens at 100 days with a range of 1 to 65535, the largest count two bytes hold.
    EXPECT_EQ(asked.value, 100);
    EXPECT_EQ(asked.minimum, 1);
    EXPECT_EQ(asked.maximum, 65535);
    EXPECT_EQ(Ui().spinBox_file_age->value(), 30);
    // The dialog does not send the days itself: they go into the spin box, whose change slot sends
    // them as two big-endian bytes.
    EXPECT_EQ(LastParameter(kSetAutoDeleteDays), std::optional<Bytes>(BE(30, 2)));
    EXPECT_EQ(Sim().StoredValue(75), 30u);

    // Cancelled: nothing changes, nothing is sent.
    Sim().ClearRequests();
    // No answer is left queued, so this dialog ends cancelled.
    window->Enable_AutomaticFileDelete(true);
    EXPECT_EQ(Ui().spinBox_file_age->value(), 30);
    EXPECT_TRUE(Sim().Requests().empty());

    // The largest offer reaches the device whole (which refuses more than it keeps).
    recording.intAnswers = {65535};
    window->Enable_AutomaticFileDelete(true);
    EXPECT_EQ(LastParameter(kSetAutoDeleteDays), std::optional<Bytes>(BE(65535, 2)));

    // Under the guard nothing is asked.
    window->updatingWidgets = 1;
    window->Enable_AutomaticFileDelete(true);
    window->updatingWidgets = 0;
    // Three questions in all, accepted, cancelled and 65535; the guarded call asked nothing.
    EXPECT_EQ(recording.intAsked.size(), 3u);
    EXPECT_TRUE(prompts.boxes.empty());
    // Puts the fixture's prompts back so nothing calls the local object after it is destroyed.
    OperatorPrompts::Install(&prompts);
}

// ---- Default configuration and About ----

TEST_F(WindowSettingsTest, DefaultConfigurationIsReloadedAndReadBack) {
    Connect(FreeLoopbackAddress());
    // Gate and bins are moved off the defaults, so the reload has something to restore.
    window->SetGate(7000);
    window->SetMultiplicityBins(64);
    Sim().ClearRequests();
    // The status timer is stopped so the check at the end can show that the reload restarted it,
    // at 1000 ms.
    window->statusTimer->stop();

    int before = LogEntries().size();
    window->LoadDefaultConfiguration();
    EXPECT_TRUE(LastParameter(kLoadDefaults).has_value());
    // The device's defaults are back in the records and widgets.
    EXPECT_EQ(window->settings.gate, 6400u);
    EXPECT_EQ(window->settings.multiplicityBins, 128);
    EXPECT_DOUBLE_EQ(Ui().doubleSpinBox_Gate->value(), 64.0);
    EXPECT_EQ(prompts.Texts(), QStringList{"Default configuration reloaded correctly. "});
    const QStringList added = EntriesSince(before);
    EXPECT_TRUE(added.contains("[INFO]: [shiftregister.cpp] Device operating mode: 1"))
        << Joined(added);
    // The reset line comes last, after the entries the read-back writes, such as the operating
    // mode.
    EXPECT_EQ(added.last(), "[INFO]: [shiftregister.cpp] Device configuration reset to default");
    EXPECT_TRUE(window->statusTimer->isActive());
    EXPECT_EQ(window->statusTimer->interval(), 1000);

    // Refused: the error box, the configuration read back all the same, no success.
    window->SetGate(7000);
    window->statusTimer->stop();
    // Status -37 shows in the box as code -32, Invalid command argument.
    Sim().SetReply(kLoadDefaults, {}, -37);
    ClearObservations();
    before = LogEntries().size();
    window->LoadDefaultConfiguration();
    EXPECT_EQ(prompts.Texts(),
              QStringList{"Error loading default configuration.\n Device returned Error Code: -32 "
                          "(Invalid command argument)"});
    EXPECT_EQ(prompts.boxes[0].icon, QMessageBox::Critical);
    // The gate stays at 7000, and a request with code 55 shows the configuration was read back all
    // the same.
    EXPECT_EQ(window->settings.gate, 7000u);
    EXPECT_TRUE(LastParameter(55).has_value());
    EXPECT_FALSE(EntriesSince(before).join('\n').contains("reset to default"));
    // The timer is restarted after a failure too.
    EXPECT_TRUE(window->statusTimer->isActive());
}

TEST_F(WindowSettingsTest, AboutShowsTheProgramAndRelease) {
    // A window that was never connected: the About box needs no device.
    ShiftRegister w;
    w.ui->actionAbout->trigger();
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_EQ(prompts.boxes[0].title, "About");
    EXPECT_EQ(prompts.boxes[0].text, "QUOR_TESK  RC-2.4.0");
}

} // namespace
