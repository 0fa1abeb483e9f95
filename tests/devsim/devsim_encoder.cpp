// The device's measuring side without any I/O: the synthetic pulse train, the raw-word encoder of
// the list-mode data and the shift-register counting of UNATTENDED and LIST measurements.
#include "devsim_internal.h"

#include <algorithm>
#include <cmath>

namespace devsim {

using internal::Encoded;
using internal::WordEncoder;

std::vector<uint32_t> EncodeEvents(const std::vector<SentEvent>& events, uint64_t start,
                                   bool markers) {
    WordEncoder encoder(start, markers);
    Encoded out;
    std::vector<SentEvent> pulses;
    uint64_t last = start;
    bool ended = false;
    for (const SentEvent& event : events) {
        if (ended || event.time < last) {
            return {};
        }
        if (event.flags == 0) {
            if (event.channel < 1 || event.channel > 8) {
                return {};
            }
            pulses.push_back(event);
        } else if (event.flags == 1 || event.flags == 2) {
            encoder.AddPulses(pulses, out);
            pulses.clear();
            if (event.flags == 1) {
                encoder.AddError(static_cast<uint8_t>(event.value), event.time, out);
            } else {
                encoder.AddEnd(event.time, out);
                ended = true;
            }
        } else {
            return {};
        }
        last = event.time;
    }
    encoder.AddPulses(pulses, out);
    return out.words;
}

namespace internal {

PulseSource::PulseSource(const PulseTrain& train, uint32_t channelMask)
    : rng_(train.seed), train_(train) {
    for (uint16_t channel = 1; channel <= 8; ++channel) {
        if (channelMask >> (channel - 1) & 1) {
            channels_.push_back(channel);
        }
    }
    nextSingle_ = After(0, train_.singlesRate / kTicksPerSecond, singleAt_);
    nextBurst_ = After(0, train_.burstRate / kTicksPerSecond, burstAt_);
}

// The next time of a Poisson process after `from`; `next` keeps it exact for the following draw.
uint64_t PulseSource::After(double from, double ratePerTick, double& next) {
    if (channels_.empty() || !(ratePerTick > 0)) {
        return kNever;
    }
    next = from + std::exponential_distribution<double>(ratePerTick)(rng_);
    return next < 1.8e19 ? static_cast<uint64_t>(next) : kNever;
}

uint16_t PulseSource::Channel() {
    std::uniform_int_distribution<size_t> pick(0, channels_.size() - 1);
    return channels_[pick(rng_)];
}

void PulseSource::Until(uint64_t end, std::vector<SentEvent>& out) {
    for (;;) {
        const uint64_t follower = followers_.empty() ? kNever : followers_.top();
        const uint64_t time = std::min({nextSingle_, nextBurst_, follower});
        if (time >= end || time == kNever) {
            return;
        }
        if (time == follower) {
            followers_.pop();
        } else if (time == nextSingle_) {
            nextSingle_ = After(singleAt_, train_.singlesRate / kTicksPerSecond, singleAt_);
        } else {
            const uint64_t extra = train_.burstMean > 0
                                       ? std::poisson_distribution<uint64_t>(train_.burstMean)(rng_)
                                       : 0;
            for (uint64_t i = 0; i < extra; ++i) {
                double delay = 0;
                if (train_.dieAwayTicks > 0) {
                    delay = std::exponential_distribution<double>(1.0 / train_.dieAwayTicks)(rng_);
                }
                followers_.push(time + static_cast<uint64_t>(delay));
            }
            nextBurst_ = After(burstAt_, train_.burstRate / kTicksPerSecond, burstAt_);
        }
        out.push_back({time, Channel(), 0, 0});
    }
}

void WordEncoder::Put(uint32_t word, uint8_t events, Encoded& out) {
    if (markers_ && ++putCount_ % kMarkerEvery == 0) {
        out.words.push_back(kMarkerWord | markerNumber_++);
        out.eventCounts.push_back(0);
    }
    out.words.push_back(word);
    out.eventCounts.push_back(events);
}

void WordEncoder::Extend(uint64_t target, Encoded& out) {
    while (time_ < target) {
        uint64_t step = std::min<uint64_t>(target - time_, kMaxDelta23);
        // An extension of 0x10000 to 0x1FFFF is the word 0x0C01xxxx, which a decoder takes for a
        // marker: such a step goes in halves (0x1FFFF needs a third word).
        if (step >> 16 == 1) {
            step /= 2;
        }
        Put(kExtensionWord | static_cast<uint32_t>(step), 0, out);
        time_ += step;
    }
}

// The packing that fits: three pulses in a word when their deltas have 5 bits, two with 10 bits,
// else one with 23 bits. A longer gap goes into extensions first, which leaves the pulse a delta
// of 0 and so the best chance to share its word.
void WordEncoder::AddPulses(const std::vector<SentEvent>& pulses, Encoded& out) {
    const size_t n = pulses.size();
    size_t i = 0;
    while (i < n) {
        if (pulses[i].time - time_ > kMaxDelta23) {
            Extend(pulses[i].time, out);
        }
        auto delta = [&](size_t k) {
            return static_cast<uint32_t>(pulses[k].time - (k == i ? time_ : pulses[k - 1].time));
        };
        auto channel = [&](size_t k) { return static_cast<uint32_t>(pulses[k].channel - 1) & 7; };
        size_t take = 1;
        uint32_t word = 0;
        if (i + 2 < n && delta(i) <= 31 && delta(i + 1) <= 31 && delta(i + 2) <= 31) {
            take = 3;
            for (size_t k = 0; k < 3; ++k) {
                word |= (channel(i + k) << 5 | delta(i + k)) << (8 * k);
            }
        } else if (i + 1 < n && delta(i) <= 1023 && delta(i + 1) <= 1023) {
            take = 2;
            word =
                1u << 26 | delta(i) | channel(i) << 10 | delta(i + 1) << 13 | channel(i + 1) << 23;
        } else {
            word = 2u << 26 | delta(i) | channel(i) << 23;
        }
        Put(word, static_cast<uint8_t>(take), out);
        for (size_t k = 0; k < take; ++k) {
            out.events.push_back({pulses[i + k].time, pulses[i + k].channel, 0, 0});
        }
        time_ = pulses[i + take - 1].time;
        i += take;
    }
}

void WordEncoder::AddError(uint8_t value, uint64_t time, Encoded& out) {
    Extend(time, out); // the error word itself does not move the time
    Put(kErrorWord | static_cast<uint32_t>(value) << 16, 1, out);
    out.events.push_back({time_, 0, 1, static_cast<uint16_t>(kErrorValueHigh | value)});
}

void WordEncoder::AddEnd(uint64_t time, Encoded& out) {
    if (time - time_ > kMaxDelta23) {
        Extend(time, out);
    }
    Put(kEndWord | static_cast<uint32_t>(time - time_), 1, out);
    time_ = time;
    out.events.push_back({time_, 0, 2, 0});
}

ShiftRegisterCounter::ShiftRegisterCounter(uint64_t preDelay, uint64_t gate, uint64_t longDelay,
                                           uint32_t bins)
    : distributionRA(std::max<uint32_t>(bins, 1), 0), distributionA(std::max<uint32_t>(bins, 1), 0),
      preDelay_(preDelay), gate_(gate), longDelay_(longDelay) {}

void ShiftRegisterCounter::Add(uint64_t time) {
    times_.push_back(time);
    Drain(false, time);
}

void ShiftRegisterCounter::Finish() {
    Drain(true, 0);
}

// Two pointers per window edge walk forward through the kept pulses; index 0 is the trigger, so
// every edge starts at 1 and a pre-delay of 0 never counts the trigger itself.
void ShiftRegisterCounter::Drain(bool all, uint64_t latest) {
    auto advance = [this](size_t& at, size_t from, uint64_t limit) {
        at = std::max(at, from);
        while (at < times_.size() && times_[at] < limit) {
            ++at;
        }
    };
    while (!times_.empty()) {
        const uint64_t raFrom = times_.front() + preDelay_;
        const uint64_t aFrom = raFrom + gate_ + longDelay_;
        // Pulses come in time order: once one at or past the A window's end is in, the windows
        // of the oldest trigger are complete.
        if (!all && latest < aFrom + gate_) {
            return;
        }
        advance(raBegin_, 1, raFrom);
        advance(raEnd_, raBegin_, raFrom + gate_);
        advance(aBegin_, raEnd_, aFrom);
        advance(aEnd_, aBegin_, aFrom + gate_);
        const uint64_t ra = raEnd_ - raBegin_;
        const uint64_t a = aEnd_ - aBegin_;
        ++triggers;
        realsPlusAccidentals += ra;
        accidentals += a;
        ++distributionRA[std::min<uint64_t>(ra, distributionRA.size() - 1)];
        ++distributionA[std::min<uint64_t>(a, distributionA.size() - 1)];
        times_.pop_front();
        for (size_t* edge : {&raBegin_, &raEnd_, &aBegin_, &aEnd_}) {
            *edge = *edge > 0 ? *edge - 1 : 0;
        }
    }
}

} // namespace internal
} // namespace devsim
