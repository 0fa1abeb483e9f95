// Reading the device's identity and HV channel information into its slot.
#include "QUORSR_Codes.h"
#include "QUORSR_Dev.h"
#include "QUORSR_Exchange.h"
#include "QUORSR_Logs.h"

namespace {

// ParseHVInfo refuses a device that reports more channels or ranges than these.
constexpr uint32_t kMaxHVChannels = 1;
constexpr uint32_t kMaxHVRanges = 1;

// `field` points at the slot member the read fills; `valueOnFailure` is stored there when the read
// fails.
struct IdentityRead {
    uint16_t code;
    uint32_t DeviceSlot::*field;
    uint32_t valueOnFailure;
    const char* failureMessage;
};

// In the order the device is asked.
constexpr IdentityRead kIdentityReads[] = {
    {kCodeSerialNumber, &DeviceSlot::serialNumber, 0, "%s(): error getting device serial number."},
    {kCodeModel, &DeviceSlot::model, 0, "%s(): error getting device model."},
    {kCodePcbRevision, &DeviceSlot::pcbRevision, 0, "%s(): error getting device PCB revision."},
    {kCodeFirmwareRevision, &DeviceSlot::firmwareRevision, 0,
     "%s(): error getting device Firmware Revision."},
    {kCodeChannels, &DeviceSlot::channels, 0, "%s(): error getting device number of channels."},
    {kCodeHVChannels, &DeviceSlot::hvChannels, 0,
     "%s(): error getting device number of HV channels."},
    {kCodeHVPolarity, &DeviceSlot::hvPolarity, 0, "%s(): error getting device HV polarity."},
    {kCodeOperatingModeRead, &DeviceSlot::operatingMode, kOperatingModeBeforeReport,
     "%s(): error getting device operating mode."},
};

// 'M', 'N' and 'P' are kept as reported; anything else becomes 'U'.
uint32_t PolarityLetter(uint32_t reported) {
    return reported == 'M' || reported == 'N' || reported == 'P' ? reported : 'U';
}

// Device counting-mode codes 1, 2, 4, 8 are the modes 0 to 3; other codes leave the mode.
void StoreCountingMode(DeviceSlot& slot, uint32_t deviceCode) {
    // Code 4 gives mode 2, while code 3 matches no mode and leaves it unchanged.
    for (uint32_t mode = 0; mode < 4; ++mode)
        if (deviceCode == 1u << mode)
            StoreShared(slot.countingMode, mode);
}

int LogIdentityFailure(const char* message, int result) {
    QUORSR_LOG(kDevLog, message, "QUORSR_GetInfoFromDevice");
    return result;
}

} // namespace

int QUORSR_GetInfoFromDevice(DeviceSlot& slot) {
    if (slot.connectionType != kConnectionEthernet && slot.connectionType != kConnectionSerial)
        return QUORSR_ERR_CONNECTION_TYPE;
    // Fields are read in table order, each stored before a failure is judged. On the first failure
    // that field gets its failure value, later fields keep their old values, and the counting mode
    // is not read.
    for (const IdentityRead& read : kIdentityReads) {
        uint32_t value = 0;
        // These reads send no selector, so side is null.
        const int result = DispatchCommand(slot, read.code, &value, nullptr);
        if (read.code == kCodeHVPolarity && result == QUORSR_OK)
            value = PolarityLetter(value);
        StoreShared(slot.*read.field, result == QUORSR_OK ? value : read.valueOnFailure);
        if (result != QUORSR_OK)
            return LogIdentityFailure(read.failureMessage, result);
    }
    uint32_t countingCode = 0;
    const int result = DispatchCommand(slot, kCodeCountingModeRead, &countingCode, nullptr);
    if (result != QUORSR_OK)
        return LogIdentityFailure("%s(): error getting device counting mode.", result);
    StoreCountingMode(slot, countingCode);
    return QUORSR_OK;
}

namespace {

// Body from offset 4: channel count, three bytes per channel, then per channel its range pairs.
int ParseHVInfo(DeviceSlot& slot, const Reply& reply) {
    // The channel count needs bytes 4 to 7, so a body must have at least 8 bytes.
    if (reply.length < 8)
        return QUORSR_ERR_REPLY_SIZE;
    const uint32_t channels = ReadLE32(reply.body + 4);
    if (channels > kMaxHVChannels)
        return QUORSR_ERR_VALUE_RANGE;
    uint32_t offset = 8;
    if (reply.length < offset + 3 * channels)
        return QUORSR_ERR_REPLY_SIZE;
    HVChannelInfo info{};
    // Since at most one channel is allowed, `info` ends holding that one channel.
    for (uint32_t channel = 0; channel < channels; ++channel, offset += 3) {
        info.id = reply.body[offset];
        info.rangeCount = reply.body[offset + 1];
        info.attribute = reply.body[offset + 2];
        if (info.rangeCount > kMaxHVRanges)
            return QUORSR_ERR_VALUE_RANGE;
    }
    // With one channel and one range, the body needs 8 + 3 + 4 = 15 bytes, and the range pair is
    // read at offsets 11 to 14.
    for (uint32_t channel = 0; channel < channels; ++channel) {
        for (uint32_t range = 0; range < info.rangeCount; ++range, offset += 4) {
            if (reply.length < offset + 4)
                return QUORSR_ERR_REPLY_SIZE;
            info.vSetMax = static_cast<int16_t>(ReadLE16(reply.body + offset));
            info.rampMax = static_cast<int16_t>(ReadLE16(reply.body + offset + 2));
        }
    }
    // With no channels, the slot's HV information is left as it was.
    if (channels > 0)
        slot.hvInfo = info;
    return QUORSR_OK;
}

} // namespace

int QUORSR_EthReadHVInfo(DeviceSlot& slot) {
    // The checks mirror QUORSR_EthSendCommand: first the exchange, then the reply code, then the
    // status, then the parse.
    RequestPacket request(slot, kCodeHVChannelInfo);
    Reply reply;
    if (const int result = Exchange(slot, Connection::Command, request, reply); result != QUORSR_OK)
        return result;
    if (reply.code != kCodeHVChannelInfo)
        return QUORSR_ERR_WRONG_REPLY;
    if (const int status = ReplyStatus(reply); status != QUORSR_OK)
        return status;
    return ParseHVInfo(slot, reply);
}
