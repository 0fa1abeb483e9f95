// One pulse or marker of the time-ordered event stream, and its packed form in the events ring.
#pragma once

#include "largebuffer.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

struct Event {
    uint64_t timestamp; // ticks of 10 ns since the start of the measurement or file
    uint16_t channel;   // 1-based input; 0 in end-of-run markers; error value in error events
    uint16_t flags;     // EventFlag bits; 0 for a plain pulse
};

enum EventFlag : uint16_t {
    kEventDeviceError = 0x1,
    kEventEndOfData = 0x2,
    kEventEndOfRun = 0x4,
};

inline void ClearEvent(Event& event) {
    event.timestamp = 0;
    event.channel = 0;
    event.flags = 0;
}

inline bool operator==(const Event& a, const Event& b) {
    return a.timestamp == b.timestamp && a.channel == b.channel && a.flags == b.flags;
}

// Leaves the elements a vector grows by uninitialized, for storage that is written whole right
// after it grows (the events taken from the ring, their times), so that growing costs no pass.
// Storage of megabytes comes in huge pages where the system gives them (AllocateLargeBuffer).
template <typename T> struct UninitializedAllocator : std::allocator<T> {
    template <typename U> struct rebind { using other = UninitializedAllocator<U>; };
    UninitializedAllocator() = default;
    template <typename U> UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
        if (n * sizeof(T) < kLargeBufferBytes)
            return std::allocator<T>::allocate(n);
        return reinterpret_cast<T*>(AllocateLargeBuffer(n * sizeof(T)).release());
    }
    void deallocate(T* p, size_t n) noexcept {
        if (n * sizeof(T) < kLargeBufferBytes)
            std::allocator<T>::deallocate(p, n);
        else
            LargeBufferFree()(reinterpret_cast<uint8_t*>(p));
    }
    template <typename U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <typename U, typename... Args> void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// The events the analysis has taken and not yet finished with.
using PendingEvents = std::vector<Event, UninitializedAllocator<Event>>;

// 12 bytes, no padding, little-endian: channel, timestamp, flags.
struct PackedEvent {
    uint8_t bytes[12];
};
static_assert(sizeof(PackedEvent) == 12);
inline constexpr uint32_t kPackedEventSize = sizeof(PackedEvent);

inline void PackEvent(const Event& event, uint8_t* out) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &event.channel, 2);
        std::memcpy(out + 2, &event.timestamp, 8);
        std::memcpy(out + 10, &event.flags, 2);
        return;
    }
    const uint16_t channel = event.channel;
    const uint64_t timestamp = event.timestamp;
    const uint16_t flags = event.flags;
    for (int i = 0; i < 2; ++i)
        out[i] = static_cast<uint8_t>(channel >> (8 * i));
    for (int i = 0; i < 8; ++i)
        out[2 + i] = static_cast<uint8_t>(timestamp >> (8 * i));
    for (int i = 0; i < 2; ++i)
        out[10 + i] = static_cast<uint8_t>(flags >> (8 * i));
}

inline Event UnpackEvent(const uint8_t* in) {
    Event event;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&event.channel, in, 2);
        std::memcpy(&event.timestamp, in + 2, 8);
        std::memcpy(&event.flags, in + 10, 2);
        return event;
    }
    event.channel = static_cast<uint16_t>(in[0] | (in[1] << 8));
    uint64_t timestamp = 0;
    for (int i = 7; i >= 0; --i)
        timestamp = (timestamp << 8) | in[2 + i];
    event.timestamp = timestamp;
    event.flags = static_cast<uint16_t>(in[10] | (in[11] << 8));
    return event;
}
