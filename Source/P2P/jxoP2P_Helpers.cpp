/*
 * Wraps digests and HMACs of the platform layer and OpenSSL, and brings bytes and IP addresses
 * into plain, comparable text. The functions share no state; jxoHMACSHA256 tries OpenSSL first and
 * falls back to the built-in code on any exception.
 */
#include "jxoP2P_Helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include "jxoPlatform_Hash.h"

TBytes jxoHMACSHA1(std::span<const uint8_t> aData, std::span<const uint8_t> aKey) {
  // The platform call takes the key first, the reverse of this function's own order.
  return jxo::plat::HmacSha1Digest(aKey, aData);
}

TBytes jxoHashMD5(std::span<const uint8_t> aData) { return jxo::plat::Md5(aData); }

TBytes jxoHMACSHA256OpenSSL(std::span<const uint8_t> aData, std::span<const uint8_t> aKey) {
  const EVP_MD* md = EVP_sha256();
  if (md == nullptr) throw std::runtime_error("SHA256 hashing is not available!");
  // Sized for the largest digest OpenSSL has; cut to the 32 bytes reported in len afterwards.
  TBytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  // An empty span may hold a null data(), so a real address with length zero is passed instead.
  static const uint8_t kEmpty = 0;
  if (HMAC(md, aKey.empty() ? &kEmpty : aKey.data(), static_cast<int>(aKey.size()),
           aData.empty() ? &kEmpty : aData.data(), aData.size(), out.data(), &len) == nullptr)
    throw std::runtime_error("SHA256 hashing is not available!");
  out.resize(len);
  return out;
}

TBytes jxoHMACSHA256BuiltIn(std::span<const uint8_t> aData, std::span<const uint8_t> aKey) {
  return jxo::plat::HmacSha256Digest(aKey, aData);
}

TBytes jxoHMACSHA256(std::span<const uint8_t> aData, std::span<const uint8_t> aKey) {
  try {
    return jxoHMACSHA256OpenSSL(aData, aKey);
  } catch (...) {
    // The OpenSSL failure only selects the built-in path; it is not reported.
  }
  return jxoHMACSHA256BuiltIn(aData, aKey);
}

std::string jxoBytesToString(std::span<const uint8_t> aBytes) {
  std::string s;
  s.reserve(aBytes.size());
  for (uint8_t b : aBytes) s.push_back(b > 127 ? '?' : static_cast<char>(b));
  return s;
}

std::string jxoCanonicalIP(const std::string& aAddress) {
  in6_addr v6{};
  in_addr v4{};
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, aAddress.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, buf, sizeof buf);
  if (inet_pton(AF_INET6, aAddress.c_str(), &v6) == 1) {
    // A mapped address carries its IPv4 part in bytes 12 to 15.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
    return inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  }
  return aAddress;
}
