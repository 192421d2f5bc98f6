// One JWT client shared by two requester threads: each Start hands out a
// whole, valid token, although signing writes iat and exp into the options.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "jwt_test_support.h"
#include "jxoHTTP_JWT_Client.h"
#include "jxoHTTP_JWT_Server.h"

using namespace jxo::test;

// Both threads share one client and its options, so a token signed from values half changed by the
// other thread would fail validation or be reported as an error.
TEST(JWTClientConcurrency, TwoThreadsSigningAtOnceBothGetValidTokens) {
  const char secret[] = "shared client secret";
  TjxoHTTPComponentClient_JWT client;
  client.JWTOptions().Header.alg = jwtHS256;
  client.JWTOptions().Algorithms.HS.Secret = secret;
  client.JWTOptions().Payload.sub = "both";
  client.JWTOptions().RefreshTokenAfter = 60;
  std::mutex m;
  std::vector<std::string> tokens, errors;
  // The handlers run on whichever thread called Start, so the mutex guards both lists.
  client.SetOnAuthToken([&](jxo::plat::Component*, const std::string&, const std::string& T, const std::string&) {
    std::lock_guard g(m);
    tokens.push_back(T);
  });
  client.SetOnAuthTokenError([&](jxo::plat::Component*, const std::string& E, const std::string& D,
                                 const std::string&) {
    std::lock_guard g(m);
    errors.push_back(E + D);
  });
  std::atomic<bool> go{false};
  auto requester = [&] {
    while (!go.load()) std::this_thread::yield();
    // Both threads wait for the flag so that their calls overlap; 200 rounds each make the 400
    // tokens expected below.
    for (int i = 0; i < 200; ++i) client.Start();
  };
  std::thread a(requester), b(requester);
  go = true;
  a.join();
  b.join();
  // The message is evaluated only on failure, so front() isn't called on an empty list.
  ASSERT_TRUE(errors.empty()) << errors.front();
  ASSERT_EQ(tokens.size(), 400u);
  TjxoHTTPComponentServer_JWT server;
  server.JWTOptions().Algorithms.HS.Secret = secret;
  // Validation runs after both joins, so the list needs no lock here.
  for (const auto& t : tokens) {
    std::string h, p, e;
    ASSERT_TRUE(server.Validate(t, h, p, e)) << t << " " << e;
    EXPECT_NE(p.find("\"sub\":\"both\""), std::string::npos) << p;
  }
}
