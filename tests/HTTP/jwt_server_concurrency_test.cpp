// One validation component shared by connection threads, as the server uses
// it: every thread gets every verdict right while the public-key cache fills,
// is cleared and refills under them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "jwt_test_support.h"
#include "jxoHTTP_JWT_Server.h"

using namespace jxo::test;

namespace {

// The token with another payload under the old signature.
std::string Resigned(const std::string& aToken) {
  size_t a = aToken.find('.'), b = aToken.rfind('.');
  return aToken.substr(0, a + 1) + jxoEncodeBase64URL(std::string(R"({"sub":"u"})")) + aToken.substr(b);
}

TEST(JWTServerConcurrency, SharedComponentAcrossThreads) {
  const JwtTestKeys& k = GetJwtTestKeys();
  TjxoHTTPComponentServer_JWT c;
  auto& o = c.JWTOptions().Algorithms;
  o.HS.Secret = "shared secret";
  o.RS.PublicKey.SetText(k.rsaPublic);
  o.ES.PublicKey.SetText(k.ec256Public);
  std::atomic<int> events{0};
  c.OnJWTAfterValidateToken = [&](auto*, auto*, const auto&, const auto&, const auto&, const auto&, bool&) {
    events.fetch_add(1, std::memory_order_relaxed);
  };
  const std::string payload = R"({"sub":"t"})";
  const std::vector<std::pair<std::string, bool>> tokens = {
      {JwtMakeToken(jwtHS256, payload, "shared secret"), true},
      {JwtMakeToken(jwtRS256, payload, k.rsaPrivate), true},
      {JwtMakeToken(jwtES256, payload, k.ec256Private), true},
      {Resigned(JwtMakeToken(jwtES256, payload, k.ec256Private)), false},
      {JwtMakeToken(jwtHS256, payload, "wrong"), false},
  };
  constexpr int kThreads = 6, kRounds = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (t == 0 && i % 10 == 0) jxoJWTClearKeyCache();
        const auto& [token, valid] = tokens[(i + t) % tokens.size()];
        if (c.IsJWTTokenValid(nullptr, token) != valid) wrong.fetch_add(1);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(events.load(), kThreads * kRounds);
}

}  // namespace
