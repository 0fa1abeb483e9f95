// The results text files: names, which files each aggregation makes, the layout of every kind
// byte for byte, and the final rewrite of the run count.
#include "pipeline/acqsettings.h"
#include "pipeline/devicesession.h"
#include "pipeline/resultsfiles.h"
#include "pipeline/runresults.h"
#include "pipeline/systemenums.h"
#include "support/scratchdirectory.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QString>
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

// A file that cannot be opened reads as the marker "<missing>", not as empty text, so an emptied
// file and an absent one give different results in the comparisons below.
std::string Read(const QString& name) {
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
        return "<missing>";
    }
    return file.readAll().toStdString();
}

// The bytes go out exactly as given, with no line-ending conversion, so fixtures can plant lone
// "\n" endings; a failed open ends only this helper, because a gtest ASSERT in a void function
// returns from that function and not from the test.
void Write(const QString& name, const std::string& text) {
    QFile file(name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.data(), static_cast<qint64>(text.size()));
}

// Regular files directly in the working directory.
Names Listing() {
    Names names;
    // Only the top level is read and only regular files count, so subdirectories such as a.txtdir
    // or a directory named out.txt_temp never appear; the set keeps names sorted, so comparisons
    // ignore creation order.
    for (const fs::directory_entry& entry : fs::directory_iterator(".")) {
        if (entry.is_regular_file()) {
            names.insert(entry.path().filename().string());
        }
    }
    return names;
}

void ClearWorkingDirectory() {
    // Each case of a table-driven test calls this first, so the files one case made cannot show up
    // in the listing of the next.
    for (const fs::directory_entry& entry : fs::directory_iterator(".")) {
        fs::remove_all(entry.path());
    }
}

size_t LineCount(const std::string& text) {
    size_t count = 0;
    // Only full "\r\n" pairs are counted and the search resumes two bytes on: "2\r\n100\r\n"
    // counts 2, while a lone "\n" or an unterminated last line adds nothing.
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) {
        ++count;
    }
    return count;
}

std::string AfterFirstLine(const std::string& text) {
    // Lets a test compare everything below the run-count line, which is the only line the
    // run-count rewrite changes.
    return text.substr(text.find("\r\n") + 2);
}

