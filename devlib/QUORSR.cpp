// Opening and closing devices, and the identity cached in a device's slot.
#include "QUORSRZ4410.h"
#include "QUORSR_Connect.h"
#include "QUORSR_Dev.h"
#include "QUORSR_Logs.h"
#include "QUORSR_Serial.h"
#include "QUORSR_Settings.h"
#include "QUORSR_Table.h"
#include "utility/c_serial.h"

#include <cstring>

namespace {

// The slot keeps one HV channel record; a device reporting more is refused when it opens.
int CopyHVInfo(const DeviceSlot& slot, HVChannelInfo* out) {
    // Copies min(hvChannels, 1) records: a count of 0 leaves out untouched, and any higher count
    // copies one. The voltage and ramp limits are copied only when rangeCount is exactly 1;
    // otherwise those fields of out keep what the caller had there.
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

// Function name printed in the open path's log lines, including those from the helpers below.
constexpr const char* kOpenName = "QUORSR_OpenDeviceSecure";

// Arguments the open cannot work with; refused before any slot is taken.
bool OpenArgumentsValid(int level, const char* password, int plain, const char* publicKeyPem,
                        const int* handle) {
    // handle must point somewhere, and plain is a flag that takes only 0 or 1.
    if (handle == nullptr || (plain != 0 && plain != 1))
        return false;
    if (plain == 0 && publicKeyPem == nullptr)
        return false; // signed replies cannot be checked without the key
    // Levels 1 and 2 log in with the caller's password, so they need one; other levels may pass
    // null.
    if ((level == 1 || level == 2) && password == nullptr)
        return false;
    // The length limit is inclusive: a password of exactly kMaxPasswordLength bytes passes.
    return password == nullptr || std::strlen(password) <= kMaxPasswordLength;
}

// Returns ClaimSlot's result unchanged, as a handle or a negative error; only the two known
// refusals are logged here.
int ClaimForOpen(const ConnectionPath& path) {
    const int handle = ClaimSlot(path.connectionType, path.address.c_str());
    if (handle == QUORSR_ERR_ALREADY_OPEN)
        QUORSR_LOG(kApiLog, "%s(): device with path %s is already connected.", kOpenName,
                   path.address.c_str());
    else if (handle == QUORSR_ERR_NO_FREE_SLOT)
        QUORSR_LOG(kApiLog, "%s(): max number of deviced already connected.", kOpenName);
    return handle;
}

// A serial port has no login.
int Connect(DeviceSlot& slot, const LoginSettings& settings, int level, const char* password,
            int plain, const char* publicKeyPem) {
    if (slot.connectionType == kConnectionSerial) {
        if (c_serial_client_connect(&slot.serialHandle, slot.address) == 0)
            return QUORSR_OK;
        QUORSR_LOG(kApiLog, "%s(): can't connect to device at serial port '%s'.", kOpenName,
                   slot.address);
        return QUORSR_ERR_SERIAL_OPEN;
    }
    // The login runs only after both sockets are connected, since it talks over the command
    // socket.
    if (const int result = ConnectEthernet(slot); result != QUORSR_OK)
        return result;
    return EthLogin(slot, settings, level, password, plain, publicKeyPem);
}

// Closes whatever connection the slot holds.
void Disconnect(DeviceSlot& slot) {
    // Tears down both kinds of connection whatever the slot's type, so it also cleans up after a
    // partly finished connect.
    DisconnectEthernet(slot);
    SerialClose(slot.serialHandle);
    slot.serialHandle = nullptr;
}

// Connects, logs in and reads the identity into the claimed slot.
int OpenClaimedSlot(DeviceSlot& slot, const LoginSettings& settings, int level,
                    const char* password, int plain, const char* publicKeyPem) {
    if (const int result = Connect(slot, settings, level, password, plain, publicKeyPem);
        result != QUORSR_OK)
        return result;
    // Identity fields get their before-report values first, so nothing the slot held earlier is
    // read back as this device's identity.
    slot.model = kModelBeforeReport;
    slot.channels = 0;
    slot.hvChannels = 0;
    slot.serialNumber = kSerialNumberBeforeReport;
    slot.operatingMode = kOperatingModeBeforeReport;
    if (const int result = QUORSR_GetInfoFromDevice(slot); result != QUORSR_OK) {
        QUORSR_LOG(kApiLog, "%s(): error getting info from device.", kOpenName);
        return result;
    }
    // HV info is read after the general info, and any error ends the open with that code.
    if (const int result = DevReadHVInfo(slot); result != QUORSR_OK) {
        QUORSR_LOG(kApiLog, "%s(): error getting HV info from device.", kOpenName);
        return result;
    }
    return QUORSR_OK;
}

} // namespace

// Checks run in a fixed order: null path, path parsing, argument checks, then the guest password
// limit. None of them takes a slot. *handle is written as soon as a slot is claimed, before the
// device answers.
QUORSR_API int QUORSR_OpenDeviceSecure(char* path, int level, char* password, int plain,
                                       char* publicKeyPem, int* handle) {
    if (path == nullptr) {
        QUORSR_LOG(kApiLog, "%s(): connection path cannot be NULL.", kOpenName);
        return QUORSR_ERR_INVALID_ARGUMENT;
    }
    ConnectionPath connectionPath;
    if (HandleConnPath(path, connectionPath) != QUORSR_OK) {
        QUORSR_LOG(kApiLog, "%s(): error handling connection path.", kOpenName);
        return QUORSR_ERR_INVALID_ARGUMENT;
    }
    if (!OpenArgumentsValid(level, password, plain, publicKeyPem, handle))
        return QUORSR_ERR_INVALID_ARGUMENT;
    const LoginSettings settings = CurrentLoginSettings();
    // Only an Ethernet guest login sends the configured default password, so only then must it fit
    // the limit; a serial port has no login.
    if (connectionPath.connectionType == kConnectionEthernet && level == kGuestLevel &&
        !GuestPasswordFits(settings))
        return QUORSR_ERR_INVALID_ARGUMENT;
    const int claimed = ClaimForOpen(connectionPath);
    if (claimed < 0)
        return claimed;
    *handle = claimed;
    DeviceSlot& slot = ClaimedSlot(claimed);
    // The reply mode is recorded in the slot before the identity reads that follow.
    slot.plainReplies = plain;
    const int result = OpenClaimedSlot(slot, settings, level, password, plain, publicKeyPem);
    if (result != QUORSR_OK) {
        // Nothing of a failed open stays behind: connections closed, slot free and cleared.
        Disconnect(slot);
        ReleaseClaimedSlot(claimed);
        return result;
    }
    // Only a slot whose connect, login and both identity reads all succeeded is published.
    PublishSlot(claimed);
    return QUORSR_OK;
}

QUORSR_API int QUORSR_OpenDevice(char* path, int level, char* password, int* handle) {
    // Plain replies with no key: the login takes the one-byte acknowledgement and sends no
    // reply-mode byte.
    return QUORSR_OpenDeviceSecure(path, level, password, 1, nullptr, handle);
}

QUORSR_API int QUORSR_CloseDevice(int handle) {
    SlotClose slot(handle);
    if (!slot) {
        QUORSR_LOG(kApiLog, "%s(): invalid handle.", "QUORSR_CloseDevice");
        return QUORSR_ERR_INVALID_HANDLE;
    }
    // A handle counts as open only if its type's connection object exists; an unknown type gives a
    // generic error and leaves the slot unfreed.
    switch (slot->connectionType) {
    case kConnectionEthernet:
        if (slot->commandSocket == nullptr) {
            QUORSR_LOG(kApiLog, "%s(): invalid handle.", "QUORSR_CloseDevice");
            return QUORSR_ERR_INVALID_HANDLE;
        }
        Disconnect(*slot);
        break;
    case kConnectionSerial:
        if (slot->serialHandle == nullptr) {
            QUORSR_LOG(kApiLog, "%s(): invalid handle.", "QUORSR_CloseDevice");
            return QUORSR_ERR_INVALID_HANDLE;
        }
        Disconnect(*slot);
        break;
    default:
        QUORSR_LOG(kApiLog, "%s(): invalid connection info for the device to close.",
                   "QUORSR_CloseDevice");
        return QUORSR_ERR_GENERIC;
    }
    // The slot is freed only after its connection has been closed.
    slot.Free();
    return QUORSR_OK;
}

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
    // connected mirrors the slot's inUse flag; the other fields are the identity cached at open.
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
    // The two mode fields are read through LoadShared, unlike the rest of the cached identity.
    info->operatingMode = LoadShared(slot->operatingMode);
    info->countingMode = LoadShared(slot->countingMode);
    // The function returns CopyHVInfo's result, which is always QUORSR_OK, so a device with no HV
    // channel leaves info->hvInfo as the caller had it.
    return CopyHVInfo(*slot, info->hvInfo);
}

QUORSR_API int QUORSR_GetHVInfo(int handle, HVChannelInfo* info) {
    SlotUse slot(handle);
    if (!slot) {
        QUORSR_LOG(kApiLog, "%s(): invalid handle.", "QUORSR_GetHVInfo");
        return QUORSR_ERR_INVALID_HANDLE;
    }
    // A null buffer is refused without a log line.
    if (info == nullptr)
        return QUORSR_ERR_INVALID_ARGUMENT;
    return CopyHVInfo(*slot, info);
}
