// The events ring between a producer and a consumer thread.
#include "pipeline/ringbuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

Event ExpectedEvent(uint64_t index) {
    return Event{index * 7 + 3, static_cast<uint16_t>(index % 8 + 1),
                 static_cast<uint16_t>(index % 1000 == 999 ? kEventEndOfRun : 0)};
}

// A reserve of one byte more than is free blocks the producer until the consumer frees space;
// its one retry then succeeds, or fails when too little was freed.
TEST(RingThreads, ReserveBeyondFreeSpaceWaitsForTheConsumerOnce) {
    struct Case {
        const char* name;
        uint32_t consumed; // bytes the consumer frees while the producer waits
        int expected;
    };
    const Case cases[] = {{"consumer frees enough", 24, 1}, {"consumer frees too little", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RingBuffer ring;
        ring.Init(60);
        ring.InitSignals();
        RingRegion r1, r2;
        ASSERT_EQ(ring.ReserveWrite(48, r1, r2), 1);
        ring.CommitWrite(r1, r2);
        ASSERT_TRUE(ring.WaitForData(0ms));

        std::atomic<bool> reserved{false};
        int result = -1;
        std::thread producer([&] {
            RingRegion w1, w2;
            result = ring.ReserveWrite(12, w1, w2); // 11 bytes are free
            reserved = true;
        });
        // The waiting producer wakes the consumer even though nothing new was committed.
        ASSERT_TRUE(ring.WaitForData(5s));
        EXPECT_FALSE(reserved.load());
        RingRegion c1, c2;
        ring.ReadRegions(c1, c2);
        ring.ConsumePartial(c1, c2, c.consumed, 0);
        producer.join();
        EXPECT_EQ(result, c.expected);
    }
}

// A producer waiting for room on a full ring is woken by a quit (ReleaseWriter) or by the end of
// its consumer, and waits no more until the signals are renewed for the next measurement.
TEST(RingThreads, ReleasedProducerStopsWaitingForRoom) {
    struct Case {
        const char* name;
        bool consumerEnds;
    };
    for (const Case c :
         {Case{"producer released by a quit", false}, Case{"consumer ended", true}}) {
        SCOPED_TRACE(c.name);
        RingBuffer ring;
        ring.Init(60);
        ring.InitSignals();
        RingRegion r1, r2;
        ASSERT_EQ(ring.ReserveWrite(48, r1, r2), 1);
        ring.CommitWrite(r1, r2);

        std::atomic<int> result{-1};
        std::thread producer([&] {
            RingRegion w1, w2;
            result = ring.ReserveWrite(12, w1, w2); // 11 bytes are free
        });
        ASSERT_TRUE(ring.WaitForData(5s)); // the producer is about to wait or waits
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(result.load(), -1);
        if (c.consumerEnds)
            ring.EndConsumer();
        else
            ring.ReleaseWriter();
        producer.join();
        EXPECT_EQ(result.load(), 0);
        EXPECT_EQ(ring.ConsumerEnded(), c.consumerEnds);

        // No wait any more: a reserve without room fails at once, one with room succeeds.
        EXPECT_EQ(ring.ReserveWrite(12, r1, r2), 0);
        EXPECT_EQ(ring.ReserveWrite(11, r1, r2), 1);

        // Renewed signals: a reserve without room waits for the consumer again.
        ring.InitSignals();
        EXPECT_FALSE(ring.ConsumerEnded());
        result = -1;
        std::thread again([&] {
            RingRegion w1, w2;
            result = ring.ReserveWrite(12, w1, w2);
        });
        ASSERT_TRUE(ring.WaitForData(5s));
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(result.load(), -1) << "the producer waits";
        RingRegion c1, c2;
        ring.ReadRegions(c1, c2);
        ring.ConsumeAll(c1, c2);
        again.join();
        EXPECT_EQ(result.load(), 1);
    }
}

TEST(RingThreads, ConsumerWaitingAfterResetBlocksUntilTheNextCommit) {
    RingBuffer ring;
    ring.Init(120);
    ring.InitSignals();
    ring.NotifyReader();
    ring.Reset();
    ring.InitSignals();

    std::atomic<bool> woke{false};
    std::thread consumer([&] {
        ring.WaitForData();
        woke = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(woke.load());
    RingRegion r1, r2;
    ASSERT_EQ(ring.ReserveWrite(12, r1, r2), 1);
    ring.CommitWrite(r1, r2);
    consumer.join();
    EXPECT_TRUE(woke.load());
}

// Millions of events in random batches through a small ring, the consumer taking them with a
// pending limit so that partial reads happen too: every event arrives once, in order, unchanged.
TEST(RingThreads, EveryEventArrivesOnceInOrder) {
    constexpr uint64_t kEvents = 3'000'000;
    constexpr uint32_t kRingRecords = 997;
    constexpr uint32_t kMaxBatch = 600;
    constexpr uint32_t kPendingLimit = 700;

    RingBuffer ring;
    ring.Init(kRingRecords * kPackedEventSize);
    ring.InitSignals();
    std::atomic<bool> producerDone{false};

    std::thread producer([&] {
        std::mt19937 random(12345);
        std::uniform_int_distribution<uint32_t> batchSize(1, kMaxBatch);
        std::vector<Event> batch;
        uint64_t next = 0;
        while (next < kEvents) {
            const uint32_t n =
                static_cast<uint32_t>(std::min<uint64_t>(batchSize(random), kEvents - next));
            batch.clear();
            for (uint32_t i = 0; i < n; ++i)
                batch.push_back(ExpectedEvent(next + i));
            RingRegion r1, r2;
            // A failed reserve keeps the batch, to be pushed again.
            while (ring.ReserveWrite(n * kPackedEventSize, r1, r2) == 0) {
            }
            ring.PutEventsFromVector(r1.ptr, batch, n, r1, r2);
            ring.CommitWrite(r1, r2);
            next += n;
        }
        producerDone = true;
        ring.NotifyReader();
    });

    uint64_t received = 0;
    uint64_t mismatches = 0;
    std::vector<Event> pending;
    for (;;) {
        const bool finished = producerDone.load();
        if (ring.Signalled() == 0) {
            if (finished)
                break;
            ring.WaitForData(100ms);
            continue;
        }
        RingRegion r1, r2;
        ring.ReadRegions(r1, r2);
        pending.clear();
        uint32_t used[2] = {0, 0};
        bool partial = false;
        const RingRegion* regions[2] = {&r1, &r2};
        for (int k = 0; k < 2; ++k) {
            if (!regions[k]->present())
                continue;
            uint32_t n = regions[k]->length / kPackedEventSize;
            if (n > kPendingLimit - pending.size()) {
                n = static_cast<uint32_t>(kPendingLimit - pending.size());
                partial = true;
            }
            const size_t first = pending.size();
            pending.resize(first + n);
            ring.GetEvents(regions[k]->ptr, pending.data() + first, n, r1, r2);
            used[k] = n * kPackedEventSize;
        }
        if (partial) {
            ring.RaiseSignalled();
            ring.ConsumePartial(r1, r2, used[0], used[1]);
        } else if (r1.present() || r2.present()) {
            ring.ConsumeAll(r1, r2);
        }
        for (const Event& event : pending) {
            if (!(event == ExpectedEvent(received)))
                ++mismatches;
            ++received;
        }
    }
    producer.join();
    EXPECT_EQ(received, kEvents);
    EXPECT_EQ(mismatches, 0u);
}

} // namespace
