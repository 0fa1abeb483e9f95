// What the simulator's sources share and the tests do not see: byte helpers, the pulse train, the
// raw-word encoder, the shift-register counter and the device that answers the command connection.
#pragma once
#include "devsim.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace devsim::internal {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

void AppendBE(Bytes& out, uint64_t value, int size);
void AppendLE(Bytes& out, uint64_t value, int size);
uint32_t ReadBE(const uint8_t* p, int size);
Bytes StatusBody(int16_t status);

constexpr uint64_t kTicksPerSecond = 100'000'000; // 10 ns ticks
constexpr uint64_t kTicksPerTenth = kTicksPerSecond / 10;

// Device statuses of the protocol.
constexpr int16_t kStatusBusy = -6;         // setting locked while an acquisition runs
constexpr int16_t kStatusUnknown = -12;     // unknown code or selector, write to a reported value
constexpr int16_t kStatusWrongMode = -24;   // not allowed in the current operating mode
constexpr int16_t kStatusNotRunning = -27;  // stop without an acquisition
constexpr int16_t kStatusAnalysing = -30;   // final counts not ready yet
constexpr int16_t kStatusOutOfRange = -37;  // value outside the device's range
constexpr int16_t kStatusSdAlreadyOn = -38; // SD access already on
constexpr int16_t kStatusSdAlreadyOff = -39;
constexpr int16_t kStatusSdOff = -40; // SD access off when needed

constexpr uint32_t kCountingModePlateau = 8; // HV PLATEAU, as code 5 reads it

// Raw words.
constexpr uint32_t kMaxDelta23 = 0x7FFFFF;
constexpr uint32_t kMarkerWord = 0x0C010000;
constexpr uint32_t kExtensionWord = 0x0C000000;
constexpr uint32_t kEndWord = 0x0D000000;
constexpr uint32_t kErrorWord = 0x0E000000;
constexpr uint16_t kErrorValueHigh = 0xE00; // the type bits a decoder reads as part of the value
constexpr size_t kMaxBlockWords = 131072 / 4;

// A time-ordered stream of pulses on the enabled channels, reproducible from the seed. Pulses come
// as SentEvents with flags 0.
class PulseSource {
  public:
    PulseSource(const PulseTrain& train, uint32_t channelMask);
    // Appends every pulse before `end` (ticks) not given yet.
    void Until(uint64_t end, std::vector<SentEvent>& out);

  private:
    static constexpr uint64_t kNever = UINT64_MAX;
    uint64_t After(double from, double ratePerTick, double& next);
    uint16_t Channel();

    std::mt19937_64 rng_;
    PulseTrain train_;
    std::vector<uint16_t> channels_;
    double singleAt_ = 0; // exact times, so that rounding to ticks never accumulates
    double burstAt_ = 0;
    uint64_t nextSingle_ = kNever;
    uint64_t nextBurst_ = kNever;
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> followers_;
};

// Raw words with the number of decoded events each carries and those events, so that blocks can
// be cut anywhere between words and still say how many events they hold.
struct Encoded {
    std::vector<uint32_t> words;
    std::vector<uint8_t> eventCounts; // per word
    std::vector<SentEvent> events;
};

class WordEncoder {
  public:
    WordEncoder(uint64_t start, bool markers) : time_(start), markers_(markers) {}
    uint64_t Time() const { return time_; }
    // Pulses in time order, none before Time(), channels 1..8.
    void AddPulses(const std::vector<SentEvent>& pulses, Encoded& out);
    // At `time` (not before Time()): extensions up to it, then the error word.
    void AddError(uint8_t value, uint64_t time, Encoded& out);
    void AddEnd(uint64_t time, Encoded& out);
    // Time-extension words up to `time` (not before Time()), with no event.
    void AddTime(uint64_t time, Encoded& out) { Extend(time, out); }

  private:
    static constexpr uint64_t kMarkerEvery = 64; // words between markers, when asked for
    void Extend(uint64_t target, Encoded& out);
    void Put(uint32_t word, uint8_t events, Encoded& out);

    uint64_t time_;
    bool markers_;
    uint64_t putCount_ = 0;
    uint16_t markerNumber_ = 0;
};

// Shift-register counting over time-ordered pulses: every pulse is a trigger; the pulses after it
// in [t + preDelay, t + preDelay + gate) are its R+A count and those in
// [t + preDelay + gate + longDelay, t + preDelay + 2 gate + longDelay) its A count. Pulses are
// kept only until the oldest trigger's windows have closed.
class ShiftRegisterCounter {
  public:
    ShiftRegisterCounter(uint64_t preDelay, uint64_t gate, uint64_t longDelay, uint32_t bins);
    void Add(uint64_t time);
    void Finish(); // counts the triggers whose windows are still open with what they have

