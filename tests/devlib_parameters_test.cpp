// Parameters, commands and the status, clock, file and measurement exports, as the bytes the
// device receives and the values the caller gets back.
#include "QUORSRZ4410.h"
#include "devsim.h"
#include "support/loopbackaddress.h"
#include "support/scratchdirectory.h"
#include "support/simulateddevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A reply body: the status, two reserved bytes, then the value.
Bytes Body(const Bytes& value, int16_t status = 0) {
    // The value starts at offset 4, so an empty value gives a four-byte body holding only the
    // status and the zeroed reserved bytes.
    Bytes body(4 + value.size(), 0);
    // The status goes high byte first: -12 becomes 0xFFF4, stored as 0xFF then 0xF4.
    body[0] = static_cast<uint8_t>(static_cast<uint16_t>(status) >> 8);
    body[1] = static_cast<uint8_t>(status);
    std::copy(value.begin(), value.end(), body.begin() + 4);
    return body;
}

// Lowest byte first: LE32(600) gives 0x58, 0x02, 0, 0.
Bytes LE32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Fixture for one simulated device on a loopback address; each test calls Start before anything
// else, since handle and simulator are unset until then.
class ParametersTest : public ::testing::Test {
  protected:
    void Start(const std::string& address) {
        device = std::make_unique<SimulatedDevice>(address);
        ASSERT_TRUE(device->Started());
        // The simulator belongs to device, so this pointer is valid only while device lives.
        simulator = device->simulator.get();
        ASSERT_EQ(device->Open(), QUORSR_OK);
        handle = device->handle;
        // The open's own requests are dropped here so that Received in a test sees only what the
        // test sent.
        simulator->ClearRequests();
    }
    // The requests the device received since the last call, as (code, parameter bytes).
    std::vector<std::pair<uint16_t, Bytes>> Received() {
        // Keeps only the code and parameter bytes of each request, and clears the log after
        // reading it, so each call reports just the requests since the previous one.
        std::vector<std::pair<uint16_t, Bytes>> received;
        for (const auto& request : simulator->Requests())
            received.emplace_back(request.code, request.parameter);
        simulator->ClearRequests();
        return received;
    }

    ScratchDirectory scratch;
    std::unique_ptr<SimulatedDevice> device;
    devsim::Simulator* simulator = nullptr;
    // -1 until Start opens the device.
    int handle = -1;
};

// One write; a code of 0 means the call must send nothing, whatever it returns.
struct SetCase {
    int id;
    uint32_t value; // passed in the parameter's width
    int width;      // bytes
    int result;
    uint16_t code;
    Bytes parameter;
};

