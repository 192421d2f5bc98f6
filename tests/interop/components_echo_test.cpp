// Event delivery end to end: python3-websockets clients talk to an echo
// sub-protocol attached to the WebSocket server over loopback, through the
// real connection engine, routing and notify modes.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "../WebSocket/components_test_util.h"
#include "../WebSocket/server_test_util.h"
#include "jxoWebSocket_Server.h"
#include "test_process.h"

using namespace comptest;

namespace {

class Echo : public TjxoWSProtocol_Server {
 public:
  Echo() {
    Protocol = "echo";
    OnMessage = [](TjxoWSConnection* c, const std::string& t) { c->WriteData(t); };
    OnBinary = [](TjxoWSConnection* c, jxo::plat::MemoryStream& s) {
      // Rewound so that the echo starts at the first byte, wherever the stream's position stands
      // on arrival.
      s.SetPosition(0);
      c->WriteData(s);
    };
  }
  // Called here because the object is still a whole Echo; once the base destructor runs, the
  // derived part is gone.
  ~Echo() override { BeginDestroy(); }
};

// A failed import never prints "have", so the result is false and the test is skipped instead of
// failing.
bool HavePythonWebsockets() {
  jxo::test::ChildProcess p;
  p.Start({"/usr/bin/python3", "-c", "import websockets; print('have')"});
  return p.WaitForOutput("have", 10000);
}

class ComponentsEcho : public ::testing::TestWithParam<TwsNotifyEvent> {};

TEST_P(ComponentsEcho, PythonClientsExchangeMessagesAndCloseCleanly) {
  if (!HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets missing";
  constexpr int kClients = 2, kMessages = 10000;
  // The objects the server routes to, and what their handler uses, outlive it.
  std::mutex lock;
  std::vector<int> closeCodes;
  Echo echo;
  Counting<TjxoWSProtocol_Server> chat;
  TjxoWebSocketServer server;
  server.SetNotifyEvents(GetParam());
  server.Optimizations().ConnectionsFree.Enabled = false;
  chat.Protocol = "chat";
  // Registered ahead of echo although the clients' list names echo before chat: "CHOSEN echo"
  // below thus shows that registration order does not decide. Nothing registers "nope".
  server.RegisterProtocol(&chat);
  server.RegisterProtocol(&echo);
  EXPECT_EQ(echo.NotifyEvents(), GetParam());
  echo.OnDisconnect = [&](TjxoWSConnection*, int code) {
    std::lock_guard g(lock);
    closeCodes.push_back(code);
  };

  // Port 0 lets the system pick a free port, so BoundPort is read only after SetActive.
  server.SetPort(0);
  server.AddBinding("127.0.0.1", 0);
  srvtest::UseTestEngine(server);
  server.SetActive(true);
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.BoundPort()) + "/room";
  std::vector<std::unique_ptr<jxo::test::ChildProcess>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<jxo::test::ChildProcess>());
    clients.back()->Start({"/usr/bin/python3", std::string(JXO_TEST_DATA_DIR) + "/components/echo_client.py", url,
                           std::to_string(kMessages / kClients), "nope,echo,chat"});
  }
  // Waits for both ends: a client may print DONE before the server has raised OnDisconnect, and
  // closeCodes would then be short when compared.
  auto allDone = [&] {
    for (auto& c : clients)
      if (c->Output().find("DONE") == std::string::npos) return false;
    std::lock_guard g(lock);
    return closeCodes.size() == size_t(kClients);
  };
  // The main thread delivers in neAsynchronous and neSynchronous: pump while the clients run.
  EXPECT_TRUE(Pump(allDone, 120000));
  for (auto& c : clients) {
    const std::string out = c->Output();
    EXPECT_NE(out.find("CHOSEN echo"), std::string::npos) << out;
    EXPECT_NE(out.find("CLOSE 1000"), std::string::npos) << out;
    // With 10000 messages and 2 clients, each reports "OK 5000".
    EXPECT_NE(out.find("OK " + std::to_string(kMessages / kClients)), std::string::npos) << out;
    EXPECT_EQ(c->Wait(10000), 0);
  }
  // Declared last, so the lock is released before the server is destroyed, and a handler running
  // during that teardown can still take it.
  std::lock_guard g(lock);
  EXPECT_EQ(closeCodes, std::vector<int>(kClients, 1000));
}

// Becomes the test name's suffix, which must be unique per mode and alphanumeric.
std::string ModeName(const ::testing::TestParamInfo<TwsNotifyEvent>& info) {
  return info.param == neNoSync ? "NoSync" : info.param == neAsynchronous ? "Asynchronous" : "Synchronous";
}

INSTANTIATE_TEST_SUITE_P(Modes, ComponentsEcho, ::testing::Values(neNoSync, neAsynchronous, neSynchronous), ModeName);

}  // namespace
