// Acquisition and HV parameters: one table entry per parameter id, giving its width, its read
// and write requests and the conversion between the caller's value and the wire value.
#include "QUORSRZ4410.h"
#include "QUORSR_Dev.h"
#include "QUORSR_Logs.h"
#include "QUORSR_Table.h"

#include <cstdio>
#include <cstring>

namespace {

// Width of the caller's variable behind the void pointer of the public calls. None marks an id
// that reads and writes nothing.
enum class Width : uint8_t { None, U8, U16, U32, I16, I32 };

// Conversion between the caller's value and the wire value, applied by ToWire when writing and
// FromWire when reading.
enum class Conversion : uint8_t {
    Plain,
    Quarter,         // wire = 4 x value
    QuarterMinusOne, // wire = 4 x value - 1
    Low16,           // the reply's low 16 bits
    CountingMode,    // modes 0 to 3 travel as 1, 2, 4, 8
};

// Write code that marks a parameter as read-only.
constexpr uint16_t kNoCode = 0xFFFF;

// One parameter: its caller width and the command codes for reading and writing. A selector of 0
// sends no selector; any other value is passed to the transport as a one-byte side argument.
struct ParameterSpec {
    Width width;
    uint16_t readCode;
    uint8_t readSelector;
    uint16_t writeCode; // kNoCode: cannot be written
    uint8_t writeSelector;
    Conversion conversion;
};

// Indexed by parameter id. Over a serial port the codes without a serial frame (gate,
// pre-delay, coincidence mask, restart time, NTP, the operating- and counting-mode writes, the HV
// plateau) are refused by the transport with -1.
constexpr ParameterSpec kParameters[] = {
    {Width::U8, 4, 0, kNoCode, 0, Conversion::Plain},      // 0 status
    {Width::U8, 27, 0, 28, 0, Conversion::Plain},          // 1 operating mode
    {Width::U16, 7, 0, 8, 0, Conversion::QuarterMinusOne}, // 2
    {Width::U16, 9, 0, 10, 0, Conversion::Quarter},        // 3
    {Width::U32, 14, 0, 15, 0, Conversion::Plain},         // 4 measurement time
    {Width::U32, 23, 'r', 22, 'r', Conversion::Plain},     // 5 cycles
    {Width::U16, 32, 0, 33, 0, Conversion::Quarter},       // 6 long delay
    {Width::U16, 30, 0, 31, 0, Conversion::Plain},         // 7 bins
    {Width::U32, 23, 'e', 22, 'e', Conversion::Plain},     // 8 channel mask
    {Width::None, 0, 0, 0, 0, Conversion::Plain},          // 9 nothing
    {Width::U8, 47, 0, 48, 0, Conversion::Plain},          // 10
    {Width::U16, 23, 'g', 22, 'g', Conversion::Low16},     // 11
    {Width::U32, 55, 0, 56, 0, Conversion::Plain},         // 12 gate
    {Width::U32, 57, 0, 58, 0, Conversion::Plain},         // 13 pre-delay
    {Width::U8, 5, 0, 65, 0, Conversion::CountingMode},    // 14 counting mode
    {Width::U32, 23, 'l', 22, 'l', Conversion::Plain},     // 15 threshold 1-4
    {Width::U32, 23, 'L', 22, 'L', Conversion::Plain},     // 16 threshold 5-8
    {Width::U32, 23, '5', kNoCode, 0, Conversion::Plain},  // 17 5 V monitor
    {Width::U32, 23, '1', kNoCode, 0, Conversion::Plain},  // 18 12 V monitor
    {Width::U32, 23, 'v', kNoCode, 0, Conversion::Plain},  // 19 LV status
    {Width::U32, 67, 0, 66, 0, Conversion::Plain},         // 20 coincidence
    {Width::U32, 90, 0, 89, 0, Conversion::Plain},         // 21 restart time
    {Width::U8, 91, 0, 92, 0, Conversion::Plain},          // 22 NTP enable
};
// 23 entries, ids 0 to 22; the public calls refuse any id outside this range.
constexpr int kParameterCount = sizeof kParameters / sizeof kParameters[0];

// HV parameters 0 to 4 name their channel; 5 to 10 belong to the HV plateau.
constexpr ParameterSpec kHVParameters[] = {
    {Width::I16, 17, 0, 18, 0, Conversion::Low16},      // 0 set voltage
    {Width::I32, 16, 0, kNoCode, 0, Conversion::Plain}, // 1 monitored voltage
    {Width::I16, 50, 0, 51, 0, Conversion::Low16},      // 2 ramp
    {Width::U32, 52, 0, kNoCode, 0, Conversion::Plain}, // 3 monitored current
    {Width::U32, 53, 0, kNoCode, 0, Conversion::Plain}, // 4 status word
    {Width::U32, 98, 0, 99, 0, Conversion::Plain},      // 5 plateau maximum
    {Width::U32, 100, 0, 101, 0, Conversion::Plain},    // 6 plateau minimum
    {Width::U32, 102, 0, 103, 0, Conversion::Plain},    // 7 plateau step
    {Width::U32, 104, 0, 105, 0, Conversion::Plain},    // 8 plateau delay
    {Width::U32, 108, 0, 109, 0, Conversion::Plain},    // 9 plateau time
    {Width::U32, 106, 0, 107, 0, Conversion::Plain},    // 10 plateau channels
};
constexpr int kHVParameterCount = sizeof kHVParameters / sizeof kHVParameters[0];
// HV ids below this take a channel: the channel goes out as the read request value and as decimal
// text on writes.
constexpr int kHVChannelParameters = 5;

constexpr int kOperatingModeId = 1;
constexpr int kCountingModeId = 14;
constexpr uint32_t kMaxCountingMode = 3;

// I16 is read as u16, so -1 becomes 0xFFFF and is not sign-extended. Every width not listed, None
// included, is read as 32 bits; None never gets here because the callers return first.
uint32_t ReadCallerValue(Width width, const void* in) {
    switch (width) {
    case Width::U8:
        return *static_cast<const uint8_t*>(in);
    case Width::U16:
    case Width::I16:
        return *static_cast<const uint16_t*>(in);
    default:
        return *static_cast<const uint32_t*>(in);
    }
}

// I16 keeps the low 16 bits and reinterprets them as signed, so a wire value 0x0001FFFE after
// Low16 becomes -2.
void WriteCallerValue(Width width, void* out, uint32_t value) {
    switch (width) {
    case Width::None:
        break;
    case Width::U8:
        *static_cast<uint8_t*>(out) = static_cast<uint8_t>(value);
        break;
    case Width::U16:
        *static_cast<uint16_t*>(out) = static_cast<uint16_t>(value);
        break;
    case Width::I16:
        *static_cast<int16_t*>(out) = static_cast<int16_t>(static_cast<uint16_t>(value));
        break;
    case Width::U32:
    case Width::I32:
        *static_cast<uint32_t*>(out) = value;
        break;
    }
}

// The wire value for a caller's value; -13 when the conversion would send another value.
int ToWire(Conversion conversion, uint32_t value, uint32_t& wire) {
    // Quarter allows at most 16383 (wire 65532). QuarterMinusOne allows 1 to 16384 (wire 3 to
    // 65535); 0 would wrap. Counting mode 2 travels as 4. Plain and Low16 pass the value through
    // unchanged.
    switch (conversion) {
    case Conversion::Quarter:
        if (value > UINT16_MAX / 4)
            return QUORSR_ERR_VALUE_RANGE;
        wire = value << 2;
        return QUORSR_OK;
    case Conversion::QuarterMinusOne:
        if (value == 0 || value > (UINT16_MAX + 1) / 4)
            return QUORSR_ERR_VALUE_RANGE;
        wire = 4 * value - 1;
        return QUORSR_OK;
    case Conversion::CountingMode:
        if (value > kMaxCountingMode)
            return QUORSR_ERR_VALUE_RANGE;
        wire = 1u << value;
        return QUORSR_OK;
    default:
        wire = value;
        return QUORSR_OK;
    }
}

// The caller's value for a wire value; false when the caller's value stays as it was.
bool FromWire(Conversion conversion, uint32_t wire, uint32_t& value) {
    // Quarter drops the low two bits, so wire 42 reads as 10. QuarterMinusOne maps wire 39 to 10.
    // A counting-mode wire value that is not 1, 2, 4 or 8, such as 3, returns false.
    switch (conversion) {
    case Conversion::Quarter:
        value = wire >> 2;
        return true;
    case Conversion::QuarterMinusOne:
        value = (wire + 1) >> 2;
        return true;
    case Conversion::Low16:
        value = wire & 0xFFFF;
        return true;
    case Conversion::CountingMode:
        for (uint32_t mode = 0; mode <= kMaxCountingMode; ++mode)
            if (wire == 1u << mode) {
                value = mode;
                return true;
            }
        return false;
    default:
        value = wire;
        return true;
    }
}

// Returns a pointer into the constant table, so the transport gets the selector as one byte; 0
// means no side argument.
void* SelectorOf(const uint8_t& selector) {
    return selector != 0 ? const_cast<uint8_t*>(&selector) : nullptr;
}

// The wire value starts as the request, so the transport receives the HV channel as input and
// replaces it with the reply. When FromWire rejects the wire value, out is left untouched but
// QUORSR_OK is still returned.
int ReadParameter(DeviceSlot& slot, const ParameterSpec& spec, void* out, uint32_t request,
                  uint32_t valueOnFailure) {
    uint32_t wire = request;
    const int result = DispatchCommand(slot, spec.readCode, &wire, SelectorOf(spec.readSelector));
    if (result != QUORSR_OK) {
        WriteCallerValue(spec.width, out, valueOnFailure);
        return result;
    }
    uint32_t value = 0;
    if (FromWire(spec.conversion, wire, value))
        WriteCallerValue(spec.width, out, value);
    return QUORSR_OK;
}

// A side argument from the caller, the HV channel text, takes the place of the table's selector. A
// conversion error returns before anything is sent.
int WriteParameter(DeviceSlot& slot, const ParameterSpec& spec, uint32_t value, void* side) {
    uint32_t wire = 0;
    if (const int result = ToWire(spec.conversion, value, wire); result != QUORSR_OK)
        return result;
    return DispatchCommand(slot, spec.writeCode, &wire,
                           side != nullptr ? side : SelectorOf(spec.writeSelector));
}

// The channel as two bytes of decimal text; only channels that fit the text's two digits.
bool ChannelText(int channel, char (&text)[3]) {
    if (channel < 0 || channel > 99)
        return false;
    // Channel 7 gives "7" and 42 gives "42"; three bytes hold two digits and the terminator.
    std::snprintf(text, sizeof text, "%d", channel);
    return true;
}

// The name fills the %s that QUORSR_LOG reserves for the reporting function.
int InvalidHandle(const char* name) {
    QUORSR_LOG(kApiLog, "%s(): invalid handle.", name);
    return QUORSR_ERR_INVALID_HANDLE;
}

} // namespace

