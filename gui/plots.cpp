// The plot area of the main window: the time-interval, multiplicity and Rossi-alpha
// distributions, the count-rate strip chart, their zoom and the controls that choose what is
// shown.
#include "shiftregister.h"

#include "device/commandshape.h"
#include "ui_shiftregister.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QRubberBand>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Width of the count-rate strip in seconds: AdvanceRateStrip drops points more than this far
// behind the newest time.
constexpr int kStripSeconds = 300;
constexpr int kTimeUnits = 6; // follow-up time units from 10 ns (1 tick) to 1 ms
// Fill of the legend box, set each time either legend is refilled.
const QColor kLegendBrush(215, 217, 222);

// In unattended mode the time-interval and Rossi-alpha plots draw nothing and, with a device
// connected, cannot be chosen.
bool Unattended(const AcqSettings& settings) {
    return settings.operatingMode == static_cast<uint8_t>(OperatingMode::UNATTENDED);
}

// With a device connected in either of these modes, changing plot type, group or channel loads no
// run data.
bool UnattendedOrList(const AcqSettings& settings) {
    return Unattended(settings) ||
           settings.operatingMode == static_cast<uint8_t>(OperatingMode::LIST);
}

// The histogram block of a 1-based channel or group, or -1 when no block is held for it:
// numbers come from spin boxes and file headers and may name channels the record lacks.
int BlockOf(int groupOrChannel) {
    // Example: 3 gives block 2; 0, the spin boxes' -1 and any number above kGroups give -1.
    return groupOrChannel >= 1 && groupOrChannel <= static_cast<int>(kGroups) ? groupOrChannel - 1
                                                                              : -1;
}

// The `size` bins of one block of a histogram; empty when the block is not there.
template <typename T>
QVector<double> BlockValues(const std::vector<T>& histogram, int block, size_t size) {
    // The block must lie wholly inside the histogram: block 2 of 10-bin blocks needs at least 30
    // entries, so a short or still-empty histogram gives an empty result.
    if (block < 0 || histogram.size() < (static_cast<size_t>(block) + 1) * size)
        return {};
    const auto first = histogram.begin() + static_cast<ptrdiff_t>(block * size);
    QVector<double> values(static_cast<int>(size));
    std::copy(first, first + static_cast<ptrdiff_t>(size), values.begin());
    return values;
}

// The bins from the last empty bin at or before the peak to the first empty bin at or after it;
// without such bins the range reaches the histogram's ends.
QCPRange SpanAroundPeak(const QVector<double>& values, double peakBin) {
    const int bins = values.size();
    if (bins == 0)
        return QCPRange(0, kDeltaTBinsPerGroup);
    // The peak is published by another thread and is counted within one block.
    const int peak = peakBin >= 0 ? static_cast<int>(std::min<double>(peakBin, bins - 1)) : 0;
    // Example: values {0,3,5,2,0,1} with peak 2 give lower 0 and upper 4; a peak of 9 in these six
    // bins is first pulled to bin 5.
    double lower = 0;
    for (int k = peak; k >= 0; --k) {
        if (values[k] == 0) {
            lower = k;
            break;
        }
    }
    double upper = bins;
    for (int k = peak; k < bins; ++k) {
        if (values[k] == 0) {
            upper = k;
            break;
        }
    }
    return QCPRange(lower, upper);
}

// Shows the given plottables and hides every other one of the plot.
void ShowOnly(QCustomPlot* plot, const QList<QCPAbstractPlottable*>& shown, bool legend) {
    // Visibility follows membership in the list, so an empty list hides every plottable; the
    // legend is switched on its own.
    for (int i = 0; i < plot->plottableCount(); ++i)
        plot->plottable(i)->setVisible(shown.contains(plot->plottable(i)));
    plot->legend->setVisible(legend);
}

QList<QCPAbstractPlottable*> RateGraphs(const ShiftRegister& w) {
    return QList<QCPAbstractPlottable*>(w.rateGraphs.begin(), w.rateGraphs.end());
}

// DrawMultiplicity refills only when the legend lacks raGraph's item, so this runs after another
// plot type's legend was shown or when the type is chosen.
void FillMultiplicityLegend(ShiftRegister& w) {
    QCPLegend* legend = w.ui->widget_Plot->legend;
    legend->clearItems();
    legend->setBrush(kLegendBrush);
    w.aGraph->addToLegend(legend);
    w.raGraph->addToLegend(legend);
}

// One item per rate graph, each placed in row 0 at its own column so the channels line up in one
// row.
void FillRateLegend(ShiftRegister& w) {
    QCPLegend* legend = w.ui->widget_Plot->legend;
    legend->clearItems();
    legend->setBrush(kLegendBrush);
    for (int i = 0; i < static_cast<int>(w.rateGraphs.size()); ++i)
        legend->addElement(0, i, new QCPPlottableLegendItem(legend, w.rateGraphs[i]));
}

