// The main window's designer form applied to a plain QMainWindow: every widget where the window
// code expects it, with the texts, ranges and start states the operator sees before InitGUI.
#include "ui_shiftregister.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <gtest/gtest.h>
#include <qcustomplot.h>

#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// One QApplication for the whole test program, kept to the end: the offscreen platform does
// not free its screen when the application goes.
class QtEnvironment : public ::testing::Environment {
  public:
    // Runs before any test, and again on each repeat when the binary runs with gtest repetition.
    // The instance check turns every later call into a no-op, so at most one QApplication exists.
    // The application is created with new and never deleted, and that is how it lasts to the end
    // of the program.
    void SetUp() override {
        // Static because QApplication keeps a reference to argc and to the argv array for its
        // whole life. Locals would dangle as soon as SetUp returned.
        static int argc = 1;
        // A writable char array because argv holds char*, not const char*. The array ends in
        // nullptr, as the argv convention expects.
        static char name[] = "window_form_test";
        static char* argv[] = {name, nullptr};
        if (!QApplication::instance())
            new QApplication(argc, argv);
    }
};

// Registered during static initialisation, before main runs the tests, and gtest takes ownership
// of the environment object. The returned pointer is kept only so the call happens, hence
// maybe_unused.
[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// A fresh form on a plain main window for each test.
class WindowForm : public ::testing::Test {
  protected:
    // Runs on a newly constructed fixture before every test, so each test gets its own window and
    // widget tree. A change one test makes, such as checking a radio button, cannot reach another
    // test. setupUi builds the form's widgets as descendants of window, which is what lets Find
    // reach them.
    void SetUp() override { ui.setupUi(&window); }

    QMainWindow& Window() { return window; }
    // Searches the whole tree below the window by object name, not just direct children. Returns
    // nullptr when no object has that name or when it is not a T, because findChild casts with
    // qobject_cast. With T left as QWidget it cannot find QActions, which are not widgets.
    template <typename T = QWidget> T* Find(const char* name) {
        return window.findChild<T*>(QString::fromLatin1(name));
    }

    // Declared before ui, so it is built first and destroyed last; the widgets it owns are deleted
    // with it after ui is gone.
    QMainWindow window;
    Ui_ShiftRegister ui;
};

// The nearest enclosing group box, tab page, tab widget or the central widget.
QString Container(const QWidget* w) {
    // Starts at the parent, so a widget is never its own container: for groupBox_RA the walk skips
    // the box itself and stops at groupBox. Layouts are not widgets and never appear in the chain.
    // A tab page sits inside the stacked widget that QTabWidget keeps internally; that widget
    // matches none of the tests, so tab_ANALYSIS reports tabWidget. A menu reports menubar, and
    // top-level widgets report ShiftRegister through the QMainWindow test.
    for (const QWidget* p = w->parentWidget(); p != nullptr; p = p->parentWidget()) {
        if (qobject_cast<const QGroupBox*>(p) || qobject_cast<const QTabWidget*>(p) ||
            qobject_cast<const QMenuBar*>(p) || qobject_cast<const QMainWindow*>(p) ||
            p->objectName().startsWith(QLatin1String("tab_")) ||
            p->objectName() == QLatin1String("centralwidget"))
            return p->objectName();
    }
    // Reached only for a widget with no matching ancestor; the empty result differs from every
    // container name in the table.
    return QString();
}

// The text the operator reads on a widget: a label's or button's text, a group box's title.
QString ShownText(const QWidget* w) {
    // QLabel, QAbstractButton, QLineEdit and QGroupBox are unrelated classes, so at most one cast
    // succeeds. QAbstractButton covers push buttons, radio buttons and check boxes alike. Any
    // other widget, such as a combo box or spin box, yields an empty string, which is why their
    // table rows carry nullptr and skip the text check.
    if (auto* label = qobject_cast<const QLabel*>(w))
        return label->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(w))
        return button->text();
    if (auto* edit = qobject_cast<const QLineEdit*>(w))
        return edit->text();
    if (auto* group = qobject_cast<const QGroupBox*>(w))
        return group->title();
    return QString();
}

// ---- every widget: kind, place, text and whether the form itself disables it ------------------

struct WidgetRow {
    // The widget's objectName, as Find looks it up.
    const char* name;
    // Compared with the exact class name from the widget's meta-object, so a subclass does not
    // pass for its base, and widget_Plot must really be a QCustomPlot, not just a QWidget.
    const char* className;
    // The objectName that Container is expected to return for this widget.
    const char* container;
    const char* text; // nullptr: the widget shows no text of its own
    bool enabled;     // the form's own state (a checkable group box may disable it further)
};

