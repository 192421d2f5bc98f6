#pragma once
// The library's lock: re-entrant for its owning thread; and a small one for
// what every connection carries.
#include "jxoPlatform_Sync.h"

// A lock of four bytes, not re-entrant, for short sections that rarely meet
// contention (a connection's cached addresses, its handler).
using TjxoLightLock = jxo::plat::LightLock;

// The library's lock, re-entrant for its owning thread. Every connection
// carries one (and six more once it takes an indexed lock).
class TjxoCriticalSection {
 public:
  TjxoCriticalSection() = default;
  virtual ~TjxoCriticalSection() = default;
  TjxoCriticalSection(const TjxoCriticalSection&) = delete;
  TjxoCriticalSection& operator=(const TjxoCriticalSection&) = delete;

  virtual void Acquire() { FSection.Acquire(); }
  virtual void Release() { FSection.Release(); }
  // Enters without waiting; True when entered.
  bool TryAcquire() { return FSection.TryAcquire(); }

  void Enter() { Acquire(); }
  void Leave() { Release(); }
  // BasicLockable, for std::lock_guard / std::unique_lock.
  void lock() { Acquire(); }
  void unlock() { Release(); }
  bool try_lock() { return TryAcquire(); }

 private:
  jxo::plat::RecursiveLock FSection;
};
