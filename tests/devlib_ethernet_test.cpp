// The library over Ethernet against the device simulator: open, login, close, the command
// exchange and its reply checks, signed replies, and a connection that goes wrong.
#include "QUORSRZ4410.h"
#include "QUORSR_Dev.h"
#include "QUORSR_Table.h"
#include "devsim.h"
#include "support/loopbackaddress.h"
#include "support/scratchdirectory.h"
#include "support/timebounds.h"
#include "utility/QUORUtility.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Least significant byte first; LE32(600) gives 0x58, 0x02, 0, 0, the reply bytes used by the "u32
// read" case.
std::vector<uint8_t> LE32(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// Each value keeps only its low byte.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> bytes;
    for (int v : values)
        bytes.push_back(static_cast<uint8_t>(v));
    return bytes;
}

// The connection type goes before the address; OpenRefusals shows that "usb:" and a bare "eth" are
// refused.
std::string Path(const std::string& address) {
    return "eth:" + address;
}

// The address is copied into a std::string because OpenDevice takes a non-const char*; a null
// password is passed on as null.
int Open(const std::string& address, int level, const char* password, int* handle) {
    std::string path = Path(address);
    return QUORSR_OpenDevice(path.data(), level, const_cast<char*>(password), handle);
}

// A signed open always logs in at level 2 with "admin-pass" and passes 0 as the fourth argument;
// the simulator then records reply mode 0 rather than the -1 of a plain open.
int OpenSigned(const std::string& address, const std::string& publicKey, int* handle) {
    std::string path = Path(address);
    std::string key = publicKey;
    char password[] = "admin-pass";
    return QUORSR_OpenDeviceSecure(path.data(), 2, password, 0, key.data(), handle);
}

// Counts the lines that contain the text, not how many times it occurs; a file that cannot be
// opened counts 0.
size_t CountLines(const char* file, const std::string& text) {
    std::ifstream in(file);
    size_t count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.find(text) != std::string::npos;
    return count;
}

// HOME set to a directory of the test's own, with the library's settings file in it.
class SettingsHome {
  public:
    // Saves any earlier HOME before overwriting it; the settings file is truncated and rewritten
    // on every construction.
    SettingsHome(const std::filesystem::path& home, const std::string& settings) {
        if (const char* previous = std::getenv("HOME"))
            previous_ = previous;
        std::filesystem::create_directories(home / ".config");
        std::ofstream(home / ".config" / "QUORSRZ4410.conf") << settings;
        setenv("HOME", home.c_str(), 1);
    }
    // Puts back the saved HOME, or removes HOME if none was set before.
    ~SettingsHome() {
        if (previous_)
            setenv("HOME", previous_->c_str(), 1);
        else
            unsetenv("HOME");
    }
    // Copying is deleted so that only one object ever restores HOME.
    SettingsHome(const SettingsHome&) = delete;
    SettingsHome& operator=(const SettingsHome&) = delete;

  private:
    std::optional<std::string> previous_;
};

// A simulator on the test's own loopback address.
class EthernetTest : public ::testing::Test {
  protected:
    // With signing, a fresh key pair is made per start and kept in `keys`, whose public half the
    // tests pass to OpenSigned.
    void StartSimulator(const std::string& address, bool signing = false) {
        devsim::Options options;
        options.address = address;
        options.signing = signing;
        if (signing) {
            keys = devsim::GenerateKeyPair();
            options.privateKeyPem = keys.privatePem;
        }
        simulator = std::make_unique<devsim::Simulator>(options);
        std::string error;
        ASSERT_TRUE(simulator->Start(&error)) << error;
    }
    // Every slot is closed whatever happened, with results ignored, so a failed test leaves
    // nothing open for the next; the simulator stops only afterwards, so those closes still reach
    // it.
    void TearDown() override {
        for (int handle = 0; handle < QUORSR_MAX_DEVICES; ++handle)
            QUORSR_CloseDevice(handle);
        if (simulator)
            simulator->Stop();
    }

    // Members are destroyed in reverse order, so the simulator goes before the scratch directory.
    ScratchDirectory scratch;
    devsim::KeyPair keys;
    std::unique_ptr<devsim::Simulator> simulator;
};

