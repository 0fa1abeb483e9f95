// Region arithmetic, packing and signalling of the events ring, on one thread.
#include "pipeline/byteorder.h"
#include "pipeline/ringbuffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Sixty bytes of storage; the tests expect an empty ring to report 59 free bytes, so at most four
// whole 12-byte records fit in it at once.
constexpr uint32_t kSmallRing = 60; // five records

// Moves an empty ring's pointers to the given offsets through the ring's own operations.
void PlacePointers(RingBuffer& ring, uint32_t readOffset, uint32_t writeOffset) {
    RingRegion r1, r2;
    if (readOffset > 0) {
        ASSERT_EQ(ring.ReserveWrite(readOffset, r1, r2), 1);
        ring.CommitWrite(r1, r2);
        ring.ReadRegions(r1, r2);
        ring.ConsumeAll(r1, r2);
    }
    // When the write offset lies behind the read offset, the filled bytes run to the end of
    // storage and then on from the start.
    const uint32_t fill = writeOffset >= readOffset ? writeOffset - readOffset
                                                    : ring.Size() - readOffset + writeOffset;
    if (fill > 0) {
        ASSERT_EQ(ring.ReserveWrite(fill, r1, r2), 1);
        ring.CommitWrite(r1, r2);
    }
}

// A region's expected place, as an offset from the storage start plus a length; an offset of -1
// stands for an absent region.
struct Span {
    int offset; // -1: absent
    uint32_t length;
};

void ExpectSpan(const RingRegion& region, const uint8_t* start, Span expected) {
    const int offset = region.present() ? static_cast<int>(region.ptr - start) : -1;
    EXPECT_EQ(offset, expected.offset);
    // An absent region is compared as length 0, whatever its own length field holds.
    EXPECT_EQ(region.present() ? region.length : 0, expected.length);
}

// The start of the ring's storage: the first region of an empty ring's first reserve.
const uint8_t* StartOf(RingBuffer& ring) {
    ring.Reset();
    RingRegion r1, r2;
    ring.ReserveWrite(1, r1, r2);
    return r1.ptr;
}

class RingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ring.Init(kSmallRing);
        ring.InitSignals();
        start = StartOf(ring);
        // Resets again after the probe, so each test starts with empty pointers at the storage
        // start.
        ring.Reset();
    }
    RingBuffer ring;
    const uint8_t* start = nullptr;
};

// One reserve scenario: where the pointers are placed, how many bytes are asked for, the free
// bytes expected before, the two regions expected, and the offset the write pointer must reach
// after the commit.
struct ReserveCase {
    const char* name;
    uint32_t readOffset, writeOffset, n;
    uint32_t freeBefore;
    Span region1, region2;
    uint32_t writeAfterCommit;
};

TEST_F(RingTest, ReserveFindsRegionsAndCommitMovesWritePointer) {
    // Free bytes are the size minus the used bytes minus one. In "wraps to the start", read 24 and
    // write 36 leave 60 - 12 - 1 = 47 free; 36 bytes then take 24 up to the end and 12 from the
    // start, and the write pointer lands at 12. With write behind read (36 used, 23 free), a
    // 23-byte reserve ends at 35, one byte short of the read pointer.
    const ReserveCase cases[] = {
        {"empty ring, exactly the free bytes", 0, 0, 59, 59, {0, 59}, {-1, 0}, 59},
        {"room up to the end of the storage", 24, 36, 24, 47, {36, 24}, {-1, 0}, 0},
        {"wraps to the start", 24, 36, 36, 47, {36, 24}, {0, 12}, 12},
        {"write pointer behind the read pointer", 36, 12, 23, 23, {12, 23}, {-1, 0}, 35},
        {"reaches the end exactly, pointer back at the start",
         12,
         48,
         12,
         23,
         {48, 12},
         {-1, 0},
         0},
        {"split into two regions of one byte each side", 30, 59, 2, 30, {59, 1}, {0, 1}, 1},
    };
    for (const ReserveCase& c : cases) {
        SCOPED_TRACE(c.name);
        ring.Reset();
        PlacePointers(ring, c.readOffset, c.writeOffset);
        EXPECT_EQ(ring.FreeBytes(), c.freeBefore);

        RingRegion r1, r2;
        ASSERT_EQ(ring.ReserveWrite(c.n, r1, r2), 1);
        ExpectSpan(r1, start, c.region1);
        ExpectSpan(r2, start, c.region2);
        EXPECT_EQ(r1.length + r2.length, c.n);

        ring.CommitWrite(r1, r2);
        EXPECT_EQ(ring.FreeBytes(), c.freeBefore - c.n);
        // Where the next reserve starts tells where the write pointer went.
        ring.ReadRegions(r1, r2);
        ring.ConsumeAll(r1, r2);
        ring.ReserveWrite(1, r1, r2);
        EXPECT_EQ(r1.ptr - start, static_cast<long>(c.writeAfterCommit));
    }
}

struct ReadCase {
    const char* name;
    uint32_t readOffset, writeOffset;
    Span region1, region2;
};

