// The simulator seen through raw sockets, the way a client sees a device. The client here is
// written from the protocol text separately from the simulator, so a misreading shows up as a
// disagreement. Each test has its own loopback address so that the tests can run in parallel.
#include "devsim.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using devsim::Fault;
using devsim::FaultKind;

constexpr uint16_t kPlain = 7;
constexpr uint16_t kSigned = 15;

void PutBE(Bytes& out, uint64_t value, int size) {
    for (int i = size - 1; i >= 0; --i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

uint64_t GetBE(const uint8_t* p, int size) {
    uint64_t value = 0;
    for (int i = 0; i < size; ++i) {
        value = value << 8 | p[i];
    }
    return value;
}

uint32_t GetLE32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

Bytes RequestPacket(uint16_t code, uint16_t kind, const Bytes& parameter = {}) {
    Bytes packet;
    PutBE(packet, code, 2);
    PutBE(packet, 10 + parameter.size(), 4);
    PutBE(packet, kind, 2);
    PutBE(packet, parameter.empty() ? 0 : 1, 2);
    packet.insert(packet.end(), parameter.begin(), parameter.end());
    return packet;
}

Bytes LoginMessage(uint8_t level, const std::string& password, int replyMode = -1,
                   const std::string& key = devsim::kDefaultLoginKey) {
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

class Client {
  public:
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { Close(); }

    bool Connect(const std::string& address, uint16_t port) {
        Close();
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        timeval timeout{3, 0};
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
        return poll(&p, 1, static_cast<int>(time.count())) == 0;
    }
    // True when the peer closes (after any bytes still in flight) within 3 s.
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

struct Reply {
    uint16_t code = 0;
    uint32_t total = 0;
    uint16_t kind = 0;
    uint64_t counter = 0;
    Bytes header;
    Bytes signature;
    Bytes body;
};

std::optional<Reply> ReadReply(Client& client) {
    Reply reply;
    if (!client.Receive(10, reply.header)) {
        return std::nullopt;
    }
    reply.code = static_cast<uint16_t>(GetBE(&reply.header[0], 2));
    reply.total = static_cast<uint32_t>(GetBE(&reply.header[2], 4));
    reply.kind = static_cast<uint16_t>(GetBE(&reply.header[6], 2));
    if (reply.total > 262144 || reply.total < 10) {
        return std::nullopt;
    }
    size_t rest = reply.total - 10;
    if (reply.kind == kSigned) {
        Bytes block;
        if (rest < 10 || !client.Receive(10, block)) {
            return std::nullopt;
        }
        reply.counter = GetBE(&block[0], 8);
        const size_t s = GetBE(&block[8], 2);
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

bool Verifies(const std::string& publicPem, const Reply& reply) {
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

devsim::Options At(const std::string& address) {
    devsim::Options options;
    options.address = address;
    return options;
}

devsim::Options SignedAt(const std::string& address, const devsim::KeyPair& keys) {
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
        ok_ = ok_ && command.Connect(address_, devsim::kCommandPort) &&
              data.Connect(address_, devsim::kDataPort) &&
              command.Send(LoginMessage(0, "plonk", replyMode));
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

TEST(DevsimStart, RefusesAddressesOutsideLoopbackAndUnusableSetups) {
    for (const char* address : {"192.168.1.10", "0.0.0.0", "128.0.0.1", "::1", "localhost", ""}) {
        SCOPED_TRACE(address);
        devsim::Simulator sim(At(address));
        std::string error;
        EXPECT_FALSE(sim.Start(&error));
        EXPECT_FALSE(error.empty());
    }
    devsim::Options noKey = At("127.0.9.1");
    noKey.signing = true;
    devsim::Simulator unsigned_(noKey);
    EXPECT_FALSE(unsigned_.Start());

    // Both ports are taken by the first; a second on the same address must say so, and the
    // address is free again once the first stops.
    devsim::Simulator first(At("127.0.9.1"));
    ASSERT_TRUE(first.Start());
    devsim::Simulator second(At("127.0.9.1"));
    EXPECT_FALSE(second.Start());
    first.Stop();
    EXPECT_TRUE(second.Start());
}

TEST(DevsimLogin, ChecksThePasswordOfEachLevel) {
    // Longer than 48 bytes, so its base64 text runs past the 64-byte key.
    const std::string longPassword(60, 'x');
    devsim::Options options = At("127.0.9.2");
    options.passwords[1] = longPassword;
    devsim::Simulator sim(options);
    ASSERT_TRUE(sim.Start());

    struct Case {
        uint8_t level;
        std::string password;
        bool accepted;
    };
    const Case cases[] = {{0, "plonk", true},        {2, "admin-pass", true},
                          {1, longPassword, true},   {1, "user-pass", false},
                          {2, "admin-pass!", false}, {3, "plonk", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " " + c.password);
        Client command, data;
        ASSERT_TRUE(command.Connect("127.0.9.2", devsim::kCommandPort));
        ASSERT_TRUE(data.Connect("127.0.9.2", devsim::kDataPort));
        ASSERT_TRUE(command.Send(LoginMessage(c.level, c.password)));
        Bytes ack;
        ASSERT_TRUE(command.Receive(1, ack));
        EXPECT_EQ(ack[0], c.accepted ? 1 : 0);

        const devsim::LoginRecord record = sim.Logins().back();
        EXPECT_EQ(record.level, c.level);
        EXPECT_EQ(record.password, c.password);
        EXPECT_EQ(record.replyMode, -1);
        EXPECT_EQ(record.accepted, c.accepted);
        const Bytes message = LoginMessage(c.level, c.password);
        EXPECT_EQ(record.scrambled, Bytes(message.begin() + 2, message.end()));
        if (c.accepted) {
            ASSERT_TRUE(command.Send(RequestPacket(35, kPlain)));
            EXPECT_TRUE(ReadReply(command));
            ASSERT_TRUE(data.Send(RequestPacket(26, kPlain)));
            EXPECT_TRUE(ReadReply(data));
        } else {
            // A refusing device closes both connections.
            EXPECT_TRUE(command.ClosedByPeer());
            EXPECT_TRUE(data.ClosedByPeer());
        }
        command.Close();
        data.Close();
        ASSERT_TRUE(sim.WaitForOpenConnections(0, 3s));
    }
}

TEST(DevsimLogin, AcknowledgementCanBeOverriddenOrWithheld) {
    devsim::Simulator sim(At("127.0.9.3"));
    ASSERT_TRUE(sim.Start());
    struct Case {
        const char* name;
        int ack;
        bool silent;
        std::string password;
        std::optional<uint8_t> expectedAck; // none: nothing arrives
    };
    const Case cases[] = {{"refused despite the right password", 0, false, "plonk", 0},
                          {"accepted despite a wrong password", 5, false, "wrong", 5},
                          {"silent", -1, true, "plonk", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.SetLoginAck(c.ack);
        sim.SetLoginSilent(c.silent);
        Client command;
        ASSERT_TRUE(command.Connect("127.0.9.3", devsim::kCommandPort));
        ASSERT_TRUE(command.Send(LoginMessage(0, c.password)));
        if (c.expectedAck) {
            Bytes ack;
            ASSERT_TRUE(command.Receive(1, ack));
            EXPECT_EQ(ack[0], *c.expectedAck);
            EXPECT_EQ(sim.Logins().back().accepted, *c.expectedAck != 0);
        } else {
            EXPECT_TRUE(command.Quiet(300ms));
            ASSERT_EQ(sim.Logins().size(), 3u);
            EXPECT_FALSE(sim.Logins().back().accepted);
        }
        if (c.expectedAck == 0) {
            EXPECT_TRUE(command.ClosedByPeer());
        }
        command.Close();
        ASSERT_TRUE(sim.WaitForOpenConnections(0, 3s));
    }
}

TEST(DevsimLogin, SignedAcknowledgementIsTheFirstSignedPacket) {
    const devsim::KeyPair keys = devsim::GenerateKeyPair();
    ASSERT_FALSE(keys.publicPem.empty());
    devsim::Simulator sim(SignedAt("127.0.9.4", keys));
    ASSERT_TRUE(sim.Start());

    struct Case {
        const char* password;
        int replyMode;
        uint8_t access;
    };
    for (const Case& c : {Case{"plonk", 0, 1}, Case{"nope", 0, 0}, Case{"plonk", 1, 1}}) {
        SCOPED_TRACE(std::string(c.password) + " mode " + std::to_string(c.replyMode));
        Client command;
        ASSERT_TRUE(command.Connect("127.0.9.4", devsim::kCommandPort));
        ASSERT_TRUE(command.Send(LoginMessage(0, c.password, c.replyMode)));
        if (c.replyMode == 1) {
            Bytes ack;
            ASSERT_TRUE(command.Receive(1, ack));
            EXPECT_EQ(ack[0], c.access);
        } else {
            const std::optional<Reply> ack = ReadReply(command);
            ASSERT_TRUE(ack);
            EXPECT_EQ(ack->code, 113);
            EXPECT_EQ(ack->kind, kSigned);
            EXPECT_EQ(ack->counter, 1u);
            EXPECT_EQ(ack->body, (Bytes{0, 0, 0, 0, c.access}));
            EXPECT_EQ(ack->total, 20 + ack->signature.size() + ack->body.size());
            EXPECT_TRUE(Verifies(keys.publicPem, *ack));
        }
        EXPECT_EQ(sim.Logins().back().replyMode, c.replyMode);
        command.Close();
        ASSERT_TRUE(sim.WaitForOpenConnections(0, 3s));
    }
}

TEST(DevsimExchange, RequestsAreRecordedAndAnsweredFromTheIdentity) {
    Session session(At("127.0.9.5"));
    ASSERT_TRUE(session.ok());
    devsim::Identity identity;
    identity.serialNumber = 0x01020304;
    session.sim().SetIdentity(identity);

    const std::optional<Reply> serial = session.Ask(session.command, 35);
    ASSERT_TRUE(serial);
    EXPECT_EQ(serial->code, 35);
    EXPECT_EQ(serial->kind, kPlain);
    EXPECT_EQ(serial->total, 18u);
    EXPECT_EQ(serial->body, (Bytes{0, 0, 0, 0, 4, 3, 2, 1}));

    const std::optional<Reply> selector = session.Ask(session.command, 23, kPlain, {'r'});
    ASSERT_TRUE(selector);
    EXPECT_EQ(selector->body.size(), 8u);

    // A request that arrives a byte at a time is still one request.
    const Bytes block = RequestPacket(26, kPlain, {1, 2, 3, 4});
    for (uint8_t byte : block) {
        ASSERT_TRUE(session.data.Send({byte}));
        std::this_thread::sleep_for(1ms);
    }
    const std::optional<Reply> blockReply = ReadReply(session.data);
    ASSERT_TRUE(blockReply);
    EXPECT_EQ(blockReply->code, 26);

    const std::vector<devsim::Request> requests = session.sim().Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].connection, 0);
    EXPECT_EQ(requests[0].code, 35);
    EXPECT_EQ(requests[0].raw, RequestPacket(35, kPlain));
    EXPECT_EQ(requests[1].raw, (Bytes{0, 23, 0, 0, 0, 11, 0, 7, 0, 1, 'r'}));
    EXPECT_EQ(requests[1].parameterCount, 1);
    EXPECT_EQ(requests[1].parameter, Bytes{'r'});
    EXPECT_EQ(requests[2].connection, 1);
    EXPECT_EQ(requests[2].raw, block);
    EXPECT_EQ(requests[2].parameter, (Bytes{1, 2, 3, 4}));

    session.sim().ClearRequests();
    EXPECT_TRUE(session.sim().Requests().empty());
}

TEST(DevsimExchange, DefaultValuesHaveTheSizeTheirCodeNeeds) {
    Session session(At("127.0.9.6"));
    ASSERT_TRUE(session.ok());
    struct Case {
        uint16_t code;
        size_t bodySize;
    };
    const Case cases[] = {{0, 4},   {4, 5},    {5, 5},   {27, 5},  {39, 5},  {7, 6},
                          {75, 6},  {14, 8},   {34, 8},  {108, 8}, {54, 11}, {11, 16},
                          {59, 4},  {93, 4},   {3, 37},  {6, 12},  {13, 6},  {44, 8},
                          {68, 76}, {110, 12}, {49, 15}, {26, 4},  {113, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const std::optional<Reply> reply = session.Ask(session.command, c.code);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body.size(), c.bodySize);
        EXPECT_EQ(reply->body[0] | reply->body[1], 0) << "status";
    }
    const std::optional<Reply> clock = session.Ask(session.command, 11);
    ASSERT_TRUE(clock);
    EXPECT_EQ(std::string(clock->body.begin() + 4, clock->body.end()), "010203040506");
    const std::optional<Reply> polarity = session.Ask(session.command, 39);
    ASSERT_TRUE(polarity);
    EXPECT_EQ(polarity->body[4], 'P');

    devsim::Identity identity;
    identity.hvChannels = {{7, 9, {{-1500, 25}}}, {8, 0, {}}};
    session.sim().SetIdentity(identity);
    const std::optional<Reply> hv = session.Ask(session.command, 49);
    ASSERT_TRUE(hv);
    EXPECT_EQ(hv->body, (Bytes{0, 0, 0, 0, 2, 0, 0, 0, 7, 1, 9, 8, 0, 0, 0x24, 0xFA, 25, 0}));
    EXPECT_EQ(GetLE32(hv->body, 4), 2u);
}

TEST(DevsimExchange, CannedRepliesOverrideTheDefaultUntilCleared) {
    Session session(At("127.0.9.7"));
    ASSERT_TRUE(session.ok());
    session.sim().SetReply(35, {1, 2, 3, 4, 5}, -3);
    session.sim().SetRawBody(36, {9});
    std::optional<Reply> reply = session.Ask(session.command, 35);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, (Bytes{0xFF, 0xFD, 0, 0, 1, 2, 3, 4, 5}));
    reply = session.Ask(session.data, 36);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, Bytes{9});
    EXPECT_EQ(reply->total, 11u);

    session.sim().ClearReply(35);
    reply = session.Ask(session.command, 35);
    ASSERT_TRUE(reply);
    EXPECT_EQ(GetLE32(reply->body, 4), devsim::Identity{}.serialNumber);
}

TEST(DevsimExchange, SignedRepliesCountPerConnectionAndVerify) {
    const devsim::KeyPair keys = devsim::GenerateKeyPair();
    Session session(SignedAt("127.0.9.8", keys), 0);
    ASSERT_TRUE(session.ok());

    // Enough replies that signatures of every DER length turn up; each must still have its
    // length fields right, which the signature covers.
    for (uint64_t expected = 2; expected < 42; ++expected) {
        const std::optional<Reply> reply = session.Ask(session.command, 35, kSigned);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->kind, kSigned);
        EXPECT_EQ(reply->counter, expected);
        EXPECT_EQ(reply->total, 20 + reply->signature.size() + reply->body.size());
        EXPECT_EQ(GetLE32(reply->body, 4), devsim::Identity{}.serialNumber);
        EXPECT_TRUE(Verifies(keys.publicPem, *reply));
    }
    // The data connection keeps its own count, and plain replies take no number.
    std::optional<Reply> reply = session.Ask(session.data, 26, kSigned);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->counter, 1u);
    EXPECT_TRUE(Verifies(keys.publicPem, *reply));
    reply = session.Ask(session.command, 35, kPlain);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, kPlain);
    reply = session.Ask(session.command, 35, kSigned);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->counter, 42u);
}

TEST(DevsimExchange, SimulatorWithoutKeyAnswersSignedRequestsPlainly) {
    Session session(At("127.0.9.9"));
    ASSERT_TRUE(session.ok());
    const std::optional<Reply> reply = session.Ask(session.command, 35, kSigned);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, kPlain);
    EXPECT_EQ(reply->body.size(), 8u);
}

