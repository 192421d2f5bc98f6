// Event delivery end to end: python3-websockets clients talk to an echo
// sub-protocol attached to a server component over loopback. The endpoint is
// a small test-only one (accept, upgrade, read loop) in front of the real
// connection engine, routing and notify modes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "../WebSocket/components_test_util.h"
#include "jxoWebSocket_Connection_Indy.h"
#include "jxoWebSocket_Handshake.h"
#include "jxoWebSocket_Helpers.h"
#include "test_process.h"

using namespace comptest;

namespace {

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
  return s.substr(b);
}

// Accepts on 127.0.0.1, answers the upgrade with the first sub-protocol of
// the client's list that the server offers, then reads frames on the
// connection's own thread and reports to the server component.
class TestEndpoint {
 public:
  explicit TestEndpoint(TjxoWSComponent_Server& aServer) : FServer(aServer) {
    FListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(FListen, 16) != 0 ||
        getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen failed");
    FPort = ntohs(a.sin_port);
    FAcceptor = std::thread([this] { AcceptLoop(); });
  }
  ~TestEndpoint() {
    FStop = true;
    FAcceptor.join();
    for (auto& t : FThreads) t.join();
    close(FListen);
  }
  int Port() const { return FPort; }

 private:
  void AcceptLoop() {
    while (!FStop) {
      pollfd p{FListen, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept(FListen, nullptr, nullptr);
      if (fd >= 0) FThreads.emplace_back([this, fd] { Serve(fd); });
    }
  }

  std::string Choose(const std::string& aOffered) {
    TjxoDelimitedStringList offered;
    offered.SetDelimitedText(aOffered);
    for (const std::string& item : offered) {
      const std::string name = Trimmed(item);
      for (TjxoWSProtocol* o : FServer.ProtocolObjects())
        if (FServer.MatchProtocol(name, *o)) return name;
    }
    return {};
  }

  void Serve(int fd) {
    auto io = std::make_shared<jxo::plat::IoHandler>();
    io->AttachSocket(fd);
    io->ReadTimeoutMs = 5000;
    std::string key, offered;
    try {
      for (;;) {
        const std::string line = io->ReadLn();
        if (line.empty()) break;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon), value = Trimmed(line.substr(colon + 1));
        if (strcasecmp(name.c_str(), "Sec-WebSocket-Key") == 0) key = value;
        if (strcasecmp(name.c_str(), "Sec-WebSocket-Protocol") == 0) offered += (offered.empty() ? "" : ",") + value;
      }
      const std::string chosen = Choose(offered);
      std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
      reply += "Sec-WebSocket-Accept: " + TjxoWSHandshake::GetWSAcceptKey(key) + "\r\n";
      if (!chosen.empty()) reply += "Sec-WebSocket-Protocol: " + chosen + "\r\n";
      io->Write(reply + "\r\n");

      auto ws = std::make_shared<TjxoWSConnection_Indy>();
      ws->SetTransport(trpRFC6455);
      ws->Enabled = true;
      ws->RaiseDisconnectExceptions = false;
      ws->Protocol = chosen;
      ws->SetTCPConnection(io);
      TjxoWSComponent_Server* server = &FServer;
      ws->OnMessage = [server](TjxoWSConnection* c, const std::string& t) {
        c->MsgReceived = t;
        server->DoEventMessage(jxoConnectionRef(c));
      };
      ws->OnBinary = [server](TjxoWSConnection* c, jxo::plat::MemoryStream& s) {
        auto& b = c->MsgBinaryReceived();
        b.Clear();
        b.CopyFrom(s);
        server->DoEventBinary(jxoConnectionRef(c));
      };
      const TjxoWSConnectionPtr conn = ws;
      FServer.DoEventConnect(conn);
      try {
        while (!FStop && !ws->Disconnected() && ws->Active()) {
          ws->DoWriteQueuedData();
          if (ws->GetInputBufferSize() > 0 || ws->WaitForData(50)) ws->ReadData(true);
        }
      } catch (...) {
      }
      FServer.DoEventDisconnect(conn);
    } catch (...) {
      io->Disconnect(false);
    }
  }

  TjxoWSComponent_Server& FServer;
  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FAcceptor;
  std::vector<std::thread> FThreads;  // touched by the acceptor, joined after it
};

class Echo : public TjxoWSProtocol_Server {
 public:
  Echo() {
    Protocol = "echo";
    OnMessage = [](TjxoWSConnection* c, const std::string& t) { c->WriteData(t); };
    OnBinary = [](TjxoWSConnection* c, jxo::plat::MemoryStream& s) {
      s.SetPosition(0);
      c->WriteData(s);
    };
  }
  ~Echo() override { BeginDestroy(); }
};

bool HavePythonWebsockets() {
  jxo::test::ChildProcess p;
  p.Start({"/usr/bin/python3", "-c", "import websockets; print('have')"});
  return p.WaitForOutput("have", 10000);
}

class ComponentsEcho : public ::testing::TestWithParam<TwsNotifyEvent> {};

TEST_P(ComponentsEcho, PythonClientsExchangeMessagesAndCloseCleanly) {
  if (!HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets missing";
  constexpr int kClients = 2, kMessages = 10000;
  TestServer server;
  server.SetNotifyEvents(GetParam());
  server.Optimizations().ConnectionsFree.Enabled = false;
  Echo echo;
  Counting<TjxoWSProtocol_Server> chat;
  chat.Protocol = "chat";
  server.RegisterProtocol(&chat);
  server.RegisterProtocol(&echo);
  EXPECT_EQ(echo.NotifyEvents(), GetParam());
  std::mutex lock;
  std::vector<int> closeCodes;
  echo.OnDisconnect = [&](TjxoWSConnection*, int code) {
    std::lock_guard g(lock);
    closeCodes.push_back(code);
  };

  TestEndpoint endpoint(server);
  const std::string url = "ws://127.0.0.1:" + std::to_string(endpoint.Port()) + "/room";
  std::vector<std::unique_ptr<jxo::test::ChildProcess>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<jxo::test::ChildProcess>());
    clients.back()->Start({"/usr/bin/python3", std::string(JXO_TEST_DATA_DIR) + "/components/echo_client.py", url,
                           std::to_string(kMessages / kClients), "nope,echo,chat"});
  }
  auto allDone = [&] {
    for (auto& c : clients)
      if (c->Output().find("DONE") == std::string::npos) return false;
    std::lock_guard g(lock);
    return closeCodes.size() == size_t(kClients);
  };
  // The main thread delivers in neAsynchronous: pump while the clients run.
  EXPECT_TRUE(Pump(allDone, 120000));
  for (auto& c : clients) {
    const std::string out = c->Output();
    EXPECT_NE(out.find("CHOSEN echo"), std::string::npos) << out;
    EXPECT_NE(out.find("CLOSE 1000"), std::string::npos) << out;
    EXPECT_NE(out.find("OK " + std::to_string(kMessages / kClients)), std::string::npos) << out;
    EXPECT_EQ(c->Wait(10000), 0);
  }
  std::lock_guard g(lock);
  EXPECT_EQ(closeCodes, std::vector<int>(kClients, 1000));
}

std::string ModeName(const ::testing::TestParamInfo<TwsNotifyEvent>& info) {
  return info.param == neNoSync ? "NoSync" : "Asynchronous";
}

INSTANTIATE_TEST_SUITE_P(Modes, ComponentsEcho, ::testing::Values(neNoSync, neAsynchronous), ModeName);

}  // namespace
