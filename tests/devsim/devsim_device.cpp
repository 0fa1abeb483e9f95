// The device behind the command connection: every value a command reaches, with the range the
// device accepts, the supplies, and the answer to each command code.
//
// Numeric settings are the table kNumerics below (wire values; a write outside the range is -37,
// a write to a locked one while an acquisition runs is -6). The rest:
//
// | codes (read / write)  | value                                  | accepted                     |
// |-----------------------|----------------------------------------|------------------------------|
// | 11 / 12               | clock text                             | 12 digits and a NUL          |
// | 59 / 60, 112 / 111    | file name prefix, files path           | at most 210 bytes            |
// | 93 / 94               | NTP server                             | at most 30 bytes             |
// | 17 / 18               | HV set voltage, V                      | 0 .. max set voltage (49)    |
// | 50 / 51               | HV ramp, V/s                           | 1 .. max ramp (49)           |
// | 16, 52, 53 / 19       | HV monitor (mV), current, status / on  | switch 0 or 1                |
// | 23 '5' '1' 'v' / 70 71| LV monitors (mV) and status / on-off   | switch 0 or 1, no writes     |
// | 88 / 76 77            | SD card access                         | -38 / -39 when already so    |
// | 6                     | channel total                          | channel 1 .. 8               |
//
// HV channel n is the n-th channel record of code 49 (from 0); a number past the records reaches
// the first one, as the Z4410 has a single supply and its software does not agree on its number
// (the GUI sends 0, the record says 1). Codes 3, 6, 13, 44, 68 and 110 are -24 in ATTENDED
// operation, where the device streams instead of counting; 110 is -30 while the device analyses
// the UNATTENDED measurement that just ended. Choosing UNATTENDED operation (28 with 1) arms the
// device's start of its own (devsim_acquisition.cpp). With "never settle" on, a switched-on HV
// channel ramps only to 90 % of its set voltage and its status keeps showing "below target".
#include "devsim_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace devsim::internal {
namespace {

struct Numeric {
    uint16_t readCode;
    uint16_t writeCode;
    uint8_t selector;   // of codes 22 and 23; 0 for none
    uint8_t width;      // bytes of the reply value
    uint8_t paramWidth; // bytes of the written value (after the selector)
    uint32_t min;
    uint32_t max;
    bool locked; // refused while an acquisition runs
    uint32_t Settings::*field;
};

// clang-format off
constexpr Numeric kNumerics[] = {
    // read write sel  width param  min  max           locked
    {7,    8,    0,    2,    2,     0,   65535,        true,  &Settings::code7},
    {9,    10,   0,    2,    2,     0,   65535,        true,  &Settings::code9},
    {14,   15,   0,    4,    4,     0,   864000,       true,  &Settings::measurementTime},
    {23,   22,   'r',  4,    4,     0,   100000,       true,  &Settings::cycles},
    {23,   22,   'e',  4,    4,     0,   0xFF,         true,  &Settings::channelEnable},
    {23,   22,   'g',  4,    4,     0,   0xFFFF,       true,  &Settings::selectorG},
    {23,   22,   'l',  4,    4,     0,   5000,         true,  &Settings::thresholdLow},
    {23,   22,   'L',  4,    4,     0,   5000,         true,  &Settings::thresholdHigh},
    {23,   22,   'F',  4,    4,     0,   0xFF,         false, &Settings::testPulseMask},
    {23,   22,   'f',  4,    4,     1,   100000000,    false, &Settings::testPulsePeriod},
    {23,   22,   'p',  4,    4,     0,   1,            false, &Settings::randomEnable},
    {23,   22,   't',  4,    4,     0,   UINT32_MAX,   false, &Settings::randomRate},
    {27,   28,   0,    1,    1,     0,   2,            true,  &Settings::operatingMode},
    {30,   31,   0,    2,    4,     1,   512,          true,  &Settings::bins},
    {32,   33,   0,    2,    2,     0,   65535,        true,  &Settings::longDelay},
    {47,   48,   0,    1,    1,     0,   255,          false, &Settings::code47},
    {55,   56,   0,    4,    4,     1,   100000,       true,  &Settings::gate},
    {57,   58,   0,    4,    4,     0,   100000,       true,  &Settings::preDelay},
    {5,    65,   0,    1,    1,     1,   8,            true,  &Settings::countingMode}, // 1 2 4 8
    {67,   66,   0,    4,    4,     0,   0xFF,         true,  &Settings::coincidenceMask},
    {90,   89,   0,    4,    4,     0,   1440,         false, &Settings::autoRestart},
    {91,   92,   0,    1,    1,     0,   1,            false, &Settings::ntpEnable},
    {75,   74,   0,    2,    2,     0,   3650,         false, &Settings::autoDeleteDays},
    {98,   99,   0,    4,    4,     0,   UINT32_MAX,   false, &Settings::plateauMax},
    {100,  101,  0,    4,    4,     0,   UINT32_MAX,   false, &Settings::plateauMin},
    {102,  103,  0,    4,    4,     0,   UINT32_MAX,   false, &Settings::plateauStep},
    {104,  105,  0,    4,    4,     0,   UINT32_MAX,   false, &Settings::plateauDelay},
    {106,  107,  0,    4,    4,     0,   UINT32_MAX,   false, &Settings::plateauMask},
    {108,  109,  0,    4,    4,     0,   UINT32_MAX,   false, &Settings::plateauTime},
};
// clang-format on

constexpr size_t kLongTextLimit = 210;
constexpr size_t kShortTextLimit = 30;
constexpr uint32_t kLV5Millivolts = 5010;
constexpr uint32_t kLV12Millivolts = 12020;
constexpr uint32_t kDefaultRamp = 10;

const Numeric* FindRead(uint16_t code, uint8_t selector) {
    for (const Numeric& n : kNumerics) {
        if (n.readCode == code && n.selector == selector) {
            return &n;
        }
    }
    return nullptr;
}

const Numeric* FindWrite(uint16_t code, uint8_t selector) {
    for (const Numeric& n : kNumerics) {
        if (n.writeCode == code && n.selector == selector) {
            return &n;
        }
    }
    return nullptr;
}

Bytes Value(uint64_t value, int width) {
    Bytes body = StatusBody(0);
    AppendLE(body, value, width);
    return body;
}

Bytes Text(const std::string& text) {
    Bytes body = StatusBody(0);
    body.insert(body.end(), text.begin(), text.end());
    return body;
}

Bytes WriteNumeric(const Numeric& n, Settings& settings, bool acquiring, const uint8_t* value,
                   size_t size) {
    if (n.locked && acquiring) {
        return StatusBody(kStatusBusy);
    }
    if (size != n.paramWidth) {
        return StatusBody(kStatusOutOfRange);
    }
    const uint32_t v = ReadBE(value, n.paramWidth);
    const bool powerOfTwo = (v & (v - 1)) == 0;
    if (v < n.min || v > n.max || (n.field == &Settings::countingMode && !powerOfTwo)) {
        return StatusBody(kStatusOutOfRange);
    }
    settings.*n.field = v;
    Bytes body = StatusBody(0);
    if (n.writeCode == 92) {
        body.push_back(static_cast<uint8_t>(v)); // this write answers with the value in force
    }
    return body;
}

// Channel text: one digit and a NUL, or two digits. -1 when it is neither.
int ChannelFromText(const uint8_t* text) {
    auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
    if (!digit(text[0]) || (text[1] != 0 && !digit(text[1]))) {
        return -1;
    }
    return text[1] == 0 ? text[0] - '0' : (text[0] - '0') * 10 + (text[1] - '0');
}

uint32_t MaxVoltage(const Identity& identity, size_t channel) {
    const auto& ranges = identity.hvChannels[channel].ranges;
    return ranges.empty() ? 0 : static_cast<uint32_t>(std::abs(ranges.front().first));
}

uint32_t MaxRamp(const Identity& identity, size_t channel) {
    const auto& ranges = identity.hvChannels[channel].ranges;
    return ranges.empty() ? 0 : static_cast<uint32_t>(std::abs(ranges.front().second));
}

} // namespace