// Multiplicities are whole numbers: their axis gets whole-number ticks only.
void SetWholeNumberTicks(QCPAxis* axis, bool wholeNumbers) {
    // The cast succeeds only for a fixed ticker; when that already matches the request, the axis
    // keeps its ticker rather than getting a new one at every redraw.
    if (!axis->ticker().dynamicCast<QCPAxisTickerFixed>().isNull() == wholeNumbers)
        return;
    if (wholeNumbers) {
        QSharedPointer<QCPAxisTickerFixed> ticker(new QCPAxisTickerFixed);
        ticker->setTickStep(1);
        // QCustomPlot's ssMultiples lets the step become a whole multiple of 1 when the axis is
        // too wide for a tick at every integer.
        ticker->setScaleStrategy(QCPAxisTickerFixed::ssMultiples);
        axis->setTicker(ticker);
    } else {
        axis->setTicker(QSharedPointer<QCPAxisTicker>(new QCPAxisTicker));
    }
}

void SetItemEnabled(QComboBox* combo, int index, bool enabled) {
    if (auto* model = qobject_cast<QStandardItemModel*>(combo->model())) {
        if (QStandardItem* item = model->item(index))
            item->setEnabled(enabled);
    }
}

void SetSpinBox(QSpinBox* spin, int minimum, int maximum, int value) {
    // The range is set first so that a value outside the old range, such as -1, is not clamped.
    spin->setRange(minimum, maximum);
    spin->setValue(value);
}

// What one redraw step drew and the axis ranges of its two zoom modes.
struct DrawnRanges {
    QCPRange fullX, fullY, autoX, autoY;
};

// Appends the latest rates to the count-rate strip, which keeps the last 300 s.
void AdvanceRateStrip(ShiftRegister& w) {
    // The strip clock only moves while rateClock is valid; its elapsed milliseconds are added as
    // seconds.
    if (w.rateClock.isValid())
        w.stripTime += w.rateClock.elapsed() / 1000.0;
    const auto channelOne = w.rateGraphs[0]->data();
    // Channel 1's oldest point decides for the strip. Example: at stripTime 305 with that point at
    // 2, 303 exceeds 300 and every rate graph drops points before 5.
    if (!channelOne->isEmpty() && w.stripTime - channelOne->constBegin()->key > kStripSeconds) {
        for (QCPGraph* graph : w.rateGraphs)
            graph->data()->removeBefore(w.stripTime - kStripSeconds);
    }
    // Called before the loop so the rates appended below are this step's; DrawCountRates sizes its
    // y axis from maxCountRate.
    w.CalcCountRates(&w.results.maxCountRate);
    // The smallest of the three counts keeps every index in range: a 4-channel device with 8
    // graphs appends to graphs 0 to 3 only.
    const size_t channels = std::min<size_t>(
        {w.liveSession.devInfo.channels, w.rateGraphs.size(), w.results.countRates.size()});
    for (size_t i = 0; i < channels; ++i)
        w.rateGraphs[i]->addData(w.stripTime, w.results.countRates[i]);
}

bool DrawTimeInterval(ShiftRegister& w, DrawnRanges& ranges) {
    if (Unattended(w.settings))
        return false;
    QCustomPlot* plot = w.ui->widget_Plot;
    plot->xAxis->setLabel(QStringLiteral("Follow-up time ") + w.timeUnitText);
    SetWholeNumberTicks(plot->xAxis, false);
    plot->yAxis->setLabel(QStringLiteral("Events"));
    // A chosen channel or group gets its own block only when per-group data can exist: group
    // statistics, aggregated analysis or a live acquisition; otherwise block 0 is shown.
    const bool ownBlock =
        w.plotGroupOrChannel != -1 &&
        (w.results.groupStats || w.results.aggregatedAnalysis || w.liveSession.acquisitionActive);
    // A number BlockOf rejects gives -1 and so an empty block, which clears the graph below.
    const int block = ownBlock ? BlockOf(w.plotGroupOrChannel) : 0;
    const ResultsView& view = w.CurrentResultsView();
    const QVector<double> values = BlockValues(view.deltaTHistogram, block, kDeltaTBinsPerGroup);
    if (values.isEmpty())
        w.timeIntervalGraph->data()->clear();
    else
        w.timeIntervalGraph->setData(w.deltaTKeys, values, true);
    ShowOnly(plot, {w.timeIntervalGraph}, false);

    ranges.fullX = QCPRange(0, kDeltaTBinsPerGroup);
    ranges.fullY = QCPRange(0, std::trunc(w.results.deltaTPeak.load()));
    // The peak bin is counted within the shown block, so the search stays inside it too.
    ranges.autoX = SpanAroundPeak(values, w.results.deltaTPeakBin.load());
    ranges.autoY = ranges.fullY;
    return true;
}

