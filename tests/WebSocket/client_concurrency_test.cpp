// Connect/disconnect churn of the WebSocket client while other threads write,
// and peers that drop the connection under it (run under TSan in CI).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client_test_util.h"
#include "jxoWebSocket_Client.h"

using namespace clienttest;

namespace {

TEST(ClientChurn, ConnectDisconnectWhileWriting) {
  ScriptedServer server([](const std::string& r) { return Accept101(r); }, true);
  std::atomic<int> connects{0}, disconnects{0}, messages{0};  // outlive the client's handlers
  TjxoWSClient client;
  client.SetNotifyEvents(neNoSync);
  client.OnConnect = [&](TjxoWSConnection*) { ++connects; };
  client.OnDisconnect = [&](TjxoWSConnection*, int) { ++disconnects; };
  client.OnMessage = [&](TjxoWSConnection*, const std::string&) { ++messages; };
  client.SetURL("ws://127.0.0.1:" + std::to_string(server.Port()));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      client.WriteData("ping");
      client.Ping("p");
      std::this_thread::yield();
    }
  });
  constexpr int kRounds = 40;
  int rounds = 0;
  // A generous time-out: the writer spins beside each connect, and loaded sanitizer runs are slow.
  while (rounds < kRounds && client.Connect(10000)) {
    client.SetActive(false);
    ++rounds;
  }
  stop = true;
  writer.join();
  ASSERT_EQ(rounds, kRounds) << "a connect failed";
  EXPECT_EQ(connects.load(), kRounds);
  EXPECT_EQ(disconnects.load(), kRounds);
}

TEST(ClientChurn, StartStopAndPeerDropsRace) {
  // The peer answers and closes at once, so the reader's own disconnect races
  // the caller's deactivation.
  ScriptedServer server([](const std::string& r) { return Accept101(r) + std::string("\x88\x02\x03\xe8", 4); });
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.Port());
  for (int i = 0; i < 20; ++i) {
    std::atomic<int> connects{0}, disconnects{0};  // outlive the client's handlers
    {
      TjxoWSClient client;
      client.SetNotifyEvents(neNoSync);
      client.OnConnect = [&](TjxoWSConnection*) { ++connects; };
      client.OnDisconnect = [&](TjxoWSConnection*, int) { ++disconnects; };
      client.SetURL(url);
      client.Start();
      if (i % 2) {
        client.Stop();
      } else {
        EXPECT_TRUE(WaitFor([&] { return connects.load() > 0; }, 3000)) << "round " << i;
      }
      if (i % 3 == 0) {
        client.SetActive(false);
        // Whichever side ended the connection, it is reported ended once.
        if (i % 2 == 0) {
          EXPECT_TRUE(WaitFor([&] { return disconnects.load() == 1; }, 3000)) << "round " << i;
        }
      }
      // Destruction with the reader, workers and events possibly still running
      // (a component being destroyed reports nothing more).
    }
    EXPECT_LE(connects.load(), 1) << "round " << i;
    EXPECT_LE(disconnects.load(), 1) << "round " << i;
  }
  // The peer and the process survive the churn: a new client connects and is dropped as before.
  std::atomic<int> disconnects{0};
  TjxoWSClient client;
  client.SetNotifyEvents(neNoSync);
  client.OnDisconnect = [&](TjxoWSConnection*, int) { ++disconnects; };
  client.SetURL(url);
  EXPECT_TRUE(client.Connect(3000));
  EXPECT_TRUE(WaitFor([&] { return disconnects.load() == 1; }, 3000));
}

TEST(ClientChurn, ReconnectFromTheDisconnectHandler) {
  // The peer closes right after the upgrade; each disconnect reconnects from
  // the old socket's own reading thread.
  ScriptedServer server([](const std::string& r) { return Accept101(r) + std::string("\x88\x02\x03\xe8", 4); });
  std::atomic<int> disconnects{0};  // outlives the client's handler
  TjxoWSClient client;
  client.SetNotifyEvents(neNoSync);
  client.OnDisconnect = [&](TjxoWSConnection*, int) {
    if (++disconnects < 4) client.SetActive(true);
  };
  client.SetURL("ws://127.0.0.1:" + std::to_string(server.Port()));
  client.SetActive(true);
  EXPECT_TRUE(WaitFor([&] { return disconnects.load() >= 4; }, 10000));
  EXPECT_EQ(server.Accepted(), 4);
}

}  // namespace