// The big-endian parameter bytes show each conversion: id 2 sends 4x - 1 (1 gives 3, 16384 gives
// 0xFFFF), id 3 sends x shifted left by 2 (5 gives 20), id 6 sends 4x (4000 gives 0x3E80, 16000),
// and letter ids go through code 22 as the letter and a four-byte value. Out-of-range values give
// -13, id 0 gives -14, ids 17 and 23 give -12, and id 9 returns 0 with no request.
TEST_F(ParametersTest, SetParameterSendsTheConvertedValue) {
    Start(FreeLoopbackAddress());
    const SetCase cases[] = {
        {1, 2, 1, 0, 28, {2}},
        {2, 1, 2, 0, 8, {0x00, 0x03}},
        {2, 16384, 2, 0, 8, {0xFF, 0xFF}},
        {2, 0, 2, -13, 0, {}}, // 4 x 0 - 1 would wrap to 0xFFFF
        {3, 5, 2, 0, 10, {0x00, 0x14}},
        {3, 16384, 2, -13, 0, {}}, // would not fit 16 bits
        {4, 600, 4, 0, 15, {0, 0, 2, 0x58}},
        {5, 3, 4, 0, 22, {'r', 0, 0, 0, 3}},
        {6, 4000, 2, 0, 33, {0x3E, 0x80}},
        {7, 512, 2, 0, 31, {0, 0, 2, 0}},
        {8, 0xFF, 4, 0, 22, {'e', 0, 0, 0, 0xFF}},
        {9, 1, 4, 0, 0, {}}, // nothing sent
        {10, 1, 1, 0, 48, {1}},
        {11, 0x1234, 2, 0, 22, {'g', 0, 0, 0x12, 0x34}},
        {12, 6400, 4, 0, 56, {0, 0, 0x19, 0}},
        {13, 450, 4, 0, 58, {0, 0, 1, 0xC2}},
        {14, 2, 1, 0, 65, {4}},
        {14, 4, 1, -13, 0, {}},
        {15, 100, 4, 0, 22, {'l', 0, 0, 0, 100}},
        {16, 200, 4, 0, 22, {'L', 0, 0, 0, 200}},
        {20, 0x0F, 4, 0, 66, {0, 0, 0, 0x0F}},
        {21, 10, 4, 0, 89, {0, 0, 0, 10}},
        {22, 1, 1, 0, 92, {1}},
        {0, 1, 1, -14, 0, {}},
        {17, 1, 4, -12, 0, {}},
        {23, 1, 4, -12, 0, {}},
    };
    // Fixes the body the simulator returns for code 92, the request the id 22 case sends, so that
    // write gets a reply holding a one-byte value.
    simulator->SetRawBody(92, Body({1}));
    for (const SetCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "id " << c.id << " value " << c.value);
        // The value is narrowed to the case's width and passed by pointer, so the library reads
        // exactly the one, two or four bytes it takes for that id.
        uint8_t u8 = static_cast<uint8_t>(c.value);
        uint16_t u16 = static_cast<uint16_t>(c.value);
        uint32_t u32 = c.value;
        void* in = c.width == 1   ? static_cast<void*>(&u8)
                   : c.width == 2 ? static_cast<void*>(&u16)
                                  : static_cast<void*>(&u32);
        EXPECT_EQ(QUORSR_SetParameter(handle, c.id, in), c.result);
        // Draining after every call keeps each case's requests apart, including the cases that
        // must send nothing.
        const auto received = Received();
        if (c.code == 0) {
            EXPECT_TRUE(received.empty());
            continue;
        }
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].first, c.code);
        EXPECT_EQ(received[0].second, c.parameter);
    }
    // The library follows its own writes of the modes.
    DevInfo info{};
    ASSERT_EQ(QUORSR_GetDevInfo(handle, &info), QUORSR_OK);
    EXPECT_EQ(info.operatingMode, 2u);
    EXPECT_EQ(info.countingMode, 2u);
}

// One read: the request expected and the value bytes the device returns; width is how many bytes
// of the output the library may write.
struct GetCase {
    int id;
    uint16_t code;
    Bytes parameter;
    Bytes reply; // value bytes from body offset 4
    int width;
    uint32_t expected;
};