TEST_F(RingTest, ReadRegionsCoverEverythingReadable) {
    // Read 36 with write 0 expects a second region that is present but 0 bytes long at the start,
    // not an absent one.
    const ReadCase cases[] = {
        {"empty ring", 24, 24, {-1, 0}, {-1, 0}},
        {"read pointer before the write pointer", 12, 48, {12, 36}, {-1, 0}},
        {"wrapped data", 36, 24, {36, 24}, {0, 24}},
        {"wrapped with nothing at the start", 36, 0, {36, 24}, {0, 0}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        ring.Reset();
        PlacePointers(ring, c.readOffset, c.writeOffset);
        RingRegion r1, r2;
        ring.ReadRegions(r1, r2);
        ExpectSpan(r1, start, c.region1);
        ExpectSpan(r2, start, c.region2);
        ring.ConsumeAll(r1, r2);
        // Consuming every region returns the ring to 59 free bytes, whatever the offsets were.
        EXPECT_EQ(ring.FreeBytes(), kSmallRing - 1);
    }
}

struct PartialCase {
    const char* name;
    uint32_t readOffset, writeOffset, usedOf1, usedOf2;
    uint32_t freeAfter;
    uint32_t nextReadOffset;
};

TEST_F(RingTest, ConsumePartialFreesOnlyTheBytesUsed) {
    // Read 36 and write 24 leave 48 bytes used and 11 free; taking all 24 bytes of region 1 and 12
    // of region 2 frees 36, giving 47, and the next read starts at 12.
    const PartialCase cases[] = {
        {"part of a single region", 12, 48, 24, 0, 23 + 24, 36},
        {"part of region 1 of two", 36, 24, 12, 0, 11 + 12, 48},
        {"all of region 1 and part of region 2", 36, 24, 24, 12, 11 + 36, 12},
        {"all of region 1 and nothing of region 2", 36, 24, 24, 0, 11 + 24, 0},
    };
    for (const PartialCase& c : cases) {
        SCOPED_TRACE(c.name);
        ring.Reset();
        PlacePointers(ring, c.readOffset, c.writeOffset);
        RingRegion r1, r2;
        ring.ReadRegions(r1, r2);
        ring.ConsumePartial(r1, r2, c.usedOf1, c.usedOf2);
        EXPECT_EQ(ring.FreeBytes(), c.freeAfter);
        // What is left to read starts right after the bytes used.
        RingRegion left1, left2;
        ring.ReadRegions(left1, left2);
        // Every case leaves unread bytes, so a first region must remain.
        ASSERT_TRUE(left1.present());
        EXPECT_EQ(left1.ptr - start, static_cast<long>(c.nextReadOffset));
    }
}

// Timestamp steps of 0x0123456789 reach past 32 bits; channels cycle from 1 to 8, and every third
// event carries the end-of-run flag.
std::vector<Event> MakeEvents(uint32_t count, uint64_t firstTimestamp) {
    std::vector<Event> events(count);
    for (uint32_t i = 0; i < count; ++i) {
        events[i].timestamp = firstTimestamp + i * 0x0123456789ull;
        events[i].channel = static_cast<uint16_t>(i % 8 + 1);
        events[i].flags = static_cast<uint16_t>(i % 3 == 2 ? kEventEndOfRun : 0);
    }
    return events;
}

TEST(RingPacking, PackedEventIsLittleEndianChannelTimestampFlags) {
    const Event event{0x0102030405060708ull, 0x0A0B, 0x0004};
    uint8_t bytes[kPackedEventSize];
    PackEvent(event, bytes);
    const uint8_t expected[kPackedEventSize] = {0x0B, 0x0A, 0x08, 0x07, 0x06, 0x05,
                                                0x04, 0x03, 0x02, 0x01, 0x04, 0x00};
    EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof expected));
    EXPECT_EQ(UnpackEvent(bytes), event);
}

// Records written across the wrap read back unchanged; a ring whose size is not a multiple of
// 12 even splits records across the end and still keeps them whole.
TEST(RingPacking, EventsSurviveTheWrap) {
    // Each round moves 36 bytes through an emptied ring. On 60 bytes, record edges fall on
    // multiples of 12 and so on the storage end. On 50 bytes, the write start goes 0, 36, 22, 8,
    // 44, so records are cut across the end.
    for (uint32_t ringSize : {60u, 50u}) {
        SCOPED_TRACE(ringSize);
        RingBuffer ring;
        ring.Init(ringSize);
        ring.InitSignals();
        uint64_t timestamp = 1;
        for (int round = 0; round < 20; ++round) {
            const std::vector<Event> sent = MakeEvents(3, timestamp);
            timestamp += 1000;
            RingRegion w1, w2;
            ASSERT_EQ(ring.ReserveWrite(3 * kPackedEventSize, w1, w2), 1);
            uint8_t* end = ring.PutEventsFromVector(w1.ptr, sent, 3, w1, w2);
            // The returned pointer is just past the last byte written; it lies in region 2 once
            // the write has wrapped.
            EXPECT_EQ(end, w2.present() ? w2.end() : w1.end());
            ring.CommitWrite(w1, w2);

            RingRegion r1, r2;
            ring.ReadRegions(r1, r2);
            ASSERT_EQ(r1.length + (r2.present() ? r2.length : 0), 3 * kPackedEventSize);
            std::vector<Event> received(3);
            // GetEvents starts at the given pointer and carries on into r2 when r1 runs out.
            ring.GetEvents(r1.ptr, received.data(), 3, r1, r2);
            ring.ConsumeAll(r1, r2);
            EXPECT_EQ(received, sent);
        }
    }
}

