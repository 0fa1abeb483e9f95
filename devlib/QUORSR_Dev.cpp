/*
 * Sends one device command on Ethernet and routes commands to the slot's transport. The command
 * code alone selects how its parameter is encoded and how its reply is decoded.
 * QUORSR_EthSendCommand checks that the caller passed the pointers those need, builds the request,
 * exchanges it on the command connection, then checks the reply's code and status before decoding
 * the value into `value` or `side`. The three Dispatch functions pick Ethernet or serial by the
 * slot's connection type.
 */
#include "QUORSR_Dev.h"

#include "QUORSR_Codes.h"
#include "QUORSR_Exchange.h"
#include "QUORSR_Logs.h"
#include "QUORSR_Serial.h"

#include <cstring>

namespace {

// Reply values start after the four leading bytes that ReplyStatus reads the status from.
constexpr uint32_t kValueOffset = 4;

// A value pointer is needed when the encoding sends a number, or when the reply decoding writes
// one (any decoding but None and the three text ones). For example, Selector encoding with U32
// decoding needs it.
bool NeedsValue(ParameterEncoding encoding, ReplyDecoding decoding) {
    switch (encoding) {
    case ParameterEncoding::U32:
    case ParameterEncoding::U16:
    case ParameterEncoding::U8:
    case ParameterEncoding::SelectorU32:
    case ParameterEncoding::ChannelTextU16:
    case ParameterEncoding::U8ChannelText:
        return true;
    default:
        return decoding != ReplyDecoding::None && decoding != ReplyDecoding::Text210 &&
               decoding != ReplyDecoding::Text30 && decoding != ReplyDecoding::ClockText;
    }
}

// A side pointer is needed when the encoding sends a selector or text, or when the decoding writes
// text or extra status bytes.
bool NeedsSide(ParameterEncoding encoding, ReplyDecoding decoding) {
    switch (encoding) {
    case ParameterEncoding::SelectorU32:
    case ParameterEncoding::Selector:
    case ParameterEncoding::ChannelTextU16:
    case ParameterEncoding::U8ChannelText:
    case ParameterEncoding::ClockText:
    case ParameterEncoding::Text:
        return true;
    default:
        return decoding == ReplyDecoding::U32AndStatus || decoding == ReplyDecoding::Text210 ||
               decoding == ReplyDecoding::Text30 || decoding == ReplyDecoding::ClockText;
    }
}

// Most significant byte first: 0x1234 with two bytes gives 0x12, 0x34. `bytes` must be at most 4.
void AppendBE(RequestPacket& request, uint32_t value, int bytes) {
    uint8_t encoded[4];
    for (int i = 0; i < bytes; ++i)
        encoded[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
    request.AppendParameter(encoded, static_cast<std::size_t>(bytes));
}

// Appends the code's parameter. -13 for a value wider than its field: the device is never
// sent a different value from the one asked for.
int AppendParameter(RequestPacket& request, ParameterEncoding encoding, const uint32_t* value,
                    const void* side) {
    // `text` is only read by the encodings that carry a selector or text; NeedsSide made sure it
    // is not null for them.
    const auto* text = static_cast<const uint8_t*>(side);
    switch (encoding) {
    case ParameterEncoding::None:
        return QUORSR_OK;
    case ParameterEncoding::U32:
        AppendBE(request, *value, 4);
        return QUORSR_OK;
    case ParameterEncoding::U16:
        if (*value > UINT16_MAX)
            return QUORSR_ERR_VALUE_RANGE;
        AppendBE(request, *value, 2);
        return QUORSR_OK;
    case ParameterEncoding::U8:
        if (*value > UINT8_MAX)
            return QUORSR_ERR_VALUE_RANGE;
        AppendBE(request, *value, 1);
        return QUORSR_OK;
    // Five bytes: the selector byte, then the value big-endian.
    case ParameterEncoding::SelectorU32: {
        const uint8_t parameter[5] = {
            text[0], static_cast<uint8_t>(*value >> 24), static_cast<uint8_t>(*value >> 16),
            static_cast<uint8_t>(*value >> 8), static_cast<uint8_t>(*value)};
        request.AppendParameter(parameter, sizeof parameter);
        return QUORSR_OK;
    }
    case ParameterEncoding::Selector:
        request.AppendParameter(text, 1);
        return QUORSR_OK;
    // The two channel text bytes, then the value as two big-endian bytes.
    case ParameterEncoding::ChannelTextU16: {
        if (*value > UINT16_MAX)
            return QUORSR_ERR_VALUE_RANGE;
        const uint8_t parameter[4] = {text[0], text[1], static_cast<uint8_t>(*value >> 8),
                                      static_cast<uint8_t>(*value)};
        request.AppendParameter(parameter, sizeof parameter);
        return QUORSR_OK;
    }
    // The value byte comes first here, then the two channel text bytes.
    case ParameterEncoding::U8ChannelText: {
        if (*value > UINT8_MAX)
            return QUORSR_ERR_VALUE_RANGE;
        const uint8_t parameter[3] = {static_cast<uint8_t>(*value), text[0], text[1]};
        request.AppendParameter(parameter, sizeof parameter);
        return QUORSR_OK;
    }
    // Always 13 bytes: up to 12 text bytes, and the zero fill pads shorter texts, so the last byte
    // is always 0.
    case ParameterEncoding::ClockText: {
        uint8_t parameter[13] = {};
        std::memcpy(parameter, text, strnlen(static_cast<const char*>(side), 12));
        request.AppendParameter(parameter, sizeof parameter);
        return QUORSR_OK;
    }
    // The text is sent without its terminator; an empty text adds nothing, since RequestPacket
    // ignores zero-length parameters.
    case ParameterEncoding::Text:
        request.AppendParameter(text, std::strlen(static_cast<const char*>(side)));
        return QUORSR_OK;
    }
    return QUORSR_OK;
}

// Reply numbers are little-endian, unlike request parameters. The body length is checked against
// the decoding's minimum before any byte is read.
int DecodeValue(const Reply& reply, ReplyDecoding decoding, uint32_t* value, void* side) {
    if (reply.length < MinimumBodyLength(decoding))
        return QUORSR_ERR_REPLY_SIZE;
    const uint8_t* at = reply.body + kValueOffset;
    switch (decoding) {
    case ReplyDecoding::None:
        break;
    case ReplyDecoding::U8:
        *value = at[0];
        break;
    case ReplyDecoding::U16:
        *value = ReadLE16(at);
        break;
    case ReplyDecoding::U32:
        *value = ReadLE32(at);
        break;
    case ReplyDecoding::U32AndStatus:
        *value = ReadLE32(at);
        // U32AndStatus: the value from bytes 4 to 7, then three extra bytes from offset 8 into
        // `side`.
        std::memcpy(side, reply.body + 8, 3);
        break;
    case ReplyDecoding::ClockText:
        // Twelve bytes are copied and no terminator is written.
        std::memcpy(side, at, 12);
        break;
    case ReplyDecoding::Text210:
    case ReplyDecoding::Text30: {
        // All bytes after the status are text: a 34-byte body gives 30 bytes, refused if over the
        // decoding's limit. No terminator is added.
        const uint32_t textLength = reply.length - kValueOffset;
        if (textLength > TextLimit(decoding))
            return QUORSR_ERR_REPLY_SIZE;
        std::memcpy(side, at, textLength);
        break;
    }
    }
    return QUORSR_OK;
}

} // namespace

// Each of these three returns the connection type error for a slot that is neither Ethernet nor
// serial.
int DispatchCommand(DeviceSlot& slot, uint16_t code, uint32_t* value, void* side) {
    switch (slot.connectionType) {
    case kConnectionEthernet:
        return QUORSR_EthSendCommand(slot, code, value, side);
    case kConnectionSerial:
        return QUORSR_SerialSendCommand(slot, code, value, side);
    default:
        return QUORSR_ERR_CONNECTION_TYPE;
    }
}

int DispatchMCommand(DeviceSlot& slot, uint16_t kind, uint8_t byte,
                     const MeasurementOutputs& outputs) {
    switch (slot.connectionType) {
    case kConnectionEthernet:
        return QUORSR_EthSendMCommand(slot, kind, byte, outputs);
    case kConnectionSerial:
        return QUORSR_SerialSendMCommand(slot, kind, byte, outputs);
    default:
        return QUORSR_ERR_CONNECTION_TYPE;
    }
}

int DevReadHVInfo(DeviceSlot& slot) {
    switch (slot.connectionType) {
    case kConnectionEthernet:
        return QUORSR_EthReadHVInfo(slot);
    case kConnectionSerial:
        return QUORSR_SerialReadHVInfo(slot);
    default:
        return QUORSR_ERR_CONNECTION_TYPE;
    }
}

int QUORSR_EthSendCommand(DeviceSlot& slot, uint16_t code, uint32_t* value, void* side) {
    const ParameterEncoding encoding = ParameterEncodingOf(code);
    const ReplyDecoding decoding = ReplyDecodingOf(code);
    // Checked before the request is built, so nothing is sent when a pointer is missing.
    if ((NeedsValue(encoding, decoding) && value == nullptr) ||
        (NeedsSide(encoding, decoding) && side == nullptr))
        return QUORSR_ERR_INVALID_ARGUMENT;

    RequestPacket request(slot, code);
    if (const int result = AppendParameter(request, encoding, value, side); result != QUORSR_OK)
        return result;
    Reply reply;
    if (const int result = Exchange(slot, Connection::Command, request, reply); result != QUORSR_OK)
        return result;
    // Start and stop end with the reply received: devices answer them in more than one way, so
    // neither its code nor its body is relied on, and none of those ways is a failure to log. A
    // caller learns what the device does from its status.
    if (code == kCodeStartAcquisition || code == kCodeStopAcquisition)
        return QUORSR_OK;
    // A reply for another code is refused before its status is read.
    if (reply.code != code)
        return QUORSR_ERR_WRONG_REPLY;
    // The status is checked first, so no value is ever taken from a refused request.
    int result = ReplyStatus(reply);
    if (result == QUORSR_OK)
        result = DecodeValue(reply, decoding, value, side);
    // Only status and decode failures are logged here; exchange and parameter-range failures
    // returned earlier without a line.
    if (result != QUORSR_OK)
        QUORSR_LOG(kDevLog, "%s(): error getting reply from device.", "QUORSR_EthSendCommand");
    return result;
}