// Reply values are little-endian, unlike the big-endian writes, and the conversions run backwards:
// id 2's 0xFFFF gives (0xFFFF + 1) / 4 = 16384, id 3's 0x0014 gives 20 >> 2 = 5, id 6's 0x3E80
// gives 16000 / 4 = 4000, and id 11 keeps only the low two bytes of 0x00051234. Id 14 turns device
// code 4 into 2.
TEST_F(ParametersTest, GetParameterConvertsTheDeviceValue) {
    Start(FreeLoopbackAddress());
    const GetCase cases[] = {
        {0, 4, {}, {1}, 1, 1},
        {1, 27, {}, {2}, 1, 2},
        {2, 7, {}, {0xFF, 0xFF}, 2, 16384},
        {3, 9, {}, {0x14, 0}, 2, 5},
        {4, 14, {}, LE32(600), 4, 600},
        {5, 23, {'r'}, LE32(3), 4, 3},
        {6, 32, {}, {0x80, 0x3E}, 2, 4000},
        {7, 30, {}, {0, 2}, 2, 512},
        {11, 23, {'g'}, LE32(0x00051234), 2, 0x1234},
        {12, 55, {}, LE32(6400), 4, 6400},
        {14, 5, {}, {4}, 1, 2},
        {14, 5, {}, {3}, 1, 0xAA}, // an unknown device code leaves the value
        {17, 23, {'5'}, LE32(5012), 4, 5012},
        {19, 23, {'v'}, LE32(5), 4, 5},
        {22, 91, {}, {1}, 1, 1},
    };
    for (const GetCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "id " << c.id);
        simulator->SetRawBody(c.code, Body(c.reply));
        // A fill pattern shows whether the library wrote more than the id's width.
        uint32_t out = 0xAAAAAAAA;
        ASSERT_EQ(QUORSR_GetParameter(handle, c.id, &out), QUORSR_OK);
        // Width 4 is taken apart because shifting a 32-bit 1 by 32 is undefined; width 2 gives
        // 0xFFFF and width 1 gives 0xFF.
        const uint32_t mask = c.width == 4 ? 0xFFFFFFFF : (1u << (8 * c.width)) - 1;
        EXPECT_EQ(out & mask, c.expected & mask);
        EXPECT_EQ(out & ~mask, 0xAAAAAAAA & ~mask); // nothing written past the width
        const auto received = Received();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].first, c.code);
        EXPECT_EQ(received[0].second, c.parameter);
        // Codes recur across cases and in the checks after the loop, so each set body is cleared
        // to let later reads of that code get the device's own answer.
        simulator->ClearReply(c.code);
    }
    // Id 9 succeeds without a request and leaves the output as it was; id 23 is refused; the empty
    // request list below covers both.
    uint32_t out = 0x55;
    EXPECT_EQ(QUORSR_GetParameter(handle, 9, &out), QUORSR_OK);
    EXPECT_EQ(out, 0x55u);
    EXPECT_EQ(QUORSR_GetParameter(handle, 23, &out), QUORSR_ERR_UNKNOWN_PARAMETER);
    EXPECT_TRUE(Received().empty());

    // A failed read leaves 3 as the operating mode and 0 elsewhere.
    simulator->SetRawBody(27, Body({}, -12));
    uint8_t mode = 1;
    EXPECT_EQ(QUORSR_GetParameter(handle, 1, &mode), QUORSR_ERR_UNKNOWN_PARAMETER);
    EXPECT_EQ(mode, 3);
    simulator->SetRawBody(14, Body({}, -37));
    uint32_t time = 9;
    EXPECT_EQ(QUORSR_GetParameter(handle, 4, &time), -32);
    EXPECT_EQ(time, 0u);
}

