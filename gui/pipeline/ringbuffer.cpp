/*
 * Keeps a byte ring of packed event records between a writer and a reader. The writer reserves one
 * or two regions (ReserveWrite), packs events into them (PutEventsFromVector) and publishes them
 * (CommitWrite). The reader takes a snapshot of the readable regions (ReadRegions), unpacks them
 * (GetEvents) and hands bytes back (ConsumeAll or ConsumePartial). pointerMutex guards the
 * pointers, writerWaiting and the release flags, and notifyMutex guards signalled; where both are
 * held, pointerMutex is taken first. The semaphores dataAvailable and spaceFreed carry the wakes
 * between the two sides.
 */
#include "ringbuffer.h"

#include <algorithm>
#include <cstring>

namespace {

// Walks records through one or two regions: a record that would pass the end of region 1
// continues at the start of region 2.
class RegionCursor {
  public:
    // A cursor that starts exactly at region 1's end moves to region 2 at once. Without a present
    // region 2 it stays in its one region and never splits.
    RegionCursor(uint8_t* pos, const RingRegion& region1, const RingRegion& region2)
        : pos_(pos), region1End_(region1.end()), region2Start_(region2.ptr) {
        inRegion1_ = region2.present() && pos >= region1.ptr && pos <= region1End_;
        MoveOnAtEndOfRegion1();
    }

    uint8_t* pos() const { return pos_; }
    // Whole records left before the end of region 1 (unbounded once in the last region).
    uint64_t RecordsBeforeSplit() const {
        // Rounds down: the bytes left over below one record are the first part of a split record.
        return inRegion1_ ? static_cast<uint64_t>(region1End_ - pos_) / kPackedEventSize
                          : UINT64_MAX;
    }
    void Advance(uint64_t bytes) {
        pos_ += bytes;
        MoveOnAtEndOfRegion1();
    }
    // One record that does not fit whole before the end of region 1 (RecordsBeforeSplit() 0).
    void WriteSplit(const uint8_t* record) {
        // first is the count of bytes left before region 1's end, fewer than one record. The rest
        // of the record goes at the start of region 2.
        const uint32_t first = static_cast<uint32_t>(region1End_ - pos_);
        std::memcpy(pos_, record, first);
        JumpToRegion2();
        std::memcpy(pos_, record + first, kPackedEventSize - first);
        pos_ += kPackedEventSize - first;
    }
    void ReadSplit(uint8_t* record) {
        const uint32_t first = static_cast<uint32_t>(region1End_ - pos_);
        std::memcpy(record, pos_, first);
        JumpToRegion2();
        std::memcpy(record + first, pos_, kPackedEventSize - first);
        pos_ += kPackedEventSize - first;
    }

  private:
    void JumpToRegion2() {
        pos_ = region2Start_;
        inRegion1_ = false;
    }
    void MoveOnAtEndOfRegion1() {
        if (inRegion1_ && pos_ == region1End_)
            JumpToRegion2();
    }

    uint8_t* pos_;
    uint8_t* region1End_;
    uint8_t* region2Start_;
    bool inRegion1_ = false;
};

} // namespace

void RingBuffer::Init(uint32_t newSize) {
    std::lock_guard<std::mutex> lock(pointerMutex);
    // Left unfilled: only bytes written are ever read, and a measurement's start zeroes the ring
    // anyway. Filling it here would touch every page of a ring most windows never use.
    buffer = AllocateLargeBuffer(newSize);
    size = newSize;
    readPtr = buffer.get();
    writePtr = buffer.get();
    writerWaiting = 0;
}

// Always returns 1. The semaphores and signalled are reset so that a new measurement starts with
// no stale wake on either side.
int RingBuffer::InitSignals() {
    {
        std::lock_guard<std::mutex> lock(pointerMutex);
        writerReleased = false;
        consumerEnded = false;
    }
    std::lock_guard<std::mutex> lock(notifyMutex);
    spaceFreed.Reset();
    dataAvailable.Reset();
    signalled = 0;
    return 1;
}

// Returns 0 when Init has not allocated. The flags and semaphores are left to InitSignals.
int RingBuffer::Reset() {
    std::lock_guard<std::mutex> lock(pointerMutex);
    if (!buffer)
        return 0;
    std::memset(buffer.get(), 0, size);
    readPtr = buffer.get();
    writePtr = buffer.get();
    writerWaiting = 0;
    return 1;
}

