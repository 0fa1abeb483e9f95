// Time bounds of the tests that are the point of a test (a quit is noticed, a device loss is
// noticed): a generous multiple of the design's own period, longer where the sanitizers slow
// every step down. A bound must hold on a machine whose other cores are fully busy.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr int kSanitizerSlowdown = 4;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

// `ms` scaled for the build at hand.
constexpr int ScaledMs(int ms) {
    return ms * kSanitizerSlowdown;
}
