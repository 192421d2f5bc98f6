#pragma once
// Locks and events of the runtime.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace jxo::plat {

// Re-entrant for its owning thread.
class RecursiveLock {
 public:
  void Acquire() { m_.lock(); }
  void Release() { m_.unlock(); }
  bool TryAcquire() { return m_.try_lock(); }
  // BasicLockable, so std::lock_guard / std::unique_lock work on it.
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }
  bool try_lock() { return m_.try_lock(); }

 private:
  std::recursive_mutex m_;
};

// One of a fixed set of mutexes, chosen by the object's address: for state of
// objects kept by the thousand (one per connection) that is touched rarely and
// briefly, so that each need not carry a mutex of its own. Hold it for a few
// steps only, and take no other striped mutex while holding it (two objects
// may share one).
std::mutex& StripedMutex(const void* object);

// A signalled/non-signalled flag that threads wait on. Manual-reset events stay
// signalled until Reset; auto-reset events release one waiter and clear.
class Event {
 public:
  explicit Event(bool manualReset = true, bool initialState = false)
      : manual_(manualReset), signalled_(initialState) {}
  void Set();
  void Reset();
  // True when signalled within timeoutMs (negative: wait forever).
  bool WaitFor(int64_t timeoutMs = -1);
  bool IsSet();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool manual_;
  bool signalled_;
};

}  // namespace jxo::plat
