#pragma once
// Lines a component reports from whatever thread it reports them on, with
// waits that give up at a deadline so a missing event fails instead of hanging.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace jxo::test {

class EventLog {
 public:
  void Add(std::string aLine) {
    std::lock_guard g(m_);
    lines_.push_back(std::move(aLine));
    cv_.notify_all();
  }

  // Lines starting with aPrefix.
  size_t Count(const std::string& aPrefix) const {
    std::lock_guard g(m_);
    return CountLocked(aPrefix);
  }

  // True once at least aCount lines start with aPrefix; false at the deadline.
  bool WaitFor(const std::string& aPrefix, size_t aCount = 1, int aTimeoutMs = 10000) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(aTimeoutMs), [&] { return CountLocked(aPrefix) >= aCount; });
  }

  // True once at least aCount lines of any kind were added; false at the deadline.
  bool WaitCount(size_t aCount, int aTimeoutMs = 10000) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(aTimeoutMs), [&] { return lines_.size() >= aCount; });
  }

  // The first line starting with aPrefix, or empty.
  std::string Find(const std::string& aPrefix) const {
    std::lock_guard g(m_);
    for (auto& l : lines_)
      if (l.starts_with(aPrefix)) return l;
    return {};
  }

  std::vector<std::string> Lines() const {
    std::lock_guard g(m_);
    return lines_;
  }

  // Every line, newline-terminated, for failure messages.
  std::string All() const {
    std::lock_guard g(m_);
    std::string s;
    for (auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  size_t CountLocked(const std::string& aPrefix) const {
    size_t n = 0;
    for (auto& l : lines_) n += l.starts_with(aPrefix);
    return n;
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace jxo::test