bool DrawMultiplicity(ShiftRegister& w, DrawnRanges& ranges) {
    // A device results file brings its own counting mode and bins.
    const AcqSettings& analysed = w.ResultsSettings();
    if (analysed.countingMode < static_cast<uint32_t>(CountingMode::MULTIPLICITY))
        return false;
    // The device may announce more bins than the histograms hold.
    const size_t bins = std::min<size_t>(analysed.multiplicityBins, kMultiplicityBins);
    // Per-group histograms are used for a chosen channel or group with online group statistics,
    // unattended mode or aggregated analysis; otherwise block 0 of the overall histograms.
    const bool groupHistograms =
        w.plotGroupOrChannel != -1 && ((w.settings.onlineAnalysis && w.results.groupStats) ||
                                       Unattended(w.settings) || w.results.aggregatedAnalysis);
    const ResultsView& view = w.CurrentResultsView();
    QVector<double> ra, a;
    if (groupHistograms) {
        const int block = BlockOf(w.plotGroupOrChannel);
        // mid cuts each block to the announced bin count; an empty block stays empty.
        ra = BlockValues(view.groupHistRA, block, kMultiplicityBins).mid(0, static_cast<int>(bins));
        a = BlockValues(view.groupHistA, block, kMultiplicityBins).mid(0, static_cast<int>(bins));
    } else {
        ra = BlockValues(view.histRA, 0, kMultiplicityBins).mid(0, static_cast<int>(bins));
        a = BlockValues(view.histA, 0, kMultiplicityBins).mid(0, static_cast<int>(bins));
    }
    // The shorter of the two sets the points drawn, so an absent histogram draws nothing instead
    // of being read past its end.
    const int shown = std::min(ra.size(), a.size());
    QVector<double> keys(shown), errorsRA(shown), errorsA(shown);
    int peak = 0;
    for (int k = 0; k < shown; ++k) {
        keys[k] = k;
        // Error bars are square roots of the counts: 100 counts get a bar of 10 each way.
        errorsRA[k] = std::sqrt(ra[k]);
        errorsA[k] = std::sqrt(a[k]);
        // plotYMax only grows here; ClearPlot and PlotTypeChanged set it back to 0. peak is the
        // bin where it last rose in this call, and stays 0 when nothing beat the held maximum.
        for (double value : {ra[k], a[k]}) {
            if (value > w.plotYMax) {
                w.plotYMax = value;
                peak = k;
            }
        }
    }
    ra.resize(shown);
    a.resize(shown);

    QCustomPlot* plot = w.ui->widget_Plot;
    plot->xAxis->setLabel(QStringLiteral("Multiplicity"));
    SetWholeNumberTicks(plot->xAxis, true);
    plot->yAxis->setLabel(QStringLiteral("Counts"));
    w.raGraph->setData(keys, ra, true);
    w.aGraph->setData(keys, a, true);
    w.errorBarsRA->setData(errorsRA);
    w.errorBarsA->setData(errorsA);
    if (!plot->legend->hasItemWithPlottable(w.raGraph))
        FillMultiplicityLegend(w);
    ShowOnly(plot, {w.raGraph, w.aGraph, w.errorBarsRA, w.errorBarsA}, true);

    const double n = static_cast<double>(bins);
    ranges.fullX = QCPRange(0, n);
    ranges.fullY = QCPRange(0, w.plotYMax);
    // Auto zoom runs from the first bin with Reals & Accidentals counts to the first empty
    // Accidentals bin at or after the peak. Example: ra {0,0,4,9,3}, a {0,1,2,5,0}, plotYMax 0
    // give peak 3, lower 2 and upper 4.
    double lower = 0;
    for (int k = 0; k < shown; ++k) {
        if (ra[k] > 0) {
            lower = k;
            break;
        }
    }
    int upper = 0;
    for (int k = peak; k < shown; ++k) {
        if (a[k] == 0) {
            upper = k;
            break;
        }
    }
    // upper 0 means no empty bin was found (an empty bin 0 with peak 0 counts the same), and the
    // range then reaches the full bin count.
    ranges.autoX = QCPRange(lower, upper > 0 ? upper : n);
    ranges.autoY = ranges.fullY;
    return true;
}

