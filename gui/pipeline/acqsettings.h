// The settings of one measurement and its analysis. Written by the GUI thread only; the reader
// and analysis threads read it through a pointer while they run.
#pragma once

#include "sharedvalue.h"
#include "systemenums.h"

#include <QString>
#include <cstdint>

// A window relative to a trigger at T, in ticks: an event at t is inside when
// T + start <= t < T + end.
struct GateWindow {
    uint32_t start = 0;
    uint32_t end = 0;

    void Set(uint32_t windowStart, uint32_t length) {
        start = windowStart;
        end = windowStart + length;
    }
};

// The HV plateau measurement, edited by the HV plateau tool.
struct HVPlateauSettings {
    uint32_t Vmin = 0;        // start voltage (V)
    uint32_t Vmax = 0;        // stop voltage (V)
    uint32_t Vstep = 0;       // voltage step (V)
    uint32_t MTime = 0;       // measurement time per step (s)
    uint32_t Wait = 0;        // waiting time before each step (s)
    uint32_t channelMask = 0; // channels whose count rates are plotted, bit n-1 = channel n
};

// Times are in ticks of 10 ns. The fields that the GUI thread may change while a worker reads
// them are SharedValues.
class AcqSettings {
  public:
    AcqSettings() = default;

    // Re-derives the R+A and A windows and the window span from the pre-delay, gate and long
    // delay; run after every change of those three. Returns 0.
    int UpdateGateWindows();

    // rossiAlphaBins = rossiAlphaWindow / rossiAlphaStep, 0 without a step, and never more than
    // the 16-bit field holds.
    void UpdateRossiAlphaBins();

    // The exponents of the units the boxes show.
    static constexpr int kMilliseconds = -3;
    static constexpr int kMicroseconds = -6;
    // Ticks shown in the unit 10^e s (e = kMicroseconds: microseconds).
    static double TicksToUnit(int exponent, double ticks);
    // A value in the unit 10^e s turned into ticks (not rounded).
    static double UnitToTicks(int exponent, double value);

    bool InOperatingMode(OperatingMode mode) const {
        return operatingMode.load() == static_cast<uint8_t>(mode);
    }

    uint32_t countingMode = 0;
    uint32_t rossiAlphaOn = 0;
    SharedValue<uint8_t> operatingMode = 0;
    uint32_t rossiAlphaWindow = 0;
    uint16_t rossiAlphaBins = 0; // rossiAlphaWindow / rossiAlphaStep
    uint32_t rossiAlphaStep = 0;
    uint16_t multiplicityBins = 0; // at most the 512 bins of the multiplicity histograms
    uint32_t preDelay = 450;
    uint32_t gate = 6400;
    uint32_t longDelay = 250;
    GateWindow aWindow;      // accidentals
    GateWindow raWindow;     // reals plus accidentals
    uint64_t windowSpan = 0; // how far after a trigger its windows reach
    uint8_t saveRawData = 0;
    uint8_t ptr32Format = 0;
    QString dataDirectory;
    SharedValue<uint32_t> deltaTBin = 1;
    uint8_t saveAnalysisResults = 1;
    uint8_t saveDeltaTResults = 0;
    SharedValue<uint8_t> onlineAnalysis = 0;
    uint8_t manualRawFileName = 0;
    uint8_t manualResultsDir = 0;
    SharedValue<uint8_t> hvPlateauMode = 0;
    uint8_t aggregationMode = 0;
    uint32_t channelEnableMask = 0;
    uint16_t groupMask = 0;
    uint32_t groupSize = 0;
    uint32_t coincidenceMask = 0;
    uint32_t inputLevel03 = 0; // mV
    uint32_t inputLevel47 = 0; // mV
    uint32_t testEnableMask = 0;
    uint32_t testPeriod = 0;
    uint16_t autoDeleteDays = 0;
    uint8_t sdAccess = 1;
    uint32_t autoRestartTime = 10; // minutes
    uint8_t ntpEnable = 0;
    HVPlateauSettings hvPlateau;
    double precisionTarget = 0; // percent; 0 = off
};

// The points of a plateau from start to stop in whole steps; 0 when the step is 0 or the stop
// is below the start: there is no plateau to measure.
uint64_t PlateauPoints(const HVPlateauSettings& plateau);

// "2x2", "4x4", "8x8", "16x16" for those sizes, empty text otherwise.
const char* MatrixSizeName(uint32_t n);