Clock::time_point Device::Now() const {
    const std::chrono::duration<double> real = Clock::now() - epoch_;
    return epoch_ + std::chrono::duration_cast<Clock::duration>(real * timeScale_);
}

Clock::time_point Device::RealTimeOf(Clock::time_point deviceTime) const {
    const std::chrono::duration<double> device = deviceTime - epoch_;
    return epoch_ + std::chrono::duration_cast<Clock::duration>(device / timeScale_);
}

Device::Device(DataSink& sink, double timeScale)
    : sink_(sink), timeScale_(timeScale > 0 ? timeScale : 1.0) {
    ApplyIdentity(identity_);
    results_.distributionRA.assign(settings_.bins, 0);
    results_.distributionA.assign(settings_.bins, 0);
}

Device::~Device() {
    Shutdown();
}

Bytes Device::Answer(uint16_t code, const Bytes& parameter) {
    if (code == 0) {
        return StartAcquisition();
    }
    if (code == 1) {
        return StopAcquisition();
    }
    std::lock_guard lock(mutex_);
    if (std::optional<Bytes> body = Read(code, parameter)) {
        return *body;
    }
    return Act(code, parameter);
}

// Every code that only reports; nothing here changes the state.
std::optional<Bytes> Device::Read(uint16_t code, const Bytes& parameter) const {
    switch (code) {
    case 4:
        return Value(measuring_ ? 1 : 0, 1);
    case 11:
        return Text(clock_);
    case 34:
        return Value(identity_.firmwareRevision, 4);
    case 35:
        return Value(identity_.serialNumber, 4);
    case 36:
        return Value(identity_.channels, 4);
    case 37:
        return Value(identity_.hvChannelCount, 4);
    case 38:
        return Value(identity_.pcbRevision, 4);
    case 39:
        return Value(identity_.hvPolarity, 1);
    case 40:
        return Value(identity_.model, 4);
    case 49: {
        Bytes body = Value(identity_.hvChannels.size(), 4);
        for (const HVChannelRecord& channel : identity_.hvChannels) {
            body.push_back(channel.id);
            body.push_back(static_cast<uint8_t>(channel.ranges.size()));
            body.push_back(channel.attribute);
        }
        for (const HVChannelRecord& channel : identity_.hvChannels) {
            for (const auto& [maxVoltage, maxRamp] : channel.ranges) {
                AppendLE(body, static_cast<uint16_t>(maxVoltage), 2);
                AppendLE(body, static_cast<uint16_t>(maxRamp), 2);
            }
        }
        return body;
    }
    case 16:
    case 17:
    case 50:
    case 52:
    case 53:
        return ReadHV(code, parameter);
    case 3:
    case 6:
    case 13:
    case 44:
    case 68:
    case 110:
        return ReadResult(code, parameter);
    case 41: {
        // Device error words: 'G' the error bits of the global status, 'F' the FIFO-full mask.
        const uint8_t selector = parameter.size() == 1 ? parameter[0] : 0;
        if (selector != 'G' && selector != 'F') {
            return StatusBody(kStatusUnknown);
        }
        return Value(selector == 'G' ? ErrorBits() : 0, 4);
    }
    case 54: {
        const uint32_t errors = ErrorBits();
        const uint32_t lv = LowVoltageField(lv5_) | LowVoltageField(lv12_) << 2;
        Bytes body = Value((measuring_ ? 1u : 0u) | (errors & 0xF) << 1 | lv << 27, 4);
        body.push_back(lv5_.failed ? 1 : 0);
        body.push_back(lv12_.failed ? 1 : 0);
        body.push_back(static_cast<uint8_t>(errors >> 4));
        return body;
    }
    case 59:
        return Text(settings_.prefix);
    case 112:
        return Text(settings_.path);
    case 93:
        return Text(settings_.ntpServer);
    case 88:
        return Value(sdAccess_, 1);
    case 23: {
        if (parameter.size() != 1) {
            return StatusBody(kStatusUnknown);
        }
        switch (parameter[0]) {
        case '5':
            return Value(lv5_.on && !lv5_.failed ? kLV5Millivolts : 0, 4);
        case '1':
            return Value(lv12_.on && !lv12_.failed ? kLV12Millivolts : 0, 4);
        case 'v':
            return Value(LowVoltageField(lv5_) | LowVoltageField(lv12_) << 2, 4);
        default:
            break;
        }
        const Numeric* n = FindRead(23, parameter[0]);
        return n ? Value(settings_.*n->field, n->width) : StatusBody(kStatusUnknown);
    }
    default: {
        const Numeric* n = FindRead(code, 0);
        if (!n) {
            return std::nullopt;
        }
        return Value(settings_.*n->field, n->width);
    }
    }
}

