// The result reports headless: the HTML of the analysis, unattended and HV plateau reports as
// exact text, the run averages, the rates window of a multi-run report, the report window and
// its PDF file, and the rates window on its own.
#include "results_dialog.h"
#include "sdtplot.h"
#include "shiftregister.h"
#include "support/graphpoints.h"
#include "support/windowfixture.h"
#include "ui_results_dialog.h"
#include "ui_sdtplot.h"
#include "ui_shiftregister.h"

#include <QCloseEvent>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTextEdit>
#include <QThread>

#include <cstdint>
#include <vector>

namespace {

// The Greek mu character, which the reports use as the micro sign in times such as "4.5 μs".
const QString kMu = QString(QChar(0x03BC));
// Every report starts with this fixed preamble, so whole-report comparisons must match its exact
// runs of 13 and 17 spaces between tags.
const QString kHead = QString(13, ' ') + "<!DOCTYPE html>" + QString(13, ' ') + "<html>" +
                      QString(17, ' ') + "<head>" + QString(17, ' ') +
                      "<title>Analysis results</title>" + QString(17, ' ') + "</head>" +
                      QString(13, ' ') + "<body>" + QString(17, ' ') + "<div align='center'>";

// Byte-sized copies of the enum values, so the test cases can store them in the same integer
// fields the results struct uses.
constexpr uint8_t kAll = static_cast<uint8_t>(AggregationMode::ALL);
constexpr uint8_t kIndividual = static_cast<uint8_t>(AggregationMode::INDIVIDUAL);
constexpr uint8_t kGrouped = static_cast<uint8_t>(AggregationMode::GROUPED);
constexpr uint32_t kCoincidence = static_cast<uint32_t>(CountingMode::COINCIDENCE);
constexpr uint32_t kMultiplicity = static_cast<uint32_t>(CountingMode::MULTIPLICITY);

// Compares both ends of a QCustomPlot axis range as doubles, so a range checked as 0..8.8 passes
// despite floating-point rounding.
void ExpectRange(const QCPRange& range, double lower, double upper) {
    EXPECT_DOUBLE_EQ(range.lower, lower);
    EXPECT_DOUBLE_EQ(range.upper, upper);
}

// Fixture holding one ShiftRegister, preset to a single finished raw-file run, which each test
// then bends towards the report case it needs.
class ReportTest : public WindowTest {
  protected:
    ReportTest() {
        // A file analysis of one run, settings as the operator leaves them.
        w.settings.countingMode = kMultiplicity;
        w.settings.rossiAlphaOn = 0;
        w.settings.onlineAnalysis = 0;
        w.settings.hvPlateauMode = 0;
        // Times are in 10 ns ticks: 450 shows as 4.5 μs, 6400 as 64 μs and 400000 as 4000 μs in
        // Timing().
        w.settings.preDelay = 450;
        w.settings.gate = 6400;
        w.settings.longDelay = 400000;
        // A span of 1000000 ticks (0.01 s) leaves an analysis time window of 1 - 0.01 = 0.99 s for
        // the 1 s run below.
        w.settings.windowSpan = 1000000;
        w.settings.multiplicityBins = 512;
        w.liveSession.devInfo.channels = 8;
        // A raw data file makes the report print a "Raw data file:" line whenever
        // fileAnalysisReport is set.
        w.results.inputFileKind = static_cast<uint8_t>(InputFileKind::RAW_DATA_FILE);
        w.results.inputFileName = "/data/run.z44";
        w.results.aggregationMode = kAll;
        w.results.groupStats = 0;
        // 0xff enables channels 1 to 8, matching the eight device channels set above.
        w.results.channelMask = 0xff;
        w.results.runsPlanned = 1;
        w.results.runsDone = 1;
        w.results.eventsCount = 2000000;
        // 100000000 ticks is 1 s, so 2000000 events give the "Events rate 2 Mcps" line.
        w.results.runDuration = 100000000;
    }
    // Deleting the windows here keeps any report or rates window from outliving the ShiftRegister
    // it was opened for.
    ~ReportTest() override { CloseReports(); }

    // Deletes both report windows and clears the pointers, so after a later ShowResults a non-null
    // pointer can only be a window that call made.
    void CloseReports() {
        delete w.resultsDialog;
        w.resultsDialog = nullptr;
        delete w.sdtPlot;
        w.sdtPlot = nullptr;
    }

    // The report of a fresh ShowResults; empty when none was made.
    QString Show() {
        // Old windows are dropped first; otherwise a ShowResults that makes no report would leave
        // the previous dialog's html to be returned.
        CloseReports();
        w.ShowResults();
        EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the wait cursor stayed";
        // The empty string is how tests such as the unfinished HV plateau detect that no report
        // window opened.
        return w.resultsDialog ? w.resultsDialog->html : QString();
    }

    // Runs of identical per-run texts and histories.
    void SetRuns(uint32_t runs, const std::vector<double>& singles,
                 const std::vector<double>& doubles, const std::vector<double>& triples,
                 const std::vector<uint8_t>& valid) {
        // runsPlanned is zeroed so each test can check that ShowResults settles it to the number
        // of runs actually done.
        w.results.runsPlanned = 0;
        w.results.runsDone = runs;
        w.results.singlesHistory = singles;
        w.results.doublesHistory = doubles;
        w.results.triplesHistory = triples;
        w.results.runValid = valid;
        w.results.runCountsTexts.clear();
        w.results.runRatesTexts.clear();
        // Counts texts end in "counts" and rates texts carry two spaces before the break, so a
        // test can count each kind separately in the report.
        for (uint32_t i = 0; i < runs; ++i) {
            w.results.runCountsTexts << QString("Run number %1:<br>counts").arg(i);
            w.results.runRatesTexts << QString("Run number %1:  <br>rates").arg(i);
        }
    }

    // Expected timing line for the fixture's 450, 6400 and 400000 tick settings; it opens a bold
    // tag that the report closes later.
    static QString Timing() {
        return "<b>Predelay = 4.5 " + kMu + "s, Gate = 64 " + kMu + "s, Long delay = 4000 " + kMu +
               "s.";
    }

