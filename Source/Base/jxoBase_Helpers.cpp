/*
 * Supplies the helpers the socket classes build on: digests, clock values, Base64 and hex, text
 * conversion, JSON escaping and GUIDs. The SHA-2 functions for bytes try OpenSSL first and turn to
 * the built-in hash on any exception, while the Text variants go straight to the built-in one.
 * Strings are taken as UTF-8, and conversions to code pages or UTF-16 happen inside the function
 * that needs them. Most functions keep no state; the shared items are the cached digests and
 * locale, the digest failure switch and the OpenSSL folder, which has its own mutex.
 */
#include "jxoBase_Helpers.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <locale.h>
#include <wctype.h>
#include <mutex>

#include "jxoPlatform_CodePage.h"
#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_Hash.h"
#include "jxoPlatform_Ticks.h"

namespace {

// While true, DigestOpenSSL throws at once, which sends jxoHashSHA256 and its siblings down their
// built-in path.
std::atomic<bool> gFailOpenSSLDigests{false};

std::mutex gOpenSSLPathLock;
std::string gOpenSSLPath;

constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 as a day number
constexpr double kMsPerDay = 86400000.0;

// Fetched once per process (a fetch costs more than hashing a short input);
// null when OpenSSL does not offer the digest.
const EVP_MD* Sha256Md() {
  // A static local is initialised once even when threads race here. A failed fetch is remembered
  // too: null stays for the rest of the process.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
const EVP_MD* Sha384Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  return md;
}
const EVP_MD* Sha512Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  return md;
}

// Hashes data in one call and throws notAvailable when the switch is set, the digest is missing or
// OpenSSL fails. The result goes through a local buffer, so digest is untouched when OpenSSL fails
// and the caller's fallback can fill it.
void DigestOpenSSL(const EVP_MD* md, const char* notAvailable, std::span<const uint8_t> data, TBytes& digest) {
  if (gFailOpenSSLDigests.load(std::memory_order_relaxed) || md == nullptr)
    throw jxo::plat::Exception(notAvailable);
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty span may carry a null pointer; this byte gives OpenSSL a valid address, and with
  // length 0 it is not hashed.
  static const uint8_t kEmpty = 0;
  if (EVP_Digest(data.empty() ? &kEmpty : data.data(), data.size(), out, &len, md, nullptr) != 1)
    throw jxo::plat::Exception(notAvailable);
  digest.assign(out, out + len);
}

template <class H>
void BuiltIn(std::span<const uint8_t> data, TBytes& digest) {
  H h;
  h.Update(data);
  auto d = h.Final();
  digest.assign(d.begin(), d.end());
}

// Only a view: the text must outlive the span.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// Returns -1 for a character that is not a hex digit, so callers must test the sign before
// shifting.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0-63: the digit's value; 64: white space; 65: padding; 255: invalid.
struct B64Table {
  uint8_t v[256];
  constexpr B64Table() : v() {
    // Everything starts as invalid and the known characters are written over it, so this loop has
    // to come first.
    for (int i = 0; i < 256; ++i) v[i] = 255;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kB64[i])] = uint8_t(i);
    v[uint8_t(' ')] = v[uint8_t('\t')] = v[uint8_t('\r')] = v[uint8_t('\n')] = 64;
    v[uint8_t('=')] = 65;
  }
};
constexpr B64Table kB64Decode;

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string Base64Encode(const uint8_t* p, size_t n) {
  std::string out;
  // Rounds up to whole groups of three bytes, four characters each: 4 bytes give (4 + 2) / 3 * 4 =
  // 8 characters. The size is exact, which lets the code below write through a bare pointer.
  out.resize((n + 2) / 3 * 4);
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes form 24 bits, read back as four 6-bit digits: "Man" is 0x4D616E, digits 19, 22,
    // 5, 46, which gives "TWFu".
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    *o++ = kB64[v >> 18];
    *o++ = kB64[(v >> 12) & 63];
    *o++ = kB64[(v >> 6) & 63];
    *o++ = kB64[v & 63];
  }
  // One byte left fills two digits and two padding signs: "M" becomes "TQ==".
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    *o++ = kB64[v >> 18];
    *o++ = kB64[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    // Two bytes left fill three digits and one padding sign: "Ma" becomes "TWE=".
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    *o++ = kB64[v >> 18];
    *o++ = kB64[(v >> 12) & 63];
    *o++ = kB64[(v >> 6) & 63];
    *o++ = '=';
  }
  return out;
}

