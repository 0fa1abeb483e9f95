// List-mode data: blocks pushed by the device on the data connection, and the decoding of their
// raw words into events.
#include "QUORSRZ4410.h"
#include "QUORSR_Exchange.h"
#include "QUORSR_Table.h"

#include <cstring>
#include <poll.h>

namespace {

// Reply code of a pushed data block.
constexpr uint16_t kCodeDataBlock = 26;
// Header fields fill body offsets 4 to 29 (the last read is four bytes at 26), so raw words start
// at offset 30.
constexpr uint32_t kBlockHeaderEnd = 30;
// A body holding only the four status bytes carries no block.
constexpr uint32_t kEmptyBody = 4;
// How long ReadData waits for data; when nothing comes it returns success with a raw length of 0.
constexpr int kDataWaitMs = 100;
// The most events one word can yield (a type-0 word yields three), so the buffer must hold this
// many.
constexpr uint32_t kDecodedEventsMax = 3;

// A negative descriptor counts as nothing waiting, without polling.
bool DataWaiting(const DeviceSlot& slot) {
    pollfd entry{c_socket_fd(slot.dataSocket), POLLIN, 0};
    return entry.fd >= 0 && poll(&entry, 1, kDataWaitMs) > 0;
}

// value2 is the device count divided by 1000; of the flags word only bits 0 and 1 are kept.
void FillBlockHeader(const uint8_t* body, DataBlock& block) {
    block.lastBlock = ReadLE16(body + 4);
    block.value1 = ReadLE32(body + 6);
    block.value2 = ReadLE32(body + 10) / 1000.0;
    block.word1 = ReadLE32(body + 14);
    block.word2 = ReadLE32(body + 18);
    block.errorWord = ReadLE32(body + 22);
    const uint32_t flags = ReadLE32(body + 26);
    block.flag0 = flags & 1;
    block.flag1 = (flags >> 1) & 1;
}

// The block in the reply, checked for its size before a header byte is read.
int TakeBlock(const Reply& reply, DataBlock& block, uint32_t& rawLength) {
    // The block is left untouched and rawLength stays at the 0 that ReadData set.
    if (reply.length == kEmptyBody)
        return QUORSR_OK;
    if (reply.length < kBlockHeaderEnd)
        return QUORSR_ERR_REPLY_SIZE;
    // A 1054-byte body gives 1024 raw bytes.
    const uint32_t raw = reply.length - kBlockHeaderEnd;
    if (raw > QUORSR_MAX_RAW_BYTES)
        return QUORSR_ERR_REPLY_SIZE;
    FillBlockHeader(reply.body, block);
    // With no raw buffer only the header is filled, but the raw length is still reported.
    if (block.raw != nullptr)
        std::memcpy(block.raw, reply.body + kBlockHeaderEnd, raw);
    rawLength = raw;
    return QUORSR_OK;
}

// One event: the time, channel and flags of entry i.
inline void Put(EventsBuffer& buffer, uint32_t i, uint64_t time, uint16_t channel, uint16_t flags) {
    buffer.times[i] = time;
    buffer.channels[i] = channel;
    buffer.flags[i] = flags;
}

// The low 23 bits, so one word advances the time by at most 8388607.
inline uint32_t Delta23(uint32_t word) {
    return word & 0x7FFFFF;
}

} // namespace

QUORSR_API int QUORSR_ReadData(int handle, DataBlock* block, uint32_t* rawLength) {
    SlotUse slot(handle);
    if (!slot)
        return QUORSR_ERR_INVALID_HANDLE;
    if (block == nullptr || rawLength == nullptr)
        return QUORSR_ERR_INVALID_ARGUMENT;
    // List-mode data is read only on Ethernet and only while the operating mode is 0.
    if (slot->connectionType != kConnectionEthernet || LoadShared(slot->operatingMode) != 0)
        return QUORSR_ERR_WRONG_MODE;
    *rawLength = 0;
    if (!DataWaiting(*slot))
        return QUORSR_OK;

    // Only this thread reads the data connection, and its counter is its own.
    Reply reply;
    // Set only by the signed receive; unused for plain replies.
    uint64_t counter = 0;
    if (slot->plainReplies)
        reply.body = c_recv_packet(slot->dataSocket, &reply.code, &reply.length);
    else
        reply.body = c_recv_packet_trusted(slot->dataSocket, slot->publicKeyText, &reply.code,
                                           &reply.length, &counter);
    if (reply.body == nullptr)
        return QUORSR_ERR_NO_REPLY;
    if (reply.code == 0 || reply.code == 1) // start and stop notices carry no data
        return QUORSR_OK;
    if (reply.code != kCodeDataBlock)
        return QUORSR_ERR_WRONG_REPLY;
    if (!slot->plainReplies) {
        // A signed block whose counter is lower than the highest already accepted on the data
        // connection is refused.
        if (counter < slot->dataLastCounter)
            return QUORSR_ERR_WRONG_REPLY;
        slot->dataLastCounter = counter;
    }
    // ReplyStatus also refuses bodies shorter than four bytes, so TakeBlock sees at least the
    // status.
    if (const int status = ReplyStatus(reply); status != QUORSR_OK)
        return status;
    return TakeBlock(reply, *block, *rawLength);
}

