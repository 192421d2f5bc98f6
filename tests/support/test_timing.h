#pragma once
// Bounds on how long a step may take, for tests that prove something never
// waits for a time-out. Sanitizer builds run several times slower (thread
// start and end above all), so they get more room; the plain build keeps the
// bound the behaviour promises.

namespace jxo::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSlowFactor = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr int kSlowFactor = 4;
#else
inline constexpr int kSlowFactor = 1;
#endif
#else
inline constexpr int kSlowFactor = 1;
#endif

inline constexpr bool kSanitized = kSlowFactor > 1;

}  // namespace jxo::test
