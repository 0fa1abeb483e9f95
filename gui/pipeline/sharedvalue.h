// A single value that one thread writes while another reads it: an atomic that still copies
// with the record holding it. Relaxed order: readers need the value itself, nothing it guards.
#pragma once

#include <atomic>

template <typename T> class SharedValue {
  public:
    SharedValue(T initial = T{}) : value(initial) {}
    SharedValue(const SharedValue& other) : value(other.load()) {}
    SharedValue& operator=(const SharedValue& other) {
        store(other.load());
        return *this;
    }
    SharedValue& operator=(T newValue) {
        store(newValue);
        return *this;
    }
    operator T() const { return load(); }
    T load() const { return value.load(std::memory_order_relaxed); }
    void store(T newValue) { value.store(newValue, std::memory_order_relaxed); }

  private:
    std::atomic<T> value;
};
