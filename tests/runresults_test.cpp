// The run results record and the open-device record: construction values, the resets, the
// HV plateau rate lines, and the texts shown for result codes and supply status words.
#include "pipeline/acqsettings.h"
#include "pipeline/devicesession.h"
#include "pipeline/runresults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace {

// Holds for an empty vector too, so the tests check a vector's size before they check it with
// this.
bool AllZero(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return v == 0.0; });
}

// Checks the values a fresh record starts with: the per-group vectors hold 8 entries, and the two
// time histograms have their full lengths from the start.
TEST(RunResults, ConstructionValues) {
    const RunResults results;
    EXPECT_EQ(results.runsPlanned, 1u);
    EXPECT_EQ(results.runDuration, 1u);
    EXPECT_EQ(results.lastErrorTime, 1u);
    EXPECT_EQ(results.fileGroupChannel, -1);
    EXPECT_EQ(results.groupSize, 1);
    EXPECT_EQ(results.channelMask, 0xFFFFFFFFu);
    EXPECT_EQ(results.groupMask, 0xFFFF);
    EXPECT_EQ(results.ptrDirectoryScan, 1);
    EXPECT_EQ(results.inputFileKind, 0);
    EXPECT_EQ(results.deltaTPeak, 100.0);
    EXPECT_EQ(results.maxCountRate, 1.0);
    EXPECT_EQ(results.eventsCount, 0u);
    EXPECT_EQ(results.runsDone, 0u);
    EXPECT_EQ(results.readerFinished, 0);
    EXPECT_EQ(results.rateTableCounts, nullptr);

    EXPECT_EQ(results.groupCounts, std::vector<uint64_t>(8, 0));
    for (const std::vector<double>* v :
         {&results.liveCounts, &results.previousCounts, &results.countRates}) {
        EXPECT_EQ(v->size(), 8u);
        EXPECT_TRUE(AllZero(*v));
    }
    // These sizes are checked first because AllZero alone would also pass on an empty histogram.
    EXPECT_EQ(results.deltaTHistogram.size(), 80000u);
    EXPECT_EQ(results.rossiAlphaHistogram.size(), 800000u);
    EXPECT_TRUE(AllZero(results.deltaTHistogram));
    EXPECT_TRUE(AllZero(results.rossiAlphaHistogram));
    // The multiplicity histograms can be indexed before AllocHistograms runs.
    EXPECT_EQ(results.histRA.size(), 512u);
    // The group histogram is one flat vector of 8 blocks of 512 bins, so group g's bin b sits at g
    // * 512 + b, as FillRun uses it.
    EXPECT_EQ(results.groupHistA.size(), 8u * 512u);
}

// A record as it stands at the end of a run.
void FillRun(RunResults& results) {
    // Gives each field its own nonzero value, so a test can tell which fields a reset zeroed and
    // which it kept.
    results.eventsCount = 10;
    results.sumRA = 11;
    results.sumA = 12;
    results.currentRA = 3;
    results.currentA = 4;
    results.triggers = 13;
    results.raTriggers = 14;
    results.runsDone = 2;
    results.groupCounts[5] = 15;
    results.groupSumRA[1] = 16;
    results.groupSumA[2] = 17;
    results.groupCurrentRA[3] = 18;
    results.groupCurrentA[4] = 19;
    results.groupRaTriggers[6] = 20;
    results.groupTriggers[7] = 21;
    results.histRA[3] = 22;
    // Bin 3 of group 7, the last block of the flat group histogram.
    results.groupHistA[7 * 512 + 3] = 23;
    // The last element of each time histogram, so a reset that kept or restored the full length
    // can be seen.
    results.deltaTHistogram[79999] = 24;
    results.rossiAlphaHistogram[799999] = 25;
    results.singlesRate = 26;
    results.singlesHistory = {1, 2};
    results.groupTriplesSigmaHistory[7] = {3};
    results.runValid = {1, 0};
    results.groupRunValid[3] = {1};
}