QUORSR_API int QUORSR_GetParameter(int handle, int id, void* out) {
    SlotUse slot(handle);
    if (!slot)
        return InvalidHandle("QUORSR_GetParameter");
    if (id < 0 || id >= kParameterCount) {
        QUORSR_LOG(kApiLog, "%s(): cannot get parameter value, unknown parameter.",
                   "QUORSR_GetParameter");
        return QUORSR_ERR_UNKNOWN_PARAMETER;
    }
    const ParameterSpec& spec = kParameters[id];
    // Id 9 returns QUORSR_OK without touching out; because this check comes first, a null out is
    // accepted for it.
    if (spec.width == Width::None)
        return QUORSR_OK;
    if (out == nullptr)
        return QUORSR_ERR_INVALID_ARGUMENT;
    // A failed operating-mode read leaves kOperatingModeBeforeReport in out; every other failed
    // read leaves 0.
    return ReadParameter(*slot, spec, out, 0,
                         id == kOperatingModeId ? kOperatingModeBeforeReport : 0);
}

QUORSR_API int QUORSR_SetParameter(int handle, int id, void* in) {
    SlotUse slot(handle);
    if (!slot)
        return InvalidHandle("QUORSR_SetParameter");
    // Id 0 is reported as read-only. The other entries without a write code (ids 17 to 19) are
    // reported below as unknown.
    if (id == 0) {
        QUORSR_LOG(kApiLog, "%s(): readonly parameter.", "QUORSR_SetParameter");
        return QUORSR_ERR_READ_ONLY;
    }
    if (id < 0 || id >= kParameterCount || kParameters[id].writeCode == kNoCode) {
        QUORSR_LOG(kApiLog, "%s(): cannot get parameter value, unknown parameter.",
                   "QUORSR_SetParameter");
        return QUORSR_ERR_UNKNOWN_PARAMETER;
    }
    const ParameterSpec& spec = kParameters[id];
    // Id 9 has write code 0 rather than kNoCode, so it gets past the check above and returns here
    // without sending.
    if (spec.width == Width::None)
        return QUORSR_OK;
    if (in == nullptr)
        return QUORSR_ERR_INVALID_ARGUMENT;
    const uint32_t value = ReadCallerValue(spec.width, in);
    const int result = WriteParameter(*slot, spec, value, nullptr);
    // The modes are recorded only after the device accepted the write. The counting mode is stored
    // as the caller's 0 to 3, not as its wire value; Measure in QUORSR_Results.cpp reads
    // operatingMode back.
    if (result == QUORSR_OK && id == kOperatingModeId)
        StoreShared(slot->operatingMode, value);
    if (result == QUORSR_OK && id == kCountingModeId)
        StoreShared(slot->countingMode, value);
    return result;
}

