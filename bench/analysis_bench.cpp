// The analysis loops (file, aggregated file and online) over a long synthetic pulse train at
// 100,000 counts per second with the default gates, in MULTIPLICITY mode, the file loop with
// and without Rossi-alpha; beside a plain two-pointer shift-register count of the same train.
// Then many short runs against one run of the same pulses.
#include "pipeline/acqsettings.h"
#include "pipeline/analysisloop.h"
#include "pipeline/devicesession.h"
#include "pipeline/runresults.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr size_t kPulses = 10'000'000;
constexpr size_t kBatch = 10'000;

const std::vector<Event>& Train() {
    static const std::vector<Event> train = [] {
        std::mt19937_64 random(1);
        // 80,000 singles and 5,000 bursts of four per second: 100,000 counts per second.
        std::exponential_distribution<double> gap(85000.0 / 1e8);
        std::exponential_distribution<double> dieAway(1.0 / 5000.0);
        std::uniform_int_distribution<int> channel(1, 8), burst(0, 16);
        std::vector<Event> events;
        events.reserve(kPulses + 8);
        double time = 0;
        while (events.size() < kPulses) {
            time += gap(random);
            events.push_back(
                {static_cast<uint64_t>(time), static_cast<uint16_t>(channel(random)), 0});
            if (burst(random) == 0)
                for (int k = 0; k < 3; ++k)
                    events.push_back({static_cast<uint64_t>(time + dieAway(random)),
                                      static_cast<uint16_t>(channel(random)), 0});
        }
        std::sort(events.begin(), events.end(),
                  [](const Event& a, const Event& b) { return a.timestamp < b.timestamp; });
        events.push_back({events.back().timestamp + 1, 0, kEventEndOfRun});
        return events;
    }();
    return train;
}

class NoSink : public AnalysisSink {
    void ErrorDecode(int) override {}
    void InfoMessage(int, int, const QString&) override {}
    void ShowResultsOfRun(int) override {}
    void UpdateTotalNRuns() override {}
};

void DefaultSettings(AcqSettings& settings) {
    settings.countingMode = static_cast<uint32_t>(CountingMode::MULTIPLICITY);
    settings.multiplicityBins = 512;
    settings.preDelay = 450;
    settings.gate = 6400;
    settings.longDelay = 400000;
    settings.UpdateGateWindows();
    settings.rossiAlphaStep = 100;
    settings.rossiAlphaWindow = 51200; // 512 microseconds
    settings.UpdateRossiAlphaBins();
}

// What a plain count of the train gives: every pulse whose windows end by the train's end
// marker is a trigger; with Rossi-alpha, every pulse whose window ends before it. The per-group
// histograms count the trigger's own channel (aggregated and online loops) or every event (file
// loop, whose groups take the whole counts).
struct Expected {
    std::vector<uint32_t> histRA, histA, groupHistRA, groupHistA;
    std::vector<double> rossiAlpha;
};

Expected PlainCount(const AcqSettings& settings, bool ownChannel, bool rossiAlpha) {
    const std::vector<Event>& train = Train();
    const size_t n = train.size() - 1;
    const uint64_t endTime = train.back().timestamp;
    Expected expected;
    expected.histRA.assign(kMultiplicityBins, 0);
    expected.histA.assign(kMultiplicityBins, 0);
    expected.groupHistRA.assign(kGroups * kMultiplicityBins, 0);
    expected.groupHistA.assign(kGroups * kMultiplicityBins, 0);
    auto count = [&](size_t i, const GateWindow& window, std::vector<uint32_t>& hist,
                     std::vector<uint32_t>& groupHist) {
        const uint64_t t = train[i].timestamp;
        uint64_t all = 0, own = 0;
        for (size_t j = i + 1; j < n && train[j].timestamp < t + window.end; ++j) {
            if (train[j].timestamp < t + window.start)
                continue;
            ++all;
            own += train[j].channel == train[i].channel;
        }
        const size_t group = train[i].channel - 1u;
        if (all < settings.multiplicityBins) {
            ++hist[all];
            ++groupHist[group * kMultiplicityBins + (ownChannel ? own : all)];
        }
    };
    for (size_t i = 0; i < n; ++i) {
        if (train[i].timestamp + settings.aWindow.end > endTime)
            break;
        count(i, settings.raWindow, expected.histRA, expected.groupHistRA);
        count(i, settings.aWindow, expected.histA, expected.groupHistA);
    }
    if (rossiAlpha) {
        const uint64_t step = settings.rossiAlphaStep;
        expected.rossiAlpha.assign(settings.rossiAlphaBins, 0.0);
        for (size_t i = 0; i < n && train[i].timestamp + settings.rossiAlphaWindow < endTime; ++i) {
            const uint64_t t = train[i].timestamp;
            for (size_t j = i; j > 0 && train[j - 1].timestamp == t; --j)
                expected.rossiAlpha[0] += 1;
            for (size_t j = i + 1; j < n; ++j) {
                const uint64_t bin = (2 * (train[j].timestamp - t) + step) / (2 * step);
                if (bin >= expected.rossiAlpha.size())
                    break;
                expected.rossiAlpha[bin] += 1;
            }
        }
    }
    return expected;
}

