// One-shot commands and the supply switches.
#include "QUORSRZ4410.h"
#include "QUORSR_Dev.h"
#include "QUORSR_Logs.h"
#include "QUORSR_Table.h"

#include <cstdio>

namespace {

// Command code by command type.
constexpr uint16_t kCommandCodes[] = {0, 1, 25, 29, 24, 2, 21, 76, 77, 88, 73, 73, 73, 63};
// 14 command types; types 10, 11 and 12 all send code 73.
constexpr int kCommandTypes = sizeof kCommandCodes / sizeof kCommandCodes[0];
// Type 3 sends code 29, type 9 sends code 88 and type 13 sends code 63.
constexpr int kLoadDefaults = 3;
constexpr int kSdAccessStatus = 9;
constexpr int kSaveConfiguration = 13;

// Code 19 takes a value byte followed by two bytes of channel text; codes 70 and 71 take a single
// byte.
constexpr uint16_t kCodeHVOnOff = 19;
constexpr uint16_t kCodeLV5V = 70;
constexpr uint16_t kCodeLV12V = 71;

// The switches send one byte: anything else is refused rather than cut to its low byte.
bool SwitchByte(int on, uint32_t& byte) {
    // For example on=1 sends byte 1, while 256 or -1 is refused with a range error.
    if (on < 0 || on > UINT8_MAX)
        return false;
    byte = static_cast<uint32_t>(on);
    return true;
}

// Load defaults and save configuration may change what the device reports of itself.
int RereadIdentity(DeviceSlot& slot) {
    if (const int result = QUORSR_GetInfoFromDevice(slot); result != QUORSR_OK) {
        QUORSR_LOG(kApiLog, "%s(): error getting info from device.", "QUORSR_SendCommand");
        return result;
    }
    if (const int result = DevReadHVInfo(slot); result != QUORSR_OK) {
        QUORSR_LOG(kApiLog, "%s(): error getting HV info from device.", "QUORSR_SendCommand");
        return result;
    }
    return QUORSR_OK;
}

// Shared by both low-voltage switches; a bad handle or value returns without a log line.
int SwitchLowVoltage(int handle, uint16_t code, int on) {
    SlotUse slot(handle);
    if (!slot)
        return QUORSR_ERR_INVALID_HANDLE;
    uint32_t byte = 0;
    if (!SwitchByte(on, byte))
        return QUORSR_ERR_VALUE_RANGE;
    return DispatchCommand(*slot, code, &byte, nullptr);
}

} // namespace

QUORSR_API int QUORSR_SendCommand(int handle, int type, uint32_t* value) {
    SlotUse slot(handle);
    if (!slot) {
        QUORSR_LOG(kApiLog, "%s(): invalid handle.", "QUORSR_SendCommand");
        return QUORSR_ERR_INVALID_HANDLE;
    }
    // An out-of-range type is reported as a wrong mode, not as an invalid argument.
    if (type < 0 || type >= kCommandTypes) {
        QUORSR_LOG(kApiLog, "%s(): unknown command.", "QUORSR_SendCommand");
        return QUORSR_ERR_WRONG_MODE;
    }
    if (slot->connectionType != kConnectionEthernet && slot->connectionType != kConnectionSerial) {
        QUORSR_LOG(kApiLog, "%s(): invalid connection info for the device.", "QUORSR_SendCommand");
        return QUORSR_ERR_GENERIC;
    }
    // Only the SD access status writes its reply to the caller: code 88 decodes as a U8 widened
    // into *value. For every other type the reply goes to a local and is dropped.
    if (type == kSdAccessStatus && value == nullptr)
        return QUORSR_ERR_INVALID_ARGUMENT;
    uint32_t reply = 0;
    const int result = DispatchCommand(*slot, kCommandCodes[type],
                                       type == kSdAccessStatus ? value : &reply, nullptr);
    if (result != QUORSR_OK)
        return result;
    // The identity is read again only after load defaults or save configuration succeeds; a failed
    // reread returns its own error even though the command itself went through.
    if (type == kLoadDefaults || type == kSaveConfiguration)
        return RereadIdentity(*slot);
    return QUORSR_OK;
}

QUORSR_API int QUORSR_HVOnOff(int handle, int channel, int on) {
    SlotUse slot(handle);
    if (!slot)
        return QUORSR_ERR_INVALID_HANDLE;
    uint32_t byte = 0;
    // Channels 0 to 99 print as at most two digits, which with the NUL fill text[3]; channel 7 is
    // sent as '7' followed by a zero byte.
    if (!SwitchByte(on, byte) || channel < 0 || channel > 99)
        return QUORSR_ERR_VALUE_RANGE;
    char text[3] = {};
    std::snprintf(text, sizeof text, "%d", channel);
    return DispatchCommand(*slot, kCodeHVOnOff, &byte, text);
}

QUORSR_API int QUORSR_LV5VOnOff(int handle, int on) {
    return SwitchLowVoltage(handle, kCodeLV5V, on);
}

QUORSR_API int QUORSR_LV12VOnOff(int handle, int on) {
    return SwitchLowVoltage(handle, kCodeLV12V, on);
}
