#pragma once
// Digests, HMACs, a small lock object and the option groups that the UDP and
// TCP components of the peer program share.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "jxoPlatform_Sync.h"

using TBytes = std::vector<uint8_t>;

// RFC 2104 HMAC over SHA-1; 20 bytes. Built-in, no crypto library needed.
TBytes jxoHMACSHA1(std::span<const uint8_t> aData, std::span<const uint8_t> aKey);
// RFC 1321 MD5; 16 bytes. Built-in.
TBytes jxoHashMD5(std::span<const uint8_t> aData);
// HMAC-SHA256, 32 bytes: OpenSSL when it offers SHA-256, else the built-in one.
TBytes jxoHMACSHA256(std::span<const uint8_t> aData, std::span<const uint8_t> aKey);
// The two paths of jxoHMACSHA256, each on its own (the OpenSSL one raises
// "SHA256 hashing is not available!" when OpenSSL has no SHA-256).
TBytes jxoHMACSHA256OpenSSL(std::span<const uint8_t> aData, std::span<const uint8_t> aKey);
TBytes jxoHMACSHA256BuiltIn(std::span<const uint8_t> aData, std::span<const uint8_t> aKey);
// An IP address text in one form ("::ffff:127.0.0.1" as "127.0.0.1", IPv6
// compressed), so that the addresses of candidates, sockets and bindings
// compare as equal strings; any other text is returned as it stands.
std::string jxoCanonicalIP(const std::string& aAddress);

// One character per byte, 7-bit ASCII: a byte above 127 becomes "?".
std::string jxoBytesToString(std::span<const uint8_t> aBytes);

class TjxoThreadSafeBase {
 public:
  TjxoThreadSafeBase() = default;
  virtual ~TjxoThreadSafeBase() = default;
  TjxoThreadSafeBase(const TjxoThreadSafeBase&) = delete;
  TjxoThreadSafeBase& operator=(const TjxoThreadSafeBase&) = delete;

 protected:
  jxo::plat::RecursiveLock FCS;
};

// Re-entrant on the owning thread.
class TjxoThreadSafe : public TjxoThreadSafeBase {
 public:
  void EnterCS() { FCS.Acquire(); }
  void LeaveCS() { FCS.Release(); }
  // BasicLockable, so a scope guard pairs every EnterCS with a LeaveCS.
  void lock() { EnterCS(); }
  void unlock() { LeaveCS(); }
};

class TjxoSocketWatchDog_Options {
 public:
  virtual ~TjxoSocketWatchDog_Options() = default;
  virtual void Assign(const TjxoSocketWatchDog_Options& aSource) { *this = aSource; }
  bool Enabled = false;
  int32_t Interval = 60;  // seconds
  int32_t Attempts = 0;   // 0 = unlimited
};

class TjxoSocketHeartBeat_Options {
 public:
  virtual ~TjxoSocketHeartBeat_Options() = default;
  virtual void Assign(const TjxoSocketHeartBeat_Options& aSource) { *this = aSource; }
  bool Enabled = false;
  int32_t Interval = 60;  // seconds
};
