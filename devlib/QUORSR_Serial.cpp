/*
 * Turns the library's command codes into serial frames: a few ASCII letters, a little-endian
 * payload and CR LF, looked up by code in kFrames. QUORSR_SerialSendCommand checks the arguments
 * and builds the payload before it locks the port, so a refused value sends nothing. It then reads
 * a fixed-size reply followed by CR LF. SerialSession locks the port and flushes stale input for
 * one frame and its reply. Measurement kinds and the HV information have their own reply layouts
 * and readers, and the HV reader stores its result in slot.hvInfo.
 */
#include "QUORSR_Serial.h"

#include "QUORSR_Logs.h"
#include "utility/c_serial.h"

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// What follows a frame's letters (payloads little-endian).
enum class SerialPayload : uint8_t {
    // Selector, ChannelU8 and Clock read the side argument, and ValueChannel reads the value.
    None,
    Selector,     // the selector byte given by the caller
    SelectorU32,  // the caller's selector, then the value as u32
    U8,           // the value; -13 when it does not fit
    U16,          // the same
    U24,          // the same
    U32,          // the value
    ChannelU8,    // first character of the caller's channel text, then the value as one byte
    ValueChannel, // first character of the decimal text of the value, which is the channel
    Clock,        // 12 characters given by the caller
};

// The reply's size in bytes before CR LF; kReplySizes is indexed by the order of these values.
enum class SerialReply : uint8_t { None, U8, U16, U24, U32, Clock };

struct SerialFrame {
    uint16_t code;
    // For codes with a fixed selector the letters hold it, as in "prs"; for code 23 ("pr") the
    // caller's selector follows as a payload byte.
    const char* letters; // the letters, and the selector where the code has a fixed one
    SerialPayload payload;
    SerialReply reply;
};

using P = SerialPayload;
using R = SerialReply;

// Every command code that has a frame; all others are refused before anything is written.
constexpr SerialFrame kFrames[] = {
    {0, "S", P::None, R::None},           {1, "H", P::None, R::None},
    {2, "Z", P::None, R::None},           {4, "X", P::None, R::U8},
    {5, "?", P::None, R::None},           {7, "GR", P::None, R::U16},
    {8, "GW", P::U16, R::None},           {9, "PR", P::None, R::U16},
    {10, "PW", P::U16, R::None},          {11, "KR", P::None, R::Clock},
    {12, "KW", P::Clock, R::None},        {14, "TR", P::None, R::U24},
    {15, "TW", P::U24, R::None},          {16, "WR", P::None, R::U16},
    {17, "WS", P::None, R::U16},          {18, "WW", P::U16, R::None},
    {19, "F", P::None, R::None},          {21, "\x1b", P::None, R::None},
    {22, "pw", P::SelectorU32, R::None},  {23, "pr", P::Selector, R::U32},
    {24, "tr", P::None, R::None},         {25, "c", P::None, R::None},
    {27, "pro", P::None, R::U8},          {30, "BR", P::None, R::U16},
    {31, "BW", P::U32, R::None},          {32, "QR", P::None, R::U16},
    {33, "QW", P::U16, R::None},          {34, "iF", P::None, R::U32},
    {35, "iN", P::None, R::U32},          {36, "iC", P::None, R::U32},
    {37, "iH", P::None, R::U32},          {38, "iP", P::None, R::U32},
    {39, "iV", P::None, R::U8},           {40, "iM", P::None, R::U32},
    {41, "iE", P::None, R::U32},          {47, "prs", P::None, R::U8},
    {48, "pws", P::U8, R::None},          {50, "pru", P::None, R::U16},
    {51, "pwu", P::ChannelU8, R::None},   {52, "pri", P::ValueChannel, R::U32},
    {53, "prh", P::ValueChannel, R::U32},
};

constexpr uint8_t kCR = 0x0D;
constexpr uint8_t kLF = 0x0A;
constexpr std::size_t kClockLength = 12;
// For example, U24 maps to 3 bytes and Clock to 12.
constexpr std::size_t kReplySizes[] = {0, 1, 2, 3, 4, kClockLength}; // by SerialReply

const SerialFrame* FindFrame(uint16_t code) {
    for (const SerialFrame& frame : kFrames)
        if (frame.code == code)
            return &frame;
    return nullptr;
}

// A value pointer is needed when the payload carries a number or the reply is a number, since the
// reply is stored through it.
bool NeedsValue(const SerialFrame& frame) {
    const bool payload =
        frame.payload != P::None && frame.payload != P::Selector && frame.payload != P::Clock;
    return payload || (frame.reply != R::None && frame.reply != R::Clock);
}