uint32_t RingBuffer::FreeBytes() {
    std::lock_guard<std::mutex> lock(pointerMutex);
    return FreeBytesLocked();
}

uint32_t RingBuffer::FreeBytesLocked() const {
    // One byte is always kept free, so equal pointers mean empty and never full. With size 100:
    // read 40 and write 5 give 40-5-1 = 34; read 10 and write 30 give 100-20-1 = 79.
    if (writePtr < readPtr)
        return static_cast<uint32_t>(readPtr - writePtr) - 1;
    return size - static_cast<uint32_t>(writePtr - readPtr) - 1;
}

// Expects n no larger than FreeBytesLocked, which both callers check. With size 100, write 90,
// read 20 and n 15: tail is 10, so region 1 is 10 bytes at 90 and region 2 is 5 bytes at the
// start.
void RingBuffer::FindRoom(uint32_t n, RingRegion& region1, RingRegion& region2) const {
    region2 = RingRegion{};
    const uint32_t tail = static_cast<uint32_t>(buffer.get() + size - writePtr);
    if (writePtr < readPtr || n <= tail) {
        region1 = RingRegion{writePtr, n};
        return;
    }
    region1 = RingRegion{writePtr, tail};
    region2 = RingRegion{buffer.get(), n - tail};
}

int RingBuffer::ReserveWrite(uint32_t n, RingRegion& region1, RingRegion& region2) {
    {
        std::lock_guard<std::mutex> lock(pointerMutex);
        if (n <= FreeBytesLocked()) {
            FindRoom(n, region1, region2);
            return 1;
        }
        if (writerReleased.load())
            return 0;
        // Set under pointerMutex, so that a consumption or ReleaseWriter, which clear it under the
        // same lock, releases spaceFreed once for this wait.
        writerWaiting = 1;
    }
    // Make sure a sleeping consumer drains the ring, then wait for it to free space.
    dataAvailable.Release();
    spaceFreed.Acquire();
    // Checked once more. After a wake from ReleaseWriter, or a consumption that freed fewer than n
    // bytes, the caller gets 0.
    std::lock_guard<std::mutex> lock(pointerMutex);
    if (n <= FreeBytesLocked()) {
        FindRoom(n, region1, region2);
        return 1;
    }
    return 0;
}

uint8_t* RingBuffer::PutEventsFromVector(uint8_t* pos, const std::vector<Event>& events,
                                         uint32_t count, const RingRegion& region1,
                                         const RingRegion& region2) {
    RegionCursor cursor(pos, region1, region2);
    uint32_t i = 0;
    while (i < count) {
        // Pack straight into the ring as long as whole records fit before any split.
        const uint64_t direct = std::min<uint64_t>(cursor.RecordsBeforeSplit(), count - i);
        // direct is 0 only while the cursor sits less than one record before region 1's end. That
        // record is then packed aside and copied in two pieces.
        if (direct == 0) {
            uint8_t record[kPackedEventSize];
            PackEvent(events[i++], record);
            cursor.WriteSplit(record);
            continue;
        }
        uint8_t* out = cursor.pos();
        for (uint64_t k = 0; k < direct; ++k, ++i, out += kPackedEventSize)
            PackEvent(events[i], out);
        cursor.Advance(direct * kPackedEventSize);
    }
    return cursor.pos();
}

// The position one past the buffer's end maps to its start, so readPtr and writePtr stay inside
// the buffer.
uint8_t* RingBuffer::Wrapped(uint8_t* ptr) const {
    return ptr == buffer.get() + size ? buffer.get() : ptr;
}

// Caller holds notifyMutex. Until ReadRegions clears signalled, later commits do not release
// dataAvailable again.
void RingBuffer::SignalDataLocked() {
    if (signalled == 0) {
        signalled = 1;
        dataAvailable.Release();
    }
}

void RingBuffer::CommitWrite(const RingRegion& region1, const RingRegion& region2) {
    std::lock_guard<std::mutex> pointerLock(pointerMutex);
    // The pointer is published before the signal, so a reader woken by it sees the new bytes.
    writePtr = Wrapped(region2.present() ? region2.end() : region1.end());
    std::lock_guard<std::mutex> notifyLock(notifyMutex);
    SignalDataLocked();
}