    // The main window under test; its settings, results and session fields are written directly
    // instead of being set through the UI.
    ShiftRegister w;
};

// ---- The analysis report ----

TEST_F(ReportTest, OneRunOfAllChannelsIsReportedWhole) {
    // With this flag set the report names the input file, as it would after an analysis of a file.
    w.fileAnalysisReport = 1;
    // The characters <, > and & in the name must come out as &lt;, &gt; and &amp; in the report.
    w.results.inputFileName = "/data/a<b>&c.z44";
    w.results.runRatesTexts << "Run number 0:  <br>S = 1";
    const QString html = Show();

    const QString expected =
        kHead + "<br><b>SHIFTREGISTER DATA ANALYSIS RESULTS</b><br>" +
        "Raw data file: /data/a&lt;b&gt;&amp;c.z44<br><br> </div><div align='center'>" +
        "Results are obtained merging data from all enabled channels.<br>"
        "Channels Enable Mask: 0xff<br><br>" +
        "Total trigger counts 2000000.<br>Measurement time 1 s.<br>Events rate 2 Mcps.<br><br>" +
        "<br> </div>" +
        "<div align='center'><b>Coincidence counting and Multiplicity analysis results:</b>"
        "<br><br>" +
        Timing() +
        "<br><br>Analysis Time Window = 0.99 s.<br>Number of multiplicity bins = 512</b><br><br>" +
        "Run number 0:  <br>S = 1<br><br> </div></body></html>";
    // Checked as one exact string, so any change of spacing, order or wording in the one-run
    // report fails this test.
    EXPECT_EQ(html, expected);
    // runsPlanned is left at 1, the single run this report covers.
    EXPECT_EQ(w.results.runsPlanned, 1u);
    ASSERT_NE(w.resultsDialog, nullptr);
    EXPECT_TRUE(w.resultsDialog->isVisible());
    EXPECT_EQ(w.resultsDialog->parent(), nullptr);
    // A rates window is opened only when there is more than one run to plot.
    EXPECT_EQ(w.sdtPlot, nullptr) << "one run opens no rates window";
    EXPECT_TRUE(w.ui->lineEdit_an_warning->text().isEmpty());
}

// Each case sets duration, device error and event count, and checks only the counts block between
// the enable mask and the block end.
TEST_F(ReportTest, MeasurementTimeAndEventsRateOfOneRun) {
    struct Case {
        uint64_t runDuration;
        uint8_t deviceError;
        uint64_t lastErrorTime;
        uint64_t events;
        QString expected;
    };
    // Case two: the error at 50000000 ticks cuts the 1 s run to 0.5 s, so 2000000 events give 4
    // Mcps. Case three: 1000000 events in 3 s give 0.333333 Mcps.
    const Case cases[] = {
        {100000000, 0, 1, 2000000,
         "Total trigger counts 2000000.<br>Measurement time 1 s.<br>Events rate 2 Mcps.<br><br>"},
        // After a device error the run ends at the error.
        {100000000, 1, 50000000, 2000000,
         "Total trigger counts 2000000.<br>Measurement time 0.5 s.<br>Events rate 4 Mcps.<br><br>"},
        {300000000, 0, 1, 1000000,
         "Total trigger counts 1000000.<br>Measurement time 3 s.<br>Events rate 0.333333 Mcps."
         "<br><br>"},
        // No time measured: no rate rather than an infinite one.
        {0, 0, 1, 5, "Total trigger counts 5.<br>Measurement time 0 s.<br><br><br>"},
    };
    // Every case reuses the same fixture; Show() deletes the previous report before each call.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        w.results.runDuration = c.runDuration;
        w.results.deviceError = c.deviceError;
        w.results.lastErrorTime = c.lastErrorTime;
        w.results.eventsCount = c.events;
        const QString html = Show();
        // Anchoring on the enable mask line and the closing "<br> </div>" shows that nothing is
        // inserted before or after the counts block.
        EXPECT_TRUE(
            html.contains("Channels Enable Mask: 0xff<br><br>" + c.expected + "<br> </div>"))
            << html.toStdString();
        // With a duration of zero, a division for the rate would print "nan" or "inf"; the report
        // must instead leave the rate line out.
        EXPECT_FALSE(html.contains("nan") || html.contains("inf")) << html.toStdString();
    }
}

