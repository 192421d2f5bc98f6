// The OAuth2 services' lists under several connection threads at once: token
// checks while tokens are added, revoked and expire, and provider logins
// begun and ended while others look theirs up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "jxoHTTP_OAuth2_Server.h"

// Works on the token list and the provider's login list from several threads at once. Each test
// prepares its data on the main thread, starts the workers, joins them and then checks atomic
// counters, so no worker asserts by itself. Workers use keys of their own where an exact answer is
// expected, and shared keys where the threads are meant to compete.
TEST(OAuth2ServerConcurrency, TokenChecksWhileTokensComeAndGo) {
  TjxoHTTPComponentServer_OAuth2 oauth;
  std::string id, secret;
  ASSERT_TRUE(oauth.RegisterApp("app", "https://app.example/cb", id, secret));
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  ASSERT_TRUE(oauth.AddToken("app", "stable", later, ""));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const std::string mine = "t" + std::to_string(t) + "-" + std::to_string(i);
        // Some live an hour, some a moment: the checks drop those on the way.
        oauth.AddToken("app", mine, i % 2 ? later : std::chrono::system_clock::now() + std::chrono::milliseconds(1),
                       i % 3 ? "" : "r" + mine);
        if (!oauth.IsOAuth2TokenValid(nullptr, "stable")) ++wrong;
        // Only odd values of i get the hour. A token with an even i lives 1 ms and may be gone
        // already, so its answer is not judged.
        if (i % 2 && !oauth.IsOAuth2TokenValid(nullptr, mine)) ++wrong;
        if (i % 2 && !oauth.RemoveToken(mine)) ++wrong;
      }
    });
  threads.emplace_back([&] {
    while (!stop.load()) oauth.IsOAuth2TokenValid(nullptr, "absent");
  });
  // The checking thread is last in the vector and loops until stop is set. Joining it before that
  // would hang, so the three writers are joined by index first.
  for (int t = 0; t < 3; ++t) threads[t].join();
  stop = true;
  threads.back().join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(oauth.IsOAuth2TokenValid(nullptr, "stable"));
}

TEST(OAuth2ServerConcurrency, ProviderLoginsBegunAndEndedAtOnce) {
  TjxoHTTPComponentServer_OAuth2_Provider login;
  ASSERT_TRUE(login.RegisterProvider("p", "c", "s", "https://a/", "https://a/t", "read", "/login", "http://h/cb"));
  auto provider = login.GetProvider("p");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string key = std::to_string(t) + "/" + std::to_string(i);
        auto item = provider->GetClient(key, true);
        // Keys such as "2/17" belong to one thread, so the lookup must return the very object just
        // created. Each thread deletes its login before the next, so at most four exist at once.
        if (!item || provider->GetClient(key, false) != item) ++wrong;
        if (item && item->Client().GetAuthorizationURL().rfind("https://a/?response_type=code", 0) != 0) ++wrong;
        provider->DeleteProviderClient(key);
        if (provider->GetClient(key, false)) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Callbacks that come back for the same logins at once: each login serves one.
TEST(OAuth2ServerConcurrency, EachLoginIsTakenByOneCallback) {
  TjxoHTTPComponentServer_OAuth2_Provider login;
  ASSERT_TRUE(login.RegisterProvider("p", "c", "s", "https://a/", "https://a/t", "read", "/login", "http://h/cb"));
  auto provider = login.GetProvider("p");
  constexpr int kLogins = 300;
  for (int i = 0; i < kLogins; ++i) ASSERT_TRUE(provider->GetClient(std::to_string(i), true));
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // All four threads ask for the same 300 keys. Finding and removing must be one step: 1200
      // attempts give exactly 300 hits, and a gap between the two would give more.
      for (int i = 0; i < kLogins; ++i)
        if (auto item = provider->TakeClient(std::to_string(i)); item && item->ID == std::to_string(i)) ++taken;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), kLogins);
  EXPECT_FALSE(provider->GetClient("7", false));
}