// HV channels travel as decimal text in writes ('0', or '1' '2' for 12) and as one binary byte in
// reads; values go big-endian. The plateau maximum of 1800 goes as 0, 0, 7, 8 (0x0708) with no
// channel at all.
TEST_F(ParametersTest, HVParameters) {
    Start(FreeLoopbackAddress());
    // The low half 0xF830 read as signed is 0xF830 - 0x10000 = -2000.
    simulator->SetRawBody(17, Body(LE32(0x0001F830)));
    int16_t setVoltage = 0;
    ASSERT_EQ(QUORSR_GetHVParameter(handle, 0, 0, &setVoltage), QUORSR_OK);
    EXPECT_EQ(setVoltage, -2000); // low 16 bits as a signed value
    // All ones into a signed 32-bit output gives -1.
    simulator->SetRawBody(16, Body(LE32(0xFFFFFFFF)));
    int32_t monitored = 0;
    ASSERT_EQ(QUORSR_GetHVParameter(handle, 1, 3, &monitored), QUORSR_OK);
    EXPECT_EQ(monitored, -1);
    simulator->SetRawBody(106, Body(LE32(0x0F)));
    uint32_t plateauMask = 0;
    ASSERT_EQ(QUORSR_GetHVParameter(handle, 10, 0, &plateauMask), QUORSR_OK);
    EXPECT_EQ(plateauMask, 0x0Fu);
    EXPECT_EQ(Received(),
              (std::vector<std::pair<uint16_t, Bytes>>{{17, {0}}, {16, {3}}, {106, {}}}));

    uint16_t volts = 1500, ramp = 50;
    uint32_t plateauMax = 1800;
    EXPECT_EQ(QUORSR_SetHVParameter(handle, 0, 0, &volts), QUORSR_OK);
    EXPECT_EQ(QUORSR_SetHVParameter(handle, 2, 12, &ramp), QUORSR_OK);
    EXPECT_EQ(QUORSR_SetHVParameter(handle, 5, 7, &plateauMax), QUORSR_OK);
    EXPECT_EQ(Received(),
              (std::vector<std::pair<uint16_t, Bytes>>{
                  {18, {'0', 0, 0x05, 0xDC}}, {51, {'1', '2', 0, 50}}, {99, {0, 0, 7, 8}}}));

    // Channel 100 is refused for writes and 256 for reads, parameter 1 is read-only and 11 is
    // unknown; none of these reaches the device.
    EXPECT_EQ(QUORSR_SetHVParameter(handle, 0, 100, &volts), QUORSR_ERR_VALUE_RANGE);
    EXPECT_EQ(QUORSR_GetHVParameter(handle, 0, 256, &setVoltage), QUORSR_ERR_VALUE_RANGE);
    EXPECT_EQ(QUORSR_SetHVParameter(handle, 1, 0, &volts), QUORSR_ERR_READ_ONLY);
    EXPECT_EQ(QUORSR_SetHVParameter(handle, 11, 0, &volts), QUORSR_ERR_UNKNOWN_PARAMETER);
    EXPECT_EQ(QUORSR_GetHVParameter(handle, 11, 0, &setVoltage), QUORSR_ERR_UNKNOWN_PARAMETER);
    EXPECT_TRUE(Received().empty());
}

TEST_F(ParametersTest, CommandsAndSwitches) {
    Start(FreeLoopbackAddress());
    uint32_t value = 0;
    // Commands 10 and 11 send byte-identical requests with code 73; command 2 sends code 25.
    EXPECT_EQ(QUORSR_SendCommand(handle, 10, nullptr), QUORSR_OK);
    EXPECT_EQ(QUORSR_SendCommand(handle, 11, nullptr), QUORSR_OK);
    EXPECT_EQ(QUORSR_SendCommand(handle, 2, nullptr), QUORSR_OK);
    const auto resets = simulator->Requests();
    ASSERT_EQ(resets.size(), 3u);
    EXPECT_EQ(resets[0].raw, resets[1].raw); // HV and 5 V reset are the same request
    EXPECT_EQ(resets[0].code, 73);
    EXPECT_EQ(resets[2].code, 25);
    simulator->ClearRequests();

    // Command 9 needs one value byte in its reply: an empty body gives the reply-size error and a
    // body of {1} gives 1.
    simulator->SetRawBody(88, Body({}));
    EXPECT_EQ(QUORSR_SendCommand(handle, 9, &value), QUORSR_ERR_REPLY_SIZE);
    simulator->SetRawBody(88, Body({1}));
    EXPECT_EQ(QUORSR_SendCommand(handle, 9, &value), QUORSR_OK);
    EXPECT_EQ(value, 1u);
    // Command 14 gives the wrong-mode error in the mode the device was opened in.
    EXPECT_EQ(QUORSR_SendCommand(handle, 14, &value), QUORSR_ERR_WRONG_MODE);
    simulator->ClearRequests();

    // Loading the defaults reads the identity again, which the device may have changed.
    devsim::Identity identity;
    identity.serialNumber = 99;
    simulator->SetIdentity(identity);
    // After command 3 the library asks for the identity again, starting with code 29, and DevInfo
    // shows the new serial number.
    EXPECT_EQ(QUORSR_SendCommand(handle, 3, nullptr), QUORSR_OK);
    DevInfo info{};
    ASSERT_EQ(QUORSR_GetDevInfo(handle, &info), QUORSR_OK);
    EXPECT_EQ(info.serialNumber, 99u);
    EXPECT_EQ(Received().front().first, 29);

    // The HV switch sends the state, then the channel as text, then a zero byte; the 5 V and 12 V
    // switches send the state alone, with codes 70 and 71. Channel 256 is refused before any
    // request.
    EXPECT_EQ(QUORSR_HVOnOff(handle, 0, 1), QUORSR_OK);
    EXPECT_EQ(QUORSR_LV5VOnOff(handle, 1), QUORSR_OK);
    EXPECT_EQ(QUORSR_LV12VOnOff(handle, 0), QUORSR_OK);
    EXPECT_EQ(QUORSR_HVOnOff(handle, 0, 256), QUORSR_ERR_VALUE_RANGE);
    EXPECT_EQ(Received(),
              (std::vector<std::pair<uint16_t, Bytes>>{{19, {1, '0', 0}}, {70, {1}}, {71, {0}}}));

    // The log is read from the working directory; the test only checks that the unknown-command
    // line was written at some point.
    std::ifstream log("QUORSRLog.txt");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("QUORSR_SendCommand(): unknown command."), std::string::npos);
}

