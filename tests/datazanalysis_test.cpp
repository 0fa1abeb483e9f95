// The analysis of a device results file: its header keys, its run rows in every counting mode,
// the files it refuses, the Analysis file it writes, and the analysis thread that runs it.
#include "pipeline/acqsettings.h"
#include "pipeline/analysis_thread.h"
#include "pipeline/datazanalysis.h"
#include "pipeline/devicesession.h"
#include "pipeline/resultsfiles.h"
#include "pipeline/runresults.h"
#include "pipeline/systemenums.h"
#include "support/eventticks.h"
#include "support/scratchdirectory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QStringList>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Lines ending for every generated file; Lines splits on it and steps past its two characters.
const std::string kEol = "\r\n";

// Truncates any earlier file; a failed open stops only this helper, not the calling test, so the
// analysis then reads whatever the file already held.
void WriteFile(const QString& name, const std::string& text) {
    QFile file(name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.data(), static_cast<qint64>(text.size()));
}

// A file that cannot be opened reads as "<missing>", which differs from "", so tests expecting ""
// also prove the Analysis file exists.
std::string ReadFile(const QString& name) {
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
        return "<missing>";
    }
    return file.readAll().toStdString();
}

// Keeps only text that ends in kEol: "3\r\n0.5\r\n" gives {"3", "0.5"}, and a trailing piece
// without kEol is dropped.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t from = 0, at; (at = text.find(kEol, from)) != std::string::npos; from = at + 2) {
        lines.push_back(text.substr(from, at - from));
    }
    return lines;
}

// Delays of 3, 20 and 5 microseconds, which later tests turn into the 300 to 4800 tick windows.
std::string Header(const std::string& mode) {
    return "[Settings]" + kEol + "PD_us=3" + kEol + "GW_us=20" + kEol + "LD_us=5" + kEol +
           "InputsCoincidenceCounting={1,2,3,}" + kEol + "CountingMode=" + mode + kEol;
}

// With end false no "$END" is written, so the section runs on to the end of the file.
std::string Section(const std::vector<std::string>& rows, bool end = true) {
    std::string text = "$DATA" + kEol + "Run,Time,Total,Status,C1,C2,C3,C4,C5,C6,C7,C8" + kEol;
    for (const std::string& row : rows) {
        text += row + kEol;
    }
    return end ? text + "$END" + kEol : text;
}

// Run number, run time, total counts, an unused column and the eight channel counts 1 to 8.
std::string CountsRow(const std::string& seconds, uint64_t total) {
    // Twelve comma-separated fields, the count a counting row needs.
    return "1," + seconds + "," + std::to_string(total) + ",0,1,2,3,4,5,6,7,8";
}

// A counts row followed by the triggers, an unused column, the two window sums, the bin count
// (the histograms' length unless given) and both histograms.
std::string MultiplicityRow(const std::string& seconds, uint64_t total, uint64_t triggers,
                            uint64_t sumRA, uint64_t sumA, const std::vector<uint32_t>& ra,
                            const std::vector<uint32_t>& a, int bins = -1) {
    // The bin count defaults to the RA histogram's length; passing bins lets a row announce a
    // count that disagrees with the values that follow.
    std::string row = CountsRow(seconds, total) + "," + std::to_string(triggers) + ",0," +
                      std::to_string(sumRA) + "," + std::to_string(sumA) + "," +
                      std::to_string(bins < 0 ? ra.size() : static_cast<size_t>(bins));
    // The RA histogram is written first, then the A histogram.
    for (const std::vector<uint32_t>* histogram : {&ra, &a}) {
        for (uint32_t value : *histogram) {
            row += "," + std::to_string(value);
        }
    }
    return row;
}

// Passing a different total per row lets a test see which row's values stayed in eventsCount.
std::string SmallRow(uint64_t total = 100) {
    return MultiplicityRow("1", total, 90, 40, 10, {5, 3}, {8, 1});
}

// The records of one analysis, with its Analysis file created empty as the main window does
// before the analysis starts.
struct Analysis {
    // runsPlanned starts at 10 so tests can see whether the analysis replaces it; the gate windows
    // are computed before any file is read.
    Analysis() {
        session.devInfo.channels = 8;
        results.runsPlanned = 10;
        settings.UpdateGateWindows();
        files.SetOutputFilename("Analysis.txt", ResultsFiles::kAnalysis);
    }
    // Both files use names relative to the working directory.
    void Run(const std::string& text) {
        WriteFile("run.dataz", text);
        AnalyseDatazFile("run.dataz", settings, results, session, files);
    }
    std::string AnalysisFile() const { return ReadFile("Analysis.txt"); }

