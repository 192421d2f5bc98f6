#pragma once
// The library's JSON document: a tolerant reader, a compact writer (no blanks,
// members in the order added) and member access by name and by index.
//
// Text model of a document:
// - Names and string values are held decoded, as plain UTF-8: the reader undoes
//   escape sequences, and the writer escapes every name and string it writes.
//   So callers hand plain text to AddPair and never pre-escaped text; a string
//   that begins with "{" or "[" is still written as a string (AddObject and
//   AddArray are the way to embed JSON).
// - A number that was read keeps its exact text (sign, leading zeros, exponent).
// - The reader is tolerant: "#" comments to the end of the line, a missing comma
//   between members, a comma before the closing bracket, upper-case literals.
//   It stops at the first thing it cannot read (also past jxoJSONMaxDepth levels
//   of nesting) and keeps what it stored before that point.
//
// Documents are shared (std::shared_ptr) and die with their last reference. A
// document is used by one thread at a time; only the global document list is
// shared between threads.
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

enum TjxoJSONtype {
  jxoJSONUndefined = 0,
  jxoJSONObject = 1,
  jxoJSONList = 2,
  jxoJSONString = 3,
  jxoJSONNumber = 4,
  jxoJSONBoolean = 5,
  jxoJSONNull = 6
};

// A member's stored value. Everything the reader stores is a string.
using TjxoJSONValue = std::variant<std::monostate, std::string, int32_t, int64_t, double, bool>;

// Nesting deeper than this stops the reader as malformed input does.
constexpr int jxoJSONMaxDepth = 256;

// The value as text; a double in the general format (15 significant digits,
// "." as separator, "E" notation for very large or small magnitudes).
std::string jxoJSONValueToText(const TjxoJSONValue& aValue);
std::string jxoJSONFloatToText(double aValue);
// Appends aText as a JSON string with its quotes. Escaped: quote, backslash and
// control characters; with aEscapeAll also "/" and every non-ASCII character
// (as \uXXXX of its UTF-16 code units).
void jxoJSONAppendQuoted(std::string& aOut, std::string_view aText, bool aEscapeAll);

class IjxoJSON;

// One member of a document, or one element of an array.
class IjxoObjectJSON {
 public:
  virtual ~IjxoObjectJSON() = default;

  // The nested document of an object or list member, created on first use; the
  // kind becomes jxoJSONObject unless it is jxoJSONList.
  virtual std::shared_ptr<IjxoJSON> GetJSONObject() = 0;
  virtual TjxoJSONtype GetJSONType() const = 0;
  virtual void SetJSONObject(std::shared_ptr<IjxoJSON> aValue) = 0;
  virtual void SetJSONType(TjxoJSONtype aValue) = 0;
  // These four go to the nested document (created on demand).
  virtual std::shared_ptr<IjxoObjectJSON> GetNode(std::string_view aName) = 0;
  virtual void SetNode(std::string_view aName, std::shared_ptr<IjxoObjectJSON> aValue) = 0;
  virtual std::shared_ptr<IjxoObjectJSON> GetItem(int32_t aIndex) = 0;
  virtual void SetItem(int32_t aIndex, std::shared_ptr<IjxoObjectJSON> aValue) = 0;
  // Object: the nested document's text; list: the same, written as an array;
  // otherwise the stored value.
  virtual TjxoJSONValue GetValue() = 0;
  virtual void SetValue(const TjxoJSONValue& aValue) = 0;
  // Members of the nested document; 0 when there is none (none is created).
  virtual int32_t GetCount() const = 0;
  virtual const std::string& GetName() const = 0;
  virtual void SetName(std::string_view aValue) = 0;
  // Drops the nested document; kind, name and value stay.
  virtual void Clear() = 0;
  // Appends the member's JSON: the value alone (array element) or "name":value.
  // Appends nothing for jxoJSONUndefined.
  virtual void WriteJSON(std::string& aOut, bool aValueOnly, bool aEscapeAll) = 0;

  // Conveniences over GetValue.
  std::string AsString();  // the value as text (a string decoded)
  int64_t AsInt64(int64_t aDefault = 0);
  double AsDouble(double aDefault = 0);
  bool AsBoolean(bool aDefault = false);
};

// One document.
class IjxoJSON {
 public:
  virtual ~IjxoJSON() = default;

