// The measurement settings record: constructor values, window arithmetic, units and texts.
#include "pipeline/acqsettings.h"

#include <gtest/gtest.h>

namespace {

// The constructor's values, field by field. The gate windows and the span stay at zero until
// UpdateGateWindows is called.
TEST(AcqSettings, ConstructorValues) {
    const AcqSettings settings;
    EXPECT_EQ(settings.preDelay, 450u);
    EXPECT_EQ(settings.gate, 6400u);
    EXPECT_EQ(settings.longDelay, 250u);
    EXPECT_EQ(settings.countingMode, 0u);
    EXPECT_EQ(settings.deltaTBin, 1u);
    EXPECT_EQ(settings.saveAnalysisResults, 1);
    EXPECT_EQ(settings.saveDeltaTResults, 0);
    EXPECT_EQ(settings.sdAccess, 1);
    EXPECT_EQ(settings.autoRestartTime, 10u);
    EXPECT_EQ(settings.precisionTarget, 0.0);
    EXPECT_EQ(settings.raWindow.start, 0u);
    EXPECT_EQ(settings.aWindow.end, 0u);
    EXPECT_EQ(settings.windowSpan, 0u);
    EXPECT_TRUE(settings.dataDirectory.isEmpty());
}

TEST(AcqSettings, GateWindowsFollowTheDelays) {
    struct Case {
        uint32_t preDelay, gate, longDelay;
        uint32_t raStart, raEnd, aStart, aEnd;
    };
    // The R+A window is [preDelay, preDelay + gate) and the A window starts longDelay after it
    // ends. Second row: 450 + 6400 = 6850, then 6850 + 250 = 7100, then 7100 + 6400 = 13500. The
    // last row uses the smallest gate that is not empty.
    const Case cases[] = {
        {450, 6400, 400000, 450, 6850, 406850, 413250},
        {450, 6400, 250, 450, 6850, 7100, 13500},
        {0, 1, 0, 0, 1, 1, 2},
    };
    for (const Case& c : cases) {
        AcqSettings settings;
        settings.preDelay = c.preDelay;
        settings.gate = c.gate;
        settings.longDelay = c.longDelay;
        // UpdateGateWindows returns 0 for each of these settings.
        EXPECT_EQ(settings.UpdateGateWindows(), 0);
        EXPECT_EQ(settings.raWindow.start, c.raStart);
        EXPECT_EQ(settings.raWindow.end, c.raEnd);
        EXPECT_EQ(settings.aWindow.start, c.aStart);
        EXPECT_EQ(settings.aWindow.end, c.aEnd);
        // The span reaches exactly to the end of the A window.
        EXPECT_EQ(settings.windowSpan, c.aEnd);
    }
}

// Set takes a length, not an end, so the end is 100 + 50.
TEST(AcqSettings, GateWindowSetTakesStartAndLength) {
    GateWindow window;
    window.Set(100, 50);
    EXPECT_EQ(window.start, 100u);
    EXPECT_EQ(window.end, 150u);
}

TEST(AcqSettings, RossiAlphaBinsAreWindowOverStep) {
    struct Case {
        uint32_t window, step;
        uint16_t bins;
    };
    // The bin count is window / step, truncated: 30050 / 100 = 300.5 gives 300. A step past the
    // window gives 0, and a step of 0 also gives 0. 100000000 / 1 is beyond the 16-bit field and
    // stops at UINT16_MAX.
    const Case cases[] = {{30000, 100, 300},
                          {30000, 30001, 0},
                          {30050, 100, 300},
                          {1000, 0, 0},
                          {100000000, 1, UINT16_MAX}};
    for (const Case& c : cases) {
        AcqSettings settings;
        settings.rossiAlphaWindow = c.window;
        settings.rossiAlphaStep = c.step;
        settings.UpdateRossiAlphaBins();
        EXPECT_EQ(settings.rossiAlphaBins, c.bins) << c.window << " / " << c.step;
    }
}

TEST(AcqSettings, UnitConversions) {
    // The first argument is a power of ten and one unit of 10^0 is 1e8 ticks. So 6400 ticks / 1e8
    // / 1e-6 = 64, and 0.3 at 10^-3 is 0.3e-3 * 1e8 = 30000 ticks.
    EXPECT_DOUBLE_EQ(AcqSettings::TicksToUnit(-6, 6400), 64.0);
    EXPECT_DOUBLE_EQ(AcqSettings::TicksToUnit(-3, 100000), 1.0);
    EXPECT_DOUBLE_EQ(AcqSettings::UnitToTicks(-3, 0.3), 30000.0);
    EXPECT_DOUBLE_EQ(AcqSettings::UnitToTicks(-6, 64), 6400.0);
    EXPECT_DOUBLE_EQ(AcqSettings::UnitToTicks(0, 1), 1e8);
}

TEST(AcqSettings, Texts) {
    // Values outside a lookup's table fall back: counting mode 4 and analysis mode 0 both give
    // UNKNOWN.
    EXPECT_STREQ(MatrixSizeName(2), "2x2");
    EXPECT_STREQ(MatrixSizeName(16), "16x16");
    EXPECT_STREQ(MatrixSizeName(3), "");
    EXPECT_STREQ(CountingModeText(3), "HV PLATEAU");
    EXPECT_STREQ(CountingModeText(4), "UNKNOWN");
    EXPECT_STREQ(OperatingModeText(2), "LIST-MODE");
    EXPECT_STREQ(AggregationModeText(2), "Grouped channels");
    EXPECT_STREQ(ReaderModeName(ReaderMode::DECODE_RAW_TO_EVTS_BUFF_AND_FILE),
                 "DECODE_RAW_TO_EVTS_BUFF_AND_FILE");
    EXPECT_STREQ(ReaderModeName(ReaderMode::DECODE_RAW_TO_EVTS_BUFF), "DECODE_RAW_TO_EVTS_BUFF");
    EXPECT_STREQ(AnalysisModeName(AnalysisMode::ANALYSE_FILE_DATAZ), "ANALYSE_FILE_DATAZ");
    EXPECT_STREQ(AnalysisModeName(static_cast<AnalysisMode>(0)), "UNKNOWN");
}

} // namespace

// Points run Vmin, Vmin + Vstep, ... up to Vmax: (1800 - 1000) / 100 + 1 = 9, and 1250 gives 1000,
// 1100 and 1200, which is 3. Vmax below Vmin, or a step of 0, gives no points. The full 32-bit
// range gives 2^32 points, which only a 64-bit count holds.
TEST(HVPlateauSettings, PointsFromStartToStopInWholeSteps) {
    struct Case {
        uint32_t vmin, vmax, vstep;
        uint64_t points;
    };
    const Case cases[] = {{1000, 1800, 100, 9}, {1000, 1000, 100, 1},
                          {1000, 1250, 100, 3}, {1000, 900, 100, 0},
                          {1000, 1800, 0, 0},   {0, 0xFFFFFFFF, 1, uint64_t{1} << 32}};
    for (const Case& c : cases) {
        HVPlateauSettings plateau;
        plateau.Vmin = c.vmin;
        plateau.Vmax = c.vmax;
        plateau.Vstep = c.vstep;
        EXPECT_EQ(PlateauPoints(plateau), c.points) << c.vmin << " " << c.vmax << " " << c.vstep;
    }
}
