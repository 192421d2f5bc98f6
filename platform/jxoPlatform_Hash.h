/*
 * Declares streaming hash classes that share one interface, so that HmacHash can be instantiated
 * over any of the concrete ones. Sha256Base and Sha512Base hold the state and the block handling,
 * while their derived classes choose the initial values and the digest length. HmacHash keeps one
 * running inner hash and the padded key, and makes a temporary outer hash when the MAC is taken.
 * The free functions at the end do the whole sequence in one call and return the digest as a
 * vector.
 */
#pragma once
// Built-in message digests (MD5, SHA-1, SHA-224/256/384/512) and HMAC over
// them, needing no crypto library. Each hash object is incremental: Update
// any number of times, then Final, which returns the digest and leaves the
// object reset for the next message.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace jxo::plat {

// Holds only plain values, so a copy taken in the middle of a message continues independently from
// that point.
class Md5Hash {
 public:
  static constexpr size_t kDigestSize = 16;
  static constexpr size_t kBlockSize = 64;
  using Digest = std::array<uint8_t, kDigestSize>;
  Md5Hash() { Reset(); }
  void Reset();
  void Update(const void* data, size_t size);
  void Update(std::span<const uint8_t> data) { Update(data.data(), data.size()); }
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  Digest Final();

 private:
  void Compress(const uint8_t* block, size_t blocks);
  // The running value carried from block to block; its four words become the 16 digest bytes.
  uint32_t state_[4];
  uint64_t length_;  // bytes so far
  uint8_t buffer_[kBlockSize];
  // Number of valid bytes at the start of buffer_, from 0 to 63 between calls; a full block is
  // compressed at once.
  size_t used_;
};

class Sha1Hash {
 public:
  static constexpr size_t kDigestSize = 20;
  static constexpr size_t kBlockSize = 64;
  using Digest = std::array<uint8_t, kDigestSize>;
  Sha1Hash() { Reset(); }
  void Reset();
  void Update(const void* data, size_t size);
  void Update(std::span<const uint8_t> data) { Update(data.data(), data.size()); }
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  Digest Final();

 private:
  void Compress(const uint8_t* block, size_t blocks);
  uint32_t state_[5];
  uint64_t length_;
  uint8_t buffer_[kBlockSize];
  size_t used_;
};

// SHA-256 and SHA-224 share the compression function; only the initial state
// and the digest length differ.
class Sha256Base {
 public:
  static constexpr size_t kBlockSize = 64;
  void Update(const void* data, size_t size);
  void Update(std::span<const uint8_t> data) { Update(data.data(), data.size()); }
  void Update(std::string_view data) { Update(data.data(), data.size()); }

 protected:
  // The base has no constructor of its own that sets the members, so a derived class must call
  // this, through its Reset, before the first Update.
  void Init(const uint32_t (&iv)[8]);
  // Writes the first outSize bytes of the 32-byte result and does not reset the object.
  void Finish(uint8_t* out, size_t outSize);

 private:
  void Compress(const uint8_t* block, size_t blocks);
  uint32_t state_[8];
  uint64_t length_;
  uint8_t buffer_[kBlockSize];
  size_t used_;
};

class Sha256Hash : public Sha256Base {
 public:
  static constexpr size_t kDigestSize = 32;
  using Digest = std::array<uint8_t, kDigestSize>;
  Sha256Hash() { Reset(); }
  void Reset();
  Digest Final();
};

class Sha224Hash : public Sha256Base {
 public:
  // 28 of the 32 bytes that the shared state yields.
  static constexpr size_t kDigestSize = 28;
  using Digest = std::array<uint8_t, kDigestSize>;
  Sha224Hash() { Reset(); }
  void Reset();
  Digest Final();
};

class Sha512Base {
 public:
  // Twice the block of the other hashes; HmacHash takes its pad size, and the limit above which a
  // key is hashed, from here.
  static constexpr size_t kBlockSize = 128;
  void Update(const void* data, size_t size);
  void Update(std::span<const uint8_t> data) { Update(data.data(), data.size()); }
  void Update(std::string_view data) { Update(data.data(), data.size()); }

 protected:
  void Init(const uint64_t (&iv)[8]);
  void Finish(uint8_t* out, size_t outSize);

 private:
  void Compress(const uint8_t* block, size_t blocks);
  uint64_t state_[8];
  // Pad therefore leaves the upper half of the 16-byte length field at zero.
  uint64_t length_;  // bytes so far; messages past 2^64 bytes are not a concern
  uint8_t buffer_[kBlockSize];
  size_t used_;
};

class Sha512Hash : public Sha512Base {
 public:
  static constexpr size_t kDigestSize = 64;
  using Digest = std::array<uint8_t, kDigestSize>;
  Sha512Hash() { Reset(); }
  void Reset();
  Digest Final();
};

class Sha384Hash : public Sha512Base {
 public:
  static constexpr size_t kDigestSize = 48;
  using Digest = std::array<uint8_t, kDigestSize>;
  Sha384Hash() { Reset(); }
  void Reset();
  Digest Final();
};

