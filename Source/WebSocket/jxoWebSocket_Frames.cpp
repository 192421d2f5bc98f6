/*
 * Builds and parses frame headers, masks payloads, makes mask keys and checks or repairs UTF-8.
 * Masking keeps nothing between calls, so the caller carries the key index from one piece of a
 * payload to the next. The UTF-8 check runs a bulk pass over whole sequences, then a bytewise loop
 * that can stop inside a sequence and resume with the next Feed; Finish must follow the last Feed
 * to catch one left open. Mask keys come from a pool that each thread has for itself.
 */
#include "jxoWebSocket_Frames.h"

#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {
constexpr uint64_t kHighBits = 0x8080808080808080ULL;
}

uint8_t jxoOpcodeToWire(TOpcode aOpCode) { return aOpCode == opNone ? 0 : uint8_t(aOpCode); }

TOpcode jxoWireToOpcode(uint8_t aValue) {
  switch (aValue) {
    case opContinuation:
    case opText:
    case opBinary:
    case opClose:
    case opPing:
    case opPong:
      return TOpcode(aValue);
    default:
      return opNone;
  }
}

const char* jxoOpcodeName(TOpcode aOpCode) {
  switch (aOpCode) {
    case opContinuation: return "continuation";
    case opText: return "text";
    case opBinary: return "binary";
    case opClose: return "close";
    case opPing: return "ping";
    case opPong: return "pong";
    default: return "none";
  }
}

size_t jxoWSBuildFrameHeader(uint8_t* out, uint8_t aFirstByte, uint64_t aLength, const uint8_t* aKey) {
  size_t n = 0;
  out[n++] = aFirstByte;
  const uint8_t maskBit = aKey ? 0x80 : 0x00;
  if (aLength < 126) {
    out[n++] = uint8_t(maskBit | aLength);
  } else if (aLength <= 0xFFFF) {
    // High byte first: an unmasked length of 300 goes out as 126, 0x01, 0x2C. A length of 126
    // already needs this form, because 126 and 127 are codes in the 7-bit field.
    out[n++] = maskBit | 126;
    out[n++] = uint8_t(aLength >> 8);
    out[n++] = uint8_t(aLength);
  } else {
    out[n++] = maskBit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = uint8_t(aLength >> shift);
  }
  if (aKey) {
    std::memcpy(out + n, aKey, 4);
    n += 4;
  }
  return n;
}

size_t jxoWSParseFrameHeader(const uint8_t* data, size_t size, TjxoWSFrameHeader& aHeader) {
  if (size < 2) return 0;
  const bool masked = (data[1] & 0x80) != 0;
  const uint8_t code = data[1] & 0x7F;
  const size_t lengthBytes = code == 126 ? 2 : code == 127 ? 8 : 0;
  const size_t total = 2 + lengthBytes + (masked ? 4 : 0);
  // aHeader is not touched until the whole header is there, so the caller can try again with more
  // bytes. A second byte of 0xFE means masked with code 126, which needs 2 + 2 + 4 = 8 bytes.
  if (size < total) return 0;
  aHeader.First = data[0];
  aHeader.LengthCode = code;
  aHeader.Masked = masked;
  uint64_t length = lengthBytes ? 0 : code;
  for (size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | data[2 + i];
  aHeader.Length = length;
  if (masked) std::memcpy(aHeader.Key, data + 2 + lengthBytes, 4);
  return total;
}

size_t jxoWSMaskCopy(uint8_t* dst, const uint8_t* src, size_t size, const uint8_t* aKey, size_t aKeyIndex) {
  // Rotate the key so that byte 0 of the data meets key byte aKeyIndex; from
  // then on every 4-aligned offset of the data starts the key again.
  uint8_t k[4];
  for (size_t j = 0; j < 4; ++j) k[j] = aKey[(aKeyIndex + j) & 3];
  uint32_t k32;
  std::memcpy(&k32, k, 4);
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i km = _mm_set1_epi32(int(k32));
  // Each round loads its bytes before it stores them, which is what lets dst equal src; buffers
  // that overlap at another offset are not covered.
  for (; i + 64 <= size; i += 64) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(a, km));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16), _mm_xor_si128(b, km));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 32), _mm_xor_si128(c, km));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 48), _mm_xor_si128(d, km));
  }
  for (; i + 16 <= size; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(a, km));
  }
#endif
  const uint64_t k64 = (uint64_t(k32) << 32) | k32;
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, src + i, 8);
    w ^= k64;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < size; ++i) dst[i] = src[i] ^ k[i & 3];
  // Starting at key byte 3, six bytes end at (3 + 6) & 3 = 1, where the next piece has to start.
  return (aKeyIndex + size) & 3;
}

size_t jxoWSMask(uint8_t* data, size_t size, const uint8_t* aKey, size_t aKeyIndex) {
  return jxoWSMaskCopy(data, data, size, aKey, aKeyIndex);
}

void jxoWSNewMaskKey(uint8_t* aKey) {
  // RAND_bytes drawn in blocks per thread: each key is fresh CSPRNG output,
  // used once, at a fraction of the cost of one call per frame.
  thread_local uint8_t pool[1024];
  // Starting as used up makes a thread's first call fill the pool; one fill gives 1024 / 4 = 256
  // keys.
  thread_local size_t used = sizeof pool;
  if (used + 4 > sizeof pool) {
    if (RAND_bytes(pool, int(sizeof pool)) != 1) throw std::runtime_error("RAND_bytes failed");
    // Reset only after RAND_bytes succeeded: after a failure the pool still counts as used up, so
    // the next call tries to fill it again instead of handing out its old bytes.
    used = 0;
  }
  std::memcpy(aKey, pool + used, 4);
  std::memset(pool + used, 0, 4);
  used += 4;
}

