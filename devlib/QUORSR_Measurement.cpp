// Measurement results: one exchange of its own per kind, with its own reply layouts.
#include "QUORSR_Codes.h"
#include "QUORSR_Dev.h"
#include "QUORSR_Exchange.h"

namespace {

// Values in every reply body start at byte 4; the bytes before them are left to ReplyStatus, which
// each kind passes through before its own parser runs.
constexpr uint32_t kValueOffset = 4;
// Caps on counts that the device reports about itself; a larger count is refused with
// QUORSR_ERR_VALUE_RANGE and nothing is written to the caller's arrays.
constexpr uint32_t kMaxDistributionBins = 512;
constexpr uint32_t kMaxFinalCounts = 8;
constexpr uint32_t kCountsChannels = 8;

// Used for every optional output: a null pointer means the caller does not want that value.
void Store(uint64_t* out, uint64_t value) {
    if (out != nullptr)
        *out = value;
}

// Layout: four u64 at bytes 4, 12, 20 and 28, then the flags byte at 36. A 30-byte body stores the
// first three values and then returns QUORSR_ERR_REPLY_SIZE.
int ParseMeasurementData(const Reply& reply, const MeasurementOutputs& outputs) {
    // Each value is kept as soon as its bytes are there, even when later ones are missing.
    for (int i = 0; i < 4; ++i) {
        const uint32_t offset = kValueOffset + 8 * static_cast<uint32_t>(i);
        if (reply.length < offset + 8)
            return QUORSR_ERR_REPLY_SIZE;
        Store(outputs.values[i], ReadLE64(reply.body + offset));
    }
    if (reply.length < 37)
        return QUORSR_ERR_REPLY_SIZE;
    if (outputs.flags != nullptr)
        *outputs.flags = reply.body[36];
    return QUORSR_OK;
}

// Layout: a u16 bin count at byte 4, the first distribution from byte 6, the second right after
// it, one u32 per bin. Checking 6 + 8 x bins covers both, so 512 bins need 4102 bytes. The bin
// count is written only after both checks pass.
int ParseDistributions(const Reply& reply, const MeasurementOutputs& outputs) {
    if (reply.length < 6)
        return QUORSR_ERR_REPLY_SIZE;
    const uint32_t bins = ReadLE16(reply.body + kValueOffset);
    if (bins > kMaxDistributionBins)
        return QUORSR_ERR_VALUE_RANGE;
    if (reply.length < 6 + 8 * bins)
        return QUORSR_ERR_REPLY_SIZE;
    if (outputs.binCount != nullptr)
        *outputs.binCount = static_cast<uint16_t>(bins);
    for (uint32_t bin = 0; bin < bins; ++bin) {
        if (outputs.firstDistribution != nullptr)
            outputs.firstDistribution[bin] = ReadLE32(reply.body + 6 + 4 * bin);
        if (outputs.secondDistribution != nullptr)
            outputs.secondDistribution[bin] = ReadLE32(reply.body + 6 + 4 * (bins + bin));
    }
    return QUORSR_OK;
}

// Layout: the total at byte 4, then eight u64 channel counts at bytes 12 to 75, so 76 bytes are
// needed; channelCounts must hold eight values.
int ParseCounts(const Reply& reply, const MeasurementOutputs& outputs) {
    if (reply.length < kValueOffset + 8 * (1 + kCountsChannels))
        return QUORSR_ERR_REPLY_SIZE;
    Store(outputs.total, ReadLE64(reply.body + kValueOffset));
    for (uint32_t channel = 0; channel < kCountsChannels && outputs.channelCounts; ++channel)
        outputs.channelCounts[channel] = ReadLE64(reply.body + 12 + 8 * channel);
    return QUORSR_OK;
}

int ParseFinalCounts(const Reply& reply, const MeasurementOutputs& outputs) {
    if (reply.length < 12)
        return QUORSR_ERR_REPLY_SIZE;
    // The count comes from the length: 68 bytes give 8 values, 76 give 9 and are refused, and
    // trailing bytes short of a full value are ignored, so 15 bytes give 1.
    const uint32_t values = (reply.length - kValueOffset) / 8;
    if (values > kMaxFinalCounts)
        return QUORSR_ERR_VALUE_RANGE;
    for (uint32_t i = 0; i < values && outputs.finalCounts; ++i)
        outputs.finalCounts[i] = ReadLE64(reply.body + kValueOffset + 8 * i);
    return QUORSR_OK;
}

int ParseEthMReply(uint16_t kind, const Reply& reply, const MeasurementOutputs& outputs) {
    if (const int status = ReplyStatus(reply); status != QUORSR_OK)
        return status;
    // Channel total and run counter carry a single value and are parsed inline.
    switch (kind) {
    case kCodeMeasurementData:
        return ParseMeasurementData(reply, outputs);
    case kCodeChannelTotal:
        if (reply.length < 12)
            return QUORSR_ERR_REPLY_SIZE;
        Store(outputs.total, ReadLE64(reply.body + kValueOffset));
        return QUORSR_OK;
    case kCodeDistributions:
        return ParseDistributions(reply, outputs);
    case kCodeRunCounter:
        if (reply.length < 8)
            return QUORSR_ERR_REPLY_SIZE;
        if (outputs.runCounter != nullptr) // only the low half: callers zero the rest
            *outputs.runCounter =
                (*outputs.runCounter & 0xFFFFFFFF00000000ull) | ReadLE32(reply.body + kValueOffset);
        return QUORSR_OK;
    case kCodeCounts:
        return ParseCounts(reply, outputs);
    case kCodeFinalCounts:
        return ParseFinalCounts(reply, outputs);
    default:
        return QUORSR_ERR_GENERIC;
    }
}

// Must name the same kinds as the switch in ParseEthMReply, so an unknown kind is refused before
// any request is sent.
bool KnownKind(uint16_t kind) {
    return kind == kCodeMeasurementData || kind == kCodeChannelTotal ||
           kind == kCodeDistributions || kind == kCodeRunCounter || kind == kCodeCounts ||
           kind == kCodeFinalCounts;
}

} // namespace

int QUORSR_EthSendMCommand(DeviceSlot& slot, uint16_t kind, uint8_t byte,
                           const MeasurementOutputs& outputs) {
    if (!KnownKind(kind))
        return QUORSR_ERR_GENERIC;
    RequestPacket request(slot, kind);
    // Only the channel-total request carries the caller's byte, as the channel; other kinds ignore
    // it.
    if (kind == kCodeChannelTotal)
        request.AppendParameter(&byte, 1);
    Reply reply;
    if (const int result = Exchange(slot, Connection::Command, request, reply); result != QUORSR_OK)
        return result;
    // The reply must echo the requested kind; anything else is refused before any output is
    // touched.
    if (reply.code != kind)
        return QUORSR_ERR_WRONG_REPLY;
    return ParseEthMReply(kind, reply, outputs);
}
