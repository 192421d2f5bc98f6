/*
 * Converts text between UTF-8, UTF-16 and Windows-1252, and measures or cuts UTF-8 text in UTF-16
 * units. Everything that reads UTF-8 steps through it with DecodeOne, which moves the index on and
 * marks bad input with 0xFFFFFFFF, leaving each caller to choose its replacement. UTF-8 is written
 * by EncodeOne. No state is kept between calls.
 */
#include "jxoPlatform_CodePage.h"

#include <cstdint>

namespace jxo::plat {

namespace {

// Windows-1252 0x80..0x9F; the unassigned bytes keep their C1 code points.
constexpr char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Decodes one code point at s[i]; advances i. Returns 0xFFFFFFFF for an invalid sequence
// (consuming one byte).
uint32_t DecodeOne(std::string_view s, size_t& i) {
  // i must be below s.size(), as the callers' loops ensure.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len;
  // min is the smallest value that needs this length; it exposes overlong forms such as C0 80,
  // which decodes to 0.
  uint32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFFFFFF;
  }
  if (i + size_t(len) > s.size()) {
    ++i;
    return 0xFFFFFFFF;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char d = b(i + size_t(k));
    if ((d & 0xC0) != 0x80) {
      // Only the lead byte is dropped, so in C3 41 the 'A' is still decoded next.
      ++i;
      return 0xFFFFFFFF;
    }
    // For E2 82 AC, cp goes from 2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (d & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFFFFFF;
  }
  i += size_t(len);
  return cp;
}

void EncodeOne(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string Utf8ToCp1252(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp = DecodeOne(utf8, i);
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out += char(cp);
      continue;
    }
    // The invalid marker is in no table entry, so it stays '?' as well.
    char mapped = '?';
    for (int k = 0; k < 32; ++k)
      if (kHigh[k] == cp) mapped = char(0x80 + k);
    out += mapped;
  }
  return out;
}

std::string Cp1252ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    EncodeOne(c >= 0x80 && c < 0xA0 ? kHigh[c - 0x80] : c, out);
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp = DecodeOne(utf8, i);
    // This must precede the surrogate split, or the marker would be taken for a large code point.
    if (cp == 0xFFFFFFFF) cp = 0xFFFD;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, which gives D83D and DE00.
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  // A single unit needs at most three bytes and a pair four, so this is enough.
  out.reserve(utf16.size() * 3);
  for (size_t i = 0; i < utf16.size(); ++i) {
    uint32_t c = utf16[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    EncodeOne(c, out);
  }
  return out;
}

size_t Utf16Length(std::string_view utf8) {
  size_t n = 0;
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp = DecodeOne(utf8, i);
    // An invalid byte counts as one unit, like the U+FFFD that Utf8ToUtf16 writes for it.
    n += (cp != 0xFFFFFFFF && cp >= 0x10000) ? 2 : 1;
  }
  return n;
}

size_t Utf16PrefixBytes(std::string_view utf8, size_t units) {
  size_t i = 0, n = 0;
  while (i < utf8.size()) {
    size_t next = i;
    const uint32_t cp = DecodeOne(utf8, next);
    const size_t u = (cp != 0xFFFFFFFF && cp >= 0x10000) ? 2 : 1;
    // For "a" followed by U+1F600 and a limit of 2, the pair would make 3, so the result is 1
    // byte.
    if (n + u > units) break;
    n += u;
    i = next;
  }
  return i;
}

bool IsValidUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();)
    if (DecodeOne(bytes, i) == 0xFFFFFFFF) return false;
  return true;
}

}  // namespace jxo::plat
