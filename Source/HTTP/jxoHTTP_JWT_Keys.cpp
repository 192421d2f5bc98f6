/*
 * Loads PEM keys and runs digest signatures over them with OpenSSL. A public key is looked up in
 * the shared cache first and parsed and added only on a miss, while a private key goes straight
 * through the parser. Loaders and signing turn OpenSSL failures into exceptions, but verification
 * answers false. Each of these routines empties the thread's OpenSSL error queue on its way out.
 */
#include "jxoHTTP_JWT_Keys.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <map>
#include <mutex>
#include <shared_mutex>

#include "jxoPlatform_Exceptions.h"

namespace {

constexpr std::string_view kPKCS1Begin = "-----BEGIN RSA PUBLIC KEY-----";
constexpr size_t kMaxCachedKeys = 64;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// OpenSSL's error queue is per thread, and the TLS code on the same thread
// reads it after its own calls: a failed parse or check must leave it empty.
struct ClearErrors {
  ~ClearErrors() { ERR_clear_error(); }
};

// Refuses encrypted keys instead of asking for a pass phrase on the terminal.
int NoPassword(char*, int, int, void*) { return -1; }

// Takes over the caller's reference, so the last copy of the pointer frees the key. A null from a
// failed parse becomes an empty pointer, which the loaders test before raising.
TjxoJWTKey Own(EVP_PKEY* aKey) { return aKey ? TjxoJWTKey(aKey, EVP_PKEY_free) : TjxoJWTKey(); }

BioPtr MemoryBio(const void* aData, size_t aSize) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The memory BIO copies the bytes. Empty input leaves it empty, and the PEM reader then finds no
  // key.
  if (bio && aSize > 0) BIO_write(bio.get(), aData, static_cast<int>(aSize));
  return bio;
}

EVP_PKEY* ReadPKCS1(std::string_view aPEM) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* dc =
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
  if (!dc) return nullptr;
  auto* data = reinterpret_cast<const unsigned char*>(aPEM.data());
  size_t len = aPEM.size();
  if (OSSL_DECODER_from_data(dc, &data, &len) != 1) key = nullptr;
  OSSL_DECODER_CTX_free(dc);
  return key;
}

TjxoJWTKey ParsePublicKey(std::string_view aPEM) {
  if (aPEM.substr(0, kPKCS1Begin.size()) == kPKCS1Begin) return Own(ReadPKCS1(aPEM));
  BioPtr bio = MemoryBio(aPEM.data(), aPEM.size());
  return Own(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassword, nullptr) : nullptr);
}

class KeyCache {
 public:
  // The pointer is copied under the shared lock, so a caller keeps its key alive even if another
  // thread clears the cache a moment later.
  TjxoJWTKey Find(std::string_view aPEM) {
    std::shared_lock lock(FLock);
    auto it = FKeys.find(aPEM);
    return it == FKeys.end() ? TjxoJWTKey() : it->second;
  }
  void Add(std::string_view aPEM, TjxoJWTKey aKey) {
    std::unique_lock lock(FLock);
    // Adding with 64 keys held drops them all and leaves just the new one. Keys still in use
    // survive through their callers' pointers.
    if (FKeys.size() >= kMaxCachedKeys) FKeys.clear();
    // Two threads may miss on the same text and both parse it. emplace keeps the first entry, and
    // the second thread goes on with its own equal key.
    FKeys.emplace(std::string(aPEM), std::move(aKey));
  }
  void Clear() {
    std::unique_lock lock(FLock);
    FKeys.clear();
  }

 private:
  std::shared_mutex FLock;
  // std::less<> allows a lookup by string_view without building a string for each token.
  std::map<std::string, TjxoJWTKey, std::less<>> FKeys;
};

KeyCache& Cache() {
  static KeyCache cache;
  return cache;
}

}  // namespace

TjxoJWTKey jxoJWTLoadPublicKey(std::string_view aPEM) {
  // Declared first and so destroyed last: the queue is emptied after the other locals are gone,
  // also when an exception leaves the function.
  ClearErrors clear;
  if (TjxoJWTKey key = Cache().Find(aPEM)) return key;
  TjxoJWTKey key = ParsePublicKey(aPEM);
  if (!key) throw jxo::plat::Exception("Cannot Load Public Key.");
  Cache().Add(aPEM, key);
  return key;
}

TjxoJWTKey jxoJWTLoadPrivateKey(std::span<const uint8_t> aPEM) {
  ClearErrors clear;
  BioPtr bio = MemoryBio(aPEM.data(), aPEM.size());
  TjxoJWTKey key = Own(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr) : nullptr);
  if (!key) throw jxo::plat::Exception("Unable to load private key");
  return key;
}

void jxoJWTClearKeyCache() { Cache().Clear(); }

const EVP_MD* jxoJWTDigest(TjxoHTTP_JWT_Algorithm aAlgorithm) {
  if (aAlgorithm == jwtNone || aAlgorithm > jwtES512) return nullptr;
  // Relies on the enum running in threes by digest size: values 1, 4 and 7 give SHA-256, 2, 5 and
  // 8 SHA-384, the rest SHA-512. A new algorithm must keep that order.
  switch ((aAlgorithm - 1) % 3) {
    case 0: return EVP_sha256();
    case 1: return EVP_sha384();
    default: return EVP_sha512();
  }
}

TBytes jxoJWTDigestSign(EVP_PKEY* aKey, const EVP_MD* aDigest, std::span<const uint8_t> aValue) {
  ClearErrors clear;
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, aDigest, nullptr, aKey) != 1)
    throw jxo::plat::Exception("Unable to init context");
  if (EVP_DigestSignUpdate(ctx.get(), aValue.data(), aValue.size()) != 1)
    throw jxo::plat::Exception("Unable to update context with payload");
  size_t len = 0;
  // With a null buffer this only asks for the largest size. The second call writes the signature
  // and sets its true length, which can be shorter for DER-encoded ECDSA, hence the resize.
  if (EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1) throw jxo::plat::Exception("Unable to sign");
  TBytes out(len);
  if (EVP_DigestSignFinal(ctx.get(), out.data(), &len) != 1) throw jxo::plat::Exception("Unable to sign");
  out.resize(len);
  return out;
}

bool jxoJWTDigestVerify(EVP_PKEY* aKey, const EVP_MD* aDigest, std::string_view aValue,
                        std::span<const uint8_t> aSignature) {
  ClearErrors clear;
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, aDigest, nullptr, aKey) != 1) return false;
  // A mismatch gives 0 and other errors may give a negative value; comparing with 1 makes both
  // false.
  return EVP_DigestVerify(ctx.get(), aSignature.data(), aSignature.size(),
                          reinterpret_cast<const unsigned char*>(aValue.data()), aValue.size()) == 1;
}