    uint64_t triggers = 0;
    uint64_t realsPlusAccidentals = 0;
    uint64_t accidentals = 0;
    std::vector<uint32_t> distributionRA; // by multiplicity, the last bin holding the rest
    std::vector<uint32_t> distributionA;

  private:
    void Drain(bool all, uint64_t latest);

    uint64_t preDelay_, gate_, longDelay_;
    std::deque<uint64_t> times_; // from the oldest trigger not yet counted
    size_t raBegin_ = 1, raEnd_ = 1, aBegin_ = 1, aEnd_ = 1;
};

// Where the device's list-mode packets go: every open data connection.
class DataSink {
  public:
    virtual ~DataSink() = default;
    virtual void PushData(uint16_t code, const Bytes& body) = 0;
    // True once every data connection has room for more packets (or none is open).
    virtual bool WaitForRoom(std::chrono::milliseconds timeout) = 0;
};

// Settings that load defaults resets. Numbers are wire values; the range table in
// devsim_device.cpp says which code reaches each one.
struct Settings {
    uint32_t code7 = 127;           // codes 7/8, a gate-like value the computer sends as 4x - 1
    uint32_t code9 = 64;            // codes 9/10, sent as x << 2
    uint32_t measurementTime = 100; // tenths of a second; 0: one run until stopped
    uint32_t cycles = 1;            // 0: until stopped
    uint32_t channelEnable = 0xFF;
    uint32_t selectorG = 0;
    uint32_t thresholdLow = 100; // mV, channels 1-4
    uint32_t thresholdHigh = 100;
    uint32_t testPulseMask = 0;
    uint32_t testPulsePeriod = 1000;
    uint32_t randomEnable = 0;
    uint32_t randomRate = 0;
    uint32_t operatingMode = 1; // 0 ATTENDED, 1 UNATTENDED, 2 LIST
    uint32_t bins = 128;
    uint32_t longDelay = 4096; // wire units of 25 ticks
    uint32_t code47 = 0;
    uint32_t gate = 6400; // ticks
    uint32_t preDelay = 450;
    uint32_t countingMode = 4;
    uint32_t coincidenceMask = 0;
    uint32_t autoRestart = 0; // minutes
    uint32_t ntpEnable = 0;
    uint32_t autoDeleteDays = 0;
    uint32_t plateauMax = 1800;
    uint32_t plateauMin = 1200;
    uint32_t plateauStep = 50;
    uint32_t plateauDelay = 10;
    uint32_t plateauMask = 1;
    uint32_t plateauTime = 100;
    std::string prefix;
    std::string path;
    std::string ntpServer;
};

// What an acquisition takes at its start.
struct Run {
    Settings settings;
    PulseTrain train;
    double pace = 1.0;
    bool markers = false;
    bool quiet = false; // no keep-alive words while no pulse comes
};

struct Results {
    uint64_t measurementTime = 0; // tenths of a second, of the completed cycles (endless: so far)
    uint64_t triggers = 0;
    uint64_t realsPlusAccidentals = 0;
    uint64_t accidentals = 0;
    bool error = false;
    std::array<uint64_t, 8> channels{};
    std::vector<uint32_t> distributionRA;
    std::vector<uint32_t> distributionA;
    uint32_t runs = 0;
};

class Device {
  public:
    Device(DataSink& sink, double timeScale);
    ~Device(); // Shutdown()
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // The reply body (status included) to a request on the command connection.
    Bytes Answer(uint16_t code, const Bytes& parameter);
    void Shutdown(); // ends a running acquisition and waits for its thread

    void SetIdentity(const Identity& identity);
    Identity GetIdentity() const;
    void SetIdentityAfterLoadDefaults(const Identity& identity);
    void SetSupplyFault(Supply supply, bool failed);
    void SetPulseTrain(const PulseTrain& train);
    void SetPace(double pace);
    void SetMarkers(bool on);
    void SetQuietSource(bool on);
    void InjectErrorWord(uint16_t value);
    void SendTimeWord();
    void LoseLastBlock();
    std::vector<SentEvent> SentEvents() const;
    std::vector<uint32_t> SentWords() const;
    bool WaitForAcquisitionEnd(std::chrono::milliseconds timeout) const;
    uint32_t StoredValue(uint16_t readCode, uint8_t selector) const;
    void SetSelfStartDelay(std::chrono::milliseconds delay);
    bool SelfStartPending() const;
    void SetFinalAnalysisDelay(std::chrono::milliseconds delay);
    void SetHVNeverSettles(bool on);

