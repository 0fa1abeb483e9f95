#include "devsim.h"
#include "devsim_internal.h"
#include "devsim_serial.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace devsim {

const char* const kDefaultLoginKey =
    "6GLiSxKhRB8cUAaJM0R4fDML6311ObbxVrDQCAB2L0ZQdkV8FDkpr1tekcXhz966";
const char* const kDefaultGuestPassword = "plonk";

namespace internal {

void AppendBE(Bytes& out, uint64_t value, int size) {
    for (int i = size - 1; i >= 0; --i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

void AppendLE(Bytes& out, uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

uint32_t ReadBE(const uint8_t* p, int size) {
    uint32_t value = 0;
    for (int i = 0; i < size; ++i) {
        value = value << 8 | p[i];
    }
    return value;
}

Bytes StatusBody(int16_t status) {
    Bytes body;
    AppendBE(body, static_cast<uint16_t>(status), 2);
    AppendBE(body, 0, 2);
    return body;
}

} // namespace internal

namespace {

using internal::AppendBE;
using internal::Bytes;
using internal::ReadBE;
using internal::StatusBody;

constexpr uint32_t kHeaderSize = 10;
constexpr uint32_t kMaxPacket = 262144;
constexpr uint16_t kPlainKind = 7;
constexpr uint16_t kSignedKind = 15;
constexpr uint16_t kLoginReplyCode = 113;
constexpr uint32_t kOversizedLength = 300000;
// Every blocking wait is cut into slices this long so that Stop() is never kept waiting.
constexpr int kPollSliceMs = 50;
// Packets queued for one data connection before the device waits for the computer to read.
constexpr size_t kDataOutboxLimit = 8;

Bytes Header(uint16_t code, uint32_t total, uint16_t kind) {
    Bytes header;
    AppendBE(header, code, 2);
    AppendBE(header, total, 4);
    AppendBE(header, kind, 2);
    AppendBE(header, 0, 2);
    return header;
}

// Strict RFC 4648: a client that pads wrongly or uses another alphabet must be refused.
std::optional<std::string> Base64Decode(const Bytes& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t group = 0;
        int padding = 0;
        for (size_t j = 0; j < 4; ++j) {
            const char c = static_cast<char>(text[i + j]);
            uint32_t sextet = 0;
            if (c == '=') {
                if (i + 4 != text.size() || j < 2) {
                    return std::nullopt;
                }
                ++padding;
            } else {
                const size_t at = alphabet.find(c);
                if (padding > 0 || at == std::string::npos || c == '\0') {
                    return std::nullopt;
                }
                sextet = static_cast<uint32_t>(at);
            }
            group = group << 6 | sextet;
        }
        out.push_back(static_cast<char>(group >> 16));
        if (padding < 2) {
            out.push_back(static_cast<char>(group >> 8 & 0xFF));
        }
        if (padding < 1) {
            out.push_back(static_cast<char>(group & 0xFF));
        }
    }
    return out;
}

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

KeyPtr LoadPrivateKey(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return nullptr;
    }
    // No pass phrase prompt: an encrypted key is simply not usable here.
    auto noPassword = [](char*, int, int, void*) { return 0; };
    return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
}

// One accepted connection. Only its own thread closes fd; others may shutdown() it under the
// simulator's mutex to wake that thread, which is safe because fd is set to -1 when closed.
struct Connection {
    int fd = -1;
    int type = 0; // 0 command, 1 data
    bool done = false;
    std::deque<std::pair<uint16_t, Bytes>> outbox; // data connection: code and body to send
    std::thread thread;
};

enum class SendMode { Whole, Trickle, FirstHalf, Truncated };

} // namespace

KeyPair GenerateKeyPair() {
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    BioPtr privateBio(BIO_new(BIO_s_mem()));
    BioPtr publicBio(BIO_new(BIO_s_mem()));
    if (!key || !privateBio || !publicBio ||
        PEM_write_bio_PrivateKey(privateBio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                 nullptr) != 1 ||
        PEM_write_bio_PUBKEY(publicBio.get(), key.get()) != 1) {
        return {};
    }
    return {BioText(privateBio.get()), BioText(publicBio.get())};
}

struct Simulator::Impl : internal::DataSink {
    explicit Impl(Options o) : options(std::move(o)) {}

