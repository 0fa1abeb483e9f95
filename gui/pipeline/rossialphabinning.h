// The Rossi-alpha binning of the analysis loop: the bin of every pair of a trigger and a later
// event, found without a division, pair by pair or a bin at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// The Rossi-alpha bin of an event at distance d after its trigger: d / step rounded half up,
// found without a division as floor((2d + step) / (2 step)) by one multiplication.
class RossiAlphaBinning {
  public:
    RossiAlphaBinning() = default;
    RossiAlphaBinning(uint32_t step, uint32_t bins);

    // Windows of up to this many events are binned pair by pair, wider ones a bin at a time.
    static constexpr size_t kOneByOne = 64;

    uint32_t Bins() const { return bins_; }
    // Least distance that falls into bin b or later, for b up to Bins().
    uint64_t LowEdge(uint32_t b) const { return lowEdges_[b]; }
    // For d below LowEdge(Bins()).
    uint32_t BinOf(uint64_t d) const { return static_cast<uint32_t>(Quotient(2 * d + step_)); }

    // Where a time stamp falls among the multiples of D = 2 step, so that the bin of a pair
    // needs no multiplication: with X = 2 t_j + D = D Q + R for the event and Y = 2 t_i + step
    // = D P + S for its trigger, X - Y = 2 d + step, whose quotient by D is (Q - P) - [R < S].
    // Times are taken from a base at or before both; the quotients are kept modulo 2^32, which
    // their difference, a bin, never reaches.
    struct Place {
        uint32_t quotient, remainder;
    };
    Place EventPlace(uint64_t sinceBase) const { return PlaceOf(2 * sinceBase + 2 * step_); }
    Place TriggerPlace(uint64_t sinceBase) const { return PlaceOf(2 * sinceBase + step_); }
    // A place as one number, quotient above remainder: the high half of the difference of two
    // is (Q - P) - [R < S], the remainder's borrow taken from the quotient.
    static uint64_t Packed(Place place) { return uint64_t{place.quotient} << 32 | place.remainder; }
    static uint32_t BinBetween(uint64_t trigger, uint64_t event) {
        return static_cast<uint32_t>((event - trigger) >> 32);
    }
    static uint32_t BinBetween(Place trigger, Place event) {
        return BinBetween(Packed(trigger), Packed(event));
    }

    // Counts the events of times [first, end) (at or after t, ascending) into their bins. A
    // crowded window is counted a bin at a time, so that the work per trigger is bounded by
    // the bins however many events share them.
    template <typename TimeAt>
    void Add(TimeAt time, size_t first, size_t end, uint64_t t, uint64_t* counts) const;

  private:
    // floor(x / (2 step)) for x below 2^63.
    uint64_t Quotient(uint64_t x) const {
        const unsigned __int128 product = static_cast<unsigned __int128>(x) * magic_;
        return static_cast<uint64_t>(product >> 64) >> shift_;
    }
    Place PlaceOf(uint64_t x) const {
        const uint64_t quotient = Quotient(x);
        return {static_cast<uint32_t>(quotient), static_cast<uint32_t>(x - quotient * 2 * step_)};
    }

    uint64_t step_ = 1;
    uint32_t bins_ = 0;
    uint64_t magic_ = 0;
    unsigned shift_ = 0; // beyond the 64 bits dropped
    std::vector<uint64_t> lowEdges_;
};

template <typename TimeAt>
void RossiAlphaBinning::Add(TimeAt time, size_t first, size_t end, uint64_t t,
                            uint64_t* counts) const {
    // A few events are binned one by one; from a handful on, the bins are counted whole.
    if (end - first <= kOneByOne) {
        for (size_t j = first; j < end; ++j)
            counts[BinOf(time(j) - t)] += 1;
        return;
    }
    for (size_t j = first; j < end;) {
        const uint32_t bin = BinOf(time(j) - t);
        const uint64_t next = t + lowEdges_[bin + 1];
        // Gallop to the first event of a later bin, then search between the last two steps.
        size_t below = j, above = j + 1;
        for (size_t stride = 1; above < end && time(above) < next; stride *= 2) {
            below = above;
            above = below + stride;
        }
        above = std::min(above, end);
        while (above - below > 1) {
            const size_t middle = below + (above - below) / 2;
            (time(middle) < next ? below : above) = middle;
        }
        counts[bin] += above - j;
        j = above;
    }
}
