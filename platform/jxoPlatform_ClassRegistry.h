#pragma once
// Classes registered by name, so that a name read at run time makes an object.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jxoPlatform_StringList.h"

namespace jxo::plat {

template <class Base>
class ClassRegistry {
 public:
  using Factory = std::function<std::unique_ptr<Base>()>;
  static ClassRegistry& Instance() {
    static ClassRegistry r;
    return r;
  }
  // A second registration of a name replaces the first.
  void Register(const std::string& name, Factory f) {
    std::lock_guard g(m_);
    for (auto& e : entries_)
      if (SameText(e.first, name)) {
        e.second = std::move(f);
        return;
      }
    entries_.emplace_back(name, std::move(f));
  }
  void Unregister(const std::string& name) {
    std::lock_guard g(m_);
    std::erase_if(entries_, [&](auto& e) { return SameText(e.first, name); });
  }
  bool IsRegistered(const std::string& name) {
    std::lock_guard g(m_);
    for (auto& e : entries_)
      if (SameText(e.first, name)) return true;
    return false;
  }
  // A new object of the named class (case-insensitive), or null.
  std::unique_ptr<Base> Create(const std::string& name) {
    Factory f;
    {
      std::lock_guard g(m_);
      for (auto& e : entries_)
        if (SameText(e.first, name)) f = e.second;
    }
    return f ? f() : nullptr;
  }
  std::vector<std::string> Names() {
    std::lock_guard g(m_);
    std::vector<std::string> out;
    for (auto& e : entries_) out.push_back(e.first);
    return out;
  }

 private:
  std::mutex m_;
  std::vector<std::pair<std::string, Factory>> entries_;
};

}  // namespace jxo::plat
