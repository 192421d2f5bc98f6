#pragma once
// Components and persistent option objects. Ownership is expressed with
// std::unique_ptr members; a component only remembers its owner and carries
// the state flags (loading, designing, destroying) that units test.
#include <atomic>
#include <cstdint>
#include <string>
#include <typeinfo>

namespace jxo::plat {

// An object whose settings can be copied from another one (options groups).
class Persistent {
 public:
  virtual ~Persistent() = default;
  // The root refuses every source: ConvertError "Cannot assign a <source> to a <this>".
  virtual void Assign(const Persistent& source);

 protected:
  Persistent() = default;
  Persistent(const Persistent&) = default;
  Persistent& operator=(const Persistent&) = default;
  [[noreturn]] void AssignError(const Persistent& source) const;
};

// An option group's Assign as its copy: a source of this class (or one
// derived from it) is copied by the defaulted copy assignment, so no field
// can be missed; any other source goes to Fallback's Assign (the root's
// refuses it, a base group's takes its own part).
#define JXO_ASSIGN_AS_COPY(Class, Fallback)                 \
  void Class::Assign(const jxo::plat::Persistent& Source) { \
    if (auto* s = dynamic_cast<const Class*>(&Source))      \
      *this = *s;                                           \
    else                                                    \
      Fallback::Assign(Source);                             \
  }
#define JXO_ASSIGN_COPY(Class) JXO_ASSIGN_AS_COPY(Class, jxo::plat::Persistent)

// Frames the Assign of a group that copies only some of its fields: `s` is
// the source as this class; a source of another class goes to the default
// assignment.
#define JXO_ASSIGN_BEGIN(Class)                             \
  void Class::Assign(const jxo::plat::Persistent& Source) { \
    auto* s = dynamic_cast<const Class*>(&Source);          \
    if (!s) return jxo::plat::Persistent::Assign(Source);
#define JXO_ASSIGN_END }

// The readable name of an object's dynamic class (for messages).
std::string ClassNameOf(const std::type_info& type);

enum ComponentStateFlag : uint32_t { csLoading = 1, csDesigning = 2, csDestroying = 4 };

class Component {
 public:
  explicit Component(Component* owner = nullptr) : owner_(owner) {}
  virtual ~Component() = default;
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  Component* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }

  uint32_t ComponentState() const { return state_.load(); }
  bool InState(ComponentStateFlag flag) const { return (state_.load() & flag) != 0; }
  // Loading brackets (a form restoring its components' settings).
  void BeginLoading() { state_.fetch_or(csLoading); }
  virtual void Loaded() { state_.fetch_and(~uint32_t(csLoading)); }
  // The most-derived destructor calls this first, so that threads still
  // calling in can see that the component is going.
  void Destroying() { state_.fetch_or(csDestroying); }

 private:
  Component* owner_;
  std::string name_;
  std::atomic<uint32_t> state_{0};
};

}  // namespace jxo::plat