// Upper-casing "by locale rules" for UTF-8 text: the C.UTF-8 locale's case
// table when the system has it, ASCII otherwise.
locale_t UpperLocale() {
  // Made once and kept for the whole process; newlocale returns 0 when the system lacks the
  // locale, and UpperCodePoints tests for that.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Works on whole code points because a UTF-16 half has no upper case of its own. Each code point
// maps to exactly one.
std::u32string UpperCodePoints(std::string_view text) {
  std::u16string u16 = jxo::plat::Utf8ToUtf16(text);
  std::u32string out;
  out.reserve(u16.size());
  locale_t loc = UpperLocale();
  for (size_t i = 0; i < u16.size(); ++i) {
    char32_t c = u16[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u16.size() && u16[i + 1] >= 0xDC00 && u16[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A half without
      // its partner fails the test above and is passed on as it is.
      c = 0x10000 + ((c - 0xD800) << 10) + (u16[i + 1] - 0xDC00);
      ++i;
    }
    if (loc != static_cast<locale_t>(0))
      c = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc));
    else if (c >= 'a' && c <= 'z')
      c -= 32;
    out += c;
  }
  return out;
}

}  // namespace

// ---- digests ----

void jxoHashSHA256OpenSSL(std::span<const uint8_t> data, TBytes& digest) {
  DigestOpenSSL(Sha256Md(), "SHA256 hashing is not available!", data, digest);
}
void jxoHashSHA384OpenSSL(std::span<const uint8_t> data, TBytes& digest) {
  DigestOpenSSL(Sha384Md(), "SHA384 hashing is not available!", data, digest);
}
void jxoHashSHA512OpenSSL(std::span<const uint8_t> data, TBytes& digest) {
  DigestOpenSSL(Sha512Md(), "SHA512 hashing is not available!", data, digest);
}

void jxoHashSHA256Text(std::string_view text, TBytes& digest) { BuiltIn<jxo::plat::Sha256Hash>(AsBytes(text), digest); }
void jxoHashSHA384Text(std::string_view text, TBytes& digest) { BuiltIn<jxo::plat::Sha384Hash>(AsBytes(text), digest); }
void jxoHashSHA512Text(std::string_view text, TBytes& digest) { BuiltIn<jxo::plat::Sha512Hash>(AsBytes(text), digest); }

// Does not report a missing OpenSSL digest: any exception leads to the built-in hash, which yields
// the same digest for the same data.
void jxoHashSHA256(std::span<const uint8_t> data, TBytes& digest) {
  try {
    jxoHashSHA256OpenSSL(data, digest);
  } catch (...) {
    BuiltIn<jxo::plat::Sha256Hash>(data, digest);
  }
}
void jxoHashSHA384(std::span<const uint8_t> data, TBytes& digest) {
  try {
    jxoHashSHA384OpenSSL(data, digest);
  } catch (...) {
    BuiltIn<jxo::plat::Sha384Hash>(data, digest);
  }
}
void jxoHashSHA512(std::span<const uint8_t> data, TBytes& digest) {
  try {
    jxoHashSHA512OpenSSL(data, digest);
  } catch (...) {
    BuiltIn<jxo::plat::Sha512Hash>(data, digest);
  }
}

void jxoSetOpenSSLDigestFailure(bool aFail) { gFailOpenSSLDigests.store(aFail); }

