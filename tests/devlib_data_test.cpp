// List-mode data blocks from the data connection, and raw words decoded back to the events the
// device encoded.
#include "QUORSRZ4410.h"
#include "devsim.h"
#include "support/loopbackaddress.h"
#include "support/scratchdirectory.h"
#include "support/simulateddevice.h"
#include "support/timebounds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// How long a read in ATTENDED operation waits for a block to arrive.
constexpr int kDataWaitMs = 100;

// A data block body: status, reserved, the header fields, then `rawBytes` bytes of words.
Bytes BlockBody(size_t rawBytes, int16_t status = 0) {
    Bytes body(30 + rawBytes, 0);
    body[0] = static_cast<uint8_t>(static_cast<uint16_t>(status) >> 8);
    body[1] = static_cast<uint8_t>(status);
    body[4] = 1;                      // last block
    body[6] = 7;                      // value 1
    body[10] = 0xD0, body[11] = 0x07; // value 2 x 1000 = 2000
    body[14] = 3;                     // word 1
    body[22] = 0x21;                  // error word
    body[26] = 2;                     // flag word: bit 1
    for (size_t i = 0; i < rawBytes; ++i)
        body[30 + i] = static_cast<uint8_t>(i * 7);
    return body;
}

class DataTest : public ::testing::Test {
  protected:
    void Start(const std::string& address) {
        device = std::make_unique<SimulatedDevice>(address);
        ASSERT_TRUE(device->Started());
        simulator = device->simulator.get();
        ASSERT_EQ(device->Open(), QUORSR_OK);
        handle = device->handle;
        uint8_t attended = 0;
        ASSERT_EQ(QUORSR_SetParameter(handle, 1, &attended), QUORSR_OK);
    }

    ScratchDirectory scratch;
    std::unique_ptr<SimulatedDevice> device;
    devsim::Simulator* simulator = nullptr;
    int handle = -1;
    std::vector<uint8_t> raw = std::vector<uint8_t>(QUORSR_MAX_RAW_BYTES + 64, 0xEE);
};

TEST_F(DataTest, BlocksByBodySizeCodeAndStatus) {
    Start(FreeLoopbackAddress());
    struct Case {
        const char* name;
        uint16_t code;
        Bytes body;
        int result;
        uint32_t rawLength;
    };
    const Case cases[] = {
        {"empty block", 26, {0, 0, 0, 0}, 0, 0},
        {"five bytes", 26, Bytes(5, 0), -11, 0},
        {"one byte short of the header", 26, Bytes(29, 0), -11, 0},
        {"three words", 26, BlockBody(12), 0, 12},
        {"largest block", 26, BlockBody(QUORSR_MAX_RAW_BYTES), 0, QUORSR_MAX_RAW_BYTES},
        {"one byte over", 26, BlockBody(QUORSR_MAX_RAW_BYTES + 1), -11, 0},
        {"device status", 26, BlockBody(8, -37), -32, 0},
        {"start notice", 0, {0, 0, 0, 0}, 0, 0},
        {"stop notice", 1, BlockBody(8), 0, 0},
        {"another code", 27, BlockBody(8), -9, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simulator->PushDataPacket(c.code, c.body);
        DataBlock block{};
        block.raw = raw.data();
        std::fill(raw.begin(), raw.end(), 0xEE);
        uint32_t length = 99;
        // The packet may take a moment to arrive: nothing within 100 ms reads as no data.
        int result = 0;
        for (int attempt = 0; attempt < 20; ++attempt) {
            result = QUORSR_ReadData(handle, &block, &length);
            if (result != 0 || length != 0 || c.rawLength == 0)
                break;
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(length, c.rawLength);
        EXPECT_EQ(raw[c.rawLength], 0xEE); // nothing copied past the raw bytes
        if (c.rawLength > 0) {
            EXPECT_EQ(raw[c.rawLength - 1], static_cast<uint8_t>((c.rawLength - 1) * 7));
            EXPECT_EQ(block.lastBlock, 1);
            EXPECT_EQ(block.value1, 7.0);
            EXPECT_EQ(block.value2, 2.0);
            EXPECT_EQ(block.word1, 3u);
            EXPECT_EQ(block.errorWord, 0x21u);
            EXPECT_EQ(block.flag0, 0);
            EXPECT_EQ(block.flag1, 1);
        }
    }
}

TEST_F(DataTest, WaitsBrieflyAndOnlyInAttendedOperation) {
    Start(FreeLoopbackAddress());
    DataBlock block{};
    uint32_t length = 5;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QUORSR_ReadData(handle, &block, &length), QUORSR_OK);
    EXPECT_EQ(length, 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);

    uint8_t unattended = 1;
    ASSERT_EQ(QUORSR_SetParameter(handle, 1, &unattended), QUORSR_OK);
    // A refusal waits for nothing and touches no connection. Refusals that each waited the data
    // wait would take twice the bound; those that do not take microseconds of it, however busy
    // the machine. Under the sanitizers there are as many more refusals as the bound is scaled.
    const int waitsInBound = 10;
    const int refusals = 2 * waitsInBound * kSanitizerSlowdown;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < refusals; ++i)
        EXPECT_EQ(QUORSR_ReadData(handle, &block, &length), QUORSR_ERR_WRONG_MODE);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(ScaledMs(waitsInBound * kDataWaitMs)));
    EXPECT_EQ(QUORSR_ReadData(99, &block, &length), QUORSR_ERR_INVALID_HANDLE);
}

