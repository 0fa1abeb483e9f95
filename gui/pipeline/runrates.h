// Singles, doubles and triples rates of a completed run with their uncertainties, overall and
// per channel or group, appended to the run histories of RunResults. Times are in ticks of 10 ns;
// rates in counts per second.
#pragma once

#include <cstdint>

class AcqSettings;
class DeviceSession;
class RunResults;

// The part of a run in which every trigger's windows lie inside the run: its length without the
// window span, or 0 when the run is no longer than the span (the rates then come out as
// not-a-number or infinite, like any other division by zero, instead of tiny values from a
// wrapped-around time).
uint64_t CountingTime(uint64_t runDuration, uint64_t windowSpan);

// Rates of all channels together over the counting time t.
void ComputeRunRates(RunResults& results, const AcqSettings& settings, uint64_t t);

// Rates of every selected channel or group over the counting time t; the number of channels
// comes from the session.
void ComputeGroupRates(RunResults& results, const AcqSettings& settings,
                       const DeviceSession& session, uint64_t t);