    const Options options;
    KeyPtr key; // set by Start before any thread runs, released after all are joined
    std::mutex signMutex;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::atomic<bool> stopping{false}; // written under mutex so waits on `changed` see it
    bool running = false;
    std::map<uint16_t, Bytes> bodies;
    std::deque<Fault> faults;
    int loginAck = -1;
    bool loginSilent = false;
    bool stalled = false;
    bool dataHeld = false;
    bool acceptsHeld = false;
    std::vector<Request> requests;
    std::vector<LoginRecord> logins;
    int openConnections = 0;
    // Connections taken in whose threads are still being started, without the mutex.
    int threadsStarting = 0;
    bool dataSigned = false; // the last accepted login chose signed replies
    std::list<std::unique_ptr<Connection>> connections;

    int listenFds[2] = {-1, -1}; // command, data
    std::thread acceptThread;

    bool Start(std::string* error);
    void Stop();
    void AcceptLoop();
    // Under mutex: takes in every connection of `type` (0 command, 1 data) waiting to be
    // accepted, and adds them to those whose threads are to be started.
    void AcceptWaiting(int type, std::vector<Connection*>& toStart);
    // Without mutex: starts the threads of connections just taken in. A thread's start can take
    // long (a sanitizer prepares the thread meanwhile), and no answer may wait for it.
    void StartThreads(const std::vector<Connection*>& toStart);
    void ReapFinished();
    void Serve(Connection& connection);
    bool Login(int fd, uint64_t& counter);
    bool Answer(int fd, uint64_t& counter, Bytes& late);
    void ServeData(Connection& connection);
    void CloseDataConnections();
    void PushData(uint16_t code, const Bytes& body) override;
    bool WaitForRoom(std::chrono::milliseconds timeout) override;

    bool ReadExact(int fd, uint8_t* data, size_t size);
    bool SendAll(int fd, const uint8_t* data, size_t size);
    bool Send(int fd, const Bytes& packet, SendMode mode);
    bool Sleep(std::chrono::milliseconds duration);
    bool Sign(const Bytes& message, Bytes& signature);
    std::optional<Bytes> SignedPacket(uint16_t code, const Bytes& body, uint64_t counter,
                                      bool spoil);

    // Last, so that it is destroyed first: its acquisition thread pushes into this object.
    internal::Device device{*this, options.timeScale};
    // After the device, which it answers from.
    internal::SerialFrontEnd serial{device};
};

bool Simulator::Impl::Start(std::string* error) {
    if (running) {
        if (error) {
            *error = "already started";
        }
        return false;
    }
    auto fail = [&](const std::string& why) {
        if (error) {
            *error = why;
        }
        for (int& fd : listenFds) {
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
        }
        key.reset();
        return false;
    };
    in_addr address{};
    if (inet_pton(AF_INET, options.address.c_str(), &address) != 1) {
        return fail("not an IPv4 address: " + options.address);
    }
    // A test peer must never be reachable from, or talk to, anything but this machine.
    if ((ntohl(address.s_addr) >> 24) != 127) {
        return fail("not a loopback address: " + options.address);
    }
    if (options.signing) {
        key = LoadPrivateKey(options.privateKeyPem);
        if (!key) {
            return fail("signing needs a readable private key");
        }
    }
    const uint16_t ports[2] = {kCommandPort, kDataPort};
    for (int i = 0; i < 2; ++i) {
        listenFds[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listenFds[i] < 0) {
            return fail(std::string("socket: ") + std::strerror(errno));
        }
        const int one = 1;
        setsockopt(listenFds[i], SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(ports[i]);
        where.sin_addr = address;
        if (bind(listenFds[i], reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
            listen(listenFds[i], 16) != 0) {
            return fail(options.address + ":" + std::to_string(ports[i]) + ": " +
                        std::strerror(errno));
        }
    }
    {
        std::lock_guard lock(mutex);
        stopping = false;
        running = true;
    }
    acceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

void Simulator::Impl::Stop() {
    {
        std::lock_guard lock(mutex);
        if (!running) {
            return;
        }
        stopping = true;
        for (auto& connection : connections) {
            if (connection->fd >= 0) {
                shutdown(connection->fd, SHUT_RDWR);
            }
        }
        changed.notify_all();
    }
    acceptThread.join();
    // The accept thread is gone and no connection can be added any more; the threads still
    // being started are waited for.
    std::list<std::unique_ptr<Connection>> all;
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return threadsStarting == 0; });
        all.swap(connections);
    }
    for (auto& connection : all) {
        connection->thread.join();
    }
    device.Shutdown(); // no request can start another acquisition now
    for (int& fd : listenFds) {
        close(fd);
        fd = -1;
    }
    key.reset();
    std::lock_guard lock(mutex);
    running = false;
    stopping = false;
}

void Simulator::Impl::ReapFinished() {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard lock(mutex);
        for (auto it = connections.begin(); it != connections.end();) {
            auto next = std::next(it);
            if ((*it)->done && (*it)->thread.joinable()) {
                finished.splice(finished.end(), connections, it);
            }
            it = next;
        }
    }
    for (auto& connection : finished) {
        connection->thread.join();
    }
}

