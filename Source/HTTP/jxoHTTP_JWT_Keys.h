#pragma once
// What the three JWT signers share: the common ancestor, PEM key loading on
// OpenSSL 3, one-pass digest signing and verification, and the signing input.
//
// Public keys are parsed once and kept in a process-wide cache keyed by their
// PEM text (a few dozen at most; the cache starts afresh when full), because a
// server checks every token against the same few keys. The cache is locked and
// the keys in it are only read, so any thread may use them. Private keys are
// parsed on every call and never kept. No error text carries key material.
// Encrypted PEM keys are refused, never prompted for.
#include <openssl/types.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "jxoBase_Helpers.h"
#include "jxoHTTP_JWT_Types.h"

// The signers' common ancestor; no state.
class TjxoHTTP_JWT_Base {
 public:
  virtual ~TjxoHTTP_JWT_Base() = default;
};

using TjxoJWTKey = std::shared_ptr<EVP_PKEY>;

// A PKCS#1 public key ("-----BEGIN RSA PUBLIC KEY-----" in its first 30
// characters) or a SubjectPublicKeyInfo one, by the text's start. Raises
// "Cannot Load Public Key." when the text holds no such key.
TjxoJWTKey jxoJWTLoadPublicKey(std::string_view aPEM);
// Raises "Unable to load private key".
TjxoJWTKey jxoJWTLoadPrivateKey(std::span<const uint8_t> aPEM);
// Drops every cached public key.
void jxoJWTClearKeyCache();

// SHA-256, -384 or -512 by the algorithm's size; null for jwtNone.
const EVP_MD* jxoJWTDigest(TjxoHTTP_JWT_Algorithm aAlgorithm);
// Raises "Unable to init context", "Unable to update context with payload"
// or "Unable to sign".
TBytes jxoJWTDigestSign(EVP_PKEY* aKey, const EVP_MD* aDigest, std::span<const uint8_t> aValue);
bool jxoJWTDigestVerify(EVP_PKEY* aKey, const EVP_MD* aDigest, std::string_view aValue,
                        std::span<const uint8_t> aSignature);

// The bytes signed: header segment + "." + payload segment.
inline std::string jxoJWTSigningInput(std::string_view aHeader, std::string_view aPayload) {
  std::string s;
  s.reserve(aHeader.size() + aPayload.size() + 1);
  s.append(aHeader).append(1, '.').append(aPayload);
  return s;
}
inline std::span<const uint8_t> jxoJWTBytes(std::string_view aText) {
  return {reinterpret_cast<const uint8_t*>(aText.data()), aText.size()};
}
