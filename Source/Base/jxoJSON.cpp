/*
 * Reads JSON text into a tree, gives access to its values and writes it back as text. A document
 * holds members, and a member that is an object or a list holds a document of its own, so reading
 * and writing recurse through the two classes in turn. Numbers and booleans that come from text
 * stay text in the member; the As... methods convert them on request and the writer checks them
 * again. Documents created without an owner are also noted in a global list of weak references,
 * whose mutex guards that list and not the documents.
 */
#include "jxoJSON.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "jxoPlatform_CodePage.h"
#include "jxoPlatform_Exceptions.h"

// ---------------------------------------------------------------------------
// Text of values

std::string jxoJSONFloatToText(double aValue) {
  // JSON has no NaN or infinity: "NAN" would make the whole text unreadable.
  if (!std::isfinite(aValue)) return "null";
  // The sign is split off so that the digit handling below sees only a magnitude. signbit also
  // catches negative zero, which gives "-0".
  std::string out;
  if (std::signbit(aValue)) out += '-';
  double mag = std::fabs(aValue);
  if (mag == 0) return out + "0";
  // 15 significant digits, then the general format's choice of notation.
  char buf[40];
  // One digit before the point and 14 after it make the 15. 0.1 + 0.2 becomes
  // 3.00000000000000e-01, which leaves the digits "3" and the exponent -1, and so the text "0.3".
  auto res = std::to_chars(buf, buf + sizeof(buf), mag, std::chars_format::scientific, 14);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string digits;
  for (size_t i = 0; i < e; ++i)
    if (sci[i] >= '0' && sci[i] <= '9') digits += sci[i];
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  // from_chars takes no leading plus, while to_chars writes one, as in "e+05".
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // From 10^15 up, 15 digits no longer reach the units place, so the exponent form is used: 1.5e20
  // gives "1.5E20". On the small side 0.00001 is still written out, and 0.000001 becomes "1E-6".
  if (exp >= 15 || exp < -5) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'E';
    if (exp < 0) out += '-';
    out += std::to_string(exp < 0 ? -exp : exp);
  } else if (exp >= 0) {
    // exp + 1 digits stand before the point. 1500 has the digits "15" and exp 3, so two zeros are
    // added; 12.5 has "125" and exp 1, so the point goes after "12".
    size_t intLen = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out += digits;
      out.append(intLen - digits.size(), '0');
    } else {
      out.append(digits, 0, intLen);
      out += '.';
      out.append(digits, intLen, std::string::npos);
    }
  } else {
    out += "0.";
    // 0.0025 has the digits "25" and exp -3, which puts two zeros after the point.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

namespace {

template <class T>
void AppendInt(std::string& aOut, T aValue) {
  // The longest int64_t text, "-9223372036854775808", has 20 characters, so the conversion cannot
  // run out of room and its error code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), aValue);
  aOut.append(buf, res.ptr);
}

void AppendValueText(std::string& aOut, const TjxoJSONValue& aValue) {
  // The case numbers are positions in the variant's list of types: 1 text, 2 int32_t, 3 int64_t, 4
  // double, 5 bool. Reordering that list breaks every switch on index() here. An empty value adds
  // nothing.
  switch (aValue.index()) {
    case 1: aOut += std::get<std::string>(aValue); break;
    case 2: AppendInt(aOut, std::get<int32_t>(aValue)); break;
    case 3: AppendInt(aOut, std::get<int64_t>(aValue)); break;
    case 4: aOut += jxoJSONFloatToText(std::get<double>(aValue)); break;
    case 5: aOut += std::get<bool>(aValue) ? "true" : "false"; break;
    default: break;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The reader's number grammar: optional sign, digits, optional fraction,
// optional exponent. Returns the length of the number at the start of s, 0 when
// there is none.
size_t ScanNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t d = i;
  while (i < n && IsDigit(s[i])) ++i;
  if (i == d) return 0;
  // Once a point or an exponent letter is there, digits must follow it: "1." and "1e" give 0, not
  // the length of the "1".
  if (i < n && s[i] == '.') {
    size_t f = ++i;
    while (i < n && IsDigit(s[i])) ++i;
    if (i == f) return 0;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t x = i;
    while (i < n && IsDigit(s[i])) ++i;
    if (i == x) return 0;
  }
  return i;
}

const char kHex[] = "0123456789ABCDEF";

void AppendU16Escape(std::string& aOut, unsigned aCode) {
  char e[6] = {'\\', 'u', kHex[(aCode >> 12) & 15], kHex[(aCode >> 8) & 15], kHex[(aCode >> 4) & 15],
               kHex[aCode & 15]};
  aOut.append(e, 6);
}

// 0: copy; 1: escape. Control characters, quote and backslash.
struct EscapeTable {
  // One entry for each byte value. Index it with an unsigned char, because a plain char may be
  // negative from 0x80 up.
  bool t[256];
  constexpr EscapeTable() : t() {
    for (int i = 0; i < 32; ++i) t[i] = true;
    t[static_cast<unsigned char>('"')] = true;
    t[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr EscapeTable kEscape;

void AppendEscapedChar(std::string& aOut, unsigned char c) {
  switch (c) {
    case '"': aOut += "\\\""; break;
    case '\\': aOut += "\\\\"; break;
    // Reached only when everything is escaped, since the table does not mark the slash.
    case '/': aOut += "\\/"; break;
    case 8: aOut += "\\b"; break;
    case 9: aOut += "\\t"; break;
    case 10: aOut += "\\n"; break;
    case 12: aOut += "\\f"; break;
    case 13: aOut += "\\r"; break;
    default: AppendU16Escape(aOut, c); break;
  }
}

}  // namespace

std::string jxoJSONValueToText(const TjxoJSONValue& aValue) {
  std::string out;
  AppendValueText(out, aValue);
  return out;
}

void jxoJSONAppendQuoted(std::string& aOut, std::string_view aText, bool aEscapeAll) {
  aOut += '"';
  if (!aEscapeAll) {
    // run is the first byte not yet copied, so stretches without escapes go out in one append. For
    // a"b the quote at 1 copies "a" and moves run to 2; the append after the loop adds "b".
    size_t run = 0;
    for (size_t i = 0; i < aText.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(aText[i]);
      if (!kEscape.t[c]) continue;
      aOut.append(aText.data() + run, i - run);
      AppendEscapedChar(aOut, c);
      run = i + 1;
    }
    aOut.append(aText.data() + run, aText.size() - run);
  } else {
    size_t i = 0;
    while (i < aText.size()) {
      unsigned char c = static_cast<unsigned char>(aText[i]);
      if (c < 0x80) {
        if (kEscape.t[c] || c == '/')
          AppendEscapedChar(aOut, c);
        else
          aOut += static_cast<char>(c);
        ++i;
        continue;
      }
      // A run of non-ASCII bytes becomes UTF-16 escapes (invalid bytes U+FFFD).
      size_t j = i;
      while (j < aText.size() && static_cast<unsigned char>(aText[j]) >= 0x80) ++j;
      for (char16_t u : jxo::plat::Utf8ToUtf16(aText.substr(i, j - i))) AppendU16Escape(aOut, u);
      i = j;
    }
  }
  aOut += '"';
}

// ---------------------------------------------------------------------------
// Conveniences

std::string IjxoObjectJSON::AsString() { return jxoJSONValueToText(GetValue()); }

int64_t IjxoObjectJSON::AsInt64(int64_t aDefault) {
  TjxoJSONValue v = GetValue();
  switch (v.index()) {
    case 1: {
      std::string_view s = std::get<std::string>(v);
      // The reader keeps a leading plus in number text, and from_chars would refuse it.
      if (!s.empty() && s[0] == '+') s.remove_prefix(1);
      int64_t r = 0;
      auto res = std::from_chars(s.data(), s.data() + s.size(), r);
      if (res.ec == std::errc() && res.ptr == s.data() + s.size() && !s.empty()) return r;
      // Text that is not a whole integer is tried as a floating number and cut towards zero: "1e3"
      // gives 1000 and "2.7" gives 2. The limit of 9.2e18 lies just under 2^63, because converting
      // a double outside the int64_t range is undefined.
      double d = 0;
      auto rd = std::from_chars(s.data(), s.data() + s.size(), d);
      if (rd.ec == std::errc() && rd.ptr == s.data() + s.size() && std::isfinite(d) && std::fabs(d) < 9.2e18)
        return static_cast<int64_t>(d);
      return aDefault;
    }
    case 2: return std::get<int32_t>(v);
    case 3: return std::get<int64_t>(v);
    case 4: {
      double d = std::get<double>(v);
      return std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : aDefault;
    }
    case 5: return std::get<bool>(v) ? 1 : 0;
    default: return aDefault;
  }
}

double IjxoObjectJSON::AsDouble(double aDefault) {
  TjxoJSONValue v = GetValue();
  switch (v.index()) {
    case 1: {
      std::string_view s = std::get<std::string>(v);
      if (!s.empty() && s[0] == '+') s.remove_prefix(1);
      double d = 0;
      auto res = std::from_chars(s.data(), s.data() + s.size(), d);
      // The whole text must be consumed: "12px" gives the default, not 12.
      return res.ec == std::errc() && res.ptr == s.data() + s.size() && !s.empty() ? d : aDefault;
    }
    case 2: return std::get<int32_t>(v);
    case 3: return static_cast<double>(std::get<int64_t>(v));
    case 4: return std::get<double>(v);
    case 5: return std::get<bool>(v) ? 1 : 0;
    default: return aDefault;
  }
}

bool IjxoObjectJSON::AsBoolean(bool aDefault) {
  TjxoJSONValue v = GetValue();
  switch (v.index()) {
    case 1: {
      const std::string& s = std::get<std::string>(v);
      // Only these spellings count. Other text, "1" included, gives the default.
      if (s.size() == 4 && (s == "true" || s == "True" || s == "TRUE")) return true;
      if (s.size() == 5 && (s == "false" || s == "False" || s == "FALSE")) return false;
      return aDefault;
    }
    case 2: return std::get<int32_t>(v) != 0;
    case 3: return std::get<int64_t>(v) != 0;
    case 4: return std::get<double>(v) != 0;
    case 5: return std::get<bool>(v);
    default: return aDefault;
  }
}

// ---------------------------------------------------------------------------
// TjxoObjectJSON

std::shared_ptr<IjxoJSON> TjxoObjectJSON::GetJSONObject() {
  // Asking for the document has an effect: it is made when absent, and a member that is no list
  // becomes an object. GetNode, SetNode, GetItem and SetItem all come through here, so calling one
  // of them on a text member changes what that member writes.
  if (!FJSONObject) FJSONObject = std::make_shared<TjxoJSON>();
  if (FJSONType != jxoJSONList) FJSONType = jxoJSONObject;
  return FJSONObject;
}

std::shared_ptr<IjxoObjectJSON> TjxoObjectJSON::GetNode(std::string_view aName) {
  return GetJSONObject()->GetNode(aName);
}
void TjxoObjectJSON::SetNode(std::string_view aName, std::shared_ptr<IjxoObjectJSON> aValue) {
  GetJSONObject()->SetNode(aName, std::move(aValue));
}
std::shared_ptr<IjxoObjectJSON> TjxoObjectJSON::GetItem(int32_t aIndex) { return GetJSONObject()->GetItem(aIndex); }
void TjxoObjectJSON::SetItem(int32_t aIndex, std::shared_ptr<IjxoObjectJSON> aValue) {
  GetJSONObject()->SetItem(aIndex, std::move(aValue));
}

TjxoJSONValue TjxoObjectJSON::GetValue() {
  // Objects and lists produce their text afresh from the nested document; what FValue holds is not
  // used for them.
  if (FJSONType == jxoJSONObject) return GetJSONObject()->GetText();
  if (FJSONType == jxoJSONList) {
    auto doc = GetJSONObject();
    // The nested document chooses its brackets by its own flag, which may not be set when the list
    // was filled by other means than the reader.
    doc->SetIsArray(true);
    return doc->GetText();
  }
  return FValue;
}

// Does not go through GetJSONObject, so asking for the count leaves the member's type alone.
int32_t TjxoObjectJSON::GetCount() const { return FJSONObject ? FJSONObject->GetCount() : 0; }

void TjxoObjectJSON::WriteJSON(std::string& aOut, bool aValueOnly, bool aEscapeAll) {
  // Writing nothing at all is the signal by which WriteMembers knows to take back its comma.
  if (FJSONType == jxoJSONUndefined) return;
  if (!aValueOnly) {
    jxoJSONAppendQuoted(aOut, FName, aEscapeAll);
    aOut += ':';
  }
  switch (FJSONType) {
    case jxoJSONObject:
      if (FJSONObject)
        FJSONObject->WriteJSON(aOut, aEscapeAll);
      else
        aOut += "{}";
      break;
    case jxoJSONList:
      // The brackets are written here and only the members are asked for, so the result is an
      // array whatever the nested document's own flag says.
      aOut += '[';
      if (FJSONObject) FJSONObject->WriteMembers(aOut, true, aEscapeAll);
      aOut += ']';
      break;
    case jxoJSONString:
      if (const auto* s = std::get_if<std::string>(&FValue)) {
        jxoJSONAppendQuoted(aOut, *s, aEscapeAll);
      } else {
        // The declared type decides the form: a string member that holds the int32_t 5 is written
        // as "5" with quotes.
        std::string t;
        AppendValueText(t, FValue);
        jxoJSONAppendQuoted(aOut, t, aEscapeAll);
      }
      break;
    case jxoJSONNumber:
      switch (FValue.index()) {
        case 2:
        case 3: AppendValueText(aOut, FValue); break;
        case 4: {
          double d = std::get<double>(FValue);
          if (std::isfinite(d))
            AppendValueText(aOut, FValue);
          else
            aOut += "null";  // JSON has no NaN or infinity
          break;
        }
        case 5: AppendValueText(aOut, FValue); break;
        case 1: {
          // Undo a decimal comma; text that is still no number goes out as a
          // string so that it cannot change the structure around it.
          std::string t = std::get<std::string>(FValue);
          for (char& c : t)
            if (c == ',') c = '.';
          // "1,5" goes out as 1.5. "1,2,3" turns into "1.2.3", of which only three characters scan
          // as a number, so the original text with its commas is quoted instead.
          if (!t.empty() && ScanNumber(t) == t.size())
            aOut += t;
          else
            jxoJSONAppendQuoted(aOut, std::get<std::string>(FValue), aEscapeAll);
          break;
        }
        default: aOut += "null"; break;
      }
      break;
    case jxoJSONBoolean:
      switch (FValue.index()) {
        case 1: {
          // Setting bit 0x20 lower-cases ASCII letters, so any mix of case matches. Text that
          // spells neither word is quoted.
          const std::string& s = std::get<std::string>(FValue);
          if (s.size() == 4 && (s[0] | 0x20) == 't' && (s[1] | 0x20) == 'r' && (s[2] | 0x20) == 'u' &&
              (s[3] | 0x20) == 'e')
            aOut += "true";
          else if (s.size() == 5 && (s[0] | 0x20) == 'f' && (s[1] | 0x20) == 'a' && (s[2] | 0x20) == 'l' &&
                   (s[3] | 0x20) == 's' && (s[4] | 0x20) == 'e')
            aOut += "false";
          else
            jxoJSONAppendQuoted(aOut, s, aEscapeAll);
          break;
        }
        case 2: aOut += std::get<int32_t>(FValue) ? "true" : "false"; break;
        case 3: aOut += std::get<int64_t>(FValue) ? "true" : "false"; break;
        case 4: aOut += std::get<double>(FValue) != 0 ? "true" : "false"; break;
        case 5: aOut += std::get<bool>(FValue) ? "true" : "false"; break;
        default: aOut += "null"; break;
      }
      break;
    // A null member ends here, whatever its value holds.
    default: aOut += "null"; break;
  }
}

// ---------------------------------------------------------------------------
// Reader

namespace {

// A cursor over text that it does not own and that needs no terminating zero, so each access must
// first be checked against n. depth counts the objects and arrays now open.
struct Reader {
  const char* p;
  size_t n;
  size_t pos = 0;
  int depth = 0;

  bool More() const { return pos < n; }
  char Cur() const { return p[pos]; }

  void SkipWhitespace() {
    while (pos < n) {
      char c = p[pos];
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f') {
        ++pos;
      } else if (c == '#') {
        // A # starts a comment that runs to the end of the line. The line feed itself is left for
        // the next turn of the loop; without one the rest of the text is skipped.
        const void* lf = std::memchr(p + pos, '\n', n - pos);
        pos = lf ? static_cast<size_t>(static_cast<const char*>(lf) - p) : n;
      } else {
        break;
      }
    }
  }
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at p, or -1.
int Hex4(const char* p) {
  // The caller must have made sure that four characters remain.
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = HexValue(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

void AppendUtf8(std::string& aOut, uint32_t cp) {
  // Expects a code point that is no surrogate; ReadEscape replaces those beforehand. U+20AC takes
  // the three-byte branch and gives E2 82 AC.
  if (cp < 0x80) {
    aOut += static_cast<char>(cp);
  } else if (cp < 0x800) {
    aOut += static_cast<char>(0xC0 | (cp >> 6));
    aOut += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    aOut += static_cast<char>(0xE0 | (cp >> 12));
    aOut += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    aOut += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    aOut += static_cast<char>(0xF0 | (cp >> 18));
    aOut += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    aOut += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    aOut += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one escape sequence at r.pos (the backslash). False on a malformed one.
bool ReadEscape(Reader& r, std::string& aOut) {
  if (r.pos + 1 >= r.n) return false;
  char c = r.p[r.pos + 1];
  switch (c) {
    case '"': aOut += '"'; break;
    case '\\': aOut += '\\'; break;
    case '/': aOut += '/'; break;
    case 'b': aOut += '\b'; break;
    case 'f': aOut += '\f'; break;
    case 'n': aOut += '\n'; break;
    case 'r': aOut += '\r'; break;
    case 't': aOut += '\t'; break;
    case 'u': {
      // The backslash, the u and four digits make six characters.
      if (r.n - r.pos < 6) return false;
      int u = Hex4(r.p + r.pos + 2);
      if (u < 0) return false;
      r.pos += 6;
      uint32_t cp = static_cast<uint32_t>(u);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A high surrogate pairs with a following \u low surrogate.
        if (r.n - r.pos >= 6 && r.p[r.pos] == '\\' && r.p[r.pos + 1] == 'u') {
          int lo = Hex4(r.p + r.pos + 2);
          // When the next escape is no low surrogate it is not consumed, so it is decoded by
          // itself on the following call.
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            r.pos += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
            AppendUtf8(aOut, cp);
            return true;
          }
        }
        cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        cp = 0xFFFD;
      }
      AppendUtf8(aOut, cp);
      return true;
    }
    default: return false;
  }
  r.pos += 2;
  return true;
}

// The string step. A quoted string is decoded into aOut; a bare true or false
// (a member name only) gives that text without its first and last character.
bool ReadString(Reader& r, std::string& aOut) {
  r.SkipWhitespace();
  size_t mark = r.pos;
  aOut.clear();
  if (r.More() && r.Cur() == '"') {
    ++r.pos;
    size_t run = r.pos;
    while (r.pos < r.n) {
      unsigned char c = static_cast<unsigned char>(r.p[r.pos]);
      if (c == '"') {
        aOut.append(r.p + run, r.pos - run);
        ++r.pos;
        return true;
      }
      if (c == '\\') {
        aOut.append(r.p + run, r.pos - run);
        if (!ReadEscape(r, aOut)) break;
        // The copy resumes after the escape, whose decoded form is already in aOut.
        run = r.pos;
        continue;
      }
      if (c < 0x20) break;  // a raw control character is no JSON text
      ++r.pos;
    }
    // The position goes back to the opening quote, but aOut may hold part of the text, so callers
    // must not use it after a false result.
    r.pos = mark;
    return false;
  }
  auto bare = [&](std::string_view word) {
    if (r.n - r.pos < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
      if ((r.p[r.pos + i] & ~0x20) != word[i]) return false;
    aOut.assign(r.p + r.pos + 1, word.size() - 2);
    r.pos += word.size();
    return true;
  };
  if (bare("TRUE") || bare("FALSE")) return true;
  r.pos = mark;
  return false;
}

bool ReadObject(Reader& r, TjxoJSON& aDoc);
bool ReadArray(Reader& r, TjxoJSON& aDoc);

// A literal from its first letter: the next characters, lower-cased, must spell it.
bool ReadLiteral(Reader& r, std::string_view aWord) {
  if (r.n - r.pos < aWord.size()) {
    r.pos = r.n;
    return false;
  }
  bool ok = true;
  for (size_t i = 0; i < aWord.size(); ++i)
    if ((r.p[r.pos + i] | 0x20) != aWord[i]) ok = false;
  // Moves on even after a mismatch. That does no harm because the enclosing object or array then
  // fails and resets the position.
  r.pos += aWord.size();
  return ok;
}

// The value step: reads one value and appends it to aDoc as a member named aName.
bool ReadValue(Reader& r, TjxoJSON& aDoc, std::string&& aName) {
  r.SkipWhitespace();
  if (!r.More()) return false;
  char c = r.Cur();
  switch (c) {
    case '"': {
      std::string v;
      if (!ReadString(r, v)) return false;
      aDoc.Append(std::make_shared<TjxoObjectJSON>(std::move(aName), jxoJSONString, std::move(v)));
      return true;
    }
    case '+':
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      size_t len = ScanNumber(std::string_view(r.p + r.pos, r.n - r.pos));
      if (len == 0) return false;
      // The number is kept as its source text, so a long one is written back with all its digits
      // instead of being rounded to a double.
      std::string v(r.p + r.pos, len);
      r.pos += len;
      aDoc.Append(std::make_shared<TjxoObjectJSON>(std::move(aName), jxoJSONNumber, std::move(v)));
      return true;
    }
    case 't':
    case 'T':
      if (!ReadLiteral(r, "true")) return false;
      // Stored in lower case however the source spelt it.
      aDoc.Append(std::make_shared<TjxoObjectJSON>(std::move(aName), jxoJSONBoolean, std::string("true")));
      return true;
    case 'f':
    case 'F':
      if (!ReadLiteral(r, "false")) return false;
      aDoc.Append(std::make_shared<TjxoObjectJSON>(std::move(aName), jxoJSONBoolean, std::string("false")));
      return true;
    case 'n':
    case 'N':
      if (!ReadLiteral(r, "null")) return false;
      aDoc.Append(std::make_shared<TjxoObjectJSON>(std::move(aName), jxoJSONNull, std::string("null")));
      return true;
    case '[':
    case '{': {
      // Past the limit nothing is stored, so what was stored reads back.
      if (r.depth >= jxoJSONMaxDepth) return false;
      bool list = c == '[';
      auto member =
          std::make_shared<TjxoObjectJSON>(std::move(aName), list ? jxoJSONList : jxoJSONObject, TjxoJSONValue());
      auto nested = std::make_shared<TjxoJSON>();
      member->SetJSONObject(nested);
      // Nested lists are written as arrays when asked for their own text.
      bool ok = list ? (nested->SetIsArray(true), ReadArray(r, *nested)) : ReadObject(r, *nested);
      // Text that is cut short therefore keeps what came before the break: {"a":{"b":1, leaves a
      // member a holding b, although Read returns false.
      aDoc.Append(std::move(member));  // also when the nested step failed
      return ok;
    }
    default: return false;
  }
}

bool ReadObject(Reader& r, TjxoJSON& aDoc) {
  size_t mark = r.pos;
  r.SkipWhitespace();
  if (!r.More() || r.Cur() != '{') return false;
  // The limit bounds the recursion between ReadValue and the two container steps, and with it the
  // stack that deeply nested input can use.
  if (r.depth >= jxoJSONMaxDepth) {
    r.pos = mark;
    return false;
  }
  // The loop is left by break or by running out of text, never by return, so the decrement after
  // it always matches.
  ++r.depth;
  ++r.pos;
  bool ok = false;
  std::string name;
  while (r.More()) {
    r.SkipWhitespace();
    if (r.More() && r.Cur() == '}') {
      ++r.pos;
      ok = true;
      break;
    }
    if (!ReadString(r, name)) break;
    r.SkipWhitespace();
    if (!r.More() || r.Cur() != ':') break;
    ++r.pos;
    // name is left in a moved-from state, which is fine because ReadString clears it before the
    // next use.
    if (!ReadValue(r, aDoc, std::move(name))) break;
    r.SkipWhitespace();
    // The comma is optional, and one before the closing brace is accepted: {"a":1 "b":2,} gives
    // both members.
    if (r.More() && r.Cur() == ',') ++r.pos;
  }
  --r.depth;
  // Only the position is restored; members already appended to aDoc stay.
  if (!ok) r.pos = mark;
  return ok;
}

bool ReadArray(Reader& r, TjxoJSON& aDoc) {
  size_t mark = r.pos;
  r.SkipWhitespace();
  if (!r.More() || r.Cur() != '[') return false;
  if (r.depth >= jxoJSONMaxDepth) {
    r.pos = mark;
    return false;
  }
  ++r.depth;
  ++r.pos;
  bool ok = false;
  while (r.More()) {
    r.SkipWhitespace();
    if (r.More() && r.Cur() == ']') {
      ++r.pos;
      ok = true;
      break;
    }
    // Elements have an empty name and are reached by index.
    if (!ReadValue(r, aDoc, std::string())) break;
    r.SkipWhitespace();
    if (r.More() && r.Cur() == ',') ++r.pos;
  }
  --r.depth;
  if (!ok) r.pos = mark;
  return ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// TjxoJSON

std::shared_ptr<IjxoObjectJSON> TjxoJSON::GetNode(std::string_view aName) {
  // Compares names exactly, case included. With duplicate names the first one is found.
  for (const auto& m : FData)
    if (m->GetName() == aName) return m;
  return nullptr;
}

void TjxoJSON::SetNode(std::string_view aName, std::shared_ptr<IjxoObjectJSON> aValue) {
  // Replaces an existing member only: a null value or an unknown name changes nothing. The new
  // member keeps its own name, which may differ from aName.
  if (!aValue) return;
  for (auto& m : FData)
    if (m->GetName() == aName) {
      m = std::move(aValue);
      return;
    }
}

std::shared_ptr<IjxoObjectJSON> TjxoJSON::GetItem(int32_t aIndex) {
  // A negative index raises, while one past the end gives null, so a caller can walk the items
  // until null comes back.
  if (aIndex < 0) throw jxo::plat::ListError("List index out of bounds (" + std::to_string(aIndex) + ")");
  if (static_cast<size_t>(aIndex) >= FData.size()) return nullptr;
  return FData[static_cast<size_t>(aIndex)];
}

void TjxoJSON::SetItem(int32_t aIndex, std::shared_ptr<IjxoObjectJSON> aValue) {
  if (aIndex < 0) throw jxo::plat::ListError("List index out of bounds (" + std::to_string(aIndex) + ")");
  // Does not extend the list. Null is refused because the loops over FData use each entry without
  // a check.
  if (!aValue || static_cast<size_t>(aIndex) >= FData.size()) return;
  FData[static_cast<size_t>(aIndex)] = std::move(aValue);
}

std::shared_ptr<IjxoObjectJSON> TjxoJSON::Add(std::string_view aName, TjxoJSONValue aValue, TjxoJSONtype aType,
                                              std::string_view aJSON) {
  // An existing member only has its value replaced; aType and aJSON play no part then.
  if (auto m = GetNode(aName)) {
    m->SetValue(aValue);
    return m;
  }
  auto m = std::make_shared<TjxoObjectJSON>(std::string(aName), aType, std::move(aValue));
  // The result of Read is ignored, so malformed text still adds the member, with whatever could be
  // read from it.
  if (aType == jxoJSONObject || aType == jxoJSONList) m->GetJSONObject()->Read(aJSON);
  FData.push_back(m);
  return m;
}

std::shared_ptr<IjxoObjectJSON> TjxoJSON::AddPair(std::string_view aName, std::string_view aValue) {
  return Add(aName, std::string(aValue), jxoJSONString);
}
std::shared_ptr<IjxoObjectJSON> TjxoJSON::AddPair(std::string_view aName, int32_t aValue) {
  return Add(aName, aValue, jxoJSONNumber);
}
std::shared_ptr<IjxoObjectJSON> TjxoJSON::AddPair(std::string_view aName, int64_t aValue) {
  return Add(aName, aValue, jxoJSONNumber);
}
std::shared_ptr<IjxoObjectJSON> TjxoJSON::AddPair(std::string_view aName, double aValue) {
  return Add(aName, aValue, jxoJSONNumber);
}
std::shared_ptr<IjxoObjectJSON> TjxoJSON::AddPair(std::string_view aName, bool aValue) {
  // An existing member is given a real bool, while a new one stores the word, as the reader does.
  // Both forms are understood by AsBoolean and the writer.
  if (auto m = GetNode(aName)) {
    m->SetValue(aValue);
    return m;
  }
  return Add(aName, std::string(aValue ? "true" : "false"), jxoJSONBoolean);
}
std::shared_ptr<IjxoObjectJSON> TjxoJSON::AddPair(std::string_view aName) {
  return Add(aName, std::string(), jxoJSONNull);
}
std::shared_ptr<IjxoObjectJSON> TjxoJSON::AddObject(std::string_view aName, std::string_view aJSON) {
  // The text is passed twice: as the value for a member that already exists, and as the JSON to
  // parse for a new one.
  return Add(aName, std::string(aJSON), jxoJSONObject, aJSON);
}
std::shared_ptr<IjxoObjectJSON> TjxoJSON::AddArray(std::string_view aName, std::string_view aJSON) {
  return Add(aName, std::string(aJSON), jxoJSONList, aJSON);
}

bool TjxoJSON::Read(std::string_view aText) {
  // Old members go first, so after a failed read the document holds only what the new text
  // supplied.
  Clear();
  FIsArray = false;
  Reader r{aText.data(), aText.size()};
  // No whitespace is skipped before this test: " [" reads as an (empty) object.
  if (!aText.empty() && aText[0] == '[') {
    FIsArray = true;
    return ReadArray(r, *this);
  }
  // Reading ends at the closing brace; what follows it is not looked at.
  return ReadObject(r, *this);
}

void TjxoJSON::WriteMembers(std::string& aOut, bool aValueOnly, bool aEscapeAll) {
  bool first = true;
  for (const auto& m : FData) {
    size_t before = aOut.size();
    if (!first) aOut += ',';
    // The comma is written on trial. With a, an undefined member and b, the second comma is cut
    // off again and b writes its own, giving a single separator. first stays true until some
    // member has written text.
    size_t mark = aOut.size();
    m->WriteJSON(aOut, aValueOnly, aEscapeAll);
    if (aOut.size() == mark) {
      aOut.resize(before);  // an undefined member leaves no separator behind
      continue;
    }
    first = false;
  }
}

void TjxoJSON::WriteJSON(std::string& aOut, bool aEscapeAll) {
  aOut += FIsArray ? '[' : '{';
  WriteMembers(aOut, FIsArray, aEscapeAll);
  aOut += FIsArray ? ']' : '}';
}

std::string TjxoJSON::GetText() {
  std::string out;
  out.reserve(64);
  // The setting of the document that is asked holds for the whole tree, since it is handed down to
  // the nested documents.
  WriteJSON(out, FEscapeStrings);
  return out;
}

// ---------------------------------------------------------------------------
// Factory and the global document list

std::shared_ptr<IjxoJSON> jxoNewJSONDocument() { return std::make_shared<TjxoJSON>(); }

// Atomic so that the factory can be exchanged while other threads create documents. Setting it to
// null makes jxoCreateJSON return null.
std::atomic<TjxoJSONClass> jxoJSONClass{&jxoNewJSONDocument};

namespace {

// Documents made without an owner, by address. The entries are weak, so a
// document that nobody frees explicitly still dies with its last reference;
// dead entries are swept as the list grows.
struct DocumentList {
  std::mutex lock;
  std::unordered_map<const IjxoJSON*, std::weak_ptr<IjxoJSON>> docs;
  size_t sweepAt = 64;

  void SweepLocked() {
    std::erase_if(docs, [](const auto& e) { return e.second.expired(); });
    // The next sweep waits until the list has at least doubled: 100 live entries put it at 264.
    // This spreads the cost of a sweep over many additions. The caller must hold the lock.
    sweepAt = docs.size() * 2 + 64;
  }
};

DocumentList& Documents() {
  // Never destroyed: documents may die during static destruction.
  static DocumentList* list = new DocumentList;
  return *list;
}

}  // namespace

std::shared_ptr<IjxoJSON> jxoCreateJSON(const void* aOwner) {
  // Loaded once, so that the pointer tested is the one called.
  TjxoJSONClass cls = jxoJSONClass.load();
  if (!cls) return nullptr;
  std::shared_ptr<IjxoJSON> doc = cls();
  if (!doc || aOwner) return doc;
  DocumentList& list = Documents();
  std::lock_guard<std::mutex> guard(list.lock);
  if (list.docs.size() >= list.sweepAt) list.SweepLocked();
  // The allocator may hand out the address of a dead document again; assigning through [] then
  // overwrites the stale entry.
  list.docs[doc.get()] = doc;
  return doc;
}

void jxoFreeJSON(const std::shared_ptr<IjxoJSON>& aJSON) {
  if (!aJSON) return;
  // Declared before the guard and so destroyed after it: should this be the last reference, the
  // document dies with the mutex already released.
  std::shared_ptr<IjxoJSON> hold = aJSON;
  DocumentList& list = Documents();
  std::lock_guard<std::mutex> guard(list.lock);
  auto it = list.docs.find(hold.get());
  // Only takes the document off the list; its memory goes with the last reference. The comparison
  // leaves a stale entry for the same address to the sweep.
  if (it != list.docs.end() && it->second.lock() == hold) list.docs.erase(it);
}

size_t jxoJSONListCount() {
  DocumentList& list = Documents();
  std::lock_guard<std::mutex> guard(list.lock);
  // Sweeping first leaves only documents that are still alive in the count.
  list.SweepLocked();
  return list.docs.size();
}