TEST_F(ParametersTest, StatusClockFilesAndNetwork) {
    Start(FreeLoopbackAddress());
    // Seven value bytes are split into the GlobalStatus fields below; the expected values pin that
    // split.
    simulator->SetRawBody(54, Body({0x23, 0, 0, 0x88, 1, 0, 2}));
    GlobalStatus status{};
    ASSERT_EQ(QUORSR_GetDeviceGlobalStatus(handle, &status), QUORSR_OK);
    EXPECT_EQ(status.acquisitionStatus, 1u);
    EXPECT_EQ(status.errorWord, 0x21u);
    EXPECT_EQ(status.fifoFullMask, 1u);
    EXPECT_EQ(status.lvStatus, 1u);
    EXPECT_EQ(status.fail5V, 1);
    EXPECT_EQ(status.fail12V, 0);
    EXPECT_EQ(status.statusField, 0u);

    // Both words are read with code 41, letters 'G' and 'F', and each gets the same reply of 5,
    // hence the sum of 10.
    simulator->SetRawBody(41, Body(LE32(5)));
    uint32_t word1 = 0, word2 = 0;
    ASSERT_EQ(QUORSR_GetDeviceError(handle, &word1, &word2), QUORSR_OK);
    EXPECT_EQ(word1 + word2, 10u);

    const std::string clock = "261214153000";
    simulator->SetRawBody(11, Body(Bytes(clock.begin(), clock.end())));
    // The last byte is set to 'x' to show the library copies the 12 clock characters and writes no
    // terminator.
    char text[13] = {};
    text[12] = 'x';
    ASSERT_EQ(QUORSR_GetDevClockTime(handle, text), QUORSR_OK);
    EXPECT_EQ(std::string(text, 12), clock);
    EXPECT_EQ(text[12], 'x'); // left to the caller
    // An 11-character reply is refused rather than copied short.
    simulator->SetRawBody(11, Body(Bytes(clock.begin(), clock.end() - 1)));
    EXPECT_EQ(QUORSR_GetDevClockTime(handle, text), QUORSR_ERR_REPLY_SIZE);
    // The set request carries the 12 characters and a terminating zero, as the expected list
    // shows.
    char newClock[] = "261214160000";
    EXPECT_EQ(QUORSR_SetDevClockTime(handle, newClock), QUORSR_OK);

    // 0x100 cast to uint8_t is 0, so the enable request carries 0; the rate 1000 goes as 0x03E8
    // with letter 't'.
    EXPECT_EQ(QUORSR_SetFPGARandomEvents(handle, 1000, static_cast<uint8_t>(0x100)), QUORSR_OK);
    // Both reads, letters 't' and 'p', get this same body.
    simulator->SetRawBody(23, Body(LE32(0x101)));
    uint32_t rate = 0;
    uint8_t enabled = 0;
    ASSERT_EQ(QUORSR_GetFPGARandomEvents(handle, &rate, &enabled), QUORSR_OK);
    EXPECT_EQ(rate, 0x101u);
    EXPECT_EQ(enabled, 1);

    // Days arrive little-endian (0x2710 = 10000) while the set sends 30 big-endian.
    simulator->SetRawBody(75, Body({0x10, 0x27}));
    uint16_t days = 0;
    ASSERT_EQ(GetAutomaticFileDeleteD(handle, &days), QUORSR_OK);
    EXPECT_EQ(days, 10000);
    EXPECT_EQ(SetAutomaticFileDeleteD(handle, 30), QUORSR_OK);

    // 210 characters fit the 211-byte buffer with its terminator; 211 characters are refused with
    // the reply-size error.
    simulator->SetRawBody(59, Body(Bytes(210, 'p')));
    std::vector<char> prefix(211, 0);
    EXPECT_EQ(QUORSR_GetFilenamePrefix(handle, prefix.data()), QUORSR_OK);
    EXPECT_EQ(std::string(prefix.data()), std::string(210, 'p'));
    simulator->SetRawBody(59, Body(Bytes(211, 'p')));
    EXPECT_EQ(QUORSR_GetFilenamePrefix(handle, prefix.data()), QUORSR_ERR_REPLY_SIZE);
    char path[] = "/data";
    EXPECT_EQ(QUORSR_SetFilesPath(handle, path), QUORSR_OK);
    EXPECT_EQ(QUORSR_UpdateNTP(handle), QUORSR_OK);

    // The whole request order of this test: each refused read still sent its request, and the path
    // goes out without a terminator.
    const auto received = Received();
    const std::vector<std::pair<uint16_t, Bytes>> expected = {
        {54, {}},
        {41, {'G'}},
        {41, {'F'}},
        {11, {}},
        {11, {}},
        {12, {'2', '6', '1', '2', '1', '4', '1', '6', '0', '0', '0', '0', 0}},
        {22, {'p', 0, 0, 0, 0}},
        {22, {'t', 0, 0, 0x03, 0xE8}},
        {23, {'t'}},
        {23, {'p'}},
        {75, {}},
        {74, {0, 30}},
        {59, {}},
        {59, {}},
        {111, {'/', 'd', 'a', 't', 'a'}},
        {87, {}},
    };
    EXPECT_EQ(received, expected);
}

