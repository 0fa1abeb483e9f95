// A client of the simulator written from the protocol notes on its own, over raw sockets, the way
// a computer sees a device: a disagreement with the simulator shows a misreading on one side.
#pragma once
#include "devsim.h"
#include "support/loopbackaddress.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace devsim_test {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t kPlain = 7;
inline constexpr uint16_t kSigned = 15;

// Appends the low `size` bytes of `value`, most significant first, so bits above `size`*8 are
// dropped; PutBE(out, 0x0102, 2) appends 01 02.
inline void PutBE(Bytes& out, uint64_t value, int size) {
    for (int i = size - 1; i >= 0; --i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// Reads `size` bytes from `p` as one big-endian number; the caller must make sure that many bytes
// exist, and `size` can be at most 8.
inline uint64_t GetBE(const uint8_t* p, int size) {
    uint64_t value = 0;
    for (int i = 0; i < size; ++i) {
        value = value << 8 | p[i];
    }
    return value;
}

// Reads four bytes with the first one least significant; the caller must make sure they exist. The
// top byte is widened to uint32_t first because shifting a promoted int left by 24 with its high
// bit set would go past the int range.
inline uint32_t GetLE32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

inline Bytes BE(uint64_t value, int size) {
    Bytes out;
    PutBE(out, value, size);
    return out;
}

// The loop runs from the highest index down, so the byte at `at` ends up least significant: bytes
// 34 12 with size 2 give 0x1234.
inline uint64_t GetLE(const Bytes& bytes, size_t at, int size) {
    uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = value << 8 | bytes[at + static_cast<size_t>(i)];
    }
    return value;
}

// Channel 0 as channel text, then a u16.
inline Bytes HVChannel0(uint16_t value) {
    // The channel name is the character '0' with a NUL after it, then the value big-endian:
    // HVChannel0(500) gives '0', 0, 0x01, 0xF4.
    Bytes out{'0', 0};
    PutBE(out, value, 2);
    return out;
}

// Lays out code (u16), total length (u32), kind (u16) and parameter count (u16), which make a
// 10-byte header, then the parameter. Code 5 with a 3-byte parameter gives a length field of 13
// and 13 bytes in all.
inline Bytes RequestPacket(uint16_t code, uint16_t kind, const Bytes& parameter = {}) {
    Bytes packet;
    PutBE(packet, code, 2);
    PutBE(packet, 10 + parameter.size(), 4);
    PutBE(packet, kind, 2);
    PutBE(packet, parameter.empty() ? 0 : 1, 2);
    packet.insert(packet.end(), parameter.begin(), parameter.end());
    return packet;
}

// Base64-encodes the password and XORs each character with the key, repeating the key as needed.
// It is sent after the level and an encoded-length byte, plus a trailing reply-mode byte only when
// `replyMode` is 0 or more.
inline Bytes LoginMessage(uint8_t level, const std::string& password, int replyMode = -1,
                          const std::string& key = devsim::kDefaultLoginKey) {
    // EVP_EncodeBlock writes 4 characters per 3 input bytes, rounded up, plus a terminating NUL.
    // For "plonk" that is 4*((5+2)/3) = 8, plus 1, and n comes back as 8.
    std::string text(4 * ((password.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(password.data()),
                                  static_cast<int>(password.size()));
    Bytes message{level, static_cast<uint8_t>(n)};
    for (int i = 0; i < n; ++i) {
        message.push_back(static_cast<uint8_t>(text[i] ^ key[i % key.size()]));
    }
    if (replyMode >= 0) {
        message.push_back(static_cast<uint8_t>(replyMode));
    }
    return message;
}

// Owns one blocking TCP socket. Copying is deleted so only one object ever closes a given
// descriptor.
class Client {
  public:
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { Close(); }

    bool Connect(const std::string& address, uint16_t port) {
        // Dropping any earlier socket first lets one Client reconnect without leaking a
        // descriptor.
        Close();
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // Long enough for a full signed block to be made under the sanitizers on a busy machine:
        // a reply that is late is not a test failure, one that never comes is.
        timeval timeout{30, 0};
        // The receive time-out bounds every recv in Receive and ClosedByPeer, so a missing reply
        // ends the wait instead of hanging the test.
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &where.sin_addr);
        return connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    }
    void Close() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    bool Send(const Bytes& bytes) {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // recv may return fewer bytes than asked for, so it loops until `size` bytes are in. It
    // returns false on close, error or time-out, leaving `out` at full size with only part of it
    // filled.
    bool Receive(size_t size, Bytes& out) {
        out.assign(size, 0);
        for (size_t got = 0; got < size;) {
            const ssize_t n = recv(fd_, out.data() + got, size - got, 0);
            if (n <= 0) {
                return false;
            }
            got += static_cast<size_t>(n);
        }
        return true;
    }
    // True when nothing arrives within the time.
    bool Quiet(std::chrono::milliseconds time) {
        pollfd p{fd_, POLLIN, 0};
        // poll returns 0 only on time-out; readable data or an error both count as not quiet.
        return poll(&p, 1, static_cast<int>(time.count())) == 0;
    }
    // True when the peer closes (after any bytes still in flight) within the receive time-out.
    bool ClosedByPeer() {
        uint8_t byte;
        for (;;) {
            const ssize_t n = recv(fd_, &byte, 1, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                return true;
            }
            if (n < 0) {
                return false;
            }
        }
    }

  private:
    int fd_ = -1;
};

// `header` keeps the raw 10 bytes because Verifies signs them as sent. `counter` and `signature`
// are filled only for kSigned replies.
struct Reply {
    uint16_t code = 0;
    uint32_t total = 0;
    uint16_t kind = 0;
    uint64_t counter = 0;
    Bytes header;
    Bytes signature;
    Bytes body;
};

inline std::optional<Reply> ReadReply(Client& client) {
    Reply reply;
    if (!client.Receive(10, reply.header)) {
        return std::nullopt;
    }
    reply.code = static_cast<uint16_t>(GetBE(&reply.header[0], 2));
    reply.total = static_cast<uint32_t>(GetBE(&reply.header[2], 4));
    reply.kind = static_cast<uint16_t>(GetBE(&reply.header[6], 2));
    // Bounding the length before anything is allocated stops a corrupt header from asking for a
    // huge buffer or for a body of negative size.
    if (reply.total > 262144 || reply.total < 10) {
        return std::nullopt;
    }
    size_t rest = reply.total - 10;
    if (reply.kind == kSigned) {
        Bytes block;
        // A signed reply has an 8-byte counter and a 2-byte signature length before the signature.
        // For total 100 with a 72-byte signature, rest 90 drops to 90-82 = 8 body bytes.
        if (rest < 10 || !client.Receive(10, block)) {
            return std::nullopt;
        }
        reply.counter = GetBE(&block[0], 8);
        const size_t s = GetBE(&block[8], 2);
        // Checking `rest` against 10 + s first keeps the size_t subtraction below from wrapping.
        if (rest < 10 + s || !client.Receive(s, reply.signature)) {
            return std::nullopt;
        }
        rest -= 10 + s;
    }
    if (!client.Receive(rest, reply.body)) {
        return std::nullopt;
    }
    return reply;
}

// Reads the first two body bytes as a signed number, so the body must hold at least two. Bytes
// 0x80 0x00 read as -32768.
inline int16_t Status(const Reply& reply) {
    return static_cast<int16_t>(GetBE(reply.body.data(), 2));
}

// Rebuilds the signed message as the header, the counter as 8 big-endian bytes and the body,
// leaving out the signature itself. It checks that message with SHA-256, and a key that will not
// parse makes it false.
inline bool Verifies(const std::string& publicPem, const Reply& reply) {
    BIO* bio = BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    Bytes message = reply.header;
    PutBE(message, reply.counter, 8);
    message.insert(message.end(), reply.body.begin(), reply.body.end());
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool ok = key &&
                    EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(context, reply.signature.data(), reply.signature.size(),
                                     message.data(), message.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return ok;
}

// Polls every 10 ms until done() or the timeout; false on the timeout.
inline bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // done() is checked before the first sleep, so a condition that already holds returns at once.
    // The last check can come up to one 10 ms sleep after the deadline.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline devsim::Options At(const std::string& address) {
    devsim::Options options;
    options.address = address;
    return options;
}

// Only the private half goes to the simulator; the test keeps the public half of `keys` for
// Verifies.
inline devsim::Options SignedAt(const std::string& address, const devsim::KeyPair& keys) {
    devsim::Options options = At(address);
    options.signing = true;
    options.privateKeyPem = keys.privatePem;
    return options;
}

// A started simulator with a client on both connections, logged in as Guest.
class Session {
  public:
    explicit Session(devsim::Options options, int replyMode = -1)
        : address_(options.address), sim_(std::move(options)) {
        std::string error;
        ok_ = sim_.Start(&error);
        EXPECT_TRUE(ok_) << error;
        // The && chain stops at the first failure, so a simulator that did not start gets no
        // connections and no login. Both connections are opened before the login is sent on the
        // command one.
        ok_ = ok_ && command.Connect(address_, devsim::kCommandPort) &&
              data.Connect(address_, devsim::kDataPort) &&
              command.Send(LoginMessage(0, "plonk", replyMode));
        // With reply mode 0 the login answer is a full reply: code 113 with byte 4 of the body set
        // to 1. Any other mode answers with a single byte 1.
        if (ok_ && replyMode == 0) {
            const std::optional<Reply> ack = ReadReply(command);
            ok_ = ack && ack->code == 113 && ack->body.size() >= 5 && ack->body[4] == 1;
        } else if (ok_) {
            Bytes ack;
            ok_ = command.Receive(1, ack) && ack[0] == 1;
        }
        EXPECT_TRUE(ok_) << "login failed";
    }
    bool ok() const { return ok_; }
    devsim::Simulator& sim() { return sim_; }
    // Returns nullopt when the send fails or when ReadReply finds the reply short or malformed.
    std::optional<Reply> Ask(Client& client, uint16_t code, uint16_t kind = kPlain,
                             const Bytes& parameter = {}) {
        if (!client.Send(RequestPacket(code, kind, parameter))) {
            return std::nullopt;
        }
        return ReadReply(client);
    }

    Client command;
    Client data;

  private:
    std::string address_;
    devsim::Simulator sim_;
    bool ok_ = false;
};

// One exchange on the command connection. A lost reply is a failure of the test, and reads as
// status -32768 with a value of zeros, so that the checks after it fail without reading past it.
inline Reply Call(Session& session, uint16_t code, const Bytes& parameter = {}) {
    std::optional<Reply> reply = session.Ask(session.command, code, kPlain, parameter);
    if (!reply) {
        ADD_FAILURE() << "no reply to code " << code;
        reply = Reply{};
        // With the first byte 0x80 and the second 0, Status reads -32768.
        reply->body.assign(80, 0);
        reply->body[0] = 0x80;
    }
    return *reply;
}

} // namespace devsim_test