void Simulator::Impl::AcceptLoop() {
    while (!stopping) {
        pollfd fds[2] = {{listenFds[0], POLLIN, 0}, {listenFds[1], POLLIN, 0}};
        const int ready = poll(fds, 2, kPollSliceMs);
        ReapFinished();
        if (ready <= 0) {
            continue;
        }
        // Accepting under the mutex lets a refused login close every data connection,
        // including one that is accepted at that very moment.
        std::vector<Connection*> toStart;
        {
            std::unique_lock lock(mutex);
            if (acceptsHeld) {
                // The connections stay waiting, and the poll would find them again at once.
                changed.wait_for(lock, std::chrono::milliseconds(kPollSliceMs),
                                 [this] { return stopping || !acceptsHeld; });
                continue;
            }
            for (int type = 0; type < 2; ++type) {
                if (fds[type].revents & POLLIN) {
                    AcceptWaiting(type, toStart);
                }
            }
        }
        StartThreads(toStart);
    }
}

void Simulator::Impl::AcceptWaiting(int type, std::vector<Connection*>& toStart) {
    // Once stopping, the connections are being joined: none may be added.
    while (!stopping) {
        const int fd = accept4(listenFds[type], nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->type = type;
        toStart.push_back(connection.get());
        connections.push_back(std::move(connection));
        ++openConnections;
        ++threadsStarting;
        changed.notify_all();
    }
}

void Simulator::Impl::StartThreads(const std::vector<Connection*>& toStart) {
    for (Connection* connection : toStart) {
        std::thread thread([this, connection] { Serve(*connection); });
        std::lock_guard lock(mutex);
        connection->thread = std::move(thread);
        --threadsStarting;
        changed.notify_all();
    }
}

void Simulator::Impl::Serve(Connection& connection) {
    const int fd = connection.fd; // only this thread changes it
    if (connection.type == 1) {
        ServeData(connection);
    } else {
        uint64_t counter = 0; // the last signed packet's counter on this connection
        Bytes late;           // a reply to go out again in front of the next one
        bool open = Login(fd, counter);
        while (open) {
            open = Answer(fd, counter, late);
        }
    }
    std::lock_guard lock(mutex);
    close(fd);
    connection.fd = -1;
    connection.done = true;
    --openConnections;
    changed.notify_all();
}

bool Simulator::Impl::ReadExact(int fd, uint8_t* data, size_t size) {
    while (size > 0) {
        if (stopping) {
            return false;
        }
        const ssize_t got = recv(fd, data, size, MSG_DONTWAIT);
        if (got > 0) {
            data += got;
            size -= static_cast<size_t>(got);
        } else if (got == 0) {
            return false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, kPollSliceMs);
        } else {
            return false;
        }
    }
    return true;
}

bool Simulator::Impl::SendAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        if (stopping) {
            return false;
        }
        const ssize_t sent = send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            size -= static_cast<size_t>(sent);
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, kPollSliceMs);
        } else {
            return false;
        }
    }
    return true;
}

// False when the connection is to be closed.
bool Simulator::Impl::Send(int fd, const Bytes& packet, SendMode mode) {
    switch (mode) {
    case SendMode::Whole:
        return SendAll(fd, packet.data(), packet.size());
    case SendMode::Trickle:
        for (size_t i = 0; i < packet.size(); ++i) {
            if ((i > 0 && !Sleep(std::chrono::milliseconds(2))) || !SendAll(fd, &packet[i], 1)) {
                return false;
            }
        }
        return true;
    case SendMode::FirstHalf:
        SendAll(fd, packet.data(), packet.size() / 2);
        return false;
    case SendMode::Truncated: {
        // The header and four bytes: enough for the client to see the claimed length.
        Bytes head(packet.begin(), packet.begin() + std::min<size_t>(packet.size(), 14));
        for (int i = 0; i < 4; ++i) {
            head[2 + i] = static_cast<uint8_t>(kOversizedLength >> (24 - 8 * i));
        }
        return SendAll(fd, head.data(), head.size());
    }
    }
    return false;
}