// ResetCounters zeroes the event, sum, current and trigger counters, overall and per group, and
// leaves the run count, the histograms, the rates and the histories as they were.
TEST(RunResults, ResetCountersZeroesTheRunCountersOnly) {
    RunResults results;
    FillRun(results);
    results.ResetCounters();

    EXPECT_EQ(results.eventsCount, 0u);
    EXPECT_EQ(results.sumRA, 0u);
    EXPECT_EQ(results.sumA, 0u);
    EXPECT_EQ(results.currentRA, 0u);
    EXPECT_EQ(results.currentA, 0u);
    EXPECT_EQ(results.triggers, 0u);
    EXPECT_EQ(results.raTriggers, 0u);
    EXPECT_EQ(results.groupCounts, std::vector<uint64_t>(8, 0));
    // Each per-group counter set must equal a value-initialized GroupCounters.
    for (const RunResults::GroupCounters* counters :
         {&results.groupSumRA, &results.groupSumA, &results.groupCurrentRA, &results.groupCurrentA,
          &results.groupRaTriggers, &results.groupTriggers})
        EXPECT_EQ(*counters, RunResults::GroupCounters{});

    // The values FillRun set and ResetCounters must not touch.
    EXPECT_EQ(results.runsDone, 2u);
    EXPECT_EQ(results.histRA[3], 22u);
    EXPECT_EQ(results.groupHistA[7 * 512 + 3], 23u);
    EXPECT_EQ(results.deltaTHistogram[79999], 24.0);
    EXPECT_EQ(results.rossiAlphaHistogram[799999], 25.0);
    EXPECT_EQ(results.singlesRate, 26.0);
    EXPECT_EQ(results.singlesHistory, (std::vector<double>{1, 2}));
    EXPECT_EQ(results.groupTriplesSigmaHistory[7], std::vector<double>{3});
}

// Clear zeroes every histogram, and it also brings the two time histograms back to 80000 and
// 800000 entries even when they were shrunk or emptied before.
TEST(RunResults, ClearZeroesTheHistogramsAtTheirFullLengths) {
    RunResults results;
    FillRun(results);
    // Shrinks one histogram and empties the other, so that a Clear which only zeroed the existing
    // entries would fail the size checks below.
    results.deltaTHistogram.resize(10);
    results.rossiAlphaHistogram.clear();
    results.Clear(AcqSettings());

    for (const std::vector<uint32_t>* histogram :
         {&results.histRA, &results.histA, &results.groupHistRA, &results.groupHistA})
        EXPECT_TRUE(
            std::all_of(histogram->begin(), histogram->end(), [](uint32_t v) { return v == 0; }));
    EXPECT_EQ(results.deltaTHistogram.size(), 80000u);
    EXPECT_EQ(results.rossiAlphaHistogram.size(), 800000u);
    EXPECT_TRUE(AllZero(results.deltaTHistogram));
    EXPECT_TRUE(AllZero(results.rossiAlphaHistogram));
    // Clear keeps the event count and the run histories.
    EXPECT_EQ(results.eventsCount, 10u);
    EXPECT_EQ(results.singlesHistory.size(), 2u);
}

// A publication copies the Rossi-alpha histogram through the used parts of the histogram and of
// the copy it refills: the copies taken in turn always equal the histogram, whatever an earlier
// run or analysis left in them.
TEST(RunResults, EveryPublishedCopyEqualsTheHistogramsThroughTheirUsedParts) {
    // View is reused across every publication, so each copy it takes can still hold whatever an
    // earlier publication left in it.
    RunResults results;
    ResultsView view;
    auto publishedEqualsLive = [&](const char* when) {
        results.Publish();
        results.TakePublished(view);
        EXPECT_EQ(view.rossiAlphaHistogram, results.rossiAlphaHistogram) << when;
        EXPECT_EQ(view.histRA, results.histRA) << when;
    };
    // A run over three groups' blocks, published twice so that both copies hold it.
    results.rossiAlphaUsed.Reach(512, 3);
    results.rossiAlphaHistogram[5] = 3;
    // Bin 100 of group 2's block, well past group 0's block.
    results.rossiAlphaHistogram[2 * kRossiAlphaBinsPerGroup + 100] = 7;
    results.histRA[2] = 4;
    // Published twice because, as the second label says, each of the two copies must come to hold
    // this run.
    publishedEqualsLive("first run, first copy");
    publishedEqualsLive("first run, second copy");
    // A later run fills one bin of one block.
    results.ClearUsedBins();
    results.rossiAlphaUsed.Reach(10, 1);
    results.rossiAlphaHistogram[3] = 1;
    publishedEqualsLive("second run, first copy");
    publishedEqualsLive("second run, second copy");
    // A new analysis: the window zeroes every array whole.
    results.Clear(AcqSettings());
    publishedEqualsLive("cleared, first copy");
    publishedEqualsLive("cleared, second copy");
    // After Clear, the copy taken must be all zeros and not merely equal to the histogram.
    EXPECT_TRUE(AllZero(view.rossiAlphaHistogram));
}

