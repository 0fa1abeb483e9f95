// Events per second through the system-size events ring, one producer and one consumer thread,
// batches of 10,000; beside a plain memcpy of the same bytes.
#include "pipeline/ringbuffer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kSystemRingBytes = 58'980'600;
constexpr uint32_t kBatch = 10'000;
constexpr uint64_t kEventsPerIteration = 10'000'000;

void ProduceAll(RingBuffer& ring) {
    std::vector<Event> batch(kBatch);
    for (uint64_t sent = 0; sent < kEventsPerIteration; sent += kBatch) {
        for (uint32_t i = 0; i < kBatch; ++i)
            batch[i] = Event{sent + i, static_cast<uint16_t>(i % 8 + 1), 0};
        RingRegion r1, r2;
        while (ring.ReserveWrite(kBatch * kPackedEventSize, r1, r2) == 0) {
        }
        ring.PutEventsFromVector(r1.ptr, batch, kBatch, r1, r2);
        ring.CommitWrite(r1, r2);
    }
}

uint64_t ConsumeAll(RingBuffer& ring) {
    std::vector<Event> pending;
    pending.reserve(kSystemRingBytes / kPackedEventSize);
    uint64_t received = 0, checksum = 0;
    while (received < kEventsPerIteration) {
        if (ring.Signalled() == 0) {
            ring.WaitForData();
            continue;
        }
        RingRegion r1, r2;
        ring.ReadRegions(r1, r2);
        pending.clear();
        for (const RingRegion* region : {&r1, &r2}) {
            if (!region->present())
                continue;
            const size_t first = pending.size();
            const uint32_t n = region->length / kPackedEventSize;
            pending.resize(first + n);
            ring.GetEvents(region->ptr, pending.data() + first, n, r1, r2);
        }
        ring.ConsumeAll(r1, r2);
        for (const Event& event : pending)
            checksum += event.timestamp;
        received += pending.size();
    }
    return checksum;
}

void BM_RingProducerConsumer(benchmark::State& state) {
    RingBuffer ring;
    ring.Init(kSystemRingBytes);
    for (auto _ : state) {
        ring.Reset();
        ring.InitSignals();
        std::thread producer(ProduceAll, std::ref(ring));
        benchmark::DoNotOptimize(ConsumeAll(ring));
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kEventsPerIteration);
    state.SetBytesProcessed(state.iterations() * kEventsPerIteration * kPackedEventSize);
}
BENCHMARK(BM_RingProducerConsumer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes moved by memcpy alone, in chunks of one batch.
void BM_MemcpySameBytes(benchmark::State& state) {
    std::vector<uint8_t> from(kSystemRingBytes), to(kSystemRingBytes);
    const uint64_t chunk = uint64_t{kBatch} * kPackedEventSize;
    const uint64_t total = kEventsPerIteration * kPackedEventSize;
    for (auto _ : state) {
        uint64_t offset = 0;
        for (uint64_t done = 0; done < total; done += chunk) {
            if (offset + chunk > kSystemRingBytes)
                offset = 0;
            std::memcpy(to.data() + offset, from.data() + offset, chunk);
            offset += chunk;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kEventsPerIteration);
    state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
