// Rates and uncertainties of a run from its counters and multiplicity histograms, overall and
// per group, and the per-run result texts built from them.
#include "pipeline/acqsettings.h"
#include "pipeline/devicesession.h"
#include "pipeline/numbertext.h"
#include "pipeline/runrates.h"
#include "pipeline/runresults.h"
#include "pipeline/runtexts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Ticks per second, as the run texts read them: a duration of 1e8 ticks prints as measurement time
// 1, and 1e9 as 10.
constexpr double kOneSecond = 1e8; // ticks
// The plus-minus sign, U+00B1, placed between a mean multiplicity and its uncertainty.
const QString kPlusMinus = QString(QChar(0x00B1));

// The settings store counting modes as plain unsigned numbers.
uint32_t Mode(CountingMode mode) {
    return static_cast<uint32_t>(mode);
}

// The tolerance is 1e-12 relative for values above 1 in size and 1e-12 absolute below that; for an
// expected 14 it is 1.4e-11.
void ExpectClose(double actual, double expected, const char* what) {
    EXPECT_NEAR(actual, expected, 1e-12 * std::max(1.0, std::abs(expected))) << what;
}

// Default settings for the rate tests: multiplicity counting with 512 histogram bins per window.
class RunRates : public ::testing::Test {
  protected:
    RunRates() {
        settings.countingMode = Mode(CountingMode::MULTIPLICITY);
        settings.multiplicityBins = 512;
    }

    RunResults results;
    AcqSettings settings;
    DeviceSession session;
};