// One row per named widget of the form. The first test looks each row up by name, so row order
// does not matter. The second test turns the names into a set, so a name written twice collapses
// to one entry. An empty text string requires an empty shown text, while nullptr skips the text
// check.
const WidgetRow kWidgets[] = {
    {"centralwidget", "QWidget", "ShiftRegister", nullptr, true},
    {"menubar", "QMenuBar", "ShiftRegister", nullptr, true},
    {"statusbar", "QStatusBar", "ShiftRegister", nullptr, true},
    {"menuConnect", "QMenu", "menubar", nullptr, true},
    {"menuAcquisition", "QMenu", "menubar", nullptr, true},
    {"menuAnalysis", "QMenu", "menubar", nullptr, true},
    {"menuAbout", "QMenu", "menubar", nullptr, true},
    // Right-hand column.
    {"groupBox_plot_type", "QGroupBox", "centralwidget", "Plot type", true},
    {"comboBox_plotType", "QComboBox", "groupBox_plot_type", nullptr, true},
    {"radioButton_full_scale", "QRadioButton", "groupBox_plot_type", "Full Scale", true},
    {"radioButton_autozoom", "QRadioButton", "groupBox_plot_type", "Zoom Auto", true},
    {"radioButton_zoom_manual", "QRadioButton", "groupBox_plot_type", "Zoom Manual", true},
    {"groupBox_plot_options", "QGroupBox", "centralwidget", "Plot options", true},
    {"label_15", "QLabel", "groupBox_plot_options", "Run number", true},
    {"comboBox_Run_plot", "QComboBox", "groupBox_plot_options", nullptr, true},
    {"label_plot_ch", "QLabel", "groupBox_plot_options", "Channel number", false},
    {"spinBox_Ch_plot", "QSpinBox", "groupBox_plot_options", nullptr, false},
    {"label_plot_gr", "QLabel", "groupBox_plot_options", "Group number", false},
    {"spinBox_Gr_plot", "QSpinBox", "groupBox_plot_options", nullptr, false},
    {"groupBox_OPMODE", "QGroupBox", "centralwidget", "", true},
    {"lineEdit_dev_mode", "QLineEdit", "groupBox_OPMODE", "", false},
    {"label_42", "QLabel", "groupBox_OPMODE", "Device working mode", true},
    {"radioButton_att", "QRadioButton", "groupBox_OPMODE", "ATTENDED", true},
    {"radioButton_unatt", "QRadioButton", "groupBox_OPMODE", "UNATTENDED", true},
    {"radioButton_list", "QRadioButton", "groupBox_OPMODE", "LIST-MODE", true},
    {"label_30", "QLabel", "centralwidget", "Reals & Accidentals", true},
    {"lineEdit_ReA", "QLineEdit", "centralwidget", "", false},
    {"label_32", "QLabel", "centralwidget", "Accidentals", true},
    {"lineEdit_A", "QLineEdit", "centralwidget", "", false},
    {"label_33", "QLabel", "centralwidget", "Counts", true},
    {"lineEdit_counts", "QLineEdit", "centralwidget", "", false},
    {"widget_Plot", "QCustomPlot", "centralwidget", nullptr, true},
    {"tabWidget", "QTabWidget", "centralwidget", nullptr, true},
    // Analysis tab.
    {"tab_ANALYSIS", "QWidget", "tabWidget", nullptr, true},
    {"groupBox", "QGroupBox", "tab_ANALYSIS", "Analysis settings", true},
    {"label_27", "QLabel", "groupBox", "Follow-up time unit", true},
    {"comboBox_T_unit", "QComboBox", "groupBox", nullptr, true},
    {"groupBox_MultDistr", "QGroupBox", "groupBox", "Multiplicity distributions", true},
    {"label_4", "QLabel", "groupBox_MultDistr", "Multiplicity bins", true},
    {"spinBox_MultBins", "QSpinBox", "groupBox_MultDistr", nullptr, true},
    {"groupBox_RA", "QGroupBox", "groupBox", "Rossi Alpha", true},
    {"label_5", "QLabel", "groupBox_RA", "Window length (ms)", true},
    {"doubleSpinBox_RAwindow", "QDoubleSpinBox", "groupBox_RA", nullptr, true},
    {"label_6", "QLabel", "groupBox_RA", "Step", true},
    {"doubleSpinBox_RAstep", "QDoubleSpinBox", "groupBox_RA", nullptr, true},
    {"groupBox_Coinc", "QGroupBox", "groupBox", "Coincidence counting", true},
    {"label", "QLabel", "groupBox_Coinc", "Predelay", true},
    {"doubleSpinBox_Predelay", "QDoubleSpinBox", "groupBox_Coinc", nullptr, true},
    {"label_2", "QLabel", "groupBox_Coinc", "Gate", true},
    {"doubleSpinBox_Gate", "QDoubleSpinBox", "groupBox_Coinc", nullptr, true},
    {"label_3", "QLabel", "groupBox_Coinc", "Long delay", true},
    {"doubleSpinBox_Longdelay", "QDoubleSpinBox", "groupBox_Coinc", nullptr, true},
    {"label_34", "QLabel", "groupBox", "Coincidence counting enable mask (0x)", true},
    {"lineEdit_CCenable", "QLineEdit", "groupBox", "", false},
    {"pushButton_CCenable", "QPushButton", "groupBox", "Edit", false},
    {"groupBox_Files", "QGroupBox", "groupBox", "", true},
    {"pushButton_SelAInFile", "QPushButton", "groupBox_Files", "Select Input Raw File", true},
    {"label_7", "QLabel", "groupBox_Files", "Raw file", true},
    {"lineEdit_InFile", "QLineEdit", "groupBox_Files", "", true},
    {"pushButton_dataz", "QPushButton", "groupBox_Files", "Analyse dataz file", true},
    {"groupBox_4", "QGroupBox", "groupBox", "", true},
    {"checkBox_SaveAdata", "QCheckBox", "groupBox_4", "Save analysis results", true},
    {"label_8", "QLabel", "groupBox_4", "Mult. file", true},
    {"lineEdit_OutFile", "QLineEdit", "groupBox_4", "", true},
    {"label_16", "QLabel", "groupBox_4", "R.A. file ", true},
    {"lineEdit_OutFile_2", "QLineEdit", "groupBox_4", "", true},
    {"checkBox_SaveExtraData", "QCheckBox", "groupBox_4", "save DeltaT distributions", true},
    {"label_26", "QLabel", "groupBox_4", "DT file    ", true},
    {"lineEdit_OutFile_3", "QLineEdit", "groupBox_4", "", true},
    {"checkBox_automatic_resDir", "QCheckBox", "groupBox_4",
     "save results files to the raw file folder", true},
    {"pushButton_set_results_dir", "QPushButton", "groupBox_4", "Select new results folder", false},
    {"pushButton_Start_Analysis", "QPushButton", "tab_ANALYSIS", "Start File Analysis", true},
    {"pushButton_Stop_Analysis", "QPushButton", "tab_ANALYSIS", "Stop File Analysis", true},
    {"groupBox_3", "QGroupBox", "tab_ANALYSIS", "Analysis status", true},
    {"lineEdit_Astatus", "QLineEdit", "groupBox_3", "", false},
    {"progressBar_A", "QProgressBar", "groupBox_3", nullptr, true},
    {"lineEdit_an_warning", "QLineEdit", "groupBox_3", "", false},
    {"label_14", "QLabel", "groupBox_3", "Analysed events", true},
    {"lineEdit_ATotEvts", "QLineEdit", "groupBox_3", "", false},
    // Acquisition tab.
    {"tab_ACQUI", "QWidget", "tabWidget", nullptr, true},
    {"groupBox_5", "QGroupBox", "tab_ACQUI", "Acquisition settings", true},
    {"groupBox_Acq_Settings", "QGroupBox", "groupBox_5", "", true},
    {"comboBox_RunTime", "QComboBox", "groupBox_Acq_Settings", nullptr, true},
    {"label_9", "QLabel", "groupBox_Acq_Settings", "Cycle time (s)", false},
    {"doubleSpinBox_MTime", "QDoubleSpinBox", "groupBox_Acq_Settings", nullptr, false},
    {"label_10", "QLabel", "groupBox_Acq_Settings", "Number of cycles", false},
    {"spinBox_NRuns", "QSpinBox", "groupBox_Acq_Settings", nullptr, false},
    {"groupBox_2", "QGroupBox", "groupBox_Acq_Settings", "Channels aggregation mode", true},
    {"lineEdit_Ch_Aggr", "QLineEdit", "groupBox_2", "ALL", false},
    {"pushButton_Ch_Aggr", "QPushButton", "groupBox_2", "Edit", true},
    {"groupBox_TTL", "QGroupBox", "groupBox_Acq_Settings", "Input Voltage Levels", true},
    {"label_36", "QLabel", "groupBox_TTL", "Chs 1-4 (V)", true},
    {"doubleSpinBox_TTL_03", "QDoubleSpinBox", "groupBox_TTL", nullptr, true},
    {"label_37", "QLabel", "groupBox_TTL", "Chs 5-8 (V)", true},
    {"doubleSpinBox_TTL_47", "QDoubleSpinBox", "groupBox_TTL", nullptr, true},
    {"groupBox_RawFile", "QGroupBox", "groupBox_5", "Save pulse train", true},
    {"label_17", "QLabel", "groupBox_RawFile", "Filename", true},
    {"lineEdit_RawFile", "QLineEdit", "groupBox_RawFile", "", false},
    {"checkBox_ptr32", "QCheckBox", "groupBox_RawFile", "use PTR-32 binary data format", true},
    {"checkBox_automatic_fname", "QCheckBox", "groupBox_RawFile",
     "use automatic filename convention", true},
    {"pushButton_set_filename", "QPushButton", "groupBox_RawFile", "Set filename", false},
    {"label_31", "QLabel", "groupBox_5", "Remote prefix filename", true},
    {"lineEdit_remote_filename", "QLineEdit", "groupBox_5", "", false},
    {"pushButton_set_rem_filename", "QPushButton", "groupBox_5", "Set remote filename", true},
    {"pushButton_START", "QPushButton", "tab_ACQUI", "Start Acquisition", true},
    {"pushButton_STOP", "QPushButton", "tab_ACQUI", "Stop Acquisition", true},
    {"groupBox_8", "QGroupBox", "tab_ACQUI", "", true},
    {"label_11", "QLabel", "groupBox_8", "Acquisition status", true},
    {"lineEdit_AcqStatus", "QLineEdit", "groupBox_8", "", false},
    {"lineEdit_warning", "QLineEdit", "groupBox_8", "", false},
    {"lineEdit_acq_error", "QLineEdit", "groupBox_8", "", false},
    {"label_12", "QLabel", "groupBox_8", "Start time", true},
    {"lineEdit_AcqTime_Start", "QLineEdit", "groupBox_8", "", false},
    {"label_19", "QLabel", "groupBox_8", "Measurement time", true},
    {"lineEdit_AcqTime", "QLineEdit", "groupBox_8", "", false},
    {"label_13", "QLabel", "groupBox_8", "Collected events", true},
    {"lineEdit_AcqEvts", "QLineEdit", "groupBox_8", "", false},
    // Device tab.
    {"tab_DEVICE", "QWidget", "tabWidget", nullptr, true},
    {"groupBox_6", "QGroupBox", "tab_DEVICE", "Configuration", true},
    {"pushButton_save_config", "QPushButton", "groupBox_6", "Save current configuration", true},
    {"pushButton_Load_Default", "QPushButton", "groupBox_6", "Load default configuration", true},
    {"groupBox_7", "QGroupBox", "tab_DEVICE", "System Time Settings", true},
    {"pushButton_hw_clock_get", "QPushButton", "groupBox_7", "Get system DateTime", true},
    {"pushButton_hw_clock_set", "QPushButton", "groupBox_7", "Set system DateTime", true},
    {"groupBox_NTP", "QGroupBox", "groupBox_7", "NTP", true},
    {"label_44", "QLabel", "groupBox_NTP", "NTP server IP", true},
    {"lineEdit_NTP_IP", "QLineEdit", "groupBox_NTP", "", true},
    {"pushButton_NTP_IP", "QPushButton", "groupBox_NTP", "Edit", true},
    {"pushButton_NTP", "QPushButton", "groupBox_NTP", "NTP Manual Update", true},
    {"groupBox_auto_delete", "QGroupBox", "tab_DEVICE", "Automatic files delete", true},
    {"label_28", "QLabel", "groupBox_auto_delete", "Delete files older than [days]", true},
    {"spinBox_file_age", "QSpinBox", "groupBox_auto_delete", nullptr, true},
    {"pushButton_eject_sd", "QPushButton", "tab_DEVICE", "Unmount SD cards ", true},
    {"pushButton_use_sd", "QPushButton", "tab_DEVICE", "Restart with SD cards", false},
    {"label_43", "QLabel", "tab_DEVICE", "Auto restart time after SD reinsertion [min]", true},
    {"spinBox_auto_restart", "QSpinBox", "tab_DEVICE", nullptr, true},
    {"label_29", "QLabel", "tab_DEVICE", "Files directory", true},
    {"lineEdit_files_path", "QLineEdit", "tab_DEVICE", "", false},
    {"pushButton_files_path", "QPushButton", "tab_DEVICE", "Edit", true},
    {"pushButton_CLEAR", "QPushButton", "tab_DEVICE", "Clear FPGA Memory", true},
    {"groupBox_test", "QGroupBox", "tab_DEVICE", "Test tools", true},
    {"lineEdit_test_enable", "QLineEdit", "groupBox_test", "0", false},
    {"pushButton_test_enable", "QPushButton", "groupBox_test", "Set Test Pulse enable", true},
    {"lineEdit_test_freq", "QLineEdit", "groupBox_test", "0", false},
    {"pushButton_test_freq", "QPushButton", "groupBox_test", "Set Test Pulse Freq", true},
    {"pushButton_random_evts", "QPushButton", "groupBox_test", "Edit Random events", true},
    {"groupBox_CH", "QGroupBox", "tab_DEVICE", "Channels", true},
    {"label_18", "QLabel", "groupBox_CH", "Acquisition enable mask (0xhex)", true},
    {"lineEdit_EnableMask", "QLineEdit", "groupBox_CH", "FFFFFFFF", false},
    {"pushButton_EnableMask", "QPushButton", "groupBox_CH", "Edit", true},
    // Low Voltage tab.
    {"tab_LV", "QWidget", "tabWidget", nullptr, true},
    {"groupBox_5V", "QGroupBox", "tab_LV", "5 V Power Supply", true},
    {"pushButton_5V_ON", "QPushButton", "groupBox_5V", "ON", true},
    {"pushButton_5V_OFF", "QPushButton", "groupBox_5V", "OFF", true},
    {"pushButton_5V_RESET", "QPushButton", "groupBox_5V", "RESET", true},
    {"label_39", "QLabel", "groupBox_5V", "Output Voltage [V] ", true},
    {"lineEdit_5V_Mon", "QLineEdit", "groupBox_5V", "", false},
    {"label_38", "QLabel", "groupBox_5V", "Status", true},
    {"lineEdit_5V_status", "QLineEdit", "groupBox_5V", "", false},
    {"groupBox_12V", "QGroupBox", "tab_LV", "12 V Power Supply", true},
    {"pushButton_12V_ON", "QPushButton", "groupBox_12V", "ON", true},
    {"pushButton_12V_OFF", "QPushButton", "groupBox_12V", "OFF", true},
    {"pushButton_12V_RESET", "QPushButton", "groupBox_12V", "RESET", true},
    {"label_40", "QLabel", "groupBox_12V", "Output Voltage [V] ", true},
    {"lineEdit_12V_Mon", "QLineEdit", "groupBox_12V", "", false},
    {"label_41", "QLabel", "groupBox_12V", "Status", true},
    {"lineEdit_12V_status", "QLineEdit", "groupBox_12V", "", false},
    // High Voltage tab.
    {"tab_HV", "QWidget", "tabWidget", nullptr, true},
    {"groupBox_HV", "QGroupBox", "tab_HV", "High Voltage Power Supply", true},
    {"label_24", "QLabel", "groupBox_HV", "HV Polarity", true},
    {"lineEdit_hv_pol", "QLineEdit", "groupBox_HV", "", false},
    {"label_20", "QLabel", "groupBox_HV", "VSet [V]", true},
    {"spinBox_vset", "QSpinBox", "groupBox_HV", nullptr, true},
    {"label_21", "QLabel", "groupBox_HV", "Ramp [V/s]", true},
    {"spinBox_ramp", "QSpinBox", "groupBox_HV", nullptr, true},
    {"label_23", "QLabel", "groupBox_HV", "Monitored Voltage [V]", true},
    {"lineEdit_vmon", "QLineEdit", "groupBox_HV", "", false},
    {"label_25", "QLabel", "groupBox_HV", "Monitored Current", true},
    {"lineEdit_imon", "QLineEdit", "groupBox_HV", "", false},
    {"label_22", "QLabel", "groupBox_HV", "HV Status", true},
    {"lineEdit_HV_status", "QLineEdit", "groupBox_HV", "", false},
    {"label_hv_status", "QLabel", "groupBox_HV", "", true},
    {"pushButton_HV_ON", "QPushButton", "groupBox_HV", "ON", true},
    {"pushButton_HV_OFF", "QPushButton", "groupBox_HV", "OFF", true},
    {"pushButton_HV_reset", "QPushButton", "groupBox_HV", "RESET", true},
};

