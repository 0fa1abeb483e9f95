// QUORSR_DecodeWord over a realistic mix of raw words, and list-mode data blocks from the
// simulator through the data connection.
#include "QUORSRZ4410.h"
#include "devsim.h"
#include "support/loopbackaddress.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace {

// Poisson singles at 100,000 counts per second with correlated bursts, over eight channels:
// the gaps give the usual mix of three-, two- and one-pulse words and time extensions.
std::vector<uint32_t> RealisticWords(size_t pulses) {
    // The fixed seed makes every run encode the same words; at 1e8 ticks per second the mean gap
    // is 1e8 / 1e5 = 1000 ticks.
    std::mt19937_64 random(7);
    std::exponential_distribution<double> gap(100000.0 / 1e8);
    // The burst pulses follow their first pulse by a mean of 5000 ticks.
    std::exponential_distribution<double> dieAway(1.0 / 5000.0);
    std::uniform_int_distribution<int> channel(1, 8);
    std::uniform_int_distribution<int> burst(0, 3);
    std::vector<devsim::SentEvent> events;
    events.reserve(pulses);
    double time = 0;
    while (events.size() < pulses) {
        time += gap(random);
        // Only a draw of 0 out of 0 to 3 adds a burst, so about one pulse in four brings three
        // more.
        const int extra = burst(random) == 0 ? 3 : 0;
        std::vector<uint64_t> times = {static_cast<uint64_t>(time)};
        for (int i = 0; i < extra; ++i)
            times.push_back(static_cast<uint64_t>(time + dieAway(random)));
        std::sort(times.begin(), times.end());
        for (uint64_t t : times) {
            if (!events.empty() && t < events.back().time)
                t = events.back().time;
            events.push_back({t, static_cast<uint16_t>(channel(random)), 0, 0});
        }
        // Each gap starts from the last event's time, so the list never goes backwards in time.
        time = static_cast<double>(events.back().time);
    }
    return devsim::EncodeEvents(events, 0);
}

// Each iteration decodes every word from time zero; n is the number of events a word yields, and
// the total of n over all iterations feeds the rate counter.
void BM_DecodeWord(benchmark::State& state) {
    const std::vector<uint32_t> words = RealisticWords(2'000'000);
    EventsBuffer buffer{};
    // The buffer is allocated once, reused for every word and freed after the timing loop.
    QUORSR_MallocEventsBuffer(&buffer, 3);
    uint64_t events = 0;
    for (auto _ : state) {
        uint64_t time = 0;
        uint32_t n = 0;
        for (uint32_t word : words) {
            QUORSR_DecodeWord(word, &buffer, &n, &time);
            events += n;
        }
        benchmark::DoNotOptimize(time);
    }
    // The items processed are words, while events/s divides the decoded events by the elapsed time
    // (kIsRate).
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * words.size()));
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    QUORSR_FreeEventsBuffer(&buffer);
}
BENCHMARK(BM_DecodeWord)->Unit(benchmark::kMillisecond);

// One ATTENDED acquisition streamed as fast as the simulator makes it, read block by block.
void BM_DataConnection(benchmark::State& state) {
    devsim::Options options;
    options.address = FreeLoopbackAddress();
    devsim::Simulator simulator(options);
    if (!simulator.Start()) {
        state.SkipWithError("simulator did not start");
        return;
    }
    devsim::PulseTrain train;
    train.singlesRate = 4'000'000;
    train.burstRate = 200'000;
    simulator.SetPulseTrain(train);
    simulator.SetPace(0);
    std::string path = "eth:" + options.address;
    char password[] = "admin-pass";
    int handle = -1;
    if (QUORSR_OpenDevice(path.data(), 2, password, &handle) != QUORSR_OK) {
        state.SkipWithError("open failed");
        return;
    }
    // These values are set once before the loop, so every iteration's acquisition uses the same
    // ones.
    uint8_t attended = 0;
    uint32_t tenths = 10, cycles = 1;
    QUORSR_SetParameter(handle, 1, &attended);
    QUORSR_SetParameter(handle, 4, &tenths);
    QUORSR_SetParameter(handle, 5, &cycles);
    // One buffer of the largest raw size backs every block read.
    std::vector<uint8_t> raw(QUORSR_MAX_RAW_BYTES);
    uint64_t bytes = 0;
    for (auto _ : state) {
        // A read that fails ends the iteration without an error, so the byte count can fall short.
        QUORSR_SendCommand(handle, 0, nullptr);
        for (;;) {
            DataBlock block{};
            block.raw = raw.data();
            uint32_t length = 0;
            if (QUORSR_ReadData(handle, &block, &length) != QUORSR_OK)
                break;
            bytes += length;
            if (block.lastBlock != 0)
                break;
        }
        // Waits up to 10 s for the simulator's acquisition to end before the next command is sent.
        simulator.WaitForAcquisitionEnd(std::chrono::seconds(10));
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    QUORSR_CloseDevice(handle);
}
// UseRealTime makes the rate bytes per wall-clock second, since most of the work happens in the
// simulator and the socket.
BENCHMARK(BM_DataConnection)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