bool Simulator::Impl::Sleep(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, duration, [this] { return stopping.load(); });
}

bool Simulator::Impl::Sign(const Bytes& message, Bytes& signature) {
    std::lock_guard lock(signMutex);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    size_t size = 0;
    bool ok = context &&
              EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
              EVP_DigestSign(context, nullptr, &size, message.data(), message.size()) == 1;
    if (ok) {
        signature.resize(size);
        ok = EVP_DigestSign(context, signature.data(), &size, message.data(), message.size()) == 1;
        signature.resize(size);
    }
    EVP_MD_CTX_free(context);
    return ok;
}

// The signature covers the header, whose total length includes the signature's own length, and
// a DER-encoded ECDSA signature varies by a byte or two. So guess the length, sign, and sign
// again with the length just seen until they agree (a couple of rounds on average).
std::optional<Bytes> Simulator::Impl::SignedPacket(uint16_t code, const Bytes& body,
                                                   uint64_t counter, bool spoil) {
    size_t guess = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
    for (int round = 0; round < 100; ++round) {
        const uint32_t total = static_cast<uint32_t>(kHeaderSize + 8 + 2 + guess + body.size());
        Bytes packet = Header(code, total, kSignedKind);
        AppendBE(packet, counter, 8);
        Bytes message = packet;
        message.insert(message.end(), body.begin(), body.end());
        Bytes signature;
        if (!Sign(message, signature) || signature.empty()) {
            return std::nullopt;
        }
        if (signature.size() != guess) {
            guess = signature.size();
            continue;
        }
        if (spoil) {
            signature.back() ^= 0x01;
        }
        AppendBE(packet, signature.size(), 2);
        packet.insert(packet.end(), signature.begin(), signature.end());
        packet.insert(packet.end(), body.begin(), body.end());
        return packet;
    }
    return std::nullopt;
}

bool Simulator::Impl::Login(int fd, uint64_t& counter) {
    uint8_t head[2];
    if (!ReadExact(fd, head, 2)) {
        return false;
    }
    LoginRecord record;
    record.level = head[0];
    record.scrambled.resize(head[1]);
    if (!ReadExact(fd, record.scrambled.data(), record.scrambled.size())) {
        return false;
    }
    // A computer without the public key sends no reply-mode byte and waits for the
    // acknowledgement, so a byte that has not come within 500 ms is not coming.
    pollfd waitForMode{fd, POLLIN, 0};
    if (options.signing && poll(&waitForMode, 1, 500) > 0) {
        uint8_t mode = 0;
        if (!ReadExact(fd, &mode, 1)) {
            return false;
        }
        record.replyMode = mode;
    }
    Bytes text = record.scrambled;
    const std::string& loginKey = options.loginKey;
    for (size_t i = 0; i < text.size() && !loginKey.empty(); ++i) {
        text[i] ^= static_cast<uint8_t>(loginKey[i % loginKey.size()]);
    }
    const std::optional<std::string> password = Base64Decode(text);
    record.password = password.value_or(std::string());
    const auto expected = options.passwords.find(record.level);
    const bool matches =
        password && expected != options.passwords.end() && *password == expected->second;

    bool silent = false;
    uint8_t access = matches ? 1 : 0;
    {
        std::lock_guard lock(mutex);
        silent = loginSilent;
        if (loginAck >= 0) {
            access = static_cast<uint8_t>(loginAck);
        }
        record.accepted = !silent && access != 0;
        if (record.accepted) {
            dataSigned = options.signing && record.replyMode == 0;
        }
        logins.push_back(record);
        changed.notify_all();
    }
    if (options.onLogin) {
        options.onLogin(record);
    }
    if (silent) {
        return true; // the client gives up and closes; until then requests are still served
    }

    bool sent = false;
    if (options.signing && record.replyMode == 0) {
        Bytes body = StatusBody(0);
        body.push_back(access);
        const std::optional<Bytes> packet = SignedPacket(kLoginReplyCode, body, ++counter, false);
        sent = packet && SendAll(fd, packet->data(), packet->size());
    } else {
        sent = SendAll(fd, &access, 1);
    }
    if (access == 0) {
        CloseDataConnections();
        return false;
    }
    return sent;
}

