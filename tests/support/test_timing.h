#pragma once
// Bounds on how long a step may take, for tests that prove something never
// waits for a time-out. Sanitizer builds run several times slower (thread
// start and end above all), so they get more room; the plain build keeps the
// bound the behaviour promises.
#include <chrono>
#include <functional>
#include <thread>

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

// Polls until done() holds; false when it still does not at the deadline.
inline bool WaitUntil(const std::function<bool()>& done, int aTimeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace jxo::test