Bytes Device::Act(uint16_t code, const Bytes& parameter) {
    switch (code) {
    case 2:
    case 21:
    case 24:
    case 63: // the settings in force are what a restart would load: nothing more to keep
    case 87: // no NTP server to ask: the clock stays as set
        return StatusBody(0);
    case 25:
    case 29: {
        if (acquiring_) {
            return StatusBody(kStatusBusy);
        }
        analysisUntil_ = Clock::time_point{};
        if (code == 29) {
            selfStartAt_.reset();
            settings_ = Settings{};
            const Clock::time_point now = Now();
            for (HVChannel& channel : hv_) {
                Settle(channel, now);
                channel.setVoltage = 0;
            }
            ApplyIdentity(identityAfterDefaults_.value_or(identity_));
            for (size_t i = 0; i < hv_.size(); ++i) {
                hv_[i].ramp = std::clamp<uint32_t>(kDefaultRamp, 1,
                                                   std::max<uint32_t>(MaxRamp(identity_, i), 1));
            }
        }
        results_ = Results{};
        results_.distributionRA.assign(settings_.bins, 0);
        results_.distributionA.assign(settings_.bins, 0);
        return StatusBody(0);
    }
    case 12: {
        const bool digits = parameter.size() == 13 && parameter[12] == 0 &&
                            std::all_of(parameter.begin(), parameter.end() - 1,
                                        [](uint8_t c) { return c >= '0' && c <= '9'; });
        if (!digits) {
            return StatusBody(kStatusOutOfRange);
        }
        clock_.assign(parameter.begin(), parameter.end() - 1);
        return StatusBody(0);
    }
    case 18:
    case 19:
    case 51:
        return WriteHV(code, parameter);
    case 60:
    case 94:
    case 111: {
        const size_t limit = code == 94 ? kShortTextLimit : kLongTextLimit;
        if (parameter.size() > limit) {
            return StatusBody(kStatusOutOfRange);
        }
        std::string& text = code == 60   ? settings_.prefix
                            : code == 94 ? settings_.ntpServer
                                         : settings_.path;
        text.assign(parameter.begin(), parameter.end());
        return StatusBody(0);
    }
    case 70:
    case 71:
        if (parameter.size() != 1 || parameter[0] > 1) {
            return StatusBody(kStatusOutOfRange);
        }
        (code == 70 ? lv5_ : lv12_).on = parameter[0] == 1;
        return StatusBody(0);
    case 73: // one reset for every supply
        hvFailed_ = false;
        lv5_.failed = false;
        lv12_.failed = false;
        return StatusBody(0);
    case 76:
    case 77: {
        const uint32_t wanted = code == 77 ? 1 : 0;
        if (sdAccess_ == wanted) {
            return StatusBody(wanted ? kStatusSdAlreadyOn : kStatusSdAlreadyOff);
        }
        sdAccess_ = wanted;
        return StatusBody(0);
    }
    case 22: {
        if (parameter.empty()) {
            return StatusBody(kStatusUnknown);
        }
        const Numeric* n = FindWrite(22, parameter[0]);
        if (!n) {
            return StatusBody(kStatusUnknown); // also '5', '1' and 'v', which only report
        }
        return WriteNumeric(*n, settings_, acquiring_, parameter.data() + 1, parameter.size() - 1);
    }
    default: {
        const Numeric* n = FindWrite(code, 0);
        if (!n) {
            return StatusBody(kStatusUnknown);
        }
        Bytes body = WriteNumeric(*n, settings_, acquiring_, parameter.data(), parameter.size());
        if (code == 28 && ReadBE(body.data(), 2) == 0) {
            if (settings_.operatingMode == 1) {
                ArmSelfStart();
            } else {
                selfStartAt_.reset();
                changed_.notify_all();
            }
        }
        return body;
    }
    }
}