TEST(DevsimFault, EachFaultShapesOnePlainReply) {
    Session session(At("127.0.9.10"));
    ASSERT_TRUE(session.ok());
    struct Case {
        const char* name;
        Fault fault;
        uint16_t code;
        uint16_t replyCode;
        Bytes body; // empty: the normal u32 reply to code 35
    };
    const Case cases[] = {
        {"wrong code", {FaultKind::WrongCode}, 35, 36, {}},
        {"short body", {FaultKind::ShortBody, devsim::kAnyCode, 0, 0, 3}, 35, 35, {0, 0, 0}},
        {"empty body", {FaultKind::ShortBody}, 35, 35, Bytes{}},
        {"status", {FaultKind::Status, devsim::kAnyCode, 0, -7}, 35, 35, {0xFF, 0xF9, 0, 0}},
        {"trickle", {FaultKind::Trickle}, 35, 35, {}},
        {"delay", {FaultKind::Delay, devsim::kAnyCode, 100}, 35, 35, {}},
        {"plain request, signing fault", {FaultKind::BadSignature}, 35, 35, {}},
    };
    const Bytes normal{0, 0, 0, 0, 0x91, 0x4A, 0x43, 0x00}; // serial 4410001
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session.sim().InjectFault(c.fault);
        const auto sent = std::chrono::steady_clock::now();
        std::optional<Reply> reply = session.Ask(session.command, c.code);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->code, c.replyCode);
        EXPECT_EQ(reply->kind, kPlain);
        if (c.fault.kind == FaultKind::ShortBody || c.fault.kind == FaultKind::Status) {
            EXPECT_EQ(reply->body, c.body);
        } else {
            EXPECT_EQ(reply->body, normal);
        }
        if (c.fault.kind == FaultKind::Delay) {
            EXPECT_GE(std::chrono::steady_clock::now() - sent, 100ms);
        }
        // Used once: the next reply is normal again.
        reply = session.Ask(session.command, 35);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, normal);
    }

    // A fault for one code waits for that code and leaves others alone; queued faults go in order.
    session.sim().InjectFault({FaultKind::Status, 36, 0, -1});
    session.sim().InjectFault({FaultKind::Status, 36, 0, -2});
    std::optional<Reply> reply = session.Ask(session.data, 35);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, normal);
    for (uint8_t status : {0xFF, 0xFE}) {
        reply = session.Ask(session.data, 36);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, (Bytes{0xFF, status, 0, 0}));
    }
}

