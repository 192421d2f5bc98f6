#pragma once
// The library's plain routines: freeing, GUIDs, ticks, Base64, digests, JSON
// string escaping, UTF-8 and hexadecimal text.
//
// Text model (holds for the whole library): text is UTF-8 in std::string.
// Where a length "in characters" matters it is counted in UTF-16 code units
// (jxo::plat::Utf16Length); the "ANSI code page" is Windows-1252; a routine that
// yields "each byte as one character" returns the raw bytes in a std::string
// and leaves their reading to the caller.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jxoPlatform_Streams.h"

using TBytes = std::vector<uint8_t>;
// Days since 1899-12-30 00:00, the fraction being the time of day.
using TDateTime = double;

class TjxoStringStream : public jxo::plat::StringStream {
 public:
  using jxo::plat::StringStream::StringStream;
};

// Sets the variable to null first, then frees what it held.
template <class T>
void jxoFreeAndNil(T*& p) {
  T* q = p;
  p = nullptr;
  delete q;
}
template <class T>
void jxoFreeAndNil(std::unique_ptr<T>& p) {
  // Not reset(): the deleter is noexcept, and jxoFreeAndNilSafe must be able
  // to catch what a destructor raises.
  T* q = p.release();
  delete q;
}
// As jxoFreeAndNil, swallowing what the destructor raises (shutdown paths).
template <class T>
void jxoFreeAndNilSafe(T*& p) {
  try {
    jxoFreeAndNil(p);
  } catch (...) {
  }
}
template <class T>
void jxoFreeAndNilSafe(std::unique_ptr<T>& p) {
  try {
    jxoFreeAndNil(p);
  } catch (...) {
  }
}

// SHA-2 through OpenSSL; raise "SHA256 hashing is not available!" (and 384, 512)
// when OpenSSL lacks the digest.
void jxoHashSHA256OpenSSL(std::span<const uint8_t> data, TBytes& digest);
void jxoHashSHA384OpenSSL(std::span<const uint8_t> data, TBytes& digest);
void jxoHashSHA512OpenSSL(std::span<const uint8_t> data, TBytes& digest);
// The built-in SHA-2 of the text's UTF-8 bytes.
void jxoHashSHA256Text(std::string_view text, TBytes& digest);
void jxoHashSHA384Text(std::string_view text, TBytes& digest);
void jxoHashSHA512Text(std::string_view text, TBytes& digest);
// OpenSSL, falling back to the built-in digest on any failure.
void jxoHashSHA256(std::span<const uint8_t> data, TBytes& digest);
void jxoHashSHA384(std::span<const uint8_t> data, TBytes& digest);
void jxoHashSHA512(std::span<const uint8_t> data, TBytes& digest);
// Test seam: while set, the OpenSSL digest routines raise as if OpenSSL lacked
// the digest, so the built-in fall-back can be exercised.
void jxoSetOpenSSLDigestFailure(bool aFail);
// Built-in SHA-1 and MD5 (no OpenSSL needed).
TBytes jxoHashSHA1(std::span<const uint8_t> data);
TBytes jxoHashMD5Bytes(std::span<const uint8_t> data);

TDateTime jxoNow();     // local time
TDateTime jxoNowUTC();
// Whole seconds since 1970-01-01 00:00 UTC as decimal text.
std::string jxoDateTimeToUnix(TDateTime value, bool aInputIsUTC);
std::string jxoReplaceStr(std::string_view text, std::string_view from, std::string_view to);
// 32 upper-case hexadecimal digits from RAND_bytes.
std::string jxoNewGuid();
int64_t jxoGetTickCount();
// Milliseconds from aOld to aNew (low 32 bits of jxoGetTickCount), also across
// the 32-bit wrap: always below 2^32, so callers may compare it with a time-out.
uint64_t jxoGetTickDiff(uint32_t aOld, uint32_t aNew);

// A text as the single bytes of the ANSI code page (Windows-1252), for peers
// that read that. Where Windows-1252 lacks one of its characters, or where
// those bytes would read as other UTF-8 text ("Ã©" is C3 A9, the UTF-8 of
// "é"), its UTF-8 bytes go instead, so jxoAnsiBytesToText always gives the
// text back unchanged. (Bytes that are no UTF-8 text cannot round-trip.)
std::string jxoTextToAnsiBytes(std::string_view text);
// Bytes from such a peer as text: UTF-8 when they are valid UTF-8, else
// Windows-1252.
std::string jxoAnsiBytesToText(std::string_view bytes);

// Base64 (RFC 4648, "=" padding, no line breaks) of the text's UTF-8 bytes, or
// of jxoTextToAnsiBytes when aUTF8 is false.
std::string jxoEncodeBase64(std::string_view text, bool aUTF8);
// Base64 of raw bytes.
std::string jxoEncodeBase64Bytes(std::span<const uint8_t> data);
inline std::string jxoEncodeBase64Bytes(std::string_view bytes) {
  return jxoEncodeBase64Bytes(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
// The decoded bytes, raw. White space is skipped and missing padding is
// accepted; any other character outside the alphabet, data after the padding
// or a lone final digit makes the whole input invalid: jxoDecodeBase64 raises
// jxo::plat::ConvertError, jxoTryDecodeBase64 returns false.
std::string jxoDecodeBase64(std::string_view text);
bool jxoTryDecodeBase64(std::string_view text, std::string& aBytes);

std::string jxoMD5FromHex(std::string_view hex);
std::string jxoEscapeJSONString(std::string_view text);
std::string jxoUTF8BytesToString(std::span<const uint8_t> bytes);
TBytes jxoStringToUTF8Bytes(std::string_view text);
void jxoMove(const void* source, void* dest, int64_t count);
std::string jxoGetApplicationPath();  // with a trailing '/'
// The OpenSSL libraries are linked at build time here, so the folder is only
// kept (for callers that report it); it changes nothing that gets loaded.
void jxoSetOpenSSLLibPath(const std::string& folder);
std::string jxoGetOpenSSLLibPath();
// Raise jxo::plat::ConvertError for a pair that is no hexadecimal number.
void jxoHexToBytes(std::string_view hex, TBytes& bytes);
std::string jxoHexToString(std::string_view hex);  // raw bytes
std::string jxoBytesToHex(std::span<const uint8_t> bytes, bool upper = true);
bool jxoContainsText(std::string_view text, std::string_view subText);
