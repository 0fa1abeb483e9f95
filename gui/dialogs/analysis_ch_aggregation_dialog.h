// Asks how the channels of a raw data file that holds them all together are to be analysed:
// merged, one by one, or in groups of 2 or 4. Ok writes the choice into the run results that the
// analysis reads; Cancel or closing leaves them untouched and no analysis starts.
#pragma once

#include <QDialog>

#include <cstdint>
#include <memory>

class RunResults;
class ShiftRegister;
class Ui_analysis_ch_aggregation_dialog;

class analysis_ch_aggregation_dialog : public QDialog {
    Q_OBJECT

  public:
    // `results` is the main window's record and must outlive the dialog.
    analysis_ch_aggregation_dialog(ShiftRegister* parent, RunResults* results);
    ~analysis_ch_aggregation_dialog() override;

  private slots:
    void All_Clicked();
    void Individual_Clicked();
    void Grouped_Clicked();
    void Size_Ghanged(int index);

  public slots:
    void OkClicked();
    void CancelClicked();

  private:
    std::unique_ptr<Ui_analysis_ch_aggregation_dialog> ui;
    RunResults* results;
    uint8_t mode;      // AggregationMode chosen so far
    int32_t groupSize; // channels per group chosen so far
};
