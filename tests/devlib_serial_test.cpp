// The library over a serial port against the simulator's serial front end on a pseudo-terminal:
// the open and close of "ser:" paths, the exact letter frames, the replies and their checks, the
// measurement frames, and replies that come in pieces, late, short or unterminated.
#include "QUORSRZ4410.h"
#include "devsim.h"
#include "support/loopbackaddress.h"
#include "support/scratchdirectory.h"
#include "support/timebounds.h"
#include "utility/c_serial.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Takes ints so that literals such as 0x0D need no casts; each is cut to its low byte.
Bytes B(std::initializer_list<int> values) {
    Bytes bytes;
    for (int v : values)
        bytes.push_back(static_cast<uint8_t>(v));
    return bytes;
}

// The characters without a terminator.
Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Joins the parts in order into one buffer.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// CR LF ends every frame and reply on the serial line.
const Bytes kCRLF = B({0x0D, 0x0A});

// Counts lines holding the text; an empty text is found in every line, so it counts all lines. A
// file that cannot be opened counts 0.
size_t CountLines(const char* file, const std::string& text) {
    std::ifstream in(file);
    size_t count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.find(text) != std::string::npos;
    return count;
}

// Whole milliseconds since start on the steady clock, which wall-clock changes do not move.
long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A simulator whose serial front end the library has opened as "ser:" + its port.
class SerialTest : public ::testing::Test {
  protected:
    // StartSerial gives the port name, or empty text with the reason in error; no test can run
    // without a port.
    void SetUp() override {
        std::string error;
        port = simulator.StartSerial(&error);
        ASSERT_FALSE(port.empty()) << error;
    }
    // Tests that close the device themselves set handle back to -1 so it is not closed twice.
    void TearDown() override {
        if (handle >= 0)
            QUORSR_CloseDevice(handle);
    }

    // A "ser:" path with login level 0 and no password: the serial open needs no login.
    int Open(const std::string& name, int* out) {
        std::string path = "ser:" + name;
        return QUORSR_OpenDevice(path.data(), 0, nullptr, out);
    }
    // Clearing after the open leaves only the test's own frames for Written.
    void OpenDevice() {
        ASSERT_EQ(Open(port, &handle), QUORSR_OK);
        simulator.ClearSerialFrames();
    }
    // Every byte the library wrote since the last clear, once `frames` frames have come.
    Bytes Written(size_t frames) {
        // A timeout is only an expectation failure, so the bytes that did arrive are still
        // returned and compared.
        EXPECT_TRUE(simulator.WaitForSerialFrames(frames, 2s));
        Bytes all;
        for (const devsim::SerialFrameRecord& frame : simulator.SerialFrames()) {
            // Raw bytes of all frames are joined, so the result equals one frame's exact bytes
            // when only one was sent.
            EXPECT_FALSE(frame.name.empty()) << "a frame the simulator could not parse";
            all.insert(all.end(), frame.raw.begin(), frame.raw.end());
        }
        return all;
    }

    ScratchDirectory scratch;
    devsim::Simulator simulator{devsim::Options{}};
    std::string port;
    int handle = -1;
};

// The open sends these frames in this order and nothing logs in; DevInfo is then filled from the
// simulator's identity.
TEST_F(SerialTest, SerialOpenReadsTheIdentityWithoutLogin) {
    ASSERT_EQ(Open(port, &handle), QUORSR_OK);
    std::vector<std::string> names;
    for (const devsim::SerialFrameRecord& frame : simulator.SerialFrames())
        names.push_back(frame.name);
    EXPECT_EQ(names, (std::vector<std::string>{"iN", "iM", "iP", "iF", "iC", "iH", "iV", "pro", "?",
                                               "iW"}));
    EXPECT_TRUE(simulator.Logins().empty());

    const devsim::Identity identity = simulator.GetIdentity();
    DevInfo info{};
    ASSERT_EQ(QUORSR_GetDevInfo(handle, &info), QUORSR_OK);
    EXPECT_EQ(info.connectionType, static_cast<uint32_t>(QUORSR_CONNECTION_SERIAL));
    EXPECT_EQ(std::string(info.address), port);
    EXPECT_EQ(info.serialNumber, identity.serialNumber);
    EXPECT_EQ(info.model, identity.model);
    EXPECT_EQ(info.pcbRevision, identity.pcbRevision);
    EXPECT_EQ(info.firmwareRevision, identity.firmwareRevision);
    EXPECT_EQ(info.channels, identity.channels);
    EXPECT_EQ(info.hvChannels, identity.hvChannelCount);
    EXPECT_EQ(info.hvPolarity, identity.hvPolarity);
    EXPECT_EQ(info.operatingMode, identity.operatingMode);
    EXPECT_EQ(info.countingMode, 0u); // "?" is not answered: the mode keeps its value
    EXPECT_EQ(info.hvInfo[0].id, 1u);
    EXPECT_EQ(info.hvInfo[0].rangeCount, 1u);
    EXPECT_EQ(info.hvInfo[0].vSetMax, 2000);
    EXPECT_EQ(info.hvInfo[0].rampMax, 50);
}