size_t Device::HVIndex(unsigned number) const {
    return number < hv_.size() ? number : 0;
}

double Device::Voltage(const HVChannel& channel, Clock::time_point now) const {
    const double set = channel.setVoltage;
    const double target = !channel.on ? 0.0 : hvNeverSettles_ ? 0.9 * set : set;
    const double step = channel.ramp * std::chrono::duration<double>(now - channel.since).count();
    return channel.voltage < target ? std::min(target, channel.voltage + step)
                                    : std::max(target, channel.voltage - step);
}

// Fixes the ramp so far before a switch or setting changes where it is heading.
void Device::Settle(HVChannel& channel, Clock::time_point now) {
    channel.voltage = Voltage(channel, now);
    channel.since = now;
}

Bytes Device::ReadHV(uint16_t code, const Bytes& parameter) const {
    if (parameter.size() != 1 || hv_.empty()) {
        return StatusBody(kStatusOutOfRange);
    }
    const HVChannel& channel = hv_[HVIndex(parameter[0])];
    const double voltage = Voltage(channel, Now());
    const uint32_t monitored = static_cast<uint32_t>(std::lround(voltage));
    switch (code) {
    case 16:
        return Value(static_cast<uint32_t>(std::lround(voltage * 1000)), 4); // thousandths of a V
    case 17:
        return Value(channel.setVoltage, 4);
    case 50:
        return Value(channel.ramp, 4);
    case 52:
        return Value(monitored, 4); // nA through the 1 GOhm divider: one per volt
    default: {
        // Against the set voltage itself: a channel that never settles stays "below target".
        const double target = channel.on ? channel.setVoltage : 0.0;
        uint32_t status = channel.on ? 1 : 0;
        status |= voltage < target ? 2 : 0;
        status |= voltage > target ? 4 : 0;
        return Value(status, 4);
    }
    }
}