// The run stops at the first missing widget, because ASSERT_NE returns from the test; other
// mismatches are reported per row and the loop goes on. The enabled check reads
// Qt::WA_ForceDisabled, which setEnabled(false) sets on the widget itself, rather than
// isEnabled(). isEnabled() is also false when an ancestor is disabled, so a widget inside an
// unchecked checkable group box such as groupBox_RA can read as disabled without the form having
// disabled it.
TEST_F(WindowForm, EveryWidgetHasItsKindPlaceTextAndEnabledState) {
    for (const WidgetRow& row : kWidgets) {
        // Prefixes every failure inside the loop with the row's name; nothing else in the loop
        // tells which row failed.
        SCOPED_TRACE(row.name);
        QWidget* w = Find(row.name);
        ASSERT_NE(w, nullptr);
        // metaObject() reports the most derived class that declares Q_OBJECT.
        EXPECT_STREQ(w->metaObject()->className(), row.className);
        EXPECT_EQ(Container(w), QString::fromLatin1(row.container));
        // Rows with nullptr skip this check. Rows with an empty string require the widget to show
        // nothing, as the untitled group boxes and the initially empty line edits do.
        if (row.text != nullptr) {
            EXPECT_EQ(ShownText(w), QString::fromUtf8(row.text));
        }
        // A checkable, unchecked group box disables its children without marking them.
        EXPECT_EQ(!w->testAttribute(Qt::WA_ForceDisabled), row.enabled);
    }
}