// Three runs with online analysis list each run's counts and rates, add the averages block, and
// open a rates window plotting the histories.
TEST_F(ReportTest, SeveralRunsListEveryRunAveragesAndOpenTheRatesWindow) {
    // The analysis ended with runsPlanned 0 ("as many as the data holds"); runsDone and the
    // histories agree on 3 runs.
    w.settings.onlineAnalysis = 1;
    // The averages come out as mean ± standard error: for singles 100, 110 and 120 the sample
    // deviation is 10, divided by √3 gives 5.7735.
    SetRuns(3, {100, 110, 120}, {10, 11, 12}, {1, 2, 3}, {1, 1, 1});
    const QString html = Show();

    const QString expected =
        kHead + "<br><b>SHIFTREGISTER DATA ANALYSIS RESULTS</b><br><br> </div>" +
        "<div align='center'>Results are obtained merging data from all enabled channels.<br>"
        "Channels Enable Mask: 0xff<br><br>" +
        "Measurement runs: 3.<br><br><b>Pulse counting analysis results:</b><br><br>" +
        "Run number 0:<br>counts<br>Run number 1:<br>counts<br>Run number 2:<br>counts<br>" +
        " </div><div align='center'><b>Coincidence counting and Multiplicity analysis results:"
        "</b><br><br>" +
        Timing() + "<br><br>Number of multiplicity bins = 512</b><br><br>" +
        "Run number 0:  <br>rates<br>Run number 1:  <br>rates<br>Run number 2:  <br>rates<br>" +
        "<br>" + "<b>Results averaged on all runs:</b><br><br>" +
        "          Singles: (110 +- 5.7735) cps.<br>" +
        "          Doubles: (11 +- 0.57735) cps.<br>" + "          Triples: (2 +- 0.57735) cps." +
        " </div></body></html>";
    // The multi-run report shows no time window line and no file line, and it puts "Measurement
    // runs: 3." before the pulse counting block.
    EXPECT_EQ(html, expected);
    // ShowResults replaces the zero runsPlanned with the three runs done.
    EXPECT_EQ(w.results.runsPlanned, 3u);

    // The rates window is top-level and visible, with one point per run.
    ASSERT_NE(w.sdtPlot, nullptr);
    EXPECT_TRUE(w.sdtPlot->isVisible());
    EXPECT_EQ(w.sdtPlot->parent(), nullptr);
    // The x values are the run indices 0, 1 and 2, not times.
    EXPECT_EQ(Keys(w.sdtPlot->singlesGraph), (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(Values(w.sdtPlot->singlesGraph), (std::vector<double>{100, 110, 120}));
    EXPECT_EQ(Values(w.sdtPlot->doublesGraph), (std::vector<double>{10, 11, 12}));
    EXPECT_EQ(Values(w.sdtPlot->triplesGraph), (std::vector<double>{1, 2, 3}));
}

// Coincidence counting gives a block without the multiplicity bins line. Rossi-Alpha adds its own
// block, which takes its gate from rossiAlphaWindow.
TEST_F(ReportTest, CoincidenceCountingAndRossiAlphaBlocks) {
    w.settings.countingMode = kCoincidence;
    w.settings.rossiAlphaOn = 1;
    // 30000 ticks of 10 ns show as "Gate = 300 μs".
    w.settings.rossiAlphaWindow = 30000;
    w.results.runRossiAlphaTexts << "Run number 0: Processed 7 events.";
    const QString html = Show();
    // endsWith pins the last two blocks and their order: the coincidence block comes first, then
    // Rossi-Alpha, then the closing tags.
    EXPECT_TRUE(html.endsWith(
        "<div align='center'><b>Coincidence counting analysis results:</b><br><br>" + Timing() +
        "<br><br>Analysis Time Window = 0.99 s.<br></b><br><br><br> </div>" +
        "<div align='center'><b>Rossi-Alpha analysis results:</b><br><br><b>Gate = 300 " + kMu +
        "s </b><br><br>Run number 0: Processed 7 events.<br> </div></body></html>"))
        << html.toStdString();
}

// A counting mode of 0 drops the coincidence block entirely. A window span longer than the run
// gives a window of 0 s, never a negative one.
TEST_F(ReportTest, CountingOnlyHasNoCoincidenceBlockAndWindowsBeyondTheRunShowZero) {
    w.settings.countingMode = 0;
    // The counts block is followed directly by the closing tags.
    EXPECT_TRUE(Show().endsWith("Events rate 2 Mcps.<br><br><br> </div></body></html>"));

    w.settings.countingMode = kMultiplicity;
    w.settings.windowSpan = 300000000; // longer than the run
    // 300000000 ticks is 3 s against a 1 s run, and the report clamps the result to 0 s.
    EXPECT_TRUE(Show().contains("Analysis Time Window = 0 s.<br>"));
}

// The channel or group trigger lines for each aggregation mode, driven by groupCounts.
TEST_F(ReportTest, TriggerLinesPerChannelAndPerGroup) {
    struct Case {
        const char* name;
        uint8_t mode;
        int8_t fileGroupChannel;
        uint8_t groupSize;
        uint32_t channelMask;
        uint16_t groupMask;
        uint32_t deviceChannels;
        QString expected; // from the aggregation text to the end of the block
    };
    // This header is used in ALL mode when groupStats is on, because per-channel lines follow the
    // merged totals.
    const QString mergedAll =
        "Results include the analysis of single channels data and of all channels together.<br>";
    const QString counts = "Total trigger counts 2000000.<br>Measurement time 1 s.<br>"
                           "Events rate 2 Mcps.<br><br>";
    // groupCounts below is {10,20,0,40,0,0,0,80}. In ALL mode every enabled channel gets a line,
    // even with 0 counts. In INDIVIDUAL mode 0x7 lists channels 1 and 2 but not channel 3, whose
    // count is 0. Group size 2 with mask 0x3 lists groups 1 and 2 as "2x2".
    const Case cases[] = {
        {"all: every enabled channel, also with 0 counts", kAll, -1, 1, 0x5, 0, 8,
         mergedAll + "Channels Enable Mask: 0x5<br><br>" + counts +
             "       Channel 1 trigger counts:  10<br>       Channel 3 trigger counts:  0<br>"
             "<br> </div>"},
        {"all: a device of 32 channels reads no count beyond the eighth", kAll, -1, 1, 0xffffffff,
         0, 32,
         mergedAll + "Channels Enable Mask: 0xffffffff<br><br>" + counts +
             "       Channel 1 trigger counts:  10<br>       Channel 2 trigger counts:  20<br>"
             "       Channel 3 trigger counts:  0<br>       Channel 4 trigger counts:  40<br>"
             "       Channel 5 trigger counts:  0<br>       Channel 6 trigger counts:  0<br>"
             "       Channel 7 trigger counts:  0<br>       Channel 8 trigger counts:  80<br>"
             "<br> </div>"},
        {"individual: enabled channels with counts", kIndividual, -1, 1, 0x7, 0, 8,
         "Results are obtained analysing single channels data individually.<br>"
         "       Channel 1 trigger counts:  10<br>       Channel 2 trigger counts:  20<br>"
         "<br> </div>"},
        {"individual: the file's own channel", kIndividual, 2, 1, 0xff, 0, 8,
         "Results are relative to Channel 2.<br>       Channel 2 trigger counts:  20<br>"
         "<br> </div>"},
        {"individual: a channel beyond the device", kIndividual, 9, 1, 0xff, 0, 8,
         "Results are relative to Channel 9.<br><br> </div>"},
        {"grouped: enabled groups", kGrouped, -1, 2, 0xff, 0x3, 8,
         "Results are obtained analysing data from channels arranged in groups."
         "Channels aggregation: 2x2<br>       Group 1 trigger counts:  10<br>"
         "       Group 2 trigger counts:  20<br><br> </div>"},
        {"grouped: the file's own group", kGrouped, 4, 2, 0xff, 0x3, 8,
         "Results are relative to Channels Group 4.Channels aggregation: 2x2<br>"
         "       Group 4 trigger counts:  40<br><br> </div>"},
        {"grouped: groups larger than the device", kGrouped, -1, 16, 0xff, 0xff, 8,
         "Results are obtained analysing data from channels arranged in groups."
         "Channels aggregation: 16x16<br><br> </div>"},
    };
    w.fileAnalysisReport = 1; // a file's own channel or group is a file analysis's
    w.results.groupStats = 1;
    // Eight counts, one per channel or group index. Entries past the eighth are never read, as the
    // 32-channel case shows.
    w.results.groupCounts = {10, 20, 0, 40, 0, 0, 0, 80};
    // fileSession.devInfo.channels sets the device size for each case, so a channel 9 or a group
    // size of 16 lies beyond the 8-channel device and gets no count line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w.results.aggregationMode = c.mode;
        w.results.fileGroupChannel = c.fileGroupChannel;
        w.results.groupSize = c.groupSize;
        w.results.channelMask = c.channelMask;
        w.results.groupMask = c.groupMask;
        w.fileSession.devInfo.channels = c.deviceChannels;
        const QString html = Show();
        // Each expected text runs from the aggregation sentence to the end of the block, so extra
        // or missing lines fail.
        EXPECT_TRUE(html.contains("<div align='center'>" + c.expected)) << html.toStdString();
    }
}

// What ran decides: a file analysis names its file and its own channel whatever the Online
// Analysis toggle says now.
TEST_F(ReportTest, FileAnalysisNamesItsFileWithTheOnlineToggleTicked) {
    // The fileSession channel count matters here because a file analysis reads the device size
    // from the file session, not the live one.
    w.fileAnalysisReport = 1;
    w.fileSession.devInfo.channels = 8;
    w.settings.onlineAnalysis = 1;
    w.results.aggregationMode = kIndividual;
    w.results.fileGroupChannel = 2;
    // fileAnalysisReport, not settings.onlineAnalysis, decides between the file line and the
    // own-channel line.
    const QString html = Show();
    EXPECT_TRUE(html.contains("RESULTS</b><br>Raw data file: /data/run.z44<br><br> </div>"
                              "<div align='center'>Results are relative to Channel 2.<br>"))
        << html.toStdString();
}

// Without fileAnalysisReport, the report prints no file line and ignores fileGroupChannel, falling
// back to the plain individual-channel text.
TEST_F(ReportTest, OnlineAnalysisNamesNoFileAndNoOwnChannel) {
    w.settings.onlineAnalysis = 1;
    w.results.aggregationMode = kIndividual;
    w.results.fileGroupChannel = 2;
    const QString html = Show();
    // "file" appears nowhere: not the input name, not "Raw data file", not "Data file".
    EXPECT_FALSE(html.contains("file")) << html.toStdString();
    EXPECT_TRUE(html.contains(
        "<br><br> </div><div align='center'>Results are obtained analysing single channels data "
        "individually.<br>"));
}

// Device results files are named with "Data file:" instead of "Raw data file:".
TEST_F(ReportTest, FileLinesByInputKind) {
    w.fileAnalysisReport = 1;
    w.results.inputFileName = "/data/results.dataz";
    w.results.inputFileKind = static_cast<uint8_t>(InputFileKind::DEVICE_RESULTS_FILE);
    EXPECT_TRUE(Show().contains("RESULTS</b><br>Data file: /data/results.dataz<br><br> </div>"));
    // With kind 7 the report prints no file line at all, only the empty breaks after the title.
    w.results.inputFileKind = 7;
    EXPECT_TRUE(Show().contains("RESULTS</b><br><br><br> </div>"));
}

// PTR32 runs are listed one file per run, in numeric order, whether found by scanning the folder
// or numbered from the first name.
TEST_F(ReportTest, Ptr32FileLinesFollowTheReadersOrder) {
    // Files made in an order other than their names'; the folder name needs escaping.
    const QString dir = QString::fromStdString((scratch.path() / "runs&<set>").string());
    ASSERT_TRUE(QDir().mkpath(dir));
    // Creating the files in the order 2, 0, then 1, with an unrelated notes.txt in between, shows
    // that the listing is sorted and filtered rather than taken in directory order.
    for (const char* name : {"PTR_000002.bin", "PTR_000000.bin", "notes.txt", "PTR_000001.bin"}) {
        QFile file(dir + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // The folder name "runs&<set>" must appear HTML-escaped in every listed path.
    const QString escaped = dir.toHtmlEscaped();
    w.fileAnalysisReport = 1;
    w.results.inputFileKind = static_cast<uint8_t>(InputFileKind::PTR32_RUN_FILES);
    w.results.inputFileName = dir + "/PTR_000000.bin";
    w.results.runsPlanned = 3;
    const QString lines = "RESULTS</b><br>Raw data file 0: " + escaped +
                          "/PTR_000000.bin<br>Raw data file 1: " + escaped +
                          "/PTR_000001.bin<br>Raw data file 2: " + escaped +
                          "/PTR_000002.bin<br><br><br> </div>";

    // Directory scan: the three PTR_ files are found and listed as files 0, 1 and 2.
    w.results.ptrDirectoryScan = 1;
    EXPECT_TRUE(Show().contains(lines)) << w.resultsDialog->html.toStdString();

    // Numbered names, as the reader derives them from the first.
    w.results.runsPlanned = 3;
    // runsPlanned is reset because the previous Show() may have changed it.
    w.results.ptrDirectoryScan = 0;
    EXPECT_TRUE(Show().contains(lines)) << w.resultsDialog->html.toStdString();

    // With one run planned, only the first file is listed even though three are on disk.
    w.results.runsPlanned = 1;
    w.results.ptrDirectoryScan = 1;
    EXPECT_TRUE(Show().contains("RESULTS</b><br>Raw data file 0: " + escaped +
                                "/PTR_000000.bin<br><br><br> </div>"));
}

// ---- Run averages ----

TEST_F(ReportTest, RunAveragesWithRejectedRuns) {
    // Runs whose valid flag is 0 drop out of the averages and are listed, numbered from 1, as
    // rejected.
    struct Case {
        const char* name;
        std::vector<uint8_t> valid;
        std::vector<double> singles, doubles, triples;
        QString expected;
    };
    // Case one: singles means at or above 1000 are rounded (1234.4 becomes 1234), while doubles
    // 999.6 keeps its decimals. Triples 2 and 4 give 3 ± 1. Case two: singles 10000 and 13000.4
    // give 11500.2 ± 1500.2, both printed rounded. Doubles 1000.25 and 1000.75 give 1000.5, shown
    // as 1001, with an error of 0.25 that stays unrounded.
    const Case cases[] = {
        {"two of four runs rejected; large means in whole counts",
         {1, 0, 1, 0},
         {1234.4, 5000, 1234.4, 7000},
         {999.6, 1, 999.6, 1},
         {2, 9, 4, 9},
         "<b>Average values were calculated considering only 2 runs:</b><br>"
         "<b>Rejected Run numbers: <br>2 <br>4 <br></b><br><br>"
         "          Singles: (1234 +- 0) cps.<br>          Doubles: (999.6 +- 0) cps.<br>"
         "          Triples: (3 +- 1) cps."},
        {"errors above 1000 rounded too",
         {1, 1},
         {10000, 13000.4},
         {1000.25, 1000.75},
         {0, 0},
         "<b>Results averaged on all runs:</b><br><br>"
         "          Singles: (11500 +- 1500) cps.<br>          Doubles: (1001 +- 0.25) cps.<br>"
         "          Triples: (0 +- 0) cps."},
        {"one valid run: its values, with no spread",
         {0, 1, 0},
         {90, 150, 80},
         {9, 15, 8},
         {1, 5, 1},
         "<b>Average values were calculated considering only 1 runs:</b><br>"
         "<b>Rejected Run numbers: <br>1 <br>3 <br></b><br><br>"
         "          Singles: (150 +- 0) cps.<br>          Doubles: (15 +- 0) cps.<br>"
         "          Triples: (5 +- 0) cps."},
        {"every run rejected",
         {0, 0},
         {90, 150},
         {9, 15},
         {1, 5},
         "<b>No valid run found, average values have not been calculated.</b><br><br><br>"},
    };
    // Online analysis makes the report use the multi-run layout that ends with the averages block.
    w.settings.onlineAnalysis = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The run count comes from the histories' length, so the valid flags, texts and histories
        // all agree.
        SetRuns(static_cast<uint32_t>(c.singles.size()), c.singles, c.doubles, c.triples, c.valid);
        const QString html = Show();
        // reportHtml holds just the averages block, which the full report then embeds before its
        // closing tags.
        EXPECT_EQ(w.results.reportHtml, c.expected);
        EXPECT_TRUE(html.contains("<br><br>" + c.expected + " </div></body></html>"));
        // A single valid run has no spread and all rejected has no mean; the report must print
        // neither "nan" nor "inf".
        EXPECT_FALSE(html.contains("nan") || html.contains("inf")) << html.toStdString();
    }
}

// Coincidence counting leaves the triples line out of the averages, so an empty triples history is
// never read.
TEST_F(ReportTest, RunAveragesWithoutTriplesInCoincidenceCounting) {
    w.settings.countingMode = kCoincidence;
    w.settings.onlineAnalysis = 1;
    // Singles 10 and 20 give 15 ± 5, and doubles 1 and 3 give 2 ± 1.
    SetRuns(2, {10, 20}, {1, 3}, {}, {1, 1});
    Show();
    EXPECT_EQ(w.results.reportHtml, "<b>Results averaged on all runs:</b><br><br>"
                                    "          Singles: (15 +- 5) cps.<br>"
                                    "          Doubles: (2 +- 1) cps.<br>");
}

// Per-group and per-channel averages follow the group mask or channel mask. Each entry reads its
// own histories and valid flags, indexed from 0 for group 1.
TEST_F(ReportTest, RunAveragesPerGroupAndPerChannel) {
    w.settings.onlineAnalysis = 1;
    SetRuns(2, {10, 20}, {1, 3}, {0, 0}, {1, 1});
    w.results.groupSize = 2;
    // Group 1 all valid; group 2 not enabled; group 3 one rejected run; group 4 enabled but
    // without results; group 5 beyond the device's four groups.
    w.results.groupMask = 0x1d;
    w.results.groupSinglesHistory[0] = {1234.4, 1234.4};
    w.results.groupDoublesHistory[0] = {10, 20};
    w.results.groupTriplesHistory[0] = {1, 1};
    w.results.groupRunValid[0] = {1, 1};
    w.results.groupSinglesHistory[1] = {5, 5};
    w.results.groupDoublesHistory[1] = {5, 5};
    w.results.groupTriplesHistory[1] = {5, 5};
    w.results.groupRunValid[1] = {1, 1};
    w.results.groupSinglesHistory[2] = {30, 40};
    w.results.groupDoublesHistory[2] = {3, 4};
    w.results.groupTriplesHistory[2] = {2, 2};
    w.results.groupRunValid[2] = {1, 0};
    w.results.groupSinglesHistory[4] = {7, 7};
    w.results.groupDoublesHistory[4] = {7, 7};
    w.results.groupTriplesHistory[4] = {7, 7};
    w.results.groupRunValid[4] = {1, 1};
    // Group lines keep decimals where the overall lines round: group 1 singles stay 1234.4. A
    // group's rejected runs get their own header.
    const QString allRuns = "<b>Results averaged on all runs:</b><br>";
    const QString group1 = allRuns + "          Group 1 Singles: (1234.4 +- 0) cps.<br>"
                                     "          Group 1 Doubles: (15 +- 5) cps.<br>"
                                     "          Group 1 Triples: (1 +- 0) cps.<br><br>";
    const QString group3 = "<b>Average values were calculated considering only 1 runs:</b><br>"
                           "<b>Rejected Run numbers: <br>2 <br></b><br>"
                           "          Group 3 Singles: (30 +- 0) cps.<br>"
                           "          Group 3 Doubles: (3 +- 0) cps.<br>"
                           "          Group 3 Triples: (2 +- 0) cps.<br><br>";

    // In grouped mode the overall block is only the header and breaks, followed by one block for
    // each enabled group that has results.
    w.results.aggregationMode = kGrouped;
    Show();
    EXPECT_EQ(w.results.reportHtml, allRuns + "<br><br><br>" + group1 + group3);

    // A file of group 3 alone.
    w.results.fileGroupChannel = 3;
    // A fileGroupChannel of 3 limits the blocks to that one group.
    Show();
    EXPECT_EQ(w.results.reportHtml, allRuns + "<br><br><br>" + group3);

    // Channel statistics besides the overall averages: every enabled channel.
    w.results.aggregationMode = kAll;
    // In ALL mode with groupStats, the overall averages come first, then the same per-index blocks
    // labelled Channel, selected by channelMask 0x5.
    w.results.groupStats = 1;
    w.results.groupSize = 1;
    w.results.channelMask = 0x5;
    Show();
    QString channels = group1 + group3;
    channels.replace("Group", "Channel");
    EXPECT_EQ(w.results.reportHtml, allRuns +
                                        "<br>          Singles: (15 +- 5) cps.<br>"
                                        "          Doubles: (2 +- 1) cps.<br>"
                                        "          Triples: (0 +- 0) cps.<br><br>" +
                                        channels);

    // Every run of a group rejected.
    w.results.channelMask = 0x1;
    // With its only run rejected, channel 1 prints the no-valid-run line and no Channel 1 values.
    w.results.groupRunValid[0] = {0, 0};
    Show();
    EXPECT_TRUE(w.results.reportHtml.endsWith(
        "<br><br><b>No valid run found, average values have not been calculated.</b>"
        "<br><br><br><br>"))
        << w.results.reportHtml.toStdString();
}

// ---- Counting the runs ----

TEST_F(ReportTest, RunCountPulseLinesAndRatePointsAgree) {
    // For each run count, the "Measurement runs" line, the pulse lines and the plotted points must
    // all match.
    w.settings.onlineAnalysis = 1;
    for (uint32_t runs : {2u, 5u}) {
        SCOPED_TRACE(runs);
        std::vector<double> rates(runs, 50.0);
        SetRuns(runs, rates, rates, rates, std::vector<uint8_t>(runs, 1));
        const QString html = Show();
        EXPECT_TRUE(html.contains(QString("Measurement runs: %1.<br>").arg(runs)));
        EXPECT_EQ(html.count("counts<br>"), static_cast<int>(runs));
        ASSERT_NE(w.sdtPlot, nullptr);
        EXPECT_EQ(Keys(w.sdtPlot->singlesGraph).size(), runs);
        EXPECT_EQ(w.results.runsPlanned, runs);
    }

    // Planned runs of which fewer were done: the report lists only the runs done.
    SetRuns(2, {1, 2}, {1, 2}, {1, 2}, {1, 1});
    w.results.runsPlanned = 4;
    const QString html = Show();
    EXPECT_TRUE(html.contains("Measurement runs: 2.<br>"));
    EXPECT_EQ(html.count("counts<br>"), 2);
    EXPECT_EQ(Keys(w.sdtPlot->singlesGraph).size(), 2u);
}

// ---- The unattended report ----

TEST_F(ReportTest, UnattendedReport) {
    // A connected device in unattended mode gets the unattended report, unless fileAnalysisReport
    // is set, as the last check shows.
    w.deviceConnected = 1;
    w.settings.operatingMode = static_cast<uint8_t>(OperatingMode::UNATTENDED);
    // With model 4410 the aggregation text reads as merged even though the aggregation mode is
    // grouped; model 4420 below describes the groups instead.
    w.liveSession.devInfo.model = 4410;
    // Three cycles make "Measurement runs: 3." and list only r0 to r2, although four texts exist
    // and runsDone is 2.
    w.liveSession.cycles = 3;
    w.results.aggregationMode = kGrouped;
    w.results.groupSize = 4;
    w.settings.groupMask = 0x3;
    // 1000000000 ticks is the 10 s single-run time. deviceMeasTime of 3000000000 is 30 s, giving a
    // window of 30 - 0.01 = 29.99 s.
    w.results.runDuration = 1000000000;
    w.results.deviceMeasTime = 3000000000;
    w.results.runsDone = 2;
    w.results.runRatesTexts = QStringList{"r0", "r1", "r2", "r3"};
    // In this mode the enable mask is read from the UI field and escaped, so "ff<i>" shows as
    // 0xff&lt;i&gt;.
    w.ui->lineEdit_EnableMask->setText("ff<i>");

    const QString tail =
        "<br><br> </div><div align='center'><b>Coincidence counting and Multiplicity analysis "
        "results:</b><br><br>" +
        Timing() + "<br><br>Analysis Time Window = 29.99 s.<br>" +
        "Number of multiplicity bins = 512</b><br><br>";
    const QString merged = "Results are obtained merging data from all enabled channels.<br>"
                           "Channels Enable Mask: 0xff&lt;i&gt;<br><br>";
    const QString expected =
        kHead + "<br><b>SHIFTREGISTER DATA ANALYSIS RESULTS</b><br>" +
        "<b>Unattended mode active. Results file is stored on the device.</b><br><br> </div>" +
        "<div align='center'>" + merged +
        "Measurement runs: 3.<br>Single run measurement time: 10 s." + tail +
        "r0<br>r1<br>r2<br><br><br> </div></body></html>";
    EXPECT_EQ(Show(), expected);
    // runsPlanned follows the cycles, and no rates window opens in unattended mode.
    EXPECT_EQ(w.results.runsPlanned, 3u);
    EXPECT_EQ(w.sdtPlot, nullptr);

    // Another model describes the aggregation; without cycles the runs done count.
    w.liveSession.devInfo.model = 4420;
    w.liveSession.cycles = 0;
    EXPECT_TRUE(Show().contains(
        "<div align='center'>Results are obtained analysing data from channels arranged in "
        "groups.Channels aggregation: 4x4<br>Group enablemask: 0x3<br>Measurement runs: 2.<br>"));
    // With zero cycles, runsDone (2) sets both the run count and the rates listed.
    EXPECT_EQ(w.results.runsPlanned, 2u);
    EXPECT_TRUE(w.resultsDialog->html.endsWith("r0<br>r1<br><br><br> </div></body></html>"));

    // Individual aggregation with cycles prints the whole device measurement time, 30 s, instead
    // of the run count.
    w.results.aggregationMode = kIndividual;
    w.liveSession.cycles = 1;
    EXPECT_TRUE(Show().contains(
        "<div align='center'>Results are obtained analysing single channels data individually."
        "<br>Measurement time 30 s." +
        tail + "r0<br><br><br> </div>"));

    // A file analysis while the device is connected gets the analysis report.
    w.fileAnalysisReport = 1;
    EXPECT_FALSE(Show().contains("Unattended"));
}

// ---- The HV plateau report ----

TEST_F(ReportTest, HVPlateauReportOnceTheLastPointIsIn) {
    // Vmin 1000 to Vmax 1800 in steps of 100 gives 9 points, and the report appears only once step
    // 9 arrives.
    w.settings.hvPlateauMode = 1;
    w.settings.hvPlateau.Vmin = 1000;
    w.settings.hvPlateau.Vmax = 1800;
    w.settings.hvPlateau.Vstep = 100;
    // Mask 0x5 names the columns CH1 and CH3.
    w.settings.hvPlateau.channelMask = 0x5;
    for (int i = 0; i < 9; ++i)
        w.results.channelRateLines << QString("%1  &nbsp;&nbsp;&nbsp;&nbsp; ").arg(i);

    w.results.hvPlateauStep = 8;
    // At step 8 no report opens and the plateau mode stays on.
    EXPECT_TRUE(Show().isEmpty());
    EXPECT_EQ(w.settings.hvPlateauMode.load(), 1);

    w.results.hvPlateauStep = 9;
    const QString gap = QString("&nbsp;").repeated(12);
    // Each row starts with its voltage, 1000 + 100·i, then twelve &nbsp; and the stored rate line
    // for that point.
    QString expected = kHead + "<br><b>HV PLATEAU MEASUREMENT RESULTS</b><br><br>" +
                       "<b>Starting HV value 1000 V, End value 1800 V, Voltage step 100</b>" +
                       "<br><br><br>HV value (V), CH1 S(cps), CH3 S(cps), <br><br>";
    for (int i = 0; i < 9; ++i)
        expected += QString("%1 ").arg(1000 + 100 * i) + gap +
                    QString("%1  &nbsp;&nbsp;&nbsp;&nbsp; ").arg(i) + "<br>";
    expected += " </div></body></html>";
    EXPECT_EQ(Show(), expected);
    // The finished report turns plateau mode off and empties the rate lines ready for a new sweep.
    EXPECT_EQ(w.settings.hvPlateauMode.load(), 0);
    EXPECT_TRUE(w.results.channelRateLines.isEmpty());
    EXPECT_EQ(w.sdtPlot, nullptr);
}

TEST_F(ReportTest, HVPlateauWithoutAStepOrWithAStopBelowTheStartHasOnePoint) {
    struct Case {
        uint32_t vmin, vmax, vstep;
    };
    // A zero step, a stop below the start and an equal start and stop each give a one-point sweep
    // at Vmin, so step 1 completes the report.
    for (const Case& c : {Case{1000, 1800, 0}, Case{1800, 1000, 100}, Case{1000, 1000, 50}}) {
        SCOPED_TRACE(QString("%1 %2 %3").arg(c.vmin).arg(c.vmax).arg(c.vstep).toStdString());
        w.settings.hvPlateauMode = 1;
        w.settings.hvPlateau = {c.vmin, c.vmax, c.vstep, 1, 0, 0x1};
        w.results.channelRateLines = QStringList{"7 "};
        w.results.hvPlateauStep = 0;
        EXPECT_TRUE(Show().isEmpty());
        w.results.hvPlateauStep = 1;
        EXPECT_TRUE(Show().contains(QString("<br><br>%1 ").arg(c.vmin) +
                                    QString("&nbsp;").repeated(12) + "7 <br> </div>"));
        EXPECT_EQ(w.settings.hvPlateauMode.load(), 0);
    }
}

// ---- The report window and its PDF ----

class ReportWindowTest : public WindowTest {
  protected:
    // Runs an external tool, fails the test if it takes more than 30 s, and returns its standard
    // output as text.
    static QString Run(const QString& program, const QStringList& arguments) {
        QProcess process;
        process.start(program, arguments);
        EXPECT_TRUE(process.waitForFinished(30000)) << program.toStdString();
        return QString::fromUtf8(process.readAllStandardOutput());
    }
    // Builds a path inside the fixture's scratch folder.
    QString Scratch(const QString& name) const {
        return QString::fromStdString((scratch.path() / name.toStdString()).string());
    }
};

TEST_F(ReportWindowTest, FormShowsTheReportAndOkClosesIt) {
    // The dialog keeps the HTML it was given in html and renders it read-only, so the <br> shows
    // as a newline in the plain text.
    Results_dialog dialog(nullptr, "<b>Report</b><br>line");
    EXPECT_EQ(dialog.objectName(), "Results_dialog");
    EXPECT_EQ(dialog.windowTitle(), "Analysis Results");
    EXPECT_EQ(dialog.size(), QSize(698, 552));
    EXPECT_FALSE(dialog.isModal());
    EXPECT_EQ(dialog.ui->pushButton_Ok->text(), "Ok");
    EXPECT_EQ(dialog.ui->pushButton_Save->text(), "Save Report");
    EXPECT_TRUE(dialog.ui->textEdit_Results->isReadOnly());
    EXPECT_EQ(dialog.ui->textEdit_Results->toPlainText(), "Report\nline");
    EXPECT_EQ(dialog.html, "<b>Report</b><br>line");

    dialog.show();
    int rejected = 0;
    // Ok closes the dialog through rejection: it emits rejected once and leaves the result as
    // Rejected.
    QObject::connect(&dialog, &QDialog::rejected, [&rejected] { ++rejected; });
    dialog.ui->pushButton_Ok->click();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(rejected, 1);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

// The short report must fit on one A4 page; the long one, with 150 extra lines, must run to two or
// more pages with the first and last lines intact.
TEST_F(ReportWindowTest, SaveReportWritesAnA4Pdf) {
    QString html = kHead +
                   "<br><b>SHIFTREGISTER DATA ANALYSIS RESULTS</b><br>Events rate 2 "
                   "Mcps.<br><b>Gate = 64 " +
                   kMu + "s</b>";
    const QString shortFile = Scratch("short.pdf");
    for (int i = 0; i < 150; ++i)
        html += QString("<br>Run number %1: line").arg(i);
    html += "</body></html>";
    const QString longFile = Scratch("long.pdf");

    Results_dialog shortReport(nullptr, kHead +
                                            "<b>SHIFTREGISTER DATA ANALYSIS RESULTS</b>"
                                            "<br>Events rate 2 Mcps.<br>Gate = 64 " +
                                            kMu + "s</body></html>");
    // The fixture's queued file answer stands in for the save prompt, giving the path to write to.
    prompts.fileAnswers = {shortFile};
    shortReport.ui->pushButton_Save->click();
    Results_dialog longReport(nullptr, html);
    prompts.fileAnswers = {longFile};
    // Calling the slot directly must act the same as clicking Save.
    longReport.Save_Clicked();

    QFile file(shortFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.read(4), QByteArray("%PDF"));
    const QString info = Run("/usr/bin/pdfinfo", {shortFile});
    // pdfinfo's page count and page size line are checked to confirm one A4 page.
    EXPECT_TRUE(info.contains(QRegularExpression("Pages:\\s+1\\n"))) << info.toStdString();
    EXPECT_TRUE(info.contains("(A4)")) << info.toStdString();
    const QString text = Run("/usr/bin/pdftotext", {shortFile, "-"});
    EXPECT_TRUE(text.contains("SHIFTREGISTER DATA ANALYSIS RESULTS")) << text.toStdString();
    EXPECT_TRUE(text.contains("Events rate 2 Mcps.")) << text.toStdString();
    // The μ in the gate time must survive into the PDF text.
    EXPECT_TRUE(text.contains("Gate = 64 " + kMu + "s")) << text.toStdString();

    const QString longInfo = Run("/usr/bin/pdfinfo", {longFile});
    const QRegularExpressionMatch pages = QRegularExpression("Pages:\\s+(\\d+)\\n").match(longInfo);
    ASSERT_TRUE(pages.hasMatch()) << longInfo.toStdString();
    EXPECT_GE(pages.captured(1).toInt(), 2);
    const QString longText = Run("/usr/bin/pdftotext", {longFile, "-"});
    EXPECT_TRUE(longText.contains("Run number 0: line"));
    EXPECT_TRUE(longText.contains("Run number 149: line"));
}

// A cancelled prompt and a path in a folder that does not exist must both write no file anywhere
// and show no message box.
TEST_F(ReportWindowTest, CancelledOrUnwritableSaveWritesNothingAndSaysNothing) {
    Results_dialog dialog(nullptr, "<b>Report</b>");
    prompts.fileAnswers.clear();
    dialog.Save_Clicked();
    prompts.fileAnswers = {Scratch("missing-folder/report.pdf")};
    dialog.Save_Clicked();
    // The scratch folder and the home folder are both checked, so a fallback write to another
    // place would also fail the test.
    EXPECT_TRUE(QDir(Scratch("")).entryList({"*.pdf"}, QDir::Files).isEmpty());
    EXPECT_FALSE(QFile::exists(Scratch("missing-folder/report.pdf")));
    EXPECT_TRUE(QDir(home).entryList({"*.pdf"}, QDir::Files).isEmpty());
    EXPECT_TRUE(prompts.boxes.empty());
}

// ---- The rates window ----

TEST_F(ReportWindowTest, RatesWindowFormAndStyle) {
    // Times 0 to 200 with three rate series; each plot's y axis runs from 0 to its maximum plus
    // 10%: 20 gives 22, 3 gives 3.3 and 0.5 gives 0.55.
    SDTPlot plot({0, 100, 200}, {10, 20, 15}, {1, 2, 3}, {0.5, 0.5, 0.25});
    EXPECT_EQ(plot.windowTitle(), "Singles Doubles and Triples Plot");
    EXPECT_EQ(plot.size(), QSize(749, 967));
    const std::pair<QCustomPlot*, QCPGraph*> plots[] = {{plot.ui->widget_SPlot, plot.singlesGraph},
                                                        {plot.ui->widget_DPlot, plot.doublesGraph},
                                                        {plot.ui->widget_TPlot, plot.triplesGraph}};
    const QColor colors[] = {Qt::blue, Qt::red, Qt::magenta};
    // All three plots share one style, which differs only in pen color: blue, red and magenta.
    for (int i = 0; i < 3; ++i) {
        QCustomPlot* widget = plots[i].first;
        QCPGraph* graph = plots[i].second;
        EXPECT_EQ(widget->graphCount(), 1);
        EXPECT_EQ(widget->graph(0), graph);
        EXPECT_EQ(widget->interactions(), QCP::Interactions(QCP::iRangeZoom));
        EXPECT_EQ(widget->xAxis->grid()->zeroLinePen().style(), Qt::NoPen);
        EXPECT_EQ(widget->yAxis->label(), "Rate [cps]");
        EXPECT_EQ(widget->xAxis->label(), "Time [s]");
        EXPECT_EQ(widget->yAxis->scaleType(), QCPAxis::stLinear);
        EXPECT_EQ(graph->pen().color(), colors[i]);
        EXPECT_EQ(graph->lineStyle(), QCPGraph::lsStepCenter);
        EXPECT_EQ(graph->scatterStyle().shape(), QCPScatterStyle::ssCircle);
        EXPECT_DOUBLE_EQ(graph->scatterStyle().size(), 3);
    }
    ExpectRange(plot.ui->widget_SPlot->xAxis->range(), 0, 200);
    ExpectRange(plot.ui->widget_SPlot->yAxis->range(), 0, 22);
    ExpectRange(plot.ui->widget_DPlot->yAxis->range(), 0, 3.3);
    ExpectRange(plot.ui->widget_TPlot->yAxis->range(), 0, 0.55);
    EXPECT_EQ(Values(plot.singlesGraph), (std::vector<double>{10, 20, 15}));
}

TEST_F(ReportWindowTest, RatesWindowWithMissingRatesOrNoRuns) {
    // Replot must cope with rate lists shorter than the time list, all-zero rates and no runs at
    // all.
    SDTPlot plot({0, 100, 200}, {10, 20, 15}, {1, 2, 3}, {1, 2, 3});
    const QCPRange doublesRange = plot.ui->widget_DPlot->yAxis->range();

    // Rates shorter than the times: only the runs they hold; all zero: the range stays.
    plot.Replot({0, 50, 100, 150}, {4, 8}, {0, 0, 0, 0}, {});
    EXPECT_EQ(Keys(plot.singlesGraph), (std::vector<double>{0, 50}));
    EXPECT_EQ(Values(plot.singlesGraph), (std::vector<double>{4, 8}));
    ExpectRange(plot.ui->widget_SPlot->yAxis->range(), 0, 8.8);
    ExpectRange(plot.ui->widget_SPlot->xAxis->range(), 0, 150);
    // All-zero doubles leave the earlier y range in place instead of collapsing it to zero.
    ExpectRange(plot.ui->widget_DPlot->yAxis->range(), doublesRange.lower, doublesRange.upper);
    EXPECT_TRUE(Keys(plot.triplesGraph).empty());

    // No runs: nothing drawn, the time axis as it was.
    plot.Replot({}, {}, {}, {});
    EXPECT_TRUE(Keys(plot.singlesGraph).empty());
    EXPECT_TRUE(Keys(plot.doublesGraph).empty());
    // With no times the x axis keeps its previous 0 to 150 range.
    ExpectRange(plot.ui->widget_TPlot->xAxis->range(), 0, 150);

    // One run at time 0.
    plot.Replot({0}, {5}, {1}, {1});
    // A single time at 0 would give a range of zero width, so the previous x range is kept.
    ExpectRange(plot.ui->widget_SPlot->xAxis->range(), 0, 150);
    EXPECT_EQ(Values(plot.singlesGraph), (std::vector<double>{5}));

    SDTPlot empty({}, {}, {}, {});
    EXPECT_TRUE(Keys(empty.singlesGraph).empty());
    // Runs any events the replots queued while both windows still exist.
    QCoreApplication::processEvents();
}

TEST_F(ReportWindowTest, ClosingTheRatesWindowOnlyHidesIt) {
    // QPointer becomes null if the window is deleted, which is how the test tells hiding apart
    // from deleting.
    QPointer<SDTPlot> plot = new SDTPlot({0, 1}, {1, 2}, {1, 2}, {1, 2});
    plot->show();
    int rejected = 0;
    QObject::connect(plot, &QDialog::rejected, [&rejected] { ++rejected; });
    EXPECT_TRUE(plot->close());
    // Any deferred deletion queued by close() runs now, so a surviving pointer proves the window
    // was only hidden.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(plot.isNull());
    EXPECT_FALSE(plot->isVisible());
    // Closing the window does not emit rejected.
    EXPECT_EQ(rejected, 0);
    delete plot;
}

} // namespace
