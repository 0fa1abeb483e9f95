// The main window's plot area headless: what each plot type draws and its axis ranges by zoom
// mode, the count-rate strip, the range limits, rubber-band zoom, the plot controls, and plots
// of channels, groups and bins the histograms do not hold.
#include "pipeline/analysis_thread.h"
#include "pipeline/ringbuffer.h"
#include "shiftregister.h"
#include "support/graphpoints.h"
#include "support/windowfixture.h"
#include "ui_shiftregister.h"

#include <QRubberBand>
#include <QStandardItemModel>
#include <QThread>

#include <cmath>
#include <functional>

namespace {

// Greek small mu (U+03BC), joined into the expected axis labels that show microseconds so they
// match the window's text character for character.
const QChar kMu(0x03BC);

// The enum values cast once to uint8_t, so the parameter structs and the result and settings
// fields can take them directly without a cast at each use.
constexpr uint8_t kAll = static_cast<uint8_t>(AggregationMode::ALL);
constexpr uint8_t kIndividual = static_cast<uint8_t>(AggregationMode::INDIVIDUAL);
constexpr uint8_t kGrouped = static_cast<uint8_t>(AggregationMode::GROUPED);
constexpr uint8_t kAttended = static_cast<uint8_t>(OperatingMode::ATTENDED);
constexpr uint8_t kUnattended = static_cast<uint8_t>(OperatingMode::UNATTENDED);

// Writes `value` into bins [from, to) with no bounds check, so callers keep `to` within the
// histogram's size; the block offsets in the helpers below are computed with this in mind.
void Fill(std::vector<double>& histogram, size_t from, size_t to, double value) {
    std::fill(histogram.begin() + from, histogram.begin() + to, value);
}

// A combo box disables single entries through its model's items, so this reads the flag there; it
// relies on the combo keeping its default QStandardItemModel, for which qobject_cast would
// otherwise give null.
bool ItemEnabled(QComboBox* combo, int index) {
    return qobject_cast<QStandardItemModel*>(combo->model())->item(index)->isEnabled();
}

// Each test gets a fresh window. `ui` points into the window's own form, so it stays valid only
// while `w` lives; `w` is declared before `ui`, so it is built first and `ui` can be read from it
// in the initialiser list.
class PlotTest : public WindowTest {
  protected:
    PlotTest() : w(std::make_unique<ShiftRegister>()), ui(w->ui.get()) {}

    QCustomPlot* Plot() const { return ui->widget_Plot; }
    QCPRange XRange() const { return Plot()->xAxis->range(); }
    QCPRange YRange() const { return Plot()->yAxis->range(); }

    // Redraws that `action` asks for; they must all be queued, none drawn at once.
    int Replots(const std::function<void()>& action) {
        // Flushes work left by the setup, so a replot queued before `action` is not counted
        // against it.
        QCoreApplication::processEvents();
        int count = 0;
        const auto connection =
            QObject::connect(Plot(), &QCustomPlot::afterReplot, [&count] { ++count; });
        action();
        // Nothing has run the event loop since `action`, so any redraw counted here happened
        // synchronously inside it.
        EXPECT_EQ(count, 0) << "a replot was drawn at once instead of queued";
        // Run twice so that events posted while the first pass is handling the queued replot are
        // processed before counting stops.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        // The lambda holds `count` by reference; without disconnecting, a later replot in the same
        // test would write to a dead stack variable.
        QObject::disconnect(connection);
        return count;
    }

    // Shows a channel's or group's own block, as after an aggregated file analysis.
    void ShowOwnBlock(int groupOrChannel) {
        // Same fields as OwnBlock below. fileGroupChannel is narrowed to int8_t, so 100 (used at
        // the end of the file) still fits, but values above 127 would wrap.
        w->results.aggregationMode = kIndividual;
        w->results.aggregatedAnalysis = 1;
        w->results.fileGroupChannel = static_cast<int8_t>(groupOrChannel);
    }

    // The array order must match the ZOOM_ constants, because `mode` indexes it directly and only
    // 0 to 2 are valid; the assertion checks that the window turned the radio's toggle into the
    // same zoomMode.
    void SelectZoom(int mode) {
        QRadioButton* radios[] = {ui->radioButton_full_scale, ui->radioButton_autozoom,
                                  ui->radioButton_zoom_manual};
        radios[mode]->setChecked(true);
        ASSERT_EQ(w->zoomMode, mode);
    }

    // An acquisition with its count-rate strip shown; the strip ends at `stripTime` seconds.
    void StartStrip(double stripTime, uint32_t channels) {
        // Switches to the strip first and then clears, so the strip starts with no points left
        // from the previous plot type.
        w->PlotTypeChanged(PLOT_COUNT_RATES);
        w->ClearPlot();
        w->deviceConnected = 1;
        w->settings.operatingMode = kAttended;
        w->liveSession.acquisitionStatus = 1;
        w->liveSession.devInfo.channels = channels;
        // The expected y top of 1100 in the strip tests is 1.1 × this value.
        w->results.maxCountRate = 1000;
        w->stripTime = stripTime;
        // Restarts the interval clock; the next UpdatePlot measures the rate, and moves stripTime
        // forward, by the time since this call.
        w->rateClock.start();
        // A rate needs an interval of at least a millisecond.
        QThread::msleep(2);
    }

    std::unique_ptr<ShiftRegister> w;
    Ui_ShiftRegister* ui;
};

// The 1e-9 tolerance absorbs rounding from pixel-to-coordinate conversion; `axis` names which end
// of which axis failed.
void ExpectRange(const QCPRange& actual, double lower, double upper, const char* axis) {
    EXPECT_NEAR(actual.lower, lower, 1e-9) << axis;
    EXPECT_NEAR(actual.upper, upper, 1e-9) << axis;
}

TEST_F(PlotTest, StartsWithTheTimeIntervalGraphAloneAndItsKeys) {
    QCustomPlot* plot = Plot();
    // 12 graphs are the four analysis graphs plus eight rate graphs; the 14 plottables add the two
    // error-bar sets.
    ASSERT_EQ(plot->graphCount(), 12);
    ASSERT_EQ(plot->plottableCount(), 14);
    const QCPGraph* graphs[] = {w->timeIntervalGraph, w->raGraph, w->rossiAlphaGraph, w->aGraph};
    // Graph order is fixed: graphs 0 to 3 are the analysis graphs, and graphs 4 to 11 are rate
    // channels 1 to 8.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(plot->graph(i), graphs[i]);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(plot->graph(4 + i), w->rateGraphs[i]);
        EXPECT_EQ(w->rateGraphs[i]->name(), QString("Ch %1").arg(i + 1));
    }
    EXPECT_EQ(w->raGraph->name(), "Reals & Accidentals");
    EXPECT_EQ(w->aGraph->name(), "Accidentals");
    EXPECT_EQ(w->raGraph->scatterStyle().shape(), QCPScatterStyle::ssCircle);
    EXPECT_EQ(w->errorBarsRA->dataPlottable(), w->raGraph);
    EXPECT_EQ(w->errorBarsA->dataPlottable(), w->aGraph);

