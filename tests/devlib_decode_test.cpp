// Raw-word decoding and the events buffer.
#include "QUORSRZ4410.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One expected event of a case; the error value is kept in the case itself, not here.
struct Decoded {
    uint64_t time;
    uint16_t channel;
    uint16_t flags;
};

// Each test gets a buffer of capacity 3; TearDown frees it even after a failed ASSERT in the test
// body.
class EventsBufferTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(QUORSR_MallocEventsBuffer(&buffer, 3), QUORSR_OK); }
    void TearDown() override { QUORSR_FreeEventsBuffer(&buffer); }
    EventsBuffer buffer{};
};

TEST_F(EventsBufferTest, DecodesEveryWordType) {
    struct Case {
        uint32_t word;
        std::vector<Decoded> events;
        uint64_t timeAfter;
        uint16_t errorValue;
    };
    // Every case starts from time 100, and timeAfter is the running time the decoder leaves
    // behind.
    const Case cases[] = {
        {0x00000000, {{100, 1, 0}, {100, 1, 0}, {100, 1, 0}}, 100, 0},
        {0x00E2A143, {{103, 3, 0}, {104, 6, 0}, {106, 8, 0}}, 106, 0},
        {0x04802003, {{103, 1, 0}, {104, 2, 0}}, 104, 0},
        {0x0B800064, {{200, 8, 0}}, 200, 0},
        {0x0C000100, {}, 356, 0},
        {0x0C010005, {}, 100, 0}, // marker
        {0x0D000010, {{116, 0, 2}}, 116, 0},
        {0x0E2A0000, {{100, 0xFFFF, 1}}, 100, 0xE2A}, // channel entry left as it was
        {0x0F000001, {{101, 0, 3}}, 101, 0},
        // Around the marker: only 0x0C010000 to 0x0C01FFFF are markers.
        {0x0C00FFFF, {}, 100 + 0xFFFF, 0},
        {0x0C010000, {}, 100, 0},
        {0x0C01FFFF, {}, 100, 0},
        {0x0C020000, {}, 100 + 0x20000, 0},
        {0x0C7FFFFF, {}, 100 + 0x7FFFFF, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.word);
        // Preset so that the case whose channel entry should stay as it was can show the decoder
        // did not write it.
        buffer.channels[0] = 0xFFFF;
        uint64_t time = 100;
        // Preset to 99 so a decoder that forgets to set the count for an eventless word is caught.
        uint32_t n = 99;
        ASSERT_EQ(QUORSR_DecodeWord(c.word, &buffer, &n, &time), QUORSR_OK);
        ASSERT_EQ(n, c.events.size());
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(buffer.times[i], c.events[i].time) << i;
            EXPECT_EQ(buffer.channels[i], c.events[i].channel) << i;
            EXPECT_EQ(buffer.flags[i], c.events[i].flags) << i;
        }
        // Only the case with a non-zero error value checks values[0]; the other cases leave it
        // unchecked.
        if (c.errorValue != 0) {
            EXPECT_EQ(buffer.values[0], c.errorValue);
        }
        EXPECT_EQ(time, c.timeAfter);
    }
}

// Word 0 yields three events, so a capacity-2 buffer is refused; after being freed, its null
// arrays and zero capacity are refused as well.
TEST_F(EventsBufferTest, DecoderRefusesBuffersItCannotFill) {
    uint64_t time = 0;
    uint32_t n = 0;
    EXPECT_EQ(QUORSR_DecodeWord(0, nullptr, &n, &time), QUORSR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(QUORSR_DecodeWord(0, &buffer, nullptr, &time), QUORSR_ERR_INVALID_ARGUMENT);
    EventsBuffer small{};
    ASSERT_EQ(QUORSR_MallocEventsBuffer(&small, 2), QUORSR_OK);
    EXPECT_EQ(QUORSR_DecodeWord(0, &small, &n, &time), QUORSR_ERR_INVALID_ARGUMENT);
    QUORSR_FreeEventsBuffer(&small);
    EXPECT_EQ(QUORSR_DecodeWord(0, &small, &n, &time), QUORSR_ERR_INVALID_ARGUMENT);
}

TEST_F(EventsBufferTest, ClearStaysInsideTheArraysAndFreeKeepsTheCount) {
    EXPECT_EQ(buffer.capacity, 3u);
    EXPECT_EQ(buffer.count, 0u);
    for (uint32_t i = 0; i < 3; ++i) {
        buffer.times[i] = 7;
        buffer.channels[i] = 7;
        buffer.flags[i] = 7;
        buffer.values[i] = 7;
    }
    buffer.count = 5;
    // Asking for a million entries clears only the three the buffer holds, and the count drops to
    // 0 even from 5, which is above the capacity.
    EXPECT_EQ(QUORSR_ClearEventsBuffer(&buffer, 1000000), QUORSR_OK); // clamped to the capacity
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(buffer.times[i] + buffer.channels[i] + buffer.flags[i] + buffer.values[i], 0u);
    EXPECT_EQ(buffer.count, 0u);

    // The count is set before the free to show that freeing nulls the arrays and zeroes the
    // capacity but leaves the count as it was; clearing a freed buffer still reports OK.
    buffer.count = 2;
    EXPECT_EQ(QUORSR_FreeEventsBuffer(&buffer), QUORSR_OK);
    EXPECT_EQ(buffer.times, nullptr);
    EXPECT_EQ(buffer.values, nullptr);
    EXPECT_EQ(buffer.capacity, 0u);
    EXPECT_EQ(buffer.count, 2u);
    EXPECT_EQ(QUORSR_ClearEventsBuffer(&buffer, 3), QUORSR_OK);
}

// A refused allocation touches nothing: the planted capacity of 42 survives and the times array
// stays null.
TEST(EventsBufferAllocation, RefusedArgumentsLeaveTheRecordAsItWas) {
    EventsBuffer buffer{};
    buffer.capacity = 42;
    EXPECT_EQ(QUORSR_MallocEventsBuffer(&buffer, 0), QUORSR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(buffer.capacity, 42u);
    EXPECT_EQ(buffer.times, nullptr);
    EXPECT_EQ(QUORSR_MallocEventsBuffer(nullptr, 3), QUORSR_ERR_INVALID_ARGUMENT);
}

} // namespace
