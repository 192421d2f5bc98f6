/*
 * Converts a list of strings to and from lines, delimited text and name/value entries, all held in
 * the one vector items_. The text setters replace the whole list, and the getters build a new
 * string from it. The name/value methods keep no index: they search the entries for the separator
 * on each call, and Value and SetValue work on the first entry whose name matches.
 */
#include "jxoPlatform_StringList.h"

#include <algorithm>
#include <cctype>

namespace jxo::plat {

// ASCII letters only, whatever the locale: names in protocols and files are
// ASCII, and this runs for every header line.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Setting bit 0x20 folds case, and the range test limits that to letters. '@' (0x40) and '`'
    // (0x60) fold to the same value, but 0x60 - 'a' wraps to a huge unsigned number, so they stay
    // different.
    if (x != y && ((x | 0x20) != (y | 0x20) || unsigned((x | 0x20) - 'a') > 'z' - 'a')) return false;
  }
  return true;
}

std::string TrimBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

size_t StringList::Add(std::string s) {
  items_.push_back(std::move(s));
  return items_.size() - 1;
}

void StringList::Insert(size_t index, std::string s) {
  // An index past the end appends.
  items_.insert(items_.begin() + std::min(index, items_.size()), std::move(s));
}

void StringList::Delete(size_t index) {
  if (index < items_.size()) items_.erase(items_.begin() + index);
}

int StringList::IndexOf(std::string_view s) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (SameText(items_[i], s)) return int(i);
  return -1;
}

void StringList::Sort() {
  // The stable sort keeps entries that differ only in case in their existing order.
  std::stable_sort(items_.begin(), items_.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
  });
}

std::string StringList::Text() const {
  std::string out;
  for (const auto& s : items_) {
    out += s;
    // The last line gets a break too: "a" and "b" become "a\r\nb\r\n", which SetText reads back as
    // two lines, not three.
    out += LineBreak;
  }
  return out;
}

void StringList::SetText(std::string_view text) {
  items_.clear();
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find_first_of("\r\n", i);
    if (j == std::string_view::npos) {
      items_.emplace_back(text.substr(i));
      break;
    }
    items_.emplace_back(text.substr(i, j - i));
    i = j + 1;
    // CR LF counts as one break, so "a\r\n\nb" gives "a", an empty line and "b".
    if (text[j] == '\r' && i < text.size() && text[i] == '\n') ++i;
  }
}

std::string StringList::DelimitedText() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i) out += Delimiter;
    const std::string& s = items_[i];
    bool quote = false;
    if (!StrictDelimiter)
      for (char c : s)
        if (static_cast<unsigned char>(c) <= ' ' || c == Delimiter || c == QuoteChar) quote = true;
    if (quote) {
      out += QuoteChar;
      for (char c : s) {
        // A quote inside a quoted item is doubled, so a"b is written as "a""b"; SetDelimitedText
        // undoes this.
        if (c == QuoteChar) out += QuoteChar;
        out += c;
      }
      out += QuoteChar;
    } else {
      out += s;
    }
  }
  return out;
}

void StringList::SetDelimitedText(std::string_view text) {
  items_.clear();
  if (StrictDelimiter) {
    // Empty text means no items here, whereas the loop below would add one empty item. "a," gives
    // "a" and an empty item.
    if (text.empty()) return;
    size_t i = 0;
    for (;;) {
      size_t j = text.find(Delimiter, i);
      items_.emplace_back(text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
    return;
  }
  size_t i = 0, n = text.size();
  // Everything up to and including the space character, so tabs and line breaks separate items as
  // well.
  auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (i < n && isBlank(text[i])) ++i;
  while (i < n) {
    std::string item;
    if (text[i] == QuoteChar) {
      ++i;
      while (i < n) {
        if (text[i] == QuoteChar) {
          // A doubled quote stands for one quote character; a single one ends the item. A missing
          // closing quote lets the item run to the end of the text.
          if (i + 1 < n && text[i + 1] == QuoteChar) {
            item += QuoteChar;
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += text[i++];
      }
    } else {
      while (i < n && !isBlank(text[i]) && text[i] != Delimiter) item += text[i++];
    }
    items_.push_back(std::move(item));
    while (i < n && isBlank(text[i])) ++i;
    if (i < n && text[i] == Delimiter) {
      ++i;
      while (i < n && isBlank(text[i])) ++i;
      // A delimiter at the very end is followed by one more, empty item: "a, " gives two items,
      // while "a " gives one.
      if (i == n) items_.emplace_back();
    }
  }
}

int StringList::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    size_t p = items_[i].find(NameValueSeparator);
    // An entry without the separator matches no name, not even an empty one.
    if (p != std::string::npos && SameText(std::string_view(items_[i]).substr(0, p), name)) return int(i);
  }
  return -1;
}

std::string StringList::Name(size_t i) const {
  const std::string& s = items_.at(i);
  size_t p = s.find(NameValueSeparator);
  return p == std::string::npos ? std::string() : s.substr(0, p);
}

std::string StringList::ValueFromIndex(size_t i) const {
  const std::string& s = items_.at(i);
  size_t p = s.find(NameValueSeparator);
  // Only the first separator splits, so "a=b=c" has the value "b=c". An index out of range raises
  // from at().
  return p == std::string::npos ? std::string() : s.substr(p + 1);
}

std::string StringList::Value(std::string_view name) const {
  int i = IndexOfName(name);
  return i < 0 ? std::string() : ValueFromIndex(size_t(i));
}

void StringList::SetValue(std::string_view name, std::string_view value) {
  int i = IndexOfName(name);
  if (value.empty()) {
    if (i >= 0) Delete(size_t(i));
    return;
  }
  std::string line = std::string(name) + NameValueSeparator + std::string(value);
  // A replaced entry keeps its place in the list, and its name takes the spelling passed in.
  if (i >= 0)
    items_[size_t(i)] = std::move(line);
  else
    items_.push_back(std::move(line));
}

}  // namespace jxo::plat
