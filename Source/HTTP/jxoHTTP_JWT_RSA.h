#pragma once
// RS256, RS384 and RS512 signatures (RSASSA-PKCS1-v1_5 with SHA-2).
//
// Sign takes the PEM text of a private key (PKCS#1 or PKCS#8) as bytes.
// Validate takes the public key's PEM text, PKCS#1 or SubjectPublicKeyInfo;
// keys under 2048 bits verify nothing. A signature that does not verify is no
// error: the result is false. No state: any thread may call any method.
#include <span>
#include <string_view>

#include "jxoHTTP_JWT_Keys.h"

class TjxoHTTP_JWT_RSA : public TjxoHTTP_JWT_Base {
 public:
  static constexpr int MinVerifyBits = 2048;

  TBytes SignRSA256(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey) {
    return DoSign(aValue, aKey, jwtRS256);
  }
  TBytes SignRSA384(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey) {
    return DoSign(aValue, aKey, jwtRS384);
  }
  TBytes SignRSA512(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey) {
    return DoSign(aValue, aKey, jwtRS512);
  }
  bool ValidateRSA256(std::string_view aHeader, std::string_view aPayload, std::string_view aSignature,
                      std::string_view aPublicKey) {
    return DoValidate(aHeader, aPayload, jwtRS256, aPublicKey, aSignature);
  }
  bool ValidateRSA384(std::string_view aHeader, std::string_view aPayload, std::string_view aSignature,
                      std::string_view aPublicKey) {
    return DoValidate(aHeader, aPayload, jwtRS384, aPublicKey, aSignature);
  }
  bool ValidateRSA512(std::string_view aHeader, std::string_view aPayload, std::string_view aSignature,
                      std::string_view aPublicKey) {
    return DoValidate(aHeader, aPayload, jwtRS512, aPublicKey, aSignature);
  }

 protected:
  // Raises "Unable to load private key" (also for a key that is no RSA key)
  // and "Unsupported signing algorithm!".
  virtual TBytes DoSign(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey,
                        TjxoHTTP_JWT_Algorithm aAlgorithm);
  // Raises "Cannot Load Public Key." and "[RSA] Unsupported signing algorithm!".
  virtual bool DoValidate(std::string_view aHeader, std::string_view aPayload, TjxoHTTP_JWT_Algorithm aAlgorithm,
                          std::string_view aPublicKey, std::string_view aSignature);
};