  private:
    struct HVChannel {
        bool on = false;
        uint32_t setVoltage = 0; // V
        uint32_t ramp = 10;      // V per second
        double voltage = 0;      // monitored, as of `since`
        Clock::time_point since;
    };
    struct LowVoltage {
        bool on = false;
        bool failed = false;
    };

    // devsim_device.cpp: the state and its answers, under mutex_.
    std::optional<Bytes> Read(uint16_t code, const Bytes& parameter) const;
    Bytes Act(uint16_t code, const Bytes& parameter);
    size_t HVIndex(unsigned number) const;
    Bytes ReadHV(uint16_t code, const Bytes& parameter) const;
    Bytes WriteHV(uint16_t code, const Bytes& parameter);
    Bytes ReadResult(uint16_t code, const Bytes& parameter) const;
    uint32_t LowVoltageField(const LowVoltage& supply) const;
    uint32_t ErrorBits() const;
    void ApplyIdentity(const Identity& identity);
    double Voltage(const HVChannel& channel, Clock::time_point now) const;
    void Settle(HVChannel& channel, Clock::time_point now);
    // Under mutex_: the status an HV plateau start is refused with, 0 when it may start.
    int16_t PlateauRefusal() const;
    // The device's clock, and the real time at which it shows `deviceTime`.
    Clock::time_point Now() const;
    Clock::time_point RealTimeOf(Clock::time_point deviceTime) const;

    // devsim_acquisition.cpp: start, stop, the acquisition thread and the start of its own.
    Bytes StartAcquisition();
    // Under mutex_. The thread of the acquisition that ended goes to `finished`, to be joined
    // without the lock.
    Bytes BeginAcquisition(std::thread& finished);
    Bytes StopAcquisition();
    void ArmSelfStart(); // under mutex_: UNATTENDED operation was just chosen
    void SelfStartLoop();
    void Stream(const Run& run);  // ATTENDED
    void Measure(const Run& run); // UNATTENDED and LIST
    void MeasureEndless(const Run& run);
    void Plateau(const Run& run); // UNATTENDED in the HV PLATEAU counting mode
    bool WaitForVoltage(uint32_t volts);
    bool WaitFor(Clock::duration time);
    bool WaitUntil(Clock::time_point deadline);
    void SendBlocks(Encoded& encoded, bool last, uint64_t elapsedTicks, uint32_t& blockNumber);
    void EndAcquisition(const Run& run);

    DataSink& sink_;
    const double timeScale_;
    const Clock::time_point epoch_ = Clock::now(); // where the device's clock and real time meet
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Identity identity_;
    std::optional<Identity> identityAfterDefaults_;
    Settings settings_;
    std::string clock_ = "010203040506";
    uint32_t sdAccess_ = 1;
    std::vector<HVChannel> hv_;
    bool hvFailed_ = false;
    LowVoltage lv5_;
    LowVoltage lv12_;

    PulseTrain train_;
    double pace_ = 1.0;
    bool markers_ = false;
    bool quiet_ = false;
    std::deque<uint8_t> pendingErrors_;
    bool timeWordDue_ = false;
    bool lastBlockLost_ = false; // the next end of an ATTENDED stream sends no last block
    bool acquiring_ = false;     // busy: a start is refused, locked settings stay locked
    bool measuring_ = false;     // the acquisition status reported (codes 4 and 54)
    bool hvNeverSettles_ = false;
    std::atomic<bool> stopRequested_{false}; // also read while waiting for the data connection
    Clock::duration selfStartDelay_{};       // 0 or less: no start of its own
    Clock::duration finalAnalysisDelay_{};
    std::optional<Clock::time_point> selfStartAt_; // a start of its own is pending
    Clock::time_point analysisUntil_{};            // final counts refused before it
    bool closing_ = false;                         // the self-start thread is to end
    std::thread selfStarter_;
    Results results_;
    // The record of what the blocks carried has a lock of its own: filling it takes the
    // acquisition thread a while, and no answer of the device may wait for that.
    mutable std::mutex recordMutex_;
    std::vector<SentEvent> sentEvents_;
    std::vector<uint32_t> sentWords_;
    std::thread thread_;
};

} // namespace devsim::internal
