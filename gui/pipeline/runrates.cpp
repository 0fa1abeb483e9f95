#include "runrates.h"

#include "acqsettings.h"
#include "devicesession.h"
#include "runresults.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// The counters and histograms of one rate computation: all channels, or one group.
struct RateInput {
    uint64_t triggers;
    uint64_t sumRA;
    uint64_t sumA;
    const uint32_t* histRA;
    const uint32_t* histA;
    uint32_t bins;
};

// The fields one rate computation writes: the overall ones, or one group's entries.
struct RateOutput {
    double& singles;
    double& doubles;
    double& triples;
    double& singlesSigma;
    double& doublesSigma;
    double& triplesSigma;
    double& meanMultRA;
    double& meanMultA;
    double& meanMultRASigma;
    double& meanMultASigma;
    double& factorialMomentRA;
    double& factorialMomentA;
    std::vector<double>& singlesHistory;
    std::vector<double>& doublesHistory;
    std::vector<double>& triplesHistory;
    std::vector<double>& singlesSigmaHistory;
    std::vector<double>& doublesSigmaHistory;
    std::vector<double>& triplesSigmaHistory;
};

// Sums over the multiplicity histograms; the weighted ones start at bin 1, the totals at bin 0.
struct HistogramSums {
    double f1R = 0; // sum k r_k
    double f1A = 0; // sum k a_k
    double f2R = 0; // sum k(k-1)/2 r_k
    double f2A = 0; // sum k(k-1)/2 a_k
    double q = 0;   // sum k^2 (r_k + a_k)
    double g = 0;   // sum (2k a_k - r_k)
    double totalR = 0;
    double totalA = 0;
};

// A rate or a mean over nothing (no counting time, no trigger) is 0, never a nan or an inf.
double Ratio(double numerator, double denominator) {
    return denominator > 0 ? numerator / denominator : 0.0;
}

double PerSecond(double count, double t) {
    return Ratio(count, t) * 1e8;
}

bool IsCountingMode(const AcqSettings& settings, CountingMode mode) {
    return settings.countingMode == static_cast<uint32_t>(mode);
}

bool IsUnattended(const AcqSettings& settings) {
    return settings.operatingMode == static_cast<uint8_t>(OperatingMode::UNATTENDED);
}

HistogramSums SumHistograms(const RateInput& in) {
    HistogramSums s;
    for (uint32_t k = 0; k < in.bins; ++k) {
        const double r = in.histRA[k];
        const double a = in.histA[k];
        s.totalR += r;
        s.totalA += a;
        if (k == 0)
            continue;
        const double kd = k;
        const double pairs = kd * (kd - 1) / 2;
        s.f1R += kd * r;
        s.f1A += kd * a;
        s.f2R += pairs * r;
        s.f2A += pairs * a;
        s.q += kd * kd * (r + a);
        s.g += 2 * kd * a - r;
    }
    return s;
}

// Sum of u_k^2 r_k + v_k^2 a_k over all bins: the variance of the triples count.
double TriplesVariance(const RateInput& in, const HistogramSums& s) {
    double variance = 0;
    for (uint32_t k = 0; k < in.bins; ++k) {
        const double kd = k;
        const double pairs = kd * (kd - 1) / 2;
        const double u = pairs - (kd - Ratio(s.f1R - s.f1A, s.totalR)) * Ratio(s.f1A, s.totalR);
        const double v = -pairs + kd * Ratio(s.g, s.totalR);
        variance += u * u * in.histRA[k] + v * v * in.histA[k];
    }
    return variance;
}

void ComputeCoincidenceRates(const RateInput& in, RateOutput& out, double t) {
    // Fewer pulses in the R+A windows than in the A windows means no measurable doubles.
    out.doubles = in.sumRA >= in.sumA ? PerSecond(static_cast<double>(in.sumRA - in.sumA), t) : 0;
    out.doublesSigma = 0;
    out.singlesHistory.push_back(out.singles);
    out.doublesHistory.push_back(out.doubles);
    out.singlesSigmaHistory.push_back(out.singlesSigma);
    out.doublesSigmaHistory.push_back(out.doublesSigma);
}

// The bins up to the last one holding a count: those past it add nothing to any sum, so a run
// of few triggers is summed over the few bins it filled, to the same sums.
RateInput FilledBinsOf(RateInput in) {
    while (in.bins > 0 && in.histRA[in.bins - 1] == 0 && in.histA[in.bins - 1] == 0)
        --in.bins;
    return in;
}

void ComputeMultiplicityRates(const RateInput& whole, RateOutput& out, double t) {
    const RateInput in = FilledBinsOf(whole);
    const HistogramSums s = SumHistograms(in);
    const double n = static_cast<double>(in.triggers);
    out.doubles = PerSecond(s.f1R - s.f1A, t);
    out.triples = PerSecond((s.f2R - s.f2A) - (s.f1R - s.f1A) * Ratio(s.f1A, n), t);
    out.doublesSigma = PerSecond(std::sqrt(s.q), t);
    out.triplesSigma = PerSecond(std::sqrt(TriplesVariance(in, s)), t);
    out.factorialMomentRA = s.f2R;
    out.factorialMomentA = s.f2A;
    out.meanMultRA = Ratio(s.f1R, s.totalR);
    out.meanMultA = Ratio(s.f1A, s.totalA);
    out.meanMultASigma = std::sqrt(Ratio(out.meanMultA, n));
    out.meanMultRASigma = std::sqrt(Ratio(out.meanMultRA, n));
    out.singlesHistory.push_back(out.singles);
    out.doublesHistory.push_back(out.doubles);
    out.triplesHistory.push_back(out.triples);
    out.singlesSigmaHistory.push_back(out.singlesSigma);
    out.doublesSigmaHistory.push_back(out.doublesSigma);
    out.triplesSigmaHistory.push_back(out.triplesSigma);
}

