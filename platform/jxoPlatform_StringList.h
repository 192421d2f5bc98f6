#pragma once
// A list of texts with the platform's text forms: lines, delimited text and
// name/value entries.
#include <string>
#include <string_view>
#include <vector>

namespace jxo::plat {

class StringList {
 public:
  StringList() = default;
  // Moves as well as copies: the virtual destructor would otherwise make
  // every move a copy.
  StringList(const StringList&) = default;
  StringList(StringList&&) noexcept = default;
  StringList& operator=(const StringList&) = default;
  StringList& operator=(StringList&&) noexcept = default;
  virtual ~StringList() = default;

  size_t Count() const { return items_.size(); }
  bool Empty() const { return items_.empty(); }
  const std::string& operator[](size_t i) const { return items_.at(i); }
  std::string& operator[](size_t i) { return items_.at(i); }
  const std::vector<std::string>& Items() const { return items_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  size_t Add(std::string s);
  void Insert(size_t index, std::string s);
  void Delete(size_t index);
  void Clear() { items_.clear(); }
  // Index of the first equal text (case-insensitive), or -1.
  int IndexOf(std::string_view s) const;
  void Sort();  // case-insensitive, like the platform's sorted lists

  // Lines joined by LineBreak; the setter splits at CR LF, LF or CR.
  std::string Text() const;
  void SetText(std::string_view text);
  std::string LineBreak = "\r\n";

  // Delimited text. Without StrictDelimiter, blanks delimit too and an item
  // with a blank, delimiter or quote is quoted; with it only the delimiter splits
  // and nothing is quoted.
  char Delimiter = ',';
  char QuoteChar = '"';
  bool StrictDelimiter = false;
  std::string DelimitedText() const;
  void SetDelimitedText(std::string_view text);

  // name<sep>value entries; name lookup is case-insensitive.
  char NameValueSeparator = '=';
  int IndexOfName(std::string_view name) const;
  std::string Name(size_t i) const;
  std::string ValueFromIndex(size_t i) const;
  std::string Value(std::string_view name) const;  // empty when absent
  void SetValue(std::string_view name, std::string_view value);  // empty value removes

 protected:
  std::vector<std::string> items_;
};

bool SameText(std::string_view a, std::string_view b);  // ASCII case-insensitive
// The text without leading and trailing blanks and tabs.
std::string TrimBlanks(std::string_view s);

}  // namespace jxo::plat