// ResetRunResults zeroes the computed rates and moments and empties every history and validity
// list, the overall ones and the per-group ones, while the counters stay as they were.
TEST(RunResults, ResetRunResultsEmptiesEveryHistory) {
    RunResults results;
    FillRun(results);
    results.doublesRate = 1;
    results.triplesRate = 2;
    results.meanMultRA = 3;
    results.factorialMomentA = 4;
    results.ResetRunResults();

    EXPECT_EQ(results.singlesRate, 0.0);
    EXPECT_EQ(results.doublesRate, 0.0);
    EXPECT_EQ(results.triplesRate, 0.0);
    EXPECT_EQ(results.meanMultRA, 0.0);
    EXPECT_EQ(results.factorialMomentA, 0.0);
    EXPECT_TRUE(results.singlesHistory.empty());
    EXPECT_TRUE(results.runValid.empty());
    EXPECT_TRUE(results.groupTriplesSigmaHistory[7].empty());
    EXPECT_TRUE(results.groupRunValid[3].empty());
    // The counters are left alone.
    EXPECT_EQ(results.eventsCount, 10u);
}

// Each channel's rate is its count divided by the time passed in: 25 / 10 = 2.5 and 30 / 10 = 3.
TEST(RunResults, ChannelRatesAndTheirHtmlLines) {
    RunResults results;
    results.groupCounts = {10, 25, 1, 0, 0, 0, 0, 30};
    results.ComputeChannelRates(10);
    EXPECT_EQ(results.channelRates[0], 1.0);
    EXPECT_EQ(results.channelRates[1], 2.5);
    EXPECT_EQ(results.channelRates[2], 0.1);
    EXPECT_EQ(results.channelRates[7], 3.0);

    // Each call appends one line; mask 0 selects no channel and gives an empty line.
    results.AppendChannelRatesHtml(0, 0);
    // Mask 0x7 selects channels 0 to 2; each rate is written followed by two spaces, four
    // non-breaking spaces and a space.
    results.AppendChannelRatesHtml(1, 0x7);
    // 0xFFFFFF08 keeps only bit 3 among the first eight bits, so its line holds just channel 3's
    // rate, which is 0.
    results.AppendChannelRatesHtml(2, 0xFFFFFF08); // bits past channel 8 have no rate
    ASSERT_EQ(results.channelRateLines.size(), 3);
    EXPECT_EQ(results.channelRateLines[0], QString());
    EXPECT_EQ(results.channelRateLines[1], "1  &nbsp;&nbsp;&nbsp;&nbsp; "
                                           "2.5  &nbsp;&nbsp;&nbsp;&nbsp; "
                                           "0.1  &nbsp;&nbsp;&nbsp;&nbsp; ");
    EXPECT_EQ(results.channelRateLines[2], "0  &nbsp;&nbsp;&nbsp;&nbsp; ");
}

// The count is one more than the highest set bit among the lowest eight: 0x81 gives 8 and 0x10
// gives 5. A mask set only above bit 7, such as 0x100, gives 0.
TEST(RunResults, ChannelCountOfAMaskReachesItsHighestChannel) {
    const std::vector<std::pair<uint32_t, uint32_t>> cases = {
        {0x0, 0}, {0x1, 1}, {0x81, 8}, {0x0F, 4}, {0x10, 5}, {0xFFFFFFFF, 8}, {0x100, 0}};
    for (const auto& [mask, channels] : cases)
        EXPECT_EQ(ChannelCountOfMask(mask), channels) << std::hex << mask;
}