// Each name is refused with -21 and leaves one line in each of the two logs; the logs grow over
// the loop, so each name's own line is counted.
TEST_F(SerialTest, SerialOpenOfAPortThatCannotBeOpenedGivesMinus21) {
    for (const std::string name : {"/dev/no-such-port", "/dev/null", "COM250"}) {
        SCOPED_TRACE(name);
        int other = -1;
        EXPECT_EQ(Open(name, &other), QUORSR_ERR_SERIAL_OPEN);
        EXPECT_EQ(CountLines("QUORSRLog.txt", "QUORSR_OpenDeviceSecure(): can't connect to "
                                              "device at serial port '" +
                                                  name + "'."),
                  1u);
        EXPECT_EQ(CountLines("QUORSR_Serial.txt", "Unable to open serial port " + name), 1u);
    }
    // One line per failure, not a blank one after it.
    EXPECT_EQ(CountLines("QUORSR_Serial.txt", ""), 3u);
    // The failed opens kept no slot: the next open takes the lowest.
    ASSERT_EQ(Open(port, &handle), QUORSR_OK);
    EXPECT_EQ(handle, 0);
}

// COMn maps to /dev/ttyS(n-1): COM1 is ttyS0 and COM12 is ttyS11. COM0, a bare COM, trailing text
// and lowercase are not COM names and pass through unchanged, as do device paths. A 256-character
// name gives empty text.
TEST(SerialPortNames, ComNumbersAreTheSerialDevicesAndOtherNamesAreOpenedAsWritten) {
    EXPECT_EQ(SerialDevicePath("COM1"), "/dev/ttyS0");
    EXPECT_EQ(SerialDevicePath("COM12"), "/dev/ttyS11");
    for (const char* name : {"COM0", "COM", "COM3x", "com3", "/dev/ttyUSB0", "/dev/pts/7"})
        EXPECT_EQ(SerialDevicePath(name), name);
    EXPECT_EQ(SerialDevicePath(std::string(256, 'a').c_str()), "");
}

TEST_F(SerialTest, SerialCloseReleasesThePortForTheNextOpen) {
    OpenDevice();
    int second = -1;
    // A second open of the same port is refused while the first is open.
    EXPECT_EQ(Open(port, &second), QUORSR_ERR_ALREADY_OPEN);
    ASSERT_EQ(QUORSR_CloseDevice(handle), QUORSR_OK);
    // Once closed, the handle is invalid for closing again and for any call.
    EXPECT_EQ(QUORSR_CloseDevice(handle), QUORSR_ERR_INVALID_HANDLE);
    uint8_t status = 0;
    EXPECT_EQ(QUORSR_GetParameter(handle, 0, &status), QUORSR_ERR_INVALID_HANDLE);
    // Set to -1 so TearDown leaves it alone; the rounds below close what they open.
    handle = -1;
    // Three rounds show each close frees the port for the next open.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(Open(port, &handle), QUORSR_OK) << round;
        EXPECT_EQ(QUORSR_GetParameter(handle, 0, &status), QUORSR_OK);
        ASSERT_EQ(QUORSR_CloseDevice(handle), QUORSR_OK);
    }
    handle = -1;
}