// A Clock reply is written into the side buffer, so it needs one as well.
bool NeedsSide(const SerialFrame& frame) {
    return frame.payload == P::Selector || frame.payload == P::SelectorU32 ||
           frame.payload == P::ChannelU8 || frame.payload == P::Clock || frame.reply == R::Clock;
}

// -13 for a value wider than its field: the device is never sent another value than asked for.
int AppendLE(Bytes& frame, uint32_t value, int bytes) {
    // 300 in one byte gives 300 >> 8 = 1 and is refused. Four bytes skip the check, which also
    // keeps the shift below 32, the width of a u32.
    if (bytes < 4 && (value >> (8 * bytes)) != 0)
        return QUORSR_ERR_VALUE_RANGE;
    for (int i = 0; i < bytes; ++i)
        frame.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return QUORSR_OK;
}

// The leading decimal digit as a character: 52 gives '5' and 7 gives '7'.
uint8_t FirstDigit(uint32_t value) {
    while (value >= 10)
        value /= 10;
    return static_cast<uint8_t>('0' + value);
}

int AppendPayload(Bytes& frame, SerialPayload payload, const uint32_t* value, const uint8_t* side) {
    switch (payload) {
    case P::None:
        return QUORSR_OK;
    case P::Selector:
        frame.push_back(side[0]);
        return QUORSR_OK;
    case P::SelectorU32:
    case P::ChannelU8:
        frame.push_back(side[0]);
        return AppendLE(frame, *value, payload == P::SelectorU32 ? 4 : 1);
    case P::U8:
        return AppendLE(frame, *value, 1);
    case P::U16:
        return AppendLE(frame, *value, 2);
    case P::U24:
        return AppendLE(frame, *value, 3);
    case P::U32:
        return AppendLE(frame, *value, 4);
    case P::ValueChannel:
        frame.push_back(FirstDigit(*value));
        return QUORSR_OK;
    case P::Clock: {
        // Copies up to 12 characters, stops at the first NUL and pads with zero bytes, so "1234"
        // is sent as 4 characters and 8 zeros.
        const std::size_t length = strnlen(reinterpret_cast<const char*>(side), kClockLength);
        frame.insert(frame.end(), side, side + length);
        frame.resize(frame.size() + kClockLength - length, 0);
        return QUORSR_OK;
    }
    }
    return QUORSR_OK;
}

Bytes BuildSerialFrame(const char* letters, const Bytes& payload = {}) {
    // The frame is the letters, then the payload, then CR LF: "GW" with 300 gives 'G' 'W' 0x2C
    // 0x01 CR LF.
    Bytes frame(letters, letters + std::strlen(letters));
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(kCR);
    frame.push_back(kLF);
    return frame;
}

bool EndsWithCRLF(const uint8_t* bytes, std::size_t size) {
    return size >= 2 && bytes[size - 2] == kCR && bytes[size - 1] == kLF;
}

// Little-endian: the last byte is shifted in first, so {0x2C, 0x01} reads as 300. Size must be at
// most 4.
uint32_t ReadLE(const uint8_t* bytes, std::size_t size) {
    uint32_t value = 0;
    for (std::size_t i = size; i > 0; --i)
        value = value << 8 | bytes[i - 1];
    return value;
}

uint64_t ReadLE64(const uint8_t* bytes, std::size_t size) {
    uint64_t value = 0;
    for (std::size_t i = size; i > 0; --i)
        value = value << 8 | bytes[i - 1];
    return value;
}

// One frame and its reply on the port, held from the frame to the reply's last byte.
class SerialSession {
  public:
    // The lock is held until destruction, so no other frame can interleave between this frame and
    // its reply.
    explicit SerialSession(SerialPort* port) : port_(port) {
        if (port_ != nullptr) {
            SerialLock(port_);
            // Bytes still waiting are a late reply to an earlier frame, not this one's.
            SerialFlushInput(port_);
        }
    }
    ~SerialSession() {
        if (port_ != nullptr)
            SerialUnlock(port_);
    }
    SerialSession(const SerialSession&) = delete;
    SerialSession& operator=(const SerialSession&) = delete;

    // A null port is reported here as a write failure. Each caller sends before it reads, so Read
    // is never reached with a null port.
    int Send(const Bytes& frame) {
        if (port_ == nullptr || SerialWrite(port_, frame.data(), frame.size()) != frame.size())
            return QUORSR_ERR_SERIAL_WRITE;
        return QUORSR_OK;
    }
    bool Read(uint8_t* buffer, std::size_t size) { return SerialRead(port_, buffer, size) == size; }
    // A part followed by CR LF.
    bool ReadTerminated(uint8_t* buffer, std::size_t size) {
        // The buffer must hold size + 2 bytes.
        return Read(buffer, size + 2) && EndsWithCRLF(buffer, size + 2);
    }