// Nothing named in the form is missing from the table, so no widget goes unchecked.
TEST_F(WindowForm, FormHoldsNoWidgetOutsideTheTable) {
    // The names the table promises.
    std::set<std::string> expected;
    for (const WidgetRow& row : kWidgets)
        expected.insert(row.name);
    std::set<std::string> found;
    // findChildren searches every level below the window and returns widgets only. QMenus are
    // therefore included, while QActions and the QButtonGroup, which are plain QObjects, are not.
    for (const QWidget* w : Window().findChildren<QWidget*>()) {
        const QString name = w->objectName();
        // Widgets that Qt builds inside tab bars and spin boxes are not part of the form.
        if (name.isEmpty() || name.startsWith(QLatin1String("qt_")) ||
            qobject_cast<const QTabBar*>(w->parentWidget()))
            continue;
        // A set, so two widgets sharing one name are counted once, and such a duplicate is not
        // caught here.
        found.insert(name.toStdString());
    }
    // Set equality fails both ways: a form widget absent from the table, or a table row with no
    // widget in the form. gtest prints both sets on failure.
    EXPECT_EQ(found, expected);
}

// ---- numbers -----------------------------------------------------------------------------------

struct SpinRow {
    // Object name of a QSpinBox. The test looks it up as that type, so naming a double spin box
    // here would fail the lookup.
    const char* name;
    // Expected range and start value right after setupUi.
    int minimum, maximum, value;
};

