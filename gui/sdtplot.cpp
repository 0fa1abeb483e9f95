#include "sdtplot.h"

#include "ui_sdtplot.h"

#include <QCloseEvent>
#include <qcustomplot.h>

#include <algorithm>

namespace {

QCPGraph* StylePlot(QCustomPlot* plot, const QColor& color) {
    plot->setInteractions(QCP::iRangeZoom);
    plot->xAxis->grid()->setZeroLinePen(Qt::NoPen);
    plot->yAxis->setLabel(QStringLiteral("Rate [cps]"));
    plot->xAxis->setLabel(QStringLiteral("Time [s]"));
    plot->yAxis->setScaleType(QCPAxis::stLinear);
    QCPGraph* graph = plot->addGraph(plot->xAxis, plot->yAxis);
    graph->setPen(QPen(color));
    graph->setLineStyle(QCPGraph::lsStepCenter);
    graph->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssCircle, 3));
    return graph;
}

// The largest of the first `count` values, at least 0; values beyond the vector's end count
// as absent.
double Maximum(const QVector<double>& values, int count) {
    double maximum = 0;
    for (int i = 0; i < std::min(count, values.size()); ++i) {
        if (values[i] > maximum)
            maximum = values[i];
    }
    return maximum;
}

// One plot's points: as many as both vectors hold.
void ShowRates(QCPGraph* graph, const QVector<double>& x, const QVector<double>& values,
               double maximum) {
    const int points = std::min(x.size(), values.size());
    graph->setData(x.mid(0, points), values.mid(0, points));
    QCustomPlot* plot = graph->parentPlot();
    // A zero span (all rates 0, or one run at time 0) is refused by the axis, which keeps its
    // range.
    plot->yAxis->setRange(0, maximum * 0.1 + maximum);
    if (!x.isEmpty())
        plot->xAxis->setRange(0, x.last());
    plot->replot(QCustomPlot::rpQueuedReplot);
}

} // namespace

SDTPlot::SDTPlot(QVector<double> x, QVector<double> S, QVector<double> D, QVector<double> T,
                 QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui_SDTPlot>()) {
    ui->setupUi(this);
    singlesGraph = StylePlot(ui->widget_SPlot, Qt::blue);
    doublesGraph = StylePlot(ui->widget_DPlot, Qt::red);
    triplesGraph = StylePlot(ui->widget_TPlot, Qt::magenta);
    Replot(x, S, D, T);
}

SDTPlot::~SDTPlot() = default;

void SDTPlot::closeEvent(QCloseEvent* event) {
    // Not QDialog's handler: that would reject the dialog.
    Q_UNUSED(event);
}

void SDTPlot::Replot(QVector<double> x, QVector<double> S, QVector<double> D, QVector<double> T) {
    const int runs = x.size();
    ShowRates(singlesGraph, x, S, Maximum(S, runs));
    ShowRates(doublesGraph, x, D, Maximum(D, runs));
    ShowRates(triplesGraph, x, T, Maximum(T, runs));
}