bool DrawRossiAlpha(ShiftRegister& w, DrawnRanges& ranges) {
    if (Unattended(w.settings))
        return false;
    // Rossi-alpha shows a block of its own only for aggregated analysis; otherwise block 0.
    const int block = w.plotGroupOrChannel != -1 && w.results.aggregatedAnalysis
                          ? BlockOf(w.plotGroupOrChannel)
                          : 0;
    const ResultsView& view = w.CurrentResultsView();
    const QVector<double> values =
        BlockValues(view.rossiAlphaHistogram, block, kRossiAlphaBinsPerGroup);
    if (!values.isEmpty())
        w.plotYMax = std::max(w.plotYMax, *std::max_element(values.begin(), values.end()));

    QCustomPlot* plot = w.ui->widget_Plot;
    plot->xAxis->setLabel(QStringLiteral("Delta T [") + QChar(0x03BC) + QStringLiteral("s]"));
    SetWholeNumberTicks(plot->xAxis, false);
    plot->yAxis->setLabel(QStringLiteral("Counts"));
    if (values.isEmpty())
        w.rossiAlphaGraph->data()->clear();
    else
        w.rossiAlphaGraph->setData(w.rossiAlphaKeys, values, true);
    ShowOnly(plot, {w.rossiAlphaGraph}, false);

    // Same scale as rossiAlphaKeys: bins times step over 100, so 200 bins at step 50 reach 100.
    ranges.fullX = QCPRange(0, static_cast<double>(w.settings.rossiAlphaBins) *
                                   w.settings.rossiAlphaStep / 100.0);
    ranges.fullY = QCPRange(0, w.plotYMax);
    ranges.autoX = ranges.fullX;
    ranges.autoY = ranges.fullY;
    return true;
}

void DrawCountRates(ShiftRegister& w, DrawnRanges& ranges) {
    QCustomPlot* plot = w.ui->widget_Plot;
    plot->xAxis->setLabel(QStringLiteral("Time since start (s)"));
    SetWholeNumberTicks(plot->xAxis, false);
    plot->yAxis->setLabel(QStringLiteral("Singles rate (cps)"));
    if (!plot->legend->hasItemWithPlottable(w.rateGraphs[0]))
        FillRateLegend(w);
    ShowOnly(plot, RateGraphs(w), true);

    const auto channelOne = w.rateGraphs[0]->data();
    const double oldest = channelOne->isEmpty() ? 0 : channelOne->constBegin()->key;
    const double maxRate = w.results.maxCountRate;
    ranges.fullX = QCPRange(oldest, w.stripTime);
    // Ten percent headroom above the highest rate: 2000 cps gives an axis up to 2200.
    ranges.fullY = QCPRange(0, maxRate * 0.1 + maxRate);
    ranges.autoX = ranges.fullX;
    ranges.autoY = ranges.fullY;
}

} // namespace

void ShiftRegister::InitPlot() {
    QCustomPlot* plot = ui->widget_Plot;
    // A child of the plot, so its geometry shares the coordinates of the mouse positions the press
    // and release handlers use.
    rubberBand = new QRubberBand(QRubberBand::Rectangle, plot);
    QPalette bandPalette = rubberBand->palette();
    bandPalette.setBrush(QPalette::Highlight, QBrush(QColor("#dff6e4")));
    rubberBand->setPalette(bandPalette);

    // Only wheel zoom is on, no drag; rubber-band zoom is done by the mouse handlers below.
    plot->setInteractions(QCP::iRangeZoom);
    plot->setBackground(QBrush(QColor("#e5e4e2")));
    plot->xAxis->grid()->setZeroLinePen(Qt::NoPen);
    plot->yAxis->setLabel(QStringLiteral("Events"));
    plot->xAxis->setLabel(QStringLiteral("Follow-up time [ 10 ns ]"));

    // The legend holds only what the current plot type names; it is filled when a type is shown.
    plot->setAutoAddPlottableToLegend(false);
    auto addGraph = [plot](const QPen& pen, QCPGraph::LineStyle style, bool circles,
                           const QString& name) {
        QCPGraph* graph = plot->addGraph(plot->xAxis, plot->yAxis);
        graph->setPen(pen);
        graph->setLineStyle(style);
        if (circles)
            graph->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssCircle, 5));
        graph->setName(name);
        return graph;
    };
    timeIntervalGraph = addGraph(QPen(Qt::magenta), QCPGraph::lsStepCenter, false, QString());
    raGraph = addGraph(QPen(Qt::red), QCPGraph::lsStepCenter, true,
                       QStringLiteral("Reals & Accidentals"));
    rossiAlphaGraph = addGraph(QPen(Qt::darkGreen), QCPGraph::lsStepCenter, false, QString());
    aGraph = addGraph(QPen(Qt::blue), QCPGraph::lsStepCenter, true, QStringLiteral("Accidentals"));
    // One colour per rate graph: the loop below indexes this array, so rateGraphs must hold at
    // most eight entries.
    const QColor rateColours[8] = {
        QColor(40, 110, 255), QColor(204, 51, 255),  QColor(255, 0, 102), QColor(255, 153, 51),
        QColor(0, 153, 0),    QColor(102, 153, 153), QColor(Qt::black),   QColor(Qt::red)};
    for (size_t i = 0; i < rateGraphs.size(); ++i)
        rateGraphs[i] = addGraph(QPen(rateColours[i]), QCPGraph::lsLine, false,
                                 QStringLiteral("Ch %1").arg(i + 1));

    // Bars tied to a graph take its keys, so DrawMultiplicity hands them only error values, one
    // per graph point.
    auto addErrorBars = [plot](QCPGraph* graph, const QPen& pen) {
        auto* bars = new QCPErrorBars(plot->xAxis, plot->yAxis);
        bars->setAntialiased(false);
        bars->setDataPlottable(graph);
        bars->setPen(pen);
        return bars;
    };
    errorBarsRA = addErrorBars(raGraph, QPen(Qt::red));
    errorBarsA = addErrorBars(aGraph, QPen(Qt::blue));

    deltaTKeys.resize(kDeltaTBinsPerGroup);
    for (int k = 0; k < deltaTKeys.size(); ++k)
        deltaTKeys[k] = k;
    FillRossiAlphaKeys();
    plotXMax = kDeltaTBinsPerGroup;
    ShowOnly(plot, {timeIntervalGraph}, false);

    // The legend gets a row of its own under the axis rect, its items side by side.
    auto* legendRow = new QCPLayoutGrid;
    plot->plotLayout()->addElement(1, 0, legendRow);
    legendRow->setMargins(QMargins(5, 0, 5, 5));
    legendRow->addElement(0, 0, plot->legend);
    // A layout column is no wider than the narrowest maximum in it, and an empty legend is only
    // a few pixels wide: an element beside it that may grow keeps the axis rect at full width.
    legendRow->addElement(0, 1, new QCPLayoutElement(plot));
    // A near-zero stretch lets the spacer take only the width the legend leaves.
    legendRow->setColumnStretchFactor(1, 0.001);
    plot->legend->setFillOrder(QCPLegend::foColumnsFirst);
    plot->plotLayout()->setRowStretchFactor(1, 0.001);
}

