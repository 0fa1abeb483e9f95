/*
 * Derives the values that follow from other settings: the gate windows and their span, the
 * Rossi-alpha bin count, tick and unit conversions, plateau points and matrix names.
 */
#include "acqsettings.h"

#include <algorithm>
#include <cmath>

int AcqSettings::UpdateGateWindows() {
    raWindow.Set(preDelay, gate);
    // With the defaults 450, 6400 and 250, R+A is [450, 6850), A is [7100, 13500), and the span is
    // 13500, the end of A.
    aWindow.Set(preDelay + gate + longDelay, gate);
    windowSpan = longDelay + preDelay + 2 * gate;
    return 0;
}

void AcqSettings::UpdateRossiAlphaBins() {
    const uint32_t bins = rossiAlphaStep == 0 ? 0 : rossiAlphaWindow / rossiAlphaStep;
    rossiAlphaBins = static_cast<uint16_t>(std::min<uint32_t>(bins, UINT16_MAX));
}

double AcqSettings::TicksToUnit(int exponent, double ticks) {
    // A tick is 10^-8 s, so 100 ticks with exponent -6 give 1 microsecond.
    return ticks * std::pow(10.0, -8 - exponent);
}

double AcqSettings::UnitToTicks(int exponent, double value) {
    return value * std::pow(10.0, exponent + 8);
}

uint64_t PlateauPoints(const HVPlateauSettings& plateau) {
    if (plateau.Vstep == 0 || plateau.Vmax < plateau.Vmin)
        return 0;
    // With Vmin 100, Vmax 200 and Vstep 30, there are 4 points: 100, 130, 160 and 190.
    return uint64_t{plateau.Vmax - plateau.Vmin} / plateau.Vstep + 1;
}

const char* MatrixSizeName(uint32_t n) {
    switch (n) {
    case 2:
        return "2x2";
    case 4:
        return "4x4";
    case 8:
        return "8x8";
    case 16:
        return "16x16";
    default:
        return "";
    }
}
