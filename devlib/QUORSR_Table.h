// The library's table of open devices and the rules by which a handle may be used.
//
// A slot goes through: free -> claimed (an open fills it; handle not usable yet) -> ready
// (calls may use it, several threads at once) -> closing (new calls refused; the close waits
// for calls in progress) -> free. A close can therefore never free what another thread's call
// is still using.
#pragma once

#include "QUORSRZ4410.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

struct c_socket;
struct SerialPort;

inline constexpr uint32_t kConnectionEthernet = QUORSR_CONNECTION_ETHERNET;
inline constexpr uint32_t kConnectionSerial = QUORSR_CONNECTION_SERIAL;
inline constexpr uint32_t kModelBeforeReport = 123;
inline constexpr uint32_t kSerialNumberBeforeReport = 1;
inline constexpr uint32_t kOperatingModeBeforeReport = 3;

// One open device. The fields from inUse to countingMode are the identity handed out as DevInfo.
struct DeviceSlot {
    int32_t inUse;
    uint32_t connectionType;
    char address[QUORSR_ADDRESS_SIZE];
    uint32_t model;
    uint32_t pcbRevision;
    uint32_t channels;
    uint32_t hvChannels;
    uint32_t hvPolarity;
    uint32_t serialNumber;
    uint32_t firmwareRevision;
    uint32_t operatingMode;
    uint32_t countingMode;
    HVChannelInfo hvInfo;
    c_socket* commandSocket;
    c_socket* dataSocket;
    SerialPort* serialHandle;
    int32_t plainReplies;
    char* publicKeyText;
    uint64_t lastCounter;     // highest reply counter accepted on the command connection
    uint64_t dataLastCounter; // the same on the data connection, which counts on its own
};

// Identity fields that one thread's commands may rewrite while another thread reads them (the
// reader thread's data reads test the operating mode) go through these.
inline uint32_t LoadShared(uint32_t& field) {
    return std::atomic_ref<uint32_t>(field).load(std::memory_order_relaxed);
}
inline void StoreShared(uint32_t& field, uint32_t value) {
    std::atomic_ref<uint32_t>(field).store(value, std::memory_order_relaxed);
}

// Takes the lowest free slot for an open of `address` over `connectionType` and fills in the
// identity a device has until it reports its own. Returns the handle, -19 when an open slot of
// the same connection type already holds the address, or -20 when every slot is taken.
int ClaimSlot(uint32_t connectionType, const char* address);
// The claimed slot, for the open that claimed it and for nobody else.
DeviceSlot& ClaimedSlot(int handle);
// The open succeeded: from now on calls may use the handle.
void PublishSlot(int handle);
// The open failed: the claimed slot becomes free again, with nothing of this device kept.
void ReleaseClaimedSlot(int handle);

// True for 0 to 99.
bool HandleInRange(int handle);

// One call's use of a ready slot. Several may exist at once on one slot, from several threads.
class SlotUse {
  public:
    explicit SlotUse(int handle);
    SlotUse(const SlotUse&) = delete;
    SlotUse& operator=(const SlotUse&) = delete;

    explicit operator bool() const { return slot_ != nullptr; }
    DeviceSlot& operator*() const { return *slot_; }
    DeviceSlot* operator->() const { return slot_; }

  private:
    std::shared_lock<std::shared_mutex> lock_;
    DeviceSlot* slot_ = nullptr;
};

// Sole use of a ready slot for closing it: refuses new calls, waits for those in progress.
// The closer releases the slot's connections, then calls Free().
class SlotClose {
  public:
    explicit SlotClose(int handle);
    SlotClose(const SlotClose&) = delete;
    SlotClose& operator=(const SlotClose&) = delete;

    explicit operator bool() const { return slot_ != nullptr; }
    DeviceSlot& operator*() const { return *slot_; }
    DeviceSlot* operator->() const { return slot_; }
    // Clears the slot (key text freed, counter reset, identity gone) and makes it free.
    void Free();

  private:
    int handle_ = -1;
    std::unique_lock<std::shared_mutex> lock_;
    DeviceSlot* slot_ = nullptr;
};