void ShiftRegister::FillRossiAlphaKeys() {
    rossiAlphaKeys.clear();
    rossiAlphaKeys.reserve(kRossiAlphaBinsPerGroup);
    for (uint32_t k = 0; k < kRossiAlphaBinsPerGroup; ++k)
        rossiAlphaKeys.append(static_cast<double>(settings.rossiAlphaStep) * k / 100.0);
}

void ShiftRegister::UpdatePlot() {
    QCustomPlot* plot = ui->widget_Plot;
    // The strip advances before any drawing, while bit 0 of the acquisition status is set,
    // whichever plot type is shown, so rates keep accumulating while another plot is on screen.
    if (deviceConnected && (liveSession.acquisitionStatus & 1u))
        AdvanceRateStrip(*this);

    DrawnRanges ranges;
    // A draw step that returns false leaves the plot, its ranges and its last replot untouched.
    switch (plotType) {
    case PLOT_TIME_INTERVAL:
        if (!DrawTimeInterval(*this, ranges))
            return;
        break;
    case PLOT_MULTIPLICITY:
        if (!DrawMultiplicity(*this, ranges))
            return;
        break;
    case PLOT_ROSSI_ALPHA:
        if (!DrawRossiAlpha(*this, ranges))
            return;
        break;
    case PLOT_COUNT_RATES:
        DrawCountRates(*this, ranges);
        break;
    default:
        return;
    }
    // In manual zoom neither branch runs and the axes stay where the operator left them.
    if (zoomMode == ZOOM_FULL_SCALE) {
        plot->xAxis->setRange(ranges.fullX);
        plot->yAxis->setRange(ranges.fullY);
    } else if (zoomMode == ZOOM_AUTO) {
        plot->xAxis->setRange(ranges.autoX);
        plot->yAxis->setRange(ranges.autoY);
    }
    plot->replot(QCustomPlot::rpQueuedReplot);
}