    AcqSettings settings;
    RunResults results;
    DeviceSession session;
    // Declared after the three records so they are constructed before ResultsFiles receives their
    // addresses.
    ResultsFiles files{&session, &settings, &results, "."};
};

// Every test builds a fresh ScratchDirectory member before its body, and all file names used are
// relative.
class DatazTest : public ::testing::Test {
  protected:
    ScratchDirectory scratch;
};
using DatazHeader = DatazTest;
using DatazRows = DatazTest;
using DatazFile = DatazTest;

TEST_F(DatazHeader, KeysSetTheSettings) {
    struct Case {
        const char* line;
        uint64_t (*read)(const Analysis&);
        uint64_t expected;
    };
    const auto preDelay = [](const Analysis& a) -> uint64_t { return a.settings.preDelay; };
    const auto gate = [](const Analysis& a) -> uint64_t { return a.settings.gate; };
    const auto longDelay = [](const Analysis& a) -> uint64_t { return a.settings.longDelay; };
    const auto channels = [](const Analysis& a) -> uint64_t { return a.results.channelMask; };
    const auto mode = [](const Analysis& a) -> uint64_t { return a.settings.countingMode; };
    const Case cases[] = {
        {"PD_us=4.5", preDelay, 450},
        {"Timing: pd_US = 0.29", preDelay, 29}, // 0.29 x 100 is just below 29 in binary
        {"GW_us=64", gate, 6400},
        {"LD_us=2.555", longDelay, 255}, // truncated
        {"LD_us=x=1.5", longDelay, 150}, // the value follows the last "="
        {"LD_us 1.5", longDelay, 250},   // no "=", no value
        {"InputsCoincidenceCounting={1,2,3,}", channels, 0x7},
        {"InputsCoincidenceCounting={1,2,3}", channels, 0x3},
        {"inputscoincidencecounting = {8, 32, 33, 0,}", channels, 0x80000080},
        {"InputsCoincidenceCounting={}", channels, 0},
        {"CountingMode=MULTIPLICITY", mode, 2},
        {"CountingMode=Coincidence", mode, 1},
        {"countingmode=counting", mode, 0},
        {"Modes;CountingMode=Multiplicity", mode, 3}, // lines with ";" name no mode
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Analysis a;
        // A preset mode that no case's expected mode matches, so a line that sets no mode is seen
        // to leave it alone.
        a.settings.countingMode = static_cast<uint32_t>(CountingMode::HV_PLATEAU);
        a.Run(std::string(c.line) + kEol);
        EXPECT_EQ(c.read(a), c.expected);
        // None of these lines makes the file refused, even with HV_PLATEAU as the preset mode.
        EXPECT_EQ(a.results.deviceError, 0u);
    }
}

// RA opens after the 300-tick pre-delay and lasts the 2000-tick gate, so it ends at 2300. A opens
// 500 ticks of long delay later, at 2800, and ends at 4800, which is also the span. The empty line
// names no mode and passes, while "Plateau" is refused, yet the windows still follow the delays.
TEST_F(DatazHeader, WindowsFollowTheDelaysEvenWhenTheFileIsRefused) {
    for (const char* end : {"", "CountingMode=Plateau"}) {
        SCOPED_TRACE(end);
        Analysis a;
        a.Run("PD_us=3" + kEol + "GW_us=20" + kEol + "LD_us=5" + kEol + end + kEol);
        // Only the "CountingMode=Plateau" pass is refused.
        EXPECT_EQ(a.results.deviceError, *end ? 1u : 0u);
        EXPECT_EQ(a.settings.raWindow.start, 300u);
        EXPECT_EQ(a.settings.raWindow.end, 2300u);
        EXPECT_EQ(a.settings.aWindow.start, 2800u);
        EXPECT_EQ(a.settings.aWindow.end, 4800u);
        EXPECT_EQ(a.settings.windowSpan, 4800u);
    }
}

