#pragma once
// The library's lock: re-entrant for its owning thread; and a small one for
// what every connection carries.
#include <atomic>

#include "jxoPlatform_Sync.h"
#include "jxoPlatform_Thread.h"

// A lock of four bytes, not re-entrant, for short sections that rarely meet
// contention (a connection's cached addresses, its handler): a std::mutex is
// 40 bytes, paid by every idle connection for each one it has. Waiters sleep
// on the futex of the state: 0 free, 1 held, 2 held with waiters.
class TjxoLightLock {
 public:
  void lock() {
    int c = 0;
    if (FState.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
    if (c != 2) c = FState.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      FState.wait(2, std::memory_order_relaxed);
      c = FState.exchange(2, std::memory_order_acquire);
    }
  }
  bool try_lock() {
    int c = 0;
    return FState.compare_exchange_strong(c, 1, std::memory_order_acquire);
  }
  void unlock() {
    if (FState.exchange(0, std::memory_order_release) == 2) FState.notify_one();
  }

 private:
  std::atomic<int> FState{0};
};

// The library's re-entrant lock. Every connection carries one (and six more
// once it takes an indexed lock), so it is a light lock with an owner and a
// depth, 24 bytes, where a re-entrant mutex would take 48.
class TjxoCriticalSection {
 public:
  TjxoCriticalSection() = default;
  virtual ~TjxoCriticalSection() = default;
  TjxoCriticalSection(const TjxoCriticalSection&) = delete;
  TjxoCriticalSection& operator=(const TjxoCriticalSection&) = delete;

  virtual void Acquire();
  virtual void Release();
  // Enters without waiting; True when entered.
  bool TryAcquire();

  void Enter() { Acquire(); }
  void Leave() { Release(); }
  // BasicLockable, for std::lock_guard / std::unique_lock.
  void lock() { Acquire(); }
  void unlock() { Release(); }
  bool try_lock() { return TryAcquire(); }

 private:
  TjxoLightLock FLock;
  int FDepth = 0;  // the owner's entries; only the owner touches it
  // Read without the lock: a thread finds its own id here only while it owns it.
  std::atomic<jxo::plat::ThreadId> FOwner{0};
};