// Must name every QSpinBox in the form, because the test compares the table's length with the
// number found. QDoubleSpinBox does not derive from QSpinBox, so the double spin boxes are not
// counted here. spinBox_auto_restart starts at its minimum of 1, since a spin box clamps its value
// into range.
const SpinRow kSpins[] = {
    {"spinBox_Ch_plot", -1, 31, 0},     {"spinBox_Gr_plot", 0, 15, 0},
    {"spinBox_MultBins", 0, 512, 512},  {"spinBox_NRuns", 0, 100000, 0},
    {"spinBox_file_age", 0, 999999, 0}, {"spinBox_auto_restart", 1, 60, 1},
    {"spinBox_vset", 0, 2000, 0},       {"spinBox_ramp", 0, 500, 0},
};

// With keyboardTracking off, a spin box emits valueChanged only when the edit is finished, on
// Enter or loss of focus. Typing 512 then gives one signal instead of three, for 5, 51 and 512.
TEST_F(WindowForm, SpinBoxesHaveTheirRangesAndValuesAndWaitForTheFinishedEdit) {
    for (const SpinRow& row : kSpins) {
        SCOPED_TRACE(row.name);
        auto* spin = Find<QSpinBox>(row.name);
        ASSERT_NE(spin, nullptr);
        EXPECT_EQ(spin->minimum(), row.minimum);
        EXPECT_EQ(spin->maximum(), row.maximum);
        EXPECT_EQ(spin->value(), row.value);
        EXPECT_FALSE(spin->keyboardTracking());
    }
    // Keeps the table complete: a spin box added to the form without a row fails here even though
    // the loop passes.
    EXPECT_EQ(Window().findChildren<QSpinBox*>().size(), static_cast<int>(std::size(kSpins)));
}

struct DoubleSpinRow {
    const char* name;
    // Digits after the decimal point. A row with 0 accepts whole numbers only and skips the typing
    // check.
    int decimals;
    // Range, arrow step and start value. They are compared with EXPECT_DOUBLE_EQ, which allows a
    // few units in the last place, so literals such as 0.01 and 4.3 match the stored doubles.
    double minimum, maximum, step, value;
};

// Every value plus its step stays inside its range, which the typing check relies on. RAwindow
// gives 0.41 against a maximum of 10, Gate 64.05 against 1300, and TTL_03 2.002 against 4.3.
// Longdelay has 0 decimals and is not typed.
const DoubleSpinRow kDoubleSpins[] = {
    {"doubleSpinBox_RAwindow", 2, 0.01, 10, 0.01, 0.4},
    {"doubleSpinBox_RAstep", 2, 0.01, 1000, 0.01, 1.0},
    {"doubleSpinBox_Predelay", 2, 0, 100, 0.05, 4.5},
    {"doubleSpinBox_Gate", 2, 0.05, 1300, 0.05, 64},
    {"doubleSpinBox_Longdelay", 0, 0, 5000, 1, 4000},
    {"doubleSpinBox_MTime", 1, 0, 50000, 0.1, 100},
    {"doubleSpinBox_TTL_03", 3, 0.02, 4.3, 0.002, 2.0},
    {"doubleSpinBox_TTL_47", 3, 0.02, 4.3, 0.002, 2.0},
};

TEST_F(WindowForm, DoubleSpinBoxesHaveTheirRangesStepsAndAPointAsDecimalSeparator) {
    // Each box's locale() is compared against this.
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    for (const DoubleSpinRow& row : kDoubleSpins) {
        SCOPED_TRACE(row.name);
        auto* spin = Find<QDoubleSpinBox>(row.name);
        ASSERT_NE(spin, nullptr);
        EXPECT_EQ(spin->decimals(), row.decimals);
        EXPECT_DOUBLE_EQ(spin->minimum(), row.minimum);
        EXPECT_DOUBLE_EQ(spin->maximum(), row.maximum);
        EXPECT_DOUBLE_EQ(spin->singleStep(), row.step);
        EXPECT_DOUBLE_EQ(spin->value(), row.value);
        EXPECT_FALSE(spin->keyboardTracking());
        // Passes only when the box's locale is English, United States, whether the form set it or
        // the box inherited it.
        EXPECT_EQ(spin->locale(), us);
        // Whatever the system's locale, the operator types a decimal point.
        if (row.decimals > 0) {
            // QString::number ignores the locale and always writes a point, so this is the text an
            // operator types with a point. For Predelay, 4.5 plus 0.05 at 2 decimals gives 4.55.
            // validate then reads that text with the box's own locale.
            QString typed = QString::number(row.value + row.step, 'f', row.decimals);
            // validate takes the cursor position by reference and may move it; the value it leaves
            // is not checked.
            int pos = 0;
            EXPECT_EQ(spin->validate(typed, pos), QValidator::Acceptable) << typed.toStdString();
        }
    }
    // Counts double spin boxes the same way, so the table must list all of them.
    EXPECT_EQ(Window().findChildren<QDoubleSpinBox*>().size(),
              static_cast<int>(std::size(kDoubleSpins)));
}

// ---- choices -----------------------------------------------------------------------------------

struct ComboRow {
    const char* name;
    std::vector<const char*> items; // current index 0 when there are items
};

// comboBox_Run_plot and comboBox_T_unit start empty, so the test expects zero items and a current
// index of -1 for them.
const ComboRow kCombos[] = {
    {"comboBox_plotType",
     {"Time Interval Distribution", "Multiplicity Distribution", "Rossi Alpha Distribution",
      "Count Rates Plot"}},
    {"comboBox_RunTime", {"Infinite single run", "Multiple cycles"}},
    {"comboBox_Run_plot", {}},
    {"comboBox_T_unit", {}}, // filled by the window with the time units
};

// The item count is checked with ASSERT, so a combo whose count differs from the table stops the
// test before the item-by-item comparison.
TEST_F(WindowForm, CombosHoldTheirItemsInOrder) {
    for (const ComboRow& row : kCombos) {
        SCOPED_TRACE(row.name);
        auto* combo = Find<QComboBox>(row.name);
        ASSERT_NE(combo, nullptr);
        ASSERT_EQ(combo->count(), static_cast<int>(row.items.size()));
        for (size_t i = 0; i < row.items.size(); ++i)
            EXPECT_EQ(combo->itemText(static_cast<int>(i)), QString::fromUtf8(row.items[i]));
        // A QComboBox reports -1 while empty and makes its first item current when items go into
        // an empty box. A form that sets no current item therefore produces 0 or -1, and any other
        // start index fails.
        EXPECT_EQ(combo->currentIndex(), row.items.empty() ? -1 : 0);
    }
}