    // Only plottable 0, the time-interval graph, starts visible.
    for (int i = 0; i < plot->plottableCount(); ++i)
        EXPECT_EQ(plot->plottable(i)->visible(), i == 0) << i;
    EXPECT_FALSE(plot->legend->visible());
    EXPECT_EQ(plot->xAxis->label(), "Follow-up time [ 10 ns ]");
    EXPECT_EQ(plot->yAxis->label(), "Events");
    // Wheel zoom is the only built-in interaction; dragging is left to the rubber-band handling
    // tested below.
    EXPECT_EQ(plot->interactions(), QCP::Interactions(QCP::iRangeZoom));

    // One key per time-interval bin, 0 to 9999, so the graph key is the bin index.
    ASSERT_EQ(w->deltaTKeys.size(), 10000);
    EXPECT_EQ(w->deltaTKeys.front(), 0);
    EXPECT_EQ(w->deltaTKeys.back(), 9999);
    // The default step of 100 ticks is 1 microsecond per bin.
    ASSERT_EQ(w->rossiAlphaKeys.size(), 100000);
    // At step 100 the key equals the index: 12345 × 100 / 100 = 12345.
    EXPECT_EQ(w->rossiAlphaKeys[12345], 12345.0);
    w->settings.rossiAlphaStep = 250;
    w->FillRossiAlphaKeys();
    ASSERT_EQ(w->rossiAlphaKeys.size(), 100000);
    // The count stays at 100000 and only the spacing changes: index 4 × 250 / 100 = 10.
    EXPECT_EQ(w->rossiAlphaKeys[4], 10.0);

    // The start values: the time-interval limit of 10000 and a group-or-channel of -1, which the
    // ALL aggregation case below also leaves.
    EXPECT_EQ(w->plotXMax, 10000);
    EXPECT_EQ(w->plotGroupOrChannel, -1);
    EXPECT_EQ(w->rubberBand->palette().color(QPalette::Inactive, QPalette::Highlight),
              QColor("#dff6e4"));
}

// One redraw of a plot type in one zoom mode, and the ranges it leaves.
struct DrawCase {
    // Case name, used both by PrintTo and as the generated test name.
    const char* name;
    int type;
    int zoom;
    // Puts data into the results before the redraw; x and y are the ranges the redraw must leave.
    std::function<void(ShiftRegister&)> fill;
    QCPRange x, y;
};

// Lets gtest print a failing parameter by its name instead of as raw bytes.
void PrintTo(const DrawCase& c, std::ostream* os) {
    *os << c.name;
}

class PlotDrawTest : public PlotTest, public ::testing::WithParamInterface<DrawCase> {};

TEST_P(PlotDrawTest, SetsTheAxisRangesOfTheZoomMode) {
    const DrawCase& c = GetParam();
    // With 64 multiplicity bins, the multiplicity full scale is 0..64 in the cases below.
    w->settings.multiplicityBins = 64;
    // Data goes in before the zoom is chosen; selecting the zoom may redraw, but only the
    // PlotTypeChanged call inside Replots is counted and must draw exactly once.
    c.fill(*w);
    SelectZoom(c.zoom);
    EXPECT_EQ(Replots([&] { w->PlotTypeChanged(c.type); }), 1);
    ExpectRange(XRange(), c.x.lower, c.x.upper, "x");
    ExpectRange(YRange(), c.y.lower, c.y.upper, "y");
}

// A time-interval bump over bins [from, to) of a block, the peak in its middle.
std::function<void(ShiftRegister&)> TimeBump(int block, size_t from, size_t to) {
    // The expected y top of 150 in every case using this bump comes from the peak 150.9, not from
    // the bump height 3, so the top is the peak's whole part.
    return [=](ShiftRegister& w) {
        // Each time-interval block is 10000 bins, so block b covers indices b·10000 to
        // b·10000+9999.
        Fill(w.results.deltaTHistogram, block * 10000 + from, block * 10000 + to, 3);
        w.results.deltaTPeak = 150.9;
        // Integer midpoint: (100 + 200) / 2 = 150 and (4000 + 4100) / 2 = 4050.
        w.results.deltaTPeakBin = static_cast<double>((from + to) / 2);
    };
}

std::function<void(ShiftRegister&)> OwnBlock(int groupOrChannel,
                                             std::function<void(ShiftRegister&)> fill) {
    // Shows the block of `groupOrChannel`; the cases show that number n reads block n − 1, so 3
    // reads block 2.
    return [=](ShiftRegister& w) {
        w.results.aggregationMode = kIndividual;
        w.results.aggregatedAnalysis = 1;
        w.results.fileGroupChannel = static_cast<int8_t>(groupOrChannel);
        // Block 0 full everywhere: a search that strayed there would find no empty bin.
        Fill(w.results.deltaTHistogram, 0, 10000, 1);
        fill(w);
    };
}

// Copies from bin 0 on; bins past the given values keep the zero they already hold.
std::function<void(ShiftRegister&)> Multiplicity(std::vector<uint32_t> ra,
                                                 std::vector<uint32_t> a) {
    return [=](ShiftRegister& w) {
        std::copy(ra.begin(), ra.end(), w.results.histRA.begin());
        std::copy(a.begin(), a.end(), w.results.histA.begin());
    };
}

std::vector<uint32_t> Ones(size_t n) {
    return std::vector<uint32_t>(n, 1);
}