QUORSR_API int QUORSR_GetHVParameter(int handle, int id, int channel, void* out) {
    SlotUse slot(handle);
    if (!slot)
        return InvalidHandle("QUORSR_GetHVParameter");
    if (id < 0 || id >= kHVParameterCount) {
        QUORSR_LOG(kApiLog, "%s(): cannot get HV parameter value, unknown parameter.",
                   "QUORSR_GetHVParameter");
        return QUORSR_ERR_UNKNOWN_PARAMETER;
    }
    if (out == nullptr)
        return QUORSR_ERR_INVALID_ARGUMENT;
    // The channel travels as one byte.
    if (id < kHVChannelParameters && (channel < 0 || channel > UINT8_MAX))
        return QUORSR_ERR_VALUE_RANGE;
    // Plateau ids 5 to 10 ignore the channel and send 0 as the request.
    const uint32_t request = id < kHVChannelParameters ? static_cast<uint32_t>(channel) : 0;
    return ReadParameter(*slot, kHVParameters[id], out, request, 0);
}

QUORSR_API int QUORSR_SetHVParameter(int handle, int id, int channel, void* in) {
    SlotUse slot(handle);
    if (!slot)
        return InvalidHandle("QUORSR_SetHVParameter");
    // Checked before the range, so these three ids are reported as read-only. They are exactly the
    // HV entries whose write code is kNoCode.
    if (id == 1 || id == 3 || id == 4) {
        QUORSR_LOG(kApiLog, "%s(): readonly parameter.", "QUORSR_SetHVParameter");
        return QUORSR_ERR_READ_ONLY;
    }
    if (id < 0 || id >= kHVParameterCount) {
        QUORSR_LOG(kApiLog, "%s(): cannot set HV parameter value, unknown parameter.",
                   "QUORSR_SetHVParameter");
        return QUORSR_ERR_UNKNOWN_PARAMETER;
    }
    if (in == nullptr)
        return QUORSR_ERR_INVALID_ARGUMENT;
    const ParameterSpec& spec = kHVParameters[id];
    // Plateau writes use the table's selector, which is 0 for every plateau entry, so they carry
    // no side argument.
    if (id >= kHVChannelParameters)
        return WriteParameter(*slot, spec, ReadCallerValue(spec.width, in), nullptr);
    char text[3] = {};
    // Channel writes allow only 0 to 99, a narrower range than reads, which allow 0 to 255.
    if (!ChannelText(channel, text))
        return QUORSR_ERR_VALUE_RANGE;
    return WriteParameter(*slot, spec, ReadCallerValue(spec.width, in), text);
}