struct CheckRow {
    const char* name;
    bool checkable; // buttons are always checkable; group boxes only where the row says
    // Start check state. A group box that is not checkable reports isChecked false, so those rows
    // say false.
    bool checked;
};

// Covers radio buttons, check boxes and group boxes. The three rows with checkable false assert
// that these large group boxes have no check box of their own, so none of them can disable the
// settings inside. Among the checkable boxes, groupBox_RA, groupBox_NTP and groupBox_auto_delete
// start unchecked, so their children start disabled.
const CheckRow kChecks[] = {
    {"radioButton_full_scale", true, true},
    {"radioButton_autozoom", true, false},
    {"radioButton_zoom_manual", true, false},
    {"radioButton_att", true, false},
    {"radioButton_unatt", true, false},
    {"radioButton_list", true, false},
    {"groupBox_MultDistr", true, true},
    {"groupBox_RA", true, false},
    {"groupBox_Coinc", true, true},
    {"checkBox_SaveAdata", true, true},
    {"checkBox_SaveExtraData", true, false},
    {"checkBox_automatic_resDir", true, true},
    {"groupBox_RawFile", true, true},
    {"checkBox_ptr32", true, false},
    {"checkBox_automatic_fname", true, true},
    {"groupBox_NTP", true, false},
    {"groupBox_auto_delete", true, false},
    {"groupBox", false, false},
    {"groupBox_5", false, false},
    {"groupBox_TTL", false, false},
};

// A group box has both its states checked. Any other row must be a QAbstractButton, and a row
// naming another kind of widget fails the ASSERT. For buttons, the checkable column is not read.
TEST_F(WindowForm, CheckableWidgetsStartInTheirStates) {
    for (const CheckRow& row : kChecks) {
        SCOPED_TRACE(row.name);
        QWidget* w = Find(row.name);
        ASSERT_NE(w, nullptr);
        if (auto* group = qobject_cast<QGroupBox*>(w)) {
            EXPECT_EQ(group->isCheckable(), row.checkable);
            EXPECT_EQ(group->isChecked(), row.checked);
        } else {
            auto* button = qobject_cast<QAbstractButton*>(w);
            ASSERT_NE(button, nullptr);
            EXPECT_EQ(button->isChecked(), row.checked);
        }
    }
}

TEST_F(WindowForm, ZoomRadiosShareOneButtonGroupAndModeRadiosExcludeEachOther) {
    auto* full = Find<QRadioButton>("radioButton_full_scale");
    // The QButtonGroup the button was added to, or nullptr if none.
    QButtonGroup* group = full->group();
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->objectName(), QStringLiteral("buttonGroup"));
    EXPECT_TRUE(group->exclusive());
    // buttons() lists members in the order they were added. Full scale is one of the three, so
    // with autozoom at [1] and zoom_manual at [2] it must be at [0].
    const QList<QAbstractButton*> buttons = group->buttons();
    // An ASSERT, so the indexing below stays in range.
    ASSERT_EQ(buttons.size(), 3);
    EXPECT_EQ(buttons[1]->objectName(), QStringLiteral("radioButton_autozoom"));
    EXPECT_EQ(buttons[2]->objectName(), QStringLiteral("radioButton_zoom_manual"));

    // The operating-mode radios have no group of their own: they exclude each other as siblings.
    auto* att = Find<QRadioButton>("radioButton_att");
    auto* unatt = Find<QRadioButton>("radioButton_unatt");
    auto* list = Find<QRadioButton>("radioButton_list");
    // No QButtonGroup here: exclusivity comes from QRadioButton's auto-exclusive default, which
    // links radio buttons that share a parent widget.
    EXPECT_EQ(att->group(), nullptr);
    // Checking att and then list: checking list unchecks att through auto-exclusivity, and unatt,
    // never checked, stays off.
    att->setChecked(true);
    list->setChecked(true);
    EXPECT_FALSE(att->isChecked());
    EXPECT_FALSE(unatt->isChecked());
    EXPECT_TRUE(list->isChecked());
    // The zoom radios are not affected by the mode radios.
    EXPECT_TRUE(full->isChecked());
}

// ---- line edits --------------------------------------------------------------------------------

struct LineEditRow {
    const char* name;
    // Read-only differs from disabled: lineEdit_InFile is read-only yet enabled, and
    // lineEdit_dev_mode is disabled yet not read-only.
    bool readOnly;
    // True only when the alignment is exactly Qt::AlignCenter.
    bool centred;
    // True when the style sheet text contains rgb(255, 229, 234), spacing included.
    bool pinkBackground;
};

// Must name every QLineEdit whose name starts with lineEdit_, as the count check after the loop
// enforces. The line edits Qt builds inside spin boxes carry other names and are not counted.
const LineEditRow kLineEdits[] = {
    {"lineEdit_dev_mode", false, true, false},
    {"lineEdit_ReA", true, true, false},
    {"lineEdit_A", true, true, false},
    {"lineEdit_counts", true, true, false},
    {"lineEdit_CCenable", true, true, false},
    {"lineEdit_InFile", true, true, true},
    {"lineEdit_OutFile", true, true, true},
    {"lineEdit_OutFile_2", true, true, true},
    {"lineEdit_OutFile_3", true, true, true},
    {"lineEdit_Astatus", false, true, false},
    {"lineEdit_an_warning", false, true, false},
    {"lineEdit_ATotEvts", false, true, false},
    {"lineEdit_Ch_Aggr", false, true, false},
    {"lineEdit_RawFile", false, true, true},
    {"lineEdit_remote_filename", true, false, true},
    {"lineEdit_AcqStatus", false, true, false},
    {"lineEdit_warning", false, true, false},
    {"lineEdit_acq_error", false, true, false},
    {"lineEdit_AcqTime_Start", false, true, false},
    {"lineEdit_AcqTime", false, true, false},
    {"lineEdit_AcqEvts", false, true, false},
    {"lineEdit_NTP_IP", false, false, false},
    {"lineEdit_files_path", true, true, false},
    {"lineEdit_test_enable", false, true, false},
    {"lineEdit_test_freq", false, true, false},
    {"lineEdit_EnableMask", false, true, false},
    {"lineEdit_5V_Mon", false, true, false},
    {"lineEdit_5V_status", false, true, false},
    {"lineEdit_12V_Mon", false, true, false},
    {"lineEdit_12V_status", false, true, false},
    {"lineEdit_hv_pol", false, true, false},
    {"lineEdit_vmon", false, true, false},
    {"lineEdit_imon", false, true, false},
    {"lineEdit_HV_status", false, true, false},
};

