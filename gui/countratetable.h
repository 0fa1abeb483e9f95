// The pulse counts of the latest completed run, per channel or channel group: copied in by the
// analysis loops at each run end and by the reader's decoder while no analysis runs.
#pragma once

#include <array>
#include <cstdint>

class CountRateTable {
  public:
    // Zeroes the counts.
    void Init();

    std::array<uint64_t, 8> counts{};
};