void ShiftRegister::UpdatePlotControls() {
    // PlotRunChanged and SelectGroupOrChannel return at once while updatingWidgets is set, so the
    // values set below load no run data.
    RaisedFlag update(updatingWidgets);
    Ui_ShiftRegister& form = *ui;
    form.comboBox_plotType->setEnabled(true);
    form.radioButton_autozoom->setEnabled(true);
    form.radioButton_zoom_manual->setEnabled(true);
    form.comboBox_Run_plot->setEnabled(!analysisRunning);
    if (deviceConnected && Unattended(settings)) {
        form.comboBox_Run_plot->setEnabled(false);
        for (int type : {PLOT_TIME_INTERVAL, PLOT_ROSSI_ALPHA})
            SetItemEnabled(form.comboBox_plotType, type, false);
        for (int type : {PLOT_MULTIPLICITY, PLOT_COUNT_RATES})
            SetItemEnabled(form.comboBox_plotType, type, true);
    }

    // The channel or group spin box can be enabled only when per-channel data exist: online
    // analysis, unattended mode or aggregated analysis.
    const bool selectable =
        settings.onlineAnalysis || Unattended(settings) || results.aggregatedAnalysis;
    // The mode comes from the loaded results; a value outside the three modes changes neither spin
    // box nor the selection.
    switch (static_cast<AggregationMode>(results.aggregationMode)) {
    case AggregationMode::ALL:
        for (QWidget* widget :
             {static_cast<QWidget*>(form.label_plot_ch), static_cast<QWidget*>(form.label_plot_gr),
              static_cast<QWidget*>(form.spinBox_Ch_plot),
              static_cast<QWidget*>(form.spinBox_Gr_plot)})
            widget->setEnabled(false);
        plotGroupOrChannel = -1;
        SetSpinBox(form.spinBox_Ch_plot, -1, 8, -1);
        SetSpinBox(form.spinBox_Gr_plot, -1, 4, -1);
        break;
    case AggregationMode::INDIVIDUAL:
    case AggregationMode::GROUPED: {
        const bool grouped =
            results.aggregationMode == static_cast<uint8_t>(AggregationMode::GROUPED);
        form.label_plot_ch->setEnabled(!grouped && selectable);
        form.spinBox_Ch_plot->setEnabled(!grouped && selectable);
        form.label_plot_gr->setEnabled(grouped && selectable);
        form.spinBox_Gr_plot->setEnabled(grouped && selectable);
        // The file's group or channel when it is 1 or more, else 1. Example: grouped with
        // fileGroupChannel 3 sets the group spin box to 3 and the channel one to 1.
        plotGroupOrChannel = results.fileGroupChannel >= 1 ? results.fileGroupChannel : 1;
        SetSpinBox(form.spinBox_Ch_plot, 1, 8, grouped ? 1 : plotGroupOrChannel);
        SetSpinBox(form.spinBox_Gr_plot, 1, 4, grouped ? plotGroupOrChannel : 1);
        break;
    }
    }

    QCustomPlot* plot = form.widget_Plot;
    switch (plotType) {
    case PLOT_TIME_INTERVAL:
        plotXMax = kDeltaTBinsPerGroup;
        if (!settings.saveDeltaTResults)
            form.comboBox_Run_plot->setEnabled(false);
        ShowOnly(plot, {timeIntervalGraph}, false);
        break;
    case PLOT_MULTIPLICITY:
        plotXMax = ResultsSettings().multiplicityBins;
        ShowOnly(plot, {raGraph, aGraph, errorBarsRA, errorBarsA}, true);
        FillMultiplicityLegend(*this);
        break;
    case PLOT_ROSSI_ALPHA:
        plotXMax = static_cast<double>(settings.rossiAlphaBins) * settings.rossiAlphaStep / 100.0;
        // With online analysis the Rossi-alpha plot shows the whole histogram only: both spin
        // boxes read -1 and are locked.
        if (settings.onlineAnalysis) {
            SetSpinBox(form.spinBox_Ch_plot, -1, 8, -1);
            SetSpinBox(form.spinBox_Gr_plot, -1, 4, -1);
            form.spinBox_Ch_plot->setEnabled(false);
            form.spinBox_Gr_plot->setEnabled(false);
        }
        ShowOnly(plot, {rossiAlphaGraph}, false);
        break;
    case PLOT_COUNT_RATES:
        // The strip runs as long as the acquisition: no right-hand limit.
        plotXMax = std::numeric_limits<double>::max();
        plotGroupOrChannel = 1;
        FillRateLegend(*this);
        ShowOnly(plot, RateGraphs(*this), true);
        form.radioButton_full_scale->setChecked(true);
        form.radioButton_autozoom->setEnabled(false);
        form.radioButton_zoom_manual->setEnabled(false);
        zoomMode = ZOOM_FULL_SCALE;
        if (!statusTimer->isActive())
            UpdatePlot();
        break;
    default:
        break;
    }
}