  virtual int32_t GetCount() const = 0;
  // The first member with exactly that name, or null.
  virtual std::shared_ptr<IjxoObjectJSON> GetNode(std::string_view aName) = 0;
  // Puts aValue in place of the first member with that name; nothing when none.
  virtual void SetNode(std::string_view aName, std::shared_ptr<IjxoObjectJSON> aValue) = 0;
  // The member at that index, null when not below Count; a negative index
  // raises jxo::plat::ListError.
  virtual std::shared_ptr<IjxoObjectJSON> GetItem(int32_t aIndex) = 0;
  virtual void SetItem(int32_t aIndex, std::shared_ptr<IjxoObjectJSON> aValue) = 0;
  virtual bool GetIsArray() const = 0;
  virtual void SetIsArray(bool aValue) = 0;
  // When set, the writer also escapes "/" and every non-ASCII character.
  virtual bool GetEscapeStrings() const = 0;
  virtual void SetEscapeStrings(bool aValue) = 0;

  // Adding: when a member of that name exists only its value is replaced (its
  // kind stays) and it is returned; otherwise a new member is appended.
  virtual std::shared_ptr<IjxoObjectJSON> AddPair(std::string_view aName, std::string_view aValue) = 0;
  virtual std::shared_ptr<IjxoObjectJSON> AddPair(std::string_view aName, int32_t aValue) = 0;
  virtual std::shared_ptr<IjxoObjectJSON> AddPair(std::string_view aName, int64_t aValue) = 0;
  virtual std::shared_ptr<IjxoObjectJSON> AddPair(std::string_view aName, double aValue) = 0;
  virtual std::shared_ptr<IjxoObjectJSON> AddPair(std::string_view aName, bool aValue) = 0;
  // A null member.
  virtual std::shared_ptr<IjxoObjectJSON> AddPair(std::string_view aName) = 0;
  // An object or list member whose nested document reads aJSON.
  virtual std::shared_ptr<IjxoObjectJSON> AddObject(std::string_view aName, std::string_view aJSON) = 0;
  virtual std::shared_ptr<IjxoObjectJSON> AddArray(std::string_view aName, std::string_view aJSON) = 0;

  // Keep literals and std::string off the bool overload.
  std::shared_ptr<IjxoObjectJSON> AddPair(std::string_view aName, const char* aValue) {
    return AddPair(aName, std::string_view(aValue));
  }
  std::shared_ptr<IjxoObjectJSON> AddPair(std::string_view aName, const std::string& aValue) {
    return AddPair(aName, std::string_view(aValue));
  }
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, int32_t> && !std::same_as<T, int64_t>)
  std::shared_ptr<IjxoObjectJSON> AddPair(std::string_view aName, T aValue) {
    return AddPair(aName, static_cast<int64_t>(aValue));
  }

  virtual void Clear() = 0;
  // Replaces the content with what aText holds. Never raises; true when the
  // whole object or array was read (on false the members read so far stay).
  virtual bool Read(std::string_view aText) = 0;
  virtual std::string GetText() = 0;
  // Appends the document's JSON; aEscapeAll as EscapeStrings.
  virtual void WriteJSON(std::string& aOut, bool aEscapeAll) = 0;
  // Appends the members alone, separated by commas.
  virtual void WriteMembers(std::string& aOut, bool aValueOnly, bool aEscapeAll) = 0;
};

using TjxoObjectJSONList = std::vector<std::shared_ptr<IjxoObjectJSON>>;

class TjxoObjectJSON final : public IjxoObjectJSON {
 public:
  TjxoObjectJSON() = default;
  TjxoObjectJSON(std::string aName, TjxoJSONtype aType, TjxoJSONValue aValue)
      : FName(std::move(aName)), FValue(std::move(aValue)), FJSONType(aType) {}
  TjxoObjectJSON(const TjxoObjectJSON&) = delete;
  TjxoObjectJSON& operator=(const TjxoObjectJSON&) = delete;

  std::shared_ptr<IjxoJSON> GetJSONObject() override;
  TjxoJSONtype GetJSONType() const override { return FJSONType; }
  void SetJSONObject(std::shared_ptr<IjxoJSON> aValue) override { FJSONObject = std::move(aValue); }
  void SetJSONType(TjxoJSONtype aValue) override { FJSONType = aValue; }
  std::shared_ptr<IjxoObjectJSON> GetNode(std::string_view aName) override;
  void SetNode(std::string_view aName, std::shared_ptr<IjxoObjectJSON> aValue) override;
  std::shared_ptr<IjxoObjectJSON> GetItem(int32_t aIndex) override;
  void SetItem(int32_t aIndex, std::shared_ptr<IjxoObjectJSON> aValue) override;
  TjxoJSONValue GetValue() override;
  void SetValue(const TjxoJSONValue& aValue) override { FValue = aValue; }
  int32_t GetCount() const override;
  const std::string& GetName() const override { return FName; }
  void SetName(std::string_view aValue) override { FName.assign(aValue); }
  void Clear() override { FJSONObject.reset(); }
  void WriteJSON(std::string& aOut, bool aValueOnly, bool aEscapeAll) override;

