#include "QUORSR_Table.h"

#include "utility/QUORUtility.h"

#include <atomic>
#include <cstring>

namespace {

struct TableEntry {
    DeviceSlot slot;
    // Shared by every call on the slot, exclusive for its close.
    std::shared_mutex lifetime;
    // Set once an open has filled the slot; cleared by the close.
    std::atomic<bool> ready{false};
    // Set when a close begins, so that new calls are refused while it waits for the others.
    std::atomic<bool> closing{false};
};

// Static storage: the whole table is zeroed, every slot free, when the library is loaded.
TableEntry deviceTable[QUORSR_MAX_DEVICES];
// Guards which slots are taken and their addresses (claims and frees of slots).
std::mutex tableMutex;

void ClearSlot(DeviceSlot& slot) {
    c_free(slot.publicKeyText);
    slot = DeviceSlot{};
}

bool SameAddress(const DeviceSlot& slot, uint32_t connectionType, const char* address) {
    return slot.inUse != 0 && slot.connectionType == connectionType &&
           std::strncmp(slot.address, address, QUORSR_ADDRESS_SIZE) == 0;
}

} // namespace

bool HandleInRange(int handle) {
    return handle >= 0 && handle < QUORSR_MAX_DEVICES;
}

int ClaimSlot(uint32_t connectionType, const char* address) {
    std::lock_guard<std::mutex> lock(tableMutex);
    int freeHandle = -1;
    for (int handle = 0; handle < QUORSR_MAX_DEVICES; ++handle) {
        const DeviceSlot& slot = deviceTable[handle].slot;
        if (SameAddress(slot, connectionType, address))
            return QUORSR_ERR_ALREADY_OPEN;
        if (slot.inUse == 0 && freeHandle < 0)
            freeHandle = handle;
    }
    if (freeHandle < 0)
        return QUORSR_ERR_NO_FREE_SLOT;

    TableEntry& entry = deviceTable[freeHandle];
    entry.ready.store(false);
    entry.closing.store(false);
    DeviceSlot& slot = entry.slot;
    slot = DeviceSlot{};
    slot.inUse = 1;
    slot.connectionType = connectionType;
    std::strncpy(slot.address, address, QUORSR_ADDRESS_SIZE - 1);
    slot.model = kModelBeforeReport;
    slot.serialNumber = kSerialNumberBeforeReport;
    slot.operatingMode = kOperatingModeBeforeReport;
    return freeHandle;
}

DeviceSlot& ClaimedSlot(int handle) {
    return deviceTable[handle].slot;
}

void PublishSlot(int handle) {
    deviceTable[handle].ready.store(true, std::memory_order_release);
}

void ReleaseClaimedSlot(int handle) {
    std::lock_guard<std::mutex> lock(tableMutex);
    ClearSlot(deviceTable[handle].slot);
}

SlotUse::SlotUse(int handle) {
    if (!HandleInRange(handle))
        return;
    TableEntry& entry = deviceTable[handle];
    if (entry.closing.load(std::memory_order_acquire))
        return;
    std::shared_lock<std::shared_mutex> lock(entry.lifetime);
    if (!entry.ready.load(std::memory_order_acquire))
        return;
    lock_ = std::move(lock);
    slot_ = &entry.slot;
}

SlotClose::SlotClose(int handle) {
    if (!HandleInRange(handle))
        return;
    TableEntry& entry = deviceTable[handle];
    if (!entry.ready.load(std::memory_order_acquire))
        return;
    entry.closing.store(true, std::memory_order_release);
    std::unique_lock<std::shared_mutex> lock(entry.lifetime);
    if (!entry.ready.load(std::memory_order_acquire))
        return; // another close got there first
    handle_ = handle;
    lock_ = std::move(lock);
    slot_ = &entry.slot;
}

void SlotClose::Free() {
    if (slot_ == nullptr)
        return;
    TableEntry& entry = deviceTable[handle_];
    entry.ready.store(false, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        ClearSlot(entry.slot);
    }
    entry.closing.store(false, std::memory_order_release);
    slot_ = nullptr;
    lock_.unlock();
}
