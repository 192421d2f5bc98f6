#pragma once
// Locks and events of the runtime.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace jxo::plat {

// A lock of four bytes, not re-entrant, for short sections that rarely meet
// contention: a std::mutex is 40 bytes, paid by every idle connection for
// each one it carries. Waiters sleep on the futex of the state: 0 free,
// 1 held, 2 held with waiters.
class LightLock {
 public:
  void lock() {
    int c = 0;
    if (state_.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
    if (c != 2) c = state_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      state_.wait(2, std::memory_order_relaxed);
      c = state_.exchange(2, std::memory_order_acquire);
    }
  }
  bool try_lock() {
    int c = 0;
    return state_.compare_exchange_strong(c, 1, std::memory_order_acquire);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  std::atomic<int> state_{0};
};

// Re-entrant for its owning thread; 16 bytes where a std::recursive_mutex
// takes 40, as every connection carries one for its writes.
class RecursiveLock {
 public:
  void Acquire() { lock(); }
  void Release() { unlock(); }
  bool TryAcquire() { return try_lock(); }
  // BasicLockable, so std::lock_guard / std::unique_lock work on it.
  void lock() {
    if (Owned()) return void(++depth_);
    lock_.lock();
    Own();
  }
  void unlock() {
    if (--depth_ != 0) return;
    owner_.store(0, std::memory_order_relaxed);
    lock_.unlock();
  }
  bool try_lock() {
    if (Owned()) return ++depth_, true;
    if (!lock_.try_lock()) return false;
    Own();
    return true;
  }

 private:
  // Only this thread ever stores its own tag, so a relaxed read that sees it
  // means this thread holds the lock.
  static uintptr_t Me() {
    static thread_local char tag;
    return reinterpret_cast<uintptr_t>(&tag);
  }
  bool Owned() const { return owner_.load(std::memory_order_relaxed) == Me(); }
  void Own() {
    owner_.store(Me(), std::memory_order_relaxed);
    depth_ = 1;
  }

  LightLock lock_;
  uint32_t depth_ = 0;  // the owner's only
  std::atomic<uintptr_t> owner_{0};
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