void ShiftRegister::ResetPlotControlsOnline() {
    RaisedFlag update(updatingWidgets);
    Ui_ShiftRegister& form = *ui;
    if (plotType == PLOT_MULTIPLICITY || plotType == PLOT_ROSSI_ALPHA) {
        plotType = PLOT_TIME_INTERVAL;
        // The time-interval plot's own limit, so that the previous type's does not cut it.
        plotXMax = kDeltaTBinsPerGroup;
        const QSignalBlocker blocker(form.comboBox_plotType);
        form.comboBox_plotType->setCurrentIndex(PLOT_TIME_INTERVAL);
    }
    form.comboBox_plotType->setEnabled(true);
    for (int type = PLOT_TIME_INTERVAL; type <= PLOT_COUNT_RATES; ++type)
        SetItemEnabled(form.comboBox_plotType, type,
                       type == PLOT_TIME_INTERVAL || type == PLOT_COUNT_RATES);
    form.comboBox_Run_plot->clear();
    form.comboBox_Run_plot->setEnabled(false);

    // Here the device settings' aggregation mode decides, not the loaded results'; each mode
    // resets both spin boxes and enables at most the matching one.
    switch (static_cast<AggregationMode>(settings.aggregationMode)) {
    case AggregationMode::INDIVIDUAL:
    case AggregationMode::GROUPED: {
        const bool grouped =
            settings.aggregationMode == static_cast<uint8_t>(AggregationMode::GROUPED);
        SetSpinBox(form.spinBox_Ch_plot, 1, 8, 1);
        SetSpinBox(form.spinBox_Gr_plot, 1, 4, 1);
        form.spinBox_Ch_plot->setEnabled(!grouped);
        form.spinBox_Gr_plot->setEnabled(grouped);
        break;
    }
    case AggregationMode::ALL:
        SetSpinBox(form.spinBox_Ch_plot, -1, 8, -1);
        SetSpinBox(form.spinBox_Gr_plot, -1, 4, -1);
        form.spinBox_Ch_plot->setEnabled(false);
        form.spinBox_Gr_plot->setEnabled(false);
        break;
    }
}

void ShiftRegister::FillRunCombo(int runs) {
    RaisedFlag update(updatingWidgets);
    // Clearing and refilling move the current index; updatingWidgets keeps PlotRunChanged from
    // loading a run for each move. Items read Run 0 up to Run runs-1, with the run number as their
    // data; zero or fewer runs leave the combo empty.
    ui->comboBox_Run_plot->clear();
    for (int run = 0; run < runs; ++run)
        ui->comboBox_Run_plot->addItem(QStringLiteral("Run %1").arg(run), run);
}

void ShiftRegister::ClearPlot() {
    QCustomPlot* plot = ui->widget_Plot;
    // Every graph and both error bar sets are emptied and hidden; plotYMax returns to 0 so the
    // next multiplicity or Rossi-alpha draw sizes its y axis from fresh data.
    for (QCPGraph* graph : {timeIntervalGraph, raGraph, rossiAlphaGraph, aGraph})
        graph->data()->clear();
    for (QCPGraph* graph : rateGraphs)
        graph->data()->clear();
    errorBarsRA->data()->clear();
    errorBarsA->data()->clear();
    ShowOnly(plot, {}, false);
    plot->replot(QCustomPlot::rpQueuedReplot);
    plotYMax = 0;
}

void ShiftRegister::PlotTypeChanged(int type) {
    // Order matters: controls are updated first, setting plotXMax and plotGroupOrChannel, and the
    // run data are then loaded for that selection before the redraw.
    plotType = type;
    ShowOnly(ui->widget_Plot, {}, false);
    plotYMax = 0;
    UpdatePlotControls();
    if (!(deviceConnected && UnattendedOrList(settings)))
        LoadRunData(plotRun, plotGroupOrChannel);
    if (!statusTimer->isActive())
        UpdatePlot();
}

void ShiftRegister::PlotRunChanged(int NRun) {
    if (updatingWidgets)
        return;
    // A nonzero result from LoadRunData puts the combo back to the run still shown, with
    // updatingWidgets raised so this slot is not run again; plotRun changes only on success.
    if (LoadRunData(NRun, plotGroupOrChannel) != 0) {
        RaisedFlag update(updatingWidgets);
        ui->comboBox_Run_plot->setCurrentIndex(plotRun);
        return;
    }
    plotRun = NRun;
    UpdatePlot();
}

namespace {

// A new channel or group from its spin box: read it back, or put the spin box back.
void SelectGroupOrChannel(ShiftRegister& w, QSpinBox* spin, int groupOrChannel) {
    // Changes on a disabled spin box or while widgets are being filled come from code, not the
    // operator, and are ignored.
    if (!spin->isEnabled() || w.updatingWidgets)
        return;
    if (w.deviceConnected && UnattendedOrList(w.settings)) {
        w.plotGroupOrChannel = groupOrChannel;
        return;
    }
    if (w.LoadRunData(w.plotRun, groupOrChannel) != 0) {
        RaisedFlag update(w.updatingWidgets);
        spin->setValue(w.plotGroupOrChannel);
        return;
    }
    w.plotGroupOrChannel = groupOrChannel;
    w.UpdatePlot();
}

} // namespace

void ShiftRegister::PlotGroupChanged(int group) {
    SelectGroupOrChannel(*this, ui->spinBox_Gr_plot, group);
}

void ShiftRegister::PlotChChanged(int ch) {
    SelectGroupOrChannel(*this, ui->spinBox_Ch_plot, ch);
}