// Time-interval auto zoom runs from the last empty bin before the peak to the first empty bin
// after it, within the shown block. Bump 100..200 gives 99..200; a block without empty bins stays
// 0..10000; block 2 with bump 4000..4100 gives 3999..4100 as a block-local range. Multiplicity
// auto with RA {0,1,8,20,15,6,2} and A {0,0,5,10,7,3}: the first non-empty RA bin is 1 and the RA
// peak is at 3; the first empty A bin from 3 on is 6, giving 1..6, with y topped by RA's 20.
INSTANTIATE_TEST_SUITE_P(ByTypeAndZoom, PlotDrawTest,
                         ::testing::Values(
                             DrawCase{"TimeIntervalFull", PLOT_TIME_INTERVAL, ZOOM_FULL_SCALE,
                                      TimeBump(0, 100, 200), QCPRange(0, 10000), QCPRange(0, 150)},
                             DrawCase{"TimeIntervalAuto", PLOT_TIME_INTERVAL, ZOOM_AUTO,
                                      TimeBump(0, 100, 200), QCPRange(99, 200), QCPRange(0, 150)},
                             DrawCase{"TimeIntervalAutoWithoutEmptyBins", PLOT_TIME_INTERVAL,
                                      ZOOM_AUTO, TimeBump(0, 0, 10000), QCPRange(0, 10000),
                                      QCPRange(0, 150)},
                             DrawCase{"TimeIntervalAutoOwnBlock", PLOT_TIME_INTERVAL, ZOOM_AUTO,
                                      OwnBlock(3, TimeBump(2, 4000, 4100)), QCPRange(3999, 4100),
                                      QCPRange(0, 150)},
                             // The next block's first bins are full: the range still ends at this
                             // block's end.
                             DrawCase{"TimeIntervalAutoOwnBlockToItsEnd", PLOT_TIME_INTERVAL,
                                      ZOOM_AUTO,
                                      OwnBlock(3,
                                               [](ShiftRegister& w) {
                                                   // The next block, 30000 onward, is full, yet the
                                                   // range still stops at this block's last bin, 10000.
                                                   TimeBump(2, 9000, 10000)(w);
                                                   // Bins 30000 to 30099 lie in block 3, right after
                                                   // block 2's end at 29999.
                                                   Fill(w.results.deltaTHistogram, 30000, 30100, 5);
                                               }),
                                      QCPRange(8999, 10000), QCPRange(0, 150)},
                             DrawCase{"TimeIntervalAutoOwnBlockFromItsStart", PLOT_TIME_INTERVAL,
                                      ZOOM_AUTO,
                                      OwnBlock(3,
                                               [](ShiftRegister& w) {
                                                   // Block 2's previous neighbour ends full at 19999,
                                                   // yet the lower end stays at this block's start, 0.
                                                   TimeBump(2, 0, 300)(w);
                                                   // Bins 19900 to 19999 are the last of block 1.
                                                   Fill(w.results.deltaTHistogram, 19900, 20000, 5);
                                               }),
                                      QCPRange(0, 300), QCPRange(0, 150)},
                             DrawCase{"MultiplicityFull", PLOT_MULTIPLICITY, ZOOM_FULL_SCALE,
                                      Multiplicity({0, 1, 8, 20, 15, 6, 2}, {0, 0, 5, 10, 7, 3}),
                                      QCPRange(0, 64), QCPRange(0, 20)},
                             // From the first non-empty R+A bin to the first empty A bin from the
                             // peak on.
                             DrawCase{"MultiplicityAuto", PLOT_MULTIPLICITY, ZOOM_AUTO,
                                      Multiplicity({0, 1, 8, 20, 15, 6, 2}, {0, 0, 5, 10, 7, 3}),
                                      QCPRange(1, 6), QCPRange(0, 20)},
                             DrawCase{"MultiplicityAutoWithoutRA", PLOT_MULTIPLICITY, ZOOM_AUTO,
                                      Multiplicity({}, {3, 9, 4}), QCPRange(0, 3), QCPRange(0, 9)},
                             DrawCase{"MultiplicityAutoWithoutEmptyA", PLOT_MULTIPLICITY, ZOOM_AUTO,
                                      Multiplicity({0, 2, 5, 3}, Ones(64)), QCPRange(1, 64),
                                      QCPRange(0, 5)},
                             DrawCase{"MultiplicityAutoEmptyAOnlyAtZero", PLOT_MULTIPLICITY,
                                      ZOOM_AUTO, Multiplicity({5}, {}), QCPRange(0, 64),
                                      QCPRange(0, 5)},
                             DrawCase{"MultiplicityOwnGroupFull", PLOT_MULTIPLICITY,
                                      ZOOM_FULL_SCALE,
                                      OwnBlock(2,
                                               [](ShiftRegister& w) {
                                                   // Bin 3 of histRA is ignored. Group 2's multiplicity
                                                   // block starts at 512 in the group histograms, and y
                                                   // is topped by the larger of its RA (40) and A (45).
                                                   w.results.histRA[3] = 99;
                                                   w.results.groupHistRA[512 + 3] = 40;
                                                   w.results.groupHistA[512 + 4] = 45;
                                               }),
                                      QCPRange(0, 64), QCPRange(0, 45)},
                             DrawCase{
                                 "RossiAlphaFull", PLOT_ROSSI_ALPHA, ZOOM_FULL_SCALE,
                                 [](ShiftRegister& w) { w.results.rossiAlphaHistogram[42] = 77; },
                                 QCPRange(0, 300), QCPRange(0, 77)},
                             DrawCase{"RossiAlphaAuto", PLOT_ROSSI_ALPHA, ZOOM_AUTO,
                                      [](ShiftRegister& w) {
                                          // Auto x is bins × step / 100: 50 × 400 / 100 = 200;
                                          // full scale with defaults is 0..300.
                                          w.settings.rossiAlphaBins = 50;
                                          w.settings.rossiAlphaStep = 400;
                                          w.results.rossiAlphaHistogram[42] = 77;
                                      },
                                      QCPRange(0, 200), QCPRange(0, 77)},
                             DrawCase{"RossiAlphaOwnGroup", PLOT_ROSSI_ALPHA, ZOOM_FULL_SCALE,
                                      OwnBlock(4,
                                               [](ShiftRegister& w) {
                                                   // Rossi-alpha blocks are 100000 bins, so group 4
                                                   // reads from 300000; the 500 in block 0 does not
                                                   // reach the y range, which tops out at 55.
                                                   w.results.rossiAlphaHistogram[7] = 500;
                                                   w.results.rossiAlphaHistogram[300000 + 7] = 55;
                                               }),
                                      QCPRange(0, 300), QCPRange(0, 55)}),
                         [](const ::testing::TestParamInfo<DrawCase>& info) {
                             // Names each generated test after its case.
                             return std::string(info.param.name);
                         });

TEST_F(PlotTest, DrawsTheShownBlockWithLabelsAndErrorBars) {
    // Channel 3 reads block 2, so bin 4050 there (12) is drawn and block 0's 99 is not.
    ShowOwnBlock(3);
    w->results.deltaTHistogram[2 * 10000 + 4050] = 12;
    w->results.deltaTHistogram[4050] = 99;
    w->PlotTypeChanged(PLOT_TIME_INTERVAL);
    ASSERT_EQ(w->timeIntervalGraph->dataCount(), 10000);
    EXPECT_EQ(Values(w->timeIntervalGraph)[4050], 12);
    EXPECT_EQ(Plot()->xAxis->label(), "Follow-up time [ 10 ns ]");
    EXPECT_EQ(Plot()->yAxis->label(), "Events");

    // Channel 3's multiplicity block starts at 2 × 512 = 1024.
    w->settings.multiplicityBins = 4;
    w->results.groupHistRA[2 * 512 + 1] = 16;
    w->results.groupHistA[2 * 512 + 2] = 9;
    w->PlotTypeChanged(PLOT_MULTIPLICITY);
    EXPECT_EQ(Keys(w->raGraph), (std::vector<double>{0, 1, 2, 3}));
    EXPECT_EQ(Values(w->raGraph), (std::vector<double>{0, 16, 0, 0}));
    EXPECT_EQ(Values(w->aGraph), (std::vector<double>{0, 0, 9, 0}));
    ASSERT_EQ(w->errorBarsRA->dataCount(), 4);
    // The error bars are the square roots of the counts: √16 = 4 for RA and √9 = 3 for A.
    EXPECT_EQ(w->errorBarsRA->data()->at(1).errorPlus, 4);
    EXPECT_EQ(w->errorBarsA->data()->at(2).errorMinus, 3);
    EXPECT_EQ(Plot()->xAxis->label(), "Multiplicity");
    // Tick positions are only computed by a replot, so one is forced before they are read.
    Plot()->replot();
    ASSERT_FALSE(Plot()->xAxis->tickVector().isEmpty());
    for (double tick : Plot()->xAxis->tickVector())
        EXPECT_EQ(tick, std::round(tick)) << "a multiplicity is a whole number";
    EXPECT_EQ(Plot()->yAxis->label(), "Counts");
    for (QCPAbstractPlottable* shown : std::initializer_list<QCPAbstractPlottable*>{
             w->raGraph, w->aGraph, w->errorBarsRA, w->errorBarsA})
        EXPECT_TRUE(shown->visible());
    EXPECT_FALSE(w->timeIntervalGraph->visible());
    EXPECT_TRUE(Plot()->legend->visible());

    // Rossi-alpha block 2 starts at 2 × 100000.
    w->results.rossiAlphaHistogram[2 * 100000 + 5] = 8;
    w->PlotTypeChanged(PLOT_ROSSI_ALPHA);
    ASSERT_EQ(w->rossiAlphaGraph->dataCount(), 100000);
    EXPECT_EQ(Values(w->rossiAlphaGraph)[5], 8);
    EXPECT_EQ(Plot()->xAxis->label(), QString("Delta T [") + kMu + "s]");
    // After switching to Rossi-alpha, only its graph is visible; the multiplicity graphs, error
    // bars and legend are all hidden.
    for (int i = 0; i < Plot()->plottableCount(); ++i)
        EXPECT_EQ(Plot()->plottable(i)->visible(), Plot()->plottable(i) == w->rossiAlphaGraph);
    EXPECT_FALSE(Plot()->legend->visible());
}