TEST(DevsimFault, BrokenDeliveries) {
    Session session(At("127.0.9.11"));
    ASSERT_TRUE(session.ok());

    // No reply: the request is taken and the connection stays usable.
    session.sim().InjectFault({FaultKind::NoReply});
    ASSERT_TRUE(session.command.Send(RequestPacket(35, kPlain)));
    EXPECT_TRUE(session.command.Quiet(200ms));
    std::optional<Reply> reply = session.Ask(session.command, 36);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 36);

    // Oversized: a header claiming 300000 bytes and a few bytes after it, then nothing.
    session.sim().InjectFault({FaultKind::OversizedBody});
    ASSERT_TRUE(session.command.Send(RequestPacket(35, kPlain)));
    Bytes head;
    ASSERT_TRUE(session.command.Receive(10, head));
    EXPECT_EQ(GetBE(&head[2], 4), 300000u);
    Bytes few;
    EXPECT_TRUE(session.command.Receive(4, few));
    EXPECT_TRUE(session.command.Quiet(100ms));

    // Dropped mid-packet: half of the 18-byte reply, then the connection closes.
    session.sim().InjectFault({FaultKind::DropMidPacket});
    ASSERT_TRUE(session.data.Send(RequestPacket(35, kPlain)));
    Bytes half;
    ASSERT_TRUE(session.data.Receive(9, half));
    EXPECT_EQ(half, (Bytes{0, 35, 0, 0, 0, 18, 0, 7, 0}));
    EXPECT_TRUE(session.data.ClosedByPeer());
    EXPECT_TRUE(session.sim().WaitForOpenConnections(1, 3s));
}