// What one analysis needs beside the loop, set up and torn down outside the timing.
struct Rig {
    AcqSettings settings;
    RunResults results;
    DeviceSession session;
    NoSink sink;
    std::atomic<bool> quit{false};
};

// One analysis of the whole train by the loop `variant`, fed in batches as the reader would;
// its histograms must equal those of the plain count.
void RunLoop(benchmark::State& state, AnalysisLoop::Variant variant, bool rossiAlpha) {
    const std::vector<Event>& train = Train();
    const bool ownChannel = variant != AnalysisLoop::Variant::File;
    AcqSettings plainSettings;
    DefaultSettings(plainSettings);
    static Expected expected[2][2];
    Expected& plain = expected[ownChannel][rossiAlpha];
    if (plain.histRA.empty())
        plain = PlainCount(plainSettings, ownChannel, rossiAlpha);
    std::vector<Event> batch;
    batch.reserve(kBatch);
    for (auto _ : state) {
        state.PauseTiming();
        auto rig = std::make_unique<Rig>();
        AcqSettings& settings = rig->settings;
        RunResults& results = rig->results;
        DeviceSession& session = rig->session;
        DefaultSettings(settings);
        settings.rossiAlphaOn = rossiAlpha ? 1 : 0;
        results.AllocHistograms();
        results.runDuration = 0;
        session.devInfo.channels = 8;
        if (variant == AnalysisLoop::Variant::FileAggregated) {
            // Channel by channel, as an aggregated analysis of a file with eight channels.
            results.aggregatedAnalysis = 1;
            results.aggregationMode = static_cast<uint8_t>(AggregationMode::INDIVIDUAL);
            results.groupSize = 1;
        } else if (variant == AnalysisLoop::Variant::Online) {
            settings.aggregationMode = static_cast<uint8_t>(AggregationMode::INDIVIDUAL);
            settings.groupSize = 1;
            session.cycleTime = 0; // one open-ended run, closed by the train's end marker
        }
        state.ResumeTiming();
        AnalysisLoop loop(variant, settings, results, session, nullptr, rig->sink, rig->quit);
        for (size_t first = 0; first < train.size(); first += kBatch) {
            batch.assign(train.begin() + static_cast<std::ptrdiff_t>(first),
                         train.begin() +
                             static_cast<std::ptrdiff_t>(std::min(train.size(), first + kBatch)));
            loop.Feed(batch);
        }
        loop.FinishData();
        benchmark::DoNotOptimize(results.sumRA.load());
        state.PauseTiming();
        const bool same =
            results.histRA == plain.histRA && results.histA == plain.histA &&
            results.groupHistRA == plain.groupHistRA && results.groupHistA == plain.groupHistA &&
            (!rossiAlpha || std::equal(plain.rossiAlpha.begin(), plain.rossiAlpha.end(),
                                       results.rossiAlphaHistogram.begin()));
        rig.reset();
        state.ResumeTiming();
        if (!same) {
            state.SkipWithError("the histograms differ from those of the plain count");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * train.size()));
}

void BM_FileLoop(benchmark::State& state) {
    RunLoop(state, AnalysisLoop::Variant::File, state.range(0) != 0);
}
BENCHMARK(BM_FileLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

// The loop of an aggregated file analysis (its windows count the trigger's own channel too).
void BM_AggregatedLoop(benchmark::State& state) {
    RunLoop(state, AnalysisLoop::Variant::FileAggregated, state.range(0) != 0);
}
BENCHMARK(BM_AggregatedLoop)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);

// The loop of a measurement, channel by channel, without Rossi-alpha as online.
void BM_OnlineLoop(benchmark::State& state) {
    RunLoop(state, AnalysisLoop::Variant::Online, false);
}
BENCHMARK(BM_OnlineLoop)->Unit(benchmark::kMillisecond)->Iterations(2);

