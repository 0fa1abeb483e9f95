// The rich-text summary of one analysed run that the result reports join into their pages.
#pragma once

#include <cstdint>

class AcqSettings;
class DeviceSession;
class RunResults;

// Appends the run's counts text to runCountsTexts; its rates text to runRatesTexts unless the
// counting mode is COUNTING or an HV plateau is measured; and its Rossi-alpha text to
// runRossiAlphaTexts when the Rossi-alpha analysis is on. `run` is 0-based; `duration` is the
// run's length in ticks.
void WriteRunResultsText(RunResults& results, const AcqSettings& settings,
                         const DeviceSession& session, int run, uint64_t duration);
