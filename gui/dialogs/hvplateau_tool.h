// The HV plateau tool window: the operator edits the plateau parameters, starts and aborts the
// measurement, watches the monitored voltage and sees each channel's count rate against the
// voltage. The measurement itself runs in the main window; the two talk only by signals.
#pragma once

#include "pipeline/acqsettings.h"

#include <QVector>
#include <QWidget>

#include <memory>

class QCPGraph;
class QCloseEvent;
class QMouseEvent;
class Ui_HVPlateau_Tool;

class HVPlateau_Tool : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kChannels = 8;

    // `plateauSettings` is the main window's record and must outlive the window.
    HVPlateau_Tool(QWidget* parent, HVPlateauSettings* plateauSettings);
    ~HVPlateau_Tool() override;

  signals:
    void Start_HVPlateau();
    void Stop_HVPlateau();
    void NewVSet(int vset);
    void Disable_HVPlateau();
    void NewVStart(int value);
    void NewVStop(int value);
    void NewVStep(int value);
    void NewMTime(int value);
    void NewWait(int value);
    void NewMask(uint mask);

  public slots:
    void ShowUp(bool enable_auto);
    // `npoints` is the point's 0-based index, `new_data` the 8 channel rates.
    void ReplotData(int npoints, double* new_data);
    void ShowVMonValue(double value);
    void onMouseDoubleClick(QMouseEvent* event);
    void VStartChanged(int value);
    void VStopChanged(int value);
    void VStepChanged(int value);
    void MTimeChanged(int value);
    void WaitChanged(int value);
    void MaskChanged();
    void Start();
    void Abort();
    // The main window ended the plateau by itself (a voltage that did not settle).
    void MeasurementStopped();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void ClearPlot();
    void ShowChannelMask();
    void SetRunning(bool running);

    std::unique_ptr<Ui_HVPlateau_Tool> ui;
    HVPlateauSettings* plateauSettings;
    QCPGraph* graphs[kChannels] = {};
    QVector<double> voltages;
    QVector<double> rateValues[kChannels];
    double maxRate = 100.0;
    int plannedLast = 0;
    int pointsDone = 0;
};
