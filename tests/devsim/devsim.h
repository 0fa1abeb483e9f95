// A Z4410 counter as a client sees it over TCP, for tests: login, plain and signed replies,
// canned answers and injected faults, and behind them a device that holds its settings, runs its
// supplies and measures a synthetic pulse train. Written from docs/protocol.md alone; it shares no
// code with the device library so that both cannot carry the same misreading.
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
    // The next two are settings too (codes 28 and 65 change them): SetIdentity puts them in force,
    // load defaults returns to them and GetIdentity reports the values in force. Putting
    // UNATTENDED in force this way starts nothing: only code 28 does (SetSelfStartDelay).
    uint8_t operatingMode = 1;    // code 27, u8: 0 ATTENDED, 1 UNATTENDED, 2 LIST
    uint8_t countingModeCode = 4; // code 5, u8: device codes 1, 2, 4, 8
    std::vector<HVChannelRecord> hvChannels{HVChannelRecord{}}; // code 49: count = size()
};

enum class Supply { HV, LV5, LV12 };

// The pulses the device measures: uncorrelated singles plus bursts, each burst one pulse and a
// Poisson number of further pulses delayed by an exponential die-away. Channels are drawn evenly
// from the enabled inputs (selector 'e' of code 22).
struct PulseTrain {
    double singlesRate = 10000.0; // uncorrelated pulses per second
    double burstRate = 1000.0;    // correlated bursts per second
    double burstMean = 3.0;       // mean extra pulses per burst
    double dieAwayTicks = 5000.0; // exponential die-away of a burst, in 10 ns ticks
    uint64_t seed = 1;
};

// One event as a decoder of the raw words produces it: channel 1..8 and flags 0 for pulses; flags
// 2 and channel 0 for the end of data; flags 1, channel 0 and the word's 12-bit value for a device
// error word. Times are in 10 ns ticks from the start of the acquisition.
struct SentEvent {
    uint64_t time = 0;
    uint16_t channel = 0;
    uint16_t flags = 0;
    uint16_t value = 0;
    friend bool operator==(const SentEvent&, const SentEvent&) = default;
};

// The raw-word encoder on its own, for round-trip tests: events (time-ordered, channels 1..8 and
// flags 0, optionally device error words (flags 1, low 8 bits of value) and a final end-of-data
// event (flags 2)) into raw words, the running time starting at `start`. Markers, when asked,
// come now and then between the words. Empty for events it cannot encode (out of order, before
// `start`, a bad channel or flags, anything after the end of data).
std::vector<uint32_t> EncodeEvents(const std::vector<SentEvent>& events, uint64_t start,
                                   bool markers = false);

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
    // Stray replies. Each copy is the same packet byte for byte (a signed one keeps its counter).
    Duplicate, // send the reply twice, the copy right behind it in the same write
    Late,      // send the reply, and once more right in front of the reply to the next request,
               // as a reply that arrives once the computer has sent its next request
    // The device hangs at this request, as a stopped process: neither carried out nor
    // answered, and from here on as SetStalled(true).
    Hang,
};

struct Fault {
    FaultKind kind;
    uint16_t code = kAnyCode; // the request code it applies to (kAnyCode: the next request)
    int delayMs = 0;
    int16_t status = 0;
    uint32_t bodyLength = 0;
};

// Faults of the serial front end, each spoiling one reply.
enum class SerialFaultKind {
    NoReply,      // read the frame, never answer
    Late,         // answer whole after delayMs
    Short,        // send only the first `bytes` bytes of the reply
    Fragmented,   // send the reply in pieces of `bytes` bytes, delayMs apart
    NoTerminator, // leave off the closing CR LF
};

struct SerialFault {
    SerialFaultKind kind;
    std::string frame; // applies to the next answered frame whose name begins so ("" any)
    int delayMs = 0;
    size_t bytes = 0;
};

// One frame as the serial front end read it. The name is its letters, with the selector for
// the "pr" and "pw" frames ("prr", "iN", "X"); a frame it could not parse has the name "" and
// `raw` holds the bytes dropped up to the next CR LF.
struct SerialFrameRecord {
    std::string name;
    std::vector<uint8_t> raw; // the whole frame, CR LF included
};

struct Request {
    int connection = 0; // always 0: the data connection carries nothing from the computer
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
    // The device's own clock runs this many times as fast as real time (above 0), so that tests
    // wait less for what takes time on a device: HV ramps, the plateau's delay and points, the
    // start of its own, the final-analysis delay and the measurement times of acquisitions (the
    // pace on top). What the device reports stays in its own time: a point of 2 s measures 2 s.
    double timeScale = 1.0;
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

    // The identity that load defaults (code 29) puts in force; until set, it keeps the current
    // one.
    void SetIdentityAfterLoadDefaults(const Identity& identity);
    // A failed supply shows as field value 2 ("on, failed") and in the fail bytes of code 54 (the
    // HV as bit 0 of the error word) until a reset (code 73) or SetSupplyFault(.., false).
    void SetSupplyFault(Supply supply, bool failed);