// A deviceError left at 1 is cleared by a good file. Run times become ticks at 1e8 per second, so
// 1.5 s gives 150000000. Only four histogram entries are compared: the fourth lies beyond the 3
// bins and stays 0. runsPlanned drops from 10 to the single run found.
TEST_F(DatazRows, MultiplicityRowFillsTheRun) {
    Analysis a;
    a.results.deviceError = 1; // from an earlier analysis
    a.Run(Header("Multiplicity") +
          Section({MultiplicityRow("1.5", 123, 90, 40, 10, {5, 3, 2}, {8, 1, 0})}));
    EXPECT_EQ(a.results.deviceError, 0u);
    EXPECT_EQ(a.results.runDuration, 150'000'000u);
    EXPECT_EQ(a.results.eventsCount, 123u);
    EXPECT_EQ(a.results.groupCounts, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(a.results.triggers, 90u);
    EXPECT_EQ(a.results.sumRA, 40u);
    EXPECT_EQ(a.results.sumA, 10u);
    EXPECT_EQ(a.settings.multiplicityBins, 3u);
    EXPECT_EQ(std::vector<uint32_t>(a.results.histRA.begin(), a.results.histRA.begin() + 4),
              (std::vector<uint32_t>{5, 3, 2, 0}));
    EXPECT_EQ(std::vector<uint32_t>(a.results.histA.begin(), a.results.histA.begin() + 4),
              (std::vector<uint32_t>{8, 1, 0, 0}));
    EXPECT_EQ(a.results.runsDone, 1u);
    EXPECT_EQ(a.results.runsPlanned, 1u);
    EXPECT_EQ(a.results.singlesHistory.size(), 1u);
    ASSERT_EQ(a.results.runCountsTexts.size(), 1);
    EXPECT_TRUE(a.results.runCountsTexts[0].startsWith("Run number 1:"));
    EXPECT_EQ(a.results.runRatesTexts.size(), 1);
}

TEST_F(DatazRows, RatesUseTheWholeRunTime) {
    // t = 2 s = 2e8 ticks, with a window span of 4800 ticks from the header that must not come
    // off. MULTIPLICITY: S = 1000 / t x 1e8 = 500; sum k r_k = 7, sum k a_k = 2, so D = 5 / 2
    // = 2.5; sum C(k,2) r_k = 2, none in A, so T = (2 - 5 x 2 / 1000) / 2 = 0.995.
    // COINCIDENCE: D = (70 - 20) / 2 = 25.
    struct Case {
        const char* mode;
        double singles, doubles, triples;
    };
    const Case cases[] = {{"Multiplicity", 500, 2.5, 0.995}, {"Coincidence", 500, 25, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Analysis a;
        a.Run(Header(c.mode) +
              Section({MultiplicityRow("2", 1000, 1000, 70, 20, {5, 3, 2}, {8, 2, 0})}));
        // The span from the header stays as it was after the rates are computed.
        EXPECT_EQ(a.settings.windowSpan, 4800u);
        EXPECT_DOUBLE_EQ(a.results.singlesRate, c.singles);
        // The singles sigma is sqrt(total counts) over the run time: sqrt(1000) / 2.
        EXPECT_DOUBLE_EQ(a.results.singlesSigma, std::sqrt(1000.0) / 2);
        EXPECT_DOUBLE_EQ(a.results.doublesRate, c.doubles);
        EXPECT_NEAR(a.results.triplesRate, c.triples, 1e-12);
    }
}

// In counting mode the last row's values remain (70 events, 2.5 s), no run is counted, and the
// Analysis file holds only the run count 0, with no counting-time line.
TEST_F(DatazRows, CountingRowsSetCountsOnly) {
    Analysis a;
    a.Run(Header("Counting") + Section({CountsRow("1", 50), CountsRow("2.5", 70)}));
    EXPECT_EQ(a.results.deviceError, 0u);
    EXPECT_EQ(a.results.eventsCount, 70u);
    EXPECT_EQ(a.results.runDuration, 250'000'000u);
    EXPECT_EQ(a.results.groupCounts[7], 8u);
    EXPECT_EQ(a.results.triggers, 0u);
    EXPECT_EQ(a.results.runsDone, 0u);
    EXPECT_EQ(a.results.runsPlanned, 0u);
    EXPECT_TRUE(a.results.singlesHistory.empty());
    EXPECT_TRUE(a.results.runCountsTexts.isEmpty());
    EXPECT_EQ(a.AnalysisFile(), "0" + kEol);
}

// Run numbers carry on across sections, and the "Comment=between" line between them changes
// nothing. eventsCount is the last row's total of 3.
TEST_F(DatazRows, SectionsFollowOneAnotherWithRunNumbersContinuing) {
    Analysis a;
    // The second section has no "$END": it ends with the file.
    a.Run(Header("Coincidence") + Section({SmallRow(1), SmallRow(2)}) + "Comment=between" + kEol +
          Section({SmallRow(3)}, false));
    EXPECT_EQ(a.results.runsDone, 3u);
    EXPECT_EQ(a.results.eventsCount, 3u);
    ASSERT_EQ(a.results.runCountsTexts.size(), 3);
    for (int run = 0; run < 3; ++run) {
        EXPECT_TRUE(
            a.results.runCountsTexts[run].startsWith(QString("Run number %1:").arg(run + 1)));
    }
    // Line 1, the counting time, then one counts line per run (COINCIDENCE: no histograms).
    const std::vector<std::string> lines = Lines(a.AnalysisFile());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "3");
    // The third run's counts line, which holds SmallRow's triggers 90 and window sums 40 and 10.
    EXPECT_EQ(lines[4], "90 0 0 40 10");
}

// runs is the number of rows counted: the good row only, and none in counting mode. eventsCount
// stays at the good row's 100 rather than the short row's 999, and histRA[2] stays 0, so no value
// from a short row was kept.
TEST_F(DatazRows, ShortRowsAreSkipped) {
    // Each short row comes after a good one, whose values must stay.
    struct Case {
        const char* name;
        std::string header;
        std::string shortRow;
        uint32_t runs;
    };
    const Case cases[] = {
        {"counting, 11 fields", Header("Counting"), "1,1,999,0,1,2,3,4,5,6,7", 0},
        {"multiplicity, no bin count", Header("Multiplicity"),
         "1,1,999,0,1,2,3,4,5,6,7,8,90,0,40,10", 1},
        {"multiplicity, 3 bins but 5 values", Header("Multiplicity"),
         MultiplicityRow("1", 999, 90, 40, 10, {5, 3, 2}, {8, 1}, 3), 1},
        {"empty line", Header("Multiplicity"), "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Analysis a;
        const bool counting = c.runs == 0;
        // The good row always comes first.
        a.Run(c.header + Section({counting ? CountsRow("1", 100) : SmallRow(100), c.shortRow}));
        EXPECT_EQ(a.results.deviceError, 0u);
        EXPECT_EQ(a.results.runsDone, c.runs);
        EXPECT_EQ(a.results.eventsCount, 100u);
        EXPECT_EQ(a.results.histRA[2], 0u);
        const std::vector<std::string> lines = Lines(a.AnalysisFile());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), std::to_string(c.runs));
    }
}