TEST(DevsimFault, SignedRepliesCanBeSpoiled) {
    const devsim::KeyPair keys = devsim::GenerateKeyPair();
    Session session(SignedAt("127.0.9.12", keys), 0);
    ASSERT_TRUE(session.ok());
    auto ask = [&] { return session.Ask(session.command, 35, kSigned); };

    std::optional<Reply> reply = ask(); // counter 2
    ASSERT_TRUE(reply);
    session.sim().InjectFault({FaultKind::BadSignature});
    reply = ask();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->counter, 3u);
    EXPECT_FALSE(Verifies(keys.publicPem, *reply));

    // Old counters are signed properly and leave the running count alone.
    session.sim().InjectFault({FaultKind::LowerCounter});
    reply = ask();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->counter, 2u);
    EXPECT_TRUE(Verifies(keys.publicPem, *reply));
    session.sim().InjectFault({FaultKind::EqualCounter});
    reply = ask();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->counter, 3u);
    EXPECT_TRUE(Verifies(keys.publicPem, *reply));
    reply = ask();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->counter, 4u);

    session.sim().InjectFault({FaultKind::PlainInsteadOfSigned});
    reply = ask();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, kPlain);
    EXPECT_EQ(reply->body.size(), 8u);
    reply = ask();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->counter, 5u);
}

