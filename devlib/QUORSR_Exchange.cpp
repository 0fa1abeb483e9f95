/*
 * Builds request packets on the packet layer's header and runs one request/reply exchange on a
 * slot's command or data socket. The exchange runs under that socket's send lock and checks signed
 * replies' counters. A packet is constructed, given at most one parameter, and passed to Exchange.
 * ReplyStatus and the little-endian readers then interpret the reply body that the Reply owns and
 * frees.
 */
#include "QUORSR_Exchange.h"

#include "QUORSR_Logs.h"
#include "QUORSR_Status.h"

namespace {

void PutBE16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

void PutBE32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// Releases the send lock on every way out of an exchange.
class SendLockRelease {
  public:
    // Made right after c_send_lock, so every return from Exchange releases the lock.
    explicit SendLockRelease(c_socket* socket) : socket_(socket) {}
    ~SendLockRelease() { c_send_unlock(socket_); }
    SendLockRelease(const SendLockRelease&) = delete;
    SendLockRelease& operator=(const SendLockRelease&) = delete;

  private:
    c_socket* socket_;
};

} // namespace

RequestPacket::RequestPacket(const DeviceSlot& slot, uint16_t code) : code_(code) {
    const uint16_t kind = slot.plainReplies ? kHeaderKindPlain : kHeaderKindSigned;
    uint32_t size = 0;
    uint8_t* header = c_createheader(kind, code, &size);
    // With no header the packet stays empty, and Exchange then refuses it with the send error.
    if (header != nullptr)
        bytes_.assign(header, header + size);
    c_free(header);
}

void RequestPacket::AppendParameter(const uint8_t* bytes, std::size_t size) {
    // Nothing is appended to a packet whose header is missing or short, and nothing is appended
    // for a zero-length parameter.
    if (bytes_.size() < kPacketHeaderSize || size == 0)
        return;
    bytes_.insert(bytes_.end(), bytes, bytes + size);
    // The total length is written big-endian at bytes 2 to 5, and the parameter count at bytes 8
    // to 9.
    PutBE32(bytes_.data() + 2, static_cast<uint32_t>(bytes_.size()));
    PutBE16(bytes_.data() + 8, 1);
}

int Exchange(DeviceSlot& slot, Connection connection, const RequestPacket& request, Reply& reply) {
    c_socket* socket = connection == Connection::Command ? slot.commandSocket : slot.dataSocket;
    // Each connection keeps its own highest counter, so command and data replies are ordered
    // separately.
    uint64_t& lastCounter =
        connection == Connection::Command ? slot.lastCounter : slot.dataLastCounter;
    const std::vector<uint8_t>& bytes = request.bytes();
    if (socket == nullptr || bytes.empty())
        return QUORSR_ERR_SEND;

    std::size_t dropped = 0;
    const std::size_t sent = c_send_lock(socket, bytes.data(), bytes.size(), &dropped);
    SendLockRelease release(socket);
    if (dropped > 0)
        QUORSR_LOG(kDevLog, "%s(): dropped %zu bytes that came before the request for code %u.",
                   "Exchange", dropped, static_cast<unsigned>(request.code()));
    uint64_t counter = 0;
    if (slot.plainReplies)
        reply.body = c_recv_packet(socket, &reply.code, &reply.length);
    else
        reply.body =
            c_recv_packet_trusted(socket, slot.publicKeyText, &reply.code, &reply.length, &counter);
    if (sent != bytes.size())
        return QUORSR_ERR_SEND;
    if (reply.body == nullptr)
        return QUORSR_ERR_NO_REPLY;
    // Checked while the lock is still held, so that two threads' replies are judged in the
    // order they arrived.
    if (!slot.plainReplies) {
        if (counter < lastCounter)
            return QUORSR_ERR_WRONG_REPLY;
        lastCounter = counter;
    }
    return QUORSR_OK;
}

int ReplyStatus(const Reply& reply) {
    if (reply.length < 4)
        return QUORSR_ERR_REPLY_SIZE;
    // The status is a signed big-endian 16-bit value in bytes 0 and 1, translated by
    // MapDeviceStatus.
    return MapDeviceStatus(static_cast<int16_t>(reply.body[0] << 8 | reply.body[1]));
}

uint16_t ReadLE16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t ReadLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t ReadLE64(const uint8_t* p) {
    // The low word comes first.
    return static_cast<uint64_t>(ReadLE32(p)) | static_cast<uint64_t>(ReadLE32(p + 4)) << 32;
}
