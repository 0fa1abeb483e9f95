// Acquisitions: start and stop, the ATTENDED stream of list-mode blocks on the data connection, and
// the UNATTENDED/LIST measurement the device counts by itself.
//
// Time: the pulse train runs on the device's own clock of 10 ns ticks from the start. With pace p
// a tick of that clock takes p x 10 ns of the device's time; with pace 0 the device does not wait
// at all. The device's time runs at the time scale of the simulator's options.
//
// ATTENDED: every 50 ms of device time the pulses of that stretch are encoded and sent as blocks
// of at most 131,072 raw bytes. The acquisition ends after cycles x measurement time (never when
// cycles or the measurement time is 0) or at a stop, with a last block that ends with the
// end-of-data word at that time, unless that block is to be lost on the way.
//
// UNATTENDED and LIST: cycle after cycle the pulses are counted by a shift register (pre-delay and
// gate in ticks; the long delay is held as its wire value, whose unit is 25 ticks = 0.25 us, the
// computer sending microseconds x 4). A cycle's counts are published when its time is over, so a
// stop discards the cycle under way. A measurement time of 0 is one endless cycle whose counts are
// published every second of device time, and which a stop completes.
//
// UNATTENDED operation chosen with code 28 starts an acquisition of its own after the self-start
// delay (the HV ramp-up of a real device), on a thread of its own made at the first such choice.
// An UNATTENDED acquisition that ends leaves the final counts refused for the final-analysis delay.
//
// HV plateau (UNATTENDED in the HV PLATEAU counting mode): point after point, the first HV channel
// is set to the point's voltage, the device waits in real time until it has ramped there and then
// the plateau delay, and measures one run of the plateau time in which each pulse counts only with
// the detector's efficiency at that voltage. The acquisition status is 0 between the points, so a
// computer sees one measurement end per point; the device stays busy until the last point.
#include "devsim_internal.h"

#include <algorithm>
#include <cmath>