    // Acquisitions. The settings below are taken when an acquisition starts.
    void SetPulseTrain(const PulseTrain& train);
    // 1.0 real time (default), 2.0 half as fast, 0 as fast as possible: ATTENDED blocks go out as
    // fast as the data connection takes them and UNATTENDED/LIST runs end at once (an endless run,
    // measurement time 0, still waits for a stop).
    void SetPace(double pace);
    void SetMarkers(bool on); // insert marker words now and then
    // On: a quiet source, whose data connection carries no word while no pulse comes (no
    // keep-alive time words). Taken when an acquisition starts.
    void SetQuietSource(bool on);
    // Closes the data connections as a failed network path would; commands are still answered
    // and an acquisition goes on.
    void DropDataConnections();
    // A relay on the data path: while on, the device's packets wait in order and none reaches the
    // computer (the device is held back once the wait is full); off lets them all through.
    void SetDataHeld(bool on);
    // While on, the thread that takes in new connections does not: they wait to be accepted, as
    // at a device busy elsewhere, while a client's connect has already returned. Off takes them.
    void SetAcceptsHeld(bool on);
    // The next streamed block carries a device error word (type 3.2) with this 8-bit value.
    void InjectErrorWord(uint16_t value);
    // The next streamed block carries a time word, also from a quiet source: data without a
    // pulse.
    void SendTimeWord();
    // The ATTENDED acquisition under way, or else the next one, ends without its last block (the
    // one with the end-of-data word), as a block lost on the way: its data stop there while
    // commands are answered as ever.
    void LoseLastBlock();
    // Sends a packet of this code and body on the data connections as the device would, for
    // tests of how the computer takes odd blocks.
    void PushDataPacket(uint16_t code, const std::vector<uint8_t>& body);
    // Every event encoded into blocks sent in the current (or last) acquisition, in order.
    std::vector<SentEvent> SentEvents() const;
    std::vector<uint32_t> SentWords() const; // the raw words of those blocks
    // UNATTENDED operation chosen with code 28 starts an acquisition of the device's own this long
    // after the choice, standing in for the HV ramp-up; a start, a stop, another mode or load
    // defaults meanwhile call it off. 0 or less (the default): the device waits for a start.
    void SetSelfStartDelay(std::chrono::milliseconds delay);
    // A start of its own is pending: UNATTENDED operation was chosen and the ramp-up is not over,
    // with nothing that called it off.
    bool SelfStartPending() const;
    // For this long after an UNATTENDED acquisition ends (by itself or by a stop), final counts
    // (code 110) are answered with status -30, analysis in progress. 0 (the default): at once.
    void SetFinalAnalysisDelay(std::chrono::milliseconds delay);
    // On: a switched-on HV channel ramps only to 90 % of its set voltage, so that it never
    // settles within 5 % of it and its status keeps showing "below target". Off by default.
    void SetHVNeverSettles(bool on);
    // On: the device hangs with both connections open. Requests are read and recorded but never
    // answered, and nothing goes out on the data connection, while the device itself carries on.
    // Off (the default): it answers again (the requests it ignored stay unanswered).
    void SetStalled(bool on);
    // True once no acquisition runs (at once when none was started).
    bool WaitForAcquisitionEnd(std::chrono::milliseconds timeout) const;
    // What the device holds, as the read code would answer it: the value bytes read as a
    // little-endian number (at most four; a text gives its length). For codes that take a
    // selector or channel byte (6, 16, 17, 23, 41, 50, 52, 53), `selector` is that byte. 0 for a
    // code the device does not answer with a value.
    uint32_t StoredValue(uint16_t readCode, uint8_t selector = 0) const;

    // The serial front end: a pseudo-terminal whose other side a client opens as its serial
    // port, answering the letter frames from the same device. Returns that side's path, or ""
    // (with the reason in `error`). Stop() also ends it.
    std::string StartSerial(std::string* error = nullptr);
    void StopSerial();
    // The exact bytes (CR LF included, or not) sent in place of the device's answer to frames of
    // this name, until cleared.
    void SetSerialReply(const std::string& frame, std::vector<uint8_t> bytes);
    void ClearSerialReply(const std::string& frame);
    // Used once, by the next frame that matches and is answered. Several may be queued.
    void InjectSerialFault(SerialFault fault);
    std::vector<SerialFrameRecord> SerialFrames() const;
    void ClearSerialFrames();
    size_t SerialBytesReceived() const; // every byte read from the port, frames or not
    bool WaitForSerialFrames(size_t count, std::chrono::milliseconds timeout) const;
    // Replies (whole or spoiled) finished sending since the start.
    bool WaitForSerialReplies(size_t count, std::chrono::milliseconds timeout) const;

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
