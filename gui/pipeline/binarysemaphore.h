// A counting semaphore whose count never exceeds 1: a release that finds it at 1 is lost,
// harmlessly (std::binary_semaphore leaves that case undefined).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class BinarySemaphore {
  public:
    void Release();
    void Acquire();
    // False when the time ran out before a release came.
    bool TryAcquireFor(std::chrono::milliseconds timeout);
    // Back to count 0, for a new measurement.
    void Reset();

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool count_ = false;
};