void Simulator::Impl::CloseDataConnections() {
    std::lock_guard lock(mutex);
    // Data connections still waiting in the backlog were made by the refused client too.
    for (;;) {
        const int fd = accept4(listenFds[1], nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            break;
        }
        close(fd);
    }
    for (auto& connection : connections) {
        if (connection->type == 1 && connection->fd >= 0) {
            shutdown(connection->fd, SHUT_RDWR);
        }
    }
}

bool Simulator::Impl::Answer(int fd, uint64_t& counter, Bytes& late) {
    uint8_t header[kHeaderSize];
    if (!ReadExact(fd, header, kHeaderSize)) {
        return false;
    }
    const uint32_t total = ReadBE(header + 2, 4);
    if (total < kHeaderSize || total > kMaxPacket) {
        return false;
    }
    Request request;
    request.code = static_cast<uint16_t>(ReadBE(header, 2));
    request.kind = static_cast<uint16_t>(ReadBE(header + 6, 2));
    request.parameterCount = static_cast<uint16_t>(ReadBE(header + 8, 2));
    request.raw.assign(header, header + kHeaderSize);
    request.raw.resize(total);
    if (!ReadExact(fd, request.raw.data() + kHeaderSize, total - kHeaderSize)) {
        return false;
    }
    request.parameter.assign(request.raw.begin() + kHeaderSize, request.raw.end());

    std::optional<Fault> fault;
    std::optional<Bytes> canned;
    {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        if (stalled) {
            changed.notify_all();
            return true; // a hung device: read, never answered, the connection kept
        }
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (it->code == kAnyCode || it->code == request.code) {
                fault = *it;
                faults.erase(it);
                break;
            }
        }
        if (fault && fault->kind == FaultKind::Hang) {
            stalled = true;
            changed.notify_all();
            return true;
        }
        const auto found = bodies.find(request.code);
        if (found != bodies.end()) {
            canned = found->second;
        }
        changed.notify_all();
    }
    if (options.onRequest) {
        options.onRequest(request);
    }
    // A canned reply stands in for the device; a failure status means it did nothing. Other
    // faults only spoil the delivery of what the device did.
    Bytes body;
    if (canned) {
        body = std::move(*canned);
    } else if (!fault || fault->kind != FaultKind::Status) {
        body = device.Answer(request.code, request.parameter);
    }

    uint16_t code = request.code;
    bool sign = request.kind == kSignedKind && key;
    bool spoil = false;
    std::optional<uint64_t> fixedCounter;
    SendMode mode = SendMode::Whole;
    // A late copy of the previous reply goes out in front of whatever answers this request.
    Bytes stray;
    stray.swap(late);
    if (fault) {
        switch (fault->kind) {
        case FaultKind::NoReply:
            return stray.empty() || SendAll(fd, stray.data(), stray.size());
        case FaultKind::Delay:
            if (!Sleep(std::chrono::milliseconds(fault->delayMs))) {
                return false;
            }
            break;
        case FaultKind::WrongCode:
            code = static_cast<uint16_t>(request.code + 1);
            break;
        case FaultKind::ShortBody:
            body.assign(fault->bodyLength, 0);
            break;
        case FaultKind::OversizedBody:
            mode = SendMode::Truncated;
            break;
        case FaultKind::BadSignature:
            spoil = true;
            break;
        case FaultKind::LowerCounter:
            fixedCounter = counter > 0 ? counter - 1 : 0;
            break;
        case FaultKind::EqualCounter:
            fixedCounter = counter;
            break;
        case FaultKind::Status:
            body = StatusBody(fault->status);
            break;
        case FaultKind::DropMidPacket:
            mode = SendMode::FirstHalf;
            break;
        case FaultKind::PlainInsteadOfSigned:
            sign = false;
            break;
        case FaultKind::Trickle:
            mode = SendMode::Trickle;
            break;
        case FaultKind::Duplicate:
        case FaultKind::Late:
        case FaultKind::Hang: // never reaches here
            break;
        }
    }

    Bytes packet;
    if (sign) {
        // Counter faults reuse an old value and leave the running counter where it was.
        const uint64_t used = fixedCounter ? *fixedCounter : ++counter;
        std::optional<Bytes> signedPacket = SignedPacket(code, body, used, spoil);
        if (!signedPacket) {
            return false;
        }
        packet = std::move(*signedPacket);
    } else {
        packet = Header(code, static_cast<uint32_t>(kHeaderSize + body.size()), kPlainKind);
        packet.insert(packet.end(), body.begin(), body.end());
    }
    if (fault && fault->kind == FaultKind::Late) {
        late = packet;
    }
    if (fault && fault->kind == FaultKind::Duplicate) {
        const Bytes copy = packet;
        packet.insert(packet.end(), copy.begin(), copy.end());
    }
    // Stray and reply in one write, so that both have arrived once the stray has.
    if (mode == SendMode::Whole) {
        stray.insert(stray.end(), packet.begin(), packet.end());
        return SendAll(fd, stray.data(), stray.size());
    }
    return (stray.empty() || SendAll(fd, stray.data(), stray.size())) && Send(fd, packet, mode);
}