// Mode 0 refuses both exports before any request goes out.
TEST_F(ParametersTest, MeasurementExportsNeedTheirOperatingMode) {
    Start(FreeLoopbackAddress());
    uint64_t total = 0, channels[8] = {}, counter = 0;
    uint8_t mode = 0;
    ASSERT_EQ(QUORSR_SetParameter(handle, 1, &mode), QUORSR_OK); // ATTENDED
    simulator->ClearRequests();
    EXPECT_EQ(QUORSR_GetCounts(handle, &total, channels), QUORSR_ERR_WRONG_MODE);
    EXPECT_EQ(QUORSR_GetNRunsCounter(handle, &counter), QUORSR_ERR_WRONG_MODE);
    EXPECT_TRUE(Received().empty());

    mode = 2; // LIST: counts are there, the rest needs UNATTENDED
    ASSERT_EQ(QUORSR_SetParameter(handle, 1, &mode), QUORSR_OK);
    simulator->ClearRequests();
    // A raw body: four zero header bytes, then nine little-endian 8-byte counts 10 to 18. The
    // first becomes total and the next eight fill channels, so channels[7] is 18.
    Bytes counts = {0, 0, 0, 0};
    for (int i = 0; i < 9; ++i)
        for (int k = 0; k < 8; ++k)
            counts.push_back(k == 0 ? static_cast<uint8_t>(10 + i) : 0);
    simulator->SetRawBody(68, counts);
    ASSERT_EQ(QUORSR_GetCounts(handle, &total, channels), QUORSR_OK);
    EXPECT_EQ(total, 10u);
    EXPECT_EQ(channels[7], 18u);
    EXPECT_EQ(QUORSR_GetNRunsCounter(handle, &counter), QUORSR_ERR_WRONG_MODE);

    // Mode 1 allows the runs counter, whose reply is a 32-bit value.
    mode = 1;
    ASSERT_EQ(QUORSR_SetParameter(handle, 1, &mode), QUORSR_OK);
    simulator->SetRawBody(44, Body(LE32(7)));
    // The high half is preset to show that only the low 32 bits are written.
    counter = 0xFFFFFFFF00000000ull;
    ASSERT_EQ(QUORSR_GetNRunsCounter(handle, &counter), QUORSR_OK);
    EXPECT_EQ(counter, 0xFFFFFFFF00000007ull); // only the low half is the device's
    // Channel 300 is out of range and refused.
    EXPECT_EQ(QUORSR_GetChTotals(handle, 300, &total), QUORSR_ERR_VALUE_RANGE);
}

} // namespace