// HMAC (RFC 2104) over one of the hashes above.
template <class H>
class HmacHash {
 public:
  static constexpr size_t kDigestSize = H::kDigestSize;
  using Digest = typename H::Digest;

  explicit HmacHash(std::span<const uint8_t> key) { SetKey(key); }
  explicit HmacHash(std::string_view key)
      : HmacHash(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size())) {}
  ~HmacHash() {
    // The padded keys are key material.
    volatile uint8_t* p = opad_.data();
    // Writing through a volatile pointer keeps the compiler from removing these stores as dead,
    // although the object is about to go away. The key could be had back from opad_ by an XOR with
    // 0x5c.
    for (size_t i = 0; i < opad_.size(); ++i) p[i] = 0;
  }
  // Declaring these also suppresses the implicit moves, so the pad is not duplicated into a second
  // object.
  HmacHash(const HmacHash&) = delete;
  HmacHash& operator=(const HmacHash&) = delete;

  // The data goes behind the inner pad, which Restart has already fed to inner_.
  void Update(const void* data, size_t size) { inner_.Update(data, size); }
  void Update(std::span<const uint8_t> data) { inner_.Update(data); }
  void Update(std::string_view data) { inner_.Update(data); }
  // Returns the MAC and starts over with the same key.
  Digest Final() {
    // The MAC is H(opad followed by H(ipad followed by the message)); inner_ yields the inner part
    // and a fresh object hashes the outer one.
    Digest innerDigest = inner_.Final();
    H outer;
    outer.Update(opad_.data(), opad_.size());
    outer.Update(innerDigest.data(), innerDigest.size());
    Digest mac = outer.Final();
    // inner_.Final left a plain reset hash, so the inner pad has to be fed in again before the
    // next message.
    Restart();
    return mac;
  }

 private:
  // Brings the key to exactly one block. With SHA-256, a 65-byte key is replaced by its 32-byte
  // digest and 32 zeros, while a 64-byte key is used as it is. Shorter keys, an empty one
  // included, are filled up with zeros.
  void SetKey(std::span<const uint8_t> key) {
    std::array<uint8_t, H::kBlockSize> k{};
    if (key.size() > H::kBlockSize) {
      H h;
      h.Update(key);
      Digest d = h.Final();
      std::copy(d.begin(), d.end(), k.begin());
    } else {
      std::copy(key.begin(), key.end(), k.begin());
    }
    for (size_t i = 0; i < H::kBlockSize; ++i) opad_[i] = k[i] ^ 0x5c;
    Restart();
  }
  void Restart() {
    std::array<uint8_t, H::kBlockSize> ipad;
    // XOR with 0x5c undoes the outer pad and 0x36 applies the inner one, so the key itself need
    // not be stored. A key byte 0x01 is held as 0x5d and gives 0x37 here.
    for (size_t i = 0; i < H::kBlockSize; ++i) ipad[i] = opad_[i] ^ 0x5c ^ 0x36;
    inner_.Reset();
    inner_.Update(ipad.data(), ipad.size());
  }
  H inner_;
  std::array<uint8_t, H::kBlockSize> opad_;
};

using HmacSha1 = HmacHash<Sha1Hash>;
using HmacSha256 = HmacHash<Sha256Hash>;
using HmacSha384 = HmacHash<Sha384Hash>;
using HmacSha512 = HmacHash<Sha512Hash>;
using HmacMd5 = HmacHash<Md5Hash>;

// One-shot forms.
std::vector<uint8_t> Md5(std::span<const uint8_t> data);
std::vector<uint8_t> Sha1(std::span<const uint8_t> data);
std::vector<uint8_t> Sha224(std::span<const uint8_t> data);
std::vector<uint8_t> Sha256(std::span<const uint8_t> data);
std::vector<uint8_t> Sha384(std::span<const uint8_t> data);
std::vector<uint8_t> Sha512(std::span<const uint8_t> data);
std::vector<uint8_t> Md5(std::string_view data);
std::vector<uint8_t> Sha1(std::string_view data);
std::vector<uint8_t> Sha224(std::string_view data);
std::vector<uint8_t> Sha256(std::string_view data);
std::vector<uint8_t> Sha384(std::string_view data);
std::vector<uint8_t> Sha512(std::string_view data);

// Key first, then data: both parameters have the same type, so swapped arguments compile and give
// a different MAC.
std::vector<uint8_t> HmacSha1Digest(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::vector<uint8_t> HmacSha256Digest(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::vector<uint8_t> HmacSha384Digest(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::vector<uint8_t> HmacSha512Digest(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::vector<uint8_t> HmacMd5Digest(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::vector<uint8_t> HmacSha1Digest(std::string_view key, std::string_view data);
std::vector<uint8_t> HmacSha256Digest(std::string_view key, std::string_view data);

}  // namespace jxo::plat
