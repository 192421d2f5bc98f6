#pragma once
// Text that most objects leave empty (a connection's last error, its last
// subscription): one pointer until first set, the string on the heap after.
// It reads as a const std::string& and is written like one. The heap string,
// once made, stays for the object's life, so a reference taken to it stays
// valid across later writes, as a std::string's does (handlers up the stack
// hold such references while a nested one rewrites the text). Like a
// std::string it is no safer against a write from another thread.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

class TjxoLeanString {
 public:
  TjxoLeanString() = default;
  TjxoLeanString(const TjxoLeanString& aOther) { Assign(aOther.str()); }
  TjxoLeanString& operator=(const TjxoLeanString& aOther) {
    if (this != &aOther) Assign(aOther.str());
    return *this;
  }
  TjxoLeanString(TjxoLeanString&&) noexcept = default;
  TjxoLeanString& operator=(TjxoLeanString&& aOther) noexcept {
    if (!FText)
      FText = std::move(aOther.FText);
    else if (aOther.FText && this != &aOther)
      *FText = std::move(*aOther.FText);
    else if (!aOther.FText)
      FText->clear();
    return *this;
  }
  TjxoLeanString& operator=(std::string&& aText) {
    if (FText)
      *FText = std::move(aText);
    else if (!aText.empty())
      FText = std::make_unique<std::string>(std::move(aText));
    return *this;
  }
  TjxoLeanString& operator=(const std::string& aText) { return Assign(aText); }
  TjxoLeanString& operator=(std::string_view aText) { return Assign(aText); }
  TjxoLeanString& operator=(const char* aText) { return Assign(aText); }
  TjxoLeanString& operator+=(std::string_view aText) {
    if (!aText.empty()) Mutable().append(aText);
    return *this;
  }

  const std::string& str() const { return FText ? *FText : Empty(); }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }
  bool empty() const { return !FText || FText->empty(); }
  size_t size() const { return FText ? FText->size() : 0; }
  size_t capacity() const { return FText ? FText->capacity() : 0; }
  const char* c_str() const { return str().c_str(); }
  void clear() {
    if (FText) FText->clear();
  }
  // The string itself, made when there is none (for appends, swaps and
  // in-place edits).
  std::string& Mutable() {
    if (!FText) FText = std::make_unique<std::string>();
    return *FText;
  }

  friend bool operator==(const TjxoLeanString& a, std::string_view b) { return std::string_view(a.str()) == b; }
  friend std::string operator+(const TjxoLeanString& a, std::string_view b) { return std::string(a.str()).append(b); }
  friend std::string operator+(std::string_view a, const TjxoLeanString& b) { return std::string(a).append(b.str()); }

 private:
  TjxoLeanString& Assign(std::string_view aText) {
    if (FText)
      FText->assign(aText);
    else if (!aText.empty())
      FText = std::make_unique<std::string>(aText);
    return *this;
  }
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }

  std::unique_ptr<std::string> FText;
};