std::vector<devsim::SentEvent> Decode(const std::vector<uint32_t>& words, uint64_t& time) {
    EventsBuffer buffer{};
    QUORSR_MallocEventsBuffer(&buffer, 3);
    std::vector<devsim::SentEvent> events;
    for (uint32_t word : words) {
        uint32_t n = 0;
        QUORSR_DecodeWord(word, &buffer, &n, &time);
        for (uint32_t i = 0; i < n; ++i) {
            const bool error = buffer.flags[i] & QUORSR_FLAG_DEVICE_ERROR;
            events.push_back({buffer.times[i], error ? uint16_t{0} : buffer.channels[i],
                              buffer.flags[i], error ? buffer.values[i] : uint16_t{0}});
        }
    }
    QUORSR_FreeEventsBuffer(&buffer);
    return events;
}

// Random pulse trains, from dense bursts to gaps far beyond one word, encoded by the device
// and decoded by the library: the same events, and the same final time.
TEST(DecodeRoundTrip, EncodedTrainsDecodeExactly) {
    struct Case {
        const char* name;
        double meanGap; // ticks
        bool markers;
        int pulses;
    };
    const Case cases[] = {{"dense", 12, false, 20000},
                          {"medium", 600, false, 20000},
                          {"sparse", 200000, true, 20000},
                          {"gaps around the marker range", 100000, false, 20000},
                          {"seconds between pulses", 3e8, false, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 random(11);
        std::exponential_distribution<double> gap(1.0 / c.meanGap);
        std::uniform_int_distribution<int> channel(1, 8);
        std::vector<devsim::SentEvent> sent;
        uint64_t time = 5;
        for (int i = 0; i < c.pulses; ++i) {
            time += static_cast<uint64_t>(gap(random));
            sent.push_back({time, static_cast<uint16_t>(channel(random)), 0, 0});
        }
        sent.push_back({time + 17, 0, QUORSR_FLAG_END_OF_DATA, 0});
        const std::vector<uint32_t> words = devsim::EncodeEvents(sent, 5, c.markers);
        ASSERT_FALSE(words.empty());
        uint64_t decodedTime = 5;
        EXPECT_EQ(Decode(words, decodedTime), sent);
        EXPECT_EQ(decodedTime, time + 17);
    }
}

} // namespace