void Device::SetHVNeverSettles(bool on) {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Now();
    for (HVChannel& channel : hv_) {
        Settle(channel, now); // the ramp so far was heading for the old destination
    }
    hvNeverSettles_ = on;
    changed_.notify_all();
}

// The plateau runs on the first HV channel and must have points to measure and an end.
int16_t Device::PlateauRefusal() const {
    const Settings& s = settings_;
    if (s.plateauStep == 0 || s.plateauMax < s.plateauMin || s.plateauTime == 0 || hv_.empty() ||
        s.plateauMax > MaxVoltage(identity_, 0)) {
        return kStatusOutOfRange;
    }
    return 0;
}

Bytes Device::WriteHV(uint16_t code, const Bytes& parameter) {
    const size_t size = code == 19 ? 3 : 4;
    const int at = code == 19 ? 1 : 0; // where the channel text starts
    const int number = parameter.size() == size ? ChannelFromText(&parameter[at]) : -1;
    if (number < 0 || hv_.empty()) {
        return StatusBody(kStatusOutOfRange);
    }
    const size_t channel = HVIndex(static_cast<unsigned>(number));
    HVChannel& hv = hv_[channel];
    const uint32_t value = code == 19 ? parameter[0] : ReadBE(&parameter[2], 2);
    const uint32_t low = code == 51 ? 1 : 0;
    const uint32_t high = code == 19   ? 1
                          : code == 18 ? MaxVoltage(identity_, channel)
                                       : MaxRamp(identity_, channel);
    if (value < low || value > high) {
        return StatusBody(kStatusOutOfRange);
    }
    Settle(hv, Now());
    if (code == 19) {
        hv.on = value == 1;
    } else if (code == 18) {
        hv.setVoltage = value;
    } else {
        hv.ramp = value;
    }
    return StatusBody(0);
}