  private:
    SerialPort* port_;
};

// Every malformed serial reply (short, not ending in CR LF, or with bad characters) is logged to
// the dev log and returned as a reply-size error.
int ReplyError(const char* function) {
    QUORSR_LOG(kDevLog, "%s(): error getting reply from device.", function);
    return QUORSR_ERR_REPLY_SIZE;
}

void StoreReply(SerialReply reply, const uint8_t* bytes, uint32_t* value, void* side) {
    // The side buffer must hold 13 bytes: 12 clock characters and the terminator written after
    // them.
    if (reply == R::Clock) {
        std::memcpy(side, bytes, kClockLength);
        static_cast<char*>(side)[kClockLength] = '\0';
    } else if (reply != R::None) {
        *value = ReadLE(bytes, kReplySizes[static_cast<int>(reply)]);
    }
}

} // namespace

int c_serial_client_connect(SerialPort** handle, const char* name) {
    *handle = SerialOpen(name);
    if (*handle == nullptr) {
        QUORSR_LOG(kSerialLog, "Unable to open serial port %s\n", name);
        return -1;
    }
    return 0;
}

int QUORSR_SerialSendCommand(DeviceSlot& slot, uint16_t code, uint32_t* value, void* side) {
    const SerialFrame* spec = FindFrame(code);
    if (spec == nullptr)
        return QUORSR_ERR_GENERIC;
    // Both checks run before the session is opened, so a missing pointer never locks the port.
    if ((NeedsValue(*spec) && value == nullptr) || (NeedsSide(*spec) && side == nullptr))
        return QUORSR_ERR_INVALID_ARGUMENT;
    Bytes payload;
    if (const int result =
            AppendPayload(payload, spec->payload, value, static_cast<const uint8_t*>(side));
        result != QUORSR_OK)
        return result;

    SerialSession session(slot.serialHandle);
    if (const int result = session.Send(BuildSerialFrame(spec->letters, payload));
        result != QUORSR_OK)
        return result;
    // Writes and a few commands read no acknowledgement.
    const std::size_t size = kReplySizes[static_cast<int>(spec->reply)];
    if (size == 0)
        return QUORSR_OK;
    // Sized for the largest reply, the 12-byte clock plus CR LF.
    uint8_t reply[kClockLength + 2];
    if (!session.ReadTerminated(reply, size))
        return ReplyError("QUORSR_SerialSendCommand");
    StoreReply(spec->reply, reply, value, side);
    return QUORSR_OK;
}

namespace {

constexpr const char* kMName = "QUORSR_SerialSendMCommand";
// Byte widths of the four measurement values, read as little-endian numbers.
constexpr std::size_t kMeasurementSizes[] = {3, 5, 6, 6};
constexpr std::size_t kTotalDigits = 10;
constexpr uint64_t kMaxChannelTotal = 8;
constexpr std::size_t kSerialBins = 256;
constexpr std::size_t kDistributionBytes = 4 * kSerialBins;

void Store(uint64_t* out, uint64_t value) {
    if (out != nullptr)
        *out = value;
}

// Four numbers of 3, 5, 6 and 6 bytes, a flags byte, CR LF.
int ReadMeasurementData(SerialSession& session, const MeasurementOutputs& outputs) {
    // Each row is six bytes, the widest part. Every part is read before anything is stored, so a
    // short reply leaves all outputs untouched.
    uint8_t parts[4][6] = {};
    for (int i = 0; i < 4; ++i)
        if (!session.Read(parts[i], kMeasurementSizes[i]))
            return ReplyError(kMName);
    uint8_t flags[3];
    if (!session.ReadTerminated(flags, 1))
        return ReplyError(kMName);
    for (int i = 0; i < 4; ++i)
        Store(outputs.values[i], ReadLE64(parts[i], kMeasurementSizes[i]));
    if (outputs.flags != nullptr)
        *outputs.flags = flags[0];
    return QUORSR_OK;
}

// Ten characters of a decimal number (leading spaces allowed), CR LF; above 8 is refused.
int ReadChannelTotal(SerialSession& session, const MeasurementOutputs& outputs) {
    uint8_t text[kTotalDigits + 2];
    if (!session.ReadTerminated(text, kTotalDigits))
        return ReplyError(kMName);
    std::size_t at = 0;
    // Spaces count only before the first digit. "         7" gives 7, ten spaces are an error, and
    // a space after a digit is an error too.
    while (at < kTotalDigits && text[at] == ' ')
        ++at;
    if (at == kTotalDigits)
        return ReplyError(kMName);
    uint64_t total = 0;
    for (; at < kTotalDigits; ++at) {
        if (text[at] < '0' || text[at] > '9')
            return ReplyError(kMName);
        // Ten digits are at most 9999999999, which fits a u64.
        total = total * 10 + (text[at] - '0');
    }
    if (total > kMaxChannelTotal)
        return QUORSR_ERR_VALUE_RANGE;
    Store(outputs.total, total);
    return QUORSR_OK;
}

// Two distributions of 256 u32, a byte that must be 0, CR LF.
int ReadDistributions(SerialSession& session, const MeasurementOutputs& outputs) {
    // Both distributions are read in full and the end byte checked before any output is written.
    std::vector<uint8_t> bytes(2 * kDistributionBytes);
    uint8_t end[3];
    if (!session.Read(bytes.data(), kDistributionBytes) ||
        !session.Read(bytes.data() + kDistributionBytes, kDistributionBytes) ||
        !session.ReadTerminated(end, 1) || end[0] != 0)
        return ReplyError(kMName);
    // The serial reply always holds 256 bins, so the caller's arrays must hold 256.
    if (outputs.binCount != nullptr)
        *outputs.binCount = static_cast<uint16_t>(kSerialBins);
    for (std::size_t bin = 0; bin < kSerialBins; ++bin) {
        if (outputs.firstDistribution != nullptr)
            outputs.firstDistribution[bin] = ReadLE(&bytes[4 * bin], 4);
        if (outputs.secondDistribution != nullptr)
            outputs.secondDistribution[bin] = ReadLE(&bytes[kDistributionBytes + 4 * bin], 4);
    }
    return QUORSR_OK;
}

} // namespace

