/*
 * Reads and builds the framed packets of the device protocol. Every packet starts with a fixed
 * header holding a big-endian code at offset 0, the total packet length at offset 2 and a kind at
 * offset 6. A plain packet's body follows the header directly. A signed packet instead carries an
 * 8-byte counter, a 2-byte signature length, the signature and then the body, and it is checked
 * with SHA-256 against a PEM public key that is parsed once and cached on the socket. Either
 * receive function reads the whole packet first, then hands the caller the body alone in a buffer
 * the caller must release with c_free.
 */
#include "c_socket_impl.h"

#include <cstring>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

constexpr uint32_t kCounterSize = 8;
constexpr uint32_t kSignatureLengthSize = 2;
constexpr uint32_t kMaxSignatureSize = 512;

// Big-endian readers: Get16 of bytes 0x01 0x02 gives 0x0102, and Get64 joins two Get32 halves,
// high half first.
uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint64_t Get64(const uint8_t* p) {
    return static_cast<uint64_t>(Get32(p)) << 32 | Get32(p + 4);
}

void Put16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

void Put32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// Holds one received packet. The destructor frees `rest` unless TakeBody has already taken it and
// left null there.
struct RawPacket {
    uint8_t header[kPacketHeaderSize];
    uint8_t* rest = nullptr; // the bytes after the header
    uint32_t restLength = 0;

    uint16_t code() const { return Get16(header); }
    uint16_t kind() const { return Get16(header + 6); }
    ~RawPacket() { c_free(rest); }
};

// Reads one whole packet within the reply time-out. A packet that is cut short or outside the
// size limits leaves the stream out of step, so the connection is marked broken.
bool ReceiveRawPacket(c_socket* socket, RawPacket& packet) {
    const Deadline deadline = DeadlineIn(kReplyTimeoutMs);
    if (ReceiveUntil(socket, packet.header, kPacketHeaderSize, deadline) != kPacketHeaderSize)
        return false;
    const uint32_t total = Get32(packet.header + 2);
    if (total < kPacketHeaderSize || total > kMaxPacketSize) {
        socket->broken = true;
        return false;
    }
    packet.restLength = total - kPacketHeaderSize;
    // The extra byte gives a header-only packet (restLength 0) a non-null buffer, so its empty
    // body is still told apart from a failure.
    packet.rest = static_cast<uint8_t*>(c_calloc(packet.restLength + 1, 1));
    if (packet.rest == nullptr) {
        socket->broken = true;
        return false;
    }
    return ReceiveUntil(socket, packet.rest, packet.restLength, deadline) == packet.restLength;
}

// Hands the body over as a buffer of its own (released with c_free).
uint8_t* TakeBody(RawPacket& packet, uint32_t offset, uint16_t* code, uint32_t* length) {
    // Moves the body to the front of the same allocation, so no second buffer is needed. For a
    // plain packet the offset is 0 and nothing moves.
    const uint32_t bodyLength = packet.restLength - offset;
    std::memmove(packet.rest, packet.rest + offset, bodyLength);
    uint8_t* body = packet.rest;
    packet.rest = nullptr;
    if (code != nullptr)
        *code = packet.code();
    if (length != nullptr)
        *length = bodyLength;
    return body;
}

EVP_PKEY* KeyFor(c_socket* socket, const char* publicKeyPem) {
    // Compares the PEM text, not the pointer: the same key passed again is not parsed again, while
    // different text replaces the cached key.
    if (socket->key != nullptr && socket->keyPem == publicKeyPem)
        return socket->key;
    EVP_PKEY_free(socket->key);
    socket->key = nullptr;
    socket->keyPem.clear();
    // A length of -1 makes the BIO take the text up to its terminating zero. A failed parse leaves
    // both the key and the cached text empty.
    BIO* memory = BIO_new_mem_buf(publicKeyPem, -1);
    if (memory == nullptr)
        return nullptr;
    socket->key = PEM_read_bio_PUBKEY(memory, nullptr, nullptr, nullptr);
    BIO_free(memory);
    if (socket->key != nullptr)
        socket->keyPem = publicKeyPem;
    return socket->key;
}

// The signature covers the header, the counter and the body.
bool SignatureVerifies(EVP_PKEY* key, const RawPacket& packet, const uint8_t* signature,
                       uint32_t signatureLength, uint32_t bodyOffset) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr)
        return false;
    // The signature bytes and their length field are left out of the hashed data. The counter is
    // the first 8 bytes of `rest`.
    const bool verified = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                          EVP_DigestVerifyUpdate(context, packet.header, kPacketHeaderSize) == 1 &&
                          EVP_DigestVerifyUpdate(context, packet.rest, kCounterSize) == 1 &&
                          EVP_DigestVerifyUpdate(context, packet.rest + bodyOffset,
                                                 packet.restLength - bodyOffset) == 1 &&
                          EVP_DigestVerifyFinal(context, signature, signatureLength) == 1;
    EVP_MD_CTX_free(context);
    return verified;
}

} // namespace

// Builds a header whose total length equals the header size, which is the header of an empty
// packet; bytes 8 and 9 are zero.
uint8_t* c_createheader(uint16_t kind, uint16_t code, uint32_t* size) {
    auto* header = static_cast<uint8_t*>(c_calloc(kPacketHeaderSize, 1));
    if (header == nullptr)
        return nullptr;
    Put16(header, code);
    Put32(header + 2, kPacketHeaderSize);
    Put16(header + 6, kind);
    Put16(header + 8, 0);
    if (size != nullptr)
        *size = kPacketHeaderSize;
    return header;
}

uint8_t* c_recv_packet(c_socket* socket, uint16_t* code, uint32_t* length) {
    RawPacket packet;
    // A packet of the other kind has already been read whole, so it is dropped without leaving the
    // stream out of step.
    if (!ReceiveRawPacket(socket, packet) || packet.kind() != kHeaderKindPlain)
        return nullptr;
    return TakeBody(packet, 0, code, length);
}

uint8_t* c_recv_packet_trusted(c_socket* socket, const char* publicKeyPem, uint16_t* code,
                               uint32_t* length, uint64_t* counter) {
    if (publicKeyPem == nullptr)
        return nullptr;
    RawPacket packet;
    if (!ReceiveRawPacket(socket, packet) || packet.kind() != kHeaderKindSigned)
        return nullptr;
    // Without this check the signature length field could be read past the end of a short packet.
    if (packet.restLength < kCounterSize + kSignatureLengthSize)
        return nullptr;
    const uint32_t signatureLength = Get16(packet.rest + kCounterSize);
    // Example: a signature length of 256 puts the body at offset 8 + 2 + 256 = 266, so `rest` must
    // be at least 266 bytes long.
    const uint32_t bodyOffset = kCounterSize + kSignatureLengthSize + signatureLength;
    if (signatureLength == 0 || signatureLength > kMaxSignatureSize ||
        bodyOffset > packet.restLength)
        return nullptr;
    EVP_PKEY* key = KeyFor(socket, publicKeyPem);
    const uint8_t* signature = packet.rest + kCounterSize + kSignatureLengthSize;
    if (key == nullptr || !SignatureVerifies(key, packet, signature, signatureLength, bodyOffset))
        return nullptr;
    if (counter != nullptr)
        *counter = Get64(packet.rest);
    return TakeBody(packet, bodyOffset, code, length);
}
