// Lifetime and races of the server: connections come and go while broadcasts
// and pings run, and while the server is switched off; every connect event is
// matched by one disconnect event and no connection object is left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "jxoPlatform_Application.h"
#include "server_test_util.h"

using namespace srvtest;

namespace {

bool Pump(const std::function<bool()>& aDone, int64_t aTimeoutMs = 10000) {
  return jxo::plat::Application::Instance().WaitPumping(aDone, aTimeoutMs);
}

// One client's life: upgrade, one echoed message, then a close or a bare drop.
void Churn(int aPort, int aRound) {
  try {
    RawClient c(aPort);
    c.Send(Upgrade("/", "echo"));
    if (!c.ReadUntil("\r\n\r\n", 2000)) return;
    c.Send(Frame(0x1, "m" + std::to_string(aRound)));
    c.ReadUntil("m" + std::to_string(aRound), 2000);
    if (aRound % 2) c.Send(Frame(0x8, std::string("\x03\xe8", 2)));
  } catch (const std::exception&) {
    // The server may be gone already.
  }
}

// An echoing server in the given notify mode that counts connects and disconnects.
struct CountingServer {
  std::atomic<int> connects{0}, disconnects{0};
  Echo echo;  // outlives the server that uses it
  TjxoWebSocketServer server;
  explicit CountingServer(TwsNotifyEvent aMode) {
    echo.OnConnect = [this](TjxoWSConnection*) { ++connects; };
    echo.OnDisconnect = [this](TjxoWSConnection*, int) { ++disconnects; };
    server.RegisterProtocol(&echo);
    Listen(server);
    server.SetNotifyEvents(aMode);
    echo.SetNotifyEvents(aMode);
  }
};

class ServerChurn : public ::testing::TestWithParam<TwsNotifyEvent> {};

TEST_P(ServerChurn, ConnectAndDisconnectWhileBroadcasting) {
  CountingServer counted(GetParam());
  std::atomic<int>& connects = counted.connects;
  std::atomic<int>& disconnects = counted.disconnects;
  TjxoWebSocketServer& server = counted.server;
  const int port = server.BoundPort();

  std::atomic<int> running{4};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) Churn(port, t * 100 + i);
      --running;
    });
  jxo::plat::MemoryStream data(std::string(1000, 'b'));
  EXPECT_TRUE(Pump([&] {
    server.Broadcast("all", {}, "echo");
    server.Broadcast(data, {}, "echo");
    server.Ping("p");
    return running.load() == 0;
  }, 60000));
  for (auto& t : clients) t.join();
  EXPECT_TRUE(Pump([&] { return server.Count() == 0 && disconnects.load() == connects.load(); }))
      << connects.load() << " connects, " << disconnects.load() << " disconnects";
  EXPECT_GT(connects.load(), 0);
}

TEST_P(ServerChurn, SwitchingOffWhileClientsConnect) {
  CountingServer counted(GetParam());
  std::atomic<int>& connects = counted.connects;
  std::atomic<int>& disconnects = counted.disconnects;
  TjxoWebSocketServer& server = counted.server;
  const int port = server.BoundPort();

  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) Churn(port, t * 1000 + i);
    });
  EXPECT_TRUE(Pump([&] { return connects.load() >= 8; }));
  server.Broadcast("last");
  server.SetActive(false);
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.Count(), 0);
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_TRUE(Pump([&] { return disconnects.load() == connects.load(); }))
      << connects.load() << " connects, " << disconnects.load() << " disconnects";
}

// Destroying an active server with live connections and pending events.
TEST_P(ServerChurn, DestroyWhileConnected) {
  std::vector<std::unique_ptr<RawClient>> clients;
  {
    Echo echo;
    TjxoWebSocketServer server;
    server.RegisterProtocol(&echo);
    Listen(server);
    server.SetNotifyEvents(GetParam());
    echo.SetNotifyEvents(GetParam());
    server.OnHandshake = [](TjxoWSConnection*, jxo::plat::StringList&) {};  // answered on the main thread
    for (int i = 0; i < 8; ++i) {
      clients.push_back(std::make_unique<RawClient>(server.BoundPort()));
      clients.back()->Send(Upgrade("/", "echo") + Frame(0x1, "x"));
    }
    for (auto& c : clients) EXPECT_TRUE(Pump([&] { return c->ReadUntil("\r\n\r\n", 5); }));
    server.Broadcast("bye", {}, "echo");
  }
  for (auto& c : clients) EXPECT_TRUE(c->WaitClosed(5000));
}

std::string ModeName(const ::testing::TestParamInfo<TwsNotifyEvent>& info) {
  return info.param == neNoSync ? "NoSync" : "Asynchronous";
}

INSTANTIATE_TEST_SUITE_P(Modes, ServerChurn, ::testing::Values(neNoSync, neAsynchronous), ModeName);

}  // namespace
