// The rates window of a multi-run report: singles, doubles and triples rates against the start
// time of each run, in three plots stacked vertically.
#pragma once

#include <QDialog>
#include <QVector>

#include <memory>

class QCPGraph;
class QCloseEvent;
class Ui_SDTPlot;

class SDTPlot : public QDialog {
    Q_OBJECT

  public:
    // `x` holds each run's start time in seconds; S, D and T its rates in counts per second.
    SDTPlot(QVector<double> x, QVector<double> S, QVector<double> D, QVector<double> T,
            QWidget* parent = nullptr);
    ~SDTPlot() override;

    // Public so that the report and the tests can reach the plots.
    std::unique_ptr<Ui_SDTPlot> ui;
    QCPGraph* singlesGraph = nullptr;
    QCPGraph* doublesGraph = nullptr;
    QCPGraph* triplesGraph = nullptr;

  public slots:
    // Only lets the close go ahead: the window is hidden and stays with the main window, which
    // deletes it when the next measurement starts.
    void closeEvent(QCloseEvent* event) override;
    // Replaces the data of the three plots.
    void Replot(QVector<double> x, QVector<double> S, QVector<double> D, QVector<double> T);
};
