// The channel-aggregation dialog headless: its form, what it shows for the record it opens on,
// and what the operator's choices write into the record on Ok, Cancel or closing.
#include "dialogs/analysis_ch_aggregation_dialog.h"
#include "pipeline/runresults.h"
#include "support/windowfixture.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QTextEdit>

#include <vector>

namespace {

// Each mode's help text, compared exactly, including the trailing newline that two of them end
// with.
const QString kAllHelp =
    "All channels:\ncollected data from all channels will be merged and analysed together.";
const QString kIndividualHelp =
    "Individual channels:\ncollected data from every single channel will be analysed separately.\n";
const QString kGroupedHelp = "Grouped channels:\ncollected data will be analysed by grouping "
                             "channels into groups of the selected size.\n";

// Finds a child by the object name from the dialog's form. EXPECT_NE reports a missing name
// without ending the test.
template <typename T> T* Child(QWidget* dialog, const char* name) {
    T* child = dialog->findChild<T*>(name);
    EXPECT_NE(child, nullptr) << name;
    return child;
}

// What the record holds of the choice.
struct Choice {
    // mode 0, 1 and 2 map to the All, Individual and Grouped buttons in the cases below;
    // aggregated is what Ok writes.
    uint8_t mode;
    uint8_t groupSize;
    uint8_t aggregated;
};

// With operator== and PrintTo, EXPECT_EQ can compare Choice values and print them when they
// differ.
bool operator==(const Choice& a, const Choice& b) {
    return a.mode == b.mode && a.groupSize == b.groupSize && a.aggregated == b.aggregated;
}

void PrintTo(const Choice& c, std::ostream* out) {
    *out << "{mode " << int(c.mode) << ", size " << int(c.groupSize) << ", aggregated "
         << int(c.aggregated) << "}";
}

Choice ChoiceOf(const RunResults& results) {
    return {results.aggregationMode, results.groupSize, results.aggregatedAnalysis};
}

// All three fields are written, so a case starts from its own record even though the record is
// shared.
void SetChoice(RunResults& results, const Choice& choice) {
    results.aggregationMode = choice.mode;
    results.groupSize = choice.groupSize;
    results.aggregatedAnalysis = choice.aggregated;
}

// The size acts follow the combo's item order, so act - Size1x1 is the item index: Size4x4 gives
// 2, which is "4x4".
enum Act { All, Individual, Grouped, Size1x1, Size2x2, Size4x4, Ok, Cancel, Close };

void Perform(QDialog* dialog, Act act) {
    switch (act) {
    case All:
        Child<QRadioButton>(dialog, "radioButton_all")->click();
        break;
    case Individual:
        Child<QRadioButton>(dialog, "radioButton_individual")->click();
        break;
    case Grouped:
        Child<QRadioButton>(dialog, "radioButton_grouped")->click();
        break;
    case Size1x1:
    case Size2x2:
    case Size4x4:
        Child<QComboBox>(dialog, "comboBox_gsize")->setCurrentIndex(act - Size1x1);
        break;
    case Ok:
        Child<QPushButton>(dialog, "pushButton_ok")->click();
        break;
    case Cancel:
        Child<QPushButton>(dialog, "pushButton_cancel")->click();
        break;
    case Close:
        // A dialog closed by its window frame: only a shown one is rejected by closing.
        dialog->show();
        // Closing the shown dialog goes through its close handling, as a click on the window frame
        // would.
        dialog->close();
        break;
    }
}

// The fixture's prompts member lets a test act on a dialog while it is open.
class AggregationDialogTest : public WindowTest {};

TEST_F(AggregationDialogTest, FormHasItsWidgetsTextsAndLayout) {
    RunResults results;
    analysis_ch_aggregation_dialog dialog(nullptr, &results);
    EXPECT_EQ(dialog.objectName(), "analysis_ch_aggregation_dialog");
    EXPECT_EQ(dialog.windowTitle(), "Analysis settings");
    EXPECT_EQ(dialog.size(), QSize(460, 354));

    auto* label = Child<QLabel>(&dialog, "label");
    auto* label2 = Child<QLabel>(&dialog, "label_2");
    EXPECT_EQ(label->text(), "Selected file contains data from more than one channel,");
    EXPECT_EQ(label2->text(), " choose how to analyse them");
    for (QLabel* bold : {label, label2}) {
        EXPECT_TRUE(bold->font().bold());
        EXPECT_EQ(bold->alignment(), Qt::AlignCenter);
    }
    EXPECT_EQ(Child<QGroupBox>(&dialog, "groupBox")->title(), "Channels aggregation for analysis");
    EXPECT_EQ(Child<QRadioButton>(&dialog, "radioButton_all")->text(), "All channels together");
    EXPECT_EQ(Child<QRadioButton>(&dialog, "radioButton_individual")->text(),
              "Individual channels");
    EXPECT_EQ(Child<QRadioButton>(&dialog, "radioButton_grouped")->text(), "Grouped channels");
    EXPECT_EQ(Child<QLabel>(&dialog, "label_3")->text(), "Grouping");
    auto* combo = Child<QComboBox>(&dialog, "comboBox_gsize");
    ASSERT_EQ(combo->count(), 3);
    EXPECT_EQ(combo->itemText(0), "disabled");
    EXPECT_EQ(combo->itemText(1), "2x2");
    EXPECT_EQ(combo->itemText(2), "4x4");
    EXPECT_EQ(combo->sizeAdjustPolicy(), QComboBox::AdjustToContents);
    auto* help = Child<QTextEdit>(&dialog, "textEdit");
    EXPECT_TRUE(help->isReadOnly());
    EXPECT_FALSE(help->isEnabled());
    EXPECT_EQ(Child<QPushButton>(&dialog, "pushButton_ok")->text(), "Ok");
    EXPECT_EQ(Child<QPushButton>(&dialog, "pushButton_cancel")->text(), "Cancel");

    for (const char* name :
         {"verticalLayout", "verticalLayout_2", "verticalLayout_3", "verticalLayout_4",
          "horizontalLayout_3", "horizontalLayout_4", "horizontalLayout_5", "horizontalLayout_6"})
        EXPECT_NE(dialog.findChild<QLayout*>(name), nullptr) << name;
    auto* top = qobject_cast<QVBoxLayout*>(dialog.layout());
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->objectName(), "verticalLayout_5");
    // Labels, two spacers, the group box, the help text, the buttons; stretch on the first
    // spacer, the group box and the buttons.
    ASSERT_EQ(top->count(), 6);
    EXPECT_NE(top->itemAt(1)->spacerItem(), nullptr);
    EXPECT_NE(top->itemAt(2)->spacerItem(), nullptr);
    EXPECT_EQ(top->itemAt(3)->widget(), Child<QGroupBox>(&dialog, "groupBox"));
    const int stretch[] = {0, 1, 0, 1, 0, 1};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(top->stretch(i), stretch[i]) << i;
}