// `*time` is the running time: each word adds its deltas to it. `*n` and `*time` are written only
// when the word has been decoded.
QUORSR_API int QUORSR_DecodeWord(uint32_t word, EventsBuffer* buffer, uint32_t* n, uint64_t* time) {
    if (buffer == nullptr || n == nullptr || time == nullptr || buffer->times == nullptr ||
        buffer->channels == nullptr || buffer->flags == nullptr || buffer->values == nullptr ||
        buffer->capacity < kDecodedEventsMax)
        return QUORSR_ERR_INVALID_ARGUMENT;
    uint64_t t = *time;
    uint32_t events = 0;
    // Checked before the type bits: this pattern has type 3 and subtype 0, and would otherwise be
    // read as a time extension.
    if ((word >> 16) == 0x0C01) {
        *n = 0; // a marker: nothing, and the time stays
        return QUORSR_OK;
    }
    switch ((word >> 26) & 3) {
    case 0:
        // Three packed events, low byte first: each byte has a 5-bit delta and a 3-bit channel.
        // Byte 0x25 adds 5 to the time and gives channel 2.
        for (uint32_t k = 0; k < 3; ++k) {
            const uint32_t byte = (word >> (8 * k)) & 0xFF;
            t += byte & 0x1F;
            Put(*buffer, events++, t, static_cast<uint16_t>((byte >> 5) + 1), 0);
        }
        break;
    case 1:
        // Two events: 10-bit deltas at bits 0 and 13, with 3-bit channels at bits 10 and 23.
        t += word & 0x3FF;
        Put(*buffer, events++, t, static_cast<uint16_t>(((word >> 10) & 7) + 1), 0);
        t += (word >> 13) & 0x3FF;
        Put(*buffer, events++, t, static_cast<uint16_t>(((word >> 23) & 7) + 1), 0);
        break;
    case 2:
        // One event with a 23-bit delta and its channel at bits 23 to 25.
        t += Delta23(word);
        Put(*buffer, events++, t, static_cast<uint16_t>(((word >> 23) & 7) + 1), 0);
        break;
    default:
        // Type 3 words pick their meaning by bits 24 and 25.
        switch ((word >> 24) & 3) {
        case 0: // time extension
            // This advances the time and produces no event.
            t += Delta23(word);
            break;
        case 1: // end of data
            t += Delta23(word);
            Put(*buffer, events++, t, 0, QUORSR_FLAG_END_OF_DATA);
            break;
        case 2: // device error word: the time stays, the channel entry is not written
            buffer->times[0] = t;
            buffer->flags[0] = QUORSR_FLAG_DEVICE_ERROR;
            buffer->values[0] = static_cast<uint16_t>((word >> 16) & 0xFFF);
            events = 1;
            break;
        default: // end of data with an error
            t += Delta23(word);
            Put(*buffer, events++, t, 0, QUORSR_FLAG_DEVICE_ERROR | QUORSR_FLAG_END_OF_DATA);
            break;
        }
    }
    *n = events;
    *time = t;
    return QUORSR_OK;
}

// The arrays are zero-filled. If any allocation fails, all four are freed and the buffer is left
// unchanged.
QUORSR_API int QUORSR_MallocEventsBuffer(EventsBuffer* buffer, uint32_t n) {
    if (buffer == nullptr || n == 0)
        return QUORSR_ERR_INVALID_ARGUMENT;
    auto* times = static_cast<uint64_t*>(c_calloc(n, sizeof(uint64_t)));
    auto* channels = static_cast<uint16_t*>(c_calloc(n, sizeof(uint16_t)));
    auto* flags = static_cast<uint16_t*>(c_calloc(n, sizeof(uint16_t)));
    auto* values = static_cast<uint16_t*>(c_calloc(n, sizeof(uint16_t)));
    if (!times || !channels || !flags || !values) {
        c_free(times);
        c_free(channels);
        c_free(flags);
        c_free(values);
        return QUORSR_ERR_NO_MEMORY;
    }
    buffer->times = times;
    buffer->channels = channels;
    buffer->flags = flags;
    buffer->values = values;
    buffer->capacity = n;
    buffer->count = 0;
    return QUORSR_OK;
}

QUORSR_API int QUORSR_ClearEventsBuffer(EventsBuffer* buffer, uint32_t n) {
    if (buffer == nullptr)
        return QUORSR_ERR_INVALID_ARGUMENT;
    // Never past the arrays, whatever count the caller names.
    const uint32_t entries = n < buffer->capacity ? n : buffer->capacity;
    // Arrays that are missing are not touched, but the count is still reset.
    if (entries > 0 && buffer->times && buffer->channels && buffer->flags && buffer->values) {
        std::memset(buffer->times, 0, entries * sizeof(uint64_t));
        std::memset(buffer->channels, 0, entries * sizeof(uint16_t));
        std::memset(buffer->flags, 0, entries * sizeof(uint16_t));
        std::memset(buffer->values, 0, entries * sizeof(uint16_t));
    }
    buffer->count = 0;
    return QUORSR_OK;
}

QUORSR_API int QUORSR_FreeEventsBuffer(EventsBuffer* buffer) {
    if (buffer == nullptr)
        return QUORSR_ERR_INVALID_ARGUMENT;
    // The pointers are nulled and the capacity is set to 0, so that DecodeWord refuses the buffer
    // afterwards.
    c_free(buffer->times);
    c_free(buffer->channels);
    c_free(buffer->flags);
    c_free(buffer->values);
    buffer->times = nullptr;
    buffer->channels = nullptr;
    buffer->flags = nullptr;
    buffer->values = nullptr;
    buffer->capacity = 0;
    return QUORSR_OK;
}