void RingBuffer::NotifyReader() {
    std::lock_guard<std::mutex> lock(notifyMutex);
    SignalDataLocked();
}

void RingBuffer::ReleaseWriter() {
    std::lock_guard<std::mutex> lock(pointerMutex);
    writerReleased = true;
    // Wakes a writer blocked in ReserveWrite. Later reservations that lack room return 0 at once.
    if (writerWaiting == 1) {
        writerWaiting = 0;
        spaceFreed.Release();
    }
}

void RingBuffer::EndConsumer() {
    {
        std::lock_guard<std::mutex> lock(pointerMutex);
        consumerEnded = true;
    }
    // consumerEnded is set before the writer is released.
    ReleaseWriter();
}

void RingBuffer::WaitForData() {
    dataAvailable.Acquire();
}

bool RingBuffer::WaitForData(std::chrono::milliseconds timeout) {
    return dataAvailable.TryAcquireFor(timeout);
}

uint16_t RingBuffer::Signalled() {
    std::lock_guard<std::mutex> lock(notifyMutex);
    return signalled;
}

void RingBuffer::RaiseSignalled() {
    std::lock_guard<std::mutex> lock(notifyMutex);
    signalled = 1;
}

void RingBuffer::ReadRegions(RingRegion& region1, RingRegion& region2) {
    std::lock_guard<std::mutex> pointerLock(pointerMutex);
    region1 = RingRegion{};
    region2 = RingRegion{};
    // Equal pointers mean empty, and both regions stay absent. With size 100, read 80 and write
    // 30: region 1 is 20 bytes at 80, and region 2 is 30 bytes at the start.
    if (readPtr < writePtr) {
        region1 = RingRegion{readPtr, static_cast<uint32_t>(writePtr - readPtr)};
    } else if (readPtr > writePtr) {
        region1 = RingRegion{readPtr, static_cast<uint32_t>(buffer.get() + size - readPtr)};
        region2 = RingRegion{buffer.get(), static_cast<uint32_t>(writePtr - buffer.get())};
    }
    std::lock_guard<std::mutex> notifyLock(notifyMutex);
    // Cleared after the snapshot, so any commit that follows signals the reader again.
    signalled = 0;
}

uint8_t* RingBuffer::GetEvents(uint8_t* pos, Event* out, uint32_t count, const RingRegion& region1,
                               const RingRegion& region2) {
    RegionCursor cursor(pos, region1, region2);
    uint32_t i = 0;
    while (i < count) {
        const uint64_t direct = std::min<uint64_t>(cursor.RecordsBeforeSplit(), count - i);
        if (direct == 0) {
            uint8_t record[kPackedEventSize];
            cursor.ReadSplit(record);
            out[i++] = UnpackEvent(record);
            continue;
        }
        const uint8_t* in = cursor.pos();
        for (uint64_t k = 0; k < direct; ++k, ++i, in += kPackedEventSize)
            out[i] = UnpackEvent(in);
        cursor.Advance(direct * kPackedEventSize);
    }
    return cursor.pos();
}

// Caller holds pointerMutex. Any consumption wakes a waiting writer, even one that freed less than
// it asked for.
void RingBuffer::SetReadPtrAndWakeWriter(uint8_t* newReadPtr) {
    readPtr = Wrapped(newReadPtr);
    if (writerWaiting == 1) {
        writerWaiting = 0;
        spaceFreed.Release();
    }
}

void RingBuffer::ConsumeAll(const RingRegion& region1, const RingRegion& region2) {
    // An empty snapshot leaves readPtr and any waiting writer as they are.
    if (!region1.present() && !region2.present())
        return;
    std::lock_guard<std::mutex> lock(pointerMutex);
    SetReadPtrAndWakeWriter(region2.present() ? region2.end() : region1.end());
}

void RingBuffer::ConsumePartial(const RingRegion& region1, const RingRegion& region2,
                                uint32_t usedOf1, uint32_t usedOf2) {
    std::lock_guard<std::mutex> lock(pointerMutex);
    // With region 1 fully used and 12 bytes of region 2 used, readPtr lands 12 bytes past the
    // buffer start. If region 1 is not used up, usedOf2 is ignored.
    if (usedOf1 == region1.length && region2.present())
        SetReadPtrAndWakeWriter(region2.ptr + usedOf2);
    else
        SetReadPtrAndWakeWriter(region1.ptr + usedOf1);
}