// SHA-1 and MD5 do not pass through DigestOpenSSL, so the failure switch has no effect on them.
TBytes jxoHashSHA1(std::span<const uint8_t> data) { return jxo::plat::Sha1(data); }
TBytes jxoHashMD5Bytes(std::span<const uint8_t> data) { return jxo::plat::Md5(data); }

// ---- time ----

TDateTime jxoNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t t = ts.tv_sec;
  tm local{};
  localtime_r(&t, &local);
  // Adding the zone's offset, daylight saving included, turns UTC seconds into local wall-clock
  // time. The integer division drops what is below a millisecond.
  double ms = (double(ts.tv_sec) + double(local.tm_gmtoff)) * 1000.0 + double(ts.tv_nsec / 1000000);
  return kUnixEpochDays + ms / kMsPerDay;
}

TDateTime jxoNowUTC() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  double ms = double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec / 1000000);
  // Whole days with the time as a fraction: noon on 1970-01-01 is 25569.5.
  return kUnixEpochDays + ms / kMsPerDay;
}

std::string jxoDateTimeToUnix(TDateTime value, bool aInputIsUTC) {
  // Round to the millisecond first so that 12:00:00 stored as 11:59:59.9999...
  // still gives the whole second it means.
  int64_t ms = std::llround((value - kUnixEpochDays) * kMsPerDay);
  int64_t secs = ms / 1000;
  // Division truncates towards zero, so -1500 ms gives -1 with remainder -500, and the step down
  // makes it -2.
  if (ms % 1000 < 0) --secs;  // floor for dates before 1970
  if (!aInputIsUTC) {
    // The wall-clock fields of the local time, handed to mktime to find UTC.
    time_t wall = static_cast<time_t>(secs);
    tm fields{};
    // gmtime_r only splits the number into date and time fields; localtime_r would apply the zone
    // offset a second time.
    gmtime_r(&wall, &fields);
    // A negative value makes mktime work out for itself whether daylight saving applied at that
    // moment.
    fields.tm_isdst = -1;
    time_t utc = mktime(&fields);
    secs = static_cast<int64_t>(utc);
  }
  return std::to_string(secs);
}

int64_t jxoGetTickCount() { return static_cast<int64_t>(jxo::plat::TickCount64()); }

// Example across the wrap: old 0xFFFFFFF0 and new 0x00000010 give 0x20, so 32 ticks. Longer spans
// than 2^32 ticks cannot be told from short ones.
uint64_t jxoGetTickDiff(uint32_t aOld, uint32_t aNew) {
  // Modulo 2^32: the elapsed time across the wrap, not 2^64 - old + new, which
  // a caller comparing it with a time-out would take for a time-out.
  return static_cast<uint32_t>(aNew - aOld);
}

// ---- text ----

std::string jxoReplaceStr(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position without moving pos forward, so the loop would not
  // end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    // The search resumes behind the match in the source, so inserted text is not searched again:
    // replacing "a" by "aa" ends, and "aaa" with "aa" replaced by "b" gives "ba".
    pos = hit + from.size();
  }
  out.append(text, pos);
  return out;
}

