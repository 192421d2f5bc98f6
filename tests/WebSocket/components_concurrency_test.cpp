/*
 * Calls a server's event methods directly from several threads, each with a connection of its own,
 * while the main thread runs the handlers. One test uses synchronous events, where the caller must
 * find the handler's result on its connection afterwards; the other posts the events to a
 * registered sub-protocol and counts what arrives. In both, the main thread has to pump until the
 * work is done.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "components_test_util.h"

using namespace comptest;

namespace {

// Concurrent handshakes: each runs its handler on the main thread before its
// caller goes on, and sees its own connection's headers.
TEST(ComponentsConcurrency, HandshakeEventsOfConcurrentConnections) {
  constexpr int kThreads = 8;
  std::atomic<int> offMain{0};
  TestServer server;
  server.SetNotifyEvents(neSynchronous);
  server.OnHandshake = [&](TjxoWSConnection* c, jxo::plat::StringList& headers) {
    if (!jxo::plat::Application::Instance().IsMainThread()) ++offMain;
    headers.Add("X-Seen: " + c->Guid());
  };
  std::atomic<int> finished{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      auto conn = NewConnection();
      server.DoEventHandshake(conn);
      const auto& h = conn->HeadersResponse();
      if (h.Count() != 1 || h[0] != "X-Seen: " + conn->Guid()) ++wrong;
      ++finished;
    });
  // Pumping comes before the joins: the threads wait for handlers that run on this thread, so
  // joining first would block forever.
  ASSERT_TRUE(Pump([&] { return finished == kThreads; }));
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(offMain.load(), 0);
}

// Routing on several network threads at once to posted sub-protocol objects,
// while the main thread delivers.
TEST(ComponentsConcurrency, RoutedDeliveriesFromManyThreads) {
  constexpr int kThreads = 4, kMessages = 200;
  // Plain integers suffice, as only the main thread changes and reads them.
  int messages = 0, disconnects = 0;
  TestServer server;
  server.SetNotifyEvents(neAsynchronous);
  server.Optimizations().ConnectionsFree.Enabled = false;
  Counting<TjxoWSProtocol_Server> echo;
  echo.Protocol = "echo";
  echo.OnMessage = [&](TjxoWSConnection*, const std::string&) { ++messages; };
  echo.OnDisconnect = [&](TjxoWSConnection*, int) { ++disconnects; };
  server.RegisterProtocol(&echo);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      auto conn = NewConnection("echo");
      server.DoEventConnect(conn);
      for (int i = 0; i < kMessages; ++i) {
        conn->MsgReceived = "m";
        server.DoEventMessage(conn);
      }
      server.DoEventDisconnect(conn);
    });
  ASSERT_TRUE(Pump([&] { return disconnects == kThreads; }, 20000));
  for (auto& th : threads) th.join();
  // Runs whatever is still posted once the threads have ended, before the totals are compared.
  jxo::plat::Application::Instance().ProcessPending();
  EXPECT_EQ(messages, kThreads * kMessages);
  EXPECT_EQ(echo.Frees.load(), kThreads);
  // echo is destroyed before server, so it is taken off the server first.
  server.UnRegisterProtocol(&echo);
}

}  // namespace