// 512 bins are accepted, and the largest 32-bit count, 4294967295, survives unchanged.
TEST_F(DatazRows, FiveHundredTwelveBinsFillTheHistograms) {
    Analysis a;
    std::vector<uint32_t> ra(512, 1), histA(512, 2);
    ra[511] = 7;
    histA[511] = 4294967295u;
    a.Run(Header("Multiplicity") + Section({MultiplicityRow("1", 10, 10, 1, 1, ra, histA)}));
    EXPECT_EQ(a.results.deviceError, 0u);
    EXPECT_EQ(a.results.runsDone, 1u);
    EXPECT_EQ(a.settings.multiplicityBins, 512u);
    EXPECT_EQ(a.results.histRA, ra);
    EXPECT_EQ(a.results.histA, histA);
    // Run count, counting time, one counts line, one bin-count line and one line per bin.
    EXPECT_EQ(Lines(a.AnalysisFile()).size(), 2u + 1 + 1 + 512);
}

// An unknown mode is refused even though its rows are well formed. 513 bins is one more than 512
// accepted above, and 65536 does not fit in 16 bits. A refused file must leave the preset 4 bins,
// the 10 planned runs and zeroed histograms, and must leave the Analysis file existing but empty.
TEST_F(DatazFile, RefusedFilesSetDeviceErrorAndWriteNothing) {
    struct Case {
        const char* name;
        std::string text; // empty: no input file at all
    };
    const std::vector<uint32_t> bins513(513, 1);
    const Case cases[] = {
        {"unknown counting mode", Header("Plateau") + Section({SmallRow(), SmallRow()})},
        {"513 bins", Header("Multiplicity") +
                         Section({MultiplicityRow("1", 5, 5, 1, 1, bins513, bins513), SmallRow()})},
        {"bin count beyond 16 bits",
         Header("Multiplicity") + Section({MultiplicityRow("1", 5, 5, 1, 1, {}, {}, 65536)})},
        {"no input file", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed first so the last case really has no input file.
        QFile::remove("run.dataz");
        Analysis a;
        a.settings.multiplicityBins = 4;
        if (c.text.empty()) {
            AnalyseDatazFile("run.dataz", a.settings, a.results, a.session, a.files);
        } else {
            a.Run(c.text);
        }
        EXPECT_EQ(a.results.deviceError, 1u);
        EXPECT_EQ(a.results.runsDone, 0u);
        EXPECT_EQ(a.results.runsPlanned, 10u);
        EXPECT_EQ(a.settings.multiplicityBins, 4u);
        // A whole histogram of kMultiplicityBins zeros, so no bin was filled.
        EXPECT_EQ(a.results.histRA, std::vector<uint32_t>(kMultiplicityBins, 0));
        EXPECT_TRUE(a.results.runCountsTexts.isEmpty());
        EXPECT_EQ(a.AnalysisFile(), "");
    }
}

TEST_F(DatazFile, RunCountLineBecomesTheNumberOfRuns) {
    Analysis a;
    a.results.runsPlanned = 10; // written first as line 1
    a.Run(Header("Multiplicity") +
          Section({SmallRow(1), SmallRow(2), SmallRow(3), SmallRow(4), SmallRow(5)}));
    EXPECT_EQ(a.results.runsDone, 5u);
    EXPECT_EQ(a.results.runsPlanned, 5u);
    const std::vector<std::string> lines = Lines(a.AnalysisFile());
    // Two leading lines, then per run a counts line, a bin-count line and one line per bin.
    ASSERT_EQ(lines.size(), 2u + 5 * (1 + 1 + 2));
    EXPECT_EQ(lines[0], "5");
    EXPECT_EQ(lines[1], "0.999952"); // (1e8 - 4800) / 1e8 s
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 6),
              (std::vector<std::string>{"90 0 0 40 10", "2", "5 8", "3 1"}));
    // No "_temp" file is left beside the Analysis file once the run count is rewritten.
    EXPECT_FALSE(QFile::exists("Analysis.txt_temp"));
}

