// The byte ring that carries packed events from the reader thread (the one producer) to the
// analysis thread (the one consumer).
//
// Pointers and flags move under the mutexes; event bytes are copied outside them, into and out
// of the regions handed out. Lock order: pointerMutex before notifyMutex, never the reverse.
// Both semaphores count to 1 at most, and `signalled` makes the producer wake the consumer at
// most once per consumer read. The producer's wait for room ends too when it is released (told
// to quit, or its consumer has ended), so that it never waits for a consumer that is gone.
#pragma once

#include "binarysemaphore.h"
#include "event.h"
#include "largebuffer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// A span of the ring; a span that wraps past the end is two regions. Null pointer: absent.
struct RingRegion {
    uint8_t* ptr = nullptr;
    uint32_t length = 0;

    bool present() const { return ptr != nullptr; }
    uint8_t* end() const { return ptr + length; }
};

class RingBuffer {
  public:
    void Init(uint32_t size);
    // Renews the signalling state: both semaphores at count 0, nothing signalled, the producer
    // not released and the consumer not ended. Returns 1.
    int InitSignals();
    // Empties the ring and zeroes its bytes. Returns 1, or 0 when there is no buffer.
    int Reset();

    // Producer.
    // Finds room for n bytes at the write position, waiting once for the consumer when there
    // is none. Returns 1 with the regions, or 0 when the one wait freed too little or the
    // producer was released (it does not wait once released).
    int ReserveWrite(uint32_t n, RingRegion& region1, RingRegion& region2);
    // Packs the first `count` events into the reserved regions from `pos`; returns the
    // position after the last byte written.
    uint8_t* PutEventsFromVector(uint8_t* pos, const std::vector<Event>& events, uint32_t count,
                                 const RingRegion& region1, const RingRegion& region2);
    // Publishes the reserved bytes and wakes the consumer.
    void CommitWrite(const RingRegion& region1, const RingRegion& region2);
    // Wakes the consumer without writing.
    void NotifyReader();
    // Ends the producer's wait for room and keeps it from waiting again until InitSignals: for
    // a producer told to quit. Any thread may call it.
    void ReleaseWriter();
    // True once the consumer has ended: what the producer writes now is never read.
    bool ConsumerEnded() const { return consumerEnded.load(); }

    // Consumer.
    void WaitForData();
    // False when nothing was signalled within the time-out.
    bool WaitForData(std::chrono::milliseconds timeout);
    // The consumer's test of `signalled`.
    uint16_t Signalled();
    // Makes the next read go ahead without waiting (after a partial read).
    void RaiseSignalled();
    // Everything readable, in one or two regions; clears `signalled`.
    void ReadRegions(RingRegion& region1, RingRegion& region2);
    // Reads `count` events at `pos` into `out`, which has room for them; returns the next read
    // position, which moves to the start of region 2 when it reaches the end of region 1.
    uint8_t* GetEvents(uint8_t* pos, Event* out, uint32_t count, const RingRegion& region1,
                       const RingRegion& region2);
    // Frees everything ReadRegions returned.
    void ConsumeAll(const RingRegion& region1, const RingRegion& region2);
    // Frees only the bytes used of each region.
    void ConsumePartial(const RingRegion& region1, const RingRegion& region2, uint32_t usedOf1,
                        uint32_t usedOf2);
    // The consumer takes nothing more: releases the producer, as ReleaseWriter does.
    void EndConsumer();

    uint32_t Size() const { return size; }
    uint32_t FreeBytes();

  private:
    uint32_t FreeBytesLocked() const;
    void FindRoom(uint32_t n, RingRegion& region1, RingRegion& region2) const;
    uint8_t* Wrapped(uint8_t* ptr) const;
    void SetReadPtrAndWakeWriter(uint8_t* newReadPtr);
    void SignalDataLocked();

    std::mutex notifyMutex;
    uint16_t signalled = 0;
    BinarySemaphore spaceFreed;
    BinarySemaphore dataAvailable;
    LargeBuffer buffer;
    uint32_t size = 0;
    std::mutex pointerMutex;
    uint8_t* readPtr = nullptr;
    uint8_t* writePtr = nullptr;
    uint8_t writerWaiting = 0;
    // Set under pointerMutex, so that a producer about to wait either sees them or is woken.
    std::atomic<bool> writerReleased{false};
    std::atomic<bool> consumerEnded{false};
};
