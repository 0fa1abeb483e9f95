// The device library's frame: status translation, device table, handle checks and logs.
#include "QUORSRZ4410.h"
#include "QUORSR_Status.h"
#include "QUORSR_Table.h"
#include "support/scratchdirectory.h"
#include "utility/QUORUtility.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Walks every int16 value. Listed statuses must map as the table says and every other status must
// map to -1. ASSERT stops at the first mismatch and prints the offending status.
TEST(DeviceStatus, EveryStatusMapsByTheTable) {
    const std::map<int, int> table = {{0, 0},     {-6, -26},  {-7, -29},  {-8, -30},  {-12, -12},
                                      {-19, -9},  {-21, -10}, {-22, -11}, {-24, -24}, {-26, -6},
                                      {-27, -25}, {-28, -12}, {-30, -27}, {-36, -37}, {-37, -32},
                                      {-38, -33}, {-39, -34}, {-40, -35}, {-41, -36}};
    // The counter is an int, so the loop can reach 32767 and stop without overflowing; the value
    // is narrowed to int16 only for the call.
    for (int status = -32768; status <= 32767; ++status) {
        const auto entry = table.find(status);
        const int expected = entry == table.end() ? -1 : entry->second;
        ASSERT_EQ(MapDeviceStatus(static_cast<int16_t>(status)), expected) << status;
    }
}

// Casting 0xFFDB to int16 gives -37, which the table maps to -32. 0xFFFA becomes -6, which maps to
// -26. 5 is not in the table, so it maps to -1.
TEST(DeviceStatus, RawReplyWords) {
    // The status arrives as an unsigned 16-bit word.
    EXPECT_EQ(MapDeviceStatus(static_cast<int16_t>(0xFFDB)), -32);
    EXPECT_EQ(MapDeviceStatus(static_cast<int16_t>(0xFFFA)), -26);
    EXPECT_EQ(MapDeviceStatus(static_cast<int16_t>(0x0005)), -1);
}

// Returns an empty vector when the file does not exist, because the first getline fails at once.
std::vector<std::string> ReadLines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

bool EndsWith(const std::string& text, const std::string& tail) {
    // Checking the sizes first keeps the subtraction from wrapping when the tail is longer than
    // the text.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Each test runs in a fresh working directory, where the library writes its logs.
class DeviceFrame : public ::testing::Test {
  protected:
    void TearDown() override {
        // Closes every handle the fixture opened, including ones a test has already closed. Close
        // frees a slot only when its SlotClose tests true.
        for (int handle : opened)
            Close(handle);
    }

    // Stands in for an open: claims a slot, fills in what the device would report, publishes it.
    int Open(const char* address, uint32_t connectionType = kConnectionEthernet) {
        const int handle = ClaimSlot(connectionType, address);
        // Negative results from ClaimSlot are errors and are passed back unchanged, without
        // recording a handle.
        if (handle < 0)
            return handle;
        DeviceSlot& slot = ClaimedSlot(handle);
        slot.pcbRevision = 4;
        slot.channels = 8;
        slot.hvChannels = 1;
        slot.hvPolarity = 'P';
        slot.serialNumber = 4410;
        slot.firmwareRevision = 0x0203;
        slot.operatingMode = 1;
        slot.countingMode = 2;
        slot.hvInfo = HVChannelInfo{7, 1, 0x21, 2000, 50};
        slot.plainReplies = 0;
        // The 32 zeroed bytes hold "key text" along with its terminator.
        slot.publicKeyText = static_cast<char*>(c_calloc(32, 1));
        std::strcpy(slot.publicKeyText, "key text");
        slot.lastCounter = 99;
        // The slot is published only after every field is filled in. An unpublished claim is
        // refused as an invalid handle, as the FreedSlot test shows.
        PublishSlot(handle);
        opened.push_back(handle);
        return handle;
    }
    static void Close(int handle) {
        SlotClose close(handle);
        if (close)
            close.Free();
    }

    ScratchDirectory scratch;
    std::vector<int> opened;
};

TEST_F(DeviceFrame, InvalidHandlesAreRefusedWithoutTouchingMemory) {
    const int closedHandle = Open("127.0.1.1");
    Close(closedHandle);
    // Handle 5 is never opened in this test, and closedHandle has just been freed. Filling the
    // outputs with 0xAB shows whether a refused call wrote to them.
    for (int handle : {-1, 100, 5, closedHandle}) {
        SCOPED_TRACE(handle);
        DevInfo info;
        std::memset(&info, 0xAB, sizeof info);
        DevInfo untouched = info;
        EXPECT_EQ(QUORSR_GetDevInfo(handle, &info), QUORSR_ERR_INVALID_HANDLE);
        EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);
        HVChannelInfo hv;
        std::memset(&hv, 0xAB, sizeof hv);
        EXPECT_EQ(QUORSR_GetHVInfo(handle, &hv), QUORSR_ERR_INVALID_HANDLE);
        EXPECT_EQ(hv.id, 0xABABABABu);
    }
    const auto lines = ReadLines("QUORSRLog.txt");
    // Each of the four handles logs one line per failed call, which gives eight lines. The first
    // two lines come from the handle -1.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_TRUE(EndsWith(lines[0], "QUORSR_GetDevInfo(): invalid handle.")) << lines[0];
    EXPECT_TRUE(EndsWith(lines[1], "QUORSR_GetHVInfo(): invalid handle.")) << lines[1];
    EXPECT_NE(lines[0].find("[QUORSR] level 1 line "), std::string::npos) << lines[0];
    // Invalid-handle errors go only to QUORSRLog.txt; neither of the other two logs is created.
    EXPECT_FALSE(fs::exists("QUORSR_DevLog.txt"));
    EXPECT_FALSE(fs::exists("QUORSR_Serial.txt"));
}

