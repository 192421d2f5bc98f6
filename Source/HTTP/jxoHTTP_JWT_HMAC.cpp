/*
 * Computes and checks the HMAC signatures of tokens with OpenSSL's one-shot HMAC call. Validation
 * has no algorithm test of its own: it goes through DoSign, so whatever that refuses or raises
 * reaches the validating caller too.
 */
#include "jxoHTTP_JWT_HMAC.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "jxoHTTP_JWT_Helpers.h"
#include "jxoPlatform_Exceptions.h"

TBytes TjxoHTTP_JWT_HMAC::DoSign(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey,
                                 TjxoHTTP_JWT_Algorithm aAlgorithm) {
  // jxoJWTDigest also answers for RS and ES algorithms, so the family test is what turns those
  // away here.
  const EVP_MD* md = jxoIsJWTHMAC(aAlgorithm) ? jxoJWTDigest(aAlgorithm) : nullptr;
  if (!md) throw jxo::plat::Exception("Unsupported signing algorithm!");
  static const uint8_t kEmpty = 0;  // HMAC wants a key pointer even for an empty key
  TBytes mac(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  if (!HMAC(md, aKey.empty() ? &kEmpty : aKey.data(), static_cast<int>(aKey.size()), aValue.data(),
            aValue.size(), mac.data(), &len))
    throw jxo::plat::Exception("SHA" + jxoJWTAlgorithmToString(aAlgorithm).substr(2) + " hashing is not available!");
  mac.resize(len);
  return mac;
}

bool TjxoHTTP_JWT_HMAC::DoValidate(std::string_view aHeader, std::string_view aPayload,
                                   TjxoHTTP_JWT_Algorithm aAlgorithm, std::string_view aSecret,
                                   std::string_view aSignature) {
  std::string input = jxoJWTSigningInput(aHeader, aPayload);
  std::string expected = jxoEncodeBase64URL(DoSign(jxoJWTBytes(input), jxoJWTBytes(aSecret), aAlgorithm));
  // Sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both sides and
  // would run past the end of a shorter segment.
  return expected.size() == aSignature.size() &&
         CRYPTO_memcmp(expected.data(), aSignature.data(), expected.size()) == 0;
}