// A plain open reads the whole identity into DevInfo, logs in once, holds two connections, and
// after close the handle is refused and both connections are gone.
TEST_F(EthernetTest, PlainOpenReadsIdentityAndCloseDisconnects) {
    const std::string address = FreeLoopbackAddress();
    StartSimulator(address);
    devsim::Identity identity;
    identity.serialNumber = 4410077;
    identity.model = 4410;
    identity.pcbRevision = 5;
    identity.firmwareRevision = 0x00030002;
    identity.channels = 8;
    identity.hvPolarity = 'N';
    identity.operatingMode = 2;
    identity.countingModeCode = 8;
    // The record's id, attribute and single range come back as hvInfo id 3, attribute 0x21,
    // vSetMax 1800 and rampMax 40.
    identity.hvChannels[0] = devsim::HVChannelRecord{3, 0x21, {{1800, 40}}};
    simulator->SetIdentity(identity);

    int handle = -1;
    ASSERT_EQ(Open(address, 2, "admin-pass", &handle), QUORSR_OK);
    // The first open of an empty table takes slot 0.
    EXPECT_EQ(handle, 0);
    DevInfo info{};
    ASSERT_EQ(QUORSR_GetDevInfo(handle, &info), QUORSR_OK);
    EXPECT_EQ(info.connected, 1);
    EXPECT_STREQ(info.address, address.c_str());
    EXPECT_EQ(info.serialNumber, 4410077u);
    EXPECT_EQ(info.model, 4410u);
    EXPECT_EQ(info.pcbRevision, 5u);
    EXPECT_EQ(info.firmwareRevision, 0x00030002u);
    EXPECT_EQ(info.channels, 8u);
    EXPECT_EQ(info.hvChannels, 1u);
    EXPECT_EQ(info.hvPolarity, 'N');
    EXPECT_EQ(info.operatingMode, 2u);
    // The library converts the counting-mode code: 8 set here reads back as 3.
    EXPECT_EQ(info.countingMode, 3u);
    EXPECT_EQ(info.hvInfo[0].id, 3u);
    EXPECT_EQ(info.hvInfo[0].rangeCount, 1u);
    EXPECT_EQ(info.hvInfo[0].attribute, 0x21u);
    EXPECT_EQ(info.hvInfo[0].vSetMax, 1800);
    EXPECT_EQ(info.hvInfo[0].rampMax, 40);

    const auto logins = simulator->Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].level, 2);
    EXPECT_EQ(logins[0].password, "admin-pass");
    EXPECT_EQ(logins[0].replyMode, -1);
    // An open device holds two connections to the simulator.
    EXPECT_TRUE(simulator->WaitForOpenConnections(2, 2s));

    // The identity is read in its order, all in plain requests without parameters.
    std::vector<uint16_t> codes;
    // Every identity request is kind 7 and ten bytes long: a header with no parameter. A signed
    // open uses kind 15 instead.
    for (const auto& request : simulator->Requests()) {
        codes.push_back(request.code);
        EXPECT_EQ(request.kind, 7);
        EXPECT_EQ(request.raw.size(), 10u);
    }
    // The order is checked exactly, so adding or reordering an identity request during open breaks
    // this line.
    EXPECT_EQ(codes, (std::vector<uint16_t>{35, 40, 38, 34, 36, 37, 39, 27, 5, 49}));

    EXPECT_EQ(QUORSR_CloseDevice(handle), QUORSR_OK);
    // After close, the handle is refused both for info and for a second close.
    EXPECT_EQ(QUORSR_GetDevInfo(handle, &info), QUORSR_ERR_INVALID_HANDLE);
    EXPECT_EQ(QUORSR_CloseDevice(handle), QUORSR_ERR_INVALID_HANDLE);
    EXPECT_TRUE(simulator->WaitForOpenConnections(0, 2s));
}

TEST_F(EthernetTest, LoginSendsTheScrambledPasswordForEachLevel) {
    const std::string address = FreeLoopbackAddress();
    StartSimulator(address);
    struct Case {
        int level;
        const char* given;
        const char* expected; // what the device decodes
        size_t scrambledLength;
        int result;
    };
    // Guest ignores the given password and sends "plonk". Scrambled lengths follow the password's:
    // 5 or 6 bytes give 8, and 7 or 9 give 12.
    const Case cases[] = {
        {0, "anything at all", "plonk", 8, QUORSR_OK}, // Guest uses the default password
        {1, "user-pass", "user-pass", 12, QUORSR_OK},
        {2, "wrong", "wrong", 8, QUORSR_ERR_LOGIN_REFUSED},
        {2, "wrong1", "wrong1", 8, QUORSR_ERR_LOGIN_REFUSED},
        {2, "wrong12", "wrong12", 12, QUORSR_ERR_LOGIN_REFUSED},
    };
    size_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        int handle = -1;
        // Refused logins are still recorded by the simulator, so `index` advances on every case.
        EXPECT_EQ(Open(address, c.level, c.given, &handle), c.result);
        const auto logins = simulator->Logins();
        ASSERT_EQ(logins.size(), index + 1);
        EXPECT_EQ(logins[index].level, c.level);
        EXPECT_EQ(logins[index].password, c.expected);
        EXPECT_EQ(logins[index].scrambled.size(), c.scrambledLength);
        ++index;
        if (c.result == QUORSR_OK) {
            EXPECT_EQ(QUORSR_CloseDevice(handle), QUORSR_OK);
        }
        // Whatever the outcome, nothing stays connected and the slot is free again.
        EXPECT_TRUE(simulator->WaitForOpenConnections(0, 2s));
        DevInfo info;
        // Slot 0 is the one each successful open here takes after the previous close, so it must
        // be free again.
        EXPECT_EQ(QUORSR_GetDevInfo(0, &info), QUORSR_ERR_INVALID_HANDLE);
    }
}

