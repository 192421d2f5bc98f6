/*
 * Computes MD5, SHA-1 and SHA-2 digests, and the one-shot HMACs built on them, in portable C++.
 * Update passes its bytes through Absorb, which counts them, feeds whole blocks to the class's
 * Compress and keeps the remainder in buffer_. Final closes the message through Pad, writes the
 * state words out as bytes and resets the object, in that order, because the digest is read from
 * the state that the reset overwrites. SHA-224 and SHA-384 run the code of SHA-256 and SHA-512
 * from other initial values and keep a shorter prefix of the result.
 */
#include "jxoPlatform_Hash.h"

#include <cstring>

namespace jxo::plat {
namespace {

// The rotate helpers need n from 1 to one less than the word width: n = 0 would shift by the full
// width, which is undefined in C++. The counts used below are constants or come from kMd5R, and
// stay within that range.
inline uint32_t Rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t Rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint64_t Rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Assembling the word byte by byte gives the same value on any host byte order and needs no
// alignment of p. Each byte is widened to uint32_t first, since p[0] << 24 on a promoted int could
// reach the sign bit.
inline uint32_t LoadBe32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t LoadBe64(const uint8_t* p) { return (uint64_t(LoadBe32(p)) << 32) | LoadBe32(p + 4); }
inline void StoreBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
// High half first, so the eight bytes come out in big-endian order like those of StoreBe32.
inline void StoreBe64(uint8_t* p, uint64_t v) {
  StoreBe32(p, uint32_t(v >> 32));
  StoreBe32(p + 4, uint32_t(v));
}

// Buffers a partial block and hands whole blocks to compress in one call.
template <size_t B, class F>
void Absorb(uint8_t (&buffer)[B], size_t& used, uint64_t& length, const void* data, size_t size, F&& compress) {
  // Returning early also means that an empty span or view, whose data pointer may be null, never
  // reaches memcpy.
  if (size == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Counts the bytes of the whole message, buffered ones included; Pad later turns the total into
  // the bit length.
  length += size;
  // A started block must be completed before newer input is compressed, or the bytes would be
  // hashed out of order. With B = 64, used = 60 and size = 200, 4 bytes fill the buffer, 3 blocks
  // (192 bytes) then go straight from the input, and the last 4 bytes are buffered.
  if (used != 0) {
    size_t take = B - used < size ? B - used : size;
    std::memcpy(buffer + used, p, take);
    used += take;
    p += take;
    size -= take;
    // The input ran out before the block was full, so it stays buffered. A full buffer is
    // compressed at once, which keeps used below B between calls; Pad depends on that for its
    // marker byte.
    if (used < B) return;
    compress(buffer, 1);
    used = 0;
  }
  // Whole blocks are read directly from the caller's memory, without a copy through buffer.
  size_t blocks = size / B;
  if (blocks != 0) {
    compress(p, blocks);
    p += blocks * B;
    size -= blocks * B;
  }
  // The buffer is empty by now, either from the start or after the flush above, so the tail is
  // stored at offset 0.
  if (size != 0) {
    std::memcpy(buffer, p, size);
    used = size;
  }
}

// Appends the 0x80 marker, zeros and the bit length (the last lenBytes bytes
// of the final block; only the low 64 bits are ever non-zero).
template <size_t B, class F>
void Pad(uint8_t (&buffer)[B], size_t used, uint64_t length, size_t lenBytes, bool bigEndian, F&& compress) {
  // There is room for the marker because used is below B on entry. used is a local copy, so the
  // object's own used_ is stale afterwards, and the object has to be reset before it can absorb
  // more data.
  buffer[used++] = 0x80;
  // When the marker leaves too little room for the length field, this block is closed with zeros
  // and the length goes into another one. With B = 64 and lenBytes = 8, a 55-byte message gives
  // used = 56 and fits; a 56-byte one gives 57 and takes a second block.
  if (used > B - lenBytes) {
    std::memset(buffer + used, 0, B - used);
    compress(buffer, 1);
    used = 0;
  }
  // For a 16-byte length field this also clears the upper eight bytes, which the loop below leaves
  // untouched.
  std::memset(buffer + used, 0, B - used);
  uint64_t bits = length << 3;
  for (size_t i = 0; i < 8; ++i) {
    // A 3-byte message has 24 bits, 0x18. Big-endian puts that byte last, at buffer[63] of a
    // 64-byte block; little-endian puts it first in the field, at buffer[56].
    if (bigEndian)
      buffer[B - 1 - i] = uint8_t(bits >> (8 * i));
    else
      buffer[B - lenBytes + i] = uint8_t(bits >> (8 * i));
  }
  compress(buffer, 1);
}

// One additive constant per step, picked by the step number i. A mistyped entry in this or the
// other tables raises no error; it just yields wrong digests.
constexpr uint32_t kMd5K[64] = {
    0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu,
    0xf57c0fafu, 0x4787c62au, 0xa8304613u, 0xfd469501u,
    0x698098d8u, 0x8b44f7afu, 0xffff5bb1u, 0x895cd7beu,
    0x6b901122u, 0xfd987193u, 0xa679438eu, 0x49b40821u,
    0xf61e2562u, 0xc040b340u, 0x265e5a51u, 0xe9b6c7aau,
    0xd62f105du, 0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u,
    0x21e1cde6u, 0xc33707d6u, 0xf4d50d87u, 0x455a14edu,
    0xa9e3e905u, 0xfcefa3f8u, 0x676f02d9u, 0x8d2a4c8au,
    0xfffa3942u, 0x8771f681u, 0x6d9d6122u, 0xfde5380cu,
    0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u,
    0x289b7ec6u, 0xeaa127fau, 0xd4ef3085u, 0x04881d05u,
    0xd9d4d039u, 0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u,
    0xf4292244u, 0x432aff97u, 0xab9423a7u, 0xfc93a039u,
    0x655b59c3u, 0x8f0ccc92u, 0xffeff47du, 0x85845dd1u,
    0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u,
    0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu, 0xeb86d391u
};
// Left-rotation count for each step; the four rows line up with the four loops of sixteen steps in
// Md5Hash::Compress.
constexpr int kMd5R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                           5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                           4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                           6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// One constant per round, shared by SHA-256 and SHA-224 because both run Sha256Base::Compress.
constexpr uint32_t kSha256K[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u,
    0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u,
    0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu,
    0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u,
    0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u,
    0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u,
    0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u,
    0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u
};
constexpr uint32_t kSha256Iv[8] = {
    0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
    0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u
};
// The different starting state is why a SHA-224 digest is not simply the first 28 bytes of the
// SHA-256 digest of the same message.
constexpr uint32_t kSha224Iv[8] = {
    0xc1059ed8u, 0x367cd507u, 0x3070dd17u, 0xf70e5939u,
    0xffc00b31u, 0x68581511u, 0x64f98fa7u, 0xbefa4fa4u
};
// Eighty entries for the eighty rounds of Sha512Base::Compress, used by SHA-512 and SHA-384 alike.
constexpr uint64_t kSha512K[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL
};
constexpr uint64_t kSha512Iv[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL
};
constexpr uint64_t kSha384Iv[8] = {
    0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL, 0x152fecd8f70e5939ULL,
    0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL, 0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL
};

}  // namespace

// ---- MD5 ----

void Md5Hash::Reset() {
  // buffer_ needs no clearing: with used_ at 0 its old bytes are not read before being
  // overwritten.
  state_[0] = 0x67452301u;
  state_[1] = 0xefcdab89u;
  state_[2] = 0x98badcfeu;
  state_[3] = 0x10325476u;
  length_ = 0;
  used_ = 0;
}

// Runs the 64 steps over each of the consecutive blocks, with the state after one block being the
// input to the next. It touches neither length_ nor used_, so both Absorb and Pad can call it.
void Md5Hash::Compress(const uint8_t* block, size_t blocks) {
  for (; blocks != 0; --blocks, block += kBlockSize) {
    uint32_t m[16];
    // MD5 reads its message words little-endian, unlike the SHA family below.
    for (int i = 0; i < 16; ++i) m[i] = LoadLe32(block + 4 * i);
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    // The argument f is computed from b, c and d before the call changes them. Inside, the
    // variables shift by one place, with t holding the old d until it becomes the new a, while the
    // new b is built from the old a and b.
    auto step = [&](uint32_t f, int i, int g) {
      uint32_t t = d;
      d = c;
      c = b;
      b = b + Rotl32(a + f + kMd5K[i] + m[g], kMd5R[i]);
      a = t;
    };
    // Each group of sixteen steps has its own mixing function and its own order of message words;
    // & 15 takes the index modulo 16. For example, i = 16 uses word 81 & 15 = 1 and i = 17 uses
    // word 86 & 15 = 6.
    for (int i = 0; i < 16; ++i) step((b & c) | (~b & d), i, i);
    for (int i = 16; i < 32; ++i) step((d & b) | (~d & c), i, (5 * i + 1) & 15);
    for (int i = 32; i < 48; ++i) step(b ^ c ^ d, i, (3 * i + 5) & 15);
    for (int i = 48; i < 64; ++i) step(c ^ (b | ~d), i, (7 * i) & 15);
    // Adding to the state from before the block, rather than replacing it, keeps the steps from
    // being run backwards to recover that state.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
  }
}

void Md5Hash::Update(const void* data, size_t size) {
  Absorb(buffer_, used_, length_, data, size, [this](const uint8_t* p, size_t n) { Compress(p, n); });
}

Md5Hash::Digest Md5Hash::Final() {
  // MD5 ends with an 8-byte little-endian bit length, and its state words are written
  // little-endian as well.
  Pad(buffer_, used_, length_, 8, false, [this](const uint8_t* p, size_t n) { Compress(p, n); });
  Digest out;
  for (int i = 0; i < 4; ++i) StoreLe32(out.data() + 4 * i, state_[i]);
  // Must come after the state has been copied to out. It also replaces the used_ value that Pad
  // left stale.
  Reset();
  return out;
}

// ---- SHA-1 ----

void Sha1Hash::Reset() {
  state_[0] = 0x67452301u;
  state_[1] = 0xefcdab89u;
  state_[2] = 0x98badcfeu;
  state_[3] = 0x10325476u;
  state_[4] = 0xc3d2e1f0u;
  length_ = 0;
  used_ = 0;
}

// Expands every 64-byte block to 80 words, runs 80 steps on a working copy of the state and adds
// the result back, so consecutive blocks chain.
void Sha1Hash::Compress(const uint8_t* block, size_t blocks) {
  for (; blocks != 0; --blocks, block += kBlockSize) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = LoadBe32(block + 4 * i);
    // Has to run upwards, since from i = 19 on w[i - 3] is itself a word made by this loop.
    for (int i = 16; i < 80; ++i) w[i] = Rotl32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
    // Four rounds of twenty, each with its own function; five steps per pass
    // so that the variables rotate by name instead of by copying.
#define JXO_SHA1_STEP(F, K, a, b, c, d, e, i) \
  e += Rotl32(a, 5) + (F) + (K) + w[i];       \
  b = Rotl32(b, 30);
// Each step writes only e and b, and the next call passes the names moved round by one, so the
// variable just computed takes the role of a. After five steps every name is back in its first
// role, which is why the loop advances by 5 and 20 must stay a multiple of it.
#define JXO_SHA1_ROUND(F, K, from)                                     \
  for (int i = from; i < from + 20; i += 5) {                         \
    JXO_SHA1_STEP(F(b, c, d), K, a, b, c, d, e, i)                    \
    JXO_SHA1_STEP(F(a, b, c), K, e, a, b, c, d, i + 1)                \
    JXO_SHA1_STEP(F(e, a, b), K, d, e, a, b, c, i + 2)                \
    JXO_SHA1_STEP(F(d, e, a), K, c, d, e, a, b, i + 3)                \
    JXO_SHA1_STEP(F(c, d, e), K, b, c, d, e, a, i + 4)                \
  }
// These expect plain variable names: the arguments are not parenthesized, so an expression passed
// in could regroup with the operators around it.
#define JXO_SHA1_CH(x, y, z) ((x & y) | (~x & z))
#define JXO_SHA1_PARITY(x, y, z) (x ^ y ^ z)
#define JXO_SHA1_MAJ(x, y, z) ((x & y) | (x & z) | (y & z))
    // The starts 0, 20, 40 and 60 together cover w[0] to w[79] once each.
    JXO_SHA1_ROUND(JXO_SHA1_CH, 0x5a827999u, 0)
    JXO_SHA1_ROUND(JXO_SHA1_PARITY, 0x6ed9eba1u, 20)
    JXO_SHA1_ROUND(JXO_SHA1_MAJ, 0x8f1bbcdcu, 40)
    JXO_SHA1_ROUND(JXO_SHA1_PARITY, 0xca62c1d6u, 60)
#undef JXO_SHA1_STEP
#undef JXO_SHA1_ROUND
#undef JXO_SHA1_CH
#undef JXO_SHA1_PARITY
#undef JXO_SHA1_MAJ
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
  }
}

void Sha1Hash::Update(const void* data, size_t size) {
  Absorb(buffer_, used_, length_, data, size, [this](const uint8_t* p, size_t n) { Compress(p, n); });
}

Sha1Hash::Digest Sha1Hash::Final() {
  Pad(buffer_, used_, length_, 8, true, [this](const uint8_t* p, size_t n) { Compress(p, n); });
  Digest out;
  for (int i = 0; i < 5; ++i) StoreBe32(out.data() + 4 * i, state_[i]);
  Reset();
  return out;
}

// ---- SHA-256 / SHA-224 ----

void Sha256Base::Init(const uint32_t (&iv)[8]) {
  // The parameter is a reference to an array of exactly eight words, so the compiler guarantees
  // that sizeof state_ bytes can be read from it.
  std::memcpy(state_, iv, sizeof state_);
  length_ = 0;
  used_ = 0;
}

// Same shape as the SHA-1 version: expand the block to a schedule, mix a working copy of the
// state, add it back. SHA-224 goes through here unchanged.
void Sha256Base::Compress(const uint8_t* block, size_t blocks) {
  for (; blocks != 0; --blocks, block += kBlockSize) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = LoadBe32(block + 4 * i);
    for (int i = 16; i < 64; ++i) {
      // The last term in s0 and s1 is a plain shift, not a rotation, so its low bits are meant to
      // drop out.
      uint32_t s0 = Rotr32(w[i - 15], 7) ^ Rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = Rotr32(w[i - 2], 17) ^ Rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t s1 = Rotr32(e, 6) ^ Rotr32(e, 11) ^ Rotr32(e, 25);
      uint32_t ch = (e & f) ^ (~e & g);
      uint32_t t1 = h + s1 + ch + kSha256K[i] + w[i];
      uint32_t s0 = Rotr32(a, 2) ^ Rotr32(a, 13) ^ Rotr32(a, 22);
      uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      uint32_t t2 = s0 + maj;
      // The order of these assignments matters: each variable passes its old value on before it is
      // overwritten, and e must take d + t1 before d receives c.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
  }
}

void Sha256Base::Update(const void* data, size_t size) {
  Absorb(buffer_, used_, length_, data, size, [this](const uint8_t* p, size_t n) { Compress(p, n); });
}

// outSize must not exceed 32. The state is serialized in full and then cut, so SHA-224 keeps the
// first 28 bytes and drops state_[7]. The object is left in its padded state; the Final of the
// derived class resets it.
void Sha256Base::Finish(uint8_t* out, size_t outSize) {
  Pad(buffer_, used_, length_, 8, true, [this](const uint8_t* p, size_t n) { Compress(p, n); });
  uint8_t full[32];
  for (int i = 0; i < 8; ++i) StoreBe32(full + 4 * i, state_[i]);
  std::memcpy(out, full, outSize);
}

// The reset sits in the derived class because only that class knows which initial values belong to
// it.
void Sha256Hash::Reset() { Init(kSha256Iv); }
Sha256Hash::Digest Sha256Hash::Final() {
  Digest out;
  Finish(out.data(), out.size());
  Reset();
  return out;
}

void Sha224Hash::Reset() { Init(kSha224Iv); }
Sha224Hash::Digest Sha224Hash::Final() {
  Digest out;
  Finish(out.data(), out.size());
  Reset();
  return out;
}

// ---- SHA-512 / SHA-384 ----

void Sha512Base::Init(const uint64_t (&iv)[8]) {
  std::memcpy(state_, iv, sizeof state_);
  length_ = 0;
  used_ = 0;
}

// Follows Sha256Base::Compress with 64-bit words, 128-byte blocks, 80 rounds and other rotation
// counts, so the constants of the two must not be mixed.
void Sha512Base::Compress(const uint8_t* block, size_t blocks) {
  for (; blocks != 0; --blocks, block += kBlockSize) {
    uint64_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = LoadBe64(block + 8 * i);
    for (int i = 16; i < 80; ++i) {
      uint64_t s0 = Rotr64(w[i - 15], 1) ^ Rotr64(w[i - 15], 8) ^ (w[i - 15] >> 7);
      uint64_t s1 = Rotr64(w[i - 2], 19) ^ Rotr64(w[i - 2], 61) ^ (w[i - 2] >> 6);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint64_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    uint64_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (int i = 0; i < 80; ++i) {
      uint64_t s1 = Rotr64(e, 14) ^ Rotr64(e, 18) ^ Rotr64(e, 41);
      uint64_t ch = (e & f) ^ (~e & g);
      uint64_t t1 = h + s1 + ch + kSha512K[i] + w[i];
      uint64_t s0 = Rotr64(a, 28) ^ Rotr64(a, 34) ^ Rotr64(a, 39);
      uint64_t maj = (a & b) ^ (a & c) ^ (b & c);
      uint64_t t2 = s0 + maj;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
  }
}

void Sha512Base::Update(const void* data, size_t size) {
  Absorb(buffer_, used_, length_, data, size, [this](const uint8_t* p, size_t n) { Compress(p, n); });
}

void Sha512Base::Finish(uint8_t* out, size_t outSize) {
  // The length field is 16 bytes here, so the marker must end at or before byte 112: a 111-byte
  // message still fits in one block, while 112 bytes take two.
  Pad(buffer_, used_, length_, 16, true, [this](const uint8_t* p, size_t n) { Compress(p, n); });
  uint8_t full[64];
  for (int i = 0; i < 8; ++i) StoreBe64(full + 8 * i, state_[i]);
  // SHA-384 passes 48 and so keeps state_[0] to state_[5]; outSize must not exceed 64.
  std::memcpy(out, full, outSize);
}

void Sha512Hash::Reset() { Init(kSha512Iv); }
Sha512Hash::Digest Sha512Hash::Final() {
  Digest out;
  Finish(out.data(), out.size());
  Reset();
  return out;
}

void Sha384Hash::Reset() { Init(kSha384Iv); }
Sha384Hash::Digest Sha384Hash::Final() {
  Digest out;
  Finish(out.data(), out.size());
  Reset();
  return out;
}

// ---- one-shot forms ----

namespace {
template <class H, class T>
std::vector<uint8_t> OneShot(T data) {
  // The constructor of H already resets it, so the object is ready for Update. T is a span or a
  // string view, and each hash class has an overload for both.
  H h;
  h.Update(data);
  auto d = h.Final();
  return std::vector<uint8_t>(d.begin(), d.end());
}
template <class H>
std::vector<uint8_t> HmacOneShot(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  HmacHash<H> h(key);
  h.Update(data);
  auto d = h.Final();
  return std::vector<uint8_t>(d.begin(), d.end());
}
// Reinterprets the characters without copying them, so the result is valid only while the text
// behind s is; the callers below use it within a single call.
std::span<const uint8_t> Bytes(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
}  // namespace

std::vector<uint8_t> Md5(std::span<const uint8_t> data) { return OneShot<Md5Hash>(data); }
std::vector<uint8_t> Sha1(std::span<const uint8_t> data) { return OneShot<Sha1Hash>(data); }
std::vector<uint8_t> Sha224(std::span<const uint8_t> data) { return OneShot<Sha224Hash>(data); }
std::vector<uint8_t> Sha256(std::span<const uint8_t> data) { return OneShot<Sha256Hash>(data); }
std::vector<uint8_t> Sha384(std::span<const uint8_t> data) { return OneShot<Sha384Hash>(data); }
std::vector<uint8_t> Sha512(std::span<const uint8_t> data) { return OneShot<Sha512Hash>(data); }
std::vector<uint8_t> Md5(std::string_view data) { return OneShot<Md5Hash>(data); }
std::vector<uint8_t> Sha1(std::string_view data) { return OneShot<Sha1Hash>(data); }
std::vector<uint8_t> Sha224(std::string_view data) { return OneShot<Sha224Hash>(data); }
std::vector<uint8_t> Sha256(std::string_view data) { return OneShot<Sha256Hash>(data); }
std::vector<uint8_t> Sha384(std::string_view data) { return OneShot<Sha384Hash>(data); }
std::vector<uint8_t> Sha512(std::string_view data) { return OneShot<Sha512Hash>(data); }

std::vector<uint8_t> HmacSha1Digest(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return HmacOneShot<Sha1Hash>(key, data);
}
std::vector<uint8_t> HmacSha256Digest(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return HmacOneShot<Sha256Hash>(key, data);
}
std::vector<uint8_t> HmacSha384Digest(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return HmacOneShot<Sha384Hash>(key, data);
}
std::vector<uint8_t> HmacSha512Digest(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return HmacOneShot<Sha512Hash>(key, data);
}
std::vector<uint8_t> HmacMd5Digest(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return HmacOneShot<Md5Hash>(key, data);
}
// The text forms hash the raw bytes of key and data, with no decoding of hex or Base64 and no
// terminating zero.
std::vector<uint8_t> HmacSha1Digest(std::string_view key, std::string_view data) {
  return HmacOneShot<Sha1Hash>(Bytes(key), Bytes(data));
}
std::vector<uint8_t> HmacSha256Digest(std::string_view key, std::string_view data) {
  return HmacOneShot<Sha256Hash>(Bytes(key), Bytes(data));
}

}  // namespace jxo::plat
