// A Z4410 counter as a client sees it over TCP, for tests: login, plain and signed replies,
// canned answers and injected faults. Written from docs/protocol.md alone; it shares no code with
// the device library so that both cannot carry the same misreading.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace devsim {

constexpr uint16_t kCommandPort = 56342;
constexpr uint16_t kDataPort = 56343;
constexpr uint16_t kAnyCode = 0xFFFF;
extern const char* const kDefaultLoginKey;      // the 64-character default of the protocol
extern const char* const kDefaultGuestPassword; // "plonk"

struct KeyPair {
    std::string privatePem;
    std::string publicPem;
};
KeyPair GenerateKeyPair(); // EC P-256, made at run time

struct HVChannelRecord {
    uint8_t id = 1;
    uint8_t attribute = 0;
    std::vector<std::pair<int16_t, int16_t>> ranges{{2000, 50}}; // (max set voltage, max ramp)
};

struct Identity {
    uint32_t serialNumber = 4410001;        // code 35
    uint32_t model = 4410;                  // code 40
    uint32_t pcbRevision = 3;               // code 38
    uint32_t firmwareRevision = 0x00020001; // code 34
    uint32_t channels = 8;                  // code 36
    uint32_t hvChannelCount = 1;            // code 37 (reported number of HV channels)
    uint8_t hvPolarity = 'P';               // code 39, u8
    uint8_t operatingMode = 1;              // code 27, u8
    uint8_t countingModeCode = 4;           // code 5, u8: device codes 1, 2, 4, 8
    std::vector<HVChannelRecord> hvChannels{HVChannelRecord{}}; // code 49: count = size()
};

enum class FaultKind {
    NoReply,       // read the request, never answer (connection stays open)
    Delay,         // answer normally after delayMs
    WrongCode,     // answer with command code (request code + 1)
    ShortBody,     // answer with a body of bodyLength bytes (0..3), zero-filled
    OversizedBody, // header claims a total length of 300000, then send a few bytes and stop
    BadSignature,  // signed reply with one signature byte flipped
    LowerCounter,  // signed reply whose counter is one lower than the previous signed packet's
    EqualCounter,  // signed reply whose counter equals the previous signed packet's
    Status,        // answer with this status (int16) and no value
    DropMidPacket, // send the first half of the reply packet, then close that connection
    PlainInsteadOfSigned, // answer a kind-15 request with a plain (kind 7) reply
    Trickle,              // send the normal reply one byte at a time, 2 ms apart
};

struct Fault {
    FaultKind kind;
    uint16_t code = kAnyCode; // the request code it applies to (kAnyCode: the next request)
    int delayMs = 0;
    int16_t status = 0;
    uint32_t bodyLength = 0;
};

struct Request {
    int connection = 0; // 0 command, 1 data
    uint16_t code = 0;
    uint16_t kind = 0; // header kind: 7 or 15
    uint16_t parameterCount = 0;
    std::vector<uint8_t> parameter; // bytes after the 10-byte header
    std::vector<uint8_t> raw;       // the whole request packet, byte for byte
};

struct LoginRecord {
    uint8_t level = 0;
    std::vector<uint8_t> scrambled; // as received
    std::string password;           // unscrambled and base64-decoded
    int replyMode = -1;             // the reply-mode byte, -1 when none was read
    bool accepted = false;          // what the device answered (after SetLoginAck/SetLoginSilent)
};

struct Options {
    std::string address = "127.0.0.2";
    bool signing = false; // has a signing key: reads the reply-mode byte, signs kind-15 replies
    std::string privateKeyPem; // required when signing
    std::string loginKey = kDefaultLoginKey;
    std::map<uint8_t, std::string> passwords{{0, "plonk"}, {1, "user-pass"}, {2, "admin-pass"}};
    // Optional observers, called on the connection's thread once a request is recorded or a login
    // answered. They must not call back into the simulator's Stop().
    std::function<void(const Request&)> onRequest;
    std::function<void(const LoginRecord&)> onLogin;
};

class Simulator {
  public:
    explicit Simulator(Options options);
    ~Simulator(); // Stop()
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Binds both ports on options.address (SO_REUSEADDR) and starts its threads. Fails for an
    // address outside 127.0.0.0/8, a signing simulator without a usable key, or a busy port.
    bool Start(std::string* error = nullptr);
    void Stop(); // closes everything, joins threads

    void SetIdentity(const Identity& identity);
    Identity GetIdentity() const;
    // A canned answer for a code, overriding the default: value bytes placed from body offset 4,
    // with a status.
    void SetReply(uint16_t code, std::vector<uint8_t> value, int16_t status = 0);
    // A canned whole body (status field included) for a code.
    void SetRawBody(uint16_t code, std::vector<uint8_t> body);
    void ClearReply(uint16_t code);
    // Used once, by the next request that matches its code. Several may be queued.
    void InjectFault(Fault fault);
    // Override the login acknowledgement: plain ack byte / signed access byte (e.g. 0 to refuse).
    // -1: normal.
    void SetLoginAck(int ack);
    // Login: no acknowledgement at all (read the login, never answer).
    void SetLoginSilent(bool silent);

    std::vector<Request> Requests() const;
    void ClearRequests();
    std::vector<LoginRecord> Logins() const;
    // Command + data connections currently open (accepted and not yet closed by either side).
    int OpenConnections() const;
    bool WaitForOpenConnections(int count, std::chrono::milliseconds timeout) const;
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace devsim