TEST_F(WindowForm, LineEditsHaveTheirEditingAlignmentAndBackground) {
    for (const LineEditRow& row : kLineEdits) {
        SCOPED_TRACE(row.name);
        auto* edit = Find<QLineEdit>(row.name);
        ASSERT_NE(edit, nullptr);
        EXPECT_EQ(edit->isReadOnly(), row.readOnly);
        // AlignCenter is AlignHCenter | AlignVCenter. An edit aligned AlignHCenter | AlignTop, or
        // left-aligned with vertical centring, counts as not centred.
        EXPECT_EQ(edit->alignment() == Qt::AlignCenter, row.centred);
        // A plain substring test on the sheet's text, so rgb(255,229,234) written without spaces
        // would read as no pink background.
        EXPECT_EQ(edit->styleSheet().contains(QLatin1String("rgb(255, 229, 234)")),
                  row.pinkBackground);
    }
    // The regular expression is anchored with ^, so only names beginning with lineEdit_ count.
    // This findChildren also searches every level of the tree.
    EXPECT_EQ(
        Window().findChildren<QLineEdit*>(QRegularExpression(QStringLiteral("^lineEdit_"))).size(),
        static_cast<int>(std::size(kLineEdits)));
    // Single-widget checks that no table column covers.
    EXPECT_FALSE(Find<QLineEdit>("lineEdit_InFile")->dragEnabled());
    EXPECT_EQ(Find<QProgressBar>("progressBar_A")->value(), 0);
    // Eight characters, the length of the FFFFFFFF start text of this edit.
    EXPECT_EQ(Find<QLineEdit>("lineEdit_EnableMask")->maxLength(), 8);
    // The warning edit's text colour comes from its style sheet and is checked as a substring,
    // like the background.
    EXPECT_TRUE(Find<QLineEdit>("lineEdit_warning")
                    ->styleSheet()
                    .contains(QLatin1String("color: rgb(255, 85, 0)")));
}

// ---- looks -------------------------------------------------------------------------------------

struct FontRow {
    const char* name;
    int pointSize; // -1: the form sets no size (bold alone)
    // Compared with font().bold(), which includes weight inherited from ancestors.
    bool bold;
};

// font() returns the resolved font, so a bold group box passes its weight to children that set
// none. label_24 stays bold inside groupBox_HV, while label_20 and label_23 report normal weight
// in the same group. Rows with -1 check only the weight.
const FontRow kFonts[] = {
    {"tabWidget", 9, false},
    {"lineEdit_dev_mode", 9, true},
    {"radioButton_att", -1, true},
    {"radioButton_unatt", -1, true},
    {"radioButton_list", -1, true},
    {"lineEdit_AcqStatus", -1, true},
    {"lineEdit_warning", 9, false},
    {"lineEdit_files_path", 9, false},
    {"groupBox_5V", -1, true},
    {"groupBox_12V", -1, true},
    {"pushButton_5V_ON", 9, true},
    {"pushButton_12V_RESET", 9, true},
    {"label_39", 8, false}, // normal weight inside the bold group
    {"label_41", 8, false},
    {"lineEdit_5V_Mon", 9, true},
    {"lineEdit_12V_status", 9, true},
    {"groupBox_HV", -1, true},
    {"label_20", 9, false},
    {"label_21", 9, false},
    {"spinBox_vset", 9, true},
    {"label_23", 8, false},
    {"label_22", 8, false},
    {"label_24", 8, true}, // keeps the group's weight
    {"label_25", 8, true},
    {"lineEdit_vmon", 9, true},
    {"pushButton_HV_ON", 9, true},
    {"pushButton_HV_reset", -1, true},
};

TEST_F(WindowForm, FontsFollowTheirSizesAndWeights) {
    for (const FontRow& row : kFonts) {
        SCOPED_TRACE(row.name);
        QWidget* w = Find(row.name);
        ASSERT_NE(w, nullptr);
        // Only positive sizes are compared. A font sized in pixels reports -1 here and would fail
        // any positive row.
        if (row.pointSize > 0) {
            EXPECT_EQ(w->font().pointSize(), row.pointSize);
        }
        EXPECT_EQ(w->font().bold(), row.bold);
    }
}

struct SizeRow {
    const char* name;
    // Compared exactly with minimumSize(). A zero in one dimension, as in {180, 0}, leaves that
    // dimension unconstrained.
    QSize minimum;
    QSize maximum; // invalid: no maximum
};

// label_hv_status is the only row with a maximum: minimum and maximum are both 24 by 24, so its
// size is fixed. Every other row leaves maximum as a default-constructed QSize, which is invalid,
// and so expects no maximum.
const SizeRow kSizes[] = {
    {"groupBox_plot_type", {30, 30}, {}},    {"groupBox_plot_options", {30, 30}, {}},
    {"groupBox_OPMODE", {30, 30}, {}},       {"widget_Plot", {100, 100}, {}},
    {"lineEdit_dev_mode", {180, 0}, {}},     {"lineEdit_counts", {50, 10}, {}},
    {"tabWidget", {550, 700}, {}},           {"lineEdit_AcqStatus", {250, 0}, {}},
    {"label_hv_status", {24, 24}, {24, 24}},
};

TEST_F(WindowForm, MinimumSizesKeepWidgetsReadable) {
    for (const SizeRow& row : kSizes) {
        SCOPED_TRACE(row.name);
        QWidget* w = Find(row.name);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->minimumSize(), row.minimum);
        // QWIDGETSIZE_MAX in both dimensions is the maximum a widget has when none was set.
        EXPECT_EQ(w->maximumSize(),
                  row.maximum.isValid() ? row.maximum : QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    }
}