// The computer never sends on the data connection: nothing is read from it, and the only thing
// watched for is the peer closing. The device's packets go out in order, signed with this
// connection's own counter when the login chose signed replies.
void Simulator::Impl::ServeData(Connection& connection) {
    const int fd = connection.fd;
    uint64_t counter = 0;
    for (;;) {
        std::optional<std::pair<uint16_t, Bytes>> next;
        bool sign = false;
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::milliseconds(kPollSliceMs),
                             [&] { return stopping || (!dataHeld && !connection.outbox.empty()); });
            if (stopping) {
                return;
            }
            if (!dataHeld && !connection.outbox.empty()) {
                next = std::move(connection.outbox.front());
                connection.outbox.pop_front();
                changed.notify_all(); // room for the producer
            }
            sign = dataSigned && key;
        }
        pollfd p{fd, POLLRDHUP, 0}; // POLLHUP and POLLERR come unasked
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            return;
        }
        if (!next) {
            continue;
        }
        const auto& [code, body] = *next;
        Bytes packet;
        if (sign) {
            std::optional<Bytes> signedPacket = SignedPacket(code, body, ++counter, false);
            if (!signedPacket) {
                return;
            }
            packet = std::move(*signedPacket);
        } else {
            packet = Header(code, static_cast<uint32_t>(kHeaderSize + body.size()), kPlainKind);
            packet.insert(packet.end(), body.begin(), body.end());
        }
        if (!SendAll(fd, packet.data(), packet.size())) {
            return;
        }
    }
}

void Simulator::Impl::PushData(uint16_t code, const Bytes& body) {
    std::vector<Connection*> toStart;
    {
        std::lock_guard lock(mutex);
        if (stalled) {
            return;
        }
        // Every data connection the computer has made by now takes the packet, also one that
        // the accept thread has not taken in yet: the computer's connect has returned, and a
        // packet lost to it (the start notice) would never come.
        AcceptWaiting(1, toStart);
        for (auto& connection : connections) {
            if (connection->type == 1 && !connection->done) {
                connection->outbox.emplace_back(code, body);
            }
        }
        changed.notify_all();
    }
    StartThreads(toStart);
}

bool Simulator::Impl::WaitForRoom(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [this] {
        if (stopping) {
            return true;
        }
        for (auto& connection : connections) {
            if (connection->type == 1 && !connection->done &&
                connection->outbox.size() >= kDataOutboxLimit) {
                return false;
            }
        }
        return true;
    });
}

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() {
    Stop();
}

bool Simulator::Start(std::string* error) {
    return impl_->Start(error);
}

void Simulator::Stop() {
    impl_->serial.Stop(); // first: no frame may start an acquisition while the device stops
    impl_->Stop();
}

std::string Simulator::StartSerial(std::string* error) {
    return impl_->serial.Start(error);
}

void Simulator::StopSerial() {
    impl_->serial.Stop();
}

void Simulator::SetSerialReply(const std::string& frame, std::vector<uint8_t> bytes) {
    impl_->serial.SetReply(frame, std::move(bytes));
}

void Simulator::ClearSerialReply(const std::string& frame) {
    impl_->serial.ClearReply(frame);
}

void Simulator::InjectSerialFault(SerialFault fault) {
    impl_->serial.InjectFault(fault);
}

std::vector<SerialFrameRecord> Simulator::SerialFrames() const {
    return impl_->serial.Frames();
}

void Simulator::ClearSerialFrames() {
    impl_->serial.ClearFrames();
}

size_t Simulator::SerialBytesReceived() const {
    return impl_->serial.BytesReceived();
}