namespace devsim::internal {
namespace {

constexpr uint64_t kStretchTicks = kTicksPerSecond / 20; // 50 ms
// A stream without pulses still sends a block this often, so that its silence means a device
// that stopped answering.
constexpr auto kKeepAlive = std::chrono::milliseconds(500);
constexpr uint64_t kLongDelayTicks = 25;
// An acquisition left running for hours must not fill the memory with its record.
constexpr size_t kMaxRecorded = size_t{1} << 22;
constexpr auto kStopWait = std::chrono::seconds(5);
// How often a wait for the HV looks again, so that a ramp or switch changed meanwhile is seen.
constexpr auto kVoltagePoll = std::chrono::milliseconds(100);

// The detector's efficiency at a high voltage: a logistic step around 1000 V.
double Efficiency(uint32_t volts) {
    return 1.0 / (1.0 + std::exp(-(static_cast<double>(volts) - 1000.0) / 40.0));
}

// Whether a pulse counts at efficiency `eff`, decided from the pulse alone so that a point
// measured again counts the same pulses, and a higher efficiency counts a superset of them.
bool Counted(const SentEvent& pulse, double eff) {
    uint64_t h = pulse.time * 8 + pulse.channel;
    h += 0x9E3779B97F4A7C15ull; // splitmix64
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    h ^= h >> 31;
    return static_cast<double>(h >> 11) * 0x1.0p-53 < eff;
}

Clock::duration RealTime(uint64_t ticks, double pace) {
    const double seconds = static_cast<double>(ticks) / kTicksPerSecond * pace;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

uint64_t DeviceTicks(Clock::duration real, double pace) {
    return static_cast<uint64_t>(std::chrono::duration<double>(real).count() / pace *
                                 kTicksPerSecond);
}

} // namespace

Bytes Device::StartAcquisition() {
    std::thread finished;
    Bytes body;
    {
        std::lock_guard lock(mutex_);
        body = BeginAcquisition(finished);
    }
    if (finished.joinable()) {
        finished.join();
    }
    return body;
}

Bytes Device::BeginAcquisition(std::thread& finished) {
    if (acquiring_) {
        return StatusBody(kStatusBusy);
    }
    if (settings_.operatingMode == 2 && !sdAccess_) {
        return StatusBody(kStatusSdOff); // LIST operation records on the card
    }
    const bool plateau =
        settings_.operatingMode == 1 && settings_.countingMode == kCountingModePlateau;
    if (const int16_t refusal = plateau ? PlateauRefusal() : 0; refusal != 0) {
        return StatusBody(refusal);
    }
    selfStartAt_.reset(); // this is the measurement a pending start of its own would have made
    finished = std::move(thread_); // it has ended: acquiring_ is false
    const Run run{settings_, train_, pace_, markers_, quiet_};
    results_ = Results{};
    results_.distributionRA.assign(settings_.bins, 0);
    results_.distributionA.assign(settings_.bins, 0);
    analysisUntil_ = Clock::time_point{};
    {
        std::lock_guard record(recordMutex_);
        sentEvents_.clear();
        sentWords_.clear();
    }
    acquiring_ = true;
    measuring_ = true;
    stopRequested_ = false;
    thread_ = std::thread([this, run, plateau] {
        if (run.settings.operatingMode == 0) {
            Stream(run);
        } else if (plateau) {
            Plateau(run);
        } else if (run.settings.measurementTime == 0) {
            MeasureEndless(run);
        } else {
            Measure(run);
        }
        EndAcquisition(run);
    });
    changed_.notify_all();
    return StatusBody(0);
}

// Answers once the acquisition has ended, so that the status read next already shows it. A stop
// during the ramp-up before a start of its own calls that start off.
Bytes Device::StopAcquisition() {
    std::unique_lock lock(mutex_);
    if (!acquiring_) {
        if (!selfStartAt_) {
            return StatusBody(kStatusNotRunning);
        }
        selfStartAt_.reset();
        changed_.notify_all();
        return StatusBody(0);
    }
    stopRequested_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, kStopWait, [this] { return !acquiring_; });
    return StatusBody(0);
}

void Device::ArmSelfStart() {
    if (selfStartDelay_ <= Clock::duration::zero()) {
        return;
    }
    selfStartAt_ = Now() + selfStartDelay_;
    if (!selfStarter_.joinable()) {
        selfStarter_ = std::thread([this] { SelfStartLoop(); });
    }
    changed_.notify_all();
}

void Device::SelfStartLoop() {
    std::unique_lock lock(mutex_);
    while (!closing_) {
        if (!selfStartAt_) {
            changed_.wait(lock);
            continue;
        }
        if (Now() < *selfStartAt_) {
            changed_.wait_until(lock, RealTimeOf(*selfStartAt_));
            continue;
        }
        selfStartAt_.reset();
        std::thread finished;
        BeginAcquisition(finished); // a refusal leaves the device waiting for a start, as it was
        if (finished.joinable()) {
            lock.unlock();
            finished.join();
            lock.lock();
        }
    }
}

void Device::Shutdown() {
    // The self-start thread first: once it has gone, nothing but a request starts an acquisition.
    std::thread starter;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        selfStartAt_.reset();
        changed_.notify_all();
        starter = std::move(selfStarter_);
    }
    if (starter.joinable()) {
        starter.join();
    }
    std::thread running;
    {
        std::lock_guard lock(mutex_);
        closing_ = false;
        stopRequested_ = true;
        changed_.notify_all();
        running = std::move(thread_);
    }
    if (running.joinable()) {
        running.join();
    }
}

void Device::EndAcquisition(const Run& run) {
    std::lock_guard lock(mutex_);
    acquiring_ = false;
    measuring_ = false;
    if (run.settings.operatingMode == 1 && finalAnalysisDelay_ > Clock::duration::zero()) {
        analysisUntil_ = Now() + finalAnalysisDelay_;
    }
    changed_.notify_all();
}

void Device::SetSelfStartDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    selfStartDelay_ = delay;
}

bool Device::SelfStartPending() const {
    std::lock_guard lock(mutex_);
    return selfStartAt_.has_value();
}

void Device::SetFinalAnalysisDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    finalAnalysisDelay_ = delay;
}

// False when a stop came first.
bool Device::WaitUntil(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_until(lock, RealTimeOf(deadline),
                                [this] { return stopRequested_.load(); });
}

bool Device::WaitFor(Clock::duration time) {
    return WaitUntil(Now() + time);
}

