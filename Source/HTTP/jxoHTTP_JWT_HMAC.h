#pragma once
// HS256, HS384 and HS512 signatures (HMAC with SHA-2, RFC 2104).
//
// Sign takes the signing input and the key as bytes; a text secret is its
// UTF-8 bytes, so a binary key fits as it is. Validate recomputes the MAC of
// header + "." + payload and compares its base64url text with the token's
// signature segment in constant time: only the exact text is valid (no
// padding, no other spelling). No state: any thread may call any method.
#include <span>
#include <string_view>

#include "jxoHTTP_JWT_Keys.h"

class TjxoHTTP_JWT_HMAC : public TjxoHTTP_JWT_Base {
 public:
  TBytes SignHMAC256(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey) {
    return DoSign(aValue, aKey, jwtHS256);
  }
  TBytes SignHMAC384(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey) {
    return DoSign(aValue, aKey, jwtHS384);
  }
  TBytes SignHMAC512(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey) {
    return DoSign(aValue, aKey, jwtHS512);
  }
  bool ValidateHMAC256(std::string_view aHeader, std::string_view aPayload, std::string_view aSignature,
                       std::string_view aSecret) {
    return DoValidate(aHeader, aPayload, jwtHS256, aSecret, aSignature);
  }
  bool ValidateHMAC384(std::string_view aHeader, std::string_view aPayload, std::string_view aSignature,
                       std::string_view aSecret) {
    return DoValidate(aHeader, aPayload, jwtHS384, aSecret, aSignature);
  }
  bool ValidateHMAC512(std::string_view aHeader, std::string_view aPayload, std::string_view aSignature,
                       std::string_view aSecret) {
    return DoValidate(aHeader, aPayload, jwtHS512, aSecret, aSignature);
  }

 protected:
  // Raises "Unsupported signing algorithm!" for an algorithm of another family.
  virtual TBytes DoSign(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey,
                        TjxoHTTP_JWT_Algorithm aAlgorithm);
  bool DoValidate(std::string_view aHeader, std::string_view aPayload, TjxoHTTP_JWT_Algorithm aAlgorithm,
                  std::string_view aSecret, std::string_view aSignature);
};
