#pragma once
// ES256, ES384 and ES512 signatures (ECDSA on P-256, P-384 and P-521 with
// SHA-2), in the fixed-width r || s form of JWS: 64, 96 or 132 bytes.
//
// Sign takes the PEM text of a private key as bytes; validate takes the public
// key's SubjectPublicKeyInfo PEM text. The key's curve must be the algorithm's
// and the signature exactly its width: a mismatch fails validation (false) and
// refuses to sign. No state: any thread may call any method.
#include <span>
#include <string_view>

#include "jxoHTTP_JWT_Keys.h"

class TjxoHTTP_JWT_ES : public TjxoHTTP_JWT_Base {
 public:
  TBytes SignES256(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey) {
    return DoSign(aValue, aKey, jwtES256);
  }
  TBytes SignES384(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey) {
    return DoSign(aValue, aKey, jwtES384);
  }
  TBytes SignES512(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey) {
    return DoSign(aValue, aKey, jwtES512);
  }
  bool ValidateES256(std::string_view aHeader, std::string_view aPayload, std::string_view aSignature,
                     std::string_view aPublicKey) {
    return DoValidate(aHeader, aPayload, jwtES256, aPublicKey, aSignature);
  }
  bool ValidateES384(std::string_view aHeader, std::string_view aPayload, std::string_view aSignature,
                     std::string_view aPublicKey) {
    return DoValidate(aHeader, aPayload, jwtES384, aPublicKey, aSignature);
  }
  bool ValidateES512(std::string_view aHeader, std::string_view aPayload, std::string_view aSignature,
                     std::string_view aPublicKey) {
    return DoValidate(aHeader, aPayload, jwtES512, aPublicKey, aSignature);
  }

  // Bytes of r and of s for the algorithm; 0 outside the ECDSA family.
  static size_t HalfWidth(TjxoHTTP_JWT_Algorithm aAlgorithm);

 protected:
  // Raises "Unable to load private key", "Unable to get EC Key" (also for a
  // key on another curve than the algorithm's) and "Unable to sign ECDSA".
  virtual TBytes DoSign(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey,
                        TjxoHTTP_JWT_Algorithm aAlgorithm);
  // Raises "Cannot Load Public Key." and "Cannot get EC_KEY.".
  virtual bool DoValidate(std::string_view aHeader, std::string_view aPayload, TjxoHTTP_JWT_Algorithm aAlgorithm,
                          std::string_view aPublicKey, std::string_view aSignature);
};