TEST_F(RunRates, RatesFromTheMultiplicityHistograms) {
    struct Bin {
        uint32_t k, r, a;
    };
    struct Case {
        const char* name;
        uint64_t triggers;
        std::vector<Bin> bins;
        double t;
        double S, sigmaS, D, sigmaD, T, sigmaT, meanRA, meanA, f2R;
    };
    // Expected values are worked from the per-bin counts r (R+A window) and a (A window): F1 = sum
    // of k times the count, F2 = sum of k(k-1)/2 times the count, Q = sum of k squared times the
    // count over both windows, and sigma S = sqrt(triggers)/t. In the last case, F1R = 2·3 + 3·2 =
    // 12 and F1A = 4, so D = (12 - 4)/2 = 4. F2R = 3 + 3·2 = 9, so T = (9 - 4·8/10)/2 = 2.9. Q =
    // 30 + 4 = 34, so sigma D = sqrt(34)/2.
    const Case cases[] = {
        {"no window held a pulse", 100, {{0, 100, 100}}, kOneSecond, 100, 10, 0, 0, 0, 0, 0, 0, 0},
        {"single pulses in the windows",
         14,
         {{1, 10, 4}},
         kOneSecond,
         14,
         std::sqrt(14.0),
         6,
         std::sqrt(14.0),
         -6.0 * 4 / 14,
         std::sqrt(0.416),
         1,
         1,
         0},
        // F1R 12, F1A 4, F2R 9, Q 34, G 3, R = A = 10, over two seconds.
        {"higher multiplicities",
         10,
         {{0, 5, 6}, {1, 0, 4}, {2, 3, 0}, {3, 2, 0}},
         2 * kOneSecond,
         5,
         std::sqrt(10.0) / 2,
         4,
         std::sqrt(34.0) / 2,
         5.8 / 2,
         std::sqrt(10.672) / 2,
         1.2,
         0.4,
         9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResults r;
        r.triggers = c.triggers;
        // Equal trigger and event counts keep the run valid; the validity test shows this matters
        // in unattended operation.
        r.eventsCount = c.triggers;
        for (const Bin& bin : c.bins) {
            r.histRA[bin.k] = bin.r;
            r.histA[bin.k] = bin.a;
        }
        // The counting time is passed in ticks, so one kOneSecond gives per-second rates.
        ComputeRunRates(r, settings, static_cast<uint64_t>(c.t));
        ExpectClose(r.singlesRate, c.S, "S");
        ExpectClose(r.singlesSigma, c.sigmaS, "sigma S");
        ExpectClose(r.doublesRate, c.D, "D");
        ExpectClose(r.doublesSigma, c.sigmaD, "sigma D");
        ExpectClose(r.triplesRate, c.T, "T");
        ExpectClose(r.triplesSigma, c.sigmaT, "sigma T");
        ExpectClose(r.meanMultRA, c.meanRA, "mean R+A");
        ExpectClose(r.meanMultA, c.meanA, "mean A");
        // The expected uncertainty of each mean is the square root of the mean over the trigger
        // count; a mean of 1.2 over 10 triggers gives sqrt(0.12).
        ExpectClose(r.meanMultRASigma, std::sqrt(c.meanRA / c.triggers), "mean R+A sigma");
        ExpectClose(r.meanMultASigma, std::sqrt(c.meanA / c.triggers), "mean A sigma");
        ExpectClose(r.factorialMomentRA, c.f2R, "F2R");
        // Only the R+A factorial moment is filled; the A one stays 0 in every case.
        EXPECT_EQ(r.factorialMomentA, 0.0);
        // One run appends exactly one entry to each history and one validity flag.
        EXPECT_EQ(r.singlesHistory, std::vector<double>{r.singlesRate});
        EXPECT_EQ(r.triplesHistory, std::vector<double>{r.triplesRate});
        EXPECT_EQ(r.triplesSigmaHistory, std::vector<double>{r.triplesSigma});
        EXPECT_EQ(r.runValid, std::vector<uint8_t>{1});
    }
}

TEST_F(RunRates, OnlyTheBinsInUseCountAndNeverMoreThanTheHistogramHolds) {
    results.triggers = 4;
    results.histA[0] = 4;
    results.histRA[2] = 3;
    results.histRA[511] = 1;
    const struct {
        uint16_t bins;
        double D;
    } cases[] = {{0, 0}, {2, 0}, {3, 6}, {512, 6 + 511}, {1000, 6 + 511}, {65535, 6 + 511}};
    for (const auto& c : cases) {
        settings.multiplicityBins = c.bins;
        ComputeRunRates(results, settings, kOneSecond);
        ExpectClose(results.doublesRate, c.D, "D");
    }
    // Without any bin the uncertainties have nothing to add up.
    settings.multiplicityBins = 0;
    ComputeRunRates(results, settings, kOneSecond);
    // Both uncertainties come out as exactly 0, not a nan.
    EXPECT_EQ(results.doublesSigma, 0.0);
    EXPECT_EQ(results.triplesSigma, 0.0);
}

TEST_F(RunRates, CoincidenceDoublesFromTheWindowSums) {
    settings.countingMode = Mode(CountingMode::COINCIDENCE);
    results.ResetRunResults();
    results.triplesRate = 7;
    results.triplesSigma = 3;
    results.meanMultRA = 5;
    results.triggers = 25;
    const struct {
        uint64_t sumRA, sumA;
        double D;
    } cases[] = {{50, 30, 20}, {30, 50, 0}, {40, 40, 0}, {0, UINT64_MAX, 0}};
    for (const auto& c : cases) {
        results.sumRA = c.sumRA;
        results.sumA = c.sumA;
        ComputeRunRates(results, settings, kOneSecond);
        EXPECT_EQ(results.doublesRate, c.D) << c.sumRA << " " << c.sumA;
        EXPECT_EQ(results.doublesSigma, 0.0);
        EXPECT_EQ(results.singlesRate, 25.0);
    }
    // Triples are not measured by coincidences: left as they were, and not in the histories.
    EXPECT_EQ(results.triplesRate, 7.0);
    EXPECT_EQ(results.triplesSigma, 3.0);
    // Coincidence counting zeroes the mean R+A multiplicity even though it was set to 5.
    EXPECT_EQ(results.meanMultRA, 0.0);
    // Each call appends to the singles history, the doubles-sigma history and the validity list,
    // but never to the triples histories, giving four entries from four cases.
    EXPECT_EQ(results.singlesHistory.size(), 4u);
    EXPECT_EQ(results.doublesSigmaHistory.size(), 4u);
    EXPECT_TRUE(results.triplesHistory.empty());
    EXPECT_TRUE(results.triplesSigmaHistory.empty());
    EXPECT_EQ(results.runValid.size(), 4u);
}

TEST_F(RunRates, RunValidityAndPlateauCopies) {
    const struct {
        OperatingMode mode;
        uint64_t triggers, eventsCount;
        uint8_t valid;
    } cases[] = {
        {OperatingMode::UNATTENDED, 5, 5, 1},
        {OperatingMode::UNATTENDED, 5, 6, 0},
        {OperatingMode::ATTENDED, 5, 6, 1},
        {OperatingMode::LIST, 5, 6, 1},
    };
    for (const auto& c : cases) {
        RunResults r;
        settings.operatingMode = static_cast<uint8_t>(c.mode);
        r.triggers = c.triggers;
        r.eventsCount = c.eventsCount;
        ComputeRunRates(r, settings, kOneSecond);
        EXPECT_EQ(r.runValid, std::vector<uint8_t>{c.valid}) << static_cast<int>(c.mode);
        // The plateau copies stay 0 while hvPlateauMode is off.
        EXPECT_EQ(r.plateauSingles, 0.0);
    }

    settings.hvPlateauMode = 1;
    results.triggers = 14;
    results.histRA[1] = 10;
    results.histA[1] = 4;
    ComputeRunRates(results, settings, kOneSecond);
    // With hvPlateauMode set, the plateau fields copy this run's rates.
    EXPECT_EQ(results.plateauSingles, results.singlesRate);
    EXPECT_EQ(results.plateauDoubles, results.doublesRate);
    EXPECT_EQ(results.plateauTriples, results.triplesRate);
}

// Groups that got a result in this run.
std::vector<uint32_t> GroupsWithResults(const RunResults& results) {
    std::vector<uint32_t> groups;
    for (uint32_t g = 0; g < kGroups; ++g) {
        if (!results.groupSinglesHistory[g].empty())
            groups.push_back(g);
    }
    return groups;
}

// Eight channels in groups of two give groups 0 to 3. Group histograms lie one after another at
// 512 bins per group, so bin 1 of group 2 is index 2·512 + 1. Group 2 gets the counts of the
// single-pulse case above and must give the same S, D and T. The other groups, with 100 triggers
// and empty histograms, get S 100 and D 0.
TEST_F(RunRates, GroupRatesUseEachGroupsOwnCounters) {
    session.devInfo.channels = 8;
    results.groupSize = 2;
    results.aggregationMode = static_cast<uint8_t>(AggregationMode::GROUPED);
    results.groupTriggers.fill(100);
    results.groupTriggers[2] = 14;
    results.groupHistRA[2 * 512 + 1] = 10;
    results.groupHistA[2 * 512 + 1] = 4;
    ComputeGroupRates(results, settings, session, kOneSecond);

    EXPECT_EQ(GroupsWithResults(results), (std::vector<uint32_t>{0, 1, 2, 3}));
    ExpectClose(results.groupSingles[0], 100, "S of group 0");
    EXPECT_EQ(results.groupDoubles[0], 0.0);
    ExpectClose(results.groupSingles[2], 14, "S of group 2");
    ExpectClose(results.groupDoubles[2], 6, "D of group 2");
    ExpectClose(results.groupTriples[2], -6.0 * 4 / 14, "T of group 2");
    ExpectClose(results.groupTriplesSigma[2], std::sqrt(0.416), "sigma T of group 2");
    ExpectClose(results.groupMeanMultRA[2], 1, "mean R+A of group 2");
    EXPECT_EQ(results.groupTriplesHistory[2], std::vector<double>{results.groupTriples[2]});
    EXPECT_EQ(results.groupRunValid[3], std::vector<uint8_t>{1});
    // Group 4 lies past the four groups, so nothing is appended for it.
    EXPECT_TRUE(results.groupRunValid[4].empty());
    // The overall results are not touched.
    EXPECT_TRUE(results.singlesHistory.empty());
    // The group pass writes only the group fields; the overall histories and validity stay empty.
    EXPECT_TRUE(results.runValid.empty());
}

TEST_F(RunRates, GroupsSelectedByMaskAndFile) {
    struct Case {
        const char* name;
        AggregationMode aggregation;
        int8_t fileGroupChannel;
        uint8_t groupSize;
        uint32_t channels, channelMask;
        uint16_t groupMask;
        std::vector<uint32_t> groups;
    };
    // Masks pick groups by bit: 0x0B sets bits 0, 1 and 3. A file's channel or group number counts
    // from 1, so channel 3 is index 2 and 0 names none; the file overrides the mask, -1 leaves the
    // mask to choose, and all-channels aggregation ignores the file. A group size of 0 is taken as
    // 1. With 32 channels, the results still end at index 7.
    const Case cases[] = {
        {"all channels, any file", AggregationMode::ALL, 3, 1, 8, 0x0B, 0, {0, 1, 3}},
        {"individual channels", AggregationMode::INDIVIDUAL, -1, 1, 8, 0x06, 0, {1, 2}},
        {"file of channel 3", AggregationMode::INDIVIDUAL, 3, 1, 8, 0xFF, 0, {2}},
        {"grouped by the group mask", AggregationMode::GROUPED, -1, 2, 8, 0, 0x05, {0, 2}},
        {"file of group 2", AggregationMode::GROUPED, 2, 4, 8, 0, 0xFF, {1}},
        {"file of group 0 names none", AggregationMode::GROUPED, 0, 1, 8, 0, 0xFF, {}},
        {"group size 0 as 1", AggregationMode::GROUPED, -1, 0, 4, 0, 0xFF, {0, 1, 2, 3}},
        {"more channels than groups",
         AggregationMode::ALL,
         -1,
         1,
         32,
         ~0u,
         0,
         {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResults r;
        r.aggregationMode = static_cast<uint8_t>(c.aggregation);
        r.fileGroupChannel = c.fileGroupChannel;
        r.groupSize = c.groupSize;
        r.channelMask = c.channelMask;
        r.groupMask = c.groupMask;
        session.devInfo.channels = c.channels;
        ComputeGroupRates(r, settings, session, kOneSecond);
        EXPECT_EQ(GroupsWithResults(r), c.groups);
    }
}

// Each group is judged on its own trigger and count pair: 5 and 5 is valid, 5 and 6 is not.
TEST_F(RunRates, GroupValidityInUnattendedOperation) {
    settings.operatingMode = static_cast<uint8_t>(OperatingMode::UNATTENDED);
    results.aggregationMode = static_cast<uint8_t>(AggregationMode::INDIVIDUAL);
    session.devInfo.channels = 2;
    results.groupTriggers[0] = 5;
    results.groupCounts[0] = 5;
    results.groupTriggers[1] = 5;
    results.groupCounts[1] = 6;
    ComputeGroupRates(results, settings, session, kOneSecond);
    EXPECT_EQ(results.groupRunValid[0], std::vector<uint8_t>{1});
    EXPECT_EQ(results.groupRunValid[1], std::vector<uint8_t>{0});
}

// CountingTime subtracts the window span from the run duration and stops at 0: 1e8 - 13500 =
// 99986500, while 100 - 13500 gives 0 rather than a wrapped value.
TEST_F(RunRates, CountingTimeNeverWrapsAround) {
    const struct {
        uint64_t runDuration, windowSpan, time;
    } cases[] = {
        {100000000, 13500, 99986500},
        {13501, 13500, 1},
        {13500, 13500, 0},
        {100, 13500, 0},
        {0, 0, 0},
        {UINT64_MAX, 0, UINT64_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CountingTime(c.runDuration, c.windowSpan), c.time)
            << c.runDuration << " - " << c.windowSpan;

    // A run shorter than its windows measured no rate: its rates are 0, never a nan or an inf
    // in a report or a results file, and it is no valid run to average.
    for (const uint64_t triggers : {0, 7}) {
        results.triggers = triggers;
        results.eventsCount = triggers;
        // A counting time of 0 ticks is passed, both with and without triggers.
        ComputeRunRates(results, settings, CountingTime(100, 13500));
        for (const double value :
             {results.singlesRate, results.doublesRate, results.triplesRate, results.singlesSigma,
              results.triplesSigma, results.meanMultRA, results.meanMultASigma})
            EXPECT_EQ(value, 0.0) << triggers;
        EXPECT_EQ(results.runValid.back(), 0) << triggers;
    }
}

// The text tests default to coincidence counting; Write covers one second unless it is given a
// duration in ticks.
class RunTexts : public ::testing::Test {
  protected:
    RunTexts() { settings.countingMode = Mode(CountingMode::COINCIDENCE); }

    void Write(int run, uint64_t duration = static_cast<uint64_t>(kOneSecond)) {
        WriteRunResultsText(results, settings, session, run, duration);
    }

    RunResults results;
    AcqSettings settings;
    DeviceSession session;
};

// Per the shortest-form cases, values below 1e-4 take an exponent (0.0002 stays plain, 1e-05 does
// not). Large round numbers take one only when it is shorter than the digits, so 10000 stays plain
// against the equally long 1e+04, while 100000 becomes 1e+05. The three-decimal form cuts instead
// of rounding, 2.9999 to 2.999, and keeps the zeros of a cut (0.300, -0.000). Values with at most
// three decimals are written out plain, so 1e8 shows all its digits.
TEST_F(RunTexts, NumberForms) {
    const struct {
        double value;
        const char* shortest;
        const char* threeDecimals;
    } cases[] = {
        {1234.56789, "1234.56789", "1234.567"},
        {1234, "1234", "1234"},
        {-6.0 * 4 / 14, "-1.7142857142857142", "-1.714"},
        {0.1 + 0.2, "0.30000000000000004", "0.300"},
        {2.9999, "2.9999", "2.999"},
        {0.0005, "0.0005", "0.000"},
        {6.5, "6.5", "6.5"},
        {1e8, "1e+08", "100000000"},
        {0.0002, "0.0002", "0.000"},
        // Round numbers: the fewest digits would give an exponent form longer than the number.
        {10, "10", "10"},
        {50, "50", "50"},
        {100, "100", "100"},
        {1200, "1200", "1200"},
        {-1200, "-1200", "-1200"},
        {10000, "10000", "10000"}, // as long as "1e+04": the form without exponent
        {100000, "1e+05", "100000"},
        {123456789012, "123456789012", "123456789012"},
        {1.5e10, "1.5e+10", "15000000000"},
        {-2.5e-7, "-2.5e-07", "-0.000"},
        {1e-5, "1e-05", "0.000"},
        {0, "0", "0"},
        {0.1, "0.1", "0.1"},
        // Where the digits run to 15 and beyond, and the ends of the form without exponent.
        {0.00012, "0.00012", "0.000"},
        {1.5e-5, "1.5e-05", "0.000"},
        {99999999999999, "99999999999999", "99999999999999"},
        {1.2e13, "1.2e+13", "12000000000000"},
        {123456789012345, "123456789012345", "123456789012345"},
        {1e15, "1e+15", "1000000000000000"},
        {1234567890123456, "1234567890123456", "1234567890123456"},
        {3.0 / 7, "0.42857142857142855", "0.428"},
        {663342822032153.25, "663342822032153.3", "663342822032153.2"}, // a tie goes up
        {5e-324, "5e-324", "0.000"},
        {std::numeric_limits<double>::quiet_NaN(), "nan", "nan"},
        {std::numeric_limits<double>::infinity(), "inf", "inf"},
    };
    for (const auto& c : cases) {
        // Each case is labelled by its shortest form, so a failure names the value.
        EXPECT_EQ(ShortestText(c.value), QString(c.shortest)) << c.shortest;
        EXPECT_EQ(ThreeDecimalsText(c.value), QString(c.threeDecimals)) << c.shortest;
    }
}

// The counts header for run 0 over one second with no events; in all-channels aggregation, channel
// lines follow it.
const QString kEmptyAllCounts = "Run number 0:<br>"
                                "        measurement time 1.<br>"
                                "        total trigger counts 0.<br>"
                                "       count rate 0 Mcps.<br>";

TEST_F(RunTexts, RoundNumbersStayWithoutExponent) {
    results.eventsCount = 500'000'000;
    // 5e8 events over 1e9 ticks (10 s) is 5e7 per second, shown as 50 Mcps; neither 10 nor 50
    // takes an exponent.
    Write(2, 1'000'000'000); // 10 s
    ASSERT_EQ(results.runCountsTexts.size(), 1);
    EXPECT_EQ(results.runCountsTexts[0], "Run number 2:<br>"
                                         "        measurement time 10.<br>"
                                         "        total trigger counts 500000000.<br>"
                                         "       count rate 50 Mcps.<br>");
}

TEST_F(RunTexts, ZeroTriggersInAllChannels) {
    results.eventsCount = 300;
    // 300 events over 1.5 s is 200 per second, or 0.0002 Mcps.
    Write(0, 150000000);
    ASSERT_EQ(results.runCountsTexts.size(), 1);
    EXPECT_EQ(results.runCountsTexts[0], "Run number 0:<br>"
                                         "        measurement time 1.5.<br>"
                                         "        total trigger counts 300.<br>"
                                         "       count rate 0.0002 Mcps.<br>");
    ASSERT_EQ(results.runRatesTexts.size(), 1);
    // With no triggers, the rates text stops after its processed line.
    EXPECT_EQ(results.runRatesTexts[0], "Run number 0:  <br>Processed 0 events.<br>");
    EXPECT_TRUE(results.runRossiAlphaTexts.isEmpty());
}

TEST_F(RunTexts, RatesCutToThreeDecimals) {
    const struct {
        double value;
        const char* shown;
    } cases[] = {{1234.56789, "1234.567"},
                 {1234, "1234"},
                 {-6.0 * 4 / 14, "-1.714"},
                 {0.0005, "0.000"},
                 {std::numeric_limits<double>::quiet_NaN(), "nan"}};
    for (const auto& c : cases) {
        // Each Write appends a text, so the list is cleared so that value(0) is this case's text.
        results.runRatesTexts.clear();
        // Nine triggers let the three rate lines appear.
        results.triggers = 9;
        results.singlesRate = results.doublesRate = results.triplesRate = c.value;
        Write(4);
        const QString shown(c.shown);
        EXPECT_EQ(results.runRatesTexts.value(0), "Run number 4:  <br>Processed 9 events.<br>"
                                                  "Singles rate " +
                                                      shown +
                                                      " cps<br>"
                                                      "Doubles rate " +
                                                      shown +
                                                      " cps<br>"
                                                      "Triples rate " +
                                                      shown + " cps<br>");
    }
}

TEST_F(RunTexts, CoincidenceRunShowsTriplesLeftFromTheReset) {
    results.ResetRunResults();
    results.triggers = 25;
    results.sumRA = 50;
    results.sumA = 30;
    ComputeRunRates(results, settings, kOneSecond);
    // Coincidence counting leaves the triples rate from ResetRunResults, which is 0, and the text
    // shows it; 50 - 30 gives the 20 doubles.
    Write(1);
    EXPECT_EQ(results.runRatesTexts.value(0), "Run number 1:  <br>Processed 25 events.<br>"
                                              "Singles rate 25 cps<br>"
                                              "Doubles rate 20 cps<br>"
                                              "Triples rate 0 cps<br>");
}

TEST_F(RunTexts, MultiplicityRunShowsTheMeanMultiplicities) {
    settings.countingMode = Mode(CountingMode::MULTIPLICITY);
    results.triggers = 14;
    results.singlesRate = 14;
    results.doublesRate = 6;
    results.triplesRate = -6.0 * 4 / 14;
    results.meanMultRA = 1.5;
    results.meanMultRASigma = 0.25;
    results.meanMultA = 0.5;
    results.meanMultASigma = 0.125;
    // Multiplicity counting adds two mean multiplicity lines, each showing the mean with its
    // uncertainty after the plus-minus sign.
    Write(0);
    EXPECT_EQ(results.runRatesTexts.value(0),
              "Run number 0:  <br>Processed 14 events.<br>"
              "Singles rate 14 cps<br>Doubles rate 6 cps<br>Triples rate -1.714 cps<br>"
              "Average multiplicity in R+A window: (1.5 " +
                  kPlusMinus +
                  " 0.25).<br>"
                  "Average multiplicity in A window: (0.5 " +
                  kPlusMinus + " 0.125).<br>");
}

TEST_F(RunTexts, WhichTextsARunAdds) {
    const struct {
        CountingMode mode;
        uint8_t hvPlateauMode, rossiAlphaOn;
        int ratesTexts, rossiAlphaTexts;
    } cases[] = {
        {CountingMode::COUNTING, 0, 0, 0, 0},   {CountingMode::COINCIDENCE, 0, 1, 1, 1},
        {CountingMode::HV_PLATEAU, 1, 0, 0, 0}, {CountingMode::MULTIPLICITY, 1, 1, 0, 1},
        {CountingMode::HV_PLATEAU, 0, 0, 1, 0},
    };
    // Every run adds one counts text. Counting mode adds no rates text, and hvPlateauMode 1 drops
    // it in both modes tried, while plateau counting without that flag adds one. A Rossi-alpha
    // text appears only with rossiAlphaOn.
    for (const auto& c : cases) {
        RunResults r;
        settings.countingMode = Mode(c.mode);
        settings.hvPlateauMode = c.hvPlateauMode;
        settings.rossiAlphaOn = c.rossiAlphaOn;
        WriteRunResultsText(r, settings, session, 0, static_cast<uint64_t>(kOneSecond));
        EXPECT_EQ(r.runCountsTexts.size(), 1);
        EXPECT_EQ(r.runRatesTexts.size(), c.ratesTexts) << Mode(c.mode);
        EXPECT_EQ(r.runRossiAlphaTexts.size(), c.rossiAlphaTexts) << Mode(c.mode);
    }

    settings.rossiAlphaOn = 1;
    results.raTriggers = 42;
    Write(3);
    // The Rossi-alpha text reports raTriggers as the events processed.
    EXPECT_EQ(results.runRossiAlphaTexts.value(0), "Run number 3: Processed 42 events.");
}

// Only channels inside mask 0x7 that have nonzero counts get lines, numbered from 1: channel 2 has
// no counts and channel 4 is outside the mask. In coincidence counting, each channel shows only
// singles and doubles.
TEST_F(RunTexts, ChannelLinesInAllChannels) {
    results.groupStats = 1;
    results.channelMask = 0x7;
    results.groupCounts = {5, 0, 7, 9, 0, 0, 0, 0};
    results.groupTriggers = {5, 0, 7, 9, 0, 0, 0, 0};
    results.groupSingles = {5, 0, 7, 9, 0, 0, 0, 0};
    results.groupDoubles = {1.5, 0, 0.25, 1, 0, 0, 0, 0};
    Write(0);
    EXPECT_EQ(results.runCountsTexts.value(0), kEmptyAllCounts +
                                                   "       channel 1 trigger counts 5.<br>"
                                                   "       channel 3 trigger counts 7.<br>");
    EXPECT_EQ(results.runRatesTexts.value(0), "Run number 0:  <br>Processed 0 events.<br>"
                                              "<br>Channel 1: processed 5 events.<br>"
                                              "          singles rate 5 cps<br>"
                                              "          doubles rate 1.5 cps<br><br><br>"
                                              "<br>Channel 3: processed 7 events.<br>"
                                              "          singles rate 7 cps<br>"
                                              "          doubles rate 0.25 cps<br><br><br>");
}

TEST_F(RunTexts, GroupLinesInGroupedChannels) {
    settings.countingMode = Mode(CountingMode::MULTIPLICITY);
    results.groupStats = 1;
    results.aggregationMode = static_cast<uint8_t>(AggregationMode::GROUPED);
    results.groupSize = 2;
    // Mask 0x13 sets bits 0, 1 and 4, and the expected text stops at groups 1 and 2.
    results.groupMask = 0x13; // group 5 lies past the 4 groups of 8 channels
    results.groupCounts = {4, 0, 0, 0, 6, 0, 0, 0};
    results.groupTriggers = {4, 0, 0, 0, 6, 0, 0, 0};
    results.groupSingles[0] = 4;
    results.groupDoubles[0] = 2;
    results.groupTriples[0] = 0.5;
    results.groupMeanMultRA[0] = 1.5;
    results.groupMeanMultRASigma[0] = 0.25;
    results.groupMeanMultA[0] = 0.5;
    results.groupMeanMultASigma[0] = 0.125;
    Write(0);
    // Grouped texts drop the overall time, counts and processed lines. Unlike a channel, group 2
    // keeps its lines with 0 counts, though it shows no rates.
    EXPECT_EQ(results.runCountsTexts.value(0), "Run number 0:<br>"
                                               "       group 1 trigger counts 4.<br>"
                                               "       group 2 trigger counts 0.<br>");
    EXPECT_EQ(results.runRatesTexts.value(0),
              "Run number 0:  <br>"
              "<br>Group 1: processed 4 events.<br>"
              "          singles rate 4 cps<br>"
              "          doubles rate 2 cps<br>"
              "          triples rate 0.5 cps<br>"
              "          average multiplicity in R+A window: (1.5 " +
                  kPlusMinus +
                  " 0.25).<br>"
                  "          average multiplicity in A window: (0.5 " +
                  kPlusMinus +
                  " 0.125).<br>"
                  "<br>Group 2: processed 0 events.<br>");
}

TEST_F(RunTexts, FileOfOneChannelOrGroup) {
    struct Case {
        const char* name;
        AggregationMode aggregation;
        int8_t fileGroupChannel;
        uint8_t groupSize;
        uint32_t channels;
        QString counts;
    };
    const Case cases[] = {
        {"channel 2", AggregationMode::INDIVIDUAL, 2, 1, 8,
         "Run number 0:<br>       channel 2 trigger counts 2.<br>"},
        {"group 3", AggregationMode::GROUPED, 3, 2, 8,
         "Run number 0:<br>       group 3 trigger counts 3.<br>"},
        {"channel 0 names none", AggregationMode::INDIVIDUAL, 0, 1, 8, "Run number 0:<br>"},
        {"group past the groups", AggregationMode::GROUPED, 5, 2, 8, "Run number 0:<br>"},
        {"channel past the channels", AggregationMode::INDIVIDUAL, 3, 1, 2, "Run number 0:<br>"},
        {"group size 0 as 1", AggregationMode::GROUPED, 2, 0, 8,
         "Run number 0:<br>       group 2 trigger counts 2.<br>"},
        {"all channels ignore the file's channel", AggregationMode::ALL, 2, 1, 3,
         kEmptyAllCounts + "       channel 1 trigger counts 1.<br>"
                           "       channel 2 trigger counts 2.<br>"
                           "       channel 3 trigger counts 3.<br>"},
    };
    for (const Case& c : cases) {
        RunResults r;
        r.groupStats = 1;
        r.aggregationMode = static_cast<uint8_t>(c.aggregation);
        r.fileGroupChannel = c.fileGroupChannel;
        r.groupSize = c.groupSize;
        // Counts 1 to 8 make each line show which index was read: channel 2 and group 2 of size 0
        // read index 1, and group 3 of two channels reads index 2. A number of 0, or one beyond
        // the session's channels or groups, yields only the bare header.
        r.groupCounts = {1, 2, 3, 4, 5, 6, 7, 8};
        // In all-channels aggregation, the lines stop at the session's three channels.
        session.devInfo.channels = c.channels;
        WriteRunResultsText(r, settings, session, 0, static_cast<uint64_t>(kOneSecond));
        EXPECT_EQ(r.runCountsTexts.value(0), c.counts) << c.name;
    }
}

} // namespace