// Many short runs against one run of the same pulses: 5,000 runs of 10 ms with 20 pulses
// each, Rossi-alpha over 51.2 microseconds in steps of 100 ns. A run's end should cost what
// the run used, so that the runs' CPU time stays within a few times that of the one run. The
// run ends' pauses for the main window make the real time far longer: read the CPU time.
constexpr uint64_t kShortRun = 1'000'000; // 10 ms
constexpr uint32_t kShortRuns = 5000;
constexpr uint32_t kPulsesPerShortRun = 20;

// The pulses of every short run, then a run-end marker at each run's end or one at the end.
std::vector<Event> ShortRunsTrain(bool markEveryRun) {
    std::mt19937_64 random(2);
    std::uniform_int_distribution<uint64_t> at(0, kShortRun - 1000);
    std::uniform_int_distribution<int> channel(1, 8);
    std::vector<Event> events;
    for (uint64_t run = 0; run < kShortRuns; ++run) {
        std::vector<uint64_t> times(kPulsesPerShortRun);
        for (uint64_t& time : times)
            time = run * kShortRun + at(random);
        std::sort(times.begin(), times.end());
        for (const uint64_t time : times)
            events.push_back({time, static_cast<uint16_t>(channel(random)), 0});
        if (markEveryRun)
            events.push_back({(run + 1) * kShortRun, 0, kEventEndOfRun});
    }
    if (!markEveryRun)
        events.push_back({kShortRuns * kShortRun, 0, kEventEndOfRun});
    return events;
}

// Adds up the pulses of the runs as each ends.
class RunPulsesSink : public NoSink {
  public:
    explicit RunPulsesSink(const RunResults& results) : results_(results) {}
    void ShowResultsOfRun(int) override { pulses += results_.eventsCount; }
    uint64_t pulses = 0;

  private:
    const RunResults& results_;
};

void BM_ShortRuns(benchmark::State& state) {
    const bool manyRuns = state.range(0) != 0;
    const std::vector<Event> train = ShortRunsTrain(manyRuns);
    for (auto _ : state) {
        state.PauseTiming();
        auto rig = std::make_unique<Rig>();
        DefaultSettings(rig->settings);
        rig->settings.rossiAlphaOn = 1;
        rig->settings.rossiAlphaWindow = 5120;
        rig->settings.rossiAlphaStep = 10;
        rig->settings.UpdateRossiAlphaBins();
        rig->results.AllocHistograms();
        rig->results.runsPlanned = manyRuns ? kShortRuns : 1;
        rig->results.runDuration = manyRuns ? kShortRun : kShortRuns * kShortRun;
        rig->session.devInfo.channels = 8;
        RunPulsesSink sink(rig->results);
        state.ResumeTiming();
        AnalysisLoop loop(AnalysisLoop::Variant::File, rig->settings, rig->results, rig->session,
                          nullptr, sink, rig->quit);
        for (size_t first = 0; first < train.size(); first += kBatch) {
            loop.Feed(std::vector<Event>(train.begin() + static_cast<std::ptrdiff_t>(first),
                                         train.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                             train.size(), first + kBatch))));
        }
        loop.FinishData();
        state.PauseTiming();
        const bool whole = rig->results.runsDone == rig->results.runsPlanned &&
                           sink.pulses == uint64_t{kShortRuns} * kPulsesPerShortRun;
        rig.reset();
        state.ResumeTiming();
        if (!whole) {
            state.SkipWithError("not every run or pulse was analysed");
            break;
        }
    }
    state.counters["runs"] = manyRuns ? kShortRuns : 1;
}
// 0: one run; 1: 5,000 runs.
BENCHMARK(BM_ShortRuns)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same windows counted with four pointers that only move forward.
void BM_TwoPointerCount(benchmark::State& state) {
    const std::vector<Event>& train = Train();
    AcqSettings settings;
    DefaultSettings(settings);
    for (auto _ : state) {
        std::vector<uint32_t> histRA(512), histA(512);
        size_t raBegin = 0, raEnd = 0, aBegin = 0, aEnd = 0;
        const size_t n = train.size() - 1;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t t = train[i].timestamp;
            auto advance = [&](size_t& k, uint64_t bound) {
                while (k < n && train[k].timestamp < bound)
                    ++k;
            };
            advance(raBegin, t + settings.raWindow.start);
            advance(raEnd, t + settings.raWindow.end);
            advance(aBegin, t + settings.aWindow.start);
            advance(aEnd, t + settings.aWindow.end);
            ++histRA[std::min<size_t>(raEnd - raBegin, 511)];
            ++histA[std::min<size_t>(aEnd - aBegin, 511)];
        }
        benchmark::DoNotOptimize(histRA.data());
        benchmark::DoNotOptimize(histA.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * train.size()));
}
BENCHMARK(BM_TwoPointerCount)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

BENCHMARK_MAIN();
