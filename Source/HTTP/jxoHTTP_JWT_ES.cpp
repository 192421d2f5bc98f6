/*
 * Signs and checks ECDSA tokens, converting between the two signature forms involved: OpenSSL
 * works with DER, while a JWT carries r and s as two halves of fixed width. DoSign loads the key,
 * checks its curve, signs and converts DER to raw; DoValidate goes the other way before verifying.
 * HalfWidth ties both directions to the algorithm.
 */
#include "jxoHTTP_JWT_ES.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <memory>

#include "jxoHTTP_JWT_Helpers.h"
#include "jxoPlatform_Exceptions.h"

namespace {

struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using SigPtr = std::unique_ptr<ECDSA_SIG, SigFree>;

bool IsEC(EVP_PKEY* aKey) { return EVP_PKEY_get_base_id(aKey) == EVP_PKEY_EC; }

// ES256 is P-256 only, and so on: a key on any other curve does not fit.
bool CurveFits(EVP_PKEY* aKey, TjxoHTTP_JWT_Algorithm aAlgorithm) {
  char name[64] = {};
  size_t len = 0;
  // A key whose group name cannot be read counts as not fitting.
  if (EVP_PKEY_get_group_name(aKey, name, sizeof name, &len) != 1) return false;
  const char* want = aAlgorithm == jwtES256   ? SN_X9_62_prime256v1
                     : aAlgorithm == jwtES384 ? SN_secp384r1
                     : aAlgorithm == jwtES512 ? SN_secp521r1
                                              : "";
  return std::strcmp(name, want) == 0;
}

// DER (what OpenSSL signs) to r || s, each left-padded to the half width.
TBytes SignatureToBytes(const TBytes& aDER, size_t aHalf) {
  // d2i moves the pointer it is given past the parsed bytes, so it gets a copy.
  const unsigned char* p = aDER.data();
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(aDER.size())));
  if (!sig) throw jxo::plat::Exception("Unable to sign ECDSA");
  const BIGNUM *r = nullptr, *s = nullptr;
  // r and s still belong to sig and must not be freed here.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  TBytes out(aHalf * 2);
  // An r of 31 bytes under ES256 gets one leading zero to fill its 32. A number too large for its
  // half returns -1.
  if (BN_bn2binpad(r, out.data(), static_cast<int>(aHalf)) < 0 ||
      BN_bn2binpad(s, out.data() + aHalf, static_cast<int>(aHalf)) < 0)
    throw jxo::plat::Exception("Unable to sign ECDSA");
  return out;
}

// r || s to DER; empty when the halves cannot be read.
TBytes BytesToSignature(const TBytes& aRaw) {
  size_t h = aRaw.size() / 2;
  SigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(aRaw.data(), static_cast<int>(h), nullptr);
  BIGNUM* s = BN_bin2bn(aRaw.data() + h, static_cast<int>(h), nullptr);
  // On success set0 hands r and s over to sig. On failure they are still ours, hence the two
  // BN_free calls, which accept null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  // The first call only measures; the second writes into the buffer and advances p.
  int len = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (len <= 0) return {};
  TBytes der(static_cast<size_t>(len));
  unsigned char* p = der.data();
  i2d_ECDSA_SIG(sig.get(), &p);
  return der;
}

}  // namespace

size_t TjxoHTTP_JWT_ES::HalfWidth(TjxoHTTP_JWT_Algorithm aAlgorithm) {
  switch (aAlgorithm) {
    case jwtES256: return 32;
    case jwtES384: return 48;
    // P-521 numbers have up to 521 bits, and 65 bytes hold just 520, so each half takes 66 and the
    // signature 132.
    case jwtES512: return 66;
    default: return 0;
  }
}

TBytes TjxoHTTP_JWT_ES::DoSign(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey,
                               TjxoHTTP_JWT_Algorithm aAlgorithm) {
  TjxoJWTKey key = jxoJWTLoadPrivateKey(aKey);
  // Checked before signing, since HalfWidth follows the algorithm and not the key.
  if (!IsEC(key.get()) || !CurveFits(key.get(), aAlgorithm)) throw jxo::plat::Exception("Unable to get EC Key");
  TBytes der;
  try {
    der = jxoJWTDigestSign(key.get(), jxoJWTDigest(aAlgorithm), aValue);
  } catch (const jxo::plat::Exception&) {
    // Callers get one message for a failed signature, whatever the digest routine reported.
    throw jxo::plat::Exception("Unable to sign ECDSA");
  }
  return SignatureToBytes(der, HalfWidth(aAlgorithm));
}

bool TjxoHTTP_JWT_ES::DoValidate(std::string_view aHeader, std::string_view aPayload,
                                 TjxoHTTP_JWT_Algorithm aAlgorithm, std::string_view aPublicKey,
                                 std::string_view aSignature) {
  TjxoJWTKey key = jxoJWTLoadPublicKey(aPublicKey);
  // A key of the wrong kind raises, while a signature or curve that does not match returns false;
  // callers must handle both.
  if (!IsEC(key.get())) throw jxo::plat::Exception("Cannot get EC_KEY.");
  TBytes raw = jxoDecodeBase64Bytes(jxoBase64URLToBase64(aSignature));
  size_t half = HalfWidth(aAlgorithm);
  // ES256 needs exactly 64 bytes, so an odd or short signature is never split. The zero test
  // matters for other algorithms, where an empty signature would pass the size test as 0 == 0 * 2.
  if (half == 0 || raw.size() != half * 2 || !CurveFits(key.get(), aAlgorithm)) return false;
  TBytes der = BytesToSignature(raw);
  // An empty result means the halves could not be converted, and verification is skipped.
  return !der.empty() &&
         jxoJWTDigestVerify(key.get(), jxoJWTDigest(aAlgorithm), jxoJWTSigningInput(aHeader, aPayload), der);
}
