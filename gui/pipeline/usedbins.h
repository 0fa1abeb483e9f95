// The part of a histogram that a run can have filled. The histograms are laid out in blocks of
// equal size, one per group, and a run fills the first few bins of the first few blocks, far
// fewer than the histogram holds. Every bin outside the used part holds zero, so that a run's
// end clears and copies the used part alone, whatever the histogram's size.
//
// A histogram whose filler also names each bin as it leaves zero (Touch) is cleared and copied
// bin by bin while those bins are few: a run of a few time intervals spread over the whole range
// touches a handful of bins, not the thousands up to its farthest one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

class UsedBins {
  public:
    explicit UsedBins(size_t blockSize) : blockSize_(blockSize) {}

    // Takes in the first `bins` bins of each of the first `blocks` blocks. Called by the code
    // that fills the histogram, by the time it has filled them.
    void Reach(size_t bins, size_t blocks) {
        bins_ = std::max(bins_, std::min(bins, blockSize_));
        blocks_ = std::max(blocks_, blocks);
    }
    // Names a bin that has left zero; the bin must also lie within what Reach takes in. Past
    // kMostTouched bins, the blocks' used bins are cleared and copied whole instead.
    void Touch(size_t bin) {
        if (touched_.size() < kMostTouched)
            touched_.push_back(static_cast<uint32_t>(bin));
        else
            bySpan_ = true;
    }
    // Nothing is in use: every bin holds zero.
    void Forget() {
        bins_ = blocks_ = 0;
        touched_.clear();
        bySpan_ = false;
    }
    bool Empty() const { return bins_ == 0 || blocks_ == 0; }
    // Whether every bin of `other`'s part lies within this part; a part of single bins is not
    // compared, and covers only an empty one.
    bool Covers(const UsedBins& other) const {
        return other.Empty() || (!ByBin() && bins_ >= other.bins_ && blocks_ >= other.blocks_);
    }

    // Zeroes the used part of `histogram`.
    template <typename T> void Zero(std::vector<T>& histogram) const {
        ForEachStretch(histogram.size(), [&histogram](size_t begin, size_t length) {
            std::fill_n(histogram.begin() + static_cast<std::ptrdiff_t>(begin), length, T{});
        });
    }
    // Copies the used part of `from` into the same bins of `to`, which is sized (with zeros)
    // to `from` first when its size differs.
    template <typename T> void CopyPart(const std::vector<T>& from, std::vector<T>& to) const {
        if (to.size() != from.size())
            to.assign(from.size(), T{});
        ForEachStretch(from.size(), [&](size_t begin, size_t length) {
            const auto first = from.begin() + static_cast<std::ptrdiff_t>(begin);
            std::copy_n(first, length, to.begin() + static_cast<std::ptrdiff_t>(begin));
        });
    }

  private:
    static constexpr size_t kMostTouched = 1024;

    // Bin by bin: the filler named every bin it filled, and they are few.
    bool ByBin() const { return !touched_.empty() && !bySpan_; }

    // Calls visit(begin, length) for the used bins within `size` entries: each touched bin, or
    // the used bins of each used block.
    template <typename Visit> void ForEachStretch(size_t size, Visit visit) const {
        if (Empty())
            return;
        if (ByBin()) {
            for (const uint32_t bin : touched_)
                if (bin < size)
                    visit(bin, 1);
            return;
        }
        for (size_t block = 0; block < blocks_; ++block) {
            const size_t begin = block * blockSize_;
            if (begin >= size)
                return;
            visit(begin, std::min(bins_, size - begin));
        }
    }

    size_t blockSize_;
    size_t bins_ = 0;
    size_t blocks_ = 0;
    std::vector<uint32_t> touched_;
    bool bySpan_ = false;
};