// The Guest password of the settings file fits the login's length byte or is refused, as a
// caller's password is: at 190 bytes its 256 scrambled bytes would go out with length byte 0.
TEST_F(EthernetTest, GuestPasswordOfTheSettingsFileIsBounded) {
    // The simulator expects the 189-byte Guest password, so the first case's login is accepted.
    const std::string address = FreeLoopbackAddress();
    const std::string fits(189, 'g'), tooLong(190, 'g');
    devsim::Options options;
    options.address = address;
    options.passwords[0] = fits;
    simulator = std::make_unique<devsim::Simulator>(options);
    ASSERT_TRUE(simulator->Start());
    // A prefix of the logged line; CountLines matches by substring.
    const std::string refused =
        "QUORSR_OpenDeviceSecure(): the default password in ~/.config/QUORSRZ4410.conf is longer";
    struct Case {
        const char* name;
        // A reference to `fits` or `tooLong`, both of which outlive the cases array.
        const std::string& defaultPassword;
        int level;
        const char* password;
        int result;
        size_t scrambledLength; // 0: no login sent
    };
    const Case cases[] = {
        {"189 bytes", fits, 0, "plonk", QUORSR_OK, 252},
        {"190 bytes", tooLong, 0, "plonk", QUORSR_ERR_INVALID_ARGUMENT, 0},
        {"190 bytes, not used above Guest", tooLong, 1, "user-pass", QUORSR_OK, 12},
        {"the caller's 190 bytes", fits, 1, tooLong.c_str(), QUORSR_ERR_INVALID_ARGUMENT, 0},
    };
    size_t logins = 0, refusals = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built inside the loop body, so each case writes its own settings file and HOME is
        // restored before the next case.
        SettingsHome home(scratch.path() / "home", "defaultPassword=" + c.defaultPassword + "\n");
        int handle = -1;
        EXPECT_EQ(Open(address, c.level, c.password, &handle), c.result);
        if (c.scrambledLength > 0) {
            const auto records = simulator->Logins();
            // `logins` is raised only for cases that send a login, so it tracks the simulator's
            // record count.
            ASSERT_EQ(records.size(), ++logins);
            EXPECT_EQ(records.back().scrambled.size(), c.scrambledLength);
            EXPECT_TRUE(records.back().accepted);
            EXPECT_EQ(QUORSR_CloseDevice(handle), QUORSR_OK);
        }
        // For a refused case the record count must not grow: nothing reached the device.
        EXPECT_EQ(simulator->Logins().size(), logins);
        // Only Guest refusals come from the settings file and log that line; the caller's long
        // password at level 1 is refused without it.
        refusals += c.result != QUORSR_OK && c.level == 0;
        EXPECT_EQ(CountLines("QUORSRLog.txt", refused), refusals);
        // Neither refusal may write the 190-byte password into the log.
        EXPECT_EQ(CountLines("QUORSRLog.txt", tooLong), 0u); // never the password itself
        EXPECT_TRUE(simulator->WaitForOpenConnections(0, 2s));
    }
}

// Each arrangement breaks one step of the open; the open must fail with its code, close every
// connection, and leave the handle invalid.
TEST_F(EthernetTest, FailedOpensFreeTheSlotAndCloseTheConnections) {
    const std::string address = FreeLoopbackAddress();
    StartSimulator(address);
    struct Case {
        const char* name;
        void (*arrange)(devsim::Simulator&);
        int result;
    };
    const Case cases[] = {
        {"plain acknowledgement 0", [](devsim::Simulator& s) { s.SetLoginAck(0); }, -28},
        {"two HV channels",
         [](devsim::Simulator& s) {
             devsim::Identity identity;
             identity.hvChannelCount = 2;
             identity.hvChannels.push_back(devsim::HVChannelRecord{});
             s.SetIdentity(identity);
         },
         -13},
        {"HV channel with two ranges",
         [](devsim::Simulator& s) {
             devsim::Identity identity;
             identity.hvChannels[0].ranges.push_back({1000, 10});
             s.SetIdentity(identity);
         },
         -13},
        {"model read fails",
         [](devsim::Simulator& s) {
             // Code 40 is the second identity request in the order checked above; the device
             // status -37 there ends the open with -32.
             s.InjectFault(devsim::Fault{devsim::FaultKind::Status, 40, 0, -37, 0});
         },
         -32},
        {"HV information cut short",
         [](devsim::Simulator& s) {
             // A body for code 49 that stops short of the HV information ends the open with -11.
             s.SetRawBody(49, Bytes({0, 0, 0, 0, 1, 0, 0, 0, 7}));
         },
         -11},
    };
    // The simulator is reset before each arrangement, so a fault from the previous case cannot
    // carry over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simulator->SetIdentity(devsim::Identity{});
        simulator->SetLoginAck(-1);
        simulator->ClearReply(49);
        c.arrange(*simulator);
        int handle = -1;
        EXPECT_EQ(Open(address, 2, "admin-pass", &handle), c.result);
        EXPECT_TRUE(simulator->WaitForOpenConnections(0, 2s));
        DevInfo info;
        EXPECT_EQ(QUORSR_GetDevInfo(handle, &info), QUORSR_ERR_INVALID_HANDLE);
    }
    // And a later open of the same address starts afresh.
    simulator->SetIdentity(devsim::Identity{});
    simulator->SetLoginAck(-1);
    simulator->ClearReply(49);
    int handle = -1;
    EXPECT_EQ(Open(address, 2, "admin-pass", &handle), QUORSR_OK);
    EXPECT_EQ(handle, 0);
    // Only the model-read case logs this line, and only once.
    EXPECT_EQ(
        CountLines("QUORSR_DevLog.txt", "QUORSR_GetInfoFromDevice(): error getting device model."),
        1u);
}

