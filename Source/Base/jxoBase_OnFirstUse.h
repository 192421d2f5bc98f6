#pragma once
// An object made the first time it is asked for, from any thread, and owned
// from then on: state that most connections never touch costs them one
// pointer instead of the whole object.
#include <atomic>
#include <memory>
#include <utility>

template <class T>
class TjxoOnFirstUse {
 public:
  TjxoOnFirstUse() = default;
  ~TjxoOnFirstUse() { delete FObject.load(std::memory_order_relaxed); }
  TjxoOnFirstUse(const TjxoOnFirstUse&) = delete;
  TjxoOnFirstUse& operator=(const TjxoOnFirstUse&) = delete;

  // Null until made.
  T* Peek() const { return FObject.load(std::memory_order_acquire); }
  T& Get() {
    return Get([] { return std::make_unique<T>(); });
  }
  // aMake returns a std::unique_ptr to the new object; when two threads race,
  // one object wins and the other is dropped.
  template <class Make>
  T& Get(Make&& aMake) {
    if (T* p = Peek()) return *p;
    std::unique_ptr<T> made = std::forward<Make>(aMake)();
    T* expected = nullptr;
    if (FObject.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
    return *expected;
  }
  // Replaces the object; only where no other thread can still use the old one.
  void Reset(std::unique_ptr<T> aObject = nullptr) {
    delete FObject.exchange(aObject.release(), std::memory_order_acq_rel);
  }

 private:
  std::atomic<T*> FObject{nullptr};
};