// What the dialog shows when it opens on a record.
TEST_F(AggregationDialogTest, OpensOnTheRecordsChoice) {
    struct Case {
        const char* name;
        Choice record;
        const char* checked;
        int comboIndex;
        bool comboEnabled;
        QString help;
    };
    // The record's size picks the combo item: size 4 gives index 2. Size 3, which has no item,
    // gives index 1, the 2x2 of the power of two below it. An unknown mode 7 leaves the form as
    // designed: All checked, the combo off and no help text.
    const Case cases[] = {
        {"ALL, size 1", {0, 1, 0}, "radioButton_all", 0, false, kAllHelp},
        {"INDIVIDUAL", {1, 1, 0}, "radioButton_individual", 0, false, kIndividualHelp},
        {"GROUPED 4", {2, 4, 0}, "radioButton_grouped", 2, true, kGroupedHelp},
        {"GROUPED 2", {2, 2, 0}, "radioButton_grouped", 1, true, kGroupedHelp},
        {"GROUPED 3: index of the power of two below",
         {2, 3, 0},
         "radioButton_grouped",
         1,
         true,
         kGroupedHelp},
        {"unknown mode: the form as designed", {7, 1, 0}, "radioButton_all", 0, false, QString()},
    };
    // One record for all cases, each setting the whole choice: a record's histograms take far
    // longer to make than a dialog.
    RunResults results;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetChoice(results, c.record);
        analysis_ch_aggregation_dialog dialog(nullptr, &results);
        EXPECT_TRUE(Child<QRadioButton>(&dialog, c.checked)->isChecked());
        auto* combo = Child<QComboBox>(&dialog, "comboBox_gsize");
        EXPECT_EQ(combo->currentIndex(), c.comboIndex);
        EXPECT_EQ(combo->isEnabled(), c.comboEnabled);
        EXPECT_EQ(Child<QLabel>(&dialog, "label_3")->isEnabled(), c.comboEnabled);
        EXPECT_EQ(Child<QTextEdit>(&dialog, "textEdit")->toPlainText(), c.help);
        // Opening the dialog only reads the record.
        EXPECT_EQ(ChoiceOf(results), c.record) << "opening changes nothing";
    }
}