// Until the first HV channel's monitored voltage is `volts`, as code 16 would report it; false
// when a stop came first. A channel that never settles keeps it waiting for the stop.
bool Device::WaitForVoltage(uint32_t volts) {
    std::unique_lock lock(mutex_);
    while (!stopRequested_) {
        Clock::duration wait = kVoltagePoll;
        if (!hv_.empty() && !hvNeverSettles_) {
            const HVChannel& channel = hv_[0];
            const double off = std::abs(Voltage(channel, Now()) - volts);
            if (off < 0.0005) {
                return true;
            }
            const double seconds = off / std::max<uint32_t>(channel.ramp, 1) + 0.001;
            wait = std::min(wait, std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds)));
        }
        changed_.wait_until(lock, RealTimeOf(Now() + wait),
                            [this] { return stopRequested_.load(); });
    }
    return false;
}

// The plateau's points, each one run of the plateau time at its voltage. The pulse train starts
// again from its seed at every point, so that the points differ only by the efficiency.
void Device::Plateau(const Run& run) {
    const Settings& s = run.settings;
    const uint32_t points = (s.plateauMax - s.plateauMin) / s.plateauStep + 1;
    const uint64_t runTicks = uint64_t{s.plateauTime} * kTicksPerSecond;
    std::vector<SentEvent> pulses;
    for (uint32_t k = 0; k < points; ++k) {
        const uint32_t volts = s.plateauMin + k * s.plateauStep;
        {
            std::lock_guard lock(mutex_);
            if (hv_.empty()) {
                return; // the identity lost its HV channel under way
            }
            HVChannel& channel = hv_[0];
            Settle(channel, Now());
            channel.on = true;
            channel.setVoltage = volts;
        }
        if (!WaitForVoltage(volts) || !WaitFor(std::chrono::milliseconds(s.plateauDelay))) {
            return;
        }
        if (k > 0) {
            // The previous point's results stay readable until this run begins.
            std::lock_guard lock(mutex_);
            results_ = Results{};
            results_.distributionRA.assign(s.bins, 0);
            results_.distributionA.assign(s.bins, 0);
            analysisUntil_ = Clock::time_point{};
            measuring_ = true;
            changed_.notify_all();
        }
        const double eff = Efficiency(volts);
        PulseSource source(run.train, s.channelEnable);
        ShiftRegisterCounter counter(s.preDelay, s.gate, uint64_t{s.longDelay} * kLongDelayTicks,
                                     s.bins);
        std::array<uint64_t, 8> channels{};
        const Clock::time_point began = Now();
        for (uint64_t at = 0; at < runTicks && !stopRequested_;) {
            at = std::min(runTicks, at + kTicksPerSecond);
            pulses.clear();
            source.Until(at, pulses);
            for (const SentEvent& pulse : pulses) {
                if (Counted(pulse, eff)) {
                    counter.Add(pulse.time);
                    ++channels[pulse.channel - 1];
                }
            }
        }
        if (stopRequested_) {
            return;
        }
        counter.Finish();
        if (run.pace > 0 && !WaitUntil(began + RealTime(runTicks, run.pace))) {
            return;
        }
        std::lock_guard lock(mutex_);
        Results& r = results_;
        r.measurementTime = uint64_t{s.plateauTime} * 10;
        r.triggers = counter.triggers;
        r.realsPlusAccidentals = counter.realsPlusAccidentals;
        r.accidentals = counter.accidentals;
        r.error = hvFailed_ || lv5_.failed || lv12_.failed;
        r.channels = channels;
        r.distributionRA = counter.distributionRA;
        r.distributionA = counter.distributionA;
        r.runs = k + 1;
        if (finalAnalysisDelay_ > Clock::duration::zero()) {
            analysisUntil_ = Now() + finalAnalysisDelay_;
        }
        measuring_ = false;
        changed_.notify_all();
    }
}

