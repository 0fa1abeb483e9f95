// How each command code's request parameter is encoded and its reply value decoded.
#pragma once

#include <cstdint>

enum class ParameterEncoding : uint8_t {
    None,
    U32,            // value word, big-endian
    U16,            // value word, big-endian; must fit 16 bits
    U8,             // value word; must fit 8 bits
    SelectorU32,    // selector byte, then the value word big-endian
    Selector,       // selector byte
    ChannelTextU16, // two bytes of channel text, then the value word as u16 big-endian
    U8ChannelText,  // one byte of the value word, then two bytes of channel text
    ClockText,      // 12 characters and their NUL
    Text,           // the text's bytes; an empty text sends no parameter
};

enum class ReplyDecoding : uint8_t {
    None,
    U8,           // widened into the value word
    U16,          // little-endian, widened
    U32,          // little-endian
    U32AndStatus, // u32 into the value word, body bytes 8 to 10 into the side buffer
    Text210,      // text into the side buffer, at most 210 bytes, no terminator
    Text30,       // the same, at most 30 bytes
    ClockText,    // the device clock: 12 characters into the side buffer
};

ParameterEncoding ParameterEncodingOf(uint16_t code);
ReplyDecoding ReplyDecodingOf(uint16_t code);

// Body bytes a reply needs for its value (offset 4 on).
uint32_t MinimumBodyLength(ReplyDecoding decoding);
// Longest text a reply may carry.
uint32_t TextLimit(ReplyDecoding decoding);

inline constexpr uint16_t kCodeStartAcquisition = 0;
inline constexpr uint16_t kCodeStopAcquisition = 1;
inline constexpr uint16_t kCodeMeasurementData = 3;
inline constexpr uint16_t kCodeCountingModeRead = 5;
inline constexpr uint16_t kCodeChannelTotal = 6;
inline constexpr uint16_t kCodeDistributions = 13;
inline constexpr uint16_t kCodeOperatingModeRead = 27;
inline constexpr uint16_t kCodeFirmwareRevision = 34;
inline constexpr uint16_t kCodeSerialNumber = 35;
inline constexpr uint16_t kCodeChannels = 36;
inline constexpr uint16_t kCodeHVChannels = 37;
inline constexpr uint16_t kCodePcbRevision = 38;
inline constexpr uint16_t kCodeHVPolarity = 39;
inline constexpr uint16_t kCodeModel = 40;
inline constexpr uint16_t kCodeRunCounter = 44;
inline constexpr uint16_t kCodeHVChannelInfo = 49;
inline constexpr uint16_t kCodeCounts = 68;
inline constexpr uint16_t kCodeFinalCounts = 110;
inline constexpr uint16_t kCodeSignedLogin = 113;
