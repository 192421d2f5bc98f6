/*
 * Provides 256 shared mutexes picked by object address, and an event that is a flag guarded by a
 * mutex, with a condition variable for its waiters.
 */
#include "jxoPlatform_Sync.h"

#include <chrono>

namespace jxo::plat {

namespace {
// The alignment keeps neighbouring mutexes off a common 64-byte block.
struct alignas(64) Stripe {
  std::mutex m;
};
Stripe gStripes[256];
}  // namespace

std::mutex& StripedMutex(const void* object) {
  // Fibonacci hashing spreads neighbouring heap blocks over the stripes.
  const uint64_t h = uint64_t(reinterpret_cast<uintptr_t>(object)) * 0x9E3779B97F4A7C15ull;
  // The top 8 bits give an index from 0 to 255.
  return gStripes[h >> 56].m;
}

void Event::Set() {
  {
    std::lock_guard g(m_);
    signalled_ = true;
  }
  if (manual_)
    cv_.notify_all();
  else
    cv_.notify_one();
}

void Event::Reset() {
  std::lock_guard g(m_);
  signalled_ = false;
}

bool Event::IsSet() {
  std::lock_guard g(m_);
  return signalled_;
}

bool Event::WaitFor(int64_t timeoutMs) {
  std::unique_lock g(m_);
  auto ready = [this] { return signalled_; };
  bool ok;
  if (timeoutMs < 0) {
    cv_.wait(g, ready);
    ok = true;
  } else {
    ok = cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), ready);
  }
  // Cleared under the same lock, so one Set releases one waiter.
  if (ok && !manual_) signalled_ = false;
  return ok;
}

}  // namespace jxo::plat