void ShiftRegister::PlotDTUnitChanged(int unit) {
    // Unit index i stands for a bin width of 10 to the power i ticks: index 2 gives 100.
    if (unit < 0 || unit >= kTimeUnits)
        return;
    if (WorkersRunning()) {
        // A running analysis fills its histogram with the bin width it started with.
        int inUse = 0;
        // The combo goes back to the smallest index whose width reaches deltaTBin, at most 5:
        // deltaTBin 50 gives index 2, since 10 is below 50 and 100 is not.
        while (inUse < kTimeUnits - 1 &&
               static_cast<uint32_t>(std::pow(10.0, inUse)) < settings.deltaTBin)
            ++inUse;
        const QSignalBlocker blocker(ui->comboBox_T_unit);
        ui->comboBox_T_unit->setCurrentIndex(inUse);
        return;
    }
    settings.deltaTBin = static_cast<uint32_t>(std::pow(10.0, unit));
    timeUnitText = QStringLiteral("[ ") + ui->comboBox_T_unit->currentText() + QStringLiteral(" ]");
}

namespace {

// The new mode takes effect at the next UpdatePlot, made here at once when statusTimer is not
// running.
void SelectZoom(ShiftRegister& w, int mode) {
    w.zoomMode = mode;
    if (!w.statusTimer->isActive())
        w.UpdatePlot();
}

} // namespace

void ShiftRegister::ZoomNoneToggled(bool active) {
    if (active)
        SelectZoom(*this, ZOOM_FULL_SCALE);
}

void ShiftRegister::ZoomAutoToggled(bool active) {
    if (active)
        SelectZoom(*this, ZOOM_AUTO);
}

void ShiftRegister::ZoomManualToggled(bool active) {
    if (active)
        SelectZoom(*this, ZOOM_MANUAL);
}

void ShiftRegister::onXRangeChanged(QCPRange range) {
    // Example: a wheel zoom out to -20..1200 with plotXMax 1024 becomes 0..1024.
    if (range.lower < 0)
        range.lower = 0;
    if (range.upper > plotXMax)
        range.upper = plotXMax;
    ui->widget_Plot->xAxis->setRange(range);
}

void ShiftRegister::onYRangeChanged(QCPRange range) {
    if (range.lower < 0)
        range.lower = 0;
    ui->widget_Plot->yAxis->setRange(range);
}

void ShiftRegister::onMousePress(QMouseEvent* event) {
    // Ctrl+press starts a rubber-band frame and switches to manual zoom so UpdatePlot stops
    // resetting the axes; the count-rate plot has no manual zoom.
    if (plotType == PLOT_COUNT_RATES || !(event->modifiers() & Qt::ControlModifier))
        return;
    ui->radioButton_zoom_manual->setChecked(true);
    zoomMode = ZOOM_MANUAL;
    rubberOrigin = event->localPos().toPoint();
    rubberBand->setGeometry(QRect(rubberOrigin, QSize()));
    rubberBand->show();
}

void ShiftRegister::onMouseMove(QMouseEvent* event) {
    if (!(event->modifiers() & Qt::ControlModifier) || !rubberBand->isVisible())
        return;
    rubberBand->setGeometry(QRect(rubberOrigin, event->pos()).normalized());
}

void ShiftRegister::onMouseRelease(QMouseEvent*) {
    if (!rubberBand->isVisible())
        return;
    QCustomPlot* plot = ui->widget_Plot;
    const QRect frame = rubberBand->geometry();
    rubberBand->hide();
    // A Ctrl+click without a drag frames nothing to zoom to.
    if (frame.width() > 1 && frame.height() > 1) {
        // The frame's pixel edges become axis coordinates; the top pixel edge maps to the larger y
        // value.
        plot->xAxis->setRange(plot->xAxis->pixelToCoord(frame.left()),
                              plot->xAxis->pixelToCoord(frame.right()));
        plot->yAxis->setRange(plot->yAxis->pixelToCoord(frame.top()),
                              plot->yAxis->pixelToCoord(frame.bottom()));
    }
    plot->replot(QCustomPlot::rpQueuedReplot);
}

void ShiftRegister::onMouseDoubleClick(QMouseEvent*) {
    // Double click returns to full scale; the axes change at the next UpdatePlot, not here.
    if (plotType == PLOT_COUNT_RATES)
        return;
    ui->radioButton_full_scale->setChecked(true);
    zoomMode = ZOOM_FULL_SCALE;
}

void ShiftRegister::UpdateTotalNRuns() {
    const int runs = static_cast<int>(results.runsDone.load());
    FillRunCombo(runs);
    QComboBox* combo = ui->comboBox_Run_plot;
    // Without extra data saved and without online analysis the combo is locked on the last run: 5
    // runs show Run 4. Otherwise it starts at run 0 and stays selectable.
    if (!ui->checkBox_SaveExtraData->isChecked() && !settings.onlineAnalysis) {
        combo->setEnabled(false);
        combo->setCurrentIndex(runs > 0 ? runs - 1 : 0);
    } else {
        combo->setEnabled(true);
        combo->setCurrentIndex(0);
    }
    QCoreApplication::processEvents();
}
