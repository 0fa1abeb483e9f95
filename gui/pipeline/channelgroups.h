// How the input channels fall into groups: runs of `groupSize` channels from channel 1, a group
// size of 0 counting as 1. The reader, the analysis, the raw data files and the window's reading
// of a file header all take a channel's group from here.
#pragma once

#include <cstdint>

class ChannelGroups {
  public:
    constexpr explicit ChannelGroups(uint32_t groupSize) : size_(groupSize == 0 ? 1 : groupSize) {}

    // Channels per group, never 0.
    constexpr uint32_t Size() const { return size_; }
    // The 0-based group of a pulse of the 1-based `channel`. Channel 0 (end-of-run markers)
    // wraps as 16 bits and so lies beyond every group.
    constexpr uint32_t Of(uint16_t channel) const {
        return static_cast<uint16_t>(channel - 1) / size_;
    }
    // Whole groups among `channels` channels.
    constexpr uint32_t Among(uint32_t channels) const { return channels / size_; }

  private:
    uint32_t size_;
};