// The base keeps everything up to the first ".txt" in the last path component and drops the rest,
// so ".txt" in a directory name stays; the zero-based index is printed one-based with two digits,
// so index 7 gives _ch08 and 10 gives _ch11.
TEST(ResultsFilesNames, BaseIsCutInTheFileNameOnly) {
    struct Case {
        const char* name;
        const char* base;
        uint32_t index;
        const char* channelFile;
        const char* groupFile;
    };
    // "/data/run.txt.bak" and "/data/run.txtx.txt" both cut at the first ".txt", giving
    // "/data/run"; a name with no ".txt" is kept whole and only gets the suffix added.
    const Case cases[] = {
        {"out.txt", "out", 0, "out_ch01.txt", "out_G01.txt"},
        {"/data/a.txtdir/out.txt", "/data/a.txtdir/out", 7, "/data/a.txtdir/out_ch08.txt",
         "/data/a.txtdir/out_G08.txt"},
        {"/data/run.txt.bak", "/data/run", 8, "/data/run_ch09.txt", "/data/run_G09.txt"},
        {"/data/run.txtx.txt", "/data/run", 9, "/data/run_ch10.txt", "/data/run_G10.txt"},
        {"plain", "plain", 10, "plain_ch11.txt", "plain_G11.txt"},
        {"/data/.txt", "/data/", 0, "/data/_ch01.txt", "/data/_G01.txt"},
        {"", "", 0, "_ch01.txt", "_G01.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ResultsFiles::BaseName(c.name).toStdString(), c.base);
        EXPECT_EQ(ResultsFiles::ChannelFileName(c.name, c.index).toStdString(), c.channelFile);
        EXPECT_EQ(ResultsFiles::GroupFileName(c.name, c.index).toStdString(), c.groupFile);
        // A base gives the same names as the name it came from.
        EXPECT_EQ(ResultsFiles::ChannelFileName(c.base, c.index).toStdString(), c.channelFile);
    }
}

class ResultsFilesTest : public ::testing::Test {
  protected:
    // Defaults shared by the tests: eight channels, coincidence counting, two planned runs and a
    // run duration whose header figure is 100, since 10'000'000'000 divided by 100'000'000 gives
    // 100.
    ResultsFilesTest() {
        session.devInfo.channels = 8;
        settings.countingMode = static_cast<uint32_t>(CountingMode::COINCIDENCE);
        settings.multiplicityBins = 4;
        settings.rossiAlphaStep = 100;
        results.runsPlanned = 2;
        results.runDuration = 10'000'000'000ULL;
    }

    // The aggregation has to be set before the kinds are named, because naming a kind creates the
    // files that aggregation calls for.
    void SetAggregation(AggregationMode mode) {
        results.aggregationMode = static_cast<uint8_t>(mode);
    }

    // Names the three kinds out.txt, ra.txt and dt.txt under the current aggregation.
    void OpenAllKinds() {
        files.SetOutputFilename("out.txt", ResultsFiles::kAnalysis);
        files.SetOutputFilename("ra.txt", ResultsFiles::kRossiAlpha);
        files.SetOutputFilename("dt.txt", ResultsFiles::kDeltaT);
    }

    // One call per kind appends one run to each open file; the Rossi-alpha writer is told how many
    // bins to write.
    void WriteRunOfAllKinds(uint16_t rossiAlphaBins) {
        files.WriteAnalysisRunResults(results.runDuration);
        files.WriteRossiAlphaRunResults(results, rossiAlphaBins);
        files.WriteDeltaTRunResults(results);
    }

    ScratchDirectory scratch;
    DeviceSession session;
    AcqSettings settings;
    RunResults results;
    // Declared last, so the session, settings and results it points to are built before it and
    // destroyed after it.
    ResultsFiles files{&session, &settings, &results, "."};
};

TEST_F(ResultsFilesTest, DefaultNamesAndUnknownKind) {
    EXPECT_EQ(files.analysisFileName, "./Analysis.txt");
    EXPECT_EQ(files.analysisFile.fileName(), "./Analysis.txt");
    EXPECT_EQ(files.rossiAlphaFileName, "./RossiAlpha.txt");
    EXPECT_EQ(files.deltaTFileName, "./DeltaT.txt");

    // Kinds other than the named constants, such as 3 or -1, change no name and create no file.
    files.SetOutputFilename("other.txt", 3);
    files.SetOutputFilename("other.txt", -1);
    EXPECT_EQ(files.analysisFileName, "./Analysis.txt");
    EXPECT_EQ(files.deltaTFileName, "./DeltaT.txt");
    EXPECT_TRUE(Listing().empty());

    // Naming a kind empties an older file of that name.
    Write("dt.txt", "old\r\n");
    // Under the fixture's default aggregation the name is used as given, with no directory prefix
    // added, and the earlier "old" text is truncated away.
    files.SetOutputFilename("dt.txt", ResultsFiles::kDeltaT);
    EXPECT_EQ(files.deltaTFileName, "dt.txt");
    EXPECT_EQ(files.deltaTFile.fileName(), "dt.txt");
    EXPECT_EQ(Read("dt.txt"), "");
    EXPECT_EQ(files.analysisFileName, "./Analysis.txt");
}

TEST_F(ResultsFilesTest, CoincidenceAllTwoRunsOf100Seconds) {
    files.SetOutputFilename("out.txt", ResultsFiles::kAnalysis);
    results.triggers = 5;
    results.sumRA = 7;
    results.sumA = 3;
    files.WriteAnalysisRunResults(10'000'000'000ULL);
    results.runsDone = 1;
    results.triggers = 6;
    results.sumRA = 8;
    results.sumA = 4;
    files.WriteAnalysisRunResults(20'000'000'000ULL);

    EXPECT_EQ(Read("out.txt"), "2\r\n100\r\n5 0 0 7 3\r\n6 0 0 8 4\r\n");
    // The nonzero duration already stored is kept, so the second call's longer time changes
    // neither the header nor runDuration.
    EXPECT_EQ(results.runDuration, 10'000'000'000ULL);
}

TEST_F(ResultsFilesTest, MultiplicityRunBlocksHoldTheBins) {
    settings.countingMode = static_cast<uint32_t>(CountingMode::MULTIPLICITY);
    files.SetOutputFilename("out.txt", ResultsFiles::kAnalysis);
    results.triggers = 20;
    results.sumRA = 11;
    results.sumA = 9;
    // The fifth value, 99, lies past multiplicityBins and must not reach the file.
    const uint32_t ra[] = {10, 5, 2, 1, 99};
    const uint32_t a[] = {12, 4, 1, 0, 99};
    std::copy(std::begin(ra), std::end(ra), results.histRA.begin());
    std::copy(std::begin(a), std::end(a), results.histA.begin());
    files.WriteAnalysisRunResults(0);
    results.runsDone = 1;
    results.histRA[3] = 3;
    files.WriteAnalysisRunResults(0);

    // In multiplicity mode each run line is followed by the bin count and then one "RA A" pair per
    // bin; the second run differs only in bin 3, which changes from "1 0" to "3 0".
    const std::string block = "4\r\n10 12\r\n5 4\r\n2 1\r\n";
    EXPECT_EQ(Read("out.txt"), "2\r\n100\r\n20 0 0 11 9\r\n" + block + "1 0\r\n" +
                                   "20 0 0 11 9\r\n" + block + "3 0\r\n");
}

TEST_F(ResultsFilesTest, HeaderCountingTimeNeverWraps) {
    struct Case {
        uint64_t runDuration, windowSpan;
        const char* line2;
    };
    // The counting time is (runDuration - windowSpan) / 100'000'000 in default six-digit notation,
    // clamped at zero: 10'000'000'000 less 50'000'000 gives 99.5, 123'456'789 gives 1.23457, and
    // 100 against a span of 1000 gives 0 instead of wrapping to a huge unsigned value.
    const Case cases[] = {
        {10'000'000'000ULL, 0, "100"},
        {10'000'000'000ULL, 50'000'000, "99.5"},
        {123'456'789, 0, "1.23457"},
        {1000, 1000, "0"},
        {100, 1000, "0"}, // shorter than the window span
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runDuration);
        results.runDuration = c.runDuration;
        settings.windowSpan = c.windowSpan;
        // Naming the file again truncates it, so every case reads back exactly one header and one
        // run line.
        files.SetOutputFilename("out.txt", ResultsFiles::kAnalysis);
        files.WriteAnalysisRunResults(c.runDuration);
        EXPECT_EQ(Read("out.txt"), std::string("2\r\n") + c.line2 + "\r\n0 0 0 0 0\r\n");
    }
}

TEST_F(ResultsFilesTest, RunDurationTakenFromTheRunEnd) {
    const auto raw = static_cast<uint8_t>(InputFileKind::RAW_DATA_FILE);
    const auto ptr32 = static_cast<uint8_t>(InputFileKind::PTR32_RUN_FILES);
    struct Case {
        uint32_t runsDone;
        uint8_t inputKind;
        uint64_t before;
        std::vector<uint64_t> runEndTimes;
        uint64_t t, after;
    };
    // A raw data file keeps a nonzero earlier duration and takes t only when none is stored. Run
    // files take t on the first run and t minus the previous run's end afterwards (5000 - 3000 =
    // 2000). With no end recorded for the previous run, the expected values split t evenly over
    // runsDone + 1 runs: 900 / 3 = 300 and 800 / 4 = 200.
    const Case cases[] = {
        {0, raw, 0, {}, 5000, 5000},      {0, raw, 700, {}, 5000, 700},
        {0, ptr32, 700, {}, 5000, 5000},  {1, ptr32, 700, {3000}, 5000, 2000},
        {2, ptr32, 700, {}, 900, 300},    {1, raw, 700, {3000}, 5000, 700},
        {3, ptr32, 700, {100}, 800, 200}, // no end time for the previous run
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.runsDone << " runs, t " << c.t);
        results.runsDone = c.runsDone;
        results.inputFileKind = c.inputKind;
        results.runDuration = c.before;
        results.runEnds.Clear();
        for (uint64_t end : c.runEndTimes)
            results.runEnds.Append(end);
        files.WriteAnalysisRunResults(c.t);
        EXPECT_EQ(results.runDuration, c.after);
    }
}

TEST_F(ResultsFilesTest, EachAggregationMakesAndWritesItsFiles) {
    struct Case {
        const char* label;
        AggregationMode mode;
        uint32_t channels, channelMask;
        uint8_t groupSize;
        uint16_t groupMask;
        int8_t fileGroupChannel;
        uint8_t groupStats;
        Names expected;
    };
    const auto ind = AggregationMode::INDIVIDUAL;
    const auto grp = AggregationMode::GROUPED;
    const auto all = AggregationMode::ALL;
    // Individual mode makes one file per mask bit, numbered bit + 1, and a fileGroupChannel of 2
    // limits it to ch02. Twelve channels still give only ch01 to ch08. Grouped mode numbers groups
    // from groupMask. ALL uses the plain names, plus per-channel Analysis files for the mask bits
    // when groupStats is set.
    const Case cases[] = {
        {"mask 0x81",
         ind,
         8,
         0x81,
         1,
         0xFFFF,
         -1,
         1,
         {"out_ch01.txt", "out_ch08.txt", "ra_ch01.txt", "ra_ch08.txt", "dt_ch01.txt",
          "dt_ch08.txt"}},
        {"file of channel 2",
         ind,
         8,
         0xFF,
         1,
         0xFFFF,
         2,
         1,
         {"out_ch02.txt", "ra_ch02.txt", "dt_ch02.txt"}},
        {"12 channels",
         ind,
         12,
         0xFFF,
         1,
         0xFFFF,
         -1,
         1,
         {"out_ch01.txt", "out_ch02.txt", "out_ch03.txt", "out_ch04.txt", "out_ch05.txt",
          "out_ch06.txt", "out_ch07.txt", "out_ch08.txt", "ra_ch01.txt",  "ra_ch02.txt",
          "ra_ch03.txt",  "ra_ch04.txt",  "ra_ch05.txt",  "ra_ch06.txt",  "ra_ch07.txt",
          "ra_ch08.txt",  "dt_ch01.txt",  "dt_ch02.txt",  "dt_ch03.txt",  "dt_ch04.txt",
          "dt_ch05.txt",  "dt_ch06.txt",  "dt_ch07.txt",  "dt_ch08.txt"}},
        // A file analysis counts the channels of its mask; Analysis still walks all eight.
        {"2 channels mask 0x81",
         ind,
         2,
         0x81,
         1,
         0xFFFF,
         -1,
         1,
         {"out_ch01.txt", "out_ch08.txt", "ra_ch01.txt", "dt_ch01.txt"}},
        {"size 4 mask 0x2",
         grp,
         8,
         0xFF,
         4,
         0x2,
         -1,
         1,
         {"out_G02.txt", "ra_G02.txt", "dt_G02.txt"}},
        {"file of group 3",
         grp,
         8,
         0xFF,
         2,
         0xFFFF,
         3,
         1,
         {"out_G03.txt", "ra_G03.txt", "dt_G03.txt"}},
        {"group size 0", grp, 2, 0xFF, 0, 0x1, -1, 1, {"out_G01.txt", "ra_G01.txt", "dt_G01.txt"}},
        {"all", all, 8, 0xFF, 1, 0xFFFF, -1, 0, {"out.txt", "ra.txt", "dt.txt"}},
        {"all with per-channel statistics",
         all,
         8,
         0x5,
         1,
         0xFFFF,
         -1,
         1,
         {"out.txt", "out_ch01.txt", "out_ch03.txt", "ra.txt", "dt.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ClearWorkingDirectory();
        SetAggregation(c.mode);
        session.devInfo.channels = c.channels;
        results.channelMask = c.channelMask;
        results.groupSize = c.groupSize;
        results.groupMask = c.groupMask;
        results.fileGroupChannel = c.fileGroupChannel;
        results.groupStats = c.groupStats;
        results.aggregatedAnalysis = 1;
        OpenAllKinds();
        // Opening alone creates every expected file, and the writes afterwards add none, so both
        // listings must match.
        EXPECT_EQ(Listing(), c.expected) << "made";
        WriteRunOfAllKinds(3);
        EXPECT_EQ(Listing(), c.expected) << "written";
        // Every file starts with runsPlanned, 2, which shows each one got its header.
        for (const std::string& name : c.expected) {
            EXPECT_EQ(Read(QString::fromStdString(name)).substr(0, 3), "2\r\n") << name;
        }
    }
}

// Channel 8 (mask 0x80) draws on slot 7 of the per-group arrays, with bin b at 7 *
// kMultiplicityBins + b; the overall triggers of 1000 must not appear, so the run line is "9 1 2
// 30 20" and the bins are "0 6" and "4 0".
TEST_F(ResultsFilesTest, PerChannelBlockUsesItsOwnCounts) {
    settings.countingMode = static_cast<uint32_t>(CountingMode::MULTIPLICITY);
    settings.multiplicityBins = 2;
    SetAggregation(AggregationMode::INDIVIDUAL);
    results.channelMask = 0x80;
    results.triggers = 1000;
    results.groupTriggers[7] = 9;
    results.groupCurrentRA[7] = 1;
    results.groupCurrentA[7] = 2;
    results.groupSumRA[7] = 30;
    results.groupSumA[7] = 20;
    results.groupHistRA[7 * kMultiplicityBins + 1] = 4;
    results.groupHistA[7 * kMultiplicityBins] = 6;
    files.SetOutputFilename("out.txt", ResultsFiles::kAnalysis);
    files.WriteAnalysisRunResults(0);
    EXPECT_EQ(Read("out_ch08.txt"), "2\r\n100\r\n9 1 2 30 20\r\n2\r\n0 6\r\n4 0\r\n");
}

// In HV plateau mode too, bins past the end of the channel's histogram block are written as "0 0"
// instead of being read from the next slot.
TEST_F(ResultsFilesTest, MultiplicityBinsPastTheHistogramAreEmpty) {
    settings.countingMode = static_cast<uint32_t>(CountingMode::HV_PLATEAU);
    settings.multiplicityBins = kMultiplicityBins + 2;
    SetAggregation(AggregationMode::INDIVIDUAL);
    results.channelMask = 0x80;
    results.groupHistRA[8 * kMultiplicityBins - 1] = 5;
    files.SetOutputFilename("out.txt", ResultsFiles::kAnalysis);
    files.WriteAnalysisRunResults(0);
    const std::string text = Read("out_ch08.txt");
    // Two header lines, one run line, one bin-count line, then kMultiplicityBins + 2 bin lines.
    EXPECT_EQ(LineCount(text), 2 + 2 + kMultiplicityBins + 2);
    // Three five-byte lines: channel 8's last real bin, which holds 5, and then the two empty bins
    // past the end.
    EXPECT_EQ(text.substr(text.size() - 15), "5 0\r\n0 0\r\n0 0\r\n");
}

TEST_F(ResultsFilesTest, RossiAlphaValuesInDefaultNotation) {
    files.SetOutputFilename("ra.txt", ResultsFiles::kRossiAlpha);
    settings.rossiAlphaStep = 150;
    results.runsPlanned = 1;
    const double bins[] = {0, 3, 2.5, 1234567, 0.000123, 1e-7};
    std::copy(std::begin(bins), std::end(bins), results.rossiAlphaHistogram.begin());
    files.WriteRossiAlphaRunResults(results, 6);
    EXPECT_EQ(Read("ra.txt"),
              "1\r\n6\r\n1.5\r\n0\r\n3\r\n2.5\r\n1.23457e+06\r\n0.000123\r\n1e-07\r\n");
}

// Rossi-alpha bins have a block per channel only in an aggregated analysis; time intervals
// have one whenever the channels are not merged, so each channel's file holds its own.
TEST_F(ResultsFilesTest, PerIndexHistogramsComeFromTheBlocksTheAnalysisFilled) {
    SetAggregation(AggregationMode::INDIVIDUAL);
    results.channelMask = 0x2;
    for (uint32_t k = 0; k < 3; ++k) {
        results.rossiAlphaHistogram[k] = 1 + k;
        results.rossiAlphaHistogram[kRossiAlphaBinsPerGroup + k] = 100 + k;
    }
    results.deltaTHistogram[kDeltaTBinsPerGroup - 1] = 7;
    results.deltaTHistogram[2 * kDeltaTBinsPerGroup - 1] = 8;
    // Each pass names the kinds again, which empties the files, so each read holds one header and
    // one run.
    for (const uint8_t aggregated : {0, 1}) {
        SCOPED_TRACE(aggregated);
        results.aggregatedAnalysis = aggregated;
        OpenAllKinds();
        files.WriteRossiAlphaRunResults(results, 3);
        files.WriteDeltaTRunResults(results);
        const std::string header = "2\r\n3\r\n1\r\n";
        // Channel 2 is mask bit 1: aggregated, its Rossi-alpha values come from block 1 (100 to
        // 102); otherwise they come from block 0 (1 to 3).
        EXPECT_EQ(Read("ra_ch02.txt"),
                  header + (aggregated ? "100\r\n101\r\n102\r\n" : "1\r\n2\r\n3\r\n"));
        const std::string deltaT = Read("dt_ch02.txt");
        // Time intervals come from channel 2's block whether or not the analysis is aggregated, so
        // the last value is block 1's 8.
        EXPECT_EQ(deltaT.substr(deltaT.size() - 3), "8\r\n");
    }
}

TEST_F(ResultsFilesTest, DeltaTFileOfTwoRuns) {
    files.SetOutputFilename("dt.txt", ResultsFiles::kDeltaT);
    results.deltaTHistogram[0] = 42;
    results.deltaTHistogram[kDeltaTBinsPerGroup - 1] = 0.5;
    results.deltaTHistogram[kDeltaTBinsPerGroup] = 99; // the next group's
    files.WriteDeltaTRunResults(results);
    results.runsDone = 1;
    files.WriteDeltaTRunResults(results);

    const std::string text = Read("dt.txt");
    // Two header lines, then exactly kDeltaTBinsPerGroup values for each run, with no per-run
    // count line.
    EXPECT_EQ(LineCount(text), 2u + 2 * kDeltaTBinsPerGroup);
    EXPECT_EQ(text.substr(0, 15), "2\r\n10000\r\n42\r\n0");
    EXPECT_EQ(text.substr(text.size() - 11), "0\r\n0\r\n0.5\r\n");
    // The 99 at the start of the next group's block appears in neither run.
    EXPECT_EQ(text.find("99"), std::string::npos);
}

TEST_F(ResultsFilesTest, OpenRunCountGetsTheFinalCountEverywhere) {
    settings.countingMode = static_cast<uint32_t>(CountingMode::MULTIPLICITY);
    settings.multiplicityBins = 2;
    settings.rossiAlphaOn = 1;
    settings.saveDeltaTResults = 1;
    SetAggregation(AggregationMode::ALL);
    results.groupStats = 1;
    results.channelMask = 0x5;
    results.runsPlanned = 0;
    OpenAllKinds();
    for (uint32_t run = 0; run < 5; ++run) {
        results.runsDone = run;
        results.sumRA = run + 1;
        results.groupSumA[2] = 10 * run;
        results.rossiAlphaHistogram[0] = run;
        WriteRunOfAllKinds(2);
    }
    results.runsDone = 5;
    const Names made = Listing();
    ASSERT_EQ(made, (Names{"out.txt", "out_ch01.txt", "out_ch03.txt", "ra.txt", "dt.txt"}));
    std::vector<std::string> before;
    // The set iterates in sorted order, so before[i] lines up with the i-th name in the check loop
    // below.
    for (const std::string& name : made) {
        before.push_back(Read(QString::fromStdString(name)));
    }

    files.UpdateRunCountInResultFiles();

    EXPECT_EQ(Listing(), made);
    size_t i = 0;
    for (const std::string& name : made) {
        SCOPED_TRACE(name);
        EXPECT_EQ(before[i].substr(0, 3), "0\r\n");
        EXPECT_EQ(Read(QString::fromStdString(name)), "5\r\n" + AfterFirstLine(before[i]));
        ++i;
    }
}

TEST_F(ResultsFilesTest, UpdateTouchesOnlyFilesWrittenInThisAnalysis) {
    settings.saveDeltaTResults = 1; // but no DeltaT file is written
    settings.rossiAlphaOn = 1;
    // Two groups come from the results' size of 4 over eight channels; the acquisition's size of 1
    // would give eight.
    settings.groupSize = 1; // the acquisition's; the analysis groups by the results' size
    SetAggregation(AggregationMode::GROUPED);
    results.groupSize = 4;
    results.groupMask = 0xFF;
    results.runsPlanned = 0;
    files.SetOutputFilename("out.txt", ResultsFiles::kAnalysis);
    Write("out_G03.txt", "0\r\nearlier analysis\r\n");
    Write("RossiAlpha_G01.txt", "0\r\nearlier analysis\r\n"); // the kind's default name
    files.WriteAnalysisRunResults(0);
    results.runsDone = 1;
    // Only out_G01.txt and out_G02.txt were written in this analysis; the older out_G03.txt and
    // the default-named Rossi-alpha file keep their 0, and the DeltaT kind creates no file at all.
    files.UpdateRunCountInResultFiles();

    EXPECT_EQ(Read("out_G01.txt"), "1\r\n100\r\n0 0 0 0 0\r\n");
    EXPECT_EQ(Read("out_G02.txt"), "1\r\n100\r\n0 0 0 0 0\r\n");
    EXPECT_EQ(Read("out_G03.txt"), "0\r\nearlier analysis\r\n");
    EXPECT_EQ(Read("RossiAlpha_G01.txt"), "0\r\nearlier analysis\r\n");
    EXPECT_EQ(Listing(),
              (Names{"out_G01.txt", "out_G02.txt", "out_G03.txt", "RossiAlpha_G01.txt"}));
}

TEST_F(ResultsFilesTest, FilesThatCannotBeOpenedAreSkipped) {
    results.runsPlanned = 0;
    files.SetOutputFilename("missing/out.txt", ResultsFiles::kAnalysis);
    files.WriteAnalysisRunResults(0);
    results.runsDone = 1;
    // The writer, the update and a direct rewrite of a file that does not exist each pass over the
    // missing path, and none of them creates anything.
    files.UpdateRunCountInResultFiles();
    files.RewriteRunCountLine("absent.txt");
    EXPECT_TRUE(fs::is_empty("."));
}

// Files below a regular file can be neither created nor written: each is named once for the
// owner to report, the writers say so, and none counts as written whole.
TEST_F(ResultsFilesTest, FilesThatCannotBeWrittenAreNamedOnce) {
    // A regular file named "plain" makes "plain/dt.txt" impossible to create.
    Write("plain", "a regular file");
    SetAggregation(AggregationMode::INDIVIDUAL);
    results.channelMask = 0x3;
    files.OpenResultsFile("out.txt", ResultsFiles::kAnalysis);
    files.OpenResultsFile("plain/dt.txt", ResultsFiles::kDeltaT);
    // The DeltaT name expands to one file per masked channel and both are reported; a second take
    // returns nothing.
    EXPECT_EQ(files.TakeUnreportedFailures(),
              (QStringList{"plain/dt_ch01.txt", "plain/dt_ch02.txt"}));
    EXPECT_TRUE(files.TakeUnreportedFailures().isEmpty());

    for (int run = 0; run < 2; ++run) {
        EXPECT_TRUE(files.WriteAnalysisRunResults(results.runDuration));
        // The Analysis writer reports success while the DeltaT writer reports failure on every
        // run.
        EXPECT_FALSE(files.WriteDeltaTRunResults(results));
        results.runsDone = static_cast<uint32_t>(run + 1);
    }
    EXPECT_TRUE(files.TakeUnreportedFailures().isEmpty()); // already named
    // Only the files written on every run are listed, in no set order, hence the sort.
    QStringList complete = files.CompleteFiles();
    complete.sort();
    EXPECT_EQ(complete, (QStringList{"out_ch01.txt", "out_ch02.txt"}));
    EXPECT_EQ(ResultsFiles::FailureReport({"a.txt"}), "Results file a.txt could not be written.");
    EXPECT_EQ(ResultsFiles::FailureReport({"a.txt", "b.txt"}),
              "Results files could not be written: a.txt, b.txt.");
}

TEST_F(ResultsFilesTest, RewriteReplacesLineOneOnly) {
    results.runsDone = 7;
    Write("out.txt", "0\nA b\r\n\r\nlast");
    Write("out.txt_temp", "stale copy of something else\r\n");
    files.RewriteRunCountLine("out.txt");
    EXPECT_EQ(Read("out.txt"), "7\r\nA b\r\n\r\nlast\r\n");
    EXPECT_EQ(Listing(), Names{"out.txt"});

    Write("empty.txt", "");
    // An empty file gets just the run-count line.
    files.RewriteRunCountLine("empty.txt");
    EXPECT_EQ(Read("empty.txt"), "7\r\n");
}

TEST_F(ResultsFilesTest, RewriteWithoutTemporaryLeavesTheFileUnchanged) {
    results.runsDone = 3;
    Write("out.txt", "0\r\n1 2 3 4 5\r\n");
    // A directory where the temporary copy would go blocks the rewrite; the file and the
    // directory's contents stay as they were.
    fs::create_directory("out.txt_temp");
    Write("out.txt_temp/inside", "x");
    files.RewriteRunCountLine("out.txt");
    EXPECT_EQ(Read("out.txt"), "0\r\n1 2 3 4 5\r\n");
    EXPECT_EQ(Read("out.txt_temp/inside"), "x");
}

TEST_F(ResultsFilesTest, TxtInADirectoryNameKeepsTheDirectory) {
    fs::create_directory("a.txtdir");
    // Cutting the name at the directory's ".txt" would aim at a_ch01.txt, so this file must keep
    // its text.
    Write("a_ch01.txt", "not ours\r\n");
    SetAggregation(AggregationMode::INDIVIDUAL);
    results.channelMask = 0x1;
    files.SetOutputFilename("a.txtdir/out.txt", ResultsFiles::kAnalysis);
    EXPECT_EQ(Read("a.txtdir/out_ch01.txt"), "");
    files.WriteAnalysisRunResults(0);
    EXPECT_EQ(Read("a.txtdir/out_ch01.txt"), "2\r\n100\r\n0 0 0 0 0\r\n");
    EXPECT_EQ(Read("a_ch01.txt"), "not ours\r\n");
}

TEST_F(ResultsFilesTest, OpeningEmptiesEveryFileTheAnalysisWriterFills) {
    // A file analysis of the mask 0x81 counts 2 channels, yet channel 8 gets its Analysis file.
    session.devInfo.channels = 2;
    SetAggregation(AggregationMode::INDIVIDUAL);
    results.channelMask = 0x81;
    // Channel 8's stale file must be emptied at opening even though only two device channels are
    // counted, so only this run's line "4 0 0 0 0" remains.
    Write("out_ch08.txt", "2\r\n100\r\nstale run\r\n");
    files.SetOutputFilename("out.txt", ResultsFiles::kAnalysis);
    results.groupTriggers[7] = 4;
    files.WriteAnalysisRunResults(0);
    EXPECT_EQ(Read("out_ch08.txt"), "2\r\n100\r\n4 0 0 0 0\r\n");
}

} // namespace
