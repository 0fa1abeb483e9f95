/*
 * Implements a one-slot semaphore with a mutex-guarded flag and a condition variable: Release sets
 * the flag and wakes one waiter, and each acquire waits for the flag and clears it.
 */
#include "binarysemaphore.h"

void BinarySemaphore::Release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        count_ = true;
    }
    released_.notify_one();
}

void BinarySemaphore::Acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate wait also takes a release that came before the wait began.
    released_.wait(lock, [this] { return count_; });
    count_ = false;
}

bool BinarySemaphore::TryAcquireFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!released_.wait_for(lock, timeout, [this] { return count_; }))
        return false;
    count_ = false;
    return true;
}

void BinarySemaphore::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ = false;
}