// The operator's clicks, then Ok, Cancel or closing, and what the record holds afterwards.
TEST_F(AggregationDialogTest, ChoicesReachTheRecordOnlyOnOk) {
    struct Case {
        const char* name;
        Choice record;
        std::vector<Act> acts;
        int result;
        Choice after;
    };
    const int accepted = QDialog::Accepted, rejected = QDialog::Rejected;
    // Ok with All writes aggregated 0 and leaves mode and size as they were, as {0, 4, 0} shows.
    // Grouped with the combo untouched writes 2x2, except that a record size of 3 stays until the
    // combo changes. Individual writes size 1. Cancel and closing write nothing.
    const Case cases[] = {
        {"ALL kept: not aggregated", {0, 1, 1}, {Ok}, accepted, {0, 1, 0}},
        {"Grouped alone: 2x2", {0, 1, 0}, {Grouped, Ok}, accepted, {2, 2, 1}},
        {"Grouped, 4x4", {0, 1, 0}, {Grouped, Size4x4, Ok}, accepted, {2, 4, 1}},
        {"Grouped then Individual: size 1",
         {0, 1, 0},
         {Grouped, Individual, Ok},
         accepted,
         {1, 1, 1}},
        {"Individual", {0, 1, 0}, {Individual, Ok}, accepted, {1, 1, 1}},
        {"Individual then All: mode and size of the record stay",
         {0, 4, 0},
         {Individual, All, Ok},
         accepted,
         {0, 4, 0}},
        {"size 3 of the record kept", {2, 3, 0}, {Ok}, accepted, {2, 3, 1}},
        {"size 3 kept when Grouped leaves the combo where it is",
         {2, 3, 0},
         {Grouped, Ok},
         accepted,
         {2, 3, 1}},
        {"size 3 replaced once the combo changes", {2, 3, 0}, {Size4x4, Ok}, accepted, {2, 4, 1}},
        {"size 3 replaced by 2x2 after a round trip",
         {2, 3, 0},
         {Size4x4, Size2x2, Ok},
         accepted,
         {2, 2, 1}},
        {"Cancel after choosing", {0, 1, 0}, {Grouped, Size4x4, Cancel}, rejected, {0, 1, 0}},
        {"Cancel keeps an aggregated record", {2, 3, 1}, {Individual, Cancel}, rejected, {2, 3, 1}},
        {"closed by the window frame", {0, 1, 0}, {Individual, Close}, rejected, {0, 1, 0}},
    };
    // One record for all cases, each setting the whole choice: a record's histograms take far
    // longer to make than a dialog.
    RunResults results;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetChoice(results, c.record);
        analysis_ch_aggregation_dialog dialog(nullptr, &results);
        // The -1 stays if the prompt never calls back, so the check on the result fails.
        int result = -1;
        // Runs while the dialog is open inside Exec. The result is read after the acts, when Ok,
        // Cancel or closing has set it.
        prompts.whileDialogOpen = [&](QDialog* open) {
            for (Act act : c.acts)
                Perform(open, act);
            result = open->result();
        };
        // Exec opens the dialog through the current prompts, so the case's acts run before it
        // returns.
        OperatorPrompts::Current().Exec(&dialog);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(ChoiceOf(results), c.after);
    }
}

} // namespace