namespace {
// Sets the expectations after a lead byte; False for a byte that cannot lead.
inline bool StartSequence(uint8_t b, uint8_t& need, uint8_t& lo, uint8_t& hi) {
  // lo and hi bound only the first continuation byte, which decides the narrow cases: E0 80 would
  // be overlong, ED A0 a surrogate and F4 90 past U+10FFFF. Callers widen the range again after
  // it. C0, C1, F5 and above, and a stray continuation byte give False and leave need as it was.
  lo = 0x80;
  hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (b == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    return false;
  }
  return true;
}
}  // namespace

namespace {
inline bool Cont(uint8_t b) { return (b & 0xC0) == 0x80; }

// Whole sequences while at least four bytes remain; returns where it stopped
// (at a sequence boundary), or size + 1 on an invalid sequence.
size_t ValidateBulk(const uint8_t* data, size_t size) {
  size_t i = 0;
  // Four bytes is the longest sequence, so reads up to data[i + 3] stay inside the buffer; up to
  // three last bytes can be left for Feed's own loop.
  while (i + 4 <= size) {
    const uint8_t b = data[i];
    if (b < 0x80) {
      while (i + 16 <= size) {
        uint64_t a, c;
        std::memcpy(&a, data + i, 8);
        std::memcpy(&c, data + i + 8, 8);
        if ((a | c) & kHighBits) break;
        i += 16;
      }
      while (i < size && data[i] < 0x80) ++i;
      continue;
    }
    const uint8_t c1 = data[i + 1];
    if (b >= 0xC2 && b <= 0xDF) {
      if (!Cont(c1)) return size + 1;
      i += 2;
    } else if ((b & 0xF0) == 0xE0) {
      const uint8_t lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
      if (c1 < lo || c1 > hi || !Cont(data[i + 2])) return size + 1;
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      const uint8_t lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
      if (c1 < lo || c1 > hi || !Cont(data[i + 2]) || !Cont(data[i + 3])) return size + 1;
      i += 4;
    } else {
      return size + 1;
    }
  }
  return i;
}
}  // namespace

bool TjxoUTF8Validator::Feed(const uint8_t* data, size_t size) {
  if (bad_) return false;
  size_t i = 0;
  // The bulk pass can only start at a sequence boundary. A piece that arrives while a sequence is
  // open goes wholly through the loop below, which finishes that sequence first.
  if (need_ == 0) {
    i = ValidateBulk(data, size);
    if (i > size) {
      bad_ = true;
      return false;
    }
  }
  while (i < size) {
    if (need_ == 0) {
      // Text is mostly ASCII: skip it 16 bytes at a time.
      while (i + 16 <= size) {
        uint64_t a, b;
        std::memcpy(&a, data + i, 8);
        std::memcpy(&b, data + i + 8, 8);
        if ((a | b) & kHighBits) break;
        i += 16;
      }
      while (i < size && data[i] < 0x80) ++i;
      if (i >= size) break;
      const uint8_t b = data[i++];
      if (!StartSequence(b, need_, lo_, hi_)) {
        bad_ = true;
        return false;
      }
      lastLeadF4_ = b == 0xF4;
    } else {
      const uint8_t b = data[i++];
      if (b < lo_ || b > hi_) {
        bad_ = true;
        return false;
      }
      lo_ = 0x80;
      hi_ = 0xBF;
      --need_;
      lastLeadF4_ = false;
    }
  }
  return true;
}

bool TjxoUTF8Validator::Finish() const {
  if (bad_) return false;
  // need_ is 3 only straight after a four-byte lead, so F4 alone passes, while F0 alone or F4 80
  // does not.
  return need_ == 0 || (need_ == 3 && lastLeadF4_);
}

bool jxoIsValidUTF8(const uint8_t* data, size_t size) {
  TjxoUTF8Validator v;
  return v.Feed(data, size) && v.Finish();
}

std::string jxoUTF8Sanitize(const uint8_t* data, size_t size) {
  // A last 0xF4 passes the check but is no complete sequence, so it takes the slow path and comes
  // out as U+FFFD.
  if (jxoIsValidUTF8(data, size) && !(size > 0 && data[size - 1] == 0xF4))
    return std::string(reinterpret_cast<const char*>(data), size);
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(size + 8);
  size_t i = 0;
  while (i < size) {
    const uint8_t b = data[i];
    if (b < 0x80) {
      out.push_back(char(b));
      ++i;
      continue;
    }
    uint8_t need, lo, hi;
    if (!StartSequence(b, need, lo, hi)) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take the lead and as many fitting continuation bytes as follow; a
    // sequence cut short becomes one replacement character.
    size_t j = i + 1;
    uint8_t got = 0;
    while (got < need && j < size && data[j] >= lo && data[j] <= hi) {
      lo = 0x80;
      hi = 0xBF;
      ++j;
      ++got;
    }
    if (got == need)
      out.append(reinterpret_cast<const char*>(data + i), j - i);
    else
      out += kReplacement;
    // The byte that did not fit is looked at again as a new start: E2 82 41 gives one U+FFFD and
    // then A, while E0 80 gives two, since the 80 cannot lead either.
    i = j;
  }
  return out;
}
