#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "jxoBase_Helpers.h"

namespace {

// The helpers are called from every connection thread at once; their lazily
// made state (fetched digests, the case table) and the OpenSSL folder setting
// must stand that.
TEST(HelpersConcurrency, RoutinesFromManyThreads) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  const TBytes data(1000, 0xA5);
  TBytes expected;
  jxoSetOpenSSLDigestFailure(true);
  jxoHashSHA256(data, expected);  // the built-in path, as reference
  jxoSetOpenSSLDigestFailure(false);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        TBytes d;
        jxoHashSHA256(data, d);
        if (d != expected) ++wrong;
        if (jxoNewGuid().size() != 32) ++wrong;
        if (!jxoContainsText("Sec-WebSocket-Protocol", "websocket")) ++wrong;
        if (jxoDecodeBase64(jxoEncodeBase64("caf\xC3\xA9", false)) != "caf\xE9") ++wrong;
        jxoSetOpenSSLLibPath(t % 2 ? "/a/" : "/b/");
        std::string p = jxoGetOpenSSLLibPath();
        if (p != "/a/" && p != "/b/") ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  jxoSetOpenSSLLibPath("");
  EXPECT_EQ(0, wrong.load());
}

}  // namespace