void ComputeRates(const RateInput& in, RateOutput& out, const AcqSettings& settings,
                  uint64_t ticks) {
    const double t = static_cast<double>(ticks);
    const double n = static_cast<double>(in.triggers);
    out.singles = PerSecond(n, t);
    out.singlesSigma = PerSecond(std::sqrt(n), t);
    out.meanMultRA = out.meanMultA = 0;
    out.factorialMomentRA = out.factorialMomentA = 0;
    if (IsCountingMode(settings, CountingMode::COINCIDENCE))
        ComputeCoincidenceRates(in, out, t);
    else
        ComputeMultiplicityRates(in, out, t);
}

// The histograms hold kMultiplicityBins bins whatever the settings ask for.
uint32_t UsableBins(const AcqSettings& settings) {
    return std::min<uint32_t>(settings.multiplicityBins, kMultiplicityBins);
}

RateOutput OverallOutput(RunResults& r) {
    return {r.singlesRate,         r.doublesRate,        r.triplesRate,       r.singlesSigma,
            r.doublesSigma,        r.triplesSigma,       r.meanMultRA,        r.meanMultA,
            r.meanMultRASigma,     r.meanMultASigma,     r.factorialMomentRA, r.factorialMomentA,
            r.singlesHistory,      r.doublesHistory,     r.triplesHistory,    r.singlesSigmaHistory,
            r.doublesSigmaHistory, r.triplesSigmaHistory};
}

RateOutput GroupOutput(RunResults& r, uint32_t g) {
    return {r.groupSingles[g],
            r.groupDoubles[g],
            r.groupTriples[g],
            r.groupSinglesSigma[g],
            r.groupDoublesSigma[g],
            r.groupTriplesSigma[g],
            r.groupMeanMultRA[g],
            r.groupMeanMultA[g],
            r.groupMeanMultRASigma[g],
            r.groupMeanMultASigma[g],
            r.groupFactorialMomentRA[g],
            r.groupFactorialMomentA[g],
            r.groupSinglesHistory[g],
            r.groupDoublesHistory[g],
            r.groupTriplesHistory[g],
            r.groupSinglesSigmaHistory[g],
            r.groupDoublesSigmaHistory[g],
            r.groupTriplesSigmaHistory[g]};
}

// A file holding one channel or group only has results for that one.
bool GroupSelected(const RunResults& results, uint32_t g) {
    const bool grouped = results.aggregationMode == static_cast<uint8_t>(AggregationMode::GROUPED);
    const uint32_t mask = grouped ? results.groupMask : results.channelMask;
    if (!(mask & (1u << g)))
        return false;
    return results.aggregationMode == static_cast<uint8_t>(AggregationMode::ALL) ||
           results.fileGroupChannel < 0 || static_cast<int>(g) == results.fileGroupChannel - 1;
}

} // namespace

uint64_t CountingTime(uint64_t runDuration, uint64_t windowSpan) {
    return runDuration > windowSpan ? runDuration - windowSpan : 0;
}

void ComputeRunRates(RunResults& results, const AcqSettings& settings, uint64_t t) {
    const RateInput in{results.triggers,      results.sumRA,        results.sumA,
                       results.histRA.data(), results.histA.data(), UsableBins(settings)};
    RateOutput out = OverallOutput(results);
    ComputeRates(in, out, settings, t);
    // A run without counting time measured no rate: its zeros stay out of the averages.
    const bool valid =
        t != 0 && (results.triggers == results.eventsCount || !IsUnattended(settings));
    results.runValid.push_back(valid ? 1 : 0);
    if (settings.hvPlateauMode) {
        results.plateauSingles = results.singlesRate;
        results.plateauDoubles = results.doublesRate;
        results.plateauTriples = results.triplesRate;
    }
}

void ComputeGroupRates(RunResults& results, const AcqSettings& settings,
                       const DeviceSession& session, uint64_t t) {
    const uint32_t groups = GroupCount(session.devInfo.channels, results.groupSize);
    for (uint32_t g = 0; g < groups; ++g) {
        if (!GroupSelected(results, g))
            continue;
        const size_t offset = static_cast<size_t>(g) * kMultiplicityBins;
        const RateInput in{results.groupTriggers[g],
                           results.groupSumRA[g],
                           results.groupSumA[g],
                           results.groupHistRA.data() + offset,
                           results.groupHistA.data() + offset,
                           UsableBins(settings)};
        RateOutput out = GroupOutput(results, g);
        ComputeRates(in, out, settings, t);
        const bool valid = t != 0 && (results.groupTriggers[g] == results.groupCounts[g] ||
                                      !IsUnattended(settings));
        results.groupRunValid[g].push_back(valid ? 1 : 0);
    }
}