// A plot type the settings give nothing for: no drawing and no replot.
struct SilentCase {
    const char* name;
    int type;
    // 0, 1 and 2 are the counting modes the cases name counting, coincidence and multiplicity.
    uint32_t countingMode;
    uint8_t operatingMode;
    bool drawn;
};

class PlotSilentTest : public PlotTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(PlotSilentTest, DrawsOnlyWhatTheModeMeasures) {
    const SilentCase& c = GetParam();
    // Bin 1 of each histogram is filled, so a plot that is drawn has data to show.
    w->results.histRA[1] = 5;
    w->results.deltaTHistogram[1] = 5;
    w->results.rossiAlphaHistogram[1] = 5;
    w->settings.countingMode = c.countingMode;
    w->settings.operatingMode = c.operatingMode;
    w->ClearPlot();
    // plotType is set directly rather than through PlotTypeChanged, so only UpdatePlot decides
    // whether anything is drawn.
    w->plotType = c.type;
    // A plot that is not drawn must leave the x range as it was.
    const QCPRange before = XRange();
    EXPECT_EQ(Replots([&] { w->UpdatePlot(); }), c.drawn ? 1 : 0);
    // Any type other than time-interval or multiplicity is checked on the Rossi-alpha graph.
    const QCPGraph* graph = c.type == PLOT_TIME_INTERVAL  ? w->timeIntervalGraph
                            : c.type == PLOT_MULTIPLICITY ? w->raGraph
                                                          : w->rossiAlphaGraph;
    EXPECT_EQ(graph->dataCount() > 0, c.drawn);
    EXPECT_EQ(graph->visible(), c.drawn);
    if (!c.drawn) {
        EXPECT_EQ(XRange(), before);
    }
}

// Multiplicity is drawn only in counting mode 2, in both operating modes; time-interval and
// Rossi-alpha need the attended mode.
INSTANTIATE_TEST_SUITE_P(
    ByMode, PlotSilentTest,
    ::testing::Values(SilentCase{"MultiplicityCounting", PLOT_MULTIPLICITY, 0, kAttended, false},
                      SilentCase{"MultiplicityCoincidence", PLOT_MULTIPLICITY, 1, kAttended, false},
                      SilentCase{"MultiplicityMultiplicity", PLOT_MULTIPLICITY, 2, kAttended, true},
                      SilentCase{"MultiplicityUnattended", PLOT_MULTIPLICITY, 2, kUnattended, true},
                      SilentCase{"TimeIntervalUnattended", PLOT_TIME_INTERVAL, 2, kUnattended,
                                 false},
                      SilentCase{"TimeIntervalAttended", PLOT_TIME_INTERVAL, 2, kAttended, true},
                      SilentCase{"RossiAlphaUnattended", PLOT_ROSSI_ALPHA, 2, kUnattended, false},
                      SilentCase{"RossiAlphaAttended", PLOT_ROSSI_ALPHA, 2, kAttended, true}),
    [](const ::testing::TestParamInfo<SilentCase>& info) { return std::string(info.param.name); });