// Created once, on first call, and shared by every later test. argc and argv are static because
// QCoreApplication keeps referring to them for its whole life.
QCoreApplication& Application() {
    static int argc = 1;
    static char name[] = "datazanalysis_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    return application;
}

// The thread is created with new and never deleted here. The test expects it to delete itself
// after the analysis, which the QPointer sees as becoming null.
TEST_F(DatazTest, ThreadAnalysesTheFileToItsEnd) {
    Application();
    Analysis a;
    WriteFile("run.dataz", Header("Multiplicity") + Section({SmallRow(1), SmallRow(2)}));
    auto* thread = new Analysis_thread(AnalysisMode::ANALYSE_FILE_DATAZ, &a.session, &a.settings,
                                       &a.results, nullptr);
    thread->SetInputFile("run.dataz");
    thread->SetOutputFilename("Analysis.txt", ResultsFiles::kAnalysis);
    QStringList messages;
    int otherSignals = 0;
    // The connections use receiver as their context, so they end when it is destroyed, before the
    // locals they capture.
    QObject receiver;
    QObject::connect(thread, &Analysis_thread::InfoMessage, &receiver,
                     [&](int, int, const QString& message) { messages << message; });
    QObject::connect(thread, &Analysis_thread::ShowResultsOfRun, &receiver,
                     [&](int) { ++otherSignals; });
    QObject::connect(thread, &Analysis_thread::UpdateTotalNRuns, &receiver,
                     [&] { ++otherSignals; });

    QPointer<Analysis_thread> alive(thread);
    thread->start();
    QElapsedTimer timer;
    timer.start();
    EventTicks ticks;
    // Processes events for at most 10 seconds, or until the thread object is gone.
    while (alive && timer.elapsed() < 10000) {
        ticks.Next();
    }
    EXPECT_FALSE(alive);
    EXPECT_EQ(messages, QStringList{"Analysis thread started with mode ANALYSE_FILE_DATAZ"});
    // In this mode the thread sends neither per-run results nor a new run total.
    EXPECT_EQ(otherSignals, 0);
    EXPECT_EQ(a.results.runsDone, 2u);
    EXPECT_EQ(a.results.runsPlanned, 2u);
    // The two identical SmallRow runs give the same four lines each.
    EXPECT_EQ(Lines(a.AnalysisFile()),
              (std::vector<std::string>{"2", "0.999952", "90 0 0 40 10", "2", "5 8", "3 1",
                                        "90 0 0 40 10", "2", "5 8", "3 1"}));
}

} // namespace