TEST_F(DeviceFrame, DevInfoCopiesTheCachedIdentity) {
    const int handle = Open("127.0.0.20");
    // The first open in a fresh fixture takes the lowest slot, which is 0.
    ASSERT_EQ(handle, 0);
    DevInfo info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(QUORSR_GetDevInfo(handle, &info), QUORSR_OK);
    EXPECT_EQ(info.connected, 1);
    EXPECT_EQ(info.connectionType, 0u);
    EXPECT_STREQ(info.address, "127.0.0.20");
    EXPECT_EQ(info.model, 123u); // until the device reports its own
    EXPECT_EQ(info.pcbRevision, 4u);
    EXPECT_EQ(info.channels, 8u);
    EXPECT_EQ(info.hvChannels, 1u);
    EXPECT_EQ(info.hvPolarity, 'P');
    EXPECT_EQ(info.serialNumber, 4410u);
    EXPECT_EQ(info.firmwareRevision, 0x0203u);
    EXPECT_EQ(info.operatingMode, 1u);
    EXPECT_EQ(info.countingMode, 2u);
    EXPECT_EQ(info.hvInfo[0].id, 7u);
    EXPECT_EQ(info.hvInfo[0].rangeCount, 1u);
    EXPECT_EQ(info.hvInfo[0].attribute, 0x21u);
    EXPECT_EQ(info.hvInfo[0].vSetMax, 2000);
    EXPECT_EQ(info.hvInfo[0].rampMax, 50);
    // A successful call writes nothing, so the log file appears only after the nullptr call below.
    EXPECT_FALSE(fs::exists("QUORSRLog.txt"));

    EXPECT_EQ(QUORSR_GetDevInfo(handle, nullptr), QUORSR_ERR_INVALID_ARGUMENT);
    const auto lines = ReadLines("QUORSRLog.txt");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(EndsWith(lines[0], "QUORSR_GetDevInfo(): invalid struct, cannot get device info"));
}

