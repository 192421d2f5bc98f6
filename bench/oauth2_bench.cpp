// The OAuth2 server's bearer check with many issued tokens (every check walks
// the token list under its lock, newest first: the newest token is the best
// case, the oldest the worst), and the JWT client's signing per token.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "jxoHTTP_JWT_Client.h"
#include "jxoHTTP_OAuth2_Server.h"

namespace {

void Fill(TjxoHTTPComponentServer_OAuth2& aServer, int aCount) {
  std::string id, secret;
  aServer.RegisterApp("app", "https://app.example/cb", id, secret);
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  for (int i = 0; i < aCount; ++i) aServer.AddToken("app", jxoNewTokenId(), later, "");
}

void BM_BearerCheckNewest(benchmark::State& state) {
  TjxoHTTPComponentServer_OAuth2 oauth;
  Fill(oauth, int(state.range(0)) - 1);
  const std::string token = jxoNewTokenId();
  oauth.AddToken("app", token, std::chrono::system_clock::now() + std::chrono::hours(1), "");
  for (auto _ : state) benchmark::DoNotOptimize(oauth.IsOAuth2TokenValid(nullptr, token));
}
BENCHMARK(BM_BearerCheckNewest)->Arg(1000)->Arg(100000);

void BM_BearerCheckOldest(benchmark::State& state) {
  TjxoHTTPComponentServer_OAuth2 oauth;
  std::string id, secret;
  oauth.RegisterApp("app", "https://app.example/cb", id, secret);
  const std::string token = jxoNewTokenId();
  oauth.AddToken("app", token, std::chrono::system_clock::now() + std::chrono::hours(1), "");
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  for (int i = 1; i < state.range(0); ++i) oauth.AddToken("app", jxoNewTokenId(), later, "");
  for (auto _ : state) benchmark::DoNotOptimize(oauth.IsOAuth2TokenValid(nullptr, token));
}
BENCHMARK(BM_BearerCheckOldest)->Arg(1000)->Arg(100000);

void BM_JWTClientSignHS256(benchmark::State& state) {
  TjxoHTTPComponentClient_JWT client;
  client.JWTOptions().Header.alg = jwtHS256;
  client.JWTOptions().Algorithms.HS.Secret = "bench secret";
  client.JWTOptions().Payload.sub = "bench";
  client.JWTOptions().RefreshTokenAfter = 60;
  for (auto _ : state) benchmark::DoNotOptimize(client.Sign());
}
BENCHMARK(BM_JWTClientSignHS256);

}  // namespace

BENCHMARK_MAIN();
