// Run end times of a PTR-32 file analysis, shared by the reader and the analysis threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

// The end times of the runs read so far, handed from the reader thread to the analysis thread.
// Entry k is the end of the k-th run read (the k-th end-of-run marker). Every access holds the
// lock, so the reader may append while the analysis looks up; nothing is handed out by
// reference.
class RunEndTable {
  public:
    void Clear();
    // Records the end time of the next run; returns its index.
    uint32_t Append(uint64_t endTime);
    // The end time of `run` once known.
    std::optional<uint64_t> EndTime(uint32_t run) const;
    uint32_t Size() const;

  private:
    mutable std::mutex mutex_;
    std::vector<uint64_t> endTimes_;
};
