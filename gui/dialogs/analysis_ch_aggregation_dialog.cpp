/*
 * Lets the operator choose how the run results' channels are aggregated. The constructor loads the
 * record's mode and group size into its own `mode` and `groupSize` fields, shows them, and only
 * then connects the widgets. From then on each click or combo change updates those fields alone.
 * Ok copies them into the record, except that choosing ALL only clears `aggregatedAnalysis`.
 * Cancel leaves the record as it was. The group-size combo's index i stands for a size of 2^i.
 */
#include "dialogs/analysis_ch_aggregation_dialog.h"

#include "pipeline/runresults.h"
#include "pipeline/systemenums.h"
#include "shiftregister.h"
#include "ui_analysis_ch_aggregation_dialog.h"

#include <cmath>

analysis_ch_aggregation_dialog::analysis_ch_aggregation_dialog(ShiftRegister* parent,
                                                               RunResults* runResults)
    : QDialog(parent), ui(std::make_unique<Ui_analysis_ch_aggregation_dialog>()),
      results(runResults), mode(runResults->aggregationMode),
      groupSize(static_cast<int8_t>(runResults->groupSize)) {
    ui->setupUi(this);

    // The switch has no default: a stored value that matches none of the three modes checks no
    // button and sets no text.
    switch (static_cast<AggregationMode>(mode)) {
    case AggregationMode::INDIVIDUAL:
        Individual_Clicked();
        ui->radioButton_individual->setChecked(true);
        break;
    case AggregationMode::ALL:
        All_Clicked();
        ui->radioButton_all->setChecked(true);
        break;
    case AggregationMode::GROUPED:
        Grouped_Clicked();
        ui->radioButton_grouped->setChecked(true);
        break;
    }
    // This runs after the handlers above set index 0 or 1, so the record's size wins. The index is
    // the size's log2: a size of 4 selects index 2. A size that is not a power of two is truncated
    // down, so 3 gives index 1.
    if (groupSize > 0)
        ui->comboBox_gsize->setCurrentIndex(static_cast<int>(std::log2(groupSize)));

    // Connected only now: the set-up above must not replace the record's group size, which
    // stays until the operator picks another one.
    connect(ui->radioButton_all, &QRadioButton::clicked, this,
            &analysis_ch_aggregation_dialog::All_Clicked);
    connect(ui->radioButton_grouped, &QRadioButton::clicked, this,
            &analysis_ch_aggregation_dialog::Grouped_Clicked);
    connect(ui->radioButton_individual, &QRadioButton::clicked, this,
            &analysis_ch_aggregation_dialog::Individual_Clicked);
    connect(ui->comboBox_gsize, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &analysis_ch_aggregation_dialog::Size_Ghanged);
    connect(ui->pushButton_ok, &QPushButton::clicked, this,
            &analysis_ch_aggregation_dialog::OkClicked);
    connect(ui->pushButton_cancel, &QPushButton::clicked, this,
            &analysis_ch_aggregation_dialog::CancelClicked);
}

analysis_ch_aggregation_dialog::~analysis_ch_aggregation_dialog() = default;

void analysis_ch_aggregation_dialog::All_Clicked() {
    mode = static_cast<uint8_t>(AggregationMode::ALL);
    ui->textEdit->setText(tr("All channels:\ncollected data from all channels will be merged and "
                             "analysed together."));
    // Once the combo is connected, moving it to index 0 also sets `groupSize` to 1 through
    // Size_Ghanged, but only if the index actually changes.
    ui->comboBox_gsize->setCurrentIndex(0);
    ui->comboBox_gsize->setEnabled(false);
    ui->label_3->setEnabled(false);
}

void analysis_ch_aggregation_dialog::Individual_Clicked() {
    mode = static_cast<uint8_t>(AggregationMode::INDIVIDUAL);
    ui->textEdit->setText(tr("Individual channels:\ncollected data from every single channel will "
                             "be analysed separately.\n"));
    // Like All_Clicked, this resets the combo to size 1 and disables it.
    ui->comboBox_gsize->setCurrentIndex(0);
    ui->comboBox_gsize->setEnabled(false);
    ui->label_3->setEnabled(false);
}

void analysis_ch_aggregation_dialog::Grouped_Clicked() {
    mode = static_cast<uint8_t>(AggregationMode::GROUPED);
    ui->textEdit->setText(tr("Grouped channels:\ncollected data will be analysed by grouping "
                             "channels into groups of the selected size.\n"));
    ui->comboBox_gsize->setEnabled(true);
    ui->label_3->setEnabled(true);
    // Grouped always starts at index 1, a size of 2, so a size picked earlier in the dialog is
    // replaced.
    ui->comboBox_gsize->setCurrentIndex(1);
}

// Index 0 gives 1, index 1 gives 2 and index 2 gives 4.
void analysis_ch_aggregation_dialog::Size_Ghanged(int index) {
    groupSize = static_cast<int32_t>(std::pow(2.0, index));
}

// For ALL, the record's `aggregationMode` and `groupSize` keep their old values; only
// `aggregatedAnalysis` changes.
void analysis_ch_aggregation_dialog::OkClicked() {
    if (mode != static_cast<uint8_t>(AggregationMode::ALL)) {
        results->aggregationMode = mode;
        results->aggregatedAnalysis = 1;
        // Narrowed to 8 bits, as the record's field holds it.
        results->groupSize = static_cast<uint8_t>(groupSize);
    } else {
        results->aggregatedAnalysis = 0;
    }
    accept();
}

void analysis_ch_aggregation_dialog::CancelClicked() {
    reject();
}