bool Simulator::WaitForSerialFrames(size_t count, std::chrono::milliseconds timeout) const {
    return impl_->serial.WaitForFrames(count, timeout);
}

bool Simulator::WaitForSerialReplies(size_t count, std::chrono::milliseconds timeout) const {
    return impl_->serial.WaitForReplies(count, timeout);
}

void Simulator::SetIdentity(const Identity& identity) {
    impl_->device.SetIdentity(identity);
}

Identity Simulator::GetIdentity() const {
    return impl_->device.GetIdentity();
}

void Simulator::SetIdentityAfterLoadDefaults(const Identity& identity) {
    impl_->device.SetIdentityAfterLoadDefaults(identity);
}

void Simulator::SetSupplyFault(Supply supply, bool failed) {
    impl_->device.SetSupplyFault(supply, failed);
}

void Simulator::SetPulseTrain(const PulseTrain& train) {
    impl_->device.SetPulseTrain(train);
}

void Simulator::SetPace(double pace) {
    impl_->device.SetPace(pace);
}

void Simulator::SetMarkers(bool on) {
    impl_->device.SetMarkers(on);
}

void Simulator::SetQuietSource(bool on) {
    impl_->device.SetQuietSource(on);
}

void Simulator::DropDataConnections() {
    impl_->CloseDataConnections();
}

void Simulator::PushDataPacket(uint16_t code, const std::vector<uint8_t>& body) {
    impl_->PushData(code, body);
}

void Simulator::InjectErrorWord(uint16_t value) {
    impl_->device.InjectErrorWord(value);
}

void Simulator::SendTimeWord() {
    impl_->device.SendTimeWord();
}

void Simulator::LoseLastBlock() {
    impl_->device.LoseLastBlock();
}

std::vector<SentEvent> Simulator::SentEvents() const {
    return impl_->device.SentEvents();
}

std::vector<uint32_t> Simulator::SentWords() const {
    return impl_->device.SentWords();
}

void Simulator::SetSelfStartDelay(std::chrono::milliseconds delay) {
    impl_->device.SetSelfStartDelay(delay);
}

bool Simulator::SelfStartPending() const {
    return impl_->device.SelfStartPending();
}

void Simulator::SetFinalAnalysisDelay(std::chrono::milliseconds delay) {
    impl_->device.SetFinalAnalysisDelay(delay);
}

void Simulator::SetHVNeverSettles(bool on) {
    impl_->device.SetHVNeverSettles(on);
}

void Simulator::SetDataHeld(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->dataHeld = on;
    impl_->changed.notify_all();
}

void Simulator::SetAcceptsHeld(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->acceptsHeld = on;
    impl_->changed.notify_all();
}

void Simulator::SetStalled(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->stalled = on;
    impl_->changed.notify_all();
}

bool Simulator::WaitForAcquisitionEnd(std::chrono::milliseconds timeout) const {
    return impl_->device.WaitForAcquisitionEnd(timeout);
}

uint32_t Simulator::StoredValue(uint16_t readCode, uint8_t selector) const {
    return impl_->device.StoredValue(readCode, selector);
}

void Simulator::SetReply(uint16_t code, std::vector<uint8_t> value, int16_t status) {
    Bytes body = StatusBody(status);
    body.insert(body.end(), value.begin(), value.end());
    SetRawBody(code, std::move(body));
}

void Simulator::SetRawBody(uint16_t code, std::vector<uint8_t> body) {
    std::lock_guard lock(impl_->mutex);
    impl_->bodies[code] = std::move(body);
}

void Simulator::ClearReply(uint16_t code) {
    std::lock_guard lock(impl_->mutex);
    impl_->bodies.erase(code);
}

void Simulator::InjectFault(Fault fault) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.push_back(fault);
}

void Simulator::SetLoginAck(int ack) {
    std::lock_guard lock(impl_->mutex);
    impl_->loginAck = ack < 0 ? -1 : ack;
}

void Simulator::SetLoginSilent(bool silent) {
    std::lock_guard lock(impl_->mutex);
    impl_->loginSilent = silent;
}

std::vector<Request> Simulator::Requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

void Simulator::ClearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
}

std::vector<LoginRecord> Simulator::Logins() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->logins;
}

int Simulator::OpenConnections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->openConnections;
}

bool Simulator::WaitForOpenConnections(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->openConnections == count; });
}

bool Simulator::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

} // namespace devsim