namespace {

// Values written through the library come back through the library from the device's own
// state, conversions and all.
TEST_F(ParametersTest, WrittenValuesReadBackFromTheDevice) {
    Start(FreeLoopbackAddress());
    struct Case {
        int id;
        uint32_t value;
        int width;
    };
    const Case cases[] = {{2, 16384, 2}, {2, 1, 2},    {3, 5, 2},    {4, 600, 4},   {5, 3, 4},
                          {6, 4000, 2},  {7, 512, 2},  {8, 0x0F, 4}, {12, 6400, 4}, {13, 450, 4},
                          {14, 3, 1},    {15, 120, 4}, {20, 0x3, 4}, {21, 15, 4},   {22, 1, 1}};
    // Each value goes out through the write conversion and comes back through the read one, so 4x
    // - 1 and its inverse cancel, as do the shift by 2 and the factor 4.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "id " << c.id << " value " << c.value);
        uint32_t in = c.value, out = 0;
        ASSERT_EQ(QUORSR_SetParameter(handle, c.id, &in), QUORSR_OK);
        ASSERT_EQ(QUORSR_GetParameter(handle, c.id, &out), QUORSR_OK);
        const uint32_t mask = c.width == 4 ? 0xFFFFFFFF : (1u << (8 * c.width)) - 1;
        EXPECT_EQ(out & mask, c.value);
    }
    EXPECT_EQ(simulator->StoredValue(32), 16000u); // long delay 4000 us travels as 16000

    uint32_t mask = 0, period = 0;
    // Mask and period are separate writes and separate reads of the device's state.
    ASSERT_EQ(QUORSR_SetFPGAConstRateEvents(handle, 0x05), QUORSR_OK);
    ASSERT_EQ(QUORSR_SetFPGAConstRatePeriod(handle, 2500), QUORSR_OK);
    ASSERT_EQ(QUORSR_GetFPGAConstRateEvents(handle, &mask), QUORSR_OK);
    ASSERT_EQ(QUORSR_GetFPGAConstRatePeriod(handle, &period), QUORSR_OK);
    EXPECT_EQ(mask, 0x05u);
    EXPECT_EQ(period, 2500u);

    char prefix[] = "run", ntp[] = "127.0.0.53", path[] = "/data/z4410";
    ASSERT_EQ(QUORSR_SetFilenamePrefix(handle, prefix), QUORSR_OK);
    ASSERT_EQ(QUORSR_SetNTPIP(handle, ntp), QUORSR_OK);
    ASSERT_EQ(QUORSR_SetFilesPath(handle, path), QUORSR_OK);
    // Buffers of 211, 31 and 211 bytes, which the library fills with terminated text.
    std::vector<char> text(211, 0), server(31, 0), files(211, 0);
    ASSERT_EQ(QUORSR_GetFilenamePrefix(handle, text.data()), QUORSR_OK);
    ASSERT_EQ(QUORSR_GetNTPIP(handle, server.data()), QUORSR_OK);
    ASSERT_EQ(QUORSR_GetFilesPath(handle, files.data()), QUORSR_OK);
    EXPECT_STREQ(text.data(), "run");
    EXPECT_STREQ(server.data(), "127.0.0.53");
    EXPECT_STREQ(files.data(), "/data/z4410");