// Each fragment is searched in the named widget's own styleSheet(), not in what it inherits. The
// window's sheet must hold its two colours and the central widget's sheet its three. Moving a rule
// from one widget's sheet to another's fails here even if the screen looks the same.
TEST_F(WindowForm, StyleSheetsColourMenusButtonsTabsAndPlot) {
    const struct {
        QWidget* widget;
        const char* fragment;
    } cases[] = {
        {&Window(), "rgb(247, 245, 239)"},
        {&Window(), "rgb(255, 201, 169)"},
        {Find("centralwidget"), "#8f8f91"},
        {Find("centralwidget"), "stop: 0 #f6f7fa, stop: 1 #dadbde"},
        {Find("centralwidget"), "stop: 0 #dadbde, stop: 1 #f6f7fa"},
        {Find("tabWidget"), "rgb(255, 229, 233)"},
        {Find("tabWidget"), "rgb(255, 193, 185)"},
        {Find("comboBox_plotType"), "#DCDBDB"},
        {Find("widget_Plot"), "border:2px solid rgb(255, 79, 20);"},
    };
    // There is no SCOPED_TRACE here; the streamed object name and fragment identify the failing
    // case instead.
    for (const auto& c : cases)
        EXPECT_TRUE(c.widget->styleSheet().contains(QLatin1String(c.fragment)))
            << c.widget->objectName().toStdString() << ": " << c.fragment;
}

// ---- window, tabs and menus --------------------------------------------------------------------

TEST_F(WindowForm, WindowHasItsNameSizeAndFormTitle) {
    // ShiftRegister is also the container that the widget table gives for the top-level widgets.
    EXPECT_EQ(Window().objectName(), QStringLiteral("ShiftRegister"));
    // The size the form resizes the window to. The tests never show the window, so no window
    // manager changes it.
    EXPECT_EQ(Window().size(), QSize(1465, 976));
    EXPECT_EQ(Window().minimumSize(), QSize(1400, 900));
    EXPECT_EQ(Window().maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    EXPECT_EQ(Window().windowTitle(), QStringLiteral("MainWindow"));
    // Pointer equality: the widget named centralwidget must be the one installed as the central
    // widget, not merely some child with that name. The menu bar and status bar below are checked
    // the same way.
    EXPECT_EQ(Window().centralWidget(), Find("centralwidget"));
    EXPECT_EQ(Window().menuBar(), Find("menubar"));
    EXPECT_EQ(Window().statusBar(), Find("statusbar"));
}

TEST_F(WindowForm, TabsComeInOrderWithAnalysisCurrent) {
    const struct {
        const char* page;
        const char* title;
    } tabs[] = {{"tab_ANALYSIS", "Analysis"},
                {"tab_ACQUI", "Acquisition"},
                {"tab_DEVICE", "Device"},
                {"tab_LV", "Low Voltage"},
                {"tab_HV", "High Voltage"}};
    auto* tabWidget = Find<QTabWidget>("tabWidget");
    // An ASSERT, so the loop below reads no title beyond the table.
    ASSERT_EQ(tabWidget->count(), static_cast<int>(std::size(tabs)));
    for (int i = 0; i < tabWidget->count(); ++i) {
        // widget(i) is the page at tab position i, so page order and titles are checked together.
        // Two pages swapped in the form fail at both positions.
        EXPECT_EQ(tabWidget->widget(i)->objectName(), QString::fromLatin1(tabs[i].page));
        EXPECT_EQ(tabWidget->tabText(i), QString::fromLatin1(tabs[i].title));
        EXPECT_TRUE(tabWidget->isTabEnabled(i));
    }
    // Analysis, the first tab, is current when the form is loaded.
    EXPECT_EQ(tabWidget->currentIndex(), 0);
}

TEST_F(WindowForm, MenusListTheirEntriesInOrder) {
    // "-" marks a separator.
    const struct {
        const char* menu;
        const char* title;
        std::vector<const char*> entries;
    } menus[] = {
        {"menuConnect", "Connection", {"actionNew_Connection", "actionDisconnect_device"}},
        {"menuAcquisition", "Acquisition", {"-", "actionHV_Plateau_Tool"}},
        {"menuAnalysis", "Analysis", {"-", "actionOnline_Analysis", "-"}},
        {"menuAbout", "About", {"actionAbout"}},
    };
    // The menu bar's actions are the menu actions of its QMenus, in display order.
    const QList<QAction*> barEntries = Window().menuBar()->actions();
    ASSERT_EQ(barEntries.size(), static_cast<int>(std::size(menus)));
    for (size_t m = 0; m < std::size(menus); ++m) {
        SCOPED_TRACE(menus[m].menu);
        // menu() is nullptr for an action without a submenu, and the ASSERT turns that into a
        // failure for this menu.
        QMenu* menu = barEntries[static_cast<int>(m)]->menu();
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(menu->objectName(), QString::fromLatin1(menus[m].menu));
        EXPECT_EQ(menu->title(), QString::fromLatin1(menus[m].title));
        // Separators are actions too, so they count in the size check and keep their positions.
        // menuAnalysis has three entries, with its one real action in the middle.
        const QList<QAction*> entries = menu->actions();
        ASSERT_EQ(entries.size(), static_cast<int>(menus[m].entries.size()));
        for (int i = 0; i < entries.size(); ++i) {
            // Copied into std::string so that == compares text rather than pointers.
            const std::string expected = menus[m].entries[static_cast<size_t>(i)];
            if (expected == "-")
                EXPECT_TRUE(entries[i]->isSeparator()) << i;
            else
                EXPECT_EQ(entries[i]->objectName().toStdString(), expected);
        }
    }
}

TEST_F(WindowForm, ActionsHaveTheirTextsAndOnlineAnalysisIsAnUncheckedToggle) {
    const struct {
        const char* name;
        const char* text;
        bool checkable;
    } actions[] = {
        {"actionNew_Connection", "Connect device", false},
        {"actionDisconnect_device", "Disconnect device", false},
        {"actionHV_Plateau_Tool", "HV Plateau Tool", false},
        {"actionOnline_Analysis", "Online Analysis", true},
        {"actionAbout", "About", false},
    };
    for (const auto& row : actions) {
        SCOPED_TRACE(row.name);
        // Searched directly as QAction, since Find looks only for widgets.
        auto* action = Window().findChild<QAction*>(QString::fromLatin1(row.name));
        ASSERT_NE(action, nullptr);
        // The owner must be the window itself, not the menu that lists the action.
        EXPECT_EQ(action->parent(), &Window());
        EXPECT_EQ(action->text(), QString::fromLatin1(row.text));
        EXPECT_EQ(action->isCheckable(), row.checkable);
        // isChecked is false for every action, including the checkable actionOnline_Analysis,
        // which starts off.
        EXPECT_FALSE(action->isChecked());
        EXPECT_TRUE(action->isEnabled());
    }
}

} // namespace