// An HV polarity of 'X' comes back as 'U'.
TEST_F(EthernetTest, PolarityOtherThanMNPIsUnknown) {
    const std::string address = FreeLoopbackAddress();
    StartSimulator(address);
    devsim::Identity identity;
    identity.hvPolarity = 'X';
    simulator->SetIdentity(identity);
    int handle = -1;
    ASSERT_EQ(Open(address, 1, "user-pass", &handle), QUORSR_OK);
    DevInfo info;
    ASSERT_EQ(QUORSR_GetDevInfo(handle, &info), QUORSR_OK);
    EXPECT_EQ(info.hvPolarity, 'U');
}

// Refusals for an address that is already open, an address nothing listens on, bad paths, and a
// full slot table.
TEST_F(EthernetTest, OpenRefusals) {
    const std::string address = FreeLoopbackAddress();
    const std::string nothingThere = FreeLoopbackAddress();
    StartSimulator(address);
    int handle = -1;
    ASSERT_EQ(Open(address, 2, "admin-pass", &handle), QUORSR_OK);
    int second = -1;
    // A second open of an address already open is refused while the first stays open.
    EXPECT_EQ(Open(address, 2, "admin-pass", &second), QUORSR_ERR_ALREADY_OPEN);

    // Nothing listens here: the open fails and a later attempt is made afresh.
    EXPECT_EQ(Open(nothingThere, 2, "admin-pass", &second), QUORSR_ERR_CONNECT);
    // The second attempt fails the same way, so the first failure kept no slot or connection.
    EXPECT_EQ(Open(nothingThere, 2, "admin-pass", &second), QUORSR_ERR_CONNECT);

    char noType[] = "usb:127.0.3.5";
    char onlyType[] = "eth";
    EXPECT_EQ(QUORSR_OpenDevice(noType, 2, nullptr, &second), QUORSR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(QUORSR_OpenDevice(onlyType, 2, nullptr, &second), QUORSR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(QUORSR_OpenDevice(nullptr, 2, nullptr, &second), QUORSR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(CountLines("QUORSRLog.txt", "HandleConnPath(): unknown device path."), 1u);
    EXPECT_EQ(
        CountLines("QUORSRLog.txt", "QUORSR_OpenDeviceSecure(): error handling connection path."),
        2u);

    // With every other slot taken, the 101st device finds none.
    for (int i = 1; i < QUORSR_MAX_DEVICES; ++i) {
        const int claimed =
            ClaimSlot(kConnectionEthernet, ("127.0.4." + std::to_string(i)).c_str());
        ASSERT_EQ(claimed, i);
        PublishSlot(claimed);
    }
    EXPECT_EQ(Open(FreeLoopbackAddress(), 2, "admin-pass", &second), QUORSR_ERR_NO_FREE_SLOT);
    // The claimed slots are freed again through SlotClose so that later tests start from an empty
    // table.
    for (int i = 1; i < QUORSR_MAX_DEVICES; ++i) {
        SlotClose close(i);
        close.Free();
    }
}

// One exchange on an open device's command connection, through the request layer.
struct CommandCase {
    const char* name;
    uint16_t code;
    uint32_t value;
    std::vector<uint8_t> side;
    std::vector<uint8_t> replyBody; // empty: the simulator's own answer
    int result;
    std::vector<uint8_t> parameter; // bytes the device receives after the header
    uint32_t valueAfter;
    std::vector<uint8_t> sideAfter;
};

// Writes go out big-endian, so 600 is sent as 0, 0, 2, 0x58 and 1500 as 0x05, 0xDC. Replies are
// read little-endian, so 0x58, 0x02, 0, 0 gives 600. Values too wide for their field are refused
// with -13 before anything is sent.
TEST_F(EthernetTest, CommandExchangeEncodesAndChecks) {
    const std::string address = FreeLoopbackAddress();
    StartSimulator(address);
    int handle = -1;
    ASSERT_EQ(Open(address, 2, "admin-pass", &handle), QUORSR_OK);
    std::vector<uint8_t> text30(30, 'n'), text31(31, 'n');
    // Status as two bytes, most significant first, then two zero bytes, then the value; for
    // example, status -37 gives 0xFF, 0xDB, 0, 0.
    auto body = [](std::vector<uint8_t> value, int status = 0) {
        std::vector<uint8_t> b = {static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status),
                                  0, 0};
        b.insert(b.end(), value.begin(), value.end());
        return b;
    };
    const CommandCase cases[] = {
        {"selector read", 23, 0, {'r'}, body(LE32(77)), 0, {0x72}, 77, {}},
        {"u32 write", 15, 600, {}, {}, 0, {0, 0, 2, 0x58}, 600, {}},
        {"u32 read", 14, 0, {}, body({0x58, 0x02, 0, 0}), 0, {}, 600, {}},
        {"u16 write", 8, 513, {}, {}, 0, {2, 1}, 513, {}},
        {"u8 write", 28, 2, {}, {}, 0, {2}, 2, {}},
        {"selector and u32", 22, 0x01020304, {'t'}, {}, 0, {'t', 1, 2, 3, 4}, 0x01020304, {}},
        {"channel text and u16", 18, 1500, {'3', 0}, {}, 0, {'3', 0, 0x05, 0xDC}, 1500, {}},
        {"u8 and channel text", 19, 1, {'1', '2'}, {}, 0, {1, '1', '2'}, 1, {}},
        {"clock text",
         12,
         0,
         {'2', '6', '1', '2', '1', '4', '1', '5', '3', '0', '0', '0', 0},
         {},
         0,
         {'2', '6', '1', '2', '1', '4', '1', '5', '3', '0', '0', '0', 0},
         0,
         {}},
        {"text", 60, 0, {'r', 'u', 'n', 0}, {}, 0, {'r', 'u', 'n'}, 0, {}},
        {"empty text sends no parameter", 60, 0, {0}, {}, 0, {}, 0, {}},
        {"u8 reply", 27, 0, {}, body({1}), 0, {}, 1, {}},
        {"u16 reply", 75, 0, {}, body({0x10, 0x27}), 0, {}, 10000, {}},
        {"status word and three bytes",
         54,
         0,
         {0, 0, 0},
         body({0x23, 0, 0, 0x88, 1, 0, 2}),
         0,
         {},
         0x88000023,
         {1, 0, 2}},
        {"text of 30 bytes", 93, 0, std::vector<uint8_t>(31, 0), body(text30), 0, {}, 0, text30},
        {"text of 31 bytes", 93, 0, std::vector<uint8_t>(32, 0), body(text31), -11, {}, 0, {}},
        {"u8 reply without its byte", 92, 1, {}, body({}), -11, {1}, 1, {}},
        {"body shorter than the status", 14, 0, {}, {0, 0, 0}, -11, {}, 0, {}},
        {"device status -37", 14, 0, {}, body({}, -37), -32, {}, 0, {}},
        // Start and stop end with the reply received, whatever its status, code or body: the
        // caller asks the device's status for what it does.
        {"start refused during an acquisition", 0, 0, {}, body({}, -6), 0, {}, 0, {}},
        {"stop with nothing running", 1, 0, {}, body({}, -27), 0, {}, 0, {}},
        {"start answered with a value", 0, 0, {}, body({1, 2, 3, 4}), 0, {}, 0, {}},
        {"start taken", 0, 0, {}, body({}), 0, {}, 0, {}},
        {"u16 value too wide", 8, 70000, {}, {}, -13, {}, 70000, {}},
        {"u8 value too wide", 28, 256, {}, {}, -13, {}, 256, {}},
    };
    // SlotUse yields the open handle's record; ASSERT_TRUE checks that the handle was found.
    SlotUse slot(handle);
    ASSERT_TRUE(slot);
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        simulator->ClearRequests();
        // An empty replyBody clears any planted body so the simulator answers on its own; requests
        // are cleared per case so requests[0] belongs to this case.
        if (c.replyBody.empty())
            simulator->ClearReply(c.code);
        else
            simulator->SetRawBody(c.code, c.replyBody);
        uint32_t value = c.value;
        std::vector<uint8_t> side = c.side;
        EXPECT_EQ(
            QUORSR_EthSendCommand(*slot, c.code, &value, side.empty() ? nullptr : side.data()),
            c.result);
        const auto requests = simulator->Requests();
        if (c.result == -13) { // refused before anything is sent
            EXPECT_TRUE(requests.empty());
            continue;
        }
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].code, c.code);
        EXPECT_EQ(requests[0].parameter, c.parameter);
        EXPECT_EQ(requests[0].parameterCount, c.parameter.empty() ? 0 : 1);
        // Ten header bytes plus the parameter bytes.
        EXPECT_EQ(requests[0].raw.size(), 10 + c.parameter.size());
        if (c.result == QUORSR_OK) {
            EXPECT_EQ(value, c.valueAfter);
            if (!c.sideAfter.empty()) {
                EXPECT_EQ(std::vector<uint8_t>(side.begin(), side.begin() + c.sideAfter.size()),
                          c.sideAfter);
            }
        }
        // Only the 30-byte text succeeds for code 93; side[30] must still hold the zero it started
        // with.
        if (c.code == 93 && c.result == QUORSR_OK) {
            EXPECT_EQ(side[30], 0); // no terminator written past the text
        }
    }
    // The four failures above; start and stop answered in any way are none.
    EXPECT_EQ(CountLines("QUORSR_DevLog.txt",
                         "QUORSR_EthSendCommand(): error getting reply from device."),
              4u);
}