// Each case spoils one part of the identity and expects the open to fail with its code, then
// restores the identity and checks a clean open still gets handle 0, so the failed open held no
// slot.
TEST_F(SerialTest, SerialOpenFailsOnABadIdentityReplyAndKeepsNothing) {
    struct Case {
        const char* what;
        std::function<void(devsim::Simulator&)> spoil;
        int expected;
    };
    const devsim::Identity normal = simulator.GetIdentity();
    devsim::Identity twoChannels = normal;
    // One HV channel more, or two ranges on the first channel, are refused with the range error.
    twoChannels.hvChannels.push_back(normal.hvChannels[0]);
    devsim::Identity twoRanges = normal;
    twoRanges.hvChannels[0].ranges = {{2000, 50}, {1000, 20}};
    const Case cases[] = {
        {"no serial number",
         [](devsim::Simulator& s) {
             s.InjectSerialFault({devsim::SerialFaultKind::NoReply, "iN"});
         },
         QUORSR_ERR_REPLY_SIZE},
        {"two HV channels", [&](devsim::Simulator& s) { s.SetIdentity(twoChannels); },
         QUORSR_ERR_VALUE_RANGE},
        {"two HV ranges", [&](devsim::Simulator& s) { s.SetIdentity(twoRanges); },
         QUORSR_ERR_VALUE_RANGE},
        {"HV information cut short",
         [](devsim::Simulator& s) {
             // A six-byte iW reply is too short for the HV information.
             s.SetSerialReply("iW", B({1, 0, 0, 0, 1, 1}));
         },
         QUORSR_ERR_REPLY_SIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil(simulator);
        int failed = -1;
        EXPECT_EQ(Open(port, &failed), c.expected);
        simulator.SetIdentity(normal);
        simulator.ClearSerialReply("iW");
        ASSERT_EQ(Open(port, &handle), QUORSR_OK);
        EXPECT_EQ(handle, 0);
        ASSERT_EQ(QUORSR_CloseDevice(handle), QUORSR_OK);
        handle = -1;
    }
    // Only the first case, where iN gets no reply, logs the serial-number line.
    EXPECT_EQ(CountLines("QUORSR_DevLog.txt",
                         "QUORSR_GetInfoFromDevice(): error getting device serial number."),
              1u);
}

// Each case runs one call and compares the one frame it writes byte for byte. Values go
// little-endian over serial and keep the Ethernet conversions: id 2 sends 4x - 1 (1 gives 3), id 3
// sends x << 2 (5 gives 20), id 6 sends 4x (4000 gives 0x3E80).
TEST_F(SerialTest, SerialFramesCarryTheirExactBytes) {
    OpenDevice();
    struct Case {
        const char* what;
        std::function<int(int)> call;
        Bytes frame;
    };
    const Case cases[] = {
        {"cycles 1000",
         [](int h) {
             uint32_t v = 1000;
             return QUORSR_SetParameter(h, 5, &v);
         },
         B({0x70, 0x77, 0x72, 0xE8, 0x03, 0x00, 0x00, 0x0D, 0x0A})},
        {"id 11 holding CR LF",
         [](int h) {
             // 0x0A0D goes out as 0x0D, 0x0A and two zero bytes before the real CR LF, so a value
             // may hold CR LF without cutting the frame.
             uint16_t v = 0x0A0D;
             return QUORSR_SetParameter(h, 11, &v);
         },
         Cat({Text("pwg"), B({0x0D, 0x0A, 0, 0}), kCRLF})},
        {"id 2 as 4x - 1",
         [](int h) {
             uint16_t v = 1;
             return QUORSR_SetParameter(h, 2, &v);
         },
         Cat({Text("GW"), B({3, 0}), kCRLF})},
        {"id 3 as x << 2",
         [](int h) {
             uint16_t v = 5;
             return QUORSR_SetParameter(h, 3, &v);
         },
         Cat({Text("PW"), B({20, 0}), kCRLF})},
        {"measurement time in 3 bytes",
         [](int h) {
             // The measurement time takes three bytes: 0x0A0D0B goes as 0x0B, 0x0D, 0x0A.
             uint32_t v = 0x0A0D0B;
             return QUORSR_SetParameter(h, 4, &v);
         },
         Cat({Text("TW"), B({0x0B, 0x0D, 0x0A}), kCRLF})},
        {"long delay 4000",
         [](int h) {
             uint16_t v = 4000;
             return QUORSR_SetParameter(h, 6, &v);
         },
         Cat({Text("QW"), B({0x80, 0x3E}), kCRLF})},
        {"bins widened",
         [](int h) {
             // Bins go as four bytes: 256 is 0, 1, 0, 0.
             uint16_t v = 256;
             return QUORSR_SetParameter(h, 7, &v);
         },
         Cat({Text("BW"), B({0, 1, 0, 0}), kCRLF})},
        {"id 10",
         [](int h) {
             uint8_t v = 7;
             return QUORSR_SetParameter(h, 10, &v);
         },
         Cat({Text("pws"), B({7}), kCRLF})},
        {"HV set voltage",
         [](int h) {
             uint16_t v = 1500;
             return QUORSR_SetHVParameter(h, 0, 0, &v);
         },
         Cat({Text("WW"), B({0xDC, 0x05}), kCRLF})},
        {"HV ramp",
         [](int h) {
             // The ramp takes one byte after the channel text.
             uint16_t v = 20;
             return QUORSR_SetHVParameter(h, 2, 0, &v);
         },
         Cat({Text("pwu0"), B({20}), kCRLF})},
        {"clock",
         [](int h) { return QUORSR_SetDevClockTime(h, const_cast<char*>("240102030405")); },
         Cat({Text("KW240102030405"), kCRLF})},
        {"test pulses", [](int h) { return QUORSR_SetFPGAConstRateEvents(h, 0x01020304); },
         Cat({Text("pwF"), B({4, 3, 2, 1}), kCRLF})},
        {"start", [](int h) { return QUORSR_SendCommand(h, 0, nullptr); }, Cat({Text("S"), kCRLF})},
        {"stop", [](int h) { return QUORSR_SendCommand(h, 1, nullptr); }, Cat({Text("H"), kCRLF})},
        {"clear", [](int h) { return QUORSR_SendCommand(h, 2, nullptr); }, Cat({Text("c"), kCRLF})},
        {"type 4", [](int h) { return QUORSR_SendCommand(h, 4, nullptr); },
         Cat({Text("tr"), kCRLF})},
        {"type 5", [](int h) { return QUORSR_SendCommand(h, 5, nullptr); },
         Cat({Text("Z"), kCRLF})},
        {"type 6", [](int h) { return QUORSR_SendCommand(h, 6, nullptr); }, B({0x1B, 0x0D, 0x0A})},
        {"HV on", [](int h) { return QUORSR_HVOnOff(h, 0, 1); }, Cat({Text("F"), kCRLF})},
        {"counting mode read",
         [](int h) {
             // The counting-mode read sends "?" and gets no answer, yet returns 0 and leaves the
             // output at 9; -100 would mark a changed output.
             uint8_t v = 9;
             const int result = QUORSR_GetParameter(h, 14, &v);
             return v == 9 ? result : -100; // nothing is read, the output stays
         },
         Cat({Text("?"), kCRLF})},
        {"HV current of channel 0",
         [](int h) {
             // HV reads name the channel as text after the letters.
             uint32_t v = 0;
             return QUORSR_GetHVParameter(h, 3, 0, &v);
         },
         Cat({Text("pri0"), kCRLF})},
        {"HV status of channel 0",
         [](int h) {
             uint32_t v = 0;
             return QUORSR_GetHVParameter(h, 4, 0, &v);
         },
         Cat({Text("prh0"), kCRLF})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        simulator.ClearSerialFrames();
        EXPECT_EQ(c.call(handle), QUORSR_OK);
        EXPECT_EQ(Written(1), c.frame);
    }
    // The writes reached the device.
    EXPECT_EQ(simulator.StoredValue(23, 'r'), 1000u);
    EXPECT_EQ(simulator.StoredValue(23, 'g'), 0x0A0Du);
    EXPECT_EQ(simulator.StoredValue(14), 0x0A0D0Bu);
    EXPECT_EQ(simulator.StoredValue(17, 0), 1500u);
}

// 0x1000000 is 2^24, one past what the three-byte time field holds, and 256 is one past the
// one-byte ramp; both are refused and send nothing, so the status read's "X" is the only frame.
TEST_F(SerialTest, SerialWritesOfValuesWiderThanTheirFieldAreRefused) {
    OpenDevice();
    uint32_t time = 0x1000000;
    EXPECT_EQ(QUORSR_SetParameter(handle, 4, &time), QUORSR_ERR_VALUE_RANGE);
    uint16_t ramp = 256;
    EXPECT_EQ(QUORSR_SetHVParameter(handle, 2, 0, &ramp), QUORSR_ERR_VALUE_RANGE);
    uint8_t status = 0;
    ASSERT_EQ(QUORSR_GetParameter(handle, 0, &status), QUORSR_OK);
    EXPECT_EQ(Written(1), Cat({Text("X"), kCRLF}));
}

// One device, opened over Ethernet and over its serial port: every read that has a frame gives
// the same value both ways.
TEST_F(SerialTest, SerialRepliesDecodeIntoTheSameValuesAsOverEthernet) {
    // One simulator with both front ends, serial started before the network; the Ethernet open
    // logs in at level 2 with a password.
    devsim::Options options;
    options.address = FreeLoopbackAddress();
    devsim::Simulator both(options);
    std::string serialPort = both.StartSerial();
    ASSERT_FALSE(serialPort.empty());
    ASSERT_TRUE(both.Start());
    int eth = -1, ser = -1;
    std::string ethPath = "eth:" + options.address;
    ASSERT_EQ(QUORSR_OpenDevice(ethPath.data(), 2, const_cast<char*>("admin-pass"), &eth),
              QUORSR_OK);
    ASSERT_EQ(Open(serialPort, &ser), QUORSR_OK);

    // Values away from the defaults, set over Ethernet.
    const std::pair<int, uint32_t> settings[] = {{2, 100}, {3, 30},   {4, 1234}, {5, 77},
                                                 {6, 500}, {7, 64},   {8, 0xA5}, {10, 3},
                                                 {11, 9},  {15, 250}, {16, 310}};
    // The values are set over Ethernet only, then read back both ways below.
    for (auto [id, value] : settings)
        ASSERT_EQ(QUORSR_SetParameter(eth, id, &value), QUORSR_OK) << id;
    uint16_t voltage = 1200;
    ASSERT_EQ(QUORSR_SetHVParameter(eth, 0, 0, &voltage), QUORSR_OK);
    ASSERT_EQ(QUORSR_SetFPGAConstRatePeriod(eth, 4410), QUORSR_OK);

    // The list holds the ids whose reads give a value over both links.
    for (int id : {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 15, 16, 17, 18, 19}) {
        uint32_t viaEthernet = 0, viaSerial = 0;
        ASSERT_EQ(QUORSR_GetParameter(eth, id, &viaEthernet), QUORSR_OK) << id;
        ASSERT_EQ(QUORSR_GetParameter(ser, id, &viaSerial), QUORSR_OK) << id;
        EXPECT_EQ(viaSerial, viaEthernet) << "parameter " << id;
    }
    for (int id : {0, 2, 3, 4}) {
        uint32_t viaEthernet = 0, viaSerial = 0;
        ASSERT_EQ(QUORSR_GetHVParameter(eth, id, 0, &viaEthernet), QUORSR_OK) << id;
        ASSERT_EQ(QUORSR_GetHVParameter(ser, id, 0, &viaSerial), QUORSR_OK) << id;
        EXPECT_EQ(viaSerial, viaEthernet) << "HV parameter " << id;
    }
    // The error words start at 9 so a read that writes nothing shows as a mismatch.
    uint32_t periodE = 0, periodS = 0, errorE[2] = {9, 9}, errorS[2] = {9, 9};
    EXPECT_EQ(QUORSR_GetFPGAConstRatePeriod(ser, &periodS), QUORSR_OK);
    EXPECT_EQ(QUORSR_GetFPGAConstRatePeriod(eth, &periodE), QUORSR_OK);
    EXPECT_EQ(periodS, periodE);
    EXPECT_EQ(QUORSR_GetDeviceError(ser, &errorS[0], &errorS[1]), QUORSR_OK);
    EXPECT_EQ(QUORSR_GetDeviceError(eth, &errorE[0], &errorE[1]), QUORSR_OK);
    EXPECT_EQ(errorS[0], errorE[0]);
    char clockE[13] = {}, clockS[13];
    // Filled with 'x' so the string comparison passes only if the serial read writes a terminator.
    std::memset(clockS, 'x', sizeof clockS);
    EXPECT_EQ(QUORSR_GetDevClockTime(eth, clockE), QUORSR_OK);
    EXPECT_EQ(QUORSR_GetDevClockTime(ser, clockS), QUORSR_OK);
    EXPECT_STREQ(clockS, clockE); // the serial read terminates the text itself

    DevInfo infoE{}, infoS{};
    ASSERT_EQ(QUORSR_GetDevInfo(eth, &infoE), QUORSR_OK);
    ASSERT_EQ(QUORSR_GetDevInfo(ser, &infoS), QUORSR_OK);
    EXPECT_EQ(infoS.serialNumber, infoE.serialNumber);
    EXPECT_EQ(infoS.firmwareRevision, infoE.firmwareRevision);
    // The whole HV channel record is compared byte for byte, padding included.
    EXPECT_EQ(std::memcmp(&infoS.hvInfo[0], &infoE.hvInfo[0], sizeof(HVChannelInfo)), 0);
    QUORSR_CloseDevice(ser);
    QUORSR_CloseDevice(eth);
}

TEST_F(SerialTest, SerialRepliesAreTakenByTheirSizeAndTheirCRLF) {
    OpenDevice();
    // Three little-endian bytes then CR LF: 0x002710 is 10000.
    simulator.SetSerialReply("TR", B({0x10, 0x27, 0x00, 0x0D, 0x0A}));
    uint32_t time = 0;
    EXPECT_EQ(QUORSR_GetParameter(handle, 4, &time), QUORSR_OK);
    EXPECT_EQ(time, 10000u);

    simulator.SetSerialReply("X", B({0x01, 0x0D, 0x0A}));
    uint8_t status = 0;
    EXPECT_EQ(QUORSR_GetParameter(handle, 0, &status), QUORSR_OK);
    EXPECT_EQ(status, 1);
    // The reply has its size but ends with CR and a zero byte, so it is refused and one log line
    // is written.
    simulator.SetSerialReply("X", B({0x01, 0x0D, 0x00}));
    EXPECT_EQ(QUORSR_GetParameter(handle, 0, &status), QUORSR_ERR_REPLY_SIZE);
    EXPECT_EQ(CountLines("QUORSR_DevLog.txt",
                         "QUORSR_SerialSendCommand(): error getting reply from device."),
              1u);
}

// Measurements need UNATTENDED operation, which the simulated device starts in.
TEST_F(SerialTest, SerialMeasurementDataTakesFourNumbersOfTheirOwnWidths) {
    OpenDevice();
    // Widths of 3, 5, 6 and 6 bytes and a flag byte, 21 bytes before CR LF, each number
    // little-endian; the last, 0x7FFFFFFFFFFF, is 2^47 - 1.
    simulator.SetSerialReply("R", Cat({B({1, 2, 3}), B({1, 2, 3, 4, 5}), B({0, 0, 0, 0, 0, 1}),
                                       B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), B({2}), kCRLF}));
    uint64_t v[4] = {};
    uint8_t flags = 0;
    ASSERT_EQ(QUORSR_GetMeasurementData(handle, &v[0], &v[1], &v[2], &v[3], &flags), QUORSR_OK);
    EXPECT_EQ(v[0], 0x030201u);
    EXPECT_EQ(v[1], 0x0504030201u);
    EXPECT_EQ(v[2], 0x010000000000u);
    EXPECT_EQ(v[3], 140737488355327u);
    EXPECT_EQ(flags, 2);
    EXPECT_EQ(Written(1), Cat({Text("R"), kCRLF}));

    simulator.SetSerialReply("R", Cat({Bytes(20, 0), B({0x0D, 0x0A, 0x0D})})); // CR LF misplaced
    // Twenty zeros and CR LF CR make 23 bytes, the valid length, so the refusal comes from where
    // CR LF sits, not from the length.
    EXPECT_EQ(QUORSR_GetMeasurementData(handle, &v[0], &v[1], &v[2], &v[3], &flags),
              QUORSR_ERR_REPLY_SIZE);
    EXPECT_EQ(CountLines("QUORSR_DevLog.txt",
                         "QUORSR_SerialSendMCommand(): error getting reply from device."),
              1u);
}

// The reply is ten decimal characters, leading zeros or spaces allowed, and the value must be at
// most 8: 9 and 9999999999 give the range error, a non-digit or all spaces the reply-size error,
// and the output is 0 after either error.
TEST_F(SerialTest, SerialChannelTotalIsTenDecimalCharactersAtMostEight) {
    OpenDevice();
    uint64_t total = 99;
    ASSERT_EQ(QUORSR_GetChTotals(handle, 3, &total), QUORSR_OK); // the device's own answer
    EXPECT_EQ(total, 0u);
    // The request is "C" and the channel as one binary byte.
    EXPECT_EQ(Written(1), Cat({Text("C"), B({3}), kCRLF}));
    struct Case {
        const char* text;
        int result;
        uint64_t total;
    };
    const Case cases[] = {{"0000000008", QUORSR_OK, 8},
                          {"         5", QUORSR_OK, 5},
                          {"0000000009", QUORSR_ERR_VALUE_RANGE, 0},
                          {"9999999999", QUORSR_ERR_VALUE_RANGE, 0},
                          {"00000x0001", QUORSR_ERR_REPLY_SIZE, 0},
                          {"          ", QUORSR_ERR_REPLY_SIZE, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        simulator.SetSerialReply("C", Cat({Text(c.text), kCRLF}));
        total = 0;
        EXPECT_EQ(QUORSR_GetChTotals(handle, 1, &total), c.result);
        EXPECT_EQ(total, c.total);
    }
}

// 512 little-endian words, then last and CR LF, 2051 bytes in all; the first 256 words hold 0x0A0D
// in their top half so CR LF turns up inside the data, and the rest are 7 times their index.
Bytes DistributionsReply(uint8_t last) {
    Bytes reply;
    for (uint32_t i = 0; i < 512; ++i) {
        const uint32_t value = i < 256 ? 0x0A0D0000u + i : 7 * i; // CR LF inside the data
        for (int b = 0; b < 4; ++b)
            reply.push_back(static_cast<uint8_t>(value >> (8 * b)));
    }
    reply.push_back(last);
    reply.insert(reply.end(), kCRLF.begin(), kCRLF.end());
    return reply;
}

TEST_F(SerialTest, SerialDistributionsAre256BinsEachAndAZeroByte) {
    OpenDevice();
    simulator.SetSerialReply("L", DistributionsReply(0));
    uint16_t bins = 0;
    std::vector<uint32_t> first(512, 1), second(512, 1);
    ASSERT_EQ(QUORSR_GetDistributions(handle, &bins, first.data(), second.data()), QUORSR_OK);
    EXPECT_EQ(bins, 256);
    // first takes words 0 to 255 and second words 256 to 511, so second[i] is 7 * (256 + i).
    for (uint32_t i = 0; i < 256; ++i) {
        ASSERT_EQ(first[i], 0x0A0D0000u + i) << i;
        ASSERT_EQ(second[i], 7 * (256 + i)) << i;
    }
    EXPECT_EQ(first[256], 1u); // nothing written past the 256 bins

    // A nonzero byte after the bins is refused with the reply-size error.
    simulator.SetSerialReply("L", DistributionsReply(1));
    EXPECT_EQ(QUORSR_GetDistributions(handle, &bins, first.data(), second.data()),
              QUORSR_ERR_REPLY_SIZE);
    // The device's own answer: its distributions cut or padded to 256 bins.
    simulator.ClearSerialReply("L");
    EXPECT_EQ(QUORSR_GetDistributions(handle, &bins, first.data(), second.data()), QUORSR_OK);
    EXPECT_EQ(bins, 256);
}

// Every operation whose code has no frame is refused before a byte goes out.
TEST_F(SerialTest, SerialCodesWithoutAFrameGiveMinus1AndWriteNothing) {
    OpenDevice();
    uint32_t u32 = 1;
    uint16_t u16 = 1;
    uint64_t u64[9] = {};
    char text[256] = {};
    GlobalStatus status{};
    // Plain ids, HV parameters, commands, switches and exports are mixed here; each lambda
    // captures the buffers by reference.
    const std::function<int()> calls[] = {
        [&] { return QUORSR_GetParameter(handle, 12, &u32); },
        [&] { return QUORSR_GetParameter(handle, 13, &u32); },
        [&] { return QUORSR_GetParameter(handle, 20, &u32); },
        [&] { return QUORSR_GetParameter(handle, 21, &u32); },
        [&] { return QUORSR_GetParameter(handle, 22, &u32); },
        [&] { return QUORSR_SetParameter(handle, 1, &u32); },
        [&] { return QUORSR_SetParameter(handle, 12, &u32); },
        [&] { return QUORSR_SetParameter(handle, 14, &u32); },
        [&] { return QUORSR_SetParameter(handle, 20, &u32); },
        [&] { return QUORSR_GetHVParameter(handle, 5, 0, &u32); },
        [&] { return QUORSR_GetHVParameter(handle, 10, 0, &u32); },
        [&] { return QUORSR_SetHVParameter(handle, 7, 0, &u32); },
        [&] { return QUORSR_SendCommand(handle, 3, &u32); },
        [&] { return QUORSR_SendCommand(handle, 7, &u32); },
        [&] { return QUORSR_SendCommand(handle, 9, &u32); },
        [&] { return QUORSR_SendCommand(handle, 10, &u32); },
        [&] { return QUORSR_SendCommand(handle, 13, &u32); },
        [&] { return QUORSR_LV5VOnOff(handle, 1); },
        [&] { return QUORSR_LV12VOnOff(handle, 0); },
        [&] { return QUORSR_GetDeviceGlobalStatus(handle, &status); },
        [&] { return QUORSR_GetFilenamePrefix(handle, text); },
        [&] { return QUORSR_SetFilesPath(handle, text); },
        [&] { return QUORSR_GetNTPIP(handle, text); },
        [&] { return QUORSR_UpdateNTP(handle); },
        [&] { return GetAutomaticFileDeleteD(handle, &u16); },
        [&] { return SetAutomaticFileDeleteD(handle, 3); },
        [&] { return QUORSR_GetCounts(handle, &u64[0], &u64[1]); },
        [&] { return QUORSR_GetFinalCounts(handle, u64); },
        [&] { return QUORSR_GetNRunsCounter(handle, u64); },
    };
    // The call index in the message picks out the lambda that failed.
    for (size_t i = 0; i < std::size(calls); ++i)
        EXPECT_EQ(calls[i](), QUORSR_ERR_GENERIC) << "call " << i;
    // A frame after them all is the first thing the device sees.
    uint8_t running = 0;
    // Had any call above written bytes, the frame or the byte total below would be off.
    ASSERT_EQ(QUORSR_GetParameter(handle, 0, &running), QUORSR_OK);
    EXPECT_EQ(Written(1), Cat({Text("X"), kCRLF}));
    // The open's nine frames (40 bytes) and "X".
    EXPECT_EQ(simulator.SerialBytesReceived(), 43u);
}

TEST_F(SerialTest, SerialRepliesInPiecesAreAssembled) {
    OpenDevice();
    uint32_t cycles = 4410;
    // The value is set first so the fragmented read has a known answer, 4410.
    ASSERT_EQ(QUORSR_SetParameter(handle, 5, &cycles), QUORSR_OK);
    // Each reply comes in several pieces, each read on its own, yet all of it well within the
    // line's 500 ms read limit even when the sending thread is slow to wake.
    simulator.InjectSerialFault({devsim::SerialFaultKind::Fragmented, "prr", 20, 2});
    cycles = 0;
    EXPECT_EQ(QUORSR_GetParameter(handle, 5, &cycles), QUORSR_OK);
    EXPECT_EQ(cycles, 4410u);

    simulator.SetSerialReply("L", DistributionsReply(0));
    // The 2051-byte distributions reply comes in pieces yet decodes whole: second[255] is 7 * 511.
    simulator.InjectSerialFault({devsim::SerialFaultKind::Fragmented, "L", 5, 300});
    uint16_t bins = 0;
    std::vector<uint32_t> first(512), second(512);
    EXPECT_EQ(QUORSR_GetDistributions(handle, &bins, first.data(), second.data()), QUORSR_OK);
    EXPECT_EQ(second[255], 7u * 511u);
}

// No reply, a short reply and one without CR LF all end in the reply-size error once the serial
// deadline has passed.
TEST_F(SerialTest, SerialIncompleteRepliesGiveMinus11AfterTheDeadline) {
    OpenDevice();
    struct Case {
        const char* what;
        devsim::SerialFault fault;
    };
    const Case cases[] = {
        {"no reply", {devsim::SerialFaultKind::NoReply, "TR"}},
        {"short", {devsim::SerialFaultKind::Short, "TR", 0, 2}},
        {"no CR LF", {devsim::SerialFaultKind::NoTerminator, "TR"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        simulator.InjectSerialFault(c.fault);
        uint32_t time = 0;
        const auto start = Clock::now();
        EXPECT_EQ(QUORSR_GetParameter(handle, 4, &time), QUORSR_ERR_REPLY_SIZE);
        const long long elapsed = MillisecondsSince(start);
        // The serial line's own deadline of 500 ms, well short of a network reply's 5 s.
        EXPECT_GE(elapsed, 450);
        // The upper bound goes through ScaledMs; the lower bound shows the wait was not cut short.
        EXPECT_LT(elapsed, ScaledMs(2500));
        // The next exchange goes through.
        EXPECT_EQ(QUORSR_GetParameter(handle, 4, &time), QUORSR_OK);
        // 100 is the simulator's measurement time, unchanged in this test.
        EXPECT_EQ(time, 100u);
    }
}

TEST_F(SerialTest, SerialLateReplyDoesNotDisturbTheNextExchange) {
    OpenDevice();
    // The reply to "X" is held back 700 ms, past the 500 ms deadline, so the read fails.
    simulator.InjectSerialFault({devsim::SerialFaultKind::Late, "X", 700});
    uint8_t running = 0;
    EXPECT_EQ(QUORSR_GetParameter(handle, 0, &running), QUORSR_ERR_REPLY_SIZE);
    // The late "X" reply is waiting at the port when the next frame goes out.
    ASSERT_TRUE(simulator.WaitForSerialReplies(10, 2s)); // nine at the open, then this one
    // A short pause lets the late bytes reach the port before the next frame goes out.
    std::this_thread::sleep_for(50ms);
    uint32_t time = 0;
    // Reading the right time shows the stale status reply was not taken as this answer.
    EXPECT_EQ(QUORSR_GetParameter(handle, 4, &time), QUORSR_OK);
    EXPECT_EQ(time, 100u);
}

// Frames and replies of two threads on one port never mix.
TEST_F(SerialTest, SerialExchangesOfTwoThreadsDoNotInterleave) {
    OpenDevice();
    // Forty reads of one id per thread; a wrong result or value counts as a failure.
    auto reader = [&](int id, uint32_t expected, int* failures) {
        for (int i = 0; i < 40; ++i) {
            uint32_t value = 0;
            if (QUORSR_GetParameter(handle, id, &value) != QUORSR_OK || value != expected)
                ++*failures;
        }
    };
    // Each thread writes only its own counter, so the threads share nothing but the handle.
    int failuresA = 0, failuresB = 0;
    // Ids 4 and 8 answer 100 and 0xFF, so a reply taken by the wrong thread shows up as a wrong
    // value.
    std::thread a(reader, 4, 100u, &failuresA);
    std::thread b(reader, 8, 0xFFu, &failuresB);
    a.join();
    b.join();
    EXPECT_EQ(failuresA, 0);
    EXPECT_EQ(failuresB, 0);
}

} // namespace
