// Compression on one connection from many threads: messages are compressed
// in the order they go out (each one's history is the ones sent before it),
// while the reading thread inflates what the peer sends; the shared cache of
// zlib work areas serves connections on many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "deflate_peer.h"
#include "jxoWebSocket_Extensions.h"

using namespace wstest;

namespace {

std::unique_ptr<TjxoWSExtensions> ServerSet() {
  auto x = std::make_unique<TjxoWSExtensions>();
  x->SetMode(appServer);
  x->PerMessage_Deflate().Enabled = true;
  x->DecodeExtensions("permessage-deflate; client_max_window_bits");
  return x;
}

std::string Body(int aThread, int aIndex) {
  std::string s = "T" + std::to_string(aThread) + "-" + std::to_string(aIndex) + ": ";
  while (s.size() < 300) s += "shared words repeat across messages " + std::to_string(aIndex % 7) + " ";
  return s;
}

TEST(ExtensionsConcurrency, SendersAndTheReaderShareOneCompressedConnection) {
  constexpr int kThreads = 4, kPerThread = 150;
  std::vector<std::shared_ptr<TjxoWSConnection_Memory>> conns;
  for (int c = 0; c < 2; ++c) {
    conns.push_back(std::make_shared<TjxoWSConnection_Memory>());
    conns.back()->SetExtensionSet(ServerSet());
  }
  std::atomic<int> received{0};
  for (auto& c : conns)
    c->SetOnMessage([&](TjxoWSConnection*, const std::string& t) {
      if (t.rfind("from the peer ", 0) == 0) ++received;
    });

  std::vector<std::thread> threads;
  for (auto& c : conns)
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, c, t] {
        for (int i = 0; i < kPerThread; ++i) c->WriteData(Body(t, i));
      });
  // Each connection's reading thread inflates the peer's messages meanwhile.
  for (auto& c : conns)
    threads.emplace_back([&, c] {
      StreamPeer peer(15, true, 15, true);
      for (int i = 0; i < kPerThread; ++i) {
        const std::string m = "from the peer " + std::to_string(i) + " " + std::string(size_t(i) * 3, 'z');
        c->FeedAndRead(Frame(0xC1, peer.Compress(m), kKey), 0, true);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(received.load(), 2 * kPerThread);

  for (auto& c : conns) {
    std::set<std::string> sent, got;
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kPerThread; ++i) sent.insert(Body(t, i));
    StreamPeer peer(15, true, 15, true);
    for (const auto& f : ParseFrames(c->TakeOutput())) {
      ASSERT_EQ(f.b0, 0xC1);
      got.insert(peer.Inflate(f.payload));
    }
    EXPECT_EQ(got, sent);
  }
}

}  // namespace