// Distribution, final-count and measurement replies fill the caller's arrays up to their sizes; a
// reply with more entries is refused with QUORSR_ERR_VALUE_RANGE.
TEST_F(EthernetTest, MeasurementRepliesAndTheirLimits) {
    const std::string address = FreeLoopbackAddress();
    StartSimulator(address);
    int handle = -1;
    ASSERT_EQ(Open(address, 2, "admin-pass", &handle), QUORSR_OK);
    SlotUse slot(handle);
    ASSERT_TRUE(slot);

    // After the four status bytes come a two-byte bin count, least significant first, then 2 ×
    // bins little-endian words numbered 0 onward, so the second distribution starts at `bins`: 512
    // for a 512-bin reply.
    auto distributions = [](uint32_t bins) {
        std::vector<uint8_t> b = {
            0, 0, 0, 0, static_cast<uint8_t>(bins), static_cast<uint8_t>(bins >> 8)};
        for (uint32_t i = 0; i < 2 * bins; ++i) {
            auto v = LE32(i);
            b.insert(b.end(), v.begin(), v.end());
        }
        return b;
    };
    std::vector<uint32_t> first(512), second(512);
    uint16_t bins = 0;
    MeasurementOutputs outputs;
    outputs.binCount = &bins;
    outputs.firstDistribution = first.data();
    outputs.secondDistribution = second.data();
    simulator->SetRawBody(13, distributions(512));
    ASSERT_EQ(QUORSR_EthSendMCommand(*slot, 13, 0, outputs), QUORSR_OK);
    EXPECT_EQ(bins, 512);
    EXPECT_EQ(first[511], 511u);
    EXPECT_EQ(second[0], 512u);
    simulator->SetRawBody(13, distributions(513));
    // 513 bins would overrun the 512-entry arrays the outputs point to.
    EXPECT_EQ(QUORSR_EthSendMCommand(*slot, 13, 0, outputs), QUORSR_ERR_VALUE_RANGE);

    // After the status come `count` eight-byte records, whose first byte is i + 1; eight records
    // fill finalCounts, so entry 7 is 8, and a ninth is refused.
    auto finals = [](int count) {
        std::vector<uint8_t> b = {0, 0, 0, 0};
        for (int i = 0; i < count; ++i)
            for (int k = 0; k < 8; ++k)
                b.push_back(static_cast<uint8_t>(k == 0 ? i + 1 : 0));
        return b;
    };
    uint64_t finalCounts[8] = {};
    MeasurementOutputs finalOutputs;
    finalOutputs.finalCounts = finalCounts;
    simulator->SetRawBody(110, finals(8));
    ASSERT_EQ(QUORSR_EthSendMCommand(*slot, 110, 0, finalOutputs), QUORSR_OK);
    EXPECT_EQ(finalCounts[7], 8u);
    simulator->SetRawBody(110, finals(9));
    EXPECT_EQ(QUORSR_EthSendMCommand(*slot, 110, 0, finalOutputs), QUORSR_ERR_VALUE_RANGE);

    // Measurement data cut after two values keeps those two.
    std::vector<uint8_t> cut = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3};
    simulator->SetRawBody(3, cut);
    uint64_t values[4] = {9, 9, 9, 9};
    MeasurementOutputs data;
    for (int i = 0; i < 4; ++i)
        data.values[i] = &values[i];
    EXPECT_EQ(QUORSR_EthSendMCommand(*slot, 3, 0, data), QUORSR_ERR_REPLY_SIZE);
    EXPECT_EQ(values[0], 1u);
    EXPECT_EQ(values[1], 2u);
    EXPECT_EQ(values[2], 9u);

    // The channel total carries its channel as a one-byte parameter.
    simulator->ClearRequests();
    uint64_t total = 0;
    MeasurementOutputs channelTotal;
    channelTotal.total = &total;
    // Code 6 sends the second argument, 5, as its single parameter byte; the eight-byte reply
    // value 42 becomes the total.
    simulator->SetRawBody(6, Bytes({0, 0, 0, 0, 42, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(QUORSR_EthSendMCommand(*slot, 6, 5, channelTotal), QUORSR_OK);
    EXPECT_EQ(total, 42u);
    EXPECT_EQ(simulator->Requests().back().parameter, Bytes({5}));
}

// Signed replies carry a counter: an equal counter is accepted without moving it, a lower one is
// refused, and a bad signature or a plain reply counts as no reply. None of these desynchronizes
// the connection.
TEST_F(EthernetTest, SignedRepliesAreVerifiedAndCounted) {
    const std::string address = FreeLoopbackAddress();
    StartSimulator(address, true);
    int handle = -1;
    ASSERT_EQ(OpenSigned(address, keys.publicPem, &handle), QUORSR_OK);
    const auto logins = simulator->Logins();
    ASSERT_EQ(logins.size(), 1u);
    // A signed open logs in with reply mode 0, and every request, the identity reads included, is
    // kind 15.
    EXPECT_EQ(logins[0].replyMode, 0);
    for (const auto& request : simulator->Requests())
        EXPECT_EQ(request.kind, 15);

    SlotUse slot(handle);
    ASSERT_TRUE(slot);
    simulator->SetRawBody(14, Bytes({0, 0, 0, 0, 1, 0, 0, 0}));
    uint32_t value = 0;
    ASSERT_EQ(QUORSR_EthSendCommand(*slot, 14, &value, nullptr), QUORSR_OK);
    const uint64_t counter = slot->lastCounter;
    // The login and identity replies have already advanced the counter past 1.
    EXPECT_GT(counter, 1u);

    simulator->InjectFault(devsim::Fault{devsim::FaultKind::EqualCounter});
    EXPECT_EQ(QUORSR_EthSendCommand(*slot, 14, &value, nullptr), QUORSR_OK);
    EXPECT_EQ(slot->lastCounter, counter);
    simulator->InjectFault(devsim::Fault{devsim::FaultKind::LowerCounter});
    EXPECT_EQ(QUORSR_EthSendCommand(*slot, 14, &value, nullptr), QUORSR_ERR_WRONG_REPLY);
    EXPECT_EQ(slot->lastCounter, counter);
    simulator->InjectFault(devsim::Fault{devsim::FaultKind::BadSignature});
    EXPECT_EQ(QUORSR_EthSendCommand(*slot, 14, &value, nullptr), QUORSR_ERR_NO_REPLY);
    simulator->InjectFault(devsim::Fault{devsim::FaultKind::PlainInsteadOfSigned});
    EXPECT_EQ(QUORSR_EthSendCommand(*slot, 14, &value, nullptr), QUORSR_ERR_NO_REPLY);
    // Refused replies arrived whole: the connection is still in step.
    EXPECT_EQ(QUORSR_EthSendCommand(*slot, 14, &value, nullptr), QUORSR_OK);
    EXPECT_GT(slot->lastCounter, counter);
}

TEST_F(EthernetTest, SignedLoginRefusals) {
    const std::string address = FreeLoopbackAddress();
    StartSimulator(address, true);
    int handle = -1;
    // Another device's key verifies nothing.
    const devsim::KeyPair other = devsim::GenerateKeyPair();
    // A public key from another pair fails the open as no reply, and both connections are closed.
    EXPECT_EQ(OpenSigned(address, other.publicPem, &handle), QUORSR_ERR_NO_REPLY);
    EXPECT_TRUE(simulator->WaitForOpenConnections(0, 2s));
    simulator->SetLoginAck(0);
    EXPECT_EQ(OpenSigned(address, keys.publicPem, &handle), QUORSR_ERR_LOGIN_REFUSED);
    simulator->SetLoginAck(-1);
    // Code 35 is the first identity request in the order checked earlier, so a bad signature there
    // fails the open after login.
    simulator->InjectFault(devsim::Fault{devsim::FaultKind::BadSignature, 35});
    EXPECT_EQ(OpenSigned(address, keys.publicPem, &handle), QUORSR_ERR_NO_REPLY);
    EXPECT_TRUE(simulator->WaitForOpenConnections(0, 2s));
    // A signed open needs the key.
    std::string path = Path(address);
    char password[] = "admin-pass";
    // A null key is refused before anything is sent.
    EXPECT_EQ(QUORSR_OpenDeviceSecure(path.data(), 2, password, 0, nullptr, &handle),
              QUORSR_ERR_INVALID_ARGUMENT);
    // After all these refusals, a correct signed open still succeeds.
    ASSERT_EQ(OpenSigned(address, keys.publicPem, &handle), QUORSR_OK);
}

// Slow and delayed replies are accepted, and a reply to the wrong code fails only its own
// exchange. A reply later than the time-out closes the connection.
TEST_F(EthernetTest, ConnectionFaults) {
    const std::string address = FreeLoopbackAddress();
    StartSimulator(address);
    int handle = -1;
    ASSERT_EQ(Open(address, 2, "admin-pass", &handle), QUORSR_OK);
    SlotUse slot(handle);
    ASSERT_TRUE(slot);
    uint32_t value = 0;
    // A reply that trickles in, and one delayed 300 ms, both still succeed.
    simulator->InjectFault(devsim::Fault{devsim::FaultKind::Trickle});
    EXPECT_EQ(QUORSR_EthSendCommand(*slot, 14, &value, nullptr), QUORSR_OK);
    simulator->InjectFault(devsim::Fault{devsim::FaultKind::Delay, devsim::kAnyCode, 300});
    EXPECT_EQ(QUORSR_EthSendCommand(*slot, 14, &value, nullptr), QUORSR_OK);
    simulator->InjectFault(devsim::Fault{devsim::FaultKind::WrongCode});
    EXPECT_EQ(QUORSR_EthSendCommand(*slot, 14, &value, nullptr), QUORSR_ERR_WRONG_REPLY);
    // The exchange after a wrong-code reply succeeds, so that refusal left the connection usable.
    EXPECT_EQ(QUORSR_EthSendCommand(*slot, 14, &value, nullptr), QUORSR_OK);

    // A reply that never comes within the reply time-out: the call gives up at the time-out,
    // before the reply, and the connection with it, so that the late reply can never answer a
    // later request. The reply comes at four times the time-out, scaled as every bound is: a
    // call that waited for it is told from one that gave up by three time-outs, and nothing
    // waits for that reply.
    const int replyAfterMs = ScaledMs(4 * kReplyTimeoutMs);
    simulator->InjectFault(devsim::Fault{devsim::FaultKind::Delay, devsim::kAnyCode, replyAfterMs});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QUORSR_EthSendCommand(*slot, 14, &value, nullptr), QUORSR_ERR_NO_REPLY);
    const auto took = std::chrono::steady_clock::now() - start;
    // The library waits in whole milliseconds: it gives up within one of its deadline.
    EXPECT_GE(took, std::chrono::milliseconds(kReplyTimeoutMs - 1));
    EXPECT_LT(took, std::chrono::milliseconds(replyAfterMs));
    // Giving up closed the connection, so the next request fails to send instead of picking up the
    // late reply.
    EXPECT_EQ(QUORSR_EthSendCommand(*slot, 14, &value, nullptr), QUORSR_ERR_SEND);
}

// A stray reply (a copy of one already taken) never answers a later request: the value read is
// the device's current one, and a stray costs at most the exchange it lands in. Copies of signed
// replies carry the counter already accepted.
TEST_F(EthernetTest, StrayRepliesNeverAnswerALaterRequest) {
    // Each iteration replaces the simulator with a new one on a new address.
    for (const bool signing : {false, true}) {
        SCOPED_TRACE(signing ? "signed" : "plain");
        const std::string address = FreeLoopbackAddress();
        StartSimulator(address, signing);
        int handle = -1;
        ASSERT_EQ(signing ? OpenSigned(address, keys.publicPem, &handle)
                          : Open(address, 2, "admin-pass", &handle),
                  QUORSR_OK);
        // The log persists between iterations, so only the lines added after this point are
        // counted.
        const size_t droppedBefore = CountLines("QUORSR_DevLog.txt", "Exchange(): dropped");
        {
            SlotUse slot(handle);
            ASSERT_TRUE(slot);
            uint32_t value = 0;
            uint64_t counter = slot->lastCounter;
            // Zeroes `value` before each read and checks that the reply counter never goes back.
            auto read = [&](uint16_t code) {
                value = 0;
                const int result = QUORSR_EthSendCommand(*slot, code, &value, nullptr);
                EXPECT_GE(slot->lastCounter, counter) << "counter went back";
                counter = slot->lastCounter;
                return result;
            };
            // Sets the value the device returns for code 14, least significant byte first.
            auto deviceHolds = [&](uint32_t time) { simulator->SetReply(14, LE32(time)); };

            // A duplicate waits on the connection until the next request, which drops it.
            deviceHolds(0x12345);
            simulator->InjectFault(devsim::Fault{devsim::FaultKind::Duplicate, 14});
            ASSERT_EQ(read(14), QUORSR_OK);
            EXPECT_EQ(value, 0x12345u);
            deviceHolds(0x7777);
            ASSERT_EQ(read(14), QUORSR_OK);
            EXPECT_EQ(value, 0x7777u);
            simulator->InjectFault(devsim::Fault{devsim::FaultKind::Duplicate, 14});
            ASSERT_EQ(read(14), QUORSR_OK);
            ASSERT_EQ(read(36), QUORSR_OK);
            EXPECT_EQ(value, 8u); // channels, not the measurement time

            // A late copy lands in the next exchange: a reply to another code fails that one
            // exchange, and the reply it displaced is dropped before the request after it.
            deviceHolds(0x12345);
            simulator->InjectFault(devsim::Fault{devsim::FaultKind::Late, 14});
            ASSERT_EQ(read(14), QUORSR_OK);
            EXPECT_EQ(value, 0x12345u);
            deviceHolds(0x7777);
            EXPECT_EQ(read(36), QUORSR_ERR_WRONG_REPLY);
            ASSERT_EQ(read(14), QUORSR_OK);
            EXPECT_EQ(value, 0x7777u);
            ASSERT_EQ(read(36), QUORSR_OK);
            EXPECT_EQ(value, 8u);
        }
        // The two copies and the displaced reply, one line each.
        EXPECT_EQ(CountLines("QUORSR_DevLog.txt", "Exchange(): dropped") - droppedBefore, 3u);
        EXPECT_EQ(QUORSR_CloseDevice(handle), QUORSR_OK);
    }
}

// A packet that breaks off, or one with an oversized body, fails as no reply and closes the
// connection; the handle itself stays open until CloseDevice.
TEST_F(EthernetTest, BrokenPacketsBreakTheConnection) {
    const std::string address = FreeLoopbackAddress();
    struct Case {
        const char* name;
        devsim::FaultKind fault;
    };
    const Case cases[] = {{"dropped mid-packet", devsim::FaultKind::DropMidPacket},
                          {"oversized", devsim::FaultKind::OversizedBody}};
    StartSimulator(address);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int handle = -1;
        ASSERT_EQ(Open(address, 2, "admin-pass", &handle), QUORSR_OK);
        {
            SlotUse slot(handle);
            uint32_t value = 0;
            simulator->InjectFault(devsim::Fault{c.fault});
            EXPECT_EQ(QUORSR_EthSendCommand(*slot, 14, &value, nullptr), QUORSR_ERR_NO_REPLY);
            // The connection is gone, so the next request fails to send.
            EXPECT_EQ(QUORSR_EthSendCommand(*slot, 14, &value, nullptr), QUORSR_ERR_SEND);
        }
        EXPECT_EQ(QUORSR_CloseDevice(handle), QUORSR_OK);
    }
}

} // namespace