// Gives 32 upper-case hex digits without hyphens or braces. The connection constructor copies
// exactly that many into FGuid, so a change of format has to be made there as well.
std::string jxoNewGuid() {
  uint8_t g[16];
  if (RAND_bytes(g, sizeof g) != 1) throw jxo::plat::Exception("Random number generator failed");
  // The masks keep the random low bits and fix the high ones: 0xAB becomes 0x4B here, and 0xFF
  // becomes 0xBF in the next line.
  g[6] = uint8_t((g[6] & 0x0F) | 0x40);  // version 4
  g[8] = uint8_t((g[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return jxoBytesToHex(std::span<const uint8_t>(g, sizeof g), true);
}

// Picks Windows-1252 only when jxoAnsiBytesToText can restore the text from it. "é" becomes the
// single byte E9, which is not valid UTF-8. "Ã©" would become C3 A9, which reads as a UTF-8 "é",
// so it stays in UTF-8.
std::string jxoTextToAnsiBytes(std::string_view text) {
  if (IsAscii(text)) return std::string(text);
  std::string ansi = jxo::plat::Utf8ToCp1252(text);
  // UTF-8 in place of "?" for what 1252 lacks, and where the reader would take
  // the 1252 bytes for UTF-8.
  if (jxo::plat::Cp1252ToUtf8(ansi) != text || jxo::plat::IsValidUtf8(ansi)) return std::string(text);
  return ansi;
}

// Valid UTF-8 takes precedence and Windows-1252 is only the fallback; jxoTextToAnsiBytes relies on
// this order.
std::string jxoAnsiBytesToText(std::string_view bytes) {
  if (IsAscii(bytes) || jxo::plat::IsValidUtf8(bytes)) return std::string(bytes);
  return jxo::plat::Cp1252ToUtf8(bytes);
}

std::string jxoEncodeBase64(std::string_view text, bool aUTF8) {
  return jxoEncodeBase64Bytes(aUTF8 ? std::string(text) : jxoTextToAnsiBytes(text));
}

std::string jxoEncodeBase64Bytes(std::span<const uint8_t> data) { return Base64Encode(data.data(), data.size()); }

// Accepts white space anywhere and missing padding at the end. On false, aBytes may already hold
// the groups decoded before the error, so callers must not use it.
bool jxoTryDecodeBase64(std::string_view text, std::string& aBytes) {
  aBytes.clear();
  aBytes.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int digits = 0;
  int padding = 0;
  for (char ch : text) {
    uint8_t v = kB64Decode.v[static_cast<unsigned char>(ch)];
    if (v == 64) continue;
    if (v == 65) {
      ++padding;
      continue;
    }
    // Once padding has been seen only more padding or white space may follow, so two encoded texts
    // joined together are refused.
    if (v == 255 || padding != 0) return false;
    acc = (acc << 6) | v;
    if (++digits == 4) {
      // Each cast keeps the low 8 bits, which cuts the 24 collected bits into three bytes.
      aBytes += char(acc >> 16);
      aBytes += char(acc >> 8);
      aBytes += char(acc);
      acc = 0;
      digits = 0;
    }
  }
  switch (digits) {
    case 0:
      // Complete groups need no padding, so "TWFu=" fails. Empty text passes and gives no bytes.
      return padding == 0;
    case 2:
      if (padding != 0 && padding != 2) return false;
      // Two digits hold 12 bits, of which the upper 8 are the byte: "TQ" is 0x4D0, shifted to
      // 0x4D, "M".
      aBytes += char(acc >> 4);
      return true;
    case 3:
      if (padding > 1) return false;
      // Three digits hold 18 bits: the first byte lies above bit 10, the second above bit 2, and
      // the last two bits are dropped.
      aBytes += char(acc >> 10);
      aBytes += char(acc >> 2);
      return true;
    default:  // a single digit carries no whole byte
      return false;
  }
}

std::string jxoDecodeBase64(std::string_view text) {
  std::string out;
  // The input is not echoed: it may be a credential.
  if (!jxoTryDecodeBase64(text, out)) throw jxo::plat::ConvertError("Invalid Base64 text");
  return out;
}

// Hashes the bytes the hex stands for, not its characters, and throws ConvertError on a bad digit
// pair.
std::string jxoMD5FromHex(std::string_view hex) {
  TBytes bytes;
  jxoHexToBytes(hex, bytes);
  TBytes digest = jxo::plat::Md5(bytes);
  return jxoBytesToHex(digest, true);
}

// The result is pure ASCII and carries no surrounding quotes; the caller adds them.
std::string jxoEscapeJSONString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 16);
  auto escapeUnit = [&out](uint32_t u) {
    char buf[6] = {'\\', 'u', kHexUpper[(u >> 12) & 15], kHexUpper[(u >> 8) & 15], kHexUpper[(u >> 4) & 15],
                   kHexUpper[u & 15]};
    out.append(buf, sizeof buf);
  };
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // Plain printable ASCII is copied in runs.
    size_t start = i;
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 32 || c > 126 || c == '"' || c == '/' || c == '\\') break;
      ++i;
    }
    out.append(text, start, i - start);
    if (i == n) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case 8: out += "\\b"; break;
        case 9: out += "\\t"; break;
        case 10: out += "\\n"; break;
        case 12: out += "\\f"; break;
        case 13: out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '/': out += "\\/"; break;
        case '\\': out += "\\\\"; break;
        default: escapeUnit(c); break;
      }
      ++i;
      continue;
    }
    // A run of non-ASCII bytes never splits a UTF-8 sequence; each of its
    // UTF-16 code units (two for an astral character) becomes one escape.
    start = i;
    while (i < n && static_cast<unsigned char>(text[i]) >= 0x80) ++i;
    for (char16_t u : jxo::plat::Utf8ToUtf16(text.substr(start, i - start))) escapeUnit(u);
  }
  return out;
}