TEST(DevsimConnection, RequestLengthOutsideTheLimitsClosesThatConnection) {
    Session session(At("127.0.9.13"));
    ASSERT_TRUE(session.ok());
    ASSERT_TRUE(session.sim().WaitForOpenConnections(2, 3s));
    for (uint32_t total : {9u, 262145u}) {
        SCOPED_TRACE(total);
        Client data;
        ASSERT_TRUE(data.Connect("127.0.9.13", devsim::kDataPort));
        Bytes header;
        PutBE(header, 35, 2);
        PutBE(header, total, 4);
        PutBE(header, kPlain, 2);
        PutBE(header, 0, 2);
        ASSERT_TRUE(data.Send(header));
        EXPECT_TRUE(data.ClosedByPeer());
        EXPECT_TRUE(session.sim().WaitForOpenConnections(2, 3s));
    }
    EXPECT_TRUE(session.sim().Requests().empty());
    // A full-size request is still fine.
    const std::optional<Reply> reply =
        session.Ask(session.data, 26, kPlain, Bytes(262144 - 10, 0xAB));
    ASSERT_TRUE(reply);
    EXPECT_EQ(session.sim().Requests().back().raw.size(), 262144u);
}

TEST(DevsimConnection, StopEndsBusyConnectionsPromptly) {
    Session session(At("127.0.9.14"));
    ASSERT_TRUE(session.ok());
    session.sim().InjectFault({FaultKind::Delay, devsim::kAnyCode, 60000});
    ASSERT_TRUE(session.command.Send(RequestPacket(35, kPlain)));
    ASSERT_TRUE(session.sim().WaitForRequests(1, 3s));

    const auto before = std::chrono::steady_clock::now();
    session.sim().Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(session.sim().OpenConnections(), 0);
    EXPECT_TRUE(session.command.ClosedByPeer());
    EXPECT_TRUE(session.data.ClosedByPeer());

    // A client closing its side is noticed.
    ASSERT_TRUE(session.sim().Start());
    Client command;
    ASSERT_TRUE(command.Connect("127.0.9.14", devsim::kCommandPort));
    ASSERT_TRUE(session.sim().WaitForOpenConnections(1, 3s));
    command.Close();
    EXPECT_TRUE(session.sim().WaitForOpenConnections(0, 3s));
}

} // namespace