TEST_F(PlotTest, RangesAreCutAtZeroAndAtTheLimitOfThePlotType) {
    // Gives multiplicity a limit of 64 for the loop below.
    w->settings.multiplicityBins = 64;
    // Manual zoom, so only the clamping, and no zoom mode, sets the ranges.
    SelectZoom(ZOOM_MANUAL);
    const struct {
        int type;
        double limit;
    } cases[] = {{PLOT_TIME_INTERVAL, 10000}, {PLOT_MULTIPLICITY, 64}, {PLOT_ROSSI_ALPHA, 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        w->PlotTypeChanged(c.type);
        EXPECT_EQ(w->plotXMax, c.limit);
        // Both ends are out of bounds: -5 is cut to 0, and 1e6 to the plot type's limit.
        Plot()->xAxis->setRange(-5, 1e6);
        ExpectRange(XRange(), 0, c.limit, "x");
        Plot()->xAxis->setRange(2, 7);
        ExpectRange(XRange(), 2, 7, "x inside");
        // y is cut at 0 only; an upper end of 1e9 stays.
        Plot()->yAxis->setRange(-3, 40);
        ExpectRange(YRange(), 0, 40, "y");
        Plot()->yAxis->setRange(1, 1e9);
        ExpectRange(YRange(), 1, 1e9, "y has no upper limit");
    }
}

TEST_F(PlotTest, CountRateStripKeepsTheLast300Seconds) {
    // Two device channels; all eight graphs get four old points each.
    StartStrip(400, 2);
    for (QCPGraph* graph : w->rateGraphs)
        for (double key : {50.0, 100.0, 150.0, 350.0})
            graph->addData(key, 10);
    // A zero count still adds a point, as rate 0.
    w->results.liveCounts[0] = 0;
    // One redraw per update.
    EXPECT_EQ(Replots([&] { w->UpdatePlot(); }), 1);

    // stripTime starts at 400 and the update moves it forward by the elapsed interval, which is
    // well under a second.
    const double now = w->stripTime;
    EXPECT_GT(now, 400);
    EXPECT_LT(now, 401);
    // Points older than 300 s go from every channel; only the device's channels get a new one.
    EXPECT_EQ(Keys(w->rateGraphs[0]), (std::vector<double>{150, 350, now}));
    EXPECT_EQ(Keys(w->rateGraphs[1]), (std::vector<double>{150, 350, now}));
    EXPECT_EQ(Keys(w->rateGraphs[2]), (std::vector<double>{150, 350}));
    // x runs from the oldest point kept to the current strip time.
    ExpectRange(XRange(), 150, now, "x");
    ExpectRange(YRange(), 0, 1100, "y is 1.1 times the largest rate");

    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(w->rateGraphs[i]->visible());
    EXPECT_FALSE(w->raGraph->visible());
    EXPECT_EQ(Plot()->xAxis->label(), "Time since start (s)");
    EXPECT_EQ(Plot()->yAxis->label(), "Singles rate (cps)");

    // A span of 300 s or less loses nothing.
    w->ClearPlot();
    w->stripTime = 250;
    w->rateGraphs[0]->addData(0, 1);
    // Restarts the clock so the new rate interval is again a few milliseconds.
    w->rateClock.start();
    QThread::msleep(2);
    w->UpdatePlot();
    EXPECT_EQ(w->rateGraphs[0]->dataCount(), 2);
    ExpectRange(XRange(), 0, w->stripTime, "x");
}

TEST_F(PlotTest, CountRateStripRunsPastEveryOtherPlotsLimit) {
    // With 512 bins, every earlier limit (10000, 512, 300) is below the strip's 12000.
    w->settings.multiplicityBins = 512;
    for (int previous : {PLOT_TIME_INTERVAL, PLOT_MULTIPLICITY, PLOT_ROSSI_ALPHA}) {
        SCOPED_TRACE(previous);
        w->PlotTypeChanged(previous);
        StartStrip(12000, 1);
        w->rateGraphs[0]->addData(11800, 3);
        w->UpdatePlot();
        // The strip's x range is not clamped to the previous plot type's limit.
        ExpectRange(XRange(), 11800, w->stripTime, "x");
        w->ClearPlot();
    }

    // Before the first point the strip starts at 0.
    StartStrip(50, 0);
    // A device with zero channels adds no point, and the empty strip runs from 0.
    w->UpdatePlot();
    EXPECT_EQ(w->rateGraphs[0]->dataCount(), 0);
    ExpectRange(XRange(), 0, w->stripTime, "x");
}

TEST_F(PlotTest, CtrlDragZoomsBothAxesAndDoubleClickReturnsToFullScale) {
    // Shown so the plot has real geometry for pixel-to-coordinate conversion.
    w->show();
    w->settings.multiplicityBins = 100;
    // Full scale is x 0..100 from the bin count and y 0..1000 from the largest count.
    w->results.histRA[10] = 1000;
    w->PlotTypeChanged(PLOT_MULTIPLICITY);
    Plot()->replot();
    ExpectRange(XRange(), 0, 100, "x");
    const QRect area = Plot()->axisRect()->rect();
    // The drag goes up and right to down and left, so the rectangle must be normalized.
    const QPoint from(area.left() + area.width() / 2, area.top() + area.height() / 4);
    const QPoint to(area.left() + area.width() / 4, area.top() + area.height() / 2);
    auto send = [&](QEvent::Type type, QPoint at, Qt::KeyboardModifiers modifiers) {
        QMouseEvent event(type, at, Qt::LeftButton, Qt::LeftButton, modifiers);
        QCoreApplication::sendEvent(Plot(), &event);
    };

    // Without Ctrl a press is an ordinary click.
    send(QEvent::MouseButtonPress, from, Qt::NoModifier);
    send(QEvent::MouseButtonRelease, from, Qt::NoModifier);
    // A press and release without Ctrl leave the zoom mode and the rubber band alone.
    EXPECT_EQ(w->zoomMode, ZOOM_FULL_SCALE);
    EXPECT_FALSE(w->rubberBand->isVisible());

    // A Ctrl-press alone switches to manual zoom, checks its radio button and records the origin.
    send(QEvent::MouseButtonPress, from, Qt::ControlModifier);
    EXPECT_TRUE(ui->radioButton_zoom_manual->isChecked());
    EXPECT_EQ(w->zoomMode, ZOOM_MANUAL);
    EXPECT_EQ(w->rubberOrigin, from);
    EXPECT_TRUE(w->rubberBand->isVisible());
    send(QEvent::MouseMove, to, Qt::ControlModifier);
    const QRect frame = QRect(from, to).normalized();
    EXPECT_EQ(w->rubberBand->geometry(), frame);

    // Coordinates are read before the release, while the axes still show full scale.
    const double x1 = Plot()->xAxis->pixelToCoord(frame.left());
    const double x2 = Plot()->xAxis->pixelToCoord(frame.right());
    // Screen y grows downwards, so the bottom edge gives the lower y value.
    const double y1 = Plot()->yAxis->pixelToCoord(frame.bottom());
    const double y2 = Plot()->yAxis->pixelToCoord(frame.top());
    // The release draws exactly once and sets both axes to the rectangle.
    EXPECT_EQ(Replots([&] { send(QEvent::MouseButtonRelease, to, Qt::ControlModifier); }), 1);
    EXPECT_FALSE(w->rubberBand->isVisible());
    ExpectRange(XRange(), x1, x2, "x");
    ExpectRange(YRange(), y1, y2, "y");
    // The rectangle lies inside the axis area, so the zoom is strictly narrower than 0..100.
    EXPECT_GT(x1, 0);
    EXPECT_LT(x2, 100);

    // A double click returns to full scale on both axes, y included.
    send(QEvent::MouseButtonDblClick, to, Qt::NoModifier);
    EXPECT_TRUE(ui->radioButton_full_scale->isChecked());
    EXPECT_EQ(w->zoomMode, ZOOM_FULL_SCALE);
    ExpectRange(XRange(), 0, 100, "x back to full scale");
    ExpectRange(YRange(), 0, 1000, "y back to full scale");
}

TEST_F(PlotTest, CountRatePlotIgnoresRubberBandAndDoubleClick) {
    w->show();
    w->PlotTypeChanged(PLOT_COUNT_RATES);
    // The count-rate plot forces full scale.
    EXPECT_TRUE(ui->radioButton_full_scale->isChecked());
    Plot()->replot();
    const QPoint at = Plot()->axisRect()->rect().center();
    // A full Ctrl-drag that the strip must not turn into a rubber band.
    for (QEvent::Type type :
         {QEvent::MouseButtonPress, QEvent::MouseMove, QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, at + QPoint(10, 10), Qt::LeftButton, Qt::LeftButton,
                          Qt::ControlModifier);
        QCoreApplication::sendEvent(Plot(), &event);
    }
    EXPECT_FALSE(w->rubberBand->isVisible());
    EXPECT_EQ(w->zoomMode, ZOOM_FULL_SCALE);

    // Even a manual zoom forced by hand is not reset by a double click here.
    w->zoomMode = ZOOM_MANUAL;
    QMouseEvent click(QEvent::MouseButtonDblClick, at, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(Plot(), &click);
    EXPECT_EQ(w->zoomMode, ZOOM_MANUAL);
}

TEST_F(PlotTest, TimeUnitSetsTheBinWidthAndTheAxisText) {
    // Unit index i is 10^i ticks per bin.
    const uint32_t ticks[] = {1, 10, 100, 1000, 10000, 100000};
    // Visited out of order so that every call is a real index change; setting the current index
    // again would emit no signal.
    for (int unit : {2, 0, 5, 1, 4, 3}) {
        ui->comboBox_T_unit->setCurrentIndex(unit);
        EXPECT_EQ(w->settings.deltaTBin, ticks[unit]);
        // The axis text is the combo item text in brackets.
        EXPECT_EQ(w->timeUnitText, "[ " + ui->comboBox_T_unit->itemText(unit) + " ]");
    }
    ui->comboBox_T_unit->setCurrentIndex(2);
    EXPECT_EQ(w->settings.deltaTBin, 100u);
    w->PlotTypeChanged(PLOT_TIME_INTERVAL);
    // Index 2, 100 ticks, has the item text "1 μs".
    EXPECT_EQ(Plot()->xAxis->label(), QString("Follow-up time [ 1 ") + kMu + "s ]");

    // No combo index names a unit: the bin stays.
    w->PlotDTUnitChanged(-1);
    w->PlotDTUnitChanged(6);
    EXPECT_EQ(w->settings.deltaTBin, 100u);
}

TEST_F(PlotTest, TimeUnitStaysWhileAWorkerRuns) {
    // Index 3, 1000 ticks, is the unit held while the worker runs.
    ui->comboBox_T_unit->setCurrentIndex(3);
    const QString text = w->timeUnitText;
    w->liveSession.acquisitionActive = 1;
    // Puts the event ring into its starting state before the analysis thread is given it.
    w->eventsRing->Reset();
    w->eventsRing->InitSignals();
    // The window takes the thread pointer through analysisThread, and StopWorkerThreads below ends
    // the thread.
    auto* analysis = new Analysis_thread(AnalysisMode::ANALYSE_ONLINE_DATA, &w->liveSession,
                                         &w->settings, &w->results, w->eventsRing.get());
    ConnectWorker(*w, *analysis);
    w->analysisThread = analysis;
    analysis->start();
    // Clearing the results is the analysis's first step: after it, a quit is heard.
    ASSERT_TRUE(ProcessUntil([&] { return w->results.deltaTPeak == 0; }));
    ASSERT_TRUE(w->WorkersRunning());

    int changes = 0;
    // Counts the index changes the combo signals from here on.
    QObject::connect(ui->comboBox_T_unit, QOverload<int>::of(&QComboBox::currentIndexChanged),
                     [&changes] { ++changes; });
    ui->comboBox_T_unit->setCurrentIndex(5);
    // The request is refused: the bin, the index and the text all stay at unit 3.
    EXPECT_EQ(w->settings.deltaTBin, 1000u);
    EXPECT_EQ(ui->comboBox_T_unit->currentIndex(), 3);
    // Only the user's change signals; the put-back is silent.
    EXPECT_EQ(changes, 1) << "putting the unit back must not signal again";
    EXPECT_EQ(w->timeUnitText, text);

    w->StopWorkerThreads();
    EXPECT_FALSE(w->WorkersRunning());
    // With the workers stopped, index 5 takes effect: 100000 ticks.
    ui->comboBox_T_unit->setCurrentIndex(5);
    EXPECT_EQ(w->settings.deltaTBin, 100000u);
}

// The channel and group selectors after UpdatePlotControls.
struct ControlsCase {
    const char* name;
    uint8_t aggregation;
    // The three mode inputs that, together with the aggregation, choose which selector is enabled.
    uint8_t onlineAnalysis, operatingMode, aggregatedAnalysis;
    int fileGroupChannel;
    bool channelEnabled, groupEnabled;
    int plotGroupOrChannel;
    // Expected minimum, maximum and value of the channel and group spin boxes.
    int channelMin, channelMax, channelValue, groupMin, groupMax, groupValue;
};

class PlotControlsTest : public PlotTest, public ::testing::WithParamInterface<ControlsCase> {};

TEST_P(PlotControlsTest, ChooseTheSelectorsByAggregation) {
    const ControlsCase& c = GetParam();
    // Multiplicity is used as the plot type; Rossi-alpha, which sets the selectors differently, is
    // covered separately.
    w->results.aggregationMode = c.aggregation;
    w->settings.onlineAnalysis = c.onlineAnalysis;
    w->settings.operatingMode = c.operatingMode;
    w->results.aggregatedAnalysis = c.aggregatedAnalysis;
    w->results.fileGroupChannel = static_cast<int8_t>(c.fileGroupChannel);
    w->plotType = PLOT_MULTIPLICITY;
    w->UpdatePlotControls();
    // The widget-update guard is balanced again once the call returns.
    EXPECT_EQ(w->updatingWidgets, 0);
    EXPECT_EQ(ui->label_plot_ch->isEnabled(), c.channelEnabled);
    EXPECT_EQ(ui->spinBox_Ch_plot->isEnabled(), c.channelEnabled);
    EXPECT_EQ(ui->label_plot_gr->isEnabled(), c.groupEnabled);
    EXPECT_EQ(ui->spinBox_Gr_plot->isEnabled(), c.groupEnabled);
    EXPECT_EQ(w->plotGroupOrChannel, c.plotGroupOrChannel);
    EXPECT_EQ(ui->spinBox_Ch_plot->minimum(), c.channelMin);
    EXPECT_EQ(ui->spinBox_Ch_plot->maximum(), c.channelMax);
    EXPECT_EQ(ui->spinBox_Ch_plot->value(), c.channelValue);
    EXPECT_EQ(ui->spinBox_Gr_plot->minimum(), c.groupMin);
    EXPECT_EQ(ui->spinBox_Gr_plot->maximum(), c.groupMax);
    EXPECT_EQ(ui->spinBox_Gr_plot->value(), c.groupValue);
    EXPECT_TRUE(ui->comboBox_plotType->isEnabled());
    EXPECT_TRUE(ui->radioButton_autozoom->isEnabled());
    EXPECT_TRUE(ui->radioButton_zoom_manual->isEnabled());
}

// ALL disables both selectors and sets -1 everywhere. In the other modes the minimum is 1, and a
// number below 1 (-1 or 0) becomes 1. INDIVIDUAL enables the channel selector when the analysis is
// online, unattended or aggregated, and keeps fileGroupChannel where it is at least 1. GROUPED
// enables the group selector only for an aggregated analysis, and then shows the number there.
INSTANTIATE_TEST_SUITE_P(
    ByAggregation, PlotControlsTest,
    ::testing::Values(ControlsCase{"All", kAll, 1, kAttended, 1, 3, false, false, -1, -1, 8, -1, -1,
                                   4, -1},
                      ControlsCase{"IndividualOnline", kIndividual, 1, kAttended, 0, 3, true, false,
                                   3, 1, 8, 3, 1, 4, 1},
                      ControlsCase{"IndividualUnattended", kIndividual, 0, kUnattended, 0, -1, true,
                                   false, 1, 1, 8, 1, 1, 4, 1},
                      ControlsCase{"IndividualAggregated", kIndividual, 0, kAttended, 1, 7, true,
                                   false, 7, 1, 8, 7, 1, 4, 1},
                      ControlsCase{"IndividualOtherwise", kIndividual, 0, kAttended, 0, 5, false,
                                   false, 5, 1, 8, 5, 1, 4, 1},
                      ControlsCase{"GroupedAggregated", kGrouped, 0, kAttended, 1, 2, false, true,
                                   2, 1, 8, 1, 1, 4, 2},
                      ControlsCase{"GroupedOtherwise", kGrouped, 0, kAttended, 0, 0, false, false,
                                   1, 1, 8, 1, 1, 4, 1}),
    [](const ::testing::TestParamInfo<ControlsCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(PlotTest, ControlsFollowThePlotType) {
    w->settings.multiplicityBins = 128;
    w->settings.onlineAnalysis = 1;

    // For the time-interval plot the run selector follows saveDeltaTResults, here with online
    // analysis on.
    w->plotType = PLOT_TIME_INTERVAL;
    w->settings.saveDeltaTResults = 0;
    w->UpdatePlotControls();
    EXPECT_EQ(w->plotXMax, 10000);
    EXPECT_FALSE(ui->comboBox_Run_plot->isEnabled());
    w->settings.saveDeltaTResults = 1;
    w->UpdatePlotControls();
    EXPECT_TRUE(ui->comboBox_Run_plot->isEnabled());
    EXPECT_TRUE(w->timeIntervalGraph->visible());
    EXPECT_FALSE(Plot()->legend->visible());

    // The multiplicity limit is the bin count, 128; the legend lists A first, then R+A.
    w->plotType = PLOT_MULTIPLICITY;
    w->UpdatePlotControls();
    EXPECT_EQ(w->plotXMax, 128);
    QCPLegend* legend = Plot()->legend;
    ASSERT_EQ(legend->itemCount(), 2);
    EXPECT_EQ(legend->itemWithPlottable(w->aGraph), legend->item(0));
    EXPECT_EQ(legend->itemWithPlottable(w->raGraph), legend->item(1));
    EXPECT_EQ(legend->brush().color(), QColor(215, 217, 222));
    EXPECT_TRUE(legend->visible());
    EXPECT_FALSE(w->timeIntervalGraph->visible());
    EXPECT_TRUE(w->errorBarsA->visible());

    // Rossi-alpha disables the channel selector and sets both selectors to -1, even under
    // INDIVIDUAL aggregation.
    w->plotType = PLOT_ROSSI_ALPHA;
    w->results.aggregationMode = kIndividual;
    w->UpdatePlotControls();
    EXPECT_EQ(w->plotXMax, 300);
    EXPECT_FALSE(ui->spinBox_Ch_plot->isEnabled());
    EXPECT_EQ(ui->spinBox_Ch_plot->value(), -1);
    EXPECT_EQ(ui->spinBox_Gr_plot->value(), -1);
    EXPECT_EQ(ui->spinBox_Ch_plot->minimum(), -1);
    EXPECT_TRUE(w->rossiAlphaGraph->visible());
    EXPECT_FALSE(legend->visible());

    // Auto zoom is chosen first to show that the strip forces full scale.
    SelectZoom(ZOOM_AUTO);
    w->plotType = PLOT_COUNT_RATES;
    w->UpdatePlotControls();
    EXPECT_GT(w->plotXMax, 1e12) << "the strip has no right-hand limit";
    EXPECT_EQ(w->plotGroupOrChannel, 1);
    ASSERT_EQ(legend->itemCount(), 8);
    for (int i = 0; i < 8; ++i) {
        // The eight channel keys lie in one legend row, columns 0 to 7.
        auto* item = qobject_cast<QCPPlottableLegendItem*>(legend->element(0, i));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->plottable(), w->rateGraphs[i]);
        EXPECT_TRUE(w->rateGraphs[i]->visible());
    }
    EXPECT_TRUE(legend->visible());
    EXPECT_FALSE(w->raGraph->visible());
    EXPECT_TRUE(ui->radioButton_full_scale->isChecked());
    EXPECT_FALSE(ui->radioButton_autozoom->isEnabled());
    EXPECT_FALSE(ui->radioButton_zoom_manual->isEnabled());
    EXPECT_EQ(w->zoomMode, ZOOM_FULL_SCALE);

    // An analysis running, or a connected unattended device, keeps the run selector off.
    w->plotType = PLOT_MULTIPLICITY;
    w->analysisRunning = 1;
    w->UpdatePlotControls();
    EXPECT_FALSE(ui->comboBox_Run_plot->isEnabled());
    w->analysisRunning = 0;
    w->deviceConnected = 1;
    w->settings.operatingMode = kUnattended;
    w->UpdatePlotControls();
    EXPECT_FALSE(ui->comboBox_Run_plot->isEnabled());
    // With a connected unattended device, only multiplicity (1) and count rates (3) can be chosen.
    const bool expected[] = {false, true, false, true};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ItemEnabled(ui->comboBox_plotType, i), expected[i]) << i;
}

class PlotOnlineResetTest : public PlotTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(PlotOnlineResetTest, LeavesTimeIntervalAndCountRatesWithTheAcquisitionsSelectors) {
    // The aggregation comes from the settings, not from the results, in this reset.
    const uint8_t aggregation = GetParam();
    w->settings.multiplicityBins = 64;
    // Gives the run combo entries, so emptying it can be checked.
    w->FillRunCombo(3);
    ui->comboBox_plotType->setCurrentIndex(PLOT_MULTIPLICITY);
    ASSERT_EQ(w->plotXMax, 64);
    w->settings.aggregationMode = aggregation;

    // Under the plot-type combo's current entry, multiplicity, the reset goes back to the
    // time-interval plot.
    w->ResetPlotControlsOnline();
    EXPECT_EQ(w->updatingWidgets, 0);
    EXPECT_EQ(w->plotType, PLOT_TIME_INTERVAL);
    EXPECT_EQ(ui->comboBox_plotType->currentIndex(), PLOT_TIME_INTERVAL);
    EXPECT_TRUE(ui->comboBox_plotType->isEnabled());
    // Only time-interval and count rates stay selectable during an acquisition.
    const bool enabled[] = {true, false, false, true};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ItemEnabled(ui->comboBox_plotType, i), enabled[i]) << i;
    EXPECT_EQ(ui->comboBox_Run_plot->count(), 0);
    EXPECT_FALSE(ui->comboBox_Run_plot->isEnabled());

    const bool all = aggregation == kAll;
    EXPECT_EQ(ui->spinBox_Ch_plot->isEnabled(), aggregation == kIndividual);
    EXPECT_EQ(ui->spinBox_Gr_plot->isEnabled(), aggregation == kGrouped);
    // ALL keeps -1 as the minimum and value; the other two modes start at 1.
    EXPECT_EQ(ui->spinBox_Ch_plot->minimum(), all ? -1 : 1);
    EXPECT_EQ(ui->spinBox_Ch_plot->maximum(), 8);
    EXPECT_EQ(ui->spinBox_Gr_plot->maximum(), 4);
    EXPECT_EQ(ui->spinBox_Ch_plot->value(), all ? -1 : 1);
    EXPECT_EQ(ui->spinBox_Gr_plot->value(), all ? -1 : 1);

    // The multiplicity plot's limit does not cut the time-interval plot that follows.
    w->UpdatePlot();
    ExpectRange(XRange(), 0, 10000, "x");

    // The count-rate plot stays as it is.
    ui->comboBox_plotType->setCurrentIndex(PLOT_COUNT_RATES);
    // A reset while on the count-rate plot keeps that plot.
    w->ResetPlotControlsOnline();
    EXPECT_EQ(w->plotType, PLOT_COUNT_RATES);
}

INSTANTIATE_TEST_SUITE_P(ByAggregation, PlotOnlineResetTest,
                         ::testing::Values(kAll, kIndividual, kGrouped));

TEST_F(PlotTest, RunComboListsTheRunsWithoutReadingOne) {
    // A run chosen earlier, which filling the combo must not change.
    w->plotRun = 5;
    w->FillRunCombo(3);
    ASSERT_EQ(ui->comboBox_Run_plot->count(), 3);
    for (int i = 0; i < 3; ++i) {
        // Each entry carries its run number as item data.
        EXPECT_EQ(ui->comboBox_Run_plot->itemText(i), QString("Run %1").arg(i));
        EXPECT_EQ(ui->comboBox_Run_plot->itemData(i).toInt(), i);
    }
    EXPECT_EQ(w->plotRun, 5) << "filling the combo must not select a run";
    EXPECT_EQ(w->updatingWidgets, 0);
    w->FillRunCombo(0);
    EXPECT_EQ(ui->comboBox_Run_plot->count(), 0);

    // A chosen run is the one shown.
    w->FillRunCombo(3);
    // A user choice goes through the combo's signal to plotRun.
    ui->comboBox_Run_plot->setCurrentIndex(2);
    EXPECT_EQ(w->plotRun, 2);
}

TEST_F(PlotTest, NewRunCountSelectsTheLastRunOrTheFirst) {
    // Four runs give four entries, with the last, run 3, selected and the combo disabled.
    w->results.runsDone = 4;
    w->UpdateTotalNRuns();
    EXPECT_EQ(ui->comboBox_Run_plot->count(), 4);
    EXPECT_FALSE(ui->comboBox_Run_plot->isEnabled());
    EXPECT_EQ(ui->comboBox_Run_plot->currentIndex(), 3);

    // With extra data saved, the combo is enabled and run 0 is selected.
    ui->checkBox_SaveExtraData->setChecked(true);
    w->UpdateTotalNRuns();
    EXPECT_TRUE(ui->comboBox_Run_plot->isEnabled());
    EXPECT_EQ(ui->comboBox_Run_plot->currentIndex(), 0);

    ui->checkBox_SaveExtraData->setChecked(false);
    // No runs: the combo is emptied and disabled.
    w->results.runsDone = 0;
    w->UpdateTotalNRuns();
    EXPECT_EQ(ui->comboBox_Run_plot->count(), 0);
    EXPECT_FALSE(ui->comboBox_Run_plot->isEnabled());
}

TEST_F(PlotTest, ClearPlotEmptiesAndHidesEverything) {
    // The multiplicity draw sets plotYMax to the largest count, 30.
    w->results.histRA[2] = 30;
    w->PlotTypeChanged(PLOT_MULTIPLICITY);
    w->rateGraphs[3]->addData(1, 1);
    ASSERT_EQ(w->plotYMax, 30);
    // Clearing queues one redraw.
    EXPECT_EQ(Replots([&] { w->ClearPlot(); }), 1);
    for (int i = 0; i < Plot()->plottableCount(); ++i) {
        EXPECT_FALSE(Plot()->plottable(i)->visible()) << i;
        // Only QCPGraph plottables hold graph data; the error bars are checked on the line after
        // the loop.
        if (auto* graph = qobject_cast<QCPGraph*>(Plot()->plottable(i))) {
            EXPECT_EQ(graph->dataCount(), 0) << i;
        }
    }
    EXPECT_EQ(w->errorBarsRA->dataCount(), 0);
    EXPECT_FALSE(Plot()->legend->visible());
    EXPECT_EQ(w->plotYMax, 0);
}

TEST_F(PlotTest, MultiplicityBinsBeyondTheHistogramsAreNotRead) {
    // The device announces its bin count in 16 bits; the histograms hold 512.
    w->settings.multiplicityBins = 65535;
    w->results.histRA[511] = 7;
    w->PlotTypeChanged(PLOT_MULTIPLICITY);
    // The graphs and error bars are all cut to 512 points.
    EXPECT_EQ(w->raGraph->dataCount(), 512);
    EXPECT_EQ(w->aGraph->dataCount(), 512);
    EXPECT_EQ(w->errorBarsRA->dataCount(), 512);
    EXPECT_EQ(Values(w->raGraph).back(), 7);
    ExpectRange(XRange(), 0, 512, "x");
    // From the one filled bin to the end of the bins held.
    SelectZoom(ZOOM_AUTO);
    ExpectRange(XRange(), 511, 512, "x");
}

// A channel or group the histograms hold no block for, drawn by each plot type.
struct BlockCase {
    int type;
    int groupOrChannel;
    bool drawn;
};

class PlotBlockTest : public PlotTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(PlotBlockTest, DrawsNothingForABlockNotHeld) {
    const BlockCase& c = GetParam();
    // Channel 1 shows block 0; every histogram is filled with 4, so any block that is read has
    // data.
    ShowOwnBlock(1);
    std::fill(w->results.groupHistRA.begin(), w->results.groupHistRA.end(), 4);
    std::fill(w->results.deltaTHistogram.begin(), w->results.deltaTHistogram.end(), 4);
    std::fill(w->results.rossiAlphaHistogram.begin(), w->results.rossiAlphaHistogram.end(), 4);
    w->PlotTypeChanged(c.type);
    const QCPGraph* graph = c.type == PLOT_TIME_INTERVAL  ? w->timeIntervalGraph
                            : c.type == PLOT_MULTIPLICITY ? w->raGraph
                                                          : w->rossiAlphaGraph;
    // The first draw has data, so an empty graph later means the block was refused, not that it
    // was empty.
    ASSERT_GT(graph->dataCount(), 0);

    w->plotGroupOrChannel = c.groupOrChannel;
    // Even a refused block costs exactly one redraw.
    EXPECT_EQ(Replots([&] { w->UpdatePlot(); }), 1);
    // Among the cases only 8 draws; 0, negative numbers and numbers above 8 leave the graph empty.
    EXPECT_EQ(graph->dataCount() > 0, c.drawn);
    if (c.type == PLOT_MULTIPLICITY) {
        EXPECT_EQ(w->errorBarsRA->dataCount() > 0, c.drawn);
    }
}

std::string BlockCaseName(const ::testing::TestParamInfo<BlockCase>& info) {
    const char* const types[] = {"TimeInterval", "Multiplicity", "RossiAlpha"};
    const int number = info.param.groupOrChannel;
    // gtest names allow only letters, digits and underscores, so a negative number is written as
    // "minus" followed by its magnitude; the types array is indexed by the plot-type value.
    return std::string(types[info.param.type]) + "_" + (number < 0 ? "minus" : "") +
           std::to_string(std::abs(number));
}

INSTANTIATE_TEST_SUITE_P(ByTypeAndNumber, PlotBlockTest,
                         ::testing::Values(BlockCase{PLOT_TIME_INTERVAL, 8, true},
                                           BlockCase{PLOT_TIME_INTERVAL, 9, false},
                                           BlockCase{PLOT_TIME_INTERVAL, 0, false},
                                           BlockCase{PLOT_TIME_INTERVAL, -5, false},
                                           BlockCase{PLOT_MULTIPLICITY, 8, true},
                                           BlockCase{PLOT_MULTIPLICITY, 31, false},
                                           BlockCase{PLOT_MULTIPLICITY, 0, false},
                                           BlockCase{PLOT_MULTIPLICITY, 127, false},
                                           BlockCase{PLOT_ROSSI_ALPHA, 8, true},
                                           BlockCase{PLOT_ROSSI_ALPHA, 9, false},
                                           BlockCase{PLOT_ROSSI_ALPHA, 0, false}),
                         BlockCaseName);

TEST_F(PlotTest, ChannelFromAFileHeaderBeyondTheBlocksDrawsNothing) {
    // 100 fits in int8_t and reaches plotGroupOrChannel unchanged, but no block exists for it.
    ShowOwnBlock(100);
    std::fill(w->results.groupHistRA.begin(), w->results.groupHistRA.end(), 4);
    w->PlotTypeChanged(PLOT_MULTIPLICITY);
    EXPECT_EQ(w->plotGroupOrChannel, 100);
    EXPECT_EQ(w->raGraph->dataCount(), 0);
    // The x axis keeps full scale, 0..512, with no data.
    ExpectRange(XRange(), 0, 512, "x");

    // The spin box shows its largest channel; choosing a held one draws it (while the analysis
    // runs, from what it holds: nothing is read back from its files).
    EXPECT_EQ(ui->spinBox_Ch_plot->value(), 8);
    // analysisRunning is set only around the choice, so the redraw comes from the histograms
    // already in memory.
    w->analysisRunning = 1;
    ui->spinBox_Ch_plot->setValue(2);
    w->analysisRunning = 0;
    EXPECT_EQ(w->plotGroupOrChannel, 2);
    EXPECT_EQ(w->raGraph->dataCount(), 512);
}

} // namespace
