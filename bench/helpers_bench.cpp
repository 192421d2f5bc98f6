// Throughput of the base helpers: Base64, the built-in digests against
// OpenSSL's, and JSON string escaping.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>

#include "jxoBase_Helpers.h"
#include "jxoPlatform_Hash.h"

namespace {

// The fixed seed gives the same bytes in each run, so results of different runs and of the
// competing digests rest on equal input.
TBytes RandomBytes(size_t n) {
  std::mt19937 rng(42);
  TBytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

void BM_Base64Encode(benchmark::State& state) {
  TBytes data = RandomBytes(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(jxoEncodeBase64Bytes(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(64)->Arg(64 << 10);

void BM_Base64Decode(benchmark::State& state) {
  // Encoding happens once before the loop. The rate counts decoded bytes, not characters read: 64
  // bytes take 88 characters with padding, but count as 64.
  std::string text = jxoEncodeBase64Bytes(RandomBytes(size_t(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(jxoDecodeBase64(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(64)->Arg(64 << 10);

// H needs a default constructor, Update and Final. A new object is made per iteration because a
// digest is finished by Final, so setup and padding are part of the time; that weighs far more at
// 64 bytes than at 64 KiB.
template <class H>
void BM_BuiltIn(benchmark::State& state) {
  TBytes data = RandomBytes(size_t(state.range(0)));
  for (auto _ : state) {
    H h;
    h.Update(data);
    benchmark::DoNotOptimize(h.Final());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void OpenSSLDigest(benchmark::State& state, const char* name) {
  TBytes data = RandomBytes(size_t(state.range(0)));
  // Fetched once outside the loop, so looking up the algorithm is not part of the figure, unlike
  // in BM_jxoHashSHA256 below. A fetched EVP_MD is owned by the caller and has to be released with
  // EVP_MD_free after the last use.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_free(md);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
void BM_OpenSSL_SHA256(benchmark::State& state) { OpenSSLDigest(state, "SHA256"); }
void BM_OpenSSL_SHA512(benchmark::State& state) { OpenSSLDigest(state, "SHA512"); }
void BM_OpenSSL_SHA1(benchmark::State& state) { OpenSSLDigest(state, "SHA1"); }
void BM_OpenSSL_MD5(benchmark::State& state) { OpenSSLDigest(state, "MD5"); }

// Name() replaces the template spelling, so the results line up with the BM_OpenSSL_ rows of the
// same digest and size.
BENCHMARK(BM_BuiltIn<jxo::plat::Sha256Hash>)->Name("BM_BuiltIn_SHA256")->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_OpenSSL_SHA256)->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_BuiltIn<jxo::plat::Sha512Hash>)->Name("BM_BuiltIn_SHA512")->Arg(64 << 10);
BENCHMARK(BM_OpenSSL_SHA512)->Arg(64 << 10);
BENCHMARK(BM_BuiltIn<jxo::plat::Sha1Hash>)->Name("BM_BuiltIn_SHA1")->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_OpenSSL_SHA1)->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_BuiltIn<jxo::plat::Md5Hash>)->Name("BM_BuiltIn_MD5")->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_OpenSSL_MD5)->Arg(64)->Arg(64 << 10);

// The combined routine as callers use it (OpenSSL fetch per call included).
void BM_jxoHashSHA256(benchmark::State& state) {
  // The digest buffer lives outside the loop and is handed to each call again.
  TBytes data = RandomBytes(size_t(state.range(0))), digest;
  for (auto _ : state) {
    jxoHashSHA256(data, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_jxoHashSHA256)->Arg(64)->Arg(64 << 10);

// A 64 KiB JSON string value: mostly ASCII with quotes, slashes and some
// non-ASCII characters, as chat and signalling payloads are.
void BM_EscapeJSON(benchmark::State& state) {
  std::string text;
  // The piece holds quotes and a newline, which JSON requires to be escaped, and é as two UTF-8
  // octets. Whole pieces are appended, so that character is never split and the text ends at or
  // just above 64 KiB.
  const char* piece = "The quick brown fox \"jumps\" over http://lazy/dog caf\xC3\xA9\n";
  while (text.size() < (64u << 10)) text += piece;
  for (auto _ : state) benchmark::DoNotOptimize(jxoEscapeJSONString(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_EscapeJSON);

}  // namespace

BENCHMARK_MAIN();
