/*
 * Signs and verifies with RSA keys, leaving parsing and digest work to the shared key routines.
 * Wrong keys and algorithms raise, whereas short keys and bad signatures give false.
 */
#include "jxoHTTP_JWT_RSA.h"

#include <openssl/evp.h>

#include "jxoHTTP_JWT_Helpers.h"
#include "jxoPlatform_Exceptions.h"

namespace {

// RSA-PSS keys carry an id of their own and do not count as RSA here.
bool IsRSA(EVP_PKEY* aKey) { return EVP_PKEY_get_base_id(aKey) == EVP_PKEY_RSA; }

}  // namespace

TBytes TjxoHTTP_JWT_RSA::DoSign(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey,
                                TjxoHTTP_JWT_Algorithm aAlgorithm) {
  TjxoJWTKey key = jxoJWTLoadPrivateKey(aKey);
  // The loader accepts other key types as well, such as EC, so the type is tested before use.
  if (!IsRSA(key.get())) throw jxo::plat::Exception("Unable to load private key");
  if (!jxoIsJWTRSA(aAlgorithm)) throw jxo::plat::Exception("Unsupported signing algorithm!");
  return jxoJWTDigestSign(key.get(), jxoJWTDigest(aAlgorithm), aValue);
}

bool TjxoHTTP_JWT_RSA::DoValidate(std::string_view aHeader, std::string_view aPayload,
                                  TjxoHTTP_JWT_Algorithm aAlgorithm, std::string_view aPublicKey,
                                  std::string_view aSignature) {
  TjxoJWTKey key = jxoJWTLoadPublicKey(aPublicKey);
  if (!IsRSA(key.get())) throw jxo::plat::Exception("Cannot Load Public Key.");
  if (!jxoIsJWTRSA(aAlgorithm)) throw jxo::plat::Exception("[RSA] Unsupported signing algorithm!");
  if (EVP_PKEY_get_bits(key.get()) < MinVerifyBits) return false;
  // Text that is no Base64 decodes to no bytes, which fail verification instead of raising.
  TBytes signature = jxoDecodeBase64Bytes(jxoBase64URLToBase64(aSignature));
  return jxoJWTDigestVerify(key.get(), jxoJWTDigest(aAlgorithm), jxoJWTSigningInput(aHeader, aPayload), signature);
}
