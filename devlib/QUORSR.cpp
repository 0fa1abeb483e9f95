// Exports that read the identity cached in a device's slot; nothing is sent to the device.
#include "QUORSRZ4410.h"
#include "QUORSR_Logs.h"
#include "QUORSR_Table.h"

#include <cstring>

namespace {

// The slot keeps one HV channel record; a device reporting more is refused when it opens.
int CopyHVInfo(const DeviceSlot& slot, HVChannelInfo* out) {
    const uint32_t records = slot.hvChannels < 1 ? slot.hvChannels : 1;
    for (uint32_t i = 0; i < records; ++i) {
        out[i].id = slot.hvInfo.id;
        out[i].rangeCount = slot.hvInfo.rangeCount;
        out[i].attribute = slot.hvInfo.attribute;
        if (slot.hvInfo.rangeCount == 1) {
            out[i].vSetMax = slot.hvInfo.vSetMax;
            out[i].rampMax = slot.hvInfo.rampMax;
        }
    }
    return QUORSR_OK;
}

} // namespace

QUORSR_API int QUORSR_GetDevInfo(int handle, DevInfo* info) {
    SlotUse slot(handle);
    if (!slot) {
        QUORSR_LOG(kApiLog, "%s(): invalid handle.", "QUORSR_GetDevInfo");
        return QUORSR_ERR_INVALID_HANDLE;
    }
    if (info == nullptr) {
        QUORSR_LOG(kApiLog, "%s(): invalid struct, cannot get device info", "QUORSR_GetDevInfo");
        return QUORSR_ERR_INVALID_ARGUMENT;
    }
    info->connected = slot->inUse;
    info->connectionType = slot->connectionType;
    std::memcpy(info->address, slot->address, sizeof info->address);
    info->model = slot->model;
    info->pcbRevision = slot->pcbRevision;
    info->channels = slot->channels;
    info->hvChannels = slot->hvChannels;
    info->hvPolarity = static_cast<uint8_t>(slot->hvPolarity);
    info->serialNumber = slot->serialNumber;
    info->firmwareRevision = slot->firmwareRevision;
    info->operatingMode = slot->operatingMode;
    info->countingMode = slot->countingMode;
    return CopyHVInfo(*slot, info->hvInfo);
}

QUORSR_API int QUORSR_GetHVInfo(int handle, HVChannelInfo* info) {
    SlotUse slot(handle);
    if (!slot) {
        QUORSR_LOG(kApiLog, "%s(): invalid handle.", "QUORSR_GetHVInfo");
        return QUORSR_ERR_INVALID_HANDLE;
    }
    if (info == nullptr)
        return QUORSR_ERR_INVALID_ARGUMENT;
    return CopyHVInfo(*slot, info);
}