TEST_F(DeviceFrame, HVInfoRangeValuesOnlyWithOneRange) {
    const int handle = Open("127.0.1.2");
    {
        SlotUse slot(handle);
        slot->hvInfo = HVChannelInfo{3, 0, 0x10, 1500, 20};
    }
    // The caller's rangeCount of 9 and limits of -1 act as sentinels. With a rangeCount of 0 in
    // the slot, id, rangeCount and attribute are copied, but the limits keep the caller's -1.
    HVChannelInfo hv{0, 9, 0, -1, -1};
    ASSERT_EQ(QUORSR_GetHVInfo(handle, &hv), QUORSR_OK);
    EXPECT_EQ(hv.id, 3u);
    EXPECT_EQ(hv.rangeCount, 0u);
    EXPECT_EQ(hv.attribute, 0x10u);
    EXPECT_EQ(hv.vSetMax, -1);
    EXPECT_EQ(hv.rampMax, -1);
    {
        SlotUse slot(handle);
        // With no HV channels the call still returns OK but leaves the struct alone, so id stays
        // 0xAA.
        slot->hvChannels = 0;
    }
    HVChannelInfo none{0xAAu, 0, 0, 0, 0};
    ASSERT_EQ(QUORSR_GetHVInfo(handle, &none), QUORSR_OK);
    EXPECT_EQ(none.id, 0xAAu);
    EXPECT_EQ(QUORSR_GetHVInfo(handle, nullptr), QUORSR_ERR_INVALID_ARGUMENT);
}

TEST_F(DeviceFrame, ClaimsTakeTheLowestFreeSlotAndRefuseDuplicates) {
    EXPECT_EQ(Open("127.0.1.1"), 0);
    EXPECT_EQ(Open("127.0.1.2"), 1);
    EXPECT_EQ(Open("127.0.1.3"), 2);
    // A duplicate is a match on both transport and address text; the same address over Ethernet is
    // refused.
    EXPECT_EQ(ClaimSlot(kConnectionEthernet, "127.0.1.2"), QUORSR_ERR_ALREADY_OPEN);
    // The same text over the other transport is another device.
    EXPECT_EQ(Open("127.0.1.2", kConnectionSerial), 3);

    Close(1);
    // Closing slot 1 frees the lowest index, so the next open reuses it ahead of slot 4.
    EXPECT_EQ(Open("127.0.1.9"), 1);

    // Fills slots 4 through QUORSR_MAX_DEVICES - 1, which leaves no free slot for the final claim.
    for (int i = 4; i < QUORSR_MAX_DEVICES; ++i)
        ASSERT_EQ(Open(("127.0.2." + std::to_string(i)).c_str()), i);
    EXPECT_EQ(ClaimSlot(kConnectionEthernet, "127.0.3.1"), QUORSR_ERR_NO_FREE_SLOT);
}

TEST_F(DeviceFrame, FreedSlotKeepsNothingOfItsDevice) {
    const int handle = Open("127.0.1.1");
    Close(handle);
    // The reclaimed slot shows the claim defaults (model 123, serial 1, operating mode 3), not the
    // previous device's 4410, 8 channels or key text.
    const int again = ClaimSlot(kConnectionSerial, "/dev/ttyS0");
    ASSERT_EQ(again, handle);
    const DeviceSlot& slot = ClaimedSlot(again);
    EXPECT_EQ(slot.inUse, 1);
    EXPECT_EQ(slot.connectionType, kConnectionSerial);
    EXPECT_STREQ(slot.address, "/dev/ttyS0");
    EXPECT_EQ(slot.model, 123u);
    EXPECT_EQ(slot.serialNumber, 1u);
    EXPECT_EQ(slot.operatingMode, 3u);
    EXPECT_EQ(slot.channels, 0u);
    EXPECT_EQ(slot.hvChannels, 0u);
    EXPECT_EQ(slot.publicKeyText, nullptr);
    EXPECT_EQ(slot.lastCounter, 0u);
    // Not usable until published.
    DevInfo info;
    EXPECT_EQ(QUORSR_GetDevInfo(again, &info), QUORSR_ERR_INVALID_HANDLE);
    // Releasing an unpublished claim frees its index again, so the next claim gets the same
    // handle.
    ReleaseClaimedSlot(again);
    EXPECT_EQ(ClaimSlot(kConnectionEthernet, "127.0.1.5"), handle);
    ReleaseClaimedSlot(handle);
}

} // namespace