TEST(RingPacking, GetEventsMovesToRegion2AtTheEndOfRegion1) {
    RingBuffer ring;
    ring.Init(kSmallRing);
    ring.InitSignals();
    // Both pointers sit at 36 on an empty ring, so the 48 bytes of four records split into 24
    // bytes at offsets 36 to 59 and 24 at 0 to 23.
    PlacePointers(ring, 36, 36);
    const std::vector<Event> sent = MakeEvents(4, 7);
    RingRegion w1, w2;
    ASSERT_EQ(ring.ReserveWrite(4 * kPackedEventSize, w1, w2), 1);
    ring.PutEventsFromVector(w1.ptr, sent, 4, w1, w2);
    ring.CommitWrite(w1, w2);

    RingRegion r1, r2;
    ring.ReadRegions(r1, r2);
    ASSERT_EQ(r1.length, 24u);
    std::vector<Event> received(4);
    // Two records use up region 1, so the returned pointer is region 2's start, ready for the next
    // call.
    uint8_t* next = ring.GetEvents(r1.ptr, received.data(), 2, r1, r2);
    EXPECT_EQ(next, r2.ptr);
    next = ring.GetEvents(next, received.data() + 2, 2, r1, r2);
    EXPECT_EQ(next, r2.end());
    EXPECT_EQ(received, sent);
}

TEST_F(RingTest, TwoCommitsWithoutAReadWakeTheConsumerOnce) {
    RingRegion r1, r2;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(ring.ReserveWrite(12, r1, r2), 1);
        ring.CommitWrite(r1, r2);
    }
    // Two commits leave a single pending wakeup; a successful WaitForData takes it, so the second
    // wait finds none.
    EXPECT_EQ(ring.Signalled(), 1);
    EXPECT_TRUE(ring.WaitForData(0ms));
    EXPECT_FALSE(ring.WaitForData(0ms));

    // Reading clears the signalled state, and both commits show up as one 24-byte region.
    ring.ReadRegions(r1, r2);
    EXPECT_EQ(ring.Signalled(), 0);
    EXPECT_EQ(r1.length, 24u);
    ring.ConsumeAll(r1, r2);
    // The next commit after a read signals again.
    ASSERT_EQ(ring.ReserveWrite(12, r1, r2), 1);
    ring.CommitWrite(r1, r2);
    EXPECT_TRUE(ring.WaitForData(0ms));
}

TEST_F(RingTest, NotifyReaderWakesWithoutData) {
    ring.NotifyReader();
    ring.NotifyReader();
    // Notifies that have not yet been read count only once.
    EXPECT_EQ(ring.Signalled(), 1);
    EXPECT_TRUE(ring.WaitForData(0ms));
    EXPECT_FALSE(ring.WaitForData(0ms));
    RingRegion r1, r2;
    ring.ReadRegions(r1, r2);
    EXPECT_FALSE(r1.present());
    EXPECT_FALSE(r2.present());
    EXPECT_EQ(ring.Signalled(), 0);
}

TEST_F(RingTest, ResetAndInitSignalsLeaveNothingPending) {
    RingRegion r1, r2;
    ASSERT_EQ(ring.ReserveWrite(24, r1, r2), 1);
    ring.CommitWrite(r1, r2);
    // With storage, both calls return 1; the 20 ms wait that follows failing shows that the
    // earlier commit's wakeup was dropped.
    ASSERT_EQ(ring.Reset(), 1);
    ASSERT_EQ(ring.InitSignals(), 1);

    EXPECT_EQ(ring.Signalled(), 0);
    EXPECT_EQ(ring.FreeBytes(), kSmallRing - 1);
    EXPECT_FALSE(ring.WaitForData(20ms));
    ring.ReadRegions(r1, r2);
    EXPECT_FALSE(r1.present());

    ASSERT_EQ(ring.ReserveWrite(12, r1, r2), 1);
    ring.CommitWrite(r1, r2);
    EXPECT_TRUE(ring.WaitForData(0ms));
}

TEST(ByteOrder, SwapsReverseTheBytes) {
    EXPECT_EQ(SwapBytes16(0x0102), 0x0201);
    EXPECT_EQ(SwapBytes32(0x01020304u), 0x04030201u);
    EXPECT_EQ(SwapBytes64(0x0102030405060708ull), 0x0807060504030201ull);
}

TEST(RingLifecycle, ResetWithoutStorageFails) {
    RingBuffer ring;
    // Before Init there is no storage, so Reset reports 0.
    EXPECT_EQ(ring.Reset(), 0);
}

} // namespace