void Device::Stream(const Run& run) {
    sink_.PushData(0, StatusBody(0)); // the acquisition has started
    PulseSource source(run.train, run.settings.channelEnable);
    WordEncoder encoder(0, run.markers);
    const uint64_t planned =
        run.settings.cycles == 0 || run.settings.measurementTime == 0
            ? UINT64_MAX
            : uint64_t{run.settings.cycles} * run.settings.measurementTime * kTicksPerTenth;
    const Clock::time_point began = Now();
    Clock::time_point lastBlock = began;
    uint32_t blockNumber = 0;
    uint64_t now = 0;
    std::vector<SentEvent> pulses;
    for (;;) {
        uint64_t until = std::min(planned, now + kStretchTicks);
        bool stopped = false;
        if (run.pace > 0) {
            stopped = !WaitUntil(began + RealTime(until, run.pace));
            if (stopped) {
                until = std::clamp(DeviceTicks(Now() - began, run.pace), now, until);
            }
        } else {
            // As fast as the computer reads: wait for room rather than queue without end.
            while (!sink_.WaitForRoom(std::chrono::milliseconds(50)) && !stopRequested_) {
            }
            stopped = stopRequested_;
            if (stopped) {
                until = now;
            }
        }
        const bool last = stopped || until >= planned;
        pulses.clear();
        source.Until(until, pulses);
        Encoded encoded;
        std::deque<uint8_t> errors;
        bool timeWord = false;
        {
            std::lock_guard lock(mutex_);
            errors.swap(pendingErrors_);
            std::swap(timeWord, timeWordDue_);
        }
        for (uint8_t value : errors) {
            encoder.AddError(value, encoder.Time(), encoded);
        }
        encoder.AddPulses(pulses, encoded);
        if (last) {
            encoder.AddEnd(until, encoded);
        } else if (encoded.words.empty() &&
                   (timeWord || (!run.quiet && Now() - lastBlock >= kKeepAlive))) {
            encoder.AddTime(until, encoded);
        }
        if (!encoded.words.empty()) {
            lastBlock = Now();
        }
        bool lost = false;
        if (last) {
            std::lock_guard lock(mutex_);
            std::swap(lost, lastBlockLost_);
        }
        if (!lost) {
            SendBlocks(encoded, last, until, blockNumber);
        }
        now = until;
        if (last) {
            break;
        }
    }
}

// Cuts the words into blocks and hands them to the data connection, recording what they carry
// first so that a test which has read a block finds its events in SentEvents().
void Device::SendBlocks(Encoded& encoded, bool last, uint64_t elapsedTicks, uint32_t& blockNumber) {
    if (encoded.words.empty() && !last) {
        return;
    }
    size_t word = 0;
    size_t event = 0;
    do {
        const size_t count = std::min(kMaxBlockWords, encoded.words.size() - word);
        const bool final = last && word + count == encoded.words.size();
        uint32_t events = 0;
        uint32_t errorValue = 0;
        for (size_t i = word; i < word + count; ++i) {
            events += encoded.eventCounts[i];
            if ((encoded.words[i] & 0xFF000000) == kErrorWord && errorValue == 0) {
                errorValue = kErrorValueHigh | (encoded.words[i] >> 16 & 0xFF);
            }
        }
        Bytes body = StatusBody(0);
        AppendLE(body, final ? 1 : 0, 2);
        AppendLE(body, ++blockNumber, 4);
        AppendLE(body, elapsedTicks / (kTicksPerSecond / 1000), 4); // elapsed seconds x 1000
        AppendLE(body, events, 4);
        AppendLE(body, 0, 4);
        AppendLE(body, errorValue, 4);
        AppendLE(body, 0, 4);
        for (size_t i = word; i < word + count; ++i) {
            AppendLE(body, encoded.words[i], 4);
        }
        {
            std::lock_guard record(recordMutex_);
            for (size_t i = 0; i < events && sentEvents_.size() < kMaxRecorded; ++i) {
                sentEvents_.push_back(encoded.events[event + i]);
            }
            for (size_t i = word; i < word + count && sentWords_.size() < kMaxRecorded; ++i) {
                sentWords_.push_back(encoded.words[i]);
            }
        }
        sink_.PushData(26, body);
        word += count;
        event += events;
    } while (word < encoded.words.size());
}