// A fresh session starts with 8 channels and 1 HV channel with its limits, and its buffers are
// already allocated.
TEST(DeviceSession, ConstructionValuesAndBuffers) {
    DeviceSession session;
    EXPECT_EQ(session.handle, 0);
    EXPECT_EQ(session.totalTime, 1u);
    EXPECT_EQ(session.cycleTime, 1u);
    EXPECT_EQ(session.cycles, 1u);
    EXPECT_EQ(session.plainReplies, 1u);
    EXPECT_EQ(session.acquisitionActive, 0);
    EXPECT_EQ(session.devInfo.channels, 8u);
    EXPECT_EQ(session.devInfo.hvChannels, 1u);
    EXPECT_EQ(session.devInfo.hvInfo[0].vSetMax, 1000);
    EXPECT_EQ(session.devInfo.hvInfo[0].rampMax, 500);
    EXPECT_TRUE(session.pendingEvents.empty());

    // A whole data block fits where the block record points.
    ASSERT_NE(session.rawBuffer, nullptr);
    EXPECT_EQ(session.dataBlock.raw, session.rawBuffer.get());
    // Writing the raw buffer's last byte through the block record shows that a whole
    // kRawBufferSize block fits behind it.
    session.dataBlock.raw[DeviceSession::kRawBufferSize - 1] = 0xAB;
    EXPECT_EQ(DeviceSession::kRawBufferSize, 131072u);
    EXPECT_EQ(session.eventsBuffer.capacity, 3u);
    ASSERT_NE(session.eventsBuffer.times, nullptr);
    // Index 2 is the last slot the capacity of 3 allows.
    session.eventsBuffer.times[2] = 7;
    session.eventsBuffer.values[2] = 7;

    session.vSet = 900;
    // ResetAcquisitionDefaults zeroes the times, the set voltage and the channel count, but it
    // keeps cycles at 1 and the HV channel count at 1.
    session.ResetAcquisitionDefaults();
    EXPECT_EQ(session.cycles, 1u);
    EXPECT_EQ(session.totalTime, 0u);
    EXPECT_EQ(session.cycleTime, 0u);
    EXPECT_EQ(session.vSet, 0.0);
    EXPECT_EQ(session.devInfo.channels, 0u);
    EXPECT_EQ(session.devInfo.hvChannels, 1u);
}

// The known codes get their text. Gaps among them (-3, -6, -21), codes past the last one (-38),
// zero, positive codes and INT_MIN all get an empty string.
TEST(DeviceSession, ErrorTexts) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {-1, "Generic error"},
        {-2, "Error in socket initialization"},
        {-3, ""},
        {-6, ""},
        {-9, "Error: unrecognized command protocol"},
        {-14, "Error: Read only parameter"},
        {-20, "Maximum number of devices reached"},
        {-21, ""},
        {-24, "Error: not allowed for this device operating mode"},
        {-31, "Error: received command has a wrong format"},
        {-36, "Device has a wrong FPGA firmware"},
        {-37, "Error creating files in double copy"},
        {-38, ""},
        {0, ""},
        {5, ""},
        {INT_MIN, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeviceSession::ErrorText(c.code), QString(c.text)) << c.code;
}

// The cases fix the order in which bits win: 0x301 shows OVT rather than T Warning, and 0x807
// shows SettingUp rather than RampUp. Bits above the twelfth are ignored, since 0xFFFFF000 shows
// OFF.
TEST(DeviceSession, HVStatusTexts) {
    const struct {
        uint32_t word;
        const char* text;
    } cases[] = {
        {0x0, "OFF"},         {0x1, "ON"},          {0x208, "OVC"},     {0x201, "OVT"},
        {0x301, "OVT"},       {0x101, "T Warning"}, {0x441, "Inhibit"}, {0x841, "MaxV"},
        {0x807, "SettingUp"}, {0x6, "RampUp"},      {0x5, "RampDown"},  {0xFFFFF000, "OFF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeviceSession::HVStatusText(c.word), QString(c.text)) << std::hex << c.word;
}

// The low four bits give each supply's ON or OFF and FAIL state: 0x9 gives ON for the 5 V supply
// and ON FAIL for the 12 V one. A set fail flag turns that supply's text into OFF FAIL whatever
// the word says, and the high nibble (0xF0) is ignored.
TEST(DeviceSession, LVStatusTexts) {
    const struct {
        uint32_t word;
        uint8_t fail5V, fail12V;
        const char* text5V;
        const char* text12V;
    } cases[] = {
        {0x9, 0, 0, "ON", "ON FAIL"},       {0x0, 0, 0, "OFF", "OFF"},
        {0x6, 0, 0, "ON FAIL", "ON"},       {0xF, 0, 0, "OFF FAIL", "OFF FAIL"},
        {0x9, 1, 0, "OFF FAIL", "ON FAIL"}, {0x0, 1, 1, "OFF FAIL", "OFF FAIL"},
        {0x5, 0, 1, "ON", "OFF FAIL"},      {0xF0, 0, 0, "OFF", "OFF"},
    };
    for (const auto& c : cases) {
        // A fresh session for each case, so no fail flag carries over from the case before.
        DeviceSession session;
        session.fail5V = c.fail5V;
        session.fail12V = c.fail12V;
        // Both outputs start as "stale", so each case proves that LVStatusText writes both of
        // them.
        QString text5V = "stale";
        QString text12V = "stale";
        session.LVStatusText(c.word, text5V, text12V);
        EXPECT_EQ(text5V, QString(c.text5V)) << c.word << " " << int(c.fail5V);
        EXPECT_EQ(text12V, QString(c.text12V)) << c.word << " " << int(c.fail12V);
    }
}

} // namespace
