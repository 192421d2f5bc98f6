#pragma once
// A gate for callbacks that another object's thread makes into this one.
// Calls pass through Enter/Leave (or a CallGate::Scope); Close shuts the gate
// and waits for the calls in flight, so that an owner can be destroyed while
// threads it does not own still hold its handlers. A call that closes the gate
// from inside itself (a handler freeing its owner) does not wait for itself.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace jxo::plat {

class CallGate {
 public:
  bool Enter() {
    std::lock_guard g(m_);
    if (!open_) return false;
    ++busy_;
    Inside().push_back(this);
    return true;
  }
  void Leave() {
    auto& in = Inside();
    in.erase(std::find(in.rbegin(), in.rend(), this).base() - 1);
    std::lock_guard g(m_);
    --busy_;
    cv_.notify_all();
  }
  void Close() {
    const auto& in = Inside();
    const int own = int(std::count(in.begin(), in.end(), this));
    std::unique_lock g(m_);
    open_ = false;
    cv_.wait(g, [&] { return busy_ <= own; });
  }

  class Scope {
   public:
    explicit Scope(CallGate& gate) : gate_(gate), ok_(gate.Enter()) {}
    ~Scope() {
      if (ok_) gate_.Leave();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    explicit operator bool() const { return ok_; }

   private:
    CallGate& gate_;
    bool ok_;
  };

 private:
  static std::vector<const CallGate*>& Inside() {
    thread_local std::vector<const CallGate*> inside;
    return inside;
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = true;
  int busy_ = 0;
};

}  // namespace jxo::plat