int QUORSR_SerialSendMCommand(DeviceSlot& slot, uint16_t kind, uint8_t byte,
                              const MeasurementOutputs& outputs) {
    Bytes frame;
    int (*read)(SerialSession&, const MeasurementOutputs&) = nullptr;
    // Only these three kinds have serial frames; any other kind returns QUORSR_ERR_GENERIC before
    // the port is locked.
    switch (kind) {
    case 3:
        frame = BuildSerialFrame("R");
        read = ReadMeasurementData;
        break;
    case 6:
        // The frame is "C", then the channel as one raw byte.
        frame = BuildSerialFrame("C", Bytes{byte});
        read = ReadChannelTotal;
        break;
    case 13:
        frame = BuildSerialFrame("L");
        read = ReadDistributions;
        break;
    default:
        return QUORSR_ERR_GENERIC;
    }
    SerialSession session(slot.serialHandle);
    if (const int result = session.Send(frame); result != QUORSR_OK)
        return result;
    return read(session, outputs);
}

int QUORSR_SerialReadHVInfo(DeviceSlot& slot) {
    SerialSession session(slot.serialHandle);
    if (const int result = session.Send(BuildSerialFrame("iW")); result != QUORSR_OK)
        return result;
    // The count and range count are checked before anything further is read.
    uint8_t count[4];
    // The reply starts with a u32 count that must be 0 or 1. Every failure here returns without
    // logging.
    if (!session.Read(count, sizeof count))
        return QUORSR_ERR_REPLY_SIZE;
    const uint32_t channels = ReadLE(count, sizeof count);
    if (channels > 1)
        return QUORSR_ERR_VALUE_RANGE;
    uint8_t record[3] = {};
    // With no channel the record stays zero, so no range is read either, and the reply must end
    // with CR LF right after the count.
    if (channels == 1 && !session.Read(record, sizeof record))
        return QUORSR_ERR_REPLY_SIZE;
    // The second record byte says whether a 4-byte range follows: 0 or 1.
    if (record[1] > 1)
        return QUORSR_ERR_VALUE_RANGE;
    uint8_t range[4] = {};
    if (record[1] == 1 && !session.Read(range, sizeof range))
        return QUORSR_ERR_REPLY_SIZE;
    uint8_t end[2];
    if (!session.Read(end, sizeof end) || !EndsWithCRLF(end, sizeof end))
        return QUORSR_ERR_REPLY_SIZE;
    // slot.hvInfo changes only after the whole reply, CR LF included, has been read and accepted.
    // Without a range part its two limits are 0.
    if (channels == 1)
        slot.hvInfo =
            HVChannelInfo{record[0], record[1], record[2], static_cast<int16_t>(ReadLE(range, 2)),
                          static_cast<int16_t>(ReadLE(range + 2, 2))};
    return QUORSR_OK;
}