void Device::Measure(const Run& run) {
    const Settings& s = run.settings;
    PulseSource source(run.train, s.channelEnable);
    const uint64_t cycleTicks = uint64_t{s.measurementTime} * kTicksPerTenth;
    const Clock::time_point began = Now();
    std::vector<SentEvent> pulses;
    for (uint64_t cycle = 0; s.cycles == 0 || cycle < s.cycles; ++cycle) {
        ShiftRegisterCounter counter(s.preDelay, s.gate, uint64_t{s.longDelay} * kLongDelayTicks,
                                     s.bins);
        std::array<uint64_t, 8> channels{};
        const uint64_t end = (cycle + 1) * cycleTicks;
        // A second of pulses at a time keeps the memory small and a stop prompt.
        for (uint64_t at = cycle * cycleTicks; at < end && !stopRequested_;) {
            at = std::min(end, at + kTicksPerSecond);
            pulses.clear();
            source.Until(at, pulses);
            for (const SentEvent& pulse : pulses) {
                counter.Add(pulse.time);
                ++channels[pulse.channel - 1];
            }
        }
        if (stopRequested_) {
            break;
        }
        counter.Finish();
        if (run.pace > 0 && !WaitUntil(began + RealTime(end, run.pace))) {
            break;
        }
        std::lock_guard lock(mutex_);
        Results& r = results_;
        r.measurementTime += s.measurementTime;
        r.triggers += counter.triggers;
        r.realsPlusAccidentals += counter.realsPlusAccidentals;
        r.accidentals += counter.accidentals;
        r.error = r.error || hvFailed_ || lv5_.failed || lv12_.failed;
        for (size_t i = 0; i < channels.size(); ++i) {
            r.channels[i] += channels[i];
        }
        for (size_t i = 0; i < r.distributionRA.size(); ++i) {
            r.distributionRA[i] += counter.distributionRA[i];
            r.distributionA[i] += counter.distributionA[i];
        }
        ++r.runs;
        changed_.notify_all();
    }
}

// One cycle until stopped. Its counts so far are published after every second of device time, so
// that a computer polling the device sees them grow; the stop completes the cycle where it is.
void Device::MeasureEndless(const Run& run) {
    const Settings& s = run.settings;
    PulseSource source(run.train, s.channelEnable);
    ShiftRegisterCounter counter(s.preDelay, s.gate, uint64_t{s.longDelay} * kLongDelayTicks,
                                 s.bins);
    std::array<uint64_t, 8> channels{};
    const Clock::time_point began = Now();
    std::vector<SentEvent> pulses;
    for (uint64_t now = 0;;) {
        uint64_t until = now + kTicksPerSecond;
        bool stopped = false;
        if (run.pace > 0) {
            stopped = !WaitUntil(began + RealTime(until, run.pace));
            if (stopped) {
                until = std::clamp(DeviceTicks(Now() - began, run.pace), now, until);
            }
        } else if (stopRequested_) {
            stopped = true;
            until = now;
        }
        pulses.clear();
        source.Until(until, pulses);
        for (const SentEvent& pulse : pulses) {
            counter.Add(pulse.time);
            ++channels[pulse.channel - 1];
        }
        now = until;
        if (stopped) {
            counter.Finish();
        }
        std::lock_guard lock(mutex_);
        Results& r = results_;
        r.measurementTime = now / kTicksPerTenth;
        r.triggers = counter.triggers;
        r.realsPlusAccidentals = counter.realsPlusAccidentals;
        r.accidentals = counter.accidentals;
        r.error = r.error || hvFailed_ || lv5_.failed || lv12_.failed;
        r.channels = channels;
        r.distributionRA = counter.distributionRA;
        r.distributionA = counter.distributionA;
        if (stopped) {
            r.runs = 1;
            changed_.notify_all();
            return;
        }
        changed_.notify_all();
    }
}

void Device::SetPulseTrain(const PulseTrain& train) {
    std::lock_guard lock(mutex_);
    train_ = train;
}

void Device::SetPace(double pace) {
    std::lock_guard lock(mutex_);
    pace_ = pace > 0 ? pace : 0;
}

void Device::SetMarkers(bool on) {
    std::lock_guard lock(mutex_);
    markers_ = on;
}

void Device::SetQuietSource(bool on) {
    std::lock_guard lock(mutex_);
    quiet_ = on;
}

void Device::InjectErrorWord(uint16_t value) {
    std::lock_guard lock(mutex_);
    pendingErrors_.push_back(static_cast<uint8_t>(value));
}

void Device::SendTimeWord() {
    std::lock_guard lock(mutex_);
    timeWordDue_ = true;
}

void Device::LoseLastBlock() {
    std::lock_guard lock(mutex_);
    lastBlockLost_ = true;
}

std::vector<SentEvent> Device::SentEvents() const {
    std::lock_guard record(recordMutex_);
    return sentEvents_;
}

std::vector<uint32_t> Device::SentWords() const {
    std::lock_guard record(recordMutex_);
    return sentWords_;
}

bool Device::WaitForAcquisitionEnd(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return !acquiring_; });
}

} // namespace devsim::internal