  // The stored value itself (no copy, no nested text).
  const TjxoJSONValue& StoredValue() const { return FValue; }

 private:
  std::string FName;
  TjxoJSONValue FValue;
  TjxoJSONtype FJSONType = jxoJSONUndefined;
  std::shared_ptr<IjxoJSON> FJSONObject;
};

class TjxoJSON : public IjxoJSON {
 public:
  TjxoJSON() = default;
  TjxoJSON(const TjxoJSON&) = delete;
  TjxoJSON& operator=(const TjxoJSON&) = delete;

  int32_t GetCount() const override { return static_cast<int32_t>(FData.size()); }
  std::shared_ptr<IjxoObjectJSON> GetNode(std::string_view aName) override;
  void SetNode(std::string_view aName, std::shared_ptr<IjxoObjectJSON> aValue) override;
  std::shared_ptr<IjxoObjectJSON> GetItem(int32_t aIndex) override;
  void SetItem(int32_t aIndex, std::shared_ptr<IjxoObjectJSON> aValue) override;
  bool GetIsArray() const override { return FIsArray; }
  void SetIsArray(bool aValue) override { FIsArray = aValue; }
  bool GetEscapeStrings() const override { return FEscapeStrings; }
  void SetEscapeStrings(bool aValue) override { FEscapeStrings = aValue; }

  using IjxoJSON::AddPair;
  std::shared_ptr<IjxoObjectJSON> AddPair(std::string_view aName, std::string_view aValue) override;
  std::shared_ptr<IjxoObjectJSON> AddPair(std::string_view aName, int32_t aValue) override;
  std::shared_ptr<IjxoObjectJSON> AddPair(std::string_view aName, int64_t aValue) override;
  std::shared_ptr<IjxoObjectJSON> AddPair(std::string_view aName, double aValue) override;
  std::shared_ptr<IjxoObjectJSON> AddPair(std::string_view aName, bool aValue) override;
  std::shared_ptr<IjxoObjectJSON> AddPair(std::string_view aName) override;
  std::shared_ptr<IjxoObjectJSON> AddObject(std::string_view aName, std::string_view aJSON) override;
  std::shared_ptr<IjxoObjectJSON> AddArray(std::string_view aName, std::string_view aJSON) override;

  void Clear() override { FData.clear(); }
  bool Read(std::string_view aText) override;
  std::string GetText() override;
  void WriteJSON(std::string& aOut, bool aEscapeAll) override;
  void WriteMembers(std::string& aOut, bool aValueOnly, bool aEscapeAll) override;

  // Appends a member as it is (the reader's way in).
  void Append(std::shared_ptr<IjxoObjectJSON> aMember) {
    if (FData.capacity() == 0) FData.reserve(8);  // fewer regrowths for typical small messages
    FData.push_back(std::move(aMember));
  }

 private:
  std::shared_ptr<IjxoObjectJSON> Add(std::string_view aName, TjxoJSONValue aValue, TjxoJSONtype aType,
                                      std::string_view aJSON = {});

  bool FIsArray = false;
  bool FEscapeStrings = false;
  TjxoObjectJSONList FData;
};

// The document class that jxoCreateJSON instantiates; null makes it give null.
using TjxoJSONClass = std::shared_ptr<IjxoJSON> (*)();
std::shared_ptr<IjxoJSON> jxoNewJSONDocument();  // a TjxoJSON
extern std::atomic<TjxoJSONClass> jxoJSONClass;

// A new document. Without an owner it is entered in the global document list
// until jxoFreeJSON releases it; with one, the owner keeps the returned pointer.
// Either way it lives as long as a reference to it does (the list holds none).
std::shared_ptr<IjxoJSON> jxoCreateJSON(const void* aOwner = nullptr);
// Takes the document off the global document list; it is destroyed with its
// last reference.
void jxoFreeJSON(const std::shared_ptr<IjxoJSON>& aJSON);
// Documents on the global list that are still alive.
size_t jxoJSONListCount();
