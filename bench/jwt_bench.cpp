// JWT validations per second through the server component (split, decode,
// JSON, signature, time claims), with the public key cached as it is after the
// first token, and once per token parsed afresh for comparison; plus signing.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

#include "jxoHTTP_JWT_Classes.h"
#include "jxoHTTP_JWT_ES.h"
#include "jxoHTTP_JWT_HMAC.h"
#include "jxoHTTP_JWT_Helpers.h"
#include "jxoHTTP_JWT_RSA.h"
#include "jxoHTTP_JWT_Server.h"

namespace {

// Both halves of one key pair as PEM text: tokens are signed with priv and checked with pub.
struct Pem {
  std::string priv, pub;
};

// A fresh key pair as PEM text ("RSA" with bits, or "EC" with a curve).
Pem MakeKey(const char* aType, const char* aCurve, size_t aBits) {
  // EVP_PKEY_Q_keygen is variadic and picks its last argument by type name: a size_t for "RSA", a
  // C string for "EC". aBits must therefore stay a size_t, as passing a plain int would be
  // undefined. A null aCurve selects the RSA form.
  EVP_PKEY* k = aCurve ? EVP_PKEY_Q_keygen(nullptr, nullptr, aType, aCurve)
                       : EVP_PKEY_Q_keygen(nullptr, nullptr, aType, aBits);
  auto write = [k](bool aPrivate) {
    BIO* b = BIO_new(BIO_s_mem());
    if (aPrivate)
      PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    else
      PEM_write_bio_PUBKEY(b, k);
    char* p = nullptr;
    // The pointer leads into the BIO's own memory and is not terminated by a zero, so the text is
    // copied by length before the BIO is freed.
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  };
  Pem out{write(true), write(false)};
  EVP_PKEY_free(k);
  return out;
}

// Generated on first use and then kept for the process, so signing and validating use matching
// halves. Callers fetch the key before their timed loop, which keeps the slow RSA generation out
// of the figures.
const Pem& RSAKey() {
  static Pem k = MakeKey("RSA", nullptr, 2048);
  return k;
}
const Pem& ECKey() {
  static Pem k = MakeKey("EC", "P-256", 0);
  return k;
}

// Builds a complete token. The signature covers the two encoded parts with the dot between them,
// not the JSON itself, so the same string has to be signed and sent. Algorithms other than RS256
// and ES256 take the HMAC branch.
std::string Sign(TjxoHTTP_JWT_Algorithm aAlg, const std::string& aKey) {
  TjxoHTTP_JWTHeader h;
  h.alg = aAlg;
  TjxoHTTP_JWTPayload p;
  p.sub = "bench";
  p.iss = "https://issuer.example";
  p.iat = 1700000000;
  // 2300000000 seconds after iat, about 73 years, so the token does not expire during a run.
  p.exp = 4000000000;
  std::string input = jxoEncodeBase64URL(h.JSONText()) + "." + jxoEncodeBase64URL(p.JSONText());
  auto in = std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  auto key = std::span(reinterpret_cast<const uint8_t*>(aKey.data()), aKey.size());
  TBytes sig = aAlg == jwtRS256   ? TjxoHTTP_JWT_RSA().SignRSA256(in, key)
               : aAlg == jwtES256 ? TjxoHTTP_JWT_ES().SignES256(in, key)
                                  : TjxoHTTP_JWT_HMAC().SignHMAC256(in, key);
  return input + "." + jxoEncodeBase64URL(sig);
}

// Sets up the keys for the three algorithms, although a run uses just one. For HS256 the signing
// key is the configured secret itself; for the others it is the private half of the public key set
// here.
void Validate(benchmark::State& state, TjxoHTTP_JWT_Algorithm aAlg, bool aCached) {
  TjxoHTTPComponentServer_JWT c;
  auto& o = c.JWTOptions().Algorithms;
  o.HS.Secret = "a secret of thirty-two bytes....";
  o.RS.PublicKey.SetText(RSAKey().pub);
  o.ES.PublicKey.SetText(ECKey().pub);
  std::string token = Sign(aAlg, aAlg == jwtRS256 ? RSAKey().priv : aAlg == jwtES256 ? ECKey().priv : o.HS.Secret);
  // Checks that the token is accepted, since refusals could be quicker and give a false rate, and
  // fills the key cache before timing. After SkipWithError the loop below does not run.
  if (!c.IsJWTTokenValid(nullptr, token)) state.SkipWithError("token refused");
  for (auto _ : state) {
    // The clearing is inside the timed loop, so its small cost counts along with parsing the key.
    if (!aCached) jxoJWTClearKeyCache();
    benchmark::DoNotOptimize(c.IsJWTTokenValid(nullptr, token));
  }
  state.counters["validations/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}

void BM_ValidateRS256(benchmark::State& s) { Validate(s, jwtRS256, true); }
void BM_ValidateES256(benchmark::State& s) { Validate(s, jwtES256, true); }
void BM_ValidateHS256(benchmark::State& s) { Validate(s, jwtHS256, true); }
void BM_ValidateRS256_KeyParsedEachTime(benchmark::State& s) { Validate(s, jwtRS256, false); }
void BM_ValidateES256_KeyParsedEachTime(benchmark::State& s) { Validate(s, jwtES256, false); }

// Any algorithm other than RS256 gets the EC key, so this suits RS256 and ES256 only. The time
// covers building and encoding the JSON as well as the signature.
void SignBench(benchmark::State& state, TjxoHTTP_JWT_Algorithm aAlg) {
  const std::string& key = aAlg == jwtRS256 ? RSAKey().priv : ECKey().priv;
  for (auto _ : state) benchmark::DoNotOptimize(Sign(aAlg, key));
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
void BM_SignRS256(benchmark::State& s) { SignBench(s, jwtRS256); }
void BM_SignES256(benchmark::State& s) { SignBench(s, jwtES256); }

}  // namespace

BENCHMARK(BM_ValidateRS256);
BENCHMARK(BM_ValidateES256);
BENCHMARK(BM_ValidateHS256);
BENCHMARK(BM_ValidateRS256_KeyParsedEachTime);
BENCHMARK(BM_ValidateES256_KeyParsedEachTime);
BENCHMARK(BM_SignRS256);
BENCHMARK(BM_SignES256);
BENCHMARK_MAIN();