    // The device refuses what it cannot hold, and the code says why.
    uint32_t tooManyBins = 513;
    // 513 passes the library's own checks and goes out; -32 is what the device's refusing reply
    // becomes.
    EXPECT_EQ(QUORSR_SetParameter(handle, 7, &tooManyBins), -32);
}

// A measurement the device makes by itself, read through the six result exports.
TEST_F(ParametersTest, UnattendedMeasurementResults) {
    Start(FreeLoopbackAddress());
    simulator->SetPace(0);
    uint8_t unattended = 1;
    uint32_t tenths = 5, cycles = 2;
    uint16_t bins = 64;
    // Mode 1, a measurement time of 5, 2 cycles and 64 bins are set before command 0 starts the
    // run; the test then waits up to 20 s for the simulator to finish it.
    ASSERT_EQ(QUORSR_SetParameter(handle, 1, &unattended), QUORSR_OK);
    ASSERT_EQ(QUORSR_SetParameter(handle, 4, &tenths), QUORSR_OK);
    ASSERT_EQ(QUORSR_SetParameter(handle, 5, &cycles), QUORSR_OK);
    ASSERT_EQ(QUORSR_SetParameter(handle, 7, &bins), QUORSR_OK);
    ASSERT_EQ(QUORSR_SendCommand(handle, 0, nullptr), QUORSR_OK);
    ASSERT_TRUE(simulator->WaitForAcquisitionEnd(std::chrono::seconds(20)));

    uint64_t time = 0, triggers = 0, sumRA = 0, sumA = 0, runs = 0, total = 0;
    uint64_t channels[8] = {}, finals[8] = {};
    uint8_t flags = 0xFF;
    // GetMeasurementData and GetDistributions are compared with 0 directly for success.
    ASSERT_EQ(QUORSR_GetMeasurementData(handle, &time, &triggers, &sumRA, &sumA, &flags), 0);
    ASSERT_EQ(QUORSR_GetNRunsCounter(handle, &runs), QUORSR_OK);
    ASSERT_EQ(QUORSR_GetCounts(handle, &total, channels), QUORSR_OK);
    uint16_t binCount = 0;
    std::vector<uint32_t> first(512), second(512);
    ASSERT_EQ(QUORSR_GetDistributions(handle, &binCount, first.data(), second.data()), 0);
    ASSERT_EQ(QUORSR_GetFinalCounts(handle, finals), QUORSR_OK);
    uint64_t channelOne = 0;
    ASSERT_EQ(QUORSR_GetChTotals(handle, 1, &channelOne), QUORSR_OK);

    // The runs equal the 2 cycles set above, and the channel counts add up to the total.
    EXPECT_EQ(runs, 2u);
    EXPECT_GT(triggers, 0u);
    uint64_t channelSum = 0;
    for (uint64_t count : channels)
        channelSum += count;
    EXPECT_EQ(channelSum, total);
    // Channel 1 of GetChTotals is channels[0]: channel numbers start at 1.
    EXPECT_EQ(channelOne, channels[0]);
    EXPECT_EQ(binCount, 64);
    uint64_t weightedA = 0;
    // Weights each bin's count by its index k, a sum that can only stay at or below sumA.
    for (uint32_t k = 0; k < binCount; ++k)
        weightedA += uint64_t{k} * first[k];
    EXPECT_LE(weightedA, sumA); // windows beyond the last bin add to the sum only
    EXPECT_GT(sumRA, sumA);     // the bursts are correlated
}

} // namespace
