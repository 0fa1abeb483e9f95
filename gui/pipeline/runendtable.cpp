/*
 * Each call takes the one mutex, so the reader thread can append run ends while the analysis
 * thread looks them up by index.
 */
#include "runendtable.h"

void RunEndTable::Clear() {
    std::lock_guard lock(mutex_);
    endTimes_.clear();
}

uint32_t RunEndTable::Append(uint64_t endTime) {
    std::lock_guard lock(mutex_);
    endTimes_.push_back(endTime);
    // The new entry's index is the size minus one, so the first end appended is run 0.
    return static_cast<uint32_t>(endTimes_.size() - 1);
}

std::optional<uint64_t> RunEndTable::EndTime(uint32_t run) const {
    std::lock_guard lock(mutex_);
    if (run >= endTimes_.size())
        return std::nullopt;
    return endTimes_[run];
}

uint32_t RunEndTable::Size() const {
    std::lock_guard lock(mutex_);
    return static_cast<uint32_t>(endTimes_.size());
}