std::string jxoUTF8BytesToString(std::span<const uint8_t> bytes) {
  std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (jxo::plat::IsValidUtf8(raw)) return std::string(raw);
  return jxo::plat::Utf16ToUtf8(jxo::plat::Utf8ToUtf16(raw));  // bad sequences become U+FFFD
}

TBytes jxoStringToUTF8Bytes(std::string_view text) { return TBytes(text.begin(), text.end()); }

void jxoMove(const void* source, void* dest, int64_t count) {
  // memmove allows source and dest to overlap. A zero or negative count does nothing; cast to
  // size_t, a negative one would become a huge length.
  if (count > 0) std::memmove(dest, source, static_cast<size_t>(count));
}

std::string jxoGetApplicationPath() {
  std::string path(4096, '\0');
  ssize_t len = readlink("/proc/self/exe", path.data(), path.size());
  if (len <= 0) return "./";
  // readlink adds no terminator, so its return value is the only measure of the path's length.
  path.resize(static_cast<size_t>(len));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "./";
  // Keeps the slash, so a file name can be appended directly: "/opt/app/server" gives "/opt/app/".
  path.resize(slash + 1);
  return path;
}

void jxoSetOpenSSLLibPath(const std::string& folder) {
  std::lock_guard<std::mutex> guard(gOpenSSLPathLock);
  gOpenSSLPath = folder;
}

// Returns a copy made under the lock, so a later change of the folder does not reach the caller's
// string.
std::string jxoGetOpenSSLLibPath() {
  std::lock_guard<std::mutex> guard(gOpenSSLPathLock);
  return gOpenSSLPath;
}

void jxoHexToBytes(std::string_view hex, TBytes& bytes) {
  // Decoded into a local vector, so bytes keeps its old content when a bad pair throws.
  TBytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(hex[2 * i]);
    int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0)
      throw jxo::plat::ConvertError("'" + std::string(hex.substr(2 * i, 2)) + "' is not a valid hexadecimal value");
    out[i] = uint8_t((hi << 4) | lo);
  }
  bytes = std::move(out);
}

std::string jxoHexToString(std::string_view hex) {
  TBytes bytes;
  jxoHexToBytes(hex, bytes);
  return std::string(bytes.begin(), bytes.end());
}

std::string jxoBytesToHex(std::span<const uint8_t> bytes, bool upper) {
  const char* digits = upper ? kHexUpper : kHexLower;
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // High half first: 0x4B becomes "4B", or "4b" in lower case.
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

// Ignores case by upper-casing both sides and comparing code points, so a match cannot begin in
// the middle of a UTF-8 sequence.
bool jxoContainsText(std::string_view text, std::string_view subText) {
  // An empty sub text (an unset option, typically) matches nothing.
  if (subText.empty()) return false;
  std::u32string hay = UpperCodePoints(text);
  std::u32string needle = UpperCodePoints(subText);
  return hay.find(needle) != std::u32string::npos;
}