Bytes Device::ReadResult(uint16_t code, const Bytes& parameter) const {
    if (settings_.operatingMode == 0) {
        return StatusBody(kStatusWrongMode);
    }
    const Results& r = results_;
    switch (code) {
    case 3: {
        // The time measured goes out in ticks of 10 ns, as every time of the results does.
        Bytes body = Value(r.measurementTime * kTicksPerTenth, 8);
        AppendLE(body, r.triggers, 8);
        AppendLE(body, r.realsPlusAccidentals, 8);
        AppendLE(body, r.accidentals, 8);
        body.push_back(r.error ? 2 : 0); // bit 1: the device failed during the measurement
        return body;
    }
    case 6:
        if (parameter.size() != 1 || parameter[0] < 1 || parameter[0] > 8) {
            return StatusBody(kStatusOutOfRange);
        }
        return Value(r.channels[parameter[0] - 1], 8);
    case 13: {
        Bytes body = Value(r.distributionA.size(), 2);
        for (const std::vector<uint32_t>* d : {&r.distributionA, &r.distributionRA}) {
            for (uint32_t count : *d) {
                AppendLE(body, count, 4);
            }
        }
        return body;
    }
    case 44:
        return Value(r.runs, 4);
    case 68: {
        uint64_t total = 0;
        for (uint64_t count : r.channels) {
            total += count;
        }
        Bytes body = Value(total, 8);
        for (uint64_t count : r.channels) {
            AppendLE(body, count, 8);
        }
        return body;
    }
    default: {
        if (Now() < analysisUntil_) {
            return StatusBody(kStatusAnalysing);
        }
        // The final counts are the channels' counts of the measurement, channel 1 first.
        Bytes body = StatusBody(0);
        for (uint64_t count : r.channels) {
            AppendLE(body, count, 8);
        }
        return body;
    }
    }
}

// 0 off, 1 on, 2 on and failed.
uint32_t Device::LowVoltageField(const LowVoltage& supply) const {
    return supply.failed ? 2 : supply.on ? 1 : 0;
}

// Bit 0: HV error. The other error bits (FIFOs, overflows) never come up in the simulator.
uint32_t Device::ErrorBits() const {
    return hvFailed_ ? 1 : 0;
}

void Device::ApplyIdentity(const Identity& identity) {
    identity_ = identity;
    settings_.operatingMode = identity.operatingMode;
    settings_.countingMode = identity.countingModeCode;
    const size_t before = hv_.size();
    hv_.resize(identity.hvChannels.size());
    for (size_t i = before; i < hv_.size(); ++i) {
        hv_[i].since = Now();
        hv_[i].ramp =
            std::clamp<uint32_t>(kDefaultRamp, 1, std::max<uint32_t>(MaxRamp(identity_, i), 1));
    }
}

void Device::SetIdentity(const Identity& identity) {
    std::lock_guard lock(mutex_);
    ApplyIdentity(identity);
}

Identity Device::GetIdentity() const {
    std::lock_guard lock(mutex_);
    Identity identity = identity_;
    identity.operatingMode = static_cast<uint8_t>(settings_.operatingMode);
    identity.countingModeCode = static_cast<uint8_t>(settings_.countingMode);
    return identity;
}

void Device::SetIdentityAfterLoadDefaults(const Identity& identity) {
    std::lock_guard lock(mutex_);
    identityAfterDefaults_ = identity;
}

void Device::SetSupplyFault(Supply supply, bool failed) {
    std::lock_guard lock(mutex_);
    switch (supply) {
    case Supply::HV:
        hvFailed_ = failed;
        break;
    case Supply::LV5:
        lv5_.failed = failed;
        break;
    case Supply::LV12:
        lv12_.failed = failed;
        break;
    }
}

uint32_t Device::StoredValue(uint16_t readCode, uint8_t selector) const {
    static constexpr uint16_t kTakesByte[] = {6, 16, 17, 23, 41, 50, 52, 53};
    const bool takesByte =
        std::find(std::begin(kTakesByte), std::end(kTakesByte), readCode) != std::end(kTakesByte);
    std::lock_guard lock(mutex_);
    const std::optional<Bytes> body = Read(readCode, takesByte ? Bytes{selector} : Bytes{});
    if (!body || ReadBE(body->data(), 2) != 0) {
        return 0;
    }
    if (readCode == 11 || readCode == 59 || readCode == 93 || readCode == 112) {
        return static_cast<uint32_t>(body->size() - 4);
    }
    uint32_t value = 0;
    for (size_t i = 4; i < std::min<size_t>(body->size(), 8); ++i) {
        value |= static_cast<uint32_t>((*body)[i]) << (8 * (i - 4));
    }
    return value;
}

} // namespace devsim::internal
